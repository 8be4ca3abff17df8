// The Whisper speech layer on ONNX Runtime over the generated model folders
// (fixtures/make_whisper_model.py, support/whisper_fixture.h): loading and its
// refusals, and Whisper's decoding through the real front end, encoder,
// merged decoder and key-value cache.

#include "ml/whisper/whisper_decoding.h"
#include "ml/whisper/whisper_speech.h"
#include "support/whisper_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <thread>

using namespace whisper_fixture;

namespace {

std::shared_ptr<WhisperSpeechModel> model() {
    static const std::shared_ptr<WhisperSpeechModel> loaded = WhisperSpeechModel::load(modelFolder());
    return loaded;
}

std::shared_ptr<WhisperSpeechModel> modelV3() {
    static const std::shared_ptr<WhisperSpeechModel> loaded = WhisperSpeechModel::load(modelFolderV3());
    return loaded;
}

// The thresholds of a first pass over a whole recording, and of the relaxed second pass.
WhisperSpeechOptions firstPass() {
    WhisperSpeechOptions options;
    options.suppressBlank = false;
    options.compressionRatioThreshold = 2.8f;
    options.logProbThreshold = -1.5f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.4f;
    return options;
}

WhisperSpeechOptions relaxed() {
    WhisperSpeechOptions options = firstPass();
    options.compressionRatioThreshold = 5.0f;
    options.logProbThreshold = -2.5f;
    options.noSpeechThreshold = 0.95f;
    return options;
}

QString textOf(const WhisperSpeechTranscript& transcript) {
    QString text;
    for (const WhisperSpeechWindow& window : transcript.windows) text += window.text;
    return text.trimmed();
}

std::vector<int> tokensOf(const QString& text) { return model()->tokenizer().encode(text); }

// A copy of a model folder to change.
struct FolderCopy {
    QTemporaryDir temporary;
    QDir dir;
    explicit FolderCopy(const QString& source = modelFolder()) : dir(temporary.path()) {
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString target = dir.filePath(QDir(source).relativeFilePath(file));
            QDir().mkpath(QFileInfo(target).path());
            QFile::copy(file, target);
        }
    }
    QString path(const QString& relative) const { return dir.filePath(relative); }
    void editJson(const QString& file, const std::function<void(QJsonObject&)>& edit) const {
        QFile in(path(file));
        if (!in.open(QIODevice::ReadOnly)) return;
        QJsonObject object = QJsonDocument::fromJson(in.readAll()).object();
        in.close();
        edit(object);
        QFile out(path(file));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(QJsonDocument(object).toJson());
    }
    void replace(const QString& relative, const QString& with) const {
        QFile::remove(path(relative));
        QFile::copy(with, path(relative));
    }
};

std::optional<QString> loadError(const QString& folder) {
    try {
        WhisperSpeechModel::load(folder);
        return std::nullopt;
    } catch (const WhisperSpeechError& error) {
        return error.description();
    }
}

}  // namespace

// MARK: - Loading

TEST(WhisperSpeechLoading, LoadsTheHubLayout) {
    const auto m = model();
    EXPECT_EQ(m->folder(), QDir(modelFolder()).absolutePath());
    EXPECT_EQ(m->modelFiles(), (QStringList{QDir(modelFolder()).filePath(QStringLiteral("onnx/encoder_model.onnx")),
                                            QDir(modelFolder()).filePath(QStringLiteral("onnx/decoder_model_merged.onnx"))}));
    const WhisperModelConfig& config = m->config();
    EXPECT_EQ(config.melBins, 80);
    EXPECT_EQ(config.decoderLayers, 2);
    EXPECT_EQ(config.decoderHeads, 2);
    EXPECT_EQ(config.headDimension(), 4);
    EXPECT_EQ(config.vocabularySize, config.timestampBegin + 1501);
    EXPECT_EQ(config.languages.keys(), (QStringList{"de", "en", "es", "fr"}));
    EXPECT_TRUE(config.multilingual);
    EXPECT_EQ(config.noSpeech, m->tokenizer().tokenId(QStringLiteral("<|nospeech|>")));
    EXPECT_EQ(config.startOfPrevious, m->tokenizer().tokenId(QStringLiteral("<|startofprev|>")));
    EXPECT_EQ(config.beginSuppressTokens, (std::vector<int>{220, config.endOfText}));
    EXPECT_EQ(config.suppressTokens.size(), 8u);

    const auto v3 = modelV3();
    EXPECT_EQ(v3->config().melBins, 128);
    EXPECT_TRUE(v3->modelFiles().first().endsWith(QLatin1String("onnx/encoder_model_fp16.onnx")));
    EXPECT_NO_THROW(v3->prewarm());
}

TEST(WhisperSpeechLoading, PrefersFullPrecisionThenQuantisedInt8Fp16Q4) {
    struct Case {
        std::vector<const char*> suffixes;  // pairs present
        const char* loaded;
    };
    const std::vector<Case> cases = {
        {{"", "_quantized", "_int8", "_fp16", "_q4"}, ""},
        {{"_q4", "_quantized"}, "_quantized"},
        {{"_q4", "_int8", "_fp16"}, "_int8"},
        {{"_q4", "_fp16"}, "_fp16"},
        {{"_q4"}, "_q4"},
    };
    for (const Case& c : cases) {
        FolderCopy copy;
        const QString encoder = copy.path(QStringLiteral("onnx/encoder_model.onnx"));
        const QString decoder = copy.path(QStringLiteral("onnx/decoder_model_merged.onnx"));
        for (const char* suffix : c.suffixes) {
            QFile::copy(encoder, copy.path(QStringLiteral("onnx/encoder_model%1.onnx.new").arg(QLatin1String(suffix))));
            QFile::copy(decoder, copy.path(QStringLiteral("onnx/decoder_model_merged%1.onnx.new").arg(QLatin1String(suffix))));
        }
        QFile::remove(encoder);
        QFile::remove(decoder);
        for (const QString& name : QDir(copy.path(QStringLiteral("onnx"))).entryList(QDir::Files))
            QFile::rename(copy.path(QStringLiteral("onnx/") + name), copy.path(QStringLiteral("onnx/") + name.chopped(4)));
        const auto loaded = WhisperSpeechModel::load(copy.dir.path());
        EXPECT_EQ(QFileInfo(loaded->modelFiles().first()).fileName(),
                  QStringLiteral("encoder_model%1.onnx").arg(QLatin1String(c.loaded)));
        EXPECT_EQ(QFileInfo(loaded->modelFiles().last()).fileName(),
                  QStringLiteral("decoder_model_merged%1.onnx").arg(QLatin1String(c.loaded)));
    }
}

TEST(WhisperSpeechLoading, RefusesMissingCorruptAndMismatchedFilesWithTheirNames) {
    struct Case {
        const char* name;
        std::function<void(const FolderCopy&)> damage;
        const char* message;
    };
    const QString encoder = QStringLiteral("onnx/encoder_model.onnx");
    const QString decoder = QStringLiteral("onnx/decoder_model_merged.onnx");
    const auto truncate = [](const QString& path) {
        QFile file(path);
        if (file.open(QIODevice::ReadWrite)) file.resize(file.size() / 2);
    };
    const std::vector<Case> cases = {
        {"no encoder", [&](const FolderCopy& f) { QFile::remove(f.path(encoder)); },
         "has no encoder and merged decoder of one kind (found onnx/decoder_model_merged.onnx)"},
        {"a pair of two kinds", [&](const FolderCopy& f) { QFile::rename(f.path(encoder), f.path("onnx/encoder_model_fp16.onnx")); },
         "found onnx/decoder_model_merged.onnx, onnx/encoder_model_fp16.onnx"},
        {"no onnx folder", [&](const FolderCopy& f) { QDir(f.path("onnx")).removeRecursively(); }, "none found"},
        {"a corrupt decoder",
         [&](const FolderCopy& f) {
             QFile file(f.path(decoder));
             if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write("not a model");
         },
         "decoder_model_merged.onnx cannot be loaded"},
        {"a truncated encoder", [&](const FolderCopy& f) { truncate(f.path(encoder)); }, "encoder_model.onnx cannot be loaded"},
        {"an encoder's input misnamed",
         [&](const FolderCopy& f) { f.replace(encoder, variantPath("encoder-wrong-input-name.onnx")); },
         "is not a Whisper encoder model: inputs input_values, not \"input_features\" alone"},
        {"an encoder of 128 mel bins",
         [&](const FolderCopy& f) { f.replace(encoder, variantPath("encoder-128-mels.onnx")); },
         "\"input_features\" has element type 1, shape [-1, 128, 3000] (config.json: 80 mel bins"},
        {"config.json with 128 mel bins",
         [&](const FolderCopy& f) { f.editJson("config.json", [](QJsonObject& o) { o["num_mel_bins"] = 128; }); },
         "(config.json: 128 mel bins"},
        {"a decoder of one layer", [&](const FolderCopy& f) { f.replace(decoder, variantPath("decoder-one-layer.onnx")); },
         "no input \"past_key_values.1.decoder.key\" (config.json: 2 decoder layers)"},
        {"config.json with three layers",
         [&](const FolderCopy& f) { f.editJson("config.json", [](QJsonObject& o) { o["decoder_layers"] = 3; }); },
         "no input \"past_key_values.2.encoder.value\""},
        {"config.json with one head",
         [&](const FolderCopy& f) { f.editJson("config.json", [](QJsonObject& o) { o["decoder_attention_heads"] = 1; }); },
         "\"past_key_values.0.decoder.key\" has element type 1, shape [-1, 2, -1, 4] (config.json: 1 heads of 8 values"},
        {"int32 token ids", [&](const FolderCopy& f) { f.replace(decoder, variantPath("decoder-ids-int32.onnx")); },
         "\"input_ids\" has element type 6"},
        {"no logits", [&](const FolderCopy& f) { f.replace(decoder, variantPath("decoder-no-logits.onnx")); },
         "no output \"logits\""},
        {"a vocabulary size the logits do not have",
         [&](const FolderCopy& f) { f.editJson("config.json", [](QJsonObject& o) { o["vocab_size"] = o["vocab_size"].toInt() + 1; }); },
         "\"logits\" has element type 1"},
        {"no room for the timestamps",
         [&](const FolderCopy& f) { f.editJson("config.json", [](QJsonObject& o) { o["vocab_size"] = 1000; }); },
         "leaves no room for the 1501 timestamps"},
        {"no mel bins", [&](const FolderCopy& f) { f.editJson("config.json", [](QJsonObject& o) { o.remove("num_mel_bins"); }); },
         "config.json: \"num_mel_bins\" is missing"},
        {"no generation settings", [&](const FolderCopy& f) { QFile::remove(f.path("generation_config.json")); },
         "generation_config.json cannot be read"},
        {"no timestamps token",
         [&](const FolderCopy& f) {
             f.editJson("generation_config.json", [](QJsonObject& o) { o.remove("no_timestamps_token_id"); });
         },
         "\"no_timestamps_token_id\" is missing"},
        {"languages not an object",
         [&](const FolderCopy& f) { f.editJson("generation_config.json", [](QJsonObject& o) { o["lang_to_id"] = 3; }); },
         "\"lang_to_id\" is not an object"},
        {"a suppressed token outside the vocabulary",
         [&](const FolderCopy& f) {
             f.editJson("generation_config.json", [](QJsonObject& o) { o["suppress_tokens"] = QJsonArray({1, 999999}); });
         },
         "\"suppress_tokens\" holds a token outside the vocabulary"},
        {"no vocabulary", [&](const FolderCopy& f) { QFile::remove(f.path("vocab.json")); }, "vocab.json cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderCopy copy;
        c.damage(copy);
        const std::optional<QString> error = loadError(copy.dir.path());
        ASSERT_TRUE(error.has_value()) << "loaded";
        EXPECT_TRUE(error->contains(QString::fromUtf8(c.message))) << error->toStdString();
    }
    const std::optional<QString> missing = loadError(QStringLiteral("/nonexistent/whisper"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, QStringLiteral("the Whisper model folder \"/nonexistent/whisper\" does not exist"));
}

// MARK: - Decoding

struct ToneCase {
    Tone tone;
    bool timestamps;
    std::vector<std::pair<double, double>> segments;  // start, end
    QString text;
    bool suppressBlank = false;  // as this program decodes, but for the suppressed tone
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << int(c.tone) << (c.timestamps ? " with timestamps" : ""); }

class WhisperSpeechTones : public testing::TestWithParam<ToneCase> {};

TEST_P(WhisperSpeechTones, EachToneGivesItsTextLanguageAndSegmentsWithAndWithoutTheCache) {
    const ToneCase& c = GetParam();
    WhisperSpeechOptions options;
    options.withoutTimestamps = !c.timestamps;
    options.suppressBlank = c.suppressBlank;
    const WhisperSpeechTranscript transcript = model()->transcribe(toneRecording(c.tone), options);
    // The language detected from the planted language token.
    EXPECT_EQ(transcript.language, expectedLanguage(c.tone));
    ASSERT_TRUE(transcript.languageProbability.has_value());
    EXPECT_GT(*transcript.languageProbability, 0.9f);
    ASSERT_EQ(transcript.windows.size(), 1u);
    const WhisperSpeechWindow& window = transcript.windows.front();
    EXPECT_EQ(window.start, 0.0);
    EXPECT_DOUBLE_EQ(window.duration, 2.5);
    EXPECT_EQ(window.text.trimmed(), c.text);
    ASSERT_EQ(window.segments.size(), c.segments.size());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        EXPECT_NEAR(window.segments[i].start, c.segments[i].first, 1e-9) << i;
        EXPECT_NEAR(window.segments[i].end, c.segments[i].second, 1e-9) << i;
    }
    EXPECT_EQ(window.decodes, 1);
    EXPECT_EQ(window.temperature, 0.0f);
    EXPECT_FALSE(window.skipped);

    // Running the whole sequence at every step instead of one token over the
    // cache gives the same tokens and figures.
    options.useCache = false;
    const WhisperSpeechTranscript uncached = model()->transcribe(toneRecording(c.tone), options);
    ASSERT_EQ(uncached.windows.size(), 1u);
    EXPECT_EQ(uncached.windows.front().tokens, window.tokens);
    EXPECT_EQ(uncached.windows.front().text, window.text);
    EXPECT_FLOAT_EQ(uncached.windows.front().averageLogProbability, window.averageLogProbability);
    EXPECT_FLOAT_EQ(uncached.windows.front().noSpeechProbability, window.noSpeechProbability);
    EXPECT_EQ(uncached.language, transcript.language);

    // The float16 model of 128 mel bins says the same.
    options.useCache = true;
    const WhisperSpeechTranscript v3 = modelV3()->transcribe(toneRecording(c.tone), options);
    ASSERT_EQ(v3.windows.size(), 1u);
    EXPECT_EQ(v3.windows.front().tokens, window.tokens);
    EXPECT_EQ(v3.language, transcript.language);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, WhisperSpeechTones,
    testing::Values(ToneCase{none, true, {}, {}}, ToneCase{none, false, {}, {}},
                    ToneCase{hello, true, {{0.0, 2.0}}, expectedText(hello)},
                    ToneCase{hello, false, {{0.0, 2.5}}, expectedText(hello)},
                    ToneCase{french, true, {{0.0, 2.0}}, expectedText(french)},
                    ToneCase{french, false, {{0.0, 2.5}}, expectedText(french)},
                    ToneCase{quiet, true, {{0.0, 1.0}}, expectedText(quiet)},
                    ToneCase{lala, true, {{0.0, 2.5}}, expectedText(lala)},
                    ToneCase{suppressed, false, {{0.0, 2.5}}, expectedText(suppressed), true},
                    ToneCase{suppressed, true, {}, {}},
                    ToneCase{segments, true, {{0.0, 1.0}, {1.0, 2.0}}, expectedText(segments)},
                    ToneCase{seek, true, {{0.0, 2.5}}, expectedText(seek)},
                    ToneCase{seek, false, {{0.0, 2.5}}, expectedText(seek)},
                    ToneCase{unsure, true, {{0.0, 1.0}}, expectedText(unsure)}),
    [](const testing::TestParamInfo<ToneCase>& info) {
        return std::to_string(int(info.param.tone)) + (info.param.timestamps ? "_timestamps" : "_plain");
    });

TEST(WhisperSpeechDecoding, AGivenLanguageIsDecodedInAndAnUnknownOneRefused) {
    WhisperSpeechOptions options;
    for (const char* code : {"de", "FR", "es-MX", "en_GB"}) {
        options.language = QString::fromLatin1(code);
        const WhisperSpeechTranscript transcript = model()->transcribe(toneRecording(french), options);
        EXPECT_EQ(transcript.language, QString::fromLatin1(code).left(2).toLower()) << code;
        EXPECT_FALSE(transcript.languageProbability.has_value());
        EXPECT_EQ(textOf(transcript), expectedText(french));
    }
    options.language = QStringLiteral("xx");
    try {
        model()->transcribe(toneRecording(french), options);
        ADD_FAILURE() << "decoded";
    } catch (const WhisperSpeechError& error) {
        EXPECT_EQ(error.description(), QStringLiteral("the Whisper model has no language \"xx\""));
    }
    options.language.reset();
    options.task = WhisperSpeechOptions::Task::translate;
    EXPECT_EQ(textOf(model()->transcribe(toneRecording(hello), options)), expectedText(hello));
}

TEST(WhisperSpeechDecoding, TemperatureFallbackFollowsTheThresholds) {
    struct Case {
        const char* name;
        Tone tone;
        WhisperSpeechOptions options;
        int decodes;
        float temperature;
        bool skipped;
        QString text;
    };
    WhisperSpeechOptions plain;
    WhisperSpeechOptions looseCompression = firstPass();
    looseCompression.compressionRatioThreshold = 6.0f;
    WhisperSpeechOptions looseLogProbability = firstPass();
    looseLogProbability.logProbThreshold = -2.5f;
    WhisperSpeechOptions firstToken;
    firstToken.withoutTimestamps = true;  // the first token is then a text token
    firstToken.firstTokenLogProbThreshold = -1.5f;
    WhisperSpeechOptions twoFallbacks = firstPass();
    twoFallbacks.temperatureFallbackCount = 2;
    WhisperSpeechOptions noIncrement = firstPass();
    noIncrement.temperatureIncrement = 0.0f;
    const std::vector<Case> cases = {
        {"confident", hello, firstPass(), 1, 0.0f, false, expectedText(hello)},
        {"repetitive: compression ratio", lala, firstPass(), 6, 1.0f, false, expectedText(lala)},
        {"repetitive under a loose ratio", lala, looseCompression, 1, 0.0f, false, expectedText(lala)},
        {"unsure: log-probability", unsure, firstPass(), 6, 1.0f, false, {}},
        {"unsure under a loose threshold", unsure, looseLogProbability, 1, 0.0f, false, expectedText(unsure)},
        {"unsure: first token", unsure, firstToken, 6, 1.0f, false, {}},
        {"unsure without thresholds", unsure, plain, 1, 0.0f, false, expectedText(unsure)},
        {"two fall-backs", unsure, twoFallbacks, 3, 0.4f, false, {}},
        {"no higher temperature", unsure, noIncrement, 1, 0.0f, false, expectedText(unsure)},
        {"quiet: silence is no reason to fall back", quiet, firstPass(), 1, 0.0f, true, {}},
        {"quiet under relaxed thresholds", quiet, relaxed(), 1, 0.0f, false, expectedText(quiet)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WhisperSpeechTranscript transcript = model()->transcribe(toneRecording(c.tone), c.options);
        ASSERT_EQ(transcript.windows.size(), 1u);
        const WhisperSpeechWindow& window = transcript.windows.front();
        EXPECT_EQ(window.decodes, c.decodes);
        EXPECT_FLOAT_EQ(window.temperature, c.temperature);
        EXPECT_EQ(window.skipped, c.skipped);
        EXPECT_EQ(window.segments.empty(), c.skipped);
        if (!c.text.isEmpty()) EXPECT_EQ(window.text.trimmed(), c.text);
        if (c.tone == lala) EXPECT_GT(window.compressionRatio, 5.0f);
        if (c.tone == quiet) {
            EXPECT_NEAR(window.noSpeechProbability, 0.8f, 1e-3f);
            EXPECT_NEAR(window.averageLogProbability, -2.0f, 1e-3f);
        }
        if (c.tone == unsure && c.decodes == 1 && !c.options.withoutTimestamps)
            EXPECT_NEAR(window.averageLogProbability, -2.0f, 1e-3f);
    }
    // Sampling is reproducible.
    const auto again = model()->transcribe(toneRecording(unsure), firstPass());
    EXPECT_EQ(again.windows.front().tokens, model()->transcribe(toneRecording(unsure), firstPass()).windows.front().tokens);
}

TEST(WhisperSpeechDecoding, SuppressedTokensNeverAppear) {
    const WhisperModelConfig& config = model()->config();
    const std::vector<int> period = tokensOf(QStringLiteral("."));
    ASSERT_EQ(period.size(), 1u);
    struct Case {
        const char* name;
        std::function<void(WhisperSpeechOptions&)> set;
        QString text;
    };
    const std::vector<Case> cases = {
        // "(" (suppressed), <|fr|> and <|startoftranscript|> (special) and <|3.00|> (no timestamps) are likelier.
        {"the model's list", [](WhisperSpeechOptions&) {}, expectedText(suppressed)},
        // The end of text is likeliest first: only blank suppression keeps it back.
        {"no blank suppression", [](WhisperSpeechOptions& o) { o.suppressBlank = false; }, QString()},
        {"the model's list and a period",
         [&](WhisperSpeechOptions& o) { o.suppressTokens = std::vector<int>{-1, period[0]}; }, QStringLiteral("Clean text!")},
        {"an empty list", [](WhisperSpeechOptions& o) { o.suppressTokens = std::vector<int>{}; }, QStringLiteral("Clean(.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WhisperSpeechOptions options;
        options.withoutTimestamps = true;
        c.set(options);
        const WhisperSpeechTranscript transcript = model()->transcribe(toneRecording(suppressed), options);
        EXPECT_EQ(textOf(transcript), c.text);
    }
    // Over every tone, with and without timestamps: no suppressed or special token but the timestamps.
    for (int tone = none; tone <= unsure; ++tone) {
        for (const bool timestamps : {true, false}) {
            WhisperSpeechOptions options = firstPass();
            options.withoutTimestamps = !timestamps;
            for (const WhisperSpeechWindow& window : model()->transcribe(toneRecording(Tone(tone)), options).windows) {
                for (const int token : window.tokens) {
                    EXPECT_EQ(std::count(config.suppressTokens.begin(), config.suppressTokens.end(), token), 0) << tone;
                    EXPECT_FALSE(token >= config.endOfText && token < config.timestampBegin) << tone << " " << token;
                    EXPECT_FALSE(!timestamps && token >= config.timestampBegin) << tone << " " << token;
                }
            }
        }
    }
}

TEST(WhisperSpeechDecoding, APromptComesBeforeTheStartOfTranscript) {
    WhisperSpeechOptions options;
    EXPECT_EQ(textOf(model()->transcribe(toneRecording(segments), options)), expectedText(segments));
    options.promptTokens = tokensOf(QStringLiteral(" Murmela, dictation"));
    WhisperSpeechTranscript prompted = model()->transcribe(toneRecording(segments), options);
    EXPECT_EQ(textOf(prompted), QStringLiteral("Prompt heard."));
    ASSERT_EQ(prompted.windows.front().segments.size(), 1u);
    EXPECT_NEAR(prompted.windows.front().segments.front().end, 1.5, 1e-9);
    // A prompt longer than half the context keeps its latest tokens.
    std::vector<int> longPrompt;
    while (longPrompt.size() < 600) longPrompt.push_back(tokensOf(QStringLiteral(" la")).front());
    options.promptTokens = longPrompt;
    EXPECT_EQ(textOf(model()->transcribe(toneRecording(segments), options)), QStringLiteral("Prompt heard."));
    options.useCache = false;
    EXPECT_EQ(textOf(model()->transcribe(toneRecording(segments), options)), QStringLiteral("Prompt heard."));
    // Tokens outside the vocabulary are refused.
    options.promptTokens = {model()->config().vocabularySize};
    EXPECT_THROW(model()->transcribe(toneRecording(segments), options), WhisperSpeechError);
}

TEST(WhisperSpeechDecoding, LongAudioIsDecodedWindowByWindowFromTheLastTimestamp) {
    // "first" at 2 s (its decode ends on a pair at 10 s), "Hello world." at 35 s.
    const std::vector<float> samples = recording({{seek, 2.0, 1.5}, {hello, 35.0, 1.5}}, 45.0);
    WhisperSpeechOptions options = firstPass();
    // After each window, the share of the audio decoded: up to 10 s, 40 s, the end.
    std::vector<double> progress;
    options.progress = ProgressReport([&progress](double fraction) { progress.push_back(fraction); });
    const WhisperSpeechTranscript timed = model()->transcribe(samples, options);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_NEAR(progress[0], 10.0 / 45.0, 1e-9);
    EXPECT_NEAR(progress[1], 40.0 / 45.0, 1e-9);
    EXPECT_EQ(progress[2], 1.0);
    options.progress = ProgressReport();
    std::vector<double> starts;
    for (const WhisperSpeechWindow& window : timed.windows) starts.push_back(window.start);
    EXPECT_EQ(starts, (std::vector<double>{0.0, 10.0, 40.0}));
    ASSERT_EQ(timed.windows.size(), 3u);
    ASSERT_EQ(timed.windows[0].segments.size(), 1u);
    EXPECT_EQ(timed.windows[0].segments[0].text, QStringLiteral(" first"));
    EXPECT_NEAR(timed.windows[0].segments[0].end, 10.0, 1e-9);
    ASSERT_EQ(timed.windows[1].segments.size(), 1u);
    EXPECT_EQ(timed.windows[1].text, QStringLiteral(" Hello world."));
    EXPECT_NEAR(timed.windows[1].segments[0].start, 10.0, 1e-9);
    EXPECT_NEAR(timed.windows[1].segments[0].end, 12.0, 1e-9);
    EXPECT_DOUBLE_EQ(timed.windows[2].duration, 5.0);
    EXPECT_TRUE(timed.windows[2].segments.empty());
    EXPECT_EQ(timed.language, QStringLiteral("en"));

    // Without timestamps every window is the whole 30 s.
    options.withoutTimestamps = true;
    const WhisperSpeechTranscript plain = model()->transcribe(samples, options);
    ASSERT_EQ(plain.windows.size(), 2u);
    EXPECT_EQ(plain.windows[1].start, 30.0);
    EXPECT_EQ(textOf(plain), QStringLiteral("first Hello world."));
    // The same without the cache.
    options.useCache = false;
    const WhisperSpeechTranscript uncached = model()->transcribe(samples, options);
    ASSERT_EQ(uncached.windows.size(), 2u);
    EXPECT_EQ(uncached.windows[1].tokens, plain.windows[1].tokens);
}

// A recording handed in as a reader is read one window at a time, each
// window from where the one before it ended on its last timestamp, and
// decodes as the same samples handed in whole; a sample that is not a
// number is named by its place in the whole recording.
TEST(WhisperSpeechDecoding, ARecordingIsReadAWindowAtATimeAndDecodesAsTheWholeOfIt) {
    std::vector<float> samples = recording({{seek, 2.0, 1.5}, {hello, 35.0, 1.5}}, 45.0);
    std::vector<std::pair<std::size_t, std::size_t>> reads;
    const WhisperAudio audio{samples.size(), [&](std::size_t offset, std::size_t count, std::vector<float>& out) {
                                 reads.emplace_back(offset, count);
                                 out.assign(samples.begin() + std::ptrdiff_t(offset),
                                            samples.begin() + std::ptrdiff_t(offset + count));
                             }};
    const WhisperSpeechTranscript streamed = model()->transcribe(audio, firstPass());
    using Reads = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(reads, (Reads{{0, 480000}, {160000, 480000}, {640000, 80000}}));
    const WhisperSpeechTranscript whole = model()->transcribe(samples, firstPass());
    ASSERT_EQ(streamed.windows.size(), whole.windows.size());
    for (std::size_t i = 0; i < whole.windows.size(); ++i) {
        EXPECT_EQ(streamed.windows[i].start, whole.windows[i].start) << i;
        EXPECT_EQ(streamed.windows[i].tokens, whole.windows[i].tokens) << i;
    }
    EXPECT_EQ(textOf(streamed), QStringLiteral("first Hello world."));

    samples[640000 + 7] = std::numeric_limits<float>::infinity();
    try {
        model()->transcribe(audio, firstPass());
        ADD_FAILURE() << "decoded";
    } catch (const WhisperSpeechError& error) {
        EXPECT_EQ(error.description(), QStringLiteral("sample 640007 is not a finite number"));
    }
}

TEST(WhisperSpeechDecoding, LimitsAndBadInput) {
    WhisperSpeechOptions options;
    options.sampleLength = 5;
    const WhisperSpeechTranscript cut = model()->transcribe(toneRecording(lala), options);
    ASSERT_EQ(cut.windows.size(), 1u);
    EXPECT_EQ(cut.windows.front().tokens.size(), 5u);
    EXPECT_EQ(cut.windows.front().text.trimmed(), QStringLiteral("la la la la"));

    // Less than one 10 ms frame is nothing to decode.
    EXPECT_TRUE(model()->transcribe(std::vector<float>{}, WhisperSpeechOptions{}).windows.empty());
    EXPECT_TRUE(model()->transcribe(std::vector<float>(159, 0.1f), WhisperSpeechOptions{}).windows.empty());
    EXPECT_EQ(model()->transcribe(std::vector<float>(160, 0.0f), WhisperSpeechOptions{}).windows.size(), 1u);

    std::vector<float> broken = toneRecording(hello);
    broken[1234] = std::numeric_limits<float>::quiet_NaN();
    try {
        model()->transcribe(broken, WhisperSpeechOptions{});
        ADD_FAILURE() << "decoded";
    } catch (const WhisperSpeechError& error) {
        EXPECT_EQ(error.description(), QStringLiteral("sample 1234 is not a finite number"));
    }
}

TEST(WhisperSpeechDecoding, CallsFromSeveralThreadsWaitForEachOther) {
    std::vector<QString> texts(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        threads.emplace_back([&texts, i] {
            const Tone tone = i % 2 ? french : hello;
            texts[i] = textOf(model()->transcribe(toneRecording(tone), WhisperSpeechOptions{}));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expectedText(i % 2 ? french : hello));
}
