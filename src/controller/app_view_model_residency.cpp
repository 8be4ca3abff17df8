// Residency of the models between dictations: the foundation model's
// keep-alive, the optional idle unload and the memory-pressure eviction,
// which share unloadResidentModels(). After an unload the next recording
// reloads the speech engine. EngineLifecycle does the work.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/engine_lifecycle.h"

bool AppViewModel::hasResidentModels() const { return engine_->hasResidentModels(); }

void AppViewModel::startWarmupKeepalive() { engine_->startWarmupKeepalive(); }

void AppViewModel::scheduleIdleUnload() { engine_->scheduleIdleUnload(); }

void AppViewModel::installMemoryPressureHandler() { engine_->installMemoryPressureHandler(); }

QCoro::Task<> AppViewModel::unloadResidentModels() { return engine_->unloadResidentModels(); }

bool AppViewModel::isKeepaliveRunning() const { return engine_->isKeepaliveRunning(); }

bool AppViewModel::isIdleUnloadScheduled() const { return engine_->isIdleUnloadScheduled(); }

MemoryPressureSource* AppViewModel::memoryPressureSource() const { return engine_->memoryPressureSource(); }

const std::optional<QDateTime>& AppViewModel::lastModelActivity() const { return engine_->lastModelActivity(); }

void AppViewModel::setLastModelActivity(std::optional<QDateTime> date) {
    engine_->setLastModelActivity(std::move(date));
}
