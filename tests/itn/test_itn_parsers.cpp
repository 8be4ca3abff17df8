// The English and French number readers: values, written forms and how many
// words each reading uses.

#include "itn/french_number_parser.h"
#include "itn/number_parser.h"
#include "itn_test_support.h"

#include <gtest/gtest.h>

using itn::Amount;
using itn::FrenchNumberParser;
using itn::NumberParser;
using itn_test::Words;

namespace {

// Calls the English and French number readers directly on phrases split into words, without going
// through the normaliser. Tables pair a phrase with the value or text expected and the number of
// words used, and expectValue and expectText check the readers that return an optional result. The
// word count matters as much as the value, because a reader may stop before the phrase ends and
// leave the rest: "twelve fifty" yields 12 from one word. Rows without a result fix what a reader
// must refuse. Both parsers are shared constants, so tests need no set-up or order.
constexpr long long kAbsent = -1;

// A row for readers that yield a number. When no result is expected, consumed is not compared, and
// the tables put 0 there.
struct ValueCase {
    const char* phrase;
    // A sentinel of -1 works because no row in these tables expects a negative value; negative
    // amounts are checked separately.
    long long value;  // kAbsent: no result
    int consumed;
};

// Fits any optional result that has value and consumed members, so cardinals, ordinals and years
// share it.
template <typename Result>
void expectValue(const ValueCase& c, const std::optional<Result>& r) {
    if (c.value == kAbsent) {
        // The streamed message is evaluated only when the expectation fails, which is when r holds
        // a value, so r->value is never read from an empty optional.
        EXPECT_FALSE(r.has_value()) << c.phrase << " gave " << r->value;
        return;
    }
    // A failed ASSERT returns from this helper, not from the calling test. That guards the reads
    // below and still lets the caller's loop go on to its next row.
    ASSERT_TRUE(r.has_value()) << c.phrase;
    EXPECT_EQ(r->value, c.value) << c.phrase;
    EXPECT_EQ(r->consumed, c.consumed) << c.phrase;
}

struct TextCase {
    const char* phrase;
    // Null and "" differ: the digit sequence tables use "" for a reader that returns an empty run
    // rather than no result.
    const char* text;  // nullptr: no result
    int consumed;
};

template <typename Result>
void expectText(const TextCase& c, const std::optional<Result>& r) {
    if (!c.text) {
        EXPECT_FALSE(r.has_value()) << c.phrase << " gave " << r->text.toStdString();
        return;
    }
    ASSERT_TRUE(r.has_value()) << c.phrase;
    EXPECT_EQ(r->text, QString::fromUtf8(c.text)) << c.phrase;
    EXPECT_EQ(r->consumed, c.consumed) << c.phrase;
}

// Being const, these objects allow only const methods, so a reader that had to modify its parser
// would not compile here.
const NumberParser en;
const FrenchNumberParser fr;

// ---- English ----------------------------------------------------------------

TEST(EnglishNumberParser, ReadsCardinalsAndStopsWhereTheGrammarEnds) {
    // Numbers combine by adding or multiplying: "ten five" is 10 + 5 = 15 and "twenty five
    // hundred" is 25 × 100 = 2500. A joining "and" counts as a word only if a number follows, so
    // "one hundred and" uses two words. Zero is refused, so callers cannot rely on this reader for
    // it.
    const ValueCase cases[] = {
        {"one hundred and twenty three", 123, 5},
        {"a hundred", 100, 2},
        {"a thousand and one", 1001, 4},
        {"hundred", 100, 1},
        {"thousand", 1000, 1},
        {"hundred thousand", 100000, 2},
        {"twenty five hundred", 2500, 3},
        {"two million three hundred thousand", 2300000, 5},
        {"twelve fifty", 12, 1},
        {"twenty twenty", 20, 1},
        {"ten five", 15, 2},
        {"one hundred five", 105, 3},
        {"five and twenty", 5, 1},
        {"one hundred and", 100, 2},
        {"two thousand and ten", 2010, 4},
        {"one thousand million", 1001000, 3},
        {"and five", kAbsent, 0},
        {"zero", kAbsent, 0},
        {"oh", kAbsent, 0},
        {"a", kAbsent, 0},
        {"an hour", kAbsent, 0},
    };
    // The temporary Words object lives until the end of the full expression, which covers both the
    // parse and the check.
    for (const auto& c : cases) expectValue(c, en.parseCardinal(Words(c.phrase).span(), false));
}

TEST(EnglishNumberParser, HundredsOnlyStopsAtScaleWords) {
    // With the flag set, "thousand" and "million" are left unread while "hundred" still
    // multiplies. "a" counts as 1 when a scale word follows, though alone it gives no result.
    const ValueCase cases[] = {
        {"two thousand", 2, 1},
        {"a million", 1, 1},
        {"three hundred", 300, 2},
    };
    for (const auto& c : cases) expectValue(c, en.parseCardinal(Words(c.phrase).span(), true));
}

TEST(EnglishNumberParser, SurvivesNumbersBeyondSixtyFourBits) {
    // Nine followed by ten hundreds would be 9 × 10^20, past the signed 64-bit limit of about 9.2
    // × 10^18.
    const Words words("nine hundred hundred hundred hundred hundred hundred hundred hundred hundred hundred");
    const auto r = en.parseCardinal(words.span(), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_GT(r->value, 0);
    // Using fewer than all eleven words shows that the reader stopped early, and the positive
    // value above rules out a wrap to a negative number.
    EXPECT_LT(r->consumed, 11);
    const Words trillions("nine trillion trillion trillion");
    // The result is deliberately not compared; the call only has to return.
    EXPECT_NO_FATAL_FAILURE(en.parseCardinal(trillions.span(), false));
}

TEST(EnglishNumberParser, ReadsOrdinals) {
    // Only the last word is an ordinal, and the words before it add or multiply: "hundred first"
    // is 100 + 1, "two thousandth" is 2 × 1000. Unlike the cardinal reader, this one does not
    // accept "and".
    const ValueCase cases[] = {
        {"twenty first", 21, 2},    {"first", 1, 1},          {"zeroth", 0, 1},
        {"second", 2, 1},           {"one hundredth", 100, 2}, {"hundred first", 101, 2},
        {"two thousandth", 2000, 2}, {"one hundred and first", kAbsent, 0},
        {"twentieth century", 20, 1},
    };
    for (const auto& c : cases) expectValue(c, en.parseOrdinal(Words(c.phrase).span()));
}

TEST(EnglishNumberParser, ReadsWrittenDayNumbers) {
    // The suffix must be a known one, in either case, but need not suit the number: "21th" still
    // gives 21. A suffix without digits gives nothing.
    const struct {
        const char* word;
        long long value;
    } cases[] = {{"21st", 21}, {"2nd", 2}, {"12", 12}, {"3rd", 3}, {"21th", 21},
                 {"21x", kAbsent}, {"st", kAbsent}, {"3RD", 3}};
    for (const auto& c : cases) {
        const auto r = en.parseDayNumber(QString::fromUtf8(c.word));
        if (c.value == kAbsent) {
            EXPECT_FALSE(r.has_value()) << c.word;
        } else {
            // value_or turns a missing result into -1, so the comparison fails with a message
            // instead of reading an empty optional.
            EXPECT_EQ(r.value_or(kAbsent), c.value) << c.word;
        }
    }
}

TEST(EnglishNumberParser, ReadsYears) {
    // Two spoken halves are joined as hundreds and remainder: "nineteen eighty four" is 19 × 100 +
    // 84. A remainder below ten needs "oh" or "o", so "nineteen five" is refused. A trailing "and"
    // counts as used here, giving three words, where parseCardinal leaves it. Figures such as 999
    // and 3000 fall outside the accepted range.
    const ValueCase cases[] = {
        {"nineteen eighty four", 1984, 3}, {"twenty twenty", 2020, 2},
        {"twenty oh five", 2005, 3},       {"nineteen hundred", 1900, 2},
        {"nineteen hundred and five", 1905, 4}, {"nineteen hundred and", 1900, 3},
        {"two thousand and ten", 2010, 4}, {"one thousand", 1000, 2},
        {"twenty ten", 2010, 2},           {"twenty o nine", 2009, 3},
        {"1984", 1984, 1},                 {"twenty", kAbsent, 0},
        {"nineteen five", kAbsent, 0},     {"3000", kAbsent, 0},
        {"999", kAbsent, 0},               {"12345", kAbsent, 0},
    };
    for (const auto& c : cases) expectValue(c, en.parseYear(Words(c.phrase).span()));
}

TEST(EnglishNumberParser, ReadsDecadesAndMeridiems) {
    // A decade needs both the century and a plural tens word; "eighties" alone leaves the century
    // open and is refused.
    const TextCase decades[] = {
        {"nineteen eighties", "1980s", 2}, {"twenty twenties", "2020s", 2},
        {"nineteen eighty", nullptr, 0},   {"eighties", nullptr, 0},
    };
    for (const auto& c : decades) expectText(c, en.parseDecade(Words(c.phrase).span()));
    // Letters spoken apart are joined, and the word count then is 2, so a caller skips both.
    const TextCase meridiems[] = {
        {"pm", "pm", 1}, {"p m", "pm", 2}, {"a m", "am", 2}, {"am", "am", 1}, {"p", nullptr, 0},
    };
    for (const auto& c : meridiems) expectText(c, en.parseMeridiem(Words(c.phrase).span(), 0));
}

TEST(EnglishNumberParser, ReadsDecimalsAndSignedAmounts) {
    // Words after the point are written as digits side by side, so "one four" and "fourteen" both
    // give 14. If nothing usable follows the point, only the whole number is taken and "point" is
    // left unread. "zero" is a valid whole part here, but "oh" is not.
    const TextCase decimals[] = {
        {"two point five", "2.5", 3},     {"three point one four", "3.14", 4},
        {"three point fourteen", "3.14", 3}, {"three point twenty five", "3.25", 4},
        {"point five", ".5", 2},          {"zero point zero five", "0.05", 4},
        {"two point", "2", 1},            {"two dot five", "2.5", 3},
        {"oh point five", nullptr, 0},    {"point", nullptr, 0},
    };
    for (const auto& c : decimals) expectText(c, en.parseDecimal(Words(c.phrase).span(), false));

    const Words negative("negative two point five");
    const auto n = en.parseSignedAmount(negative.span());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->text, QStringLiteral("-2.5"));
    EXPECT_TRUE(n->isDecimal);
    EXPECT_TRUE(n->isNegative);

    const Words scaled("minus two million");
    const auto s = en.parseSignedAmount(scaled.span());
    ASSERT_TRUE(s);
    // The scale word stays in the text instead of being multiplied out, and hasScale marks such an
    // amount.
    EXPECT_EQ(s->text, QStringLiteral("-2 million"));
    EXPECT_TRUE(s->hasScale);

    const Words five("five");
    const auto f = en.parseSignedAmount(five.span());
    ASSERT_TRUE(f);
    // intValue is optional, so this comparison also fails when it is empty.
    EXPECT_EQ(f->intValue, 5);
    EXPECT_EQ(f->consumed, 1);

    const Words minusFive("minus five");
    EXPECT_EQ(en.parseSignedAmount(minusFive.span())->intValue, -5);
    // A sign word without a number is no amount.
    EXPECT_FALSE(en.parseSignedAmount(Words("minus").span()));
}

TEST(EnglishNumberParser, ReadsScaledAmounts) {
    // The amount is refused if "and" or more of the number follows, because "2 million" would then
    // drop part of the value. A whole number of thousands is refused too, while a decimal one
    // keeps the word.
    const TextCase cases[] = {
        {"two million", "2 million", 2},
        {"one point five billion", "1.5 billion", 4},
        {"two point five thousand", "2.5 thousand", 4},
        {"a million", "1 million", 2},
        {"two quadrillion", "2 quadrillion", 2},
        {"two thousand", nullptr, 0},
        {"two million three hundred thousand", nullptr, 0},
        {"two million and", nullptr, 0},
    };
    for (const auto& c : cases) expectText(c, en.parseScaledAmount(Words(c.phrase).span()));
}

TEST(EnglishNumberParser, ReadsDigitSequences) {
    // "double" and "triple" repeat the digit after them. Without such a digit the word is not
    // used, so "one double" stops after one word and "double dollars" uses none.
    const TextCase cases[] = {
        {"five five five one two one two", "5551212", 7},
        {"double oh seven", "007", 3},
        {"triple five", "555", 2},
        {"double dollars", "", 0},
        {"one double", "1", 1},
    };
    for (const auto& c : cases) {
        const auto r = en.parseDigitSequence(Words(c.phrase).span(), 0);
        EXPECT_EQ(r.digits, QString::fromUtf8(c.text)) << c.phrase;
        EXPECT_EQ(r.consumed, c.consumed) << c.phrase;
    }
    // A start index past the end of the phrase must give an empty run, not a read out of range.
    EXPECT_EQ(en.parseDigitSequence(Words("one two").span(), 5).consumed, 0);
}

// A reader that accepts at most n digits stops once it has more than n: it
// still tells a run that is too long from one that fits.
TEST(DigitSequenceReaders, StopOnceTheDigitsPassTheLimit) {
    // The limit is tested between words, so a run can overshoot. With limit 2, "double one" gives
    // two digits, which is not yet more than 2, so the next "double one" is taken as well and the
    // result has four.
    const struct {
        const char* phrase;
        std::size_t stopAfter;
        const char* text;
        int consumed;
    } english[] = {
        {"one two three four five", 2, "123", 3},
        {"one two three four five", 5, "12345", 5},
        {"double one double one double one", 2, "1111", 4},
        {"triple one two", 0, "111", 2},
    }, french[] = {
        {"vingt vingt vingt vingt vingt vingt", 10, "202020202020", 6},
        {"vingt vingt vingt vingt vingt vingt vingt", 10, "202020202020", 6},
        {"zéro six douze trente", 4, "061230", 4},
        {"zéro six douze", 10, "0612", 3},
    };
    for (const auto& c : english) {
        const auto r = en.parseDigitSequence(Words(c.phrase).span(), 0, c.stopAfter);
        EXPECT_EQ(r.digits, QString::fromUtf8(c.text)) << c.phrase;
        EXPECT_EQ(r.consumed, c.consumed) << c.phrase;
    }
    // Each "vingt" adds two digits: five make 10, which does not pass the limit, and the sixth
    // makes 12 and stops the reader. Six and seven words therefore give the same answer, and both
    // are known to be too long.
    for (const auto& c : french) {
        const auto r = fr.parseDigitSequence(Words(c.phrase).span(), 0, c.stopAfter);
        EXPECT_EQ(r.digits, QString::fromUtf8(c.text)) << c.phrase;
        EXPECT_EQ(r.consumed, c.consumed) << c.phrase;
    }
}

TEST(EnglishNumberParser, MatchesUnitsLongestFirst) {
    // The longest match has to win, otherwise "kilometers per hour" would become km and leave "per
    // hour" behind. "square" needs a unit after it.
    const struct {
        const char* phrase;
        const char* symbol;
        int words;
    } cases[] = {
        {"kilometers per hour", "km/h", 3}, {"kilometers", "km", 1},
        {"square feet", "sq ft", 2},        {"degrees celsius", "°C", 2},
        {"micrometers", "μm", 1},           {"kilograms force per square centimeter", "kgf/cm²", 5},
        {"metres", nullptr, 0},             {"square", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto r = en.matchUnit(Words(c.phrase).span());
        if (!c.symbol) {
            EXPECT_FALSE(r) << c.phrase;
            // Skips the checks below, which would otherwise end the test on a row that rightly has
            // no result.
            continue;
        }
        // Here the ASSERT sits in the test body, so a failure ends the whole test and the
        // remaining rows do not run.
        ASSERT_TRUE(r) << c.phrase;
        EXPECT_EQ(r->symbol, QString::fromUtf8(c.symbol));
        EXPECT_EQ(r->wordCount, c.words);
    }
}

TEST(EnglishNumberParser, WritesOrdinalSuffixes) {
    // 11, 12, 13 and 111 take "th" despite their last digit, so the last two digits decide first:
    // 111 ends in 11 and gets "th", 101 ends in 01 and gets "st".
    const struct {
        long long n;
        const char* text;
    } cases[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},    {11, "11th"},
                 {12, "12th"}, {13, "13th"}, {21, "21st"}, {22, "22nd"}, {101, "101st"},
                 {111, "111th"}};
    for (const auto& c : cases) EXPECT_EQ(en.writtenOrdinal(c.n), QString::fromUtf8(c.text));
}

// ---- French -------------------------------------------------------------------

TEST(FrenchNumberParser, ReadsCardinals) {
    // "quatre vingt dix sept" is 4 × 20 + 17 = 97, so "quatre" may only be taken as 4 after
    // looking ahead for "vingt". "et" joins in "vingt et un" and "soixante et onze", but after
    // "quatre vingt" or "cent" it ends the number. "cent" and "mille" can stand alone, while
    // "million" needs a number before it.
    const ValueCase cases[] = {
        {"quatre vingt dix sept", 97, 4}, {"quatre vingts", 80, 2},
        {"quatre", 4, 1},                 {"quatre vingt et un", 80, 2},
        {"soixante et onze", 71, 3},      {"soixante onze", 71, 2},
        {"soixante dix", 70, 2},          {"soixante dix neuf", 79, 3},
        {"soixante et dix", 60, 1},       {"vingt et un", 21, 3},
        {"vingt un", 21, 2},              {"quarante et onze", 51, 3},
        {"nonante et onze", 101, 3},      {"septante deux", 72, 2},
        {"octante", 80, 1},               {"huitante", 80, 1},
        {"nonante neuf", 99, 2},          {"dix sept", 17, 2},
        {"cent", 100, 1},                 {"deux cents", 200, 2},
        {"cent et un", 100, 1},           {"cinquante cents", 5000, 2},
        {"dix neuf cent quatre vingt quatre", 1984, 6},
        {"mille", 1000, 1},               {"mil neuf cent", 1900, 3},
        {"mille deux cents", 1200, 3},
        {"un million deux cent mille", 1200000, 5},
        {"trois milliards", 3000000000LL, 2},
        {"million", kAbsent, 0},          {"zéro", kAbsent, 0},
    };
    for (const auto& c : cases) expectValue(c, fr.parseCardinal(Words(c.phrase).span(), false));
}

TEST(FrenchNumberParser, ReadsDecimalsScaledAndSignedAmounts) {
    // Decimals are read digit by digit after "virgule". "vingt" is not a single digit, so "deux
    // virgule vingt" falls back to 2 with one word used, unlike the English "three point twenty
    // five".
    const TextCase decimals[] = {
        {"deux virgule cinq", "2,5", 3}, {"zéro virgule zéro cinq", "0,05", 4},
        {"virgule cinq", ",5", 2},       {"deux virgule", "2", 1},
        {"deux virgule vingt", "2", 1},  {"zéro", nullptr, 0},
    };
    for (const auto& c : decimals) expectText(c, fr.parseDecimal(Words(c.phrase).span(), false));

    // As in English, a whole number of thousands and an amount with more number words behind it
    // are refused, which leaves them to be written in full.
    const TextCase scaled[] = {
        {"deux millions", "2 millions", 2},
        {"deux virgule cinq milliards", "2,5 milliards", 4},
        {"deux virgule cinq mille", "2,5 mille", 4},
        {"trois mille", nullptr, 0},
        {"deux millions trois", nullptr, 0},
    };
    for (const auto& c : scaled) expectText(c, fr.parseScaledAmount(Words(c.phrase).span()));

    const auto minusFive = fr.parseSignedAmount(Words("moins cinq").span());
    ASSERT_TRUE(minusFive);
    EXPECT_EQ(minusFive->text, QStringLiteral("-5"));
    EXPECT_EQ(minusFive->intValue, -5);
    EXPECT_EQ(minusFive->consumed, 2);
    const auto negative = fr.parseSignedAmount(Words("négatif deux millions").span());
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->text, QStringLiteral("-2 millions"));
    EXPECT_TRUE(negative->hasScale);
    EXPECT_FALSE(fr.parseSignedAmount(Words("moins").span()));
    // More follows the millions here, so the amount is written out: 2 × 1000000 + 300 × 1000 =
    // 2300000.
    const auto split = fr.parseSignedAmount(Words("deux millions trois cent mille").span());
    ASSERT_TRUE(split);
    EXPECT_EQ(split->text, QStringLiteral("2300000"));
}

TEST(FrenchNumberParser, ReadsOrdinalsAndDenominators) {
    // The ordinal ending may sit on a multiplied or an added part: "quatre vingtième" is 4 × 20,
    // "quatre vingt dixième" is 80 + 10. "deux troisième" forms no valid number and is refused. In
    // these rows only "premières" sets the feminine and plural flags.
    const struct {
        const char* phrase;
        long long value;
        int consumed;
        bool feminine;
        bool plural;
    } cases[] = {
        {"vingt et unième", 21, 3, false, false}, {"quatre vingtième", 80, 2, false, false},
        {"quatre vingt dixième", 90, 3, false, false}, {"cent unième", 101, 2, false, false},
        {"millième", 1000, 1, false, false},      {"deux millième", 2000, 2, false, false},
        {"premières", 1, 1, true, true},          {"deuxième", 2, 1, false, false},
        {"deux troisième", kAbsent, 0, false, false},
    };
    for (const auto& c : cases) {
        const auto r = fr.parseOrdinal(Words(c.phrase).span());
        if (c.value == kAbsent) {
            EXPECT_FALSE(r) << c.phrase;
            continue;
        }
        ASSERT_TRUE(r) << c.phrase;
        EXPECT_EQ(r->value, c.value) << c.phrase;
        EXPECT_EQ(r->consumed, c.consumed) << c.phrase;
        EXPECT_EQ(r->feminine, c.feminine) << c.phrase;
        EXPECT_EQ(r->plural, c.plural) << c.phrase;
    }
    const auto tiers = fr.parseDenominator(Words("tiers").span(), 0);
    ASSERT_TRUE(tiers);
    EXPECT_EQ(tiers->value, 3);
    // "tiers" ends in s even in "un tiers", so the plural flag alone cannot tell a caller whether
    // the numerator fits.
    EXPECT_TRUE(tiers->plural);
    EXPECT_FALSE(fr.parseDenominator(Words("premier").span(), 0));  // below 2
}

TEST(FrenchNumberParser, WritesOrdinals) {
    // The two flags are feminine, then plural; swapping them would turn "1re" into "1ers".
    EXPECT_EQ(fr.writtenOrdinal(1, true, false), QStringLiteral("1re"));
    EXPECT_EQ(fr.writtenOrdinal(1, false, true), QStringLiteral("1ers"));
    EXPECT_EQ(fr.writtenOrdinal(1, false, false), QStringLiteral("1er"));
    EXPECT_EQ(fr.writtenOrdinal(2, false, false), QStringLiteral("2e"));
    EXPECT_EQ(fr.writtenOrdinal(3, false, true), QStringLiteral("3es"));
}

TEST(FrenchNumberParser, ReadsDigitSequencesDaysAndYears) {
    // This reader goes word by word, so "quatre vingt" is 4 then 20, giving "420", where
    // parseCardinal reads 80. "cent" is no digit and ends the run.
    const TextCase sequences[] = {
        {"zéro six douze", "0612", 3}, {"double sept", "77", 2}, {"triple zéro", "000", 2},
        {"double chat", "", 0},        {"cent", "", 0},          {"quatre vingt", "420", 2},
    };
    for (const auto& c : sequences) {
        const auto r = fr.parseDigitSequence(Words(c.phrase).span(), 0);
        EXPECT_EQ(r.digits, QString::fromUtf8(c.text)) << c.phrase;
        EXPECT_EQ(r.consumed, c.consumed) << c.phrase;
    }
    // Suffixes are French only, with "3eme" accepted without its accent and the English "3rd"
    // refused.
    const struct {
        const char* word;
        long long value;
    } days[] = {{"1er", 1}, {"1re", 1}, {"12", 12}, {"3ème", 3}, {"3eme", 3}, {"4e", 4},
                {"3rd", kAbsent}, {"er", kAbsent}};
    for (const auto& c : days) {
        const auto r = fr.parseDayNumber(QString::fromUtf8(c.word));
        if (c.value == kAbsent) {
            EXPECT_FALSE(r) << c.word;
        } else {
            EXPECT_EQ(r.value_or(kAbsent), c.value) << c.word;
        }
    }
    // Spoken years follow the cardinal grammar, as in 2 × 1000 + 24, and figures have the same
    // bounds checked as in English: 999 and 3000 are refused.
    const ValueCase years[] = {
        {"deux mille vingt quatre", 2024, 4}, {"mille neuf cent quatre vingt dix", 1990, 6},
        {"1999", 1999, 1}, {"3000", kAbsent, 0}, {"999", kAbsent, 0},
    };
    for (const auto& c : years) expectValue(c, fr.parseYear(Words(c.phrase).span()));
}

TEST(Amount, ReadsOnlyAWordOfAsciiDigits) {
    // The whole word must be digits: "12e" is refused rather than read as 12, and so is an empty
    // word.
    const auto twelve = Amount::fromDigitWord(Words("12").span());
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->text, QStringLiteral("12"));
    EXPECT_EQ(twelve->intValue, 12);
    EXPECT_TRUE(twelve->isWritten);
    EXPECT_FALSE(Amount::fromDigitWord(Words("12e").span()));
    EXPECT_FALSE(Amount::fromDigitWord(Words("").span()));
    const auto huge = Amount::fromDigitWord(Words("1234567890123456789012345").span());
    ASSERT_TRUE(huge);
    // Twenty-five digits do not fit a 64-bit integer, so intValue stays empty while the text keeps
    // every digit. Callers must check intValue before calculating with it.
    EXPECT_FALSE(huge->intValue.has_value());
    EXPECT_EQ(huge->text, QStringLiteral("1234567890123456789012345"));
}

}  // namespace
