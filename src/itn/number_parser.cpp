/*
 * Reads English number words and turns them into values or written text. Word tables classify
 * single words, parseCardinal builds whole numbers from them, and the readers for ordinals, years,
 * decimals and scaled amounts put their own grammar around it. The readers that take a list of
 * words expect them in lower case and start at the first word, or at a given index. They return
 * what they read with the count of words used, so the caller knows where to go on, and none (or an
 * empty digit sequence) when nothing fits. No state is kept between calls; the tables are built
 * once and then only read.
 */
#include "itn/number_parser.h"

#include "itn/itn_helpers_p.h"

#include <vector>

namespace itn {

namespace {

using detail::isWord;
using detail::table;
using detail::wordSet;

bool isPointWord(WordSpan words, std::size_t i) {
    return isWord(words, i, u"point") || isWord(words, i, u"dot");
}

// value + addend and value * factor, or none when the result leaves int64.
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The builtin returns true on overflow. A plain signed sum would be undefined behaviour there,
    // so the check cannot be made afterwards on the result.
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<std::int64_t> checkedMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// matchMeasureUnit takes the first entry that fits, so order matters: with "kilometers" above
// "kilometers per hour", the words "ten kilometers per hour" would give "10 km" and leave "per
// hour" behind. A new phrase must go above any shorter entry it begins with.
const std::vector<detail::MeasureUnit>& measureUnits() {
    static const std::vector<detail::MeasureUnit> units = [] {
        const std::pair<const char*, const char*> entries[] = {
            {"kilograms force per square centimeter", "kgf/cm²"},
            {"kilometers per hour", "km/h"},
            {"kilometer per hour", "km/h"},
            {"miles per hour", "mph"},
            {"mile per hour", "mph"},
            {"meters per second", "m/s"},
            {"per square kilometer", "/km²"},
            {"per square meter", "/m²"},
            {"square kilometers", "km²"},
            {"square kilometer", "km²"},
            {"square meters", "m²"},
            {"square meter", "m²"},
            {"square miles", "sq mi"},
            {"square mile", "sq mi"},
            {"square feet", "sq ft"},
            {"square foot", "sq ft"},
            {"square centimeters", "cm²"},
            {"square centimeter", "cm²"},
            {"cubic deci meters", "dm³"},
            {"cubic meters", "m³"},
            {"cubic meter", "m³"},
            {"kilo watt hours", "kWh"},
            {"kilowatt hours", "kWh"},
            {"giga watt hours", "GWh"},
            {"degrees fahrenheit", "°F"},
            {"degrees celsius", "°C"},
            {"degree fahrenheit", "°F"},
            {"degree celsius", "°C"},
            {"astronomical units", "au"},
            {"kilometers", "km"},
            {"kilometer", "km"},
            {"millimeters", "mm"},
            {"millimeter", "mm"},
            {"centimeters", "cm"},
            {"centimeter", "cm"},
            {"micrometers", "μm"},
            {"micrometer", "μm"},
            {"nanometers", "nm"},
            {"nanometer", "nm"},
            {"meters", "m"},
            {"meter", "m"},
            {"kilograms", "kg"},
            {"kilogram", "kg"},
            {"grams", "g"},
            {"gram", "g"},
            {"milliliters", "ml"},
            {"milliliter", "ml"},
            {"miles", "mi"},
            {"mile", "mi"},
            {"feet", "ft"},
            {"foot", "ft"},
            {"ounces", "oz"},
            {"ounce", "oz"},
            {"hectares", "ha"},
            {"hectare", "ha"},
            {"horsepower", "hp"},
            {"kilowatts", "kW"},
            {"kilowatt", "kW"},
            {"megawatts", "MW"},
            {"megawatt", "MW"},
            {"gigabytes", "GB"},
            {"gigabyte", "GB"},
            {"megabytes", "MB"},
            {"megabyte", "MB"},
            {"kilobytes", "kB"},
            {"kilobyte", "kB"},
            {"megahertz", "MHz"},
            {"kilohertz", "kHz"},
            {"gigahertz", "GHz"},
            {"volts", "V"},
            {"volt", "V"},
            {"lumens", "lm"},
            {"lumen", "lm"},
            {"hours", "h"},
            {"hour", "h"},
            {"peta bytes", "PB"},
        };
        return detail::measureUnitList(entries);
    }();
    return units;
}

}  // namespace

// Pads with a leading zero: 7 gives "07". The width is a minimum, so 123 stays "123".
QString twoDigits(std::int64_t value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

namespace english {

// Zero is left out on purpose of the grammar: cardinalWords() is built from this table, so
// parseCardinal does not read "zero", and a lookup there can use 0 to mean "not a number word".
// Zero words go through isZeroWord instead.
const QHash<QString, int>& units() {
    static const auto t = table<int>({{"one", 1}, {"two", 2}, {"three", 3}, {"four", 4},
                                      {"five", 5}, {"six", 6}, {"seven", 7}, {"eight", 8},
                                      {"nine", 9}});
    return t;
}

const QHash<QString, int>& teens() {
    static const auto t = table<int>({{"ten", 10}, {"eleven", 11}, {"twelve", 12},
                                      {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},
                                      {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18},
                                      {"nineteen", 19}});
    return t;
}

const QHash<QString, int>& tens() {
    static const auto t = table<int>({{"twenty", 20}, {"thirty", 30}, {"forty", 40},
                                      {"fifty", 50}, {"sixty", 60}, {"seventy", 70},
                                      {"eighty", 80}, {"ninety", 90}});
    return t;
}

const QHash<QString, std::int64_t>& scales() {
    static const auto t = table<std::int64_t>({{"thousand", 1000LL},
                                               {"million", 1000000LL},
                                               {"billion", 1000000000LL},
                                               {"trillion", 1000000000000LL}});
    return t;
}

// These values are added to the cardinal before them: "twenty first" is 20 + 1. The same holds for
// the tens below, as in "one hundred twentieth", 100 + 20.
const QHash<QString, int>& ordinalWords() {
    static const auto t = table<int>(
        {{"first", 1},       {"second", 2},     {"third", 3},        {"fourth", 4},
         {"fifth", 5},       {"sixth", 6},      {"seventh", 7},      {"eighth", 8},
         {"ninth", 9},       {"tenth", 10},     {"eleventh", 11},    {"twelfth", 12},
         {"thirteenth", 13}, {"fourteenth", 14}, {"fifteenth", 15},  {"sixteenth", 16},
         {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}, {"zeroth", 0}});
    return t;
}

const QHash<QString, int>& tensOrdinalWords() {
    static const auto t = table<int>({{"twentieth", 20}, {"thirtieth", 30}, {"fortieth", 40},
                                      {"fiftieth", 50}, {"sixtieth", 60}, {"seventieth", 70},
                                      {"eightieth", 80}, {"ninetieth", 90}});
    return t;
}

// Unlike the two tables above, these multiply the cardinal before them: "two hundredth" is 2 *
// 100.
const QHash<QString, std::int64_t>& scaleOrdinalWords() {
    static const auto t = table<std::int64_t>({{"hundredth", 100LL},
                                               {"thousandth", 1000LL},
                                               {"millionth", 1000000LL},
                                               {"billionth", 1000000000LL}});
    return t;
}

const QHash<QString, int>& decadeWords() {
    static const auto t = table<int>({{"twenties", 20}, {"thirties", 30}, {"forties", 40},
                                      {"fifties", 50}, {"sixties", 60}, {"seventies", 70},
                                      {"eighties", 80}, {"nineties", 90}});
    return t;
}

// Every word of the cardinal grammar in one table; the value tells the kind
// (1-9 unit, 10-19 teen, 20-90 tens, 100 "hundred", 1000 and up a scale).
const QHash<QString, std::int64_t>& cardinalWords() {
    static const QHash<QString, std::int64_t> t = [] {
        QHash<QString, std::int64_t> all;
        for (auto it = units().cbegin(); it != units().cend(); ++it) all.insert(it.key(), it.value());
        for (auto it = teens().cbegin(); it != teens().cend(); ++it) all.insert(it.key(), it.value());
        for (auto it = tens().cbegin(); it != tens().cend(); ++it) all.insert(it.key(), it.value());
        for (auto it = scales().cbegin(); it != scales().cend(); ++it) all.insert(it.key(), it.value());
        all.insert(QStringLiteral("hundred"), 100);
        return all;
    }();
    return t;
}

// Scale words that may stay words in an amount. "thousand" is missing because parseScaledAmount
// accepts it under a condition of its own. "quadrillion" is not in scales(), so parseCardinal
// stops before it, yet "two quadrillion" can still be written "2 quadrillion".
bool isLargeScaleWord(const QString& word) {
    static const auto s = wordSet({"million", "billion", "trillion", "quadrillion"});
    return s.contains(word);
}

// "oh" and "o" count as zero wherever digits are said one by one: in digit sequences, after a
// decimal point and in years such as "nineteen oh five".
bool isZeroWord(const QString& word) {
    static const auto s = wordSet({"zero", "oh", "o", "nought", "naught"});
    return s.contains(word);
}

bool isNegativeWord(const QString& word) {
    static const auto s = wordSet({"minus", "negative"});
    return s.contains(word);
}

}  // namespace english

using namespace english;

bool NumberParser::isNumberWord(const QString& word) const {
    return cardinalWords().contains(word);
}

// Reads the longest run of words that forms one number. `group` collects the part below the next
// scale word and `total` the parts already closed by one. "two million three hundred five thousand
// and six" closes 2 into 2000000, then 305 into 2305000, and the last group of 6 makes 2305006.
// With hundredsOnly the reading stops before a scale word, so the caller can keep that word as
// text. A word that does not fit ends the number and is not counted as consumed.
std::optional<NumberParser::Value> NumberParser::parseCardinal(WordSpan words,
                                                               bool hundredsOnly) const {
    std::int64_t total = 0;
    std::int64_t group = 0;
    bool seen = false;
    std::size_t i = 0;
    while (i < words.size()) {
        const QString& w = words[i];
        if (w == QLatin1String("and")) {
            if (!seen) return std::nullopt;
            // "and" joins only after a full hundred or a scale word, and only when a number word
            // follows. "one hundred and five" is 105, but "twenty and five" stops at 20 with the
            // "and" left unread.
            if (group % 100 != 0 || i + 1 >= words.size()) break;
            if (!isNumberWord(words[i + 1])) break;
            ++i;
            continue;
        }
        // An article means 1 only right before "hundred" or a scale word: "a hundred" is 100,
        // while the "a" in "a dog" ends the reading. The default of 0 makes an unknown next word
        // fail the test.
        if ((w == QLatin1String("a") || w == QLatin1String("an")) && group == 0 &&
            i + 1 < words.size() &&
            cardinalWords().value(words[i + 1], 0) >= 100) {
            group = 1;
            seen = true;
            ++i;
            continue;
        }
        const auto it = cardinalWords().constFind(w);
        if (it == cardinalWords().constEnd()) break;
        const std::int64_t v = *it;
        if (v < 10) {
            // The ones place must still be free: "twenty three" is 23, but "two three" stops at 2
            // and leaves "three" to the caller.
            if (group % 10 != 0) break;
            group += v;
        } else if (v < 100) {  // teens and tens
            // Teens and tens need both lower places free, so "two hundred twenty" is 220 while
            // "two twenty" stops at 2.
            if (group % 100 != 0) break;
            group += v;
        } else if (v == 100) {
            // Multiplies the whole group, which is what makes "nineteen hundred" 1900. With no
            // number before it, "hundred" counts as 100. On overflow the word stays unread and the
            // value so far is kept.
            const auto next = checkedMul(group == 0 ? 1 : group, 100);
            if (!next) break;
            group = *next;
        } else {
            if (hundredsOnly) break;
            const auto product = checkedMul(group == 0 ? 1 : group, v);
            const auto next = product ? checkedAdd(total, *product) : std::nullopt;
            if (!next) break;
            total = *next;
            // The closed group now lives in `total`; without the reset it would be counted again
            // by the next scale word or by the final sum.
            group = 0;
        }
        seen = true;
        ++i;
    }
    if (!seen) return std::nullopt;
    const auto value = checkedAdd(total, group);
    if (!value) return std::nullopt;
    return Value{*value, int(i)};
}

// An ordinal is an optional cardinal followed by one ordinal word. With no cardinal, m and pos
// stay 0 and the first word has to be the ordinal itself, as in "third". A cardinal with no
// ordinal word after it gives none.
std::optional<NumberParser::Value> NumberParser::parseOrdinal(WordSpan words) const {
    std::int64_t m = 0;
    std::size_t pos = 0;
    if (const auto c = parseCardinal(words, false)) {
        m = c->value;
        pos = std::size_t(c->consumed);
    }
    if (pos >= words.size()) return std::nullopt;
    const QString& w = words[pos];
    if (auto it = ordinalWords().constFind(w); it != ordinalWords().constEnd())
        return Value{m + *it, int(pos + 1)};
    if (auto it = tensOrdinalWords().constFind(w); it != tensOrdinalWords().constEnd())
        return Value{m + *it, int(pos + 1)};
    if (auto it = scaleOrdinalWords().constFind(w); it != scaleOrdinalWords().constEnd()) {
        // A missing cardinal counts as 1 here, since multiplying by 0 would turn a lone
        // "hundredth" into 0. "twenty five thousandth" gives 25 * 1000 = 25000.
        const auto v = checkedMul(m == 0 ? 1 : m, *it);
        if (!v) return std::nullopt;
        return Value{*v, int(pos + 1)};
    }
    return std::nullopt;
}

// Takes "21" as well as "21st". The suffix is not matched to the digit, so "21th" also gives 21,
// and the value is not limited to the days of a month; that check is up to the caller.
std::optional<std::int64_t> NumberParser::parseDayNumber(const QString& word) const {
    const auto day = detail::splitDayNumber(word);
    if (!day) return std::nullopt;
    const QString& suffix = day->suffix;
    if (!suffix.isEmpty() && suffix != QLatin1String("st") && suffix != QLatin1String("nd") &&
        suffix != QLatin1String("rd") && suffix != QLatin1String("th")) {
        return std::nullopt;
    }
    return day->value;
}

// The first half of a year said in two parts: "ten" to "nineteen", or "twenty". This keeps the
// bases in parseSpokenYear and parseDecade between 1000 and 2000.
std::optional<std::int64_t> NumberParser::yearPrefixValue(const QString& word) const {
    if (auto it = teens().constFind(word); it != teens().constEnd()) return *it;
    if (word == QLatin1String("twenty")) return 20;
    return std::nullopt;
}

std::optional<NumberParser::Value> NumberParser::parseSpokenYear(WordSpan words) const {
    if (words.empty()) return std::nullopt;
    if (const auto c = parseCardinal(words, false);
        c && c->value >= 1000 && c->value <= 2999) {
        // A cardinal counts as a year straight away only when it contains a scale word, as in "two
        // thousand five". Without this test "twenty five hundred" would be taken for the year
        // 2500; instead it falls through to the forms below, none of which fits it.
        for (int k = 0; k < c->consumed; ++k) {
            if (scales().contains(words[k])) return c;
        }
    }
    const auto p = yearPrefixValue(words[0]);
    if (!p || words.size() < 2) return std::nullopt;
    const std::int64_t base = *p * 100;
    // "nineteen hundred and five": the base is 1900, g skips the "and" to index 3, and the 5 read
    // there gives 1905 over four words. A following number of 100 or more is not added.
    if (words[1] == QLatin1String("hundred")) {
        const std::size_t g = isWord(words, 2, u"and") ? 3 : 2;
        std::int64_t value = base;
        std::size_t consumed = g;
        if (g < words.size()) {
            if (const auto r = parseCardinal(words.subspan(g), false); r && r->value < 100) {
                value = base + r->value;
                consumed = g + std::size_t(r->consumed);
            }
        }
        if (value >= 1000 && value <= 2999) return Value{value, int(consumed)};
        return std::nullopt;
    }
    // "nineteen oh five" is 1900 + 5. The zero word is required, because the last form below
    // refuses a second part under 10, so "nineteen five" is not a year.
    if (words.size() >= 3 && isZeroWord(words[1]) && units().contains(words[2]))
        return Value{base + units().value(words[2]), 3};
    if (const auto r = parseCardinal(words.subspan(1), false);
        r && r->value >= 10 && r->value <= 99 && base + r->value >= 1000 &&
        base + r->value <= 2999) {
        // "nineteen ninety nine" reads 99 from the second word on and gives 1900 + 99 = 1999; the
        // extra 1 counts the prefix word.
        return Value{base + r->value, r->consumed + 1};
    }
    return std::nullopt;
}

// Tries the spoken forms first, then a single word of exactly four ASCII digits. Both keep to 1000
// to 2999, so "0999" is refused.
std::optional<NumberParser::Value> NumberParser::parseYear(WordSpan words) const {
    if (!words.empty()) {
        if (const auto y = parseSpokenYear(words)) return y;
        const QString& w = words[0];
        if (w.size() == 4) {
            bool digits = true;
            for (QChar ch : w) digits = digits && ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
            if (digits) {
                const int value = w.toInt();
                if (value >= 1000 && value <= 2999) return Value{value, 1};
            }
        }
    }
    return std::nullopt;
}

// "nineteen eighties" gives 19 * 100 + 80, written "1980s". Both words are needed; "eighties"
// alone gives none.
std::optional<NumberParser::Text> NumberParser::parseDecade(WordSpan words) const {
    if (words.size() < 2) return std::nullopt;
    const auto p = yearPrefixValue(words[0]);
    const auto d = decadeWords().constFind(words[1]);
    if (!p || d == decadeWords().constEnd()) return std::nullopt;
    const std::int64_t year = *p * 100 + *d;
    if (year < 1000 || year > 2999) return std::nullopt;
    return Text{QString::number(year) + QLatin1Char('s'), 2};
}

// Accepts the marker as one word or as two separate letters, and the count tells the caller which
// it was. An index past the end gives none, since isWord checks the bounds.
std::optional<NumberParser::Text> NumberParser::parseMeridiem(WordSpan words,
                                                              std::size_t at) const {
    if (isWord(words, at, u"am")) return Text{QStringLiteral("am"), 1};
    if (isWord(words, at, u"pm")) return Text{QStringLiteral("pm"), 1};
    if (isWord(words, at, u"a") && isWord(words, at + 1, u"m")) return Text{QStringLiteral("am"), 2};
    if (isWord(words, at, u"p") && isWord(words, at + 1, u"m")) return Text{QStringLiteral("pm"), 2};
    return std::nullopt;
}

// A zero word gives 0 and a word that is no digit gives none, so callers must test whether there
// is a value, not whether it is non-zero.
std::optional<int> NumberParser::digitValue(const QString& word) const {
    if (isZeroWord(word)) return 0;
    if (auto it = units().constFind(word); it != units().constEnd()) return *it;
    return std::nullopt;
}

NumberParser::DigitSequence NumberParser::parseDigitSequence(WordSpan words, std::size_t from,
                                                             std::size_t stopAfter) const {
    DigitSequence result;
    std::size_t pos = from;
    // Reading goes on until there are more than stopAfter digits, so the caller can tell a run
    // that is too long from one that just fits. "triple" adds three at once, so with a limit of 10
    // the result can reach 13 digits.
    while (pos < words.size() && std::size_t(result.digits.size()) <= stopAfter) {
        const QString& w = words[pos];
        const bool repeat = w == QLatin1String("double") || w == QLatin1String("triple");
        // "double five" adds "55" and uses two words. When no digit follows, the repeat word falls
        // through to the test below, is no digit itself and ends the sequence.
        if (repeat && pos + 1 < words.size()) {
            if (const auto d = digitValue(words[pos + 1])) {
                const QString digit = QString::number(*d);
                result.digits += w == QLatin1String("double") ? digit.repeated(2) : digit.repeated(3);
                pos += 2;
                continue;
            }
        }
        if (const auto d = digitValue(w)) {
            result.digits += QString::number(*d);
            ++pos;
            continue;
        }
        break;
    }
    result.consumed = pos >= from ? int(pos - from) : 0;
    return result;
}

// Reads a whole number with an optional spoken fraction part. An amount may begin with the point
// word, so "point five" gives ".5" with no integer part. A lone "zero" gives none, because it is
// handled here only before a point word and parseCardinal does not know it. intValue is set for
// whole numbers only.
std::optional<NumberParser::Decimal> NumberParser::parseDecimal(WordSpan words,
                                                                bool hundredsOnly) const {
    if (words.empty()) return std::nullopt;
    QString integerText;
    std::optional<std::int64_t> value;
    std::size_t position = 0;
    if (isPointWord(words, 0)) {
        position = 0;
    } else if (words[0] == QLatin1String("zero") && isPointWord(words, 1)) {
        integerText = QStringLiteral("0");
        value = 0;
        position = 1;
    } else {
        const auto c = parseCardinal(words, hundredsOnly);
        if (!c) return std::nullopt;
        integerText = QString::number(c->value);
        value = c->value;
        position = std::size_t(c->consumed);
    }
    if (isPointWord(words, position)) {
        QString digits;
        std::size_t j = position + 1;
        while (j < words.size()) {
            const auto d = digitValue(words[j]);
            if (!d) break;
            digits += QString::number(*d);
            ++j;
        }
        if (!digits.isEmpty())
            return Decimal{integerText + QLatin1Char('.') + digits, int(j), true, std::nullopt};
        // No single digits followed, so the part after the point may be said as a number from 10
        // to 99: "three point fourteen" is "3.14". The window of two words keeps a scale word out:
        // in "three point twenty five million" it sees just "twenty five", and "million" is left
        // for parseScaledAmount.
        const std::size_t available = words.size() - (position + 1);
        const WordSpan after = words.subspan(position + 1, std::min<std::size_t>(2, available));
        if (!integerText.isEmpty() && !after.empty()) {
            if (const auto r = parseCardinal(after, false); r && r->value >= 10 && r->value <= 99) {
                return Decimal{integerText + QLatin1Char('.') + QString::number(r->value),
                               int(position + 1 + std::size_t(r->consumed)), true, std::nullopt};
            }
        }
    }
    // Reached when no fraction could be read. A leading point word then gives none, while "three
    // point" followed by other words gives 3 and leaves "point" unread.
    if (integerText.isEmpty()) return std::nullopt;
    return Decimal{integerText, int(position), false, value};
}

std::optional<NumberParser::Text> NumberParser::parseScaledAmount(WordSpan words) const {
    // hundredsOnly keeps parseDecimal from multiplying the scale word in; "two million" must
    // arrive here as 2 with "million" next.
    const auto d = parseDecimal(words, true);
    if (!d) return std::nullopt;
    const std::size_t i = std::size_t(d->consumed);
    if (i >= words.size()) return std::nullopt;
    const QString& w = words[i];
    // "thousand" stays a word only after a decimal, as in "2.5 thousand". "two thousand" gives
    // none here, and readSignedAmount then reads it as 2000.
    if (!isLargeScaleWord(w) && !(w == QLatin1String("thousand") && d->isDecimal))
        return std::nullopt;
    // If the number goes on after the scale word, the short form would cut it in two. "two million
    // three hundred thousand" is refused here so that readSignedAmount can read it whole as
    // 2300000.
    if (i + 1 < words.size()) {
        const QString& next = words[i + 1];
        if (isNumberWord(next) || next == QLatin1String("and") || next == QLatin1String("point") ||
            next == QLatin1String("dot") || isZeroWord(next)) {
            return std::nullopt;
        }
    }
    return Text{d->text + QLatin1Char(' ') + w, int(i + 1)};
}

std::optional<NumberParser::SignedAmount> NumberParser::parseSignedAmount(WordSpan words) const {
    // Must come before the sign test, which reads words[0]. "minus five" gives "-5" over two
    // words, while a sign word with no number after it gives none.
    if (words.empty()) return std::nullopt;
    return detail::readSignedAmount(*this, words, isNegativeWord(words[0]));
}

std::optional<NumberParser::Unit> NumberParser::matchUnit(WordSpan words) const {
    return detail::matchMeasureUnit(measureUnits(), words);
}

QString NumberParser::writtenOrdinal(std::int64_t n) const {
    const std::int64_t m100 = ((n % 100) + 100) % 100;
    const std::int64_t m10 = ((n % 10) + 10) % 10;
    const char* suffix = "th";
    // Numbers ending in 11, 12 or 13 keep "th" whatever their last digit: 111 gives "111th", while
    // 121 has 21 as its last two digits and gives "121st".
    if (m100 != 11 && m100 != 12 && m100 != 13) {
        if (m10 == 1) suffix = "st";
        else if (m10 == 2) suffix = "nd";
        else if (m10 == 3) suffix = "rd";
    }
    return QString::number(n) + QLatin1String(suffix);
}

}  // namespace itn
