// The Permissions page on a real X server (which has XTest): each row's
// symbol, tint, text and button for each state; a real PulseAudio server
// whose microphone comes and goes while the page is open; the bus row over a
// real bus launcher on a private session bus; the open buttons starting
// made-up settings programs from PATH that write down how they were called;
// the polling that runs only while the page is on screen.

#include "core/l10n.h"
#include "support/servers.h"
#include "support/fake_programs.h"
#include "support/test_support.h"
#include "ui/settings/permissions_settings_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// The lookup happens at call time in the language set at that moment, so an expectation matches
// the page only if both were read under the same language. The strings in lookCases() are fetched
// when GoogleTest registers the suite, before any test body runs.
QString tr(const char* key) { return L10n::string(QString::fromLatin1(key)); }

// What one row shows.
struct RowLook {
    // The name held in the label's "symbol" property; the drawn picture is not compared.
    QString symbol;
    bool green = false;
    bool granted = false;  // the granted (or "On") text
    // False as well for a row that has no button or whose button was not found.
    bool button = false;
    QString detail;        // empty: none shown
    QString note;          // the words in place of the button; empty: none
};

// Reads a row through object names made of the row's name and a suffix, for example
// "permissionsMicrophoneRow" and "Symbol" give "permissionsMicrophoneRowSymbol". Renaming a widget
// on the page therefore breaks these tests. A missing label records a failure and returns the
// default RowLook, so nothing below dereferences null.
RowLook look(const QWidget& page, const QString& row, const QString& button) {
    RowLook r;
    const auto* symbol = page.findChild<QLabel*>(row + QStringLiteral("Symbol"));
    const auto* title = page.findChild<QLabel*>(row + QStringLiteral("Title"));
    const auto* detail = page.findChild<QLabel*>(row + QStringLiteral("Detail"));
    const auto* note = page.findChild<QLabel*>(row + QStringLiteral("Note"));
    const auto* granted = page.findChild<QLabel*>(row + QStringLiteral("Granted"));
    // An empty name stands for a row without a button. Without this check the null string passed
    // for such rows would match any push button on the page.
    const auto* open = button.isEmpty() ? nullptr : page.findChild<QPushButton*>(button);
    EXPECT_TRUE(symbol && title && detail && note && granted) << row.toStdString();
    if (!symbol || !title || !detail || !note || !granted) return r;
    r.symbol = symbol->property("symbol").toString();
    // Tinted: the title's text colour is no longer the page's own.
    r.green = title->palette().color(QPalette::WindowText) != page.palette().color(QPalette::WindowText);
    // isVisibleTo asks whether the label would show if the page did, so a row can be read even
    // while the page itself is not on screen.
    r.granted = granted->isVisibleTo(&page);
    r.button = open && open->isVisibleTo(&page);
    // A hidden label may still hold text from an earlier state. Its text is copied only when it
    // shows, so an empty detail or note in an expected look means that the user sees none.
    if (detail->isVisibleTo(&page)) r.detail = detail->text();
    if (note->isVisibleTo(&page)) r.note = note->text();
    return r;
}

RowLook microphoneRow(const QWidget& page) {
    return look(page, QStringLiteral("permissionsMicrophoneRow"), QStringLiteral("permissionsOpenMicrophone"));
}
RowLook accessibilityRow(const QWidget& page) {
    return look(page, QStringLiteral("permissionsAccessibilityRow"), QStringLiteral("permissionsOpenAccessibility"));
}
// This row is looked up without a button: its way out is the command row, which commandShown()
// checks.
RowLook busRow(const QWidget& page) { return look(page, QStringLiteral("permissionsAccessibilityBusRow"), QString()); }
RowLook automationRow(const QWidget& page) {
    return look(page, QStringLiteral("permissionsAutomationRow"), QStringLiteral("permissionsOpenAutomation"));
}

// A command row that does not exist counts as not shown, so a test that expects it hidden passes
// in that case too.
bool commandShown(const QWidget& page) {
    const auto* row = page.findChild<QWidget*>(QStringLiteral("permissionsAccessibilityBusCommandRow"));
    return row && row->isVisibleTo(&page);
}

const QString kCheck = QStringLiteral("checkmark.circle.fill");
const QString kCross = QStringLiteral("xmark.circle.fill");

// State the test sets, read by the page through its sources.
struct Machine {
    bool microphone = true;
    bool soundServer = true;
    bool accessibility = true;
    AccessibilityBus::Status bus{true, true, false};
    bool settingsInstalled = true;
    // Counts calls of the microphone source only. The tests use it to tell whether the page has
    // read its state again.
    int reads = 0;

    // The lambdas hold a pointer to this Machine, so it must outlive the page and stay where it
    // is; the tests declare it before the page for that reason. A field changed later is seen the
    // next time the page asks, with no need to build new sources.
    PermissionsPageSources sources() {
        PermissionsPageSources s;
        s.microphone = [this] {
            ++reads;
            return microphone;
        };
        s.soundServer = [this] { return soundServer; };
        s.accessibility = [this] { return accessibility; };
        s.accessibilityBus = [this](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
            // Copied when the question is asked, so the answer tells the state at that moment even
            // if the test changes the field before the answer is delivered.
            const AccessibilityBus::Status now = bus;
            // The answer comes through the event loop, after the call has returned, and is dropped
            // if the receiver is destroyed first. A test must therefore wait before it checks the
            // bus row.
            QMetaObject::invokeMethod(receiver, [done, now] { done(now); }, Qt::QueuedConnection);
        };
        // A made-up command, so a test can tell that the page shows and copies what its source
        // gives.
        s.busSwitchOnCommand = [] { return QStringLiteral("switch-it-on --now"); };
        s.canOpen = [this](PrivacyPane) { return settingsInstalled; };
        s.open = [](PrivacyPane) { return true; };
        return s;
    }

    // This machine's state, with the real settings-program launchers.
    PermissionsPageSources sourcesWithSystemOpeners() {
        // Only the two functions about settings programs are replaced. The rows still follow this
        // Machine's fields, so the lifetime rule of sources() holds here as well.
        PermissionsPageSources s = sources();
        const PermissionsPageSources system = PermissionsPageSources::system();
        s.canOpen = system.canOpen;
        s.open = system.open;
        return s;
    }
};

// Waits for the bus's answer to the refresh the page made last.
bool settled(PermissionsSettingsView& page) {
    bool done = false;
    // Connected before refresh() so that the signal cannot be missed. The single-shot connection
    // goes away once it has fired, so a later poll does not write to the local variable after this
    // function has returned.
    QObject::connect(&page, &PermissionsSettingsView::refreshed, &page, [&] { done = true; }, Qt::SingleShotConnection);
    page.refresh();
    return waitUntil([&] { return done; }, 10000);
}

}  // namespace

// ---- each state's look ---------------------------------------------------------

struct LookCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char* name;
    bool microphone, soundServer, accessibility;
    AccessibilityBus::Status bus;
    bool settingsInstalled;
    RowLook microphoneRow, accessibilityRow, busRow, automationRow;
    // Whether the row with the bus's command is expected to show.
    bool command;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it a failure would show the struct's raw bytes.
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class PermissionsPageLooks : public ::testing::TestWithParam<LookCase> {};

// Compares field by field with non-fatal checks, so one run reports each difference in each row.
// The row's name is added because the same lines serve all four rows.
void expectLook(const RowLook& got, const RowLook& want, const char* row) {
    EXPECT_EQ(got.symbol, want.symbol) << row;
    EXPECT_EQ(got.green, want.green) << row;
    EXPECT_EQ(got.granted, want.granted) << row;
    EXPECT_EQ(got.button, want.button) << row;
    EXPECT_EQ(got.detail, want.detail) << row;
    EXPECT_EQ(got.note, want.note) << row;
}

// The machine's state is set before the page is built, and the rows are compared only after the
// bus has answered. Comparing right after show() would read the bus row before its queued answer
// had arrived.
TEST_P(PermissionsPageLooks, EachRowShowsItsStateAndTheWayOut) {
    const LookCase& c = GetParam();
    Machine machine;
    machine.microphone = c.microphone;
    machine.soundServer = c.soundServer;
    machine.accessibility = c.accessibility;
    machine.bus = c.bus;
    machine.settingsInstalled = c.settingsInstalled;
    PermissionsSettingsView page(machine.sources());
    page.resize(640, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(settled(page));

    expectLook(microphoneRow(page), c.microphoneRow, "microphone");
    expectLook(accessibilityRow(page), c.accessibilityRow, "accessibility");
    expectLook(busRow(page), c.busRow, "bus");
    expectLook(automationRow(page), c.automationRow, "automation");
    EXPECT_EQ(commandShown(page), c.command);
    // The text is checked only where the row is expected. Where it is not, the comparison above
    // has already required it to be hidden.
    if (c.command) {
        const auto* command = page.findChild<QLabel*>(QStringLiteral("permissionsAccessibilityBusCommand"));
        ASSERT_TRUE(command);
        EXPECT_EQ(command->text(), QStringLiteral("switch-it-on --now"));
        // The command can be selected without a mouse, which gives keyboard users a way to it
        // besides the copy button.
        EXPECT_TRUE(command->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    }
}

// The automation row has this symbol in both of its looks below, with neither tint nor granted
// text: it offers a way to the settings and reports no state.
const QString kAutomation = QStringLiteral("rectangle.connected.to.line.below");

// The values follow RowLook's order: symbol, green, granted, button, detail, note. A granted row
// thus shows the check and the granted text and nothing else.
const RowLook kGranted{kCheck, true, true, false, QString(), QString()};
// The first flag separates a bus that answers from one that is gone, and the second separates on
// from off. The third is clear in all three constants; the ScreenReaderOnly case sets it with the
// second clear and expects the row to read as on.
const AccessibilityBus::Status kBusOn{true, true, false};
const AccessibilityBus::Status kBusOff{true, false, false};
const AccessibilityBus::Status kBusGone{false, false, false};

// A function and not a constant, so the texts are looked up when GoogleTest builds the suite and
// not during static initialisation. The constants above are ready by then.
std::vector<LookCase> lookCases() {
    // Unlike the microphone and accessibility rows, the bus row keeps its description when it is
    // on, so kGranted does not fit it.
    const RowLook busOn{kCheck, true, true, false, tr("settings.permissions.accessibility_bus.description"), QString()};
    const RowLook automation{kAutomation, false, false, true, tr("settings.permissions.automation.description"), QString()};
    // With no settings program the note takes the button's place; the description stays.
    const RowLook automationWithoutSettings{kAutomation, false, false, false,
                                            tr("settings.permissions.automation.description"),
                                            tr("settings.permissions.no_accessibility_settings")};
    // This look and the next differ only in the detail. With no microphone, the sound server's
    // flag decides which one shows: server up gives no_source, server down gives no_server.
    const RowLook microphoneNoSource{kCross, false, false, true, tr("settings.permissions.microphone.no_source"), QString()};
    const RowLook microphoneNoServer{kCross, false, false, true, tr("settings.permissions.microphone.no_server"), QString()};
    const RowLook accessibilityMissing{kCross, false, false, true, tr("settings.permissions.accessibility.missing"), QString()};
    // No button and no note here: the command row, expected in each case that uses this look or
    // the next, is what the user is given.
    const RowLook busOff{kCross, false, false, false, tr("settings.permissions.accessibility_bus.off"), QString()};
    const RowLook busGone{kCross, false, false, false, tr("settings.permissions.accessibility_bus.unreachable"), QString()};
    // The last case, traced: the microphone is missing but the server is up, so the detail is
    // no_source; accessibility is missing; kBusOff gives busOff and the command row; and since no
    // settings program is installed, the three rows that would have a button show a note instead.
    return {
        {"AllGranted", true, true, true, kBusOn, true, kGranted, kGranted, busOn, automation, false},
        {"MicrophoneMissingFromTheServer", false, true, true, kBusOn, true, microphoneNoSource, kGranted, busOn, automation,
         false},
        {"NoSoundServer", false, false, true, kBusOn, true, microphoneNoServer, kGranted, busOn, automation, false},
        {"AccessibilityMissing", true, true, false, kBusOn, true, kGranted, accessibilityMissing, busOn, automation, false},
        {"BusSwitchedOff", true, true, true, kBusOff, true, kGranted, kGranted, busOff, automation, true},
        {"BusUnreachable", true, true, true, kBusGone, true, kGranted, kGranted, busGone, automation, true},
        {"ScreenReaderOnly", true, true, true, AccessibilityBus::Status{true, false, true}, true, kGranted, kGranted, busOn,
         automation, false},
        {"NothingGrantedNoSettingsProgram", false, true, false, kBusOff, false,
         RowLook{kCross, false, false, false, tr("settings.permissions.microphone.no_source"),
                 tr("settings.permissions.no_sound_settings")},
         RowLook{kCross, false, false, false, tr("settings.permissions.accessibility.missing"),
                 tr("settings.permissions.no_accessibility_settings")},
         busOff, automationWithoutSettings, true},
    };
}

INSTANTIATE_TEST_SUITE_P(States, PermissionsPageLooks, ::testing::ValuesIn(lookCases()),
                         [](const ::testing::TestParamInfo<LookCase>& info) { return std::string(info.param.name); });

// ---- a Wayland desktop ------------------------------------------------------------

// What each kind of Wayland desktop offers, and what its row then says: the
// row takes the synthesised keys' place, green where the paste can be made.
TEST(PermissionsPage, OnAWaylandDesktopTheDesktopsRowTellsWhatItOffers) {
    // Set before the cases are built, because their expected lines are looked up while the table
    // below is filled in and must be in the page's language.
    L10n::setLanguage(QStringLiteral("en"));
    // These facilities are always connected; the desktop without a compositor is built separately
    // below.
    const auto facilities = [](bool dataControl, bool keyboard, bool toplevels) {
        WaylandFacilities f;
        f.connected = true;
        f.dataControl = dataControl;
        f.virtualKeyboard = keyboard;
        f.foreignToplevel = toplevels;
        return f;
    };
    // The clipboard is off unless asked for, so only the GNOME or KDE case has it.
    const auto portal = [](bool remoteDesktop, bool shortcuts, bool clipboard = false) {
        DesktopPortalFacilities p;
        p.reachable = true;
        p.remoteDesktop = remoteDesktop;
        p.globalShortcuts = shortcuts;
        p.clipboard = clipboard;
        return p;
    };
    // Only the reason is filled in. It is expected to be the row's single line, in place of the
    // lines about clipboard, keys, front window and shortcut.
    WaylandFacilities unreachable;
    unreachable.whyNot = QStringLiteral("The compositor went away.");
    struct Case {
        const char* name;
        WaylandSessionReport report;
        bool green;
        // The expected detail, one entry for each line, in the order shown.
        QStringList lines;
    };
    // Green needs both a clipboard and a way to type. The preview case can type through the portal
    // but has no clipboard, and the "no way to type" case is the reverse; both stay red and gain
    // the way_out line. The report's third value picks the shortcut line when the portal offers
    // shortcuts: true gives key.portal, false gives key.asking. Without portal shortcuts it is
    // key.command_line.
    const Case cases[] = {
        {"wlroots, keys bound in the compositor",
         {facilities(true, true, true), portal(false, false), false, QStringLiteral("no portal")},
         true,
         {tr("settings.wayland.clipboard.data_control"), tr("settings.wayland.keys.virtual_keyboard"),
          tr("settings.wayland.front.toplevels"), tr("settings.wayland.key.command_line")}},
        {"data-control without a keyboard, the portal types",
         {facilities(true, false, false), portal(true, true), true, QString()},
         true,
         {tr("settings.wayland.clipboard.data_control"), tr("settings.wayland.keys.portal"),
          tr("settings.wayland.front.accessibility_bus"), tr("settings.wayland.key.portal")}},
        {"no data-control: the preview",
         {facilities(false, false, false), portal(true, true), false, QString()},
         false,
         {tr("settings.wayland.clipboard.none"), tr("settings.wayland.keys.portal"),
          tr("settings.wayland.front.accessibility_bus"), tr("settings.wayland.key.asking"), tr("settings.wayland.way_out")}},
        {"no data-control, GNOME or KDE: the portal's clipboard and keys",
         {facilities(false, false, false), portal(true, true, true), true, QString()},
         true,
         {tr("settings.wayland.clipboard.portal"), tr("settings.wayland.keys.portal"),
          tr("settings.wayland.front.accessibility_bus"), tr("settings.wayland.key.portal")}},
        {"data-control but no way to type",
         {facilities(true, false, true), portal(false, false), false, QString()},
         false,
         {tr("settings.wayland.clipboard.data_control"), tr("settings.wayland.keys.none"),
          tr("settings.wayland.front.toplevels"), tr("settings.wayland.key.command_line"), tr("settings.wayland.way_out")}},
        {"no compositor", {unreachable, {}, false, QString()}, false, {QStringLiteral("The compositor went away.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.accessibility = false;  // never shown there
        PermissionsPageSources sources = machine.sources();
        // The report is copied into the lambda and again into the queued call, so the answer does
        // not depend on the loop's variables when it is delivered.
        sources.waylandSession = [report = c.report](QObject* receiver,
                                                     std::function<void(std::optional<WaylandSessionReport>)> done) {
            QMetaObject::invokeMethod(receiver, [done, report] { done(report); }, Qt::QueuedConnection);
        };
        PermissionsSettingsView page(sources);
        page.resize(640, 700);
        page.show();
        // The page holds no report until the queued answer arrives, so waiting for a value ensures
        // that the row below is read after the answer.
        ASSERT_TRUE(waitUntil([&] { return page.waylandSession().has_value(); }, 10000));
        const RowLook row = look(page, QStringLiteral("permissionsWaylandRow"), QString());
        EXPECT_EQ(row.symbol, c.green ? kCheck : kCross);
        EXPECT_EQ(row.green, c.green);
        EXPECT_EQ(row.granted, c.green);
        // Comparing whole lists checks the order and the number of lines too: an extra way_out
        // line on a green row would fail here.
        EXPECT_EQ(row.detail.split(QLatin1Char('\n')), c.lines);
        EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("permissionsWaylandRow"))->isVisibleTo(&page));
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("permissionsAccessibilityRow"))->isVisibleTo(&page));
    }

    // On X11 the report is none: the synthesised keys keep their row.
    Machine x11;
    PermissionsPageSources sources = x11.sources();
    bool answered = false;
    // This source answers inside the call, so the checks after show() need no waiting. It captures
    // a local declared before the page, which the page therefore cannot outlive.
    sources.waylandSession = [&answered](QObject*, std::function<void(std::optional<WaylandSessionReport>)> done) {
        answered = true;
        done(std::nullopt);
    };
    PermissionsSettingsView page(sources);
    page.show();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("permissionsWaylandRow"))->isVisibleTo(&page));
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("permissionsAccessibilityRow"))->isVisibleTo(&page));
    // Undoes the language set at the top, so that later tests do not inherit it.
    L10n::setLanguage(QString());
}

// ---- polling ---------------------------------------------------------------------

TEST(PermissionsPage, PollsOnlyWhileOnScreenAndRefreshesWhenShownAgain) {
    Machine machine;
    machine.microphone = false;
    QStackedWidget window;
    // The stacked widget takes ownership of both widgets. The page is added first and so becomes
    // the current one, which is why showing the window starts its polling.
    auto* page = new PermissionsSettingsView(machine.sources());
    auto* other = new QWidget;
    window.addWidget(page);
    window.addWidget(other);
    window.resize(640, 700);
    // Created with the real state, not yet polling.
    EXPECT_FALSE(page->hasMicrophone());
    // Building the page reads the state once, but the timer waits until the page is shown.
    EXPECT_FALSE(page->pollTimer().isActive());

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(page->pollTimer().isActive());
    // In milliseconds; the longer waits in these tests leave room for several polls.
    EXPECT_EQ(page->pollTimer().interval(), 2000);
    // A tick reads the state again: synthesised keys granted meanwhile turn their row green.
    machine.accessibility = false;
    // Called directly to bring the row to the cross without waiting for a tick, so that the later
    // change to a check can only come from the timer.
    page->refresh();
    ASSERT_EQ(accessibilityRow(*page).symbol, kCross);
    // Taken after the explicit refresh. Nothing below calls refresh(), so a higher count means
    // that the timer made the page read again.
    const int before = machine.reads;
    machine.microphone = true;
    machine.accessibility = true;
    ASSERT_TRUE(waitUntil([&] { return machine.reads > before; }, 10000));
    EXPECT_TRUE(page->hasMicrophone());
    EXPECT_EQ(microphoneRow(*page).symbol, kCheck);
    const RowLook accessibility = accessibilityRow(*page);
    EXPECT_EQ(accessibility.symbol, kCheck);
    EXPECT_TRUE(accessibility.green);
    EXPECT_TRUE(accessibility.granted);
    EXPECT_FALSE(accessibility.button);

    // Another section on screen: the page stops asking.
    window.setCurrentWidget(other);
    // Checked without running the event loop: switching sections must stop the timer at once, not
    // at its next tick.
    EXPECT_FALSE(page->pollTimer().isActive());
    // Changed while the page is hidden, so it can be noticed only by the read that showing the
    // page brings.
    machine.microphone = false;

    // Back on screen: the state is read at once, and polling goes on.
    const int hidden = machine.reads;
    window.setCurrentWidget(page);
    // There is no wait between the switch and this check, so the read must come from showing the
    // page and cannot come from a tick.
    EXPECT_GT(machine.reads, hidden);
    EXPECT_FALSE(page->hasMicrophone());
    EXPECT_EQ(microphoneRow(*page).symbol, kCross);
    EXPECT_TRUE(page->pollTimer().isActive());

    // The window closed: no polling either.
    window.hide();
    // Hiding the window hides the page with it, although it is still the current section.
    EXPECT_FALSE(page->pollTimer().isActive());
}

// ---- over the machine's real state ----------------------------------------------

TEST(PermissionsPage, TheMicrophoneRowFollowsARealSoundServer) {
    // The server offers monitor sources only. The row is expected to say no_source, so a monitor
    // does not count as a microphone.
    PulseServerFixture pulse(PulseServerFixture::Sources::monitorOnly);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // Waits until the page's own probe sees the server. Otherwise the first look could be
    // no_server and the check for no_source would fail.
    ASSERT_TRUE(waitUntil([] { return PermissionsPageSources::system().soundServer(); }, 10000));
    FakePrograms programs;
    programs.add(QStringLiteral("gnome-control-center"));
    // The made-up program's folder comes first and so wins over an installed one, while the rest
    // of PATH stays available.
    EnvironmentGuard path("PATH", (programs.path() + QLatin1Char(':')).toLocal8Bit() + qgetenv("PATH"));
    EnvironmentGuard desktop("XDG_CURRENT_DESKTOP", QByteArray("GNOME"));
    // No session bus for this one: the bus row is not under test.
    EnvironmentGuard bus("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/murmela-bus"));

    // Built without sources from the test, so the rows follow the real machine and the environment
    // set above.
    PermissionsSettingsView page;
    page.resize(640, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // The test's X server has XTest.
    EXPECT_EQ(accessibilityRow(page).symbol, kCheck);
    RowLook mic = microphoneRow(page);
    EXPECT_EQ(mic.symbol, kCross);
    EXPECT_TRUE(mic.button);
    EXPECT_EQ(mic.detail, tr("settings.permissions.microphone.no_source"));

    // A microphone plugged in while the page is open turns the row green at the next poll.
    int code = -1;
    // The returned module is kept because unloading it is how the microphone is unplugged below.
    // The code starts at -1, so only a reported 0 passes.
    const QString module = pulse.loadVirtualMicrophone(&code);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(waitUntil([&] { return microphoneRow(page).symbol == kCheck; }, 15000));
    mic = microphoneRow(page);
    EXPECT_TRUE(mic.green);
    EXPECT_TRUE(mic.granted);
    EXPECT_FALSE(mic.button);
    EXPECT_TRUE(mic.detail.isEmpty());

    // Unplugged again: back to the cross and the button.
    pulse.pactl({QStringLiteral("unload-module"), module});
    EXPECT_TRUE(waitUntil([&] { return microphoneRow(page).symbol == kCross; }, 15000));
    mic = microphoneRow(page);
    EXPECT_FALSE(mic.green);
    EXPECT_TRUE(mic.button);

    // The server gone: the row says so.
    pulse.stop();
    // Waits on the detail and not on the symbol: the row already shows the cross from the
    // unplugging, so the symbol would not change.
    EXPECT_TRUE(waitUntil([&] { return microphoneRow(page).detail == tr("settings.permissions.microphone.no_server"); },
                          15000));
}

namespace {

// Returns true only for a normal reply; an error or no answer within five seconds gives false.
bool setBusProperty(const QString& name, bool value) {
    QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Set"));
    // The Set method takes its value as a D-Bus variant. A plain bool would be sent with the
    // signature "ssb" where "ssv" is needed.
    set << QStringLiteral("org.a11y.Status") << name << QVariant::fromValue(QDBusVariant(value));
    // The fixture's bus, not the process's first session-bus connection: a
    // case before may have made that one to a bus that is not there.
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    // The address is part of the connection's name because Qt hands back an existing connection
    // when a name is used again. Two calls on one bus share a connection, and another fixture's
    // bus gets its own.
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("test-a11y ") + address);
    return bus.call(set, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

// Order matters here: the environment is set before the fixtures so that the processes they start
// inherit it, and the page comes last so that its first question goes to the private bus.
TEST(PermissionsPage, TheBusRowFollowsTheLaunchersSwitch) {
    // The launcher's settings in memory: switching the bus on is forgotten with it.
    EnvironmentGuard settings("GSETTINGS_BACKEND", QByteArray("memory"));
    EnvironmentGuard desktop("XDG_CURRENT_DESKTOP", QByteArray("KDE"));
    DBusSessionFixture session;
    ASSERT_TRUE(session.ok()) << session.error().toStdString();
    AtSpiFixture atspi;
    ASSERT_TRUE(atspi.ok()) << atspi.error().toStdString();

    PermissionsSettingsView page;
    page.resize(640, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Waits on the text because the cross alone proves little: an unreachable bus shows it too.
    ASSERT_TRUE(waitUntil([&] { return busRow(page).detail == tr("settings.permissions.accessibility_bus.off"); }, 10000));
    EXPECT_EQ(busRow(page).symbol, kCross);
    EXPECT_TRUE(commandShown(page));
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("permissionsAccessibilityBusCommand"))->text(),
              AccessibilityBus::switchOnCommand());

    // Switched on elsewhere (as the shown command does): on within a poll; off again likewise.
    ASSERT_TRUE(setBusProperty(QStringLiteral("IsEnabled"), true));
    // Nothing tells the page about the change, so the row can turn only when a poll asks the bus
    // again.
    EXPECT_TRUE(waitUntil([&] { return busRow(page).symbol == kCheck; }, 10000));
    EXPECT_TRUE(busRow(page).granted);
    EXPECT_FALSE(commandShown(page));
    EXPECT_TRUE(page.accessibilityBus().enabled);
    ASSERT_TRUE(setBusProperty(QStringLiteral("IsEnabled"), false));
    EXPECT_TRUE(waitUntil([&] { return busRow(page).symbol == kCross; }, 10000));
    EXPECT_TRUE(commandShown(page));
}

TEST(PermissionsPage, CopyPutsTheCommandOnTheClipboard) {
    Machine machine;
    machine.bus = kBusOff;
    PermissionsSettingsView page(machine.sources());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // The command row depends on the bus's answer, so the button is used only after that has come.
    ASSERT_TRUE(settled(page));
    auto* copy = page.findChild<QPushButton*>(QStringLiteral("permissionsCopyAccessibilityBusCommand"));
    ASSERT_TRUE(copy);
    copy->setFocus();
    // A key press on the focused button tests the keyboard's path, which a call to click() would
    // skip.
    QTest::keyClick(copy, Qt::Key_Return);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("switch-it-on --now"));
    EXPECT_EQ(copy->text(), tr("settings.permissions.copied"));
}

// ---- the open buttons -------------------------------------------------------------

struct OpenCase {
    // Also the test's name, under the same rules as LookCase's.
    const char* name;
    // Put into XDG_CURRENT_DESKTOP for the case.
    const char* desktop;
    const char* button;
    const char* call;  // what the settings program was called with
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class PermissionsPageOpens : public ::testing::TestWithParam<OpenCase> {};

// Both settings programs are present in every case, so the desktop's name alone decides which one
// starts. PATH is replaced and not extended, which keeps programs installed on the machine from
// being found.
TEST_P(PermissionsPageOpens, TheButtonStartsTheDesktopsSettingsFromTheKeyboard) {
    const OpenCase& c = GetParam();
    FakePrograms programs;
    programs.add(QStringLiteral("gnome-control-center"));
    programs.add(QStringLiteral("systemsettings"));
    EnvironmentGuard path("PATH", programs.path().toLocal8Bit());
    EnvironmentGuard desktop("XDG_CURRENT_DESKTOP", QByteArray(c.desktop));
    Machine machine;
    // Both are withheld because a granted row hides its button. The automation row has its button
    // either way.
    machine.microphone = false;
    machine.accessibility = false;
    PermissionsPageSources sources = machine.sourcesWithSystemOpeners();
    PermissionsSettingsView page(sources);
    page.show();
    // Keyboard focus needs an active window, so being exposed is not enough here.
    ASSERT_TRUE(bringToFront(&page));

    auto* button = page.findChild<QPushButton*>(QString::fromLatin1(c.button));
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isVisible());
    button->setFocus();
    ASSERT_TRUE(waitUntil([&] { return button->hasFocus(); }));
    QTest::keyClick(button, Qt::Key_Return);
    // The record must be exactly this one line, so a wrong argument, the other program or a second
    // start recorded by then does not match. The program runs on its own, hence the wait.
    const QString expected = QString::fromLatin1(c.call) + QLatin1Char('\n');
    EXPECT_TRUE(waitUntil([&] { return programs.calls() == expected; }, 10000)) << programs.calls().toStdString();
    // A successful start leaves the button in place; only a failed one replaces it with words.
    EXPECT_TRUE(button->isVisible());
}

// On GNOME the accessibility and automation buttons lead to the same page, "universal-access", so
// those two cases differ only in the button pressed.
INSTANTIATE_TEST_SUITE_P(
    Desktops, PermissionsPageOpens,
    ::testing::Values(OpenCase{"GnomeMicrophone", "GNOME", "permissionsOpenMicrophone", "gnome-control-center sound"},
                      OpenCase{"GnomeAccessibility", "GNOME", "permissionsOpenAccessibility",
                               "gnome-control-center universal-access"},
                      OpenCase{"GnomeAutomation", "GNOME", "permissionsOpenAutomation",
                               "gnome-control-center universal-access"},
                      OpenCase{"KdeMicrophone", "KDE", "permissionsOpenMicrophone", "systemsettings kcm_pulseaudio"},
                      OpenCase{"KdeAutomation", "KDE", "permissionsOpenAutomation", "systemsettings kcm_access"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// The notes are read as soon as the window is exposed, without settled(): whether a program can be
// opened is answered directly, unlike the bus's state.
TEST(PermissionsPage, WithoutAnySettingsProgramTheRowsSayWhatToDo) {
    FakePrograms programs;  // nothing in it
    EnvironmentGuard path("PATH", programs.path().toLocal8Bit());
    Machine machine;
    machine.microphone = false;
    machine.accessibility = false;
    PermissionsPageSources sources = machine.sourcesWithSystemOpeners();
    PermissionsSettingsView page(sources);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_FALSE(microphoneRow(page).button);
    EXPECT_EQ(microphoneRow(page).note, tr("settings.permissions.no_sound_settings"));
    EXPECT_FALSE(accessibilityRow(page).button);
    EXPECT_EQ(accessibilityRow(page).note, tr("settings.permissions.no_accessibility_settings"));
    EXPECT_FALSE(automationRow(page).button);
    EXPECT_EQ(automationRow(page).note, tr("settings.permissions.no_accessibility_settings"));

    // Installed while the page is open: the buttons come at the next poll.
    programs.add(QStringLiteral("gnome-control-center"));
    // Each poll asks again whether a program can be opened, so the absence found at first is not
    // kept.
    EXPECT_TRUE(waitUntil([&] { return microphoneRow(page).button && automationRow(page).button; }, 10000));
    EXPECT_TRUE(microphoneRow(page).note.isEmpty());
}

// The broken program is found on PATH, so the button appears at first, but starting it fails.
TEST(PermissionsPage, AProgramThatWillNotStartGivesWayToWords) {
    FakePrograms programs;
    programs.addBroken(QStringLiteral("gnome-control-center"));
    EnvironmentGuard path("PATH", programs.path().toLocal8Bit());
    EnvironmentGuard desktop("XDG_CURRENT_DESKTOP", QByteArray("GNOME"));
    Machine machine;
    machine.microphone = false;
    PermissionsPageSources sources = machine.sourcesWithSystemOpeners();
    PermissionsSettingsView page(sources);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(microphoneRow(page).button);

    page.findChild<QPushButton*>(QStringLiteral("permissionsOpenMicrophone"))->click();
    // No wait: the failure is known by the time the click returns.
    EXPECT_FALSE(microphoneRow(page).button);
    EXPECT_EQ(microphoneRow(page).note, tr("settings.permissions.open_failed"));
    // The next polls do not bring the dead button back; the other rows keep theirs.
    ASSERT_TRUE(settled(page));
    // The program is still on PATH and would still be reported as one that can be opened, so the
    // page has to remember the failed start.
    EXPECT_FALSE(microphoneRow(page).button);
    EXPECT_EQ(microphoneRow(page).note, tr("settings.permissions.open_failed"));
    // This row would start the same program, yet keeps its button: a failure counts only for the
    // row where it happened.
    EXPECT_TRUE(automationRow(page).button);
}
