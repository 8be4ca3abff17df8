#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// The frames of one clip, mono, as floats in -1.0 ... 1.0. The player reads
// them on its worker thread, one block at a time, never on the caller's
// thread; an implementation is used from one thread at a time.
class PcmSource {
public:
    virtual ~PcmSource() = default;
    // Frames per second (greater than 0).
    virtual int sampleRate() const = 0;
    // Length in frames.
    virtual std::uint64_t frameCount() const = 0;
    // Frames [start, start + count) into `out` (replacing its contents); a
    // range past the end is cut short. False when the frames cannot be read.
    virtual bool read(std::uint64_t start, std::uint64_t count, std::vector<float>& out) = 0;
};

// Plays one clip through the sound server: one player per loaded clip, like
// a file player of the desktop. It plays, pauses, resumes and seeks; its
// position can be read at any time and follows what the server has played.
//
// Threads: the object lives on the thread that made it (the main thread) and
// every member is called there; none of them waits on the sound server. The
// stream work runs on the worker "com.talvo.app.history-audio", where the
// clip's frames are read and written to the server. One clip plays at a time
// in the process: a player's stream starts once the previous player's has
// ended (stop() and the destructor end it at once).
//
// finished() is emitted on the object's thread when the clip has played to
// its end (true) or the stream failed after play() accepted it (false): the
// server went away, the stream was refused, the frames could not be read.
// It is not emitted after stop() or once the object is gone.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    // A player over the clip; none when the source is unusable (a rate of 0).
    static std::unique_ptr<AudioPlayer> create(std::shared_ptr<PcmSource> source);
    ~AudioPlayer() override = default;

    // Seconds.
    virtual double duration() const = 0;
    // The position in seconds: where the server's playback has got, the
    // position last set while nothing plays.
    virtual double currentTime() const = 0;
    // Moves the position (clamped to 0 ... duration); playback goes on from
    // there when it plays.
    virtual void setCurrentTime(double seconds) = 0;

    // Starts or resumes playback from the position. False when the player was
    // stopped; a sound server that cannot be reached, or refuses the stream,
    // ends in finished(false) shortly after.
    virtual bool play() = 0;
    // Holds the position; play() resumes from it.
    virtual void pause() = 0;
    // Ends playback for good and drops the stream; the position stays.
    virtual void stop() = 0;
    // Between an accepted play() and the next pause(), stop() or the end.
    virtual bool isPlaying() const = 0;

signals:
    void finished(bool successfully);

protected:
    AudioPlayer() = default;
};
