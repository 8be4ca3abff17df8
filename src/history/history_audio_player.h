#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class AudioPlayer;
class PcmSource;
class QTimer;

// The one player of kept history recordings: one entry plays at a time, and
// every history row follows the same published state (which entry is loaded,
// whether it is paused, how far it has got) and calls the same player to
// start, pause, resume or seek. Starting another entry stops the current one.
//
// Published state, announced by changed() after every change:
//   playingFileName()  the history audio file name of the loaded entry
//                      (playing or paused); none when nothing is loaded
//   isPaused()         the loaded entry is paused
//   progress()         position as a fraction of the clip's duration, 0 ... 1
//   currentTime()      position in seconds
// A file name is set only while a clip player exists; after stop() all four
// are back at none, false, 0 and 0. The progress timer (every 0.1 s) runs
// only while a clip plays, never while paused or idle.
//
// Failures are never reported: a file that cannot be opened as audio, or a
// sound server that refuses the clip, leaves the player idle.
//
// Main thread only. The clip player's end arrives on the main thread.
class HistoryAudioPlayer : public QObject {
    Q_OBJECT
public:
    static HistoryAudioPlayer& shared();
    HistoryAudioPlayer();
    ~HistoryAudioPlayer() override;

    const std::optional<QString>& playingFileName() const { return playingFileName_; }
    bool isPaused() const { return isPaused_; }
    double progress() const { return progress_; }
    double currentTime() const { return currentTime_; }
    // The clip player of the loaded entry; none when nothing is loaded.
    AudioPlayer* player() const { return player_.get(); }
    // Whether the progress timer runs.
    bool isProgressTimerRunning() const;

    // The play button: plays the file when nothing or another file is
    // loaded, resumes it when it is loaded and paused, pauses it when it is
    // loaded and playing.
    void togglePlayback(const QString& fileName, const QString& url);
    // Plays the file, from `seekFraction` of its duration when given. The
    // loaded file: moves to the position (clamped to 0 ... 1) and resumes when
    // paused. Another file: stops what is loaded, then loads and plays this one.
    void play(const QString& fileName, const QString& url, std::optional<double> seekFraction = std::nullopt);
    void pause();
    void resume();
    void stop();
    void updateProgress();

signals:
    void changed();

private:
    void startProgressTimer();
    void stopProgressTimer();
    void clipFinished();

    std::optional<QString> playingFileName_;
    bool isPaused_ = false;
    double progress_ = 0.0;
    double currentTime_ = 0.0;
    std::unique_ptr<AudioPlayer> player_;
    QTimer* progressTimer_ = nullptr;
};

// The frames of a WAV file as the clip player reads them (channel 0).
// None when the file cannot be opened as audio.
std::shared_ptr<PcmSource> openWavPcmSource(const QString& path);
