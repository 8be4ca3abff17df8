/*
 * Pairs a media pause with a single resume, and lets one cancel reach the paste, the engine and
 * the waiters.
 */
#include "controller/dictation.h"

#include <utility>

void Dictation::MediaPause::pause(quint64 dictation, const Call& pause, Call resume) {
    if (resume_) return;
    dictation_ = dictation;
    if (pause) pause(dictation);
    // A missing resume becomes a no-op, so the pause still counts as held.
    resume_ = resume ? std::move(resume) : Call([](quint64) {});
}

void Dictation::MediaPause::release() {
    if (!resume_) return;
    const Call resume = std::exchange(resume_, {});
    resume(dictation_);
}

Dictation::Dictation(quint64 number, DictationOverrides overrides) : number_(number), overrides_(overrides) {}

void Dictation::cancel() {
    cancelled_ = true;
    stop_.request_stop();
    transcriptionCancellation_.cancel();
    cancellation_.set();
}
