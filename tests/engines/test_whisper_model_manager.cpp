// The Whisper model manager: the table of published exports, which files of
// a repository make a model folder, finding complete model folders,
// downloading each variant from a real model hub on 127.0.0.1, and deleting
// or purging only what lies inside the model cache.

#include "engines/whisper_model_manager.h"

#include "models/model_hub_downloader.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/transcription_engine.h"
#include "engines/whisper_kit_chunk_fallback.h"
#include "engines/whisper_kit_engine.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include <qcoro/qcorotask.h>

using hubtest::Behaviour;
using hubtest::HubServer;
using hubtest::kCommit;
using hubtest::kLaterCommit;
using hubtest::SeenRequest;
using namespace whispertest;

namespace {

QString repositoryPath(const QString& name) { return repositoryDirectory() + QLatin1Char('/') + name; }

// Replaces the whole stored map, so entries absent from `paths` are gone afterwards. It writes the
// settings only and does not tell a manager, which lets a test put the record at odds with what a
// manager holds in memory.
void record(const QVariantMap& paths) { UserDefaults::standard().setValue(WhisperModelManager::modelPathsKey, paths); }

// How a task ended, as plain values. At most one of `failure` and `refusal` is set; when `done` is
// true and both are empty, the task returned normally.
struct Outcome {
    bool done = false;
    std::optional<DownloadFailure> failure;
    std::optional<QString> refusal;  // a WhisperModelError's message
    // Filled only together with `failure`. A refusal keeps its text in `refusal` and leaves this
    // empty.
    QString message;
    QString description;  // what the user reads
};

// Runs a manager task to its end; failures become values.
QCoro::Task<void> run(QCoro::Task<> task, std::shared_ptr<Outcome> out) {
    try {
        // The task is a by-value parameter, so it lives in this coroutine's frame for as long as
        // the await is suspended. An exception of a type not caught below would skip the last
        // line, leaving `done` false, and the waiting test would then report a timeout.
        co_await std::move(task);
    } catch (const ModelHubDownloadError& error) {
        out->failure = error.failure();
        out->message = error.message();
        out->description = error.errorDescription();
    } catch (const WhisperModelError& error) {
        out->refusal = error.message();
    }
    // Set last, so that a waiter that sees `done` also finds the failure or refusal already
    // stored.
    out->done = true;
}

// The base of the disk and download tests. Tests hand manager tasks to `start` or `finish`, which
// turn exceptions into an `Outcome`, and then compare the manager, the settings, the log and the
// disk.
class WhisperModelManagerTest : public ::testing::Test {
protected:
    // The manager is a member and so is constructed before this reset runs. A test that lays out
    // folders or a record must call `refreshDownloadedModels` before the manager's downloaded set
    // reflects them.
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
    // Returns while the task may still be running. The handle is kept in `tasks` until the fixture
    // goes, and the coroutine and the test share the outcome, so a test can cancel or interfere
    // before it waits for `done`.
    std::shared_ptr<Outcome> start(QCoro::Task<> task) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(std::move(task), out)));
        return out;
    }
    // A timeout after 30 seconds is recorded as a failed expectation, yet the outcome is still
    // returned, with `done` false and possibly no failure in it.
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
    // One state of disk and settings before a refresh, and the set, record and log lines expected
    // after it.
    const char* name;
    std::vector<std::pair<const char*, Folder>> folders;  // below the repository folder
    QVariantMap stored;                                    // "whisperModelPaths" before (names below the repository folder)
    QSet<WhisperModelVariant> expectedModels;
    QStringList expectedRecord;  // variants recorded afterwards
    QStringList expectedLines;
};

// GoogleTest finds this by argument lookup and prints the case name in its messages; without it
// the parameter would be dumped as raw bytes.
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class WhisperModelRefreshTest : public WhisperModelManagerTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(WhisperModelRefreshTest, OnlyCompleteFoldersOfTheExactNameCount) {
    const RefreshCase& c = GetParam();
    // ASSERT rather than EXPECT: a folder that could not be made would turn the later expectations
    // into noise.
    for (const auto& [folder, kind] : c.folders) ASSERT_TRUE(makeModelFolder(repositoryPath(QString::fromLatin1(folder)), kind));
    QVariantMap stored;
    // Strings are names and become full paths below the repository folder. Values of other types
    // pass through unchanged, so a case can put something in the record that is not a path at all,
    // such as the number 7.
    for (auto it = c.stored.cbegin(); it != c.stored.cend(); ++it)
        stored.insert(it.key(), it.value().typeId() == QMetaType::QString ? QVariant(repositoryPath(it.value().toString()))
                                                                          : it.value());
    // Without stored entries no value is written, so those cases run with the setting absent and
    // not with an empty map.
    if (!stored.isEmpty()) record(stored);

    QCoro::waitFor(manager.refreshDownloadedModels());
    EXPECT_EQ(manager.downloadedModels(), c.expectedModels);
    QStringList recorded = WhisperModelManager::modelPathsRecord().keys();
    recorded.sort();
    EXPECT_EQ(recorded, c.expectedRecord);
    for (const QString& line : c.expectedLines) EXPECT_TRUE(log.contains(line)) << line.toStdString();
}

// A refresh repairs the record in both directions: entries of incomplete folders are dropped and
// complete untracked ones are added. In `downloadOfAnotherRepositoryDoesNotCount`, medium leaves
// the record and large-v3 enters it in the same pass. In the last case the number 7 beside tiny's
// valid path makes the whole record read as empty, which is why tiny is logged as previously
// untracked although it was recorded.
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
        RefreshCase{"recordedWithoutVocabulary",
                    {{"openai_whisper-base", Folder::withoutVocabulary}},
                    {{QStringLiteral("base"), QStringLiteral("openai_whisper-base")}},
                    {},
                    {},
                    {QStringLiteral("Model base missing or incomplete at: ") + repositoryPath(QStringLiteral("openai_whisper-base"))}},
        RefreshCase{"downloadOfAnotherRepositoryDoesNotCount",
                    {{"openai_whisper-medium", Folder::otherRepository}, {"openai_whisper-large-v3", Folder::complete}},
                    {{QStringLiteral("medium"), QStringLiteral("openai_whisper-medium")}},
                    {WhisperModelVariant::largeV3},
                    {QStringLiteral("large-v3")},
                    {QStringLiteral("Model medium missing or incomplete at: ") +
                     repositoryPath(QStringLiteral("openai_whisper-medium"))}},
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

// Shows the order in which `modelURL` looks: the record first, then folder names on disk. The
// folders made here are empty, so it answers by name alone and does not ask whether a folder is
// complete.
TEST_F(WhisperModelManagerTest, ModelURLTakesTheRecordThenTheExactFolderName) {
    struct Case {
        const char* folder;  // below the repository folder; null: none
        std::optional<QString> expected;
    };
    const QString large = repositoryPath(QStringLiteral("openai_whisper-large-v3"));
    // The order matters, because folders from earlier rows stay on disk. The distilled and turbo
    // folders must not be taken for large-v3; the `_947MB` folder is then accepted; once the plain
    // name exists too, it is preferred to the `_947MB` one.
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
    // The folder `large` from the last case still exists, so this also shows that the record takes
    // precedence over a match on disk.
    EXPECT_EQ(manager.modelURL(WhisperModelVariant::largeV3), QStringLiteral("/nowhere/openai_whisper-large-v3"));
    // A variant with no download entry reads as 0.0. The tests therefore look at
    // `downloadProgress()` when they need to tell "no entry" from "just started".
    EXPECT_EQ(manager.progress(WhisperModelVariant::largeV3), 0.0);
}

// MARK: - The published exports and their files

TEST(WhisperModelExports, EveryVariantHasOneLoadableExport) {
    const QList<WhisperModelExport>& table = WhisperModelManager::publishedExports();
    // The loop indexes both lists with the same `i`, so unequal sizes must stop the test here. The
    // rows must also be in the same order as the variants, which the loop checks.
    ASSERT_EQ(table.size(), allWhisperModelVariants().size());
    WhisperModelManager manager;
    for (int i = 0; i < table.size(); ++i) {
        const WhisperModelExport& model = table[i];
        const QString key = rawValue(model.variant);
        EXPECT_EQ(model.variant, allWhisperModelVariants()[i]) << key.toStdString();
        // The static lookup by key and the manager's lookup by variant must both give this same
        // row; the default manager is built on the published table.
        EXPECT_EQ(WhisperModelManager::publishedExport(key), model);
        EXPECT_EQ(manager.modelExport(model.variant), model);
        // An empty reason is what marks a variant as downloadable.
        EXPECT_EQ(manager.unavailableReason(model.variant), std::nullopt);
        EXPECT_EQ(model.repository.count(QLatin1Char('/')), 1) << key.toStdString();
        EXPECT_FALSE(model.revision.isEmpty());
        // The downloaded pair must be one the runtime loads, or the folder
        // would never count as complete.
        EXPECT_TRUE(WhisperModelManager::modelSuffixes().contains(model.suffix)) << key.toStdString();
    }
    // A key that belongs to no row gives nothing, even though it begins like the known key
    // large-v3.
    EXPECT_EQ(WhisperModelManager::publishedExport(QStringLiteral("large-v3-turbo")), std::nullopt);
}

// Makes a listing entry without any content behind it. The choice tests fetch nothing, so the
// digest only needs the 64 hexadecimal digits of a SHA-256.
ModelHubFile listed(const QString& path, qint64 size = 100) {
    ModelHubFile file;
    file.path = path;
    file.size = size;
    file.sha256 = QString(64, QLatin1Char('a'));
    return file;
}

// A listing and a suffix, with either the files that must be chosen or the names the refusal must
// give. A non-empty `missing` is what makes a case expect a refusal.
struct ChoiceCase {
    const char* name;
    const char* suffix;
    QStringList listing;     // every listed file, 100 bytes each
    QStringList emptyFiles;  // listed with 0 bytes
    QStringList expected;    // the files chosen (beside the support files); empty when refused
    QStringList missing;     // the names the refusal gives
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class WhisperModelFileChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(WhisperModelFileChoiceTest, TakesTheSupportFilesAndOnePairWithItsExternalData) {
    const ChoiceCase& c = GetParam();
    // The suffix alone selects the precision. Repository and revision are not used to fetch
    // anything here, but they must appear in the refusal as "onnx-community/whisper-small at
    // main".
    WhisperModelExport model{WhisperModelVariant::small, QStringLiteral("onnx-community/whisper-small"),
                             QStringLiteral("main"), QString::fromLatin1(c.suffix), QString()};
    QList<ModelHubFile> listing;
    // The support files are listed for each case, so a case names only the other files. A path
    // that is also in `emptyFiles` is listed with 0 bytes.
    for (const QString& path : WhisperModelManager::supportFiles() + c.listing)
        listing << listed(path, c.emptyFiles.contains(path) ? 0 : 100);
    // Adds those empty files that neither the support files nor the case's listing brought in, and
    // avoids listing a path twice.
    for (const QString& path : c.emptyFiles)
        if (!ModelHubDownloader::findFile(listing, path)) listing << listed(path, 0);
    // Takes the files named as missing out of the listing again. The text "merges.txt (listed
    // empty)" equals no path, so in that case the file stays listed with 0 bytes and the refusal
    // comes from its size.
    listing.removeIf([&](const ModelHubFile& file) { return c.missing.contains(file.path); });

    try {
        const QList<ModelHubFile> chosen = WhisperModelManager::chooseFiles(model, listing);
        // Reaching this line means that nothing was thrown, which is wrong for a case that names
        // missing files.
        ASSERT_TRUE(c.missing.isEmpty()) << "not refused";
        QStringList paths;
        for (const ModelHubFile& file : chosen) {
            paths << file.path;
            // The entry must come back with the listed size and digest as well as the path, since
            // a download is checked against them.
            EXPECT_EQ(ModelHubDownloader::findFile(listing, file.path), file) << "chosen as listed";
        }
        // Both lists are sorted before they are compared, so the order in which files are chosen
        // is left open; a duplicate or an extra file still fails.
        QStringList expected = WhisperModelManager::supportFiles() + c.expected;
        paths.sort();
        expected.sort();
        EXPECT_EQ(paths, expected);
    } catch (const ModelHubDownloadError& error) {
        // The reverse of the check above: a refusal is an error when the case expected a choice.
        ASSERT_FALSE(c.missing.isEmpty()) << error.message().toStdString();
        EXPECT_EQ(error.failure(), DownloadFailure::notFound);
        // One refusal must name all absent files together, not just the first one found.
        for (const QString& name : c.missing) EXPECT_TRUE(error.message().contains(name)) << error.message().toStdString();
        EXPECT_TRUE(error.message().contains(QStringLiteral("onnx-community/whisper-small at main")))
            << error.message().toStdString();
    }
}

// The 32 model files of a full repository: eight precisions, each with four models. Only one
// encoder and one merged decoder of these belong in a model folder.
const QStringList kAllPairs = [] {
    QStringList files;
    // The empty suffix is full precision and gives "onnx/encoder_model.onnx"; "_q4f16" gives
    // "onnx/encoder_model_q4f16.onnx".
    for (const char* suffix : {"", "_fp16", "_int8", "_uint8", "_quantized", "_q4", "_q4f16", "_bnb4"})
        for (const char* model : {"encoder_model", "decoder_model", "decoder_with_past_model", "decoder_model_merged"})
            files << QStringLiteral("onnx/%1%2.onnx").arg(QLatin1String(model), QLatin1String(suffix));
    return files;
}();

// External data must match a chosen file's name followed by `_data`, optionally with a number, so
// `.onnx_data_1` is taken while `.onnx.data` and `.onnx_data.tmp` are not. Data of an unchosen
// model, such as `decoder_model.onnx_data`, stays out too. In `thePrecisionIsNotPublished` the
// full-precision pair is listed, but it does not replace the quantised one, and a plain quantised
// decoder does not stand in for the merged one.
INSTANTIATE_TEST_SUITE_P(
    Listings, WhisperModelFileChoiceTest,
    ::testing::Values(
        ChoiceCase{"quantisedPairOnly",
                   "_quantized",
                   kAllPairs + QStringList{QStringLiteral("tokenizer.json"), QStringLiteral("onnx/encoder_model.onnx_data"),
                                           QStringLiteral("onnx/encoder_model_quantized.onnx.data")},
                   {},
                   {QStringLiteral("onnx/encoder_model_quantized.onnx"), QStringLiteral("onnx/decoder_model_merged_quantized.onnx")},
                   {}},
        ChoiceCase{"fullPrecisionWithItsExternalData",
                   "",
                   kAllPairs + QStringList{QStringLiteral("onnx/encoder_model.onnx_data"),
                                           QStringLiteral("onnx/decoder_model_merged.onnx_data"),
                                           QStringLiteral("onnx/decoder_model_merged.onnx_data_1"),
                                           QStringLiteral("onnx/decoder_model.onnx_data"),
                                           QStringLiteral("onnx/encoder_model_fp16.onnx_data"),
                                           QStringLiteral("onnx/encoder_model.onnx_data.tmp")},
                   {},
                   {QStringLiteral("onnx/encoder_model.onnx"), QStringLiteral("onnx/encoder_model.onnx_data"),
                    QStringLiteral("onnx/decoder_model_merged.onnx"), QStringLiteral("onnx/decoder_model_merged.onnx_data"),
                    QStringLiteral("onnx/decoder_model_merged.onnx_data_1")},
                   {}},
        ChoiceCase{"aSupportFileIsMissing", "", kAllPairs, {}, {}, {QStringLiteral("added_tokens.json")}},
        ChoiceCase{"thePrecisionIsNotPublished",
                   "_quantized",
                   {QStringLiteral("onnx/encoder_model.onnx"), QStringLiteral("onnx/decoder_model_merged.onnx"),
                    QStringLiteral("onnx/decoder_model_quantized.onnx")},
                   {},
                   {},
                   {QStringLiteral("onnx/encoder_model_quantized.onnx"), QStringLiteral("onnx/decoder_model_merged_quantized.onnx")}},
        ChoiceCase{"aRequiredFileIsListedEmpty",
                   "",
                   kAllPairs,
                   {QStringLiteral("merges.txt")},
                   {},
                   {QStringLiteral("merges.txt (listed empty)")}}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - Downloads from the hub

// A repository as the hub publishes a Whisper export: the tokenizer and
// configuration files in git, every precision of every model as LFS files,
// external data beside the full-precision and half-precision models.
struct PublishedRepository {
    // Path to content. This is both what the server hands out and what downloaded files are
    // compared with, byte for byte.
    QMap<QString, QByteArray> files;

    static QByteArray bytes(int size, int seed) { return hubtest::pattern(size, seed); }

    // Files get different sizes and patterns, so one file's content saved under another's name is
    // noticed.
    explicit PublishedRepository(int modelBytes = 40000) {
        int seed = 0;
        // Each file advances the seed, which changes its size and its bytes: the first file, with
        // a base size of 300 and seed 1, has 311 bytes.
        const auto add = [&](const QString& name, int size) {
            ++seed;
            files.insert(name, bytes(size + seed * 11, seed));
        };
        for (const QString& name : WhisperModelManager::supportFiles() +
                                       QStringList{QStringLiteral("tokenizer.json"), QStringLiteral("tokenizer_config.json"),
                                                   QStringLiteral("preprocessor_config.json"), QStringLiteral("README.md"),
                                                   QStringLiteral(".gitattributes")})
            add(name, 300);
        for (const QString& name : kAllPairs) add(name, modelBytes);
        // Half precision gets external data for its encoder only, so an export need not have a
        // data file for both halves of its pair.
        for (const char* name : {"onnx/encoder_model.onnx_data", "onnx/decoder_model_merged.onnx_data",
                                 "onnx/decoder_model.onnx_data", "onnx/encoder_model_fp16.onnx_data"})
            add(QString::fromLatin1(name), modelBytes);
    }

    // The last argument marks what lies under `onnx/` as an LFS file. The others are plain git
    // files, which are checked by a git object id and not by a SHA-256.
    void serve(HubServer& server) const {
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            server.addFile(it.key(), it.value(), it.key().startsWith(QLatin1String("onnx/")));
    }

    // What a model folder of the export holds.
    QStringList folderFiles(const WhisperModelExport& model) const {
        QStringList names = WhisperModelManager::supportFiles();
        names << model.encoderFile() << model.decoderFile();
        // Looks only for the plain `_data` name, because the constructor adds no numbered parts.
        // With the suffix `_fp16` this adds the encoder's data file and none for the decoder. If
        // numbered parts are ever added above, this must list them too.
        for (const QString& name : {model.encoderFile(), model.decoderFile()})
            if (files.contains(name + QStringLiteral("_data"))) names << name + QStringLiteral("_data");
        names.sort();
        return names;
    }
};

// The files below `folder`, relative to it, sorted.
QStringList filesBelow(const QString& folder) {
    QStringList names;
    // `QDir::Files` alone passes over names that begin with a dot on Unix. With `Hidden` a
    // leftover dot file is seen as well, so a comparison with this list covers everything in the
    // folder.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(folder).relativeFilePath(it.next());
    names.sort();
    return names;
}

// The repository files the server was asked for, sorted; requests outside
// the repository at the commit its branch named first are given whole.
QStringList fetchedFiles(const HubServer& server, const WhisperModelExport& model) {
    // Built with `kCommit` and not with the branch name, so a file requested at "main" or at a
    // later commit keeps its whole path and matches no expected name.
    const QString prefix = QLatin1Char('/') + model.repository + QStringLiteral("/resolve/") + kCommit + QLatin1Char('/');
    QStringList names;
    for (const SeenRequest& r : server.requests()) {
        // Commit lookups and listings are left out here; tests count them separately.
        if (r.path.startsWith(QLatin1String("/api/models/"))) continue;
        // For tiny, a request for vocab.json below "/onnx-community/whisper-tiny/resolve/" and the
        // commit becomes "vocab.json". Each request adds an entry, so a file fetched twice appears
        // twice.
        names << (r.path.startsWith(prefix) ? r.path.mid(prefix.size()) : r.path);
    }
    names.sort();
    return names;
}

// Runs the manager against a hub on this machine. A test calls `watch` first, which fills in the
// variant, its export and its destination and connects the checks; then it serves a repository and
// starts the download.
class WhisperModelDownloadTest : public WhisperModelManagerTest {
protected:
    void SetUp() override {
        // The base must go first: it resets the settings and would otherwise wipe the server
        // address stored below.
        WhisperModelManagerTest::SetUp();
        ASSERT_TRUE(server.listening());
        server.setCommit(kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        // Five seconds is well below the 30 seconds that `finish` waits, so a transfer that stalls
        // can end as a failure with a reason before the test gives up.
        manager.downloader().setStallTimeout(5000);
    }
    // Makes sure that the checks in `watch` really ran: a test that never saw a download end fails
    // here, even if its body passed. It is a lower bound because some tests run several downloads.
    void TearDown() override { EXPECT_GE(ended, 1); }

    // Watches the variant's download: its progress, and that whoever
    // watches the running downloads sees it leave them only as downloaded
    // (with full progress) or as failed.
    void watch(WhisperModelVariant watched) {
        // Set before anything is connected, because the lambdas below read these members and not
        // the parameter.
        variant = watched;
        destination = repositoryPath(WhisperModelManager::modelFolderName(variant));
        model = manager.modelExport(variant);
        QObject::connect(&manager, &WhisperModelManager::downloadProgressChanged, &manager, [this] {
            // The guard keeps the removal of an entry out of `seen`. `progress` answers 0.0 for a
            // variant without one, which would look like progress falling back to zero.
            if (manager.downloadProgress().contains(variant)) seen << manager.progress(variant);
        });
        QObject::connect(&manager, &WhisperModelManager::downloadingModelsChanged, &manager, [this] {
            // The signal is also sent when a download starts. While the variant is in the running
            // set there is nothing to judge yet.
            if (manager.downloadingModels().contains(variant)) return;
            // This runs while the signal is being delivered, so the manager has to publish the
            // result before it takes the variant out of the running set. Otherwise an observer
            // would see a download that is neither running, nor finished, nor failed.
            const bool downloaded = manager.downloadedModels().contains(variant) && manager.progress(variant) == 1.0;
            const bool failed = manager.downloadError().has_value() && !manager.downloadProgress().contains(variant);
            // Two booleans that differ: exactly one of the outcomes must hold, not both and not
            // neither.
            EXPECT_NE(downloaded, failed);
            ++ended;
        });
    }

    // After a failed download nothing passes for the model.
    void expectNothingLeft(const std::shared_ptr<Outcome>& out) {
        // Checks a failed download from several sides: memory, published error, log, record, disk
        // and engine. It needs `watch` to have been called and `out` to come from the download
        // that has just failed.
        EXPECT_FALSE(QFileInfo::exists(destination));
        EXPECT_FALSE(manager.downloadProgress().contains(variant));
        EXPECT_TRUE(manager.downloadingModels().isEmpty());
        EXPECT_TRUE(manager.downloadedModels().isEmpty());
        // The published error is the user's words; the log keeps the detail.
        EXPECT_EQ(manager.downloadError(), out->description);
        EXPECT_NE(out->description, out->message);
        // Guards the dereference on the next line. An ASSERT in a helper leaves only the helper,
        // so the calling test carries on after it.
        ASSERT_TRUE(manager.downloadFailure());
        EXPECT_EQ(manager.downloadFailure()->message(), out->message);
        EXPECT_TRUE(log.contains(QStringLiteral("Failed to download %1: ").arg(rawValue(variant)) + out->message));
        EXPECT_TRUE(WhisperModelManager::modelPathsRecord().isEmpty());
        // A refresh looks at the disk afresh and would pick up a complete folder that was left
        // behind, even with an empty record.
        QCoro::waitFor(manager.refreshDownloadedModels());
        EXPECT_TRUE(manager.downloadedModels().isEmpty());
        EXPECT_EQ(manager.modelURL(variant), std::nullopt);
        // The engine resolves its model folder by itself, without this manager, so it is asked
        // separately whether it would take anything left on disk.
        WhisperKitEngine engine(rawValue(variant), std::make_shared<ScriptedWhisperRuntime>());
        EXPECT_EQ(engine.localModelPath(), std::nullopt);
    }

    HubServer server;
    PublishedRepository repository;
    WhisperModelVariant variant = WhisperModelVariant::tiny;
    WhisperModelExport model;
    QString destination;
    // The variant's progress values in the order in which they were signalled.
    QList<double> seen;
    // Counts how often the variant was found outside the running set when that set changed.
    int ended = 0;
};

class WhisperModelVariantDownloadTest : public WhisperModelDownloadTest,
                                        public ::testing::WithParamInterface<WhisperModelVariant> {};

// Follows each variant through the whole path: commit lookup, listing, files, record, then a
// second manager, the engine and the fallback that have to find the same folder.
TEST_P(WhisperModelVariantDownloadTest, FetchesExactlyTheExportsFilesAndTheEngineFindsThem) {
    watch(GetParam());
    const QString key = rawValue(variant);
    repository.serve(server);

    auto out = finish(manager.downloadModel(variant));
    ASSERT_FALSE(out->failure) << out->message.toStdString();

    // Only the export's precision, with its external data, from its
    // repository at the commit its revision named; each file once.
    const QStringList expected = repository.folderFiles(model);
    // Both lists are sorted and may hold duplicates, so equality rules out a missing file, an
    // extra one and a second request for the same one.
    EXPECT_EQ(fetchedFiles(server, model), expected);
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/") + model.repository + QStringLiteral("/revision/") +
                                   model.revision),
              1);
    // The listing is requested at the commit and not at the branch, so the listing and the files
    // come from the same state of the repository.
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/") + model.repository + QStringLiteral("/tree/") + kCommit), 1);
    // `filesBelow` returns a sorted list, so this works only while the marker and the revision
    // file sort before the other names, in this order.
    EXPECT_EQ(filesBelow(destination),
              QStringList({ModelHubDownloader::completionMarkerName, ModelHubDownloader::revisionFileName}) + expected);
    for (const QString& name : expected)
        EXPECT_EQ(readFileBytes(destination + QLatin1Char('/') + name), repository.files.value(name)) << name.toStdString();

    EXPECT_EQ(manager.downloadedModels(), QSet<WhisperModelVariant>{variant});
    EXPECT_EQ(WhisperModelManager::modelPathsRecord(), (QVariantMap{{key, destination}}));
    EXPECT_TRUE(WhisperModelManager::isModelComplete(destination, key));
    EXPECT_TRUE(log.contains(QStringLiteral("Model %1 downloaded to: %2").arg(key, destination)));

    // A fresh manager finds it, and the engine and the fallback name it to the runtime.
    WhisperModelManager fresh;
    QCoro::waitFor(fresh.refreshDownloadedModels());
    EXPECT_EQ(fresh.downloadedModels(), QSet<WhisperModelVariant>{variant});
    // Removes the record, so that from here the engine and the fallback have to find the folder by
    // its name on disk.
    UserDefaults::standard().removeObject(WhisperModelManager::modelPathsKey);
    auto runtime = std::make_shared<ScriptedWhisperRuntime>();
    WhisperKitEngine engine(key, runtime);
    EXPECT_EQ(engine.localModelPath(), destination);
    QCoro::waitFor(engine.loadModel());
    // The list is indexed on the next lines, so a load that did not hand over exactly one
    // configuration must stop here.
    ASSERT_EQ(runtime->configurations().size(), 1);
    EXPECT_EQ(runtime->configurations()[0].modelFolder, destination);
    // With a local folder given, the runtime must not be told to download the model itself.
    EXPECT_FALSE(runtime->configurations()[0].download);
    const WhisperConfiguration fallback = WhisperKitChunkFallback::configuration(key);
    EXPECT_EQ(fallback.modelFolder, destination);
    EXPECT_FALSE(fallback.download);
}

// One test for each variant, so a newly added variant is covered without a change here.
INSTANTIATE_TEST_SUITE_P(Published, WhisperModelVariantDownloadTest, ::testing::ValuesIn(allWhisperModelVariants()),
                         [](const auto& info) {
                             QString name = rawValue(info.param);
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "large-v3" becomes "largev3".
                             name.remove(QLatin1Char('-'));
                             return name.toStdString();
                         });

TEST_F(WhisperModelDownloadTest, ProgressRisesToExactlyOne) {
    watch(WhisperModelVariant::tiny);
    repository.serve(server);
    // Streaming the files piece by piece gives intermediate progress values. The lambda below
    // needs one above 0.2 while the download is still running.
    server.setStreaming(8192, 2);
    // Part way through, a late report that jumps ahead sets the floor:
    // progress never goes back below it.
    std::function<void(double)> handler;
    bool jumped = false;
    QObject::connect(&manager, &WhisperModelManager::downloadProgressChanged, &manager, [&] {
        if (!jumped && manager.progress(WhisperModelVariant::tiny) > 0.2) {
            // Set before the handler is called: the report of 0.9 signals a change in turn and can
            // enter this lambda again, which would otherwise report again from inside itself.
            jumped = true;
            handler = manager.progressHandler(WhisperModelVariant::tiny);
            handler(0.9);
        }
    });

    auto out = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_FALSE(out->failure) << out->message.toStdString();
    ASSERT_TRUE(jumped);

    // At least the starting 0.0, the value above 0.2 that triggered the jump, 0.9 and the final
    // 1.0.
    ASSERT_GE(seen.size(), 4);
    EXPECT_EQ(seen.first(), 0.0);
    // Equal neighbours are allowed. After the jump the true progress is lower, so a report of 0.3,
    // for instance, leaves the value at 0.9.
    for (int i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << "at " << i;
    EXPECT_TRUE(seen.contains(0.9));
    EXPECT_EQ(seen.last(), 1.0);
    EXPECT_EQ(manager.progress(WhisperModelVariant::tiny), 1.0);
    EXPECT_TRUE(manager.downloadingModels().isEmpty());
    EXPECT_EQ(manager.downloadError(), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("Starting download of tiny")));

    // Reports after the end change nothing.
    handler(0.5);
    // A handler kept from the download and one requested only after its end must both be without
    // effect; progress stays at 1.0 instead of going back to 0.5 or 0.1.
    manager.progressHandler(WhisperModelVariant::tiny)(0.1);
    EXPECT_EQ(manager.progress(WhisperModelVariant::tiny), 1.0);
}

// One file that the server delivers wrongly, and the kind of failure this must end in.
struct VerificationCase {
    const char* name;
    const char* file;  // of the tiny export's folder
    Behaviour behaviour;
    DownloadFailure failure;
};

void PrintTo(const VerificationCase& c, std::ostream* os) { *os << c.name; }

class WhisperModelVerificationTest : public WhisperModelDownloadTest,
                                     public ::testing::WithParamInterface<VerificationCase> {};

// One bad file is enough to reject the whole model. The remaining files are served normally, so
// the failure can come only from the file named in the case.
TEST_P(WhisperModelVerificationTest, AFileThatFailsItsCheckLeavesNoModel) {
    const VerificationCase& c = GetParam();
    watch(WhisperModelVariant::tiny);
    repository.serve(server);
    server.setBehaviour(QString::fromLatin1(c.file), c.behaviour);
    std::function<void(double)> handler;
    // Takes a handler while the download is running, to be used after it has failed. The condition
    // on `handler` keeps the first one.
    QObject::connect(&manager, &WhisperModelManager::downloadProgressChanged, &manager, [&] {
        if (!handler && manager.downloadingModels().contains(WhisperModelVariant::tiny))
            handler = manager.progressHandler(WhisperModelVariant::tiny);
    });
    auto out = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_EQ(out->failure, c.failure) << out->message.toStdString();
    // A broken connection is told as such; a file that arrived wrong is named.
    if (c.failure != DownloadFailure::networkError) {
        EXPECT_TRUE(out->message.contains(QString::fromLatin1(c.file))) << out->message.toStdString();
    }
    // A report that arrives after the failure brings no progress back.
    ASSERT_TRUE(handler);
    // The late report has to come before `expectNothingLeft`, which checks that the variant has no
    // progress entry.
    handler(0.7);
    expectNothingLeft(out);
}

// A model file is checked by its SHA-256 and a tokenizer file by its git object id, so corruption
// is tried on one of each. Stopping after 10000 of more than 40000 bytes counts as a broken
// connection and not as a wrong size; a file longer than its listing is the size mismatch.
INSTANTIATE_TEST_SUITE_P(
    Checks, WhisperModelVerificationTest,
    ::testing::Values(VerificationCase{"modelWithAWrongSha256", "onnx/decoder_model_merged.onnx",
                                       Behaviour{Behaviour::Mode::corrupt}, DownloadFailure::hashMismatch},
                      VerificationCase{"tokenizerWithAWrongObjectId", "vocab.json", Behaviour{Behaviour::Mode::corrupt},
                                       DownloadFailure::hashMismatch},
                      VerificationCase{"externalDataCutShort", "onnx/encoder_model.onnx_data",
                                       Behaviour{Behaviour::Mode::truncate, 10000}, DownloadFailure::networkError},
                      VerificationCase{"modelLongerThanListed", "onnx/encoder_model.onnx",
                                       Behaviour{Behaviour::Mode::oversize}, DownloadFailure::sizeMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// A listing from which no model can be made, and what the failure must say about it.
struct RefusalCase {
    const char* name;
    QStringList unlisted;   // repository files left out of the listing
    qint64 claimedEncoderBytes;  // > 0: the listing claims this size for the encoder
    DownloadFailure failure;
    QStringList named;  // what the message names
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class WhisperModelRefusalTest : public WhisperModelDownloadTest, public ::testing::WithParamInterface<RefusalCase> {};

// The refusal has to come from the listing alone, before a file is requested or a staging folder
// is created.
TEST_P(WhisperModelRefusalTest, NothingIsFetchedWhenTheListingCannotMakeAModel) {
    const RefusalCase& c = GetParam();
    watch(WhisperModelVariant::tiny);
    // A repository of its own, so that taking files out leaves the fixture's one whole.
    PublishedRepository published;
    for (const QString& name : c.unlisted) published.files.remove(name);
    if (c.claimedEncoderBytes > 0) {
        // The real encoder goes first; otherwise the listing would hold that path twice, with two
        // sizes.
        published.files.remove(model.encoderFile());
        // Adds a line to the listing without content behind it. The size is written as a double,
        // JSON's number type here, which holds 2^52 exactly.
        server.addListingEntry(QJsonObject{
            {QStringLiteral("type"), QStringLiteral("file")},
            {QStringLiteral("path"), model.encoderFile()},
            {QStringLiteral("size"), double(c.claimedEncoderBytes)},
            {QStringLiteral("lfs"), QJsonObject{{QStringLiteral("oid"), QString(64, QLatin1Char('b'))},
                                               {QStringLiteral("size"), double(c.claimedEncoderBytes)}}}});
    }
    published.serve(server);

    auto out = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_EQ(out->failure, c.failure) << out->message.toStdString();
    for (const QString& name : c.named) EXPECT_TRUE(out->message.contains(name)) << out->message.toStdString();
    // The hub was asked for its listing, but for no file.
    EXPECT_EQ(fetchedFiles(server, model), QStringList());
    // `expectNothingLeft` looks at the destination only, so the staging folder is checked here.
    EXPECT_FALSE(QFileInfo::exists(repositoryPath(ModelHubDownloader::stagingFolderName)));
    expectNothingLeft(out);
}

// The claimed size of 1 << 52 is 4503599627370496 bytes, about 4.5 million GB, so the space check
// fails on ordinary disks.
INSTANTIATE_TEST_SUITE_P(
    Listings, WhisperModelRefusalTest,
    ::testing::Values(RefusalCase{"withoutTheGenerationConfiguration",
                                  {QStringLiteral("generation_config.json")},
                                  0,
                                  DownloadFailure::notFound,
                                  {QStringLiteral("generation_config.json"), QStringLiteral("onnx-community/whisper-tiny")}},
                      RefusalCase{"withoutTheMergedDecoder",
                                  {QStringLiteral("onnx/decoder_model_merged.onnx")},
                                  0,
                                  DownloadFailure::notFound,
                                  {QStringLiteral("onnx/decoder_model_merged.onnx")}},
                      RefusalCase{"moreThanTheDiskHolds", {}, qint64(1) << 52, DownloadFailure::insufficientDiskSpace,
                                  {QStringLiteral("GB needed")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three downloads in a row: one is cut off, one resumes it, and one finds the model already
// complete. Together they make a single commit lookup.
TEST_F(WhisperModelDownloadTest, AnInterruptedDownloadResumesWhereItStoppedAtTheFirstCommit) {
    watch(WhisperModelVariant::tiny);
    repository.serve(server);
    const QString file = model.encoderFile();
    // Only the first request for the encoder stops after 20000 bytes; the second is answered in
    // full, as the ranges below show.
    server.setBehaviour(file, Behaviour{Behaviour::Mode::truncate, 20000, 0, QString(), 1});

    auto first = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_EQ(first->failure, DownloadFailure::networkError) << first->message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination));
    QCoro::waitFor(manager.refreshDownloadedModels());
    EXPECT_TRUE(manager.downloadedModels().isEmpty());
    // The commit is still known although the destination does not exist, so it is kept apart from
    // the finished folder. The next attempt depends on it.
    EXPECT_EQ(ModelHubDownloader::keptRevision(destination, model.repository), kCommit);

    // The branch moves on meanwhile; the resume and a later download keep the first commit.
    server.setCommit(kLaterCommit);
    // Drops the values of the failed attempt, so that the last one below belongs to the resumed
    // download.
    seen.clear();
    auto second = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_FALSE(second->failure) << second->message.toStdString();
    EXPECT_EQ(manager.downloadError(), std::nullopt);
    // Comparing the content shows that the two parts were joined at the right byte, with nothing
    // repeated or left out.
    EXPECT_EQ(readFileBytes(destination + QLatin1Char('/') + file), repository.files.value(file));
    EXPECT_EQ(seen.last(), 1.0);
    QList<QByteArray> ranges;
    for (const SeenRequest& r : server.requests())
        if (r.path.endsWith(QLatin1Char('/') + file)) ranges << r.range;
    // The first request carries no range. The second starts at byte 20000, the first one not yet
    // received, because byte offsets count from 0.
    EXPECT_EQ(ranges, (QList<QByteArray>{QByteArray(), QByteArray("bytes=20000-")}));

    // The finished folder records the commit beside its marker.
    EXPECT_EQ(readFileBytes(destination + QLatin1Char('/') + ModelHubDownloader::revisionFileName).trimmed(), kCommit.toLatin1());
    EXPECT_TRUE(ModelHubDownloader::isComplete(destination, model.repository, kCommit));
    auto again = finish(manager.downloadModel(WhisperModelVariant::tiny));
    ASSERT_FALSE(again->failure) << again->message.toStdString();
    // One lookup for all three downloads. A second one would have given the later commit and mixed
    // the files of two states of the repository.
    EXPECT_EQ(server.revisionLookups(), 1);
    // Every file once at the first commit, the interrupted one resumed; nothing again.
    QStringList fetched = repository.folderFiles(model) << file;
    fetched.sort();
    EXPECT_EQ(fetchedFiles(server, model), fetched);
}

// A cancellation is never lost, whichever step the download is at: looking
// up its commit, fetching the hub's listing, or fetching a file. It ends as
// cancelled, with no model and nothing fetched after it.
TEST_F(WhisperModelDownloadTest, ACancellationAtAnyStepEndsTheDownload) {
    watch(WhisperModelVariant::tiny);
    repository.serve(server);
    // Spreads the transfer out in time, so that the cancellation can arrive while a file is still
    // under way.
    server.setStreaming(4096, 5);
    const QString listing = QStringLiteral("/api/models/") + model.repository + QStringLiteral("/tree/");
    // How far this attempt has come, counted from its own start: an earlier
    // attempt may have sent a request of the next step just before its
    // cancellation landed.
    int lookupsBefore = 0;
    int listingsBefore = 0;
    // The predicates capture the counters by reference and so see the values set at the start of
    // each attempt. The last one can use progress directly, since a cancelled attempt leaves no
    // entry and the value starts from 0.0 again.
    const struct {
        const char* name;
        std::function<bool()> reached;
    } steps[] = {
        {"the commit lookup", [&] { return server.revisionLookups() > lookupsBefore; }},
        {"the listing", [&] { return server.countRequests(listing) > listingsBefore; }},
        {"a file", [this] { return manager.progress(variant) > 0.0; }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Each attempt starts from nothing: the commit is looked up again.
        ModelHubDownloader::removePartialDownload(destination);
        // A kept commit would spare the next attempt its lookup, as the resume test shows, so the
        // file that holds it is deleted as well.
        QFile::remove(WhisperModelManager::repositoryDirectory() + QStringLiteral("/.murmela-downloads/") +
                      WhisperModelManager::modelFolderName(variant) + QStringLiteral("/.murmela-revision"));
        const int before = server.requests().size();
        lookupsBefore = server.revisionLookups();
        listingsBefore = server.countRequests(listing);
        auto out = start(manager.downloadModel(variant));
        ASSERT_TRUE(waitUntil(step.reached)) << "never reached";
        // Taken right before the cancellation. The allowance of one more request below covers a
        // file that was asked for before the cancellation took effect.
        const int fetchedBefore = int(fetchedFiles(server, model).size());
        manager.cancelDownload(variant);
        ASSERT_TRUE(waitUntil([&] { return out->done; }));
        EXPECT_EQ(out->failure, DownloadFailure::cancelled) << out->message.toStdString();
        EXPECT_FALSE(manager.downloadingModels().contains(variant));
        EXPECT_FALSE(manager.downloadedModels().contains(variant));
        EXPECT_FALSE(QFileInfo::exists(destination));
        // At most the file under way when it was cancelled was asked for.
        EXPECT_LE(int(fetchedFiles(server, model).size()), fetchedBefore + 1);
        // Shows that this attempt did reach the server and was not ended before it began.
        EXPECT_GT(server.requests().size(), before);
    }
}

// One download holds the variant while a second download, a deletion and a purge are tried. They
// answer differently: the second download returns quietly, the deletion is refused with an error,
// and the purge only writes a log line.
TEST_F(WhisperModelDownloadTest, WhileAVariantDownloadsItIsNotDownloadedAgainDeletedOrPurged) {
    watch(WhisperModelVariant::tiny);
    repository.serve(server);
    server.setStreaming(4096, 5);
    // An older, unfinished copy is recorded, so there is something to remove.
    ASSERT_TRUE(makeModelFolder(destination, Folder::withoutMarker));
    record({{QStringLiteral("tiny"), destination}});
    QCoro::waitFor(manager.refreshDownloadedModels());
    // Written a second time because the refresh has just dropped the entry: the folder has no
    // completion marker. Without it the purge would have no recorded path to act on.
    record({{QStringLiteral("tiny"), destination}});

    auto first = start(manager.downloadModel(WhisperModelVariant::tiny));
    // Waits for real progress, so that the calls below meet a download that is already fetching
    // files.
    ASSERT_TRUE(waitUntil([&] { return manager.progress(WhisperModelVariant::tiny) > 0.0; }, 10000));
    ASSERT_TRUE(manager.downloadingModels().contains(WhisperModelVariant::tiny));

    auto second = finish(manager.downloadModel(WhisperModelVariant::tiny));
    EXPECT_FALSE(second->failure);
    EXPECT_FALSE(second->refusal);
    EXPECT_EQ(log.count(QStringLiteral("Model tiny is already downloading")), 1);

    // Unlike a deletion of a variant that is not downloaded, which passes without an error, this
    // one must tell the caller that nothing was deleted.
    auto deletion = finish(manager.deleteModel(WhisperModelVariant::tiny));
    ASSERT_TRUE(deletion->refusal);
    EXPECT_TRUE(deletion->refusal->contains(QStringLiteral("tiny")));
    auto purge = finish(manager.purgeUnloadableModel(WhisperModelVariant::tiny));
    EXPECT_FALSE(purge->refusal);
    EXPECT_TRUE(log.contains(QStringLiteral("Not purging tiny: a download is writing into ") + destination));
    // The encoder of the older copy is still in place, so neither call has touched the
    // destination.
    EXPECT_TRUE(QFileInfo::exists(destination + QLatin1Char('/') + model.encoderFile()));

    ASSERT_TRUE(waitUntil([&] { return first->done; }, 30000));
    ASSERT_FALSE(first->failure) << first->message.toStdString();
    EXPECT_EQ(server.revisionLookups(), 1);
    // One commit lookup and one listing, both from the first download. The second call sent
    // nothing.
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/")), 2);
    // The finished download has taken the place of the unfinished copy that was in the same
    // folder.
    EXPECT_TRUE(WhisperModelManager::isModelComplete(destination, QStringLiteral("tiny")));
    EXPECT_EQ(manager.downloadedModels(), QSet<WhisperModelVariant>{WhisperModelVariant::tiny});
}

// The server offers a full repository, so it is the table and not a lack of files that keeps this
// variant from being fetched.
TEST_F(WhisperModelManagerTest, AVariantWithoutAnExportIsShownWhyAndNeverFetched) {
    HubServer server;
    ASSERT_TRUE(server.listening());
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
    PublishedRepository().serve(server);
    const QString reason = QStringLiteral("no ONNX export of this variant is published");
    QList<WhisperModelExport> table = WhisperModelManager::publishedExports();
    // Only tiny loses its export: its repository, revision and suffix are empty and the reason is
    // set. The other rows stay as published, which the check on base confirms.
    for (WhisperModelExport& entry : table) {
        if (entry.variant == WhisperModelVariant::tiny) entry = WhisperModelExport{entry.variant, {}, {}, {}, reason};
    }
    WhisperModelManager limited(table);
    int downloadingChanges = 0;
    QObject::connect(&limited, &WhisperModelManager::downloadingModelsChanged, &limited, [&] { ++downloadingChanges; });

    EXPECT_EQ(limited.unavailableReason(WhisperModelVariant::tiny), reason);
    EXPECT_EQ(limited.unavailableReason(WhisperModelVariant::base), std::nullopt);
    auto out = finish(limited.downloadModel(WhisperModelVariant::tiny));
    ASSERT_TRUE(out->refusal);
    EXPECT_TRUE(out->refusal->contains(reason)) << out->refusal->toStdString();
    // For a refusal the published error is the message itself, while for a hub failure it is the
    // separate description.
    EXPECT_EQ(limited.downloadError(), out->refusal);
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to download tiny: ") + *out->refusal));
    EXPECT_TRUE(server.requests().isEmpty());
    // The variant never enters the running set, so someone watching that set sees no start and no
    // end.
    EXPECT_EQ(downloadingChanges, 0);
    EXPECT_FALSE(limited.downloadProgress().contains(WhisperModelVariant::tiny));

    // A folder on disk does not make it downloaded either.
    ASSERT_TRUE(makeModelFolder(repositoryPath(QStringLiteral("openai_whisper-tiny"))));
    // The folder is of the complete kind and has the exact name that would count with the
    // published table. Here the refresh has to leave it out because the variant has no export.
    QCoro::waitFor(limited.refreshDownloadedModels());
    EXPECT_TRUE(limited.downloadedModels().isEmpty());
    EXPECT_FALSE(WhisperModelManager::isModelComplete(repositoryPath(QStringLiteral("openai_whisper-tiny")),
                                                      limited.modelExport(WhisperModelVariant::tiny)));
}

// MARK: - Removal

struct RemovalCase {
    // A place the record can point to, and what may disappear when the variant is removed.
    // Deletion and purge are held to the same expectations.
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

// What counts is where a recorded path really leads, not how it is spelled. Whatever is or is not
// removed on disk, the variant must be gone from the record and from the downloaded set.
TEST_P(WhisperModelRemovalTest, OnlyFoldersInsideTheRepositoryFolderAreRemoved) {
    const auto& [c, purge] = GetParam();
    const QString where = QString::fromLatin1(c.where);
    const QString own = repositoryPath(QStringLiteral("openai_whisper-base"));
    const QString outside = TestEnvironment::home() + QStringLiteral("/Documents/openai_whisper-base");
    const QString link = repositoryPath(QStringLiteral("openai_whisper-base-link"));
    // The variant counts as downloaded, from a complete folder of its own.
    ASSERT_TRUE(makeModelFolder(own));
    // The variant must first count as downloaded, because a deletion otherwise returns without
    // doing anything. The record is turned to the path under test only later.
    record({{QStringLiteral("base"), own}});
    QCoro::waitFor(manager.refreshDownloadedModels());
    ASSERT_TRUE(manager.downloadedModels().contains(WhisperModelVariant::base));

    // `recorded` is the path written to the settings and `target` the folder it leads to. They
    // differ for links and for the path with "..".
    QString recorded = own;
    QString target = own;
    if (where == QLatin1String("gone")) {
        // `target` stays the folder that has just been removed, so the expectation that it does
        // not exist holds from the start. What this case tests is that removal still succeeds and
        // forgets the variant.
        ASSERT_TRUE(QDir(own).removeRecursively());
    } else if (where == QLatin1String("outside") || where == QLatin1String("dotDotOutside")) {
        ASSERT_TRUE(makeModelFolder(outside));
        target = outside;
        // The relative path climbs out with "..", so the joined path begins with the repository
        // folder's own path and still ends outside. A comparison of path prefixes alone would take
        // it for a folder inside.
        recorded = where == QLatin1String("outside")
                       ? outside
                       : repositoryDirectory() + QLatin1Char('/') + QDir(repositoryDirectory()).relativeFilePath(outside);
        // Confirms that the constructed path really leads to the outside folder; otherwise the
        // case would pass without testing anything.
        ASSERT_EQ(QFileInfo(recorded).canonicalFilePath().toStdString(), QFileInfo(outside).canonicalFilePath().toStdString());
    } else if (where == QLatin1String("linkToOutside") || where == QLatin1String("linkInside")) {
        target = where == QLatin1String("linkToOutside") ? outside : repositoryPath(QStringLiteral("stored-base"));
        ASSERT_TRUE(makeModelFolder(target));
        ASSERT_TRUE(QFile::link(target, link));
        recorded = link;
    } else if (where == QLatin1String("repositoryFolder")) {
        // Here the record names the folder that holds all models. Removing it would take every
        // other variant along.
        recorded = target = repositoryDirectory();
    }
    // Removes the variant's ordinary folder wherever the record leads elsewhere, so that the
    // recorded path is what the removal has to go by.
    if (target != own && where != QLatin1String("gone")) {
        ASSERT_TRUE(QDir(own).removeRecursively());
    }
    // No refresh follows, so the manager still counts base as downloaded from before while the
    // settings already hold the path under test.
    record({{QStringLiteral("base"), recorded}});

    auto out = finish(purge ? manager.purgeUnloadableModel(WhisperModelVariant::base)
                            : manager.deleteModel(WhisperModelVariant::base));
    EXPECT_FALSE(out->refusal) << out->refusal.value_or(QString()).toStdString();

    // For a link to the outside this must stay true of the outside folder although the link goes;
    // for a link inside the cache, both the link and its target go.
    EXPECT_EQ(!QFileInfo::exists(target), c.removesTarget) << target.toStdString();
    if (where.startsWith(QLatin1String("link"))) {
        // Asks about the link itself. `exists` follows links and would also be false for a
        // dangling link that was left behind.
        EXPECT_EQ(!QFileInfo(link).isSymLink(), c.removesLink);
    }
    EXPECT_TRUE(QFileInfo::exists(repositoryDirectory()));
    // Either way the variant is forgotten.
    EXPECT_FALSE(WhisperModelManager::modelPathsRecord().contains(QStringLiteral("base")));
    EXPECT_FALSE(manager.downloadedModels().contains(WhisperModelVariant::base));
}

// Seven places, each with deletion and with purge, make 14 tests.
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
        // The second part of the name tells the two apart, for example "ownFolderPurge" and
        // "ownFolderDelete".
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Purge" : "Delete");
    });

// The record and a complete folder exist, but no refresh has run, so the manager's set is empty.
// The deletion goes by that set and leaves the disk and the record alone.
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
    // This is a plain TEST without the fixture, so it has to reset the settings and the cache
    // itself.
    TestEnvironment::resetSettingsAndModelCache();
    const QString complete = repositoryPath(QStringLiteral("openai_whisper-base"));
    const QString incomplete = repositoryPath(QStringLiteral("openai_whisper-tiny"));
    ASSERT_TRUE(makeModelFolder(complete));
    ASSERT_TRUE(makeModelFolder(incomplete, Folder::withoutMarker));
    // Passed below as the underlying error of another one, so that the refusal of access is found
    // only by following the chain.
    const auto denied = std::make_shared<const WhisperRuntimeError>(QStringLiteral("open failed"), EACCES);
    struct Case {
        const char* name;
        QString folder;
        std::exception_ptr error;
        bool unusable;
    };
    // Takes the error by value with its own type, so the stored exception keeps its full type and
    // is not cut down to a base class.
    const auto make = [](auto error) { return std::make_exception_ptr(error); };
    // Refused access, EACCES or EPERM, wins over everything else: the files may be good, so even
    // an incomplete folder is not called unusable. Otherwise ENOENT, an incomplete or absent
    // folder, or a message about parsing or opening the model means unusable files. An unrelated
    // error with a complete folder, such as running out of memory, does not.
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
            // Throwing the stored error again is the way to reach the object behind an
            // `exception_ptr`. Catching it by reference keeps its real type, so its error number
            // and its cause remain available to the check.
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(WhisperModelManager::modelFilesUnusable(c.folder, error), c.unusable) << c.name;
        }
    }
}

}  // namespace
