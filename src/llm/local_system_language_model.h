#pragma once

#include "llm/mlx_llm_engine.h"
#include "llm/system_language_model.h"

#include <QPointer>
#include <QString>

#include <memory>

// The system language model of this program on Linux: the local Gemma
// model (MLXLLMEngine) the settings choose, which stands where the
// on-device foundation model stands elsewhere. It is available once that
// model is on disk (or resident); until then it reports modelNotReady with
// the model's name and download size, and it never downloads anything
// itself: the download is the user's choice, offered where a flow needs it.
//
// A session answers on the engine's queue (one generation at a time), after
// loading the model from disk when it is not resident. The model has no
// constrained decoding, so the answer's form is asked for in the system
// prompt (a JSON object with the schema's "paragraphs"), and the answer is
// read as the engine reads a structured rewrite: the JSON object when it
// is one, else its paragraphs. The model bounds its own generations (the
// engine's time limits, scaled to the prompt and the text), so callers need
// not stop it at a fixed time; a stop they request still ends it between
// tokens. Gemma serves every locale this program offers.
//
// Main thread, as its callers.
class LocalSystemLanguageModel final : public SystemLanguageModel {
public:
    // Tokens an answer may take when the request sets no bound.
    static constexpr int defaultMaximumResponseTokens = 1200;

    explicit LocalSystemLanguageModel(MLXLLMEngine& engine);

    Availability availability() const override;
    bool supportsLocale(const QLocale& locale) const override;
    std::shared_ptr<LanguageModelSession> makeSession(const QString& instructions) override;
    bool limitsItsOwnGenerations() const override { return true; }

    // What the system prompt adds to a session's instructions for `schema`;
    // with `showSchema` the schema itself as JSON as well.
    static QString answerFormatInstructions(const GenerationSchema& schema, bool showSchema);

private:
    QPointer<MLXLLMEngine> engine_;
};
