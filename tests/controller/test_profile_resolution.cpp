// The profile of a dictation at the start of its recording: the frontmost
// application's profile, refined by the browser's front page when a site
// profile could apply, and only while the same dictation still records. The
// recorder, engine, paster and desktop are the scripted ones; the address
// arrives when the test releases it.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/async.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// Builds one rewrite rule for the engine. Without a pattern the rule covers the whole application;
// with one it is a site profile of that application. Each call draws a new id, so two rules for
// the same bundle stay distinct, and the tests tell them apart by label alone.
AppRewriteRule profile(const QString& bundleID, const QString& label, std::optional<QString> pattern = std::nullopt,
                       bool enabled = true) {
    AppRewriteRule r;
    r.id = QUuid::createUuid();
    r.bundleID = bundleID;
    r.displayName = bundleID;
    r.label = label;
    r.action = RuleAction::proofread();
    r.urlPattern = std::move(pattern);
    r.enabled = enabled;
    return r;
}

// No profile becomes the word none, so the case table can hold plain strings for both outcomes. No
// profile in these tests may therefore carry that label.
QString title(const std::optional<AppRewriteRule>& rule) { return rule ? rule->displayTitle() : QStringLiteral("none"); }

// The browser's answer, held until the test releases it.
struct AddressScript {
    // Read only after the release, so a test may still set it while the lookup is waiting, as the
    // second test does.
    std::optional<QUrl> answer;
    // One entry for each lookup, in order: it shows both that the browser was asked and how often.
    QStringList asked;
    std::shared_ptr<async::Event> released = std::make_shared<async::Event>();
};

class ProfileAtRecordingStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // With profiles on, a recording start loads the local model its
        // correction will use: from this hub on 127.0.0.1, never the network.
        ASSERT_TRUE(hub.listening());
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        recorder->folder = folder.path();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
        env.parakeetModelDownloaded = []() -> QCoro::Task<bool> { co_return false; };
        // The bundle id is taken by value because the coroutine outlives the call that started it.
        // The script is copied into a local before the first wait, so a test can put a new script
        // in the member while an older lookup still waits on its own event and gives its own
        // answer.
        env.readBrowserAddress = [this](QString bundleID) -> QCoro::Task<std::optional<QUrl>> {
            const std::shared_ptr<AddressScript> current = address;
            current->asked << bundleID;
            QCoro::Task<bool> waiting = async::anyOf({current->released.get()}, std::chrono::milliseconds(-1));
            co_await waiting;
            co_return current->answer;
        };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
    }
    // The controller was given the presenter's address, so it goes first, while the presenter, the
    // folder and the hub are still there.
    void TearDown() override { vm.reset(); }

    hubtest::HubServer hub;
    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Null until a test fills it. It must be set before a recording starts, since the reader above
    // uses it without a check.
    std::shared_ptr<AddressScript> address;
    FakePresenter presenter;
    std::unique_ptr<AppViewModel> vm;
};

}  // namespace

TEST_F(ProfileAtRecordingStart, TheBrowsersAddressRefinesTheProfileWhileTheSameDictationRecords) {
    enum class Arrives { whileRecording, afterTheStop };
    struct Case {
        const char* name;
        bool profilesOn;
        // Serves both as the application in front and as the bundle id the lookup is expected to
        // ask for.
        QString frontmost;
        QList<AppRewriteRule> rules;
        std::optional<QUrl> answer;
        Arrives arrives;
        // Checked before the address is released, so it can only come from the application's
        // bundle id.
        QString atStart;   // the profile right after the start
        QString atEnd;     // once the address was applied (or ignored)
        bool addressRead;
    };
    const QString firefox = QStringLiteral("firefox");
    const QUrl mail(QStringLiteral("https://mail.example.com/inbox"));
    // Both rules name the same application and differ only in the pattern: mail.example.com
    // matches *.example.com and other.org does not. Several cases below take just one of the two
    // by its index.
    const QList<AppRewriteRule> browserProfiles{profile(firefox, QStringLiteral("whole browser")),
                                                profile(firefox, QStringLiteral("mail site"), QStringLiteral("*.example.com"))};
    // Each case that reads nothing is given an address all the same, so a lookup made by mistake
    // would have something to deliver. The disabled rule names mail.example.com exactly, which
    // leaves its enabled flag as the only reason not to ask. The pattern of two spaces counts as
    // no pattern: that rule applies from the start, like one for the whole browser.
    const std::vector<Case> cases{
        {"site profile, its address", true, firefox, browserProfiles, mail, Arrives::whileRecording,
         QStringLiteral("whole browser"), QStringLiteral("mail site"), true},
        {"site profile, another site", true, firefox, browserProfiles, QUrl(QStringLiteral("https://other.org")),
         Arrives::whileRecording, QStringLiteral("whole browser"), QStringLiteral("whole browser"), true},
        {"site profile, no address", true, firefox, browserProfiles, std::nullopt, Arrives::whileRecording,
         QStringLiteral("whole browser"), QStringLiteral("whole browser"), true},
        {"only a site profile", true, firefox, {browserProfiles.at(1)}, mail, Arrives::whileRecording,
         QStringLiteral("none"), QStringLiteral("mail site"), true},
        // The finished dictation let go of its profile; the late address brings none back.
        {"address after the stop", true, firefox, browserProfiles, mail, Arrives::afterTheStop,
         QStringLiteral("whole browser"), QStringLiteral("none"), true},
        {"no site profile: nothing is read", true, firefox, {browserProfiles.at(0)}, mail, Arrives::whileRecording,
         QStringLiteral("whole browser"), QStringLiteral("whole browser"), false},
        {"disabled site profile: nothing is read", true, firefox,
         {browserProfiles.at(0), profile(firefox, QStringLiteral("off site"), QStringLiteral("mail.example.com"), false)},
         mail, Arrives::whileRecording, QStringLiteral("whole browser"), QStringLiteral("whole browser"), false},
        {"blank site pattern: nothing is read", true, firefox, {profile(firefox, QStringLiteral("blank"), QStringLiteral("  "))},
         mail, Arrives::whileRecording, QStringLiteral("blank"), QStringLiteral("blank"), false},
        {"no browser: nothing is read", true, QStringLiteral("org.kde.kate"),
         {profile(QStringLiteral("org.kde.kate"), QStringLiteral("kate")), profile(QStringLiteral("org.kde.kate"),
          QStringLiteral("kate site"), QStringLiteral("*.example.com"))},
         mail, Arrives::whileRecording, QStringLiteral("kate"), QStringLiteral("kate"), false},
        {"profiles off: nothing is read", false, firefox, browserProfiles, mail, Arrives::whileRecording,
         QStringLiteral("none"), QStringLiteral("none"), false},
    };
    // One controller serves all the cases in turn, so each case has to leave it idle for the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->frontmost = FakeDesktop::app(c.frontmost, 4242);
        // The rules engine is shared by the whole process. Both its switch and its rules are set
        // for each case, otherwise a case would inherit them from the one before.
        AppRulesEngine::shared().setEnabled(c.profilesOn);
        AppRulesEngine::shared().setRules(c.rules);
        // A new script brings an empty list of questions and an event that is not yet set; a used
        // one would let the next lookup through at once.
        address = std::make_shared<AddressScript>();
        address->answer = c.answer;

        // This returns although the address is still held back, so the start does not wait for the
        // browser. If it did, the test would hang here, because the release comes further down on
        // this same thread.
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        EXPECT_EQ(title(vm->activeProfile()), c.atStart);
        if (c.arrives == Arrives::afterTheStop) QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        address->released->set();
        // An expected change can be waited for. When the profile should stay, there is nothing to
        // wait for, so the event loop runs for 50 ms to let a wrong change show itself before the
        // check below.
        if (c.atEnd != c.atStart) EXPECT_TRUE(waitUntil([&] { return title(vm->activeProfile()) == c.atEnd; }, 2000));
        else spinEventLoop(50);
        EXPECT_EQ(title(vm->activeProfile()), c.atEnd);
        // The whole list is compared, so a second lookup for the same dictation would fail here
        // too.
        EXPECT_EQ(address->asked, c.addressRead ? QStringList{c.frontmost} : QStringList());
        // The case that stopped before the release has no recording left to stop; the others still
        // have theirs.
        if (vm->state() == AppState::recording) QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_TRUE(waitUntil([&] { return vm->state() == AppState::idle; }, 5000));
    }
}

TEST_F(ProfileAtRecordingStart, AnAddressForAnEarlierDictationIsNotAppliedToTheNextOne) {
    const QString firefox = QStringLiteral("firefox");
    desktop->frontmost = FakeDesktop::app(firefox, 4242);
    AppRulesEngine::shared().setEnabled(true);
    AppRulesEngine::shared().setRules({profile(firefox, QStringLiteral("whole browser")),
                                       profile(firefox, QStringLiteral("mail site"), QStringLiteral("*.example.com"))});
    address = std::make_shared<AddressScript>();
    // This address would match the mail site, so applying it to the wrong dictation would change
    // the title and be noticed.
    address->answer = QUrl(QStringLiteral("https://mail.example.com"));
    // Keeps the first script within reach, since the member is about to point to the second one.
    const std::shared_ptr<AddressScript> first = address;
    QCoro::waitFor(vm->startRecording({}));
    // The first lookup is still waiting when its dictation stops, and it stays so until its event
    // is set below.
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    ASSERT_TRUE(waitUntil([&] { return vm->state() == AppState::idle; }, 5000));

    // The second dictation's own lookup has not answered yet when the first one's arrives.
    address = std::make_shared<AddressScript>();
    QCoro::waitFor(vm->startRecording({}));
    ASSERT_EQ(vm->state(), AppState::recording);
    first->released->set();
    spinEventLoop(50);
    EXPECT_EQ(title(vm->activeProfile()), QStringLiteral("whole browser"));
    // The second lookup has to work after the stale answer was dropped. The host docs.example.com
    // matches the pattern as well, so the title moves from the whole browser to the mail site.
    address->answer = QUrl(QStringLiteral("https://docs.example.com"));
    address->released->set();
    EXPECT_TRUE(waitUntil([&] { return title(vm->activeProfile()) == QStringLiteral("mail site"); }, 2000));
}
