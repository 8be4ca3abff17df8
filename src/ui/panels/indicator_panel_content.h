#pragma once

#include "ui/indicators/animation.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>

class AppRulesEngine;
class AppViewModel;
class IntegratedIndicatorBar;
class ProcessingIndicatorView;
class RecordingIndicatorStyleManager;
class RecordingIndicatorView;
class RecordingLevelMonitor;

// The views that fill the floating indicator panel: the recording content
// (the integrated bar for the first five styles, the style's own recording
// view with a hover stop button for the last five) and, for the last five,
// the processing content (the style's processing twin with a hover cancel
// button). Each fills the panel, its indicator centred. Main thread.

// Where the hover button of a style sits over its indicator: aligned to the
// indicator's trailing edge (vertically centred) or its top trailing corner,
// then moved by the offset (positive y moves down).
struct IndicatorButtonGeometry {
    bool topAligned;
    double stopSymbolSize;
    double cancelSymbolSize;
    double frame;  // the square button's side
    double offsetX;
    double offsetY;

    // The button's square for an indicator laid out in `indicator`.
    QRectF buttonRect(const QRectF& indicator) const;
    bool operator==(const IndicatorButtonGeometry&) const = default;
};
IndicatorButtonGeometry indicatorButtonGeometry(RecordingIndicatorStyle style);

// A round button that appears (fading in) only while the pointer is over
// its host: the stop button over a recording view, the cancel button over a
// processing twin.
class IndicatorHoverButton : public QWidget {
    Q_OBJECT
public:
    IndicatorHoverButton(QString symbol, double symbolSize, QColor symbolColour, QFont::Weight weight,
                         QColor background, std::function<void()> action, AnimationClock& clock,
                         QWidget* parent = nullptr);

    // Fades the button in (true) or out over 0.15 s, ease-in-out.
    void setShown(bool shown);
    bool isShown() const { return shown_; }
    double opacity() const { return opacity_.value(clock_.now()); }
    const QString& symbol() const { return symbol_; }
    const QColor& symbolColour() const { return colour_; }
    const QColor& background() const { return background_; }
    double symbolSize() const { return symbolSize_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QString symbol_;
    double symbolSize_;
    QColor colour_;
    QFont::Weight weight_;
    QColor background_;
    std::function<void()> action_;
    AnimationClock& clock_;
    bool shown_ = false;
    bool pressed_ = false;
    AnimatedValue opacity_{0.0};
    std::unique_ptr<AnimationClock::Timer> frames_;
};

// A recording view of the styles drawn on their own (brutalist ...
// cassette) with the stop button that shows while the pointer is over it.
// The view gets three quarters of the level monitor's level.
class StandaloneIndicatorStack : public QWidget {
    Q_OBJECT
public:
    StandaloneIndicatorStack(RecordingIndicatorStyle style, RecordingLevelMonitor* levelMonitor, int elapsedSeconds,
                             std::function<void()> onTap, AnimationClock& clock, QWidget* parent = nullptr);

    RecordingIndicatorStyle style() const { return style_; }
    RecordingIndicatorView* indicator() const { return view_; }
    IndicatorHoverButton* stopButton() const { return button_; }
    bool isHovering() const { return hovering_; }
    void setElapsedSeconds(int seconds);
    // The indicator's laid-out rectangle in this widget.
    QRectF indicatorRect() const;

signals:
    void shapeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void placeButton();
    void pointerAt(const QPoint& at);
    void setHovering(bool hovering);

    RecordingIndicatorStyle style_;
    QPointer<RecordingLevelMonitor> levelMonitor_;
    std::function<void()> onTap_;
    RecordingIndicatorView* view_ = nullptr;
    IndicatorHoverButton* button_ = nullptr;
    bool hovering_ = false;
};

// The panel's recording content. It counts the whole seconds since it came
// on screen (read from the monotonic clock at each tick of a one-second
// timer, so a late or lost tick never makes the count lag) and shows the
// integrated bar or the standalone stack for the chosen style; a change of
// the style or of the profiles switch redraws it at once (the count goes
// on).
class RecordingIndicatorWrapperView : public QWidget {
    Q_OBJECT
public:
    RecordingIndicatorWrapperView(AppViewModel* viewModel, RecordingIndicatorStyleManager& styleManager,
                                  AppRulesEngine& rulesEngine, std::function<void()> onTap,
                                  AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);
    ~RecordingIndicatorWrapperView() override;

    int elapsedSeconds() const { return elapsedSeconds_; }
    bool isCounting() const { return ticker_ != nullptr; }
    IntegratedIndicatorBar* bar() const;
    StandaloneIndicatorStack* stack() const;

signals:
    void shapeChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void tick();

    QPointer<AppViewModel> viewModel_;
    RecordingIndicatorStyleManager& styleManager_;
    AppRulesEngine& rulesEngine_;
    std::function<void()> onTap_;
    AnimationClock& clock_;
    int elapsedSeconds_ = 0;
    double countStart_ = 0.0;
    std::unique_ptr<AnimationClock::Timer> ticker_;
    QPointer<QWidget> child_;
    std::optional<RecordingIndicatorStyle> childStyle_;
};

// The panel's processing content for the styles drawn on their own: the
// style's processing twin with the running step's title, and a cancel
// button (cancelProcessing) while the pointer is over it.
class ProcessingIndicatorWrapperView : public QWidget {
    Q_OBJECT
public:
    ProcessingIndicatorWrapperView(AppViewModel* viewModel, RecordingIndicatorStyle style,
                                   AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);

    RecordingIndicatorStyle style() const { return style_; }
    ProcessingIndicatorView* indicator() const { return view_; }
    IndicatorHoverButton* cancelButton() const { return button_; }
    bool isHovering() const { return hovering_; }
    QRectF indicatorRect() const;

signals:
    void shapeChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeButton();
    void pointerAt(const QPoint& at);

    QPointer<AppViewModel> viewModel_;
    RecordingIndicatorStyle style_;
    ProcessingIndicatorView* view_ = nullptr;
    IndicatorHoverButton* button_ = nullptr;
    bool hovering_ = false;
};
