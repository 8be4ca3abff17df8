// The first run's accessibility, verification and hotkey pages on a real X
// server (Xvfb with openbox, which has XTest).
//
// Accessibility: each look for the trust and the bus's state; the poll that
// notices the trust and brings the onboarding panel back; the settings
// button's lowering of the panel, and the words when no settings program
// starts; the bus switch over a private session bus, both with the real bus
// launcher (in memory, so nothing is remembered) and with made-up services
// that refuse, never answer or stay off, and without any session bus.
// Verification: each verdict of the paste self-test, the 400 ms check of the
// field, the controller's messages, Retry, presses during a test, the
// keyboard, and one real paste through the clipboard and XTest into the
// page's own field. Hotkey: the stored settings for each choice and mode,
// what a new user sees, and the keyboard.

#include "controller/app_view_model.h"
#include "controller/onboarding_demo.h"
#include "core/l10n.h"
#include "platform/accessibility_bus_switch.h"
#include "platform/privacy_settings.h"
#include "platform/user_defaults.h"
#include "support/fake_programs.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "system/hotkeys/recording_hotkey.h"
#include "ui/onboarding/accessibility_step.h"
#include "ui/onboarding/hotkey_step.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_step_widgets.h"
#include "ui/onboarding/verify_fixture.h"
#include "ui/onboarding/verify_step.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/settings/shortcut_button.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QTimer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// Looks the key up at the moment of the call, so an expected text is in whatever language is set
// just then. Comparing a page with this shows that it picked the right key; it does not check the
// wording behind the key.
QString localized(const char* key) { return L10n::string(QString::fromUtf8(key)); }

// isVisibleTo asks whether the widget would show if the page did, so the answer does not depend on
// the page itself being on screen. A name that is not found records a failure and counts as
// hidden; without that record, a misspelt name would satisfy an EXPECT_FALSE.
bool visible(const QWidget& page, const QString& name) {
    const auto* widget = page.findChild<QWidget*>(name);
    EXPECT_TRUE(widget) << name.toStdString();
    return widget && widget->isVisibleTo(&page);
}

// A missing label gives an empty text, but the failure recorded first keeps a test that expects an
// empty text from passing by accident.
QString labelText(const QWidget& page, const QString& name) {
    const auto* label = page.findChild<QLabel*>(name);
    EXPECT_TRUE(label) << name.toStdString();
    return label ? label->text() : QString();
}

// findChild matches the type as well as the object name, so the default fits push buttons,
// switches and choices alike, while a plain widget needs its own T. The failure is non-fatal and
// the result may then be null. Most callers use the pointer at once, so the object names on the
// pages must stay as the tests spell them.
template <typename T = QAbstractButton>
T* child(const QWidget& page, const QString& name) {
    T* widget = page.findChild<T*>(name);
    EXPECT_TRUE(widget) << name.toStdString();
    return widget;
}

// The names of the widgets Tab visits from `first`, `count` of them.
QStringList tabOrder(QWidget* first, int count) {
    // A name is taken before the Tab that leaves it, so the list begins with `first` itself. A
    // count one larger than the ring shows that it closes: 3 from the microphone button gives
    // button, field, button.
    QStringList names;
    first->setFocus(Qt::TabFocusReason);
    // Focus arrives only once the window is active, which takes a turn of the event loop. The
    // result is not checked here: if the focus does not come, the names that follow are wrong and
    // the caller's comparison fails.
    waitUntil([&] { return QApplication::focusWidget() == first; }, 3000);
    for (int i = 0; i < count; ++i) {
        QWidget* focus = QApplication::focusWidget();
        names << (focus ? focus->objectName() : QStringLiteral("<none>"));
        QTest::keyClick(focus ? focus : first, Qt::Key_Tab);
    }
    return names;
}

// ---- accessibility: made-up sources ------------------------------------------------

struct Machine {
    // The defaults describe a user who has granted nothing, a bus that can be reached but is off,
    // and a settings program that is installed and starts. A test changes just the fields it is
    // about, before the page is built or while it runs.
    bool trusted = false;
    AccessibilityBus::Status bus{true, false, false};
    AccessibilityBus::SwitchOutcome outcome{AccessibilityBus::SwitchOutcome::Kind::switchedOn, QString()};
    bool settingsInstalled = true;
    bool settingsStart = true;
    int opened = 0;
    int switches = 0;

    // The closures hold `this` and read the fields when they are called, which is how a test can
    // grant or withdraw the trust under a running page. The Machine must therefore outlive the
    // page; the tests declare it first, so that it is destroyed last.
    AccessibilityStepSources sources() {
        AccessibilityStepSources s;
        s.trusted = [this] { return trusted; };
        s.busStatus = [this](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
            // The status is copied when it is asked for and delivered through the event loop, so
            // the page sees an answer that comes later, as from a bus, and not a result inside its
            // own call. With the receiver as the context, Qt drops the delivery if the receiver is
            // gone by then.
            const AccessibilityBus::Status now = bus;
            QMetaObject::invokeMethod(receiver, [done, now] { done(now); }, Qt::QueuedConnection);
        };
        s.switchBusOn = [this](QObject* receiver, std::function<void(AccessibilityBus::SwitchOutcome)> done) {
            ++switches;
            const AccessibilityBus::SwitchOutcome now = outcome;
            // A successful switch changes the made-up bus too, so the polls that follow report
            // what the outcome said. A failed one leaves the bus off, and the page has to keep
            // offering a way out.
            if (now.ok()) bus.enabled = true;
            QMetaObject::invokeMethod(receiver, [done, now] { done(now); }, Qt::QueuedConnection);
        };
        s.busSwitchOnCommand = [] { return QStringLiteral("switch-it-on --now"); };
        s.canOpenSettings = [this] { return settingsInstalled; };
        s.openSettings = [this] {
            // Counted before the result is known, so a start that fails is still seen as one
            // attempt.
            ++opened;
            return settingsStart;
        };
        return s;
    }
};

// What the accessibility page shows.
struct AccessibilityLook {
    // The look cases fill this by position: badge, status, open button, its note, instructions,
    // bus text, bus switch, command row. A field added or moved here shifts the meaning of those
    // rows, and neighbouring bools would change places without a compile error.
    QString badge;
    QString status;
    bool openButton = false;
    bool openNote = false;
    bool instructions = false;
    QString bus;
    bool busSwitch = false;
    bool command = false;
};

AccessibilityLook lookOf(const AccessibilityStep& page) {
    AccessibilityLook look;
    // The badge is a picture, so it is compared by the symbol name it carries as a property and
    // not by its pixels.
    look.badge = child<QWidget>(page, QStringLiteral("accessibilityBadge"))->property("symbol").toString();
    look.status = labelText(page, QStringLiteral("accessibilityStatusText"));
    look.openButton = visible(page, QStringLiteral("accessibilityOpenSettings"));
    look.openNote = visible(page, QStringLiteral("accessibilityOpenSettingsNote"));
    look.instructions = visible(page, QStringLiteral("accessibilityInstructions"));
    look.bus = labelText(page, QStringLiteral("accessibilityBusStatusText"));
    look.busSwitch = visible(page, QStringLiteral("accessibilityBusSwitchOn"));
    look.command = visible(page, QStringLiteral("accessibilityBusCommandRow"));
    return look;
}

// One check for each field, none of them fatal, so a failing case names what differs and still
// compares the rest.
void expectLook(const AccessibilityLook& got, const AccessibilityLook& want) {
    EXPECT_EQ(got.badge, want.badge);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.openButton, want.openButton);
    EXPECT_EQ(got.openNote, want.openNote);
    EXPECT_EQ(got.instructions, want.instructions);
    EXPECT_EQ(got.bus, want.bus);
    EXPECT_EQ(got.busSwitch, want.busSwitch);
    EXPECT_EQ(got.command, want.command);
}

// The page has no bus status until the first answer arrives, so the bus text and its buttons are
// read after this wait. It returns false when 10 seconds pass without an answer.
bool busAnswered(AccessibilityStep& page) {
    return waitUntil([&] { return page.busStatus().has_value(); }, 10000);
}

// The symbol names the badge is expected to carry: the check mark when the trust is there or a
// Wayland desktop can paste, the other one when the trust is missing or that desktop offers the
// preview alone.
const QString kCheck = QStringLiteral("checkmark.circle.fill");
const QString kUntrusted = QStringLiteral("accessibility");

class Onboarding : public ::testing::Test {
protected:
    // The settings live outside the test objects, so they are reset before each test; a hotkey
    // choice stored by one test would otherwise be what the next one's "new user" sees.
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
    // The panel is one shared object for the whole process. It is closed here and not at the end
    // of the tests, because an ASSERT leaves a test early and would hand a lowered or open panel
    // to the next one. Many tests here never show it, so close also runs on a panel that is not
    // open.
    void TearDown() override { OnboardingPanel::shared().close(); }
};

}  // namespace

// ---- accessibility: the looks -----------------------------------------------------

struct LookCase {
    const char* name;
    bool trusted;
    AccessibilityBus::Status bus;
    bool settingsInstalled;
    AccessibilityLook look;
    bool canContinue;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// LookCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

// A parameterized suite needs a TestWithParam fixture, so the reset is repeated here instead of
// being inherited from Onboarding. There is no panel to close afterwards, since these cases work
// on the page alone.
class AccessibilityLooks : public ::testing::TestWithParam<LookCase> {
protected:
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
};

TEST_P(AccessibilityLooks, EachStateShowsItsLookAndTheWayOut) {
    const LookCase& c = GetParam();
    Machine machine;
    machine.trusted = c.trusted;
    machine.bus = c.bus;
    machine.settingsInstalled = c.settingsInstalled;
    OnboardingFlowState state;
    AccessibilityStep page(&state, machine.sources());
    // Continue is enabled only once the page is on screen.
    EXPECT_FALSE(state.canContinueAccessibility());
    page.resize(500, 600);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Checked before waiting for the bus, because the trust alone decides Continue:
    // TrustedBusUnreachable expects true although no bus can be reached, and NotTrustedBusOff
    // expects false.
    EXPECT_EQ(state.canContinueAccessibility(), c.canContinue);
    ASSERT_TRUE(busAnswered(page));
    expectLook(lookOf(page), c.look);
    if (c.look.command) {
        EXPECT_EQ(labelText(page, QStringLiteral("accessibilityBusCommand")), QStringLiteral("switch-it-on --now"));
    }
    // Looking is never switching.
    EXPECT_EQ(machine.switches, 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, AccessibilityLooks,
    ::testing::ValuesIn([] {
        // GoogleTest runs this lambda while it registers the tests, not inside each test, so the
        // expected texts are in the language set at that time. The cases rely on the pages being
        // built in the same language.
        const QString granted = localized("Permission granted, you're all set.");
        const QString missing = localized("onboarding.accessibility.not_granted");
        const QString busOff = localized("onboarding.accessibility.bus.off");
        const QString busOn = localized("onboarding.accessibility.bus.already_on");
        const QString busGone = localized("onboarding.accessibility.bus.unreachable");
        // The three flags are whether the bus can be reached, whether it is enabled and whether a
        // screen reader is on. `reader` has the bus not enabled but a screen reader running, and
        // its case expects the same words as `on`, with no switch offered.
        const AccessibilityBus::Status on{true, true, false}, off{true, false, false}, gone{false, false, false},
            reader{true, false, true};
        // Reading one row: NotTrustedNoSettingsProgram has the untrusted badge and text, no open
        // button, the note in its place, the instructions, the bus-off words with the switch, and
        // no command row. A bus that is off offers the switch; one that cannot be reached offers
        // the command to copy instead, since there is nothing to send a switch to.
        return std::vector<LookCase>{
            {"TrustedBusOn", true, on, true, {kCheck, granted, false, false, false, busOn, false, false}, true},
            {"TrustedBusOff", true, off, true, {kCheck, granted, false, false, false, busOff, true, false}, true},
            {"TrustedBusUnreachable", true, gone, true, {kCheck, granted, false, false, false, busGone, false, true}, true},
            {"TrustedScreenReaderHasTheBusOn", true, reader, true, {kCheck, granted, false, false, false, busOn, false, false},
             true},
            {"NotTrustedBusOff", false, off, true, {kUntrusted, missing, true, false, true, busOff, true, false}, false},
            {"NotTrustedNoSettingsProgram", false, off, false,
             {kUntrusted, missing, false, true, true, busOff, true, false}, false},
        };
    }()),
    [](const ::testing::TestParamInfo<LookCase>& info) { return std::string(info.param.name); });

// On a Wayland desktop nothing is granted: the page says what the desktop
// offers and whether a dictation pastes or opens in the preview; the user may
// go on either way.
TEST_F(Onboarding, OnAWaylandDesktopTheAccessibilityPageSaysWhatTheDesktopOffers) {
    struct Case {
        const char* name;
        bool dataControl, virtualKeyboard;
        QString badge, status;
    };
    // The two abilities go together in these rows. With both the badge is the check mark, with
    // neither it is the untrusted one, although `trusted` is true in both: here the badge follows
    // the desktop's report and not the trust.
    const Case cases[] = {
        {"pastes", true, true, kCheck, localized("onboarding.accessibility.wayland.can_paste")},
        {"preview only", false, false, kUntrusted, localized("onboarding.accessibility.wayland.cannot_paste")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.trusted = true;  // a Wayland session has no grant to wait for
        machine.bus = {true, true, false};
        // Machine leaves the waylandSession source unset, which gives the looks tested above.
        // Setting it on this copy is what makes the page ask for a report and show the Wayland
        // words.
        AccessibilityStepSources sources = machine.sources();
        WaylandSessionReport report;
        report.compositor.connected = true;
        report.compositor.dataControl = c.dataControl;
        report.compositor.virtualKeyboard = c.virtualKeyboard;
        // The report is captured by value and copied again into the queued call, so the answer
        // does not depend on the loop's local variables. It goes through the event loop like the
        // bus status.
        sources.waylandSession = [report](QObject* receiver,
                                          std::function<void(std::optional<WaylandSessionReport>)> done) {
            QMetaObject::invokeMethod(receiver, [done, report] { done(report); }, Qt::QueuedConnection);
        };
        OnboardingFlowState state;
        AccessibilityStep page(&state, sources);
        page.resize(500, 600);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        // The look has to be read after the report has arrived, since until then the page has no
        // session to describe.
        ASSERT_TRUE(waitUntil([&] { return page.waylandSession().has_value(); }, 10000));
        EXPECT_TRUE(state.canContinueAccessibility());
        const AccessibilityLook look = lookOf(page);
        EXPECT_EQ(look.badge, c.badge);
        EXPECT_EQ(look.status, c.status);
        EXPECT_FALSE(look.openButton);
        EXPECT_FALSE(look.openNote);
        EXPECT_FALSE(look.instructions);
        // The expected text comes from the same report object that the page was given, one line of
        // the report to a line of the label, so a change in the report's wording does not break
        // this test.
        EXPECT_EQ(labelText(page, QStringLiteral("accessibilityWaylandReport")), report.lines().join(QLatin1Char('\n')));
        EXPECT_TRUE(visible(page, QStringLiteral("accessibilityWaylandReport")));
    }
}

// ---- accessibility: the poll and the panel ------------------------------------------

TEST_F(Onboarding, ThePollNoticesTheTrustBringsThePanelBackAndNeverTakesContinueBack) {
    verifytest::VerifyController controller;
    // The page under test is a window of its own and not part of this panel. The two meet through
    // the shared panel object, whose level the page changes, so the panel has to be open for the
    // floating checks to mean something.
    OnboardingPanel::shared().show(controller.vm.get(), [] {});
    ASSERT_TRUE(OnboardingPanel::shared().panel());

    Machine machine;
    OnboardingFlowState state;
    AccessibilityStep page(&state, machine.sources());
    // The poll runs only while the page is on screen.
    EXPECT_FALSE(page.pollTimer().isActive());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_TRUE(page.pollTimer().isActive());
    // One look a second: the waits of 5000 ms below leave room for several ticks, so a single slow
    // one does not fail the test.
    EXPECT_EQ(page.pollTimer().interval(), 1000);
    EXPECT_FALSE(state.canContinueAccessibility());

    // The user goes to the settings: the panel steps aside.
    QTest::mouseClick(child(page, QStringLiteral("accessibilityOpenSettings")), Qt::LeftButton);
    EXPECT_EQ(machine.opened, 1);
    EXPECT_TRUE(page.didOpenSettings());
    // The two flags are read together: not floating with a restore pending means lowered for the
    // settings and due to come back. Once the trust is seen, both must flip; a restore left
    // pending would mean that the return had not been completed.
    EXPECT_FALSE(OnboardingPanel::shared().isFloating());
    EXPECT_TRUE(OnboardingPanel::shared().isLevelRestorePending());

    // Granted there: the next tick shows it, brings the panel back and enables Continue.
    machine.trusted = true;
    ASSERT_TRUE(waitUntil([&] { return state.canContinueAccessibility(); }, 5000));
    EXPECT_TRUE(page.hasAccessibility());
    EXPECT_TRUE(OnboardingPanel::shared().isFloating());
    EXPECT_FALSE(OnboardingPanel::shared().isLevelRestorePending());
    EXPECT_EQ(lookOf(page).badge, kCheck);
    EXPECT_FALSE(lookOf(page).openButton);

    // Withdrawn: the look comes back, Continue stays.
    machine.trusted = false;
    // Waits on the page's own view of the trust and not on Continue, because Continue is not
    // expected to change: it is given once and kept, even when the permission goes away again.
    ASSERT_TRUE(waitUntil([&] { return !page.hasAccessibility(); }, 5000));
    EXPECT_TRUE(state.canContinueAccessibility());
    EXPECT_EQ(lookOf(page).badge, kUntrusted);
    EXPECT_TRUE(lookOf(page).openButton);

    // Hiding must stop the timer, or a page the user has left would go on asking for the trust
    // every second.
    page.hide();
    EXPECT_FALSE(page.pollTimer().isActive());
}

TEST_F(Onboarding, ASettingsProgramThatWillNotStartLeavesThePanelInFrontAndSaysWhereToGo) {
    verifytest::VerifyController controller;
    OnboardingPanel::shared().show(controller.vm.get(), [] {});
    Machine machine;
    // The program still counts as installed, so the button is there to be clicked; it is the
    // attempt that fails. That is a different state from NotTrustedNoSettingsProgram, where the
    // page knows beforehand and shows no button at all.
    machine.settingsStart = false;
    OnboardingFlowState state;
    AccessibilityStep page(&state, machine.sources());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QTest::mouseClick(child(page, QStringLiteral("accessibilityOpenSettings")), Qt::LeftButton);
    EXPECT_EQ(machine.opened, 1);
    // The panel must end up in front with nothing pending: no settings window has opened to make
    // room for, and a lowered panel would leave the user without the note that says where to go.
    EXPECT_TRUE(OnboardingPanel::shared().isFloating());
    EXPECT_FALSE(OnboardingPanel::shared().isLevelRestorePending());
    const AccessibilityLook look = lookOf(page);
    // After a failed start the button gives way to the note, although the source still reports the
    // settings program as installed.
    EXPECT_FALSE(look.openButton);
    EXPECT_TRUE(look.openNote);
    EXPECT_EQ(labelText(page, QStringLiteral("accessibilityOpenSettingsNote")),
              localized("onboarding.accessibility.open_failed"));
}

// ---- accessibility: the bus switch's outcome in words -------------------------------

struct SwitchCase {
    // `text` is the bus line after the outcome, `offersAgain` whether the switch button is still
    // there, and `command` whether the row with the command to copy appears. In the cases below
    // the last two go together: each failure gives both, success gives neither.
    const char* name;
    AccessibilityBus::SwitchOutcome outcome;
    QString text;
    bool offersAgain;
    bool command;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class AccessibilityBusSwitchWords : public ::testing::TestWithParam<SwitchCase> {
protected:
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
};

TEST_P(AccessibilityBusSwitchWords, EachOutcomeIsSaidWithTheWayOut) {
    const SwitchCase& c = GetParam();
    Machine machine;
    // Trusted from the start, so that the check of Continue at the end is about the bus alone. The
    // bus keeps its default, reachable and off, which is the state that shows the switch button.
    machine.trusted = true;
    machine.outcome = c.outcome;
    OnboardingFlowState state;
    AccessibilityStep page(&state, machine.sources());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(busAnswered(page));
    auto* button = child<QPushButton>(page, QStringLiteral("accessibilityBusSwitchOn"));
    // The consent is the click (here Return on the focused button).
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    // The outcome is delivered through the event loop, so the words and buttons are compared after
    // it has arrived and not directly after the key.
    ASSERT_TRUE(waitUntil([&] { return page.switchOutcome().has_value(); }));
    EXPECT_EQ(machine.switches, 1);
    EXPECT_EQ(labelText(page, QStringLiteral("accessibilityBusStatusText")), c.text);
    EXPECT_EQ(visible(page, QStringLiteral("accessibilityBusSwitchOn")), c.offersAgain);
    EXPECT_EQ(visible(page, QStringLiteral("accessibilityBusCommandRow")), c.command);
    if (c.offersAgain) {
        // The same button object serves for the second attempt; just its text changes.
        EXPECT_EQ(button->text(), localized("onboarding.accessibility.bus.try_again"));
    }
    if (c.command) {
        auto* copy = child<QPushButton>(page, QStringLiteral("accessibilityBusCopyCommand"));
        copy->setFocus();
        QTest::keyClick(copy, Qt::Key_Space);
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("switch-it-on --now"));
    }
    // Pasting does not depend on the bus: Continue is untouched by its failure.
    EXPECT_TRUE(state.canContinueAccessibility());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AccessibilityBusSwitchWords, ::testing::ValuesIn([] {
        using Kind = AccessibilityBus::SwitchOutcome::Kind;
        // The detail has the form "error name: words". The page is expected to put the words alone
        // into its sentence, so this one becomes "not here" inside the refused text.
        const QString detail = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied: not here");
        return std::vector<SwitchCase>{
            {"SwitchedOn", {Kind::switchedOn, QString()}, localized("onboarding.accessibility.bus.switched_on"), false, false},
            // The launcher's own words, without the error's name.
            {"Refused", {Kind::refused, detail},
             L10n::string(QStringLiteral("onboarding.accessibility.bus.refused"), {QStringLiteral("not here")}), true,
             true},
            {"StillOff", {Kind::stillOff, QString()}, localized("onboarding.accessibility.bus.still_off"), true, true},
            {"NoAnswer", {Kind::noAnswer, QString()}, localized("onboarding.accessibility.bus.no_answer"), true, true},
            {"Unreachable", {Kind::unreachable, QString()}, localized("onboarding.accessibility.bus.unreachable"), true,
             true},
        };
    }()),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// ---- accessibility: the bus switch over a private session bus ------------------------

namespace {

// "IsEnabled" as the launcher reports it.
std::optional<bool> launcherIsEnabled() {
    // Asks the launcher directly and not through the page, so a test can compare what the page
    // says with what the bus holds. The call blocks for up to 5 seconds.
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    // An error, a time-out or an empty reply gives no value, which equals neither true nor false.
    // A test that expects `false` therefore also proves that a launcher answered.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// A made-up org.a11y.Bus on its own connection to the private bus: it
// reports the bus off and answers the switch as it is told.
class MadeUpLauncher : public QDBusVirtualObject {
public:
    // The answers match three outcomes of the switch: refuse sends an error reply (refused), never
    // sends nothing (noAnswer), and acceptButStayOff confirms the Set while the status goes on
    // saying off (stillOff).
    enum class Answer { refuse, never, acceptButStayOff };
    explicit MadeUpLauncher(Answer answer) : answer_(answer) {}

    // A named connection of its own keeps the launcher apart from the process's shared session
    // connection, so the code under test reaches it over the bus like another program. The private
    // session must be running first. The object is registered before the service name, so that a
    // caller who finds the name also finds the object behind it.
    bool registerOn(const QString& connectionName) {
        QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
        return connection.isConnected() && connection.registerVirtualObject(QStringLiteral("/org/a11y/bus"), this) &&
               connection.registerService(QStringLiteral("org.a11y.Bus"));
    }
    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Reports the bus off whether or not a Set has come before; that is what makes an accepted
        // switch end as stillOff.
        if (message.member() == QLatin1String("GetAll")) {
            QVariantMap properties{{QStringLiteral("IsEnabled"), false}, {QStringLiteral("ScreenReaderEnabled"), false}};
            connection.send(message.createReply(QVariant::fromValue(properties)));
            return true;
        }
        // Returning false tells Qt that the message was not handled here. GetAll and Set are the
        // two calls this launcher knows, matched by member name alone.
        if (message.member() != QLatin1String("Set")) return false;
        // Counted before the answer is chosen, so a refused or unanswered switch counts too, and
        // the test can tell that it was asked for once and not repeated.
        ++sets;
        switch (answer_) {
        case Answer::refuse:
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                     QStringLiteral("Switching is not allowed here")));
            break;
        case Answer::never: held_ << message; break;  // kept, never answered
        case Answer::acceptButStayOff: connection.send(message.createReply()); break;
        }
        return true;
    }
    int sets = 0;

private:
    Answer answer_;
    QList<QDBusMessage> held_;
};

}  // namespace

TEST_F(Onboarding, TheBusIsSwitchedOnOverTheRealLauncherOnlyAtTheUsersClick) {
    PrivateAccessibilityBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    // A precondition for the rest: with the bus already on, the switch would have nothing to
    // change and the checks after the click would prove nothing.
    ASSERT_EQ(launcherIsEnabled(), std::optional<bool>(false));

    AccessibilityStepSources sources = AccessibilityStepSources::system();
    // The trust alone is made up, to keep this test on the bus; the other sources are the system's
    // own and reach the launcher on the private bus.
    sources.trusted = [] { return true; };
    OnboardingFlowState state;
    AccessibilityStep page(&state, sources);
    // Counts how often the page has shown a bus status, so the test can wait for looks that have
    // taken place instead of for a length of time.
    int shown = 0;
    QObject::connect(&page, &AccessibilityStep::busShown, &page, [&] { ++shown; });
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Some polls go by: the page only reads.
    ASSERT_TRUE(waitUntil([&] { return shown >= 2; }, 10000));
    EXPECT_EQ(labelText(page, QStringLiteral("accessibilityBusStatusText")), localized("onboarding.accessibility.bus.off"));
    EXPECT_EQ(launcherIsEnabled(), std::optional<bool>(false));

    QTest::mouseClick(child(page, QStringLiteral("accessibilityBusSwitchOn")), Qt::LeftButton);
    // Holds directly after the click, while the launcher's answer is still to come; the outcome is
    // waited for separately.
    EXPECT_TRUE(page.isSwitchingBus());
    ASSERT_TRUE(waitUntil([&] { return page.switchOutcome().has_value(); }, 15000));
    EXPECT_EQ(page.switchOutcome()->kind, AccessibilityBus::SwitchOutcome::Kind::switchedOn);
    EXPECT_EQ(launcherIsEnabled(), std::optional<bool>(true));
    EXPECT_EQ(labelText(page, QStringLiteral("accessibilityBusStatusText")),
              localized("onboarding.accessibility.bus.switched_on"));
    EXPECT_FALSE(visible(page, QStringLiteral("accessibilityBusSwitchOn")));
    // The polls that follow agree.
    const int after = shown;
    ASSERT_TRUE(waitUntil([&] { return shown > after; }, 10000));
    EXPECT_TRUE(page.busStatus()->isOn());
    EXPECT_EQ(labelText(page, QStringLiteral("accessibilityBusStatusText")),
              localized("onboarding.accessibility.bus.switched_on"));
}

struct LauncherCase {
    const char* name;
    MadeUpLauncher::Answer answer;
    AccessibilityBus::SwitchOutcome::Kind kind;
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

class AccessibilityBusSwitchFailures : public ::testing::TestWithParam<LauncherCase> {
protected:
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
};

// Calls the switch directly, without a page, to tie each behaviour of the launcher to its kind of
// outcome. What the page makes of those kinds is covered by the cases in
// AccessibilityBusSwitchWords.
TEST_P(AccessibilityBusSwitchFailures, ALauncherThatFailsIsToldApartOverAPrivateBus) {
    const LauncherCase& c = GetParam();
    DBusSessionFixture session;
    ASSERT_TRUE(session.ok()) << session.error().toStdString();
    MadeUpLauncher launcher(c.answer);
    ASSERT_TRUE(launcher.registerOn(QStringLiteral("madeUpLauncher")));

    QObject receiver;
    std::optional<AccessibilityBus::SwitchOutcome> outcome;
    // The limit of 1500 ms is what ends the NeverAnswers case; the wait below is much longer, so a
    // noAnswer comes from the switch and not from the test giving up.
    AccessibilityBus::switchOn(&receiver, [&](AccessibilityBus::SwitchOutcome o) { outcome = o; },
                               std::chrono::milliseconds(1500));
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 10000));
    EXPECT_EQ(launcher.sets, 1);
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_FALSE(outcome->ok());
    if (c.kind == AccessibilityBus::SwitchOutcome::Kind::refused) {
        // The detail keeps both the error's name and the launcher's words. Leaving the name out is
        // the page's work, so a change here also changes what the page has to take apart.
        EXPECT_TRUE(outcome->detail.contains(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied")));
        EXPECT_TRUE(outcome->detail.contains(QStringLiteral("Switching is not allowed here")));
    }
    // The name has to be free again for the next case: connectToBus with a name in use hands back
    // the existing connection instead of opening one on the new private bus.
    QDBusConnection::disconnectFromBus(QStringLiteral("madeUpLauncher"));
}

INSTANTIATE_TEST_SUITE_P(Launchers, AccessibilityBusSwitchFailures,
                         ::testing::Values(LauncherCase{"Refuses", MadeUpLauncher::Answer::refuse,
                                                        AccessibilityBus::SwitchOutcome::Kind::refused},
                                           LauncherCase{"NeverAnswers", MadeUpLauncher::Answer::never,
                                                        AccessibilityBus::SwitchOutcome::Kind::noAnswer},
                                           LauncherCase{"AcceptsButStaysOff", MadeUpLauncher::Answer::acceptButStayOff,
                                                        AccessibilityBus::SwitchOutcome::Kind::stillOff}),
                         [](const ::testing::TestParamInfo<LauncherCase>& info) { return std::string(info.param.name); });

TEST(AccessibilityBusSwitch, WithoutASessionBusItIsUnreachableAndAGoneReceiverHearsNothing) {
    // Before the process's first use of the session bus: it can never connect.
    EnvironmentGuard address("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/murmela-bus"));
    QObject receiver;
    std::optional<AccessibilityBus::SwitchOutcome> outcome;
    AccessibilityBus::switchOn(&receiver, [&](AccessibilityBus::SwitchOutcome o) { outcome = o; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->kind, AccessibilityBus::SwitchOutcome::Kind::unreachable);

    bool called = false;
    auto gone = std::make_unique<QObject>();
    // The receiver is destroyed before the event loop runs again, so the answer has nobody to go
    // to. The callback writes to `called`, which would show it if it ran all the same.
    AccessibilityBus::switchOn(gone.get(), [&](AccessibilityBus::SwitchOutcome) { called = true; });
    gone.reset();
    // Cleared so that the wait below cannot be met by the first answer. The new request serves as
    // a marker: it was made after the one for the gone receiver, so once it has been answered, the
    // other has had its time too and `called` can be judged.
    outcome.reset();
    AccessibilityBus::switchOn(&receiver, [&](AccessibilityBus::SwitchOutcome o) { outcome = o; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(called);
}

// ---- verification --------------------------------------------------------------------

namespace {

QPlainTextEdit* fieldOf(const VerifyStep& page) { return child<QPlainTextEdit>(page, QStringLiteral("verifyTextField")); }
QWidget* recordButton(const VerifyStep& page) { return child<QWidget>(page, QStringLiteral("verifyRecordButton")); }

// Idle is not a finish: it is the verdict before a test and also after a recording without speech,
// where no test follows. A wait on this would run out in that case, so the test for it waits for
// the message instead.
bool finished(const VerifyStep& page) {
    return page.verdict() != VerifyStep::Verdict::idle && page.verdict() != VerifyStep::Verdict::testing;
}

// One hold of the microphone button with the mouse, the release once the
// recording is under way.
void holdAndRelease(VerifyStep& page, verifytest::VerifyController& controller) {
    QWidget* button = recordButton(page);
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_TRUE(page.isPressing());
    // The recording starts some time after the press. A release before that would try an unusually
    // short press, not the normal hold that the callers mean.
    EXPECT_TRUE(waitUntil([&] { return controller.vm->demo().recording(); }));
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    // The press ends once no press has followed the release at once.
    EXPECT_TRUE(waitUntil([&] { return !page.isPressing(); }));
}

// Joins the names of whatever is showing, so two cards at once give a string that equals neither
// name, and an empty result means no card. One comparison thus checks both that the right card is
// there and that the others are not.
QString cardShown(const VerifyStep& page) {
    QString shown;
    for (const char* name : {"verifySuccessCard", "verifyPermissionCard", "verifyStuckCard", "verifyTesting"})
        if (visible(page, QString::fromLatin1(name))) shown += QString::fromLatin1(name);
    return shown;
}

}  // namespace

struct VerdictCase {
    const char* name;
    verifytest::Paste paste;
    VerifyStep::Verdict verdict;
    const char* card;
    bool canContinue;
    const char* fieldAfter;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerifyVerdicts : public ::testing::TestWithParam<VerdictCase> {
protected:
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
};

TEST_P(VerifyVerdicts, ThePasteAndTheFieldDecideTheVerdict) {
    const VerdictCase& c = GetParam();
    verifytest::VerifyController controller;
    // Blanks around the words on purpose: "  Testing one two \n" has to reach the paste as
    // "Testing one two".
    controller.script->texts = {QStringLiteral("  Testing one two \n")};
    controller.paste->mode = c.paste;
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    page.resize(500, 600);
    // The window must be in front and have the focus, because the paste goes to the focused
    // widget; otherwise the test would measure the window manager and not the page.
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));
    // What the user typed before the test is erased when it begins.
    fieldOf(page)->setPlainText(QStringLiteral("typed before"));
    std::vector<VerifyStep::Verdict> verdicts;
    QObject::connect(&page, &VerifyStep::verdictChanged, &page, [&](VerifyStep::Verdict v) { verdicts.push_back(v); });

    holdAndRelease(page, controller);
    ASSERT_TRUE(waitUntil([&] { return finished(page); }, 10000));
    EXPECT_EQ(page.verdict(), c.verdict);
    // Compares the whole sequence, so a verdict that is announced twice, or a passing one between
    // testing and the result, fails as well. The idle at the start is no change and does not
    // appear.
    EXPECT_EQ(verdicts, (std::vector<VerifyStep::Verdict>{VerifyStep::Verdict::testing, c.verdict}));
    EXPECT_EQ(cardShown(page), QString::fromLatin1(c.card));
    EXPECT_EQ(state.canContinueVerify(), c.canContinue);
    // The transcript went to the paste as the controller trimmed it, with
    // the page's field focused.
    EXPECT_EQ(controller.paste->calls, 1);
    EXPECT_EQ(controller.paste->lastText, QStringLiteral("Testing one two"));
    EXPECT_EQ(controller.paste->focusAtPaste, fieldOf(page));
    // Compared untrimmed: in OnlyBlanksArrived the field holds "  \n \t" and the verdict is still
    // stuck, because blanks do not count as arrived text.
    EXPECT_EQ(page.testFieldText(), QString::fromUtf8(c.fieldAfter));
    EXPECT_FALSE(visible(page, QStringLiteral("verifyDemoError")));
}

INSTANTIATE_TEST_SUITE_P(
    Pastes, VerifyVerdicts,
    ::testing::Values(
        VerdictCase{"TextArrives", verifytest::Paste::intoFocus, VerifyStep::Verdict::success, "verifySuccessCard", true,
                    "Testing one two"},
        VerdictCase{"RefusedForWantOfAccessibility", verifytest::Paste::refused, VerifyStep::Verdict::permissionOff,
                    "verifyPermissionCard", false, ""},
        VerdictCase{"OtherFailure", verifytest::Paste::fails, VerifyStep::Verdict::stuck, "verifyStuckCard", false, ""},
        VerdictCase{"PastedButNothingArrived", verifytest::Paste::nothingArrives, VerifyStep::Verdict::stuck,
                    "verifyStuckCard", false, ""},
        VerdictCase{"OnlyBlanksArrived", verifytest::Paste::blankIntoFocus, VerifyStep::Verdict::stuck,
                    "verifyStuckCard", false, "  \n \t"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST_F(Onboarding, TextThatArrivesDuringThe400MsAfterThePastePasses) {
    // A slow target takes the text a moment after the paste returned: the
    // page waits for it rather than looking at once.
    verifytest::VerifyController controller;
    // The paste reports success first and the text comes after it. A page that read the field
    // directly would find it empty and say stuck, as in PastedButNothingArrived.
    controller.paste->mode = verifytest::Paste::intoFocusLater;
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));
    holdAndRelease(page, controller);
    ASSERT_TRUE(waitUntil([&] { return finished(page); }, 10000));
    // The page waits for the text; it does not paste a second time, which could put the words in
    // twice.
    EXPECT_EQ(controller.paste->calls, 1);
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::success);
    EXPECT_EQ(page.testFieldText(), QStringLiteral("Hello world"));
    EXPECT_TRUE(state.canContinueVerify());
}

TEST_F(Onboarding, TheControllersMessageShowsUntilTheNextPressOrRetry) {
    verifytest::VerifyController controller;
    // Three blanks leave nothing once trimmed, so the controller reports that it heard no speech
    // and no paste is tried. The verdict stays idle, and the test has to wait for the message.
    controller.script->texts = {QStringLiteral("   ")};
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));

    holdAndRelease(page, controller);
    ASSERT_TRUE(waitUntil([&] { return visible(page, QStringLiteral("verifyDemoError")); }, 10000));
    EXPECT_EQ(labelText(page, QStringLiteral("verifyDemoError")), localized("onboarding.demo.no_speech"));
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::idle);
    EXPECT_EQ(controller.paste->calls, 0);
    EXPECT_EQ(cardShown(page), QString());

    // The next press removes it.
    QTest::mousePress(recordButton(page), Qt::LeftButton, {}, recordButton(page)->rect().center());
    ASSERT_TRUE(waitUntil([&] { return controller.vm->demo().recording(); }));
    EXPECT_FALSE(visible(page, QStringLiteral("verifyDemoError")));
    QTest::mouseRelease(recordButton(page), Qt::LeftButton, {}, recordButton(page)->rect().center());
    ASSERT_TRUE(waitUntil([&] { return visible(page, QStringLiteral("verifyDemoError")); }, 10000));

    // Retry clears it, in the controller too: the last test's error and
    // transcript are gone.
    ASSERT_TRUE(controller.vm->demo().error().has_value());
    page.retry();
    EXPECT_FALSE(visible(page, QStringLiteral("verifyDemoError")));
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::idle);
    EXPECT_EQ(controller.vm->demo().error(), std::nullopt);
    EXPECT_EQ(controller.vm->demo().transcript(), std::nullopt);
}

TEST_F(Onboarding, ContinueStaysAfterALaterFailureUntilRetryAndPressesDuringATestDoNothing) {
    verifytest::VerifyController controller;
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));

    holdAndRelease(page, controller);
    ASSERT_TRUE(waitUntil([&] { return finished(page); }, 10000));
    ASSERT_EQ(page.verdict(), VerifyStep::Verdict::success);
    ASSERT_TRUE(state.canContinueVerify());

    // A new press returns the verdict to idle but keeps Continue.
    controller.paste->mode = verifytest::Paste::refused;
    QWidget* button = recordButton(page);
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    // The verdict falls back with the press itself, before the recording is under way, so the old
    // success card does not stand beside a new recording.
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::idle);
    EXPECT_EQ(cardShown(page), QString());
    EXPECT_TRUE(state.canContinueVerify());
    ASSERT_TRUE(waitUntil([&] { return controller.vm->demo().recording(); }));
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());

    // While the test runs, a press starts nothing, and the caption says it listens.
    ASSERT_TRUE(waitUntil([&] { return page.verdict() == VerifyStep::Verdict::testing; }, 10000));
    EXPECT_EQ(labelText(page, QStringLiteral("verifyRecordCaption")), localized("verify.recording"));
    // Taken as a base, because both earlier holds have started the recorder; what matters is that
    // this press adds nothing.
    const int starts = controller.recorder->starts;
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_FALSE(page.isPressing());
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(controller.recorder->starts, starts);
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::testing);

    ASSERT_TRUE(waitUntil([&] { return finished(page); }, 10000));
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::permissionOff);
    // A failure does not take back what an earlier success gave. The retry below is what withdraws
    // it, since it puts the page back to its beginning.
    EXPECT_TRUE(state.canContinueVerify());
    EXPECT_EQ(labelText(page, QStringLiteral("verifyRecordCaption")), localized("verify.record.hint"));

    // Retry, from the keyboard: Continue goes, the page is as new.
    auto* retry = child<QPushButton>(page, QStringLiteral("verifyPermissionCardRetry"));
    retry->setFocus();
    QTest::keyClick(retry, Qt::Key_Return);
    EXPECT_FALSE(state.canContinueVerify());
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::idle);
    EXPECT_EQ(page.testFieldText(), QString());
    EXPECT_EQ(cardShown(page), QString());
}

TEST_F(Onboarding, TheFailureCardsOpenTheSettingsOrSayWhereToGo) {
    verifytest::VerifyController controller;
    controller.paste->mode = verifytest::Paste::fails;
    OnboardingPanel::shared().show(controller.vm.get(), [] {});
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    bool starts = true;
    int opened = 0;
    // Stands in for starting the system's settings. It reads `starts` at each call, so the same
    // button can first succeed and then fail.
    page.setSettingsOpener([&] {
        ++opened;
        return starts;
    });
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));
    holdAndRelease(page, controller);
    ASSERT_TRUE(waitUntil([&] { return finished(page); }, 10000));
    ASSERT_EQ(page.verdict(), VerifyStep::Verdict::stuck);

    auto* open = child<QPushButton>(page, QStringLiteral("verifyStuckCardOpenSettings"));
    open->setFocus();
    QTest::keyClick(open, Qt::Key_Return);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(OnboardingPanel::shared().isFloating());
    EXPECT_TRUE(OnboardingPanel::shared().isLevelRestorePending());
    // Opening the settings is no new test: the verdict and its card stay, so the user finds them
    // again on coming back.
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::stuck);
    EXPECT_FALSE(visible(page, QStringLiteral("verifyStuckCardOpenSettingsNote")));

    starts = false;
    QTest::keyClick(open, Qt::Key_Space);
    EXPECT_EQ(opened, 2);
    // The first click had lowered the panel and left a restore pending. A failed start must undo
    // both, or the panel would stay behind for a settings window that did not open.
    EXPECT_TRUE(OnboardingPanel::shared().isFloating());
    EXPECT_FALSE(OnboardingPanel::shared().isLevelRestorePending());
    EXPECT_TRUE(visible(page, QStringLiteral("verifyStuckCardOpenSettingsNote")));
}

TEST_F(Onboarding, SpaceHeldOnTheMicrophoneButtonRecordsAndTabGoesToTheField) {
    verifytest::VerifyController controller;
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));
    // Three steps close a ring of two. It also shows that Tab leaves the text field: a
    // QPlainTextEdit by default keeps the key and inserts a tab character, which would hold a
    // keyboard user in the field.
    EXPECT_EQ(tabOrder(recordButton(page), 3),
              (QStringList{QStringLiteral("verifyRecordButton"), QStringLiteral("verifyTextField"),
                           QStringLiteral("verifyRecordButton")}));

    QWidget* button = recordButton(page);
    button->setFocus();
    QTest::keyPress(button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return controller.vm->demo().recording(); }));
    EXPECT_EQ(labelText(page, QStringLiteral("verifyRecordCaption")), localized("verify.recording"));
    // Return does not end a hold.
    QTest::keyClick(button, Qt::Key_Return);
    EXPECT_TRUE(page.isPressing());
    QTest::keyRelease(button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return finished(page); }, 10000));
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::success);
    // One start and one stop for the whole hold: the Return in between has neither ended the
    // recording nor begun another.
    EXPECT_EQ(controller.recorder->starts, 1);
    EXPECT_EQ(controller.recorder->stops, 1);

    // Space held while the focus goes elsewhere never sends its release to
    // the button: the press ends with the focus, the microphone goes off.
    button->setFocus();
    QTest::keyPress(button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return controller.vm->demo().recording(); }));
    fieldOf(page)->setFocus();
    EXPECT_FALSE(page.isPressing());
    EXPECT_TRUE(waitUntil([&] { return !controller.vm->demo().recording() && !controller.recorder->recording; }));
    // The second recording was stopped in the normal way, which brings the count to 2, and not
    // merely forgotten by the page while the recorder ran on.
    EXPECT_EQ(controller.recorder->stops, 2);
}

// Some X servers report a held key's repeats as a release and a press at
// once, and some window managers hand the first click on a window on as a
// press, a release and a press again: one held press records once, and
// ends with the last release.
TEST_F(Onboarding, AReleaseFollowedAtOnceByAPressKeepsTheMicrophoneButtonsPressWhole) {
    verifytest::VerifyController controller;
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));
    QWidget* button = recordButton(page);
    struct Case {
        const char* name;
        std::function<void()> press, release;
    };
    const QPoint centre = button->rect().center();
    const std::vector<Case> cases = {
        {"Space", [&] { QTest::keyPress(button, Qt::Key_Space); }, [&] { QTest::keyRelease(button, Qt::Key_Space); }},
        {"mouse", [&] { QTest::mousePress(button, Qt::LeftButton, {}, centre); },
         [&] { QTest::mouseRelease(button, Qt::LeftButton, {}, centre); }},
    };
    // Counts the holds, so the totals can be checked in both rounds: during the mouse round it is
    // 2, with two starts and one stop while held, and two stops after the last release.
    int presses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++presses;
        button->setFocus();
        c.press();
        ASSERT_TRUE(waitUntil([&] { return controller.vm->demo().recording(); }));
        c.release();
        c.press();
        // Three times the grace that the button gives a release: had the release been taken as the
        // end, the press would be over by now and the checks below would see it.
        spinEventLoop(VerifyRecordButton::kReleaseGraceMs * 3);
        EXPECT_TRUE(page.isPressing());
        EXPECT_TRUE(controller.vm->demo().recording());
        EXPECT_EQ(controller.recorder->starts, presses);
        EXPECT_EQ(controller.recorder->stops, presses - 1);
        c.release();
        // In the second round the page still has the first round's success until the button is
        // pressed. The press returns the verdict to idle, so this wait cannot be met by the old
        // result.
        ASSERT_TRUE(waitUntil([&] { return finished(page); }, 10000));
        EXPECT_EQ(page.verdict(), VerifyStep::Verdict::success);
        EXPECT_EQ(controller.recorder->starts, presses);
        EXPECT_EQ(controller.recorder->stops, presses);
        EXPECT_FALSE(controller.recorder->recording);
    }
}

TEST_F(Onboarding, TheRealPasteReachesThePagesOwnFieldThroughTheClipboardAndXTest) {
    // The system's injector: the clipboard and Ctrl+V through XTest on this X server.
    verifytest::VerifyController controller(/*realPaste=*/true);
    controller.script->texts = {QStringLiteral("Words from the real paste")};
    OnboardingFlowState state;
    VerifyStep page(controller.vm.get(), &state);
    page.resize(500, 600);
    // The keys sent through XTest go to whichever window has the focus on the X server, so this
    // window has to be in front for Ctrl+V to land in its field.
    ASSERT_TRUE(bringToFront(&page, recordButton(page)));

    holdAndRelease(page, controller);
    ASSERT_TRUE(waitUntil([&] { return finished(page); }, 15000));
    EXPECT_EQ(page.verdict(), VerifyStep::Verdict::success);
    EXPECT_EQ(page.testFieldText(), QStringLiteral("Words from the real paste"));
    EXPECT_TRUE(state.canContinueVerify());
    EXPECT_TRUE(visible(page, QStringLiteral("verifySuccessCard")));
}

// ---- hotkey --------------------------------------------------------------------------

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// Joins the raw values of the checked choices: two at once give a string that matches no single
// key, and none gives an empty one. A comparison therefore also checks that the choices exclude
// one another.
QString checkedChoice(const HotkeyStep& page) {
    QString checked;
    for (const QString& raw : {QStringLiteral("rightCommand"), QStringLiteral("leftCommand"),
                               QStringLiteral("rightOption"), QStringLiteral("leftOption")})
        if (child(page, QStringLiteral("hotkeyChoice.") + raw)->isChecked()) checked += raw;
    return checked;
}

}  // namespace

TEST_F(Onboarding, ANewUserSeesHoldTheSwitchOffAndRightSuperAndNothingIsStoredByLooking) {
    HotkeyStep page(nullptr);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_TRUE(child(page, QStringLiteral("hotkeyModeHold"))->isChecked());
    EXPECT_FALSE(child(page, QStringLiteral("hotkeyModeToggle"))->isChecked());
    EXPECT_FALSE(child(page, QStringLiteral("hotkeyUseCustomShortcut"))->isChecked());
    EXPECT_EQ(checkedChoice(page), QStringLiteral("rightCommand"));
    EXPECT_TRUE(visible(page, QStringLiteral("hotkeyModifierRow")));
    EXPECT_FALSE(visible(page, QStringLiteral("hotkeyShortcutRow")));
    // No fn choice; a caption says why.
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("hotkeyChoice.fn")));
    EXPECT_EQ(labelText(page, QStringLiteral("hotkeyFnCaption")), localized("onboarding.hotkey.fn_unavailable"));
    // Each choice shows its key's name once, as this desktop names it, in
    // English and in French.
    struct Named {
        RecordingHotkey::Value key;
        const char* english;
        const char* french;
    };
    const std::vector<Named> names = {
        {RecordingHotkey::rightCommand, "Right Super", "Super droite"},
        {RecordingHotkey::leftCommand, "Left Super", "Super gauche"},
        {RecordingHotkey::rightOption, "Right Alt", "Alt droite"},
        {RecordingHotkey::leftOption, "Left Alt", "Alt gauche"},
    };
    for (const Named& n : names)
        EXPECT_EQ(child(page, QStringLiteral("hotkeyChoice.") + RecordingHotkey(n.key).rawValue())->text(),
                  QString::fromUtf8(n.english));
    // The second page is built after the language has changed, so it takes its names in French
    // from the start. Whether an open page follows a change of language is not tried here. The
    // inner block ends that page before the language is set back.
    L10n::setLanguage(QStringLiteral("fr"));
    {
        HotkeyStep french(nullptr);
        for (const Named& n : names)
            EXPECT_EQ(child(french, QStringLiteral("hotkeyChoice.") + RecordingHotkey(n.key).rawValue())->text(),
                      QString::fromUtf8(n.french));
    }
    L10n::setLanguage(QString());
    // An invalid value means that nothing is stored under the key. What the page showed above are
    // thus its defaults, and showing them must not write them, or a default could no longer be
    // told from the user's own choice.
    for (const char* key : {"recordingHotkey", "useCustomShortcut", "recordingModeHold"})
        EXPECT_FALSE(defaults().object(QString::fromLatin1(key)).isValid()) << key;
}

struct StoreCase {
    const char* name;
    const char* control;
    const char* key;
    // The type of this value also steers the test: a bool stands for a mode or the switch, a
    // string for one of the keys.
    QVariant stored;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class HotkeyStores : public ::testing::TestWithParam<StoreCase> {
protected:
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
};

TEST_P(HotkeyStores, EachControlWritesItsSettingAtOnce) {
    const StoreCase& c = GetParam();
    const QString key = QString::fromLatin1(c.key);
    // Another value stored first, so that the write shows.
    if (c.stored.typeId() == QMetaType::Bool) defaults().setBool(key, !c.stored.toBool());
    else
        defaults().setString(key, c.stored == QVariant(QStringLiteral("leftOption")) ? QStringLiteral("rightCommand")
                                                                                      : QStringLiteral("leftOption"));
    HotkeyStep page(nullptr);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QTest::mouseClick(child(page, QString::fromLatin1(c.control)), Qt::LeftButton);
    // Read without running the event loop on purpose: the setting must be written within the click
    // and not saved later or when the page closes.
    EXPECT_EQ(defaults().object(key), c.stored);
    if (c.stored.typeId() == QMetaType::QString) {
        EXPECT_EQ(checkedChoice(page), c.stored.toString());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, HotkeyStores,
    ::testing::Values(StoreCase{"RightSuper", "hotkeyChoice.rightCommand", "recordingHotkey", QStringLiteral("rightCommand")},
                      StoreCase{"LeftSuper", "hotkeyChoice.leftCommand", "recordingHotkey", QStringLiteral("leftCommand")},
                      StoreCase{"RightAlt", "hotkeyChoice.rightOption", "recordingHotkey", QStringLiteral("rightOption")},
                      StoreCase{"LeftAlt", "hotkeyChoice.leftOption", "recordingHotkey", QStringLiteral("leftOption")},
                      StoreCase{"Hold", "hotkeyModeHold", "recordingModeHold", true},
                      StoreCase{"Toggle", "hotkeyModeToggle", "recordingModeHold", false},
                      StoreCase{"CustomShortcutOn", "hotkeyUseCustomShortcut", "useCustomShortcut", true}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST_F(Onboarding, SwitchingToTheCustomShortcutKeepsTheChosenKeyAndBack) {
    // A key other than the default rightCommand, so that a page that lost the choice and fell back
    // to the default would be noticed.
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightOption"));
    HotkeyStep page(nullptr);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QAbstractButton* custom = child(page, QStringLiteral("hotkeyUseCustomShortcut"));
    custom->setFocus();
    QTest::keyClick(custom, Qt::Key_Space);
    EXPECT_EQ(defaults().object(QStringLiteral("useCustomShortcut")), QVariant(true));
    EXPECT_TRUE(visible(page, QStringLiteral("hotkeyShortcutRow")));
    EXPECT_FALSE(visible(page, QStringLiteral("hotkeyModifierRow")));
    auto* shortcut = child<ShortcutButton>(page, QStringLiteral("hotkeyCustomShortcut"));
    EXPECT_EQ(shortcut->name(), QStringLiteral("toggleRecording"));
    EXPECT_FALSE(shortcut->refusedModifier().has_value());
    // The switch decides which of the two is used and does not erase the other, so that turning it
    // off can bring back the key chosen before.
    EXPECT_EQ(defaults().object(QStringLiteral("recordingHotkey")), QVariant(QStringLiteral("rightOption")));

    QTest::keyClick(custom, Qt::Key_Space);
    EXPECT_EQ(defaults().object(QStringLiteral("useCustomShortcut")), QVariant(false));
    EXPECT_TRUE(visible(page, QStringLiteral("hotkeyModifierRow")));
    EXPECT_EQ(checkedChoice(page), QStringLiteral("rightOption"));

    // A change made elsewhere (the General page) shows at once.
    defaults().setBool(QStringLiteral("recordingModeHold"), false);
    EXPECT_TRUE(child(page, QStringLiteral("hotkeyModeToggle"))->isChecked());
    // A stored fn (from an older version) checks no key.
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("fn"));
    // The page has no choice for fn and must not show another key as chosen in its place, which
    // would claim a setting that is not stored.
    EXPECT_EQ(checkedChoice(page), QString());
}

TEST_F(Onboarding, TheHotkeyPageWorksFromTheKeyboard) {
    HotkeyStep page(nullptr);
    ASSERT_TRUE(bringToFront(&page, child(page, QStringLiteral("hotkeyModeHold"))));
    // Seven names cover the two modes, the switch and the four keys. The custom shortcut's button
    // is missing from the list because its row is hidden while the switch is off.
    EXPECT_EQ(tabOrder(child(page, QStringLiteral("hotkeyModeHold")), 7),
              (QStringList{QStringLiteral("hotkeyModeHold"), QStringLiteral("hotkeyModeToggle"),
                           QStringLiteral("hotkeyUseCustomShortcut"), QStringLiteral("hotkeyChoice.rightCommand"),
                           QStringLiteral("hotkeyChoice.leftCommand"), QStringLiteral("hotkeyChoice.rightOption"),
                           QStringLiteral("hotkeyChoice.leftOption")}));
    QAbstractButton* toggle = child(page, QStringLiteral("hotkeyModeToggle"));
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Return);
    EXPECT_EQ(defaults().object(QStringLiteral("recordingModeHold")), QVariant(false));
    QAbstractButton* leftAlt = child(page, QStringLiteral("hotkeyChoice.leftOption"));
    leftAlt->setFocus();
    QTest::keyClick(leftAlt, Qt::Key_Space);
    EXPECT_EQ(defaults().object(QStringLiteral("recordingHotkey")), QVariant(QStringLiteral("leftOption")));
    // The default key is tried last: leftOption was stored just before, so rightCommand in the
    // settings can come only from this Return.
    QAbstractButton* rightSuper = child(page, QStringLiteral("hotkeyChoice.rightCommand"));
    rightSuper->setFocus();
    QTest::keyClick(rightSuper, Qt::Key_Return);
    EXPECT_EQ(defaults().object(QStringLiteral("recordingHotkey")), QVariant(QStringLiteral("rightCommand")));
}

TEST_F(Onboarding, TheAccessibilityPageWorksFromTheKeyboard) {
    Machine machine;
    OnboardingFlowState state;
    AccessibilityStep page(&state, machine.sources());
    ASSERT_TRUE(bringToFront(&page, child(page, QStringLiteral("accessibilityOpenSettings"))));
    // The switch button depends on the bus being known to be off, so the tab order is taken after
    // the answer; earlier, the ring might lack it.
    ASSERT_TRUE(busAnswered(page));
    EXPECT_EQ(tabOrder(child(page, QStringLiteral("accessibilityOpenSettings")), 3),
              (QStringList{QStringLiteral("accessibilityOpenSettings"), QStringLiteral("accessibilityBusSwitchOn"),
                           QStringLiteral("accessibilityOpenSettings")}));
    QAbstractButton* open = child(page, QStringLiteral("accessibilityOpenSettings"));
    open->setFocus();
    QTest::keyClick(open, Qt::Key_Return);
    EXPECT_EQ(machine.opened, 1);
    QTest::keyClick(open, Qt::Key_Space);
    // A start that succeeds leaves the button in place and usable, unlike a failed one, which puts
    // the note there.
    EXPECT_EQ(machine.opened, 2);
}
