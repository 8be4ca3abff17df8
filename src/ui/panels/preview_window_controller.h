#pragma once

#include "platform/workspace.h"

#include <QObject>
#include <QPointer>

#include <optional>

class AppViewModel;
class PreviewWindow;
class QScreen;

// Owns the floating preview panel: a window that stays above the others and
// hosts PreviewWindow. Showing it remembers the application the user was
// working in (unless that is this program), so the focus can go back there.
class PreviewWindowController : public QObject {
    Q_OBJECT
public:
    static PreviewWindowController& shared();

    // Shows (building or reusing) the panel for the controller, centred on
    // `screen` (none: the primary screen), and gives it the focus. Never fails.
    void show(AppViewModel* viewModel, QScreen* screen = nullptr);
    // Closes the panel and forgets it and the remembered application;
    // nothing when no panel is shown.
    void hide();
    bool isShown() const;

    QWidget* panel() const { return panel_; }
    PreviewWindow* view() const;
    const std::optional<RunningApplication>& previousActiveApp() const { return previousActiveApp_; }

private:
    PreviewWindowController() = default;
    ~PreviewWindowController() override;

    QPointer<QWidget> panel_;
    QPointer<PreviewWindow> view_;
    QPointer<AppViewModel> viewModel_;
    std::optional<RunningApplication> previousActiveApp_;
};
