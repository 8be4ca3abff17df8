#pragma once

#include "controller/dictation_services.h"

// What the controller shows, through the program's panels: the preview
// window (PreviewWindowController) and the floating recording indicator with
// its permissions and notice cards (RecordingIndicatorPanel), and the
// what's-new panel (WhatsNewPanel) and the review prompt (ReviewPromptPanel).
class PanelPresenter : public DictationPresenter {
public:
    void showPreview(AppViewModel* viewModel, QScreen* screen) override;
    void hidePreview() override;
    bool isPreviewVisible() const override;
    QCoro::Task<bool> dismissPreviewAndRestoreFocus(std::optional<RunningApplication> target) override;
    void showRecordingIndicator(AppViewModel* viewModel) override;
    void hideRecordingIndicator() override;
    void showPermissionsNeeded(AppViewModel* viewModel) override;
    void showDictationNotice(AppViewModel* viewModel) override;
    void showWhatsNew() override;
    void showReviewPrompt() override;
};
