// The sound server and the controller's first state: a server that starts
// after the program (or comes back) takes it out of "permissions needed"
// without a restart. Real PulseAudio server, the program's own connection.

#include "controller/app_view_model.h"
#include "platform/permissions.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

AppViewModel::Environment desktopMicrophone() {
    const AppViewModel::Environment system = AppViewModel::Environment::system();
    AppViewModel::Environment env;
    env.microphoneAuthorized = system.microphoneAuthorized;
    env.observeMicrophone = system.observeMicrophone;
    env.accessibilityTrusted = [] { return true; };
    env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
    env.platformSpeechAvailable = [] { return true; };
    env.ensureUpdaterManager = [] {};
    env.pauseMedia = [](quint64) {};
    env.resumeMedia = [](quint64) {};
    return env;
}

}  // namespace

TEST(PermissionState, ASoundServerThatStartsLaterEndsThePermissionsState) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // The program starts before the sound server.
    pulse.stop();
    UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    AppViewModel model(nullptr, desktopMicrophone());
    QCoro::waitFor(model.checkInitialState());
    ASSERT_EQ(model.state(), AppState::needsPermissions);

    ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
    EXPECT_TRUE(waitUntil([&] { return model.state() == AppState::idle; }, 8000))
        << qPrintable(model.state().description());
    EXPECT_TRUE(Permissions::microphoneAuthorized());

    // A server that goes away again leaves the state alone: the next start
    // is refused at the permission gate instead.
    pulse.stop();
    EXPECT_TRUE(waitUntil([] { return !Permissions::microphoneAuthorized(); }));
    spinEventLoop(100);
    EXPECT_EQ(model.state(), AppState::idle);
}
