/*
 * Reads French number words from the front of a word span and returns values or written text,
 * together with how many words were used. The readings build on each other: parseBelow100 feeds
 * parseBelow1000, that feeds parseCardinal, and decimals, ordinals, years and digit runs are built
 * on the cardinal. Inside the lower steps positions are absolute indexes into the span, while the
 * outer results give a count of words. The number tables hold lower-case single words and are
 * matched exactly, so "dix-sept" has to arrive as two words. The tables are built on first use and
 * only read afterwards, and the parser methods keep no other state between calls.
 */
#include "itn/french_number_parser.h"

#include "itn/itn_helpers_p.h"

#include <vector>

namespace itn {

namespace {

using detail::isEither;
using detail::table;
using detail::wordSet;
using detail::isWord;

// Bounds-checked, so callers may ask for the word after the last one. Zero is not a unit here;
// code that accepts it tests isZeroWord first.
std::optional<int> unitValue(WordSpan words, std::size_t i) {
    if (i >= words.size()) return std::nullopt;
    const auto& u = french::units();
    if (auto it = u.constFind(words[i]); it != u.constEnd()) return *it;
    return std::nullopt;
}

// "dix" followed by sept, huit or neuf.
FrenchNumberParser::Below dixStep(WordSpan words, std::int64_t base, std::size_t j) {
    // j is the index after "dix", and base already includes its ten: "dix sept" gives 10 + 7 = 17.
    // Units below 7 are left unread, because 11 to 16 have words of their own; "dix six" therefore
    // stops at 10.
    if (const auto u = unitValue(words, j); u && *u >= 7) return {base + *u, j + 1};
    return {base, j};
}

// Completes a tens word of value t, with j the index after it. "et" is consumed only together with
// "un" or "onze"; in "vingt et deux" the result is 20 and "et" stays unread for the caller.
FrenchNumberParser::Below tensStep(WordSpan words, std::int64_t t, std::size_t j) {
    if (j >= words.size()) return {t, j};
    if (words[j] == QLatin1String("et")) {
        if (const auto u = unitValue(words, j + 1); u && *u == 1) return {t + 1, j + 2};
        if (isWord(words, j + 1, u"onze")) return {t + 11, j + 2};
        return {t, j};
    }
    // The form without "et" is accepted for each unit, so "vingt deux" gives 22 and "trente un"
    // gives 31.
    if (const auto u = unitValue(words, j)) return {t + *u, j + 1};
    return {t, j};
}

// A phrase stands before any shorter phrase it begins with, such as "kilomètres par heure" before
// "kilomètres". Keep that order when adding entries, and add singular and plural separately, since
// each is its own entry.
const std::vector<detail::MeasureUnit>& measureUnits() {
    static const std::vector<detail::MeasureUnit> units = [] {
        const std::pair<const char*, const char*> entries[] = {
            {"kilomètres par heure", "km/h"}, {"kilomètre par heure", "km/h"},
            {"kilomètres heure", "km/h"},     {"kilomètre heure", "km/h"},
            {"mètres par seconde", "m/s"},
            {"degrés celsius", "°C"},         {"degré celsius", "°C"},
            {"degrés fahrenheit", "°F"},      {"degré fahrenheit", "°F"},
            {"par kilomètre carré", "/km²"},  {"par kilomètres carré", "/km²"},
            {"par mètre carré", "/m²"},       {"par mètres carré", "/m²"},
            {"mètres cubes", "m³"},           {"mètre cube", "m³"},
            {"centimètres cubes", "cm³"},     {"centimètre cube", "cm³"},
            {"décimètres cubes", "dm³"},      {"décimètre cube", "dm³"},
            {"kilomètres carrés", "km²"},     {"kilomètre carré", "km²"},
            {"mètres carrés", "m²"},          {"mètre carré", "m²"},
            {"centimètres carrés", "cm²"},
            {"micromètres", "µm"},            {"micromètre", "µm"},
            {"nanomètres", "nm"},             {"nanomètre", "nm"},
            {"kilomètres", "km"},             {"kilomètre", "km"},
            {"centimètres", "cm"},            {"centimètre", "cm"},
            {"millimètres", "mm"},            {"millimètre", "mm"},
            {"mètres", "m"},                  {"mètre", "m"},
            {"kilogrammes", "kg"},            {"kilogramme", "kg"},
            {"milligrammes", "mg"},           {"milligramme", "mg"},
            {"grammes", "g"},                 {"gramme", "g"},
            {"tonnes", "t"},                  {"tonne", "t"},
            {"litres", "L"},                  {"litre", "L"},
            {"millilitres", "ml"},            {"millilitre", "ml"},
            {"hectares", "ha"},               {"hectare", "ha"},
            {"minutes", "min"},               {"minute", "min"},
            {"secondes", "s"},                {"seconde", "s"},
            {"degrés", "°"},                  {"degré", "°"},
            {"gigaoctets", "Go"},             {"mégaoctets", "Mo"},
            {"kilooctets", "Ko"},
            {"gigahertz", "GHz"},             {"mégahertz", "MHz"},
            {"kilohertz", "kHz"},
            {"mégawatts", "MW"},              {"kilowatts", "kW"},
            {"watts", "W"},                   {"volts", "V"},
        };
        return detail::measureUnitList(entries);
    }();
    return units;
}

}  // namespace

namespace french {

// "un" and "une" share the value 1, so gender is lost once a word has been looked up.
const QHash<QString, int>& units() {
    static const auto t = table<int>({{"un", 1}, {"une", 1}, {"deux", 2}, {"trois", 3},
                                      {"quatre", 4}, {"cinq", 5}, {"six", 6}, {"sept", 7},
                                      {"huit", 8}, {"neuf", 9}});
    return t;
}

// Ends at 16 because 17 to 19 are two words, put together by dixStep.
const QHash<QString, int>& teens() {
    static const auto t = table<int>({{"dix", 10}, {"onze", 11}, {"douze", 12}, {"treize", 13},
                                      {"quatorze", 14}, {"quinze", 15}, {"seize", 16}});
    return t;
}

// "vingt" and "soixante" are left out because they take part in compounds with rules of their own;
// below100Words adds them.
const QHash<QString, int>& tens() {
    static const auto t = table<int>({{"trente", 30}, {"quarante", 40}, {"cinquante", 50}});
    return t;
}

// These go through tensStep like "trente", so "septante et un" gives 70 + 1 = 71 and "nonante
// neuf" gives 99.
const QHash<QString, int>& regionalTens() {
    static const auto t = table<int>({{"septante", 70}, {"huitante", 80}, {"octante", 80},
                                      {"nonante", 90}});
    return t;
}

// Long scale: "billion" is 10^12 and "milliard" is 10^9. "mille" is absent on purpose of the
// lookup: isScaleWord is false for it, and parseScaledAmount handles it as a separate case.
const QHash<QString, std::int64_t>& scaleValues() {
    static const auto t = table<std::int64_t>({{"million", 1000000LL},
                                               {"millions", 1000000LL},
                                               {"milliard", 1000000000LL},
                                               {"milliards", 1000000000LL},
                                               {"billion", 1000000000000LL},
                                               {"billions", 1000000000000LL},
                                               {"billiard", 1000000000000000LL},
                                               {"billiards", 1000000000000000LL}});
    return t;
}

// Denominators that are not formed like ordinals. parseDenominator looks here before it tries
// parseOrdinal.
const QHash<QString, int>& fractionWords() {
    static const auto t = table<int>({{"demi", 2}, {"demie", 2}, {"demis", 2}, {"demies", 2},
                                      {"tiers", 3}, {"quart", 4}, {"quarts", 4}});
    return t;
}

// Singular forms only; parseOrdinal removes a plural "s" before its second lookup. 17th to 19th
// need no entry, since "dix septième" is read as the cardinal 10 plus 7. "unième" serves compounds
// such as "vingt et unième".
const QHash<QString, int>& ordinalWords() {
    static const auto t = table<int>(
        {{"premier", 1},    {"première", 1},  {"premiere", 1},   {"unième", 1},
         {"unieme", 1},     {"deuxième", 2},  {"deuxieme", 2},   {"troisième", 3},
         {"troisieme", 3},  {"quatrième", 4}, {"cinquième", 5},  {"sixième", 6},
         {"septième", 7},   {"huitième", 8},  {"neuvième", 9},   {"dixième", 10},
         {"onzième", 11},   {"douzième", 12}, {"treizième", 13}, {"quatorzième", 14},
         {"quinzième", 15}, {"seizième", 16}});
    return t;
}

// Added to the cardinal before them, as in "cent vingtième" = 100 + 20, except for "vingtième"
// after a single unit, which parseOrdinal multiplies.
const QHash<QString, int>& tensOrdinalWords() {
    static const auto t = table<int>({{"vingtième", 20}, {"trentième", 30}, {"quarantième", 40},
                                      {"cinquantième", 50}, {"soixantième", 60},
                                      {"septantième", 70}, {"huitantième", 80},
                                      {"nonantième", 90}});
    return t;
}

// Unlike the other ordinal tables, these values are multiplied by the cardinal before them: "deux
// centième" is 2 * 100 = 200.
const QHash<QString, std::int64_t>& scaleOrdinalWords() {
    static const auto t = table<std::int64_t>({{"centième", 100LL},
                                               {"millième", 1000LL},
                                               {"millionième", 1000000LL},
                                               {"milliardième", 1000000000LL}});
    return t;
}

// Joins the smaller tables so that parseBelow100 needs one lookup and can choose its branch by
// value. The joined tables share no keys, so the order of insertion does not matter. A new tens
// word added to a source table is picked up here without further change.
const QHash<QString, int>& below100Words() {
    static const QHash<QString, int> t = [] {
        QHash<QString, int> all;
        for (auto it = units().cbegin(); it != units().cend(); ++it) all.insert(it.key(), it.value());
        for (auto it = teens().cbegin(); it != teens().cend(); ++it) all.insert(it.key(), it.value());
        for (auto it = tens().cbegin(); it != tens().cend(); ++it) all.insert(it.key(), it.value());
        for (auto it = regionalTens().cbegin(); it != regionalTens().cend(); ++it)
            all.insert(it.key(), it.value());
        all.insert(QStringLiteral("vingt"), 20);
        all.insert(QStringLiteral("vingts"), 20);
        all.insert(QStringLiteral("soixante"), 60);
        return all;
    }();
    return t;
}

bool isScaleWord(const QString& word) { return scaleValues().contains(word); }

bool isZeroWord(const QString& word) {
    static const auto s = wordSet({"zéro", "zero"});
    return s.contains(word);
}

// parseSignedAmount tests only the first word with this, so the sign has to come before the
// number.
bool isNegativeWord(const QString& word) {
    static const auto s = wordSet({"moins", "négatif", "negatif"});
    return s.contains(word);
}

}  // namespace french

using namespace french;

std::optional<Amount> Amount::fromDigitWord(WordSpan words) {
    // An empty word would pass the digit loop below without a single test, so it is refused here.
    if (words.empty() || words[0].isEmpty()) return std::nullopt;
    for (QChar ch : words[0]) {
        // Compares with ASCII digits, which keeps out digits of other scripts as well as signs,
        // spaces and separators.
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return std::nullopt;
    }
    Amount amount;
    amount.text = words[0];
    amount.consumed = 1;
    bool ok = false;
    const qlonglong value = words[0].toLongLong(&ok);
    // A digit run too long for 64 bits still succeeds: its text is kept as written and intValue is
    // simply not assigned. Leading zeros also survive in the text, so "007" keeps its form while
    // its value is 7.
    if (ok) amount.intValue = value;
    amount.isWritten = true;
    return amount;
}

// Holds the plurals too, because parseOrdinal compares the word as it was given, before the "s" is
// removed.
const QStringList& FrenchNumberParser::feminineFirstWords() {
    static const QStringList words = {QStringLiteral("première"), QStringLiteral("premiere"),
                                      QStringLiteral("premières"), QStringLiteral("premieres")};
    return words;
}

// Endings accepted after the digits of a written day, so "1er" and "2e" pass parseDayNumber and an
// ending not listed here is refused.
const QStringList& FrenchNumberParser::daySuffixes() {
    static const QStringList suffixes = {QString(),          QStringLiteral("er"),
                                         QStringLiteral("re"), QStringLiteral("ère"),
                                         QStringLiteral("ere"), QStringLiteral("e"),
                                         QStringLiteral("ème"), QStringLiteral("eme")};
    return suffixes;
}

// Takes the longest reading from 1 to 99 that starts at i and returns its value with the index of
// the next unread word. Zero, "cent" and the larger scale words do not start a reading here and
// give nothing.
std::optional<FrenchNumberParser::Below> FrenchNumberParser::parseBelow100(WordSpan words,
                                                                           std::size_t i) const {
    if (i >= words.size()) return std::nullopt;
    const QString& w = words[i];
    // One lookup finds the word's kind: 1-9 unit, 10-16 teen, 20-90 tens word.
    const auto found = below100Words().constFind(w);
    if (found == below100Words().constEnd()) return std::nullopt;
    const int v = *found;
    // Has to come before the general cases, where "quatre" would end the reading at 4. What
    // follows "vingt" may be a unit or a word from 10 to 16: "quatre vingt douze" is 80 + 12 = 92.
    if (v == 4 && isEither(words, i + 1, u"vingt", u"vingts")) {
        if (i + 2 >= words.size()) return Below{80, i + 2};
        const QString& third = words[i + 2];
        // "dix" is also in the teens table, so it is tested first; otherwise "quatre vingt dix
        // sept" would stop at 90 instead of giving 80 + 17 = 97.
        if (third == QLatin1String("dix")) {
            const Below r = dixStep(words, 10, i + 3);
            return Below{80 + r.value, r.next};
        }
        if (auto it = teens().constFind(third); it != teens().constEnd()) return Below{80 + *it, i + 3};
        if (auto it = units().constFind(third); it != units().constEnd()) return Below{80 + *it, i + 3};
        return Below{80, i + 2};
    }
    // Sixty also carries the seventies, which tensStep cannot read because it adds only units and
    // "et onze": "soixante douze" is 60 + 12 = 72, and "soixante dix huit" is 60 + 18 = 78.
    if (v == 60) {
        if (i + 1 >= words.size()) return Below{60, i + 1};
        const QString& next = words[i + 1];
        if (next == QLatin1String("et")) {
            if (const auto u = unitValue(words, i + 2); u && *u == 1) return Below{61, i + 3};
            if (isWord(words, i + 2, u"onze")) return Below{71, i + 3};
            // An "et" that does not lead to 61 or 71 belongs to whatever follows, so the reading
            // ends before it. parseOrdinal relies on this for "soixante et unième".
            return Below{60, i + 1};
        }
        if (next == QLatin1String("dix")) {
            const Below r = dixStep(words, 10, i + 2);
            return Below{60 + r.value, r.next};
        }
        if (auto it = teens().constFind(next); it != teens().constEnd()) return Below{60 + *it, i + 2};
        if (auto it = units().constFind(next); it != units().constEnd()) return Below{60 + *it, i + 2};
        return Below{60, i + 1};
    }
    // With "quatre vingt" and sixty dealt with, the values left are the other tens, "dix", and
    // words that stand alone: 1 to 9 and 11 to 16.
    if (v >= 20) return tensStep(words, v, i + 1);
    if (v == 10) return dixStep(words, 10, i + 1);
    return Below{v, i + 1};
}

// The number before "cent" may be anything from 1 to 99, not just a unit, so "onze cents" gives
// 1100 and the result can reach 9999. parseYear depends on this for years spoken in hundreds.
std::optional<FrenchNumberParser::Below> FrenchNumberParser::parseBelow1000(WordSpan words,
                                                                            std::size_t i) const {
    const auto r = parseBelow100(words, i);
    if (r && isEither(words, r->next, u"cent", u"cents") && r->value >= 1 && r->value <= 99) {
        if (const auto s = parseBelow100(words, r->next + 1))
            return Below{r->value * 100 + s->value, s->next};
        return Below{r->value * 100, r->next + 1};
    }
    // "cent" without a multiplier counts as one hundred; r is empty here because "cent" is not a
    // word parseBelow100 knows.
    if (isEither(words, i, u"cent", u"cents")) {
        if (const auto s = parseBelow100(words, i + 1)) return Below{100 + s->value, s->next};
        return Below{100, i + 1};
    }
    return r;
}

// Works down through milliards, millions and thousands, adding each group to total and then
// reading the next group at pos. "deux millions trois cent mille quatre" goes 2000000, then
// 2300000, and ends with 4 as 2300004, six words used. A group is at most 9999, so the sums stay
// far inside 64 bits. Zero alone gives nothing, and "billion" is not read as a scale.
std::optional<FrenchNumberParser::Value> FrenchNumberParser::parseCardinal(WordSpan words,
                                                                           bool hundredsOnly) const {
    // Stops before any scale word, so that parseScaledAmount can keep that word in the written
    // text.
    if (hundredsOnly) {
        const auto r = parseBelow1000(words, 0);
        if (!r) return std::nullopt;
        return Value{r->value, int(r->next)};
    }
    std::int64_t total = 0;
    std::size_t pos = 0;
    bool found = false;
    // r is always the below-1000 reading at pos.
    std::optional<Below> r = parseBelow1000(words, 0);
    if (r && isEither(words, r->next, u"milliard", u"milliards")) {
        total = r->value * 1000000000LL;
        pos = r->next + 1;
        found = true;
        r = parseBelow1000(words, pos);
    }
    if (r && isEither(words, r->next, u"million", u"millions")) {
        total += r->value * 1000000LL;
        pos = r->next + 1;
        found = true;
        r = parseBelow1000(words, pos);
    }
    if (r && isEither(words, r->next, u"mille", u"mil")) {
        total += r->value * 1000;
        pos = r->next + 1;
        found = true;
        r = parseBelow1000(words, pos);
    } else if (isEither(words, pos, u"mille", u"mil")) {
        // "mille" with no number before it counts as one thousand: "mille neuf cent" becomes 1000
        // + 900. This branch is reached only when r is empty, since a reading at pos could not
        // begin with "mille".
        total += 1000;
        pos += 1;
        found = true;
        r = parseBelow1000(words, pos);
    }
    if (r) return Value{total + r->value, int(r->next)};
    // The words ended on a scale, as in "deux millions", so pos, already past that word, is the
    // count of words used.
    if (found) return Value{total, int(pos)};
    return std::nullopt;
}

// Writes the number with a decimal comma. A true decimal carries text but no value; a whole number
// carries both. "trois virgule un quatre" gives "3,14" with four words used. "zéro" is accepted
// only before "virgule", and a leading "virgule" gives text that starts with the comma.
std::optional<FrenchNumberParser::Decimal> FrenchNumberParser::parseDecimal(WordSpan words,
                                                                            bool hundredsOnly) const {
    if (words.empty()) return std::nullopt;
    QString integerText;
    std::optional<std::int64_t> value;
    std::size_t position = 0;
    if (words[0] == QLatin1String("virgule")) {
        position = 0;
    } else if (isZeroWord(words[0]) && isWord(words, 1, u"virgule")) {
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
    if (isWord(words, position, u"virgule")) {
        QString digits;
        std::size_t j = position + 1;
        // Decimals are read digit by digit, so a word such as "quatorze" ends the run. If no digit
        // was found, the whole number before "virgule" is returned and "virgule" stays unread.
        while (j < words.size()) {
            if (isZeroWord(words[j])) digits += QLatin1Char('0');
            else if (const auto u = unitValue(words, j)) digits += QString::number(*u);
            else break;
            ++j;
        }
        if (!digits.isEmpty())
            return Decimal{integerText + QLatin1Char(',') + digits, int(j), true, std::nullopt};
    }
    // Reached with no integer text only when the words began with "virgule" and no digit followed.
    if (integerText.isEmpty()) return std::nullopt;
    return Decimal{integerText, int(position), false, value};
}

// Keeps the scale as a word: "deux virgule cinq millions" becomes "2,5 millions". The amount is
// read with hundredsOnly, otherwise parseCardinal would take the scale word into the value.
std::optional<FrenchNumberParser::Text> FrenchNumberParser::parseScaledAmount(WordSpan words) const {
    const auto d = parseDecimal(words, true);
    if (!d) return std::nullopt;
    const std::size_t i = std::size_t(d->consumed);
    if (i >= words.size()) return std::nullopt;
    const QString& w = words[i];
    // "mille" is kept as a word only after a decimal, as in "2,5 mille"; "deux mille" is left to
    // parseCardinal, which gives 2000.
    if (!isScaleWord(w) && !(w == QLatin1String("mille") && d->isDecimal)) return std::nullopt;
    // A number word after the scale means the amount goes on, as in "deux millions trois cent
    // mille", and stopping here would cut it in two. isNumberWord also counts "et", so that blocks
    // the match too.
    if (i + 1 < words.size() && isNumberWord(words[i + 1])) return std::nullopt;
    return Text{d->text + QLatin1Char(' ') + w, int(i + 1)};
}

std::optional<FrenchNumberParser::SignedAmount> FrenchNumberParser::parseSignedAmount(
    WordSpan words) const {
    // The next line reads words[0] to find the sign, so an empty span has to be turned away first.
    if (words.empty()) return std::nullopt;
    return detail::readSignedAmount(*this, words, isNegativeWord(words[0]));
}

// Reads a cardinal as far as it goes and then expects one ordinal word, which is added to it or
// multiplied by it depending on its table. Without a cardinal m is 0 and the ordinal word stands
// for itself.
std::optional<FrenchNumberParser::Ordinal> FrenchNumberParser::parseOrdinal(WordSpan words) const {
    const auto c = parseCardinal(words, false);
    std::size_t pos = c ? std::size_t(c->consumed) : 0;
    const std::int64_t m = c ? c->value : 0;
    // parseCardinal leaves this "et" unread in "vingt et unième"; skipping it lets 20 + 1 give 21.
    // It is skipped only when a word from ordinalWords follows.
    if (isWord(words, pos, u"et") && pos + 1 < words.size() && ordinalWords().contains(words[pos + 1]))
        pos += 1;
    if (pos >= words.size()) return std::nullopt;
    const QString& w = words[pos];
    QString s = w;
    // "tiers" ends in "s" in the singular as well, so it is not shortened or counted as plural.
    if (w.endsWith(QLatin1Char('s')) && w != QLatin1String("tiers")) s.chop(1);
    const bool plural = s != w;
    const bool feminine = feminineFirstWords().contains(w);
    const int consumed = int(pos + 1);
    // Generic because the tables hold different integer types; the value is widened to 64 bits.
    // The word as given is tried before the form without "s".
    auto lookup = [&](const auto& table) -> std::optional<std::int64_t> {
        if (auto it = table.constFind(w); it != table.constEnd()) return std::int64_t(*it);
        if (auto it = table.constFind(s); it != table.constEnd()) return std::int64_t(*it);
        return std::nullopt;
    };
    if (const auto o = lookup(ordinalWords())) {
        // A lone unit before such an ordinal is not a sum: "deux cinquièmes" is a fraction and
        // must not become 7. "dix septième" passes because its cardinal is 10.
        if (c && c->consumed == 1 && c->value >= 1 && c->value <= 9) return std::nullopt;
        return Ordinal{m + *o, consumed, feminine, plural};
    }
    if (const auto t = lookup(tensOrdinalWords())) {
        const bool vingtieme = w == QString::fromUtf8("vingtième") || w == QString::fromUtf8("vingtièmes");
        // "quatre vingtième" is the ordinal of 80, so the unit multiplies: 4 * 20. parseCardinal
        // stops at 4 there because "vingtième" is not "vingt".
        if (vingtieme && c && c->value >= 1 && c->value <= 9) return Ordinal{m * 20, consumed, false, plural};
        return Ordinal{m + *t, consumed, false, plural};
    }
    if (const auto t = lookup(scaleOrdinalWords()))
        return Ordinal{m != 0 ? *t * m : *t, consumed, false, plural};
    return std::nullopt;
}

std::optional<FrenchNumberParser::Denominator> FrenchNumberParser::parseDenominator(
    WordSpan words, std::size_t i) const {
    if (i >= words.size()) return std::nullopt;
    // The plural flag here is just a final "s", so "tiers" sets it even in "un tiers".
    if (auto it = fractionWords().constFind(words[i]); it != fractionWords().constEnd())
        return Denominator{*it, 1, words[i].endsWith(QLatin1Char('s'))};
    const auto o = parseOrdinal(words.subspan(i));
    // First is not a denominator, so ordinals below 2 are refused.
    if (!o || o->value < 2) return std::nullopt;
    const QString& last = words[i + std::size_t(o->consumed) - 1];
    return Denominator{o->value, o->consumed, last.endsWith(QLatin1Char('s'))};
}

// Collects digits from spoken digits, "double" or "triple" plus a digit, and two-digit numbers:
// "zéro six douze trente quatre" gives "061234". It ends at the first word that fits none of
// these, and an empty result with zero words used means nothing matched.
FrenchNumberParser::DigitSequence FrenchNumberParser::parseDigitSequence(WordSpan words, std::size_t from,
                                                                         std::size_t stopAfter) const {
    DigitSequence result;
    std::size_t pos = from;
    auto digitOf = [&](std::size_t j) -> std::optional<int> {
        if (j >= words.size()) return std::nullopt;
        if (isZeroWord(words[j])) return 0;
        return unitValue(words, j);
    };
    // The run goes on until it holds more than stopAfter digits, so a caller can tell a run that
    // is too long from one that just fits. One step adds up to three digits, so the result can
    // reach stopAfter + 3.
    while (pos < words.size() && std::size_t(result.digits.size()) <= stopAfter) {
        const QString& w = words[pos];
        if (w == QLatin1String("double") || w == QLatin1String("triple")) {
            if (const auto d = digitOf(pos + 1)) {
                result.digits += QString::number(*d).repeated(w == QLatin1String("double") ? 2 : 3);
                pos += 2;
                continue;
            }
        }
        if (const auto d = digitOf(pos)) {
            result.digits += QString::number(*d);
            ++pos;
            continue;
        }
        const auto c = parseCardinal(words.subspan(pos), false);
        // Only two-digit values are joined on; a larger number such as "cent" ends the run.
        if (c && c->value >= 10 && c->value <= 99) {
            result.digits += QString::number(c->value);
            pos += std::size_t(c->consumed);
            continue;
        }
        break;
    }
    // Counted from the starting index, not from the start of the span.
    result.consumed = int(pos - std::min(pos, from));
    return result;
}

std::optional<std::int64_t> FrenchNumberParser::parseDayNumber(const QString& word) const {
    const auto day = detail::splitDayNumber(word);
    if (!day || !daySuffixes().contains(day->suffix)) return std::nullopt;
    return day->value;
}

// Accepts 1000 to 2999, spoken or written. "dix neuf cent quatre vingt dix huit" is read as 19 *
// 100 + 98 = 1998, and "deux mille vingt quatre" as 2024.
std::optional<FrenchNumberParser::Value> FrenchNumberParser::parseYear(WordSpan words) const {
    if (const auto c = parseCardinal(words, false); c && c->value >= 1000 && c->value <= 2999) return c;
    // The length test keeps out longer forms that toInt would accept, such as "02024"; the range
    // test then drops four-character words like "0999".
    if (!words.empty() && words[0].size() == 4) {
        bool ok = false;
        const int value = words[0].toInt(&ok);
        if (ok && value >= 1000 && value <= 2999) return Value{value, 1};
    }
    return std::nullopt;
}

// Gender shows only for 1, as "1er" or "1re"; other numbers take "e", and a plural adds "s", as in
// "2es".
QString FrenchNumberParser::writtenOrdinal(std::int64_t n, bool feminine, bool plural) const {
    QString text = n == 1 ? (feminine ? QStringLiteral("1re") : QStringLiteral("1er"))
                          : QString::number(n) + QLatin1Char('e');
    if (plural) text += QLatin1Char('s');
    return text;
}

// True for words that can occur inside a number, including the joining words "et" and "virgule",
// which are not numbers by themselves. Ordinals and the minus words are not included. A word newly
// accepted by parseCardinal belongs here too, or parseScaledAmount may cut a longer number short.
bool FrenchNumberParser::isNumberWord(const QString& word) const {
    static const auto extra = wordSet({"vingt", "vingts", "cent", "cents", "soixante", "quatre",
                                       "mille", "mil", "et", "virgule"});
    return units().contains(word) || teens().contains(word) || tens().contains(word) ||
           regionalTens().contains(word) || scaleValues().contains(word) || isZeroWord(word) ||
           extra.contains(word);
}

std::optional<FrenchNumberParser::Unit> FrenchNumberParser::matchUnit(WordSpan words) const {
    return detail::matchMeasureUnit(measureUnits(), words);
}

}  // namespace itn
