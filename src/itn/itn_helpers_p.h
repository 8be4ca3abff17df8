#pragma once

// Private to MurmelaITN: the small pieces the English and French number
// readers and rules share. Word tables built from literals, word tests at an
// index, measure-unit lists, and the readings that are the same in both
// languages once the language's own words are named.

#include "itn/french_number_parser.h"
#include "itn/itn_types.h"
#include "itn/number_parser.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace itn::detail {

// A table of UTF-8 keys.
template <typename T>
QHash<QString, T> table(std::initializer_list<std::pair<const char*, T>> entries) {
    QHash<QString, T> result;
    result.reserve(int(entries.size()));
    for (const auto& [key, value] : entries) result.insert(QString::fromUtf8(key), value);
    return result;
}

// A table of UTF-8 keys and texts.
inline QHash<QString, QString> textTable(std::initializer_list<std::pair<const char*, const char*>> entries) {
    QHash<QString, QString> result;
    result.reserve(int(entries.size()));
    for (const auto& [key, value] : entries) result.insert(QString::fromUtf8(key), QString::fromUtf8(value));
    return result;
}

inline QSet<QString> wordSet(std::initializer_list<const char*> entries) {
    QSet<QString> result;
    for (const char* key : entries) result.insert(QString::fromUtf8(key));
    return result;
}

// Whether word `i` is there and is `expected`.
inline bool isWord(WordSpan words, std::size_t i, QStringView expected) {
    return i < words.size() && words[i] == expected;
}

inline bool isEither(WordSpan words, std::size_t i, QStringView a, QStringView b) {
    return isWord(words, i, a) || isWord(words, i, b);
}

// Whether the word before is a number already written in digits ("2" in
// "$2 million", "5" in "2.5 million"). A scale word right after one goes on
// that number: it stays a word ("$2 million" is already written) and is never
// read as a number of its own, which would give "$2 1000000".
inline bool isWrittenNumber(const std::optional<QString>& previousWord) {
    if (!previousWord || previousWord->isEmpty()) return false;
    for (QChar ch : *previousWord) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return false;
    }
    return true;
}

// A unit said in one or more words and the symbol it is written with.
struct MeasureUnit {
    std::vector<QString> words;
    QString symbol;
};

// Each entry is the unit's words, separated by blanks, and its symbol. Longer
// phrases go before the shorter ones they begin with.
inline std::vector<MeasureUnit> measureUnitList(std::span<const std::pair<const char*, const char*>> entries) {
    std::vector<MeasureUnit> result;
    for (const auto& [words, symbol] : entries) {
        MeasureUnit unit;
        for (const QString& w : QString::fromUtf8(words).split(QLatin1Char(' '))) unit.words.push_back(w);
        unit.symbol = QString::fromUtf8(symbol);
        result.push_back(std::move(unit));
    }
    return result;
}

// The first unit of `units` the words begin with.
inline std::optional<NumberParser::Unit> matchMeasureUnit(const std::vector<MeasureUnit>& units, WordSpan words) {
    for (const MeasureUnit& unit : units) {
        if (unit.words.size() > words.size()) continue;
        bool equal = true;
        for (std::size_t k = 0; k < unit.words.size() && equal; ++k) equal = words[k] == unit.words[k];
        if (equal) return NumberParser::Unit{unit.symbol, int(unit.words.size())};
    }
    return std::nullopt;
}

// A written day number split into its leading digits and what follows them
// ("21st": 21 and "st"); none when it does not begin with digits.
struct DayDigits {
    std::int64_t value = 0;
    QString suffix;  // lower-case
};

inline std::optional<DayDigits> splitDayNumber(const QString& word) {
    if (word.isEmpty() || !word.at(0).isNumber()) return std::nullopt;
    const QString lower = word.toLower();
    qsizetype run = 0;
    while (run < lower.size() && lower.at(run).isNumber()) ++run;
    if (run == 0) return std::nullopt;
    bool ok = false;
    const std::int64_t value = lower.left(run).toLongLong(&ok);
    if (!ok) return std::nullopt;
    return DayDigits{value, lower.mid(run)};
}

// An amount with an optional sign word before it (`negative`: the first word
// is the language's sign word): a scaled amount ("2.5 million"), else a
// decimal or whole number.
template <typename Parser>
std::optional<NumberParser::SignedAmount> readSignedAmount(const Parser& parser, WordSpan words, bool negative) {
    const WordSpan rest = negative ? words.subspan(1) : words;
    const QString prefix = negative ? QStringLiteral("-") : QString();
    const int extra = negative ? 1 : 0;
    if (const auto s = parser.parseScaledAmount(rest))
        return NumberParser::SignedAmount{prefix + s->text, s->consumed + extra, false, true, negative, std::nullopt};
    if (const auto d = parser.parseDecimal(rest, false)) {
        std::optional<std::int64_t> intValue = d->intValue;
        if (intValue && negative) intValue = -*intValue;
        return NumberParser::SignedAmount{prefix + d->text, d->consumed + extra, d->isDecimal, false, negative,
                                          intValue};
    }
    return std::nullopt;
}

// The amount a currency rule reads: a spoken one, else a number written in
// digits.
inline std::optional<Amount> spokenOrWrittenAmount(const std::optional<NumberParser::SignedAmount>& spoken,
                                                   WordSpan words) {
    if (spoken)
        return Amount{spoken->text, spoken->consumed, spoken->isDecimal, spoken->hasScale, spoken->intValue, false};
    return Amount::fromDigitWord(words);
}

// A year from word `k` on, when one stands there; `k` then moves past it.
template <typename Parser>
std::optional<std::int64_t> readYearAt(const Parser& parser, WordSpan words, std::size_t& k) {
    if (k >= words.size()) return std::nullopt;
    const auto y = parser.parseYear(words.subspan(k));
    if (!y) return std::nullopt;
    k += std::size_t(y->consumed);
    return y->value;
}

// The cents after a currency word: an optional `connector` ("and"), a number
// below 100, then the end of the words or a subunit word.
template <typename Parser, typename IsSubunit>
std::optional<CentsReading> readCents(const Parser& parser, WordSpan words, std::size_t j, QStringView connector,
                               IsSubunit isSubunit) {
    if (isWord(words, j, connector)) ++j;
    if (j >= words.size()) return std::nullopt;
    const auto r = parser.parseCardinal(words.subspan(j), false);
    if (!r || r->value >= 100) return std::nullopt;
    const std::size_t k = j + std::size_t(r->consumed);
    if (k >= words.size()) return CentsReading{r->value, k};
    if (isSubunit(words[k])) return CentsReading{r->value, k + 1};
    return std::nullopt;
}

// A measure: the amount `a` read at the start of the words, then a unit.
template <typename Parser>
std::optional<RuleMatch> measureAfter(const Parser& parser, WordSpan words,
                                      const std::optional<NumberParser::SignedAmount>& a) {
    if (!a || std::size_t(a->consumed) >= words.size()) return std::nullopt;
    const auto m = parser.matchUnit(words.subspan(std::size_t(a->consumed)));
    if (!m) return std::nullopt;
    return RuleMatch{a->consumed + m->wordCount, a->text + QLatin1Char(' ') + m->symbol};
}

// The numerator of a spoken fraction: an article (one of `articles`) standing
// for 1, else a cardinal.
struct Numerator {
    std::int64_t value = 0;
    std::size_t next = 0;
    bool article = false;
    bool singleOne = false;  // the single word for 1 ("one")
};

template <typename Parser>
std::optional<Numerator> readNumerator(const Parser& parser, WordSpan words, QStringView article,
                                       QStringView otherArticle) {
    if (isEither(words, 0, article, otherArticle)) return Numerator{1, 1, true, false};
    const auto c = parser.parseCardinal(words, false);
    if (!c) return std::nullopt;
    return Numerator{c->value, std::size_t(c->consumed), false, c->value == 1 && c->consumed == 1};
}

}  // namespace itn::detail
