/*
 * Turns a chat into token ids, reads a model folder's two configuration files, and runs the loop
 * that feeds a prompt to a model and picks an answer token by token. The ids of chatPromptTokens()
 * can go to generateTokens(), which feeds them to a sequence in steps, gives the newest logits to
 * sampleToken(), and passes the chosen id both to ChunkDecoder for text and back to the sequence
 * for the next logits. Sequence, random engine and decoder live for one call, so generations share
 * no state here except the model and tokenizer passed in.
 */
#include "ml/gemma/language_model.h"

#include "ml/vector_math.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace {

// Being noreturn, it lets callers use a value right after checking it, as the marker lookup in
// chatPromptTokens() does.
[[noreturn]] void invalid(const QString& message) { throw LanguageModelError(LanguageModelError::Kind::invalidModel, message); }

// A missing optional file reads as an empty object, so later lookups in it come out undefined. A
// file that exists but cannot be opened or parsed is an error whether required or not.
QJsonObject readObject(const QString& path, bool required) {
    QFile file(path);
    if (!file.exists()) {
        if (required) invalid(QStringLiteral("%1 is missing").arg(path));
        return QJsonObject();
    }
    if (!file.open(QIODevice::ReadOnly)) invalid(QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Both tests are needed: a top-level array such as [1] parses without error and still has no
    // keys to look up.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        invalid(QStringLiteral("%1 is not a JSON object: %2").arg(path, error.errorString()));
    return document.object();
}

// Absent and null both mean "not stated" and give none; a value that is present but unusable
// throws. 2048 and 2048.0 pass, while 0, 2048.5 and the string "2048" are refused. The bound of
// 1e9 keeps the cast within int.
std::optional<int> positiveInt(const QJsonObject& object, const char* key, const QString& path) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < 1 || number != std::floor(number) || number > 1e9)
        invalid(QStringLiteral("%1: \"%2\" is not a positive whole number").arg(path, QLatin1String(key)));
    return int(number);
}

// A token id or a list of them.
std::vector<int> tokenIds(const QJsonValue& value, const char* key, const QString& path) {
    std::vector<int> ids;
    // Unlike positiveInt(), zero is accepted, since ids count from 0. The check also runs on list
    // items, so a nested list or a string inside the list is refused.
    const auto take = [&](const QJsonValue& item) {
        const double number = item.toDouble(-1);
        if (!item.isDouble() || number < 0 || number != std::floor(number) || number > 1e9)
            invalid(QStringLiteral("%1: \"%2\" holds something that is not a token id").arg(path, QLatin1String(key)));
        ids.push_back(int(number));
    };
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray()) take(item);
    } else if (!value.isUndefined() && !value.isNull()) {
        take(value);
    }
    return ids;
}

}  // namespace

// MARK: - Turn markers

QString ChatTurnMarkers::roleName(ChatMessage::Role role) const {
    switch (role) {
    case ChatMessage::Role::system: return systemRole;
    case ChatMessage::Role::user: return userRole;
    case ChatMessage::Role::model: return modelRole;
    }
    // Reached only by a value outside the enumerators. With no default label in the switch,
    // compilers can warn when a new role is left unhandled.
    return userRole;
}

const QList<ChatTurnMarkers>& chatTurnMarkerTable() {
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid for callers.
    static const QList<ChatTurnMarkers> table = {
        // Gemma 4: <bos><|turn>system\n...<turn|>\n<|turn>user\n...<turn|>\n<|turn>model\n
        {QStringLiteral("gemma4"), QStringLiteral("<bos>"), QStringLiteral("<|turn>"), QStringLiteral("<turn|>"),
         QStringLiteral("system"), QStringLiteral("user"), QStringLiteral("model")},
    };
    return table;
}

std::optional<ChatTurnMarkers> chatTurnMarkers(const QString& modelType) {
    for (const ChatTurnMarkers& row : chatTurnMarkerTable()) {
        // The underscore keeps a longer name from matching by accident: "gemma4_text" belongs to
        // the family "gemma4", "gemma40" does not. The comparison is case-sensitive and the first
        // matching row wins.
        if (modelType == row.family || modelType.startsWith(row.family + QLatin1Char('_'))) return row;
    }
    return std::nullopt;
}

std::vector<int> chatPromptTokens(const ChatTurnMarkers& markers, const TextTokenizer& tokenizer,
                                  const QList<ChatMessage>& messages) {
    // Markers are looked up as whole tokens instead of being encoded as text, which could split
    // them into ordinary pieces. All three are resolved before the prompt is built, so a missing
    // one fails even for an empty chat.
    const auto id = [&](const QString& marker) {
        const std::optional<int> found = tokenizer.tokenId(marker);
        if (!found) invalid(QStringLiteral("the tokenizer has no token \"%1\" for the %2 chat format").arg(marker, markers.family));
        return *found;
    };
    const int begin = id(markers.beginOfSequence);
    const int start = id(markers.turnStart);
    const int end = id(markers.turnEnd);
    const std::vector<int> lineFeed = tokenizer.encodePlainText(QStringLiteral("\n"));

    std::vector<int> tokens{begin};
    const auto append = [&tokens](const std::vector<int>& more) { tokens.insert(tokens.end(), more.begin(), more.end()); };
    for (const ChatMessage& message : messages) {
        tokens.push_back(start);
        // Role, line feed and text are encoded as one string because a tokenizer may merge across
        // their borders; encoding them apart could give other ids. Empty content still yields a
        // turn holding the role and line feed.
        append(tokenizer.encodePlainText(markers.roleName(message.role) + QLatin1Char('\n') + message.content.trimmed()));
        tokens.push_back(end);
        append(lineFeed);
    }
    // This last turn is left open, without turnEnd, so that the model continues it. With no
    // messages the prompt is just the beginning of sequence and this opening.
    tokens.push_back(start);
    append(tokenizer.encodePlainText(markers.modelRole + QLatin1Char('\n')));
    return tokens;
}

// MARK: - Configuration

LanguageModelConfig LanguageModelConfig::read(const QString& folder) {
    const QDir dir(folder);
    const QString configPath = dir.filePath(QStringLiteral("config.json"));
    const QString generationPath = dir.filePath(QStringLiteral("generation_config.json"));
    const QJsonObject config = readObject(configPath, true);
    const QJsonObject generation = readObject(generationPath, true);

    LanguageModelConfig out;
    out.outerModelType = config.value(QStringLiteral("model_type")).toString();
    const QJsonObject text = config.value(QStringLiteral("text_config")).toObject();
    // All four sizes come from the same object: once "text_config" has any content, a size given
    // only at the top level is not picked up and stays none.
    const QJsonObject& sizes = text.isEmpty() ? config : text;
    out.modelType = text.value(QStringLiteral("model_type")).toString();
    if (out.modelType.isEmpty()) out.modelType = out.outerModelType;
    if (out.modelType.isEmpty()) invalid(QStringLiteral("%1 names no \"model_type\"").arg(configPath));
    out.vocabularySize = positiveInt(sizes, "vocab_size", configPath);
    out.hiddenSize = positiveInt(sizes, "hidden_size", configPath);
    out.keyValueHeads = positiveInt(sizes, "num_key_value_heads", configPath);
    out.headDimension = positiveInt(sizes, "head_dim", configPath);

    // Merges the lists without duplicates, keeping the order of first appearance: [1, 106]
    // followed by 1 stays [1, 106]. An id from any of the three places below therefore ends an
    // answer.
    const auto addStops = [&out](const std::vector<int>& ids) {
        for (const int id : ids)
            if (std::find(out.endOfSequenceIds.begin(), out.endOfSequenceIds.end(), id) == out.endOfSequenceIds.end())
                out.endOfSequenceIds.push_back(id);
    };
    addStops(tokenIds(generation.value(QStringLiteral("eos_token_id")), "eos_token_id", generationPath));
    addStops(tokenIds(config.value(QStringLiteral("eos_token_id")), "eos_token_id", configPath));
    addStops(tokenIds(text.value(QStringLiteral("eos_token_id")), "eos_token_id", configPath));
    // Unlike the stop ids, the sources here are alternatives: config.json is consulted only when
    // generation_config.json gives none, and only the first id of a list is used.
    std::vector<int> begin = tokenIds(generation.value(QStringLiteral("bos_token_id")), "bos_token_id", generationPath);
    if (begin.empty()) begin = tokenIds(config.value(QStringLiteral("bos_token_id")), "bos_token_id", configPath);
    if (!begin.empty()) out.beginOfSequenceId = begin.front();
    return out;
}

// MARK: - Sampling

int sampleToken(const std::vector<float>& logits, const GenerationParameters& parameters,
                const std::function<double()>& random) {
    if (logits.empty()) throw LanguageModelError(LanguageModelError::Kind::runtime, QStringLiteral("the model gave no logits"));
    // The largest (NaN never counts), in one vectorised pass.
    const float top = VectorMath::maximum(logits);
    // Written as a negated comparison so that a NaN temperature, like zero or a negative one,
    // takes this branch and never reaches the division by temperature.
    if (!(parameters.temperature > 0.0f)) {
        // The first of the largest.
        const auto best = std::find(logits.begin(), logits.end(), top);
        // NaN equals nothing, so a step whose logits are all NaN finds no match and ends here.
        if (best == logits.end())
            throw LanguageModelError(LanguageModelError::Kind::runtime, QStringLiteral("the model gave no usable logits"));
        return int(best - logits.begin());
    }
    const double temperature = double(parameters.temperature);
    const bool cuts = parameters.topK > 0 || parameters.topP < 1.0f || parameters.minP > 0.0f;
    if (!cuts) {
        if (std::isinf(top) && top < 0)
            throw LanguageModelError(LanguageModelError::Kind::runtime, QStringLiteral("the model gave no usable logits"));
        // One vectorised pass for the weights (NaN weighs nothing, nor does
        // a token below e^-87 of the likeliest's 1), one for the draw.
        std::vector<float> weights(logits.size());
        const double total = VectorMath::exponentials(logits, top, float(1.0 / temperature), weights);
        // Drawn over the tokens in their order in the vocabulary.
        double draw = random() * total;
        // Remembers the last token with any weight, in case rounding in the subtractions leaves
        // the draw at or above zero after the whole pass.
        int last = -1;
        // Walks the weights until the draw is used up. With weights 1, 0, 0.5 and a random number
        // of 0.8 the draw starts at 1.2, falls to 0.2, skips the zero and goes to -0.3, so index 2
        // is returned.
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (weights[i] <= 0.0f) continue;
            last = int(i);
            draw -= double(weights[i]);
            if (draw < 0) return int(i);
        }
        return last;
    }
    std::vector<int> order;
    order.reserve(logits.size());
    // NaN entries must go before any ordering: comparisons with NaN break the strict weak ordering
    // that std::nth_element and std::sort require, which is undefined behaviour.
    for (std::size_t i = 0; i < logits.size(); ++i)
        if (!std::isnan(logits[i])) order.push_back(int(i));
    if (order.empty()) throw LanguageModelError(LanguageModelError::Kind::runtime, QStringLiteral("the model gave no usable logits"));
    // Equal logits are ordered by id, so no two entries tie and the result does not depend on how
    // the library's unstable sort arranges equals.
    const auto likelier = [&](int a, int b) {
        return logits[std::size_t(a)] > logits[std::size_t(b)] || (logits[std::size_t(a)] == logits[std::size_t(b)] && a < b);
    };
    // Partitions first so that only the topK survivors need a full sort, not the whole vocabulary.
    // When topK is at least the number of candidates there is nothing to cut.
    if (parameters.topK > 0 && std::size_t(parameters.topK) < order.size()) {
        std::nth_element(order.begin(), order.begin() + parameters.topK, order.end(), likelier);
        order.resize(std::size_t(parameters.topK));
    }
    // The cuts below keep a prefix of this list, so they are right only when it runs from
    // likeliest to least likely.
    std::sort(order.begin(), order.end(), likelier);

    const double likeliest = double(logits[std::size_t(order.front())]);
    std::vector<double> weights;
    weights.reserve(order.size());
    // Subtracting the largest logit first keeps the exponents at or below zero, so large logits
    // cannot overflow. Finite logits 5 and 3 at temperature 2 give weights 1 and e^-1, about 0.37.
    for (const int i : order) weights.push_back(std::exp((double(logits[std::size_t(i)]) - likeliest) / temperature));
    double total = std::accumulate(weights.begin(), weights.end(), 0.0);

    std::size_t keep = weights.size();
    if (parameters.minP > 0.0f) {
        // weights[0] is the likeliest's, 1 after the shift above.
        keep = 0;
        while (keep < weights.size() && weights[keep] >= double(parameters.minP)) ++keep;
        // A minP above 1 would drop even the likeliest token; one candidate must remain to draw
        // from.
        keep = std::max<std::size_t>(keep, 1);
    }
    if (parameters.topP < 1.0f) {
        double sum = 0;
        std::size_t reach = 0;
        // Keeps tokens up to and including the one that reaches topP. Weights 1, 0.6, 0.4 total 2,
        // so with topP 0.7 the sum goes 0.5, 0.8 and two are kept. The total still includes tokens
        // that minP dropped, so the shares are those after the topK cut alone.
        while (reach < keep) {
            sum += weights[reach] / total;
            ++reach;
            if (sum >= double(parameters.topP)) break;
        }
        keep = std::max<std::size_t>(reach, 1);
    }
    // Summed again over the kept tokens; with the old total, draws beyond the kept weights would
    // all land on the last one.
    total = std::accumulate(weights.begin(), weights.begin() + std::ptrdiff_t(keep), 0.0);
    double draw = random() * total;
    for (std::size_t i = 0; i < keep; ++i) {
        draw -= weights[i];
        if (draw < 0) return order[i];
    }
    return order[keep - 1];
}

// MARK: - Generation

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The text of the generated tokens, handed out in pieces: what a new token
// adds to the text, held back while it ends in an unfinished character.
// Only the tokens since the last piece handed out (and the one before them,
// for decoders that look at a token's neighbour) are decoded each time.
class ChunkDecoder {
public:
    // Keeps only a reference, so the tokenizer must outlive the decoder.
    explicit ChunkDecoder(const TextTokenizer& tokenizer) : tokenizer_(tokenizer) {}

    QString add(int token) {
        tokens_.push_back(token);
        return take(false);
    }
    QString finish() { return take(true); }

private:
    // Decodes the window with and without the new tokens and hands out the difference. Whenever it
    // returns nothing, both positions stay put, so the pending tokens are decoded again together
    // with the next one.
    QString take(bool final) {
        const std::vector<int> window(tokens_.begin() + std::ptrdiff_t(prefix_), tokens_.end());
        const std::vector<int> before(tokens_.begin() + std::ptrdiff_t(prefix_), tokens_.begin() + std::ptrdiff_t(read_));
        const QString text = tokenizer_.decode(window, true);
        const QString known = tokenizer_.decode(before, true);
        // A character split over tokens decodes to U+FFFD until its last byte arrives. At the end
        // no more tokens can complete it, so the text is let through as it is.
        if (!final && text.endsWith(QChar(0xFFFD))) return QString();
        // A later token may change what came before (a decoder that strips
        // or fuses); only what extends the text handed out can follow.
        if (text.size() <= known.size() || !text.startsWith(known)) return QString();
        // The order matters: the window's start takes the old reading position before that moves
        // on. After tokens a and b each gave text, the window for c is b, c and the known part is
        // b.
        prefix_ = read_;
        read_ = tokens_.size();
        return text.mid(known.size());
    }

    const TextTokenizer& tokenizer_;
    std::vector<int> tokens_;
    std::size_t prefix_ = 0;  // where the decoded window starts
    std::size_t read_ = 0;    // how far the text has been handed out
};

}  // namespace

GenerationOutcome generateTokens(LanguageModel& model, const TextTokenizer& tokenizer, const std::vector<int>& prompt,
                                 const GenerationParameters& parameters, const GenerationControl& control) {
    using Kind = LanguageModelError::Kind;
    if (prompt.empty()) throw LanguageModelError(Kind::runtime, QStringLiteral("the prompt has no tokens"));
    // The clock can be replaced by the caller; limits and reported times all use it, so they stay
    // consistent with each other.
    const GenerationControl::Clock clock =
        control.clock ? control.clock : GenerationControl::Clock([] { return std::chrono::steady_clock::now(); });
    const auto start = clock();
    const auto checkCancelled = [&] {
        if (control.cancelled && control.cancelled->load())
            throw LanguageModelError(Kind::cancelled, QStringLiteral("the generation was cancelled"));
    };
    const auto limitSeconds = [](std::chrono::milliseconds limit) { return QString::number(double(limit.count()) / 1000.0); };
    const GenerationLimits& limits = control.limits;
    using Limit = LanguageModelError::Limit;
    // Before each prefill step and each token; `previous` is the time of the
    // token before, none until the first.
    const auto checkLimits = [&](std::chrono::steady_clock::time_point now,
                                 std::optional<std::chrono::steady_clock::time_point> previous, int produced) {
        // Until a token has been picked only this limit and the total apply; afterwards the gap
        // limit takes its place. Being exactly at a limit still passes. The total is tested last,
        // so when several are exceeded the more specific one is reported.
        if (!previous && limits.firstToken && now - start > *limits.firstToken)
            throw LanguageModelError(Kind::timedOut,
                                     QStringLiteral("the first token took longer than %1 s, the limit for a prompt of %2 tokens")
                                         .arg(limitSeconds(*limits.firstToken))
                                         .arg(prompt.size()),
                                     Limit::firstToken);
        if (previous && limits.betweenTokens && now - *previous > *limits.betweenTokens)
            throw LanguageModelError(Kind::timedOut,
                                     QStringLiteral("the generation stalled: no token for %1 s after token %2 (the limit is %3 s)")
                                         .arg(QString::number(seconds(now - *previous), 'f', 1))
                                         .arg(produced)
                                         .arg(limitSeconds(*limits.betweenTokens)),
                                     Limit::betweenTokens);
        if (limits.total && now - start > *limits.total)
            throw LanguageModelError(Kind::timedOut,
                                     QStringLiteral("the generation ran past its limit of %1 s after %2 tokens")
                                         .arg(limitSeconds(*limits.total))
                                         .arg(produced),
                                     Limit::total);
    };

    GenerationOutcome outcome;
    outcome.promptTokens = int(prompt.size());
    std::vector<int> stops = model.stopTokens();
    stops.insert(stops.end(), parameters.extraStopTokens.begin(), parameters.extraStopTokens.end());
    // Seeded once per generation, with one number drawn for each sampled token. At temperature 0
    // the engine is not used, so the seed has no effect.
    std::mt19937_64 engine(parameters.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::function<double()> random = [&] { return uniform(engine); };

    std::unique_ptr<LanguageModelSequence> sequence = model.startSequence(parameters.useCache);
    std::vector<float> logits;
    // A step of zero or less would keep the loop below from advancing; it is raised to one token.
    const std::size_t step = std::size_t(std::max(1, parameters.prefillStep));
    // A prompt of 1200 tokens with a step of 512 goes in as 512, 512 and 176. Each append
    // overwrites the logits, and only those after the prompt's last token are sampled.
    for (std::size_t offset = 0; offset < prompt.size(); offset += step) {
        checkCancelled();
        checkLimits(clock(), std::nullopt, 0);
        const std::size_t count = std::min(step, prompt.size() - offset);
        logits = sequence->append(std::vector<int>(prompt.begin() + std::ptrdiff_t(offset),
                                                   prompt.begin() + std::ptrdiff_t(offset + count)));
    }

    ChunkDecoder decoder(tokenizer);
    std::optional<std::chrono::steady_clock::time_point> first;
    const auto handOut = [&](const QString& piece) {
        if (piece.isEmpty()) return;
        // Taken before onChunk runs, so the callback's own time is not part of the time to the
        // first token. It does count towards the total and the gap to the next token.
        if (!first) first = clock();
        outcome.text += piece;
        ++outcome.chunks;
        if (control.onChunk) control.onChunk(piece);
    };
    std::optional<std::chrono::steady_clock::time_point> previousToken;
    // With maxTokens at zero or less the loop is skipped, and the outcome has no tokens and the
    // end reason maxTokens.
    for (int produced = 0; produced < parameters.maxTokens; ++produced) {
        checkCancelled();
        // The logits of this token are there: the time it took is the gap
        // since the token before (or, for the first, since the start).
        const auto now = clock();
        checkLimits(now, previousToken, produced);
        previousToken = now;
        const int token = sampleToken(logits, parameters, random);
        // Tested before the token is recorded, so a stop token is neither in the outcome nor
        // decoded into its text.
        if (std::find(stops.begin(), stops.end(), token) != stops.end()) {
            outcome.end = GenerationOutcome::End::stopToken;
            break;
        }
        outcome.tokens.push_back(token);
        handOut(decoder.add(token));
        // The last allowed token is not fed back, which saves a model step whose logits nobody
        // would sample.
        if (produced + 1 == parameters.maxTokens) break;
        // Decoding and onChunk have run since the last check, and the callback itself may have
        // cancelled; looking again avoids starting another step.
        checkCancelled();
        logits = sequence->append({token});
    }
    // Releases text still held back for an unfinished character, so onChunk may be called once
    // more after the last token.
    handOut(decoder.finish());
    const auto end = clock();
    outcome.timeToFirstToken = first ? seconds(*first - start) : 0.0;
    outcome.totalTime = seconds(end - (first ? *first : start));
    return outcome;
}
