/*
 * Answers runtime queries in two layers: the base class reports nothing installed, and
 * SystemRuntimes overrides it with the system's own objects. Presence of Qwen3, Whisper and
 * Parakeet follows from their getters, so overriding a getter changes both answers. Platform
 * speech has two independent answers, which a subclass must keep consistent itself.
 */
#include "engines/engine_runtime_availability.h"

#include "engines/qwen3_runtime.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "engines/whisper_runtime.h"
#include "platform/speech_recognizer.h"

EngineRuntimeAvailability::~EngineRuntimeAvailability() = default;

bool EngineRuntimeAvailability::platformSpeechPresent() const { return false; }

QCoro::Task<QStringList> EngineRuntimeAvailability::platformSpeechLocales() const { co_return QStringList(); }

// Calls the virtual getter, so a subclass that supplies a runtime is reported as present without
// overriding this too.
bool EngineRuntimeAvailability::qwen3RuntimePresent() const { return qwen3Runtime() != nullptr; }

std::shared_ptr<Qwen3Runtime> EngineRuntimeAvailability::qwen3Runtime() const { return nullptr; }

std::shared_ptr<WhisperRuntime> EngineRuntimeAvailability::whisperRuntime() const { return nullptr; }

bool EngineRuntimeAvailability::parakeetRuntimePresent() const { return parakeetRuntime() != nullptr; }

std::shared_ptr<ParakeetRuntime> EngineRuntimeAvailability::parakeetRuntime() const { return nullptr; }

namespace {

// This system: the platform recogniser answers for itself; its locales are
// read from the model folder at every call, so a model package installed
// while the program runs is offered at the next check.
class SystemRuntimes final : public EngineRuntimeAvailability {
public:
    bool platformSpeechPresent() const override { return SpeechRecognizer::system()->isPresent(); }
    QCoro::Task<QStringList> platformSpeechLocales() const override {
        // Fetched once, so the presence check and the locale list come from the same object.
        const auto recognizer = SpeechRecognizer::system();
        co_return recognizer->isPresent() ? recognizer->installedLocales() : QStringList();
    }
    std::shared_ptr<Qwen3Runtime> qwen3Runtime() const override { return Qwen3Runtime::system(); }
    std::shared_ptr<WhisperRuntime> whisperRuntime() const override { return WhisperRuntime::system(); }
    std::shared_ptr<ParakeetRuntime> parakeetRuntime() const override { return ParakeetRuntime::system(); }
};

}  // namespace

std::shared_ptr<const EngineRuntimeAvailability> EngineRuntimeAvailability::system() {
    // A function-local static is initialised once even when several threads make the first call,
    // and callers share this one immutable object.
    static const std::shared_ptr<const EngineRuntimeAvailability> instance = std::make_shared<const SystemRuntimes>();
    return instance;
}
