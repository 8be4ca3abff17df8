#pragma once

// The ten English rules. Each reads the lower-case forms of the words it is
// given from the first word on and returns how many words it used and the
// written form, or nothing.

#include "itn/itn_types.h"
#include "itn/number_parser.h"

#include <optional>

namespace itn {

class DateNormalizer : public ITNRule {
public:
    ITN_RULE(date)
    std::optional<RuleMatch> parseDayOfMonth(WordSpan w, ITNConfig::DateStyle style) const;
    // modalMay: the month word is a lower-case "may" as written, which is then
    // taken for the verb unless a written day ("5th"), "the", a spoken
    // ordinal day or a year follows. "first" and "second" alone are also the
    // adverb and the verb ("you may first ask"): they make a date only when
    // "may" comes after a preposition (afterPreposition: "on may first").
    std::optional<RuleMatch> parseMonthFirst(WordSpan w, ITNConfig::DateStyle style,
                                             bool modalMay = false, bool afterPreposition = false) const;
    static QString format(int month, std::int64_t day, std::optional<std::int64_t> year,
                          ITNConfig::DateStyle style);
};

class TimeNormalizer : public ITNRule {
public:
    ITN_RULE(time)
    std::optional<RuleMatch> parseQuarterOrHalf(WordSpan w) const;
    std::optional<RuleMatch> parseMinutesPastOrTo(WordSpan w) const;
};

class CurrencyNormalizer : public ITNRule {
public:
    ITN_RULE(currency)
    using Cents = CentsReading;
    std::optional<Cents> parseCents(WordSpan w, std::size_t at) const;
};

class PercentNormalizer : public ITNRule {
public:
    ITN_RULE(percent)
};

class MeasureNormalizer : public ITNRule {
public:
    ITN_RULE(measure)
};

class FractionNormalizer : public ITNRule {
public:
    ITN_RULE(fraction)
};

class TelephoneNormalizer : public ITNRule {
public:
    ITN_RULE(telephone)
    // The longest digit runs the rule writes: a national number with its
    // leading "1", a number after "plus" with its country code, and the ten
    // digits after a spoken country code.
    static constexpr std::size_t kLongestNational = 11;
    static constexpr std::size_t kLongestInternational = 13;
    static constexpr std::size_t kSubscriberDigits = 10;
    std::optional<RuleMatch> parseInternational(WordSpan w) const;
    // Ten digits as 3-3-4, seven as 3-4.
    static QString groupDigits(const QString& digits);
};

class DigitSequenceNormalizer : public ITNRule {
public:
    ITN_RULE(digitSequence)
};

class OrdinalNormalizer : public ITNRule {
public:
    ITN_RULE(ordinal)
};

class CardinalNormalizer : public ITNRule {
public:
    ITN_RULE(cardinal)
};

namespace english {
const QHash<QString, QString>& currencySymbols();
const QHash<QString, int>& months();
QString monthName(int month);
bool isTimeZone(const QString& word);
}  // namespace english

}  // namespace itn
