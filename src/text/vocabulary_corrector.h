#pragma once

#include "platform/settings_keys.h"

#include <QHash>
#include <QString>
#include <QStringList>

// Repairs near-misses of the user's own vocabulary terms: a word, or a run of
// words, within a small edit distance of a term is replaced by the term as the
// user wrote it. Words only, no language knowledge, deterministic. Reads two
// user defaults on every call: the on/off setting (absent or not a Boolean
// counts as on) and "selectedTranscriptionEngine" (the Parakeet engine,
// "fluidaudio", boosts the vocabulary itself, so nothing is corrected then).
class VocabularyCorrector {
public:
    static const VocabularyCorrector& shared();

    const QString enabledKey = SettingsKeys::vocabularyFuzzyMatchingEnabled;

    bool isEnabled() const;

    // Dictations: the vocabulary is the free text of "transcriptionContext".
    QString correct(const QString& text, const QString& vocabulary) const;
    // The benchmark: a table from heard form to written form.
    QString correct(const QString& text, const QHash<QString, QString>& terms) const;

    // Pieces of the vocabulary between , . ; and line feeds, trimmed, longer than two characters.
    static QStringList parseTerms(const QString& vocabulary);
    // One term over the text; `engine` is the stored engine selection.
    static QString applyTerm(const QString& term, const QString& text, const QString& engine);
    // One single-word table value over the text, with the table's tighter limits.
    static QString applyTableTerm(const QString& term, const QString& text);
    // Levenshtein distance over user-perceived characters.
    static int levenshtein(const QString& a, const QString& b);
    // The replacement with its first letter raised when the replaced word began with a capital.
    static QString matchCase(const QString& word, const QString& replacement);

private:
    static QString selectedEngine();
};
