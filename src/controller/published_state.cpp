/*
 * Holds the values the views watch and tells them of changes. A setter stores its value before it
 * emits, so a slot that reads the getter finds the new one. Changing the state or the step can
 * also clear the transcription's progress.
 */
#include "controller/published_state.h"

#include "base/debug_logger.h"
#include "core/console.h"

#include <algorithm>
#include <cmath>

PublishedState::PublishedState(QObject* parent) : QObject(parent) {}

void PublishedState::setState(const AppState& state, bool republishSame) {
    if (state_ == state && !republishSame) return;
    state_ = state;
    // Done after the state is stored and before stateChanged, so slots of both signals see the new
    // state without the old progress.
    if (state_ != AppState::transcribing) setTranscriptionProgress(std::nullopt);
    emit stateChanged(state_);
}

void PublishedState::setProcessingStep(const ProcessingStep& step) {
    if (processingStep_ == step) return;
    processingStep_ = step;
    setTranscriptionProgress(std::nullopt);
    emit processingStepChanged(processingStep_);
}

void PublishedState::setTranscriptionProgress(std::optional<double> fraction) {
    if (fraction && !std::isfinite(*fraction)) return;
    if (fraction) fraction = std::clamp(*fraction, 0.0, 1.0);
    // Observers hear a change of the whole percent, not every report.
    const auto percent = [](const std::optional<double>& f) { return f ? int(std::trunc(*f * 100.0)) : -1; };
    // None counts as -1, so a first report of 0 is told. Going from 0.401 to 0.409 stays at 40 and
    // is only stored; 0.412 gives 41 and is told.
    const bool shown = percent(fraction) != percent(transcriptionProgress_);
    transcriptionProgress_ = fraction;
    if (shown) emit transcriptionProgressChanged();
}

void PublishedState::setError(std::optional<TalvoError> error) {
    error_ = std::move(error);
    emit errorChanged();
}

void PublishedState::publishNotice(DictationNotice notice, std::optional<TalvoError> error) {
    // The user reads plain words; the technical detail and the path are the log's.
    QString line = QStringLiteral("[NOTICE] %1: %2").arg(notice.title, notice.message);
    if (!notice.detail.isEmpty()) line += QStringLiteral(" (detail: %1)").arg(notice.detail);
    if (notice.keptRecording) line += QStringLiteral(" (recording kept: %1)").arg(*notice.keptRecording);
    Console::printLine(line);
    DebugLogger::shared().log(line);
    // The error goes first, so a slot of noticeChanged finds it already published.
    if (error) setError(std::move(error));
    notice_ = std::move(notice);
    emit noticeChanged();
}

void PublishedState::setModelWarmingUp(bool warming) {
    if (modelWarmingUp_ == warming) return;
    modelWarmingUp_ = warming;
    emit modelWarmingUpChanged(warming);
}
