#pragma once

#include "ui/settings/add_rule_sheet.h"
#include "ui/settings/language_model_download_prompt.h"
#include "ui/settings/profile_model_download_sheet.h"

#include <QObject>
#include <QPointer>

class AppViewModel;
class TextProcessingService;

// Tells the user when a rewrite kept the dictation as said because the local
// language model could not be had: it observes the text service's
// rewriteNeedsModelDownload(), and when it rises asks (once at a time)
// whether to download the model of the settings, with its size
// (LanguageModelDownloadPrompt), then puts the flag back down. A model on
// disk that could not be opened is told with the engine's message, and the
// button tries again. Accepting opens the download sheet, which loads (and
// so downloads) the model and offers to switch profiles off instead;
// declining downloads nothing and leaves everything as it is.
//
// Main thread. The prompt comes after the rewrite has returned, never
// inside it, and with a controller only once its dictation has ended (the
// controller idle): a window that took the keyboard before the paste would
// take the dictation's text instead of the application it was meant for.
class RewriteModelDownloadPrompter : public QObject {
    Q_OBJECT
public:
    // `services`: the rules engine (switched off from the sheet), the
    // engine settings (the model) and the local model engine. `dictations`:
    // the controller whose dictation must have ended first (none: at once).
    RewriteModelDownloadPrompter(TextProcessingService& service, ProfileEditorServices services,
                                 AppViewModel* dictations = nullptr, QObject* parent = nullptr);
    ~RewriteModelDownloadPrompter() override;

    LanguageModelDownloadPrompt* prompt() const { return prompt_; }
    ProfileModelDownloadSheet* downloadSheet() const { return sheet_; }

private:
    void stateChanged();
    void present();
    void openDownloadSheet(MLXModelChoice model);

    bool dictationUnderWay() const;

    TextProcessingService& service_;
    ProfileEditorServices services_;
    QPointer<AppViewModel> dictations_;
    int observer_ = -1;
    bool presentScheduled_ = false;
    QPointer<LanguageModelDownloadPrompt> prompt_;
    QPointer<ProfileModelDownloadSheet> sheet_;
};
