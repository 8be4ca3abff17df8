#include "ml/vector_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Built with -O3 -fno-trapping-math (see CMakeLists.txt): the vectoriser
// needs both, the first for loops of any length, the second to turn the
// comparisons into selects.

namespace VectorMath {

namespace {

constexpr float kLowest = -87.0f;  // e^-87 is about 1.6e-38, near the smallest normal float

// e^x for x <= 88, in the classic way: x = n ln 2 + r with |r| <= ln 2 / 2,
// e^r by a degree-6 polynomial, 2^n put straight into the exponent bits.
inline float exponential(float x) {
    const bool vanishes = !(x >= kLowest);  // NaN too
    x = vanishes ? kLowest : x;
    x = x < 88.0f ? x : 88.0f;
    // n = x / ln 2 rounded to the nearest integer (the constant is 1.5 * 2^23).
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const float z = r * r;
    float y = 1.9875691500e-4f;
    y = y * r + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    y = y * z + r + 1.0f;
    const float scale = std::bit_cast<float>((std::int32_t(n) + 127) << 23);
    return vanishes ? 0.0f : y * scale;
}

constexpr std::size_t kBlock = 256;
constexpr std::size_t kLanes = 8;

}  // namespace

// Built for AVX2 as well as for the baseline; the loader picks what the processor has.
#define MURMELA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

namespace {

// The largest of `count` values in eight running maxima (kept apart so
// that the comparisons do not wait for each other); inlined into each clone.
inline __attribute__((always_inline)) float largestOf(const float* values, std::size_t count) {
    float lanes[kLanes];
    std::fill(std::begin(lanes), std::end(lanes), -std::numeric_limits<float>::infinity());
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (std::size_t lane = 0; lane < kLanes; ++lane)
            lanes[lane] = values[i + lane] > lanes[lane] ? values[i + lane] : lanes[lane];
    for (; i < count; ++i) lanes[0] = values[i] > lanes[0] ? values[i] : lanes[0];
    float top = lanes[0];
    for (const float lane : lanes) top = lane > top ? lane : top;
    return top;
}

}  // namespace

MURMELA_VECTOR_CLONES float maximum(std::span<const float> values) { return largestOf(values.data(), values.size()); }

// One pass over the values in blocks: the first block whose largest value
// is above every earlier block's holds the first largest value, which a
// look through that one block finds (the values a second scan would have
// read again are all in the cache's nearest level by then).
MURMELA_VECTOR_CLONES std::size_t indexOfMaximum(std::span<const float> values) {
    float top = -std::numeric_limits<float>::infinity();
    std::size_t block = values.size();
    for (std::size_t start = 0; start < values.size(); start += kBlock) {
        const float largest = largestOf(values.data() + start, std::min(kBlock, values.size() - start));
        if (largest > top) {
            top = largest;
            block = start;
        }
    }
    // Nothing above -infinity: the first -infinity, or 0 when all are NaN.
    const auto from = block == values.size() ? values.begin() : values.begin() + std::ptrdiff_t(block);
    const auto found = std::find(from, values.end(), top);
    return found == values.end() ? 0 : std::size_t(found - values.begin());
}

MURMELA_VECTOR_CLONES double sumOfExponentials(std::span<const float> values, float shift) {
    float terms[kBlock];
    double total = 0;
    for (std::size_t start = 0; start < values.size(); start += kBlock) {
        const std::size_t count = std::min(kBlock, values.size() - start);
        const float* in = values.data() + start;
        for (std::size_t k = 0; k < count; ++k) terms[k] = exponential(in[k] - shift);
        float partial[kLanes] = {};
        std::size_t k = 0;
        for (; k + kLanes <= count; k += kLanes)
            for (std::size_t lane = 0; lane < kLanes; ++lane) partial[lane] += terms[k + lane];
        for (; k < count; ++k) partial[0] += terms[k];
        for (const float p : partial) total += p;
    }
    return total;
}

MURMELA_VECTOR_CLONES double exponentials(std::span<const float> values, float shift, float scale, std::span<float> out) {
    double total = 0;
    for (std::size_t start = 0; start < values.size(); start += kBlock) {
        const std::size_t count = std::min(kBlock, values.size() - start);
        const float* in = values.data() + start;
        float* terms = out.data() + start;
        for (std::size_t k = 0; k < count; ++k) terms[k] = exponential((in[k] - shift) * scale);
        float partial[kLanes] = {};
        std::size_t k = 0;
        for (; k + kLanes <= count; k += kLanes)
            for (std::size_t lane = 0; lane < kLanes; ++lane) partial[lane] += terms[k + lane];
        for (; k < count; ++k) partial[0] += terms[k];
        for (const float p : partial) total += p;
    }
    return total;
}

double logSumExp(std::span<const float> values) {
    const float top = maximum(values);
    if (top == -std::numeric_limits<float>::infinity()) return -std::numeric_limits<double>::infinity();
    if (std::isinf(top)) return double(top);
    return double(top) + std::log(sumOfExponentials(values, top));
}

}  // namespace VectorMath
