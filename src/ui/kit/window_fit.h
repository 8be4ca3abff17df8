#pragma once

// A window at its size where the screen holds it (see kit.h).

#include <QRect>
#include <QSize>

class QWidget;

namespace kit {

// The size a window of `preferred` size (its content, without the frame) is
// given on `available` (a screen's free area) when its frame adds `frame`:
// the preferred size where it fits, shrunk to the screen where it does not,
// never below `minimum` unless the screen itself is smaller.
QSize fittedWindowSize(const QSize& preferred, const QSize& minimum, const QSize& frame, const QRect& available);

// The title bar and borders the window manager draws around `window` (a
// top-level), or a guess of them before the window was first shown.
QSize windowFrameSize(const QWidget* window);

// Makes `window` (a top-level) resizable from `minimum` upwards, gives it
// fittedWindowSize on its screen and moves its frame inside that screen.
void fitWindowToScreen(QWidget* window, const QSize& preferred, const QSize& minimum);

// Gives `window` (a top-level of one size, a sheet whose content scrolls)
// the fixed size `preferred` where its screen holds it, else as much as the
// screen holds; a shown window's frame is moved inside that screen.
void setFixedSizeOnScreen(QWidget* window, const QSize& preferred);

// How many times the application font's line is taller than the default
// font's (DejaVu Sans of 10 points, 15 px high): 1 at the default, never
// less. A window of a fixed size grows by it, as its texts do.
double fontRatio();

}  // namespace kit
