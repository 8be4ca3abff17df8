#pragma once

#include "controller/dictation_services.h"

// What the controller shows, through the program's panels: the preview
// window (PreviewWindowController). The recording indicators join here.
class PanelPresenter : public DictationPresenter {
public:
    void showPreview(AppViewModel* viewModel, QScreen* screen) override;
    void hidePreview() override;
    bool isPreviewVisible() const override;
    QCoro::Task<bool> dismissPreviewAndRestoreFocus(std::optional<RunningApplication> target) override;
};
