#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Deterministic typography repairs, no language model involved. Callers run
// casing first and French spacing second, on the casing's result. Positions
// count user-perceived characters.
namespace TypographyFix {

// Passed over while a sentence-start capital is pending: quotes, brackets,
// dashes, bullets and ">".
const QSet<QString>& capitalizationSkipCharacters();
// Lower-case words whose following full stop does not end a sentence (inner
// full stops kept, no final one).
const QSet<QString>& abbreviations();
// Two-letter codes of languages that write ordinals as a number and a full stop.
const QSet<QString>& ordinalPeriodLanguages();
// The marks that get a space before them in French: ? ! ; :
const QSet<QString>& frenchHighPunctuation();

// Capitalises the first letter of each sentence (and of the text when
// `capitalizeStart`). The language code only matters to the ordinal test.
QString applyCasing(const QString& text, const std::optional<QString>& languageCode, bool capitalizeStart);
// Puts one space before ? ! ; : in a French text; other texts come back unchanged.
QString applyFrenchSpacing(const QString& text, const std::optional<QString>& languageCode);

// Whether the word before the full stop at `position` is an abbreviation.
bool isAbbreviation(const QStringList& characters, int position);
// Whether the full stop at `position` marks an ordinal number in the given language.
bool isOrdinalPeriod(const QStringList& characters, int position, const std::optional<QString>& languageCode);

}  // namespace TypographyFix

// The recogniser's code of the text's dominant language, when the text has at
// least `minimumWords` words (runs of non-white-space) and the dominant
// language's probability reaches `minimumConfidence`; otherwise none.
std::optional<QString> detectDominantLanguage(const QString& text, int minimumWords, double minimumConfidence);

// An explicit, non-empty code wins (lower-cased); otherwise the transcription
// language lower-cased, or none when it is "auto" or empty.
std::optional<QString> resolveLanguageCode(const std::optional<QString>& explicitCode,
                                           const QString& transcriptionLanguage);
// As above, but "auto" (or empty) gives the text's dominant language (5 words,
// 0.9) unless it begins with "en".
std::optional<QString> resolveLanguageCode(const std::optional<QString>& explicitCode,
                                           const QString& transcriptionLanguage, const QString& detectingFrom);
