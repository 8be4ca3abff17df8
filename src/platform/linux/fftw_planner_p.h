#pragma once

// FFTW's planner is not thread-safe (only executing a plan is): every front
// end of this folder makes and destroys its plans under this one lock of the
// process.

#include <mutex>

namespace fftw_detail {

inline std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace fftw_detail
