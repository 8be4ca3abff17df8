// The settings every ONNX Runtime session of the program is opened with.

#include "ml/onnx_session_p.h"

#include <onnxruntime_session_options_config_keys.h>

#include <gtest/gtest.h>

namespace {

// A pool thread that spins for work after its part of a run keeps a core
// busy while the session waits for its next input: beside the voice-activity
// detection of a long dictation that was more than twice the processor time.
TEST(OnnxSession, PoolThreadsSleepAsSoonAsTheyRunOutOfWork) {
    for (const int threads : {1, 4}) {
        const Ort::SessionOptions options = onnx_session::sessionOptions(threads);
        EXPECT_EQ(options.GetConfigEntryOrDefault(kOrtSessionOptionsConfigAllowIntraOpSpinning, "1"), "0") << threads;
        EXPECT_EQ(options.GetConfigEntryOrDefault(kOrtSessionOptionsConfigAllowInterOpSpinning, "1"), "0") << threads;
    }
}

}  // namespace
