#pragma once

#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"
#include "ui/indicators/indicator_view.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The one mapping from an indicator style to its views: the recording view,
// fed with the live level, the elapsed seconds and a tap action, and the
// processing twin, fed with the running step's text. Each style's fixed
// sizes are set here and nowhere else (sound ring 74 and 3.5, micro bars
// 0.6, 0.8, 1.0, 0.8, 0.6, volume arc 2.3 and 0.02, and 80 and 6 for its
// twin, floating orb 48, ring pulse 64 and 1.2 s), so a new style is one new
// row in each table of indicator_factory.cpp.
//
// The views come without a parent: hand them to one (a layout or a parent
// widget) with release(). Later values go to the view through its setters
// (RecordingIndicatorView::setAudioLevel(), setElapsedSeconds(),
// ProcessingIndicatorView::setStepText()), which keeps its running
// animations. In the indicator panel the level is three quarters of the
// level monitor's published level. Main thread.

// `onTap` is passed on unchanged: absent, a click does nothing.
std::unique_ptr<RecordingIndicatorView> makeRecordingIndicator(RecordingIndicatorStyle style, double audioLevel,
                                                               int elapsedSeconds, std::function<void()> onTap,
                                                               AnimationClock& clock = AnimationClock::steady());

// Without a step text the twin shows the localised text of
// "state.transcribing", looked up at the call; the sound ring and
// typography twins show no step, whatever is passed.
std::unique_ptr<ProcessingIndicatorView> makeProcessingIndicator(RecordingIndicatorStyle style,
                                                                 std::optional<QString> stepText = std::nullopt,
                                                                 AnimationClock& clock = AnimationClock::steady());
