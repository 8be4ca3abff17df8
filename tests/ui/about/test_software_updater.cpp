// The program's own update framework under the update driver: versions
// compared numerically, the feed's entries and the addresses it may name,
// where the program is installed and when that folder is exactly its
// release, the first-launch settings, and checks against a feed served on
// 127.0.0.1 with archives signed by a test key: a newer version found and
// published, downloads refused for a bad signature, a wrong size, a cut
// transfer, an older or other release than announced, or an archive that is
// not one release (nothing replaced), a folder shared with other files and a
// package-managed install that only announce, say why and open the release
// page, a replacement without RENAME_EXCHANGE cut short at each step and
// completed at the next start, the release script's archive installed over
// its earlier one, and a self-contained install of a stand-in program
// replaced by the signed build and relaunched.

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_programs.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/kit/app_info.h"
#include "ui/about/software_updater.h"
#include "ui/about/update_feed.h"
#include "ui/about/update_installation.h"
#include "ui/about/update_user_driver.h"
#include "ui/about/updater_manager.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <vector>

using namespace software_update;

namespace {

// ---------------------------------------------------------------------------
// Versions.

TEST(UpdateVersions, CompareNumericallyWithPreReleasesBeforeTheirRelease) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const std::vector<Case> cases = {
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"1.2", "1.2.0", 0},
        {"1.2.0.0", "1.2", 0},
        {"2", "1.99.99", 1},
        {"v1.3", "1.3", 0},
        {"1.3+build.7", "1.3", 0},
        {"1.3.0-beta", "1.3.0", -1},
        {"1.3.0", "1.3.0-rc.1", 1},
        {"1.3-beta.2", "1.3-beta.10", -1},
        {"1.3-beta", "1.3-beta.1", -1},
        {"1.3-beta.9", "1.3-rc.1", -1},
        {"1.3-1", "1.3-alpha", -1},
        {"1.3-rc.1", "1.2.9", 1},
        {"0010.1", "10.1", 0},
    };
    for (const Case& c : cases) {
        const std::optional<int> order = compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        ASSERT_TRUE(order.has_value()) << c.a << " vs " << c.b;
        EXPECT_EQ(*order < 0 ? -1 : *order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
    for (const char* bad : {"", "1..2", "1.x", "beta", "1.2-", "1.2-be ta", "-1.2", "1.2.3.a"})
        EXPECT_FALSE(compareVersions(QString::fromLatin1(bad), QStringLiteral("1.0"))) << bad;
}

// ---------------------------------------------------------------------------
// Addresses and entries.

TEST(UpdateFeed, OnlyHttpsAndLoopbackAddressesAreFetched) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{{"https://murmela.app/feed.json", true},
                                           {"http://127.0.0.1:8080/feed.json", true},
                                           {"http://127.3.4.5/feed.json", true},
                                           {"http://[::1]:99/feed.json", true},
                                           {"http://localhost/feed.json", true},
                                           {"http://murmela.app/feed.json", false},
                                           {"http://192.168.1.2/feed.json", false},
                                           {"file:///tmp/feed.json", false},
                                           {"ftp://murmela.app/feed.json", false},
                                           {"https:///feed.json", false},
                                           {"", false}})
        EXPECT_EQ(isAllowedUpdateURL(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
}

QJsonObject entry(const QString& version, const QString& channel = QString(),
                  const QString& base = QStringLiteral("https://murmela.app")) {
    QJsonObject item{
        {QStringLiteral("version"), version},
        {QStringLiteral("releaseNotesURL"), base + QStringLiteral("/releases/") + version},
        {QStringLiteral("downloadURL"), base + QStringLiteral("/murmela-") + version + QStringLiteral(".tar.gz")},
        {QStringLiteral("size"), 1234},
        {QStringLiteral("signature"), QString::fromLatin1(QByteArray(64, '\x11').toBase64())}};
    if (!channel.isEmpty()) item.insert(QStringLiteral("channel"), channel);
    return item;
}

QByteArray feedOf(const QJsonArray& entries) {
    return QJsonDocument(QJsonObject{{QStringLiteral("versions"), entries}}).toJson(QJsonDocument::Compact);
}

TEST(UpdateFeed, TheNewestEntryOfAFollowedChannelIsChosenAndEveryOtherSaysWhy) {
    struct Case {
        const char* name;
        QJsonArray entries;
        QSet<QString> channels;
        std::optional<QString> chosen;
        QStringList ignoredContain;
    };
    QJsonObject unsigned_ = entry(QStringLiteral("3.0"));
    unsigned_.remove(QStringLiteral("signature"));
    QJsonObject sizeless = entry(QStringLiteral("3.1"));
    sizeless.insert(QStringLiteral("size"), QStringLiteral("big"));
    QJsonObject huge = entry(QStringLiteral("3.2"));
    huge.insert(QStringLiteral("size"), double(kMaxDownloadBytes + 1));
    const std::vector<Case> cases = {
        {"newest of several, in any order",
         {entry(QStringLiteral("1.9")), entry(QStringLiteral("1.10")), entry(QStringLiteral("1.2"))},
         {},
         QStringLiteral("1.10"),
         {QStringLiteral("Ignoring 1.9: 1.10 is newer"), QStringLiteral("Ignoring 1.2: 1.10 is newer")}},
        {"nothing newer",
         {entry(QStringLiteral("1.0")), entry(QStringLiteral("1.0.0"))},
         {},
         std::nullopt,
         {QStringLiteral("Ignoring 1.0: not newer than 1.0"), QStringLiteral("Ignoring 1.0.0: not newer than 1.0")}},
        {"beta not followed",
         {entry(QStringLiteral("1.5"), QStringLiteral("beta")), entry(QStringLiteral("1.1"))},
         {},
         QStringLiteral("1.1"),
         {QStringLiteral("Ignoring 1.5: channel \"beta\" is not followed")}},
        {"beta followed",
         {entry(QStringLiteral("1.5-beta.1"), QStringLiteral("beta")), entry(QStringLiteral("1.1"))},
         {QStringLiteral("beta")},
         QStringLiteral("1.5-beta.1"),
         {}},
        {"plain http elsewhere",
         {entry(QStringLiteral("2.0"), QString(), QStringLiteral("http://murmela.app"))},
         {},
         std::nullopt,
         {QStringLiteral("Ignoring 2.0: its addresses are not HTTPS")}},
        {"not a version",
         {entry(QStringLiteral("next"))},
         {},
         std::nullopt,
         {QStringLiteral("Ignoring next: not a version number")}},
    };
    for (const Case& c : cases) {
        QString error;
        const std::optional<ParsedFeed> feed = parseFeed(feedOf(c.entries), &error);
        ASSERT_TRUE(feed) << c.name << ": " << error.toStdString();
        const Choice choice = chooseUpdate(feed->items, QStringLiteral("1.0"), c.channels);
        EXPECT_EQ(choice.item ? std::optional<QString>(choice.item->version) : std::nullopt, c.chosen) << c.name;
        for (const QString& line : c.ignoredContain)
            EXPECT_TRUE(choice.ignored.contains(line)) << c.name << ": " << line.toStdString();
    }

    // Entries that cannot be offered at all are left out with their reason.
    QString error;
    const std::optional<ParsedFeed> feed =
        parseFeed(feedOf({unsigned_, sizeless, huge, entry(QStringLiteral("2.0"))}), &error);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->items.size(), 1);
    EXPECT_EQ(feed->items.front().version, QStringLiteral("2.0"));
    EXPECT_EQ(feed->rejected,
              (QStringList{QStringLiteral("entry 1 (3.0): no Ed25519 signature"),
                           QStringLiteral("entry 2 (3.1): no size in bytes"),
                           QStringLiteral("entry 3 (3.2): a download of %1 bytes, more than an update may be (%2)")
                               .arg(kMaxDownloadBytes + 1)
                               .arg(kMaxDownloadBytes)}));
    for (const char* body : {"", "[]", "{\"versions\": 3}", "<rss/>"}) EXPECT_FALSE(parseFeed(body, &error)) << body;
}

// ---------------------------------------------------------------------------
// A test signing key: the secret half never leaves this file.

struct TestKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 3);
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
    }
    QString publicBase64() const {
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey).toBase64());
    }
    QByteArray sign(const QByteArray& data) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.constData()),
                             quint64(data.size()), secretKey);
        return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature);
    }
};

TEST(UpdateSignatures, OnlyTheKeysOwnSignatureOfTheExactBytesVerifies) {
    const TestKey key;
    const QByteArray data = hubtest::pattern(5000, 1);
    const QByteArray signature = key.sign(data);
    EXPECT_TRUE(verifySignature(data, signature, key.publicBase64()));
    QByteArray changed = data;
    changed[10] = char(changed[10] ^ 1);
    EXPECT_FALSE(verifySignature(changed, signature, key.publicBase64()));
    EXPECT_FALSE(verifySignature(data.left(4999), signature, key.publicBase64()));
    QByteArray otherSignature = signature;
    otherSignature[0] = char(otherSignature[0] ^ 1);
    EXPECT_FALSE(verifySignature(data, otherSignature, key.publicBase64()));
    EXPECT_FALSE(verifySignature(data, signature, QString()));
    EXPECT_FALSE(verifySignature(data, signature, QStringLiteral("not base64!")));
    EXPECT_FALSE(verifySignature(data, signature.left(63), key.publicBase64()));
}

// ---------------------------------------------------------------------------
// Installs.

// What marks an install folder: a release manifest listing its files, an
// older archive's empty marker, or nothing.
enum class Marker { manifest, empty, none };

void makeExecutable(const QString& path) {
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A manifest for `files` (relative path → bytes) whose program is "murmela".
ReleaseManifest manifestOf(const std::map<QString, QByteArray>& files, const QString& version,
                           const QString& channel = QString()) {
    ReleaseManifest manifest;
    manifest.version = version;
    manifest.channel = channel;
    manifest.program = QStringLiteral("murmela");
    for (const auto& [path, bytes] : files) manifest.files.append(path);
    return manifest;
}

// Writes `files` into `folder`, "murmela" executable.
void writeFiles(const QString& folder, const std::map<QString, QByteArray>& files) {
    for (const auto& [path, bytes] : files) {
        EXPECT_TRUE(writeFileBytes(QDir(folder).filePath(path), bytes));
        if (path == QLatin1String("murmela")) makeExecutable(QDir(folder).filePath(path));
    }
}

// A self-contained install of release 1.0: "<root>/Murmela" holding
// `program`, "notes.txt" and the marker.
struct TestInstall {
    QTemporaryDir root;
    QString folder() const { return root.filePath(QStringLiteral("Murmela")); }
    QString executable() const { return QDir(folder()).filePath(QStringLiteral("murmela")); }
    explicit TestInstall(const QByteArray& program = "#!/bin/sh\necho old\n", Marker marker = Marker::manifest) {
        const std::map<QString, QByteArray> files{{QStringLiteral("murmela"), program},
                                                  {QStringLiteral("notes.txt"), "old notes"}};
        writeFiles(folder(), files);
        const QString markerFile = QDir(folder()).filePath(QString::fromLatin1(kSelfContainedMarker));
        if (marker == Marker::manifest)
            EXPECT_TRUE(writeFileBytes(markerFile, serializeReleaseManifest(manifestOf(files, QStringLiteral("1.0")))));
        if (marker == Marker::empty) EXPECT_TRUE(writeFileBytes(markerFile, {}));
    }
    // Every file under the install folder with its bytes.
    std::map<QString, QByteArray> files() const {
        std::map<QString, QByteArray> all;
        QDirIterator entries(folder(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QString path = entries.next();
            all[QDir(folder()).relativeFilePath(path)] = readFileBytes(path);
        }
        return all;
    }
    bool stagingLeft() const { return QFileInfo::exists(root.filePath(QStringLiteral(".Murmela.update"))); }
};

TEST(UpdateInstallation, OnlyAFolderHoldingExactlyItsListedReleaseWritableAndOutsideUsrIsSelfContained) {
    struct Case {
        const char* name;
        Marker marker;
        std::function<void(const TestInstall&)> change;
        InstallKind kind;
    };
    const std::vector<Case> cases = {
        {"exactly its release", Marker::manifest, {}, InstallKind::selfContained},
        {"another program's file beside it", Marker::manifest,
         [](const TestInstall& i) { writeFileBytes(QDir(i.folder()).filePath(QStringLiteral("other-tool")), "x"); },
         InstallKind::sharedFolder},
        {"an empty folder of the user's", Marker::manifest,
         [](const TestInstall& i) { QDir().mkpath(QDir(i.folder()).filePath(QStringLiteral("photos"))); },
         InstallKind::sharedFolder},
        {"a listed file gone", Marker::manifest,
         [](const TestInstall& i) { QFile::remove(QDir(i.folder()).filePath(QStringLiteral("notes.txt"))); },
         InstallKind::changedFiles},
        {"an older archive's empty marker", Marker::empty, {}, InstallKind::unlisted},
        {"no marker", Marker::none, {}, InstallKind::notFromArchive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestInstall install("#!/bin/sh\n", c.marker);
        if (c.change) c.change(install);
        const InstallLocation location = locateInstall(install.executable());
        EXPECT_EQ(location.kind, c.kind) << location.reason.toStdString();
        EXPECT_EQ(location.selfContained, c.kind == InstallKind::selfContained);
        EXPECT_EQ(location.folder, QFileInfo(install.folder()).canonicalFilePath());
    }
    const TestInstall marked;
    EXPECT_EQ(locateInstall(marked.executable()).stagingFolder(),
              QFileInfo(marked.root.path()).canonicalFilePath() + QStringLiteral("/.Murmela.update"));
    EXPECT_EQ(locateInstall(QStringLiteral("/usr/bin/sh")).kind, InstallKind::packageManaged);

    // The release archive's layout: the program in bin/, the manifest in the
    // folder above it.
    QTemporaryDir prefix;
    const std::map<QString, QByteArray> files{{QStringLiteral("bin/murmela"), "#!/bin/sh\n"},
                                              {QStringLiteral("lib/murmela/libonnxruntime.so.1"), "lib"}};
    writeFiles(prefix.path(), files);
    makeExecutable(prefix.filePath(QStringLiteral("bin/murmela")));
    ReleaseManifest manifest = manifestOf(files, QStringLiteral("1.0"));
    manifest.program = QStringLiteral("bin/murmela");
    ASSERT_TRUE(
        writeFileBytes(prefix.filePath(QString::fromLatin1(kSelfContainedMarker)), serializeReleaseManifest(manifest)));
    const InstallLocation nested = locateInstall(prefix.filePath(QStringLiteral("bin/murmela")));
    EXPECT_TRUE(nested.selfContained) << nested.reason.toStdString();
    EXPECT_EQ(nested.folder, QFileInfo(prefix.path()).canonicalFilePath());
}

TEST(UpdateInstallation, AManifestIsReadOnlyWhenItListsPlainPathsInsideTheFolderAndItsProgram) {
    const ReleaseManifest good = manifestOf({{QStringLiteral("murmela"), {}}, {QStringLiteral("lib/a.so"), {}}},
                                            QStringLiteral("2.0"), QStringLiteral("beta"));
    QString error;
    const std::optional<ReleaseManifest> read = parseReleaseManifest(serializeReleaseManifest(good), &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(read->version, QStringLiteral("2.0"));
    EXPECT_EQ(read->channel, QStringLiteral("beta"));
    EXPECT_EQ(read->files, good.files);
    for (const QStringList& files : {QStringList{QStringLiteral("murmela"), QStringLiteral("../other-tool")},
                                     QStringList{QStringLiteral("murmela"), QStringLiteral("/etc/passwd")},
                                     QStringList{QStringLiteral("murmela"), QStringLiteral("a//b")},
                                     QStringList{QStringLiteral("murmela"), QStringLiteral("murmela")},
                                     QStringList{QStringLiteral("murmela"), QStringLiteral("murmela/inside")},
                                     QStringList{QStringLiteral("notes.txt")}}) {
        ReleaseManifest bad = good;
        bad.files = files;
        EXPECT_FALSE(parseReleaseManifest(serializeReleaseManifest(bad), &error)) << files.join(',').toStdString();
    }
    EXPECT_FALSE(parseReleaseManifest({}, &error));
    EXPECT_FALSE(parseReleaseManifest("{\"version\": \"2.0\"}", &error));
}

// How an archive strays from a release.
struct ArchiveShape {
    bool manifest = true;
    bool besideTopFolder = false;  // a file next to the top folder
    bool unlistedFile = false;     // a file the manifest does not list
    bool linkOut = false;          // a listed link that leads out of the folder
    bool nestedFile = false;       // "data/new.bin" besides
};

// A release archive as the release script makes it: one top folder holding
// `program` as "murmela", "notes.txt" and the manifest of `version` and
// `channel`.
QByteArray makeArchive(const QByteArray& program, const QString& version = QStringLiteral("2.0"),
                       const QString& channel = QString(), const ArchiveShape& shape = {}) {
    QTemporaryDir dir;
    const QString top = QStringLiteral("murmela-") + version;
    const QString folder = dir.filePath(top);
    std::map<QString, QByteArray> files{{QStringLiteral("murmela"), program},
                                        {QStringLiteral("notes.txt"), "new notes"}};
    if (shape.nestedFile) files[QStringLiteral("data/new.bin")] = "new data";
    writeFiles(folder, files);
    ReleaseManifest manifest = manifestOf(files, version, channel);
    if (shape.unlistedFile) EXPECT_TRUE(writeFileBytes(QDir(folder).filePath(QStringLiteral("stray.txt")), "x"));
    if (shape.linkOut) {
        EXPECT_TRUE(QFile::link(QStringLiteral("../../etc"), QDir(folder).filePath(QStringLiteral("escape"))));
        manifest.files.append(QStringLiteral("escape"));
    }
    if (shape.manifest)
        EXPECT_TRUE(writeFileBytes(QDir(folder).filePath(QString::fromLatin1(kSelfContainedMarker)),
                                   serializeReleaseManifest(manifest)));
    QStringList entries{top};
    if (shape.besideTopFolder) {
        EXPECT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("README")), "beside"));
        entries << QStringLiteral("README");
    }
    const QString archive = dir.filePath(QStringLiteral("update.tar.gz"));
    EXPECT_EQ(
        QProcess::execute(QStringLiteral("tar"),
                          QStringList{QStringLiteral("-czf"), archive, QStringLiteral("-C"), dir.path()} + entries),
        0);
    return readFileBytes(archive);
}

// ---------------------------------------------------------------------------
// Checks against a loopback feed, through the one update driver.

const QString kRepoPath = QStringLiteral("/updates/resolve/main/");

// What the framework showed the user, with scripted answers.
class ScriptedUserDriver : public UpdateUserDriver {
public:
    void showUpdateFound(const UpdateItem& item, const QString&, bool canInstall, const QString& explanation,
                         std::function<void(Choice)> reply) override {
        shown << QStringLiteral("found %1 %2")
                     .arg(item.version, canInstall ? QStringLiteral("install") : QStringLiteral("announce"));
        explanations << explanation;
        reply(answer);
    }
    void showUpToDate(const QString& current) override { shown << QStringLiteral("up to date ") + current; }
    void showUpdaterError(const QString& message) override { shown << QStringLiteral("error ") + message; }
    void showDownloadProgress(qint64 received, qint64 total) override { lastProgress = {received, total}; }
    void showReadyToInstall(const UpdateItem& item, std::function<void(bool)>) override {
        shown << QStringLiteral("ready ") + item.version;
    }
    void dismissUpdateSession() override {}
    Choice answer = Choice::install;
    QStringList shown;
    QStringList explanations;
    std::pair<qint64, qint64> lastProgress{0, 0};
};

void drain(UpdaterManager& manager) {
    bool reached = false;
    QMetaObject::invokeMethod(
        &manager, [&reached] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return reached; }));
}

class LoopbackUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver made at first use sets the program's own framework up,
        // with its first-launch settings: before the settings start afresh.
        UpdaterManager::shared();
        TestEnvironment::resetSettingsAndModelCache();
        restartServer();
        reset();
    }
    void TearDown() override {
        drain(UpdaterManager::shared());
        UpdaterManager::shared().setFramework(nullptr);
        reset();
        updater.reset();
    }
    static void reset() {
        UpdaterManager& manager = UpdaterManager::shared();
        manager.setImmediateInstallHandler({});
        manager.setUpdateAvailable(false);
        manager.setAvailableVersion(std::nullopt);
        manager.setUpdateReadyToInstall(false);
    }

    // Serves `archive` as the download of version `version`, listed with
    // `size` and `signature` (the archive's own when not given).
    void serve(const QString& version, const QByteArray& archive, std::optional<qint64> size = std::nullopt,
               std::optional<QByteArray> signature = std::nullopt) {
        server->addFile(QStringLiteral("murmela.tar.gz"), archive, false);
        QJsonObject item = entry(version, QString(), server->base() + kRepoPath);
        item.insert(QStringLiteral("downloadURL"), server->base() + kRepoPath + QStringLiteral("murmela.tar.gz"));
        item.insert(QStringLiteral("size"), size.value_or(archive.size()));
        item.insert(QStringLiteral("signature"), QString::fromLatin1(signature.value_or(key.sign(archive)).toBase64()));
        server->addFile(QStringLiteral("feed.json"), feedOf({item}), false);
    }

    // A framework for `executable` running `currentVersion`, trusting the test key.
    SoftwareUpdater::Configuration configurationFor(const QString& executable,
                                                    const QString& currentVersion = QStringLiteral("1.0")) {
        SoftwareUpdater::Configuration configuration;
        configuration.currentVersion = currentVersion;
        configuration.executablePath = executable;
        configuration.publicKey = key.publicBase64();
        configuration.defaultFeedURL = QStringLiteral("https://murmela.invalid/feed.json");
        configuration.openURL = [](const QUrl& url, std::function<void(bool)> done) {
            AppInfo::openWithDesktop(url, nullptr, std::move(done));
        };
        configuration.quit = [this] { ++quits; };
        return configuration;
    }
    // Sets the driver up with it, as the launch does.
    void setUpFramework(const SoftwareUpdater::Configuration& configuration) {
        updater = std::make_shared<SoftwareUpdater>(configuration, driver);
        UpdaterManager::shared().setUp(updater);
    }
    void setUpFramework(const QString& executable, const QString& currentVersion = QStringLiteral("1.0")) {
        setUpFramework(configurationFor(executable, currentVersion));
    }

    // Runs one check and waits for its session and the driver's state.
    void check(bool byUser) {
        QSignalSpy finished(updater.get(), &SoftwareUpdater::sessionFinished);
        if (byUser)
            UpdaterManager::shared().checkForUpdates();
        else
            UpdaterManager::shared().checkForUpdatesInBackground();
        ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 20000));
        drain(UpdaterManager::shared());
    }

    // A fresh server (nothing served, nothing seen) with the feed's address
    // stored where the framework reads it.
    void restartServer() {
        server = std::make_unique<hubtest::HubServer>();
        ASSERT_TRUE(server->listening());
        UserDefaults::standard().setString(QStringLiteral("SUFeedURL"),
                                           server->base() + kRepoPath + QStringLiteral("feed.json"));
    }

    std::unique_ptr<hubtest::HubServer> server;
    TestKey key;
    std::shared_ptr<ScriptedUserDriver> driver = std::make_shared<ScriptedUserDriver>();
    std::shared_ptr<SoftwareUpdater> updater;
    int quits = 0;
};

TEST_F(LoopbackUpdateTest, FirstLaunchTurnsChecksOnAndDownloadsOffOnceThenLeavesTheUsersChoice) {
    const TestInstall install;
    UserDefaults& defaults = UserDefaults::standard();
    ConsoleCapture console;
    // A build without a version number cannot compare: the updater does not
    // start, and the first-launch settings wait for a launch where it does.
    setUpFramework(install.executable(), QStringLiteral("Unknown"));
    EXPECT_TRUE(console.contains(QStringLiteral(
        "[UPDATER] Failed to initialize MurmelaUpdate: the running version \"Unknown\" is not a version number")));
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("SUEnableAutomaticChecks")));
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("didResetAutoDownloadMigration")));
    // A check the user asks for says why nothing can be checked.
    UpdaterManager::shared().checkForUpdates();
    drain(UpdaterManager::shared());
    EXPECT_EQ(driver->shown,
              QStringList{QStringLiteral("error ") + L10n::string(QStringLiteral("updates.error.not_started"))});
    EXPECT_EQ(server->countRequests(kRepoPath), 0);
    driver->shown.clear();

    setUpFramework(install.executable());
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("SUEnableAutomaticChecks")), true);
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("SUAutomaticallyUpdate")), false);
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("didResetAutoDownloadMigration")), true);
    // The information file names the key with an empty value: printed as it is.
    EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] MurmelaUpdate initialized, feed: ")));

    defaults.setBool(QStringLiteral("SUEnableAutomaticChecks"), false);
    defaults.setBool(QStringLiteral("SUAutomaticallyUpdate"), true);
    setUpFramework(install.executable());
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("SUEnableAutomaticChecks")), false);
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("SUAutomaticallyUpdate")), true);

    // Automatic checks off: the launch's check asks nothing of the feed.
    serve(QStringLiteral("2.0"), makeArchive("#!/bin/sh\necho new\n"));
    UpdaterManager::shared().checkForUpdatesInBackground();
    drain(UpdaterManager::shared());
    EXPECT_EQ(server->countRequests(kRepoPath), 0);
    EXPECT_FALSE(UpdaterManager::shared().updateAvailable());
}

TEST_F(LoopbackUpdateTest, ANewerVersionFoundAtLaunchIsPublishedAndAUserCheckSaysUpToDateOtherwise) {
    const TestInstall install;
    serve(QStringLiteral("1.10"), makeArchive("#!/bin/sh\necho new\n"));
    ConsoleCapture console;
    setUpFramework(install.executable(), QStringLiteral("1.9"));
    QSignalSpy available(&UpdaterManager::shared(), &UpdaterManager::updateAvailableChanged);
    check(false);
    UpdaterManager& manager = UpdaterManager::shared();
    EXPECT_TRUE(manager.updateAvailable());
    EXPECT_EQ(manager.availableVersion(), std::optional<QString>(QStringLiteral("1.10")));
    EXPECT_FALSE(manager.updateReadyToInstall());
    EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Feed URL: Info.plist default")));
    EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Found update: 1.10")));
    // Automatic downloads are off after the first launch: nothing fetched.
    EXPECT_EQ(server->countRequests(kRepoPath + QStringLiteral("murmela.tar.gz")), 0);
    EXPECT_TRUE(driver->shown.isEmpty());

    // The same feed to a program that runs 1.10: nothing newer, told.
    setUpFramework(install.executable(), QStringLiteral("1.10"));
    check(true);
    EXPECT_FALSE(manager.updateAvailable());
    EXPECT_FALSE(manager.availableVersion().has_value());
    EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Ignoring 1.10: not newer than 1.10")));
    EXPECT_TRUE(console.contains(
        QStringLiteral("[UPDATER] No update found: You're up to date: Murmela 1.10 is the newest version.")));
    EXPECT_EQ(driver->shown, QStringList{QStringLiteral("up to date 1.10")});

    // A feed that cannot be reached is told in plain words, the state kept.
    manager.setUpdateAvailable(true);
    UserDefaults::standard().setString(QStringLiteral("SUFeedURL"),
                                       server->base() + kRepoPath + QStringLiteral("missing.json"));
    check(true);
    EXPECT_TRUE(manager.updateAvailable());
    ASSERT_EQ(driver->shown.size(), 2);
    EXPECT_TRUE(driver->shown.last().startsWith(QStringLiteral("error Murmela could not check for updates")));
    UserDefaults::standard().setString(QStringLiteral("SUFeedURL"), QStringLiteral("http://murmela.app/feed.json"));
    check(true);
    EXPECT_TRUE(console.contains(QStringLiteral(
        "[UPDATER] Update check failed: the feed address \"http://murmela.app/feed.json\" is not an HTTPS address")));
}

TEST_F(LoopbackUpdateTest, AtStartWhatAnEarlierRunStagedGoesAndChecksRepeatByThemselvesWhileAutomaticChecksAreOn) {
    const TestInstall install;
    const QString staging = install.root.filePath(QStringLiteral(".Murmela.update"));
    ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/install")));
    ASSERT_TRUE(writeFileBytes(staging + QStringLiteral("/download"), "left over"));
    serve(QStringLiteral("2.0"), makeArchive("#!/bin/sh\necho new\n"));
    SoftwareUpdater::Configuration configuration = configurationFor(install.executable());
    configuration.scheduledCheckIntervalMs = 50;
    setUpFramework(configuration);
    EXPECT_FALSE(QFileInfo::exists(staging));
    // Nobody asks: the schedule checks, and the update is published.
    ASSERT_TRUE(waitUntil([&] { return UpdaterManager::shared().updateAvailable(); }));
    EXPECT_EQ(UpdaterManager::shared().availableVersion(), std::optional<QString>(QStringLiteral("2.0")));
    const int checks = server->countRequests(kRepoPath + QStringLiteral("feed.json"));
    ASSERT_TRUE(waitUntil([&] { return server->countRequests(kRepoPath + QStringLiteral("feed.json")) > checks; }));
}

TEST_F(LoopbackUpdateTest,
       AnOlderReleaseABadSignatureAWrongSizeOrAnArchiveNotOfOneReleaseIsRefusedAndNothingIsReplaced) {
    const QByteArray program = "#!/bin/sh\necho new\n";
    const QByteArray archive = makeArchive(program);
    const QString v2 = QStringLiteral("2.0");
    const QByteArray notAnInstall = makeArchive(program, v2, QString(), ArchiveShape{.manifest = false});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString line;
        QString userMessageStart;
    };
    const TestKey otherKey = [] {
        TestKey k;
        unsigned char seed[crypto_sign_SEEDBYTES] = {42};
        crypto_sign_seed_keypair(k.publicKey, k.secretKey, seed);
        return k;
    }();
    const std::vector<Case> cases = {
        {"signed by another key", [&] { serve(QStringLiteral("2.0"), archive, std::nullopt, otherKey.sign(archive)); },
         QStringLiteral("[UPDATER] Ignoring 2.0: its signature does not verify"),
         QStringLiteral("The downloaded update could not be verified")},
        {"signature of other bytes",
         [&] { serve(QStringLiteral("2.0"), archive, std::nullopt, key.sign(archive.left(100))); },
         QStringLiteral("[UPDATER] Ignoring 2.0: its signature does not verify"),
         QStringLiteral("The downloaded update could not be verified")},
        {"smaller than the feed says", [&] { serve(QStringLiteral("2.0"), archive, archive.size() + 10); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the download is %1 bytes, the feed says %2")
             .arg(archive.size())
             .arg(archive.size() + 10),
         QStringLiteral("The downloaded update is not what")},
        {"larger than the feed says", [&] { serve(QStringLiteral("2.0"), archive, archive.size() - 10); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the download is larger than the feed's %1 bytes")
             .arg(archive.size() - 10),
         QStringLiteral("The downloaded update is not what")},
        {"transfer cut short",
         [&] {
             serve(QStringLiteral("2.0"), archive);
             server->setBehaviour(QStringLiteral("murmela.tar.gz"),
                                  hubtest::Behaviour(hubtest::Behaviour::Mode::truncate, archive.size() / 2));
         },
         QStringLiteral("[UPDATER] Ignoring 2.0: the download ended after %1 of %2 bytes")
             .arg(archive.size() / 2)
             .arg(archive.size()),
         QStringLiteral("The update could not be downloaded completely")},
        {"signed, but without a release manifest", [&] { serve(v2, notAnInstall); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the archive holds no release manifest"),
         QStringLiteral("The downloaded update is not what")},
        // The feed is not signed: what it says of the archive is checked
        // against the archive's own signed manifest.
        {"an older signed release offered as newer", [&] { serve(v2, makeArchive(program, QStringLiteral("0.9"))); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the archive holds version 0.9, not the announced 2.0"),
         QStringLiteral("The downloaded update is not the version")},
        {"the running release offered as newer", [&] { serve(v2, makeArchive(program, QStringLiteral("1.0"))); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the archive holds version 1.0, not the announced 2.0"),
         QStringLiteral("The downloaded update is not the version")},
        {"a beta release offered on the default channel",
         [&] { serve(v2, makeArchive(program, v2, QStringLiteral("beta"))); },
         QStringLiteral(
             "[UPDATER] Ignoring 2.0: the archive is of channel \"beta\", not the default channel as announced"),
         QStringLiteral("The downloaded update is not the version")},
        {"a file beside the top folder",
         [&] { serve(v2, makeArchive(program, v2, QString(), ArchiveShape{.besideTopFolder = true})); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the archive could not be unpacked: it does not hold one top folder"),
         QStringLiteral("The downloaded update is not what")},
        {"a file the manifest does not list",
         [&] { serve(v2, makeArchive(program, v2, QString(), ArchiveShape{.unlistedFile = true})); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the archive's files are not those its manifest lists (stray.txt)"),
         QStringLiteral("The downloaded update is not what")},
        {"a link out of the folder",
         [&] { serve(v2, makeArchive(program, v2, QString(), ArchiveShape{.linkOut = true})); },
         QStringLiteral("[UPDATER] Ignoring 2.0: the archive could not be unpacked: the link "),
         QStringLiteral("The downloaded update is not what")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        TestEnvironment::resetSettingsAndModelCache();
        restartServer();
        driver = std::make_shared<ScriptedUserDriver>();
        const TestInstall install;
        const auto before = install.files();
        c.arrange();
        ConsoleCapture console;
        setUpFramework(install.executable());
        // The user asks: the download starts at their answer.
        check(true);
        EXPECT_EQ(server->countRequests(kRepoPath + QStringLiteral("murmela.tar.gz")), 1);
        bool logged = false;
        for (const QString& line : console.lines()) logged = logged || line.startsWith(c.line);
        EXPECT_TRUE(logged) << c.line.toStdString() << "\n" << console.lines().join(QLatin1Char('\n')).toStdString();
        ASSERT_FALSE(driver->shown.isEmpty());
        EXPECT_TRUE(driver->shown.last().startsWith(QStringLiteral("error ") + c.userMessageStart))
            << driver->shown.last().toStdString();
        UpdaterManager& manager = UpdaterManager::shared();
        EXPECT_FALSE(manager.updateReadyToInstall());
        EXPECT_FALSE(manager.hasImmediateInstallHandler());
        EXPECT_FALSE(updater->stagedItem());
        EXPECT_FALSE(console.contains(QStringLiteral("[UPDATER] Downloaded: 2.0")));
        EXPECT_EQ(install.files(), before);
        EXPECT_FALSE(install.stagingLeft());
        // "Install now" has nothing to install: it checks again.
        manager.installUpdateNow();
        drain(manager);
        EXPECT_FALSE(console.contains(QStringLiteral("[UPDATER] Immediate install and relaunch requested")));
    }
}

TEST_F(LoopbackUpdateTest, AVerifiedUpdateIsStagedAndInstallNowSwapsTheFolderAndRelaunchesOnceTheOldProcessIsGone) {
    struct Case {
        const char* name;
        bool byUser;  // else automatic downloads are on and the launch's check fetches it
        QStringList shown;
    };
    const std::vector<Case> cases = {
        {"found by the launch's check", false, {}},
        {"asked for by the user", true, {QStringLiteral("found 2.0 install"), QStringLiteral("ready 2.0")}},
    };
    // The new program notes that it ran, and with which arguments.
    const QByteArray archive = makeArchive("#!/bin/sh\necho \"new $*\" >> \"$0.ran\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        TestEnvironment::resetSettingsAndModelCache();
        restartServer();
        driver = std::make_shared<ScriptedUserDriver>();
        const TestInstall install;
        serve(QStringLiteral("2.0"), archive);
        ConsoleCapture console;
        // The relaunch waits for this process, standing in for the program.
        QProcess oldProgram;
        oldProgram.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        ASSERT_TRUE(oldProgram.waitForStarted());
        // A "tar" found on PATH is never what unpacks an update.
        FakePrograms programs;
        programs.add(QStringLiteral("tar"));
        EnvironmentGuard path("PATH", programs.path().toUtf8() + ":/usr/bin:/bin");
        SoftwareUpdater::Configuration configuration = configurationFor(install.executable());
        configuration.relaunchAfterProcess = oldProgram.processId();
        configuration.relaunchArguments = {QStringLiteral("--from-update"), QStringLiteral("two words")};
        setUpFramework(configuration);
        if (!c.byUser) UserDefaults::standard().setBool(QStringLiteral("SUAutomaticallyUpdate"), true);
        check(c.byUser);
        UpdaterManager& manager = UpdaterManager::shared();
        ASSERT_TRUE(manager.updateReadyToInstall()) << console.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(driver->shown, c.shown);
        if (c.byUser) EXPECT_EQ(driver->lastProgress, std::make_pair(qint64(archive.size()), qint64(archive.size())));
        EXPECT_TRUE(manager.hasImmediateInstallHandler());
        EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Downloaded: 2.0")));
        EXPECT_TRUE(console.contains(
            QStringLiteral("[UPDATER] Update 2.0 staged, will install on quit or via one-click restart")));
        // Staged beside the install; the install itself untouched so far.
        EXPECT_EQ(install.files().at(QStringLiteral("notes.txt")), QByteArray("old notes"));
        EXPECT_TRUE(install.stagingLeft());

        manager.installUpdateNow();
        ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
        drain(manager);
        EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Immediate install and relaunch requested")));
        EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Installing: 2.0")));
        EXPECT_FALSE(manager.updateAvailable());
        EXPECT_EQ(install.files().at(QStringLiteral("notes.txt")), QByteArray("new notes"));
        EXPECT_FALSE(install.stagingLeft());
        EXPECT_EQ(programs.calls(), QString());
        // The folder is release 2.0, exactly.
        const InstallLocation installed = locateInstall(install.executable());
        EXPECT_TRUE(installed.selfContained) << installed.reason.toStdString();
        EXPECT_EQ(installed.manifest->version, QStringLiteral("2.0"));
        // While the old program lives the new one waits; then it runs, once,
        // with the old one's arguments.
        const QString ran = install.executable() + QStringLiteral(".ran");
        EXPECT_FALSE(QFileInfo::exists(ran));
        oldProgram.kill();
        oldProgram.waitForFinished();
        // The shell makes the file before it writes the line: the line is waited for.
        const QByteArray line("new --from-update two words\n");
        ASSERT_TRUE(waitUntil([&] { return readFileBytes(ran).size() >= line.size(); }, 20000));
        EXPECT_EQ(readFileBytes(ran), line);
        quits = 0;
    }
}

TEST_F(LoopbackUpdateTest, AnInstallThatFailsOrAFolderThatChangedSinceKeepsTheOldProgramAndOffersTheUpdateAgain) {
    struct Case {
        const char* name;
        std::function<void(const TestInstall&)> before;
    };
    const std::vector<Case> cases = {
        {"the staged files went missing (cleaned away) before the install",
         [](const TestInstall& install) {
             ASSERT_TRUE(QDir(install.root.filePath(QStringLiteral(".Murmela.update"))).removeRecursively());
         }},
        {"the user put a file of theirs into the folder after the update was staged",
         [](const TestInstall& install) {
             ASSERT_TRUE(writeFileBytes(QDir(install.folder()).filePath(QStringLiteral("my-notes.txt")), "mine"));
         }},
    };
    const QByteArray archive = makeArchive("#!/bin/sh\necho new\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        TestEnvironment::resetSettingsAndModelCache();
        restartServer();
        driver = std::make_shared<ScriptedUserDriver>();
        const TestInstall install;
        serve(QStringLiteral("2.0"), archive);
        ConsoleCapture console;
        setUpFramework(configurationFor(install.executable()));
        UserDefaults::standard().setBool(QStringLiteral("SUAutomaticallyUpdate"), true);
        check(false);
        UpdaterManager& manager = UpdaterManager::shared();
        ASSERT_TRUE(manager.updateReadyToInstall());
        c.before(install);
        const auto before = install.files();
        manager.installUpdateNow();
        ASSERT_TRUE(waitUntil([&] { return !driver->shown.isEmpty(); }));
        drain(manager);
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(install.files(), before);
        bool logged = false;
        for (const QString& line : console.lines())
            logged = logged || line.startsWith(QStringLiteral("[UPDATER] Install failed: "));
        EXPECT_TRUE(logged);
        EXPECT_EQ(driver->shown.last(),
                  QStringLiteral("error ") + L10n::string(QStringLiteral("updates.error.install_failed")));
        EXPECT_FALSE(manager.updateReadyToInstall());
        EXPECT_FALSE(manager.hasImmediateInstallHandler());
        EXPECT_TRUE(manager.updateAvailable());
        EXPECT_EQ(manager.availableVersion(), std::optional<QString>(QStringLiteral("2.0")));
        EXPECT_FALSE(updater->stagedItem());
    }
}

TEST_F(LoopbackUpdateTest, AnUpdateOverAFolderSharedWithOtherFilesIsAnnouncedNotInstalledAndLeavesEveryFileAsItWas) {
    struct Case {
        const char* name;
        Marker marker;
        const char* explanation;
    };
    // The user unpacked the program's files into a folder of other things
    // (~/.local/bin, ~/Downloads): an older archive's empty marker, or a
    // release's manifest that does not list the other files.
    const std::vector<Case> cases = {
        {"an older archive's files among other files", Marker::empty, "updates.found.unlisted %@"},
        {"a release's files among other files", Marker::manifest, "updates.found.shared_folder %@"},
    };
    const QByteArray archive = makeArchive("#!/bin/sh\necho new\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        TestEnvironment::resetSettingsAndModelCache();
        restartServer();
        driver = std::make_shared<ScriptedUserDriver>();
        const TestInstall shared("#!/bin/sh\necho old\n", c.marker);
        ASSERT_TRUE(writeFileBytes(QDir(shared.folder()).filePath(QStringLiteral("other-tool")), "#!/bin/sh\n"));
        makeExecutable(QDir(shared.folder()).filePath(QStringLiteral("other-tool")));
        ASSERT_TRUE(writeFileBytes(QDir(shared.folder()).filePath(QStringLiteral("my-notes.txt")), "my notes"));
        ASSERT_TRUE(writeFileBytes(QDir(shared.folder()).filePath(QStringLiteral("project/plan.txt")), "plan"));
        const auto before = shared.files();
        serve(QStringLiteral("2.0"), archive);
        FakePrograms programs;
        programs.add(QStringLiteral("xdg-open"));
        EnvironmentGuard path("PATH", programs.path().toUtf8() + ":/usr/bin:/bin");
        ConsoleCapture console;
        setUpFramework(shared.executable());
        EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Updates are announced only: ") +
                                     updater->installLocation().reason));
        // Automatic installation is on, and still nothing is fetched.
        UserDefaults::standard().setBool(QStringLiteral("SUAutomaticallyUpdate"), true);
        check(false);
        UpdaterManager& manager = UpdaterManager::shared();
        EXPECT_TRUE(manager.updateAvailable());
        EXPECT_FALSE(manager.updateReadyToInstall());
        // The user asks: told why it is not installed, and the release page opens.
        check(true);
        EXPECT_EQ(driver->shown, QStringList{QStringLiteral("found 2.0 announce")});
        EXPECT_EQ(driver->explanations, QStringList{L10n::string(QString::fromLatin1(c.explanation),
                                                                 {QFileInfo(shared.folder()).canonicalFilePath()})});
        ASSERT_TRUE(waitUntil([&] { return programs.calls().contains(QStringLiteral("xdg-open")); }));
        // The tray's "install now" has nothing staged: it asks the user again.
        driver->shown.clear();
        QSignalSpy finished(updater.get(), &SoftwareUpdater::sessionFinished);
        manager.installUpdateNow();
        ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 20000));
        drain(manager);
        EXPECT_EQ(driver->shown, QStringList{QStringLiteral("found 2.0 announce")});
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(server->countRequests(kRepoPath + QStringLiteral("murmela.tar.gz")), 0);
        EXPECT_EQ(shared.files(), before);
        EXPECT_FALSE(shared.stagingLeft());
    }
}

TEST_F(LoopbackUpdateTest, WithoutRenameExchangeAReplacementCutShortAtAnyStepLeavesAProgramAndTheNextStartCompletesIt) {
    const QByteArray archive =
        makeArchive("#!/bin/sh\necho new\n", QStringLiteral("2.0"), QString(), ArchiveShape{.nestedFile = true});
    // Release 1.0 has a file 2.0 no longer has; 2.0 one in a new folder.
    bool completedWithoutStop = false;
    for (int stop = 0; !completedWithoutStop && stop < 10; ++stop) {
        SCOPED_TRACE(stop);
        const TestInstall install;
        ASSERT_TRUE(writeFileBytes(QDir(install.folder()).filePath(QStringLiteral("old-only.txt")), "old"));
        ReleaseManifest old = manifestOf(
            {{QStringLiteral("murmela"), {}}, {QStringLiteral("notes.txt"), {}}, {QStringLiteral("old-only.txt"), {}}},
            QStringLiteral("1.0"));
        ASSERT_TRUE(writeFileBytes(QDir(install.folder()).filePath(QString::fromLatin1(kSelfContainedMarker)),
                                   serializeReleaseManifest(old)));
        const InstallLocation location = locateInstall(install.executable());
        ASSERT_TRUE(location.selfContained) << location.reason.toStdString();
        QString error;
        ASSERT_TRUE(prepareStaging(location, &error));
        ASSERT_TRUE(writeFileBytes(location.downloadFile(), archive));
        ReleaseManifest incoming;
        ASSERT_TRUE(unpackStagedUpdate(location, &incoming, &error)) << error.toStdString();

        setReplacementFaultsForTesting({.noExchange = true, .stopAfterMoves = stop});
        const bool replaced = replaceInstall(location, &error);
        setReplacementFaultsForTesting({});
        // Whenever it stopped, the program's path holds a program that runs.
        QProcess program;
        program.start(install.executable(), {});
        ASSERT_TRUE(program.waitForFinished(10000));
        const QByteArray said = program.readAllStandardOutput();
        EXPECT_TRUE(said == "old\n" || said == "new\n") << said.toStdString();
        if (replaced) {
            completedWithoutStop = true;
        } else {
            // The next start (the old program's or the new one's) completes it.
            ConsoleCapture console;
            setUpFramework(install.executable());
            EXPECT_TRUE(console.contains(
                QStringLiteral("[UPDATER] Completed the interrupted update of %1 to 2.0").arg(location.folder)))
                << console.lines().join(QLatin1Char('\n')).toStdString();
            UpdaterManager::shared().setFramework(nullptr);
            updater.reset();
        }
        const InstallLocation after = locateInstall(install.executable());
        ASSERT_TRUE(after.selfContained) << after.reason.toStdString();
        EXPECT_EQ(after.manifest->version, QStringLiteral("2.0"));
        EXPECT_EQ(install.files(),
                  (std::map<QString, QByteArray>{
                      {QStringLiteral("murmela"), "#!/bin/sh\necho new\n"},
                      {QStringLiteral("notes.txt"), "new notes"},
                      {QStringLiteral("data/new.bin"), "new data"},
                      {QString::fromLatin1(kSelfContainedMarker),
                       readFileBytes(QDir(install.folder()).filePath(QString::fromLatin1(kSelfContainedMarker)))}}));
        EXPECT_FALSE(install.stagingLeft());
    }
    EXPECT_TRUE(completedWithoutStop);

    // Through the framework: "install now" stops after one file; what is
    // still staged stays for the next start, which completes it.
    const TestInstall install;
    serve(QStringLiteral("2.0"), archive);
    setUpFramework(install.executable());
    UserDefaults::standard().setBool(QStringLiteral("SUAutomaticallyUpdate"), true);
    check(false);
    UpdaterManager& manager = UpdaterManager::shared();
    ASSERT_TRUE(manager.updateReadyToInstall());
    setReplacementFaultsForTesting({.noExchange = true, .stopAfterMoves = 1});
    ConsoleCapture console;
    manager.installUpdateNow();
    ASSERT_TRUE(waitUntil([&] { return !driver->shown.isEmpty(); }));
    setReplacementFaultsForTesting({});
    EXPECT_TRUE(console.contains(
        QStringLiteral("[UPDATER] Install failed: stopped after 1 moves; the next start completes the update")));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(install.stagingLeft());
    UpdaterManager::shared().setFramework(nullptr);
    updater.reset();
    setUpFramework(install.executable());
    EXPECT_TRUE(console.contains(QStringLiteral("[UPDATER] Completed the interrupted update of %1 to 2.0")
                                     .arg(QFileInfo(install.folder()).canonicalFilePath())));
    const InstallLocation after = locateInstall(install.executable());
    ASSERT_TRUE(after.selfContained) << after.reason.toStdString();
    EXPECT_EQ(after.manifest->version, QStringLiteral("2.0"));
    EXPECT_FALSE(install.stagingLeft());
}

// The test key's secret half as the PEM file openssl signs with (PKCS #8).
QByteArray pemOfTestKey() {
    QByteArray der = QByteArray::fromHex("302e020100300506032b657004220420");
    for (int i = 0; i < int(crypto_sign_SEEDBYTES); ++i) der.append(char(static_cast<unsigned char>(i * 7 + 3)));
    return "-----BEGIN PRIVATE KEY-----\n" + der.toBase64() + "\n-----END PRIVATE KEY-----\n";
}

// Runs scripts/make-release.py over the installed tree `prefix`; the feed
// entry it printed (empty without a key).
QJsonObject runReleaseScript(const QString& prefix, const QString& version, const QString& out,
                             const QString& keyFile = QString()) {
    QStringList arguments{QStringLiteral(MURMELA_RELEASE_SCRIPT),
                          QStringLiteral("--prefix"),
                          prefix,
                          QStringLiteral("--version"),
                          version,
                          QStringLiteral("--out"),
                          out,
                          QStringLiteral("--machine"),
                          QStringLiteral("x86_64")};
    if (!keyFile.isEmpty()) arguments << QStringLiteral("--key") << keyFile;
    QProcess script;
    script.start(QStringLiteral("python3"), arguments);
    EXPECT_TRUE(script.waitForFinished(60000));
    EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(
               readFileBytes(QDir(out).filePath(QStringLiteral("murmela-%1-x86_64.json").arg(version))))
        .object();
}

TEST_F(LoopbackUpdateTest, TheReleaseScriptsSignedArchiveReplacesTheInstallItsEarlierArchiveMade) {
    QTemporaryDir work;
    // Two installed trees as "cmake --install" lays them out.
    auto tree = [&](const QString& name, const std::map<QString, QByteArray>& files) {
        const QString prefix = work.filePath(name);
        writeFiles(prefix, files);
        makeExecutable(QDir(prefix).filePath(QStringLiteral("bin/murmela")));
        return prefix;
    };
    const QString old = tree(QStringLiteral("tree-1.0"), {{QStringLiteral("bin/murmela"), "#!/bin/sh\necho old\n"},
                                                          {QStringLiteral("lib/murmela/libonnxruntime.so.1"), "1.0"},
                                                          {QStringLiteral("share/murmela/old-only.txt"), "old"}});
    const QString updated =
        tree(QStringLiteral("tree-2.0"), {{QStringLiteral("bin/murmela"), "#!/bin/sh\necho new\n"},
                                          {QStringLiteral("lib/murmela/libonnxruntime.so.1"), "2.0"}});
    ASSERT_TRUE(QFile::link(QStringLiteral("libonnxruntime.so.1"),
                            QDir(updated).filePath(QStringLiteral("lib/murmela/libonnxruntime.so"))));
    const QString keyFile = work.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeFileBytes(keyFile, pemOfTestKey()));
    runReleaseScript(old, QStringLiteral("1.0"), work.filePath(QStringLiteral("out")));
    const QJsonObject entry =
        runReleaseScript(updated, QStringLiteral("2.0"), work.filePath(QStringLiteral("out")), keyFile);
    ASSERT_FALSE(entry.isEmpty());

    // The user unpacks 1.0 where they like: its top folder is the install.
    const QString apps = work.filePath(QStringLiteral("Apps"));
    ASSERT_TRUE(QDir().mkpath(apps));
    ASSERT_EQ(QProcess::execute(QStringLiteral("tar"),
                                {QStringLiteral("-xzf"), work.filePath(QStringLiteral("out/murmela-1.0-x86_64.tar.gz")),
                                 QStringLiteral("-C"), apps}),
              0);
    const QString folder = QDir(apps).filePath(QStringLiteral("murmela-1.0-x86_64"));
    const QString executable = QDir(folder).filePath(QStringLiteral("bin/murmela"));
    ASSERT_TRUE(locateInstall(executable).selfContained) << locateInstall(executable).reason.toStdString();

    // The feed lists 2.0 as the script wrote its entry, served here.
    const QByteArray archive = readFileBytes(work.filePath(QStringLiteral("out/murmela-2.0-x86_64.tar.gz")));
    EXPECT_EQ(entry.value(QStringLiteral("size")).toInteger(), archive.size());
    serve(QStringLiteral("2.0"), archive, std::nullopt,
          QByteArray::fromBase64(entry.value(QStringLiteral("signature")).toString().toLatin1()));
    setUpFramework(executable);
    check(true);
    UpdaterManager& manager = UpdaterManager::shared();
    ASSERT_TRUE(manager.updateReadyToInstall()) << driver->shown.join(QLatin1Char('|')).toStdString();
    manager.installUpdateNow();
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    drain(manager);
    QProcess program;
    program.start(executable, {});
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.readAllStandardOutput(), QByteArray("new\n"));
    const InstallLocation installed = locateInstall(executable);
    ASSERT_TRUE(installed.selfContained) << installed.reason.toStdString();
    EXPECT_EQ(installed.manifest->version, QStringLiteral("2.0"));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("share/murmela/old-only.txt"))));
    EXPECT_EQ(QFileInfo(QDir(folder).filePath(QStringLiteral("lib/murmela/libonnxruntime.so"))).symLinkTarget(),
              QFileInfo(QDir(folder).filePath(QStringLiteral("lib/murmela/libonnxruntime.so.1"))).canonicalFilePath());
    EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("murmela-1.0-x86_64")});
}

TEST_F(LoopbackUpdateTest, TheBetaChannelIsFollowedOnlyWhileTheUserAsksForBetaUpdates) {
    const TestInstall install;
    QJsonObject beta = entry(QStringLiteral("3.0-beta.1"), QStringLiteral("beta"), server->base() + kRepoPath);
    QJsonObject stable = entry(QStringLiteral("2.0"), QString(), server->base() + kRepoPath);
    server->addFile(QStringLiteral("feed.json"), feedOf({beta, stable}), false);
    setUpFramework(configurationFor(install.executable()));
    struct Case {
        std::optional<bool> beta;
        QString found;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, QStringLiteral("2.0")},
                                           {true, QStringLiteral("3.0-beta.1")},
                                           {false, QStringLiteral("2.0")}}) {
        if (c.beta) UserDefaults::standard().setBool(QStringLiteral("receiveBetaUpdates"), *c.beta);
        check(false);
        EXPECT_EQ(UpdaterManager::shared().availableVersion(), std::optional<QString>(c.found));
    }
}

TEST_F(LoopbackUpdateTest, APackageManagedInstallOnlyAnnouncesAndInstallOpensTheReleasePage) {
    const TestInstall unmarked("#!/bin/sh\n", Marker::none);
    const QByteArray archive = makeArchive("#!/bin/sh\necho new\n");
    serve(QStringLiteral("2.0"), archive);
    FakePrograms programs;
    programs.add(QStringLiteral("xdg-open"));
    EnvironmentGuard path("PATH", programs.path().toUtf8() + ":/usr/bin:/bin");
    setUpFramework(unmarked.executable());
    UserDefaults::standard().setBool(QStringLiteral("SUAutomaticallyUpdate"), true);
    check(false);
    UpdaterManager& manager = UpdaterManager::shared();
    EXPECT_TRUE(manager.updateAvailable());
    EXPECT_EQ(manager.availableVersion(), std::optional<QString>(QStringLiteral("2.0")));
    EXPECT_EQ(server->countRequests(kRepoPath + QStringLiteral("murmela.tar.gz")), 0);

    // The tray's row: nothing staged, so a check the user sees; "install"
    // opens the release page.
    check(true);
    EXPECT_EQ(driver->shown, QStringList{QStringLiteral("found 2.0 announce")});
    const QString releasePage = server->base() + kRepoPath + QStringLiteral("/releases/2.0");
    ASSERT_TRUE(waitUntil([&] { return programs.calls().contains(QStringLiteral("xdg-open")); }));
    EXPECT_EQ(programs.calls().trimmed(), QStringLiteral("xdg-open ") + releasePage);
    EXPECT_EQ(server->countRequests(kRepoPath + QStringLiteral("murmela.tar.gz")), 0);
    EXPECT_FALSE(manager.updateReadyToInstall());
    EXPECT_EQ(unmarked.files().at(QStringLiteral("murmela")), QByteArray("#!/bin/sh\n"));
}

// ---------------------------------------------------------------------------
// The stand-in program, replaced and relaunched.

struct StandIn {
    QTemporaryDir home;
    TestInstall install{readFileBytes(QStringLiteral(UPDATE_STANDIN_OLD))};
    QString report() const { return home.filePath(QStringLiteral("report")); }
    QStringList reportLines() const {
        return QString::fromUtf8(readFileBytes(report())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString installedVersion() const {
        QProcess process;
        process.start(install.executable(), {QStringLiteral("--version")});
        process.waitForFinished(10000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    // Starts the installed program; it ends by itself.
    void run(const QString& feed, const QString& key, const QStringList& extra) {
        QProcess* process = new QProcess;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        process->start(install.executable(), QStringList{QStringLiteral("--report"), report(), QStringLiteral("--feed"),
                                                         feed, QStringLiteral("--key"), key} +
                                                 extra);
        EXPECT_TRUE(process->waitForStarted(10000));
    }
};

TEST_F(LoopbackUpdateTest, TheStandInIsReplacedByTheSignedBuildAndTheNewVersionRunsAfter) {
    struct Case {
        const char* name;
        QStringList arguments;
        QStringList reportAfter;  // the report's lines without their process ids
    };
    const std::vector<Case> cases = {
        {"install now",
         {},
         {QStringLiteral("ran 1.0"), QStringLiteral("quit 1.0"), QStringLiteral("ran 2.0"),
          QStringLiteral("quit 2.0")}},
        {"install on quit",
         {QStringLiteral("--install-on-quit")},
         {QStringLiteral("ran 1.0"), QStringLiteral("quit 1.0")}},
    };
    const QByteArray archive = makeArchive(readFileBytes(QStringLiteral(UPDATE_STANDIN_NEW)));
    serve(QStringLiteral("2.0"), archive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn standIn;
        ASSERT_EQ(standIn.installedVersion(), QStringLiteral("1.0"));
        const int downloadsBefore = server->countRequests(kRepoPath + QStringLiteral("murmela.tar.gz"));
        standIn.run(server->base() + kRepoPath + QStringLiteral("feed.json"), key.publicBase64(), c.arguments);
        auto withoutPids = [&] {
            QStringList lines;
            for (const QString& line : standIn.reportLines()) lines << line.section(QLatin1Char(' '), 0, 1);
            return lines;
        };
        ASSERT_TRUE(waitUntil([&] { return withoutPids() == c.reportAfter; }, 60000))
            << withoutPids().join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(server->countRequests(kRepoPath + QStringLiteral("murmela.tar.gz")), downloadsBefore + 1);
        // On quit the files are swapped after the last line is written.
        EXPECT_TRUE(waitUntil([&] { return standIn.installedVersion() == QStringLiteral("2.0"); }, 20000));
        EXPECT_EQ(standIn.install.files().at(QStringLiteral("notes.txt")), QByteArray("new notes"));
        EXPECT_TRUE(waitUntil([&] { return !standIn.install.stagingLeft(); }));
        // Relaunched: a new process, which started after the old one ended.
        const QStringList lines = standIn.reportLines();
        if (lines.size() == 4) EXPECT_NE(lines[0].section(QLatin1Char(' '), 2), lines[2].section(QLatin1Char(' '), 2));
    }
}

// ---------------------------------------------------------------------------
// The framework's windows.

TEST(StandardUpdateUserDriver, TheFoundWindowInstallsOnReturnWaitsOnEscapeAndShowsItsTextsWhole) {
    UpdateItem item;
    item.version = QStringLiteral("2.0");
    struct Case {
        const char* name;
        bool canInstall;
        std::function<void(SoftwareUpdateAlert*)> answer;
        std::optional<UpdateUserDriver::Choice> expected;
        const char* installLabel;
    };
    using Choice = UpdateUserDriver::Choice;
    const std::vector<Case> cases = {
        {"Return on a self-contained install", true, [](SoftwareUpdateAlert* a) { QTest::keyClick(a, Qt::Key_Return); },
         Choice::install, "updates.found.install"},
        {"Escape", true, [](SoftwareUpdateAlert* a) { QTest::keyClick(a, Qt::Key_Escape); }, Choice::later,
         "updates.found.install"},
        {"Return on a package-managed install", false,
         [](SoftwareUpdateAlert* a) { QTest::keyClick(a, Qt::Key_Return); }, Choice::install,
         "updates.found.open_page"},
        {"closed without an answer", false, [](SoftwareUpdateAlert* a) { a->close(); }, Choice::later,
         "updates.found.open_page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardUpdateUserDriver driver;
        std::vector<Choice> replies;
        const QString explanation = L10n::string(c.canInstall ? QStringLiteral("updates.found.self_contained")
                                                              : QStringLiteral("updates.found.shared_folder %@"),
                                                 {QStringLiteral("/home/someone/.local/bin")});
        driver.showUpdateFound(item, QStringLiteral("1.0"), c.canInstall, explanation,
                               [&replies](Choice choice) { replies.push_back(choice); });
        QPointer<SoftwareUpdateAlert> alert = driver.currentAlert();
        ASSERT_TRUE(alert);
        ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
        EXPECT_EQ(alert->text(),
                  L10n::string(QStringLiteral("updates.found %@ %@"), {QStringLiteral("2.0"), QStringLiteral("1.0")}));
        EXPECT_EQ(alert->informativeText().remove(QChar(0x200B)), explanation);
        QStringList labels;
        for (QAbstractButton* button : alert->buttons()) labels << button->text();
        EXPECT_TRUE(labels.contains(L10n::string(QString::fromLatin1(c.installLabel))));
        EXPECT_TRUE(labels.contains(L10n::string(QStringLiteral("updates.later"))));
        EXPECT_EQ(textfit::cutTexts(alert), QStringList());
        c.answer(alert);
        ASSERT_TRUE(waitUntil([&] { return !alert; }));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies.front(), *c.expected);
    }
}

TEST(StandardUpdateUserDriver, EveryReasonAnUpdateIsNotInstalledShowsWholeInBothLanguagesWithALargerFontOn1024x600) {
    UpdateItem item;
    item.version = QStringLiteral("2.0");
    const QFont font = QApplication::font();
    QFont larger = font;
    larger.setPointSizeF(font.pointSizeF() * 1.5);
    QApplication::setFont(larger);
    const QString folder = QStringLiteral("/home/someone/.local/share/applications/murmela-1.0-x86_64");
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        for (const char* key : {"updates.found.managed", "updates.found.not_from_archive", "updates.found.unlisted %@",
                                "updates.found.shared_folder %@", "updates.found.changed_files %@",
                                "updates.found.not_writable %@", "updates.found.unsigned_build"}) {
            SCOPED_TRACE(std::string(language) + " " + key);
            EXPECT_TRUE(L10n::keys(QString::fromLatin1(language)).contains(QString::fromLatin1(key)));
            StandardUpdateUserDriver driver;
            bool answered = false;
            driver.showUpdateFound(item, QStringLiteral("1.0"), false, L10n::string(QString::fromLatin1(key), {folder}),
                                   [&answered](UpdateUserDriver::Choice) { answered = true; });
            QPointer<SoftwareUpdateAlert> alert = driver.currentAlert();
            ASSERT_TRUE(alert);
            ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
            EXPECT_EQ(textfit::cutTexts(alert), QStringList());
            EXPECT_LE(alert->frameGeometry().width(), 1024);
            EXPECT_LE(alert->frameGeometry().height(), 600);
            QTest::keyClick(alert, Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return !alert; }));
            EXPECT_TRUE(answered);
        }
    }
    L10n::setLanguage(QString());
    QApplication::setFont(font);
}

// A framework whose user-initiated check shows its standard window.
class WindowFramework : public UpdateFramework {
public:
    QString name() const override { return QStringLiteral("MurmelaUpdate"); }
    void checkForUpdatesByUser() override { driver.showUpToDate(QStringLiteral("1.0")); }
    StandardUpdateUserDriver driver;
};

TEST(UpdaterWindows, TheFrameworksWindowsAndWindowsTitledUpdateAreKeptInFrontOfTheOthers) {
    UpdaterManager& manager = UpdaterManager::shared();
    auto framework = std::make_shared<WindowFramework>();
    manager.setFramework(framework);
    ConsoleCapture console;
    manager.checkForUpdates();
    ASSERT_TRUE(
        waitUntil([&] { return framework->driver.currentAlert() && framework->driver.currentAlert()->isVisible(); }));
    const QString title = L10n::string(QStringLiteral("updates.window_title"));
    const QString elevated = QStringLiteral("[UPDATER] Elevated window: SoftwareUpdateAlert \u2014 ") + title;
    ASSERT_TRUE(waitUntil([&] { return console.contains(elevated); }));
    EXPECT_TRUE(framework->driver.currentAlert()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // While the check's session lasts, another window titled "Update" that
    // becomes the active one is raised too; an unrelated one is not.
    QWidget notes;
    notes.setWindowTitle(QStringLiteral("Update notes"));
    QWidget other;
    other.setWindowTitle(QStringLiteral("Preferences"));
    // Raising one shows it again on top, which may take the activation
    // away: the window system's focus is what is waited on.
    for (QWidget* window : {&other, &notes}) {
        window->show();
        window->activateWindow();
        ASSERT_TRUE(waitUntil(
            [&] { return window->windowHandle() && QGuiApplication::focusWindow() == window->windowHandle(); }));
    }
    ASSERT_TRUE(waitUntil([&] {
        return console.contains(QStringLiteral("[UPDATER] Elevated new window: QWidget \u2014 Update notes"));
    }));
    EXPECT_TRUE(notes.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(other.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    framework->driver.dismissUpdateSession();
    manager.setFramework(nullptr);
}

}  // namespace
