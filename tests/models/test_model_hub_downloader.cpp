// The model-hub downloader against a real HTTP server on 127.0.0.1 that the
// test runs itself: it serves the tree listing and the files, honours (or
// ignores) byte ranges, and truncates, corrupts, redirects, stalls or fails
// on demand.

#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>

using hubtest::Behaviour;
using hubtest::HubServer;
using hubtest::SeenRequest;

namespace {

using hubtest::pattern;

// Drives the downloader's coroutines from plain test bodies. The wrappers run, list and pin turn a
// ModelHubDownloadError into a value in shared state, and the test spins the event loop until that
// state says the work has ended. The fixture points the base URL setting at its own server, so a
// test first sets up files and faults, then starts a download. Results are judged by the outcome,
// by what is on disk beside and in the destination, and by the requests the server recorded. The
// parameterised suites reuse the same fixture.
struct Outcome {
    // Set last by run and pin, so once it is true the other fields are final.
    bool done = false;
    // The model folder after run, the commit after pin; empty after a failure.
    QString path;
    // Empty on success, and also while the work still runs, so check done first.
    std::optional<DownloadFailure> failure;
    QString message;
};

// Runs a download to its end; failures become values (a throwing task must
// not be waited on directly).
QCoro::Task<void> run(ModelHubDownloader* downloader, ModelHubDownloader::Request request, std::shared_ptr<Outcome> out) {
    // Only the downloader's own error is caught. Another exception would leave done false, and the
    // waiting test would run into its time limit.
    try {
        // The request and the shared outcome are parameters held by value, so the coroutine keeps
        // them alive by itself while it is suspended.
        const QString path = co_await downloader->download(std::move(request));
        out->path = path;
    } catch (const ModelHubDownloadError& error) {
        out->failure = error.failure();
        out->message = error.message();
    }
    out->done = true;
}

// The listing of the test model's folder (empty when it failed).
QCoro::Task<void> list(ModelHubDownloader* downloader, QString repository, QString revision,
                       std::shared_ptr<std::optional<QList<ModelHubFile>>> into) {
    try {
        QList<ModelHubFile> files = co_await downloader->listFiles(repository, revision, QStringLiteral("openai_whisper-tiny"));
        *into = files;
    } catch (const ModelHubDownloadError&) {
        *into = QList<ModelHubFile>();
    }
}

// Runs a pin to its end; the commit, or the failure, becomes a value.
QCoro::Task<void> pin(ModelHubDownloader* downloader, QString repository, QString revision, QString destination,
                      std::shared_ptr<Outcome> out) {
    try {
        const QString commit = co_await downloader->pinRevision(std::move(repository), std::move(revision), std::move(destination));
        // The path field carries the commit here; no folder is produced by a pin.
        out->path = commit;
    } catch (const ModelHubDownloadError& error) {
        out->failure = error.failure();
        out->message = error.message();
    }
    out->done = true;
}

// Each test gets a fixture object of its own, and so a fresh server, downloader and progress list.
class ModelHubDownloaderTest : public ::testing::Test {
protected:
    static constexpr const char* kRepository = "argmaxinc/whisperkit-coreml";
    // Appears literally in the request paths that the tests count, such as "/tree/0123abcd", so a
    // change here has to be made there too.
    static constexpr const char* kRevision = "0123abcd";

    void SetUp() override {
        // Comes before the base URL is stored, since the reset clears the settings.
        TestEnvironment::resetSettingsAndModelCache();
        // A fatal failure in SetUp keeps the test body from running against a server that isn't
        // there.
        ASSERT_TRUE(server.listening());
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        // Tests look at this folder, not just at the destination, because partial downloads are
        // kept beside the model folder.
        parent = TestEnvironment::home() + QStringLiteral("/.cache/murmela/whisperkit/models/argmaxinc/whisperkit-coreml");
        destination = parent + QStringLiteral("/openai_whisper-tiny");
        // Tests that provoke a stall set a shorter limit; for the others this is long enough not
        // to interfere.
        downloader.setStallTimeout(5000);
    }

    // A model folder of three files: a large and a small LFS file and a small
    // regular one, plus a file of another model that must not be fetched.
    void serveModel() {
        // The model adds up to 300000 + 5000 + 14 = 305014 bytes, which the resume test's progress
        // limit builds on.
        weights = pattern(300000, 1);
        server.addFile(QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"), weights, true);
        server.addFile(QStringLiteral("openai_whisper-tiny/TextDecoder.mlmodelc/weights/weight.bin"), pattern(5000, 2), true);
        server.addFile(QStringLiteral("openai_whisper-tiny/config.json"), QByteArray("{\"n_mels\": 80}"), false);
        // A directory entry, which must not be taken for a file to fetch.
        server.addListingEntry(QJsonObject{{QStringLiteral("type"), QStringLiteral("directory")},
                                           {QStringLiteral("path"), QStringLiteral("openai_whisper-tiny")}});
        server.addFile(QStringLiteral("openai_whisper-base/config.json"), QByteArray("{}"), false);
    }

    ModelHubDownloader::Request request() {
        // The files member stays unset, so the downloader asks the hub for the folder's listing
        // itself.
        ModelHubDownloader::Request r;
        r.repository = QString::fromLatin1(kRepository);
        r.revision = QString::fromLatin1(kRevision);
        r.subfolder = QStringLiteral("openai_whisper-tiny");
        r.destination = destination;
        // Values pile up over several downloads in one test; a test that judges the second one
        // clears the list first.
        r.progress = [this](double value) { progress << value; };
        return r;
    }

    // Returns while the download is still running, so a test can cancel it or start another one
    // beside it.
    std::shared_ptr<Outcome> start(ModelHubDownloader::Request r) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(&downloader, std::move(r), out)));
        return out;
    }

    std::shared_ptr<Outcome> download(ModelHubDownloader::Request r) {
        auto out = start(std::move(r));
        // A timeout is recorded but doesn't stop the test, and the outcome returned then has done
        // false and no failure.
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        return out;
    }

    // Every file below the model folder's parent, relative to it.
    QStringList filesUnderParent() const {
        QStringList found;
        // Hidden entries are included because the completion marker's name starts with a dot.
        QDirIterator it(parent, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) found << QDir(parent).relativeFilePath(it.next());
        // The directory iterator promises no order.
        found.sort();
        return found;
    }
    // Searches the whole parent folder, so a marker left among partial files is found as well.
    bool anyMarker() const {
        for (const QString& file : filesUnderParent())
            if (QFileInfo(file).fileName() == ModelHubDownloader::completionMarkerName) return true;
        return false;
    }

    HubServer server;
    ModelHubDownloader downloader;
    QString parent;
    QString destination;
    // The large file's content, kept for comparison with the disk; empty until serveModel has run.
    QByteArray weights;
    QList<double> progress;
    // Declared last and so destroyed first, before the downloader that the tasks hold a pointer
    // to.
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

TEST_F(ModelHubDownloaderTest, DownloadsTheModelFolderWithRisingProgressEndingAtOne) {
    serveModel();
    server.setPageSize(2);  // the listing comes in pages linked by "next"
    // Sending the bodies in pieces gives the downloader several steps to report; at least three
    // values are expected below.
    server.setStreaming(16384, 2);
    // Whatever stood at the destination before is replaced.
    ASSERT_TRUE(QDir().mkpath(destination));
    // Must be gone afterwards: the new folder replaces the old one and isn't merged into it.
    ASSERT_TRUE(writeFileBytes(destination + QStringLiteral("/stale.bin"), "old"));

    auto out = download(request());
    ASSERT_FALSE(out->failure) << out->message.toStdString();
    EXPECT_EQ(out->path, destination);

    ASSERT_GE(progress.size(), 3);
    // Equal neighbours are allowed, a step back is not.
    for (int i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]) << "at " << i;
    EXPECT_EQ(progress.last(), 1.0);
    // 1.0 comes exactly once and last, so a listener can take it as the end of the download.
    EXPECT_EQ(progress.count(1.0), 1);
    EXPECT_GT(progress.first(), 0.0);

    EXPECT_EQ(readFileBytes(destination + QStringLiteral("/AudioEncoder.mlmodelc/weights/weight.bin")), weights);
    EXPECT_EQ(readFileBytes(destination + QStringLiteral("/config.json")), QByteArray("{\"n_mels\": 80}"));
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/stale.bin")));
    // The modes are octal: files readable by everyone and writable by the owner, folders with the
    // execute bit that entering them needs.
    EXPECT_EQ(permissionBits(destination + QStringLiteral("/TextDecoder.mlmodelc/weights/weight.bin")), 0644);
    EXPECT_EQ(permissionBits(destination + QStringLiteral("/TextDecoder.mlmodelc/weights")), 0755);
    EXPECT_EQ(permissionBits(destination), 0755);
    EXPECT_EQ(permissionBits(destination + QLatin1Char('/') + ModelHubDownloader::completionMarkerName), 0644);
    EXPECT_TRUE(ModelHubDownloader::isComplete(destination, QString::fromLatin1(kRepository),
                                               QString::fromLatin1(kRevision), QStringLiteral("openai_whisper-tiny")));
    // The folder is intact, but it was downloaded for another revision than the one asked about.
    EXPECT_FALSE(ModelHubDownloader::isComplete(destination, QString::fromLatin1(kRepository), QStringLiteral("other")));

    // Only this model's files were fetched, and only the model folder is left.
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/argmaxinc/whisperkit-coreml/tree/0123abcd")), 3);
    EXPECT_EQ(server.countRequests(QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/0123abcd/openai_whisper-tiny/")), 3);
    EXPECT_EQ(server.countRequests(QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/0123abcd/openai_whisper-base/")), 0);
    // Neither a staging folder nor the other model may remain beside the destination; hidden names
    // are included to catch the former.
    EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("openai_whisper-tiny")});

    // A second download of the complete folder needs no network at all.
    const int before = server.requests().size();
    progress.clear();
    auto again = download(request());
    EXPECT_FALSE(again->failure);
    EXPECT_EQ(server.requests().size(), before);
    // Even with nothing to fetch the caller gets its closing 1.0.
    EXPECT_EQ(progress, QList<double>{1.0});

    // A damaged file makes the folder incomplete.
    ASSERT_TRUE(writeFileBytes(destination + QStringLiteral("/config.json"), "{}"));
    // The marker is still there, but the file now has 2 bytes in place of 14, so the marker alone
    // doesn't make a folder complete.
    EXPECT_FALSE(ModelHubDownloader::isComplete(destination));
}

// An LFS file is checked against its SHA-256 sum, a file kept in the
// repository itself against its git object id.
class ModelHubChecksumTest : public ModelHubDownloaderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelHubChecksumTest, AChecksumMismatchLeavesNoModelFolderAndNoMarker) {
    const QString file = QString::fromLatin1(GetParam());
    serveModel();
    // Both parameters go through the same steps, but one file has a SHA-256 sum and the other a
    // git object id.
    server.setBehaviour(QStringLiteral("openai_whisper-tiny/") + file, Behaviour{Behaviour::Mode::corrupt});
    // Created before the download so that it sees the log line.
    SystemLogCapture log;
    auto out = download(request());
    ASSERT_EQ(out->failure, DownloadFailure::hashMismatch) << out->message.toStdString();
    EXPECT_EQ(out->message, QStringLiteral("A downloaded file does not match its checksum: ") + file);
    // Exactly one line: the mismatch is neither logged twice nor followed by a silent second try.
    EXPECT_EQ(log.messages(QStringLiteral("ModelHubDownloader")).filter(QStringLiteral("Checksum mismatch for ") + file).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_FALSE(anyMarker());
    // The damaged bytes are not kept for a resume.
    for (const QString& kept : filesUnderParent()) EXPECT_FALSE(kept.endsWith(file)) << kept.toStdString();
    // With an empty list the index is -1 and value returns the default 0.0, so the check holds
    // without any progress too.
    EXPECT_NE(progress.value(progress.size() - 1, 0.0), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Files, ModelHubChecksumTest,
                         ::testing::Values("TextDecoder.mlmodelc/weights/weight.bin", "config.json"));

TEST_F(ModelHubDownloaderTest, AChosenSetOfFilesIsFetchedAloneAndCountsAsCompleteOnlyForTheSameChoice) {
    serveModel();
    auto listing = std::make_shared<std::optional<QList<ModelHubFile>>>();
    tasks.push_back(std::make_unique<QCoro::Task<void>>(
        list(&downloader, QString::fromLatin1(kRepository), QString::fromLatin1(kRevision), listing)));
    // Ends on a failed listing as well; the size check below tells the two apart.
    ASSERT_TRUE(waitUntil([&] { return listing->has_value(); }));
    const QList<ModelHubFile> listed = **listing;
    // The directory entry and the other model's file are left out.
    ASSERT_EQ(listed.size(), 3);
    const std::optional<ModelHubFile> config = ModelHubDownloader::findFile(listed, QStringLiteral("config.json"));
    const std::optional<ModelHubFile> decoder =
        ModelHubDownloader::findFile(listed, QStringLiteral("TextDecoder.mlmodelc/weights/weight.bin"));
    ASSERT_TRUE(config && decoder);
    EXPECT_EQ(config->gitOid, HubServer::gitObjectId(QByteArray("{\"n_mels\": 80}")));
    // A file kept in the repository itself has a git object id and no SHA-256 sum, so its check
    // has to use the id.
    EXPECT_TRUE(config->sha256.isEmpty());
    EXPECT_EQ(decoder->sha256.size(), 64);
    // The lookup takes the whole path below the model folder; a bare file name finds nothing,
    // although two files end with it.
    EXPECT_FALSE(ModelHubDownloader::findFile(listed, QStringLiteral("weight.bin")));

    auto r = request();
    r.files = QList<ModelHubFile>{*config, *decoder};
    // The listing above already made requests, so the later check compares with this count, not
    // with zero.
    const int listingsBefore = server.countRequests(QStringLiteral("/api/"));
    auto out = download(r);
    ASSERT_FALSE(out->failure) << out->message.toStdString();
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/")), listingsBefore);  // the choice needs no listing
    EXPECT_EQ(server.countRequests(QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/")), 2);
    EXPECT_EQ(server.countRequests(QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/0123abcd/openai_whisper-tiny/AudioEncoder")), 0);
    EXPECT_EQ(progress.last(), 1.0);
    QStringList entries = QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    entries.sort();
    // Sorted by character code: the dot comes before capitals and capitals before small letters.
    EXPECT_EQ(entries, (QStringList{QStringLiteral(".murmela-complete"), QStringLiteral("TextDecoder.mlmodelc"),
                                    QStringLiteral("config.json")}));
    EXPECT_TRUE(ModelHubDownloader::isComplete(destination, QString::fromLatin1(kRepository), QString::fromLatin1(kRevision),
                                               QStringLiteral("openai_whisper-tiny")));

    // The same choice, in another order: complete, nothing fetched.
    const int before = server.requests().size();
    // The comparison with what is on disk must not depend on the order in which the files were
    // chosen.
    r.files = QList<ModelHubFile>{*decoder, *config};
    EXPECT_FALSE(download(r)->failure);
    EXPECT_EQ(server.requests().size(), before);

    // Another choice (a file more, or a checksum that changed) is fetched anew.
    for (const bool changedChecksum : {false, true}) {
        r.files = QList<ModelHubFile>{*config, *decoder};
        if (changedChecksum) {
            ModelHubFile stale = *config;
            // Forty hex digits make a well-formed object id that the served content doesn't have.
            // The hashMismatch expected below shows that the folder on disk wasn't accepted for
            // the changed choice.
            stale.gitOid = QString(40, QLatin1Char('0'));
            (*r.files)[0] = stale;
        } else {
            // Adds the third file to a folder that so far holds two.
            r.files->append(*ModelHubDownloader::findFile(listed, QStringLiteral("AudioEncoder.mlmodelc/weights/weight.bin")));
        }
        auto again = download(r);
        if (changedChecksum) {
            EXPECT_EQ(again->failure, DownloadFailure::hashMismatch) << again->message.toStdString();
        } else {
            EXPECT_FALSE(again->failure) << again->message.toStdString();
            EXPECT_EQ(readFileBytes(destination + QStringLiteral("/AudioEncoder.mlmodelc/weights/weight.bin")), weights);
        }
    }
}

TEST_F(ModelHubDownloaderTest, AnUnsafeChoiceIsRefusedBeforeAnyRequest) {
    serveModel();
    // The second name belongs to the marker the downloader writes itself, so a model file must not
    // take it.
    for (const char* path : {"../x", ".murmela-complete"}) {
        auto r = request();
        r.files = QList<ModelHubFile>{ModelHubFile{QString::fromLatin1(path), 3, QString(), QString()}};
        auto out = download(r);
        EXPECT_EQ(out->failure, DownloadFailure::unsafeFileName) << path;
    }
    auto r = request();
    // An empty choice differs from no choice: unset means the whole folder, while an empty list is
    // refused as having nothing to fetch.
    r.files = QList<ModelHubFile>();
    EXPECT_EQ(download(r)->failure, DownloadFailure::emptyListing);
    // All three refusals were decided from the request alone.
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(destination));
}

struct ResumeCase {
    const char* name;
    // How the first attempt breaks off.
    Behaviour::Mode interruption;
    // When false, the server answers the second request with the whole file despite the range
    // asked for.
    bool serverHonoursRange;
    bool lfs = true;  // the interrupted file: the LFS weights, or a large regular file
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ModelHubResumeTest : public ModelHubDownloaderTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ModelHubResumeTest, AnInterruptedDownloadResumesFromThePartialFile) {
    const ResumeCase c = GetParam();
    serveModel();
    QString file = QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin");
    QByteArray body = weights;
    if (!c.lfs) {
        // Checked by its git object id, whose hash starts with a header.
        file = QStringLiteral("openai_whisper-tiny/merges.txt");
        // Longer than the 100000 bytes after which the transfer is interrupted.
        body = pattern(200000, 9);
        server.addFile(file, body, false);
    }
    // The transfer breaks after 100000 bytes. The closing 1 limits the fault to one request, so
    // the second download can get through.
    server.setBehaviour(file, Behaviour{c.interruption, 100000, 0, QString(), 1});
    server.setIgnoreRange(!c.serverHonoursRange);
    // Keeps the stall case from waiting the fixture's five seconds.
    downloader.setStallTimeout(400);

    auto first = download(request());
    ASSERT_TRUE(first->failure);
    EXPECT_EQ(*first->failure, c.interruption == Behaviour::Mode::stall ? DownloadFailure::stalled : DownloadFailure::networkError)
        << first->message.toStdString();
    // The partial file is kept elsewhere, so the destination never looks like a usable model.
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_FALSE(anyMarker());

    progress.clear();
    auto second = download(request());
    ASSERT_FALSE(second->failure) << second->message.toStdString();
    // Cuts the model folder's name off and keeps the slash: "openai_whisper-tiny/merges.txt"
    // becomes "/merges.txt".
    EXPECT_EQ(readFileBytes(destination + file.mid(file.indexOf(QLatin1Char('/')))), body);
    EXPECT_EQ(progress.last(), 1.0);

    QList<QByteArray> ranges;
    for (const SeenRequest& r : server.requests())
        if (r.path.endsWith(file)) ranges << r.range;
    // One request for each attempt. A server that ignores the range must not cost a third one; the
    // full body it sends has to be used from its start.
    ASSERT_EQ(ranges.size(), 2);
    EXPECT_TRUE(ranges[0].isEmpty());
    // Offsets count from zero, so with 100000 bytes on disk the first missing one is number
    // 100000.
    EXPECT_EQ(ranges[1], QByteArray("bytes=100000-"));
    // Resumed progress starts from the bytes already on disk.
    EXPECT_GE(progress.first(), 100000.0 / 305000.0 - 0.01);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, ModelHubResumeTest,
                         ::testing::Values(ResumeCase{"stall", Behaviour::Mode::stall, true},
                                           ResumeCase{"truncate", Behaviour::Mode::truncate, true},
                                           ResumeCase{"truncateServerIgnoresRange", Behaviour::Mode::truncate, false},
                                           ResumeCase{"regularFile", Behaviour::Mode::truncate, true, false},
                                           ResumeCase{"regularFileServerIgnoresRange", Behaviour::Mode::truncate, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class ModelHubUnsafeNameTest : public ModelHubDownloaderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelHubUnsafeNameTest, AnUnsafeFileNameFailsTheWholeDownloadBeforeAnyFile) {
    serveModel();
    // Just a listing entry with no file behind it, because the name has to be refused before
    // anything is fetched.
    server.addListingEntry(QJsonObject{{QStringLiteral("type"), QStringLiteral("file")},
                                       {QStringLiteral("path"), QString::fromUtf8(GetParam())},
                                       {QStringLiteral("size"), 3}});
    auto r = request();
    // Without a subfolder the whole repository is asked for, so names outside the model folder
    // belong to the download too and can't be passed over.
    r.subfolder.clear();
    auto out = download(r);
    ASSERT_EQ(out->failure, DownloadFailure::unsafeFileName) << out->message.toStdString();
    EXPECT_TRUE(out->message.contains(QString::fromUtf8(GetParam())));
    // File requests start with the repository's owner, listings with "/api/", so this counts file
    // requests alone.
    EXPECT_EQ(server.countRequests(QStringLiteral("/argmaxinc/")), 0);
    EXPECT_TRUE(filesUnderParent().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(destination));
}

// "openai_whisper-tiny/../../x" starts inside the model folder, but its second ".." climbs out, so
// looking at the first part of a path isn't enough.
INSTANTIATE_TEST_SUITE_P(Names, ModelHubUnsafeNameTest,
                         ::testing::Values("../x", "/etc/x", "openai_whisper-tiny/../../x", "a//b", "a\\b", "./x", "",
                                           ".murmela-complete"));

struct SpaceCase {
    const char* name;
    // What the caller demands before the listing is known; 0 leaves the decision to the listed
    // sizes.
    qint64 requiredFreeBytes;
    qint64 listedSize;
    // How far the download gets before it is refused: 0 before the listing, 1 after it.
    int listingRequests;
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class ModelHubFreeSpaceTest : public ModelHubDownloaderTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(ModelHubFreeSpaceTest, NotEnoughFreeSpaceFailsBeforeAnyFileRequest) {
    const SpaceCase c = GetParam();
    serveModel();
    // A double holds whole numbers exactly up to 2^53, so the listed size of 2^52 arrives
    // unchanged.
    server.addListingEntry(QJsonObject{{QStringLiteral("type"), QStringLiteral("file")},
                                       {QStringLiteral("path"), QStringLiteral("openai_whisper-tiny/huge.bin")},
                                       {QStringLiteral("size"), double(c.listedSize)}});
    auto r = request();
    r.requiredFreeBytes = c.requiredFreeBytes;
    auto out = download(r);
    ASSERT_EQ(out->failure, DownloadFailure::insufficientDiskSpace) << out->message.toStdString();
    EXPECT_TRUE(out->message.contains(QStringLiteral("GB needed")));
    EXPECT_EQ(server.requests().size(), c.listingRequests);
    // Not even the parent folder is created for a download that can't fit.
    EXPECT_FALSE(QFileInfo::exists(parent));
    EXPECT_TRUE(progress.isEmpty());
}

// 2^60 bytes are over a million terabytes and 2^52 about 4500, more than a test machine's disk has
// free. The first is refused without a request, the second needs one listing to learn the size.
INSTANTIATE_TEST_SUITE_P(Space, ModelHubFreeSpaceTest,
                         ::testing::Values(SpaceCase{"demandedUpFront", qint64(1) << 60, 10, 0},
                                           SpaceCase{"listedFilesTooLarge", 0, qint64(1) << 52, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelHubDownloaderTest, CancelLeavesNothingThatLooksCompleteAndReportsNothingAfterwards) {
    serveModel();
    // Slows the transfer so that the cancel arrives in the middle of it.
    server.setStreaming(8192, 20);
    auto out = start(request());
    // Waits for the first progress, so that there are bytes on disk to keep when the download is
    // cancelled.
    ASSERT_TRUE(waitUntil([&] { return !progress.isEmpty(); }));
    EXPECT_TRUE(downloader.isDownloading(destination));
    downloader.cancel(destination);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->failure, DownloadFailure::cancelled);
    EXPECT_FALSE(downloader.isDownloading(destination));
    const int reported = progress.size();
    // Gives callbacks that were already queued time to arrive; one that did would change the
    // count.
    spinEventLoop(300);
    EXPECT_EQ(progress.size(), reported);
    EXPECT_FALSE(progress.contains(1.0));
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_FALSE(ModelHubDownloader::isComplete(destination));
    EXPECT_FALSE(anyMarker());

    // What was kept for a resume can be thrown away, and then nothing is left.
    EXPECT_FALSE(filesUnderParent().isEmpty());
    EXPECT_TRUE(ModelHubDownloader::removePartialDownload(destination));
    EXPECT_TRUE(filesUnderParent().isEmpty());
    // The check above looks at files only; this one also rules out an empty staging folder.
    EXPECT_TRUE(QDir(parent).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    // The next attempt finishes the job.
    server.setStreaming(0, 0);
    auto again = download(request());
    EXPECT_FALSE(again->failure) << again->message.toStdString();
    EXPECT_TRUE(ModelHubDownloader::isComplete(destination));
}

TEST_F(ModelHubDownloaderTest, ABranchIsPinnedToTheCommitItNamesAndALookupEndsWithCancel) {
    const QString repository = QString::fromLatin1(kRepository);
    // Every pin uses the fixture's destination, which is the key by which a lookup can be
    // cancelled.
    const auto startPin = [&](const QString& revision) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(pin(&downloader, repository, revision, destination, out)));
        return out;
    };
    const auto pinned = [&](const QString& revision) {
        auto out = startPin(revision);
        EXPECT_TRUE(waitUntil([&] { return out->done; }));
        return out;
    };

    // A branch the hub names no commit for is said so.
    const auto unknown = pinned(QStringLiteral("main"));
    // At this point the server has no commit set, so the branch can't be resolved.
    EXPECT_EQ(unknown->failure, DownloadFailure::notFound);
    EXPECT_TRUE(unknown->message.contains(repository + QStringLiteral(" at main"))) << unknown->message.toStdString();
    // A commit is taken as it is; a branch, or no revision, as the commit the hub names.
    server.setCommit(hubtest::kCommit);
    // Not the commit the server would name, so getting it back shows that the argument itself was
    // returned.
    EXPECT_EQ(pinned(hubtest::kLaterCommit)->path, hubtest::kLaterCommit);
    // Still the one lookup made for the unknown branch; a full commit needs no request.
    EXPECT_EQ(server.revisionLookups(), 1);
    EXPECT_EQ(pinned(QStringLiteral("main"))->path, hubtest::kCommit);
    EXPECT_EQ(pinned(QString())->path, hubtest::kCommit);
    // The unknown branch, "main" and the empty revision: 3 lookups, the last also asking for
    // "main".
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/models/") + repository + QStringLiteral("/revision/main")), 3);
    // A pin only returns the commit and records nothing at the destination.
    EXPECT_EQ(ModelHubDownloader::keptRevision(destination, repository), std::nullopt);

    // A lookup that is never answered ends at once when the destination's download is cancelled.
    QTcpServer silent;
    // The system completes the connection for a listening socket, but nothing here reads or
    // answers the request.
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey,
                                       QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    const auto waiting = startPin(QStringLiteral("main"));
    spinEventLoop(300);
    ASSERT_FALSE(waiting->done);
    // A lookup already counts as a download of its destination, which is what lets cancel find it.
    EXPECT_TRUE(downloader.isDownloading(destination));
    downloader.cancel(destination);
    // Three seconds are less than the five of the stall limit, so the end has to come from the
    // cancel.
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }, 3000));
    EXPECT_EQ(waiting->failure, DownloadFailure::cancelled);
    EXPECT_FALSE(downloader.isDownloading(destination));
    EXPECT_FALSE(QFileInfo::exists(parent));
}

TEST_F(ModelHubDownloaderTest, ASecondDownloadIntoTheSameFolderIsRefusedWhileOneRuns) {
    serveModel();
    // Keeps the first download running while the second is tried.
    server.setStreaming(8192, 5);
    auto first = start(request());
    auto r = request();
    r.destination = destination + QStringLiteral("/");  // the same folder, spelt differently
    QList<double> secondProgress;
    r.progress = [&](double v) { secondProgress << v; };
    // A separate downloader object: the refusal has to work across instances, not just within one.
    ModelHubDownloader other;
    auto second = std::make_shared<Outcome>();
    tasks.push_back(std::make_unique<QCoro::Task<void>>(run(&other, r, second)));
    ASSERT_TRUE(waitUntil([&] { return second->done; }, 1000));
    EXPECT_EQ(second->failure, DownloadFailure::alreadyDownloading);
    EXPECT_TRUE(secondProgress.isEmpty());
    // The partial files belong to the running download, so they can't be removed under it.
    EXPECT_FALSE(ModelHubDownloader::removePartialDownload(destination));

    ASSERT_TRUE(waitUntil([&] { return first->done; }, 30000));
    EXPECT_FALSE(first->failure) << first->message.toStdString();
    EXPECT_EQ(progress.last(), 1.0);
    // The refused download stopped before asking for a listing.
    EXPECT_EQ(server.countRequests(QStringLiteral("/api/")), 1);
}

TEST_F(ModelHubDownloaderTest, AStagingFolderThatIsALinkElsewhereIsRefused) {
    serveModel();
    const QString elsewhere = TestEnvironment::tempRoot() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir().mkpath(parent));
    // The link stands where the downloader would create its staging folder, and its target is a
    // real, empty and writable folder, so writing through it would succeed.
    ASSERT_TRUE(QFile::link(elsewhere, parent + QLatin1Char('/') + ModelHubDownloader::stagingFolderName));
    auto out = download(request());
    EXPECT_EQ(out->failure, DownloadFailure::fileSystemError) << out->message.toStdString();
    // Nothing was written through the link.
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(destination));
}

TEST_F(ModelHubDownloaderTest, FollowsRedirectsToAnotherHost) {
    // A second loopback address acts as another host. Linux answers on the whole 127 range, other
    // systems may not, hence the skip.
    HubServer cdn(QHostAddress(QStringLiteral("127.0.0.2")));
    if (!cdn.listening()) GTEST_SKIP() << "127.0.0.2 is not available";
    serveModel();
    cdn.addFile(QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"), weights, true);
    server.setBehaviour(QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"),
                        Behaviour{Behaviour::Mode::redirect, 0, 302,
                                  cdn.base() + QStringLiteral("/argmaxinc/whisperkit-coreml/resolve/0123abcd/"
                                                              "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin")});
    auto out = download(request());
    ASSERT_FALSE(out->failure) << out->message.toStdString();
    EXPECT_EQ(readFileBytes(destination + QStringLiteral("/AudioEncoder.mlmodelc/weights/weight.bin")), weights);
    // Just the redirected file is asked of the second host; the listing and the other files stay
    // with the first.
    EXPECT_EQ(cdn.requests().size(), 1);
}

struct FaultCase {
    const char* name;
    Behaviour behaviour;  // for the large weights file
    // Replaces the hub's listing; when empty, the normal listing is served.
    QByteArray listingBody;
    DownloadFailure expected;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ModelHubServerFaultTest : public ModelHubDownloaderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ModelHubServerFaultTest, ServerFaultsFailTheDownloadWithoutAModelFolder) {
    const FaultCase c = GetParam();
    serveModel();
    server.setBehaviour(QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"), c.behaviour);
    if (!c.listingBody.isEmpty()) server.setListingBody(c.listingBody);
    // A low limit ends the redirect loop after a few rounds.
    downloader.setMaximumRedirects(3);
    auto out = download(request());
    // Asserted first because the next line dereferences the optional.
    ASSERT_TRUE(out->failure);
    EXPECT_EQ(*out->failure, c.expected) << out->message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_FALSE(anyMarker());
    EXPECT_FALSE(progress.contains(1.0));
}

// The listing cases leave the weights file's behaviour at its default. "[]" is a valid listing
// that just has nothing for this model, so it counts as empty and not as invalid.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModelHubServerFaultTest,
    ::testing::Values(FaultCase{"redirectLoop", Behaviour{Behaviour::Mode::redirect}, {}, DownloadFailure::tooManyRedirects},
                      FaultCase{"status500", Behaviour{Behaviour::Mode::status, 0, 500}, {}, DownloadFailure::httpStatus},
                      FaultCase{"status404", Behaviour{Behaviour::Mode::status, 0, 404}, {}, DownloadFailure::notFound},
                      FaultCase{"moreBytesThanListed", Behaviour{Behaviour::Mode::oversize}, {}, DownloadFailure::sizeMismatch},
                      FaultCase{"listingNotJson", Behaviour{}, "<html>", DownloadFailure::invalidListing},
                      FaultCase{"listingNotAnArray", Behaviour{}, "{\"error\":1}", DownloadFailure::invalidListing},
                      FaultCase{"listingWithABadObjectId", Behaviour{},
                                "[{\"type\":\"file\",\"path\":\"openai_whisper-tiny/config.json\",\"size\":14,\"oid\":\"xyz\"}]",
                                DownloadFailure::invalidListing},
                      FaultCase{"listingWithoutThisModel", Behaviour{}, "[]", DownloadFailure::emptyListing}),
    [](const auto& info) { return std::string(info.param.name); });

// What the user reads of a failed download: plain words with the way out,
// never the network layer's own text or an address; the technical detail
// stays in the message the log line gets.
struct WordingCase {
    const char* name;
    // What the hub does wrong; the test body turns each value into a server or address setup.
    enum class Hub { closedPort, truncates, missingFile, stalls } hub;
    DownloadFailure failure;
    // The kind of connection problem, none when the hub answered properly but refused the file.
    ConnectionTrouble trouble;
    const char* english;
    const char* french;
};

void PrintTo(const WordingCase& c, std::ostream* os) { *os << c.name; }

class ModelHubWordingTest : public ModelHubDownloaderTest, public ::testing::WithParamInterface<WordingCase> {};

TEST_P(ModelHubWordingTest, AFailureIsToldInPlainWordsAndLoggedWithItsDetail) {
    const WordingCase c = GetParam();
    serveModel();
    const QString weightsFile = QStringLiteral("openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin");
    switch (c.hub) {
    case WordingCase::Hub::closedPort: {
        // A port that was just free: nobody listens there.
        QTcpServer probe;
        // Port 0 lets the system pick a free port, and after the close a connection to it is
        // refused.
        ASSERT_TRUE(probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        const quint16 port = probe.serverPort();
        probe.close();
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, QStringLiteral("http://127.0.0.1:%1").arg(port));
        break;
    }
    case WordingCase::Hub::truncates: server.setBehaviour(weightsFile, Behaviour{Behaviour::Mode::truncate, 100000}); break;
    case WordingCase::Hub::missingFile: server.setBehaviour(weightsFile, Behaviour{Behaviour::Mode::status, 0, 404}); break;
    case WordingCase::Hub::stalls:
        // Shorter than the fixture's limit, so the silence after 1000 bytes is noticed quickly.
        downloader.setStallTimeout(300);
        server.setBehaviour(weightsFile, Behaviour{Behaviour::Mode::stall, 1000});
        break;
    }
    std::optional<ModelHubDownloadError> failure;
    // Like run, but keeps the whole error, since trouble, detail and description are examined
    // below. Everything comes in as parameters because those are copied into the coroutine's
    // frame, while captures would stay in the lambda object.
    auto capture = [](ModelHubDownloader* d, ModelHubDownloader::Request r, std::optional<ModelHubDownloadError>* into,
                      bool* done) -> QCoro::Task<void> {
        try {
            co_await d->download(std::move(r));
        } catch (const ModelHubDownloadError& error) {
            *into = error;
        }
        *done = true;
    };
    SystemLogCapture log;
    bool done = false;
    QCoro::Task<void> task = capture(&downloader, request(), &failure, &done);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failure(), c.failure) << failure->message().toStdString();
    EXPECT_EQ(failure->trouble(), c.trouble) << failure->message().toStdString();
    // A missing file must not be told as a connection problem.
    EXPECT_EQ(failure->isConnectionProblem(), c.trouble != ConnectionTrouble::none);

    for (const auto& [language, words] : {std::pair{"en", c.english}, std::pair{"fr", c.french}}) {
        L10n::setLanguage(QString::fromLatin1(language));
        // The text is made when asked for, so the same error object speaks each language in turn.
        const QString told = failure->errorDescription();
        EXPECT_EQ(told, QString::fromUtf8(words)) << language;
        // The general description of an exception has to give the same words as the error itself.
        EXPECT_EQ(describeFailure(std::make_exception_ptr(*failure)), told) << language;
        EXPECT_FALSE(told.contains(QStringLiteral("127.0.0.1"))) << told.toStdString();
        EXPECT_FALSE(told.contains(QStringLiteral("weight.bin"))) << told.toStdString();
    }
    // The language holds for the whole process, so it is put back for the tests that follow.
    L10n::setLanguage(QString());
    // The detail is the log's: what the network layer said, or the file.
    EXPECT_FALSE(failure->detail().isEmpty());
    // The log line takes message(), with the technical detail, and not the description shown to
    // the user.
    EXPECT_TRUE(log.contains(QStringLiteral("Download into %1 failed: %2").arg(destination, failure->message())))
        << failure->message().toStdString();
}

// The two failures that leave a partial file behind promise that the download goes on where it
// stopped; the other two make no such promise.
INSTANTIATE_TEST_SUITE_P(
    Failures, ModelHubWordingTest,
    ::testing::Values(
        WordingCase{"nobodyListens", WordingCase::Hub::closedPort, DownloadFailure::networkError,
                    ConnectionTrouble::noConnection, "No connection to the model hub. Check the network and try again.",
                    "Aucune connexion au dépôt de modèles. Vérifiez le réseau et réessayez."},
        WordingCase{"closesMidFile", WordingCase::Hub::truncates, DownloadFailure::networkError,
                    ConnectionTrouble::connectionLost,
                    "The connection to the model hub broke off. Check the network and try again; the download goes on "
                    "where it stopped.",
                    "La connexion au dépôt de modèles a été interrompue. Vérifiez le réseau et réessayez ; le "
                    "téléchargement reprendra là où il s'est arrêté."},
        WordingCase{"fileGone", WordingCase::Hub::missingFile, DownloadFailure::notFound, ConnectionTrouble::none,
                    "The model hub no longer offers this model's files. Try again later; if it keeps failing, update "
                    "Murmela.",
                    "Le dépôt de modèles ne propose plus les fichiers de ce modèle. Réessayez plus tard ; si l'échec "
                    "persiste, mettez Murmela à jour."},
        WordingCase{"goesSilent", WordingCase::Hub::stalls, DownloadFailure::stalled, ConnectionTrouble::timedOut,
                    "The model hub stopped answering. Check the network and try again; the download goes on where it "
                    "stopped.",
                    "Le dépôt de modèles ne répond plus. Vérifiez le réseau et réessayez ; le téléchargement reprendra "
                    "là où il s'est arrêté."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelHubBaseUrl, ComesFromTheUserDefaultsWithTheHubAsFallback) {
    TestEnvironment::resetSettingsAndModelCache();
    // After the reset no address is stored, so the built-in one applies.
    EXPECT_EQ(ModelHubDownloader::baseUrl(), QUrl(QStringLiteral("https://huggingface.co")));
    // A stored address keeps its port and path. Another scheme, text that is no URL and an empty
    // value each fall back to the hub.
    const std::pair<const char*, const char*> cases[] = {
        {"http://mirror.example:8080/hf", "http://mirror.example:8080/hf"},
        {"ftp://mirror.example", "https://huggingface.co"},
        {"not a url", "https://huggingface.co"},
        {"", "https://huggingface.co"},
    };
    for (const auto& [stored, expected] : cases) {
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, QString::fromUtf8(stored));
        EXPECT_EQ(ModelHubDownloader::baseUrl(), QUrl(QString::fromUtf8(expected))) << stored;
    }
}

}  // namespace
