// Onboarding's try-it demo and paste self-test over the dictation's doubles:
// what the demo shows for each outcome, that it never pastes or leaves the
// microphone on, its level meter, and the self-test's codes.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "controller/engine_lifecycle.h"
#include "controller/onboarding_demo.h"
#include "core/l10n.h"
#include "history/history_context.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace dictationtest;

namespace {

// Drives a real AppViewModel whose recorder, injector, desktop and engines are fakes: a test sets
// fields on a fake, runs the demo's start and stop coroutines, then reads both the demo's state
// and the fakes' counters. The fixture and the view model share the recorder, injector and engine
// script through shared pointers, so a field changed after construction still takes effect.
// Settings go to the shared standard defaults, so SetUp writes the keys it relies on each time.
UserDefaults& defaults() { return UserDefaults::standard(); }

QString text(const char* key) { return L10n::string(QString::fromLatin1(key)); }

class OnboardingDemoTest : public ::testing::Test {
public:
    // Runs before each test and again, called by hand, for each case of the failure table. It
    // therefore builds the view model from whatever recorder, script and flags the members hold at
    // that moment.
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        recorder->folder = folder.path();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        AppViewModel::Environment env;
        // Reads the flag at each call, so a test can withdraw the microphone after the view model
        // is built.
        env.microphoneAuthorized = [this] { return microphone; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        env.injector = injector;
        env.desktop = std::make_shared<FakeDesktop>();
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            // Thrown before the counter goes up, so created counts only engines that were really
            // handed out.
            if (!engineAvailable)
                throw TranscriptionErrorException(TranscriptionError::engineNotAvailable(type, QStringLiteral("none")));
            ++script->created;
            return std::make_shared<FakeEngine>(script, type);
        };
        // On a repeated SetUp the new view model is built first, and only then does the assignment
        // destroy the old one.
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setState(AppState::idle);
    }

    // A whole demo: the button held, then released.
    void demo() {
        // waitFor runs an event loop until the coroutine is done, so timers and signals are served
        // in the meantime.
        QCoro::waitFor(vm->demo().startRecording());
        QCoro::waitFor(vm->demo().stopRecording());
    }

    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Declared after the folder and the fakes, and so destroyed before them.
    std::unique_ptr<AppViewModel> vm;
    bool microphone = true;
    bool engineAvailable = true;
};

TEST_F(OnboardingDemoTest, ADemoShowsTheTrimmedTextAndPastesNothing) {
    script->texts = {QStringLiteral("  Hello from the demo \n")};
    // Attached after SetUp has set the idle state, so any signal counted here would come from the
    // demo.
    QSignalSpy states(vm.get(), &AppViewModel::stateChanged);
    QCoro::waitFor(vm->demo().startRecording());
    EXPECT_TRUE(vm->demo().recording());
    EXPECT_TRUE(recorder->recording);
    QCoro::waitFor(vm->demo().stopRecording());

    EXPECT_EQ(vm->demo().transcript(), QStringLiteral("Hello from the demo"));
    EXPECT_EQ(vm->demo().error(), std::nullopt);
    EXPECT_FALSE(vm->demo().recording());
    EXPECT_FALSE(recorder->recording);
    // No engine was held: the demo made one, loaded it and kept it.
    EXPECT_EQ(script->created, 1);
    EXPECT_TRUE(vm->engine().transcriptionEngine());
    EXPECT_EQ(injector->calls, 0);
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(vm->state(), AppState::idle);
    // The demo's recording is its own: it is gone once transcribed, so
    // demos leave nothing behind in the temporary folder.
    ASSERT_EQ(recorder->files.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(recorder->files.front()));

    // The next demo starts clean.
    script->texts = {QStringLiteral("")};
    QCoro::waitFor(vm->demo().startRecording());
    // Checked between press and release: it is the new press that clears the first demo's
    // transcript, not the result of the second.
    EXPECT_EQ(vm->demo().transcript(), std::nullopt);
    QCoro::waitFor(vm->demo().stopRecording());
}

TEST_F(OnboardingDemoTest, EachFailureEndsInItsOwnText) {
    struct Case {
        const char* name;
        // Gets the fixture as an argument and changes its current members, so it must run after
        // the loop has put in fresh fakes; otherwise its change would land on discarded ones.
        std::function<void(OnboardingDemoTest&)> arrange;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"an empty transcript", [](OnboardingDemoTest& t) { t.script->texts = {QStringLiteral("  ")}; },
         text("onboarding.demo.no_speech")},
        {"an engine that finds no speech",
         [](OnboardingDemoTest& t) { t.script->transcribeError = TranscriptionError::emptyAudio(); },
         text("onboarding.demo.no_speech")},
        {"another transcription failure",
         [](OnboardingDemoTest& t) { t.script->transcribeError = TranscriptionError::timeout(); },
         TranscriptionError::timeout().errorDescription()},
        {"no engine to be had", [](OnboardingDemoTest& t) { t.engineAvailable = false; },
         text("onboarding.demo.model_not_ready")},
        {"a recorder that had not started",
         [](OnboardingDemoTest& t) { t.recorder->stopError = AudioRecorder::RecorderError::notRecording(); },
         text("onboarding.demo.hold_longer")},
        {"a recorder that cannot start",
         [](OnboardingDemoTest& t) { t.recorder->startError = AudioRecorder::RecorderError::permissionDenied(); },
         AudioRecorder::RecorderError::permissionDenied().errorDescription()},
        {"no microphone access", [](OnboardingDemoTest& t) { t.microphone = false; },
         text("onboarding.demo.microphone_denied")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        recorder = std::make_shared<FakeRecorder>();
        script = std::make_shared<EngineScript>();
        microphone = true;
        engineAvailable = true;
        // Needed because the existing view model still holds the previous case's recorder and
        // script.
        SetUp();
        c.arrange(*this);
        QCoro::waitFor(vm->demo().startRecording());
        // A start that failed already shows its error and gets no release; the remaining cases
        // must reach theirs by the stop.
        if (!vm->demo().error()) QCoro::waitFor(vm->demo().stopRecording());
        EXPECT_EQ(vm->demo().error(), c.expected);
        EXPECT_EQ(vm->demo().transcript(), std::nullopt);
        EXPECT_FALSE(vm->demo().recording());
        EXPECT_EQ(vm->demo().level(), 0.0);
        // The injector is not renewed between cases, so this count covers every case run so far.
        EXPECT_EQ(injector->calls, 0);
        EXPECT_EQ(vm->state(), AppState::idle);
        for (const QString& file : recorder->files) EXPECT_FALSE(QFileInfo::exists(file)) << qPrintable(file);
    }
    // The table compares with the same lookup by key, where changed wording would go unnoticed;
    // this pins the English sentence itself.
    EXPECT_EQ(text("onboarding.demo.no_speech"),
              QStringLiteral("We didn't catch any speech. Try speaking a bit louder, hold the button longer, or check "
                             "your input device."));
}

// The button comes up while the recorder is still starting: the user is
// told to hold longer, nothing is transcribed, and the microphone is
// stopped as soon as it is up instead of recording until the next press.
TEST_F(OnboardingDemoTest, AReleaseBeforeTheRecorderStartedStopsItOnceItIsUp) {
    recorder->startDelayMs = 150;
    // A QCoro task starts running at the call and returns at its first suspension, so the start is
    // under way but unfinished when the release follows.
    QCoro::Task<> start = vm->demo().startRecording();
    QCoro::waitFor(vm->demo().stopRecording());
    EXPECT_EQ(vm->demo().error(), text("onboarding.demo.hold_longer"));
    // Only once the delayed start has finished can the recorder's state and counters be judged.
    QCoro::waitFor(std::move(start));
    EXPECT_FALSE(vm->demo().recording());
    EXPECT_FALSE(recorder->recording);
    EXPECT_EQ(recorder->starts, 1);
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_EQ(script->transcribes, 0);
    // Asked a second time because the late end of the start must not wipe the message.
    EXPECT_EQ(vm->demo().error(), text("onboarding.demo.hold_longer"));
    ASSERT_EQ(recorder->files.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(recorder->files.front()));

    // A later demo works as usual.
    recorder->startDelayMs = 0;
    demo();
    // No text was scripted in this test, so this is the fake engine's default answer.
    EXPECT_EQ(vm->demo().transcript(), QStringLiteral("Hello world"));
}

// Pressed, released and pressed again while the recorder is still starting:
// the one start serves the second press, which records until its release;
// the microphone is not started twice nor left on.
TEST_F(OnboardingDemoTest, APressAgainWhileTheRecorderStartsRecordsOnceUntilItsRelease) {
    recorder->startDelayMs = 150;
    QCoro::Task<> first = vm->demo().startRecording();
    QCoro::waitFor(vm->demo().stopRecording());
    EXPECT_EQ(vm->demo().error(), text("onboarding.demo.hold_longer"));
    QCoro::Task<> second = vm->demo().startRecording();
    // Awaited before the first task, so the message is checked as soon as the second press is
    // through.
    QCoro::waitFor(std::move(second));
    EXPECT_FALSE(vm->demo().error()) << "the second press still shows the first one's message";
    QCoro::waitFor(std::move(first));
    EXPECT_TRUE(vm->demo().recording());
    EXPECT_TRUE(recorder->recording);
    EXPECT_EQ(recorder->starts, 1);
    EXPECT_EQ(recorder->stops, 0);

    QCoro::waitFor(vm->demo().stopRecording());
    EXPECT_FALSE(vm->demo().recording());
    EXPECT_FALSE(recorder->recording);
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_EQ(vm->demo().transcript(), QStringLiteral("Hello world"));
}

TEST_F(OnboardingDemoTest, TheMeterSmoothesTheTripledLevelAndDropsToZeroAtTheStop) {
    struct Case {
        float db;
        double first;   // after one reading
        // For -30 dB the target is 10 / 55 × 3 ≈ 0.545. The first reading gives 0.4 × 0.545 ≈
        // 0.218, the second adds 0.6 of that, ≈ 0.349, hence the factor 1.6. At -20 dB the target
        // of 1.09 is capped at 1, giving 0.4 and then 0.64.
        double second;  // after two
    };
    // (max(dB, -40) + 40) / 55 × 3, capped at 1, weighted 0.4 new / 0.6 old.
    const std::vector<Case> cases = {
        {-60.0f, 0.0, 0.0},
        {-40.0f, 0.0, 0.0},
        {-30.0f, 0.4 * (30.0 / 55.0), 0.4 * (30.0 / 55.0) * 1.6},
        {-20.0f, 0.4, 0.64},
        {20.0f, 0.4, 0.64},
    };
    // All cases share one view model, so the expected first values hold only if each stop puts the
    // level back to zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        recorder->levelDb = c.db;
        std::vector<double> levels;
        const QMetaObject::Connection connection = QObject::connect(
            vm.get(), &AppViewModel::onboardingDemoChanged, [this, &levels] {
                // The signal may come without a new level, so zeros and repeats are dropped and
                // the list holds just the successive smoothed values.
                if (vm->demo().level() > 0.0 && (levels.empty() || levels.back() != vm->demo().level()))
                    levels.push_back(vm->demo().level());
            });
        QCoro::waitFor(vm->demo().startRecording());
        // A case that expects silence has no value to wait for and passes straight through; it
        // gets a fixed pause below instead.
        waitUntil([&] { return levels.size() >= 2 || c.first == 0.0; }, 2000);
        if (c.first == 0.0) {
            QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(120)));
            EXPECT_EQ(vm->demo().level(), 0.0);
        } else {
            // Ends the test here if the wait ran out, before the list is indexed past its end.
            ASSERT_GE(levels.size(), 2u);
            EXPECT_NEAR(levels[0], c.first, 1e-9);
            EXPECT_NEAR(levels[1], c.second, 1e-9);
        }
        QCoro::waitFor(vm->demo().stopRecording());
        // The slot refers to this round's list, so it must be gone before the list is.
        QObject::disconnect(connection);
        EXPECT_EQ(vm->demo().level(), 0.0);
        // No reading comes after the stop.
        QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(100)));
        EXPECT_EQ(vm->demo().level(), 0.0);
    }
}

TEST_F(OnboardingDemoTest, TheSelfTestAnswersWithItsCode) {
    struct Case {
        // No value means that the paste succeeds.
        std::optional<TextInjector::InjectionError::Kind> failure;
        // 0 for success, 1 for missing accessibility access, and 2 for both other failures, which
        // the code does not tell apart.
        int code;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0},
        {TextInjector::InjectionError::accessibilityNotGranted, 1},
        {TextInjector::InjectionError::clipboardAccessFailed, 2},
        {TextInjector::InjectionError::eventCreationFailed, 2},
    };
    for (const Case& c : cases) {
        // Assigned in each round, since the same injector serves them all; an empty value also
        // clears an earlier failure.
        injector->failure = c.failure;
        injector->pasted.clear();
        EXPECT_EQ(QCoro::waitFor(vm->injectOnboardingTestText(QStringLiteral("twenty one"))), c.code);
        // Pasted as given: no number normalisation, no history.
        EXPECT_EQ(injector->pasted, c.failure ? QStringList() : QStringList{QStringLiteral("twenty one")});
        EXPECT_EQ(vm->state(), AppState::idle);
    }
}

}  // namespace
