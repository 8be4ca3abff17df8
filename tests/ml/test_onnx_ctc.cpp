// The CTC vocabulary model on ONNX Runtime over the generated tone model
// (fixtures/make_ctc_model.py): the folders it must refuse, the keyword
// spotter through the real front end, and spotting plus rescoring end to end.

#include "ml/parakeet/onnx_ctc_p.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <random>

namespace {

QString fixture(const QString& name) { return QStringLiteral(MURMELA_CTC_FIXTURES "/") + name; }
QString modelFolder() { return fixture(QStringLiteral("ctc_model")); }

// The generated model's vocabulary: 12 tokens, the blank 12.
constexpr int kVocabulary = 12;

// QFile::copy refuses to write over an existing file, so the target is removed first. That the
// removal fails for a missing target does not matter.
bool copyFile(const QString& from, const QString& to) {
    QFile::remove(to);
    return QFile::copy(from, to);
}

// A short write counts as a failure. Empty contents succeed and leave an empty file, which one of
// the broken folders below relies on.
bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

// A folder made from the fixture's files, then changed by `prepare`.
struct Folder {
    // The directory is deleted together with this object, so a test has to hold on to the folder
    // for as long as it loads from it.
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/parakeet-ctc-test"); }
    QString file(const char* name) const { return QDir(path()).filePath(QString::fromUtf8(name)); }
};

// The change runs after the fixture's files are in place, so it can overwrite, remove or add to
// them. The result is held by pointer because a QTemporaryDir cannot be copied.
std::unique_ptr<Folder> folderWith(const std::function<void(const Folder&)>& prepare) {
    auto folder = std::make_unique<Folder>();
    EXPECT_TRUE(QDir().mkpath(folder->path()));
    for (const char* name : {"model.onnx", "vocab.txt", "config.json"}) {
        EXPECT_TRUE(copyFile(QDir(modelFolder()).filePath(QString::fromUtf8(name)), folder->file(name)));
    }
    prepare(*folder);
    return folder;
}

// The tests need getters that the general CtcModels interface lacks. The result is null if the
// loader hands back another class.
std::shared_ptr<OnnxCtcModels> loadOnnx(const QString& folder) {
    return std::dynamic_pointer_cast<OnnxCtcModels>(loadOnnxCtcModels(folder));
}

// --- the recording ------------------------------------------------------------

// The tone of each token, as the generator wrote them ("token frequency").
std::map<QString, double> tones() {
    QFile file(fixture(QStringLiteral("ctc_model_tones.txt")));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    std::map<QString, double> result;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        // Blank lines, such as the one after the last line break, do not split into two parts and
        // are passed over.
        if (parts.size() == 2) result[QString::fromUtf8(parts[0])] = parts[1].toDouble();
    }
    // A token listed twice takes up one entry in the map, so this check finds duplicates as well
    // as missing lines.
    EXPECT_EQ(result.size(), std::size_t(kVocabulary));
    return result;
}

constexpr int kSamplesPerFrame = 1280;  // one output frame: 80 ms at 16 kHz

// A steady noise floor (uniform, standard deviation 0.03, from a fixed seed)
// and, for each token, a sine of amplitude 0.3 at its tone over two output
// frames from `frame` on, with 20 ms raised-cosine edges: what the
// generator's model reads as that token.
std::vector<float> recording(int outputFrames, const std::vector<std::pair<const char*, int>>& spoken) {
    const std::map<QString, double> frequencies = tones();
    std::vector<float> samples(std::size_t(outputFrames) * kSamplesPerFrame);
    // The standard fixes the numbers this generator yields, but not those of its distributions.
    // Scaling them by hand below gives the same noise with every standard library.
    std::minstd_rand random(20240611);
    // A uniform value between -h and h has the standard deviation h divided by the square root of
    // 3. For 0.03 this gives h of about 0.052.
    const double halfWidth = 0.03 * std::sqrt(3.0);
    for (float& s : samples) {
        const double unit = double(random() - random.min()) / double(random.max() - random.min());
        // The unit value 0 maps to -h, 0.5 to 0 and 1 to h.
        s = float((2.0 * unit - 1.0) * halfWidth);
    }
    constexpr int kLength = 2 * kSamplesPerFrame;
    // 320 samples are 20 ms at 16 kHz, so each tone of 2560 samples rises over its first eighth
    // and falls over its last.
    constexpr int kRamp = 320;
    for (const auto& [token, frame] : spoken) {
        // at() throws for a token without a tone, so a misspelt token ends the test instead of
        // adding silence.
        const double frequency = frequencies.at(QString::fromUtf8(token));
        for (int n = 0; n < kLength; ++n) {
            // This is the distance to the nearer end of the tone: 0 at the samples 0 and 2559. The
            // envelope is 0 there, 0.5 at a distance of 160 and 1 from 320 on, which avoids clicks
            // that would spread over other frequencies.
            const int edge = std::min(n, kLength - 1 - n);
            const double envelope = edge < kRamp ? 0.5 - 0.5 * std::cos(M_PI * edge / kRamp) : 1.0;
            // The tone is added to the noise already there. It must end inside the recording: a
            // token at frame 16 fills the samples 20480 to 23039, and 22 frames hold 28160.
            samples[std::size_t(frame * kSamplesPerFrame + n)] +=
                float(0.3 * envelope * std::sin(2.0 * M_PI * frequency * n / 16000.0));
        }
    }
    return samples;
}

// "I met nikolaj" and "I met nicolai" as the model hears them: 1.76 s, the
// last word's tokens at output frames 10, 13 and 16.
constexpr int kRecordingFrames = 22;
std::vector<float> spokenNikolaj() {
    return recording(kRecordingFrames, {{"▁i", 3}, {"▁met", 6}, {"▁nik", 10}, {"ol", 13}, {"aj", 16}});
}
// Only two tokens differ from the other recording, "▁nic" for "▁nik" and "ai" for "aj". Times and
// noise are the same, so a different outcome can come only from these tones.
std::vector<float> spokenNicolai() {
    return recording(kRecordingFrames, {{"▁i", 3}, {"▁met", 6}, {"▁nic", 10}, {"ol", 13}, {"ai", 16}});
}

// The label of each frame's highest log-probability, the blank as "_".
QStringList bestLabels(const CtcLogProbabilities& result, const QStringList& tokens) {
    QStringList labels;
    for (const std::vector<float>& row : result.frames) {
        const auto best = std::max_element(row.begin(), row.end()) - row.begin();
        // The blank is the label after the last token, so its index equals the vocabulary size.
        labels << (best == kVocabulary ? QStringLiteral("_") : tokens[best]);
    }
    return labels;
}

QStringList fixtureTokens() {
    QFile file(QDir(modelFolder()).filePath(QStringLiteral("vocab.txt")));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList tokens;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Each line is a token, a space and its id. The id is cut off and the position in the list
        // stands in for it, so the file has to list the tokens in the order of their ids.
        if (!line.isEmpty()) tokens << QString::fromUtf8(line.left(line.lastIndexOf(' ')));
    }
    return tokens;
}

// --- loading ------------------------------------------------------------------

TEST(OnnxCtcModels, LoadsTheExportFolderAndReadsItsSettings) {
    const std::shared_ptr<OnnxCtcModels> models = loadOnnx(modelFolder());
    // The test stops here on null, since the lines below use the pointer.
    ASSERT_TRUE(models);
    EXPECT_EQ(models->folder(), modelFolder());
    EXPECT_EQ(models->vocabularySize(), kVocabulary);
    EXPECT_EQ(models->variant(), QStringLiteral("ctc_model"));
    EXPECT_EQ(models->featureCount(), 80);
    EXPECT_EQ(models->subsamplingFactor(), 8);
    // A feature frame advances by 10 ms, and eight of them make one output frame of 80 ms.
    EXPECT_DOUBLE_EQ(models->frameDuration(), 0.08);

    // The quantised model is preferred: here the other one is not a model at all.
    const auto preferred = folderWith([](const Folder& f) {
        // The order matters: the good model has to be copied to its new name before the next line
        // overwrites it.
        EXPECT_TRUE(copyFile(f.file("model.onnx"), f.file("model.int8.onnx")));
        EXPECT_TRUE(writeFile(f.file("model.onnx"), "not a model"));
    });
    EXPECT_EQ(loadOnnx(preferred->path())->vocabularySize(), kVocabulary);

    // A model that leaves the feature count open takes the configuration's,
    // else 80; without a configuration the subsampling is 8.
    const auto open = [](const QByteArray& config) {
        // The returned folder holds the model with an open feature count. An empty configuration
        // stands for none at all, and the file copied from the fixture is then removed.
        return folderWith([config](const Folder& f) {
            EXPECT_TRUE(copyFile(fixture(QStringLiteral("ctc_open_features.onnx")), f.file("model.onnx")));
            if (config.isEmpty()) {
                QFile::remove(f.file("config.json"));
            } else {
                EXPECT_TRUE(writeFile(f.file("config.json"), config));
            }
        });
    };
    const auto configured = open(R"({"features_size": 64, "subsampling_factor": 4})");
    const std::shared_ptr<OnnxCtcModels> sixtyFour = loadOnnx(configured->path());
    EXPECT_EQ(sixtyFour->featureCount(), 64);
    // Four feature frames of 10 ms make an output frame of 40 ms.
    EXPECT_DOUBLE_EQ(sixtyFour->frameDuration(), 0.04);
    const auto bare = open({});
    EXPECT_EQ(loadOnnx(bare->path())->featureCount(), 80);
    EXPECT_EQ(loadOnnx(bare->path())->subsamplingFactor(), 8);

    // Features the model cannot take fail when it runs, as an error.
    const std::shared_ptr<KeywordSpotter> spotter = makeOnnxKeywordSpotter(sixtyFour, kVocabulary);
    try {
        spotter->logProbabilities(spokenNikolaj(), VocabularyContext{});
        ADD_FAILURE() << "a model run on features it cannot take did not fail";
    } catch (const ParakeetRuntimeError& e) {
        EXPECT_TRUE(e.description().contains(QStringLiteral("the CTC model failed"))) << e.what();
    }
}

// Each case starts from the complete fixture folder and spoils one thing, so the expected words
// can only come from that fault.
TEST(OnnxCtcModels, RefusesEveryBrokenFolderWithAClearError) {
    const auto withModel = [](const char* name) {
        return
            [name](const Folder& f) { EXPECT_TRUE(copyFile(fixture(QString::fromUtf8(name)), f.file("model.onnx"))); };
    };
    const auto withFile = [](const char* file, QByteArray contents) {
        return [file, contents](const Folder& f) { EXPECT_TRUE(writeFile(f.file(file), contents)); };
    };
    // A model must give one label for each token and one for the blank. The 12 tokens need 13
    // labels, so 14 are refused, and so are 13 against a vocabulary of 2 tokens. A broken
    // model.int8.onnx is an error even though an intact model.onnx lies beside it: there is no
    // falling back.
    const struct {
        const char* name;
        std::function<void(const Folder&)> prepare;
        const char* expected;
    } cases[] = {
        {"no model file", [](const Folder& f) { QFile::remove(f.file("model.onnx")); },
         "neither model.int8.onnx nor model.onnx"},
        {"a corrupt model", withFile("model.onnx", QByteArray(4096, '\x17')), "cannot be loaded"},
        {"a corrupt preferred model", withFile("model.int8.onnx", "garbage"), "model.int8.onnx cannot be loaded"},
        {"an empty model file", withFile("model.onnx", {}), "cannot be loaded"},
        {"another input name", withModel("ctc_wrong_input_name.onnx"), "unexpected input \"audio\""},
        {"a length of int32", withModel("ctc_wrong_length_type.onnx"), "\"length\" has element type 6"},
        {"another output name", withModel("ctc_wrong_output_name.onnx"), "no output \"logprobs\""},
        {"an output of rank 2", withModel("ctc_wrong_output_rank.onnx"), "\"logprobs\" has element type 1, shape ["},
        {"one label too many", withModel("ctc_wrong_label_count.onnx"), "14 labels per frame, the vocabulary 12"},
        {"no vocabulary", [](const Folder& f) { QFile::remove(f.file("vocab.txt")); }, "vocab.txt cannot be read"},
        {"a vocabulary without the blank", withFile("vocab.txt", "a 0\nb 1\n"), "not the blank"},
        {"a vocabulary line without an id", withFile("vocab.txt", "a 0\nb\n<blk> 2\n"), "line 2"},
        {"a vocabulary of another size", withFile("vocab.txt", "a 0\nb 1\n<blk> 2\n"),
         "13 labels per frame, the vocabulary 2 tokens"},
        {"a configuration that is not JSON", withFile("config.json", "{features_size: 80"), "not a JSON object"},
        {"a configuration that is a list", withFile("config.json", "[80]"), "not a JSON object"},
        {"a feature count of zero", withFile("config.json", R"({"features_size": 0})"), "\"features_size\""},
        {"a fractional subsampling", withFile("config.json", R"({"subsampling_factor": 2.5})"),
         "\"subsampling_factor\""},
        {"a configuration against the model", withFile("config.json", R"({"features_size": 128})"),
         "takes 80 features per frame, its configuration says 128"},
    };
    for (const auto& c : cases) {
        const auto folder = folderWith(c.prepare);
        try {
            loadOnnxCtcModels(folder->path());
            // This is reached only if the load returned. The failure does not stop the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ParakeetRuntimeError& e) {
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.expected)))
                << c.name << ": " << e.description().toStdString();
        }
    }
    EXPECT_THROW(loadOnnxCtcModels(QStringLiteral("/nonexistent/ctc")), ParakeetRuntimeError);
    EXPECT_THROW(loadCtcTokenizer(QStringLiteral("/nonexistent/ctc")), ParakeetRuntimeError);
}

TEST(OnnxKeywordSpotter, RefusesModelsItCannotRunAndABlankThatIsNotTheModels) {
    // This class meets the CtcModels interface without having an ONNX session behind it. The
    // spotter has to find that out when it is made, not when it first runs.
    struct Foreign final : CtcModels {
        QString folder() const override { return {}; }
        int vocabularySize() const override { return kVocabulary; }
        QString variant() const override { return {}; }
    };
    EXPECT_THROW(makeOnnxKeywordSpotter(std::make_shared<Foreign>(), kVocabulary), ParakeetRuntimeError);
    EXPECT_THROW(makeOnnxKeywordSpotter(nullptr, kVocabulary), ParakeetRuntimeError);
    // The blank must be the model's own, 12. Passing 11 would take a real token for the blank.
    EXPECT_THROW(makeOnnxKeywordSpotter(loadOnnxCtcModels(modelFolder()), kVocabulary - 1), ParakeetRuntimeError);
}

// --- spotting -----------------------------------------------------------------

TEST(OnnxKeywordSpotter, TurnsTheTonesOfARecordingIntoTheLogProbabilitiesThatSpellIt) {
    const std::shared_ptr<KeywordSpotter> spotter =
        makeOnnxKeywordSpotter(loadOnnxCtcModels(modelFolder()), kVocabulary);
    // The samples go through feature extraction and the model, and one row of log-probabilities
    // comes back for each output frame.
    const CtcLogProbabilities result = spotter->logProbabilities(spokenNikolaj(), VocabularyContext{});
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.08);
    // 1.76 s: 176 valid feature frames, 22 output frames (the one the end
    // padding adds is left out).
    ASSERT_EQ(result.frames.size(), std::size_t(kRecordingFrames));
    for (const std::vector<float>& row : result.frames) {
        // The size is asserted before the rows are indexed by label further down.
        ASSERT_EQ(row.size(), std::size_t(kVocabulary) + 1);
        double total = 0;
        for (const float value : row) total += std::exp(double(value));
        // The rows hold natural logarithms of probabilities, so their exponentials must add up to
        // 1. The tolerance leaves room for the rounding of 13 floats.
        EXPECT_NEAR(total, 1.0, 1e-4);
    }
    // Each token holds for two frames from the one it was placed at: "▁nik" was put at 10 and is
    // read at 10 and 11. The blank fills the gaps and both ends.
    const QStringList expected{"_",    "_", "_",  "▁i", "▁i", "_",  "▁met", "▁met", "_", "_", "▁nik",
                               "▁nik", "_", "ol", "ol", "_",  "aj", "aj",   "_",    "_", "_", "_"};
    EXPECT_EQ(bestLabels(result, fixtureTokens()), expected);
    // Where a token sounds it is near certain; elsewhere the blank is.
    EXPECT_GT(result.frames[10][4], std::log(0.9f));
    EXPECT_GT(result.frames[12][kVocabulary], std::log(0.9f));

    // No samples, or less than one hop of them: no frames.
    EXPECT_TRUE(spotter->logProbabilities({}, VocabularyContext{}).frames.empty());
    // 176 feature frames from 28160 samples make a hop of 160 samples, so 100 samples do not fill
    // one.
    EXPECT_TRUE(spotter->logProbabilities(std::vector<float>(100, 0.1f), VocabularyContext{}).frames.empty());
}

// --- spotting and rescoring ------------------------------------------------

ParakeetTokenTiming timing(const char* token, double start, double end) {
    // Only the text and the times vary between the tokens here. The id 0 and the confidence 0.9
    // are the same for each.
    return ParakeetTokenTiming{QString::fromUtf8(token), 0, start, end, 0.9f};
}

// The same written text and timings are rescored twice, against two recordings. The name is
// replaced when the audio spells the term and kept when it spells what was written.
TEST(OnnxCtcVocabularyBoosting, ReplacesAMisheardNameOnlyWhenTheAudioSpellsTheTerm) {
    const std::shared_ptr<CtcModels> models = loadOnnxCtcModels(modelFolder());
    const std::shared_ptr<CtcTokenizer> tokenizer = loadCtcTokenizer(modelFolder());
    VocabularyContext context;
    VocabularyTerm nikolaj;
    nikolaj.text = QStringLiteral("Nikolaj");
    // The ids have to be filled in before the term is copied into the context. The capital N still
    // matches the lower-case "▁nik", so encoding ignores case.
    nikolaj.ctcTokenIds = tokenizer->encode(nikolaj.text);
    EXPECT_EQ(nikolaj.ctcTokenIds, (std::vector<int>{4, 6, 7}));  // ▁nik ol aj
    context.terms = {nikolaj};
    const std::shared_ptr<KeywordSpotter> spotter = makeOnnxKeywordSpotter(models, models->vocabularySize());
    const std::shared_ptr<VocabularyRescorer> rescorer =
        makeCtcVocabularyRescorer(spotter, context, RescorerConfiguration{}, modelFolder());

    // What the recogniser wrote, with its token timings.
    const QString text = QStringLiteral("I met nicolai.");
    // The times follow the recording at 80 ms a frame. Frame 10 starts at 0.80 s, frame 13 at 1.04
    // s and frame 16 at 1.28 s, and two frames later "ai" ends at 1.44 s. The rescorer can thus
    // look for the term where the word was heard.
    const std::vector<ParakeetTokenTiming> timings{timing(" I", 0.24, 0.48),   timing(" met", 0.48, 0.80),
                                                   timing(" nic", 0.80, 1.04), timing("ol", 1.04, 1.28),
                                                   timing("ai", 1.28, 1.44),   timing(".", 1.44, 1.52)};

    const RescoreOutput heard =
        rescorer->rescore(text, timings, spotter->logProbabilities(spokenNikolaj(), context), 4.5f, 0.5, 0.7f);
    // The replacement takes the spelling of the term, with its capital, and leaves the full stop
    // in place. The original word below is therefore reported without it.
    EXPECT_EQ(heard.text, QStringLiteral("I met Nikolaj."));
    EXPECT_TRUE(heard.wasModified);
    ASSERT_EQ(heard.replacements.size(), 1u);
    EXPECT_EQ(heard.replacements[0].originalWord, QStringLiteral("nicolai"));
    EXPECT_TRUE(heard.replacements[0].shouldReplace);
    // The score is optional and has to be present before it is read.
    ASSERT_TRUE(heard.replacements[0].replacementScore);
    // Scores are on a logarithmic scale, where 0 is certain. The spelling that sounds stays above
    // -1 and the other falls below -10, so the result does not hang on a narrow margin.
    EXPECT_GT(*heard.replacements[0].replacementScore, -1.0f);
    EXPECT_LT(heard.replacements[0].originalScore, -10.0f);

    const RescoreOutput kept =
        rescorer->rescore(text, timings, spotter->logProbabilities(spokenNicolai(), context), 4.5f, 0.5, 0.7f);
    EXPECT_EQ(kept.text, text);
    EXPECT_FALSE(kept.wasModified);
    // A candidate that was weighed and turned down is still reported, with shouldReplace false, so
    // an entry here does not mean that the text changed.
    ASSERT_EQ(kept.replacements.size(), 1u);
    EXPECT_FALSE(kept.replacements[0].shouldReplace);
    EXPECT_GT(kept.replacements[0].originalScore, -1.0f);
    ASSERT_TRUE(kept.replacements[0].replacementScore);
    EXPECT_LT(*kept.replacements[0].replacementScore, -10.0f);

    // The spotter and the context are good here, so the missing folder alone must make the call
    // fail.
    EXPECT_THROW(makeCtcVocabularyRescorer(spotter, context, RescorerConfiguration{}, QStringLiteral("/nonexistent")),
                 ParakeetRuntimeError);
}

}  // namespace
