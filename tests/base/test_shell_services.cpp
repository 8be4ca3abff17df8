/*
 * Checks a login-start status that remembers its last answer, and default settings that can be
 * read without being saved. The status is driven first through counting callbacks, which isolates
 * the caching rule, and then through the real autostart entry. A read fills the cache, and a
 * requested change empties it whether or not it succeeds. The defaults are registered, read back,
 * and then compared with what reaches the settings file.
 */
#include "base/launch_at_login_status.h"
#include "base/registered_defaults.h"
#include "platform/login_items.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

TEST(LaunchAtLoginStatus, CachesTheAnswerUntilAChangeIsRequested) {
    struct Case {
        const char* name;
        bool registrarSucceeds;
    };
    // Both outcomes share one set of steps. After a success systemState is true, so the next read
    // gives true; after a failure it stays false, so the expected answer equals registrarSucceeds
    // in both cases.
    for (const Case c : {Case{"successful change", true}, Case{"failed change", false}}) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        bool systemState = false;
        std::vector<bool> requests;
        LaunchAtLoginStatus status(
            [&] {
                ++asked;
                return systemState;
            },
            [&](bool enabled, QString* error) {
                requests.push_back(enabled);
                if (!c.registrarSucceeds) {
                    *error = QStringLiteral("Operation not permitted");
                    return false;
                }
                systemState = enabled;
                return true;
            });
        EXPECT_FALSE(status.cached.has_value());

        EXPECT_FALSE(status.read());
        EXPECT_FALSE(status.read());
        EXPECT_EQ(asked, 1);
        // The cache is an optional, so a remembered false counts as an answer and differs from an
        // empty cache.
        EXPECT_EQ(status.cached, false);

        QString error;
        EXPECT_EQ(status.write(true, &error), c.registrarSucceeds);
        EXPECT_EQ(requests, std::vector<bool>{true});
        EXPECT_FALSE(status.cached.has_value());
        EXPECT_EQ(error, c.registrarSucceeds ? QString() : QStringLiteral("Operation not permitted"));

        EXPECT_EQ(status.read(), c.registrarSucceeds);
        EXPECT_EQ(asked, 2);

        // A reader may force a fresh answer.
        status.invalidate();
        status.read();
        EXPECT_EQ(asked, 3);
    }
}

TEST(LaunchAtLoginStatus, SystemStatusFollowsTheAutostartEntry) {
    LaunchAtLoginStatus status = LaunchAtLoginStatus::system();
    EXPECT_FALSE(status.read());

    QString error;
    ASSERT_TRUE(status.write(true, &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(LoginItems::autostartFilePath()));
    EXPECT_TRUE(status.read());

    ASSERT_TRUE(status.write(false, &error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(LoginItems::autostartFilePath()));
    EXPECT_FALSE(status.read());
}

TEST(LaunchAtLoginStatus, SystemFailurePassesTheReasonOn) {
    // A plain file where the autostart folder belongs makes registration fail.
    const QString folder = SystemPaths::autostartDirectory();
    // Makes the parent alone, which leaves the folder's own name free for the plain file.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    ASSERT_TRUE(writeFileBytes(folder, QByteArray("in the way")));

    LaunchAtLoginStatus status = LaunchAtLoginStatus::system();
    // Fills the cache, so finding it empty after the failed write proves that the write cleared
    // it.
    EXPECT_FALSE(status.read());
    QString error;
    EXPECT_FALSE(status.write(true, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(status.cached.has_value());
    EXPECT_FALSE(status.read());
}

TEST(RegisteredDefaults, AnswerReadsButAreNeverStored) {
    const QVariantMap expected = {
        {QStringLiteral("idleUnloadEnabled"), false},
        {QStringLiteral("memoryPressureUnloadEnabled"), true},
        {QStringLiteral("nonBlockingStopEnabled"), true},
    };
    EXPECT_EQ(registeredDefaults(), expected);
    // QVariant can compare different numeric types as equal, so the map comparison alone does not
    // prove these are bools.
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(registeredDefaults().value(it.key()).typeId(), QMetaType::Bool) << it.key().toStdString();

    UserDefaults& defaults = UserDefaults::standard();
    defaults.registerDefaults(registeredDefaults());
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("idleUnloadEnabled")));
    EXPECT_TRUE(defaults.boolForKey(QStringLiteral("memoryPressureUnloadEnabled")));
    EXPECT_TRUE(defaults.boolForKey(QStringLiteral("nonBlockingStopEnabled")));
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_FALSE(defaults.hasStoredValue(it.key())) << it.key().toStdString();

    // Stores the opposite of the registered false, so reading true shows that the stored value
    // takes precedence.
    defaults.setBool(QStringLiteral("idleUnloadEnabled"), true);
    defaults.synchronize();
    EXPECT_TRUE(defaults.boolForKey(QStringLiteral("idleUnloadEnabled")));
    // Only the value the user stored reaches the settings file.
    const QByteArray file = readFileBytes(defaults.filePath());
    // Without this match, an empty file would satisfy the two negative checks below.
    EXPECT_TRUE(file.contains("idleUnloadEnabled"));
    EXPECT_FALSE(file.contains("memoryPressureUnloadEnabled"));
    EXPECT_FALSE(file.contains("nonBlockingStopEnabled"));
}
