#include "system/injection/caret_context.h"

#include "core/graphemes.h"
#include "text/text_chars.h"

#include "platform/accessibility.h"

#include <QSet>
#include <QStringList>

#include <unicode/uchar.h>

#include <algorithm>

namespace {

// At most this many units are read on each side of the caret, whatever the size of the document.
constexpr int kWindow = 64;
// Each accessibility query gives up after this long.
constexpr std::chrono::milliseconds kMessagingTimeout(100);

const QSet<QString>& sentenceEndingMarks() {
    static const QSet<QString> marks{QStringLiteral("."), QStringLiteral("!"), QStringLiteral("?"),
                                     QStringLiteral("\u2026")};
    return marks;
}

// Skipped before judging a sentence start: ‘He said “stop.”’ ends a sentence.
const QSet<QString>& closingMarks() {
    static const QSet<QString> marks{QStringLiteral(")"),      QStringLiteral("]"),      QStringLiteral("}"),
                                     QStringLiteral("\u00BB"), QStringLiteral("\""),     QStringLiteral("'"),
                                     QStringLiteral("\u201D"), QStringLiteral("\u2019")};
    return marks;
}

// Blanks and tabs, not line breaks.
bool isBlank(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QString trimmedBlanks(const QString& text) {
    qsizetype start = 0, end = text.size();
    while (start < end && isBlank(text.at(start))) ++start;
    while (end > start && isBlank(text.at(end - 1))) --end;
    return text.mid(start, end - start);
}

}  // namespace

bool CaretContext::isSentenceStart(const QString& textBeforeCaret) {
    QString line = trimmedBlanks(textBeforeCaret.split(QLatin1Char('\n')).last());
    if (line.isEmpty()) return true;
    for (QString last = Graphemes::last(line); closingMarks().contains(last); last = Graphemes::last(line)) {
        line.chop(last.size());
        if (line.isEmpty()) return true;
    }
    return sentenceEndingMarks().contains(Graphemes::last(line));
}

bool CaretContext::isWordBefore(const QString& textBeforeCaret) {
    const QString last = Graphemes::last(textBeforeCaret);
    if (last.isEmpty()) return false;
    const QChar c = last.at(0);
    if (c.isSpace() || c.category() == QChar::Punctuation_Open || c.category() == QChar::Punctuation_InitialQuote ||
        c == QChar(0x00BF) || c == QChar(0x00A1))  // ¿ ¡
        return false;
    // A straight quote opens when a blank, a line start or another opening mark is before it.
    if (c == QLatin1Char('"') || c == QLatin1Char('\'')) return isWordBefore(textBeforeCaret.chopped(last.size()));
    return true;
}

QString CaretContext::spacedBefore(const QString& text) const {
    if (!followsWord || text.isEmpty()) return text;
    const QChar first = text.at(0);
    if (first.isSpace()) return text;
    // Marks that close or end something attach to the word; opening marks,
    // dashes, a straight double quote (which opens more often than not at the
    // start of a dictation), symbols and words stand apart.
    static const QString attaching = QStringLiteral(".,;:!?\u2026'%\u2030");
    const bool attaches = first.category() == QChar::Punctuation_Close ||
                          first.category() == QChar::Punctuation_FinalQuote || attaching.contains(first);
    return attaches ? text : QLatin1Char(' ') + text;
}

bool CaretContext::hasLineRest(const QString& textAfterCaret) {
    return !trimmedBlanks(textAfterCaret.split(QLatin1Char('\n')).first()).isEmpty();
}

std::optional<CaretContext> CaretContext::capture(AccessibleText& element) {
    const std::optional<AccessibleText::Range> caret = element.selectedTextRange();
    if (!caret || caret->length != 0 || caret->location < 0) return std::nullopt;
    const int location = caret->location;
    const std::optional<int> total = element.numberOfCharacters();

    QString before;
    if (location > 0) {
        const int n = std::min(location, kWindow);
        const std::optional<QString> read = element.stringForRange(location - n, n);
        if (!read) return std::nullopt;
        before = *read;
    }

    QString after;
    const int remaining = total ? *total - location : kWindow;
    if (remaining > 0) after = element.stringForRange(location, std::min(remaining, kWindow)).value_or(QString());

    return CaretContext{isSentenceStart(before), hasLineRest(after), isWordBefore(before)};
}

std::optional<CaretContext> CaretContext::capture() {
    std::unique_ptr<AccessibleText> element = Accessibility::focusedTextElement(kMessagingTimeout);
    if (!element) return std::nullopt;
    return capture(*element);
}

bool containsEmoji(const QString& text) { return TextChars::containsEmoji(text); }
