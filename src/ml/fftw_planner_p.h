#pragma once

// FFTW's planner is not thread-safe (only executing a plan is): every front
// end of this folder makes and destroys its plans under this one lock of the
// process, through RealFft.

#include <fftw3.h>

#include <algorithm>
#include <mutex>

namespace fftw_detail {

inline std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

// A single-precision real-to-complex FFT of `size` points with its own
// buffers: write the frame into input(), execute(), read size / 2 + 1 bins
// from output(). One instance is used from one thread at a time.
class RealFft {
public:
    explicit RealFft(int size)
        : input_(fftwf_alloc_real(std::size_t(size))), output_(fftwf_alloc_complex(std::size_t(size / 2 + 1))) {
        std::fill(input_, input_ + size, 0.0f);
        const std::lock_guard<std::mutex> lock(plannerLock());
        plan_ = fftwf_plan_dft_r2c_1d(size, input_, output_, FFTW_ESTIMATE);
    }
    ~RealFft() {
        {
            const std::lock_guard<std::mutex> lock(plannerLock());
            fftwf_destroy_plan(plan_);
        }
        fftwf_free(output_);
        fftwf_free(input_);
    }
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    float* input() { return input_; }
    const fftwf_complex* output() const { return output_; }
    void execute() { fftwf_execute(plan_); }

private:
    float* input_;
    fftwf_complex* output_;
    fftwf_plan plan_ = nullptr;
};

}  // namespace fftw_detail
