// The Parakeet engine over the real speech layer (ONNX Runtime) and the
// generated Parakeet TDT export that hears tones (support/parakeet_fixture.h):
// the engine the factory makes for this system transcribes real WAV files
// through the real front end, encoder, decoder-and-joint network and greedy
// decoding, and reports the call's figures, its diagnostics record and its
// engine-log lines; recordings at other rates and channel counts are
// converted on read; a recording longer than one pass goes the chunked road
// and keeps every word once; a broken model folder is a load failure that
// names the file and leaves the engine unloaded.

#include "engines/scripted_parakeet_runtime.h"

#include "engines/engine_log_reader.h"
#include "engines/engine_runtime_availability.h"
#include "engines/fluid_audio_engine.h"
#include "engines/transcription_engine_factory.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "platform/user_defaults.h"
#include "support/parakeet_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>

using namespace parakeettest;

namespace {

namespace fixture = parakeet_fixture;

UserDefaults& defaults() { return UserDefaults::standard(); }

// The generated joint gives a token whose tone sounds the logit 4 + 0.5 × id,
// the blank 3 and the other eight entries 0: the confidence of each token of
// "hello world", and their mean is the recognition's confidence.
float helloWorldConfidence() {
    double sum = 0.0;
    for (const std::int32_t id : fixture::helloWorldTokens()) {
        const double token = std::exp(4.0 + 0.5 * id);
        sum += token / (token + std::exp(3.0) + 8.0);
    }
    return float(sum / double(fixture::helloWorldTokens().size()));
}

// The export as the model download leaves it: the quantised names the
// speech layer looks for first, in a folder of its own.
class ModelFolder {
public:
    ModelFolder() {
        const QStringList downloaded = {QStringLiteral("encoder-model.int8.onnx"),
                                        QStringLiteral("decoder_joint-model.int8.onnx"), QStringLiteral("vocab.txt"),
                                        QStringLiteral("config.json")};
        const QStringList generated = fixture::exportFiles();
        for (qsizetype i = 0; i < generated.size(); ++i)
            ok_ = ok_ && QFile::copy(QDir(fixture::exportFolder()).filePath(generated[i]), path(downloaded[i]));
    }
    bool ok() const { return ok_ && dir_.isValid(); }
    QString folder() const { return dir_.path(); }
    QString path(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    bool ok_ = true;
};

class ParakeetOnnxEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        ASSERT_TRUE(models.ok());
        ASSERT_TRUE(recordings.isValid());
        ASSERT_TRUE(runtime);
    }

    // The engine the factory makes for this system over models loaded from
    // the folder beforehand, as after a download.
    std::shared_ptr<FluidAudioEngine> preloadedEngine() {
        const std::shared_ptr<ParakeetModels> loaded = runtime->loadModels(models.folder());
        return factory.createParakeetEngine(loaded);
    }

    // An engine of this system's speech layer that loads the folder itself.
    std::shared_ptr<FluidAudioEngine> folderEngine(const QString& folder) {
        FluidAudioEngine::Services services;
        services.runtime = runtime;
        services.modelFolder = [folder]() -> QCoro::Task<QString> { co_return QString(folder); };
        return std::make_shared<FluidAudioEngine>(FluidAudioEngine::kModelVersion, std::move(services));
    }

    QString recordingPath(const QString& name) const { return recordings.filePath(name); }

    QString writeRecording(const QString& name, const std::vector<float>& samples) {
        const QString path = recordingPath(name);
        QString error;
        EXPECT_TRUE(fixture::writeWav(path, samples, fixture::kSampleRate, &error)) << qPrintable(error);
        return path;
    }

    TranscriptionEngineFactory factory{EngineRuntimeAvailability::system(), nullptr};
    std::shared_ptr<ParakeetRuntime> runtime = EngineRuntimeAvailability::system()->parakeetRuntime();
    ModelFolder models;
    QTemporaryDir recordings;
};

// MARK: - One pass

TEST_F(ParakeetOnnxEngineTest, TheFactorysEngineTranscribesHelloWorldWithTheCallsFiguresRecordAndLog) {
    const bool available = QCoro::waitFor(factory.isEngineAvailable(EngineType::fluidAudio));
    EXPECT_TRUE(available);
    const QString audio = recordingPath(QStringLiteral("hello.wav"));
    QString error;
    ASSERT_TRUE(fixture::writeHelloWorldWav(audio, &error)) << qPrintable(error);
    const double seconds = fixture::recordingFrames(4) * fixture::kFrameSeconds;  // 2.56 s
    const int samples = int(std::lround(seconds * fixture::kSampleRate));

    const std::shared_ptr<FluidAudioEngine> engine = preloadedEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->engineType(), EngineType::fluidAudio);
    EXPECT_FALSE(engine->isModelLoaded());

    const EngineLogReader log;
    const TranscriptionResult first = QCoro::waitFor(engine->transcribe(audio));
    EXPECT_EQ(first.text, fixture::kHelloWorldText);
    ASSERT_TRUE(first.confidence);
    EXPECT_NEAR(*first.confidence, helloWorldConfidence(), 1e-3);
    EXPECT_EQ(first.language, QStringLiteral("en"));
    EXPECT_NEAR(first.audioDuration, seconds, 1e-9);
    EXPECT_GT(first.processingTime, 0.0);
    EXPECT_GT(first.modelLoadTime, 0.0) << "the recogniser is made inside the first call";
    EXPECT_EQ(first.engineType, EngineType::fluidAudio);
    EXPECT_TRUE(engine->isModelLoaded());

    const std::optional<QVariantMap> record = QCoro::waitFor(engine->takeDiagnostics());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("singlePass"));
    EXPECT_EQ(record->value(QStringLiteral("finalText")).toString(), fixture::kHelloWorldText);
    EXPECT_NEAR(record->value(QStringLiteral("finalConfidence")).toDouble(), double(*first.confidence), 1e-6);
    EXPECT_NEAR(record->value(QStringLiteral("audioDurationSeconds")).toDouble(), seconds, 1e-9);
    EXPECT_NEAR(record->value(QStringLiteral("processingTimeSeconds")).toDouble(), first.processingTime, 1e-9);
    EXPECT_FALSE(QCoro::waitFor(engine->takeDiagnostics())) << "the record is handed out once";

    const QStringList lines = {
        QStringLiteral(">>> FluidAudioEngine.transcribe ENTER"),
        QStringLiteral("[E1] Model not loaded, loading..."),
        QStringLiteral("[E1] Model loaded [elapsed: "),
        QStringLiteral("[E2] Loading audio samples from: hello.wav"),
        QStringLiteral("[E2] Audio samples loaded (%1 samples, 2.56s audio)").arg(samples),
        QStringLiteral("[E3] Single-pass transcription (%1 samples, 2.6s)").arg(samples),
        QStringLiteral("[E3] Single-pass completed [elapsed: "),
        QStringLiteral("[E3] Output: 11 chars, 4.3 chars/s, confidence: ") + QString::asprintf("%.2f", *first.confidence),
        QStringLiteral("[E3] First 80 chars: hello world"),
        QStringLiteral("<<< FluidAudioEngine.transcribe COMPLETE (text: hello world...)"),
    };
    qsizetype previous = -1;
    const QString text = log.text();
    for (const QString& line : lines) {
        const qsizetype at = text.indexOf(line);
        EXPECT_GT(at, previous) << "missing or out of order: " << qPrintable(line) << "\n" << qPrintable(text);
        if (at >= 0) previous = at;
    }

    // The second call finds the model loaded and spends nothing on it.
    const EngineLogReader again;
    const TranscriptionResult second = QCoro::waitFor(engine->transcribe(audio));
    EXPECT_EQ(second.text, fixture::kHelloWorldText);
    EXPECT_EQ(second.modelLoadTime, 0.0);
    EXPECT_TRUE(again.contains(QStringLiteral("[E1] Model already loaded, skipping")));
    EXPECT_FALSE(again.contains(QStringLiteral("[E1] Model not loaded")));
}

TEST_F(ParakeetOnnxEngineTest, TheReportedLanguageIsTheStoredChoiceAndNoneForAutomatic) {
    const QString audio = recordingPath(QStringLiteral("hello.wav"));
    ASSERT_TRUE(fixture::writeHelloWorldWav(audio));
    const std::shared_ptr<FluidAudioEngine> engine = preloadedEngine();
    const struct {
        const char* stored;
        std::optional<QString> reported;
    } cases[] = {{"en", QStringLiteral("en")}, {"fr", QStringLiteral("fr")}, {"auto", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QString::fromLatin1(c.stored));
        const TranscriptionResult result = QCoro::waitFor(engine->transcribe(audio));
        // The tone model decides by itself: the hint changes nothing it hears.
        EXPECT_EQ(result.text, fixture::kHelloWorldText);
        EXPECT_EQ(result.language, c.reported);
    }
}

// MARK: - Reading

TEST_F(ParakeetOnnxEngineTest, RecordingsAtOtherRatesAndChannelCountsAreConvertedOnRead) {
    if (QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty()) GTEST_SKIP() << "sox is not installed";
    const QString source = recordingPath(QStringLiteral("hello.wav"));
    ASSERT_TRUE(fixture::writeHelloWorldWav(source));
    const double seconds = fixture::recordingFrames(4) * fixture::kFrameSeconds;
    const struct {
        const char* name;
        QStringList format;  // sox's output options
    } cases[] = {
        {"44.1 kHz stereo 16-bit", {"-r", "44100", "-c", "2", "-b", "16"}},
        {"48 kHz mono 32-bit float", {"-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32"}},
    };
    const std::shared_ptr<FluidAudioEngine> engine = folderEngine(models.folder());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString converted = recordingPath(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')) +
                                                QStringLiteral(".wav"));
        QProcess sox;
        sox.start(QStringLiteral("sox"), QStringList{source} + c.format + QStringList{converted});
        ASSERT_TRUE(sox.waitForFinished(15000));
        ASSERT_EQ(sox.exitCode(), 0) << sox.readAllStandardError().toStdString();

        const EngineLogReader log;
        const TranscriptionResult result = QCoro::waitFor(engine->transcribe(converted));
        EXPECT_EQ(result.text, fixture::kHelloWorldText);
        EXPECT_NEAR(result.audioDuration, seconds, 1e-3);
        // Read as 16 kHz samples: as many as the 16 kHz original has.
        EXPECT_TRUE(log.contains(QStringLiteral("[E2] Audio samples loaded (40960 samples, 2.56s audio)"))) << qPrintable(log.text());
    }
}

// MARK: - Long recordings

TEST_F(ParakeetOnnxEngineTest, ALongRecordingTakesTheChunkedRoadAndKeepsEveryPhraseOnce) {
    // Five phrases with silences between, 19.2 s: the first window ends at
    // 14.9 s and the next starts at 12.9 s, and the fourth phrase
    // (13.04 ... 14.8 s) lies wholly inside the overlap that both windows
    // hear. The phrases differ from their neighbours: a phrase said twice in
    // a row is what the merge removes as a recogniser's repeat loop.
    using T = fixture::Token;
    const struct {
        std::vector<std::int32_t> tokens;
        int frames;  // the phrase with its silence
        const char* text;
    } phrases[] = {
        {{T::hel, T::lo, T::wor, T::ld}, 50, "hello world"},
        {{T::mur, T::me, T::la}, 50, "murmela"},
        {{T::hel, T::lo, T::mur, T::me, T::la, T::period}, 58, "hello murmela."},
        {{T::wor, T::ld, T::hel, T::lo}, 50, "world hello"},
        {{T::mur, T::me, T::la, T::period}, 32, "murmela."},
    };
    std::vector<float> samples;
    QStringList expected;
    for (const auto& phrase : phrases) {
        fixture::RecordingLayout layout;
        layout.tailFrames += phrase.frames - fixture::recordingFrames(phrase.tokens.size());
        const std::vector<float> recorded = fixture::recording(phrase.tokens, layout);
        samples.insert(samples.end(), recorded.begin(), recorded.end());
        expected << QString::fromLatin1(phrase.text);
    }
    const double seconds = double(samples.size()) / fixture::kSampleRate;
    ASSERT_NEAR(seconds, 19.2, 1e-9);
    ASSERT_GT(std::int64_t(samples.size()), FluidAudioEngine::kSinglePassSampleLimit);
    const QString audio = writeRecording(QStringLiteral("long.wav"), samples);

    const std::shared_ptr<FluidAudioEngine> engine = preloadedEngine();
    const EngineLogReader log;
    const TranscriptionResult result = QCoro::waitFor(engine->transcribe(audio));
    EXPECT_EQ(result.text, expected.join(QLatin1Char(' '))) << qPrintable(log.text());
    EXPECT_NEAR(result.audioDuration, seconds, 1e-9);
    ASSERT_TRUE(result.confidence);
    EXPECT_GT(*result.confidence, 0.5f);
    EXPECT_TRUE(log.contains(QStringLiteral("[E3] Pre-chunking: 19.2s audio into ~14.9s segments"))) << qPrintable(log.text());
    EXPECT_FALSE(log.contains(QStringLiteral("[E3] Single-pass transcription")));

    const std::optional<QVariantMap> record = QCoro::waitFor(engine->takeDiagnostics());
    ASSERT_TRUE(record);
    EXPECT_NE(record->value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("singlePass"));
    EXPECT_FALSE(record->value(QStringLiteral("chunkingMethod")).toString().isEmpty());
    EXPECT_EQ(record->value(QStringLiteral("finalText")).toString(), result.text);
}

TEST_F(ParakeetOnnxEngineTest, ALongRecordingReportsItsProgressRisingToOneOnTheAwaitingThread) {
    // A minute and a quarter of phrases with silences between: several
    // segments of the chunked road.
    using T = fixture::Token;
    const std::vector<std::vector<std::int32_t>> phrases = {
        {T::hel, T::lo, T::wor, T::ld}, {T::mur, T::me, T::la, T::period}, {T::wor, T::ld, T::hel, T::lo}};
    fixture::RecordingLayout layout;
    layout.tailFrames = 13;
    std::vector<float> samples;
    for (std::size_t i = 0; double(samples.size()) < 75.0 * fixture::kSampleRate; ++i) {
        const std::vector<float> phrase = fixture::recording(phrases[i % phrases.size()], layout);
        samples.insert(samples.end(), phrase.begin(), phrase.end());
    }
    const QString audio = writeRecording(QStringLiteral("long.wav"), samples);
    const QString hello = recordingPath(QStringLiteral("hello.wav"));
    ASSERT_TRUE(fixture::writeHelloWorldWav(hello));

    const std::shared_ptr<FluidAudioEngine> engine = preloadedEngine();
    std::vector<double> heard;
    bool onThisThread = true;
    QThread* const here = QThread::currentThread();
    TranscriptionOptions options;
    options.progress = ProgressReport([&](double fraction) {
        heard.push_back(fraction);
        onThisThread = onThisThread && QThread::currentThread() == here;
    });
    const TranscriptionResult result = QCoro::waitFor(engine->transcribe(audio, options));
    EXPECT_FALSE(result.text.isEmpty());
    const std::optional<QVariantMap> record = QCoro::waitFor(engine->takeDiagnostics());
    ASSERT_TRUE(record);
    const qsizetype segments = record->value(QStringLiteral("chunks")).toList().size();
    ASSERT_GE(segments, 4);
    // At least one report per segment (the first passes report as they
    // end, the loop its share of segments beyond them), the last one 1.
    ASSERT_GE(qsizetype(heard.size()), segments);
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_TRUE(std::adjacent_find(heard.begin(), heard.end()) == heard.end()) << "each report goes further";
    EXPECT_EQ(heard.back(), 1.0);
    EXPECT_TRUE(onThisThread);

    // A recording of one pass has nothing to report; the next long one
    // reports to its own call only.
    heard.clear();
    TranscriptionOptions fresh;
    fresh.progress = ProgressReport([&](double fraction) { heard.push_back(fraction); });
    EXPECT_EQ(QCoro::waitFor(engine->transcribe(hello, fresh)).text, fixture::kHelloWorldText);
    EXPECT_TRUE(heard.empty());
    QCoro::waitFor(engine->transcribe(audio));
    EXPECT_TRUE(heard.empty());
}

TEST_F(ParakeetOnnxEngineTest, ALongCallHandsTheHeapsFreePagesBackAtItsEnd) {
    // Four phrases a window apart: the chunked road.
    std::vector<float> samples;
    for (int i = 0; i < 4; ++i) {
        fixture::RecordingLayout layout;
        layout.tailFrames = 100;
        const std::vector<float> phrase = fixture::recording(fixture::helloWorldTokens(), layout);
        samples.insert(samples.end(), phrase.begin(), phrase.end());
    }
    ASSERT_GT(std::int64_t(samples.size()), FluidAudioEngine::kSinglePassSampleLimit);
    const QString audio = writeRecording(QStringLiteral("long.wav"), samples);
    const QString hello = recordingPath(QStringLiteral("hello.wav"));
    ASSERT_TRUE(fixture::writeHelloWorldWav(hello));

    const auto releases = std::make_shared<std::atomic<int>>(0);
    FluidAudioEngine::Services services;
    services.runtime = runtime;
    services.releaseFreeMemory = [releases] { ++*releases; };
    const auto engine =
        std::make_shared<FluidAudioEngine>(runtime->loadModels(models.folder()), FluidAudioEngine::kModelVersion, services);

    EXPECT_EQ(QCoro::waitFor(engine->transcribe(hello)).text, fixture::kHelloWorldText);
    EXPECT_EQ(releases->load(), 0) << "a single pass leaves too little to be worth it";
    const TranscriptionResult long1 = QCoro::waitFor(engine->transcribe(audio));
    EXPECT_FALSE(long1.text.isEmpty());
    EXPECT_EQ(releases->load(), 1);
    QCoro::waitFor(engine->transcribe(audio));
    EXPECT_EQ(releases->load(), 2) << "after every long call";
}

// MARK: - Broken model folders

TEST_F(ParakeetOnnxEngineTest, ABrokenModelFolderFailsToLoadNamingTheFileAndLeavesTheEngineUnloaded) {
    const QString audio = recordingPath(QStringLiteral("hello.wav"));
    ASSERT_TRUE(fixture::writeHelloWorldWav(audio));
    using Change = std::function<bool(const ModelFolder&)>;
    const auto truncated = [](const char* name) -> Change {
        return [=](const ModelFolder& m) {
            QFile file(m.path(QString::fromLatin1(name)));
            return file.resize(file.size() / 2);
        };
    };
    const auto written = [](const char* name, QByteArray contents) -> Change {
        return [=](const ModelFolder& m) { return writeFileBytes(m.path(QString::fromLatin1(name)), contents); };
    };
    const auto removed = [](const char* name) -> Change {
        return [=](const ModelFolder& m) { return QFile::remove(m.path(QString::fromLatin1(name))); };
    };
    const struct {
        const char* name;
        Change change;
        const char* file;  // the file the reason names
    } cases[] = {
        {"a truncated encoder", truncated("encoder-model.int8.onnx"), "encoder-model.int8.onnx"},
        {"a decoder-and-joint model that is no model", written("decoder_joint-model.int8.onnx", "not a model"),
         "decoder_joint-model.int8.onnx"},
        {"an empty vocabulary", written("vocab.txt", ""), "vocab.txt"},
        {"no configuration", removed("config.json"), "config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFolder broken;
        ASSERT_TRUE(broken.ok());
        ASSERT_TRUE(c.change(broken));
        const std::shared_ptr<FluidAudioEngine> engine = folderEngine(broken.folder());

        const std::optional<TranscriptionError> error = errorOf(engine->loadModel());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), TranscriptionError::Kind::modelLoadFailed);
        EXPECT_TRUE(error->reason().contains(QString::fromLatin1(c.file))) << qPrintable(error->reason());
        EXPECT_FALSE(engine->isModelLoaded());
        EXPECT_FALSE(engine->recognizer());

        // A dictation then meets the same refusal, and nothing is loaded.
        const std::optional<TranscriptionError> transcription = errorOf(engine->transcribe(audio));
        ASSERT_TRUE(transcription);
        EXPECT_EQ(*transcription, *error);
        EXPECT_FALSE(engine->isModelLoaded());
        EXPECT_FALSE(QCoro::waitFor(engine->takeDiagnostics()));
    }
}

}  // namespace
