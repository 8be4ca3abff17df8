#include "ui/panels/preview_window_controller.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "ui/panels/preview_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

PreviewWindowController& PreviewWindowController::shared() {
    static PreviewWindowController* instance = new PreviewWindowController();  // lives as long as the process
    return *instance;
}

PreviewWindowController::~PreviewWindowController() = default;

bool PreviewWindowController::isShown() const { return panel_ && panel_->isVisible(); }

void PreviewWindowController::show(AppViewModel* viewModel, QScreen* screen) {
    const auto frontmost = Workspace::frontmostApplication();
    if (frontmost && frontmost->bundleIdentifier != std::optional<QString>(Workspace::ownBundleIdentifier()))
        previousActiveApp_ = frontmost;

    // A panel built for another controller is not reused, nor one that was
    // closed (it deletes itself).
    if (panel_ && (viewModel_ != viewModel || !panel_->isVisible())) {
        if (panel_->isVisible()) panel_->close();
        panel_ = nullptr;
    }
    if (!panel_) {
        auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        panel->setObjectName(QStringLiteral("PreviewPanel"));
        panel->setWindowTitle(L10n::string(QStringLiteral("Transcription")));
        panel->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(panel);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        auto* view = new PreviewWindow(viewModel);
        layout->addWidget(view);
        panel_ = panel;
        view_ = view;
        viewModel_ = viewModel;
        // The panel going away by itself (its buttons close it) forgets the
        // application as hide() does.
        connect(panel, &QObject::destroyed, this, [this, panel] {
            if (!panel_ || panel_.data() == panel) previousActiveApp_.reset();
        });
    }

    QWidget* panel = panel_;
    panel->adjustSize();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), panel->size());
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void PreviewWindowController::hide() {
    if (!panel_) return;
    QWidget* panel = panel_;
    panel_ = nullptr;
    view_ = nullptr;
    previousActiveApp_.reset();
    panel->close();
}

PreviewWindow* PreviewWindowController::view() const { return view_; }
