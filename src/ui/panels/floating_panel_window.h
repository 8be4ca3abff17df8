#pragma once

#include "ui/indicators/animation.h"
#include "ui/indicators/animation_clock.h"

#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

// A small borderless window that floats above the other windows on every
// desktop. By default it never takes the keyboard focus: the application the
// user dictates into keeps it, also while the window is clicked; where the
// compositor would focus any window it manages (the program's windows on
// XWayland), such a window is unmanaged (override-redirect), placed by the
// program and left out of the focus. A window made with `Focus::takesFocus`
// (the preview, where the user types) is activated by makeKeyAndOrderFront()
// instead, as the answer to the user's last input (the key release or the
// click that ended the dictation), which window managers that prevent focus
// stealing honour. It hosts one content widget, which fills it.
//
// What the desktop shows of it follows the content's own pixels: with a
// compositing manager the window is translucent and fades (its opacity
// animated on the animation clock), and clicks on its empty (transparent)
// parts reach the windows below through an input shape; without one the
// window's shape is cut to the content's drawn pixels, so no black box
// surrounds it, and it shows and hides at once. Both shapes are in device
// pixels: the content is rendered at the window's device pixel ratio (2 at
// 2x scale) and cut from that image. The shapes are taken from
// the content's alpha after every change the content reports (a
// `shapeChanged()` signal, when it has one) and, without compositing, a few
// times a second while the window is shown. Main thread.
class FloatingPanelWindow : public QWidget {
    Q_OBJECT
public:
    enum class Focus { never, takesFocus };
    explicit FloatingPanelWindow(const QSize& size, AnimationClock& clock = AnimationClock::steady(),
                                 Focus focus = Focus::never);
    ~FloatingPanelWindow() override;

    // Makes `content` the window's child filling it (the previous one is
    // deleted); null leaves the window empty.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    // Shows the window at its opacity without activating it, or raises it
    // when it is shown already.
    void orderFront();
    // orderFront() and then the window made the active one (a window of
    // `Focus::takesFocus` only; the others just come to the front).
    void makeKeyAndOrderFront();
    Focus focus() const { return focus_; }
    // Whether the window is left unmanaged (see above).
    bool isUnmanaged() const { return unmanaged_; }
    // The window's opacity, animated from where it stands to `target` over
    // `seconds` (ease-out towards 1, ease-in towards 0). Without compositing
    // it jumps. `finished` runs (from the event loop) once the opacity has
    // reached the target, unless another fade started first.
    void fadeTo(double target, double seconds, std::function<void()> finished = {});
    void setAlpha(double alpha);
    double alpha() const;
    bool isFading() const { return fadeTimer_ != nullptr; }

    // Whether translucency and fades show: a compositing manager runs (asked
    // when the window is made), or what a test set.
    bool isCompositing() const { return compositing_; }
    static void setCompositingForTests(std::optional<bool> compositing);

    // The part of the window the content draws (its pixels of at least half
    // opacity), in the window's device pixels, as last taken; the shapes
    // follow it.
    const QRegion& drawnRegion() const { return drawnRegion_; }

public slots:
    // Takes the shapes from the content's pixels now, or once the event loop
    // gets to it (what the content's reports call).
    void refreshShape();
    void requestShapeRefresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fadeFrame();
    void applyOpacity(double opacity);
    void startShapeRefresh();
    void askForStickinessOnceMapped();
    bool onX11() const;

    AnimationClock& clock_;
    Focus focus_ = Focus::never;
    bool compositing_ = false;
    QPointer<QWidget> content_;
    QMetaObject::Connection contentShape_;
    AnimatedValue alpha_{1.0};
    std::unique_ptr<AnimationClock::Timer> fadeTimer_;
    std::function<void()> fadeFinished_;
    quint64 fadeGeneration_ = 0;
    std::unique_ptr<AnimationClock::Timer> shapeTimer_;
    std::unique_ptr<AnimationClock::Timer> stickyTimer_;
    int stickyTries_ = 0;
    std::unique_ptr<AnimationClock::Timer> activationTimer_;
    int activationTries_ = 0;
    bool unmanaged_ = false;
    QRegion drawnRegion_;
    bool shapeApplied_ = false;
    bool refreshing_ = false;
    bool refreshPending_ = false;
};
