#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Character-level helpers shared by the clean-up steps. A "character" is a
// user-perceived character (an extended grapheme cluster); its properties are
// those of its first Unicode scalar, read from the Unicode character database.
namespace TextChars {

// The text cut into grapheme clusters, in order.
QStringList graphemes(const QString& text);
// The number of grapheme clusters.
int length(const QString& text);

// The first Unicode scalar of a character (0 for the empty string).
char32_t firstScalar(const QString& character);

bool isLetter(const QString& character);      // Alphabetic
bool isNumber(const QString& character);      // any numeric type
bool isWhiteSpace(const QString& character);  // White_Space, line breaks included
bool isLowercase(const QString& character);   // Lowercase
bool isUppercase(const QString& character);   // Uppercase
bool isLetterOrNumber(const QString& character);

// Whether the text holds an emoji: a scalar with both Emoji and
// Emoji_Presentation, or a scalar with Emoji in a text of more than one
// scalar (variation selector, keycap, modifier or joiner sequences). A lone
// digit, "#" or "*" is not an emoji.
bool containsEmoji(const QString& text);
// Whether some scalar of the text, taken alone, is a letter or a number.
bool containsLetterOrDigit(const QString& text);

// Trims white space and line breaks at both ends.
QString trimmedWhitespaceAndNewlines(const QString& text);
// Trims horizontal white space only (tabs and the Unicode space separators),
// keeping line breaks and control marks.
QString trimmedHorizontalWhitespace(const QString& text);

// Lower-cased with the locale-independent Unicode mapping.
QString lowercased(const QString& text);

}  // namespace TextChars

namespace TextChars {

// Whether the scalar is in the alphanumerics set: letters, marks and numbers
// of every kind.
bool isAlphanumericScalar(char32_t scalar);
// Whether the character ending just before UTF-16 index `index` (or starting
// at `index`) is a letter or a number; false outside the text.
bool letterOrNumberBefore(const QString& text, qsizetype index);
bool letterOrNumberAt(const QString& text, qsizetype index);
// Whether text[start, end) stands as whole words: no letter or number right
// before `start` or right after `end`.
bool isWholeWordAt(const QString& text, qsizetype start, qsizetype end);
// The first case-insensitive occurrence of `needle` at or after `from` that
// stands as whole words (the boundary is only required next to a letter or
// number of the needle itself); -1 when there is none.
qsizetype indexOfWholeWords(const QString& text, const QString& needle, qsizetype from = 0);
// The same, searching backwards for the last occurrence starting at or before
// `from` (-1: anywhere).
qsizetype lastIndexOfWholeWords(const QString& text, const QString& needle, qsizetype from = -1);

}  // namespace TextChars

namespace TextChars {

// A pattern compiled and optimised at once. The clean-up steps keep their
// patterns in function-local statics built this way, so every thread only
// ever reads a finished pattern.
QRegularExpression compiledPattern(const QString& pattern,
                                   QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption);

}  // namespace TextChars
