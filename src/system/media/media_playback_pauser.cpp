#include "system/media/media_playback_pauser.h"

#include "core/async.h"
#include "core/serial_queue.h"
#include "platform/user_defaults.h"

MediaPlaybackPauser& MediaPlaybackPauser::shared() {
    // Never destroyed: it lives until the program ends, and its bus connection
    // must not be torn down after Qt's D-Bus machinery at exit.
    static auto* pauser = new MediaPlaybackPauser(std::make_shared<MprisMediaController>(), &autoPauseSettingEnabled);
    return *pauser;
}

bool MediaPlaybackPauser::autoPauseSettingEnabled() {
    return UserDefaults::standard().boolForKey(QString::fromLatin1(kSettingKey), true);
}

MediaPlaybackPauser::MediaPlaybackPauser(std::shared_ptr<MediaPlayerControlling> controller,
                                         EnabledFunction isEnabled)
    : controller_(std::move(controller)),
      isEnabled_(std::move(isEnabled)),
      queue_(std::make_unique<SerialQueue>(QString::fromLatin1(kQueueLabel))) {}

MediaPlaybackPauser::~MediaPlaybackPauser() { queue_.reset(); }

QCoro::Task<> MediaPlaybackPauser::pauseActivePlayers() {
    // The setting is read here: the queue never reaches the settings object.
    const bool enabled = !isEnabled_ || isEnabled_();
    return async::onQueue(*queue_, [this, enabled] {
        if (enabled) performPause();
    });
}

QCoro::Task<> MediaPlaybackPauser::resumePausedPlayers() {
    return async::onQueue(*queue_, [this] { performResume(); });
}

QStringList MediaPlaybackPauser::pausedByUs() const {
    QStringList copy;
    queue_->sync([&] { copy = pausedByUs_; });
    return copy;
}

void MediaPlaybackPauser::performPause() {
    // An earlier pause that was not resumed yet keeps what it paused: pausing
    // again would lose those players.
    if (!pausedByUs_.isEmpty()) return;
    const QStringList playing = controller_->playingPlayers();
    if (playing.isEmpty()) return;
    for (const QString& player : playing) controller_->pause(player);
    // Remembered only now, after the last command has been answered; also a
    // player that quit meanwhile (the resume skips it).
    pausedByUs_ = playing;
}

void MediaPlaybackPauser::performResume() {
    const QStringList taken = pausedByUs_;
    if (taken.isEmpty()) return;
    pausedByUs_.clear();
    for (const QString& player : taken) controller_->play(player);
}
