#pragma once

#include "base/app_state.h"
#include "controller/dictation_notice.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/permissions_needed_indicator.h"

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>

#include <memory>
#include <optional>

class AppViewModel;
class DictationNoticeCard;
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
//
// The notice card (showNotice()) tells why a dictation failed or a start was
// refused, in place of the indicator: the controller publishes the notice
// and its presenter calls showNotice(). The panel takes the card's size. A
// failure's card stays 12 s, a refusal's 6 s, and while the pointer is over
// it, until 4 s after it left; a click on it or Escape closes it sooner (Escape is taken from the other applications only while a
// failure's card shows and no dictation runs, so the keyboard focus never
// moves and Escape keeps cancelling a dictation under way). A refusal shown
// over the processing of the earlier dictation gives the panel back to that
// dictation's indicator when it ends. A hide() while a card shows (the
// dictation it came with ending, pasted or cancelled) leaves it to its time;
// a new recording replaces it at once.
class RecordingIndicatorPanel : public QObject {
    Q_OBJECT
public:
    enum class Content { indicator, permissions, notice };
    // What the notice card's buttons do; none: performNoticeAction.
    using NoticeActionHandler = std::function<void(DictationNotice::Action, const DictationNotice&)>;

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
    // Shows the controller's dictationNotice() as the notice card, in place
    // of whatever the panel shows; nothing when there is none.
    void showNotice(AppViewModel* viewModel);
    // Closes the notice card (Escape, a click, its time).
    void dismissNotice();
    // The card shown, while the panel shows one.
    DictationNoticeCard* noticeCard() const;
    // Whether Escape is taken from the other applications for the card now.
    bool isEscapeTakenForNotice() const { return noticeEscapeGrab_ != 0; }
    void setNoticeActionHandler(NoticeActionHandler handler) { noticeActionHandler_ = std::move(handler); }
    // The ways out, as the program does them: the chosen engine's model
    // download window, the settings' engine page, the settings, the kept
    // recording shown in the file manager.
    static void performNoticeAction(DictationNotice::Action action, const DictationNotice& notice);

    // Fades the panel out and lets it go; a notice card stays for its time
    // (dismissNotice() closes it).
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
    // area (where the window manager publishes one, in device pixels, taken
    // to the screen's points), else Qt's available geometry.
    static QRect visibleFrame(QScreen* screen);

    static constexpr int kWidth = 360;
    static constexpr int kHeight = 160;
    static constexpr double kFailureNoticeSeconds = 12.0;
    static constexpr double kRefusalNoticeSeconds = 6.0;
    static constexpr double kNoticeAfterHoverSeconds = 4.0;

private:
    void tearDown();
    void present(QWidget* view, Content kind, QSize size = QSize(kWidth, kHeight));
    void endNotice();
    void releaseNoticeEscape();
    // Takes Escape for a failure's card while no dictation runs, else lets it go.
    void updateNoticeEscape(const AppState& state);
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
    // The notice card: its kind, its time, its Escape grab, and whether the
    // earlier dictation's indicator comes back after it.
    std::optional<DictationNotice::Kind> noticeKind_;
    std::unique_ptr<AnimationClock::Timer> noticeTimer_;
    int noticeEscapeGrab_ = 0;
    bool returnToIndicatorAfterNotice_ = false;
    NoticeActionHandler noticeActionHandler_;
};
