#pragma once

#include "ui/indicators/indicator_view.h"

// The typography pill: the elapsed time ("%02d:%02d") set large in bold white
// monospaced digits, after a small red "REC" mark whose dot is bright with a
// glow for a second and dim (0.3) without it for a second, on its own timer
// from coming on screen. No level is shown.
class TypographyIndicator : public RecordingIndicatorView {
    Q_OBJECT
public:
    static constexpr double kBlinkInterval = 1.0;

    TypographyIndicator(double audioLevel, int elapsedSeconds, std::function<void()> onTap,
                        AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);
    ~TypographyIndicator() override;

    QSizeF contentSize() const override;
    bool dotVisible() const { return dotVisible_; }
    bool hasBlinkTimer() const { return blinkTimer_ != nullptr; }
    // The dot's opacity and glow radius for a dot state.
    static double dotOpacity(bool visible) { return visible ? 1.0 : 0.3; }
    static double dotGlowRadius(bool visible) { return visible ? 3.0 : 0.0; }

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
    QSizeF timeSize_;
    QSizeF tagSize_;
};

// The typography pill's processing twin: an orange dot and "PROC", then a row
// of large dots that counts 3, 1, 2, 3 (a count of 0 shows three), one step
// every 0.5 s. It shows no step text.
class TypographyProcessingIndicator : public ProcessingIndicatorView {
    Q_OBJECT
public:
    static constexpr double kCountInterval = 0.5;
    // The dots shown for a count: n full stops, three for 0.
    static QString dotsText(int dotCount);

    explicit TypographyProcessingIndicator(AnimationClock& clock = AnimationClock::steady(),
                                           QWidget* parent = nullptr);
    ~TypographyProcessingIndicator() override;

    bool showsStepText() const override { return false; }
    QSizeF contentSize() const override;
    int dotCount() const { return dotCount_; }
    bool hasDotTimer() const { return dotTimer_ != nullptr; }
    // The box the dots stand in: at least 60 wide, the dots at its leading edge.
    QRectF dotsBox() const;

protected:
    void appeared(double now) override;
    void disappeared() override;
    void paintContent(QPainter& painter, double now) override;

private:
    int dotCount_ = 0;
    std::unique_ptr<AnimationClock::Timer> dotTimer_;
    QString tag_;
    QSizeF tagSize_;
};
