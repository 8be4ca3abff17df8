/*
 * These tests cover the two jobs of the tray icon: choosing and drawing an image from the state,
 * the icon setting and a waiting update, and turning window notifications into calls on a
 * SceneHost. The drawing functions are static and are checked pixel by pixel, while a live icon is
 * checked through its changed signal and its current image. For routing, a fixture registers small
 * labels as windows and a real SettingsView as the settings, then posts notifications and looks at
 * the host straight away. Defaults, palette and update flag are process-wide and feed into the
 * results.
 */
#include "shell/menu_bar_icon.h"
#include "shell/scene_host.h"
#include "controller/app_view_model.h"
#include "core/notification_center.h"
#include "platform/desktop_appearance.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/test_support.h"
#include "ui/about/updater_manager.h"
#include "ui/settings/settings_view.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QSet>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Read from the palette on each call, so it follows a palette set during a test.
QColor labelColour() { return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText); }

// QColor::rgb() reports full opacity whatever the alpha is, so only the three colour channels are
// compared.
bool sameRgb(const QColor& a, const QColor& b) { return a.rgb() == b.rgb(); }

// Translucent pixels lose a little colour precision when unpremultiplied.
bool nearRgb(const QColor& a, const QColor& b) {
    // At an alpha of 178, one step in a premultiplied channel is worth about 255/178, or 1.4, once
    // the colour is restored, so rounding can move a channel by a step or two.
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3;
}

// The program's scenes as the entry type declares them, with small contents,
// and the icon that routes the window notifications to them.
class RoutingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const QString& id : MenuBarIcon::windowIds())
            host.registerWindow(id, QStringLiteral("Title of ") + id, [this, id]() -> QWidget* {
                // Counts how often the content is built, which tells a reused window from a
                // rebuilt one.
                ++built[id];
                auto* label = new QLabel(id);
                // The fixed size gives the window tests an exact content size to compare with.
                label->setFixedSize(300, 120);
                return label;
            });
        host.registerSettings([]() -> QWidget* { return new SettingsView(nullptr); });
        // Created after the windows are registered, so a notification it routes finds its window.
        // The null model is enough because routing does not depend on the application state.
        icon = std::make_unique<MenuBarIcon>(nullptr, host);
    }

    // Looked up afresh on each call, since the view goes away with its window; null when no
    // settings window is open.
    SettingsView* settingsView() const {
        QWidget* window = host.settingsWindow();
        return window ? window->findChild<SettingsView*>() : nullptr;
    }
    // Tests check the host right after this returns, so the icon has to act on the notification
    // during the post and not in a later event loop turn.
    static void post(const QString& name, const QVariantMap& info = {}) {
        NotificationCenter::defaultCenter().post(name, info);
    }

    SceneHost host;
    // Declared after the host it refers to, so it is destroyed before it.
    std::unique_ptr<MenuBarIcon> icon;
    QHash<QString, int> built;
};

}  // namespace

// The icon setting matters only while idle or recording; each other state listed has one symbol
// for all three settings. Waveform has no filled form here, so recording with it looks the same as
// idle and differs only in tint.
TEST(MenuBarIcon, SymbolFollowsStateAndIconSetting) {
    struct Case {
        AppState state;
        const char* mic;
        const char* waveform;
        const char* mouth;
    };
    const std::vector<Case> cases = {
        {AppState::idle, "mic", "waveform", "mouth"},
        {AppState::recording, "mic.fill", "waveform", "mouth.fill"},
        {AppState::launching, "hourglass", "hourglass", "hourglass"},
        {AppState::needsPermissions, "lock.shield", "lock.shield", "lock.shield"},
        {AppState::needsModelDownload, "arrow.down.circle", "arrow.down.circle", "arrow.down.circle"},
        {AppState::downloading(0.4), "arrow.down.circle.fill", "arrow.down.circle.fill", "arrow.down.circle.fill"},
        {AppState::loadingModel, "hourglass", "hourglass", "hourglass"},
        {AppState::transcribing, "hourglass", "hourglass", "hourglass"},
        {AppState::previewing, "doc.text", "doc.text", "doc.text"},
        {AppState::injecting, "arrow.right.doc.on.clipboard", "arrow.right.doc.on.clipboard",
         "arrow.right.doc.on.clipboard"},
    };
    for (const Case& c : cases) {
        const std::string label = c.state.description().toStdString();
        EXPECT_EQ(MenuBarIcon::iconName(c.state, QStringLiteral("mic")), QLatin1String(c.mic)) << label;
        EXPECT_EQ(MenuBarIcon::iconName(c.state, QStringLiteral("waveform")), QLatin1String(c.waveform)) << label;
        EXPECT_EQ(MenuBarIcon::iconName(c.state, QStringLiteral("mouth")), QLatin1String(c.mouth)) << label;
        // Anything unrecognised (other capitals too) draws the mic symbols.
        for (const char* other : {"", "Waveform", "sparkles"})
            EXPECT_EQ(MenuBarIcon::iconName(c.state, QLatin1String(other)), QLatin1String(c.mic)) << label << other;
    }
}

TEST(MenuBarIcon, TintFollowsStateAndEndpoint) {
    QPalette palette;
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(10, 20, 30));
    palette.setColor(QPalette::Active, QPalette::PlaceholderText, QColor(90, 90, 90, 160));
    // The secondary colour is translucent on purpose: its alpha of 160 has to come through
    // unchanged, as the comparison includes alpha.
    const QColor primary(10, 20, 30), secondary(90, 90, 90, 160);
    QColor devRed = MenuBarIcon::systemRed();
    devRed.setAlphaF(0.7f);
    struct Case {
        AppState state;
        QColor normal;
        QColor development;
    };
    // Recording stays fully red on either endpoint. For the other states the development endpoint
    // replaces the state's colour with red at 70 percent, so orange or blue is seen only on the
    // normal one.
    const std::vector<Case> cases = {
        {AppState::recording, MenuBarIcon::systemRed(), MenuBarIcon::systemRed()},
        {AppState::idle, primary, devRed},
        {AppState::needsPermissions, MenuBarIcon::systemOrange(), devRed},
        {AppState::needsModelDownload, MenuBarIcon::systemOrange(), devRed},
        {AppState::needsLanguage, MenuBarIcon::systemOrange(), devRed},
        {AppState::downloading(0.9), MenuBarIcon::systemBlue(), devRed},
        {AppState::launching, secondary, devRed},
        {AppState::loadingModel, secondary, devRed},
        {AppState::transcribing, secondary, devRed},
        {AppState::previewing, secondary, devRed},
        {AppState::injecting, secondary, devRed},
    };
    for (const Case& c : cases) {
        const std::string label = c.state.description().toStdString();
        // Compared as packed 8-bit values, because QColor itself holds 16 bits per channel and its
        // equality would also see differences too small to reach a pixel.
        EXPECT_EQ(MenuBarIcon::statusTint(c.state, false, palette).rgba(), c.normal.rgba()) << label;
        EXPECT_EQ(MenuBarIcon::statusTint(c.state, true, palette).rgba(), c.development.rgba()) << label;
    }
    // A palette whose placeholder colour is fully transparent falls back to a mid grey.
    palette.setColor(QPalette::Active, QPalette::PlaceholderText, QColor(0, 0, 0, 0));
    EXPECT_EQ(MenuBarIcon::statusTint(AppState::transcribing, false, palette), QColor(128, 128, 128));
}

TEST(MenuBarIcon, BadgedImageHasSymbolBottomLeftAndOrangeDotTopRight) {
    const QImage image = MenuBarIcon::badgedIcon(QStringLiteral("mic.fill")).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(22, 22));

    // The dot, centred at (18, 4) in top-left coordinates.
    for (const QPoint p : {QPoint(17, 3), QPoint(18, 4), QPoint(17, 4)}) {
        // Building a QColor from a pixel value drops the alpha, so this compares the colour alone,
        // unlike fromRgba below. The points lie close to the centre, away from the dot's smoothed
        // edge.
        EXPECT_EQ(QColor(image.pixel(p)).rgba(), MenuBarIcon::systemOrange().rgba()) << p.x() << "," << p.y();
    }
    // Inside the symbol's square (0, 4)-(18, 22): opaque pixels all carry the label colour.
    int opaque = 0;
    // Starting at row 8 and stopping before column 15 keeps the scan inside the symbol's square
    // and clear of the dot.
    for (int y = 8; y < 22; ++y)
        for (int x = 0; x < 15; ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            // Partly covered edge pixels are skipped, as their colour is not exact after blending.
            if (c.alpha() != 255) continue;
            ++opaque;
            EXPECT_TRUE(sameRgb(c, labelColour())) << x << "," << y;
        }
    // Without this minimum an empty image would pass, since the loop would have found no pixel to
    // compare.
    EXPECT_GT(opaque, 20) << "the symbol was not drawn";
    // Above the symbol and left of the dot, and right of the symbol below the dot: nothing.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 14; ++x) EXPECT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
    // Row 8 being blank also limits the dot: centred at y 4, it may reach at most 4 pixels down.
    for (int y = 8; y < 22; ++y)
        for (int x = 18; x < 22; ++x) EXPECT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
}

TEST(MenuBarIcon, UnknownSymbolGivesAnEmptyBadgedImage) {
    const QImage image = MenuBarIcon::badgedIcon(QStringLiteral("no.such.symbol"));
    ASSERT_EQ(image.size(), QSize(22, 22));
    // The scan includes the dot's place at (18, 4), so an unknown symbol must suppress the badge
    // as well, not just the symbol.
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 22; ++x) ASSERT_EQ(qAlpha(image.pixel(x, y)), 0);
}

TEST(MenuBarIcon, EverySymbolTheIconCanAskForHasAnImage) {
    const std::vector<AppState> states = {
        AppState::launching,     AppState::needsPermissions, AppState::needsModelDownload, AppState::downloading(0.5),
        AppState::loadingModel,  AppState::idle,             AppState::recording,          AppState::transcribing,
        AppState::previewing,    AppState::injecting,
    };
    // The set folds the 30 combinations of ten states and three settings into distinct names.
    QSet<QString> names;
    for (const AppState& state : states)
        for (const char* setting : {"mic", "waveform", "mouth"})
            names.insert(MenuBarIcon::iconName(state, QLatin1String(setting)));
    // Eleven is two forms each of mic and mouth, one waveform, and six symbols that ignore the
    // setting: hourglass, lock, two download arrows, document and clipboard. A new symbol changes
    // this number.
    EXPECT_EQ(names.size(), 11);
    for (const QString& name : names) {
        const QImage symbol = MenuBarIcon::tintedSymbol(name, QSize(18, 18), Qt::black);
        ASSERT_FALSE(symbol.isNull()) << name.toStdString();
        int covered = 0;
        // Counts the pixels that are more than half opaque, so a symbol that loads but draws
        // almost nothing still fails.
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 18; ++x) covered += qAlpha(symbol.pixel(x, y)) > 128;
        EXPECT_GT(covered, 15) << name.toStdString();
    }
}

TEST(MenuBarIcon, PlainImageCarriesTheTintAndItsOpacity) {
    QColor translucent = MenuBarIcon::systemRed();
    translucent.setAlphaF(0.7f);
    const QImage image =
        MenuBarIcon::plainIcon(QStringLiteral("mic.fill"), translucent).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(22, 22));
    // The filled capsule's middle, at 18/24 scale inside the 2 px margin.
    const QColor middle = QColor::fromRgba(image.pixel(11, 8));
    EXPECT_TRUE(nearRgb(middle, MenuBarIcon::systemRed())) << middle.name().toStdString();
    // 0.7 of 255 is 178.5, which may be stored as 178 or 179; the tolerance also takes in a
    // rounding step from drawing.
    EXPECT_NEAR(middle.alpha(), 178, 2);
    // The corner lies in the margin and has to stay empty.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

TEST(MenuBarIcon, RedrawsWhenStateUpdateOrIconSettingChange) {
    AppViewModel model(nullptr, quietEnvironment());
    SceneHost host;
    MenuBarIcon icon(&model, host);
    // The counter is read directly after each change, so the signal must be emitted synchronously
    // and exactly once per change.
    int redraws = 0;
    QObject::connect(&icon, &MenuBarIcon::changed, [&] { ++redraws; });

    model.setState(AppState::recording);
    EXPECT_EQ(redraws, 1);
    UserDefaults::standard().setString(QStringLiteral("selectedAppIcon"), QStringLiteral("mouth"));
    EXPECT_EQ(redraws, 2);
    // A key that does not affect the icon must not cause a redraw, even though it goes through the
    // same defaults store.
    UserDefaults::standard().setString(QStringLiteral("somethingElse"), QStringLiteral("x"));
    EXPECT_EQ(redraws, 2);

    // Recording with the mouth symbol: red, filled.
    EXPECT_EQ(icon.image(), MenuBarIcon::plainIcon(QStringLiteral("mouth.fill"), MenuBarIcon::systemRed()));
    // An update keeps the state's symbol but drops the state tint.
    UpdaterManager::shared().setUpdateAvailable(true);
    // The update flag alone triggers the third redraw; state and icon setting are the same as
    // before.
    EXPECT_EQ(redraws, 3);
    // No desktop colour scheme here: ringed, so that it shows on any panel.
    EXPECT_EQ(icon.image(), MenuBarIcon::withHalo(MenuBarIcon::badgedIcon(QStringLiteral("mouth.fill")),
                                                  MenuBarIcon::haloColour(labelColour())));
    EXPECT_FALSE(icon.icon().isNull());
}

TEST_F(RoutingFixture, PreviewNotificationsOpenAndCloseThePreviewWindow) {
    // Capturing starts before the first post, because the routing lines are counted over the whole
    // test.
    ConsoleCapture console;
    post(QStringLiteral("openWindow_preview"));
    EXPECT_TRUE(console.contains(QStringLiteral(
        "[DEBUG] MenuBarIcon: Received notification openWindow_preview, calling openWindow(id: preview)")));
    ASSERT_TRUE(host.isOpen(QStringLiteral("preview")));
    QWidget* window = host.window(QStringLiteral("preview"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Title of preview"));

    // Asking again brings the same window forward instead of making a second one.
    post(QStringLiteral("openWindow_preview"));
    EXPECT_EQ(host.window(QStringLiteral("preview")), window);
    // The unchanged pointer shows that the window was reused, and this count shows that its
    // factory was not called again either.
    EXPECT_EQ(built[QStringLiteral("preview")], 1);

    post(QStringLiteral("dismissWindow_preview"));
    EXPECT_FALSE(host.isOpen(QStringLiteral("preview")));
    // Dismissing a closed window does nothing; other ids are routed the same way.
    post(QStringLiteral("dismissWindow_preview"));
    post(QStringLiteral("openWindow_model-download"));
    EXPECT_TRUE(host.isOpen(QStringLiteral("model-download")));
    EXPECT_FALSE(host.isOpen(QStringLiteral("preview")));
    post(QStringLiteral("dismissWindow_model-download"));
    EXPECT_FALSE(host.isOpen(QStringLiteral("model-download")));
    // Two for the two open requests: dismissing, or opening another id, must not write this line.
    EXPECT_EQ(console.count(QStringLiteral(
                  "[DEBUG] MenuBarIcon: Received notification openWindow_preview, calling openWindow(id: preview)")),
              2);
}

TEST_F(RoutingFixture, AuxiliaryWindowsHaveNoTitleBarTakeTheirContentSizeAndReopenWhereTheyWere) {
    const QString id = QStringLiteral("intel-arch-warning");
    host.openWindow(id);
    QWidget* window = host.window(id);
    ASSERT_NE(window, nullptr);
    // In Qt, CustomizeWindowHint turns off the default decorations, so the title bar is gone
    // unless its own hint is set too. The title is still stored on the window.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::CustomizeWindowHint));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowTitleHint));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Title of ") + id);
    // The size comes from the label's fixed 300 by 120, with nothing added around it.
    EXPECT_EQ(window->size(), QSize(300, 120));
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "the window can be resized";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred up to the window frame's margins.
    EXPECT_LE((window->geometry().center() - screen.center()).manhattanLength(), 10);

    window->move(window->pos() + QPoint(40, 30));
    // Read back instead of computed, so the comparison uses the position the window really took.
    const QPoint moved = window->pos();
    host.dismissWindow(id);
    // The closed window is released later, so the test waits; reopening then has to create a new
    // widget and not find the old one.
    EXPECT_TRUE(waitUntil([&] { return host.window(id) == nullptr; })) << "a closed window is kept";
    host.openWindow(id);
    // This is a different widget at the old place, so the host must keep the position apart from
    // the window.
    EXPECT_EQ(host.window(id)->pos(), moved);
    EXPECT_EQ(built[id], 2) << "each opening builds fresh content";
}

TEST_F(RoutingFixture, HistoryShortcutTwiceOpensTheHistoryPageThenClosesIt) {
    post(QStringLiteral("toggleWindow_history"));
    QWidget* window = host.settingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->objectName().contains(QLatin1String("Settings")));
    ASSERT_NE(settingsView(), nullptr);
    EXPECT_EQ(settingsView()->selectedSection(), SettingsSection::history);
    // The history page is stored as 3, the number the later tests write to stand for it.
    EXPECT_EQ(UserDefaults::standard().integerForKey(QStringLiteral("lastSettingsSection")), 3);
    // Opening at a given page must not leave a pending tab stored, which could steer a later
    // opening.
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(QStringLiteral("pendingInitialSettingsTab")));

    post(QStringLiteral("toggleWindow_history"));
    // The pointer taken before the second shortcut is used again here, so the window must be
    // hidden by the call but not yet deleted. The host has already let go of it.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(host.settingsWindow(), nullptr);
}

TEST_F(RoutingFixture, HistoryShortcutOnAnotherPageSwitchesToHistory) {
    host.openSettings();
    ASSERT_NE(settingsView(), nullptr);
    // With the window open on another page, the shortcut has to switch pages; it closes the window
    // only when history is the page on view.
    settingsView()->setSelectedSection(SettingsSection::engine);
    QWidget* window = host.settingsWindow();

    post(QStringLiteral("toggleWindow_history"));
    EXPECT_EQ(host.settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(settingsView()->selectedSection(), SettingsSection::history);
    EXPECT_EQ(UserDefaults::standard().integerForKey(QStringLiteral("lastSettingsSection")), 3);
}

TEST_F(RoutingFixture, HistoryShortcutWithAHiddenHistoryPageOpensIt) {
    // The last page shown was the history, but the window is closed.
    UserDefaults::standard().setInteger(QStringLiteral("lastSettingsSection"), 3);
    post(QStringLiteral("toggleWindow_history"));
    ASSERT_NE(host.settingsWindow(), nullptr);
    EXPECT_TRUE(host.settingsWindow()->isVisible());
}

TEST_F(RoutingFixture, OpenSettingsWithoutUserInfoOpensAtThePageTheViewChooses) {
    // A stored history page that the plain open request must not return to: the view starts at
    // general and overwrites the 3 with 0.
    UserDefaults::standard().setInteger(QStringLiteral("lastSettingsSection"), 3);
    post(QStringLiteral("openSettings"));
    ASSERT_NE(settingsView(), nullptr);
    EXPECT_TRUE(host.settingsWindow()->isVisible());
    EXPECT_EQ(settingsView()->selectedSection(), SettingsSection::general);
    EXPECT_EQ(UserDefaults::standard().integerForKey(QStringLiteral("lastSettingsSection")), 0);

    // Open already: a request for a page switches the open window to it.
    QWidget* window = host.settingsWindow();
    // Tab 8 selects the permissions page, and the window already open is kept.
    post(QStringLiteral("openSettings"), {{QStringLiteral("tab"), 8}});
    EXPECT_EQ(host.settingsWindow(), window);
    EXPECT_EQ(settingsView()->selectedSection(), SettingsSection::permissions);
    // The delayed bringing forward finds the window still there.
    spinEventLoop(150);
    EXPECT_TRUE(window->isVisible());
}

namespace {

// How many of the icon's pixels stand out from a panel of `panel` colour
// when the tray composes the icon onto it: a luminance difference a reader
// sees at a glance.
int visiblePixelsOn(const QImage& icon, const QColor& panel) {
    QImage composed(icon.size(), QImage::Format_ARGB32_Premultiplied);
    composed.fill(panel);
    QImage source = icon;
    // A painter draws an image with a ratio of 2 at half its size. Setting the ratio to 1 on the
    // copy maps each icon pixel to one composed pixel and leaves the caller's image as it was.
    source.setDevicePixelRatio(1.0);
    {
        // The inner scope ends the painter before the composed pixels are read.
        QPainter painter(&composed);
        painter.drawImage(QPoint(0, 0), source);
    }
    // A pixel counts when its grey value is at least 96 of 255 away from the panel's. Mid grey 128
    // counts on both extremes, 128 from black and 127 from white, while pure black counts only on
    // white.
    int visible = 0;
    for (int y = 0; y < composed.height(); ++y)
        for (int x = 0; x < composed.width(); ++x)
            visible += std::abs(qGray(composed.pixel(x, y)) - qGray(panel.rgb())) >= 96;
    return visible;
}

}  // namespace

TEST(MenuBarIcon, WithoutADesktopColourSchemeTheIconShowsOnADarkAndALightPanel) {
    // The desktop names no colour scheme (no portal here): the panel's
    // colour is unknown, whatever the program's own palette says.
    ASSERT_EQ(DesktopAppearance::shared().colorScheme(), DesktopColorScheme::noPreference);
    struct Case {
        const char* name;
        QColor windowText;
        AppState state;
        bool update;
    };
    const std::vector<Case> cases{
        {"idle, a light palette's black text", Qt::black, AppState::idle, false},
        {"idle, a dark palette's white text", Qt::white, AppState::idle, false},
        {"transcribing, in the secondary colour", Qt::black, AppState::transcribing, false},
        {"an update waits: the badged icon", Qt::black, AppState::idle, true},
    };
    const QPalette original = QGuiApplication::palette();
    AppViewModel model(nullptr, quietEnvironment());
    SceneHost host;
    MenuBarIcon icon(&model, host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPalette palette = original;
        palette.setColor(QPalette::Active, QPalette::WindowText, c.windowText);
        // The secondary tint comes from the placeholder colour, so it is set as well; otherwise
        // the transcribing case would depend on the machine's palette.
        palette.setColor(QPalette::Active, QPalette::PlaceholderText, c.windowText);
        QGuiApplication::setPalette(palette);
        model.setState(c.state);
        // Set in each case, also to false, so that no case inherits the badge from the one before
        // it.
        UpdaterManager::shared().setUpdateAvailable(c.update);
        for (qreal scale : {1.0, 2.0}) {
            const QImage image = icon.image(scale);
            // Taken from the image itself, so the threshold grows with the scale. A 22 by 22
            // canvas has 484 pixels, and 484/12 asks for more than 40 visible ones.
            const int area = image.width() * image.height();
            // The symbol's outline at least: a few percent of the canvas on either panel.
            EXPECT_GT(visiblePixelsOn(image, Qt::black), area / 12) << "invisible on a black panel at " << scale << "x";
            EXPECT_GT(visiblePixelsOn(image, Qt::white), area / 12) << "invisible on a white panel at " << scale << "x";
        }
    }
    // The update flag and the palette outlive this test, so both are put back for whatever runs
    // next in the process.
    UpdaterManager::shared().setUpdateAvailable(false);
    QGuiApplication::setPalette(original);
}
