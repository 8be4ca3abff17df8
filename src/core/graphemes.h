#pragma once

#include <QString>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <optional>

// User-perceived characters: the extended grapheme clusters of a text, as
// Unicode's boundary rules cut it (a letter with its combining marks, an
// emoji sequence joined by zero-width joiners, a flag's two regional
// indicators, CR LF are one character each). Positions are UTF-16 indexes.
// Every count, cut and walk over characters in the program goes through here.
namespace Graphemes {

// The number of characters.
int count(const QString& text);
// The characters in order.
QStringList split(const QString& text);
// The first `count` characters; the whole text when it has no more, nothing
// for a count of zero or less.
QString prefix(const QString& text, int count);
// The last `count` characters, likewise.
QString suffix(const QString& text, int count);
// The first character, and the last; nothing for an empty text.
QString first(const QString& text);
QString last(const QString& text);

// Calls visit(start, end) for each character in order, [start, end) its span.
template <class Visit>
void forEach(const QString& text, Visit&& visit) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end <= start) continue;
        visit(start, end);
        start = end;
    }
}

// A walk from character to character over one text that looks at the
// boundary rules only where the text is not plain ASCII. The text must
// outlive the cursor and stay unchanged.
class Cursor {
public:
    explicit Cursor(const QString& text) : text_(text) {}
    // The end of the character that starts at `start` (start + 1 at least;
    // the text's size at its end).
    qsizetype end(qsizetype start);

private:
    const QString& text_;
    std::optional<QTextBoundaryFinder> finder_;
};

}  // namespace Graphemes
