#pragma once

#include "base/debug_logger.h"
#include "controller/controller_types.h"
#include "controller/dictation.h"
#include "controller/dictation_correction.h"
#include "controller/dictation_notice.h"
#include "engines/transcription_engine.h"
#include "text/delivery_chain.h"
#include "text/text_cleanup_chain.h"

#include <QDateTime>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AppViewModel;
class PublishedState;

// One dictation from the release of the key to the paste, step by step in
// the order it runs:
//
//   [1/7]   stop the recorder, resume the media, the silence test
//   [2/7]   an engine: the resident fallback for a cold Parakeet, else the
//           pending swap awaited and the engine initialised
//   [3/7]   the transcription
//   [4/7]   the language check, and one retry with the language forced
//   [4.5/7] clean-up (special tokens, fillers, stutters), the caret context,
//           the history copy of the recording, voice commands
//   [5/7]   auto-translation
//   [6/7]   auto-correction before the preview
//   [6.5/7] the user's vocabulary
//           casing and French spacing
//   [7/7]   the preview, or the paste (inject(), in dictation_injection.cpp)
//           and the end of the session
//
// The text's steps from the clean-up to the sentence end are the stages of
// the DeliveryChain (text/delivery_chain.h), in its order; the pipeline runs
// each stage where its own work ends, and fills the language-model hooks
// with its DictationCorrection's translation and corrections.
//
// Each step takes and returns values; what the paste and the history need
// travels in the Dictation. The awaits of the road's steps go through
// guarded() (dictation_guard.h), which ends the road once the controller is
// gone; a few inside a step (the resident fallback's transcription, the
// paste through the injector, the model question of a failure) check the
// controller's lifetime themselves right after. Three are plain: the
// engine's transcription, the forced-language retry and the transcript
// file's write; what follows them in their step touches only the dictation
// and the flow log (whose logger outlives the controller) until the caller's
// guarded() looks. Before it touches the state, the error, the history or
// the paste, the pipeline asks the controller whether the dictation is still
// its current one and not cancelled. It moves the published state (state,
// step, progress, notice) it is given, and uses the controller's dictation
// services and parts (the engine's life, the preview) as the controller's
// friend. Main thread; owned by the controller.
//
// Each dictation ends only its own flow-log session and resumes only its
// own media pause, once.
class DictationPipeline {
public:
    DictationPipeline(AppViewModel& controller, PublishedState& published);

    // The whole road after the stop, up to the end of the session.
    QCoro::Task<> run(std::shared_ptr<Dictation> dictation);

    // The paste of a finished text for `dictation` (the direct road of
    // step 7, the preview's insert, a paste from the history): correction
    // before the paste, numbers, focus, sentence end, history, paste. True
    // when the text was pasted or, in file-only mode, written.
    QCoro::Task<bool> inject(std::shared_ptr<Dictation> dictation, QString text, bool normalizeNumbers);

private:
    // The flow log of the dictations: the environment's logger, which
    // outlives the controller (a step may log after the controller is gone).
    DebugLogger& logger() const;
    void flowLog(const QString& message, const LogSource& source = LogSource::current()) const;
    void flowLogTimed(const QString& message, const QDateTime& since,
                      const LogSource& source = LogSource::current()) const;
    // The transcription language the user chose ("auto" for none).
    QString selectedLanguage() const;

    // The engine this dictation asks for.
    struct EngineChoice {
        std::optional<EngineType> pinned;
        std::optional<QString> variant;
        EngineType type = EngineType::fluidAudio;
    };
    // The raw transcript after the deterministic clean-up.
    struct CleanText {
        QString raw;
        std::optional<QString> language;  // of the clean-up, casing and spacing
        QString text;
        bool engineWritesCasing = true;
    };
    // The text on its way, and its segments when voice commands made breaks.
    using Draft = DeliveryChain::Draft;

    void open(Dictation& dictation);
    QCoro::Task<QString> stopRecorder(std::shared_ptr<Dictation> dictation);
    EngineChoice chooseEngine() const;
    QCoro::Task<std::optional<TranscriptionResult>> transcribeWithResidentFallback(std::shared_ptr<Dictation> dictation,
                                                                                  EngineChoice choice, QString audio);
    QCoro::Task<std::shared_ptr<TranscriptionEngine>> readyEngine(std::shared_ptr<Dictation> dictation,
                                                                  EngineChoice choice);
    QCoro::Task<TranscriptionResult> transcribe(std::shared_ptr<Dictation> dictation,
                                                std::shared_ptr<TranscriptionEngine> engine, QString audio);
    QCoro::Task<TranscriptionResult> checkLanguage(TranscriptionResult result, QString audio);
    QCoro::Task<> finish(std::shared_ptr<Dictation> dictation, TranscriptionResult result);
    CleanText cleanUp(Dictation& dictation, const TranscriptionResult& result) const;
    QCoro::Task<> readCaretContext(std::shared_ptr<Dictation> dictation);
    void keepForHistory(Dictation& dictation, const QString& cleaned);
    QCoro::Task<std::optional<Draft>> compose(std::shared_ptr<Dictation> dictation, CleanText clean);
    QCoro::Task<Draft> translate(std::shared_ptr<Dictation> dictation, Draft draft);
    QCoro::Task<Draft> correctBeforePreview(std::shared_ptr<Dictation> dictation, Draft draft);
    // The flow log's lines of the chain's deterministic steps before the preview.
    void logStep(const DeliveryChain::Outcome& outcome, bool capitalizeStart) const;
    QCoro::Task<> deliver(std::shared_ptr<Dictation> dictation, QString finalText);

    // The ends of a dictation.
    // Before its text is delivered: logs `line`, closes the session as
    // failed, removes the recording and, when `announced`, plays "Basso"
    // and returns to idle.
    void abort(const std::shared_ptr<Dictation>& dictation, const QString& line, bool announced,
               const LogSource& source);
    // A dictation that ended in `failure` with the engine it chose: the
    // recording kept where its speech may be lost, the failure told in plain
    // words through the controller's notice, idle.
    QCoro::Task<> endWithError(std::shared_ptr<Dictation> dictation, std::exception_ptr failure, EngineChoice choice);
    // The end of a dictation whose speech gave no text: `notice` published,
    // "Basso", idle.
    void endUntranscribed(const std::shared_ptr<Dictation>& dictation, DictationNotice notice);
    // The end of a silent recording: nothing transcribed, the user told that
    // nothing was heard, "Basso", idle.
    void endSilent(const std::shared_ptr<Dictation>& dictation);
    // What the user is told when the engine found no words in a recording.
    DictationNotice wordlessNotice(const Dictation& dictation, EngineType engine, std::optional<QString> kept) const;
    // The language (its name and locale) of a failure that says no engine
    // serves the language the dictation was in; none for other failures.
    std::optional<QString> unservedLanguage(const TranscriptionError& error) const;
    // Moves the recording into the application's "untranscribed" folder
    // (private); its new path, its old one when it could not be moved, none
    // when there is no recording.
    std::optional<QString> keepRecording(const QString& path) const;
    void endSession(const std::shared_ptr<Dictation>& dictation, const QString& finalText, bool pasted,
                    double injectionDuration);

    // The paste's own steps (dictation_injection.cpp): inject() itself,
    // which gives up quietly once the controller is gone.
    QCoro::Task<bool> paste(std::shared_ptr<Dictation> dictation, QString text, bool normalizeNumbers);
    QCoro::Task<QString> correctBeforeInjection(std::shared_ptr<Dictation> dictation, QString text);
    QCoro::Task<bool> storeInHistory(std::shared_ptr<Dictation> dictation, QString finalText);
    QCoro::Task<bool> bringTargetToFront(std::shared_ptr<Dictation> dictation);
    // The chain's settings at the paste: the numbers' language, and whether
    // the text continues a sentence (text after the caret, or a raw
    // transcript that began as a fragment).
    DeliveryChain::Settings pasteSettings(const Dictation& dictation) const;
    // The text as a paste gives it: the sentence end (a full stop unless it
    // continues a sentence) and the blank that joins it to what follows.
    QString withSentenceEnd(const Dictation& dictation, const QString& text) const;
    // What the dictation delivers, shown in the preview and pasted alike:
    // spoken numbers as digits (when `numbersAsDigits`) and the sentence end,
    // without the joining blank, which only the paste adds. Pasting this text
    // unedited from the preview gives what a direct paste of `text` gives.
    QString deliveredText(const Dictation& dictation, const QString& text, bool numbersAsDigits) const;
    // `reason`: why the text is not pasted, in the user's words (the banner says it).
    QCoro::Task<bool> showPreviewForRecovery(std::shared_ptr<Dictation> dictation, QString text, QString reason = {});

    // The controller that runs the dictations, as far as the road needs it.
    AppViewModel& vm_;
    PublishedState& published_;
    DebugLogger& logger_;
    // The correction and translation steps.
    DictationCorrection correction_;
};
