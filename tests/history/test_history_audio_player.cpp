// The one player of history recordings over kept recordings in a real
// history audio folder, played by a real sound server.

#include "audio/wav_file.h"
#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "platform/audio_player.h"
#include "support/servers.h"
#include "support/sink_monitor.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A tone recording of `seconds` at 16 kHz (a recording of 0 s is a WAV file
// without frames).
QString writeTone(const QString& path, double frequency, double seconds) {
    // The rate fixes the clip length the tests reckon with: 4.0 s becomes 64000 samples.
    WavFileWriter writer(path, 16000);
    // Rounding to the nearest sample keeps 0.8 s at 12800 samples even if the product falls a hair
    // short; 0 s gives an empty vector.
    std::vector<std::int16_t> samples(std::size_t(std::llround(seconds * 16000)));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(12000 * std::sin(2.0 * M_PI * frequency * double(i) / 16000.0));
    // With no samples there is nothing to append, but the writer is still opened and closed, so a
    // file is left behind.
    if (!samples.empty()) writer.append(samples.data(), samples.size());
    // Closed before the path is returned, so that the caller reads a finished file.
    writer.close();
    return path;
}

class HistoryAudioPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a running server no playback can be judged, so the setup ends here with the
        // server's own message.
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
        ASSERT_TRUE(root.isValid());
        store = std::make_unique<HistoryAudioStore>(root.filePath(QStringLiteral("audio")));
        // Both clips last 4 s, which leaves time to pause or switch in the middle and makes the
        // expected time the progress times 4.0.
        a = keep(440.0, 4.0);
        b = keep(880.0, 4.0);
    }
    // A recording kept in the history audio folder: its name.
    QString keep(double frequency, double seconds) {
        // The same source path serves each call, so the file is removed after the import and the
        // next call starts from a clean path.
        const QString source = writeTone(root.filePath(QStringLiteral("source.wav")), frequency, seconds);
        const std::optional<QString> name = store->importRecording(source);
        QFile::remove(source);
        return name.value_or(QString());
    }
    QString url(const QString& name) const { return store->audioURL(name).value_or(QString()); }

    // Members are destroyed in reverse order: the player goes first, while the folder and the
    // server it plays through still exist.
    PulseServerFixture pulse;
    QTemporaryDir root;
    std::unique_ptr<HistoryAudioStore> store;
    QString a, b;
    HistoryAudioPlayer player;
};

}  // namespace

TEST_F(HistoryAudioPlayerTest, StartingAnotherEntryStopsTheFirstAndPlaysTheSecondFromItsStart) {
    player.togglePlayback(a, url(a));
    ASSERT_EQ(player.playingFileName(), a);
    EXPECT_FALSE(player.isPaused());
    EXPECT_TRUE(player.isProgressTimerRunning());
    // Past 0.1, that is 0.4 s into the clip, so that a position carried over to the second entry
    // would fail the check for less than 0.05 below.
    ASSERT_TRUE(waitUntil([&] { return player.progress() > 0.1; }, 5000));

    AudioPlayer* first = player.player();
    player.togglePlayback(b, url(b));
    EXPECT_EQ(player.playingFileName(), b);
    // The old pointer is compared and not followed, since its player may be gone by now.
    EXPECT_NE(player.player(), first);
    EXPECT_FALSE(player.isPaused());
    EXPECT_LT(player.progress(), 0.05) << "the second entry starts at its beginning";
    EXPECT_TRUE(player.isProgressTimerRunning());
    EXPECT_EQ(player.findChildren<QTimer*>().size(), 1u) << "one progress timer";
}

TEST_F(HistoryAudioPlayerTest, TheButtonPausesAtThePositionAndResumesFromThere) {
    player.togglePlayback(a, url(a));
    // 0.6 s of 4 s is a progress of 0.15, clear of the 0.1 asked for after the pause.
    ASSERT_TRUE(waitUntil([&] { return player.currentTime() > 0.6; }, 5000));
    player.togglePlayback(a, url(a));
    EXPECT_TRUE(player.isPaused());
    EXPECT_FALSE(player.isProgressTimerRunning()) << "no timer while paused";
    const double paused = player.progress();
    EXPECT_GT(paused, 0.1);
    EXPECT_NEAR(player.currentTime(), paused * 4.0, 1e-9);
    // Running the event loop gives a late timer tick the chance to move the bar; the exact
    // comparison after it would show that.
    spinEventLoop(500);
    EXPECT_EQ(player.progress(), paused) << "the bar rests where it was paused";

    player.togglePlayback(a, url(a));
    EXPECT_FALSE(player.isPaused());
    EXPECT_TRUE(player.isProgressTimerRunning());
    // The slack of 0.02 is 0.08 s of the clip, room for a small step back on resuming but not for
    // a restart.
    EXPECT_GE(player.progress(), paused - 0.02) << "resumes from the paused position";
    ASSERT_TRUE(waitUntil([&] { return player.progress() > paused + 0.05; }, 5000));
}

TEST_F(HistoryAudioPlayerTest, AWaveformTapSeeksTheLoadedEntryOrStartsAnotherThere) {
    struct Case {
        const char* label;
        bool loadFirst;
        bool pauseFirst;
        // Passed to play() as it stands, outside 0 to 1 in the last two cases, so the limiting is
        // left to the player.
        double fraction;
        double expectedProgress;
    };
    const std::vector<Case> cases = {
        {"not loaded: starts at the tap", false, false, 0.25, 0.25},
        {"playing: jumps and keeps playing", true, false, 0.5, 0.5},
        {"paused: jumps and resumes", true, true, 0.5, 0.5},
        {"below 0 is the start", true, false, -0.4, 0.0},
        {"above 1 is the end", true, true, 1.7, 1.0},
    };
    for (const Case& c : cases) {
        // Each case begins from an idle player, otherwise the clip loaded by the case before would
        // make "not loaded" untrue.
        player.stop();
        if (c.loadFirst) {
            player.play(a, url(a));
            if (c.pauseFirst) player.pause();
        }
        player.play(a, url(a), c.fraction);
        ASSERT_EQ(player.playingFileName(), a) << c.label;
        // No event loop runs between the tap and these checks, so the position is still the one
        // sought: 0.25 gives 1.0 s of 4 s.
        EXPECT_NEAR(player.progress(), c.expectedProgress, 1e-6) << c.label;
        EXPECT_NEAR(player.currentTime(), c.expectedProgress * 4.0, 1e-6) << c.label;
        EXPECT_FALSE(player.isPaused()) << c.label;
        EXPECT_TRUE(player.isProgressTimerRunning()) << c.label;
    }
}

TEST_F(HistoryAudioPlayerTest, TheEndOfTheClipStopsThePlayerAndTheMonitorHeardIt) {
    // The recorder starts before the clip, so that the capture holds the tone from its beginning.
    SinkMonitorRecorder monitor(pulse, root.path());
    ASSERT_TRUE(monitor.ok());
    const QString shortClip = keep(660.0, 0.8);
    int changes = 0;
    QObject::connect(&player, &HistoryAudioPlayer::changed, [&] { ++changes; });
    player.play(shortClip, url(shortClip));
    ASSERT_EQ(player.playingFileName(), shortClip);
    // The name is cleared when the clip has run out; the limit of 8 s is generous for 0.8 s of
    // sound.
    ASSERT_TRUE(waitUntil([&] { return !player.playingFileName().has_value(); }, 8000));
    EXPECT_FALSE(player.isPaused());
    EXPECT_EQ(player.progress(), 0.0);
    EXPECT_EQ(player.currentTime(), 0.0);
    EXPECT_EQ(player.player(), nullptr);
    EXPECT_FALSE(player.isProgressTimerRunning());
    // One signal for the start and one for the end would make two, so a third has to come from the
    // progress in between.
    EXPECT_GT(changes, 2) << "progress was published while it played";

    spinEventLoop(200);
    const std::vector<float> heard = monitor.samples();
    // The capture has silence around the tone; the frequency is measured in the loud part alone.
    const auto [first, last] = loudRange(heard);
    ASSERT_GT(last, first);
    // 660 Hz is neither of the tones made in the setup, so the sound heard must be the short clip.
    EXPECT_NEAR(dominantFrequency(heard, first, last), 660.0, 10.0);
}

TEST_F(HistoryAudioPlayerTest, MissingEmptyAndUnreadableFilesLeaveThePlayerIdleOrAtZero) {
    // A playing entry, then a file deleted in the meantime: the first is
    // stopped, nothing plays, nothing is reported.
    player.play(a, url(a));
    ASSERT_EQ(player.playingFileName(), a);
    const QString gone = keep(440.0, 1.0);
    // The path is taken while the recording still exists, because the store is asked for it by
    // name.
    const QString goneURL = url(gone);
    store->deleteAudio(gone);
    player.togglePlayback(gone, goneURL);
    EXPECT_EQ(player.playingFileName(), std::nullopt);
    EXPECT_EQ(player.player(), nullptr);
    EXPECT_FALSE(player.isProgressTimerRunning());

    // Not audio at all.
    const QString text = root.filePath(QStringLiteral("audio/notes.wav"));
    // Written straight into the audio folder, past the import, under a name that looks like a
    // recording.
    ASSERT_TRUE(writeFileBytes(text, "not a recording"));
    player.play(QStringLiteral("notes.wav"), text, 0.5);
    EXPECT_EQ(player.playingFileName(), std::nullopt);

    // A recording without frames reads a duration of 0: progress and time stay 0.
    const QString empty = keep(440.0, 0.0);
    player.play(empty, url(empty));
    // The player may refuse an empty recording or load it and finish at once; the checks inside
    // apply to the second outcome.
    if (player.playingFileName()) {
        EXPECT_EQ(player.progress(), 0.0);
        EXPECT_EQ(player.currentTime(), 0.0);
        // Called directly to work out the progress with a duration of 0: a plain division would
        // give NaN, which does not equal 0.0.
        player.updateProgress();
        EXPECT_EQ(player.progress(), 0.0);
    }
    EXPECT_TRUE(waitUntil([&] { return !player.playingFileName().has_value(); }, 3000));
}

// A plain test without the fixture, so no sound server is started for it.
TEST(HistoryAudioPlayerWithoutServer, AFailedStartLeavesThePlayerIdle) {
    QTemporaryDir root;
    const QString clip = writeTone(root.filePath(QStringLiteral("clip.wav")), 440.0, 1.0);
    HistoryAudioPlayer player;
    player.play(QStringLiteral("clip.wav"), clip);
    // No sound server: the stream fails, and the player goes back to idle.
    ASSERT_TRUE(waitUntil([&] { return !player.playingFileName().has_value(); }, 5000));
    EXPECT_EQ(player.player(), nullptr);
    EXPECT_FALSE(player.isProgressTimerRunning());
    EXPECT_EQ(player.progress(), 0.0);
}
