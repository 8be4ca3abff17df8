/*
 * Steers where word wrapping may break a text by inserting invisible characters: zero-width spaces
 * permit a break inside long words, word joiners forbid one after a path's slash. Both stay in the
 * resulting string, so text copied from a label has to pass through withoutBreaks.
 */
#include "ui/kit/wrapping_label.h"

#include <QLabel>

namespace kit {

namespace {
constexpr QChar kZeroWidthSpace(0x200B);
constexpr QChar kWordJoiner(0x2060);
constexpr int kChunk = 8;
}  // namespace

QString breakAnywhere(const QString& text, int longest) {
    QString out;
    out.reserve(text.size() + text.size() / kChunk);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && !text.at(end).isSpace() && text.at(end) != kZeroWidthSpace) ++end;
        const QStringView word = QStringView(text).mid(start, end - start);
        if (word.size() > longest) {
            // A word of 30 characters gets breaks after its 8th, 16th and 24th. A break that would
            // split a surrogate pair is left out, not moved, and none follows the last character.
            for (qsizetype i = 0; i < word.size(); ++i) {
                out += word.at(i);
                // Never between the halves of a surrogate pair.
                if ((i + 1) % kChunk == 0 && i + 1 < word.size() && !word.at(i).isHighSurrogate())
                    out += kZeroWidthSpace;
            }
        } else {
            out += word;
        }
        if (end < text.size()) out += text.at(end);
        // The separator at `end` is copied already, so the next word starts behind it; at the end
        // of the text this passes size() and stops the loop.
        start = end + 1;
    }
    return out;
}

QLabel* makeWrappingLabel(const QString& text, QWidget* parent, const QString& name) {
    auto* label = new QLabel(breakAnywhere(text), parent);
    label->setWordWrap(true);
    // Keeps Qt from taking a text that looks like markup for rich text.
    label->setTextFormat(Qt::PlainText);
    if (!name.isEmpty()) label->setObjectName(name);
    return label;
}

QString keepPathsWhole(const QString& text) {
    QString out;
    out.reserve(text.size() + 8);
    bool inPath = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A path starts a word with "~/" or "/".
        const bool wordStart = i == 0 || text.at(i - 1).isSpace() || text.at(i - 1) == QLatin1Char('(');
        // Decided only where a word starts and kept until the next space: "~/a/b" is a path, while
        // the slash in "and/or" gets no joiner.
        if (wordStart) inPath = c == QLatin1Char('/') || (c == QLatin1Char('~') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('/'));
        if (c.isSpace()) inPath = false;
        out += c;
        if (inPath && c == QLatin1Char('/') && i + 1 < text.size() && !text.at(i + 1).isSpace() && text.at(i + 1) != kZeroWidthSpace)
            out += kWordJoiner;
    }
    return out;
}

QString withoutBreaks(const QString& text) {
    QString out = text;
    out.remove(kZeroWidthSpace);
    out.remove(kWordJoiner);
    return out;
}

}  // namespace kit
