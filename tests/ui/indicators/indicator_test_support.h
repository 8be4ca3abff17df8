#pragma once

#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_view.h"

#include <QImage>
#include <QPainter>

#include <cmath>

// Helpers of the indicator tests: drawing a view as it stands on its clock.

// The view painted into an image of its size hint (transparent behind it).
inline QImage renderView(IndicatorView& view) {
    const QSize size = view.sizeHint();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    view.paintIndicator(painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

// Where a point of the content lies in renderView()'s image.
inline QPointF contentToImage(const IndicatorView& view, const QPointF& point) {
    const QSize size = view.sizeHint();
    const QSizeF content = view.contentSize();
    return QPointF((size.width() - content.width()) / 2.0 + point.x(),
                   (size.height() - content.height()) / 2.0 + point.y());
}

inline QRgb pixelAtContent(const QImage& image, const IndicatorView& view, const QPointF& point) {
    const QPointF p = contentToImage(view, point);
    return image.pixel(int(std::floor(p.x())), int(std::floor(p.y())));
}

// The brightness of a pixel as drawn over black.
inline int brightness(QRgb pixel) { return (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3; }
