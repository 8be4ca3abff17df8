#include "llm/system_language_model.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// Linux has no on-device foundation model: this computer cannot run one.
class UnavailableSystemLanguageModel final : public SystemLanguageModel {
public:
    Availability availability() const override {
        return {Availability::Kind::deviceNotEligible,
                QStringLiteral("this system has no on-device foundation language model")};
    }
    bool supportsLocale(const QLocale&) const override { return false; }
    std::shared_ptr<LanguageModelSession> makeSession(const QString&) override { return nullptr; }
};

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
    static const std::shared_ptr<SystemLanguageModel> system = std::make_shared<UnavailableSystemLanguageModel>();
    QMutexLocker locker(&modelMutex());
    return replacement() ? replacement() : system;
}

void SystemLanguageModel::setDefaultModel(std::shared_ptr<SystemLanguageModel> model) {
    QMutexLocker locker(&modelMutex());
    replacement() = std::move(model);
}
