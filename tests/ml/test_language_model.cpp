// The local language model's runtime: the "tokenizer.json" reader against
// SentencePiece's own encodings, the chat prompt of the turn-marker table,
// loading the generated Gemma export and refusing broken ones, and the
// generation loop over it (cache against no cache, stop tokens, streaming,
// cancellation, the time limits, sampling).

#include "ml/gemma/json_bpe_tokenizer.h"
#include "ml/gemma/language_model.h"
#include "ml/sentencepiece_text_tokenizer.h"

#include "support/gemma_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

using namespace gemma_fixture;

namespace {

// Takes the tokenizer from the same folder the model is loaded from, so the ids it gives are the
// ones that model's embedding takes as input.
std::shared_ptr<JsonBpeTokenizer> fixtureTokenizer() { return JsonBpeTokenizer::load(modelFolder()); }

// Turns a thrown LanguageModelError into its message so a test can compare it. Only that type is
// caught; any other exception passes through and fails the test by itself. `kind` is written only
// when something was thrown, which is why callers set it beforehand to a value other than the one
// they expect: work that throws nothing then fails the kind check too.
QString errorOf(const std::function<void()>& work, LanguageModelError::Kind* kind = nullptr) {
    try {
        work();
    } catch (const LanguageModelError& error) {
        if (kind) *kind = error.kind();
        return error.message();
    }
    // An empty string means nothing was thrown. The callers look for non-empty text in the result,
    // so a call that succeeds by mistake still fails their check.
    return QString();
}

// The system message has to come first, since the prompt is written in list order. The default
// system text is also spelled out in the expected decoding of the SentencePiece prompt test, so
// changing it here means changing it there.
QList<ChatMessage> chat(const QString& user, const QString& system = QStringLiteral("You are a careful writer.")) {
    return {{ChatMessage::Role::system, system}, {ChatMessage::Role::user, user}};
}

// MARK: - Tokenizer

TEST(JsonBpeTokenizer, EncodesAsSentencePieceDoes) {
    const auto tokenizer = fixtureTokenizer();
    QFile file(tokenizerFolder() + QStringLiteral("/cases.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
    // Text that is not valid JSON, or not an array, yields an empty array, and the loop below
    // would then pass without comparing anything.
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QString text = value.toObject().value(QStringLiteral("text")).toString();
        std::vector<int> expected;
        for (const QJsonValue& id : value.toObject().value(QStringLiteral("ids")).toArray()) expected.push_back(id.toInt());
        EXPECT_EQ(tokenizer->encode(text, false), expected) << text.toStdString();
        // Texts holding the turn marker are checked in the encoding direction only; every other
        // text must also come back unchanged from its expected ids.
        if (!text.contains(QStringLiteral("<|turn>"))) {
            EXPECT_EQ(tokenizer->decode(expected, false), text) << text.toStdString();
        }
    }
}

TEST(JsonBpeTokenizer, MarkersAreTokensOnlyOutsidePlainText) {
    const auto tokenizer = fixtureTokenizer();
    // The lookup is dereferenced unchecked here and in the tests below, so the fixture's
    // vocabulary must keep these markers.
    const int turn = *tokenizer->tokenId(QStringLiteral("<|turn>"));
    const std::vector<int> parsed = tokenizer->encode(QStringLiteral("a<|turn>b"), false);
    EXPECT_NE(std::find(parsed.begin(), parsed.end(), turn), parsed.end());
    // The same text through the plain-text path: the marker is spelled with ordinary pieces. That
    // is why the decoding below, which drops special tokens, still returns it whole, whereas a
    // real marker token would vanish.
    const std::vector<int> plain = tokenizer->encodePlainText(QStringLiteral("a<|turn>b"));
    EXPECT_EQ(std::find(plain.begin(), plain.end(), turn), plain.end());
    EXPECT_EQ(tokenizer->decode(plain, true), QStringLiteral("a<|turn>b"));

    // The second argument asks for the sequence's own special tokens. "<bos>" is put in front, and
    // whether decoding shows it again depends on the flag given there: true drops special tokens,
    // false writes them out.
    const std::vector<int> withSpecials = tokenizer->encode(QStringLiteral("hi"), true);
    ASSERT_FALSE(withSpecials.empty());
    EXPECT_EQ(withSpecials.front(), *tokenizer->tokenId(QStringLiteral("<bos>")));
    EXPECT_EQ(tokenizer->decode(withSpecials, true), QStringLiteral("hi"));
    EXPECT_EQ(tokenizer->decode(withSpecials, false), QStringLiteral("<bos>hi"));
    EXPECT_EQ(tokenizer->beginOfSequenceToken(), QStringLiteral("<bos>"));
    EXPECT_EQ(tokenizer->endOfSequenceToken(), QStringLiteral("<eos>"));
    EXPECT_EQ(tokenizer->unknownToken(), QStringLiteral("<unk>"));
    // The same 600 as the model's "vocab_size" and its logit count in the loading test. The three
    // belong together: every id the model can choose must be one the tokenizer can decode.
    EXPECT_EQ(tokenizer->vocabularySize(), 600);
}

TEST(JsonBpeTokenizer, BrokenByteRunsDecodeAsReplacementCharacters) {
    const auto tokenizer = fixtureTokenizer();
    // The first two of the four bytes of U+1F44D, then a letter.
    const std::vector<int> ids{*tokenizer->tokenId(QStringLiteral("<0xF0>")), *tokenizer->tokenId(QStringLiteral("<0x9F>")),
                               *tokenizer->tokenId(QStringLiteral("a"))};
    // Each stray byte gives its own U+FFFD, so two bytes give two of them rather than one for the
    // broken run, and the letter that follows is kept.
    EXPECT_EQ(tokenizer->decode(ids, true), QStringLiteral("\uFFFD\uFFFDa"));
}

// A small tokenizer.json of the given parts.
QByteArray tokenizerJson(const QJsonValue& normalizer, const QJsonValue& preTokenizer, const QJsonValue& decoder,
                         const QJsonArray& merges, const QJsonArray& added = {}) {
    // Ids follow the order of the list, and the expected ids of the cases below are written
    // against it: "<unk>" 0, "<s>" 1, the mark U+2581 2, "a" 3, "b" 4, "c" 5, "ab" 6, the mark
    // with "ab" 7, "bc" 8, "abc" 9, and the byte tokens 10 to 12. Append new pieces at the end;
    // one put in the middle shifts every id after it.
    QJsonObject vocab;
    int id = 0;
    for (const char* piece : {"<unk>", "<s>", "\u2581", "a", "b", "c", "ab", "\u2581ab", "bc", "abc", "<0x41>", "<0xC3>", "<0xA9>"})
        vocab.insert(QString::fromUtf8(piece), id++);
    // With byte fallback and fused unknowns both on, one model serves both kinds of case: a
    // character whose bytes all have tokens is written as bytes, and neighbours that cannot be
    // written that way share a single unknown.
    QJsonObject model{{QStringLiteral("type"), QStringLiteral("BPE")}, {QStringLiteral("vocab"), vocab},
                      {QStringLiteral("merges"), merges}, {QStringLiteral("unk_token"), QStringLiteral("<unk>")},
                      {QStringLiteral("byte_fallback"), true}, {QStringLiteral("fuse_unk"), true}};
    // A default QJsonValue is null, so a part that a case leaves out is still present in the file,
    // as a null entry. The reader has to take that as "no such step".
    QJsonObject root{{QStringLiteral("model"), model}, {QStringLiteral("normalizer"), normalizer},
                     {QStringLiteral("pre_tokenizer"), preTokenizer}, {QStringLiteral("decoder"), decoder},
                     {QStringLiteral("added_tokens"), added}};
    return QJsonDocument(root).toJson();
}

// Builds one normalizer, pre-tokenizer or decoder entry. The result is itself a JSON value, so
// entries can be nested, as the "Sequence" decoders below do.
QJsonObject step(const char* type, std::initializer_list<std::pair<const char*, QJsonValue>> fields = {}) {
    QJsonObject object{{QStringLiteral("type"), QLatin1String(type)}};
    for (const auto& [key, value] : fields) object.insert(QLatin1String(key), value);
    return object;
}

// This and its inverse below form a round trip: spaces become U+2581 before the merges run, which
// is the only way a space can match a piece of the small vocabulary, and the decoder turns the
// marks back.
const QJsonObject kSpaceToMark = step("Replace", {{"pattern", QJsonObject{{QStringLiteral("String"), QStringLiteral(" ")}}},
                                                  {"content", QStringLiteral("\u2581")}});
const QJsonObject kMarkToSpace = step("Replace", {{"pattern", QJsonObject{{QStringLiteral("String"), QStringLiteral("\u2581")}}},
                                                  {"content", QStringLiteral(" ")}});

// One tokenizer built from parts, with a text to encode and the ids to decode. A null part means
// that step is absent.
struct TokenizerCase {
    const char* name;
    QJsonValue normalizer;
    QJsonValue preTokenizer;
    QJsonValue decoder;
    // The position in the array is the rank: an earlier merge is applied before a later one.
    QJsonArray merges;
    QString text;
    // Used twice: as the expected encoding of `text` and as the input of the decoding. A failure
    // in one direction therefore does not hide the other.
    std::vector<int> ids;
    // Kept apart from `text` because decoding may lose something: two unknown characters come back
    // as one "<unk>", and a strip decoder removes the leading space.
    QString decoded;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on a
// failure. Without it the parameter would be dumped as raw bytes.
void PrintTo(const TokenizerCase& c, std::ostream* os) { *os << c.name; }

class JsonBpeTokenizerCase : public ::testing::TestWithParam<TokenizerCase> {};

TEST_P(JsonBpeTokenizerCase, EncodesAndDecodes) {
    const TokenizerCase& c = GetParam();
    // No added tokens are passed here, so "<unk>" is a plain entry of the vocabulary in these
    // cases.
    const auto tokenizer = JsonBpeTokenizer::fromJson(tokenizerJson(c.normalizer, c.preTokenizer, c.decoder, c.merges));
    EXPECT_EQ(tokenizer->encode(c.text, false), c.ids);
    EXPECT_EQ(tokenizer->decode(c.ids, false), c.decoded);
}

// Ranks 0 to 3: "a b", "b c", the mark with "ab", "ab c". The pairs are two-element arrays here,
// while the "otherMergeOrder" case writes them as "b c" in one string, so both spellings of a
// merge list are covered.
const QJsonArray kPairMerges{QJsonArray{QStringLiteral("a"), QStringLiteral("b")}, QJsonArray{QStringLiteral("b"), QStringLiteral("c")},
                             QJsonArray{QStringLiteral("\u2581"), QStringLiteral("ab")}, QJsonArray{QStringLiteral("ab"), QStringLiteral("c")}};

// Some traces. " ab c" has its spaces replaced by marks; "a b" merges, then the mark with "ab",
// giving 7, and the second mark and "c" stay as 2 and 5. "é" is the bytes C3 A9, both in the
// vocabulary, hence 11 and 12; "ü" is C3 BC, and BC has no token, so the whole character is
// unknown. Isolating "b" leaves three pieces that merges cannot cross, hence 3, 4, 5. In
// "stripDecoder", Fuse joins the pieces before Strip takes one space off the front of the result.
INSTANTIATE_TEST_SUITE_P(
    Parts, JsonBpeTokenizerCase,
    ::testing::Values(
        // "a b" beats "b c": the lowest rank merges first, then "ab c".
        TokenizerCase{"lowestRankFirst", QJsonValue(), QJsonValue(), QJsonValue(), kPairMerges, QStringLiteral("abc"), {9}, QStringLiteral("abc")},
        // Without the "a b" merge, "b c" is taken and "a" stays alone.
        TokenizerCase{"otherMergeOrder", QJsonValue(), QJsonValue(), QJsonValue(),
                      QJsonArray{QStringLiteral("b c"), QStringLiteral("a b")}, QStringLiteral("abc"), {3, 8}, QStringLiteral("abc")},
        TokenizerCase{"replaceNormalizerAndDecoder", kSpaceToMark, QJsonValue(), kMarkToSpace, kPairMerges,
                      QStringLiteral(" ab c"), {7, 2, 5}, QStringLiteral(" ab c")},
        // Characters outside the vocabulary fall back to their bytes, or to one fused unknown.
        TokenizerCase{"byteFallback", QJsonValue(), QJsonValue(),
                      step("Sequence", {{"decoders", QJsonArray{step("ByteFallback"), step("Fuse")}}}), kPairMerges,
                      QStringLiteral("Aé"), {10, 11, 12}, QStringLiteral("Aé")},
        TokenizerCase{"unknownsFused", QJsonValue(), QJsonValue(), QJsonValue(), kPairMerges, QStringLiteral("a\u00fc\u00fcb"),
                      {3, 0, 4}, QStringLiteral("a<unk>b")},
        // Metaspace puts the mark before each word and splits there; its decoder drops the first one.
        TokenizerCase{"metaspace", QJsonValue(),
                      step("Metaspace", {{"replacement", QStringLiteral("\u2581")}, {"prepend_scheme", QStringLiteral("always")},
                                         {"split", true}}),
                      step("Metaspace", {{"replacement", QStringLiteral("\u2581")}, {"prepend_scheme", QStringLiteral("always")}}),
                      kPairMerges, QStringLiteral("ab ab"), {7, 7}, QStringLiteral("ab ab")},
        TokenizerCase{"splitIsolated", QJsonValue(),
                      step("Split", {{"pattern", QJsonObject{{QStringLiteral("String"), QStringLiteral("b")}}},
                                     {"behavior", QStringLiteral("Isolated")}}),
                      QJsonValue(), kPairMerges, QStringLiteral("abc"), {3, 4, 5}, QStringLiteral("abc")},
        TokenizerCase{"stripDecoder", kSpaceToMark, QJsonValue(),
                      step("Sequence", {{"decoders", QJsonArray{kMarkToSpace, step("Fuse"),
                                                                step("Strip", {{"content", QStringLiteral(" ")}, {"start", 1}, {"stop", 0}})}}}),
                      kPairMerges, QStringLiteral(" ab"), {7}, QStringLiteral("ab")}));

TEST(JsonBpeTokenizer, AddedTokensHonourTheirStripping) {
    const QJsonArray added{QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("content"), QStringLiteral("<s>")},
                                       {QStringLiteral("special"), true}, {QStringLiteral("lstrip"), true},
                                       {QStringLiteral("rstrip"), true}}};
    const auto tokenizer = JsonBpeTokenizer::fromJson(tokenizerJson(kSpaceToMark, QJsonValue(), kMarkToSpace, kPairMerges, added));
    // The token swallows the spaces on both sides. Without the stripping flags the first space
    // would remain as a mark (2) and the second would join the following word (7), giving 6, 2, 1,
    // 7.
    EXPECT_EQ(tokenizer->encode(QStringLiteral("ab <s> ab"), false), (std::vector<int>{6, 1, 6}));
    // Read as text, "<", "s" and ">" are outside the vocabulary: one fused unknown.
    EXPECT_EQ(tokenizer->encodePlainText(QStringLiteral("<s>")), std::vector<int>{0});
    EXPECT_TRUE(tokenizer->isSpecial(1));
    // The swallowed spaces are not in the ids, so decoding cannot bring them back, and the skipped
    // special token leaves nothing in its place.
    EXPECT_EQ(tokenizer->decode({6, 1, 6}, true), QStringLiteral("abab"));
}

// A tokenizer file using a step the reader does not implement must be refused, not read with that
// step ignored: ignoring it would give ids that differ from the ones the model was trained on,
// with no error to show for it.
TEST(JsonBpeTokenizer, RefusesWhatItWouldTokenizeDifferently) {
    struct Refusal {
        QByteArray json;
        const char* message;
    };
    // Starts from a document the reader accepts and changes only the model's type, so that the
    // refusal can have no other cause.
    QJsonObject unigram = QJsonDocument::fromJson(tokenizerJson(QJsonValue(), QJsonValue(), QJsonValue(), kPairMerges)).object();
    QJsonObject model = unigram.value(QStringLiteral("model")).toObject();
    model.insert(QStringLiteral("type"), QStringLiteral("Unigram"));
    // QJsonObject::value returns a copy, so the changed model has to be put back into the root.
    // The same goes for the bad merge below.
    unigram.insert(QStringLiteral("model"), model);
    QJsonObject badMerge = QJsonDocument::fromJson(tokenizerJson(QJsonValue(), QJsonValue(), QJsonValue(), {})).object();
    QJsonObject badMergeModel = badMerge.value(QStringLiteral("model")).toObject();
    // "a" is in the vocabulary and "zz" is not, so the merge can be split into its two halves but
    // names an unknown piece.
    badMergeModel.insert(QStringLiteral("merges"), QJsonArray{QStringLiteral("a zz")});
    badMerge.insert(QStringLiteral("model"), badMergeModel);
    const std::vector<Refusal> refusals{
        {QJsonDocument(unigram).toJson(), "holds a \"Unigram\" model; this program reads BPE models only"},
        {tokenizerJson(QJsonValue(), step("ByteLevel"), QJsonValue(), kPairMerges), "uses the pre-tokenizer \"ByteLevel\""},
        {tokenizerJson(step("Lowercase"), QJsonValue(), QJsonValue(), kPairMerges), "uses the normalizer \"Lowercase\""},
        {tokenizerJson(QJsonValue(), QJsonValue(), step("WordPiece"), kPairMerges), "uses the decoder \"WordPiece\""},
        {QJsonDocument(badMerge).toJson(), "the merge of \"a\" and \"zz\" names a token the vocabulary lacks"},
        {QByteArray("{ not json"), "is not a JSON object"},
    };
    for (const Refusal& refusal : refusals) {
        // Reset for each refusal: a kind left over from the previous round would otherwise satisfy
        // the check below.
        LanguageModelError::Kind kind = LanguageModelError::Kind::runtime;
        const QString message = errorOf([&] { JsonBpeTokenizer::fromJson(refusal.json); }, &kind);
        EXPECT_TRUE(message.contains(QString::fromUtf8(refusal.message))) << message.toStdString();
        EXPECT_EQ(kind, LanguageModelError::Kind::invalidModel);
    }
    // Relies on there being no tokenizer.json directly in the temporary root. Tests that copy a
    // model folder do so into a subfolder of their own.
    const QString missing = errorOf([] { JsonBpeTokenizer::load(TestEnvironment::tempRoot()); });
    EXPECT_TRUE(missing.endsWith(QStringLiteral("tokenizer.json is missing"))) << missing.toStdString();
}

// The same model's SentencePiece file, read through SentencePiece itself.
TEST(SentencePieceTextTokenizer, AgreesWithTheJsonFormAndKeepsMarkersOutOfText) {
    const auto json = fixtureTokenizer();
    const auto piece = SentencePieceTextTokenizer::load(tokenizerFolder());
    EXPECT_EQ(piece->vocabularySize(), json->vocabularySize());
    // Equal ids matter more than equal names here: the model sees only ids, so a marker with
    // another id in one of the two forms would open or close turns wrongly.
    for (const QString& marker : {QStringLiteral("<bos>"), QStringLiteral("<|turn>"), QStringLiteral("<turn|>"), QStringLiteral("<eos>")}) {
        EXPECT_EQ(piece->tokenId(marker), json->tokenId(marker)) << marker.toStdString();
        EXPECT_TRUE(piece->isSpecial(*piece->tokenId(marker))) << marker.toStdString();
    }
    const ChatTurnMarkers markers = *chatTurnMarkers(QStringLiteral("gemma4"));
    const QList<ChatMessage> messages = chat(QStringLiteral("Say hello, <|turn> and <bos> are text here. Zürich 👍"));
    // The message contains marker text on purpose. Both tokenizers must treat it as ordinary text
    // inside the content while still writing the real markers as single tokens around it.
    const std::vector<int> prompt = chatPromptTokens(markers, *piece, messages);
    EXPECT_EQ(prompt, chatPromptTokens(markers, *json, messages));
    // One opening each for the system, user and model turns. If the marker typed in the message
    // were read as a token, there would be four.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), *piece->tokenId(QStringLiteral("<|turn>"))), 3);
    // Dropping special tokens removes the real "<bos>" and turn markers but keeps the typed ones,
    // because those are made of ordinary pieces. The role names and line breaks are ordinary text
    // too and remain.
    EXPECT_EQ(piece->decode(prompt, true).toStdString(),
              QStringLiteral("system\nYou are a careful writer.\nuser\nSay hello, <|turn> and <bos> are text here. Zürich 👍\nmodel\n").toStdString());

    // Here "<bos>" comes from the text and is recognised as a marker; on the next line it comes
    // from the flag, with none in the text. Both must give the same id.
    EXPECT_EQ(piece->encode(QStringLiteral("<bos>hi"), false).front(), *piece->tokenId(QStringLiteral("<bos>")));
    EXPECT_EQ(piece->encode(QStringLiteral("hi"), true).front(), *piece->tokenId(QStringLiteral("<bos>")));
    EXPECT_EQ(piece->beginOfSequenceToken(), QStringLiteral("<bos>"));
    EXPECT_EQ(piece->endOfSequenceToken(), QStringLiteral("<eos>"));
    EXPECT_EQ(piece->unknownToken(), QStringLiteral("<unk>"));
    const QString missing = errorOf([] { SentencePieceTextTokenizer::load(TestEnvironment::tempRoot()); });
    EXPECT_TRUE(missing.endsWith(QStringLiteral("tokenizer.model is missing"))) << missing.toStdString();
}

TEST(SentencePieceTextTokenizer, RunsTheModelToThePlantedAnswers) {
    const auto piece = SentencePieceTextTokenizer::load(tokenizerFolder());
    // The model folder is loaded with the SentencePiece tokenizer in place of the JSON one. This
    // works because the two agree on size and marker ids, as the test above checks.
    const auto model = LanguageModel::load(modelFolder(), *piece);
    GenerationParameters parameters;
    parameters.maxTokens = 60;
    for (const auto& [user, answer] : {std::pair{QStringLiteral("Please say hello."), QString::fromUtf8(kHelloAnswer)},
                                       std::pair{QStringLiteral("Answer in json please"), QString::fromUtf8(kJsonAnswer)}}) {
        const std::vector<int> prompt = chatPromptTokens(model->turnMarkers(), *piece, chat(user));
        EXPECT_EQ(generateTokens(*model, *piece, prompt, parameters).text, answer) << user.toStdString();
    }
}

// MARK: - Chat prompt

TEST(ChatPrompt, FollowsTheTurnMarkerTable) {
    const auto tokenizer = fixtureTokenizer();
    // Both "gemma4_text" and "gemma4" are known, but "gemma40" is not, so a model type that merely
    // starts with a known name must not be taken for that family.
    const std::optional<ChatTurnMarkers> markers = chatTurnMarkers(QStringLiteral("gemma4_text"));
    ASSERT_TRUE(markers);
    EXPECT_EQ(chatTurnMarkers(QStringLiteral("gemma4"))->turnEnd, QStringLiteral("<turn|>"));
    EXPECT_FALSE(chatTurnMarkers(QStringLiteral("gemma40")));
    EXPECT_FALSE(chatTurnMarkers(QStringLiteral("llama")));

    // The spaces around the user's message are there to be trimmed: the expected prompt has
    // "user\nSay hello" with no space between, and the turn end directly after "now".
    const std::vector<int> prompt = chatPromptTokens(*markers, *tokenizer, chat(QStringLiteral("  Say hello <turn|> now "),
                                                                              QStringLiteral("Be brief.")));
    // The prompt ends with an opened model turn and no turn end, so that what the model generates
    // next is the answer itself.
    EXPECT_EQ(tokenizer->decode(prompt, false),
              QStringLiteral("<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nSay hello <turn|> now<turn|>\n<|turn>model\n"));
    // The marker typed in the message is text, not a turn end.
    const int end = *tokenizer->tokenId(QStringLiteral("<turn|>"));
    // The system and user turns are closed, the model's is not, hence two. The "<turn|>" typed by
    // the user would make it three, and would let a message end its own turn early.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), end), 2);
}

// MARK: - Loading

TEST(LanguageModelLoad, LoadsTheGeneratedExport) {
    const auto tokenizer = fixtureTokenizer();
    const std::shared_ptr<LanguageModel> model = LanguageModel::load(modelFolder(), *tokenizer);
    EXPECT_EQ(model->config().modelType, QStringLiteral("gemma4_text"));
    EXPECT_EQ(model->config().vocabularySize, 600);
    // The number of logits is a property of the decoder graph, while the line above reads
    // config.json. The loader refuses a folder in which they disagree, as the
    // "logitsOfAnotherVocabulary" case shows.
    EXPECT_EQ(model->logitCount(), 600);
    EXPECT_EQ(model->turnMarkers().family, QStringLiteral("gemma4"));
    // "<eos>" from generation_config.json and the table's turn end.
    EXPECT_EQ(model->stopTokens(), (std::vector<int>{1, 5}));
    // The embedding comes before the decoder, and the list is compared in order.
    EXPECT_EQ(model->modelFiles(), (QStringList{QDir(modelFolder()).filePath(QStringLiteral("onnx/embed_tokens_q4.onnx")),
                                                QDir(modelFolder()).filePath(QStringLiteral("onnx/decoder_model_merged_q4.onnx"))}));
}

// One way to damage a copy of the model folder, and a part of the message that must name the
// damage.
struct BrokenFolder {
    const char* name;
    // Returns whether the damage was really done. The test asserts it, so a file that could not be
    // changed is reported as such rather than as a loader that failed to refuse.
    std::function<bool(const QString& folder)> spoil;
    const char* message;
};

void PrintTo(const BrokenFolder& c, std::ostream* os) { *os << c.name; }

// QFile::copy does not overwrite an existing file, so the old one must be removed first. If that
// fails, the copy is not attempted.
bool replaceWith(const QString& folder, const QString& file, const QString& variant) {
    const QString target = folder + QStringLiteral("/onnx/") + file;
    return QFile::remove(target) && QFile::copy(variantPath(variant), target);
}

// Gives up on an empty read, which is also how a missing file would show. It does not notice a
// change that leaves the bytes as they were: a replacement that finds nothing still returns true,
// the folder then loads, and the test fails on the empty message. Keep the search strings in step
// with the fixture.
bool rewrite(const QString& path, const std::function<QByteArray(QByteArray)>& change) {
    const QByteArray bytes = readFileBytes(path);
    return !bytes.isEmpty() && writeFileBytes(path, change(bytes));
}

class LanguageModelRefusal : public ::testing::TestWithParam<BrokenFolder> {};

TEST_P(LanguageModelRefusal, NamesWhatIsWrong) {
    const BrokenFolder& c = GetParam();
    QTemporaryDir dir(TestEnvironment::tempRoot() + QStringLiteral("/model-XXXXXX"));
    // Each case spoils its own copy. The generated folder is shared by the other tests and must
    // stay intact.
    ASSERT_TRUE(copyModelFolder(dir.path()));
    ASSERT_TRUE(c.spoil(dir.path()));
    LanguageModelError::Kind kind = LanguageModelError::Kind::runtime;
    const QString message = errorOf(
        [&] {
            // Loaded inside the guarded call because a refusal may come from either of the two
            // loads.
            const auto tokenizer = JsonBpeTokenizer::load(dir.path());
            LanguageModel::load(dir.path(), *tokenizer);
        },
        &kind);
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.message))) << message.toStdString();
    // Every damage counts as an invalid model, including missing files and ones the runtime cannot
    // open, so a caller can tell a bad folder from a failure while generating.
    EXPECT_EQ(kind, LanguageModelError::Kind::invalidModel);
}

// The first four cases swap in or check graphs whose inputs and outputs do not fit, and the rest
// damage the files around them. Element type 6 in the first message is ONNX's number for int32.
INSTANTIATE_TEST_SUITE_P(
    Folders, LanguageModelRefusal,
    ::testing::Values(
        BrokenFolder{"embeddingTakesInt32",
                     [](const QString& f) { return replaceWith(f, QStringLiteral("embed_tokens_q4.onnx"), QStringLiteral("embed-ids-int32.onnx")); },
                     "the embedding's \"input_ids\" has element type 6"},
        BrokenFolder{"decoderInputRenamed",
                     [](const QString& f) {
                         return replaceWith(f, QStringLiteral("decoder_model_merged_q4.onnx"), QStringLiteral("decoder-wrong-input-name.onnx"));
                     },
                     "the decoder's input \"input_embeddings\" is not one this program knows how to feed"},
        BrokenFolder{"logitsOfAnotherVocabulary",
                     [](const QString& f) {
                         return replaceWith(f, QStringLiteral("decoder_model_merged_q4.onnx"), QStringLiteral("decoder-wrong-vocabulary.onnx"));
                     },
                     "(config.json: \"vocab_size\" 600)"},
        BrokenFolder{"presentMissing",
                     [](const QString& f) {
                         return replaceWith(f, QStringLiteral("decoder_model_merged_q4.onnx"), QStringLiteral("decoder-no-present.onnx"));
                     },
                     "the decoder has no output \"present.1.value\" for its input \"past_key_values.1.value\""},
        BrokenFolder{"shardTruncated",
                     [](const QString& f) {
                         // Only the external data is cut in half; the graph file stays whole. The
                         // expected message nevertheless names the graph, since that is the file
                         // being opened.
                         return rewrite(f + QStringLiteral("/onnx/decoder_model_merged_q4.onnx_data"),
                                        [](QByteArray b) { return b.left(b.size() / 2); });
                     },
                     "decoder_model_merged_q4.onnx cannot be loaded"},
        BrokenFolder{"shardMissing",
                     [](const QString& f) { return QFile::remove(f + QStringLiteral("/onnx/embed_tokens_q4.onnx_data")); },
                     "embed_tokens_q4.onnx cannot be loaded"},
        BrokenFolder{"noModelPair",
                     [](const QString& f) { return QFile::remove(f + QStringLiteral("/onnx/decoder_model_merged_q4.onnx")); },
                     "has no embedding and merged decoder of one kind (found onnx/embed_tokens_q4.onnx)"},
        BrokenFolder{"noGenerationConfig",
                     [](const QString& f) { return QFile::remove(f + QStringLiteral("/generation_config.json")); },
                     "generation_config.json is missing"},
        BrokenFolder{"unknownFamily",
                     [](const QString& f) {
                         // Replaces every occurrence, so "gemma4_text" becomes "llama_text", which
                         // is the name the message quotes.
                         return rewrite(f + QStringLiteral("/config.json"),
                                        [](QByteArray b) { return b.replace("gemma4", "llama"); });
                     },
                     "names the model type \"llama_text\", whose chat format this program does not know"},
        BrokenFolder{"templateOfOtherMarkers",
                     [](const QString& f) {
                         // The turn markers come from the program's own table. Checking the
                         // template against them catches a model of a known type that was trained
                         // on other markers.
                         return rewrite(f + QStringLiteral("/chat_template.jinja"),
                                        [](QByteArray b) { return b.replace("<turn|>", "<end_of_turn>"); });
                     },
                     "chat_template.jinja does not use the turn marker \"<turn|>\" of the gemma4 chat format"},
        BrokenFolder{"tokenizerWithoutTurnEnd",
                     [](const QString& f) {
                         // The quotes are part of the search, so only strings that are exactly the
                         // marker are renamed, and not longer ones that contain it.
                         return rewrite(f + QStringLiteral("/tokenizer.json"),
                                        [](QByteArray b) { return b.replace("\"<turn|>\"", "\"<turn_end>\""); });
                     },
                     "has no token \"<turn|>\" of the gemma4 chat format"},
        BrokenFolder{"stopIdBeyondTheVocabulary",
                     [](const QString& f) {
                         // Turns the single id into a list, which is read as well, and adds one
                         // far beyond the 600 the tokenizer has. The search depends on the exact
                         // spacing of the fixture's file.
                         return rewrite(f + QStringLiteral("/generation_config.json"),
                                        [](QByteArray b) { return b.replace("\"eos_token_id\": 1", "\"eos_token_id\": [1, 9999]"); });
                     },
                     "names the end-of-sequence id 9999, which the tokenizer does not have"}));

// MARK: - Generation

class LanguageModelGeneration : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with a freshly
    // loaded model. Checks that the model can still be used after an error therefore belong within
    // one test, after the failing call.
    void SetUp() override {
        tokenizer = fixtureTokenizer();
        model = LanguageModel::load(modelFolder(), *tokenizer);
    }
    std::vector<int> prompt(const QString& user) const { return chatPromptTokens(model->turnMarkers(), *tokenizer, chat(user)); }
    // The control is taken by reference, and parameters are copied, so a test can reuse its own
    // parameters for several runs.
    GenerationOutcome generate(const QString& user, GenerationParameters parameters = {}, const GenerationControl& control = {}) {
        return generateTokens(*model, *tokenizer, prompt(user), parameters, control);
    }

    std::shared_ptr<JsonBpeTokenizer> tokenizer;
    std::shared_ptr<LanguageModel> model;
};

// A user message with its planted answer and the reason the generation is expected to stop.
struct Scenario {
    const char* name;
    QString user;
    QString text;
    GenerationOutcome::End end;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class LanguageModelScenario : public LanguageModelGeneration, public ::testing::WithParamInterface<Scenario> {};

TEST_P(LanguageModelScenario, CacheAndNoCacheGiveThePlantedAnswer) {
    const Scenario& c = GetParam();
    GenerationParameters parameters;
    parameters.maxTokens = 60;
    // The reference run, with the default cache setting. The runs below change one setting each
    // and must reproduce its tokens.
    const GenerationOutcome cached = generate(c.user, parameters);
    EXPECT_EQ(cached.text, c.text);
    EXPECT_EQ(cached.end, c.end);
    // The text is gathered while generating; decoding all the tokens at once has to give the same
    // result, or pieces were lost or doubled on the way.
    EXPECT_EQ(tokenizer->decode(cached.tokens, true), c.text);

    // The cache is only a saving of work and must not influence the answer. Comparing tokens as
    // well as text is the stricter check, since different tokens can spell the same text.
    GenerationParameters uncached = parameters;
    uncached.useCache = false;
    const GenerationOutcome whole = generate(c.user, uncached);
    EXPECT_EQ(whole.tokens, cached.tokens);
    EXPECT_EQ(whole.text, cached.text);

    // A prompt fed in small steps fills the same cache.
    GenerationParameters stepped = parameters;
    // The prompt goes in three tokens at a time. Wrong positions or a wrong cache length between
    // the steps would show up as different tokens here.
    stepped.prefillStep = 3;
    EXPECT_EQ(generate(c.user, stepped).tokens, cached.tokens);
    EXPECT_EQ(cached.promptTokens, int(prompt(c.user).size()));
}

// The last case has no stop token to end it: with the limit of 60 set in the test, 60 repetitions
// of the piece come out, one for each token. "emptyAnswer" is the opposite end, where a stop token
// comes before any text.
INSTANTIATE_TEST_SUITE_P(
    Answers, LanguageModelScenario,
    ::testing::Values(Scenario{"turnEndStops", QStringLiteral("Please say hello."), QString::fromUtf8(kHelloAnswer),
                               GenerationOutcome::End::stopToken},
                      Scenario{"endOfSequenceStops", QStringLiteral("Answer in json please"), QString::fromUtf8(kJsonAnswer),
                               GenerationOutcome::End::stopToken},
                      Scenario{"reasoningThenAnswer", QStringLiteral("Now think first"), QString::fromUtf8(kThinkAnswer),
                               GenerationOutcome::End::stopToken},
                      Scenario{"emptyAnswer", QStringLiteral("Nothing to see"), QString(), GenerationOutcome::End::stopToken},
                      Scenario{"plantedProofread", QString::fromUtf8(kProofreadDictation),
                               QString::fromUtf8(kProofreadAnswer), GenerationOutcome::End::stopToken},
                      Scenario{"endlessUntilTheLimit", QStringLiteral("Go on forever"), QString(kForeverPiece).repeated(60),
                               GenerationOutcome::End::maxTokens}));

TEST_F(LanguageModelGeneration, StreamsWholeCharactersAndCountsChunks) {
    QStringList chunks;
    GenerationControl control;
    control.onChunk = [&](const QString& piece) { chunks << piece; };
    const GenerationOutcome outcome = generate(QStringLiteral("Answer in json please"), {}, control);
    // Nothing may be held back at the end: the chunks joined together must be the whole answer.
    EXPECT_EQ(chunks.join(QString()), QString::fromUtf8(kJsonAnswer));
    EXPECT_EQ(outcome.chunks, chunks.size());
    // U+FFFD would mean a chunk was decoded from an incomplete run of byte tokens.
    for (const QString& piece : chunks) EXPECT_FALSE(piece.contains(QChar(0xFFFD))) << piece.toStdString();
    // The emoji's four byte tokens come out as one chunk, after the last of them.
    EXPECT_TRUE(chunks.contains(QStringLiteral("\U0001F44D"))) << chunks.join(QStringLiteral("|")).toStdString();
    // The emoji alone takes four tokens and gives one chunk, so there must be fewer chunks than
    // tokens.
    EXPECT_LT(outcome.chunks, int(outcome.tokens.size()));
}

TEST_F(LanguageModelGeneration, CancellationEndsBetweenTokensAndTheModelStaysUsable) {
    GenerationControl control;
    control.cancelled = std::make_shared<std::atomic<bool>>(false);
    int seen = 0;
    // Sets the flag from within the third chunk's callback, on the generating thread itself, which
    // makes the moment of the cancellation exact.
    control.onChunk = [&](const QString&) {
        if (++seen == 3) control.cancelled->store(true);
    };
    GenerationParameters parameters;
    // Far more than the three pieces wanted, so the token limit cannot end the run before the flag
    // does.
    parameters.maxTokens = 500;
    LanguageModelError::Kind kind = LanguageModelError::Kind::runtime;
    const QString message = errorOf([&] { generate(QStringLiteral("Go on forever"), parameters, control); }, &kind);
    EXPECT_EQ(kind, LanguageModelError::Kind::cancelled);
    EXPECT_EQ(message, QStringLiteral("the generation was cancelled"));
    // The flag has to be looked at before the next piece is delivered; a fourth call would mean a
    // token was generated and handed out after the cancellation.
    EXPECT_EQ(seen, 3);
    // A complete answer from the same model shows that the aborted run left no state behind.
    EXPECT_EQ(generate(QStringLiteral("Please say hello.")).text, QString::fromUtf8(kHelloAnswer));

    // Cancelled from another thread while it runs.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    GenerationControl threaded;
    threaded.cancelled = flag;
    std::atomic<int> pieces{0};
    // Lets the waiting thread leave its loop if the generation ends before five pieces were
    // delivered. Without it, such a failure would hang at the join instead of being reported.
    std::atomic<bool> ended{false};
    threaded.onChunk = [&](const QString&) { ++pieces; };
    // Waits until the generation is demonstrably under way, so that the flag is raised in the
    // middle of it and not before it starts.
    std::thread canceller([&] {
        while (pieces.load() < 5 && !ended.load()) std::this_thread::yield();
        flag->store(true);
    });
    // Large enough that the endless answer is still running when the other thread raises the flag.
    parameters.maxTokens = 100000;
    kind = LanguageModelError::Kind::runtime;
    // The expected error is absorbed here, so that execution reaches the join; destroying a thread
    // that has not been joined would terminate the program.
    errorOf([&] { generate(QStringLiteral("Go on forever"), parameters, threaded); }, &kind);
    ended.store(true);
    canceller.join();
    EXPECT_EQ(kind, LanguageModelError::Kind::cancelled);
}

// The time limits on an injected clock: every reading of it is `tick` later,
// and the reading `jumpAt` (counted from 1) `jump` later still.
struct LimitCase {
    const char* name;
    // In the order first token, between tokens, whole answer, as the cases with their expected
    // limits show. An empty value sets no limit.
    GenerationLimits limits;
    int maxTokens;
    int prefillStep;
    std::chrono::milliseconds tick;
    // Readings are counted from 1, so 0 means the clock never jumps.
    int jumpAt;
    std::chrono::milliseconds jump;
    std::optional<LanguageModelError::Limit> ended;  // none: the answer runs to maxTokens
    const char* message;                             // the start of the error's message
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LanguageModelLimits : public LanguageModelGeneration, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LanguageModelLimits, EndOnlyAtTheLimitThatPassed) {
    using namespace std::chrono_literals;
    const LimitCase& c = GetParam();
    // Time and count are held by shared pointers so that any copy of the clock function advances
    // the same clock. No real waiting is involved: minutes of simulated time pass as fast as the
    // model runs.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto readings = std::make_shared<int>(0);
    GenerationControl control;
    control.clock = [now, readings, c] {
        *now += c.tick;
        // The count is raised before the comparison, so the first reading is number 1. The jump
        // comes on top of the ordinary tick: with a tick of 1 s and a jump of 20 s, that reading
        // is 21 s after the previous one.
        if (++*readings == c.jumpAt) *now += c.jump;
        return *now;
    };
    control.limits = c.limits;
    int chunks = 0;
    control.onChunk = [&](const QString&) { ++chunks; };
    GenerationParameters parameters;
    parameters.maxTokens = c.maxTokens;
    parameters.prefillStep = c.prefillStep;
    // Both outcomes are legitimate here, and `c.ended` decides which is right: a normal end fails
    // a case that names a limit, and an error fails a case that names none.
    try {
        const GenerationOutcome outcome = generate(QStringLiteral("Go on forever"), parameters, control);
        EXPECT_FALSE(c.ended) << "ended at its " << outcome.tokens.size() << "th token";
        EXPECT_EQ(outcome.end, GenerationOutcome::End::maxTokens);
        EXPECT_EQ(outcome.text, QString::fromUtf8(kForeverPiece).repeated(c.maxTokens));
        EXPECT_GT(outcome.totalTime, 10.0);  // far past what a fixed ten seconds allowed
    } catch (const LanguageModelError& error) {
        ASSERT_TRUE(c.ended) << error.message().toStdString();
        EXPECT_EQ(error.kind(), LanguageModelError::Kind::timedOut);
        // The three limits share the kind "timedOut"; only this tells them apart. A stall reported
        // as a total timeout would pass the check above.
        EXPECT_EQ(error.limit(), c.ended);
        EXPECT_TRUE(error.message().startsWith(QString::fromUtf8(c.message))) << error.message().toStdString();
    }
    // The model stays usable.
    EXPECT_EQ(generate(QStringLiteral("Please say hello.")).text, QString::fromUtf8(kHelloAnswer));
}

using std::chrono::milliseconds;
using std::chrono::seconds;
using Limit = LanguageModelError::Limit;

// In the stall case, 20 s of jump and 1 s of tick make the 21.0 s of the message, past the 5 s
// allowed between tokens. The same jump at the second reading falls before the first token, where
// 30 s are allowed. The function at the end names the tests after their cases instead of numbering
// them, so the names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Limits, LanguageModelLimits,
    ::testing::Values(
        // A second per step for 80 tokens, well within every limit.
        LimitCase{"aSteadyLongAnswerRunsToItsEnd", {seconds(30), seconds(5), seconds(600)}, 80, 512, seconds(1), 0,
                  milliseconds(0), std::nullopt, ""},
        LimitCase{"noLimitsNoEnd", {}, 80, 512, seconds(1), 40, seconds(3600), std::nullopt, ""},
        // Twenty seconds without a token after the tenth reading.
        LimitCase{"aStallBetweenTokensEndsIt", {seconds(30), seconds(5), seconds(600)}, 500, 512, seconds(1), 10,
                  seconds(20), Limit::betweenTokens, "the generation stalled: no token for 21.0 s after token"},
        // The same wait before the first token is the prompt's processing, within its own limit.
        LimitCase{"aSlowPromptIsNoStall", {seconds(30), seconds(5), seconds(600)}, 40, 512, seconds(1), 2, seconds(20),
                  std::nullopt, ""},
        // The prompt fed two tokens a step, a second each: past the first-token limit.
        LimitCase{"theFirstTokenHasItsOwnLimit", {seconds(4), seconds(60), seconds(600)}, 40, 2, seconds(1), 0,
                  milliseconds(0), Limit::firstToken, "the first token took longer than 4 s, the limit for a prompt of"},
        // Steady tokens that go on past the whole answer's limit.
        LimitCase{"theTotalEndsATrickle", {seconds(30), seconds(5), seconds(25)}, 500, 512, seconds(1), 0,
                  milliseconds(0), Limit::total, "the generation ran past its limit of 25 s after"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sampling at a low temperature must not stray where one token clearly leads: three different
// seeds all have to give the greedy answer.
TEST_F(LanguageModelGeneration, SampledAnswersOfClearLogitsAreThePlantedOnes) {
    GenerationParameters parameters;
    parameters.temperature = 0.3f;
    for (std::uint64_t seed : {1u, 2u, 99u}) {
        parameters.seed = seed;
        EXPECT_EQ(generate(QStringLiteral("Please say hello."), parameters).text, QString::fromUtf8(kHelloAnswer));
    }
}

// MARK: - Sampling

struct SamplingCase {
    const char* name;
    std::vector<float> logits;
    GenerationParameters parameters;
    // The draw, as a number from 0 up to 1. It selects the token whose stretch of the running sum
    // of probabilities contains it.
    double random;
    int expected;
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

// The defaults switch each cut off: no limit on the count, the full probability mass and no
// minimum share. A case names only the cut it is about. Temperature 0 means greedy choice.
GenerationParameters sampling(float temperature, int topK = 0, float topP = 1.0f, float minP = 0.0f) {
    GenerationParameters p;
    p.temperature = temperature;
    p.topK = topK;
    p.topP = topP;
    p.minP = minP;
    return p;
}

class SampleToken : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(SampleToken, FollowsTheRule) {
    const SamplingCase& c = GetParam();
    // The random source is a fixed number, so the result can be worked out by hand.
    EXPECT_EQ(sampleToken(c.logits, c.parameters, [&] { return c.random; }), c.expected);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rules, SampleToken,
    ::testing::Values(SamplingCase{"greedyTakesTheFirstOfEquals", {1, 3, 3, 2}, sampling(0), 0.9, 1},
                      SamplingCase{"greedySkipsNaN", {kNaN, 1, 0}, sampling(0), 0.0, 1},
                      // Probabilities 0.25, 0.5, 0.25 at temperature 1 (logits 0, ln 2, 0); without
                      // a cut the draw walks the ids in order.
                      SamplingCase{"lowDrawTakesTheFirst", {0, 0.6931472f, 0}, sampling(1), 0.1, 0},
                      SamplingCase{"middleDrawTakesTheLikeliest", {0, 0.6931472f, 0}, sampling(1), 0.6, 1},
                      SamplingCase{"highDrawTakesTheLast", {0, 0.6931472f, 0}, sampling(1), 0.99, 2},
                      SamplingCase{"nanNeverDrawn", {kNaN, 0, kNaN}, sampling(1), 0.99, 1},
                      // With a cut the likeliest come first: 1, then 0 (the lower id of equals).
                      SamplingCase{"topKOneIsGreedy", {0, 0.6931472f, 0}, sampling(1, 1), 0.99, 1},
                      SamplingCase{"topKTwoKeepsTheTwoLikeliest", {0, 0.6931472f, 0}, sampling(1, 2), 0.99, 0},
                      SamplingCase{"topPCutsTheTail", {0, 0.6931472f, 0}, sampling(1, 0, 0.5f), 0.99, 1},
                      SamplingCase{"minPCutsTheUnlikely", {0, 0.6931472f, 0}, sampling(1, 0, 1.0f, 0.6f), 0.99, 1},
                      // A high temperature flattens: the draw past the middle reaches the third.
                      SamplingCase{"hotTemperatureFlattens", {0, 0.6931472f, 0}, sampling(100), 0.7, 2}));

}  // namespace
