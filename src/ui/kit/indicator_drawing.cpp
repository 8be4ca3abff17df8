#include "ui/kit/indicator_drawing.h"

#include <QCache>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QTransform>

#include <functional>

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

quint64 mix(quint64 hash, quint64 value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

quint64 quantised(double value, double step) { return quint64(qint64(std::llround(value / step))); }

// Images made at the device's resolution, drawn at whole device pixels: a
// blit of a prepared image costs a few microseconds, where a translucent fill
// or a transformed image of the same size costs hundreds (the raster engine
// hands large translucent blends to a thread pool). About 16 MB of them.
QCache<quint64, QImage>& layerCache() {
    static QCache<quint64, QImage> layers(16 * 1024 * 1024);
    return layers;
}

// Where local bounds fall on the device: the whole device pixel the image
// starts at, the offset inside that pixel and the scale the image is made at.
// Sharp layers keep a quarter-pixel offset and a scale to 1/64; blurred ones
// need neither (half a pixel of a glow does not show), so they start at a
// whole pixel and take the scale to 1/32. The few values this leaves keep an
// animation drawing from a few cached images.
struct Placement {
    bool axisAligned = false;
    double scale = 1.0;  // device pixels per local unit (the device's pixel ratio included)
    double dpr = 1.0;
    int x = 0;
    int y = 0;
    double fx = 0.0;
    double fy = 0.0;
};

enum class Precision { sharp, soft };

Placement placementOf(const QPainter& painter, const QRectF& bounds, Precision precision) {
    Placement at;
    const QTransform t = painter.deviceTransform();
    at.axisAligned = t.type() <= QTransform::TxScale && std::abs(t.m11() - t.m22()) < 1e-9 && t.m11() > 0;
    if (!at.axisAligned) return at;
    const double steps = precision == Precision::sharp ? 64.0 : 32.0;
    at.scale = std::max(1.0 / steps, std::round(t.m11() * steps) / steps);
    at.dpr = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    const QPointF origin = t.map(bounds.topLeft());
    const double quarters = precision == Precision::sharp ? 4.0 : 1.0;
    const auto split = [quarters](double value, int& whole, double& fraction) {
        whole = int(std::floor(value));
        fraction = std::round((value - whole) * quarters) / quarters;
        if (fraction >= 1.0) {
            ++whole;
            fraction = 0.0;
        }
    };
    split(origin.x(), at.x, at.fx);
    split(origin.y(), at.y, at.fy);
    return at;
}

quint64 placementKey(quint64 key, const Placement& at, const QRectF& bounds, double sizeStep) {
    key = mix(key, quantised(at.scale, 1.0 / 64.0));
    key = mix(key, quantised(at.fx, 0.25));
    key = mix(key, quantised(at.fy, 0.25));
    key = mix(key, quantised(bounds.width(), sizeStep));
    return mix(key, quantised(bounds.height(), sizeStep));
}

void blit(QPainter& painter, const Placement& at, const QImage& image, double opacity) {
    painter.save();
    // Without the world transform what remains maps to the device: the
    // device's pixel ratio and, for a child widget, its place in the window.
    painter.setWorldTransform(QTransform());
    const QPointF target = painter.deviceTransform().inverted().map(QPointF(at.x, at.y));
    painter.setOpacity(painter.opacity() * opacity);
    painter.drawImage(target, image);
    painter.restore();
}

// The cached image of `key` at this placement, made by `build` (given the
// image, cleared, and a painter transform from local to image pixels) when
// it is not cached. Null when the image would not fit the cache.
const QImage* cachedLayer(const Placement& at, quint64 key, const QRectF& bounds, double sizeStep,
                          const std::function<void(QImage&, const QTransform&)>& build) {
    const quint64 fullKey = placementKey(key, at, bounds, sizeStep);
    if (const QImage* found = layerCache().object(fullKey)) return found;
    const int width = std::max(1, int(std::ceil(bounds.width() * at.scale + at.fx)) + 1);
    const int height = std::max(1, int(std::ceil(bounds.height() * at.scale + at.fy)) + 1);
    auto* image = new QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    image->fill(Qt::transparent);
    QTransform toImage;
    toImage.translate(at.fx, at.fy);
    toImage.scale(at.scale, at.scale);
    toImage.translate(-bounds.left(), -bounds.top());
    build(*image, toImage);
    image->setDevicePixelRatio(at.dpr);
    const qsizetype cost = image->sizeInBytes();
    if (!layerCache().insert(fullKey, image, cost)) return nullptr;  // deleted by the cache
    return layerCache().object(fullKey);
}

// A shape's identity for the cache: its elements relative to its bounds, to
// `step` (a blurred shadow does not show a shape half a pixel larger, so
// shadows of a swelling dot share a few images).
quint64 shapeKey(const QPainterPath& shape, const QRectF& bounds, double step) {
    quint64 key = 1469598103934665603ULL;
    for (int i = 0; i < shape.elementCount(); ++i) {
        const QPainterPath::Element e = shape.elementAt(i);
        key = mix(key, quint64(e.type));
        key = mix(key, quantised(e.x - bounds.left(), step));
        key = mix(key, quantised(e.y - bounds.top(), step));
    }
    return key;
}

// The blurred silhouette of `shape` in the colour `rgb` (opaque), made into
// `image` through `toImage`. Wide blurs are made at a reduced size and
// enlarged once: a blurred image has no detail a smaller one could lose.
void buildShadow(QImage& image, const QTransform& toImage, const QPainterPath& shape, QRgb rgb, double sigma) {
    const int reduce = std::max(1, int(std::floor(sigma / 3.0)));
    const int width = std::max(1, (image.width() + reduce - 1) / reduce);
    const int height = std::max(1, (image.height() + reduce - 1) / reduce);
    QImage mask(width, height, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(1.0 / reduce, 1.0 / reduce);
        p.setTransform(toImage, true);
        p.fillPath(shape, Qt::black);
    }
    std::vector<float> alpha(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const uchar* line = mask.constScanLine(y);
        for (int x = 0; x < width; ++x) alpha[std::size_t(y) * std::size_t(width) + std::size_t(x)] = line[x];
    }
    blur(alpha, width, height, sigma / reduce);
    QImage small(width, height, QImage::Format_ARGB32_Premultiplied);
    const int r = qRed(rgb), g = qGreen(rgb), b = qBlue(rgb);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(small.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int a =
                std::clamp(int(std::lround(alpha[std::size_t(y) * std::size_t(width) + std::size_t(x)])), 0, 255);
            line[x] = qRgba(r * a / 255, g * a / 255, b * a / 255, a);
        }
    }
    if (reduce == 1) {
        image = small;
        return;
    }
    QPainter p(&image);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QRectF(0, 0, width * reduce, height * reduce), small);
}

}  // namespace

QColor systemRed(double opacity) { return withOpacity(QColor(255, 69, 58), opacity); }
QColor systemOrange(double opacity) { return withOpacity(QColor(255, 159, 10), opacity); }
QColor systemGreen(double opacity) { return withOpacity(QColor(48, 209, 88), opacity); }
QColor systemBlue(double opacity) { return withOpacity(QColor(10, 132, 255), opacity); }
QColor systemPurple(double opacity) { return withOpacity(QColor(191, 90, 242), opacity); }
QColor systemGrey(double opacity) { return withOpacity(QColor(152, 152, 157), opacity); }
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

double shadowReach(double radius) { return radius <= 0 ? 0.0 : 1.5 * radius + 1.0; }

void drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, double radius,
                const QPointF& offset) {
    if (radius <= 0 || colour.alpha() == 0 || shape.isEmpty()) return;
    // Blurs a little apart look the same: the radius is taken to half a
    // point below 8 and to a point above, so an animated glow draws from a
    // few cached images instead of blurring anew each frame.
    radius = radius < 8.0 ? std::max(0.5, std::round(radius * 2.0) / 2.0) : std::round(radius);
    const QRectF shapeBounds = shape.boundingRect();
    const double reach = shadowReach(radius);
    const QRectF bounds = shapeBounds.translated(offset).adjusted(-reach, -reach, reach, reach);
    const Placement at = placementOf(painter, bounds, Precision::soft);
    const double sigma = radius / 2.0 * (at.axisAligned ? at.scale : 1.0);
    quint64 key = mix(shapeKey(shape, shapeBounds, 0.5), 0x5348414430ULL);
    key = mix(key, quantised(radius, 0.25));
    key = mix(key, colour.rgb());
    if (!at.axisAligned) {
        // Rotated or skewed: made at the local scale and drawn transformed.
        QImage image(int(std::ceil(bounds.width())) + 1, int(std::ceil(bounds.height())) + 1,
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        buildShadow(image, QTransform::fromTranslate(-bounds.left(), -bounds.top()), shape.translated(offset),
                    colour.rgb(), radius / 2.0);
        painter.save();
        painter.setOpacity(painter.opacity() * colour.alphaF());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(bounds.topLeft(), image);
        painter.restore();
        return;
    }
    const QPainterPath moved = shape.translated(offset);
    const QImage* image = cachedLayer(at, key, bounds, 0.5, [&](QImage& target, const QTransform& toImage) {
        buildShadow(target, toImage, moved, colour.rgb(), sigma);
    });
    if (image) blit(painter, at, *image, colour.alphaF());
}

void drawCachedLayer(QPainter& painter, quint64 key, const QRectF& bounds, double opacity,
                     const std::function<void(QPainter&)>& render) {
    if (opacity <= 0 || bounds.isEmpty()) return;
    const Placement at = placementOf(painter, bounds, Precision::sharp);
    const QImage* image = at.axisAligned ? cachedLayer(at, key, bounds, 0.125,
                                                       [&](QImage& target, const QTransform& toImage) {
                                                           QPainter p(&target);
                                                           p.setRenderHint(QPainter::Antialiasing);
                                                           p.setRenderHint(QPainter::TextAntialiasing);
                                                           p.setTransform(toImage);
                                                           render(p);
                                                       })
                                         : nullptr;
    if (image) {
        blit(painter, at, *image, opacity);
        return;
    }
    painter.save();
    painter.setOpacity(painter.opacity() * opacity);
    render(painter);
    painter.restore();
}

void clearLayerCache() { layerCache().clear(); }

void drawCachedText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                    const QColor& colour, int flags) {
    if (text.isEmpty() || colour.alpha() == 0) return;
    quint64 key = layerKey("text", {rect.width(), rect.height(), font.pixelSize() > 0 ? double(font.pixelSize()) : font.pointSizeF(),
                                    double(font.weight()), font.letterSpacing(), double(flags), double(colour.rgba())});
    key = mix(key, quint64(qHash(text)));
    key = mix(key, quint64(qHash(font.family())));
    drawCachedLayer(painter, key, rect.adjusted(-1, -1, 1, 1), 1.0, [&](QPainter& p) {
        drawText(p, rect, text, font, colour, flags);
    });
}

quint64 layerKey(const char* name, std::initializer_list<double> values) {
    quint64 key = 1469598103934665603ULL;
    for (const char* c = name; *c; ++c) key = mix(key, quint64(uchar(*c)));
    for (double value : values) key = mix(key, quantised(value, 1.0 / 1024.0));
    return key;
}

QColor over(const QColor& top, const QColor& opaqueBottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + opaqueBottom.redF() * (1 - a)),
                            float(top.greenF() * a + opaqueBottom.greenF() * (1 - a)),
                            float(top.blueF() * a + opaqueBottom.blueF() * (1 - a)));
}

void strokeInnerHalf(QPainter& painter, const QRectF& rect, double cornerRadius, const QColor& colour, double width) {
    strokeInside(painter, rect, cornerRadius, colour, width / 2.0);
}

void strokeInside(QPainter& painter, const QRectF& rect, double cornerRadius, const QColor& colour, double width) {
    if (width <= 0 || colour.alpha() == 0) return;
    const double half = width / 2.0;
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
