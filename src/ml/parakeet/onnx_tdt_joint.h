#pragma once

#include "ml/parakeet/tdt_decoder.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The decoder-and-joint network of a Parakeet TDT export
// ("decoder_joint-model.onnx") as a `TdtJointStep` on the machine-learning
// runtime. The model takes "encoder_outputs" [1, D, 1] float (one frame),
// "targets" [1, 1] int32 (the last token), "target_length" [1] int32 (1) and
// "input_states_1", "input_states_2" float [layers, 1, hidden]; it answers
// "outputs" (token logits, blank last, then duration logits) and
// "output_states_1", "output_states_2".
class OnnxTdtJoint : public TdtJointStep {
public:
    // Opens the model and checks its inputs and outputs (names, element
    // types, ranks) before anything runs. Null, with a description in
    // `error`, when the file is missing, unreadable, not a model, or not this
    // model.
    static std::unique_ptr<OnnxTdtJoint> open(const QString& modelPath, QString* error);

    // The state shapes the model declares, the batch dimension taken as 1.
    virtual const std::vector<std::int64_t>& stateShape1() const = 0;
    virtual const std::vector<std::int64_t>& stateShape2() const = 0;
    // D as the model fixes it; 0 when the model leaves it open.
    virtual std::size_t encoderDimension() const = 0;

    // The state at the start of a recording for this model.
    TdtDecoderState freshState(std::int32_t blankId) const {
        return TdtDecoderState::fresh(stateShape1(), stateShape2(), blankId);
    }
};
