/*
 * Exercises the rules that strip text a language model adds around a corrected dictation. A rule's
 * apply function receives the dictation and the model's answer and returns the repaired answer;
 * the dictation serves as evidence of what the speaker really said, so matching words are kept.
 * The example tables run one rule at a time, looked up by its id. The later tests check the
 * default table's order, the runner that feeds each rule's result to the next, and the text
 * helpers.
 */
#include "text/printers.h"
#include "text/stripper_rule.h"

#include <gtest/gtest.h>

namespace {

// input is the dictation and output the model's answer to it. Rows leave input empty where the
// expected repair depends on the answer alone.
struct RuleCase {
    const char* rule;
    const char* input;
    const char* output;
    const char* expected;
};

// Returns a reference into the list that defaultRules() hands out, so that list has to outlive the
// call.
const StripperRule& ruleNamed(const QString& id) {
    for (const StripperRule& rule : StripperRule::defaultRules())
        if (rule.id == id) return rule;
    // A static fallback gives the reference something valid to point to after the failure is
    // recorded; the ASSERT on apply in the test body guards against calling an unset function.
    static const StripperRule none;
    ADD_FAILURE() << "no rule " << id.toStdString();
    return none;
}

// GoogleTest finds this overload through the type's own namespace and uses it to show a parameter
// as rule and answer. Without it, the struct would be printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.rule << ": " << c.output;
}

}  // namespace

class StripperRuleExamples : public ::testing::TestWithParam<RuleCase> {};

TEST_P(StripperRuleExamples, RepairsTheAnswer) {
    const RuleCase& c = GetParam();
    const StripperRule& rule = ruleNamed(QString::fromLatin1(c.rule));
    // Must stay an ASSERT: the next line calls apply.
    ASSERT_TRUE(rule.apply);
    EXPECT_EQ(rule.apply(QString::fromUtf8(c.input), QString::fromUtf8(c.output)), QString::fromUtf8(c.expected));
}

// The vocabulary label triggers the rule, in either case of its first letter, and a following
// Dictated_text label goes with it. Dictated_text alone does not trigger it, and that row keeps
// even its outer blanks. If nothing follows the vocabulary block, the answer is returned as it was
// instead of becoming empty.
INSTANTIATE_TEST_SUITE_P(
    Scaffold, StripperRuleExamples,
    ::testing::Values(
        RuleCase{"strip-leaked-vocab-scaffold", "", "vocabulary_: Parakeet, MLX\n\nHello world", "Hello world"},
        RuleCase{"strip-leaked-vocab-scaffold", "", "  Dictated_text: hello ", "  Dictated_text: hello "},
        RuleCase{"strip-leaked-vocab-scaffold", "", "Vocabulary_: a\nDictated_text:\nHello", "Hello"},
        RuleCase{"strip-leaked-vocab-scaffold", "", "vocabulary_: terms\n\n", "vocabulary_: terms\n\n"}));

// A colon, a dash or a line break can end the label. Unlike the scaffold rule, this one may return
// an empty string, as "Corrected text:" shows. Outer blanks are trimmed even when no preamble is
// found.
INSTANTIATE_TEST_SUITE_P(
    Preamble, StripperRuleExamples,
    ::testing::Values(
        RuleCase{"strip-llm-preamble", "", "Here is the corrected text: Bonjour.", "Bonjour."},
        RuleCase{"strip-llm-preamble", "", "Voici le texte corrigé —\nSalut", "Salut"},
        RuleCase{"strip-llm-preamble", "", "Corrected text:", ""},
        RuleCase{"strip-llm-preamble", "", "Here's the corrected text\nBonjour", "Bonjour"},
        RuleCase{"strip-llm-preamble", "", "  The corrected text is fine  ", "The corrected text is fine"},
        // A preamble is a label, not the first words of a sentence of the answer.
        RuleCase{"strip-llm-preamble", "", "Corrected text is what you asked for.", "Corrected text is what you asked for."},
        RuleCase{"strip-llm-preamble", "", "Corrected texts are attached.", "Corrected texts are attached."}));

// One pair is removed per call, so doubled quotes keep their inner pair. The closing quote must be
// the last character after trimming, which spares "Hi" she said, and a lone quote cannot serve as
// both ends. Blanks just inside the removed pair go too.
INSTANTIATE_TEST_SUITE_P(
    Quotes, StripperRuleExamples,
    ::testing::Values(RuleCase{"unwrap-quotes", "", "«Bonjour»", "Bonjour"},
                      RuleCase{"unwrap-quotes", "", "\"Hi\" she said", "\"Hi\" she said"},
                      RuleCase{"unwrap-quotes", "", "\"\"Hi\"\"", "\"Hi\""},
                      RuleCase{"unwrap-quotes", "", " “ Quoted ” ", "Quoted"},
                      RuleCase{"unwrap-quotes", "", "\"", "\""}));

// After "Hi Anna," the cut starts at the phrase itself and leaves the blanks on both sides, hence
// the double space in the expected text. "Thanks in advance." is a sentence of its own and goes
// with its leading blank, so one space remains. A phrase that was dictated is kept.
INSTANTIATE_TEST_SUITE_P(
    Pleasantries, StripperRuleExamples,
    ::testing::Values(
        RuleCase{"strip-mid-pleasantries", "the report is ready",
                 "Hi Anna, I hope this finds you well. The report is ready.", "Hi Anna,  The report is ready."},
        RuleCase{"strip-mid-pleasantries", "the report is ready", "The report is ready. Thanks in advance. Bye",
                 "The report is ready. Bye"},
        RuleCase{"strip-mid-pleasantries", "thanks in advance for the report", "Thanks in advance for the report.",
                 "Thanks in advance for the report."},
        RuleCase{"strip-mid-pleasantries", "the report", "  The report.  ", "The report."},
        // Whole words: "reach outward" is not "reach out".
        RuleCase{"strip-mid-pleasantries", "the plan works", "The plan works. We feel free to reach outward markets.",
                 "The plan works. We feel free to reach outward markets."}));

// The greeting line goes together with the blank lines below it and any indentation before it. A
// dictation that itself says "hello" keeps the line, because the greeting may then be the
// speaker's own.
INSTANTIATE_TEST_SUITE_P(
    Greeting, StripperRuleExamples,
    ::testing::Values(
        RuleCase{"strip-leading-greeting", "meeting at ten", "Hello John.\nMeeting at ten.", "Meeting at ten."},
        RuleCase{"strip-leading-greeting", "the meeting is at ten", "Dear Anna,\n\nThe meeting is at ten.",
                 "The meeting is at ten."},
        RuleCase{"strip-leading-greeting", "meeting at ten", "  Hi\nMeeting at ten.", "Meeting at ten."},
        RuleCase{"strip-leading-greeting", "hello there meeting at ten", "Hello John.\nMeeting at ten.",
                 "Hello John.\nMeeting at ten."},
        // Whole words: "His" does not open with the greeting "hi".
        RuleCase{"strip-leading-greeting", "his idea works", "His idea works.", "His idea works."},
        RuleCase{"strip-leading-greeting", "meeting at ten", "Hiring starts.\nMeeting at ten.",
                 "Hiring starts.\nMeeting at ten."},
        // Whole lines: a greeting that shares its line with content stays.
        RuleCase{"strip-leading-greeting", "meeting at ten", "Hello, meeting at ten.", "Hello, meeting at ten."},
        RuleCase{"strip-leading-greeting", "meeting at ten", "Hello John. Meeting at ten.\nSee you.",
                 "Hello John. Meeting at ten.\nSee you."},
        RuleCase{"strip-leading-greeting", "meeting at ten see you", "Hello, meeting at ten.\nSee you.",
                 "Hello, meeting at ten.\nSee you."}));

// It takes two markers in the last paragraph, such as "look forward to" and "best regards"; "Best
// regards" alone is left. A marker found in the dictation protects the paragraph, and so does
// being the sole paragraph, since removing it would leave nothing.
INSTANTIATE_TEST_SUITE_P(
    Boilerplate, StripperRuleExamples,
    ::testing::Values(
        RuleCase{"strip-final-boilerplate-paragraph", "the report is ready",
                 "The report is ready.\n\nI look forward to hearing from you. Best regards", "The report is ready."},
        RuleCase{"strip-final-boilerplate-paragraph", "the report is ready", "The report is ready.\n\nBest regards",
                 "The report is ready.\n\nBest regards"},
        RuleCase{"strip-final-boilerplate-paragraph", "say best regards to the team",
                 "Say best regards to the team.\n\nI look forward to hearing from you. Best regards",
                 "Say best regards to the team.\n\nI look forward to hearing from you. Best regards"},
        RuleCase{"strip-final-boilerplate-paragraph", "x", "I look forward to it. Best regards",
                 "I look forward to it. Best regards"},
        // Whole words: "goodbyes" is not the marker "goodbye", so one marker only.
        RuleCase{"strip-final-boilerplate-paragraph", "the trip", "The trip.\n\nOur goodbyes took long, please let me know.",
                 "The trip.\n\nOur goodbyes took long, please let me know."}));

// A final paragraph counts as a dump when it is a comma-separated list of at least three short
// items. Two items are too few, and the four-word "Gemma large model four" is too long for a term.
// Terms that occur in the dictation keep the list in place.
INSTANTIATE_TEST_SUITE_P(
    TermDump, StripperRuleExamples,
    ::testing::Values(
        RuleCase{"strip-trailing-term-dump", "we compared the engines today",
                 "We compared the engines today.\n\nParakeet, Whisper, Gemma", "We compared the engines today."},
        RuleCase{"strip-trailing-term-dump", "we compared parakeet and whisper today",
                 "We compared Parakeet and Whisper today.\n\nParakeet, Whisper, Gemma",
                 "We compared Parakeet and Whisper today.\n\nParakeet, Whisper, Gemma"},
        RuleCase{"strip-trailing-term-dump", "we compared the engines today",
                 "We compared the engines today.\n\nParakeet, Whisper",
                 "We compared the engines today.\n\nParakeet, Whisper"},
        RuleCase{"strip-trailing-term-dump", "we compared the engines today",
                 "We compared the engines today.\n\nParakeet, Whisper, Gemma large model four",
                 "We compared the engines today.\n\nParakeet, Whisper, Gemma large model four"}));

// The dictation is compared by words, not by phrase. With "regards" dictated, "Best regards,"
// still goes because "best" is new, but a bare "Regards," stays. "Send my regards and best wishes"
// covers both words, so there the same closing is kept although the two were not spoken together.
// The name under a removed closing goes with it, and a one-line answer is left whole.
INSTANTIATE_TEST_SUITE_P(
    SignOff, StripperRuleExamples,
    ::testing::Values(
        RuleCase{"strip-trailing-sign-off", "merci pour tout", "Merci pour tout.\n\nCordialement,\nMarc",
                 "Merci pour tout."},
        RuleCase{"strip-trailing-sign-off", "see you", "Thanks, see you", "Thanks, see you"},
        RuleCase{"strip-trailing-sign-off", "send my regards to the team",
                 "Send my regards to the team.\n\nBest regards,\nMarc", "Send my regards to the team."},
        RuleCase{"strip-trailing-sign-off", "send my regards to the team",
                 "Send my regards to the team.\n\nRegards,\nMarc", "Send my regards to the team.\n\nRegards,\nMarc"},
        RuleCase{"strip-trailing-sign-off", "send my regards and best wishes",
                 "Send my regards and best wishes.\n\nBest regards,\nMarc",
                 "Send my regards and best wishes.\n\nBest regards,\nMarc"},
        // Whole words: "disregards" is not the sign-off "regards".
        RuleCase{"strip-trailing-sign-off", "please disregard the old file",
                 "Please disregard the old file.\nHe disregards it.", "Please disregard the old file.\nHe disregards it."},
        // Whole lines: a sign-off word inside a sentence is not a sign-off.
        RuleCase{"strip-trailing-sign-off", "line one", "Line one.\nHe sent his regards to the team.",
                 "Line one.\nHe sent his regards to the team."},
        // Only the sign-off's own lines go, not a paragraph above them.
        RuleCase{"strip-trailing-sign-off", "text more text", "Text.\n\nMore text.\nBest regards,\nMarc",
                 "Text.\n\nMore text."},
        // Dictated lines below a sign-off word are content.
        RuleCase{"strip-trailing-sign-off", "next item is the budget", "Intro.\nThanks.\nNext item is the budget.",
                 "Intro.\nThanks.\nNext item is the budget."}));

TEST(StripperRuleTable, EightRulesInOrderAllEnabled) {
    // The order is part of the contract, because the runner passes the text through the rules in
    // this sequence. Comparing complete lists catches a missing, extra or moved rule alike.
    const QStringList expected{"strip-leaked-vocab-scaffold",     "strip-llm-preamble",
                               "unwrap-quotes",                   "strip-mid-pleasantries",
                               "strip-leading-greeting",          "strip-final-boilerplate-paragraph",
                               "strip-trailing-term-dump",        "strip-trailing-sign-off"};
    QStringList ids;
    for (const StripperRule& rule : StripperRule::defaultRules()) {
        ids.append(rule.id);
        EXPECT_TRUE(rule.enabled);
        EXPECT_FALSE(rule.name.isEmpty());
    }
    EXPECT_EQ(ids, expected);
}

// The second example works in this order alone: the quotes enclose the whole text once the
// preamble is gone, and the closing quote must be off "Bot" before the last lines read as a plain
// sign-off and name.
TEST(StripperRuleTable, RunsEnabledRulesInOrderOnTheRepairedText) {
    EXPECT_EQ(StripperRule::runDefaultRules(QStringLiteral("the plan"), QStringLiteral("  The plan works.  ")),
              QStringLiteral("The plan works."));
    // Preamble, then quotes, then sign-off, each on what the one before left.
    EXPECT_EQ(StripperRule::runDefaultRules(QStringLiteral("the plan works"),
                                            QStringLiteral("Here is the corrected text: \"The plan works.\n\nCheers,\nBot\"")),
              QStringLiteral("The plan works."));
    // Works on a copy, so switching a rule off here does not alter the default table for other
    // tests.
    QList<StripperRule> rules = StripperRule::defaultRules();
    // Every rule but one stays enabled, so the surviving quotes prove that run() skips a disabled
    // rule.
    for (StripperRule& rule : rules) rule.enabled = rule.id != QLatin1String("unwrap-quotes");
    EXPECT_EQ(StripperRule::run(rules, QString(), QStringLiteral("«Bonjour»")), QStringLiteral("«Bonjour»"));
}

TEST(StripperRuleHelpers, WordSetSentenceRangeAndGreeting) {
    // Attached punctuation is dropped, so "thanks," in an answer matches "thanks" in a dictation.
    EXPECT_EQ(StripperRule::wordSet(QStringLiteral("thanks,")), QSet<QString>{QStringLiteral("thanks")});
    // An apostrophe splits words here: "j'espère" gives "j" and "espère".
    EXPECT_EQ(StripperRule::wordSet(QStringLiteral("j'espère que vous allez bien")),
              (QSet<QString>{"j", "espère", "que", "vous", "allez", "bien"}));
    const QString text = QStringLiteral("One. Two thanks in advance! Three");
    // The range runs from just after the previous terminator up to and including its own: 4 to 27
    // here, with the end exclusive. Keeping the leading blank inside the range means that cutting
    // it leaves a single space between the neighbours.
    const auto range = StripperRule::sentenceRange(QStringLiteral("thanks in advance"), text);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(text.mid(range->first, range->second - range->first), QStringLiteral(" Two thanks in advance!"));
    EXPECT_FALSE(StripperRule::sentenceRange(QStringLiteral("absent"), text).has_value());
    // Leading line breaks and blanks are skipped before the first word is compared.
    EXPECT_TRUE(StripperRule::startsWithGreeting(QStringLiteral("\n  Bonjour Marc")));
    EXPECT_FALSE(StripperRule::startsWithGreeting(QStringLiteral("The end")));
}
