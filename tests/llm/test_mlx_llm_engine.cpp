// The local model engine over a real model hub on 127.0.0.1 that serves the
// generated Gemma export: download with verification and the kept commit,
// loading on ONNX Runtime, the load state machine (joined, replaced,
// cancelled and failed loads, progress), files and markers, and generation
// through the engine (the planted answers, the rewrite's parsing, drafting,
// the time limits and cancellation).

#include "llm/mlx_llm_engine.h"

#include "core/murmela_error.h"
#include "models/model_hub_downloader.h"
#include "llm/hf_hub_adapters.h"
#include "platform/user_defaults.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>

#include <qcoro/qcorotask.h>

using hubtest::Behaviour;
using hubtest::HubServer;
using Kind = MLXLLMEngine::LoadState::Kind;
using Model = MLXModelChoice;

namespace {

// Two different commits, so that a request path or the kept revision shows which of them a file
// came from.
const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kOtherCommit = QStringLiteral("fedcba9876543210fedcba9876543210fedcba98");

// How a load ended, shared between the coroutine that fills it and the test that polls it. A
// cancelled load leaves error empty, so a test that must tell it from a success has to look at
// cancelled as well.
struct Outcome {
    bool done = false;
    bool cancelled = false;
    QString error;
};

QCoro::Task<void> run(QCoro::Task<> task, std::shared_ptr<Outcome> out) {
    try {
        co_await std::move(task);
    } catch (const MLXLoadCancelledError&) {
        out->cancelled = true;
    } catch (const std::exception& error) {
        out->error = describeFailure(error);
    }
    // Set last, after the other fields: the tests wait for done and then read the rest.
    out->done = true;
}

// The same for a task that returns a value. Which optional is set tells how it ended: value for a
// success, kind for a LanguageModelError, code for an MLXLLMEngineError. With any other standard
// exception only error is filled.
template <typename T>
struct Result {
    bool done = false;
    std::optional<T> value;
    QString error;
    std::optional<LanguageModelError::Kind> kind;
    std::optional<int> code;
};

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Result<T>> out) {
    try {
        T value = co_await std::move(task);
        out->value = std::move(value);
    } catch (const LanguageModelError& error) {
        out->kind = error.kind();
        out->error = error.message();
    } catch (const MLXLLMEngineError& error) {
        out->code = error.code();
        out->error = error.localizedDescription();
    } catch (const std::exception& error) {
        out->error = QString::fromUtf8(error.what());
    }
    out->done = true;
}

// Runs each test against its own hub, whose address is stored in the settings before the test
// makes an engine. start begins a load and returns, finish also waits for its end, and await does
// the same as finish for tasks that return a value. All three keep their coroutines in tasks.
class MLXLLMEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        ASSERT_TRUE(hub.listening());
        const QDir root(gemma_fixture::modelFolder());
        for (const QString& file : gemma_fixture::modelFiles()) {
            // Looked up while the hub is being filled, so a derived fixture has to put its entries
            // in replacements before it calls this SetUp.
            const auto replaced = replacements.find(file);
            hub.addFile(file, replaced != replacements.end() ? replaced->second : readFileBytes(root.filePath(file)),
                        file.startsWith(QLatin1String("onnx/")));
        }
        // A file that the repository lists but the model does not need; the download test checks
        // that it stays out of the model's folder.
        hub.addFile(QStringLiteral("README.md"), QByteArray("not fetched"), false);
        hub.setCommit(kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    }

    // A QCoro task runs up to its first suspension when it is called, so the load has already
    // begun when this returns. That lets a test start a second load, or cancel the first, before
    // the event loop turns again.
    std::shared_ptr<Outcome> start(MLXLLMEngine& engine, std::optional<Model> model) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(engine.load(model), out)));
        return out;
    }
    // A load that takes longer than a minute fails the expectation but does not end the test: the
    // outcome then comes back with done still false.
    std::shared_ptr<Outcome> finish(MLXLLMEngine& engine, std::optional<Model> model) {
        auto out = start(engine, model);
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 60000));
        return out;
    }
    // Waits by running the event loop, so signals, progress and streamed chunks are delivered
    // before this returns. As in finish, a timeout is recorded as a failure and the unfinished
    // result is returned.
    template <typename T>
    std::shared_ptr<Result<T>> await(QCoro::Task<T> task) {
        auto out = std::make_shared<Result<T>>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(capture<T>(std::move(task), out)));
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 60000));
        return out;
    }
    int fileRequests() const { return hub.countRequests(QStringLiteral("/onnx-community/")); }
    // Counts the requests that ask which commit a revision name stands for. One is expected for a
    // fresh download, and none when the caller already names a commit.
    int revisionLookups() const {
        int n = 0;
        for (const hubtest::SeenRequest& r : hub.requests()) n += r.path.contains(QLatin1String("/revision/")) ? 1 : 0;
        return n;
    }
    // A slow transfer of the decoder's weights, so that a load is caught downloading.
    void slowDownloads() { hub.setStreaming(512, 40); }

    // Files the hub serves in place of the generated model's.
    std::map<QString, QByteArray> replacements;
    HubServer hub;
    ConsoleCapture console;
    SystemLogCapture log;
    // Keeps the coroutines for the whole test, so that several loads can be under way at once.
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

// MARK: - Download, verification and load

TEST_F(MLXLLMEngineTest, DownloadsVerifiesLoadsAndAnswers) {
    MLXLLMEngine engine;
    EXPECT_EQ(engine.loadState().kind, Kind::idle);
    EXPECT_FALSE(engine.isDownloaded(Model::gemma4_e2b));
    QList<MLXLLMEngine::LoadState> states;
    // Starts empty, so the comparison below also fails if the loaded state is never announced, not
    // only if the marker comes too late.
    std::optional<bool> downloadedWhenLoaded;
    QObject::connect(&engine, &MLXLLMEngine::loadStateChanged, [&] {
        states << engine.loadState();
        // Asked from inside the signal: a listener that reacts to the loaded state at once must
        // already find the model marked as downloaded.
        if (engine.loadState().kind == Kind::loaded) downloadedWhenLoaded = engine.isDownloaded(Model::gemma4_e2b);
    });

    const auto out = finish(engine, Model::gemma4_e2b);
    EXPECT_TRUE(out->error.isEmpty()) << out->error.toStdString();
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
    EXPECT_EQ(engine.currentModel(), Model::gemma4_e2b);
    EXPECT_TRUE(engine.isDownloaded(Model::gemma4_e2b));
    EXPECT_EQ(downloadedWhenLoaded, std::optional<bool>(true)) << "the marker is there when the load is announced";

    // The repository's files as the hub lists them, in the engine's share of the cache, at the resolved commit.
    const QString folder = MLXLLMEngine::modelDirectory(Model::gemma4_e2b);
    EXPECT_EQ(folder, TestEnvironment::home() + QStringLiteral("/.cache/murmela/mlx/models/onnx-community/gemma-4-E2B-it-ONNX"));
    for (const QString& file : gemma_fixture::modelFiles()) EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + file)) << file.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/README.md")));
    EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + MLXLLMEngine::completionMarkerName));
    // Compared after trimming, so white space around the commit in the file, such as a final line
    // break, does not matter.
    EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + ModelHubDownloader::revisionFileName).trimmed(), kCommit.toLatin1());
    // One lookup for the whole repository: the files are then fetched by commit, so a branch that
    // moves during the download cannot mix two versions.
    EXPECT_EQ(revisionLookups(), 1);
    EXPECT_EQ(hub.countRequests(QStringLiteral("/api/models/onnx-community/gemma-4-E2B-it-ONNX/revision/main")), 1);
    for (const hubtest::SeenRequest& r : hub.requests()) {
        if (r.path.contains(QLatin1String("/resolve/"))) {
            EXPECT_TRUE(r.path.contains(QStringLiteral("/resolve/") + kCommit + QLatin1Char('/'))) << r.path.toStdString();
        }
    }

    // loading from 0, its progress never going back, then loaded; nothing after it.
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first(), MLXLLMEngine::LoadState::loading(0.0));
    EXPECT_EQ(states.last().kind, Kind::loaded);
    double last = 0.0;
    // Stops before the last state, which was checked as loaded above. For loading(0),
    // loading(0.4), loaded it looks at the first two, and equal progress twice in a row is
    // accepted.
    for (qsizetype i = 0; i + 1 < states.size(); ++i) {
        EXPECT_EQ(states[i].kind, Kind::loading);
        EXPECT_GE(states[i].progress, last);
        last = states[i].progress;
    }
    // Gives progress that was still queued a chance to arrive; it must not add a state after
    // loaded.
    spinEventLoop(200);
    EXPECT_EQ(states.last().kind, Kind::loaded);
    EXPECT_TRUE(console.contains(QStringLiteral("[MLX_SPIKE] starting load: Gemma 4 E2B (~3.4 GB)")));
    EXPECT_TRUE(console.contains(QStringLiteral("[MLX_SPIKE] HF model id: onnx-community/gemma-4-E2B-it-ONNX")));
    // One download line per whole percentage at most.
    int downloadLines = 0;
    for (const QString& line : console.lines()) downloadLines += line.startsWith(QLatin1String("[MLX_SPIKE] download ")) ? 1 : 0;
    EXPECT_GE(downloadLines, 1);
    // The whole percentages from 0 to 100 are 101 values, so more lines than that would mean one
    // was printed twice.
    EXPECT_LE(downloadLines, 101);

    // The planted answers through the engine.
    const auto hello = await(engine.generate(QStringLiteral("You are brief."), QStringLiteral("Please say hello."), 600, 0.0f));
    // Asserted, not expected, because the lines below dereference the optional.
    ASSERT_TRUE(hello->value) << hello->error.toStdString();
    EXPECT_EQ(hello->value->text, QString::fromUtf8(gemma_fixture::kHelloAnswer));
    EXPECT_GT(hello->value->promptTokens, 10);
    EXPECT_GT(hello->value->outputTokens, 0);

    const auto rewrite = await(engine.rewriteStructured(QStringLiteral("Answer in json please"), QStringLiteral("Voice: a writer"),
                                                        QStringLiteral("English"), 600, 0.2f));
    ASSERT_TRUE(rewrite->value) << rewrite->error.toStdString();
    // The answer was read as JSON, so its list gives the paragraphs. The prompt's wording decides
    // which planted answer comes back: this one asks for json, the ones below ask for other
    // answers.
    EXPECT_TRUE(rewrite->value->parsedAsJSON);
    EXPECT_EQ(rewrite->value->paragraphs,
              (QStringList{QString::fromUtf8("Premi\u00e8re id\u00e9e."), QString::fromUtf8("Second idea \U0001F44D")}));

    const auto reasoning = await(engine.rewriteStructured(QStringLiteral("Now think first"), QStringLiteral("Voice: a writer"),
                                                          QStringLiteral("auto"), 600, 0.2f));
    ASSERT_TRUE(reasoning->value) << reasoning->error.toStdString();
    EXPECT_TRUE(reasoning->value->parsedAsJSON);
    EXPECT_EQ(reasoning->value->paragraphs.size(), 2);
    // Parsing takes two paragraphs out of the answer, while rawOutput still holds the model's
    // whole text.
    EXPECT_EQ(reasoning->value->rawOutput, QString::fromUtf8(gemma_fixture::kThinkAnswer));

    const auto plain = await(engine.rewriteStructured(QStringLiteral("Please say hello."), QStringLiteral("Voice: a writer"),
                                                      QStringLiteral("French"), 600, 0.2f));
    ASSERT_TRUE(plain->value);
    // An answer that is not JSON is no failure: its text becomes the only paragraph, and
    // parsedAsJSON tells the caller that the fallback was used.
    EXPECT_FALSE(plain->value->parsedAsJSON);
    EXPECT_EQ(plain->value->paragraphs, QStringList{QString::fromUtf8(gemma_fixture::kHelloAnswer)});

    const auto empty = await(engine.rewriteStructured(QStringLiteral("Nothing to see"), QStringLiteral("Voice: a writer"),
                                                      QString(), 600, 0.2f));
    ASSERT_TRUE(empty->value);
    // An empty answer gives one empty paragraph, not an empty list.
    EXPECT_EQ(empty->value->paragraphs, QStringList{QString()});

    const auto draft = await(engine.generateTonePrompt(QStringLiteral("Please draft something calm"), QStringLiteral("de")));
    ASSERT_TRUE(draft->value) << draft->error.toStdString();
    EXPECT_EQ(*draft->value, QStringLiteral("Voice: a calm writer"));
}

TEST_F(MLXLLMEngineTest, ADownloadedModelLoadsAgainWithoutTheHub) {
    {
        // The inner scope destroys the first engine, so the second one has only the files on disk
        // to start from.
        MLXLLMEngine first;
        ASSERT_TRUE(finish(first, Model::gemma4_e2b)->error.isEmpty());
    }
    const int requests = int(hub.requests().size());
    // The address now points away from the hub. A load that still needed the network would fail
    // there, and the unchanged request count below shows that the old address was not used either.
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, QStringLiteral("http://127.0.0.1:9"));
    MLXLLMEngine second;
    EXPECT_TRUE(second.isDownloaded(Model::gemma4_e2b));
    const auto out = finish(second, Model::gemma4_e2b);
    EXPECT_TRUE(out->error.isEmpty()) << out->error.toStdString();
    EXPECT_EQ(second.loadState().kind, Kind::loaded);
    EXPECT_EQ(int(hub.requests().size()), requests);

    // Loading the loaded model changes nothing.
    QList<MLXLLMEngine::LoadState> states;
    // Connected only after the load above, so the list holds nothing but what the repeated load
    // announces.
    QObject::connect(&second, &MLXLLMEngine::loadStateChanged, [&] { states << second.loadState(); });
    EXPECT_TRUE(finish(second, Model::gemma4_e2b)->error.isEmpty());
    EXPECT_TRUE(states.isEmpty());
}

TEST_F(MLXLLMEngineTest, ACorruptShardIsRefusedAndNothingCountsAsDownloaded) {
    hub.setBehaviour(QStringLiteral("onnx/decoder_model_merged_q4.onnx_data"), Behaviour(Behaviour::Mode::corrupt));
    MLXLLMEngine engine;
    const auto out = finish(engine, Model::gemma4_e2b);
    // The person reads what went wrong in words; the console keeps the file.
    EXPECT_EQ(out->error, ModelHubDownloadError(DownloadFailure::hashMismatch).errorDescription());
    // The state carries the same text that the caller of load gets, so a view that only watches
    // the state can show it.
    EXPECT_EQ(engine.loadState(), MLXLLMEngine::LoadState::failed(out->error));
    // A failed load still names its model, unlike a cancelled one, after which currentModel is
    // empty.
    EXPECT_EQ(engine.currentModel(), Model::gemma4_e2b);
    EXPECT_FALSE(engine.isDownloaded(Model::gemma4_e2b));
    // The final folder does not exist at all: files of a download that failed its check are not
    // left where a finished model would be.
    EXPECT_FALSE(QFileInfo::exists(MLXLLMEngine::modelDirectory(Model::gemma4_e2b)));
    EXPECT_TRUE(console.contains(QStringLiteral(
        "[MLX_SPIKE] LOAD FAILED: A downloaded file does not match its checksum: onnx/decoder_model_merged_q4.onnx_data")))
        << console.lines().join(QLatin1Char('\n')).toStdString();
    // After a failed load the engine answers as if nothing had ever been loaded, with the code for
    // a model that is not loaded.
    const auto generated = await(engine.generate(QStringLiteral("s"), QStringLiteral("Please say hello."), 10, 0.0f));
    EXPECT_EQ(generated->code, -3);
}

// One model file swapped on the hub for a broken variant, and a fragment that the load's error has
// to contain.
struct ServedBrokenModel {
    const char* name;
    const char* file;     // replaced on the hub
    const char* variant;  // by this file of gemma_variants/
    const char* message;
};

// GoogleTest finds this overload through the type's namespace and prints the case's name instead
// of the struct's bytes.
void PrintTo(const ServedBrokenModel& c, std::ostream* os) { *os << c.name; }

class MLXLLMEngineBrokenModel : public MLXLLMEngineTest, public ::testing::WithParamInterface<ServedBrokenModel> {
protected:
    void SetUp() override {
        // Filled before the base SetUp runs, because that is where the hub takes its files from
        // the map.
        replacements[QString::fromLatin1(GetParam().file)] =
            readFileBytes(gemma_fixture::variantPath(QString::fromLatin1(GetParam().variant)));
        MLXLLMEngineTest::SetUp();
    }
};

// The hub serves the broken file as its own, so the error comes from the model's contents and not
// from a checksum. Each case must name the part that does not fit, and leave the engine unable to
// generate.
TEST_P(MLXLLMEngineBrokenModel, FailsClearlyAndStaysUnloaded) {
    const ServedBrokenModel& c = GetParam();
    MLXLLMEngine engine;
    const auto out = finish(engine, Model::gemma4_e2b);
    EXPECT_TRUE(out->error.contains(QString::fromUtf8(c.message))) << out->error.toStdString();
    EXPECT_EQ(engine.loadState().kind, Kind::failed);
    // Having all the files is not enough: a model that could not be opened does not count as
    // downloaded, so the next load does not take it for a finished one.
    EXPECT_FALSE(engine.isDownloaded(Model::gemma4_e2b));
    const auto generated = await(engine.generate(QStringLiteral("s"), QStringLiteral("Please say hello."), 10, 0.0f));
    EXPECT_EQ(generated->code, -3);
    EXPECT_EQ(generated->error, QStringLiteral("Model not loaded — call load() first"));
}

INSTANTIATE_TEST_SUITE_P(
    Served, MLXLLMEngineBrokenModel,
    ::testing::Values(ServedBrokenModel{"wrongInputName", "onnx/decoder_model_merged_q4.onnx", "decoder-wrong-input-name.onnx",
                                        "the decoder's input \"input_embeddings\" is not one this program knows how to feed"},
                      ServedBrokenModel{"wrongVocabulary", "onnx/decoder_model_merged_q4.onnx", "decoder-wrong-vocabulary.onnx",
                                        "(config.json: \"vocab_size\" 600)"},
                      ServedBrokenModel{"wrongIdType", "onnx/embed_tokens_q4.onnx", "embed-ids-int32.onnx",
                                        "the embedding's \"input_ids\" has element type 6"}));

TEST_F(MLXLLMEngineTest, AnInterruptedDownloadResumesAtTheKeptCommit) {
    // The transfer of this file breaks off after 5000 bytes, which is where the second load has to
    // continue.
    hub.setBehaviour(QStringLiteral("onnx/embed_tokens_q4.onnx_data"), Behaviour(Behaviour::Mode::truncate, 5000, 0, QString(), 1));
    MLXLLMEngine engine;
    const auto first = finish(engine, Model::gemma4_e2b);
    EXPECT_FALSE(first->error.isEmpty());
    EXPECT_EQ(engine.loadState().kind, Kind::failed);
    // The commit of the unfinished download is kept on disk, where the next attempt finds it.
    EXPECT_EQ(HFHubDownloader::keptRevision(MLXLLMEngine::modelConfiguration(Model::gemma4_e2b).identifier), kCommit);

    // "main" has moved on meanwhile; the resume keeps the first commit.
    hub.setCommit(kOtherCommit);
    // The same engine tries again from its failed state; no call is needed in between to reset it.
    const auto second = finish(engine, Model::gemma4_e2b);
    EXPECT_TRUE(second->error.isEmpty()) << second->error.toStdString();
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
    // Still the one lookup of the first attempt: the resume took the kept commit instead of asking
    // again what "main" is.
    EXPECT_EQ(revisionLookups(), 1);
    bool resumed = false;
    for (const hubtest::SeenRequest& r : hub.requests()) {
        if (r.path.contains(QLatin1String("/resolve/"))) {
            EXPECT_FALSE(r.path.contains(kOtherCommit)) << r.path.toStdString();
        }
        // Bytes 0 to 4999 are already on disk, so the range starts at offset 5000 and has no end,
        // which in HTTP asks for the rest of the file. One such request is enough.
        resumed = resumed || (r.path.endsWith(QLatin1String("embed_tokens_q4.onnx_data")) && r.range == "bytes=5000-");
    }
    EXPECT_TRUE(resumed);
}

// Given a full commit, the downloader has nothing to resolve and goes straight to the files, even
// with the flag set to true. It also shows that the patterns limit what is fetched.
TEST_F(MLXLLMEngineTest, APinnedRevisionIsFetchedAsItIsWhateverUseLatestSays) {
    HFHubDownloader downloader;
    const auto out = await(downloader.download(QStringLiteral("someone/other-model"), kOtherCommit,
                                               {QStringLiteral("*.json")}, true, {}));
    ASSERT_TRUE(out->value) << out->error.toStdString();
    EXPECT_EQ(*out->value, TestEnvironment::home() + QStringLiteral("/.cache/murmela/mlx/models/someone/other-model"));
    EXPECT_TRUE(QFileInfo::exists(*out->value + QStringLiteral("/config.json")));
    // Only files that match *.json were wanted, so the folder of the weights is not even created.
    EXPECT_FALSE(QFileInfo::exists(*out->value + QStringLiteral("/onnx")));
    EXPECT_EQ(revisionLookups(), 0);
    EXPECT_EQ(hub.countRequests(QStringLiteral("/someone/other-model/resolve/") + kOtherCommit + QLatin1Char('/')),
              hub.countRequests(QStringLiteral("/someone/other-model/resolve/")));
    // Without this, the equality above would also hold for no requests at all, as 0 == 0.
    EXPECT_GT(hub.countRequests(QStringLiteral("/someone/other-model/resolve/")), 0);

    // A pattern that matches nothing is said so, before anything is fetched.
    HFHubDownloader nothing;
    const auto none = await(nothing.download(QStringLiteral("someone/third"), kCommit, {QStringLiteral("*.bin")}, false, {}));
    // The message names the repository, the commit and the pattern, so a mistyped pattern can be
    // told from a repository that is missing.
    EXPECT_TRUE(none->error.contains(QStringLiteral("no file of someone/third at ") + kCommit + QStringLiteral(" matches *.bin")))
        << none->error.toStdString();
}

// MARK: - The load state machine

TEST_F(MLXLLMEngineTest, TwoLoadsOfOneModelShareOneTask) {
    // Keeps the first load busy, so that the second call finds it still running and has something
    // to join.
    slowDownloads();
    MLXLLMEngine engine;
    const auto a = start(engine, Model::gemma4_e2b);
    const auto b = start(engine, Model::gemma4_e2b);
    EXPECT_TRUE(waitUntil([&] { return a->done && b->done; }, 60000));
    EXPECT_TRUE(a->error.isEmpty() && b->error.isEmpty());
    EXPECT_EQ(console.count(QStringLiteral("[MLX_SPIKE] starting load: Gemma 4 E2B (~3.4 GB)")), 1);
    // As many file requests as the model has files: each was fetched once for both callers.
    EXPECT_EQ(hub.countRequests(QStringLiteral("/onnx-community/gemma-4-E2B-it-ONNX/resolve/")), int(gemma_fixture::modelFiles().size()));
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
}

// A load of another model does not cancel the one that is running. Both callers succeed, the first
// model is loaded and then unloaded, and the files of both stay on disk.
TEST_F(MLXLLMEngineTest, TheOtherModelWaitsThenReplacesTheFirst) {
    slowDownloads();
    MLXLLMEngine engine;
    const auto small = start(engine, Model::gemma4_e2b);
    const auto large = start(engine, Model::gemma4_e4b);
    EXPECT_TRUE(waitUntil([&] { return small->done && large->done; }, 90000));
    EXPECT_TRUE(small->error.isEmpty() && large->error.isEmpty()) << large->error.toStdString();
    EXPECT_TRUE(console.contains(QStringLiteral("[MLX_SPIKE] unloading previous model: Gemma 4 E2B (~3.4 GB)")));
    EXPECT_EQ(engine.currentModel(), Model::gemma4_e4b);
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
    EXPECT_TRUE(engine.isDownloaded(Model::gemma4_e2b));
    EXPECT_TRUE(engine.isDownloaded(Model::gemma4_e4b));
    // The smaller model was loaded before the larger one replaced it.
    const QStringList lines = console.lines();
    // Both start at -1, so a line that is missing fails the checks below: loadedSmall must be at
    // least 0, and unloading must come after it.
    qsizetype loadedSmall = -1, unloading = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QLatin1String("[MLX_SPIKE] LOADED Gemma 4 E2B"))) loadedSmall = i;
        if (lines[i].startsWith(QLatin1String("[MLX_SPIKE] unloading previous model"))) unloading = i;
    }
    EXPECT_GE(loadedSmall, 0);
    EXPECT_GT(unloading, loadedSmall);
}

// Another model asked for as soon as a load has ended, before the callers of
// that load have resumed, loads (it once spun on the finished load for ever).
TEST_F(MLXLLMEngineTest, AnotherModelAskedForRightAfterALoadEndsLoads) {
    MLXLLMEngine engine;
    std::shared_ptr<Outcome> large;
    QObject::connect(&engine, &MLXLLMEngine::loadStateChanged, [&] {
        // The first loaded state is the smaller model's. Once large is set, later states return
        // here, so the larger model's own loaded state does not start a third load.
        if (large || engine.loadState().kind != Kind::loaded) return;
        // Queued, so the load starts from the event loop after the signal's handlers have
        // returned, and not in the middle of the engine's own announcement.
        QMetaObject::invokeMethod(
            &engine, [&] { large = start(engine, Model::gemma4_e4b); }, Qt::QueuedConnection);
    });
    const auto small = start(engine, Model::gemma4_e2b);
    // large stays null until the queued call has run, so it is tested before it is dereferenced.
    ASSERT_TRUE(waitUntil([&] { return small->done && large && large->done; }, 60000));
    EXPECT_TRUE(small->error.isEmpty()) << small->error.toStdString();
    EXPECT_TRUE(large->error.isEmpty()) << large->error.toStdString();
    EXPECT_EQ(engine.currentModel(), Model::gemma4_e4b);
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
}

// load without a model reads the choice from the settings. The larger model is stored here, so a
// load that ignored the setting and took the smaller one would be noticed.
TEST_F(MLXLLMEngineTest, WithoutAModelTheSettingChooses) {
    UserDefaults::standard().setString(QStringLiteral("selectedMLXModel"), QStringLiteral("gemma4_e4b"));
    MLXLLMEngine engine;
    EXPECT_TRUE(finish(engine, std::nullopt)->error.isEmpty());
    EXPECT_EQ(engine.currentModel(), Model::gemma4_e4b);
}

TEST_F(MLXLLMEngineTest, CancellingADownloadEndsItIdleAndDeletesWhenAsked) {
    slowDownloads();
    MLXLLMEngine engine;
    QList<MLXLLMEngine::LoadState> states;
    QObject::connect(&engine, &MLXLLMEngine::loadStateChanged, [&] { states << engine.loadState(); });
    const auto out = start(engine, Model::gemma4_e2b);
    // Progress above zero means that bytes have arrived, so the cancellation hits a running
    // transfer and there is a partial download to delete.
    ASSERT_TRUE(waitUntil([&] { return engine.loadState().kind == Kind::loading && engine.loadState().progress > 0.0; }, 30000));
    engine.cancelDownload(Model::gemma4_e2b);
    // The state is idle as soon as cancelDownload returns, although the load's coroutine ends only
    // later; the wait below is for that end.
    EXPECT_EQ(engine.loadState().kind, Kind::idle);
    EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
    // Cancellation reaches the caller as its own exception and not as an error, so no failure is
    // shown for something the user asked for.
    EXPECT_TRUE(out->cancelled) << out->error.toStdString();
    EXPECT_TRUE(console.contains(QStringLiteral("[MLX_SPIKE] load cancelled")));
    // Late progress never brings the loading back; the folder and its partial download are gone.
    spinEventLoop(300);
    EXPECT_EQ(engine.loadState().kind, Kind::idle);
    EXPECT_EQ(states.last().kind, Kind::idle);
    // The deletion may finish after the load's task has ended, so it is waited for and not checked
    // at once.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(MLXLLMEngine::modelDirectory(Model::gemma4_e2b)); }, 5000));
    // Partial files live beside the model's folder, in a staging folder under the same owner:
    // onnx-community, then the staging folder's name, then gemma-4-E2B-it-ONNX. Deleting the
    // model's folder alone would leave them behind.
    const QString staging = QFileInfo(MLXLLMEngine::modelDirectory(Model::gemma4_e2b)).path() + QLatin1Char('/') +
                            ModelHubDownloader::stagingFolderName + QStringLiteral("/gemma-4-E2B-it-ONNX");
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_EQ(engine.currentModel(), std::nullopt);
}

TEST_F(MLXLLMEngineTest, ACancelledLoadLeavesTheStateOfTheLoadAfterIt) {
    slowDownloads();
    MLXLLMEngine engine;
    const auto first = start(engine, Model::gemma4_e2b);
    ASSERT_TRUE(waitUntil([&] { return engine.loadState().kind == Kind::loading && engine.loadState().progress > 0.0; }, 30000));
    // Without a model the running load is cancelled and no files are asked to be deleted.
    engine.cancelDownload(std::nullopt);
    QList<MLXLLMEngine::LoadState> states;
    // Connected after the cancellation, so the list shows only what follows it, including anything
    // the first load still announces while it winds down.
    QObject::connect(&engine, &MLXLLMEngine::loadStateChanged, [&] { states << engine.loadState(); });
    const auto second = start(engine, Model::gemma4_e4b);
    EXPECT_TRUE(waitUntil([&] { return first->done && second->done; }, 60000));
    EXPECT_TRUE(first->cancelled);
    EXPECT_TRUE(second->error.isEmpty()) << second->error.toStdString();
    EXPECT_EQ(engine.currentModel(), Model::gemma4_e4b);
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
    // Once the second load is loading, nothing of the first one makes it idle.
    const qsizetype loading = std::find_if(states.begin(), states.end(), [](const auto& s) { return s.kind == Kind::loading; }) - states.begin();
    // find_if returns the end when nothing matches, which makes the index equal to the size; the
    // assertion then reports that the second load was never seen loading.
    ASSERT_LT(loading, states.size());
    // An idle state before that point is allowed. For idle, loading, loaded the index is 1, and
    // only the last two are checked.
    for (qsizetype i = loading; i < states.size(); ++i) EXPECT_NE(states[i].kind, Kind::idle) << i;
}

// Profiles switched off and on again while the model downloads or opens: the
// cancelled load's deletion is its own, never the files of the load after it.
struct ReloadCase {
    const char* name;
    bool whileOpening;  // cancelled once the files are there, while the model opens
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class MLXLLMEngineReload : public MLXLLMEngineTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(MLXLLMEngineReload, TheLoadAfterACancelledOneKeepsItsFiles) {
    MLXLLMEngine engine;
    // A complete load followed by unload leaves the files on disk without the model in memory. The
    // next load then has nothing to download, and the cancellation falls into the opening of the
    // model.
    if (GetParam().whileOpening) {
        ASSERT_TRUE(finish(engine, Model::gemma4_e2b)->error.isEmpty());
        engine.unload();
    } else {
        slowDownloads();
    }
    const auto cancelled = start(engine, Model::gemma4_e2b);
    // Only the download case waits for progress. In the other one the cancellation follows the
    // start directly, because waiting could let the model finish opening.
    if (!GetParam().whileOpening)
        ASSERT_TRUE(waitUntil([&] { return engine.loadState().kind == Kind::loading && engine.loadState().progress > 0.0; }, 30000));
    engine.cancelDownload(Model::gemma4_e2b);
    // Asked for before the event loop has run again, so the cancelled load has not ended yet and
    // its deletion can still be pending. The new load wants the very same folder, which is what
    // makes the order matter.
    const auto again = start(engine, Model::gemma4_e2b);
    ASSERT_TRUE(waitUntil([&] { return cancelled->done && again->done; }, 60000));
    EXPECT_TRUE(cancelled->cancelled) << cancelled->error.toStdString();
    // Both fields are checked because a cancelled load also has an empty error.
    EXPECT_TRUE(again->error.isEmpty() && !again->cancelled) << again->error.toStdString();
    spinEventLoop(300);  // whatever the cancelled load left to do has run
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
    EXPECT_EQ(engine.currentModel(), Model::gemma4_e2b);
    EXPECT_TRUE(engine.isDownloaded(Model::gemma4_e2b));
    const QString folder = MLXLLMEngine::modelDirectory(Model::gemma4_e2b);
    // isDownloaded goes by the marker, so it would not notice a single missing file; each one is
    // looked for here.
    for (const QString& file : gemma_fixture::modelFiles()) EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + file)) << file.toStdString();
    // Generating shows that the model in memory works too, beyond its state and files being right.
    const auto hello = await(engine.generate(QStringLiteral("s"), QStringLiteral("Please say hello."), 600, 0.0f));
    ASSERT_TRUE(hello->value) << hello->error.toStdString();
    EXPECT_EQ(hello->value->text, QString::fromUtf8(gemma_fixture::kHelloAnswer));
}

// The last argument names each test after its case, where GoogleTest would otherwise use its
// index.
INSTANTIATE_TEST_SUITE_P(Cancelled, MLXLLMEngineReload,
                         ::testing::Values(ReloadCase{"whileDownloading", false}, ReloadCase{"whileOpening", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers cancelDownload when no load is running. Without a model it does nothing; with one it
// serves as a deletion.
TEST_F(MLXLLMEngineTest, CancellingWithoutAModelKeepsTheFiles) {
    MLXLLMEngine engine;
    ASSERT_TRUE(finish(engine, Model::gemma4_e2b)->error.isEmpty());
    engine.cancelDownload(std::nullopt);
    spinEventLoop(100);
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);  // nothing was loading
    EXPECT_TRUE(engine.isDownloaded(Model::gemma4_e2b));

    // With a model and no load running, the model goes at once, unloaded first.
    engine.cancelDownload(Model::gemma4_e2b);
    EXPECT_TRUE(waitUntil([&] { return !engine.isDownloaded(Model::gemma4_e2b); }, 5000));
    EXPECT_EQ(engine.loadState().kind, Kind::idle);
    EXPECT_EQ(engine.currentModel(), std::nullopt);
}

TEST_F(MLXLLMEngineTest, DeletingTheCurrentModelUnloadsIt) {
    MLXLLMEngine engine;
    engine.deleteModel(Model::gemma4_e4b);  // never downloaded: nothing visible
    EXPECT_EQ(engine.loadState().kind, Kind::idle);
    ASSERT_TRUE(finish(engine, Model::gemma4_e2b)->error.isEmpty());
    // Deleting a model that is not the current one must leave the loaded one in memory.
    engine.deleteModel(Model::gemma4_e4b);
    EXPECT_EQ(engine.loadState().kind, Kind::loaded);
    engine.deleteModel(Model::gemma4_e2b);
    EXPECT_EQ(engine.loadState().kind, Kind::idle);
    // The folder is gone when deleteModel returns, so there is no wait here, unlike after
    // cancelDownload.
    EXPECT_FALSE(QFileInfo::exists(MLXLLMEngine::modelDirectory(Model::gemma4_e2b)));
    EXPECT_TRUE(log.contains(QStringLiteral("Unloaded MLX model and cleared cache")));
}

// MARK: - Files and markers

TEST_F(MLXLLMEngineTest, DownloadedMeansAMarkerInAFolderWithEntries) {
    MLXLLMEngine engine;
    const QString folder = MLXLLMEngine::modelDirectory(Model::gemma4_e4b);
    EXPECT_FALSE(engine.isDownloaded(Model::gemma4_e4b));
    // From here the folder passes through the combinations one by one: empty, files without a
    // marker, then a marker alone. Only the last counts as downloaded.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_FALSE(engine.isDownloaded(Model::gemma4_e4b));  // empty
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/config.json"), "{}"));
    EXPECT_FALSE(engine.isDownloaded(Model::gemma4_e4b));  // files, no marker
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/config.json")));
    // The marker is written empty: its presence counts, not its contents.
    ASSERT_TRUE(writeFileBytes(folder + QLatin1Char('/') + MLXLLMEngine::completionMarkerName, QByteArray()));
    EXPECT_TRUE(engine.isDownloaded(Model::gemma4_e4b));  // the marker is an entry
}

// The back-fill gives finished downloads their missing marker, and the key in the settings records
// that it has run. The test puts one finished and one partial folder in place and then clears the
// key, to get the state in which it still has to run.
TEST_F(MLXLLMEngineTest, TheBackFillMarksOnlyFinishedDownloadsAndRunsOnce) {
    {
        // A finished download from before the engine's markers existed.
        MLXLLMEngine engine;
        ASSERT_TRUE(finish(engine, Model::gemma4_e2b)->error.isEmpty());
    }
    const QString finished = MLXLLMEngine::modelDirectory(Model::gemma4_e2b);
    ASSERT_TRUE(QFile::remove(finished + QLatin1Char('/') + MLXLLMEngine::completionMarkerName));
    // A folder with some files but no finished download.
    const QString partial = MLXLLMEngine::modelDirectory(Model::gemma4_e4b);
    ASSERT_TRUE(QDir().mkpath(partial));
    ASSERT_TRUE(writeFileBytes(partial + QStringLiteral("/config.json"), "{}"));
    // The engine in the block above has already used up the single run; without removing the key,
    // the next engine would mark nothing.
    UserDefaults::standard().removeObject(MLXLLMEngine::markersBackfilledKey);

    MLXLLMEngine engine;
    EXPECT_TRUE(engine.isDownloaded(Model::gemma4_e2b));
    // A config.json alone is no finished download. Marking it would make the engine open a model
    // whose weights are not there.
    EXPECT_FALSE(engine.isDownloaded(Model::gemma4_e4b));
    EXPECT_TRUE(UserDefaults::standard().boolForKey(MLXLLMEngine::markersBackfilledKey));

    // The marker goes once more, but now the key is set. The next engine must leave the folder
    // unmarked, or a model that lost its marker on purpose would come back.
    ASSERT_TRUE(QFile::remove(finished + QLatin1Char('/') + MLXLLMEngine::completionMarkerName));
    MLXLLMEngine again;
    EXPECT_FALSE(again.isDownloaded(Model::gemma4_e2b));
}

// MARK: - Generation

TEST_F(MLXLLMEngineTest, GeneratingNeedsALoadedModel) {
    // Stretches the download, so that the second request below is made while the model is still
    // loading.
    slowDownloads();
    MLXLLMEngine engine;
    const auto idle = await(engine.generate(QStringLiteral("s"), QStringLiteral("u"), 10, 0.0f));
    EXPECT_EQ(idle->code, -3);
    const auto out = start(engine, Model::gemma4_e2b);
    ASSERT_TRUE(waitUntil([&] { return engine.loadState().kind == Kind::loading; }, 10000));
    // A request during a load is refused at once with the same code as one before any load; it
    // does not wait for the model.
    const auto loading = await(engine.generate(QStringLiteral("s"), QStringLiteral("u"), 10, 0.0f));
    EXPECT_EQ(loading->code, -3);
    EXPECT_EQ(loading->error, QStringLiteral("Model not loaded — call load() first"));
    // Lets the load end while the local engine it runs on still exists.
    EXPECT_TRUE(waitUntil([&] { return out->done; }, 60000));
}

// The engine's own limits: a long answer that keeps coming is never cut at a
// fixed time, a stall is, and the log says which limit ended a generation.
TEST_F(MLXLLMEngineTest, ALongAnswerRunsOnAStallEndsItAndTheLogSaysWhich) {
    MLXLLMEngine engine;
    ASSERT_TRUE(finish(engine, Model::gemma4_e2b)->error.isEmpty());

    // Each reading of the injected clock is half a second later: 60 tokens
    // take far longer than ten seconds and are all there.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    // The clock moves only when it is read, so the times in this test depend on the number of
    // readings and not on the machine's speed.
    engine.setGenerationClock([now] { return *now += std::chrono::milliseconds(500); });
    const auto steady = await(engine.generate(QStringLiteral("s"), QStringLiteral("Go on forever"), 60, 0.0f));
    ASSERT_TRUE(steady->value) << steady->error.toStdString();
    // Exactly 60 pieces for a limit of 60 tokens: the token limit ended the answer, and nothing
    // was cut off or lost before it.
    EXPECT_EQ(steady->value->text, QString::fromUtf8(gemma_fixture::kForeverPiece).repeated(60));
    // With at least one reading for each token, 60 tokens make 60 × 0.5 = 30 s or more on the
    // injected clock.
    EXPECT_GT(steady->value->totalTime, 10.0);
    // Compares only the start of the line, since what follows holds measured values.
    const auto logged = [&](const QString& start) {
        for (const QString& line : log.messages(QStringLiteral("MLXLLMEngine")))
            if (line.startsWith(start)) return true;
        return false;
    };
    EXPECT_TRUE(logged(QStringLiteral("Generation ended (token limit): 60 tokens in ")));

    // A minute without a token after the twentieth reading of the clock.
    auto readings = std::make_shared<int>(0);
    engine.setGenerationClock([now, readings] {
        *now += std::chrono::milliseconds(500);
        // The twentieth reading adds the usual 0.5 s and a minute on top, so it lies 60.5 s after
        // the nineteenth. That is the figure the stall message must give; all other gaps stay at
        // 0.5 s.
        if (++*readings == 20) *now += std::chrono::minutes(1);
        return *now;
    });
    const auto stalled = await(engine.generate(QStringLiteral("s"), QStringLiteral("Go on forever"), 600, 0.0f));
    EXPECT_EQ(stalled->kind, LanguageModelError::Kind::timedOut);
    // The message gives the measured gap, not the configured limit, so the log shows how long the
    // model was really silent.
    EXPECT_TRUE(stalled->error.startsWith(QStringLiteral("the generation stalled: no token for 60.5 s"))) << stalled->error.toStdString();
    EXPECT_TRUE(logged(QStringLiteral("Generation ended (stall limit): the generation stalled"))) << log.messages().join('\n').toStdString();

    // A trickle that goes on past the whole answer's limit, which the text's length sets.
    MLXLLMEngine::GenerationLimitPolicy tight;
    // Allows 0.1 s for each answer token while each reading of the clock takes 0.5 s. The steady
    // gaps are too short for a stall, so the limit on the whole answer is the one that ends it.
    tight.perAnswerToken = std::chrono::milliseconds(100);
    tight.answerBase = 2;
    tight.answerPerTextToken = 1;
    engine.setGenerationLimitPolicy(tight);
    engine.setGenerationClock([now] { return *now += std::chrono::milliseconds(500); });
    const auto trickle = await(engine.generate(QStringLiteral("s"), QStringLiteral("Go on forever"), 600, 0.0f));
    // A stall and an overrun reach the caller as the same kind; only the message and the log tell
    // them apart.
    EXPECT_EQ(trickle->kind, LanguageModelError::Kind::timedOut);
    EXPECT_TRUE(logged(QStringLiteral("Generation ended (total limit): the generation ran past its limit of")));
    engine.setGenerationLimitPolicy({});
    engine.setGenerationClock({});
}

// Checks the limits by themselves, without an engine. The three arguments are the prompt's tokens,
// the text's tokens and the most tokens the answer may have.
TEST(MLXLLMEngineLimits, ScaleWithThePromptAndTheText) {
    using std::chrono::milliseconds;
    MLXLLMEngine::GenerationLimitPolicy policy;
    const GenerationLimits brief = policy.limitsFor(1000, 20, 600);
    // Prompt and text both grow, from 1000 to 1400 and from 20 to 400 tokens, so the time to the
    // first token and the total must both rise. The gap between tokens depends on neither and
    // stays equal.
    const GenerationLimits longer = policy.limitsFor(1400, 400, 600);
    // The limits are optional, and comparing their values below would dereference an empty one.
    ASSERT_TRUE(brief.firstToken && brief.betweenTokens && brief.total);
    EXPECT_GT(*longer.firstToken, *brief.firstToken);  // the prompt's processing
    EXPECT_GT(*longer.total, *brief.total);            // the answer the text may take
    EXPECT_EQ(longer.betweenTokens, brief.betweenTokens);
    EXPECT_GT(*brief.firstToken, milliseconds(10000));
    EXPECT_GT(*brief.total, *brief.firstToken);
    // The answer's share stops at the call's most tokens.
    EXPECT_EQ(*policy.limitsFor(1400, 400, 50).total, *longer.firstToken + policy.perAnswerToken * 50);
    // Zero switches a limit off: limitsFor returns no value for it, where a limit of 0 ms would
    // end a generation at once.
    policy.betweenTokens = milliseconds(0);
    policy.perAnswerToken = milliseconds(0);
    EXPECT_EQ(policy.limitsFor(10, 10, 10).betweenTokens, std::nullopt);
    EXPECT_EQ(policy.limitsFor(10, 10, 10).total, std::nullopt);
}

TEST_F(MLXLLMEngineTest, CancellationEndsAGenerationCleanly) {
    MLXLLMEngine engine;
    ASSERT_TRUE(finish(engine, Model::gemma4_e2b)->error.isEmpty());
    // Cancelled from a streamed chunk, on the main thread.
    MLXLLMEngine::GenerationOptions options;
    // Stays false throughout: the cancellation under test comes from cancelGenerations, not from
    // this flag.
    options.cancelled = std::make_shared<std::atomic<bool>>(false);
    QStringList chunks;
    options.onChunk = [&](const QString& piece) {
        chunks << piece;
        // Equality makes this fire once, at the second chunk, when the generation is known to be
        // producing text.
        if (chunks.size() == 2) engine.cancelGenerations();
    };
    // So many tokens are allowed that the token limit cannot end the answer before the second
    // chunk cancels it.
    const auto cancelled = await(engine.generate(QStringLiteral("s"), QStringLiteral("Go on forever"), 100000, 0.0f, options));
    EXPECT_EQ(cancelled->kind, LanguageModelError::Kind::cancelled);
    bool told = false;
    // The cancelled end is logged with the limits that applied to it. The comparison stops before
    // the first figure, because that depends on the prompt.
    for (const QString& line : log.messages(QStringLiteral("MLXLLMEngine")))
        told = told || line.startsWith(QStringLiteral("Generation ended (cancelled): the generation was cancelled (limits: first token "));
    EXPECT_TRUE(told);
    // At least two, not exactly two: a piece that was already on its way when the cancellation
    // came may still be delivered.
    EXPECT_GE(chunks.size(), 2);
    EXPECT_EQ(chunks.first(), QString::fromUtf8(gemma_fixture::kForeverPiece));

    // The model answers as before.
    const auto hello = await(engine.generate(QStringLiteral("s"), QStringLiteral("Please say hello."), 600, 0.0f));
    ASSERT_TRUE(hello->value) << hello->error.toStdString();
    EXPECT_EQ(hello->value->text, QString::fromUtf8(gemma_fixture::kHelloAnswer));
}

}  // namespace
