// This system's Whisper runtime (the speech layer behind the WhisperRuntime
// seam) over the generated model folders (support/whisper_fixture.h): what it
// loads and refuses, reading recordings, the options it takes, and the
// Whisper engine and the resident fallback transcribing through it.

#include "engines/whisper_speech_runtime.h"

#include "engines/engine_runtime_availability.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_kit_chunk_fallback.h"
#include "engines/whisper_kit_engine.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "support/whisper_fixture.h"

#include <QDir>
#include <QFile>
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

template <typename Task>
QCoro::Task<std::optional<TranscriptionError>> caught(Task task) {
    try {
        co_await std::move(task);
    } catch (const TranscriptionErrorException& e) {
        co_return e.error();
    }
    co_return std::nullopt;
}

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

    // A variant to fetch, with no folder: downloads are the model manager's.
    WhisperConfiguration fetch;
    fetch.model = QStringLiteral("base");
    fetch.downloadBase = TestEnvironment::tempRoot();
    fetch.download = true;
    fetch.load = true;
    EXPECT_EQ(creationError(fetch),
              QStringLiteral("no model folder for the Whisper model \"base\": this runtime loads downloaded model folders "
                             "and fetches nothing (the model manager downloads the variants)"));
    // A fetch into a folder that holds no model (the fallback's way of asking).
    fetch.modelFolder = TestEnvironment::tempRoot();
    const std::optional<QString> notDownloaded = creationError(fetch);
    ASSERT_TRUE(notDownloaded);
    EXPECT_TRUE(notDownloaded->startsWith(QStringLiteral("the Whisper model \"base\" is not downloaded (the Whisper model "
                                                         "folder %1 has no encoder and merged decoder")
                                              .arg(TestEnvironment::tempRoot())))
        << notDownloaded->toStdString();
    EXPECT_TRUE(notDownloaded->endsWith(QStringLiteral("the model manager downloads the variants")));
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
