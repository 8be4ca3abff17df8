// This system's Whisper runtime (the speech layer behind the WhisperRuntime
// seam) over the generated model folders (support/whisper_fixture.h): what it
// loads and refuses, the variant it downloads from a model hub on 127.0.0.1
// when it is missing, reading recordings, the options it takes (language
// detection, chunks cut at the silences the Silero detector finds in real
// speech), and the Whisper engine and the resident fallback transcribing
// through it.

#include "engines/whisper_speech_runtime.h"

#include "audio/wav_file.h"
#include "core/l10n.h"
#include "engines/engine_runtime_availability.h"
#include "models/model_hub_downloader.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_kit_chunk_fallback.h"
#include "engines/whisper_kit_engine.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "support/whisper_fixture.h"
#include "support/transcription_failures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <variant>

#include <qcoro/qcorotask.h>

using namespace whisper_fixture;

namespace {

WhisperConfiguration folderConfiguration(const QString& folder = modelFolder()) {
    WhisperConfiguration configuration;
    configuration.modelFolder = folder;
    configuration.load = true;
    configuration.prewarm = true;
    return configuration;
}

std::optional<QString> creationError(const WhisperConfiguration& configuration) {
    try {
        WhisperRuntime::system()->createRecognizer(configuration);
        return std::nullopt;
    } catch (const WhisperRuntimeError& error) {
        return error.description();
    }
}

template <typename F>
std::optional<QString> runtimeError(F work) {
    try {
        work();
        return std::nullopt;
    } catch (const WhisperRuntimeError& error) {
        return error.description();
    }
}

// Mono 16-bit WAV of two channels: `left` on the first, `right` on the second.
void writeStereoWav(const QString& path, const std::vector<float>& left, const std::vector<float>& right, int rate) {
    QByteArray bytes;
    const auto u32 = [&](std::uint32_t v) {
        char b[4];
        qToLittleEndian(v, b);
        bytes.append(b, 4);
    };
    const auto u16 = [&](std::uint16_t v) {
        char b[2];
        qToLittleEndian(v, b);
        bytes.append(b, 2);
    };
    const std::uint32_t data = std::uint32_t(left.size() * 4);
    bytes.append("RIFF", 4);
    u32(36 + data);
    bytes.append("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(std::uint32_t(rate));
    u32(std::uint32_t(rate) * 4);
    u16(4);
    u16(16);
    bytes.append("data", 4);
    u32(data);
    for (std::size_t i = 0; i < left.size(); ++i) {
        u16(std::uint16_t(std::int16_t(std::lround(std::clamp(left[i], -1.0f, 0.99f) * 32767.0))));
        u16(std::uint16_t(std::int16_t(std::lround(std::clamp(right[i], -1.0f, 0.99f) * 32767.0))));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The system's runtime, but every recogniser comes from the generated model
// folder: the fallback finds no model in the test's cache and asks for a
// fetch, and the engine loads a stand-in folder; this turns either into the
// generated folder.
class FixtureFolderRuntime final : public WhisperRuntime {
public:
    std::shared_ptr<WhisperRecognizer> createRecognizer(const WhisperConfiguration& configuration) override {
        configurations.append(configuration);
        WhisperConfiguration redirected = configuration;
        redirected.model.reset();
        redirected.modelFolder = modelFolder();
        redirected.download = false;
        return WhisperRuntime::system()->createRecognizer(redirected);
    }
    QList<WhisperConfiguration> configurations;
};

class WhisperSpeechRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        audio = TestEnvironment::tempRoot() + QStringLiteral("/recording.wav");
    }
    QString audio;
};

}  // namespace

TEST_F(WhisperSpeechRuntimeTest, ThisSystemHasTheRuntime) {
    ASSERT_NE(WhisperRuntime::system(), nullptr);
    EXPECT_EQ(WhisperRuntime::system(), WhisperRuntime::system());
    EXPECT_TRUE(EngineRuntimeAvailability::system()->whisperRuntimePresent());
}

TEST_F(WhisperSpeechRuntimeTest, LoadsAModelFolderAndRefusesToFetch) {
    const std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRuntime::system()->createRecognizer(folderConfiguration());
    ASSERT_NE(recognizer, nullptr);
    ASSERT_NE(recognizer->tokenizer(), nullptr);
    EXPECT_EQ(recognizer->tokenizer()->encode(QStringLiteral(" Hello world.")).size(), 3);

    // Neither a folder nor a download; a download of no known variant.
    WhisperConfiguration nothing;
    nothing.model = QStringLiteral("base");
    EXPECT_EQ(creationError(nothing),
              QStringLiteral("no model folder for the Whisper model \"base\", and no download allowed"));
    WhisperConfiguration unknown;
    unknown.model = QStringLiteral("large-v9");
    unknown.download = true;
    EXPECT_EQ(creationError(unknown), QStringLiteral("\"large-v9\" is no Whisper model that can be downloaded"));
    // A broken folder named for loading says what is wrong with it.
    const std::optional<QString> missing = creationError(folderConfiguration(QStringLiteral("/nonexistent")));
    EXPECT_EQ(missing, QStringLiteral("the Whisper model folder \"/nonexistent\" does not exist"));

    // Without `load`, the models are loaded at the first decode; the tokenizer is there at once.
    WhisperConfiguration later = folderConfiguration();
    later.load = false;
    const std::shared_ptr<WhisperRecognizer> lazy = WhisperRuntime::system()->createRecognizer(later);
    ASSERT_NE(lazy->tokenizer(), nullptr);
    const QList<WhisperResult> results = lazy->transcribe(toneRecording(hello), whisper_detail::firstPassOptions(std::nullopt, 2.5));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().text, expectedText(hello));
}

TEST_F(WhisperSpeechRuntimeTest, ReadsRecordingsOfAnyRateAndTheirFirstChannel) {
    const std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRuntime::system()->createRecognizer(folderConfiguration());
    const WhisperDecodingOptions options = whisper_detail::firstPassOptions(std::nullopt, 2.5);
    for (const int rate : {16000, 44100, 8000}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(writeWav(audio, toneRecording(french, rate), rate));
        const QList<WhisperResult> results = recognizer->transcribe(audio, options);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.first().text, expectedText(french));
        EXPECT_EQ(results.first().language, QStringLiteral("fr"));
        ASSERT_EQ(results.first().segments.size(), 1);
        EXPECT_NEAR(results.first().segments.first().end, 2.0, 1e-9);
    }
    writeStereoWav(audio, toneRecording(hello, 48000), toneRecording(french, 48000), 48000);
    const QList<WhisperResult> stereo = recognizer->transcribe(audio, options);
    ASSERT_EQ(stereo.size(), 1);
    EXPECT_EQ(stereo.first().text, expectedText(hello));

    const std::optional<QString> missing =
        runtimeError([&] { recognizer->transcribe(QStringLiteral("/nonexistent.wav"), options); });
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->startsWith(QStringLiteral("the audio file /nonexistent.wav cannot be read"))) << missing->toStdString();
}

TEST_F(WhisperSpeechRuntimeTest, MapsTheDecodingOptionsAndTheResults) {
    WhisperDecodingOptions options = whisper_detail::firstPassOptions(QStringLiteral("de"), 2.5);
    options.promptTokens = QList<int>{5, 6};
    options.suppressTokens = QList<int>{-1, 7};
    const WhisperSpeechOptions speech = whisper_speech_runtime::speechOptions(options);
    EXPECT_EQ(speech.language, QStringLiteral("de"));
    EXPECT_EQ(speech.promptTokens, (std::vector<int>{5, 6}));
    EXPECT_EQ(speech.suppressTokens, (std::vector<int>{-1, 7}));
    EXPECT_EQ(speech.temperatureIncrement, 0.2f);
    EXPECT_EQ(speech.temperatureFallbackCount, 5);
    EXPECT_EQ(speech.sampleLength, 224);
    EXPECT_FALSE(speech.suppressBlank);
    EXPECT_TRUE(speech.skipSpecialTokens);
    EXPECT_EQ(speech.compressionRatioThreshold, 2.8f);
    EXPECT_EQ(speech.logProbThreshold, -1.5f);
    EXPECT_EQ(speech.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(speech.noSpeechThreshold, 0.4f);
    EXPECT_FALSE(speech.withoutTimestamps);

    struct Unsupported {
        std::function<void(WhisperDecodingOptions&)> set;
        const char* message;
    };
    for (const Unsupported& u : std::vector<Unsupported>{
             {[](auto& o) { o.wordTimestamps = true; }, "word timestamps are not offered by this Whisper runtime"},
             {[](auto& o) { o.clipTimestamps = {1.0f}; }, "clip timestamps are not offered by this Whisper runtime"},
             {[](auto& o) { o.maxWindowSeek = 3000; }, "a maximum window seek is not offered by this Whisper runtime"}}) {
        WhisperDecodingOptions changed = options;
        u.set(changed);
        EXPECT_EQ(runtimeError([&] { whisper_speech_runtime::speechOptions(changed); }), QString::fromUtf8(u.message));
    }

    // No language is detected, whether detection is asked for or not; one
    // result per window with text, trimmed, its segments with the window's figures.
    WhisperDecodingOptions detecting = options;
    detecting.detectLanguage = true;
    EXPECT_EQ(whisper_speech_runtime::speechOptions(detecting).language, std::nullopt);
    const std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRuntime::system()->createRecognizer(folderConfiguration());
    WhisperDecodingOptions undetected = WhisperKitChunkFallback::chunkOptions(std::nullopt);
    ASSERT_FALSE(undetected.detectLanguage);
    const QList<WhisperResult> french = recognizer->transcribe(toneRecording(whisper_fixture::french), undetected);
    ASSERT_EQ(french.size(), 1);
    EXPECT_EQ(french.first().language, QStringLiteral("fr"));
    EXPECT_EQ(french.first().text, expectedText(whisper_fixture::french));

    const std::vector<float> long_ = recording({{seek, 2.0, 1.5}, {hello, 35.0, 1.5}}, 45.0);
    const QList<WhisperResult> windows =
        recognizer->transcribe(long_, whisper_detail::firstPassOptions(std::nullopt, 45.0));
    ASSERT_EQ(windows.size(), 2);  // the third window has no text
    EXPECT_EQ(windows[0].text, QStringLiteral("first"));
    EXPECT_EQ(windows[1].text, expectedText(hello));
    EXPECT_EQ(whisper_detail::joinedText(windows), QStringLiteral("first Hello world."));
    ASSERT_EQ(windows[1].segments.size(), 1);
    EXPECT_EQ(windows[1].segments[0].text, QStringLiteral(" Hello world."));
    EXPECT_NEAR(windows[1].segments[0].start, 10.0, 1e-9);
    EXPECT_FLOAT_EQ(windows[1].segments[0].averageLogProbability, 0.0f);
    EXPECT_GT(windows[1].segments[0].compressionRatio, 0.0f);
}

TEST_F(WhisperSpeechRuntimeTest, AnUnloadedRecognizerDecodesNothing) {
    const std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRuntime::system()->createRecognizer(folderConfiguration());
    recognizer->unload();
    EXPECT_EQ(runtimeError([&] { recognizer->transcribe(toneRecording(hello), WhisperDecodingOptions{}); }),
              QStringLiteral("the Whisper model of %1 was unloaded").arg(modelFolder()));
}

TEST_F(WhisperSpeechRuntimeTest, TheEngineTranscribesThroughTheRuntimeAndRetriesAnEmptyFirstPass) {
    const auto runtime = std::make_shared<FixtureFolderRuntime>();
    ASSERT_TRUE(whispertest::makeModelFolder(WhisperModelManager::repositoryDirectory() + QStringLiteral("/openai_whisper-base"),
                                             whispertest::Folder::complete));
    WhisperKitEngine engine(QStringLiteral("base"), runtime);
    ASSERT_TRUE(writeWav(audio, toneRecording(hello)));
    const TranscriptionResult hi = QCoro::waitFor(engine.transcribe(audio));
    EXPECT_EQ(hi.text, expectedText(hello));
    EXPECT_EQ(hi.language, QStringLiteral("en"));
    EXPECT_NEAR(hi.confidence.value_or(-1.0f), 1.0f, 1e-4f);
    EXPECT_GT(hi.modelLoadTime, 0.0);
    EXPECT_EQ(hi.engineType, EngineType::whisperKit);

    // The quiet tone is silent to the first pass and heard by the relaxed one.
    ASSERT_TRUE(writeWav(audio, toneRecording(quiet)));
    const TranscriptionResult maybe = QCoro::waitFor(engine.transcribe(audio));
    EXPECT_EQ(maybe.text, expectedText(quiet));
    EXPECT_NEAR(maybe.confidence.value_or(-1.0f), std::exp(-2.0f), 1e-3f);

    // Forced French on the French tone.
    UserDefaults::standard().setString(WhisperKitEngine::languageKey, QStringLiteral("fr"));
    ASSERT_TRUE(writeWav(audio, toneRecording(french)));
    const TranscriptionResult bien = QCoro::waitFor(engine.transcribe(audio));
    EXPECT_EQ(bien.text, expectedText(french));
    EXPECT_EQ(bien.language, QStringLiteral("fr"));
    // The prompt of the context reaches the decoder.
    UserDefaults::standard().setString(WhisperKitEngine::contextKey, QStringLiteral("Murmela"));
    ASSERT_TRUE(writeWav(audio, toneRecording(segments)));
    EXPECT_EQ(QCoro::waitFor(engine.transcribe(audio)).text, QStringLiteral("Prompt heard."));
    EXPECT_EQ(runtime->configurations.size(), 1);

    // Noise alone has no text: the engine's empty-audio failure.
    ASSERT_TRUE(writeWav(audio, toneRecording(none)));
    const std::optional<TranscriptionError> failure = QCoro::waitFor(caught(engine.transcribe(audio)));
    EXPECT_EQ(failure, TranscriptionError::transcriptionFailed(QStringLiteral("Empty audio")));
}

TEST_F(WhisperSpeechRuntimeTest, TheFallbackTranscribesBuffersThroughTheRuntime) {
    const auto runtime = std::make_shared<FixtureFolderRuntime>();
    WhisperKitChunkFallback fallback(runtime);
    EXPECT_EQ(QCoro::waitFor(fallback.transcribe(toneRecording(french), 16000, QStringLiteral("fr"))),
              expectedText(french));
    const auto detected = QCoro::waitFor(fallback.transcribeDetectingLanguage(toneRecording(french, 48000), 48000));
    EXPECT_EQ(detected.first, expectedText(french));
    EXPECT_EQ(detected.second, QStringLiteral("fr"));
    ASSERT_TRUE(writeWav(audio, toneRecording(hello)));
    EXPECT_EQ(QCoro::waitFor(fallback.transcribeFile(audio, std::nullopt)), expectedText(hello));
    EXPECT_EQ(runtime->configurations.size(), 1);
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({QStringLiteral("talvo-fallback-*")}, QDir::Files).isEmpty());
}

namespace {

// The fallback's load failure: what the user reads and what the log keeps.
struct LoadFailure {
    QString shown;
    QString logged;
    bool operator==(const LoadFailure&) const = default;
};

// The fallback's load; its failure, none when it loaded.
QCoro::Task<std::optional<LoadFailure>> loadFailure(WhisperKitChunkFallback& fallback) {
    try {
        QCoro::Task<std::shared_ptr<WhisperRecognizer>> load = fallback.ensureLoaded();
        const std::shared_ptr<WhisperRecognizer> recognizer = co_await load;
        if (!recognizer) co_return LoadFailure{QStringLiteral("no recogniser"), QStringLiteral("no recogniser")};
    } catch (const WhisperRuntimeError& error) {
        co_return LoadFailure{error.errorDescription(), describeFailureForLog(error)};
    }
    co_return std::nullopt;
}

std::optional<LoadFailure> fallbackLoadError(WhisperKitChunkFallback& fallback) {
    return QCoro::waitFor(loadFailure(fallback));
}

QStringList matching(const SystemLogCapture& log, const QString& start) {
    QStringList out;
    for (const QString& message : log.messages())
        if (message.startsWith(start)) out << message;
    return out;
}

}  // namespace

// The resident fallback asks for the variant "base" with the download
// allowed: the runtime has the model manager fetch it from the hub, every
// file verified, and loads it; a file sent wrong is refused and told.
TEST_F(WhisperSpeechRuntimeTest, TheFallbackDownloadsBaseVerifiedAndThenLoadsIt) {
    hubtest::HubServer server;
    ASSERT_TRUE(server.listening());
    server.setCommit(hubtest::kCommit);
    qint64 bytes = 0;
    for (const QString& name : modelFiles()) {
        QFile file(modelFolder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray body = file.readAll();
        bytes += body.size();
        server.addFile(name, body, name.startsWith(QLatin1String("onnx/")));
    }
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
    // The first request for the encoder gets other bytes of the right size.
    server.setBehaviour(QStringLiteral("onnx/encoder_model.onnx"),
                        hubtest::Behaviour(hubtest::Behaviour::Mode::corrupt, 0, 0, QString(), 1));
    const QString destination = WhisperModelManager::modelFolderPath(QStringLiteral("base"));
    const QString resolve = QStringLiteral("/onnx-community/whisper-base/resolve/");
    SystemLogCapture log;

    WhisperKitChunkFallback fallback(WhisperRuntime::system());
    const std::optional<LoadFailure> refused = fallbackLoadError(fallback);
    ASSERT_TRUE(refused);
    // The manager's reason as the models page shows it, in words; the
    // load's reason and its log line keep the damaged file's name.
    ASSERT_TRUE(WhisperModelManager::shared().downloadError());
    EXPECT_EQ(*WhisperModelManager::shared().downloadError(),
              ModelHubDownloadError(DownloadFailure::hashMismatch).errorDescription());
    ASSERT_TRUE(WhisperModelManager::shared().downloadFailure());
    const std::optional<QString> reason = WhisperModelManager::shared().downloadFailure()->message();
    EXPECT_TRUE(reason->endsWith(QStringLiteral("does not match its checksum: onnx/encoder_model.onnx")))
        << reason->toStdString();
    // The user reads the download's plain words with the way out, in their
    // language; the model's name and the damaged file are the log's.
    EXPECT_EQ(refused->shown,
              L10n::string("download.error.failed %@", {*WhisperModelManager::shared().downloadError()}));
    EXPECT_FALSE(refused->shown.contains(QStringLiteral("onnx/"))) << refused->shown.toStdString();
    EXPECT_FALSE(refused->shown.contains(QStringLiteral("checksum"))) << refused->shown.toStdString();
    EXPECT_EQ(refused->logged, QStringLiteral("the Whisper model \"base\" could not be downloaded: ") + *reason);
    EXPECT_FALSE(fallback.isLoaded());
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_TRUE(log.contains(QStringLiteral("Whisper model base could not be downloaded: ") + *reason));
    EXPECT_FALSE(WhisperModelManager::shared().downloadedModels().contains(WhisperModelVariant::base));

    // The next load fetches it whole, its size logged, and transcribes with it.
    ASSERT_EQ(fallbackLoadError(fallback), std::nullopt);
    EXPECT_TRUE(WhisperModelManager::isModelComplete(destination, QStringLiteral("base")));
    EXPECT_TRUE(log.contains(QStringLiteral("Whisper model base is not on disk: downloading it into %1").arg(destination)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Downloading base from onnx-community/whisper-base: %1 files, %2 MB (%3 bytes), each verified by its checksum")
            .arg(modelFiles().size())
            .arg(double(bytes) / 1e6, 0, 'f', 1)
            .arg(bytes)));
    EXPECT_TRUE(WhisperModelManager::shared().downloadedModels().contains(WhisperModelVariant::base));
    EXPECT_EQ(QCoro::waitFor(fallback.transcribe(toneRecording(hello), kSampleRate, QStringLiteral("en"))),
              expectedText(hello));

    // From then on it is found on disk: another fallback fetches nothing.
    const int fetched = server.countRequests(resolve);
    WhisperKitChunkFallback again(WhisperRuntime::system());
    EXPECT_EQ(fallbackLoadError(again), std::nullopt);
    EXPECT_EQ(server.countRequests(resolve), fetched);
}

// With detection asked for, the decoder's language token decides, a given
// language or not; without it the given language is decoded in.
TEST_F(WhisperSpeechRuntimeTest, DetectLanguageDecodesInTheDetectedLanguage) {
    const std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRuntime::system()->createRecognizer(folderConfiguration());
    struct Case {
        bool detect;
        QString language;
        QString expected;
    };
    for (const Case& c : {Case{true, QStringLiteral("en"), QStringLiteral("fr")}, Case{true, QString(), QStringLiteral("fr")},
                          Case{false, QStringLiteral("en"), QStringLiteral("en")}}) {
        SCOPED_TRACE(c.language.toStdString() + (c.detect ? " detected" : " given"));
        WhisperDecodingOptions options = whisper_detail::firstPassOptions(std::nullopt, 2.5);
        if (!c.language.isEmpty()) options.language = c.language;
        options.detectLanguage = c.detect;
        const QList<WhisperResult> results = recognizer->transcribe(toneRecording(french), options);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.first().language, c.expected);
        if (c.detect) EXPECT_EQ(results.first().text, expectedText(french));
    }
}

namespace {

// A minute of noise with a reading of real speech (2.99 s) at 2 s and at
// 50 s, each with a tone of the generated model inside it: Silero hears the
// reading, the model the tone.
std::vector<float> twoSpokenStretches(Tone first, Tone second) {
    QString error;
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(
        QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"), &error);
    std::vector<float> speech;
    EXPECT_TRUE(reader && reader->readAll(speech, &error)) << error.toStdString();
    std::vector<float> samples = recording({{first, 2.8, 1.0}, {second, 50.8, 1.0}}, 60.0);
    for (const double at : {2.0, 50.0}) {
        const std::size_t from = std::size_t(at * kSampleRate);
        for (std::size_t i = 0; i < speech.size() && from + i < samples.size(); ++i) samples[from + i] += speech[i];
    }
    return samples;
}

}  // namespace

// Voice-activity chunking decodes each stretch of speech on its own, the
// long silence between them not at all, and tells each chunk's language.
TEST_F(WhisperSpeechRuntimeTest, VoiceActivityChunkingDecodesEachSpokenStretchOnItsOwn) {
    const std::vector<float> samples = twoSpokenStretches(hello, french);
    WhisperDecodingOptions options = WhisperKitChunkFallback::detectingChunkOptions(60.0);
    ASSERT_EQ(options.chunkingStrategy, WhisperDecodingOptions::ChunkingStrategy::voiceActivity);
    QList<double> progress;
    options.progress = ProgressReport([&](double share) { progress << share; });
    SystemLogCapture log;

    const std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRuntime::system()->createRecognizer(folderConfiguration());
    const QList<WhisperResult> results = recognizer->transcribe(samples, options);
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].text, expectedText(hello));
    EXPECT_EQ(results[0].language, QStringLiteral("en"));
    EXPECT_EQ(results[1].text, expectedText(french));
    EXPECT_EQ(results[1].language, QStringLiteral("fr"));
    // Times from the start of the recording: each chunk starts a little
    // before its reading.
    ASSERT_EQ(results[0].segments.size(), 1);
    ASSERT_EQ(results[1].segments.size(), 1);
    EXPECT_GT(results[0].segments[0].start, 1.0);
    EXPECT_LT(results[0].segments[0].start, 2.8);
    EXPECT_GT(results[1].segments[0].start, 49.0);
    EXPECT_LT(results[1].segments[0].start, 50.8);
    EXPECT_EQ(matching(log, QStringLiteral("Voice-activity chunking: ")).size(), 1);
    EXPECT_TRUE(matching(log, QStringLiteral("Voice-activity chunking: ")).value(0).contains(QLatin1String("2 chunk(s)")));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), 1.0);

    // Without the option the recording is one run of 30-second windows, the
    // language detected once.
    options.chunkingStrategy = WhisperDecodingOptions::ChunkingStrategy::none;
    const QList<WhisperResult> windows = recognizer->transcribe(samples, options);
    ASSERT_FALSE(windows.isEmpty());
    for (const WhisperResult& result : windows) EXPECT_EQ(result.language, QStringLiteral("en"));

    // A detector that cannot be had: the recording decoded whole, and said.
    const auto broken = std::make_shared<whisper_speech_runtime::VoiceActivityChunker>([](QString& error) {
        error = QStringLiteral("no model here");
        return std::unique_ptr<VoiceActivityDetector>();
    });
    options.chunkingStrategy = WhisperDecodingOptions::ChunkingStrategy::voiceActivity;
    const QList<WhisperResult> whole =
        whisper_speech_runtime::make(broken)->createRecognizer(folderConfiguration())->transcribe(samples, options);
    EXPECT_EQ(whole, windows);
    EXPECT_TRUE(log.contains(
        QStringLiteral("Voice-activity chunking unavailable (no model here): decoding the recording whole")));
}

// The detection reads a recording in blocks of 30 s and finds the chunks a
// detection over the whole buffer finds; a recording at 16 kHz decodes from
// its file, read as it goes, as its samples handed in whole do.
TEST_F(WhisperSpeechRuntimeTest, ALongRecordingIsReadInStretchesAndDecodesAsItsWholeSamples) {
    const std::vector<float> samples = twoSpokenStretches(hello, french);
    std::vector<std::pair<std::size_t, std::size_t>> reads;
    const WhisperAudio stream{samples.size(), [&](std::size_t offset, std::size_t count, std::vector<float>& out) {
                                  reads.emplace_back(offset, count);
                                  out.assign(samples.begin() + std::ptrdiff_t(offset),
                                             samples.begin() + std::ptrdiff_t(offset + count));
                              }};
    const std::shared_ptr<whisper_speech_runtime::VoiceActivityChunker> chunker =
        whisper_speech_runtime::VoiceActivityChunker::bundled();
    const std::vector<whisper_speech_runtime::WhisperAudioChunk> chunks = chunker->chunks(stream);
    using Reads = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(reads, (Reads{{0, 480000}, {480000, 480000}}));
    QString error;
    const std::unique_ptr<VoiceActivityDetector> detector =
        VoiceActivityDetector::silero(VoiceActivityDetector::bundledSileroModelPath(), error);
    ASSERT_TRUE(detector) << error.toStdString();
    const VoiceActivityResult whole = detector->detect(samples.data(), samples.size());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(chunks, whisper_speech_runtime::voiceActivityChunks(whole.regions, 60.0));
    ASSERT_EQ(chunks.size(), 2u);

    ASSERT_TRUE(writeWav(audio, samples));
    std::vector<float> written;
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(audio, &error);
    ASSERT_TRUE(reader && reader->readAll(written, &error)) << error.toStdString();
    const std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRuntime::system()->createRecognizer(folderConfiguration());
    for (const auto strategy : {WhisperDecodingOptions::ChunkingStrategy::voiceActivity,
                                WhisperDecodingOptions::ChunkingStrategy::none}) {
        WhisperDecodingOptions options = WhisperKitChunkFallback::detectingChunkOptions(60.0);
        options.chunkingStrategy = strategy;
        const QList<WhisperResult> fromFile = recognizer->transcribe(audio, options);
        EXPECT_EQ(fromFile, recognizer->transcribe(written, options));
        EXPECT_FALSE(fromFile.isEmpty());
    }
}

// How speech regions become chunks.
TEST(WhisperVoiceActivityChunks, SpeechIsGroupedIntoChunksOfAtMostThirtySecondsCutInItsSilences) {
    using whisper_speech_runtime::voiceActivityChunks;
    using whisper_speech_runtime::WhisperAudioChunk;
    using Chunks = std::vector<WhisperAudioChunk>;
    struct Case {
        const char* name;
        std::vector<SpeechRegion> regions;
        double seconds;
        Chunks expected;
    };
    const std::vector<Case> cases = {
        {"a short recording is one chunk", {{2.0, 3.0}}, 30.0, {{0.0, 30.0}}},
        {"no speech: the whole recording", {}, 60.0, {{0.0, 60.0}}},
        {"speech far apart: two chunks with margins", {{2.0, 3.0}, {50.0, 52.0}}, 60.0, {{1.5, 3.5}, {49.5, 52.5}}},
        {"speech within 29 s: one chunk", {{2.0, 3.0}, {20.0, 31.0}}, 60.0, {{1.5, 31.5}}},
        {"a margin stops halfway into a short silence", {{1.0, 20.0}, {20.4, 40.0}}, 45.0, {{0.5, 20.2}, {20.2, 40.5}}},
        {"margins end at the recording's edges", {{0.1, 5.0}, {40.0, 44.9}}, 45.0, {{0.0, 5.5}, {39.5, 45.0}}},
        {"a region longer than a window is one chunk", {{1.0, 40.0}, {41.0, 42.0}}, 45.0, {{0.5, 40.5}, {40.5, 42.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Chunks got = voiceActivityChunks(c.regions, c.seconds);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-9) << i;
            EXPECT_NEAR(got[i].end, c.expected[i].end, 1e-9) << i;
        }
    }
}
