#pragma once

#include <algorithm>
#include <cmath>

// The whole percent every download shows for a fraction, 0 to 100: 0.29
// gives 29 (not the 28 of a plain floor of 28.999...), 0.999 gives 99.
inline int wholePercentOf(double fraction) {
    if (!std::isfinite(fraction)) return 0;
    // The product of a fraction and 100 lands a hair under the whole number
    // it stands for (0.29 * 100 = 28.999...): a millionth is added first.
    return int(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0 + 1e-6));
}
