// English rules, driven through the normaliser entry so that the rule order
// and the frame take part as they do for a dictation.

#include "itn_test_support.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>

using itn_test::Case;
using itn_test::expectAll;
using itn_test::expectStable;

namespace {

// Feeds English phrases through the normaliser entry and compares the text that comes back with
// tables of input and expected output. A table goes either to expectAll, which checks a single
// pass, or to expectStable, which normalises the result again and wants no further change. Both
// helpers use EXPECT, so a failing row names its input and the rows after it still run. A row
// shows what the rules give together, so a change to one rule can move rows in another rule's
// table.
constexpr const char* kMonthFirst = "en";
// Selects dates with the day before the month: "the fifth of may" gives "5 May" here and "May 5"
// under "en".
constexpr const char* kDayFirst = "en-GB";

// A second amount joins the first when it can be cents: "five dollars fifty" is $5.50, but in
// "five dollars twenty apples" a noun follows, so "twenty" stays a word. A trailing "and" is given
// back to the text. Cents are padded to two places, so "five cents" is $0.05. Written digits are
// taken with "dollars", "euros" and "cents" but not with "pounds" or "bucks".
TEST(EnglishCurrency, WritesAmountsWithTheSymbolFirst) {
    expectAll({
        {"five dollars", "$5"},
        {"five dollars and fifty cents", "$5.50"},
        {"two dollars fifty cents", "$2.50"},
        {"five dollars fifty", "$5.50"},
        {"five dollars twenty apples", "$5 twenty apples"},
        {"five dollars and", "$5 and"},
        {"fifty cents", "$0.50"},
        {"five cents", "$0.05"},
        {"twenty euros", "€20"},
        {"ten pounds", "£10"},
        {"one hundred yen", "¥100"},
        {"five won", "₩5"},
        {"three bucks", "$3"},
        {"a million dollars", "$1 million"},
        {"two point five million euros", "€2.5 million"},
        {"three point five dollars", "$3.5"},
        {"minus five dollars", "$-5"},
        {"minus five cents", "-5 cents"},
        {"5 dollars", "$5"},
        {"5 euros", "€5"},
        {"5 pounds", "5 pounds"},
        {"5 bucks", "5 bucks"},
        {"50 cents", "$0.50"},
        {"5 dollars and 50 cents", "$5 and $0.50"},
        {"It cost twenty five dollars.", "It cost $25."},
    }, kMonthFirst);
}

// The sign follows the number without a blank, and "per cent" in two words counts as the same
// marker. A lone "per" must not use up the number before it. Digits already written, as in "50
// percent", are left as they are.
TEST(EnglishPercent, WritesPercentSigns) {
    expectAll({
        {"fifty percent", "50%"},
        {"five per cent", "5%"},
        {"two point five percent", "2.5%"},
        {"minus three percent", "-3%"},
        {"a hundred percent", "100%"},
        {"50 percent", "50 percent"},
        {"five per", "five per"},
    }, kMonthFirst);
}

// Here a blank stands between number and symbol, unlike the percent sign. The longest unit has to
// win: "sixty miles per hour" is 60 mph and not "60 mi per hour". The article is no number in "an
// hour", though it does count as one in "a million volts".
TEST(EnglishMeasure, WritesUnitSymbolsAfterTheNumber) {
    expectAll({
        {"five kilometers", "5 km"},
        {"sixty miles per hour", "60 mph"},
        {"twenty degrees celsius", "20 °C"},
        {"minus ten degrees fahrenheit", "-10 °F"},
        {"two point five kilograms", "2.5 kg"},
        {"one hour", "1 h"},
        {"three hours", "3 h"},
        {"a million volts", "1 million V"},
        {"an hour", "an hour"},
        {"five metres", "five metres"},
    }, kMonthFirst);
}

// The numerator may be a compound number, so "twenty one halves" is 21/2 and not 20 followed by
// 1/2. A plural denominator is accepted after "one", but a singular one after "two" is not. Whole
// and fraction are not joined: in "one and a half" the "one" stays a word.
TEST(EnglishFraction, WritesFractionsOnlyWithAgreeingDenominators) {
    expectAll({
        {"one half", "1/2"},
        {"a half", "1/2"},
        {"an eighth", "1/8"},
        {"three quarters", "3/4"},
        {"two thirds", "2/3"},
        {"one third", "1/3"},
        {"one thirds", "1/3"},
        {"twenty one halves", "21/2"},
        {"two third", "two third"},
        {"a banana", "a banana"},
        {"one and a half", "one and 1/2"},
    }, kMonthFirst);
}

// Digits are joined as text and not added up, which keeps the leading zeros of "007". "oh" counts
// as a zero inside a run. "double five" makes two digits, one short of the three a run needs, so
// it stays in words.
TEST(EnglishDigitSequence, WritesRunsOfThreeOrMoreDigits) {
    expectAll({
        {"one two three", "123"},
        {"four oh four", "404"},
        {"zero zero seven", "007"},
        {"oh seven", "oh seven"},
        {"double five", "double five"},
        {"one two three four five six seven eight", "12345678"},
    }, kMonthFirst);
}

// Both neighbours matter. The noun after the ordinal must be one the rule accepts, so "the first
// time" stays, and an "a" before it blocks the change in "a second floor". "one quarter" goes to
// the fraction rule, while "second quarter" is an ordinal.
TEST(EnglishOrdinal, WritesOrdinalsOnlyBeforeTheirNouns) {
    expectAll({
        {"twenty first century", "21st century"},
        {"the third floor", "the 3rd floor"},
        {"second quarter", "2nd quarter"},
        {"fifth arrondissement", "5th arrondissement"},
        {"the first time", "the first time"},
        {"a second floor", "a second floor"},
        {"third", "third"},
        {"one quarter", "1/4"},
    }, kMonthFirst);
}

// Two-part years are read in pairs: "nineteen eighty four" is 19 and 84. "twelve fifty" has the
// same shape but needs a word such as "in" before it to become 1250. A single scale stays a word,
// as in "2 million", but once a smaller part follows the sum is written out: 2000000 + 300000 =
// 2300000.
TEST(EnglishCardinal, WritesNumbersButLeavesSingleSmallWords) {
    expectAll({
        {"twenty five", "25"},
        {"one hundred", "100"},
        {"hundred", "100"},
        {"a hundred", "100"},
        {"two thousand and ten", "2010"},
        {"nineteen eighty four", "1984"},
        {"twenty twenty", "2020"},
        {"in twelve fifty", "in 1250"},
        {"twelve fifty", "twelve fifty"},
        {"ten five", "15"},
        {"two million", "2 million"},
        {"two million three hundred thousand", "2300000"},
        {"minus five", "-5"},
        {"point five", ".5"},
        {"zero point five", "0.5"},
        {"five", "five"},
        {"twenty", "twenty"},
        {"born nineteen oh five", "born 1905"},
        {"the year eleven hundred", "the year 1100"},
        {"eleven hundred", "1100"},
    }, kMonthFirst);
}

// A scale word after a number written in digits stays a word, and what the
// normaliser writes for a spoken scaled amount comes back unchanged.
TEST(EnglishCardinal, KeepsScaleWordsAfterDigitsAndIsStable) {
    // A bare "million" counts as a number, as "the million people" shows, so after digits it has
    // to be held back or "$2 million" would turn into "$2 1000000" on the second pass. Decimals
    // need the same care: the tokeniser splits "2.5" at the point, and a rule that looked no
    // further back would see "5 euros" and write "2.€5".
    expectStable({
        {"$2 million", "$2 million"},
        {"2.5 million people", "2.5 million people"},
        {"2 million euros", "2 million euros"},
        {"€2 million", "€2 million"},
        {"two million euros", "€2 million"},
        {"a million dollars", "$1 million"},
        {"two point five million people", "2.5 million people"},
        {"$1.5 billion", "$1.5 billion"},
        {"3 trillion", "3 trillion"},
        {"2 thousand", "2 thousand"},
        {"5 hundred people", "5 hundred people"},
        {"2 million percent", "2 million percent"},
        {"2 thousand kilometers", "2 thousand kilometers"},
        {"2 million three hundred thousand", "2 million three hundred thousand"},
        {"two million three hundred thousand", "2300000"},
        {"in 2 thousand and ten", "in 2 thousand and ten"},
        {"2.5 euros", "2.5 euros"},
        {"1,000 dollars", "1,000 dollars"},
        {"2.5 million euros", "2.5 million euros"},
        {"two point five euros", "€2.5"},
        {"5 dollars", "$5"},
        {"the 2.5 of may", "the 2.5 of may"},
        {"a million and one", "1000001"},
        {"the million people", "the 1000000 people"},
    }, kMonthFirst);
}

// In "plus or minus" the "minus" is no sign of the number after it.
TEST(EnglishCardinal, ReadsPlusOrMinusAsWords) {
    // Taking "minus" as a sign here would give "plus or -5%". The number itself is still converted
    // by its own rule, and a lone "two" stays a word as elsewhere. The row with "it is minus ten"
    // shows that another word before "minus" leaves the sign in force.
    expectAll({
        {"plus or minus five percent", "plus or minus 5%"},
        {"plus or minus two", "plus or minus two"},
        {"plus or minus twenty five dollars", "plus or minus $25"},
        {"it is minus ten degrees celsius", "it is -10 °C"},
        {"minus five", "-5"},
    }, kMonthFirst);
}

// After a month the day and the year compete for the same words: "march nineteen eighty four" is
// the year 1984 and not the 19th. A day above 31 leaves the phrase alone, and a "nineteen" that is
// no full year stays behind as a word. Short month names are written out in full.
TEST(EnglishDate, WritesMonthFirstDates) {
    expectAll({
        {"the fifth of may", "May 5"},
        {"the twenty first of march twenty twenty four", "March 21, 2024"},
        {"21st of march", "March 21"},
        {"march fifth", "March 5"},
        {"march the fifth nineteen ninety", "March 5, 1990"},
        {"march fifth 2020", "March 5, 2020"},
        {"sept ninth", "September 9"},
        {"march nineteen eighty four", "March 1984"},
        {"may two thousand", "May 2000"},
        {"march thirty second", "march thirty second"},
        {"march fifth nineteen", "March 5 nineteen"},
        {"the nineteen eighties", "the 1980s"},
        {"twenty twenties", "2020s"},
    }, kMonthFirst);
}

// These phrases also stand in the month-first table, so the two can be compared row by row.
// Day-first dates take no comma before the year, and a month with a year but no day reads the same
// in both.
TEST(EnglishDate, WritesDayFirstDatesForDayFirstRegions) {
    expectAll({
        {"the fifth of may", "5 May"},
        {"the twenty first of march twenty twenty four", "21 March 2024"},
        {"21st of march", "21 March"},
        {"march fifth", "5 March"},
        {"march the fifth nineteen ninety", "5 March 1990"},
        {"march fifth 2020", "5 March 2020"},
        {"sept ninth", "9 September"},
        {"march nineteen eighty four", "March 1984"},
    }, kDayFirst);
}

// "may" written in lower case before a spoken number is the verb, not the
// month; a capital, a written day or a year still make it a date.
TEST(EnglishDate, KeepsTheModalVerbMay) {
    // The case of the input decides here: "you may one day" is untouched, while "you May one"
    // becomes "May 1". Lower case is enough once the rest cannot follow the verb, as with "5th",
    // "two thousand" or "the first of".
    expectAll({
        {"you may one day", "you may one day"},
        {"You may one day see it.", "You may one day see it."},
        {"you may first ask", "you may first ask"},
        {"we may two times check it", "we may two times check it"},
        {"you May one", "you May 1"},
        {"on May fifth", "on May 5"},
        {"May the fifth", "May 5"},
        {"may 5th", "May 5"},
        {"may two thousand", "May 2000"},
        {"the first of may", "May 1"},
        {"march fifth", "March 5"},
    }, kMonthFirst);
}

// Lower-case "may" before "the", a spoken ordinal day or a day and a year is
// the month; "first" and "second" alone are the adverb and the verb unless a
// preposition stands before "may". Lower-case "march" before a cardinal day is
// the month too, and a day followed by a year is read as both.
TEST(EnglishDate, ReadsLowerCaseMayAndMarchBeforeADay) {
    // "may twenty first" needs no preposition, since a compound ordinal is neither adverb nor
    // verb. A full year after the day settles it too: "may five twenty twenty four" splits into 5
    // and 2024. Without a day before it, "twenty twenty four" after "march" is the year 2024 and
    // not the 20th.
    expectAll({
        {"may fifth twenty twenty four", "May 5, 2024"},
        {"see you on may the third", "see you on May 3"},
        {"may the first", "May 1"},
        {"may twenty first", "May 21"},
        {"may five twenty twenty four", "May 5, 2024"},
        {"on may first", "on May 1"},
        {"by may second", "by May 2"},
        {"may first", "may first"},
        {"you may first ask", "you may first ask"},
        {"you may second that", "you may second that"},
        {"you may go", "you may go"},
        {"it may two", "it may two"},
        {"you may the", "you may the"},
        {"march five", "March 5"},
        {"on march twenty first", "on March 21"},
        {"march ten twenty twenty four", "March 10, 2024"},
        {"march twelve nineteen ninety", "March 12, 1990"},
        {"march nineteen eighty four", "March 1984"},
        {"march twenty twenty four", "March 2024"},
    }, kMonthFirst);
    // The region changes the order of the parts but not whether "may" or "march" is read as a
    // month.
    expectAll({
        {"may fifth twenty twenty four", "5 May 2024"},
        {"see you on may the third", "see you on 3 May"},
        {"march ten twenty twenty four", "10 March 2024"},
    }, kDayFirst);
}

// Hours run from 1 to 12, so counting back from one wraps round: "quarter to one" is 12:45.
// Without a marker an hour and minutes are too vague, and "three thirty" stays, whereas "past" and
// "to" are marker enough. Minutes stop below sixty, and a time zone after the marker is written in
// lower case.
TEST(EnglishTime, WritesClockTimes) {
    expectAll({
        {"three pm", "3 pm"},
        {"seven thirty am", "7:30 am"},
        {"seven oh five pm", "7:05 pm"},
        {"twelve fifteen a m", "12:15 am"},
        {"three o'clock", "3 o'clock"},
        {"three thirty", "three thirty"},
        {"thirteen pm", "thirteen pm"},
        {"three pm est", "3 pm est"},
        {"three pm EST", "3 pm est"},
        {"quarter past three", "3:15"},
        {"half past ten pm", "10:30 pm"},
        {"quarter to one", "12:45"},
        {"quarter to twelve", "11:45"},
        {"half to four", "3:30"},
        {"quarter past", "quarter past"},
        {"ten past four", "4:10"},
        {"twenty to five", "4:40"},
        {"five minutes past ten am", "10:05 am"},
        {"one minute to twelve", "11:59"},
        {"sixty past four", "sixty past four"},
    }, kMonthFirst);
}

// "X to Y" is a range, not X minutes before Y, when X is off the clock's
// five-minute steps or a quantity follows; "minutes" still makes it a time.
TEST(EnglishTime, KeepsRangesAsRanges) {
    // In a range the second number still goes to its own rule while a lone small first one stays a
    // word, hence "two to 3 mi". With nothing countable after it, "five to ten" is ten o'clock
    // less five minutes, 9:55. The word "minutes" outweighs a following unit, as in "9:55 miles",
    // and "past" never makes a range.
    expectAll({
        {"two to three miles", "two to 3 mi"},
        {"two to three hours", "two to 3 h"},
        {"two to three weeks", "two to three weeks"},
        {"from two to three pm", "from two to 3 pm"},
        {"five to ten percent", "five to 10%"},
        {"ten to twelve dollars", "ten to $12"},
        {"five to ten minutes", "five to ten minutes"},
        {"five to ten days", "five to ten days"},
        {"twenty to five", "4:40"},
        {"it is five to ten", "it is 9:55"},
        {"twenty five to six pm", "5:35 pm"},
        {"two minutes to three", "2:58"},
        {"five minutes to ten miles", "9:55 miles"},
        {"two past three", "3:02"},
    }, kMonthFirst);
}

// "a quarter to five" is a time said with an article, not the fraction 1/4.
TEST(EnglishTime, ReadsAQuarterToTheHourAsATime) {
    // The article has to go with the time, or the text would read "It's a 4:45". When no hour from
    // 1 to 12 follows, as with "thirteen" or "go", the words fall back to the fraction rule.
    expectAll({
        {"It's a quarter to five", "It's 4:45"},
        {"at a quarter past three pm", "at 3:15 pm"},
        {"a half past two", "2:30"},
        {"quarter to five", "4:45"},
        {"a quarter of the cake", "1/4 of the cake"},
        {"a quarter to go", "1/4 to go"},
        {"a quarter to thirteen", "1/4 to thirteen"},
        {"three quarters to five", "3/4 to five"},
    }, kMonthFirst);
}

// A number that goes on from a number word left as spoken stays in words
// too, so that "seven forty five" never becomes "seven 45".
TEST(EnglishCardinal, KeepsTheRestOfANumberLeftInWords) {
    // A comma ends the number, so in "seven, forty five" the 45 stands by itself and is written.
    // After "nineteen eighty four" the 25 is written as well, because the number before it was
    // converted and not left in words.
    expectAll({
        {"the train leaves at seven forty five", "the train leaves at seven forty five"},
        {"it costs nine ninety nine", "it costs nine ninety nine"},
        {"flight one forty seven", "flight one forty seven"},
        {"seven forty five pm", "7:45 pm"},
        {"seven, forty five", "seven, 45"},
        {"in nineteen eighty four twenty five", "in 1984 25"},
        {"two thousand five hundred", "2500"},
    }, kMonthFirst);
}

// Seven digits are grouped 3-4, ten 3-3-4, and a leading one before ten digits stands apart. After
// "plus forty four" ten more digits are needed: with nine the telephone rule gives up, and the
// parts come out as a plain 44 and a run of digits, with "plus" kept as a word.
TEST(EnglishTelephone, GroupsSpokenPhoneNumbers) {
    expectAll({
        {"five five five one two one two", "555-1212"},
        {"four one five five five five one two one two", "415-555-1212"},
        {"one eight zero zero five five five one two one two", "1 800-555-1212"},
        {"double five five one two three four", "555-1234"},
        {"plus one four one five five five five one two one two", "+1 415-555-1212"},
        {"plus forty four two zero seven one two three four five six seven", "+44 207-123-4567"},
        {"plus", "plus"},
        {"plus forty four two zero seven one two three four five six", "plus 44 207123456"},
    }, kMonthFirst);
}

// A telephone number is a whole run of spoken digits: the tail of a longer
// run is none. Long runs come back as they were, and stay so when normalised
// again.
TEST(EnglishTelephone, ReadsOnlyWholeRunsOfDigits) {
    QStringList longRun;
    // Each round adds two digits, so the run stands for 6000 digits, far more than a telephone
    // number holds.
    for (int i = 0; i < 3000; ++i) longRun << QStringLiteral("double one");
    // Case stores bare character pointers, so this string must live until expectStable returns.
    const std::string longText = longRun.join(QLatin1Char(' ')).toStdString();
    // Eight doubles make sixteen digits and stay in words, while five make ten and are grouped
    // 3-3-4. In "one two double five five one two three four" the whole run has nine digits, so
    // its last seven must not be taken as 555-1234; the digit rule then writes the six plain
    // digits after "double".
    expectStable({
        {"double one double one double one double one double one double one double one double one",
         "double one double one double one double one double one double one double one double one"},
        {"double one double one double one double one double one", "111-111-1111"},
        {"call double five five one two three four", "call 555-1234"},
        {"one two double five five one two three four", "one two double 551234"},
        {"it is one four one five five five five one two one two", "it is 1 415-555-1212"},
        {longText.c_str(), longText.c_str()},
    }, kMonthFirst);
}

}  // namespace
