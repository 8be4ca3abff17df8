#pragma once

#include "base/engine_types.h"
#include "core/murmela_error.h"
#include "llm/rewrite_tone.h"
#include "llm/structured_outputs.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <qcoro/qcorotask.h>

class LanguageModelSession;

// Whether the system's on-device foundation model can be used, and why not.
struct AppleIntelligenceAvailability {
    enum class Kind {
        available,
        notEnabled,         // the user has not turned the system's intelligence features on
        modelNotReady,      // not on disk yet, or still being prepared (`detail`: what is missing)
        deviceNotEligible,  // this computer cannot run the model (never so on Linux, where the local model stands in)
        requiresMacOS26,    // the system is too old for the model's framework
        unsupportedLocale,  // ready, but not for the current locale (`detail`: its identifier)
        other,              // a reason this program does not know (`detail`: the system's text)
    };

    Kind kind = Kind::available;
    QString detail;

    static AppleIntelligenceAvailability make(Kind kind, QString detail = {}) { return {kind, std::move(detail)}; }
    bool isAvailable() const { return kind == Kind::available; }
    bool operator==(const AppleIntelligenceAvailability&) const = default;
};

// The text work around the language-model steps of a dictation: the
// deterministic clean-up of the raw transcript, the prompts of every model
// request with their few-shot examples, the checks and repairs of model
// answers, number normalisation before the paste, the availability of the
// system's foundation model, and the proofreading, tone rewriting and
// warm-up flows on that model, which hand over to the local model where the
// caller chose it.
//
// The static operations keep no state and run on any thread (their patterns
// and tables are built once, thread-safely). An instance runs the flows on
// the main thread: their waits (a model's answer, the local model's load, a
// similarity score) suspend without blocking it.
class TextProcessingService {
public:
    // ---------------------------------------------------------------------
    // Errors and results

    // The service's error. The flows throw only notAvailable.
    class TextProcessingError : public MurmelaError {
    public:
        enum class Kind { processingFailed, notAvailable, cancelled };

        static TextProcessingError processingFailed(const QString& message) {
            return TextProcessingError(Kind::processingFailed, message);
        }
        static TextProcessingError notAvailable() { return TextProcessingError(Kind::notAvailable); }
        static TextProcessingError cancelled() { return TextProcessingError(Kind::cancelled); }

        Kind kind() const { return kind_; }
        const QString& message() const { return message_; }
        // "textprocessing.error.failed %@" with the message,
        // "textprocessing.error.notavailable", "textprocessing.error.cancelled",
        // looked up in the current language.
        QString errorDescription() const override;
        void raise() const override { throw *this; }
        TextProcessingError* clone() const override { return new TextProcessingError(*this); }

    private:
        explicit TextProcessingError(Kind kind, QString message = {});
        Kind kind_;
        QString message_;
    };

    // The foundation model did not answer a proofread within its time limit.
    class ProofreadTimeoutError : public MurmelaError {
    public:
        ProofreadTimeoutError() { setWhat(errorDescription()); }
        QString errorDescription() const override { return QStringLiteral("the proofread did not answer in time"); }
        void raise() const override { throw *this; }
        ProofreadTimeoutError* clone() const override { return new ProofreadTimeoutError(*this); }
    };

    // What a rewrite or a proofread returns.
    struct ProcessingResult {
        struct Operation {
            enum class Kind { rewrite, proofread };
            Kind kind = Kind::proofread;
            std::optional<RewriteTone> tone;  // the tone applied, for rewrite

            static Operation rewrite(RewriteTone tone) { return {Kind::rewrite, std::move(tone)}; }
            static Operation proofread() { return {Kind::proofread, std::nullopt}; }
            bool operator==(const Operation&) const = default;
        };

        QString originalText;   // the text given to the step
        QString processedText;  // the text to use from now on (the input when the answer was rejected)
        Operation operation;

        bool operator==(const ProcessingResult&) const = default;
    };

    // ---------------------------------------------------------------------
    // Availability of the system's foundation model and number normalisation

    // Read anew at every call: available only when the model is ready and
    // serves the current locale.
    static AppleIntelligenceAvailability availability();
    // The localised explanation of the current availability; none when the
    // model is available.
    static std::optional<QString> unavailabilityMessage();
    static QString unavailabilityMessage(const AppleIntelligenceAvailability& availability);
    // The help page on the on-device language models, which the
    // unavailable-model banner opens: the program's own (languageModelHelpURL()).
    static QString appleIntelligenceHelpURL();

    // Spoken numbers, dates, times and amounts written as digits for the
    // language ("auto", empty or none: the current locale's); logs "[ITN]
    // count=" when something changed. The delivery chain's number step
    // (DeliveryChain::normalizeNumbers) with the service's log.
    static QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode);

    // The operation's string, or ProofreadTimeoutError when `seconds` pass
    // first; what the operation throws within the limit is rethrown. At the
    // limit the operation is told to stop (its stop token) and its late
    // answer is dropped: the call does not wait for a model that runs on.
    // A negative or non-finite limit throws std::invalid_argument.
    using TimedOperation = std::function<QCoro::Task<QString>(std::stop_token stop)>;
    static QCoro::Task<QString> withProofreadTimeout(double seconds, TimedOperation operation);

    // ---------------------------------------------------------------------
    // Language names of the prompts

    // The phrase a prompt names where no language is known.
    static QString sameLanguageAsInput() { return QStringLiteral("the same language as the input"); }
    // "fr" French, "en" English, "de" German, "es" Spanish, "it" Italian,
    // "pt" Portuguese, "nl" Dutch, "ru" Russian, "zh" Chinese, "ja" Japanese,
    // "ko" Korean, "ar" Arabic (exact match); another code gets the name the
    // locale database gives it (in English, with its territory: "French
    // (France)"), else the code itself. "auto" and the empty code name no
    // language: they give sameLanguageAsInput(), so no prompt ever says "auto".
    static QString languageNameForCode(const QString& code);
    // The name of the text's dominant language (the table above, both
    // Chinese scripts giving "Chinese"); sameLanguageAsInput() when no
    // language is recognised.
    static QString detectedLanguageName(const QString& text);
    // The language name of a request: the target code when it names a
    // language (not "auto", not empty), else the preference when it does,
    // else the language detected in the text.
    static QString requestLanguageName(const QString& text, const std::optional<QString>& targetLanguage,
                                       const QString& preferredLanguageCode);

    // ---------------------------------------------------------------------
    // Prompt builders

    // The system model's proofread instructions (also those of its warm-up).
    static QString appleProofreadInstructions(const QString& languageName);
    // "<transcript>\n" + text + "\n</transcript>", then vocabularyPrompt.
    static QString appleProofreadPrompt(const QString& text, const std::optional<QString>& context);
    // The system model's rewrite instructions: the French body when the
    // name is "French" exactly, the English body for every other name.
    static QString rewriteInstructions(const RewriteTone& tone, const QString& languageName,
                                       const std::optional<QString>& context);
    // The local model's proofread system prompt: the structured form for
    // French, English and German (compared lower-cased), the basic form for
    // every other name. Ends with "Now proofread:".
    static QString mlxProofreadPrompt(const QString& languageName);
    // "Vocabulary_: " + trimmed vocabulary + "\n\nDictated_text:\n" + text
    // when the trimmed vocabulary is not empty; otherwise the text.
    static QString vocabularyPrompt(const QString& text, const std::optional<QString>& context);

    // ---------------------------------------------------------------------
    // Few-shot examples of the local model's proofread prompt, by the
    // lower-cased English language name; unknown names get the English rows.

    struct ExamplePair {
        QString dictated;
        QString proofread;
        bool operator==(const ExamplePair&) const = default;
    };
    struct DisfluencyExamples {
        ExamplePair clean;
        ExamplePair hallucinated;
        QString engineNote;
    };
    struct NumberExamples {
        std::optional<ExamplePair> standalone;  // none for French and German, whose prompt shows none
        ExamplePair narrative;
    };
    struct RestartExamples {
        ExamplePair restart;
        QString repetition;  // dictated and proofread alike
    };
    struct StructureExamples {
        ExamplePair runOn;
        ExamplePair topicPivot;
        ExamplePair timeShift;
    };
    struct KeptSignExamples {
        ExamplePair parenthesis;
        ExamplePair colon;
    };

    static DisfluencyExamples disfluencyExamples(const QString& languageKey);
    static NumberExamples numberExamples(const QString& languageKey);
    static RestartExamples restartExamples(const QString& languageKey);
    // English, French and German only (the structured prompt's languages);
    // none for the others.
    static std::optional<StructureExamples> structureExamples(const QString& languageKey);
    static std::optional<KeptSignExamples> keptSignExamples(const QString& languageKey);
    // The fixed English examples of every prompt.
    static ExamplePair phoneNumberExample();
    static ExamplePair letterOForZeroExample();

    // ---------------------------------------------------------------------
    // Deterministic clean-up, measures and sanitisers

    struct CleanedText {
        QString text;
        QStringList removedFillers;
        QStringList removedDuplicates;
    };
    // Special tokens, then fillers, then stutter duplicates, with their
    // flow-log lines ("[SPECIAL-TOKEN-STRIP]", "[FILLER-STRIP]",
    // "[DUPLICATE-STRIP]" when they changed something, "[CLEAN-DETERM]" always).
    static CleanedText cleanTextDeterministic(const QString& text, const std::optional<QString>& languageCode);
    // Without "<unk>", "<pad>" and "<|endoftext|>", the holes repaired; the
    // input itself when it holds none.
    static QString stripSpecialTokens(const QString& text);
    // Whether the trimmed text's first character is a lower-case letter.
    static bool startsWithLowercaseLetter(const QString& text);
    // Lower-cased, cut at every character outside the alphanumerics
    // (letters, marks, numbers), empty pieces dropped: "don't" gives "don", "t".
    static QStringList words(const QString& text);
    // The share of the source's words (repeats counted) found among the
    // candidate's words; 1.0 for a source of fewer than 3 words.
    static double wordOverlap(const QString& source, const QString& candidate);
    // The dominant language code of each text, "?" where none is recognised.
    static std::pair<QString, QString> dominantLanguages(const QString& first, const QString& second);
    // "- ", "* ", "• ", "– ", or numbers followed by "." or ")" and a space.
    static bool isListItemLine(const QString& line);
    // The guard symbols, in order: € $ £ ¥ ₹ %.
    static const QStringList& guardSymbols();
    // Each guard symbol the input holds occurs in the output as many times;
    // symbols the input lacks are not compared.
    static bool symbolCountsMatch(const QString& input, const QString& output);
    // Both texts of at least 30 characters, each with a recognised dominant
    // language, and the two differ.
    static bool languageDrifted(const QString& input, const QString& output);
    // For an input of at most 20 words, every blank-line separator becomes
    // one space (and the result is trimmed); single line breaks stay.
    static QString joinParagraphsIfShort(const QString& text, int wordCount);
    // Drops paragraphs that are leaked format notes or repeat an earlier
    // one, trims the rest; when nothing is left, every non-empty paragraph
    // trimmed, so that an answer of leaks only still yields its text.
    static QStringList sanitizeParagraphs(const QStringList& paragraphs);
    // The leading words ignored by the paragraph key: um uh er hmm mm euh ben hum eh.
    static const QSet<QString>& paragraphKeyFillers();
    // The paragraph's words (as words()) without the leading ones in
    // `ignoringLeading`, joined with single spaces.
    static QString paragraphKey(const QString& paragraph, const QSet<QString>& ignoringLeading);

    // ---------------------------------------------------------------------
    // Proofread gates and output guards

    // Which proofreading engine a gate or guard serves: it decides the log
    // prefix, whether the answer guard runs and the extra log lines.
    enum class ProofreadEngine { foundationModel, localModel };
    static QString proofreadLogPrefix(ProofreadEngine engine);

    // Words whose immediate repetition is not a disfluency ("very very", "no no", ...).
    static const QSet<QString>& allowedRepeatWords();
    // Something was stripped already, a word group is said twice in a row
    // (other than the allowed repeats), or a full stop is followed by a
    // lower-case letter.
    static bool hasDisfluency(const QString& text, int preStrippedCount);
    // The code the punctuation, casing and answer checks use: the target
    // when it names a language, else the preference when it does (both
    // lower-cased), else the text's dominant language, else none.
    static std::optional<QString> correctionLanguageCode(const QString& text,
                                                         const std::optional<QString>& targetLanguage,
                                                         const QString& preferredLanguageCode);

    struct ProofreadGate {
        bool proceed = false;
        int wordCount = 0;  // white-space separated words of the trimmed input
        int characterCount = 0;
    };
    // Skips inputs shorter than 20 characters or of two words or fewer, and
    // (unless bypassed) clean inputs of at most 7 words; logs why.
    static ProofreadGate proofreadInputGate(const QString& input, int fillersStripped, int dupsStripped,
                                            bool bypassCleanlinessGate, ProofreadEngine engine,
                                            const QString& function);

    using Clock = std::chrono::steady_clock;
    struct ProofreadAnswer {
        QString input;      // the text given to the model
        QString rawOutput;  // the model's answer as it came
        std::optional<QString> targetLanguage;
        QString preferredLanguageCode = QStringLiteral("auto");
        int gateWordCount = 0;
        Clock::time_point proofreadStart;
        Clock::time_point inferenceStart;
        std::optional<int> outputTokens;  // the local model's count, for its done line
    };
    // The sanitised, checked and finished answer; none when it is rejected
    // (empty, a hallucination, symbols changed, another language, or, on the
    // foundation model, an answer to the dictation), and the caller keeps
    // the input. Logs each decision under the engine's prefix.
    static std::optional<QString> acceptProofreadAnswer(const ProofreadAnswer& answer, ProofreadEngine engine,
                                                        const QString& function);

    // Removes the blank lines that split a list (between two list lines).
    static QString collapseListSpacing(const QString& text);

    // ---------------------------------------------------------------------
    // The flows

    // A similarity score of two texts from 0 to 1; none when it cannot be had.
    using SimilarityScorer = std::function<QCoro::Task<std::optional<double>>(QString first, QString second)>;

    // The local model's side of proofreading and rewriting, which the
    // entries below hand over to when the caller chose the local engine
    // (MLXLocalModelSide over the local Gemma engine). The service that
    // hands over is passed along: the side raises its isProcessing(), reads
    // its language preference, sets its rewriteNeedsModelDownload() and runs
    // its rewrite guards.
    class LocalModelSide {
    public:
        virtual ~LocalModelSide() = default;
        // Whether a model is resident.
        virtual bool isLoaded() const = 0;
        // "Gemma 4 E2B", "Gemma 4 E4B", or "nil" when none is current.
        virtual QString currentModelLabel() const = 0;
        // Loads the model chosen in the settings; throws the load's error.
        virtual QCoro::Task<void> loadSelectedModel() = 0;
        // Proofreads on the resident model; throws what the generation throws.
        virtual QCoro::Task<ProcessingResult> proofread(TextProcessingService& service, QString text,
                                                        std::optional<QString> targetLanguage,
                                                        std::optional<QString> context, int fillersStripped,
                                                        int dupsStripped, bool bypassCleanlinessGate) = 0;
        // The whole local branch of a rewrite; never throws (the text
        // unchanged when the model cannot serve).
        virtual QCoro::Task<ProcessingResult> rewrite(TextProcessingService& service, QString text, RewriteTone tone,
                                                      std::optional<QString> targetLanguage,
                                                      std::optional<QString> context) = 0;
    };

    // Raises isProcessing() for as long as it lives; operations that
    // overlap each hold their own.
    class ProcessingScope {
    public:
        explicit ProcessingScope(TextProcessingService& service) : service_(service) { service_.beginProcessing(); }
        ~ProcessingScope() { service_.endProcessing(); }
        ProcessingScope(const ProcessingScope&) = delete;
        ProcessingScope& operator=(const ProcessingScope&) = delete;

    private:
        TextProcessingService& service_;
    };

    struct Dependencies {
        std::shared_ptr<LocalModelSide> localModel;  // none: no local model on this path
        SimilarityScorer similarity;                 // none: no score (the rewrite is accepted)
        std::function<bool()> isOnACPower;           // none: the power-source monitor's answer
        std::function<Clock::time_point()> now;      // none: the steady clock
        double proofreadTimeLimit = 10.0;            // seconds the foundation model has for a proofread
        // Why the last score was none, for the guard's log line (empty: no reason known).
        std::function<QString()> similarityUnavailableReason;
    };

    TextProcessingService();
    explicit TextProcessingService(Dependencies dependencies);

    // The program's one instance, made on first use on the main thread and
    // kept for the life of the program: the local side is the local Gemma
    // engine's (MLXLLMEngine::shared()), the rewrite's similarity score
    // SemanticSimilarityService::shared()'s.
    static TextProcessingService& shared();

    // "preferredCorrectionLanguage" in the user defaults, "auto" when unset.
    QString preferredLanguageCode() const;
    void setPreferredLanguageCode(const QString& code);
    // True while at least one rewrite or proofread runs its model work
    // (overlapping operations are counted, so the flag stays up until the
    // last of them ends).
    bool isProcessing() const { return processingCount_ > 0; }
    // Raised when a rewrite needed the local model and could not have it
    // (the dictation was kept as said). Only the rewrite raises it; its
    // observers tell the user, offer the download and put it back to false.
    bool rewriteNeedsModelDownload() const { return rewriteNeedsModelDownload_; }
    void setRewriteNeedsModelDownload(bool value);
    // Raised when a flow asked the system model (a proofread, the automatic
    // correction, the quick settings' download link) while it was not on
    // disk (modelNotReady): the text was kept as it was, and the observers
    // offer the download and put it back to false.
    bool systemModelNeedsDownload() const { return systemModelNeedsDownload_; }
    void setSystemModelNeedsDownload(bool value);
    // Raises systemModelNeedsDownload() when the system model is
    // modelNotReady; true when it did.
    bool noteSystemModelNeeded();
    // The error the last failed proofread threw (the rewrites and the
    // warm-up never set it); null while none failed. It stays until the
    // next failure or clearLastError().
    std::exception_ptr lastError() const { return lastError_; }
    // Its description in plain words; empty when there is none.
    QString lastErrorDescription() const;
    void clearLastError();
    // Observers of the published state (isProcessing(),
    // rewriteNeedsModelDownload(), systemModelNeedsDownload(), lastError()), called on the main thread
    // after each change; an observer may change the state again.
    int addStateObserver(std::function<void()> observer);
    void removeStateObserver(int handle);
    std::optional<Clock::time_point> lastWarmupTime() const { return lastWarmupTime_; }
    static constexpr double warmupCooldown = 5.0;
    // Called whenever isProcessing() changes.
    void setProcessingObserver(std::function<void(bool)> observer) { processingObserver_ = std::move(observer); }

    // Proofreads on the system's foundation model, or on the local model
    // when `engineOverride` is mlxGemma4 and it is (or can be) loaded; a
    // local failure falls back to the foundation model. Returns the input
    // when the gate skips it or the answer is rejected or late. Throws
    // TextProcessingError::notAvailable when the foundation model is needed
    // and unavailable (on Linux: the local model is not on disk, which raises
    // systemModelNeedsDownload()), and the model's other errors.
    QCoro::Task<ProcessingResult> proofread(QString text, std::optional<QString> targetLanguage,
                                            std::optional<QString> context, int fillersStripped, int dupsStripped,
                                            bool bypassCleanlinessGate,
                                            std::optional<RewriteEngineChoice> engineOverride);

    // Rewrites in the tone on the engine chosen (the override, else
    // "selectedRewriteEngine": only "appleIntelligence" picks the foundation
    // model, everything else the local branch). Throws notAvailable when the
    // foundation model is chosen and unavailable.
    QCoro::Task<ProcessingResult> rewrite(QString text, RewriteTone tone, std::optional<QString> targetLanguage,
                                          std::optional<QString> context,
                                          std::optional<RewriteEngineChoice> engineOverride);
    // The guards both rewrite paths run on (input, sanitised output): false
    // rejects (empty, bloat, collapse, drift, semantic drift), with the log
    // lines under `prefix`.
    QCoro::Task<bool> rewriteOutputAccepted(QString input, QString output, QString prefix, QString function);

    // Asks the foundation model to load its proofread resources ahead of
    // use; true when a warm-up was dispatched. Unforced calls within
    // warmupCooldown seconds of the last one are skipped.
    QCoro::Task<bool> prewarm(QString reason, bool force, std::optional<QString> context,
                              std::optional<QString> targetLanguage);

    // The foundation model's proofread request: greedy, temperature 0, at
    // most 1200 tokens, the schema in the prompt; the paragraphs sanitised
    // and joined.
    static QCoro::Task<QString> respondProofread(std::shared_ptr<LanguageModelSession> session, QString prompt,
                                                 std::stop_token stop);

private:
    Clock::time_point now() const;
    bool onACPower() const;
    void notifyStateObservers();
    QCoro::Task<ProcessingResult> proofreadOnEngines(QString text, std::optional<QString> targetLanguage,
                                                     std::optional<QString> context, int fillersStripped,
                                                     int dupsStripped, bool bypassCleanlinessGate,
                                                     std::optional<RewriteEngineChoice> engineOverride);
    void beginProcessing();
    void endProcessing();
    QCoro::Task<ProcessingResult> rewriteWithFoundationModel(QString text, RewriteTone tone,
                                                             std::optional<QString> targetLanguage,
                                                             std::optional<QString> context);

    Dependencies dependencies_;
    int processingCount_ = 0;
    bool rewriteNeedsModelDownload_ = false;
    bool systemModelNeedsDownload_ = false;
    std::exception_ptr lastError_;
    std::optional<Clock::time_point> lastWarmupTime_;
    std::function<void(bool)> processingObserver_;
    std::map<int, std::function<void()>> stateObservers_;
    int nextObserver_ = 0;
};
