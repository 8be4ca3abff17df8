// The CTC vocabulary model's download against a real model hub on 127.0.0.1
// (the test's own server): the files taken from the listing (the quantised
// model, else the unquantised one with its external data), the free-space
// check, verification, and one download shared by concurrent callers, in the
// real model cache of the test's home folder.

#include "base/murmela_cache_manager.h"
#include "engines/ctc_model_download_manager.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

using hubtest::Behaviour;
using hubtest::HubServer;
using hubtest::pattern;
using hubtest::SeenRequest;
using DownloadError = CtcModelDownloadManager::DownloadError;

void PrintTo(const ModelDownloadManager::DownloadError& error, std::ostream* os) { *os << error.what(); }

namespace {

const QString kFilePrefix = QStringLiteral("/istupakov/parakeet-ctc-0.6b-onnx/resolve/main/");

struct Outcome {
    bool done = false;
    QString path;
    std::optional<DownloadError> error;
};

QCoro::Task<void> run(CtcModelDownloadManager* manager, std::shared_ptr<Outcome> out) {
    try {
        const QString path = co_await manager->ensureDownloaded();
        out->path = path;
    } catch (const DownloadError& error) {
        out->error = error;
    }
    out->done = true;
}

class CtcModelDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        ASSERT_TRUE(server.listening());
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        models = MurmelaCacheManager::shared().parakeetModelsDirectory();
        folder = models + QStringLiteral("/parakeet-ctc-0.6b");
        manager = std::make_unique<CtcModelDownloadManager>(models, [this] { return space; });
    }

    void add(const QString& path, const QByteArray& body, bool lfs) {
        server.addFile(path, body, lfs);
        bodies[path] = body;
    }

    std::shared_ptr<Outcome> start() {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(manager.get(), out)));
        return out;
    }
    std::shared_ptr<Outcome> ensure() {
        auto out = start();
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        return out;
    }

    // The files requested from the hub (not the listing), sorted.
    QStringList fetched() const {
        QStringList paths;
        for (const SeenRequest& r : server.requests())
            if (r.path.startsWith(kFilePrefix)) paths << r.path.mid(kFilePrefix.size());
        paths.sort();
        return paths;
    }
    int listings() const { return server.countRequests(QStringLiteral("/api/models/istupakov/parakeet-ctc-0.6b-onnx/tree/main")); }

    HubServer server;
    QString models;
    QString folder;
    CtcModelDownloadManager::FreeSpace space{qint64(100) << 30, QString()};
    std::unique_ptr<CtcModelDownloadManager> manager;
    std::map<QString, QByteArray> bodies;
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

// A repository layout and what the download takes from it.
struct ListingCase {
    const char* name;
    bool quantised;      // "model.int8.onnx" listed
    bool unquantised;    // "model.onnx" with "model.onnx.data" listed
    bool configuration;  // "config.json" listed
    QStringList expected;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class CtcListingTest : public CtcModelDownloadTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(CtcListingTest, TheListingDecidesTheFilesAndTheModelIsThenComplete) {
    const ListingCase c = GetParam();
    add(QStringLiteral(".gitattributes"), QByteArray("*.onnx filter=lfs\n"), false);
    add(QStringLiteral("vocab.txt"), QByteArray("<unk> 0\n▁the 1\n<blk> 2\n"), false);
    if (c.quantised) add(QStringLiteral("model.int8.onnx"), pattern(120000, 1), true);
    if (c.unquantised) {
        add(QStringLiteral("model.onnx"), pattern(30000, 2), true);
        add(QStringLiteral("model.onnx.data"), pattern(200000, 3), true);
    }
    if (c.configuration) add(QStringLiteral("config.json"), QByteArray("{\"features_size\": 80}"), false);
    server.setStreaming(16384, 1);

    EXPECT_FALSE(manager->isModelComplete());
    auto out = ensure();
    ASSERT_FALSE(out->error) << out->error->what();
    EXPECT_EQ(out->path, folder);
    EXPECT_EQ(fetched(), c.expected);
    for (const QString& path : c.expected)
        EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + path), bodies[path]) << path.toStdString();
    EXPECT_TRUE(manager->isModelComplete());
    EXPECT_FALSE(manager->isDownloading());

    // Complete: the next call asks the hub for nothing.
    const int before = server.requests().size();
    auto again = ensure();
    EXPECT_FALSE(again->error);
    EXPECT_EQ(again->path, folder);
    EXPECT_EQ(server.requests().size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CtcListingTest,
    ::testing::Values(
        ListingCase{"quantisedPreferred", true, true, true,
                    {QStringLiteral("config.json"), QStringLiteral("model.int8.onnx"), QStringLiteral("vocab.txt")}},
        ListingCase{"unquantisedWithItsExternalData", false, true, false,
                    {QStringLiteral("model.onnx"), QStringLiteral("model.onnx.data"), QStringLiteral("vocab.txt")}},
        ListingCase{"noConfiguration", true, false, false, {QStringLiteral("model.int8.onnx"), QStringLiteral("vocab.txt")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtcModelDownloadTest, AListingWithoutAModelOrAVocabularyFailsNamingWhatIsMissing) {
    struct Case {
        bool model, vocabulary;
        const char* missing;
    };
    for (const Case c : {Case{false, true, "model.int8.onnx or model.onnx"}, Case{true, false, "vocab.txt"}}) {
        HubServer hub;
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        hub.addFile(QStringLiteral("README.md"), QByteArray("readme"), false);
        if (c.model) hub.addFile(QStringLiteral("model.int8.onnx"), pattern(1000, 1), true);
        if (c.vocabulary) hub.addFile(QStringLiteral("vocab.txt"), QByteArray("a 0\n"), false);
        auto out = ensure();
        ASSERT_TRUE(out->error) << c.missing;
        EXPECT_EQ(*out->error, DownloadError::downloadFailed(
                                   QStringLiteral("Model not found: %1 (not in the model hub's listing of "
                                                  "istupakov/parakeet-ctc-0.6b-onnx at main)")
                                       .arg(QString::fromLatin1(c.missing))));
        // Only the listing was asked for.
        ASSERT_EQ(hub.requests().size(), 1);
        EXPECT_TRUE(hub.requests().first().path.startsWith(QStringLiteral("/api/")));
        EXPECT_FALSE(QFileInfo::exists(folder));
        EXPECT_FALSE(manager->isModelComplete());
    }
}

TEST_F(CtcModelDownloadTest, TheVolumeMustHoldTheListedBytesAndAMarginBeforeAnyFileIsRequested) {
    add(QStringLiteral("model.int8.onnx"), pattern(100000, 1), true);
    add(QStringLiteral("model.onnx"), pattern(900000, 2), true);  // not chosen, not counted
    add(QStringLiteral("vocab.txt"), QByteArray("a 0\nb 1\n"), false);
    const qint64 required = 100000 + 8 + CtcModelDownloadManager::kFreeSpaceMargin;

    space = {required - 1, QString()};
    auto refused = ensure();
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(*refused->error, DownloadError::insufficientDiskSpace(required, required - 1));
    EXPECT_EQ(refused->error->recovery(), DownloadError::Recovery::freeDiskSpace);
    EXPECT_TRUE(fetched().isEmpty());
    EXPECT_EQ(listings(), 1);
    EXPECT_FALSE(QFileInfo::exists(folder));

    space = {required, QString()};
    auto out = ensure();
    EXPECT_FALSE(out->error) << out->error->what();
    EXPECT_TRUE(manager->isModelComplete());
}

TEST_F(CtcModelDownloadTest, ConcurrentCallersShareOneDownloadAndItsOutcome) {
    add(QStringLiteral("model.int8.onnx"), pattern(150000, 1), true);
    add(QStringLiteral("vocab.txt"), QByteArray("a 0\nb 1\n"), false);
    add(QStringLiteral("config.json"), QByteArray("{}"), false);
    server.setStreaming(8192, 5);

    // A failure reaches every caller, and nothing is left that looks like a model.
    server.setBehaviour(QStringLiteral("model.int8.onnx"), Behaviour{Behaviour::Mode::corrupt, 0, 0, QString(), 1});
    std::vector<std::shared_ptr<Outcome>> callers{start(), start(), start()};
    EXPECT_TRUE(manager->isDownloading());
    ASSERT_TRUE(waitUntil([&] { return callers[0]->done && callers[1]->done && callers[2]->done; }, 30000));
    for (const auto& caller : callers) {
        ASSERT_TRUE(caller->error);
        EXPECT_EQ(*caller->error, DownloadError::downloadFailed(
                                      QStringLiteral("A downloaded file does not match its checksum: model.int8.onnx")));
    }
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(server.countRequests(kFilePrefix + QStringLiteral("model.int8.onnx")), 1);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(manager->isModelComplete());
    EXPECT_FALSE(manager->isDownloading());

    // The next callers start afresh, together, and all get the folder.
    callers = {start(), start()};
    ASSERT_TRUE(waitUntil([&] { return callers[0]->done && callers[1]->done; }, 30000));
    // One that comes after the end finds the model complete.
    callers.push_back(ensure());
    for (size_t i = 0; i < callers.size(); ++i) {
        ASSERT_FALSE(callers[i]->error) << callers[i]->error->what();
        EXPECT_EQ(callers[i]->path, folder) << "caller " << i;
    }
    EXPECT_EQ(listings(), 2);
    EXPECT_EQ(server.countRequests(kFilePrefix + QStringLiteral("model.int8.onnx")), 2);
    EXPECT_EQ(readFileBytes(folder + QStringLiteral("/model.int8.onnx")), bodies[QStringLiteral("model.int8.onnx")]);
}

TEST_F(CtcModelDownloadTest, ATruncatedFileIsRefusedAndAFolderOfAnotherRepositoryIsNotComplete) {
    add(QStringLiteral("model.int8.onnx"), pattern(150000, 1), true);
    add(QStringLiteral("vocab.txt"), QByteArray("a 0\nb 1\n"), false);
    server.setBehaviour(QStringLiteral("model.int8.onnx"), Behaviour{Behaviour::Mode::truncate, 50000, 0, QString(), 1});
    auto out = ensure();
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->kind(), DownloadError::Kind::downloadFailed);
    EXPECT_FALSE(QFileInfo::exists(folder));

    ASSERT_FALSE(ensure()->error);
    ASSERT_TRUE(manager->isModelComplete());
    const QString marker = folder + QLatin1Char('/') + ModelHubDownloader::completionMarkerName;
    QByteArray text = readFileBytes(marker);
    text.replace("istupakov/parakeet-ctc-0.6b-onnx", "someone/else");
    ASSERT_TRUE(writeFileBytes(marker, text));
    EXPECT_FALSE(manager->isModelComplete());
}

TEST(CtcModelDownloadDefaults, TheSharedManagerUsesTheModelCache) {
    CtcModelDownloadManager& shared = CtcModelDownloadManager::shared();
    EXPECT_EQ(&shared, &CtcModelDownloadManager::shared());
    EXPECT_EQ(shared.modelDirectory(), QDir::homePath() + QStringLiteral("/.cache/murmela/fluidaudio/Models/parakeet-ctc-0.6b"));
    EXPECT_FALSE(shared.isModelComplete());
    EXPECT_FALSE(shared.isDownloading());
}

}  // namespace
