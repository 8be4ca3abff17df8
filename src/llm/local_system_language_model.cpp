/*
 * Answers language model requests with the engine's selected local model. A session turns its
 * instructions and the answer format into a system prompt, and answer() makes sure the model is
 * resident, loading it only if it is already on disk, before it generates. The engine's reading of
 * the text then becomes the JSON object the caller expects. The engine is held through QPointer
 * throughout, because sessions and suspended coroutines may outlive it.
 */
#include "llm/local_system_language_model.h"

#include "core/l10n.h"
#include "llm/mlx_local_model_side.h"
#include "ml/gemma/language_model_error.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <exception>

namespace {

const QString kNotOnDisk = QStringLiteral("the local language model is not downloaded");

// Both tests are needed: the engine names its current model as soon as a load begins, and a loaded
// model may be another than the one now selected.
bool selectedModelResident(const MLXLLMEngine& engine) {
    return engine.loadState().kind == MLXLLMEngine::LoadState::Kind::loaded &&
           engine.currentModel() == MLXLLMEngine::selectedModel();
}

LanguageModelGenerationError generationError(const std::exception& error) {
    if (const auto* murmela = dynamic_cast<const MurmelaError*>(&error))
        return {LanguageModelGenerationError::Kind::other, murmela->errorDescription()};
    return {LanguageModelGenerationError::Kind::other, QString::fromUtf8(error.what())};
}

// Loads the selected model from disk (never from the network), then
// generates; what fails becomes the seam's generation error.
QCoro::Task<MLXLLMEngine::GenerationResult> answer(QPointer<MLXLLMEngine> engine, QString system, QString prompt,
                                                   int maxTokens, float temperature, std::stop_token stop) {
    if (!engine) throw LanguageModelGenerationError(LanguageModelGenerationError::Kind::other, kNotOnDisk);
    // Shared, because the stop callback and the generation both use the flag, possibly on
    // different threads.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // If the stop was requested before this point, the callback runs right here in the constructor
    // and the flag is set at once.
    const std::stop_callback onStop(stop, [cancelled] { cancelled->store(true); });
    std::exception_ptr failure;
    if (!selectedModelResident(*engine)) {
        const MLXModelChoice model = MLXLLMEngine::selectedModel();
        // The engine's load would fetch missing files, so this check is what keeps an answer from
        // starting a download.
        if (!engine->isDownloaded(model))
            throw LanguageModelGenerationError(LanguageModelGenerationError::Kind::other, kNotOnDisk);
        try {
            QCoro::Task<> loading = engine->load(model);
            co_await loading;
        } catch (const std::exception& error) {
            throw generationError(error);
        }
        // The engine may have been destroyed while the load was awaited.
        if (!engine) throw LanguageModelGenerationError(LanguageModelGenerationError::Kind::other, kNotOnDisk);
    }
    // A stop does not interrupt the load itself; it takes effect here, before any generation is
    // queued.
    if (cancelled->load())
        throw LanguageModelGenerationError(LanguageModelGenerationError::Kind::other, QStringLiteral("stopped"));
    MLXLLMEngine::GenerationOptions options;
    options.cancelled = cancelled;
    try {
        QCoro::Task<MLXLLMEngine::GenerationResult> generating =
            engine->generate(system, prompt, maxTokens, temperature, options);
        MLXLLMEngine::GenerationResult result = co_await generating;
        co_return result;
    } catch (const std::exception& error) {
        throw generationError(error);
    }
}

QCoro::Task<> warm(QPointer<MLXLLMEngine> engine) {
    try {
        QCoro::Task<> loading = engine->load(MLXLLMEngine::selectedModel());
        co_await loading;
    } catch (...) {
        // The engine's load state tells the failure; the next answer tries again.
    }
}

// Keeps no transcript: each request sends the instructions and its own prompt, so earlier answers
// have no influence on later ones.
class LocalSession final : public LanguageModelSession {
public:
    LocalSession(QPointer<MLXLLMEngine> engine, QString instructions)
        : engine_(std::move(engine)), instructions_(std::move(instructions)) {}

    QCoro::Task<QJsonObject> respond(QString prompt, GenerationSchema schema, bool includeSchemaInPrompt,
                                     GenerationOptions options, std::stop_token stop) override {
        const QString system =
            instructions_ + QStringLiteral("\n\n") +
            LocalSystemLanguageModel::answerFormatInstructions(schema, includeSchemaInPrompt);
        const int maxTokens =
            options.maximumResponseTokens.value_or(LocalSystemLanguageModel::defaultMaximumResponseTokens);
        // Without greedy sampling and without a requested temperature the value is 0.0 as well.
        const float temperature = options.sampling == GenerationOptions::Sampling::greedy
                                      ? 0.0f
                                      : float(options.temperature.value_or(0.0));
        QCoro::Task<MLXLLMEngine::GenerationResult> answering =
            answer(engine_, system, prompt, maxTokens, temperature, stop);
        const MLXLLMEngine::GenerationResult generated = co_await answering;
        // The model is only asked for JSON, not held to it, so this reading also accepts plain
        // paragraphs.
        const MLXLLMEngine::StructuredRewriteResult read = MLXLLMEngine::structuredRewriteResult(generated);
        if (read.paragraphs.isEmpty())
            throw GeneratedContentDecodingError(QStringLiteral("the local language model gave no paragraphs"));
        co_return QJsonObject{{GenerationSchema::paragraphsProperty(), QJsonArray::fromStringList(read.paragraphs)}};
    }

    void prewarm() override {
        if (!engine_ || selectedModelResident(*engine_)) return;
        // A load already under way, of whichever model, is left alone; the next answer joins it or
        // waits for it.
        if (engine_->loadState().kind == MLXLLMEngine::LoadState::Kind::loading) return;
        if (!engine_->isDownloaded(MLXLLMEngine::selectedModel())) return;
        // The task is not awaited. A QCoro task starts at once and goes on after its object is
        // gone, and warm() swallows its exceptions since nobody is there to receive them.
        warm(engine_);
    }

private:
    QPointer<MLXLLMEngine> engine_;
    QString instructions_;
};

}  // namespace

LocalSystemLanguageModel::LocalSystemLanguageModel(MLXLLMEngine& engine) : engine_(&engine) {}

SystemLanguageModel::Availability LocalSystemLanguageModel::availability() const {
    const MLXModelChoice model = MLXLLMEngine::selectedModel();
    // A resident model counts even when its files are no longer found on disk.
    if (engine_ && (selectedModelResident(*engine_) || engine_->isDownloaded(model))) return {};
    return {Availability::Kind::modelNotReady,
            L10n::string(QStringLiteral("textprocessing.unavailable.local_model %1$@ %2$@"),
                         {MLXLocalModelSide::modelLabel(model), downloadSizeGB(model)})};
}

bool LocalSystemLanguageModel::supportsLocale(const QLocale&) const { return true; }

std::shared_ptr<LanguageModelSession> LocalSystemLanguageModel::makeSession(const QString& instructions) {
    // Callers get null once the engine has been destroyed.
    if (!engine_) return nullptr;
    return std::make_shared<LocalSession>(engine_, instructions);
}

QString LocalSystemLanguageModel::answerFormatInstructions(const GenerationSchema& schema, bool showSchema) {
    // The schema's description is inserted last, so a percent sign followed by a digit in it is
    // not taken for a placeholder.
    QString text = QStringLiteral(
                       "Answer with one JSON object and nothing else: {\"%1\": [...]}, a list of at most %2 strings. "
                       "Each string: %3")
                       .arg(GenerationSchema::paragraphsProperty())
                       .arg(schema.paragraphsMaximumCount().value_or(GenerationSchema::maximumParagraphs))
                       .arg(schema.paragraphsDescription());
    if (showSchema)
        text += QStringLiteral("\nJSON schema: ") +
                QString::fromUtf8(QJsonDocument(schema.json).toJson(QJsonDocument::Compact));
    return text;
}
