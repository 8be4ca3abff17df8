/*
 * Draws two small animated marks from an application state and a clock: a coloured symbol that
 * gains a pulsing halo while recording, and a plain pulsing red dot. A change of state repaints
 * the symbol and starts or stops its two repeating animations together; painting only samples them
 * at the moment it is given. Showing and hiding arrive through appeared and disappeared, so a
 * symbol constructed in the recording state stays still until it comes on screen.
 */
#include "ui/menubar/status_icon.h"

#include "ui/kit/indicator_drawing.h"
#include "ui/kit/widgets.h"

#include <QPainter>

StatusIcon::StatusIcon(const AppState& state, AnimationClock& clock, QWidget* parent)
    : IndicatorView(clock, parent),
      state_(state),
      halo_(1.0, 1.3, 0.8, AnimationCurve::easeInOut, true),
      pulse_(1.0, 0.45, 0.5, AnimationCurve::easeInOut, true) {
    setObjectName(QStringLiteral("menuBarStatusIcon"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QColor StatusIcon::colour(const AppState& state) {
    using Kind = AppState::Kind;
    switch (state.kind()) {
    case Kind::idle: return indicator_drawing::systemGreen();
    case Kind::recording: return indicator_drawing::systemRed();
    case Kind::transcribing:
    case Kind::downloadingModel: return indicator_drawing::systemBlue();
    case Kind::needsPermissions:
    case Kind::needsModelDownload:
    case Kind::needsLanguage: return indicator_drawing::systemOrange();
    case Kind::previewing:
    case Kind::injecting: return indicator_drawing::systemPurple();
    case Kind::launching:
    case Kind::loadingModel: break;
    }
    return indicator_drawing::systemGrey();
}

void StatusIcon::setState(const AppState& state) {
    if (state_ == state) return;
    state_ = state;
    // A change of state (not the first showing) turns the motion on or off.
    setAnimating(state_.kind() == AppState::Kind::recording, clock().now());
    update();
}

void StatusIcon::appeared(double now) {
    if (state_.kind() == AppState::Kind::recording) setAnimating(true, now);
}

void StatusIcon::disappeared() {
    // Off screen nothing moves; coming back while recording starts it again.
    halo_.stop();
    // isAnimating_ stays true here, which is how setAnimating recognises a return to the screen
    // during the same recording and restarts both motions.
    pulse_.stop();
    IndicatorView::disappeared();
}

void StatusIcon::setAnimating(bool animating, double now) {
    if (isAnimating_ == animating) {
        // Back on screen while still recording: the motion starts again.
        if (animating && !halo_.isRunning()) {
            halo_.start(now);
            pulse_.start(now);
            startFrames();
        }
        return;
    }
    isAnimating_ = animating;
    if (animating) {
        halo_.start(now);
        pulse_.start(now);
        startFrames();
    } else {
        halo_.stop();
        pulse_.stop();
    }
}

double StatusIcon::haloScale(double now) const { return halo_.isRunning() ? halo_.value(now) : 1.0; }

double StatusIcon::symbolOpacity(double now) const {
    return state_.kind() == AppState::Kind::recording && pulse_.isRunning() ? pulse_.value(now) : 1.0;
}

bool StatusIcon::isMoving(double) const { return isAnimating_ && halo_.isRunning(); }

void StatusIcon::paintContent(QPainter& painter, double now) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), contentSize());
    if (state_.kind() == AppState::Kind::recording) {
        const double scale = isAnimating_ ? haloScale(now) : 1.0;
        // At its widest the halo is 32 × 1.3 = 41.6 pixels across, 4.8 past the frame on each
        // side, which the 5-pixel overflow margin just holds. A larger scale needs larger margins.
        const QSizeF size = box.size() * scale;
        QRectF halo(QPointF(0, 0), size);
        halo.moveCenter(box.center());
        painter.setPen(Qt::NoPen);
        painter.setBrush(indicator_drawing::systemRed(0.2));
        painter.drawEllipse(halo);
    }
    const int side = 18;
    // The pixmap is measured in device pixels and the target in logical ones: at a ratio of 2, up
    // to 36 × 36 pixels land in 18 × 18, so the symbol stays sharp.
    const QPixmap symbol =
        settings_ui::symbolIcon(state_.iconName(), colour(state_), side).pixmap(QSize(side, side), devicePixelRatioF());
    painter.setOpacity(symbolOpacity(now));
    QRectF target(QPointF(0, 0), QSizeF(side, side));
    target.moveCenter(box.center());
    painter.drawPixmap(target, symbol, QRectF(symbol.rect()));
    // Later drawing with this painter must not inherit the pulse's opacity.
    painter.setOpacity(1.0);
}

RecordingIndicatorDot::RecordingIndicatorDot(AnimationClock& clock, QWidget* parent)
    : IndicatorView(clock, parent), pulse_(0.8, 1.2, 0.6, AnimationCurve::easeInOut, true) {
    setObjectName(QStringLiteral("recordingIndicatorDot"));
}

void RecordingIndicatorDot::appeared(double now) {
    isAnimating_ = true;
    pulse_.start(now);
    startFrames();
}

// Before the first showing the dot rests at 0.8, the pulse's starting value, so the motion begins
// without a jump.
double RecordingIndicatorDot::scale(double now) const { return isAnimating_ ? pulse_.value(now) : 0.8; }

void RecordingIndicatorDot::paintContent(QPainter& painter, double now) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), contentSize());
    // The dot runs from 6.4 pixels across to 9.6, which is 0.8 past the 8-pixel frame on each side
    // and inside the 1-pixel margin.
    QRectF dot(QPointF(0, 0), box.size() * scale(now));
    dot.moveCenter(box.center());
    painter.setPen(Qt::NoPen);
    painter.setBrush(indicator_drawing::systemRed());
    painter.drawEllipse(dot);
}
