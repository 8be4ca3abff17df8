// The Parakeet TDT recogniser (see onnx_parakeet_p.h) on ONNX Runtime: the
// NeMo log-mel front end, the encoder session, the decoder-and-joint step
// and greedy TDT decoding over one export folder.
//
// The encoder takes "audio_signal" [B, F, T] float (the features, all frames)
// and "length" [B] int64 (the valid frames); it answers "outputs" [B, D, T']
// float, one frame per subsampling factor × 10 ms, and "encoded_lengths"
// [B] int64, the valid ones among them. Names, element types and ranks are
// checked when the model is opened, and F and D where the model fixes them.
//
// A model set is immutable once loaded. The encoder session may run for
// several recognisers at once (ONNX Runtime's Run is thread-safe); the
// decoder-and-joint step is taken by one pass at a time.

#include "ml/parakeet/onnx_parakeet_p.h"

#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"
#include "ml/parakeet/onnx_tdt_joint.h"
#include "ml/speech_features.h"
#include "ml/parakeet/tdt_vocabulary.h"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_run_options_config_keys.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace {

using onnx_detail::describe;
using onnx_detail::tensorFits;

// The file names of an export folder. Which of the two encoder or joint files is taken is decided
// in modelFile() by the order in which they are passed.
const QString kEncoderInt8 = QStringLiteral("encoder-model.int8.onnx");
const QString kEncoder = QStringLiteral("encoder-model.onnx");
const QString kJointInt8 = QStringLiteral("decoder_joint-model.int8.onnx");
const QString kJoint = QStringLiteral("decoder_joint-model.onnx");
const QString kVocabulary = QStringLiteral("vocab.txt");
const QString kConfig = QStringLiteral("config.json");

// Run answers in this order, and OnnxTdtEncoder::run() relies on it: outputs[0] holds the frames,
// outputs[1] the count of valid ones.
constexpr std::array<const char*, 2> kEncoderOutputs{"outputs", "encoded_lengths"};

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The encoder's answer for one buffer: the [D, T'] frames of the first (only)
// item, held in the runtime's output tensor.
struct EncodedFrames {
    // Owns the memory `data` points into, so this struct must live as long as the frames are read.
    // Moving it hands over the handle and leaves the buffer in place.
    Ort::Value tensor{nullptr};
    // Laid out dimension by dimension, not frame by frame: value i of frame t is data[i *
    // storedFrames + t]. With D = 2 and T' = 3, frame 1 is data[1] and data[4].
    const float* data = nullptr;   // the tensor's values
    std::size_t dimension = 0;     // D
    // The stride between two values of one frame, so it is needed even when fewer frames are
    // valid.
    std::size_t storedFrames = 0;  // T'
    std::size_t validFrames = 0;   // "encoded_lengths"
};

// The encoder session with what the model fixes about its shapes. open() checks what the model
// declares, run() checks what it really answers, since open axes get their size only in a run.
// run() changes no member except through the session, so recognisers share one object without a
// lock.
class OnnxTdtEncoder {
public:
    OnnxTdtEncoder(Ort::Session session, QString path, std::size_t features, std::size_t dimension)
        : session_(std::move(session)),
          path_(std::move(path)),
          features_(features),
          dimension_(dimension),
          memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

    // Opens the model and checks its inputs and outputs. Throws.
    static std::unique_ptr<OnnxTdtEncoder> open(const QString& path) {
        // Tested before the runtime sees the path, so a missing file gets a plain description and
        // not the runtime's own error text.
        const QFileInfo file(path);
        if (!file.isFile() || !file.isReadable()) {
            throw ParakeetRuntimeError(
                QStringLiteral("the encoder model %1 does not exist or cannot be read").arg(path));
        }
        try {
            Ort::Session session = onnx_session::open(path);

            // Filled by both checks below and thrown as one message, so input and output problems
            // are reported together.
            QStringList problems;
            const std::int64_t f = onnx_session::checkFeatureInputs(session, problems);
            // An open axis does not come back as a positive number; it is stored as 0, which the
            // loader takes to mean "not fixed" and leaves uncompared.
            const std::size_t features = f > 0 ? std::size_t(f) : 0;
            // Set from within the callback while "outputs" is checked, so it is meaningful only
            // once checkRunOutputs() has returned.
            std::size_t dimension = 0;
            // The two outputs the recogniser reads must be there; others are never asked for.
            onnx_session::checkRunOutputs(session, kEncoderOutputs, problems,
                                          [&](const std::string& name, const Ort::TypeInfo& info) {
                                              // Only the two names of kEncoderOutputs are checked
                                              // here, so a name other than "outputs" is
                                              // "encoded_lengths": one int64 per item of the
                                              // batch.
                                              if (name != "outputs")
                                                  return tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1});
                                              if (!tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3})) return false;
                                              const std::int64_t d = info.GetTensorTypeAndShapeInfo().GetShape()[1];
                                              dimension = d > 0 ? std::size_t(d) : 0;
                                              return true;
                                          });
            if (!problems.isEmpty()) {
                throw ParakeetRuntimeError(QStringLiteral("%1 is not a Parakeet TDT encoder model: %2")
                                               .arg(path, problems.join(QStringLiteral("; "))));
            }
            return std::make_unique<OnnxTdtEncoder>(std::move(session), path, features, dimension);
        } catch (const ParakeetRuntimeError&) {
            throw;
        } catch (const std::exception& e) {
            throw ParakeetRuntimeError(
                QStringLiteral("the encoder model %1 cannot be loaded: %2").arg(path, QString::fromUtf8(e.what())));
        }
    }

    const QString& path() const { return path_; }
    // F and D as the model fixes them; 0 where it leaves them open.
    std::size_t featureCount() const { return features_; }
    std::size_t dimension() const { return dimension_; }

    // Encodes one buffer's features. Throws.
    EncodedFrames run(const SpeechFeatureMatrix& features) const {
        // Builds the exception and leaves the throw to the caller, so each use reads "throw
        // fail(...)" and the compiler sees that control ends there.
        const auto fail = [&](const QString& why) {
            return ParakeetRuntimeError(QStringLiteral("the encoder %1 failed: %2").arg(path_, why));
        };
        try {
            // Must outlive the run: a tensor made over the caller's memory does not own it. The
            // same holds for the feature matrix, which the caller keeps.
            std::int64_t length = 0;
            std::array<Ort::Value, 2> inputs = onnx_session::featureInputs(memory_, features, length);
            // What the run's intermediate values took of the session's arena
            // is given back when it ends: a segment of a long recording would
            // otherwise keep its peak reserved for as long as the model stays.
            Ort::RunOptions runOptions;
            // The value names the device and its number, here the CPU's arena.
            runOptions.AddConfigEntry(kOrtRunOptionsConfigEnableMemoryArenaShrinkage, "cpu:0");
            std::vector<Ort::Value> outputs = session_.Run(runOptions, onnx_session::kFeatureInputNames.data(), inputs.data(),
                                                           inputs.size(), kEncoderOutputs.data(),
                                                           kEncoderOutputs.size());
            const auto frames = outputs[0].GetTensorTypeAndShapeInfo();
            const std::vector<std::int64_t> shape = frames.GetShape();
            // The batch must be 1, because the frames are later read as those of a single item. A
            // width of 0 is refused, while 0 frames are allowed and simply leave nothing to
            // decode.
            if (frames.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 3 || shape[0] != 1 ||
                shape[1] <= 0 || shape[2] < 0) {
                throw fail(QStringLiteral("\"outputs\" came back with %1").arg(describe(outputs[0].GetTypeInfo())));
            }
            // Compared only when the model fixes D; otherwise the width that came back is handed
            // on in the result.
            if (dimension_ != 0 && std::size_t(shape[1]) != dimension_) {
                throw fail(QStringLiteral("frames of %1 values, not %2").arg(shape[1]).arg(dimension_));
            }
            const auto lengths = outputs[1].GetTensorTypeAndShapeInfo();
            // The number of elements is tested, not the rank, so both a scalar and a shape of [1]
            // pass. Either way element 0 exists for the read below.
            if (lengths.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || lengths.GetElementCount() != 1) {
                throw fail(QStringLiteral("\"encoded_lengths\" came back with %1")
                               .arg(describe(outputs[1].GetTypeInfo())));
            }
            const std::int64_t valid = outputs[1].GetTensorData<std::int64_t>()[0];
            // A count above the stored frames would let the decoder walk off the end of each row,
            // so it is an error and is not cut down.
            if (valid < 0 || valid > shape[2]) {
                throw fail(QStringLiteral("%1 valid frames of %2").arg(valid).arg(shape[2]));
            }
            EncodedFrames encoded;
            encoded.dimension = std::size_t(shape[1]);
            encoded.storedFrames = std::size_t(shape[2]);
            encoded.validFrames = std::size_t(valid);
            // The tensor is moved first and the pointer taken from its new owner. The sizes come
            // from `shape`, a copy that does not depend on outputs[0].
            encoded.tensor = std::move(outputs[0]);
            encoded.data = encoded.tensor.GetTensorData<float>();
            return encoded;
        } catch (const ParakeetRuntimeError&) {
            throw;
        } catch (const std::exception& e) {
            throw fail(QString::fromUtf8(e.what()));
        }
    }

private:
    // Run is const and thread-safe in ONNX Runtime.
    mutable Ort::Session session_;
    QString path_;
    std::size_t features_;
    std::size_t dimension_;
    // Describes ordinary CPU memory for the input tensors; made once and used by each run.
    Ort::MemoryInfo memory_;
};

// Everything one export folder holds, shared by its recognisers through a pointer to const. The
// encoder may run for several of them at once, while decode() lets one pass at a time use the
// joint network.
class OnnxParakeetModels final : public ParakeetModels {
public:
    OnnxParakeetModels(QString folder, std::unique_ptr<OnnxTdtEncoder> encoder, std::unique_ptr<OnnxTdtJoint> joint,
                       TdtVocabulary vocabulary, TdtModelConfig config)
        : folder_(std::move(folder)),
          encoder_(std::move(encoder)),
          joint_(std::move(joint)),
          vocabulary_(std::move(vocabulary)),
          config_(config) {}

    QString folder() const override { return folder_; }
    // The first axis of the decoder's first state counts its layers: a shape of [2, 1, 640] gives
    // 2.
    int decoderLayers() const override { return int(joint_->stateShape1().front()); }

    const OnnxTdtEncoder& encoder() const { return *encoder_; }
    const TdtVocabulary& vocabulary() const { return vocabulary_; }
    const TdtModelConfig& config() const { return config_; }
    TdtDecoderState freshState() const { return joint_->freshState(vocabulary_.blankId()); }
    const std::vector<std::int64_t>& stateShape1() const { return joint_->stateShape1(); }
    const std::vector<std::int64_t>& stateShape2() const { return joint_->stateShape2(); }

    // Greedy decoding over `frames` with the set's joint step, one pass at a time.
    std::optional<std::vector<TdtEmission>> decode(const TdtEncoderFrames& frames, TdtDecoderState& state,
                                                   QString* error) const {
        // Built before the lock is taken, since vocabulary and configuration do not change; the
        // lock covers the decoding alone.
        const TdtDecoderOptions options{vocabulary_.size(), vocabulary_.blankId(),
                                        std::size_t(config_.maxTokensPerStep), config_.frameSeconds()};
        // Being const does not keep two passes apart: a const unique_ptr still hands out a
        // non-const joint network. The lock is held for the whole pass, not for a single step, so
        // a second recogniser waits until the first has decoded its buffer.
        const std::lock_guard<std::mutex> lock(jointLock_);
        return decodeTdtGreedy(*joint_, frames, options, state, error);
    }

private:
    QString folder_;
    std::unique_ptr<OnnxTdtEncoder> encoder_;
    std::unique_ptr<OnnxTdtJoint> joint_;
    TdtVocabulary vocabulary_;
    TdtModelConfig config_;
    mutable std::mutex jointLock_;
};

// Used for messages only: {2, 1, 640} becomes "[2, 1, 640]" and an empty shape "[]".
QString shapeText(const std::vector<std::int64_t>& shape) {
    QStringList parts;
    for (const std::int64_t d : shape) parts << QString::number(d);
    return QStringLiteral("[%1]").arg(parts.join(QStringLiteral(", ")));
}

// Takes one buffer through front end, encoder, greedy decoding and transcript. The model set is
// shared, the front end belongs to this object and is used without a lock here. The decoder state
// belongs to the caller, who passes it from one call to the next to carry the context across
// buffers.
class OnnxParakeetRecognizer final : public ParakeetRecognizer {
public:
    OnnxParakeetRecognizer(std::shared_ptr<const OnnxParakeetModels> models,
                           std::unique_ptr<SpeechFeatureExtractor> frontEnd)
        : models_(std::move(models)), frontEnd_(std::move(frontEnd)) {}

    TdtDecoderState freshDecoderState() const override { return models_->freshState(); }

    // The state is both input and output: a successful decoding updates it. The checks run before
    // the encoder, the costly part, so an unusable state or sample is refused early and leaves the
    // state untouched.
    ParakeetRecognition transcribe(std::span<const float> samples, TdtDecoderState& state,
                                   const std::optional<QString>& language) override {
        const auto started = std::chrono::steady_clock::now();
        ParakeetRecognition recognition;
        recognition.duration = double(samples.size()) / double(SpeechFeatureExtractor::kSampleRate);
        // Makes the list present though empty, so even the early return below answers "no tokens"
        // and not "no timings".
        recognition.tokenTimings.emplace();
        // Less than one hop fills no frame: nothing to recognise.
        if (samples.size() < std::size_t(SpeechFeatureExtractor::kHopLength)) return recognition;

        const auto fail = [&](const QString& why) {
            return ParakeetRuntimeError(
                QStringLiteral("recognition with the Parakeet models in %1 failed: %2").arg(models_->folder(), why));
        };
        // The shapes must be those of this model set, which catches a state made for another one.
        // The value counts must also fit the state's own shapes, because shape and values are
        // separate fields that could disagree.
        if (state.state1.shape != models_->stateShape1() || state.state2.shape != models_->stateShape2() ||
            state.state1.values.size() != state.state1.elementCount() ||
            state.state2.values.size() != state.state2.elementCount()) {
            throw fail(QStringLiteral("the decoder state has the shapes %1 and %2, the models %3 and %4")
                           .arg(shapeText(state.state1.shape), shapeText(state.state2.shape),
                                shapeText(models_->stateShape1()), shapeText(models_->stateShape2())));
        }
        // One NaN or infinity would spread through the spectrum into every feature its window
        // touches. The position in the message counts from 0.
        const auto notFinite = std::find_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); });
        if (notFinite != samples.end()) {
            throw fail(QStringLiteral("sample %1 is not a finite number").arg(notFinite - samples.begin()));
        }

        const SpeechFeatureMatrix features = frontEnd_->extract(samples.data(), samples.size());
        // Measured from the start of the call, so it includes the checks above as well as the
        // extraction.
        const double frontEndSeconds = secondsSince(started);

        const auto encoderStarted = std::chrono::steady_clock::now();
        // Has to stay in scope until decoding is done: `frames` below only points into its tensor.
        const EncodedFrames encoded = models_->encoder().run(features);
        const double encoderSeconds = secondsSince(encoderStarted);

        const auto decoderStarted = std::chrono::steady_clock::now();
        // The valid count says how far to decode, the stored count how far apart the values of a
        // frame lie. With 100 valid of 104 stored frames, 100 are decoded and the step stays 104.
        const TdtEncoderFrames frames{encoded.data, encoded.dimension, encoded.validFrames,
                                      encoded.storedFrames};
        QString error;
        // Leaves `state` as it was when it fails.
        const std::optional<std::vector<TdtEmission>> emissions = models_->decode(frames, state, &error);
        if (!emissions) throw fail(error);
        // Seconds per encoder frame, which turns frame positions into the start and end times of
        // the tokens.
        const double frameSeconds = models_->config().frameSeconds();
        const TdtTranscript transcript = tdtTranscript(*emissions, models_->vocabulary(), encoded.validFrames,
                                                       frameSeconds);
        // Taken after the transcript is built, so it covers decoding, any wait for another
        // recogniser's pass, and the making of text and timings.
        const double decoderSeconds = secondsSince(decoderStarted);

        recognition.text = transcript.text;
        recognition.confidence = transcript.confidence;
        recognition.tokenTimings->reserve(transcript.tokenTimings.size());
        for (const TdtTokenTiming& timing : transcript.tokenTimings) {
            recognition.tokenTimings->push_back({timing.text, timing.id, timing.start, timing.end, timing.confidence});
        }
        recognition.processingTime = secondsSince(started);
        // The division for the real-time factor is sound because the early return leaves at least
        // one hop of audio here. Half a second of work on ten seconds of audio gives 0.05; values
        // below 1 are faster than real time.
        QVariantMap metrics{
            {QStringLiteral("frontEndSeconds"), frontEndSeconds},
            {QStringLiteral("encoderSeconds"), encoderSeconds},
            {QStringLiteral("decoderSeconds"), decoderSeconds},
            {QStringLiteral("realTimeFactor"), recognition.processingTime / recognition.duration},
            {QStringLiteral("encoderFrames"), qlonglong(encoded.validFrames)},
        };
        // The hint is only noted in the metrics; neither the encoder nor the decoding is given it.
        if (language) metrics.insert(QStringLiteral("languageHint"), *language);
        recognition.performanceMetrics = std::move(metrics);
        return recognition;
    }

private:
    // Keeps the sessions loaded for as long as a recogniser uses them, even after the caller has
    // let go of the set.
    std::shared_ptr<const OnnxParakeetModels> models_;
    std::unique_ptr<SpeechFeatureExtractor> frontEnd_;
};

// The quantised file when it is there, else the plain one. Throws when neither is.
QString modelFile(const QDir& folder, const QString& quantised, const QString& plain, const char* what) {
    // A directory with a matching name is passed over. Readability is not tested here, so an
    // unreadable quantised file is still chosen and then refused when it is opened.
    for (const QString& name : {quantised, plain}) {
        const QString path = folder.filePath(name);
        if (QFileInfo(path).isFile()) return path;
    }
    throw ParakeetRuntimeError(QStringLiteral("the Parakeet model folder %1 has no %2 model: neither %3 nor %4")
                                   .arg(folder.path(), QString::fromLatin1(what), quantised, plain));
}

}  // namespace

// Goes from cheap to costly: file names, vocabulary and configuration, then the encoder, the joint
// network and one trial step. Each stage is compared with the earlier ones, so files from
// different exports are refused here and not in the middle of a recognition.
std::shared_ptr<ParakeetModels> loadOnnxParakeetModels(const QString& folder) {
    // The empty name is tested by itself because QDir takes an empty path for the current
    // directory.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        throw ParakeetRuntimeError(QStringLiteral("the Parakeet model folder \"%1\" does not exist").arg(folder));
    }
    const QDir dir(folder);
    const QString encoderPath = modelFile(dir, kEncoderInt8, kEncoder, "encoder");
    const QString jointPath = modelFile(dir, kJointInt8, kJoint, "decoder-and-joint");

    QString error;
    std::optional<TdtVocabulary> vocabulary = TdtVocabulary::read(dir.filePath(kVocabulary), &error);
    if (!vocabulary) throw ParakeetRuntimeError(QStringLiteral("the Parakeet vocabulary is unusable: %1").arg(error));
    const QString configPath = dir.filePath(kConfig);
    const std::optional<TdtModelConfig> config = TdtModelConfig::read(configPath, &error);
    if (!config) {
        throw ParakeetRuntimeError(QStringLiteral("the Parakeet model configuration is unusable: %1").arg(error));
    }
    // Checked before a model is opened; makeOnnxParakeetRecognizer() later asks the front end for
    // exactly this number of features.
    if (config->featuresSize > SpeechFeatureExtractor::kMaximumFeatureCount) {
        throw ParakeetRuntimeError(QStringLiteral("%1 gives \"features_size\" %2; the front end makes at most %3")
                                       .arg(configPath)
                                       .arg(config->featuresSize)
                                       .arg(SpeechFeatureExtractor::kMaximumFeatureCount));
    }

    std::unique_ptr<OnnxTdtEncoder> encoder = OnnxTdtEncoder::open(encoderPath);
    // An encoder that leaves the axis open reports 0 and accepts the configuration's number
    // unchallenged.
    if (encoder->featureCount() != 0 && encoder->featureCount() != std::size_t(config->featuresSize)) {
        throw ParakeetRuntimeError(QStringLiteral("%1 gives \"features_size\" %2, but the encoder %3 takes %4 features")
                                       .arg(configPath)
                                       .arg(config->featuresSize)
                                       .arg(encoderPath)
                                       .arg(encoder->featureCount()));
    }
    // Unlike the encoder's open(), this one reports through `error` and a null pointer, so the
    // result is tested and turned into an exception here.
    std::unique_ptr<OnnxTdtJoint> joint = OnnxTdtJoint::open(jointPath, &error);
    if (!joint) throw ParakeetRuntimeError(error);
    // Both widths must be fixed to be compared. If only one is, it serves as the width of the
    // trial frame below.
    if (encoder->dimension() != 0 && joint->encoderDimension() != 0 &&
        encoder->dimension() != joint->encoderDimension()) {
        throw ParakeetRuntimeError(
            QStringLiteral("the encoder %1 gives frames of %2 values, but the decoder-and-joint model %3 takes %4")
                .arg(encoderPath)
                .arg(encoder->dimension())
                .arg(jointPath)
                .arg(joint->encoderDimension()));
    }

    // One step over a zero frame shows how many logits the network answers.
    // Without a frame width fixed by either model, the decoding checks it.
    const std::size_t dimension = encoder->dimension() != 0 ? encoder->dimension() : joint->encoderDimension();
    // With both widths open there is no frame size to try, and the two checks inside are skipped.
    if (dimension != 0) {
        const std::vector<float> frame(dimension, 0.0f);
        // A throwaway state: it serves this one step and is not part of the set that is returned.
        const TdtDecoderState state = joint->freshState(0);
        TdtJointOutput out;
        if (!joint->run(frame, 0, state, out, &error)) {
            throw ParakeetRuntimeError(
                QStringLiteral("the decoder-and-joint model %1 does not run: %2").arg(jointPath, error));
        }
        // The logits hold one value per vocabulary entry, followed by the durations. With 1025
        // entries, 1025 logits are refused for want of a duration, while 1030 pass and leave five.
        if (out.logits.size() < vocabulary->size() + 1) {
            throw ParakeetRuntimeError(
                QStringLiteral("%1 has %2 entries, but the decoder-and-joint model %3 answers %4 logits: fewer than "
                               "one for each entry and at least one duration")
                    .arg(dir.filePath(kVocabulary))
                    .arg(vocabulary->size())
                    .arg(jointPath)
                    .arg(out.logits.size()));
        }
        // Decoding feeds the state a step answers into the next step, so it must have as many
        // values as the one that went in.
        if (out.state1.values.size() != state.state1.values.size() ||
            out.state2.values.size() != state.state2.values.size()) {
            throw ParakeetRuntimeError(
                QStringLiteral("the decoder-and-joint model %1 answers states of %2 and %3 values for states of "
                               "%4 and %5")
                    .arg(jointPath)
                    .arg(out.state1.values.size())
                    .arg(out.state2.values.size())
                    .arg(state.state1.values.size())
                    .arg(state.state2.values.size()));
        }
    }
    // The absolute path is stored, so the folder named in later messages does not depend on the
    // working directory. The vocabulary is moved only here, after its last use in the checks.
    return std::make_shared<OnnxParakeetModels>(dir.absolutePath(), std::move(encoder), std::move(joint),
                                                std::move(*vocabulary), *config);
}

std::shared_ptr<ParakeetRecognizer> makeOnnxParakeetRecognizer(std::shared_ptr<ParakeetModels> models) {
    // Tested apart from the cast below, which also gives null for a null pointer; the second
    // message can then ask the set for its folder.
    if (!models) throw ParakeetRuntimeError(QStringLiteral("no Parakeet model set to recognise with"));
    std::shared_ptr<const OnnxParakeetModels> own = std::dynamic_pointer_cast<const OnnxParakeetModels>(models);
    if (!own) {
        throw ParakeetRuntimeError(QStringLiteral("the Parakeet model set of %1 was not loaded by the ONNX Runtime layer")
                                       .arg(models->folder()));
    }
    // Made anew for each recogniser, so those that share a model set do not share a front end. It
    // has to come before `own` is moved into the recogniser below.
    std::unique_ptr<SpeechFeatureExtractor> frontEnd = SpeechFeatureExtractor::logMel(own->config().featuresSize);
    if (!frontEnd) {
        throw ParakeetRuntimeError(QStringLiteral("no front end with %1 features for the Parakeet models in %2")
                                       .arg(own->config().featuresSize)
                                       .arg(own->folder()));
    }
    return std::make_shared<OnnxParakeetRecognizer>(std::move(own), std::move(frontEnd));
}
