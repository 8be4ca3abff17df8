/*
 * Checks the float routines for maximum, sums of exponentials, scaled exponentials and log-sum-exp
 * against plain double loops or hand-set results. Reproducible pseudo-random logits supply most of
 * the inputs, with lengths chosen so that values remain after the last whole block. A sum is
 * usually shifted by the maximum found first, which keeps its largest term at 1. NaN, minus
 * infinity, empty input and ties each have a defined result that the tests fix.
 */
#include "ml/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Widens both numbers before the subtraction, so neither the difference nor the sum suffers float
// rounding.
double exactSum(const std::vector<float>& values, float shift) {
    double sum = 0;
    for (const float value : values) sum += std::exp(double(value) - double(shift));
    return sum;
}

// Logits like a decoder's: a wide spread, a few far below the rest, lengths
// that leave every remainder of the blocks and lanes.
std::vector<float> logits(std::size_t count, float low, float high, std::uint32_t seed) {
    std::vector<float> values(count);
    for (float& value : values) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same values on every
        // platform.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly and give a fraction from 0 to just under 1. With
        // the range -14 to 6, a fraction of one half gives -4.
        value = low + (high - low) * float(seed >> 8) / float(1u << 24);
    }
    return values;
}

TEST(VectorMath, SumsOfExponentialsMatchTheExactSum) {
    struct Case {
        std::vector<float> values;
        const char* what;
    };
    std::vector<Case> cases = {
        {logits(8193, -14.0f, 6.0f, 1), "a Parakeet vocabulary"},
        {logits(51865, -30.0f, 12.0f, 2), "a Whisper vocabulary"},
        {logits(7, -3.0f, 3.0f, 3), "fewer values than a lane group"},
        {logits(263, -200.0f, 1.0f, 4), "terms far below e^-87"},
        {{0.0f}, "one value"},
        {{88.0f, 87.5f}, "the largest values a float exponential holds"},
    };
    for (const Case& c : cases) {
        const float top = VectorMath::maximum(c.values);
        const double exact = exactSum(c.values, top);
        // Dividing by the exact sum makes the tolerance relative, so one bound serves short and
        // long inputs.
        EXPECT_NEAR(VectorMath::sumOfExponentials(c.values, top) / exact, 1.0, 1e-6) << c.what;
        // An unshifted sum over moderate values too.
        if (top < 20.0f) {
            // The limit on `top` keeps each term below e^20, about 4.9e8. The case with 88 is thus
            // summed only with its shift.
            EXPECT_NEAR(VectorMath::sumOfExponentials(c.values, 0.0f) / exactSum(c.values, 0.0f), 1.0, 1e-6) << c.what;
        }
    }
}

TEST(VectorMath, MaskedAndMissingValues) {
    std::vector<float> masked = logits(1000, -5.0f, 5.0f, 5);
    // Masks indices 0, 3, 6 and so on, 334 of the 1000 values. The result must equal that of a
    // vector without them.
    for (std::size_t i = 0; i < masked.size(); i += 3) masked[i] = kMinusInfinity;
    std::vector<float> kept;
    for (const float value : masked)
        if (value != kMinusInfinity) kept.push_back(value);
    const float top = VectorMath::maximum(masked);
    EXPECT_EQ(top, VectorMath::maximum(kept));
    EXPECT_NEAR(VectorMath::sumOfExponentials(masked, top), exactSum(kept, top), 1e-6 * exactSum(kept, top));

    const std::vector<float> allMasked(10, kMinusInfinity);
    // Exactly 0, not merely something small, so that its logarithm is minus infinity.
    EXPECT_EQ(VectorMath::sumOfExponentials(allMasked, 0.0f), 0.0);
    EXPECT_EQ(VectorMath::logSumExp(allMasked), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(VectorMath::logSumExp({}), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(VectorMath::maximum({}), kMinusInfinity);

    // NaN is passed over by the maximum and weighs nothing.
    const std::vector<float> withNan = {1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f, 2.0f};
    EXPECT_EQ(VectorMath::maximum(withNan), 3.0f);
    EXPECT_NEAR(VectorMath::sumOfExponentials(withNan, 3.0f), exactSum({1.0f, 3.0f, 2.0f}, 3.0f), 1e-6);
}

TEST(VectorMath, EachExponentialScaledAndTheirSum) {
    std::vector<float> values = logits(5003, -10.0f, 10.0f, 8);
    values[17] = std::numeric_limits<float>::quiet_NaN();
    values[18] = kMinusInfinity;
    const float top = VectorMath::maximum(values);
    const float scale = 1.0f / 0.2f;  // a sampling temperature of 0.2
    // The -1 would fail the checks below for an element that was never written, since no
    // exponential is negative.
    std::vector<float> out(values.size(), -1.0f);
    const double total = VectorMath::exponentials(values, top, scale, out);
    double expected = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // NaN needs its own branch because it would spread through the whole sum. Minus infinity
        // gives 0 by itself.
        const double exact = std::isnan(values[i]) ? 0.0 : std::exp((double(values[i]) - top) * scale);
        expected += exact;
        // The values span up to 20, and times 5 the exponent can reach -100. e^-100 is about
        // 4e-44, where a float has few digits left, so tiny results are only bounded and not
        // compared by ratio.
        if (exact > 1e-30) {
            // The scaled argument is a float: its rounding, up to 87 * 2^-24, is the bound.
            EXPECT_NEAR(out[i] / exact, 1.0, 1e-5) << i;
        } else {
            EXPECT_LE(out[i], 1e-30) << i;
            EXPECT_GE(out[i], 0.0f) << i;
        }
    }
    EXPECT_EQ(out[17], 0.0f);
    EXPECT_EQ(out[18], 0.0f);
    EXPECT_NEAR(total / expected, 1.0, 1e-6);
}

TEST(VectorMath, IndexOfTheFirstLargestValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> long_ = logits(8193, -5.0f, 5.0f, 7);
    // Both lie above the range's upper end of 5. The later index is set first, but 4000 must win.
    long_[8191] = 9.0f;
    long_[4000] = 9.0f;
    // The blank of a Parakeet vocabulary is the last logit, past the last whole block.
    std::vector<float> blankLast = logits(8193, -5.0f, 5.0f, 8);
    blankLast[8192] = 12.0f;
    std::vector<float> tiedWithLast = blankLast;
    tiedWithLast[5] = 12.0f;
    // Equal largest values in lanes whose order differs from their indices'.
    std::vector<float> acrossLanes(16, 0.0f);
    // With 4 or 8 lanes, index 8 falls in lane 0 and index 3 in lane 3, so taking the first
    // matching lane would wrongly give 8.
    acrossLanes[8] = 4.0f;
    acrossLanes[3] = 4.0f;
    // Empty input and nothing but NaN both give 0. Minus infinity counts as a value where NaN
    // doesn't, hence the 1 in the last case.
    const struct {
        std::vector<float> values;
        std::size_t expected;
    } cases[] = {
        {{}, 0},
        {{nan, nan}, 0},
        {{1.0f, 3.0f, 3.0f, 2.0f}, 1},
        {{nan, -1.0f, -0.5f}, 2},
        {{kMinusInfinity, kMinusInfinity}, 0},
        {long_, 4000},
        {blankLast, 8192},
        {tiedWithLast, 5},
        {acrossLanes, 3},
        {{kMinusInfinity, nan, 2.0f, kMinusInfinity, 2.0f}, 2},
        {{nan, kMinusInfinity, kMinusInfinity}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(VectorMath::indexOfMaximum(c.values), c.expected) << c.values.size();
}

TEST(VectorMath, LogSumExpAroundTheMaximum) {
    const std::vector<float> values = logits(4097, 900.0f, 1000.0f, 6);  // exp of each overflows a double
    const float top = VectorMath::maximum(values);
    // Taking the maximum out leaves a sum between 1 and 4097, whose logarithm is at most about
    // 8.3.
    const double expected = double(top) + std::log(exactSum(values, top));
    EXPECT_NEAR(VectorMath::logSumExp(values), expected, 1e-6);
}

}  // namespace
