/*
 * Supplies the indicators' drawing tools: colours, fonts, text, outlines and blurred shadows. For
 * a shadow, drawShadow() asks silhouetteOf() for a tinted, blurred picture of the shape, which
 * comes from a shared cache or is rasterised, blurred and stored there first; opacity and position
 * are applied only when it is drawn. The cache has no lock, so shadows are to be drawn from one
 * thread. Measuring text is separate from drawing it, and a text has to be drawn with the font and
 * wrapping it was measured with.
 */
#include "ui/indicators/indicator_drawing.h"

#include <QCache>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace indicator_drawing {

namespace {

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(float(std::clamp(opacity, 0.0, 1.0) * colour.alphaF()));
    return colour;
}

// A Gaussian blur of deviation `sigma` (in pixels), separable: along the
// rows, then along the columns; outside the image counts as clear.
void blur(std::vector<float>& alpha, int width, int height, double sigma) {
    if (sigma < 0.2) return;
    // Three deviations on each side hold more than 99 percent of the curve: sigma 1 gives a kernel
    // of 7 weights. Dividing by their total below keeps the inside of a large shape at its full
    // value.
    const int reach = std::max(1, int(std::ceil(3.0 * sigma)));
    std::vector<float> kernel(std::size_t(2 * reach + 1));
    float total = 0.0f;
    for (int i = -reach; i <= reach; ++i) {
        const float weight = float(std::exp(-(i * i) / (2.0 * sigma * sigma)));
        kernel[std::size_t(i + reach)] = weight;
        total += weight;
    }
    for (float& weight : kernel) weight /= total;
    std::vector<float> scratch(alpha.size());
    // One routine serves both directions: rows use a step of 1 and a line step of the width,
    // columns the reverse. Input and output must be different buffers, since each sum needs
    // neighbours not yet blurred; the second pass ends back in alpha.
    const auto pass = [&](const std::vector<float>& in, std::vector<float>& out, int length, int lines,
                          std::size_t step, std::size_t lineStep) {
        for (int line = 0; line < lines; ++line) {
            const float* source = in.data() + std::size_t(line) * lineStep;
            float* target = out.data() + std::size_t(line) * lineStep;
            for (int i = 0; i < length; ++i) {
                float sum = 0.0f;
                const int from = std::max(0, i - reach);
                const int to = std::min(length - 1, i + reach);
                for (int j = from; j <= to; ++j) sum += source[std::size_t(j) * step] * kernel[std::size_t(j - i + reach)];
                target[std::size_t(i) * step] = sum;
            }
        }
    };
    pass(alpha, scratch, width, height, 1, std::size_t(width));
    pass(scratch, alpha, height, width, std::size_t(width), 1);
}

// The blurred silhouette of a shape in one colour, and where it goes
// relative to the shape's bounding box.
struct Silhouette {
    QImage image;
    QRectF placement;  // in the shape's coordinates, relative to its bounds' top-left
};

quint64 mix(quint64 hash, quint64 value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

// Values that round to the same step share a number: 10 and 10.05 at 0.125 both give 80, so tiny
// differences do not cost a new picture. The signed type in between gives negative values a
// defined result.
quint64 quantised(double value, double step) { return quint64(qint64(std::llround(value / step))); }

QCache<quint64, Silhouette>& cache() {
    // About 8 MB of blurred silhouettes.
    static QCache<quint64, Silhouette> silhouettes(8 * 1024 * 1024);
    return silhouettes;
}

Silhouette* silhouetteOf(const QPainterPath& shape, const QRectF& bounds, QRgb rgb, double radius, double scale) {
    quint64 key = 1469598103934665603ULL;
    // The key takes points relative to the bounds' corner, so a shape that only moved finds its
    // picture again. Radii go in quarters: 7.9 and 8 both give 32, which lets a slowly changing
    // glow reuse pictures.
    key = mix(key, quantised(bounds.width(), 0.125));
    key = mix(key, quantised(bounds.height(), 0.125));
    key = mix(key, quantised(radius, 0.25));
    key = mix(key, quantised(scale, 0.25));
    key = mix(key, rgb);
    for (int i = 0; i < shape.elementCount(); ++i) {
        const QPainterPath::Element e = shape.elementAt(i);
        key = mix(key, quint64(e.type));
        key = mix(key, quantised(e.x - bounds.left(), 0.125));
        key = mix(key, quantised(e.y - bounds.top(), 0.125));
    }
    // The cache owns what is returned; a later insert may delete it, so callers use the pointer at
    // once and do not keep it.
    if (Silhouette* found = cache().object(key)) return found;

    // Rendered at the device's scale, then reduced for wide blurs: a blurred
    // image has no detail a smaller one could lose.
    const double sigma = radius / 2.0 * scale;
    // Once sigma reaches 3, the blur is left with a deviation from 3 to just under 6 pixels, which
    // bounds its kernel. Radius 30 at scale 2 gives sigma 30 and reduce 10, so the picture has 0.2
    // pixels per unit and is blurred by 3.
    const int reduce = std::max(1, int(std::floor(sigma / 3.0)));
    const double pad = 3.0 * radius / 2.0 + 2.0;  // in shape units
    const double pixels = scale / reduce;          // image pixels per shape unit
    const int width = std::max(1, int(std::ceil((bounds.width() + 2 * pad) * pixels)));
    const int height = std::max(1, int(std::ceil((bounds.height() + 2 * pad) * pixels)));
    QImage mask(width, height, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(pixels, pixels);
        p.translate(pad - bounds.left(), pad - bounds.top());
        p.fillPath(shape, Qt::black);
    }
    std::vector<float> alpha(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const uchar* line = mask.constScanLine(y);
        for (int x = 0; x < width; ++x) alpha[std::size_t(y) * std::size_t(width) + std::size_t(x)] = line[x];
    }
    blur(alpha, width, height, sigma / reduce);
    auto* result = new Silhouette;
    result->image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    const int r = qRed(rgb), g = qGreen(rgb), b = qBlue(rgb);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(result->image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int a = std::clamp(int(std::lround(alpha[std::size_t(y) * std::size_t(width) + std::size_t(x)])), 0, 255);
            // The format wants colour already multiplied by alpha: a red of 255 at alpha 128 is
            // stored as 128.
            line[x] = qRgba(r * a / 255, g * a / 255, b * a / 255, a);
        }
    }
    // Worked back from the whole pixel counts, which were rounded up, so the picture is not
    // squeezed when drawn.
    result->placement = QRectF(-pad, -pad, width / pixels, height / pixels);
    Silhouette* kept = result;
    cache().insert(key, result, int(result->image.sizeInBytes()));
    // insert() takes ownership and deletes at once a picture that costs more than the whole cache;
    // looking the key up again tells whether the pointer still stands. On null, drawShadow() draws
    // no shadow.
    return cache().object(key) ? kept : nullptr;
}

}  // namespace

QColor systemRed(double opacity) { return withOpacity(QColor(255, 69, 58), opacity); }
QColor systemOrange(double opacity) { return withOpacity(QColor(255, 159, 10), opacity); }
QColor systemGreen(double opacity) { return withOpacity(QColor(48, 209, 88), opacity); }
QColor white(double opacity) { return withOpacity(QColor(255, 255, 255), opacity); }
QColor black(double opacity) { return withOpacity(QColor(0, 0, 0), opacity); }

QColor grey(double whiteLevel, double opacity) {
    QColor c = QColor::fromRgbF(float(whiteLevel), float(whiteLevel), float(whiteLevel));
    return withOpacity(c, opacity);
}

QFont systemFont(double size, QFont::Weight weight, FontDesign design, double tracking) {
    QFont font(design == FontDesign::monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
    font.setStyleHint(design == FontDesign::monospaced ? QFont::Monospace : QFont::SansSerif);
    // Pixel sizes are whole numbers in Qt: a fractional design size (14.95)
    // takes the nearest one, whatever the screen's dots per inch.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    font.setWeight(weight);
    if (tracking != 0.0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    font.setKerning(true);
    return font;
}

QString formatElapsed(int elapsedSeconds) {
    const int minutes = elapsedSeconds / 60;
    const int seconds = elapsedSeconds % 60;
    // Minutes are not folded into hours: 3725 gives "62:05".
    return QString::asprintf("%d:%02d", minutes, seconds);
}

QString formatElapsedPadded(int elapsedSeconds) {
    const int minutes = elapsedSeconds / 60;
    const int seconds = elapsedSeconds % 60;
    return QString::asprintf("%02d:%02d", minutes, seconds);
}

QSizeF textSize(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

QSizeF wrappedTextSize(const QFont& font, const QString& text, double maxWidth) {
    const QFontMetricsF metrics(font);
    const double oneLine = metrics.horizontalAdvance(text);
    if (oneLine <= maxWidth && !text.contains(QLatin1Char('\n'))) return QSizeF(oneLine, metrics.height());
    const QRectF box = metrics.boundingRect(QRectF(0, 0, maxWidth, 1e6), Qt::TextWordWrap | Qt::AlignLeft, text);
    // A single word longer than the limit cannot wrap and would make the box too wide, hence the
    // cap.
    return QSizeF(std::min(maxWidth, box.width()), std::max(metrics.height(), box.height()));
}

void drawText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& colour,
              int flags) {
    if (text.isEmpty() || colour.alpha() == 0) return;
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(rect, flags, text);
    painter.restore();
}

MeasuredText::MeasuredText(const QFont& font, double maxWidth) : font_(font), maxWidth_(maxWidth) {
    setText(QString());
}

void MeasuredText::setText(const QString& text) {
    // Empty text has zero width, so its size counts as empty and it is measured again on each
    // call; text with a real size is skipped when unchanged.
    if (text == text_ && !size_.isEmpty()) return;
    text_ = text;
    if (text_.isEmpty()) {
        size_ = QSizeF(0, QFontMetricsF(font_).height());
        return;
    }
    size_ = maxWidth_ > 0 ? wrappedTextSize(font_, text_, maxWidth_) : textSize(font_, text_);
}

void MeasuredText::draw(QPainter& painter, const QPointF& topLeft, const QColor& colour) const {
    const int flags = Qt::AlignLeft | Qt::AlignTop | (maxWidth_ > 0 ? int(Qt::TextWordWrap) : 0);
    // A little room on the right: the measured advance may fall short of the
    // last glyph's ink by a fraction of a pixel.
    drawText(painter, QRectF(topLeft, QSizeF(size_.width() + 2, size_.height())), text_, font_, colour, flags);
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2.0);
    if (r <= 0)
        path.addRect(rect);
    else
        path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath capsule(const QRectF& rect) { return roundedRect(rect, std::min(rect.width(), rect.height()) / 2.0); }

QPainterPath circle(const QPointF& centre, double diameter) {
    QPainterPath path;
    path.addEllipse(centre, diameter / 2.0, diameter / 2.0);
    return path;
}

QRectF centredRect(const QPointF& centre, const QSizeF& size) {
    return QRectF(centre.x() - size.width() / 2.0, centre.y() - size.height() / 2.0, size.width(), size.height());
}

// The blur's deviation is half the radius, so 1.5 times the radius is three deviations; radius 8
// reaches 13.
double shadowReach(double radius) { return radius <= 0 ? 0.0 : 1.5 * radius + 1.0; }

void drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, double radius,
                const QPointF& offset) {
    if (radius <= 0 || colour.alpha() == 0 || shape.isEmpty()) return;
    const QRectF bounds = shape.boundingRect();
    const QTransform& t = painter.worldTransform();
    // The square root of the determinant is the mean scale of both axes: scaling by 2 gives 4 and
    // so 2. The floor of 0.25 keeps the picture's pixel scale above zero, as silhouetteOf()
    // divides by it.
    const double scale = std::max(0.25, std::sqrt(std::abs(t.determinant())));
    Silhouette* silhouette = silhouetteOf(shape, bounds, colour.rgb(), radius, scale);
    if (!silhouette) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The colour's alpha is not in the cache key, so one picture serves a glow at every opacity;
    // here it multiplies what the painter already has.
    painter.setOpacity(painter.opacity() * colour.alphaF());
    painter.drawImage(silhouette->placement.translated(bounds.topLeft() + offset), silhouette->image);
    painter.restore();
}

void strokeInside(QPainter& painter, const QRectF& rect, double cornerRadius, const QColor& colour, double width) {
    if (width <= 0 || colour.alpha() == 0) return;
    const double half = width / 2.0;
    // Moving the path in by half the pen keeps the whole stroke inside the rectangle; the corner
    // shrinks by the same half, so width 2 and corner 10 draw a path 1 inside with corner 9.
    const QRectF inner = rect.adjusted(half, half, -half, -half);
    if (inner.width() <= 0 || inner.height() <= 0) return;
    painter.save();
    QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedRect(inner, std::max(0.0, cornerRadius - half)));
    painter.restore();
}

}  // namespace indicator_drawing
