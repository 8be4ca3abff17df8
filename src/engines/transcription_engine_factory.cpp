#include "engines/transcription_engine_factory.h"

#include "engines/apple_speech_engine.h"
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

QString TranscriptionEngineFactory::qwen3RuntimeMissingReason() {
    return QStringLiteral("Requires the Qwen3 speech runtime, which is not installed");
}

QString TranscriptionEngineFactory::notBuiltReason() { return QStringLiteral("not built into this version"); }

QString TranscriptionEngineFactory::appleSpeechLocale() const {
    return AppleSpeechEngine::preferredLocaleIdentifier(defaults());
}

std::shared_ptr<TranscriptionEngine> TranscriptionEngineFactory::createEngine(
    EngineType type, const std::optional<QString>& whisperVariant) const {
    // A missing runtime is a fact of this system and is reported as such. The
    // engines that are not part of this build yet cannot be made even when
    // their runtime is there; the error says so instead of handing out an
    // engine that cannot transcribe.
    Q_UNUSED(whisperVariant);
    const auto unavailable = [type](const QString& reason) {
        return TranscriptionErrorException(TranscriptionError::engineNotAvailable(type, reason));
    };
    switch (type) {
    case EngineType::appleSpeechAnalyzer:
        if (!runtimes_->platformSpeechPresent()) throw unavailable(platformSpeechMissingReason());
        // Made unloaded; whether the locale has a model is found out when it loads.
        return std::make_shared<AppleSpeechEngine>(appleSpeechLocale());
    case EngineType::qwen3:
        if (!runtimes_->qwen3RuntimePresent()) throw unavailable(qwen3RuntimeMissingReason());
        break;
    case EngineType::whisperKit:
    case EngineType::fluidAudio: break;
    }
    throw unavailable(notBuiltReason());
}

// Results of co_await are kept in named locals throughout: g++ 12 miscompiles
// a co_await inside a comparison (if (co_await f() != x)) once the awaited
// task really suspends, resuming a destroyed frame.
QCoro::Task<bool> TranscriptionEngineFactory::platformSpeechUsable(
    std::shared_ptr<const EngineRuntimeAvailability> runtimes, QString locale) {
    if (!runtimes->platformSpeechPresent()) co_return false;
    const AppleSpeechEngine::SystemSupport support = co_await AppleSpeechEngine::systemSupport(runtimes);
    if (support != AppleSpeechEngine::SystemSupport::available) co_return false;
    const bool supported = co_await AppleSpeechEngine::isLocaleSupported(std::move(locale), runtimes);
    co_return supported;
}

QCoro::Task<QList<EngineType>> TranscriptionEngineFactory::detectAvailableEngines() const {
    // Everything this call needs of the factory is taken before the first
    // suspension, so the factory may go away while the checks run.
    const auto runtimes = runtimes_;
    const QString locale = appleSpeechLocale();
    QList<EngineType> engines;
    const bool platformSpeech = co_await platformSpeechUsable(runtimes, locale);
    if (platformSpeech) engines.append(EngineType::appleSpeechAnalyzer);
    if (runtimes->qwen3RuntimePresent()) engines.append(EngineType::qwen3);
    engines.append(EngineType::whisperKit);
    engines.append(EngineType::fluidAudio);
    co_return engines;
}

QCoro::Task<bool> TranscriptionEngineFactory::isEngineAvailable(EngineType type) const {
    const auto runtimes = runtimes_;
    switch (type) {
    case EngineType::appleSpeechAnalyzer: {
        const bool usable = co_await platformSpeechUsable(runtimes, appleSpeechLocale());
        co_return usable;
    }
    case EngineType::qwen3: co_return runtimes->qwen3RuntimePresent();
    case EngineType::whisperKit:
    case EngineType::fluidAudio: co_return true;
    }
    co_return false;
}
