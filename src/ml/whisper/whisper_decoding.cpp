/*
 * Turns recorded speech into timed text by running a Whisper encoder and decoder over consecutive
 * windows of audio. The options are first compiled into a decoding task that holds the start
 * tokens, the suppressed tokens and the limits. Each window is then encoded once and decoded token
 * by token, with repeats at higher temperatures when the result scores badly. The timestamps a
 * window yields cut its text into segments and also decide where the next window begins. Accepted
 * tokens collect in one list that can serve as the prompt of later windows, and a single random
 * generator runs through the whole recording, so the windows must be handled in order.
 */
#include "ml/whisper/whisper_decoding.h"

#include "ml/vector_math.h"
#include "ml/whisper_features.h"

#include <QByteArray>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr int kFrameCount = WhisperFeatureExtractor::kFrameCount;               // 3000 per window
constexpr int kHop = WhisperFeatureExtractor::kHopLength;                       // samples per frame
constexpr double kFrameSeconds = double(kHop) / WhisperFeatureExtractor::kSampleRate;  // 0.01
// Converts a timestamp token back to frames: the token 150 past timestampBegin stands for 300
// frames, which is 3 s.
constexpr int kFramesPerTimestamp = 2;  // 0.02 s
// A decode above this temperature no longer conditions the next window.
constexpr float kPromptResetTemperature = 0.5f;
// Sampling is reproducible: the same recording and options give the same text.
constexpr std::uint32_t kSeed = 0x5eed;

// Suppressed tokens (-inf) add nothing.
float logSumExp(const float* values, std::size_t count) {
    return float(VectorMath::logSumExp({values, count}));
}

// Which language token the options ask for; none for an English-only model.
std::optional<int> languageTokenFor(const WhisperModelConfig& config, const QString& requested) {
    QString code = requested.trimmed().toLower();
    const qsizetype cut = code.indexOf(QRegularExpression(QStringLiteral("[-_]")));
    // Drops a region or script, so "en-US" and "zh_TW" are looked up as "en" and "zh". A separator
    // in first place cuts nothing, and such a code then fails the lookup.
    if (cut > 0) code = code.left(cut);
    if (!config.multilingual) {
        // An English-only model has no language token to feed, so the request can only be
        // confirmed or refused; "en-GB" passes because it was cut to "en" above.
        if (code != QLatin1String("en"))
            throw WhisperSpeechError(QStringLiteral("the Whisper model transcribes English only, not \"%1\"").arg(requested));
        return std::nullopt;
    }
    const auto found = config.languages.constFind(code);
    if (found == config.languages.constEnd())
        throw WhisperSpeechError(QStringLiteral("the Whisper model has no language \"%1\"").arg(requested));
    return found.value();
}

}  // namespace

// Measures how repetitive a text is: a decoder caught in a loop produces text that deflates very
// well and so gets a high ratio. Empty text gives 0, which cannot exceed a positive threshold.
float whisperCompressionRatio(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty()) return 0.0f;
    // qCompress writes a 4-byte length, then the zlib stream of the default level.
    const QByteArray compressed = qCompress(bytes, -1);
    // The length prefix is not part of the zlib stream and would distort short texts. With 1000
    // bytes in and 254 out, the stream is 250 bytes and the ratio 4.0.
    const qsizetype streamSize = compressed.size() - 4;
    return streamSize > 0 ? float(double(bytes.size()) / double(streamSize)) : 0.0f;
}

// Checks the options against the model once and resolves them to plain token lists, so the
// decoding loop needs no further decisions. It throws when the model lacks a token that the
// options require. The language token must be known for a multilingual model, which is why
// transcribeWhisper may have to detect the language first.
WhisperDecodingTask whisperDecodingTask(const WhisperModelConfig& config, const WhisperBpeTokenizer& tokenizer,
                                        const WhisperSpeechOptions& options, std::optional<int> languageToken) {
    WhisperDecodingTask task;
    const int vocabulary = config.vocabularySize;
    task.timestamps = !options.withoutTimestamps;
    task.sampleLength = std::max(1, options.sampleLength);
    task.topK = options.topK;
    task.skipSpecialTokens = options.skipSpecialTokens;

    // The order is fixed: start of transcript, language, task, then the no-timestamps token, and
    // last the prefix, which the model continues as if it had written it itself.
    task.sequenceStart.push_back(config.startOfTranscript);
    if (config.multilingual) {
        if (!languageToken) throw WhisperSpeechError(QStringLiteral("no language token for a multilingual model"));
        task.sequenceStart.push_back(*languageToken);
        const std::optional<int> taskToken =
            options.task == WhisperSpeechOptions::Task::translate ? config.translate : config.transcribe;
        if (!taskToken) throw WhisperSpeechError(QStringLiteral("the Whisper model has no token for translating"));
        task.sequenceStart.push_back(*taskToken);
    } else if (options.task == WhisperSpeechOptions::Task::translate) {
        throw WhisperSpeechError(QStringLiteral("an English-only Whisper model does not translate"));
    }
    if (!task.timestamps) task.sequenceStart.push_back(config.noTimestamps);
    // At most half the context, the latest tokens, for the prompt and for the prefix.
    const std::size_t half = std::size_t(std::max(1, config.maxTargetPositions / 2 - 1));
    // Keeps the end of a long prefix. With 448 positions half is 223, so a prefix of 300 tokens
    // starts at index 77.
    const std::size_t prefixStart = options.prefixTokens.size() > half ? options.prefixTokens.size() - half : 0;
    for (std::size_t i = prefixStart; i < options.prefixTokens.size(); ++i) {
        const int token = options.prefixTokens[i];
        if (token < 0 || token >= vocabulary) throw WhisperSpeechError(QStringLiteral("prefix token %1 is not in the vocabulary").arg(token));
        task.sequenceStart.push_back(token);
    }
    for (const int token : options.promptTokens)
        if (token < 0 || token >= vocabulary) throw WhisperSpeechError(QStringLiteral("prompt token %1 is not in the vocabulary").arg(token));
    if (!options.promptTokens.empty() && !config.startOfPrevious)
        throw WhisperSpeechError(QStringLiteral("the Whisper model has no <|startofprev|> token for a prompt"));
    // Stored whole; decodeWhisperWindow shortens whatever prompt it is given to the newest tokens.
    task.prompt = options.promptTokens;

    // A flag per token merges the overlapping sources below, so that the final list is ascending
    // and free of duplicates.
    std::vector<bool> suppressed(std::size_t(vocabulary), false);
    const auto suppress = [&](int token) {
        if (token >= 0 && token < vocabulary) suppressed[std::size_t(token)] = true;
    };
    // A list in the options replaces the model's own list. An entry of -1 brings the model's list
    // back in, so {-1, 50} means the model's tokens plus token 50.
    const std::vector<int>& list = options.suppressTokens ? *options.suppressTokens : config.suppressTokens;
    for (const int token : list) {
        if (token == -1) {
            for (const int t : config.suppressTokens) suppress(t);
        } else {
            suppress(token);
        }
    }
    // Every special token but the end of text and the timestamps: the
    // start tokens, languages, tasks, <|nospeech|>, <|notimestamps|>.
    for (int token = config.endOfText + 1; token < config.timestampBegin; ++token) suppress(token);
    // Vocabularies may also hold special tokens below the end of text, which the range above does
    // not reach.
    for (int token = 0; token < std::min(config.endOfText, vocabulary); ++token)
        if (tokenizer.isSpecial(token)) suppress(token);
    const int timestampEnd = config.timestampBegin + WhisperModelConfig::kTimestampCount;
    // With timestamps, only ids past the last timestamp are blocked; without them, everything from
    // the first timestamp on is.
    for (int token = task.timestamps ? timestampEnd : config.timestampBegin; token < vocabulary; ++token) suppress(token);
    // Must come after all the suppressing: the end of text has to stay available, even if a list
    // names it, or a decode could stop only at its length limits.
    suppressed[std::size_t(config.endOfText)] = false;
    // Only ids inside the vocabulary get into this list, so the decoder loop can index with them
    // unchecked.
    for (int token = 0; token < vocabulary; ++token)
        if (suppressed[std::size_t(token)]) task.suppressed.push_back(token);

    if (options.suppressBlank) {
        task.beginSuppressed = config.beginSuppressTokens;
        // Without a list from the model, a blank and an immediate end of text are what is barred
        // as the first token.
        if (task.beginSuppressed.empty()) {
            task.beginSuppressed = tokenizer.encode(QStringLiteral(" "));
            task.beginSuppressed.push_back(config.endOfText);
        }
    }
    // Turns seconds into a count of timestamp steps: with steps of 0.02 s, 1.0 becomes 50. A
    // negative limit becomes 0, which allows only the first timestamp.
    if (options.maxInitialTimestamp)
        task.maxInitialTimestampIndex =
            std::max(0, int(std::lround(*options.maxInitialTimestamp / WhisperModelConfig::kTimePrecision)));
    return task;
}

// Feeds just the start token and compares the logits of the language tokens at the position after
// it. This overwrites the decoder's state, so a real decode must restart it, as
// decodeWhisperWindow does.
WhisperLanguageGuess detectWhisperLanguage(WhisperTextDecoder& decoder, const WhisperModelConfig& config) {
    std::vector<float> logits;
    decoder.restart();
    decoder.append({config.startOfTranscript}, {0}, logits);
    if (logits.size() != std::size_t(config.vocabularySize))
        throw WhisperSpeechError(QStringLiteral("the decoder answered %1 logits, not %2").arg(logits.size()).arg(config.vocabularySize));
    WhisperLanguageGuess guess;
    float best = kMinusInfinity;
    std::vector<float> languageLogits;
    for (auto it = config.languages.begin(); it != config.languages.end(); ++it) {
        const float value = logits[std::size_t(it.value())];
        languageLogits.push_back(value);
        // The first language is taken whatever its logit, so a model with languages always yields
        // a code. On a tie the earlier one in iteration order stays.
        if (guess.code.isEmpty() || value > best) {
            best = value;
            guess.code = it.key();
        }
    }
    // The probability is relative to the languages alone, not to the whole vocabulary. For two
    // languages with logits 2 and 0 it is e^2 / (e^2 + 1), about 0.88.
    const float total = logSumExp(languageLogits.data(), languageLogits.size());
    // When every language logit is minus infinity, the difference would be NaN, hence the 0.
    guess.probability = total == kMinusInfinity ? 0.0f : float(std::exp(double(best) - total));
    return guess;
}

namespace {

// The timestamp rules of Whisper on the logits of the next token.
void applyTimestampRules(std::vector<float>& logits, const std::vector<int>& sampled, const WhisperModelConfig& config,
                         const WhisperDecodingTask& task) {
    const int begin = config.timestampBegin;
    const auto suppressRange = [&](int from, int to) {
        from = std::max(from, 0);
        to = std::min(to, int(logits.size()));
        for (int t = from; t < to; ++t) logits[std::size_t(t)] = kMinusInfinity;
    };
    const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= begin;
    // A sequence shorter than two tokens counts as having a timestamp before it. The opening
    // timestamp therefore acts like a closed pair and must be followed by text.
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= begin;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp) {
            suppressRange(begin, int(logits.size()));  // a pair is closed: text next
        } else {
            // Stops below the end of text, so after text and one timestamp the choice is between a
            // second timestamp and ending.
            suppressRange(0, config.endOfText);  // the second of a pair, or the end
        }
    }
    const auto lastTimestamp = std::find_if(sampled.rbegin(), sampled.rend(), [&](int t) { return t >= begin; });
    if (lastTimestamp != sampled.rend()) {
        // Timestamps never decrease; the second of a pair may repeat the first.
        const int lowest = lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
        // After a timestamp at 50, text and a timestamp at 100, the next may be 100 again but not
        // 99. Once text has followed a timestamp at 100, the next must be at least 101, so no
        // segment has zero length.
        suppressRange(begin, lowest);
    }
    // The first token has to be a timestamp, and the optional limit keeps it near the start of the
    // window.
    if (sampled.empty()) {
        suppressRange(0, begin);
        if (task.maxInitialTimestampIndex) suppressRange(begin + *task.maxInitialTimestampIndex + 1, int(logits.size()));
    }
    // When the timestamps together are likelier than any text token, one of them.
    const float timestamps = logSumExp(logits.data() + begin, logits.size() - std::size_t(begin));
    // Raw logits can be compared here because normalising would subtract the same amount from both
    // sides. The sum matters: the probability of a timestamp may be spread over many neighbours,
    // none of which beats the best text token alone.
    const float bestText = VectorMath::maximum({logits.data(), std::size_t(begin)});
    if (timestamps > bestText) suppressRange(0, begin);
}

// Draws a token from the softmax of the logits divided by the temperature, limited to the topK
// best if topK is positive. The temperature must be above 0, since it is a divisor; the caller
// takes the maximum directly at 0. Returns -1 when everything is suppressed.
int sampleToken(const std::vector<float>& logits, float temperature, int topK, std::mt19937& random) {
    std::vector<int> order;
    order.reserve(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i)
        if (logits[i] != kMinusInfinity) order.push_back(int(i));
    if (order.empty()) return -1;
    if (topK > 0 && std::size_t(topK) < order.size()) {
        std::partial_sort(order.begin(), order.begin() + topK, order.end(),
                          [&](int a, int b) { return logits[std::size_t(a)] > logits[std::size_t(b)]; });
        order.resize(std::size_t(topK));
    }
    float maximum = kMinusInfinity;
    for (const int t : order) maximum = std::max(maximum, logits[std::size_t(t)]);
    std::vector<double> weights;
    weights.reserve(order.size());
    // Subtracting the maximum keeps every exponent at or below 0, so a low temperature cannot
    // overflow and the best token has weight 1. Logits 2 and 1 at temperature 0.5 give weights 1
    // and about 0.135.
    for (const int t : order) weights.push_back(std::exp((double(logits[std::size_t(t)]) - maximum) / temperature));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    return order[pick(random)];
}

}  // namespace

// Decodes one window at one temperature. It restarts the decoder, feeds the prompt and start
// tokens together, and from then on feeds only the token just chosen. Restarting lets the same
// encoded window be decoded repeatedly.
WhisperDecodeResult decodeWhisperWindow(WhisperTextDecoder& decoder, const WhisperModelConfig& config,
                                        const WhisperBpeTokenizer& tokenizer, const WhisperDecodingTask& task,
                                        const std::vector<int>& prompt, float temperature, std::mt19937& random) {
    const std::size_t vocabulary = std::size_t(config.vocabularySize);
    std::vector<std::int64_t> fed;
    if (!prompt.empty()) {
        const std::size_t half = std::size_t(std::max(1, config.maxTargetPositions / 2 - 1));
        fed.push_back(*config.startOfPrevious);
        fed.insert(fed.end(), prompt.end() - std::ptrdiff_t(std::min(half, prompt.size())), prompt.end());
    }
    // Position of the start-of-transcript token. With a prompt of 5 tokens it is 6, because the
    // start-of-previous token comes first.
    const std::size_t startIndex = fed.size();
    fed.insert(fed.end(), task.sequenceStart.begin(), task.sequenceStart.end());
    // Prompt and prefix are each capped at about half the context, yet together with the start
    // tokens they can still fill it. For 448 positions, 1 + 223 + 4 + 223 is 451.
    if (fed.size() >= std::size_t(config.maxTargetPositions))
        throw WhisperSpeechError(QStringLiteral("%1 start tokens leave no room in the model's %2 positions")
                                     .arg(fed.size())
                                     .arg(config.maxTargetPositions));
    std::size_t length = fed.size();

    WhisperDecodeResult result;
    result.temperature = temperature;
    std::vector<int> sampled;
    double sumLogProbability = 0.0;
    std::vector<float> logits;
    std::vector<float> row(vocabulary);
    // The first step needs two rows of logits: the one at the start-of-transcript token for the
    // no-speech probability, and the last one for the next token. They coincide when there is a
    // single start token.
    std::vector<std::size_t> rows{startIndex};
    if (fed.size() - 1 != startIndex) rows.push_back(fed.size() - 1);

    decoder.restart();
    for (int step = 0; step < task.sampleLength; ++step) {
        decoder.append(fed, rows, logits);
        if (logits.size() != rows.size() * vocabulary)
            throw WhisperSpeechError(QStringLiteral("the decoder answered %1 logits for %2 rows of %3")
                                         .arg(logits.size())
                                         .arg(rows.size())
                                         .arg(vocabulary));
        // Read from the untouched logits, before suppression removes special tokens from the
        // choice.
        if (step == 0 && config.noSpeech) {
            const float* start = logits.data();
            const float total = logSumExp(start, vocabulary);
            result.noSpeechProbability = float(std::exp(double(start[std::size_t(*config.noSpeech)]) - total));
        }
        // The last row is the one that predicts the next token, whether one or two rows were asked
        // for.
        std::copy(logits.end() - std::ptrdiff_t(vocabulary), logits.end(), row.begin());
        for (const int t : task.suppressed) row[std::size_t(t)] = kMinusInfinity;
        if (sampled.empty())
            for (const int t : task.beginSuppressed)
                if (t >= 0 && std::size_t(t) < vocabulary) row[std::size_t(t)] = kMinusInfinity;
        // Runs after the suppression, so that its comparison of timestamps with text counts only
        // tokens that can still be chosen.
        if (task.timestamps) applyTimestampRules(row, sampled, config, task);

        const float total = logSumExp(row.data(), vocabulary);
        int next = -1;
        if (total != kMinusInfinity) {
            next = temperature > 0.0f ? sampleToken(row, temperature, task.topK, random)
                                      : int(VectorMath::indexOfMaximum(row));
        }
        // Nothing left to sample ends the text.
        if (next < 0) next = config.endOfText;
        // Normalised over the tokens still allowed and without the temperature, so the scores of
        // decodes at different temperatures can be compared with the same thresholds.
        const float logProbability = total == kMinusInfinity ? 0.0f : row[std::size_t(next)] - total;
        sumLogProbability += logProbability;
        if (step == 0) result.firstTokenLogProbability = logProbability;
        if (next == config.endOfText) break;
        sampled.push_back(next);
        ++length;
        // The newest token is kept but not fed, as there is no position left for it.
        if (length > std::size_t(config.maxTargetPositions)) break;
        fed.assign(1, next);
        rows.assign(1, 0);
    }

    result.tokens = sampled;
    // The added 1 stands for the end of text, whose probability is in the sum too. Three tokens
    // and the end with a sum of -2.0 average -0.5. It also avoids dividing by 0 for an empty
    // result.
    result.averageLogProbability = float(sumLogProbability / double(sampled.size() + 1));
    result.text = tokenizer.decode(sampled, true);
    result.compressionRatio = whisperCompressionRatio(result.text);
    return result;
}

namespace {

// A decode with the temperature fall-back; the number of decodes tried in `decodes`.
WhisperDecodeResult decodeWithFallback(WhisperTextDecoder& decoder, const WhisperModelConfig& config,
                                       const WhisperBpeTokenizer& tokenizer, const WhisperDecodingTask& task,
                                       const std::vector<int>& prompt, const WhisperSpeechOptions& options,
                                       std::mt19937& random, int& decodes) {
    WhisperDecodeResult result;
    decodes = 0;
    const int attempts = 1 + std::max(0, options.temperatureFallbackCount);
    for (int i = 0; i < attempts; ++i) {
        // Starting at 0 with an increment of 0.2 and five fall-backs, the attempts run at 0, 0.2,
        // 0.4, 0.6, 0.8 and 1.0.
        const float temperature =
            std::min(1.0f, std::max(0.0f, options.temperature + float(i) * options.temperatureIncrement));
        // Happens when the increment is 0 or the cap of 1.0 was already reached.
        if (i > 0 && temperature <= result.temperature) break;  // no higher temperature left
        // Replaces the earlier attempt. If all attempts fail the thresholds, the last one is
        // returned, not the best one.
        result = decodeWhisperWindow(decoder, config, tokenizer, task, prompt, temperature, random);
        ++decodes;
        bool fallBack = false;
        if (options.compressionRatioThreshold && result.compressionRatio > *options.compressionRatioThreshold)
            fallBack = true;
        if (options.logProbThreshold && result.averageLogProbability < *options.logProbThreshold) fallBack = true;
        if (options.firstTokenLogProbThreshold && result.firstTokenLogProbability < *options.firstTokenLogProbThreshold)
            fallBack = true;
        // Silence: a low probability is no reason to try again.
        if (options.noSpeechThreshold && result.noSpeechProbability > *options.noSpeechThreshold &&
            options.logProbThreshold && result.averageLogProbability < *options.logProbThreshold)
            fallBack = false;
        if (!fallBack) break;
    }
    return result;
}

}  // namespace

// Walks through the recording with `seek`, counted in frames, as the only position. Each pass
// reads at most one window, encodes and decodes it, turns the tokens into segments, and moves on
// by the whole window or only to the last complete timestamp pair.
WhisperSpeechTranscript transcribeWhisper(WhisperAudioEncoder& encoder, const WhisperModelConfig& config,
                                          const WhisperBpeTokenizer& tokenizer, const WhisperAudio& audio,
                                          const WhisperSpeechOptions& options) {
    WhisperSpeechTranscript transcript;
    std::optional<int> languageToken;
    if (options.language) {
        languageToken = languageTokenFor(config, *options.language);
        transcript.language = languageToken ? config.languageOf(*languageToken) : QStringLiteral("en");
    } else if (!config.multilingual) {
        transcript.language = QStringLiteral("en");
    }
    if (options.temperature < 0.0f || options.temperatureIncrement < 0.0f)
        throw WhisperSpeechError(QStringLiteral("negative decoding temperatures"));

    // Samples past the last whole frame are left out. Audio shorter than one frame gives 0, so the
    // loop never runs and the division for the progress is never by 0.
    const std::size_t contentFrames = audio.size / std::size_t(kHop);
    std::optional<WhisperDecodingTask> task;
    // Stays unset for a multilingual model without a requested language; the first window then
    // supplies it.
    if (languageToken || !config.multilingual) task = whisperDecodingTask(config, tokenizer, options, languageToken);

    std::mt19937 random(kSeed);
    // Begins with the caller's prompt, so that the first window is conditioned on it like on
    // earlier text.
    std::vector<int> allTokens = options.promptTokens;
    // Tokens before this index are no longer used as a prompt.
    std::size_t promptResetSince = 0;
    std::size_t seek = 0;
    std::vector<float> samples;  // the window's
    while (seek < contentFrames) {
        const std::size_t windowFrames = std::min(std::size_t(kFrameCount), contentFrames - seek);
        const double timeOffset = double(seek) * kFrameSeconds;
        const double windowSeconds = double(windowFrames) * kFrameSeconds;
        const std::size_t offset = seek * std::size_t(kHop);
        audio.read(offset, windowFrames * std::size_t(kHop), samples);
        if (samples.size() != windowFrames * std::size_t(kHop))
            throw WhisperSpeechError(QStringLiteral("%1 samples were read from sample %2 instead of %3")
                                         .arg(samples.size())
                                         .arg(offset)
                                         .arg(windowFrames * std::size_t(kHop)));
        const auto notFinite = std::find_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); });
        if (notFinite != samples.end())
            throw WhisperSpeechError(QStringLiteral("sample %1 is not a finite number")
                                         .arg(offset + std::size_t(notFinite - samples.begin())));
        std::unique_ptr<WhisperTextDecoder> decoder = encoder.encode(samples.data(), samples.size(), options.useCache);

        // Runs for the first window only: the detected language then holds for the whole
        // recording.
        if (!task) {
            const WhisperLanguageGuess guess = detectWhisperLanguage(*decoder, config);
            transcript.language = guess.code;
            transcript.languageProbability = guess.probability;
            task = whisperDecodingTask(config, tokenizer, options, config.languages.value(guess.code));
        }

        std::vector<int> prompt;
        if (options.conditionOnPreviousText)
            prompt.assign(allTokens.begin() + std::ptrdiff_t(promptResetSince), allTokens.end());
        else if (seek == 0)
            prompt = options.promptTokens;
        int decodes = 0;
        const WhisperDecodeResult result =
            decodeWithFallback(*decoder, config, tokenizer, *task, prompt, options, random, decodes);

        WhisperSpeechWindow window;
        window.start = timeOffset;
        window.duration = windowSeconds;
        window.tokens = result.tokens;
        window.averageLogProbability = result.averageLogProbability;
        window.noSpeechProbability = result.noSpeechProbability;
        window.compressionRatio = result.compressionRatio;
        window.firstTokenLogProbability = result.firstTokenLogProbability;
        window.temperature = result.temperature;
        window.decodes = decodes;

        // A window is silent if its no-speech probability is high, unless its average log
        // probability is good enough to vouch for the text. Without a log probability threshold,
        // the no-speech probability decides alone.
        const bool silent = options.noSpeechThreshold && result.noSpeechProbability > *options.noSpeechThreshold &&
                            !(options.logProbThreshold && result.averageLogProbability > *options.logProbThreshold);
        std::size_t advance = windowFrames;
        if (silent) {
            window.skipped = true;
        } else {
            const std::vector<int>& tokens = result.tokens;
            const int begin = config.timestampBegin;
            const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= begin; };
            // The clamp matters in a short last window: in one of 5 s, a timestamp of 29 s becomes
            // the end of the window.
            const auto timeOf = [&](int token) {
                return std::min(timeOffset + double(token - begin) * WhisperModelConfig::kTimePrecision,
                                timeOffset + windowSeconds);
            };
            const auto addSegment = [&](double start, double end, std::vector<int> segmentTokens) {
                WhisperSpeechSegment segment;
                segment.start = start;
                segment.end = std::max(start, end);
                segment.text = tokenizer.decode(segmentTokens, task->skipSpecialTokens);
                segment.tokens = std::move(segmentTokens);
                // Segments without visible text are dropped before their tokens can reach the
                // prompt of later windows. The window's own token list still has them.
                if (segment.text.trimmed().isEmpty()) return;
                allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
                window.text += segment.text;
                window.segments.push_back(std::move(segment));
            };

            // Text followed by one lone timestamp means that speech ended there, so nothing is cut
            // off at the window's edge.
            const bool singleTimestampEnding =
                tokens.size() >= 1 && isTimestamp(tokens.size() - 1) && (tokens.size() < 2 || !isTimestamp(tokens.size() - 2));
            std::vector<std::size_t> slices;  // where a pair of timestamps is split
            // Each index is that of the second timestamp of a pair, which opens the next piece.
            // For timestamp 0, text, 100, 100, text, the only slice is 3.
            for (std::size_t i = 1; i < tokens.size(); ++i)
                if (isTimestamp(i) && isTimestamp(i - 1)) slices.push_back(i);

            if (!slices.empty()) {
                // Makes the text after the last pair a segment of its own, since its closing
                // timestamp shows it to be complete.
                if (singleTimestampEnding) slices.push_back(tokens.size());
                std::size_t last = 0;
                for (const std::size_t slice : slices) {
                    std::vector<int> piece(tokens.begin() + std::ptrdiff_t(last), tokens.begin() + std::ptrdiff_t(slice));
                    const double start = isTimestamp(last) ? timeOf(piece.front()) : timeOffset;
                    const double end = isTimestamp(slice - 1) ? timeOf(piece.back()) : timeOffset + windowSeconds;
                    addSegment(start, end, std::move(piece));
                    last = slice;
                }
                if (!singleTimestampEnding) {
                    // The text past the last pair is decoded again from its timestamp.
                    const std::size_t frames = std::size_t(tokens[last - 1] - begin) * kFramesPerTimestamp;
                    // In the example with the pair at 100, the next window starts 200 frames
                    // further on and hears the unfinished text whole. A value of 0 would repeat
                    // the same window forever, and one past the window would skip audio, so both
                    // fall back to the full window.
                    if (frames > 0 && frames < windowFrames) advance = frames;
                }
            } else {
                double end = timeOffset + windowSeconds;
                const auto lastTimestamp = std::find_if(tokens.rbegin(), tokens.rend(), [&](int t) { return t >= begin; });
                // A last timestamp equal to the window's start would give a segment without
                // duration, so the window's end is used instead.
                if (lastTimestamp != tokens.rend() && *lastTimestamp != begin) end = timeOf(*lastTimestamp);
                addSegment(timeOffset, end, tokens);
            }
            // Text sampled at a high temperature is less reliable, and as a prompt it could carry
            // its errors or repetitions forward. The next prompt starts after it.
            if (result.temperature > kPromptResetTemperature) promptResetSince = allTokens.size();
        }
        transcript.windows.push_back(std::move(window));
        seek += advance;
        options.progress(double(std::min(seek, contentFrames)) / double(contentFrames));
    }
    return transcript;
}
