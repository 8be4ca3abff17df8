#pragma once

// The speech tests measure with the program's own word error rate
// (tools/word_error_rate.h), the one the benchmark writes into its lines.

#include "tools/word_error_rate.h"

namespace speechtest {

using WordErrorRate::wordDistance;
using WordErrorRate::wordErrorRate;
using WordErrorRate::words;

}  // namespace speechtest
