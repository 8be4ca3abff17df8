// The dictation road through the controller with doubles for the recorder,
// the paster, the desktop and the engine: what each ending road does to the
// state, the published error, the recording file, the history and the paste.

#include "audio/audio_input_device_store.h"
#include "audio/capture_test_helpers.h"
#include "base/debug_logger.h"
#include "controller/engine_lifecycle.h"
#include "controller/preview_session.h"
#include "core/console.h"
#include "controller/app_view_model.h"
#include "engines/engine_runtime_availability.h"
#include "controller/controller_types.h"
#include "controller/dictation_fakes.h"
#include "controller/recording_level_monitor.h"
#include "core/l10n.h"
#include "settings/engine_settings_manager.h"
#include "history/file_output_service.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/permissions.h"
#include "platform/speech_recognizer.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

using namespace dictationtest;

namespace {

// Drives the dictation controller from start to paste with doubles behind its Environment, and
// with a real recorder and sound server at the end. A test arranges the doubles and settings,
// calls make() to build the controller, runs its coroutines with QCoro::waitFor, and then reads
// the state, error, notices, pasted texts, files and history. The defaults, the language, the
// rules engine and the debug log are shared by the whole process, so tests set what they depend
// on. Loops that build several controllers reset the old one first, and remove the store file
// where records are counted.
UserDefaults& defaults() { return UserDefaults::standard(); }

const RunningApplication kEditor = FakeDesktop::app(QStringLiteral("editor"), 100);
const RunningApplication kBrowser = FakeDesktop::app(QStringLiteral("browser"), 200);
// Stands for this program itself. Tests put it in front to check that its own windows are not
// remembered as the last outside application and do not count as the user having moved elsewhere.
const RunningApplication kSelf = FakeDesktop::app(QStringLiteral("be.corvane.murmela"), 300);

// Holds the doubles, the switches and the controller under test. The switches are read through
// lambdas at each call, so a test may change them on a running controller. The recorder, injector
// and desktop are handed over as shared pointers in make(), so a replacement object takes effect
// only with the next make().
class DictationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        recorder->folder = folder.path();
        desktop->frontmost = kEditor;
        // Sounds are off by default; a test that counts them turns them back on itself, after
        // make().
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        // The platform engine serves English here, so it is the effective engine.
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    }

    // A controller over the doubles; `store` gives it a real history store.
    void make(bool store = false) {
        if (store) {
            QString error;
            // The store has a fixed name in the test's folder. A second make(true) in the same
            // test therefore opens the same records again, which is why loops that expect a fixed
            // count delete the file between rounds.
            container = ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")),
                                             &error);
            ASSERT_TRUE(container) << qPrintable(error);
        }
        AppViewModel::Environment env;
        env.microphoneAuthorized = [this] { return microphone; };
        env.soundServerReachable = [this] { return soundServer; };
        env.accessibilityTrusted = [this] { return accessibility; };
        env.selectedModelPresent = [this]() -> QCoro::Task<bool> { co_return modelPresent; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        // These three copies of shared pointers tie the controller to the objects that exist now.
        // Assigning a new FakeRecorder to the fixture afterwards would leave the controller with
        // the old one, and the test would look at a recorder nobody uses.
        env.recorder = recorder;
        env.injector = injector;
        env.desktop = desktop;
        env.readCaretContext = [this]() -> QCoro::Task<std::optional<CaretContext>> {
            // Counted before the delay, so that a test can see that the read has begun while it is
            // still waiting. The cancellation test relies on this to cancel in the middle of the
            // caret step.
            caretReads++;
            co_await pause(caretDelayMs);
            co_return caret;
        };
        env.pauseMedia = [this](quint64 dictation) { media.pause(dictation); };
        env.resumeMedia = [this](quint64 dictation) { media.resume(dictation); };
        // Reads the fixture's script at the moment an engine is created, not when the controller
        // is built. The script can override the requested type, which lets a test pretend to be
        // another engine without changing the settings; the count tells a reused engine from a new
        // one.
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            ++script->created;
            return std::make_shared<FakeEngine>(script, script->type.value_or(type));
        };
        env.dominantLanguage = [this](const QString&) { return dominant; };
        // Copied by value, unlike the switches above, so a test that wants a shorter limit has to
        // set it before make().
        env.engineSwapTimeout = swapTimeout;
        env.parakeetModelDownloaded = [this]() -> QCoro::Task<bool> { co_return parakeetOnDisk; };
        // Left alone unless a test supplies a factory, so the Environment's own default applies in
        // the other tests.
        if (makeStore) env.makeInputDeviceStore = makeStore;
        env.playSound = [this](const QString& name) { sounds << name; };
        vm = std::make_unique<AppViewModel>(container.get(), env);
        vm->setPresenter(&presenter);
        // A start is accepted from the idle state only, so the controller is put there by hand;
        // otherwise a test's first recording could be refused for the state the controller was
        // built in.
        vm->setState(AppState::idle);
    }

    // Waits for the start to finish and checks nothing, because the tests of refused starts use it
    // too. A test that needs a running recording has to check the state itself.
    void record() { QCoro::waitFor(vm->startRecording({})); }
    // Runs one dictation from the key press to the end of the pipeline. The stop is awaited, so
    // paste, history and notices can be checked right after it. A failed ASSERT leaves this helper
    // only; the calling test goes on to its next line.
    void dictate() {
        record();
        ASSERT_EQ(vm->state(), AppState::recording);
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    }
    // Looks at the paths the recorder wrote to. A recording that was moved to the folder for
    // untranscribed speech no longer counts here, so tests of kept recordings check the new path
    // separately.
    bool recordingsRemain() const {
        for (const QString& f : recorder->files)
            if (QFileInfo::exists(f)) return true;
        return false;
    }
    // Counts completed dictations: the tests below expect one more after a paste or a file-only
    // output, and none after a failure, a preview or silence.
    qint64 sessions() const { return defaults().integerForKey(QStringLiteral("analytics_total_sessions")); }
    // Gives an empty list without a store and also when the fetch fails. Tests that go on to read
    // a record therefore assert the size first, which also keeps the index in range.
    std::vector<TranscriptionRecordPtr> history() {
        HistoryContext* context = vm->historyContext();
        if (!context) return {};
        return context->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
    }

    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    FakePresenter presenter;
    // Declared before the controller, which is given a raw pointer to it. Members are destroyed in
    // reverse order, so the controller goes first; loops that rebuild both keep the same order by
    // resetting vm before container.
    std::unique_ptr<ModelContainer> container;
    std::unique_ptr<AppViewModel> vm;
    ConsoleCapture console;
    bool microphone = true;
    bool soundServer = true;
    bool accessibility = true;
    std::optional<CaretContext> caret;
    int caretDelayMs = 0;
    // Goes up as soon as a caret read begins, not when it ends.
    int caretReads = 0;
    std::optional<QString> dominant;
    double swapTimeout = 30.0;
    bool parakeetOnDisk = false;
    // What the selected-model check answers.
    bool modelPresent = true;
    // While this is empty, make() leaves the Environment's own factory for the device store in
    // place.
    std::function<std::unique_ptr<AudioInputDeviceStore>()> makeStore;
    // Records pauses and resumes in order, each with the number of its dictation, so that a resume
    // meant for an earlier dictation can be told from one of the current dictation.
    MediaCalls media;
    QStringList sounds;
};

// A dictation as the pipeline would hand it to the paste.
std::shared_ptr<Dictation> pendingDictation() { return std::make_shared<Dictation>(); }

// ---------------------------------------------------------------------------
// The whole road

TEST_F(DictationTest, ADictationIsPastedIntoTheRecordedApplicationAndStored) {
    make(true);
    dictate();
    // The engine double returns "Hello world". The paste step adds a full stop after the last
    // letter and a blank, so that the next dictation does not stick to this one.
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_EQ(vm->lastInjectedText(), QStringLiteral("Hello world. "));
    EXPECT_FALSE(vm->error());
    EXPECT_FALSE(vm->transcription());
    EXPECT_EQ(sessions(), 1);
    EXPECT_FALSE(recordingsRemain());
    EXPECT_TRUE(vm->lastDictationTime());
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->text(), QStringLiteral("Hello world. "));
    // The record holds both forms: the text as it was pasted, with stop and blank, and the
    // engine's own words.
    EXPECT_EQ(records[0]->originalText(), QStringLiteral("Hello world"));
    EXPECT_EQ(records[0]->language(), QStringLiteral("auto"));
    // The dictation is over, and nothing of it is left pending for a later
    // paste from the history.
    EXPECT_FALSE(vm->currentDictation());
    QCoro::waitFor(vm->injectFromHistory(QStringLiteral("again")));
    EXPECT_EQ(history().size(), 1u);
}

// Five reports go in and four come out. 0.004 shows as 0%, 0.3 as 30%, 0.304 is still 30% and is
// dropped, then 60% and 100%. A fifth signal clears the progress, which is why one more signal
// than the expected list is required.
TEST_F(DictationTest, ALongTranscriptionPublishesItsProgressByWholePercentAndClearsItAfterwards) {
    L10n::setLanguage(QStringLiteral("en"));
    make();
    script->progress = {0.004, 0.3, 0.304, 0.6, 1.0};
    struct Heard {
        std::optional<double> progress;
        QString title;
        bool operator==(const Heard&) const = default;
    };
    std::vector<Heard> heard;
    // The title is read inside the signal's handler, so the test also fixes the order: the title
    // has to show the new percentage by the time the change is announced.
    QObject::connect(vm.get(), &AppViewModel::transcriptionProgressChanged, vm.get(),
                     [&] { heard.push_back({vm->transcriptionProgress(), vm->processingTitle()}); });
    dictate();
    EXPECT_EQ(injector->pasted.size(), 1);
    // 0.304 is still 30 %: not published again.
    const std::vector<Heard> expected = {
        {0.004, QString::fromUtf8("Transcribing… 0%")},
        {0.3, QString::fromUtf8("Transcribing… 30%")},
        {0.6, QString::fromUtf8("Transcribing… 60%")},
        {1.0, QString::fromUtf8("Transcribing… 100%")},
    };
    // Then cleared as the road moves on to its next step.
    ASSERT_EQ(heard.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(heard[i].progress, expected[i].progress) << i;
        EXPECT_EQ(heard[i].title, expected[i].title) << i;
    }
    // The last signal carries no progress, and the title has already lost its percentage, so an
    // indicator that listens to this signal alone never keeps an old "100%" on screen.
    EXPECT_FALSE(heard.back().progress);
    EXPECT_FALSE(heard.back().title.contains(QLatin1Char('%'))) << qPrintable(heard.back().title);
    EXPECT_FALSE(vm->transcriptionProgress());

    // French, and an engine that does not tell: the plain title.
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(ProcessingStep(ProcessingStep::transcribing).localizedTitle(0.42), QString::fromUtf8("Transcription… 42 %"));
    EXPECT_EQ(ProcessingStep(ProcessingStep::transcribing).localizedTitle(std::nullopt), QString::fromUtf8("Transcription…"));
    // A step other than transcribing ignores a progress value: its title is the same with 0.42 as
    // without one.
    EXPECT_EQ(ProcessingStep(ProcessingStep::correcting).localizedTitle(0.42), ProcessingStep(ProcessingStep::correcting).localizedTitle());
    L10n::setLanguage(QStringLiteral("en"));
    heard.clear();
    // With no reports there must be no signal at all, not even the clearing one, since there is
    // nothing to clear.
    script->progress.clear();
    dictate();
    EXPECT_TRUE(heard.empty());
}

TEST_F(DictationTest, AProgressReportOfACancelledDictationIsNotPublished) {
    make();
    // The engine waits before it reports, which leaves time for the cancel to arrive while the
    // engine is at work.
    script->transcribeDelayMs = 50;
    script->progress = {0.5};
    record();
    QCoro::Task<> stop = vm->stopRecordingAndTranscribeAsync();
    // Cancelled while the engine works: its report comes after.
    while (!script->transcribing) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    vm->cancelProcessing();
    int published = 0;
    // Connected after the cancel, so whatever the cancel itself announces is not counted; the
    // count covers what the late engine report causes.
    QObject::connect(vm.get(), &AppViewModel::transcriptionProgressChanged, vm.get(), [&] { ++published; });
    // The abandoned pipeline has to be run to its end here. Without this wait the report would not
    // have been made yet, and a count of zero would prove nothing.
    QCoro::waitFor(std::move(stop));
    EXPECT_EQ(published, 0);
    EXPECT_FALSE(vm->transcriptionProgress());
}

TEST_F(DictationTest, TheIndicatorLevelFollowsTheCapturesLevelWhileRecording) {
    // The capture's dBFS as the level monitor reads it: 0 at -40 and below,
    // linear up to 1 at 15; the monitor then triples, smooths and steps it.
    struct Case {
        float db;
        double settled;  // the published level the smoothing settles on
    };
    // Worked through: -34.5 lies 5.5 above -40 on a range of 55, so 0.1, tripled 0.3. -29 gives
    // 11/55 = 0.2 and 0.6. -20 gives about 0.36, which tripled passes 1 and is capped there, as 15
    // and 30 are.
    const std::vector<Case> cases = {
        {-120.0f, 0.0}, {-40.0f, 0.0}, {-34.5f, 0.3}, {-29.0f, 0.6}, {-20.0f, 1.0}, {15.0f, 1.0}, {30.0f, 1.0},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        recorder->levelDb = c.db;
        record();
        ASSERT_EQ(vm->state(), AppState::recording);
        // Settled within a dozen polls of 33 ms, and staying there.
        EXPECT_TRUE(waitUntil([&] { return vm->levelMonitor().level() == c.settled; }, 3000));
        // A level of 0 is already there before the first poll, so the wait above ends at once for
        // it. The quiet cases are therefore watched for longer, 400 ms or about a dozen polls, to
        // see that none of them lifts the level.
        spinEventLoop(c.settled > 0 ? 200 : 400);
        EXPECT_EQ(vm->levelMonitor().level(), c.settled);
        QCoro::waitFor(vm->cancelRecording());
        // Off the recording state the level is 0 again.
        ASSERT_TRUE(waitUntil([&] { return vm->state() == AppState::idle; }));
        EXPECT_EQ(vm->levelMonitor().level(), 0.0);
    }
}

TEST_F(DictationTest, TheStartGateRefusesWithoutTouchingTheRecorder) {
    struct Case {
        const char* name;
        bool microphone, accessibility;
        AppState state;
        const char* printed;  // a console line that must appear, or null
    };
    const std::vector<Case> cases = {
        {"no microphone", false, true, AppState::idle,
         "[STATE] Recording blocked: missing permissions [\"Microphone\"]"},
        {"no accessibility", true, false, AppState::idle,
         "[STATE] Recording blocked: missing permissions [\"Accessibilité\"]"},
        {"downloading", true, true, AppState::downloading(0.4),
         "[STATE] startRecording blocked: transcription model still downloading"},
        {"transcribing", true, true, AppState::transcribing,
         "[STATE] startRecording blocked: state is transcribing, expected .idle"},
        {"previewing", true, true, AppState::previewing,
         "[STATE] startRecording blocked: state is previewing, expected .idle"},
    };
    make();
    for (const Case& c : cases) {
        microphone = c.microphone;
        accessibility = c.accessibility;
        // The state under test is forced just before the start. The permission cases use idle, so
        // that the state check lets them through and the missing permission is what stops them.
        vm->setState(c.state);
        console.clear();
        record();
        EXPECT_EQ(vm->state(), c.state) << c.name;
        // One recorder serves all cases and its count is never reset, so it must still be zero
        // after the last of them.
        EXPECT_EQ(recorder->starts, 0) << c.name;
        EXPECT_TRUE(console.contains(QString::fromUtf8(c.printed))) << c.name;
    }
    EXPECT_TRUE(vm->downloadHUDFlashStamp());
}

TEST_F(DictationTest, RecorderFailuresAtTheStartPublishTheirErrorAndStayIdle) {
    make();
    // A failure at the permission step comes before the recorder is started, so its start count
    // stays at zero.
    recorder->permissionError = AudioRecorder::RecorderError::permissionDenied();
    record();
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_EQ(vm->error(), TalvoError(TalvoError::microphoneAccessDenied));
    EXPECT_EQ(recorder->starts, 0);

    recorder->permissionError.reset();
    // With the permission error gone the start itself fails. It is published as a recording
    // failure, not as a refused microphone, because the two have different ways out for the user.
    recorder->startError = AudioRecorder::RecorderError::noInputDevice();
    record();
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_EQ(vm->error(), TalvoError(TalvoError::audioRecordingFailed));
    // A later start is accepted again.
    recorder->startError.reset();
    record();
    EXPECT_EQ(vm->state(), AppState::recording);
}

TEST_F(DictationTest, EveryFailureThatIsPublishedIsHeard) {
    struct Case {
        // Each case arranges its fault on a fresh recorder and script. The last field tells
        // whether the fault shows at the start or only after a recording, since dictate() asserts
        // that the recording began and would fail for the first three.
        const char* name;
        std::function<void(FakeRecorder&, EngineScript&)> arrange;
        bool dictates;  // the recording starts, the failure comes later
    };
    const std::vector<Case> cases = {
        {"microphone refused at the start",
         [](FakeRecorder& r, EngineScript&) { r.permissionError = AudioRecorder::RecorderError::permissionDenied(); },
         false},
        {"no microphone at the start",
         [](FakeRecorder& r, EngineScript&) { r.startError = AudioRecorder::RecorderError::noInputDevice(); }, false},
        {"no space for the recording",
         [](FakeRecorder& r, EngineScript&) {
             r.startError = AudioRecorder::RecorderError::recorderCreationFailed(QStringLiteral("No space left on device"));
         },
         false},
        {"the engine does not load",
         [](FakeRecorder&, EngineScript& e) { e.loadError = TranscriptionError::modelLoadFailed(QStringLiteral("gone")); }, true},
        {"the recorder fails at the stop",
         [](FakeRecorder& r, EngineScript&) { r.stopError = AudioRecorder::RecorderError::notRecording(); }, true},
    };
    for (const Case& c : cases) {
        recorder = std::make_shared<FakeRecorder>();
        recorder->folder = folder.path();
        script = std::make_shared<EngineScript>();
        // Arranged before make(), because the controller takes its recorder from the fixture
        // there.
        c.arrange(*recorder, *script);
        make();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
        sounds.clear();
        if (c.dictates)
            dictate();
        else
            record();
        EXPECT_EQ(vm->state(), AppState::idle) << c.name;
        EXPECT_TRUE(vm->error()) << c.name;
        // Counts the sound rather than looking for it, so a failure that is reported on two roads
        // and heard twice fails the test as well.
        EXPECT_EQ(sounds.count(QStringLiteral("Basso")), 1) << c.name << ": " << qPrintable(sounds.join(u' '));
        // make() builds the new controller before it assigns it over the old one. Without this
        // reset both would be alive for a moment, sharing the presenter, the desktop double and
        // the defaults.
        vm.reset();
    }
}

TEST_F(DictationTest, AStartRefusedWhileTheLastDictationIsUnderWayIsHeardAndTold) {
    struct Case {
        AppState state;
        bool told;
    };
    const std::vector<Case> cases = {
        {AppState::transcribing, true},
        {AppState::injecting, true},
        {AppState::previewing, true},
        // Not a dictation under way: the icon already shows why.
        {AppState::loadingModel, false},
    };
    make();
    defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
    QStringList reasons;
    QObject::connect(vm.get(), &AppViewModel::startRefused,
                     [&reasons](const QString& reason, const QString& recovery) { reasons << reason + u'|' + recovery; });
    for (const Case& c : cases) {
        // The same refusal is tried through a direct start and through the toggle command, which
        // prints a different line but has to sound and tell the same.
        for (const bool toggle : {false, true}) {
            // The toggle meant to start refuses only while a dictation is under way.
            if (toggle && !c.told) continue;
            const QString name = c.state.description() + (toggle ? QStringLiteral(" (toggle)") : QString());
            vm->setState(c.state);
            sounds.clear();
            reasons.clear();
            console.clear();
            if (toggle)
                QCoro::waitFor(vm->toggleRecording({}));
            else
                record();
            EXPECT_EQ(vm->state(), c.state) << qPrintable(name);
            EXPECT_EQ(recorder->starts, 0) << qPrintable(name);
            // The refusal's own line stays as it was.
            EXPECT_TRUE(console.contains(
                toggle ? QStringLiteral("[STATE] toggleRecording ignored: %1 in progress").arg(c.state.description())
                       : QStringLiteral("[STATE] startRecording blocked: state is %1, expected .idle").arg(name)))
                << qPrintable(name);
            // A refusal outside a running dictation, here while the model loads, stays silent: the
            // expected list is then empty, not merely without this sound.
            EXPECT_EQ(sounds, c.told ? QStringList{QStringLiteral("Basso")} : QStringList{}) << qPrintable(name);
            ASSERT_EQ(reasons.size(), c.told ? 1 : 0) << qPrintable(name);
            if (c.told) {
                EXPECT_TRUE(reasons[0].contains(c.state.localizedTitle())) << qPrintable(reasons[0]);
                // Reason and recovery were joined with a bar. "Busy|" would mean an empty recovery
                // and "Busy|Wait" a present one, so the text must not end with the bar.
                EXPECT_FALSE(reasons[0].endsWith(u'|')) << "a recovery text";
            }
        }
    }
}

// A start that cannot record is heard and told where the user looks, with
// the way out, whether the key is held or pressed to toggle: the chosen
// engine's model not downloaded (put off, or its download failed), no
// sound server, a sound server without a microphone.
TEST_F(DictationTest, AStartRefusedForWhatIsMissingIsHeardAndShownWithTheWayOut) {
    using Action = DictationNotice::Action;
    struct Case {
        const char* name;
        AppState state;
        bool soundServer;
        bool microphone;
        QString message;
        QString recovery;
        QList<Action> actions;
    };
    // Built with the model's display name filled in. It has to match the engine and model stored
    // in the settings below, otherwise the notice would name another model.
    const QString modelMissing = L10n::string(QStringLiteral("notice.reason.model_missing %@"), {QStringLiteral("Whisper Small")});
    // In the case without a sound server the microphone flag is false too. The notice must name
    // the server, because without it no microphone can be seen and advice about the microphone
    // would lead nowhere.
    const std::vector<Case> cases = {
        {"the model not downloaded", AppState::needsModelDownload, true, true, modelMissing,
         L10n::string(QStringLiteral("notice.recovery.model_missing")), {Action::downloadModel, Action::chooseEngine}},
        {"no sound server", AppState::idle, false, false, TalvoError(TalvoError::soundServerUnavailable).errorDescription(),
         *TalvoError(TalvoError::soundServerUnavailable).recoverySuggestion(), {}},
        {"no microphone", AppState::idle, true, false, TalvoError(TalvoError::microphoneAccessDenied).errorDescription(),
         *TalvoError(TalvoError::microphoneAccessDenied).recoverySuggestion(), {Action::openSettings}},
    };
    defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("whisperkit"));
    defaults().setString(QStringLiteral("selectedWhisperModel"), QStringLiteral("small"));
    for (const Case& c : cases) {
        for (const bool toggle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (toggle ? " (toggle)" : ""));
            soundServer = c.soundServer;
            microphone = c.microphone;
            make();
            defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
            // Overrides the idle state set by make(). With needsModelDownload the start is refused
            // although both the server and the microphone are there.
            vm->setState(c.state);
            QStringList reasons;
            QObject::connect(vm.get(), &AppViewModel::startRefused, vm.get(),
                             [&reasons](const QString& reason, const QString&) { reasons << reason; });
            sounds.clear();
            presenter.notices.clear();
            if (toggle)
                QCoro::waitFor(vm->toggleRecording({}));
            else
                record();
            EXPECT_EQ(vm->state(), c.state);
            // The recorder belongs to the fixture and lives through all rounds, so this also shows
            // that none of the earlier refusals started it.
            EXPECT_EQ(recorder->starts, 0);
            EXPECT_FALSE(vm->currentDictation());
            EXPECT_EQ(sounds, QStringList{QStringLiteral("Basso")});
            // Asserted, not just expected, because the next line takes the first notice. Exactly
            // one is required, so a refusal reported on two roads fails here.
            ASSERT_EQ(presenter.notices.size(), 1);
            const DictationNotice& notice = presenter.notices.front();
            EXPECT_EQ(notice.kind, DictationNotice::Kind::refused);
            EXPECT_EQ(notice.title, L10n::string(QStringLiteral("notice.refused.title")));
            EXPECT_EQ(notice.message, c.message);
            EXPECT_EQ(notice.recovery, c.recovery);
            EXPECT_FALSE(notice.recovery.isEmpty());
            EXPECT_EQ(notice.actions, c.actions);
            // The signal's text is compared for the missing model alone; the other refusals are
            // checked through the notice.
            if (c.state == AppState::needsModelDownload) EXPECT_EQ(reasons, QStringList{c.message});
            vm.reset();
        }
    }
}

TEST_F(DictationTest, ALanguageNoEngineServesIsNamedAndItsRecordingKept) {
    struct Case {
        const char* name;
        QString language;
        TranscriptionError loadError;
        const char* interfaceLanguage;
        const char* languageName;  // as the notice names it
    };
    const std::vector<Case> cases = {
        {"the platform engine refuses the locale", QStringLiteral("de_DE"),
         TranscriptionError::localeNotSupported(QStringLiteral("Locale de_DE is not supported")), "en", "German"},
        {"the same in the French interface", QStringLiteral("de_DE"),
         TranscriptionError::localeNotSupported(QStringLiteral("Locale de_DE is not supported")), "fr", "allemand"},
        {"no engine at all is offered for it", QStringLiteral("fr_FR"),
         TranscriptionError::engineNotAvailable(EngineType::fluidAudio, QStringLiteral("not part of this build")), "en",
         "French"},
    };
    // This folder lies under the application's support directory, not in the fixture's temporary
    // folder, so kept recordings outlive a single round. Each round looks for its own file by
    // name.
    const QString keptFolder = SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed");
    // The second case needs the platform engine running (for English only)
    // and no Parakeet layer, which would serve French.
    const bool platformEngineOnly = !SpeechRecognizer::system()->installedLocales().isEmpty() &&
                                    !EngineRuntimeAvailability::system()->parakeetRuntimePresent();
    for (const Case& c : cases) {
        // Recognised by its address, so the case that no engine serves has to stay last in the
        // list. It is skipped where another engine could serve French, because the dictation would
        // then have somewhere to go.
        if (&c == &cases.back() && !platformEngineOnly) continue;
        // Set before the dictation, since the error's text is built in the interface language of
        // that moment: the same locale de_DE is "German" in one round and "allemand" in the next.
        L10n::setLanguage(QString::fromLatin1(c.interfaceLanguage));
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), c.language);
        script = std::make_shared<EngineScript>();
        script->loadError = c.loadError;
        make();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
        sounds.clear();
        dictate();
        EXPECT_EQ(vm->state(), AppState::idle) << c.name;
        ASSERT_TRUE(vm->error()) << c.name;
        const QString told = vm->error()->errorDescription();
        EXPECT_TRUE(told.contains(c.language)) << c.name << ": " << qPrintable(told);
        // Named in the interface's language: "allemand (de_DE)" in French.
        EXPECT_TRUE(told.contains(QString::fromUtf8(c.languageName) + QStringLiteral(" (") + c.language + u')'))
            << qPrintable(told);
        EXPECT_TRUE(sounds.contains(QStringLiteral("Basso"))) << c.name;
        // The speech is not lost: the recording waits where the notice says,
        // named in words; the path is for its "Show recording".
        ASSERT_FALSE(recorder->files.isEmpty());
        // The file keeps its own name when it is moved, so the kept path is the private folder
        // plus the name the recorder chose.
        const QString kept = keptFolder + u'/' + QFileInfo(recorder->files.last()).fileName();
        EXPECT_TRUE(QFileInfo::exists(kept)) << c.name;
        // The message may not contain a slash at all, which rules out every path on this platform
        // without having to know which one might slip in.
        EXPECT_FALSE(told.contains(u'/')) << qPrintable(told);
        EXPECT_TRUE(told.contains(DictationNotice::keptRecordingSentence())) << qPrintable(told);
        ASSERT_EQ(presenter.notices.size(), 1) << c.name;
        EXPECT_EQ(presenter.notices[0].keptRecording, kept);
        EXPECT_TRUE(presenter.notices[0].actions.contains(DictationNotice::Action::chooseEngine));
        presenter.notices.clear();
        // Masks out everything but the read rights of group and others and requires nothing to be
        // left. Rights of the owner do not matter for this check.
        EXPECT_EQ(QFileInfo(keptFolder).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                  QFileDevice::Permissions()) << "private";
        vm.reset();
    }
    L10n::setLanguage(QString());
}

// An engine that gives no text for a dictation (it cannot load, or its
// transcription fails) does not lose what the user said: the recording is
// kept in the private folder the message names, with or without the flow
// log. A recording without audio has nothing to keep.
TEST_F(DictationTest, AnEngineFailureKeepsTheRecordingWhereTheMessageSays) {
    // One of the two errors is set in each case, and the code below takes whichever is there to
    // work out the expected detail. The last field tells whether the recording must survive.
    struct Case {
        const char* name;
        std::optional<TranscriptionError> loadError;
        std::optional<TranscriptionError> transcribeError;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the engine cannot load", TranscriptionError::modelLoadFailed(QStringLiteral("weights missing")), std::nullopt, true},
        {"the transcription fails", std::nullopt, TranscriptionError::transcriptionFailed(QStringLiteral("boom")), true},
        {"the transcription times out", std::nullopt, TranscriptionError::timeout(), true},
        // The recorder found sound in it (a recording of no audio ends as
        // silent before any engine hears it), the engine no words: kept.
        {"the engine finds no words in the sound", std::nullopt, TranscriptionError::emptyAudio(), true},
        {"the dictation is cancelled", std::nullopt, TranscriptionError::cancelled(), false},
    };
    const QString keptFolder = SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed");
    for (const Case& c : cases) {
        // Each case runs twice, because with the flow log on recordings are left in place after a
        // dictation. Keeping a failed one must not depend on that setting.
        for (const bool flowLog : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (flowLog ? " (flow log on)" : ""));
            defaults().setBool(QStringLiteral("debugLoggingEnabled"), flowLog);
            recorder = std::make_shared<FakeRecorder>();
            recorder->folder = folder.path();
            script = std::make_shared<EngineScript>();
            script->loadError = c.loadError;
            script->transcribeError = c.transcribeError;
            make(true);
            defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
            sounds.clear();
            dictate();
            EXPECT_EQ(vm->state(), AppState::idle);
            EXPECT_TRUE(injector->pasted.isEmpty());
            EXPECT_TRUE(history().empty());
            EXPECT_EQ(sessions(), 0);
            EXPECT_TRUE(sounds.contains(QStringLiteral("Basso")));
            ASSERT_EQ(recorder->files.size(), 1);
            const QString recording = recorder->files.front();
            const QString kept = keptFolder + u'/' + QFileInfo(recording).fileName();
            const TranscriptionError error = c.loadError ? *c.loadError : *c.transcribeError;
            ASSERT_TRUE(vm->error());
            ASSERT_EQ(presenter.notices.size(), 1);
            // Taken out of the list as a copy: the list is empty again for the next round's count,
            // and the notice stays valid after the element is gone.
            const DictationNotice notice = presenter.notices.takeFirst();
            // An empty-audio error is told like an empty transcript, so its detail is compared
            // with the one that road gives and not with the error's own text.
            if (error.kind() == TranscriptionError::Kind::emptyAudio)
                EXPECT_EQ(notice.detail, DictationNotice::emptyTranscript(EngineType::fluidAudio, kept).detail);
            else
                EXPECT_EQ(notice.detail, error.errorDescription()) << "the engine's own words go to the log";
            if (c.kept) {
                EXPECT_TRUE(QFileInfo::exists(kept));
                EXPECT_FALSE(QFileInfo::exists(recording)) << "moved, not copied";
                EXPECT_EQ(notice.keptRecording, kept);
                EXPECT_TRUE(notice.actions.contains(DictationNotice::Action::showRecording));
                // The published error is the notice's message, a blank and the sentence about the
                // kept recording. The path is not part of it; it travels in the notice alone.
                EXPECT_EQ(*vm->error(), TalvoError::transcriptionFailed(
                                            notice.message + u' ' + DictationNotice::keptRecordingSentence()));
                EXPECT_EQ(QFileInfo(keptFolder).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                          QFileDevice::Permissions()) << "private";
                // Removes the owner's read and write rights and requires that nothing remains, so
                // a right for the group, for others or to execute fails. Qt reports the current
                // user's rights apart from the owner's, hence both pairs in the mask.
                EXPECT_EQ(QFileInfo(kept).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ReadUser | QFileDevice::WriteUser),
                          QFileDevice::Permissions()) << "0600";
            } else {
                EXPECT_FALSE(QFileInfo::exists(kept));
                // Follows the flow log setting: a cancelled dictation's recording is deleted with
                // the log off and stays where it was with the log on, but is not moved to the
                // private folder.
                EXPECT_EQ(QFileInfo::exists(recording), flowLog) << "disposed of as after a dictation";
                EXPECT_FALSE(notice.keptRecording);
                EXPECT_EQ(*vm->error(), TalvoError::transcriptionFailed(notice.message));
            }
            // Taken down in this order because the controller uses the store, and the store has
            // its file open. With the file gone the next round's history starts empty.
            vm.reset();
            container.reset();
            QFile::remove(folder.filePath(QStringLiteral("history.store")));
        }
    }
    // Turned off again because the loop leaves the setting on after its last round.
    defaults().setBool(QStringLiteral("debugLoggingEnabled"), false);
}

// Every failed dictation is told where the user looks, in plain words: what
// failed, what to do with the buttons for it, and that the recording is
// kept. An engine's own message (a host name, a model file's path) is the
// log's, never the user's text, in the indicator or in the tray.
TEST_F(DictationTest, AFailedDictationIsToldInPlainWordsWithItsWayOut) {
    using Action = DictationNotice::Action;
    // An engine message with everything the user must not see: a host name, a path with slashes
    // and the engine's own phrase "Failed to load". The checks at the end of each round search the
    // shown texts for these parts.
    const QString hostAndPath = QStringLiteral(
        "Failed to load model: The network transfer failed: Host huggingface.co not found "
        "(/home/user/.cache/murmela/parakeet/encoder-model.int8.onnx)");
    struct Case {
        const char* name;
        TranscriptionError error;
        bool load;          // at the load, else at the transcription
        bool modelPresent;  // the engine's model is on disk
        const char* messageKey;
        QList<Action> actions;
    };
    // One load error is told in three ways. With the model absent and a network message it is a
    // missing model plus the network; absent without such a message, a missing model; with the
    // model on disk, one that will not load. "Not downloaded" needs no such check: it is told as a
    // missing model even with the presence flag true.
    const std::vector<Case> cases = {
        {"the model is missing and the network down", TranscriptionError::modelLoadFailed(hostAndPath), true, false,
         "notice.reason.model_missing_network %@", {Action::downloadModel, Action::chooseEngine}},
        {"the model is missing", TranscriptionError::modelLoadFailed(QStringLiteral("No such file: /x/vocab.txt")), true,
         false, "notice.reason.model_missing %@", {Action::downloadModel, Action::chooseEngine}},
        {"the model is not downloaded", TranscriptionError::modelNotDownloaded(), true, true,
         "notice.reason.model_missing %@", {Action::downloadModel, Action::chooseEngine}},
        {"the model is there but will not load", TranscriptionError::modelLoadFailed(QStringLiteral("bad /x/y.onnx")),
         true, true, "notice.reason.model_load %@", {Action::chooseEngine, Action::openSettings}},
        {"the engine cannot run here",
         TranscriptionError::engineNotAvailable(EngineType::fluidAudio, QStringLiteral("no libonnxruntime.so")), true,
         true, "notice.reason.engine_unavailable %@", {Action::chooseEngine}},
        {"too little memory", TranscriptionError::insufficientRAM(8ull << 30, 2ull << 30), true, true,
         "notice.reason.memory %@", {Action::chooseEngine}},
        {"the transcription fails", TranscriptionError::transcriptionFailed(QStringLiteral("ORT error at /tmp/x")),
         false, true, "notice.reason.transcription %@", {Action::chooseEngine}},
        {"the transcription times out", TranscriptionError::timeout(), false, true, "notice.reason.timeout",
         {Action::chooseEngine}},
    };
    const QString keptFolder = SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed");
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " (" + language.toStdString() + ")");
            recorder = std::make_shared<FakeRecorder>();
            recorder->folder = folder.path();
            script = std::make_shared<EngineScript>();
            // Fixes the engine for every round, so that the message can be compared with the name
            // "Parakeet" whichever engine this machine would pick.
            script->type = EngineType::fluidAudio;
            if (c.load) script->loadError = c.error;
            else script->transcribeError = c.error;
            modelPresent = c.modelPresent;
            presenter.notices.clear();
            make();
            dictate();
            EXPECT_EQ(vm->state(), AppState::idle);
            ASSERT_EQ(presenter.notices.size(), 1) << "the notice is shown";
            const DictationNotice& notice = presenter.notices[0];
            // The controller's own notice and the one the presenter received must be equal;
            // asserted, as the checks below read one and stand for both.
            ASSERT_EQ(vm->dictationNotice(), notice);
            EXPECT_EQ(notice.kind, DictationNotice::Kind::failed);
            // Each round has a new controller, so its first dictation has number 1 again.
            EXPECT_EQ(notice.dictation, 1u);
            EXPECT_EQ(notice.title, L10n::string(QStringLiteral("notice.failed.title")));
            const QString engine = QStringLiteral("Parakeet");
            const QString key = QString::fromLatin1(c.messageKey);
            // The timeout sentence has no place for an engine name, so the name is filled in only
            // where the key has the placeholder.
            EXPECT_EQ(notice.message, key.contains(QStringLiteral("%@")) ? L10n::string(key, {engine}) : L10n::string(key));
            EXPECT_FALSE(notice.recovery.isEmpty());
            // The button that shows the recording comes after the actions of the failure itself.
            // The lists are compared in order, so moving it would fail the test.
            EXPECT_EQ(notice.actions, c.actions + QList<Action>{Action::showRecording});
            // Kept, private, named in words; the path only behind the button.
            ASSERT_EQ(recorder->files.size(), 1);
            const QString kept = keptFolder + u'/' + QFileInfo(recorder->files.front()).fileName();
            EXPECT_EQ(notice.keptRecording, kept);
            EXPECT_TRUE(QFileInfo::exists(kept));
            EXPECT_EQ(notice.detail, c.error.errorDescription());
            // The user's words: no host, no path, no engine message.
            ASSERT_TRUE(vm->error());
            // Covers each text a user can read, including the published error that the tray shows,
            // since an engine message could leak through one of them while the others are in
            // order.
            for (const QString& shown : {notice.title, notice.message, notice.recovery, notice.fullText(),
                                         vm->error()->errorDescription()}) {
                EXPECT_FALSE(shown.contains(u'/')) << qPrintable(shown);
                EXPECT_FALSE(shown.contains(QStringLiteral("huggingface"))) << qPrintable(shown);
                EXPECT_FALSE(shown.contains(QStringLiteral("Failed to load"))) << qPrintable(shown);
            }
            EXPECT_TRUE(vm->error()->errorDescription().contains(notice.message));
            EXPECT_TRUE(console.lines().join(u'\n').contains(kept)) << "the path is in the log";
            vm.reset();
        }
    }
    L10n::setLanguage(QString());
}

// A failure another part of the dictation reports in the user's words (a
// full disk, a lost sound server) reaches the same notice with its own text
// and recovery, also when it is thrown through the pipeline.
TEST_F(DictationTest, AReportedFailureIsShownWithItsOwnWordsAndTheRecordingKept) {
    make();
    record();
    // Reported while the recording is still running. The path does not exist and need not: it is
    // only handed on to the notice.
    vm->reportDictationFailure(TalvoError(TalvoError::insufficientDiskSpace), QStringLiteral("/somewhere/a.wav"));
    ASSERT_EQ(presenter.notices.size(), 1);
    const DictationNotice& reported = presenter.notices[0];
    EXPECT_EQ(reported.message, TalvoError(TalvoError::insufficientDiskSpace).errorDescription());
    EXPECT_EQ(reported.recovery, *TalvoError(TalvoError::insufficientDiskSpace).recoverySuggestion());
    EXPECT_EQ(reported.keptRecording, QStringLiteral("/somewhere/a.wav"));
    // Has to be read before the cancel below, while there is still a current dictation to ask for
    // its number.
    EXPECT_EQ(reported.dictation, vm->currentDictation()->number());
    EXPECT_EQ(vm->error(), TalvoError(TalvoError::insufficientDiskSpace));
    // The report does not end the recording, so it is cancelled here and the controller is not
    // destroyed in the middle of one.
    QCoro::waitFor(vm->cancelRecording());
}

// Sound that is not silence, of which the engine makes no words: the
// recording is kept in the same private folder as after a failed
// transcription, and the user is told so.
TEST_F(DictationTest, AnEmptyTranscriptOfSoundKeepsTheRecordingAndSaysSo) {
    const QString keptFolder = SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed");
    // Both no text at all and a text of blanks and a line break count as empty; the second would
    // otherwise reach the paste as something that looks like nothing.
    for (const QString& transcript : {QString(), QStringLiteral(" \n ")}) {
        recorder = std::make_shared<FakeRecorder>();
        recorder->folder = folder.path();
        script = std::make_shared<EngineScript>();
        script->texts = {transcript};
        script->type = EngineType::fluidAudio;
        presenter.notices.clear();
        make(true);
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
        sounds.clear();
        dictate();
        EXPECT_EQ(vm->state(), AppState::idle);
        EXPECT_TRUE(injector->pasted.isEmpty());
        EXPECT_TRUE(history().empty());
        EXPECT_TRUE(sounds.contains(QStringLiteral("Basso")));
        ASSERT_EQ(recorder->files.size(), 1);
        const QString recording = recorder->files.front();
        const QString kept = keptFolder + u'/' + QFileInfo(recording).fileName();
        EXPECT_TRUE(QFileInfo::exists(kept)) << "the speech is kept";
        // Together with the line above this shows a move. A copy would leave the user's speech in
        // the recorder's folder as well, outside the private one.
        EXPECT_FALSE(QFileInfo::exists(recording)) << "moved, not copied";
        EXPECT_EQ(QFileInfo(kept).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                    QFileDevice::WriteGroup | QFileDevice::WriteOther),
                  QFileDevice::Permissions()) << "0600";
        // The folder is checked apart from the file, since its rights decide who can list the
        // names of kept recordings.
        EXPECT_EQ(QFileInfo(keptFolder).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                  QFileDevice::Permissions()) << "private";
        ASSERT_EQ(presenter.notices.size(), 1);
        const DictationNotice& notice = presenter.notices[0];
        EXPECT_EQ(notice.message, L10n::string(QStringLiteral("notice.reason.no_words %@"), {QStringLiteral("Parakeet")}));
        EXPECT_EQ(notice.keptRecording, kept);
        EXPECT_TRUE(notice.actions.contains(DictationNotice::Action::showRecording));
        ASSERT_TRUE(vm->error());
        EXPECT_TRUE(vm->error()->errorDescription().contains(DictationNotice::keptRecordingSentence()));
        // After this end too no dictation may be left current, or a later paste could be taken as
        // part of it.
        EXPECT_FALSE(vm->currentDictation());
        vm.reset();
        container.reset();
        QFile::remove(folder.filePath(QStringLiteral("history.store")));
    }
}

// A start while the last dictation is processed is refused where the user
// looks, and that dictation goes on to its paste.
TEST_F(DictationTest, AStartRefusedWhileProcessingIsShownAndTheEarlierSpeechIsPasted) {
    make();
    // Holds the first dictation in its transcription long enough for the second start to be tried
    // while it runs.
    script->transcribeDelayMs = 300;
    record();
    // Not awaited yet. A QCoro task starts running when it is called and goes on to its first
    // wait, so the state is already transcribing on the next line.
    QCoro::Task<> stopping = vm->stopRecordingAndTranscribeAsync();
    ASSERT_EQ(vm->state(), AppState::transcribing);
    record();
    ASSERT_EQ(presenter.notices.size(), 1);
    const DictationNotice& refusal = presenter.notices[0];
    EXPECT_EQ(refusal.kind, DictationNotice::Kind::refused);
    // The refused start gets no number of its own: the notice carries number 1, that of the
    // dictation still being processed.
    EXPECT_EQ(refusal.dictation, 1u);
    EXPECT_TRUE(refusal.message.contains(AppState(AppState::transcribing).localizedTitle())) << qPrintable(refusal.message);
    EXPECT_FALSE(refusal.recovery.isEmpty());
    EXPECT_FALSE(vm->error()) << "a refusal is no error of the dictation";
    QCoro::waitFor(std::move(stopping));
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    // One start in all: the refused press never reached the recorder, and so could not disturb the
    // file being transcribed.
    EXPECT_EQ(recorder->starts, 1);
    EXPECT_EQ(vm->state(), AppState::idle);
}

TEST_F(DictationTest, AStopThatArrivesBeforeTheRecorderStartedStopsIt) {
    make();
    // Leaves a gap of 150 ms between the start command and a running recorder, into which the stop
    // is sent.
    recorder->startDelayMs = 150;
    QCoro::Task<> start = vm->startRecording({});
    // The key goes up while the recorder is still starting.
    vm->stopRecordingAndTranscribe();
    QCoro::waitFor(std::move(start));
    // This stop gives the test no task to wait for, so the end is polled. The paste is part of the
    // condition because an idle state alone could also be the one before the recording.
    ASSERT_TRUE(waitUntil([&] { return vm->state() == AppState::idle && !injector->pasted.isEmpty(); }));
    EXPECT_FALSE(recorder->recording);
    // Exactly one stop: the early request is remembered and carried out once, neither lost nor
    // repeated when the recorder is ready.
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
}

TEST_F(DictationTest, EarlyEndsLeaveNothingBehind) {
    struct Case {
        const char* name;
        bool silent;
        QString transcript;
        std::optional<TranscriptionError> transcribeError;
        std::optional<TalvoError> error;
    };
    // The engine double would answer "hello" here. That nothing is pasted therefore shows that the
    // silence ended the dictation, not an empty result.
    const std::vector<Case> cases = {
        {"silence", true, QStringLiteral("hello"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        recorder = std::make_shared<FakeRecorder>();
        recorder->folder = folder.path();
        recorder->silent = c.silent;
        script = std::make_shared<EngineScript>();
        script->texts = {c.transcript};
        script->transcribeError = c.transcribeError;
        make(true);
        dictate();
        EXPECT_EQ(vm->state(), AppState::idle) << c.name;
        EXPECT_TRUE(injector->pasted.isEmpty()) << c.name;
        EXPECT_EQ(vm->error(), c.error) << c.name;
        // A silent recording is removed, unlike one in which the engine finds no words, which is
        // kept.
        EXPECT_FALSE(recordingsRemain()) << c.name << ": the recording must go";
        EXPECT_TRUE(history().empty()) << c.name;
        EXPECT_EQ(sessions(), 0) << c.name;
        // Nothing is pending: a paste from the history stores nothing of it.
        EXPECT_FALSE(vm->currentDictation()) << c.name;
        QCoro::waitFor(vm->injectFromHistory(QStringLiteral("again")));
        EXPECT_TRUE(history().empty()) << c.name;
        injector->pasted.clear();
        vm.reset();
        container.reset();
        QFile::remove(folder.filePath(QStringLiteral("history.store")));
    }
}

// A recording in which the microphone picked up nothing is not blamed on
// the engine: the user is told that nothing was heard, from which
// microphone, how far its level got, and where to check it, in the
// interface's language. A silent file never reaches the engine and is no
// error; an engine's empty result over a level that never moved the
// indicator is told the same way, its recording kept.
TEST_F(DictationTest, ARecordingThatHeardNothingSaysSoWithTheMicrophonesNameAndLevel) {
    struct Case {
        const char* name;
        bool silentFile;
        float levelDb;
        std::optional<QString> microphone;
        const char* language;
        QString message;  // the notice's message, exactly
        bool transcribed;
    };
    // The told percentage follows the indicator's scale without its steps: -38 lies 2 above -40 on
    // a range of 55, about 0.036, tripled 0.109, told as 11%. At -40 and below it is 0%, as for
    // -55 and -70. Only the last case has a file that is not silent, so only there does the engine
    // run.
    const std::vector<Case> cases = {
        {"a silent file", true, -70.0f, QStringLiteral("USB Headset Mono"), "en",
         QString::fromUtf8("Murmela heard nothing from the microphone \u201cUSB Headset Mono\u201d: its level stayed at 0%."),
         false},
        {"a silent file, in French", true, -70.0f, QStringLiteral("USB Headset Mono"), "fr",
         QString::fromUtf8("Murmela n'a rien entendu du micro « USB Headset Mono » : son niveau est resté à 0\u00a0%."),
         false},
        {"a microphone without a name", true, -38.0f, std::nullopt, "en",
         QString::fromUtf8("Murmela heard nothing from the microphone: its level stayed at 11%."), false},
        {"the engine's empty result over a level that never rose", false, -55.0f, QStringLiteral("Webcam C270"), "en",
         QString::fromUtf8("Murmela heard nothing from the microphone \u201cWebcam C270\u201d: its level stayed at 0%."),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        L10n::setLanguage(QString::fromLatin1(c.language));
        recorder = std::make_shared<FakeRecorder>();
        recorder->folder = folder.path();
        recorder->silent = c.silentFile;
        recorder->levelDb = c.levelDb;
        recorder->startInfo.boundDeviceName = c.microphone;
        script = std::make_shared<EngineScript>();
        // An empty answer, so that the case that does reach the engine comes back without words.
        script->texts = {QString()};
        presenter.notices.clear();
        make();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
        sounds.clear();
        record();
        ASSERT_EQ(vm->state(), AppState::recording);
        // The level monitor has read the microphone's level.
        ASSERT_TRUE(waitUntil([&] { return recorder->levelReads >= 2; }));
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        EXPECT_EQ(vm->state(), AppState::idle);
        EXPECT_TRUE(injector->pasted.isEmpty());
        // Compares whether the engine ran at all: a silent file must be caught before it, a quiet
        // one only after it.
        EXPECT_EQ(script->transcribes > 0, c.transcribed);
        EXPECT_TRUE(sounds.contains(QStringLiteral("Basso")));
        ASSERT_EQ(presenter.notices.size(), 1);
        const DictationNotice& notice = presenter.notices[0];
        EXPECT_EQ(notice.title, L10n::string(QStringLiteral("notice.nothing_heard.title")));
        EXPECT_EQ(notice.message, c.message);
        EXPECT_EQ(notice.recovery, L10n::string(QStringLiteral("notice.recovery.nothing_heard")));
        // A lookup that merely gave the key back would satisfy the comparison above on both sides,
        // so the text must also differ from its key.
        EXPECT_NE(notice.recovery, QStringLiteral("notice.recovery.nothing_heard"));
        // Checked in both languages in each round, as the notice must not point at the engine when
        // the microphone is the cause. For the same reason the button to choose another engine
        // must be missing.
        EXPECT_FALSE(notice.fullText().contains(QStringLiteral("engine"), Qt::CaseInsensitive));
        EXPECT_FALSE(notice.fullText().contains(QStringLiteral("moteur"), Qt::CaseInsensitive));
        EXPECT_TRUE(notice.actions.contains(DictationNotice::Action::openSettings));
        EXPECT_FALSE(notice.actions.contains(DictationNotice::Action::chooseEngine));
        if (c.silentFile) {
            EXPECT_FALSE(vm->error()) << "a silent recording is no error";
            EXPECT_FALSE(recordingsRemain()) << "nothing was said: nothing is kept";
            EXPECT_FALSE(notice.keptRecording);
        } else {
            EXPECT_TRUE(notice.keptRecording);
        }
        vm.reset();
    }
    L10n::setLanguage(QString());
}

TEST_F(DictationTest, TheRecorderlessEndPlaysNoErrorAndNoAudioIsNotAnError) {
    make();
    record();
    // A recorder that stops without audio data ends like silence: back to idle and no error.
    recorder->stopError = AudioRecorder::RecorderError::noAudioData();
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_FALSE(vm->error());

    // A missing file is a different matter, since something should have been recorded; it is
    // published as a recording failure. The same controller is used, which also shows that the
    // first end left it ready.
    recorder->stopError = AudioRecorder::RecorderError::noAudioFile();
    record();
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_EQ(vm->error(), TalvoError(TalvoError::audioRecordingFailed));
}

TEST_F(DictationTest, DebugLoggingKeepsTheRecording) {
    defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
    make();
    dictate();
    // Exactly one file is required before it is read by index; with the log on it stays at the
    // path the recorder gave it.
    ASSERT_EQ(recorder->files.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(recorder->files[0]));
}

// ---------------------------------------------------------------------------
// Engines

TEST_F(DictationTest, AWedgedEngineLoadIsAbandonedAfterTheSwapLimitAndAFreshEngineTranscribes) {
    // Shortened from 30 so that the test does not wait for the normal limit. It has to be set
    // before make(), which copies the value.
    swapTimeout = 0.3;
    // The engine the recording's start loads hangs in its load.
    script->wedgedLoads = 1;
    make();
    record();
    // Kept in the test's own hands, because the controller lets go of the swap when it gives up on
    // it, and the test still has to see it cancelled and later finished.
    const auto wedged = vm->engine().pendingEngineSwap();
    ASSERT_TRUE(wedged) << "the start loads the engine beside the recording";
    ASSERT_TRUE(waitUntil([&] { return script->loads == 1; }));
    bool ended = false;
    // The controller and the flag are passed as parameters and not captured. Parameters are copied
    // into the coroutine's own frame, while the captures of this temporary lambda would be gone
    // after the statement, with the coroutine still waiting.
    [](AppViewModel* model, bool* done) -> QCoro::Task<> {
        co_await model->stopRecordingAndTranscribeAsync();
        *done = true;
    }(vm.get(), &ended);
    // The limit holds: the dictation goes on well before the hung load would end.
    EXPECT_TRUE(waitUntil([&] { return ended; }, 10000)) << "the dictation waits for the hung load";
    // Reached only when the limit did not hold. The hung load is then released, so that the
    // coroutine can end before the flag it writes to goes out of scope.
    if (!ended) {
        script->unwedge->set();
        ASSERT_TRUE(waitUntil([&] { return ended; }, 10000));
    }
    EXPECT_TRUE(wedged->isCancelled());
    EXPECT_FALSE(vm->engine().pendingEngineSwap());
    EXPECT_FALSE(vm->isModelWarmingUp());
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    // One engine from the start of the recording, which hung, and one made after the limit. Using
    // the first again would mean transcribing with an engine whose load never ended.
    EXPECT_EQ(script->created, 2) << "a fresh engine, not the half-loaded one";
    ASSERT_TRUE(vm->engine().transcriptionEngine());
    const std::shared_ptr<TranscriptionEngine> fresh = vm->engine().transcriptionEngine();
    EXPECT_TRUE(fresh->isModelLoaded());

    // The hung load ending late changes nothing, and the next dictation
    // uses the fresh engine at once.
    script->unwedge->set();
    ASSERT_TRUE(waitUntil([&] { return wedged->isFinished(); }));
    // Compares the pointers: the late end of the old load must not put its engine in place of the
    // one in use.
    EXPECT_EQ(vm->engine().transcriptionEngine(), fresh);
    dictate();
    // Still two, so the second dictation created nothing and went to the fresh engine directly.
    EXPECT_EQ(script->created, 2);
    EXPECT_EQ(injector->pasted.size(), 2);
}

// The result is true when the task has ended in any way and false when the wait gave up, be it for
// the limit or for a cancelled dictation. The task itself is left as it was in both cases.
TEST_F(DictationTest, AwaitWithTimeoutTellsEndedFromTimedOut) {
    auto finished = std::make_shared<PendingTask>();
    finished->finish(std::make_exception_ptr(std::runtime_error("failed")));
    EXPECT_TRUE(QCoro::waitFor(AppViewModel::awaitWithTimeout(finished, 5.0)));  // a failure counts as ended

    auto never = std::make_shared<PendingTask>();
    // This task is never finished, so only the limit of 0.1 can end the wait.
    EXPECT_FALSE(QCoro::waitFor(AppViewModel::awaitWithTimeout(never, 0.1)));
    EXPECT_FALSE(never->isCancelled());  // the wait does not cancel

    auto later = std::make_shared<PendingTask>();
    QTimer::singleShot(50, [later] { later->finish(); });
    EXPECT_TRUE(QCoro::waitFor(AppViewModel::awaitWithTimeout(later, 5.0)));

    // The dictation's cancellation ends the wait at once.
    Dictation dictation(1);
    QTimer::singleShot(50, [&dictation] { dictation.cancel(); });
    QElapsedTimer clock;
    clock.start();
    // Waits on the same unfinished task with a long limit, but with the dictation's cancellation
    // beside it. The timer cancels the dictation after 50 ms.
    EXPECT_FALSE(QCoro::waitFor(AppViewModel::awaitWithTimeout(never, 5.0, &dictation.cancellation())));
    // The limit is 5 s and the cancel comes after 50 ms. Anything under 4 s therefore shows that
    // the cancel ended the wait, with ample room for a slow machine.
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_FALSE(never->isCancelled());
}

TEST_F(DictationTest, TheEngineIsMadeOnceAndKeptAcrossDictations) {
    make();
    dictate();
    dictate();
    EXPECT_EQ(script->created, 1);
    // Counted apart from the creation, since an engine that is kept but loaded again for each
    // dictation would still cost the user the loading time.
    EXPECT_EQ(script->loads, 1);
    EXPECT_EQ(injector->pasted.size(), 2);
}

TEST_F(DictationTest, LanguageCheck) {
    struct Case {
        const char* name;
        QString selected;
        std::optional<EngineType> engine;
        std::optional<QString> resultLanguage;
        std::optional<QString> dominant;
        QString firstText;
        int expectedTranscriptions;
        QString pasted;
    };
    // A retry needs all of these: the Whisper engine, a fixed language, a text long enough to
    // judge, and a language that differs from the chosen one. The first two rows meet them; the
    // others each miss one. "Hi there" is too short where "Hello there my friend" is not. In the
    // second row the engine names no language, so the recogniser's "zh-Hant" is held against "zh"
    // and differs.
    const std::vector<Case> cases = {
        {"whisper in the wrong language is retried with the language forced", QStringLiteral("fr"),
         EngineType::whisperKit, QStringLiteral("en"), QStringLiteral("en"), QStringLiteral("Hello there my friend"), 2,
         QStringLiteral("Bonjour mon ami. ")},
        {"whisper without a language uses the recogniser's verdict", QStringLiteral("zh"), EngineType::whisperKit,
         std::nullopt, QStringLiteral("zh-Hant"), QStringLiteral("Hello there my friend"), 2,
         QStringLiteral("Bonjour mon ami. ")},
        {"other engines are not retried", QStringLiteral("fr"), EngineType::appleSpeechAnalyzer, QStringLiteral("en"),
         QStringLiteral("en"), QStringLiteral("Hello there my friend"), 1, QStringLiteral("Hello there my friend. ")},
        {"a short text is not checked", QStringLiteral("fr"), EngineType::whisperKit, QStringLiteral("en"),
         QStringLiteral("en"), QStringLiteral("Hi there"), 1, QStringLiteral("Hi there. ")},
        {"automatic language is not checked", QStringLiteral("auto"), EngineType::whisperKit, QStringLiteral("en"),
         QStringLiteral("en"), QStringLiteral("Hello there my friend"), 1, QStringLiteral("Hello there my friend. ")},
        {"the same language passes", QStringLiteral("en"), EngineType::whisperKit, QStringLiteral("en"),
         QStringLiteral("en"), QStringLiteral("Hello there my friend"), 1, QStringLiteral("Hello there my friend. ")},
    };
    for (const Case& c : cases) {
        script = std::make_shared<EngineScript>();
        script->type = c.engine;
        script->language = c.resultLanguage;
        // The first text answers the first call and the second one the retry, so the pasted text
        // shows which of the two was used.
        script->texts = {c.firstText, QStringLiteral("Bonjour mon ami")};
        dominant = c.dominant;
        injector->pasted.clear();
        make();
        vm->engineSettingsManager().setSelectedTranscriptionLanguage(*transcriptionLanguageFromRawValue(c.selected));
        // Writes pending settings to disk before the file is read, so that a later difference can
        // come only from the dictation.
        defaults().synchronize();
        const QByteArray settingsBefore = readFileBytes(defaults().filePath());
        dictate();
        EXPECT_EQ(script->transcribes, c.expectedTranscriptions) << c.name;
        EXPECT_EQ(injector->pasted, QStringList{c.pasted}) << c.name;
        // The first call is never forced. value() gives an empty string when there was no call, so
        // a missing transcription fails this comparison instead of reading outside the list.
        EXPECT_EQ(script->forcedLanguages.value(0), QStringLiteral("<none>")) << c.name;
        if (c.expectedTranscriptions == 2) {
            // The retry ran with the language forced in the call; the user's
            // settings file is byte for byte the same before and after it.
            EXPECT_EQ(script->forcedLanguages.value(1), c.selected) << c.name;
            EXPECT_EQ(script->settingsSeen.value(1), settingsBefore) << c.name;
            EXPECT_EQ(script->settingsAfter.value(1), settingsBefore) << c.name;
        }
        vm.reset();
    }
}

TEST_F(DictationTest, AFailedLanguageRetryKeepsTheFirstTextAndLeavesTheSettingAlone) {
    make();
    // French is selected, but nothing is stored under the key.
    vm->engineSettingsManager().setSelectedTranscriptionLanguage(TranscriptionLanguage::french);
    // Removes what the line above stored while the manager still holds French. A retry that saved
    // and restored the setting would leave a stored value behind, which the last check would find.
    defaults().removeObject(QStringLiteral("selectedTranscriptionLanguage"));
    script->type = EngineType::whisperKit;
    script->language = QStringLiteral("en");
    script->texts = {QStringLiteral("Hello there my friend")};
    // The first transcription succeeds and the second, the retry, fails.
    script->failingCall = 2;
    dominant = QStringLiteral("en");
    dictate();
    EXPECT_EQ(script->transcribes, 2);
    EXPECT_EQ(script->forcedLanguages.value(1), QStringLiteral("fr"));
    EXPECT_EQ(script->settingsSeen.value(1), script->settingsSeen.value(0)) << "the retry wrote the settings";
    EXPECT_EQ(script->settingsAfter.value(1), script->settingsSeen.value(0)) << "the retry wrote the settings";
    // A failed retry costs the user nothing: the first text, in the wrong language, is still
    // pasted with its stop and blank.
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello there my friend. ")});
    EXPECT_TRUE(console.contains(QStringLiteral("[ERROR] Language retry failed: Transcription timeout")));
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("selectedTranscriptionLanguage")));
}

// ---------------------------------------------------------------------------
// Where the text goes

TEST_F(DictationTest, MovingToAnotherApplicationSendsTheTextToThePreview) {
    make(true);
    record();
    // Changed between start and stop, so the application in front at the end is not the one in
    // which the recording began.
    desktop->frontmost = kBrowser;
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_TRUE(injector->pasted.isEmpty());
    EXPECT_EQ(vm->state(), AppState::previewing);
    // The preview's banner says why the text was not pasted.
    EXPECT_EQ(vm->error(), TalvoError::injectionFailedBecause(L10n::string(QStringLiteral("paste.reason.app_changed"))));
    // The preview's text has the full stop but not the blank at its end; the blank belongs to the
    // paste.
    EXPECT_EQ(vm->transcription(), QStringLiteral("Hello world."));
    // Counts the openings, so a preview that is shown twice for one dictation fails.
    EXPECT_EQ(presenter.previews, 1);
    // The dictation is kept in the history all the same.
    EXPECT_EQ(history().size(), 1u);
    // Not a completed dictation.
    EXPECT_EQ(sessions(), 0);
}

TEST_F(DictationTest, ATargetThatCannotBeBroughtBackGetsNoKeystrokes) {
    make();
    record();
    // This program's own window is in front (the changed-application test
    // lets that pass) and the editor refuses to come back.
    desktop->frontmost = kSelf;
    desktop->activationWorks = false;
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    // At least one attempt has to be made to bring the editor back. Only after it fails does the
    // text go to the preview, since keys sent now would land in this program's own window.
    EXPECT_GE(desktop->activations, 1);
    EXPECT_TRUE(injector->pasted.isEmpty());
    EXPECT_EQ(vm->state(), AppState::previewing);
    EXPECT_EQ(vm->transcription(), QStringLiteral("Hello world."));
}

TEST_F(DictationTest, TheTextGoesOnlyToTheWindowTheRecordingBeganIn) {
    // Another top-level window of the editor: the same program, the same process.
    RunningApplication otherEditorWindow = kEditor;
    // Differs from the editor in its window alone, so a comparison by program or process would
    // take it for the right target.
    otherEditorWindow.window = kEditor.window + 1;
    struct Case {
        const char* name;
        RunningApplication frontAtTheStop;
        // What the desktop puts in front when an activation is asked for, in place of the
        // requested window. Without a value the requested window itself comes back.
        std::optional<RunningApplication> comesToFront;
        bool pasted;
    };
    // The first case is decided by the window found at the stop, the second by the window found
    // after the activation. So the target is compared again after the switch; trusting the
    // activation would paste into the wrong window. The third shows that the recorded window is
    // still accepted.
    const std::vector<Case> cases{
        {"the recorded window closed and the editor's other window is in front", otherEditorWindow, std::nullopt, false},
        {"this program is in front and the editor's other window answers the activation", kSelf, otherEditorWindow,
         false},
        {"this program is in front and the recorded window comes back", kSelf, std::nullopt, true},
    };
    for (const Case& c : cases) {
        injector->pasted.clear();
        // The presenter outlives the controllers, so a preview left open by the case before is put
        // away by hand.
        presenter.visible = false;
        desktop->frontmost = kEditor;
        desktop->comesToFront = c.comesToFront;
        make();
        record();
        desktop->frontmost = c.frontAtTheStop;
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        if (c.pasted) {
            EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")}) << c.name;
            EXPECT_EQ(vm->state(), AppState::idle) << c.name;
        } else {
            EXPECT_TRUE(injector->pasted.isEmpty()) << c.name;
            EXPECT_EQ(vm->state(), AppState::previewing) << c.name;
            EXPECT_EQ(vm->transcription(), QStringLiteral("Hello world.")) << c.name;
        }
        vm.reset();
    }
}

TEST_F(DictationTest, AFailedPasteReopensThePreviewAndIsNotCountedAsDone) {
    struct Case {
        TextInjector::InjectionError::Kind kind;
        bool accessibility;
    };
    // Both failures end in the preview, but only the first is marked as a missing accessibility
    // permission, for which the user has something to grant.
    for (const Case& c : {Case{TextInjector::InjectionError::accessibilityNotGranted, true},
                          Case{TextInjector::InjectionError::injectionFailed, false}}) {
        injector->failure = c.kind;
        make();
        dictate();
        EXPECT_EQ(vm->state(), AppState::previewing);
        EXPECT_EQ(vm->error(), TalvoError(TalvoError::injectionFailed));
        EXPECT_EQ(vm->lastInjectionFailedAccessibility(), c.accessibility);
        EXPECT_EQ(vm->transcription(), QStringLiteral("Hello world."));
        // A text that never arrived is not remembered as pasted, so the repaste command has
        // nothing to send again from it.
        EXPECT_FALSE(vm->lastInjectedText());
        EXPECT_EQ(sessions(), 0);
        vm.reset();
    }
}

TEST_F(DictationTest, TheLastApplicationInFrontFollowsTheDesktopsNotices) {
    desktop->frontmost = kEditor;
    make();
    EXPECT_EQ(vm->lastExternalFrontApp(), kEditor) << "read once at the start";
    desktop->bringToFront(kBrowser);
    // Follows the desktop's notice without any call to the controller in between.
    EXPECT_EQ(vm->lastExternalFrontApp(), kBrowser);
    // This program's own windows and a desktop without an active window leave it.
    desktop->bringToFront(kSelf);
    EXPECT_EQ(vm->lastExternalFrontApp(), kBrowser);
    desktop->bringToFront(std::nullopt);
    EXPECT_EQ(vm->lastExternalFrontApp(), kBrowser);
    desktop->bringToFront(kEditor);
    EXPECT_EQ(vm->lastExternalFrontApp(), kEditor);
    // Gone with the controller.
    vm.reset();
    // There is nothing to compare after this call. A controller that had left its observer
    // registered would be called here after its destruction.
    desktop->bringToFront(kBrowser);
}

TEST_F(DictationTest, ADictationWithoutATargetOfItsOwnInheritsNoneFromTheLastOne) {
    make();
    // The last dictation recorded the browser and never pasted (its text
    // went to the preview, which was then dismissed).
    desktop->frontmost = kBrowser;
    record();
    desktop->frontmost = kEditor;
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    ASSERT_EQ(vm->state(), AppState::previewing);
    // Leaves the preview without inserting, which brings the controller back to a state from which
    // the next dictation can start while the browser was its last recorded target.
    vm->preview().cancelPreview();
    // Remembered as the starting point, because the dictation above may already have asked for
    // activations of its own.
    const int activations = desktop->activations;
    // This program is in front and no other application is known.
    desktop->frontmost = kSelf;
    // Without this the editor, known from before, could serve as the target and would hide one
    // inherited from the last dictation.
    vm->setLastExternalFrontApp(std::nullopt);
    dictate();
    EXPECT_EQ(desktop->activations, activations) << "nothing may be brought to the front for this dictation";
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    EXPECT_EQ(vm->state(), AppState::idle);
}

TEST_F(DictationTest, InjectionSentenceEnd) {
    struct Case {
        const char* name;
        QString text;
        bool fragment;
        std::optional<CaretContext> caret;
        bool fragmentSetting;
        QString pasted;
    };
    // The ending depends on the last character and the surroundings. "It works" is trimmed and
    // gets ". "; "Done!" already ends a sentence and gets the blank only; a fragment gets the
    // blank only while its rule is on; "Done" before existing text gets no stop. In front, a blank
    // is added after a word, but not before a comma, which belongs to that word.
    const std::vector<Case> cases = {
        {"a letter gets a full stop", QStringLiteral("  It works  "), false, std::nullopt, true,
         QStringLiteral("It works. ")},
        {"an exclamation mark gets a space", QStringLiteral("Done!"), false, std::nullopt, true, QStringLiteral("Done! ")},
        {"a fragment gets a space only", QStringLiteral("and then"), true, std::nullopt, true,
         QStringLiteral("and then ")},
        {"a fragment with the rule off gets a full stop", QStringLiteral("and then"), true, std::nullopt, false,
         QStringLiteral("and then. ")},
        {"text after the caret suppresses it", QStringLiteral("Done"), false, CaretContext{false, true}, true,
         QStringLiteral("Done ")},
        {"a word before the caret gets a blank in front", QStringLiteral("Done"), false,
         CaretContext{false, false, true}, true, QStringLiteral(" Done. ")},
        {"a comma attaches to the word before the caret", QStringLiteral(", then"), false,
         CaretContext{false, false, true}, true, QStringLiteral(", then. ")},
    };
    make();
    for (const Case& c : cases) {
        injector->pasted.clear();
        // Read at each paste, so one controller can serve all cases.
        defaults().setBool(QStringLiteral("fragmentBoundaryEnabled"), c.fragmentSetting);
        // A new dictation for each case, so that no caret or fragment mark is left from the one
        // before.
        const std::shared_ptr<Dictation> dictation = pendingDictation();
        dictation->pendingRawLooksLikeFragment = c.fragment;
        dictation->pendingCaretContext = c.caret;
        EXPECT_TRUE(QCoro::waitFor(vm->injectText(dictation, c.text, false))) << c.name;
        EXPECT_EQ(injector->pasted, QStringList{c.pasted}) << c.name;
    }
}

TEST_F(DictationTest, AnEmptyTextIsNeitherPastedNorStoredNorAnnounced) {
    make(true);
    const std::shared_ptr<Dictation> dictation = pendingDictation();
    dictation->pendingHistoryOriginalText = QStringLiteral("raw");
    // Three blanks are trimmed to nothing, and the answer is false: nothing was pasted.
    EXPECT_FALSE(QCoro::waitFor(vm->injectText(dictation, QStringLiteral("   "), true)));
    EXPECT_TRUE(injector->pasted.isEmpty());
    EXPECT_TRUE(history().empty());
    // The pending original is dropped all the same. Left in place, it could be stored as the
    // original of another text later.
    EXPECT_FALSE(dictation->pendingHistoryOriginalText);
    EXPECT_FALSE(vm->currentDictation());
    EXPECT_FALSE(vm->lastInjectedText());
    EXPECT_EQ(vm->state(), AppState::idle);
}

TEST_F(DictationTest, FileOnlyOutput) {
    const QString file = folder.filePath(QStringLiteral("dictations.jsonl"));
    defaults().setBool(QStringLiteral("outputToFile"), true);
    defaults().setBool(QStringLiteral("outputFileOnly"), true);
    defaults().setString(QStringLiteral("outputFilePath"), file);
    make(true);
    // Makes sure that the path was taken over from the settings at start-up; otherwise the checks
    // below would look at a file nobody writes.
    ASSERT_EQ(vm->outputFileURL(), QUrl::fromLocalFile(file));
    dictate();
    EXPECT_TRUE(injector->pasted.isEmpty());
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_EQ(sessions(), 1);
    const QList<QByteArray> lines = readFileBytes(file).split('\n');
    ASSERT_EQ(lines.size(), 2);  // one line and its end
    const QJsonObject line = QJsonDocument::fromJson(lines[0]).object();
    // The file gets the words without the full stop and blank, because those are added for a paste
    // and there is none here. Text and raw text are then the same, and the line leaves out the raw
    // one.
    EXPECT_EQ(line.value(QStringLiteral("text")).toString(), QStringLiteral("Hello world"));
    EXPECT_FALSE(line.contains(QStringLiteral("raw_text")));
    EXPECT_EQ(line.value(QStringLiteral("processed")).toBool(), false);
    EXPECT_EQ(history().size(), 1u);

    // A file that cannot be written keeps the text in the preview.
    const QString blocked = folder.filePath(QStringLiteral("a-folder"));
    // A folder stands where the file should be, so opening it for writing fails whatever rights
    // the test runs with.
    QDir().mkpath(blocked);
    vm->setOutputFileURL(QUrl::fromLocalFile(blocked));
    dictate();
    EXPECT_TRUE(injector->pasted.isEmpty());
    // Nothing was delivered, so the text waits in the preview, where the user can still take it.
    EXPECT_EQ(vm->state(), AppState::previewing);
    EXPECT_EQ(vm->transcription(), QStringLiteral("Hello world."));

    // Without a chosen file the text is pasted rather than dropped.
    vm->preview().cancelPreview();
    // The file-only setting is still on here. With no file to write to, the paste takes over.
    vm->setOutputFileURL(std::nullopt);
    dictate();
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
}

TEST_F(DictationTest, TheTranscriptFileGainsALineBesideThePaste) {
    const QString file = folder.filePath(QStringLiteral("out.jsonl"));
    // A line from before, ended by a line break, shows that the file is added to and not written
    // anew.
    writeFileBytes(file, "{\"text\":\"earlier\"}\n");
    defaults().setBool(QStringLiteral("outputToFile"), true);
    defaults().setString(QStringLiteral("outputFilePath"), file);
    make();
    dictate();
    EXPECT_EQ(injector->pasted.size(), 1);
    // Waits until the queued lines are on disk. The dictation ends with the paste and does not
    // wait for the file, so reading without this could miss the new line.
    FileOutputService::shared().drain();
    const QList<QByteArray> lines = readFileBytes(file).split('\n');
    // The earlier line, the new one and the empty rest after the last line break.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QByteArray("{\"text\":\"earlier\"}"));
    const QJsonObject line = QJsonDocument::fromJson(lines[1]).object();
    for (const char* key : {"text", "raw_text", "processed", "processing_types", "language", "timestamp", "duration_ms"})
        EXPECT_TRUE(line.contains(QString::fromLatin1(key))) << key;
    // With a paste the file carries the pasted form, stop and blank included. It differs from the
    // engine's words, so the raw text is written beside it.
    EXPECT_EQ(line.value(QStringLiteral("text")).toString(), QStringLiteral("Hello world. "));
    EXPECT_EQ(line.value(QStringLiteral("raw_text")).toString(), QStringLiteral("Hello world"));
}

TEST_F(DictationTest, TheReviewOverrideAndThePreviewSettingChooseTheRoad) {
    struct Case {
        std::optional<bool> review;
        bool skipPreview;
        bool previewed;
    };
    // Without an override the setting decides, and "skip" means no preview. With one, the override
    // wins in both directions: a review asked for is shown although previews are skipped, and one
    // declined is not shown although they are on.
    const std::vector<Case> cases = {
        {std::nullopt, true, false}, {std::nullopt, false, true}, {true, true, true}, {false, false, false}};
    for (const Case& c : cases) {
        defaults().setBool(QStringLiteral("skipPreviewEnabled"), c.skipPreview);
        injector->pasted.clear();
        make();
        DictationOverrides overrides;
        overrides.review = c.review;
        // Overrides are given to the start and hold for that dictation up to its end; the stop
        // takes none.
        QCoro::waitFor(vm->startRecording(overrides));
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        EXPECT_EQ(vm->state(), c.previewed ? AppState(AppState::previewing) : AppState(AppState::idle));
        EXPECT_EQ(injector->pasted.isEmpty(), c.previewed);
        if (c.previewed) {
            // Insert from the preview pastes the (edited) text.
            QCoro::waitFor(vm->injectText(QStringLiteral("edited text"), true));
            EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("edited text. ")});
            // The insert ends the preview as well, so the controller is ready for the next start.
            EXPECT_EQ(vm->state(), AppState::idle);
        }
        vm.reset();
    }
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(DictationTest, CancellingAtEachStepStopsTheDictationAndSparesTheNext) {
    enum class Step { transcription, caret, paste };
    for (Step step : {Step::transcription, Step::caret, Step::paste}) {
        script = std::make_shared<EngineScript>();
        // Only the step under test gets a delay of 300 ms; the others pass at once. The pipeline
        // is thus caught in exactly that step when the cancel comes.
        script->transcribeDelayMs = step == Step::transcription ? 300 : 0;
        caretDelayMs = step == Step::caret ? 300 : 0;
        injector = std::make_shared<FakeInjector>();
        injector->delayMs = step == Step::paste ? 300 : 0;
        make(true);
        record();
        QCoro::Task<> pipeline = vm->stopRecordingAndTranscribeAsync();
        // Each step has its own sign that it has been reached and not yet left. Cancelling without
        // waiting for it could hit an earlier step and test the wrong thing.
        const bool reached = waitUntil([&] {
            switch (step) {
            case Step::transcription: return script->transcribing;
            case Step::caret: return caretReads > 0;
            case Step::paste: return injector->calls > 0;
            }
            return false;
        });
        ASSERT_TRUE(reached);
        vm->cancelProcessing();
        EXPECT_EQ(vm->state(), AppState::idle);
        // The next dictation starts at once.
        record();
        // The new recording runs while the cancelled pipeline is still waiting inside its step;
        // that overlap is what the following checks are about.
        EXPECT_EQ(vm->state(), AppState::recording);
        // Lets the cancelled pipeline run to its end under the new recording. Whatever it would
        // still write, a state, an error or a paste, would show in the checks below.
        QCoro::waitFor(std::move(pipeline));
        // The cancelled one wrote nothing over it and kept nothing.
        EXPECT_EQ(vm->state(), AppState::recording);
        EXPECT_FALSE(vm->error());
        EXPECT_TRUE(injector->pasted.isEmpty());
        // Stopped before anything was kept; a cancel during the paste comes
        // after the history entry, which is written before the paste.
        EXPECT_EQ(history().size(), step == Step::paste ? 1u : 0u);
        // The first file is the cancelled dictation's; the second belongs to the recording that is
        // still running.
        EXPECT_FALSE(QFileInfo::exists(recorder->files.value(0)));
        QCoro::waitFor(vm->cancelRecording());
        EXPECT_EQ(vm->state(), AppState::idle);
        // The recorder is kept through the loop, so its list is emptied to make index 0 the
        // cancelled dictation's file again in the next round.
        recorder->files.clear();
        vm.reset();
        container.reset();
        QFile::remove(folder.filePath(QStringLiteral("history.store")));
    }
}

TEST_F(DictationTest, EscapeDuringALongTranscriptionStopsTheEngineAtItsNextStep) {
    make();
    // Twenty steps of a long transcription; the cancel comes after the
    // second.
    script->progress.clear();
    // Reports of 0.05, 0.1 and so on to 1.0. At 20 ms a step the whole transcription takes at
    // least 400 ms, so a cancel after two steps comes early in it.
    for (int i = 1; i <= 20; ++i) script->progress.push_back(i / 20.0);
    script->stepDelayMs = 20;
    record();
    QCoro::Task<> stop = vm->stopRecordingAndTranscribeAsync();
    ASSERT_TRUE(waitUntil([&] { return script->stepsDone >= 2; }));
    vm->cancelProcessing();
    // Read right after the cancel, as the reference for what the engine still does.
    const int stepsAtCancel = script->stepsDone;
    QCoro::waitFor(std::move(stop));
    EXPECT_EQ(script->cancelledTranscriptions, 1) << "the engine heard the cancel";
    // One more step is allowed, because the step under way when the cancel arrives may still
    // finish; the engine looks at the request between steps.
    EXPECT_LE(script->stepsDone, stepsAtCancel + 1) << "no further recognition after the cancel";
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_FALSE(vm->error());
    EXPECT_TRUE(injector->pasted.isEmpty());
    // A cancel is the user's own wish, so it is not told as a failure.
    EXPECT_TRUE(presenter.notices.empty());

    // The next dictation's engine is not cancelled by the last one's request.
    script->stepDelayMs = 0;
    dictate();
    // Still one: the request belongs to the dictation that was cancelled, and the next one begins
    // with a clean slate.
    EXPECT_EQ(script->cancelledTranscriptions, 1);
    EXPECT_EQ(injector->pasted.size(), 1);
}

TEST_F(DictationTest, SoundInWhichTheEngineFindsNoWordsKeepsTheRecordingAndSaysSo) {
    // The platform engine fails with "empty audio" over a tone or a hum the
    // recorder did not take for silence: the recording is kept, as an
    // empty transcript's is, and the notice says no words were recognised.
    const QString keptFolder = SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed");
    script->type = EngineType::appleSpeechAnalyzer;
    // The engine reports this as an error, not as an empty text, yet it has to end like an empty
    // text and not like a failed transcription.
    script->transcribeError = TranscriptionError::emptyAudio();
    make(true);
    dictate();
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_TRUE(injector->pasted.isEmpty());
    ASSERT_EQ(recorder->files.size(), 1);
    const QString kept = keptFolder + u'/' + QFileInfo(recorder->files.front()).fileName();
    EXPECT_TRUE(QFileInfo::exists(kept)) << "the recording is kept";
    ASSERT_EQ(presenter.notices.size(), 1);
    const DictationNotice& notice = presenter.notices[0];
    EXPECT_EQ(notice.message, L10n::string(QStringLiteral("notice.reason.no_words %@"),
                                           {displayName(EngineType::appleSpeechAnalyzer)}));
    EXPECT_EQ(notice.recovery, L10n::string(QStringLiteral("notice.recovery.no_words")));
    EXPECT_EQ(notice.keptRecording, kept);
}

TEST_F(DictationTest, CancellingTheRecordingDiscardsIt) {
    make();
    record();
    QCoro::waitFor(vm->cancelRecording());
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_FALSE(recorder->recording);
    ASSERT_EQ(recorder->files.size(), 1);
    // Thrown away by the user's own choice, so the file is deleted and not moved to the folder for
    // untranscribed speech.
    EXPECT_FALSE(QFileInfo::exists(recorder->files[0]));
    EXPECT_EQ(script->transcribes, 0);
    // Cancel commands in other states do nothing.
    vm->cancelProcessing();
    QCoro::waitFor(vm->cancelRecording());
    EXPECT_EQ(vm->state(), AppState::idle);
}

TEST_F(DictationTest, StopAndToggleOutsideTheirStatesAreIgnored) {
    make();
    // A stop in the idle state returns without doing anything except for its console line.
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_TRUE(console.contains(
        QStringLiteral("[STATE] stopRecordingAndTranscribe ignored: state is idle, expected .recording")));
    // The first toggle starts a recording. The second stops it and, when awaited, runs the whole
    // pipeline, so the state is idle again and one text is pasted.
    QCoro::waitFor(vm->toggleRecording({}));
    EXPECT_EQ(vm->state(), AppState::recording);
    QCoro::waitFor(vm->toggleRecording({}));
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_EQ(injector->pasted.size(), 1);
    vm->setState(AppState::transcribing);
    QCoro::waitFor(vm->toggleRecording({}));
    EXPECT_TRUE(console.contains(QStringLiteral("[STATE] toggleRecording ignored: transcribing in progress")));
}

TEST_F(DictationTest, RepastingSendsTheLastTextAgain) {
    make();
    QCoro::waitFor(vm->repasteLastTranscription());
    EXPECT_TRUE(console.contains(QStringLiteral("[REPASTE] ignored: state=idle, hasText=false")));
    // A text of blanks counts as present in the printed line but is still refused, so the two
    // refusals have different lines and different reasons.
    vm->setLastInjectedText(QStringLiteral(" \n "));
    QCoro::waitFor(vm->repasteLastTranscription());
    EXPECT_TRUE(console.contains(QStringLiteral("[REPASTE] ignored: state=idle, hasText=true")));
    dictate();
    injector->pasted.clear();
    // The dictation was recorded in the editor. A repaste ignores that and neither brings the
    // editor back nor opens the preview for the change.
    desktop->frontmost = kBrowser;  // goes wherever the focus is now
    QCoro::waitFor(vm->repasteLastTranscription());
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    EXPECT_EQ(vm->state(), AppState::idle);
}

// ---------------------------------------------------------------------------
// History upkeep at start-up

TEST_F(DictationTest, StartUpPurgesExpiredHistory) {
    {
        QString error;
        auto store = ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")),
                                          &error);
        ASSERT_TRUE(store);
        HistoryContext context(store.get());
        // Two of the three are past the limit for keeping records and one is not, hence the two in
        // the printed line. The entry of 31 days lies closest to the limit that the test allows
        // for.
        for (int days : {40, 31, 5}) {
            auto record = std::make_shared<TranscriptionRecord>(QStringLiteral("old %1").arg(days), std::nullopt,
                                                                QStringLiteral("auto"), 1.0, std::nullopt);
            record->setTimestamp(QDateTime::currentDateTime().addDays(-days));
            context.insert(record);
        }
        // Store and context go out of scope right after this, so the file is closed before the
        // controller opens it as its own.
        ASSERT_TRUE(context.save());
    }
    make(true);
    // Polled, because the clean-up need not be done when the controller's constructor returns.
    EXPECT_TRUE(waitUntil([&] { return console.contains(QStringLiteral("[INFO] Purged 2 old transcription(s)")); }))
        << console.lines().join(u'\n').toStdString();
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->text(), QStringLiteral("old 5"));
}

TEST_F(DictationTest, HistoryRecordsFollowTheSettings) {
    make(true);
    vm->saveToHistory(QStringLiteral("Same"), QStringLiteral("Same"), 2.0);
    // Takes effect on the next save without a new controller, as the setting is read each time.
    defaults().setBool(QStringLiteral("historyEnabled"), false);
    vm->saveToHistory(QStringLiteral("Not kept"), QStringLiteral("raw"), 1.0);
    EXPECT_TRUE(console.contains(QStringLiteral("[HISTORY] Skipped - history disabled")));
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->text(), QStringLiteral("Same"));
    // Both texts were "Same". Storing the original again would make an untouched dictation look
    // like a changed one.
    EXPECT_FALSE(records[0]->originalText());  // unmodified: no original stored
    EXPECT_EQ(records[0]->duration(), 2.0);
}

TEST_F(DictationTest, PrintedLinesCarryTheDictatedTextOnlyWithTheDebugLog) {
    // The program's rule: the debug-log setting is the console's debug switch.
    const Console::Switch previous = Console::setDebugSwitch(&DebugLogger::isEnabled);
    make(true);
    // Off first, then on, with the same controller, so the difference between the rounds comes
    // from the setting alone.
    for (const bool debug : {false, true}) {
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), debug);
        console.clear();
        dictate();
        // The injector's list is not cleared between the rounds, so it holds one text after the
        // first and two after the second. It proves that a dictation really ran before its lines
        // are searched.
        ASSERT_EQ(injector->pasted.size(), debug ? 2 : 1);
        QStringList carrying;
        for (const QString& line : console.lines())
            if (line.contains(QStringLiteral("Hello world"))) carrying << line;
        if (!debug) {
            // Looks for the dictated words in the whole output, not just in known lines, so a
            // newly added print that carries them fails here too.
            EXPECT_TRUE(carrying.isEmpty()) << carrying.join(QLatin1Char('\n')).toStdString();
            continue;
        }
        EXPECT_TRUE(carrying.contains(QStringLiteral("[HISTORY]   Final: Hello world. ...")))
            << carrying.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(carrying.contains(QStringLiteral("[HISTORY]   Original: Hello world...")));
        EXPECT_TRUE(carrying.contains(QStringLiteral("[DEBUG] AppViewModel: injectText called with: Hello world...")))
            << carrying.join(QLatin1Char('\n')).toStdString();
    }
    // The switch belongs to the whole process; left in place it would change what later tests
    // print.
    Console::setDebugSwitch(previous);
}

// ---------------------------------------------------------------------------
// Computed state and small checks

TEST_F(DictationTest, ComputedCorrectionFlags) {
    make();
    struct Case {
        std::optional<bool> correctionOverride;
        std::optional<bool> reviewOverride;
        bool autoCorrect;
        bool rules;
        const char* timing;
        bool enabled;
        bool beforeInjection;
    };
    // Two separate answers. Correction is on if the override says so, and without an override if
    // automatic correction or the rules are on. Correcting before the paste needs the matching
    // timing and no forced review; it does not ask whether correction is on, as the third row
    // shows. An unknown timing such as "later" counts as not before the paste.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, true, "beforePreview", true, false},
        {std::nullopt, std::nullopt, false, false, "beforePreview", false, false},
        {false, std::nullopt, true, true, "beforeInjection", false, true},
        {std::nullopt, std::nullopt, true, false, "beforeInjection", true, true},
        {std::nullopt, true, true, false, "beforeInjection", true, false},
        {std::nullopt, false, true, false, "beforeInjection", true, true},
        {std::nullopt, std::nullopt, true, false, "later", true, false},
    };
    for (const Case& c : cases) {
        DictationOverrides overrides;
        overrides.correction = c.correctionOverride;
        overrides.review = c.reviewOverride;
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), c.autoCorrect);
        // Set in every case because the rules engine is one shared object and would otherwise
        // carry the value of the case before.
        AppRulesEngine::shared().setEnabled(c.rules);
        defaults().setString(QStringLiteral("autoCorrectTiming"), QString::fromLatin1(c.timing));
        EXPECT_EQ(AppViewModel::isCorrectionEnabledForDictation(overrides), c.enabled) << c.timing;
        EXPECT_EQ(AppViewModel::correctsBeforeInjection(overrides), c.beforeInjection) << c.timing;
        // Between dictations the flags have no overrides.
        EXPECT_EQ(vm->isCorrectionEnabledForDictation(), AppViewModel::isCorrectionEnabledForDictation({}));
        EXPECT_EQ(vm->correctsBeforeInjection(), AppViewModel::correctsBeforeInjection({}));
    }
}

TEST_F(DictationTest, TransformationLabelsAreDistinctAndOrdered) {
    make();
    using Op = TextTransformation::Operation;
    // Four steps but two kinds: rewrite, proofread, rewrite, proofread. Each label appears once,
    // at the place of its first use, so the result is rewrite and then correction.
    vm->setTransformationStack({{Op::rewrite, {}}, {Op::proofread, {}}, {Op::rewrite, {}}, {Op::proofread, {}}});
    EXPECT_EQ(vm->transformationLabels(), (QStringList{QStringLiteral("rewrite"), QStringLiteral("ai_correction")}));
    EXPECT_TRUE(vm->hasBeenProofread());
    EXPECT_FALSE(vm->hasBeenTranslated());
    vm->setTransformationStack({{Op::rewrite, {}}});
    // The flags are worked out from the stack as it is now, so replacing it takes the proofread
    // mark away again.
    EXPECT_FALSE(vm->hasBeenProofread());
}

TEST(ControllerTypes, TextTests) {
    struct Case {
        const char* text;
        bool letterOrDigit, punctuationOnly, symbolOnly;
    };
    const std::vector<Case> cases = {
        {"", false, false, false},          {"  \t ", false, false, false},
        {"?", false, true, true},           {"...", false, true, true},
        {" ?? ", false, true, true},        {"é", true, false, false},
        {"7", true, false, false},          {"ж!", true, false, false},
        {"\xF0\x9F\x98\x80", false, true, true},  // a face emoji alone
        {"?\n", false, true, true},         // line breaks are not trimmed as blanks
        {"\n", false, true, true},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(containsLetterOrDigit(text), c.letterOrDigit) << c.text;
        EXPECT_EQ(isPunctuationOnly(text), c.punctuationOnly) << c.text;
        EXPECT_EQ(isSymbolOnly(text), c.symbolOnly) << c.text;
    }
    EXPECT_TRUE(AppViewModel::canRepaste(AppState::idle, QStringLiteral("x")));
    // Blanks and line breaks count as no text here, so a repaste cannot send just white space.
    EXPECT_FALSE(AppViewModel::canRepaste(AppState::idle, QStringLiteral(" \n")));
    EXPECT_FALSE(AppViewModel::canRepaste(AppState::recording, QStringLiteral("x")));
    EXPECT_FALSE(AppViewModel::canRepaste(AppState::idle, std::nullopt));
}

TEST(ControllerTypes, DefaultTargetLanguage) {
    EXPECT_EQ(defaultTargetLanguageCode(QStringLiteral("fr_BE")), QStringLiteral("fr"));
    EXPECT_EQ(defaultTargetLanguageCode(QStringLiteral("zh_TW")), QStringLiteral("zh"));
    // A language that is not among the offered ones falls back to "auto", as do the plain "C"
    // locale and an empty name. The region is dropped before the lookup, so fr_BE is found as fr.
    EXPECT_EQ(defaultTargetLanguageCode(QStringLiteral("sv_SE")), QStringLiteral("auto"));
    EXPECT_EQ(defaultTargetLanguageCode(QStringLiteral("C")), QStringLiteral("auto"));
    EXPECT_EQ(defaultTargetLanguageCode(QString()), QStringLiteral("auto"));
    EXPECT_EQ(targetLanguageOptions().size(), 11);
    EXPECT_EQ(autoCorrectTimingFromRawValue(QStringLiteral("beforeInjection")), AutoCorrectTiming::beforeInjection);
    // Stored values are compared with their case; a wrong one gives no value, and the caller has
    // to choose its default.
    EXPECT_EQ(autoCorrectTimingFromRawValue(QStringLiteral("BeforeInjection")), std::nullopt);
    EXPECT_EQ(transformationOperationFromRawValue(QStringLiteral("rewrite")), TextTransformation::Operation::rewrite);
    EXPECT_EQ(activeDownloadKindFromRawValue(QStringLiteral("other")), std::nullopt);
}

TEST(RecordingLevelMonitor, SmoothsQuantisesAndPublishesOnlyChanges) {
    struct Case {
        double raw;
        std::vector<double> published;  // the first values published, in order
    };
    // The numbers fit a monitor that triples the input, caps it at 1, goes 40% of the way at each
    // poll and rounds to steps of 0.05. For 0.5 the target is 1: 0.4, then 0.64 shown as 0.65,
    // then 0.784 as 0.8. For 0.1 the target is 0.3: 0.12 as 0.1, 0.192 as 0.2. Values that round
    // to the one already shown are not published again.
    const std::vector<Case> cases = {
        {0.5, {0.4, 0.65, 0.8, 0.85, 0.9, 0.95, 1.0}},
        {0.1, {0.1, 0.2, 0.25, 0.3}},
    };
    for (const Case& c : cases) {
        // Polls every millisecond, so that the dozen polls take next to no time.
        RecordingLevelMonitor monitor(std::chrono::milliseconds(1));
        std::vector<double> seen;
        QObject::connect(&monitor, &RecordingLevelMonitor::levelChanged, [&](double level) { seen.push_back(level); });
        int polls = 0;
        // The input is captured by value, while the count is shared by reference with the activity
        // test below, which ends the loop after twelve polls. That is enough for the slower climb
        // to reach its last step.
        monitor.start([&polls, raw = c.raw]() -> QCoro::Task<double> {
            ++polls;
            co_return raw;
        },
                      [&polls] { return polls < 12; });
        ASSERT_TRUE(waitUntil([&] { return !monitor.isPolling(); }));
        // The loop ends when its activity test turns false and drops to 0.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 0.0);
        // The closing 0 is taken off, so that what is left is the climb alone.
        seen.pop_back();
        // More values than listed would be accepted, but fewer would make the loop below read past
        // the end.
        ASSERT_GE(seen.size(), c.published.size());
        for (std::size_t i = 0; i < c.published.size(); ++i) EXPECT_NEAR(seen[i], c.published[i], 1e-9) << c.raw;
    }
    // stop() drops the level at once and no late result is published.
    RecordingLevelMonitor monitor(std::chrono::milliseconds(1));
    // The result takes 30 ms, so the stop below comes while the first poll is still waiting for
    // it.
    monitor.start([]() -> QCoro::Task<double> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        co_return 1.0;
    },
                  [] { return true; });
    monitor.stop();
    // Longer than the 30 ms of the pending poll. Its result of 1.0 arrives in this time and would
    // lift the level if the stop had not made it void.
    spinEventLoop(80);
    EXPECT_EQ(monitor.level(), 0.0);
}

}  // namespace

namespace {

TEST_F(DictationTest, TheCleanUpAndNumberStepsShapeThePastedText) {
    struct Case {
        const char* name;
        QString transcript;
        bool voiceCommands;
        std::optional<CaretContext> caret;
        QString language;
        QString pasted;
    };
    // Each row ends in the pasted text, after all steps. "twenty five dollars" becomes "$25" and,
    // ending in a digit, still gets its full stop. In French "vingt et un" becomes 21, and the
    // question mark gets the space in front of it that French asks for. "um" and the doubled "the"
    // are dropped before the text is capitalised.
    const std::vector<Case> cases = {
        {"voice commands, fillers and casing", QStringLiteral("um hello comma world new paragraph thanks"), true,
         CaretContext{true, false}, QStringLiteral("en"), QStringLiteral("Hello, world\n\nThanks ")},
        {"spoken amounts become digits", QStringLiteral("It costs twenty five dollars"), false, std::nullopt,
         QStringLiteral("en"), QStringLiteral("It costs $25. ")},
        {"French spacing and numbers", QStringLiteral("Il a vingt et un ans, vraiment?"), false, std::nullopt,
         QStringLiteral("fr"), QStringLiteral("Il a 21 ans, vraiment ? ")},
        {"stutters go", QStringLiteral("The the plan is ready"), false, std::nullopt, QStringLiteral("en"),
         QStringLiteral("The plan is ready. ")},
    };
    for (const Case& c : cases) {
        defaults().setBool(QStringLiteral("voiceCommandsEnabled"), c.voiceCommands);
        script = std::make_shared<EngineScript>();
        script->texts = {c.transcript};
        caret = c.caret;
        injector->pasted.clear();
        make();
        // Chosen on the new controller in each round, because the language decides which number
        // and spacing rules apply.
        vm->engineSettingsManager().setSelectedTranscriptionLanguage(*transcriptionLanguageFromRawValue(c.language));
        dictate();
        EXPECT_EQ(injector->pasted, QStringList{c.pasted}) << c.name;
        vm.reset();
    }
}

TEST_F(DictationTest, ALowerCaseStartMarksAFragmentOnlyWhereTheEngineWritesCasing) {
    struct Case {
        bool writesCasing;
        QString pasted;
    };
    // The same words in both rounds. From an engine that writes casing a small first letter means
    // the middle of a sentence, so the text stays as it is and gets a blank only. From one that
    // does not, it means nothing, and the text gets a capital and a full stop.
    for (const Case& c : {Case{true, QStringLiteral("and then we left ")}, Case{false, QStringLiteral("And then we left. ")}}) {
        script = std::make_shared<EngineScript>();
        script->texts = {QStringLiteral("and then we left")};
        script->writesCasing = c.writesCasing;
        injector->pasted.clear();
        make();
        dictate();
        EXPECT_EQ(injector->pasted, QStringList{c.pasted}) << c.writesCasing;
        vm.reset();
    }
}

TEST_F(DictationTest, NumbersAreNotNormalisedAgainWhenPastingFromTheHistory) {
    make();
    QCoro::waitFor(vm->injectFromHistory(QStringLiteral("Twenty five dollars")));
    // The amount stays in words: a text from the history has been through the number step before,
    // or was left in words on purpose by an edit, and is pasted as stored apart from its ending.
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Twenty five dollars. ")});
    injector->pasted.clear();
    const std::shared_ptr<Dictation> dictation = pendingDictation();
    // The language code on the dictation is what switches the number step on. With it the same
    // words become "$25."; a dictation without it passes through unchanged.
    dictation->pendingITNLanguageCode = QStringLiteral("en");
    QCoro::waitFor(vm->injectText(dictation, QStringLiteral("Twenty five dollars"), true));
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("$25. ")});
}

}  // namespace

// ---------------------------------------------------------------------------
// What belongs to one dictation stays with it

namespace {

// The flow log's messages, once what is queued is on disk.
QStringList flowLogMessages() {
    // Entries are written through a queue, so the file is read only after the queue is empty;
    // otherwise the last messages could be missing.
    DebugLogger::shared().flush();
    const std::optional<QString> folder = DebugLogger::shared().logDirectoryURL();
    if (!folder) return {};
    const QString text =
        QString::fromUtf8(readFileBytes(*folder + QLatin1Char('/') + DebugLogger::fileName(DebugLogger::LogType::flow)));
    // An entry has a bracketed field, the session as [S001], another bracketed field, one word, a
    // dash and the message, which is the part captured. Lines of another shape, such as the rest
    // of a message that spans several lines, are left out.
    static const QRegularExpression entry(QStringLiteral("^\\[[^\\]]+\\] \\[S\\d+\\] \\[[^\\]]+\\] \\S+ - (.*)$"));
    QStringList messages;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = entry.match(line);
        if (match.hasMatch()) messages << match.captured(1);
    }
    return messages;
}

// Keeps the lines that open or close a session, in the order of the file, so that a test can
// compare the whole life of the sessions at once.
QStringList sessionBanners() {
    QStringList banners;
    for (const QString& message : flowLogMessages())
        if (message.startsWith(QStringLiteral("========== SESSION "))) banners << message;
    return banners;
}

}  // namespace

// Sets up two overlapping dictations and keeps what media and log looked like once the second had
// started. Tests compare this with the state after the first pipeline has ended, so any difference
// is the late pipeline's doing.
class StaleDictationTest : public DictationTest {
protected:
    // Dictation 1 is cancelled while its recorder still finishes the file;
    // dictation 2 starts; the late pipeline of 1 runs to its end meanwhile.
    // Returns with dictation 2 recording.
    void cancelOneWhileItStopsThenStartTwo() {
        // Holds the first dictation inside the recorder's stop for 300 ms, which is where the
        // cancel finds it.
        recorder->stopDelayMs = 300;
        make();
        record();
        ASSERT_EQ(vm->state(), AppState::recording);
        QCoro::Task<> firstPipeline = vm->stopRecordingAndTranscribeAsync();
        ASSERT_EQ(vm->state(), AppState::transcribing);
        vm->cancelProcessing();
        ASSERT_EQ(vm->state(), AppState::idle);
        // Set back before the second dictation, so that its own stop is not slowed down as well.
        recorder->stopDelayMs = 0;
        record();
        ASSERT_EQ(vm->state(), AppState::recording);
        // Taken before the late pipeline is run to its end. Taken after it, the copies would
        // already contain what it may have done, and the comparison could not fail.
        afterStart = media.calls;
        bannersAfterStart = sessionBanners();
        QCoro::waitFor(std::move(firstPipeline));
        ASSERT_EQ(vm->state(), AppState::recording) << "the late pipeline took over the next dictation";
    }
    std::vector<MediaCalls::Call> afterStart;
    QStringList bannersAfterStart;
};

TEST_F(StaleDictationTest, ALatePipelineResumesNoMediaOfTheNextDictation) {
    cancelOneWhileItStopsThenStartTwo();
    using Call = MediaCalls::Call;
    // The cancel resumed what dictation 1 paused; then dictation 2 paused.
    EXPECT_EQ(afterStart, (std::vector<Call>{{true, 1}, {false, 1}, {true, 2}}));
    // Nothing may be added while the first pipeline ends. A resume sent then would start the music
    // in the middle of the second recording.
    EXPECT_EQ(media.calls, afterStart) << "the late pipeline of 1 resumed something";
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    // True stands for a pause and false for a resume, followed by the dictation's number. Each
    // dictation has one of each, and the second is resumed only by its own stop.
    EXPECT_EQ(media.calls, (std::vector<Call>{{true, 1}, {false, 1}, {true, 2}, {false, 2}}));
}

TEST_F(StaleDictationTest, ALatePipelineCannotEndTheNextDictationsLogSession) {
    defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
    cancelOneWhileItStopsThenStartTwo();
    // The cancel closes the first session as failed before the second one opens, so the late
    // pipeline has no session left that it may close.
    const QStringList opened = {QStringLiteral("========== SESSION S001 START =========="),
                                QStringLiteral("========== SESSION S001 END (FAILED) =========="),
                                QStringLiteral("========== SESSION S002 START ==========")};
    EXPECT_EQ(bannersAfterStart, opened);
    EXPECT_EQ(sessionBanners(), opened) << "the late pipeline of 1 closed a session";
    // Shows that the late pipeline really got past its transcription and gave up there. Without
    // this the unchanged banners could also mean that it never ran.
    EXPECT_TRUE(flowLogMessages().contains(
        QStringLiteral("[ABORT] Pipeline cancelled after transcription, skipping post-processing")));
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_EQ(sessionBanners(), opened + QStringList{QStringLiteral("========== SESSION S002 END (SUCCESS) ==========")});
}

TEST_F(DictationTest, ARefusedStartOpensNoLogSession) {
    defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
    make();
    record();
    ASSERT_EQ(vm->state(), AppState::recording);
    const QStringList opened = {QStringLiteral("========== SESSION S001 START ==========")};
    // The starting point for the check at the end: one session is open and none has been closed.
    ASSERT_EQ(sessionBanners(), opened);
    // A second press while recording, a start without a permission, a start
    // during a model download: each is refused and leaves the open session be.
    record();
    microphone = false;
    // The recorder is still running; only the state is put back, so that the start passes the
    // state check and is stopped by the missing permission instead.
    vm->setState(AppState::idle);
    record();
    microphone = true;
    vm->setState(AppState::downloading(0.5));
    record();
    const QStringList messages = flowLogMessages();
    for (const char* line : {"<<< startRecording BLOCKED (state: recording)", "<<< startRecording BLOCKED (permissions)",
                             "<<< startRecording BLOCKED (downloadingModel)"})
        EXPECT_TRUE(messages.contains(QString::fromLatin1(line))) << line;
    // None of the three refused starts opened a session, and none of them closed the one that was
    // open.
    EXPECT_EQ(sessionBanners(), opened);
}

TEST_F(DictationTest, ThePlatformEngineFallsBackToParakeetOnlyForAnUnsupportedLocale) {
    struct Case {
        const char* name;
        TranscriptionError loadError;
        bool parakeetOnDisk;
        bool fallsBack;
    };
    // The fallback needs both the locale error and Parakeet on disk. The third row has the model
    // and even the words "not supported", but another kind of error: the decision rests on the
    // kind, not on the text.
    const std::vector<Case> cases = {
        {"unsupported locale, Parakeet here", TranscriptionError::localeNotSupported(QStringLiteral("Locale ja is not supported")),
         true, true},
        {"unsupported locale, no Parakeet", TranscriptionError::localeNotSupported(QStringLiteral("Locale ja is not supported")),
         false, false},
        // The same words in another load failure are no locale verdict.
        {"other failure that says not supported",
         TranscriptionError::modelLoadFailed(QStringLiteral("the model format is not supported")), true, false},
    };
    for (const Case& c : cases) {
        script = std::make_shared<EngineScript>();
        script->loadError = c.loadError;
        // Limits the failure to the platform engine. Without it the engine that takes over would
        // fail to load as well, and the fallback could not succeed.
        script->loadErrorFor = EngineType::appleSpeechAnalyzer;
        parakeetOnDisk = c.parakeetOnDisk;
        make();
        // The failure comes back as a value (waitFor would hang on a throw).
        struct Outcome {
            std::exception_ptr failure;
        };
        // Takes the controller as a parameter and captures nothing, so the coroutine depends on no
        // object of the lambda. The exception is stored inside it and comes back in the result.
        const auto initialize = [](AppViewModel* model) -> QCoro::Task<Outcome> {
            Outcome outcome;
            try {
                co_await model->engine().initializeTranscriptionEngine(EngineType::appleSpeechAnalyzer);
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            co_return outcome;
        };
        const std::exception_ptr failure = QCoro::waitFor(initialize(vm.get())).failure;
        // No stored failure means that the initialisation succeeded, which is expected exactly
        // where the fallback applies.
        ASSERT_EQ(!failure, c.fallsBack) << c.name;
        if (c.fallsBack) {
            ASSERT_TRUE(vm->engine().transcriptionEngine()) << c.name;
            EXPECT_EQ(vm->engine().transcriptionEngine()->engineType(), EngineType::fluidAudio) << c.name;
            EXPECT_TRUE(console.contains(
                QStringLiteral("[WARN] TranscriptionEngine: AppleSpeech failed for locale, falling back to FluidAudio")))
                << c.name;
        } else {
            // The stored failure is thrown again to check its type: the caller still gets the
            // transcription error, not some other one from the attempt to fall back.
            EXPECT_THROW(std::rethrow_exception(failure), TranscriptionErrorException) << c.name;
            // One engine was made, the platform one, so the fallback was not tried and then given
            // up.
            EXPECT_EQ(script->created, 1) << c.name << ": no second engine";
        }
        vm.reset();
        console.clear();
    }
}

TEST_F(DictationTest, TheRecordersFallbackReachesTheDeviceStoreAndTheStopClearsTheRunningDevice) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    L10n::setLanguage(QStringLiteral("en"));
    makeStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
    // The recorder reports that it bound "virtmic" although "studio-mic" was wanted, with the last
    // field marking the fallback. The store builds its notice from this report, not from its own
    // list.
    recorder->startInfo = {QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), QStringLiteral("studio-mic"),
                           true};
    make();
    // Owned by the controller; the pointer is good as long as the test keeps that controller.
    AudioInputDeviceStore* store = vm->audioInputDeviceStore();
    ASSERT_TRUE(store);
    record();
    EXPECT_EQ(store->runningDeviceUID(), QStringLiteral("virtmic"));
    ASSERT_TRUE(store->fallbackNotice());
    EXPECT_TRUE(store->fallbackNotice()->contains(QStringLiteral("Virtual_Microphone"))) << store->fallbackNotice()->toStdString();
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_FALSE(store->runningDeviceUID()) << "the recording has stopped";
    EXPECT_TRUE(store->fallbackNotice()) << "the notice stays until the next start";

    // A cancelled recording, and one whose recorder fails to stop, let go of
    // the device too.
    for (const bool stopFails : {false, true}) {
        record();
        ASSERT_EQ(store->runningDeviceUID(), QStringLiteral("virtmic"));
        // The second round makes the recorder fail in its stop. The device has to be let go on
        // that road too, or the store would show a microphone in use with no recording behind it.
        if (stopFails) recorder->stopError = AudioRecorder::RecorderError::noAudioFile();
        QCoro::waitFor(vm->cancelRecording());
        EXPECT_EQ(vm->state(), AppState::idle) << stopFails;
        EXPECT_FALSE(store->runningDeviceUID()) << stopFails;
    }
    // Without a fallback, the next start clears the notice.
    recorder->stopError.reset();
    // The same device, now without a wanted one and without the fallback mark. The notice has to
    // go although the device bound is no different.
    recorder->startInfo = {QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), std::nullopt, false};
    record();
    EXPECT_FALSE(store->fallbackNotice());
}

// The real recorder, device store and microphone test on a real sound server
// whose microphone is unloaded in the middle of a dictation and comes back.
class MicrophoneLossTest : public DictationTest {
protected:
    void SetUp() override {
        // Derived set-up comes after the base's, because the tone is written to the folder that
        // the base has checked.
        DictationTest::SetUp();
        pulse = std::make_unique<PulseServerFixture>();
        // Without a sound server on the machine the tests are skipped and not failed, as there is
        // nothing to run them against.
        if (!pulse->ok()) GTEST_SKIP() << pulse->error().toStdString();
        ASSERT_TRUE(pulse->waitUntilMicrophoneSeen());
        tone = capture_test::makeTone(folder.path(), 2.0);
        ASSERT_FALSE(tone.isEmpty());
    }
    // Puts the real recorder, device store and permission checks behind the controller, while the
    // engine, the paste and the desktop stay doubles. The loss of a microphone thus travels the
    // real road, and the pasted text is still known beforehand.
    void makeReal() {
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return Permissions::microphoneAuthorized(); };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = DictationRecorder::system();
        env.injector = injector;
        env.desktop = desktop;
        env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
        env.pauseMedia = [](quint64) {};
        env.resumeMedia = [](quint64) {};
        // Connects the controller to the real notices about the microphone, which the tests with a
        // fake recorder do without. This is how it can learn that the microphone has gone or come
        // back.
        env.observeMicrophone = [](QObject* receiver, std::function<void(bool)> handler) {
            Permissions::observeMicrophone(receiver, std::move(handler));
        };
        env.makeInputDeviceStore = [] { return std::make_unique<AudioInputDeviceStore>(); };
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            return std::make_shared<FakeEngine>(script, type);
        };
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
        env.playSound = [this](const QString& name) { sounds << name; };
        // No history store: these tests look at the paste, the error and the sounds only.
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
    }
    // Asks the controller's own store, so a true answer means that it has caught up with the
    // server. Needs makeReal() first, as the store is used without a check for null.
    bool storeLists(const QString& uid) const {
        for (const AudioInputDevice& device : vm->audioInputDeviceStore()->devices())
            if (device.uid == uid) return true;
        return false;
    }
    // Records the tone into the microphone until the recorder hears it.
    void speak() {
        record();
        ASSERT_EQ(vm->state(), AppState::recording);
        player = pulse->playIntoMicrophone(tone);
        // Waits until the recorder measures a level above -20, up to 15 s. Only then has sound
        // really reached the recording; cutting it off earlier would give a silent file, which
        // ends without a paste.
        ASSERT_TRUE(waitUntil([&] { return vm->recorder().currentLevelDb() > -20.0f; }, 15000));
    }
    // Can be called when nothing is playing. The pointer is cleared after the process has ended,
    // so a second call does nothing and speak() can set a new one.
    void stopSpeaking() {
        if (!player) return;
        player->kill();
        player->waitForFinished(5000);
        player = nullptr;
    }

    std::unique_ptr<PulseServerFixture> pulse;
    QString tone;
    QProcess* player = nullptr;
};

TEST_F(MicrophoneLossTest, TheSpeechSoFarIsPastedTheLossIsToldAndTheReturnedMicrophoneWorks) {
    makeReal();
    // The store learns of the devices after it is built, so the microphone has to be listed before
    // its disappearance can be observed.
    ASSERT_TRUE(waitUntil([&] { return storeLists(QStringLiteral("virtmic")); }));

    // The microphone goes while the user speaks: the recording stops by
    // itself, says so, and what was said is pasted.
    speak();
    // Leaves 600 ms of sound in the recording, so that there is speech to transcribe when the
    // microphone goes.
    spinEventLoop(600);
    capture_test::unloadSource(*pulse, QStringLiteral("virtmic"));
    ASSERT_TRUE(waitUntil([&] { return !storeLists(QStringLiteral("virtmic")); })) << "the store follows the server";
    // Nobody calls stop here. That a text is pasted and the state is idle again shows that the
    // loss ended the recording on its own and sent it down the normal road.
    ASSERT_TRUE(waitUntil([&] { return !injector->pasted.isEmpty() && vm->state() == AppState::idle; }, 10000));
    stopSpeaking();
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    ASSERT_TRUE(vm->error());
    // Wraps the cause in an error that says the recording was cut short, so that the user learns
    // why the text may end early although it was pasted.
    EXPECT_EQ(*vm->error(), TalvoError::recordingCutShort(TalvoError::microphoneAccessDenied));
    // The key's release afterwards has nothing left to stop.
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_EQ(injector->pasted.size(), 1);
    EXPECT_EQ(vm->state(), AppState::idle);

    // Without a microphone the next start is refused, heard and told.
    ASSERT_TRUE(waitUntil([] { return !Permissions::microphoneAuthorized(); }));
    sounds.clear();
    record();
    // Compared with recording and not with idle, since what matters here is that no recording
    // began.
    EXPECT_NE(vm->state(), AppState::recording);
    EXPECT_EQ(sounds.count(QStringLiteral("Basso")), 1);
    ASSERT_TRUE(vm->error());
    EXPECT_EQ(vm->error()->kind(), TalvoError::Kind::microphoneAccessDenied);
    EXPECT_TRUE(vm->error()->recoverySuggestion());

    // The microphone is back: the store lists it and the next dictation works.
    int code = -1;
    // Loads the source again under its old name, fed by the monitor of the sink that the tone is
    // played into. The same name lets the store and the recorder take it for the microphone that
    // went away.
    pulse->pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                  QStringLiteral("master=virtmic_sink.monitor"), QStringLiteral("source_name=virtmic"),
                  QStringLiteral("source_properties=device.description=Virtual_Microphone")},
                 &code);
    ASSERT_EQ(code, 0);
    // Store and fixture notice the return separately, so both are waited for before the next
    // recording.
    ASSERT_TRUE(waitUntil([&] { return storeLists(QStringLiteral("virtmic")); }));
    ASSERT_TRUE(pulse->waitUntilMicrophoneSeen());
    // The error goes away by itself once the microphone is back, without a new dictation having to
    // clear it.
    EXPECT_TRUE(waitUntil([&] { return !vm->error(); })) << "the missing microphone is no longer told";
    // A server that does not give the default back to the microphone keeps
    // the sink's monitor as its default: the microphone is still recorded.
    pulse->pactl({QStringLiteral("set-default-source"), QStringLiteral("virtmic_sink.monitor")}, &code);
    ASSERT_EQ(code, 0);
    // Emptied so that the comparison at the end sees only the dictation made after the return.
    injector->pasted.clear();
    speak();
    spinEventLoop(600);
    stopSpeaking();
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Hello world. ")});
    EXPECT_EQ(vm->state(), AppState::idle);
}
