#include "models/model_catalogue.h"

#include "core/l10n.h"

namespace {

// The branch downloads follow. A function, not a namespace-scope value: the
// catalogue is read while other files' statics are made (the managers'
// constants), before this file's own would be.
QString mainBranch() { return QStringLiteral("main"); }

CatalogueModel whisperModel(WhisperModelVariant variant, const char* repository, const char* precision, int megabytes) {
    CatalogueModel model;
    model.family = ModelFamily::whisper;
    model.name = rawValue(variant);
    model.repository = QString::fromLatin1(repository);
    model.revision = mainBranch();
    model.precision = QString::fromLatin1(precision);
    model.requiredFiles = ModelCatalogue::whisperSupportFiles();
    model.modelFiles = {ModelCatalogue::encoderFile(model.precision), ModelCatalogue::mergedDecoderFile(model.precision)};
    model.approximateMegabytes = megabytes;
    return model;
}

CatalogueModel languageModel(const char* name, const char* repository, int megabytes) {
    CatalogueModel model;
    model.family = ModelFamily::languageModel;
    model.name = QString::fromLatin1(name);
    model.repository = QString::fromLatin1(repository);
    // The exports' commits cannot be known in advance: the first download
    // resolves "main" once and keeps the commit.
    model.revision = QString();
    model.precision = QStringLiteral("_q4");
    model.filePatterns = ModelCatalogue::languageModelFilePatterns();
    model.approximateMegabytes = megabytes;
    return model;
}

CatalogueModel opus(const char* source, const char* target, const char* repositoryPair, const char* token = "") {
    const HubModelExport files =
        ModelCatalogue::marianExport(QStringLiteral("Xenova/opus-mt-") + QString::fromLatin1(repositoryPair), mainBranch(),
                                     QStringLiteral("_quantized"));
    CatalogueModel model;
    model.family = ModelFamily::translation;
    model.sourceLanguage = QString::fromLatin1(source);
    model.targetLanguage = QString::fromUtf8(target);
    model.name = model.sourceLanguage + QLatin1Char('-') + model.targetLanguage;
    model.repository = files.repository;
    model.revision = files.revision;
    model.precision = QStringLiteral("_quantized");
    model.requiredFiles = files.requiredFiles;
    model.optionalFiles = files.optionalFiles;
    model.modelFiles = files.modelFiles;
    model.targetToken = QString::fromLatin1(token);
    model.approximateMegabytes = 75;
    return model;
}

QList<CatalogueModel> makeCatalogue() {
    QList<CatalogueModel> list;

    // Parakeet TDT 0.6B v3, its ONNX export: the quantised encoder and
    // decoder-joint with the vocabulary and settings the speech layer loads;
    // the unquantised twins and the export's own front end are not fetched.
    // Its int8 files take about 0.7 GB (the encoder about 650 MB, the
    // decoder and joint about 18 MB, the vocabulary and settings next to nothing).
    CatalogueModel speech;
    speech.family = ModelFamily::parakeetSpeech;
    speech.name = QStringLiteral("parakeet-tdt-0.6b-v3");
    speech.repository = QStringLiteral("istupakov/parakeet-tdt-0.6b-v3-onnx");
    speech.revision = mainBranch();
    speech.precision = QStringLiteral(".int8");
    speech.modelFiles = {QStringLiteral("encoder-model.int8.onnx"), QStringLiteral("decoder_joint-model.int8.onnx")};
    speech.requiredFiles = {QStringLiteral("vocab.txt"), QStringLiteral("config.json")};
    speech.approximateMegabytes = 700;
    list << speech;

    // Parakeet CTC 0.6B, its ONNX export: the quantised model, or the full
    // one when the hub has no quantised one; "config.json" when listed.
    CatalogueModel vocabulary;
    vocabulary.family = ModelFamily::parakeetVocabulary;
    vocabulary.name = QStringLiteral("parakeet-ctc-0.6b");
    vocabulary.repository = QStringLiteral("istupakov/parakeet-ctc-0.6b-onnx");
    vocabulary.revision = mainBranch();
    vocabulary.precision = QStringLiteral(".int8");
    vocabulary.modelFiles = {QStringLiteral("model.int8.onnx"), QStringLiteral("model.onnx")};
    vocabulary.requiredFiles = {QStringLiteral("vocab.txt")};
    vocabulary.optionalFiles = {QStringLiteral("config.json")};
    vocabulary.approximateMegabytes = 97;
    list << vocabulary;

    // Whisper, the public ONNX exports in the layout of the Transformers.js
    // repositories. The two smallest models come in full precision: about
    // 150 MB and 290 MB, and 8-bit weights cost them the most accuracy. From
    // small on the 8-bit weights ("_quantized") are fetched: in full
    // precision small would be about 1 GB and the larger ones 3 to 6 GB with
    // external-data files, while quantised they run faster on the processor.
    // The sizes are those of the files fetched: the weights at the precision
    // fetched (4 bytes each in full precision, 1 byte in 8 bits), tiny 39 M,
    // base 74 M, small 244 M, medium 769 M, distil-large-v3 756 M (the large
    // encoder with a two-layer decoder) and large-v3 1550 M.
    list << whisperModel(WhisperModelVariant::tiny, "onnx-community/whisper-tiny", "", 150)
         << whisperModel(WhisperModelVariant::base, "onnx-community/whisper-base", "", 290)
         << whisperModel(WhisperModelVariant::small, "onnx-community/whisper-small", "_quantized", 245)
         << whisperModel(WhisperModelVariant::medium, "Xenova/whisper-medium", "_quantized", 775)
         << whisperModel(WhisperModelVariant::distilLargeV3, "distil-whisper/distil-large-v3", "_quantized", 760)
         << whisperModel(WhisperModelVariant::largeV3, "Xenova/whisper-large-v3", "_quantized", 1600);

    // The local Gemma model in its two sizes, the q4 weights of the ONNX exports.
    list << languageModel("gemma4_e2b", "onnx-community/gemma-4-E2B-it-ONNX", 3400)
         << languageModel("gemma4_e4b", "onnx-community/gemma-4-E4B-it-ONNX", 5000);

    // The OPUS-MT models of the hub's ONNX exports between the program's
    // languages, in 8-bit weights (a quarter of the full size, about 75 MB
    // a pair). From and into English, then the direct pairs among the
    // European languages; every other pair goes through English.
    list << opus("en", "fr", "en-fr") << opus("fr", "en", "fr-en") << opus("en", "de", "en-de")
         << opus("de", "en", "de-en") << opus("en", "es", "en-es") << opus("es", "en", "es-en")
         << opus("en", "it", "en-it") << opus("it", "en", "it-en") << opus("en", "nl", "en-nl")
         << opus("nl", "en", "nl-en") << opus("en", "ru", "en-ru") << opus("ru", "en", "ru-en")
         << opus("en", "uk", "en-uk") << opus("uk", "en", "uk-en") << opus("en", "zh-Hans", "en-zh", ">>cmn_Hans<<")
         << opus("en", "zh-Hant", "en-zh", ">>cmn_Hant<<") << opus("zh-Hans", "en", "zh-en")
         << opus("zh-Hant", "en", "zh-en") << opus("en", "ar", "en-ar", ">>ara<<") << opus("ar", "en", "ar-en")
         << opus("en", "hi", "en-hi") << opus("hi", "en", "hi-en") << opus("en", "vi", "en-vi")
         << opus("vi", "en", "vi-en") << opus("en", "cs", "en-cs") << opus("cs", "en", "cs-en")
         << opus("en", "da", "en-da") << opus("en", "fi", "en-fi") << opus("fi", "en", "fi-en")
         << opus("en", "sv", "en-sv") << opus("sv", "en", "sv-en") << opus("en", "id", "en-id")
         << opus("id", "en", "id-en") << opus("en", "ro", "en-ro") << opus("ja", "en", "ja-en")
         << opus("ko", "en", "ko-en") << opus("th", "en", "th-en") << opus("tr", "en", "tr-en")
         << opus("pl", "en", "pl-en") << opus("fr", "de", "fr-de") << opus("de", "fr", "de-fr")
         << opus("fr", "es", "fr-es") << opus("es", "fr", "es-fr") << opus("de", "es", "de-es")
         << opus("es", "de", "es-de") << opus("es", "it", "es-it") << opus("it", "es", "it-es")
         << opus("it", "fr", "it-fr") << opus("ru", "uk", "ru-uk") << opus("uk", "ru", "uk-ru");

    // The multilingual sentence-embedding model, its 8-bit weights.
    CatalogueModel embedding;
    embedding.family = ModelFamily::sentenceEmbedding;
    embedding.name = QStringLiteral("paraphrase-multilingual-MiniLM-L12-v2");
    embedding.repository = QStringLiteral("Xenova/paraphrase-multilingual-MiniLM-L12-v2");
    embedding.revision = mainBranch();
    embedding.precision = QStringLiteral("_quantized");
    embedding.requiredFiles = {QStringLiteral("config.json"), QStringLiteral("tokenizer.json")};
    embedding.optionalFiles = {QStringLiteral("tokenizer_config.json")};
    embedding.modelFiles = {QStringLiteral("onnx/model_quantized.onnx")};
    // The 8-bit weights (about 118 MB) and the tokenizer of its large
    // multilingual vocabulary (about 17 MB).
    embedding.approximateMegabytes = 135;
    list << embedding;

    // Qwen3-ASR 0.6B, the int8 ONNX export of its three graphs (single files,
    // float inputs and outputs) with its tokenizer: 987,015,347 bytes at the
    // pinned commit, each file checked against the sum recorded here.
    CatalogueModel qwen3;
    qwen3.family = ModelFamily::qwen3Speech;
    qwen3.name = QStringLiteral("qwen3-asr-0.6b");
    qwen3.repository = QStringLiteral("csukuangfj2/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
    qwen3.revision = QStringLiteral("68818b2313fe77bd06f6a7c5068ff3ef59d02b8a");
    qwen3.precision = QStringLiteral(".int8");
    const auto pinned = [](const char* path, qint64 size, const char* sha256) {
        return ModelHubFile{QString::fromLatin1(path), size, QString::fromLatin1(sha256), QString()};
    };
    qwen3.pinnedFiles = {
        pinned("conv_frontend.onnx", 44148281, "d22dc4423e0940e49884e903d2ea2f7e5567c14fc1aed97e4e26d6b8f208ef9e"),
        pinned("encoder.int8.onnx", 182491662, "60748d3e6744a57c9c91e1b17424a6c2990567e8adceb0783940c03ed98fa9d9"),
        pinned("decoder.int8.onnx", 755914231, "4f6885be5959ae26af3089d38ee7972c5fafbeeb1cf8d5e76eab6d8b61ca5771"),
        pinned("tokenizer/merges.txt", 1671853, "8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5"),
        pinned("tokenizer/tokenizer_config.json", 12487, "4942d005604266809309cabc9f4e9cb89ce855d59b14681fdc0e1cc62ea26c4c"),
        pinned("tokenizer/vocab.json", 2776833, "ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910"),
    };
    for (const ModelHubFile& file : qwen3.pinnedFiles)
        (file.path.endsWith(QLatin1String(".onnx")) ? qwen3.modelFiles : qwen3.requiredFiles) << file.path;
    qwen3.approximateMegabytes = 987;
    list << qwen3;

    return list;
}

const CatalogueModel& single(ModelFamily family) {
    for (const CatalogueModel& model : ModelCatalogue::models()) {
        if (model.family == family) return model;
    }
    static const CatalogueModel none;
    return none;
}

}  // namespace

QString CatalogueModel::sizeLabel() const {
    if (approximateMegabytes <= 0) return QString();
    if (approximateMegabytes < 1000) return QLatin1Char('~') + L10n::megabytes(approximateMegabytes);
    return QLatin1Char('~') + L10n::gigabytes(double(approximateMegabytes) / 1000.0);
}

QString CatalogueModel::gigabytes() const { return L10n::decimal(double(approximateMegabytes) / 1000.0, 1); }

HubModelExport CatalogueModel::hubExport() const {
    HubModelExport model;
    model.repository = repository;
    model.revision = revision;
    model.requiredFiles = requiredFiles;
    model.optionalFiles = optionalFiles;
    model.modelFiles = modelFiles;
    return model;
}

const QList<CatalogueModel>& ModelCatalogue::models() {
    static const QList<CatalogueModel> list = makeCatalogue();
    return list;
}

QList<CatalogueModel> ModelCatalogue::models(ModelFamily family) {
    QList<CatalogueModel> chosen;
    for (const CatalogueModel& model : models()) {
        if (model.family == family) chosen << model;
    }
    return chosen;
}

std::optional<CatalogueModel> ModelCatalogue::find(ModelFamily family, const QString& name) {
    for (const CatalogueModel& model : models()) {
        if (model.family == family && model.name == name) return model;
    }
    return std::nullopt;
}

const CatalogueModel& ModelCatalogue::parakeetSpeech() { return single(ModelFamily::parakeetSpeech); }

const CatalogueModel& ModelCatalogue::parakeetVocabulary() { return single(ModelFamily::parakeetVocabulary); }

const CatalogueModel& ModelCatalogue::sentenceEmbedding() { return single(ModelFamily::sentenceEmbedding); }

const CatalogueModel& ModelCatalogue::qwen3Speech() { return single(ModelFamily::qwen3Speech); }

const CatalogueModel& ModelCatalogue::whisper(WhisperModelVariant variant) {
    const QString name = rawValue(variant);
    for (const CatalogueModel& model : models()) {
        if (model.family == ModelFamily::whisper && model.name == name) return model;
    }
    static const CatalogueModel none;
    return none;
}

const QStringList& ModelCatalogue::whisperSupportFiles() {
    static const QStringList names{QStringLiteral("vocab.json"), QStringLiteral("added_tokens.json"),
                                   QStringLiteral("merges.txt"), QStringLiteral("config.json"),
                                   QStringLiteral("generation_config.json")};
    return names;
}

const QStringList& ModelCatalogue::languageModelFilePatterns() {
    // The JSON configuration files, the chat template, a SentencePiece
    // model where the repository has one, and the q4 weights.
    static const QStringList patterns{QStringLiteral("*.json"),
                                      QStringLiteral("*.jinja"),
                                      QStringLiteral("tokenizer.model"),
                                      QStringLiteral("onnx/embed_tokens_q4.onnx"),
                                      QStringLiteral("onnx/embed_tokens_q4.onnx_data*"),
                                      QStringLiteral("onnx/decoder_model_merged_q4.onnx"),
                                      QStringLiteral("onnx/decoder_model_merged_q4.onnx_data*")};
    return patterns;
}

QString ModelCatalogue::encoderFile(const QString& precision) {
    return QStringLiteral("onnx/encoder_model") + precision + QStringLiteral(".onnx");
}

QString ModelCatalogue::mergedDecoderFile(const QString& precision) {
    return QStringLiteral("onnx/decoder_model_merged") + precision + QStringLiteral(".onnx");
}

HubModelExport ModelCatalogue::marianExport(const QString& repository, const QString& revision, const QString& precision) {
    HubModelExport model;
    model.repository = repository;
    model.revision = revision;
    model.requiredFiles = {QStringLiteral("config.json"), QStringLiteral("vocab.json"), QStringLiteral("source.spm"),
                           QStringLiteral("target.spm")};
    model.optionalFiles = {QStringLiteral("generation_config.json"), QStringLiteral("tokenizer_config.json")};
    model.modelFiles = {encoderFile(precision), mergedDecoderFile(precision)};
    return model;
}

QString sizeLabel(WhisperModelVariant variant) { return ModelCatalogue::whisper(variant).sizeLabel(); }
