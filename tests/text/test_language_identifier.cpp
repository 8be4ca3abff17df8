/*
 * Runs LanguageIdentifier's shared instance on real text and checks how sure it claims to be.
 * Single-language sentences must give a reliable answer, a two-language text must split the
 * probability, and text with too little to go on must give no answer unless a best-effort guess is
 * requested. The tests read a returned LanguageIdentification, taking the first hypothesis as the
 * likeliest one.
 */
#include "text/printers.h"
#include "platform/language_identifier.h"

#include <gtest/gtest.h>

namespace {

struct Sentence {
    const char* text;
    const char* language;
};

}  // namespace

class LanguageIdentifierSentences : public ::testing::TestWithParam<Sentence> {};

// Real sentences of one language: the language is dominant, reliable, and its
// probability clears the 0.9 threshold the clean-up steps use.
TEST_P(LanguageIdentifierSentences, OneLanguageIsSureAndDominant) {
    const Sentence& sentence = GetParam();
    const LanguageIdentification result = LanguageIdentifier::shared()->identify(QString::fromUtf8(sentence.text));
    // ASSERT rather than EXPECT, because the next line dereferences the optional; the emptiness
    // check before first() is there for the same reason.
    ASSERT_TRUE(result.dominantLanguage.has_value());
    EXPECT_EQ(*result.dominantLanguage, QString::fromLatin1(sentence.language));
    EXPECT_TRUE(result.reliable);
    ASSERT_FALSE(result.hypotheses.isEmpty());
    EXPECT_EQ(result.hypotheses.first().code, QString::fromLatin1(sentence.language));
    EXPECT_GE(result.hypotheses.first().probability, 0.9);
    EXPECT_LE(result.hypotheses.first().probability, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sentences, LanguageIdentifierSentences,
    ::testing::Values(Sentence{"I went to the store yesterday and bought some milk for the children.", "en"},
                      Sentence{"Can you send me the report before the meeting tomorrow morning?", "en"},
                      Sentence{"Je suis allé au magasin hier et j'ai acheté du lait pour les enfants.", "fr"},
                      Sentence{"Est-ce que tu peux m'envoyer le rapport avant la réunion de demain ?", "fr"},
                      Sentence{"Der Hund läuft schnell über die Straße und bellt sehr laut.", "de"}));

TEST(LanguageIdentifier, MixedTextSharesTheProbabilityBelowTheThreshold) {
    const QString text = QStringLiteral(
        "The quarterly report shows that our sales grew in every region this year. "
        "Nous avons aussi ouvert deux nouveaux magasins à Lyon et à Marseille cet automne.");
    const LanguageIdentification result = LanguageIdentifier::shared()->identify(text, 3);
    ASSERT_TRUE(result.dominantLanguage.has_value());
    ASSERT_GE(result.hypotheses.size(), 2);
    double sum = 0;
    for (const LanguageHypothesis& hypothesis : result.hypotheses) sum += hypothesis.probability;
    // The small margin absorbs rounding from adding doubles.
    EXPECT_LE(sum, 1.0 + 1e-9);
    // Neither language may reach 0.9, or the clean-up steps would treat mixed text as being in one
    // language.
    EXPECT_LT(result.hypotheses.first().probability, 0.9);
    EXPECT_GE(result.probability(QStringLiteral("en")), 0.2);
    EXPECT_GE(result.probability(QStringLiteral("fr")), 0.2);
    // The second argument caps the list: the same text yields at least two hypotheses with a cap
    // of 3.
    EXPECT_EQ(LanguageIdentifier::shared()->identify(text, 1).hypotheses.size(), 1);
}

TEST(LanguageIdentifier, TextsWithoutAnAnswer) {
    // An empty string, blanks, digits with punctuation, and a single real word: by default the
    // last is as unanswerable as the others.
    for (const QString& text : {QString(), QStringLiteral("   "), QStringLiteral("12 34 !!"), QStringLiteral("Bonjour!")}) {
        const LanguageIdentification result = LanguageIdentifier::shared()->identify(text);
        EXPECT_FALSE(result.dominantLanguage.has_value()) << text.toStdString();
        EXPECT_TRUE(result.hypotheses.isEmpty()) << text.toStdString();
    }
}

TEST(LanguageIdentifier, BestEffortGuessesShortTextButNeverSurely) {
    const LanguageIdentification result = LanguageIdentifier::shared()->identify(
        QStringLiteral("Bonjour!"), 3, LanguageIdentifier::ShortText::bestEffort);
    ASSERT_TRUE(result.dominantLanguage.has_value());
    EXPECT_EQ(*result.dominantLanguage, QStringLiteral("fr"));
    EXPECT_FALSE(result.reliable);
    // With at most 0.5 a guess stays well under the 0.9 threshold, so callers that test the
    // probability instead of the reliable flag also hold back.
    EXPECT_LE(result.probability(QStringLiteral("fr")), 0.5);
}
