// Residency of the models between dictations: the foundation model's
// keep-alive, the optional idle unload and the memory-pressure eviction,
// which share unloadResidentModels(). After an unload the next recording
// reloads the speech engine. EngineLifecycle does the work.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/engine_lifecycle.h"

