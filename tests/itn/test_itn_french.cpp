// French rules, driven through the normaliser entry with a French code.

#include "itn_test_support.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>

using itn_test::expectAll;
using itn_test::expectStable;

namespace {

// Sends French phrases through the normaliser and compares the written text that comes back,
// grouped by kind of expression, from money and measures to dates, times and telephone numbers.
// Each test hands a table of input and expected output to expectAll, or to expectStable where the
// output must also survive being normalised again. The language code below goes with each table,
// and the tests share no other state. Many rows are near misses that must keep their words, so the
// tables fix where a rule stops as well as what it writes.
constexpr const char* kFrench = "fr";

TEST(FrenchCurrency, WritesAmountsWithTheSymbolAfter) {
    // A number after the currency word counts as cents, padded to two digits: "dix euros cinq" is
    // 10,05. When more words follow, as in "deux euros cinquante personnes", the number stays
    // outside the amount. After a scale word the symbol needs the currency directly behind it:
    // "trois millions dollars" gets $, but "de" or "d'" in between keeps the word.
    expectAll({
        {"cinq euros", "5 €"},
        {"un euro vingt", "1,20 €"},
        {"dix euros cinq", "10,05 €"},
        {"moins cinq euros", "-5 €"},
        {"cinquante centimes", "0,50 €"},
        {"5 cents", "0,05 €"},
        {"cent centimes", "100 centimes"},
        {"12 euros", "12 €"},
        {"12 livres", "12 livres"},
        {"12 francs", "12 francs"},
        {"douze livres", "12 £"},
        {"douze francs", "12 CHF"},
        {"deux euros et cinquante centimes", "2,50 €"},
        {"vingt euros et dix centimes", "20,10 €"},
        {"un euro cinq", "1,05 €"},
        {"deux euros cinquante personnes", "2 € cinquante personnes"},
        {"deux euros cinquante pour le café", "2 € cinquante pour le café"},
        {"cinq euros cinquante", "5,50 €"},
        {"deux virgule cinq euros", "2,5 €"},
        {"trois millions dollars", "3 millions $"},
        {"trois millions de dollars", "3 millions de dollars"},
        {"euros cinq", "euros cinq"},
        {"deux millions d'euros", "2 millions d'euros"},
    }, kFrench);
}

TEST(FrenchPercent, WritesPercentWithASpace) {
    // "cent" is also the number 100, so "pour cent" has to be matched as a unit before "cent" is
    // read alone. Without it, "vingt pour" is no percentage and a lone "vingt" stays a word.
    expectAll({
        {"cinquante pour cent", "50 %"},
        {"deux virgule cinq pourcent", "2,5 %"},
        {"moins trois pour cent", "-3 %"},
        {"vingt pour cent", "20 %"},
        {"vingt pour", "vingt pour"},
    }, kFrench);
}

TEST(FrenchMeasure, WritesUnitSymbols) {
    // A unit turns even a small number into figures, though "trois" alone stays a word. Number
    // agreement matters: "kilomètres carrés" is km², while "centimètres carré" matches only
    // "centimètres" and leaves "carré" behind.
    expectAll({
        {"cent kilomètres par heure", "100 km/h"},
        {"trente degrés celsius", "30 °C"},
        {"deux virgule cinq kilogrammes", "2,5 kg"},
        {"un mètre", "1 m"},
        {"cinq minutes", "5 min"},
        {"dix par mètre carré", "10 /m²"},
        {"cinq kilomètres", "5 km"},
        {"cinq kilomètres carrés", "5 km²"},
        {"trois centimètres carré", "3 cm carré"},
        {"deux gigaoctet", "deux gigaoctet"},
        {"trois micromètres", "3 µm"},
    }, kFrench);
}

TEST(FrenchFraction, WritesFractions) {
    // Numerator and denominator must agree, so "deux cinquièmes" is 2/5 and "deux cinquième" is
    // left alone. "un cinquième" can also be a rank, and the next word decides: "de la population"
    // allows 1/5, "joueur" does not.
    expectAll({
        {"une demi heure", "1/2 heure"},
        {"un tiers", "1/3"},
        {"deux tiers", "2/3"},
        {"trois quarts", "3/4"},
        {"deux cinquièmes", "2/5"},
        {"trois centièmes", "3/100"},
        {"un cinquième", "1/5"},
        {"un cinquième de la population", "1/5 de la population"},
        {"un cinquième joueur", "un cinquième joueur"},
        {"deux cinquième", "deux cinquième"},
        {"un quart", "1/4"},
    }, kFrench);
}

TEST(FrenchCardinal, WritesFiguresFromSeventyOrTwoWords) {
    // A round number of millions keeps its scale word, but with more behind it the whole is
    // multiplied out: "un million deux cent mille" is 1000000 + 200000 = 1200000.
    expectAll({
        {"trois", "trois"},
        {"vingt", "vingt"},
        {"seize", "seize"},
        {"soixante", "soixante"},
        {"soixante dix", "70"},
        {"septante", "70"},
        {"cent", "100"},
        {"vingt et un", "21"},
        {"quatre vingts", "80"},
        {"mille", "1000"},
        {"zéro virgule cinq", "0,5"},
        {"deux millions", "2 millions"},
        {"un million deux cent mille", "1200000"},
        {"moins cinq", "-5"},
        {"mille neuf cent quatre vingt quatre", "1984"},
    }, kFrench);
}

// A scale word after a number written in digits stays a word, and what the
// normaliser writes for a spoken scaled amount comes back unchanged.
TEST(FrenchCardinal, KeepsScaleWordsAfterDigitsAndIsStable) {
    // "mille" and "cent" alone become 1000 and 100, so they must not be converted when a figure
    // stands before them, or "2 mille" would turn into "2 1000". "2 cents" is the exception, being
    // read as money.
    expectStable({
        {"2 millions d'euros", "2 millions d'euros"},
        {"deux millions d'euros", "2 millions d'euros"},
        {"2,5 milliards", "2,5 milliards"},
        {"deux virgule cinq milliards", "2,5 milliards"},
        {"trois millions dollars", "3 millions $"},
        {"3 millions $", "3 millions $"},
        {"2 mille euros", "2 mille euros"},
        {"2 mille", "2 mille"},
        {"5 cent personnes", "5 cent personnes"},
        {"2 cents", "0,02 €"},
        {"12 millions de personnes", "12 millions de personnes"},
        {"mille personnes", "1000 personnes"},
    }, kFrench);
}

// "au moins", "du moins" and "plus ou moins" are adverbs, not a minus sign.
TEST(FrenchCardinal, ReadsMoinsAfterAuDuOuAsAnAdverb) {
    // Once the sign is ruled out, the number is judged by the usual rules: "trois personnes" keeps
    // its word while "vingt et un jours" becomes 21.
    expectAll({
        {"il faut au moins deux heures", "il faut au moins 2h"},
        {"au moins trois personnes", "au moins trois personnes"},
        {"au moins vingt et un jours", "au moins 21 jours"},
        {"plus ou moins cinq euros", "plus ou moins 5 €"},
        {"du moins cent", "du moins 100"},
        {"il fait moins cinq degrés", "il fait -5 °"},
        {"moins cinq pour cent", "-5 %"},
    }, kFrench);
}

TEST(FrenchDate, WritesDayFirstDates) {
    // Day one is written "1er" whether spoken as "premier" or "un", and missing accents in month
    // names are restored. A month may take a year without a day, but alone it is unchanged.
    expectAll({
        {"premier janvier deux mille vingt quatre", "1er janvier 2024"},
        {"un mars", "1er mars"},
        {"trente et un decembre", "31 décembre"},
        {"le quatorze juillet", "le 14 juillet"},
        {"14 juillet 1789", "14 juillet 1789"},
        {"quinze aout", "15 août"},
        {"trente deux mars", "32 mars"},
        {"trois mars cinq cents", "3 mars 500"},
        {"mars deux mille vingt", "mars 2020"},
        {"mars", "mars"},
        {"mars prochain", "mars prochain"},
        {"1er mai", "1er mai"},
        {"le premier mai", "le 1er mai"},
    }, kFrench);
}

TEST(FrenchTime, WritesTwentyFourHourTimes) {
    // "moins" counts back from the hour, with midnight as 24: "minuit moins le quart" is 23h45.
    // "du soir" adds 12 to eight but not to noon, which stays 12h. "vingt quatre heures" is
    // written as a duration, not a clock time.
    expectAll({
        {"trois heures", "3h"},
        {"quinze heures trente", "15h30"},
        {"neuf heures cinq", "9h05"},
        {"deux heures et demie", "2h30"},
        {"deux heures et quart", "2h15"},
        {"deux heures et trois quarts", "2h45"},
        {"dix heures moins le quart", "9h45"},
        {"dix heures moins cinq", "9h55"},
        {"midi et quart", "12h15"},
        {"minuit moins le quart", "23h45"},
        {"huit heures du soir", "20h"},
        {"trois heures de l'après-midi", "15h"},
        {"deux heures du matin", "2h"},
        {"midi", "midi"},
        {"midi du soir", "12h"},
        {"zéro heure", "zéro heure"},
        {"vingt quatre heures", "24 heures"},
        {"une heure", "1h"},
        {"trois heures moins", "3h moins"},
        {"quinze heures zéro cinq", "15h zéro cinq"},
        {"trois heures de l’après-midi", "3h de l’après-midi"},
    }, kFrench);
}

TEST(FrenchOrdinal, WritesOrdinalsBeforeLicensingWords) {
    // The ending of the ordinal itself picks the suffix, not the noun's gender: "première étage"
    // gives 1re. Nouns such as "fois" and "places" do not license figures.
    expectAll({
        {"vingt et unième siècle", "21e siècle"},
        {"premier étage", "1er étage"},
        {"première étage", "1re étage"},
        {"le premier du mois", "le 1er du mois"},
        {"le deuxième de chaque mois", "le 2e de chaque mois"},
        {"la première fois", "la première fois"},
        {"deuxième arrondissement", "2e arrondissement"},
        {"premières places", "premières places"},
        {"premiers trimestres", "1ers trimestres"},
    }, kFrench);
}

TEST(FrenchTelephoneAndDigits, GroupsTenDigitsAndWritesDigitRuns) {
    // Digits and two-digit numbers both count towards the ten, so "soixante dix huit" adds 78.
    // Nine digits are joined without grouping, and two single digits are too few to be written.
    expectAll({
        {"zéro six douze trente quatre cinquante six soixante dix huit", "06 12 34 56 78"},
        {"zéro six un deux trois quatre cinq six sept huit", "06 12 34 56 78"},
        {"zéro six un deux trois quatre cinq six sept", "061234567"},
        {"double zéro trois trois", "double 033"},
        {"un deux trois", "123"},
        {"zéro zéro sept", "007"},
        {"un deux", "un deux"},
        {"six cinq quatre trois", "6543"},
    }, kFrench);
}

// A telephone number is a whole run of spoken digits and two-digit numbers:
// ten digits at the end of eleven or more are none. Long runs come back as
// they were, and stay so when normalised again.
TEST(FrenchTelephoneAndDigits, ReadsOnlyWholeRunsOfDigits) {
    QStringList longRun;
    for (int i = 0; i < 5000; ++i) longRun << QStringLiteral("vingt");
    // The last row passes pointers into this string, so it must stay alive and unchanged until
    // expectStable returns.
    const std::string longText = longRun.join(QLatin1Char(' ')).toStdString();
    // Eleven digits make no telephone number, so the second row falls back to the cardinal rule:
    // 34, 56 and 78 take two words or more and become figures, the lone words stay. "vingt et un"
    // is written as 21 by itself and leaves the ten digits after it whole.
    expectStable({
        {"vingt vingt vingt vingt vingt vingt vingt vingt vingt vingt vingt vingt",
         "vingt vingt vingt vingt vingt vingt vingt vingt vingt vingt vingt vingt"},
        {"zéro six douze trente quatre cinquante six soixante dix huit neuf",
         "zéro six douze 34 56 78 neuf"},
        {"un zéro six douze trente quatre cinquante six soixante dix huit", "106 douze 34 56 78"},
        {"appelle le zéro six douze trente quatre cinquante six soixante dix huit", "appelle le 06 12 34 56 78"},
        {"vingt et un zéro six douze trente quatre cinquante six soixante dix huit", "21 06 12 34 56 78"},
        {longText.c_str(), longText.c_str()},
    }, kFrench);
}

}  // namespace
