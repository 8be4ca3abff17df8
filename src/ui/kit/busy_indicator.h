#pragma once

// An indeterminate circular busy indicator (see kit.h): an arc that turns
// while the indicator is shown, and stands still when hidden.

#include <QTimer>
#include <QWidget>

namespace kit {

class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr, int diameter = 16);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The arc's start, in degrees; it advances while turning.
    int angle() const { return angle_; }
    bool isTurning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int diameter_;
    int angle_ = 90;
    QTimer timer_;
};

}  // namespace kit
