// What the preview window asks of the controller while a dictation waits in
// it: cancel, translate (the request the preview runs, and its result),
// proofread, and the undo stack that every text-changing step feeds.

#include "controller/preview_session.h"

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/dictation_services.h"
#include "controller/published_state.h"
#include "core/console.h"
#include "llm/system_language_model.h"
#include "llm/text_processing_service.h"
#include "llm/translation_service.h"

#include <QPointer>

#include <exception>
#include <vector>

using namespace controller_detail;

namespace {

constexpr int kMaximumTransformations = 10;

// The user's words for a failure of the proofread.
QString localizedDescription(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TextProcessingService::TextProcessingError& error) {
        return error.errorDescription();
    } catch (const LanguageModelGenerationError& error) {
        return error.description();
    } catch (...) {
        return describeFailure(failure, kUnknownFailure);
    }
}

}  // namespace

PreviewSession::PreviewSession(AppViewModel& controller, PublishedState& published)
    : vm_(controller), published_(published) {}

void PreviewSession::pushTransformation(TextTransformation::Operation operation, const QString& textBefore) {
    QList<TextTransformation> stack = vm_.transformationStack();
    stack.append(TextTransformation{operation, textBefore});
    while (stack.size() > kMaximumTransformations) stack.removeFirst();
    vm_.setTransformationStack(std::move(stack));
}

bool PreviewSession::undoLastTransformation() {
    if (vm_.transformationStack().isEmpty()) return false;
    QList<TextTransformation> stack = vm_.transformationStack();
    const TextTransformation last = stack.takeLast();
    vm_.setTransformationStack(std::move(stack));
    vm_.setTranscription(last.textBefore);
    return true;
}

void PreviewSession::cancelPreview() {
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: cancelPreview called"));
    // Only a dictation waiting in the preview is dropped; a dictation under
    // way is left to its own cancel.
    if (published_.state() != AppState::previewing) return;
    vm_.presenter().hidePreview();
    // The dictation ends here: nothing of it may reach a later paste, and no
    // translation asked for it may reach a later preview.
    if (vm_.current_) vm_.forgetDictation(vm_.current_);
    vm_.setTranscription(std::nullopt);
    vm_.setTransformationStack({});
    clearTranslationRequest();
    published_.setError(std::nullopt);
    published_.setState(AppState::idle);
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: preview cancelled, state = .idle"));
}

void PreviewSession::setTranslationConfiguration(std::optional<TranslationService::TranslationConfiguration> configuration) {
    const bool same = configuration.has_value() == translationConfiguration_.has_value() &&
                      (!configuration || *configuration == *translationConfiguration_);
    translationConfiguration_ = std::move(configuration);
    if (!same) emit vm_.translationConfigurationChanged();
}

void PreviewSession::clearTranslationRequest() {
    pendingTranslationOriginal_.reset();
    setTranslationConfiguration(std::nullopt);
}

void PreviewSession::requestTranslation(const QString& text, const QString& languageCode) {
    if (text.isEmpty()) return;
    if (!TranslationService::shared().isAvailable()) return;
    pendingTranslationOriginal_ = text;
    setTranslationConfiguration(TranslationService::TranslationConfiguration::make(text, languageCode));
}

bool PreviewSession::applyTranslationResult(const QString& translatedText, const QUuid& request) {
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: Translation complete"));
    if (!translationConfiguration_ || translationConfiguration_->id != request) {
        // A later request replaced it, or the preview it was asked for has
        // ended: its text is no longer the one shown.
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: translation result dropped — it answers an earlier request"));
        return false;
    }
    if (pendingTranslationOriginal_) {
        pushTransformation(TextTransformation::Operation::translate, *pendingTranslationOriginal_);
        pendingTranslationOriginal_.reset();
    }
    setTranslationConfiguration(std::nullopt);
    vm_.setTranscription(translatedText);
    return true;
}

QCoro::Task<> PreviewSession::proofreadFromPreview(QString text) {
    if (text.isEmpty()) co_return;
    if (!TextProcessingService::availability().isAvailable()) {
        const std::optional<QString> why = TextProcessingService::unavailabilityMessage();
        Console::printLine(QStringLiteral("[WARN] Proofread blocked — ") + why.value_or(QStringLiteral("unknown")));
        // A model that is only missing from disk: the preview keeps its
        // text, and the download is offered, saying what is missing.
        TextProcessingService::shared().noteSystemModelNeeded();
        co_return;
    }
    QPointer<AppViewModel> alive(&vm_);
    // The text shown when the proofread starts: its result replaces that
    // text only, never one that came after it.
    const quint64 revision = vm_.transcriptionRevision_;
    const std::optional<QString> context = effectiveTranscriptionContext();
    TextProcessingService& service = TextProcessingService::shared();
    const auto proofread = [&service, context](const QString& input) {
        return service.proofread(input, std::nullopt, context, 0, 0, false, std::nullopt);
    };

    std::optional<QString> result;
    std::exception_ptr failure;
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() < 2) {
        try {
            QCoro::Task<TextProcessingService::ProcessingResult> whole = proofread(text);
            const TextProcessingService::ProcessingResult done = co_await whole;
            result = done.processedText;
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        // The lines side by side; each result goes back to its own line.
        QStringList output = lines;
        std::vector<QCoro::Task<TextProcessingService::ProcessingResult>> running;
        QList<int> indices;
        for (int i = 0; i < lines.size(); ++i) {
            const QString trimmed = trimmedSpacesAndTabs(lines[i]);
            if (trimmed.isEmpty() || characterCount(trimmed) < 20) continue;
            running.push_back(proofread(trimmed));
            indices.append(i);
        }
        // Every line is awaited, also after a failure: none is left running
        // behind the result.
        for (size_t k = 0; k < running.size(); ++k) {
            try {
                const TextProcessingService::ProcessingResult done = co_await std::move(running[k]);
                output[indices[int(k)]] = done.processedText;
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (!failure) result = output.join(QLatin1Char('\n'));
    }
    if (!alive) co_return;

    const bool stale = vm_.transcriptionRevision_ != revision;
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Proofread failed: ") + describeFailure(failure, kUnknownFailure));
        if (!stale) published_.setError(TalvoError::transcriptionFailed(localizedDescription(failure)));
        co_return;
    }
    if (stale) {
        Console::printLine(QStringLiteral("[WARN] Proofread result dropped — the preview's text changed while it ran"));
        co_return;
    }
    pushTransformation(TextTransformation::Operation::proofread, text);
    vm_.setTranscription(*result);
}
