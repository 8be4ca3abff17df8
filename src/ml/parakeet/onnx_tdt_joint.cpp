// The decoder-and-joint step of Parakeet TDT (see onnx_tdt_joint.h) on ONNX
// Runtime. The model's inputs and outputs are checked when it is opened, so
// a file that is not this model is refused there and never run. Sessions run
// on the calling thread with one intra-op and one inter-op thread: one step
// is tiny and the decoding loop already runs on a worker.

#include "ml/parakeet/onnx_tdt_joint.h"
#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"

#include <onnxruntime_cxx_api.h>

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>

namespace {

using onnx_detail::describe;
using onnx_detail::tensorFits;

// run() fills its tensor array in this same order, since the runtime pairs names and values by
// index. The order in which the model file declares its inputs does not matter, because open()
// looks them up by name.
constexpr std::array<const char*, 5> kInputNames{"encoder_outputs", "targets", "target_length", "input_states_1",
                                                 "input_states_2"};
// Fixes the meaning of outputs[0], outputs[1] and outputs[2] in run(); changing the order here
// means changing the copies there.
constexpr std::array<const char*, 3> kOutputNames{"outputs", "output_states_1", "output_states_2"};

// Keeps no recurrent state between steps: it arrives in `state` and leaves in `out`, so one object
// can serve successive recordings. The shapes and the dimension are set once by open() and then
// serve to check each call.
class OnnxTdtJointImpl final : public OnnxTdtJoint {
public:
    OnnxTdtJointImpl(Ort::Session session, std::vector<std::int64_t> shape1, std::vector<std::int64_t> shape2,
                     std::size_t dimension)
        : session_(std::move(session)),
          shape1_(std::move(shape1)),
          shape2_(std::move(shape2)),
          dimension_(dimension),
          memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

    const std::vector<std::int64_t>& stateShape1() const override { return shape1_; }
    const std::vector<std::int64_t>& stateShape2() const override { return shape2_; }
    std::size_t encoderDimension() const override { return dimension_; }

    // Wraps the caller's buffers as tensors, runs the session once and copies the three answers
    // into `out`. `state` is left alone, so the caller decides whether to adopt the new one; the
    // greedy decoder does so only for a token other than the blank.
    bool run(std::span<const float> frame, std::int32_t lastToken, const TdtDecoderState& state, TdtJointOutput& out,
             QString* error) override {
        const auto fail = [&](const QString& why) {
            if (error) *error = QStringLiteral("the decoder-and-joint step failed: %1").arg(why);
            return false;
        };
        // A dimension of 0 means the model leaves D open, so there is nothing to compare with and
        // the runtime judges the frame length itself.
        if (dimension_ != 0 && frame.size() != dimension_) {
            return fail(QStringLiteral("a frame of %1 values, the model takes %2").arg(frame.size()).arg(dimension_));
        }
        // The tensors below are built from raw pointers, so both the shape and the number of
        // values must agree first. With a shape of {2, 1, 640}, for example, the buffer has to
        // hold exactly 1280 values.
        if (state.state1.shape != shape1_ || state.state2.shape != shape2_ ||
            state.state1.values.size() != state.state1.elementCount() ||
            state.state2.values.size() != state.state2.elementCount()) {
            return fail(QStringLiteral("the state does not have the model's shapes"));
        }
        try {
            // These are named locals because the tensors only point at them; they must outlive the
            // Run call.
            std::int32_t target = lastToken;
            std::int32_t targetLength = 1;
            // One frame is laid out as batch 1, D features, one time step, so the contiguous frame
            // needs no rearranging.
            const std::array<std::int64_t, 3> frameShape{1, std::int64_t(frame.size()), 1};
            const std::array<std::int64_t, 2> targetShape{1, 1};
            const std::array<std::int64_t, 1> lengthShape{1};
            // The runtime does not write to its inputs.
            float* frameData = const_cast<float*>(frame.data());
            float* state1 = const_cast<float*>(state.state1.values.data());
            float* state2 = const_cast<float*>(state.state2.values.data());
            // CreateTensor over existing memory copies nothing and takes no ownership; the buffers
            // stay with the caller and with this function.
            std::array<Ort::Value, 5> inputs{
                Ort::Value::CreateTensor<float>(memory_, frameData, frame.size(), frameShape.data(), frameShape.size()),
                Ort::Value::CreateTensor<std::int32_t>(memory_, &target, 1, targetShape.data(), targetShape.size()),
                Ort::Value::CreateTensor<std::int32_t>(memory_, &targetLength, 1, lengthShape.data(),
                                                       lengthShape.size()),
                Ort::Value::CreateTensor<float>(memory_, state1, state.state1.values.size(), shape1_.data(),
                                                shape1_.size()),
                Ort::Value::CreateTensor<float>(memory_, state2, state.state2.values.size(), shape2_.data(),
                                                shape2_.size())};
            // The answers come back in the order of the requested names, one value for each.
            std::vector<Ort::Value> outputs = session_.Run(runOptions_, kInputNames.data(), inputs.data(),
                                                           inputs.size(), kOutputNames.data(), kOutputNames.size());
            // The runtime's values are released when this block ends, so the data has to be copied
            // out. Assigning into the caller's vectors reuses their capacity from one step to the
            // next.
            const auto copy = [](const Ort::Value& value, std::vector<float>& into) {
                const std::size_t n = value.GetTensorTypeAndShapeInfo().GetElementCount();
                const float* data = value.GetTensorData<float>();
                into.assign(data, data + n);
            };
            copy(outputs[0], out.logits);
            // The shape is recorded as the model answered it and is not compared here; the greedy
            // decoder checks the number of values before it takes the state over.
            out.state1.shape = outputs[1].GetTensorTypeAndShapeInfo().GetShape();
            copy(outputs[1], out.state1.values);
            out.state2.shape = outputs[2].GetTensorTypeAndShapeInfo().GetShape();
            copy(outputs[2], out.state2.values);
        } catch (const std::exception& e) {
            // ONNX Runtime's C++ wrapper throws on errors, and this turns them into a false
            // return. `out` may already be partly overwritten by then, so its contents count only
            // after true.
            return fail(QString::fromUtf8(e.what()));
        }
        return true;
    }

private:
    Ort::Session session_;
    std::vector<std::int64_t> shape1_;
    std::vector<std::int64_t> shape2_;
    std::size_t dimension_;
    // Describes ordinary CPU memory, which is where the wrapped input buffers live.
    Ort::MemoryInfo memory_;
    Ort::RunOptions runOptions_;
};

// The state shape the model declares for `info`, the batch (second)
// dimension taken as 1; empty when layers or hidden are not fixed.
std::vector<std::int64_t> stateShape(const Ort::TypeInfo& info) {
    std::vector<std::int64_t> shape = info.GetTensorTypeAndShapeInfo().GetShape();
    // A free dimension is reported as a negative number. {2, -1, 640} therefore becomes {2, 1,
    // 640}, while {2, 4, 640} and {-1, 1, 640} both give an empty shape, because a fresh state
    // needs exact sizes and a batch of one.
    if (shape.size() != 3 || shape[0] <= 0 || shape[2] <= 0 || (shape[1] >= 0 && shape[1] != 1)) return {};
    shape[1] = 1;
    return shape;
}

}  // namespace

// Mismatches are gathered in `problems` rather than returned one by one, and the session is handed
// to the new object only when that list is empty. Exceptions from the runtime end as a null result
// too.
std::unique_ptr<OnnxTdtJoint> OnnxTdtJoint::open(const QString& modelPath, QString* error) {
    const auto fail = [&](const QString& why) -> std::unique_ptr<OnnxTdtJoint> {
        if (error) *error = why;
        return nullptr;
    };
    // Checked first so that a missing file gets a plain message instead of the runtime's own
    // error.
    const QFileInfo file(modelPath);
    if (!file.isFile() || !file.isReadable()) {
        return fail(QStringLiteral("the decoder-and-joint model %1 does not exist or cannot be read").arg(modelPath));
    }
    try {
        Ort::Session session = onnx_session::open(modelPath, 1);

        Ort::AllocatorWithDefaultOptions allocator;
        QStringList problems;
        std::vector<std::int64_t> shape1, shape2;
        std::size_t dimension = 0;
        const std::size_t inputCount = session.GetInputCount();
        // ONNX input names are unique, so the right count together with no unexpected name proves
        // that all five inputs are present.
        if (inputCount != kInputNames.size()) {
            problems << QStringLiteral("%1 inputs, not %2").arg(inputCount).arg(kInputNames.size());
        }
        // Testing `problems` in the condition skips the loop after a wrong count and ends it at
        // the first input that does not fit.
        for (std::size_t i = 0; problems.isEmpty() && i < inputCount; ++i) {
            // The name is copied into a string here because the allocated buffer is freed at the
            // end of the statement.
            const std::string name = session.GetInputNameAllocated(i, allocator).get();
            const Ort::TypeInfo info = session.GetInputTypeInfo(i);
            bool fits = false;
            if (name == "encoder_outputs") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3});
                if (fits) {
                    // Index 1 is D in [1, D, 1]. A fixed 1024 is kept as 1024, while a free
                    // dimension, reported as -1, becomes 0 and turns off the length check in
                    // run().
                    const std::int64_t d = info.GetTensorTypeAndShapeInfo().GetShape()[1];
                    dimension = d > 0 ? std::size_t(d) : 0;
                }
            } else if (name == "targets") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, {2});
            } else if (name == "target_length") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, {1});
            } else if (name == "input_states_1" || name == "input_states_2") {
                fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3});
                if (fits) {
                    std::vector<std::int64_t> shape = stateShape(info);
                    // The right rank is not enough: with the layers or hidden size left open, no
                    // zeroed start state could be sized.
                    fits = !shape.empty();
                    (name == "input_states_1" ? shape1 : shape2) = std::move(shape);
                }
            } else {
                problems << QStringLiteral("unexpected input \"%1\"").arg(QString::fromStdString(name));
                continue;
            }
            if (!fits) problems << QStringLiteral("\"%1\" has %2").arg(QString::fromStdString(name), describe(info));
        }
        // Outputs: the three the step reads must be there; others are never asked for.
        onnx_session::checkRunOutputs(session, kOutputNames, problems, [](const std::string& name, const Ort::TypeInfo& info) {
            // The logits may have one to four dimensions because run() copies them out as one flat
            // list; the states must have exactly three, as they are fed back in as inputs.
            return name == "outputs" ? tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 2, 3, 4})
                                     : tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {3});
        });
        if (!problems.isEmpty()) {
            return fail(QStringLiteral("%1 is not a Parakeet TDT decoder-and-joint model: %2")
                            .arg(modelPath, problems.join(QStringLiteral("; "))));
        }
        // With no problems left, both state inputs were seen and fitted, so neither shape is empty
        // here.
        return std::make_unique<OnnxTdtJointImpl>(std::move(session), std::move(shape1), std::move(shape2),
                                                  dimension);
    } catch (const std::exception& e) {
        return fail(QStringLiteral("the decoder-and-joint model %1 cannot be loaded: %2")
                        .arg(modelPath, QString::fromUtf8(e.what())));
    }
}
