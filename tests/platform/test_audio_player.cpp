// The clip player on a real sound server: what it plays arrives in the null
// sink's monitor, and its position, pause, seek and end follow the server.

#include "platform/audio_player.h"
#include "platform/linux/pulse_connection.h"
#include "support/servers.h"
#include "support/sink_monitor.h"
#include "support/test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Tones in memory: each segment a frequency for some seconds, at 16 kHz.
class ToneSource : public PcmSource {
public:
    // Segments follow one another in the order given. An empty list makes a clip of zero frames,
    // which the test of the empty clip uses.
    struct Segment {
        double frequency;
        double seconds;
    };
    // Each segment becomes round(seconds * rate) samples, so 2.0 s at 16000 gives 32000. Rounding
    // keeps a product that falls just below a whole number from losing a sample. The amplitude of
    // 0.5 gives an RMS of about 0.35, far above the 0.01 that the tests accept as silence.
    explicit ToneSource(std::vector<Segment> segments, int rate = 16000) : rate_(rate) {
        for (const Segment& s : segments) {
            const auto n = std::size_t(std::llround(s.seconds * rate));
            for (std::size_t i = 0; i < n; ++i) samples_.push_back(float(0.5 * std::sin(2.0 * M_PI * s.frequency * double(i) / rate)));
        }
    }
    int sampleRate() const override { return rate_; }
    // One float per frame, as the clip is mono, so the sample count is the frame count.
    std::uint64_t frameCount() const override { return samples_.size(); }
    // A range that passes the end is cut short and still succeeds: with 16000 samples, read(15000,
    // 4000) gives 1000. Only failReads makes a read fail, and it then leaves the output as it was.
    bool read(std::uint64_t start, std::uint64_t count, std::vector<float>& out) override {
        if (failReads) return false;
        const std::uint64_t end = std::min<std::uint64_t>(start + count, samples_.size());
        // The start is clamped to the end as well. A start of 20000 in a clip of 16000 gives an
        // empty result; without the clamp the first iterator would lie behind the second.
        out.assign(samples_.begin() + std::ptrdiff_t(std::min<std::uint64_t>(start, end)),
                   samples_.begin() + std::ptrdiff_t(end));
        return true;
    }
    // Affects reads only: the rate and the frame count stay valid, so a broken clip looks normal
    // until its samples are wanted.
    bool failReads = false;

private:
    int rate_;
    std::vector<float> samples_;
};

// GoogleTest builds a new fixture object for each test, so each one has its own server and its own
// recording, and nothing played in one test is heard in another.
class AudioPlayerOnServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running, so the tests can use the
        // server and the monitor without checking them again.
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
        monitor = std::make_unique<SinkMonitorRecorder>(pulse, TestEnvironment::tempRoot());
        ASSERT_TRUE(monitor->ok());
    }
    // Waits for finished(); its argument.
    static std::optional<bool> waitForEnd(AudioPlayer& player, int timeoutMs) {
        // Stays empty on a timeout, which callers can thus tell from an end reported as failed.
        // The connection is made only here: a finished() emitted earlier, inside play() for
        // instance, would be missed and look like a timeout.
        std::optional<bool> result;
        QObject::connect(&player, &AudioPlayer::finished, [&](bool ok) { result = ok; });
        waitUntil([&] { return result.has_value(); }, timeoutMs);
        return result;
    }
    // Declared before the monitor, so it is destroyed after it: the recorder goes while its server
    // still exists.
    PulseServerFixture pulse;
    std::unique_ptr<SinkMonitorRecorder> monitor;
};

}  // namespace

TEST_F(AudioPlayerOnServer, AToneArrivesInTheMonitorAtItsFrequencyAndThePlayerEnds) {
    for (const double frequency : {440.0, 1320.0}) {
        // The recording keeps growing over both rounds. This mark lets the second round leave out
        // the tone of the first.
        const std::size_t before = monitor->samples().size();
        auto source = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{frequency, 1.0}});
        std::unique_ptr<AudioPlayer> player = AudioPlayer::create(source);
        ASSERT_TRUE(player);
        EXPECT_DOUBLE_EQ(player->duration(), 1.0);
        ASSERT_TRUE(player->play());
        EXPECT_TRUE(player->isPlaying());
        const std::optional<bool> ended = waitForEnd(*player, 10000);
        ASSERT_TRUE(ended.has_value()) << frequency;
        EXPECT_TRUE(*ended) << frequency;
        EXPECT_FALSE(player->isPlaying());
        spinEventLoop(200);  // the monitor's last buffer

        const std::vector<float> all = monitor->samples();
        const std::vector<float> heard(all.begin() + std::ptrdiff_t(before), all.end());
        const auto [first, last] = loudRange(heard);
        // Fatal, because the length and the frequency below mean nothing for an empty range.
        ASSERT_GT(last, first) << "nothing reached the sink at " << frequency;
        // About one second of the tone, give or take the stream's latency.
        EXPECT_NEAR(double(last - first) / SinkMonitorRecorder::kRate, 1.0, 0.15) << frequency;
        // The two tones are 880 Hz apart, so 10 Hz leaves no doubt which one was heard.
        EXPECT_NEAR(dominantFrequency(heard, first, last), frequency, 10.0);
    }
}

TEST_F(AudioPlayerOnServer, PositionAdvancesWhilePlayingAndHoldsWhilePaused) {
    auto source = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{660.0, 3.0}});
    std::unique_ptr<AudioPlayer> player = AudioPlayer::create(source);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitUntil([&] { return player->currentTime() > 0.5; }, 5000));
    // The position is what the sink has played, not a clock that runs on
    // while the stream waits for the sink.
    {
        // Position and recording are read directly after each other, without running the event
        // loop in between, so that they describe nearly the same moment. At a position of 0.5 s,
        // between 0.2 and 0.8 s of tone must have been heard.
        const double position = player->currentTime();
        const std::vector<float> heard = monitor->samples();
        const auto [first, last] = loudRange(heard);
        const double heardSeconds = double(last - first) / SinkMonitorRecorder::kRate;
        EXPECT_GT(heardSeconds, position - 0.3);
        EXPECT_LT(heardSeconds, position + 0.3);
    }
    player->pause();
    EXPECT_FALSE(player->isPlaying());
    spinEventLoop(300);  // the stream settles at its corked position
    const double paused = player->currentTime();
    // The pause came soon after 0.5 s, so the position has to be well short of the clip's 3 s.
    EXPECT_LT(paused, 1.5);
    // A clock that kept running would gain 0.6 s here, thirty times the tolerance below.
    spinEventLoop(600);
    EXPECT_NEAR(player->currentTime(), paused, 0.02) << "the position must not move while paused";

    // The monitor is silent while the player is paused.
    const std::size_t mark = monitor->samples().size();
    // The mark above was set long after the pause, so sound that was still on its way when the
    // stream was corked lies before it and isn't measured.
    spinEventLoop(400);
    const std::vector<float> quiet = monitor->samples();
    EXPECT_LT(rmsOf(quiet, mark, quiet.size()), 0.01);

    ASSERT_TRUE(player->play());
    // Progress past the paused position shows that play() works again after pause(), which it does
    // not after stop().
    ASSERT_TRUE(waitUntil([&] { return player->currentTime() > paused + 0.3; }, 5000)) << "resumes from where it was";
    const std::optional<bool> ended = waitForEnd(*player, 10000);
    // value_or(false) makes a timeout count as a failed end.
    ASSERT_TRUE(ended.value_or(false));
}

TEST_F(AudioPlayerOnServer, SeekingPlaysFromTheNewPosition) {
    // Two tones: 440 Hz for the first two seconds, 1320 Hz for the last two.
    struct Case {
        const char* label;
        bool seekWhilePlaying;
    };
    for (const Case c : {Case{"before play", false}, Case{"while playing", true}}) {
        // The seek target of 2.5 s lies inside the second tone, so the frequency alone tells
        // whether sound came from before or after the seek.
        auto source = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{440.0, 2.0}, {1320.0, 2.0}});
        std::unique_ptr<AudioPlayer> player = AudioPlayer::create(source);
        const std::size_t before = monitor->samples().size();
        if (!c.seekWhilePlaying) {
            player->setCurrentTime(2.5);
            // Exact, because nothing moves the position before play(). The other case needs a
            // tolerance, as the clip runs on while it is read.
            EXPECT_DOUBLE_EQ(player->currentTime(), 2.5) << c.label;
            ASSERT_TRUE(player->play());
        } else {
            ASSERT_TRUE(player->play());
            ASSERT_TRUE(waitUntil([&] { return player->currentTime() > 0.2; }, 5000));
            player->setCurrentTime(2.5);
            EXPECT_NEAR(player->currentTime(), 2.5, 0.05) << c.label;
        }
        const std::optional<bool> ended = waitForEnd(*player, 10000);
        ASSERT_TRUE(ended.value_or(false)) << c.label;
        spinEventLoop(200);
        const std::vector<float> all = monitor->samples();
        const std::vector<float> heard(all.begin() + std::ptrdiff_t(before), all.end());
        const auto [first, last] = loudRange(heard);
        ASSERT_GT(last, first) << c.label;
        // 1.5 s were left after the seek (and 0.2 s or so had played before it).
        const double seconds = double(last - first) / SinkMonitorRecorder::kRate;
        // About 0.2 s before the seek and 1.5 s after it make 1.7 s. More than 1.55 s shows that
        // the start was heard too; less than 2.2 s shows that the part in between was skipped, as
        // the whole clip takes 4 s.
        if (c.seekWhilePlaying) {
            EXPECT_GT(seconds, 1.55) << c.label;
            EXPECT_LT(seconds, 2.2) << c.label;
            EXPECT_NEAR(dominantFrequency(heard, first, first + 2400), 440.0, 10.0) << "the start played first";
        } else {
            EXPECT_NEAR(seconds, 1.5, 0.15) << c.label;
            EXPECT_NEAR(dominantFrequency(heard, first, first + 2400), 1320.0, 10.0) << "nothing before the seek";
        }
        // The last second heard is the second tone.
        EXPECT_NEAR(dominantFrequency(heard, last - SinkMonitorRecorder::kRate, last), 1320.0, 10.0) << c.label;
    }
}

TEST_F(AudioPlayerOnServer, PositionsOutsideTheClipAreClamped) {
    auto source = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{440.0, 2.0}});
    std::unique_ptr<AudioPlayer> player = AudioPlayer::create(source);
    // Below the start gives 0, past the end gives the duration, and a position inside is kept:
    // 0.75 s is exactly 12000 frames, so no rounding blurs it. NaN comes after 9.0 so that it must
    // bring the position back from 2.0 to 0.0 and can't pass by leaving it alone.
    const std::vector<std::pair<double, double>> cases = {{-1.0, 0.0}, {0.75, 0.75}, {9.0, 2.0}, {NAN, 0.0}};
    for (const auto& [asked, expected] : cases) {
        player->setCurrentTime(asked);
        EXPECT_DOUBLE_EQ(player->currentTime(), expected) << asked;
    }
}

TEST_F(AudioPlayerOnServer, AnEmptyClipEndsAtOnceAndAnUnreadableOneFails) {
    auto empty = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{});
    std::unique_ptr<AudioPlayer> player = AudioPlayer::create(empty);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->duration(), 0.0);
    // Playing nothing is a success: play() returns true, and the end follows through finished()
    // with true.
    ASSERT_TRUE(player->play());
    EXPECT_EQ(waitForEnd(*player, 3000), std::optional<bool>(true));

    auto broken = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{440.0, 1.0}});
    // Set before the player is created. Creation and play() succeed all the same, and the read
    // error is reported later, as finished(false).
    broken->failReads = true;
    std::unique_ptr<AudioPlayer> failing = AudioPlayer::create(broken);
    ASSERT_TRUE(failing->play());
    EXPECT_EQ(waitForEnd(*failing, 5000), std::optional<bool>(false));
}

TEST_F(AudioPlayerOnServer, AStoppedOrDestroyedPlayerIsSilentAndReportsNothing) {
    auto source = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{440.0, 3.0}});
    std::unique_ptr<AudioPlayer> player = AudioPlayer::create(source);
    // Attached before play(), so it would count a finished() from any point of the playback.
    QSignalSpy finished(player.get(), &AudioPlayer::finished);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitUntil([&] { return player->currentTime() > 0.3; }, 5000));
    player->stop();
    EXPECT_FALSE(player->isPlaying());
    // This is the difference from pause(), after which play() goes on.
    EXPECT_FALSE(player->play()) << "a stopped player stays stopped";
    // Gives sound already handed to the server time to run out before the mark is set.
    spinEventLoop(400);
    const std::size_t mark = monitor->samples().size();
    spinEventLoop(400);
    const std::vector<float> after = monitor->samples();
    EXPECT_LT(rmsOf(after, mark, after.size()), 0.01);
    // Checked last, after 800 ms of event loop in which a late signal would have arrived.
    EXPECT_EQ(finished.count(), 0);

    // The next clip plays although the previous player was never stopped.
    auto next = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{880.0, 3.0}});
    auto first = AudioPlayer::create(next);
    ASSERT_TRUE(first->play());
    ASSERT_TRUE(waitUntil([&] { return first->currentTime() > 0.3; }, 5000));
    // Destroyed about 0.3 s into a 3 s clip, without stop(). The short clip after it must still
    // play to a proper end.
    first.reset();
    auto last = AudioPlayer::create(std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{1320.0, 0.5}}));
    ASSERT_TRUE(last->play());
    EXPECT_EQ(waitForEnd(*last, 5000), std::optional<bool>(true));
}

TEST_F(AudioPlayerOnServer, AServerThatGoesAwayEndsPlaybackWithAFailure) {
    auto source = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{440.0, 5.0}});
    std::unique_ptr<AudioPlayer> player = AudioPlayer::create(source);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitUntil([&] { return player->currentTime() > 0.3; }, 5000));
    // The recorder is finished first, while the server it records from is still running.
    monitor->finish();
    pulse.stop();
    // The wait is longer than the roughly 4.7 s left of the clip. A player that missed the loss
    // and ran on to its end would report true and fail here.
    EXPECT_EQ(waitForEnd(*player, 8000), std::optional<bool>(false));
}

// Not a TEST_F, because the fixture would start a server before the body runs and this test begins
// without one.
TEST(AudioPlayer, WithoutASoundServerPlaybackFailsAndAServerThatComesLaterIsUsed) {
    // No server in this process's runtime folder: the connection gives up.
    ASSERT_TRUE(waitUntil(
        [] { return PulseConnection::shared().snapshot().phase == PulseConnection::Phase::unavailable; }, 5000));
    auto source = std::make_shared<ToneSource>(std::vector<ToneSource::Segment>{{440.0, 0.5}});
    std::unique_ptr<AudioPlayer> player = AudioPlayer::create(source);
    ASSERT_TRUE(player);
    std::optional<bool> ended;
    // Connected before play(), unlike in waitForEnd(), so a failure reported from inside play() is
    // seen too. For the same reason the result of play() is left open here and only the signal
    // decides.
    QObject::connect(player.get(), &AudioPlayer::finished, [&](bool ok) { ended = ok; });
    player->play();
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, 5000));
    EXPECT_FALSE(*ended);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(AudioPlayer::create(nullptr), nullptr);

    // The server starts while the connection waits to try again: the next
    // clip does not wait for that retry.
    PulseServerFixture pulse;
    // The fixture is a local variable so that its server starts at this point, after the first
    // playback has failed.
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // The same source serves a second player: read() is given its start each time and keeps no
    // position of its own.
    std::unique_ptr<AudioPlayer> next = AudioPlayer::create(source);
    std::optional<bool> nextEnded;
    QObject::connect(next.get(), &AudioPlayer::finished, [&](bool ok) { nextEnded = ok; });
    ASSERT_TRUE(next->play());
    ASSERT_TRUE(waitUntil([&] { return nextEnded.has_value(); }, 8000));
    EXPECT_TRUE(*nextEnded);
}
