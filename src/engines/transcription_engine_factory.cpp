#include "engines/transcription_engine_factory.h"
#include "platform/settings_keys.h"

#include "engines/apple_speech_engine.h"
#include "engines/ctc_model_download_manager.h"
#include "engines/ctc_vocabulary_boosting.h"
#include "engines/fluid_audio_engine.h"
#include "engines/qwen3_engine.h"
#include "engines/qwen3_runtime.h"
#include "engines/whisper_kit_engine.h"
#include "engines/whisper_runtime.h"
#include "platform/spell_checker.h"
#include "platform/user_defaults.h"

#include <utility>

TranscriptionEngineFactory::TranscriptionEngineFactory()
    : TranscriptionEngineFactory(EngineRuntimeAvailability::system(), nullptr) {}

TranscriptionEngineFactory::TranscriptionEngineFactory(std::shared_ptr<const EngineRuntimeAvailability> runtimes,
                                                       UserDefaults* defaults)
    : runtimes_(runtimes ? std::move(runtimes) : EngineRuntimeAvailability::system()), defaults_(defaults) {}

UserDefaults& TranscriptionEngineFactory::defaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

QString TranscriptionEngineFactory::platformSpeechMissingReason() {
    return QStringLiteral("Requires the on-device speech recogniser, which is not installed");
}

QString TranscriptionEngineFactory::qwen3RuntimeMissingReason() { return Qwen3Runtime::missingReason(); }

QString TranscriptionEngineFactory::whisperRuntimeMissingReason() { return WhisperRuntime::missingReason(); }

QString TranscriptionEngineFactory::parakeetRuntimeMissingReason() {
    return QStringLiteral("Requires the Parakeet speech runtime, which is not part of this build");
}

QString TranscriptionEngineFactory::appleSpeechLocale() const {
    return AppleSpeechEngine::preferredLocaleIdentifier(defaults());
}

std::shared_ptr<TranscriptionEngine> TranscriptionEngineFactory::createEngine(
    EngineType type, const std::optional<QString>& whisperVariant) const {
    // A missing runtime is a fact of this system and is reported as such,
    // instead of handing out an engine that cannot transcribe.
    const auto unavailable = [type](const QString& reason) {
        return TranscriptionErrorException(TranscriptionError::engineNotAvailable(type, reason));
    };
    switch (type) {
    case EngineType::appleSpeechAnalyzer:
        if (!runtimes_->platformSpeechPresent()) throw unavailable(platformSpeechMissingReason());
        // Made unloaded; whether the locale has a model is found out when it loads.
        return std::make_shared<AppleSpeechEngine>(appleSpeechLocale());
    case EngineType::qwen3: {
        std::shared_ptr<Qwen3Runtime> runtime = runtimes_->qwen3Runtime();
        if (!runtime) throw unavailable(qwen3RuntimeMissingReason());
        return std::make_shared<Qwen3Engine>(std::move(runtime));
    }
    case EngineType::whisperKit: {
        std::shared_ptr<WhisperRuntime> runtime = runtimes_->whisperRuntime();
        if (!runtime) throw unavailable(whisperRuntimeMissingReason());
        // Any variant string is accepted; the engine finds out when it loads.
        const QString variant = whisperVariant.value_or(
            defaults().stringForKey(SettingsKeys::selectedWhisperModel).value_or(QStringLiteral("distil-large-v3")));
        return std::make_shared<WhisperKitEngine>(variant, std::move(runtime));
    }
    case EngineType::fluidAudio: {
        std::shared_ptr<FluidAudioEngine> engine = createParakeetEngine(nullptr);
        if (!engine) throw unavailable(parakeetRuntimeMissingReason());
        return engine;
    }
    }
    throw unavailable(parakeetRuntimeMissingReason());
}

std::shared_ptr<FluidAudioEngine> TranscriptionEngineFactory::createParakeetEngine(
    std::shared_ptr<ParakeetModels> preloadedModels) const {
    std::shared_ptr<ParakeetRuntime> runtime = runtimes_->parakeetRuntime();
    if (!runtime) return nullptr;
    FluidAudioEngine::Services services;
    services.runtime = std::move(runtime);
    // The model of the model cache, downloaded when it is missing.
    services.modelFolder = FluidAudioEngine::downloadedModelFolder();
    // Custom-vocabulary boosting over the same runtime; its CTC model is
    // loaded by the engine's warm-up only, never by a dictation, and
    // downloaded only once the user agreed (the warm-up asks for it).
    services.vocabularyBoosting = std::make_shared<CtcVocabularyBoosting>(
        services.runtime, SpellChecker::system(), [] { return CtcModelDownloadManager::shared().installedModelFolder(); });
    return std::make_shared<FluidAudioEngine>(std::move(preloadedModels), FluidAudioEngine::kModelVersion,
                                              std::move(services));
}

// Results of co_await are kept in named locals throughout: g++ 12 miscompiles
// a co_await inside a comparison (if (co_await f() != x)) once the awaited
// task really suspends, resuming a destroyed frame.
QCoro::Task<bool> TranscriptionEngineFactory::platformSpeechUsable(
    std::shared_ptr<const EngineRuntimeAvailability> runtimes) {
    if (!runtimes->platformSpeechPresent()) co_return false;
    const AppleSpeechEngine::SystemSupport support = co_await AppleSpeechEngine::systemSupport(runtimes);
    co_return support == AppleSpeechEngine::SystemSupport::available;
}

QCoro::Task<bool> TranscriptionEngineFactory::servesPreferredLanguage() const {
    const auto runtimes = runtimes_;
    const QString locale = appleSpeechLocale();
    if (!runtimes->platformSpeechPresent()) co_return false;
    const bool supported = co_await AppleSpeechEngine::isLocaleSupported(locale, runtimes);
    co_return supported;
}

QCoro::Task<QList<EngineType>> TranscriptionEngineFactory::detectAvailableEngines() const {
    // Everything this call needs of the factory is taken before the first
    // suspension, so the factory may go away while the checks run.
    const auto runtimes = runtimes_;
    QList<EngineType> engines;
    const bool platformSpeech = co_await platformSpeechUsable(runtimes);
    if (platformSpeech) engines.append(EngineType::appleSpeechAnalyzer);
    if (runtimes->qwen3RuntimePresent()) engines.append(EngineType::qwen3);
    if (runtimes->whisperRuntimePresent()) engines.append(EngineType::whisperKit);
    if (runtimes->parakeetRuntimePresent()) engines.append(EngineType::fluidAudio);
    co_return engines;
}

QCoro::Task<bool> TranscriptionEngineFactory::isEngineAvailable(EngineType type) const {
    const auto runtimes = runtimes_;
    switch (type) {
    case EngineType::appleSpeechAnalyzer: {
        const bool usable = co_await platformSpeechUsable(runtimes);
        co_return usable;
    }
    case EngineType::qwen3: co_return runtimes->qwen3RuntimePresent();
    case EngineType::whisperKit: co_return runtimes->whisperRuntimePresent();
    case EngineType::fluidAudio: co_return runtimes->parakeetRuntimePresent();
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> TranscriptionEngineFactory::unavailabilityReason(EngineType type) const {
    const auto runtimes = runtimes_;
    switch (type) {
    case EngineType::appleSpeechAnalyzer: {
        if (!runtimes->platformSpeechPresent()) co_return platformSpeechMissingReason();
        const bool usable = co_await platformSpeechUsable(runtimes);
        if (usable) co_return std::nullopt;
        co_return QStringLiteral("The on-device speech recogniser has no speech model installed");
    }
    case EngineType::qwen3:
        if (runtimes->qwen3RuntimePresent()) co_return std::nullopt;
        co_return qwen3RuntimeMissingReason();
    case EngineType::whisperKit:
        if (runtimes->whisperRuntimePresent()) co_return std::nullopt;
        co_return whisperRuntimeMissingReason();
    case EngineType::fluidAudio:
        if (runtimes->parakeetRuntimePresent()) co_return std::nullopt;
        co_return parakeetRuntimeMissingReason();
    }
    co_return std::nullopt;
}
