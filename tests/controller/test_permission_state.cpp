// The sound server and the controller's first state: for a user who finished
// onboarding, a server that starts after the program (or goes and comes
// back) is told in its own words and never brings onboarding back; each
// cause of a missing microphone has its own words at the recording gate.
// Real PulseAudio server, the program's own connection.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "platform/permissions.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace dictationtest;

AppViewModel::Environment desktopMicrophone() {
    const AppViewModel::Environment system = AppViewModel::Environment::system();
    AppViewModel::Environment env;
    env.microphoneAuthorized = system.microphoneAuthorized;
    env.soundServerReachable = system.soundServerReachable;
    env.observeMicrophone = system.observeMicrophone;
    env.accessibilityTrusted = [] { return true; };
    env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
    env.platformSpeechAvailable = [] { return true; };
    env.ensureUpdaterManager = [] {};
    env.pauseMedia = [](quint64) {};
    env.resumeMedia = [](quint64) {};
    env.recorder = std::make_shared<FakeRecorder>();
    env.injector = std::make_shared<FakeInjector>();
    env.desktop = std::make_shared<FakeDesktop>();
    env.playSound = [](const QString&) {};
    return env;
}

std::optional<TalvoError::Kind> errorKind(const AppViewModel& model) {
    return model.error() ? std::optional<TalvoError::Kind>(model.error()->kind()) : std::nullopt;
}

}  // namespace

TEST(PermissionState, ALateSoundServerNeitherBringsOnboardingBackNorGoesUntold) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // The program starts before the sound server.
    pulse.stop();
    ASSERT_TRUE(waitUntil([] { return !Permissions::soundServerReachable(); }));
    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    AppViewModel model(nullptr, desktopMicrophone());
    QSignalSpy states(&model, &AppViewModel::stateChanged);
    QCoro::waitFor(model.checkInitialState());
    // Onboarding was finished: its window does not come back (that is what
    // "needs permissions" opens); the user is told what is missing instead.
    EXPECT_EQ(model.state(), AppState::idle) << qPrintable(model.state().description());
    EXPECT_TRUE(waitUntil([&] { return errorKind(model) == TalvoError::Kind::soundServerUnavailable; }));

    // The server comes 5 s late: the told trouble is over by itself.
    spinEventLoop(5000);
    ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !model.error().has_value(); }, 8000))
        << qPrintable(model.error()->errorDescription());
    EXPECT_TRUE(Permissions::microphoneAuthorized());
    EXPECT_EQ(model.state(), AppState::idle);

    // A server that goes away again leaves the state alone and is told at once.
    pulse.stop();
    EXPECT_TRUE(waitUntil([&] { return errorKind(model) == TalvoError::Kind::soundServerUnavailable; }, 8000));
    spinEventLoop(100);
    EXPECT_EQ(model.state(), AppState::idle);
    for (const QList<QVariant>& emitted : states)
        EXPECT_NE(emitted.value(0).value<AppState>(), AppState::needsPermissions);
}

// What a dictation key press meets when there is no microphone: the cause in
// its own words, and onboarding's set-up card only for a user who has not
// finished onboarding.
TEST(PermissionState, EachCauseOfAMissingMicrophoneHasItsOwnWords) {
    enum class Server { none, withoutMicrophone };
    struct Case {
        const char* name;
        Server server;
        bool onboarded;
        TalvoError::Kind told;
        int cards;
    };
    const std::vector<Case> cases = {
        {"no sound server", Server::none, true, TalvoError::Kind::soundServerUnavailable, 0},
        {"a server without a microphone", Server::withoutMicrophone, true, TalvoError::Kind::microphoneAccessDenied, 0},
        {"onboarding not finished", Server::none, false, TalvoError::Kind::microphoneAccessDenied, 1},
    };
    QStringList descriptions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PulseServerFixture pulse(c.server == Server::withoutMicrophone ? PulseServerFixture::Sources::monitorOnly
                                                                        : PulseServerFixture::Sources::virtualMicrophone);
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
        if (c.server == Server::none) pulse.stop();
        const bool reachable = c.server != Server::none;
        ASSERT_TRUE(waitUntil([&] { return Permissions::soundServerReachable() == reachable; }, 8000));
        ASSERT_FALSE(Permissions::microphoneAuthorized());

        UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), c.onboarded);
        FakePresenter presenter;
        AppViewModel model(nullptr, desktopMicrophone());
        model.setPresenter(&presenter);
        model.setState(AppState::idle);
        QCoro::waitFor(model.startRecording({}));

        EXPECT_EQ(model.state(), AppState::idle);
        ASSERT_EQ(errorKind(model), c.told);
        EXPECT_FALSE(model.error()->isRecordingCutShort());
        EXPECT_EQ(presenter.permissionCards, c.cards);
        if (c.onboarded) descriptions << model.error()->errorDescription();
    }
    // The two causes of an onboarded user read differently, in both languages.
    ASSERT_EQ(descriptions.size(), 2);
    EXPECT_NE(descriptions[0], descriptions[1]);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        EXPECT_TRUE(L10n::hasKey(TalvoError(TalvoError::soundServerUnavailable).descriptionKey()));
        EXPECT_NE(TalvoError(TalvoError::soundServerUnavailable).errorDescription(),
                  TalvoError(TalvoError::microphoneAccessDenied).errorDescription());
    }
    L10n::setLanguage(QStringLiteral("en"));
}
