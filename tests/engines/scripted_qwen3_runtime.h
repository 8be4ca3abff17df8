#pragma once

// A Qwen3 runtime that plays a script, for the engine's tests: no weights
// exist on this machine, so the recogniser answers each call with the next
// scripted transcript and records what it was given.

#include "engines/qwen3_runtime.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qwen3test {

// One recogniser call as the runtime saw it.
struct RecognizerCall {
    std::size_t sampleCount = 0;
    float peak = 0.0f;        // largest magnitude among the samples
    float firstSample = 0.0f;
    std::optional<QString> language;
    int maxNewTokens = 0;
};

class ScriptedQwen3Runtime : public Qwen3Runtime {
public:
    // The script, set before use.
    QString modelFolder = QStringLiteral("/models/qwen3-asr-0.6b-coreml/f32");
    bool present = true;
    bool makesNoRecognizer = false;
    std::optional<QString> fetchError;
    std::optional<QString> loadError;
    int loadMilliseconds = 0;
    // Answers of consecutive recogniser calls; the last one repeats.
    QStringList transcripts{QStringLiteral("hello world")};
    // What the recogniser reports as detected when no language is given.
    std::optional<QString> detectedLanguage;
    // The call (0-based) that throws, or -1.
    int failingCall = -1;
    QString failure = QStringLiteral("decoder ran out of memory");

    // What happened.
    struct Record {
        int recognizersMade = 0;
        int recognizersAlive = 0;
        int fetches = 0;
        int loads = 0;
        QString loadedFolder;
        std::optional<Qwen3Recognizer::ComputeUnits> units;
        std::vector<RecognizerCall> calls;
    };
    Record record() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }

    std::unique_ptr<Qwen3Recognizer> makeRecognizer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (makesNoRecognizer) return nullptr;
        ++record_.recognizersMade;
        ++record_.recognizersAlive;
        return std::make_unique<Recognizer>(this);
    }

    QString fetchModels() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++record_.fetches;
        if (fetchError) throw Qwen3RuntimeError(*fetchError);
        return modelFolder;
    }

    bool modelsPresent() const override { return present; }

private:
    class Recognizer : public Qwen3Recognizer {
    public:
        explicit Recognizer(ScriptedQwen3Runtime* runtime) : runtime_(runtime) {}
        ~Recognizer() override {
            std::lock_guard<std::mutex> lock(runtime_->mutex_);
            --runtime_->record_.recognizersAlive;
        }

        void loadModels(const QString& folder, ComputeUnits units) override {
            if (runtime_->loadMilliseconds > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(runtime_->loadMilliseconds));
            std::lock_guard<std::mutex> lock(runtime_->mutex_);
            ++runtime_->record_.loads;
            runtime_->record_.loadedFolder = folder;
            runtime_->record_.units = units;
            if (runtime_->loadError) throw Qwen3RuntimeError(*runtime_->loadError);
        }

        Transcript transcribe(const float* samples, std::size_t count, const Options& options) override {
            std::lock_guard<std::mutex> lock(runtime_->mutex_);
            RecognizerCall call;
            call.sampleCount = count;
            for (std::size_t i = 0; i < count; ++i) call.peak = std::max(call.peak, std::fabs(samples[i]));
            call.firstSample = count > 0 ? samples[0] : 0.0f;
            call.language = options.language;
            call.maxNewTokens = options.maxNewTokens;
            const int index = int(runtime_->record_.calls.size());
            runtime_->record_.calls.push_back(call);
            if (index == runtime_->failingCall) throw Qwen3RuntimeError(runtime_->failure);
            Transcript transcript;
            const QStringList& script = runtime_->transcripts;
            transcript.text = script.isEmpty() ? QString() : script.value(std::min<int>(index, int(script.size()) - 1));
            if (!options.language) transcript.detectedLanguage = runtime_->detectedLanguage;
            return transcript;
        }

    private:
        ScriptedQwen3Runtime* runtime_;
    };

    mutable std::mutex mutex_;
    Record record_;
};

}  // namespace qwen3test
