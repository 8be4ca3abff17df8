#pragma once

#include "engines/sample_view.h"
#include "ml/parakeet/parakeet_runtime.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

// What one recognition pass of the Parakeet engine hands back: the
// recognition (possibly rescored towards the user's vocabulary) and the
// candidates the rescorer reported (empty when no rescoring ran).
struct ParakeetPassResult {
    ParakeetRecognition result;
    std::vector<ReplacementEntry> replacements;
};

// Custom-vocabulary boosting of the Parakeet engine: it keeps the CTC
// models, tokenizer, keyword spotter, rescorer and vocabulary context in
// step with "ctcVocabularyBoostingEnabled" and "transcriptionContext", and
// rescores each pass's transcript behind its rejection gates.
//
// The engine calls it from its own coroutines, on the engine's thread, and
// awaits each task there; blocking work (model loading, keyword spotting)
// runs elsewhere and resumes the engine's thread. Nothing here throws: every
// failure is logged and leaves the raw transcript.
class VocabularyBoosting {
public:
    virtual ~VocabularyBoosting() = default;

    // Brings boosting up to date with the two settings. Only a call with
    // `loadIfMissing` true may fetch and load the CTC models.
    virtual QCoro::Task<> syncIfNeeded(bool loadIfMissing) = 0;
    // The pass result of a raw recognition over `samples`.
    virtual QCoro::Task<ParakeetPassResult> applyVocabularyRescoring(ParakeetRecognition raw, SampleView samples) = 0;
    // Drops the models, tokenizer, spotter, rescorer, context and hash.
    virtual void unload() = 0;

    // The engine-log lines of one pass's candidates and terms.
    virtual void logCtcReplacements(const std::vector<ReplacementEntry>& replacements, const QString& scope) = 0;
    virtual void logCtcBoosting(const std::optional<QStringList>& detected, const std::optional<QStringList>& applied,
                                const QString& scope) = 0;
};
