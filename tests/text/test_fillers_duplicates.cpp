/*
 * Checks the filler and duplicate strippers against tables of example texts. A row holds an input,
 * the expected text and the expected list of removed words, and one parameterised body per
 * stripper compares both results, so a right text with a wrong report still fails. Plain tests
 * beside the tables cover the filler pattern, the tidying step and the limit on duplicate passes.
 */
#include "text/printers.h"
#include "text/duplicate_stripper.h"
#include "text/filler_stripper.h"

#include <gtest/gtest.h>

namespace {

// Null stands for "no language given" and must stay nullopt; passed to fromLatin1 it would turn
// into a null QString, which is still a value.
std::optional<QString> code(const char* c) {
    if (c == nullptr) return std::nullopt;
    return QString::fromLatin1(c);
}

QStringList list(std::initializer_list<const char*> items) {
    QStringList result;
    for (const char* item : items) result.append(QString::fromUtf8(item));
    return result;
}

// The removed list has one entry per occurrence, in text order and as spelled in the input: "so
// umm umm right" reports "umm" twice.
struct FillerCase {
    const char* input;
    const char* language;
    const char* expected;
    QStringList removed;
};

struct DuplicateCase {
    const char* input;
    const char* expected;
    QStringList removed;
};

}  // namespace

// The instantiated suite is called "Examples/Fillers", so it doesn't clash with the plain Fillers
// tests, which use another fixture class.
class Fillers : public ::testing::TestWithParam<FillerCase> {};

TEST_P(Fillers, StripsHesitationsAndReportsThem) {
    const FillerCase& c = GetParam();
    const FillerStripper::Result result = FillerStripper::strip(QString::fromUtf8(c.input), code(c.language));
    EXPECT_EQ(result.text, QString::fromUtf8(c.expected));
    EXPECT_EQ(result.removed, c.removed);
}

// The language code matches in any case but not with a region: "EN" strips "Um", "en-US" leaves
// it. "Ähm" goes even without a language. When stripping would leave nothing or one letter, the
// input comes back with an empty report ("umm", "a umm"), while two letters are enough ("ok umm"
// gives "Ok"). A text without fillers isn't tidied, so its double blanks and lower-case start
// survive.
INSTANTIATE_TEST_SUITE_P(
    Examples, Fillers,
    ::testing::Values(FillerCase{"", "en", "", {}}, FillerCase{"", nullptr, "", {}},
                      FillerCase{"Um, so I think", "en", "So I think", list({"Um"})},
                      FillerCase{"Um, so I think", "EN", "So I think", list({"Um"})},
                      FillerCase{"Um, so I think", nullptr, "Um, so I think", {}},
                      FillerCase{"Um, so I think", "de", "Um, so I think", {}},
                      FillerCase{"Um, so I think", "en-US", "Um, so I think", {}},
                      FillerCase{"Ähm, okay", "de", "Okay", list({"Ähm"})},
                      FillerCase{"Ähm, okay", nullptr, "Okay", list({"Ähm"})},
                      FillerCase{"hummus and umbrella", "en", "hummus and umbrella", {}},
                      FillerCase{"Hmm, right", "en", "Right", list({"Hmm"})},
                      FillerCase{"Uh. Okay.", "en", "Okay.", list({"Uh"})},
                      FillerCase{"first line\nuh second", "en", "First line\nsecond", list({"uh"})},
                      FillerCase{"well umm okay", "en", "Well okay", list({"umm"})},
                      FillerCase{"umm", "en", "umm", {}}, FillerCase{"a umm", "en", "a umm", {}},
                      FillerCase{"ok umm", "en", "Ok", list({"umm"})},
                      FillerCase{"bah, ben, voilà", "fr", "Voilà", list({"bah", "ben"})},
                      FillerCase{"bah, ben, voilà", "en", "bah, ben, voilà", {}},
                      FillerCase{"so umm umm right", "en", "So right", list({"umm", "umm"})},
                      FillerCase{"euh je pense, um, que oui", "fr", "Je pense, que oui", list({"euh", "um"})},
                      FillerCase{"keep  two  spaces", "en", "keep  two  spaces", {}}));

TEST(Fillers, PatternsAreWholeWordLongestFirst) {
    // The shorter word comes first in the list, yet group 1 must hold the whole "UMM". Group 0
    // also takes the "; " after it, so cutting the full match leaves no stray punctuation.
    const QRegularExpression regex = FillerStripper::makeRegex(list({"um", "umm"}));
    EXPECT_TRUE(regex.patternOptions().testFlag(QRegularExpression::CaseInsensitiveOption));
    const QRegularExpressionMatch match = regex.match(QStringLiteral("UMM; next"));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(1), QStringLiteral("UMM"));
    EXPECT_EQ(match.captured(0), QStringLiteral("UMM; "));
    EXPECT_EQ(FillerStripper::languageRegexes().keys().size(), 4);
    EXPECT_FALSE(FillerStripper::universalFillers().contains(QStringLiteral("um")));
    // Leading punctuation and blanks go, the double blank shrinks to one, the blank before the
    // comma disappears and the first letter is raised. No blank is added after the comma.
    EXPECT_EQ(FillerStripper::tidy(QStringLiteral(" , .  hello  there ,x")), QStringLiteral("Hello there,x"));
    // Upper-casing can lengthen the text: "ß" becomes "SS", so six characters turn into seven.
    EXPECT_EQ(FillerStripper::tidy(QStringLiteral("ßtraße")), QStringLiteral("SStraße"));
}

class Duplicates : public ::testing::TestWithParam<DuplicateCase> {};

// The report carries the first copy's spelling, as "The the cat" lists "The".
TEST_P(Duplicates, KeepsTheFirstCopy) {
    const DuplicateCase& c = GetParam();
    const DuplicateStripResult result = stripDuplicates(QString::fromUtf8(c.input));
    EXPECT_EQ(result.text, QString::fromUtf8(c.expected));
    EXPECT_EQ(result.removed, c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Duplicates,
    ::testing::Values(DuplicateCase{"the the cat", "the cat", list({"the"})},
                      DuplicateCase{"The the cat", "The cat", list({"The"})},
                      DuplicateCase{"I think I think so", "I think so", list({"I think"})},
                      DuplicateCase{"I mean, I mean it", "I mean it", list({"I mean"})},
                      DuplicateCase{"we could; we could go", "we could go", list({"we could"})},
                      DuplicateCase{"yes, yes", "yes, yes", {}},
                      DuplicateCase{"one one two", "one one two", {}}, DuplicateCase{"five five", "five five", {}},
                      DuplicateCase{"5 5", "5 5", {}}, DuplicateCase{"55 55", "55", list({"55"})},
                      DuplicateCase{"one one cat cat", "one one cat", list({"cat"})},
                      DuplicateCase{"it's it's fine", "it's fine", list({"it's"})},
                      DuplicateCase{"well-known well-known", "well-known", list({"well-known"})},
                      DuplicateCase{"the theme", "the theme", {}}, DuplicateCase{"cat category", "cat category", {}},
                      // The longest repeated group wins: "a a" twice, then "a" twice.
                      DuplicateCase{"a a a a", "a", list({"a a", "a"})},
                      DuplicateCase{"w x y z w x y z", "w x y z w x y z", {}},
                      DuplicateCase{"Zéro zero", "Zéro zero", {}},
                      DuplicateCase{"go go, then stop stop", "go, then stop", list({"stop", "go"})},
                      DuplicateCase{"", "", {}}));

TEST(Duplicates, StopsAfterFivePasses) {
    QStringList words;
    for (int i = 0; i < 40; ++i) words.append(QStringLiteral("go"));
    const DuplicateStripResult result = stripDuplicates(words.join(QLatin1Char(' ')));
    // Each pass halves the run at best, so five passes cannot bring 40 copies to one.
    EXPECT_NE(result.text, QStringLiteral("go"));
    // Even at best the run shrinks 40, 20, 10, 5, 3, 2, so two copies must remain.
    EXPECT_TRUE(result.text.startsWith(QStringLiteral("go go")));
    EXPECT_FALSE(result.removed.isEmpty());
    // Splitting keeps empty parts, so a doubled or trailing blank would fail here too.
    for (const QString& word : result.text.split(QLatin1Char(' '))) EXPECT_EQ(word, QStringLiteral("go"));
}
