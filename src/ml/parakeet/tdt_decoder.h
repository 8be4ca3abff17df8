#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Greedy decoding of a token-and-duration transducer (Parakeet TDT).
//
// The encoder turns the audio into frames of D floats, one per 80 ms. The
// decoder-and-joint network, asked once per step, looks at one encoder frame,
// the last emitted token and its recurrent state, and answers logits over the
// vocabulary (the blank last) followed by logits over the durations (index n
// = advance n frames), with its new state. This file holds the step's
// interface (the runtime-backed network implements it) and the loop that
// drives it; it knows nothing of the runtime.

// One state tensor of the decoder, in row-major order, with its shape as the
// model declares it ([layers, 1, hidden] for Parakeet).
struct TdtStateTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> values;

    // The number of values the shape holds (1 for an empty shape).
    std::size_t elementCount() const;
    bool operator==(const TdtStateTensor&) const = default;
};

// What a pass carries into the next one when decoding continues across
// buffers ("decoderStateContinuityEnabled"): the two state tensors and the
// last emitted token.
struct TdtDecoderState {
    TdtStateTensor state1;
    TdtStateTensor state2;
    std::int32_t lastToken = 0;

    // The state at the start of a recording: both tensors zero, the last
    // token the blank.
    static TdtDecoderState fresh(std::vector<std::int64_t> shape1, std::vector<std::int64_t> shape2,
                                 std::int32_t blankId);
    bool operator==(const TdtDecoderState&) const = default;
};

// The answer of one decoder-and-joint step.
struct TdtJointOutput {
    // The token logits over the whole vocabulary, blank included and last,
    // followed by the duration logits.
    std::vector<float> logits;
    TdtStateTensor state1;
    TdtStateTensor state2;
};

// One decoder-and-joint step. Implementations may keep buffers between
// calls; a step is used from one thread at a time.
class TdtJointStep {
public:
    virtual ~TdtJointStep();
    // Runs the network on one encoder frame (`frame` holds D floats) with the
    // last token and the current state, writing into `out` (whose buffers may
    // be reused from the previous call). False, with a description in
    // `error`, when the network fails.
    virtual bool run(std::span<const float> frame, std::int32_t lastToken, const TdtDecoderState& state,
                     TdtJointOutput& out, QString* error) = 0;
};

// A read-only view of the encoder's output for one item of the batch: the
// layout is the encoder's [D, T] (value d of frame t at d × frameCount + t).
struct TdtEncoderFrames {
    const float* data = nullptr;
    std::size_t dimension = 0;   // D
    std::size_t frameCount = 0;  // T, the valid frames ("encoded_lengths")
    // The number of frames the tensor holds along T (its stride); at least
    // `frameCount`. Zero means `frameCount`.
    std::size_t storedFrames = 0;
};

// One emitted (non-blank) token.
struct TdtEmission {
    std::int32_t tokenId = 0;
    std::size_t frame = 0;    // the encoder frame it was emitted at
    double start = 0;         // frame × the frame duration, in seconds
    float confidence = 0;     // softmax probability of the token over the token logits
    bool operator==(const TdtEmission&) const = default;
};

struct TdtDecoderOptions {
    std::size_t vocabularySize = 0;    // token logits, the blank included
    std::int32_t blankId = 0;          // vocabularySize - 1 for Parakeet
    std::size_t maxTokensPerStep = 10; // "max_tokens_per_step"
    double frameSeconds = 0.08;        // subsampling factor × 10 ms
};

// Greedy TDT decoding over `frames`, starting from `state` and leaving the
// advanced state in it. At frame t: token = argmax of the token logits, step =
// argmax of the duration logits. A non-blank token is emitted at t and the
// step's output state becomes the current one; a blank keeps the old state.
// If step > 0, t advances by step; otherwise it advances by one when the
// token is the blank or `maxTokensPerStep` tokens were emitted at t. A step
// beyond the last frame ends the pass (nothing of it carries over).
//
// None, with a description in `error`, when the step fails, answers fewer
// logits than the vocabulary plus one duration, or states of another size
// than the ones it was given; `state` is then left as it was.
std::optional<std::vector<TdtEmission>> decodeTdtGreedy(TdtJointStep& step, const TdtEncoderFrames& frames,
                                                        const TdtDecoderOptions& options,
                                                        TdtDecoderState& state, QString* error);
