// The controller's side of the preview's actions: PreviewSession does the
// work, the controller routes the commands to it.

#include "controller/app_view_model.h"
#include "controller/app_view_model_preview_host.h"

void AppViewModel::makePreviewSession() {
    previewHost_ = std::make_unique<PreviewHost>(*this);
    previewSession_ = std::make_unique<PreviewSession>(*previewHost_);
}

void AppViewModel::pushTransformation(TextTransformation::Operation operation, const QString& textBefore) {
    previewSession_->pushTransformation(operation, textBefore);
}

bool AppViewModel::undoLastTransformation() { return previewSession_->undoLastTransformation(); }

void AppViewModel::cancelPreview() { previewSession_->cancelPreview(); }

void AppViewModel::clearTranslationRequest() { previewSession_->clearTranslationRequest(); }

void AppViewModel::requestTranslation(const QString& text, const QString& languageCode) {
    previewSession_->requestTranslation(text, languageCode);
}

bool AppViewModel::applyTranslationResult(const QString& translatedText, const QUuid& request) {
    return previewSession_->applyTranslationResult(translatedText, request);
}

QCoro::Task<> AppViewModel::proofreadFromPreview(QString text) {
    return previewSession_->proofreadFromPreview(std::move(text));
}

const std::optional<TranslationService::TranslationConfiguration>& AppViewModel::translationConfiguration() const {
    return previewSession_->translationConfiguration();
}

const std::optional<QString>& AppViewModel::pendingTranslationOriginal() const {
    return previewSession_->pendingTranslationOriginal();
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
