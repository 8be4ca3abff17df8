// The platform speech engine over the real PocketSphinx recogniser and
// Debian's US English model: accuracy on real recordings, the load and
// transcription error paths, and locale resolution.

#include "audio/wav_file.h"
#include "engines/apple_speech_engine.h"
#include "engines/transcription_engine_factory.h"
#include "platform/user_defaults.h"
#include "platform/speech_recognizer.h"
#include "support/test_support.h"
#include "support/word_error_rate.h"
#include "support/transcription_failures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <QLocale>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <qcoro/qcorotask.h>

namespace {

// Drives the platform speech engine over WAV files and checks its text, progress, cancellation,
// load state and errors. The helpers read the test recordings with their reference texts, write
// WAV input and turn an expected exception into a value that can be compared. The fixture tests
// build their own engine, run its coroutines to the end with QCoro::waitFor, and skip when the
// English model or the recordings are absent. The locale tests mostly call static functions and a
// recogniser over an empty folder. The factory tests write the language choice into the shared
// UserDefaults, so what they store there outlasts them.
const QString testData = QStringLiteral("/usr/share/pocketsphinx/test/data");

// The path is put together from the id in the transcription file and is not checked here, so a
// missing WAV shows only when it is opened. The reference is one line of text, which words()
// splits before a comparison.
struct Recording {
    QString path;
    QString reference;
};

// The recordings of a test-data folder with their reference texts, from its
// transcription file ("<s> words </s> (id)" per line, audio in "<id>.wav").
std::vector<Recording> recordings(const QString& folder, const QString& transcriptionFile) {
    std::vector<Recording> out;
    QFile file(QDir(folder).filePath(transcriptionFile));
    // A folder that cannot be read gives an empty list, not a failure. The tests take that as the
    // recordings not being installed and skip.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return out;
    // Group 1 is the text between the markers, group 2 the id without its parentheses. The line
    // "<s> go forward </s> (a-1)" gives " go forward " and "a-1".
    static const QRegularExpression line(QStringLiteral("^<s>(.*)</s>\\s*\\(([^)]+)\\)\\s*$"));
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QRegularExpressionMatch match = line.match(in.readLine().trimmed());
        // A line of another form is dropped without a word. The accuracy test notices such a loss
        // because it asserts the number of recordings.
        if (!match.hasMatch()) continue;
        // The captured text still has the spaces next to the markers; simplified() trims them and
        // reduces inner runs of white space to one space.
        out.push_back({QDir(folder).filePath(match.captured(2) + QStringLiteral(".wav")), match.captured(1).simplified()});
    }
    return out;
}

using speechtest::wordDistance;
using speechtest::words;

// Runs a task that is expected to throw and returns its error. The task is moved from even when
// the caller passes an lvalue, so it cannot be awaited again afterwards.
template <typename Task>
TranscriptionError errorOf(Task&& task) {
    const std::optional<TranscriptionError> error = QCoro::waitFor(caught(std::move(task)));
    if (!error) {
        // ADD_FAILURE records the failure and carries on, so the caller still needs some error to
        // look at. The one returned has the kind that the cancel test expects, and this recorded
        // failure is what keeps that test from passing when nothing was thrown.
        ADD_FAILURE() << "no error thrown";
        return TranscriptionError::cancelled();
    }
    return *error;
}

// Only the state "installed" counts: a locale the recogniser knows but has no model for reports
// "supported" instead, and the tests must skip then too.
bool modelInstalled() { return SpeechRecognizer::system()->status(QStringLiteral("en_US")) == SpeechRecognizer::ModelStatus::installed; }

// Writes a 16-bit mono WAV of `samples` at `rate`.
QString writeWav(const QString& path, const std::vector<std::int16_t>& samples, std::uint32_t rate = 16000) {
    WavFileWriter writer(path, rate);
    // The checks here are EXPECT and not ASSERT because a fatal assertion can only be used in a
    // function that returns void. The path is therefore returned even after a failed write, and
    // the test goes on with it.
    EXPECT_TRUE(writer.isOpen()) << qPrintable(writer.errorString());
    // With no samples nothing is appended, and the writer is closed straight after it was opened.
    // The empty audio case relies on this.
    if (!samples.empty()) {
        EXPECT_TRUE(writer.append(samples.data(), samples.size()));
    }
    EXPECT_TRUE(writer.close());
    return path;
}

class AppleSpeechEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can take an
        // installed model for granted.
        if (!modelInstalled()) GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
    }
    // GoogleTest builds a new fixture for each test, so each has its own folder, removed with the
    // fixture. Two tests can both write "silence.wav" without meeting.
    QTemporaryDir temp;
};

TEST_F(AppleSpeechEngineTest, TranscribesRealRecordingsWithinTheErrorBound) {
    std::vector<Recording> all = recordings(testData + QStringLiteral("/librivox"), QStringLiteral("transcription"));
    const std::vector<Recording> cards = recordings(testData + QStringLiteral("/cards"), QStringLiteral("cards.transcription"));
    all.insert(all.end(), cards.begin(), cards.end());
    if (all.empty()) GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    // An empty list skips the test, but an incomplete one fails it: the error rate over fewer
    // recordings could not be compared with the bound below.
    ASSERT_EQ(all.size(), 10u);

    AppleSpeechEngine engine(QStringLiteral("en_US"));
    // Errors and words are summed over the recordings and divided once at the end, so a long
    // recording weighs more than a short one. A mean of the separate rates would let one wrong
    // word in a short card count as much as several in a reading.
    int errors = 0;
    int referenceWords = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const TranscriptionResult result = QCoro::waitFor(engine.transcribe(all[i].path));
        const QStringList reference = words(all[i].reference);
        const int distance = wordDistance(reference, words(result.text));
        errors += distance;
        referenceWords += reference.size();
        std::printf("WER %d/%lld  ref: %s\n     hyp: %s\n", distance, qlonglong(reference.size()),
                    qPrintable(all[i].reference), qPrintable(result.text));

        std::unique_ptr<WavFileReader> reader = WavFileReader::open(all[i].path);
        ASSERT_TRUE(reader);
        // The expected duration comes from the file itself, not from the decoder: 48000 samples at
        // 16000 Hz make 3.0 seconds. The fixed rate holds because the engine refuses other rates.
        EXPECT_DOUBLE_EQ(result.audioDuration, double(reader->length()) / 16000.0);
        EXPECT_EQ(result.engineType, EngineType::appleSpeechAnalyzer);
        // The result carries only the language part, although the engine was made for en_US.
        EXPECT_EQ(result.language, QStringLiteral("en"));
        EXPECT_EQ(result.text, result.text.trimmed());
        EXPECT_GT(result.processingTime, 0.0);
        // Only the first call loads the model, and says how long it took.
        if (i == 0)
            EXPECT_GT(result.modelLoadTime, 0.0);
        else
            EXPECT_EQ(result.modelLoadTime, 0.0);
    }
    // The cast comes before the division, since two ints would give 0 for any rate below one. With
    // 21 errors in 92 words the quotient is 0.228.
    const double wer = double(errors) / referenceWords;
    std::printf("word error rate: %d/%d = %.1f %%\n", errors, referenceWords, 100.0 * wer);
    // Measured 22.8 % (21 of 92 words) with Debian's en-us model; the decoder is
    // deterministic, so the margin only absorbs a model package update.
    EXPECT_LT(wer, 0.30);
    // No loadModel was called in this test: the first transcription loaded the model, and it
    // stayed resident through the calls after it.
    EXPECT_TRUE(engine.isModelLoaded());
}

// The five readings of the test data one after the other and the first two
// again (35 s of real speech: longer than the recogniser decodes at once),
// written as one 16 kHz recording; empty when the test data is not installed.
QString longReading(const QString& path, QStringList* reference = nullptr) {
    std::vector<Recording> all = recordings(testData + QStringLiteral("/librivox"), QStringLiteral("transcription"));
    if (all.size() < 2) return QString();
    // The first two are copied out before they are appended. Inserting a vector's own range into
    // itself is not allowed, because growing the vector can invalidate the very iterators being
    // read.
    const std::vector<Recording> firstTwo(all.begin(), all.begin() + 2);
    all.insert(all.end(), firstTwo.begin(), firstTwo.end());
    std::vector<std::int16_t> samples;
    for (const Recording& recording : all) {
        std::unique_ptr<WavFileReader> reader = WavFileReader::open(recording.path);
        if (!reader) return QString();
        std::vector<float> read;
        if (!reader->readAll(read)) return QString();
        // The samples are scaled back from floats to 16 bits. A value of 0.5 becomes 16384 and
        // -1.0 becomes -32768, but 1.0 would be 32768, one more than the type holds, so it is
        // clamped to 32767 before the cast.
        for (const float x : read) samples.push_back(std::int16_t(std::clamp(std::round(x * 32768.0f), -32768.0f, 32767.0f)));
        // The words are gathered in the order of the audio, the first two readings twice, so they
        // line up with the text of the whole recording. After an early return the list may be
        // partly filled; callers look at the empty path first and skip.
        if (reference) *reference << words(recording.reference);
    }
    // The samples are written at the default 16000 Hz without resampling, so the readings must
    // have that rate themselves.
    return writeWav(path, samples);
}

TEST_F(AppleSpeechEngineTest, ALongRecordingReportsItsProgressAsTheDecoderGoesRisingToOne) {
    QStringList reference;
    const QString audio = longReading(temp.filePath(QStringLiteral("long.wav")), &reference);
    if (audio.isEmpty()) GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    AppleSpeechEngine engine(QStringLiteral("en_US"));
    // With the model loaded beforehand, the transcription below has only the audio to work on.
    QCoro::waitFor(engine.loadModel());

    std::vector<double> heard;
    // The flag is combined with each report's own check, so a single report from another thread
    // leaves it false for good.
    bool onThisThread = true;
    QThread* const here = QThread::currentThread();
    TranscriptionOptions options;
    // The callback refers to locals of the test. That holds because waitFor returns only when the
    // transcription has finished, while they are still alive.
    options.progress = ProgressReport([&](double fraction) {
        heard.push_back(fraction);
        onThisThread = onThisThread && QThread::currentThread() == here;
    });
    const TranscriptionResult result = QCoro::waitFor(engine.transcribe(audio, options));
    // Decoded as a run of utterances, the text is as good as the readings'
    // one by one.
    const int distance = wordDistance(reference, words(result.text));
    std::printf("word error rate: %d/%lld\n     hyp: %s\n", distance, qlonglong(reference.size()), qPrintable(result.text));
    // Measured 34 % (34 of 101 words), against 30 % for the readings decoded
    // one by one; the margin absorbs what earlier calls leave in the
    // decoder's running normalisation.
    EXPECT_LT(double(distance) / reference.size(), 0.40) << qPrintable(result.text);

    // Fatal on purpose: back() on an empty vector below would be undefined behaviour.
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(onThisThread);
    EXPECT_EQ(heard.back(), 1.0);
    // Equal neighbours count as sorted, so the same fraction may be reported twice; only a step
    // backwards fails.
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    // At least one report per tenth of the recording, from the start on.
    double previous = 0.0;
    // Since the comparison starts from 0, the first report must itself be at most 0.1. The small
    // allowance is for rounding: 0.4 - 0.3 in doubles comes out slightly above 0.1. Together with
    // the final 1.0 this demands at least ten reports.
    for (const double fraction : heard) {
        EXPECT_LE(fraction - previous, 0.1 + 1e-9) << "a gap before " << fraction;
        previous = fraction;
    }
}

TEST_F(AppleSpeechEngineTest, ACancelStopsTheDecoderWhereItIsAndTheNextCallIsWhole) {
    QStringList reference;
    const QString audio = longReading(temp.filePath(QStringLiteral("long.wav")), &reference);
    if (audio.isEmpty()) GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    AppleSpeechEngine engine(QStringLiteral("en_US"));
    QCoro::waitFor(engine.loadModel());

    // The cancel comes from the awaiting thread once a fifth is decoded:
    // reports arrive while the decoder still has work, and it stops there.
    TranscriptionOptions options;
    std::vector<double> heard;
    // This is a copy of the token inside the options. The test depends on copies sharing their
    // state: cancelling through this one has to reach the request that the engine was handed.
    const TranscriptionCancellation cancellation = options.cancellation;
    options.progress = ProgressReport([&heard, cancellation](double fraction) {
        heard.push_back(fraction);
        // The condition stays true after the first time, so later reports cancel again; repeated
        // cancelling must do no harm.
        if (fraction >= 0.2) cancellation.cancel();
    });
    const TranscriptionError error = errorOf(engine.transcribe(audio, options));
    EXPECT_EQ(error.kind(), TranscriptionError::Kind::cancelled) << qPrintable(error.errorDescription());
    ASSERT_FALSE(heard.empty());
    // The decoder need not stop exactly at the cancel, so the bound leaves room between 0.2 and
    // 0.5 for work already under way. A decoder that ignored the cancel would report up to 1.0.
    EXPECT_LT(heard.back(), 0.5) << "the decoder went on after the cancel";
    EXPECT_TRUE(engine.isModelLoaded());

    // A cancelled request stops the next call before it starts; a new one is whole.
    EXPECT_EQ(errorOf(engine.transcribe(audio, options)).kind(), TranscriptionError::Kind::cancelled);
    // The call without options does not carry the cancelled token, so it can run. Its text is held
    // to the same bound as in the test without a cancel, which would show if decoder state from
    // the broken-off call spoiled it.
    const TranscriptionResult result = QCoro::waitFor(engine.transcribe(audio));
    EXPECT_LT(double(wordDistance(reference, words(result.text))) / reference.size(), 0.40) << qPrintable(result.text);
}

TEST_F(AppleSpeechEngineTest, EachTranscriptionHandsTheHeapsFreePagesBack) {
    const std::vector<Recording> all = recordings(testData + QStringLiteral("/librivox"), QStringLiteral("transcription"));
    if (all.empty()) GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    // Both are atomic because the callback is expected on a thread other than the one that reads
    // them here.
    std::atomic<int> released = 0;
    std::atomic<bool> onMainThread = false;
    QThread* const main = QThread::currentThread();
    AppleSpeechEngine engine(QStringLiteral("en_US"), nullptr, [&] {
        ++released;
        if (QThread::currentThread() == main) onMainThread = true;
    });
    QCoro::waitFor(engine.transcribe(all.front().path));
    // The first call also loads the model, yet the callback must have run once only: it belongs to
    // the transcription, not to the load.
    EXPECT_EQ(released.load(), 1);
    // A failed decoding hands them back as well.
    const std::vector<std::int16_t> silence(16000, 0);
    // The returned error is not needed, but errorOf still fails the test if silence is transcribed
    // without one.
    errorOf(engine.transcribe(writeWav(temp.filePath(QStringLiteral("silence.wav")), silence)));
    EXPECT_EQ(released.load(), 2);
    // Over both calls the callback must stay off the waiting thread, where handing memory back
    // would hold up whatever else runs there.
    EXPECT_FALSE(onMainThread.load());
}

TEST_F(AppleSpeechEngineTest, LoadsOnceAndUnloads) {
    // The capture starts before the engine exists and lasts for the whole test, so the counts
    // below add up over all loads.
    SystemLogCapture log;
    AppleSpeechEngine engine(QStringLiteral("en_US"));
    EXPECT_FALSE(engine.isModelLoaded());
    QCoro::waitFor(engine.loadModel());
    EXPECT_TRUE(engine.isModelLoaded());
    QCoro::waitFor(engine.loadModel());  // already loaded: nothing happens
    // One line after two calls shows that the second returned before the loading sequence began.
    EXPECT_EQ(log.count(QStringLiteral("AppleSpeechEngine: Loading model...")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("AppleSpeechEngine: Model already installed for en_US")));
    EXPECT_TRUE(log.contains(QStringLiteral("AppleSpeechEngine: Model ready for en_US")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "AppleSpeechEngine: locale diagnostic requested=en_US resolved=en_US inSupportedLocales=true status=installed")));

    QCoro::waitFor(engine.unloadModel());
    EXPECT_FALSE(engine.isModelLoaded());
    EXPECT_TRUE(log.contains(QStringLiteral("AppleSpeechEngine: Released locale en_US → 1")));
    EXPECT_TRUE(log.contains(QStringLiteral("AppleSpeechEngine: Model unloaded")));
    // A later load goes through the whole sequence again.
    QCoro::waitFor(engine.loadModel());
    // One load before the unload and one after it make two; the count would stay at one if the
    // unload had left the engine thinking it was loaded.
    EXPECT_EQ(log.count(QStringLiteral("AppleSpeechEngine: Loading model...")), 2);
}

TEST_F(AppleSpeechEngineTest, ResolvesALocaleWrittenDifferently) {
    struct Case {
        const char* preferred;
        const char* language;
    };
    // The spellings differ from en_US in three ways: no region, a hyphen with a lower-case region,
    // and swapped case. The log is captured anew for each, so a line from an earlier spelling
    // cannot satisfy a later one.
    for (const Case& c : {Case{"en", "en"}, Case{"en-us", "en"}, Case{"EN_us", "en"}}) {
        SystemLogCapture log;
        AppleSpeechEngine engine(QString::fromLatin1(c.preferred));
        QCoro::waitFor(engine.loadModel());
        EXPECT_EQ(engine.resolvedLocale(), QStringLiteral("en_US")) << c.preferred;
        EXPECT_TRUE(log.contains(QStringLiteral("AppleSpeechEngine: Locale %1 not supported as such, using en_US")
                                     .arg(QString::fromLatin1(c.preferred))))
            << c.preferred;
        EXPECT_EQ(engine.activeLocaleIdentifier(), QStringLiteral("en_US"));
    }
}

TEST_F(AppleSpeechEngineTest, LoadFailures) {
    // A model folder with the model's parts present or missing, made of links
    // to the installed model.
    const QString installed = SpeechRecognizer::defaultModelRoot() + QStringLiteral("/en-us");
    // Only the named parts are linked, so whatever is not listed is missing from the folder. The
    // "partial" root gets "en-us" and "en-us.lm.bin" but no dictionary, and must then be treated
    // like a model that is not there at all.
    const auto modelRoot = [&](const QString& name, const QStringList& parts) {
        const QString root = temp.filePath(name);
        QDir().mkpath(root + QStringLiteral("/en-us"));
        for (const QString& part : parts)
            EXPECT_TRUE(QFile::link(installed + QLatin1Char('/') + part, root + QStringLiteral("/en-us/") + part));
        return root;
    };
    const QString notInstalled =
        QStringLiteral("Failed to load model: Failed to download model: the speech model for en_US is not installed; "
                       "install the Debian package \"pocketsphinx-en-us\"");
    struct Case {
        const char* name;
        QString modelRoot;
        const char* locale;
        QString description;
        const char* logLine;
    };
    // The locale is judged before the files are: fr_CA over an absent folder is reported as not
    // supported, not as not installed. In the ja case the folder is the default one, so the
    // refusal does not depend on an empty folder either.
    const std::vector<Case> cases = {
        {"no model at all", temp.filePath(QStringLiteral("absent")), "en_US", notInstalled,
         "AppleSpeechEngine: Model not installed, requesting download..."},
        {"model without its dictionary",
         modelRoot(QStringLiteral("partial"), {QStringLiteral("en-us"), QStringLiteral("en-us.lm.bin")}), "en_US",
         notInstalled, "AppleSpeechEngine: Model not installed, requesting download..."},
        {"language without a model", SpeechRecognizer::defaultModelRoot(), "ja",
         QStringLiteral("Failed to load model: Locale ja is not supported"), "AppleSpeechEngine: Locale ja is not supported"},
        {"region without a model", temp.filePath(QStringLiteral("absent")), "fr_CA",
         QStringLiteral("Failed to load model: Locale fr_CA is not supported"),
         "AppleSpeechEngine: Locale fr_CA is not supported"},
    };
    for (const Case& c : cases) {
        SystemLogCapture log;
        // Each case has its own recogniser over its own folder, so the outcome does not depend on
        // what the system recogniser finds.
        AppleSpeechEngine engine(QString::fromLatin1(c.locale), SpeechRecognizer::pocketSphinx(c.modelRoot));
        const TranscriptionError error = errorOf(engine.loadModel());
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::modelLoadFailed) << c.name;
        EXPECT_EQ(error.errorDescription(), c.description) << c.name;
        // A locale without a model is told apart by its kind, not its words.
        EXPECT_EQ(error.isLocaleNotSupported(), c.description != notInstalled) << c.name;
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << c.name;
        EXPECT_FALSE(engine.isModelLoaded()) << c.name;
        // This also holds for the two en_US cases: a supported locale is not kept as resolved when
        // its model fails to load.
        EXPECT_FALSE(engine.resolvedLocale()) << c.name;
        // Transcribing loads first, and the load's failure comes through unchanged.
        const TranscriptionError throughTranscribe = errorOf(engine.transcribe(temp.filePath(QStringLiteral("none.wav"))));
        EXPECT_EQ(throughTranscribe, error) << c.name;
    }
}

TEST_F(AppleSpeechEngineTest, AudioThatCannotServe) {
    const QString notWav = temp.filePath(QStringLiteral("text.wav"));
    // The file exists and has content, so it is refused for what it holds, unlike the missing file
    // in the first case.
    ASSERT_TRUE(writeFileBytes(notWav, "this is not audio at all, only some text to fill a header\n"));
    // The same samples serve two cases. At 16000 Hz they are one second of silence and give
    // emptyAudio; written as 8000 Hz they give transcriptionFailed, so the rate is judged ahead of
    // the silence.
    const std::vector<std::int16_t> silence(16000, 0);
    struct Case {
        const char* name;
        QString path;
        TranscriptionError::Kind kind;
        const char* descriptionStart;
    };
    const std::vector<Case> cases = {
        {"missing file", temp.filePath(QStringLiteral("missing.wav")), TranscriptionError::Kind::transcriptionFailed,
         "Transcription failed: Failed to open audio file: "},
        {"not a WAV file", notWav, TranscriptionError::Kind::transcriptionFailed,
         "Transcription failed: Failed to open audio file: "},
        {"no samples", writeWav(temp.filePath(QStringLiteral("empty.wav")), {}), TranscriptionError::Kind::emptyAudio,
         "Empty audio"},
        {"a second of silence", writeWav(temp.filePath(QStringLiteral("silence.wav")), silence),
         TranscriptionError::Kind::emptyAudio, "Empty audio"},
        {"another sample rate", writeWav(temp.filePath(QStringLiteral("8k.wav")), silence, 8000),
         TranscriptionError::Kind::transcriptionFailed,
         "Transcription failed: Analysis failed: the recogniser needs 16000 Hz audio, the file has 8000 Hz"},
    };
    AppleSpeechEngine engine(QStringLiteral("en_US"));
    // Loading up front keeps load errors out of the cases, and one engine serves them all, so each
    // failure must leave it usable for the next.
    QCoro::waitFor(engine.loadModel());
    for (const Case& c : cases) {
        const TranscriptionError error = errorOf(engine.transcribe(c.path));
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        // Only the start is compared, because the messages about opening a file go on with details
        // after the colon.
        EXPECT_TRUE(error.errorDescription().startsWith(QString::fromUtf8(c.descriptionStart)))
            << c.name << ": " << qPrintable(error.errorDescription());
        // A failed transcription leaves the model resident.
        EXPECT_TRUE(engine.isModelLoaded()) << c.name;
    }
}

TEST(AppleSpeechLocales, BestSupportedLocale) {
    struct Case {
        const char* requested;
        QStringList supported;
        const char* current;
        // An empty optional means that no supported locale has the requested language.
        std::optional<QString> expected;
    };
    const QStringList french = {QStringLiteral("fr_FR"), QStringLiteral("fr_CA"), QStringLiteral("fr_BE")};
    // An exact match comes first, compared without regard to case and separator. Otherwise only
    // the region of the current locale matters: en_CA turns "fr" into fr_CA although its language
    // is English. Where that region has no French, fr_FR is taken if it is listed, and failing
    // that the smallest identifier, so fr_BE goes before fr_CA whatever the order of the list.
    const std::vector<Case> cases = {
        {"fr-ca", french, "en_US", QStringLiteral("fr_CA")},       // same identifier written differently
        {"fr", french, "en_CA", QStringLiteral("fr_CA")},          // the current region
        {"fr", french, "de_CH", QStringLiteral("fr_FR")},          // no French in that region: French's usual one
        {"fr", {QStringLiteral("fr_CA"), QStringLiteral("fr_BE")}, "C", QStringLiteral("fr_BE")},  // smallest
        {"fr", {QStringLiteral("fr_CA"), QStringLiteral("fr_BE")}, "de_CH", QStringLiteral("fr_BE")},
        {"en", {QStringLiteral("en_US")}, "C", QStringLiteral("en_US")},
        {"ja", french, "en_US", std::nullopt},
        {"", french, "en_US", std::nullopt},
        {"fr", {}, "fr_FR", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppleSpeechEngine::bestSupportedLocale(QString::fromLatin1(c.requested), c.supported,
                                                         QString::fromLatin1(c.current)),
                  c.expected)
            << c.requested << " / " << c.current;
    }
}

TEST(AppleSpeechLocales, TheAutomaticLanguageOfALocaleThatNamesNoneIsEnglish) {
    // The system locale's name as Qt gives it for LANG=C.UTF-8, LANG=POSIX,
    // an unset LANG and the usual named locales.
    const std::vector<std::pair<QString, QString>> cases = {
        {QLocale::c().name(), QStringLiteral("en_US")},
        {QStringLiteral("C"), QStringLiteral("en_US")},
        {QStringLiteral("C.UTF-8"), QStringLiteral("en_US")},
        {QStringLiteral("POSIX"), QStringLiteral("en_US")},
        {QStringLiteral("en_US_POSIX"), QStringLiteral("en_US")},
        {QString(), QStringLiteral("en_US")},
        {QStringLiteral("fr_FR"), QStringLiteral("fr_FR")},
        {QStringLiteral("de_DE"), QStringLiteral("de_DE")},
        {QStringLiteral("en_GB"), QStringLiteral("en_GB")},
    };
    for (const auto& [system, expected] : cases)
        EXPECT_EQ(AppleSpeechEngine::automaticLocaleIdentifier(system), expected) << qPrintable(system);
    // English resolves to the installed US English model.
    EXPECT_EQ(AppleSpeechEngine::bestSupportedLocale(AppleSpeechEngine::automaticLocaleIdentifier(QLocale::c().name()),
                                                     {QStringLiteral("en_US")}, QLocale::c().name()),
              QStringLiteral("en_US"));
}

TEST(AppleSpeechLocales, InstalledModelsAreTheLocales) {
    QTemporaryDir temp;
    // The folder is empty, so these checks give the same answers whether or not a model is
    // installed on the machine.
    const auto recognizer = SpeechRecognizer::pocketSphinx(temp.path());
    EXPECT_TRUE(recognizer->installedLocales().isEmpty());
    // "Supported" means that a model is known for the locale but not found in the folder; de_DE
    // below has none to install and is "unsupported".
    EXPECT_EQ(recognizer->status(QStringLiteral("en_US")), SpeechRecognizer::ModelStatus::supported);
    EXPECT_EQ(recognizer->modelPackage(QStringLiteral("en-US")), QStringLiteral("pocketsphinx-en-us"));
    EXPECT_EQ(recognizer->status(QStringLiteral("de_DE")), SpeechRecognizer::ModelStatus::unsupported);
    // The skip stands here and not at the start so that the checks above run without the package
    // as well.
    if (!modelInstalled()) GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
    EXPECT_EQ(SpeechRecognizer::system()->installedLocales(), QStringList{QStringLiteral("en_US")});
}

}  // namespace

namespace {

TEST(AppleSpeechFactory, MakesAnUnloadedEngineForTheStoredLanguage) {
    UserDefaults& defaults = UserDefaults::standard();
    // Nothing puts the old value back afterwards, so a test that depends on this setting has to
    // write or remove it itself, as the next one does.
    defaults.setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("fr"));
    const TranscriptionEngineFactory factory;
    const std::shared_ptr<TranscriptionEngine> engine = factory.createEngine(EngineType::appleSpeechAnalyzer);
    const auto* speech = dynamic_cast<const AppleSpeechEngine*>(engine.get());
    // The cast gives null if the factory made another kind of engine. The assertion ends the test
    // before the pointer is used.
    ASSERT_NE(speech, nullptr);
    EXPECT_FALSE(speech->isModelLoaded());
    // The stored language is kept as written, without a region. Matching it to a model waits for
    // the load, which is why the resolved locale is still empty.
    EXPECT_EQ(speech->preferredLocale(), QStringLiteral("fr"));
    EXPECT_FALSE(speech->resolvedLocale());
    EXPECT_EQ(engine->displayName(), QStringLiteral("On-device speech (PocketSphinx)"));
}

// The tests run as under LANG=C.UTF-8: "auto" there is English, and the
// engine loads the installed English model instead of failing on a locale "C".
TEST(AppleSpeechFactory, TheAutomaticLanguageUnderTheCLocaleLoadsTheEnglishModel) {
    // The expectations below hold only under the C locale, so a run in another environment stops
    // here with the reason.
    ASSERT_EQ(QLocale::system().name(), QLocale::c().name()) << "the test main sets LANG=C.UTF-8";
    UserDefaults& defaults = UserDefaults::standard();
    // The order matters: the second round removes the setting, so the factory further down makes
    // its engine with no language stored at all.
    for (const std::optional<QString>& stored : {std::optional<QString>(QStringLiteral("auto")), std::optional<QString>()}) {
        if (stored)
            defaults.setString(QStringLiteral("selectedTranscriptionLanguage"), *stored);
        else
            defaults.removeObject(QStringLiteral("selectedTranscriptionLanguage"));
        EXPECT_EQ(AppleSpeechEngine::preferredLocaleIdentifier(defaults), QStringLiteral("en_US"));
    }
    if (!modelInstalled()) GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
    const TranscriptionEngineFactory factory;
    const std::shared_ptr<TranscriptionEngine> engine = factory.createEngine(EngineType::appleSpeechAnalyzer);
    // The engine is passed by value, so the coroutine's own frame keeps it alive while it is
    // suspended. A capture would live in the lambda object instead. Any exception becomes false,
    // which lets the test report a failed load as an ordinary expectation.
    const auto load = [](std::shared_ptr<TranscriptionEngine> e) -> QCoro::Task<bool> {
        try {
            co_await e->loadModel();
        } catch (...) {
            co_return false;
        }
        co_return true;
    };
    const bool loaded = QCoro::waitFor(load(engine));
    EXPECT_TRUE(loaded);
    const auto* speech = dynamic_cast<const AppleSpeechEngine*>(engine.get());
    ASSERT_NE(speech, nullptr);
    EXPECT_EQ(speech->activeLocaleIdentifier(), QStringLiteral("en_US"));
}

}  // namespace
