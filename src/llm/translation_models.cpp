#include "llm/translation_models.h"

#include "base/murmela_cache_manager.h"
#include "engines/model_hub_downloader.h"

#include <QRegularExpression>

namespace {

TranslationModel opus(const char* source, const char* target, const char* repositoryPair, const char* token = "") {
    return {QString::fromLatin1(source), QString::fromUtf8(target),
            QStringLiteral("Xenova/opus-mt-") + QString::fromLatin1(repositoryPair), QStringLiteral("main"),
            QStringLiteral("_quantized"), QString::fromLatin1(token)};
}

}  // namespace

HubModelExport TranslationModel::hubExport() const {
    HubModelExport model;
    model.repository = repository;
    model.revision = revision;
    model.requiredFiles = {QStringLiteral("config.json"), QStringLiteral("vocab.json"), QStringLiteral("source.spm"),
                           QStringLiteral("target.spm")};
    model.optionalFiles = {QStringLiteral("generation_config.json"), QStringLiteral("tokenizer_config.json")};
    model.modelFiles = {QStringLiteral("onnx/encoder_model") + suffix + QStringLiteral(".onnx"),
                        QStringLiteral("onnx/decoder_model_merged") + suffix + QStringLiteral(".onnx")};
    return model;
}

const QList<TranslationModel>& TranslationModels::supportedModels() {
    // The OPUS-MT models of the hub's ONNX exports between the program's
    // languages, in 8-bit weights (a quarter of the full size, about 75 MB
    // a pair). From and into English, then the direct pairs among the
    // European languages; every other pair goes through English.
    static const QList<TranslationModel> table = {
        opus("en", "fr", "en-fr"),       opus("fr", "en", "fr-en"),       opus("en", "de", "en-de"),
        opus("de", "en", "de-en"),       opus("en", "es", "en-es"),       opus("es", "en", "es-en"),
        opus("en", "it", "en-it"),       opus("it", "en", "it-en"),       opus("en", "nl", "en-nl"),
        opus("nl", "en", "nl-en"),       opus("en", "ru", "en-ru"),       opus("ru", "en", "ru-en"),
        opus("en", "uk", "en-uk"),       opus("uk", "en", "uk-en"),       opus("en", "zh-Hans", "en-zh", ">>cmn_Hans<<"),
        opus("en", "zh-Hant", "en-zh", ">>cmn_Hant<<"),                   opus("zh-Hans", "en", "zh-en"),
        opus("zh-Hant", "en", "zh-en"),  opus("en", "ar", "en-ar", ">>ara<<"), opus("ar", "en", "ar-en"),
        opus("en", "hi", "en-hi"),       opus("hi", "en", "hi-en"),       opus("en", "vi", "en-vi"),
        opus("vi", "en", "vi-en"),       opus("en", "cs", "en-cs"),       opus("cs", "en", "cs-en"),
        opus("en", "da", "en-da"),       opus("en", "fi", "en-fi"),       opus("fi", "en", "fi-en"),
        opus("en", "sv", "en-sv"),       opus("sv", "en", "sv-en"),       opus("en", "id", "en-id"),
        opus("id", "en", "id-en"),       opus("en", "ro", "en-ro"),       opus("ja", "en", "ja-en"),
        opus("ko", "en", "ko-en"),       opus("th", "en", "th-en"),       opus("tr", "en", "tr-en"),
        opus("pl", "en", "pl-en"),       opus("fr", "de", "fr-de"),       opus("de", "fr", "de-fr"),
        opus("fr", "es", "fr-es"),       opus("es", "fr", "es-fr"),       opus("de", "es", "de-es"),
        opus("es", "de", "es-de"),       opus("es", "it", "es-it"),       opus("it", "es", "it-es"),
        opus("it", "fr", "it-fr"),       opus("ru", "uk", "ru-uk"),       opus("uk", "ru", "uk-ru"),
    };
    return table;
}

TranslationModels& TranslationModels::shared() {
    static TranslationModels* instance = new TranslationModels();
    return *instance;
}

TranslationModels::TranslationModels(QObject* parent) : TranslationModels(supportedModels(), parent) {}

TranslationModels::TranslationModels(QList<TranslationModel> models, QObject* parent)
    : QObject(parent), models_(std::move(models)), downloader_(new ModelHubDownloader(this)) {}

TranslationModels::~TranslationModels() = default;

std::optional<QString> TranslationModels::translationLanguage(const QString& code) {
    static const QRegularExpression tag(QStringLiteral("^([A-Za-z]{2,3})(?:[-_]([A-Za-z0-9]{2,8}))*$"));
    const QString trimmed = code.trimmed();
    if (!tag.match(trimmed).hasMatch()) return std::nullopt;
    const QStringList parts = trimmed.split(QRegularExpression(QStringLiteral("[-_]")));
    const QString language = parts.first().toLower();
    if (language == QLatin1String("auto")) return std::nullopt;
    if (language == QLatin1String("zh")) {
        for (const QString& part : parts.mid(1)) {
            const QString p = part.toLower();
            if (p == QLatin1String("hant") || p == QLatin1String("tw") || p == QLatin1String("hk") || p == QLatin1String("mo"))
                return QStringLiteral("zh-Hant");
            if (p == QLatin1String("hans") || p == QLatin1String("cn") || p == QLatin1String("sg")) return QStringLiteral("zh-Hans");
        }
        return QStringLiteral("zh-Hans");
    }
    if (language == QLatin1String("no") || language == QLatin1String("nob")) return QStringLiteral("nb");
    return language;
}

std::optional<TranslationModel> TranslationModels::model(const QString& source, const QString& target) const {
    for (const TranslationModel& model : models_) {
        if (model.source == source && model.target == target) return model;
    }
    return std::nullopt;
}

QString TranslationModels::modelFolder(const TranslationModel& model) {
    return MurmelaCacheManager::shared().cacheRootDirectory() + QStringLiteral("/translation/") + model.repository;
}

bool TranslationModels::isInstalled(const TranslationModel& model) const {
    return model.hubExport().isInstalled(modelFolder(model));
}

std::optional<QList<TranslationModel>> TranslationModels::route(const QString& source, const QString& target) const {
    if (source == target) return std::nullopt;
    if (const std::optional<TranslationModel> direct = model(source, target); direct && isInstalled(*direct))
        return QList<TranslationModel>{*direct};
    const QString english = QStringLiteral("en");
    if (source == english || target == english) return std::nullopt;
    const std::optional<TranslationModel> first = model(source, english);
    const std::optional<TranslationModel> second = model(english, target);
    if (first && second && isInstalled(*first) && isInstalled(*second)) return QList<TranslationModel>{*first, *second};
    return std::nullopt;
}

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
    hub.revision = commit;
    QCoro::Task<QString> download = hub.download(*downloader_, destination, std::move(progress));
    QString folder = co_await download;
    co_return folder;
}
