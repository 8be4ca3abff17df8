#pragma once

#include "base/app_state.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/permissions_needed_indicator.h"

#include <QObject>
#include <QPointer>
#include <QRect>

#include <memory>
#include <optional>

class AppViewModel;
class FloatingPanelWindow;
class QScreen;

// Owns the small floating panel (360 x 160) that shows the recording
// indicator while the user dictates. The controller calls show() when a
// recording begins, showPermissionsNeeded() when its permission gate fails
// and hide() when it cancels; everything else follows the controller's
// published state: on `transcribing` the panel swaps to the processing twin
// for the styles drawn on their own (the integrated bar shows the processing
// phase itself), and any state but recording and transcribing fades it out.
//
// The panel is placed on the screen under the pointer at the stored
// position, inside the screen's visible area (its geometry less the
// desktop's work area). It fades in over 0.2 s (ease-out) and out over 0.2 s
// (ease-in) where a compositing manager runs, and shows and hides at once
// where none does. A panel built while another one fades out replaces it at
// once; the old fade's end then finds a different panel and leaves it be.
//
// The permissions card closes by itself 15 s after it was shown or last
// refreshed, or when a re-check (each time another window becomes active,
// at most once per 0.2 s) finds nothing missing; otherwise the re-check
// updates its list. Timers run on the animation clock (monotonic); nothing
// runs while no panel is shown. Main thread.
class RecordingIndicatorPanel : public QObject {
    Q_OBJECT
public:
    enum class Content { indicator, permissions };

    static RecordingIndicatorPanel& shared();
    // A panel controller on its own clock (tests drive a manual one).
    explicit RecordingIndicatorPanel(AnimationClock& clock = AnimationClock::steady(), QObject* parent = nullptr);
    ~RecordingIndicatorPanel() override;

    // Shows the recording indicator, or brings the shown one to the front.
    void show(AppViewModel* viewModel);
    // Shows the permissions card when the microphone or the accessibility
    // permission is missing (as the controller sees them); nothing when both
    // are granted.
    void showPermissionsNeeded(AppViewModel* viewModel);
    // Fades the panel out and lets it go.
    void hide();

    FloatingPanelWindow* panel() const;
    std::optional<Content> content() const { return content_; }
    PermissionsNeededModel* permissionsModel() const { return permissionsModel_.get(); }
    bool isHiding() const { return isHiding_; }
    // The view the panel hosts (recording, processing or permissions content).
    QWidget* hostedView() const;

    // A window of the desktop became active: the permissions card checks
    // again (the desktop's notices and the program's own activation call it).
    void activationNoticed();

    // The panel's origin for the stored position on a screen whose visible
    // area is `visibleFrame`.
    static QPoint origin(const QString& storedPosition, const QRect& visibleFrame, const QSize& size);
    // The visible area of a screen: its geometry less the desktop's work
    // area (where the window manager publishes one), else Qt's available
    // geometry.
    static QRect visibleFrame(QScreen* screen);

    static constexpr int kWidth = 360;
    static constexpr int kHeight = 160;

private:
    void tearDown();
    void present(QWidget* view, Content kind);
    void position();
    void handleState(const AppState& state);
    void switchToProcessing();
    QList<PermissionsNeededIndicator::Permission> missingPermissions() const;
    void restartAutoDismiss();
    void startActivationObservers();

    AnimationClock& clock_;
    QPointer<FloatingPanelWindow> panel_;
    QMetaObject::Connection stateConnection_;
    quint64 subscription_ = 0;
    QPointer<AppViewModel> viewModel_;
    std::unique_ptr<AnimationClock::Timer> autoDismiss_;
    std::optional<Content> content_;
    std::unique_ptr<PermissionsNeededModel> permissionsModel_;
    std::unique_ptr<QObject> activationWatch_;
    std::optional<double> lastPermissionsCheck_;
    bool isHiding_ = false;
};
