// The CTC vocabulary model, its keyword spotter, tokenizer and rescorer (see
// onnx_ctc_p.h) on ONNX Runtime. The model's inputs and outputs are checked
// when the folder is loaded, so a file that is not this model is refused
// there and never run. Sessions use up to four intra-op threads: the model is
// a full acoustic encoder run over each recognition's whole buffer.

#include "ml/parakeet/onnx_ctc_p.h"

#include "ml/parakeet/ctc_rescorer.h"
#include "ml/parakeet/ctc_tokenizer.h"
#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"
#include "ml/parakeet/tdt_vocabulary.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using onnx_detail::describe;
using onnx_detail::tensorFits;

// Used only when the model leaves its feature axis open and "config.json" gives no
// "features_size"; a number fixed by the model wins over both.
constexpr int kDefaultFeatureCount = 80;
constexpr int kDefaultSubsampling = 8;
// The same list is checked at load and asked for in Run. Run answers in the order of the names, so
// outputs[0] is "logprobs".
constexpr std::array<const char*, 1> kOutputNames{"logprobs"};

// Being noreturn, it can end a branch of a function that must return a value, as the handlers at
// the end of loadOnnxCtcModels() do.
[[noreturn]] void fail(const QString& description) { throw ParakeetRuntimeError(description); }

QString vocabularyPath(const QString& folder) { return QDir(folder).filePath(QStringLiteral("vocab.txt")); }

// The size counts the blank as well, so one usable token needs a size of 2 and a file with the
// blank alone is refused. The loader, the tokenizer and the rescorer each call this and so each
// read the file anew.
TdtVocabulary readVocabulary(const QString& folder) {
    QString error;
    std::optional<TdtVocabulary> vocabulary = TdtVocabulary::read(vocabularyPath(folder), &error);
    if (!vocabulary) fail(QStringLiteral("the CTC vocabulary cannot be used: %1").arg(error));
    if (vocabulary->size() < 2)
        fail(QStringLiteral("the CTC vocabulary %1 holds no token").arg(vocabularyPath(folder)));
    // Moved out of the optional, since returning *vocabulary as it stands would copy the whole
    // table.
    return std::move(*vocabulary);
}

// "config.json": the keys the spotter needs, each absent or a positive integer.
struct CtcConfig {
    std::optional<int> featuresSize;
    std::optional<int> subsamplingFactor;
};

// A folder without the file gives two empty values, which the loader replaces by the model's own
// number or the defaults. A file that is there but cannot be opened or parsed is an error, so a
// damaged configuration is not mistaken for an absent one.
CtcConfig readConfig(const QString& folder) {
    CtcConfig config;
    const QString path = QDir(folder).filePath(QStringLiteral("config.json"));
    if (!QFileInfo::exists(path)) return config;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("the CTC model configuration %1 cannot be read: %2").arg(path, file.errorString()));
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A JSON array parses without an error and still is no configuration, hence the second test
    // and the separate wording for it in the message.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(QStringLiteral("the CTC model configuration %1 is not a JSON object (%2)")
                 .arg(path, parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                         : QStringLiteral("another JSON value")));
    }
    const QJsonObject object = document.object();
    // Only a missing key gives nullopt. A key that is present with null, a string or a fraction
    // throws: 8 and 8.0 pass, 8.5, 0 and "8" do not.
    const auto positive = [&](const char* key, int highest) -> std::optional<int> {
        const QString name = QString::fromLatin1(key);
        if (!object.contains(name)) return std::nullopt;
        const QJsonValue value = object.value(name);
        const double number = value.toDouble(std::numeric_limits<double>::quiet_NaN());
        if (!value.isDouble() || !(number >= 1) || number != std::floor(number) || number > highest) {
            fail(QStringLiteral("the CTC model configuration %1: \"%2\" is not an integer from 1 to %3")
                     .arg(path, name)
                     .arg(highest));
        }
        return int(number);
    };
    config.featuresSize = positive("features_size", SpeechFeatureExtractor::kMaximumFeatureCount);
    config.subsamplingFactor = positive("subsampling_factor", 1024);
    return config;
}

// One loaded model with the numbers settled at load time. No member changes after construction
// apart from what the session does inside Run, so one object can serve several spotters at once.
class OnnxCtcModelsImpl final : public OnnxCtcModels {
public:
    // vocabularySize leaves the blank out: a "vocab.txt" of 1025 entries arrives here as 1024, and
    // each output row then has 1025 columns.
    OnnxCtcModelsImpl(QString folder, Ort::Session session, int vocabularySize, int featureCount, int subsampling)
        : folder_(std::move(folder)),
          session_(std::move(session)),
          vocabularySize_(vocabularySize),
          featureCount_(featureCount),
          subsampling_(subsampling) {}

    QString folder() const override { return folder_; }
    int vocabularySize() const override { return vocabularySize_; }
    QString variant() const override { return QFileInfo(folder_).fileName(); }
    int featureCount() const override { return featureCount_; }
    int subsamplingFactor() const override { return subsampling_; }

    // Checks the matrix, runs the session once, checks the answer's real shape and copies the rows
    // that cover audio. The copies let the result outlive the output tensor, which is released
    // when the try block ends.
    std::vector<std::vector<float>> logProbabilities(const SpeechFeatureMatrix& features) const override {
        if (features.featureCount != featureCount_) {
            fail(QStringLiteral("the CTC model takes %1 features per frame, not %2")
                     .arg(featureCount_)
                     .arg(features.featureCount));
        }
        // Answered before the session is touched: no frames in gives no rows out, not an error.
        if (features.frameCount == 0 || features.validFrameCount == 0) return {};
        // The factors are widened before they are multiplied, so the product is not formed in int.
        // The test comes before the values are handed to the runtime together with the shape.
        if (features.values.size() != std::size_t(features.featureCount) * std::size_t(features.frameCount)) {
            fail(QStringLiteral("the feature matrix does not hold %1 × %2 values")
                     .arg(features.featureCount)
                     .arg(features.frameCount));
        }
        const std::size_t columns = std::size_t(vocabularySize_) + 1;
        std::vector<std::vector<float>> rows;
        try {
            const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            // Kept in this scope so that it outlives the inputs and the run: a tensor ONNX Runtime
            // makes over the caller's memory does not own that memory.
            std::int64_t length = 0;
            std::array<Ort::Value, 2> inputs = onnx_session::featureInputs(memory, features, length);
            const Ort::RunOptions runOptions;
            std::vector<Ort::Value> outputs = session_.Run(runOptions, onnx_session::kFeatureInputNames.data(), inputs.data(), inputs.size(),
                                                           kOutputNames.data(), kOutputNames.size());
            const auto info = outputs[0].GetTensorTypeAndShapeInfo();
            const std::vector<std::int64_t> shape = info.GetShape();
            // The load-time check lets open axes through, so the sizes are known for certain only
            // now. The row arithmetic below relies on exactly `columns` floats per frame.
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 3 || shape[0] != 1 ||
                shape[2] != std::int64_t(columns) || shape[1] < 0) {
                fail(QStringLiteral("the CTC model returned \"logprobs\" of %1, not [1, frames, %2] floats")
                         .arg(describe(outputs[0].GetTypeInfo()))
                         .arg(columns));
            }
            // Division rounded up, so a last, partly filled output frame is kept: with a factor of
            // 8, 96 valid frames give (96 + 7) / 8 = 12 and 101 give 108 / 8 = 13.
            const std::size_t valid =
                (std::size_t(features.validFrameCount) + std::size_t(subsampling_) - 1) / std::size_t(subsampling_);
            // The smaller count wins: frames that only cover padding are dropped, and a model that
            // answers fewer frames than expected is not read past its end.
            const std::size_t frames = std::min(std::size_t(shape[1]), valid);
            const float* data = outputs[0].GetTensorData<float>();
            rows.reserve(frames);
            for (std::size_t t = 0; t < frames; ++t) rows.emplace_back(data + t * columns, data + (t + 1) * columns);
        } catch (const ParakeetRuntimeError&) {
            // A description made above passes on as it is, without the prefix the next handler
            // adds.
            throw;
        } catch (const std::exception& e) {
            fail(QStringLiteral("the CTC model failed: %1").arg(QString::fromUtf8(e.what())));
        }
        return rows;
    }

private:
    QString folder_;
    // Run is const and thread-safe in ONNX Runtime.
    mutable Ort::Session session_;
    int vocabularySize_;
    int featureCount_;
    int subsampling_;
};

class OnnxKeywordSpotter final : public KeywordSpotter {
public:
    // The extractor is built from the member models_, because the parameter has been moved from by
    // then. This needs models_ to stay declared before extractor_, since members are initialised
    // in the order of their declaration.
    explicit OnnxKeywordSpotter(std::shared_ptr<const OnnxCtcModels> models)
        : models_(std::move(models)), extractor_(SpeechFeatureExtractor::logMel(models_->featureCount())) {
        if (!extractor_) {
            fail(QStringLiteral("the front end cannot make %1 features per frame").arg(models_->featureCount()));
        }
    }

    // Samples go through the extractor and then the model. The vocabulary context is not used, so
    // the result depends on the audio alone. The frame duration is set before the early return, so
    // an empty result carries it too.
    CtcLogProbabilities logProbabilities(std::span<const float> samples, const VocabularyContext&) override {
        CtcLogProbabilities result;
        result.frameDuration = models_->frameDuration();
        if (samples.empty()) return result;
        // Guards the one extractor this spotter owns. It is held over the model run as well,
        // though the model itself could be run in parallel.
        const std::lock_guard<std::mutex> lock(mutex_);
        const SpeechFeatureMatrix features = extractor_->extract(samples.data(), samples.size());
        result.frames = models_->logProbabilities(features);
        return result;
    }

private:
    std::shared_ptr<const OnnxCtcModels> models_;
    std::mutex mutex_;
    std::unique_ptr<SpeechFeatureExtractor> extractor_;
};

}  // namespace

// Finds the model file, then reads the vocabulary and the configuration before the session is
// opened, so an error in the small files is reported without loading the model. The feature count
// is settled last, once the session's inputs are known.
std::shared_ptr<CtcModels> loadOnnxCtcModels(const QString& folder) {
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir()) fail(QStringLiteral("the CTC model folder %1 does not exist").arg(folder));
    const QDir dir(folder);
    QString modelPath = dir.filePath(QStringLiteral("model.int8.onnx"));
    // The choice goes by existence alone: an int8 file that is there but unreadable is refused
    // below, with no fallback to the plain one.
    if (!QFileInfo::exists(modelPath)) modelPath = dir.filePath(QStringLiteral("model.onnx"));
    const QFileInfo modelFile(modelPath);
    if (!modelFile.exists())
        fail(QStringLiteral("the CTC model folder %1 holds neither model.int8.onnx nor model.onnx").arg(folder));
    if (!modelFile.isFile() || !modelFile.isReadable())
        fail(QStringLiteral("the CTC model %1 cannot be read").arg(modelPath));

    const TdtVocabulary vocabulary = readVocabulary(folder);
    const int vocabularySize = int(vocabulary.size()) - 1;
    const CtcConfig config = readConfig(folder);

    try {
        Ort::Session session = onnx_session::open(modelPath);

        // Problems are gathered, not thrown one by one, so a single message names them together.
        QStringList problems;
        const std::int64_t modelFeatures = onnx_session::checkFeatureInputs(session, problems);
        // Outputs: "logprobs" must be there; others are never asked for.
        onnx_session::checkRunOutputs(session, kOutputNames, problems, [&](const std::string&, const Ort::TypeInfo& info) {
            if (!tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3})) return false;
            const std::int64_t labels = info.GetTensorTypeAndShapeInfo().GetShape()[2];
            // A negative size is an axis the model leaves open, and logProbabilities() checks it
            // on every run instead. A fixed one must be tokens plus blank, 1025 for 1024 tokens.
            // The mismatch adds its own text and still returns true, because type and rank do fit.
            if (labels >= 0 && labels != std::int64_t(vocabularySize) + 1) {
                problems << QStringLiteral("\"logprobs\" has %1 labels per frame, the vocabulary %2 tokens and the blank")
                                .arg(labels)
                                .arg(vocabularySize);
            }
            return true;
        });
        if (!problems.isEmpty()) {
            fail(QStringLiteral("%1 is not a Parakeet CTC model: %2")
                     .arg(modelPath, problems.join(QStringLiteral("; "))));
        }

        int featureCount = kDefaultFeatureCount;
        // A positive number is fixed by the model. It is compared with the front end's limit
        // before the cast to int; "features_size" was held to the same limit in readConfig().
        if (modelFeatures > 0) {
            if (modelFeatures > SpeechFeatureExtractor::kMaximumFeatureCount) {
                fail(QStringLiteral("the CTC model %1 takes %2 features per frame, more than the front end makes (%3)")
                         .arg(modelPath)
                         .arg(modelFeatures)
                         .arg(SpeechFeatureExtractor::kMaximumFeatureCount));
            }
            if (config.featuresSize && *config.featuresSize != modelFeatures) {
                fail(QStringLiteral("the CTC model %1 takes %2 features per frame, its configuration says %3")
                         .arg(modelPath)
                         .arg(modelFeatures)
                         .arg(*config.featuresSize));
            }
            featureCount = int(modelFeatures);
        } else if (config.featuresSize) {
            featureCount = *config.featuresSize;
        }
        return std::make_shared<OnnxCtcModelsImpl>(folder, std::move(session), vocabularySize, featureCount,
                                                   config.subsamplingFactor.value_or(kDefaultSubsampling));
    } catch (const ParakeetRuntimeError&) {
        throw;
    } catch (const std::exception& e) {
        fail(QStringLiteral("the CTC model %1 cannot be loaded: %2").arg(modelPath, QString::fromUtf8(e.what())));
    }
}

std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString& folder) {
    return std::make_shared<CtcVocabularyTokenizer>(readVocabulary(folder));
}

// The cast gives null both for a null pointer and for models of another class, so one test covers
// the two. Token ids count from 0 and the blank comes last, so with 1024 tokens the blank must be
// 1024.
std::shared_ptr<KeywordSpotter> makeOnnxKeywordSpotter(std::shared_ptr<CtcModels> models, int blankId) {
    std::shared_ptr<const OnnxCtcModels> onnx = std::dynamic_pointer_cast<const OnnxCtcModels>(models);
    if (!onnx) fail(QStringLiteral("the keyword spotter needs CTC models loaded from a model folder"));
    if (blankId != onnx->vocabularySize()) {
        fail(QStringLiteral("the blank of the CTC model %1 is %2, not %3")
                 .arg(onnx->folder())
                 .arg(onnx->vocabularySize())
                 .arg(blankId));
    }
    return std::make_shared<OnnxKeywordSpotter>(std::move(onnx));
}

std::shared_ptr<VocabularyRescorer> makeCtcVocabularyRescorer(std::shared_ptr<KeywordSpotter>,
                                                              const VocabularyContext& context,
                                                              const RescorerConfiguration& configuration,
                                                              const QString& modelsFolder) {
    auto tokenizer = std::make_shared<const CtcVocabularyTokenizer>(readVocabulary(modelsFolder));
    // Read before the tokenizer is moved: the order in which arguments are evaluated is not fixed,
    // so asking for the size within the call below could meet an empty pointer.
    const int vocabularySize = tokenizer->vocabularySize();
    return std::make_shared<CtcVocabularyRescorer>(std::move(tokenizer), vocabularySize, context, configuration);
}
