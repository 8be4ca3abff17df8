// The Parakeet model download against a real model hub on 127.0.0.1 (the
// test's own server, serving the layout of the ONNX export): the files taken
// from the listing, progress, free-space check, verification, resume,
// refusal of a second download, cancellation, the completeness test and
// deletion, in the real model cache of the test's home folder.

#include "base/murmela_cache_manager.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "engines/model_download_manager.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

using hubtest::Behaviour;
using hubtest::HubServer;
using hubtest::SeenRequest;
using DownloadError = ModelDownloadManager::DownloadError;
using Recovery = ModelDownloadManager::DownloadError::Recovery;

// Failures show the error's key and message.
void PrintTo(const ModelDownloadManager::DownloadError& error, std::ostream* os) { *os << error.what(); }

namespace {

// Typed as qint64 because the products built on it, such as 3 * kGiB = 3221225472, do not fit a
// signed 32-bit integer.
constexpr qint64 kGiB = 1073741824;

using hubtest::pattern;

// What one download leaves for its test. Read `path` and `error` once `done` is true: an empty
// `error` then means success, and a set one means `path` was left empty.
struct Outcome {
    bool done = false;
    QString path;
    std::optional<DownloadError> error;
};

// The coroutine takes its arguments by value, so they live in its frame across suspensions, and
// the shared Outcome stays valid whichever side lets go first. Exceptions other than DownloadError
// are not caught here: `done` would stay false and the waiting test would run into its timeout.
QCoro::Task<void> run(ModelDownloadManager* manager, ModelDownloadManager::ProgressHandler handler,
                      std::shared_ptr<Outcome> out) {
    try {
        // The handler is moved into the call, so the manager's coroutine holds the progress
        // callback and this one keeps nothing of it.
        const QString path = co_await manager->downloadModel(std::move(handler));
        out->path = path;
    } catch (const DownloadError& error) {
        out->error = error;
    }
    // Set last and on both ways out, so whoever waits for `done` finds the path or the error
    // already stored.
    out->done = true;
}

const QString kEncoder = QStringLiteral("encoder-model.int8.onnx");
const QString kDecoderJoint = QStringLiteral("decoder_joint-model.int8.onnx");
const QString kVocabulary = QStringLiteral("vocab.txt");
const QString kConfiguration = QStringLiteral("config.json");
// Path under which the hub serves the files themselves. The listing is asked for under /api/, so
// this prefix tells the two kinds of request apart.
const QString kFilePrefix = QStringLiteral("/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main/");

// Each test gets its own server and manager over an emptied cache. Tests fill the server with
// serveModel(), run a download through start() or download(), then compare the Outcome, the
// progress values, the requests the server saw and the files on disk.
class ModelDownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test goes on
        // without a listening server.
        ASSERT_TRUE(server.listening());
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        models = MurmelaCacheManager::shared().parakeetModelsDirectory();
        folder = models + QStringLiteral("/parakeet-tdt-0.6b-v3");
        // The cache lies in the home folder, so a model completed by an earlier test would still
        // be there. A download that finds it complete asks the hub for nothing, and the request
        // checks would then fail.
        QDir(MurmelaCacheManager::shared().cacheRootDirectory()).removeRecursively();
        // The lambda reads `space` when the manager calls it, not now, so a test can still assign
        // another value after SetUp and have the next download see it.
        manager = std::make_unique<ModelDownloadManager>(models, [this] { return space; });
    }

    // The repository as the export has it: the quantised encoder and
    // decoder-joint (which the model needs, with the vocabulary and the
    // configuration), their unquantised twins (the encoder's with its
    // external data), the export's own front end and the repository's
    // other files. `files` gets the four the model needs.
    void serveModel(const QStringList& leaveOut = {}) {
        // A left-out file is withheld from the server but still recorded in `files` if it is
        // needed: `files` describes a whole model, not what the server offers. `lfs` is true for
        // the .onnx and .data files and false for the text files, so one download meets both
        // kinds.
        const auto add = [&](const QString& path, const QByteArray& body, bool lfs, bool needed) {
            if (!leaveOut.contains(path)) server.addFile(path, body, lfs);
            if (needed) files[path] = body;
        };
        add(QStringLiteral(".gitattributes"), QByteArray("*.onnx filter=lfs diff=lfs merge=lfs -text\n"), false, false);
        add(QStringLiteral("README.md"), QByteArray("# Parakeet TDT 0.6B v3 in ONNX\n"), false, false);
        add(kConfiguration, QByteArray("{\"model_type\": \"nemo-conformer-tdt\", \"features_size\": 128, \"subsampling_factor\": 8}"),
            false, true);
        // The size of 30000 is repeated in the expected message of the oversize case, so the two
        // have to change together.
        add(kDecoderJoint, pattern(30000, 2), true, true);
        add(QStringLiteral("decoder_joint-model.onnx"), pattern(50000, 3), true, false);
        // Has to stay longer than the 100000 bytes after which some tests cut the transfer. With
        // 240000 bytes, a resume still has 140000 to fetch.
        add(kEncoder, pattern(240000, 1), true, true);
        add(QStringLiteral("encoder-model.onnx"), pattern(40000, 4), true, false);
        add(QStringLiteral("encoder-model.onnx.data"), pattern(90000, 5), true, false);
        add(QStringLiteral("nemo128.onnx"), pattern(20000, 6), true, false);
        add(kVocabulary, QByteArray("<unk> 0\n▁the 1\n▁a 2\n<blk> 3\n"), false, true);
    }
    // The files requested from the hub (not the listing), in order.
    QStringList fetched() const {
        QStringList paths;
        // Repeated requests are kept, so a file fetched twice appears twice and fails the
        // comparisons of the whole list.
        for (const SeenRequest& r : server.requests())
            if (r.path.startsWith(kFilePrefix)) paths << r.path.mid(kFilePrefix.size());
        return paths;
    }

    // Starts a download without waiting for it. A QCoro task runs at once up to its first
    // suspension, so the Outcome may already be done on return. `values` is held as a bare pointer
    // and has to outlive the download.
    std::shared_ptr<Outcome> start(ModelDownloadManager* m, QList<double>* values) {
        auto out = std::make_shared<Outcome>();
        // The tasks are kept in the fixture, so a test can leave this call while its download is
        // still suspended.
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(m, [values](double v) { *values << v; }, out)));
        return out;
    }
    // Runs the event loop until the download ends, for at most 30 seconds. After a timeout the
    // check fails but the Outcome is still returned, with neither path nor error. Values are
    // appended to `progress`, so a test that examines a second download's values clears the list
    // first.
    std::shared_ptr<Outcome> download() {
        auto out = start(manager.get(), &progress);
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        return out;
    }

    bool anyFileUnder(const QString& path) const {
        // Hidden files are included because names that start with a dot, such as the completion
        // marker, would otherwise be passed over. A path that does not exist yields no entries and
        // so gives false.
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        return it.hasNext();
    }
    // Searches the whole models folder and not just the model's own, so a marker left in the
    // staging folder of an unfinished download is found too.
    bool anyMarker() const {
        QDirIterator it(models, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (QFileInfo(it.next()).fileName() == ModelHubDownloader::completionMarkerName) return true;
        return false;
    }
    static void expectRisingToExactlyOne(const QList<double>& values) {
        // Guards first() and last(), which need a list that is not empty. Being in a helper, the
        // ASSERT leaves this function but not the test that called it.
        ASSERT_GE(values.size(), 2);
        EXPECT_EQ(values.first(), 0.01);
        // Strictly rising, so a repeated value fails as well: 0.01, 0.5, 0.5, 1.0 is reported at
        // index 2.
        for (int i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]) << "at " << i;
        // Everything before the last value stays at or below 0.95, which leaves 1.0 to mean that
        // the download has ended. 0.01, 0.4, 0.95, 1.0 passes; 0.01, 0.97, 1.0 does not.
        for (int i = 0; i + 1 < values.size(); ++i) EXPECT_LE(values[i], 0.95);
        EXPECT_EQ(values.last(), 1.0);
        EXPECT_EQ(values.count(1.0), 1);
    }

    // Members are destroyed in reverse order, so the tasks go first, then the manager, and the
    // server last. Keep `server` and `space` above `manager`, which uses both while it works.
    HubServer server;
    QString models;
    QString folder;
    // The free bytes, or nothing when they could not be read, with the reason as text. The default
    // of 100 GiB is well above the 3 GiB a download asks for, so tests that are not about space
    // pass the check.
    ModelDownloadManager::FreeSpace space{qint64(100) * kGiB, QString()};
    std::unique_ptr<ModelDownloadManager> manager;
    std::map<QString, QByteArray> files;
    QList<double> progress;
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

TEST_F(ModelDownloadManagerTest, DownloadsVerifiesAndReportsProgressRisingToExactlyOne) {
    serveModel();
    // Streaming the bodies gives the progress values between start and end that the check for at
    // least four of them relies on.
    server.setStreaming(16384, 2);
    // waitFor runs an event loop until the task has finished, so the asynchronous test can be used
    // like a plain call.
    EXPECT_FALSE(QCoro::waitFor(manager->isModelDownloaded()));
    SystemLogCapture log;
    auto out = download();
    // The streamed text is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_FALSE(out->error) << out->error->what();
    EXPECT_EQ(out->path, folder);
    expectRisingToExactlyOne(progress);
    EXPECT_GE(progress.size(), 4);  // real steps between the start and the end

    EXPECT_TRUE(QCoro::waitFor(manager->isModelDownloaded()));
    // Compares contents byte for byte with what the server was given, not just names or sizes.
    for (const auto& [path, body] : files) EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + path), body) << path.toStdString();
    // The four files the model needs, each once; none of the export's others.
    QStringList requested = fetched();
    // Sorted because the order of the fetches is not under test. Duplicates survive sorting, so
    // this still shows that each file was fetched once.
    requested.sort();
    EXPECT_EQ(requested, (QStringList{kConfiguration, kDecoderJoint, kEncoder, kVocabulary}));
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/istupakov/parakeet-tdt-0.6b-v3-onnx/tree/main")), 1);
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    entries.sort();
    // The completion marker sorts first because a dot comes before the letters. The exact list
    // also shows that no partial files were left in the folder.
    EXPECT_EQ(entries, (QStringList{QStringLiteral(".murmela-complete"), kConfiguration, kDecoderJoint, kEncoder, kVocabulary}));
    EXPECT_TRUE(log.contains(QStringLiteral("Starting model download...")));
    // The log counts in units of 1073741824 bytes, so the default of 100 * kGiB reads as 100 GB.
    EXPECT_TRUE(log.contains(QStringLiteral("Disk space OK: 100 GB available")));
    EXPECT_TRUE(log.contains(QStringLiteral("Model download completed successfully")));
    EXPECT_FALSE(manager->isDownloading());

    // Downloading again finds the model complete and asks the hub for nothing.
    const int before = server.requests().size();
    progress.clear();
    auto again = download();
    EXPECT_FALSE(again->error);
    EXPECT_EQ(server.requests().size(), before);
    // The two ends are reported even with nothing to transfer, so a progress display still reaches
    // its end.
    EXPECT_EQ(progress, (QList<double>{0.01, 1.0}));
}

// `name` also becomes part of the test's name, so it has to consist of letters, digits or
// underscores. The two texts may be null: `availableFigure` is read only for refused cases, and a
// null `logLine` skips the log check.
struct SpaceCase {
    const char* name;
    ModelDownloadManager::FreeSpace space;
    bool refused;
    const char* availableFigure;  // in the refusal's description
    const char* logLine;          // expected line, or none
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class ModelDownloadSpaceTest : public ModelDownloadManagerTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(ModelDownloadSpaceTest, LessThanThreeGibibytesFreeIsRefusedBeforeAnyNetworkWork) {
    const SpaceCase c = GetParam();
    serveModel();
    // Takes effect although the manager already exists, because its lambda reads this member at
    // the time of the call.
    space = c.space;
    SystemLogCapture log;
    auto out = download();
    if (c.refused) {
        ASSERT_TRUE(out->error);
        // Dereferencing `bytes` relies on each refused case giving a number. An unknown amount of
        // free space is no ground for refusal, so the cases without one take the other branch.
        EXPECT_EQ(*out->error, DownloadError::insufficientDiskSpace(3 * kGiB, *c.space.bytes));
        EXPECT_EQ(out->error->recovery(), Recovery::freeDiskSpace);
        EXPECT_EQ(out->error->descriptionKey(), QStringLiteral("download.error.disk_space %@ %@"));
        EXPECT_TRUE(out->error->errorDescription().contains(QStringLiteral("3.0")));
        // The figure is rounded to one decimal while the decision is made on bytes. With 3 * kGiB
        // - 1 = 3221225471 free, the text says 3.0 available and the download is refused all the
        // same.
        EXPECT_TRUE(out->error->errorDescription().contains(QString::fromLatin1(c.availableFigure)));
        // Not even the opening 0.01 is reported, so the space check has to come before the first
        // progress value as well as before the first request.
        EXPECT_TRUE(progress.isEmpty());
        EXPECT_TRUE(server.requests().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(folder));
    } else {
        EXPECT_FALSE(out->error) << out->error->what();
        EXPECT_EQ(progress.last(), 1.0);
    }
    if (c.logLine) {
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logLine))) << log.messages().join(QLatin1Char('\n')).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Space, ModelDownloadSpaceTest,
    ::testing::Values(SpaceCase{"twoGiB", {2 * kGiB, QString()}, true, "2.0", nullptr},
                      SpaceCase{"justBelow", {3 * kGiB - 1, QString()}, true, "3.0", nullptr},
                      SpaceCase{"exactlyThreeGiB", {3 * kGiB, QString()}, false, nullptr, "Disk space OK: 3 GB available"},
                      SpaceCase{"unreadable", {std::nullopt, QStringLiteral("no such volume")}, false, nullptr,
                                "Could not check disk space: no such volume"},
                      SpaceCase{"noValue", {std::nullopt, QString()}, false, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// One file is served badly in one way. `message` is compared in full, including the name of the
// file, so rewording it in the downloader means changing it here.
struct DamageCase {
    const char* name;
    const char* file;
    Behaviour::Mode mode;
    const char* message;  // of the downloadFailed
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ModelDownloadDamageTest : public ModelDownloadManagerTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ModelDownloadDamageTest, AFileThatFailsVerificationLeavesNoModelFolderAndAsksForARetry) {
    const DamageCase c = GetParam();
    serveModel();
    // Only this file misbehaves and the others are served as usual, so the failure can be traced
    // to it.
    server.setBehaviour(QString::fromLatin1(c.file), Behaviour{c.mode});
    SystemLogCapture log;
    auto out = download();
    ASSERT_TRUE(out->error);
    EXPECT_EQ(*out->error, DownloadError::downloadFailed(QString::fromUtf8(c.message)));
    EXPECT_EQ(out->error->recovery(), Recovery::retry);
    EXPECT_EQ(out->error->descriptionKey(), QStringLiteral("download.error.failed %@"));
    EXPECT_TRUE(log.contains(QStringLiteral("Model download failed: ") + out->error->message()));
    EXPECT_FALSE(QFileInfo::exists(folder));
    // The missing folder alone would not rule out a marker in the staging folder, where a later
    // check or resume could take it as proof of verified files.
    EXPECT_FALSE(anyMarker());
    EXPECT_FALSE(QCoro::waitFor(manager->isModelDownloaded()));
    // 1.0 has to wait for verification: in these cases the bytes may all have arrived and the
    // download still fails.
    EXPECT_FALSE(progress.contains(1.0));
    EXPECT_FALSE(manager->isDownloading());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ModelDownloadDamageTest,
    ::testing::Values(
        DamageCase{"encoderWrongSha256", "encoder-model.int8.onnx", Behaviour::Mode::corrupt,
                   "A downloaded file does not match its checksum: encoder-model.int8.onnx"},
        DamageCase{"vocabularyWrongObjectId", "vocab.txt", Behaviour::Mode::corrupt,
                   "A downloaded file does not match its checksum: vocab.txt"},
        DamageCase{"decoderLongerThanListed", "decoder_joint-model.int8.onnx", Behaviour::Mode::oversize,
                   "A downloaded file does not have the listed size: decoder_joint-model.int8.onnx is larger than 30000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelDownloadManagerTest, AnInterruptedDownloadLeavesNothingCompleteAndTheNextOneResumes) {
    serveModel();
    // The server cuts the encoder off after 100000 of its 240000 bytes. The trailing 1 confines
    // this to one answer, so the second download gets through without the behaviour being reset.
    server.setBehaviour(kEncoder, Behaviour{Behaviour::Mode::truncate, 100000, 0, QString(), 1});
    auto first = download();
    ASSERT_TRUE(first->error);
    EXPECT_EQ(first->error->kind(), DownloadError::Kind::downloadFailed);
    EXPECT_TRUE(first->error->message().startsWith(QStringLiteral("The network transfer failed"))) << first->error->what();
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(QCoro::waitFor(manager->isModelDownloaded()));

    progress.clear();
    auto second = download();
    ASSERT_FALSE(second->error) << second->error->what();
    expectRisingToExactlyOne(progress);
    // The file is joined from two transfers, so comparing all its bytes would show a gap or an
    // overlap at byte 100000.
    EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + kEncoder), files[kEncoder]);
    QList<QByteArray> ranges;
    for (const SeenRequest& r : server.requests())
        if (r.path == kFilePrefix + kEncoder) ranges << r.range;
    // The first request has no range and the second starts at byte 100000, right after the bytes 0
    // to 99999 already kept. Exactly two entries also mean that the first download did not try
    // again by itself.
    EXPECT_EQ(ranges, (QList<QByteArray>{QByteArray(), QByteArray("bytes=100000-")}));
}

TEST_F(ModelDownloadManagerTest, ASecondDownloadOrADeletionWhileOneRunsIsRefusedAndDisturbsNothing) {
    serveModel();
    server.setStreaming(8192, 10);
    // Uses start() rather than download(), since the test needs the first transfer still under
    // way. The check below confirms that it is.
    auto first = start(manager.get(), &progress);
    ASSERT_FALSE(first->done);

    // The same manager, and another one over the same model (the settings'
    // manager beside the controller's).
    ModelDownloadManager other(models, [this] { return space; });
    // Refusing the second manager too shows that the guard belongs to the folder and not to one
    // manager object.
    for (ModelDownloadManager* second : {manager.get(), &other}) {
        // Lives for one round of the loop while the handler points to it, so the ASSERT on `done`
        // below also makes sure that the refused download no longer needs it.
        QList<double> secondProgress;
        auto refused = start(second, &secondProgress);
        ASSERT_TRUE(waitUntil([&] { return refused->done; }, 1000));
        ASSERT_TRUE(refused->error);
        EXPECT_EQ(*refused->error, DownloadError::downloadFailed(QStringLiteral("A download into this folder is already running")));
        EXPECT_EQ(refused->error->recovery(), Recovery::retry);
        EXPECT_TRUE(secondProgress.isEmpty());
        // Deletion throws instead of removing files from under the running transfer.
        EXPECT_THROW(second->deleteModel(), ModelDownloadManager::FileError);
    }
    EXPECT_TRUE(manager->isDownloading());

    ASSERT_TRUE(waitUntil([&] { return first->done; }, 30000));
    ASSERT_FALSE(first->error) << first->error->what();
    expectRisingToExactlyOne(progress);
    EXPECT_TRUE(manager->isModelComplete());
    // One listing request for three attempts: the refused ones ended before they reached the hub.
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/")), 1);
}

TEST_F(ModelDownloadManagerTest, CancelReportsCancelledAndNothingAfterwardsThenTheNextDownloadResumes) {
    serveModel();
    server.setStreaming(8192, 20);
    SystemLogCapture log;
    auto out = start(manager.get(), &progress);
    // Three values mean the opening 0.01 and at least two more, so the cancellation falls in the
    // middle of the work and not before it.
    ASSERT_TRUE(waitUntil([&] { return progress.size() >= 3; }));
    manager->cancelDownload();
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    ASSERT_TRUE(out->error);
    EXPECT_EQ(*out->error, DownloadError::cancelled());
    EXPECT_EQ(out->error->recovery(), Recovery::noAction);
    EXPECT_TRUE(log.contains(QStringLiteral("Download cancelled")));
    // A cancellation has its own log line and must not be logged as a failure as well.
    EXPECT_FALSE(log.messages().join(QLatin1Char('\n')).contains(QStringLiteral("Model download failed")));
    EXPECT_FALSE(manager->isDownloading());

    const QList<double> reported = progress;
    // Keeps the event loop running for a while, so that a late progress callback would have its
    // chance to arrive and change the list.
    spinEventLoop(300);
    EXPECT_EQ(progress, reported);  // nothing after the end
    EXPECT_FALSE(progress.contains(1.0));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(anyMarker());
    // The counterpart of the two checks above: the partial files stay below the models folder, but
    // neither under the model's final name nor with a marker that would make them count as
    // complete.
    EXPECT_TRUE(anyFileUnder(models));  // kept for the resume

    server.setStreaming(0, 0);
    progress.clear();
    auto again = download();
    ASSERT_FALSE(again->error) << again->error->what();
    EXPECT_EQ(progress.last(), 1.0);
    EXPECT_TRUE(manager->isModelComplete());
}

// The failures of the transfer are told as what they mean for the user,
// with the way out (the recovery the window shows under it), the same words
// the engine picker's card shows; the log line keeps the network's detail.
TEST_F(ModelDownloadManagerTest, TransferFailuresAreToldInWordsWithTheirWayOut) {
    // `words` is the key of the inner sentence, which is placed into the general failure text.
    // `closedPort` replaces the server's address; in the other cases the encoder's behaviour
    // causes the failure.
    struct Case {
        const char* name;
        bool closedPort;
        Behaviour encoder;
        const char* words;
        Recovery recovery;
    };
    const Case cases[] = {
        {"nobody listens", true, Behaviour{}, "download.failure.no_connection", Recovery::checkNetwork},
        {"closes mid-file", false, Behaviour{Behaviour::Mode::truncate, 100000}, "download.failure.connection_lost",
         Recovery::checkNetwork},
        {"file gone", false, Behaviour{Behaviour::Mode::status, 0, 404}, "download.failure.not_found", Recovery::retry},
        {"hub in trouble", false, Behaviour{Behaviour::Mode::status, 0, 503}, "download.failure.hub_error", Recovery::retry},
    };
    serveModel();
    L10n::setLanguage(QStringLiteral("en"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setBehaviour(kEncoder, c.encoder);
        QString base = server.base();
        // Port 0 lets the system choose a free port. The probe is destroyed at the end of this
        // block and closes the port again, so the address built from it is one where nobody
        // listens.
        if (c.closedPort) {
            QTcpServer probe;
            ASSERT_TRUE(probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
            base = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
        }
        // The manager was made in SetUp, so this relies on the address being read anew for each
        // download.
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, base);
        SystemLogCapture log;
        auto out = download();
        ASSERT_TRUE(out->error);
        EXPECT_EQ(out->error->kind(), DownloadError::Kind::downloadFailed);
        // Built through the same string tables as the message itself, so the test holds the choice
        // of keys and their nesting, not the English wording.
        EXPECT_EQ(out->error->errorDescription(),
                  L10n::string(QStringLiteral("download.error.failed %@"), {L10n::string(QString::fromLatin1(c.words))}));
        // The user's text must not carry the address or the file name. Those details stay in
        // message(), which the log line below is compared with.
        EXPECT_FALSE(out->error->errorDescription().contains(QStringLiteral("127.0.0.1")));
        EXPECT_FALSE(out->error->errorDescription().contains(kEncoder));
        EXPECT_EQ(out->error->recovery(), c.recovery);
        EXPECT_EQ(manager->lastFailure(), out->error);
        ASSERT_TRUE(out->error->cause());
        // The message is that of the underlying error, unchanged, while the description is made
        // separately for the user.
        EXPECT_EQ(out->error->message(), out->error->cause()->message());
        EXPECT_TRUE(log.contains(QStringLiteral("Model download failed: ") + out->error->message()));
        EXPECT_FALSE(QFileInfo::exists(folder));
    }
    // A download that ends well leaves no failure behind.
    server.setBehaviour(kEncoder, Behaviour{});
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
    auto out = download();
    EXPECT_FALSE(out->error);
    // The four cases above each left a failure behind, so an empty value here shows that a
    // successful download clears it.
    EXPECT_FALSE(manager->lastFailure());
    L10n::setLanguage(QString());
}

class ModelDownloadMissingFileTest : public ModelDownloadManagerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelDownloadMissingFileTest, ARequiredFileTheListingLacksFailsNamingItBeforeAnyFileIsFetched) {
    const QString missing = QString::fromLatin1(GetParam());
    // The unquantised twin of a missing quantised model stands in for nothing.
    serveModel({missing});
    auto out = download();
    ASSERT_TRUE(out->error);
    EXPECT_EQ(*out->error, DownloadError::downloadFailed(
                               QStringLiteral("Model not found: %1 (not in the model hub's listing of "
                                              "istupakov/parakeet-tdt-0.6b-v3-onnx at main)").arg(missing)));
    // The user reads what it means and what to do; the log names the file.
    EXPECT_EQ(out->error->errorDescription(),
              L10n::string(QStringLiteral("download.error.failed %@"),
                           {L10n::string(QStringLiteral("download.failure.not_found"))}));
    EXPECT_FALSE(out->error->errorDescription().contains(missing));
    EXPECT_EQ(out->error->recovery(), Recovery::retry);
    // fetched() leaves the listing out. One listing request is needed to notice the gap; what must
    // not happen is a transfer for a model that cannot be completed.
    EXPECT_TRUE(fetched().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(progress.contains(1.0));
    EXPECT_FALSE(manager->isModelComplete());
}

INSTANTIATE_TEST_SUITE_P(Files, ModelDownloadMissingFileTest,
                         ::testing::Values("encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt",
                                           "config.json"));

TEST_F(ModelDownloadManagerTest, AnExternalDataFileBesideAQuantisedModelIsFetchedWithIt) {
    serveModel();
    const QByteArray data = pattern(70000, 8);
    // The data file is recognised by its name, the model's own name followed by .data.
    // serveModel() already serves encoder-model.onnx.data, which belongs to the unquantised twin
    // and is not to be fetched.
    server.addFile(kEncoder + QStringLiteral(".data"), data, true);
    auto out = download();
    ASSERT_FALSE(out->error) << out->error->what();
    EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + kEncoder + QStringLiteral(".data")), data);
    // The four needed files and the encoder's data file. Fetching the twin's data as well would
    // make it six.
    EXPECT_EQ(fetched().size(), 5);
    // Its loss makes the model incomplete.
    ASSERT_TRUE(QFile::remove(folder + QLatin1Char('/') + kEncoder + QStringLiteral(".data")));
    // The completeness test therefore has to cover the files this download brought, not just the
    // four fixed names.
    EXPECT_FALSE(manager->isModelComplete());
}

// A model folder as a download leaves it, then damaged in one way.
struct CompletenessCase {
    const char* name;
    // A plain function pointer, so the lambdas in the list cannot capture anything and get the
    // folder as their argument. Null leaves the model as downloaded.
    void (*damage)(const QString& folder);
    bool complete;
};

void PrintTo(const CompletenessCase& c, std::ostream* os) { *os << c.name; }

class ModelCompletenessTest : public ModelDownloadManagerTest, public ::testing::WithParamInterface<CompletenessCase> {};

TEST_P(ModelCompletenessTest, OnlyAVerifiedFolderWithEveryModelFileCounts) {
    serveModel();
    // Each case starts from a complete download, so the one damage applied next is the only reason
    // for a negative answer.
    ASSERT_FALSE(download()->error);
    if (GetParam().damage) GetParam().damage(folder);
    EXPECT_EQ(QCoro::waitFor(manager->isModelDownloaded()), GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ModelCompletenessTest,
    ::testing::Values(
        CompletenessCase{"asDownloaded", nullptr, true},
        // Every model file there with content, but no marker: what an
        // interrupted download of partly written files looks like.
        CompletenessCase{"noMarker", [](const QString& f) { QFile::remove(f + QStringLiteral("/.murmela-complete")); }, false},
        CompletenessCase{"encoderCutShort",
                         [](const QString& f) { QFile(f + QStringLiteral("/encoder-model.int8.onnx")).resize(1000); }, false},
        CompletenessCase{"emptyDecoderJoint",
                         [](const QString& f) { QFile(f + QStringLiteral("/decoder_joint-model.int8.onnx")).resize(0); }, false},
        CompletenessCase{"vocabularyGone", [](const QString& f) { QFile::remove(f + QStringLiteral("/vocab.txt")); }, false},
        CompletenessCase{"configurationGone", [](const QString& f) { QFile::remove(f + QStringLiteral("/config.json")); },
                         false},
        // A folder the downloader made for another repository, such as the
        // model's earlier format, is not this model.
        CompletenessCase{"otherRepository",
                         [](const QString& f) {
                             const QString marker = f + QStringLiteral("/.murmela-complete");
                             QByteArray text = readFileBytes(marker);
                             // Changes only the repository name and leaves the rest of the marker
                             // and all model files as they were. If the marker did not contain
                             // this name, replace() would change nothing, the folder would still
                             // count as complete and the case would fail.
                             text.replace("istupakov/parakeet-tdt-0.6b-v3-onnx", "FluidInference/parakeet-tdt-0.6b-v3-coreml");
                             writeFileBytes(marker, text);
                         },
                         false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelDownloadManagerTest, DeletionRemovesTheModelAndWhatAResumeKeptButNothingElse) {
    SystemLogCapture log;
    // Nothing there: no error, no line.
    EXPECT_NO_THROW(manager->deleteModel());
    // Has to be checked before the deletion further down, because the same capture goes on
    // collecting and will then hold this line.
    EXPECT_FALSE(log.contains(QStringLiteral("Parakeet model deleted successfully")));

    serveModel();
    ASSERT_FALSE(download()->error);
    // Another model's folder beside this one. Deletion may remove the model and the staging
    // folder, but not the models folder around them.
    const QString sibling = models + QStringLiteral("/silero-vad");
    ASSERT_TRUE(QDir().mkpath(sibling));
    ASSERT_TRUE(writeFileBytes(sibling + QStringLiteral("/model.bin"), "vad"));
    EXPECT_NO_THROW(manager->deleteModel());
    EXPECT_TRUE(log.contains(QStringLiteral("Parakeet model deleted successfully")));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(manager->isModelComplete());
    EXPECT_EQ(readFileBytes(sibling + QStringLiteral("/model.bin")), QByteArray("vad"));

    // What a cancelled download kept for a resume goes with the model.
    server.setStreaming(8192, 20);
    progress.clear();
    auto out = start(manager.get(), &progress);
    ASSERT_TRUE(waitUntil([&] { return progress.size() >= 3; }));
    manager->cancelDownload();
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    // Makes sure there is something to delete; without it the check after deleteModel() would pass
    // even if nothing had been kept.
    ASSERT_TRUE(QFileInfo::exists(models + QLatin1Char('/') + ModelHubDownloader::stagingFolderName));
    EXPECT_NO_THROW(manager->deleteModel());
    EXPECT_FALSE(QFileInfo::exists(models + QLatin1Char('/') + ModelHubDownloader::stagingFolderName));
    EXPECT_TRUE(QFileInfo::exists(sibling + QStringLiteral("/model.bin")));
}

TEST_F(ModelDownloadManagerTest, ALinkAtTheModelsPlaceIsRemovedNeverWhatItPointsTo) {
    const QString elsewhere = TestEnvironment::tempRoot() + QStringLiteral("/precious");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(writeFileBytes(elsewhere + QStringLiteral("/notes.txt"), "keep me"));
    // SetUp removed the whole cache, and a link can only be created in a folder that exists.
    ASSERT_TRUE(QDir().mkpath(models));
    ASSERT_TRUE(QFile::link(elsewhere, folder));
    EXPECT_NO_THROW(manager->deleteModel());
    // exists() follows a link and is also false for one whose target is gone, so it could not tell
    // a removed link from a dangling one. isSymLink() looks at the link itself.
    EXPECT_FALSE(QFileInfo(folder).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Shows that the deletion did not follow the link and empty the folder behind it.
    EXPECT_EQ(readFileBytes(elsewhere + QStringLiteral("/notes.txt")), QByteArray("keep me"));
}

// A null `description` means that only the general checks on the text apply.
struct ErrorTextCase {
    const char* name;
    DownloadError error;
    const char* key;
    Recovery recovery;
    const char* description;  // with the string tables as they stand: the key's text, or the key itself
};

TEST(ModelDownloadErrors, EachCaseHasItsKeyAndRecovery) {
    const ErrorTextCase cases[] = {
        {"disk", DownloadError::insufficientDiskSpace(3 * kGiB, 1610612736), "download.error.disk_space %@ %@",
         Recovery::freeDiskSpace, "3.0"},
        {"failed", DownloadError::downloadFailed(QStringLiteral("boom")), "download.error.failed %@", Recovery::retry, "boom"},
        {"network", DownloadError::networkUnavailable(), "download.error.network", Recovery::checkNetwork, nullptr},
        {"invalid", DownloadError::modelValidationFailed(), "download.error.invalid_model", Recovery::clearCache, nullptr},
        {"cancelled", DownloadError::cancelled(), "download.error.cancelled", Recovery::noAction, nullptr},
    };
    for (const ErrorTextCase& c : cases) {
        EXPECT_EQ(c.error.descriptionKey(), QString::fromLatin1(c.key)) << c.name;
        EXPECT_EQ(c.error.recovery(), c.recovery) << c.name;
        EXPECT_FALSE(c.error.errorDescription().isEmpty()) << c.name;
        // A placeholder left in the text would mean that fewer arguments were filled in than the
        // key asks for.
        EXPECT_FALSE(c.error.errorDescription().contains(QStringLiteral("%@"))) << c.name;
        if (c.description) {
            EXPECT_TRUE(c.error.errorDescription().contains(QString::fromUtf8(c.description))) << c.name;
        }
        // The text of the failure is the description in the current language;
        // what() keeps the key, with the message of a failed download.
        EXPECT_EQ(describeFailure(std::make_exception_ptr(c.error)), c.error.errorDescription()) << c.name;
        const QString key = QString::fromLatin1(c.key);
        // For the failed case this gives "download.error.failed %@: boom": the key stays unfilled,
        // so what() does not depend on the language. Errors without a message give the bare key.
        EXPECT_EQ(QString::fromUtf8(c.error.what()),
                  c.error.message().isEmpty() ? key : key + QStringLiteral(": ") + c.error.message())
            << c.name;
    }
    // 1610612736 / 1073741824 = 1.5, the available figure of the first case. The index relies on
    // the disk case staying first in the list.
    EXPECT_TRUE(cases[0].error.errorDescription().contains(QStringLiteral("1.5")));
}

TEST(ModelDownloadFiles, AFileHasContentOnlyWhenItExistsWithBytes) {
    const QString root = TestEnvironment::tempRoot() + QStringLiteral("/content");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/folder")));
    ASSERT_TRUE(writeFileBytes(root + QStringLiteral("/full"), "x"));
    // Exists with zero bytes, which separates a test for content from a mere test for existence.
    ASSERT_TRUE(writeFileBytes(root + QStringLiteral("/empty"), ""));
    EXPECT_TRUE(ModelDownloadManager::fileHasContent(root + QStringLiteral("/full")));
    EXPECT_FALSE(ModelDownloadManager::fileHasContent(root + QStringLiteral("/empty")));
    EXPECT_FALSE(ModelDownloadManager::fileHasContent(root + QStringLiteral("/missing")));
}

TEST(ModelDownloadDefaults, TheDefaultManagerUsesTheModelCache) {
    ModelDownloadManager manager;
    // Without arguments the manager works out its folder from the home folder, which is why the
    // tests need a home of their own.
    EXPECT_EQ(manager.modelDirectory(), QDir::homePath() + QStringLiteral("/.cache/murmela/fluidaudio/Models/parakeet-tdt-0.6b-v3"));
    // 3 * 1073741824, the same limit the space cases test from both sides, written out here so
    // that it does not depend on the constant above.
    EXPECT_EQ(manager.requiredDiskSpace(), 3221225472);
    EXPECT_FALSE(manager.isDownloading());
}

}  // namespace
