// What the Marian translation layer needs besides a runtime: the model
// folder's settings, its tokenizer and the sentences of a text.

#include "ml/marian/marian_translation.h"

#include "ml/json_config.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// Turns a model folder into checked settings and a token table, and cuts a text into sentences
// that go to ids and back. The settings have to be read first: the tokenizer holds the ids of
// vocab.json against the vocabulary size and compares "</s>" with the end-of-sentence id. A
// sentence then passes through encode to become the source ids, and the ids a model generates
// return through decode. Between the two, the token budget of a translation is worked out from the
// number of source ids.
const QChar kWordStart(0x2581);

QJsonObject readObject(const QString& path) { return json_config::readObject<MarianTranslationError>(path); }

using json_config::isWholeNumber;

// Without a fallback the key is required; with one, a missing key takes the fallback. Both bounds
// are allowed values, which is why token ids are given the vocabulary size less one as their upper
// bound.
int integer(const QJsonObject& object, const QString& key, const QString& path, double low, double high,
            std::optional<int> fallback = std::nullopt) {
    return json_config::integer<MarianTranslationError>(object, key, path, low, high, fallback);
}

// The single tokens of a list of token sequences ([[58100]]); longer
// sequences cannot be blocked one token at a time and are left out.
std::vector<int> singleTokens(const QJsonValue& value, const QString& key, const QString& path, int vocabulary) {
    std::vector<int> tokens;
    // A missing or null list blocks nothing and is no error.
    if (value.isUndefined() || value.isNull()) return tokens;
    if (!value.isArray()) throw MarianTranslationError(QStringLiteral("%1: \"%2\" is not a list").arg(path, key));
    for (const QJsonValue& sequence : value.toArray()) {
        if (!sequence.isArray())
            throw MarianTranslationError(QStringLiteral("%1: \"%2\" is not a list of token lists").arg(path, key));
        const QJsonArray items = sequence.toArray();
        // The range is checked for longer sequences too, although they are then left out. With 100
        // tokens, [[99], [3, 4]] gives just 99, while [[3, 100]] throws.
        for (const QJsonValue& item : items)
            if (!isWholeNumber(item, 0, vocabulary - 1))
                throw MarianTranslationError(QStringLiteral("%1: \"%2\" holds a token outside the vocabulary").arg(path, key));
        if (items.size() == 1) tokens.push_back(int(items.first().toDouble()));
    }
    return tokens;
}

bool isSpace(QChar c) { return c.isSpace(); }

}  // namespace

// Reads config.json in full first, then lets generation_config.json override single values by
// passing each value already read as the fallback. A key missing from the second file therefore
// leaves the first file's value alone.
MarianModelConfig MarianModelConfig::read(const QString& folder) {
    const QDir dir(folder);
    MarianModelConfig config;
    const QString path = dir.filePath(QStringLiteral("config.json"));
    const QJsonObject model = readObject(path);
    config.modelDimension = integer(model, QStringLiteral("d_model"), path, 1, 65536);
    config.decoderLayers = integer(model, QStringLiteral("decoder_layers"), path, 1, 256);
    config.decoderHeads = integer(model, QStringLiteral("decoder_attention_heads"), path, 1, 1024);
    // Required even where "decoder_vocab_size" is given, because it serves as that key's fallback.
    const int vocabulary = integer(model, QStringLiteral("vocab_size"), path, 2, 10'000'000);
    // The decoder's own vocabulary where the two sides have different ones.
    config.vocabularySize = integer(model, QStringLiteral("decoder_vocab_size"), path, 2, 10'000'000, vocabulary);
    config.maxPositions = integer(model, QStringLiteral("max_position_embeddings"), path, 1, 1'000'000, 512);
    config.maxLength = integer(model, QStringLiteral("max_length"), path, 1, 1'000'000, 512);
    // Token ids are bounded by the decoder's vocabulary, since the row of logits has that many
    // entries: with 58101 tokens the last id is 58100.
    const double last = config.vocabularySize - 1;
    config.endOfSentence = integer(model, QStringLiteral("eos_token_id"), path, 0, last);
    config.padding = integer(model, QStringLiteral("pad_token_id"), path, 0, last);
    // The padding has to be read before this line, as it stands in for a missing start token.
    config.decoderStart = integer(model, QStringLiteral("decoder_start_token_id"), path, 0, last, config.padding);
    config.badWords = singleTokens(model.value(QStringLiteral("bad_words_ids")), QStringLiteral("bad_words_ids"), path,
                                   config.vocabularySize);
    // headDimension divides whole numbers and would silently drop a remainder: 512 over 8 heads
    // gives 64, but 512 over 7 would give 73 and lose one value. The heads are at least 1 here, so
    // the remainder is defined.
    if (config.modelDimension % config.decoderHeads != 0)
        throw MarianTranslationError(QStringLiteral("%1: \"d_model\" %2 is not a multiple of \"decoder_attention_heads\" %3")
                                         .arg(path)
                                         .arg(config.modelDimension)
                                         .arg(config.decoderHeads));

    const QString generationPath = dir.filePath(QStringLiteral("generation_config.json"));
    if (QFileInfo::exists(generationPath)) {
        const QJsonObject generation = readObject(generationPath);
        config.maxLength = integer(generation, QStringLiteral("max_length"), generationPath, 1, 1'000'000, config.maxLength);
        QJsonValue end = generation.value(QStringLiteral("eos_token_id"));
        // The end of sentence may be a list here; its first id is taken, so [0, 2] gives 0. An
        // empty list counts as a missing key.
        if (end.isArray()) end = end.toArray().isEmpty() ? QJsonValue(QJsonValue::Undefined) : end.toArray().first();
        // Wrapped in an object so that the same range check applies. Qt stores no entry for an
        // undefined value, so a missing key or an empty list falls back to the config.json id.
        QJsonObject single{{QStringLiteral("eos_token_id"), end}};
        config.endOfSentence = integer(single, QStringLiteral("eos_token_id"), generationPath, 0, last, config.endOfSentence);
        config.padding = integer(generation, QStringLiteral("pad_token_id"), generationPath, 0, last, config.padding);
        // The fallback is the start token already settled, not the new padding. If config.json
        // gives padding 5 and no start token, the start stays 5 even when this file sets the
        // padding to 7.
        config.decoderStart =
            integer(generation, QStringLiteral("decoder_start_token_id"), generationPath, 0, last, config.decoderStart);
        // Asks whether the key is present because an empty or null list here clears the tokens of
        // config.json, while a missing key keeps them.
        if (generation.contains(QStringLiteral("bad_words_ids")))
            config.badWords = singleTokens(generation.value(QStringLiteral("bad_words_ids")), QStringLiteral("bad_words_ids"),
                                           generationPath, config.vocabularySize);
    }
    return config;
}

// Fills two tables from vocab.json, piece to id for encode and id to piece for decode, and returns
// only when both agree with the settings.
MarianTokenizer MarianTokenizer::load(const QString& folder, const MarianModelConfig& config) {
    const QDir dir(folder);
    const QString tokenizerConfig = dir.filePath(QStringLiteral("tokenizer_config.json"));
    // A missing file, a missing key or a value that is not a boolean counts as one shared
    // vocabulary.
    if (QFileInfo::exists(tokenizerConfig) &&
        readObject(tokenizerConfig).value(QStringLiteral("separate_vocabs")).toBool(false))
        throw MarianTranslationError(
            QStringLiteral("%1 asks for separate source and target vocabularies, which this layer does not read")
                .arg(tokenizerConfig));

    MarianTokenizer tokenizer;
    try {
        tokenizer.source_ = SentencePieceTokenizer::load(dir.filePath(QStringLiteral("source.spm")));
        tokenizer.target_ = SentencePieceTokenizer::load(dir.filePath(QStringLiteral("target.spm")));
    } catch (const SentencePieceError& e) {
        throw MarianTranslationError(e.description());
    }

    const QString vocabPath = dir.filePath(QStringLiteral("vocab.json"));
    const QJsonObject vocabulary = readObject(vocabPath);
    if (vocabulary.isEmpty()) throw MarianTranslationError(QStringLiteral("%1 holds no pieces").arg(vocabPath));
    for (auto it = vocabulary.begin(); it != vocabulary.end(); ++it) {
        if (!isWholeNumber(it.value(), 0, 10'000'000))
            throw MarianTranslationError(QStringLiteral("%1: the id of \"%2\" is not a whole number").arg(vocabPath, it.key()));
        const int id = int(it.value().toDouble());
        // Checked before the table grows, so the vocabulary size also limits its length. With
        // 58101 tokens the id 58100 is taken and 58101 is turned down.
        if (id >= config.vocabularySize)
            throw MarianTranslationError(QStringLiteral("%1: \"%2\" has the id %3, outside the model's %4 tokens "
                                                        "(config.json \"vocab_size\")")
                                             .arg(vocabPath, it.key())
                                             .arg(id)
                                             .arg(config.vocabularySize));
        // The entries do not come in the order of their ids, so the table grows to the highest id
        // met so far. If 3 comes first, slots 0 to 2 stay empty until their pieces arrive, or for
        // good if vocab.json has none.
        if (std::size_t(id) >= tokenizer.pieces_.size()) tokenizer.pieces_.resize(std::size_t(id) + 1);
        if (!tokenizer.pieces_[std::size_t(id)].isEmpty())
            throw MarianTranslationError(QStringLiteral("%1: \"%2\" and \"%3\" have the same id %4")
                                             .arg(vocabPath, tokenizer.pieces_[std::size_t(id)], it.key())
                                             .arg(id));
        tokenizer.pieces_[std::size_t(id)] = it.key();
        tokenizer.ids_.insert(it.key(), id);
    }
    const std::optional<int> end = tokenizer.tokenId(QStringLiteral("</s>"));
    const std::optional<int> unknown = tokenizer.tokenId(QStringLiteral("<unk>"));
    if (!end || !unknown)
        throw MarianTranslationError(QStringLiteral("%1 lacks \"</s>\" or \"<unk>\"").arg(vocabPath));
    // encode closes the source with the id of "</s>", while generation stops at the configured id.
    // If the two differed, the decoder would be watched for another token than the one the
    // vocabulary calls the end.
    if (*end != config.endOfSentence)
        throw MarianTranslationError(QStringLiteral("%1 gives \"</s>\" the id %2, but the model's \"eos_token_id\" is %3")
                                         .arg(vocabPath)
                                         .arg(*end)
                                         .arg(config.endOfSentence));
    tokenizer.endOfSentence_ = *end;
    tokenizer.unknown_ = *unknown;
    tokenizer.padding_ = config.padding;
    return tokenizer;
}

// Gives nothing for a missing piece instead of the unknown id, so that encode can refuse a missing
// target token yet accept a missing source piece.
std::optional<int> MarianTokenizer::tokenId(const QString& piece) const {
    const auto found = ids_.constFind(piece);
    if (found == ids_.constEnd()) return std::nullopt;
    return found.value();
}

// With target token 7, a known piece 12, a piece the vocabulary lacks, unknown id 1 and end id 0,
// the result is 7, 12, 1, 0.
std::vector<std::int64_t> MarianTokenizer::encode(const QString& sentence, const QString& targetToken) const {
    std::vector<std::int64_t> ids;
    if (!targetToken.isEmpty()) {
        // The target token is looked up whole and never goes through the source model, which could
        // cut it into several pieces.
        const std::optional<int> token = tokenId(targetToken);
        if (!token)
            throw MarianTranslationError(
                QStringLiteral("the target-language token \"%1\" is not in the model's vocabulary").arg(targetToken));
        ids.push_back(*token);
    }
    QStringList pieces;
    try {
        pieces = source_->encodeToPieces(sentence);
    } catch (const SentencePieceError& e) {
        throw MarianTranslationError(e.description());
    }
    for (const QString& piece : pieces) ids.push_back(tokenId(piece).value_or(unknown_));
    ids.push_back(endOfSentence_);
    return ids;
}

QString MarianTokenizer::decode(const std::vector<std::int64_t>& ids) const {
    QStringList pieces;
    for (const std::int64_t id : ids) {
        // These ids are dropped before the lookup, so a padding id that vocab.json does not name
        // is skipped and does not throw.
        if (id == endOfSentence_ || id == padding_ || id == unknown_) continue;
        // The model may have more logits than vocab.json has entries, so a generated id can lie
        // past the end of the table or in a gap. The sign is tested first because the cast would
        // turn a negative id into a huge index.
        if (id < 0 || std::size_t(id) >= pieces_.size() || pieces_[std::size_t(id)].isEmpty())
            throw MarianTranslationError(QStringLiteral("the model gave the token %1, which vocab.json does not name").arg(id));
        pieces << pieces_[std::size_t(id)];
    }
    QString text;
    try {
        text = target_->decodePieces(pieces);
    } catch (const SentencePieceError& e) {
        throw MarianTranslationError(e.description());
    }
    // Word-start marks still in the text become spaces, and trimming then removes the one before
    // the first word. A result of nothing but spaces ends up empty, which the caller can test for.
    text.replace(kWordStart, QLatin1Char(' '));
    return text.trimmed();
}

// Walks the sentence boundaries and splits each stretch into its content and the spaces behind it,
// losing no character. Two spaces, "Hi.", two spaces and "Bye." give an empty text followed by two
// spaces, "Hi." followed by two spaces, and "Bye." followed by nothing. An empty text gives an
// empty list.
QList<MarianTextPiece> splitIntoSentences(const QString& text) {
    QList<MarianTextPiece> pieces;
    qsizetype start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    if (start > 0) pieces.append({QString(), text.left(start)});
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, text);
    // The search starts behind the leading spaces, which already have their own piece and would
    // otherwise be added twice.
    finder.setPosition(start);
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        // The finder answers -1 when no boundary is left; the rest of the text then forms the last
        // stretch and the loop ends.
        if (end < 0 || end > text.size()) end = text.size();
        // A boundary comes after the spaces that follow a sentence.
        qsizetype content = end;
        while (content > start && isSpace(text[content - 1])) --content;
        if (content == start) {
            if (pieces.isEmpty()) pieces.append({QString(), QString()});
            // A stretch of spaces alone, such as a blank line, joins what follows the sentence
            // before it. "A.", two line breaks and "B." thus give two pieces, the first followed
            // by both breaks.
            pieces.last().after += text.mid(start, end - start);
        } else {
            pieces.append({text.mid(start, content - start), text.mid(content, end - content)});
        }
        start = end;
    }
    return pieces;
}

// 10 source tokens may give 52. With a "max_length" of 512, 300 source tokens would give 632 and
// are held to 512. A negative count is treated as 0 and gives 32.
int MarianTranslationModel::maximumTranslationTokens(int sourceTokens, const MarianModelConfig& config) {
    return std::min(config.maxLength, 2 * std::max(sourceTokens, 0) + 32);
}

// The order is the order of preference, so moving an entry changes which pair is loaded from a
// folder that holds several. The list is built on the first call and shared by reference after
// that.
const QStringList& MarianTranslationModel::modelSuffixes() {
    static const QStringList suffixes{QString(),           QStringLiteral("_quantized"), QStringLiteral("_int8"),
                                      QStringLiteral("_uint8"), QStringLiteral("_q4"),   QStringLiteral("_fp16")};
    return suffixes;
}
