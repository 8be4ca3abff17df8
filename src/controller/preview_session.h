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

class AppViewModel;
class PublishedState;

// What the preview window asks of the controller while a dictation waits in
// it: cancel, translate (the request the preview runs, and its result),
// proofread, and the undo stack that every text-changing step feeds. The
// text, its undo stack and the state stay the controller's published state;
// the session keeps the translation request. Owned by the controller; the
// preview reaches it as AppViewModel::preview().
class PreviewSession {
public:
    // The controller whose text, undo stack and dictation the session
    // changes, and the published state (the state, the error) it moves.
    PreviewSession(AppViewModel& controller, PublishedState& published);

    // Drops the dictation waiting in the preview: the panel closes, nothing
    // is pasted or stored, the text, its undo steps and any translation
    // request go. Only while previewing.
    void cancelPreview();
    // Asks the preview to translate `text` into the language of
    // `languageCode`: the text is kept as the pending original and a new
    // configuration (a new id) is published. An empty text asks nothing; a
    // later request replaces an earlier one.
    void requestTranslation(const QString& text, const QString& languageCode);
    // The preview's translation of `request` has finished: the text it
    // started from becomes one undo step and the translation the text.
    // A result for any other request than the one published (an earlier
    // request, or one a cancel or a paste ended) is dropped: false.
    bool applyTranslationResult(const QString& translatedText, const QUuid& request);
    // Proofreads the preview's text on the foundation model (line by line
    // when it has several lines). The result becomes the text, with the
    // text given as one undo step, only when the controller's text has not
    // changed while the proofread ran (an edit arriving, a translation, a
    // cancel); otherwise it is dropped. A failure is published as the error
    // and changes nothing. Never throws.
    QCoro::Task<> proofreadFromPreview(QString text);
    // One undo step: the operation and the whole text before it. The stack
    // keeps the newest 10.
    void pushTransformation(TextTransformation::Operation operation, const QString& textBefore);
    // The preview's undo: takes the newest step off the stack and puts its
    // text back; false when there is none.
    bool undoLastTransformation();
    // The preview's translation request ends (a cancel, a paste).
    void clearTranslationRequest();
    // The translation the preview is asked to run; none when none is.
    const std::optional<TranslationService::TranslationConfiguration>& translationConfiguration() const {
        return translationConfiguration_;
    }
    // The text the requested translation started from, until its result.
    const std::optional<QString>& pendingTranslationOriginal() const { return pendingTranslationOriginal_; }

private:
    void setTranslationConfiguration(std::optional<TranslationService::TranslationConfiguration> configuration);

    AppViewModel& vm_;
    PublishedState& published_;
    std::optional<TranslationService::TranslationConfiguration> translationConfiguration_;
    std::optional<QString> pendingTranslationOriginal_;
};
