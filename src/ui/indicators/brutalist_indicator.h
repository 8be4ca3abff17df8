#pragma once

#include "ui/indicators/indicator_view.h"

// The brutalist card: flat, square-cornered and white, with black type, a
// blinking red square and "REC" over a black rule, and the elapsed time
// ("%02d:%02d") in large monospaced digits beneath. No level is shown. The
// square blinks hard on and off every 0.5 s on the card's own timer, from
// coming on screen (visible first) until going off screen.
class BrutalistIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    static constexpr double kBlinkInterval = 0.5;

    BrutalistIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                       AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);
    ~BrutalistIndicator() override;

    QSizeF contentSize() const override;
    bool dotVisible() const { return dotVisible_; }
    bool hasBlinkTimer() const { return blinkTimer_ != nullptr; }

protected:
    bool drawsLevel() const override { return false; }
    void appeared(double now) override;
    void disappeared() override;
    void elapsedSecondsChanged() override;
    void paintRecording(QPainter& painter, double now) override;

private:
    bool dotVisible_ = true;
    std::unique_ptr<AnimationClock::Timer> blinkTimer_;
    QString tag_;
    QString time_;
};

// The brutalist card's processing twin: the same card with an orange square
// blinking every 0.5 s, "PROC" in place of "REC" and the step text in place
// of the time.
class BrutalistProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    static constexpr double kBlinkInterval = 0.5;

    explicit BrutalistProcessingIndicator(AnimationClock& clock = AnimationClock::steady(),
                                          QWidget* parent = nullptr);
    ~BrutalistProcessingIndicator() override;

    QSizeF contentSize() const override;
    bool dotVisible() const { return dotVisible_; }
    bool hasBlinkTimer() const { return blinkTimer_ != nullptr; }

protected:
    void appeared(double now) override;
    void disappeared() override;
    void paintContent(QPainter& painter, double now) override;

private:
    bool dotVisible_ = true;
    std::unique_ptr<AnimationClock::Timer> blinkTimer_;
    QString tag_;
};
