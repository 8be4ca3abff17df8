#include "ui/onboarding/onboarding_panel.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/floating_window.h"
#include "ui/onboarding/onboarding_pages.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <functional>

namespace {

bool onXcb() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

constexpr int kFadeInMs = 200;
constexpr int kFadeOutMs = 150;

// The onboarding window. It keeps the colours of the active window when
// another program is in front, so the flow does not look greyed out while
// the user is in the desktop's settings; the window manager's close is
// taken as the flow's own close button (which asks about the defaults),
// only its owner closes it; and it moves when dragged by its background.
class AlwaysActivePanel : public QWidget {
public:
    AlwaysActivePanel()
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
        setAttribute(Qt::WA_DeleteOnClose);
        keepActiveLook();
    }
    void allowClose() { closable_ = true; }
    // What the title bar's close does while only the owner may close.
    std::function<void()> onCloseAsked;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (!closable_) {
            event->ignore();
            if (onCloseAsked) QTimer::singleShot(0, this, onCloseAsked);
            return;
        }
        QWidget::closeEvent(event);
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) keepActiveLook();
    }
    void mousePressEvent(QMouseEvent* event) override {
        // Only presses no control took reach the window itself.
        if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }

private:
    // The inactive colours are the active ones.
    void keepActiveLook() {
        if (syncing_) return;
        QPalette colours = palette();
        bool differs = false;
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto r = static_cast<QPalette::ColorRole>(role);
            if (colours.brush(QPalette::Inactive, r) == colours.brush(QPalette::Active, r)) continue;
            colours.setBrush(QPalette::Inactive, r, colours.brush(QPalette::Active, r));
            differs = true;
        }
        if (!differs) return;
        syncing_ = true;
        setPalette(colours);
        syncing_ = false;
    }

    bool closable_ = false;
    bool syncing_ = false;
};

}  // namespace

OnboardingPanel& OnboardingPanel::shared() {
    static OnboardingPanel* instance = new OnboardingPanel();  // lives as long as the process
    return *instance;
}

OnboardingPanel::~OnboardingPanel() = default;

bool OnboardingPanel::isVisible() const { return panel_ && !closing_ && panel_->isVisible(); }

bool OnboardingPanel::compositing() const {
    if (compositingOverride_) return *compositingOverride_;
    return onXcb() && FloatingWindow::compositingManagerRunning();
}

void OnboardingPanel::show(AppViewModel* viewModel, std::function<void()> onComplete) {
    if (panel_) {
        // An earlier panel (one closing, or one a caller did not check for)
        // goes at once.
        cancelLevelRestore();
        if (fade_) fade_->stop();
        finishClosing();
    }
    closing_ = false;

    auto* panel = new AlwaysActivePanel;
    panel->setObjectName(QStringLiteral("OnboardingPanel"));
    panel->setWindowTitle(L10n::string(QStringLiteral("onboarding.window.title")));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* flow = new OnboardingV2View(viewModel, std::move(onComplete),
                                      pagesOverride_ ? *pagesOverride_ : programOnboardingPages(), panel);
    layout->addWidget(flow);
    panel_ = panel;
    flow_ = flow;
    panel->installEventFilter(this);

    QPointer<OnboardingV2View> shown(flow);
    panel->onCloseAsked = [shown] {
        if (shown) shown->showApplyDefaultsConfirm();
    };
    connect(flow, &OnboardingV2View::closeRequested, this, [this, shown] {
        if (shown && flow_ == shown) close();
    });
    connect(flow, &OnboardingV2View::pageChanged, this, [this, shown] {
        if (shown && flow_ == shown) fitToFlow();
    });
    fitToFlow();

    if (onXcb()) FloatingWindow::makeSticky(panel->winId());
    const bool fades = compositing();
    panel->setWindowOpacity(fades ? 0.0 : 1.0);
    panel->show();
    bringToFront();

    QPointer<QWidget> guard(panel);
    QTimer::singleShot(0, this, [this, guard, fades] {
        if (!guard || guard != panel_ || closing_) return;
        // Centred once the window manager has placed it.
        panel_->setProperty("onboardingFitted", false);
        fitToFlow();
        if (!fades) return;
        auto* fadeIn = new QPropertyAnimation(panel_, "windowOpacity", panel_);
        fadeIn->setDuration(kFadeInMs);
        fadeIn->setEasingCurve(QEasingCurve::OutCubic);
        fadeIn->setStartValue(panel_->windowOpacity());
        fadeIn->setEndValue(1.0);
        fade_ = fadeIn;
        fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

void OnboardingPanel::fitToFlow() {
    if (!panel_ || !flow_) return;
    QScreen* screen = panel_->screen() ? panel_->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // The title bar the window manager adds; until it has framed the
    // window, the style's guess.
    int frameHeight = panel_->frameGeometry().height() - panel_->height();
    if (frameHeight <= 0 && onXcb()) frameHeight = panel_->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, panel_);
    frameHeight = std::max(0, frameHeight);
    frameHeight_ = frameHeight;

    int width = std::max(kWidth, flow_->minimumContentWidth());
    if (area.isValid()) width = std::min(width, area.width());
    int height = std::max(kHeight, flow_->heightForContent(width));
    // Taller than the screen: the page scrolls instead.
    if (area.isValid()) height = std::min(height, area.height() - frameHeight);

    const bool fitted = panel_->property("onboardingFitted").toBool();
    QSize size(width, height);
    // It grows where a page needs more, and does not shrink back on the
    // next page while it stays open (but never past the screen).
    if (fitted) size = size.expandedTo(panel_->size());
    if (area.isValid()) size = size.boundedTo(QSize(area.width(), area.height() - frameHeight));
    if (fitted && size == panel_->size()) return;
    const QPoint centre = fitted ? panel_->frameGeometry().center() : (area.isValid() ? area.center() : QPoint());
    panel_->setFixedSize(size);
    panel_->setProperty("onboardingFitted", true);
    if (!area.isValid()) return;
    QRect frame(QPoint(), QSize(size.width(), size.height() + frameHeight));
    frame.moveCenter(centre);
    // Kept on the screen.
    frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width() + 1)));
    frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1)));
    panel_->move(frame.topLeft());
}

bool OnboardingPanel::eventFilter(QObject* watched, QEvent* event) {
    // Framed by the window manager: the title bar's height is known now.
    if (watched == panel_ && (event->type() == QEvent::Move || event->type() == QEvent::Show) && !closing_) {
        const int frameHeight = panel_->frameGeometry().height() - panel_->height();
        if (frameHeight > 0 && frameHeight != frameHeight_) {
            QPointer<QWidget> guard(panel_);
            QTimer::singleShot(0, this, [this, guard] {
                if (!guard || guard != panel_) return;
                panel_->setProperty("onboardingFitted", false);
                fitToFlow();
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

void OnboardingPanel::close() {
    if (!panel_ || closing_) return;
    cancelLevelRestore();
    closing_ = true;
    if (fade_) fade_->stop();
    if (!compositing()) {
        finishClosing();
        return;
    }
    auto* fadeOut = new QPropertyAnimation(panel_, "windowOpacity", panel_);
    fadeOut->setDuration(kFadeOutMs);
    fadeOut->setEasingCurve(QEasingCurve::InCubic);
    fadeOut->setStartValue(panel_->windowOpacity());
    fadeOut->setEndValue(0.0);
    QPointer<QWidget> fading(panel_);
    connect(fadeOut, &QPropertyAnimation::finished, this, [this, fading] {
        // Only the panel that faded; a new one shown since stays.
        QTimer::singleShot(0, this, [this, fading] {
            if (fading && fading == panel_) finishClosing();
        });
    });
    fade_ = fadeOut;
    fadeOut->start(QAbstractAnimation::DeleteWhenStopped);
}

void OnboardingPanel::finishClosing() {
    closing_ = false;
    if (!panel_) return;
    QWidget* panel = panel_;
    panel_ = nullptr;
    flow_ = nullptr;
    static_cast<AlwaysActivePanel*>(panel)->allowClose();
    panel->close();  // deletes itself
}

void OnboardingPanel::bringToFront() {
    if (!panel_) return;
    panel_->raise();
    panel_->activateWindow();
}

bool OnboardingPanel::isFloating() const { return panel_ && panel_->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

void OnboardingPanel::setFloating(bool floating) {
    if (!panel_ || isFloating() == floating) return;
    // Changing a window's flags takes it off the screen: show it again.
    const bool shown = panel_->isVisible();
    const QPoint position = panel_->pos();
    panel_->setWindowFlag(Qt::WindowStaysOnTopHint, floating);
    if (onXcb()) FloatingWindow::makeSticky(panel_->winId());
    panel_->move(position);
    if (shown) panel_->show();
}

void OnboardingPanel::lowerTemporarily() {
    if (!panel_ || closing_) return;
    setFloating(false);
    panel_->lower();
    cancelLevelRestore();
    // Whichever comes first brings the panel back; the other is then dropped.
    becomeActive_ = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) restoreLevel();
    });
    if (!restoreTimer_) {
        restoreTimer_ = new QTimer(this);
        restoreTimer_->setSingleShot(true);
        connect(restoreTimer_, &QTimer::timeout, this, &OnboardingPanel::restoreLevel);
    }
    restoreTimer_->start(fallbackMs_);
}

void OnboardingPanel::restoreLevel() {
    setFloating(true);
    bringToFront();
    cancelLevelRestore();
}

void OnboardingPanel::cancelLevelRestore() {
    if (becomeActive_) disconnect(becomeActive_);
    becomeActive_ = {};
    if (restoreTimer_) restoreTimer_->stop();
}

void OnboardingPanel::relaunch(AppViewModel* viewModel) {
    if (!viewModel) return;
    OnboardingPanel& onboarding = shared();
    if (onboarding.panel() && onboarding.isVisible()) {
        onboarding.bringToFront();
        return;
    }
    QPointer<AppViewModel> model = viewModel;
    onboarding.show(viewModel, [model] {
        if (model) model->completeOnboarding();
        // Finishing again usually leaves the state as it was (idle), which
        // closes nothing by itself.
        OnboardingPanel::shared().close();
    });
}
