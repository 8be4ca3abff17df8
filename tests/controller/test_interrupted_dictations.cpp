// A logout's SIGTERM in the middle of a dictation, through the controller
// and the real recorder over a real PulseAudio server with a virtual
// microphone: the signal reaches the program's own handler, the program ends
// as after Quit, and what was said is kept. The next start says so, shows
// the dictation in the history marked as not transcribed, and its Transcribe
// button makes it an ordinary history entry. The engine and the paster are
// doubles.

#include "audio/capture_test_helpers.h"
#include "audio/wav_file.h"
#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "history/untranscribed_recordings.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "shell/termination_signals.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "ui/settings/history_view.h"
#include "ui/settings/untranscribed_row_view.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

double secondsOf(const QString& path) {
    const std::unique_ptr<WavFileReader> file = WavFileReader::open(path);
    return file && file->sampleRate() > 0 ? double(file->length()) / file->sampleRate() : -1.0;
}

class InterruptedDictation : public ::testing::Test {
protected:
    void SetUp() override {
        pulse = std::make_unique<PulseServerFixture>();
        if (!pulse->ok()) GTEST_SKIP() << pulse->error().toStdString();
        ASSERT_TRUE(pulse->waitUntilMicrophoneSeen(8000));
        tone = capture_test::makeTone(TestEnvironment::tempRoot(), 8.0);
        ASSERT_FALSE(tone.isEmpty()) << "sox could not make the tone";
        defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        desktop->frontmost = FakeDesktop::app(QStringLiteral("editor"), 100);
        store = TestEnvironment::tempRoot() + QStringLiteral("/history.store");
        // Nothing left from another test of this process.
        for (const UntranscribedRecordings::Entry& entry : UntranscribedRecordings().entries())
            UntranscribedRecordings().remove(entry.fileName);
    }
    void TearDown() override {
        vm.reset();
        recorder.reset();
        container.reset();
    }

    // One start of the program: the store, the real recorder, the controller.
    void start() {
        QString error;
        container = ModelContainer::open(TranscriptionRecord::schema(), store, &error);
        ASSERT_TRUE(container) << qPrintable(error);
        const AppViewModel::Environment system = AppViewModel::Environment::system();
        recorder = DictationRecorder::system();
        AppViewModel::Environment env = scriptedEnvironment(nullptr, injector, desktop, script);
        env.microphoneAuthorized = system.microphoneAuthorized;
        env.soundServerReachable = system.soundServerReachable;
        env.recorder = recorder;
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(QStringLiteral("en")); };
        vm = std::make_unique<AppViewModel>(container.get(), env);
        vm->setState(AppState::idle);
    }

    void startSpeaking() {
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        pulse->playIntoMicrophone(tone);
        ASSERT_TRUE(waitUntil([&] { return recorder->currentLevelDb() > -20.0f; }, 15000));
    }

    // What a logout does: SIGTERM to the program. Its handler hands the
    // signal to the event loop, which ends; the program then goes as after
    // Quit (TalvoApp's destructor).
    void terminateAsALogoutDoes() {
        TerminationSignals handler;
        ASSERT_TRUE(handler.isInstalled());
        QSignalSpy received(&handler, &TerminationSignals::received);
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return received.count() == 1; }, 5000));
        EXPECT_EQ(received.front().front().toInt(), SIGTERM);
        vm->applicationWillTerminate();
        vm.reset();
        recorder.reset();
        container.reset();
    }

    std::unique_ptr<PulseServerFixture> pulse;
    QString tone;
    QString store;
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<DictationRecorder> recorder;
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::unique_ptr<AppViewModel> vm;
};

TEST_F(InterruptedDictation, ASigtermWhileRecordingKeepsTheDictationAndTheNextStartTranscribesItFromTheHistory) {
    ASSERT_NO_FATAL_FAILURE(start());
    startSpeaking();
    spinEventLoop(2500);
    ASSERT_EQ(vm->state(), AppState::recording);
    ASSERT_NO_FATAL_FAILURE(terminateAsALogoutDoes());

    // The recording is closed, complete (its header counts what was said)
    // and private, where untranscribed dictations are kept.
    const std::vector<UntranscribedRecordings::Entry> kept = UntranscribedRecordings().entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_GT(kept.front().duration, 2.0);
    EXPECT_LT(kept.front().duration, 6.0);
    EXPECT_NEAR(secondsOf(kept.front().path), kept.front().duration, 0.01);
    EXPECT_EQ(permissionBits(kept.front().path), 0600);
    EXPECT_EQ(permissionBits(UntranscribedRecordings::defaultDirectory()), 0700);
    // Nothing of it is left for the start-up clean-up to delete.
    const QStringList temporary =
        QDir(SystemPaths::temporaryDirectory()).entryList({QStringLiteral("*recording_*.wav")}, QDir::Files);
    EXPECT_TRUE(temporary.isEmpty()) << qPrintable(temporary.join(QLatin1Char(' ')));
    EXPECT_TRUE(injector->pasted.isEmpty());

    // The next start offers it: once, and in the history.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(vm->takeRecordingsKeptAtExit(), QStringList{kept.front().fileName});
    EXPECT_TRUE(vm->takeRecordingsKeptAtExit().isEmpty());
    HistoryView view(vm.get(), vm->historyContext());
    view.resize(700, 500);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.isSettled() && !view.untranscribedRows().empty(); }, 5000));
    EXPECT_FALSE(view.showsEmptyState());
    ASSERT_EQ(view.untranscribedRows().size(), 1u);
    UntranscribedRowView* row = view.untranscribedRows().front();
    EXPECT_EQ(row->markLabel()->text(), L10n::string(QStringLiteral("history.untranscribed")));
    ASSERT_TRUE(row->transcribeButton()->isEnabled());
    EXPECT_EQ(row->transcribeButton()->text(), L10n::string(QStringLiteral("history.untranscribed.transcribe")));

    // Transcribe: the current engine hears the whole recording, and the
    // dictation becomes an ordinary entry, dated when it was said.
    row->transcribeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view.isSettled() && view.records().size() == 1 && view.untranscribedRows().empty(); },
                          10000));
    ASSERT_FALSE(script->audioSeconds.empty());
    EXPECT_GT(script->audioSeconds.back(), kept.front().duration);
    const TranscriptionRecordPtr entry = view.records().front();
    EXPECT_EQ(entry->text(), QStringLiteral("Hello world"));
    EXPECT_NEAR(entry->duration(), kept.front().duration, 0.01);
    EXPECT_LE(std::abs(entry->timestamp().msecsTo(kept.front().recordedAt)), 1);
    EXPECT_TRUE(entry->audioFileName().has_value());
    // The waveform follows the entry and the context saves that by itself.
    EXPECT_TRUE(waitUntil([&] { return !vm->historyContext()->hasChanges(); }, 5000));
    EXPECT_TRUE(UntranscribedRecordings().entries().empty());
    EXPECT_TRUE(injector->pasted.isEmpty());
}

TEST_F(InterruptedDictation, ASigtermDuringTheTranscriptionKeepsTheRecordingAndTheNextStartTranscribesIt) {
    // The engine takes its time: the logout comes while it transcribes.
    script->transcribeDelayMs = 20000;
    ASSERT_NO_FATAL_FAILURE(start());
    startSpeaking();
    spinEventLoop(2000);
    vm->stopRecordingAndTranscribe();
    ASSERT_TRUE(waitUntil([&] { return script->transcribing; }, 10000));
    ASSERT_EQ(vm->state(), AppState::transcribing);
    ASSERT_NO_FATAL_FAILURE(terminateAsALogoutDoes());

    const std::vector<UntranscribedRecordings::Entry> kept = UntranscribedRecordings().entries();
    ASSERT_EQ(kept.size(), 1u);
    // The file the engine was given: conditioned and padded.
    ASSERT_EQ(script->audioSeconds.size(), 1u);
    EXPECT_NEAR(kept.front().duration, script->audioSeconds.front(), 0.01);
    EXPECT_GT(kept.front().duration, 2.0);
    EXPECT_EQ(permissionBits(kept.front().path), 0600);

    script->transcribeDelayMs = 0;
    script->texts = {QStringLiteral("Said before the logout")};
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(vm->takeRecordingsKeptAtExit(), QStringList{kept.front().fileName});
    const AppViewModel::KeptRecordingOutcome outcome = QCoro::waitFor(vm->transcribeKeptRecording(kept.front().fileName));
    ASSERT_TRUE(outcome.record) << qPrintable(outcome.failure);
    EXPECT_EQ(outcome.record->text(), QStringLiteral("Said before the logout"));
    EXPECT_TRUE(UntranscribedRecordings().entries().empty());

    // The entry is in the store itself.
    vm.reset();
    QString error;
    std::unique_ptr<ModelContainer> reader = ModelContainer::open(TranscriptionRecord::schema(), store, &error);
    ASSERT_TRUE(reader) << qPrintable(error);
    container.reset();
    HistoryContext second(reader.get());
    const std::optional<std::vector<TranscriptionRecordPtr>> saved = second.fetch();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front()->text(), QStringLiteral("Said before the logout"));
    EXPECT_TRUE(injector->pasted.isEmpty());
}

}  // namespace

// A run that is killed outright gets no word in: the file it was recording
// into is readable all the same (its header counts what it holds), and the
// next start keeps it, before the start-up clean-up would have deleted it.
TEST_F(InterruptedDictation, ARecordingOfAKilledRunIsReadableAndTheNextStartKeepsIt) {
    QProcess run;
    const auto stop = qScopeGuard([&] {
        run.kill();
        run.waitForFinished(5000);
    });
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QStringLiteral(RECORD_UNTIL_KILLED), {});
    ASSERT_TRUE(run.waitForStarted(5000));
    pulse->playIntoMicrophone(tone);
    ASSERT_TRUE(waitUntil([&] { return run.canReadLine(); }, 15000)) << run.readAllStandardError().toStdString();
    const QString recording = QString::fromLocal8Bit(run.readLine()).trimmed();
    ASSERT_TRUE(recording.startsWith(SystemPaths::temporaryDirectory())) << qPrintable(recording);
    spinEventLoop(2000);
    run.kill();  // SIGKILL
    ASSERT_TRUE(run.waitForFinished(5000));
    EXPECT_EQ(run.exitStatus(), QProcess::CrashExit);

    // Seconds of audio, all counted by the header, though nothing closed the file.
    const double heard = secondsOf(recording);
    EXPECT_GT(heard, 1.5);
    EXPECT_NEAR(double(QFileInfo(recording).size() - WavFileWriter::kHeaderSize) / 32000.0, heard, 0.2);

    ASSERT_NO_FATAL_FAILURE(start());
    vm->keepRecordingsOfAnEndedRun(SystemPaths::temporaryDirectory());
    EXPECT_FALSE(QFileInfo::exists(recording));
    const std::vector<UntranscribedRecordings::Entry> kept = UntranscribedRecordings().entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().fileName, QFileInfo(recording).fileName());
    EXPECT_GE(kept.front().duration, heard);
    EXPECT_EQ(vm->takeRecordingsKeptAtExit(), QStringList{kept.front().fileName});
    const AppViewModel::KeptRecordingOutcome outcome = QCoro::waitFor(vm->transcribeKeptRecording(kept.front().fileName));
    ASSERT_TRUE(outcome.record) << qPrintable(outcome.failure);
    EXPECT_EQ(outcome.record->text(), QStringLiteral("Hello world"));
}
