// The tray panel on a real desktop: an X server with a window manager and a
// tray host (trayer, an XEmbed tray), the program's tray item, the platform
// speech engine over PulseAudio's virtual microphone, and a text field in a
// program of its own that is in front. Clicks are real (XTest): on the tray
// icon, then on the panel's rows.

#include "controller/desktop_dictation.h"

#include "engines/engine_download_state.h"
#include "engines/model_download_manager.h"
#include "platform/workspace.h"
#include "shell/scene_host.h"
#include "shell/status_item.h"
#include "ui/menubar/menu_bar_view.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>

using namespace desktoptest;

namespace {

class TrayPanelOnTheDesktop : public DesktopDictation {
protected:
    void SetUp() override {
        if (!toolInstalled(QStringLiteral("trayer"))) MURMELA_SKIP_MISSING_FACILITY("trayer is not installed");
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(mouse.ok());
        // The tray host along the top edge, at the right.
        tray.setProcessChannelMode(QProcess::MergedChannels);
        tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                              QStringLiteral("right"), QStringLiteral("--widthtype"),
                                              QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("200"),
                                              QStringLiteral("--heighttype"), QStringLiteral("pixel"),
                                              QStringLiteral("--height"), QStringLiteral("28")});
        ASSERT_TRUE(tray.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "no tray host";
    }
    void TearDown() override {
        item.reset();
        DesktopDictation::TearDown();
        if (tray.state() != QProcess::NotRunning) {
            tray.terminate();
            if (!tray.waitForFinished(3000)) tray.kill();
        }
    }

    // The program as it starts here: the controller ready with the platform
    // engine, its tray item in the tray, the text field in front.
    void start() {
        ASSERT_NO_FATAL_FAILURE(launchWithThePlatformEngine());
        item = std::make_unique<StatusItem>(viewModel.get(), host);
        ASSERT_TRUE(field.start());
        ASSERT_TRUE(waitUntil([&] { return item->trayIcon()->geometry().isValid(); }, 10000))
            << "the icon never sat in the tray";
        ASSERT_TRUE(waitUntil([&] { return frontIsTheField(); }, 5000));
    }
    bool frontIsTheField() const {
        const std::optional<RunningApplication> front = Workspace::frontmostApplicationNow();
        return front && front->processIdentifier == field.processId();
    }
    QRect iconRect() const { return item->trayIcon()->geometry(); }

    // Clicks the tray icon until the panel is open (a click right after the
    // panel closed is the click that closed it, and opens nothing).
    MenuBarView* openPanel() {
        for (int attempt = 0; attempt < 4 && !item->isPopupVisible(); ++attempt) {
            const QRect icon = iconRect();
            const qreal ratio = qGuiApp->devicePixelRatio();
            mouse.moveTo(QPoint(qRound(icon.center().x() * ratio), qRound(icon.center().y() * ratio)));
            mouse.click();
            waitUntil([&] { return item->isPopupVisible(); }, 1500);
        }
        if (!item->isPopupVisible()) return nullptr;
        return item->popup()->findChild<MenuBarView*>();
    }
    bool clickRow(MenuBarView* panel, const char* name) {
        auto* row = panel->findChild<QPushButton*>(QString::fromLatin1(name));
        if (!row) return false;
        if (!waitUntil([&] { return row->isVisible(); }, 3000)) return false;
        return mouse.clickCentre(row);
    }

    Mouse mouse;
    QProcess tray;
    SceneHost host;
    TextField field;
    std::unique_ptr<StatusItem> item;
};

TEST_F(TrayPanelOnTheDesktop, TheIconOpensThePanelUnderItAndItsRowsDictateIntoTheWindowInFront) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::optional<QString> sentence = paddedCopy(kSpokenSentence, folder.path());
    ASSERT_TRUE(sentence);

    MenuBarView* panel = openPanel();
    ASSERT_TRUE(panel) << "a click on the tray icon opened nothing";
    const QRect icon = iconRect();
    const QRect frame = item->popup()->frameGeometry();
    EXPECT_GE(frame.top(), icon.bottom()) << "under the icon";
    EXPECT_LE(frame.left(), icon.center().x());
    EXPECT_GE(frame.right(), icon.center().x());
    EXPECT_TRUE(frontIsTheField()) << "opening the panel leaves the window in front where it is";

    // Start: the panel goes, the dictation records what is said.
    ASSERT_TRUE(clickRow(panel, "menuStartRecording"));
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::recording && viewModel->recorder().isRecording(); },
                          15000))
        << statesSeen();
    EXPECT_FALSE(item->isPopupVisible());
    QProcess* player = pulse->playIntoMicrophone(*sentence);
    ASSERT_TRUE(player->waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000));

    // The panel now offers stop and cancel; stop pastes into the field.
    panel = openPanel();
    ASSERT_TRUE(panel);
    ASSERT_EQ(panel->statusRows().size(), 2u);
    ASSERT_TRUE(clickRow(panel, "menuStopRecording"));
    ASSERT_TRUE(waitForTheEnd()) << statesSeen();
    EXPECT_TRUE(endings.back());
    ASSERT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
    ASSERT_TRUE(viewModel->lastInjectedText());
    EXPECT_EQ(field.text(), *viewModel->lastInjectedText());
    EXPECT_TRUE(field.text().contains(QStringLiteral("amiable"), Qt::CaseInsensitive)) << field.text().toStdString();

    // Start again, then cancel: nothing more arrives.
    const QString before = field.text();
    const size_t ended = endings.size();
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 10000));
    panel = openPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(clickRow(panel, "menuStartRecording"));
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::recording; }, 15000)) << statesSeen();
    panel = openPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(clickRow(panel, "menuCancelRecording"));
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle; }, 10000)) << statesSeen();
    spinEventLoop(500);
    EXPECT_EQ(field.text(), before);
    EXPECT_EQ(endings.size(), ended) << "a cancelled recording is no dictation";
}

TEST_F(TrayPanelOnTheDesktop, TheOpenPanelFollowsADownloadAndTheKeyboardClosesIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    serveParakeetExport(hub);
    hub.setStreaming(4096, 15);
    defaults().setString(ModelHubDownloader::baseURLKey, hub.base());

    MenuBarView* panel = openPanel();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->showsDownload());
    // The Parakeet model downloads, as the engine page starts it.
    EngineDownloadState& engines = EngineDownloadState::shared();
    engines.beginDownload(EngineType::fluidAudio);
    bool finished = false;
    std::optional<std::string> failure;
    auto downloading = [&]() -> QCoro::Task<> {
        try {
            co_await engines.parakeetModelManager().downloadModel(
                [&engines](double fraction) { engines.setProgress(fraction, EngineType::fluidAudio); });
        } catch (const std::exception& error) {
            failure = error.what();
        }
        finished = true;
    };
    QCoro::Task<> download = downloading();
    std::vector<int> seen;
    auto* bar = panel->findChild<QProgressBar*>(QStringLiteral("menuBarDownloadBar"));
    ASSERT_TRUE(bar);
    ASSERT_TRUE(waitUntil(
        [&] {
            if (panel->showsDownload() && bar->isVisible() && (seen.empty() || seen.back() != bar->value()))
                seen.push_back(bar->value());
            return finished;
        },
        60000));
    EXPECT_FALSE(failure) << *failure;
    ASSERT_GE(seen.size(), 2u) << "the bar moved while the panel was open";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(panel->downloadText().contains(QStringLiteral("…")));

    // Tab walks the rows, Escape closes the panel; the window in front keeps the keyboard.
    ASSERT_TRUE(item->isPopupVisible());
    Keyboard keys;
    keys.press(XK_Tab);
    keys.release(XK_Tab);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() && qobject_cast<QPushButton*>(QApplication::focusWidget()); }));
    keys.press(XK_Escape);
    keys.release(XK_Escape);
    ASSERT_TRUE(waitUntil([&] { return !item->isPopupVisible(); }, 3000)) << "Escape left the panel open";
    EXPECT_TRUE(frontIsTheField());
}

// The panel open during a held-key dictation closes on Escape (which
// arrives with the held Super key), whether it was opened before the key or
// while it is held; the dictation goes on and its text goes into the window
// in front, not into the preview.
TEST_F(TrayPanelOnTheDesktop, EscapeClosesThePanelDuringADictationWhichGoesOnIntoTheWindowInFront) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::optional<QString> sentence = paddedCopy(kSpokenSentence, folder.path());
    ASSERT_TRUE(sentence);
    Keyboard keys;
    for (const bool openedFirst : {true, false}) {
        SCOPED_TRACE(openedFirst ? "opened before the key" : "opened while the key is held");
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::idle && frontIsTheField(); }, 10000));
        const QString before = field.text();
        endings.clear();
        states.clear();
        if (openedFirst) ASSERT_TRUE(openPanel()) << "a click on the tray icon opened nothing";
        keys.press(XK_Super_R);
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::recording && viewModel->recorder().isRecording(); },
                              15000))
            << statesSeen();
        if (!openedFirst) ASSERT_TRUE(openPanel()) << "a click on the tray icon opened nothing";
        ASSERT_TRUE(item->isPopupVisible());

        keys.press(XK_Escape);
        keys.release(XK_Escape);
        EXPECT_TRUE(waitUntil([&] { return !item->isPopupVisible(); }, 3000)) << "Escape left the panel open";
        spinEventLoop(300);
        ASSERT_EQ(viewModel->state(), AppState::recording) << statesSeen();
        EXPECT_TRUE(viewModel->recorder().isRecording());

        QProcess* player = pulse->playIntoMicrophone(*sentence);
        ASSERT_TRUE(player->waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player->state() == QProcess::NotRunning; }, 60000));
        keys.release(XK_Super_R);
        ASSERT_TRUE(waitForTheEnd()) << statesSeen();
        EXPECT_EQ(endings, std::vector<bool>{true});
        EXPECT_FALSE(states.contains(QStringLiteral("previewing"))) << statesSeen();
        ASSERT_TRUE(waitUntil([&] { return field.text() != before; }, 10000)) << "nothing was pasted";
        EXPECT_TRUE(field.text().mid(before.size()).contains(QStringLiteral("might even"), Qt::CaseInsensitive))
            << field.text().toStdString();
    }
}

}  // namespace
