/*
 * Classifies characters, trims ends and searches for whole words in QString text, with ICU
 * supplying the Unicode properties. The single-character tests take one grapheme and judge it by
 * its first scalar, while the index-based functions count in UTF-16 units and join surrogate pairs
 * themselves. The two word searches let Qt find a candidate and then check its edges with the same
 * letter-or-number tests that callers can use directly. No state is kept between calls.
 */
#include "text/text_chars.h"

#include "core/graphemes.h"

#include <unicode/uchar.h>

namespace TextChars {

QStringList graphemes(const QString& text) { return Graphemes::split(text); }

int length(const QString& text) { return Graphemes::count(text); }

char32_t firstScalar(const QString& character) {
    if (character.isEmpty()) return 0;
    const QChar first = character.at(0);
    if (first.isHighSurrogate() && character.size() > 1 && character.at(1).isLowSurrogate())
        return QChar::surrogateToUcs4(first, character.at(1));
    return first.unicode();
}

bool isLetter(const QString& character) {
    return !character.isEmpty() && u_isUAlphabetic(UChar32(firstScalar(character)));
}

// Numeric type reaches past the decimal digits: "½" and "²" count, and so does the ideograph "三",
// which is a letter as well.
bool isNumber(const QString& character) {
    return !character.isEmpty() &&
           u_getIntPropertyValue(UChar32(firstScalar(character)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhiteSpace(const QString& character) {
    return !character.isEmpty() && u_isUWhiteSpace(UChar32(firstScalar(character)));
}

bool isLowercase(const QString& character) {
    return !character.isEmpty() && u_isULowercase(UChar32(firstScalar(character)));
}

bool isUppercase(const QString& character) {
    return !character.isEmpty() && u_isUUppercase(UChar32(firstScalar(character)));
}

bool isLetterOrNumber(const QString& character) {
    return isLetter(character) || isNumber(character);
}

bool containsEmoji(const QString& text) {
    const QList<uint> scalars = text.toUcs4();
    for (uint scalar : scalars) {
        const UChar32 c = UChar32(scalar);
        // The keycap "1" (digit, U+FE0F, U+20E3) passes on its digit because the text has three
        // scalars. A plain "1" has Emoji but no Emoji_Presentation and stands alone, so it fails.
        if (u_hasBinaryProperty(c, UCHAR_EMOJI) &&
            (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || scalars.size() > 1))
            return true;
    }
    return false;
}

bool containsLetterOrDigit(const QString& text) {
    const QList<uint> scalars = text.toUcs4();
    for (uint scalar : scalars) {
        const UChar32 c = UChar32(scalar);
        if (u_isUAlphabetic(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
    }
    return false;
}

namespace {

// Moves `start` and `end` inwards by whole scalars while the predicate accepts them. The second
// loop stops at `start`, so a text made up of trimmed characters gives an empty string.
template <typename Predicate>
QString trimmedBy(const QString& text, Predicate isTrimmed) {
    qsizetype start = 0;
    qsizetype end = text.size();
    auto scalarAt = [&](qsizetype i, int& units) -> char32_t {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            units = 2;
            return QChar::surrogateToUcs4(c, text.at(i + 1));
        }
        units = 1;
        return c.unicode();
    };
    while (start < end) {
        int units = 1;
        if (!isTrimmed(scalarAt(start, units))) break;
        start += units;
    }
    while (end > start) {
        qsizetype i = end - 1;
        // Step back onto the high surrogate, so the pair is tested and cut as one scalar.
        if (text.at(i).isLowSurrogate() && i > start && text.at(i - 1).isHighSurrogate()) --i;
        int units = 1;
        if (!isTrimmed(scalarAt(i, units))) break;
        end = i;
    }
    if (start == 0 && end == text.size()) return text;
    return text.mid(start, end - start);
}

}  // namespace

QString trimmedWhitespaceAndNewlines(const QString& text) {
    return trimmedBy(text, [](char32_t c) { return u_isUWhiteSpace(UChar32(c)) != 0; });
}

QString trimmedHorizontalWhitespace(const QString& text) {
    return trimmedBy(text, [](char32_t c) {
        // Line feed is a control character and U+2028 a line separator, so neither is in this
        // category; the no-break space U+00A0 is.
        return c == U'\t' || u_charType(UChar32(c)) == U_SPACE_SEPARATOR;
    });
}

QString lowercased(const QString& text) {
    return text.toLower();
}

}  // namespace TextChars

namespace TextChars {

namespace {

char32_t scalarStartingAt(const QString& text, qsizetype index) {
    const QChar c = text.at(index);
    if (c.isHighSurrogate() && index + 1 < text.size() && text.at(index + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(index + 1));
    return c.unicode();
}

char32_t scalarEndingAt(const QString& text, qsizetype index) {
    const QChar c = text.at(index - 1);
    if (c.isLowSurrogate() && index >= 2 && text.at(index - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(index - 2), c);
    return c.unicode();
}

bool scalarIsLetterOrNumber(char32_t scalar) {
    return u_isUAlphabetic(UChar32(scalar)) || u_getIntPropertyValue(UChar32(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

// Goes by general category, unlike the Alphabetic test above: the combining acute U+0301 is a mark
// and passes here, but is neither a letter nor a number there.
bool isAlphanumericScalar(char32_t scalar) {
    const int type = u_charType(UChar32(scalar));
    switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool letterOrNumberBefore(const QString& text, qsizetype index) {
    // `index` may equal the size here, since the scalar read lies before it; in letterOrNumberAt
    // that same index means the end of the text and gives false.
    if (index <= 0 || index > text.size()) return false;
    return scalarIsLetterOrNumber(scalarEndingAt(text, index));
}

bool letterOrNumberAt(const QString& text, qsizetype index) {
    if (index < 0 || index >= text.size()) return false;
    return scalarIsLetterOrNumber(scalarStartingAt(text, index));
}

bool isWholeWordAt(const QString& text, qsizetype start, qsizetype end) {
    return !letterOrNumberBefore(text, start) && !letterOrNumberAt(text, end);
}

namespace {

// "cat" at 3 in "concat" is refused because of the "n" before it. "hello," at 0 in "hello,world"
// is accepted: the needle ends in a comma, so the "w" after it is not looked at.
bool standsAsWords(const QString& text, const QString& needle, qsizetype at) {
    const qsizetype end = at + needle.size();
    if (letterOrNumberAt(needle, 0) && letterOrNumberBefore(text, at)) return false;
    if (letterOrNumberBefore(needle, needle.size()) && letterOrNumberAt(text, end)) return false;
    return true;
}

}  // namespace

qsizetype indexOfWholeWords(const QString& text, const QString& needle, qsizetype from) {
    if (needle.isEmpty()) return -1;
    qsizetype at = text.indexOf(needle, from, Qt::CaseInsensitive);
    while (at >= 0) {
        if (standsAsWords(text, needle, at)) return at;
        // Resume one unit on, not after the refused match, since candidates may overlap: in "ano
        // no no" the needle "no no" is refused at 1 and found at 4.
        at = text.indexOf(needle, at + 1, Qt::CaseInsensitive);
    }
    return -1;
}

qsizetype lastIndexOfWholeWords(const QString& text, const QString& needle, qsizetype from) {
    if (needle.isEmpty() || text.size() < needle.size()) return -1;
    qsizetype at = text.lastIndexOf(needle, from, Qt::CaseInsensitive);
    while (at >= 0) {
        if (standsAsWords(text, needle, at)) return at;
        // Without this stop the next search would start from -1, which Qt takes as the end of the
        // text, and the loop could go round forever.
        if (at == 0) break;
        at = text.lastIndexOf(needle, at - 1, Qt::CaseInsensitive);
    }
    return -1;
}

}  // namespace TextChars

namespace TextChars {

// A malformed pattern is not reported here; it comes back as an invalid expression, which matches
// nothing.
QRegularExpression compiledPattern(const QString& pattern, QRegularExpression::PatternOptions options) {
    QRegularExpression regex(pattern, options);
    regex.optimize();
    return regex;
}

}  // namespace TextChars
