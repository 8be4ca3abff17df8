// Recordings that end before the key is let go, through the controller and
// the real recorder over a real PulseAudio server with a virtual microphone:
// the sound server killed mid-recording, and a real full file system (a
// small tmpfs) under the recordings and the history store. The recording
// stops at once and says why; what was recorded until then is transcribed
// and pasted; a history entry the full disk refused is shown and saved once
// there is room. The engine and the paster are doubles.

#include "core/l10n.h"
#include "audio/capture_test_helpers.h"
#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/permissions.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

class RecordingInterruption : public ::testing::Test {
protected:
    void SetUp() override {
        pulse = std::make_unique<PulseServerFixture>();
        if (!pulse->ok()) GTEST_SKIP() << pulse->error().toStdString();
        ASSERT_TRUE(pulse->waitUntilMicrophoneSeen(8000));
        // Longer than any wait below: the speech is still going on when the
        // recording is expected to have stopped.
        tone = capture_test::makeTone(TestEnvironment::tempRoot(), 8.0);
        ASSERT_FALSE(tone.isEmpty()) << "sox could not make the tone";
        defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), true);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        desktop->frontmost = FakeDesktop::app(QStringLiteral("editor"), 100);
    }
    void TearDown() override {
        vm.reset();
        recorder.reset();
        container.reset();
        if (!previousTemp.isNull()) qputenv("TMPDIR", previousTemp);
    }

    // Recordings go to the private folder under `temporaryRoot` (none: the
    // usual one), the history to `historyStore` (none: no history).
    void make(const QString& temporaryRoot = {}, const QString& historyStore = {}) {
        if (!temporaryRoot.isEmpty()) {
            previousTemp = qgetenv("TMPDIR");
            if (previousTemp.isNull()) previousTemp = "";
            qputenv("TMPDIR", QFile::encodeName(temporaryRoot));
        }
        if (!historyStore.isEmpty()) {
            QString error;
            container = ModelContainer::open(TranscriptionRecord::schema(), historyStore, &error);
            ASSERT_TRUE(container) << qPrintable(error);
        }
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
        env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(QStringLiteral("en")); };
        recorder = DictationRecorder::system();
        env.recorder = recorder;
        env.injector = injector;
        env.desktop = desktop;
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            ++script->created;
            return std::make_shared<FakeEngine>(script, type);
        };
        env.playSound = [this](const QString& name) { sounds << name; };
        env.historySaveRetryMs = 200;
        vm = std::make_unique<AppViewModel>(container.get(), env);
        vm->setState(AppState::idle);
        errors = std::make_unique<QSignalSpy>(vm.get(), &AppViewModel::errorChanged);
        QObject::connect(vm.get(), &AppViewModel::errorChanged, vm.get(), [this] { told.push_back(vm->error()); });
    }

    // Starts a dictation and speaks into the microphone until the capture hears it.
    void startSpeaking() {
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        player = pulse->playIntoMicrophone(tone);
        ASSERT_TRUE(waitUntil([&] { return recorder->currentLevelDb() > -20.0f; }, 15000));
        speaking.start();
    }
    bool ended() const { return vm->state() == AppState::idle && !injector->pasted.isEmpty(); }

    std::unique_ptr<PulseServerFixture> pulse;
    QString tone;
    QByteArray previousTemp;
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<DictationRecorder> recorder;
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::unique_ptr<AppViewModel> vm;
    std::unique_ptr<QSignalSpy> errors;
    std::vector<std::optional<TalvoError>> told;
    QStringList sounds;
    QProcess* player = nullptr;
    QElapsedTimer speaking;
};

TEST_F(RecordingInterruption, AKilledSoundServerStopsTheRecordingAtOnceAndWhatCameBeforeIsPasted) {
    make();
    startSpeaking();
    spinEventLoop(1500);
    pulse->kill();
    // The key is still held and the speech goes on: the recording ends by itself.
    ASSERT_TRUE(waitUntil([&] { return vm->state() != AppState::recording; }, 5000));
    EXPECT_LT(speaking.elapsed(), 7000);
    ASSERT_TRUE(vm->error().has_value());
    EXPECT_EQ(*vm->error(), TalvoError::recordingCutShort(TalvoError::soundServerUnavailable));
    EXPECT_TRUE(sounds.contains(QStringLiteral("Basso")));
    // The indicator's notice says so too, under its own title.
    ASSERT_TRUE(vm->dictationNotice().has_value());
    EXPECT_EQ(vm->dictationNotice()->title, L10n::string(QStringLiteral("notice.cut_short.title")));
    EXPECT_TRUE(vm->dictationNotice()->message.contains(
        TalvoError(TalvoError::soundServerUnavailable).errorDescription()));

    // What was said before the crash is transcribed and pasted as usual.
    ASSERT_TRUE(waitUntil([&] { return ended(); }, 15000));
    ASSERT_EQ(injector->pasted.size(), 1);
    EXPECT_TRUE(injector->pasted.front().startsWith(QStringLiteral("Hello world"))) << qPrintable(injector->pasted.front());
    ASSERT_EQ(script->audioSeconds.size(), 1u);
    // About 1.5 s of speech (plus 0.7 s of padding), not the whole 8 s.
    EXPECT_GT(script->audioSeconds[0], 1.5);
    EXPECT_LT(script->audioSeconds[0], 5.0);
    // The key's release afterwards finds nothing to stop.
    QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    EXPECT_EQ(script->transcribes, 1);
    // The message stays until the user dictates again.
    EXPECT_EQ(*vm->error(), TalvoError::recordingCutShort(TalvoError::soundServerUnavailable));
}

TEST_F(RecordingInterruption, AFullDiskCutsTheRecordingShortSaysWhyAndTheHistoryIsSavedOnceThereIsRoom) {
    TmpfsFixture disk(2 * 1024 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.error().toStdString();
    const QString store = disk.path() + QStringLiteral("/history.store");
    make(disk.path(), store);
    // About 1.5 s of audio fit on the disk, then it is full.
    ASSERT_TRUE(disk.fill(48 * 1024));
    // The transcription takes a moment: the disk is then full to the last
    // byte (the recorder gives back the pages of a chunk it could not write).
    script->transcribeDelayMs = 800;
    startSpeaking();

    ASSERT_TRUE(waitUntil([&] { return vm->state() != AppState::recording; }, 6000));
    EXPECT_LT(speaking.elapsed(), 7000);
    ASSERT_TRUE(disk.fill());
    ASSERT_FALSE(told.empty());
    ASSERT_TRUE(told.front().has_value());
    // The disk-space message, not the generic recording failure.
    EXPECT_EQ(*told.front(), TalvoError::recordingCutShort(TalvoError::insufficientDiskSpace));
    EXPECT_TRUE(told.front()->errorDescription().contains(TalvoError(TalvoError::insufficientDiskSpace).errorDescription()));
    ASSERT_TRUE(vm->dictationNotice().has_value());
    EXPECT_EQ(vm->dictationNotice()->title, L10n::string(QStringLiteral("notice.cut_short.title")));

    ASSERT_TRUE(waitUntil([&] { return ended(); }, 15000));
    ASSERT_EQ(injector->pasted.size(), 1);
    EXPECT_TRUE(injector->pasted.front().startsWith(QStringLiteral("Hello world"))) << qPrintable(injector->pasted.front());
    ASSERT_EQ(script->audioSeconds.size(), 1u);
    EXPECT_GT(script->audioSeconds[0], 0.5);
    EXPECT_LT(script->audioSeconds[0], 3.0);

    // The history entry could not be written: that is shown, and kept.
    const auto toldHistoryFailure = [&] {
        return std::any_of(told.begin(), told.end(), [](const std::optional<TalvoError>& e) {
            return e && e->kind() == TalvoError::Kind::historySaveFailed && !e->isRecordingCutShort();
        });
    };
    ASSERT_TRUE(waitUntil(toldHistoryFailure));
    HistoryContext* history = vm->historyContext();
    ASSERT_TRUE(history);
    // While the entry is still pending the failure stays shown (the store
    // may find a page again that its own failed write gave back: then a
    // later try has saved it already and the failure is gone).
    spinEventLoop(700);
    if (history->hasChanges()) EXPECT_EQ(vm->error()->kind(), TalvoError::Kind::historySaveFailed);
    else EXPECT_FALSE(vm->error().has_value());

    // Room again: the next try saves the entry and the failure is gone.
    disk.release();
    ASSERT_TRUE(waitUntil([&] { return !vm->error().has_value(); }, 5000));
    EXPECT_FALSE(history->hasChanges());
    QString error;
    std::unique_ptr<ModelContainer> reader = ModelContainer::open(TranscriptionRecord::schema(), store, &error);
    ASSERT_TRUE(reader) << qPrintable(error);
    HistoryContext second(reader.get());
    const std::optional<std::vector<TranscriptionRecordPtr>> saved = second.fetch();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front()->text(), injector->pasted.front());
    // The temporary recording went with the dictation.
    const QStringList left = QDir(disk.path() + QStringLiteral("/murmela-") + QString::number(::geteuid()))
                                 .entryList(QDir::Files | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(QLatin1Char(' ')));
}

}  // namespace
