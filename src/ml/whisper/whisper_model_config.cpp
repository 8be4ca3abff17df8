/*
 * Builds a WhisperModelConfig from the two JSON files of a model folder, and finds the language
 * code of a token. The sizes in config.json are read first, because the vocabulary size bounds the
 * token ids taken from generation_config.json afterwards. Tokens the JSON does not give are looked
 * up in the tokenizer, which therefore has to be loaded before; those ids get their range check
 * near the end. A failed check throws, so a caller gets a whole config or none.
 */
#include "ml/whisper/whisper_model_config.h"

#include "ml/json_config.h"
#include "ml/whisper/whisper_speech_error.h"
#include "ml/whisper/whisper_tokenizer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace {

QJsonObject readObject(const QString& path) { return json_config::readObject<WhisperSpeechError>(path); }

using json_config::isWholeNumber;

int integer(const QJsonObject& object, const QString& key, const QString& path, double low, double high,
            std::optional<int> fallback = std::nullopt) {
    return json_config::integer<WhisperSpeechError>(object, key, path, low, high, fallback);
}

// An absent or null key gives an empty list, so a model without such a rule still loads, while one
// bad entry refuses the whole list. Order and duplicates are kept as written.
std::vector<int> tokenList(const QJsonObject& object, const QString& key, const QString& path, int vocabulary) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isArray()) throw WhisperSpeechError(QStringLiteral("%1: \"%2\" is not a list of tokens").arg(path, key));
    std::vector<int> tokens;
    for (const QJsonValue& item : value.toArray()) {
        if (!isWholeNumber(item, 0, vocabulary - 1))
            throw WhisperSpeechError(QStringLiteral("%1: \"%2\" holds a token outside the vocabulary").arg(path, key));
        tokens.push_back(int(item.toDouble()));
    }
    return tokens;
}

// "<|en|>" -> "en"; "en" stays.
QString bareName(QString token) {
    // The 4 characters dropped are the two markers: "<|en|>" has 6, so mid(2, 2) leaves "en". A
    // name with only one of the markers stays whole.
    if (token.startsWith(QLatin1String("<|")) && token.endsWith(QLatin1String("|>"))) token = token.mid(2, token.size() - 4);
    return token;
}

}  // namespace

// Searches by value, since the map is keyed by code. If two codes shared a token, the first in key
// order would win, as QMap iterates sorted.
QString WhisperModelConfig::languageOf(int token) const {
    for (auto it = languages.begin(); it != languages.end(); ++it)
        if (it.value() == token) return it.key();
    return {};
}

WhisperModelConfig WhisperModelConfig::read(const QString& folder, const WhisperBpeTokenizer& tokenizer) {
    const QDir dir(folder);
    WhisperModelConfig config;

    const QString configPath = dir.filePath(QStringLiteral("config.json"));
    const QJsonObject model = readObject(configPath);
    config.melBins = integer(model, QStringLiteral("num_mel_bins"), configPath, 1, 256);
    config.vocabularySize = integer(model, QStringLiteral("vocab_size"), configPath, 1, 1'000'000);
    config.modelDimension = integer(model, QStringLiteral("d_model"), configPath, 1, 65536);
    config.decoderLayers = integer(model, QStringLiteral("decoder_layers"), configPath, 1, 1024);
    config.decoderHeads = integer(model, QStringLiteral("decoder_attention_heads"), configPath, 1, 1024);
    config.maxTargetPositions = integer(model, QStringLiteral("max_target_positions"), configPath, 8, 65536, 448);
    config.maxSourcePositions = integer(model, QStringLiteral("max_source_positions"), configPath, 1, 65536, 1500);
    // headDimension() divides these two as integers: 1280 over 20 heads gives 64, but a remainder
    // would be dropped there without notice. The lower bound of 1 on the heads keeps this modulo
    // from dividing by zero.
    if (config.modelDimension % config.decoderHeads != 0)
        throw WhisperSpeechError(QStringLiteral("%1: \"d_model\" %2 is not a multiple of \"decoder_attention_heads\" %3")
                                     .arg(configPath)
                                     .arg(config.modelDimension)
                                     .arg(config.decoderHeads));

    const QString generationPath = dir.filePath(QStringLiteral("generation_config.json"));
    const QJsonObject generation = readObject(generationPath);
    // Ids count from 0, so a vocabulary of 51865 ends at 51864.
    const int last = config.vocabularySize - 1;
    config.startOfTranscript = integer(generation, QStringLiteral("decoder_start_token_id"), generationPath, 0, last);
    config.endOfText = integer(generation, QStringLiteral("eos_token_id"), generationPath, 0, last);
    config.noTimestamps = integer(generation, QStringLiteral("no_timestamps_token_id"), generationPath, 0, last);
    config.timestampBegin = config.noTimestamps + 1;
    // The timestamps take kTimestampCount ids in a row. With noTimestamps at 50363 they run from
    // 50364 to 51864, so a vocabulary of 51865 just fits and one of 51864 throws.
    if (config.timestampBegin + kTimestampCount > config.vocabularySize)
        throw WhisperSpeechError(QStringLiteral("%1: \"vocab_size\" %2 leaves no room for the %3 timestamps after "
                                                "\"no_timestamps_token_id\" %4 of %5")
                                     .arg(configPath)
                                     .arg(config.vocabularySize)
                                     .arg(kTimestampCount)
                                     .arg(config.noTimestamps)
                                     .arg(generationPath));
    if (generation.contains(QStringLiteral("prev_sot_token_id")))
        config.startOfPrevious = integer(generation, QStringLiteral("prev_sot_token_id"), generationPath, 0, last);
    else
        config.startOfPrevious = tokenizer.tokenId(QStringLiteral("<|startofprev|>"));
    config.noSpeech = tokenizer.tokenId(QStringLiteral("<|nospeech|>"));
    if (!config.noSpeech) config.noSpeech = tokenizer.tokenId(QStringLiteral("<|nocaptions|>"));

    const QJsonValue languages = generation.value(QStringLiteral("lang_to_id"));
    if (!languages.isUndefined() && !languages.isNull()) {
        if (!languages.isObject())
            throw WhisperSpeechError(QStringLiteral("%1: \"lang_to_id\" is not an object").arg(generationPath));
        const QJsonObject map = languages.toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!isWholeNumber(it.value(), 0, last))
                throw WhisperSpeechError(
                    QStringLiteral("%1: \"lang_to_id\" gives \"%2\" no token of the vocabulary").arg(generationPath, it.key()));
            // Keys are stored bare, so "en" and "<|en|>" would share one entry, the later
            // replacing the earlier.
            config.languages.insert(bareName(it.key()), int(it.value().toDouble()));
        }
    }
    const QJsonValue multilingual = generation.value(QStringLiteral("is_multilingual"));
    // An explicit boolean wins, so false holds even beside a filled language map; a missing flag
    // or one of another type is replaced by whether languages were found. Only an explicit true
    // can therefore fail the next check.
    config.multilingual = multilingual.isBool() ? multilingual.toBool() : !config.languages.isEmpty();
    if (config.multilingual && config.languages.isEmpty())
        throw WhisperSpeechError(QStringLiteral("%1: a multilingual model without \"lang_to_id\"").arg(generationPath));

    const QJsonValue tasks = generation.value(QStringLiteral("task_to_id"));
    // A "task_to_id" of another type counts as absent. "translate" stays optional for every model,
    // but a multilingual one cannot do without "transcribe".
    if (tasks.isObject()) {
        const QJsonObject map = tasks.toObject();
        if (map.contains(QStringLiteral("transcribe")))
            config.transcribe = integer(map, QStringLiteral("transcribe"), generationPath, 0, last);
        if (map.contains(QStringLiteral("translate")))
            config.translate = integer(map, QStringLiteral("translate"), generationPath, 0, last);
    }
    if (config.multilingual && !config.transcribe)
        throw WhisperSpeechError(QStringLiteral("%1: \"task_to_id\" has no \"transcribe\"").arg(generationPath));

    config.suppressTokens = tokenList(generation, QStringLiteral("suppress_tokens"), generationPath, config.vocabularySize);
    config.beginSuppressTokens =
        tokenList(generation, QStringLiteral("begin_suppress_tokens"), generationPath, config.vocabularySize);

    // The ids that came from the tokenizer were never compared with the vocabulary size, unlike
    // those read through integer().
    for (const std::optional<int>& token : {config.startOfPrevious, config.noSpeech})
        if (token && (*token < 0 || *token >= config.vocabularySize))
            throw WhisperSpeechError(QStringLiteral("the special tokens of %1 lie outside \"vocab_size\" of %2")
                                         .arg(folder, configPath));
    // Fewer tokens than logits is accepted, since a tokenizer's files may leave out the
    // timestamps; more would mean tokens without a logit.
    if (tokenizer.size() > config.vocabularySize)
        throw WhisperSpeechError(QStringLiteral("the tokenizer of %1 has %2 tokens, more than \"vocab_size\" %3 of %4")
                                     .arg(folder)
                                     .arg(tokenizer.size())
                                     .arg(config.vocabularySize)
                                     .arg(configPath));
    return config;
}
