#include "text/voice_command_service.h"

#include "text/text_chars.h"
#include "text/voice_command_registry.h"

#include <QRegularExpression>

#include <vector>

namespace VoiceCommandService {

namespace {

QString fold(const QString& grapheme) {
    if (grapheme.size() == 1 && grapheme.at(0).unicode() < 0x80) return grapheme.toLower();
    const QString decomposed = grapheme.normalized(QString::NormalizationForm_D);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        stripped.append(c);
    }
    return stripped.toCaseFolded();
}

// A text cut into characters together with its case- and diacritic-folded
// form, and the way back from folded positions to characters.
struct FoldedText {
    QStringList characters;
    QString folded;
    std::vector<int> unitToCharacter;  // -1 inside a character's folded form
    std::vector<int> characterToUnit;

    explicit FoldedText(const QString& text) : characters(TextChars::graphemes(text)) {
        characterToUnit.reserve(size_t(characters.size()) + 1);
        unitToCharacter.reserve(size_t(text.size()) + 1);
        for (int i = 0; i < characters.size(); ++i) {
            characterToUnit.push_back(int(folded.size()));
            const QString f = fold(characters.at(i));
            for (qsizetype u = 0; u < f.size(); ++u) unitToCharacter.push_back(u == 0 ? i : -1);
            folded += f;
        }
        characterToUnit.push_back(int(folded.size()));
        unitToCharacter.push_back(int(characters.size()));
    }
};

// The folded form of a whole text: the concatenation of its characters' folded forms.
QString foldAll(const QString& text) {
    bool ascii = true;
    for (QChar c : text)
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return text.toLower();
    return fold(text);
}

bool isSign(const QString& c) {
    static const QString signs = QStringLiteral(".,;:!?");
    return c.size() == 1 && signs.contains(c.at(0));
}

bool isMarker(const QString& c) {
    return c.size() == 1 && (c.at(0) == kLineBreakMarker || c.at(0) == kParagraphBreakMarker);
}

bool isSpace(const QString& c) {
    return c.size() == 1 && c.at(0) == QLatin1Char(' ');
}

QString insertFor(const QString& replacement) {
    if (replacement == QLatin1String("\n")) return QString(kLineBreakMarker);
    if (replacement == QLatin1String("\n\n")) return QString(kParagraphBreakMarker);
    return replacement;
}

}  // namespace

Spacing punctuationSpacing(const QString& replacement) {
    const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(replacement);
    if (trimmed == QLatin1String("(")) return {false, true};
    if (trimmed == QLatin1String(")")) return {true, false};
    return {true, true};
}

QString replacePhrase(const QString& phrase, const QString& insert, const QString& text, Spacing spacing) {
    const QString needle = foldAll(phrase);
    if (needle.isEmpty() || text.isEmpty()) return text;
    if (!foldAll(text).contains(needle)) return text;
    QString current = text;
    FoldedText state(current);
    qsizetype from = 0;
    const QString insertTrimmed = TextChars::trimmedHorizontalWhitespace(insert);
    const bool singleSign = (spacing.absorbBefore || spacing.absorbAfter) && TextChars::length(insertTrimmed) == 1;
    while (from < state.folded.size()) {
        const qsizetype at = state.folded.indexOf(needle, from);
        if (at < 0) break;
        const int first = state.unitToCharacter[size_t(at)];
        const int last = state.unitToCharacter[size_t(at + needle.size())];
        const QStringList& chars = state.characters;
        const int count = int(chars.size());
        const bool boundedBefore = first == 0 || (first > 0 && !TextChars::isLetter(chars.at(first - 1)));
        const bool boundedAfter = last >= 0 && (last >= count || !TextChars::isLetter(chars.at(last)));
        if (first < 0 || last < 0 || !boundedBefore || !boundedAfter) {
            from = at + needle.size();
            continue;
        }
        int start = first;
        int end = last;
        if (spacing.absorbBefore)
            while (start > 0 && isSpace(chars.at(start - 1))) --start;
        if (spacing.absorbAfter)
            while (end < count && isSpace(chars.at(end))) ++end;
        QString inserted = insert;
        if (singleSign) {
            const QString sign = insertTrimmed;
            bool decided = false;
            if (start > 0) {
                const QString& p = chars.at(start - 1);
                if (!TextChars::isLetterOrNumber(p) && !TextChars::isWhiteSpace(p)) {
                    if (p == sign) inserted = (insert.endsWith(QLatin1Char(' ')) && end < count) ? QStringLiteral(" ") : QString();
                    decided = true;
                }
            }
            if (!decided && end < count) {
                const QString& n = chars.at(end);
                if (!TextChars::isLetterOrNumber(n) && !TextChars::isWhiteSpace(n) && n == sign)
                    inserted = insert.startsWith(QLatin1Char(' ')) ? QStringLiteral(" ") : QString();
            }
        }
        QString rebuilt;
        for (int i = 0; i < start; ++i) rebuilt += chars.at(i);
        rebuilt += inserted;
        for (int i = end; i < count; ++i) rebuilt += chars.at(i);
        const int resume = start + TextChars::length(inserted);
        current = rebuilt;
        state = FoldedText(current);
        if (resume >= int(state.characterToUnit.size())) break;
        from = state.characterToUnit[size_t(resume)];
    }
    return current;
}

QString cleanUpEmojiPunctuation(const QString& text) {
    const QStringList chars = TextChars::graphemes(text);
    const int n = int(chars.size());
    std::vector<bool> emoji(size_t(n), false);
    bool any = false;
    for (int i = 0; i < n; ++i) {
        emoji[size_t(i)] = TextChars::containsEmoji(chars.at(i));
        any = any || emoji[size_t(i)];
    }
    if (!any) return text;
    std::vector<bool> marked(size_t(n), false);
    for (int i = 0; i < n; ++i) {
        if (!emoji[size_t(i)]) continue;
        int j = i + 1;
        while (j < n && isSpace(chars.at(j))) ++j;
        if (j < n && isSign(chars.at(j))) {
            int k = j + 1;
            while (k < n && isSpace(chars.at(k))) ++k;
            if (k >= n || isMarker(chars.at(k)) || emoji[size_t(k)])
                for (int m = i + 1; m <= j; ++m) marked[size_t(m)] = true;
        }
        if (i == 0) continue;
        int q = i - 1;
        while (q >= 0 && isSpace(chars.at(q))) --q;
        if (q < 0 || !isSign(chars.at(q))) continue;
        int b = q - 1;
        while (b >= 0 && isSpace(chars.at(b))) --b;
        if (b < 0) {
            for (int m = 0; m < i; ++m) marked[size_t(m)] = true;
        } else if (emoji[size_t(b)] || TextChars::isLetter(chars.at(b)) || TextChars::isNumber(chars.at(b))) {
            marked[size_t(q)] = true;
            for (int m = q + 2; m < i; ++m) marked[size_t(m)] = true;
        }
    }
    QString result;
    for (int i = 0; i < n; ++i)
        if (!marked[size_t(i)]) result += chars.at(i);
    if (!TextChars::containsLetterOrDigit(result) && TextChars::containsEmoji(result)) {
        QString kept;
        for (const QString& c : TextChars::graphemes(result))
            if (isSpace(c) || TextChars::containsEmoji(c)) kept += c;
        return TextChars::trimmedHorizontalWhitespace(kept);
    }
    return result;
}

QString cleanUpPunctuation(const QString& text) {
    static const QString triggers = QStringLiteral("():;/-");
    bool triggered = false;
    for (QChar c : text)
        if (triggers.contains(c)) {
            triggered = true;
            break;
        }
    if (!triggered) return text;
    struct Replacement {
        QRegularExpression pattern;
        QString with;
    };
    const auto options = QRegularExpression::UseUnicodePropertiesOption;
    static const Replacement replacements[] = {
        {QRegularExpression(QStringLiteral("\\(\\s*[,;.]+\\s*"), options), QStringLiteral("(")},
        {QRegularExpression(QStringLiteral("[,;]+\\s*(?=\\()"), options), QStringLiteral(" ")},
        {QRegularExpression(QStringLiteral("\\s*[,;]+\\s*\\)"), options), QStringLiteral(")")},
        {QRegularExpression(QStringLiteral("[.]+\\s*(?=[:;])"), options), QString()},
        {QRegularExpression(QStringLiteral("([:;])\\s*[.,]+\\s*"), options), QStringLiteral("\\1 ")},
        {QRegularExpression(QStringLiteral("[,;]+\\s*(?= - )"), options), QString()},
        {QRegularExpression(QStringLiteral("(?<= - )[,;]+\\s*"), options), QString()},
        {QRegularExpression(QStringLiteral("[ \\t]{2,}"), options), QStringLiteral(" ")},
        {QRegularExpression(QStringLiteral("[ \\t]+(?=[,.])"), options), QString()},
    };
    QString result = text;
    for (const Replacement& replacement : replacements) result.replace(replacement.pattern, replacement.with);
    return TextChars::trimmedHorizontalWhitespace(result);
}

QList<Segment> process(const QString& text) {
    return process(text, VoiceCommandRegistry::shared());
}

QList<Segment> process(const QString& text, const VoiceCommandRegistry& registry) {
    if (text.isEmpty()) return {Segment{}};
    return process(text, registry.activeCommands());
}

QList<Segment> process(const QString& text, const QList<ActiveVoiceCommand>& activeCommands) {
    if (text.isEmpty()) return {Segment{}};
    QString working = text;
    QString folded = foldAll(working);
    for (const ActiveVoiceCommand& entry : activeCommands) {
        // Most phrases are not in the text: a look at the folded text spares the full search.
        const QString needle = foldAll(entry.phrase);
        if (needle.isEmpty() || !folded.contains(needle)) continue;
        const QString insert = insertFor(entry.replacement);
        const Spacing spacing =
            entry.category == VoiceCommandCategory::punctuation ? punctuationSpacing(entry.replacement) : Spacing{};
        const QString replaced = replacePhrase(entry.phrase, insert, working, spacing);
        if (replaced != working) {
            working = replaced;
            folded = foldAll(working);
        }
    }
    working = cleanUpEmojiPunctuation(working);
    working = cleanUpPunctuation(working);

    const auto options = QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression afterLine(QStringLiteral("\\x{1E}\\s*[,;.]+\\s*"), options);
    static const QRegularExpression beforeLine(QStringLiteral("\\s*[,;]+\\s*\\x{1E}"), options);
    static const QRegularExpression afterParagraph(QStringLiteral("\\x{1D}\\s*[,;.]+\\s*"), options);
    static const QRegularExpression beforeParagraph(QStringLiteral("\\s*[,;]+\\s*\\x{1D}"), options);
    working.replace(afterLine, QString(kLineBreakMarker) + QLatin1Char(' '));
    working.replace(beforeLine, QStringLiteral(" ") + kLineBreakMarker);
    working.replace(afterParagraph, QString(kParagraphBreakMarker) + QLatin1Char(' '));
    working.replace(beforeParagraph, QStringLiteral(" ") + kParagraphBreakMarker);

    QList<Segment> segments;
    QStringView rest(working);
    while (!rest.isEmpty()) {
        const qsizetype line = rest.indexOf(kLineBreakMarker);
        const qsizetype paragraph = rest.indexOf(kParagraphBreakMarker);
        if (line < 0 && paragraph < 0) {
            segments.append({TextChars::trimmedHorizontalWhitespace(rest.toString()), Segment::BreakType::none});
            break;
        }
        const bool lineFirst = paragraph < 0 || (line >= 0 && line < paragraph);
        const qsizetype at = lineFirst ? line : paragraph;
        segments.append({TextChars::trimmedHorizontalWhitespace(rest.left(at).toString()),
                         lineFirst ? Segment::BreakType::newline : Segment::BreakType::paragraph});
        rest = rest.mid(at + 1);
    }
    segments.removeIf([](const Segment& s) { return s.text.isEmpty() && s.breakAfter == Segment::BreakType::none; });
    return segments;
}

QString join(const QList<Segment>& segments) {
    QString result;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        result += segments.at(i).text;
        if (i + 1 == segments.size()) break;
        switch (segments.at(i).breakAfter) {
        case Segment::BreakType::none:
            result += QLatin1Char(' ');
            break;
        case Segment::BreakType::newline:
            result += QLatin1Char('\n');
            break;
        case Segment::BreakType::paragraph:
            result += QStringLiteral("\n\n");
            break;
        }
    }
    return result;
}

}  // namespace VoiceCommandService
