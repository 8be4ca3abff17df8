// The Silero VAD v5 detector (see voice_activity.h) on ONNX Runtime.
//
// The model takes one window at a time with its recurrent state: "input"
// [1, 64 + 512] float (the last 64 samples of the previous window, zeros at
// the start, then the window), "state" [2, 1, 128] float (zeros at the
// start) and "sr" int64 (16000); it returns "output" (the speech
// probability) and "stateN" (the next state). The names, element types and
// ranks are checked when the model is opened, so a file that is not this
// model is refused there and never run.
//
// The process has one ONNX Runtime environment, made on first use. Sessions
// run on the calling thread with one intra-op and one inter-op thread: the
// windows are small and the callers already run on workers.

#include "ml/vad/voice_activity.h"
#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"

#include <onnxruntime_cxx_api.h>

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

using onnx_detail::describe;
using onnx_detail::tensorFits;

constexpr std::size_t kContextSamples = 64;
constexpr std::size_t kStateValues = 2 * 1 * 128;

// One detection: the recurrent state, the context and the window being
// filled run on from block to block.
class SileroStream final : public VoiceActivityStream {
public:
    SileroStream(Ort::Session& session, std::size_t srRank)
        : session_(session),
          memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
          inputs_{Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(), inputShape_.data(),
                                                  inputShape_.size()),
                  Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), stateShape_.data(),
                                                  stateShape_.size()),
                  Ort::Value::CreateTensor<std::int64_t>(memory_, &rate_, 1, rateShape_.data(), srRank)} {}

    bool push(const float* samples, std::size_t count, std::vector<float>& probabilities, QString& error) override {
        try {
            while (count > 0) {
                const std::size_t n = std::min(count, VoiceActivityDetector::kWindowSamples - filled_);
                std::memcpy(input_.data() + kContextSamples + filled_, samples, n * sizeof(float));
                filled_ += n;
                samples += n;
                count -= n;
                if (filled_ == std::size_t(VoiceActivityDetector::kWindowSamples)) probabilities.push_back(runWindow());
            }
        } catch (const std::exception& e) {
            error = failure(e);
            return false;
        }
        return true;
    }

    bool finish(std::vector<float>& probabilities, QString& error) override {
        if (filled_ == 0) return true;
        std::fill(input_.begin() + std::ptrdiff_t(kContextSamples + filled_), input_.end(), 0.0f);
        try {
            probabilities.push_back(runWindow());
        } catch (const std::exception& e) {
            error = failure(e);
            return false;
        }
        return true;
    }

private:
    static QString failure(const std::exception& e) {
        return QStringLiteral("voice-activity detection failed: %1").arg(QString::fromUtf8(e.what()));
    }

    // Scores the window in the input, then keeps its tail as the next
    // window's context.
    float runWindow() {
        static constexpr std::array<const char*, 3> inputNames{"input", "state", "sr"};
        static constexpr std::array<const char*, 2> outputNames{"output", "stateN"};
        std::vector<Ort::Value> outputs = session_.Run(runOptions_, inputNames.data(), inputs_.data(), inputs_.size(),
                                                       outputNames.data(), outputNames.size());
        const auto probability = outputs[0].GetTensorTypeAndShapeInfo();
        const auto next = outputs[1].GetTensorTypeAndShapeInfo();
        if (probability.GetElementCount() < 1 || next.GetElementCount() != kStateValues) {
            throw std::runtime_error("the model returned outputs of unexpected sizes");
        }
        const float p = std::clamp(outputs[0].GetTensorData<float>()[0], 0.0f, 1.0f);
        std::memcpy(state_.data(), outputs[1].GetTensorData<float>(), kStateValues * sizeof(float));
        std::memmove(input_.data(), input_.data() + VoiceActivityDetector::kWindowSamples, kContextSamples * sizeof(float));
        filled_ = 0;
        return p;
    }

    Ort::Session& session_;
    std::array<float, kContextSamples + VoiceActivityDetector::kWindowSamples> input_{};
    std::array<float, kStateValues> state_{};
    std::int64_t rate_ = VoiceActivityDetector::kSampleRate;
    const std::array<std::int64_t, 2> inputShape_{1, std::int64_t(kContextSamples + VoiceActivityDetector::kWindowSamples)};
    const std::array<std::int64_t, 3> stateShape_{2, 1, 128};
    const std::array<std::int64_t, 1> rateShape_{1};
    Ort::MemoryInfo memory_;
    std::array<Ort::Value, 3> inputs_;
    const Ort::RunOptions runOptions_;
    std::size_t filled_ = 0;  // samples of the window being filled
};

class SileroVad final : public VoiceActivityDetector {
public:
    SileroVad(Ort::Session session, std::size_t srRank) : session_(std::move(session)), srRank_(srRank) {}

    VoiceActivityResult detect(const float* samples, std::size_t count,
                               const VoiceActivityOptions& options) const override {
        // The whole buffer as one block of a stream.
        VoiceActivityResult result;
        SileroStream stream(session_, srRank_);
        result.probabilities.reserve((count + kWindowSamples - 1) / kWindowSamples);
        if (!stream.push(samples, count, result.probabilities, result.error) ||
            !stream.finish(result.probabilities, result.error)) {
            result.probabilities.clear();
            return result;
        }
        result.regions = speechRegions(result.probabilities, count, options);
        return result;
    }

    std::unique_ptr<VoiceActivityStream> openStream() const override {
        return std::make_unique<SileroStream>(session_, srRank_);
    }

private:
    // Run is const and thread-safe in ONNX Runtime; each detection keeps its
    // own buffers and state.
    mutable Ort::Session session_;
    std::size_t srRank_;
};

}  // namespace

std::unique_ptr<VoiceActivityDetector> VoiceActivityDetector::silero(const QString& modelPath, QString& error) {
    const QFileInfo file(modelPath);
    if (!file.isFile() || !file.isReadable()) {
        error = QStringLiteral("the voice-activity model %1 does not exist or cannot be read").arg(modelPath);
        return nullptr;
    }
    try {
        Ort::Session session = onnx_session::open(modelPath, 1);

        // Inputs and outputs by name: the model must have exactly these.
        Ort::AllocatorWithDefaultOptions allocator;
        std::size_t srRank = 0;
        QStringList problems;
        const auto check = [&](bool isInput, std::size_t index) {
            const std::string name = isInput ? session.GetInputNameAllocated(index, allocator).get()
                                             : session.GetOutputNameAllocated(index, allocator).get();
            const Ort::TypeInfo info = isInput ? session.GetInputTypeInfo(index) : session.GetOutputTypeInfo(index);
            bool fits = false;
            if (isInput && name == "input") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2}, {1, -1});
            } else if (isInput && name == "state") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3}, {2, 1, 128});
            } else if (isInput && name == "sr") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {0, 1}, {1});
                if (fits) srRank = info.GetTensorTypeAndShapeInfo().GetShape().size();
            } else if (!isInput && name == "output") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 2}, {1, 1});
            } else if (!isInput && name == "stateN") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3}, {2, 1, 128});
            } else {
                problems << QStringLiteral("unexpected %1 \"%2\"")
                                .arg(isInput ? QStringLiteral("input") : QStringLiteral("output"),
                                     QString::fromStdString(name));
                return;
            }
            if (!fits) problems << QStringLiteral("\"%1\" has %2").arg(QString::fromStdString(name), describe(info));
        };
        if (session.GetInputCount() != 3) problems << QStringLiteral("%1 inputs, not 3").arg(session.GetInputCount());
        if (session.GetOutputCount() != 2) problems << QStringLiteral("%1 outputs, not 2").arg(session.GetOutputCount());
        if (problems.isEmpty()) {
            for (std::size_t i = 0; i < 3; ++i) check(true, i);
            for (std::size_t i = 0; i < 2; ++i) check(false, i);
        }
        if (!problems.isEmpty()) {
            error = QStringLiteral("%1 is not a Silero VAD v5 model: %2").arg(modelPath, problems.join(QStringLiteral("; ")));
            return nullptr;
        }
        return std::make_unique<SileroVad>(std::move(session), srRank);
    } catch (const std::exception& e) {
        error = QStringLiteral("the voice-activity model %1 cannot be loaded: %2").arg(modelPath, QString::fromUtf8(e.what()));
        return nullptr;
    }
}
