#pragma once

#include "ui/settings/add_rule_sheet.h"
#include "ui/settings/language_model_download_prompt.h"
#include "ui/settings/profile_model_download_sheet.h"

#include <QObject>
#include <QPointer>

class AppViewModel;
class TextProcessingService;

// Asks before the local language model is downloaded where no page asks:
//
// - A rewrite kept the dictation as said because the model could not be
//   had: it observes the text service's rewriteNeedsModelDownload(), and
//   when it rises asks whether to download the model of the settings, with
//   its size, then puts the flag back down. A model on disk that could not
//   be opened is told with the engine's message, and the button tries again.
//   Declining downloads nothing and leaves profiles as they are.
// - Profiles were switched on from elsewhere than a profiles page on
//   screen (the quick settings), with a default action that needs the model
//   and the model not on disk: the same question as the page's; declining
//   switches profiles back off.
//
// - A proofread, the automatic correction or the quick settings asked the
//   system model while it was not on disk: it observes the service's
//   systemModelNeedsDownload() and asks the same, for proofreading, with
//   its size (also over the preview, whose Proofread asked); declining
//   downloads nothing, and cancelling the download leaves profiles alone.
//
// Accepting opens the download sheet, which loads (and so downloads) the
// model and offers to switch profiles off instead. One question at a time.
//
// Main thread. The question comes after the rewrite has returned, never
// inside it, and with a controller only once its dictation has ended (the
// controller idle): a window that took the keyboard before the paste would
// take the dictation's text instead of the application it was meant for.
class LanguageModelDownloadPrompter : public QObject {
    Q_OBJECT
public:
    // `services`: the rules engine, the engine settings (the model) and the
    // local model engine. `dictations`: the controller whose dictation must
    // have ended first (none: at once).
    LanguageModelDownloadPrompter(TextProcessingService& service, ProfileEditorServices services,
                                  AppViewModel* dictations = nullptr, QObject* parent = nullptr);
    ~LanguageModelDownloadPrompter() override;

    LanguageModelDownloadPrompt* prompt() const { return prompt_; }
    ProfileModelDownloadSheet* downloadSheet() const { return sheet_; }

private:
    void serviceStateChanged();
    void profilesSwitched(bool enabled);
    void presentRewriteQuestion();
    void presentProofreadQuestion();
    void askForProfiles();
    void openDownloadSheet(MLXModelChoice model,
                           ProfileModelDownloadSheet::Purpose purpose = ProfileModelDownloadSheet::Purpose::profiles);
    bool dictationUnderWay() const;

    TextProcessingService& service_;
    ProfileEditorServices services_;
    QPointer<AppViewModel> dictations_;
    int observer_ = -1;
    bool presentScheduled_ = false;
    bool lastSeenEnabled_ = false;
    bool profilesQuestionPending_ = false;
    QPointer<LanguageModelDownloadPrompt> prompt_;
    QPointer<ProfileModelDownloadSheet> sheet_;
};
