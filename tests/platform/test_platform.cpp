/*
 * Exercises the platform layer on real files: settings kept as JSON, the XDG folders, the
 * autostart entry, the SQLite store, sounds and the choice of window platform. Many tests work in
 * a temporary folder of their own, while those for standard folders and login items take their
 * expected paths from XDG variables, which the run must have set. What was written is often
 * checked through a second object on the same file or through the raw bytes, so a value held only
 * in memory can't pass. The umask helper and its case table serve both the settings file and the
 * store. Sound tests compare a running count before and after, and wait for the queue to be idle
 * before they read it.
 */
#include "platform/desktop_session.h"
#include "platform/login_items.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/sound_output.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// ---- user defaults ----------------------------------------------------------

TEST(UserDefaults, RegisteredDefaultsAnswerReadsButAreNeverWritten) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.json");
    {
        // The inner scope ends this object before the file is read, so the checks below see what
        // reached the disk.
        UserDefaults defaults(path);
        defaults.registerDefaults({{QStringLiteral("idleUnloadEnabled"), false},
                                   {QStringLiteral("nonBlockingStopEnabled"), true}});
        EXPECT_FALSE(defaults.boolForKey(QStringLiteral("idleUnloadEnabled")));
        EXPECT_TRUE(defaults.boolForKey(QStringLiteral("nonBlockingStopEnabled")));
        EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("nonBlockingStopEnabled")));
        defaults.setBool(QStringLiteral("idleUnloadEnabled"), true);
        EXPECT_TRUE(defaults.boolForKey(QStringLiteral("idleUnloadEnabled")));
    }
    const QByteArray file = readFileBytes(path);
    EXPECT_TRUE(file.contains("idleUnloadEnabled"));
    // Were a registered value written out, it would look like the user's choice, and a later
    // change of the built-in default would no longer reach that user.
    EXPECT_FALSE(file.contains("nonBlockingStopEnabled"));
    UserDefaults reopened(path);
    EXPECT_TRUE(reopened.boolForKey(QStringLiteral("idleUnloadEnabled")));
    // The reopened object has no registrations, so a key that was merely registered before has
    // nothing left to answer with.
    EXPECT_FALSE(reopened.object(QStringLiteral("nonBlockingStopEnabled")).isValid());
}

TEST(UserDefaults, AKeyReadsTheStoredValueThenTheRegisteredOneThenItsOwnFallback) {
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + QStringLiteral("/settings.json"));
    // A key carries its name and its fallback. Without a second argument the fallback is false for
    // a Boolean and an empty string for text.
    static constexpr SettingKey<bool> onByDefault{"onByDefault", true};
    static constexpr SettingKey<bool> offByDefault{"offByDefault"};
    static constexpr SettingKey<QString> named{"named", "rightCommand"};
    static constexpr SettingKey<QString> free{"free"};

    // Nothing stored or registered: each key's own fallback.
    EXPECT_TRUE(defaults.value(onByDefault));
    EXPECT_FALSE(defaults.value(offByDefault));
    EXPECT_EQ(defaults.value(named), QStringLiteral("rightCommand"));
    EXPECT_EQ(defaults.value(free), QString());

    // A registered value answers before the fallback, a stored one before both.
    defaults.registerDefaults({{onByDefault, false}, {named, QStringLiteral("fn")}});
    // The layers of onByDefault alternate: fallback true, registered false, stored true. Each
    // added layer therefore flips the answer and shows which one was read.
    EXPECT_FALSE(defaults.value(onByDefault));
    EXPECT_EQ(defaults.value(named), QStringLiteral("fn"));
    defaults.setBool(onByDefault, true);
    defaults.setBool(offByDefault, true);
    defaults.setString(free, QStringLiteral("Kubernetes, Grafana"));
    EXPECT_TRUE(defaults.value(onByDefault));
    EXPECT_TRUE(defaults.value(offByDefault));
    EXPECT_EQ(defaults.value(free), QStringLiteral("Kubernetes, Grafana"));
    // A value of the wrong type counts as absent.
    defaults.setString(offByDefault, QStringLiteral("yes"));
    // The text "yes" has replaced the true stored above. As nothing is registered for this key,
    // the read goes on to the key's fallback, false.
    EXPECT_FALSE(defaults.value(offByDefault));

    // The key stands for its name: in the file and in the change notices.
    EXPECT_TRUE(defaults.hasStoredValue(QStringLiteral("free")));
    EXPECT_TRUE(QStringLiteral("free") == free);
    // The whole name is compared, so a longer name with the same beginning doesn't match.
    EXPECT_FALSE(QStringLiteral("freedom") == free);
}

TEST(UserDefaults, ValuesKeepTheirTypeAcrossLaunches) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.json");
    {
        UserDefaults defaults(path);
        defaults.setBool(QStringLiteral("flag"), false);
        defaults.setString(QStringLiteral("engine"), QStringLiteral("whisperkit"));
        // Text that looks like a Boolean has to stay text: after the reopening, a Boolean read of
        // it gives nullopt and not true.
        defaults.setString(QStringLiteral("looksBoolean"), QStringLiteral("true"));
        defaults.setInteger(QStringLiteral("tab"), 3);
    }
    UserDefaults defaults(path);
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("flag")), std::optional<bool>(false));
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("looksBoolean")), std::nullopt);
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("engine")), std::optional<QString>(QStringLiteral("whisperkit")));
    // A stored Boolean isn't turned into text either. integerForKey returns a plain number, so for
    // an absent key it answers 0 where the string read can say nullopt.
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("flag")), std::nullopt);
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("tab")), 3);
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("absent")), 0);
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("absent")), std::nullopt);
}

// A hand-edited file can hold a value of another type than the setting's:
// it reads as if nothing were stored, so the default applies, and the log
// says so once.
TEST(UserDefaults, AValueOfTheWrongTypeCountsAsAbsentAndIsLoggedOnce) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.json");
    // Nine keys hold a value of the wrong type and four a good one. The wrong ones include near
    // misses: "true" in quotes, the number 1 for a Boolean, and null.
    ASSERT_TRUE(writeFileBytes(path, R"({
        "recordingModeHold": "maybe",
        "soundFeedbackEnabled": "true",
        "skipPreviewEnabled": 1,
        "historyEnabled": [true],
        "autoCorrectEnabled": null,
        "pendingTab": "third",
        "levelGain": {"x": 1},
        "selectedTranscriptionEngine": false,
        "customVocabulary": ["a", "b"],
        "goodBoolean": false,
        "goodInteger": 3,
        "goodDouble": 0.5,
        "goodString": "whisperkit"
    })"));
    // The capture starts before the settings are loaded, so a message written during loading would
    // count as well.
    SystemLogCapture log;
    UserDefaults defaults(path);
    defaults.registerDefaults({{QStringLiteral("soundFeedbackEnabled"), true},
                               {QStringLiteral("pendingTab"), 2},
                               {QStringLiteral("levelGain"), 1.5},
                               {QStringLiteral("customVocabulary"), QStringLiteral("Murmela")}});
    // The second round repeats the reads to show that the answers stay the same and that no key is
    // logged again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Nothing is registered for this key, so the caller's own fallback decides: true here and
        // false on the next line.
        EXPECT_TRUE(defaults.boolForKey(QStringLiteral("recordingModeHold"), true));
        EXPECT_FALSE(defaults.boolForKey(QStringLiteral("recordingModeHold")));
        EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("recordingModeHold")), std::nullopt);
        EXPECT_TRUE(defaults.boolForKey(QStringLiteral("soundFeedbackEnabled")));
        // A registered value counts as present. The stored "true" in quotes is passed over, and
        // the Boolean comes from the registered default.
        EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("soundFeedbackEnabled")), std::optional<bool>(true));
        EXPECT_TRUE(defaults.boolForKey(QStringLiteral("skipPreviewEnabled"), true));
        EXPECT_TRUE(defaults.boolForKey(QStringLiteral("historyEnabled"), true));
        EXPECT_TRUE(defaults.boolForKey(QStringLiteral("autoCorrectEnabled"), true));
        EXPECT_EQ(defaults.integerForKey(QStringLiteral("pendingTab")), 2);
        EXPECT_EQ(defaults.doubleForKey(QStringLiteral("levelGain")), 1.5);
        EXPECT_EQ(defaults.stringForKey(QStringLiteral("selectedTranscriptionEngine")), std::nullopt);
        EXPECT_EQ(defaults.stringForKey(QStringLiteral("customVocabulary")),
                  std::optional<QString>(QStringLiteral("Murmela")));
        // Values of the right type read as they are, and say nothing.
        EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("goodBoolean")), std::optional<bool>(false));
        EXPECT_FALSE(defaults.boolForKey(QStringLiteral("goodBoolean"), true));
        EXPECT_EQ(defaults.integerForKey(QStringLiteral("goodInteger")), 3);
        EXPECT_EQ(defaults.doubleForKey(QStringLiteral("goodDouble")), 0.5);
        EXPECT_EQ(defaults.stringForKey(QStringLiteral("goodString")), std::optional<QString>(QStringLiteral("whisperkit")));
        // Numbers are an exception to the strict types: the integer 3 can be read as the text "3",
        // while the Boolean and the array above give no text of their own.
        EXPECT_EQ(defaults.stringForKey(QStringLiteral("goodInteger")), std::optional<QString>(QStringLiteral("3")));
    }
    const QStringList lines = log.messages(QStringLiteral("Settings"));
    const QStringList wrong = {QStringLiteral("recordingModeHold"),   QStringLiteral("soundFeedbackEnabled"),
                               QStringLiteral("skipPreviewEnabled"),  QStringLiteral("historyEnabled"),
                               QStringLiteral("autoCorrectEnabled"),  QStringLiteral("pendingTab"),
                               QStringLiteral("levelGain"),           QStringLiteral("selectedTranscriptionEngine"),
                               QStringLiteral("customVocabulary")};
    // The total and the counts per key work together: nine lines, one for each of the nine keys,
    // leave no room for a message about a good key.
    EXPECT_EQ(lines.size(), wrong.size()) << lines.join(QLatin1Char('\n')).toStdString();
    // The space after the key ends the match, so a key that is the beginning of a longer one can't
    // be credited with the longer one's line.
    for (const QString& key : wrong)
        EXPECT_EQ(lines.filter(QStringLiteral("setting ") + key + QLatin1Char(' ')).size(), 1) << key.toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("\"maybe\", which is not a Boolean")).size(), 1)
        << lines.join(QLatin1Char('\n')).toStdString();
    // The value stays in the file as the user wrote it until a new one is set;
    // a new value of the wrong type is told again.
    EXPECT_TRUE(readFileBytes(path).contains("maybe"));
    defaults.setBool(QStringLiteral("recordingModeHold"), false);
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("recordingModeHold"), true));
    defaults.setString(QStringLiteral("recordingModeHold"), QStringLiteral("often"));
    // Cleared after both writes and before the read, so the single message counted below comes
    // from reading the new wrong value.
    log.clear();
    EXPECT_TRUE(defaults.boolForKey(QStringLiteral("recordingModeHold"), true));
    EXPECT_EQ(log.messages(QStringLiteral("Settings")).size(), 1);
}

TEST(UserDefaults, ChangeSignalFiresForWritesAndRealRemovalsOnly) {
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + QStringLiteral("/settings.json"));
    QSignalSpy spy(&defaults, &UserDefaults::changed);
    defaults.setString(QStringLiteral("a"), QStringLiteral("x"));
    defaults.removeObject(QStringLiteral("a"));
    defaults.removeObject(QStringLiteral("a"));  // nothing stored: no signal
    // Three calls give two signals: the write and the first removal. The signal's first argument
    // is the key.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("a"));
}

namespace {
// Runs `body` under `mask`, then puts the process's umask back.
void underUmask(mode_t mask, const std::function<void()>& body) {
    // The umask belongs to the whole process, so it must be put back before other tests create
    // files. A failed ASSERT inside a lambda passed as body leaves just that lambda, and the old
    // mask is still restored.
    const mode_t previous = umask(mask);
    body();
    umask(previous);
}
struct PrivacyCase {
    mode_t umask;
    bool existing;  // a 0644 file in a 0755 folder is already there
};
// A file created with the usual mode 0666 ends up as 0644 under mask 022 and stays 0666 under mask
// 000. Neither mask yields 0600 by itself, so the code under test has to ask for it.
const std::vector<PrivacyCase> kPrivacyCases = {{022, false}, {000, false}, {022, true}, {000, true}};
}  // namespace

TEST(UserDefaults, TheSettingsFileAndItsFolderArePrivate) {
    for (const PrivacyCase& c : kPrivacyCases) {
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/be.corvane.murmela");
        const QString path = folder + QStringLiteral("/settings.json");
        underUmask(c.umask, [&] {
            if (c.existing) {
                ASSERT_TRUE(writeFileBytes(path, "{\"kept\": true}\n"));
                // chmod isn't subject to the umask, so the loose starting modes are exact in each
                // case.
                ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0755), 0);
                ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0644), 0);
            }
            UserDefaults defaults(path);
            defaults.setBool(QStringLiteral("historyEnabled"), true);
            defaults.setString(QStringLiteral("customVocabulary"), QStringLiteral("Murmela"));
            // Checked after two writes, so a save that replaces the file has to keep the tight
            // mode too.
            EXPECT_EQ(permissionBits(path), 0600) << c.umask << c.existing;
            EXPECT_EQ(permissionBits(folder), 0700) << c.umask << c.existing;
            // The old key reads true exactly when the file existed beforehand, which shows that
            // tightening the modes didn't cost its content.
            EXPECT_EQ(defaults.boolForKey(QStringLiteral("kept")), c.existing);
        });
        UserDefaults reopened(path);
        EXPECT_EQ(reopened.stringForKey(QStringLiteral("customVocabulary")), std::optional<QString>(QStringLiteral("Murmela")));
    }
}

TEST(UserDefaults, AnUnreadableFileIsKeptAsideBeforeAnythingIsWritten) {
    // One folder for all cases: backups made within the same second keep
    // distinct names.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.json");
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* reason;
    };
    // The first case has NUL bytes, at which a QByteArray made from a bare literal would stop,
    // hence the explicit length. The last is valid JSON and is still refused, because settings
    // need an object at the top.
    const std::vector<Case> cases = {
        {"garbage", QByteArray("\x89PNG\r\n\x1a\n\0\0garbage", 16), "is not JSON"},
        {"empty", QByteArray(), "is empty"},
        {"blank", QByteArray(" \n\t\n"), "is empty"},
        {"truncated", QByteArray("{\n  \"hasCompletedOnboarding\": true,\n  \"launchAtLo"), "is not JSON"},
        {"array", QByteArray("[\"hasCompletedOnboarding\", true]\n"), "holds no settings object"},
    };
    QStringList backups;
    for (const Case& c : cases) {
        ASSERT_TRUE(writeFileBytes(path, c.bytes)) << c.name;
        // A new capture for each case, set up before the load, so the one error expected below
        // belongs to this file.
        SystemLogCapture log;
        UserDefaults defaults(path);
        const std::optional<QString> backup = defaults.unreadableBackupPath();
        ASSERT_TRUE(backup) << c.name;
        EXPECT_EQ(QFileInfo(*backup).absolutePath(), dir.path()) << c.name;
        EXPECT_TRUE(QFileInfo(*backup).fileName().startsWith(QStringLiteral("settings.json.unreadable-"))) << c.name;
        EXPECT_FALSE(backups.contains(*backup)) << c.name << " overwrote an earlier backup";
        backups << *backup;
        EXPECT_EQ(readFileBytes(*backup), c.bytes) << c.name;
        EXPECT_EQ(permissionBits(*backup), 0600) << c.name;
        const QStringList errors = log.messages(QStringLiteral("Settings"));
        ASSERT_EQ(errors.size(), 1) << c.name;
        // The message has to name both the backup and the reason, so that a reader of the log can
        // find the old file and learn why it was set aside.
        EXPECT_TRUE(errors.first().contains(*backup) && errors.first().contains(QLatin1String(c.reason)))
            << errors.first().toStdString();
        // The program goes on with fresh settings; writing them leaves the backup alone.
        EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("hasCompletedOnboarding"))) << c.name;
        defaults.setBool(QStringLiteral("launchAtLogin"), true);
        EXPECT_EQ(readFileBytes(*backup), c.bytes) << c.name;
        // Another object reads the setting back, so the fresh file at the original path must be
        // complete and readable again.
        EXPECT_TRUE(UserDefaults(path).boolForKey(QStringLiteral("launchAtLogin"))) << c.name;
    }
    for (const QString& backup : backups) EXPECT_TRUE(QFile::exists(backup)) << backup.toStdString();

    // A readable file, or none, is no reason for a backup.
    ASSERT_TRUE(writeFileBytes(path, "{\"hasCompletedOnboarding\": true}\n"));
    for (const QString& file : {path, dir.path() + QStringLiteral("/absent.json")}) {
        UserDefaults readable(file);
        EXPECT_FALSE(readable.unreadableBackupPath()) << file.toStdString();
    }
    // Five backups and settings.json make six files. A seventh would mean a needless backup, or
    // that opening absent.json had created it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), backups.size() + 1);
}

TEST(UserDefaults, StandardFileLivesInTheConfigFolder) {
    EXPECT_EQ(UserDefaults::standardFilePath(),
              qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/be.corvane.murmela/settings.json"));
}

// ---- folders ---------------------------------------------------------------

TEST(SystemPaths, FollowTheXdgVariables) {
    EXPECT_EQ(SystemPaths::applicationSupportDirectory(),
              qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/be.corvane.murmela"));
    // Unlike the application support folder above, this one is the bare XDG folder with no
    // application name added.
    EXPECT_EQ(SystemPaths::cachesDirectory(), qEnvironmentVariable("XDG_CACHE_HOME"));
    EXPECT_EQ(SystemPaths::logsRoot(), std::optional<QString>(qEnvironmentVariable("XDG_STATE_HOME")));
    qputenv("XDG_DATA_HOME", "relative/ignored");
    // The XDG rules accept absolute paths only, so the relative value set above counts as unset
    // and the default under the home folder applies.
    EXPECT_EQ(SystemPaths::applicationSupportRoot(), QDir::homePath() + QStringLiteral("/.local/share"));
}

TEST(SystemPaths, TemporaryFolderIsPrivate) {
    const QString folder = SystemPaths::temporaryDirectory();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(folder.startsWith(QDir::tempPath()));
    // The system's temporary folder is normally shared by the accounts of a machine, so the mode
    // of this folder is what keeps its files private.
    EXPECT_EQ(permissionBits(folder), 0700);
}

TEST(SystemPaths, TemporaryFolderRefusesAPlantedLink) {
    // Someone made our preferred name a link to a folder of theirs: use another.
    QTemporaryDir elsewhere;
    const QString preferred = QDir::tempPath() + QStringLiteral("/murmela-") + QString::number(geteuid());
    // The name must be free or creating the link fails. The first call clears a real folder, such
    // as one an earlier call may have made, and the second a link or plain file.
    QDir(preferred).removeRecursively();
    QFile::remove(preferred);
    ASSERT_TRUE(QFile::link(elsewhere.path(), preferred));
    const QString folder = SystemPaths::temporaryDirectory();
    EXPECT_FALSE(folder.isEmpty());
    EXPECT_NE(folder, preferred);
    EXPECT_EQ(permissionBits(folder), 0700);
    // This removes the link and not the folder it points to, which frees the preferred name for
    // later calls.
    QFile::remove(preferred);
}

// ---- login items -----------------------------------------------------------

TEST(LoginItems, EnablingWritesTheAutostartEntryAndDisablingRemovesIt) {
    const QString path = LoginItems::autostartFilePath();
    EXPECT_EQ(path, qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/be.corvane.murmela.desktop"));
    // The test starts from off, so the run's config folder must not hold an autostart entry from
    // elsewhere.
    EXPECT_FALSE(LoginItems::isEnabled());
    QString error;
    ASSERT_TRUE(LoginItems::setEnabled(true, &error)) << error.toStdString();
    EXPECT_TRUE(LoginItems::isEnabled());
    const QByteArray entry = readFileBytes(path);
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    // The line break in front ties each key to the start of a line. Without it, TryExec= would
    // satisfy the check for Exec= below.
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    EXPECT_TRUE(entry.contains("\nExec="));
    ASSERT_TRUE(LoginItems::setEnabled(false, &error));
    // Switching off deletes the entry, so no file marked as disabled stays behind.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(LoginItems::isEnabled());
    EXPECT_TRUE(LoginItems::setEnabled(false, &error));  // already off
}

TEST(LoginItems, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
    // A desktop can switch an entry off and leave the file in place, with either of two keys. The
    // file's existence is therefore not enough for isEnabled(): it has to look inside. The second
    // write replaces the first, so each key is tried alone.
    ASSERT_TRUE(writeFileBytes(LoginItems::autostartFilePath(), "[Desktop Entry]\nType=Application\nExec=murmela\nHidden=true\n"));
    EXPECT_FALSE(LoginItems::isEnabled());
    ASSERT_TRUE(writeFileBytes(LoginItems::autostartFilePath(),
                               "[Desktop Entry]\nType=Application\nExec=murmela\nX-GNOME-Autostart-enabled=false\n"));
    EXPECT_FALSE(LoginItems::isEnabled());
}

// ---- the store -------------------------------------------------------------

namespace {
// The version can be varied on its own, which lets a test build a store that differs from the
// expected one in nothing else.
PersistentSchema testSchema(const QString& version = QStringLiteral("1.0.0")) {
    return PersistentSchema{version,
                            {PersistentEntity{QStringLiteral("Item"),
                                              {{QStringLiteral("id"), QStringLiteral("TEXT"), false, true},
                                               {QStringLiteral("text"), QStringLiteral("TEXT")},
                                               {QStringLiteral("note"), QStringLiteral("TEXT"), true}}}}};
}
// Digests let whole files be compared while a failed check prints 32 bytes and not the file.
QByteArray sha(const QString& path) { return QCryptographicHash::hash(readFileBytes(path), QCryptographicHash::Sha256); }
}  // namespace

TEST(ModelContainer, CreatesANewStoreAndReopensIt) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/history.store");
    QString error;
    {
        auto container = ModelContainer::open(testSchema(), path, &error);
        ASSERT_TRUE(container) << error.toStdString();
        // The query is declared after the container and so destroyed before it. Qt expects queries
        // to be gone when their database connection is removed.
        QSqlQuery query(container->database());
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO Item (id, text) VALUES ('1', 'hello')")));
    }
    // The first container is closed by now, so the row read below has to come from the file.
    auto container = ModelContainer::open(testSchema(), path, &error);
    ASSERT_TRUE(container) << error.toStdString();
    QSqlQuery query(container->database());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT text FROM Item")));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toString(), QStringLiteral("hello"));
}

TEST(ModelContainer, UnusableFilesAreRefusedAndLeftByteForByte) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
    };
    // The garbage is 30 bytes repeated 200 times, 6000 in all and well past SQLite's 100-byte
    // header. The other two are genuine stores made by open() itself: one differs in its version,
    // the other has the right version and a single column, so both properties must be checked.
    const std::vector<Case> cases = {
        {"garbage", [](const QString& p) { writeFileBytes(p, QByteArray("this is not a database at all\n").repeated(200)); }},
        {"other version",
         [](const QString& p) {
             QString e;
             ModelContainer::open(testSchema(QStringLiteral("2.0.0")), p, &e);
         }},
        {"other schema",
         [](const QString& p) {
             QString e;
             PersistentSchema other{QStringLiteral("1.0.0"),
                                    {PersistentEntity{QStringLiteral("Item"), {{QStringLiteral("id"), QStringLiteral("TEXT")}}}}};
             ModelContainer::open(other, p, &e);
         }},
    };
    for (const auto& c : cases) {
        const QString path = dir.path() + QLatin1Char('/') + QString::fromLatin1(c.name) + QStringLiteral(".store");
        c.make(path);
        // The results of make are not looked at inside the lambdas, so this is where a case that
        // produced no file stops the test.
        ASSERT_TRUE(QFile::exists(path)) << c.name;
        // Digest and modification time complement each other: the digest shows changed content,
        // the time a rewrite with the same bytes.
        const QByteArray before = sha(path);
        const QDateTime modified = QFileInfo(path).lastModified();
        QString error;
        EXPECT_FALSE(ModelContainer::open(testSchema(), path, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
        EXPECT_EQ(sha(path), before) << c.name;
        EXPECT_EQ(QFileInfo(path).lastModified(), modified) << c.name;
        // A journal beside the file would show that a write had been started on a store that was
        // to be refused.
        EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal"))) << c.name;
    }
}

TEST(ModelContainer, TellsWhetherItGaveTheFileTheSchemaAndKeepsItsMetadata) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/history.store");
    QString error;
    {
        auto created = ModelContainer::open(testSchema(), path, &error);
        ASSERT_TRUE(created) << error.toStdString();
        EXPECT_TRUE(created->wasCreated());
        // A missing key gives no value and leaves the error empty, which tells it apart from a
        // read that failed.
        EXPECT_FALSE(created->metadataValue(QStringLiteral("kept"), &error));
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_TRUE(created->setMetadataValue(QStringLiteral("kept"), QStringLiteral("[\"A.wav\"]"), &error));
        // Setting the same key again replaces its value. The reopened store below has to answer
        // with B.wav and not with the first entry.
        ASSERT_TRUE(created->setMetadataValue(QStringLiteral("kept"), QStringLiteral("[\"B.wav\"]"), &error));
    }
    {
        auto reopened = ModelContainer::open(testSchema(), path, &error);
        ASSERT_TRUE(reopened) << error.toStdString();
        EXPECT_FALSE(reopened->wasCreated());
        EXPECT_EQ(reopened->metadataValue(QStringLiteral("kept")), QStringLiteral("[\"B.wav\"]"));
    }
    // A file that lost its bytes is given the schema anew: what it held is
    // not in the store.
    ASSERT_TRUE(QFile::resize(path, 0));
    auto emptied = ModelContainer::open(testSchema(), path, &error);
    ASSERT_TRUE(emptied) << error.toStdString();
    // SQLite takes a zero-length file for a new, empty database and opens it without complaint.
    // This answer is how a caller learns that earlier content is gone although the file was there.
    EXPECT_TRUE(emptied->wasCreated());
    EXPECT_FALSE(emptied->metadataValue(QStringLiteral("kept")));
}

TEST(ModelContainer, ADamagedStoreIsMovedAsideWithItsJournalsAndKeptPrivate) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/history.store");
    // The store itself, SQLite's write-ahead log and its shared-memory index. The empty suffix
    // lets one loop treat all three alike.
    const QStringList suffixes{QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};
    // Each file starts with the marker and its own suffix, so the log of the first round begins
    // with "first-wal". A file that was swapped or overwritten later can be recognised by that.
    // The closing check makes sure that open() really refuses the result.
    const auto damage = [&](const QByteArray& marker) {
        for (const QString& suffix : suffixes) {
            ASSERT_TRUE(writeFileBytes(path + suffix, marker + suffix.toLatin1() + QByteArray(5000, 'x')));
            // The files start out at 0644, so the 0600 expected after the move can't simply be the
            // mode they were created with.
            ASSERT_EQ(chmod(QFile::encodeName(path + suffix).constData(), 0644), 0);
        }
        QString error;
        ASSERT_FALSE(ModelContainer::open(testSchema(), path, &error));
    };
    damage("first");
    QString error;
    const std::optional<QString> first = ModelContainer::moveAside(path, &error);
    ASSERT_TRUE(first) << error.toStdString();
    EXPECT_TRUE(QFileInfo(*first).fileName().startsWith(QStringLiteral("history.store.damaged-")))
        << first->toStdString();
    // The three files have to leave together. SQLite finds a log by the store's name, so one left
    // behind would sit beside the new store as if it belonged to it.
    for (const QString& suffix : suffixes) {
        EXPECT_FALSE(QFile::exists(path + suffix)) << suffix.toStdString();
        // SQLite rebuilds the shared-memory index when it looks at the
        // store; the store and its log are kept byte for byte.
        if (suffix != QLatin1String("-shm"))
            EXPECT_EQ(readFileBytes(*first + suffix), QByteArray("first") + suffix.toLatin1() + QByteArray(5000, 'x'))
                << suffix.toStdString();
        EXPECT_TRUE(QFile::exists(*first + suffix)) << suffix.toStdString();
        EXPECT_EQ(permissionBits(*first + suffix), 0600) << suffix.toStdString();
    }
    // A new store opens in its place.
    EXPECT_TRUE(ModelContainer::open(testSchema(), path, &error)) << error.toStdString();

    // Damaged again within the same second: a name of its own, nothing overwritten.
    ASSERT_TRUE(QFile::remove(path));
    damage("second");
    const std::optional<QString> second = ModelContainer::moveAside(path, &error);
    ASSERT_TRUE(second) << error.toStdString();
    // Different names alone don't prove that nothing was lost, so the markers are read as well:
    // the first backup still begins with "first", and the second has its own log.
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(readFileBytes(*first).startsWith("first"));
    EXPECT_TRUE(readFileBytes(*second + QStringLiteral("-wal")).startsWith("second-wal"));

    // Nothing to move: said, and nothing changes.
    EXPECT_FALSE(ModelContainer::moveAside(dir.path() + QStringLiteral("/absent.store"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ModelContainer, AStoreACrashLeftInTheMiddleOfASaveOpensAsAtItsLastSave) {
    QTemporaryDir dir;
    const QString live = dir.path() + QStringLiteral("/live.store");
    // This store is never opened while it is being written. It receives copies of the live files
    // taken in mid-transaction, which gives the state after a crash without ending the process.
    const QString crashed = dir.path() + QStringLiteral("/history.store");
    QString error;
    {
        auto container = ModelContainer::open(testSchema(), live, &error);
        ASSERT_TRUE(container) << error.toStdString();
        QSqlQuery query(container->database());
        // No transaction is open yet, so SQLite commits this row at once. It is the last save, the
        // one that has to survive.
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO Item (id, text) VALUES ('1', 'saved')")));
        // A save under way, large enough that SQLite has written into the
        // store and its journal: the files as a crash at this moment leaves them.
        ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA cache_size = 1")));
        QSqlDatabase db = container->database();
        ASSERT_TRUE(db.transaction());
        // 2000 rows of 200 characters are 400000 bytes of text, far more than the one-page cache
        // holds, so SQLite must write changed pages into the store before any commit. The ids run
        // from 2 to 2001 because 1 is taken.
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO Item (id, text) VALUES ('%1', '%2')")
                                       .arg(i + 2)
                                       .arg(QString(200, QLatin1Char('x')))));
        // An empty or absent journal would leave nothing to roll back, and the test would say
        // nothing about recovery. The check also relies on the container using a rollback journal,
        // as WAL mode keeps no such file.
        ASSERT_GT(QFileInfo(live + QStringLiteral("-journal")).size(), 0);
        ASSERT_TRUE(QFile::copy(live, crashed));
        // SQLite looks for the journal under the store's own name plus "-journal", so the copy has
        // to be renamed along with the store.
        ASSERT_TRUE(QFile::copy(live + QStringLiteral("-journal"), crashed + QStringLiteral("-journal")));
        // Ends the transaction on the live store before it is closed. The copies were taken
        // earlier and are not affected.
        db.rollback();
    }
    auto reopened = ModelContainer::open(testSchema(), crashed, &error);
    ASSERT_TRUE(reopened) << error.toStdString();
    // Recovery must not be mistaken for a fresh start: the store keeps its schema, and of 2001
    // rows the one committed row remains.
    EXPECT_FALSE(reopened->wasCreated());
    QSqlQuery query(reopened->database());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT text FROM Item")));
    QStringList texts;
    while (query.next()) texts << query.value(0).toString();
    EXPECT_EQ(texts, QStringList{QStringLiteral("saved")});
}

TEST(ModelContainer, TheStoreAndItsJournalsArePrivate) {
    for (const PrivacyCase& c : kPrivacyCases) {
        // Four privacy cases in two journal modes make eight stores, each in a folder of its own.
        for (const char* mode : {"DELETE", "WAL"}) {
            QTemporaryDir dir;
            const QString path = dir.path() + QStringLiteral("/history.store");
            underUmask(c.umask, [&] {
                QString error;
                if (c.existing) {
                    // The container is a temporary that closes at once, leaving a complete store
                    // to loosen to 0644. The open below then has to tighten an existing file, not
                    // just create a private one.
                    ASSERT_TRUE(ModelContainer::open(testSchema(), path, &error)) << error.toStdString();
                    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0644), 0);
                }
                auto container = ModelContainer::open(testSchema(), path, &error);
                ASSERT_TRUE(container) << error.toStdString();
                EXPECT_EQ(permissionBits(path), 0600) << c.umask << c.existing << mode;
                QSqlDatabase db = container->database();
                QSqlQuery query(db);
                ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA journal_mode=%1").arg(QLatin1String(mode))));
                ASSERT_TRUE(query.next());
                ASSERT_EQ(query.value(0).toString().toUpper(), QLatin1String(mode));
                query.finish();
                // Inside a write the journal (or the WAL and its index) exists.
                ASSERT_TRUE(db.transaction());
                ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO Item (id, text) VALUES ('1', 'dictated words')")));
                // On Unix, SQLite gives these files the mode of the database file. They carry row
                // content as well, so a loose mode on the store would expose the text through them
                // too.
                const QStringList journals = QString::fromLatin1(mode) == QLatin1String("WAL")
                                                 ? QStringList{QStringLiteral("-wal"), QStringLiteral("-shm")}
                                                 : QStringList{QStringLiteral("-journal")};
                for (const QString& suffix : journals) {
                    ASSERT_TRUE(QFile::exists(path + suffix)) << suffix.toStdString();
                    EXPECT_EQ(permissionBits(path + suffix), 0600) << c.umask << c.existing << mode;
                }
                ASSERT_TRUE(db.commit());
                EXPECT_EQ(permissionBits(path), 0600);
            });
        }
    }
}

TEST(ModelContainer, AFolderInPlaceOfTheFileIsRefused) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/history.store");
    QDir().mkpath(path);
    QString error;
    EXPECT_FALSE(ModelContainer::open(testSchema(), path, &error));
    // Failing isn't enough: the folder must still be there, not cleared away to make room for a
    // store.
    EXPECT_TRUE(QFileInfo(path).isDir());
}

// ---- sounds ---------------------------------------------------------------

TEST(SoundClip, LoadsTheShippedSoundsAndRejectsOtherFiles) {
    for (const char* name : {"Basso", "Pop", "Morse"}) {
        // The path starting with a colon is a Qt resource built into the program, so the shipped
        // sounds load without a file on disk.
        const auto clip = SoundClip::load(QStringLiteral(":/sounds/%1.wav").arg(QLatin1String(name)));
        ASSERT_TRUE(clip) << name;
        EXPECT_GT(clip->sampleRate, 0);
        EXPECT_GT(clip->pcm.size(), 1000);
    }
    QTemporaryDir dir;
    // RIFF and WAVE stand where a real file has them, but the four bytes that follow are no
    // complete chunk header. A loader that looked at the two marks alone would accept this file.
    writeFileBytes(dir.path() + QStringLiteral("/x.wav"), "RIFF....WAVEjunk");
    EXPECT_FALSE(SoundClip::load(dir.path() + QStringLiteral("/x.wav")));
    EXPECT_FALSE(SoundClip::load(dir.path() + QStringLiteral("/absent.wav")));
}

TEST(SoundOutput, WithoutASoundServerPlayingIsSilentAndReturns) {
    // Points the PulseAudio client at a socket that doesn't exist, so the test can't reach a sound
    // server that happens to run on the machine.
    qputenv("PULSE_SERVER", "unix:/nonexistent/murmela-test-socket");
    auto clip = SoundClip::load(QStringLiteral(":/sounds/Pop.wav"));
    ASSERT_TRUE(clip);
    const int before = SoundOutput::completedCount();
    SoundOutput::play(std::make_shared<SoundClip>(*clip));
    // With no server this has to come back as well, and the clip that couldn't be played must not
    // be counted as completed.
    SoundOutput::waitUntilIdle();
    EXPECT_EQ(SoundOutput::completedCount(), before);
}

TEST(SoundOutput, APressBurstQueuesASoundOnceAndTheQueueStaysShort) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    ASSERT_TRUE(pulse.waitUntilMicrophoneSeen());
    const auto shipped = [](const char* name) {
        const std::optional<SoundClip> clip = SoundClip::load(QStringLiteral(":/sounds/%1.wav").arg(QLatin1String(name)));
        EXPECT_TRUE(clip) << name;
        // A lambda that returns a value can't use ASSERT_TRUE, so a failed load is recorded as a
        // failure and an empty clip is handed on.
        return clip.value_or(SoundClip{});
    };
    const SoundClip pop = shipped("Pop");
    const SoundClip basso = shipped("Basso");
    const SoundClip morse = shipped("Morse");
    // Each call allocates a new clip with equal content, so a repeat can be recognised by its
    // content but not by its address.
    const auto copy = [](const SoundClip& clip) { return std::make_shared<const SoundClip>(clip); };
    // A sound of its own: the clip with one sample changed.
    const auto variant = [](const SoundClip& clip, int n) {
        SoundClip other = clip;
        // The first two bytes become n and n + 1, which makes the variants for n from 0 to 19
        // differ from one another. The clip must hold at least two bytes.
        other.pcm[0] = char(n);
        other.pcm[1] = char(n + 1);
        return std::make_shared<const SoundClip>(std::move(other));
    };
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<const SoundClip>> burst;
        // One playing when the burst began, and those waiting behind it.
        int mostPlayed;
    };
    std::vector<Case> cases(2);
    // Each press loads its sound anew: the same sound, another clip.
    cases[0] = {"three sounds in turn, twenty presses", {}, 4};
    // The limits are one clip playing plus those waiting. Three sounds waiting once each give 4
    // above. Twenty different sounds have no repeats to drop, so 5 leaves room for four in the
    // queue.
    cases[1] = {"twenty different sounds", {}, 5};
    for (int i = 0; i < 20; ++i) {
        // The remainder picks the sound: 0, 3, 6 give pop, 1, 4, 7 basso and 2, 5, 8 morse. No
        // sound follows itself directly, so comparing a new clip with just the last one queued
        // would not find the repeats.
        cases[0].burst.push_back(copy(i % 3 == 0 ? pop : i % 3 == 1 ? basso : morse));
        cases[1].burst.push_back(variant(pop, i));
    }
    for (const Case& c : cases) {
        const int before = SoundOutput::completedCount();
        for (const auto& clip : c.burst) SoundOutput::play(clip);
        // The count is read once the queue is idle; earlier, clips still waiting would be missed
        // and would then spill into the next case's count.
        SoundOutput::waitUntilIdle();
        const int played = SoundOutput::completedCount() - before;
        // A range is checked because the number depends on how far playback gets during the burst.
        // The lower bound rules out that the whole burst was dropped.
        EXPECT_GE(played, 1) << c.name;
        EXPECT_LE(played, c.mostPlayed) << c.name;
    }
    // Once the queue is empty the sound plays again.
    const int before = SoundOutput::completedCount();
    SoundOutput::play(copy(pop));
    SoundOutput::waitUntilIdle();
    EXPECT_EQ(SoundOutput::completedCount(), before + 1);
}

// The program's windows run through XWayland where it runs beside the
// compositor, so that the no-focus panels can be left unmanaged; a platform
// the user chose is kept.
TEST(DesktopSession, TheWindowsRunThroughXWaylandWhereItRunsUnlessTheUserChoseAPlatform) {
    struct Case {
        const char* name;
        QStringList variables;  // NAME=value
        DesktopSession::Kind kind;
        bool xwayland;
        QString platform;
    };
    // The rows keep two questions apart. XWayland is reported whenever a Wayland session also has
    // DISPLAY, even if the user named a platform, but "xcb" is proposed only when the user named
    // none. An empty platform means there is nothing to impose. The session type alone is enough
    // to count as Wayland.
    const std::vector<Case> cases{
        {"X11", {"DISPLAY=:0"}, DesktopSession::Kind::x11, false, QString()},
        {"Wayland with XWayland", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1"}, DesktopSession::Kind::wayland, true,
         QStringLiteral("xcb")},
        {"Wayland by the session type, with XWayland", {"XDG_SESSION_TYPE=wayland", "DISPLAY=:1"},
         DesktopSession::Kind::wayland, true, QStringLiteral("xcb")},
        {"Wayland without XWayland", {"WAYLAND_DISPLAY=wayland-1"}, DesktopSession::Kind::wayland, false, QString()},
        {"the user's own platform", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1", "QT_QPA_PLATFORM=wayland"},
         DesktopSession::Kind::wayland, true, QString()},
        {"no display", {}, DesktopSession::Kind::none, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built up from empty and not from the process's environment, so the display the tests run
        // under can't influence the result.
        QProcessEnvironment environment;
        // Each entry is split at its first equals sign: DISPLAY=:1 gives DISPLAY and :1. The value
        // runs to the end of the text, so further equals signs would stay in it.
        for (const QString& variable : c.variables)
            environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
        const DesktopSession session = DesktopSession::fromEnvironment(environment);
        EXPECT_EQ(session.kind(), c.kind);
        EXPECT_EQ(session.hasXWayland(), c.xwayland);
        // QString compares null and empty as equal, so this check doesn't depend on which of the
        // two is returned for no platform.
        EXPECT_EQ(DesktopSession::windowPlatform(environment), c.platform);
    }
}
