/*
 * Turns a request into one or two model runs and reports the outcome. The calling thread settles
 * the languages and the route and copies folders and tokens into legs; the serial queue then loads
 * the models and passes the text through the legs in order. Loaded models are shared state kept to
 * that queue, while the running count and last error stay with the caller's side. Failures of
 * either half arrive as TranslationError, so one place can record and rethrow them.
 */
#include "llm/translation_service.h"

#include "core/async.h"
#include "llm/translation_models.h"
#include "platform/language_identifier.h"
#include "ml/marian/marian_translation.h"

#include <deque>

// The models of the last translations, most recent last; touched only on the
// service's queue.
struct TranslationService::Loaded {
    struct Entry {
        QString folder;
        std::shared_ptr<MarianTranslationModel> model;
    };
    std::deque<Entry> entries;

    // Returns the model of a folder, loading it on a miss, and marks it as the most recently used.
    // With A and B held, asking for A gives the order B, A; asking for C then drops B and leaves
    // A, C.
    std::shared_ptr<MarianTranslationModel> get(const QString& folder) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->folder != folder) continue;
            // The entry is moved out before the erase, which invalidates `it`; the loop returns
            // without using the iterator again.
            Entry entry = std::move(*it);
            entries.erase(it);
            entries.push_back(std::move(entry));
            return entries.back().model;
        }
        // Loading comes before any change to the list, so a load that throws leaves the kept
        // models as they were. The new model is briefly held beside the old ones until the trim
        // below.
        std::shared_ptr<MarianTranslationModel> model = MarianTranslationModel::load(folder);
        entries.push_back({folder, model});
        while (int(entries.size()) > kLoadedModels) entries.pop_front();
        return model;
    }
};

namespace {

// What the queue needs of one model, copied so that the work there does not reach into
// TranslationModels, which belongs to the main thread.
struct Leg {
    QString folder;
    QString targetToken;
};

}  // namespace

TranslationService& TranslationService::shared() {
    static TranslationService* instance = new TranslationService(TranslationModels::shared(), LanguageIdentifier::shared());
    return *instance;
}

TranslationService::TranslationService(TranslationModels& models, std::shared_ptr<const LanguageIdentifier> identifier,
                                       QObject* parent)
    : QObject(parent), models_(models), identifier_(std::move(identifier)), loaded_(std::make_shared<Loaded>()) {}

TranslationService::~TranslationService() = default;

// The count lets overlapping calls share one flag: going 0, 1, 2, 1, 0 emits the signal twice, at
// the first start and the last end.
QCoro::Task<QString> TranslationService::translate(QString text, std::optional<QString> source, QString target) {
    if (++running_ == 1) emit isTranslatingChanged();
    std::optional<QString> translated;
    std::optional<TranslationError> failure;
    try {
        QCoro::Task<QString> work = run(std::move(text), std::move(source), std::move(target));
        QString result = co_await work;
        translated = std::move(result);
    } catch (const TranslationError& error) {
        failure = error;
    }
    // The error is stored before the count drops, so a listener that reacts to the end of
    // translating already finds it in lastError(). The throw comes last, once both are up to date.
    if (failure) fail(*failure);
    if (--running_ == 0) emit isTranslatingChanged();
    if (failure) throw *failure;
    co_return std::move(*translated);
}

void TranslationService::fail(const TranslationError& error) {
    logger_.error(QStringLiteral("Translation failed: ") + error.message());
    lastError_ = error;
    emit lastErrorChanged();
}

QCoro::Task<QString> TranslationService::run(QString text, std::optional<QString> source, QString target) {
    // Tested before the languages, so a blank text comes back unchanged even when the target is
    // invalid.
    if (text.trimmed().isEmpty()) co_return text;
    const std::optional<QString> into = TranslationModels::translationLanguage(target);
    if (!into)
        throw TranslationError(TranslationError::Kind::invalidTargetLanguage,
                               QStringLiteral("\"%1\" is no language to translate into").arg(target));
    // A source that yields no code, such as "auto", is treated like a missing one and leads to
    // identification.
    std::optional<QString> from = source ? TranslationModels::translationLanguage(*source) : std::nullopt;
    if (!from) {
        // The source is what the text is written in; no language is assumed.
        const LanguageIdentification identified = identifier_->identify(text, 1);
        if (identified.dominantLanguage) from = TranslationModels::translationLanguage(*identified.dominantLanguage);
        if (!from)
            throw TranslationError(TranslationError::Kind::sourceLanguageUnknown,
                                   QStringLiteral("the language of the text to translate into %1 could not be identified").arg(*into));
    }
    // Reduced codes are compared, so "en-US" into "en-GB" returns the text untouched, while
    // "zh-TW" into "zh-CN" goes on to look for a route.
    if (*from == *into) co_return text;

    const std::optional<QList<TranslationModel>> route = models_.route(*from, *into);
    if (!route) {
        // Asked just for the message: an empty list means the table has no way at all, a filled
        // one names what has to be installed.
        const QList<TranslationModel> needed = models_.modelsFor(*from, *into);
        QStringList repositories;
        for (const TranslationModel& model : needed) repositories << model.repository;
        throw TranslationError(
            TranslationError::Kind::unsupportedLanguagePair,
            needed.isEmpty()
                ? QStringLiteral("no translation model is known from %1 into %2").arg(*from, *into)
                : QStringLiteral("the translation from %1 into %2 needs %3 in the model cache")
                      .arg(*from, *into, repositories.join(QStringLiteral(" and "))));
    }
    std::vector<Leg> legs;
    for (const TranslationModel& model : *route) legs.push_back({TranslationModels::modelFolder(model), model.targetToken});
    if (legs.size() > 1) logger_.info(QStringLiteral("Translating from %1 into %2 through English").arg(*from, *into));

    // The lambda captures copies and this shared pointer instead of `this`, so the work on the
    // queue reads no member of the service.
    std::shared_ptr<Loaded> loaded = loaded_;
    QCoro::Task<QString> work = async::onQueue(queue_, [loaded, legs, text]() -> QString {
        QString current = text;
        try {
            for (const Leg& leg : legs) {
                const std::shared_ptr<MarianTranslationModel> model = loaded->get(leg.folder);
                MarianTranslationOptions options;
                // A model that serves one target has no target-language tokens.
                if (!leg.targetToken.isEmpty() && model->tokenizer().tokenId(leg.targetToken))
                    options.targetToken = leg.targetToken;
                // The output of one leg is the input of the next: from French into German through
                // English, the second model receives the English text.
                current = model->translate(current, options);
            }
        } catch (const std::exception& error) {
            // Converted here because translate() catches TranslationError. If the second leg
            // fails, the intermediate English text is dropped with it.
            throw TranslationError(TranslationError::Kind::translationFailed, describeFailure(error));
        }
        return current;
    });
    QString translated = co_await work;
    co_return translated;
}
