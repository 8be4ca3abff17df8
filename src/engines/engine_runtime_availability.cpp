#include "engines/engine_runtime_availability.h"

#include "platform/speech_recognizer.h"

EngineRuntimeAvailability::~EngineRuntimeAvailability() = default;

bool EngineRuntimeAvailability::platformSpeechPresent() const { return false; }

QCoro::Task<QStringList> EngineRuntimeAvailability::platformSpeechLocales() const { co_return QStringList(); }

bool EngineRuntimeAvailability::qwen3RuntimePresent() const { return false; }

namespace {

// This system: the platform recogniser answers for itself; its locales are
// read from the model folder at every call, so a model package installed
// while the program runs is offered at the next check.
class SystemRuntimes final : public EngineRuntimeAvailability {
public:
    bool platformSpeechPresent() const override { return SpeechRecognizer::system()->isPresent(); }
    QCoro::Task<QStringList> platformSpeechLocales() const override {
        const auto recognizer = SpeechRecognizer::system();
        co_return recognizer->isPresent() ? recognizer->installedLocales() : QStringList();
    }
};

}  // namespace

std::shared_ptr<const EngineRuntimeAvailability> EngineRuntimeAvailability::system() {
    static const std::shared_ptr<const EngineRuntimeAvailability> instance = std::make_shared<const SystemRuntimes>();
    return instance;
}
