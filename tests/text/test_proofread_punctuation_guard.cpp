/*
 * Checks the guard that compares a dictation with its proofread version. One half covers
 * restorePunctuation, which puts lost ellipses and question marks back into the proofread text;
 * the other covers outputAnswersInput, which tells whether the model replied to the dictation
 * instead of correcting it. Tables of examples drive both, and separate tests pin the helpers
 * beneath them: tokenizing, word alignment, finding marks, and counting negations. Both entry
 * points take an optional language, and the tables show how the result changes with it.
 */
#include "text/printers.h"
#include "text/proofread_punctuation_guard.h"

#include <gtest/gtest.h>

namespace {

// Lets the tables hold plain C strings and still express a missing language: nullptr becomes
// nullopt, which is different from an empty code.
std::optional<QString> code(const char* c) {
    if (c == nullptr) return std::nullopt;
    return QString::fromLatin1(c);
}

// When the guard is meant to leave the text alone, expected simply repeats proofread.
struct RestoreCase {
    const char* dictation;
    const char* proofread;
    const char* language;
    const char* expected;
};

struct AnswerCase {
    const char* input;
    const char* output;
    const char* language;
    bool answers;
};

}  // namespace

// INSTANTIATE_TEST_SUITE_P prefixes the suite name, so these run as Examples/RestorePunctuation
// and the plain TEST further down can use the bare name without sharing the fixture.
class RestorePunctuation : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestorePunctuation, PutsBackWhatCarriesIntent) {
    const RestoreCase& c = GetParam();
    EXPECT_EQ(ProofreadPunctuationGuard::restorePunctuation(QString::fromUtf8(c.dictation), QString::fromUtf8(c.proofread),
                                                            code(c.language)),
              QString::fromUtf8(c.expected));
}

// Restoring an ellipsis also undoes the sentence split it caused: "the. Store." becomes "the...
// store.", with the capital lowered. That repair applies for "en", "fr" and "fr-CA" but not "de",
// whereas a question mark comes back for German and for no language too. "so... yeah" keeps its
// two sentences, and "?!" is left alone because it already contains the question mark.
INSTANTIATE_TEST_SUITE_P(
    Examples, RestorePunctuation,
    ::testing::Values(
        RestoreCase{"I went to the... store", "I went to the. Store.", "en", "I went to the... store."},
        RestoreCase{"je pense que... non", "Je pense que. Non.", "fr", "Je pense que... non."},
        RestoreCase{"je pense que... non", "Je pense que. Non.", "fr-CA", "Je pense que... non."},
        RestoreCase{"so... yeah", "So. Yeah.", "en", "So. Yeah."},
        RestoreCase{"I went to the... store", "I went to the. Store.", "de", "I went to the. Store."},
        RestoreCase{"Can you come?", "Can you come.", "en", "Can you come?"},
        RestoreCase{"Can you come?", "Can you come.", "de", "Can you come?"},
        RestoreCase{"Can you come?", "Can you come.", nullptr, "Can you come?"},
        RestoreCase{"Is it ready? Yes", "Is it ready! Yes.", "en", "Is it ready? Yes."},
        RestoreCase{"Is it ready? Yes", "Is it ready? Yes.", "en", "Is it ready? Yes."},
        RestoreCase{"Is it ready? Yes", "Is it ready?! Yes.", "en", "Is it ready?! Yes."},
        // The model rephrased the word before the mark: nothing to anchor the repair to.
        RestoreCase{"Can you come?", "Will you attend.", "en", "Will you attend."},
        RestoreCase{"I went to the... store", "I went to a shop.", "en", "I went to a shop."},
        RestoreCase{"", "Anything.", "en", "Anything."}, RestoreCase{"Anything?", "", "en", ""},
        // Two marks, each repaired on the text the first repair left.
        RestoreCase{"Is it you? Are you sure?", "Is it you. Are you sure.", "en", "Is it you? Are you sure?"}));

TEST(RestorePunctuation, RefusesAlignmentsAboveTheSizeLimit) {
    QStringList dictationWords;
    QStringList proofreadWords;
    // Numbered words are all different, so each has one possible partner and the final mark is the
    // sole difference between the two texts.
    for (int i = 0; i < 700; ++i) {
        dictationWords.append(QStringLiteral("word%1").arg(i));
        proofreadWords.append(QStringLiteral("word%1").arg(i));
    }
    const QString dictation = dictationWords.join(QLatin1Char(' ')) + QStringLiteral("?");
    const QString proofread = proofreadWords.join(QLatin1Char(' ')) + QStringLiteral(".");
    // 700 x 700 word pairs exceed the 400,000 the alignment accepts: unchanged.
    EXPECT_EQ(ProofreadPunctuationGuard::restorePunctuation(dictation, proofread, QStringLiteral("en")), proofread);
    // 600 x 600 is 360,000 pairs, under the limit, so the same kind of text is now repaired. This
    // shows that the size, not the content, stopped the first call.
    const QString shortDictation = dictationWords.mid(0, 600).join(QLatin1Char(' ')) + QStringLiteral("?");
    const QString shortProofread = proofreadWords.mid(0, 600).join(QLatin1Char(' ')) + QStringLiteral(".");
    EXPECT_TRUE(ProofreadPunctuationGuard::restorePunctuation(shortDictation, shortProofread, QStringLiteral("en"))
                    .endsWith(QLatin1Char('?')));
}

TEST(PunctuationGuardHelpers, TokensAlignmentAndOccurrences) {
    using ProofreadPunctuationGuard::Words::Token;
    // Offsets are half-open QString positions: the comma at 5 and the space at 6 belong to no
    // token, so "c'est" covers 7 to 12. Straight and curly apostrophes both stay inside a word.
    const QList<Token> tokens = ProofreadPunctuationGuard::Words::tokenize(QStringLiteral("L’été, c'est 42!"));
    ASSERT_EQ(tokens.size(), 3);
    EXPECT_EQ(tokens.at(0), (Token{QStringLiteral("L’été"), 0, 5}));
    EXPECT_EQ(tokens.at(1), (Token{QStringLiteral("c'est"), 7, 12}));
    EXPECT_EQ(tokens.at(2), (Token{QStringLiteral("42"), 13, 15}));

    const auto mapping = ProofreadPunctuationGuard::Words::align(
        ProofreadPunctuationGuard::Words::tokenize(QStringLiteral("a b c d")),
        ProofreadPunctuationGuard::Words::tokenize(QStringLiteral("A x C D")));
    ASSERT_TRUE(mapping.has_value());
    // Matching ignores case, so "a" pairs with "A". Index 1 is absent because "b" and "x" differ,
    // and the words after the gap still line up.
    EXPECT_EQ(*mapping, (QHash<int, int>{{0, 0}, {2, 2}, {3, 3}}));
    // An empty side gives no mapping at all, which callers must tell apart from a mapping without
    // pairs.
    EXPECT_FALSE(ProofreadPunctuationGuard::Words::align({}, ProofreadPunctuationGuard::Words::tokenize("a")).has_value());

    // The helpers below work on lists of one-character strings, not on a QString.
    auto chars = [](const char* s) {
        QStringList list;
        for (QChar c : QString::fromLatin1(s)) list.append(QString(c));
        return list;
    };
    const QStringList dots = chars("...");
    // Matches do not overlap: in four dots the second candidate, at 1, shares characters with the
    // first and is dropped, while six dots hold two separate ellipses, at 0 and 3.
    EXPECT_EQ(ProofreadPunctuationGuard::occurrences(dots, chars("....")), QList<int>{0});
    EXPECT_EQ(ProofreadPunctuationGuard::occurrences(dots, chars("......")), (QList<int>{0, 3}));
    // The whole run "?!." is replaced as one unit, and the later period after "b" stays.
    EXPECT_EQ(ProofreadPunctuationGuard::replaceFirstTerminatorRun(chars("a?!. b."), QStringLiteral("...")).join(QString()),
              QStringLiteral("a... b."));
    // Without a terminator nothing is appended; the replacement needs an existing mark.
    EXPECT_EQ(ProofreadPunctuationGuard::replaceFirstTerminatorRun(chars("ab"), QStringLiteral("?")).join(QString()),
              QStringLiteral("ab"));
}

class AnswerCheck : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerCheck, RecognisesAnAnswerInsteadOfAProofread) {
    const AnswerCase& c = GetParam();
    EXPECT_EQ(ProofreadPunctuationGuard::outputAnswersInput(QString::fromUtf8(c.input), QString::fromUtf8(c.output),
                                                            code(c.language)),
              c.answers);
}

// Two signs of an answer appear here: a question that comes back as a statement, and a negation
// the dictation did not have. A question echoed with its own opening word is a proofread, and so
// is a negation present on both sides, even if the apostrophe style differs. The three-word "what
// time" is not judged, nor is an empty output, German, or an unknown language. The added French
// "ne ... pas" does not count as an answer.
INSTANTIATE_TEST_SUITE_P(
    Examples, AnswerCheck,
    ::testing::Values(AnswerCase{"what time is it", "It is three o'clock.", "en", true},
                      AnswerCase{"what a lovely day", "What a lovely day.", "en", false},
                      AnswerCase{"is it raining", "No, it is not raining.", "en", true},
                      AnswerCase{"I think we should go", "I don't think we should go.", "en", true},
                      AnswerCase{"I don't think we should go", "I don't think we should go.", "en", false},
                      AnswerCase{"I don’t think we should go", "I don't think we should go.", "EN-us", false},
                      AnswerCase{"pourquoi tu pars maintenant", "Parce que je dois partir.", "fr", true},
                      AnswerCase{"je pense que oui", "Je ne pense pas que non.", "fr", false},
                      AnswerCase{"what time", "It is three.", "en", false},
                      AnswerCase{"what time is it", "", "en", false},
                      AnswerCase{"what time is it", "It is three.", "de", false},
                      AnswerCase{"what time is it", "It is three.", nullptr, false}));

TEST(AnswerCheck, WordsAndNegations) {
    // Words come out in lower case with the curly apostrophe made straight, so both spellings of
    // "it's" compare equal. The lone 3 is dropped, while inner apostrophes and hyphens are kept.
    EXPECT_EQ(ProofreadPunctuationGuard::answerWords(QStringLiteral("It’s 3 o'clock, well-known!")),
              (QStringList{"it's", "o'clock", "well-known"}));
    // Contractions count like full negative words: four of the five match, and "yes" does not.
    EXPECT_EQ(ProofreadPunctuationGuard::negationCount({"no", "can't", "never", "yes", "nothing"}), 4);
}
