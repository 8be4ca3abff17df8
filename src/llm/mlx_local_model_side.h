#pragma once

#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

// The text service's proofreading and tone rewriting on the local Gemma
// model (MLXLLMEngine).
//
// Proofreading: the service's input gate, the local model's proofread
// prompt with the vocabulary line, a greedy generation of at most 600
// tokens, the reasoning blocks removed, then the service's output acceptance
// without the answer guard (sanitisers, the hallucination, symbol and drift
// guards, punctuation, casing and spacing). A generation error is logged and
// rethrown, and the service proofreads on the foundation model instead.
//
// Rewriting: the whole local branch. A model that is downloaded but not
// resident is loaded first; a model that is still not resident keeps the
// dictation and raises the service's rewriteNeedsModelDownload(). Otherwise
// the fillers go, the engine rewrites in the tone (600 tokens at 0.2), its
// paragraphs are joined, sanitised, refused when JSON fragments are left in
// them, and guarded by the service's rewrite guards; a generation error
// keeps the dictation. Never throws.
//
// Each rejection keeps the dictation: the proofread its input, the rewrite
// the input after filler stripping. An empty answer is always a rejection.
// Language names come from the service's rule, so "auto" is never named to
// the model. Main thread; the waits (load, generation, similarity) suspend.
class MLXLocalModelSide final : public TextProcessingService::LocalModelSide {
public:
    // What the side asks of the local engine. of() gives the calls of a
    // real engine; tests script them.
    struct Engine {
        std::function<bool()> isLoaded;
        std::function<std::optional<MLXModelChoice>()> currentModel;
        // Whether the model chosen in the settings is on disk, complete.
        std::function<bool()> selectedModelDownloaded;
        std::function<QCoro::Task<void>()> loadSelectedModel;
        std::function<QCoro::Task<MLXLLMEngine::GenerationResult>(QString system, QString user, int maxTokens,
                                                                  float temperature)>
            generate;
        std::function<QCoro::Task<MLXLLMEngine::StructuredRewriteResult>(QString text, QString tonePrompt,
                                                                         QString language, int maxTokens,
                                                                         float temperature)>
            rewriteStructured;

        // The engine's calls; an engine that has gone is not loaded and
        // fails every call.
        static Engine of(MLXLLMEngine& engine);
    };

    static constexpr int maxProofreadTokens = 600;
    static constexpr float proofreadTemperature = 0.0f;
    static constexpr int maxRewriteTokens = 600;
    static constexpr float rewriteTemperature = 0.2f;

    explicit MLXLocalModelSide(MLXLLMEngine& engine);
    explicit MLXLocalModelSide(Engine engine);

    // "Gemma 4 E2B", "Gemma 4 E4B", "nil" for none.
    static QString modelLabel(const std::optional<MLXModelChoice>& model);

    bool isLoaded() const override;
    QString currentModelLabel() const override;
    QCoro::Task<void> loadSelectedModel() override;
    QCoro::Task<TextProcessingService::ProcessingResult> proofread(TextProcessingService& service, QString text,
                                                                   std::optional<QString> targetLanguage,
                                                                   std::optional<QString> context,
                                                                   int fillersStripped, int dupsStripped,
                                                                   bool bypassCleanlinessGate) override;
    QCoro::Task<TextProcessingService::ProcessingResult> rewrite(TextProcessingService& service, QString text,
                                                                 RewriteTone tone,
                                                                 std::optional<QString> targetLanguage,
                                                                 std::optional<QString> context) override;

    // The rewrite on the resident model, after the branch above has made
    // sure of it; throws what the generation throws.
    QCoro::Task<TextProcessingService::ProcessingResult> rewriteWithMLX(TextProcessingService& service, QString text,
                                                                        RewriteTone tone,
                                                                        std::optional<QString> targetLanguage,
                                                                        std::optional<QString> context);

    // A text for a log line: its first `length` characters with every line
    // feed a space, "…" after it when `ellipsis` and the text was longer.
    static QString snippet(const QString& text, int length, bool ellipsis);

private:
    Engine engine_;
};
