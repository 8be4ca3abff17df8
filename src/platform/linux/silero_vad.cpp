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

#include "platform/voice_activity.h"
#include "platform/linux/onnx_runtime_p.h"
#include "platform/linux/onnx_session_p.h"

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

class SileroVad final : public VoiceActivityDetector {
public:
    SileroVad(Ort::Session session, std::size_t srRank) : session_(std::move(session)), srRank_(srRank) {}

    VoiceActivityResult detect(const float* samples, std::size_t count,
                               const VoiceActivityOptions& options) const override {
        VoiceActivityResult result;
        try {
            result.probabilities = run(samples, count);
        } catch (const std::exception& e) {
            result.error = QStringLiteral("voice-activity detection failed: %1").arg(QString::fromUtf8(e.what()));
            result.probabilities.clear();
            return result;
        }
        result.regions = speechRegions(result.probabilities, count, options);
        return result;
    }

private:
    std::vector<float> run(const float* samples, std::size_t count) const {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::array<float, kContextSamples + kWindowSamples> input{};
        std::array<float, kStateValues> state{};
        std::int64_t rate = kSampleRate;
        const std::array<std::int64_t, 2> inputShape{1, std::int64_t(input.size())};
        const std::array<std::int64_t, 3> stateShape{2, 1, 128};
        const std::array<std::int64_t, 1> rateShape{1};

        std::array<Ort::Value, 3> inputs{
            Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inputShape.data(), inputShape.size()),
            Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), stateShape.data(), stateShape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, rateShape.data(), srRank_)};
        static constexpr std::array<const char*, 3> inputNames{"input", "state", "sr"};
        static constexpr std::array<const char*, 2> outputNames{"output", "stateN"};
        const Ort::RunOptions runOptions;

        const std::size_t windows = (count + kWindowSamples - 1) / kWindowSamples;
        std::vector<float> probabilities;
        probabilities.reserve(windows);
        for (std::size_t w = 0; w < windows; ++w) {
            const std::size_t from = w * kWindowSamples;
            const std::size_t n = std::min<std::size_t>(kWindowSamples, count - from);
            // The previous window's tail becomes this one's context.
            std::memmove(input.data(), input.data() + kWindowSamples, kContextSamples * sizeof(float));
            std::memcpy(input.data() + kContextSamples, samples + from, n * sizeof(float));
            std::fill(input.begin() + std::ptrdiff_t(kContextSamples + n), input.end(), 0.0f);

            std::vector<Ort::Value> outputs = session_.Run(runOptions, inputNames.data(), inputs.data(), inputs.size(),
                                                           outputNames.data(), outputNames.size());
            const auto probability = outputs[0].GetTensorTypeAndShapeInfo();
            const auto next = outputs[1].GetTensorTypeAndShapeInfo();
            if (probability.GetElementCount() < 1 || next.GetElementCount() != kStateValues) {
                throw std::runtime_error("the model returned outputs of unexpected sizes");
            }
            probabilities.push_back(std::clamp(outputs[0].GetTensorData<float>()[0], 0.0f, 1.0f));
            std::memcpy(state.data(), outputs[1].GetTensorData<float>(), kStateValues * sizeof(float));
        }
        return probabilities;
    }

    // Run is const and thread-safe in ONNX Runtime; each call keeps its own
    // buffers and state.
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
