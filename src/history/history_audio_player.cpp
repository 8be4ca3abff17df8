/*
 * Plays one WAV recording at a time and publishes its state through changed(). play() opens the
 * file as a PcmSource, hands it to a new AudioPlayer and stores that player only once it has
 * started, so a failure leaves nothing loaded. While a clip plays, a timer calls updateProgress()
 * to copy the position into the published fields. Pausing, stopping and the clip's own end stop
 * that timer, and stop() is the single way back to idle.
 */
#include "history/history_audio_player.h"

#include "audio/wav_file.h"
#include "platform/audio_player.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

// A WAV file read block by block on the player's worker.
class WavPcmSource final : public PcmSource {
public:
    // The initialisers read the rate and length through reader_, because the parameter is already
    // empty after the move.
    explicit WavPcmSource(std::unique_ptr<WavFileReader> reader)
        : reader_(std::move(reader)), rate_(int(reader_->sampleRate())), frames_(reader_->length()) {}
    int sampleRate() const override { return rate_; }
    std::uint64_t frameCount() const override { return frames_; }
    bool read(std::uint64_t start, std::uint64_t count, std::vector<float>& out) override {
        return reader_->read(start, count, out);
    }

private:
    // Must stay declared before rate_ and frames_: members are initialised in declaration order,
    // and both are read from it.
    std::unique_ptr<WavFileReader> reader_;
    int rate_;
    std::uint64_t frames_;
};

}  // namespace

std::shared_ptr<PcmSource> openWavPcmSource(const QString& path) {
    std::unique_ptr<WavFileReader> reader = WavFileReader::open(path);
    if (!reader || reader->sampleRate() <= 0) return nullptr;
    return std::make_shared<WavPcmSource>(std::move(reader));
}

HistoryAudioPlayer& HistoryAudioPlayer::shared() {
    static HistoryAudioPlayer* instance = new HistoryAudioPlayer();  // lives as long as the process
    return *instance;
}

HistoryAudioPlayer::HistoryAudioPlayer() = default;

HistoryAudioPlayer::~HistoryAudioPlayer() = default;

bool HistoryAudioPlayer::isProgressTimerRunning() const { return progressTimer_ && progressTimer_->isActive(); }

// The file name alone decides whether the entry is loaded; the url matters only when play() has to
// open a file.
void HistoryAudioPlayer::togglePlayback(const QString& fileName, const QString& url) {
    if (!playingFileName_ || *playingFileName_ != fileName) {
        play(fileName, url);
    } else if (isPaused_) {
        resume();
    } else {
        pause();
    }
}

void HistoryAudioPlayer::play(const QString& fileName, const QString& url, std::optional<double> seekFraction) {
    if (playingFileName_ && *playingFileName_ == fileName) {
        if (seekFraction && player_) {
            const double fraction = std::clamp(*seekFraction, 0.0, 1.0);
            player_->setCurrentTime(player_->duration() * fraction);
            // Publishes the new position at once; while paused there is no timer to do it.
            updateProgress();
        }
        if (isPaused_) resume();
        return;
    }
    // Runs before the new file is opened, so a file that fails to open still ends the previous
    // clip.
    stop();
    std::shared_ptr<PcmSource> source = openWavPcmSource(url);
    std::unique_ptr<AudioPlayer> player = source ? AudioPlayer::create(source) : nullptr;
    if (!player) return;  // not audio: nothing plays
    connect(player.get(), &AudioPlayer::finished, this, [this] { clipFinished(); });
    // Seeks before starting, so the beginning isn't heard first: 0.25 of an 8 s clip starts at 2
    // s. Fractions outside 0 to 1 are clamped.
    if (seekFraction) player->setCurrentTime(player->duration() * std::clamp(*seekFraction, 0.0, 1.0));
    if (!player->play()) return;  // refused: the player is dropped
    player_ = std::move(player);
    // Name and pause flag are set before the timer starts, because startProgressTimer() may
    // already emit changed() and listeners must see the new entry.
    playingFileName_ = fileName;
    isPaused_ = false;
    startProgressTimer();
    emit changed();
}

void HistoryAudioPlayer::pause() {
    if (!player_ || isPaused_) return;
    player_->pause();
    isPaused_ = true;
    stopProgressTimer();
    updateProgress();  // the bar rests at the paused position
    emit changed();
}

void HistoryAudioPlayer::resume() {
    if (!player_ || !isPaused_) return;
    // When the player refuses, the entry stays loaded and paused, and resume() can be tried again.
    if (!player_->play()) return;
    isPaused_ = false;
    startProgressTimer();
    emit changed();
}

void HistoryAudioPlayer::stop() {
    // Evaluated before the fields are cleared, so that stopping an idle player emits nothing.
    const bool wasIdle = !player_ && !playingFileName_ && !isPaused_ && progress_ == 0.0 && currentTime_ == 0.0;
    stopProgressTimer();
    if (player_) {
        player_->stop();
        player_.reset();
    }
    playingFileName_.reset();
    isPaused_ = false;
    progress_ = 0.0;
    currentTime_ = 0.0;
    if (!wasIdle) emit changed();
}

// Replaces a timer that is still there, so two never tick side by side.
void HistoryAudioPlayer::startProgressTimer() {
    updateProgress();
    stopProgressTimer();
    progressTimer_ = new QTimer(this);
    progressTimer_->setInterval(100);
    QPointer<HistoryAudioPlayer> self(this);
    connect(progressTimer_, &QTimer::timeout, this, [self] {
        if (self) self->updateProgress();
    });
    progressTimer_->start();
}

void HistoryAudioPlayer::stopProgressTimer() {
    if (!progressTimer_) return;
    progressTimer_->stop();
    // Not deleted at once: this may run inside the timer's own tick.
    progressTimer_->setParent(nullptr);
    // Without a parent the timer is no longer deleted along with this object; the event loop
    // deletes it later.
    progressTimer_->deleteLater();
    progressTimer_ = nullptr;
}

void HistoryAudioPlayer::updateProgress() {
    double progress = 0.0;
    double current = 0.0;
    // A clip of zero length reports 0 for both values instead of dividing by zero.
    if (player_ && player_->duration() > 0) {
        current = player_->currentTime();
        progress = current / player_->duration();
    }
    // An unchanged position emits nothing, so listeners aren't woken by a tick without movement.
    if (progress == progress_ && current == currentTime_) return;
    progress_ = progress;
    currentTime_ = current;
    emit changed();
}

void HistoryAudioPlayer::clipFinished() {
    // Ended or failed alike: back to idle.
    stop();
}
