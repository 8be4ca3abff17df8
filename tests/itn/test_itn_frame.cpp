// The normaliser frame: configuration from a language code or the locale,
// the tokeniser, the scan and its change list, the two am/pm passes, and
// texts that must come back untouched.

#include "itn_test_support.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

using itn::ITNChange;
using itn::ITNConfig;
using itn::InverseTextNormalizer;
using itn::RuleKind;
using itn::Tok;

namespace {

// Tests the machinery around the rules: how a language code or the default locale picks a
// configuration, how text is cut into tokens, and how the scan and the am/pm passes build the new
// text and its list of changes. Many tests run a whole text and check the change list as well,
// since the text alone would not show a wrong or needless entry. The default locale belongs to the
// whole process, so tests that set it use a fixture that puts it back. Later tests cover texts
// that must stay as they are, random input and parallel calls.
ITNChange change(const char* rule, const char* original, const char* replacement) {
    return ITNChange{QString::fromUtf8(rule), QString::fromUtf8(original), QString::fromUtf8(replacement)};
}

// Returns the whole result and not just the text, as itn_test::normalized does, so that a test can
// check the changes too.
itn::ITNResult run(const char* text, const char* code = "en") {
    return InverseTextNormalizer::normalize(QString::fromUtf8(text), QString::fromLatin1(code));
}

// Restores the default locale after a test changes it.
class DefaultLocale : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves the test body early, so a locale set there cannot change
    // what later tests get for a missing or "auto" code.
    void TearDown() override { QLocale::setDefault(saved_); }
    // A default-constructed QLocale takes the current default. GoogleTest builds a new fixture
    // object before each test body, so this holds the locale from before the test touched it.
    QLocale saved_;
};

// The last value stands for a code without a configuration, so that one table can hold both
// outcomes.
enum class Preset { monthFirst, dayFirst, french, none };

// Turns a configuration into a value that a table can name, by comparing it with the three
// presets.
Preset presetOf(const std::optional<ITNConfig>& config) {
    if (!config) return Preset::none;
    if (*config == ITNConfig::french()) return Preset::french;
    if (*config == ITNConfig::englishDayFirst()) return Preset::dayFirst;
    if (*config == ITNConfig::englishMonthFirst()) return Preset::monthFirst;
    // Without this failure an unknown configuration would pass for a row that expects none. It
    // does not end the test, so the remaining rows still run.
    ADD_FAILURE() << "not a preset";
    return Preset::none;
}

// These strings are what a change carries as its rule, so renaming one alters the change lists
// that callers see. Their order matters too: a later test checks that a normaliser holds its rules
// in the order of this list.
TEST(RuleKinds, RoundTripTheirRawValuesInRuleOrder) {
    const char* expected[] = {"date", "time", "currency", "percent", "measure",
                              "fraction", "telephone", "digitSequence", "ordinal", "cardinal"};
    const auto& kinds = itn::allRuleKinds();
    // Must stop the test on failure, because the loop below indexes ten entries.
    ASSERT_EQ(kinds.size(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(itn::ruleKindRawValue(kinds[i]), QLatin1String(expected[i]));
        EXPECT_EQ(itn::ruleKindFromRawValue(QLatin1String(expected[i])), kinds[i]);
    }
    // The lookup is exact: another letter case, another spelling or a null string gives no value
    // and no default kind.
    EXPECT_FALSE(itn::ruleKindFromRawValue(QStringLiteral("Date")));
    EXPECT_FALSE(itn::ruleKindFromRawValue(QStringLiteral("digit_sequence")));
    EXPECT_FALSE(itn::ruleKindFromRawValue(QString()));
}

TEST_F(DefaultLocale, LanguageCodesChooseTheConfiguration) {
    // Fixes the region first, so that the results do not depend on how the machine is set up.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Letter case and the choice of "-" or "_" make no difference. The language part must match as
    // a whole, so "english" and "frx" find nothing although they begin like known codes. A further
    // part after the region, as in "en-gb-oed", keeps the code from being read as day-first.
    const struct {
        std::optional<QString> code;
        Preset preset;
    } cases[] = {
        {QStringLiteral("fr"), Preset::french},        {QStringLiteral("FR"), Preset::french},
        {QStringLiteral("fr-CA"), Preset::french},     {QStringLiteral("fr_BE"), Preset::french},
        {QStringLiteral("en"), Preset::monthFirst},    {QStringLiteral("EN-us"), Preset::monthFirst},
        {QStringLiteral("en-ca"), Preset::monthFirst}, {QStringLiteral("en-za"), Preset::monthFirst},
        {QStringLiteral("en-GB"), Preset::dayFirst},   {QStringLiteral("en_gb"), Preset::dayFirst},
        {QStringLiteral("en-IN"), Preset::dayFirst},   {QStringLiteral("en-au"), Preset::dayFirst},
        {QStringLiteral("en-gb-oed"), Preset::monthFirst},
        {QStringLiteral("de"), Preset::none},          {QStringLiteral("es-ES"), Preset::none},
        {QStringLiteral("english"), Preset::none},     {QStringLiteral("frx"), Preset::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(presetOf(ITNConfig::forLanguageCode(c.code)), c.preset) << c.code->toStdString();
}

// The region decides here and not the language: a French locale in France gives the English
// day-first rules, not the French ones. To get French rules a caller has to pass a French code.
TEST_F(DefaultLocale, MissingOrAutomaticCodesFollowTheLocaleRegion) {
    const struct {
        QLocale locale;
        Preset preset;
    } locales[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), Preset::monthFirst},
        {QLocale(QLocale::English, QLocale::Philippines), Preset::monthFirst},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), Preset::dayFirst},
        {QLocale(QLocale::French, QLocale::France), Preset::dayFirst},
        {QLocale(QLocale::German, QLocale::Germany), Preset::dayFirst},
        {QLocale::c(), Preset::monthFirst},
    };
    // Four ways of leaving the language open, which must all end at the locale: no value, a null
    // string, and "auto" in either case.
    const std::optional<QString> codes[] = {std::nullopt, QString(), QStringLiteral("auto"),
                                            QStringLiteral("AUTO")};
    for (const auto& l : locales) {
        EXPECT_EQ(presetOf(ITNConfig::forLocale(l.locale)), l.preset) << l.locale.name().toStdString();
        // forLocale is given its locale, but forLanguageCode reads the default one, so this has to
        // be set before the codes are tried.
        QLocale::setDefault(l.locale);
        for (const auto& code : codes)
            EXPECT_EQ(presetOf(ITNConfig::forLanguageCode(code)), l.preset) << l.locale.name().toStdString();
    }
    // From here on the same choice is checked through the normalise entry, once each for no value,
    // "auto" and a null string.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(InverseTextNormalizer::normalize(QStringLiteral("march fifth"), std::nullopt).text,
              QStringLiteral("5 March"));
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));  // English rules, day first
    EXPECT_EQ(InverseTextNormalizer::normalize(QStringLiteral("march fifth"), QStringLiteral("auto")).text,
              QStringLiteral("5 March"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(InverseTextNormalizer::normalize(QStringLiteral("march fifth"), QString()).text,
              QStringLiteral("March 5"));
}

// A hyphen is a separator like a blank, so "twenty-five" gives the same words as "twenty five",
// while an apostrophe stays inside its word. A decimal point is punctuation: "3.5" becomes three
// tokens, and a rule that meets the "5" has to look back to know that it is part of a larger
// number.
TEST(Tokenizer, SplitsWordsSeparatorsAndPunctuationLosslessly) {
    const auto tokens = InverseTextNormalizer::tokenize(QStringLiteral("twenty-five o'clock, 3.5$"));
    const struct {
        Tok::Kind kind;
        const char* text;
    } expected[] = {
        {Tok::Kind::word, "twenty"}, {Tok::Kind::space, "-"},   {Tok::Kind::word, "five"},
        {Tok::Kind::space, " "},     {Tok::Kind::word, "o'clock"}, {Tok::Kind::other, ","},
        {Tok::Kind::space, " "},     {Tok::Kind::word, "3"},    {Tok::Kind::other, "."},
        {Tok::Kind::word, "5"},      {Tok::Kind::other, "$"},
    };
    // Must stop the test on failure, because the loop runs to the number of tokens and would read
    // past the expected array if there were more.
    ASSERT_EQ(tokens.size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].kind, expected[i].kind) << i;
        EXPECT_EQ(tokens[i].text, QString::fromUtf8(expected[i].text)) << i;
    }
    // Joining the token texts must give back the input exactly, line break, combining accent and
    // emoji included. A tokeniser that dropped or composed a character would change text that no
    // rule had touched.
    const auto mixed = InverseTextNormalizer::tokenize(QStringLiteral("Ève  – l’été\r\n😀👍🏽 e\u0301t\u00e9 — ok"));
    QString joined;
    for (const Tok& t : mixed) joined += t.text;
    EXPECT_EQ(joined, QStringLiteral("Ève  – l’été\r\n😀👍🏽 e\u0301t\u00e9 — ok"));
    // The lower-case form is kept beside the text, so matching can ignore case while the original
    // spelling stays available.
    EXPECT_EQ(mixed[0].lower, QStringLiteral("ève"));
    EXPECT_EQ(mixed[1].kind, Tok::Kind::space);
    // Blanks and a dash in a row form a single separator token, not one for each character.
    EXPECT_EQ(mixed[1].text, QStringLiteral("  – "));
    EXPECT_EQ(mixed[2].text, QStringLiteral("l’été"));
    // An emoji with its skin-tone modifier is one punctuation token.
    const auto emoji = InverseTextNormalizer::tokenize(QStringLiteral("a👍🏽b"));
    // The letters on both sides show that the emoji joins neither word. It is two code points and
    // four UTF-16 units, so cutting by unit or by code point would give more than three tokens.
    ASSERT_EQ(emoji.size(), 3);
    EXPECT_EQ(emoji[1].kind, Tok::Kind::other);
    EXPECT_EQ(emoji[1].text, QStringLiteral("👍🏽"));
}

TEST(Tokenizer, WindowsEndAtPunctuationAndPreviousWordsStopThere) {
    const auto tokens = InverseTextNormalizer::tokenize(QStringLiteral("in twenty five, six"));
    // The tokens are "in", blank, "twenty", blank, "five", comma, blank, "six", numbered from 0.
    // The window from 2 lists the words 2 and 4 and ends at the comma, token 5. Looking back from
    // "six", token 7, meets that comma before any word, so there is no previous word, just as at
    // the start of the text.
    EXPECT_EQ(InverseTextNormalizer::wordWindow(tokens, 2), (QList<qsizetype>{2, 4}));
    EXPECT_EQ(InverseTextNormalizer::previousWord(tokens, 2), QStringLiteral("in"));
    EXPECT_EQ(InverseTextNormalizer::previousWord(tokens, 7), std::nullopt);
    EXPECT_EQ(InverseTextNormalizer::previousWord(tokens, 0), std::nullopt);
}

TEST(Scan, RecordsEachChangeWithItsRuleAndOriginalText) {
    // The recorded original keeps the hyphen: it is the matched stretch of the input and not the
    // words put together again.
    const auto r = run("I need twenty-five apples.");
    EXPECT_EQ(r.text, QStringLiteral("I need 25 apples."));
    EXPECT_EQ(r.changes, (QList<ITNChange>{change("cardinal", "twenty-five", "25")}));

    // Four rules act in one text and their changes come in text order. The comma after "pm" keeps
    // the last number apart from the time.
    const auto several = run("Send fifty percent of five dollars and fifty cents to me at three pm, twenty five");
    EXPECT_EQ(several.text, QStringLiteral("Send 50% of $5.50 to me at 3 pm, 25"));
    EXPECT_EQ(several.changes, (QList<ITNChange>{change("percent", "fifty percent", "50%"),
                                                 change("currency", "five dollars and fifty cents", "$5.50"),
                                                 change("time", "three pm", "3 pm"),
                                                 change("cardinal", "twenty five", "25")}));

    // A window ends at the comma, so this is never 25. What is left are two lone small words,
    // which stay.
    EXPECT_EQ(run("twenty, five").text, QStringLiteral("twenty, five"));
    EXPECT_TRUE(run("twenty, five").changes.isEmpty());

    // The year is already in digits but belongs to the date, so the original covers it as well.
    const auto french = run("Le quatorze juillet 1789, à quinze heures trente.", "fr");
    EXPECT_EQ(french.text, QStringLiteral("Le 14 juillet 1789, à 15h30."));
    EXPECT_EQ(french.changes, (QList<ITNChange>{change("date", "quatorze juillet 1789", "14 juillet 1789"),
                                                change("time", "quinze heures trente", "15h30")}));
}

// Both dates are matched by the date rule, which writes them just as they stand. Recording them
// would fill the list with changes that alter nothing, and the random test below also expects
// original and replacement to differ.
TEST(Scan, AReplacementEqualToItsTextIsMergedButNotRecorded) {
    const auto r = run("14 juillet 1789 et 14 juillet", "fr");
    EXPECT_EQ(r.text, QStringLiteral("14 juillet 1789 et 14 juillet"));
    EXPECT_TRUE(r.changes.isEmpty());
    // The merged date is one word: the following "deux" is not read as its year.
    const auto merged = run("in nineteen eighty four twenty five");
    EXPECT_EQ(merged.text, QStringLiteral("in 1984 25"));
}

// A hyphen between blanks is part of a separator, so "in" is still seen before "twelve fifty" and
// makes it a year. A comma or full stop hides the word before it, which cuts both ways: "in,
// twelve fifty" loses its year, and "a. second floor" loses the article that would have blocked
// the ordinal.
TEST(Scan, ThePreviousWordIsNotSeenAcrossPunctuation) {
    EXPECT_EQ(run("in twelve fifty").text, QStringLiteral("in 1250"));
    EXPECT_EQ(run("in - twelve fifty").text, QStringLiteral("in - 1250"));
    EXPECT_EQ(run("in, twelve fifty").text, QStringLiteral("in, twelve fifty"));
    EXPECT_EQ(run("a second floor").text, QStringLiteral("a second floor"));
    EXPECT_EQ(run("a. second floor").text, QStringLiteral("a. 2nd floor"));
}

TEST(MeridiemPasses, RewriteDottedAndDigitMarkers) {
    const auto spoken = run("Meet me at five p.m. tomorrow");
    // A spoken time with a dotted marker is changed twice: first "p.m." becomes "pm", then the
    // time rule turns "five pm" into "5 pm". The list holds both steps, so the original of the
    // second is text that never stood in the input.
    EXPECT_EQ(spoken.text, QStringLiteral("Meet me at 5 pm tomorrow"));
    EXPECT_EQ(spoken.changes, (QList<ITNChange>{change("time", "five p.m.", "five pm"),
                                                change("time", "five pm", "5 pm")}));

    // After digits just the marker is replaced. The change therefore covers "PM" without the 5,
    // and its replacement brings the blank that was missing.
    const auto digits = run("at 5PM");
    EXPECT_EQ(digits.text, QStringLiteral("at 5 pm"));
    EXPECT_EQ(digits.changes, (QList<ITNChange>{change("time", "PM", " pm")}));
    EXPECT_TRUE(run("at 5 pm").changes.isEmpty());

    // A marker needs a number before it, so "it a.m. works" stays, and it must be a whole word, so
    // "5 amps" is safe from becoming "5 am ps". Dots followed by blanks are accepted, as in "P.
    // M.".
    const itn_test::Case cases[] = {
        {"Ten P. M. sharp", "10 pm sharp"},
        {"it a.m. works", "it a.m. works"},
        {"5 p.m. tomorrow", "5 pm tomorrow"},
        {"5pm tomorrow", "5 pm tomorrow"},
        {"5 amps", "5 amps"},
        {"call at 9 A.M. sharp", "call at 9 am sharp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.input).text, QString::fromUtf8(c.expected)) << c.input;

    // The changes of this pass are listed from the end of the text to its start: 6AM comes before
    // 5PM. Replacing in that order leaves the earlier positions valid while the text changes its
    // length.
    const auto both = run("at 5PM and 6AM");
    EXPECT_EQ(both.changes, (QList<ITNChange>{change("time", "AM", " am"), change("time", "PM", " pm")}));
    const auto dotted = run("at six p.m. or seven a.m. then");
    // Guards the two lookups below. An exact count is not asked for, since the time rule adds its
    // own changes after those of the dotted pass.
    ASSERT_GE(dotted.changes.size(), 2);
    EXPECT_EQ(dotted.changes[0], change("time", "seven a.m.", "seven am"));
    EXPECT_EQ(dotted.changes[1], change("time", "six p.m.", "six pm"));
}

// The digit pass applies to both languages, but a spoken French number before "p.m." is left as it
// is.
TEST(MeridiemPasses, OnlyTheDigitPassRunsForFrench) {
    EXPECT_EQ(run("à 17 PM", "fr").text, QStringLiteral("à 17 pm"));
    EXPECT_EQ(run("cinq p.m. demain", "fr").text, QStringLiteral("cinq p.m. demain"));
}

// A full stop that closes both the marker and the sentence stays in the text.
TEST(MeridiemPasses, KeepTheSentenceFullStop) {
    // What follows the marker decides. At the end of the text, before a line break or before a
    // word such as "Then" or "I" the last dot closes the sentence and stays. A time zone, a
    // weekday or a month also begins with a capital but goes on with the same sentence, so there
    // the dot is dropped with the marker.
    const itn_test::Case cases[] = {
        {"Meet me at five p.m.", "Meet me at 5 pm."},
        {"Meet me at five p.m.  ", "Meet me at 5 pm.  "},
        {"Call at ten a.m. Then lunch.", "Call at 10 am. Then lunch."},
        {"Leave at six p.m.\nthen eat", "Leave at 6 pm.\nthen eat"},
        {"I left at 5pm.", "I left at 5 pm."},
        {"I left at 5 p.m.", "I left at 5 pm."},
        {"I left at 5PM. See you", "I left at 5 pm. See you"},
        {"Call at five p.m. EST today", "Call at 5 pm est today"},
        {"Call at 5 p.m. EST", "Call at 5 pm EST"},
        {"Call at 5 p.m. Friday", "Call at 5 pm Friday"},
        {"Call at five p.m. March fifth", "Call at 5 pm March 5"},
        {"Home at 5 p.m. I think", "Home at 5 pm. I think"},
        {"à 17 h, 17 p.m.", "à 17 h, 17 pm."},
    };
    for (const auto& c : cases) {
        // Picks French for the row that begins with "à"; the others run as English.
        const char* code = QString::fromUtf8(c.input).startsWith(QStringLiteral("à")) ? "fr" : "en";
        EXPECT_EQ(run(c.input, code).text, QString::fromUtf8(c.expected)) << c.input;
    }
    // The original ends before the last dot. Were the dot part of the replaced stretch, it would
    // be lost from the sentence.
    const auto r = run("Meet me at five p.m.");
    EXPECT_EQ(r.changes, (QList<ITNChange>{change("time", "five p.m", "five pm"),
                                           change("time", "five pm", "5 pm")}));
    // A marker already in its final form gives no change, even with a full stop after it.
    EXPECT_TRUE(run("I left at 5 pm.").changes.isEmpty());
}

// An accented letter takes two bytes in UTF-8 and an emoji two units in UTF-16, so a position
// counted in one unit and used in another would cut at the wrong place. One marker for each pass
// stands after such characters here.
TEST(MeridiemPasses, MapRangesAroundMultiByteCharacters) {
    const auto r = run("Café 😀 à five p.m. 👍🏽 puis 5PM — ok");
    EXPECT_EQ(r.text, QStringLiteral("Café 😀 à 5 pm 👍🏽 puis 5 pm — ok"));
}

TEST(Configuration, DisabledKindsAreNeitherBuiltNorRun) {
    ITNConfig withoutTime = ITNConfig::englishMonthFirst();
    // Leaving out the time kind has to switch off the two am/pm passes as well as the rule: below,
    // "p.m." and "5PM" come back as they were, while "twenty five" is still written as 25.
    withoutTime.enabledRules.erase(RuleKind::time);
    const InverseTextNormalizer normalizer(withoutTime);
    EXPECT_EQ(normalizer.rules().size(), 9u);
    for (const auto& rule : normalizer.rules()) EXPECT_NE(rule->kind(), RuleKind::time);
    const auto r = normalizer.normalize(QStringLiteral("at five p.m. and 5PM and three pm and twenty five"));
    EXPECT_EQ(r.text, QStringLiteral("at five p.m. and 5PM and three pm and 25"));

    // With no kinds enabled nothing is rewritten, not even "17 PM", which the digit pass would
    // otherwise change.
    ITNConfig none = ITNConfig::french();
    none.enabledRules.clear();
    const InverseTextNormalizer empty(none);
    EXPECT_TRUE(empty.rules().empty());
    const auto untouched = empty.normalize(QStringLiteral("17 PM, vingt et un"));
    EXPECT_EQ(untouched.text, QStringLiteral("17 PM, vingt et un"));
    EXPECT_TRUE(untouched.changes.isEmpty());

    const InverseTextNormalizer french(ITNConfig::french());
    // The size is asserted first because the loop indexes ten rules. The order matters where two
    // rules could take the same words, as with "one quarter".
    ASSERT_EQ(french.rules().size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(french.rules()[i]->kind(), itn::allRuleKinds()[qsizetype(i)]);
}

TEST(PassThrough, UnsupportedLanguagesComeBackUnchanged) {
    // Holds a time, a date, an amount and a digit marker, each of which would change under "en",
    // so a rule or pass that still ran would show.
    const char* text = "Meet me at five p.m. on march fifth with twenty five dollars at 5PM";
    for (const char* code : {"de", "es-ES", "english", "it", "zh-Hans"}) {
        const auto r = run(text, code);
        EXPECT_EQ(r.text, QString::fromUtf8(text)) << code;
        EXPECT_TRUE(r.changes.isEmpty()) << code;
    }
}

TEST(PassThrough, TextWithoutSpokenQuantitiesIsByteForByteUnchanged) {
    // Many of these are near misses: lone small numbers, "first" and "second" without a fitting
    // noun, "may" and "march" as ordinary words, and digits before "pounds" and "bucks". An entry
    // that starts to fail shows a rule reaching too far.
    const char* english[] = {
        "",
        "   ",
        "...!?",
        "😀👍🏽",
        "The meeting went well and everyone agreed.",
        "Can you send me the report by Friday?",
        "I'll call you later, okay?",
        "We have three options: red, blue or green.",
        "She was the first to arrive.",
        "Give me a second.",
        "He is one of the best.",
        "Ten people came, and five stayed.",
        "May I help you?",
        "The march was long and you may win.",
        "It's a long way to go, isn't it?",
        "Zero tolerance, twenty questions, nine lives.",
        "Half the team left early; the other half stayed.",
        "Let me know if you need anything else!\n\nThanks,\nAnna",
        "I paid 50 pounds and 12 bucks.",
        "Version 3.5 is out — 2024 was busy.",
        "twelve fifty",
        "The first time I saw it, I was impressed.",
    };
    for (const char* text : english) {
        for (const char* code : {"en", "en-GB"}) {
            const auto r = run(text, code);
            // Compares bytes, so a change in blanks, line breaks or the form of an accent also
            // counts as a failure.
            EXPECT_EQ(r.text.toUtf8(), QByteArray(text)) << code << ": " << text;
            EXPECT_TRUE(r.changes.isEmpty()) << code << ": " << text;
        }
    }
    // The French near misses include numbers before plain nouns, a month without a day and
    // ordinals without a noun that calls for digits.
    const char* french[] = {
        "Ça marche, on se voit demain.",
        "Il y a trois chats et seize chiens.",
        "C'est la première fois que je viens ici.",
        "Elle est partie à midi.",
        "Nous avons deux enfants et soixante amis.",
        "Je t’appelle ce soir, d’accord ?",
        "Il est arrivé en mars.",
        "Rendez-vous au café « Le Zinc » !",
        "Un jour, une fois, un peu.",
        "Les premières places sont prises.",
        "Quatre saisons ; vingt ans.",
    };
    for (const char* text : french) {
        const auto r = run(text, "fr");
        EXPECT_EQ(r.text.toUtf8(), QByteArray(text)) << text;
        EXPECT_TRUE(r.changes.isEmpty()) << text;
    }
}

// Random runs of number words, markers and punctuation: nothing may crash or
// lose text, and every recorded change names text that was really there.
TEST(Robustness, RandomRunsOfNumberWordsKeepTheirText) {
    // Mixes words that several rules compete for with awkward ones, such as a number of 23 digits,
    // which is more than a 64-bit integer can hold.
    const QStringList english = QStringLiteral(
        "a an and the of one two three nine ten twelve nineteen twenty fifty ninety hundred thousand "
        "million billion trillion quadrillion point dot zero oh double triple minus negative plus first "
        "second twenty-first hundredth quarter half past to minutes o'clock am pm p m may march "
        "dollars cents euros percent per cent kilometers hour square feet thirds floor century 5PM "
        "21st 1984 12345678901234567890123 in born").split(QLatin1Char(' '));
    // "quatre-vingt" is one entry here, but the tokeniser splits it at the hyphen.
    const QStringList french = QStringLiteral(
        "un une deux trois quatre cinq six sept dix onze seize vingt vingts trente soixante quatre-vingt "
        "septante nonante cent cents mille mil million millions milliard et virgule zéro moins double "
        "triple premier première unième vingtième centième heures heure midi minuit moins le quart demie "
        "du soir de l'après-midi euros centimes pour pourcent kilomètres carrés tiers mars août siècle "
        "étage 1er 14 1789").split(QLatin1Char(' '));
    // The single blank stands three times among eight entries, so it is drawn more often and runs
    // of number words grow long enough for the rules to match. The entry with "p.m." brings in the
    // dotted pass.
    const QStringList separators = {QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(" "),
                                    QStringLiteral("-"), QStringLiteral(", "), QStringLiteral(". "),
                                    QStringLiteral(" p.m. "), QStringLiteral("  ")};
    // The seed is fixed and the draws use a plain remainder, so a failing text comes up again on
    // the next run. Both languages share the generator: a new English word or another round also
    // changes the French texts.
    std::mt19937 random(20261216);
    for (const auto& [vocabulary, code] : {std::pair{english, QStringLiteral("en")},
                                           std::pair{french, QStringLiteral("fr")}}) {
        for (int round = 0; round < 1500; ++round) {
            // At least one word is drawn, so the text is never empty and the result must not be
            // either.
            const int length = 1 + int(random() % 14);
            QString text;
            for (int i = 0; i < length; ++i) {
                if (i > 0) text += separators[qsizetype(random() % separators.size())];
                text += vocabulary[qsizetype(random() % vocabulary.size())];
            }
            const auto r = InverseTextNormalizer::normalize(text, code);
            EXPECT_FALSE(r.text.isEmpty()) << text.toStdString();
            // Without a recorded change the text has to equal the input, which catches an edit
            // that the list does not mention.
            if (r.changes.isEmpty()) {
                EXPECT_EQ(r.text, text);
            }
            // Each entry must name some text, must alter it, and must carry a rule name that
            // converts back to a kind.
            for (const ITNChange& c : r.changes) {
                EXPECT_FALSE(c.original.isEmpty()) << text.toStdString();
                EXPECT_NE(c.original, c.replacement) << text.toStdString();
                EXPECT_TRUE(itn::ruleKindFromRawValue(c.rule).has_value()) << text.toStdString();
            }
        }
    }
}

TEST(Concurrency, ParallelCallsGiveTheSameResults) {
    // Each text goes with the code at the same index below, so the two lists must keep the same
    // length and order.
    const QStringList inputs = {
        QStringLiteral("Meet me at five p.m. on the fifth of may with twenty five dollars."),
        QStringLiteral("Le premier janvier deux mille vingt quatre à quinze heures trente, cinq euros."),
        QStringLiteral("plus one four one five five five five one two one two at 5PM"),
    };
    const QStringList codes = {QStringLiteral("en"), QStringLiteral("fr"), QStringLiteral("en-GB")};
    // Worked out on one thread before the others start, as the reference for them all.
    std::vector<QString> expected;
    for (qsizetype i = 0; i < inputs.size(); ++i)
        expected.push_back(InverseTextNormalizer::normalize(inputs[i], codes[i]).text);
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so no lock is needed, and the checks themselves stay on
    // the main thread.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The index is copied because the loop goes on changing it. The other variables are taken
        // by reference and outlive the threads, which are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The thread number shifts the starting point, so neighbouring threads begin with
                // different languages.
                const qsizetype i = (t + round) % inputs.size();
                if (InverseTextNormalizer::normalize(inputs[i], codes[i]).text != expected[std::size_t(i)])
                    ++mismatches[std::size_t(t)];
            }
        });
    }
    // Joining comes before the counts are read, since reading a slot while its thread still writes
    // to it would be a data race.
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
