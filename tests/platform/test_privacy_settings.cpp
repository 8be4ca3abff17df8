// The permissions still missing, read from a real PulseAudio server and a
// real X server; the settings programs chosen and started from a PATH of
// made-up ones that write down how they were called; the accessibility
// bus's state read from a real bus launcher on a private session bus.

#include "platform/permissions.h"
#include "platform/privacy_settings.h"
#include "support/servers.h"
#include "support/fake_programs.h"
#include "support/test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using Sources = PulseServerFixture::Sources;

// The exit code is checked with EXPECT because an ASSERT cannot be used in a function that returns
// a value. A failed load is therefore recorded and the test goes on with whatever index came back.
// The index is what a caller later hands to pactl to unload this one module.
QString loadMicrophone(const PulseServerFixture& pulse) {
    int code = -1;
    const QString index = pulse.loadVirtualMicrophone(&code);
    EXPECT_EQ(code, 0);
    return index;
}

}  // namespace

// ---- the missing permissions ----------------------------------------------------

struct MissingCase {
    const char* name;
    bool microphone;  // the server lists a real source
    bool xServer;     // DISPLAY names the test's X server (with XTest)
    // Compared as a whole list, so the order counts: the microphone comes before the accessibility
    // entry.
    QStringList expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MissingCase. Without it a failing row is printed as raw bytes.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingPermissions : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingPermissions, NamesWhatTheMachineLacksInOrder) {
    const MissingCase& c = GetParam();
    PulseServerFixture pulse(Sources::monitorOnly);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // A server that cannot be reached also counts as a missing microphone. Without this wait the
    // rows that expect "Microphone" could pass before the server is up.
    ASSERT_TRUE(waitUntil([] { return Permissions::soundServerReachable(); }, 10000));
    if (c.microphone) {
        loadMicrophone(pulse);
        // The expectations below look only once, so the new source has to be visible before them.
        ASSERT_TRUE(pulse.waitUntilMicrophoneSeen(10000));
    }
    // A display nobody serves: no X server, so no synthesised keys.
    std::optional<EnvironmentGuard> display;
    // The guard sits in an optional at test scope, not inside the if, so that it is still alive
    // for both expectations. Rows with an X server leave DISPLAY as it is.
    if (!c.xServer) display.emplace("DISPLAY", QByteArray(":4711"));
    // Without arguments both states have to be found out from the machine; the next line hands
    // them in. Both ways must give the same list: with neither granted, "Microphone" and then
    // "Accessibilité".
    EXPECT_EQ(missingPermissions(), c.expected);
    EXPECT_EQ(missingPermissions(c.microphone, c.xServer), c.expected);
}

// The four rows are all the combinations of the two flags. Each row's name becomes the end of its
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Machines, MissingPermissions,
    ::testing::Values(MissingCase{"BothGranted", true, true, {}},
                      MissingCase{"MicrophoneMissing", false, true, {QStringLiteral("Microphone")}},
                      MissingCase{"AccessibilityMissing", true, false, {QStringLiteral("Accessibilité")}},
                      MissingCase{"BothMissing", false, false, {QStringLiteral("Microphone"), QStringLiteral("Accessibilité")}}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// A plain TEST may share the name of the parameterised class, because the rows above run under the
// suite name "Machines/MissingPermissions".
TEST(MissingPermissions, TheMicrophoneComesAndGoesWithItsSource) {
    PulseServerFixture pulse(Sources::monitorOnly);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    ASSERT_TRUE(waitUntil([] { return Permissions::soundServerReachable(); }, 10000));
    // Pins the starting state, so that the empty list waited for next proves a change.
    EXPECT_EQ(missingPermissions(), QStringList{QStringLiteral("Microphone")});
    const QString module = loadMicrophone(pulse);
    EXPECT_TRUE(waitUntil([] { return missingPermissions().isEmpty(); }, 10000));
    pulse.pactl({QStringLiteral("unload-module"), module});
    EXPECT_TRUE(waitUntil([] { return missingPermissions() == QStringList{QStringLiteral("Microphone")}; }, 10000));
    // No server at all: the microphone is missing too, and the server is known unreachable.
    pulse.stop();
    // The list is the same for a running server without a microphone, so the loss of the server
    // has to be established first. Otherwise the last expectation would say nothing about a
    // stopped one.
    EXPECT_TRUE(waitUntil([] { return !Permissions::soundServerReachable(); }, 10000));
    EXPECT_EQ(missingPermissions(), QStringList{QStringLiteral("Microphone")});
}

// ---- the settings programs -----------------------------------------------------

struct CommandCase {
    const char* name;
    const char* desktop;    // XDG_CURRENT_DESKTOP
    QStringList installed;  // programs on PATH
    PrivacyPane pane;
    const char* expected;   // "<program> <argument>", empty: none
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SettingsCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SettingsCommands, TheRunningDesktopsProgramOpensThePane) {
    const CommandCase& c = GetParam();
    FakePrograms programs;
    for (const QString& name : c.installed) programs.add(name);
    // PATH is replaced, not extended, so a real settings program on the machine can be neither
    // found nor started.
    EnvironmentGuard path("PATH", programs.path().toLocal8Bit());
    EnvironmentGuard desktop("XDG_CURRENT_DESKTOP", QByteArray(c.desktop));

    const std::optional<DesktopSettingsCommand> command = privacySettingsCommand(c.pane);
    const QString expected = QString::fromLatin1(c.expected);
    // With nothing to start, the lookup and the opening must both refuse, and the absent call log
    // shows that no made-up program ran. The early return keeps the rest from reading an empty
    // optional.
    if (expected.isEmpty()) {
        EXPECT_FALSE(command.has_value());
        EXPECT_FALSE(openPrivacySettings(c.pane));
        EXPECT_FALSE(QFile::exists(programs.callsFile()));
        return;
    }
    ASSERT_TRUE(command.has_value());
    // The directory is stripped and the arguments are joined by spaces, which gives text such as
    // "systemsettings kcm_access" to compare with the row.
    EXPECT_EQ(QFileInfo(command->program).fileName() + QLatin1Char(' ') + command->arguments.join(QLatin1Char(' ')), expected);
    // The program must be named by its full path into the made-up directory. Both sides go through
    // QFileInfo so that they are compared as absolute paths.
    EXPECT_EQ(QFileInfo(command->program).absolutePath(), QFileInfo(programs.path()).absoluteFilePath());
    // Really started, with exactly those arguments.
    ASSERT_TRUE(openPrivacySettings(c.pane));
    // The program writes its line some time after the start, hence the polling. Comparing the
    // whole log with one line and its newline means that two recorded calls would not match.
    EXPECT_TRUE(waitUntil([&] { return programs.calls() == expected + QLatin1Char('\n'); }, 10000)) << programs.calls().toStdString();
}

// With both desktops' programs installed, only the row's desktop can decide which one is chosen.
const QStringList kBoth{QStringLiteral("gnome-control-center"), QStringLiteral("systemsettings")};

// The desktop value may be a list: "ubuntu:GNOME" counts as GNOME. The rows also fix the
// fallbacks. KDE without systemsettings takes kcmshell6 ahead of kcmshell5 and of
// gnome-control-center, and a desktop whose own program is absent takes another's, as GNOME does
// with kcmshell5.
INSTANTIATE_TEST_SUITE_P(
    Desktops, SettingsCommands,
    ::testing::Values(
        CommandCase{"GnomeSound", "GNOME", kBoth, PrivacyPane::microphone, "gnome-control-center sound"},
        CommandCase{"UbuntuAccessibility", "ubuntu:GNOME", kBoth, PrivacyPane::accessibility,
                    "gnome-control-center universal-access"},
        CommandCase{"GnomeAutomationIsTheAccessibilityPage", "GNOME", kBoth, PrivacyPane::automation,
                    "gnome-control-center universal-access"},
        CommandCase{"KdeSoundBeforeGnomes", "KDE", kBoth, PrivacyPane::microphone, "systemsettings kcm_pulseaudio"},
        CommandCase{"KdeAccessibility", "KDE", kBoth, PrivacyPane::accessibility, "systemsettings kcm_access"},
        CommandCase{"KdeShellWithoutSystemSettings", "KDE",
                    {QStringLiteral("kcmshell5"), QStringLiteral("kcmshell6"), QStringLiteral("gnome-control-center")},
                    PrivacyPane::microphone, "kcmshell6 kcm_pulseaudio"},
        CommandCase{"OtherDesktopTakesWhatIsInstalled", "XFCE", {QStringLiteral("systemsettings")}, PrivacyPane::microphone,
                    "systemsettings kcm_pulseaudio"},
        CommandCase{"GnomeWithOnlyKdeInstalled", "GNOME", {QStringLiteral("kcmshell5")}, PrivacyPane::accessibility,
                    "kcmshell5 kcm_access"},
        CommandCase{"NoneInstalled", "GNOME", {}, PrivacyPane::microphone, ""},
        CommandCase{"NoneInstalledForAutomation", "KDE", {}, PrivacyPane::automation, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(SettingsCommands, AProgramThatCannotStartIsReportedAsNotOpened) {
    FakePrograms programs;
    programs.addBroken(QStringLiteral("gnome-control-center"));
    EnvironmentGuard path("PATH", programs.path().toLocal8Bit());
    EnvironmentGuard desktop("XDG_CURRENT_DESKTOP", QByteArray("GNOME"));
    // The lookup does find the broken program, so the refusal to open the microphone pane comes
    // from the failed start and not from an empty PATH.
    ASSERT_TRUE(privacySettingsCommand(PrivacyPane::microphone).has_value());
    EXPECT_FALSE(openMicrophonePrivacySettings());
    EXPECT_FALSE(openAccessibilityPrivacySettings());
    EXPECT_FALSE(openAutomationPrivacySettings());
}

// ---- the accessibility bus -----------------------------------------------------

struct SwitchOnCase {
    const char* name;
    const char* desktop;
    QStringList installed;
    const char* expected;
};

void PrintTo(const SwitchOnCase& c, std::ostream* os) { *os << c.name; }

class SwitchOnCommand : public ::testing::TestWithParam<SwitchOnCase> {};

TEST_P(SwitchOnCommand, FitsTheDesktopAndWhatIsInstalled) {
    const SwitchOnCase& c = GetParam();
    FakePrograms programs;
    for (const QString& name : c.installed) programs.add(name);
    EnvironmentGuard path("PATH", programs.path().toLocal8Bit());
    EnvironmentGuard desktop("XDG_CURRENT_DESKTOP", QByteArray(c.desktop));
    // Only the returned text is compared. The test runs no command, so the made-up tools merely
    // have to be found.
    EXPECT_EQ(AccessibilityBus::switchOnCommand(), QString::fromLatin1(c.expected));
}

const char* const kGsettings = "gsettings set org.gnome.desktop.interface toolkit-accessibility true";
// Writes the IsEnabled property on the bus directly; the "b" is the D-Bus type code for a boolean.
const char* const kBusctl = "busctl --user set-property org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled b true";
// The same write as with busctl, spelled out as a Properties.Set call with interface, name and a
// value wrapped in a variant. The two literals are joined, so the space that ends the first one is
// needed.
const char* const kDbusSend =
    "dbus-send --session --type=method_call --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set "
    "string:org.a11y.Status string:IsEnabled variant:boolean:true";

// KDE gets busctl even though gsettings is installed, so the desktop counts and not just the
// tools. With neither tool the dbus-send line is returned without being installed itself.
INSTANTIATE_TEST_SUITE_P(
    Desktops, SwitchOnCommand,
    ::testing::Values(
        SwitchOnCase{"Gnome", "ubuntu:GNOME", {QStringLiteral("gsettings"), QStringLiteral("busctl")}, kGsettings},
        SwitchOnCase{"GnomeWithoutGsettings", "GNOME", {QStringLiteral("busctl")}, kBusctl},
        SwitchOnCase{"KdeSetsTheBusItself", "KDE", {QStringLiteral("gsettings"), QStringLiteral("busctl")}, kBusctl},
        SwitchOnCase{"NeitherTool", "XFCE", {}, kDbusSend}),
    [](const ::testing::TestParamInfo<SwitchOnCase>& info) { return std::string(info.param.name); });

namespace {

bool setBusProperty(const QString& name, bool value) {
    QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Set"));
    // Properties.Set takes its value as a variant. A bare bool would be sent as a plain boolean
    // and the call would not fit the signature.
    set << QStringLiteral("org.a11y.Status") << name << QVariant::fromValue(QDBusVariant(value));
    // Blocks for at most five seconds. An error reply or a timeout is not a ReplyMessage, so both
    // give false.
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// The next answer of requestStatus(), waited for.
std::optional<AccessibilityBus::Status> askBus() {
    // Lives only as long as this call. The callback writes to a local by reference, so it must not
    // run after the return; the last test checks that a destroyed receiver is no longer called.
    QObject receiver;
    std::optional<AccessibilityBus::Status> answer;
    AccessibilityBus::requestStatus(&receiver, [&](AccessibilityBus::Status status) { answer = status; });
    // The result of the wait is not needed: after a timeout the optional is still empty, and the
    // callers check for that.
    waitUntil([&] { return answer.has_value(); }, 10000);
    return answer;
}

}  // namespace

TEST(AccessibilityBusStatus, FollowsBothSwitchesOfTheLauncher) {
    // Has to be up before anything uses QDBusConnection::sessionBus(), because Qt opens that
    // connection once per process and then keeps it.
    PrivateAccessibilityBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();

    std::optional<AccessibilityBus::Status> status = askBus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->reachable);
    EXPECT_FALSE(status->enabled);
    EXPECT_FALSE(status->screenReaderEnabled);
    EXPECT_FALSE(status->isOn());

    ASSERT_TRUE(setBusProperty(QStringLiteral("IsEnabled"), true));
    status = askBus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->enabled);
    EXPECT_TRUE(status->isOn());

    // Switched off again first, so that isOn() in the last step can only be owed to the screen
    // reader switch.
    ASSERT_TRUE(setBusProperty(QStringLiteral("IsEnabled"), false));
    status = askBus();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->isOn());

    // A screen reader switches the bus on for the toolkits as well.
    ASSERT_TRUE(setBusProperty(QStringLiteral("ScreenReaderEnabled"), true));
    status = askBus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->screenReaderEnabled);
    EXPECT_TRUE(status->isOn());
}

TEST(AccessibilityBusStatus, NoSessionBusIsUnreachableAndAGoneReceiverHearsNothing) {
    // Before the process's first use of the session bus: it can never connect.
    EnvironmentGuard address("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/murmela-bus"));
    // An unreachable bus is still answered: the optional holds a status with reachable false and
    // does not stay empty.
    const std::optional<AccessibilityBus::Status> status = askBus();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->reachable);
    EXPECT_FALSE(status->isOn());

    bool called = false;
    // On the heap, so that it can be destroyed at a chosen moment while the request is still open.
    auto receiver = std::make_unique<QObject>();
    // The answer must not arrive inside this call, even without a bus: the receiver is still alive
    // here, so the flag would be set and the last expectation would fail.
    AccessibilityBus::requestStatus(receiver.get(), [&](AccessibilityBus::Status) { called = true; });
    receiver.reset();
    // Another request made after it is answered; the first would have been by then.
    EXPECT_TRUE(askBus().has_value());
    EXPECT_FALSE(called);
}
