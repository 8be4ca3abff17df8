// The Parakeet TDT recogniser on ONNX Runtime over the generated export
// (fixtures/make_parakeet_model.py, support/parakeet_fixture.h): synthesised
// recordings recognised through the real front end, encoder, joint and
// decoding, the decoder state carried across buffers, and the export folders
// it must refuse.

#include "audio/audio_recorder.h"
#include "audio/hal_input_capture.h"
#include "audio/wav_file.h"
#include "ml/parakeet/onnx_parakeet_p.h"
#include "support/parakeet_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace {

namespace fixture = parakeet_fixture;

// The generated joint: a token whose tone sounds has the logit 4 + 0.5 × id,
// the blank 3, the other eight entries 0.
float confidenceOf(std::int32_t id) {
    // The token's share of a softmax over ten entries: the token, the blank and eight zeros, each
    // of which adds exp(0) = 1, hence the 8.0. For id 2 the logit is 5, so the result is 148.41 /
    // (148.41 + 20.09 + 8) = 0.841.
    const double token = std::exp(4.0 + 0.5 * id);
    return float(token / (token + std::exp(3.0) + 8.0));
}

// Renders a result as its text followed by id@start pairs, for failure messages. A result without
// timings gives empty brackets, because value_or puts an empty vector in their place.
QString describeTokens(const ParakeetRecognition& r) {
    QStringList parts;
    for (const ParakeetTokenTiming& t : r.tokenTimings.value_or(std::vector<ParakeetTokenTiming>{})) {
        parts << QStringLiteral("%1@%2").arg(t.tokenId).arg(t.start);
    }
    return QStringLiteral("\"%1\" [%2]").arg(r.text, parts.join(QLatin1Char(' ')));
}

// The expected timings of `tokens` recognised from their recording: each
// starts on the first frame of its tone and ends where the next one starts,
// the last one at the end of the recording.
std::vector<ParakeetTokenTiming> expectedTimings(const std::vector<std::int32_t>& tokens,
                                                 const std::vector<QString>& surfaces, int firstIndex = 0,
                                                 int frameOffset = 0, int endFrame = -1) {
    // Built in two passes, because a token's end is the start of the one after it, which is not
    // known until all starts are in place. The first pass leaves each end at 0.
    std::vector<ParakeetTokenTiming> timings;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // toneStartFrame counts from the start of the whole recording. For a buffer cut out of it,
        // firstIndex is the number of tones before the buffer and frameOffset the number of frames
        // before it. A tone that began before the cut would come out negative and is set to frame
        // 0 below.
        const int frame = fixture::toneStartFrame(std::size_t(firstIndex) + i) - frameOffset;
        timings.push_back({surfaces[i], tokens[i], std::max(frame, 0) * fixture::kFrameSeconds, 0,
                           confidenceOf(tokens[i])});
    }
    for (std::size_t i = 0; i < timings.size(); ++i) {
        // The last token has no successor and ends at endFrame, so callers must pass the length of
        // their buffer in frames: the default of -1 would put that end before the start of the
        // recording.
        timings[i].end = i + 1 < timings.size() ? timings[i + 1].start : endFrame * fixture::kFrameSeconds;
    }
    return timings;
}

// The fatal assertions here return from this helper and not from the test that called it, so the
// caller goes on after a failure. They still have to come first: the loop dereferences the timings
// and indexes both vectors by the same i.
void expectTimings(const ParakeetRecognition& r, const std::vector<ParakeetTokenTiming>& expected) {
    ASSERT_TRUE(r.tokenTimings);
    ASSERT_EQ(r.tokenTimings->size(), expected.size()) << describeTokens(r).toStdString();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const ParakeetTokenTiming& got = (*r.tokenTimings)[i];
        EXPECT_EQ(got.token, expected[i].token);
        EXPECT_EQ(got.tokenId, expected[i].tokenId);
        // Times are whole frames multiplied by a constant, so they must match almost exactly. The
        // confidence goes through float arithmetic in the model and gets a wider tolerance.
        EXPECT_NEAR(got.start, expected[i].start, 1e-9);
        EXPECT_NEAR(got.end, expected[i].end, 1e-9);
        EXPECT_NEAR(got.confidence, expected[i].confidence, 1e-5);
    }
}

// Keeps the model set beside the recogniser made over it, so that a test can ask the models about
// themselves as well as transcribe.
struct Loaded {
    std::shared_ptr<ParakeetModels> models;
    std::shared_ptr<ParakeetRecognizer> recognizer;
};

// Both steps report failure by throwing ParakeetRuntimeError, so a test that gets a Loaded back
// can use both pointers without checking them.
Loaded load(const QString& folder) {
    Loaded l;
    l.models = loadOnnxParakeetModels(folder);
    l.recognizer = makeOnnxParakeetRecognizer(l.models);
    return l;
}

// A copy of the export that a case may change.
class ExportCopy {
public:
    // Copies each file of the export into a temporary folder that is deleted together with this
    // object. gtest's fatal assertions cannot be used in a constructor, so a failed copy is kept
    // in ok_, which also skips the remaining copies. Tests must check ok() before they rely on the
    // folder.
    ExportCopy() {
        for (const QString& name : fixture::exportFiles()) {
            ok_ = ok_ && QFile::copy(QDir(fixture::exportFolder()).filePath(name), path(name));
        }
    }
    bool ok() const { return ok_ && dir_.isValid(); }
    QString folder() const { return dir_.path(); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    bool write(const QString& name, const QByteArray& contents) const {
        // QFile::copy hands on the permissions of its source, so the copy of a read-only fixture
        // could not be opened for writing. Removing it first makes this a new file. The result is
        // ignored because the name need not exist yet.
        QFile::remove(path(name));
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
    }
    bool replaceWithVariant(const QString& name, const QString& variant) const {
        // QFile::copy does not overwrite: with a file still under that name it would return false.
        // A name that is not there yet is fine too, which is how the quantised models are added to
        // a copy.
        QFile::remove(path(name));
        return QFile::copy(fixture::variantPath(variant), path(name));
    }
    bool remove(const QString& name) const { return QFile::remove(path(name)); }

private:
    QTemporaryDir dir_;
    bool ok_ = true;
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives the same empty array as an empty file, so the caller has
    // to check for emptiness.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ParakeetRecognizer, RecognisesTheGeneratedRecordingsWithTokenStartsAndConfidences) {
    const Loaded l = load(fixture::exportFolder());
    EXPECT_EQ(l.models->folder(), QDir(fixture::exportFolder()).absolutePath());
    EXPECT_EQ(l.models->decoderLayers(), 2);

    const struct {
        std::vector<std::int32_t> tokens;
        std::vector<QString> surfaces;
        QString text;
    } cases[] = {
        {fixture::helloWorldTokens(), {" hel", "lo", " wor", "ld"}, fixture::kHelloWorldText},
        {{fixture::mur, fixture::me, fixture::la}, {" mur", "me", "la"}, QStringLiteral("murmela")},
        {{fixture::hel, fixture::lo, fixture::mur, fixture::me, fixture::la, fixture::period},
         {" hel", "lo", " mur", "me", "la", "."},
         QStringLiteral("hello murmela.")},
        // A token may come back once another came between.
        {{fixture::hel, fixture::lo, fixture::hel, fixture::lo}, {" hel", "lo", " hel", "lo"},
         QStringLiteral("hello hello")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::vector<float> samples = fixture::recording(c.tokens);
        // A new state for each case: with the last token of the case before it, a first tone of
        // the same token would be taken as already emitted.
        TdtDecoderState state = l.recognizer->freshDecoderState();
        const ParakeetRecognition r = l.recognizer->transcribe(samples, state, QStringLiteral("en"));
        EXPECT_EQ(r.text, c.text) << describeTokens(r).toStdString();
        const int frames = fixture::recordingFrames(c.tokens.size());
        expectTimings(r, expectedTimings(c.tokens, c.surfaces, 0, 0, frames));
        // The confidence of the whole result is the plain mean of its tokens' confidences, without
        // regard to how long each one lasts.
        double sum = 0;
        for (const std::int32_t t : c.tokens) sum += confidenceOf(t);
        EXPECT_NEAR(r.confidence, sum / double(c.tokens.size()), 1e-5);
        // The duration follows from the sample count at 16 kHz. The generated recordings are whole
        // numbers of frames long, so the same value must also come out of the frame count: 1280
        // samples are one frame of 0.08 s.
        EXPECT_DOUBLE_EQ(r.duration, double(samples.size()) / 16000.0);
        EXPECT_NEAR(r.duration, frames * fixture::kFrameSeconds, 1e-9);
        EXPECT_GT(r.processingTime, 0.0);

        ASSERT_TRUE(r.performanceMetrics);
        const QVariantMap& m = *r.performanceMetrics;
        for (const char* key : {"frontEndSeconds", "encoderSeconds", "decoderSeconds"}) {
            EXPECT_GT(m.value(QString::fromLatin1(key)).toDouble(), 0.0) << key;
        }
        // Processing time divided by the length of the audio, so a value below 1 means faster than
        // real time.
        EXPECT_NEAR(m.value(QStringLiteral("realTimeFactor")).toDouble(), r.processingTime / r.duration, 1e-12);
        EXPECT_EQ(m.value(QStringLiteral("encoderFrames")).toLongLong(), frames);
        EXPECT_EQ(m.value(QStringLiteral("languageHint")).toString(), QStringLiteral("en"));
        EXPECT_FALSE(r.ctcDetectedTerms);
        EXPECT_FALSE(r.ctcAppliedTerms);

        // The joint adds one to state 1 for each emitted token and the
        // previous token to state 2; the state ends on the last token.
        EXPECT_EQ(state.lastToken, c.tokens.back());
        // State 1 therefore counts the emissions: after the four tokens of "hello world" each of
        // its eight values is 4. A blank that changed the state would show here as a larger
        // number.
        EXPECT_EQ(state.state1.values, std::vector<float>(8, float(c.tokens.size())));
        // The sum starts with the blank because a fresh state has it as the last token. The final
        // token is left out: it has been emitted but has not yet been the previous token of
        // another emission. The sums are small whole numbers, which float holds exactly, so they
        // can be compared for equality.
        float previousSum = fixture::blank;
        for (std::size_t i = 0; i + 1 < c.tokens.size(); ++i) previousSum += float(c.tokens[i]);
        EXPECT_EQ(state.state2.values, std::vector<float>(8, previousSum));
    }
}

TEST(ParakeetRecognizer, WithoutALanguageHintTheMetricsHaveNone) {
    const Loaded l = load(fixture::exportFolder());
    TdtDecoderState state = l.recognizer->freshDecoderState();
    const ParakeetRecognition r = l.recognizer->transcribe(fixture::helloWorldRecording(), state, std::nullopt);
    EXPECT_EQ(r.text, fixture::kHelloWorldText);
    ASSERT_TRUE(r.performanceMetrics);
    // Without a hint the key itself is missing; an entry with an empty value would fail here.
    EXPECT_FALSE(r.performanceMetrics->contains(QStringLiteral("languageHint")));
}

TEST(ParakeetRecognizer, CarriesTheDecoderStateAcrossASplitBuffer) {
    const Loaded l = load(fixture::exportFolder());
    const std::vector<float> samples = fixture::helloWorldRecording();
    // The split falls in the middle of the tone of "lo" (frames 11 ... 14).
    constexpr int kSplitFrame = 13;
    // Frame 13 begins at sample 13 × 1280 = 16640, which is 1.04 s. Cutting on a frame boundary
    // keeps the frames of the second half on the grid of the whole recording, so its expected
    // starts are the old ones less exactly 13 frames.
    const std::size_t split = std::size_t(kSplitFrame * 1280);
    const std::vector<float> first(samples.begin(), samples.begin() + std::ptrdiff_t(split));
    const std::vector<float> second(samples.begin() + std::ptrdiff_t(split), samples.end());
    const int totalFrames = fixture::recordingFrames(4);

    TdtDecoderState state = l.recognizer->freshDecoderState();
    const ParakeetRecognition a = l.recognizer->transcribe(first, state, std::nullopt);
    EXPECT_EQ(a.text, QStringLiteral("hello")) << describeTokens(a).toStdString();
    // The tone of "lo" goes on past the cut, but the token ends where its buffer does, at frame
    // 13.
    expectTimings(a, expectedTimings({fixture::hel, fixture::lo}, {" hel", "lo"}, 0, 0, kSplitFrame));
    EXPECT_EQ(state.lastToken, fixture::lo);

    // Carried on, the rest of the tone of "lo" is the token already emitted.
    TdtDecoderState carried = state;
    const ParakeetRecognition b = l.recognizer->transcribe(second, carried, std::nullopt);
    EXPECT_EQ(b.text, QStringLiteral("world")) << describeTokens(b).toStdString();
    // Times count from the start of the buffer passed in, not from the start of the dictation.
    // "wor" is the third tone, hence index 2, and the 13 frames of the first half are taken off
    // its start and off the end.
    expectTimings(b, expectedTimings({fixture::wor, fixture::ld}, {" wor", "ld"}, 2, kSplitFrame,
                                     totalFrames - kSplitFrame));
    EXPECT_EQ(carried.lastToken, fixture::ld);
    // Two emissions from each half make 4, the same as for the undivided recording. Had the rest
    // of "lo" been emitted again, this would be 5.
    EXPECT_EQ(carried.state1.values, std::vector<float>(8, 4.0f));
    const float previousTokens = float(fixture::blank + fixture::hel + fixture::lo + fixture::wor);
    EXPECT_EQ(carried.state2.values, std::vector<float>(8, previousTokens));

    // From a fresh state the second half starts over and hears "lo" again.
    TdtDecoderState fresh = l.recognizer->freshDecoderState();
    const ParakeetRecognition c = l.recognizer->transcribe(second, fresh, std::nullopt);
    // A fresh state has the blank as its last token, so nothing marks the remaining frames of "lo"
    // as a token already heard.
    EXPECT_EQ(c.text, QStringLiteral("lo world")) << describeTokens(c).toStdString();
}

TEST(ParakeetRecognizer, EmptyShortAndSilentBuffersGiveNoTextAndKeepTheState) {
    const Loaded l = load(fixture::exportFolder());
    TdtDecoderState before = l.recognizer->freshDecoderState();
    // A state carried from a recognition, so that "unchanged" is not "fresh".
    ASSERT_EQ(l.recognizer->transcribe(fixture::recording({fixture::hel}), before, std::nullopt).text,
              QStringLiteral("hel"));

    // The first two cases have too little audio for a single hop, the other two have enough audio
    // but no tone in it. All four must end in the same empty result, not in an error.
    const struct {
        const char* name;
        std::vector<float> samples;
    } cases[] = {
        {"empty", {}},
        {"shorter than one hop", std::vector<float>(159, 0.1f)},
        {"noise only", fixture::recording({}, {10, 4, 2, 10})},
        {"digital silence", std::vector<float>(16000, 0.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so that a state changed by one case cannot spoil the
        // comparison in the next.
        TdtDecoderState state = before;
        const ParakeetRecognition r = l.recognizer->transcribe(c.samples, state, std::nullopt);
        EXPECT_EQ(r.text, QString());
        // With no tokens there is nothing to average, and the result must be a plain 0 and not the
        // NaN of a division by zero.
        EXPECT_EQ(r.confidence, 0.0f);
        // The duration describes the audio and not the text: 159 samples without a word still last
        // 159 / 16000 = 0.0099 s.
        EXPECT_DOUBLE_EQ(r.duration, double(c.samples.size()) / 16000.0);
        // The timings are present but empty, which a caller can tell apart from a result that has
        // none at all.
        ASSERT_TRUE(r.tokenTimings);
        EXPECT_TRUE(r.tokenTimings->empty());
        EXPECT_EQ(state, before);
    }
}

// Takes the samples by value, so the caller's recording stays as it was. The index is not checked
// and must lie inside the recording.
std::vector<float> withNaN(std::vector<float> samples, std::size_t at) {
    samples[at] = std::nanf("");
    return samples;
}

TEST(ParakeetRecognizer, AFailedPassThrowsAndLeavesTheStateAsItWas) {
    const Loaded good = load(fixture::exportFolder());
    TdtDecoderState carried = good.recognizer->freshDecoderState();
    // Moves the state on from fresh, so that a failed pass that reset it would be noticed as well
    // as one that advanced it.
    good.recognizer->transcribe(fixture::recording({fixture::hel}), carried, std::nullopt);
    const TdtDecoderState before = carried;

    // An encoder that opens but answers more valid frames than it gives.
    ExportCopy copy;
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(copy.replaceWithVariant(QStringLiteral("encoder-model.onnx"),
                                        QStringLiteral("encoder-unsubsampled-lengths.onnx")));
    // Loading this folder has to succeed: the wrong lengths show up when the encoder runs, so the
    // error belongs to transcribe and not to the loader.
    const Loaded broken = load(copy.folder());

    // One case for each place a pass can fail in: the output of the encoder, the samples, and the
    // shapes of the state handed in. Every text in reasons must occur in the description.
    const struct {
        const char* name;
        std::shared_ptr<ParakeetRecognizer> recognizer;
        std::vector<float> samples;
        TdtDecoderState state;
        std::vector<const char*> reasons;
    } cases[] = {
        {"the encoder's lengths", broken.recognizer, fixture::helloWorldRecording(), before,
         {"encoder-model.onnx failed", "valid frames of"}},
        {"a sample that is not a number", good.recognizer, withNaN(fixture::helloWorldRecording(), 4321), before,
         {"sample 4321 is not a finite number"}},
        {"a state of another model", good.recognizer, fixture::helloWorldRecording(),
         TdtDecoderState::fresh({2, 1, 640}, {2, 1, 640}, 8192), {"the decoder state has the shapes [2, 1, 640]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TdtDecoderState state = c.state;
        try {
            c.recognizer->transcribe(c.samples, state, std::nullopt);
            // Reached when transcribe returns instead of throwing. An exception of another type is
            // not caught below and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const ParakeetRuntimeError& e) {
            for (const char* reason : c.reasons) {
                EXPECT_TRUE(e.description().contains(QString::fromUtf8(reason))) << e.description().toStdString();
            }
        }
        // The caller can therefore go on with the same state after an error, as if the failed pass
        // had not been made.
        EXPECT_EQ(state, c.state);
    }
}

TEST(ParakeetRecognizer, RefusesBrokenExportFoldersWithADescriptionOfWhatIsWrong) {
    const QByteArray encoder = readAll(QDir(fixture::exportFolder()).filePath(QStringLiteral("encoder-model.onnx")));
    // If the encoder could not be read, the truncated case below would write an empty file and no
    // longer test half a model.
    ASSERT_FALSE(encoder.isEmpty());
    QByteArray vocabulary20;
    for (int i = 0; i < 19; ++i) vocabulary20 += QStringLiteral("t%1 %1\n").arg(i).toUtf8();
    vocabulary20 += "<blk> 19\n";

    using Change = std::function<bool(const ExportCopy&)>;
    // These helpers return a change to be run later on a copy that does not exist yet. The inner
    // lambda must capture by value, since the parameters are gone by then; the name pointers stay
    // valid because they point to string literals.
    const auto write = [](const char* name, QByteArray contents) -> Change {
        return [=](const ExportCopy& c) { return c.write(QString::fromLatin1(name), contents); };
    };
    const auto variant = [](const char* name, const char* variantName) -> Change {
        return [=](const ExportCopy& c) {
            return c.replaceWithVariant(QString::fromLatin1(name), QString::fromLatin1(variantName));
        };
    };
    const auto removed = [](const char* name) -> Change {
        return [=](const ExportCopy& c) { return c.remove(QString::fromLatin1(name)); };
    };
    const struct {
        const char* name;
        Change change;
        const char* file;  // the file the description names (the folder when empty)
        std::vector<const char*> reasons;
    } cases[] = {
        {"no encoder", removed("encoder-model.onnx"), "",
         {"has no encoder model", "encoder-model.int8.onnx", "encoder-model.onnx"}},
        {"no decoder-and-joint model", removed("decoder_joint-model.onnx"), "",
         {"has no decoder-and-joint model", "decoder_joint-model.int8.onnx"}},
        {"no vocabulary", removed("vocab.txt"), "vocab.txt", {"cannot be read"}},
        {"no configuration", removed("config.json"), "config.json", {"cannot be read"}},
        {"a folder for the vocabulary",
         [](const ExportCopy& c) {
             // A directory under the file's name exists but cannot be read as a file. The file has
             // to go first, since mkdir fails while the name is taken.
             return c.remove(QStringLiteral("vocab.txt")) && QDir(c.folder()).mkdir(QStringLiteral("vocab.txt"));
         },
         "vocab.txt", {"cannot be read"}},
        {"a vocabulary line without an id", write("vocab.txt", "<unk> 0\nhel\n<blk> 2\n"), "vocab.txt",
         {"line 2 is not \"token id\""}},
        {"a vocabulary without the blank last", write("vocab.txt", "<unk> 0\n<blk> 1\nlo 2\n"), "vocab.txt",
         {"not the blank"}},
        {"a configuration that is not JSON", write("config.json", "features_size = 128"), "config.json",
         {"not a JSON object"}},
        {"a corrupt encoder", write("encoder-model.onnx", QByteArray(4096, '\x5a')), "encoder-model.onnx",
         {"cannot be loaded"}},
        {"a truncated encoder", write("encoder-model.onnx", encoder.left(encoder.size() / 2)), "encoder-model.onnx",
         {"cannot be loaded"}},
        {"a corrupt decoder-and-joint model", write("decoder_joint-model.onnx", QByteArray(2048, '\x01')),
         "decoder_joint-model.onnx", {"cannot be loaded"}},
        {"the encoder's input named otherwise", variant("encoder-model.onnx", "encoder-wrong-input-name.onnx"),
         "encoder-model.onnx", {"is not a Parakeet TDT encoder model", "unexpected input \"audio\""}},
        {"the encoder's output named otherwise", variant("encoder-model.onnx", "encoder-wrong-output-name.onnx"),
         "encoder-model.onnx", {"no output \"encoded_lengths\""}},
        {"the encoder's length of another type", variant("encoder-model.onnx", "encoder-wrong-length-type.onnx"),
         "encoder-model.onnx", {"\"length\" has element type 6"}},
        {"the joint's output named otherwise",
         variant("decoder_joint-model.onnx", "decoder_joint-wrong-output-name.onnx"), "decoder_joint-model.onnx",
         {"not a Parakeet TDT decoder-and-joint model", "no output \"outputs\""}},
        {"encoder frames wider than the joint takes", variant("encoder-model.onnx", "encoder-wide-frames.onnx"),
         "decoder_joint-model.onnx", {"encoder-model.onnx gives frames of 12 values", "takes 9"}},
        {"a vocabulary larger than the joint answers", write("vocab.txt", vocabulary20), "decoder_joint-model.onnx",
         {"vocab.txt has 20 entries", "answers 15 logits"}},
        {"features the encoder does not take", write("config.json", R"({"features_size": 80})"), "config.json",
         {"\"features_size\" 80", "encoder-model.onnx takes 128 features"}},
        {"more features than the front end makes", write("config.json", R"({"features_size": 300})"), "config.json",
         {"\"features_size\" 300", "at most 256"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportCopy copy;
        // Every case gets its own copy of the export, so exactly one thing is wrong with each
        // folder and the reasons can be tied to it.
        ASSERT_TRUE(copy.ok());
        // A change that did not take effect would leave a good export or the wrong fault, and the
        // loader would be blamed for it.
        ASSERT_TRUE(c.change(copy));
        try {
            // No recogniser is made and no audio is passed: each of these faults must come to
            // light while loading and not at the first dictation.
            loadOnnxParakeetModels(copy.folder());
            ADD_FAILURE() << "loaded";
        } catch (const ParakeetRuntimeError& e) {
            const QString d = e.description();
            // An empty name has the terminating zero as its first character, so *c.file is false
            // and the folder itself is expected. That is the case for a missing model, where two
            // file names would have done and neither can be singled out.
            const QString named = *c.file ? copy.path(QString::fromLatin1(c.file)) : copy.folder();
            EXPECT_TRUE(d.contains(named)) << d.toStdString();
            for (const char* reason : c.reasons) {
                EXPECT_TRUE(d.contains(QString::fromUtf8(reason))) << d.toStdString();
            }
            // what() must carry the same text as description(), in UTF-8, for code that catches it
            // as a std::exception.
            EXPECT_STREQ(e.what(), d.toUtf8().constData());
        }
    }

    // A path that is built but not created, to tell a folder that is not there from one that lacks
    // a file.
    const QString missing = QDir(QDir::tempPath()).filePath(QStringLiteral("no-such-parakeet-export"));
    try {
        loadOnnxParakeetModels(missing);
        ADD_FAILURE() << "loaded a missing folder";
    } catch (const ParakeetRuntimeError& e) {
        EXPECT_TRUE(e.description().contains(missing) && e.description().contains(QStringLiteral("does not exist")))
            << e.description().toStdString();
    }
}

TEST(ParakeetRecognizer, PrefersTheQuantisedModelsWhenBothAreThere) {
    const struct {
        const char* quantised;
        const char* plain;
        const char* brokenVariant;
    } models[] = {
        {"encoder-model.int8.onnx", "encoder-model.onnx", "encoder-wrong-input-name.onnx"},
        {"decoder_joint-model.int8.onnx", "decoder_joint-model.onnx", "decoder_joint-wrong-output-name.onnx"},
    };
    for (const auto& m : models) {
        SCOPED_TRACE(m.quantised);
        const QString quantised = QString::fromLatin1(m.quantised);
        const QString plain = QString::fromLatin1(m.plain);
        {
            // The good model under the quantised name, a broken one under the plain name.
            ExportCopy copy;
            ASSERT_TRUE(copy.ok());
            // The rename leaves the plain name free, and the variant then takes it. Had the loader
            // picked the plain file, load would throw for the wrong input or output name.
            ASSERT_TRUE(QFile::rename(copy.path(plain), copy.path(quantised)));
            ASSERT_TRUE(copy.replaceWithVariant(plain, QString::fromLatin1(m.brokenVariant)));
            const Loaded l = load(copy.folder());
            TdtDecoderState state = l.recognizer->freshDecoderState();
            EXPECT_EQ(l.recognizer->transcribe(fixture::helloWorldRecording(), state, std::nullopt).text,
                      fixture::kHelloWorldText);
        }
        {
            // And the other way round: the quantised one is the one refused.
            ExportCopy copy;
            ASSERT_TRUE(copy.ok());
            // Here the plain model is still the good one from the copy, so a loader that fell back
            // to it would succeed. A quantised model that cannot be used must be an error and not
            // a silent change to the other file.
            ASSERT_TRUE(copy.replaceWithVariant(quantised, QString::fromLatin1(m.brokenVariant)));
            try {
                loadOnnxParakeetModels(copy.folder());
                ADD_FAILURE() << "loaded";
            } catch (const ParakeetRuntimeError& e) {
                // The quantised path differs from the plain one before its extension, so this
                // match shows which of the two files was refused.
                EXPECT_TRUE(e.description().contains(copy.path(quantised))) << e.description().toStdString();
            }
        }
    }
}

TEST(ParakeetRecognizer, MakesRecognisersOnlyOverItsOwnModelSets) {
    // Fulfils the interface without coming from the loader. Its layer count is the one the real
    // export reports, so a wrong count cannot be the reason for the refusal.
    class ForeignModels : public ParakeetModels {
    public:
        QString folder() const override { return QStringLiteral("/elsewhere"); }
        int decoderLayers() const override { return 2; }
    };
    EXPECT_THROW(makeOnnxParakeetRecognizer(nullptr), ParakeetRuntimeError);
    try {
        makeOnnxParakeetRecognizer(std::make_shared<ForeignModels>());
        ADD_FAILURE() << "made a recogniser";
    } catch (const ParakeetRuntimeError& e) {
        // The description takes the folder from the foreign set, so the message says which models
        // were handed in.
        EXPECT_TRUE(e.description().contains(QStringLiteral("/elsewhere"))) << e.description().toStdString();
    }
}

TEST(ParakeetRecognizer, RecognisersSharingOneModelSetRunAtOnce) {
    const std::shared_ptr<ParakeetModels> models = loadOnnxParakeetModels(fixture::exportFolder());
    const std::vector<float> samples = fixture::helloWorldRecording();
    // All twelve slots exist before the first thread starts. Thread t writes t × 4 to t × 4 + 3,
    // the last one 8 to 11, so no two threads touch the same element, the vector does not grow and
    // no lock is needed.
    std::vector<QString> texts(3 * 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            const std::shared_ptr<ParakeetRecognizer> recognizer = makeOnnxParakeetRecognizer(models);
            for (int i = 0; i < 4; ++i) {
                // The models are shared by all threads, but the decoder state is changed by each
                // pass and so belongs to one call at a time.
                TdtDecoderState state = recognizer->freshDecoderState();
                texts[std::size_t(t * 4 + i)] = recognizer->transcribe(samples, state, std::nullopt).text;
            }
        });
    }
    // The texts may be read only after every thread has finished writing.
    for (std::thread& t : threads) t.join();
    for (const QString& text : texts) EXPECT_EQ(text, fixture::kHelloWorldText);
}

// What the recording road may do to a recording before it is recognised.
std::vector<float> withSilence(std::vector<float> samples, std::size_t before, std::size_t after) {
    samples.insert(samples.begin(), before, 0.0f);
    samples.insert(samples.end(), after, 0.0f);
    return samples;
}

std::vector<float> scaled(std::vector<float> samples, float gain) {
    // Nothing is clamped, so a gain above 1 may take samples beyond the range of -1 to 1.
    for (float& v : samples) v *= gain;
    return samples;
}

// Captured at 48 kHz and converted to the recording format.
std::vector<float> capturedAt48k() {
    const std::vector<float> source = fixture::recording(fixture::helloWorldTokens(), {}, 48000);
    CaptureConverter converter;
    std::vector<float> out;
    // Appends each output as floats: 16-bit values are divided by 32768, so -32768 becomes -1.
    const auto take = [&](const CaptureConverter::Output& o) {
        for (std::size_t i = 0; i < o.frames; ++i) out.push_back(float(o.samples[i]) / 32768.0f);
    };
    constexpr std::uint32_t kSlice = 4800;
    for (std::size_t at = 0; at < source.size(); at += kSlice) {
        // Slices are 0.1 s long at 48 kHz, and the last one takes what is left: 10000 samples
        // would go in as 4800, 4800 and 400. The buffer has room for a full slice, so
        // setFrameLength must say how much of it is filled.
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(kSlice, source.size() - at));
        FloatPCMBuffer buffer({48000.0, 1}, kSlice);
        std::copy_n(source.begin() + std::ptrdiff_t(at), n, buffer.mutableChannels()[0]);
        buffer.setFrameLength(n);
        CaptureConverter::Output o;
        // An empty result stands for failure here, and the length check in the test turns it into
        // one.
        if (!converter.process(buffer, o)) return {};
        take(o);
    }
    CaptureConverter::Output o;
    // Collects what the converter still holds after the last slice; without it the end of the
    // recording could be missing.
    if (converter.flush(o)) take(o);
    return out;
}

// Written as a 16-bit file, conditioned and padded by the recorder, read back.
std::vector<float> conditionedByTheRecorder(const std::vector<float>& samples) {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("recording.wav"));
    if (!fixture::writeWav(path, samples)) return {};
    // Conditioning comes before padding, and each step returns the path of its result, which is
    // the one to go on with.
    path = AudioRecorder::padAudio(AudioRecorder::preprocessAudio(path));
    std::unique_ptr<WavFileReader> reader = WavFileReader::open(path);
    std::vector<float> out;
    // The samples must be in memory before returning, because the temporary folder is deleted with
    // dir.
    if (!reader || !reader->readAll(out)) return {};
    return out;
}

TEST(ParakeetRecognizer, TheFixtureTextSurvivesTheRecordingRoad) {
    const Loaded l = load(fixture::exportFolder());
    const std::vector<float> hello = fixture::helloWorldRecording();
    // The odd amounts move the tones off the frame boundaries: 8000 + 737 samples are 6 frames and
    // 1057 samples, and 64000 + 311 are 50 frames and 311 samples. The text must not depend on
    // where in a frame a tone begins.
    const struct {
        const char* name;
        std::vector<float> samples;
    } cases[] = {
        {"silence around it, off the frame grid", withSilence(hello, 8000 + 737, 3200 + 5000)},
        {"a long silence before it", withSilence(hello, 16000 * 4 + 311, 0)},
        {"quieter", scaled(hello, 0.05f)},
        {"louder", scaled(hello, 3.5f)},
        {"captured at 48 kHz", capturedAt48k()},
        {"conditioned and padded by the recorder", conditionedByTheRecorder(withSilence(hello, 4000 + 99, 2000))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Catches the empty vectors the helpers return on failure, which would otherwise look like
        // a recognition that heard nothing. Half the length is enough, as the conversions need not
        // keep the exact sample count.
        ASSERT_GT(c.samples.size(), hello.size() / 2);
        TdtDecoderState state = l.recognizer->freshDecoderState();
        const ParakeetRecognition r = l.recognizer->transcribe(c.samples, state, std::nullopt);
        EXPECT_EQ(r.text, fixture::kHelloWorldText) << describeTokens(r).toStdString();
    }
}

TEST(ParakeetFixture, WritesTheRecordingAsA16BitWavFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hello.wav"));
    QString error;
    ASSERT_TRUE(fixture::writeHelloWorldWav(path, &error)) << error.toStdString();
    std::unique_ptr<WavFileReader> reader = WavFileReader::open(path, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    EXPECT_EQ(reader->sampleRate(), 16000.0);
    EXPECT_EQ(reader->channelCount(), 1);
    EXPECT_EQ(reader->format().bitsPerSample, 16);
    std::vector<float> samples;
    ASSERT_TRUE(reader->readAll(samples));
    const std::vector<float> original = fixture::helloWorldRecording();
    // The loop below indexes both vectors with the same i, so the lengths must agree first.
    ASSERT_EQ(samples.size(), original.size());
    // Rounding to 16 bits moves a sample by at most half a step, 0.5 / 32768 = 0.0000153; the
    // extra 1e-7 allows for float arithmetic. Cutting off instead of rounding could be wrong by
    // nearly a whole step and would fail. The fatal form stops at the first bad sample instead of
    // reporting thousands.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], original[i], 0.5f / 32768.0f + 1e-7f) << i;
}

}  // namespace
