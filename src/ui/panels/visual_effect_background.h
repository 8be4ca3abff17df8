#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>

class QPainter;
class QPainterPath;

// The translucent window material behind the preview window's content, in
// place of the desktop's blurred one: the window colour of the palette
// (light on a light desktop, dark on a dark one) at 80 % opacity, so that
// the desktop behind the window shows through where a compositing manager
// runs (and the colour is opaque where none does). It has no settings; every
// instance looks the same for a palette, also while its window is not the
// active one. It fills whatever area it is given; a host that clips it (the
// preview's rounded card) paints it into its shape with paint().
class VisualEffectBackground : public QWidget {
    Q_OBJECT
public:
    explicit VisualEffectBackground(QWidget* parent = nullptr);

    // The one fill every instance paints for `palette`.
    static QColor fill(const QPalette& palette);
    // The material into `shape` (antialiased), as an instance paints its rectangle.
    static void paint(QPainter& painter, const QPainterPath& shape, const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
};
