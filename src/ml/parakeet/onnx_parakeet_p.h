#pragma once

// The Parakeet TDT recogniser on ONNX Runtime (onnx_parakeet_recognizer.cpp),
// for the runtime class of this folder that composes the speech layer.
//
// A model set is loaded from an export folder: "encoder-model.int8.onnx"
// (else "encoder-model.onnx"), "decoder_joint-model.int8.onnx" (else
// "decoder_joint-model.onnx"), "vocab.txt" and "config.json". Every model's
// inputs and outputs are checked when it is opened, and the files are checked
// against each other: the configuration's "features_size" is the number of
// features the encoder takes, the encoder's frames are as wide as the
// decoder-and-joint network takes them, and the network answers a logit for
// every vocabulary entry and at least one duration. Sessions run on the
// calling thread with at most four intra-op threads (no more than the
// machine has), executing the graph sequentially.

#include "ml/parakeet/parakeet_runtime.h"

#include <QString>

#include <memory>

// Loads the export in `folder`. Throws ParakeetRuntimeError with a
// description that names the file and what is wrong with it.
std::shared_ptr<ParakeetModels> loadOnnxParakeetModels(const QString& folder);

// A recogniser over a model set made by loadOnnxParakeetModels(); several
// recognisers may share one set. Throws ParakeetRuntimeError for a set that
// is none or was not made here.
std::shared_ptr<ParakeetRecognizer> makeOnnxParakeetRecognizer(std::shared_ptr<ParakeetModels> models);
