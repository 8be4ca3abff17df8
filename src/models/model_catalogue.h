#pragma once

#include "base/engine_types.h"
#include "models/hub_model_export.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What a downloadable model is for.
enum class ModelFamily {
    parakeetSpeech,      // the Parakeet TDT speech model
    parakeetVocabulary,  // the Parakeet CTC model that custom-vocabulary boosting spots its terms with
    whisper,             // a Whisper variant
    languageModel,       // a size of the local Gemma model
    translation,         // a Marian (OPUS-MT) translation pair
    sentenceEmbedding,   // the sentence-embedding model of semantic similarity
    qwen3Speech,         // the Qwen3-ASR speech model
};

// One downloadable model: where on the model hub its export lives, the
// revision downloads follow, and which files of the repository are fetched.
struct CatalogueModel {
    ModelFamily family = ModelFamily::parakeetSpeech;
    // Its name within the family: the stored value of its choice ("small",
    // "gemma4_e2b"), the translation pair ("en-fr", "en-zh-Hans"), else the
    // model's own name ("parakeet-tdt-0.6b-v3").
    QString name;
    QString repository;  // e.g. "onnx-community/whisper-base"
    // The revision downloads follow: a commit, or a branch ("main"). Empty
    // for the local language models: the commit "main" names at the first
    // download, kept for every later one.
    QString revision;
    // The precision of its ONNX weights as it shows in the file names: ""
    // (full), "_quantized" (8-bit), "_q4", ".int8".
    QString precision;
    // Files that must be listed and not empty ("config.json", "vocab.txt").
    QStringList requiredFiles;
    // Files taken when the listing has them ("generation_config.json").
    QStringList optionalFiles;
    // The ONNX models, each taken with the external-data files the listing
    // has for it. The Parakeet TDT model needs all of them (its export keeps
    // external data in "<model>.data"); the Parakeet CTC model takes the
    // first of them the listing has, the quantised one before the full one.
    QStringList modelFiles;
    // The local language models are fetched by pattern ("*" any characters,
    // "?" one, "[...]" a set) rather than by file list.
    QStringList filePatterns;
    // A translation pair's languages (the program's codes: "en", "zh-Hans")
    // and the target-language token a model with several targets wants
    // first (">>cmn_Hans<<"; empty for a model with one target).
    QString sourceLanguage;
    QString targetLanguage;
    QString targetToken;
    // The download's approximate size in megabytes as the screens and log
    // lines give it; 0 where none is shown.
    int approximateMegabytes = 0;
    // Files fetched as listed here, each checked by its size and SHA-256
    // sum, at a pinned commit (the Qwen3 model): no listing is asked for.
    QList<ModelHubFile> pinnedFiles;

    // The approximate size as shown: "~245 MB" below 1000 MB, else the
    // gigabytes with one decimal ("~1.6 GB"), in the current language's
    // units and decimal mark ("~1,6 Go"); empty when none is shown.
    QString sizeLabel() const;
    // The approximate size in gigabytes with one decimal, with the current
    // language's decimal mark ("3.4", "5,0").
    QString gigabytes() const;
    // The model as a hub export: its repository, revision, required,
    // optional and model files.
    HubModelExport hubExport() const;

    bool operator==(const CatalogueModel&) const = default;
};

// The one list of every model the program downloads from the model hub.
// The model managers (Parakeet's, the CTC model's, Whisper's, the local
// language model engine, the translation models and the similarity service)
// take their repositories, revisions, file lists and sizes from here; where
// each model lands in the cache stays with its manager. Immutable; any thread.
class ModelCatalogue {
public:
    // Every model: the Parakeet TDT model, the Parakeet CTC model, the
    // Whisper variants in variant order, the local language models in the
    // order of their choice, the translation pairs, the sentence-embedding
    // model, the Qwen3 speech model.
    static const QList<CatalogueModel>& models();
    // The models of one family, in catalogue order.
    static QList<CatalogueModel> models(ModelFamily family);
    // The model of a family with that name; none when there is none.
    static std::optional<CatalogueModel> find(ModelFamily family, const QString& name);

    static const CatalogueModel& parakeetSpeech();
    static const CatalogueModel& parakeetVocabulary();
    static const CatalogueModel& whisper(WhisperModelVariant variant);
    static const CatalogueModel& sentenceEmbedding();
    static const CatalogueModel& qwen3Speech();

    // The tokenizer and configuration files every Whisper model folder holds.
    static const QStringList& whisperSupportFiles();
    // The file patterns a local language model is fetched with.
    static const QStringList& languageModelFilePatterns();
    // The encoder and merged decoder of a Transformers.js style export at a
    // precision: "onnx/encoder_model<precision>.onnx",
    // "onnx/decoder_model_merged<precision>.onnx".
    static QString encoderFile(const QString& precision);
    static QString mergedDecoderFile(const QString& precision);
    // The files of a Marian translation export at a precision: the two
    // SentencePiece models, the vocabulary and the settings, and the encoder
    // and merged decoder.
    static HubModelExport marianExport(const QString& repository, const QString& revision, const QString& precision);
};

// The approximate download size shown beside a Whisper variant's name ("~245 MB").
QString sizeLabel(WhisperModelVariant variant);
