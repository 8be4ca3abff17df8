// The local model engine's text work: reasoning blocks, the JSON candidate
// and the tolerant reading of rewrite answers, the artifact test, the
// rewrite prompt's parts and order, and the drafting prompt and clean-up of
// tone instructions; the catalogue's texts; the hub adapter's file patterns.

#include "core/l10n.h"
#include "llm/hf_hub_adapters.h"
#include "llm/mlx_llm_engine.h"
#include "ml/gemma/json_bpe_tokenizer.h"
#include "ml/sentencepiece_text_tokenizer.h"
#include "support/gemma_fixture.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// One input and the text expected back. The think-block, JSON-candidate and tone clean-up suites
// share this type, so a change to its fields reaches the cases of those three suites.
struct TextCase {
    const char* name;
    QString input;
    QString expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the struct. Without it a failing case would be printed as raw bytes instead of by
// its name.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StripThinkBlocks : public ::testing::TestWithParam<TextCase> {};

TEST_P(StripThinkBlocks, RemovesReasoning) { EXPECT_EQ(MLXLLMEngine::stripThinkBlocks(GetParam().input), GetParam().expected); }

// A removed block takes nothing around it along: "A <THINK>x</Think> B" keeps the spaces on both
// sides, hence the double spaces in "A  B  C". With no closing tag the text resumes at the first
// opening brace, and without a brace everything from the tag on is dropped. The ends of the result
// are trimmed, also when there was no block.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripThinkBlocks,
    ::testing::Values(TextCase{"closedBlock", QStringLiteral("<think>plan it</think>\n{\"a\": 1}"), QStringLiteral("{\"a\": 1}")},
                      TextCase{"anyCaseAndSeveral", QStringLiteral("A <THINK>x</Think> B <think>y</think> C"), QStringLiteral("A  B  C")},
                      TextCase{"unclosedBeforeObject", QStringLiteral("<think>still going {\"p\": 2}"), QStringLiteral("{\"p\": 2}")},
                      TextCase{"unclosedWithoutObject", QStringLiteral("Hi <think>no end"), QStringLiteral("Hi")},
                      TextCase{"none", QStringLiteral("  plain text \n"), QStringLiteral("plain text")}));

class ExtractJSONCandidate : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExtractJSONCandidate, CutsToTheObject) {
    EXPECT_EQ(MLXLLMEngine::extractJSONCandidate(GetParam().input), GetParam().expected);
}

// The expected cut runs from the opening to the closing brace, whether or not a fence stands
// around it and whether or not a line feed follows the fence. If the closing brace comes first, as
// in "a } b { c", there is no object to cut and the text comes back as it was. Text without braces
// is merely trimmed, and its inner blank line survives for later use as prose.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractJSONCandidate,
    ::testing::Values(TextCase{"fencedWithTag", QStringLiteral("```json\n{\"paragraphs\": [\"A\"]}\n```"),
                               QStringLiteral("{\"paragraphs\": [\"A\"]}")},
                      TextCase{"proseAroundBraces", QStringLiteral("Sure: {x} done"), QStringLiteral("{x}")},
                      TextCase{"closingBeforeOpening", QStringLiteral("a } b { c"), QStringLiteral("a } b { c")},
                      TextCase{"fenceWithoutLineFeed", QStringLiteral("```{\"a\":1}```"), QStringLiteral("{\"a\":1}")},
                      TextCase{"noBraces", QStringLiteral(" One.\n\nTwo. "), QStringLiteral("One.\n\nTwo.")}));

// One candidate with the results expected from two readers, the strict JSON one and the tolerant
// one. An unset optional means the reader gives up, which is a different answer from an empty
// list.
struct ParseCase {
    const char* name;
    QString candidate;
    std::optional<QStringList> json;
    std::optional<QStringList> fallback;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseParagraphs : public ::testing::TestWithParam<ParseCase> {};

// Both readers get every candidate, even where the strict one succeeds, so the fallback is also
// held to the right answer on well-formed input.
TEST_P(ParseParagraphs, JSONThenFallback) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(MLXLLMEngine::parseParagraphsJSON(c.candidate), c.json);
    EXPECT_EQ(MLXLLMEngine::parseParagraphsFallback(c.candidate), c.fallback);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseParagraphs,
    ::testing::Values(
        ParseCase{"wellFormed", QStringLiteral("{\"paragraphs\": [\" One. \", \"\", \"Two.\"]}"),
                  QStringList{QStringLiteral("One."), QStringLiteral("Two.")}, QStringList{QStringLiteral("One."), QStringLiteral("Two.")}},
        // Inner quotes left unescaped: no JSON, the fallback splits at the quote-comma-quote.
        ParseCase{"bareInnerQuotes", QStringLiteral("{\"paragraphs\": [\"He said \"yes\"\", \"Bye\"]}"), std::nullopt,
                  QStringList{QStringLiteral("He said \"yes"), QStringLiteral("Bye")}},
        ParseCase{"escapesUndone", QStringLiteral("{\"paragraphs\": [\"A\\nB\\t\\\\C\"] "), std::nullopt,
                  QStringList{QStringLiteral("A\nB\t\\C")}},
        ParseCase{"notStrings", QStringLiteral("{\"paragraphs\": [1, 2]}"), std::nullopt, std::nullopt},
        ParseCase{"otherKey", QStringLiteral("{\"text\": [\"A\"]}"), std::nullopt, QStringList{QStringLiteral("A")}},
        ParseCase{"onlyEmpty", QStringLiteral("{\"paragraphs\": [\"  \"]}"), std::nullopt, std::nullopt},
        ParseCase{"noBrackets", QStringLiteral("Just prose."), std::nullopt, std::nullopt}));

TEST(SplitQuotedItems, SplitsAtTheSeparatorsAndTrims) {
    // Two kinds of separator occur here: quote, comma, quote with spaces around the comma, and a
    // list that closes and reopens between "b" and "c". Both have to split, giving three items.
    EXPECT_EQ(MLXLLMEngine::splitQuotedItems(QStringLiteral("a\" , \"b\"], [\"c")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    // The opening bracket and quote, and the closing quote, comma and bracket, are stripped from
    // the ends, so a trailing comma adds no empty item.
    EXPECT_EQ(MLXLLMEngine::splitQuotedItems(QStringLiteral("[\"only\",]")), QStringList{QStringLiteral("only")});
    // A lone separator has an empty piece on either side; both are dropped, which leaves an empty
    // list and not two empty strings.
    EXPECT_TRUE(MLXLLMEngine::splitQuotedItems(QStringLiteral("\", \"")).isEmpty());
}

struct ArtifactCase {
    const char* name;
    QString text;
    bool expected;
};

void PrintTo(const ArtifactCase& c, std::ostream* os) { *os << c.name; }

class ContainsJSONArtifacts : public ::testing::TestWithParam<ArtifactCase> {};

TEST_P(ContainsJSONArtifacts, FindsLeftovers) { EXPECT_EQ(MLXLLMEngine::containsJSONArtifacts(GetParam().text), GetParam().expected); }

// The last case marks the boundary: in "yes", then "no" a quote and a comma are followed by a
// word, not by another quote, so ordinary quoted speech must not count as leftover JSON.
INSTANTIATE_TEST_SUITE_P(Cases, ContainsJSONArtifacts,
                         ::testing::Values(ArtifactCase{"quoteCommaQuote", QStringLiteral("one\",\"two"), true},
                                           ArtifactCase{"paragraphsKey", QStringLiteral("the \"paragraphs\" list"), true},
                                           ArtifactCase{"quoteBracket", QStringLiteral("end\"]"), true},
                                           ArtifactCase{"bracketQuote", QStringLiteral("[\"start"), true},
                                           ArtifactCase{"quoteBrace", QStringLiteral("x\"}"), true},
                                           ArtifactCase{"braceQuote", QStringLiteral("{\"y"), true},
                                           ArtifactCase{"ordinaryQuotation", QStringLiteral("She said \"yes\", then \"no\"."), false}));

TEST(RewriteUserPrompt, PartsInOrder) {
    const QString prompt = MLXLLMEngine::rewriteUserPrompt(QStringLiteral("hey so um send it"), QStringLiteral("Voice: formal"),
                                                           QStringLiteral("French"));
    const QStringList parts{QStringLiteral("TARGET TONE — apply this aggressively, regardless of how the dictation sounds."),
                            QStringLiteral("\nVoice: formal\n\n"),
                            QStringLiteral("The input language is French. Match it in your output unless the TARGET TONE asks "
                                           "for a different language."),
                            QStringLiteral("\n\nDictation:\n\"\"\"\nhey so um send it\n\"\"\"")};
    // The search position moves past each part once it is found, so the next part must begin after
    // the end of the previous one. This proves order and absence of overlap, not just presence. A
    // missing part gives -1, which is below the position and fails the check.
    qsizetype at = 0;
    for (const QString& part : parts) {
        const qsizetype found = prompt.indexOf(part, at);
        EXPECT_GE(found, at) << part.toStdString();
        at = found + part.size();
    }
    // The loop would accept extra text before, between or after the parts. These two checks fix
    // the ends: nothing precedes the tone heading and nothing follows the closing triple quote.
    EXPECT_TRUE(prompt.startsWith(parts.first()));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("send it\n\"\"\"")));
}

TEST(RewriteUserPrompt, AutomaticLanguageIsNeverNamed) {
    // " Auto " shows that case and surrounding spaces are ignored, and the null string that a
    // missing language is treated like the automatic one.
    for (const QString& language : {QStringLiteral("auto"), QStringLiteral(" Auto "), QString()}) {
        const QString prompt = MLXLLMEngine::rewriteUserPrompt(QStringLiteral("x"), QStringLiteral("t"), language);
        // The blank lines on both sides are part of the check: the default sentence stands as its
        // own paragraph, in the place where a named language would be stated.
        EXPECT_TRUE(prompt.contains(QStringLiteral("\n\nDefault to the input language unless the TARGET TONE asks for another.\n\n")));
        EXPECT_FALSE(prompt.contains(QStringLiteral("The input language is"))) << language.toStdString();
    }
}

TEST(TonePromptDrafting, LanguageLineAndMessage) {
    struct Line {
        std::optional<QString> code;
        QString line;
    };
    // An unset code, "auto" and an empty string lead to the same line. French and English have
    // full sentences of their own, while another code is put in as it stands, so "de" becomes
    // "Answer in de."
    for (const Line& c : {Line{std::nullopt, QStringLiteral("Answer in the same language as the user's description.")},
                          Line{QStringLiteral("auto"), QStringLiteral("Answer in the same language as the user's description.")},
                          Line{QString(), QStringLiteral("Answer in the same language as the user's description.")},
                          Line{QStringLiteral("fr"), QStringLiteral("Réponds en français.")},
                          Line{QStringLiteral("en"), QStringLiteral("Answer in English.")},
                          Line{QStringLiteral("de"), QStringLiteral("Answer in de.")}}) {
        const QString system = MLXLLMEngine::tonePromptSystemPrompt(c.code);
        // Comparing from "first." and the blank line onward makes sure the language line is the
        // last paragraph of the system prompt, with no instruction after it.
        EXPECT_TRUE(system.endsWith(QStringLiteral("first.\n\n") + c.line)) << c.line.toStdString();
        EXPECT_TRUE(system.startsWith(QStringLiteral("You are a prompt engineer")));
    }
    // The description is trimmed before it goes between the triple quotes, so stray spaces and
    // line feeds do not end up inside the quoted block.
    EXPECT_EQ(MLXLLMEngine::tonePromptUserMessage(QStringLiteral("  warm and short \n")),
              QStringLiteral("User's description of the desired tone:\n\"\"\"\nwarm and short\n\"\"\"\n\nWrite the tone prompt now."));
}

class CleanTonePrompt : public ::testing::TestWithParam<TextCase> {};

TEST_P(CleanTonePrompt, KeepsTheLabelledLines) { EXPECT_EQ(MLXLLMEngine::cleanTonePrompt(GetParam().input), GetParam().expected); }

// Trimming applies to the ends of the whole text, not to each line: the first label loses its
// two-space indent and the second keeps it. An introduction is cut at its own colon, so "Voici le
// ton : Voice: x" still keeps "Voice: x". Without a colon there is no end to cut at, and the text
// stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTonePrompt,
    ::testing::Values(
        TextCase{"introduction", QStringLiteral("Here is the tone prompt:\n  Voice: a writer\n  Register: calm"),
                 QStringLiteral("Voice: a writer\n  Register: calm")},
        TextCase{"frenchIntroduction", QStringLiteral("Voici le ton : Voice: x"), QStringLiteral("Voice: x")},
        TextCase{"fenceWithoutTag", QStringLiteral("```\n  Voice: a writer\n  Format: one paragraph\n```"),
                 QStringLiteral("Voice: a writer\n  Format: one paragraph")},
        TextCase{"fenceWithTag", QStringLiteral("```text\nVoice: a\n```"), QStringLiteral("Voice: a")},
        TextCase{"quoted", QStringLiteral("\"Voice: a\""), QStringLiteral("Voice: a")},
        TextCase{"guillemets", QStringLiteral("« Voice: a »"), QStringLiteral("Voice: a")},
        TextCase{"introWithoutColon", QStringLiteral("Here is the prompt"), QStringLiteral("Here is the prompt")}));

// The model picker's texts are the user's language's, in Linux words.
TEST(ModelCatalogue, TextsInEachLanguage) {
    for (const QString language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        QStringList english;
        for (const MLXModelChoice choice : allMLXModelChoices()) {
            for (const QString& text : highlights(choice) + caveats(choice)) {
                EXPECT_FALSE(text.contains(QStringLiteral("Mac")) || text.contains(QStringLiteral("Apple"))) << qPrintable(text);
                // A "%@" still present would mean that a placeholder was shown to the user without
                // its value filled in.
                EXPECT_FALSE(text.contains(QStringLiteral("%@"))) << qPrintable(text);
            }
        }
        // The same texts are gathered twice, first in English and then in the loop's language,
        // walking the choices in the same order. That makes index i name the same text in both
        // lists, provided each language has the same number of highlights and caveats per model.
        L10n::setLanguage(QStringLiteral("en"));
        for (const MLXModelChoice choice : allMLXModelChoices()) english << highlights(choice) + caveats(choice);
        L10n::setLanguage(language);
        QStringList shown;
        for (const MLXModelChoice choice : allMLXModelChoices()) shown << highlights(choice) + caveats(choice);
        // The comparison makes sense for French alone, since in the English round both lists are
        // the same.
        if (language == QLatin1String("fr")) {
            for (qsizetype i = 0; i < shown.size(); ++i) EXPECT_NE(shown[i], english[i]) << "untranslated: " << qPrintable(shown[i]);
        }
    }
    // The language setting outlives the test. Without this call, later tests in the same process
    // would start with the loop's last value, "fr".
    L10n::setLanguage(QString());
}

TEST(ModelCatalogue, TextsAndConfiguration) {
    EXPECT_EQ(displayName(MLXModelChoice::gemma4_e2b), QStringLiteral("Gemma 4 E2B (~3.4 GB)"));
    EXPECT_EQ(displayName(MLXModelChoice::gemma4_e4b), QStringLiteral("Gemma 4 E4B (~5.0 GB)"));
    EXPECT_EQ(highlights(MLXModelChoice::gemma4_e2b).size(), 4);
    EXPECT_EQ(highlights(MLXModelChoice::gemma4_e4b).first(), QStringLiteral("Higher rewrite quality than the smaller Gemma"));
    // The size appears in the display name and again in two of these caveats, so a changed
    // download size has to be updated in each of them together.
    EXPECT_EQ(caveats(MLXModelChoice::gemma4_e4b),
              (QStringList{QStringLiteral("One-time ~5.0 GB download"), QStringLiteral("Slower per rewrite than the smaller Gemma"),
                           QStringLiteral("Needs about 5.0 GB of free memory while it runs")}));
    const MLXLLMEngine::ModelConfiguration e2b = MLXLLMEngine::modelConfiguration(MLXModelChoice::gemma4_e2b);
    EXPECT_EQ(e2b.name(), QStringLiteral("onnx-community/gemma-4-E2B-it-ONNX"));
    // This is the marker that closes a turn in the chat template, so generation has to treat it as
    // an end as well; otherwise the model could run on past its answer.
    EXPECT_EQ(e2b.extraEOSTokens, QSet<QString>{QStringLiteral("<turn|>")});
    EXPECT_FALSE(e2b.tokenizerSource);
    EXPECT_FALSE(e2b.toolCallFormat);
    // Just the end of the path is compared, which keeps the test independent of the folder that
    // holds the cache.
    EXPECT_TRUE(MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e4b)
                    .endsWith(QStringLiteral("/.cache/murmela/mlx/models/onnx-community/gemma-4-E4B-it-ONNX")));
}

TEST(HubPatterns, TakeTheConfigurationTemplateAndQ4Weights) {
    struct File {
        const char* path;
        bool taken;
    };
    // Weights may be split, so "_q4.onnx" brings along "_q4.onnx_data" and numbered pieces such as
    // "_q4.onnx_data_1". The q4f16 file shares the "_q4" beginning and must still be left out, as
    // must the full-size decoder and the vision encoder, which is q4 too.
    for (const File& f : {File{"config.json", true}, File{"generation_config.json", true}, File{"tokenizer.json", true},
                          File{"chat_template.jinja", true}, File{"tokenizer.model", true},
                          File{"onnx/embed_tokens_q4.onnx", true}, File{"onnx/embed_tokens_q4.onnx_data", true},
                          File{"onnx/decoder_model_merged_q4.onnx_data_1", true}, File{"onnx/decoder_model_merged.onnx", false},
                          File{"onnx/decoder_model_merged_q4f16.onnx", false}, File{"onnx/vision_encoder_q4.onnx", false},
                          File{"README.md", false}}) {
        EXPECT_EQ(HFHubDownloader::matchesPatterns(QString::fromLatin1(f.path), MLXLLMEngine::downloadPatterns()), f.taken) << f.path;
    }
    // These three fix the wildcard rules apart from the engine's own patterns: a bracket range
    // matches one character, "!" inside the brackets negates it, and "?" stands for exactly one
    // character.
    EXPECT_TRUE(HFHubDownloader::matchesPatterns(QStringLiteral("a7.bin"), {QStringLiteral("a[0-9].bin")}));
    EXPECT_FALSE(HFHubDownloader::matchesPatterns(QStringLiteral("a7.bin"), {QStringLiteral("a[!0-9].bin")}));
    EXPECT_TRUE(HFHubDownloader::matchesPatterns(QStringLiteral("ab.txt"), {QStringLiteral("a?.txt")}));
}

TEST(HFTokenizerLoader, PrefersTheSentencePieceModelAndAppliesTheTurnMarkers) {
    QTemporaryDir dir(TestEnvironment::tempRoot() + QStringLiteral("/model-XXXXXX"));
    ASSERT_TRUE(gemma_fixture::copyModelFolder(dir.path()));
    const QList<ChatMessage> messages{{ChatMessage::Role::system, QStringLiteral("Be brief.")},
                                      {ChatMessage::Role::user, QStringLiteral("Say hello")}};

    // This load has to come before tokenizer.model is copied in. The folder then offers just the
    // JSON tokenizer, which gives the adapter that the later one is compared with.
    const std::shared_ptr<HFTokenizerAdapter> json = HFTokenizerLoader::load(dir.path());
    // The pointer form of the cast gives null for another type instead of throwing, so a wrong
    // choice shows up as a failed expectation.
    EXPECT_NE(dynamic_cast<const JsonBpeTokenizer*>(&json->upstream()), nullptr);
    ASSERT_TRUE(QFile::copy(gemma_fixture::tokenizerFolder() + QStringLiteral("/tokenizer.model"),
                            dir.path() + QStringLiteral("/tokenizer.model")));
    // Both tokenizer files are now in the folder, so the type found here shows which one the
    // loader prefers.
    const std::shared_ptr<HFTokenizerAdapter> piece = HFTokenizerLoader::load(dir.path());
    EXPECT_NE(dynamic_cast<const SentencePieceTextTokenizer*>(&piece->upstream()), nullptr);

    const std::vector<int> prompt = piece->applyChatTemplate(messages);
    // The two tokenizers must produce the same ids for the same messages; which file a folder
    // happens to contain must not change the prompt.
    EXPECT_EQ(prompt, json->applyChatTemplate(messages));
    // Decoding with false keeps the markers visible. The prompt ends with an opened model turn and
    // no closing marker, so that the model's next tokens are its answer.
    EXPECT_EQ(piece->decode(prompt, false),
              QStringLiteral("<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nSay hello<turn|>\n<|turn>model\n"));
    EXPECT_EQ(piece->convertTokenToId(QStringLiteral("<turn|>")), 5);
    EXPECT_EQ(piece->convertIdToToken(4), QStringLiteral("<|turn>"));
    EXPECT_EQ(piece->bosToken(), QStringLiteral("<bos>"));

    // A family without turn markers cannot make a prompt, and says so.
    const HFTokenizerAdapter unknown(JsonBpeTokenizer::load(dir.path()), std::nullopt);
    // The message starts out empty, so the comparison at the end also fails if nothing is thrown.
    QString message;
    try {
        unknown.applyChatTemplate(messages);
    } catch (const LanguageModelError& error) {
        message = error.message();
    }
    EXPECT_EQ(message, QStringLiteral("the model's family has no chat format this program knows"));
}

}  // namespace
