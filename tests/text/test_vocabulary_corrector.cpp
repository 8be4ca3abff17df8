/*
 * Checks how transcribed words are replaced by near matches from a user's vocabulary, given either
 * as a separated string or as a table of phrases. The corrector is a shared object that reads two
 * stored settings, the on/off switch and the transcription engine, so each test begins by clearing
 * both. The parameterised rows choose an engine, run one text and compare the full output,
 * including what happens to spaces and punctuation. Further tests call the static helpers for
 * parsing, edit distance and letter case directly.
 */
#include "text/printers.h"
#include "text/vocabulary_corrector.h"

#include "platform/user_defaults.h"

#include <gtest/gtest.h>

namespace {

struct VocabularyCase {
    const char* vocabulary;
    const char* engine;  // stored "selectedTranscriptionEngine", nullptr = automatic choice
    const char* input;
    const char* expected;
};

// The settings live in the process-wide UserDefaults and outlast a test, so every test of this
// suite must derive from this fixture to start from the defaults.
class VocabularyTest : public ::testing::Test {
protected:
    // Clearing before the test and not after it means a value left by an earlier test, even one
    // that stopped halfway, cannot leak into this one.
    void SetUp() override {
        UserDefaults::standard().removeObject(QStringLiteral("vocabularyFuzzyMatchingEnabled"));
        UserDefaults::standard().removeObject(QStringLiteral("selectedTranscriptionEngine"));
    }
    // Null removes the key instead of storing an empty name, because a missing key is what makes
    // the corrector use the automatic choice.
    static void selectEngine(const char* engine) {
        if (engine == nullptr)
            UserDefaults::standard().removeObject(QStringLiteral("selectedTranscriptionEngine"));
        else
            UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionEngine"), QString::fromLatin1(engine));
    }
    // The text comes first here, while VocabularyCase lists the vocabulary first; both are const
    // char*, so a swap would compile.
    static QString correct(const char* text, const char* vocabulary) {
        return VocabularyCorrector::shared().correct(QString::fromUtf8(text), QString::fromUtf8(vocabulary));
    }
};

// Adds the parameter through WithParamInterface because VocabularyTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class VocabularyExamples : public VocabularyTest, public ::testing::WithParamInterface<VocabularyCase> {};

}  // namespace

TEST_P(VocabularyExamples, CorrectsNearMisses) {
    const VocabularyCase& c = GetParam();
    selectEngine(c.engine);
    EXPECT_EQ(correct(c.input, c.vocabulary), QString::fromUtf8(c.expected));
}

// Distances ignore case: "grxxa" is two edits from "Grafa", so it is corrected by default but not
// with Whisper, which allows one. A word equal to the term apart from case is kept as typed. A
// replaced word loses its punctuation, as "kubernetis," shows. With "fluidaudio" the text comes
// back as is, double space included, whereas a normal run joins words with single spaces and keeps
// line breaks. "Iphoone" becomes "IPhone" because the capital of the input word is carried over.
INSTANTIATE_TEST_SUITE_P(
    Examples, VocabularyExamples,
    ::testing::Values(
        VocabularyCase{"Kubernetes", nullptr, "we deploy on kubernetis daily", "we deploy on Kubernetes daily"},
        VocabularyCase{"Kubernetes", nullptr, "we deploy on kubernetes daily", "we deploy on kubernetes daily"},
        VocabularyCase{"Kubernetes", nullptr, "kubernetis, daily", "Kubernetes daily"},
        VocabularyCase{"Kubernetes", "fluidaudio", "kubernetis  daily", "kubernetis  daily"},
        VocabularyCase{"Kubernetes", "qwen3", "Kubernetis daily", "Kubernetes daily"},
        // Allowances by target length: 5 letters take 2 (1 with Whisper), 6 take 3 (2), 9 take 4 (3).
        VocabularyCase{"Grafa", nullptr, "grxxa", "Grafa"}, VocabularyCase{"Grafa", "whisperkit", "grxxa", "grxxa"},
        VocabularyCase{"Grafa", "whisperkit", "grxfa", "Grafa"},
        VocabularyCase{"Parrot", nullptr, "pxxxot", "Parrot"}, VocabularyCase{"Parrot", "whisperkit", "pxxxot", "pxxxot"},
        VocabularyCase{"Parrot", "whisperkit", "pxxrot", "Parrot"},
        VocabularyCase{"Abcdefghi", nullptr, "xxxxefghi", "Abcdefghi"},
        VocabularyCase{"Abcdefghi", "whisperkit", "xxxxefghi", "xxxxefghi"},
        VocabularyCase{"Abcdefghi", "whisperkit", "xxxdefghi", "Abcdefghi"},
        // Too short, or lengths five or more apart: never corrected.
        VocabularyCase{"Abc", nullptr, "ab xy", "ab xy"},
        VocabularyCase{"Abcdefghi", nullptr, "abcdefghixxxxx", "abcdefghixxxxx"},
        VocabularyCase{"iPhone", nullptr, "Iphone rocks", "Iphone rocks"},
        VocabularyCase{"iPhone", nullptr, "Iphoone rocks", "IPhone rocks"},
        VocabularyCase{"New York", nullptr, "we flew to new yorkk", "we flew to New York"},
        VocabularyCase{"New York", nullptr, "we flew to new york.", "we flew to New York"},
        VocabularyCase{"New York", nullptr, "New york new", "New York new"},
        VocabularyCase{"Grafana", nullptr, "a  b\tc", "a b c"},
        VocabularyCase{"Grafana", nullptr, "  line one\nline two  ", "line one\nline two"},
        VocabularyCase{"Grafana", nullptr, "     ", ""},
        // A later term can rewrite what an earlier term produced.
        VocabularyCase{"Grafana, Grafanas", nullptr, "grafanna", "Grafanas"}));

// Each early exit must skip the splitting into words as well: the double space in "kubernetis
// daily" would shrink to one if the text were taken apart and joined again.
TEST_F(VocabularyTest, OffOrEmptyReturnsTheTextUntouched) {
    UserDefaults::standard().setBool(QStringLiteral("vocabularyFuzzyMatchingEnabled"), false);
    EXPECT_FALSE(VocabularyCorrector::shared().isEnabled());
    EXPECT_EQ(correct("kubernetis  daily", "Kubernetes"), QStringLiteral("kubernetis  daily"));
    UserDefaults::standard().setString(QStringLiteral("vocabularyFuzzyMatchingEnabled"), QStringLiteral("false"));
    EXPECT_TRUE(VocabularyCorrector::shared().isEnabled());  // not a Boolean: counts as on
    UserDefaults::standard().removeObject(QStringLiteral("vocabularyFuzzyMatchingEnabled"));
    EXPECT_TRUE(VocabularyCorrector::shared().isEnabled());
    EXPECT_EQ(correct("kubernetis  daily", ""), QStringLiteral("kubernetis  daily"));
    EXPECT_EQ(correct("", "Kubernetes"), QString());
}

// Comma, semicolon, period and line break all separate, so "Node.js" yields "Node" and "js".
// Pieces under three letters are dropped, which removes "js", "AI" and "x". Duplicates are kept.
TEST_F(VocabularyTest, ParsesTermsAtSeparators) {
    EXPECT_EQ(VocabularyCorrector::parseTerms(QStringLiteral("Kubernetes, Grafana; Node.js\nAI")),
              (QStringList{"Kubernetes", "Grafana", "Node"}));
    EXPECT_EQ(VocabularyCorrector::parseTerms(QStringLiteral("abc, abc,  x ")), (QStringList{"abc", "abc"}));
}

TEST_F(VocabularyTest, EditDistanceAndCase) {
    // Three edits: k to s, e to i, and a g added at the end.
    EXPECT_EQ(VocabularyCorrector::levenshtein(QStringLiteral("kitten"), QStringLiteral("sitting")), 3);
    EXPECT_EQ(VocabularyCorrector::levenshtein(QString(), QStringLiteral("abc")), 3);
    // A letter with a combining accent equals its precomposed form, so two spellings of the same
    // text cost nothing.
    EXPECT_EQ(VocabularyCorrector::levenshtein(QStringLiteral("e\u0301t\u00E9"), QStringLiteral("\u00E9t\u00E9")), 0);
    // The thumb with its skin tone counts as one character, so one substitution is enough;
    // counting UTF-16 units would give two.
    EXPECT_EQ(VocabularyCorrector::levenshtein(QStringLiteral("👍🏽x"), QStringLiteral("👍x")), 1);
    // Only the first letter is adapted, and only upwards: a capital in the word raises the term. A
    // term that begins with a digit, or an empty word, leaves the term as written.
    EXPECT_EQ(VocabularyCorrector::matchCase(QStringLiteral("Word"), QStringLiteral("term")), QStringLiteral("Term"));
    EXPECT_EQ(VocabularyCorrector::matchCase(QStringLiteral("word"), QStringLiteral("term")), QStringLiteral("term"));
    EXPECT_EQ(VocabularyCorrector::matchCase(QStringLiteral("Word"), QStringLiteral("42x")), QStringLiteral("42x"));
    EXPECT_EQ(VocabularyCorrector::matchCase(QString(), QStringLiteral("term")), QStringLiteral("term"));
}

// The table path first replaces whole phrases regardless of case, then compares single words with
// the table's values. "chatgtp" is two edits from "ChatGPT" and is corrected; "chatxyz" is three
// away and stays.
TEST_F(VocabularyTest, TableReplacesPhrasesThenMatchesValues) {
    const QHash<QString, QString> table{{QStringLiteral("chat gpt"), QStringLiteral("ChatGPT")}};
    EXPECT_EQ(VocabularyCorrector::shared().correct(QStringLiteral("we tried Chat GPT"), table),
              QStringLiteral("we tried ChatGPT"));
    // The value is also a fuzzy target with the table's limits (distance 1 below seven letters... and 2 from seven on).
    EXPECT_EQ(VocabularyCorrector::shared().correct(QStringLiteral("we tried chatgtp"), table),
              QStringLiteral("we tried ChatGPT"));
    EXPECT_EQ(VocabularyCorrector::shared().correct(QStringLiteral("we tried chatxyz"), table),
              QStringLiteral("we tried chatxyz"));
    // Whole words only, and "$1" in a value refers to the match's group.
    const QHash<QString, QString> templated{{QStringLiteral("new york"), QStringLiteral("NYC $1\\$")}};
    EXPECT_EQ(VocabularyCorrector::shared().correct(QStringLiteral("in new york and anew yorkshire"), templated),
              QStringLiteral("in NYC $ and anew yorkshire"));
    // Four-letter minimum and the length difference of three for table words.
    const QHash<QString, QString> words{{QStringLiteral("dock"), QStringLiteral("Dokk")}};
    EXPECT_EQ(VocabularyCorrector::shared().correct(QStringLiteral("the dokx is  here"), words),
              QStringLiteral("the Dokk is here"));
    // A three-letter term is below the minimum, so "abd" stays although it is one edit away; the
    // spaces are still reduced to one.
    EXPECT_EQ(VocabularyCorrector::applyTableTerm(QStringLiteral("Abc"), QStringLiteral("abd  x")), QStringLiteral("abd x"));
    // This engine switches off the table path too, so even the exact phrase is left alone.
    UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
    EXPECT_EQ(VocabularyCorrector::shared().correct(QStringLiteral("we tried Chat GPT"), table),
              QStringLiteral("we tried Chat GPT"));
}
