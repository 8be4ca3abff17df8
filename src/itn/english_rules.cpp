/*
 * Turns spoken English dates, times, amounts, measures, fractions, telephone numbers, digit runs,
 * ordinals and cardinals into their written form. Each apply() tries to match from the first word
 * of the lower-case span and returns the number of words used together with the replacement text,
 * or nothing. previousWord is the word just before the span; several rules need it to avoid
 * starting in the middle of a number or to settle an ambiguous word. Some rules read w[0] without
 * a size check, so the word list must not be empty. The rules share one constant parser and word
 * tables that are built on first use.
 */
#include "itn/english_rules.h"

#include "itn/itn_helpers_p.h"

#include <QSet>

namespace itn {

namespace {

using detail::isWord;
using detail::wordSet;

const NumberParser parser;

// After an amount already written in digits only these words are read as currency: "5 euros"
// qualifies, while "5 pounds", which may be a weight, is not matched by the currency rule.
const QSet<QString>& unambiguousCurrencyWords() {
    static const auto s = wordSet({"dollar", "dollars", "euro", "euros", "yen"});
    return s;
}

// Maps each word to its denominator. Singular and plural forms share a value; FractionNormalizer
// decides which form fits the numerator.
const QHash<QString, int>& fractionWords() {
    static const auto t = detail::table<int>({
        {"half", 2},     {"halves", 2},   {"third", 3},    {"thirds", 3},
        {"quarter", 4},  {"quarters", 4}, {"fourth", 4},   {"fourths", 4},
        {"fifth", 5},    {"fifths", 5},   {"sixth", 6},    {"sixths", 6},
        {"seventh", 7},  {"sevenths", 7}, {"eighth", 8},   {"eighths", 8},
        {"ninth", 9},    {"ninths", 9},   {"tenth", 10},   {"tenths", 10},
    });
    return t;
}

// An ordinal is written in figures only before one of these words, so "twenty first century" is
// converted and "first idea" stays in words.
const QSet<QString>& ordinalNouns() {
    static const auto s = wordSet({"century", "centuries", "quarter", "quarters", "floor",
                                   "floors", "arrondissement", "arrondissements"});
    return s;
}

// After one of these words CardinalNormalizer accepts a spoken year below 1300 as well; without
// one it needs 1300 or more.
const QSet<QString>& yearContextWords() {
    static const auto s =
        wordSet({"in", "since", "by", "around", "circa", "born", "year", "during"});
    return s;
}

// "2 million", "5 hundred": a scale word after a number written in digits
// belongs to that number and starts no number of its own.
bool continuesWrittenNumber(WordSpan w, const std::optional<QString>& previousWord) {
    return detail::isWrittenNumber(previousWord) &&
           (w[0] == QLatin1String("hundred") || english::scales().contains(w[0]) ||
            english::isLargeScaleWord(w[0]));
}

// "plus or minus five": "minus" there is no sign, and the amount is read
// from the next word on.
std::optional<NumberParser::SignedAmount> signedAmount(WordSpan w, const std::optional<QString>& previousWord) {
    if (previousWord && *previousWord == QLatin1String("or") && w[0] == QLatin1String("minus"))
        return std::nullopt;
    // Returning nothing here makes the currency, percent, measure and cardinal rules pass over the
    // scale word, since they all get their spoken amount from this function.
    if (continuesWrittenNumber(w, previousWord)) return std::nullopt;
    return parser.parseSignedAmount(w);
}

// A day of the month read from index `at`: an ordinal, else a cardinal, else a
// written day number ("21st", "5").
struct Day {
    // Between 1 and 31 once readDay() has returned it.
    std::int64_t value = 0;
    // Words used, counted from `at`, without a leading "the".
    int consumed = 0;
    bool spoken = false;   // read from number words, not from a written day
    bool ordinal = false;  // a spoken ordinal ("fifth", "twenty first")
};

std::optional<Day> readDay(WordSpan w, std::size_t at) {
    if (at >= w.size()) return std::nullopt;
    const WordSpan rest = w.subspan(at);
    std::optional<Day> day;
    // The ordinal is tried before the cardinal: "twenty first" has to be read as 21, not as 20
    // with "first" left over. The written day comes last and is a single word.
    if (const auto o = parser.parseOrdinal(rest)) day = Day{o->value, o->consumed, true, true};
    else if (const auto c = parser.parseCardinal(rest, false)) day = Day{c->value, c->consumed, true, false};
    else if (const auto d = parser.parseDayNumber(rest[0])) day = Day{*d, 1, false, false};
    // The range is checked after the reading has been chosen, so an ordinal or a cardinal above 31
    // gives no day and no other reading is tried in its place.
    if (!day || day->value < 1 || day->value > 31) return std::nullopt;
    return day;
}

bool isMinuteWord(const QString& w) {
    return w == QLatin1String("minutes") || w == QLatin1String("minute") ||
           w == QLatin1String("min");
}

// A quantity after "X to Y" makes it a range ("two to three miles", "five to
// ten minutes"), not X minutes before Y.
bool startsQuantity(WordSpan w, std::size_t at) {
    static const QSet<QString> durations = wordSet({"second", "seconds", "minute", "minutes", "hour",
                                                    "hours", "day", "days", "week", "weeks", "month",
                                                    "months", "year", "years"});
    // The end of the words is no quantity, so a closing "twenty to five" can still be a time.
    if (at >= w.size()) return false;
    const WordSpan rest = w.subspan(at);
    if (parser.matchUnit(rest) || durations.contains(rest[0])) return true;
    if (english::currencySymbols().contains(rest[0])) return true;
    if (rest[0] == QLatin1String("cent") || rest[0] == QLatin1String("cents")) return true;
    if (rest[0] == QLatin1String("percent")) return true;
    return isWord(rest, 0, u"per") && isWord(rest, 1, u"cent");
}

// The optional period and time zone after a relative time.
RuleMatch finishRelativeTime(WordSpan w, std::size_t k, QString text) {
    // `k` is the index after the hour and, as the span begins with the match, also the number of
    // words used so far. Both additions are optional and independent: a zone may follow the hour
    // directly.
    if (const auto p = parser.parseMeridiem(w, k)) {
        text += QLatin1Char(' ') + p->text;
        k += std::size_t(p->consumed);
    }
    if (k < w.size() && english::isTimeZone(w[k])) return {int(k + 1), text + QLatin1Char(' ') + w[k]};
    return {int(k), text};
}

// Expects an hour from 1 to 12 and minutes from 1 to 59. "Quarter past five" gives 5:15; "quarter
// to five" goes back to hour 4 and 60 - 15, so 4:45. One o'clock wraps round to 12, so "ten to
// one" is 12:50.
QString relativeTime(std::int64_t hour, std::int64_t minutes, bool past) {
    if (past) return QString::number(hour) + QLatin1Char(':') + twoDigits(minutes);
    const std::int64_t before = hour == 1 ? 12 : hour - 1;
    return QString::number(before) + QLatin1Char(':') + twoDigits(60 - minutes);
}

}  // namespace

namespace english {

// Ambiguous words such as "pound" and "won" belong here because they are accepted after a spoken
// amount. "cent" is missing on purpose of the lookup: CurrencyNormalizer handles it before it
// consults this table, and startsQuantity() names it separately.
const QHash<QString, QString>& currencySymbols() {
    static const auto t = detail::textTable({
        {"dollar", "$"}, {"dollars", "$"}, {"buck", "$"},  {"bucks", "$"},
        {"euro", "€"},   {"euros", "€"},   {"pound", "£"}, {"pounds", "£"},
        {"yen", "¥"},    {"won", "₩"},
    });
    return t;
}

// Long and short names share one number. "may" is also a verb; DateNormalizer sorts that out from
// the case of the original word and from what surrounds it.
const QHash<QString, int>& months() {
    static const auto t = detail::table<int>({
        {"january", 1}, {"february", 2}, {"march", 3},    {"april", 4},
        {"may", 5},     {"june", 6},     {"july", 7},     {"august", 8},
        {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
        {"jan", 1},     {"feb", 2},      {"mar", 3},      {"apr", 4},
        {"jun", 6},     {"jul", 7},      {"aug", 8},      {"sep", 9},
        {"sept", 9},    {"oct", 10},     {"nov", 11},     {"dec", 12},
    });
    return t;
}

// Months count from 1, the array from 0. A number outside 1 to 12 gives a null QString instead of
// reading beyond the array.
QString monthName(int month) {
    static const char* const names[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
    if (month < 1 || month > 12) return QString();
    return QString::fromLatin1(names[month - 1]);
}

// The set holds lower-case words, so the argument has to come from lowers().
bool isTimeZone(const QString& word) {
    static const auto s = wordSet({"gmt", "utc", "est", "edt", "cst", "cdt", "mst", "mdt", "pst",
                                   "pdt", "bst", "cet"});
    return s.contains(word);
}

}  // namespace english

// ---- date ---------------------------------------------------------------

std::optional<RuleMatch> DateNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                               const ITNConfig& config) const {
    // One of these before "may" lets a following "first" or "second" count as a day, as in "on may
    // first"; see parseMonthFirst().
    static const QSet<QString> prepositions = wordSet({"on", "by", "until", "till", "since", "from",
                                                       "before", "after", "through", "to"});
    const WordSpan w = words.lowers();
    if (const auto d = parser.parseDecade(w)) return RuleMatch{2, d->text};
    if (auto r = parseDayOfMonth(w, config.dateStyle)) return r;
    // The case must come from the original word, because `w` is already in lower case. Only a
    // small "may" is suspected of being the verb; "May" is taken as the month.
    const bool modalMay = w[0] == QLatin1String("may") && words[0].original.at(0).isLower();
    const bool afterPreposition = previousWord && prepositions.contains(*previousWord);
    return parseMonthFirst(w, config.dateStyle, modalMay, afterPreposition);
}

std::optional<RuleMatch> DateNormalizer::parseDayOfMonth(WordSpan w, ITNConfig::DateStyle style) const {
    // In "the fifth of may" the article sets `skip` to 1 and the day uses one word, so "of" is at
    // index 2 and the month at 3; `k` then ends at 4, the number of words used when no year
    // follows.
    const std::size_t skip = isWord(w, 0, u"the") ? 1 : 0;
    const auto day = readDay(w, skip);
    if (!day) return std::nullopt;
    std::size_t k = skip + std::size_t(day->consumed);
    // "of" and a word after it are both required, so a number directly before a month, as in "five
    // may", is no match here.
    if (!isWord(w, k, u"of") || k + 1 >= w.size()) return std::nullopt;
    const auto month = english::months().constFind(w[k + 1]);
    if (month == english::months().constEnd()) return std::nullopt;
    k += 2;
    const std::optional<std::int64_t> year = detail::readYearAt(parser, w, k);
    return RuleMatch{int(k), format(*month, day->value, year, style)};
}

std::optional<RuleMatch> DateNormalizer::parseMonthFirst(WordSpan w, ITNConfig::DateStyle style,
                                                         bool modalMay, bool afterPreposition) const {
    const auto month = english::months().constFind(w[0]);
    if (month == english::months().constEnd()) return std::nullopt;
    const bool the = isWord(w, 1, u"the");
    const std::size_t e = the ? 2 : 1;
    // A month name alone is no date.
    if (e >= w.size()) return std::nullopt;
    // Two readings compete for the words after the month: a year alone, or a day with an optional
    // year. This one is kept as the fallback for the places below where the day reading is given
    // up. It needs a year of at least two words, so that a single number is left to the day
    // reading.
    std::optional<RuleMatch> monthAndYear;
    if (const auto y = parser.parseSpokenYear(w.subspan(e)); y && y->consumed >= 2)
        monthAndYear = RuleMatch{int(e + std::size_t(y->consumed)),
                                 english::monthName(*month) + QLatin1Char(' ') + QString::number(y->value)};
    const auto day = readDay(w, e);
    if (!day) return monthAndYear;
    std::size_t k = e + std::size_t(day->consumed);
    const std::optional<std::int64_t> year = detail::readYearAt(parser, w, k);
    // "you may one day", "you may first ask", "it may two": the verb before a
    // number word is no date; "may the third", "may fifth" and a day followed
    // by a year are.
    if (modalMay && day->spoken && !the && !year) {
        // "may twenty first" uses two words and passes without a preposition; "on may first"
        // passes because of its preposition. A written day, as in "may 5", never reaches this
        // test, since it isn't spoken.
        const bool adverbOrVerb = day->consumed == 1 && (w[e] == QLatin1String("first") ||
                                                         w[e] == QLatin1String("second"));
        if (!day->ordinal || (adverbOrVerb && !afterPreposition)) return monthAndYear;
    }
    // "march ten twenty twenty four" is a day and a year, not the year 1020:
    // the reading that takes more words wins.
    if (monthAndYear && !(year && int(k) > monthAndYear->consumed)) return monthAndYear;
    // Traced for "march ten twenty twenty four": the year reading ends after three words (1020),
    // the day reading after five (10 and 2024), so the latter is returned.
    return RuleMatch{int(k), format(*month, day->value, year, style)};
}

// Day 5, month 5 and year 2024 give "May 5, 2024" in the monthDayYear style and "5 May 2024" in
// any other; only the first has a comma, and only when there is a year.
QString DateNormalizer::format(int month, std::int64_t day, std::optional<std::int64_t> year,
                               ITNConfig::DateStyle style) {
    const QString name = english::monthName(month);
    if (style == ITNConfig::DateStyle::monthDayYear) {
        QString text = name + QLatin1Char(' ') + QString::number(day);
        if (year) text += QStringLiteral(", ") + QString::number(*year);
        return text;
    }
    QString text = QString::number(day) + QLatin1Char(' ') + name;
    if (year) text += QLatin1Char(' ') + QString::number(*year);
    return text;
}

// ---- time ---------------------------------------------------------------

std::optional<RuleMatch> TimeNormalizer::apply(const WordList& words, const std::optional<QString>&,
                                               const ITNConfig&) const {
    const WordSpan w = words.lowers();
    // This result is final, even when it is no match: words beginning with "quarter" or "half" are
    // not tried as a clock time.
    if (w[0] == QLatin1String("quarter") || w[0] == QLatin1String("half")) return parseQuarterOrHalf(w);
    // "a quarter to five" is the time said with an article; read without it the
    // fraction rule would write "1/4 to five".
    if ((w[0] == QLatin1String("a") || w[0] == QLatin1String("an")) &&
        (isWord(w, 1, u"quarter") || isWord(w, 1, u"half"))) {
        if (auto r = parseQuarterOrHalf(w.subspan(1))) {
            // The count came from a span without the article, so one word is added: "a quarter to
            // five" uses four words, not three.
            r->consumed += 1;
            return r;
        }
    }
    if (auto r = parseMinutesPastOrTo(w)) return r;
    const auto h = parser.parseCardinal(w, false);
    // Only hours of the twelve-hour clock are read here, so "fifteen thirty" is no match.
    if (!h || h->value < 1 || h->value > 12) return std::nullopt;
    std::size_t k = std::size_t(h->consumed);
    std::optional<std::int64_t> minutes;
    if (k < w.size()) {
        if (w[k] == QLatin1String("o'clock"))
            return RuleMatch{int(k + 1), QString::number(h->value) + QStringLiteral(" o'clock")};
        // -1 stands for a word that is no digit, or for none at all, and so can't be confused with
        // a spoken zero. A zero followed by a digit is one pair: "zero five" sets the minutes to
        // 5, written as "05".
        const int zero = parser.digitValue(w[k]).value_or(-1);
        const int next = k + 1 < w.size() ? parser.digitValue(w[k + 1]).value_or(-1) : -1;
        if (zero == 0 && next >= 0) {
            minutes = next;
            k += 2;
        } else if (const auto m = parser.parseCardinal(w.subspan(k), false); m && m->value <= 59) {
            // A number above 59 is not taken as minutes. It then stands where the period is
            // expected, and the match fails below.
            minutes = m->value;
            k += std::size_t(m->consumed);
        }
    }
    const auto p = parser.parseMeridiem(w, k);
    // Apart from "o'clock", an hour needs a period after it. "five thirty" alone could be many
    // things and is no match here.
    if (!p) return std::nullopt;
    QString text = QString::number(h->value);
    if (minutes) text += QLatin1Char(':') + twoDigits(*minutes);
    text += QLatin1Char(' ') + p->text;
    k += std::size_t(p->consumed);
    if (k < w.size() && english::isTimeZone(w[k])) return RuleMatch{int(k + 1), text + QLatin1Char(' ') + w[k]};
    return RuleMatch{int(k), text};
}

// Reads exactly "quarter" or "half", then "past" or "to", then an hour. The hour starts at index
// 2, so "half past nine" uses three words and gives 9:30.
std::optional<RuleMatch> TimeNormalizer::parseQuarterOrHalf(WordSpan w) const {
    const std::int64_t minutes = w[0] == QLatin1String("half") ? 30 : 15;
    if (w.size() < 3 || !(isWord(w, 1, u"past") || isWord(w, 1, u"to"))) return std::nullopt;
    const auto h = parser.parseCardinal(w.subspan(2), false);
    if (!h || h->value < 1 || h->value > 12) return std::nullopt;
    const std::size_t k = 2 + std::size_t(h->consumed);
    return finishRelativeTime(w, k, relativeTime(h->value, minutes, isWord(w, 1, u"past")));
}

// Reads "ten minutes past four" as 4:10 and "twenty to five" as 4:40. The minute word is optional,
// but its presence is remembered, because it settles that "to" belongs to a time and not to a
// range.
std::optional<RuleMatch> TimeNormalizer::parseMinutesPastOrTo(WordSpan w) const {
    const auto m = parser.parseCardinal(w, false);
    if (!m || m->value < 1 || m->value > 59) return std::nullopt;
    std::size_t k = std::size_t(m->consumed);
    bool minuteWord = false;
    if (k < w.size() && isMinuteWord(w[k])) {
        ++k;
        minuteWord = true;
    }
    // The second test makes sure that a word is left for the hour before the span is cut.
    if (!(isWord(w, k, u"to") || isWord(w, k, u"past")) || k + 1 >= w.size()) return std::nullopt;
    const bool past = isWord(w, k, u"past");
    ++k;
    const auto h = parser.parseCardinal(w.subspan(k), false);
    if (!h || h->value < 1 || h->value > 12) return std::nullopt;
    k += std::size_t(h->consumed);
    // Without "minutes", "X to Y" is a time only in the clock's five-minute steps
    // ("twenty to five") and not before a quantity; "two to three" is a range.
    if (!past && !minuteWord && (m->value % 5 != 0 || startsQuantity(w, k))) return std::nullopt;
    // For "five to ten minutes" this point is not reached: 5 is a multiple of five, but
    // startsQuantity() finds "minutes" after the ten. With "past" neither test applies, so "seven
    // past three" gives 3:07.
    return finishRelativeTime(w, k, relativeTime(h->value, m->value, past));
}

// ---- currency -----------------------------------------------------------

std::optional<RuleMatch> CurrencyNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                                   const ITNConfig&) const {
    const WordSpan w = words.lowers();
    // The amount may come from number words or from digits already in the text; isWritten tells
    // the two apart below.
    const std::optional<Amount> a = detail::spokenOrWrittenAmount(signedAmount(w, previousWord), w);
    if (!a) return std::nullopt;
    const std::size_t i = std::size_t(a->consumed);
    if (i >= w.size()) return std::nullopt;
    const QString& u = w[i];
    // Cents alone are written as part of a dollar: "five cents" gives "$0.05". A decimal or a
    // value above 99 falls through, and as "cents" has no symbol in the table, the rule then ends
    // without a match.
    if ((u == QLatin1String("cent") || u == QLatin1String("cents")) && a->intValue &&
        *a->intValue >= 0 && *a->intValue <= 99) {
        return RuleMatch{int(i + 1), QStringLiteral("$0.") + twoDigits(*a->intValue)};
    }
    const auto symbol = english::currencySymbols().constFind(u);
    if (symbol == english::currencySymbols().constEnd()) return std::nullopt;
    if (a->isWritten && !unambiguousCurrencyWords().contains(u)) return std::nullopt;
    // Cents are looked for only after a plain whole amount. One with a decimal part or a scale
    // word is complete, and appending ".50" to it would make no number.
    if (a->hasScale || a->isDecimal) return RuleMatch{int(i + 1), *symbol + a->text};
    // In "five dollars and ten cents" the search starts at index 2, after the currency word.
    // `next` is the index after the cents, here 5, and so also the number of words used; the text
    // becomes "$5.10".
    if (const auto c = parseCents(w, i + 1))
        return RuleMatch{int(c->next), *symbol + a->text + QLatin1Char('.') + twoDigits(c->value)};
    return RuleMatch{int(i + 1), *symbol + a->text};
}

// Gives the shared reader the English words: "and" as the joining word and "cent" or "cents" as
// the unit.
std::optional<CurrencyNormalizer::Cents> CurrencyNormalizer::parseCents(WordSpan w, std::size_t j) const {
    return detail::readCents(parser, w, j, u"and", [](const QString& word) {
        return word == QLatin1String("cent") || word == QLatin1String("cents");
    });
}

// ---- percent, measure, fraction -----------------------------------------

std::optional<RuleMatch> PercentNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                                  const ITNConfig&) const {
    const WordSpan w = words.lowers();
    const auto a = signedAmount(w, previousWord);
    if (!a) return std::nullopt;
    const std::size_t i = std::size_t(a->consumed);
    if (isWord(w, i, u"percent")) return RuleMatch{int(i + 1), a->text + QLatin1Char('%')};
    // "per" alone is not enough, so "five per day" is no match. The one-word and the two-word
    // spelling both give "%".
    if (isWord(w, i, u"per") && isWord(w, i + 1, u"cent")) return RuleMatch{int(i + 2), a->text + QLatin1Char('%')};
    return std::nullopt;
}

std::optional<RuleMatch> MeasureNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                                  const ITNConfig&) const {
    const WordSpan w = words.lowers();
    // The amount goes through signedAmount(), so the exceptions for "or minus" and for a scale
    // word after written digits hold for measures too.
    return detail::measureAfter(parser, w, signedAmount(w, previousWord));
}

std::optional<RuleMatch> FractionNormalizer::apply(const WordList& words, const std::optional<QString>&,
                                                   const ITNConfig&) const {
    const WordSpan w = words.lowers();
    const auto n = detail::readNumerator(parser, w, u"a", u"an");
    // The numerator must leave at least one word for the denominator.
    if (!n || n->next >= w.size()) return std::nullopt;
    const std::size_t position = n->next;
    const auto d = fractionWords().constFind(w[position]);
    if (d == fractionWords().constEnd()) return std::nullopt;
    // Only the singular is restricted: "a third" and "one third" are fractions, "two third" is
    // not. In "two thirds" the denominator is at index 1, so two words become "2/3".
    const bool singular = n->article || n->singleOne;
    if (!w[position].endsWith(QLatin1Char('s')) && !singular) return std::nullopt;
    return RuleMatch{int(position + 1), QString::number(n->value) + QLatin1Char('/') + QString::number(*d)};
}

// ---- telephone, digits ----------------------------------------------------

std::optional<RuleMatch> TelephoneNormalizer::apply(const WordList& words,
                                                    const std::optional<QString>& previousWord,
                                                    const ITNConfig&) const {
    const WordSpan w = words.lowers();
    if (w[0] == QLatin1String("plus")) return parseInternational(w);
    // A telephone number is a whole run of spoken digits: none starts inside
    // one, so the last eleven of a longer run are no number of their own.
    if (previousWord && (parser.digitValue(*previousWord) || *previousWord == QLatin1String("double") ||
                         *previousWord == QLatin1String("triple"))) {
        return std::nullopt;
    }
    // The match reports seq.consumed and not the number of digits, because the two can differ when
    // "double" or "triple" is spoken.
    const auto seq = parser.parseDigitSequence(w, 0, kLongestNational);
    const qsizetype n = seq.digits.size();
    if (n == 7 || n == 10) return RuleMatch{seq.consumed, groupDigits(seq.digits)};
    // With eleven digits the first is set apart and the other ten are grouped: 12345678901 becomes
    // "1 234-567-8901". Lengths other than 7, 10 and 11 are no telephone number here.
    if (n == 11)
        return RuleMatch{seq.consumed, seq.digits.left(1) + QLatin1Char(' ') + groupDigits(seq.digits.mid(1))};
    return std::nullopt;
}

std::optional<RuleMatch> TelephoneNormalizer::parseInternational(WordSpan w) const {
    // Reading starts at index 1, after "plus", which is why one word is added to the count below.
    // The last ten digits are the number and the 1 to 3 before them the country code: twelve
    // digits leave a code of two.
    const auto seq = parser.parseDigitSequence(w, 1, kLongestInternational);
    const qsizetype n = seq.digits.size();
    if (n >= 11 && n <= 13) {
        return RuleMatch{seq.consumed + 1, QLatin1Char('+') + seq.digits.left(n - 10) + QLatin1Char(' ') +
                                               groupDigits(seq.digits.right(10))};
    }
    if (w.size() < 2) return std::nullopt;
    // The country code may also be spoken as one number. In "plus forty four" and ten single
    // digits, the code is 44 and uses two words, the digits start at index 3, and the match covers
    // 1 + 2 + 10 = 13 words.
    const auto c = parser.parseCardinal(w.subspan(1), false);
    if (!c || c->value > 99) return std::nullopt;
    const auto rest = parser.parseDigitSequence(w, 1 + std::size_t(c->consumed), kSubscriberDigits);
    if (rest.digits.size() != 10) return std::nullopt;
    return RuleMatch{1 + c->consumed + rest.consumed,
                     QLatin1Char('+') + QString::number(c->value) + QLatin1Char(' ') + groupDigits(rest.digits)};
}

// Ten digits are split 3-3-4. Any other length is cut once after the third digit, which for the
// seven digits passed by apply() gives 3-4.
QString TelephoneNormalizer::groupDigits(const QString& digits) {
    if (digits.size() == 10)
        return digits.left(3) + QLatin1Char('-') + digits.mid(3, 3) + QLatin1Char('-') + digits.mid(6);
    return digits.left(3) + QLatin1Char('-') + digits.mid(3);
}

std::optional<RuleMatch> DigitSequenceNormalizer::apply(const WordList& words, const std::optional<QString>&,
                                                        const ITNConfig&) const {
    const WordSpan w = words.lowers();
    // Collected as text and not as a number, so leading zeros survive: "zero zero seven" gives
    // "007".
    QString digits;
    std::size_t read = 0;
    while (read < w.size()) {
        const auto d = parser.digitValue(w[read]);
        if (!d) break;
        digits += QString::number(*d);
        ++read;
    }
    // One or two digits are too few to count as a sequence and are left to other readings.
    if (read < 3) return std::nullopt;
    return RuleMatch{int(read), digits};
}

// ---- ordinal, cardinal ------------------------------------------------------

std::optional<RuleMatch> OrdinalNormalizer::apply(const WordList& words,
                                                  const std::optional<QString>& previousWord,
                                                  const ITNConfig&) const {
    const WordSpan w = words.lowers();
    const auto o = parser.parseOrdinal(w);
    if (!o) return std::nullopt;
    // "a second" is mostly a length of time or one more of something, so it stays in words even
    // before a listed noun. "twenty second" uses two words and is not affected.
    if (o->value == 2 && o->consumed == 1 && previousWord &&
        (*previousWord == QLatin1String("a") || *previousWord == QLatin1String("an"))) {
        return std::nullopt;
    }
    // The noun is only looked at: the match covers the ordinal alone, so the noun stays in the
    // text as it was said.
    const std::size_t next = std::size_t(o->consumed);
    if (next < w.size() && ordinalNouns().contains(w[next]))
        return RuleMatch{o->consumed, parser.writtenOrdinal(o->value)};
    return std::nullopt;
}

std::optional<RuleMatch> CardinalNormalizer::apply(const WordList& words,
                                                   const std::optional<QString>& previousWord,
                                                   const ITNConfig&) const {
    const WordSpan w = words.lowers();
    // Right after a number word left as spoken ("seven forty five", "nine ninety
    // nine") the words go on that number: writing only the rest in figures
    // would give "seven 45".
    if (previousWord && parser.isNumberWord(*previousWord)) return std::nullopt;
    if (continuesWrittenNumber(w, previousWord)) return std::nullopt;
    // The year is tried before the plain amount. "nineteen eighty four" is 1984 and needs no
    // context, whereas a year such as 1066 needs a word like "in" before it.
    if (const auto y = parser.parseSpokenYear(w);
        y && y->consumed >= 2 &&
        ((previousWord && yearContextWords().contains(*previousWord)) || y->value >= 1300)) {
        return RuleMatch{y->consumed, QString::number(y->value)};
    }
    const auto a = signedAmount(w, previousWord);
    // Small plain numbers of one word, such as "five" or "twenty", stay in words. "twenty one"
    // becomes figures because it uses two words, and "minus five" because of its sign; a decimal,
    // a scale word or a value from 100 up is enough as well.
    if (a && (a->isDecimal || a->isNegative || a->hasScale || (a->intValue && *a->intValue >= 100) ||
              (a->intValue && a->consumed >= 2))) {
        return RuleMatch{a->consumed, a->text};
    }
    return std::nullopt;
}

}  // namespace itn
