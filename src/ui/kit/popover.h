#pragma once

// Popover placement (see kit.h).

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace kit {

// Below `anchor` (global coordinates), centred on it, moved sideways to stay
// inside `window` when it is no wider than the window, and always inside
// `screen` when that is valid: above the anchor when the screen ends below.
QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& window, const QRect& screen);

// Shows `popover` (a top-level popup) placed for `anchor`: its size as it
// will show, no wider or taller than the anchor's screen, at popoverPosition;
// placed again whenever its size changes while it shows.
void showPopover(QWidget* popover, QWidget* anchor);

}  // namespace kit
