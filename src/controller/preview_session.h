#pragma once

#include "base/app_state.h"
#include "base/talvo_error.h"
#include "controller/controller_types.h"
#include "llm/translation_service.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

#include <qcoro/qcorotask.h>

class DictationPresenter;

// What the preview window asks of the controller while a dictation waits in
// it: cancel, translate (the request the preview runs, and its result),
// proofread, and the undo stack that every text-changing step feeds. The
// text, its undo stack and the state stay the controller's published state;
// the session keeps the translation request. Owned by the controller.
class PreviewSession {
public:
    // What the session asks of the controller.
    class Host {
    public:
        virtual ~Host() = default;
        // The object whose lifetime bounds the session's awaits.
        virtual QObject* lifetime() = 0;
        virtual AppState state() const = 0;
        virtual void setState(const AppState& state) = 0;
        virtual void setTranscription(std::optional<QString> text) = 0;
        // Counts every change of the text.
        virtual quint64 transcriptionRevision() const = 0;
        virtual const QList<TextTransformation>& transformationStack() const = 0;
        virtual void setTransformationStack(QList<TextTransformation> stack) = 0;
        virtual void setError(std::optional<TalvoError> error) = 0;
        virtual DictationPresenter& presenter() const = 0;
        // Lets go of the dictation under way, when there is one.
        virtual void forgetCurrentDictation() = 0;
        virtual std::optional<QString> effectiveTranscriptionContext() const = 0;
        // The translation the preview is asked to run changed.
        virtual void translationConfigurationChanged() = 0;
    };

    explicit PreviewSession(Host& host);

    // AppViewModel's preview actions, of the same names.
    void cancelPreview();
    void requestTranslation(const QString& text, const QString& languageCode);
    bool applyTranslationResult(const QString& translatedText, const QUuid& request);
    QCoro::Task<> proofreadFromPreview(QString text);
    void pushTransformation(TextTransformation::Operation operation, const QString& textBefore);
    bool undoLastTransformation();
    // The preview's translation request ends (a cancel, a paste).
    void clearTranslationRequest();
    const std::optional<TranslationService::TranslationConfiguration>& translationConfiguration() const {
        return translationConfiguration_;
    }
    const std::optional<QString>& pendingTranslationOriginal() const { return pendingTranslationOriginal_; }

private:
    void setTranslationConfiguration(std::optional<TranslationService::TranslationConfiguration> configuration);

    Host& host_;
    std::optional<TranslationService::TranslationConfiguration> translationConfiguration_;
    std::optional<QString> pendingTranslationOriginal_;
};
