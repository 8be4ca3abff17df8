#pragma once

// The colours of meaning (see kit.h): the accent, and the positive, neutral
// and negative tones of a state (success, warning, danger), in the manner of
// a desktop colour scheme's positive/neutral/negative foregrounds. Each is
// taken from the palette a widget shows: the accent is its highlight, and
// the three tones have a light-appearance and a dark-appearance shade, the
// one that reads on the widget's window colour. No view names an RGB value
// of its own. Main thread.

#include <QColor>
#include <QString>

class QPalette;
class QWidget;

namespace kit {

enum class Tone { accent, success, warning, danger };

// Whether the palette's window colour is dark (the shades are chosen by it).
bool isDark(const QPalette& palette);

// The tone as the palette shows it; `widget` null: the application's palette.
QColor colour(Tone tone, const QPalette& palette);
QColor colour(Tone tone, const QWidget* widget = nullptr);
inline QColor accent(const QWidget* widget = nullptr) { return colour(Tone::accent, widget); }
inline QColor success(const QWidget* widget = nullptr) { return colour(Tone::success, widget); }
inline QColor warning(const QWidget* widget = nullptr) { return colour(Tone::warning, widget); }
inline QColor danger(const QWidget* widget = nullptr) { return colour(Tone::danger, widget); }

// `colour` at `opacity` (0 to 1) of its own alpha: a tone's light fill.
QColor withOpacity(QColor colour, double opacity);

// The colour as a style sheet writes it: "rgba(r, g, b, a)".
QString styleSheetColour(const QColor& colour);

// The palette of the dark appearance, for the panels that always show it
// (the preview window): its window, text, controls and accent.
QPalette darkPalette();

}  // namespace kit
