#pragma once

#include "models/hub_model_export.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class ModelHubDownloader;

// One translation model: a Marian (OPUS-MT) export on the model hub that
// translates from one language into another.
struct TranslationModel {
    QString source;  // the program's language codes ("en", "fr", "zh-Hans")
    QString target;
    QString repository;  // e.g. "Xenova/opus-mt-en-fr"
    QString revision;    // a commit, or the branch whose commit the first download pins
    // The precision fetched: "" (full) or "_quantized" (8-bit weights).
    QString suffix;
    // The target-language token a model that serves several targets wants
    // first (">>cmn_Hans<<"); empty for a model with one target.
    QString targetToken;

    bool operator==(const TranslationModel&) const = default;

    // What a download of it fetches (ModelCatalogue::marianExport): the two
    // SentencePiece models, the vocabulary and the settings, and the encoder
    // and merged decoder of its precision.
    HubModelExport hubExport() const;
};

// The translation models this program knows, which of them are installed
// (downloaded and verified in the model cache), and the way from one
// language to another: the pair's own model when it is installed, else
// through English when both of those models are installed, else none.
//
// The models live in the cache below root/"translation", one folder per
// repository laid out as the repository ("translation/Xenova/opus-mt-en-fr").
//
// Everything runs on the main thread; downloads run on the manager's own
// ModelHubDownloader.
class TranslationModels : public QObject {
    Q_OBJECT
public:
    // The supported pairs: the model catalogue's translation models, in its order.
    static const QList<TranslationModel>& supportedModels();

    static TranslationModels& shared();
    explicit TranslationModels(QObject* parent = nullptr);
    // A manager over another table (tests point it at their own repositories).
    explicit TranslationModels(QList<TranslationModel> models, QObject* parent = nullptr);
    ~TranslationModels() override;

    const QList<TranslationModel>& models() const { return models_; }

    // The program's code of a language for translation: the primary subtag
    // in lower case ("en-US" and "en_US" are "en", "pt-BR" is "pt"), with
    // the Chinese scripts kept ("zh-Hans", "zh-Hant"; "zh" and "zh-CN" are
    // "zh-Hans", "zh-TW" and "zh-HK" "zh-Hant") and Norwegian as "nb". None
    // for "auto", an empty code and anything that is no language tag.
    static std::optional<QString> translationLanguage(const QString& code);

    // The table's model from `source` to `target` (codes as above), installed or not.
    std::optional<TranslationModel> model(const QString& source, const QString& target) const;
    // The cache folder of a model.
    static QString modelFolder(const TranslationModel& model);
    // Whether the model's folder is a complete, verified download.
    bool isInstalled(const TranslationModel& model) const;

    // The installed models that translate from `source` to `target`, in
    // order: the pair's own, or the two through English; none when neither
    // is installed (or the codes are the same).
    std::optional<QList<TranslationModel>> route(const QString& source, const QString& target) const;
    // The models a translation from `source` to `target` would use once
    // installed: the pair's own model when the table has it, else the two
    // through English when the table has both; empty when it has neither.
    QList<TranslationModel> modelsFor(const QString& source, const QString& target) const;

    // Downloads a model into its folder (see HubModelExport::download) at
    // the commit its revision named at its first download
    // (ModelHubDownloader::pinRevision) and returns the folder. Throws
    // ModelHubDownloadError.
    QCoro::Task<QString> downloadModel(TranslationModel model, ModelHubDownloader::ProgressHandler progress = {});

    ModelHubDownloader& downloader() { return *downloader_; }

private:
    QList<TranslationModel> models_;
    ModelHubDownloader* downloader_;
};
