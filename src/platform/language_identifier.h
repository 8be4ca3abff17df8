#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

// Language recognition over plain text: which language a text is written in,
// with up to three ranked hypotheses. Codes use the program's spelling, the
// lower-case ISO 639-1 code where there is one ("en", "fr", "de"), with a
// script or region suffix only where the language needs one ("zh-Hans",
// "zh-Hant"). Every call is independent and the implementation holds no state,
// so one identifier may be used from any thread.
//
// Probabilities run from 0 to 1 and sum to at most 1. A text written in one
// language gives its language a probability of 1 (or very near it); a text
// mixing languages splits the probability by the share of the text each one
// covers. A guess the recogniser itself calls unreliable never reaches more
// than 0.5, so confidence thresholds above one half only pass a sure answer.
struct LanguageHypothesis {
    QString code;
    double probability = 0;

    bool operator==(const LanguageHypothesis&) const = default;
};

struct LanguageIdentification {
    // None when the text gives no usable answer (empty, no letters, or too
    // short to tell in the strict mode).
    std::optional<QString> dominantLanguage;
    // Best first, at most the number asked for; empty when there is no dominant language.
    QList<LanguageHypothesis> hypotheses;
    // Whether the recogniser itself considers the answer sure.
    bool reliable = false;

    // The probability of `code` among the hypotheses, 0 when it is not one of them.
    double probability(const QString& code) const;
};

class LanguageIdentifier {
public:
    // How a text too short for a sure answer is treated.
    enum class ShortText {
        // No dominant language: what the recogniser cannot tell is not guessed.
        strict,
        // The recogniser's best guess, marked unreliable (probability at most 0.5).
        bestEffort,
    };

    virtual ~LanguageIdentifier() = default;

    // Identifies the language of `text` with at most `maximumHypotheses`
    // hypotheses (1 to 3; other values are clamped into that range).
    virtual LanguageIdentification identify(const QString& text, int maximumHypotheses = 3,
                                            ShortText shortText = ShortText::strict) const = 0;

    // The identifier of this system, created on first use and kept for the
    // life of the process.
    static std::shared_ptr<const LanguageIdentifier> shared();
};
