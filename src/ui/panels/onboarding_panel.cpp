/*
 * Builds the welcome window afresh on every show and moves it between two stacking states, above
 * the other windows or behind them. The guarded pointer panel_ is the shared state: it is null
 * when no window exists, and the stacking methods then leave windows alone. Lowering arms two
 * triggers, the application becoming active and a timer; both lead to restoreLevel, which disarms
 * them through cancelLevelRestore.
 */
#include "ui/panels/onboarding_panel.h"

#include "core/l10n.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

OnboardingPanel& OnboardingPanel::shared() {
    static OnboardingPanel* instance = new OnboardingPanel();  // lives as long as the process
    return *instance;
}

OnboardingPanel::~OnboardingPanel() = default;

bool OnboardingPanel::isVisible() const { return panel_ && panel_->isVisible(); }

void OnboardingPanel::show(AppViewModel* viewModel, std::function<void()> onComplete) {
    Q_UNUSED(viewModel);  // the later steps of the flow read the controller
    if (panel_) close();
    onComplete_ = std::move(onComplete);

    auto* panel = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);
    panel->setObjectName(QStringLiteral("OnboardingPanel"));
    panel->setWindowTitle(L10n::string(QStringLiteral("onboarding.window.title")));
    // The window has no parent to delete it, so closing it must; its labels, button and layouts go
    // with it.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFixedSize(500, 620);

    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(40, 48, 40, 32);
    auto* title = new QLabel(L10n::string(QStringLiteral("onboarding.welcome.title")));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.8);
    title->setFont(font);
    auto* message = new QLabel(L10n::string(QStringLiteral("onboarding.welcome.message")));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    auto* start = new QPushButton(L10n::string(QStringLiteral("onboarding.get_started")));
    start->setObjectName(QStringLiteral("onboardingGetStarted"));
    start->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(start);
    buttons->addStretch(1);
    // Spare height is shared 1:2, so 300 spare pixels put about 100 above the title and 200 below
    // the message.
    layout->addStretch(1);
    layout->addWidget(title);
    layout->addSpacing(12);
    layout->addWidget(message);
    layout->addStretch(2);
    layout->addLayout(buttons);

    connect(start, &QPushButton::clicked, this, [this] {
        // The completion decides what follows (the delegate then closes the
        // panel); a copy, since it may show a new flow while it runs.
        const auto complete = onComplete_;
        if (complete) complete();
    });

    panel_ = panel;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), panel->size());
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    panel->show();
    bringToFront();
}

void OnboardingPanel::close() {
    if (!panel_) return;
    cancelLevelRestore();
    QWidget* panel = panel_;
    // Cleared before closing because deletion on close is deferred: until the event loop runs, the
    // pointer would still name the dying window.
    panel_ = nullptr;
    panel->close();
}

void OnboardingPanel::bringToFront() {
    if (!panel_) return;
    panel_->raise();
    panel_->activateWindow();
}

// Read from the window's own flags, so there is no second record to keep in step.
bool OnboardingPanel::isFloating() const { return panel_ && panel_->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

void OnboardingPanel::setFloating(bool floating) {
    if (!panel_ || isFloating() == floating) return;
    // Changing a window's flags takes it off the screen: show it again.
    const bool shown = panel_->isVisible();
    panel_->setWindowFlag(Qt::WindowStaysOnTopHint, floating);
    if (shown) panel_->show();
}

void OnboardingPanel::lowerTemporarily() {
    if (!panel_) return;
    setFloating(false);
    // Must follow setFloating, whose renewed show could put the window in front again.
    panel_->lower();
    // Needed before connecting: becomeActive_ holds one handle, and overwriting a live one would
    // leave a connection nobody can drop. A second call thus also restarts the full wait.
    cancelLevelRestore();
    // Whichever comes first brings the panel back; the other is then dropped.
    becomeActive_ = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) restoreLevel();
    });
    // Created and connected once, then reused, so a timeout calls restoreLevel a single time
    // however often the panel was lowered.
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
    // Both guards matter on the first call, when no connection or timer exists yet.
    if (becomeActive_) disconnect(becomeActive_);
    becomeActive_ = {};
    if (restoreTimer_) restoreTimer_->stop();
}
