#pragma once

#include "controller/controller_types.h"
#include "controller/dictation.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AppViewModel;
class MLXLLMEngine;
class TextProcessingService;
struct ControllerEnvironment;

// The language-model steps of a dictation's text, as its pipeline runs
// them: the auto-correction its profile (or, without profiles, the
// settings) asks for, and the auto-translation into the target language.
// Every refusal and error keeps the text and says why in the log; every
// completed step leaves one entry on the preview's undo stack holding the
// whole text from before it. Main thread; owned by the DictationPipeline.
class DictationCorrection {
public:
    // The controller whose current dictation, settings and preview the steps
    // follow, and the services it was given.
    DictationCorrection(AppViewModel& controller, const ControllerEnvironment& environment);

    // Auto-correction of a dictation's text as one step: `pieces` are what
    // the caller corrects (the whole text, or its long segments or lines),
    // side by side, all with the one action the step resolves for the
    // dictation; `wholeText` is the text the step starts from, which its one
    // undo entry keeps. Only the call whose timing is the dictation's acts,
    // and a dictation is corrected once: a later paste of it (from the
    // preview after a failed paste) keeps its text. The pieces come back in
    // their order, each corrected or as it was (nothing to do, a refusal, an
    // error: the reason is logged); never throws.
    QCoro::Task<QStringList> applyAutoCorrectIfNeeded(std::shared_ptr<Dictation> dictation, QString wholeText,
                                                      QStringList pieces, AutoCorrectTiming timing,
                                                      int fillersStripped, int dupsStripped);
    // Auto-translation into the target language of the pieces (the whole
    // text, or its non-empty segments), one after the other, with one undo
    // entry for the step; a piece already in the target language, or whose
    // translation fails, comes back as it was. Never throws. "Already in the
    // target language": recognised as it with a probability above 0.8 and no
    // other language above 0.1; a mixed text is translated from its other
    // language.
    QCoro::Task<QStringList> autoTranslateIfNeeded(std::shared_ptr<Dictation> dictation, QString wholeText,
                                                   QStringList pieces);

private:
    // What a correction step resolved for its dictation.
    struct CorrectionPlan;
    QCoro::Task<std::optional<CorrectionPlan>> planAutoCorrection(std::shared_ptr<Dictation> dictation,
                                                                  AutoCorrectTiming timing);
    const ControllerEnvironment& environment() const { return environment_; }
    // The dictation ended or another began: its steps take nothing more.
    bool isStale(const std::shared_ptr<Dictation>& dictation) const;
    TextProcessingService& textProcessing() const;
    MLXLLMEngine& localModel() const;
    QCoro::Task<QString> translateText(QString text, std::optional<QString> source, QString target) const;

    AppViewModel& vm_;
    const ControllerEnvironment& environment_;
};
