// The process's one sound-server connection against real PulseAudio
// servers: it follows a server that goes away and comes back by itself, the
// microphone permission is its view of the real sources, and the
// accessibility permission is decided once per X display.

#include "platform/audio_hardware.h"
#include "platform/linux/pulse_connection.h"
#include "platform/permissions.h"
#include "core/serial_queue.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using Sources = PulseServerFixture::Sources;

// The UIDs of the capture devices, asked of the server.
QStringList deviceUIDs() {
    QStringList uids;
    for (std::uint32_t id : AudioHardware::shared().allDeviceIDs())
        uids << AudioHardware::shared().stringProperty(id, AudioHardware::StringProperty::uid).value_or(QString());
    return uids;
}

QString loadModule(const PulseServerFixture& pulse, const QStringList& arguments) {
    int code = -1;
    const QString index = pulse.pactl(QStringList{QStringLiteral("load-module")} + arguments, &code).trimmed();
    EXPECT_EQ(code, 0) << arguments.join(QLatin1Char(' ')).toStdString();
    return index;
}

}  // namespace

TEST(SoundServerConnection, FollowsTheServerAwayAndBackByItself) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    ASSERT_TRUE(pulse.waitUntilMicrophoneSeen());
    EXPECT_EQ(deviceUIDs(), QStringList{QStringLiteral("virtmic")});

    QObject receiver;
    std::vector<bool> answers;
    Permissions::observeMicrophone(&receiver, [&](bool granted) { answers.push_back(granted); });
    SerialQueue queue(QStringLiteral("test.listener"));
    std::atomic<int> notices{0};
    const std::int64_t listener = AudioHardware::shared().addDeviceListener(queue, [&] { ++notices; });
    ASSERT_GT(listener, 0);

    pulse.stop();
    // Only the connection's own view is read here: nobody asks the server.
    EXPECT_TRUE(waitUntil([] { return !Permissions::microphoneAuthorized(); }));
    EXPECT_EQ(PulseConnection::shared().snapshot().phase, PulseConnection::Phase::unavailable);
    EXPECT_TRUE(PulseConnection::shared().snapshot().sources.empty());
    EXPECT_TRUE(waitUntil([&] { return notices > 0; })) << "device listeners hear that the server went";
    EXPECT_TRUE(deviceUIDs().isEmpty());
    queue.drain();
    const int afterLoss = notices;

    ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
    // No query in between: the connection's own attempts find the server
    // again (the back-off tops out at two seconds).
    QElapsedTimer pickup;
    pickup.start();
    EXPECT_TRUE(waitUntil([] { return Permissions::microphoneAuthorized(); }, 5000));
    std::printf("server picked up again after %lld ms\n", static_cast<long long>(pickup.elapsed()));
    EXPECT_EQ(PulseConnection::shared().snapshot().phase, PulseConnection::Phase::ready);
    EXPECT_EQ(deviceUIDs(), QStringList{QStringLiteral("virtmic")}) << "the device list comes back";
    EXPECT_TRUE(waitUntil([&] { return notices > afterLoss; })) << "device listeners hear that it came back";

    EXPECT_TRUE(waitUntil([&] { return answers.size() >= 2; }));
    EXPECT_EQ(answers, (std::vector<bool>{false, true})) << "observers see each change once, on their thread";
    AudioHardware::shared().removeDeviceListener(AudioHardware::ListenerID(listener));
}

TEST(SoundServerConnection, ObserversStopWithTheirReceiver) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    ASSERT_TRUE(pulse.waitUntilMicrophoneSeen());
    int calls = 0;
    {
        QObject receiver;
        Permissions::observeMicrophone(&receiver, [&](bool) { ++calls; });
    }
    pulse.stop();
    EXPECT_TRUE(waitUntil([] { return !Permissions::microphoneAuthorized(); }));
    spinEventLoop(100);
    EXPECT_EQ(calls, 0);
}

// The microphone permission is the connection's view of the real sources:
// a monitor of an output is no microphone.
struct PermissionCase {
    const char* name;
    Sources sources;
    bool microphone;  // as the server starts
};

void PrintTo(const PermissionCase& c, std::ostream* out) { *out << c.name; }

class MicrophonePermission : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(MicrophonePermission, FollowsTheRealSources) {
    const PermissionCase& c = GetParam();
    PulseServerFixture pulse(c.sources);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // Ready means the sources have been listed.
    ASSERT_TRUE(AudioHardware::shared().isAvailable());
    EXPECT_EQ(Permissions::microphoneAuthorized(), c.microphone);
    EXPECT_TRUE(pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")})
                    .contains(QStringLiteral("virtmic_sink.monitor")))
        << "the server has the monitor in either case";

    if (c.microphone) {
        const QString module = pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")})
                                   .split(QLatin1Char('\n'))
                                   .filter(QStringLiteral("module-remap-source"))
                                   .value(0)
                                   .section(QLatin1Char('\t'), 0, 0);
        ASSERT_FALSE(module.isEmpty());
        pulse.pactl({QStringLiteral("unload-module"), module});
        EXPECT_TRUE(waitUntil([] { return !Permissions::microphoneAuthorized(); })) << "the last real source went";
    } else {
        const QString module = loadModule(pulse, {QStringLiteral("module-remap-source"),
                                                  QStringLiteral("master=virtmic_sink.monitor"),
                                                  QStringLiteral("source_name=late_mic")});
        EXPECT_TRUE(waitUntil([] { return Permissions::microphoneAuthorized(); })) << "a real source appeared";
        pulse.pactl({QStringLiteral("unload-module"), module});
        EXPECT_TRUE(waitUntil([] { return !Permissions::microphoneAuthorized(); })) << "and went again";
    }
    EXPECT_TRUE(AudioHardware::shared().isAvailable()) << "the server itself stayed";
}

INSTANTIATE_TEST_SUITE_P(Servers, MicrophonePermission,
                         ::testing::Values(PermissionCase{"virtualMicrophone", Sources::virtualMicrophone, true},
                                           PermissionCase{"monitorOnly", Sources::monitorOnly, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frozen X server shows whether the answer needs it: one opened per call
// would wait until the freeze's limit lifts it.
TEST(AccessibilityPermission, IsDecidedOncePerDisplay) {
    XServerFixture x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    EXPECT_TRUE(Permissions::accessibilityTrusted()) << "Xvfb has XTest";
    {
        FrozenProcess frozen(x.serverPid(), 3000);
        ASSERT_TRUE(frozen.ok());
        EXPECT_TRUE(Permissions::accessibilityTrusted());
        EXPECT_FALSE(frozen.resumedByLimit()) << "the answer waited for the frozen X server";
    }

    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":4071");  // no server there
    EXPECT_FALSE(Permissions::accessibilityTrusted());
    qunsetenv("DISPLAY");
    EXPECT_FALSE(Permissions::accessibilityTrusted());
    qputenv("DISPLAY", display);
    FrozenProcess frozen(x.serverPid(), 3000);
    EXPECT_TRUE(Permissions::accessibilityTrusted()) << "each display keeps its own answer";
    EXPECT_FALSE(frozen.resumedByLimit());
}
