#pragma once

#include <cstddef>
#include <span>

// Loops over logits that the decoders run on every step, written so the
// compiler turns them into vector code: the exponential is a polynomial
// accurate to about one part in 10^7 (far below what a probability shown
// or compared needs), and sums are kept in blocks, then in double.
namespace VectorMath {

// The largest value (-infinity for none; NaN values are passed over).
float maximum(std::span<const float> values);

// The index of the first largest value (0 when there is none to compare,
// all values NaN included).
std::size_t indexOfMaximum(std::span<const float> values);

// The sum of exp(value - shift) over the values. A term below e^-87 (and
// -infinity, a masked entry, and NaN) counts as 0. `shift` is usually the maximum,
// which keeps every term at or below 1.
double sumOfExponentials(std::span<const float> values, float shift);

// exp((value - shift) * scale) of each value into `out` (as long as
// `values`), NaN and terms below e^-87 as 0; the result is their sum.
double exponentials(std::span<const float> values, float shift, float scale, std::span<float> out);

// log(sum of exp(value)), computed around the maximum; -infinity when every
// value is -infinity or there is none.
double logSumExp(std::span<const float> values);

}  // namespace VectorMath
