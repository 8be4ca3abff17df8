#include "ui/panels/preview_window_controller.h"

#include "controller/app_view_model.h"
#include "controller/dictation_services.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/preview_window.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QtMath>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>

namespace {

bool sameIdentifier(const std::optional<QString>& a, const QString& own) { return a && *a == own; }

}  // namespace

PreviewWindowController& PreviewWindowController::shared() {
    static PreviewWindowController* instance = new PreviewWindowController();  // lives as long as the process
    return *instance;
}

PreviewWindowController::PreviewWindowController() : PreviewWindowController(DesktopApplications::system()) {}

PreviewWindowController::PreviewWindowController(std::shared_ptr<DesktopApplications> desktop, AnimationClock& clock,
                                                 QObject* parent)
    : QObject(parent), desktop_(std::move(desktop)), clock_(clock) {}

PreviewWindowController::~PreviewWindowController() { delete panel_.data(); }

FloatingPanelWindow* PreviewWindowController::panel() const { return panel_; }

PreviewWindow* PreviewWindowController::view() const { return view_; }

std::optional<PreviewWindowController::Kind> PreviewWindowController::kind() const {
    return panel_ ? std::optional<Kind>(kind_) : std::nullopt;
}

bool PreviewWindowController::isShown() const { return panel_ && panel_->isVisible(); }

PreviewWindowController::Kind PreviewWindowController::kindForStoredStyle(const QString& storedStyle) {
    const std::optional<RecordingIndicatorStyle> style = recordingIndicatorStyleFromRawValue(storedStyle);
    return !style || *style == RecordingIndicatorStyle::pulseBadge ? Kind::pulse : Kind::standard;
}

QPoint PreviewWindowController::indicatorPositionOrigin(const QRect& visibleFrame, const QSize& panelSize) {
    // The indicator's own rule, so that the preview opens where it was.
    return RecordingIndicatorPanel::origin(RecordingIndicatorStyleManager::shared().selectedPositionRawValue(),
                                           visibleFrame, panelSize);
}

QPoint PreviewWindowController::indicatorPositionOrigin(QScreen* screen, const QSize& panelSize) {
    return indicatorPositionOrigin(RecordingIndicatorPanel::visibleFrame(screen), panelSize);
}

QPoint PreviewWindowController::centredOrigin(const QRect& visibleFrame, const QSize& size) {
    const QRectF frame(visibleFrame);
    return QPoint(qRound(frame.center().x() - size.width() / 2.0), qRound(frame.center().y() - size.height() / 2.0));
}

void PreviewWindowController::place(QScreen* screen, Kind kind) {
    if (!panel_) return;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;  // no screen at all: the panel stays where it is
    screen_ = screen;
    const QSize size = panel_->size();
    panel_->move(kind == Kind::pulse ? indicatorPositionOrigin(screen, size)
                                      : centredOrigin(RecordingIndicatorPanel::visibleFrame(screen), size));
}

void PreviewWindowController::fitPanelToView() {
    if (!panel_ || !view_) return;
    // The view is 480 wide; its height is what its rows need at that width.
    view_->ensurePolished();
    if (QLayout* layout = view_->layout()) layout->activate();
    // The fitting size: the layout's, within the view's own limits (its fixed width).
    const QSize hint = view_->sizeHint().expandedTo(view_->minimumSize()).boundedTo(view_->maximumSize());
    const int width = std::max(kMinimumWidth, hint.width());
    int height = view_->hasHeightForWidth() ? std::max(hint.height(), view_->heightForWidth(width)) : hint.height();
    // Never taller than the screen: the card's rows scroll then.
    QScreen* screen = screen_ ? screen_.data() : QGuiApplication::primaryScreen();
    if (screen) height = std::min(height, RecordingIndicatorPanel::visibleFrame(screen).height());
    const QSize size(width, height);
    if (panel_->size() == size) return;
    const QRect before = panel_->geometry();
    panel_->setFixedSize(size);
    // A panel that grew (a banner, the translation's row) stays inside the
    // screen it was placed on.
    if (screen_ && panel_->isVisible()) {
        const QRectF frame(RecordingIndicatorPanel::visibleFrame(screen_));
        const QPointF at = clampedIntoFrame(QPointF(before.topLeft()), frame, QSizeF(size));
        panel_->move(at.toPoint());
    }
    panel_->requestShapeRefresh();
}

bool PreviewWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::LayoutRequest) {
        QPointer<PreviewWindowController> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) self->fitPanelToView();
        });
    }
    return QObject::eventFilter(watched, event);
}

void PreviewWindowController::show(AppViewModel* viewModel, QScreen* screen) {
    // A panel for another controller is not reused.
    if (panel_ && view_ && view_->viewModel() != viewModel) forget();

    // The application in front, unless it is this program (which leaves the
    // noted one as it was); none in front forgets it.
    const std::optional<RunningApplication> frontmost = desktop_->frontmostApplication();
    if (!frontmost) previousActiveApp_.reset();
    else if (!sameIdentifier(frontmost->bundleIdentifier, desktop_->ownBundleIdentifier())) previousActiveApp_ = frontmost;

    const Kind kind = kindForStoredStyle(RecordingIndicatorStyleManager::shared().selectedStyleRawValue());

    if (panel_) {
        // The same panel and view: edits survive; a fade-out under way ends
        // here, and its close with it (setAlpha() cancels the fade's end).
        fadingOut_ = false;
        panel_->setAlpha(1.0);
        // Placed by the rule of the style chosen now; the view stays the one it is.
        place(screen, kind);
        panel_->makeKeyAndOrderFront();
        if (view_) view_->focusEditor();
        return;
    }

    kind_ = kind;
    PreviewWindow* view =
        kind == Kind::pulse ? new PulsePreviewWindow(viewModel) : new PreviewWindow(viewModel);
    auto* panel = new FloatingPanelWindow(QSize(kMinimumWidth, 1), clock_, FloatingPanelWindow::Focus::takesFocus);
    panel->setObjectName(kind == Kind::pulse ? QStringLiteral("PulsePreviewPanel") : QStringLiteral("PreviewPanel"));
    panel->setWindowTitle(QStringLiteral("Murmela"));
    if (kind == Kind::pulse) panel->setPalette(PulsePreviewWindow::darkPalette());
    panel->setContent(view);
    panel_ = panel;
    view_ = view;
    fadingOut_ = false;
    view->installEventFilter(this);
    // Cancel takes the panel away also where the controller is in no
    // preview to cancel (it then leaves its state alone).
    connect(view, &PreviewWindow::cancelRequested, this, [this, view] {
        if (view_ == view) hide();
    });
    fitPanelToView();

    panel->setAlpha(0.0);
    panel->makeKeyAndOrderFront();
    // Placed and faded in once this turn of the event loop is over.
    QPointer<FloatingPanelWindow> shown = panel;
    QPointer<QScreen> target = screen;
    QPointer<PreviewWindowController> self(this);
    const bool screenGiven = screen != nullptr;
    QTimer::singleShot(0, panel, [self, shown, target, screenGiven] {
        // A hide() since (before this turn came) is not undone by a fade-in.
        if (!self || !shown || self->panel_ != shown || self->fadingOut_) return;
        // A screen that went away meanwhile counts as none given.
        self->place(screenGiven ? target.data() : nullptr, self->kind_);
        shown->fadeTo(1.0, kFadeInSeconds);
        if (self->view_) self->view_->appear();
    });
}

void PreviewWindowController::forget() {
    FloatingPanelWindow* panel = panel_;
    panel_ = nullptr;
    view_ = nullptr;
    screen_ = nullptr;
    fadingOut_ = false;
    previousActiveApp_.reset();
    if (!panel) return;
    panel->hide();
    panel->deleteLater();
}

QCoro::Task<bool> PreviewWindowController::dismissAndRestoreFocus(std::optional<RunningApplication> target) {
    if (!panel_) co_return false;
    const std::optional<RunningApplication> application = target ? target : previousActiveApp_;
    forget();
    if (!application) co_return false;
    const bool asked = desktop_->activate(*application);
    // Time for the window manager to bring it to the front before the caller pastes.
    co_await QCoro::sleepFor(std::chrono::milliseconds(kFocusSettleMs));
    co_return asked;
}

void PreviewWindowController::hide() {
    if (!panel_) return;
    // The noted application is forgotten with the panel, at the fade's end.
    fadingOut_ = true;
    QPointer<FloatingPanelWindow> faded = panel_;
    QPointer<PreviewWindowController> self(this);
    panel_->fadeTo(0.0, kFadeOutSeconds, [self, faded] {
        // Only the panel this fade faded: a show since kept it (and cancelled
        // this end), a panel built since is not this fade's to close.
        if (!self || !faded || self->panel_ != faded || !self->fadingOut_) return;
        self->forget();
    });
}
