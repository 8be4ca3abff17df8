// Sentence embeddings on ONNX Runtime over the generated model folder of
// fixtures/make_sentence_embedding_model.py: the Unigram tokenizer of its
// tokenizer.json against SentencePiece's segmentation, the tokenizer
// settings it reads and those it refuses, the token vectors, and the
// folders it refuses to load.

#include "ml/embedding/sentence_embedding.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

QString fixture(const QString& name) { return QStringLiteral(MURMELA_EMBEDDING_FIXTURES "/") + name; }
QString folder() { return fixture(QStringLiteral("sentence_embedding")); }

// The expected results, stored beside the model folder: "tokenizer" pairs texts with ids, and
// "vectors" pairs texts with the mean of their token vectors.
QJsonObject cases() {
    return QJsonDocument::fromJson(readFileBytes(fixture(QStringLiteral("sentence_embedding_cases.json")))).object();
}

std::vector<std::int64_t> idsOf(const QJsonValue& value) {
    std::vector<std::int64_t> ids;
    for (const QJsonValue& id : value.toArray()) ids.push_back(id.toInteger());
    return ids;
}

// Returns the description of the error, or an empty string when the work succeeds. An empty string
// contains none of the expected reasons, so a load that wrongly succeeds fails the caller's check
// as well. Exceptions of other types pass through to the test framework.
QString errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const SentenceEmbeddingError& e) {
        return e.description();
    }
    return QString();
}

// The fixture's tokenizer.json changed by `change`, in a file of its own.
class EditedTokenizer {
public:
    // Parses a fresh copy of the fixture's file, lets the change work on the parsed root and
    // writes the result to a temporary folder. The fixture itself is never touched, so the cases
    // cannot affect one another.
    explicit EditedTokenizer(const std::function<void(QJsonObject&)>& change) {
        QJsonObject root = QJsonDocument::fromJson(readFileBytes(folder() + QStringLiteral("/tokenizer.json"))).object();
        change(root);
        path_ = dir_.filePath(QStringLiteral("tokenizer.json"));
        writeFileBytes(path_, QJsonDocument(root).toJson());
    }
    const QString& path() const { return path_; }

private:
    // Initialised before the constructor's body, which builds path_ from it. The folder is deleted
    // with this object, so a tokenizer has to be loaded while the object is alive.
    QTemporaryDir dir_{TestEnvironment::tempRoot() + QStringLiteral("/tokenizer-XXXXXX")};
    QString path_;
};

// Sets one key of one part of the file.
std::function<void(QJsonObject&)> setIn(const QString& part, const QString& key, const QJsonValue& value) {
    // Captured by value, because the returned function runs long after the arguments of setIn are
    // gone.
    return [=](QJsonObject& root) {
        // toObject returns a copy, so the changed part has to be inserted into the root again;
        // without that the edit would be lost. A null value is stored as null and does not remove
        // the key.
        QJsonObject object = root.value(part).toObject();
        object.insert(key, value);
        root.insert(part, object);
    };
}

}  // namespace

TEST(UnigramTokenizer, SegmentsAsSentencePieceDoes) {
    const UnigramTokenizer tokenizer = UnigramTokenizer::load(folder() + QStringLiteral("/tokenizer.json"));
    // The limit of 32 matches the model's own maximum, checked in the embedding test below.
    for (const QJsonValue& c : cases().value(QStringLiteral("tokenizer")).toArray()) {
        const QString text = c[QStringLiteral("text")].toString();
        EXPECT_EQ(tokenizer.encode(text, 32), idsOf(c[QStringLiteral("ids")])) << text.toStdString();
    }
    // Empty text still gets the special tokens that open and close a sequence, 0 and 2.
    const std::vector<std::int64_t> empty{0, 2};
    EXPECT_EQ(tokenizer.encode(QString()), empty);
    // Cut to the most tokens asked for, the special tokens kept.
    const std::vector<std::int64_t> whole = tokenizer.encode(QStringLiteral("The cat sleeps on the sofa."));
    // The limit includes the special tokens: of five places two go to 0 and 2, so the first three
    // text tokens remain, and the closing 2 is put after the cut instead of being cut off.
    const std::vector<std::int64_t> cut = tokenizer.encode(QStringLiteral("The cat sleeps on the sofa."), 5);
    EXPECT_EQ(cut, (std::vector<std::int64_t>{0, whole[1], whole[2], whole[3], 2}));
    // Joining the pieces and removing the separator checks only what they spell together, however
    // the word was split. The leading U+2581 marks the start of a word.
    EXPECT_EQ(tokenizer.pieces(QStringLiteral("cat")).join(QLatin1Char('|')).remove(QLatin1Char('|')), QStringLiteral("\u2581cat"));
}

TEST(UnigramTokenizer, ReadsTheSettingsOfItsFile) {
    const UnigramTokenizer plain = UnigramTokenizer::load(folder() + QStringLiteral("/tokenizer.json"));
    const QString text = QStringLiteral("The cat sleeps");
    // Ids from the unedited file, the baseline for the cases below: a setting that only says the
    // same thing in another form has to reproduce them.
    const std::vector<std::int64_t> expected = plain.encode(text);
    const auto bytePieces = [](QJsonObject& root) {
        QJsonObject model = root.value(QStringLiteral("model")).toObject();
        QJsonArray vocab = model.value(QStringLiteral("vocab")).toArray();
        // The pieces are appended, so those already in the vocabulary keep their positions. E4 BD
        // A0 are the UTF-8 bytes of 你, the character the byte fallback case encodes.
        for (const char* byte : {"<0xE4>", "<0xBD>", "<0xA0>", "<0xE5>", "<0xA5>"}) vocab.append(QJsonArray{QLatin1String(byte), -20.0});
        model.insert(QStringLiteral("vocab"), vocab);
        model.insert(QStringLiteral("byte_fallback"), true);
        root.insert(QStringLiteral("model"), model);
    };
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        QString text;
        // Receives the tokenizer loaded from the edited file and the ids it gives for the case's
        // text. The checks capture the baseline by reference, so the table has to stay within this
        // test.
        std::function<void(const UnigramTokenizer&, const std::vector<std::int64_t>&)> check;
    };
    const std::vector<Case> table{
        {"newer metaspace", setIn(QStringLiteral("pre_tokenizer"), QStringLiteral("prepend_scheme"), QStringLiteral("always")), text,
         [&](const UnigramTokenizer&, const std::vector<std::int64_t>& ids) { EXPECT_EQ(ids, expected); }},
        {"no prefix", setIn(QStringLiteral("pre_tokenizer"), QStringLiteral("prepend_scheme"), QStringLiteral("never")), text,
         [&](const UnigramTokenizer& t, const std::vector<std::int64_t>& ids) {
             // Without the prefix the first word no longer begins with U+2581, so it matches other
             // pieces and its ids differ.
             EXPECT_NE(ids, expected);
             EXPECT_FALSE(t.pieces(text).first().startsWith(QChar(0x2581)));
         }},
        {"lower case",
         [](QJsonObject& root) {
             // Replaces the whole normalizer, then compares upper-case text with what the unedited
             // tokenizer gives for the same text in lower case.
             root.insert(QStringLiteral("normalizer"), QJsonObject{{QStringLiteral("type"), QStringLiteral("Lowercase")}});
         },
         QStringLiteral("THE CAT"),
         [&](const UnigramTokenizer&, const std::vector<std::int64_t>& ids) { EXPECT_EQ(ids, plain.encode(QStringLiteral("the cat"))); }},
        {"roberta", [](QJsonObject& root) {
             // Another type of post-processor with the same special tokens, <s> as 0 and </s> as
             // 2, so the ids have to equal the baseline.
             root.insert(QStringLiteral("post_processor"),
                         QJsonObject{{QStringLiteral("type"), QStringLiteral("RobertaProcessing")},
                                     {QStringLiteral("sep"), QJsonArray{QStringLiteral("</s>"), 2}},
                                     {QStringLiteral("cls"), QJsonArray{QStringLiteral("<s>"), 0}}});
         }, text, [&](const UnigramTokenizer&, const std::vector<std::int64_t>& ids) { EXPECT_EQ(ids, expected); }},
        {"no post-processor", [](QJsonObject& root) { root.insert(QStringLiteral("post_processor"), QJsonValue()); }, text,
         [&](const UnigramTokenizer&, const std::vector<std::int64_t>& ids) {
             // With a null post-processor nothing is added around the text, which leaves the
             // baseline without its first and last id.
             EXPECT_EQ(ids, std::vector<std::int64_t>(expected.begin() + 1, expected.end() - 1));
         }},
        {"byte fallback", bytePieces, QStringLiteral("The 你 cat"),
         [&](const UnigramTokenizer& t, const std::vector<std::int64_t>& ids) {
             // The ids are looked up in the edited vocabulary because their positions depend on
             // its length. A missing piece would give an empty optional here, so the three names
             // have to match those added in bytePieces.
             const std::vector<std::int64_t> bytes{*t.tokenId(QStringLiteral("<0xE4>")), *t.tokenId(QStringLiteral("<0xBD>")),
                                                   *t.tokenId(QStringLiteral("<0xA0>"))};
             // The three bytes have to appear next to each other and in order, not just somewhere
             // among the ids.
             EXPECT_NE(std::search(ids.begin(), ids.end(), bytes.begin(), bytes.end()), ids.end());
             // 3 is the id of the unknown token. It must not appear, since each byte of 你 has a
             // piece of its own.
             EXPECT_EQ(std::find(ids.begin(), ids.end(), 3), ids.end());
             // 中 (E4 B8 AD) lacks byte pieces: the unknown token.
             const std::vector<std::int64_t> partial = t.encode(QStringLiteral("中"));
             // E4 does have a piece, but B8 and AD do not. The fallback therefore needs a piece
             // for every byte of the character, or else the unknown token appears.
             EXPECT_NE(std::find(partial.begin(), partial.end(), 3), partial.end());
         }},
        {"truncation", [](QJsonObject& root) { root.insert(QStringLiteral("truncation"), QJsonObject{{QStringLiteral("max_length"), 4}}); },
         text, [&](const UnigramTokenizer& t, const std::vector<std::int64_t>&) { EXPECT_EQ(t.truncation(), 4); }},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Kept in a variable so that the temporary file exists until the tokenizer has been read
        // from it.
        const EditedTokenizer edited(c.change);
        const UnigramTokenizer tokenizer = UnigramTokenizer::load(edited.path());
        c.check(tokenizer, tokenizer.encode(c.text));
    }
}

TEST(UnigramTokenizer, RefusesWhatItDoesNotKnow) {
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        QString says;
    };
    // Each case changes one setting, and the other parts stay valid, so the error can only come
    // from that setting. The null "unk_id" is refused because the file has no byte fallback
    // either: there would be nothing to encode an unknown character with. The bad piece is a
    // one-element array that lacks its score.
    const std::vector<Case> table{
        {"BPE model", setIn(QStringLiteral("model"), QStringLiteral("type"), QStringLiteral("BPE")),
         QStringLiteral("the model is \"BPE\", not a Unigram model")},
        {"normalizer", [](QJsonObject& root) {
             root.insert(QStringLiteral("normalizer"), QJsonObject{{QStringLiteral("type"), QStringLiteral("BertNormalizer")}});
         }, QStringLiteral("the normalizer \"BertNormalizer\" is not one this tokenizer knows")},
        {"pre-tokenizer", setIn(QStringLiteral("pre_tokenizer"), QStringLiteral("type"), QStringLiteral("ByteLevel")),
         QStringLiteral("the pre-tokenizer \"ByteLevel\" is not one this tokenizer knows")},
        {"post-processor", setIn(QStringLiteral("post_processor"), QStringLiteral("type"), QStringLiteral("ByteLevel")),
         QStringLiteral("the post-processor \"ByteLevel\" is not one this tokenizer knows")},
        {"no unknown", setIn(QStringLiteral("model"), QStringLiteral("unk_id"), QJsonValue()),
         QStringLiteral("has no valid \"unk_id\" and no byte fallback")},
        {"bad piece", setIn(QStringLiteral("model"), QStringLiteral("vocab"), QJsonArray{QJsonArray{QStringLiteral("a")}}),
         QStringLiteral("piece 0 of the Unigram model is not a [piece, score] pair")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const EditedTokenizer edited(c.change);
        const QString error = errorOf([&] { UnigramTokenizer::load(edited.path()); });
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
        // The path has to be in the message as well as the reason, so that the error names the
        // file to look at.
        EXPECT_TRUE(error.contains(edited.path())) << error.toStdString();
    }
}

TEST(SentenceEmbedding, GivesTheVectorsOfEveryToken) {
    const auto model = SentenceEmbeddingModel::load(folder());
    EXPECT_EQ(model->dimension(), 8);
    // The same 32 is passed to encode below, so that the number of ids and the number of vectors
    // are cut alike.
    EXPECT_EQ(model->maximumTokens(), 32);
    EXPECT_EQ(model->modelFile(), QDir(folder()).absoluteFilePath(QStringLiteral("onnx/model.onnx")));
    for (const QJsonValue& c : cases().value(QStringLiteral("vectors")).toArray()) {
        const QString text = c[QStringLiteral("text")].toString();
        SCOPED_TRACE(text.toStdString());
        const std::vector<std::vector<float>> vectors = model->tokenVectors(text);
        // One vector for each id, the special tokens included. This is an assertion because the
        // mean below divides by the count; encode gives at least the two special tokens, so equal
        // sizes also rule out zero.
        ASSERT_EQ(vectors.size(), model->tokenizer().encode(text, 32).size());
        const QJsonArray mean = c[QStringLiteral("mean")].toArray();
        // The fixture stores the plain mean over the tokens for each dimension, so no
        // normalisation is applied here. Comparing the means covers all the vectors without
        // storing each one.
        for (int d = 0; d < 8; ++d) {
            double sum = 0;
            for (const std::vector<float>& v : vectors) sum += v[std::size_t(d)];
            // The vectors are floats and the expected means come from JSON as doubles, so they are
            // compared with a tolerance.
            EXPECT_NEAR(sum / double(vectors.size()), mean[d].toDouble(), 1e-5);
        }
    }
}

TEST(SentenceEmbedding, RefusesFoldersItCannotUse) {
    const QString variants = fixture(QStringLiteral("sentence_embedding_variants"));
    // Returns a change that swaps the model file. It keeps only the pointer to the variant's name,
    // which is enough for the string literals passed below; the folder name is captured by value.
    const auto replace = [variants](const char* variant) {
        return [=](const QDir& f) {
            // The old model has to go first, because QFile::copy does not overwrite. A failed
            // ASSERT leaves only this lambda, not the whole test, so the case still goes on to its
            // load.
            ASSERT_TRUE(QFile::remove(f.filePath(QStringLiteral("onnx/model.onnx"))));
            ASSERT_TRUE(QFile::copy(variants + QLatin1Char('/') + QLatin1String(variant), f.filePath(QStringLiteral("onnx/model.onnx"))));
        };
    };
    // The bytes are taken as a QByteArray and copied into the returned function, so contents with
    // an explicit length, such as the nine bytes of the corrupt model, are written in full.
    const auto write = [](const char* file, QByteArray bytes) {
        return [=](const QDir& f) { ASSERT_TRUE(writeFileBytes(f.filePath(QString::fromLatin1(file)), bytes)); };
    };
    struct Case {
        const char* name;
        std::function<void(const QDir&)> change;
        QString says;
    };
    // The cases go from a missing file through wrong graphs to files that disagree. The hidden
    // size variant is a loadable graph whose output of 6 contradicts the 8 in config.json, and the
    // small vocabulary is a config that allows 10 ids for a tokenizer of 82 pieces.
    const std::vector<Case> table{
        {"no model", [](const QDir& f) { ASSERT_TRUE(QFile::remove(f.filePath(QStringLiteral("onnx/model.onnx")))); },
         QStringLiteral("has no onnx/model<suffix>.onnx")},
        {"input name", replace("model-wrong-input-name.onnx"),
         QStringLiteral("is not a sentence-embedding model: unexpected input \"input_tokens\"; no input \"input_ids\"")},
        {"hidden size", replace("model-hidden-6.onnx"),
         QStringLiteral("\"last_hidden_state\" has element type 1, shape [-1, -1, 6] (config.json: \"hidden_size\" 8)")},
        {"corrupt model", write("onnx/model.onnx", QByteArray("\x08\x07garbage", 9)), QStringLiteral("cannot be loaded")},
        {"tokenizer not JSON", write("tokenizer.json", QByteArray("{\"model\":")), QStringLiteral("tokenizer.json is not JSON")},
        {"no hidden size", write("config.json", QByteArray("{\"model_type\": \"bert\"}")),
         QStringLiteral("config.json: \"hidden_size\" is missing")},
        {"small vocabulary", write("config.json", QByteArray("{\"hidden_size\": 8, \"vocab_size\": 10}")),
         QStringLiteral("has 82 pieces, but")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new full copy, so the damage done by one change does not carry
        // over to the next.
        QTemporaryDir dir(TestEnvironment::tempRoot() + QStringLiteral("/embedding-XXXXXX"));
        ASSERT_TRUE(copyFolder(folder(), dir.path()));
        c.change(QDir(dir.path()));
        const QString error = errorOf([&] { SentenceEmbeddingModel::load(dir.path()); });
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
    }
    // Outside the table because each case there starts from an existing copy, while this path has
    // no folder at all.
    const QString missing = errorOf([] { SentenceEmbeddingModel::load(QStringLiteral("/nonexistent/embedding")); });
    EXPECT_TRUE(missing.contains(QLatin1String("does not exist"))) << missing.toStdString();
}
