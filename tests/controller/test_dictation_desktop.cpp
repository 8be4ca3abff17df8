// Where a dictation's text lands on a real desktop: a fresh X server with a
// window manager, the real workspace, the real paster and (for the caret)
// the accessibility bus, with a Qt program of its own as the target. The
// recorder and the engine are the scripted ones: what is under test is the
// road from the transcript to the target's field.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "controller/dictation_services.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "support/servers.h"
#include "support/caret_target_process.h"
#include "support/test_support.h"
#include "system/injection/caret_context.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The window in front, once it belongs to `pid` and `accepts` it.
std::optional<RunningApplication> waitForFront(qint64 pid, const std::function<bool(const RunningApplication&)>& accepts) {
    std::optional<RunningApplication> front;
    waitUntil(
        [&] {
            front = Workspace::frontmostApplication();
            return front && front->processIdentifier == pid && accepts(*front);
        },
        5000);
    // The result of the wait is dropped and the condition is tested again here, because after a
    // timeout `front` still holds the last window polled, which may belong to another program or
    // be the wrong window of this one.
    if (front && front->processIdentifier == pid && accepts(*front)) return front;
    return std::nullopt;
}

// Holds what outlasts a single controller: the recorder, the engine script and the presenter. The
// controller itself is built by `make` inside each case, so one test can run several dictations
// from a fresh state.
class DictationOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        recorder->folder = folder.path();
        // Both settings go into the shared standard defaults before any controller is built.
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    }
    // A failed ASSERT leaves the test body before its own `vm.reset()`, so the controller is also
    // released here, while the members it uses are still alive.
    void TearDown() override { vm.reset(); }

    // The controller with the real workspace and paster; the caret is read
    // through the accessibility bus unless `readCaret` is false.
    void make(bool readCaret) {
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        // With `readCaret` true the member keeps the default that `Environment` gives it. The
        // replacement answers with no context at all, so a test using it needs no accessibility
        // bus.
        if (!readCaret)
            env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
        env.pauseMedia = [](quint64) {};
        env.resumeMedia = [](quint64) {};
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            // A type set in the script wins over the one the controller asks for; otherwise the
            // fake takes the requested type.
            return std::make_shared<FakeEngine>(script, script->type.value_or(type));
        };
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
        env.parakeetModelDownloaded = []() -> QCoro::Task<bool> { co_return false; };
        // The assignment would build the new controller before destroying an old one, so the tests
        // reset `vm` at the end of each case and two never overlap.
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
    }
    // `waitFor` returns only when the coroutine has finished, so a test may check the state
    // directly after `record()` or `stop()`.
    void record() { QCoro::waitFor(vm->startRecording({})); }
    void stop() { QCoro::waitFor(vm->stopRecordingAndTranscribeAsync()); }

    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Handed to the controller as a plain pointer, so it is declared before `vm` and destroyed
    // after it.
    FakePresenter presenter;
    std::unique_ptr<AppViewModel> vm;
};

}  // namespace

TEST_F(DictationOnTheDesktop, TheTextGoesOnlyToTheWindowTheRecordingBeganIn) {
    enum class Meanwhile { nothing, recordedWindowCloses, otherWindowComesToFront };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool pasted;
    };
    const std::vector<Case> cases{
        {"the recorded window stays in front", Meanwhile::nothing, true},
        {"the recorded window closes, the program's other window is in front", Meanwhile::recordedWindowCloses, false},
        {"the program's other window comes to the front", Meanwhile::otherWindowComesToFront, false},
    };
    // Each case starts its own target process, so text pasted in one case cannot satisfy or spoil
    // the next.
    for (const Case& c : cases) {
        CaretTargetProcess target;
        ASSERT_TRUE(target.start(QString(), 0, true)) << "caret_target did not come up";
        const std::optional<RunningApplication> first = waitForFront(target.processId(), [](auto&) { return true; });
        ASSERT_TRUE(first) << c.name;
        // A second window of the same program, then the first one in front again.
        target.command("second");
        // Both windows share one process id, so only the `window` value tells them apart.
        const std::optional<RunningApplication> second =
            waitForFront(target.processId(), [&](const RunningApplication& a) { return a.window != first->window; });
        ASSERT_TRUE(second) << "the second window never came to the front";
        ASSERT_TRUE(Workspace::activate(*first));
        // Activation is a request to the window manager, so the test waits until the first window
        // is really in front; the recording has to begin there.
        ASSERT_TRUE(waitForFront(target.processId(), [&](const RunningApplication& a) { return a.window == first->window; }));

        make(false);
        record();
        ASSERT_EQ(vm->state(), AppState::recording) << c.name;
        // The process lives on with its second window in front, so a check of the process id alone
        // would still see a match. The window itself has to be compared.
        if (c.meanwhile == Meanwhile::recordedWindowCloses) {
            target.command("close");
            ASSERT_TRUE(waitForFront(target.processId(),
                                     [&](const RunningApplication& a) { return a.window == second->window; }))
                << c.name;
        } else if (c.meanwhile == Meanwhile::otherWindowComesToFront) {
            ASSERT_TRUE(Workspace::activate(*second));
            ASSERT_TRUE(waitForFront(target.processId(),
                                     [&](const RunningApplication& a) { return a.window == second->window; }))
                << c.name;
        }
        stop();
        if (c.pasted) {
            // The paste lands in another process, hence the polling. The pasted text ends in a
            // space, while the transcription kept for the preview below is "Hello world." without
            // one.
            EXPECT_TRUE(waitUntil([&] { return target.text(1) == QStringLiteral("Hello world. "); }, 5000))
                << c.name << ": " << target.text(1).value_or(QStringLiteral("<nothing>")).toStdString();
            EXPECT_EQ(vm->state(), AppState::idle) << c.name;
        } else {
            EXPECT_EQ(vm->state(), AppState::previewing) << c.name;
            EXPECT_EQ(vm->transcription(), QStringLiteral("Hello world.")) << c.name;
            // That nothing arrives cannot be polled for, so a stray paste is given some time to
            // show up before both windows are checked.
            spinEventLoop(500);
            EXPECT_FALSE(target.anyChange()) << c.name << ": window 1 got \""
                                             << target.text(1).value_or(QString()).toStdString()
                                             << "\", window 2 got \"" << target.text(2).value_or(QString()).toStdString()
                                             << '"';
        }
        vm.reset();
    }
}

TEST_F(DictationOnTheDesktop, TheTextIsKeptApartFromAWordBeforeTheCaret) {
    // The session bus comes up before the accessibility fixture and, as locals are destroyed in
    // reverse order, goes down after it.
    DBusSessionFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    AtSpiFixture atspi;
    ASSERT_TRUE(atspi.ok()) << atspi.error().toStdString();
    // The engine writes its own casing, which stays as it is inside a sentence.
    struct Case {
        QString before;
        QString field;
    };
    // A space is added only where words would otherwise touch: "that" gets one, "that " already
    // has its own, and both end as "that Hello world. ". A full stop also gets one, while an
    // opening bracket or guillemet joins the text directly, as does an empty field.
    const std::vector<Case> cases{
        {QString(), QStringLiteral("Hello world. ")},
        {QStringLiteral("that"), QStringLiteral("that Hello world. ")},
        {QStringLiteral("that "), QStringLiteral("that Hello world. ")},
        {QStringLiteral("Done."), QStringLiteral("Done. Hello world. ")},
        {QStringLiteral("note ("), QStringLiteral("note (Hello world. ")},
        {QStringLiteral("\u00AB"), QStringLiteral("\u00ABHello world. ")},
    };
    for (const Case& c : cases) {
        CaretTargetProcess target;
        // The caret goes behind the last character, counted in code points rather than UTF-16
        // units: 4 for "that", 0 for the empty field.
        ASSERT_TRUE(target.start(c.before, int(c.before.toUcs4().size()), true)) << "caret_target did not come up";
        // The field is on the bus once the program has registered there.
        ASSERT_TRUE(waitUntil([] { return bool(CaretContext::capture()); }, 10000)) << c.before.toStdString();
        make(true);
        record();
        stop();
        // The whole field is compared, so the check covers the text that was already there as well
        // as the spacing around the new sentence.
        EXPECT_TRUE(waitUntil([&] { return target.text(1) == c.field; }, 5000))
            << c.before.toStdString() << " → " << target.text(1).value_or(QStringLiteral("<nothing>")).toStdString();
        EXPECT_EQ(vm->state(), AppState::idle) << c.before.toStdString();
        vm.reset();
    }
}
