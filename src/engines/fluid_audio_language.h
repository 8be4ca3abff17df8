#pragma once

// The Parakeet engine's cheap language checks: the function words of a
// transcript, to see whether it turned into another language, and the
// language a Whisper re-transcription is asked for and accepted in. Pure
// functions over their arguments (the function-word lists are built once,
// safely, on first use); any thread.

#include "platform/language_identifier.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace fluid_audio {

// The function words of "en", "fr", "it", "es" and "de" (lower case,
// composed accents); none for any other code.
const QSet<QString>* functionWords(const QString& languageCode);

struct ForeignLanguage {
    QString language;
    double share = 0.0;  // of the words, 0 ... 1
    bool operator==(const ForeignLanguage&) const = default;
};

// A language code as the checks compare it: its primary subtag (up to the
// first "-" or "_"), lower-cased: "fr-CA" and "FR" are "fr".
QString primaryLanguageSubtag(const QString& code);

// Another language whose function words clearly outnumber the expected
// language's in the text (more than 3 words, a share of at least 0.18); none
// without an expected language with a list. The expected language is
// compared by its primary subtag.
std::optional<ForeignLanguage> dominantForeignLanguage(const QString& text,
                                                       const std::optional<QString>& expectedLanguage);

// The same over windows of 16 words (split at white space) starting at every
// 8th word, and one more window of the last 16 words when the others leave
// words after their end: the window with the highest share (a later one only
// with a strictly higher share). The whole text when it has at most 16 words.
std::optional<ForeignLanguage> dominantForeignLanguageInWindows(const QString& text,
                                                                const std::optional<QString>& expectedLanguage);

// The language of a Whisper re-transcription: none when the selected
// language is English ("en", any case or region); the selected language as
// given when it is set, not "auto" and not empty; otherwise the language
// `identifier` finds in the earlier segments' texts joined by single spaces,
// when they hold at least 30 characters and it is one of "fr", "de", "es",
// "it", "pt", "nl", "pl", "ru", "sv", "da", "nb", "fi", "tr", "cs", "hu",
// "el", "uk"; else none.
std::optional<QString> resolveFallbackLanguage(const std::optional<QString>& expectedLang,
                                               const QStringList& priorTexts,
                                               const LanguageIdentifier& identifier = *LanguageIdentifier::shared());

// The gate over a Whisper text: Whisper detected the expected language (by
// primary subtag), the trimmed text is not empty, and its function words
// show no other language.
bool shouldAcceptFallbackText(const QString& expectedLang, const std::optional<QString>& detectedLang,
                              const QString& text);

}  // namespace fluid_audio
