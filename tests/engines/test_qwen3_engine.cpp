// The Qwen3 engine over a scripted runtime (the runtime on ONNX Runtime is
// tested over the generated export in test_qwen3_onnx_runtime.cpp):
// windowing of long recordings, the merge of window transcripts at their
// seams, audio reading and normalisation, the language choice, and how
// runtime failures become transcription errors. Recordings are real WAV
// files written into the test's temporary folder.

#include "audio/wav_file.h"
#include "engines/qwen3_engine.h"
#include "engines/qwen3_onnx_runtime.h"
#include "engines/scripted_qwen3_runtime.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "support/transcription_failures.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

#include <qcoro/qcorotask.h>

using qwen3test::ScriptedQwen3Runtime;

namespace {

const QString languageKey = QStringLiteral("selectedTranscriptionLanguage");

// Runs the task to its end and hands back the transcription error it threw, or no value when it
// succeeded. It is a template because the engine's tasks differ in result: transcribe gives a
// TranscriptionResult, loadModel gives nothing.
template <typename Task>
std::optional<TranscriptionError> errorOf(Task&& task) {
    // A QCoro task can be moved but not copied, so it is moved on; callers pass the fresh task
    // straight from the engine and do not use it again.
    return QCoro::waitFor(caught(std::move(task)));
}

// Writes a 16 kHz mono file of `frames` samples of a tone with the given peak.
QString writeTone(const QString& name, std::size_t frames, float peak) {
    // The path depends on the name alone, so a test that needs two different recordings at once
    // must give them different names.
    const QString path = QDir(TestEnvironment::tempRoot()).filePath(name);
    WavFileWriter writer(path, 16000);
    EXPECT_TRUE(writer.isOpen()) << writer.errorString().toStdString();
    std::vector<float> samples(frames);
    // A sine sampled every 0.05 radians need not land on its crest, so its largest sample may fall
    // short of the peak; the middle sample is therefore set to the peak itself below.
    for (std::size_t i = 0; i < frames; ++i) samples[i] = peak * float(std::sin(double(i) * 0.05));
    // With no frames there is no middle sample to set, so indexing would run past the empty
    // vector. Skipping the block leaves a WAV file without samples, which the noFrames error case
    // uses.
    if (!samples.empty()) {
        samples[frames / 2] = peak;  // the exact peak, once
        EXPECT_TRUE(writer.appendFloat(samples.data(), samples.size()));
    }
    // The file must be closed before its path is returned, because the engine opens it for reading
    // next.
    EXPECT_TRUE(writer.close());
    return path;
}

// Gives each test a fresh scripted runtime and no stored language. A test scripts the runtime,
// makes an engine over it, transcribes a real WAV file, and then reads from the runtime's record
// what the engine asked of it.
class Qwen3EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The setting outlives a single test, and the language cases store one. Without this
        // removal the "absent" case could see the language left by an earlier case.
        UserDefaults::standard().removeObject(languageKey);
        runtime = std::make_shared<ScriptedQwen3Runtime>();
    }

    // Shared with the engine under test, so the test can still change the script and read the
    // record after the engine is made.
    std::shared_ptr<ScriptedQwen3Runtime> runtime;
};

// MARK: - Windows and seams

struct WindowCase {
    std::size_t samples;
    // Each pair is a start and an end, with the end not included: {352000, 600000} holds 248000
    // samples.
    std::vector<std::pair<std::size_t, std::size_t>> windows;
};

// At 16 kHz, 25 seconds are 400000 samples and 22 seconds are 352000, so neighbouring windows
// share 48000 samples, or 3 seconds. That overlap is what the merge of transcripts later removes.
TEST(Qwen3Windows, WindowsOf25SecondsEvery22SecondsCoverTheRecordingAndStopAtItsEnd) {
    // The lengths sit on both sides of each boundary. 752000 samples end exactly with the second
    // window, which runs from 352000 for 400000 samples, so no third one follows; one sample more
    // starts a third at 704000 with 48001 samples.
    const WindowCase cases[] = {
        {0, {}},
        {1, {{0, 1}}},
        {352000, {{0, 352000}}},
        {400000, {{0, 400000}}},
        {400001, {{0, 400000}, {352000, 400001}}},
        {600000, {{0, 400000}, {352000, 600000}}},
        {704000, {{0, 400000}, {352000, 704000}}},
        {752000, {{0, 400000}, {352000, 752000}}},
        {752001, {{0, 400000}, {352000, 752000}, {704000, 752001}}},
    };
    for (const WindowCase& c : cases) EXPECT_EQ(Qwen3Engine::windowRanges(c.samples), c.windows) << c.samples << " samples";
}

struct MergeCase {
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores, and must be unique within the suite.
    const char* name;
    // The window transcripts in the order of the recording; the merge compares the end of the text
    // so far with the start of the next one.
    QStringList transcripts;
    QString merged;
};

// GoogleTest finds this by argument lookup and prints the case's name in reports; without it, it
// would dump the bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Qwen3MergeTest : public ::testing::TestWithParam<MergeCase> {};

// The merge drops from the start of each transcript the words that already end the text so far.
// "we went to the market" followed by "the Market, and then home" shares two words, so only "and
// then home" is appended, and the wording of the earlier window stays.
TEST_P(Qwen3MergeTest, MergesWindowTranscriptsWithoutRepeatingTheOverlap) {
    EXPECT_EQ(Qwen3Engine::mergeChunkTranscripts(GetParam().transcripts), GetParam().merged);
}

// Where several overlaps fit, the longest counts: "a b a b" and "a b a b c" match on two words and
// on four, and taking two would give "a b a b a b c". With three windows the merged text grows
// step by step: "it was a", "it was a dark and", then "it was a dark and stormy night". A single
// transcript comes back with its outer spaces.
INSTANTIATE_TEST_SUITE_P(
    Seams, Qwen3MergeTest,
    ::testing::Values(
        MergeCase{"none", {}, QString()},
        MergeCase{"one", {QStringLiteral("  just one  ")}, QStringLiteral("  just one  ")},
        MergeCase{"caseAndPunctuationBlind",
                  {QStringLiteral("we went to the market"), QStringLiteral("the Market, and then home")},
                  QStringLiteral("we went to the market and then home")},
        MergeCase{"noSharedWords", {QStringLiteral("good morning"), QStringLiteral("Hello there.")},
                  QStringLiteral("good morning Hello there.")},
        MergeCase{"onlyOverlappedWords", {QStringLiteral("see you at noon"), QStringLiteral("at noon.")},
                  QStringLiteral("see you at noon")},
        MergeCase{"emptyWindowSkipped", {QStringLiteral("one two"), QString(), QStringLiteral("two three")},
                  QStringLiteral("one two three")},
        MergeCase{"emptyFirstReplaced", {QString(), QStringLiteral("Bonjour à tous")}, QStringLiteral("Bonjour à tous")},
        MergeCase{"diacriticBlind", {QStringLiteral("nous irons au café"), QStringLiteral("Cafe demain matin")},
                  QStringLiteral("nous irons au café demain matin")},
        MergeCase{"longestRunWins", {QStringLiteral("a b a b"), QStringLiteral("a b a b c")}, QStringLiteral("a b a b c")},
        MergeCase{"repetitionInsideAWindowStays", {QStringLiteral("the the cat"), QStringLiteral("sat sat down")},
                  QStringLiteral("the the cat sat sat down")},
        MergeCase{"runsOfSpacesGiveNoWords", {QStringLiteral("red  green "), QStringLiteral(" green   blue")},
                  QStringLiteral("red  green  blue")},
        // Thirteen shared words are more than the seam looks at: no seam is
        // found and the whole transcript is appended.
        MergeCase{"overlapLongerThanTheSearch",
                  {QStringLiteral("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13"),
                   QStringLiteral("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 end")},
                  QStringLiteral("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 end")},
        MergeCase{"twelveSharedWordsAreFound",
                  {QStringLiteral("x w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"),
                   QStringLiteral("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 end")},
                  QStringLiteral("x w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 end")},
        MergeCase{"threeWindows",
                  {QStringLiteral("it was a"), QStringLiteral("was a dark and"), QStringLiteral("And stormy night")},
                  QStringLiteral("it was a dark and stormy night")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen3Seams, SeamWordsCompareCaseDiacriticsAndPunctuationBlind) {
    // Punctuation is removed, not turned into a gap, so "l'été" becomes the one word "lete", and a
    // lone dash leaves nothing. Digits stay. The ß is not spelled out as "ss", so "Straße" would
    // not match "Strasse".
    const std::pair<const char*, const char*> cases[] = {
        {"Market,", "market"}, {"Éléphant!", "elephant"}, {"l'été", "lete"}, {"42%", "42"}, {"—", ""}, {"Straße", "straße"},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(Qwen3Engine::seamWord(QString::fromUtf8(word)), QString::fromUtf8(expected)) << word;
}

// MARK: - Languages

TEST(Qwen3Languages, TheRecognizerGetsTheModelsNameOfTheChosenLanguageOrNone) {
    // No value as the result means the recogniser is given no language and has to detect it. An
    // absent setting, "auto", an empty string and an unknown code all end there instead of
    // failing.
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {std::nullopt, std::nullopt},
        {QStringLiteral("auto"), std::nullopt},
        {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("ja"), QStringLiteral("Japanese")},
        {QStringLiteral("uk"), std::nullopt},  // a language the model does not take
        {QStringLiteral("FR"), std::nullopt},  // codes match exactly
        {QStringLiteral("xx"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& [stored, expected] : cases)
        EXPECT_EQ(Qwen3Engine::recognizerLanguage(stored), expected) << stored.value_or(QStringLiteral("<absent>")).toStdString();
}

TEST(Qwen3Languages, DetectedLanguagesBecomeCodesOnlyWhenKnown) {
    // A reported language may be an English name or already a code. Names match whatever their
    // case and outer spaces; "auto" and unknown names give no code, so they never reach the result
    // as a language.
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {std::nullopt, std::nullopt},         {QStringLiteral("German"), QStringLiteral("de")},
        {QStringLiteral("french"), QStringLiteral("fr")}, {QStringLiteral("es"), QStringLiteral("es")},
        {QStringLiteral(" Italian "), QStringLiteral("it")}, {QStringLiteral("Klingon"), std::nullopt},
        {QStringLiteral("auto"), std::nullopt}, {QString(), std::nullopt},
    };
    for (const auto& [reported, expected] : cases)
        EXPECT_EQ(Qwen3Engine::detectedLanguageCode(reported), expected) << reported.value_or(QStringLiteral("<none>")).toStdString();
}

struct LanguageCase {
    const char* name;
    // No value leaves the setting absent, which is a different case from storing "auto".
    std::optional<QString> stored;
    std::optional<QString> detected;        // what the recogniser reports when it detects
    std::optional<QString> passed;          // the language the recogniser is given
    std::optional<QString> resultLanguage;  // the result's language
};

void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's set-up with a parameter, so each language case starts with a fresh runtime
// and the setting removed.
class Qwen3LanguageTest : public Qwen3EngineTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(Qwen3LanguageTest, ReportsOnlyALanguageThatWasForcedOrDetected) {
    const LanguageCase c = GetParam();
    // Stored before the transcription, since the engine takes the language from the settings and
    // not from an argument.
    if (c.stored) UserDefaults::standard().setString(languageKey, *c.stored);
    runtime->detectedLanguage = c.detected;
    // Long enough for two windows: every window gets the same language.
    const QString path = writeTone(QStringLiteral("language.wav"), 600000, 0.5f);
    // 600000 samples are above the 30 second limit of 480000 and split into 0 to 400000 and 352000
    // to 600000, hence the two calls expected below.
    Qwen3Engine engine(runtime);
    const TranscriptionResult result = QCoro::waitFor(engine.transcribe(path));
    const auto calls = runtime->record().calls;
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.language, c.passed);
    // A language that was passed on wins over the reported one: with "fr" stored and "English"
    // reported the result says "fr". When none was passed, only a detection with a known code
    // counts.
    EXPECT_EQ(result.language, c.resultLanguage);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, Qwen3LanguageTest,
    ::testing::Values(LanguageCase{"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      LanguageCase{"autoUndetected", QStringLiteral("auto"), std::nullopt, std::nullopt, std::nullopt},
                      LanguageCase{"autoDetected", QStringLiteral("auto"), QStringLiteral("German"), std::nullopt,
                                   QStringLiteral("de")},
                      LanguageCase{"forced", QStringLiteral("fr"), QStringLiteral("English"), QStringLiteral("French"),
                                   QStringLiteral("fr")},
                      // Ukrainian is not the model's: detection runs, and the
                      // chosen language is not claimed as the transcript's.
                      LanguageCase{"notTakenByTheModel", QStringLiteral("uk"), std::nullopt, std::nullopt, std::nullopt},
                      LanguageCase{"notTakenButDetected", QStringLiteral("uk"), QStringLiteral("Russian"), std::nullopt,
                                   QStringLiteral("ru")},
                      LanguageCase{"unknownDetection", std::nullopt, QStringLiteral("Klingon"), std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - Transcription

struct LengthCase {
    const char* name;
    std::size_t frames;
    // The samples given to the recogniser in each call, in order. Their sum exceeds the frames of
    // a windowed recording, because the overlaps are heard twice.
    std::vector<std::size_t> callSizes;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class Qwen3LengthTest : public Qwen3EngineTest, public ::testing::WithParamInterface<LengthCase> {};

// The 30 second limit belongs to transcribe, not to the window computation: windowRanges splits
// anything over 400000 samples, yet a recording of 480000 still goes through in one call.
TEST_P(Qwen3LengthTest, RecordingsUpTo30SecondsTakeOneCallLongerOnesAreWindowed) {
    const LengthCase c = GetParam();
    const QString path = writeTone(QStringLiteral("length.wav"), c.frames, 0.5f);
    Qwen3Engine engine(runtime);
    const TranscriptionResult result = QCoro::waitFor(engine.transcribe(path));
    std::vector<std::size_t> sizes;
    for (const auto& call : runtime->record().calls) {
        sizes.push_back(call.sampleCount);
        // The token limit holds for each call, so a windowed recording gets it anew for every
        // window.
        EXPECT_EQ(call.maxNewTokens, 512);
    }
    EXPECT_EQ(sizes, c.callSizes);
    // The duration comes from the recording and not from the windows: 600000 frames are 37.5
    // seconds, though the two windows together hold 648000 samples, or 40.5 seconds.
    EXPECT_DOUBLE_EQ(result.audioDuration, double(c.frames) / 16000.0);
}

// 481600 samples are 30.1 seconds, so the second window starts at 352000 and holds the remaining
// 129600. For 800000 the windows start at 0, 352000 and 704000, and the last one holds 96000.
INSTANTIATE_TEST_SUITE_P(Lengths, Qwen3LengthTest,
                         ::testing::Values(LengthCase{"short", 16000, {16000}},
                                           LengthCase{"exactly30s", 480000, {480000}},
                                           LengthCase{"30point1s", 481600, {400000, 129600}},
                                           LengthCase{"600000samples", 600000, {400000, 248000}},
                                           LengthCase{"threeWindows", 800000, {400000, 400000, 96000}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Qwen3EngineTest, WindowTranscriptsAreMergedAndTheResultCarriesTheEnginesValues) {
    // One transcript for each window, in call order. The second ends in a space that the merged
    // text must not keep.
    runtime->transcripts = {QStringLiteral("we went to the market"), QStringLiteral("the Market, and then home ")};
    const QString path = writeTone(QStringLiteral("market.wav"), 600000, 0.5f);
    Qwen3Engine engine(runtime);
    EXPECT_EQ(engine.displayName(), QStringLiteral("Qwen3"));
    EXPECT_EQ(engine.engineType(), EngineType::qwen3);
    // Must exist before the transcription starts, or the engine's messages would be missed.
    SystemLogCapture log;
    const TranscriptionResult result = QCoro::waitFor(engine.transcribe(path));
    EXPECT_EQ(result.text, QStringLiteral("we went to the market and then home"));
    EXPECT_EQ(result.confidence, std::nullopt);
    EXPECT_EQ(result.engineType, EngineType::qwen3);
    EXPECT_GE(result.processingTime, 0.0);
    EXPECT_TRUE(log.contains(QStringLiteral("Qwen3Engine: Transcribing 600000 samples (37.5s)...")));
    const QStringList messages = log.messages(QStringLiteral("Qwen3Engine"));
    // The time taken stands in the middle of the message and changes from run to run, so only its
    // start and end are compared.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const QString& m) {
        return m.startsWith(QStringLiteral("Qwen3Engine: Completed in ")) &&
               m.endsWith(QStringLiteral("s: 'we went to the market and then home...'"));
    })) << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(QCoro::waitFor(engine.takeDiagnostics()), std::nullopt);

    // A single pass returns the recogniser's text as it stands, untrimmed.
    runtime->transcripts = {QStringLiteral(" hello there ")};
    // One second of sound takes the single call, so no merge runs that could trim the text.
    const TranscriptionResult single = QCoro::waitFor(engine.transcribe(writeTone(QStringLiteral("short.wav"), 16000, 0.5f)));
    EXPECT_EQ(single.text, QStringLiteral(" hello there "));
}

TEST_F(Qwen3EngineTest, SamplesArePeakNormalisedUnlessTheRecordingIsSilent) {
    // The samples are scaled so that the largest becomes 1: a peak of 0.25 means a factor of 4.
    // The last case, about 0.00009, counts as silence; scaling it up would hand the recogniser
    // nothing but loud noise.
    const std::pair<float, float> cases[] = {
        {0.25f, 1.0f},                    // a quiet recording is brought up to full scale
        {1.0f, 1.0f},                     // already at full scale
        {3.0f / 32768.0f, 3.0f / 32768.0f},  // below the threshold: not amplified
    };
    Qwen3Engine engine(runtime);
    int n = 0;
    for (const auto& [peak, expected] : cases) {
        const QString path = writeTone(QStringLiteral("peak%1.wav").arg(n++), 16000, peak);
        QCoro::waitFor(engine.transcribe(path));
        // The record keeps the calls of earlier rounds too, so the last one belongs to this
        // recording.
        const float seen = runtime->record().calls.back().peak;
        // The tolerance is a thousandth of the expected value, not a fixed amount, which would be
        // meaninglessly wide for the near-silent case.
        EXPECT_NEAR(seen, expected, expected * 1e-3f) << "peak " << peak;
    }
}

TEST_F(Qwen3EngineTest, LoadsOnceOnDemandAndReportsTheLoadTimeOnlyWhenItLoaded) {
    // Makes loading take long enough to measure, so that the first result's load time can be told
    // from the zero of the second.
    runtime->loadMilliseconds = 30;
    const QString path = writeTone(QStringLiteral("load.wav"), 8000, 0.5f);
    Qwen3Engine engine(runtime);
    EXPECT_FALSE(engine.isModelLoaded());

    const TranscriptionResult first = QCoro::waitFor(engine.transcribe(path));
    EXPECT_TRUE(engine.isModelLoaded());
    // Slightly below the scripted 30 milliseconds, which leaves room for the precision of timers.
    EXPECT_GE(first.modelLoadTime, 0.025);
    const TranscriptionResult second = QCoro::waitFor(engine.transcribe(path));
    // Exactly zero, not just small: a transcription that finds the model loaded reports no load
    // time.
    EXPECT_EQ(second.modelLoadTime, 0.0);
    QCoro::waitFor(engine.loadModel());  // already loaded: nothing happens

    // Taken after two transcriptions and an explicit load, so one fetch and one load show that the
    // later requests reused the model.
    auto record = runtime->record();
    EXPECT_EQ(record.fetches, 1);
    EXPECT_EQ(record.loads, 1);
    // The folder that the fetch provides is the one the recogniser is loaded from.
    EXPECT_EQ(record.loadedFolder, runtime->modelFolder);
    EXPECT_EQ(record.units, Qwen3Recognizer::ComputeUnits::all);

    QCoro::waitFor(engine.unloadModel());
    EXPECT_FALSE(engine.isModelLoaded());
    EXPECT_EQ(runtime->record().recognizersAlive, 0);  // the model is freed
    QCoro::waitFor(engine.unloadModel());              // harmless twice

    // Unloading is not final: the same engine loads again over the same runtime. The count of
    // loads runs on to 2, while only one recogniser is alive.
    QCoro::waitFor(engine.loadModel());
    EXPECT_EQ(runtime->record().loads, 2);
    EXPECT_EQ(runtime->record().recognizersAlive, 1);
}

// MARK: - Errors

struct ErrorCase {
    const char* name;
    // A plain function pointer, which a lambda without captures converts to; null leaves the
    // runtime working, for cases where the recording itself is at fault.
    void (*script)(ScriptedQwen3Runtime&);
    // The recording: a tone of this many frames, or a special file.
    enum class File { tone, missing, notWav, noFrames } file;
    // Used for the tone only; the other kinds of file ignore it.
    std::size_t frames;
    TranscriptionError expected;
    // Tells a failure to load from one that came later: a model that loaded stays loaded when the
    // transcription then fails.
    bool loadedAfterwards;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Qwen3ErrorTest : public Qwen3EngineTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Qwen3ErrorTest, FailuresBecomeTranscriptionErrors) {
    const ErrorCase c = GetParam();
    if (c.script) c.script(*runtime);
    QString path;
    switch (c.file) {
    case ErrorCase::File::tone: path = writeTone(QStringLiteral("error.wav"), c.frames, 0.5f); break;
    case ErrorCase::File::missing: path = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("missing.wav")); break;
    case ErrorCase::File::notWav:
        path = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("text.wav"));
        ASSERT_TRUE(writeFileBytes(path, "this is not a recording"));
        break;
    // A proper WAV file without samples, so it opens and fails as empty audio, unlike the text
    // file, which fails as unreadable.
    case ErrorCase::File::noFrames: path = writeTone(QStringLiteral("empty.wav"), 0, 0.5f); break;
    }
    Qwen3Engine engine(runtime);
    const std::optional<TranscriptionError> error = errorOf(engine.transcribe(path));
    // Stops the test here, because the next line reads the error and may not do so when there is
    // none.
    ASSERT_TRUE(error) << "no error";
    EXPECT_EQ(*error, c.expected) << error->errorDescription().toStdString();
    EXPECT_EQ(engine.isModelLoaded(), c.loadedAfterwards);
}

// The file cases expect a loaded model, which shows that the engine loads before it opens the
// recording. Calls count from 0, so failingCall 1 with 600000 frames fails in the second window;
// the transcript of the first is then given up and the whole transcription ends in the error.
INSTANTIATE_TEST_SUITE_P(
    Errors, Qwen3ErrorTest,
    ::testing::Values(
        ErrorCase{"fetchFails", [](ScriptedQwen3Runtime& r) { r.fetchError = QStringLiteral("hub unreachable"); },
                  ErrorCase::File::tone, 16000, TranscriptionError::modelLoadFailed(QStringLiteral("hub unreachable")), false},
        ErrorCase{"loadFails", [](ScriptedQwen3Runtime& r) { r.loadError = QStringLiteral("weights damaged"); },
                  ErrorCase::File::tone, 16000, TranscriptionError::modelLoadFailed(QStringLiteral("weights damaged")), false},
        ErrorCase{"noRecognizer", [](ScriptedQwen3Runtime& r) { r.makesNoRecognizer = true; }, ErrorCase::File::tone,
                  16000, TranscriptionError::modelLoadFailed(QStringLiteral("the runtime made no recogniser")), false},
        ErrorCase{"singlePassFails", [](ScriptedQwen3Runtime& r) { r.failingCall = 0; }, ErrorCase::File::tone, 16000,
                  TranscriptionError::transcriptionFailed(QStringLiteral("decoder ran out of memory")), true},
        ErrorCase{"secondWindowFails", [](ScriptedQwen3Runtime& r) { r.failingCall = 1; }, ErrorCase::File::tone,
                  600000, TranscriptionError::transcriptionFailed(QStringLiteral("decoder ran out of memory")), true},
        ErrorCase{"missingFile", nullptr, ErrorCase::File::missing, 0, TranscriptionError::audioConversionFailed(), true},
        ErrorCase{"notAWavFile", nullptr, ErrorCase::File::notWav, 0, TranscriptionError::audioConversionFailed(), true},
        ErrorCase{"noFrames", nullptr, ErrorCase::File::noFrames, 0, TranscriptionError::emptyAudio(), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Qwen3EngineTest, AFailedLoadLogsAndLeavesTheEngineUnloadedUntilALoadSucceeds) {
    runtime->fetchError = QStringLiteral("hub unreachable");
    Qwen3Engine engine(runtime);
    SystemLogCapture log;
    const std::optional<TranscriptionError> error = errorOf(engine.loadModel());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TranscriptionError::modelLoadFailed(QStringLiteral("hub unreachable")));
    EXPECT_TRUE(log.contains(QStringLiteral("Qwen3Engine: Failed to load models: hub unreachable")));
    EXPECT_FALSE(engine.isModelLoaded());
    EXPECT_EQ(runtime->record().recognizersAlive, 0);

    // Only the script changes and the engine stays the same, so the success below shows that a
    // failed load is not remembered and can simply be tried again.
    runtime->fetchError.reset();
    EXPECT_FALSE(errorOf(engine.loadModel()));
    EXPECT_TRUE(engine.isModelLoaded());
    EXPECT_TRUE(log.contains(QStringLiteral("Qwen3Engine: Models loaded successfully")));
}

TEST_F(Qwen3EngineTest, TranscriptionFailuresAndUnreadableFilesAreLogged) {
    runtime->failingCall = 0;
    Qwen3Engine engine(runtime);
    SystemLogCapture log;
    EXPECT_TRUE(errorOf(engine.transcribe(writeTone(QStringLiteral("fail.wav"), 16000, 0.5f))));
    EXPECT_TRUE(log.contains(QStringLiteral("Qwen3Engine: Transcription failed: decoder ran out of memory")));
    // Nothing writes this file, so opening it fails; the log names the full path, while the error
    // itself carries none.
    const QString missing = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("nowhere.wav"));
    EXPECT_TRUE(errorOf(engine.transcribe(missing)));
    EXPECT_TRUE(log.contains(QStringLiteral("Qwen3Engine: Failed to open audio file: ") + missing));
}

TEST(Qwen3EngineWithoutRuntime, TheSystemRuntimeFetchesThePinnedExportAndAnEngineWithoutOneSaysWhy) {
    // This build's runtime: the int8 ONNX export at its pinned commit, six
    // files with their sums, into the speech package's models folder.
    const auto runtime = std::dynamic_pointer_cast<OnnxQwen3Runtime>(Qwen3Runtime::system());
    ASSERT_TRUE(runtime);
    const Qwen3ModelSource& source = runtime->source();
    EXPECT_EQ(source.repository, QStringLiteral("csukuangfj2/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25"));
    EXPECT_EQ(source.revision, QStringLiteral("68818b2313fe77bd06f6a7c5068ff3ef59d02b8a"));
    EXPECT_EQ(source.files.size(), 6);
    EXPECT_EQ(source.totalBytes(), 987015347);
    // A SHA-256 sum is 32 bytes, written as 64 hexadecimal digits; a sum that is absent or cut
    // short would show here.
    for (const ModelHubFile& file : source.files) EXPECT_EQ(file.sha256.size(), 64) << file.path.toStdString();
    EXPECT_TRUE(source.folder.endsWith(QStringLiteral("/Models/qwen3-asr-0.6b-int8"))) << source.folder.toStdString();
    // Asking for the system runtime downloads nothing; the files come only with a fetch.
    EXPECT_FALSE(runtime->modelsPresent());

    // An engine made without a runtime still says why it cannot load.
    Qwen3Engine engine(nullptr);
    // The file does not exist either, yet the missing runtime is what gets reported, because the
    // engine needs its model before it looks at the recording.
    const std::optional<TranscriptionError> error = errorOf(engine.transcribe(QStringLiteral("/nonexistent.wav")));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TranscriptionError::engineNotAvailable(EngineType::qwen3, Qwen3Runtime::missingReason()));
    EXPECT_EQ(error->errorDescription(),
              QStringLiteral("Qwen3 not available: Requires the Qwen3 speech runtime, which is not installed"));
    EXPECT_FALSE(engine.isModelLoaded());
}

}  // namespace
