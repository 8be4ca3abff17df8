/*
 * Hands out the shared language model: the replacement held behind a mutex if one is set,
 * otherwise a single local model kept for the whole run.
 */
#include "llm/system_language_model.h"

#include "llm/local_system_language_model.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex& modelMutex() {
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<SystemLanguageModel>& replacement() {
    static std::shared_ptr<SystemLanguageModel> model;
    return model;
}

}  // namespace

std::shared_ptr<SystemLanguageModel> SystemLanguageModel::defaultModel() {
    // Made on first use, on the main thread, with the program's local engine.
    static const std::shared_ptr<SystemLanguageModel> system =
        std::make_shared<LocalSystemLanguageModel>(MLXLLMEngine::shared());
    QMutexLocker locker(&modelMutex());
    // The returned copy is taken under the lock and keeps its model alive after a later
    // replacement.
    return replacement() ? replacement() : system;
}

void SystemLanguageModel::setDefaultModel(std::shared_ptr<SystemLanguageModel> model) {
    QMutexLocker locker(&modelMutex());
    replacement() = std::move(model);
}
