#pragma once

#include <QString>

#include <memory>
#include <optional>

// A spell checker for single words in a dictation language.
//
// Safe to call from any thread; calls are serialised inside.
class SpellChecker {
public:
    virtual ~SpellChecker() = default;

    // Whether `word` is spelled correctly in `language` (a code such as "fr",
    // "en", "pt_PT"): true when it holds no misspelling. None when no
    // dictionary of that language is installed.
    virtual std::optional<bool> isCorrectlySpelled(const QString& word, const QString& language) = 0;

    // This system's checker (Hunspell with the installed dictionaries).
    static std::shared_ptr<SpellChecker> system();
};
