#pragma once

#include "base/app_state.h"
#include "llm/mlx_llm_engine.h"
#include "profiles/app_rules_engine.h"
#include "ui/indicators/animation.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/tone_selector.h"

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppViewModel;
class DictationProfileSelection;
class QMenu;
class RecordingLevelMonitor;

// The capsule the indicator panel shows for the styles pulseBadge,
// microBars, soundRing, glowPill and volumeArc. While the dictation records
// it lines up a level glyph in the manner of the style, the elapsed time, an
// hourglass while the speech model warms up, the profiles toggle and the
// tone selector when profiles are in use, and a stop button; hovering one of
// the three controls shows a tip below the bar. In every other state the
// same bar shows a small spinner and the processing step's title (with the
// percentage of a long transcription).
//
// Everything it shows is computed from its inputs by the functions of
// `IntegratedIndicatorBar::Model` (tested without drawing), then drawn with
// QPainter, the capsule centred in the widget. Motion runs on the animation
// clock: frames are asked for while something moves (the spinner, the sweep,
// the pulsing hourglass, a transition) and never while the bar is hidden.
// It acts only through `onStop` and the two per-dictation choices its
// controls write. Main thread.
class IntegratedIndicatorBar : public QWidget {
    Q_OBJECT
public:
    enum class BarTip { toggle, tone, stop };

    struct Inputs {
        RecordingIndicatorStyle style = RecordingIndicatorStyle::pulseBadge;
        bool recording = true;
        ProcessingStep step = ProcessingStep::transcribing;
        // How far a transcription has come, shown after its title.
        std::optional<double> transcriptionProgress;
        bool warmingUp = false;
        std::optional<AppRewriteRule> activeProfile;
        double level = 0.0;  // the level monitor's published level
        bool profilesEnabled = true;
        // The local language model's load, shown while the step is a model download.
        MLXLLMEngine::LoadState modelLoad;
        int elapsedSeconds = 0;
        bool showsToneSelector = false;
        double scale = 1.0;
        std::optional<BarTip> hovered;
    };

    // What the bar shows for its inputs, item by item.
    struct Model {
        enum class Item { glyph, time, hourglass, separator, toggle, toneSelector, profileDot, stop, spinner, label };

        static double drawnLevel(double level) { return level * 0.75; }
        static bool profileDetected(const Inputs& in) { return in.profilesEnabled && in.activeProfile.has_value(); }
        // The children of the bar's row, left to right.
        static QList<Item> items(const Inputs& in);
        static QString elapsedText(int elapsedSeconds);
        // The tip for the hovered control; none outside recording or without a hover.
        static std::optional<QString> tipText(const Inputs& in);
        // The processing title, with the model's load percentage while it downloads.
        static QString processingLabel(const Inputs& in);

        struct Border {
            QColor colour;
            double width;
            QColor glow;
            double glowRadius;
        };
        static Border border(RecordingIndicatorStyle style, double drawnLevel, double scale);

        // The level glyph (in its 14 × s square), by style.
        struct Glyph {
            enum class Kind { bars, ring, glowDot, steadyDot, pulse } kind;
            QList<double> barHeights;  // bars: five capsules 2 × s wide
            double ringTrimEnd = 0.0;  // ring: the arc's end, from the top clockwise
            double dotScale = 1.0;     // the red dot's scale (8 × s at 1)
            double shadowRadius = 0.0;
            double haloOpacity = 0.0;  // pulse
            double haloScale = 1.0;    // pulse
        };
        static Glyph glyph(RecordingIndicatorStyle style, double drawnLevel, double scale);

        // The volume arc layer's half gauges are trimmed to this fraction
        // while recording (a stub of 0.02 at silence).
        static double gaugeFraction(double drawnLevel) { return drawnLevel > 0.02 ? drawnLevel : 0.02; }
    };

    IntegratedIndicatorBar(RecordingIndicatorStyle style, AppViewModel* viewModel, RecordingLevelMonitor* levelMonitor,
                           DictationProfileSelection& profileSelection, MLXLLMEngine* mlxEngine, int elapsedSeconds,
                           bool showsToneSelector, std::function<void()> onStop, double scale = 1.15,
                           AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);
    ~IntegratedIndicatorBar() override;

    // The inputs as they stand (from the controller, the level monitor, the
    // choices, the local model and the setters below).
    Inputs inputs() const;
    void setElapsedSeconds(int seconds);
    void setShowsToneSelector(bool shows);

    std::optional<BarTip> hovered() const { return hovered_; }
    // A control reports the pointer entering or leaving it. Leaving clears
    // the tip only while it is still that control's, so the late exit of one
    // control never clears the tip the next one has just set.
    void controlEntered(BarTip tip);
    void controlLeft(BarTip tip);

    // The laid-out bar in widget coordinates (at its final size).
    QRectF capsuleRect() const;
    QRectF itemRect(Model::Item item, int index = 0) const;
    std::optional<QRectF> tipRect() const;
    double sweepPhase() const;
    bool isTicking() const { return frameTimer_ != nullptr; }

    const PulseBadgeProfilesToggle& profilesToggle() const { return toggle_; }
    const PulseBadgeToneSelector& toneSelector() const { return selector_; }
    // The tone menu while it is open.
    QMenu* openMenu() const;

    // Draws the bar as it stands now into `painter`, in widget coordinates
    // (the paint event draws through it; so do the reviewers' sheets).
    void paintBar(QPainter& painter);

signals:
    // The silhouette changed (size, tip): the panel takes its shape again.
    void shapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Layout;
    Layout layoutFor(const Inputs& in) const;
    void inputsChanged();
    void levelChanged();
    void recordingChanged(bool recording);
    void updateHover(const QPointF& at);
    std::optional<BarTip> controlAt(const QPointF& at) const;
    void openToneMenu();
    void startFrames();
    void frame();
    bool isMoving(double now) const;
    void paintRecording(QPainter& painter, const Layout& layout, const Inputs& in, double now);
    void paintProcessing(QPainter& painter, const Layout& layout, const Inputs& in, double now);
    void paintGlyph(QPainter& painter, const QRectF& box, const Inputs& in, double drawnLevel);
    void paintVolumeArc(QPainter& painter, const QRectF& capsule, const Inputs& in, double now);
    void paintTip(QPainter& painter, const Layout& layout, const QString& text, double opacity);

    RecordingIndicatorStyle style_;
    QPointer<AppViewModel> viewModel_;
    QPointer<RecordingLevelMonitor> levelMonitor_;
    DictationProfileSelection& profileSelection_;
    int elapsedSeconds_;
    bool showsToneSelector_;
    std::function<void()> onStop_;
    double scale_;
    AnimationClock& clock_;
    QPointer<MLXLLMEngine> mlxEngine_;

    PulseBadgeProfilesToggle toggle_;
    PulseBadgeToneSelector selector_;
    std::optional<BarTip> hovered_;
    std::optional<BarTip> pressed_;
    bool wasRecording_ = true;
    // Transitions: the capsule's size, the content's fade-in, the tip's
    // opacity, the glyph's and the arc's level, the profile dot's entry.
    AnimatedValue width_;
    AnimatedValue height_;
    AnimatedValue contentOpacity_{1.0};
    AnimatedValue tipOpacity_{0.0};
    std::optional<QString> lastTip_;
    AnimatedValue glyphLevel_{0.0};
    AnimatedValue arcLevel_{0.0};
    AnimatedValue dotScale_{0.0};
    double sweepStart_ = 0.0;
    double spinnerStart_ = 0.0;
    QSizeF lastSize_;
    std::unique_ptr<AnimationClock::Timer> frameTimer_;
    QPointer<QMenu> menu_;
};
