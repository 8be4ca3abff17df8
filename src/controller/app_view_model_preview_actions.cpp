// The controller's side of the preview's actions: the views call
// PreviewSession (preview()) for them; the controller makes it and keeps
// the undo stack of the dictation under way.

#include "controller/app_view_model.h"
#include "controller/preview_session.h"

void AppViewModel::makePreviewSession() {
    previewSession_ = std::make_unique<PreviewSession>(*this);
}

void AppViewModel::pushTransformation(const std::shared_ptr<Dictation>& dictation,
                                      TextTransformation::Operation operation, const QString& textBefore) {
    // A result that comes back for a dictation that has ended belongs to no
    // preview: the next dictation's undo must not restore it.
    if (isStale(dictation)) return;
    QList<TextTransformation> stack = transformationStack_;
    stack.append({operation, textBefore});
    setTransformationStack(std::move(stack));
}
