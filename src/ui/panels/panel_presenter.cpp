/*
 * Puts one presenter interface in front of the panels by forwarding each call to a panel's shared
 * instance. It keeps no state of its own, so whether the preview is visible is asked of its window
 * controller rather than remembered here. The recording indicator, the permissions card and the
 * notice all go through the same panel object.
 */
#include "ui/panels/panel_presenter.h"

#include "ui/panels/review_prompt_panel.h"
#include "ui/panels/whats_new_panel.h"
#include "ui/panels/preview_window_controller.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QWidget>

void PanelPresenter::showPreview(AppViewModel* viewModel, QScreen* screen) {
    PreviewWindowController::shared().show(viewModel, screen);
}

void PanelPresenter::hidePreview() { PreviewWindowController::shared().hide(); }

bool PanelPresenter::isPreviewVisible() const { return PreviewWindowController::shared().isShown(); }

QCoro::Task<bool> PanelPresenter::dismissPreviewAndRestoreFocus(std::optional<RunningApplication> target) {
    // The target is moved on because nothing here needs it afterwards; the caller gets the window
    // controller's own answer.
    const bool activated = co_await PreviewWindowController::shared().dismissAndRestoreFocus(std::move(target));
    co_return activated;
}

void PanelPresenter::showRecordingIndicator(AppViewModel* viewModel) { RecordingIndicatorPanel::shared().show(viewModel); }

void PanelPresenter::hideRecordingIndicator() { RecordingIndicatorPanel::shared().hide(); }

void PanelPresenter::showPermissionsNeeded(AppViewModel* viewModel) {
    RecordingIndicatorPanel::shared().showPermissionsNeeded(viewModel);
}

void PanelPresenter::showDictationNotice(AppViewModel* viewModel) { RecordingIndicatorPanel::shared().showNotice(viewModel); }

void PanelPresenter::showWhatsNew() { WhatsNewPanel::shared().show(); }

void PanelPresenter::showReviewPrompt() { ReviewPromptPanel::shared().show(); }
