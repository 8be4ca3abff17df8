/*
 * Works out how large a top-level window may be on its screen and puts it there. fittedWindowSize
 * is plain arithmetic; the functions that change a window feed it the screen's free area and the
 * frame, then apply the result. Sizes passed in are content sizes, so the frame is taken off
 * before comparing and added again before moving.
 */
#include "ui/kit/window_fit.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace kit {

QSize fittedWindowSize(const QSize& preferred, const QSize& minimum, const QSize& frame, const QRect& available) {
    if (!available.isValid()) return preferred;
    // With 1024x560 free and a frame of 8x38 the room is 1016x522, so a preferred 800x600 becomes
    // 800x522. The 1x1 floor keeps the size positive when the frame is larger than the area.
    const QSize room = (available.size() - frame).expandedTo(QSize(1, 1));
    // The minimum gives way to the room first, or the last step would push the size past the
    // screen again.
    const QSize floor = minimum.boundedTo(room);
    return preferred.boundedTo(room).expandedTo(floor);
}

QSize windowFrameSize(const QWidget* window) {
    if (!window) return {};
    // A title bar without side borders is a frame too.
    const QSize frame = (window->frameGeometry().size() - window->geometry().size()).expandedTo(QSize(0, 0));
    if (!window->isVisible() && frame == QSize(0, 0)) return QSize(8, 38);
    return frame;
}

namespace {

QRect availableArea(const QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// Moves the frame (`outer` large) of `window` inside `available`.
void moveInside(QWidget* window, const QSize& outer, const QRect& available) {
    QPoint topLeft = window->frameGeometry().topLeft();
    // right() is left() plus the width minus 1, hence the 1 added back. The inner max keeps the
    // upper bound from falling below the lower one, which std::clamp requires; a frame wider than
    // the area lands on its left edge.
    topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())));
    topLeft.setY(std::clamp(topLeft.y(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
    if (topLeft != window->frameGeometry().topLeft()) window->move(topLeft);
}

}  // namespace

void fitWindowToScreen(QWidget* window, const QSize& preferred, const QSize& minimum) {
    if (!window) return;
    // A fixed-size layout would pin the window to its content's size hint.
    if (QLayout* layout = window->layout()) layout->setSizeConstraint(QLayout::SetDefaultConstraint);
    const QRect available = availableArea(window);
    const QSize frame = windowFrameSize(window);
    const QSize size = fittedWindowSize(preferred, minimum, frame, available);
    // Lowered to the fitted size, or the minimum would hold the window larger than the resize
    // below asks for.
    window->setMinimumSize(minimum.boundedTo(size));
    // Lifts the limit that an earlier setFixedSize would have left on the window.
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window->resize(size);
    if (!available.isValid()) return;
    moveInside(window, size + frame, available);
}

void setFixedSizeOnScreen(QWidget* window, const QSize& preferred) {
    if (!window) return;
    const QRect available = availableArea(window);
    const QSize frame = windowFrameSize(window);
    const QSize size = fittedWindowSize(preferred, QSize(0, 0), frame, available);
    window->setFixedSize(size);
    if (available.isValid() && window->isVisible()) moveInside(window, size + frame, available);
}

double fontRatio() { return std::max(1.0, QFontMetrics(QApplication::font()).height() / 15.0); }

}  // namespace kit
