#include "ui/panels/visual_effect_background.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

VisualEffectBackground::VisualEffectBackground(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("VisualEffectBackground"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The backdrop never takes the pointer or the focus from the content over it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

QColor VisualEffectBackground::fill(const QPalette& palette) {
    // The active look always: the material does not fade with its window.
    QColor colour = palette.color(QPalette::Active, QPalette::Window);
    colour.setAlphaF(0.8f);
    return colour;
}

void VisualEffectBackground::paint(QPainter& painter, const QPainterPath& shape, const QPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillPath(shape, fill(palette));
    painter.restore();
}

void VisualEffectBackground::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), fill(palette()));
}
