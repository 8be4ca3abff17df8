// The texts of a long recording's segments: the recogniser's noise markers,
// repeated runs, and the two merges (by word overlap and by token timings),
// with the seams the boundary planner really makes.

#include "engines/segment_boundary_planner.h"
#include "engines/segment_text_cleanup.h"
#include "engines/segment_text_merge.h"
#include "engines/segment_words_p.h"

#include "engines/engine_log_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using fluid_audio::SegmentTokenTimings;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// MARK: - Word keys and tag stripping

TEST(SegmentText, WordKeysIgnoreCaseDiacriticsAndPunctuation) {
    EXPECT_EQ(fluid_audio::wordKey(QStringLiteral("Été,")), QStringLiteral("ete"));
    EXPECT_EQ(fluid_audio::wordKey(QStringLiteral("C'est")), QStringLiteral("cest"));
    EXPECT_EQ(fluid_audio::wordKey(QStringLiteral("Straße!")), QStringLiteral("straße"));
    EXPECT_EQ(fluid_audio::wordKey(QStringLiteral("—")), QString());
    EXPECT_EQ(fluid_audio::wordKey(QStringLiteral("3½")), QStringLiteral("3½"));
    EXPECT_EQ(fluid_audio::alphanumericsOnly(QStringLiteral("a-b_c 1")), QStringLiteral("abc1"));
}

struct TagCase {
    const char* text;
    std::optional<const char*> expected;
};

class TagTable : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagTable, StripsNonSpeechMarkers) {
    const std::optional<QString> result = fluid_audio::stripBracketedTags(QString::fromUtf8(GetParam().text));
    if (!GetParam().expected) {
        EXPECT_FALSE(result) << result->toStdString();
    } else {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, QString::fromUtf8(*GetParam().expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tags, TagTable,
    ::testing::Values(TagCase{"[BLANK_AUDIO]", std::nullopt}, TagCase{"(Music)", std::nullopt},
                      TagCase{"[ Applause ]", std::nullopt}, TagCase{"<|nospeech|>", std::nullopt},
                      TagCase{"[no speech]", std::nullopt}, TagCase{"[NO_SPEECH]", std::nullopt},
                      TagCase{"( Musique ) (RIRES) [Música]", std::nullopt},
                      TagCase{"(Applaus) [unverständlich] (silencio)", std::nullopt},
                      TagCase{"[Narrator]", std::nullopt}, TagCase{"  \n ", std::nullopt},
                      TagCase{"[Narrator] hello", "[Narrator] hello"},
                      TagCase{"hello [music] world", "hello world"},
                      TagCase{"  bonjour\t[Applaudissements]\n\nà tous  ", "bonjour à tous"},
                      TagCase{"(laughs) fine", "(laughs) fine"}));

// MARK: - Repeat stripping

// Tokens of one word each, starting at the given seconds of their segment.
std::vector<ParakeetTokenTiming> tokens(const QString& text, const std::vector<double>& starts) {
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    std::vector<ParakeetTokenTiming> out;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const double start = starts.at(std::size_t(i));
        out.push_back(ParakeetTokenTiming{QLatin1Char(' ') + words[i], std::int32_t(i), start, start + 0.2, 0.9f});
    }
    return out;
}


struct RepeatCase {
    const char* text;
    std::vector<int> seams;  // where a later segment's text begins
    const char* expected;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class RepeatTable : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatTable, StripsRepeatedRunsAcrossSeams) {
    EXPECT_EQ(fluid_audio::stripIntraTextRepeats(QString::fromUtf8(GetParam().text), GetParam().seams),
              QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Repeats, RepeatTable,
    ::testing::Values(
        RepeatCase{"we need to ship it we need to ship it today", {5}, "we need to ship it today"},
        RepeatCase{"we need to ship it uh we need to ship it", {6}, "we need to ship it uh"},
        // The seam may fall inside either copy or among the junk words.
        RepeatCase{"we need to ship it uh we need to ship it", {3}, "we need to ship it uh"},
        RepeatCase{"we need to ship it uh we need to ship it", {8}, "we need to ship it uh"},
        RepeatCase{"no no no no no no no no", {4}, "no no no no no no no no"},
        RepeatCase{"send the form to anna send the forms to anna", {5}, "send the form to anna"},
        // The first and the last word differ (and no four words repeat): no repeat.
        RepeatCase{"send the form to anna mail the form to bob", {5}, "send the form to anna mail the form to bob"},
        // The last word differs, but the first four repeat exactly after one junk word.
        RepeatCase{"send the form to anna send the form to bob", {5}, "send the form to anna bob"},
        RepeatCase{"c'est vrai c'est vrai", {}, "c'est vrai"},
        RepeatCase{"of the of the", {2}, "of the of the"},
        // A gap of seven words is too far apart.
        RepeatCase{"we need to ship it a b c d e f g we need to ship it", {12},
                   "we need to ship it a b c d e f g we need to ship it"},
        // The longest run wins over a shorter one at the same place.
        RepeatCase{"one two three four five one two three four five six", {5}, "one two three four five six"},
        RepeatCase{"three  little   words", {}, "three little words"},
        // A run said twice within one segment's text was said twice: without
        // a seam, with the seam where the first copy begins, or after the
        // second one ends, every word stays.
        RepeatCase{"we need to ship it we need to ship it today", {}, "we need to ship it we need to ship it today"},
        RepeatCase{"so we need to ship it we need to ship it today", {1},
                   "so we need to ship it we need to ship it today"},
        RepeatCase{"we need to ship it we need to ship it today", {10}, "we need to ship it we need to ship it today"},
        // A seam far from the repeat changes nothing; one across it strips it.
        RepeatCase{"we need to ship it we need to ship it a b c d e f g h i j k l m n o p q r s t u v w x y z",
                   {35}, "we need to ship it we need to ship it a b c d e f g h i j k l m n o p q r s t u v w x y z"},
        RepeatCase{"a b c d e f g h i j k l m n o p q r s t u v w x y z we need to ship it we need to ship it",
                   {20, 31}, "a b c d e f g h i j k l m n o p q r s t u v w x y z we need to ship it"}));

TEST(SegmentText, RepeatStrippingIsLogged) {
    const EngineLogReader log;
    fluid_audio::stripIntraTextRepeats(QStringLiteral("we need to ship it uh we need to ship it"), std::vector<int>{6});
    fluid_audio::stripIntraTextRepeats(QStringLiteral("alors c'est vrai c'est vrai non"), std::vector<int>{});
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE-INTRA] stripped 5-word near-repeat at index 6 (mismatches=0, gap=1)")))
        << log.text().toStdString();
    EXPECT_TRUE(log.contains(
        QStringLiteral("[MERGE-INTRA-STUTTER] stripped 2-word function-word stutter at index 3: \"c'est vrai\"")));
}

// Segment texts that each hold a phrase said twice, as long recordings
// have them: both merges keep every word of it, at seams with and without
// overlap, while a phrase both segments of a seam heard is kept once.
TEST(SegmentText, APhraseSaidTwiceInASegmentKeepsEveryWord) {
    const EngineLogReader log;
    const QStringList texts{QStringLiteral("we need to ship it we need to ship it today"),
                            QStringLiteral("the build is green the build is green again"),
                            QStringLiteral("thank you all so much thank you all so much")};
    std::vector<SegmentTokenTimings> timings{std::nullopt};
    for (qsizetype i = 1; i < texts.size(); ++i) {
        std::vector<double> starts;
        for (qsizetype w = 0; w < fluid_audio::splitWords(texts[i]).size(); ++w) starts.push_back(2.2 + 0.4 * double(w));
        timings.push_back(tokens(texts[i], starts));
    }
    const QString everyWord = texts.join(QLatin1Char(' '));
    for (const std::vector<double>& overlaps : {std::vector<double>{2.0, 2.0}, std::vector<double>{0.0, 0.0}}) {
        SCOPED_TRACE(overlaps[0]);
        EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, overlaps), everyWord);
    }
    EXPECT_EQ(fluid_audio::mergeOverlappingTexts(texts), everyWord);
    EXPECT_FALSE(log.contains(QStringLiteral("[MERGE-INTRA] "))) << log.text().toStdString();

    // The later segment's timings put "launch for friday morning" after the
    // overlap although the earlier segment heard them too: the copy across
    // the seam goes.
    const QStringList seam{QStringLiteral("we planned the launch for friday morning"),
                           QStringLiteral("the launch for friday morning at nine")};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(seam, {std::nullopt, tokens(seam[1], {1.8, 2.1, 2.3, 2.6, 2.9, 3.3, 3.6})},
                                             std::vector<double>{2.0}),
              QStringLiteral("we planned the launch for friday morning at nine"));
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE-INTRA] stripped 4-word near-repeat at index 7 (mismatches=0, gap=0)")))
        << log.text().toStdString();
    // The same texts from segments that share no audio are both kept whole.
    EXPECT_EQ(fluid_audio::mergeUsingTimings(seam, {std::nullopt, tokens(seam[1], {0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9})},
                                             std::vector<double>{0.0}),
              seam.join(QLatin1Char(' ')));
}

// MARK: - Word-overlap merge

struct MergeCase {
    const char* name;
    std::vector<const char*> texts;
    const char* expected;
    const char* logLine;  // "" when not checked
};

class WordOverlapTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(WordOverlapTable, MergesAtTheSeams) {
    const EngineLogReader log;
    QStringList texts;
    for (const char* text : GetParam().texts) texts << QString::fromUtf8(text);
    EXPECT_EQ(fluid_audio::mergeOverlappingTexts(texts), QString::fromUtf8(GetParam().expected));
    const QString line = QString::fromUtf8(GetParam().logLine);
    if (!line.isEmpty()) {
        EXPECT_TRUE(log.contains(line)) << log.text().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Merge, WordOverlapTable,
    ::testing::Values(
        MergeCase{"exact_overlap", {"the quick brown fox jumps", "fox jumps over the dog"},
                  "the quick brown fox jumps over the dog", "[MERGE] 2-word overlap"},
        MergeCase{"overlap_after_two_junk_words", {"we met on Tuesday and uh um", "on Tuesday and we agreed"},
                  "we met on Tuesday and we agreed", "[MERGE] 3-word overlap, trimmed 2 junk token(s) from prev"},
        MergeCase{"fuzzy_overlap_keeps_the_earlier_words",
                  {"and then we saw the red barn", "we saw a red barn behind the house"},
                  "and then we saw the red barn behind the house", "[MERGE] 5-word overlap, fuzzy (1 mismatch)"},
        MergeCase{"exact_after_junk_beats_fuzzy_without",
                  {"then we saw the big red barn", "we saw the big rod barn"}, "then we saw the big rod barn",
                  "[MERGE] 4-word overlap, trimmed 2 junk token(s) from prev"},
        // Concatenated at word 6; the boundary dedupe then drops the near-repeat.
        MergeCase{"four_words_are_too_few_for_a_fuzzy_overlap",
                  {"open the big red barn door", "big blue barn door opens"}, "open the big red barn door opens",
                  "[MERGE] No word overlap found, concatenating (boundary @ word 6)"},
        MergeCase{"abab_repeat", {"hello there", "hello there hello there friend"}, "hello there friend",
                  "[MERGE] 2-word overlap, stripped 1 ABAB repeat(s)"},
        MergeCase{"no_common_words", {"good morning everyone", "shall we start"}, "good morning everyone shall we start",
                  "[MERGE] No word overlap found, concatenating (boundary @ word 3)"},
        MergeCase{"doubled_phrase_after_a_concatenation",
                  {"send the report now", "uh so send the report now and close"},
                  "send the report now uh so and close",
                  "[MERGE-DEDUP] removed 4-word near-repeat at boundary 4 (mismatches=0)"},
        MergeCase{"empty_text_is_skipped", {"the quick brown fox", "", "fox jumps"}, "the quick brown fox jumps", ""},
        MergeCase{"a_space_is_a_text", {"alpha  beta", " ", "gamma"}, "alpha beta gamma",
                  "[MERGE] No word overlap found, concatenating (boundary @ word 2)"},
        MergeCase{"one_text_is_unchanged", {"we need  to ship it we need to ship it"},
                  "we need  to ship it we need to ship it", ""},
        MergeCase{"no_texts", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two seams without overlap, each followed by a doubled phrase with one
// differing word (which the repeat stripping alone would keep, since the
// words differ first). The removal at the first seam moves the second seam
// five words earlier; the second doubled phrase is found at its new place.
TEST(SegmentText, BoundaryDedupeFollowsTheWordsAfterARemoval) {
    const EngineLogReader log;
    const QStringList texts{QStringLiteral("a1 a2 a3 a4 p q r s"), QStringLiteral("u1 p q r s b1 b2 c d e f"),
                            QStringLiteral("v1 k d e f end1 end2 end3")};
    EXPECT_EQ(fluid_audio::mergeOverlappingTexts(texts),
              QStringLiteral("a1 a2 a3 a4 p q r s b1 b2 c d e f v1 end1 end2 end3"));
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE-DEDUP] removed 5-word near-repeat at boundary 8 (mismatches=1)")))
        << log.text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE-DEDUP] removed 4-word near-repeat at boundary 14 (mismatches=1)")));

    // The same through the dedupe alone, with boundaries given out of order
    // and one beyond the text.
    EXPECT_EQ(fluid_audio::dedupeNearBoundaries(
                  QStringLiteral("a1 a2 a3 a4 p q r s u1 p q r s b1 b2 c d e f v1 k d e f end1 end2 end3"),
                  {19, 400, 8}),
              QStringLiteral("a1 a2 a3 a4 p q r s b1 b2 c d e f v1 end1 end2 end3"));
}

TEST(SegmentText, BoundaryDedupeNeedsEightWordsAroundTheBoundary) {
    EXPECT_EQ(fluid_audio::dedupeNearBoundaries(QStringLiteral("a b c d a b c"), {4}),
              QStringLiteral("a b c d a b c"));
    EXPECT_EQ(fluid_audio::dedupeNearBoundaries(QStringLiteral("a b c d a b c d"), {4}), QStringLiteral("a b c d"));
}

// MARK: - Timing merge

TEST(SegmentText, TimingMergeDropsOnlyTheWordsInsideTheOverlap) {
    const EngineLogReader log;
    const QStringList texts{QStringLiteral("the meeting starts at"), QStringLiteral("at nine we begin"),
                            QStringLiteral("later words only"), QStringLiteral("and the close")};
    const std::vector<SegmentTokenTimings> timings{
        std::nullopt,
        tokens(texts[1], {1.7, 2.4, 3.0, 3.5}),  // "at" was heard by the first segment
        tokens(texts[2], {2.4, 3.0, 4.0}),       // starts after the overlap: all words count
        tokens(texts[3], {0.2, 0.9, 1.5}),       // all inside the overlap: heard already
    };
    const std::vector<double> overlaps{2.0, 2.0, 2.0};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, overlaps),
              QStringLiteral("the meeting starts at nine we begin later words only"));
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE-TIMING] 4 segments: 3 boundary/ies via timings, 0 via "
                                            "word-overlap, skipped 1 overlap word(s) and 1 tail segment(s)")))
        << log.text().toStdString();
}

TEST(SegmentText, WordsOfSeveralTokensCountOnceAndTheFirstTokenStartsAWord) {
    const QStringList texts{QStringLiteral("we will"), QStringLiteral("keep going on")};
    // "keep" is two tokens ("ke" without a space, then "ep"), "going" starts after the overlap.
    const std::vector<ParakeetTokenTiming> split{{QStringLiteral("ke"), 1, 0.5, 0.6, 0.9f},
                                                 {QStringLiteral("ep"), 2, 1.9, 2.0, 0.9f},
                                                 {QStringLiteral(" going"), 3, 2.5, 2.8, 0.9f},
                                                 {QStringLiteral(" on"), 4, 3.0, 3.2, 0.9f}};
    const std::vector<SegmentTokenTimings> timings{std::nullopt, split};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, std::vector<double>{2.0}),
              QStringLiteral("we will going on"));
}

TEST(SegmentText, TimingMergeFallsBackToWordOverlapPerSeam) {
    const EngineLogReader log;
    const QStringList texts{QStringLiteral("the quick brown fox jumps"), QStringLiteral("fox jumps over the dog"),
                            QStringLiteral("dog barks twice"), QStringLiteral("dog barks twice")};
    const std::vector<SegmentTokenTimings> timings{
        std::nullopt,
        std::nullopt,                       // a text without timings: word overlap
        tokens(texts[2], {0.5, 2.5, 3.0}),  // "dog" lies in the overlap
        tokens(texts[3], {0.1, 0.4, 0.6}),  // early words, but the segments do not overlap
    };
    const std::vector<double> overlaps{2.0, 2.0, 0.0};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, overlaps),
              QStringLiteral("the quick brown fox jumps over the dog barks twice dog barks twice"));
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE] 2-word overlap")));
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE-TIMING] 4 segments: 2 boundary/ies via timings, 1 via "
                                            "word-overlap, skipped 1 overlap word(s) and 0 tail segment(s)")))
        << log.text().toStdString();

    // Every word of a text lies in the overlap while some token does not:
    // the seam is joined by word overlap.
    const QStringList two{QStringLiteral("hello there"), QStringLiteral("there")};
    const std::vector<ParakeetTokenTiming> withTail{{QStringLiteral(" there"), 1, 0.5, 0.7, 0.9f},
                                                    {QStringLiteral("."), 2, 2.5, 2.6, 0.9f}};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(two, {std::nullopt, withTail}, std::vector<double>{2.0}),
              QStringLiteral("hello there"));
}

// Segments cut in a silence share no audio: a recovered text (no timings)
// that begins with the word the previous text ends near is still all new.
TEST(SegmentText, ASeamWithoutOverlapKeepsEveryWordOfATextWithoutTimings) {
    const QStringList texts{QStringLiteral("we talked about our plans for the summer"),
                            QStringLiteral("the quick brown fox")};
    const std::vector<SegmentTokenTimings> timings{tokens(texts[0], {0.1, 0.5, 0.9, 1.3, 1.7, 2.1, 2.5, 2.9}),
                                                   std::nullopt};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, std::vector<double>{0.0}),
              QStringLiteral("we talked about our plans for the summer the quick brown fox"));
    // Where the segments overlap, the word-overlap join may take "the" for
    // audio both heard.
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, std::vector<double>{2.0}),
              QStringLiteral("we talked about our plans for the quick brown fox"));
}

TEST(SegmentText, TimingMergeOfOneOrNoText) {
    EXPECT_EQ(fluid_audio::mergeUsingTimings({}, {}, {}), QString());
    EXPECT_EQ(fluid_audio::mergeUsingTimings({QStringLiteral("we  need to ship it we need to ship it")},
                                             {std::nullopt}, {}),
              QStringLiteral("we  need to ship it we need to ship it"));
}

TEST(SegmentText, MismatchedListsJoinTheUncoveredSeamsByWordOverlap) {
    const EngineLogReader log;
    const QStringList texts{QStringLiteral("one two three"), QStringLiteral("three four five"),
                            QStringLiteral("five six")};
    // Timings for the second text only, and no overlap entries at all.
    const std::vector<SegmentTokenTimings> timings{std::nullopt, tokens(texts[1], {0.5, 2.5, 3.0})};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, {}), QStringLiteral("one two three four five six"));
    EXPECT_TRUE(log.contains(QStringLiteral("[MERGE-TIMING] 3 texts came with 2 timing list(s) and 0 seam "
                                            "overlap(s); seams without them are joined by word overlap")))
        << log.text().toStdString();
    // An overlap that is not a number drops nothing on its account.
    const std::vector<SegmentTokenTimings> all{std::nullopt, tokens(texts[1], {0.5, 2.5, 3.0}),
                                               tokens(texts[2], {0.5, 1.0})};
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, all, std::vector<double>{NAN, NAN}),
              QStringLiteral("one two three four five six"));
}

// The timing merge step by step as it is defined, through the public
// operations, for texts that all came with timings: a seam without overlap
// appends the next text whole, any other seam appends the words that begin
// after its overlap (none when all do) and is a seam for the repeat
// stripping at the end.
QString timingMergeByDefinition(const QStringList& texts, const std::vector<SegmentTokenTimings>& timings,
                                const std::vector<double>& overlaps) {
    if (texts.size() < 2) return texts.value(0);
    QStringList merged = fluid_audio::splitWords(texts[0]);
    std::vector<int> seams;
    for (qsizetype i = 1; i < texts.size(); ++i) {
        const std::vector<ParakeetTokenTiming>& tokens = *timings[std::size_t(i)];
        const QStringList words = fluid_audio::splitWords(texts[i]);
        if (overlaps[std::size_t(i - 1)] <= 0.0) {
            merged += words;
            continue;
        }
        qsizetype inside = 0;
        while (inside < qsizetype(tokens.size()) && tokens[std::size_t(inside)].start < overlaps[std::size_t(i - 1)])
            ++inside;
        if (inside == words.size()) continue;
        seams.push_back(int(merged.size()));
        merged += words.mid(inside);
    }
    return fluid_audio::stripIntraTextRepeats(merged.join(QLatin1Char(' ')), seams);
}

// Texts from a handful of words, so that overlaps, doubled phrases at
// seams, repeats and stutters are everywhere, a third of the seams without
// overlap: the merge gives what the step-by-step definition gives.
TEST(SegmentText, TimingMergeMatchesItsDefinitionOnRepetitiveTexts) {
    std::mt19937 random(1515);
    const QStringList vocabulary{QStringLiteral("we"),      QStringLiteral("need"), QStringLiteral("c'est"),
                                 QStringLiteral("vrai"),    QStringLiteral("ship"), QStringLiteral("it"),
                                 QStringLiteral("today"),   QStringLiteral("now")};
    std::uniform_int_distribution<qsizetype> pick(0, vocabulary.size() - 1);
    std::uniform_int_distribution<int> length(1, 14);
    std::uniform_int_distribution<int> kind(0, 2);
    for (int trial = 0; trial < 300; ++trial) {
        QStringList texts;
        std::vector<SegmentTokenTimings> timings;
        std::vector<double> overlaps;
        QStringList previous;
        for (int t = 0; t < 12; ++t) {
            // Often the next text starts with the end of the previous one.
            QStringList words;
            if (!previous.isEmpty() && kind(random) > 0) words = previous.mid(previous.size() - 3);
            const int count = length(random);
            for (int w = 0; w < count; ++w) words << vocabulary[pick(random)];
            texts << words.join(QLatin1Char(' '));
            std::vector<double> starts;
            for (qsizetype w = 0; w < words.size(); ++w) starts.push_back(0.45 * double(w));
            timings.push_back(tokens(texts.last(), starts));
            if (t > 0) overlaps.push_back(kind(random) == 0 ? 0.0 : 1.2);
            previous = words;
        }
        ASSERT_EQ(fluid_audio::mergeUsingTimings(texts, timings, overlaps),
                  timingMergeByDefinition(texts, timings, overlaps))
            << "trial " << trial << ": " << texts.join(QStringLiteral(" | ")).toStdString();
    }
}

// The merges strip repeats after every seam they join by word overlap, each
// time from where the text may have changed since the last time. Texts
// joined by word overlap and appended with or without a seam, with the
// stripping after each: it finds what a scan from the first word finds.
TEST(SegmentText, RepeatStrippingResumedWhereTheTextChangedFindsWhatAFullScanFinds) {
    std::mt19937 random(2718);
    const QStringList vocabulary{QStringLiteral("we"),   QStringLiteral("need"),  QStringLiteral("c'est"),
                                 QStringLiteral("vrai"), QStringLiteral("ship"),  QStringLiteral("it"),
                                 QStringLiteral("now")};
    std::uniform_int_distribution<qsizetype> pick(0, vocabulary.size() - 1);
    std::uniform_int_distribution<int> length(0, 14);
    std::uniform_int_distribution<int> kind(0, 3);
    for (int trial = 0; trial < 300; ++trial) {
        fluid_audio::detail::KeyedWords resumed;
        for (int t = 0; t < 12; ++t) {
            QStringList words;
            if (!resumed.empty() && kind(random) > 0) {
                const std::size_t from = resumed.size() - std::min<std::size_t>(resumed.size(), 4);
                for (std::size_t i = from; i < resumed.size(); ++i) words << resumed.words()[i];
            }
            const int count = length(random);
            for (int w = 0; w < count; ++w) words << vocabulary[pick(random)];
            const fluid_audio::detail::KeyedWords next =
                fluid_audio::detail::keyedWords(words.join(QLatin1Char(' ')), fluid_audio::wordKey);
            switch (kind(random)) {
            case 0: resumed.appendFrom(next, 0); break;  // a cut without overlap
            case 1:
                resumed.markSeam();
                resumed.appendFrom(next, std::min<std::size_t>(next.size(), 2));
                break;
            default:
                resumed = fluid_audio::detail::keyedWords(
                    fluid_audio::mergeOverlappingTexts({resumed.joined(), words.join(QLatin1Char(' '))}),
                    fluid_audio::wordKey);
                resumed.addSeam(resumed.size() > 6 ? resumed.size() - 6 : 1);
                break;
            }
            fluid_audio::detail::KeyedWords full = resumed;
            full.settledRuns = 0;
            full.settledStutters = 0;
            fluid_audio::detail::stripIntraTextRepeats(resumed);
            fluid_audio::detail::stripIntraTextRepeats(full);
            ASSERT_EQ(resumed.words(), full.words()) << "trial " << trial << ", text " << t;
            ASSERT_EQ(resumed.seams(), full.seams()) << "trial " << trial << ", text " << t;
        }
    }
}

TEST(SegmentText, SeamOverlapsComeFromTheSegments) {
    using Segment = SegmentBoundaryPlanner::Segment;
    const std::vector<Segment> segments{{0, 208000, true}, {206400, 444800, false}, {444800, 500000, false},
                                        {510000, 600000, false}};
    EXPECT_EQ(fluid_audio::seamOverlapSeconds(segments, 16000), (std::vector<double>{0.1, 0.0, 0.0}));
    EXPECT_TRUE(fluid_audio::seamOverlapSeconds(std::vector<Segment>{{0, 10, false}}, 16000).empty());
}

// Speech 0-12 s and 13-30 s over 30 s, planned with 2.0 s of overlap: the
// first cut snaps to 13.0 s and the second segment starts at 12.9 s, so the
// first seam shares 0.1 s, the second the full 2.0 s. The words said from
// 13.0 to 14.9 s lie in the second segment only, and none is lost.
TEST(SegmentText, SilenceSnapSeamLosesNoWords) {
    const SegmentBoundaryPlanner planner{14.9, 2.0, 2.0, 1.0, SegmentBoundaryPlanner::Mode::silenceSnap, 0.2};
    const std::vector<SegmentBoundaryPlanner::SpeechRegion> regions{{0.0, 12.0}, {13.0, 30.0}};
    const std::vector<SegmentBoundaryPlanner::Segment> plan = planner.plan(480000, 16000, regions);
    ASSERT_EQ(plan.size(), 3u);

    // Words spoken at absolute times; each segment hears those inside it.
    struct Spoken {
        QString word;
        double at;
    };
    const std::vector<Spoken> speech{
        {QStringLiteral("we"), 1.0},       {QStringLiteral("planned"), 5.0}, {QStringLiteral("the"), 9.0},
        {QStringLiteral("launch"), 11.5},  {QStringLiteral("then"), 13.2},   {QStringLiteral("everyone"), 13.6},
        {QStringLiteral("went"), 14.1},    {QStringLiteral("home"), 14.6},   {QStringLiteral("early"), 20.0},
        {QStringLiteral("and"), 26.2},     {QStringLiteral("slept"), 27.0},  {QStringLiteral("well"), 29.0},
    };
    QStringList texts;
    std::vector<SegmentTokenTimings> timings;
    for (const auto& segment : plan) {
        const double from = double(segment.start) / 16000;
        const double to = double(segment.end) / 16000;
        QStringList words;
        std::vector<ParakeetTokenTiming> heard;
        for (const Spoken& s : speech) {
            if (s.at < from || s.at >= to) continue;
            words << s.word;
            heard.push_back({QLatin1Char(' ') + s.word, std::int32_t(heard.size()), s.at - from, s.at - from + 0.3, 0.9f});
        }
        texts << words.join(QLatin1Char(' '));
        timings.push_back(heard);
    }
    ASSERT_EQ(texts[1], QStringLiteral("then everyone went home early and slept"));

    const std::vector<double> overlaps = fluid_audio::seamOverlapSeconds(plan, 16000);
    EXPECT_NEAR(overlaps.at(0), 0.1, 1e-9);
    EXPECT_NEAR(overlaps.at(1), 2.0, 1e-9);
    EXPECT_EQ(fluid_audio::mergeUsingTimings(texts, timings, overlaps),
              QStringLiteral("we planned the launch then everyone went home early and slept well"));
}

}  // namespace
