// The deterministic work around every model call: the clean-up of the raw
// transcript before it, and the measures and repairs of the answer after it.

#include "llm/text_processing_log_p.h"
#include "llm/text_processing_service.h"

#include "platform/language_identifier.h"
#include "text/text_chars.h"
#include "text/text_cleanup_chain.h"

#include <QRegularExpression>

namespace {

// The scalar-by-scalar split of words(): runs of alphanumerics.
QStringList alphanumericRuns(const QString& lowered) {
    // Splits at whatever is not alphanumeric, so "c'est 12,8" gives "c", "est", "12" and "8".
    // Going through UCS-4 keeps letters outside the basic plane whole, where stepping by QChar
    // would cut them into surrogate halves.
    QStringList pieces;
    QString current;
    for (const char32_t scalar : lowered.toUcs4()) {
        if (TextChars::isAlphanumericScalar(scalar)) {
            current.append(QString::fromUcs4(&scalar, 1));
        } else if (!current.isEmpty()) {
            pieces << current;
            current.clear();
        }
    }
    // A run that reaches the end of the text has no separator to close it, so it is added here.
    if (!current.isEmpty()) pieces << current;
    return pieces;
}

std::optional<QString> dominantLanguageOf(const QString& text) {
    return LanguageIdentifier::shared()->identify(text, 1).dominantLanguage;
}

}  // namespace

TextProcessingService::CleanedText TextProcessingService::cleanTextDeterministic(
    const QString& text, const std::optional<QString>& languageCode) {
    const TextCleanup::Cleaned cleaned =
        TextCleanup::stripFillersAndDuplicates(text, languageCode, [](const QString& line) {
            text_processing::flowLog(line, "cleanTextDeterministic(_:languageCode:)");
        });
    return {cleaned.text, cleaned.removedFillers, cleaned.removedDuplicates};
}

QString TextProcessingService::stripSpecialTokens(const QString& text) { return TextCleanup::stripSpecialTokens(text); }

bool TextProcessingService::startsWithLowercaseLetter(const QString& text) {
    const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(text);
    if (trimmed.isEmpty()) return false;
    // Eight UTF-16 units are enough to find the first character, and the whole text need not be
    // segmented. The emptiness test above ensures that first() has something to return. A digit or
    // an opening quote at the front gives false.
    const QString first = TextChars::graphemes(trimmed.left(8)).first();
    return TextChars::isLetter(first) && TextChars::isLowercase(first);
}

QStringList TextProcessingService::words(const QString& text) {
    return alphanumericRuns(TextChars::lowercased(text));
}

// The share of source words that also occur in the candidate, from 0 to 1, regardless of order.
// Repeated source words count each time: "send the the file" against "send a file" finds 2 of 4
// and gives 0.5. Words added by the candidate do not lower the result.
double TextProcessingService::wordOverlap(const QString& source, const QString& candidate) {
    const QStringList sourceWords = words(source);
    // Under three words a single change would swing the ratio too far, so full overlap is
    // reported. This also rules out a division by zero for an empty source.
    if (sourceWords.size() < 3) return 1.0;
    const QStringList candidateWords = words(candidate);
    const QSet<QString> candidateSet(candidateWords.cbegin(), candidateWords.cend());
    qsizetype found = 0;
    for (const QString& word : sourceWords)
        if (candidateSet.contains(word)) ++found;
    return double(found) / double(sourceWords.size());
}

std::pair<QString, QString> TextProcessingService::dominantLanguages(const QString& first, const QString& second) {
    const QString unknown = QStringLiteral("?");
    return {dominantLanguageOf(first).value_or(unknown), dominantLanguageOf(second).value_or(unknown)};
}

// The space after the marker is required and the marker must open the line. "2) eggs" is an item,
// while "1.5 litres" is not, because a digit follows the point.
bool TextProcessingService::isListItemLine(const QString& line) {
    for (const char* bullet : {"- ", "* ", "\u2022 ", "\u2013 "})
        if (line.startsWith(QString::fromUtf8(bullet))) return true;
    static const QRegularExpression numbered =
        TextChars::compiledPattern(QStringLiteral("^\\p{N}+[.)] "), QRegularExpression::UseUnicodePropertiesOption);
    return numbered.match(line).hasMatch();
}

const QStringList& TextProcessingService::guardSymbols() {
    static const QStringList symbols = {QStringLiteral("€"), QStringLiteral("$"), QStringLiteral("£"),
                                        QStringLiteral("¥"), QStringLiteral("₹"), QStringLiteral("%")};
    return symbols;
}

// Checks only symbols that the input contains. "5€ and 3€" answered with a single € fails, but a %
// that appears when "ten percent" is written as "10%" passes.
bool TextProcessingService::symbolCountsMatch(const QString& input, const QString& output) {
    for (const QString& symbol : guardSymbols()) {
        const qsizetype expected = input.count(symbol);
        if (expected >= 1 && output.count(symbol) != expected) return false;
    }
    return true;
}

bool TextProcessingService::languageDrifted(const QString& input, const QString& output) {
    // Detection on short texts is unreliable, so under 30 characters on either side no drift is
    // reported. The same holds when a language cannot be determined.
    if (TextChars::length(input) < 30 || TextChars::length(output) < 30) return false;
    const std::optional<QString> inputLanguage = dominantLanguageOf(input);
    const std::optional<QString> outputLanguage = dominantLanguageOf(output);
    return inputLanguage && outputLanguage && *inputLanguage != *outputLanguage;
}

QString TextProcessingService::joinParagraphsIfShort(const QString& text, int wordCount) {
    if (wordCount > 20 || !text.contains(QLatin1Char('\n'))) return text;
    // Matches two or more newlines with only blanks between them, so "Hi.\n\nBye." becomes "Hi.
    // Bye." while a single line break stays.
    static const QRegularExpression separator =
        TextChars::compiledPattern(QStringLiteral("[ \\t]*\\n[ \\t]*(?:\\n[ \\t]*)+"));
    QString joined = text;
    joined.replace(separator, QStringLiteral(" "));
    if (joined == text) return text;
    return TextChars::trimmedWhitespaceAndNewlines(joined);
}

const QSet<QString>& TextProcessingService::paragraphKeyFillers() {
    static const QSet<QString> fillers = {
        QStringLiteral("um"),  QStringLiteral("uh"),  QStringLiteral("er"),  QStringLiteral("hmm"), QStringLiteral("mm"),
        QStringLiteral("euh"), QStringLiteral("ben"), QStringLiteral("hum"), QStringLiteral("eh"),
    };
    return fillers;
}

// Reduces a paragraph to its lowercase words, so that versions differing only in punctuation, case
// or an opening hesitation compare equal: "Um, hello there!" gives "hello there". Fillers further
// inside stay. A paragraph of nothing but fillers gives an empty key.
QString TextProcessingService::paragraphKey(const QString& paragraph, const QSet<QString>& ignoringLeading) {
    QStringList pieces = words(paragraph);
    qsizetype first = 0;
    while (first < pieces.size() && ignoringLeading.contains(pieces.at(first))) ++first;
    return pieces.mid(first).join(QLatin1Char(' '));
}

QStringList TextProcessingService::sanitizeParagraphs(const QStringList& paragraphs) {
    // Each pattern is anchored at the start, so a paragraph that mentions such words further on is
    // kept.
    static const QList<QRegularExpression> leaks = [] {
        const auto options = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
        QList<QRegularExpression> patterns;
        for (const char* pattern : {
                 "^\\s*response\\s+format\\s+is\\b",
                 "^\\s*(output\\s+)?format\\s*[:=]",
                 "^\\s*here('?s| is)\\s+the\\s+(corrected|proofread|cleaned)\\b",
                 "^\\s*as an ai\\b",
                 "^\\s*```",
                 "^\\s*\\{?\\s*\"?paragraphs\"?\\s*[:=]",
             }) {
            patterns << TextChars::compiledPattern(QString::fromLatin1(pattern), options);
            Q_ASSERT(patterns.last().isValid());
        }
        return patterns;
    }();

    QStringList kept;
    QSet<QString> seen;
    for (const QString& paragraph : paragraphs) {
        const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(paragraph);
        if (trimmed.isEmpty()) continue;
        bool leaked = false;
        for (const QRegularExpression& leak : leaks) {
            if (leak.match(trimmed).hasMatch()) {
                leaked = true;
                break;
            }
        }
        if (leaked) continue;
        const QString key = paragraphKey(trimmed, paragraphKeyFillers());
        // An empty key, from punctuation or fillers alone, says nothing about duplicates, so such
        // a paragraph is kept and not remembered. Otherwise the first of several equal paragraphs
        // wins.
        if (!key.isEmpty()) {
            if (seen.contains(key)) continue;
            seen.insert(key);
        }
        kept << trimmed;
    }
    if (!kept.isEmpty()) return kept;

    // Reached when every paragraph was dropped. The non-blank ones are then returned unfiltered,
    // so the result is empty only if the input held nothing but blanks.
    QStringList everything;
    for (const QString& paragraph : paragraphs) {
        const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(paragraph);
        if (!trimmed.isEmpty()) everything << trimmed;
    }
    return everything;
}
