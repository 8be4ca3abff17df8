/*
 * Replaces words that are nearly a vocabulary term by that term, for a free-text vocabulary and
 * for a table of heard and written forms. Both entry points check the settings and the engine
 * first, then run the terms one after another, each over the result of the one before. The text is
 * cut into words, a word is stripped and lower-cased for the comparison, and the distance allowed
 * grows with the term's length. The table entry point swaps phrases by pattern before its word
 * pass.
 */
#include "text/vocabulary_corrector.h"
#include "platform/settings_keys.h"

#include "platform/user_defaults.h"
#include "text/text_chars.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

#include <unicode/uchar.h>

namespace {

const QString kParakeet = QStringLiteral("fluidaudio");
const QString kWhisper = QStringLiteral("whisperkit");

// A line feed is a control character, not a space separator, so "one\ntwo" counts as a single word
// and keeps its break when the words are joined again.
bool isHorizontalSpace(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// The callers rejoin the words with one space, so tabs and runs of spaces shrink to a single space
// and vanish at both ends. start is -1 while the scan is between words.
QStringList splitWords(const QString& text) {
    QStringList words;
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isHorizontalSpace(text.at(i))) {
            if (start >= 0) words.append(text.mid(start, i - start));
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    if (start >= 0) words.append(text.mid(start));
    return words;
}

bool isPunctuationScalar(char32_t c) {
    switch (u_charType(UChar32(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

bool isAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x80) return false;
    return true;
}

// Strips punctuation from both ends and lower-cases the rest: "(Don't)," becomes "don't". Inner
// marks stay, and so do symbols such as $ and +, which are outside the punctuation classes. A word
// of punctuation alone comes back empty.
QString cleaned(const QString& word) {
    if (isAscii(word)) {
        qsizetype start = 0;
        qsizetype end = word.size();
        while (start < end && isPunctuationScalar(word.at(start).unicode())) ++start;
        while (end > start && isPunctuationScalar(word.at(end - 1).unicode())) --end;
        return word.mid(start, end - start).toLower();
    }
    // Outside ASCII a character may take two UTF-16 units, so the ends are tested as whole code
    // points.
    QList<uint> scalars = word.toLower().toUcs4();
    qsizetype start = 0;
    qsizetype end = scalars.size();
    while (start < end && isPunctuationScalar(char32_t(scalars.at(start)))) ++start;
    while (end > start && isPunctuationScalar(char32_t(scalars.at(end - 1)))) --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()) + start, end - start);
}

// The length limits apply to the cleaned word and the target alike; allowance maps the target's
// length to the largest distance still accepted.
struct Limits {
    int minimumLength;
    int maximumLengthDifference;
    int (*allowance)(int targetLength, bool whisper);
};

// Gives 2, 3 or 4 edits for targets of up to 5, up to 8 and more characters; with whisper set, 1,
// 2 or 3.
int dictationAllowance(int length, bool whisper) {
    const int base = length <= 5 ? 2 : length <= 8 ? 3 : 4;
    return whisper ? base - 1 : base;
}

int tableAllowance(int length, bool) {
    return length < 7 ? 1 : 2;
}

// The two kinds of hit are kept apart because a single-word term leaves an exact word alone, while
// a term of several words rewrites both.
enum class Match { none, exact, fuzzy };

// For the target "meridian" and the word "Meridien", the cleaned word is one edit away; 8
// characters allow 3 edits, or 2 with whisper, so the result is fuzzy.
Match compare(const QString& word, const QString& target, const Limits& limits, bool whisper) {
    const QString clean = cleaned(word);
    // Tested before the length limits, so a short word such as "of" can still match inside a term
    // of several words.
    if (clean == target) return Match::exact;
    const int a = TextChars::length(clean);
    const int b = TextChars::length(target);
    if (a < limits.minimumLength || b < limits.minimumLength) return Match::none;
    // No allowance exceeds its difference limit (4 against 4 for dictations, 2 against 3 for the
    // table), so this merely spares the distance calculation for words too far apart.
    if (std::abs(a - b) > limits.maximumLengthDifference) return Match::none;
    return VocabularyCorrector::levenshtein(clean, target) <= limits.allowance(b, whisper) ? Match::fuzzy : Match::none;
}

// The target is lower-cased to suit what cleaned() returns, while the term keeps the user's
// spelling for the result.
QString applySingleWord(const QString& term, const QString& text, const Limits& limits, bool whisper) {
    QStringList words = splitWords(text);
    const QString target = term.toLower();
    for (QString& word : words)
        if (compare(word, target, limits, whisper) == Match::fuzzy) word = VocabularyCorrector::matchCase(word, term);
    return words.join(QLatin1Char(' '));
}

// Expands a replacement template: "$n" is capture group n, a backslash escapes the next character.
QString expandTemplate(const QString& pattern, const QRegularExpressionMatch& match) {
    // correct() builds its patterns from escaped keys, which hold no groups, so $0, the whole
    // match, is the one reference that yields text there. The template "$15" then gives "5", since
    // group 1 is dropped and the second digit is plain text; "\$15" gives "$15".
    QString result;
    const int groups = match.lastCapturedIndex();
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('\\') && i + 1 < pattern.size()) {
            result.append(pattern.at(++i));
        } else if (c == QLatin1Char('$') && i + 1 < pattern.size() && pattern.at(i + 1).isDigit()) {
            int group = pattern.at(i + 1).digitValue();
            qsizetype j = i + 2;
            // Takes a further digit only while the number still names a captured group: with 3
            // groups "$12" is group 1 followed by "2", with 12 groups it is group 12.
            while (j < pattern.size() && pattern.at(j).isDigit() && group * 10 + pattern.at(j).digitValue() <= groups) {
                group = group * 10 + pattern.at(j).digitValue();
                ++j;
            }
            if (group <= groups) result.append(match.captured(group));
            i = j - 1;
        } else {
            result.append(c);
        }
    }
    return result;
}

}  // namespace

const VocabularyCorrector& VocabularyCorrector::shared() {
    static const VocabularyCorrector corrector;
    return corrector;
}

bool VocabularyCorrector::isEnabled() const {
    return UserDefaults::standard().booleanIfPresent(enabledKey).value_or(true);
}

QString VocabularyCorrector::selectedEngine() {
    return UserDefaults::standard().value(SettingsKeys::selectedTranscriptionEngine);
}

// "Lake Garda, Oslo; AI" gives "Lake Garda" and "Oslo". Inner spaces survive, which is how a term
// of several words comes about.
QStringList VocabularyCorrector::parseTerms(const QString& vocabulary) {
    static const QRegularExpression separators = TextChars::compiledPattern(QStringLiteral("[,.;\\n]"));
    QStringList terms;
    for (const QString& piece : vocabulary.split(separators)) {
        const QString term = TextChars::trimmedWhitespaceAndNewlines(piece);
        if (TextChars::length(term) > 2) terms.append(term);
    }
    return terms;
}

QString VocabularyCorrector::applyTerm(const QString& term, const QString& text, const QString& engine) {
    const QStringList termWords = splitWords(term);
    if (termWords.isEmpty()) return text;
    const bool whisper = engine == kWhisper;
    const Limits limits{3, 4, &dictationAllowance};
    if (termWords.size() == 1) return applySingleWord(termWords.first(), text, limits, whisper);

    QStringList targets;
    for (const QString& word : termWords) targets.append(word.toLower());
    const QStringList words = splitWords(text);
    QStringList result;
    const qsizetype n = termWords.size();
    qsizetype start = 0;
    // Slides a window of n words and jumps past it after a hit, so hits never overlap. With the
    // term "Lake Garda", "at lake gardo now" fails at "at", then matches at "lake gardo" and
    // becomes "at Lake Garda now".
    while (start < words.size()) {
        bool matched = start + n <= words.size();
        for (qsizetype k = 0; matched && k < n; ++k)
            matched = compare(words.at(start + k), targets.at(k), limits, whisper) != Match::none;
        if (matched) {
            // Only the first word adapts to the capital of the spoken one; the others are written
            // as in the term.
            result.append(matchCase(words.at(start), termWords.first()));
            for (qsizetype k = 1; k < n; ++k) result.append(termWords.at(k));
            start += n;
        } else {
            result.append(words.at(start));
            ++start;
        }
    }
    return result.join(QLatin1Char(' '));
}

QString VocabularyCorrector::applyTableTerm(const QString& term, const QString& text) {
    return applySingleWord(term, text, Limits{4, 3, &tableAllowance}, false);
}

namespace {

template <typename Sequence>
int editDistance(const Sequence& x, const Sequence& y) {
    if (x.isEmpty()) return int(y.size());
    if (y.isEmpty()) return int(x.size());
    // Two rows suffice: previous[j] is the distance between the first i - 1 items of x and the
    // first j items of y.
    std::vector<int> previous(size_t(y.size() + 1));
    std::vector<int> current(size_t(y.size() + 1));
    for (size_t j = 0; j < previous.size(); ++j) previous[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        current[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int cost = x.at(i - 1) == y.at(j - 1) ? 0 : 1;
            current[size_t(j)] = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1,
                                           previous[size_t(j - 1)] + cost});
        }
        // The finished row becomes previous, which is why the result is read from there after the
        // loop.
        std::swap(previous, current);
    }
    return previous[size_t(y.size())];
}

}  // namespace

int VocabularyCorrector::levenshtein(const QString& a, const QString& b) {
    // ASCII without CR LF pairs: every unit is one character.
    if (isAscii(a) && isAscii(b) && !a.contains(QLatin1Char('\r')) && !b.contains(QLatin1Char('\r')))
        return editDistance(a, b);
    QStringList x = TextChars::graphemes(a);
    QStringList y = TextChars::graphemes(b);
    // Composed and decomposed forms of the same accented letter must compare equal, or they would
    // cost an edit.
    for (QString& c : x) c = c.normalized(QString::NormalizationForm_C);
    for (QString& c : y) c = c.normalized(QString::NormalizationForm_C);
    return editDistance(x, y);
}

QString VocabularyCorrector::matchCase(const QString& word, const QString& replacement) {
    if (word.isEmpty() || replacement.isEmpty()) return replacement;
    // Only the first character is needed, so segmenting a short prefix is enough.
    const QStringList wordChars = TextChars::graphemes(word.left(8));
    const QStringList replacementChars = TextChars::graphemes(replacement);
    const QString w = wordChars.first();
    const QString r = replacementChars.first();
    if (TextChars::isLetter(w) && TextChars::isUppercase(w) && TextChars::isLetter(r) && TextChars::isLowercase(r))
        return r.toUpper() + replacement.mid(r.size());
    return replacement;
}

// Terms run in the order they were written, so a later term can match what an earlier one
// produced.
QString VocabularyCorrector::correct(const QString& text, const QString& vocabulary) const {
    if (!isEnabled() || vocabulary.isEmpty() || text.isEmpty()) return text;
    const QString engine = selectedEngine();
    if (engine == kParakeet) return text;
    QString result = text;
    for (const QString& term : parseTerms(vocabulary)) result = applyTerm(term, result, engine);
    return result;
}

QString VocabularyCorrector::correct(const QString& text, const QHash<QString, QString>& terms) const {
    if (!isEnabled() || text.isEmpty() || terms.isEmpty()) return text;
    if (selectedEngine() == kParakeet) return text;
    QString result = text;
    // QHash has no fixed order; sorting makes the outcome repeatable when one replacement affects
    // the next.
    QStringList keys = terms.keys();
    keys.sort();
    for (const QString& key : keys) {
        // Keys without a space are not looked up; their values still serve as targets in the word
        // pass below.
        if (!key.contains(QLatin1Char(' '))) continue;
        // The Unicode option makes accented letters count as word characters, so \b does not fall
        // in the middle of such a word.
        const QRegularExpression pattern(QStringLiteral("\\b") + QRegularExpression::escape(key) + QStringLiteral("\\b"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::UseUnicodePropertiesOption);
        if (!pattern.isValid()) continue;
        const QString value = terms.value(key);
        QString replaced;
        qsizetype last = 0;
        bool matched = false;
        // result stays unchanged while its matches are walked, since last and the copied views
        // refer to positions in it.
        QRegularExpressionMatchIterator it = pattern.globalMatch(result);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            matched = true;
            replaced += QStringView(result).mid(last, match.capturedStart(0) - last);
            replaced += expandTemplate(value, match);
            last = match.capturedEnd(0);
        }
        if (matched) {
            replaced += QStringView(result).mid(last);
            result = replaced;
        }
    }
    // The values may come from phrase keys too. Each distinct one runs once, in sorted order.
    QStringList values;
    for (const QString& value : terms)
        if (!value.contains(QLatin1Char(' ')) && !values.contains(value)) values.append(value);
    values.sort();
    for (const QString& value : values) result = applyTableTerm(value, result);
    return result;
}
