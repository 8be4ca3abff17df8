#include "platform/login_items.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/sound_output.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// ---- user defaults ----------------------------------------------------------

TEST(UserDefaults, RegisteredDefaultsAnswerReadsButAreNeverWritten) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.json");
    {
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
    EXPECT_FALSE(file.contains("nonBlockingStopEnabled"));
    UserDefaults reopened(path);
    EXPECT_TRUE(reopened.boolForKey(QStringLiteral("idleUnloadEnabled")));
    EXPECT_FALSE(reopened.object(QStringLiteral("nonBlockingStopEnabled")).isValid());
}

TEST(UserDefaults, ValuesKeepTheirTypeAcrossLaunches) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.json");
    {
        UserDefaults defaults(path);
        defaults.setBool(QStringLiteral("flag"), false);
        defaults.setString(QStringLiteral("engine"), QStringLiteral("whisperkit"));
        defaults.setString(QStringLiteral("looksBoolean"), QStringLiteral("true"));
        defaults.setInteger(QStringLiteral("tab"), 3);
    }
    UserDefaults defaults(path);
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("flag")), std::optional<bool>(false));
    EXPECT_EQ(defaults.booleanIfPresent(QStringLiteral("looksBoolean")), std::nullopt);
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("engine")), std::optional<QString>(QStringLiteral("whisperkit")));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("flag")), std::nullopt);
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("tab")), 3);
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("absent")), 0);
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("absent")), std::nullopt);
}

TEST(UserDefaults, ChangeSignalFiresForWritesAndRealRemovalsOnly) {
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + QStringLiteral("/settings.json"));
    QSignalSpy spy(&defaults, &UserDefaults::changed);
    defaults.setString(QStringLiteral("a"), QStringLiteral("x"));
    defaults.removeObject(QStringLiteral("a"));
    defaults.removeObject(QStringLiteral("a"));  // nothing stored: no signal
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("a"));
}

TEST(UserDefaults, StandardFileLivesInTheConfigFolder) {
    EXPECT_EQ(UserDefaults::standardFilePath(),
              qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/be.corvane.murmela/settings.json"));
}

// ---- folders ---------------------------------------------------------------

TEST(SystemPaths, FollowTheXdgVariables) {
    EXPECT_EQ(SystemPaths::applicationSupportDirectory(),
              qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/be.corvane.murmela"));
    EXPECT_EQ(SystemPaths::cachesDirectory(), qEnvironmentVariable("XDG_CACHE_HOME"));
    EXPECT_EQ(SystemPaths::logsRoot(), std::optional<QString>(qEnvironmentVariable("XDG_STATE_HOME")));
    qputenv("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(SystemPaths::applicationSupportRoot(), QDir::homePath() + QStringLiteral("/.local/share"));
}

TEST(SystemPaths, TemporaryFolderIsPrivate) {
    const QString folder = SystemPaths::temporaryDirectory();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(folder.startsWith(QDir::tempPath()));
    EXPECT_EQ(permissionBits(folder), 0700);
}

TEST(SystemPaths, TemporaryFolderRefusesAPlantedLink) {
    // Someone made our preferred name a link to a folder of theirs: use another.
    QTemporaryDir elsewhere;
    const QString preferred = QDir::tempPath() + QStringLiteral("/murmela-") + QString::number(geteuid());
    QDir(preferred).removeRecursively();
    QFile::remove(preferred);
    ASSERT_TRUE(QFile::link(elsewhere.path(), preferred));
    const QString folder = SystemPaths::temporaryDirectory();
    EXPECT_FALSE(folder.isEmpty());
    EXPECT_NE(folder, preferred);
    EXPECT_EQ(permissionBits(folder), 0700);
    QFile::remove(preferred);
}

// ---- login items -----------------------------------------------------------

TEST(LoginItems, EnablingWritesTheAutostartEntryAndDisablingRemovesIt) {
    const QString path = LoginItems::autostartFilePath();
    EXPECT_EQ(path, qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/be.corvane.murmela.desktop"));
    EXPECT_FALSE(LoginItems::isEnabled());
    QString error;
    ASSERT_TRUE(LoginItems::setEnabled(true, &error)) << error.toStdString();
    EXPECT_TRUE(LoginItems::isEnabled());
    const QByteArray entry = readFileBytes(path);
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    EXPECT_TRUE(entry.contains("\nExec="));
    ASSERT_TRUE(LoginItems::setEnabled(false, &error));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(LoginItems::isEnabled());
    EXPECT_TRUE(LoginItems::setEnabled(false, &error));  // already off
}

TEST(LoginItems, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
    ASSERT_TRUE(writeFileBytes(LoginItems::autostartFilePath(), "[Desktop Entry]\nType=Application\nExec=murmela\nHidden=true\n"));
    EXPECT_FALSE(LoginItems::isEnabled());
    ASSERT_TRUE(writeFileBytes(LoginItems::autostartFilePath(),
                               "[Desktop Entry]\nType=Application\nExec=murmela\nX-GNOME-Autostart-enabled=false\n"));
    EXPECT_FALSE(LoginItems::isEnabled());
}

// ---- the store -------------------------------------------------------------

namespace {
PersistentSchema testSchema(const QString& version = QStringLiteral("1.0.0")) {
    return PersistentSchema{version,
                            {PersistentEntity{QStringLiteral("Item"),
                                              {{QStringLiteral("id"), QStringLiteral("TEXT"), false, true},
                                               {QStringLiteral("text"), QStringLiteral("TEXT")},
                                               {QStringLiteral("note"), QStringLiteral("TEXT"), true}}}}};
}
QByteArray sha(const QString& path) { return QCryptographicHash::hash(readFileBytes(path), QCryptographicHash::Sha256); }
}  // namespace

TEST(ModelContainer, CreatesANewStoreAndReopensIt) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/history.store");
    QString error;
    {
        auto container = ModelContainer::open(testSchema(), path, &error);
        ASSERT_TRUE(container) << error.toStdString();
        QSqlQuery query(container->database());
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO Item (id, text) VALUES ('1', 'hello')")));
    }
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
        ASSERT_TRUE(QFile::exists(path)) << c.name;
        const QByteArray before = sha(path);
        const QDateTime modified = QFileInfo(path).lastModified();
        QString error;
        EXPECT_FALSE(ModelContainer::open(testSchema(), path, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
        EXPECT_EQ(sha(path), before) << c.name;
        EXPECT_EQ(QFileInfo(path).lastModified(), modified) << c.name;
        EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal"))) << c.name;
    }
}

TEST(ModelContainer, AFolderInPlaceOfTheFileIsRefused) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/history.store");
    QDir().mkpath(path);
    QString error;
    EXPECT_FALSE(ModelContainer::open(testSchema(), path, &error));
    EXPECT_TRUE(QFileInfo(path).isDir());
}

// ---- sounds ---------------------------------------------------------------

TEST(SoundClip, LoadsTheShippedSoundsAndRejectsOtherFiles) {
    for (const char* name : {"Basso", "Pop", "Morse"}) {
        const auto clip = SoundClip::load(QStringLiteral(":/sounds/%1.wav").arg(QLatin1String(name)));
        ASSERT_TRUE(clip) << name;
        EXPECT_GT(clip->sampleRate, 0);
        EXPECT_GT(clip->pcm.size(), 1000);
    }
    QTemporaryDir dir;
    writeFileBytes(dir.path() + QStringLiteral("/x.wav"), "RIFF....WAVEjunk");
    EXPECT_FALSE(SoundClip::load(dir.path() + QStringLiteral("/x.wav")));
    EXPECT_FALSE(SoundClip::load(dir.path() + QStringLiteral("/absent.wav")));
}

TEST(SoundOutput, WithoutASoundServerPlayingIsSilentAndReturns) {
    qputenv("PULSE_SERVER", "unix:/nonexistent/murmela-test-socket");
    auto clip = SoundClip::load(QStringLiteral(":/sounds/Pop.wav"));
    ASSERT_TRUE(clip);
    const int before = SoundOutput::completedCount();
    SoundOutput::play(std::make_shared<SoundClip>(*clip));
    SoundOutput::waitUntilIdle();
    EXPECT_EQ(SoundOutput::completedCount(), before);
}
