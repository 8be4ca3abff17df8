/*
 * Turns an indicator style into a newly built view, one function for the recording view and one
 * for its processing twin. Both switch over the same enumeration and pick the concrete class along
 * with the constants that class needs, so callers deal only with the two base types. The functions
 * keep no state between calls: each call builds a new view and hands its ownership to the caller.
 * A style that matches no case gets the pulse badge in both functions, so neither returns null.
 */
#include "ui/indicators/indicator_factory.h"

#include "core/l10n.h"
#include "ui/indicators/brutalist_indicator.h"
#include "ui/indicators/cassette_indicator.h"
#include "ui/indicators/floating_orb_indicator.h"
#include "ui/indicators/glow_pill_indicator.h"
#include "ui/indicators/micro_bars_indicator.h"
#include "ui/indicators/pulse_badge_indicator.h"
#include "ui/indicators/ring_pulse_indicator.h"
#include "ui/indicators/sound_ring_indicator.h"
#include "ui/indicators/typography_indicator.h"
#include "ui/indicators/volume_arc_indicator.h"

namespace {

// The fixed sizes of the styles that have them; a recording view and its
// twin share theirs.
const QList<double> kBarMultipliers = {0.6, 0.8, 1.0, 0.8, 0.6};
constexpr double kRingSize = 74.0;
constexpr double kRingLineWidth = 3.5;
// The volume arc is the exception to the sharing: its recording view takes this pair, while its
// twin takes kArcSize and kArcStrokeWidth. A change to one pair leaves the other view as it was,
// so check both views when altering either.
constexpr double kGaugeWidth = 2.3;
constexpr double kGaugeFloor = 0.02;
constexpr double kArcSize = 80.0;
constexpr double kArcStrokeWidth = 6.0;
constexpr double kOrbSize = 48.0;
constexpr double kContainerSize = 64.0;
// Goes to the ring pulse's recording view only; the twin is built from kContainerSize and the
// clock.
constexpr double kPulseThrottleInterval = 1.2;

}  // namespace

std::unique_ptr<RecordingIndicatorView> makeRecordingIndicator(RecordingIndicatorStyle style, double audioLevel,
                                                               int elapsedSeconds, std::function<void()> onTap,
                                                               AnimationClock& clock) {
    // Every branch moves onTap, which is sound because exactly one return runs per call. The
    // switch has no default label, so a compiler with switch warnings on can report an enumerator
    // that was added without a case.
    switch (style) {
    case RecordingIndicatorStyle::pulseBadge:
        return std::make_unique<PulseBadgeIndicator>(audioLevel, elapsedSeconds, std::move(onTap), clock);
    case RecordingIndicatorStyle::microBars:
        return std::make_unique<MicroBarsIndicator>(audioLevel, elapsedSeconds, std::move(onTap), kBarMultipliers,
                                                    clock);
    case RecordingIndicatorStyle::soundRing:
        return std::make_unique<SoundRingIndicator>(audioLevel, elapsedSeconds, std::move(onTap), kRingSize,
                                                    kRingLineWidth, clock);
    case RecordingIndicatorStyle::glowPill:
        return std::make_unique<GlowPillIndicator>(audioLevel, elapsedSeconds, std::move(onTap), clock);
    case RecordingIndicatorStyle::volumeArc:
        return std::make_unique<VolumeArcIndicator>(audioLevel, elapsedSeconds, std::move(onTap), kGaugeWidth,
                                                    kGaugeFloor, clock);
    case RecordingIndicatorStyle::brutalist:
        return std::make_unique<BrutalistIndicator>(audioLevel, elapsedSeconds, std::move(onTap), clock);
    case RecordingIndicatorStyle::floatingOrb:
        return std::make_unique<FloatingOrbIndicator>(audioLevel, elapsedSeconds, std::move(onTap), kOrbSize, clock);
    case RecordingIndicatorStyle::ringPulse:
        return std::make_unique<RingPulseIndicator>(audioLevel, elapsedSeconds, std::move(onTap), kContainerSize,
                                                    kPulseThrottleInterval, clock);
    case RecordingIndicatorStyle::typography:
        return std::make_unique<TypographyIndicator>(audioLevel, elapsedSeconds, std::move(onTap), clock);
    case RecordingIndicatorStyle::cassette:
        return std::make_unique<CassetteIndicator>(audioLevel, elapsedSeconds, std::move(onTap), clock);
    }
    // Reached only by a value outside the listed cases, for example an integer cast to the
    // enumeration.
    return std::make_unique<PulseBadgeIndicator>(audioLevel, elapsedSeconds, std::move(onTap), clock);
}

std::unique_ptr<ProcessingIndicatorView> makeProcessingIndicator(RecordingIndicatorStyle style,
                                                                 std::optional<QString> stepText,
                                                                 AnimationClock& clock) {
    // Only an absent step falls back to the localised text; a present but empty string is passed
    // on as it is. The lookup happens once, so a view that already exists keeps its text when the
    // language changes.
    const QString text = stepText ? *stepText : L10n::string(QStringLiteral("state.transcribing"));
    // Held by its base type so that the step text is set in one place after the switch, whichever
    // class was built.
    std::unique_ptr<ProcessingIndicatorView> view;
    switch (style) {
    case RecordingIndicatorStyle::pulseBadge:
        view = std::make_unique<PulseBadgeProcessingIndicator>(clock);
        break;
    case RecordingIndicatorStyle::microBars:
        view = std::make_unique<MicroBarsProcessingIndicator>(kBarMultipliers, clock);
        break;
    case RecordingIndicatorStyle::soundRing:
        view = std::make_unique<SoundRingProcessingIndicator>(kRingSize, kRingLineWidth, clock);
        break;
    case RecordingIndicatorStyle::glowPill:
        view = std::make_unique<GlowPillProcessingIndicator>(clock);
        break;
    case RecordingIndicatorStyle::volumeArc:
        view = std::make_unique<VolumeArcProcessingIndicator>(kArcSize, kArcStrokeWidth, clock);
        break;
    case RecordingIndicatorStyle::brutalist:
        view = std::make_unique<BrutalistProcessingIndicator>(clock);
        break;
    case RecordingIndicatorStyle::floatingOrb:
        view = std::make_unique<FloatingOrbProcessingIndicator>(kOrbSize, clock);
        break;
    case RecordingIndicatorStyle::ringPulse:
        view = std::make_unique<RingPulseProcessingIndicator>(kContainerSize, clock);
        break;
    case RecordingIndicatorStyle::typography:
        view = std::make_unique<TypographyProcessingIndicator>(clock);
        break;
    case RecordingIndicatorStyle::cassette:
        view = std::make_unique<CassetteProcessingIndicator>(clock);
        break;
    }
    // A style without a case leaves the pointer null, and the setStepText() call below would then
    // dereference it.
    if (!view) view = std::make_unique<PulseBadgeProcessingIndicator>(clock);
    // The twins without a step drop it (setStepText ignores it for them).
    view->setStepText(text);
    return view;
}
