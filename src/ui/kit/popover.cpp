#include "ui/kit/popover.h"

#include <QGuiApplication>
#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QVariant>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace kit {

QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& window, const QRect& screen) {
    const auto clampInto = [](int start, int length, int low, int high) {
        return std::max(low, std::min(start, high - length));
    };
    int x = anchor.center().x() + 1 - size.width() / 2;
    if (window.isValid() && size.width() <= window.width())
        x = clampInto(x, size.width(), window.left(), window.left() + window.width());
    int y = anchor.bottom() + 1 + 2;
    if (screen.isValid()) {
        x = clampInto(x, size.width(), screen.left(), screen.left() + screen.width());
        if (y + size.height() > screen.top() + screen.height() && anchor.top() - 2 - size.height() >= screen.top())
            y = anchor.top() - 2 - size.height();
        y = clampInto(y, size.height(), screen.top(), screen.top() + screen.height());
    }
    return {x, y};
}

namespace {

constexpr const char* kPlacedProperty = "kitPopoverPlaced";

QRect availableFor(QWidget* anchor) {
    QScreen* screen = anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// Moves `popover`'s frame to its place for `anchor` at the size it has now.
void place(QWidget* popover, QWidget* anchor) {
    const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const QPoint at =
        popoverPosition(anchorRect, popover->frameGeometry().size(), anchor->window()->frameGeometry(), availableFor(anchor));
    if (popover->frameGeometry().topLeft() == at) return;
    popover->move(at);
    // A window system that puts the frame off the point asked for (by a
    // border it draws) is corrected by what it moved.
    const QPoint off = popover->frameGeometry().topLeft() - at;
    if (popover->isVisible() && !off.isNull()) popover->move(at - off);
}

// Keeps a shown popover at its place when its size changes later: a label
// that rewraps, a font that arrives, a line added.
class Placement : public QObject {
public:
    Placement(QWidget* popover, QWidget* anchor) : QObject(popover), anchor_(anchor) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
            auto* popover = static_cast<QWidget*>(watched);
            if (anchor_ && popover->isVisible()) place(popover, anchor_);
        }
        return false;
    }

private:
    QPointer<QWidget> anchor_;
};

}  // namespace

void showPopover(QWidget* popover, QWidget* anchor) {
    if (!popover || !anchor) return;
    // Its own frame is all a popover has: no window decoration shifts it.
    if (!popover->isVisible() && !popover->windowFlags().testFlag(Qt::FramelessWindowHint))
        popover->setWindowFlag(Qt::FramelessWindowHint);
    const bool fixed = popover->minimumSize() == popover->maximumSize();
    if (!fixed) {
        popover->ensurePolished();
        popover->adjustSize();
    }
    const QRect available = availableFor(anchor);
    if (available.isValid() && !fixed) {
        const QSize bounded = popover->size().boundedTo(available.size());
        if (bounded != popover->size()) popover->resize(bounded);
    }
    if (!popover->property(kPlacedProperty).toBool()) {
        popover->setProperty(kPlacedProperty, true);
        popover->installEventFilter(new Placement(popover, anchor));
    }
    place(popover, anchor);
    popover->show();
    // Shown, its texts have their final fonts: a fixed popover takes the
    // height its wrapped lines need at its width (within the screen).
    QLayout* layout = popover->layout();
    if (fixed && layout && layout->hasHeightForWidth()) {
        layout->activate();
        int height = std::max(layout->totalHeightForWidth(popover->width()), layout->totalMinimumSize().height());
        if (available.isValid()) height = std::min(height, available.height());
        if (height > popover->height()) popover->setFixedHeight(height);
    }
    place(popover, anchor);
}

}  // namespace kit
