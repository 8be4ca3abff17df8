// The application connects the global hotkeys to the controller (a real X
// server, keys pressed through XTest as a keyboard would), says in the tray
// when it had to put an unreadable settings file aside, and moves a damaged
// history store aside when the user chooses to.

#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/user_defaults.h"
#include "shell/talvo_app.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/settings/quick_settings_panel.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// The default "toggleQuickSettings" shortcut: Super, Alt and Q.
void pressSuperAltQ(Display* display) {
    // XTest sends key codes, not symbols, so each key is looked up in the server's current
    // keyboard map.
    const KeyCode super = XKeysymToKeycode(display, XK_Super_L);
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    const KeyCode q = XKeysymToKeycode(display, XK_q);
    // The modifiers go down before Q and come up after it, so Q arrives with both held and no key
    // stays down for the next call.
    for (auto [code, down] :
         {std::pair{super, true}, {alt, true}, {q, true}, {q, false}, {alt, false}, {super, false}}) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        XFlush(display);
        // The application runs in this same process, so its event loop has to turn between key
        // events for it to notice them.
        spinEventLoop(30);
    }
}

}  // namespace

TEST(TalvoAppTest, TheHotkeysReachTheControllerAndTheQuickSettingsShortcutTogglesThePanel) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    ASSERT_TRUE(app);
    // create() returns before the hotkeys are connected; the manager appears later, so keys
    // pressed now could be lost.
    EXPECT_EQ(app->hotkeyManager(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return app->hotkeyManager() != nullptr; }, 10000));

    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    // The panel is one shared object, so the toggle is only meaningful from a known hidden start.
    ASSERT_FALSE(quick.isVisible());
    pressSuperAltQ(display);
    EXPECT_TRUE(waitUntil([&] { return quick.isVisible(); }));
    pressSuperAltQ(display);
    EXPECT_TRUE(waitUntil([&] { return !quick.isVisible(); }));

    app.reset();
    XCloseDisplay(display);
}

namespace {

// An XEmbed system tray on the test's display: it owns _NET_SYSTEM_TRAY_S0
// and announces itself, so that tray icons show and can post balloon
// messages. It docks nothing.
class SystemTrayOwner {
public:
    explicit SystemTrayOwner(Display* display) : display_(display) {
        const Window root = DefaultRootWindow(display);
        // Never mapped: the window exists only to own the selection.
        window_ = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        // Ownership comes before the announcement, so a client that reacts to the message already
        // finds an owner.
        XSetSelectionOwner(display, selection, window_, CurrentTime);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom(display, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = long(selection);
        event.xclient.data.l[2] = long(window_);
        // Sent to the root window for whoever listens there with StructureNotifyMask, which is how
        // clients waiting for a tray learn of a new one. The data holds the time, the selection
        // and the owner's window.
        XSendEvent(display, root, False, StructureNotifyMask, &event);
        XFlush(display);
    }
    ~SystemTrayOwner() {
        // Destroying the window also gives up the selection, so the tray is gone for the next
        // test.
        XDestroyWindow(display_, window_);
        XFlush(display_);
    }

private:
    // Borrowed, and used again in the destructor: the display must be closed after this object is
    // destroyed. The tests declare it first for that reason.
    Display* display_;
    Window window_;
};

// The texts of the visible tray balloon messages.
QStringList balloonTexts() {
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // QBalloonTip is private to Qt and cannot be named in a cast, so the class name is
        // compared instead.
        if (!widget->isVisible() || QLatin1String(widget->metaObject()->className()) != QLatin1String("QBalloonTip"))
            continue;
        for (QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
    }
    return texts;
}

}  // namespace

TEST(TalvoAppTest, AnUnreadableSettingsFileIsAnnouncedInTheTray) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(display);
    SystemTrayOwner tray(display.get());
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    // Cut in the middle of "true", so the file is not valid JSON.
    const QByteArray truncated = "{\"hasCompletedOnboarding\": tr";
    ASSERT_TRUE(writeFileBytes(UserDefaults::standardFilePath(), truncated));
    UserDefaults::setStandard(nullptr);  // read anew, as at a launch
    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    ASSERT_TRUE(app);
    const std::optional<QString> backup = UserDefaults::standard().unreadableBackupPath();
    ASSERT_TRUE(backup);
    // The backup must hold the unreadable bytes exactly, not a repaired or rewritten copy.
    EXPECT_EQ(readFileBytes(*backup), truncated);
    // The path is only a part of the message, so the texts are joined and searched; the title,
    // checked next, has a label of its own and must match whole.
    ASSERT_TRUE(waitUntil([&] { return balloonTexts().join(QLatin1Char(' ')).contains(*backup); }))
        << balloonTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(balloonTexts().contains(QStringLiteral("Settings could not be read")));
}

namespace {

// A real history store of `count` records, each naming a kept recording
// "REC-<n>.wav" that exists in the audio folder.
void writeHistoryWithRecordings(const QString& store, int count) {
    QString error;
    auto container = ModelContainer::open(TranscriptionRecord::schema(), store, &error);
    ASSERT_TRUE(container) << error.toStdString();
    HistoryContext context(container.get());
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("REC-%1.wav").arg(i);
        // Four bytes are enough, because these tests only look at whether the recordings exist.
        ASSERT_TRUE(writeFileBytes(HistoryAudioStore::defaultDirectory() + QLatin1Char('/') + name, "RIFF"));
        // The record holds the bare file name, not the path; the folder is the store's default
        // one.
        context.insert(std::make_shared<TranscriptionRecord>(QStringLiteral("dictated %1").arg(i), std::nullopt,
                                                             QStringLiteral("auto"), 1.0, name));
    }
    // One save for all the records; until then they are only in the context.
    ASSERT_TRUE(context.save(&error)) << error.toStdString();
}

}  // namespace

TEST(TalvoAppTest, ADamagedHistoryIsKeptAsItIsOnQuitAndMovedAsideForANewOneOnRequest) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(display);
    SystemTrayOwner tray(display.get());
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    const QString store = TalvoApp::historyStoreURL();
    writeHistoryWithRecordings(store, 12);
    // Makes sure that the resize below shortens the file. On a smaller store it would lengthen it
    // instead, and the damage would be of another kind.
    ASSERT_GT(QFileInfo(store).size(), 5 * 1024);
    ASSERT_TRUE(QFile::resize(store, 5 * 1024));
    // What SQLite may have left beside it travels with it.
    ASSERT_TRUE(writeFileBytes(store + QStringLiteral("-wal"), "wal bytes"));
    ASSERT_TRUE(writeFileBytes(store + QStringLiteral("-shm"), "shm bytes"));
    // Taken after the cut: this is the state that must survive both answers.
    const QByteArray damaged = readFileBytes(store);

    struct Question {
        QString path;
        QString reason;
    };
    std::vector<Question> asked;
    // The prompt captures this variable by reference, so changing it later changes the answer
    // without setting a new prompt.
    TalvoApp::StoreFailureChoice answer = TalvoApp::StoreFailureChoice::quit;
    TalvoApp::setStoreFailurePrompt([&](const QString& path, const QString& reason) {
        asked.push_back({path, reason});
        return answer;
    });

    // Choosing to quit gives no application, and the store and its -wal file must still hold the
    // same bytes afterwards.
    EXPECT_FALSE(TalvoApp::create());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, store);
    // Part of SQLite's own message for a corrupt database, so the user is told the real reason.
    EXPECT_TRUE(asked[0].reason.contains(QStringLiteral("malformed"))) << asked[0].reason.toStdString();
    EXPECT_EQ(readFileBytes(store), damaged);
    EXPECT_EQ(readFileBytes(store + QStringLiteral("-wal")), QByteArray("wal bytes"));

    answer = TalvoApp::StoreFailureChoice::moveAsideAndStartNew;
    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    // The prompt refers to local variables of this test and must not outlive them.
    TalvoApp::setStoreFailurePrompt({});
    ASSERT_TRUE(app);
    // Two in all: one question for each create().
    EXPECT_EQ(asked.size(), 2u);
    const QDir folder = QFileInfo(store).absoluteDir();
    // The pattern matches the store and its -wal and -shm companions, hence three files. QDir
    // sorts by name, and a name comes before the longer ones that begin with it, so the first
    // entry is the store itself.
    const QStringList kept = folder.entryList({QStringLiteral("history.store.damaged-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 3) << kept.join(QLatin1Char(' ')).toStdString();
    const QString backup = folder.filePath(kept.first());
    EXPECT_EQ(readFileBytes(backup), damaged);
    EXPECT_EQ(readFileBytes(backup + QStringLiteral("-wal")), QByteArray("wal bytes"));
    EXPECT_TRUE(QFile::exists(backup + QStringLiteral("-shm")));
    // Octal 0600: only the owner may read or write the files, which hold dictated text.
    for (const QString& name : kept) EXPECT_EQ(permissionBits(folder.filePath(name)), 0600) << name.toStdString();
    // The tray says where the damaged history is.
    ASSERT_TRUE(waitUntil([&] { return balloonTexts().join(QLatin1Char(' ')).contains(backup); }))
        << balloonTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(balloonTexts().contains(QStringLiteral("A new history was started")));

    // A new, empty history; the recordings the damaged one names stay, and
    // the new store keeps them from every sweep.
    ASSERT_TRUE(app->modelContainer());
    EXPECT_TRUE(app->modelContainer()->wasCreated());
    HistoryContext history(app->modelContainer());
    const auto records = history.fetch();
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
    const auto noted = [&] {
        return app->modelContainer()->metadataValue(QStringLiteral("audioOfEarlierHistory")).value_or(QString());
    };
    // The list of recordings is written some time after create() returns, so it is read again
    // until it is there.
    ASSERT_TRUE(waitUntil([&] { return !noted().isEmpty(); }));
    for (int i = 0; i < 12; ++i) {
        const QString name = QStringLiteral("REC-%1.wav").arg(i);
        // The extension keeps the names apart: "REC-1.wav" is not found inside "REC-11.wav", so
        // each recording must be listed itself.
        EXPECT_TRUE(noted().contains(name)) << name.toStdString();
        EXPECT_TRUE(QFile::exists(HistoryAudioStore::defaultDirectory() + QLatin1Char('/') + name)) << name.toStdString();
    }
}

TEST(TalvoAppTest, AnEmptiedHistoryStartsANewOneAndTheTraySaysWhereItsRecordingsAre) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(display);
    SystemTrayOwner tray(display.get());
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    const QString store = TalvoApp::historyStoreURL();
    writeHistoryWithRecordings(store, 3);
    // SQLite takes a file of zero bytes for a new database, so opening it raises no error, unlike
    // the cut file in the test before.
    ASSERT_TRUE(QFile::resize(store, 0));
    bool asked = false;
    TalvoApp::setStoreFailurePrompt([&](const QString&, const QString&) {
        asked = true;
        // Should the question be asked after all, quitting makes create() fail as well, so the
        // mistake cannot go unnoticed.
        return TalvoApp::StoreFailureChoice::quit;
    });
    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    TalvoApp::setStoreFailurePrompt({});
    ASSERT_TRUE(app);
    EXPECT_FALSE(asked) << "an empty file opens as a new store";
    const QString folder = HistoryAudioStore::defaultDirectory();
    // No record names the recordings any more, so the message has to give their folder for the
    // user to find them.
    ASSERT_TRUE(waitUntil([&] { return balloonTexts().join(QLatin1Char(' ')).contains(folder); }))
        << balloonTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(balloonTexts().contains(QStringLiteral("The history was empty")));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/REC-%1.wav").arg(i))) << i;
}
