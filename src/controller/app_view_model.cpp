#include "controller/app_view_model.h"

#include "app/core/launch_at_login_status.h"
#include "app/core/registered_defaults.h"
#include "core/console.h"
#include "platform/permissions.h"
#include "platform/user_defaults.h"

#include <QTimer>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// Writes `value` under `key` when nothing is stored there yet, or always with `overwrite`.
void seed(const QString& key, const QVariant& value, bool overwrite) {
    if (overwrite || !defaults().hasStoredValue(key)) defaults().setValue(key, value);
}

}  // namespace

AppViewModel::Environment AppViewModel::Environment::system() {
    Environment environment;
    environment.microphoneAuthorized = [] { return Permissions::microphoneAuthorized(); };
    environment.accessibilityTrusted = [] { return Permissions::accessibilityTrusted(); };
    environment.selectedModelPresent = []() -> QCoro::Task<bool> { co_return co_await isSelectedModelAvailable(); };
    environment.platformSpeechAvailable = [] { return ::platformSpeechAvailable(); };
    environment.ensureUpdaterManager = [] {};
    return environment;
}

AppViewModel::AppViewModel(ModelContainer* modelContainer, QObject* parent)
    : AppViewModel(modelContainer, Environment::system(), parent) {}

AppViewModel::AppViewModel(ModelContainer* modelContainer, Environment environment, QObject* parent)
    : QObject(parent), modelContainer_(modelContainer), environment_(std::move(environment)) {
    qRegisterMetaType<AppState>();
    qRegisterMetaType<ProcessingStep>();
    launchAtLoginStatus_ = std::make_unique<LaunchAtLoginStatus>(LaunchAtLoginStatus::system());

    defaults().registerDefaults({
        {QStringLiteral("vadOnlyChunkingEnabled"), true},
        {QStringLiteral("vadAwareChunkingEnabled"), true},
        {QStringLiteral("whisperFallbackEnabled"), true},
        {QStringLiteral("adaptiveEnergyCutEnabled"), true},
        {QStringLiteral("stripChunkSeamPunctuationEnabled"), true},
    });
    defaults().registerDefaults({
        {QStringLiteral("rawCasingFixEnabled"), true},
        {QStringLiteral("fragmentBoundaryEnabled"), true},
        {QStringLiteral("singlePassFlipGuardEnabled"), true},
        {QStringLiteral("caretContextBoundaryEnabled"), true},
        {QStringLiteral("contentLossGuardEnabled"), true},
    });
    defaults().registerDefaults(registeredDefaults());
    state_ = AppState::launching;
}

AppViewModel::~AppViewModel() = default;

void AppViewModel::setState(const AppState& state) {
    if (state_ == state) return;
    state_ = state;
    emit stateChanged(state_);
}

void AppViewModel::setProcessingStep(const ProcessingStep& step) {
    if (processingStep_ == step) return;
    processingStep_ = step;
    emit processingStepChanged(processingStep_);
}

bool AppViewModel::dictationUnderWay(const AppState& state) {
    switch (state.kind()) {
    case AppState::Kind::recording:
    case AppState::Kind::transcribing:
    case AppState::Kind::previewing:
    case AppState::Kind::injecting: return true;
    default: return false;
    }
}

QCoro::Task<> AppViewModel::checkInitialState() {
    QPointer<AppViewModel> self(this);
    const bool onboarded = defaults().boolForKey(QStringLiteral("hasCompletedOnboarding"));
    if (!onboarded || !environment_.microphoneAuthorized() || !environment_.accessibilityTrusted()) {
        setState(AppState::needsPermissions);
        co_return;
    }
    const bool present = co_await environment_.selectedModelPresent();
    if (!self) co_return;
    setState(present ? AppState(AppState::idle) : AppState(AppState::needsModelDownload));
}

void AppViewModel::applyOnboardingDefaults(bool overwrite) {
    if (environment_.platformSpeechAvailable && environment_.platformSpeechAvailable()) {
        seed(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("apple_speech_analyzer"), overwrite);
    } else if (overwrite || !defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine"))) {
        defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("whisperkit"));
        defaults().setString(QStringLiteral("selectedWhisperModel"), QStringLiteral("small"));
    }
    if (overwrite || !defaults().stringForKey(QStringLiteral("selectedTranscriptionLanguage")))
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("auto"));
    seed(QStringLiteral("useCustomShortcut"), false, overwrite);
    if (overwrite || !defaults().stringForKey(QStringLiteral("recordingHotkey")))
        defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightCommand"));
    seed(QStringLiteral("recordingModeHold"), true, overwrite);
    seed(QStringLiteral("soundFeedbackEnabled"), true, overwrite);
    seed(QStringLiteral("skipPreviewEnabled"), true, overwrite);
    seed(QStringLiteral("autoTranslateEnabled"), false, overwrite);
    seed(QStringLiteral("autoCorrectEnabled"), true, overwrite);
    defaults().setBool(QStringLiteral("SUEnableAutomaticChecks"), true);
    seed(QStringLiteral("analyticsConsentGiven"), false, false);
    seed(QStringLiteral("ctcVocabularyBoostingEnabled"), false, false);
    seed(QStringLiteral("vocabularyFuzzyMatchingEnabled"), false, false);
    defaults().setInteger(QStringLiteral("onboarding.version"), 2);
    completeOnboarding();
}

void AppViewModel::completeOnboarding() {
    if (dictationUnderWay(state_)) return;
    defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    if (!launchAtLoginEnabled()) setLaunchAtLoginEnabled(true);
    const QVariant consent = defaults().object(QStringLiteral("analyticsConsentGiven"));
    defaults().setBool(QStringLiteral("analyticsConsentGiven"), consent.isValid() ? variantToBool(consent) : true);
    if (environment_.ensureUpdaterManager) environment_.ensureUpdaterManager();
    decideStateAfterOnboarding();
}

QCoro::Task<> AppViewModel::decideStateAfterOnboarding() {
    QPointer<AppViewModel> self(this);
    const bool present = co_await environment_.selectedModelPresent();
    if (!self) co_return;
    setState(present ? AppState(AppState::idle) : AppState(AppState::needsModelDownload));
}

bool AppViewModel::launchAtLoginEnabled() const { return launchAtLoginStatus_->read(); }

void AppViewModel::setLaunchAtLoginEnabled(bool enabled) {
    emit launchAtLoginEnabledChanged(enabled);
    QString error;
    if (!launchAtLoginStatus_->write(enabled, &error)) {
        Console::printLine(QStringLiteral("[ERROR] Failed to %1 launch at login: %2")
                               .arg(enabled ? QStringLiteral("enable") : QStringLiteral("disable"), error));
    }
}

bool AppViewModel::soundFeedbackEnabled() const {
    const QVariant value = defaults().object(QStringLiteral("soundFeedbackEnabled"));
    return value.isValid() ? variantToBool(value) : true;
}
