#pragma once

// The ten French rules. Each holds a FrenchNumberParser in `fr`, reads only
// the lower-case forms of its words and ignores the configuration; the amount
// rules look at the previous word only to tell "au moins deux" from a sign.

#include "itn/french_number_parser.h"
#include "itn/itn_types.h"

#include <optional>

namespace itn {

#define ITN_FRENCH_RULE(Kind) \
    ITN_RULE(Kind)            \
                              \
private:                      \
    FrenchNumberParser fr;    \
                              \
public:

class FrenchDateNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(date)
    std::optional<RuleMatch> parseDayMonthYear(WordSpan words) const;
    std::optional<RuleMatch> parseMonthYear(WordSpan words) const;
    static QString format(std::int64_t day, int month, std::optional<std::int64_t> year);
};

class FrenchTimeNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(time)
    struct Minutes {
        std::int64_t hour = 0;
        std::int64_t minutes = 0;
        std::size_t next = 0;
    };
    enum class Period { morning, afternoon };
    struct PeriodResult {
        Period period = Period::morning;
        std::size_t next = 0;
    };
    std::optional<Minutes> parseMinutes(WordSpan words, std::size_t at, std::int64_t hour) const;
    std::optional<PeriodResult> parsePeriod(WordSpan words, std::size_t at) const;
    static QString format(std::int64_t hour, std::int64_t minutes);
};

class FrenchCurrencyNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(currency)
    using Cents = CentsReading;
    std::optional<Cents> parseCents(WordSpan words, std::size_t at) const;
};

class FrenchPercentNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(percent)
};

class FrenchMeasureNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(measure)
};

class FrenchFractionNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(fraction)
};

class FrenchTelephoneNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(telephone)
    static constexpr std::size_t kDigits = 10;  // the one length the rule writes
    static QString groupInPairs(const QString& digits);
};

class FrenchDigitSequenceNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(digitSequence)
};

class FrenchOrdinalNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(ordinal)
    bool licensesFigures(WordSpan after) const;
};

class FrenchCardinalNormalizer : public ITNRule {
public:
    ITN_FRENCH_RULE(cardinal)
};

#undef ITN_FRENCH_RULE

namespace french {
const QHash<QString, int>& months();
QString monthName(int month);
}  // namespace french

}  // namespace itn
