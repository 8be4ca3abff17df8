// The Qwen3 runtime on ONNX Runtime with its download: the generated export
// (engines/qwen3_fixture.h) fetched from a model hub on 127.0.0.1 file by
// file, each checked by its size and SHA-256 sum, with its progress and
// cancel; and the Qwen3 engine over it, from a WAV file to the transcript:
// peak normalisation, the language choice, the header's language and the
// windows of a long recording stitched at their seam.

#include "engines/qwen3_engine.h"
#include "engines/qwen3_fixture.h"
#include "engines/qwen3_onnx_runtime.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "support/whisper_fixture.h"
#include "support/transcription_failures.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <qcoro/qcorotask.h>

using hubtest::Behaviour;
using hubtest::HubServer;
namespace fixture = qwen3_fixture;

namespace {

const QString languageKey = QStringLiteral("selectedTranscriptionLanguage");

// A fetch from a thread of its own, as the engine's queue makes it, while
// the main thread runs the download: the folder, or the failure.
struct Fetched {
    std::optional<QString> folder;
    std::exception_ptr failure;
};

Fetched fetchFromAnotherThread(Qwen3Runtime& runtime, ProgressReport progress = {},
                               const std::function<void()>& whileRunning = {}) {
    Fetched result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            result.folder = runtime.downloadModels(progress);
        } catch (...) {
            result.failure = std::current_exception();
        }
        done = true;
    });
    if (whileRunning) whileRunning();
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 30000)) << "the fetch did not end";
    worker.join();
    return result;
}

std::optional<DownloadFailure> failureOf(const Fetched& fetched) {
    if (!fetched.failure) return std::nullopt;
    try {
        std::rethrow_exception(fetched.failure);
    } catch (const ModelHubDownloadError& error) {
        return error.failure();
    } catch (...) {
        return DownloadFailure::networkError;  // not the downloader's
    }
}

QStringList filesIn(const QString& folder) {
    QStringList files;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << root.relativeFilePath(it.next());
    files.sort();
    return files;
}

class Qwen3OnnxRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::standard().removeObject(languageKey);
        ASSERT_TRUE(hub.listening());
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        fixture::serve(hub);
        destination = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("models/qwen3-asr-0.6b-int8"));
        runtime = std::make_shared<OnnxQwen3Runtime>(fixture::source(destination));
    }

    QString writeRecording(const QString& name, const std::vector<whisper_fixture::Placement>& tones, double seconds,
                           float gain = 1.0f) {
        std::vector<float> samples = whisper_fixture::recording(tones, seconds);
        for (float& v : samples) v *= gain;
        const QString path = QDir(TestEnvironment::tempRoot()).filePath(name);
        QString error;
        EXPECT_TRUE(whisper_fixture::writeWav(path, samples, whisper_fixture::kSampleRate, &error)) << error.toStdString();
        return path;
    }

    TranscriptionResult transcribe(Qwen3Engine& engine, const QString& path) {
        return QCoro::waitFor(engine.transcribe(path));
    }

    HubServer hub;
    QString destination;
    std::shared_ptr<OnnxQwen3Runtime> runtime;
};

}  // namespace

TEST_F(Qwen3OnnxRuntimeTest, DownloadsTheSixPinnedFilesVerifiedIntoTheModelFolder) {
    EXPECT_FALSE(runtime->modelsPresent());
    std::vector<double> reports;
    std::mutex mutex;
    const Fetched fetched = fetchFromAnotherThread(*runtime, ProgressReport([&](double fraction) {
        const std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(fraction);
    }));
    ASSERT_FALSE(fetched.failure) << "the download failed";
    EXPECT_EQ(fetched.folder, destination);
    EXPECT_TRUE(runtime->modelsPresent());

    // The six files and nothing else (but the downloader's hidden marks), as served.
    QStringList expected;
    for (const QString& path : Qwen3SpeechModel::files()) expected << path;
    expected.sort();
    EXPECT_TRUE(ModelHubDownloader::isComplete(destination, fixture::kRepository, hubtest::kCommit));
    EXPECT_EQ(filesIn(destination), expected);
    for (const QString& path : Qwen3SpeechModel::files())
        EXPECT_EQ(readFileBytes(destination + QLatin1Char('/') + path), fixture::bytes(path)) << path.toStdString();
    // Fetched as pinned: no listing, no lookup of the revision, each file once.
    EXPECT_EQ(hub.countRequests(QStringLiteral("/api/")), 0);
    for (const QString& path : Qwen3SpeechModel::files()) EXPECT_EQ(hub.countRequests(fixture::filePath(path)), 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    // A second fetch takes the folder as it is.
    const Fetched again = fetchFromAnotherThread(*runtime);
    EXPECT_EQ(again.folder, destination);
    for (const QString& path : Qwen3SpeechModel::files()) EXPECT_EQ(hub.countRequests(fixture::filePath(path)), 1);

    // Removed, it is gone for the runtime too.
    ASSERT_TRUE(QDir(destination).removeRecursively());
    EXPECT_FALSE(runtime->modelsPresent());
}

TEST_F(Qwen3OnnxRuntimeTest, AFileTheHubSendsWrongIsRefusedAndLeavesNoModel) {
    struct Case {
        const char* file;
        Behaviour behaviour;
        DownloadFailure failure;
    };
    const Case cases[] = {
        {"decoder.int8.onnx", Behaviour(Behaviour::Mode::corrupt), DownloadFailure::hashMismatch},
        {"tokenizer/vocab.json", Behaviour(Behaviour::Mode::oversize), DownloadFailure::sizeMismatch},
        {"encoder.int8.onnx", Behaviour(Behaviour::Mode::status, 0, 404), DownloadFailure::notFound},
    };
    for (const Case& c : cases) {
        // Each from the start: what the case before verified is not kept for a resume.
        ASSERT_TRUE(ModelHubDownloader::removePartialDownload(destination));
        for (const QString& path : Qwen3SpeechModel::files()) hub.setBehaviour(path, Behaviour());
        hub.setBehaviour(QLatin1String(c.file), c.behaviour);
        const Fetched fetched = fetchFromAnotherThread(*runtime);
        EXPECT_FALSE(fetched.folder) << c.file;
        EXPECT_EQ(failureOf(fetched), c.failure) << c.file;
        EXPECT_FALSE(runtime->modelsPresent()) << c.file;
        EXPECT_FALSE(QFileInfo::exists(destination)) << c.file << ": nothing that looks like a model";
    }
}

TEST_F(Qwen3OnnxRuntimeTest, ACancelledDownloadEndsAsCancelledAndLeavesNoModel) {
    // The decoder stalls after its first bytes until the cancel.
    hub.setBehaviour(QStringLiteral("decoder.int8.onnx"), Behaviour(Behaviour::Mode::stall, 100));
    const Fetched fetched = fetchFromAnotherThread(*runtime, {}, [&] {
        ASSERT_TRUE(waitUntil([&] { return hub.countRequests(fixture::filePath(QStringLiteral("decoder.int8.onnx"))) > 0; },
                              20000));
        runtime->cancelDownload();
    });
    EXPECT_EQ(failureOf(fetched), DownloadFailure::cancelled);
    EXPECT_FALSE(runtime->modelsPresent());
    EXPECT_FALSE(QFileInfo::exists(destination));
}

// The engine over the runtime: it fetches the model at its first load, then
// transcribes the recording with the language the user chose.
TEST_F(Qwen3OnnxRuntimeTest, TheEngineTranscribesWithTheChosenOrTheDetectedLanguage) {
    Qwen3Engine engine(runtime);
    // Quiet recordings: the engine brings the peak to 1 before the model hears them.
    const QString hello = writeRecording(QStringLiteral("hello.wav"), {{fixture::kHello, 0.5, 1.5}}, 2.5, 0.2f);
    const QString french = writeRecording(QStringLiteral("french.wav"), {{fixture::kFrench, 0.5, 1.5}}, 2.5, 0.2f);
    struct Case {
        QString recording;
        std::optional<QString> stored;
        QString text;
        std::optional<QString> language;
    };
    const Case cases[] = {
        {hello, std::nullopt, QStringLiteral("Hello world."), QStringLiteral("en")},
        {hello, QStringLiteral("auto"), QStringLiteral("Hello world."), QStringLiteral("en")},
        {hello, QStringLiteral("fr"), QStringLiteral("Bonjour le monde."), QStringLiteral("fr")},
        {french, std::nullopt, QString::fromUtf8("Très bien."), QStringLiteral("fr")},
        {french, QStringLiteral("en"), QStringLiteral("Very good."), QStringLiteral("en")},
        // Ukrainian is not the model's: detected, and the detected language reported.
        {hello, QStringLiteral("uk"), QStringLiteral("Hello world."), QStringLiteral("en")},
    };
    bool first = true;
    for (const Case& c : cases) {
        if (c.stored) UserDefaults::standard().setString(languageKey, *c.stored);
        else UserDefaults::standard().removeObject(languageKey);
        const TranscriptionResult result = transcribe(engine, c.recording);
        EXPECT_EQ(result.text, c.text) << c.stored.value_or(QStringLiteral("none")).toStdString();
        EXPECT_EQ(result.language, c.language) << c.stored.value_or(QStringLiteral("none")).toStdString();
        EXPECT_EQ(result.engineType, EngineType::qwen3);
        EXPECT_NEAR(result.audioDuration, 2.5, 1e-6);
        if (first) EXPECT_GT(result.modelLoadTime, 0.0) << "the first transcription loads the model";
        else EXPECT_EQ(result.modelLoadTime, 0.0);
        first = false;
    }
    EXPECT_TRUE(engine.isModelLoaded());
    EXPECT_TRUE(runtime->modelsPresent()) << "the load fetched the model";
}

// 31 s: two windows, [0, 25 s) mostly the first tone and [22 s, 31 s) the
// second; the second transcript begins with the words that end the first.
TEST_F(Qwen3OnnxRuntimeTest, TheEngineStitchesTheWindowsOfALongRecordingAtTheirSeam) {
    Qwen3Engine engine(runtime);
    const QString path = writeRecording(QStringLiteral("long.wav"),
                                        {{fixture::kMarket, 0.5, 20.0}, {fixture::kHome, 22.5, 8.0}}, 31.0);
    const TranscriptionResult result = transcribe(engine, path);
    EXPECT_EQ(result.text, QStringLiteral("we went to the market and then home"));
    EXPECT_EQ(result.language, QStringLiteral("en"));
}

TEST_F(Qwen3OnnxRuntimeTest, AModelThatCannotBeFetchedFailsTheLoadWithTheReason) {
    hub.setBehaviour(QStringLiteral("conv_frontend.onnx"), Behaviour(Behaviour::Mode::corrupt));
    Qwen3Engine engine(runtime);
    const std::optional<TranscriptionError> error = QCoro::waitFor(caught(engine.loadModel()));
    ASSERT_TRUE(error) << "the load succeeded";
    EXPECT_EQ(error->kind(), TranscriptionError::Kind::modelLoadFailed);
    EXPECT_FALSE(engine.isModelLoaded());
    EXPECT_FALSE(runtime->modelsPresent());
}
