// Whisper speech recognition (see whisper_speech.h) on ONNX Runtime: the
// encoder and merged-decoder sessions of a model folder, the decoder's
// key-value cache, and the front end and decoding of this layer over them.
//
// Encoder: "input_features" [B, mels, 3000] float or float16 in,
// "last_hidden_state" [B, frames, d_model] out. Merged decoder: "input_ids"
// [B, L] int64, "encoder_hidden_states" [B, frames, d_model],
// "use_cache_branch" [1] bool and, for each decoder layer N,
// "past_key_values.N.decoder.key|value" and "past_key_values.N.encoder.key|value"
// [B, heads, length, head_dim] in; "logits" [B, L, vocabulary] and the
// matching "present.N...." out. Names, element types, ranks and the sizes the
// model fixes are checked against "config.json" when the folder is loaded.
//
// The first step of a sequence feeds all its start tokens with empty past
// tensors and "use_cache_branch" false; each later step feeds one token with
// the decoder's past of the step before, the encoder's of the first step,
// and "use_cache_branch" true. Sessions run on the calling thread with at
// most four intra-op threads (no more than the machine has), sequentially;
// one recording is decoded at a time per model.

#include "ml/whisper/whisper_speech.h"

#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"
#include "ml/whisper/whisper_decoding.h"
#include "ml/whisper_features.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>

namespace {

using onnx_detail::describe;
using onnx_detail::tensorFits;
using onnx_session::elementType;
using onnx_session::isFloatType;
using onnx_session::quotedName;
using onnx_session::run;
using onnx_session::typesOf;

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kHalf = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;

Ort::Session openSession(const QString& path, const char* what) {
    return onnx_session::openModel<WhisperSpeechError>(path, QStringLiteral("the Whisper %1 model").arg(QLatin1String(what)));
}

// What the sessions of one model folder share. The decoder's own inputs
// are input_ids, encoder_hidden_states and use_cache_branch.
struct Sessions : onnx_session::EncoderDecoderSessions {
    // Set by checkEncoder() from the model itself; encode() converts the features to half
    // precision when this is kHalf.
    ONNXTensorElementDataType featureType = kFloat;
    ONNXTensorElementDataType logitsType = kFloat;
};

// Gathers every mismatch before throwing, so that one message names them all. On success it also
// records the feature type that encode() depends on.
void checkEncoder(Sessions& s, const WhisperModelConfig& config) {
    QStringList problems;
    const auto inputs = typesOf(s.encoder, true);
    const auto outputs = typesOf(s.encoder, false);
    const auto features = inputs.find("input_features");
    // The later branches dereference `features`, so a missing input has to be caught here first.
    // An extra input is refused too, since encode() feeds only this one.
    if (inputs.size() != 1 || features == inputs.end()) {
        QStringList names;
        for (const auto& [name, info] : inputs) names << QString::fromStdString(name);
        problems << QStringLiteral("inputs %1, not \"input_features\" alone").arg(names.join(QStringLiteral(", ")));
    } else if (!isFloatType(elementType(features->second)) ||
               !tensorFits(features->second, elementType(features->second), {3},
                           {-1, config.melBins, WhisperFeatureExtractor::kFrameCount})) {
        problems << QStringLiteral("\"input_features\" has %1 (config.json: %2 mel bins, 3000 frames)")
                        .arg(describe(features->second))
                        .arg(config.melBins);
    } else {
        s.featureType = elementType(features->second);
    }
    onnx_session::checkHiddenStates(outputs, config.modelDimension, problems);
    if (!problems.isEmpty())
        throw WhisperSpeechError(QStringLiteral("%1 is not a Whisper encoder model: %2")
                                     .arg(s.encoderPath, problems.join(QStringLiteral("; "))));
}

// Checks the decoder against the config and against the encoder, whose session must already be
// open and checked. It also fills in the names and the cache type that step() works with.
void checkDecoder(Sessions& s, const WhisperModelConfig& config) {
    // Comes first: the loop below and the output check compare the model with the names this
    // builds. The three inputs listed here stand in the order in which step() passes its tensors.
    s.nameDecoder({"input_ids", "encoder_hidden_states", "use_cache_branch"}, config.decoderLayers, config.decoderHeads,
                  config.headDimension());
    onnx_session::EncoderDecoderCache& cache = s.cache;

    QStringList problems;
    const auto inputs = typesOf(s.decoder, true);
    const auto outputs = typesOf(s.decoder, false);
    onnx_session::checkKnownInputs(inputs, s.decoderInputNames, cache, problems);
    // Starts undefined, goes through the check of each cache input and then that of the outputs,
    // and is kept as the cache's element type once everything has passed.
    ONNXTensorElementDataType past = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    for (const std::string& name : s.decoderInputNames) {
        const auto found = inputs.find(name);
        // A config with more layers than the model shows up here, as cache inputs that do not
        // exist. There is no type to check, so the loop goes on to the next name.
        if (found == inputs.end()) {
            problems << QStringLiteral("no input %1 (config.json: %2 decoder layers)").arg(quotedName(name)).arg(cache.layers);
            continue;
        }
        const Ort::TypeInfo& info = found->second;
        bool fits = false;
        if (name == "input_ids") {
            fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {2});
        } else if (name == "encoder_hidden_states") {
            fits = isFloatType(elementType(info)) &&
                   tensorFits(info, elementType(info), {3}, {-1, -1, config.modelDimension});
        } else if (name == "use_cache_branch") {
            fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, {1});
        } else {
            fits = cache.fitsPast(info, past);
        }
        if (!fits)
            problems << QStringLiteral("%1 has %2 (config.json: %3 heads of %4 values, \"d_model\" %5)")
                            .arg(quotedName(name), describe(info))
                            .arg(cache.heads)
                            .arg(cache.headDimension)
                            .arg(config.modelDimension);
    }
    onnx_session::checkDecoderOutputs(outputs, s.decoderOutputNames, cache, past, config.vocabularySize, problems,
                                      &s.logitsType);
    if (!problems.isEmpty())
        throw WhisperSpeechError(QStringLiteral("%1 is not a merged Whisper decoder model: %2")
                                     .arg(s.decoderPath, problems.join(QStringLiteral("; "))));
    cache.type = past;
    // The encoder's frames go to the decoder as they come.
    const auto encoderOutputs = typesOf(s.encoder, false);
    const ONNXTensorElementDataType encoderType = elementType(encoderOutputs.at("last_hidden_state"));
    const ONNXTensorElementDataType decoderType = elementType(inputs.at("encoder_hidden_states"));
    // No conversion happens between the two sessions, so a half-precision encoder beside a float
    // decoder is refused at load instead of failing at the first decoding step.
    if (encoderType != decoderType)
        throw WhisperSpeechError(QStringLiteral("the encoder %1 gives \"last_hidden_state\" of element type %2, but the "
                                                "decoder %3 takes \"encoder_hidden_states\" of element type %4")
                                     .arg(s.encoderPath)
                                     .arg(int(encoderType))
                                     .arg(s.decoderPath)
                                     .arg(int(decoderType)));
    s.fixNames();
}

// Decodes token sequences over the encoder output of one stretch of audio. With the cache, each
// append() feeds only the new tokens and carries past_ along; without it, sequence_ grows and is
// run again in full. It owns the encoder output but only refers to the sessions and the config, so
// it must not outlive the model that made it.
class OnnxTextDecoder final : public WhisperTextDecoder {
public:
    OnnxTextDecoder(Sessions& sessions, const WhisperModelConfig& config, Ort::Value hidden, bool useCache)
        : s_(sessions), config_(config), hidden_(std::move(hidden)), useCache_(useCache) {}

    // Keeps hidden_, so the same audio can be decoded again without another encoder run. With
    // started_ false, the next append() begins with empty past tensors.
    void restart() override {
        started_ = false;
        past_.clear();
        sequence_.clear();
    }

    // `rows` counts within the tokens of this call, not within the whole sequence. `logits` is
    // resized to one vocabulary-long row for each entry, in the order of `rows`.
    void append(const std::vector<std::int64_t>& tokens, const std::vector<std::size_t>& rows,
                std::vector<float>& logits) override {
        if (tokens.empty()) throw WhisperSpeechError(QStringLiteral("no tokens for the decoder"));
        try {
            if (useCache_) {
                // On the first call started_ is false, which selects the branch without a past;
                // from the second on, past_ is fed. The logits that come back cover only this
                // call's tokens, hence the offset 0 below.
                std::vector<Ort::Value> outputs = step(tokens, started_);
                // Read before next() is given the outputs to build the new past from.
                copyRows(outputs[0], tokens.size(), 0, rows, logits);
                // The decoder's past grows; the encoder's stays that of the first step.
                past_ = s_.cache.next(past_, outputs, started_);
                // Set only once the step has fully succeeded; until then past_ does not hold a
                // first step's result.
                started_ = true;
            } else {
                // The whole sequence at every step, without a cache.
                sequence_.insert(sequence_.end(), tokens.begin(), tokens.end());
                std::vector<Ort::Value> outputs = step(sequence_, false);
                // The logits cover the whole sequence here, so rows are shifted past the earlier
                // tokens. With 4 tokens before and 1 new one, the offset is 5 - 1 = 4 and row 0
                // reads position 4.
                copyRows(outputs[0], sequence_.size(), sequence_.size() - tokens.size(), rows, logits);
            }
        } catch (const WhisperSpeechError&) {
            // Errors already worded for the user pass through unchanged; the handler below would
            // wrap them a second time.
            throw;
        } catch (const std::exception& e) {
            throw WhisperSpeechError(
                QStringLiteral("the Whisper decoder %1 failed: %2").arg(s_.decoderPath, QString::fromUtf8(e.what())));
        }
    }

private:
    // Runs the decoder once and returns the logits first, then the cache tensors. The input
    // tensors refer to memory they do not own, so `tokens`, `branch` and `empties` must all stay
    // alive until run() returns.
    std::vector<Ort::Value> step(const std::vector<std::int64_t>& tokens, bool withPast) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 2> idShape{1, std::int64_t(tokens.size())};
        std::int64_t* ids = const_cast<std::int64_t*>(tokens.data());  // the runtime does not write to its inputs
        Ort::Value input = Ort::Value::CreateTensor<std::int64_t>(memory, ids, tokens.size(), idShape.data(), idShape.size());
        bool branch = withPast;
        const std::array<std::int64_t, 1> branchShape{1};
        Ort::Value useCache = Ort::Value::CreateTensor<bool>(memory, &branch, 1, branchShape.data(), branchShape.size());

        // The cache inputs have to be fed even when there is no past yet. This vector owns the
        // empty tensors, since `inputs` holds only bare pointers to them.
        const std::vector<Ort::Value> empties = withPast ? std::vector<Ort::Value>() : s_.cache.empty();
        // The order must match decoderInputs, as the runtime pairs names and values by position:
        // ids, encoder output, branch flag, then the cache.
        std::vector<const OrtValue*> inputs{input, hidden_, useCache};
        for (const Ort::Value& value : withPast ? past_ : empties) inputs.push_back(value);
        std::vector<Ort::Value> outputs = run(s_.decoder, s_.decoderInputs, inputs, s_.decoderOutputs);
        // Starts at 1 because output 0 is the logits, whose shape copyRows() checks.
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            if (!s_.cache.holds(outputs[i]))
                throw WhisperSpeechError(QStringLiteral("the Whisper decoder %1 answered \"%2\" with %3")
                                             .arg(s_.decoderPath, QString::fromUtf8(s_.decoderOutputs[i]),
                                                  describe(outputs[i].GetTypeInfo())));
        }
        return outputs;
    }

    // Copies the chosen positions out of a [1, length, vocabulary] tensor. `offset` is the number
    // of positions that belong to earlier calls.
    void copyRows(const Ort::Value& tensor, std::size_t length, std::size_t offset, const std::vector<std::size_t>& rows,
                  std::vector<float>& logits) const {
        const auto info = tensor.GetTensorTypeAndShapeInfo();
        const std::vector<std::int64_t> shape = info.GetShape();
        const std::size_t vocabulary = std::size_t(config_.vocabularySize);
        // The load-time check sees only the declared shapes, which may leave sizes open. The index
        // arithmetic below relies on the actual ones.
        if (shape.size() != 3 || shape[0] != 1 || std::size_t(shape[1]) != length || std::size_t(shape[2]) != vocabulary)
            throw WhisperSpeechError(QStringLiteral("the Whisper decoder %1 answered \"logits\" with %2 for %3 tokens")
                                         .arg(s_.decoderPath, describe(tensor.GetTypeInfo()))
                                         .arg(length));
        logits.resize(rows.size() * vocabulary);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::size_t position = offset + rows[r];
            if (position >= length) throw WhisperSpeechError(QStringLiteral("no logits for position %1").arg(position));
            // With one batch, the logits of a position lie together, starting at position *
            // vocabulary; row r lands at r * vocabulary whatever position it came from.
            onnx_session::copyFloats(tensor, position * vocabulary, vocabulary, logits.data() + r * vocabulary);
        }
    }

    Sessions& s_;
    const WhisperModelConfig& config_;
    // Taken over from the encoder's run and fed again at every step.
    Ort::Value hidden_;
    bool useCache_;
    bool started_ = false;
    // Used only with the cache; empty until the first step has run.
    std::vector<Ort::Value> past_;
    // Used only without the cache: all tokens since the last restart().
    std::vector<std::int64_t> sequence_;
};

// Ties the sessions, tokenizer and front end of one folder together. The encoder interface is
// inherited privately: outside callers go through transcribe() or prewarm(), which take the lock,
// while transcribeWhisper() is handed the object as an encoder from inside.
class OnnxWhisperModel final : public WhisperSpeechModel, private WhisperAudioEncoder {
public:
    OnnxWhisperModel(QString folder, WhisperBpeTokenizer tokenizer, WhisperModelConfig config,
                     std::unique_ptr<Sessions> sessions, std::unique_ptr<WhisperFeatureExtractor> frontEnd)
        : folder_(std::move(folder)),
          tokenizer_(std::move(tokenizer)),
          config_(std::move(config)),
          sessions_(std::move(sessions)),
          frontEnd_(std::move(frontEnd)) {}

    QString folder() const override { return folder_; }
    QStringList modelFiles() const override { return {sessions_->encoderPath, sessions_->decoderPath}; }
    const WhisperModelConfig& config() const override { return config_; }
    const WhisperBpeTokenizer& tokenizer() const override { return tokenizer_; }

    // Runs the encoder once and the decoder twice, so that both decoder branches, without and with
    // a past, have run before the first real recording. It waits when a transcription holds the
    // lock.
    void prewarm() override {
        const std::lock_guard<std::mutex> lock(lock_);
        std::unique_ptr<WhisperTextDecoder> decoder = encode(nullptr, 0, true);
        std::vector<std::int64_t> start{config_.startOfTranscript};
        if (config_.multilingual) {
            // Takes English when the model has it, otherwise the first language listed. A
            // multilingual config must therefore have at least one language and a transcribe
            // token.
            start.push_back(config_.languages.contains(QStringLiteral("en")) ? config_.languages.value(QStringLiteral("en"))
                                                                             : config_.languages.first());
            start.push_back(*config_.transcribe);
        }
        std::vector<float> logits;
        // Asks only for the last start token's row: with three start tokens, row 2.
        decoder->append(start, {start.size() - 1}, logits);
        decoder->append({config_.endOfText}, {0}, logits);  // one step over the cache
    }

    using WhisperSpeechModel::transcribe;
    WhisperSpeechTranscript transcribe(const WhisperAudio& audio, const WhisperSpeechOptions& options) override {
        // Held for the whole recording, because encode() reuses features_. The mutex is not
        // recursive, so encode(), which runs under this lock, must not take it again.
        const std::lock_guard<std::mutex> lock(lock_);
        return transcribeWhisper(*this, config_, tokenizer_, audio, options);
    }

private:
    // Turns samples into features, runs the encoder and wraps its output in a new decoder. Both
    // callers hold lock_.
    std::unique_ptr<WhisperTextDecoder> encode(const float* samples, std::size_t count, bool useCache) override {
        frontEnd_->extract(samples, count, features_);
        try {
            const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            const std::array<std::int64_t, 3> shape{1, config_.melBins, WhisperFeatureExtractor::kFrameCount};
            Ort::Value input{nullptr};
            // Declared outside the branch because the tensor only points into it: the buffer must
            // last until run() has returned.
            std::vector<Ort::Float16_t> half;
            if (sessions_->featureType == kHalf) {
                half.reserve(features_.size());
                for (const float v : features_) half.emplace_back(v);
                input = Ort::Value::CreateTensor<Ort::Float16_t>(memory, half.data(), half.size(), shape.data(), shape.size());
            } else {
                input = Ort::Value::CreateTensor<float>(memory, features_.data(), features_.size(), shape.data(), shape.size());
            }
            const std::vector<const char*> inputNames{"input_features"};
            const std::vector<const char*> outputNames{"last_hidden_state"};
            std::vector<Ort::Value> outputs = run(sessions_->encoder, inputNames, {input}, outputNames);
            const std::vector<std::int64_t> hidden = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
            // The number of frames is left open apart from being at least one; the batch and the
            // width must be exactly what the decoder is fed.
            if (hidden.size() != 3 || hidden[0] != 1 || hidden[1] < 1 || hidden[2] != config_.modelDimension)
                throw WhisperSpeechError(QStringLiteral("the Whisper encoder %1 answered \"last_hidden_state\" with %2")
                                             .arg(sessions_->encoderPath, describe(outputs[0].GetTypeInfo())));
            // The encoder output is moved, not copied, into the decoder, which then keeps
            // references to this model's sessions and config.
            return std::make_unique<OnnxTextDecoder>(*sessions_, config_, std::move(outputs[0]), useCache);
        } catch (const WhisperSpeechError&) {
            throw;
        } catch (const std::exception& e) {
            throw WhisperSpeechError(
                QStringLiteral("the Whisper encoder %1 failed: %2").arg(sessions_->encoderPath, QString::fromUtf8(e.what())));
        }
    }

    QString folder_;
    WhisperBpeTokenizer tokenizer_;
    WhisperModelConfig config_;
    std::unique_ptr<Sessions> sessions_;
    std::unique_ptr<WhisperFeatureExtractor> frontEnd_;
    // Scratch space for encode(), kept as a member so its memory can be reused between calls.
    // Guarded by lock_.
    std::vector<float> features_;
    // Taken by prewarm() and transcribe(); the plain getters do without it, as they read members
    // these calls do not change.
    std::mutex lock_;
};

}  // namespace

// Builds a model from a folder or throws; it does not return null. The tokenizer, config and front
// end come before the sessions, so a folder with unsuitable settings fails before a model is
// opened.
std::shared_ptr<WhisperSpeechModel> WhisperSpeechModel::load(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw WhisperSpeechError(QStringLiteral("the Whisper model folder \"%1\" does not exist").arg(folder));
    const QDir dir(folder);
    const onnx_session::ModelPair files = onnx_session::findModelPairOrThrow<WhisperSpeechError>(
        dir,
        {QStringLiteral("the Whisper model folder"), QStringLiteral("encoder and merged decoder"),
         QStringLiteral("encoder_model"), QStringLiteral("decoder_model_merged")},
        WhisperSpeechModel::modelSuffixes());

    WhisperBpeTokenizer tokenizer = WhisperBpeTokenizer::load(folder);
    WhisperModelConfig config = WhisperModelConfig::read(folder, tokenizer);
    // The order of these three steps matters: reading the config needs the tokenizer, and the
    // tokenizer's special range is known only from the config.
    tokenizer.setSpecialRange(config.endOfText, config.timestampBegin);
    std::unique_ptr<WhisperFeatureExtractor> frontEnd = WhisperFeatureExtractor::logMel(config.melBins);
    // A null front end means the mel bin count is not supported. Without this test, encode() would
    // call through a null pointer.
    if (!frontEnd)
        throw WhisperSpeechError(QStringLiteral("no Whisper front end with %1 mel bins").arg(config.melBins));

    // Kept on the heap so that the sessions stay at one address when ownership moves into the
    // model; text decoders hold a reference to them.
    auto sessions = std::make_unique<Sessions>();
    sessions->encoderPath = files.first;
    sessions->decoderPath = files.second;
    sessions->encoder = openSession(files.first, "encoder");
    // Must come before checkDecoder(), which looks up the encoder's output type.
    checkEncoder(*sessions, config);
    sessions->decoder = openSession(files.second, "decoder");
    checkDecoder(*sessions, config);
    return std::make_shared<OnnxWhisperModel>(dir.absolutePath(), std::move(tokenizer), std::move(config),
                                              std::move(sessions), std::move(frontEnd));
}
