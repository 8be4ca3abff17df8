/*
 * Removes hesitation sounds from a text and repairs the gaps they leave. strip() runs one pattern
 * for every language, then a second one if the language code has its own, and passes the remainder
 * to tidy(). The word lists feed makeRegex(), and the finished patterns are built once on first
 * use and kept. When nothing was removed, or almost nothing would remain, the original text is
 * returned untouched.
 */
#include "text/filler_stripper.h"

#include "text/text_chars.h"

#include <algorithm>

namespace FillerStripper {

namespace {

QStringList list(std::initializer_list<const char*> words) {
    QStringList result;
    for (const char* word : words) result.append(QString::fromUtf8(word));
    return result;
}

// Records group 1 of every match, then removes every match.
QString recordAndRemove(const QString& text, const QRegularExpression& regex, QStringList& removed) {
    // Copies the stretches between matches. The pattern needs a group 1 and must not match empty
    // text, since an end position still at 0 is read below as no match at all.
    QString result;
    result.reserve(text.size());
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = regex.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        removed.append(match.captured(1));
        result += QStringView(text).mid(last, match.capturedStart(0) - last);
        last = match.capturedEnd(0);
    }
    if (last == 0) return text;
    result += QStringView(text).mid(last);
    return result;
}

}  // namespace

const QStringList& universalFillers() {
    static const QStringList words =
        list({"umm", "ummm", "ummmm", "uh", "uhh", "uhhh", "erm", "err", "euh", "heu", "heuuu", "hum", "hmm", "hmmm",
              "hmmmm", "mmm", "mmmm", "\u00E4hm", "\u00E4h", "ehm", "emm", "uhm"});
    return words;
}

// Only these languages lose the shared hesitations. In German "um" and "er" are ordinary words, so
// with "de" they stay.
const QSet<QString>& hesitationLanguages() {
    static const QSet<QString> codes{QStringLiteral("en"), QStringLiteral("fr"), QStringLiteral("es"),
                                     QStringLiteral("it")};
    return codes;
}

const QStringList& sharedHesitations() {
    static const QStringList words = list({"um", "er", "em"});
    return words;
}

const QHash<QString, QStringList>& languageFillers() {
    static const QHash<QString, QStringList> table{{QStringLiteral("fr"), list({"bah", "ben"})}};
    return table;
}

// Expects at least one word, because an empty group would match at word boundaries. The match also
// takes one comma or semicolon and the white space after the filler: "I, um, think" becomes "I,
// think".
QRegularExpression makeRegex(const QStringList& words) {
    QStringList sorted = words;
    // Puts longer entries first, so that one beginning with a shorter entry is tried before it.
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        return TextChars::length(a) > TextChars::length(b);
    });
    QStringList escaped;
    for (const QString& word : sorted) escaped.append(QRegularExpression::escape(word));
    QRegularExpression regex(QStringLiteral("\\b(") + escaped.join(QLatin1Char('|')) + QStringLiteral(")\\b[,;]?\\s*"),
                             QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    regex.optimize();
    return regex;
}

const QRegularExpression& universalRegex() {
    static const QRegularExpression regex = makeRegex(universalFillers());
    return regex;
}

const QHash<QString, QRegularExpression>& languageRegexes() {
    static const QHash<QString, QRegularExpression> table = [] {
        QHash<QString, QStringList> words = languageFillers();
        // Adds to a local copy of the table and creates the missing entries: French ends up with
        // bah, ben, um, er and em, the other three languages with the shared words alone.
        for (const QString& code : hesitationLanguages()) words[code] += sharedHesitations();
        QHash<QString, QRegularExpression> regexes;
        for (auto it = words.cbegin(); it != words.cend(); ++it) regexes.insert(it.key(), makeRegex(it.value()));
        return regexes;
    }();
    return table;
}

QString tidy(const QString& text) {
    static const QRegularExpression blanks = TextChars::compiledPattern(QStringLiteral("[ \\t]+"));
    static const QRegularExpression beforeMark = TextChars::compiledPattern(QStringLiteral("\\s+([,.])"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString result = text;
    result.replace(blanks, QStringLiteral(" "));
    // Closes the gap before a mark: "yes um." has become "yes ." and ends as "yes.".
    result.replace(beforeMark, QStringLiteral("\\1"));
    result = TextChars::trimmedWhitespaceAndNewlines(result);
    static const QString leadingMarks = QStringLiteral(",.!?;:");
    // A filler at the start can leave its mark behind: "Um. so yes" arrives as ". so yes", loses
    // the full stop and the blank, and ends as "So yes".
    while (!result.isEmpty() && leadingMarks.contains(result.at(0))) {
        result.remove(0, 1);
        result = TextChars::trimmedHorizontalWhitespace(result);
    }
    if (!result.isEmpty()) {
        // Only the first eight code units are split, as just the first character is needed. The
        // rest is cut by that character's old size, because its uppercase form may be longer.
        const QStringList chars = TextChars::graphemes(result.left(8));
        const QString first = chars.isEmpty() ? QString() : chars.first();
        if (TextChars::isLetter(first) && TextChars::isLowercase(first))
            result = first.toUpper() + result.mid(first.size());
    }
    return result;
}

Result strip(const QString& text, const std::optional<QString>& languageCode) {
    if (text.isEmpty()) return {text, {}};
    QStringList removed;
    QString working = recordAndRemove(text, universalRegex(), removed);
    if (languageCode) {
        // The whole code must match a key, in any letter case; a code without an entry gets the
        // universal pass alone.
        const auto it = languageRegexes().constFind(languageCode->toLower());
        // Language fillers are recorded after the universal ones, so the list need not follow the
        // text: "um so uh yes" in English gives uh, then um.
        if (it != languageRegexes().constEnd()) working = recordAndRemove(working, it.value(), removed);
    }
    if (removed.isEmpty()) return {text, {}};
    const QString tidied = tidy(working);
    const int before = TextChars::length(TextChars::trimmedWhitespaceAndNewlines(text));
    const int after = TextChars::length(TextChars::trimmedWhitespaceAndNewlines(tidied));
    // Keeps a dictation of fillers from vanishing: "Umm" would leave nothing and "Uh, I" a single
    // character, so both come back whole with an empty removal list.
    if (after <= 1 && before >= 1) return {text, {}};
    return {tidied, removed};
}

}  // namespace FillerStripper
