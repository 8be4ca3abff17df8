// Whisper's byte-level BPE tokenizer over the generated model folder: the
// encodings of the reference algorithm (fixtures/make_whisper_model.py),
// decoding multi-byte characters split over tokens, special tokens, and the
// files it refuses.

#include "ml/whisper/whisper_model_config.h"
#include "ml/whisper/whisper_speech_error.h"
#include "ml/whisper/whisper_tokenizer.h"
#include "support/whisper_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace whisper_fixture;

namespace {

// Loads the generated model's tokenizer and checks encoding, decoding, special tokens and the
// errors of a damaged folder. Loading takes two steps in a fixed order: the config is read with
// the already loaded tokenizer as an argument, and its endOfText and timestampBegin then go back
// in through setSpecialRange. The tests on good input start from this helper. The refusal test
// works on copies of the files in a temporary folder and calls load directly, since the error is
// expected there.
WhisperBpeTokenizer tokenizer() {
    WhisperBpeTokenizer loaded = WhisperBpeTokenizer::load(modelFolder());
    const WhisperModelConfig config = WhisperModelConfig::read(modelFolder(), loaded);
    loaded.setSpecialRange(config.endOfText, config.timestampBegin);
    return loaded;
}

// Looks a token up by its written form in the vocabulary. A missing token fails the test but
// doesn't stop it, because ASSERT macros can't be used in a function that returns a value; the
// caller then goes on with -1.
int id(const WhisperBpeTokenizer& t, const QString& written) {
    const std::optional<int> found = t.tokenId(written);
    EXPECT_TRUE(found.has_value()) << written.toStdString();
    return found.value_or(-1);
}

}  // namespace

TEST(WhisperTokenizer, EncodesAsTheReferenceBytePairEncoding) {
    const WhisperBpeTokenizer t = tokenizer();
    QFile file(tokenizerCasesPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
    // An unreadable JSON document would give an empty array, and the loop below would pass without
    // comparing anything.
    ASSERT_GE(cases.size(), 8);
    for (const QJsonValue& value : cases) {
        const QString text = value[QStringLiteral("text")].toString();
        std::vector<int> expected;
        for (const QJsonValue& i : value[QStringLiteral("ids")].toArray()) expected.push_back(i.toInt());
        EXPECT_EQ(t.encode(text), expected) << text.toStdString();
        // Decodes the recorded ids, not the result of encode, so a fault in one direction can't
        // hide a fault in the other.
        EXPECT_EQ(t.decode(expected), text) << text.toStdString();
    }
    EXPECT_TRUE(t.encode(QString()).empty());
}

TEST(WhisperTokenizer, DecodesCharactersSplitOverTokensExactly) {
    const WhisperBpeTokenizer t = tokenizer();
    // "Ç" (C3 87) over " \xc3" and "\x87a"; "👍" (F0 9F 91 8D) over " \xf0\x9f\x91" and "\x8d".
    const std::vector<int> cedilla = t.encode(QStringLiteral(" Ça"));
    const std::vector<int> thumb = t.encode(QStringLiteral(" 👍"));
    // Both sizes are asserted because the next lines index the vectors.
    ASSERT_EQ(cedilla.size(), 2u);
    ASSERT_EQ(thumb.size(), 2u);
    const int cedillaStart = cedilla[0], cedillaEnd = cedilla[1], thumbStart = thumb[0], thumbEnd = thumb[1];
    // " Ça" is the bytes 20 C3 87 61, cut after the second: the space travels with the first half
    // of the character.
    EXPECT_EQ(t.bytes(cedillaStart), std::string(" \xc3"));
    // The literal is in two parts because a hex escape takes every hex digit that follows, and "a"
    // is one.
    EXPECT_EQ(t.bytes(cedillaEnd), std::string("\x87" "a"));
    EXPECT_EQ(t.bytes(thumbStart), std::string(" \xf0\x9f\x91"));
    EXPECT_EQ(t.bytes(thumbEnd), std::string("\x8d"));
    // Passes only if the bytes of all tokens are joined before they are read as UTF-8; decoding
    // token by token would break both characters.
    EXPECT_EQ(t.decode({cedillaStart, cedillaEnd, thumbStart, thumbEnd}), QStringLiteral(" Ça 👍"));
    // Half a character is no character: the replacement character, never a crash.
    const QString halfThumb = t.decode({thumbStart});
    // The space plus at least one replacement character. How many of them stand for the three
    // stray bytes is left open.
    ASSERT_GE(halfThumb.size(), 2);
    EXPECT_EQ(halfThumb.front(), QLatin1Char(' '));
    EXPECT_TRUE(std::all_of(halfThumb.begin() + 1, halfThumb.end(), [](QChar c) { return c == QChar(0xFFFD); }));
    // 87 is a continuation byte with no lead byte before it, so it alone is replaced and the "a"
    // after it survives.
    EXPECT_EQ(t.decode({cedillaEnd}), QChar(0xFFFD) + QStringLiteral("a"));
}

TEST(WhisperTokenizer, SpecialTokensAreLeftOutOrWritten) {
    const WhisperBpeTokenizer t = tokenizer();
    const int sot = id(t, QStringLiteral("<|startoftranscript|>"));
    const int eot = id(t, QStringLiteral("<|endoftext|>"));
    const int french = id(t, QStringLiteral("<|fr|>"));
    const int zero = id(t, QStringLiteral("<|0.00|>"));
    const int oneTwentyFour = id(t, QStringLiteral("<|1.24|>"));
    // Timestamp tokens are 0.02 seconds apart with consecutive ids: 1.24 / 0.02 = 62.
    EXPECT_EQ(oneTwentyFour, zero + 62);
    for (const int special : {sot, eot, french, zero, oneTwentyFour}) EXPECT_TRUE(t.isSpecial(special)) << special;
    // "Ġ" is how the vocabulary writes the space byte, so this is the ordinary token for " Hello".
    EXPECT_FALSE(t.isSpecial(id(t, QStringLiteral("ĠHello"))));
    EXPECT_TRUE(t.isTimestamp(zero));
    // A language token is special without being a timestamp, so the two ranges must not be mixed
    // up.
    EXPECT_FALSE(t.isTimestamp(french));

    std::vector<int> ids{sot, french, zero};
    for (const int token : t.encode(QStringLiteral(" Hello"))) ids.push_back(token);
    ids.push_back(oneTwentyFour);
    ids.push_back(eot);
    ids.push_back(999999);  // not a token: left out
    // By default the special tokens are dropped and just the text between them is left.
    EXPECT_EQ(t.decode(ids), QStringLiteral(" Hello"));
    // With false the special tokens are written out in their place, while the unknown id 999999
    // still adds nothing.
    EXPECT_EQ(t.decode(ids, false).toStdString(), "<|startoftranscript|><|fr|><|0.00|> Hello<|1.24|><|endoftext|>");
    // Special tokens written in a text are plain text to the encoder.
    EXPECT_EQ(t.decode(t.encode(QStringLiteral("<|endoftext|>"))), QStringLiteral("<|endoftext|>"));
    const std::vector<int> written = t.encode(QStringLiteral("<|endoftext|>"));
    // States directly that the text didn't turn into the control token, whose id would end a
    // transcript.
    EXPECT_EQ(std::count(written.begin(), written.end(), eot), 0);
}

TEST(WhisperTokenizer, RefusesFilesItCannotUse) {
    struct Case {
        // Shown by SCOPED_TRACE when the case fails.
        const char* name;
        // Gets the temporary copy of the model folder, never the shared one.
        std::function<void(const QDir&)> damage;
        // A part of the expected error description, not the whole text.
        const char* message;
    };
    // An ASSERT in a lambda leaves just the lambda, so the test would go on after a failed write.
    const auto write = [](const QDir& dir, const char* file, const QByteArray& contents) {
        QFile out(dir.filePath(QLatin1String(file)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(contents);
    };
    // Parses and rewrites the vocabulary, so a case changes one entry and the file stays valid
    // JSON.
    const auto editVocabulary = [](const QDir& dir, const std::function<void(QJsonObject&)>& edit) {
        QFile in(dir.filePath(QStringLiteral("vocab.json")));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QJsonObject vocabulary = QJsonDocument::fromJson(in.readAll()).object();
        // Closed before the same path is opened again for writing.
        in.close();
        edit(vocabulary);
        QFile out(dir.filePath(QStringLiteral("vocab.json")));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QJsonDocument(vocabulary).toJson());
    };
    const std::vector<Case> cases = {
        {"no vocabulary", [](const QDir& d) { QFile::remove(d.filePath(QStringLiteral("vocab.json"))); },
         "vocab.json cannot be read"},
        {"vocabulary not JSON", [&](const QDir& d) { write(d, "vocab.json", "{\"a\": "); }, "vocab.json is not JSON"},
        {"vocabulary a list", [&](const QDir& d) { write(d, "vocab.json", "[1, 2]"); }, "vocab.json is not a JSON object"},
        {"a byte without a token",
         [&](const QDir& d) { editVocabulary(d, [](QJsonObject& v) { v.remove(QStringLiteral("Ġ")); }); },
         "has no token for the byte 32"},
        {"an id twice",
         [&](const QDir& d) { editVocabulary(d, [](QJsonObject& v) { v.insert(QStringLiteral("Ġzz"), 13); }); },
         "the id 13 is given to both"},
        {"a negative id",
         [&](const QDir& d) { editVocabulary(d, [](QJsonObject& v) { v.insert(QStringLiteral("Ġzz"), -4); }); },
         "has no valid id"},
        {"no merges", [](const QDir& d) { QFile::remove(d.filePath(QStringLiteral("merges.txt"))); },
         "merges.txt cannot be read"},
        {"a merge of three", [&](const QDir& d) { write(d, "merges.txt", "#version: 0.2\nĠ H e\n"); },
         "merges.txt, line 2: not two byte-level tokens"},
        {"a merge outside the vocabulary", [&](const QDir& d) { write(d, "merges.txt", "#version: 0.2\nq z\n"); },
         "merges.txt, line 2: the merge of \"q z\" is not in vocab.json"},
        {"added tokens not JSON", [&](const QDir& d) { write(d, "added_tokens.json", "nope"); },
         "added_tokens.json is not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the damage of one from reaching the next.
        QTemporaryDir temporary;
        const QDir dir(temporary.path());
        for (const char* file : {"vocab.json", "merges.txt", "added_tokens.json"})
            ASSERT_TRUE(QFile::copy(QDir(modelFolder()).filePath(QLatin1String(file)), dir.filePath(QLatin1String(file))));
        c.damage(dir);
        try {
            WhisperBpeTokenizer::load(dir.path());
            // Reached when load didn't throw, which is the failure here.
            ADD_FAILURE() << "loaded";
        } catch (const WhisperSpeechError& error) {
            EXPECT_TRUE(error.description().contains(QString::fromUtf8(c.message))) << error.description().toStdString();
        }
    }
}
