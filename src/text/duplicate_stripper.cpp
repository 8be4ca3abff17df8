/*
 * Collapses immediate repetitions in a text by running two patterns over it in passes. Each pass
 * collects the matches of one pattern, drops those made up of number words, and replaces the rest
 * by their first copy. Passes repeat because a replacement can leave a new pair side by side,
 * until nothing is left to replace or the limit is reached.
 */
#include "text/duplicate_stripper.h"

#include "text/text_chars.h"

#include <QList>
#include <QRegularExpression>

namespace {

// Bounds the work on long runs. "the the the the" needs two replacing passes: first "the the",
// then "the"; a third finds nothing.
constexpr int kMaximumPasses = 5;

// Lowercases, splits letters from their accents, drops the accents and recomposes, so "Zéro" is
// looked up as "zero".
QString foldedWord(const QString& word) {
    const QString decomposed = word.toLower().normalized(QString::NormalizationForm_D);
    QString folded;
    folded.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        folded.append(c);
    }
    return folded.normalized(QString::NormalizationForm_C);
}

// Every word must be a number word: "one two" is exempt, "one day" is not. A group without words
// is not exempt.
bool isExempt(const QString& group) {
    static const QRegularExpression whiteSpace = TextChars::compiledPattern(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    const QStringList words = group.split(whiteSpace, Qt::SkipEmptyParts);
    if (words.isEmpty()) return false;
    for (const QString& word : words)
        if (!duplicateNumberWords().contains(foldedWord(word))) return false;
    return true;
}

}  // namespace

const QSet<QString>& duplicateNumberWords() {
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char* word :
             {"zero",    "oh",       "o",        "nought",  "naught",   "one",      "two",       "three",
              "four",    "five",     "six",      "seven",   "eight",    "nine",     "ten",       "eleven",
              "twelve",  "thirteen", "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen",
              "twenty",  "thirty",   "forty",    "fifty",   "sixty",    "seventy",  "eighty",    "ninety",
              "hundred", "thousand", "million",  "billion", "trillion", "0",        "1",         "2",
              "3",       "4",        "5",        "6",       "7",        "8",        "9"})
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return words;
}

DuplicateStripResult stripDuplicates(const QString& text) {
    // Compiled once and shared read-only: matching a const pattern is safe from any thread.
    static const auto options = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
    // The lookarounds demand whole words, with apostrophe and hyphen counted as word characters,
    // so "the then" and "well well-known" stay. The second pattern asks for at least two words,
    // which leaves "very, very" alone. Matching ignores case: "The the" becomes "The".
    static const QRegularExpression patterns[2] = {
        TextChars::compiledPattern(QStringLiteral("(?<![\\p{L}\\p{N}'\\-])([\\p{L}\\p{N}'\\-]+(?:\\s+[\\p{L}\\p{N}'\\-]+){0,2})"
                                          "\\s+\\1(?![\\p{L}\\p{N}'\\-])"),
                           options),
        TextChars::compiledPattern(QStringLiteral("(?<![\\p{L}\\p{N}'\\-])([\\p{L}\\p{N}'\\-]+(?:\\s+[\\p{L}\\p{N}'\\-]+){1,2})"
                                          "[,;]\\s+\\1(?![\\p{L}\\p{N}'\\-])"),
                           options)};
    DuplicateStripResult result{text, {}};
    if (!patterns[0].isValid() || !patterns[1].isValid()) return result;

    for (int pass = 0; pass < kMaximumPasses; ++pass) {
        QList<QRegularExpressionMatch> kept;
        for (const QRegularExpression& pattern : patterns) {
            QRegularExpressionMatchIterator it = pattern.globalMatch(result.text);
            while (it.hasNext()) {
                QRegularExpressionMatch match = it.next();
                if (match.capturedStart(1) < 0) continue;
                if (isExempt(match.captured(1))) continue;
                kept.append(match);
            }
            // The comma pattern gets its turn only when the first one kept nothing. Matches of a
            // single pattern cannot overlap, which the replacing below relies on.
            if (!kept.isEmpty()) break;
        }
        if (kept.isEmpty()) break;
        int replaced = 0;
        // Goes from the last match to the first, so the positions of those still to come remain
        // valid while the text shrinks.
        for (qsizetype i = kept.size() - 1; i >= 0; --i) {
            const QRegularExpressionMatch& match = kept.at(i);
            const qsizetype start = match.capturedStart(0);
            const qsizetype length = match.capturedLength(0);
            if (start < 0 || start + length > result.text.size()) continue;
            const QString copy = match.captured(1);
            result.text.replace(start, length, copy);
            result.removed.append(copy);
            ++replaced;
        }
        if (replaced == 0) break;
    }
    return result;
}
