// The semantic similarity service over the generated sentence-embedding
// model of tests/platform/fixtures/make_sentence_embedding_model.py: the
// scores the generator computed, the cases without a score, the cache of the
// last 32 texts, and the model downloaded from a model hub on 127.0.0.1 by
// the first request that needs it.

#include "llm/semantic_similarity_service.h"

#include "models/model_hub_downloader.h"
#include "models/optional_model_download.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "llm/flow_log.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include <qcoro/qcorotask.h>

using hubtest::Behaviour;
using hubtest::HubServer;

namespace {

// The fixtures folder is a string literal set by the build, so it joins with the slash at compile
// time; only the name is added at run time.
QString fixture(const QString& name) { return QStringLiteral(MURMELA_EMBEDDING_FIXTURES "/") + name; }
QString modelFolder() { return fixture(QStringLiteral("sentence_embedding")); }

// Where one scoring leaves its result. No score is a proper answer of the service, so an empty
// value cannot also mean "still running"; done tells the two apart.
struct Score {
    bool done = false;
    std::optional<double> value;
};

// Runs one request to its end as a coroutine. The texts and the result slot are taken by value
// because the body may go on after the caller's line has finished; the service is a reference and
// must outlive the request.
QCoro::Task<void> scoring(SemanticSimilarityService& service, QString a, QString b, std::shared_ptr<Score> out) {
    QCoro::Task<std::optional<double>> work = service.similarity(std::move(a), std::move(b));
    std::optional<double> value = co_await work;
    // The value is stored before done is set, because the waiting side reads it as soon as it sees
    // done.
    out->value = value;
    out->done = true;
}

// The commit the hub reports. The tests look for it again in the paths of the requested files and
// in the log line about the download.
const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// The generated model as the hub's export lists it: its weights as the 8-bit
// file the service takes, beside a full-size twin it must leave alone.
void serveModel(HubServer& server, bool corrupt) {
    // The fixture holds its weights as onnx/model.onnx; they are served under the name
    // model_quantized.onnx.
    const QDir folder(modelFolder());
    server.addFile(QStringLiteral("config.json"), readFileBytes(folder.filePath(QStringLiteral("config.json"))), false);
    server.addFile(QStringLiteral("tokenizer.json"), readFileBytes(folder.filePath(QStringLiteral("tokenizer.json"))), false);
    server.addFile(QStringLiteral("tokenizer_config.json"), readFileBytes(folder.filePath(QStringLiteral("tokenizer_config.json"))), false);
    server.addFile(QStringLiteral("onnx/model_quantized.onnx"), readFileBytes(folder.filePath(QStringLiteral("onnx/model.onnx"))), true);
    // Filler bytes, not a model: a service that fetched this file by mistake could not score with
    // it.
    server.addFile(QStringLiteral("onnx/model.onnx"), hubtest::pattern(5000, 1), true);
    server.setCommit(kCommit);
    // Only the weights are corrupted; the three JSON files stay whole, so a refused download can
    // be blamed on this one file.
    if (corrupt) server.setBehaviour(QStringLiteral("onnx/model_quantized.onnx"), Behaviour(Behaviour::Mode::corrupt));
}

// Shared ground of the similarity tests: each starts from reset settings and an emptied model
// cache, and gets its scores through blocking helpers.
class SimilarityTest : public ::testing::Test {
protected:
    // Without the reset, a hub address or a downloaded model of an earlier test would carry over,
    // and the tests that begin with no installed model would fail.
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }

    // Starts a scoring and waits for it up to 30 seconds. A timeout marks the test as failed and
    // still returns an empty value, so a test that expects no score cannot pass by hanging.
    std::optional<double> score(SemanticSimilarityService& service, const QString& a, const QString& b) {
        auto out = std::make_shared<Score>();
        // The task is stored in the fixture and not in a local, so it stays alive after this call
        // returns, even if the wait gave up.
        tasks.push_back(std::make_unique<QCoro::Task<void>>(scoring(service, a, b, out)));
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        return out->value;
    }
    // Blocks until the service has answered. The tests below rely on the order of the list: oldest
    // text first.
    QStringList cached(SemanticSimilarityService& service) { return QCoro::waitFor(service.cachedTexts()); }

    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

}  // namespace

// The score is (cosine + 1) / 2, so a right angle gives 0.5 and opposite vectors give 0.
TEST(CosineSimilarity, IsRescaledAndNeverOutsideZeroToOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> a, b;
        double score;
    };
    // Vectors without a direction (empty, all zero or holding NaN) score 0.0, not the 0.5 a cosine
    // of zero would give. For {1, 1} and {1, 0} the cosine is 1 / √2, about 0.707, and the score
    // about 0.854. In the last row the 5 must stay out of the length too: counted there, it would
    // pull the cosine down to 1 / √26, about 0.196.
    const std::vector<Case> table{
        {{}, {}, 0.0},
        {{1, 2}, {}, 0.0},
        {{1, 2, 3}, {1, 2, 3}, 1.0},
        {{1, 0}, {0, 1}, 0.5},
        {{1, 0}, {-1, 0}, 0.0},
        {{1, 1}, {1, 0}, (std::sqrt(0.5) + 1) / 2},
        {{0, 0}, {1, 0}, 0.0},
        {{nan, 1}, {1, 0}, 0.0},
        // Only the first elements of the longer vector count.
        {{1, 0, 5}, {1, 0}, 1.0},
    };
    for (const Case& c : table) EXPECT_NEAR(SemanticSimilarityService::cosineSimilarity(c.a, c.b), c.score, 1e-12);
}

// Compares the service with the scores stored beside the model, which are computed outside the
// service and so check tokenizing, averaging and rescaling together.
TEST_F(SimilarityTest, ScoresTextsByTheMeanOfTheirTokenVectors) {
    SemanticSimilarityService service([] { return std::optional<QString>(modelFolder()); });
    const QJsonArray pairs =
        QJsonDocument::fromJson(readFileBytes(fixture(QStringLiteral("sentence_embedding_cases.json")))).object().value(QStringLiteral("pairs")).toArray();
    // A missing or renamed case file would yield an empty array, and the loop would pass without
    // checking anything.
    ASSERT_FALSE(pairs.isEmpty());
    for (const QJsonValue& pair : pairs) {
        const QString a = pair[QStringLiteral("a")].toString();
        const QString b = pair[QStringLiteral("b")].toString();
        SCOPED_TRACE((a + QStringLiteral(" | ") + b).toStdString());
        const std::optional<double> value = score(service, a, b);
        // Stops here when there is no score, because the next lines dereference the value.
        ASSERT_TRUE(value);
        // The expected score comes from another program, so small numeric differences are allowed;
        // the padded text below is compared with the service's own score and gets the far tighter
        // 1e-12.
        EXPECT_NEAR(*value, pair[QStringLiteral("score")].toDouble(), 1e-6);
        // Spaces around a text do not count.
        EXPECT_NEAR(*score(service, QStringLiteral("  ") + a + QStringLiteral("\n"), b), *value, 1e-12);
    }
    // One text against itself must reach 1.0 to within floating-point rounding, with an accented
    // letter in it.
    EXPECT_DOUBLE_EQ(*score(service, QStringLiteral("Le chat dort sur le canapé."), QStringLiteral("Le chat dort sur le canapé.")), 1.0);
}

TEST_F(SimilarityTest, NoScoreWithoutBothTextsOrWithoutAUsableModel) {
    // Counts how often the service looks for its model. It is atomic, so the count holds on
    // whichever thread the service calls the lookup.
    std::atomic<int> asked{0};
    // Captured by reference: the test changes it between requests, so one and the same service
    // sees the model appear.
    std::optional<QString> folder;
    SemanticSimilarityService service([&]() -> std::optional<QString> {
        ++asked;
        return folder;
    });
    // Empty or blank texts: none, and the model is not even looked for.
    for (const auto& [a, b] : std::vector<std::pair<QString, QString>>{
             {QString(), QStringLiteral("The cat")}, {QStringLiteral("The cat"), QStringLiteral(" \n\t")}, {QString(), QString()}})
        EXPECT_EQ(score(service, a, b), std::nullopt);
    // Three requests with a blank side have been made, and the lookup ran for none of them: the
    // texts are checked first.
    EXPECT_EQ(asked.load(), 0);

    // No model installed: none, and asked again at every request.
    EXPECT_EQ(score(service, QStringLiteral("The cat"), QStringLiteral("The dog")), std::nullopt);
    EXPECT_EQ(score(service, QStringLiteral("The cat"), QStringLiteral("The dog")), std::nullopt);
    // One lookup for each of the two requests: a missing model is not remembered as missing.
    EXPECT_EQ(asked.load(), 2);

    // A model that fails to load: none; once it loads, scores.
    QTemporaryDir dir(TestEnvironment::tempRoot() + QStringLiteral("/similarity-XXXXXX"));
    // Works on a copy, since the weights are about to be cut and the fixture is shared with other
    // tests.
    ASSERT_TRUE(copyFolder(modelFolder(), dir.path()));
    const QString model = dir.filePath(QStringLiteral("onnx/model.onnx"));
    const QByteArray good = readFileBytes(model);
    // Keeps the first half of the weights, so the file exists but cannot be loaded.
    ASSERT_TRUE(writeFileBytes(model, good.left(good.size() / 2)));
    folder = dir.path();
    EXPECT_EQ(score(service, QStringLiteral("The cat"), QStringLiteral("The dog")), std::nullopt);
    // The failed load cost the third lookup.
    EXPECT_EQ(asked.load(), 3);
    // With the weights whole again, the same service must recover: a failed load is not kept, and
    // the next request looks for the folder a fourth time and loads it.
    ASSERT_TRUE(writeFileBytes(model, good));
    EXPECT_TRUE(score(service, QStringLiteral("The cat"), QStringLiteral("The dog")).has_value());
    EXPECT_EQ(asked.load(), 4);
    // Loaded once: not looked for again.
    EXPECT_TRUE(score(service, QStringLiteral("The cat sleeps"), QStringLiteral("The dog")).has_value());
    // Still four, although "The cat sleeps" is a new text that has to be embedded: the loaded
    // model is kept.
    EXPECT_EQ(asked.load(), 4);
}

TEST_F(SimilarityTest, ATextTheModelCannotEmbedHasNoScore) {
    // A tokenizer that spells unknown characters only in the bytes it has.
    QTemporaryDir dir(TestEnvironment::tempRoot() + QStringLiteral("/similarity-XXXXXX"));
    ASSERT_TRUE(copyFolder(modelFolder(), dir.path()));
    const QString path = dir.filePath(QStringLiteral("tokenizer.json"));
    QJsonObject root = QJsonDocument::fromJson(readFileBytes(path)).object();
    // toObject returns a copy, so the changed model section has to be put back into the root below
    // before the file is written.
    QJsonObject model = root.value(QStringLiteral("model")).toObject();
    // A default QJsonValue is null: the tokenizer is left without an unknown token to stand in for
    // characters it lacks.
    model.insert(QStringLiteral("unk_id"), QJsonValue());
    model.insert(QStringLiteral("byte_fallback"), true);
    root.insert(QStringLiteral("model"), model);
    ASSERT_TRUE(writeFileBytes(path, QJsonDocument(root).toJson()));
    SemanticSimilarityService service([&] { return std::optional<QString>(dir.path()); });
    // A plain pair comes first, to show that the edited tokenizer loads; otherwise the missing
    // score below could come from a broken model.
    EXPECT_TRUE(score(service, QStringLiteral("The cat"), QStringLiteral("The dog")).has_value());
    // Only the second text fails, and that is enough for the pair to have no score.
    EXPECT_EQ(score(service, QStringLiteral("The cat"), QStringLiteral("The 你好 dog")), std::nullopt);
    // The text that failed leaves no entry behind, and the "The cat" used twice is listed once.
    EXPECT_EQ(cached(service), (QStringList{QStringLiteral("The cat"), QStringLiteral("The dog")}));
}

// Follows the cache through filling, one overflow and a return of an evicted text, with the
// expected list kept in step by hand.
TEST_F(SimilarityTest, KeepsTheVectorsOfTheLast32TextsFirstInFirstOut) {
    SemanticSimilarityService service([] { return std::optional<QString>(modelFolder()); });
    const auto text = [](int i) { return QStringLiteral("The cat number %1").arg(i); };
    QStringList expected;
    for (int i = 1; i <= 32; ++i) {
        // Both sides are the same text, so each round adds a single entry.
        ASSERT_TRUE(score(service, text(i), text(i)));  // the second lookup is a hit
        expected << text(i);
    }
    EXPECT_EQ(cached(service), expected);
    // A hit does not move a text: the 33rd text evicts the first although it was just used.
    ASSERT_TRUE(score(service, text(1), text(2)));
    // After texts 1 to 32, number 33 pushes out number 1 and leaves 2 to 33. If a hit refreshed an
    // entry, number 3 would have gone instead.
    ASSERT_TRUE(score(service, text(33), text(33)));
    expected.removeFirst();
    expected << text(33);
    EXPECT_EQ(cached(service), expected);
    // Looked up again, the first is embedded anew and evicts the second.
    ASSERT_TRUE(score(service, text(1), text(1)));
    // From 2 to 33, number 1 comes back as a new entry at the end and number 2 leaves: 3 to 33,
    // then 1.
    expected.removeFirst();
    expected << text(1);
    EXPECT_EQ(cached(service), expected);
    // Ties the 32 written out in the loop above to the service's own constant, so a changed
    // capacity shows here as well.
    EXPECT_EQ(expected.size(), SemanticSimilarityService::cacheCapacity);
}

TEST_F(SimilarityTest, TheModelDownloadedFromTheHubIsVerifiedAndUsed) {
    // The starting point of both rounds: nothing is installed yet.
    EXPECT_EQ(SemanticSimilarityService::installedEmbeddingModelFolder(), std::nullopt);

    // The corrupt round has to come first: it must leave nothing installed, and the whole round
    // then installs the model that is used after the loop.
    for (const bool corrupt : {true, false}) {
        SCOPED_TRACE(corrupt ? "corrupt" : "whole");
        HubServer server;
        ASSERT_TRUE(server.listening());
        serveModel(server, corrupt);
        // Each round has a server of its own, so the address is set anew each time.
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());

        ModelHubDownloader downloader;
        std::optional<ModelHubDownloadError> failure;
        bool done = false;
        // The coroutine reads its captures through the lambda object, so the lambda has a name and
        // lives until the wait is over; called as a temporary, it would be gone after the first
        // suspension.
        auto run = [&]() -> QCoro::Task<void> {
            // The error is caught inside the coroutine because nothing awaits the outer task: an
            // error leaving it would go unseen, and done would stay false until the timeout.
            try {
                QCoro::Task<QString> work = SemanticSimilarityService::downloadEmbeddingModel(downloader);
                co_await work;
            } catch (const ModelHubDownloadError& error) {
                failure = error;
            }
            // Reached after success and after a download error alike; which of the two it was is
            // told by failure.
            done = true;
        };
        QCoro::Task<void> task = run();
        ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
        EXPECT_EQ(failure.has_value(), corrupt);
        if (corrupt) {
            EXPECT_EQ(failure->failure(), DownloadFailure::hashMismatch);
            // Files that fail their checksum must not count as an installed model.
            EXPECT_EQ(SemanticSimilarityService::installedEmbeddingModelFolder(), std::nullopt);
            // The full-size twin was listed by the hub but must not have been requested even once.
            EXPECT_EQ(server.countRequests(QStringLiteral("/") + SemanticSimilarityService::kEmbeddingRepository +
                                           QStringLiteral("/resolve/") + kCommit + QStringLiteral("/onnx/model.onnx")),
                      0);
            // More than zero and not exactly one, so the test does not fix how often the
            // downloader tries a file.
            EXPECT_GT(server.countRequests(QStringLiteral("/") + SemanticSimilarityService::kEmbeddingRepository + QStringLiteral("/resolve/") +
                                           kCommit + QStringLiteral("/onnx/model_quantized.onnx")),
                      0);
            // What the failed download kept would be resumed.
            ModelHubDownloader::removePartialDownload(SemanticSimilarityService::embeddingModelFolder());
        }
    }
    // Checked before scoring, so that a wrong folder is not mistaken for a wrong score.
    ASSERT_EQ(SemanticSimilarityService::installedEmbeddingModelFolder(), SemanticSimilarityService::embeddingModelFolder());
    const std::optional<double> value = score(SemanticSimilarityService::shared(), QStringLiteral("The cat sleeps on the sofa."),
                                              QStringLiteral("A cat is sleeping on the couch."));
    ASSERT_TRUE(value);
    EXPECT_GT(*value, 0.9);
}

// The program's service asks for its model on the first request that needs
// it, fetches nothing until the user agrees, and uses it once downloaded.
TEST_F(SimilarityTest, TheSharedServiceAsksForItsModelWhenFirstNeededAndFetchesItOnceAgreed) {
    HubServer server;
    ASSERT_TRUE(server.listening());
    serveModel(server, false);
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
    // The download that belongs to the shared service. It announces its wish by a signal and waits
    // for start.
    OptionalModelDownload& download = SemanticSimilarityService::userDownload();
    int asked = 0;
    QObject::connect(&download, &OptionalModelDownload::downloadWanted, [&] { ++asked; });
    const QString input = QStringLiteral("The cat sleeps on the sofa.");
    const QString output = QStringLiteral("A cat is sleeping on the couch.");
    EXPECT_EQ(score(SemanticSimilarityService::shared(), input, output), std::nullopt);  // not there yet
    // The request returns without a score first; the signal is waited for with the event loop
    // running.
    ASSERT_TRUE(waitUntil([&] { return asked == 1; }, 5000)) << "the download is asked for";
    // Gives a request that should not happen the time to reach the server, or the zero below would
    // prove little.
    spinEventLoop(100);
    EXPECT_EQ(server.requests().size(), 0) << "nothing is fetched before the user agrees";
    // A second request while the answer is open must neither have a score nor ask again; the short
    // wait after it would let a second signal arrive.
    EXPECT_EQ(score(SemanticSimilarityService::shared(), input, output), std::nullopt);
    spinEventLoop(50);
    EXPECT_EQ(asked, 1) << "asked once";
    // Stands for the user's consent.
    download.start();
    // Waits for the installed folder, since that is what the next scoring needs.
    ASSERT_TRUE(waitUntil([] { return SemanticSimilarityService::installedEmbeddingModelFolder().has_value(); }, 30000));
    const std::optional<double> value = score(SemanticSimilarityService::shared(), input, output);
    ASSERT_TRUE(value);
    EXPECT_GT(*value, 0.9);
}

// The rewrite guard is the first to need the model: its first check starts
// the download and passes without a score, saying why; once the model is
// there, its checks have a score. A corrupt file is refused, the guard says
// so, and the next check starts the download again.
struct FirstNeedCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    // Whether the hub first serves broken weights, so that a failed download and its restart come
    // before the good one.
    bool corruptFirst;
};

// GoogleTest finds this by the argument's type and prints the name in its messages in place of the
// raw bytes of the struct.
void PrintTo(const FirstNeedCase& c, std::ostream* os) { *os << c.name; }

class SimilarityFirstNeed : public SimilarityTest, public ::testing::WithParamInterface<FirstNeedCase> {};

// Follows one service from unknown through downloading to ready, in the corrupt case by way of
// failed, and checks at each stage what the guard answers and what it logs.
TEST_P(SimilarityFirstNeed, TheFirstRewriteCheckFetchesTheModelThenScores) {
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    SystemLogCapture log;
    HubServer server;
    ASSERT_TRUE(server.listening());
    serveModel(server, GetParam().corruptFirst);
    // Slowed on purpose: the checks for the downloading state and for the second check during the
    // download need it to be still under way.
    server.setStreaming(256, 50);  // a download that lasts a moment
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());

    // The second argument lets the service fetch its model itself; the services with only a folder
    // lookup, in the tests above, just gave no score.
    SemanticSimilarityService service(&SemanticSimilarityService::installedEmbeddingModelFolder,
                                      SemanticSimilarityService::hubModelFetch());
    // Creating the service settles nothing about the model; its state becomes known with the first
    // request that needs it.
    EXPECT_EQ(service.modelState(), SemanticSimilarityService::ModelState::unknown);
    TextProcessingService::Dependencies dependencies;
    // Both callbacks hold the service by reference, so it is declared before the text service and
    // destroyed after it.
    dependencies.similarity = [&service](QString a, QString b) { return service.similarity(std::move(a), std::move(b)); };
    dependencies.similarityUnavailableReason = [&service] { return service.unavailableReason(); };
    TextProcessingService text(std::move(dependencies));
    const QString input = QStringLiteral("The cat sleeps on the sofa.");
    const QString output = QStringLiteral("A cat is sleeping on the couch.");
    const auto check = [&] { return QCoro::waitFor(text.rewriteOutputAccepted(input, output, QStringLiteral("[REWRITE-MLX]"), QStringLiteral("rewrite"))); };
    // Searches the whole flow log, so a line once written keeps matching. Each stage is therefore
    // tested by a wording of its own.
    const auto logged = [](const QString& start) {
        for (const QString& line : FlowLog::messages())
            if (line.startsWith(start)) return true;
        return false;
    };

    // Empty texts need no model: nothing is fetched.
    EXPECT_EQ(score(service, QString(), output), std::nullopt);
    EXPECT_EQ(server.requests().size(), 0);

    EXPECT_TRUE(check());  // accepted without a score while the model is fetched
    EXPECT_TRUE(logged(QStringLiteral("[REWRITE-MLX] semantic — score=n/a threshold=0.5")));
    EXPECT_TRUE(logged(QStringLiteral("[REWRITE-MLX] semantic — no score: the sentence-embedding model is not installed; "
                                      "its download has started — accepted without the meaning check")))
        << FlowLog::messages().join(QLatin1Char('\n')).toStdString();
    // The missing score did not hold the text up: the check has already returned while the
    // download is running.
    EXPECT_EQ(service.modelState(), SemanticSimilarityService::ModelState::downloading);
    // A check while it downloads starts no second download.
    EXPECT_TRUE(check());
    EXPECT_TRUE(logged(QStringLiteral("[REWRITE-MLX] semantic — no score: the sentence-embedding model is being downloaded")));

    if (GetParam().corruptFirst) {
        // Reached when the checksum of the weights does not match; the state is what the test
        // waits for, as no caller is given the error.
        ASSERT_TRUE(waitUntil([&] { return service.modelState() == SemanticSimilarityService::ModelState::failed; }, 30000));
        EXPECT_EQ(SemanticSimilarityService::installedEmbeddingModelFolder(), std::nullopt);
        // The hub serves it whole again; the next check starts the download anew.
        server.setBehaviour(QStringLiteral("onnx/model_quantized.onnx"), Behaviour());
        // This check is accepted too, and it is what restarts the download: a failure is not
        // final, but nothing is retried until a text needs the model.
        EXPECT_TRUE(check());
        EXPECT_TRUE(logged(QStringLiteral("[REWRITE-MLX] semantic — no score: the sentence-embedding model's last download "
                                          "failed (A downloaded file does not match its checksum: onnx/model_quantized.onnx); it has started again")))
            << FlowLog::messages().join(QLatin1Char('\n')).toStdString();
        // The failure must also reach the system log, which is captured apart from the flow log
        // searched above.
        bool told = false;
        for (const QString& line : log.messages(QStringLiteral("SemanticSimilarity")))
            told = told || line.startsWith(QStringLiteral("The sentence-embedding model's download failed: A downloaded file does not match its checksum"));
        EXPECT_TRUE(told) << log.messages().join(QLatin1Char('\n')).toStdString();
        // The restart takes the state from failed back to downloading, with no stop at unknown.
        EXPECT_EQ(service.modelState(), SemanticSimilarityService::ModelState::downloading);
    }
    ASSERT_TRUE(waitUntil([&] { return service.modelState() == SemanticSimilarityService::ModelState::ready; }, 30000));
    EXPECT_EQ(SemanticSimilarityService::installedEmbeddingModelFolder(), SemanticSimilarityService::embeddingModelFolder());
    // Each download lists the repository once. The corrupt case makes two, the failed one and its
    // restart; the whole case makes one, which also proves that the check during the download
    // started none.
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/") + SemanticSimilarityService::kEmbeddingRepository +
                                   QStringLiteral("/tree/")),
              GetParam().corruptFirst ? 2 : 1);
    // The log must name the repository, the commit and a size in bytes, so the line tells exactly
    // what is being fetched.
    bool sized = false;
    for (const QString& line : log.messages(QStringLiteral("SemanticSimilarity")))
        sized = sized || (line.startsWith(QStringLiteral("Downloading the sentence-embedding model ") +
                                          SemanticSimilarityService::kEmbeddingRepository + QStringLiteral(" at ") + kCommit) &&
                          line.contains(QStringLiteral(" bytes")));
    EXPECT_TRUE(sized) << log.messages().join(QLatin1Char('\n')).toStdString();

    EXPECT_TRUE(check());
    // The earlier lines with score=n/a are still in the log and share this prefix, so a line
    // counts only when its score reads as a number.
    bool scored = false;
    for (const QString& line : FlowLog::messages()) {
        if (!line.startsWith(QStringLiteral("[REWRITE-MLX] semantic — score="))) continue;
        const QString value = line.section(QLatin1Char('='), 1, 1).section(QLatin1Char(' '), 0, 0);
        bool number = false;
        value.toDouble(&number);
        scored = scored || number;
    }
    EXPECT_TRUE(scored) << FlowLog::messages().join(QLatin1Char('\n')).toStdString();
    // An empty reason means that scores are available.
    EXPECT_TRUE(service.unavailableReason().isEmpty());
    const std::optional<double> value = score(service, input, output);
    ASSERT_TRUE(value);
    EXPECT_GT(*value, 0.9);
}

// Runs the test once per case, with names that end in /whole and /corruptThenWhole.
INSTANTIATE_TEST_SUITE_P(Downloads, SimilarityFirstNeed,
                         ::testing::Values(FirstNeedCase{"whole", false}, FirstNeedCase{"corruptThenWhole", true}),
                         [](const auto& info) { return std::string(info.param.name); });
