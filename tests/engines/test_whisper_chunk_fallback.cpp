// The resident Whisper fallback over a scripted runtime: which model folder
// it loads, the temporary files of sample buffers, the decoding options of
// each kind of call and the second pass over whole files.

#include "engines/whisper_kit_chunk_fallback.h"

#include "base/murmela_cache_manager.h"
#include "audio/wav_file.h"
#include "engines/scripted_whisper_runtime.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ostream>
#include <variant>

#include <qcoro/qcorotask.h>

using namespace whispertest;

namespace {

using Failure = std::variant<std::monostate, WhisperRuntimeError, ChunkFallbackError>;

// Runs a task to its end and hands back its value or the error it threw.
template <typename T>
QCoro::Task<std::pair<std::optional<T>, Failure>> caught(QCoro::Task<T> task) {
    // A co_await on a failing task throws, so the error is caught here and turned into a value
    // that a test can inspect after the coroutine has ended. Just these two error types are
    // translated; an exception of another type is not caught in this function.
    try {
        T value = co_await std::move(task);
        // monostate marks success. The optional and the failure exclude each other: a value comes
        // with monostate, and nullopt comes with one of the two errors.
        co_return std::pair<std::optional<T>, Failure>{std::move(value), std::monostate{}};
    } catch (const WhisperRuntimeError& error) {
        co_return std::pair<std::optional<T>, Failure>{std::nullopt, error};
    } catch (const ChunkFallbackError& error) {
        co_return std::pair<std::optional<T>, Failure>{std::nullopt, error};
    }
}

// Lets a plain test body drive a coroutine: waitFor runs an event loop until the task is done, and
// caught has by then folded the expected errors into the pair. Tests that expect no error call
// waitFor directly instead.
template <typename T>
std::pair<std::optional<T>, Failure> outcome(QCoro::Task<T> task) {
    return QCoro::waitFor(caught(std::move(task)));
}

// Lists by prefix in the system's temporary folder, which is shared with other processes. The
// checks for an empty list therefore need that no other run is writing such files at the same
// time.
QStringList temporaryWavs() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("talvo-fallback-*")}, QDir::Files);
}

// Builds a square wave, 25 samples up and 25 down, so the buffer is never silent. The length is
// the duration times the rate with the fraction cut off: 2.0 seconds at 16000 gives 32000 samples.
std::vector<float> tone(double seconds, int rate = 16000) {
    std::vector<float> samples(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 50) < 25 ? 0.25f : -0.25f;
    return samples;
}

// GoogleTest builds a new fixture for each test, so scripted answers, recorded calls and the
// loaded recognizer do not carry over from one test to the next.
class ChunkFallbackTest : public ::testing::Test {
protected:
    // Model folders live on disk and outlast a fixture object. Without this reset, a folder made
    // by one case could be found by the next and change which model it loads.
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }
    // Must be declared before the fallback, because members are initialised in declaration order
    // and the fallback is constructed from this pointer. Both hold the same runtime, so what a
    // test scripts here is what the fallback meets.
    std::shared_ptr<ScriptedWhisperRuntime> runtime = std::make_shared<ScriptedWhisperRuntime>();
    WhisperKitChunkFallback fallback{runtime};
};

// MARK: - Model folder

struct FolderCase {
    // Becomes the suffix of the generated test name, so it has to be unique within the suite and
    // may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::pair<const char*, Folder>> folders;  // below the repository folder
    const char* expected;                                 // loaded folder; null: fetched
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one from the fixture.
class ChunkFallbackFolderTest : public ChunkFallbackTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(ChunkFallbackFolderTest, LoadsTheBaseFolderByItsExactNameOrFetchesBase) {
    const FolderCase& c = GetParam();
    for (const auto& [folder, kind] : c.folders)
        ASSERT_TRUE(makeModelFolder(repositoryDirectory() + QLatin1Char('/') + QLatin1String(folder), kind));

    const auto [recognizer, failure] = outcome(fallback.ensureLoaded());
    ASSERT_TRUE(std::holds_alternative<std::monostate>(failure));
    ASSERT_TRUE(recognizer && *recognizer);

    // The configurations are compared as a whole, so a field not set below has to keep its
    // default. For a folder found on disk that includes model, which stays unset.
    WhisperConfiguration expected;
    if (c.expected) {
        expected.modelFolder = repositoryDirectory() + QLatin1Char('/') + QLatin1String(c.expected);
        expected.download = false;
    } else {
        expected.model = QStringLiteral("base");
        // The fetch names the same folder that a finished download would use. In the unfinished
        // case the folder already exists, yet the expected configuration still points at it with
        // download switched on.
        expected.modelFolder = repositoryDirectory() + QStringLiteral("/openai_whisper-base");
        expected.download = true;
    }
    expected.prewarm = true;
    expected.load = true;
    expected.verbose = false;
    expected.logLevel = WhisperConfiguration::LogLevel::error;
    expected.useBackgroundDownloadSession = false;
    // An assertion rather than an expectation, because the next line reads element 0.
    ASSERT_EQ(runtime->configurations().size(), 1);
    EXPECT_EQ(runtime->configurations()[0], expected)
        << runtime->configurations()[0].modelFolder.value_or(QString()).toStdString();
}

// The null cases cover near misses: "openai_whisper-base.en" starts with the wanted name and
// "my-base-copy" contains "base", so a prefix or substring match would wrongly load them. The last
// three use the exact name but lack one needed part, so the name alone is not enough either.
INSTANTIATE_TEST_SUITE_P(
    Folders, ChunkFallbackFolderTest,
    ::testing::Values(FolderCase{"noSearchFolder", {}, nullptr},
                      FolderCase{"baseFolder", {{"openai_whisper-base", Folder::complete}}, "openai_whisper-base"},
                      FolderCase{"englishOnlyIsNotBase", {{"openai_whisper-base.en", Folder::complete}}, nullptr},
                      FolderCase{"anotherNameHoldingBase", {{"my-base-copy", Folder::complete}}, nullptr},
                      FolderCase{"baseBesideEnglishOnly",
                                 {{"openai_whisper-base.en", Folder::complete}, {"openai_whisper-base", Folder::complete}},
                                 "openai_whisper-base"},
                      FolderCase{"unfinishedDownloadIsSkipped", {{"openai_whisper-base", Folder::withoutMarker}}, nullptr},
                      FolderCase{"folderWithoutModelsIsSkipped", {{"openai_whisper-base", Folder::withoutWeights}}, nullptr},
                      FolderCase{"folderWithoutVocabularyIsSkipped", {{"openai_whisper-base", Folder::withoutVocabulary}},
                                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkFallbackTest, StaysLoadedUntilUnloadedAndRetriesAFailedLoad) {
    // The scripted failure applies to one create call, so the next ensureLoaded can succeed on the
    // same fallback.
    runtime->failNextCreate(WhisperRuntimeError(QStringLiteral("fetch failed")));
    const auto [none, failure] = outcome(fallback.ensureLoaded());
    ASSERT_TRUE(std::holds_alternative<WhisperRuntimeError>(failure));
    EXPECT_EQ(std::get<WhisperRuntimeError>(failure).description(), QStringLiteral("fetch failed"));
    EXPECT_FALSE(fallback.isLoaded());

    const std::shared_ptr<WhisperRecognizer> first = QCoro::waitFor(fallback.ensureLoaded());
    const std::shared_ptr<WhisperRecognizer> again = QCoro::waitFor(fallback.ensureLoaded());
    EXPECT_EQ(first, again);
    // One configuration belongs to the failed attempt and one to the successful load. The repeated
    // ensureLoaded adds none, since it hands back the recognizer already held.
    EXPECT_EQ(runtime->configurations().size(), 2);

    QCoro::waitFor(fallback.unload());
    EXPECT_FALSE(fallback.isLoaded());
    // No ensureLoaded comes before this call: transcribe has to load the model again by itself,
    // which brings the count to three.
    QCoro::waitFor(fallback.transcribe(tone(1.0), 16000, std::nullopt));
    EXPECT_EQ(runtime->configurations().size(), 3);
    EXPECT_TRUE(fallback.isLoaded());
}

TEST(ChunkFallbackWithoutRuntime, FailsWithTheMissingRuntime) {
    // Construction with a null runtime succeeds and modelVariant still answers; the error appears
    // only once a transcription needs a recognizer.
    WhisperKitChunkFallback fallback(nullptr);
    EXPECT_EQ(fallback.modelVariant(), QStringLiteral("base"));
    const auto [text, failure] = outcome(fallback.transcribe(tone(1.0), 16000, QStringLiteral("fr")));
    ASSERT_TRUE(std::holds_alternative<WhisperRuntimeError>(failure));
    EXPECT_EQ(std::get<WhisperRuntimeError>(failure).description(), WhisperRuntime::missingReason());
    EXPECT_TRUE(temporaryWavs().isEmpty());
}

// MARK: - Sample buffers

struct SampleCase {
    const char* name;
    // Selects the method under test: true calls transcribeDetectingLanguage, false calls
    // transcribe. Only transcribe receives the language field.
    bool detect;
    std::optional<QString> language;
    double seconds;
    // Holds either a list of results or an error for the runtime to give back. With an error, the
    // expected text is not looked at.
    DecodeAnswer answer;
    QString expectedText;
    std::optional<QString> expectedLanguage;  // of transcribeDetectingLanguage
    bool expectedChunking;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class ChunkFallbackSampleTest : public ChunkFallbackTest, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(ChunkFallbackSampleTest, SamplesGoThroughATemporaryFileThatTheCallRemoves) {
    const SampleCase& c = GetParam();
    // Has to be queued before the call, since the decode runs to its end inside outcome.
    runtime->answer(c.answer);
    const std::vector<float> samples = tone(c.seconds);
    std::optional<QString> text;
    std::optional<QString> language;
    Failure failure;
    if (c.detect) {
        const auto [answer, error] = outcome(fallback.transcribeDetectingLanguage(samples, 16000));
        failure = error;
        if (answer) {
            text = answer->first;
            language = answer->second;
        }
    } else {
        const auto [answer, error] = outcome(fallback.transcribe(samples, 16000, c.language));
        failure = error;
        text = answer;
    }

    const QList<DecodeCall> decodes = runtime->decodes();
    // One decode holds for the empty result too: detectWithoutResults lasts 2.0 seconds, which
    // would earn a whole file a second pass, but a sample buffer gets none.
    ASSERT_EQ(decodes.size(), 1);
    const DecodeCall& call = decodes[0];
    // The file existed while it was decoded, in the temporary folder, with the samples as 16-bit PCM.
    EXPECT_TRUE(call.fileExisted);
    EXPECT_EQ(QFileInfo(call.path).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    // The name carries a UUID in upper-case hex without braces. The match is case-sensitive and
    // anchored at both ends, so lower-case digits or extra characters fail.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^talvo-fallback-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$"))
                    .match(QFileInfo(call.path).fileName())
                    .hasMatch())
        << call.path.toStdString();
    // Two bytes per sample plus the header: 2.0 seconds are 32000 samples, hence 64000 bytes of
    // data.
    EXPECT_EQ(call.fileBytes.size(), qsizetype(WavFileWriter::kHeaderSize + 2 * samples.size()));
    EXPECT_EQ(call.fileBytes.mid(0, 4), QByteArray("RIFF"));
    // ... and is gone afterwards, whatever the decode gave.
    EXPECT_FALSE(QFileInfo::exists(call.path));
    // Looks at the whole folder, so a leftover under a name other than the decoded path is noticed
    // as well.
    EXPECT_TRUE(temporaryWavs().isEmpty()) << temporaryWavs().join(QLatin1Char(' ')).toStdString();

    if (const auto* error = std::get_if<WhisperRuntimeError>(&c.answer)) {
        ASSERT_TRUE(std::holds_alternative<WhisperRuntimeError>(failure));
        EXPECT_EQ(std::get<WhisperRuntimeError>(failure).description(), error->description());
    } else {
        // An optional without a value never equals a string, not even an empty one. So
        // detectWithoutResults passes only if the call returns an empty text rather than failing.
        EXPECT_EQ(text, c.expectedText);
        if (c.detect) {
            EXPECT_EQ(language, c.expectedLanguage);
        }
    }

    // A chunk: no timestamps and wider guards; the language is detected only when asked.
    WhisperDecodingOptions expected = expectedFirstPassOptions(c.detect ? std::nullopt : c.language, c.expectedChunking);
    // Set outright for both methods, so transcribe without a language is expected to leave
    // detection off.
    expected.detectLanguage = c.detect;
    expected.withoutTimestamps = true;
    expected.compressionRatioThreshold = 3.5f;
    expected.logProbThreshold = -2.0f;
    expected.noSpeechThreshold = 0.6f;
    EXPECT_EQ(call.options, expected);
}

// The texts show the joining rule: " Bonjour  à tous" and "merci " become "Bonjour  à tous merci",
// with the ends trimmed, one space between and the inner double space kept. The first result
// decides the language, "de" and not "nl". Chunking starts above 30 seconds and only when
// detecting: 30.0 stays whole, 30.1 is chunked, and a forced 40.0 stays whole.
INSTANTIATE_TEST_SUITE_P(
    Calls, ChunkFallbackSampleTest,
    ::testing::Values(
        SampleCase{"forcedFrench", false, QStringLiteral("fr"), 2.0,
                   QList<WhisperResult>{result(QStringLiteral(" Bonjour  à tous")), result(QStringLiteral("merci "))},
                   QStringLiteral("Bonjour  à tous merci"), std::nullopt, false},
        SampleCase{"noLanguageDetectsNothing", false, std::nullopt, 2.0, QList<WhisperResult>{result(QStringLiteral("hi"))},
                   QStringLiteral("hi"), std::nullopt, false},
        SampleCase{"longForcedChunkIsOnePiece", false, QStringLiteral("en"), 40.0,
                   QList<WhisperResult>{result(QStringLiteral("long"))}, QStringLiteral("long"), std::nullopt, false},
        SampleCase{"decodeFailureStillRemovesTheFile", false, QStringLiteral("en"), 1.0,
                   WhisperRuntimeError(QStringLiteral("decoder failed")), QString(), std::nullopt, false},
        SampleCase{"detectThirtySeconds", true, std::nullopt, 30.0,
                   QList<WhisperResult>{result(QStringLiteral("hallo"), QStringLiteral("de")),
                                        result(QStringLiteral("welt"), QStringLiteral("nl"))},
                   QStringLiteral("hallo welt"), QStringLiteral("de"), false},
        SampleCase{"detectLongerIsChunked", true, std::nullopt, 30.1,
                   QList<WhisperResult>{result(QStringLiteral("x"), QStringLiteral("fr"))}, QStringLiteral("x"),
                   QStringLiteral("fr"), true},
        SampleCase{"detectWithoutResults", true, std::nullopt, 2.0, QList<WhisperResult>{}, QString(), std::nullopt, false},
        SampleCase{"detectFailureStillRemovesTheFile", true, std::nullopt, 2.0,
                   WhisperRuntimeError(QStringLiteral("no model")), QString(), std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkFallbackTest, SampleBuffersThatCannotBeWrittenFailBeforeAnyDecode) {
    // The samples are valid; only the rate of 0 passed along with them is refused.
    const auto [text, failure] = outcome(fallback.transcribe(tone(1.0), 0, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<ChunkFallbackError>(failure));
    EXPECT_EQ(std::get<ChunkFallbackError>(failure).code(), ChunkFallbackError::unsupportedSampleRate);
    EXPECT_TRUE(runtime->decodes().isEmpty());
    EXPECT_TRUE(temporaryWavs().isEmpty());

    // A load failure comes before any file is written.
    WhisperKitChunkFallback unloaded(runtime);
    // Needs a fallback that holds no recognizer yet, because only a new create call can meet the
    // scripted failure.
    runtime->failNextCreate(WhisperRuntimeError(QStringLiteral("no model")));
    const auto [none, loadFailure] = outcome(unloaded.transcribe(tone(1.0), 16000, std::nullopt));
    EXPECT_TRUE(std::holds_alternative<WhisperRuntimeError>(loadFailure));
    EXPECT_TRUE(runtime->decodes().isEmpty());
    EXPECT_TRUE(temporaryWavs().isEmpty());
}

// MARK: - Whole files

struct FileCase {
    const char* name;
    double seconds;
    std::optional<QString> language;
    // Queued in order, one for each expected decode: the first pass takes the first and the retry
    // the second.
    std::vector<DecodeAnswer> answers;
    int expectedDecodes;
    QString expectedText;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ChunkFallbackFileTest : public ChunkFallbackTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ChunkFallbackFileTest, AnEmptyFileResultIsRetriedOnceAboveOneAndAHalfSeconds) {
    const FileCase& c = GetParam();
    const QString path = writeWav(TestEnvironment::tempRoot() + QStringLiteral("/recording.wav"), c.seconds);
    // Kept to show that the call neither rewrites nor removes a recording it does not own, unlike
    // the temporary files of sample buffers.
    const QByteArray before = readFileBytes(path);
    for (const DecodeAnswer& a : c.answers) runtime->answer(a);

    const QString text = QCoro::waitFor(fallback.transcribeFile(path, c.language));
    EXPECT_EQ(text, c.expectedText);
    EXPECT_EQ(readFileBytes(path), before);  // the caller's file is left alone

    const QList<DecodeCall> decodes = runtime->decodes();
    ASSERT_EQ(decodes.size(), c.expectedDecodes);
    EXPECT_EQ(decodes[0].path, path);
    const WhisperDecodingOptions expected = expectedFirstPassOptions(c.language, c.seconds > 30.0);
    EXPECT_EQ(decodes[0].options, expected);
    if (c.expectedDecodes == 2) {
        // The retry starts from the first-pass options of the same case and relaxes them, so both
        // passes are checked against one base.
        EXPECT_EQ(decodes[1].options, expectedRelaxedOptions(expected));
    }
}

// The limits are strict: 1.5 seconds is not retried and 2.0 is. A result of a single space counts
// as empty, so it triggers the second pass. Two empty answers end in an empty text after two
// decodes, not in a third try.
INSTANTIATE_TEST_SUITE_P(
    Files, ChunkFallbackFileTest,
    ::testing::Values(
        FileCase{"text", 3.0, std::nullopt, {QList<WhisperResult>{result(QStringLiteral("hello"))}}, 1, QStringLiteral("hello")},
        FileCase{"shortEmptyIsNotRetried", 1.5, std::nullopt, {QList<WhisperResult>{}}, 1, QString()},
        FileCase{"emptyIsRetriedOnce", 2.0, QStringLiteral("fr"),
                 {QList<WhisperResult>{result(QStringLiteral(" "))}, QList<WhisperResult>{result(QStringLiteral("oui"))}}, 2,
                 QStringLiteral("oui")},
        FileCase{"emptyRetryIsReturned", 2.0, std::nullopt, {QList<WhisperResult>{}, QList<WhisperResult>{}}, 2, QString()},
        FileCase{"longFileIsChunked", 31.0, QStringLiteral("en"), {QList<WhisperResult>{result(QStringLiteral("long"))}}, 1,
                 QStringLiteral("long")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkFallbackTest, FileDecodeFailuresPassOnUnchanged) {
    const QString path = writeWav(TestEnvironment::tempRoot() + QStringLiteral("/recording.wav"), 2.0);
    // The empty answer to a recording of 2.0 seconds forces the retry, which then meets the
    // scripted error. The failure of the second pass reaches the caller instead of the empty first
    // text.
    runtime->answer(QList<WhisperResult>{});
    runtime->answer(WhisperRuntimeError(QStringLiteral("retry failed")));
    const auto [text, failure] = outcome(fallback.transcribeFile(path, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<WhisperRuntimeError>(failure));
    EXPECT_EQ(std::get<WhisperRuntimeError>(failure).description(), QStringLiteral("retry failed"));
    EXPECT_TRUE(QFileInfo::exists(path));
    // An unreadable file counts as no audio: no retry.
    const QString missing = TestEnvironment::tempRoot() + QStringLiteral("/missing.wav");
    EXPECT_EQ(QCoro::waitFor(fallback.transcribeFile(missing, std::nullopt)), QString());
    // Two decodes come from the recording and one from the missing path, which is thus handed to
    // the decoder once and not again.
    EXPECT_EQ(runtime->decodes().size(), 3);
}

}  // namespace
