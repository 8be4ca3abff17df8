#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <initializer_list>

class QPainter;

// What every indicator draws with: its colours, fonts, elapsed-time texts,
// rounded shapes and soft shadows. Lengths are in device-independent pixels
// (the points of the indicator designs). Main thread (the shadow cache is not
// shared between threads).
namespace indicator_drawing {

// The standard colours as the dark appearance shows them.
QColor systemRed(double opacity = 1.0);     // #FF453A
QColor systemOrange(double opacity = 1.0);  // #FF9F0A
QColor systemGreen(double opacity = 1.0);   // #30D158
QColor systemBlue(double opacity = 1.0);    // #0A84FF
QColor systemPurple(double opacity = 1.0);  // #BF5AF2
QColor systemGrey(double opacity = 1.0);    // #98989D
QColor white(double opacity = 1.0);
QColor black(double opacity = 1.0);
// An opaque sRGB grey given by its white level (0 black ... 1 white).
QColor grey(double whiteLevel, double opacity = 1.0);

enum class FontDesign { standard, monospaced };
// The system font of the indicators: DejaVu Sans, or DejaVu Sans Mono for the
// monospaced design; `size` in pixels (rounded to a whole pixel), `tracking`
// the extra space after each letter.
QFont systemFont(double size, QFont::Weight weight, FontDesign design = FontDesign::standard,
                 double tracking = 0.0);

// Elapsed time: minutes (elapsed / 60, truncating, never folded into hours)
// and two-digit seconds. "%d:%02d" and "%02d:%02d".
QString formatElapsed(int elapsedSeconds);
QString formatElapsedPadded(int elapsedSeconds);

// The one-line size of a text in a font: its advance width and the font's
// line height.
QSizeF textSize(const QFont& font, const QString& text);
// The size of a text that may wrap at `maxWidth` (no line limit).
QSizeF wrappedTextSize(const QFont& font, const QString& text, double maxWidth);
// Draws `text` in `rect`, with Qt alignment flags (wrapping when asked).
void drawText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& colour,
              int flags = 0x84 /* Qt::AlignCenter */);

// A rectangle with rounded corners; the radius is limited to half the
// shorter side, so a radius of half the height gives semicircular ends.
QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);
QPainterPath circle(const QPointF& centre, double diameter);
QRectF centredRect(const QPointF& centre, const QSizeF& size);

// Frames are made of prepared images: large translucent fills and
// transformed images are slow in the raster engine (it hands them to a pool
// of threads), while an image made at the device's resolution and drawn at a
// whole device pixel is a cheap blit. So the soft and translucent layers of
// the indicators are drawn through a cache of such images, keyed by what they
// show, the device scale and a quarter-pixel position; a steady or repeating
// animation draws from the cache and makes nothing.

// A soft shadow of `shape` in `colour` (its alpha is the shadow's opacity),
// blurred by `radius` (a Gaussian of deviation radius / 2) and moved by
// `offset`, painted through the painter's current transform. A radius of 0
// or a clear colour draws nothing.
void drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, double radius,
                const QPointF& offset = QPointF());
// How far a shadow of `radius` reaches beyond its shape.
double shadowReach(double radius);

// A layer that `render` paints in the painter's local coordinates (within
// `bounds`), drawn at `opacity` through the image cache under `key` (see
// layerKey()). Under a rotation it is painted directly.
void drawCachedLayer(QPainter& painter, quint64 key, const QRectF& bounds, double opacity,
                     const std::function<void(QPainter&)>& render);
// drawText() through the image cache, for texts drawn at every frame.
void drawCachedText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                    const QColor& colour, int flags = 0x84 /* Qt::AlignCenter */);
// Drops every prepared image; they are made again as they are drawn.
void clearLayerCache();
// A cache key from a name and the values the layer depends on.
quint64 layerKey(const char* name, std::initializer_list<double> values);

// `top` composed over an opaque colour: the opaque colour the eye sees.
// Translucent strokes and fills that lie wholly on an opaque surface are
// drawn in it.
QColor over(const QColor& top, const QColor& opaqueBottom);

// The visible inner half of a border of `width` centred on the outline of a
// rounded rectangle that also clips the view (the outer half is cut away).
void strokeInnerHalf(QPainter& painter, const QRectF& rect, double cornerRadius, const QColor& colour, double width);

// Strokes `shape` so that the whole line lies inside it (the line's centre
// runs width / 2 inside the edge), for insettable shapes.
void strokeInside(QPainter& painter, const QRectF& rect, double cornerRadius, const QColor& colour, double width);

}  // namespace indicator_drawing
