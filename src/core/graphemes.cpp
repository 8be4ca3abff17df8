#include "core/graphemes.h"

namespace Graphemes {

namespace {

// Whether every character of the text is one UTF-16 unit: ASCII without a
// carriage return (CR LF is one character).
bool oneUnitPerCharacter(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x7F || c == QLatin1Char('\r')) return false;
    return true;
}

// The end of the first `count` characters (the text's size when it has no more).
qsizetype prefixEnd(const QString& text, int count) {
    if (count <= 0) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int seen = 0; seen < count; ++seen) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1) return text.size();
        end = next;
    }
    return end;
}

// The start of the last `count` characters (0 when it has no more).
qsizetype suffixStart(const QString& text, int count) {
    if (count <= 0) return text.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype start = text.size();
    for (int seen = 0; seen < count; ++seen) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous == -1) return 0;
        start = previous;
    }
    return start;
}

}  // namespace

int count(const QString& text) {
    if (oneUnitPerCharacter(text)) return int(text.size());
    int characters = 0;
    forEach(text, [&characters](qsizetype, qsizetype) { ++characters; });
    return characters;
}

QStringList split(const QString& text) {
    QStringList characters;
    if (oneUnitPerCharacter(text)) {
        characters.reserve(text.size());
        for (const QChar c : text) characters.append(QString(c));
        return characters;
    }
    forEach(text, [&](qsizetype start, qsizetype end) { characters.append(text.mid(start, end - start)); });
    return characters;
}

QString prefix(const QString& text, int count) { return text.left(prefixEnd(text, count)); }

QString suffix(const QString& text, int count) { return text.mid(suffixStart(text, count)); }

QString first(const QString& text) { return prefix(text, 1); }

QString last(const QString& text) { return suffix(text, 1); }

qsizetype Cursor::end(qsizetype start) {
    const qsizetype size = text_.size();
    if (start >= size) return size;
    const char16_t unit = text_.at(start).unicode();
    if (unit < 0x80 && unit != u'\r' && (start + 1 >= size || text_.at(start + 1).unicode() < 0x80)) return start + 1;
    if (!finder_) finder_.emplace(QTextBoundaryFinder::Grapheme, text_);
    finder_->setPosition(start);
    const qsizetype boundary = finder_->toNextBoundary();
    return boundary > start ? boundary : start + 1;
}

}  // namespace Graphemes
