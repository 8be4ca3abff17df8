/*
 * Exercises the voice command text pipeline from the outside: spoken phrases in a transcript turn
 * into their replacements, and breaks cut the text into segments that can be joined again. A fixed
 * command list feeds the table of process cases, and each of them checks the segments and then the
 * string joined from them. One test takes its commands from a registry read from a temporary
 * folder instead. The later tests call the single steps directly: phrase replacement with its
 * spacing, joining, and the repairs of signs around emoji and around brackets, colons and dashes.
 */
#include "text/printers.h"
#include "text/voice_command_service.h"

#include "support/test_support.h"
#include "text/voice_command_registry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using VoiceCommandService::Segment;
using Break = VoiceCommandService::Segment::BreakType;

namespace {

// Held as a QString so that the repair tables can put the marker between plain literals with +,
// which reads those literals as UTF-8 and so keeps their emoji intact.
const QString LB = QString(VoiceCommandService::kLineBreakMarker);
const QString PB = QString(VoiceCommandService::kParagraphBreakMarker);

// Phrases and replacements hold accents and emoji, so the bytes must be read as UTF-8; a Latin-1
// conversion would turn "à la ligne" into a phrase that no transcript contains.
ActiveVoiceCommand entry(const char* phrase, const char* replacement, VoiceCommandCategory category) {
    return {QString::fromUtf8(phrase), QString::fromUtf8(replacement), category};
}

// Built on the first call and kept for the whole run, so the returned reference stays valid in
// each test that uses it.
const QList<ActiveVoiceCommand>& commands() {
    // The category, not the inserted text, decides where the text splits. "signature" inserts a
    // line feed as a word, so "ok signature" stays one segment, while "new line" inserts the same
    // character as a lineBreak and ends its segment.
    static const QList<ActiveVoiceCommand> list{
        entry("new paragraph", "\n\n", VoiceCommandCategory::paragraphBreak),
        entry("à la ligne", "\n", VoiceCommandCategory::lineBreak),
        entry("new line", "\n", VoiceCommandCategory::lineBreak),
        entry("open paren", " (", VoiceCommandCategory::punctuation),
        entry("close paren", ") ", VoiceCommandCategory::punctuation),
        entry("comma", ", ", VoiceCommandCategory::punctuation),
        entry("smiley", "🙂", VoiceCommandCategory::emoji),
        entry("signature", "Best\nAnn", VoiceCommandCategory::word),
    };
    return list;
}

// An empty segment list and a list with one empty segment are different results: the input ""
// gives one empty segment, three spaces give none, and both join to "".
struct ProcessCase {
    const char* input;
    QList<Segment> segments;
    const char* joined;
};

// The break belongs to the segment in front of it, so a text that starts with a break needs an
// empty first segment to carry it.
Segment seg(const char* text, Break breakAfter = Break::none) {
    return {QString::fromUtf8(text), breakAfter};
}

// Uses QString rather than char pointers because some rows are put together from literals and the
// break marker.
struct TextCase {
    QString input;
    QString expected;
};

}  // namespace

// The plain Processing tests below run in a suite of that name, while the table runs as
// Examples/Processing; a filter of Processing.* therefore leaves the table out.
class Processing : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(Processing, ReplacesPhrasesAndSplitsAtBreaks) {
    const ProcessCase& c = GetParam();
    const QList<Segment> segments = VoiceCommandService::process(QString::fromUtf8(c.input), commands());
    EXPECT_EQ(segments, c.segments);
    // Joins the segments that process returned, not the expected ones, so this line also covers
    // the way from input to final text.
    EXPECT_EQ(VoiceCommandService::join(segments), QString::fromUtf8(c.joined));
}

// Around a break a comma goes but a full stop in front stays: "hello, new line world" starts with
// "hello", "hello. new line world" with "hello.". A full stop right after a break goes too. Two
// breaks in a row keep an empty segment between them, which gives four line feeds when joined. A
// break at the end adds no empty segment after it, and joining drops it.
INSTANTIATE_TEST_SUITE_P(
    Examples, Processing,
    ::testing::Values(
        ProcessCase{"", {seg("")}, ""}, ProcessCase{"   ", {}, ""},
        ProcessCase{"hello comma world", {seg("hello, world")}, "hello, world"},
        // Whole words only, but digits, signs and line feeds are boundaries.
        ProcessCase{"commando acomma", {seg("commando acomma")}, "commando acomma"},
        ProcessCase{"smiley2 smiley!x smiley\nx", {seg("🙂2 🙂!x 🙂\nx")}, "🙂2 🙂!x 🙂\nx"},
        // Letter case and accents do not matter.
        ProcessCase{"Comma New Paragraph bonjour A LA LIGNE merci",
                    {seg("", Break::paragraph), seg("bonjour", Break::newline), seg("merci")},
                    "\n\nbonjour\nmerci"},
        ProcessCase{"new paragraph hello", {seg("", Break::paragraph), seg("hello")}, "\n\nhello"},
        ProcessCase{"hello new line", {seg("hello", Break::newline)}, "hello"},
        ProcessCase{"a new paragraph new paragraph b", {seg("a", Break::paragraph), seg("", Break::paragraph), seg("b")},
                    "a\n\n\n\nb"},
        ProcessCase{"hello new paragraph. Next", {seg("hello", Break::paragraph), seg("Next")}, "hello\n\nNext"},
        ProcessCase{"hello, new line world", {seg("hello", Break::newline), seg("world")}, "hello\nworld"},
        ProcessCase{"hello. new line world", {seg("hello.", Break::newline), seg("world")}, "hello.\nworld"},
        ProcessCase{"see open paren page two close paren now", {seg("see (page two) now")}, "see (page two) now"},
        ProcessCase{"hi smiley there", {seg("hi 🙂 there")}, "hi 🙂 there"},
        ProcessCase{"ok signature", {seg("ok Best\nAnn")}, "ok Best\nAnn"},
        ProcessCase{"a\u001Eb\u001Dc", {seg("a", Break::newline), seg("b", Break::paragraph), seg("c")}, "a\nb\n\nc"}));

TEST(Processing, WithoutCommandsOnlyTheRepairsAndTheSplitRun) {
    // Only the spaces at the end go. The space before the comma stays, as in the first row of the
    // PunctuationRepair table.
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("hello , world  "), {}),
              QList<Segment>{seg("hello , world")});
    // The signs right after the colon go, and the double space further on shrinks to one, so the
    // repair reaches beyond the colon itself.
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("note:., next  there"), {}),
              QList<Segment>{seg("note: next there")});
}

// Replacement must move on past what it has just inserted. Searching "hello hello" again for
// "hello" would find new matches without end.
TEST(Processing, InsertedTextIsNotSearchedAgainByTheSameEntry) {
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("hello"),
                                           {entry("hello", "hello hello", VoiceCommandCategory::word)}),
              QList<Segment>{seg("hello hello")});
    // Later entries do see what earlier ones wrote: "aa" becomes "bb" and then "cc". The order of
    // the list is therefore part of the result.
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("aa x aa"), {entry("aa", "bb", VoiceCommandCategory::word),
                                                                       entry("bb", "cc", VoiceCommandCategory::word)}),
              QList<Segment>{seg("cc x cc")});
}

// A phrase that fits only in part must not use up text that another one needs. In "new new line"
// the first seven characters fit "new news", then a space comes instead of the s, and the real
// match starts at the second "new".
TEST(Processing, FindsPhrasesThatOverlapOrLieInsideLongerOnes) {
    // "new line" begins inside a longer run that looked like "new news".
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("new new line"),
                                           {entry("new news", "N", VoiceCommandCategory::word),
                                            entry("new line", "\n", VoiceCommandCategory::lineBreak)}),
              QList<Segment>{seg("new", Break::newline)});
    // "line" ends inside the longer "a line b", which never completes.
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("a line c"),
                                           {entry("a line b", "X", VoiceCommandCategory::word),
                                            entry("line", "L", VoiceCommandCategory::word)}),
              QList<Segment>{seg("a L c")});
    // Accented phrases are found in text that folds to them.
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("oui, À LA LIGNE non"), commands()),
              (QList<Segment>{seg("oui", Break::newline), seg("non")}));
}

TEST(Processing, ReadsTheRegistryItIsGiven) {
    QTemporaryDir dir;
    const QString builtIn = dir.filePath(QStringLiteral("VoiceCommands.json"));
    // The raw string passes its backslashes on to the JSON parser, which turns the surrogate pair
    // into one thumbs-up and \n into a line feed.
    ASSERT_TRUE(writeFileBytes(builtIn, R"({"version": 1, "commands": [
        {"category": "lineBreak", "phrases": ["next line"], "replacement": "\n"},
        {"category": "emoji", "phrases": ["thumbs up"], "replacement": "\ud83d\udc4d"}]})"));
    // The second path lies in a folder that does not exist yet; the registry has to work with the
    // built-in commands alone.
    VoiceCommandRegistry registry(builtIn, dir.filePath(QStringLiteral("user/UserVoiceCommands.json")));
    // The phrase "thumbs up" is also found when written as one word. The full stop after the emoji
    // goes because a break follows, unlike the one in "hello. new line".
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("great thumbsup. next line bye"), registry),
              (QList<Segment>{seg("great 👍", Break::newline), seg("bye")}));
    // The id is the category, an underscore and the phrase. The same registry object is used
    // again, so the change must show in the next call, which leaves the words as they were.
    registry.disableBuiltInCommand(QStringLiteral("lineBreak_next line"));
    EXPECT_EQ(VoiceCommandService::process(QStringLiteral("next line"), registry), QList<Segment>{seg("next line")});
}

TEST(PhraseReplacement, SpacingAndDuplicateSigns) {
    using VoiceCommandService::replacePhrase;
    using VoiceCommandService::Spacing;
    // The first flag removes the spaces before a match, the second those after it. With {false,
    // true}, "a  open  b" keeps its two spaces, gains the one in " (" and loses the two behind: "a
    // (b".
    const Spacing both{true, true};
    struct Case {
        const char* phrase;
        const char* insert;
        const char* text;
        Spacing spacing;
        const char* expected;
    };
    // With both flags a sign that already stands next to the match is not doubled: "done. full
    // stop" stays "done.", and "a comma, b" gives one comma. A different sign is kept, as in "a, ;
    // b". With no flags nothing merges, so three emoji stay three. An empty phrase leaves the text
    // alone.
    const Case cases[] = {
        {"full stop", ".", "done. full stop", both, "done."},
        {"full stop", ". ", "done. full stop next", both, "done. next"},
        {"full stop", ". ", "done full stop next", both, "done. next"},
        {"comma", ", ", "a comma, b", both, "a, b"},
        {"comma", ", ", "a comma ; b", both, "a, ; b"},
        {"comma", ", ", "a  comma   b", both, "a, b"},
        {"open", " (", "a  open  b", Spacing{false, true}, "a   (b"},
        {"close", ") ", "a  close  b", Spacing{true, false}, "a)   b"},
        {"smile", "🙂", "a smile b", Spacing{}, "a 🙂 b"},
        {"", "x", "anything", both, "anything"},
        {"né", "ne", "NE né Né", Spacing{}, "ne ne ne"},
        // What an earlier replacement wrote decides the next one.
        {"comma", ", ", "a comma comma b", both, "a, b"},
        {"virgule", ", ", "née virgule virgule fin", both, "née, fin"},
        {"smile", "🙂", "🙂 smile smile", Spacing{}, "🙂 🙂 🙂"},
        // A repeated sign is one character however many units it takes: an
        // emoji with its variation selector, one beyond the first plane.
        {"heart", "❤️", "I love you heart heart", both, "I love you❤️"},
        {"thumbs", "👍 ", "ok thumbs thumbs next", both, "ok👍 next"},
        {"heart", "❤️", "née heart heart", both, "née❤️"},
        {"heart", "❤️", "ok heart ❤️", both, "ok❤️"},
        {"heart", "❤️", "ok heart 🙂 heart", both, "ok❤️🙂❤️"},
        // The character before a match is the whole letter, combining accent included.
        {"comma", ", ", "cafe\u0301comma b", both, "cafe\u0301comma b"},
        {"comma", ", ", "cafe\u0301 comma b", both, "cafe\u0301, b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replacePhrase(QString::fromUtf8(c.phrase), QString::fromUtf8(c.insert), QString::fromUtf8(c.text),
                                c.spacing),
                  QString::fromUtf8(c.expected))
            << c.text;
    // The sign itself sets the flags, whether or not the replacement has a space beside it: an
    // opening bracket keeps the space before it, a closing one the space after it.
    EXPECT_EQ(VoiceCommandService::punctuationSpacing(QStringLiteral(" (")), (Spacing{false, true}));
    EXPECT_EQ(VoiceCommandService::punctuationSpacing(QStringLiteral(")")), (Spacing{true, false}));
    EXPECT_EQ(VoiceCommandService::punctuationSpacing(QStringLiteral(", ")), (Spacing{true, true}));
}

TEST(Joining, BreaksBetweenSegmentsNeverAfterTheLast) {
    // QString treats null and empty as equal, so this asks only for an empty text.
    EXPECT_EQ(VoiceCommandService::join({}), QString());
    EXPECT_EQ(VoiceCommandService::join({seg("x", Break::paragraph)}), QStringLiteral("x"));
    // Segments without a break between them are joined by one space, so "a" and "b" do not run
    // together.
    EXPECT_EQ(VoiceCommandService::join({seg("a"), seg("b", Break::newline), seg("c", Break::paragraph), seg("d")}),
              QStringLiteral("a b\nc\n\nd"));
}

class EmojiRepair : public ::testing::TestWithParam<TextCase> {};

TEST_P(EmojiRepair, RemovesTheRecognisersSignsAroundEmoji) {
    EXPECT_EQ(VoiceCommandService::cleanUpEmojiPunctuation(GetParam().input), GetParam().expected);
}

// A sign after an emoji goes at the end of the text, before a break or before another emoji, but
// stays when words follow, as in "great 🙂. Next". A single full stop before an emoji goes, while
// "?." stays. A line break between two emoji disappears. Digits, # and * have the Unicode Emoji
// property, yet "1 # *" must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Examples, EmojiRepair,
    ::testing::Values(TextCase{"great 🙂.", "great 🙂"}, TextCase{"great 🙂. Next", "great 🙂. Next"},
                      TextCase{"ok🙂," + LB, "ok🙂" + LB}, TextCase{"ok🙂 , " + LB + "next", "ok🙂 " + LB + "next"},
                      TextCase{"x 🙂 ! 👍 y", "x 🙂 👍 y"}, TextCase{"word. 🙂", "word 🙂"},
                      TextCase{"word.🙂", "word🙂"}, TextCase{"word.   🙂", "word 🙂"},
                      TextCase{"word . 🙂", "word  🙂"}, TextCase{". 🙂 hi", "🙂 hi"},
                      TextCase{"  . 🙂 hi", "🙂 hi"}, TextCase{"word?.🙂", "word?.🙂"},
                      TextCase{" 🙂 . 👍 !", "🙂 👍"}, TextCase{"a🙂 . 👍", "a🙂 👍"},
                      TextCase{"🙂" + LB + "👍", "🙂👍"}, TextCase{"no emoji. here", "no emoji. here"},
                      TextCase{"", ""}, TextCase{"1 # *", "1 # *"}));

class PunctuationRepair : public ::testing::TestWithParam<TextCase> {};

TEST_P(PunctuationRepair, RepairsAroundBracketsColonsAndDashes) {
    EXPECT_EQ(VoiceCommandService::cleanUpPunctuation(GetParam().input), GetParam().expected);
}

// Without a bracket, colon, dash or similar sign the text comes back untouched, even its double
// and trailing spaces. The slash in " a  b , c/d " is enough to have the whole text tidied to "a
// b, c/d". A break marker after a bracket shields the comma behind it.
INSTANTIATE_TEST_SUITE_P(
    Examples, PunctuationRepair,
    ::testing::Values(TextCase{"a  b , c ", "a  b , c "}, TextCase{" a  b , c/d ", "a b, c/d"},
                      TextCase{"see ( , word)", "see (word)"}, TextCase{"see (. word)", "see (word)"},
                      TextCase{"word,(x)", "word (x)"}, TextCase{"(x ,; )", "(x)"},
                      TextCase{"end.: next", "end: next"}, TextCase{"note:., next", "note: next"},
                      TextCase{"note;,next", "note; next"}, TextCase{"word, - next", "word - next"},
                      TextCase{"word - , next", "word - next"}, TextCase{"\t(x)\t", "(x)"},
                      TextCase{"a (" + LB + ", b ", "a (" + LB + ", b"}, TextCase{"", ""}));
