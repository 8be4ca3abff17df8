/*
 * Checks which sounds the player loads, remembers and hands to its output. Most tests build a
 * RecordingPlayer, whose output callback stores the clips in a vector, so a test compares what was
 * loaded, seen through soundIDs(), with what was played. One test fills its own sound folder with
 * a generated wave file, and the last one goes through the shared player and its real output
 * instead. That output works in the background, so the test waits for it before it ends.
 */
#include "audio/system_sound_player.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A short 16-bit mono PCM WAV file.
QByteArray tinyWav() {
    // At 16000 samples a second and two bytes a sample, the 320 bytes hold 160 samples, which is
    // 10 ms.
    const quint32 rate = 16000;
    const QByteArray samples(320, '\0');  // 10 ms of silence
    QByteArray wav;
    // WAV numbers are little-endian, so the value is converted before its bytes are appended; the
    // header then comes out the same on a big-endian machine.
    auto u32 = [&wav](quint32 v) { v = qToLittleEndian(v); wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&wav](quint16 v) { v = qToLittleEndian(v); wav.append(reinterpret_cast<const char*>(&v), 2); };
    wav.append("RIFF");
    // The RIFF size counts what follows this field: 36 header bytes plus 320 sample bytes give
    // 356.
    u32(36 + quint32(samples.size()));
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(quint32(samples.size()));
    wav.append(samples);
    return wav;
}

// A player whose output records the clips instead of sending them to the sound server.
struct RecordingPlayer {
    // The callback holds a pointer to this object, so a copied or moved recorder would still write
    // to the old one.
    explicit RecordingPlayer(const QString& folder = SystemSoundPlayer::defaultSoundFolder())
        : player(folder, [this](std::shared_ptr<const SoundClip> clip) { played.push_back(std::move(clip)); }) {}
    // Declared before the player, so the vector exists before the callback can run and outlives
    // the player.
    std::vector<std::shared_ptr<const SoundClip>> played;
    SystemSoundPlayer player;
};

}  // namespace

TEST(SystemSoundPlayer, PlaysTheBundledFeedbackSounds) {
    RecordingPlayer recorder;
    for (const QString& name : {QStringLiteral("Basso"), QStringLiteral("Pop"), QStringLiteral("Morse")}) {
        recorder.player.play(name);
        ASSERT_TRUE(recorder.player.soundIDs().contains(name)) << name.toStdString();
        EXPECT_GT(recorder.player.soundIDs().value(name)->pcm.size(), 0) << name.toStdString();
    }
    EXPECT_EQ(recorder.played.size(), 3u);
}

TEST(SystemSoundPlayer, LoadsASoundOnceAndPlaysItEveryTime) {
    RecordingPlayer recorder;
    recorder.player.play(QStringLiteral("Pop"));
    // The pointer is kept so that later checks compare the identity of the clip, not its contents;
    // a second load would give a different pointer.
    const auto first = recorder.player.soundIDs().value(QStringLiteral("Pop"));
    recorder.player.play(QStringLiteral("Pop"));
    EXPECT_EQ(recorder.player.soundIDs().size(), 1);
    EXPECT_EQ(recorder.player.soundIDs().value(QStringLiteral("Pop")), first);
    ASSERT_EQ(recorder.played.size(), 2u);
    EXPECT_EQ(recorder.played[0], first);
    EXPECT_EQ(recorder.played[1], first);
}

TEST(SystemSoundPlayer, AnUnplayableNameLeavesNoTrace) {
    RecordingPlayer recorder;
    recorder.player.play(QStringLiteral("Pop"));
    // Lookup is exact: another case, an added extension and a null name must neither play nor
    // enter the table.
    for (const QString& name : {QStringLiteral("Glass"), QStringLiteral("pop"), QStringLiteral("Pop.wav"), QString()})
        recorder.player.play(name);
    EXPECT_EQ(recorder.player.soundIDs().keys(), QStringList{QStringLiteral("Pop")});
    EXPECT_EQ(recorder.played.size(), 1u);
}

TEST(SystemSoundPlayer, ASoundThatWasMissingIsTriedAgain) {
    const QString folder = TestEnvironment::tempRoot() + QStringLiteral("/sounds");
    ASSERT_TRUE(QDir().mkpath(folder));
    RecordingPlayer recorder(folder);

    recorder.player.play(QStringLiteral("Tink"));  // no file yet
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/Broken.wav"), QByteArray("not a wave file")));
    recorder.player.play(QStringLiteral("Broken"));  // a file that is no sound
    EXPECT_TRUE(recorder.player.soundIDs().isEmpty());
    EXPECT_TRUE(recorder.played.empty());

    // A failed attempt must not be remembered, or this file would stay unheard although it now
    // exists.
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/Tink.wav"), tinyWav()));
    recorder.player.play(QStringLiteral("Tink"));
    EXPECT_TRUE(recorder.player.soundIDs().contains(QStringLiteral("Tink")));
    EXPECT_EQ(recorder.played.size(), 1u);
}

TEST(SystemSoundPlayer, SharedPlayerUsesTheSoundServerQuietly) {
    // Without a sound server nothing is heard and nothing fails.
    SystemSoundPlayer::shared().play(QStringLiteral("Morse"));
    EXPECT_TRUE(SystemSoundPlayer::shared().soundIDs().contains(QStringLiteral("Morse")));
    EXPECT_EQ(&SystemSoundPlayer::shared(), &SystemSoundPlayer::shared());
    SoundOutput::waitUntilIdle();
}
