#pragma once

#include "engines/vocabulary_boosting.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "platform/spell_checker.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

class DebugLogger;
class UserDefaults;

// Custom-vocabulary boosting of the Parakeet engine over the speech layer's
// CTC model, tokenizer, keyword spotter and rescorer.
//
// Set-up (syncIfNeeded): while "ctcVocabularyBoostingEnabled" is on, the
// free text of "transcriptionContext" is split into vocabulary terms, the CTC
// models and the tokenizer are loaded once, and a keyword spotter and a
// rescorer are built for the terms. The context text's hash remembers what
// was dealt with, so an unchanged context costs one hash. Only a call with
// `loadIfMissing` true fetches (the folder provider, which downloads when the
// folder is missing) and loads the CTC models; a dictation never waits for
// the download.
//
// Rescoring (applyVocabularyRescoring): the spotter's CTC log-probabilities
// of the pass's samples go to the rescorer, and the rescored text is taken
// only when neither gate objects: the already-present gate (a proposed term
// is already in the raw text) and the native dictionary gate (a replaced word
// that does not resemble its replacement is a correctly spelled word of the
// dictation language).
//
// Threads: every method is called on one thread with an event loop (the
// engine's, the main thread), and each task resumes there. Model, tokenizer
// and rescorer loading, the keyword spotting and the rescoring run on the
// shared worker pool; the spell check runs on the calling thread. What the
// running work needs is owned by the work itself, so the object may go while
// a task is suspended: the task then finishes without touching it. User
// defaults are read afresh at each call. Engine-log lines go through the
// debug logger, system-log lines to "com.talvo.app" / "FluidAudioEngine".
class CtcVocabularyBoosting : public VocabularyBoosting {
public:
    // Makes the CTC model folder available (downloading it when missing) and
    // returns its path; throws when it cannot.
    using ModelFolderProvider = std::function<QCoro::Task<QString>()>;

    // The fixed values the set-up passes.
    static constexpr int kMinTermCharacters = 6;
    static constexpr float kTermWeight = 10.0f;
    static constexpr float kTermMinSimilarity = 0.7f;
    static constexpr int kTermsListedInLog = 10;
    // The fixed values the rescoring passes.
    static constexpr float kBiasingWeight = 4.5f;
    static constexpr double kMargin = 0.5;
    // Below this similarity a replaced word is put to the spell checker.
    static constexpr float kNativeGateSimilarity = 0.7f;

    // `runtime` and `spellChecker` must not be null. `defaults` none: the
    // process-wide user defaults; `debugLogger` none: the shared logger.
    CtcVocabularyBoosting(std::shared_ptr<ParakeetRuntime> runtime, std::shared_ptr<SpellChecker> spellChecker,
                          ModelFolderProvider ctcModelFolder, UserDefaults* defaults = nullptr,
                          DebugLogger* debugLogger = nullptr);
    ~CtcVocabularyBoosting() override;

    CtcVocabularyBoosting(const CtcVocabularyBoosting&) = delete;
    CtcVocabularyBoosting& operator=(const CtcVocabularyBoosting&) = delete;

    QCoro::Task<> syncIfNeeded(bool loadIfMissing) override;
    QCoro::Task<ParakeetPassResult> applyVocabularyRescoring(ParakeetRecognition raw, SampleView samples) override;
    // Also drops what a set-up still under way finishes with.
    void unload() override;
    void logCtcReplacements(const std::vector<ReplacementEntry>& replacements, const QString& scope) override;
    void logCtcBoosting(const std::optional<QStringList>& detected, const std::optional<QStringList>& applied,
                        const QString& scope) override;

    // The native dictionary gate over the applied entries: the first
    // (transcribed word, replacement word) whose transcribed word is less than
    // kNativeGateSimilarity like its replacement and is a correctly spelled
    // word of the dictation language ("selectedTranscriptionLanguage"). None
    // for "auto", a language outside spellCheckerLanguages(), or when every
    // such word holds a misspelling. Runs the spell checker on this thread.
    std::optional<std::pair<QString, QString>> nativeDictionaryRejection(
        const std::vector<ReplacementEntry>& applied) const;

    // The vocabulary terms of a context text, in its order: pieces between
    // commas, full stops, semicolons and line feeds, trimmed; pieces shorter
    // than kMinTermCharacters user-perceived characters and pieces the
    // tokenizer cannot encode are dropped with their engine-log lines
    // (`debugLogger` none: the shared logger).
    static std::vector<VocabularyTerm> parseContextTerms(const QString& text, const CtcTokenizer& tokenizer,
                                                         DebugLogger* debugLogger = nullptr);

    // 1 minus the edit distance of the user-perceived characters (lower-cased,
    // canonically composed) over the longer length; 0 when either is empty.
    static float wordSimilarity(const QString& a, const QString& b);

    // Dictation-language code to the spell checker's language.
    static const QHash<QString, QString>& spellCheckerLanguages();

    // The state, for the engine's diagnostics and for tests.
    std::shared_ptr<CtcModels> ctcModels() const;
    std::shared_ptr<CtcTokenizer> ctcTokenizer() const;
    std::shared_ptr<KeywordSpotter> ctcSpotter() const;
    std::shared_ptr<VocabularyRescorer> vocabularyRescorer() const;
    std::optional<VocabularyContext> customVocabulary() const;
    std::optional<std::size_t> appliedContextHash() const;

    // The hash a context text is remembered by.
    static std::size_t contextHash(const QString& context);

private:
    // Everything the object holds; the running tasks share it, so that one
    // still suspended when the object goes finishes on the state alone.
    struct State;
    static QCoro::Task<> syncVocabularyBoostingIfNeeded(std::shared_ptr<State> state, bool loadIfMissing);
    static QCoro::Task<ParakeetPassResult> applyVocabularyRescoring(std::shared_ptr<State> state,
                                                                    ParakeetRecognition raw, SampleView samples);
    static std::optional<std::pair<QString, QString>> nativeDictionaryRejection(
        const State& state, const std::vector<ReplacementEntry>& applied);

    std::shared_ptr<State> state_;
};
