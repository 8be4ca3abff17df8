// The Qwen3 speech layer on ONNX Runtime over the generated export
// (fixtures/make_qwen3_model.py): the fixed prompt, the audio rows of a
// length, the decoding loop over the caller-owned cache with its stops and
// header, and the refusal of graphs that are not the export's.

#include "ml/qwen3/qwen3_speech.h"
#include "support/whisper_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace prompt = qwen3_prompt;
using whisper_fixture::Placement;
using whisper_fixture::Tone;

namespace {

QString fixtureFolder() { return QStringLiteral(MURMELA_QWEN3_FIXTURE_DIR) + QStringLiteral("/qwen3_asr"); }
QString variantPath(const char* name) {
    return QStringLiteral(MURMELA_QWEN3_FIXTURE_DIR) + QStringLiteral("/qwen3_variants/") + QLatin1String(name);
}

// The model is loaded on the first call and shared by the tests that follow, so the cost is paid
// once. If the load throws, the static stays uninitialised and the next call tries again.
std::shared_ptr<Qwen3SpeechModel> model() {
    static const std::shared_ptr<Qwen3SpeechModel> loaded = Qwen3SpeechModel::load(fixtureFolder());
    return loaded;
}

// The export's tones, by the whisper fixture's names of the same frequencies.
constexpr Tone kHello = whisper_fixture::hello;           // 600 Hz: "Hello world." (English)
constexpr Tone kFrench = whisper_fixture::french;         // 850 Hz: "Très bien." (French)
// A tone, not to be confused with prompt::kEndOfText, which is the token id the decoder stops on.
constexpr Tone kEndOfText = whisper_fixture::quiet;       // 1200 Hz: "Stop." ended by <|endoftext|>
constexpr Tone kEndless = whisper_fixture::suppressed;    // 2400 Hz: " la" without end

std::vector<float> tone(Tone which) { return whisper_fixture::toneRecording(which); }

// Runs one recording through the shared model. An empty language leaves the choice to the model;
// refusals arrive as Qwen3SpeechError, which the tests catch themselves.
Qwen3SpeechTranscript transcribe(const std::vector<float>& samples, std::optional<QString> language = std::nullopt,
                                 int maxNewTokens = 512) {
    Qwen3SpeechOptions options;
    options.language = std::move(language);
    options.maxNewTokens = maxNewTokens;
    return model()->transcribe(samples.data(), samples.size(), options);
}

// A copy of the export with one file replaced.
QString folderWith(QTemporaryDir& dir, const QString& name, const QString& replacement) {
    // Paths are taken relative to the export, so files in subfolders such as tokenizer/ land in
    // the same place in the copy.
    const QDir source(fixtureFolder());
    QDirIterator it(fixtureFolder(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = dir.filePath(source.relativeFilePath(path));
        // QFile::copy does not create folders, so the target's parent has to exist first.
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::copy(path, target);
    }
    // With an empty replacement the copy stays complete, and a test can then edit or remove a file
    // itself.
    if (!replacement.isEmpty()) {
        // QFile::copy refuses to overwrite, so without this removal the original file would stay
        // in place and the variant would not be tested.
        QFile::remove(dir.filePath(name));
        QFile::copy(replacement, dir.filePath(name));
    }
    // The folder lives only as long as the caller's QTemporaryDir, which must therefore outlast
    // every use of this path.
    return dir.path();
}

}  // namespace

TEST(Qwen3Prompt, CountsTheFramesAndAudioRowsOfALength) {
    struct Case {
        std::size_t samples;
        int frames;
        int audioRows;
    };
    // Clips under half a second count as half a second; frames are 10 ms,
    // rounded up; 13 rows per second and three halvings of what is left.
    const Case cases[] = {
        {0, 50, 7},          {4000, 50, 7},        {8000, 50, 7},         {8001, 51, 7},
        {16000, 100, 13},    {16160, 101, 14},     {31840, 199, 26},      {160 * 250, 250, 33},
        {400000, 2500, 325}, {479999, 3000, 390},  {480000, 3000, 390},
    };
    // A frame is 160 samples: 8001 samples make 50.006 frames, so 51. For the rows, 250 frames are
    // two whole seconds (26 rows) and 50 frames left over, halved and rounded up to 25, 13 and 7,
    // which gives 33. 101 frames give 13 and one more row for the single frame left.
    for (const Case& c : cases) {
        EXPECT_EQ(prompt::frameCount(c.samples), c.frames) << c.samples;
        EXPECT_EQ(prompt::audioTokenCount(c.frames), c.audioRows) << c.frames;
    }
    // Called directly, the row count has no half-second minimum; that belongs to frameCount. 99
    // frames halve to 50, 25 and 13, as many rows as a full second.
    EXPECT_EQ(prompt::audioTokenCount(0), 0);
    EXPECT_EQ(prompt::audioTokenCount(1), 1);
    EXPECT_EQ(prompt::audioTokenCount(99), 13);
}

TEST(Qwen3Prompt, WritesTheChatTemplateWithOnePadPerAudioRowAndTheForcedLanguage) {
    // The nine ids before the audio and the six after it are the fixed cost of a prompt: 15 tokens
    // plus one 151676 per audio row. The token counts expected of the transcripts further down
    // rest on this sum.
    const std::vector<std::int64_t> before{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
    const std::vector<std::int64_t> after{151670, 151645, 198, 151644, 77091, 198};
    std::vector<std::int64_t> automatic = before;
    automatic.insert(automatic.end(), 3, 151676);
    automatic.insert(automatic.end(), after.begin(), after.end());
    EXPECT_EQ(prompt::promptIds(3), automatic);

    // A forced language continues the prompt past the start of the assistant's turn. promptIds
    // adds the closing marker 151704 itself, since languageIds returns only the ids before it.
    std::vector<std::int64_t> forced = automatic;
    forced.insert(forced.end(), {11528, 8585, 151704});
    EXPECT_EQ(prompt::promptIds(3, *prompt::languageIds(QStringLiteral("French"))), forced);

    // A language name may take more than one id after 11528, as Cantonese does, so the suffix has
    // no fixed length. The lookup ignores case, and an unlisted name gives an empty optional
    // instead of an error.
    EXPECT_EQ(prompt::languageIds(QStringLiteral("Cantonese")), (std::vector<std::int64_t>{11528, 72366, 2367}));
    EXPECT_EQ(prompt::languageIds(QStringLiteral("english")), (std::vector<std::int64_t>{11528, 6364}));
    EXPECT_FALSE(prompt::languageIds(QStringLiteral("Ukrainian")));
    // The reverse lookup, from header ids to a name. A header that holds nothing but 11528 names
    // no language.
    EXPECT_EQ(prompt::languageName({11528, 56452, 75491}), QStringLiteral("Macedonian"));
    EXPECT_FALSE(prompt::languageName({11528}));
}

TEST(Qwen3Prompt, SplitsTheReplyAtItsFirstAsrTextMarker) {
    // Only the first 151704 divides the reply. The second one stays in the text, so a marker the
    // model repeats is not lost or taken for another header.
    const prompt::Reply reply = prompt::splitReply({11528, 6364, 151704, 5, 151704, 6});
    EXPECT_TRUE(reply.hasHeader);
    EXPECT_EQ(reply.header, (std::vector<std::int64_t>{11528, 6364}));
    EXPECT_EQ(reply.text, (std::vector<std::int64_t>{5, 151704, 6}));
    // Without a marker the whole reply is text and hasHeader is false, which is how a reply to a
    // forced language looks.
    const prompt::Reply bare = prompt::splitReply({5, 6});
    EXPECT_FALSE(bare.hasHeader);
    EXPECT_EQ(bare.text, (std::vector<std::int64_t>{5, 6}));
}

TEST(Qwen3KeyValueCache, PlacesADeltaInTheRowsOfItsPositionsAndLeavesTheOthers) {
    // Two layers of six rows, each row 2 × 3 = 6 floats, so a buffer holds 36 values. The flag in
    // the calls below picks the keys when true and the values when false.
    Qwen3KeyValueCache cache(2, 6, 2, 3);
    const std::vector<float> delta{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // two rows of 2 × 3
    cache.place(1, false, 3, 2, delta.data());
    const std::vector<float>& values = cache.buffer(1, false);
    // Position 3 starts at float 3 × 6 = 18 and two rows fill 12 floats, so 18 to 29 hold the
    // delta and the rest keep their initial zeros.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], i >= 18 && i < 30 ? delta[i - 18] : 0.0f) << i;
    for (const float v : cache.buffer(1, true)) EXPECT_EQ(v, 0.0f) << "the keys are another buffer";
    for (const float v : cache.buffer(0, false)) EXPECT_EQ(v, 0.0f) << "layer 0 is another buffer";
    // Rows are numbered 0 to 5, so two rows from 5 would need a row 6. Layers count from zero too,
    // which puts layer 2 outside a cache of two.
    EXPECT_THROW(cache.place(0, true, 5, 2, delta.data()), Qwen3SpeechError) << "past the last row";
    EXPECT_THROW(cache.place(2, true, 0, 1, delta.data()), Qwen3SpeechError) << "no such layer";
}

TEST(Qwen3Speech, LoadsTheExportWithItsLayersAndOpenCache) {
    // An assertion, not an expectation: if the load throws, the lines below would throw again from
    // the same call.
    ASSERT_NO_THROW(model());
    EXPECT_EQ(model()->layers(), 2);
    // The export leaves the cache length open, so no row count is reported. The short-cache
    // variant in the refusal test fixes it at 64.
    EXPECT_FALSE(model()->fixedCacheRows());
    EXPECT_EQ(model()->tokenizer().token(151704), QStringLiteral("<asr_text>"));
    // The closing 151645 adds nothing to the decoded text, and the leading space of the first
    // piece is kept.
    EXPECT_EQ(model()->tokenizer().decode({1005, 1006, 151645}), QString::fromUtf8(" Très"));
}

// Each tone's reply through the front end, encoder and decoder with its
// cache: the header split off and its language reported when none is given,
// the reply taken whole when one is.
TEST(Qwen3Speech, TranscribesEachToneWithAnAutomaticOrAForcedLanguage) {
    struct Case {
        Tone tone;
        std::optional<QString> language;
        QString text;
        std::optional<QString> detected;
    };
    const Case cases[] = {
        {kHello, std::nullopt, QStringLiteral("Hello world."), QStringLiteral("English")},
        {kHello, QStringLiteral("French"), QStringLiteral("Bonjour le monde."), std::nullopt},
        {kFrench, std::nullopt, QString::fromUtf8("Très bien."), QStringLiteral("French")},
        {kFrench, QStringLiteral("English"), QStringLiteral("Very good."), std::nullopt},
        // A language the model does not take: detected.
        {kHello, QStringLiteral("Klingon"), QStringLiteral("Hello world."), QStringLiteral("English")},
        // No tone: "language None", no speech.
        {whisper_fixture::none, std::nullopt, QString(), std::nullopt},
    };
    // The same recording gives different text under a forced language, which shows that the
    // prompt's suffix reaches the decoder. detectedLanguage stays empty in those cases because the
    // reply then carries no header to read it from.
    for (const Case& c : cases) {
        const Qwen3SpeechTranscript transcript = transcribe(tone(c.tone), c.language);
        EXPECT_EQ(transcript.text, c.text) << int(c.tone) << " " << c.language.value_or(QString()).toStdString();
        EXPECT_EQ(transcript.detectedLanguage, c.detected) << int(c.tone);
        EXPECT_TRUE(transcript.stopped) << int(c.tone);
        // 2.5 s: 250 frames, 33 audio rows, in a prompt of 48 tokens (51 with a suffix).
        EXPECT_EQ(transcript.audioTokens, 33);
        // 9 + 33 + 6 ids make 48, and a forced language adds its two ids and the marker. Klingon
        // has no ids, so its prompt stays at 48 like an automatic one.
        EXPECT_EQ(transcript.promptTokens, c.language && c.language != QStringLiteral("Klingon") ? 51 : 48);
    }
}

TEST(Qwen3Speech, TheHeaderTokensAreGeneratedWhenNoLanguageIsGiven) {
    const Qwen3SpeechTranscript automatic = transcribe(tone(kHello));
    // With fewer than three ids, begin() + 3 below would run past the end, so the test stops here.
    ASSERT_GE(automatic.generated.size(), 3u);
    EXPECT_EQ(std::vector<std::int64_t>(automatic.generated.begin(), automatic.generated.begin() + 3),
              (std::vector<std::int64_t>{11528, 6364, 151704}));
    const Qwen3SpeechTranscript forced = transcribe(tone(kHello), QStringLiteral("English"));
    EXPECT_EQ(forced.generated.size(), automatic.generated.size() - 3) << "the prompt carried the header";
    EXPECT_EQ(forced.text, automatic.text);
}

TEST(Qwen3Speech, StopsOnEitherEndTokenOrAtTheTokenLimit) {
    const Qwen3SpeechTranscript ended = transcribe(tone(kEndOfText));
    EXPECT_EQ(ended.text, QStringLiteral("Stop."));
    EXPECT_TRUE(ended.stopped);
    // This is the token id, not the tone of the same name above. The loop has to stop on it
    // without storing it, or it would appear among the generated ids.
    EXPECT_EQ(std::find(ended.generated.begin(), ended.generated.end(), prompt::kEndOfText), ended.generated.end())
        << "the stop token is not part of the reply";

    // 512 is the default limit and 20 a shorter one, so the limit is seen to come from the
    // options. Reaching it is no error: the text so far is returned with stopped false.
    for (const int limit : {512, 20}) {
        const Qwen3SpeechTranscript endless = transcribe(tone(kEndless), std::nullopt, limit);
        EXPECT_FALSE(endless.stopped);
        EXPECT_EQ(int(endless.generated.size()), limit);
        QStringList las;
        // The limit counts the header too. Of 20 tokens three are the header, which leaves 17
        // times "la", and the space before the first one is gone from the text.
        for (int i = 0; i < limit - 3; ++i) las << QStringLiteral("la");
        EXPECT_EQ(endless.text, las.join(QLatin1Char(' '))) << limit;
    }
}

TEST(Qwen3Speech, PadsAShortClipAndRefusesMoreThanThirtySeconds) {
    // 0.3 s of the hello tone: padded to half a second.
    const std::vector<float> clip = whisper_fixture::recording({{kHello, 0.0, 0.3}}, 0.3);
    const Qwen3SpeechTranscript transcript = transcribe(clip);
    // 0.3 s are 4800 samples, or 30 frames, which would halve to 15, 8 and 4 rows. The 7 rows show
    // that the clip was counted as 50 frames.
    EXPECT_EQ(transcript.audioTokens, 7);
    EXPECT_EQ(transcript.text, QStringLiteral("Hello world."));

    // One sample above the limit. Exactly 480000 samples still count as 3000 frames in the table
    // of lengths above.
    const std::vector<float> tooLong(prompt::kMaximumSamples + 1, 0.0f);
    try {
        transcribe(tooLong);
        FAIL() << "more than 30 s was taken";
    } catch (const Qwen3SpeechError& error) {
        EXPECT_TRUE(error.description().contains(QStringLiteral("480001 samples are more than the 30 s")))
            << error.description().toStdString();
    }
}

// A changed export is refused when it loads, with the reason and the file.
TEST(Qwen3Speech, RefusesGraphsAndTokenizersThatAreNotTheExports) {
    struct Case {
        const char* file;
        const char* variant;
        QString reason;
    };
    // Each variant breaks one graph in one respect, so the reason can be matched exactly. The 921
    // rows agree with 9 + 390 + 6 prompt ids for 30 s, four more for a forced language with a
    // two-id name such as Cantonese, and 512 new tokens.
    const Case cases[] = {
        {"encoder.int8.onnx", "encoder-wrong-input-name.onnx",
         QStringLiteral("it takes \"input_values\", \"feature_attention_mask\", not \"input_features\" and "
                        "\"feature_attention_mask\"")},
        {"decoder.int8.onnx", "decoder-wrong-input-name.onnx",
         QStringLiteral("input 6 is \"past_key_1\", not \"cache_key_1\"")},
        {"decoder.int8.onnx", "decoder-short-cache.onnx",
         QStringLiteral("its cache has 64 rows, fewer than the 921 a 30 s window and 512 new tokens take")},
        {"conv_frontend.onnx", "frontend-80-mels.onnx",
         QStringLiteral("\"input_features\" has element type 1, shape [-1, -1, 80], not float [batch, frames, 128]")},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString folder = folderWith(dir, QLatin1String(c.file), variantPath(c.variant));
        try {
            Qwen3SpeechModel::load(folder);
            // ADD_FAILURE records the failure and goes on, so one variant that loads does not hide
            // the results of those after it.
            ADD_FAILURE() << c.variant << " was loaded";
        } catch (const Qwen3SpeechError& error) {
            EXPECT_TRUE(error.description().contains(c.reason)) << error.description().toStdString();
            // The description has to begin with the path of the replaced file, so that a user can
            // tell which part of the model folder is at fault.
            EXPECT_TRUE(error.description().startsWith(QDir(folder).filePath(QLatin1String(c.file))))
                << error.description().toStdString();
        }
    }

    // A vocabulary whose "assistant" is another id belongs to another model.
    QTemporaryDir dir;
    // Nothing is replaced here; the complete copy is edited in place below.
    const QString folder = folderWith(dir, QString(), QString());
    const QString vocabulary = folder + QStringLiteral("/tokenizer/vocab.json");
    QFile file(vocabulary);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject tokens = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    // Inserting an existing key overwrites it. The word moves to 77092 and leaves 77091 without a
    // token, which is why the message quotes an empty name for it.
    tokens.insert(QStringLiteral("assistant"), 77092);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(tokens).toJson());
    // Closing flushes the buffered JSON to disk; the load below opens the file anew and has to see
    // all of it.
    file.close();
    try {
        Qwen3SpeechModel::load(folder);
        ADD_FAILURE() << "the changed vocabulary was loaded";
    } catch (const Qwen3SpeechError& error) {
        EXPECT_TRUE(error.description().contains(QStringLiteral("the id 77091 is \"\", not \"assistant\" as the prompt needs")))
            << error.description().toStdString();
    }
    // A second, unedited copy: in the first one the changed vocabulary would be a reason for
    // refusal of its own, and the missing decoder would not be tested alone.
    QTemporaryDir other;
    const QString incomplete = folderWith(other, QString(), QString());
    QFile::remove(incomplete + QStringLiteral("/decoder.int8.onnx"));
    try {
        Qwen3SpeechModel::load(incomplete);
        ADD_FAILURE() << "a folder without its decoder was loaded";
    } catch (const Qwen3SpeechError& error) {
        EXPECT_TRUE(error.description().contains(QStringLiteral("does not exist or cannot be read")))
            << error.description().toStdString();
    }
}
