// Revealing files: the freedesktop file-manager interface on a private
// session bus (a fake file manager answers, fails or stays silent), and the
// folder handler the desktop falls back to (a script that notes what it was
// asked to open).

#include "platform/file_manager.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The interface has the same name as the service, so handle() also compares the interface of an
// incoming call with this string.
const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");

// A file manager on a connection of its own; its messages are handled on the
// main thread, which the tests keep running.
class FakeFileManager : public QDBusVirtualObject {
public:
    // How a ShowItems call is met: with a reply, with an error reply, or with nothing, which
    // leaves the caller to run into its own timeout.
    enum class Answering { answers, fails, silent };

    FakeFileManager(const QString& address, Answering answering)
        : answering_(answering), bus_(QDBusConnection::connectToBus(address, QStringLiteral("fake-file-manager"))) {
        // The object goes on the bus before the name is claimed, so a caller that finds the name
        // also finds something behind it. The chain stops at the first failure, and registered()
        // tells the test.
        registered_ = bus_.isConnected() && bus_.registerVirtualObject(kPath, this) && bus_.registerService(kService);
    }
    // The connection is closed by its name because connectToBus() hands back an existing
    // connection of that name, and the next fake uses the same one.
    ~FakeFileManager() override {
        bus_.unregisterService(kService);
        bus_.unregisterObject(kPath);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-file-manager"));
    }
    bool registered() const { return registered_; }

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
                              "<arg name=\"URIs\" type=\"as\" direction=\"in\"/>"
                              "<arg name=\"StartupId\" type=\"s\" direction=\"in\"/></method></interface>");
    }
    // Qt can call this on its own D-Bus thread, so the message is copied into a queued call that
    // runs on the thread this object lives in. Returning true claims the message although no reply
    // has been sent yet.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        QMetaObject::invokeMethod(this, [this, message] { handle(message); }, Qt::QueuedConnection);
        return true;
    }

    // One entry per ShowItems call, holding its list of URIs. handle() fills it on the thread that
    // the tests read it from, so it needs no lock.
    std::vector<QStringList> shown;

private:
    void handle(const QDBusMessage& message) {
        if (message.interface() != kService || message.member() != QStringLiteral("ShowItems")) {
            bus_.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
            return;
        }
        // Noted before the answer is chosen, so a failing or silent fake records the call too. For
        // a call without arguments value(0) is an invalid variant, which turns into an empty list.
        shown.push_back(message.arguments().value(0).toStringList());
        if (answering_ == Answering::answers) bus_.send(message.createReply());
        if (answering_ == Answering::fails)
            bus_.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("cannot show")));
    }

    Answering answering_;
    QDBusConnection bus_;
    bool registered_ = false;
};

// Runs the blocking reveal on a thread of its own while the main thread
// serves the fake file manager.
FileManager::RevealOutcome revealFromWorker(const QStringList& paths, const FileManager::RevealOptions& options) {
    // The flag is atomic because two threads use it. The outcome can be a plain variable since it
    // is read after join().
    std::atomic<bool> done{false};
    FileManager::RevealOutcome outcome = FileManager::RevealOutcome::failed;
    std::thread worker([&] {
        outcome = FileManager::revealItems(paths, options);
        done = true;
    });
    // If this wait gives up, join() still blocks until revealItems returns, so the worker can't
    // outlive the locals it holds by reference.
    waitUntil([&] { return done.load(); }, 15000);
    worker.join();
    return outcome;
}

class RevealTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        ASSERT_TRUE(folder.isValid());
        // The folder handler: a script that writes its argument to a file,
        // renamed into place so that the file is whole once it exists.
        opener = folder.filePath(QStringLiteral("open-folder"));
        // arg() replaces each %1 and leaves the %s for printf alone. The quotes around $1 keep a
        // path with spaces in one argument.
        ASSERT_TRUE(writeFileBytes(opener, QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1.part' && mv '%1.part' '%1'\n")
                                               .arg(folder.filePath(QStringLiteral("opened")))
                                               .toUtf8()));
        QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The space and the accented letter would expose a URL that isn't encoded or a command
        // line split at spaces.
        file = folder.filePath(QStringLiteral("logs é/Murmela logs.zip"));
        QDir().mkpath(folder.filePath(QStringLiteral("logs é")));
        ASSERT_TRUE(writeFileBytes(file, "zip"));
        options.busAddress = bus.address();
        // Kept far below the 15000 that revealFromWorker waits, so the silent case can time out
        // and still reach the fallback.
        options.callTimeoutMs = 800;
        options.folderOpener = opener;
    }
    // The handler may still be running when revealItems returns, hence the wait before reading.
    QString opened() const {
        waitUntil([&] { return QFile::exists(folder.filePath(QStringLiteral("opened"))); }, 5000);
        return QString::fromUtf8(readFileBytes(folder.filePath(QStringLiteral("opened"))));
    }

    DBusSessionFixture bus;
    QTemporaryDir folder;
    QString opener;
    QString file;
    FileManager::RevealOptions options;
};

}  // namespace

TEST_F(RevealTest, AFileManagerOnTheBusShowsTheItemsByTheirFileURLs) {
    FakeFileManager manager(bus.address(), FakeFileManager::Answering::answers);
    ASSERT_TRUE(manager.registered());
    EXPECT_EQ(revealFromWorker({file, folder.path()}, options), FileManager::RevealOutcome::shownSelected);
    ASSERT_EQ(manager.shown.size(), 1u);
    const QStringList uris = manager.shown.front();
    ASSERT_EQ(uris.size(), 2);
    EXPECT_EQ(QUrl(uris[0]).toLocalFile(), file);
    EXPECT_TRUE(uris[0].startsWith(QStringLiteral("file:///")));
    // Checked on the raw text, because QUrl also accepts an unencoded space and the comparison
    // through toLocalFile() would pass.
    EXPECT_FALSE(uris[0].contains(QLatin1Char(' '))) << "encoded: " << uris[0].toStdString();
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("opened")))) << "no fallback";
}

TEST_F(RevealTest, WithoutAnAnsweringFileManagerTheFolderIsOpened) {
    struct Case {
        const char* label;
        std::optional<FakeFileManager::Answering> manager;
    };
    for (const Case& c : {Case{"none on the bus", std::nullopt}, Case{"it fails", FakeFileManager::Answering::fails},
                          Case{"it never answers", FakeFileManager::Answering::silent}}) {
        // A file left from the case before would satisfy opened() at once, and the cases expect
        // the same folder, so the stale answer would go unnoticed.
        QFile::remove(folder.filePath(QStringLiteral("opened")));
        std::unique_ptr<FakeFileManager> manager;
        if (c.manager) {
            manager = std::make_unique<FakeFileManager>(bus.address(), *c.manager);
            ASSERT_TRUE(manager->registered()) << c.label;
        }
        EXPECT_EQ(revealFromWorker({file}, options), FileManager::RevealOutcome::openedFolder) << c.label;
        EXPECT_EQ(opened(), folder.filePath(QStringLiteral("logs é"))) << c.label;
    }
}

TEST_F(RevealTest, AFolderOpensItselfAndNothingWorkingIsAFailure) {
    EXPECT_EQ(revealFromWorker({folder.filePath(QStringLiteral("logs é"))}, options),
              FileManager::RevealOutcome::openedFolder);
    EXPECT_EQ(opened(), folder.filePath(QStringLiteral("logs é")));

    FileManager::RevealOptions broken = options;
    broken.folderOpener = folder.filePath(QStringLiteral("no-such-handler"));
    // Neither way works here: no file manager is on the bus and the handler doesn't exist. The
    // next check takes the bus away as well, and the last shows that an empty list fails even with
    // a working handler.
    EXPECT_EQ(revealFromWorker({file}, broken), FileManager::RevealOutcome::failed);
    broken.busAddress = QStringLiteral("unix:path=") + folder.filePath(QStringLiteral("no-bus"));
    EXPECT_EQ(revealFromWorker({file}, broken), FileManager::RevealOutcome::failed);
    EXPECT_EQ(revealFromWorker({}, options), FileManager::RevealOutcome::failed);
}
