// The part of voice-activity detection that needs no model: from window
// probabilities to speech regions, and finding the bundled model file.

#include "ml/vad/voice_activity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

// Turns per-window speech probabilities into padded, merged regions in seconds, and looks up the
// model file on disk. push() runs a small state machine on sample positions; a run of speech that
// ends goes through close(), which converts it to seconds, pads it and merges it into out_.
// finish() closes a run still open, and takeFinal() hands out the front part of out_ that later
// windows cannot alter. speechRegions() drives the same tracker over a whole vector, so both ways
// share one set of rules.
SpeechRegionTracker::SpeechRegionTracker(std::size_t totalSamples, const VoiceActivityOptions& options)
    : totalSamples_(totalSamples),
      options_(options),
      minSilence_(std::size_t(std::llround(options.minSilenceSeconds * VoiceActivityDetector::kSampleRate))),
      minSpeech_(std::size_t(std::llround(options.minSpeechSeconds * VoiceActivityDetector::kSampleRate))) {}

void SpeechRegionTracker::push(float p) {
    const std::size_t window = VoiceActivityDetector::kWindowSamples;
    const std::size_t at = std::min(window_ * window, totalSamples_);
    ++window_;
    if (p >= options_.threshold) {
        silent_ = false;
        if (!inSpeech_) {
            inSpeech_ = true;
            start_ = at;
        }
        return;
    }
    // Between the two thresholds nothing changes: a silence already begun keeps its start, but
    // this window cannot end the region.
    if (!inSpeech_ || p >= options_.negativeThreshold) return;
    if (!silent_) {
        silent_ = true;
        silenceFrom_ = at;
    }
    // Silence is measured to this window's end. With the default 0.1 s (1600 samples), three
    // windows (1536) are too few and the fourth (2048) ends the region.
    if (at + window - silenceFrom_ >= minSilence_) {
        // The run is measured without its trailing silence: by default it needs 4000 samples, so 7
        // windows (3584) are dropped and 8 (4096) kept.
        if (silenceFrom_ - start_ >= minSpeech_) close(start_, silenceFrom_);
        inSpeech_ = false;
        silent_ = false;
    }
}

void SpeechRegionTracker::finish() {
    if (finished_) return;
    finished_ = true;
    // Testing the order first keeps the unsigned subtraction from wrapping. A trailing silence too
    // short to end the region stays part of it.
    if (inSpeech_ && totalSamples_ > start_ && totalSamples_ - start_ >= minSpeech_) close(start_, totalSamples_);
    inSpeech_ = false;
}

void SpeechRegionTracker::close(std::size_t from, std::size_t to) {
    constexpr double rate = VoiceActivityDetector::kSampleRate;
    const double total = double(totalSamples_) / rate;
    SpeechRegion region{std::max(0.0, double(from) / rate - options_.speechPadSeconds),
                        std::min(total, double(to) / rate + options_.speechPadSeconds)};
    // Padding of 0.03 s on both sides closes gaps of up to about 0.06 s.
    if (!out_.empty() && region.start <= out_.back().end) {
        out_.back().end = std::max(out_.back().end, region.end);
    } else {
        out_.push_back(region);
    }
}

std::vector<SpeechRegion> SpeechRegionTracker::takeFinal() {
    // Only the last region can still change, and only by a region that
    // starts at or before its end: every later region starts at the next
    // window's start or later (the open one at its own start).
    std::size_t final = out_.size();
    if (!finished_ && !out_.empty()) {
        constexpr double rate = VoiceActivityDetector::kSampleRate;
        const std::size_t frontier =
            inSpeech_ ? start_ : std::min(window_ * std::size_t(VoiceActivityDetector::kWindowSamples), totalSamples_);
        const double earliest = std::max(0.0, double(frontier) / rate - options_.speechPadSeconds);
        // Written as a negation so that equality holds the region back, matching the <= with which
        // close() merges.
        if (!(earliest > out_.back().end)) --final;
    }
    std::vector<SpeechRegion> taken;
    if (final > handedOut_) {
        taken.assign(out_.begin() + std::ptrdiff_t(handedOut_), out_.begin() + std::ptrdiff_t(final));
        handedOut_ = final;
    }
    return taken;
}

std::vector<SpeechRegion> speechRegions(const std::vector<float>& probabilities, std::size_t totalSamples,
                                        const VoiceActivityOptions& options) {
    SpeechRegionTracker tracker(totalSamples, options);
    for (const float p : probabilities) tracker.push(p);
    tracker.finish();
    return tracker.regions();
}

QString VoiceActivityDetector::bundledSileroModelPath() {
    const QString named = qEnvironmentVariable("MURMELA_SILERO_VAD_MODEL");
    // A variable naming a missing file gives an empty path, without falling back to the folders
    // below.
    if (!named.isEmpty()) return QFileInfo::exists(named) ? named : QString();
    QDir dir(QCoreApplication::applicationDirPath());
    for (int level = 0; level < 4; ++level) {
        const QString candidate = dir.filePath(QStringLiteral("share/murmela/silero_vad_v5.onnx"));
        if (QFileInfo(candidate).isFile()) return candidate;
        if (!dir.cdUp()) break;
    }
    return {};
}
