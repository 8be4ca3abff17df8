#pragma once

// Reads spoken English numbers from a run of lower-case words. Every result
// says how many words it used from the start of the list (or from the given
// index); an absent result means no number of that shape starts there.

#include <QHash>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace itn {

using WordSpan = std::span<const QString>;

struct NumberParser {
    struct Value {
        std::int64_t value = 0;
        int consumed = 0;
    };
    struct Text {
        QString text;
        int consumed = 0;
    };
    struct Decimal {
        QString text;
        int consumed = 0;
        bool isDecimal = false;
        std::optional<std::int64_t> intValue;
    };
    struct SignedAmount {
        QString text;
        int consumed = 0;
        bool isDecimal = false;
        bool hasScale = false;
        bool isNegative = false;
        std::optional<std::int64_t> intValue;
    };
    struct Unit {
        QString symbol;
        int wordCount = 0;
    };
    struct DigitSequence {
        QString digits;
        int consumed = 0;
    };

    bool isNumberWord(const QString& word) const;
    std::optional<Value> parseCardinal(WordSpan words, bool hundredsOnly) const;
    std::optional<Value> parseOrdinal(WordSpan words) const;
    std::optional<std::int64_t> parseDayNumber(const QString& word) const;
    std::optional<std::int64_t> yearPrefixValue(const QString& word) const;
    std::optional<Value> parseSpokenYear(WordSpan words) const;
    std::optional<Value> parseYear(WordSpan words) const;
    std::optional<Text> parseDecade(WordSpan words) const;
    std::optional<Text> parseMeridiem(WordSpan words, std::size_t at) const;
    std::optional<int> digitValue(const QString& word) const;
    // Reading stops once more than stopAfter digits are read: a caller that
    // accepts no more than that many needs no more, and a long run of number
    // words is then not read again in full at each of its words.
    DigitSequence parseDigitSequence(WordSpan words, std::size_t from,
                                     std::size_t stopAfter = std::numeric_limits<std::size_t>::max()) const;
    std::optional<Decimal> parseDecimal(WordSpan words, bool hundredsOnly) const;
    std::optional<Text> parseScaledAmount(WordSpan words) const;
    std::optional<SignedAmount> parseSignedAmount(WordSpan words) const;
    std::optional<Unit> matchUnit(WordSpan words) const;
    QString writtenOrdinal(std::int64_t n) const;
};

// Tables shared with the English rules.
namespace english {
const QHash<QString, int>& units();
const QHash<QString, int>& teens();
const QHash<QString, int>& tens();
const QHash<QString, std::int64_t>& scales();
const QHash<QString, int>& ordinalWords();
const QHash<QString, int>& tensOrdinalWords();
const QHash<QString, std::int64_t>& scaleOrdinalWords();
const QHash<QString, int>& decadeWords();
const QHash<QString, std::int64_t>& cardinalWords();
bool isLargeScaleWord(const QString& word);
bool isZeroWord(const QString& word);
bool isNegativeWord(const QString& word);
}  // namespace english

// "%02d" of a non-negative value.
QString twoDigits(std::int64_t value);

}  // namespace itn
