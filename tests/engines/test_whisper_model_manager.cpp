// The Whisper model manager: finding complete model folders, downloading a
// variant from a real model hub on 127.0.0.1, and deleting or purging only
// what lies inside the model cache.

#include "engines/whisper_model_manager.h"

#include "engines/model_hub_downloader.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/transcription_engine.h"
#include "engines/whisper_kit_engine.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include <qcoro/qcorotask.h>

using hubtest::Behaviour;
using hubtest::HubServer;
using hubtest::SeenRequest;
using namespace whispertest;

namespace {

QString repositoryPath(const QString& name) { return repositoryDirectory() + QLatin1Char('/') + name; }

void record(const QVariantMap& paths) { UserDefaults::standard().setValue(WhisperModelManager::modelPathsKey, paths); }

struct Outcome {
    bool done = false;
    std::optional<DownloadFailure> failure;
    std::optional<QString> refusal;  // a WhisperModelError's message
    QString message;
};

// Runs a manager task to its end; failures become values.
QCoro::Task<void> run(QCoro::Task<> task, std::shared_ptr<Outcome> out) {
    try {
        co_await std::move(task);
    } catch (const ModelHubDownloadError& error) {
        out->failure = error.failure();
        out->message = error.message();
    } catch (const WhisperModelError& error) {
        out->refusal = error.message();
    }
    out->done = true;
}

class WhisperModelManagerTest : public ::testing::Test {
protected:
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
    std::shared_ptr<Outcome> start(QCoro::Task<> task) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(std::move(task), out)));
        return out;
    }
    std::shared_ptr<Outcome> finish(QCoro::Task<> task) {
        auto out = start(std::move(task));
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        return out;
    }

    WhisperModelManager manager;
    SystemLogCapture log;
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

// MARK: - Finding models

struct RefreshCase {
    const char* name;
    std::vector<std::pair<const char*, Folder>> folders;  // below the repository folder
    QVariantMap stored;                                    // "whisperModelPaths" before (names below the repository folder)
    QSet<WhisperModelVariant> expectedModels;
    QStringList expectedRecord;  // variants recorded afterwards
    QStringList expectedLines;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class WhisperModelRefreshTest : public WhisperModelManagerTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(WhisperModelRefreshTest, OnlyCompleteFoldersOfTheExactNameCount) {
    const RefreshCase& c = GetParam();
    for (const auto& [folder, kind] : c.folders) ASSERT_TRUE(makeModelFolder(repositoryPath(QString::fromLatin1(folder)), kind));
    QVariantMap stored;
    for (auto it = c.stored.cbegin(); it != c.stored.cend(); ++it)
        stored.insert(it.key(), it.value().typeId() == QMetaType::QString ? QVariant(repositoryPath(it.value().toString()))
                                                                          : it.value());
    if (!stored.isEmpty()) record(stored);

    QCoro::waitFor(manager.refreshDownloadedModels());
    EXPECT_EQ(manager.downloadedModels(), c.expectedModels);
    QStringList recorded = WhisperModelManager::modelPathsRecord().keys();
    recorded.sort();
    EXPECT_EQ(recorded, c.expectedRecord);
    for (const QString& line : c.expectedLines) EXPECT_TRUE(log.contains(line)) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Disk, WhisperModelRefreshTest,
    ::testing::Values(
        RefreshCase{"empty", {}, {}, {}, {}, {QStringLiteral("Downloaded models: []")}},
        RefreshCase{"recordedAndComplete",
                    {{"openai_whisper-base", Folder::complete}},
                    {{QStringLiteral("base"), QStringLiteral("openai_whisper-base")}},
                    {WhisperModelVariant::base},
                    {QStringLiteral("base")},
                    {QStringLiteral("Downloaded models: [base]")}},
        RefreshCase{"recordedWithEmptyDecoderWeights",
                    {{"openai_whisper-small", Folder::emptyDecoder}},
                    {{QStringLiteral("small"), QStringLiteral("openai_whisper-small")}},
                    {},
                    {},
                    {QStringLiteral("Model small missing or incomplete at: ") + repositoryPath(QStringLiteral("openai_whisper-small"))}},
        RefreshCase{"untrackedCompleteIsRecorded",
                    {{"openai_whisper-small", Folder::complete}},
                    {},
                    {WhisperModelVariant::small},
                    {QStringLiteral("small")},
                    {QStringLiteral("Detected previously-untracked small on disk at: ") +
                     repositoryPath(QStringLiteral("openai_whisper-small"))}},
        RefreshCase{"englishOnlyFolderIsNotSmall", {{"openai_whisper-small.en", Folder::complete}}, {}, {}, {}, {}},
        RefreshCase{"distilledFolderIsNotLargeV3",
                    {{"distil-whisper_distil-large-v3", Folder::complete}},
                    {},
                    {WhisperModelVariant::distilLargeV3},
                    {QStringLiteral("distil-large-v3")},
                    {}},
        RefreshCase{"unfinishedDownloadDoesNotCount",
                    {{"openai_whisper-tiny", Folder::withoutMarker}, {"openai_whisper-medium", Folder::withoutWeights}},
                    {},
                    {},
                    {},
                    {}},
        RefreshCase{"recordThatIsNotStringsReadsAsEmpty",
                    {{"openai_whisper-tiny", Folder::complete}},
                    {{QStringLiteral("tiny"), QStringLiteral("openai_whisper-tiny")}, {QStringLiteral("base"), 7}},
                    {WhisperModelVariant::tiny},
                    {QStringLiteral("tiny")},
                    {QStringLiteral("Detected previously-untracked tiny on disk at: ") +
                     repositoryPath(QStringLiteral("openai_whisper-tiny"))}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WhisperModelManagerTest, ModelURLTakesTheRecordThenTheExactFolderName) {
    struct Case {
        const char* folder;  // below the repository folder; null: none
        std::optional<QString> expected;
    };
    const QString large = repositoryPath(QStringLiteral("openai_whisper-large-v3"));
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},
        {"distil-whisper_distil-large-v3", std::nullopt},
        {"openai_whisper-large-v3-turbo", std::nullopt},
        {"openai_whisper-large-v3_947MB", repositoryPath(QStringLiteral("openai_whisper-large-v3_947MB"))},
        {"openai_whisper-large-v3", large},
    };
    for (const Case& c : cases) {
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(repositoryPath(QString::fromLatin1(c.folder))));
        }
        EXPECT_EQ(manager.modelURL(WhisperModelVariant::largeV3), c.expected) << (c.folder ? c.folder : "none");
    }
    // A recorded path is answered whether or not it exists.
    record({{QStringLiteral("large-v3"), QStringLiteral("/nowhere/openai_whisper-large-v3")}});
    EXPECT_EQ(manager.modelURL(WhisperModelVariant::largeV3), QStringLiteral("/nowhere/openai_whisper-large-v3"));
    EXPECT_EQ(manager.progress(WhisperModelVariant::largeV3), 0.0);
}

// MARK: - Downloads from the hub

class WhisperModelDownloadTest : public WhisperModelManagerTest {
protected:
    void SetUp() override {
        WhisperModelManagerTest::SetUp();
        ASSERT_TRUE(server.listening());
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        manager.downloader().setStallTimeout(5000);
        destination = repositoryPath(QStringLiteral("openai_whisper-tiny"));
        QObject::connect(&manager, &WhisperModelManager::downloadProgressChanged, &manager, [this] {
            if (manager.downloadProgress().contains(WhisperModelVariant::tiny))
                seen << manager.progress(WhisperModelVariant::tiny);
        });
        // Whoever watches the running downloads sees a variant leave them
        // only as downloaded (with full progress) or as failed.
        QObject::connect(&manager, &WhisperModelManager::downloadingModelsChanged, &manager, [this] {
            if (manager.downloadingModels().contains(WhisperModelVariant::tiny)) return;
            const bool downloaded = manager.downloadedModels().contains(WhisperModelVariant::tiny) &&
                                    manager.progress(WhisperModelVariant::tiny) == 1.0;
            const bool failed = manager.downloadError().has_value() &&
                                !manager.downloadProgress().contains(WhisperModelVariant::tiny);
            EXPECT_NE(downloaded, failed);
            ++ended;
        });
    }
    void TearDown() override { EXPECT_GE(ended, 1); }

    static QByteArray bytes(int size, int seed) {
        QByteArray out(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) out[i] = char((i * 31 + seed * 7) & 0xff);
        return out;
    }

    // The tiny variant as the repository publishes it, plus a file of
    // another variant that must not be fetched.
    void serveTiny() {
        encoder = bytes(200000, 1);
        server.addFile(QStringLiteral("openai_whisper-tiny/MelSpectrogram.mlmodelc/weights/weight.bin"), bytes(3000, 2), true);
        server.addFile(QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"), encoder, true);
        server.addFile(QStringLiteral("openai_whisper-tiny/TextDecoder.mlmodelc/weights/weight.bin"), bytes(50000, 3), true);
        server.addFile(QStringLiteral("openai_whisper-tiny/config.json"), QByteArray("{}"), false);
        server.addFile(QStringLiteral("openai_whisper-tiny.en/config.json"), QByteArray("{}"), false);
    }

    HubServer server;
    QString destination;
    QByteArray encoder;
    QList<double> seen;
    int ended = 0;
};

TEST_F(WhisperModelDownloadTest, ProgressRisesToExactlyOneAndTheModelIsThenFound) {
    serveTiny();
    server.setStreaming(8192, 2);
    // Part way through, a late report that jumps ahead sets the floor:
    // progress never goes back below it.
    std::function<void(double)> handler;
    bool jumped = false;
    QObject::connect(&manager, &WhisperModelManager::downloadProgressChanged, &manager, [&] {
        if (!jumped && manager.progress(WhisperModelVariant::tiny) > 0.2) {
            jumped = true;
            handler = manager.progressHandler(WhisperModelVariant::tiny);
            handler(0.9);
        }
    });

    auto out = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_FALSE(out->failure) << out->message.toStdString();
    ASSERT_TRUE(jumped);

    ASSERT_GE(seen.size(), 4);
    EXPECT_EQ(seen.first(), 0.0);
    for (int i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << "at " << i;
    EXPECT_TRUE(seen.contains(0.9));
    EXPECT_EQ(seen.last(), 1.0);
    EXPECT_EQ(manager.progress(WhisperModelVariant::tiny), 1.0);
    EXPECT_TRUE(manager.downloadingModels().isEmpty());
    EXPECT_EQ(manager.downloadedModels(), QSet<WhisperModelVariant>{WhisperModelVariant::tiny});
    EXPECT_EQ(manager.downloadError(), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("Starting download of tiny")));
    EXPECT_TRUE(log.contains(QStringLiteral("Model tiny downloaded to: ") + destination));

    // Reports after the end change nothing.
    handler(0.5);
    manager.progressHandler(WhisperModelVariant::tiny)(0.1);
    EXPECT_EQ(manager.progress(WhisperModelVariant::tiny), 1.0);

    // Only the variant's own files were fetched.
    EXPECT_EQ(server.countRequests(QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/") +
                                   WhisperModelManager::repositoryRevision + QStringLiteral("/openai_whisper-tiny/")),
              4);
    EXPECT_EQ(server.countRequests(QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/") +
                                   WhisperModelManager::repositoryRevision + QStringLiteral("/openai_whisper-tiny.en/")),
              0);

    // The folder is recorded, complete, found by a fresh manager and loaded by the engine.
    EXPECT_EQ(WhisperModelManager::modelPathsRecord(), (QVariantMap{{QStringLiteral("tiny"), destination}}));
    EXPECT_TRUE(WhisperModelManager::isModelComplete(destination));
    EXPECT_EQ(readFileBytes(destination + QStringLiteral("/AudioEncoder.mlmodelc/weights/weight.bin")), encoder);
    WhisperModelManager fresh;
    QCoro::waitFor(fresh.refreshDownloadedModels());
    EXPECT_EQ(fresh.downloadedModels(), QSet<WhisperModelVariant>{WhisperModelVariant::tiny});
    EXPECT_EQ(fresh.modelURL(WhisperModelVariant::tiny), destination);
    WhisperKitEngine engine(QStringLiteral("tiny"), std::make_shared<ScriptedWhisperRuntime>());
    EXPECT_EQ(engine.localModelPath(), destination);
}

TEST_F(WhisperModelDownloadTest, AHashMismatchLeavesNoModelFolderAndNoProgress) {
    serveTiny();
    server.setBehaviour(QStringLiteral("openai_whisper-tiny/TextDecoder.mlmodelc/weights/weight.bin"),
                        Behaviour{Behaviour::Mode::corrupt});
    std::function<void(double)> handler;
    QObject::connect(&manager, &WhisperModelManager::downloadProgressChanged, &manager, [&] {
        if (!handler && manager.downloadingModels().contains(WhisperModelVariant::tiny))
            handler = manager.progressHandler(WhisperModelVariant::tiny);
    });
    auto out = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_EQ(out->failure, DownloadFailure::hashMismatch) << out->message.toStdString();
    // A report that arrives after the failure brings no progress back.
    ASSERT_TRUE(handler);
    handler(0.7);

    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_FALSE(manager.downloadProgress().contains(WhisperModelVariant::tiny));
    EXPECT_EQ(manager.progress(WhisperModelVariant::tiny), 0.0);
    EXPECT_TRUE(manager.downloadingModels().isEmpty());
    EXPECT_TRUE(manager.downloadedModels().isEmpty());
    EXPECT_EQ(manager.downloadError(), out->message);
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to download tiny: ") + out->message));
    EXPECT_TRUE(WhisperModelManager::modelPathsRecord().isEmpty());

    // Nothing on disk passes for the model.
    QCoro::waitFor(manager.refreshDownloadedModels());
    EXPECT_TRUE(manager.downloadedModels().isEmpty());
    EXPECT_EQ(manager.modelURL(WhisperModelVariant::tiny), std::nullopt);
    WhisperKitEngine engine(QStringLiteral("tiny"), std::make_shared<ScriptedWhisperRuntime>());
    EXPECT_EQ(engine.localModelPath(), std::nullopt);
}

TEST_F(WhisperModelDownloadTest, AnInterruptedDownloadResumesWhereItStopped) {
    serveTiny();
    const QString file = QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin");
    server.setBehaviour(file, Behaviour{Behaviour::Mode::truncate, 80000, 0, QString(), 1});

    auto first = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_EQ(first->failure, DownloadFailure::networkError) << first->message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination));
    QCoro::waitFor(manager.refreshDownloadedModels());
    EXPECT_TRUE(manager.downloadedModels().isEmpty());

    seen.clear();
    auto second = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_FALSE(second->failure) << second->message.toStdString();
    EXPECT_EQ(manager.downloadError(), std::nullopt);
    EXPECT_EQ(readFileBytes(destination + QStringLiteral("/AudioEncoder.mlmodelc/weights/weight.bin")), encoder);
    EXPECT_EQ(seen.last(), 1.0);
    QList<QByteArray> ranges;
    for (const SeenRequest& r : server.requests())
        if (r.path.endsWith(file)) ranges << r.range;
    EXPECT_EQ(ranges, (QList<QByteArray>{QByteArray(), QByteArray("bytes=80000-")}));
}

TEST_F(WhisperModelDownloadTest, WhileAVariantDownloadsItIsNotDownloadedAgainDeletedOrPurged) {
    serveTiny();
    server.setStreaming(4096, 5);
    // An older, unfinished copy is recorded, so there is something to remove.
    ASSERT_TRUE(makeModelFolder(destination, Folder::withoutMarker));
    record({{QStringLiteral("tiny"), destination}});
    QCoro::waitFor(manager.refreshDownloadedModels());
    record({{QStringLiteral("tiny"), destination}});

    auto first = start(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_TRUE(waitUntil([&] { return manager.progress(WhisperModelVariant::tiny) > 0.0; }, 10000));
    ASSERT_TRUE(manager.downloadingModels().contains(WhisperModelVariant::tiny));

    auto second = finish(manager.downloadModel(WhisperModelVariant::tiny));
    EXPECT_FALSE(second->failure);
    EXPECT_FALSE(second->refusal);
    EXPECT_EQ(log.count(QStringLiteral("Model tiny is already downloading")), 1);

    auto deletion = finish(manager.deleteModel(WhisperModelVariant::tiny));
    ASSERT_TRUE(deletion->refusal);
    EXPECT_TRUE(deletion->refusal->contains(QStringLiteral("tiny")));
    auto purge = finish(manager.purgeUnloadableModel(WhisperModelVariant::tiny));
    EXPECT_FALSE(purge->refusal);
    EXPECT_TRUE(log.contains(QStringLiteral("Not purging tiny: a download is writing into ") + destination));
    EXPECT_TRUE(QFileInfo::exists(destination + QStringLiteral("/AudioEncoder.mlmodelc/weights/weight.bin")));

    ASSERT_TRUE(waitUntil([&] { return first->done; }, 30000));
    ASSERT_FALSE(first->failure) << first->message.toStdString();
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/")), 1);
    EXPECT_TRUE(WhisperModelManager::isModelComplete(destination));
    EXPECT_EQ(manager.downloadedModels(), QSet<WhisperModelVariant>{WhisperModelVariant::tiny});
}

// MARK: - Removal

struct RemovalCase {
    const char* name;
    // Where the recorded folder is: "repository" (its own folder),
    // "outside" (a complete folder outside the cache), "linkToOutside" (a
    // link in the repository folder to that outside folder), "linkInside"
    // (a link in the repository folder to another folder of it),
    // "dotDotOutside" (a path through the repository folder that leads out),
    // "repositoryFolder" (the repository folder itself), "gone".
    const char* where;
    bool removesTarget;  // the folder the record leads to is removed
    bool removesLink;    // the link in the repository folder is removed
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class WhisperModelRemovalTest : public WhisperModelManagerTest,
                                public ::testing::WithParamInterface<std::tuple<RemovalCase, bool>> {};

TEST_P(WhisperModelRemovalTest, OnlyFoldersInsideTheRepositoryFolderAreRemoved) {
    const auto& [c, purge] = GetParam();
    const QString where = QString::fromLatin1(c.where);
    const QString own = repositoryPath(QStringLiteral("openai_whisper-base"));
    const QString outside = TestEnvironment::home() + QStringLiteral("/Documents/openai_whisper-base");
    const QString link = repositoryPath(QStringLiteral("openai_whisper-base-link"));
    // The variant counts as downloaded, from a complete folder of its own.
    ASSERT_TRUE(makeModelFolder(own));
    record({{QStringLiteral("base"), own}});
    QCoro::waitFor(manager.refreshDownloadedModels());
    ASSERT_TRUE(manager.downloadedModels().contains(WhisperModelVariant::base));

    QString recorded = own;
    QString target = own;
    if (where == QLatin1String("gone")) {
        ASSERT_TRUE(QDir(own).removeRecursively());
    } else if (where == QLatin1String("outside") || where == QLatin1String("dotDotOutside")) {
        ASSERT_TRUE(makeModelFolder(outside));
        target = outside;
        recorded = where == QLatin1String("outside")
                       ? outside
                       : repositoryDirectory() + QStringLiteral("/../../../../../../Documents/openai_whisper-base");
        ASSERT_EQ(QFileInfo(recorded).canonicalFilePath().toStdString(), QFileInfo(outside).canonicalFilePath().toStdString());
    } else if (where == QLatin1String("linkToOutside") || where == QLatin1String("linkInside")) {
        target = where == QLatin1String("linkToOutside") ? outside : repositoryPath(QStringLiteral("stored-base"));
        ASSERT_TRUE(makeModelFolder(target));
        ASSERT_TRUE(QFile::link(target, link));
        recorded = link;
    } else if (where == QLatin1String("repositoryFolder")) {
        recorded = target = repositoryDirectory();
    }
    if (target != own && where != QLatin1String("gone")) {
        ASSERT_TRUE(QDir(own).removeRecursively());
    }
    record({{QStringLiteral("base"), recorded}});

    auto out = finish(purge ? manager.purgeUnloadableModel(WhisperModelVariant::base)
                            : manager.deleteModel(WhisperModelVariant::base));
    EXPECT_FALSE(out->refusal) << out->refusal.value_or(QString()).toStdString();

    EXPECT_EQ(!QFileInfo::exists(target), c.removesTarget) << target.toStdString();
    if (where.startsWith(QLatin1String("link"))) {
        EXPECT_EQ(!QFileInfo(link).isSymLink(), c.removesLink);
    }
    EXPECT_TRUE(QFileInfo::exists(repositoryDirectory()));
    // Either way the variant is forgotten.
    EXPECT_FALSE(WhisperModelManager::modelPathsRecord().contains(QStringLiteral("base")));
    EXPECT_FALSE(manager.downloadedModels().contains(WhisperModelVariant::base));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WhisperModelRemovalTest,
    ::testing::Combine(::testing::Values(RemovalCase{"ownFolder", "repository", true, false},
                                         RemovalCase{"alreadyGone", "gone", true, false},
                                         RemovalCase{"outsideTheCache", "outside", false, false},
                                         RemovalCase{"dotDotLeavesTheCache", "dotDotOutside", false, false},
                                         RemovalCase{"linkToOutside", "linkToOutside", false, true},
                                         RemovalCase{"linkInside", "linkInside", true, true},
                                         RemovalCase{"theRepositoryFolderItself", "repositoryFolder", false, false}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Purge" : "Delete");
    });

TEST_F(WhisperModelManagerTest, DeletingAVariantThatIsNotDownloadedChangesNothing) {
    const QString own = repositoryPath(QStringLiteral("openai_whisper-base"));
    ASSERT_TRUE(makeModelFolder(own));
    record({{QStringLiteral("base"), own}});
    auto out = finish(manager.deleteModel(WhisperModelVariant::base));
    EXPECT_FALSE(out->refusal);
    EXPECT_TRUE(log.contains(QStringLiteral("Model base is not downloaded")));
    EXPECT_TRUE(QFileInfo::exists(own));
    EXPECT_TRUE(WhisperModelManager::modelPathsRecord().contains(QStringLiteral("base")));
}

// MARK: - Load failures

TEST(WhisperModelFiles, BrokenFilesAreToldFromRefusedAccess) {
    TestEnvironment::resetSettingsAndModelCache();
    const QString complete = repositoryPath(QStringLiteral("openai_whisper-base"));
    const QString incomplete = repositoryPath(QStringLiteral("openai_whisper-tiny"));
    ASSERT_TRUE(makeModelFolder(complete));
    ASSERT_TRUE(makeModelFolder(incomplete, Folder::withoutMarker));
    const auto denied = std::make_shared<const WhisperRuntimeError>(QStringLiteral("open failed"), EACCES);
    struct Case {
        const char* name;
        QString folder;
        std::exception_ptr error;
        bool unusable;
    };
    const auto make = [](auto error) { return std::make_exception_ptr(error); };
    const std::vector<Case> cases = {
        {"permissionUnderneathAnIncompleteFolder", incomplete,
         make(WhisperRuntimeError(QStringLiteral("load failed"), std::nullopt, denied)), false},
        {"notPermitted", incomplete, make(WhisperRuntimeError(QStringLiteral("load failed"), EPERM)), false},
        {"missingFile", complete, make(WhisperRuntimeError(QStringLiteral("load failed"), ENOENT)), true},
        {"incompleteFolder", incomplete, make(WhisperRuntimeError(QStringLiteral("whatever"))), true},
        {"missingFolder", repositoryPath(QStringLiteral("openai_whisper-small")),
         make(WhisperRuntimeError(QStringLiteral("whatever"))), true},
        {"milParseError", complete, make(WhisperRuntimeError(QStringLiteral("Error Parsing MIL program"))), true},
        {"couldNotOpen", complete,
         make(TranscriptionErrorException(TranscriptionError::modelLoadFailed(QStringLiteral("Could not open model")))),
         true},
        {"unrelated", complete, make(WhisperRuntimeError(QStringLiteral("out of memory"))), false},
    };
    for (const Case& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(WhisperModelManager::modelFilesUnusable(c.folder, error), c.unusable) << c.name;
        }
    }
}

}  // namespace
