// Marian translation (see marian_translation.h) on ONNX Runtime: the encoder
// and merged-decoder sessions of a model folder, the decoder's key-value
// cache and greedy decoding over them.
//
// Encoder: "input_ids" and "attention_mask" [B, S] int64 in,
// "last_hidden_state" [B, S, d_model] float or float16 out. Merged decoder:
// "encoder_attention_mask" [B, S] int64, "input_ids" [B, L] int64,
// "encoder_hidden_states" [B, S, d_model], "use_cache_branch" [1] bool and,
// for each decoder layer N, "past_key_values.N.decoder.key|value" and
// "past_key_values.N.encoder.key|value" [B, heads, length, head_dim] in;
// "logits" [B, L, vocabulary] and the matching "present.N...." out. Names,
// element types, ranks and the sizes the model fixes are checked against
// "config.json" when the folder is loaded.
//
// The first step of a sentence feeds the decoder start token with empty past
// tensors and "use_cache_branch" false; each later step feeds one token with
// the decoder's past of the step before, the encoder's of the first step,
// and "use_cache_branch" true. Sessions run on the calling thread with at
// most four intra-op threads, sequentially; one text is translated at a time
// per model.

#include "ml/marian/marian_translation.h"

#include "ml/onnx_runtime_p.h"
#include "ml/onnx_session_p.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFileInfo>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace {

using onnx_detail::describe;
using onnx_detail::tensorFits;
using onnx_session::elementType;
using onnx_session::quotedName;
using onnx_session::typesOf;

// Runs the encoder once for each sentence and then the decoder once for each token, picking the
// token with the highest logit until the end of sentence comes. Loading finds the two model files,
// reads the settings and the tokenizer, and checks both sessions against them before a model
// object exists. Translation holds a lock for the whole text, since the sentences share the
// sessions. Input tensors only borrow the vectors they are made from, so those vectors have to
// live until the run that reads them is over.
constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;

Ort::Session openModel(const QString& path, const char* what) {
    return onnx_session::openModel<MarianTranslationError>(path, QStringLiteral("the Marian %1 model").arg(QLatin1String(what)));
}

// What the sessions of one model folder share. The decoder's own inputs
// are encoder_attention_mask, input_ids, encoder_hidden_states and
// use_cache_branch.
using Sessions = onnx_session::EncoderDecoderSessions;

// Collects what does not fit before it throws, so one message lists the mismatches together. It
// has to run before checkDecoder, which looks up the element type of the encoder's output.
void checkEncoder(Sessions& s, const MarianModelConfig& config) {
    QStringList problems;
    const auto inputs = typesOf(s.encoder, true);
    const auto outputs = typesOf(s.encoder, false);
    // An extra input is an error because encode feeds exactly these two, and a run with an input
    // left unfed would fail later.
    for (const auto& [name, info] : inputs) {
        if (name != "input_ids" && name != "attention_mask")
            problems << QStringLiteral("unexpected input %1").arg(quotedName(name));
    }
    // The rank is checked here and not the sizes, as the number of tokens changes with each
    // sentence.
    for (const char* name : {"input_ids", "attention_mask"}) {
        const auto found = inputs.find(name);
        if (found == inputs.end())
            problems << QStringLiteral("no input %1").arg(quotedName(name));
        else if (!tensorFits(found->second, kInt64, {2}))
            problems << QStringLiteral("%1 has %2, not int64 [batch, tokens]").arg(quotedName(name), describe(found->second));
    }
    onnx_session::checkHiddenStates(outputs, config.modelDimension, problems);
    if (!problems.isEmpty())
        throw MarianTranslationError(QStringLiteral("%1 is not a Marian encoder model: %2")
                                         .arg(s.encoderPath, problems.join(QStringLiteral("; "))));
}

// Names the decoder's inputs and outputs from the settings first, then looks those names up in the
// session. A wrong layer or head count in config.json therefore shows up here and not in the
// middle of a translation.
void checkDecoder(Sessions& s, const MarianModelConfig& config) {
    // The order of these four names is the order in which step passes its values, with the past
    // tensors after them. Changing one without the other would feed tensors to the wrong inputs.
    s.nameDecoder({"encoder_attention_mask", "input_ids", "encoder_hidden_states", "use_cache_branch"},
                  config.decoderLayers, config.decoderHeads, config.headDimension());
    onnx_session::EncoderDecoderCache& cache = s.cache;

    QStringList problems;
    const auto inputs = typesOf(s.decoder, true);
    const auto outputs = typesOf(s.decoder, false);
    onnx_session::checkKnownInputs(inputs, s.decoderInputNames, cache, problems);
    const auto encoderOutputs = typesOf(s.encoder, false);
    // The encoder's output goes into the decoder as it is, with no conversion, so both sides have
    // to use the same element type.
    const ONNXTensorElementDataType hiddenType = elementType(encoderOutputs.at("last_hidden_state"));
    // Undefined until the past inputs have been looked at. The type found there is then used to
    // check the outputs and is handed to the cache.
    ONNXTensorElementDataType past = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    for (const std::string& name : s.decoderInputNames) {
        const auto found = inputs.find(name);
        if (found == inputs.end()) {
            // Adding the layer count helps when config.json names more layers than the model has:
            // the past inputs of the surplus layers are then the missing ones.
            problems << QStringLiteral("no input %1 (config.json: %2 decoder layers)").arg(quotedName(name)).arg(cache.layers);
            continue;
        }
        const Ort::TypeInfo& info = found->second;
        bool fits = false;
        if (name == "encoder_attention_mask" || name == "input_ids") {
            fits = tensorFits(info, kInt64, {2});
        } else if (name == "encoder_hidden_states") {
            // -1 leaves the batch and the source length open; only the last size is fixed by the
            // settings.
            fits = tensorFits(info, hiddenType, {3}, {-1, -1, config.modelDimension});
        } else if (name == "use_cache_branch") {
            fits = tensorFits(info, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, {1});
        } else {
            fits = cache.fitsPast(info, past);
        }
        if (!fits)
            problems << QStringLiteral("%1 has %2 (config.json: %3 heads of %4 values, \"d_model\" %5; the encoder "
                                       "gives element type %6)")
                            .arg(quotedName(name), describe(info))
                            .arg(cache.heads)
                            .arg(cache.headDimension)
                            .arg(config.modelDimension)
                            .arg(int(hiddenType));
    }
    onnx_session::checkDecoderOutputs(outputs, s.decoderOutputNames, cache, past, config.vocabularySize, problems);
    if (!problems.isEmpty())
        throw MarianTranslationError(QStringLiteral("%1 is not a merged Marian decoder model: %2")
                                         .arg(s.decoderPath, problems.join(QStringLiteral("; "))));
    // Set only after the checks have passed. The past type is found apart from the type of the
    // hidden states and need not be taken from it.
    cache.type = past;
    s.fixNames();
}

// Keeps sentences quoted in error messages to 60 characters: 60 stay whole, while 61 become the
// first 57 and three dots.
QString excerpt(const QString& sentence) {
    return sentence.size() <= 60 ? sentence : sentence.left(57) + QStringLiteral("...");
}

// Owns the settings, the tokenizer and the sessions of one folder. None of them is replaced after
// construction, so what load has checked holds for as long as the object lives.
class OnnxMarianModel final : public MarianTranslationModel {
public:
    OnnxMarianModel(QString folder, MarianModelConfig config, MarianTokenizer tokenizer, std::unique_ptr<Sessions> sessions)
        : folder_(std::move(folder)),
          config_(std::move(config)),
          tokenizer_(std::move(tokenizer)),
          sessions_(std::move(sessions)) {
        // Reads the member and not the parameter, which has been moved from by now.
        for (const int token : config_.badWords) banned_.push_back(token);
    }

    QString folder() const override { return folder_; }
    QStringList modelFiles() const override { return {sessions_->encoderPath, sessions_->decoderPath}; }
    const MarianModelConfig& config() const override { return config_; }
    const MarianTokenizer& tokenizer() const override { return tokenizer_; }

    // Translates the sentences in order and copies what lies between them unchanged. A blank text
    // has only pieces with an empty text, so it comes back as it was without a model run. If one
    // sentence fails, the exception leaves the method and no partial text is returned.
    QString translate(const QString& text, const MarianTranslationOptions& options) override {
        // Held for the whole text, so a second caller waits until all sentences of the first are
        // done.
        const std::lock_guard<std::mutex> lock(lock_);
        QString out;
        for (const MarianTextPiece& piece : splitIntoSentences(text)) {
            if (!piece.text.isEmpty()) out += translateSentence(piece.text, options);
            out += piece.after;
        }
        return out;
    }

private:
    // Takes one sentence through the tokenizer, encoder, decoder and back to text. The ids and the
    // mask stay here because tensors made from them are read further down.
    QString translateSentence(const QString& sentence, const MarianTranslationOptions& options) {
        std::vector<std::int64_t> ids = tokenizer_.encode(sentence, options.targetToken);
        // The count includes the target token and "</s>". With 512 positions and a target token,
        // 510 pieces just fit and 511 make 513 tokens, which is refused before the model runs.
        if (std::int64_t(ids.size()) > config_.maxPositions)
            throw MarianTranslationError(QStringLiteral("the sentence \"%1\" is %2 tokens long; the model %3 takes at most %4")
                                             .arg(excerpt(sentence))
                                             .arg(ids.size())
                                             .arg(folder_)
                                             .arg(config_.maxPositions));
        std::vector<std::int64_t> generated;
        try {
            // All ones, because a single sentence is run at a time and needs no padding. The
            // decoder gets the same mask at each step to read the encoder's states.
            std::vector<std::int64_t> mask(ids.size(), 1);
            Ort::Value hidden = encode(ids, mask);
            generated = generate(sentence, int(ids.size()), mask, hidden, options.useCache);
        } catch (const MarianTranslationError&) {
            // Passed on unchanged, as its message already names the fault; the handler below gives
            // other exceptions the folder and the error type callers expect.
            throw;
        } catch (const std::exception& e) {
            throw MarianTranslationError(
                QStringLiteral("the Marian model %1 failed: %2").arg(folder_, QString::fromUtf8(e.what())));
        }
        const QString translated = tokenizer_.decode(generated);
        // Happens when the first token is the end of sentence, or when decoding leaves nothing but
        // spaces. It is reported so that a sentence does not vanish from the text unnoticed.
        if (translated.isEmpty())
            throw MarianTranslationError(
                QStringLiteral("the model %1 gave no translation of \"%2\"").arg(folder_, excerpt(sentence)));
        return translated;
    }

    // Returns the encoder's states for a batch of one. The two input tensors point into the
    // caller's vectors without copying them; the returned tensor does not depend on them.
    Ort::Value encode(std::vector<std::int64_t>& ids, std::vector<std::int64_t>& mask) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 2> shape{1, std::int64_t(ids.size())};
        Ort::Value input = Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size());
        Ort::Value attention = Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size());
        const std::vector<const char*> inputNames{"input_ids", "attention_mask"};
        const std::vector<const char*> outputNames{"last_hidden_state"};
        std::vector<Ort::Value> outputs = onnx_session::run(sessions_->encoder, inputNames, {input, attention}, outputNames);
        const std::vector<std::int64_t> hidden = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        // The model may leave its sizes open when it is loaded, so the real ones are checked after
        // the run. The second must equal the source length, because the decoder pairs these states
        // with a mask of that length.
        if (hidden.size() != 3 || hidden[0] != 1 || hidden[1] != std::int64_t(ids.size()) || hidden[2] != config_.modelDimension)
            throw MarianTranslationError(QStringLiteral("the Marian encoder %1 answered \"last_hidden_state\" with %2")
                                             .arg(sessions_->encoderPath, describe(outputs[0].GetTypeInfo())));
        // An Ort::Value cannot be copied, so it is moved out of the list that is about to be
        // destroyed.
        return std::move(outputs[0]);
    }

    // Picks one token for each decoder run. With the cache a run reads just the newest token;
    // without it the sequence so far is read again, so the third run feeds three tokens. The token
    // choice and the stopping rule are the same on both paths.
    std::vector<std::int64_t> generate(const QString& sentence, int sourceTokens, std::vector<std::int64_t>& mask,
                                       const Ort::Value& hidden, bool useCache) {
        const int limit = maximumTranslationTokens(sourceTokens, config_);
        // Holds the start token and what follows it, as the decoder must see it. The result is
        // kept apart without the start token, which is no part of the translation.
        std::vector<std::int64_t> sequence{config_.decoderStart};
        std::vector<std::int64_t> generated;
        std::vector<Ort::Value> past;
        // Made once and overwritten at each step, which saves an allocation the size of the
        // vocabulary for every token.
        std::vector<float> row(std::size_t(config_.vocabularySize));
        for (;;) {
            std::vector<Ort::Value> outputs;
            if (useCache) {
                // In the first round this is the start token. Earlier tokens are left out later on
                // because the past tensors already stand for them.
                std::vector<std::int64_t> last{sequence.back()};
                // An empty past marks the first step. The null pointer makes step feed empty past
                // tensors and switch the cache branch off.
                outputs = step(last, mask, hidden, past.empty() ? nullptr : &past);
                // The decoder's past grows; the encoder's stays that of the first step.
                past = sessions_->cache.next(past, outputs, !past.empty());
                // One token was fed, so the logits have one position, however long the sequence
                // has become.
                lastRow(outputs[0], 1, row);
            } else {
                outputs = step(sequence, mask, hidden, nullptr);
                lastRow(outputs[0], sequence.size(), row);
            }
            const std::int64_t token = likeliest(row);
            // Tested before the limit, so a translation of exactly the allowed length can still
            // end. With a limit of 52, the 53rd run may give the end of sentence; another token
            // there throws.
            if (token == config_.endOfSentence) return generated;
            if (int(generated.size()) >= limit)
                throw MarianTranslationError(QStringLiteral("the model %1 did not end the translation of \"%2\" within %3 tokens")
                                                 .arg(folder_, excerpt(sentence))
                                                 .arg(limit));
            generated.push_back(token);
            sequence.push_back(token);
        }
    }

    // Runs the decoder once and returns the logits first, then the present tensors in the order of
    // the cache. A null past stands for a run from the start of the sequence, whether it feeds one
    // token or many.
    std::vector<Ort::Value> step(std::vector<std::int64_t>& tokens, std::vector<std::int64_t>& mask, const Ort::Value& hidden,
                                 const std::vector<Ort::Value>* past) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 2> idShape{1, std::int64_t(tokens.size())};
        const std::array<std::int64_t, 2> maskShape{1, std::int64_t(mask.size())};
        Ort::Value input = Ort::Value::CreateTensor<std::int64_t>(memory, tokens.data(), tokens.size(), idShape.data(), idShape.size());
        Ort::Value attention = Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), maskShape.data(), maskShape.size());
        // The tensor below points at this variable, so it has to stay alive until the run is done.
        bool branch = past != nullptr;
        const std::array<std::int64_t, 1> branchShape{1};
        Ort::Value useCache = Ort::Value::CreateTensor<bool>(memory, &branch, 1, branchShape.data(), branchShape.size());

        // Kept in a local because the input list holds only pointers to the values. A temporary
        // inside the loop would be gone before the decoder reads it.
        const std::vector<Ort::Value> empties = past ? std::vector<Ort::Value>() : sessions_->cache.empty();
        std::vector<const OrtValue*> inputs{attention, input, hidden, useCache};
        for (const Ort::Value& value : past ? *past : empties) inputs.push_back(value);
        std::vector<Ort::Value> outputs = onnx_session::run(sessions_->decoder, sessions_->decoderInputs, inputs, sessions_->decoderOutputs);
        // Output 0 is the logits, which lastRow checks, so the cache tensors begin at 1 and their
        // index in the cache is one lower.
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            // Over the cache the encoder's presents are placeholders that are never used.
            if (past && onnx_session::EncoderDecoderCache::isEncoderPart(i - 1)) continue;
            // Checked before the tensors can be fed back, so a bad one is reported by the name of
            // its output and not as a failure of the next step.
            if (!sessions_->cache.holds(outputs[i]))
                throw MarianTranslationError(QStringLiteral("the Marian decoder %1 answered \"%2\" with %3")
                                                 .arg(sessions_->decoderPath, QString::fromUtf8(sessions_->decoderOutputs[i]),
                                                      describe(outputs[i].GetTypeInfo())));
        }
        return outputs;
    }

    // The logits after the last of `length` positions.
    void lastRow(const Ort::Value& logits, std::size_t length, std::vector<float>& row) const {
        const std::vector<std::int64_t> shape = logits.GetTensorTypeAndShapeInfo().GetShape();
        const std::size_t vocabulary = std::size_t(config_.vocabularySize);
        // The copy below computes its offset from these sizes, so a different shape would make it
        // read the wrong numbers or run past the end.
        if (shape.size() != 3 || shape[0] != 1 || std::size_t(shape[1]) != length || std::size_t(shape[2]) != vocabulary)
            throw MarianTranslationError(QStringLiteral("the Marian decoder %1 answered \"logits\" with %2 for %3 tokens")
                                             .arg(sessions_->decoderPath, describe(logits.GetTypeInfo()))
                                             .arg(length));
        // Rows lie one after another, each as long as the vocabulary. For 3 positions and 58101
        // tokens the last row starts at 2 times 58101, which is 116202.
        onnx_session::copyFloats(logits, (length - 1) * vocabulary, vocabulary, row.data());
    }

    // The likeliest token that may be generated (the first of equals).
    std::int64_t likeliest(std::vector<float>& row) const {
        // Has to be done at every step, because the row is filled anew each time. The ids index it
        // directly; they were checked against the vocabulary size when the settings were read.
        for (const int token : banned_) row[std::size_t(token)] = -std::numeric_limits<float>::infinity();
        std::int64_t best = -1;
        float bestValue = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < row.size(); ++i) {
            // A comparison with NaN is false, so a NaN taken as the first best would never be
            // beaten. Skipping minus infinity keeps blocked tokens from winning when nothing else
            // is left.
            if (std::isnan(row[i]) || row[i] == -std::numeric_limits<float>::infinity()) continue;
            // Strictly greater, so the lower id wins a tie: equal logits at 7 and 9 give 7. The
            // test for a negative id lets the first usable value in.
            if (best < 0 || row[i] > bestValue) {
                best = std::int64_t(i);
                bestValue = row[i];
            }
        }
        // Reached when each entry is NaN or minus infinity, blocked tokens included. There is no
        // token to go on with, and -1 must not enter the sequence.
        if (best < 0)
            throw MarianTranslationError(QStringLiteral("the Marian decoder %1 gave no usable logits").arg(sessions_->decoderPath));
        return best;
    }

    QString folder_;
    MarianModelConfig config_;
    MarianTokenizer tokenizer_;
    std::unique_ptr<Sessions> sessions_;
    // The blocked ids of the settings, filled by the constructor and only read after that.
    std::vector<int> banned_;
    // Guards the runs of translate; the plain getters do not take it, as what they return is not
    // changed after construction.
    std::mutex lock_;
};

}  // namespace

// Goes from the folder to the files, the settings, the tokenizer and last the sessions, so a
// missing file or a bad setting is found before a large model is opened. A failure on the way
// throws, and the sessions opened so far are released with their owner.
std::shared_ptr<MarianTranslationModel> MarianTranslationModel::load(const QString& folder) {
    // The empty path is refused by itself, because QDir would take it for the current directory.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw MarianTranslationError(QStringLiteral("the Marian model folder \"%1\" does not exist").arg(folder));
    const QDir dir(folder);
    const onnx_session::ModelPair files = onnx_session::findModelPairOrThrow<MarianTranslationError>(
        dir,
        {QStringLiteral("the Marian model folder"), QStringLiteral("encoder and merged decoder"),
         QStringLiteral("encoder_model"), QStringLiteral("decoder_model_merged")},
        MarianTranslationModel::modelSuffixes());
    MarianModelConfig config = MarianModelConfig::read(folder);
    // Needs the finished settings, including what generation_config.json changed, for its
    // comparison of the end-of-sentence ids.
    MarianTokenizer tokenizer = MarianTokenizer::load(folder, config);

    auto sessions = std::make_unique<Sessions>();
    sessions->encoderPath = files.first;
    sessions->decoderPath = files.second;
    sessions->encoder = openModel(files.first, "encoder");
    // Done before the decoder is opened: an encoder that does not fit ends the loading early, and
    // the check of the decoder relies on the encoder's output.
    checkEncoder(*sessions, config);
    sessions->decoder = openModel(files.second, "decoder");
    checkDecoder(*sessions, config);
    // The absolute path keeps folder() and the error messages meaningful if the working directory
    // changes later.
    return std::make_shared<OnnxMarianModel>(dir.absolutePath(), std::move(config), std::move(tokenizer), std::move(sessions));
}
