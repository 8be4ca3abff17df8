/*
 * Passes the question to the system's runtime availability on each call.
 */
#include "controller/model_availability.h"

#include "engines/engine_runtime_availability.h"

bool platformSpeechAvailable() { return EngineRuntimeAvailability::system()->platformSpeechPresent(); }
