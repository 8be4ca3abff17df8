// What the program's windows say about keys and pasting, in the session in
// front of the user. On a Wayland desktop that gives the program no keys
// (sway without a shortcut portal), no key the program could name works
// there: every place that names one says how to dictate there instead (the
// command line, bound in the compositor). On Wayland, the pasting texts name
// what pastes there (the compositor, the desktop portal), not the X server.

#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "support/scripted_desktop_keys.h"
#include "support/test_support.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/onboarding/accessibility_step.h"
#include "ui/onboarding/all_set_step.h"
#include "ui/onboarding/hotkey_step.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/settings/general_settings_view.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A session: Wayland or X11 (the environment the program reads), and on
// Wayland the desktop's keys, for the test's duration.
class Session {
public:
    enum class Kind { x11, waylandWithKeys, waylandWithoutKeys };
    explicit Session(Kind kind) : previousWayland_(qgetenv("WAYLAND_DISPLAY")) {
        if (kind == Kind::x11) {
            qunsetenv("WAYLAND_DISPLAY");
            return;
        }
        qputenv("WAYLAND_DISPLAY", "wayland-test");
        auto desktop = std::make_unique<ScriptedDesktopKeys>(kind == Kind::waylandWithKeys);
        desktop_ = desktop.get();
        KeyboardShortcuts::shared().useDesktopShortcuts(std::move(desktop));
    }
    ~Session() {
        if (desktop_) KeyboardShortcuts::shared().useDesktopShortcuts(nullptr);
        if (previousWayland_.isEmpty()) qunsetenv("WAYLAND_DISPLAY");
        else qputenv("WAYLAND_DISPLAY", previousWayland_);
    }
    ScriptedDesktopKeys* desktop() const { return desktop_; }

private:
    QByteArray previousWayland_;
    ScriptedDesktopKeys* desktop_ = nullptr;
};

const char* name(Session::Kind kind) {
    switch (kind) {
    case Session::Kind::x11: return "X11";
    case Session::Kind::waylandWithKeys: return "Wayland, the desktop gives the keys";
    case Session::Kind::waylandWithoutKeys: return "Wayland, the desktop gives no keys";
    }
    return "";
}

QString text(const char* key) { return L10n::string(QString::fromUtf8(key)); }

bool shown(QWidget* root, const char* objectName) {
    auto* widget = root->findChild<QWidget*>(QString::fromLatin1(objectName));
    return widget && widget->isVisibleTo(root);
}

// Every label's text under `root` that the user can see.
QString visibleText(QWidget* root) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root)) texts << label->text();
    return texts.join(QLatin1Char('\n'));
}

class SessionWords : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        L10n::setLanguage(QString::fromLatin1(GetParam()));
        UserDefaults::standard().removeObject(QStringLiteral("recordingModeHold"));
        UserDefaults::standard().removeObject(QStringLiteral("useCustomShortcut"));
    }
    void TearDown() override { L10n::setLanguage(QStringLiteral("en")); }
};

}  // namespace

TEST_P(SessionWords, WhereTheDesktopGivesNoKeysEveryKeyHintSaysHowToDictateThere) {
    const QString rightSuper = text("hotkey.right_command");
    for (Session::Kind kind :
         {Session::Kind::x11, Session::Kind::waylandWithKeys, Session::Kind::waylandWithoutKeys}) {
        SCOPED_TRACE(name(kind));
        Session session(kind);
        const bool noKeys = kind == Session::Kind::waylandWithoutKeys;
        EXPECT_EQ(KeyboardShortcuts::shared().desktopGivesNoKeys(), noKeys);

        for (bool hold : {true, false}) {
            SCOPED_TRACE(hold ? "hold" : "toggle");
            UserDefaults::standard().setBool(QStringLiteral("recordingModeHold"), hold);
            const QString command =
                hold ? QStringLiteral("murmela --start-recording") : QStringLiteral("murmela --toggle-recording");

            // The tray panel's start row.
            const QString trayHint = MenuBarView::shortcutLabel();
            // The first run's last page.
            const QString lastPage = AllSetStep::hotkeyHint(UserDefaults::standard());
            // The General page: the recording mode's caption and the section's footer.
            GeneralSettingsView general(nullptr);
            auto* caption = general.recordingModeCaption();
            if (noKeys) {
                EXPECT_EQ(trayHint, command);
                EXPECT_EQ(MenuBarView::shortcutLabel(true),
                          hold ? QStringLiteral("murmela --stop-recording") : command);
                EXPECT_TRUE(lastPage.contains(command)) << lastPage.toStdString();
                EXPECT_FALSE(lastPage.contains(rightSuper));
                EXPECT_TRUE(caption->text().contains(command)) << caption->text().toStdString();
                EXPECT_FALSE(shown(&general, "generalDictationKeyMenu")) << "a key that does nothing is offered";
                EXPECT_FALSE(shown(&general, "generalHistoryShortcut"));
                EXPECT_TRUE(visibleText(&general).contains(QStringLiteral("murmela --stop-recording")));
            } else {
                EXPECT_TRUE(trayHint.contains(rightSuper)) << trayHint.toStdString();
                EXPECT_TRUE(lastPage.contains(rightSuper)) << lastPage.toStdString();
                EXPECT_FALSE(caption->text().contains(QStringLiteral("murmela --")));
                EXPECT_TRUE(shown(&general, "generalDictationKeyMenu"));
            }
        }

        // Escape cancels from any window only on X11.
        EXPECT_EQ(MenuBarView::cancelLabel(), kind == Session::Kind::x11 ? text("menu.hint.escape")
                                                                         : QStringLiteral("murmela --cancel-recording"));

        // The first run's key page: no keys to choose, the way to dictate instead.
        HotkeyStep page(nullptr);
        EXPECT_EQ(shown(&page, "hotkeyNoDesktopKeys"), noKeys);
        EXPECT_EQ(shown(&page, "hotkeyModifierRow"), !noKeys);
        EXPECT_EQ(shown(&page, "hotkeyUseCustomShortcut"), !noKeys);
        EXPECT_EQ(shown(&page, "hotkeyMoreShortcuts"), !noKeys);
        // Hold or toggle still decides what the commands do.
        EXPECT_TRUE(shown(&page, "hotkeyModeHold"));
        if (noKeys) {
            const QString how = page.findChild<QLabel*>(QStringLiteral("hotkeyNoDesktopKeysText"))->text();
            EXPECT_TRUE(how.contains(QStringLiteral("murmela --start-recording")));
            EXPECT_TRUE(how.contains(QStringLiteral("murmela --stop-recording")));
            EXPECT_TRUE(how.contains(QStringLiteral("bindsym")));
        }
    }
}

TEST_P(SessionWords, TheKeyPagesFollowTheDesktopsLateAnswer) {
    // The windows exist before the desktop has answered; a refusal that
    // comes afterwards changes what they say, and so does a late binding.
    Session session(Session::Kind::waylandWithKeys);
    HotkeyStep page(nullptr);
    GeneralSettingsView general(nullptr);
    ASSERT_FALSE(shown(&page, "hotkeyNoDesktopKeys"));
    session.desktop()->answer(false);
    EXPECT_TRUE(shown(&page, "hotkeyNoDesktopKeys"));
    EXPECT_FALSE(shown(&page, "hotkeyModifierRow"));
    EXPECT_FALSE(shown(&general, "generalDictationKeyMenu"));
    EXPECT_TRUE(general.recordingModeCaption()->text().contains(QStringLiteral("murmela --start-recording")));
    session.desktop()->answer(true);
    EXPECT_FALSE(shown(&page, "hotkeyNoDesktopKeys"));
    EXPECT_TRUE(shown(&general, "generalDictationKeyMenu"));
}

TEST_P(SessionWords, TheAccessibilityStepsFirstLineNamesWhatPastesInThisSession) {
    for (Session::Kind kind : {Session::Kind::x11, Session::Kind::waylandWithoutKeys}) {
        SCOPED_TRACE(name(kind));
        Session session(kind);
        OnboardingFlowState state;
        AccessibilityStepSources sources;
        sources.trusted = [] { return true; };
        sources.busStatus = [](QObject*, std::function<void(AccessibilityBus::Status)>) {};
        sources.switchBusOn = [](QObject*, std::function<void(AccessibilityBus::SwitchOutcome)>) {};
        sources.busSwitchOnCommand = [] { return QString(); };
        sources.canOpenSettings = [] { return false; };
        sources.openSettings = [] { return false; };
        AccessibilityStep page(&state, sources);
        const QString words = visibleText(&page);
        const QString x11Line = L10n::string(QStringLiteral(
            "To paste your transcription into Slack, Mail, Notes, or any other app, Murmela needs Accessibility "
            "permission."));
        if (kind == Session::Kind::x11) {
            EXPECT_TRUE(words.contains(x11Line));
        } else {
            EXPECT_FALSE(words.contains(x11Line)) << "the X server's XTest named in a Wayland session";
            EXPECT_TRUE(words.contains(text("onboarding.accessibility.intro.wayland")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, SessionWords, ::testing::Values("en", "fr"));
