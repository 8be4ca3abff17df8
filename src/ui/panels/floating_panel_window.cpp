#include "ui/panels/floating_panel_window.h"

#include "platform/floating_window.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QTimer>
#include <QWindow>
#include <QtMath>

namespace {

std::optional<bool>& compositingOverride() {
    static std::optional<bool> value;
    return value;
}

bool onXcb() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

constexpr double kFrameSeconds = 1.0 / 60.0;
// Without compositing, how often the window's shape is taken again while it
// is shown (indicators move a little: a floating orb, a growing glow).
constexpr double kShapeRefreshSeconds = 0.2;

}  // namespace

void FloatingPanelWindow::setCompositingForTests(std::optional<bool> compositing) { compositingOverride() = compositing; }

FloatingPanelWindow::FloatingPanelWindow(const QSize& size, AnimationClock& clock, Focus focus)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint |
                           (focus == Focus::never ? Qt::WindowDoesNotAcceptFocus : Qt::WindowFlags())),
      clock_(clock),
      focus_(focus) {
    // Where the compositor focuses every window it manages (XWayland), a
    // window that must leave the focus alone is not managed at all.
    unmanaged_ = focus == Focus::never && onXcb() && FloatingWindow::unmanagedWhereFocusIsForced();
    if (unmanaged_) setWindowFlag(Qt::BypassWindowManagerHint);
    // The user's clicks and keys on the program's windows date the
    // activation of a window that answers them.
    if (onXcb()) FloatingWindow::watchOwnInput();
    if (focus == Focus::never) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setFocusPolicy(Qt::NoFocus);
    }
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setFixedSize(size);
    if (compositingOverride()) {
        compositing_ = *compositingOverride();
    } else {
        compositing_ = onXcb() && FloatingWindow::compositingManagerRunning();
    }
}

FloatingPanelWindow::~FloatingPanelWindow() = default;

void FloatingPanelWindow::applyOpacity(double opacity) {
    // Only a compositing X11 desktop shows a window's opacity.
    if (compositing_ && onXcb()) setWindowOpacity(opacity);
}

bool FloatingPanelWindow::onX11() const { return onXcb() && testAttribute(Qt::WA_WState_Created); }

void FloatingPanelWindow::setContent(QWidget* content) {
    if (content_ == content) return;
    disconnect(contentShape_);
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    if (content) {
        content->setParent(this);
        content->setGeometry(rect());
        content->show();
        if (content->metaObject()->indexOfSignal("shapeChanged()") >= 0)
            contentShape_ = connect(content, SIGNAL(shapeChanged()), this, SLOT(requestShapeRefresh()));
    }
    refreshShape();
}

void FloatingPanelWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (content_) content_->setGeometry(rect());
}

void FloatingPanelWindow::orderFront() {
    if (!testAttribute(Qt::WA_WState_Created)) {
        // The window exists before it is mapped, so that it is on every
        // desktop and cut to its content from the first frame.
        winId();
        // An unmanaged window is on every desktop already: no manager hides it.
        if (onX11() && !unmanaged_) FloatingWindow::makeSticky(winId());
        // On a screen of another scale the same content covers other pixels.
        if (QWindow* handle = windowHandle())
            connect(handle, &QWindow::screenChanged, this, &FloatingPanelWindow::requestShapeRefresh,
                    Qt::UniqueConnection);
        shapeApplied_ = false;
        refreshShape();
    }
    if (!isVisible()) {
        applyOpacity(alpha());
        show();
        if (onX11() && !unmanaged_) askForStickinessOnceMapped();
    }
    raise();
}

void FloatingPanelWindow::makeKeyAndOrderFront() {
    orderFront();
    if (focus_ != Focus::takesFocus) return;
    if (!onX11()) {
        activateWindow();
        return;
    }
    // The window manager is asked once it manages the window (it ignores a
    // request for a window it has not mapped yet), as the answer to the
    // user's last input: Qt's own request would carry the time of the last
    // event Qt saw, which a window manager that prevents focus stealing
    // refuses while another program has the user's attention. The keyboard
    // then goes to the window's focus widget.
    activationTries_ = 0;
    activationTimer_.reset();
    const unsigned long userTime = FloatingWindow::recentUserInputTime();
    auto ask = [this, userTime] {
        QWindow* handle = windowHandle();
        const bool mapped = handle && handle->isExposed();
        if (!mapped && ++activationTries_ < 100) return false;
        if (mapped && onX11()) FloatingWindow::activateForUser(winId(), userTime);
        activationTimer_.reset();
        return true;
    };
    if (ask()) return;
    activationTimer_ = clock_.schedule(0.02, true, [ask] { ask(); });
}

void FloatingPanelWindow::askForStickinessOnceMapped() {
    // The window manager manages the window once it has mapped it; only then
    // does it answer a request (Qt's own state writes at mapping may replace
    // the property set beforehand).
    stickyTries_ = 0;
    stickyTimer_.reset();
    stickyTimer_ = clock_.schedule(0.02, true, [this] {
        QWindow* handle = windowHandle();
        const bool mapped = handle && handle->isExposed();
        if (!mapped && ++stickyTries_ < 100) return;
        if (mapped && onX11()) FloatingWindow::makeSticky(winId());
        stickyTimer_.reset();
    });
}

double FloatingPanelWindow::alpha() const { return alpha_.value(clock_.now()); }

void FloatingPanelWindow::setAlpha(double alpha) {
    fadeTimer_.reset();
    ++fadeGeneration_;
    alpha_.jump(alpha);
    applyOpacity(alpha);
}

void FloatingPanelWindow::fadeTo(double target, double seconds, std::function<void()> finished) {
    const quint64 generation = ++fadeGeneration_;
    fadeFinished_ = std::move(finished);
    if (!compositing_ || seconds <= 0.0) {
        fadeTimer_.reset();
        alpha_.jump(target);
        applyOpacity(target);
        QTimer::singleShot(0, this, [this, generation] {
            if (generation != fadeGeneration_) return;
            if (auto done = std::exchange(fadeFinished_, {})) done();
        });
        return;
    }
    const AnimationCurve curve = target >= alpha() ? AnimationCurve::easeOut : AnimationCurve::easeIn;
    alpha_.animate(target, clock_.now(), seconds, curve);
    fadeTimer_ = clock_.schedule(kFrameSeconds, true, [this] { fadeFrame(); });
}

void FloatingPanelWindow::fadeFrame() {
    const double now = clock_.now();
    applyOpacity(alpha_.value(now));
    if (alpha_.isAnimating(now)) return;
    const quint64 generation = fadeGeneration_;
    fadeTimer_.reset();  // cancels this timer; nothing of it is touched below
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != fadeGeneration_) return;
        if (auto done = std::exchange(fadeFinished_, {})) done();
    });
}

void FloatingPanelWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startShapeRefresh();
}

void FloatingPanelWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    shapeTimer_.reset();
    fadeTimer_.reset();
    stickyTimer_.reset();
    activationTimer_.reset();
}

void FloatingPanelWindow::startShapeRefresh() {
    shapeTimer_.reset();
    if (compositing_) return;
    shapeTimer_ = clock_.schedule(kShapeRefreshSeconds, true, [this] { refreshShape(); });
}

void FloatingPanelWindow::requestShapeRefresh() {
    // Many reports in one pass of the event loop make one refresh.
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refreshShape();
    });
}

void FloatingPanelWindow::refreshShape() {
    // Rendering delivers pending resize events, whose reports come back here.
    if (refreshing_) return;
    refreshing_ = true;
    const auto done = qScopeGuard([this] { refreshing_ = false; });
    // The X server's shapes are in the window's own pixels: the content is
    // rendered at the screen's scale, so at 2x a 360-point bar is cut from
    // its 720 pixels, not from a quarter of them.
    QRegion region;
    if (content_) {
        const qreal ratio = devicePixelRatioF();
        QImage image(QSize(qCeil(width() * ratio), qCeil(height() * ratio)), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        content_->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QImage mask = image.createAlphaMask(Qt::ThresholdAlphaDither);
        mask.setDevicePixelRatio(1.0);
        region = QRegion(QBitmap::fromImage(mask));
    }
    if (shapeApplied_ && region == drawnRegion_) return;
    drawnRegion_ = region;
    if (!onX11()) return;
    shapeApplied_ = true;
    const QList<QRect> rectangles(region.begin(), region.end());
    if (!compositing_) FloatingWindow::setBoundingShape(winId(), rectangles);
    FloatingWindow::setInputShape(winId(), rectangles);
}
