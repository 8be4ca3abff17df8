// The input-device store against a real PulseAudio server: it follows
// microphones that come and go, ignores changes that leave the input devices
// as they are, composes the fallback notice and picks the device the pickers
// show as selected.

#include "audio/audio_input_device_store.h"
#include "core/l10n.h"
#include "platform/audio_hardware.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// pactl prints the index of the new module, which comes back trimmed, as text ready for
// unload-module. The code starts at -1, so a run that sets no exit code counts as a failure too.
// The failure is not fatal: the test goes on, and the joined arguments tell which module did not
// load.
QString loadModule(const PulseServerFixture& pulse, const QStringList& arguments) {
    int code = -1;
    const QString index = pulse.pactl(QStringList{QStringLiteral("load-module")} + arguments, &code).trimmed();
    EXPECT_EQ(code, 0) << arguments.join(QLatin1Char(' ')).toStdString();
    return index;
}

// The store lists off the main thread: its first listing arrives a moment
// after it is made.
bool listed(const AudioInputDeviceStore& store) {
    // Waits for the flag and not for a filled list, because a finished listing may be empty, as it
    // is without a server.
    return waitUntil([&] { return store.hasListed(); });
}

// Reads the store's current list on each call, so it can serve as the condition of a waitUntil.
bool lists(const AudioInputDeviceStore& store, const QString& uid) {
    for (const AudioInputDevice& device : store.devices())
        if (device.uid == uid) return true;
    return false;
}

}  // namespace

class InputDeviceStore : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The notices are compared word for
    // word, so the language is fixed for each test; one of them leaves French behind.
    void SetUp() override {
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
        L10n::setLanguage(QStringLiteral("en"));
    }
    // As a member of the fixture it outlives the stores, which are locals of the test bodies. Each
    // test gets a new fixture object, so modules loaded by one test do not show up in the next.
    PulseServerFixture pulse;
};

TEST_F(InputDeviceStore, FollowsMicrophonesThatComeAndGo) {
    AudioInputDeviceStore store;
    ASSERT_TRUE(listed(store));
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices().front().uid, QStringLiteral("virtmic"));
    EXPECT_EQ(store.devices().front().name, QStringLiteral("Virtual_Microphone"));
    int changes = 0;
    // Connected only after the first listing, so the count starts at 0 with one microphone already
    // known.
    QObject::connect(&store, &AudioInputDeviceStore::devicesChanged, [&] { ++changes; });

    // The sink comes first, because the remapped source takes its monitor as master. Unloading
    // goes the other way round.
    const QString sink = loadModule(pulse, {QStringLiteral("module-null-sink"), QStringLiteral("sink_name=usb_sink")});
    const QString remap = loadModule(pulse, {QStringLiteral("module-remap-source"),
                                             QStringLiteral("master=usb_sink.monitor"), QStringLiteral("source_name=usb_mic"),
                                             QStringLiteral("source_properties=device.description=USB_Mic")});
    ASSERT_TRUE(waitUntil([&] { return lists(store, QStringLiteral("usb_mic")); }));
    spinEventLoop(300);  // let any further notices of the same change arrive
    EXPECT_EQ(changes, 1) << "one new microphone, one published change";
    ASSERT_EQ(store.devices().size(), 2u);
    EXPECT_EQ(store.devices().back().name, QStringLiteral("USB_Mic"));

    // The last recording ran on the new microphone after a fallback; once it
    // is unplugged, the picker shows the preferred device again.
    store.updateFallbackNotice({QStringLiteral("usb_mic"), QStringLiteral("USB_Mic"), QStringLiteral("studio"), true});
    // "studio" is not in the list while the running usb_mic is, so the running device is shown
    // instead of the choice.
    EXPECT_EQ(store.effectiveDeviceUID(QStringLiteral("studio")), QStringLiteral("usb_mic"));

    // Only the microphone goes. The sink stays loaded until the end, and since its monitor is no
    // input device, the count rises by exactly one, from 1 to 2.
    pulse.pactl({QStringLiteral("unload-module"), remap});
    ASSERT_TRUE(waitUntil([&] { return !lists(store, QStringLiteral("usb_mic")); }));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(store.effectiveDeviceUID(QStringLiteral("studio")), QStringLiteral("studio"));
    // The running device is remembered until the next start.
    EXPECT_EQ(store.runningDeviceUID(), QStringLiteral("usb_mic"));
    pulse.pactl({QStringLiteral("unload-module"), sink});
}

TEST_F(InputDeviceStore, ChangesThatLeaveTheInputsAsTheyArePublishNothing) {
    AudioInputDeviceStore store;
    ASSERT_TRUE(listed(store));
    int changes = 0;
    QObject::connect(&store, &AudioInputDeviceStore::devicesChanged, [&] { ++changes; });
    // An explicit refresh finds the same single microphone. The count is read again at the end of
    // the test, so a signal that comes late from this refresh would be seen as well.
    store.refresh();
    EXPECT_EQ(changes, 0);

    // A second listener tells when the server's notices have arrived.
    SerialQueue queue(QStringLiteral("test.listener"));
    // Atomic because the queue raises the count while the test thread polls it.
    std::atomic<int> notices{0};
    const std::int64_t listener = AudioHardware::shared().addDeviceListener(queue, [&] { ++notices; });
    // A positive number is the listener's ID; a failed registration gives a negative status.
    ASSERT_GT(listener, 0);
    // An output device brings only a monitor source; a new default input that
    // is already listed changes nothing either.
    loadModule(pulse, {QStringLiteral("module-null-sink"), QStringLiteral("sink_name=speakers")});
    pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("speakers.monitor")});
    // The wait is for "at least" two, because one change on the server can bring several notices.
    // It only shows that this listener was told; the pause after it gives the store time to list
    // again and to publish a change if it wrongly saw one.
    ASSERT_TRUE(waitUntil([&] { return notices >= 2; }));
    spinEventLoop(300);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(store.devices().size(), 1u);
    // The callback holds references to locals of this test, so it has to be unregistered before
    // they go out of scope.
    AudioHardware::shared().removeDeviceListener(AudioHardware::ListenerID(listener));
}

TEST_F(InputDeviceStore, AMissingPreferredMicrophoneIsNamedInTheNotice) {
    AudioInputDeviceStore store;
    ASSERT_TRUE(listed(store));
    // The preferred microphone is not there, so the capture falls back to the
    // default input and reports it.
    EXPECT_EQ(deviceID(QStringLiteral("desk-mic")), std::nullopt);
    const std::optional<std::uint32_t> fallback = defaultInputDeviceID();
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(isUsableInputDevice(*fallback));
    EXPECT_EQ(deviceStringProperty(AudioHardware::StringProperty::uid, *fallback), QStringLiteral("virtmic"));

    int notices = 0;
    QObject::connect(&store, &AudioInputDeviceStore::fallbackNoticeChanged, [&] { ++notices; });
    // "desk-mic" is not listed, so there is no display name for it and the notice says "Your
    // selected microphone". The name of the device used is taken from the values passed in.
    store.updateFallbackNotice({QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"),
                                QStringLiteral("desk-mic"), true});
    EXPECT_EQ(store.runningDeviceUID(), QStringLiteral("virtmic"));
    EXPECT_EQ(store.fallbackNotice(),
              QStringLiteral("Your selected microphone is not available, so Virtual_Microphone was used for this "
                             "recording."));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(store.effectiveDeviceUID(QStringLiteral("desk-mic")), QStringLiteral("virtmic"));
}

// Covers how the notice is worded when either name is missing, and that it disappears after a
// start without fallback.
TEST_F(InputDeviceStore, FallbackNoticeNamesBothDevices) {
    AudioInputDeviceStore store;
    ASSERT_TRUE(listed(store));
    struct Case {
        const char* label;
        // The initialisers give, in order, the UID and name of the device that was bound, the UID
        // that was requested, and whether the start was a fallback.
        HALInputCaptureStartInfo info;
        std::optional<QString> notice;
    };
    // In the first case the requested "virtmic" is listed, so the notice uses its listed name
    // Virtual_Microphone, while "USB" comes from the start info, as that device is not in the
    // list. In the third nothing is bound, so the text speaks of the system default input.
    const Case cases[] = {
        {"listed requested device that failed to start",
         {QStringLiteral("usb"), QStringLiteral("USB"), QStringLiteral("virtmic"), true},
         QStringLiteral("Virtual_Microphone is not available, so USB was used for this recording.")},
        {"no requested device",
         {QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), std::nullopt, true},
         QStringLiteral("Your selected microphone is not available, so Virtual_Microphone was used for this "
                        "recording.")},
        {"unnamed bound device",
         {std::nullopt, std::nullopt, QStringLiteral("virtmic"), true},
         QStringLiteral("Virtual_Microphone is not available, so the system default input was used for this "
                        "recording.")},
        {"no fallback", {QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), std::nullopt, false},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case begins with a notice in place. Without this the last case would also pass if
        // a start without fallback left an old notice standing.
        store.updateFallbackNotice({std::nullopt, std::nullopt, QStringLiteral("gone"), true});
        ASSERT_TRUE(store.fallbackNotice());
        store.updateFallbackNotice(c.info);
        EXPECT_EQ(store.fallbackNotice(), c.notice);
        // The running device follows the start info even when that holds none, so an earlier UID
        // is not kept.
        EXPECT_EQ(store.runningDeviceUID(), c.info.boundDeviceUID);
    }

    // The update comes after the switch, so the notice is composed in French. The next test of
    // this fixture sets English again in SetUp.
    L10n::setLanguage(QStringLiteral("fr"));
    store.updateFallbackNotice({std::nullopt, std::nullopt, QStringLiteral("gone"), true});
    EXPECT_EQ(store.fallbackNotice(),
              QStringLiteral("Le micro choisi n’est pas disponible : cet enregistrement a utilisé l’entrée par défaut "
                             "du système."));
}

TEST_F(InputDeviceStore, EffectiveDeviceFollowsTheChoiceAndTheRunningDevice) {
    AudioInputDeviceStore store;
    ASSERT_TRUE(listed(store));
    // Before any recording the choice is shown as it is.
    EXPECT_EQ(store.effectiveDeviceUID(QStringLiteral("studio")), QStringLiteral("studio"));
    // An empty choice stands for the system default and stays empty.
    EXPECT_EQ(store.effectiveDeviceUID(QString()), QString());

    // A normal start, no fallback: the running device counts for the pickers here too, not only
    // after a fallback.
    store.updateFallbackNotice({QStringLiteral("virtmic"), QStringLiteral("Virtual_Microphone"), std::nullopt, false});
    struct Case {
        QString preferred;
        QString shown;
    };
    const Case cases[] = {
        {QString(), QString()},                                 // following the system default
        {QStringLiteral("studio"), QStringLiteral("virtmic")},  // the device in use is listed
    };
    // Prints the preferred UID on failure, as these cases have no label.
    for (const Case& c : cases) EXPECT_EQ(store.effectiveDeviceUID(c.preferred), c.shown) << c.preferred.toStdString();

    // The device that ran is not in the list, so the pickers could not show it and the choice
    // itself comes back.
    store.updateFallbackNotice({QStringLiteral("unlisted"), std::nullopt, QStringLiteral("studio"), true});
    EXPECT_EQ(store.effectiveDeviceUID(QStringLiteral("studio")), QStringLiteral("studio"));
}

TEST_F(InputDeviceStore, ForgetsTheDevicesWhileTheServerIsAwayAndFindsThemAgain) {
    AudioInputDeviceStore store;
    ASSERT_TRUE(listed(store));
    ASSERT_EQ(store.devices().size(), 1u);
    // The server ends itself, and the store has to empty its list without a call from the test.
    pulse.pactl({QStringLiteral("exit")});
    EXPECT_TRUE(waitUntil([&] { return store.devices().empty(); }));

    // The same server comes back in the same place (the fixture stops it at the end).
    QProcess restart;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // PulseAudio keeps its socket under this directory. Using the same one lets the store's
    // existing client reach the new server.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), pulse.runtimeDirectory());
    restart.setProcessEnvironment(environment);
    // With -D the started process ends once the daemon is up, so the exit code below tells whether
    // startup worked. The idle time of -1 keeps the server from quitting when unused; -n skips the
    // default script and -F runs the fixture's own, which brings virtmic back.
    restart.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-D"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"), QStringLiteral("-F"),
                   pulse.runtimeDirectory() + QStringLiteral("/test.pa")});
    ASSERT_TRUE(restart.waitForFinished(10000));
    ASSERT_EQ(restart.exitCode(), 0);
    // The store is not asked to refresh, so this passes only if it finds the server again by
    // itself. Attempts to reconnect are spaced out, hence the longer limit.
    EXPECT_TRUE(waitUntil([&] { return lists(store, QStringLiteral("virtmic")); }, 10000));
}

TEST_F(InputDeviceStore, AReleasedStoreIsNeitherCalledNorRefreshed) {
    SerialQueue queue(QStringLiteral("test.listener"));
    std::atomic<int> notices{0};
    // This listener is registered before the store and outlives it, so it proves that the server's
    // notices did go out.
    const std::int64_t listener = AudioHardware::shared().addDeviceListener(queue, [&] { ++notices; });
    ASSERT_GT(listener, 0);
    {
        // The first listing is not awaited, so the store may be destroyed while that is still
        // under way.
        auto store = std::make_unique<AudioInputDeviceStore>();
        // A notice in flight while the store goes away.
        pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("virtmic_sink.monitor")});
        store.reset();
    }
    // Later notices reach only the listeners still registered.
    loadModule(pulse, {QStringLiteral("module-null-sink"), QStringLiteral("sink_name=late_sink")});
    loadModule(pulse, {QStringLiteral("module-remap-source"), QStringLiteral("master=late_sink.monitor"),
                       QStringLiteral("source_name=late_mic")});
    EXPECT_TRUE(waitUntil([&] { return notices >= 3; }));
    // There is nothing to assert about a destroyed store; a call that still reached it would have
    // to show itself as a crash in this pause.
    spinEventLoop(200);
    AudioHardware::shared().removeDeviceListener(AudioHardware::ListenerID(listener));
}

// A plain TEST without the fixture, so no server is started for it.
TEST(InputDeviceStoreWithoutServer, StartsEmptyAndLogsTheFailedRegistration) {
    // Points the client at a socket that does not exist. The test does not set the variable back.
    qputenv("PULSE_SERVER", QFile::encodeName(QDir::tempPath() + QStringLiteral("/no-such-server/native")));
    // Made before the store, because the registration that fails belongs to the store's start.
    SystemLogCapture log;
    AudioInputDeviceStore store;
    ASSERT_TRUE(listed(store));
    EXPECT_TRUE(store.devices().empty());
    const std::vector<SystemLogger::Line> lines = log.lines();
    int failures = 0;
    for (const SystemLogger::Line& line : lines) {
        // Other parts may log about the missing server as well; only the store's own lines are
        // counted.
        if (line.category != QStringLiteral("AudioInputDeviceStore")) continue;
        EXPECT_EQ(line.level, SystemLogger::Level::Error);
        // The status follows the colon, and the minus sign checks that it is a negative one.
        EXPECT_TRUE(line.message.startsWith(QStringLiteral("Failed to register device listener: -")))
            << line.message.toStdString();
        ++failures;
    }
    EXPECT_EQ(failures, 1);
    // With no list and no running device the choice is shown unchanged.
    EXPECT_EQ(store.effectiveDeviceUID(QStringLiteral("virtmic")), QStringLiteral("virtmic"));
}
