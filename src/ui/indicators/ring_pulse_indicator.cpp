/*
 * Paints a dot from which three rings spread and fade, with a text centred below. In the recording
 * form a ripple starts when the level rises over a threshold, subject to a minimum interval; in
 * the processing form a repeating timer starts one while the view is shown. Either way the first
 * ring starts at once and the other two through one-shot timers, whose callbacks restart an entry
 * of rings_ and ask for frames. Painting reads the rings' scale and opacity at the frame's time,
 * so the timers decide when a ring starts and not how it looks in between.
 */
#include "ui/indicators/ring_pulse_indicator.h"

#include "ui/kit/indicator_drawing.h"

#include <QPainter>

#include <algorithm>

using namespace indicator_drawing;

namespace {

constexpr double kSpacing = 10.0;
constexpr double kRingLine = 2.0;
constexpr double kDot = 12.0;
constexpr double kStartScale = 0.3;
constexpr double kEndScale = 1.5;
// Seconds after the ripple's start, indexed by ring. The first ring is started directly, so the
// timers use the entries from index 1 on.
constexpr double kRingDelay[3] = {0.0, 0.3, 0.6};
constexpr double kRingStartOpacity[3] = {0.8, 0.6, 0.4};
constexpr double kRecordingRingDuration = 1.5;
constexpr double kProcessingRingDuration = 1.8;

const QFont& timeFont() {
    static const QFont font = systemFont(16, QFont::Medium, FontDesign::monospaced);
    return font;
}

const QFont& stepFont() {
    static const QFont font = systemFont(13, QFont::Medium);
    return font;
}

// Jumps a ring to its start values (shown as they are in the next frame) and
// sends it out from there.
void restartRing(RippleRing& ring, int index, double now, double duration) {
    ring.scale.jump(kStartScale);
    ring.opacity.jump(kRingStartOpacity[index]);
    // Both animations share one duration, so a ring reaches opacity 0 just as it reaches its full
    // scale and does not linger there.
    ring.scale.animate(kEndScale, now, duration, AnimationCurve::easeOut);
    ring.opacity.animate(0.0, now, duration, AnimationCurve::easeOut);
}

bool anyRingMoving(const std::array<RippleRing, 3>& rings, double now) {
    for (const RippleRing& ring : rings)
        if (ring.scale.isAnimating(now) || ring.opacity.isAnimating(now)) return true;
    return false;
}

// The rings and the dot, centred on `centre` in a container of `container`.
void paintRingGroup(QPainter& painter, const QPointF& centre, double container,
                    const std::array<RippleRing, 3>& rings, double now, const QColor& ringColour,
                    const QColor& dotColour, double dotScale, double dotShadowRadius) {
    // The colour's own alpha is moved into the opacity below, so the cached layer depends on the
    // plain colour alone and serves each stage of the fade.
    QColor opaqueRing = ringColour;
    opaqueRing.setAlphaF(1.0f);
    for (const RippleRing& ring : rings) {
        const double opacity = ring.opacity.value(now) * ringColour.alphaF();
        // A fully faded ring is skipped before any painter state is saved.
        if (opacity <= 0) continue;
        const double scale = ring.scale.value(now);
        // Moving the origin to the centre first makes the ring grow about that point. The state is
        // restored for each ring, or the scales would multiply and the dot would be displaced.
        painter.save();
        painter.translate(centre);
        painter.scale(scale, scale);
        // The stroke is centred on the circle inscribed in the container, and
        // scales with the ring; drawn opaque into its layer, then faded.
        const double reach = container / 2.0 + kRingLine / 2.0 + 1.0;
        // The key has to name whatever varies in the drawing: the container's size and the colour.
        // For a container of 60 the line's outer edge is at 31 and the layer reaches to 32, so the
        // stroke is not cut off.
        drawCachedLayer(painter, layerKey("ringPulse.ring", {container, double(opaqueRing.rgb())}),
                        QRectF(-reach, -reach, 2 * reach, 2 * reach), std::clamp(opacity, 0.0, 1.0),
                        [container, opaqueRing](QPainter& p) {
                            QPen pen(opaqueRing, kRingLine, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
                            pen.setMiterLimit(10);
                            p.setPen(pen);
                            p.setBrush(Qt::NoBrush);
                            p.drawEllipse(QPointF(0, 0), container / 2.0, container / 2.0);
                        });
        painter.restore();
    }
    // Drawn after the rings, so a small, newly started ring is covered by the dot where they
    // overlap.
    const QPainterPath dot = circle(centre, kDot * dotScale);
    QColor shadow = dotColour;
    shadow.setAlphaF(0.5f);
    drawShadow(painter, dot, shadow, dotShadowRadius);
    painter.fillPath(dot, dotColour);
}

QMarginsF ringOverflow(double container, double contentWidth) {
    // A ring at scale 1.5, with its scaled line, round the container.
    const double reach = container * kEndScale / 2.0 + kRingLine * kEndScale / 2.0;
    const double sideways = std::max(0.0, reach - contentWidth / 2.0);
    const double up = std::max(0.0, reach - container / 2.0);
    return QMarginsF(sideways, up, sideways, 0.0);
}

}  // namespace

// At level 0 the dot is 12 across with a glow of 5; at level 1 it is 18 across with a glow of 10.
RingPulseIndicator::DotAppearance RingPulseIndicator::dotAppearance(double level) {
    return DotAppearance{1.0 + 0.5 * level, 5.0 + 5.0 * level};
}

RingPulseIndicator::RingPulseIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                                       double containerSize, double pulseThrottleInterval, AnimationClock& clock,
                                       QWidget* parent)
    : RecordingIndicatorView(audioLevel, elapsedSeconds, std::move(onTap), clock, parent),
      containerSize_(containerSize),
      pulseThrottleInterval_(pulseThrottleInterval) {
    // Measures the label now, as contentSize() needs labelSize_ and the base constructor cannot
    // call this class's override.
    elapsedSecondsChanged();
}

RingPulseIndicator::~RingPulseIndicator() = default;

// A container of 60 with a label 40 wide and 19 high gives 60 by 89.
QSizeF RingPulseIndicator::contentSize() const {
    return QSizeF(std::max(containerSize_, labelSize_.width()), containerSize_ + kSpacing + labelSize_.height());
}

// Jobs that have run stay in the list until the next ripple or until the view is hidden, so the
// list's size alone would count too many.
int RingPulseIndicator::pendingRingStarts() const {
    return int(std::count_if(pendingWorkItems_.begin(), pendingWorkItems_.end(),
                             [](const std::unique_ptr<DelayedRingStart>& job) { return !job->ran; }));
}

// lastPulseTime_ is left as it is, so the minimum interval still holds across a short hiding.
void RingPulseIndicator::disappeared() {
    // No delayed ring starts after the view has gone.
    pendingWorkItems_.clear();
}

void RingPulseIndicator::audioLevelChanged(double previous, double now) {
    const bool wasLoud = previous > kOnsetThreshold;
    const bool isLoud = audioLevel() > kOnsetThreshold;
    // Only a rise over the threshold passes. A level equal to the threshold counts as quiet, and
    // one that stays above it starts no further ripple until it has dropped and risen again.
    if (wasLoud == isLoud || !isLoud) return;
    // An onset while off screen starts nothing: no timer runs for a hidden view.
    if (!isOnScreen()) return;
    // Exactly the interval fires (within the clock's rounding).
    if (lastPulseTime_ && now - *lastPulseTime_ < pulseThrottleInterval_ - 1e-9) return;
    // Recorded just for an onset that fires, so rejected ones do not extend the wait. With an
    // interval of 0.5 and a ripple at 10.0, an onset at 10.4 is dropped and one at 10.5 fires.
    lastPulseTime_ = now;
    fireRipple(now);
}

void RingPulseIndicator::fireRipple(double now) {
    // A ripple cut short loses its later rings.
    pendingWorkItems_.clear();
    ++rippleCount_;
    // The first ring restarts immediately. Rings 1 and 2 of an earlier ripple, if already under
    // way, keep spreading until their new delays of 0.3 and 0.6 s have passed.
    startRing(0, now);
    for (int ring = 1; ring < 3; ++ring) {
        auto job = std::make_unique<DelayedRingStart>();
        // The callback needs to mark its own job. The plain pointer stays valid when the vector
        // grows, because the vector moves the owning pointers and not the jobs themselves.
        DelayedRingStart* raw = job.get();
        // The time is read again inside the callback: the ring must start from the moment the
        // timer fires, not from the ripple's start.
        job->timer = clock().schedule(kRingDelay[ring], false, [this, raw, ring] {
            raw->ran = true;
            startRing(ring, clock().now());
        });
        pendingWorkItems_.push_back(std::move(job));
    }
}

// Frames are requested after the animations are set, because the frame timer may have stopped
// while nothing moved.
void RingPulseIndicator::startRing(int ring, double now) {
    restartRing(rings_[std::size_t(ring)], ring, now, kRecordingRingDuration);
    startFrames();
}

// The new label size must be in place before contentSizeChanged(), which makes the layout follow
// contentSize().
void RingPulseIndicator::elapsedSecondsChanged() {
    label_ = formatElapsed(elapsedSeconds());
    labelSize_ = textSize(timeFont(), label_);
    contentSizeChanged();
}

QMarginsF RingPulseIndicator::designOverflow() const {
    const QMarginsF rings = ringOverflow(containerSize_, contentSize().width());
    // The dot's glow at full level stays inside the container.
    return rings;
}

// Waiting jobs need not count as motion: the first ring runs for 1.5 s, well past the last delay
// of 0.6 s, so frames keep coming until the later rings start.
bool RingPulseIndicator::isMoving(double now) const {
    return RecordingIndicatorView::isMoving(now) || anyRingMoving(rings_, now);
}

void RingPulseIndicator::paintRecording(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    // The dot takes the level directly, without easing, so it changes size in one step with each
    // new level.
    const DotAppearance dot = dotAppearance(audioLevel());
    paintRingGroup(painter, QPointF(size.width() / 2.0, containerSize_ / 2.0), containerSize_, rings_, now, white(),
                   systemRed(), dot.scale, dot.shadowRadius);
    // The rectangle is widened by 1 on both sides, which keeps the centred text in place.
    drawCachedText(painter,
             QRectF((size.width() - labelSize_.width()) / 2.0 - 1, containerSize_ + kSpacing, labelSize_.width() + 2,
                    labelSize_.height()),
             label_, timeFont(), white(), Qt::AlignCenter);
}

// ---------------------------------------------------------------------------

RingPulseProcessingIndicator::RingPulseProcessingIndicator(double containerSize, AnimationClock& clock,
                                                           QWidget* parent)
    : ProcessingIndicatorView(clock, parent), containerSize_(containerSize) {}

RingPulseProcessingIndicator::~RingPulseProcessingIndicator() = default;

// Without text the spacing goes as well and the content is just the container's square.
QSizeF RingPulseProcessingIndicator::contentSize() const {
    const bool hasText = !stepText().isEmpty();
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    return QSizeF(std::max(containerSize_, hasText ? text.width() : 0.0),
                  containerSize_ + (hasText ? kSpacing + text.height() : 0.0));
}

QMarginsF RingPulseProcessingIndicator::overflowMargins() const {
    return ringOverflow(containerSize_, contentSize().width());
}

// The repeating timer first fires after a full interval, so one ripple is sent out directly to
// avoid an empty start.
void RingPulseProcessingIndicator::appeared(double) {
    emitRipple();
    pulseTimer_ = clock().schedule(kRippleInterval, true, [this] { emitRipple(); });
}

void RingPulseProcessingIndicator::disappeared() { pulseTimer_.reset(); }

void RingPulseProcessingIndicator::emitRipple() {
    // Forget the delayed steps that have run.
    std::erase_if(delayedSteps_, [](const std::unique_ptr<DelayedRingStart>& step) { return step->ran; });
    // Finished steps are erased here and not in their own callbacks, where erasing would destroy
    // the timer and the lambda still running. Without this the list would grow by two steps with
    // each ripple.
    ++rippleCount_;
    restartRing(rings_[0], 0, clock().now(), kProcessingRingDuration);
    startFrames();
    for (int ring = 1; ring < 3; ++ring) {
        auto step = std::make_unique<DelayedRingStart>();
        DelayedRingStart* raw = step.get();
        // The pointer refers to a heap object owned by delayedSteps_, so moving the step into the
        // list below does not invalidate it.
        step->timer = clock().schedule(kRingDelay[ring], false, [this, raw, ring] {
            raw->ran = true;
            restartRing(rings_[std::size_t(ring)], ring, clock().now(), kProcessingRingDuration);
            startFrames();
        });
        delayedSteps_.push_back(std::move(step));
    }
}

// The repeating timer counts as motion by itself, so frames go on through any pause between
// ripples in which the rings have faded.
bool RingPulseProcessingIndicator::isMoving(double now) const { return pulseTimer_ != nullptr || anyRingMoving(rings_, now); }

void RingPulseProcessingIndicator::paintContent(QPainter& painter, double now) {
    const QSizeF size = contentSize();
    // The fixed scale of 1.0 and glow of 5 equal the recording dot at level 0.
    paintRingGroup(painter, QPointF(size.width() / 2.0, containerSize_ / 2.0), containerSize_, rings_, now,
                   systemOrange(), systemOrange(), 1.0, 5.0);
    if (stepText().isEmpty()) return;
    // Measured with the same font and wrap width as in contentSize(), so the lines fit the height
    // reserved there.
    const QSizeF text = wrappedTextSize(stepFont(), stepText(), 280);
    drawCachedText(painter,
             QRectF((size.width() - text.width()) / 2.0 - 1, containerSize_ + kSpacing, text.width() + 2,
                    text.height()),
             stepText(), stepFont(), white(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
}
