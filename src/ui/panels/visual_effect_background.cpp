#include "ui/panels/visual_effect_background.h"

#include <QPaintEvent>
#include <QPainter>

VisualEffectBackground::VisualEffectBackground(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("VisualEffectBackground"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The backdrop never takes the pointer or the focus from the content over it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

QColor VisualEffectBackground::fill() { return QColor::fromRgbF(0.11f, 0.11f, 0.12f, 0.8f); }

void VisualEffectBackground::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), fill());
}
