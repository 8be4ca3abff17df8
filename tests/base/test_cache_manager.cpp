/*
 * Runs the cache manager against a throwaway home folder and checks the folder layout, the moves
 * of older model folders, the link left at the package's place and the health report. A test
 * usually prepares files, calls setupCacheDirectory() or a single step of it, then compares the
 * disk and the captured log with what it expects. The fixture hands the manager its root paths
 * when it is built, so a changed path needs rebuildManager(). The last tests repeat the move
 * between two file systems, where a plain rename is impossible.
 */
#include "base/debug_logger.h"
#include "base/murmela_cache_manager.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The fixture's message helpers look at this log category, so lines that other parts write do not
// disturb checks on the full message list.
const QString kCategory = QStringLiteral("CacheManager");

// A fatal assertion in a helper leaves the helper, not the test that called it, so the test runs
// on after a failure here. An existing folder counts as success.
void makeDir(const QString& path) { ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString(); }

// Missing parent folders are created first, so a test can name a deep path directly. The default
// contents serve tests that care about the file being there and not about its bytes.
void makeFile(const QString& path, const QByteArray& bytes = QByteArrayLiteral("model")) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    ASSERT_TRUE(writeFileBytes(path, bytes)) << path.toStdString();
}

// The target is stored as given and need not exist, which lets tests build dangling and relative
// links. The link's own name must still be free, or symlink() fails.
void makeLink(const QString& target, const QString& link) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(link).path()));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// Uses lstat() so that a link whose target is gone still counts as an entry; a check that follows
// links would report it as absent.
bool entryExists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The text stored in a link, as written (not resolved).
QString linkTarget(const QString& path) {
    // readlink() writes no terminating zero, so only the returned length is decoded. A failure,
    // such as a path that is no link, gives a null string.
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer.data(), buffer.size());
    return length < 0 ? QString() : QFile::decodeName(buffer.left(length));
}

// Every file below a folder with its contents, links as "-> target", so two
// trees can be compared whole.
QStringList treeListing(const QString& root) {
    QStringList out;
    // Held in a std::function so that the lambda can call itself. The prefix carries the path
    // relative to the root, which lets trees in different places compare equal: a file in "a/b" is
    // listed as "a/b/name".
    std::function<void(const QString&, const QString&)> walk = [&](const QString& folder, const QString& prefix) {
        // Hidden brings in dot files, and System brings in pipes and links whose target is gone.
        // Sorting by name gives a stable order, so two listings can be compared as lists.
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& info : entries) {
            const QString name = prefix + info.fileName();
            // Links have to be tested first, because isDir() and isFile() follow them; a link to a
            // folder would otherwise be walked as if its contents lived here.
            if (info.isSymLink())
                out << name + QStringLiteral(" -> ") + linkTarget(info.filePath());
            else if (info.isDir()) {
                out << name + QLatin1Char('/');
                walk(info.filePath(), name + QLatin1Char('/'));
            } else if (info.isFile())
                out << name + QStringLiteral(" = ") + QString::fromUtf8(readFileBytes(info.filePath()));
            else
                out << name + QStringLiteral(" (special)");  // a pipe: never opened
        }
    };
    walk(root, QString());
    return out;
}

class CacheManagerTest : public ::testing::Test {
protected:
    // The paths come first, then the logger, then the manager, which takes the logger as a raw
    // pointer. Only home itself is created; the folders below it are left for the manager or the
    // test to make.
    void SetUp() override {
        ASSERT_TRUE(sandbox.isValid());
        home = sandbox.path() + QStringLiteral("/home");
        appSupport = home + QStringLiteral("/.local/share");
        caches = home + QStringLiteral("/.cache");
        makeDir(home);
        // Debug logging is switched on before the logger is built, since engineLog() depends on
        // lines reaching its file.
        UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
        logFolder = sandbox.path() + QStringLiteral("/logs");
        debugLogger = std::make_unique<DebugLogger>(logFolder);
        rebuildManager();
    }

    // The manager receives its roots through the constructor, so assigning to home, appSupport or
    // caches later has no effect until this is called again.
    void rebuildManager() {
        manager = std::make_unique<MurmelaCacheManager>(home, appSupport, caches, debugLogger.get());
    }

    QStringList messages() const { return log.messages(kCategory); }
    QStringList messagesStartingWith(const QString& prefix) const {
        QStringList out;
        for (const QString& m : messages())
            if (m.startsWith(prefix)) out << m;
        return out;
    }
    // The report of the last "Cache health (<context>):" line.
    QString healthReport(const QString& context) const {
        // The closing bracket, colon and line break are part of the prefix, so the context must
        // match in full: asking for "startup" does not find a report headed "startup, 5
        // directory(ies) not created".
        const QString head = QStringLiteral("Cache health (") + context + QStringLiteral("):\n");
        const QStringList found = messagesStartingWith(head);
        // Takes the newest match, since a test may run setup twice, and cuts off the heading so
        // that the text begins with the first report line. Without a match the result is a null
        // string.
        return found.isEmpty() ? QString() : found.last().mid(head.size());
    }
    // Flushes first, so that lines still waiting in the logger are in the file before it is read.
    QString engineLog() {
        debugLogger->flush();
        return QString::fromUtf8(readFileBytes(logFolder + QStringLiteral("/murmela_engine.log")));
    }
    // Requires the error level as well as the text, so the same words logged as plain information
    // do not count.
    bool hasErrorContaining(const QString& text) const {
        for (const auto& line : log.lines())
            if (line.category == kCategory && line.level == SystemLogger::Level::Error && line.message.contains(text))
                return true;
        return false;
    }

    QString root() const { return manager->cacheRootDirectory(); }
    QString package() const { return manager->speechPackageDirectory(); }

    // Members are destroyed in reverse order, so the sandbox folder is deleted after the manager
    // and the logger that work inside it are gone.
    QTemporaryDir sandbox;
    QString home;
    QString appSupport;
    QString caches;
    QString logFolder;
    // Must stay declared before the manager, which keeps a raw pointer to it and therefore has to
    // be destroyed first.
    std::unique_ptr<DebugLogger> debugLogger;
    std::unique_ptr<MurmelaCacheManager> manager;
    SystemLogCapture log;
};

TEST_F(CacheManagerTest, FoldersAreComputedFromTheRoots) {
    EXPECT_EQ(manager->cacheRootDirectory(), home + QStringLiteral("/.cache/murmela"));
    EXPECT_EQ(manager->parakeetDirectory(), root() + QStringLiteral("/fluidaudio"));
    EXPECT_EQ(manager->parakeetModelsDirectory(), root() + QStringLiteral("/fluidaudio/Models"));
    EXPECT_EQ(manager->whisperDirectory(), root() + QStringLiteral("/whisperkit"));
    EXPECT_EQ(manager->mlxDirectory(), root() + QStringLiteral("/mlx"));
    EXPECT_EQ(package(), appSupport + QStringLiteral("/be.corvane.murmela/speech-models"));
    EXPECT_EQ(manager->speechPackageModelsDirectory(), package() + QStringLiteral("/Models"));
    // The hub folder is expected under home, while the older Whisper cache below hangs on the
    // separate caches root. In this fixture both lie in ~/.cache, but the cross-device tests move
    // the second one alone.
    EXPECT_EQ(manager->hubCacheDirectory(), home + QStringLiteral("/.cache/huggingface/hub"));
    EXPECT_EQ(manager->legacyWhisperCacheDirectory(), caches + QStringLiteral("/be.corvane.murmela/whisper-models"));
    // Computing paths touches nothing.
    EXPECT_FALSE(entryExists(root()));

    // The shared manager sits on this user's real folders.
    const MurmelaCacheManager& shared = MurmelaCacheManager::shared();
    // The shared manager is only asked for paths here; running setup on it would change the real
    // folders of whoever runs the tests.
    EXPECT_EQ(shared.homeDirectory(), QDir::homePath());
    EXPECT_EQ(shared.speechPackageDirectory(),
              QDir::homePath() + QStringLiteral("/.local/share/be.corvane.murmela/speech-models"));
}

TEST_F(CacheManagerTest, FirstLaunchCreatesTheLayoutAndTheLink) {
    manager->setupCacheDirectory();

    // Listed in the order of creation: the root comes first, and Models comes last, after the
    // folder that holds it. The log comparison below checks this order as well as the set of
    // folders.
    const QStringList expected = {root(), manager->parakeetDirectory(), manager->whisperDirectory(),
                                  manager->mlxDirectory(), manager->parakeetModelsDirectory()};
    QStringList created;
    for (const QString& folder : expected) {
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
        created << QStringLiteral("Created directory: ") + folder;
    }
    EXPECT_EQ(messagesStartingWith(QStringLiteral("Created directory: ")), created);

    ASSERT_TRUE(MurmelaCacheManager::isSymbolicLink(package()));
    // The link stands for the whole package folder, not for Models alone, so the package's
    // "Models" path resolves to fluidaudio/Models in the cache.
    EXPECT_EQ(linkTarget(package()), manager->parakeetDirectory());
    EXPECT_TRUE(log.contains(QStringLiteral("Created symlink: %1 -> %2").arg(package(), manager->parakeetDirectory())));
    // The package sees its "Models" folder through the link.
    EXPECT_TRUE(QFileInfo(manager->speechPackageModelsDirectory()).isDir());

    const QStringList order = messages();
    EXPECT_EQ(order.first(), QStringLiteral("Setting up Murmela cache directory..."));
    EXPECT_TRUE(log.contains(QStringLiteral("Cache setup complete at ") + root()));
    EXPECT_TRUE(log.contains(QStringLiteral("No legacy HuggingFace cache to migrate")));
    EXPECT_TRUE(log.contains(QStringLiteral("No legacy Library/Caches Whisper cache to migrate")));

    const QStringList report = healthReport(QStringLiteral("startup")).split(QLatin1Char('\n'));
    // Seven lines are expected: five folders, the link and the free space. A wrong count ends the
    // test here, because the checks below index into the list.
    ASSERT_EQ(report.size(), 7) << report.join(QLatin1Char('|')).toStdString();
    // The report has its own order, with Models directly after its parent folder, unlike the
    // creation order above.
    const QStringList probed = {root(), manager->parakeetDirectory(), manager->parakeetModelsDirectory(),
                                manager->whisperDirectory(), manager->mlxDirectory()};
    for (int i = 0; i < probed.size(); ++i)
        EXPECT_EQ(report[i], QStringLiteral("[CACHE] ") + probed[i] + QStringLiteral(": writable"));
    EXPECT_EQ(report[5], QStringLiteral("[CACHE] SDK symlink %1: symlink to %2 (target OK)")
                             .arg(package(), manager->parakeetDirectory()));
    // The amount depends on the machine, so only the form of the line is checked: a number
    // followed by a unit.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[CACHE\\] free space: [0-9.,]+ (B|kB|MB|GB|TB|PB)$"))
                    .match(report[6])
                    .hasMatch())
        << report[6].toStdString();
    // The write probe leaves nothing behind.
    for (const QString& folder : probed)
        EXPECT_TRUE(QDir(folder).entryList({QStringLiteral(".murmela-write-probe*")}, QDir::Hidden | QDir::Files).isEmpty());

    const QString engine = engineLog();
    // The engine log gets the same report under its own heading, with the context in the heading
    // line.
    EXPECT_TRUE(engine.contains(QStringLiteral("logCacheHealth(context:) - [CACHE HEALTH] context=startup\n[CACHE] ")))
        << engine.toStdString();
}

TEST_F(CacheManagerTest, SecondLaunchChangesNothing) {
    manager->setupCacheDirectory();
    // A model file inside the tree makes the later comparison cover contents too, not just the
    // folders that setup created itself.
    makeFile(manager->parakeetModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3/model.bin"), "x");
    const QStringList before = treeListing(root());
    // Clears the first run's messages, which would otherwise satisfy or spoil the checks on the
    // second run.
    log.clear();

    manager->setupCacheDirectory();
    EXPECT_TRUE(messagesStartingWith(QStringLiteral("Created directory")).isEmpty());
    // With the link in place, both the link step and the migration step recognise it and leave it
    // alone. Treating it as a real folder would mean moving the cache into itself.
    EXPECT_TRUE(log.contains(QStringLiteral("Symlink already exists at ") + package()));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Speech-models folder in Application Support is already a symlink, skipping migration")));
    EXPECT_FALSE(healthReport(QStringLiteral("startup")).isEmpty());
    EXPECT_EQ(treeListing(root()), before);
}

TEST_F(CacheManagerTest, LegacyPackageFolderMovesIntoTheCacheAndIsRenamed) {
    // The old model lies in the package's own Models folder under its older name, so this test
    // needs two steps to work together: the move into the cache and then the rename.
    const QString legacyModel = manager->speechPackageModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3-coreml");
    makeFile(legacyModel + QStringLiteral("/Encoder.mlmodelc/weights.bin"), "weights");
    makeFile(legacyModel + QStringLiteral("/config.json"), "{}");
    // A hidden file has to come along as well; a move that listed visible entries alone would
    // leave it behind and the package folder would not become empty.
    makeFile(package() + QStringLiteral("/.package-state"), "hidden");

    manager->setupCacheDirectory();

    // Path of a file through setup: from speech-models/Models/parakeet-tdt-0.6b-v3-coreml it moves
    // to fluidaudio/Models under the same name, and then the folder loses its "-coreml" ending.
    const QString current = manager->parakeetModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3");
    EXPECT_EQ(readFileBytes(current + QStringLiteral("/Encoder.mlmodelc/weights.bin")), QByteArray("weights"));
    EXPECT_EQ(readFileBytes(current + QStringLiteral("/config.json")), QByteArray("{}"));
    EXPECT_EQ(readFileBytes(manager->parakeetDirectory() + QStringLiteral("/.package-state")), QByteArray("hidden"));
    EXPECT_FALSE(entryExists(manager->parakeetModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3-coreml")));

    EXPECT_TRUE(log.contains(QStringLiteral("Migrated: Models")));
    EXPECT_TRUE(log.contains(QStringLiteral("Migrated: .package-state")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Renamed model folder parakeet-tdt-0.6b-v3-coreml -> parakeet-tdt-0.6b-v3 (SDK will fetch only the delta)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Removed empty Application Support directory: ") + package()));
    // "Models" came over whole, so it was not created.
    EXPECT_FALSE(log.contains(QStringLiteral("Created directory: ") + manager->parakeetModelsDirectory()));

    ASSERT_TRUE(MurmelaCacheManager::isSymbolicLink(package()));
    // Reads the file through the old package path, which now leads over the link into the cache,
    // to show that the package still finds its model.
    EXPECT_EQ(readFileBytes(manager->speechPackageModelsDirectory() +
                            QStringLiteral("/parakeet-tdt-0.6b-v3/Encoder.mlmodelc/weights.bin")),
              QByteArray("weights"));
}

TEST_F(CacheManagerTest, LegacyRenameTable) {
    const QString models = manager->parakeetModelsDirectory();
    // Both names present: the old one goes, the current one is untouched.
    makeFile(models + QStringLiteral("/silero-vad-coreml/old.bin"), "old");
    makeFile(models + QStringLiteral("/silero-vad/new.bin"), "new");
    // Only the old name: renamed.
    makeFile(models + QStringLiteral("/parakeet-tdt-0.6b-v3-coreml/a.bin"), "a");

    // Calls the rename step alone, so the complete message list below belongs to this step and can
    // be compared exactly.
    manager->renameLegacyModelFolders();

    EXPECT_FALSE(entryExists(models + QStringLiteral("/silero-vad-coreml")));
    // The listing shows new.bin and nothing else, so the old folder was dropped and not merged
    // into the current one.
    EXPECT_EQ(treeListing(models + QStringLiteral("/silero-vad")), QStringList{QStringLiteral("new.bin = new")});
    EXPECT_EQ(treeListing(models + QStringLiteral("/parakeet-tdt-0.6b-v3")), QStringList{QStringLiteral("a.bin = a")});
    // The list is compared in order: the parakeet message comes first, although the silero folders
    // were created first on disk.
    EXPECT_EQ(messages(),
              (QStringList{
                  QStringLiteral("Renamed model folder parakeet-tdt-0.6b-v3-coreml -> parakeet-tdt-0.6b-v3 (SDK will fetch only the delta)"),
                  QStringLiteral("Removed legacy model folder silero-vad-coreml (new layout silero-vad already present)")}));

    // Nothing left to do the second time.
    log.clear();
    manager->renameLegacyModelFolders();
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(CacheManagerTest, HubMigrationTakesOnlyWhisperModels) {
    const QString hub = manager->hubCacheDirectory();
    // The two names containing "whisper" in small letters are to be moved. The one with a capital
    // W and the one without the word stay in the hub.
    makeFile(hub + QStringLiteral("/models--argmaxinc--whisperkit-coreml/snapshots/main/a.bin"), "argmax");
    makeFile(hub + QStringLiteral("/models--openai--whisper-tiny/b.bin"), "tiny");
    makeFile(hub + QStringLiteral("/models--someone--Whisper-Large/c.bin"), "capital");
    makeFile(hub + QStringLiteral("/models--google--gemma/d.bin"), "gemma");

    manager->setupCacheDirectory();

    const QString whisper = manager->whisperDirectory();
    EXPECT_EQ(readFileBytes(whisper + QStringLiteral("/models--argmaxinc--whisperkit-coreml/snapshots/main/a.bin")),
              QByteArray("argmax"));
    EXPECT_EQ(readFileBytes(whisper + QStringLiteral("/models--openai--whisper-tiny/b.bin")), QByteArray("tiny"));
    EXPECT_EQ(QDir(hub).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{QStringLiteral("models--google--gemma"), QStringLiteral("models--someone--Whisper-Large")}));
    EXPECT_FALSE(entryExists(whisper + QStringLiteral("/models--someone--Whisper-Large")));
    EXPECT_TRUE(log.contains(QStringLiteral("Migrating HuggingFace cache from ") + hub));
    EXPECT_TRUE(log.contains(QStringLiteral("Migrated: models--argmaxinc--whisperkit-coreml")));
    // Two folders remain in the hub, so it is not empty and must not be removed.
    EXPECT_TRUE(messagesStartingWith(QStringLiteral("Removed empty directory")).isEmpty());
}

TEST_F(CacheManagerTest, EmptiedHubIsRemovedButNothingAboveTheHubsParent) {
    const QString hub = manager->hubCacheDirectory();
    // The parent of the hub is the highest folder the clean-up may remove; ~/.cache above it has
    // to survive.
    const QString huggingface = QFileInfo(hub).path();
    makeFile(hub + QStringLiteral("/models--argmaxinc--whisperkit-coreml/a.bin"));

    manager->setupCacheDirectory();

    EXPECT_FALSE(entryExists(hub));
    EXPECT_FALSE(entryExists(huggingface));
    EXPECT_TRUE(QFileInfo(home + QStringLiteral("/.cache")).isDir());
    // The inner folder is reported first, since a parent can become empty only after its child is
    // gone.
    EXPECT_EQ(messagesStartingWith(QStringLiteral("Removed empty directory: ")),
              (QStringList{QStringLiteral("Removed empty directory: ") + hub,
                           QStringLiteral("Removed empty directory: ") + huggingface}));
}

TEST_F(CacheManagerTest, EmptyFolderWalkStopsAtItsBoundary) {
    const QString top = sandbox.path() + QStringLiteral("/walk");
    const QString boundary = top + QStringLiteral("/a/b");
    // The walk has three folders to remove: d, then c, then b, which is the boundary itself.
    makeDir(boundary + QStringLiteral("/c/d"));

    // Outside the boundary nothing is touched, empty or not.
    makeDir(top + QStringLiteral("/elsewhere"));
    manager->removeEmptyFolders(top + QStringLiteral("/elsewhere"), boundary);
    EXPECT_TRUE(entryExists(top + QStringLiteral("/elsewhere")));
    // rmdir() succeeds only on an empty folder that exists, so this also confirms that the call
    // above left the folder in place.
    ASSERT_TRUE(QDir(top).rmdir(QStringLiteral("elsewhere")));

    manager->removeEmptyFolders(boundary + QStringLiteral("/c/d"), boundary);
    // The boundary is included in the removal. The count of three messages below confirms that d,
    // c and b each went once and that the walk did not go on to a.
    EXPECT_FALSE(entryExists(boundary));
    EXPECT_TRUE(QFileInfo(top + QStringLiteral("/a")).isDir());  // empty now, but above the boundary
    EXPECT_EQ(messagesStartingWith(QStringLiteral("Removed empty directory: ")).size(), 3);

    // A folder that still holds something ends the walk at once.
    makeFile(top + QStringLiteral("/x/keep.txt"));
    makeDir(top + QStringLiteral("/x/y"));
    // y is empty and goes; x still holds keep.txt, so the walk ends there long before it reaches
    // its boundary.
    manager->removeEmptyFolders(top + QStringLiteral("/x/y"), top);
    EXPECT_FALSE(entryExists(top + QStringLiteral("/x/y")));
    EXPECT_TRUE(entryExists(top + QStringLiteral("/x/keep.txt")));
}

// An entry whose name is already taken at the new place: the old copy goes only
// when the new one is complete; otherwise both stay exactly as they were.
TEST_F(CacheManagerTest, ExistingDestinationIsCheckedBeforeTheSourceIsDeleted) {
    const QString outside = sandbox.path() + QStringLiteral("/outside");
    makeFile(outside + QStringLiteral("/precious.bin"), "precious");

    // The two functions receive the full path of the entry to build, one in the old folder and one
    // in the cache. sourceDeleted tells whether the old copy is expected to go.
    struct Case {
        const char* label;
        std::function<void(const QString& path)> makeSource;
        std::function<void(const QString& path)> makeDestination;
        bool sourceDeleted;
    };
    // Returns a function that builds the tree later. It captures the bytes by value, because the
    // reference parameter is no longer valid when the loop finally calls it.
    auto modelTree = [](const QByteArray& weights, bool withConfig) {
        return [weights, withConfig](const QString& path) {
            makeFile(path + QStringLiteral("/weights/model.bin"), weights);
            if (withConfig) makeFile(path + QStringLiteral("/config.json"), "{}");
        };
    };
    // A copy counts as complete when both sides agree: a missing, an extra or a shortened file (3
    // bytes against 5) keeps the source. Links are compared by where they point, so two links with
    // different targets are different entries.
    const std::vector<Case> cases = {
        {"complete copy", modelTree("12345", true), modelTree("12345", true), true},
        {"file missing at destination", modelTree("12345", true), modelTree("12345", false), false},
        {"extra file at destination", modelTree("12345", false), modelTree("12345", true), false},
        {"truncated file at destination", modelTree("12345", true), modelTree("123", true), false},
        {"file where a folder was", modelTree("12345", true), [](const QString& p) { makeFile(p, "x"); }, false},
        {"same single file", [](const QString& p) { makeFile(p, "abc"); }, [](const QString& p) { makeFile(p, "abc"); },
         true},
        {"same link", [&](const QString& p) { makeLink(outside, p); }, [&](const QString& p) { makeLink(outside, p); },
         true},
        {"link to elsewhere", [&](const QString& p) { makeLink(outside, p); },
         [](const QString& p) { makeLink(QStringLiteral("/nonexistent"), p); }, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString source = manager->legacyWhisperCacheDirectory();
        const QString name = QStringLiteral("openai_whisper-base");
        // Both sides are wiped so that no case inherits files from the one before. Removing a
        // folder that does not exist also succeeds, which the first round relies on.
        ASSERT_TRUE(QDir(root()).removeRecursively());
        ASSERT_TRUE(QDir(QFileInfo(source).path()).removeRecursively());
        makeDir(manager->whisperDirectory());
        makeDir(source);
        c.makeSource(source + QLatin1Char('/') + name);
        c.makeDestination(manager->whisperDirectory() + QLatin1Char('/') + name);
        // Snapshots are taken after building and before the call, so any change the manager makes
        // to either tree shows up below.
        const QStringList sourceBefore = treeListing(source);
        const QStringList destinationBefore = treeListing(manager->whisperDirectory());
        log.clear();

        manager->migrateLegacyWhisperCache();

        // The skip message appears in both outcomes; whether the old copy was then deleted or kept
        // is told by the later messages and the disk.
        EXPECT_TRUE(log.contains(QStringLiteral("Skipping openai_whisper-base - already exists at destination")));
        EXPECT_EQ(treeListing(manager->whisperDirectory()), destinationBefore) << "contents are never merged";
        if (c.sourceDeleted) {
            // The entry was the only one in the old folder, so once it is deleted the folder
            // itself is empty and goes too.
            EXPECT_FALSE(entryExists(source));
            EXPECT_TRUE(log.contains(QStringLiteral("Removed empty legacy directory: ") + source));
        } else {
            // When the check fails, the source must be unchanged down to its contents, and an
            // error has to say that it was kept.
            EXPECT_EQ(treeListing(source), sourceBefore);
            EXPECT_TRUE(hasErrorContaining(QStringLiteral("Kept openai_whisper-base")));
            EXPECT_FALSE(log.contains(QStringLiteral("Removed empty legacy directory: ") + source));
        }
        // Deleting a link never reaches what it points to.
        EXPECT_EQ(readFileBytes(outside + QStringLiteral("/precious.bin")), QByteArray("precious"));
    }
}

// The package folder keeps an entry whose copy in the cache is incomplete;
// the link is then not made, so the package keeps finding its models.
TEST_F(CacheManagerTest, PackageFolderWithIncompleteCopyInTheCacheStaysReal) {
    // The cache copy made below is incomplete in two ways: its encoder has 2 bytes instead of 4
    // and its decoder is missing.
    makeFile(manager->speechPackageModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3/encoder.bin"), "full");
    makeFile(manager->speechPackageModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3/decoder.bin"), "full");
    makeFile(manager->parakeetModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3/encoder.bin"), "fu");
    const QStringList packageBefore = treeListing(package());

    manager->setupCacheDirectory();

    EXPECT_EQ(treeListing(package()), packageBefore);
    EXPECT_FALSE(MurmelaCacheManager::isSymbolicLink(package()));
    EXPECT_TRUE(log.contains(QStringLiteral("Skipping Models - already exists at destination")));
    // The migration leaves Models behind, so the link step still finds content, cannot clear the
    // folder and reports an error instead of forcing the link.
    EXPECT_TRUE(log.contains(QStringLiteral("Directory %1 has content, migrating before symlink creation").arg(package())));
    EXPECT_TRUE(hasErrorContaining(QStringLiteral("Failed to remove existing directory for symlink: ")));
    EXPECT_TRUE(healthReport(QStringLiteral("startup"))
                    .contains(QStringLiteral("[CACHE] SDK symlink %1: real directory (not migrated)").arg(package())));
}

TEST_F(CacheManagerTest, LinkStepMovesLeftoverContentOrDropsAnEffectivelyEmptyFolder) {
    // Only hidden files and empty folders: removed, then linked.
    makeFile(package() + QStringLiteral("/.DS_Store"), "x");
    makeDir(package() + QStringLiteral("/Models/empty"));
    // The link step is called without the rest of setup, so the folder that the link points to has
    // to be made by hand.
    makeDir(manager->parakeetDirectory());
    manager->linkSpeechPackageFolder();
    EXPECT_TRUE(log.contains(QStringLiteral("Removed empty directory to create symlink: ") + package()));
    EXPECT_TRUE(MurmelaCacheManager::isSymbolicLink(package()));
    // The hidden file is dropped and not moved. In a full setup the migration runs earlier and
    // carries hidden entries over, so what this step discards is what remains after that.
    EXPECT_FALSE(entryExists(manager->parakeetDirectory() + QStringLiteral("/.DS_Store")));

    // Real content: moved into the cache (or dropped where a complete copy is
    // already there), then linked.
    ASSERT_EQ(::unlink(QFile::encodeName(package()).constData()), 0);
    makeFile(package() + QStringLiteral("/Models/silero-vad/vad.bin"), "vad");
    makeFile(package() + QStringLiteral("/extra.json"), "{}");
    // The same contents are already in the cache, so the package's extra.json counts as a complete
    // duplicate. It does not block the removal of the folder.
    makeFile(manager->parakeetDirectory() + QStringLiteral("/extra.json"), "{}");
    log.clear();
    manager->linkSpeechPackageFolder();
    EXPECT_TRUE(log.contains(QStringLiteral("Directory %1 has content, migrating before symlink creation").arg(package())));
    EXPECT_TRUE(log.contains(QStringLiteral("Migrated remaining content and removed directory: ") + package()));
    EXPECT_TRUE(MurmelaCacheManager::isSymbolicLink(package()));
    // The model file had no counterpart in the cache, so it must have been moved before its folder
    // was removed.
    EXPECT_EQ(readFileBytes(manager->parakeetDirectory() + QStringLiteral("/Models/silero-vad/vad.bin")), "vad");
}

// The rule behind the table: hidden entries do not count, even a hidden folder with files in it,
// and folders holding nothing else do not count either. A visible file at any depth or a link
// makes the folder non-empty.
TEST_F(CacheManagerTest, EffectivelyEmptyFolders) {
    struct Case {
        const char* label;
        std::function<void(const QString& folder)> build;
        bool empty;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const QString&) {}, true},
        {"hidden file", [](const QString& f) { makeFile(f + QStringLiteral("/.DS_Store")); }, true},
        {"empty sub-folders", [](const QString& f) { makeDir(f + QStringLiteral("/a/b")); }, true},
        {"hidden file deep down", [](const QString& f) { makeFile(f + QStringLiteral("/a/b/.hidden")); }, true},
        {"hidden folder with content", [](const QString& f) { makeFile(f + QStringLiteral("/.cache/x.bin")); }, true},
        {"file", [](const QString& f) { makeFile(f + QStringLiteral("/model.bin")); }, false},
        {"file deep down", [](const QString& f) { makeFile(f + QStringLiteral("/a/b/model.bin")); }, false},
        {"link to a folder", [](const QString& f) { makeLink(QStringLiteral("/"), f + QStringLiteral("/root")); }, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new numbered folder for each case keeps the contents of one case from changing the
        // answer of the next.
        const QString folder = sandbox.path() + QStringLiteral("/empty-") + QString::number(index++);
        makeDir(folder);
        c.build(folder);
        EXPECT_EQ(MurmelaCacheManager::isEffectivelyEmpty(folder), c.empty);
    }
}

TEST_F(CacheManagerTest, FileWhereAFolderBelongsIsLeftAndReported) {
    // Setup has to leave this file alone, since it cannot know what it is. The obstacle is not
    // counted as a failed creation, but it does appear in the health report.
    makeFile(root() + QStringLiteral("/mlx"), "not a folder");

    manager->setupCacheDirectory();

    EXPECT_EQ(readFileBytes(manager->mlxDirectory()), QByteArray("not a folder"));
    EXPECT_FALSE(log.contains(QStringLiteral("Created directory: ") + manager->mlxDirectory()));
    const QString report = healthReport(QStringLiteral("startup"));  // no failure in the context
    EXPECT_TRUE(report.contains(QStringLiteral("[CACHE] ") + manager->mlxDirectory() + QStringLiteral(": NOT A DIRECTORY")))
        << report.toStdString();
}

// A regular file stands where the cache's parent folder (~/.cache) must be, so
// no cache folder can be created at all.
TEST_F(CacheManagerTest, FoldersThatCannotBeCreatedAreCountedAndReported) {
    makeFile(home + QStringLiteral("/.cache"), "in the way");

    manager->setupCacheDirectory();

    const QStringList failed = messagesStartingWith(QStringLiteral("Failed to create directory "));
    // The root and the four folders below it fail separately, which makes five: one failure does
    // not stop the remaining attempts. The check is fatal because the first entry is read next.
    ASSERT_EQ(failed.size(), 5);
    EXPECT_TRUE(failed[0].startsWith(QStringLiteral("Failed to create directory ") + root() + QStringLiteral(": ")));
    // ENOTDIR is the system's answer when a part of the path, here ~/.cache, is a file. The reason
    // has to reach the message.
    EXPECT_TRUE(failed[0].contains(QString::fromLocal8Bit(std::strerror(ENOTDIR)))) << failed[0].toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Cache setup could not create 5 directory(ies)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Cache setup complete at ") + root()));
    // The number of failures becomes part of the context, so the report's heading already shows
    // that setup was incomplete.
    const QString report = healthReport(QStringLiteral("startup, 5 directory(ies) not created"));
    EXPECT_TRUE(report.startsWith(QStringLiteral("[CACHE] ") + root() + QStringLiteral(": missing\n")))
        << report.toStdString();
    // The link is still made; its destination is simply not there.
    EXPECT_TRUE(report.contains(QStringLiteral("symlink to %1 (TARGET MISSING)").arg(manager->parakeetDirectory())));

    const QString engine = engineLog();
    // The failure also goes to the engine log, with the name of the method that met it.
    EXPECT_TRUE(engine.contains(QStringLiteral("createDirectories(_:) - [CACHE] createDirectory FAILED ") + root() +
                                QStringLiteral(": ")));
    EXPECT_TRUE(engine.contains(QStringLiteral("[CACHE HEALTH] context=startup, 5 directory(ies) not created\n")));
}

// A cache root in which nothing can be created. Permission bits do not stop
// root, so when the tests run as root the cache root is a link to a sysfs
// folder, where the kernel refuses new files and folders to everyone.
TEST_F(CacheManagerTest, ReadOnlyCacheRoot) {
    QString unwritable;
    if (::geteuid() != 0) {
        unwritable = sandbox.path() + QStringLiteral("/read-only");
        makeDir(unwritable);
        // Mode 0555 allows listing and entering the folder but not creating anything in it.
        ASSERT_EQ(::chmod(QFile::encodeName(unwritable).constData(), 0555), 0);
    } else {
        unwritable = QStringLiteral("/sys/kernel");
    }
    // Tries the condition directly instead of trusting the mode or the path: if a folder can be
    // created here after all, the test would prove nothing and is skipped.
    if (!QFileInfo(unwritable).isDir() || QDir(unwritable).mkdir(QStringLiteral("murmela-probe")))
        GTEST_SKIP() << "no folder here refuses new entries";
    makeLink(unwritable, root());

    manager->setupCacheDirectory();

    // The root exists through the link, so it is not among the failures; the four folders inside
    // it are.
    EXPECT_EQ(messagesStartingWith(QStringLiteral("Failed to create directory ")).size(), 4);
    EXPECT_TRUE(log.contains(QStringLiteral("Cache setup could not create 4 directory(ies)")));
    const QString report = healthReport(QStringLiteral("startup, 4 directory(ies) not created"));
    // The text stops before the error number, because an ordinary read-only folder and a sysfs
    // folder may refuse with different errors.
    EXPECT_TRUE(report.startsWith(QStringLiteral("[CACHE] ") + root() + QStringLiteral(": NOT WRITABLE (POSIX ")))
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("[CACHE] ") + manager->whisperDirectory() + QStringLiteral(": missing")));
}

TEST_F(CacheManagerTest, HealthReportStates) {
    manager->setupCacheDirectory();
    // A folder in the probe's place makes the probe's final rename fail.
    makeDir(manager->whisperDirectory() + QStringLiteral("/.murmela-write-probe/x"));
    // An older layout's link whose destination is gone; setup leaves it alone.
    ASSERT_EQ(::unlink(QFile::encodeName(package()).constData()), 0);
    const QString gone = home + QStringLiteral("/old-models");
    // The first setup made a valid link here, so it is removed above and replaced by one whose
    // target was never created.
    makeLink(gone, package());
    log.clear();

    // An existing link is accepted whatever it points to. Setup does not redirect it to the cache;
    // the health report is what reveals the missing target.
    manager->setupCacheDirectory();
    EXPECT_TRUE(log.contains(QStringLiteral("Symlink already exists at ") + package()));
    EXPECT_EQ(linkTarget(package()), gone);

    const QString report = healthReport(QStringLiteral("startup"));
    EXPECT_TRUE(report.contains(QStringLiteral("[CACHE] %1: NOT WRITABLE (POSIX %2: %3)")
                                    .arg(manager->whisperDirectory())
                                    .arg(EISDIR)
                                    .arg(QString::fromLocal8Bit(std::strerror(EISDIR)))))
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("[CACHE] SDK symlink %1: symlink to %2 (TARGET MISSING)").arg(package(), gone)));

    // Any caller can ask for the report with its own occasion.
    ASSERT_EQ(::unlink(QFile::encodeName(package()).constData()), 0);
    // With the link deleted and no setup run since, the report has to say that it is missing, and
    // asking for a report must not repair it.
    manager->logCacheHealth(QStringLiteral("parakeet download failed"));
    EXPECT_TRUE(healthReport(QStringLiteral("parakeet download failed"))
                    .contains(QStringLiteral("[CACHE] SDK symlink %1: missing").arg(package())));
    EXPECT_TRUE(engineLog().contains(QStringLiteral("[CACHE HEALTH] context=parakeet download failed\n")));
}

// Moves between file systems cannot rename: the tree is copied, checked and
// only then deleted at its old place.
class CrossDeviceCacheTest : public CacheManagerTest {
protected:
    // The base set-up runs first because it provides home, whose device number is compared here.
    // Skipping inside SetUp() keeps the test body from running.
    void SetUp() override {
        CacheManagerTest::SetUp();
        otherVolume = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/murmela-cache-test-XXXXXX"));
        struct stat a {};
        struct stat b {};
        // The validity check comes first, so path() is used only for a folder that was really
        // created. Equal device numbers mean one file system, where a rename would work and the
        // copy would go untested.
        if (!otherVolume->isValid() || ::stat(QFile::encodeName(home).constData(), &a) != 0 ||
            ::stat(QFile::encodeName(otherVolume->path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
        // Only the caches root moves to the other volume. The old Whisper folder is then there,
        // while the cache root stays under home, so the migration has to cross between them.
        caches = otherVolume->path();
        rebuildManager();
    }
    std::unique_ptr<QTemporaryDir> otherVolume;
};

TEST_F(CrossDeviceCacheTest, MovesAcrossFileSystemsByCopyThenDelete) {
    const QString source = manager->legacyWhisperCacheDirectory();
    const QString model = source + QStringLiteral("/openai_whisper-tiny");
    // The listing holds the contents of the files, so comparing listings later checks these 300000
    // bytes as well as the names.
    makeFile(model + QStringLiteral("/AudioEncoder.mlmodelc/weights/weight.bin"), QByteArray(300000, 'w'));
    makeFile(model + QStringLiteral("/config.json"), "{\"n\":1}");
    // A relative link must arrive with the same text and still be a link; following it while
    // copying would turn it into a second copy of config.json.
    makeLink(QStringLiteral("config.json"), model + QStringLiteral("/latest.json"));
    // The mode is set explicitly so that the check does not depend on the umask. Listings do not
    // show permissions, so they are compared separately after the move.
    ASSERT_EQ(::chmod(QFile::encodeName(model + QStringLiteral("/config.json")).constData(), 0640), 0);
    const QStringList before = treeListing(model);

    manager->setupCacheDirectory();

    const QString moved = manager->whisperDirectory() + QStringLiteral("/openai_whisper-tiny");
    EXPECT_EQ(treeListing(moved), before);
    EXPECT_EQ(permissionBits(moved + QStringLiteral("/config.json")), 0640);
    EXPECT_TRUE(QFileInfo(moved + QStringLiteral("/latest.json")).isSymLink());
    EXPECT_FALSE(entryExists(source));
    EXPECT_TRUE(log.contains(QStringLiteral("Migrated: openai_whisper-tiny")));
    EXPECT_TRUE(log.contains(QStringLiteral("Removed empty legacy directory: ") + source));
    // Hidden entries are included, so a temporary copy left beside the finished model would be
    // noticed.
    EXPECT_EQ(QDir(manager->whisperDirectory()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("openai_whisper-tiny")});
}

TEST_F(CrossDeviceCacheTest, FailedCopyLeavesTheOriginalAndNoPartialCopy) {
    const QString source = manager->legacyWhisperCacheDirectory();
    const QString model = source + QStringLiteral("/openai_whisper-small");
    makeFile(model + QStringLiteral("/a.bin"), "a");
    // A pipe cannot be copied, so the copy fails part way.
    ASSERT_EQ(::mkfifo(QFile::encodeName(model + QStringLiteral("/b.pipe")).constData(), 0600), 0);
    makeFile(model + QStringLiteral("/c.bin"), "c");
    const QStringList before = treeListing(model);

    manager->setupCacheDirectory();

    // The source may be deleted only after a complete copy, so a failure has to leave it whole,
    // pipe included.
    EXPECT_EQ(treeListing(model), before);
    EXPECT_TRUE(hasErrorContaining(QStringLiteral("Failed to migrate legacy Library/Caches Whisper cache: ")));
    // Nothing of the failed copy may remain, hidden or visible. A partial folder under the model's
    // name would make the next launch treat that name as taken and skip the move.
    EXPECT_TRUE(QDir(manager->whisperDirectory()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

}  // namespace
