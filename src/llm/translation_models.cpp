/*
 * Answers which models lead from one language to another and fetches those that are absent.
 * Callers first reduce a language tag to a short code, since table lookups compare codes exactly,
 * then ask for a route over installed models or for the list a pair would need. Both searches
 * share the lookup by pair and fall back on English as the middle language. The table is fixed at
 * construction; whether a model is installed is asked of its folder at every query.
 */
#include "llm/translation_models.h"

#include "base/murmela_cache_manager.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"

#include <QRegularExpression>

HubModelExport TranslationModel::hubExport() const { return ModelCatalogue::marianExport(repository, revision, suffix); }

// Built on the first call and shared afterwards, so the returned reference stays valid. The
// catalogue's precision goes into the field `suffix`, which hubExport() hands back to the
// catalogue.
const QList<TranslationModel>& TranslationModels::supportedModels() {
    // The catalogue's translation pairs, in its order (see ModelCatalogue).
    static const QList<TranslationModel> table = [] {
        QList<TranslationModel> models;
        for (const CatalogueModel& model : ModelCatalogue::models(ModelFamily::translation)) {
            models.append({model.sourceLanguage, model.targetLanguage, model.repository, model.revision, model.precision,
                           model.targetToken});
        }
        return models;
    }();
    return table;
}

// Allocated once and not deleted at exit, so references to it hold until the process ends.
TranslationModels& TranslationModels::shared() {
    static TranslationModels* instance = new TranslationModels();
    return *instance;
}

TranslationModels::TranslationModels(QObject* parent) : TranslationModels(supportedModels(), parent) {}

// The downloader is a QObject child of the manager and is deleted with it.
TranslationModels::TranslationModels(QList<TranslationModel> models, QObject* parent)
    : QObject(parent), models_(std::move(models)), downloader_(new ModelHubDownloader(this)) {}

TranslationModels::~TranslationModels() = default;

std::optional<QString> TranslationModels::translationLanguage(const QString& code) {
    // The primary subtag has two or three letters and later subtags two to eight characters, so
    // "e" and "en-u-ca" give no language. Surrounding blanks are trimmed before the match.
    static const QRegularExpression tag(QStringLiteral("^([A-Za-z]{2,3})(?:[-_]([A-Za-z0-9]{2,8}))*$"));
    const QString trimmed = code.trimmed();
    if (!tag.match(trimmed).hasMatch()) return std::nullopt;
    const QStringList parts = trimmed.split(QRegularExpression(QStringLiteral("[-_]")));
    const QString language = parts.first().toLower();
    if (language == QLatin1String("auto")) return std::nullopt;
    if (language == QLatin1String("zh")) {
        // The first subtag that tells the script decides: "zh-Hant-CN" ends at "hant" and gives
        // "zh-Hant". With none that tells it, as in "zh" alone, the result is "zh-Hans".
        for (const QString& part : parts.mid(1)) {
            const QString p = part.toLower();
            if (p == QLatin1String("hant") || p == QLatin1String("tw") || p == QLatin1String("hk") || p == QLatin1String("mo"))
                return QStringLiteral("zh-Hant");
            if (p == QLatin1String("hans") || p == QLatin1String("cn") || p == QLatin1String("sg")) return QStringLiteral("zh-Hans");
        }
        return QStringLiteral("zh-Hans");
    }
    // "nb" needs no case here, as it passes through below. Other three-letter codes are not
    // shortened either: "deu" stays "deu" and matches a table entry of just that spelling.
    if (language == QLatin1String("no") || language == QLatin1String("nob")) return QStringLiteral("nb");
    return language;
}

// A linear scan in which the first entry for a pair wins, so table order matters if a pair occurs
// twice.
std::optional<TranslationModel> TranslationModels::model(const QString& source, const QString& target) const {
    for (const TranslationModel& model : models_) {
        if (model.source == source && model.target == target) return model;
    }
    return std::nullopt;
}

// The path depends on the repository alone, not on revision, precision or target token. Table
// entries that differ just in their target token therefore share one folder and one download.
QString TranslationModels::modelFolder(const TranslationModel& model) {
    return MurmelaCacheManager::shared().cacheRootDirectory() + QStringLiteral("/translation/") + model.repository;
}

bool TranslationModels::isInstalled(const TranslationModel& model) const {
    return model.hubExport().isInstalled(modelFolder(model));
}

std::optional<QList<TranslationModel>> TranslationModels::route(const QString& source, const QString& target) const {
    if (source == target) return std::nullopt;
    // A direct model that is known but not installed does not end the search: with fr-de absent
    // but fr-en and en-de installed, the route is those two, in that order.
    if (const std::optional<TranslationModel> direct = model(source, target); direct && isInstalled(*direct))
        return QList<TranslationModel>{*direct};
    const QString english = QStringLiteral("en");
    // With English at one end, a detour would need a leg from English into English; the direct
    // model was the one chance.
    if (source == english || target == english) return std::nullopt;
    const std::optional<TranslationModel> first = model(source, english);
    const std::optional<TranslationModel> second = model(english, target);
    if (first && second && isInstalled(*first) && isInstalled(*second)) return QList<TranslationModel>{*first, *second};
    return std::nullopt;
}

// Unlike route(), this stops at a direct model even when it is not installed. With fr-de in the
// table it names that one model, although route() may already succeed through English.
QList<TranslationModel> TranslationModels::modelsFor(const QString& source, const QString& target) const {
    if (source == target) return {};
    if (const std::optional<TranslationModel> direct = model(source, target)) return {*direct};
    const QString english = QStringLiteral("en");
    if (source == english || target == english) return {};
    const std::optional<TranslationModel> first = model(source, english);
    const std::optional<TranslationModel> second = model(english, target);
    if (first && second) return {*first, *second};
    return {};
}

QCoro::Task<QString> TranslationModels::downloadModel(TranslationModel model, ModelHubDownloader::ProgressHandler progress) {
    HubModelExport hub = model.hubExport();
    const QString destination = modelFolder(model);
    // The commit the model's revision names, kept from the first download
    // on, so that a resume or a later download takes the same.
    QCoro::Task<QString> pin = downloader_->pinRevision(hub.repository, hub.revision, destination);
    QString commit = co_await pin;
    // Set before the download starts, so the files come from the pinned commit and not from a
    // branch that may have moved. `hub` is a local copy; the table keeps the revision it had.
    hub.revision = commit;
    QCoro::Task<QString> download = hub.download(*downloader_, destination, std::move(progress));
    QString folder = co_await download;
    co_return folder;
}
