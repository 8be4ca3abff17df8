// Whole dictations on a real desktop: a fresh X server with a window manager,
// a session bus with the accessibility bus, and a PulseAudio server whose
// virtual microphone hears a recording. The right Super key is held through
// XTest while the recording plays, the real controller records through the
// real recorder, an engine transcribes, the text is pasted into a text field
// of another program, and the history store, the transcript file and the
// flow log are read back from disk.
//
// The platform speech engine hears real spoken sentences. The Parakeet
// engine gets its model from a model hub on 127.0.0.1 serving the generated
// Parakeet TDT export, which hears tones: the controller downloads, verifies
// and loads it, and a dictation of the export's "hello world" recording is
// pasted; files the hub sends wrong are refused, the engine stays
// unavailable, and a dictation it cannot transcribe keeps its recording.
// The Whisper engine gets its model the same way, from the hub serving the
// generated Whisper model folder as the base variant's export. A profile
// that proofreads on the local Gemma model gets that model from a hub on
// 127.0.0.1 serving the generated Gemma export, whose planted proofread of
// the dictation is what the field receives; without the model, or with a
// model file the hub sends wrong, the dictation is pasted as it was said.

#include "base/debug_logger.h"
#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/engine_lifecycle.h"
#include "core/l10n.h"
#include "controller/dictation_services.h"
#include "engines/apple_speech_engine.h"
#include "engines/engine_log_reader.h"
#include "engines/fluid_audio_engine.h"
#include "engines/model_download_manager.h"
#include "models/model_hub_downloader.h"
#include "engines/whisper_kit_engine.h"
#include "engines/whisper_model_manager.h"
#include "history/file_output_service.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "llm/mlx_llm_engine.h"
#include "llm/mlx_model_choice.h"
#include "llm/text_processing_service.h"
#include "profiles/app_rules_engine.h"
#include "system/hotkeys/hotkey_manager.h"
#include "platform/model_container.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "platform/speech_recognizer.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "controller/desktop_dictation.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/parakeet_fixture.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "support/whisper_fixture.h"
#include "support/word_error_rate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

using namespace desktoptest;

namespace {

const QString kLibrivox = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox");

// One spoken sentence of the test data, what was said, and the word error
// rate the platform engine must stay under for it.
struct Speech {
    const char* id;
    const char* reference;
    double errorBound;
    // The language the user left to the program ("auto"): the desktop's
    // locale's (C names none and stands for English); else English chosen.
    bool automaticLanguage = false;
};

void PrintTo(const Speech& speech, std::ostream* os) { *os << speech.id; }

using speechtest::wordErrorRate;
using speechtest::words;

// The platform speech engine on a real spoken sentence.
class DictationEndToEnd : public DesktopDictation, public ::testing::WithParamInterface<Speech> {
protected:
    void SetUp() override {
        if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
            GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
        if (!QFileInfo::exists(recordingPath())) GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
        DesktopDictation::SetUp();
    }

    QString recordingPath() const { return kLibrivox + QLatin1Char('/') + QString::fromLatin1(GetParam().id) + ".wav"; }
};

}  // namespace

TEST_P(DictationEndToEnd, AHeldHotkeyDictatesIntoTheFocusedFieldAndKeepsTheDictation) {
    const Speech speech = GetParam();
    const std::optional<QString> padded = paddedCopy(recordingPath(), folder.path());
    ASSERT_TRUE(padded) << "sox could not pad the recording";

    // The user's settings: English dictation, the flow log and a transcript
    // file.
    const QString transcriptFile = folder.filePath(QStringLiteral("dictations.jsonl"));
    const QString language = speech.automaticLanguage ? QStringLiteral("auto") : QStringLiteral("en");
    // The desktop's language, which "auto" stands for: English in C and
    // en_US, French in fr_FR, which the installed US English model lacks.
    const QString desktopLanguage =
        AppleSpeechEngine::languageCode(AppleSpeechEngine::automaticLocaleIdentifier(QLocale::system().name()))
            .value_or(QString());
    const bool languageLacking = speech.automaticLanguage && desktopLanguage != QLatin1String("en");
    useSettings(language, true);
    defaults().setBool(QStringLiteral("outputToFile"), true);
    defaults().setString(QStringLiteral("outputFilePath"), transcriptFile);
    ASSERT_NO_FATAL_FAILURE(openHistoryStore());

    // The application the user dictates into is in front.
    TextField field;
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";

    launch();
    // The first launch: onboarding chooses the platform engine and completes.
    viewModel->applyOnboardingDefaults();
    useSettings(language, true);
    if (languageLacking) {
        // The start says that no installed engine dictates the desktop's
        // language yet, keeps the user's engine and is not ready.
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::needsLanguage; }, 20000))
            << qPrintable(viewModel->state().description());
        EXPECT_FALSE(states.contains(QStringLiteral("idle"))) << statesSeen();
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")),
                  QStringLiteral("apple_speech_analyzer"));
        ASSERT_TRUE(viewModel->downloads().languageGap());
        EXPECT_EQ(viewModel->downloads().languageGap()->languageCode, desktopLanguage);
        EXPECT_EQ(viewModel->downloads().languageGap()->installedLanguage, TranscriptionLanguage::english);
        EXPECT_EQ(viewModel->downloads().languageGap()->downloadEngine, EngineType::fluidAudio);

        // The dictation key is refused with those words: nothing is recorded.
        QStringList refusals;
        QObject::connect(viewModel.get(), &AppViewModel::startRefused, &watching,
                         [&refusals](const QString& reason, const QString&) { refusals << reason; });
        connectHotkeys();
        keyboard.press(XK_Super_R);
        ASSERT_TRUE(waitUntil([&] { return !refusals.isEmpty(); }, 15000)) << statesSeen();
        keyboard.release(XK_Super_R);
        EXPECT_EQ(refusals.first(), viewModel->downloads().languageGap()->text());
        EXPECT_FALSE(viewModel->recorder().isRecording());
        EXPECT_EQ(viewModel->state(), AppState::needsLanguage);
        EXPECT_TRUE(endings.empty());

        // The way out the user takes: dictate in English, which the
        // installed engine has.
        viewModel->dictateInInstalledLanguage();
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionLanguage")), QStringLiteral("en"));
    }
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 20000))
        << qPrintable(viewModel->state().description());
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")),
              QStringLiteral("apple_speech_analyzer"));
    if (!hotkeys) connectHotkeys();

    // Hold the dictation key while the recording plays into the microphone.
    ASSERT_NO_FATAL_FAILURE(holdHotkeyWhilePlaying(*padded));
    ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
    ASSERT_EQ(endings, std::vector<bool>{true});
    EXPECT_EQ(viewModel->state(), AppState::idle);
    EXPECT_FALSE(viewModel->error());
    EXPECT_TRUE(states.contains(QStringLiteral("transcribing")));
    EXPECT_TRUE(states.contains(QStringLiteral("injecting")));

    // What the engine heard, as the flow log has it.
    const QStringList log = flowLogMessages();
    const std::optional<QString> rawLine = messageStartingWith(log, QStringLiteral("[3/7] Raw text: \""));
    ASSERT_TRUE(rawLine) << qPrintable(log.join(QLatin1Char('\n')));

    // The text arrives in the field exactly as the controller pasted it.
    ASSERT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
    const QString pasted = field.text();
    EXPECT_EQ(field.history(), QStringList{pasted}) << "the text arrived in pieces or twice";
    EXPECT_EQ(viewModel->lastInjectedText(), pasted);

    // The history holds the dictation once, with the engine's own words.
    HistoryContext* history = viewModel->historyContext();
    ASSERT_TRUE(history);
    const std::vector<TranscriptionRecordPtr> records = history->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
    ASSERT_EQ(records.size(), 1u);
    const TranscriptionRecordPtr& record = records.front();
    EXPECT_EQ(record->text(), pasted);
    ASSERT_TRUE(record->originalText()) << "the pasted text differs from the transcript, the original is kept";
    const QString raw = *record->originalText();
    EXPECT_EQ(*rawLine, QStringLiteral("[3/7] Raw text: \"") + raw.left(100) + QLatin1Char('"'));
    EXPECT_GT(record->duration(), 1.0);

    // The transcript is the engine's, word for word: the pipeline only sets
    // the casing and adds the sentence end. This engine writes no casing, so
    // its lower-case start is no sign of a fragment: the field's empty text
    // (a sentence start) gets a capital and the text a full stop.
    ASSERT_FALSE(raw.trimmed().isEmpty());
    EXPECT_EQ(raw, raw.trimmed());
    // The text the pipeline published, before the sentence end.
    const QString published = raw.left(1).toUpper() + raw.mid(1);
    EXPECT_EQ(pasted, published + (published.back().isLetterOrNumber() ? QStringLiteral(". ") : QStringLiteral(" ")));
    EXPECT_FALSE(log.contains(QString::fromUtf8("[POSTFIX] suppressed — raw ASR signalled a fragment (lowercase initial)")));
    const double errorRate = wordErrorRate(words(QString::fromLatin1(speech.reference)), words(pasted));
    std::printf("reference: %s\npasted:    %s\nword error rate %.1f %%\n", speech.reference, qPrintable(pasted),
                100.0 * errorRate);
    EXPECT_LT(errorRate, speech.errorBound);

    // One line in the transcript file, with the keys of the format.
    FileOutputService::shared().drain();
    QFile transcript(transcriptFile);
    ASSERT_TRUE(transcript.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = transcript.readAll().split('\n');
    ASSERT_EQ(lines.size(), 2) << "one line and its line end";
    EXPECT_TRUE(lines[1].isEmpty());
    QJsonParseError parse;
    const QJsonObject line = QJsonDocument::fromJson(lines[0], &parse).object();
    ASSERT_EQ(parse.error, QJsonParseError::NoError) << lines[0].toStdString();
    const QString timestamp = line.value("timestamp").toString();
    EXPECT_TRUE(QDateTime::fromString(timestamp, Qt::ISODate).isValid()) << timestamp.toStdString();
    // Compact, keys sorted, the history's duration and the target language.
    const auto json = [](const QString& text) {
        return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    };
    const QByteArray expected = "{\"duration_ms\":" + QByteArray::number(qint64(record->duration() * 1000.0)) +
                                ",\"language\":" + json(viewModel->targetLanguage()) +
                                ",\"processed\":true,\"processing_types\":[],\"raw_text\":" + json(raw) +
                                ",\"text\":" + json(pasted) + ",\"timestamp\":" + json(timestamp) + "}";
    EXPECT_EQ(lines[0].toStdString(), expected.toStdString());

    // The flow log walks through the seven steps in order and closes with
    // the summary of the session.
    ASSERT_TRUE(viewModel->engine().transcriptionEngine());
    const QString engine = viewModel->engine().transcriptionEngine()->displayName();
    const QStringList steps = {
        QStringLiteral(">>> startRecording ENTER"),
        QStringLiteral(">>> stopRecordingAndTranscribe ENTER"),
        QStringLiteral("[CONFIG] Engine: ") + engine,
        QStringLiteral("[1/7] Stopping audio recorder..."),
        QStringLiteral("[1/7] Audio recorder stopped [elapsed: "),
        QStringLiteral("[2/7] Initializing transcription engine..."),
        QStringLiteral("[2/7] Engine initialized [elapsed: "),
        QStringLiteral("[3/7] Starting transcription with ") + engine + QStringLiteral(" (apple_speech_analyzer)"),
        QStringLiteral("[3/7] Transcription complete [elapsed: "),
        QStringLiteral("[3/7] Raw text: "),
        QStringLiteral("[4/7] Validating language (detected: en)..."),
        QStringLiteral("[4/7] Language validation done [elapsed: "),
        QStringLiteral("[CARET] startsSentence=true textAfter=false"),
        QStringLiteral("[PIPELINE] [5/7] Auto-translate"),
        QStringLiteral("[PIPELINE] [6/7] Auto-correct (beforePreview)"),
        QStringLiteral("[7/7] Injecting text directly (skipPreview=true)..."),
        QStringLiteral("[INJECT] Injection successful"),
        QStringLiteral("[7/7] Text injected [elapsed: "),
        QStringLiteral("[SUMMARY] Total: "),
        QStringLiteral("[SUMMARY]   Recording: "),
        QStringLiteral("[SUMMARY]   Transcription: "),
        QStringLiteral("[SUMMARY]   Processing: "),
        QStringLiteral("[SUMMARY]   Injection: "),
        QStringLiteral("[SUMMARY] Final text: ") + QString::number(published.size()) + QStringLiteral(" chars"),
        QStringLiteral("[DEBUG] Audio file preserved for analysis: "),
        QStringLiteral("<<< stopRecordingAndTranscribe COMPLETE [elapsed: "),
        QStringLiteral("========== SESSION S001 END (SUCCESS) =========="),
    };
    const QStringList missing = missingOrOutOfOrder(log, steps);
    EXPECT_TRUE(missing.isEmpty()) << "missing or out of order:\n  " << missing.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nflow log:\n" << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(indexOfPrefix(log, QStringLiteral("[ABORT]")), -1);
    // The summary's transcription time is the engine's, also in the step line.
    static const QRegularExpression seconds(QStringLiteral("([0-9]+\\.[0-9]+)s"));
    const std::optional<QString> summaryTranscription = messageStartingWith(log, QStringLiteral("[SUMMARY]   Transcription: "));
    ASSERT_TRUE(summaryTranscription);
    EXPECT_GT(seconds.match(*summaryTranscription).captured(1).toDouble(), 0.0);

    // With the flow log on, the recording stays for analysis.
    const std::optional<QString> preserved = messageStartingWith(log, QStringLiteral("[DEBUG] Audio file preserved for analysis: "));
    ASSERT_TRUE(preserved && viewModel->lastRecordingURL());
    EXPECT_TRUE(QFileInfo::exists(*viewModel->lastRecordingURL()));
    EXPECT_TRUE(preserved->endsWith(QFileInfo(*viewModel->lastRecordingURL()).fileName()));
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("analytics_total_sessions")), 1);
}

// ---------------------------------------------------------------------------
// The Parakeet engine on the whole road: its model from a model hub on
// 127.0.0.1 that serves the generated Parakeet TDT export (it hears tones:
// support/parakeet_fixture.h), downloaded, verified and loaded by the
// controller, then a dictation of the "hello world" recording.

namespace {

namespace fixture = parakeet_fixture;
using hubtest::Behaviour;
using hubtest::HubServer;

const auto& kExportOnTheHub = kParakeetExportOnTheHub;
const QString& kListingPath = kParakeetListingPath;
const QString& kFilePrefix = kParakeetFilePrefix;
QByteArray generatedFile(const char* name) { return generatedParakeetFile(name); }

class ParakeetDictationEndToEnd : public DesktopDictation {
protected:
    void SetUp() override {
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(hub.listening());
        const std::optional<QString> padded = parakeetHelloWorld(folder.path());
        ASSERT_TRUE(padded) << "the recording could not be written or padded";
        helloWorld = *padded;
    }

    // The export on `server`, which the program's settings then name as
    // the model hub.
    static void serveExport(HubServer& server, const QByteArray& encoder = QByteArray()) {
        serveParakeetExport(server, encoder);
    }

    // The repository files the program asked the hub for, in order.
    static QStringList requestedFiles(const HubServer& server) {
        QStringList names;
        for (const hubtest::SeenRequest& request : server.requests())
            if (request.path.startsWith(kFilePrefix)) names << request.path.mid(kFilePrefix.size());
        return names;
    }

    // The first launch of a user who chose Parakeet: onboarding keeps the
    // choice and asks for its model.
    void launchChoosingParakeet() {
        defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
        launch();
        viewModel->applyOnboardingDefaults();
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::needsModelDownload; }, 20000))
            << qPrintable(viewModel->state().description());
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), QStringLiteral("fluidaudio"));
    }

    HubServer hub;
    QString helloWorld;  // the "hello world" recording with half a second of silence at both ends
};

}  // namespace

TEST_F(ParakeetDictationEndToEnd, TheDownloadedModelDictatesHelloWorldIntoTheFocusedField) {
    ASSERT_NO_FATAL_FAILURE(serveExport(hub));
    useSettings(QStringLiteral("en"), true);
    ASSERT_NO_FATAL_FAILURE(openHistoryStore());
    TextField field;
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";
    ASSERT_NO_FATAL_FAILURE(launchChoosingParakeet());
    useSettings(QStringLiteral("en"), true);

    // The download: the required files fetched from the repository,
    // verified, and the model set loaded for the engine.
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(viewModel->downloads().downloadModel());
    const qint64 downloadMs = clock.elapsed();
    ASSERT_EQ(viewModel->state(), AppState::idle) << qPrintable(viewModel->downloads().downloadError().value_or(QString()));
    EXPECT_FALSE(viewModel->downloads().downloadError());
    EXPECT_FALSE(viewModel->error());
    EXPECT_TRUE(states.contains(AppState::downloading(0.0).description())) << statesSeen();
    EXPECT_EQ(hub.countRequests(kListingPath), 1);
    EXPECT_EQ(requestedFiles(hub), ModelDownloadManager::requiredFiles());
    const QString modelFolder = viewModel->modelDownloadManager().modelDirectory();
    EXPECT_TRUE(viewModel->modelDownloadManager().isModelComplete());
    for (const HubFile& file : kExportOnTheHub) {
        const QString path = modelFolder + QLatin1Char('/') + QString::fromLatin1(file.name);
        if (ModelDownloadManager::requiredFiles().contains(QString::fromLatin1(file.name)))
            EXPECT_EQ(readFileBytes(path), generatedFile(file.generated)) << file.name;
        else
            EXPECT_FALSE(QFileInfo::exists(path)) << file.name;
    }
    ASSERT_TRUE(viewModel->engine().asrModels());
    EXPECT_EQ(viewModel->engine().asrModels()->folder(), modelFolder);

    // A held-key dictation of "hello world", the recording started a second
    // before the playback (the first moments of a playback into the virtual
    // microphone are lost).
    connectHotkeys();
    ConsoleCapture console;
    const EngineLogReader engineLog;
    ASSERT_NO_FATAL_FAILURE(holdHotkeyWhilePlaying(helloWorld, 1000));
    clock.restart();
    ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
    const qint64 stopToEndMs = clock.elapsed();
    ASSERT_EQ(endings, std::vector<bool>{true}) << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
    EXPECT_EQ(viewModel->state(), AppState::idle);
    EXPECT_FALSE(viewModel->error());

    // The engine that made it: the Parakeet engine over the downloaded set.
    const auto engine = std::dynamic_pointer_cast<FluidAudioEngine>(viewModel->engine().transcriptionEngine());
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->isModelLoaded());
    EXPECT_EQ(engine->preloadedModels(), viewModel->engine().asrModels());
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] TranscriptionEngine: Creating FluidAudioEngine with preloaded models")));

    // The text arrives in the field once, as the clean-up made it: the
    // field's empty text is a sentence start, so the text gets its capital;
    // the Parakeet models write casing and punctuation, so a transcript that
    // begins in lower case is a fragment the speaker goes on with, and gets
    // no full stop, only the space before what follows.
    const QString expected = QStringLiteral("Hello world ");
    ASSERT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
    EXPECT_EQ(field.text(), expected);
    EXPECT_EQ(field.history(), QStringList{expected}) << "the text arrived in pieces or twice";
    EXPECT_EQ(viewModel->lastInjectedText(), expected);

    // The history holds the dictation with the engine's own words.
    HistoryContext* history = viewModel->historyContext();
    ASSERT_TRUE(history);
    const std::vector<TranscriptionRecordPtr> records = history->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front()->text(), expected);
    EXPECT_EQ(records.front()->originalText(), fixture::kHelloWorldText);
    EXPECT_GT(records.front()->duration(), 2.56) << "the whole recording, with the second before it";

    // The flow log walks the seven steps with the Parakeet engine.
    const QStringList log = flowLogMessages();
    const QStringList steps = {
        QStringLiteral(">>> startRecording ENTER"),
        QStringLiteral(">>> stopRecordingAndTranscribe ENTER"),
        QStringLiteral("[1/7] Audio recorder stopped [elapsed: "),
        QStringLiteral("[2/7] Initializing transcription engine..."),
        QStringLiteral("[2/7] Engine initialized [elapsed: "),
        QStringLiteral("[3/7] Starting transcription with Parakeet (fluidaudio)"),
        QStringLiteral("[3/7] Transcription complete [elapsed: "),
        QStringLiteral("[3/7] Raw text: \"hello world\""),
        QStringLiteral("[4/7] Validating language (detected: en)..."),
        QStringLiteral("[CARET] startsSentence=true textAfter=false"),
        QStringLiteral("[7/7] Injecting text directly (skipPreview=true)..."),
        QString::fromUtf8("[POSTFIX] suppressed — raw ASR signalled a fragment (lowercase initial)"),
        QStringLiteral("[INJECT] Final text to inject: Hello world "),
        QStringLiteral("[INJECT] Injection successful"),
        QStringLiteral("[SUMMARY] Final text: 11 chars"),
        QStringLiteral("<<< stopRecordingAndTranscribe COMPLETE [elapsed: "),
        QStringLiteral("========== SESSION S001 END (SUCCESS) =========="),
    };
    const QStringList missing = missingOrOutOfOrder(log, steps);
    EXPECT_TRUE(missing.isEmpty()) << "missing or out of order:\n  " << missing.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nflow log:\n" << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(indexOfPrefix(log, QStringLiteral("[ABORT]")), -1);
    // The engine's own steps: one pass over the recording, the model set
    // already there.
    EXPECT_TRUE(engineLog.contains(QStringLiteral("[E3] Single-pass transcription ("))) << qPrintable(engineLog.text());
    EXPECT_TRUE(engineLog.contains(QStringLiteral("<<< FluidAudioEngine.transcribe COMPLETE (text: hello world...)")));
    std::printf("download %lld ms, key release to the end of the dictation %lld ms\n", qlonglong(downloadMs),
                qlonglong(stopToEndMs));
}

TEST_F(ParakeetDictationEndToEnd, RefusedModelFilesLeaveTheEngineUnavailableAndLoseNoRecording) {
    ASSERT_NO_FATAL_FAILURE(serveExport(hub));
    useSettings(QStringLiteral("en"), true);
    ASSERT_NO_FATAL_FAILURE(openHistoryStore());
    ASSERT_NO_FATAL_FAILURE(launchChoosingParakeet());
    useSettings(QStringLiteral("en"), true);
    const QString modelFolder = viewModel->modelDownloadManager().modelDirectory();

    // Files the hub sends wrong are refused, one download after the other.
    const struct {
        const char* name;
        const char* file;
        Behaviour behaviour;
        const char* words;     // the published message's key: what the user reads
        const char* recovery;  // the way out offered
        const char* detail;    // what the log line keeps
    } refusals[] = {
        {"a transfer of the encoder cut short", "encoder-model.int8.onnx", Behaviour(Behaviour::Mode::truncate, 1000),
         "download.failure.connection_lost", "checkNetwork", "The network transfer failed"},
        {"a decoder-and-joint model with the wrong hash", "decoder_joint-model.int8.onnx",
         Behaviour(Behaviour::Mode::corrupt), "download.failure.damaged_file", "retry",
         "A downloaded file does not match its checksum: decoder_joint-model.int8.onnx"},
    };
    bool first = true;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        for (const HubFile& file : kExportOnTheHub) hub.setBehaviour(QString::fromLatin1(file.name), Behaviour());
        hub.setBehaviour(QString::fromLatin1(refusal.file), refusal.behaviour);
        const int requestsBefore = hub.countRequests(kFilePrefix + QString::fromLatin1(refusal.file));
        const SystemLogCapture systemLog;
        if (first) QCoro::waitFor(viewModel->downloads().downloadModel());
        else QCoro::waitFor(viewModel->downloads().retryDownload());
        first = false;
        EXPECT_GT(hub.countRequests(kFilePrefix + QString::fromLatin1(refusal.file)), requestsBefore);
        EXPECT_EQ(viewModel->state(), AppState::needsModelDownload);
        ASSERT_TRUE(viewModel->downloads().downloadError());
        const QString words = L10n::string(QString::fromLatin1(refusal.words));
        EXPECT_TRUE(viewModel->downloads().downloadError()->contains(words)) << qPrintable(*viewModel->downloads().downloadError());
        EXPECT_FALSE(viewModel->downloads().downloadError()->contains(QString::fromLatin1(refusal.detail)))
            << "the technical detail is the log's: " << qPrintable(*viewModel->downloads().downloadError());
        EXPECT_FALSE(viewModel->downloads().downloadError()->contains(QString::fromLatin1(refusal.file)))
            << "the file's name stays in the log";
        EXPECT_EQ(viewModel->downloads().downloadErrorRecovery(), QString::fromLatin1(refusal.recovery));
        EXPECT_FALSE(systemLog.messages().filter(QStringLiteral("Model download failed: ")).filter(QString::fromLatin1(refusal.detail)).isEmpty())
            << qPrintable(systemLog.messages().join(u'\n'));
        EXPECT_EQ(viewModel->error(), TalvoError(TalvoError::modelDownloadFailed));
        EXPECT_FALSE(viewModel->modelDownloadManager().isModelComplete());
        EXPECT_FALSE(QFileInfo::exists(modelFolder)) << "nothing that looks like a model";
        EXPECT_FALSE(viewModel->engine().asrModels());
    }

    // The Parakeet engine cannot be brought up: its own fetch of the model
    // meets the same refusal, which is its reason.
    std::optional<TranscriptionError> initialisation;
    const auto initialise = [](AppViewModel* vm, std::optional<TranscriptionError>* out) -> QCoro::Task<> {
        try {
            co_await vm->engine().initializeTranscriptionEngine(EngineType::fluidAudio);
        } catch (const TranscriptionErrorException& e) {
            *out = e.error();
        }
    };
    QCoro::waitFor(initialise(viewModel.get(), &initialisation));
    ASSERT_TRUE(initialisation) << "the engine came up without its model";
    EXPECT_EQ(initialisation->kind(), TranscriptionError::Kind::modelLoadFailed);
    // The user reads the download's plain words; the log, the file refused.
    EXPECT_TRUE(initialisation->errorDescription().contains(L10n::string(QStringLiteral("download.failure.damaged_file"))))
        << qPrintable(initialisation->errorDescription());
    EXPECT_TRUE(
        initialisation->logDescription().contains(QStringLiteral("does not match its checksum: decoder_joint-model.int8.onnx")))
        << qPrintable(initialisation->logDescription());
    ASSERT_TRUE(viewModel->engine().transcriptionEngine());
    EXPECT_FALSE(viewModel->engine().transcriptionEngine()->isModelLoaded());
    EXPECT_FALSE(viewModel->modelDownloadManager().isModelComplete());
    EXPECT_EQ(viewModel->state(), AppState::needsModelDownload);

    // A hub whose encoder is itself broken (listed as it is served): the
    // files pass their checks, and the speech layer refuses the model.
    HubServer brokenHub;
    ASSERT_TRUE(brokenHub.listening());
    const QByteArray encoder = generatedFile("encoder-model.onnx");
    ASSERT_NO_FATAL_FAILURE(serveExport(brokenHub, encoder.left(encoder.size() / 2)));
    ConsoleCapture console;
    QCoro::waitFor(viewModel->downloads().retryDownload());
    EXPECT_EQ(viewModel->state(), AppState::needsModelDownload);
    ASSERT_TRUE(viewModel->downloads().downloadError());
    // The user reads that the model came but does not load, and is offered
    // its deletion and a new download; the file refused is the log's.
    EXPECT_EQ(viewModel->downloads().downloadError(), L10n::string(QStringLiteral("download.error.invalid_model")));
    EXPECT_EQ(viewModel->downloads().downloadErrorRecovery(), QStringLiteral("clearCache"));
    EXPECT_TRUE(console.lines().join(u'\n').contains(modelFolder + QStringLiteral("/encoder-model.int8.onnx")));
    EXPECT_FALSE(viewModel->engine().asrModels());

    // The next launch finds a complete download and is ready to dictate;
    // the dictation's engine cannot load it. The flow log is off: what the
    // user said must not depend on it to survive.
    EXPECT_TRUE(viewModel->modelDownloadManager().isModelComplete());
    defaults().setBool(QStringLiteral("debugLoggingEnabled"), false);
    launch();
    QCoro::waitFor(viewModel->checkInitialState());
    ASSERT_EQ(viewModel->state(), AppState::idle) << qPrintable(viewModel->state().description());
    connectHotkeys();
    ASSERT_NO_FATAL_FAILURE(holdHotkeyWhilePlaying(helloWorld, 1000));
    ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
    EXPECT_EQ(endings, std::vector<bool>{false});
    EXPECT_EQ(viewModel->state(), AppState::idle);
    ASSERT_TRUE(viewModel->error());
    EXPECT_EQ(viewModel->error()->kind(), TalvoError::Kind::transcriptionFailed);
    // The model is on disk and will not load: said in plain words, the
    // speech layer's own message (with its file) kept for the log.
    const QString told = viewModel->error()->errorDescription();
    ASSERT_TRUE(viewModel->dictationNotice());
    const DictationNotice& notice = *viewModel->dictationNotice();
    EXPECT_EQ(notice.message, L10n::string(QStringLiteral("notice.reason.model_load %@"), {QStringLiteral("Parakeet")}));
    EXPECT_TRUE(told.contains(notice.message)) << qPrintable(told);
    EXPECT_FALSE(told.contains(u'/')) << qPrintable(told);
    EXPECT_TRUE(notice.detail.contains(L10n::string(QStringLiteral("Failed to load model: %@"), {QString()})) &&
                notice.detail.contains(QStringLiteral("encoder-model.int8.onnx")))
        << qPrintable(notice.detail);
    ASSERT_TRUE(viewModel->engine().transcriptionEngine());
    EXPECT_FALSE(viewModel->engine().transcriptionEngine()->isModelLoaded());
    EXPECT_FALSE(viewModel->lastInjectedText());
    const std::vector<TranscriptionRecordPtr> records =
        viewModel->historyContext()->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
    EXPECT_TRUE(records.empty());

    // What the user said is kept where the message says.
    ASSERT_TRUE(viewModel->lastRecordingURL());
    const QString kept = SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed/") +
                         QFileInfo(*viewModel->lastRecordingURL()).fileName();
    EXPECT_TRUE(QFileInfo::exists(kept)) << qPrintable(kept);
    EXPECT_EQ(notice.keptRecording, kept);
    EXPECT_TRUE(told.contains(DictationNotice::keptRecordingSentence())) << qPrintable(told);
    EXPECT_FALSE(QFileInfo::exists(*viewModel->lastRecordingURL())) << "moved, not copied";
}

// ---------------------------------------------------------------------------
// A profile that proofreads on the local Gemma model, on the whole road: the
// Parakeet engine (as above) hears the tones of the Gemma export's planted
// dictation, the text field's profile asks for a proofread on the local model,
// and the recording start loads that model, downloading it from a second hub
// on 127.0.0.1 that serves the generated Gemma export
// (support/gemma_fixture.h), whose answer to that dictation is planted.

namespace {

namespace gemma = gemma_fixture;

// What the Parakeet engine hears and what the dictation pastes without a
// proofread: the clean-up gives it its capital and, as a lower-case start is
// a fragment, only the space before what follows.
const QString kDictatedText = QString::fromUtf8(gemma::kProofreadDictation);
const QString kUnproofreadText = QStringLiteral("Hello world murmela world hello murmela hello world ");

class ProofreadDictationEndToEnd : public ParakeetDictationEndToEnd {
protected:
    void SetUp() override {
        ParakeetDictationEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(gemmaHub.listening());
        gemmaHub.setCommit(hubtest::kCommit);
        // The tokens of the planted dictation's words, "hello", "world" and "murmela".
        std::vector<std::int32_t> tokens;
        for (const QString& word : kDictatedText.split(QLatin1Char(' '))) {
            const std::vector<std::int32_t> spoken = word == QLatin1String("hello")   ? std::vector<std::int32_t>{fixture::hel, fixture::lo}
                                                     : word == QLatin1String("world") ? std::vector<std::int32_t>{fixture::wor, fixture::ld}
                                                     : word == QLatin1String("murmela")
                                                         ? std::vector<std::int32_t>{fixture::mur, fixture::me, fixture::la}
                                                         : std::vector<std::int32_t>{};
            ASSERT_FALSE(spoken.empty()) << "the Parakeet export cannot say " << word.toStdString();
            tokens.insert(tokens.end(), spoken.begin(), spoken.end());
        }
        const QString recording = folder.filePath(QStringLiteral("proofread-dictation.wav"));
        QString error;
        ASSERT_TRUE(fixture::writeWav(recording, fixture::recording(tokens), fixture::kSampleRate, &error))
            << qPrintable(error);
        const std::optional<QString> padded = paddedCopy(recording, folder.path());
        ASSERT_TRUE(padded) << "sox could not pad the recording";
        dictation = *padded;
    }

    void TearDown() override {
        ParakeetDictationEndToEnd::TearDown();
        AppRulesEngine::shared().setRules({});
        MLXLLMEngine::shared().unload();
    }

    // The Gemma export on the second hub; `corrupt` is sent with one byte
    // changed, against the sum the listing gives.
    void serveGemma(const QString& corrupt = QString()) {
        for (const QString& name : gemma::modelFiles()) {
            const QByteArray body = readFileBytes(gemma::modelFolder() + QLatin1Char('/') + name);
            ASSERT_FALSE(body.isEmpty()) << name.toStdString();
            gemmaHub.addFile(name, body, name.startsWith(QLatin1String("onnx/")));
        }
        if (!corrupt.isEmpty()) gemmaHub.setBehaviour(corrupt, Behaviour(Behaviour::Mode::corrupt));
    }

    // The Parakeet model downloaded by the controller from the first hub, the
    // text field in front with its profile (`withProfile`): proofread on the
    // local model, the fixture's model named; without it, profiles off and
    // the settings' automatic correction on. From here on the program's hub
    // is the second one.
    void prepare(TextField& field, bool withProfile = true) {
        ASSERT_NO_FATAL_FAILURE(serveExport(hub));
        useSettings(QStringLiteral("en"), true);
        ASSERT_NO_FATAL_FAILURE(openHistoryStore());
        ASSERT_TRUE(field.start()) << "the text field did not get the focus";
        ASSERT_NO_FATAL_FAILURE(launchChoosingParakeet());
        useSettings(QStringLiteral("en"), true);
        QCoro::waitFor(viewModel->downloads().downloadModel());
        ASSERT_EQ(viewModel->state(), AppState::idle) << qPrintable(viewModel->downloads().downloadError().value_or(QString()));

        std::optional<QString> application;
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::optional<RunningApplication> front = Workspace::frontmostApplication();
                if (!front || front->processIdentifier != field.processId()) return false;
                application = front->bundleIdentifier;
                return true;
            },
            8000))
            << "the text field is not the frontmost application";
        ASSERT_TRUE(application && !application->isEmpty());
        defaults().setString(ModelHubDownloader::baseURLKey, gemmaHub.base());
        if (!withProfile) {
            AppRulesEngine::shared().setEnabled(false);
            defaults().setBool(QStringLiteral("autoCorrectEnabled"), true);
            return;
        }
        AppRewriteRule rule;
        rule.id = QUuid::createUuid();
        rule.bundleID = *application;
        rule.displayName = *application;
        rule.action = RuleAction::proofread();
        rule.engineOverride = RewriteEngineChoice::mlxGemma4;
        rule.mlxModelOverride = rawValue(MLXModelChoice::gemma4_e2b);
        AppRulesEngine::shared().setRules({rule});
        AppRulesEngine::shared().setEnabled(true);
    }

    // A held-key dictation of the recording, which succeeds; what the field
    // received (once, in one piece).
    QString dictate(TextField& field) {
        connectHotkeys();
        holdHotkeyWhilePlaying(dictation, 1000);
        if (HasFatalFailure()) return QString();
        EXPECT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
        EXPECT_EQ(endings, std::vector<bool>{true})
            << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
        EXPECT_EQ(viewModel->state(), AppState::idle);
        EXPECT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
        EXPECT_EQ(field.history(), QStringList{field.text()}) << "the text arrived in pieces or twice";
        EXPECT_EQ(viewModel->lastInjectedText(), field.text());
        const std::vector<TranscriptionRecordPtr> records =
            viewModel->historyContext()->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
        EXPECT_EQ(records.size(), 1u);
        if (!records.empty()) {
            EXPECT_EQ(records.front()->text(), field.text());
            EXPECT_EQ(records.front()->originalText(), kDictatedText) << "the engine's own words are kept";
        }
        return field.text();
    }

    // Nothing of the local model stays: not resident, nothing marked as a
    // download.
    static void expectNoLocalModel() {
        const MLXLLMEngine& engine = MLXLLMEngine::shared();
        EXPECT_NE(engine.loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);
        EXPECT_FALSE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
        EXPECT_FALSE(QFileInfo::exists(MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b) + QLatin1Char('/') +
                                       MLXLLMEngine::completionMarkerName));
    }

    // The dictation with the local model out of reach: the field gets the
    // text as said, and the flow log tells the load's failure (with
    // `reason` in it) and that the proofread kept the raw text.
    void expectPastedAsSaid(TextField& field, const QString& reason) {
        const QString pasted = dictate(field);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(pasted, kUnproofreadText);
        expectNoLocalModel();

        const QStringList log = flowLogMessages();
        const QStringList missing = missingOrOutOfOrder(
            log, {
                     QStringLiteral("[3/7] Raw text: \"") + kDictatedText + QLatin1Char('"'),
                     QStringLiteral("[DISPATCH] proofread target=en engine=mlxGemma4 bypassCleanlinessGate=true"),
                     QStringLiteral("[AUTOCORRECT-MLX] load failed: "),
                     QString::fromUtf8("[DISPATCH] proofread failed — "),
                     QStringLiteral("[INJECT] Final text to inject: ") + kUnproofreadText,
                     QStringLiteral("========== SESSION S001 END (SUCCESS) =========="),
                 });
        EXPECT_TRUE(missing.isEmpty()) << "missing or out of order:\n  "
                                       << missing.join(QStringLiteral("\n  ")).toStdString() << "\nflow log:\n"
                                       << log.join(QLatin1Char('\n')).toStdString();
        const std::optional<QString> loadFailure = messageStartingWith(log, QStringLiteral("[AUTOCORRECT-MLX] load failed: "));
        ASSERT_TRUE(loadFailure);
        EXPECT_TRUE(loadFailure->contains(reason)) << qPrintable(*loadFailure);
        const std::optional<QString> dispatch = messageStartingWith(log, QString::fromUtf8("[DISPATCH] proofread failed — "));
        ASSERT_TRUE(dispatch);
        EXPECT_TRUE(dispatch->endsWith(QString::fromUtf8(" — returning raw text"))) << qPrintable(*dispatch);
        EXPECT_EQ(indexOfPrefix(log, QStringLiteral("[AUTOCORRECT-MLX] done — ")), -1) << "no answer was taken";
    }

    HubServer gemmaHub;
    QString dictation;  // the recording of the planted dictation, padded
};

const QString kGemmaListing = QStringLiteral("/api/models/") +
                              MLXLLMEngine::modelConfiguration(MLXModelChoice::gemma4_e2b).identifier +
                              QStringLiteral("/tree/");

}  // namespace

TEST_F(ProofreadDictationEndToEnd, TheProfilesLocalModelProofreadIsPasted) {
    ASSERT_NO_FATAL_FAILURE(serveGemma());
    TextField field;
    ASSERT_NO_FATAL_FAILURE(prepare(field));
    ASSERT_FALSE(MLXLLMEngine::shared().isDownloaded(MLXModelChoice::gemma4_e2b));

    const QString pasted = dictate(field);
    ASSERT_FALSE(HasFatalFailure());
    const QString answer = QString::fromUtf8(gemma::kProofreadAnswer);
    EXPECT_EQ(pasted, answer + QLatin1Char(' '));

    // The model came from the second hub, verified, and is resident.
    const MLXLLMEngine& engine = MLXLLMEngine::shared();
    EXPECT_EQ(engine.loadState().kind, MLXLLMEngine::LoadState::Kind::loaded) << qPrintable(engine.loadState().message);
    EXPECT_EQ(engine.currentModel(), MLXModelChoice::gemma4_e2b);
    EXPECT_TRUE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
    EXPECT_GE(gemmaHub.countRequests(kGemmaListing), 1);
    const QString modelFolder = MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b);
    for (const QString& name : gemma::modelFiles())
        EXPECT_EQ(readFileBytes(modelFolder + QLatin1Char('/') + name),
                  readFileBytes(gemma::modelFolder() + QLatin1Char('/') + name))
            << name.toStdString();

    const QStringList log = flowLogMessages();
    const QStringList missing = missingOrOutOfOrder(
        log, {
                 QStringLiteral("[3/7] Raw text: \"") + kDictatedText + QLatin1Char('"'),
                 QStringLiteral("[RULES] resolved action=proofread engine=mlxGemma4 mlxModel=gemma4_e2b"),
                 QStringLiteral("[DISPATCH] proofread target=en engine=mlxGemma4 bypassCleanlinessGate=true"),
                 QStringLiteral("[AUTOCORRECT-MLX] start — lang="),
                 QStringLiteral("[AUTOCORRECT-MLX] cleanliness gate bypassed — proofread is the explicit rules-engine action"),
                 QStringLiteral("[AUTOCORRECT-MLX] done — inference="),
                 QStringLiteral("[INJECT] Final text to inject: ") + answer,
                 QStringLiteral("[INJECT] Injection successful"),
                 QStringLiteral("========== SESSION S001 END (SUCCESS) =========="),
             });
    EXPECT_TRUE(missing.isEmpty()) << "missing or out of order:\n  " << missing.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nflow log:\n" << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(indexOfPrefix(log, QStringLiteral("[DISPATCH] proofread failed")), -1);
    EXPECT_EQ(indexOfPrefix(log, QStringLiteral("[ABORT]")), -1);
}

// The model is not on disk and the hub has no such repository: the
// proofread cannot load it, says why, and the dictation is pasted as said.
TEST_F(ProofreadDictationEndToEnd, WithoutTheLocalModelTheDictationIsPastedAsSaid) {
    TextField field;
    ASSERT_NO_FATAL_FAILURE(prepare(field));
    ASSERT_NO_FATAL_FAILURE(expectPastedAsSaid(field, QString()));
    EXPECT_GE(gemmaHub.countRequests(kGemmaListing), 1) << "the load asked the hub";
}

// Without a profile the settings' automatic correction proofreads on the
// system language model, which here is the local Gemma model once it is on
// disk: the recording start warms it (loads it), the proofread waits for
// that load and its answer is pasted.
TEST_F(ProofreadDictationEndToEnd, WithoutAProfileTheSystemModelsProofreadIsPasted) {
    ASSERT_NO_FATAL_FAILURE(serveGemma());
    TextField field;
    ASSERT_NO_FATAL_FAILURE(prepare(field, false));
    // The user downloaded the model earlier; it is on disk, not resident.
    QCoro::waitFor(MLXLLMEngine::shared().load(MLXModelChoice::gemma4_e2b));
    MLXLLMEngine::shared().unload();
    ASSERT_TRUE(TextProcessingService::availability().isAvailable());
    const QString gemmaFiles =
        QStringLiteral("/") + MLXLLMEngine::modelConfiguration(MLXModelChoice::gemma4_e2b).identifier;
    const int requests = gemmaHub.countRequests(kGemmaListing) + gemmaHub.countRequests(gemmaFiles);

    const QString pasted = dictate(field);
    ASSERT_FALSE(HasFatalFailure());
    const QString answer = QString::fromUtf8(gemma::kProofreadAnswer);
    EXPECT_EQ(pasted, answer + QLatin1Char(' '));
    EXPECT_EQ(gemmaHub.countRequests(kGemmaListing) + gemmaHub.countRequests(gemmaFiles), requests)
        << "the model was loaded from disk";
    EXPECT_EQ(MLXLLMEngine::shared().loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);

    const QStringList log = flowLogMessages();
    const QStringList missing = missingOrOutOfOrder(
        log, {
                 QStringLiteral("[WARMUP] prewarm() dispatched"),
                 QStringLiteral("[3/7] Raw text: \"") + kDictatedText + QLatin1Char('"'),
                 QStringLiteral("[DISPATCH] proofread target=en engine=global bypassCleanlinessGate=false"),
                 QStringLiteral("[AUTOCORRECT] start — lang="),
                 QStringLiteral("[INJECT] Final text to inject: ") + answer,
                 QStringLiteral("========== SESSION S001 END (SUCCESS) =========="),
             });
    EXPECT_TRUE(missing.isEmpty()) << "missing or out of order:\n  " << missing.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nflow log:\n" << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(TextProcessingService::shared().systemModelNeedsDownload());
}

// Without a profile and with no model on disk, the dictation is pasted as
// said, nothing is downloaded behind the user's back, and the download is
// asked for (the service's flag, which the prompter turns into the question).
TEST_F(ProofreadDictationEndToEnd, WithoutAProfileOrAModelTheDictationIsPastedAsSaidAndTheDownloadOffered) {
    ASSERT_NO_FATAL_FAILURE(serveGemma());
    TextField field;
    ASSERT_NO_FATAL_FAILURE(prepare(field, false));
    TextProcessingService::shared().setSystemModelNeedsDownload(false);
    EXPECT_EQ(TextProcessingService::availability().kind, AppleIntelligenceAvailability::Kind::modelNotReady);

    const QString pasted = dictate(field);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(pasted, kUnproofreadText);
    expectNoLocalModel();
    EXPECT_EQ(gemmaHub.countRequests(kGemmaListing), 0) << "nothing was downloaded unasked";
    EXPECT_TRUE(TextProcessingService::shared().systemModelNeedsDownload());
    TextProcessingService::shared().setSystemModelNeedsDownload(false);
}

// The hub sends a model file other than the one it lists: the download is
// refused, nothing is loaded, and the dictation is pasted as said.
TEST_F(ProofreadDictationEndToEnd, ACorruptModelFileIsRefusedAndTheDictationIsPastedAsSaid) {
    const QString shard = QStringLiteral("onnx/decoder_model_merged_q4.onnx_data");
    ASSERT_NO_FATAL_FAILURE(serveGemma(shard));
    TextField field;
    ASSERT_NO_FATAL_FAILURE(prepare(field));
    ASSERT_NO_FATAL_FAILURE(expectPastedAsSaid(field, QStringLiteral("does not match its checksum: ") + shard));
    EXPECT_GE(gemmaHub.countRequests(QStringLiteral("/") +
                                     MLXLLMEngine::modelConfiguration(MLXModelChoice::gemma4_e2b).identifier +
                                     QStringLiteral("/resolve/")),
              1);
    const MLXLLMEngine::LoadState& state = MLXLLMEngine::shared().loadState();
    EXPECT_EQ(state.kind, MLXLLMEngine::LoadState::Kind::failed);
    EXPECT_EQ(state.message, ModelHubDownloadError(DownloadFailure::hashMismatch).errorDescription());
    EXPECT_FALSE(QFileInfo::exists(MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b) + QLatin1Char('/') + shard))
        << "the refused file is not in the model's folder";
}

// ---------------------------------------------------------------------------
// The caret read on the road

namespace {

QCoro::Task<> readCaret(int deadlineMs, bool* ended) {
    co_await captureCaretContext(deadlineMs);
    *ended = true;
}

}  // namespace

// The Whisper engine on the whole road: the base variant downloaded by the
// model manager from the hub on 127.0.0.1, which serves the generated Whisper
// model folder (it hears tones; the hello tone says "Hello world.").
class WhisperDictationEndToEnd : public DesktopDictation {
protected:
    void SetUp() override {
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(hub.listening());
        ASSERT_NO_FATAL_FAILURE(serveWhisperBaseExport(hub));
        const std::optional<QString> tone = whisperHelloTone(folder.path());
        ASSERT_TRUE(tone) << "the recording could not be written";
        helloWorld = *tone;
    }

    // The model manager's download, as the download window starts it; the
    // failure's text, none when it downloaded.
    static QCoro::Task<std::optional<QString>> download(WhisperModelVariant variant) {
        QCoro::Task<> work = WhisperModelManager::shared().downloadModel(variant);
        try {
            co_await work;
        } catch (const std::exception& e) {
            co_return QString::fromUtf8(e.what());
        }
        co_return std::nullopt;
    }

    HubServer hub;
    QString helloWorld;
};

TEST_F(WhisperDictationEndToEnd, TheDownloadedBaseModelDictatesHelloWorldIntoTheFocusedField) {
    defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("whisperkit"));
    defaults().setString(QStringLiteral("selectedWhisperModel"), QStringLiteral("base"));
    useSettings(QStringLiteral("en"), true);
    ASSERT_NO_FATAL_FAILURE(openHistoryStore());
    TextField field;
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";

    // The download: the export's files fetched from the base repository,
    // verified and recorded.
    const std::optional<QString> failure = QCoro::waitFor(download(WhisperModelVariant::base));
    ASSERT_EQ(failure, std::nullopt) << qPrintable(*failure);
    const QString modelFolder = WhisperModelManager::modelFolderPath(QStringLiteral("base"));
    EXPECT_TRUE(WhisperModelManager::isModelComplete(modelFolder, QStringLiteral("base")));
    EXPECT_TRUE(WhisperModelManager::shared().downloadedModels().contains(WhisperModelVariant::base));
    EXPECT_GE(hub.countRequests(QStringLiteral("/api/models/onnx-community/whisper-base")), 1);
    for (const QString& name : whisper_fixture::modelFiles())
        EXPECT_EQ(readFileBytes(modelFolder + QLatin1Char('/') + name),
                  readFileBytes(whisper_fixture::modelFolder() + QLatin1Char('/') + name))
            << name.toStdString();

    // The first launch of a user who chose Whisper base: onboarding keeps
    // the choice, and the downloaded model makes the controller ready.
    ASSERT_NO_FATAL_FAILURE(launch());
    viewModel->applyOnboardingDefaults();
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 20000))
        << qPrintable(viewModel->state().description());
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), QStringLiteral("whisperkit"));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedWhisperModel")), QStringLiteral("base"));
    useSettings(QStringLiteral("en"), true);

    // A held-key dictation of the hello tone, the recording started a second
    // before the playback.
    connectHotkeys();
    ASSERT_NO_FATAL_FAILURE(holdHotkeyWhilePlaying(helloWorld, 1000));
    ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
    ASSERT_EQ(endings, std::vector<bool>{true}) << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
    EXPECT_EQ(viewModel->state(), AppState::idle);

    // The engine that made it: Whisper over the downloaded folder.
    const auto engine = std::dynamic_pointer_cast<WhisperKitEngine>(viewModel->engine().transcriptionEngine());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->modelVariant(), QStringLiteral("base"));
    EXPECT_TRUE(engine->isModelLoaded());
    EXPECT_EQ(engine->localModelPath(), modelFolder);

    // The field gets the pipeline's text once: the engine's sentence, which
    // starts the field's text, with the space before what follows.
    const QString expected = QStringLiteral("Hello world. ");
    ASSERT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
    EXPECT_EQ(field.text(), expected);
    EXPECT_EQ(field.history(), QStringList{expected}) << "the text arrived in pieces or twice";
    EXPECT_EQ(viewModel->lastInjectedText(), expected);

    HistoryContext* history = viewModel->historyContext();
    ASSERT_TRUE(history);
    const std::vector<TranscriptionRecordPtr> records = history->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front()->text(), expected);
    EXPECT_EQ(records.front()->originalText(), QStringLiteral("Hello world."));

    const QStringList log = flowLogMessages();
    const QStringList steps = {
        QStringLiteral("[3/7] Transcription complete [elapsed: "),
        QStringLiteral("[3/7] Raw text: \"Hello world.\""),
        QStringLiteral("[INJECT] Final text to inject: ") + expected,
        QStringLiteral("[INJECT] Injection successful"),
        QStringLiteral("========== SESSION S001 END (SUCCESS) =========="),
    };
    const QStringList missing = missingOrOutOfOrder(log, steps);
    EXPECT_TRUE(missing.isEmpty()) << "missing or out of order:\n  " << missing.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nflow log:\n" << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(indexOfPrefix(log, QStringLiteral("[ABORT]")), -1);
}

// The pipeline waits for the caret context before it goes on to the paste:
// the read must end within its deadline (with a context or without one)
// whatever the order in which the reading thread and the waiting dictation
// get to run, or the dictation never leaves "transcribing". On a busy
// machine the reading thread often finishes before the dictation has begun
// to wait for it; here every processor is kept busy meanwhile.
TEST(CaretReadOnTheRoad, EndsWithinItsDeadlineOnABusyMachine) {
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // No desktop to read from: each read answers "none" at once.
    qunsetenv("DISPLAY");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&busy] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    int hung = 0;
    const int attempts = 1000;
    for (int attempt = 0; attempt < attempts && hung == 0; ++attempt) {
        bool ended = false;
        QCoro::Task<> read = readCaret(100, &ended);
        if (!waitUntil([&] { return ended; }, 3000)) ++hung;
    }
    busy = false;
    for (std::thread& t : load) t.join();
    qputenv("DISPLAY", display);
    if (bus.isEmpty()) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    EXPECT_EQ(hung, 0) << "a read with a 100 ms deadline had not ended after 3 s";
}

// Measured word error rates through the virtual microphone are printed by the
// test; the bounds leave a margin over them for a model package update.
INSTANTIATE_TEST_SUITE_P(Recordings, DictationEndToEnd,
                         ::testing::Values(Speech{"sense_and_sensibility_01_austen_64kb-0920",
                                                  "had he married a more a amiable woman he might have been made still "
                                                  "more respectable than he was",
                                                  0.35},
                                           Speech{"sense_and_sensibility_01_austen_64kb-0930",
                                                  "he might even have been made amiable himself", 0.35, true}),
                         [](const ::testing::TestParamInfo<Speech>& info) {
                             return QString::fromLatin1(info.param.id).section(QLatin1Char('-'), -1).toStdString();
                         });
