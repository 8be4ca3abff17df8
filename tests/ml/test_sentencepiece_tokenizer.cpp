// The SentencePiece tokenizer over models trained here with Debian's
// spm_train: encodings against spm_encode's, decoding back, symbols of their
// own, byte fallback and the unknown piece, the reserved ids, the files it
// refuses, and calls from several threads.

#include "ml/sentencepiece_tokenizer.h"
#include "support/sentencepiece_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace {

using Kind = SentencePieceTokenizer::PieceKind;

// A fresh folder is made for every test, so models and broken files written by one test can't be
// picked up by another. A test that trains more than once gives its models different names within
// that folder.
class SentencePieceTokenizerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test trains into a folder
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path(const QString& name) const { return dir_.filePath(name); }

    // Qt replaces the XXXXXX with random characters when the fixture is constructed, and the
    // destructor removes the folder with all it holds.
    QTemporaryDir dir_{TestEnvironment::tempRoot() + QStringLiteral("/spm-XXXXXX")};
};

// Shared by the comparison with spm_encode and the thread test. A text added here has to come back
// from decoding unchanged, with the unigram, the bpe and the byte-fallback model alike.
const QStringList kTexts{
    QStringLiteral("Hello world, this is a small dictation."),
    QStringLiteral("La réunion commence à neuf heures."),
    QStringLiteral("Ça été très bien, n'est-ce pas ?"),
    QStringLiteral("Numbers like 42 appear."),
    QStringLiteral("translate the text"),
};

}  // namespace

TEST_F(SentencePieceTokenizerTest, EncodesAsSpmEncodeAndDecodesBack) {
    // The type serves both as the name of the model and as the value of --model_type, which keeps
    // the two models apart in the same folder.
    for (const QString& type : {QStringLiteral("unigram"), QStringLiteral("bpe")}) {
        const QString model = spm_fixture::train(dir_.path(), type, {QStringLiteral("--model_type=") + type});
        ASSERT_FALSE(model.isEmpty());
        const auto tokenizer = SentencePieceTokenizer::load(model);
        EXPECT_EQ(tokenizer->modelPath(), QFileInfo(model).absoluteFilePath());
        for (const QString& text : kTexts) {
            SCOPED_TRACE((type + QStringLiteral(": ") + text).toStdString());
            const std::vector<int> ids = tokenizer->encode(text);
            // The reference comes as strings for ids and pieces alike, so the ids are turned into
            // decimal text before comparing.
            QStringList written;
            for (const int id : ids) written << QString::number(id);
            EXPECT_EQ(written, spm_fixture::referenceEncoding(model, text, QStringLiteral("id")));
            const QStringList pieces = tokenizer->encodeToPieces(text);
            EXPECT_EQ(pieces, spm_fixture::referenceEncoding(model, text, QStringLiteral("piece")));
            // The loop below uses positions in pieces to index ids; with lists of different
            // lengths it could read past the end, so this check has to stop the test.
            ASSERT_EQ(pieces.size(), qsizetype(ids.size()));
            for (qsizetype i = 0; i < pieces.size(); ++i) {
                EXPECT_EQ(tokenizer->piece(ids[std::size_t(i)]), pieces[i]);
                // id() gives an optional, and an empty one never equals a number, so a piece that
                // isn't found fails here as well as one with the wrong id.
                EXPECT_EQ(tokenizer->id(pieces[i]), ids[std::size_t(i)]);
            }
            EXPECT_TRUE(pieces.first().startsWith(QStringLiteral("\u2581")));  // the word-start marker
            // The first piece carries a marker that stands for a space the text doesn't have, so
            // equality also shows that decoding drops that leading space.
            EXPECT_EQ(tokenizer->decode(ids), text);
            EXPECT_EQ(tokenizer->decodePieces(pieces), text);
        }
        EXPECT_TRUE(tokenizer->encode(QString()).empty());
        EXPECT_EQ(tokenizer->decode({}), QString());
    }
}

TEST_F(SentencePieceTokenizerTest, SymbolsOfTheirOwnAreOnePieceEach) {
    const QString model = spm_fixture::train(dir_.path(), QStringLiteral("turns"),
                                             {QStringLiteral("--user_defined_symbols=<start_of_turn>,<end_of_turn>")});
    ASSERT_FALSE(model.isEmpty());
    const auto tokenizer = SentencePieceTokenizer::load(model);
    const std::optional<int> start = tokenizer->id(QStringLiteral("<start_of_turn>"));
    const std::optional<int> end = tokenizer->id(QStringLiteral("<end_of_turn>"));
    ASSERT_TRUE(start && end);
    // The symbols count as normal and not as control pieces, which fits the decoding below: it
    // gives them back as text, while control pieces vanish from it.
    EXPECT_EQ(tokenizer->kind(*start), Kind::normal);
    const std::vector<int> ids = tokenizer->encode(QStringLiteral("<start_of_turn>Hello world<end_of_turn>"));
    // Two symbols and at least one piece for the words between them. It also makes sure that
    // back() has an element to return.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), *start), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), *end), 1);
    EXPECT_EQ(ids.back(), *end);
    EXPECT_EQ(tokenizer->decode(ids), QStringLiteral("<start_of_turn>Hello world<end_of_turn>"));
}

TEST_F(SentencePieceTokenizerTest, CharactersWithoutAPieceAreBytesOrTheUnknownPiece) {
    // The byte pieces take 256 of the 400 places, leaving 144 for the reserved ids and what is
    // learnt from the corpus.
    const QString withBytes = spm_fixture::train(dir_.path(), QStringLiteral("bytes"), {QStringLiteral("--byte_fallback=true"), QStringLiteral("--vocab_size=400")});
    const QString without = spm_fixture::train(dir_.path(), QStringLiteral("plain"));
    ASSERT_FALSE(withBytes.isEmpty());
    ASSERT_FALSE(without.isEmpty());
    const QString text = QStringLiteral("Hello 你好 👍 world");  // none of these characters is in the corpus

    const auto bytes = SentencePieceTokenizer::load(withBytes);
    const std::vector<int> byteIds = bytes->encode(text);
    // 你 and 好 are three bytes each in UTF-8, 👍 four.
    EXPECT_EQ(std::count_if(byteIds.begin(), byteIds.end(), [&](int id) { return bytes->kind(id) == Kind::byte; }), 10);
    // The first character without a piece is 你, which is E4 BD A0 in UTF-8, so the first byte
    // piece must be the one for E4. This pins the order of the bytes, which the count alone would
    // not.
    EXPECT_EQ(bytes->piece(*std::find_if(byteIds.begin(), byteIds.end(), [&](int id) { return bytes->kind(id) == Kind::byte; })),
              QStringLiteral("<0xE4>"));
    // A single byte of these characters is not valid UTF-8, so the bytes of a run have to be
    // joined before they become text.
    EXPECT_EQ(bytes->decode(byteIds), text);

    const auto plain = SentencePieceTokenizer::load(without);
    const std::vector<int> plainIds = plain->encode(text);
    ASSERT_TRUE(plain->unknownId().has_value());
    EXPECT_NE(std::find(plainIds.begin(), plainIds.end(), *plain->unknownId()), plainIds.end());
    EXPECT_EQ(plain->kind(*plain->unknownId()), Kind::unknown);
    const QString unknown = plain->decode(plainIds);
    // U+2047 is what SentencePiece writes for the unknown piece. Three characters have no piece
    // but two marks are expected: 你好 stand together and become one unknown piece, 👍 after the
    // space another.
    EXPECT_EQ(unknown.count(QChar(0x2047)), 2) << unknown.toStdString();
    EXPECT_TRUE(unknown.startsWith(QStringLiteral("Hello ")) && unknown.endsWith(QStringLiteral(" world")))
        << unknown.toStdString();
    // A piece the vocabulary lacks is none, the unknown piece itself is the unknown id.
    EXPECT_EQ(plain->id(QStringLiteral("\u2581你好")), std::nullopt);
    EXPECT_EQ(plain->id(plain->piece(*plain->unknownId())), plain->unknownId());
    // Such a piece is written as its text between the pieces that are known.
    const QStringList hello = plain->encodeToPieces(QStringLiteral("Hello"));
    const QStringList world = plain->encodeToPieces(QStringLiteral("world"));
    struct Case {
        QStringList pieces;
        QString text;
    };
    // A marker becomes a space, also inside a piece, as in the last case. At the very start it is
    // dropped, as in the second, and without one the text joins the word before it, as in the
    // third.
    const std::vector<Case> cases{
        {hello + QStringList{QStringLiteral("\u2581你好")} + world, QStringLiteral("Hello 你好 world")},
        {QStringList{QStringLiteral("\u2581你好")} + world, QStringLiteral("你好 world")},
        {hello + QStringList{QStringLiteral("你好")} + world, QStringLiteral("Hello你好 world")},
        {hello + QStringList{QStringLiteral("\u2581你\u2581好")}, QStringLiteral("Hello 你 好")},
    };
    for (const Case& c : cases) EXPECT_EQ(plain->decodePieces(c.pieces), c.text) << c.pieces.join(QLatin1Char('|')).toStdString();
}

TEST_F(SentencePieceTokenizerTest, ReservedIdsAreThoseTheModelDefines) {
    struct Case {
        const char* name;
        QStringList arguments;
        std::optional<int> unknown, begin, end, padding;
    };
    // An id of -1 switches a reserved piece off, which must show as nullopt and not as -1. The
    // second case also moves the ids around, so assuming 0, 1 and 2 for unknown, begin and end
    // would fail.
    const std::vector<Case> cases{
        {"defaults", {}, 0, 1, 2, std::nullopt},
        {"marian", {QStringLiteral("--eos_id=0"), QStringLiteral("--unk_id=1"), QStringLiteral("--bos_id=-1"),
                    QStringLiteral("--pad_id=2")},
         1, std::nullopt, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString model = spm_fixture::train(dir_.path(), QString::fromLatin1(c.name), c.arguments);
        ASSERT_FALSE(model.isEmpty());
        const auto tokenizer = SentencePieceTokenizer::load(model);
        EXPECT_EQ(tokenizer->unknownId(), c.unknown);
        EXPECT_EQ(tokenizer->beginOfSentenceId(), c.begin);
        EXPECT_EQ(tokenizer->endOfSentenceId(), c.end);
        EXPECT_EQ(tokenizer->paddingId(), c.padding);
        // This asks whether an end id exists, not whether it is nonzero: in the second case it is
        // 0 and the block still runs.
        if (c.end) {
            EXPECT_EQ(tokenizer->kind(*c.end), Kind::control);
            // Control pieces never reach the text.
            std::vector<int> ids = tokenizer->encode(QStringLiteral("Hello world"));
            ids.push_back(*c.end);
            EXPECT_EQ(tokenizer->decode(ids), QStringLiteral("Hello world"));
        }
    }
}

TEST_F(SentencePieceTokenizerTest, IdsOutsideTheVocabularyAreErrors) {
    const QString model = spm_fixture::train(dir_.path(), QStringLiteral("range"));
    ASSERT_FALSE(model.isEmpty());
    const auto tokenizer = SentencePieceTokenizer::load(model);
    const int count = tokenizer->pieceCount();
    // Makes sure that 5, used below beside the bad id, lies in the vocabulary, so that the error
    // can come only from the other one.
    ASSERT_GT(count, 50);
    // Valid ids run from 0 to count - 1, so -1 and count are the nearest ones outside; count - 1
    // is tried after the loop and must pass.
    for (const int id : {-1, count, count + 1000}) {
        SCOPED_TRACE(id);
        try {
            tokenizer->decode({5, id});
            ADD_FAILURE() << "decoded";
        } catch (const SentencePieceError& e) {
            EXPECT_TRUE(e.description().contains(QString::number(id))) << e.what();
            EXPECT_TRUE(e.description().contains(model)) << e.what();
        }
        EXPECT_THROW(tokenizer->piece(id), SentencePieceError);
        EXPECT_THROW(tokenizer->kind(id), SentencePieceError);
    }
    EXPECT_NO_THROW(tokenizer->decode({count - 1}));
}

TEST_F(SentencePieceTokenizerTest, RefusesFilesThatAreNoModel) {
    const QString model = spm_fixture::train(dir_.path(), QStringLiteral("whole"));
    ASSERT_FALSE(model.isEmpty());
    const QByteArray good = readFileBytes(model);
    // Half of the file must still be a sizeable piece of a model, or the truncated case would be
    // little more than the empty one.
    ASSERT_GT(good.size(), 100);
    struct Case {
        const char* name;
        QByteArray bytes;  // written to the file; none: no file
        // The bytes are empty for both the missing and the empty file, so this flag tells them
        // apart.
        bool write;
        const char* says;
    };
    const std::vector<Case> cases{
        {"missing", {}, false, "does not exist"},
        {"empty", QByteArray(), true, "is empty"},
        {"text", QByteArray("{\"model\": \"not a protocol buffer\"}\n"), true, "is not a SentencePiece model"},
        {"truncated", good.left(good.size() / 2), true, "is not a SentencePiece model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromLatin1(c.name) + QStringLiteral(".model"));
        if (c.write) {
            ASSERT_TRUE(writeFileBytes(file, c.bytes));
        }
        try {
            SentencePieceTokenizer::load(file);
            ADD_FAILURE() << "loaded";
        } catch (const SentencePieceError& e) {
            EXPECT_TRUE(e.description().contains(QLatin1String(c.says))) << e.what();
            EXPECT_TRUE(e.description().contains(file)) << e.what();
        }
    }
    try {
        // The folder does exist, yet it must be refused with the same words as a missing file.
        SentencePieceTokenizer::load(dir_.path());
        ADD_FAILURE() << "loaded a folder";
    } catch (const SentencePieceError& e) {
        EXPECT_TRUE(e.description().contains(QLatin1String("does not exist"))) << e.what();
    }
}

TEST_F(SentencePieceTokenizerTest, OneTokenizerServesSeveralThreads) {
    const QString model = spm_fixture::train(dir_.path(), QStringLiteral("threads"), {QStringLiteral("--byte_fallback=true"), QStringLiteral("--vocab_size=400")});
    ASSERT_FALSE(model.isEmpty());
    const auto tokenizer = SentencePieceTokenizer::load(model);
    // Filled by one thread before the others start and only read afterwards, so it needs no lock.
    std::vector<std::vector<int>> expected;
    for (const QString& text : kTexts) expected.push_back(tokenizer->encode(text));
    // The threads count mismatches instead of reporting them, which gives one failure at the end
    // rather than up to 1600 (4 threads, 200 rounds, 2 checks).
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The offset t has the threads start on different texts: in round 0 they take
                // texts 0 to 3, and in round 2 thread 3 wraps around to text 0.
                const std::size_t i = std::size_t(round + t) % std::size_t(kTexts.size());
                if (tokenizer->encode(kTexts[qsizetype(i)]) != expected[i]) ++wrong;
                if (tokenizer->decode(expected[i]) != kTexts[qsizetype(i)]) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
