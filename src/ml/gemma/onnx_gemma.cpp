// The local language model (see language_model.h) on ONNX Runtime: the
// embedding and merged-decoder sessions of a Gemma export folder and the
// decoder's key-value cache.
//
// Embedding: "input_ids" [B, L] int64 alone in; "inputs_embeds" [B, L, hidden]
// and any further outputs (the per-layer inputs) out, each of which the
// decoder takes under the same name. Decoder: "inputs_embeds", those,
// "attention_mask" [B, T] int64, "position_ids" [B, L] int64 (when declared),
// "use_cache_branch" [1] bool and "num_logits_to_keep" (when declared) and
// every "past_key_values.<name>" [B, heads, past, head_dim] in; "logits"
// [B, L', vocabulary] (the last row is the next token's) and
// "present.<name>" for every past out. Float or float16 tensors. Names,
// element types, ranks and the sizes the models fix are checked against
// each other, config.json and the tokenizer when the folder is loaded, and
// one step over the beginning of sequence is run.
//
// A step feeds its tokens with the past of the steps before (empty tensors
// at first), a mask of ones over past and new tokens and their positions;
// the presents become the next step's past. Sessions run on the calling
// thread with at most four intra-op threads (no more than the machine has).

#include "ml/gemma/language_model.h"

#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <map>
#include <string>

namespace {

using onnx_detail::describe;
using onnx_session::quotedName;
using Kind = LanguageModelError::Kind;

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr ONNXTensorElementDataType kBool = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;

// An input's cache name becomes its output's by swapping these prefixes: "past_key_values.0.key"
// pairs with "present.0.key".
const std::string kPastPrefix = "past_key_values.";
const std::string kPresentPrefix = "present.";

// Being noreturn, it lets callers dereference right after a guard such as `if (!id) invalid(...)`.
[[noreturn]] void invalid(const QString& message) { throw LanguageModelError(Kind::invalidModel, message); }

Ort::Session openSession(const QString& path, const char* what) {
    return onnx_session::openModel<LanguageModelError>(
        path, QStringLiteral("the language model's %1").arg(QLatin1String(what)), Kind::invalidModel);
}

// The declared type of one session input or output. For anything but a tensor, `type` stays
// undefined and `shape` empty, so a test on element type or rank turns it down even where `tensor`
// is not looked at.
struct Port {
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<std::int64_t> shape;
    bool tensor = false;
    QString text;  // for messages
};

// The inputs (or outputs) of a session, in the session's order.
std::vector<std::pair<std::string, Port>> portsOf(Ort::Session& session, bool inputs) {
    std::vector<std::pair<std::string, Port>> out;
    for (auto& [name, info] : onnx_session::namedTypes(session, inputs)) {
        Port port;
        port.text = describe(info);
        if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
            const auto tensor = info.GetTensorTypeAndShapeInfo();
            port.tensor = true;
            port.type = tensor.GetElementType();
            port.shape = tensor.GetShape();
        }
        out.emplace_back(std::move(name), std::move(port));
    }
    return out;
}

// Null when no port has the name. The pointer leads into `ports`, so that vector must outlive it
// and stay unchanged; check() keeps its four lists as const locals for this.
const Port* find(const std::vector<std::pair<std::string, Port>>& ports, const std::string& name) {
    for (const auto& [n, p] : ports)
        if (n == name) return &p;
    return nullptr;
}

// The declared size of axis `i`, or -1 when the shape has no such axis. ONNX Runtime also reports
// a size left open by the model as -1, so callers test for > 0 before they compare.
std::int64_t dim(const Port& port, std::size_t i) { return i < port.shape.size() ? port.shape[i] : -1; }

// One cached tensor pair.
struct Cache {
    std::string pastName;
    std::string presentName;
    ONNXTensorElementDataType type = kFloat;
    std::int64_t heads = 0;
    std::int64_t headDimension = 0;
};

// What a decoder input is fed with.
enum class Feed { embeddings, perLayer, attentionMask, positions, cacheBranch, logitsToKeep, past };

// How step() fills one input: `feed` picks the tensor, and `index` or `rank` picks among several
// of that kind. Settled once in check(), so a step compares no names.
struct DecoderInput {
    std::string name;
    Feed feed = Feed::past;
    std::size_t index = 0;  // the embedding output (perLayer) or the cache entry (past)
    std::size_t rank = 0;   // logitsToKeep: 0 or 1
};

// Filled in two stages: load() sets the paths and opens the sessions, then check() derives the
// names, inputs, caches and logit count from them. Sequences of one model share it and read those
// tables without changing them, so a sequence may only be started after check() has returned.
struct Sessions {
    QString embedPath;
    QString decoderPath;
    Ort::Session embed{nullptr};
    Ort::Session decoder{nullptr};
    std::vector<std::string> embedOutputNames;  // "inputs_embeds" first, then the per-layer inputs
    std::vector<DecoderInput> inputs;           // in the decoder's order
    std::vector<Cache> caches;
    std::vector<std::string> outputNames;       // "logits", then each cache's present
    ONNXTensorElementDataType logitsType = kFloat;
    // Values in one row of "logits", settled by check(); lastRow() sizes its result and finds its
    // offset with it.
    int logits = 0;

    // The pointers borrow from `embedOutputNames`, so they hold only while that vector is
    // unchanged.
    std::vector<const char*> embedOutputs() const {
        std::vector<const char*> out;
        for (const std::string& n : embedOutputNames) out.push_back(n.c_str());
        return out;
    }
};

// Compares both sessions with each other, the configuration and the tokenizer, and fills the
// tables of `s` on the way. Problems are gathered rather than thrown one by one, so that a single
// message lists them together. When it throws, `s` is left half filled and must be dropped, as
// load() does.
void check(Sessions& s, const LanguageModelConfig& config, const TextTokenizer& tokenizer) {
    QStringList problems;
    const auto embedInputs = portsOf(s.embed, true);
    const auto embedOutputs = portsOf(s.embed, false);
    const Port* ids = find(embedInputs, "input_ids");
    if (embedInputs.size() != 1 || !ids) {
        QStringList names;
        for (const auto& [n, p] : embedInputs) names << quotedName(n);
        problems << QStringLiteral("the embedding takes %1, not \"input_ids\" alone").arg(names.join(QStringLiteral(", ")));
    } else if (!ids->tensor || ids->type != kInt64 || ids->shape.size() != 2) {
        problems << QStringLiteral("the embedding's \"input_ids\" has %1, not int64 [batch, length]").arg(ids->text);
    }
    // Stays null when the output is missing. The decoder loop below therefore tests it before
    // comparing, and the missing output is reported once.
    const Port* embeds = find(embedOutputs, "inputs_embeds");
    if (!embeds) {
        problems << QStringLiteral("the embedding has no output \"inputs_embeds\"");
    } else if (!embeds->tensor || !onnx_session::isFloatType(embeds->type) || embeds->shape.size() != 3) {
        problems << QStringLiteral("the embedding's \"inputs_embeds\" has %1, not float [batch, length, hidden]").arg(embeds->text);
    } else if (config.hiddenSize && dim(*embeds, 2) > 0 && dim(*embeds, 2) != *config.hiddenSize) {
        problems << QStringLiteral("the embedding's \"inputs_embeds\" has %1 (config.json: \"hidden_size\" %2)")
                        .arg(embeds->text)
                        .arg(*config.hiddenSize);
    }
    // "inputs_embeds" takes place 0, which step() relies on when it feeds embedded[0]; further
    // outputs are appended as the decoder asks for them.
    s.embedOutputNames = {"inputs_embeds"};

    const auto decoderInputs = portsOf(s.decoder, true);
    const auto decoderOutputs = portsOf(s.decoder, false);
    bool hasEmbeddings = false, hasMask = false;
    // Walks the inputs in the decoder's order. The branch order matters: a name that the embedding
    // also gives is fed from the embedding, even if a later branch would match it.
    for (const auto& [name, port] : decoderInputs) {
        DecoderInput input;
        input.name = name;
        const QString where = QStringLiteral("the decoder's input ") + quotedName(name);
        if (name == "inputs_embeds") {
            hasEmbeddings = true;
            input.feed = Feed::embeddings;
            // Sizes are compared only where both sides fix them: 640 against -1 passes, 640
            // against 768 does not.
            if (embeds && (port.type != embeds->type || port.shape.size() != 3 ||
                           (dim(port, 2) > 0 && dim(*embeds, 2) > 0 && dim(port, 2) != dim(*embeds, 2))))
                problems << QStringLiteral("%1 has %2, but the embedding gives %3").arg(where, port.text, embeds->text);
        } else if (const Port* given = find(embedOutputs, name)) {
            input.feed = Feed::perLayer;
            // The size before the push is the place the name is about to get: the first further
            // output has index 1 and is read back as embedded[1]. Outputs of the embedding that
            // the decoder does not take are never added, so they are not requested from the run.
            input.index = s.embedOutputNames.size();
            s.embedOutputNames.push_back(name);
            if (!given->tensor || port.type != given->type || port.shape.size() != given->shape.size())
                problems << QStringLiteral("%1 has %2, but the embedding gives %3").arg(where, port.text, given->text);
        } else if (name == "attention_mask") {
            hasMask = true;
            input.feed = Feed::attentionMask;
            if (port.type != kInt64 || port.shape.size() != 2)
                problems << QStringLiteral("%1 has %2, not int64 [batch, length]").arg(where, port.text);
        } else if (name == "position_ids") {
            input.feed = Feed::positions;
            if (port.type != kInt64 || port.shape.size() != 2)
                problems << QStringLiteral("%1 has %2, not int64 [batch, length]").arg(where, port.text);
        } else if (name == "use_cache_branch") {
            input.feed = Feed::cacheBranch;
            if (port.type != kBool || port.shape.size() != 1)
                problems << QStringLiteral("%1 has %2, not bool [1]").arg(where, port.text);
        } else if (name == "num_logits_to_keep") {
            input.feed = Feed::logitsToKeep;
            // Some decoders declare this as a scalar and some as a one-element vector; step()
            // holds a tensor for each and chooses by this rank.
            input.rank = port.shape.size();
            if (port.type != kInt64 || port.shape.size() > 1)
                problems << QStringLiteral("%1 has %2, not an int64 number").arg(where, port.text);
        } else if (name.rfind(kPastPrefix, 0) == 0) {
            input.feed = Feed::past;
            Cache cache;
            cache.pastName = name;
            cache.presentName = kPresentPrefix + name.substr(kPastPrefix.size());
            cache.type = port.type;
            // A size fixed in the model wins over config.json, which wins over -1. With a declared
            // shape of [-1, 4, -1, 256], heads is 4 and the head size 256 whatever the
            // configuration says. Both must end up positive, because the empty first past is
            // allocated from them.
            cache.heads = dim(port, 1) > 0 ? dim(port, 1) : config.keyValueHeads.value_or(-1);
            cache.headDimension = dim(port, 3) > 0 ? dim(port, 3) : config.headDimension.value_or(-1);
            if (!port.tensor || !onnx_session::isFloatType(port.type) || port.shape.size() != 4)
                problems << QStringLiteral("%1 has %2, not float [batch, heads, length, head size]").arg(where, port.text);
            else if (cache.heads <= 0 || cache.headDimension <= 0)
                problems << QStringLiteral("%1 has %2, and config.json gives no \"num_key_value_heads\" and \"head_dim\" for it")
                                .arg(where, port.text);
            // The present is fed back unchanged as the next step's past, so its type, rank and
            // fixed sizes have to match those of the input.
            const Port* present = find(decoderOutputs, cache.presentName);
            if (!present)
                problems << QStringLiteral("the decoder has no output %1 for its input %2").arg(quotedName(cache.presentName), quotedName(name));
            else if (present->type != port.type || present->shape.size() != 4 ||
                     (dim(*present, 1) > 0 && dim(*present, 1) != cache.heads) ||
                     (dim(*present, 3) > 0 && dim(*present, 3) != cache.headDimension))
                problems << QStringLiteral("the decoder's output %1 has %2, but its input %3 has %4")
                                .arg(quotedName(cache.presentName), present->text, quotedName(name), port.text);
            // The index is taken before the push, so cache i belongs to pasts[i] in step() and to
            // decoder output i + 1, after "logits".
            input.index = s.caches.size();
            s.caches.push_back(cache);
        } else {
            // An input without a known feed cannot be left out of a run, so it counts as a problem
            // and the folder is refused.
            problems << QStringLiteral("%1 is not one this program knows how to feed").arg(where);
            continue;
        }
        s.inputs.push_back(input);
    }
    if (!hasEmbeddings) problems << QStringLiteral("the decoder takes no \"inputs_embeds\"");
    if (!hasMask) problems << QStringLiteral("the decoder takes no \"attention_mask\"");
    if (s.caches.empty()) problems << QStringLiteral("the decoder takes no \"past_key_values.*\": it has no key-value cache");

    const Port* logits = find(decoderOutputs, "logits");
    const int vocabulary = tokenizer.vocabularySize();
    if (!logits) {
        problems << QStringLiteral("the decoder has no output \"logits\"");
    } else if (!logits->tensor || !onnx_session::isFloatType(logits->type) || logits->shape.size() != 3) {
        problems << QStringLiteral("the decoder's \"logits\" has %1, not float [batch, length, vocabulary]").arg(logits->text);
    } else {
        s.logitsType = logits->type;
        // The model's fixed size comes first, then config.json. The count may exceed the
        // tokenizer's vocabulary, as with 1024 logits for 1000 tokens, but may not be smaller: a
        // token would then have no logit.
        const std::int64_t count = dim(*logits, 2) > 0 ? dim(*logits, 2) : config.vocabularySize.value_or(-1);
        if (count <= 0)
            problems << QStringLiteral("the decoder's \"logits\" has %1, and config.json gives no \"vocab_size\"").arg(logits->text);
        else if (config.vocabularySize && count != *config.vocabularySize)
            problems << QStringLiteral("the decoder's \"logits\" has %1 (config.json: \"vocab_size\" %2)")
                            .arg(logits->text)
                            .arg(*config.vocabularySize);
        else if (count < vocabulary)
            problems << QStringLiteral("the decoder's \"logits\" has %1, fewer than the tokenizer's %2 tokens")
                            .arg(logits->text)
                            .arg(vocabulary);
        s.logits = int(count);
    }
    if (!problems.isEmpty())
        invalid(QStringLiteral("%1 and %2 are not a language model this program can run: %3")
                    .arg(s.embedPath, s.decoderPath, problems.join(QStringLiteral("; "))));
    // append() takes output 0 as the logits and the rest as the new past, and step() checks output
    // i against caches[i - 1]. Both depend on this order.
    s.outputNames = {"logits"};
    for (const Cache& cache : s.caches) s.outputNames.push_back(cache.presentName);
}

// One running text. With the cache, a call feeds only its new tokens and hands the presents on as
// the next past; without it, the whole text is kept and run again from position 0, which costs
// more with each call. Both ways return the logits that follow the last token.
class OnnxSequence final : public LanguageModelSequence {
public:
    // `s_` is bound through `owner_`, not through the parameter, which has been moved from by
    // then. This works because `owner_` is declared before `s_`, so keep the members in that
    // order.
    OnnxSequence(std::shared_ptr<Sessions> sessions, bool useCache) : owner_(std::move(sessions)), s_(*owner_), useCache_(useCache) {}

    // Returns one logit row, for the token after the last of `tokens`. An empty list is refused up
    // front, since there would be no new position to take a row from.
    std::vector<float> append(const std::vector<int>& tokens) override {
        if (tokens.empty()) throw LanguageModelError(Kind::runtime, QStringLiteral("no tokens for the language model"));
        try {
            if (useCache_) {
                std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
                // `length_` is the position of the first new token. step() only reads `past_`, so
                // if it throws, both are still those of the step before.
                std::vector<Ort::Value> outputs = step(ids, length_, past_);
                length_ += int(tokens.size());
                std::vector<float> logits = lastRow(outputs[0]);
                // The old past was an input of the run and can go only now that the run is over.
                // Outputs from 1 on are moved in cache order, without copying their tensors.
                past_.clear();
                for (std::size_t i = 1; i < outputs.size(); ++i) past_.push_back(std::move(outputs[i]));
                return logits;
            }
            sequence_.insert(sequence_.end(), tokens.begin(), tokens.end());
            // An empty cache makes step() feed zero-length pasts, so the decoder sees the whole
            // text as new. The presents it gives back are dropped with `outputs`.
            std::vector<Ort::Value> none;
            std::vector<Ort::Value> outputs = step(sequence_, 0, none);
            length_ = int(sequence_.size());
            return lastRow(outputs[0]);
        } catch (const LanguageModelError&) {
            // Passed on as it is, to keep its kind and message. What ONNX Runtime throws is an
            // std::exception and becomes a runtime error below.
            throw;
        } catch (const std::exception& e) {
            throw LanguageModelError(Kind::runtime, QStringLiteral("the language model %1 failed: %2")
                                                        .arg(s_.decoderPath, QString::fromUtf8(e.what())));
        }
    }

    int length() const override { return length_; }

private:
    // Runs the embedding and then the decoder over `ids`, which follow `past` tokens already held
    // in `cache`. `cache` is either empty, with `past` 0, or has one tensor per entry of
    // `s_.caches` in the same order. Returns the logits followed by the presents.
    std::vector<Ort::Value> step(const std::vector<std::int64_t>& ids, int past, const std::vector<Ort::Value>& cache) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::int64_t count = std::int64_t(ids.size());
        const std::array<std::int64_t, 2> idShape{1, count};
        std::int64_t* idData = const_cast<std::int64_t*>(ids.data());  // the runtime does not write to its inputs
        // A tensor made over existing memory does not copy it. `ids`, and the mask, positions and
        // numbers below, must therefore stay alive and in place until the decoder has run.
        Ort::Value idTensor = Ort::Value::CreateTensor<std::int64_t>(memory, idData, ids.size(), idShape.data(), idShape.size());
        const std::vector<const char*> embedInputs{"input_ids"};
        std::vector<Ort::Value> embedded = onnx_session::run(s_.embed, embedInputs, {idTensor}, s_.embedOutputs());

        // The mask covers cached and new tokens, while ids and positions cover the new ones alone.
        // After 5 tokens, a step with 2 has a mask of 7 ones and the positions 5 and 6.
        std::vector<std::int64_t> mask(std::size_t(past + count), 1);
        const std::array<std::int64_t, 2> maskShape{1, past + count};
        Ort::Value maskTensor = Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), maskShape.data(), maskShape.size());
        std::vector<std::int64_t> positions(ids.size());
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = past + std::int64_t(i);
        Ort::Value positionTensor =
            Ort::Value::CreateTensor<std::int64_t>(memory, positions.data(), positions.size(), idShape.data(), idShape.size());
        // False on a first or uncached step, where the pasts are empty; it tells a merged decoder
        // which of its two branches to run.
        bool branch = past > 0;
        const std::array<std::int64_t, 1> one{1};
        Ort::Value branchTensor = Ort::Value::CreateTensor<bool>(memory, &branch, 1, one.data(), one.size());
        // Asks for the last row alone, the one lastRow() reads. A decoder without this input may
        // answer with a row for each token.
        std::int64_t keep = 1;
        // A shape of length 0 makes a scalar; the next line uses the same number with the shape
        // [1].
        Ort::Value keepScalar = Ort::Value::CreateTensor<std::int64_t>(memory, &keep, 1, one.data(), 0);
        Ort::Value keepVector = Ort::Value::CreateTensor<std::int64_t>(memory, &keep, 1, one.data(), 1);

        Ort::AllocatorWithDefaultOptions allocator;
        std::vector<Ort::Value> empties;
        if (cache.empty()) {
            for (const Cache& c : s_.caches) {
                // The length axis is 0, so the tensor holds no values, yet the decoder still gets
                // an input of the right type and rank under each past name.
                const std::array<std::int64_t, 4> shape{1, c.heads, 0, c.headDimension};
                empties.push_back(Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), c.type));
            }
        }
        // Binds to one of the two vectors without a copy; Ort::Value can be moved but not copied.
        const std::vector<Ort::Value>& pasts = cache.empty() ? empties : cache;

        std::vector<const char*> names;
        std::vector<const OrtValue*> values;
        // Names and values are pushed in pairs, so entry i of one belongs to entry i of the other.
        // The values are borrowed handles; the tensors stay owned by the locals above and by
        // `cache`.
        for (const DecoderInput& input : s_.inputs) {
            names.push_back(input.name.c_str());
            switch (input.feed) {
            case Feed::embeddings: values.push_back(embedded[0]); break;
            case Feed::perLayer: values.push_back(embedded[input.index]); break;
            case Feed::attentionMask: values.push_back(maskTensor); break;
            case Feed::positions: values.push_back(positionTensor); break;
            case Feed::cacheBranch: values.push_back(branchTensor); break;
            case Feed::logitsToKeep: values.push_back(input.rank == 0 ? keepScalar : keepVector); break;
            case Feed::past: values.push_back(pasts[input.index]); break;
            }
        }
        std::vector<const char*> outputNames;
        for (const std::string& n : s_.outputNames) outputNames.push_back(n.c_str());
        std::vector<Ort::Value> outputs = onnx_session::run(s_.decoder, names, values, outputNames);
        // Checks the real shapes, as the declared ones may have left sizes open. The length must
        // have grown by exactly the new tokens: 5 cached and 2 fed give 7. Otherwise the next
        // step's mask would not fit its past.
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            const Cache& c = s_.caches[i - 1];
            const auto info = outputs[i].GetTensorTypeAndShapeInfo();
            const std::vector<std::int64_t> shape = info.GetShape();
            if (info.GetElementType() != c.type || shape.size() != 4 || shape[0] != 1 || shape[1] != c.heads ||
                shape[2] != past + count || shape[3] != c.headDimension)
                throw LanguageModelError(Kind::runtime, QStringLiteral("the language model %1 answered %2 with %3 after %4 tokens")
                                                            .arg(s_.decoderPath, quotedName(c.presentName),
                                                                 describe(outputs[i].GetTypeInfo()))
                                                            .arg(past + count));
        }
        return outputs;
    }

    // Copies the last row of "logits", the prediction for the next token. At least one row is
    // required, since the offset is counted back from the end.
    std::vector<float> lastRow(const Ort::Value& tensor) const {
        const auto info = tensor.GetTensorTypeAndShapeInfo();
        const std::vector<std::int64_t> shape = info.GetShape();
        if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] != s_.logits)
            throw LanguageModelError(Kind::runtime, QStringLiteral("the language model %1 answered \"logits\" with %2")
                                                        .arg(s_.decoderPath, describe(tensor.GetTypeInfo())));
        std::vector<float> row(std::size_t(s_.logits));
        // The offset is in values, not bytes: with 3 rows of 1000 logits the copy starts at 2000.
        onnx_session::copyFloats(tensor, std::size_t(shape[1] - 1) * std::size_t(s_.logits), row.size(), row.data());
        return row;
    }

    std::shared_ptr<Sessions> owner_;  // a sequence keeps its model's sessions
    Sessions& s_;
    bool useCache_;
    // Tokens run so far, which is also the position of the next one.
    int length_ = 0;
    // The presents of the latest step in the order of `s_.caches`; empty before the first step and
    // when the cache is not used.
    std::vector<Ort::Value> past_;
    // The whole text so far, filled only when the cache is not used.
    std::vector<std::int64_t> sequence_;
};

// Holds what load() has checked and hands out sequences. They share its sessions through the
// shared pointer but have their own past and length, so several texts can be under way without
// mixing, and a sequence may outlive the model object.
class OnnxLanguageModel final : public LanguageModel {
public:
    OnnxLanguageModel(QString folder, LanguageModelConfig config, ChatTurnMarkers markers, std::vector<int> stops,
                      std::shared_ptr<Sessions> sessions)
        : folder_(std::move(folder)),
          config_(std::move(config)),
          markers_(std::move(markers)),
          stops_(std::move(stops)),
          sessions_(std::move(sessions)) {}

    QString folder() const override { return folder_; }
    QStringList modelFiles() const override { return {sessions_->embedPath, sessions_->decoderPath}; }
    const LanguageModelConfig& config() const override { return config_; }
    const ChatTurnMarkers& turnMarkers() const override { return markers_; }
    const std::vector<int>& stopTokens() const override { return stops_; }
    int logitCount() const override { return sessions_->logits; }
    std::unique_ptr<LanguageModelSequence> startSequence(bool useCache) override {
        return std::make_unique<OnnxSequence>(sessions_, useCache);
    }

private:
    QString folder_;
    LanguageModelConfig config_;
    ChatTurnMarkers markers_;
    std::vector<int> stops_;
    std::shared_ptr<Sessions> sessions_;
};

}  // namespace

const QStringList& LanguageModel::modelSuffixes() {
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    static const QStringList suffixes{QStringLiteral("_q4"), QStringLiteral("_q4f16"), QString(), QStringLiteral("_fp16"),
                                      QStringLiteral("_quantized")};
    return suffixes;
}

// Goes from light checks to heavy ones: folder, file names, configuration, chat markers and stop
// tokens are settled before the sessions are opened, so an unsuitable folder is refused without
// loading its models. check() must come before the first sequence, which needs the tables it
// fills.
std::shared_ptr<LanguageModel> LanguageModel::load(const QString& folder, const TextTokenizer& tokenizer) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        invalid(QStringLiteral("the language model folder \"%1\" does not exist").arg(folder));
    const QDir dir(folder);
    const onnx_session::ModelPair files = onnx_session::findModelPairOrThrow<LanguageModelError>(
        dir,
        {QStringLiteral("the language model folder"), QStringLiteral("embedding and merged decoder"),
         QStringLiteral("embed_tokens"), QStringLiteral("decoder_model_merged")},
        LanguageModel::modelSuffixes(), Kind::invalidModel);
    LanguageModelConfig config = LanguageModelConfig::read(folder);

    // The model type is tried first and the outer one only if it has no known chat format.
    std::optional<ChatTurnMarkers> markers = chatTurnMarkers(config.modelType);
    if (!markers) markers = chatTurnMarkers(config.outerModelType);
    if (!markers)
        invalid(QStringLiteral("%1 names the model type \"%2\", whose chat format this program does not know")
                    .arg(dir.filePath(QStringLiteral("config.json")), config.modelType));
    // Starts from the configured end ids and adds the turn end unless it is already there. With
    // [1] configured and a turn end of 106, the result is [1, 106]; with [1, 106] it stays as it
    // is.
    std::vector<int> stops = config.endOfSequenceIds;
    for (const QString& marker : {markers->beginOfSequence, markers->turnStart, markers->turnEnd}) {
        const std::optional<int> id = tokenizer.tokenId(marker);
        if (!id)
            invalid(QStringLiteral("the tokenizer of %1 has no token \"%2\" of the %3 chat format").arg(folder, marker, markers->family));
        if (marker == markers->turnEnd && std::find(stops.begin(), stops.end(), *id) == stops.end()) stops.push_back(*id);
    }
    for (const int id : stops) {
        // An id equal to the vocabulary size is already out of range: with 1000 tokens, the last
        // one accepted is 999.
        if (id >= tokenizer.vocabularySize())
            invalid(QStringLiteral("%1 names the end-of-sequence id %2, which the tokenizer does not have")
                        .arg(dir.filePath(QStringLiteral("generation_config.json")))
                        .arg(id));
    }
    // The template is optional: if it cannot be opened, this check is skipped. If it is there, it
    // must contain both turn markers, or the prompts would follow a different format from the
    // model's own.
    QFile chatTemplate(dir.filePath(QStringLiteral("chat_template.jinja")));
    if (chatTemplate.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(chatTemplate.readAll());
        for (const QString& marker : {markers->turnStart, markers->turnEnd}) {
            if (!text.contains(marker))
                invalid(QStringLiteral("%1 does not use the turn marker \"%2\" of the %3 chat format")
                            .arg(chatTemplate.fileName(), marker, markers->family));
        }
    }

    auto sessions = std::make_shared<Sessions>();
    sessions->embedPath = files.first;
    sessions->decoderPath = files.second;
    sessions->embed = openSession(files.first, "embedding");
    sessions->decoder = openSession(files.second, "decoder");
    check(*sessions, config, tokenizer);
    // `markers` is copied, not moved, because the probe below still reads it. `sessions` is empty
    // from here on.
    auto model = std::make_shared<OnnxLanguageModel>(dir.absolutePath(), std::move(config), *markers, std::move(stops),
                                                     std::move(sessions));
    // One step over the beginning of sequence: a pair that does not run fails here.
    std::unique_ptr<LanguageModelSequence> probe = model->startSequence(true);
    try {
        // The dereference holds because the marker loop above has refused a tokenizer without this
        // token.
        probe->append({*tokenizer.tokenId(markers->beginOfSequence)});
    } catch (const LanguageModelError& error) {
        // A runtime error of the probe is reported as an invalid model, since here it means that
        // the folder cannot be used. The probe's past goes with it; sequences started later begin
        // empty.
        invalid(QStringLiteral("%1 does not run: %2").arg(folder, error.message()));
    }
    return model;
}
