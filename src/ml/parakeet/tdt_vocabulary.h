#pragma once

#include "ml/parakeet/tdt_decoder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The text side of a Parakeet TDT export: its token vocabulary ("vocab.txt"),
// its settings ("config.json"), and the turning of emitted tokens into text
// with per-token timings.

// "vocab.txt": one "token id" per line, the ids 0 … N-1 each once, the blank
// "<blk>" with the last id. "▁" (U+2581) in a token starts a word.
class TdtVocabulary {
public:
    static inline const QString blankToken = QStringLiteral("<blk>");

    // Reads the file. None, with a description in `error` (the line number
    // included), when it cannot be read, is empty, has a line that is not a
    // token, one space and a decimal id, repeats or skips an id, or does not
    // end with the blank. Empty lines at the end of the file are allowed.
    static std::optional<TdtVocabulary> read(const QString& path, QString* error);
    static std::optional<TdtVocabulary> parse(const QByteArray& contents, QString* error);

    // The entries, blank included.
    std::size_t size() const { return std::size_t(tokens_.size()); }
    std::int32_t blankId() const { return std::int32_t(tokens_.size()) - 1; }
    // The token of an id as the file writes it ("▁hello"); empty outside the vocabulary.
    QString token(std::int32_t id) const;
    // The token with each "▁" turned into a space (" hello").
    QString surface(std::int32_t id) const;

private:
    QStringList tokens_;
};

// The settings of "config.json" that decoding needs. A key that is absent
// takes the Parakeet v3 value.
struct TdtModelConfig {
    int featuresSize = 128;     // "features_size" (80 for v2)
    int subsamplingFactor = 8;  // "subsampling_factor"
    int maxTokensPerStep = 10;  // "max_tokens_per_step"

    // Seconds per encoder frame: the subsampling factor times the front
    // end's 10 ms hop (0.08 s).
    double frameSeconds() const { return subsamplingFactor * 0.01; }

    // Reads the file. None, with a description in `error`, when it cannot be
    // read, is not a JSON object, or one of the keys is present with a value
    // that is not a positive integer.
    static std::optional<TdtModelConfig> read(const QString& path, QString* error);
    static std::optional<TdtModelConfig> parse(const QByteArray& contents, QString* error);
};

// One token of a transcript with its place in time.
struct TdtTokenTiming {
    QString text;           // the token's surface (" hello" starts a word)
    std::int32_t id = 0;
    double start = 0;       // seconds from the start of the buffer
    double end = 0;         // see tdtTranscript()
    float confidence = 0;
    bool operator==(const TdtTokenTiming&) const = default;
};

struct TdtTranscript {
    QString text;          // the tokens' surfaces joined, spaces between words, trimmed
    float confidence = 0;  // the mean of the token confidences; 0 with no token
    std::vector<TdtTokenTiming> tokenTimings;
};

// The transcript of a pass's emissions over a buffer of `frameCount` encoder
// frames. A token ends where the next token that starts later begins (tokens
// emitted at one frame share that end); the last ones end at the end of the
// buffer's last frame, frameCount × frameSeconds. Ids outside the vocabulary
// have an empty surface.
TdtTranscript tdtTranscript(const std::vector<TdtEmission>& emissions, const TdtVocabulary& vocabulary,
                            std::size_t frameCount, double frameSeconds);
