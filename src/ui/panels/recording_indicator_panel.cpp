/*
 * Runs one floating window that holds a recording indicator, a permissions card or a notice about
 * a dictation. Unless a shown view can be reused, each entry point clears the old one with
 * tearDown(), builds its own and hands it to present(), which places the window and fades it in.
 * State changes, timers and clicks later lead to hide(), which fades the window out and then drops
 * it. content_ says what the window holds and isHiding_ whether it is leaving. subscription_
 * numbers the state connection, so calls queued for an earlier one are ignored.
 */
#include "ui/panels/recording_indicator_panel.h"

#include "controller/app_view_model.h"
#include "platform/floating_window.h"
#include "profiles/app_rules_engine.h"
#include "core/async.h"
#include "core/notification_center.h"
#include "platform/file_manager.h"
#include "platform/global_keys.h"
#include "ui/panels/dictation_notice_card.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/indicator_panel_content.h"
#include "ui/kit/settings_section.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QtMath>

namespace {

constexpr double kFadeInSeconds = 0.2;
constexpr double kFadeOutSeconds = 0.2;
constexpr double kAutoDismissSeconds = 15.0;
constexpr double kRecheckInterval = 0.2;

bool onXcb() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

RecordingIndicatorPanel& RecordingIndicatorPanel::shared() {
    static RecordingIndicatorPanel* panel = new RecordingIndicatorPanel;  // lives as long as the process
    return *panel;
}

RecordingIndicatorPanel::RecordingIndicatorPanel(AnimationClock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

RecordingIndicatorPanel::~RecordingIndicatorPanel() {
    // Not from inside one of the panel's own events: the window goes now.
    delete panel_.data();
    tearDown();
}

FloatingPanelWindow* RecordingIndicatorPanel::panel() const { return panel_; }

QWidget* RecordingIndicatorPanel::hostedView() const { return panel_ ? panel_->content() : nullptr; }

// ---- Building and tearing down ---------------------------------------------------

void RecordingIndicatorPanel::tearDown() {
    autoDismiss_.reset();
    noticeTimer_.reset();
    releaseNoticeEscape();
    noticeKind_.reset();
    returnToIndicatorAfterNotice_ = false;
    activationWatch_.reset();
    disconnect(stateConnection_);
    stateConnection_ = {};
    // Disconnecting does not recall queued calls already posted. They carry the old number, say 5,
    // find 6 here and do nothing.
    ++subscription_;
    content_.reset();
    isHiding_ = false;
    if (panel_) {
        FloatingPanelWindow* window = panel_;
        // panel_ is cleared first, so a fade still running on this window sees that it is no
        // longer current and leaves it alone. The window is deleted later because this may be
        // called from inside one of its own events.
        panel_ = nullptr;
        window->setContent(nullptr);
        window->hide();
        window->deleteLater();
    }
    // The permissions card was built on a raw pointer to this model, so the model goes after the
    // window has let go of its content.
    permissionsModel_.reset();
}

// Expects tearDown() to have run, as panel_ is overwritten without a look at a former window.
// position() needs panel_ set, and the opacity is zero before the window comes to the front, so it
// does not flash up ahead of the fade.
void RecordingIndicatorPanel::present(QWidget* view, Content kind, QSize size) {
    auto* window = new FloatingPanelWindow(size, clock_);
    window->setObjectName(QStringLiteral("RecordingIndicatorPanel"));
    window->setWindowTitle(QStringLiteral("Murmela"));
    window->setContent(view);
    panel_ = window;
    content_ = kind;
    isHiding_ = false;
    position();
    window->setAlpha(0.0);
    window->orderFront();
    window->fadeTo(1.0, kFadeInSeconds);
}

QRect RecordingIndicatorPanel::visibleFrame(QScreen* screen) {
    if (!screen) return QRect();
    if (onXcb()) {
        if (const std::optional<QRect> area = FloatingWindow::workArea()) {
            // The work area is in the X server's pixels; a scaled screen keeps
            // its origin and divides the rest by its pixel ratio.
            const QRect geometry = screen->geometry();
            const qreal ratio = screen->devicePixelRatio();
            const QPoint origin = geometry.topLeft();
            const QRect native(origin, QSize(qRound(geometry.width() * ratio), qRound(geometry.height() * ratio)));
            const QRect visible = native.intersected(*area);
            if (!visible.isEmpty()) {
                // Start edges round up and end edges round down, which keeps the result clear of
                // reserved strips. A 1536 x 864 screen at ratio 1.25 is 1920 x 1080 native; a work
                // area starting at 31 gives a top of 31 / 1.25 = 24.8, so 25, and one ending at
                // 1080 gives 864.
                const QPoint topLeft(origin.x() + qCeil((visible.left() - origin.x()) / ratio),
                                     origin.y() + qCeil((visible.top() - origin.y()) / ratio));
                const QPoint end(origin.x() + qFloor((visible.left() + visible.width() - origin.x()) / ratio),
                                 origin.y() + qFloor((visible.top() + visible.height() - origin.y()) / ratio));
                // `end` lies one past the last point, while this QRect constructor takes the last
                // point itself: an end of 864 becomes a bottom of 863.
                return QRect(topLeft, end - QPoint(1, 1)).intersected(geometry);
            }
        }
    }
    return screen->availableGeometry();
}

QPoint RecordingIndicatorPanel::origin(const QString& storedPosition, const QRect& frame, const QSize& size) {
    const IndicatorPosition position =
        indicatorPositionFromRawValue(storedPosition).value_or(IndicatorPosition::bottomCenter);
    const QPointF at = placeInFrame(position, QRectF(frame), QSizeF(size));
    return QPoint(qRound(at.x()), qRound(at.y()));
}

void RecordingIndicatorPanel::position() {
    if (!panel_) return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
    if (!screen) return;  // no screen: the panel stays where it is
    panel_->move(origin(RecordingIndicatorStyleManager::shared().selectedPositionRawValue(), visibleFrame(screen),
                        panel_->size()));
}

// ---- The recording indicator ------------------------------------------------------

void RecordingIndicatorPanel::show(AppViewModel* viewModel) {
    // An indicator already fading out is not revived; it is torn down and a fresh one built.
    if (panel_ && content_ == Content::indicator && !isHiding_) {
        panel_->orderFront();
        return;
    }
    tearDown();
    viewModel_ = viewModel;
    if (viewModel) {
        // States arrive from the event loop, after the work that changed them,
        // the current one first; each only while this very subscription stands.
        const quint64 subscription = ++subscription_;
        stateConnection_ = connect(
            viewModel, &AppViewModel::stateChanged, this,
            [this, subscription](const AppState& state) {
                if (subscription == subscription_) handleState(state);
            },
            Qt::QueuedConnection);
        // The connection reports only later changes, so the present state is sent separately. A
        // show() in a state other than recording or transcribing therefore ends in hide() once the
        // event loop delivers it.
        const AppState current = viewModel->state();
        QMetaObject::invokeMethod(
            this,
            [this, subscription, current] {
                if (subscription == subscription_) handleState(current);
            },
            Qt::QueuedConnection);
    }
    QPointer<RecordingIndicatorPanel> self(this);
    const auto onTap = [self] {
        if (!self || !self->viewModel_) return;
        self->viewModel_->stopRecordingAndTranscribe();
    };
    auto* view = new RecordingIndicatorWrapperView(viewModel, RecordingIndicatorStyleManager::shared(),
                                                   AppRulesEngine::shared(), onTap, clock_);
    present(view, Content::indicator);
}

// Through recording, transcribing and injecting the panel stays, swaps its view and then fades
// out, since injecting falls through to hide().
void RecordingIndicatorPanel::handleState(const AppState& state) {
    if (state == AppState::recording) return;
    if (state == AppState::transcribing) {
        if (!isDrawnInIntegratedBar(RecordingIndicatorStyleManager::shared().resolvedStyle())) switchToProcessing();
        return;
    }
    hide();
}

void RecordingIndicatorPanel::switchToProcessing() {
    if (!panel_ || !viewModel_) return;
    // The panel keeps its frame, place and opacity: only the hosted view changes.
    const RecordingIndicatorStyle style = RecordingIndicatorStyleManager::shared().resolvedStyle();
    // content_ stays `indicator`, by which showNotice() knows that a refusal came over a running
    // dictation's indicator.
    panel_->setContent(new ProcessingIndicatorWrapperView(viewModel_, style, clock_));
}

void RecordingIndicatorPanel::hide() {
    // noticeKind_ tells the two uses apart. While it is set, a hide() only cancels the indicator's
    // return; endNotice() clears it first, so its own call gets past this test and fades the card.
    if (panel_ && content_ == Content::notice && noticeKind_ && !isHiding_) {
        // The dictation the notice came with is over (pasted, cancelled): the
        // notice stays for its time, and no indicator comes back after it.
        returnToIndicatorAfterNotice_ = false;
        return;
    }
    autoDismiss_.reset();
    noticeTimer_.reset();
    releaseNoticeEscape();
    noticeKind_.reset();
    returnToIndicatorAfterNotice_ = false;
    activationWatch_.reset();
    disconnect(stateConnection_);
    stateConnection_ = {};
    ++subscription_;
    if (!panel_) {
        content_.reset();
        permissionsModel_.reset();
        isHiding_ = false;
        return;
    }
    // content_ and the permissions model stay until the fade ends, since the card is still on
    // screen; isHiding_ keeps the show methods from reusing it.
    isHiding_ = true;
    QPointer<FloatingPanelWindow> faded = panel_;
    QPointer<RecordingIndicatorPanel> self(this);
    panel_->fadeTo(0.0, kFadeOutSeconds, [self, faded] {
        // A panel built since (a show during the fade) is not this fade's to close.
        if (!self || !faded || self->panel_ != faded) return;
        FloatingPanelWindow* window = self->panel_;
        self->panel_ = nullptr;
        window->setContent(nullptr);
        window->hide();
        window->deleteLater();
        self->content_.reset();
        self->permissionsModel_.reset();
        self->isHiding_ = false;
    });
}

// ---- The permissions card -----------------------------------------------------------

QList<PermissionsNeededIndicator::Permission> RecordingIndicatorPanel::missingPermissions() const {
    QList<PermissionsNeededIndicator::Permission> missing;
    // Without a view model the list is empty, which activationNoticed() takes as nothing missing
    // and closes the card.
    if (!viewModel_) return missing;
    if (!viewModel_->microphoneAuthorized()) missing << PermissionsNeededIndicator::Permission::microphone;
    if (!viewModel_->accessibilityTrusted()) missing << PermissionsNeededIndicator::Permission::accessibility;
    return missing;
}

void RecordingIndicatorPanel::showPermissionsNeeded(AppViewModel* viewModel) {
    if (!viewModel) return;
    const QPointer<AppViewModel> previous = viewModel_;
    // missingPermissions() reads viewModel_, so the new one is put in place for the question and
    // taken back when nothing is missing.
    viewModel_ = viewModel;
    const QList<PermissionsNeededIndicator::Permission> missing = missingPermissions();
    if (missing.isEmpty()) {
        viewModel_ = previous;  // nothing changes
        return;
    }
    if (panel_ && content_ == Content::permissions && !isHiding_) {
        permissionsModel_->setMissing(missing);
        panel_->orderFront();
        // The full time starts again: a card shown at 0 s and refreshed at 10 s closes at 25 s.
        restartAutoDismiss();
        return;
    }
    tearDown();
    viewModel_ = viewModel;
    permissionsModel_ = std::make_unique<PermissionsNeededModel>(missing);
    QPointer<RecordingIndicatorPanel> self(this);
    auto* card = new PermissionsNeededIndicator(
        permissionsModel_.get(),
        [self] {
            if (!self) return;
            const QPointer<AppViewModel> model = self->viewModel_;
            self->hide();
            // The application answers with its permissions and onboarding panel.
            if (model) model->setState(AppState::needsPermissions, true);
        },
        [self] {
            if (self) self->hide();
        });
    present(card, Content::permissions);
    restartAutoDismiss();
    startActivationObservers();
}

void RecordingIndicatorPanel::restartAutoDismiss() {
    autoDismiss_ = clock_.schedule(kAutoDismissSeconds, false, [this] { hide(); });
}

void RecordingIndicatorPanel::startActivationObservers() {
    // Forgets the check made for an earlier card, so the first activation is looked at right away.
    lastPermissionsCheck_.reset();
    activationWatch_ = std::make_unique<QObject>();
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, activationWatch_.get(), [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) activationNoticed();
    });
    if (onXcb()) FloatingWindow::observeActiveWindow(activationWatch_.get(), [this] { activationNoticed(); });
}

void RecordingIndicatorPanel::activationNoticed() {
    if (content_ != Content::permissions || isHiding_) return;
    const double now = clock_.now();
    // Both observers can report the same change of window. After a check at 10.0 s a report at
    // 10.15 s is dropped and one at 10.25 s is checked; a dropped report is not made up for later.
    if (lastPermissionsCheck_ && now - *lastPermissionsCheck_ <= kRecheckInterval) return;
    lastPermissionsCheck_ = now;
    const QList<PermissionsNeededIndicator::Permission> missing = missingPermissions();
    if (missing.isEmpty()) {
        hide();
        return;
    }
    // Only the list changes here; the 15 s timer runs on.
    permissionsModel_->setMissing(missing);
}

// ---- The notice card -------------------------------------------------------------------

DictationNoticeCard* RecordingIndicatorPanel::noticeCard() const {
    if (content_ != Content::notice || !panel_) return nullptr;
    return qobject_cast<DictationNoticeCard*>(panel_->content());
}

void RecordingIndicatorPanel::showNotice(AppViewModel* viewModel) {
    if (!viewModel || !viewModel->dictationNotice()) return;
    const DictationNotice notice = *viewModel->dictationNotice();
    const AppState state = viewModel->state();
    const bool processing = state == AppState::transcribing || state == AppState::injecting;
    // A refusal over the earlier dictation's indicator gives the panel back to it.
    const bool overIndicator = panel_ && !isHiding_ &&
                               (content_ == Content::indicator ||
                                (content_ == Content::notice && returnToIndicatorAfterNotice_));
    // Worked out before tearDown(), which clears content_, panel_ and the flag. A second refusal
    // over a first one inherits its return, since the indicator itself is already gone by then.
    const bool returnAfter = notice.kind == DictationNotice::Kind::refused && overIndicator && processing;
    tearDown();
    viewModel_ = viewModel;
    noticeKind_ = notice.kind;
    returnToIndicatorAfterNotice_ = returnAfter;

    QPointer<RecordingIndicatorPanel> self(this);
    auto* card = new DictationNoticeCard(
        notice,
        [self](DictationNotice::Action action) {
            if (!self) return;
            // The shown notice and the handler are copied before the card is dismissed, and the
            // action runs last, so it does not depend on the card still being there.
            const DictationNotice shown = self->noticeCard() ? self->noticeCard()->notice() : DictationNotice();
            const NoticeActionHandler handler = self->noticeActionHandler_;
            self->dismissNotice();
            if (handler) handler(action, shown);
            else performNoticeAction(action, shown);
        },
        [self] {
            if (self) self->dismissNotice();
        });
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    // Leaves 40 points of the screen's width free but does not go below the standard width: 1920
    // gives 1880, while 380 would give 340 and gets 360.
    const int maxWidth = screen ? std::max(kWidth, visibleFrame(screen).width() - 40) : 640;
    present(card, Content::notice, DictationNoticeCard::preferredPanelSize(notice, maxWidth));
    noticeTimer_ = clock_.schedule(
        notice.kind == DictationNotice::Kind::failed ? kFailureNoticeSeconds : kRefusalNoticeSeconds, false,
        [this] { endNotice(); });
    // The card stays while the pointer is over it, and a moment after it left.
    connect(card, &DictationNoticeCard::hoverChanged, this, [this](bool over) {
        if (content_ != Content::notice || isHiding_) return;
        // Leaving sets a new time instead of resuming the old: if the pointer leaves a failure's
        // card 3 s after it appeared, the card closes at 7 s, not 12 s.
        if (over) noticeTimer_.reset();
        else noticeTimer_ = clock_.schedule(kNoticeAfterHoverSeconds, false, [this] { endNotice(); });
    });

    // Escape closes a failure's card, taken from the other applications
    // (which keep the focus) only while no dictation runs: during one it
    // stays the dictation's cancel key. The states that follow decide.
    if (notice.kind == DictationNotice::Kind::failed) {
        // A refusal's card follows no states; endNotice() asks for the state when its time is up.
        const quint64 subscription = ++subscription_;
        stateConnection_ = connect(
            viewModel, &AppViewModel::stateChanged, this,
            [this, subscription](const AppState& now) {
                if (subscription == subscription_) updateNoticeEscape(now);
            },
            Qt::QueuedConnection);
        updateNoticeEscape(state);
    }
}

void RecordingIndicatorPanel::updateNoticeEscape(const AppState& state) {
    const bool dictationRuns =
        state == AppState::recording || state == AppState::transcribing || state == AppState::injecting;
    // An empty noticeKind_ also differs from `failed`, so the key is let go when no notice is
    // left.
    if (dictationRuns || content_ != Content::notice || noticeKind_ != DictationNotice::Kind::failed) {
        releaseNoticeEscape();
        return;
    }
    if (noticeEscapeGrab_ || !onXcb() || !GlobalKeys::shared().isAvailable()) return;
    QPointer<RecordingIndicatorPanel> self(this);
    noticeEscapeGrab_ = GlobalKeys::shared().grabKey(KeySyms::escape, {ModifierFlags(0)}, [self](bool isPress) {
        if (self && isPress) self->dismissNotice();
    });
}

void RecordingIndicatorPanel::releaseNoticeEscape() {
    // Zero means no grab, so this may be called at any time and more than once.
    if (!noticeEscapeGrab_) return;
    GlobalKeys::shared().ungrabKey(noticeEscapeGrab_);
    noticeEscapeGrab_ = 0;
}

void RecordingIndicatorPanel::dismissNotice() {
    if (content_ != Content::notice || isHiding_) return;
    // Closing the card by hand gives up the indicator's return, which the timer running out keeps.
    returnToIndicatorAfterNotice_ = false;
    endNotice();
}

void RecordingIndicatorPanel::endNotice() {
    if (content_ != Content::notice) return;
    noticeTimer_.reset();
    releaseNoticeEscape();
    // Asked anew, as the dictation may have moved on while the card showed. Only transcribing
    // counts here, though showNotice() also took injecting as processing.
    const bool giveBack = returnToIndicatorAfterNotice_ && viewModel_ &&
                          viewModel_->state() == AppState::transcribing;
    // Must come before hide(), which otherwise leaves the card standing.
    noticeKind_.reset();
    returnToIndicatorAfterNotice_ = false;
    // show() builds the recording view first; its queued state, transcribing, then swaps in the
    // processing view unless the style is drawn in the integrated bar.
    if (giveBack) {
        // The earlier dictation still runs: its indicator again.
        show(viewModel_);
        return;
    }
    hide();
}

void RecordingIndicatorPanel::performNoticeAction(DictationNotice::Action action, const DictationNotice& notice) {
    switch (action) {
    case DictationNotice::Action::downloadModel:
        NotificationCenter::defaultCenter().post(QStringLiteral("openWindow_model-download"));
        return;
    case DictationNotice::Action::chooseEngine: openSettingsWindow(SettingsSection::engine); return;
    case DictationNotice::Action::openSettings: NotificationCenter::defaultCenter().post(QStringLiteral("openSettings")); return;
    case DictationNotice::Action::showRecording:
        if (!notice.keptRecording) return;
        // The file manager answers on the bus: off the main thread.
        [](QString path) -> QCoro::Task<> {
            // `path` is a parameter, not a capture: the coroutine keeps its own copy, while the
            // lambda object does not outlive the statement that calls it. Nothing waits for the
            // task, and the outcome is dropped.
            QCoro::Task<FileManager::RevealOutcome> reveal =
                async::onWorkerPool([path] { return FileManager::revealItems({path}); });
            co_await reveal;
        }(*notice.keptRecording);
        return;
    }
}
