#pragma once

#include <QColor>
#include <QWidget>

// The translucent dark backdrop behind the preview window's content, in
// place of the desktop's blurred window material: a fill of dark grey at
// 80 % opacity that lets the desktop behind the window show through where a
// compositing manager runs (and is opaque dark grey where none does). It has
// no settings; every instance looks the same, also while its window is not
// the active one. It fills whatever area it is given and is clipped by its
// host (the preview's rounded shape).
class VisualEffectBackground : public QWidget {
    Q_OBJECT
public:
    explicit VisualEffectBackground(QWidget* parent = nullptr);

    // The one fill every instance paints.
    static QColor fill();

protected:
    void paintEvent(QPaintEvent* event) override;
};
