// Marian translation on ONNX Runtime over the generated model folders of
// fixtures/make_marian_model.py: the tokenizer against the ids the generator
// formed, the sentences of a text, the planted translations through the
// encoder, the merged decoder and its key-value cache, the translations it
// refuses, and the folders it refuses to load.

#include "ml/marian/marian_translation.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

// MURMELA_MARIAN_FIXTURES has to expand to a string literal, because it is joined with "/" at
// compile time inside QStringLiteral.
QString fixture(const QString& name) { return QStringLiteral(MURMELA_MARIAN_FIXTURES "/") + name; }

// Holds one entry for each generated model, with its name, its vocabulary size and its own list of
// cases. A file that cannot be opened is reported here and yields an empty array, so the loops of
// the callers then run zero times.
QJsonArray cases() {
    QFile file(fixture(QStringLiteral("marian_cases.json")));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).array();
}

// toInteger keeps the full 64-bit range of an id. A value that is not an array gives an empty
// list.
std::vector<std::int64_t> idsOf(const QJsonValue& value) {
    std::vector<std::int64_t> ids;
    for (const QJsonValue& id : value.toArray()) ids.push_back(id.toInteger());
    return ids;
}

// Runs the work and hands back the description of the error it throws. An empty string means that
// nothing was thrown, so a check that the result contains some message fails for work that wrongly
// succeeds. Exceptions of other types pass through and fail the test.
QString errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const MarianTranslationError& e) {
        return e.description();
    }
    return QString();
}

}  // namespace

TEST(MarianTokenizer, FormsTheIdsOfTheMarianTokenizer) {
    for (const QJsonValue& model : cases()) {
        // The folder is the case file's model name behind a fixed prefix: the name "en_fr" would
        // give "marian_en_fr".
        const QString folder = fixture(QStringLiteral("marian_") + model[QStringLiteral("name")].toString());
        const MarianModelConfig config = MarianModelConfig::read(folder);
        const MarianTokenizer tokenizer = MarianTokenizer::load(folder, config);
        EXPECT_EQ(tokenizer.size(), model[QStringLiteral("vocabulary")].toInt());
        for (const QJsonValue& c : model[QStringLiteral("cases")].toArray()) {
            const QString source = c[QStringLiteral("source")].toString();
            SCOPED_TRACE(source.toStdString());
            EXPECT_EQ(tokenizer.encode(source), idsOf(c[QStringLiteral("source_ids")]));
            // A null translation marks a source that is there for its ids alone, so there is
            // nothing to decode for it.
            if (c[QStringLiteral("translation")].isNull()) continue;
            const QString translation = c[QStringLiteral("translation")].toString();
            std::vector<std::int64_t> target = idsOf(c[QStringLiteral("target_ids")]);
            EXPECT_EQ(tokenizer.decode(target), translation);
            // The end of sentence, the padding and the unknown token never reach the text.
            target.insert(target.begin(), config.padding);
            // Position 2 counts the padding just put in front, so the padding has to go in first.
            // Target ids a, b, c become padding, a, b, c and then padding, a, unknown, b, c: the
            // unknown token lands between two real ones. This needs at least one target id.
            target.insert(target.begin() + 2, tokenizer.unknown());
            target.push_back(config.endOfSentence);
            EXPECT_EQ(tokenizer.decode(target), translation);
        }
    }
}

// The language token goes in front of the ids of the text and leaves these unchanged. A token the
// vocabulary lacks is an error when it is asked for as the language, while unknown pieces in the
// text itself are accepted.
TEST(MarianTokenizer, PutsATargetLanguageTokenFirstAndRefusesUnknownOnes) {
    const QString folder = fixture(QStringLiteral("marian_en_fr"));
    const MarianModelConfig config = MarianModelConfig::read(folder);
    const MarianTokenizer tokenizer = MarianTokenizer::load(folder, config);
    const std::vector<std::int64_t> plain = tokenizer.encode(QStringLiteral("Hello world."));
    const std::vector<std::int64_t> marked = tokenizer.encode(QStringLiteral("Hello world."), QStringLiteral(">>fra<<"));
    // This stops the test on a mismatch, because front() and begin() + 1 below need at least one
    // id.
    ASSERT_EQ(marked.size(), plain.size() + 1);
    EXPECT_EQ(marked.front(), tokenizer.tokenId(QStringLiteral(">>fra<<")));
    EXPECT_EQ(std::vector<std::int64_t>(marked.begin() + 1, marked.end()), plain);
    // The message must quote the refused token, so that the user can see which language was asked
    // for.
    const QString error = errorOf([&] { tokenizer.encode(QStringLiteral("Hello"), QStringLiteral(">>xyz<<")); });
    EXPECT_TRUE(error.contains(QLatin1String(">>xyz<<"))) << error.toStdString();
    // Pieces the vocabulary lacks become the unknown token.
    const std::vector<std::int64_t> unknown = tokenizer.encode(QStringLiteral("Hello 你好"));
    EXPECT_NE(std::find(unknown.begin(), unknown.end(), tokenizer.unknown()), unknown.end());
    // Valid ids run from 0 to the vocabulary size less one. With the "vocab_size" of 357 that the
    // refusal table below quotes for this folder, the id tried here is 360, and decoding must
    // throw instead of skipping it.
    EXPECT_THROW(tokenizer.decode({std::int64_t(config.vocabularySize) + 3}), MarianTranslationError);
}

// A piece is a sentence and the white space that follows it. White space before the first sentence
// has no sentence to follow, so it forms a piece with an empty text.
TEST(MarianText, SplitsIntoSentencesAndKeepsWhatLiesBetween) {
    using P = MarianTextPiece;
    struct Case {
        QString text;
        QList<P> pieces;
    };
    // The rows fix the edges of the rule. Empty text gives no piece at all, while blank text gives
    // one. A line break ends a sentence even without a stop, and a run of breaks stays together in
    // one piece. The space before "?" or "!" belongs to the sentence and does not split it.
    const std::vector<Case> table{
        {QString(), {}},
        {QStringLiteral("   "), {P{QString(), QStringLiteral("   ")}}},
        {QStringLiteral("Hello world."), {P{QStringLiteral("Hello world."), QString()}}},
        {QStringLiteral("Hello world. Thank you very much."),
         {P{QStringLiteral("Hello world."), QStringLiteral(" ")}, P{QStringLiteral("Thank you very much."), QString()}}},
        {QStringLiteral("  Hello world.\n\nThank you very much.\n"),
         {P{QString(), QStringLiteral("  ")}, P{QStringLiteral("Hello world."), QStringLiteral("\n\n")},
          P{QStringLiteral("Thank you very much."), QStringLiteral("\n")}}},
        {QStringLiteral("no stop at all\nnext line"),
         {P{QStringLiteral("no stop at all"), QStringLiteral("\n")}, P{QStringLiteral("next line"), QString()}}},
        {QStringLiteral("Vraiment ? Oui ! D'accord."),
         {P{QStringLiteral("Vraiment ?"), QStringLiteral(" ")}, P{QStringLiteral("Oui !"), QStringLiteral(" ")},
          P{QStringLiteral("D'accord."), QString()}}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.text.toStdString());
        const QList<P> pieces = splitIntoSentences(c.text);
        EXPECT_EQ(pieces, c.pieces);
        // Putting the pieces back together must give the input character for character. The
        // translation depends on this to keep the layout, since it replaces the texts and leaves
        // what lies between them.
        QString joined;
        for (const P& piece : pieces) joined += piece.text + piece.after;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(MarianTranslation, TranslatesThePlantedSentencesWithAndWithoutTheCache) {
    for (const QJsonValue& model : cases()) {
        const QString folder = fixture(QStringLiteral("marian_") + model[QStringLiteral("name")].toString());
        const std::shared_ptr<MarianTranslationModel> marian = MarianTranslationModel::load(folder);
        // The model reports an absolute path even when it was given a relative one, so the
        // expected path is made absolute too.
        EXPECT_EQ(marian->folder(), QDir(folder).absolutePath());
        // The order counts: the encoder comes first and the merged decoder second.
        EXPECT_EQ(marian->modelFiles(), (QStringList{QDir(folder).absoluteFilePath(QStringLiteral("onnx/encoder_model.onnx")),
                                                      QDir(folder).absoluteFilePath(QStringLiteral("onnx/decoder_model_merged.onnx"))}));
        for (const QJsonValue& c : model[QStringLiteral("cases")].toArray()) {
            // Sources without a planted translation have no expected text to compare with.
            if (c[QStringLiteral("translation")].isNull()) continue;
            const QString source = c[QStringLiteral("source")].toString();
            SCOPED_TRACE(source.toStdString());
            EXPECT_EQ(marian->translate(source), c[QStringLiteral("translation")].toString());
            // The same text must come out with the key-value cache switched off. A mistake in
            // passing the cache from one decoder step to the next would show as a difference
            // between the two runs.
            MarianTranslationOptions uncached;
            uncached.useCache = false;
            EXPECT_EQ(marian->translate(source, uncached), c[QStringLiteral("translation")].toString());
        }
    }
}

// Sentences are translated one by one and the white space around them is copied as it stands,
// leading blanks and trailing line breaks included. Empty or blank text comes back unchanged,
// without the error that an empty translation of a real sentence raises.
TEST(MarianTranslation, TranslatesEachSentenceAndKeepsTheLayout) {
    const auto marian = MarianTranslationModel::load(fixture(QStringLiteral("marian_en_fr")));
    struct Case {
        QString text;
        QString translation;
    };
    const std::vector<Case> table{
        {QString(), QString()},
        {QStringLiteral(" \n "), QStringLiteral(" \n ")},
        {QStringLiteral("Hello world. Thank you very much."), QStringLiteral("Bonjour le monde. Merci beaucoup !")},
        {QStringLiteral("  Hello world.\n\nThe meeting starts at nine.\n"),
         QStringLiteral("  Bonjour le monde.\n\nLa réunion commence à neuf heures.\n")},
        // "<pad>", the decoder's start, is the likeliest first token here; it is never generated.
        {QStringLiteral("Thank you very much."), QStringLiteral("Merci beaucoup !")},
    };
    for (const Case& c : table) EXPECT_EQ(marian->translate(c.text), c.translation) << c.text.toStdString();
}

TEST(MarianTranslation, RefusesEmptyRunawayAndOverlongTranslations) {
    const auto marian = MarianTranslationModel::load(fixture(QStringLiteral("marian_en_fr")));
    const MarianModelConfig& config = marian->config();
    // The limit on the length of a translation depends on the number of source tokens and on the
    // configuration. Five source tokens allow 42 tokens, while 40 reach the model's 64 positions
    // and go no further.
    EXPECT_EQ(config.maxPositions, 64);
    EXPECT_EQ(MarianTranslationModel::maximumTranslationTokens(5, config), 42);
    EXPECT_EQ(MarianTranslationModel::maximumTranslationTokens(40, config), 64);

    QString overlong;
    // Forty rounds of two words make 80 words without a stop or a line break, so the splitter
    // leaves them as one sentence that is too long for the model.
    for (int i = 0; i < 40; ++i) overlong += QStringLiteral("Hello world ");
    // The text ends in a space, which the splitter treats as layout. Trimming it first makes this
    // count the one the error message has to name.
    const int overlongTokens = int(marian->tokenizer().encode(overlong.trimmed()).size());
    // If the fixture's tokenizer ever formed 64 tokens or fewer here, the case would no longer
    // test the limit, so the test stops.
    ASSERT_GT(overlongTokens, 64);
    struct Case {
        QString text;
        QString says;
    };
    // Each row pairs a text with a part of the message it must cause. The token limit in the
    // second row is worked out from the sentence's own ids, in the same way as the model does it,
    // and so follows the tokenizer when the fixture changes.
    const std::vector<Case> table{
        {QStringLiteral("Something else entirely."), QStringLiteral("gave no translation of \"Something else entirely.\"")},
        {QStringLiteral("Repeat this forever."),
         QStringLiteral("did not end the translation of \"Repeat this forever.\" within %1 tokens")
             .arg(MarianTranslationModel::maximumTranslationTokens(
                 int(marian->tokenizer().encode(QStringLiteral("Repeat this forever.")).size()), config))},
        {overlong, QStringLiteral("is %1 tokens long").arg(overlongTokens)},
        // One sentence that fails fails the whole text: nothing half-translated comes back.
        {QStringLiteral("Hello world. Something else entirely."), QStringLiteral("gave no translation")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.text.toStdString());
        const QString error = errorOf([&] { marian->translate(c.text); });
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
        // Every refusal also names the model folder, which tells the user which of several models
        // failed.
        EXPECT_TRUE(error.contains(marian->folder())) << error.toStdString();
    }
    // The model is still fine afterwards.
    EXPECT_EQ(marian->translate(QStringLiteral("Hello world.")), QStringLiteral("Bonjour le monde."));
}

// Encoder and decoder must carry the same suffix. The folder ends up with a full-precision encoder
// without its decoder and a complete quantized pair, and loading must pass over the first and take
// the second.
TEST(MarianTranslation, PrefersTheFirstSuffixPresent) {
    QTemporaryDir dir(TestEnvironment::tempRoot() + QStringLiteral("/marian-XXXXXX"));
    // The test renames model files, so it works on a copy and leaves the shared fixture as it was.
    ASSERT_TRUE(copyFolder(fixture(QStringLiteral("marian_en_fr")), dir.path()));
    const QDir onnx(dir.filePath(QStringLiteral("onnx")));
    ASSERT_TRUE(QFile::rename(onnx.filePath(QStringLiteral("encoder_model.onnx")), onnx.filePath(QStringLiteral("encoder_model_quantized.onnx"))));
    ASSERT_TRUE(QFile::rename(onnx.filePath(QStringLiteral("decoder_model_merged.onnx")),
                              onnx.filePath(QStringLiteral("decoder_model_merged_quantized.onnx"))));
    // A lone full-precision encoder is no pair.
    ASSERT_TRUE(QFile::copy(onnx.filePath(QStringLiteral("encoder_model_quantized.onnx")), onnx.filePath(QStringLiteral("encoder_model.onnx"))));
    const auto marian = MarianTranslationModel::load(dir.path());
    // value() gives an empty string for a missing entry, so a list that is too short fails the
    // check instead of reading out of range.
    EXPECT_TRUE(marian->modelFiles().value(0).endsWith(QLatin1String("encoder_model_quantized.onnx")));
    EXPECT_TRUE(marian->modelFiles().value(1).endsWith(QLatin1String("decoder_model_merged_quantized.onnx")));
    EXPECT_EQ(marian->translate(QStringLiteral("Hello world.")), QStringLiteral("Bonjour le monde."));
}

// Each case takes a working folder, makes one change to it and expects a message that names
// exactly this fault. The messages quote file names and values, so a change of their wording has
// to be followed in the table.
TEST(MarianTranslation, RefusesFoldersItCannotUse) {
    const QString variants = fixture(QStringLiteral("marian_variants"));
    struct Case {
        const char* name;
        std::function<void(const QDir&)> change;
        QString says;
    };
    // The helpers return functions that run later, after the helper itself has returned, so
    // everything they need is captured by value.
    const auto replace = [variants](const char* file, const char* variant) {
        return [=](const QDir& folder) {
            // QFile::copy does not overwrite an existing file, so the old one has to go first. A
            // failed ASSERT leaves only this function: the failure is recorded, but the calling
            // test goes on.
            ASSERT_TRUE(QFile::remove(folder.filePath(QString::fromLatin1(file))));
            ASSERT_TRUE(QFile::copy(variants + QLatin1Char('/') + QString::fromLatin1(variant), folder.filePath(QString::fromLatin1(file))));
        };
    };
    const auto write = [](const char* file, QByteArray bytes) {
        return [=](const QDir& folder) { ASSERT_TRUE(writeFileBytes(folder.filePath(QString::fromLatin1(file)), bytes)); };
    };
    const auto edit = [](const char* file, std::function<void(QJsonObject&)> change) {
        return [=](const QDir& folder) {
            const QString path = folder.filePath(QString::fromLatin1(file));
            // The whole object is read, changed and written back, so the other settings keep their
            // values and only the edited one can cause the refusal.
            QJsonObject object = QJsonDocument::fromJson(readFileBytes(path)).object();
            change(object);
            ASSERT_TRUE(writeFileBytes(path, QJsonDocument(object).toJson()));
        };
    };
    // Several rows set one file against another. The decoder with one layer lacks the inputs of
    // layer 1, counted from 0, while the configuration asks for two layers. A width of 8 cannot be
    // shared among 3 heads, since 8 divided by 3 leaves 2. The bad word 9000 lies beyond the 357
    // tokens.
    const std::vector<Case> table{
        {"no model pair", [](const QDir& f) { ASSERT_TRUE(QFile::remove(f.filePath(QStringLiteral("onnx/decoder_model_merged.onnx")))); },
         QStringLiteral("has no encoder and merged decoder of one kind (found onnx/encoder_model.onnx)")},
        {"encoder input name", replace("onnx/encoder_model.onnx", "encoder-wrong-input-name.onnx"),
         QStringLiteral("is not a Marian encoder model: unexpected input \"input_tokens\"; no input \"input_ids\"")},
        {"one layer", replace("onnx/decoder_model_merged.onnx", "decoder-one-layer.onnx"),
         QStringLiteral("no input \"past_key_values.1.decoder.key\" (config.json: 2 decoder layers)")},
        {"int32 ids", replace("onnx/decoder_model_merged.onnx", "decoder-ids-int32.onnx"), QStringLiteral("\"input_ids\" has element type 6")},
        {"vocabulary", replace("onnx/decoder_model_merged.onnx", "decoder-wrong-vocabulary.onnx"),
         QStringLiteral("\"logits\" has element type 1, shape [-1, -1, 362] (config.json: \"vocab_size\" 357)")},
        {"corrupt decoder", write("onnx/decoder_model_merged.onnx", QByteArray("\x08\x07garbage", 9)),
         QStringLiteral("the Marian decoder model")},
        {"no d_model", edit("config.json", [](QJsonObject& o) { o.remove(QStringLiteral("d_model")); }),
         QStringLiteral("config.json: \"d_model\" is missing")},
        {"heads", edit("config.json", [](QJsonObject& o) { o.insert(QStringLiteral("decoder_attention_heads"), 3); }),
         QStringLiteral("\"d_model\" 8 is not a multiple of \"decoder_attention_heads\" 3")},
        {"end of sentence", edit("generation_config.json", [](QJsonObject& o) { o.insert(QStringLiteral("eos_token_id"), 5); }),
         QStringLiteral("gives \"</s>\" the id 0, but the model's \"eos_token_id\" is 5")},
        {"bad words", edit("config.json", [](QJsonObject& o) { o.insert(QStringLiteral("bad_words_ids"), QJsonArray{QJsonArray{9000}}); }),
         QStringLiteral("config.json: \"bad_words_ids\" holds a token outside the vocabulary")},
        {"separate vocabularies", edit("tokenizer_config.json", [](QJsonObject& o) { o.insert(QStringLiteral("separate_vocabs"), true); }),
         QStringLiteral("asks for separate source and target vocabularies")},
        {"no source model", [](const QDir& f) { ASSERT_TRUE(QFile::remove(f.filePath(QStringLiteral("source.spm")))); },
         QStringLiteral("source.spm\" does not exist")},
        {"corrupt target model", write("target.spm", QByteArray("not a model")), QStringLiteral("target.spm is not a SentencePiece model")},
        {"vocabulary not JSON", write("vocab.json", QByteArray("{\"</s>\": 0,")), QStringLiteral("vocab.json is not JSON")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the changes from adding up. It is deleted at the end of
        // the round.
        QTemporaryDir dir(TestEnvironment::tempRoot() + QStringLiteral("/marian-XXXXXX"));
        ASSERT_TRUE(copyFolder(fixture(QStringLiteral("marian_en_fr")), dir.path()));
        c.change(QDir(dir.path()));
        const QString error = errorOf([&] { MarianTranslationModel::load(dir.path()); });
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
    }
    const QString missing = errorOf([] { MarianTranslationModel::load(QStringLiteral("/nonexistent/marian")); });
    EXPECT_TRUE(missing.contains(QLatin1String("the Marian model folder \"/nonexistent/marian\" does not exist"))) << missing.toStdString();
}

// The threads share a single model object and call translate at the same time, without a lock of
// their own. The loaded model must therefore keep the state of one translation apart from that of
// another.
TEST(MarianTranslation, OneModelServesSeveralThreads) {
    const auto marian = MarianTranslationModel::load(fixture(QStringLiteral("marian_en_fr")));
    const std::vector<std::pair<QString, QString>> texts{
        {QStringLiteral("Hello world."), QStringLiteral("Bonjour le monde.")},
        {QStringLiteral("The meeting starts at nine."), QStringLiteral("La réunion commence à neuf heures.")},
    };
    // The threads only count mismatches in an atomic, and the one check is made after they have
    // ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // The thread number is copied because the loop changes it while threads already run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Adding the thread number shifts the order. In round 0 the threads 0, 1 and 2
                // take the texts 0, 1 and 0, and in round 1 the texts 1, 0 and 1, so that
                // different sentences tend to run side by side.
                const auto& [text, expected] = texts[std::size_t(round + t) % texts.size()];
                if (marian->translate(text) != expected) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
