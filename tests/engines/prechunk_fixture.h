#pragma once

// The chunked road through a real Parakeet engine over the scripted speech
// layer. The recogniser knows where each pass lies in the recording from the
// address of the samples it is handed (every pass must be a view of the one
// buffer: a copy is refused), so a test answers a pass by its place and
// length in seconds. The settings start as the program registers them; the
// Whisper fallback is scripted.

#include "engines/scripted_parakeet_runtime.h"

#include "engines/fluid_audio_chunking.h"
#include "engines/fluid_audio_engine.h"
#include "engines/sample_view.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace prechunktest {

using namespace parakeettest;

inline UserDefaults& defaults() { return UserDefaults::standard(); }

// Where a pass lies: seconds from the start of the recording, and its length.
struct Pass {
    double start = 0.0;
    double seconds = 0.0;
};

// What the recogniser answers to a pass; it may throw ParakeetRuntimeError.
using Answer = std::function<ParakeetRecognition(const Pass&)>;

// A recognition of `text` at `confidence`, one token per word spread over the pass.
inline ParakeetRecognition said(const QString& text, float confidence, const Pass& pass) {
    return recognition(text, confidence, pass.seconds);
}

inline std::vector<float> toneFor(double seconds, float peak = 0.3f) { return tone(seconds, peak, 220.0); }

inline std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const std::vector<float>& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class PreChunkTest : public ::testing::Test {
public:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        // As the controller registers them when the program starts.
        defaults().registerDefaults({
            {QStringLiteral("vadOnlyChunkingEnabled"), true},
            {QStringLiteral("vadAwareChunkingEnabled"), true},
            {QStringLiteral("whisperFallbackEnabled"), true},
            {QStringLiteral("adaptiveEnergyCutEnabled"), true},
            {QStringLiteral("stripChunkSeamPunctuationEnabled"), true},
        });
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
        std::lock_guard<std::mutex> lock(passesMutex_);
        passes_.clear();
    }

    // The detector of the layer hears these regions.
    void hearRegions(std::vector<SpeechRegion> regions) {
        runtime->script->detector = [regions] { return std::make_shared<RegionDetector>(regions); };
    }

    std::shared_ptr<FluidAudioEngine> makeEngine() {
        FluidAudioEngine::Services services;
        services.runtime = runtime;
        services.modelFolder = []() -> QCoro::Task<QString> { co_return QStringLiteral("/models/parakeet"); };
        services.physicalMemory = [] { return 16ULL << 30; };
        services.fallbackFactory = [this]() -> std::shared_ptr<ChunkFallbackTranscriber> {
            if (noFallback) return nullptr;
            if (realFallback) return realFallback;
            return fallback;
        };
        auto made = std::make_shared<FluidAudioEngine>(FluidAudioEngine::kModelVersion, services);
        QCoro::waitFor(made->loadModel());
        return made;
    }

    // Makes the recogniser answer passes over `buffer` with `answer`.
    void answerOver(const std::shared_ptr<const std::vector<float>>& buffer, Answer answer) {
        const float* base = buffer->data();
        const std::size_t size = buffer->size();
        runtime->script->viewAnswer = [this, base, size, answer](std::span<const float> samples, int) {
            const std::ptrdiff_t offset = samples.data() - base;
            if (samples.empty() || offset < 0 || std::size_t(offset) + samples.size() > size)
                throw ParakeetRuntimeError(QStringLiteral("a pass over samples that are no view of the recording"));
            const Pass pass{double(offset) / 16000.0, double(samples.size()) / 16000.0};
            {
                std::lock_guard<std::mutex> lock(passesMutex_);
                passes_.push_back(pass);
            }
            return answer(pass);
        };
    }

    // The chunked road over `samples`, each pass answered by `answer`.
    ParakeetRecognition run(std::vector<float> samples, Answer answer,
                            std::optional<double> maxSegmentSecondsOverride = std::nullopt) {
        const auto buffer = std::make_shared<const std::vector<float>>(std::move(samples));
        answerOver(buffer, std::move(answer));
        if (!engine) engine = makeEngine();
        return QCoro::waitFor(
            engine->transcribeWithPreChunking(SampleView(buffer), 16000, engine->recognizer(), maxSegmentSecondsOverride));
    }

    // The same, for a run that fails: what it failed with.
    std::optional<QString> runFailing(std::vector<float> samples, Answer answer) {
        const auto buffer = std::make_shared<const std::vector<float>>(std::move(samples));
        answerOver(buffer, std::move(answer));
        if (!engine) engine = makeEngine();
        return failureOf(engine->transcribeWithPreChunking(SampleView(buffer), 16000, engine->recognizer(), std::nullopt));
    }

    std::vector<Pass> passes() const {
        std::lock_guard<std::mutex> lock(passesMutex_);
        return passes_;
    }

    const QVariantMap& record() const { return engine->diagnosticsScratch(); }
    QVariantList chunks() const { return record().value(QStringLiteral("chunks")).toList(); }

    std::shared_ptr<ScriptedParakeetRuntime> runtime = std::make_shared<ScriptedParakeetRuntime>();
    std::shared_ptr<ScriptedFallback> fallback = std::make_shared<ScriptedFallback>();
    // A real fallback that, when set, is handed out instead of the scripted one.
    std::shared_ptr<ChunkFallbackTranscriber> realFallback;
    bool noFallback = false;
    std::shared_ptr<FluidAudioEngine> engine;

private:
    mutable std::mutex passesMutex_;
    std::vector<Pass> passes_;
};

// The keys every segment record holds.
inline QStringList baseRecordKeys() {
    return {QStringLiteral("index"),      QStringLiteral("startSeconds"), QStringLiteral("endSeconds"),
            QStringLiteral("rmsDb"),      QStringLiteral("rawText"),      QStringLiteral("confidence"),
            QStringLiteral("snappedToSilence"), QStringLiteral("decision"), QStringLiteral("reason")};
}

inline QStringList sortedKeys(const QVariantMap& map) {
    QStringList keys = map.keys();
    keys.sort();
    return keys;
}

inline QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

}  // namespace prechunktest
