// What the program's windows say about keys and pasting, in the session in
// front of the user. On a Wayland desktop that gives the program no keys
// (sway without a shortcut portal), no key the program could name works
// there: every place that names one says how to dictate there instead (the
// command line, bound in the compositor). On Wayland, the pasting texts name
// what pastes there (the compositor, the desktop portal), not the X server.

#include "core/l10n.h"
#include "platform/desktop_session.h"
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
#include "ui/settings/permissions_settings_view.h"
#include "ui/settings/wayland_session_report.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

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

namespace {

// The session's variables as a session kind sets them, for the test's duration.
class SessionEnvironment {
public:
    explicit SessionEnvironment(DesktopSession::Kind kind) {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
            saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
            qunsetenv(name);
        }
        if (kind == DesktopSession::Kind::x11) qputenv("DISPLAY", saved_["DISPLAY"].value_or(":0"));
        if (kind == DesktopSession::Kind::wayland) qputenv("WAYLAND_DISPLAY", "wayland-test");
        EXPECT_EQ(DesktopSession::current().kind(), kind);
    }
    ~SessionEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) qputenv(name.c_str(), *value);
            else qunsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<QByteArray>> saved_;
};

AccessibilityStepSources untrustedSources() {
    AccessibilityStepSources sources;
    sources.trusted = [] { return false; };
    sources.busStatus = [](QObject*, std::function<void(AccessibilityBus::Status)>) {};
    sources.switchBusOn = [](QObject*, std::function<void(AccessibilityBus::SwitchOutcome)>) {};
    sources.busSwitchOnCommand = [] { return QString(); };
    sources.canOpenSettings = [] { return false; };
    sources.openSettings = [] { return false; };
    return sources;
}

PermissionsPageSources pageWithoutPasteKeys() {
    PermissionsPageSources sources;
    sources.microphone = [] { return true; };
    sources.soundServer = [] { return true; };
    sources.accessibility = [] { return false; };
    sources.accessibilityBus = [](QObject*, std::function<void(AccessibilityBus::Status)>) {};
    sources.busSwitchOnCommand = [] { return QString(); };
    sources.waylandSession = [](QObject*, std::function<void(std::optional<WaylandSessionReport>)> done) {
        done(std::nullopt);
    };
    sources.canOpen = [](PrivacyPane) { return false; };
    sources.open = [](PrivacyPane) { return false; };
    return sources;
}

}  // namespace

// Where the X server would type the paste keys and cannot, the first run
// and the Permissions page say why for the session the user is in, and
// how to get a session that pastes; no text sends a user away from Wayland,
// where the compositor or the portal pastes.
TEST_P(SessionWords, WherePastingCannotWorkTheWordsFitTheSessionAndGiveTheWayOut) {
    struct Case {
        DesktopSession::Kind kind;
        const char* missing;      // the Permissions page's row
        const char* status;       // the first run's status line
        const char* firstStep;    // the first run's first step
        const char* secondStep;
    };
    const Case cases[] = {
        {DesktopSession::Kind::x11, "settings.permissions.accessibility.missing", "onboarding.accessibility.not_granted",
         "onboarding.accessibility.how.session", "onboarding.accessibility.how.restart"},
        {DesktopSession::Kind::none, "settings.permissions.accessibility.missing.no_session",
         "onboarding.accessibility.not_granted.no_session", "onboarding.accessibility.how.session.no_session",
         "onboarding.accessibility.how.restart.no_session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind == DesktopSession::Kind::x11 ? "X11" : "no desktop session");
        SessionEnvironment session(c.kind);
        for (const char* key : {c.missing, c.status, c.firstStep, c.secondStep})
            EXPECT_TRUE(L10n::hasKey(QString::fromLatin1(key))) << key;

        PermissionsSettingsView permissions(pageWithoutPasteKeys());
        auto* detail = permissions.findChild<QLabel*>(QStringLiteral("permissionsAccessibilityRowDetail"));
        ASSERT_TRUE(detail);
        EXPECT_EQ(detail->text(), text(c.missing));

        OnboardingFlowState state;
        AccessibilityStep page(&state, untrustedSources());
        const QString words = visibleText(&page);
        for (const char* key : {c.status, c.firstStep, c.secondStep})
            EXPECT_TRUE(words.contains(text(key))) << key << "\n" << words.toStdString();
    }
    // Each session kind has words of its own.
    EXPECT_NE(text("settings.permissions.accessibility.missing"),
              text("settings.permissions.accessibility.missing.no_session"));

    // Nowhere is a user on Wayland told to leave it for an Xorg session to paste.
    const QStringList untrue = {QStringLiteral("On Wayland, choose an Xorg"), QStringLiteral("On a Wayland session, log out"),
                                QStringLiteral("Sous Wayland, choisissez une session Xorg"),
                                QStringLiteral("Dans une session Wayland, déconnectez-vous")};
    for (const QString& key : L10n::keys(L10n::currentLanguage()))
        for (const QString& phrase : untrue)
            EXPECT_FALSE(L10n::string(key).contains(phrase)) << key.toStdString();
}

// A Wayland desktop that cannot paste says which desktops can; one that
// pastes says nothing of the kind.
TEST_P(SessionWords, AWaylandDesktopThatCannotPasteNamesTheSessionsThatCan) {
    WaylandSessionReport report;
    report.compositor.connected = true;
    report.compositor.foreignToplevel = true;
    ASSERT_FALSE(report.canPaste());
    EXPECT_EQ(report.lines().last(), text("settings.wayland.way_out"));
    EXPECT_TRUE(report.lines().contains(text("settings.wayland.keys.none")));

    report.compositor.dataControl = true;
    report.compositor.virtualKeyboard = true;
    ASSERT_TRUE(report.canPaste());
    EXPECT_FALSE(report.lines().contains(text("settings.wayland.way_out")));

    // The portal's remote desktop with its clipboard pastes too.
    WaylandSessionReport portal;
    portal.compositor.connected = true;
    portal.portal.remoteDesktop = true;
    portal.portal.clipboard = true;
    ASSERT_TRUE(portal.canPaste());
    EXPECT_FALSE(portal.lines().contains(text("settings.wayland.way_out")));
}

INSTANTIATE_TEST_SUITE_P(Languages, SessionWords, ::testing::Values("en", "fr"));
