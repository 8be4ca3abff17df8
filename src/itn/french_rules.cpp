/*
 * Rewrites spoken French dates, times, amounts, fractions, digit runs and ordinals in figures. An
 * `apply` reads from the first word of its span, mostly by letting `fr` read a number and then
 * checking the word after it, and gives back the count of words consumed with the replacement, or
 * nothing. The currency, percent, measure and cardinal rules go through signedAmount first, so
 * that a "moins" or a scale word belonging to what stands before is not read as a new number. The
 * word tables are matched by exact lower-case spelling. The rules keep no state between calls, and
 * the span must hold at least one word because several of them read w[0] unchecked.
 */
#include "itn/french_rules.h"

#include "itn/itn_helpers_p.h"

#include <QSet>

namespace itn {

namespace {

using detail::isEither;
using detail::isWord;
using detail::wordSet;

// Singular and plural are separate keys because the lookup is by exact word. A word found here is
// enough after a spoken amount; after one written in digits it must also be in
// unambiguousCurrencyWords.
const QHash<QString, QString>& currencySymbols() {
    static const auto t = detail::textTable({
        {"euro", "€"},   {"euros", "€"},   {"dollar", "$"}, {"dollars", "$"},
        {"franc", "CHF"}, {"francs", "CHF"}, {"livre", "£"}, {"livres", "£"},
        {"yen", "¥"},    {"yens", "¥"},
    });
    return t;
}

// The currency words accepted after a number already in digits. "livre" and "franc" are left out,
// so "5 euros" becomes "5 €" while "5 livres" stays as it is.
const QSet<QString>& unambiguousCurrencyWords() {
    static const auto s = wordSet({"euro", "euros", "dollar", "dollars", "yen", "yens"});
    return s;
}

// The singular "cent" is not listed: elsewhere in these rules it is read as the number word for a
// hundred.
const QSet<QString>& subunitWords() {
    static const auto s = wordSet({"centime", "centimes", "cents"});
    return s;
}

// Words that may follow a singular denominator and still leave it a fraction; see
// FrenchFractionNormalizer::apply.
const QSet<QString>& partitiveWords() {
    static const auto s = wordSet({"de", "des", "du", "d"});
    return s;
}

// Nouns before which an ordinal is written in figures. Spellings without accents are listed as
// well, since the lookup does not fold them.
const QSet<QString>& ordinalNouns() {
    static const auto s = wordSet({"siècle", "siècles", "siecle", "siecles", "trimestre",
                                   "trimestres", "semestre", "semestres", "arrondissement",
                                   "arrondissements", "étage", "étages", "etage", "etages"});
    return s;
}

// "au moins deux", "du moins deux", "plus ou moins deux": "moins" there
// means "at least" or "more or less", not a sign.
std::optional<FrenchNumberParser::SignedAmount> signedAmount(const FrenchNumberParser& fr, WordSpan w,
                                                             const std::optional<QString>& previousWord) {
    // Only a "moins" at the head of the span is refused. The scan then moves on one word, and the
    // number after it is tried by itself, without a sign.
    if (previousWord && w[0] == QLatin1String("moins") &&
        (*previousWord == QLatin1String("au") || *previousWord == QLatin1String("du") ||
         *previousWord == QLatin1String("ou"))) {
        return std::nullopt;
    }
    // "2 millions", "2 mille": a scale word after a number written in digits
    // belongs to that number and starts no number of its own.
    if (detail::isWrittenNumber(previousWord) &&
        (french::isScaleWord(w[0]) || isEither(w, 0, u"mille", u"mil") || isEither(w, 0, u"cent", u"cents"))) {
        return std::nullopt;
    }
    return fr.parseSignedAmount(w);
}

// Whether a word of a spoken digit run stands before: a digit, "double" or
// "triple", or a word of a number from 10 to 99 ("vingt", "dix", "soixante").
// "et", "cent", "mille" and the scale words end such a run.
bool continuesDigitRun(const FrenchNumberParser& fr, const QString& word) {
    if (word == QLatin1String("double") || word == QLatin1String("triple")) return true;
    // The scale words are ruled out before the local list is consulted; that list adds "virgule"
    // to the words that end a run, so digits after a decimal comma may start a telephone number.
    if (!fr.isNumberWord(word) || french::isScaleWord(word)) return false;
    static const QSet<QString> ending = wordSet({"et", "cent", "cents", "mille", "mil", "virgule"});
    return !ending.contains(word);
}

}  // namespace

namespace french {

// Spellings without accents map to the same number, and monthName then writes the accented one:
// "fevrier" comes out as "février".
const QHash<QString, int>& months() {
    static const auto t = detail::table<int>({
        {"janvier", 1},  {"février", 2},  {"fevrier", 2},   {"mars", 3},
        {"avril", 4},    {"mai", 5},      {"juin", 6},      {"juillet", 7},
        {"août", 8},     {"aout", 8},     {"septembre", 9}, {"octobre", 10},
        {"novembre", 11}, {"décembre", 12}, {"decembre", 12},
    });
    return t;
}

QString monthName(int month) {
    static const char* const names[] = {"janvier", "février", "mars",      "avril",
                                        "mai",     "juin",    "juillet",   "août",
                                        "septembre", "octobre", "novembre", "décembre"};
    // The range check guards the array index below; a month outside 1 to 12 gives an empty string.
    if (month < 1 || month > 12) return QString();
    return QString::fromUtf8(names[month - 1]);
}

}  // namespace french

// ---- date ---------------------------------------------------------------

std::optional<RuleMatch> FrenchDateNormalizer::apply(const WordList& words, const std::optional<QString>&,
                                                     const ITNConfig&) const {
    // The form with a day goes first because it can do without a year. A month with no day before
    // it is a date only when a year follows.
    if (auto r = parseDayMonthYear(words.lowers())) return r;
    return parseMonthYear(words.lowers());
}

// Reads a day, then a month that must follow at once, then a year if there is one. The day is
// tried as "premier", as a single word through parseDayNumber, and last as a cardinal that may
// span several words. "trois mars" gives "3 mars".
std::optional<RuleMatch> FrenchDateNormalizer::parseDayMonthYear(WordSpan w) const {
    std::int64_t day = 0;
    std::size_t pos = 0;
    if (w[0] == QLatin1String("premier") || w[0] == QString::fromUtf8("première") ||
        w[0] == QLatin1String("premiere")) {
        day = 1;
        pos = 1;
    } else if (const auto d = fr.parseDayNumber(w[0])) {
        day = *d;
        pos = 1;
    } else if (const auto c = fr.parseCardinal(w, false)) {
        day = c->value;
        pos = std::size_t(c->consumed);
    } else {
        return std::nullopt;
    }
    // The test on pos protects the read of w[pos] below: a number at the end of the run has no
    // month after it and is no date.
    if (day < 1 || day > 31 || pos >= w.size()) return std::nullopt;
    const auto month = french::months().constFind(w[pos]);
    if (month == french::months().constEnd()) return std::nullopt;
    ++pos;
    // The year is optional here: without one the date is written with day and month alone.
    const std::optional<std::int64_t> year = detail::readYearAt(fr, w, pos);
    return RuleMatch{int(pos), format(day, *month, year)};
}

std::optional<RuleMatch> FrenchDateNormalizer::parseMonthYear(WordSpan w) const {
    const auto month = french::months().constFind(w[0]);
    if (month == french::months().constEnd() || w.size() < 2) return std::nullopt;
    // The size test above leaves at least one word for parseYear. A month name alone is not
    // matched, so it stays as spoken.
    const auto y = fr.parseYear(w.subspan(1));
    if (!y) return std::nullopt;
    // parseYear counted from the word after the month, so the month itself adds the 1.
    return RuleMatch{1 + y->consumed, french::monthName(*month) + QLatin1Char(' ') + QString::number(y->value)};
}

// Only the first of the month is written as an ordinal: day 1 gives "1er mars", day 2 gives "2
// mars".
QString FrenchDateNormalizer::format(std::int64_t day, int month, std::optional<std::int64_t> year) {
    QString text = day == 1 ? QStringLiteral("1er") : QString::number(day);
    text += QLatin1Char(' ') + french::monthName(month);
    if (year) text += QLatin1Char(' ') + QString::number(*year);
    return text;
}

// ---- time ---------------------------------------------------------------

std::optional<RuleMatch> FrenchTimeNormalizer::apply(const WordList& words, const std::optional<QString>&,
                                                     const ITNConfig&) const {
    const WordSpan w = words.lowers();
    std::int64_t hour = 0;
    std::size_t pos = 0;
    // Records that "heure" or "heures" was spoken, which is enough to make a time. "midi" and
    // "minuit" need minutes or a part of the day as well.
    bool hourWord = false;
    if (w[0] == QLatin1String("midi")) {
        hour = 12;
        pos = 1;
    } else if (w[0] == QLatin1String("minuit")) {
        hour = 0;
        pos = 1;
    } else {
        const auto c = fr.parseCardinal(w, false);
        // Hours run from 0 to 23, and the word "heure" or "heures" must follow, so a bare number
        // never becomes a time here.
        if (!c || c->value < 0 || c->value > 23) return std::nullopt;
        const std::size_t k = std::size_t(c->consumed);
        if (!isEither(w, k, u"heures", u"heure")) return std::nullopt;
        hour = c->value;
        pos = k + 1;
        hourWord = true;
    }
    std::int64_t minutes = 0;
    bool hasMinutes = false;
    if (const auto m = parseMinutes(w, pos, hour)) {
        // The hour is taken back from parseMinutes because "moins" moves it: "trois heures moins
        // le quart" turns hour 3 into 2 with 45 minutes.
        hour = m->hour;
        minutes = m->minutes;
        pos = m->next;
        hasMinutes = true;
    }
    if (const auto p = parsePeriod(w, pos)) {
        pos = p->next;
        // Hours 1 to 11 move to the second half of the day: "huit heures du soir" gives 20h. Hours
        // from 12 up are already there and stay. A morning changes nothing in the hour, but its
        // words are still consumed, so "huit heures du matin" gives 8h.
        if (p->period == Period::afternoon && hour >= 1 && hour <= 11) hour += 12;
    } else if (!hasMinutes && !hourWord) {
        // "midi" or "minuit" with nothing after it stays a word.
        return std::nullopt;
    }
    return RuleMatch{int(pos), format(hour, minutes)};
}

// Reads what follows the hour: "et" with a named part, "moins" with an amount to take off, or a
// plain number. The result carries the hour to write, which may differ from the one passed in, and
// the index of the first word not read. An empty result means that no minutes were spoken, and the
// caller keeps its hour.
std::optional<FrenchTimeNormalizer::Minutes> FrenchTimeNormalizer::parseMinutes(WordSpan w, std::size_t i,
                                                                                std::int64_t hour) const {
    if (isWord(w, i, u"et") && i + 1 < w.size()) {
        if (isEither(w, i + 1, u"demie", u"demi")) return Minutes{hour, 30, i + 2};
        if (isWord(w, i + 1, u"quart")) return Minutes{hour, 15, i + 2};
        if (isWord(w, i + 1, u"trois") && isWord(w, i + 2, u"quarts")) return Minutes{hour, 45, i + 3};
        // Any other "et" joins the time to the rest of the sentence, so it is left unread.
        return std::nullopt;
    }
    if (i >= w.size()) return std::nullopt;
    if (w[i] == QLatin1String("moins")) {
        // Counting back from midnight reaches the evening before, so hour 0 wraps to 23: "minuit
        // moins dix" gives 23 and 60 - 10 = 50, written 23h50.
        const std::int64_t before = hour == 0 ? 23 : hour - 1;
        if (isWord(w, i + 1, u"le") && isWord(w, i + 2, u"quart")) return Minutes{before, 45, i + 3};
        if (i + 1 >= w.size()) return std::nullopt;
        const auto c = fr.parseCardinal(w.subspan(i + 1), false);
        // The amount taken off must lie between 1 and 59, which keeps the result of 60 - value in
        // the same range.
        if (!c || c->value < 1 || c->value > 59) return std::nullopt;
        return Minutes{before, 60 - c->value, i + 1 + std::size_t(c->consumed)};
    }
    const auto c = fr.parseCardinal(w.subspan(i), false);
    // A number above 59 is not taken as minutes; the time then ends at the hour, and the number is
    // left to be read by itself.
    if (!c || c->value > 59) return std::nullopt;
    return Minutes{hour, c->value, i + std::size_t(c->consumed)};
}

// Evening and afternoon give the same Period because both add twelve hours.
std::optional<FrenchTimeNormalizer::PeriodResult> FrenchTimeNormalizer::parsePeriod(WordSpan w,
                                                                                    std::size_t i) const {
    if (isWord(w, i, u"du") && isWord(w, i + 1, u"matin")) return PeriodResult{Period::morning, i + 2};
    if (isWord(w, i, u"du") && isWord(w, i + 1, u"soir")) return PeriodResult{Period::afternoon, i + 2};
    // The tokenizer splits at hyphens, so "de l'après-midi" arrives as "de", "l'après" and "midi".
    // Testing only the start "l'apr" accepts the spelling without the accent too. The direct read
    // of w[i + 1] needs the size test in front of it.
    if (isWord(w, i, u"de") && i + 1 < w.size() && w[i + 1].startsWith(QLatin1String("l'apr")) &&
        isWord(w, i + 2, u"midi")) {
        return PeriodResult{Period::afternoon, i + 3};
    }
    return std::nullopt;
}

// Full hours carry no minutes: 15 and 0 give "15h", 15 and 30 give "15h30".
QString FrenchTimeNormalizer::format(std::int64_t hour, std::int64_t minutes) {
    QString text = QString::number(hour) + QLatin1Char('h');
    if (minutes != 0) text += twoDigits(minutes);
    return text;
}

// ---- currency -----------------------------------------------------------

std::optional<RuleMatch> FrenchCurrencyNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                                         const ITNConfig&) const {
    const WordSpan w = words.lowers();
    // The spoken reading is passed along with the words so that a number already in digits can
    // serve as the amount too; isWritten tells the two apart further down.
    const std::optional<Amount> a = detail::spokenOrWrittenAmount(signedAmount(fr, w, previousWord), w);
    if (!a) return std::nullopt;
    const std::size_t i = std::size_t(a->consumed);
    if (i >= w.size()) return std::nullopt;
    const QString& u = w[i];
    // A subunit with no main currency is written as a part of one euro: "cinquante centimes" gives
    // "0,50 €". Above 99 this is skipped, and as subunit words have no entry among the symbols,
    // the rule then finds nothing.
    if (a->intValue && *a->intValue >= 0 && *a->intValue <= 99 && subunitWords().contains(u))
        return RuleMatch{int(i + 1), QStringLiteral("0,") + twoDigits(*a->intValue) + QString::fromUtf8(" €")};
    const auto symbol = currencySymbols().constFind(u);
    if (symbol == currencySymbols().constEnd()) return std::nullopt;
    if (a->isWritten && !unambiguousCurrencyWords().contains(u)) return std::nullopt;
    // An amount with a decimal part or a scale word is complete, so no cents are looked for after
    // it.
    if (a->isDecimal || a->hasScale) return RuleMatch{int(i + 1), a->text + QLatin1Char(' ') + *symbol};
    // Cents are sought after the currency word: "trois euros et cinquante centimes" gives "3,50
    // €". Without them, the return below writes the whole amount alone.
    if (const auto c = parseCents(w, i + 1)) {
        return RuleMatch{int(c->next),
                         a->text + QLatin1Char(',') + twoDigits(c->value) + QLatin1Char(' ') + *symbol};
    }
    return RuleMatch{int(i + 1), a->text + QLatin1Char(' ') + *symbol};
}

// Supplies the French joining word and subunit words to the shared reader of cents.
std::optional<FrenchCurrencyNormalizer::Cents> FrenchCurrencyNormalizer::parseCents(WordSpan w,
                                                                                    std::size_t i) const {
    return detail::readCents(fr, w, i, u"et", [](const QString& word) { return subunitWords().contains(word); });
}

// ---- percent, measure, fraction -----------------------------------------

std::optional<RuleMatch> FrenchPercentNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                                        const ITNConfig&) const {
    const WordSpan w = words.lowers();
    const auto a = signedAmount(fr, w, previousWord);
    if (!a) return std::nullopt;
    const std::size_t i = std::size_t(a->consumed);
    // The sign is accepted as one word or as the two words "pour cent", which is why the consumed
    // count differs between the two returns.
    if (isEither(w, i, u"pourcent", u"pourcents")) return RuleMatch{int(i + 1), a->text + QStringLiteral(" %")};
    if (isWord(w, i, u"pour") && isWord(w, i + 1, u"cent")) return RuleMatch{int(i + 2), a->text + QStringLiteral(" %")};
    return std::nullopt;
}

std::optional<RuleMatch> FrenchMeasureNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                                        const ITNConfig&) const {
    const WordSpan w = words.lowers();
    // The amount is handed on without a test, so measureAfter also receives the case where no
    // number was read.
    return detail::measureAfter(fr, w, signedAmount(fr, w, previousWord));
}

std::optional<RuleMatch> FrenchFractionNormalizer::apply(const WordList& words, const std::optional<QString>&,
                                                         const ITNConfig&) const {
    const WordSpan w = words.lowers();
    const auto n = detail::readNumerator(fr, w, u"un", u"une");
    // Nothing after the numerator means no denominator, and w[position] is read further down.
    if (!n || n->next >= w.size()) return std::nullopt;
    const std::size_t position = n->next;
    const auto d = fr.parseDenominator(w, position);
    if (!d) return std::nullopt;
    // A plural denominator is a fraction at once. A singular one needs an article as numerator,
    // and unless it is in fractionWords it must also end the run or stand before a partitive such
    // as "de": otherwise it may be an ordinal belonging to the noun after it.
    if (!d->plural) {
        if (!n->article) return std::nullopt;
        if (!french::fractionWords().contains(w[position])) {
            const std::size_t after = position + std::size_t(d->consumed);
            if (after < w.size() && !partitiveWords().contains(w[after])) return std::nullopt;
        }
    }
    return RuleMatch{int(position + std::size_t(d->consumed)),
                     QString::number(n->value) + QLatin1Char('/') + QString::number(d->value)};
}

// ---- telephone, digits, ordinal, cardinal -------------------------------

std::optional<RuleMatch> FrenchTelephoneNormalizer::apply(const WordList& words,
                                                          const std::optional<QString>& previousWord,
                                                          const ITNConfig&) const {
    // A telephone number is a whole run of spoken digits and two-digit
    // numbers: none starts inside one, so the last ten digits of a longer run
    // are no number of their own.
    if (previousWord && continuesDigitRun(fr, *previousWord)) return std::nullopt;
    // With a limit of ten the reader stops only after passing it, so a longer run comes back with
    // more than ten digits and fails the test below instead of being cut to its first ten.
    const auto seq = fr.parseDigitSequence(words.lowers(), 0, kDigits);
    if (std::size_t(seq.digits.size()) != kDigits) return std::nullopt;
    return RuleMatch{seq.consumed, groupInPairs(seq.digits)};
}

// "0123456789" gives "01 23 45 67 89". With an odd count the last digit would stand alone.
QString FrenchTelephoneNormalizer::groupInPairs(const QString& digits) {
    QStringList pairs;
    for (qsizetype i = 0; i < digits.size(); i += 2) pairs << digits.mid(i, 2);
    return pairs.join(QLatin1Char(' '));
}

std::optional<RuleMatch> FrenchDigitSequenceNormalizer::apply(const WordList& words,
                                                              const std::optional<QString>&,
                                                              const ITNConfig&) const {
    const WordSpan w = words.lowers();
    QString digits;
    std::size_t read = 0;
    // Reads single digits only and stops at the first other word. They are collected as text, so
    // leading zeros survive.
    for (; read < w.size(); ++read) {
        if (french::isZeroWord(w[read])) digits += QLatin1Char('0');
        else if (auto it = french::units().constFind(w[read]); it != french::units().constEnd())
            digits += QString::number(*it);
        else break;
    }
    // One or two digit words in a row are ordinary speech; from three on they are joined, as "sept
    // huit neuf" to "789".
    if (read < 3) return std::nullopt;
    return RuleMatch{int(read), digits};
}

std::optional<RuleMatch> FrenchOrdinalNormalizer::apply(const WordList& words, const std::optional<QString>&,
                                                        const ITNConfig&) const {
    const WordSpan w = words.lowers();
    const auto o = fr.parseOrdinal(w);
    if (!o) return std::nullopt;
    // An ordinal stays in words unless what follows calls for figures, as in "troisième étage".
    if (!licensesFigures(w.subspan(std::size_t(o->consumed)))) return std::nullopt;
    return RuleMatch{o->consumed, fr.writtenOrdinal(o->value, o->feminine, o->plural)};
}

// Accepts a listed noun, a month name, "du mois" or "de chaque mois" right after the ordinal. With
// no word after it, the ordinal stays spoken.
bool FrenchOrdinalNormalizer::licensesFigures(WordSpan after) const {
    if (after.empty()) return false;
    if (ordinalNouns().contains(after[0]) || french::months().contains(after[0])) return true;
    if (isWord(after, 0, u"de") && isWord(after, 1, u"chaque") && isWord(after, 2, u"mois")) return true;
    return isWord(after, 0, u"du") && isWord(after, 1, u"mois");
}

std::optional<RuleMatch> FrenchCardinalNormalizer::apply(const WordList& words, const std::optional<QString>& previousWord,
                                                         const ITNConfig&) const {
    const auto a = signedAmount(fr, words.lowers(), previousWord);
    if (!a) return std::nullopt;
    // Plain numbers below 70 spoken in one word stay words, so "douze" is kept, while
    // "vingt-trois" is two words and becomes 23. A decimal, a negative or a scaled number is
    // written in figures whatever its size.
    if (a->isDecimal || a->isNegative || a->hasScale ||
        (a->intValue && (*a->intValue >= 70 || a->consumed >= 2))) {
        return RuleMatch{a->consumed, a->text};
    }
    return std::nullopt;
}

}  // namespace itn
