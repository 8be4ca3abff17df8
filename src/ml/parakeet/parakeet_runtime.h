#pragma once

#include "core/murmela_error.h"
#include "ml/parakeet/tdt_decoder.h"
#include "ml/vad/voice_activity.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// The speech-processing layer of the Parakeet engine: the recogniser over a
// Parakeet TDT export (front end, encoder, decoder-and-joint, greedy TDT
// decoding), the voice-activity detector, and custom-vocabulary boosting
// (a CTC model of the Parakeet family, its tokenizer, a keyword spotter that
// yields the CTC log-probabilities of a buffer, and a rescorer that proposes
// vocabulary terms for misheard words).
//
// Every operation here blocks until it is done and may be called from any
// thread; the engine calls them from its own queue, never from the main
// thread. A recogniser, spotter or rescorer is used by one caller at a time.
// Loaded model sets are immutable and may be shared. Failures are thrown as
// ParakeetRuntimeError and never abort the process: a missing or corrupt
// file, a model whose inputs and outputs are not the expected ones, or an
// unreadable vocabulary is an error with a description that says which.
//
// Downloads are not done here: the engine layer fetches the model folders
// (from the model hub, verified) and hands their paths in.

class ParakeetRuntimeError : public MurmelaError {
public:
    explicit ParakeetRuntimeError(QString description)
        : MurmelaError(description), description_(std::move(description)) {}
    // Plain English, shown and logged as it stands.
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    ParakeetRuntimeError* clone() const override { return new ParakeetRuntimeError(*this); }

private:
    QString description_;
};

// One emitted token of a recognition with its place in time.
struct ParakeetTokenTiming {
    QString token;          // the token's text, "▁" turned into a leading space
    std::int32_t tokenId = 0;
    double start = 0;       // seconds from the start of the buffer
    double end = 0;
    float confidence = 0;   // 0 ... 1

    bool operator==(const ParakeetTokenTiming&) const = default;
};

// What one recognition pass yields.
struct ParakeetRecognition {
    QString text;
    float confidence = 0;        // 0 ... 1; the mean of the token confidences (0 with no token)
    double duration = 0;         // seconds of audio in the buffer
    double processingTime = 0;   // wall-clock seconds of the pass
    std::optional<std::vector<ParakeetTokenTiming>> tokenTimings;
    // Free-form figures of the pass (front end, encoder and decoder seconds,
    // real-time factor), carried through unchanged.
    std::optional<QVariantMap> performanceMetrics;
    // Filled by the vocabulary rescoring when it accepts a rescored text.
    std::optional<QStringList> ctcDetectedTerms;
    std::optional<QStringList> ctcAppliedTerms;

    bool operator==(const ParakeetRecognition&) const = default;
};

// A loaded Parakeet TDT model set: the sessions, the vocabulary and the
// settings of one export folder ("encoder-model[.int8].onnx",
// "decoder_joint-model[.int8].onnx", "vocab.txt", "config.json").
class ParakeetModels {
public:
    virtual ~ParakeetModels() = default;
    // The folder the set was loaded from.
    virtual QString folder() const = 0;
    // The number of decoder layers of the state tensors (2 for Parakeet).
    virtual int decoderLayers() const = 0;
};

// The recogniser over one loaded model set.
class ParakeetRecognizer {
public:
    // The recogniser's language codes, in its order.
    static const QStringList& languageCodes();

    virtual ~ParakeetRecognizer() = default;

    // A zeroed decoder state for the start of a recording. Throws.
    virtual TdtDecoderState freshDecoderState() const = 0;
    // Recognises 16 kHz mono samples in -1 ... 1, continuing from `state`
    // and leaving the state advanced to the end of the buffer. `language` is
    // a hint among languageCodes() (the TDT models decide by themselves; the
    // hint is recorded in the metrics). On failure throws and leaves `state`
    // as it was. An empty buffer gives an empty recognition. The samples are
    // read during the call only.
    virtual ParakeetRecognition transcribe(std::span<const float> samples, TdtDecoderState& state,
                                           const std::optional<QString>& language) = 0;
};

// --- custom vocabulary ----------------------------------------------------

// A loaded CTC model of the Parakeet family ("model[.int8].onnx" with
// "audio_signal"/"length" in and "logprobs" out, "vocab.txt").
class CtcModels {
public:
    virtual ~CtcModels() = default;
    virtual QString folder() const = 0;
    // The tokens of the vocabulary, the blank not included; the blank's id
    // is their count.
    virtual int vocabularySize() const = 0;
    // The variant's name ("parakeet-ctc-0.6b").
    virtual QString variant() const = 0;
};

// Turns a term into CTC token ids.
class CtcTokenizer {
public:
    virtual ~CtcTokenizer() = default;
    // The ids of `text` (possibly none when it cannot be written with the
    // vocabulary).
    virtual std::vector<int> encode(const QString& text) const = 0;
};

// One vocabulary term as the engine builds it.
struct VocabularyTerm {
    QString text;
    float weight = 10.0f;
    std::vector<int> ctcTokenIds;
    float minSimilarity = 0.7f;
    QStringList aliases;

    bool operator==(const VocabularyTerm&) const = default;
};

// The terms with their thresholds.
struct VocabularyContext {
    std::vector<VocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -25.0f;
    float minSimilarity = 0.7f;
    float minCombinedConfidence = 0.54f;
    int minTermLength = 3;

    bool operator==(const VocabularyContext&) const = default;
};

// The per-frame CTC log-probabilities of a buffer.
struct CtcLogProbabilities {
    // One row per encoder frame, one value per token, the blank last.
    std::vector<std::vector<float>> frames;
    double frameDuration = 0.08;  // seconds per frame
};

class KeywordSpotter {
public:
    virtual ~KeywordSpotter() = default;
    // The log-probabilities of 16 kHz mono samples (read during the call
    // only). Throws.
    virtual CtcLogProbabilities logProbabilities(std::span<const float> samples,
                                                 const VocabularyContext& context) = 0;
};

// The rescorer's own settings.
struct RescorerConfiguration {
    // How far (seconds) around a transcript word the term is looked for.
    double searchMargin = 0.5;
    // Terms whose best alignment is worse than this per token are not considered.
    float minTermScorePerToken = -4.0f;

    bool operator==(const RescorerConfiguration&) const = default;
};

// One candidate of a rescoring.
struct ReplacementEntry {
    QString originalWord;
    float originalScore = 0;
    std::optional<QString> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    QString reason;

    bool operator==(const ReplacementEntry&) const = default;
};

struct RescoreOutput {
    QString text;
    std::vector<ReplacementEntry> replacements;
    bool wasModified = false;
};

class VocabularyRescorer {
public:
    virtual ~VocabularyRescorer() = default;
    // Proposes vocabulary terms for the words of `text` (with the token
    // timings of its recognition) under the log-probabilities, and applies
    // the ones it accepts. Never throws.
    virtual RescoreOutput rescore(const QString& text, const std::vector<ParakeetTokenTiming>& tokenTimings,
                                  const CtcLogProbabilities& logProbabilities, float biasingWeight,
                                  double margin, float minSimilarity) = 0;
};

// The layer itself.
class ParakeetRuntime {
public:
    virtual ~ParakeetRuntime() = default;

    // Loads the TDT export in `folder`, checking every model's inputs and
    // outputs, the vocabulary and the configuration. Throws.
    virtual std::shared_ptr<ParakeetModels> loadModels(const QString& folder) = 0;
    // A recogniser over a model set made by loadModels(). Throws.
    virtual std::shared_ptr<ParakeetRecognizer> makeRecognizer(std::shared_ptr<ParakeetModels> models) = 0;
    // The voice-activity detector with its default configuration (the
    // program's Silero model). Throws.
    virtual std::shared_ptr<VoiceActivityDetector> makeVoiceActivityDetector() = 0;

    virtual std::shared_ptr<CtcModels> loadCtcModels(const QString& folder) = 0;
    virtual std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString& folder) = 0;
    virtual std::shared_ptr<KeywordSpotter> makeKeywordSpotter(std::shared_ptr<CtcModels> models, int blankId) = 0;
    virtual std::shared_ptr<VocabularyRescorer> makeRescorer(std::shared_ptr<KeywordSpotter> spotter,
                                                             const VocabularyContext& context,
                                                             const RescorerConfiguration& configuration,
                                                             const QString& modelsFolder) = 0;

    // This build's layer, on ONNX Runtime. Never none.
    static std::shared_ptr<ParakeetRuntime> system();
};
