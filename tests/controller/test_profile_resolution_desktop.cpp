// A dictation's profile on a real desktop: a fresh X server with openbox,
// the real workspace and a private accessibility bus, with stand-in
// applications of their own (browser_target). The recorder and the engine
// are the scripted ones: what is under test is the road from the frontmost
// window to the profile, and the browser's address through the bus.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "support/browser_target.h"
#include "support/servers.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

AppRewriteRule profile(const QString& bundleID, const QString& label, std::optional<QString> pattern = std::nullopt) {
    AppRewriteRule r;
    r.id = QUuid::createUuid();
    r.bundleID = bundleID;
    r.displayName = bundleID;
    r.label = label;
    r.action = RuleAction::proofread();
    r.urlPattern = std::move(pattern);
    return r;
}

QString title(const std::optional<AppRewriteRule>& rule) { return rule ? rule->displayTitle() : QStringLiteral("none"); }

// Asks the workspace afresh on each try, because a new window is mapped and activated by other
// processes some time after its program has started. A dictation begun before that would take the
// profile of the window that was in front until then.
bool frontIs(const QString& bundleID) {
    return waitUntil(
        [&] {
            const std::optional<RunningApplication> front = Workspace::frontmostApplication();
            return front && front->bundleIdentifier == bundleID;
        },
        8000);
}

class ProfileOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        // Made here and not as a plain member, so that the session bus is known to be up first.
        // The bus is declared before it and therefore outlives it.
        atspi = std::make_unique<AtSpiFixture>();
        ASSERT_TRUE(atspi->ok()) << atspi->error().toStdString();
        // With profiles on, a recording start loads the local model its
        // correction will use: from this hub on 127.0.0.1, never the network.
        ASSERT_TRUE(hub.listening());
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        recorder->folder = folder.path();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        // The desktop and the browser's address reader are not replaced here, unlike the
        // microphone, the paster and the engine: the way from the front window to the profile is
        // what these tests exercise.
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        env.injector = std::make_shared<FakeInjector>();
        env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
        env.pauseMedia = [](quint64) {};
        env.resumeMedia = [](quint64) {};
        // Each call makes a new engine, but all of them share the one script.
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            return std::make_shared<FakeEngine>(script, type);
        };
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
        env.parakeetModelDownloaded = []() -> QCoro::Task<bool> { co_return false; };
        // Without a container there is no history, so the dictations leave no entries behind.
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
        // Only the switch is set here; each test brings its own rules before it dictates.
        AppRulesEngine::shared().setEnabled(true);
    }
    void TearDown() override { vm.reset(); }

    // Runs one whole dictation and leaves the controller idle, so calls can follow one another.
    // With equal titles the wait succeeds on its first look, which proves the start but not that
    // the profile stays. A failed assertion in here leaves this helper only, and the calling test
    // goes on.
    void dictate(const QString& expectedAtStart, const QString& expectedLater) {
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        EXPECT_EQ(title(vm->activeProfile()), expectedAtStart);
        // The address comes from another process over the accessibility bus, hence a far longer
        // limit than a scripted answer would need.
        EXPECT_TRUE(waitUntil([&] { return title(vm->activeProfile()) == expectedLater; }, 8000))
            << "still " << title(vm->activeProfile()).toStdString();
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_TRUE(waitUntil([&] { return vm->state() == AppState::idle; }, 5000));
    }

    hubtest::HubServer hub;
    QTemporaryDir folder;
    DBusSessionFixture bus;
    std::unique_ptr<AtSpiFixture> atspi;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    FakePresenter presenter;
    std::unique_ptr<AppViewModel> vm;
};

}  // namespace

TEST_F(ProfileOnTheDesktop, TheFrontWindowsProfileAndThenItsSiteByTheAddressOnTheBus) {
    // The engine holds all three rules throughout, so what changes the outcome below is the front
    // window and its address, not the rules.
    AppRulesEngine::shared().setRules({profile(QStringLiteral("Notepad"), QStringLiteral("notes")),
                                       profile(QStringLiteral("firefox"), QStringLiteral("whole browser")),
                                       profile(QStringLiteral("firefox"), QStringLiteral("mail site"),
                                               QStringLiteral("*.example.com"))});
    BrowserTarget notes;
    ASSERT_TRUE(notes.start(QStringLiteral("Notepad"), QString()));
    // The window must be in front before the dictation starts, because the profile is chosen at
    // that moment.
    ASSERT_TRUE(frontIs(QStringLiteral("Notepad")));
    dictate(QStringLiteral("notes"), QStringLiteral("notes"));

    // The first application stays open, so the browser has to come to the front over it and not
    // merely be the only window.
    BrowserTarget browser;
    // The address has no scheme here and still has to match *.example.com by its host; the one set
    // later has https in front.
    ASSERT_TRUE(browser.start(QStringLiteral("firefox"), QStringLiteral("mail.example.com/inbox")));
    ASSERT_TRUE(frontIs(QStringLiteral("firefox")));
    dictate(QStringLiteral("whole browser"), QStringLiteral("mail site"));

    // Another site of the same browser keeps the browser's own profile.
    ASSERT_TRUE(browser.setAddress(QStringLiteral("https://news.other.org")));
    // Written out instead of calling dictate, whose wait would be over at once when both titles
    // are the same.
    QCoro::waitFor(vm->startRecording({}));
    EXPECT_EQ(title(vm->activeProfile()), QStringLiteral("whole browser"));
    // Time for the address to arrive over the bus. Only after that does an unchanged title show
    // that news.other.org was not taken for the mail site.
    spinEventLoop(1500);
    EXPECT_EQ(title(vm->activeProfile()), QStringLiteral("whole browser"));
}
