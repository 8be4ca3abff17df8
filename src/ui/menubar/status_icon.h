#pragma once

#include "base/app_state.h"
#include "ui/indicators/animation.h"
#include "ui/indicators/indicator_view.h"

#include <QColor>

// The state's symbol at the left of the tray panel's header, in the state's
// colour (idle green, recording red, transcribing and downloading blue, the
// set-up states orange, preview and paste purple, the rest grey). While a
// dictation records, a faint red halo behind it breathes between 1.0 and
// 1.3 (0.8 s each way) and the symbol pulses; leaving the recording state
// removes both. 32 × 32 pixels.
class StatusIcon : public IndicatorView {
    Q_OBJECT
public:
    explicit StatusIcon(const AppState& state, AnimationClock& clock = AnimationClock::steady(),
                        QWidget* parent = nullptr);

    const AppState& state() const { return state_; }
    void setState(const AppState& state);
    bool isAnimating() const { return isAnimating_; }

    // The symbol's colour for a state.
    static QColor colour(const AppState& state);
    // The halo's scale and the symbol's opacity at a moment (1.0 and 1.0
    // while nothing moves).
    double haloScale(double now) const;
    double symbolOpacity(double now) const;

    QSizeF contentSize() const override { return {32, 32}; }
    // The breathing halo reaches past the frame.
    QMarginsF overflowMargins() const override { return {5, 5, 5, 5}; }

protected:
    void paintContent(QPainter& painter, double now) override;
    bool isMoving(double now) const override;
    void appeared(double now) override;
    void disappeared() override;

private:
    void setAnimating(bool animating, double now);

    AppState state_;
    bool isAnimating_ = false;
    RepeatingAnimation halo_;
    RepeatingAnimation pulse_;
};

// The small red dot before the stop row: 8 × 8 pixels, pulsing between 0.8
// and 1.2 of its size (0.6 s each way) from the moment it comes on screen
// for as long as it is shown.
class RecordingIndicatorDot : public IndicatorView {
    Q_OBJECT
public:
    explicit RecordingIndicatorDot(AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    bool isAnimating() const { return isAnimating_; }
    double scale(double now) const;

    QSizeF contentSize() const override { return {8, 8}; }
    QMarginsF overflowMargins() const override { return {1, 1, 1, 1}; }

protected:
    void paintContent(QPainter& painter, double now) override;
    bool isMoving(double) const override { return isAnimating_; }
    void appeared(double now) override;

private:
    bool isAnimating_ = false;
    RepeatingAnimation pulse_;
};
