#include "ui/kit/popover.h"

#include <QGuiApplication>
#include <QLayout>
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

void showPopover(QWidget* popover, QWidget* anchor) {
    if (!popover || !anchor) return;
    const bool fixed = popover->minimumSize() == popover->maximumSize();
    if (!fixed) {
        popover->ensurePolished();
        popover->adjustSize();
    }
    QScreen* screen = anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    if (available.isValid() && !fixed) {
        const QSize bounded = popover->size().boundedTo(available.size());
        if (bounded != popover->size()) {
            if (fixed) popover->setFixedSize(bounded);
            else popover->resize(bounded);
        }
    }
    const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    popover->move(popoverPosition(anchorRect, popover->size(), anchor->window()->frameGeometry(), available));
    popover->show();
    // Shown, its texts have their final fonts: a fixed popover takes the
    // height its wrapped lines need at its width (within the screen).
    QLayout* layout = popover->layout();
    if (fixed && layout && layout->hasHeightForWidth()) {
        layout->activate();
        int height = std::max(layout->totalHeightForWidth(popover->width()), layout->totalMinimumSize().height());
        if (available.isValid()) height = std::min(height, available.height());
        if (height > popover->height()) {
            popover->setFixedHeight(height);
            popover->move(popoverPosition(anchorRect, popover->size(), anchor->window()->frameGeometry(), available));
        }
    }
}

}  // namespace kit
