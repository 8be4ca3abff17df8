#pragma once

#include "platform/workspace.h"
#include "ui/indicators/animation_clock.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AppViewModel;
class DesktopApplications;
class FloatingPanelWindow;
class PreviewWindow;
class QScreen;

// Owns the floating preview panel: a borderless window above the others, on
// every desktop, that hosts one of the two preview views and takes the
// keyboard focus when it is shown (typing goes to its editor).
//
// Which view follows the recording indicator's stored style, read at each
// show: the dark `PulsePreviewWindow`, placed where the indicator sits (the
// indicator's placement grid, 20 points from the edges), for the pulse badge
// or a stored style that names no style; `PreviewWindow`, centred on the
// screen, for every other style. A new panel is ordered front transparent,
// then placed and faded in (0.2 s, ease-out) on the next turn of the event
// loop; hide() fades it out (0.15 s, ease-in) and closes it at the end.
// Fades show only where a compositing manager runs; elsewhere they are
// instant and the panel is cut to its rounded card by an X shape.
//
// A show while a panel is there (shown or still fading out) keeps that panel
// and its view, edits included: it is made opaque at once, placed again by
// the current style's rule, raised and activated; the fade-out's close is
// cancelled. Showing notes the application that was in front, unless it is
// this program; dismissAndRestoreFocus() hands the focus back to it.
// Main thread.
class PreviewWindowController : public QObject {
    Q_OBJECT
public:
    enum class Kind { standard, pulse };

    static PreviewWindowController& shared();
    // A controller over its own desktop and clock (tests).
    explicit PreviewWindowController(std::shared_ptr<DesktopApplications> desktop,
                                     AnimationClock& clock = AnimationClock::steady(), QObject* parent = nullptr);
    ~PreviewWindowController() override;

    // Shows the preview for the controller on `screen` (none: the primary
    // screen), building the panel or reusing the one there. Never fails.
    void show(AppViewModel* viewModel, QScreen* screen = nullptr);
    // Closes the panel at once (no fade), forgets it and the noted
    // application, then activates `target` or else the noted application and
    // waits 150 ms for it to come to the front. True when an application was
    // asked to come and could be; false at once when no panel is there.
    QCoro::Task<bool> dismissAndRestoreFocus(std::optional<RunningApplication> target);
    // Fades the panel out and closes it; no application is activated and the
    // noted one is forgotten. Nothing when no panel is there.
    void hide();

    FloatingPanelWindow* panel() const;
    PreviewWindow* view() const;
    // The kind of the panel there; none without one.
    std::optional<Kind> kind() const;
    // A panel is there and on screen (also while it fades out).
    bool isShown() const;
    bool isFadingOut() const { return fadingOut_; }
    const std::optional<RunningApplication>& previousActiveApp() const { return previousActiveApp_; }

    // The preview kind of a stored indicator style string.
    static Kind kindForStoredStyle(const QString& storedStyle);
    // Where the pulse preview's top-left corner goes: the indicator's grid
    // for the stored position (read anew at each call; one that names no
    // position is bottom centre) on the screen's visible area.
    static QPoint indicatorPositionOrigin(QScreen* screen, const QSize& panelSize);
    static QPoint indicatorPositionOrigin(const QRect& visibleFrame, const QSize& panelSize);
    // The top-left corner that centres `size` in the visible area.
    static QPoint centredOrigin(const QRect& visibleFrame, const QSize& size);

    static constexpr int kMinimumWidth = 450;
    static constexpr double kFadeInSeconds = 0.2;
    static constexpr double kFadeOutSeconds = 0.15;
    static constexpr int kFocusSettleMs = 150;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PreviewWindowController();
    void place(QScreen* screen, Kind kind);
    void fitPanelToView();
    void forget();

    std::shared_ptr<DesktopApplications> desktop_;
    AnimationClock& clock_;
    QPointer<FloatingPanelWindow> panel_;
    QPointer<PreviewWindow> view_;
    QPointer<QScreen> screen_;
    Kind kind_ = Kind::standard;
    bool fadingOut_ = false;
    std::optional<RunningApplication> previousActiveApp_;
};
