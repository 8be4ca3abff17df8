#pragma once

// The custom-vocabulary side of the Parakeet layer on ONNX Runtime: the CTC
// model of a folder, its tokenizer, the keyword spotter that turns samples
// into CTC log-probabilities, and the vocabulary rescorer. Every function
// throws ParakeetRuntimeError, with a description that says what is wrong,
// and never aborts the process.

#include "ml/parakeet/parakeet_runtime.h"
#include "ml/speech_features.h"

#include <QString>

#include <memory>
#include <vector>

// A CTC model folder: "model.int8.onnx" (used when present) or "model.onnx",
// "vocab.txt" (the TDT format, the blank "<blk>" last) and, optionally,
// "config.json" ("features_size", "subsampling_factor"). The model takes
// "audio_signal" [B, F, T] float and "length" [B] int64 and gives
// "logprobs" [B, T', V + 1] float; names, element types and ranks are checked
// when the folder is loaded, and V + 1 against the vocabulary where the model
// fixes it. F is the model's where it fixes it, else "features_size", else 80
// (both given and different is an error); the subsampling factor is
// "subsampling_factor", else 8. The variant is the folder's name.
class OnnxCtcModels : public CtcModels {
public:
    virtual int featureCount() const = 0;
    virtual int subsamplingFactor() const = 0;
    // Seconds per output frame: the subsampling factor times the front end's 10 ms hop.
    double frameDuration() const { return subsamplingFactor() * 0.01; }
    // The log-probabilities of a feature matrix of featureCount() rows: one
    // row of V + 1 values per output frame, the output frames past the audio
    // (beyond ceil(valid frames / subsampling factor)) left out. Safe from
    // several threads at once. Throws.
    virtual std::vector<std::vector<float>> logProbabilities(const SpeechFeatureMatrix& features) const = 0;
};

std::shared_ptr<CtcModels> loadOnnxCtcModels(const QString& folder);

// The tokenizer over the folder's "vocab.txt" (see CtcVocabularyTokenizer).
std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString& folder);

// The NeMo log-mel front end with the model's feature count, then the model:
// log-probabilities with the model's frame duration. `models` must come from
// loadOnnxCtcModels() and `blankId` be its blank (its vocabulary size). No
// samples, or fewer than one hop, give no frames. Calls are serialised.
std::shared_ptr<KeywordSpotter> makeOnnxKeywordSpotter(std::shared_ptr<CtcModels> models, int blankId);

// The rescorer of CtcVocabularyRescorer over the tokenizer of `modelsFolder`
// (which writes the original words in the model's tokens). The rescorer
// works on the log-probabilities handed to it; `spotter` is where they come
// from and is not kept.
std::shared_ptr<VocabularyRescorer> makeCtcVocabularyRescorer(std::shared_ptr<KeywordSpotter> spotter,
                                                              const VocabularyContext& context,
                                                              const RescorerConfiguration& configuration,
                                                              const QString& modelsFolder);
