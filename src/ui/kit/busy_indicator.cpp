/*
 * Draws a faint full ring with a brighter 100-degree arc over it, and moves the arc by a timer.
 * Showing the widget starts the timer and hiding it stops the timer, so angle_ keeps its value in
 * between and the arc resumes where it stood.
 */
#include "ui/kit/busy_indicator.h"

#include <QPainter>
#include <QPen>

namespace kit {

BusyIndicator::BusyIndicator(QWidget* parent, int diameter) : QWidget(parent), diameter_(diameter) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // About one turn a second.
    timer_.setInterval(33);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Qt counts angles counterclockwise, so subtracting 12 turns the arc clockwise. Adding 360
        // first keeps the result from going negative: 0 becomes 348.
        angle_ = (angle_ + 360 - 12) % 360;
        update();
    });
}

QSize BusyIndicator::sizeHint() const { return {diameter_, diameter_}; }

QSize BusyIndicator::minimumSizeHint() const { return sizeHint(); }

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal width = std::max(1.5, diameter_ / 8.0);
    const int side = std::min(this->width(), height());
    // The pen is centred on its path, so the circle is inset by half the stroke to keep the ring
    // inside the widget.
    const QRectF circle(QPointF((this->width() - side) / 2.0 + width / 2, (height() - side) / 2.0 + width / 2),
                        QSizeF(side - width, side - width));
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.15);
    painter.setPen(QPen(track, width));
    painter.drawEllipse(circle);
    QPen arc(palette().color(QPalette::Highlight), width);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    // drawArc takes sixteenths of a degree.
    painter.drawArc(circle, angle_ * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

}  // namespace kit
