/*
 * Pins down the typography rules and the language choice as input and output pairs. Casing and
 * French spacing run from tables: each row passes through code(), which turns a C string into an
 * optional language, then into one TypographyFix function, and the whole result string is
 * compared. The two helpers that decide whether a period ends a sentence are also called directly
 * with an index. The remaining tests cover how a language code is resolved and when detection
 * declines to answer. The tests share no state and can run in any order.
 */
#include "text/printers.h"
#include "text/typography_fix.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Lets a table row hold a plain pointer: nullptr stands for "no language known", which the
// functions under test take as std::nullopt and not as an empty string.
std::optional<QString> code(const char* c) {
    if (c == nullptr) return std::nullopt;
    return QString::fromLatin1(c);
}

struct CasingCase {
    const char* input;
    const char* language;
    // True treats the beginning of the text as a sentence start too; with false only a boundary
    // inside the text can raise a letter, so "hello world" stays as it is.
    bool capitalizeStart;
    const char* expected;
};

struct SpacingCase {
    const char* input;
    const char* language;
    const char* expected;
};

}  // namespace

// The instantiated suite runs under the name Examples/Casing, so the plain TEST(Casing, ...)
// further down can use the same word without a clash of fixtures.
class Casing : public ::testing::TestWithParam<CasingCase> {};

TEST_P(Casing, CapitalisesSentenceStartsOnly) {
    const CasingCase& c = GetParam();
    EXPECT_EQ(TypographyFix::applyCasing(QString::fromUtf8(c.input), code(c.language), c.capitalizeStart),
              QString::fromUtf8(c.expected));
}

// Rows work in pairs that differ in one thing. "am 3. mai" stays lower case for de and de-AT,
// where the period marks an ordinal, but becomes "Mai" for en. Three dots start a new sentence
// while the single character "…" does not, and "\n" does while "\r\n" does not. Opening quotes,
// dashes and brackets are skipped to reach the first letter, but a digit uses up the start: in
// "end. 42 is it" the "is" stays small. "ß" is left alone, as its capital form would be two
// letters.
INSTANTIATE_TEST_SUITE_P(
    Examples, Casing,
    ::testing::Values(CasingCase{"", "en", true, ""}, CasingCase{"hello world", "en", true, "Hello world"},
                      CasingCase{"hello world", "en", false, "hello world"},
                      CasingCase{"hello. world", "en", false, "hello. World"},
                      CasingCase{"wow!! great", "en", false, "wow!! Great"},
                      CasingCase{"wait... what", "en", false, "wait... What"},
                      CasingCase{"really?! yes", "en", false, "really?! Yes"},
                      CasingCase{"«bonjour» dit-il", "fr", true, "«Bonjour» dit-il"},
                      CasingCase{"\"ok\" then", "en", true, "\"Ok\" then"},
                      CasingCase{"— (* > item", "en", true, "— (* > Item"},
                      CasingCase{"1. item", "en", true, "1. Item"}, CasingCase{"1. item", "de", true, "1. item"},
                      CasingCase{"am 3. mai", "de", false, "am 3. mai"},
                      CasingCase{"am 3. mai", "de-AT", false, "am 3. mai"},
                      CasingCase{"am 3. mai", "en", false, "am 3. Mai"},
                      CasingCase{"see Dr. smith", "en", false, "see Dr. smith"},
                      CasingCase{"e.g. this", "en", false, "e.g. this"},
                      CasingCase{"the U.S. army", "en", false, "the U.S. army"},
                      CasingCase{"plan B. then", "en", false, "plan B. then"},
                      CasingCase{"ask J. doe", "en", false, "ask J. doe"},
                      CasingCase{"3.14 is pi", "en", false, "3.14 is pi"},
                      CasingCase{"file.txt here", "en", false, "file.txt here"},
                      CasingCase{"e.g.x y", "en", false, "e.g.x y"},
                      CasingCase{"first line\nsecond line", "en", false, "first line\nSecond line"},
                      CasingCase{"first line\r\nsecond line", "en", false, "first line\r\nsecond line"},
                      CasingCase{"end. ßtraße", "de", false, "end. ßtraße"},
                      CasingCase{"end. émile", "fr", false, "end. Émile"},
                      CasingCase{"end. 42 is it", "en", false, "end. 42 is it"},
                      CasingCase{"done. Already", "en", false, "done. Already"},
                      CasingCase{"end…   next", "en", false, "end…   next"},
                      CasingCase{"no code. here", nullptr, false, "no code. Here"}));

TEST(Casing, AbbreviationAndOrdinalTests) {
    // Splits text into one string per UTF-16 unit, the list form the helpers take. The samples are
    // plain ASCII, so list positions equal character positions.
    auto chars = [](const char* s) {
        QStringList list;
        for (QChar c : QString::fromUtf8(s)) list.append(QString(c));
        return list;
    };
    // The index names the period itself: in "see Dr." the letters D and r sit at 4 and 5 and the
    // period at 6.
    EXPECT_TRUE(TypographyFix::isAbbreviation(chars("see Dr."), 6));
    // Index 7 is the last period; the one at 5 inside "U.S." must not stop the abbreviation from
    // being recognised.
    EXPECT_TRUE(TypographyFix::isAbbreviation(chars("the U.S."), 7));
    EXPECT_TRUE(TypographyFix::isAbbreviation(chars("Ph.D."), 4));
    // "end" is an ordinary word, so its period at 7 does end the sentence.
    EXPECT_FALSE(TypographyFix::isAbbreviation(chars("the end."), 7));
    // Digits before a period are no abbreviation; they are left to isOrdinalPeriod, which also
    // needs the language.
    EXPECT_FALSE(TypographyFix::isAbbreviation(chars("42."), 2));
    // The capital "DE" shows that the language is compared without regard to case.
    EXPECT_TRUE(TypographyFix::isOrdinalPeriod(chars("am 3."), 4, QStringLiteral("DE")));
    EXPECT_FALSE(TypographyFix::isOrdinalPeriod(chars("am 3."), 4, std::nullopt));
    // Index 0 is the digit, with nothing in front of it, so the helper must answer false without
    // reading before the start of the list.
    EXPECT_FALSE(TypographyFix::isOrdinalPeriod(chars("3."), 0, QStringLiteral("de")));
    // Same index and language as the true case above, but a letter precedes the period, so only
    // digits make an ordinal.
    EXPECT_FALSE(TypographyFix::isOrdinalPeriod(chars("am x."), 4, QStringLiteral("de")));
}

class FrenchSpacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(FrenchSpacing, SpacesHighPunctuationInFrenchOnly) {
    const SpacingCase& c = GetParam();
    EXPECT_EQ(TypographyFix::applyFrenchSpacing(QString::fromUtf8(c.input), code(c.language)),
              QString::fromUtf8(c.expected));
}

// Short texts are spaced on the strength of the code alone, with regional and upper-case forms
// such as "fr-CA" and "FR" accepted. A mark gets its space only after a word and before a blank or
// the end: "10:30", "!Oui" and the doubled "Quoi?!" stay whole. "Bonjour !" comes back unchanged,
// so a second run adds no second space.
INSTANTIATE_TEST_SUITE_P(
    Examples, FrenchSpacing,
    ::testing::Values(SpacingCase{"", "fr", ""}, SpacingCase{"Bonjour!", "fr", "Bonjour !"},
                      SpacingCase{"Vraiment? Oui", "fr", "Vraiment ? Oui"},
                      SpacingCase{"Note: bien", "fr", "Note : bien"}, SpacingCase{"Page 3!", "fr", "Page 3 !"},
                      SpacingCase{"Bonjour !", "fr", "Bonjour !"}, SpacingCase{"Il est 10:30", "fr", "Il est 10:30"},
                      SpacingCase{"Quoi?!", "fr", "Quoi?!"}, SpacingCase{"Oui!!", "fr", "Oui!!"},
                      SpacingCase{"Bonjour!", "en", "Bonjour!"}, SpacingCase{"Bonjour!", nullptr, "Bonjour!"},
                      SpacingCase{"Bonjour!", "fr-CA", "Bonjour !"}, SpacingCase{"Bonjour!", "FR", "Bonjour !"},
                      SpacingCase{"!Oui", "fr", "!Oui"},
                      // Five words or more, and the recogniser is sure it is French: spaced.
                      SpacingCase{"Est-ce que tu viens ce soir avec nous? Je pense que oui!", "fr",
                                  "Est-ce que tu viens ce soir avec nous ? Je pense que oui !"},
                      // Five words or more that the recogniser takes for English: unchanged.
                      SpacingCase{"Can you send me the report before the meeting tomorrow? Thanks!", "fr",
                                  "Can you send me the report before the meeting tomorrow? Thanks!"}));

// The first argument wins when it holds a code, otherwise the second is used, and the answer is in
// lower case. An empty first argument counts as absent, and "auto" without a text to examine gives
// no language.
TEST(LanguageResolution, ExplicitThenSelected) {
    EXPECT_EQ(resolveLanguageCode(QStringLiteral("FR"), QStringLiteral("en")), QStringLiteral("fr"));
    EXPECT_EQ(resolveLanguageCode(std::nullopt, QStringLiteral("DE")), QStringLiteral("de"));
    EXPECT_EQ(resolveLanguageCode(QString(), QStringLiteral("de")), QStringLiteral("de"));
    EXPECT_EQ(resolveLanguageCode(std::nullopt, QStringLiteral("auto")), std::nullopt);
    EXPECT_EQ(resolveLanguageCode(QString(), QString()), std::nullopt);
}

// With "auto" the text decides. English is reported as no language, and so is the four-word French
// greeting, which is too short to judge.
TEST(LanguageResolution, AutoDetectsAllButEnglishAndShortTexts) {
    struct Case {
        const char* text;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"Je suis allé au magasin hier et j'ai acheté du lait.", QStringLiteral("fr")},
        {"Der Hund läuft schnell über die Straße und bellt laut.", QStringLiteral("de")},
        {"I went to the store yesterday and bought some milk.", std::nullopt},
        {"Bonjour tout le monde", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveLanguageCode(std::nullopt, QStringLiteral("auto"), QString::fromUtf8(c.text)), c.expected)
            << c.text;
    }
    // An explicit code still beats "auto" when a text is supplied, and in the next check so does a
    // concrete selection; the sample texts have no say.
    EXPECT_EQ(resolveLanguageCode(QStringLiteral("IT"), QStringLiteral("auto"), QStringLiteral("whatever text here")),
              QStringLiteral("it"));
    EXPECT_EQ(resolveLanguageCode(std::nullopt, QStringLiteral("Es"), QStringLiteral("anything")), QStringLiteral("es"));
}

// The second argument is the least number of words and the third the least confidence; falling
// short of either gives std::nullopt.
TEST(DominantLanguage, WordCountAndConfidenceThresholds) {
    const QString french = QStringLiteral("Je suis allé au magasin hier et j'ai acheté du lait.");
    EXPECT_EQ(detectDominantLanguage(french, 5, 0.9), QStringLiteral("fr"));
    EXPECT_EQ(detectDominantLanguage(french, 20, 0.9), std::nullopt);  // 11 words
    // Three words against a minimum of five: refused however French the words are.
    EXPECT_EQ(detectDominantLanguage(QStringLiteral("bonjour à tous"), 5, 0.9), std::nullopt);
    const QString mixed = QStringLiteral(
        "The quarterly report shows that our sales grew in every region this year. "
        "Nous avons aussi ouvert deux nouveaux magasins à Lyon et à Marseille cet automne.");
    // Half English and half French, so no language reaches 0.9. Lowering the bar to 0.3 yields an
    // answer, and the test leaves open which of the two it is.
    EXPECT_EQ(detectDominantLanguage(mixed, 5, 0.9), std::nullopt);
    EXPECT_TRUE(detectDominantLanguage(mixed, 5, 0.3).has_value());
}
