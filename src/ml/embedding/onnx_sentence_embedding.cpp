// Sentence embeddings (see sentence_embedding.h) on ONNX Runtime: the model
// of a folder, checked against its settings when the folder is loaded, run
// over one text at a time on the calling thread with at most four intra-op
// threads.

#include "ml/embedding/sentence_embedding.h"

#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <map>
#include <mutex>

namespace {

using onnx_detail::describe;
using onnx_detail::tensorFits;
using onnx_session::elementType;

// Loads a sentence-embedding model folder and runs texts through its ONNX model. Loading picks the
// model file, reads the tokenizer and config.json, derives the token limit, then opens the session
// and compares its inputs and output with those numbers, which the loaded object keeps. For each
// text, the tokenizer's ids and two companion arrays are wrapped as tensors, the session runs, and
// the rows of its output are copied into one vector per token. A mutex lets one text through at a
// time. Standard exceptions from opening or running the session are turned into
// SentenceEmbeddingError with the model file's name.
constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;

QJsonObject readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SentenceEmbeddingError(QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw SentenceEmbeddingError(QStringLiteral("%1 is not a JSON object").arg(path));
    return document.object();
}

// Returns the fallback for an absent or null key; without a fallback both are errors. The range
// test comes before the qint64 conversion, so that conversion and the final one to int cannot
// overflow. 384 passes, 384.5 fails because it differs from its whole part 384, and the string
// "384" fails because it is not a JSON number.
int positiveInteger(const QJsonObject& object, const QString& key, const QString& path, std::optional<int> fallback) {
    const QJsonValue value = object.value(key);
    if ((value.isUndefined() || value.isNull()) && fallback) return *fallback;
    const double v = value.toDouble(0);
    if (!value.isDouble() || v < 1 || v > 1e9 || v != double(qint64(v)))
        throw SentenceEmbeddingError(QStringLiteral("%1: \"%2\" is %3, not a positive whole number")
                                         .arg(path, key, value.isUndefined() ? QStringLiteral("missing") : QStringLiteral("invalid")));
    return int(v);
}

// The order of modelSuffixes() decides: with only model_int8.onnx and model_fp16.onnx in the
// folder, the int8 model is taken. A directory with a matching name is passed over.
QString findModelFile(const QDir& folder) {
    const QDir onnx(folder.filePath(QStringLiteral("onnx")));
    for (const QString& suffix : SentenceEmbeddingModel::modelSuffixes()) {
        const QString path = onnx.filePath(QStringLiteral("model%1.onnx").arg(suffix));
        if (QFileInfo(path).isFile()) return path;
    }
    throw SentenceEmbeddingError(QStringLiteral("the sentence-embedding model folder %1 has no onnx/model<suffix>.onnx")
                                     .arg(folder.path()));
}

class OnnxSentenceEmbedding final : public SentenceEmbeddingModel {
public:
    OnnxSentenceEmbedding(QString folder, QString modelFile, UnigramTokenizer tokenizer, Ort::Session session, int dimension,
                          int maximumTokens, bool tokenTypes)
        : folder_(std::move(folder)),
          modelFile_(std::move(modelFile)),
          tokenizer_(std::move(tokenizer)),
          session_(std::move(session)),
          dimension_(dimension),
          maximumTokens_(maximumTokens),
          tokenTypes_(tokenTypes) {}

    QString folder() const override { return folder_; }
    QString modelFile() const override { return modelFile_; }
    int dimension() const override { return dimension_; }
    int maximumTokens() const override { return maximumTokens_; }
    const UnigramTokenizer& tokenizer() const override { return tokenizer_; }

    // Encodes the text, runs the model on a batch of one, and copies row i of the output into
    // vector i, so the result is as long as the id list.
    std::vector<std::vector<float>> tokenVectors(const QString& text) override {
        // Held until the vectors are copied, and released on an exception too.
        const std::lock_guard<std::mutex> lock(lock_);
        std::vector<std::int64_t> ids = tokenizer_.encode(text, maximumTokens_);
        // One text needs no padding, so every position is attended to and the mask is all ones.
        std::vector<std::int64_t> mask(ids.size(), 1);
        std::vector<std::int64_t> types(ids.size(), 0);
        try {
            const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            const std::array<std::int64_t, 2> shape{1, std::int64_t(ids.size())};
            // These tensors borrow the vectors' memory instead of copying it, so ids, mask and
            // types must neither be resized nor destroyed before the run is over.
            Ort::Value input = Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size());
            Ort::Value attention = Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size());
            Ort::Value typeIds = Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), types.size(), shape.data(), shape.size());
            std::vector<const char*> names{"input_ids", "attention_mask"};
            // Plain pointers to values still owned by input, attention and typeIds. Names and
            // inputs are matched by position, so both lists must grow together.
            std::vector<const OrtValue*> inputs{input, attention};
            if (tokenTypes_) {
                names.push_back("token_type_ids");
                inputs.push_back(typeIds);
            }
            const std::vector<const char*> outputNames{"last_hidden_state"};
            std::vector<Ort::Value> outputs = onnx_session::run(session_, names, inputs, outputNames);
            const std::vector<std::int64_t> hidden = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
            // The copy below computes its offsets from these numbers, so the actual shape is
            // checked first: 7 tokens at dimension 384 must give exactly [1, 7, 384].
            if (hidden.size() != 3 || hidden[0] != 1 || hidden[1] != std::int64_t(ids.size()) || hidden[2] != dimension_)
                throw SentenceEmbeddingError(QStringLiteral("the sentence-embedding model %1 answered \"last_hidden_state\" with %2 "
                                                            "for %3 tokens")
                                                 .arg(modelFile_, describe(outputs[0].GetTypeInfo()))
                                                 .arg(ids.size()));
            std::vector<std::vector<float>> vectors(ids.size(), std::vector<float>(std::size_t(dimension_)));
            // With a batch of one, the row of token i starts at i * dimension: at dimension 384,
            // token 2 starts at value 768.
            for (std::size_t i = 0; i < ids.size(); ++i)
                onnx_session::copyFloats(outputs[0], i * std::size_t(dimension_), std::size_t(dimension_), vectors[i].data());
            return vectors;
        } catch (const SentenceEmbeddingError&) {
            // An error that already carries its description leaves unchanged; the handler below
            // words the others.
            throw;
        } catch (const std::exception& e) {
            throw SentenceEmbeddingError(
                QStringLiteral("the sentence-embedding model %1 failed: %2").arg(modelFile_, QString::fromUtf8(e.what())));
        }
    }

private:
    QString folder_;
    QString modelFile_;
    UnigramTokenizer tokenizer_;
    Ort::Session session_;
    int dimension_;
    int maximumTokens_;
    bool tokenTypes_;
    // Serialises tokenVectors. The other methods take no lock because they read members that are
    // set once, in the constructor.
    std::mutex lock_;
};

}  // namespace

const QStringList& SentenceEmbeddingModel::modelSuffixes() {
    static const QStringList suffixes{QString(),           QStringLiteral("_quantized"), QStringLiteral("_int8"),
                                      QStringLiteral("_uint8"), QStringLiteral("_q4"),   QStringLiteral("_fp16")};
    return suffixes;
}

// The settings are read and checked before the session is opened, so a folder with unusable
// settings is refused without loading the model.
std::shared_ptr<SentenceEmbeddingModel> SentenceEmbeddingModel::load(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw SentenceEmbeddingError(QStringLiteral("the sentence-embedding model folder \"%1\" does not exist").arg(folder));
    const QDir dir(folder);
    const QString modelFile = findModelFile(dir);
    UnigramTokenizer tokenizer = UnigramTokenizer::load(dir.filePath(QStringLiteral("tokenizer.json")));

    const QString configPath = dir.filePath(QStringLiteral("config.json"));
    const QJsonObject config = readObject(configPath);
    const int dimension = positiveInteger(config, QStringLiteral("hidden_size"), configPath, std::nullopt);
    int positions = positiveInteger(config, QStringLiteral("max_position_embeddings"), configPath, 512);
    // RoBERTa's positions start after the padding's.
    const QString type = config.value(QStringLiteral("model_type")).toString();
    // Two positions are therefore not available to tokens: 514 in the config leaves 512. The lower
    // bound of 1 keeps the limit positive for tiny values.
    if (type == QLatin1String("roberta") || type == QLatin1String("xlm-roberta") || type == QLatin1String("camembert"))
        positions = std::max(1, positions - 2);
    // Without "vocab_size" the tokenizer's own size stands in, and the comparison below then
    // passes.
    const int vocabulary = positiveInteger(config, QStringLiteral("vocab_size"), configPath, tokenizer.size());
    // Token ids run up to tokenizer.size() - 1, and each must have an entry in the model. A model
    // with spare entries is fine: 1000 pieces fit a vocabulary of 1002, but 1003 pieces do not.
    if (tokenizer.size() > vocabulary)
        throw SentenceEmbeddingError(QStringLiteral("%1 has %2 pieces, but %3 gives the model a vocabulary of %4")
                                         .arg(dir.filePath(QStringLiteral("tokenizer.json")))
                                         .arg(tokenizer.size())
                                         .arg(configPath)
                                         .arg(vocabulary));
    int maximumTokens = positions;
    // A truncation in tokenizer.json takes precedence, and tokenizer_config.json is then not read
    // at all. Either one can only lower the limit set by the positions.
    if (tokenizer.truncation()) {
        maximumTokens = std::min(maximumTokens, *tokenizer.truncation());
    } else if (const QString path = dir.filePath(QStringLiteral("tokenizer_config.json")); QFileInfo::exists(path)) {
        // Tokenizers without a limit of their own write a huge number here.
        const double limit = readObject(path).value(QStringLiteral("model_max_length")).toDouble(0);
        // Compared as a double, since a value such as 1e30 would not fit an int. With 512
        // positions, 128 lowers the limit to 128, while 1e30 or a missing key (read as 0) leaves
        // 512.
        if (limit >= 1 && limit < double(maximumTokens)) maximumTokens = int(limit);
    }

    // Starts empty so that it can be assigned inside the try block and still be used after it.
    Ort::Session session{nullptr};
    try {
        session = onnx_session::open(modelFile);
    } catch (const std::exception& e) {
        throw SentenceEmbeddingError(QStringLiteral("the sentence-embedding model %1 cannot be loaded: %2")
                                         .arg(modelFile, QString::fromUtf8(e.what())));
    }
    // Collected rather than thrown one by one, so a single error lists everything that does not
    // match.
    QStringList problems;
    const auto inputs = onnx_session::typesOf(session, true);
    const auto outputs = onnx_session::typesOf(session, false);
    // tokenVectors can supply just these three inputs, so a model that asks for another one could
    // not be run.
    for (const auto& [name, info] : inputs) {
        if (name != "input_ids" && name != "attention_mask" && name != "token_type_ids")
            problems << QStringLiteral("unexpected input \"%1\"").arg(QString::fromStdString(name));
        else if (!tensorFits(info, kInt64, {2}))
            problems << QStringLiteral("\"%1\" has %2, not int64 [batch, tokens]").arg(QString::fromStdString(name), describe(info));
    }
    for (const char* name : {"input_ids", "attention_mask"})
        if (!inputs.count(name)) problems << QStringLiteral("no input \"%1\"").arg(QLatin1String(name));
    const auto hidden = outputs.find("last_hidden_state");
    if (hidden == outputs.end()) {
        problems << QStringLiteral("no output \"last_hidden_state\"");
    } else {
        // The model's own element type is passed to tensorFits, so the type is restricted by the
        // first test and the shape by the second. The last axis must agree with "hidden_size",
        // which sizes the vectors in tokenVectors.
        const ONNXTensorElementDataType element = elementType(hidden->second);
        if ((element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) ||
            !tensorFits(hidden->second, element, {3}, {-1, -1, dimension}))
            problems << QStringLiteral("\"last_hidden_state\" has %1 (config.json: \"hidden_size\" %2)")
                            .arg(describe(hidden->second))
                            .arg(dimension);
    }
    if (!problems.isEmpty())
        throw SentenceEmbeddingError(QStringLiteral("%1 is not a sentence-embedding model: %2")
                                         .arg(modelFile, problems.join(QStringLiteral("; "))));
    // "token_type_ids" is optional, and a run must not name an input the model lacks, so its
    // presence is remembered.
    const bool tokenTypes = inputs.count("token_type_ids") > 0;
    return std::make_shared<OnnxSentenceEmbedding>(dir.absolutePath(), modelFile, std::move(tokenizer), std::move(session),
                                                   dimension, maximumTokens, tokenTypes);
}
