// What the main thread does at a key press must not wait on the sound
// server: with the real PulseAudio server frozen (SIGSTOP), the permission
// checks, a feedback sound and the controller's recording start hand control
// back to the event loop at once. These cases run alone, so that a loaded
// machine does not blur the bound: a call that waited on the server would
// take the connection's deadline (seconds), not milliseconds.

#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "platform/permissions.h"
#include "platform/sound_output.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>

using namespace dictationtest;

namespace {

// The bound for one main-thread step while the server is frozen.
constexpr double kBoundMs = 50.0;
// The freeze lifts itself after this long, should something wait on it.
constexpr int kFreezeLimitMs = 8000;

template <typename Call>
double millisecondsOf(Call&& call) {
    QElapsedTimer timer;
    timer.start();
    call();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Beats every 10 ms on the main thread and keeps the longest pause between
// beats: a main thread that blocks shows as a long pause.
class Heartbeat {
public:
    Heartbeat() {
        timer_.setInterval(10);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
    }
    void start() {
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void stop() {
        beat();
        timer_.stop();
    }
    double longestPauseMs() const { return longest_; }
    int beats() const { return beats_; }

private:
    void beat() {
        const double now = double(clock_.nsecsElapsed()) / 1e6;
        longest_ = std::max(longest_, now - last_);
        last_ = now;
        ++beats_;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double longest_ = 0;
    int beats_ = 0;
};

class StalledSoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error().toStdString();
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
        // The program has been running for a moment: its connection is up.
        ASSERT_TRUE(pulse.waitUntilMicrophoneSeen());
    }
    // An X server with XTest: the accessibility permission is granted.
    XServerFixture x;
    PulseServerFixture pulse;
};

}  // namespace

TEST_F(StalledSoundServer, PermissionsAndSoundsAnswerAtOnce) {
    const std::optional<SoundClip> clip = SoundClip::load(QStringLiteral(":/sounds/Pop.wav"));
    ASSERT_TRUE(clip);
    const int played = SoundOutput::completedCount();
    bool accessibility = false;
    const double firstAccessibility = millisecondsOf([&] { accessibility = Permissions::accessibilityTrusted(); });

    FrozenProcess frozen(pulse.serverPid(), kFreezeLimitMs);
    ASSERT_TRUE(frozen.ok());
    bool microphone = false;
    bool accessibilityAgain = false;
    const double microphoneMs = millisecondsOf([&] { microphone = Permissions::microphoneAuthorized(); });
    const double accessibilityMs = millisecondsOf([&] { accessibilityAgain = Permissions::accessibilityTrusted(); });
    const double playMs = millisecondsOf([&] { SoundOutput::play(std::make_shared<SoundClip>(*clip)); });
    // The controller's input-device store, made and refreshed: the listing
    // waits on the server on the store's own queue.
    std::unique_ptr<AudioInputDeviceStore> store;
    const double storeMs = millisecondsOf([&] {
        store = std::make_unique<AudioInputDeviceStore>();
        store->refresh();
    });
    std::printf("frozen server: microphoneAuthorized %.3f ms, accessibilityTrusted %.3f ms (first call, server "
                "running: %.3f ms), play %.3f ms, device store %.3f ms\n",
                microphoneMs, accessibilityMs, firstAccessibility, playMs, storeMs);

    EXPECT_LT(microphoneMs, kBoundMs);
    EXPECT_LT(accessibilityMs, kBoundMs);
    EXPECT_LT(playMs, kBoundMs);
    EXPECT_LT(storeMs, kBoundMs);
    EXPECT_FALSE(store->hasListed()) << "no listing can have come back from a frozen server";
    EXPECT_TRUE(microphone) << "a frozen server is still connected and still has its microphone";
    EXPECT_EQ(accessibilityAgain, accessibility);
    frozen.resume();
    EXPECT_FALSE(frozen.resumedByLimit());

    // The clip was really on its way: it plays once the server answers again.
    SoundOutput::waitUntilIdle();
    EXPECT_EQ(SoundOutput::completedCount(), played + 1);
    EXPECT_TRUE(waitUntil([&] { return store->hasListed() && store->devices().size() == 1; }));
}

TEST_F(StalledSoundServer, AKeyPressReturnsToTheEventLoopAtOnce) {
    UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), true);
    // The desktop's permissions and the real recorder; doubles for what
    // the start does not need here.
    AppViewModel::Environment env = AppViewModel::Environment::system();
    auto injector = std::make_shared<FakeInjector>();
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->frontmost = FakeDesktop::app(QStringLiteral("editor"), 100);
    auto script = std::make_shared<EngineScript>();
    env.injector = injector;
    env.desktop = desktop;
    env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
    env.createEngine = [script](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
        return std::make_shared<FakeEngine>(script, type);
    };
    env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
    env.pauseMedia = [](quint64) {};
    env.resumeMedia = [](quint64) {};
    AppViewModel vm(nullptr, env);
    FakePresenter presenter;
    vm.setPresenter(&presenter);
    vm.setState(AppState::idle);
    spinEventLoop(50);

    Heartbeat heartbeat;
    FrozenProcess frozen(pulse.serverPid(), kFreezeLimitMs);
    ASSERT_TRUE(frozen.ok());
    heartbeat.start();
    QCoro::Task<> start;
    // Up to the start's first suspension: the permission checks, the
    // feedback sound, the target application, the hand-over to the recorder.
    const double synchronousMs = millisecondsOf([&] { start = vm.startRecording({}); });
    // The recorder waits on the frozen server on its own queue meanwhile.
    spinEventLoop(500);
    const double frozenPauseMs = heartbeat.longestPauseMs();
    const int frozenBeats = heartbeat.beats();
    const bool startedWhileFrozen = vm.state() == AppState::recording;
    frozen.resume();
    QElapsedTimer resumed;
    resumed.start();
    EXPECT_TRUE(waitUntil([&] { return start.isReady(); }, 10000)) << "the start ends once the server answers";
    const qint64 endAfterResumeMs = resumed.elapsed();
    heartbeat.stop();
    std::printf("frozen server: startRecording synchronous part %.3f ms, longest main-thread pause %.3f ms while "
                "frozen (%d beats in 500 ms), %.3f ms over the whole start, which ended %lld ms after the "
                "server resumed\n",
                synchronousMs, frozenPauseMs, frozenBeats, heartbeat.longestPauseMs(),
                static_cast<long long>(endAfterResumeMs));

    EXPECT_LT(synchronousMs, kBoundMs);
    EXPECT_LT(frozenPauseMs, kBoundMs);
    EXPECT_LT(heartbeat.longestPauseMs(), kBoundMs);
    EXPECT_FALSE(startedWhileFrozen) << "the recorder cannot have started on a server that does not answer";
    EXPECT_FALSE(frozen.resumedByLimit());
    EXPECT_EQ(vm.state(), AppState::recording);
    EXPECT_FALSE(vm.error());
    QCoro::waitFor(vm.cancelRecording());
    EXPECT_EQ(vm.state(), AppState::idle);
}
