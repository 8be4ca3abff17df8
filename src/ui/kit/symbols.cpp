/*
 * Turns the SVG resources into single-colour pixmaps and icons. icon() builds on pixmap(), asking
 * it for a normal and a dimmed look at two scales, and each keeps its own static cache keyed by
 * everything that changes the result. The colour helpers read a widget's palette, or the default
 * palette when given null.
 */
#include "ui/kit/symbols.h"

#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QWidget>

namespace Symbols {

QPixmap pixmap(const QString& name, const QSize& size, const QColor& colour, qreal scale) {
    // Drawn once per look: rows ask for the same few symbols again and again.
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1 %2x%3 %4 %5")
                            .arg(name)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(colour.name(QColor::HexArgb))
                            .arg(scale);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) return *found;
    QImageReader reader(QStringLiteral(":/icons/%1.svg").arg(name));
    reader.setScaledSize(size * scale);
    QImage image = reader.read();
    // A missing or unreadable symbol leaves before the insert, so the next call tries the resource
    // again.
    if (image.isNull()) return {};
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        // Only the symbol's own shape takes the colour, with its alpha.
        QPainter painter(&image);
        // SourceIn keeps the image's alpha and replaces its colour, so the SVG's own colours don't
        // matter.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
    }
    // A 16 x 16 symbol at scale 2 is rendered at 32 x 32 pixels and still lays out as 16 x 16.
    image.setDevicePixelRatio(scale);
    const QPixmap result = QPixmap::fromImage(image);
    cache.insert(key, result);
    return result;
}

QIcon icon(const QString& name, const QColor& colour, int side) {
    static QHash<QString, QIcon> cache;
    const QString key = QStringLiteral("%1 %2 %3").arg(name).arg(side).arg(colour.name(QColor::HexArgb));
    if (const auto found = cache.constFind(key); found != cache.constEnd()) return *found;
    QIcon result;
    for (const qreal scale : {1.0, 2.0}) {
        result.addPixmap(pixmap(name, QSize(side, side), colour, scale), QIcon::Normal);
        QColor dim = colour;
        // The factor multiplies the colour's own alpha: 0.5 becomes 0.2.
        dim.setAlphaF(colour.alphaF() * 0.4);
        result.addPixmap(pixmap(name, QSize(side, side), dim, scale), QIcon::Disabled);
    }
    cache.insert(key, result);
    return result;
}

QColor secondary(const QWidget* widget) {
    const QPalette palette = widget ? widget->palette() : QPalette();
    QColor colour = palette.color(QPalette::Active, QPalette::PlaceholderText);
    // A theme may leave the placeholder colour fully transparent, which would make the symbol
    // invisible; mid grey stands in.
    if (!colour.isValid() || colour.alpha() == 0) colour = QColor(128, 128, 128);
    return colour;
}

QColor tint(const QWidget* widget) {
    const QPalette palette = widget ? widget->palette() : QPalette();
    return palette.color(QPalette::Active, QPalette::Highlight);
}

QColor destructive() { return QColor(255, 59, 48); }

}  // namespace Symbols
