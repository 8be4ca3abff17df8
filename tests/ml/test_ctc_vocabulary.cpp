// Custom-vocabulary boosting without a model: the CTC tokenizer over a
// vocabulary file, keyword alignment over planted log-probabilities, and the
// rescorer's decisions over transcripts with token timings.

#include "ml/parakeet/ctc_alignment.h"
#include "ml/parakeet/ctc_rescorer.h"
#include "ml/parakeet/ctc_tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace {

CtcVocabularyTokenizer tokenizerOf(const QStringList& tokens) {
    QByteArray file;
    for (qsizetype i = 0; i < tokens.size(); ++i) file += tokens[i].toUtf8() + ' ' + QByteArray::number(i) + '\n';
    file += "<blk> " + QByteArray::number(tokens.size()) + '\n';
    QString error;
    std::optional<TdtVocabulary> vocabulary = TdtVocabulary::parse(file, &error);
    EXPECT_TRUE(vocabulary) << error.toStdString();
    return CtcVocabularyTokenizer(vocabulary.value_or(TdtVocabulary{}));
}

// --- tokenizer ---------------------------------------------------------------

TEST(CtcTokenizer, WritesEachWordWithTheFewestTokensAsWrittenThenLowerCased) {
    const QStringList tokens{
        "<unk>", "▁",   "▁a", "▁ab", "bcd", "c",    "d",     "b", "bc",   "▁Ni",   "▁ni",
        "ko",    "laj", "l",  "a",   "j",   "▁new", "▁york", "é", "▁caf", "<pad>",
    };
    const CtcVocabularyTokenizer tokenizer = tokenizerOf(tokens);
    EXPECT_EQ(tokenizer.vocabularySize(), tokens.size());
    const auto id = [&](const char* token) { return int(tokens.indexOf(QString::fromUtf8(token))); };

    const std::vector<std::pair<QString, std::vector<int>>> cases{
        // Fewest tokens, where the longest first piece would take three.
        {"abcd", {id("▁a"), id("bcd")}},
        // Two writings of two tokens: the one whose first token is longer.
        {"abc", {id("▁ab"), id("c")}},
        // One token beats "▁" + "a".
        {"a", {id("▁a")}},
        // As written first; lower-cased when that fails.
        {"Nikolaj", {id("▁Ni"), id("ko"), id("laj")}},
        {"NIKOLAJ", {id("▁ni"), id("ko"), id("laj")}},
        // Words at white space, each with its own "▁".
        {"  New \t York ", {id("▁new"), id("▁york")}},
        // Decomposed "é" is composed first.
        {QStringLiteral("cafe\u0301"), {id("▁caf"), id("é")}},
        // A word that cannot be written empties the whole term.
        {"new zork", {}},
        {"", {}},
        {"   ", {}},
        // Control tokens never write text.
        {"<unk>", {}},
        {"<pad>", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(tokenizer.encode(text), expected) << text.toStdString();
    }
}

TEST(CtcTokenizer, ReadingRefusesWhatIsNotAVocabulary) {
    QString error;
    EXPECT_FALSE(CtcVocabularyTokenizer::read(QStringLiteral("/nonexistent/vocab.txt"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("/nonexistent/vocab.txt"))) << error.toStdString();
}

// --- alignment ---------------------------------------------------------------

constexpr int kLabels = 4;  // tokens 0, 1, 2 and the blank 3
constexpr int kBlank = 3;
const float kLikely = std::log(0.97f);
const float kUnlikely = std::log(0.01f);

// One frame per character: a digit is the token that frame favours, "_" the blank.
std::vector<std::vector<float>> framesOf(const std::string& pattern) {
    std::vector<std::vector<float>> frames;
    for (const char c : pattern) {
        const int favoured = c == '_' ? kBlank : c - '0';
        std::vector<float> row(kLabels, kUnlikely);
        row[std::size_t(favoured)] = kLikely;
        frames.push_back(row);
    }
    return frames;
}

TEST(CtcAlignment, FindsAPlantedSequenceAndScoresOthersLower) {
    // Frames 0 ... 4 the blank, 5 and 6 token 0, 7 the blank, 8 token 1, 9 ... 12 the blank.
    const std::vector<std::vector<float>> frames = framesOf("_____00_1____");
    const struct {
        std::vector<int> tokens;
        int first, last;
        std::optional<CtcKeywordAlignment> expected;
    } cases[] = {
        // The planted "0 1": the path starts at the later "0" (one frame less
        // to pay), crosses the blank and ends on "1".
        {{0, 1}, 0, 12, CtcKeywordAlignment{3 * kLikely, 6, 8}},
        // A wrong second token: the best it can do is one unlikely frame.
        {{0, 2}, 0, 12, CtcKeywordAlignment{kLikely + kUnlikely, 6, 7}},
        // Equal neighbours need a blank between them.
        {{0, 0}, 0, 12, CtcKeywordAlignment{kLikely + kLikely + kUnlikely, 6, 8}},
        // The window hides the second token.
        {{0, 1}, 0, 7, CtcKeywordAlignment{kLikely + kUnlikely, 6, 7}},
        // The window is clamped to the frames there are.
        {{0, 1}, -5, 50, CtcKeywordAlignment{3 * kLikely, 6, 8}},
        // No tokens, a window outside the frames or too short for the sequence.
        {{}, 0, 12, std::nullopt},
        {{0}, 13, 20, std::nullopt},
        {{0, 1, 2}, 4, 5, std::nullopt},
        {{0, 0}, 5, 6, std::nullopt},
        // An id outside the rows.
        {{0, 4}, 0, 12, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<CtcKeywordAlignment> found = alignCtcKeyword(frames, c.tokens, kBlank, c.first, c.last);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << testing::PrintToString(c.tokens);
        if (!found) continue;
        EXPECT_NEAR(found->score, c.expected->score, 1e-5) << testing::PrintToString(c.tokens);
        EXPECT_EQ(found->startFrame, c.expected->startFrame) << testing::PrintToString(c.tokens);
        EXPECT_EQ(found->endFrame, c.expected->endFrame) << testing::PrintToString(c.tokens);
    }
    // The planted sequence scores above every other sequence of two tokens.
    const float planted = alignCtcKeyword(frames, {0, 1}, kBlank, 0, 12)->score;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            if (a == 0 && b == 1) continue;
            EXPECT_LT(alignCtcKeyword(frames, {a, b}, kBlank, 0, 12)->score, planted - 1.0f) << a << b;
        }
    }
}

TEST(CtcAlignment, AValueThatIsNotANumberCountsAsImpossible) {
    std::vector<std::vector<float>> frames = framesOf("0_1_01");
    frames[2][1] = std::numeric_limits<float>::quiet_NaN();
    const std::optional<CtcKeywordAlignment> found = alignCtcKeyword(frames, {0, 1}, kBlank, 0, 5);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->startFrame, 4);
    EXPECT_EQ(found->endFrame, 5);
    EXPECT_NEAR(found->score, 2 * kLikely, 1e-5);
}

// --- rescorer ----------------------------------------------------------------

const QStringList kTokens{
    "<unk>", "▁", "▁i", "▁met", "▁nik", "▁nic", "ol", "aj", "ai", "▁new", "▁york", "▁yolk", "▁yes", "▁ok",
};
const int kVocabulary = int(kTokens.size());
int tokenId(const char* token) { return int(kTokens.indexOf(QString::fromUtf8(token))); }

std::shared_ptr<const CtcTokenizer> rescorerTokenizer() {
    return std::make_shared<const CtcVocabularyTokenizer>(tokenizerOf(kTokens));
}

VocabularyTerm term(const QString& text) {
    VocabularyTerm t;
    t.text = text;
    t.ctcTokenIds = rescorerTokenizer()->encode(text);
    EXPECT_FALSE(t.ctcTokenIds.empty()) << text.toStdString();
    return t;
}

// Frames of 80 ms, the blank likely everywhere except where tokens are
// planted: one frame each, a blank frame after each.
CtcLogProbabilities evidence(int frameCount, const std::map<int, std::vector<const char*>>& planted) {
    CtcLogProbabilities result;
    result.frameDuration = 0.08;
    result.frames.assign(std::size_t(frameCount), std::vector<float>(std::size_t(kVocabulary) + 1, kUnlikely));
    for (auto& row : result.frames) row.back() = kLikely;
    for (const auto& [start, tokens] : planted) {
        int frame = start;
        for (const char* token : tokens) {
            std::vector<float>& row = result.frames[std::size_t(frame)];
            row.back() = kUnlikely;
            row[std::size_t(tokenId(token))] = kLikely;
            frame += 2;
        }
    }
    return result;
}

ParakeetTokenTiming timing(const char* token, double start, double end) {
    return ParakeetTokenTiming{QString::fromUtf8(token), 0, start, end, 0.9f};
}

// "I met nicolai" with the word "nicolai" at 0.80 ... 1.44 s (frames 10 ... 17).
const std::vector<ParakeetTokenTiming> kMetNicolai{
    timing(" I", 0.16, 0.40), timing(" met", 0.40, 0.72), timing(" nic", 0.80, 1.04),
    timing("ol", 1.04, 1.20), timing("ai", 1.20, 1.44),
};
const std::vector<const char*> kNikolajSpoken{"▁nik", "ol", "aj"};
const std::vector<const char*> kNicolaiSpoken{"▁nic", "ol", "ai"};

struct Expected {
    QString original;
    QString replacement;
    bool applied;
};

struct RescoreCase {
    const char* name;
    QString text;
    std::vector<ParakeetTokenTiming> timings;
    CtcLogProbabilities logProbabilities;
    QStringList terms;
    QString expectedText;
    std::vector<Expected> expectedEntries;
};

TEST(CtcVocabularyRescorer, AppliesATermOnlyWhereTheAudioFitsItBetter) {
    const std::vector<RescoreCase> cases{
        {"the audio spells the term",
         "I met nicolai",
         kMetNicolai,
         evidence(24, {{10, kNikolajSpoken}}),
         {"Nikolaj"},
         "I met Nikolaj",
         {{"nicolai", "Nikolaj", true}}},
        {"the audio spells what was written",
         "I met nicolai",
         kMetNicolai,
         evidence(24, {{10, kNicolaiSpoken}}),
         {"Nikolaj"},
         "I met nicolai",
         {{"nicolai", "Nikolaj", false}}},
        // "nicole" is 3 edits from "nikolaj" (similarity 0.57): not a candidate.
        {"too dissimilar to be a candidate",
         "I met nicole",
         {timing(" I", 0.16, 0.40), timing(" met", 0.40, 0.72), timing(" nic", 0.80, 1.04), timing("ole", 1.04, 1.44)},
         evidence(24, {{10, kNikolajSpoken}}),
         {"Nikolaj"},
         "I met nicole",
         {}},
        // Already the term, letter case aside: nothing to propose.
        {"already the term",
         "I met NIKOLAJ",
         {timing(" I", 0.16, 0.40), timing(" met", 0.40, 0.72), timing(" NIKOLAJ", 0.80, 1.44)},
         evidence(24, {{10, kNikolajSpoken}}),
         {"Nikolaj"},
         "I met NIKOLAJ",
         {}},
        // Punctuation and spaces around the word stay.
        {"punctuation around the word",
         " I met (nicolai), ok. ",
         {timing(" I", 0.16, 0.40), timing(" met", 0.40, 0.72), timing(" (", 0.80, 0.80), timing("nic", 0.80, 1.04),
          timing("ol", 1.04, 1.20), timing("ai", 1.20, 1.44), timing(")", 1.44, 1.44), timing(",", 1.44, 1.44),
          timing(" ok", 1.60, 1.84), timing(".", 1.84, 1.90)},
         evidence(24, {{10, kNikolajSpoken}}),
         {"Nikolaj"},
         " I met (Nikolaj), ok. ",
         {{"nicolai", "Nikolaj", true}}},
        // A term of two words replaces a run of two words.
        {"a term of two words",
         "yes new yolk ok",
         {timing(" yes", 0.0, 0.40), timing(" new", 0.80, 1.04), timing(" yolk", 1.04, 1.44),
          timing(" ok", 1.60, 1.90)},
         evidence(24, {{0, {"▁yes"}}, {10, {"▁new", "▁york"}}, {20, {"▁ok"}}}),
         {"New York"},
         "yes New York ok",
         {{"new yolk", "New York", true}}},
        // Two terms for the same word: the one the audio fits best wins,
        // whatever the order of the terms.
        {"overlapping candidates",
         "I met nicolai",
         kMetNicolai,
         evidence(24, {{10, kNikolajSpoken}}),
         {"Nicolaj", "Nikolaj"},
         "I met Nikolaj",
         {{"nicolai", "Nicolaj", false}, {"nicolai", "Nikolaj", true}}},
        // Two places in one transcript.
        {"two replacements",
         "nicolai met nicolai",
         {timing(" nic", 0.0, 0.24), timing("ol", 0.24, 0.40), timing("ai", 0.40, 0.64), timing(" met", 0.64, 0.80),
          timing(" nic", 1.60, 1.84), timing("ol", 1.84, 2.0), timing("ai", 2.0, 2.24)},
         evidence(32, {{0, kNikolajSpoken}, {20, kNikolajSpoken}}),
         {"Nikolaj"},
         "Nikolaj met Nikolaj",
         {{"nicolai", "Nikolaj", true}, {"nicolai", "Nikolaj", true}}},
        // Timings whose words are not in the text are never replaced.
        {"words not in the text",
         "I met someone",
         kMetNicolai,
         evidence(24, {{10, kNikolajSpoken}}),
         {"Nikolaj"},
         "I met someone",
         {}},
    };
    for (const RescoreCase& c : cases) {
        VocabularyContext context;
        for (const QString& text : c.terms) context.terms.push_back(term(text));
        CtcVocabularyRescorer rescorer(rescorerTokenizer(), kVocabulary, context, RescorerConfiguration{});
        const RescoreOutput output = rescorer.rescore(c.text, c.timings, c.logProbabilities, 4.5f, 0.5, 0.7f);
        EXPECT_EQ(output.text, c.expectedText) << c.name;
        ASSERT_EQ(output.replacements.size(), c.expectedEntries.size()) << c.name;
        bool anyApplied = false;
        for (std::size_t i = 0; i < c.expectedEntries.size(); ++i) {
            const ReplacementEntry& entry = output.replacements[i];
            EXPECT_EQ(entry.originalWord, c.expectedEntries[i].original) << c.name << " #" << i;
            EXPECT_EQ(entry.replacementWord, c.expectedEntries[i].replacement) << c.name << " #" << i;
            EXPECT_EQ(entry.shouldReplace, c.expectedEntries[i].applied) << c.name << " #" << i;
            EXPECT_FALSE(entry.reason.isEmpty()) << c.name << " #" << i;
            anyApplied = anyApplied || entry.shouldReplace;
        }
        EXPECT_EQ(output.wasModified, anyApplied) << c.name;
    }
}

TEST(CtcVocabularyRescorer, EntriesCarryTheScoresOfBothAlignmentsAndTheReason) {
    VocabularyContext context;
    context.terms = {term("Nikolaj"), term("Nicolaj")};
    CtcVocabularyRescorer rescorer(rescorerTokenizer(), kVocabulary, context, RescorerConfiguration{});
    const RescoreOutput output =
        rescorer.rescore("I met nicolai", kMetNicolai, evidence(24, {{10, kNikolajSpoken}}), 4.5f, 0.5, 0.7f);
    ASSERT_EQ(output.replacements.size(), 2u);
    const ReplacementEntry& applied = output.replacements[0];
    // "▁nik ol aj" as planted: three likely tokens and two blanks between them.
    ASSERT_TRUE(applied.replacementScore);
    EXPECT_NEAR(*applied.replacementScore, 5 * kLikely, 1e-4);
    // "▁nic ol ai": "ol" is there, "▁nic" and "ai" are not.
    EXPECT_NEAR(applied.originalScore, kLikely + 2 * kUnlikely, 1e-4);
    EXPECT_TRUE(applied.reason.contains(QStringLiteral("better"))) << applied.reason.toStdString();

    const ReplacementEntry& overlapped = output.replacements[1];
    EXPECT_EQ(overlapped.replacementWord, QStringLiteral("Nicolaj"));
    EXPECT_FALSE(overlapped.shouldReplace);
    EXPECT_TRUE(overlapped.reason.contains(QStringLiteral("'Nikolaj'"))) << overlapped.reason.toStdString();
}

TEST(CtcVocabularyRescorer, DeclinesWhatTheAudioCannotDecide) {
    const auto rescoreOne = [](const QString& text, const std::vector<ParakeetTokenTiming>& timings,
                               const CtcLogProbabilities& logProbabilities, RescorerConfiguration configuration = {}) {
        VocabularyContext context;
        context.terms = {term("Nikolaj")};
        CtcVocabularyRescorer rescorer(rescorerTokenizer(), kVocabulary, context, configuration);
        return rescorer.rescore(text, timings, logProbabilities, 4.5f, 0.5, 0.7f);
    };
    const auto expectDeclined = [](const RescoreOutput& output, const QString& text, const char* reason) {
        EXPECT_EQ(output.text, text);
        EXPECT_FALSE(output.wasModified);
        ASSERT_EQ(output.replacements.size(), 1u);
        EXPECT_FALSE(output.replacements[0].shouldReplace);
        EXPECT_TRUE(output.replacements[0].reason.contains(QString::fromUtf8(reason)))
            << output.replacements[0].reason.toStdString();
    };

    // Neither the term nor the words are heard: the weight would favour the
    // term, but its own fit is below the floor (log 0.01 per token).
    const RescoreOutput silence = rescoreOne("I met nicolai", kMetNicolai, evidence(24, {}));
    expectDeclined(silence, "I met nicolai", "poorly");
    ASSERT_TRUE(silence.replacements[0].replacementScore);
    EXPECT_GT(*silence.replacements[0].replacementScore + 4.5f, silence.replacements[0].originalScore);
    // With a lower floor the same evidence is enough.
    RescorerConfiguration lenient;
    lenient.minTermScorePerToken = -10.0f;
    EXPECT_TRUE(rescoreOne("I met nicolai", kMetNicolai, evidence(24, {}), lenient).wasModified);

    // Words the CTC vocabulary cannot spell cannot be compared with the audio.
    const std::vector<ParakeetTokenTiming> diaeresis{timing(" I", 0.16, 0.40), timing(" met", 0.40, 0.72),
                                                     timing(" nicolaï", 0.80, 1.44)};
    const RescoreOutput unspellable = rescoreOne("I met nicolaï", diaeresis, evidence(24, {{10, kNikolajSpoken}}));
    expectDeclined(unspellable, "I met nicolaï", "cannot be spelled");
    EXPECT_EQ(unspellable.replacements[0].originalScore, -std::numeric_limits<float>::infinity());

    // Log-probabilities of another vocabulary, or none around the word.
    CtcLogProbabilities narrow = evidence(24, {{10, kNikolajSpoken}});
    for (auto& row : narrow.frames) row.pop_back();
    expectDeclined(rescoreOne("I met nicolai", kMetNicolai, narrow), "I met nicolai", "values per frame");
    expectDeclined(rescoreOne("I met nicolai", kMetNicolai, evidence(4, {})), "I met nicolai", "does not fit");

    // No timings: no words, nothing proposed.
    const RescoreOutput none = rescoreOne("I met nicolai", {}, evidence(24, {{10, kNikolajSpoken}}));
    EXPECT_EQ(none.text, QStringLiteral("I met nicolai"));
    EXPECT_TRUE(none.replacements.empty());
}

TEST(CtcVocabularyRescorer, TheTermsOwnMinimumSimilarityAlsoApplies) {
    VocabularyContext context;
    context.terms = {term("Nikolaj")};
    context.terms[0].minSimilarity = 0.8f;  // "nicolai" is at 0.71
    CtcVocabularyRescorer rescorer(rescorerTokenizer(), kVocabulary, context, RescorerConfiguration{});
    const RescoreOutput output =
        rescorer.rescore("I met nicolai", kMetNicolai, evidence(24, {{10, kNikolajSpoken}}), 4.5f, 0.5, 0.7f);
    EXPECT_EQ(output.text, QStringLiteral("I met nicolai"));
    EXPECT_TRUE(output.replacements.empty());
}

TEST(CtcVocabularyRescorer, RefusesTermsOutsideTheVocabulary) {
    VocabularyContext context;
    context.terms = {term("Nikolaj")};
    context.terms[0].ctcTokenIds.push_back(kVocabulary);  // the blank's id
    EXPECT_THROW(CtcVocabularyRescorer(rescorerTokenizer(), kVocabulary, context, RescorerConfiguration{}),
                 ParakeetRuntimeError);
}

TEST(VocabularySimilarity, ComparesLowerCasedUserPerceivedCharacters) {
    const struct {
        QString a, b;
        float expected;
    } cases[] = {
        {"nicolai", "Nikolaj", 1.0f - 2.0f / 7.0f},
        {"NEW YORK", "new york", 1.0f},
        {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
        {"", "x", 0.0f},
        {"x", "", 0.0f},
        // A decomposed "é" is one character, equal to the composed one.
        {QStringLiteral("cafe\u0301"), QStringLiteral("caf\u00e9"), 1.0f},
        // An emoji with a skin tone is one character.
        {QStringLiteral("a\U0001F44D\U0001F3FD"), QStringLiteral("ab"), 0.5f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(vocabularySimilarity(c.a, c.b), c.expected, 1e-6)
            << c.a.toStdString() << " / " << c.b.toStdString();
    }
}

}  // namespace
