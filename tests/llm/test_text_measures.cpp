// The deterministic text work around the model calls: the raw transcript's
// clean-up, the measures the answer guards rest on, and the repairs of an
// answer's shape, with the structured answers they apply to.

#include "llm/structured_outputs.h"
#include "llm/text_processing_service.h"

#include "llm/flow_log.h"
#include "text/printers.h"

#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using TPS = TextProcessingService;

namespace {


}  // namespace

// ---------------------------------------------------------------------------
// Special tokens and the deterministic clean-up

TEST(SpecialTokens, AreRemovedAndTheHolesRepaired) {
    // Both texts are UTF-8 literals, turned into QString by u() where they are used.
    struct Case {
        const char* input;
        const char* expected;
    };
    // Taking out a token leaves holes that have to be closed: "<pad>hello<pad> , world" becomes
    // "hello , world", and the space before the comma goes too. In "a <unk> b <|endoftext|>" the
    // double space shrinks to one and the space at the end is dropped. The last row shows that
    // this repair runs only if a token was found.
    for (const Case& c : {
             Case{"<pad>hello<pad> , world", "hello, world"},
             Case{"a <unk> b <|endoftext|>", "a b"},
             Case{"<unk>", ""},
             Case{"end <pad>.", "end."},
             // Nothing to strip: the text itself, its surrounding spaces included.
             Case{"  nothing  to strip  ", "  nothing  to strip  "},
         }) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(TPS::stripSpecialTokens(u(c.input)), u(c.expected));
    }
}

TEST(CleanTextDeterministic, StripsTokensFillersAndDuplicatesAndLogsEachStep) {
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    const TPS::CleanedText cleaned = TPS::cleanTextDeterministic(u("<unk> um I think I think we go"), u("en"));
    EXPECT_EQ(cleaned.text, u("I think we go"));
    EXPECT_EQ(cleaned.removedFillers.size(), 1);
    EXPECT_EQ(cleaned.removedDuplicates.size(), 1);
    const QStringList lines = FlowLog::messages();
    // Stops on a wrong number of lines, because the next checks read them by index.
    ASSERT_EQ(lines.size(), 4) << lines.join(u("\n")).toStdString();
    EXPECT_TRUE(lines.at(0).startsWith(u("[SPECIAL-TOKEN-STRIP] in=30 out=")));
    EXPECT_TRUE(lines.at(1).startsWith(u("[FILLER-STRIP] removed=")));
    EXPECT_TRUE(lines.at(2).startsWith(u("[DUPLICATE-STRIP] removed=")));
    // The summary comes last and counts from the raw text, token included, not from what the
    // earlier steps left.
    EXPECT_EQ(lines.at(3), u("[CLEAN-DETERM] lang=en in=30 fillers=1 dups=1 out=13"));
    // Functions and messages share their index, so entry 3 belongs to the summary. value() gives
    // an empty string for a missing index, which fails the test without a crash.
    EXPECT_EQ(FlowLog::functions().value(3), u("cleanTextDeterministic(_:languageCode:)"));
}

TEST(CleanTextDeterministic, ANothingToCleanTextLogsOnlyTheSummary) {
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    const TPS::CleanedText cleaned = TPS::cleanTextDeterministic(u("We ship on Friday."), std::nullopt);
    EXPECT_EQ(cleaned.text, u("We ship on Friday."));
    // Comparing the whole list also proves that the three step lines are absent. A language that
    // was not given is logged as nil, and the 18 characters come out unchanged.
    EXPECT_EQ(FlowLog::messages(), QStringList{u("[CLEAN-DETERM] lang=nil in=18 fillers=0 dups=0 out=18")});
}

// ---------------------------------------------------------------------------
// Measures

TEST(StartsWithLowercaseLetter, LooksAtTheFirstCharacterAfterSpaces) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Only white space is skipped. A digit or a quotation mark is itself the first character, so
    // "\"quoted\"" is false although a lower-case letter follows; the accented é counts as a
    // letter.
    for (const Case& c : {Case{"  hello", true}, Case{"Hello", false}, Case{"42 apples", false}, Case{"", false},
                          Case{"   \n ", false}, Case{"\u00e9t\u00e9", true}, Case{"\"quoted\"", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TPS::startsWithLowercaseLetter(u(c.text)), c.expected);
    }
}

TEST(Words, AreLowerCasedAlphanumericRuns) {
    struct Case {
        const char* text;
        QStringList expected;
    };
    // Whatever is neither letter nor digit ends a word, so "Don't" gives "don" and "t", and "12,5"
    // gives two numbers. Lower-casing keeps the ß as it is and does not turn it into ss.
    for (const Case& c : {
             Case{"Don't STOP\u2014now!", {u("don"), u("t"), u("stop"), u("now")}},
             Case{"C'est \u00e9t\u00e9, 12,5 %", {u("c"), u("est"), u("\u00e9t\u00e9"), u("12"), u("5")}},
             Case{"  --  ", {}},
             Case{"\u00dcBER gro\u00df", {u("\u00fcber"), u("gro\u00df")}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TPS::words(u(c.text)), c.expected);
    }
}

// The share is taken over the source's words, so extra words in the candidate cost nothing.
TEST(WordOverlap, CountsTheSourceWordsFoundInTheCandidate) {
    struct Case {
        const char* source;
        const char* candidate;
        double expected;
    };
    // A source of two words scores 1.0 against anything, as the first row shows, while three words
    // are measured. Repeated source words count each time, and one match in the candidate serves
    // them all: of "the the cat" two words in three are found in "the". An empty candidate gives
    // 0. Case and punctuation do not matter.
    for (const Case& c : {
             Case{"two words", "something else entirely", 1.0},
             Case{"a b c d", "a b", 0.5},
             Case{"the the cat", "the", 2.0 / 3.0},
             Case{"one two three", "", 0.0},
             Case{"Hello, World again", "hello world AGAIN!", 1.0},
         }) {
        SCOPED_TRACE(std::string(c.source) + " / " + c.candidate);
        EXPECT_DOUBLE_EQ(TPS::wordOverlap(u(c.source), u(c.candidate)), c.expected);
    }
}

TEST(SymbolCounts, CompareOnlyTheSymbolsTheInputHolds) {
    struct Case {
        const char* input;
        const char* output;
        bool expected;
    };
    // For each symbol in the input the counts must agree: "$5 and $6" holds two dollar signs and
    // "$5 and 6" only one, so that fails. A symbol the input lacks may appear in the output, like
    // the $ in the second row and the % in the fourth. A symbol written out as a word counts as
    // lost.
    for (const Case& c : {
             Case{"Costs 5 \u20ac and 10 %", "Costs 5 and 10 %", false},
             Case{"no symbols", "now 5 $", true},
             Case{"$5 and $6", "$5 and 6", false},
             Case{"$5 and $6", "$5 and $6 and 7 %", true},
             Case{"\u00a35, \u00a55, \u20b95", "\u00a35, \u00a55, \u20b95", true},
             Case{"\u20b9 5", "5 rupees", false},
         }) {
        SCOPED_TRACE(std::string(c.input) + " / " + c.output);
        EXPECT_EQ(TPS::symbolCountsMatch(u(c.input), u(c.output)), c.expected);
    }
}

TEST(LanguageDrift, NeedsTwoLongTextsInTwoRecognisedLanguages) {
    // Both sentences are well above the length limit, so in the rows that pair them only the
    // language decides.
    const QString english = u("We will meet the whole team tomorrow morning to review the budget for next year.");
    const QString french = u("Nous allons rencontrer toute l'équipe demain matin pour revoir le budget de l'année prochaine.");
    struct Case {
        QString input;
        QString output;
        bool expected;
    };
    // The short pair has 26 and 28 characters, and the fourth row shows that one short side is
    // enough to rule out drift. The row of digits has 34 characters, so it passes the length limit
    // and fails only for want of a language. What cannot be judged is never reported as drift.
    for (const Case& c : {
             Case{english, french, true},
             Case{english, english, false},
             // 29 characters or fewer on one side: never drift.
             Case{u("We meet the team tomorrow."), u("Nous voyons l'équipe demain."), false},
             Case{english, u("Nous voyons l'équipe demain."), false},
             // No recognised language on one side.
             Case{english, u("1234 5678 9012 3456 7890 1234 5678"), false},
         }) {
        SCOPED_TRACE(c.output.toStdString());
        EXPECT_EQ(TPS::languageDrifted(c.input, c.output), c.expected);
    }
}

TEST(DominantLanguages, NameEachTextsLanguageOrAQuestionMark) {
    // The two texts are judged separately: the digits of the second do not keep the first from
    // being named.
    const auto [first, second] = TPS::dominantLanguages(
        u("Nous allons rencontrer toute l'équipe demain matin pour revoir le budget."), u("12 34 56 78"));
    EXPECT_EQ(first, u("fr"));
    EXPECT_EQ(second, u("?"));
}

TEST(ListItemLines, AreBulletsOrNumbersFollowedByASpace) {
    struct Case {
        const char* line;
        bool expected;
    };
    // The space after the marker is what makes an item: "3.5 kg" begins like a numbered line but
    // goes on with a digit, and "3." ends too early. The marker must also open the line, so the
    // "3." after "Items:" does not count.
    for (const Case& c : {Case{"- milk", true}, Case{"\u2022 eggs", true}, Case{"3) bread", true},
                          Case{"10. butter", true}, Case{"* jam", true}, Case{"\u2013 tea", true}, Case{"-milk", false},
                          Case{"3)bread", false}, Case{"3.5 kg", false}, Case{"3.", false}, Case{"", false},
                          Case{"Items: 3. done", false}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TPS::isListItemLine(u(c.line)), c.expected);
    }
}

TEST(JoinParagraphsIfShort, JoinsBlankLineSeparatorsOfShortInputs) {
    struct Case {
        const char* text;
        // The word count is handed in by the caller and not taken from the text, which is why the
        // same short text can be tried with 20 and with 21.
        int words;
        const char* expected;
    };
    // Twenty words is the last count that still joins. A separator is a whole run of white space
    // with at least one blank line in it, and it becomes a single space: the tabs and blank lines
    // between "A." and "B." shrink to one. A lone line break is kept, and a separator at the start
    // leaves no space behind.
    for (const Case& c : {
             Case{"A.\n\nB.", 20, "A. B."},
             Case{"A.\n\nB.", 21, "A.\n\nB."},
             Case{"A.\nB.", 5, "A.\nB."},
             Case{"A. \t\n \n\n\tB.\n\nC.", 3, "A. B. C."},
             Case{"\n\nA.", 2, "A."},
             Case{"No breaks at all.", 3, "No breaks at all."},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TPS::joinParagraphsIfShort(u(c.text), c.words), u(c.expected));
    }
}

// ---------------------------------------------------------------------------
// The paragraph sanitiser and the structured answers

TEST(ParagraphKey, DropsLeadingFillersOnly) {
    // Case and punctuation go, and fillers only up to the first real word: the last "um" stays in
    // the key.
    EXPECT_EQ(TPS::paragraphKey(u("Um, uh hello there, um!"), TPS::paragraphKeyFillers()), u("hello there um"));
    // Only fillers give an empty key.
    EXPECT_EQ(TPS::paragraphKey(u("Euh... ben hum eh"), TPS::paragraphKeyFillers()), QString());
    // With no fillers given, the key is just the lower-cased words.
    EXPECT_EQ(TPS::paragraphKey(u("Hello there"), {}), u("hello there"));
}

// Paragraphs are compared by their key, but the text that is kept is the first one as written,
// only trimmed.
TEST(SanitizeParagraphs, DropsLeakedNotesAndRepeatedParagraphs) {
    struct Case {
        const char* name;
        QStringList paragraphs;
        QStringList expected;
    };
    // In the first row "Um, hello there." and "hello there!" share the key "hello there", so the
    // second goes and the first keeps its "Um". Paragraphs like "..." have no words to compare and
    // all stay. If nothing would be left, the input comes back trimmed and without its blank
    // entries, repeats included, so an answer is not lost altogether; only blank input gives an
    // empty list.
    for (const Case& c : {
             Case{"leaks and a duplicate",
                  {u("Here is the corrected text:"), u("Response format is JSON"), u("  Um, hello there.  "),
                   u("hello there!"), u("See you.")},
                  {u("Um, hello there."), u("See you.")}},
             Case{"every leak pattern",
                  {u("  here's the proofread version"), u("Output format: paragraphs"), u("FORMAT = list"),
                   u("As an AI, I cannot"), u("  ```json"), u("{\"paragraphs\": [\"x\"]}"), u("paragraphs = 2"),
                   u("Kept.")},
                  {u("Kept.")}},
             Case{"a duplicate that differs by a leading euh", {u("On se voit demain."), u("Euh on se voit demain ?")},
                  {u("On se voit demain.")}},
             Case{"paragraphs without words are never duplicates", {u("..."), u("..."), u("Fine.")},
                  {u("..."), u("..."), u("Fine.")}},
             Case{"only a code fence falls back to itself", {u("```")}, {u("```")}},
             Case{"only leaks fall back to every paragraph, trimmed",
                  {u(" Here is the corrected text: Hello. "), u(""), u("Here is the corrected text: Hello.")},
                  {u("Here is the corrected text: Hello."), u("Here is the corrected text: Hello.")}},
             Case{"nothing", {u("  "), u("\n")}, {}},
             Case{"words that only start like a leak stay",
                  {u("Format the disk first."), u("Here is the plan."), u("Paragraphs matter.")},
                  {u("Format the disk first."), u("Here is the plan."), u("Paragraphs matter.")}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TPS::sanitizeParagraphs(c.paragraphs), c.expected);
    }
}

// Runs the same paragraphs through both answer types, to show where they join alike and where they
// differ.
TEST(StructuredOutputs, JoinParagraphsWithOneEmptyLine) {
    struct Case {
        const char* name;
        QStringList paragraphs;
        const char* rewrite;
        const char* proofread;
    };
    // Blank paragraphs vanish before the join, so they leave no stray empty lines. In the last row
    // the rewrite keeps all three paragraphs, while the proofread loses the announcement and the
    // repeated "Hello there!".
    for (const Case& c : {
             Case{"empty list", {}, "", ""},
             Case{"blank paragraphs only", {u("  "), u("\n\n")}, "", ""},
             Case{"one paragraph, trimmed", {u("  Hello there.\n")}, "Hello there.", "Hello there."},
             Case{"a single line break stays inside its paragraph",
                  {u("Shopping:\n- milk\n- eggs"), u("Done.")},
                  "Shopping:\n- milk\n- eggs\n\nDone.",
                  "Shopping:\n- milk\n- eggs\n\nDone."},
             Case{"only the proofread is sanitised",
                  {u("Here is the corrected text:"), u("Hello there."), u("Hello there!")},
                  "Here is the corrected text:\n\nHello there.\n\nHello there!",
                  "Hello there."},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StructuredRewriteOutput{c.paragraphs}.joinedText(), u(c.rewrite));
        EXPECT_EQ(StructuredProofreadOutput{c.paragraphs}.joinedText(), u(c.proofread));
    }
}

TEST(StructuredOutputs, SchemasHoldOneBoundedListOfStrings) {
    // A list of pointers, since an initializer list cannot hold references; both schemas must pass
    // the same checks.
    for (const GenerationSchema* schema :
         {&StructuredRewriteOutput::generationSchema(), &StructuredProofreadOutput::generationSchema()}) {
        const QJsonObject properties = schema->json.value(u("properties")).toObject();
        // Comparing the full list of keys also rules out a second property.
        EXPECT_EQ(properties.keys(), QStringList{u("paragraphs")});
        const QJsonObject paragraphs = properties.value(u("paragraphs")).toObject();
        EXPECT_EQ(paragraphs.value(u("type")).toString(), u("array"));
        EXPECT_EQ(paragraphs.value(u("items")).toObject().value(u("type")).toString(), u("string"));
        // The limit is a request to the model only; reading an answer does not enforce it, as the
        // next test shows with thirteen paragraphs.
        EXPECT_EQ(schema->paragraphsMaximumCount(), 12);
        EXPECT_FALSE(schema->json.contains(u("description")));
    }
    EXPECT_TRUE(StructuredRewriteOutput::generationSchema().paragraphsDescription().contains(u("NOT add greetings")));
    // Compared word for word, because the description is part of what the model is told: a change
    // of wording has to be made here on purpose.
    EXPECT_EQ(StructuredProofreadOutput::generationSchema().paragraphsDescription(),
              u("The proofread text, split into paragraphs. Each array element is ONE paragraph (one or more full "
                "sentences). Same language as the input. No preamble, no commentary."));
}

TEST(StructuredOutputs, AreReadFromGeneratedContentOrRefused) {
    // Thirteen entries, one more than the schema allows.
    const QStringList many = [] {
        QStringList list;
        for (int i = 1; i <= 13; ++i) list << QString::number(i);
        return list;
    }();
    const QJsonObject content{{u("paragraphs"), QJsonArray::fromStringList(many)}};
    // Nothing the model wrote is dropped, also past the schema's twelve.
    EXPECT_EQ(StructuredProofreadOutput::fromGeneratedContent(content).paragraphs, many);
    // Reading and writing back must give the same object, so nothing is trimmed or cut on the way.
    EXPECT_EQ(StructuredRewriteOutput::fromGeneratedContent(content).generatedContent(), content);

    // Refused are a missing list, a bare string in its place, a list with one entry that is not a
    // string, and a list under another name. One bad entry refuses the whole answer; the good ones
    // beside it are not salvaged.
    for (const QJsonObject& bad : {QJsonObject{}, QJsonObject{{u("paragraphs"), u("one string")}},
                                   QJsonObject{{u("paragraphs"), QJsonArray{u("a"), 3}}},
                                   QJsonObject{{u("processedText"), u("a")}}}) {
        EXPECT_THROW(StructuredProofreadOutput::fromGeneratedContent(bad), GeneratedContentDecodingError);
        EXPECT_THROW(StructuredRewriteOutput::fromGeneratedContent(bad), GeneratedContentDecodingError);
    }
}

// A blank line goes only if the lines on both sides of it are list items.
TEST(CollapseListSpacing, RemovesBlankLinesBetweenListItemsOnly) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // In "Buy:\n\n- milk\n\n- eggs" the first gap follows an ordinary line and stays, while the
    // second lies between two items and closes. Several blank lines, or one holding only spaces
    // and tabs, close in the same way. After "- a\n\n" no item follows, so the end of the text is
    // left alone.
    for (const Case& c : {
             Case{"- milk\n\n- eggs\n\n- bread", "- milk\n- eggs\n- bread"},
             Case{"Buy:\n\n- milk\n\n- eggs", "Buy:\n\n- milk\n- eggs"},
             Case{"1. one\n \t\n2. two\n\nDone.", "1. one\n2. two\n\nDone."},
             Case{"- a\n\n\n- b", "- a\n- b"},
             Case{"- a\n\n", "- a\n\n"},
             Case{"Para one.\n\nPara two.", "Para one.\n\nPara two."},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TPS::collapseListSpacing(u(c.text)), u(c.expected));
    }
}
