/*
 * Turns encoder frames into timed tokens by greedy search. Each round feeds one frame, the last
 * token and the recurrent state to the joint step, then takes the largest token logit as the token
 * and the largest duration logit as the number of frames to move on. The state starts from fresh()
 * and is passed from one call to the next to continue a recording. Decoding works on a copy that
 * is stored back only at the end, so a failure reported through `error` leaves the caller's state
 * unchanged.
 */
#include "ml/parakeet/tdt_decoder.h"

#include "ml/vector_math.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

TdtJointStep::~TdtJointStep() = default;

std::size_t TdtStateTensor::elementCount() const {
    // {2, 1, 640} gives 1280. A negative dimension counts as 0 and makes the whole product 0,
    // while an empty shape gives 1.
    std::size_t count = 1;
    for (const std::int64_t dimension : shape) {
        count *= std::size_t(std::max<std::int64_t>(dimension, 0));
    }
    return count;
}

TdtDecoderState TdtDecoderState::fresh(std::vector<std::int64_t> shape1, std::vector<std::int64_t> shape2,
                                       std::int32_t blankId) {
    TdtDecoderState state;
    // The shape has to be set before the values, since elementCount() reads it.
    state.state1.shape = std::move(shape1);
    state.state1.values.assign(state.state1.elementCount(), 0.0f);
    state.state2.shape = std::move(shape2);
    state.state2.values.assign(state.state2.elementCount(), 0.0f);
    // The blank stands in for the previous token when nothing has been emitted yet.
    state.lastToken = blankId;
    return state;
}

namespace {

// Probability of `chosen` under the softmax of `logits` (its maximum).
float softmaxOfMaximum(std::span<const float> logits, std::size_t chosen) {
    // Dividing through by the largest exponential gives 1 / sum(exp(x - max)), whose exponents
    // never exceed 0 and so cannot overflow. Logits {2, 0} with the first chosen give 1 / (1 +
    // 0.135), about 0.88.
    return float(1.0 / VectorMath::sumOfExponentials(logits, logits[chosen]));
}

}  // namespace

std::optional<std::vector<TdtEmission>> decodeTdtGreedy(TdtJointStep& step, const TdtEncoderFrames& frames,
                                                        const TdtDecoderOptions& options,
                                                        TdtDecoderState& state, QString* error) {
    auto fail = [&](const QString& message) -> std::optional<std::vector<TdtEmission>> {
        if (error) {
            *error = message;
        }
        return std::nullopt;
    };
    // Zero stored frames means the rows are packed without padding, so the frame count is also the
    // row length.
    const std::size_t stride = frames.storedFrames == 0 ? frames.frameCount : frames.storedFrames;
    // The vocabulary size counts the blank, so its id must be a valid index into the token logits.
    if (options.vocabularySize == 0 || options.blankId < 0 ||
        std::size_t(options.blankId) >= options.vocabularySize) {
        return fail(QStringLiteral("TDT decoder: blank id %1 outside a vocabulary of %2")
                        .arg(options.blankId)
                        .arg(options.vocabularySize));
    }
    if (stride < frames.frameCount || (frames.frameCount > 0 && (frames.data == nullptr || frames.dimension == 0))) {
        return fail(QStringLiteral("TDT decoder: encoder output of %1 frames in %2 does not hold the frames")
                        .arg(frames.frameCount)
                        .arg(stride));
    }

    TdtDecoderState current = state;
    const std::size_t stateSize1 = current.state1.values.size();
    const std::size_t stateSize2 = current.state2.values.size();
    std::vector<TdtEmission> emissions;
    std::vector<float> frame(frames.dimension);
    TdtJointOutput out;
    std::size_t t = 0;
    std::size_t emittedHere = 0;
    while (t < frames.frameCount) {
        for (std::size_t d = 0; d < frames.dimension; ++d) {
            // Values are stored feature by feature, with one frame's features `stride` apart: with
            // a stride of 100, feature 2 of frame 5 is at 205.
            frame[d] = frames.data[d * stride + t];
        }
        QString stepError;
        if (!step.run(frame, current.lastToken, current, out, &stepError)) {
            return fail(QStringLiteral("TDT decoder: the joint step failed at frame %1: %2").arg(t).arg(stepError));
        }
        // Equality fails too, because at least one duration logit must follow the token logits.
        if (out.logits.size() <= options.vocabularySize) {
            return fail(QStringLiteral("TDT decoder: the joint step answered %1 logits for a vocabulary of %2 "
                                       "and at least one duration")
                            .arg(out.logits.size())
                            .arg(options.vocabularySize));
        }
        const std::span<const float> all(out.logits);
        const std::span<const float> tokenLogits = all.first(options.vocabularySize);
        const std::size_t token = VectorMath::indexOfMaximum(tokenLogits);
        // The index is itself the number of frames to advance, so a maximum at position 3 moves on
        // three frames.
        const std::size_t advance = VectorMath::indexOfMaximum(all.subspan(options.vocabularySize));
        const bool blank = std::int32_t(token) == options.blankId;
        if (!blank) {
            // Checked only for a real token, because after a blank the answered state is dropped
            // and the old one is used again.
            if (out.state1.values.size() != stateSize1 || out.state2.values.size() != stateSize2) {
                return fail(QStringLiteral("TDT decoder: the joint step answered states of %1 and %2 values "
                                           "for states of %3 and %4")
                                .arg(out.state1.values.size())
                                .arg(out.state2.values.size())
                                .arg(stateSize1)
                                .arg(stateSize2));
            }
            // The emission carries the frame it was found on, before the advance: frame 25 at 0.08
            // seconds per frame gives 2.0 seconds.
            emissions.push_back({std::int32_t(token), t, double(t) * options.frameSeconds,
                                 softmaxOfMaximum(tokenLogits, token)});
            // Swap rather than copy: the step refills its output buffers.
            std::swap(current.state1.values, out.state1.values);
            std::swap(current.state2.values, out.state2.values);
            current.lastToken = std::int32_t(token);
            ++emittedHere;
        }
        // A token with duration 0 stays on this frame, and the next round runs with the updated
        // state. A blank with duration 0 would repeat the same inputs, so it moves on by one, as
        // does reaching the token limit: with a limit of 10, the tenth token on a frame forces the
        // step. This keeps the loop finite.
        if (advance > 0) {
            t += advance;
            emittedHere = 0;
        } else if (blank || emittedHere >= options.maxTokensPerStep) {
            t += 1;
            emittedHere = 0;
        }
    }
    state = std::move(current);
    return emissions;
}
