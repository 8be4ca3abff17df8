#pragma once

// Small helpers shared by the normaliser tests.

#include "itn/inverse_text_normalizer.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace itn {

inline void PrintTo(const ITNChange& change, std::ostream* os) {
    *os << "(" << change.rule.toStdString() << ", \"" << change.original.toStdString() << "\", \""
        << change.replacement.toStdString() << "\")";
}

}  // namespace itn

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace itn_test {

// Lower-case words of a phrase, split at blanks, kept alive for a WordSpan.
struct Words {
    explicit Words(const char* phrase) {
        const QString text = QString::fromUtf8(phrase);
        if (!text.isEmpty()) list = text.split(QLatin1Char(' '));
    }
    itn::WordSpan span() const { return itn::WordSpan(list.data(), std::size_t(list.size())); }
    QStringList list;
};

struct Case {
    const char* input;
    const char* expected;
};

inline QString normalized(const char* input, const char* code) {
    return itn::InverseTextNormalizer::normalize(QString::fromUtf8(input), QString::fromLatin1(code)).text;
}

inline void expectAll(const std::vector<Case>& cases, const char* code) {
    for (const Case& c : cases) {
        EXPECT_EQ(normalized(c.input, code), QString::fromUtf8(c.expected))
            << "input: " << c.input << " (" << code << ")";
    }
}

// Each input gives its expected text, and normalising that text again
// changes nothing: an engine that already writes digits hands over exactly
// such a text.
inline void expectStable(const std::vector<Case>& cases, const char* code) {
    for (const Case& c : cases) {
        const QString once = normalized(c.input, code);
        EXPECT_EQ(once, QString::fromUtf8(c.expected)) << "input: " << c.input << " (" << code << ")";
        const QByteArray onceUtf8 = once.toUtf8();
        EXPECT_EQ(normalized(onceUtf8.constData(), code), once)
            << "normalised again: " << onceUtf8.constData() << " (" << code << ")";
    }
}

}  // namespace itn_test
