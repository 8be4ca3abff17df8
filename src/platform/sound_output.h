#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// A short decoded sound (16-bit little-endian PCM), ready to play.
struct SoundClip {
    int sampleRate = 0;
    int channels = 0;
    QByteArray pcm;  // interleaved s16le

    // Reads a PCM WAV file (8, 16, 24 or 32-bit integer, or 32-bit float, any
    // rate, 1 or 2 channels; Qt resource paths work). None when the file is
    // missing or not such a WAV file.
    static std::optional<SoundClip> load(const QString& path);
};

// Plays clips through the sound server without blocking the caller. Clips play
// one after the other on a worker of their own. A clip whose sound is already
// waiting to play is not queued again, and at most four clips wait at once
// (more are dropped): a burst of presses gives a burst of feedback, not
// minutes of it. With no sound server nothing is heard and nothing is
// reported: feedback sounds are never an error.
namespace SoundOutput {

void play(std::shared_ptr<const SoundClip> clip);
// Waits until every clip queued so far has played or failed (tests).
void waitUntilIdle();
// Number of clips that reached the server and finished playing (tests).
int completedCount();

}  // namespace SoundOutput
