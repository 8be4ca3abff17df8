#pragma once

#include "core/murmela_error.h"
#include "core/serial_queue.h"
#include "llm/local_model_load_state.h"
#include "llm/mlx_model_choice.h"
#include "ml/gemma/language_model.h"
#include "platform/system_log.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class HFTokenizerAdapter;

// An error of the local model engine itself, with the domain and code its
// callers may look at: "MLXLLMEngine" -3 is "Model not loaded — call load()
// first".
class MLXLLMEngineError : public MurmelaError {
public:
    MLXLLMEngineError(QString domain, int code, QString description)
        : MurmelaError(description), domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
    const QString& domain() const { return domain_; }
    int code() const { return code_; }
    const QString& localizedDescription() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    MLXLLMEngineError* clone() const override { return new MLXLLMEngineError(*this); }

private:
    QString domain_;
    int code_;
    QString description_;
};

// A load that was cancelled (cancelDownload()), as its waiting callers see it.
class MLXLoadCancelledError : public MurmelaError {
public:
    MLXLoadCancelledError() { setWhat(errorDescription()); }
    QString errorDescription() const override { return QStringLiteral("The model load was cancelled"); }
    void raise() const override { throw *this; }
    MLXLoadCancelledError* clone() const override { return new MLXLoadCancelledError(*this); }
};

// The engine for local language-model work: one of the two Gemma 4 models
// of the catalogue, run on ONNX Runtime over the model hub's ONNX export
// (the q4 files), with a published load state.
//
// Catalogue (ModelChoice = MLXModelChoice): gemma4_e2b is
// "onnx-community/gemma-4-E2B-it-ONNX", gemma4_e4b
// "onnx-community/gemma-4-E4B-it-ONNX". Their commits are not known in
// advance: the first download takes the commit "main" names and keeps it
// with the download (HFHubDownloader), so resumes and later fetches use it.
//
// Files: a model lives in ~/.cache/murmela/mlx/models/<repository>. After a
// load has succeeded the engine writes the empty marker ".murmela_complete"
// into it, before it announces the loaded state; isDownloaded() is that
// marker in a folder that has entries.
// Construction runs the one-time back-fill of markers
// ("mlxCompletionMarkersBackfilled.v1"), which marks only folders the
// downloader finished (its own marker checks out), never a partial one.
//
// Threads: every member runs on the main thread; loads suspend while the
// hub downloader fetches and while the worker pool opens the model;
// generation runs on the engine's queue "com.talvo.app.mlx-llm-engine", one
// at a time, ends between tokens when cancelled or when one of its time
// limits (GenerationLimitPolicy) passes, and hands its result back on the
// main thread; every generation that does not end with its answer leaves a
// log line saying what ended it. Late
// progress of a download never changes a state other than the loading of
// that same load.
class MLXLLMEngine : public QObject {
    Q_OBJECT
public:
    using ModelChoice = MLXModelChoice;

    static inline const QString completionMarkerName = QStringLiteral(".murmela_complete");
    static inline const QString markersBackfilledKey = QStringLiteral("mlxCompletionMarkersBackfilled.v1");

    // The time limits of a generation, scaled to its prompt and its text, so
    // that a long proofread on a slow processor runs to its end while a
    // model that has stalled is stopped:
    //   first token  firstTokenBase + perPromptToken x the prompt's tokens
    //                (the prompt's processing, on a processor at 20 tokens/s);
    //   between tokens  betweenTokens (a step of the model takes well under
    //                a second; this long without one is a stall);
    //   total        the first-token limit + perAnswerToken x the tokens the
    //                answer may take: answerBase + answerPerTextToken x the
    //                user message's tokens, at most the call's maxTokens.
    // A value of zero or less drops that limit.
    struct GenerationLimitPolicy {
        std::chrono::milliseconds firstTokenBase{30000};
        std::chrono::microseconds perPromptToken{50000};
        std::chrono::milliseconds betweenTokens{30000};
        std::chrono::milliseconds perAnswerToken{1000};
        int answerBase = 64;
        int answerPerTextToken = 3;

        // The limits of a generation of a prompt of `promptTokens` tokens,
        // whose user message has `textTokens`, of at most `maxTokens`.
        GenerationLimits limitsFor(int promptTokens, int textTokens, int maxTokens) const;
        bool operator==(const GenerationLimitPolicy&) const = default;
    };

    using LoadState = LocalModelLoadState;

    // What the runtime is given for a model.
    struct ModelConfiguration {
        QString identifier;                // the hub repository
        std::optional<QString> revision;   // none: the kept commit of "main"
        std::optional<QString> tokenizerSource;  // none: the model's own folder
        QSet<QString> extraEOSTokens;
        std::optional<QString> toolCallFormat;
        QString name() const { return identifier; }
    };

    struct GenerationResult {
        QString text;
        int promptTokens = 0;
        int outputTokens = 0;         // non-empty text chunks
        double timeToFirstToken = 0;  // seconds
        double totalTime = 0;         // seconds after the first chunk
    };

    struct StructuredRewriteResult {
        QStringList paragraphs;
        QString rawOutput;
        bool parsedAsJSON = false;
        GenerationResult metrics;
    };

    // What a caller may add to one generation.
    struct GenerationOptions {
        // Set from any thread to end the generation between tokens.
        std::shared_ptr<std::atomic<bool>> cancelled;
        // Each piece of text as it is generated, on the main thread.
        std::function<void(const QString&)> onChunk;
    };

    static MLXLLMEngine& shared();
    explicit MLXLLMEngine(QObject* parent = nullptr);
    ~MLXLLMEngine() override;

    // The model's entry of the model catalogue (ModelCatalogue), as the engine loads it.
    static ModelConfiguration modelConfiguration(ModelChoice model);
    static QString modelDirectory(ModelChoice model);
    // The files a load fetches from the repository (the catalogue's patterns).
    static const QStringList& downloadPatterns();

    // The model a load without one makes resident: the user default
    // "selectedMLXModel" ("gemma4_e4b" exactly gives E4B; anything else,
    // and nothing stored, E2B).
    static ModelChoice selectedModel();

    const LoadState& loadState() const { return loadState_; }
    const std::optional<ModelChoice>& currentModel() const { return currentModel_; }
    bool isDownloaded(ModelChoice model) const;

    // Makes the model resident (none: the user default "selectedMLXModel"),
    // downloading it first when needed. Throws the load's error, or
    // MLXLoadCancelledError when the load was cancelled.
    QCoro::Task<> load(std::optional<ModelChoice> model = std::nullopt);
    void unload();
    // Cancels the load in flight (state idle at once). With a model, deletes
    // its folder once the cancelled load has ended, unless a load of that
    // model was started meanwhile: that load keeps its files, and it starts
    // on them only after the cancelled one has let go of them.
    void cancelDownload(std::optional<ModelChoice> model);
    void deleteModel(ModelChoice model);

    // Generation over the loaded model. Throws MLXLLMEngineError (-3) when
    // none is loaded, LanguageModelError when the runtime fails, is
    // cancelled or passes a time limit.
    QCoro::Task<GenerationResult> generate(QString system, QString user, int maxTokens, float temperature,
                                           GenerationOptions options = {});
    QCoro::Task<StructuredRewriteResult> rewriteStructured(QString text, QString tonePrompt, QString language, int maxTokens,
                                                           float temperature);
    QCoro::Task<QString> generateTonePrompt(QString description, std::optional<QString> languageCode);

    // The time limits of every generation (tests pass their own).
    void setGenerationLimitPolicy(GenerationLimitPolicy policy) { generationLimits_ = policy; }
    const GenerationLimitPolicy& generationLimitPolicy() const { return generationLimits_; }
    // The clock generations are timed by (tests pass their own).
    void setGenerationClock(GenerationControl::Clock clock) { generationClock_ = std::move(clock); }
    // Ends every generation that runs, between tokens.
    void cancelGenerations();

    // Text work that needs no model; any thread.
    static QString stripThinkBlocks(const QString& text);
    static bool containsJSONArtifacts(const QString& text);
    static QString rewriteSystemPrompt();
    static QString rewriteUserPrompt(const QString& text, const QString& tonePrompt, const QString& language);
    static QString extractJSONCandidate(const QString& text);
    static std::optional<QStringList> parseParagraphsJSON(const QString& text);
    static std::optional<QStringList> parseParagraphsFallback(const QString& text);
    // How rewriteStructured() reads a generated answer: without its
    // reasoning blocks and code fences, as JSON with a "paragraphs" list,
    // else by the pattern-based fallback, else split at blank lines (the
    // paragraphs trimmed, empty ones dropped; the whole candidate when
    // nothing is left).
    static StructuredRewriteResult structuredRewriteResult(const GenerationResult& generated);
    static QStringList splitQuotedItems(const QString& text);
    static QString tonePromptSystemPrompt(const std::optional<QString>& languageCode);
    static QString tonePromptUserMessage(const QString& description);
    static QString cleanTonePrompt(const QString& text);

signals:
    void loadStateChanged();
    void currentModelChanged();

private:
    struct Container;
    struct LoadJob;

    QCoro::Task<> runLoad(std::shared_ptr<LoadJob> job);
    QCoro::Task<> waitFor(std::shared_ptr<LoadJob> job);
    QCoro::Task<std::shared_ptr<Container>> loadContainer(std::shared_ptr<LoadJob> job);
    void applyProgress(const std::weak_ptr<LoadJob>& job, double fraction);
    void setLoadState(LoadState state);
    void setCurrentModel(std::optional<ModelChoice> model);
    void backfillCompletionMarkers();

    SystemLogger logger_{QStringLiteral("MLXLLMEngine")};
    LoadState loadState_;
    std::optional<ModelChoice> currentModel_;
    std::shared_ptr<LoadJob> loadTask_;  // the load in flight, with the model it loads
    qint64 loadGeneration_ = 0;
    // The generation of the latest load started for each model (by its int value).
    QHash<int, qint64> latestLoadOf_;
    // Cancelled loads that have not ended yet; a new load of their model waits for them.
    QList<std::shared_ptr<LoadJob>> endingLoads_;
    std::shared_ptr<Container> container_;
    GenerationLimitPolicy generationLimits_;
    GenerationControl::Clock generationClock_;
    QList<std::weak_ptr<std::atomic<bool>>> runningGenerations_;
    std::shared_ptr<SerialQueue> queue_;
};
