#pragma once

// Reads spoken French numbers from a run of lower-case words, and the amount
// record that the currency rules of both languages work on.

#include "itn/number_parser.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

namespace itn {

struct Amount {
    QString text;
    int consumed = 0;
    bool isDecimal = false;
    bool hasScale = false;
    std::optional<std::int64_t> intValue;
    bool isWritten = false;

    // A number already written in digits (the first word only).
    static std::optional<Amount> fromDigitWord(WordSpan words);

    bool operator==(const Amount&) const = default;
};

struct FrenchNumberParser {
    struct Below {
        std::int64_t value = 0;
        std::size_t next = 0;
    };
    using Value = NumberParser::Value;
    using Decimal = NumberParser::Decimal;
    using Text = NumberParser::Text;
    using SignedAmount = NumberParser::SignedAmount;
    using Unit = NumberParser::Unit;
    using DigitSequence = NumberParser::DigitSequence;
    struct Ordinal {
        std::int64_t value = 0;
        int consumed = 0;
        bool feminine = false;
        bool plural = false;
    };
    struct Denominator {
        std::int64_t value = 0;
        int consumed = 0;
        bool plural = false;
    };

    static const QStringList& feminineFirstWords();
    static const QStringList& daySuffixes();

    std::optional<Below> parseBelow100(WordSpan words, std::size_t at) const;
    std::optional<Below> parseBelow1000(WordSpan words, std::size_t at) const;
    std::optional<Value> parseCardinal(WordSpan words, bool hundredsOnly) const;
    std::optional<Decimal> parseDecimal(WordSpan words, bool hundredsOnly) const;
    std::optional<Text> parseScaledAmount(WordSpan words) const;
    std::optional<SignedAmount> parseSignedAmount(WordSpan words) const;
    std::optional<Ordinal> parseOrdinal(WordSpan words) const;
    std::optional<Denominator> parseDenominator(WordSpan words, std::size_t at) const;
    // Reading stops once more than stopAfter digits are read: a caller that
    // accepts no more than that many needs no more, and a long run of number
    // words is then not read again in full at each of its words.
    DigitSequence parseDigitSequence(WordSpan words, std::size_t from,
                                     std::size_t stopAfter = std::numeric_limits<std::size_t>::max()) const;
    std::optional<std::int64_t> parseDayNumber(const QString& word) const;
    std::optional<Value> parseYear(WordSpan words) const;
    QString writtenOrdinal(std::int64_t n, bool feminine, bool plural) const;
    bool isNumberWord(const QString& word) const;
    std::optional<Unit> matchUnit(WordSpan words) const;
};

namespace french {
const QHash<QString, int>& units();
const QHash<QString, int>& teens();
const QHash<QString, int>& tens();
const QHash<QString, int>& regionalTens();
// units, teens, tens, regional tens, "vingt(s)" and "soixante" in one table
const QHash<QString, int>& below100Words();
const QHash<QString, std::int64_t>& scaleValues();
const QHash<QString, int>& fractionWords();
const QHash<QString, int>& ordinalWords();
const QHash<QString, int>& tensOrdinalWords();
const QHash<QString, std::int64_t>& scaleOrdinalWords();
bool isScaleWord(const QString& word);
bool isZeroWord(const QString& word);
bool isNegativeWord(const QString& word);
}  // namespace french

}  // namespace itn
