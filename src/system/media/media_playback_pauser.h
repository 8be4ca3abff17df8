#pragma once

#include "platform/media_players.h"

#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class SerialQueue;

// Pauses the media players that play when a recording starts and resumes
// exactly those players when the recording ends.
//
// The controller calls pauseActivePlayers() right after a recording has
// started and resumePausedPlayers() once it has stopped, and waits for
// neither. Both only queue their work on the pauser's own serial queue
// "com.talvo.app.media-pauser" and return at once; the returned task
// finishes when the work has run (co_await it, or drop it).
//
// Every operation runs to its end before the next one starts: a resume
// requested while the pause is still talking to the players waits for it and
// then resumes what the pause paused. (Letting the resume run at the pause's
// first wait would find nothing remembered yet and leave the players paused
// for good after a short dictation.)
//
// The feature follows the user setting "mediaAutoPauseEnabled" (on when
// absent), asked at every pause; a resume never asks it: what was paused is
// always resumed. Nothing is logged and nothing fails.
class MediaPlaybackPauser {
public:
    using EnabledFunction = std::function<bool()>;

    static constexpr const char* kQueueLabel = "com.talvo.app.media-pauser";
    static constexpr const char* kSettingKey = "mediaAutoPauseEnabled";

    // The one pauser of the program, over the session bus's MPRIS players.
    static MediaPlaybackPauser& shared();
    // The setting as the shared pauser reads it: true when
    // "mediaAutoPauseEnabled" has no value, else its Boolean.
    static bool autoPauseSettingEnabled();

    MediaPlaybackPauser(std::shared_ptr<MediaPlayerControlling> controller, EnabledFunction isEnabled);
    ~MediaPlaybackPauser();  // finishes what is queued
    MediaPlaybackPauser(const MediaPlaybackPauser&) = delete;
    MediaPlaybackPauser& operator=(const MediaPlaybackPauser&) = delete;

    QCoro::Task<> pauseActivePlayers();
    QCoro::Task<> resumePausedPlayers();

    // The players paused by the last pause and not yet resumed, once
    // everything queued so far has run (tests and diagnostics; blocks).
    QStringList pausedByUs() const;

private:
    void performPause();
    void performResume();

    std::shared_ptr<MediaPlayerControlling> controller_;
    EnabledFunction isEnabled_;
    QStringList pausedByUs_;  // only touched on queue_
    // Last, so that it is stopped (running what is pending) before the fields
    // above go away.
    std::unique_ptr<SerialQueue> queue_;
};
