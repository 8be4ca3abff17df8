#pragma once

#include "core/murmela_error.h"
#include "core/progress_report.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

// The Qwen3 speech runtime: the package that holds the Qwen3 speech model
// (Qwen3-ASR, 0.6 billion parameters), fetches its files into the runtime's
// own models folder and runs the recogniser over 16 kHz samples. This
// system's (system()) is the int8 ONNX export on ONNX Runtime
// (qwen3_onnx_runtime.h).
// Qwen3Engine adds everything around it (loading with timing, audio reading
// and normalisation, the language choice, windowing of long recordings and
// the merge of the window transcripts).
//
// Every call blocks until it is done and may take long (a first fetch
// downloads several hundred megabytes). The engine makes them one at a time
// from its own serial queue, never from the main thread; an implementation
// need not be safe for calls from several threads at once.
//
// Failures are thrown as Qwen3RuntimeError (any other exception is treated
// alike, by its what() text).

// A failure of the runtime, with its English description.
class Qwen3RuntimeError : public MurmelaError {
public:
    explicit Qwen3RuntimeError(QString message) : MurmelaError(message), message_(std::move(message)) {}
    const QString& message() const { return message_; }
    QString errorDescription() const override { return message_; }
    void raise() const override { throw *this; }
    Qwen3RuntimeError* clone() const override { return new Qwen3RuntimeError(*this); }

private:
    QString message_;
};

// One recogniser of the runtime: empty when made, holding the model once
// loadModels() succeeded. Dropping it frees the model.
class Qwen3Recognizer {
public:
    // Where the model runs.
    enum class ComputeUnits { all, cpuOnly };

    struct Options {
        // The recogniser's name of the language to transcribe ("French");
        // none lets the recogniser detect it.
        std::optional<QString> language;
        // The most new tokens one call may generate.
        int maxNewTokens = 512;
    };

    struct Transcript {
        QString text;
        // The language the recogniser found in the audio, when it reports
        // one (its name, "French", or a language code, "fr"). Left empty
        // when the language was given in the options.
        std::optional<QString> detectedLanguage;
    };

    virtual ~Qwen3Recognizer();

    // Loads the model files of `folder` (as fetchModels() returned it).
    virtual void loadModels(const QString& folder, ComputeUnits units) = 0;
    // Transcribes `count` mono Float32 samples at 16 kHz.
    virtual Transcript transcribe(const float* samples, std::size_t count, const Options& options) = 0;
};

class Qwen3Runtime {
public:
    // The model's folder below the runtime's models folder.
    static constexpr const char* kModelFolderName = "qwen3-asr-0.6b-int8";

    virtual ~Qwen3Runtime();

    // A new recogniser with the runtime's default configuration.
    virtual std::unique_ptr<Qwen3Recognizer> makeRecognizer() = 0;
    // The local folder of the model files in the runtime's default models
    // folder, downloaded from the model hub first when they are not there
    // (never downloaded again when they are).
    virtual QString fetchModels() = 0;
    // Whether the model files are complete in the models folder (no download).
    virtual bool modelsPresent() const = 0;
    // fetchModels(), hearing the download's progress (bytes done / all, on
    // the thread that downloads) while one runs. The base class fetches
    // without reporting.
    virtual QString downloadModels(ProgressReport progress);
    // Stops a fetch under way (it then fails as cancelled); nothing when none
    // runs. From any thread.
    virtual void cancelDownload();

    // The runtime of this system; none on a build without it.
    static std::shared_ptr<Qwen3Runtime> system();
    // Why there is none: "Requires the Qwen3 speech runtime, which is not installed".
    static QString missingReason();
};
