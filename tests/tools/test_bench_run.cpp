// The benchmark as the program runs it: "murmela --bench" in a process of
// its own, with no display and no sound server, over fixtures that the
// project's script makes from the recordings of Debian's
// pocketsphinx-testdata (with what is said in each), and over the
// generated Parakeet export downloaded from a model hub on 127.0.0.1. The
// result lines, the word error rates against the engine's measured bound,
// the exit statuses, standard output kept empty, and the user's settings
// file left byte for byte as it was.

#include "engines/model_download_manager.h"
#include "base/murmela_cache_manager.h"
#include "models/model_hub_downloader.h"
#include "platform/paths.h"
#include "platform/speech_recognizer.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/parakeet_fixture.h"
#include "support/test_support.h"
#include "tools/bench_harness.h"
#include "tools/bench_types.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>

// Googletest finds a printer by looking in the namespace of the printed type. QString lives in the
// global one, so this function has to stay outside the unnamed namespace below. With it, a failed
// comparison shows the text in quotes, converted to UTF-8.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

namespace fixture = parakeet_fixture;

// Used only to decide whether the first test can run at all. The fixture script is given an output
// folder but not this path.
const QString kRecordings = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox");

UserDefaults& defaults() { return UserDefaults::standard(); }

// What came of one run of the program. A status of 0 or more is the program's own exit code. The
// negative values are set by runBench: -1 when it did not start, -1000 when it was killed for
// taking too long, -1001 when it crashed. Since no exit code is negative, a check for 0 or 1 can't
// pass by accident.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// The program as the benchmark, without a display or a sound server, under
// the test's home; `shell` runs it through /bin/sh with that prefix.
Outcome runBench(const QStringList& arguments, const QString& shellPrefix = QString()) {
    // setProcessEnvironment replaces the child's whole environment, so the list starts as a copy
    // of this process's own. That keeps the home folder the tests run under, and with it the same
    // settings and caches.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    // A platform plug-in named for the tests themselves would otherwise be handed on, and the run
    // would no longer show that the benchmark copes without a display.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // Merely removing the variable would let a PulseAudio client look for its default server.
    // Naming a socket in a folder that does not exist makes the connection fail.
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent/murmela-test"));
    process.setProcessEnvironment(env);
    if (shellPrefix.isEmpty()) {
        process.start(QStringLiteral(MURMELA_BINARY), arguments);
    } else {
        // Single quotes keep the shell from reading spaces or other special characters in an
        // argument. An argument that holds a single quote itself would end the quoting early, so
        // callers must not pass one.
        QStringList quoted;
        for (const QString& argument : arguments) quoted << QLatin1Char('\'') + argument + QLatin1Char('\'');
        // `exec` puts the program in the shell's place under the same process id, so the state,
        // the kill and the exit status below concern the benchmark and not a shell around it.
        // Limits and ignored signals set by the prefix survive the exec. The prefix has to end
        // with its own separator, as "ulimit -f 1;" does, because just a space follows it.
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), shellPrefix + QStringLiteral(" exec '") + QStringLiteral(MURMELA_BINARY) +
                                                 QStringLiteral("' ") + quoted.join(QLatin1Char(' '))});
    }
    Outcome outcome;
    // If the program can't be started within five seconds, the untouched Outcome goes back, with
    // status -1 and no text.
    if (!process.waitForStarted(5000)) return outcome;
    // The event loop keeps turning meanwhile: the test's hub answers.
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 110000);
    if (process.state() != QProcess::NotRunning) {
        // Out of time: after the kill, the wait lets the process end, and the text it had written
        // until then is still collected below, which helps to explain the failure.
        process.kill();
        process.waitForFinished(2000);
        outcome.status = -1000;
    } else {
        // QProcess gives a meaningful exit code only after a normal exit, so a crash gets a number
        // of its own.
        outcome.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1001;
    }
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

// The lines of a result file, each read back, after checking that its keys
// come sorted and that it holds no null.
std::vector<BenchResult> readResults(const QString& path) {
    // Splitting "a\nb\n" at the line feeds gives "a", "b" and an empty last piece. The loop
    // therefore stops one short of the end, and the empty last piece proves the closing line feed.
    // An empty file gives a single empty piece and so no results.
    std::vector<BenchResult> results;
    const QList<QByteArray> lines = readFileBytes(path).split('\n');
    EXPECT_TRUE(lines.last().isEmpty()) << "the file ends with a line feed";
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // The check is made on the raw text: a value that is absent must be left out of the line,
        // not written as null.
        EXPECT_FALSE(line.contains("null")) << line.toStdString();
        QStringList keys;
        // The keys are picked out of the text and not out of a parsed object, because QJsonObject
        // sorts its keys and would hide the order in the file. A key is a quoted name that
        // directly follows "{" or "," and is directly followed by a colon, so the pattern counts
        // on compact JSON without blanks.
        const QRegularExpression key(QStringLiteral("[{,]\"([A-Za-z]+)\":"));
        for (auto it = key.globalMatch(QString::fromUtf8(line)); it.hasNext();) keys << it.next().captured(1);
        QStringList sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(keys, sorted) << line.toStdString();
        results.push_back(BenchResult::fromJson(line));
    }
    return results;
}

// Gives the whole first line that begins with `start`, for checks that reach to the end of the
// line, where a search through all of standard error would not do. Without such a line the result
// is a null string, which then fails the caller's match.
QString stderrLine(const QString& err, const QString& start) {
    for (const QString& line : err.split(QLatin1Char('\n')))
        if (line.startsWith(start)) return line;
    return {};
}

// The common ground of the tests that start the program. Fixtures, configurations and result files
// go into a temporary folder made anew for each test and deleted with the test object. The
// settings and the model cache are shared with the program, so they are reset before each test.
class BenchRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests depend on this: the first expects the engines other than "apple" to have no
        // model, while the Parakeet test downloads one and changes the hub address in the
        // settings.
        TestEnvironment::resetSettingsAndModelCache();
        ASSERT_TRUE(work.isValid());
    }

    QString path(const QString& name) const { return work.filePath(name); }

    // Fixtures made by the project's script from the installed recordings.
    void makeRecordingFixtures() {
        // A failed ASSERT returns from this helper alone, so the caller wraps the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well. waitForFinished is also false when the script
        // could not be started.
        QProcess script;
        script.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(MURMELA_FIXTURE_SCRIPT), path(QStringLiteral("fixtures"))});
        ASSERT_TRUE(script.waitForFinished(30000));
        ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
        // The count matters beyond this check, since the totals of the recordings test are worked
        // out from five fixtures plus the broken one.
        EXPECT_EQ(QString::fromUtf8(script.readAllStandardOutput()).trimmed(),
                  QStringLiteral("5 fixtures in ") + path(QStringLiteral("fixtures/en")));
    }

    QString writeConfig(const QString& name, const QByteArray& json) {
        const QString file = path(name);
        // An ASSERT contains a bare `return;`, which a function with a result can't use, so a
        // failed write is recorded here and the test goes on.
        EXPECT_TRUE(writeFileBytes(file, json));
        return file;
    }

    QTemporaryDir work;
};

// Runs the whole matrix with one engine that works, one unknown name and three engines without a
// model, and checks the log, the result lines, the error rate and the settings file in turn. The
// counts follow from 6 fixtures, 4 known engines and 2 combinations.
TEST_F(BenchRun, PocketSphinxOverTheTestRecordingsWithinItsMeasuredErrorRate) {
    if (!QFile::exists(kRecordings + QStringLiteral("/transcription")))
        GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
        GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
    ASSERT_NO_FATAL_FAILURE(makeRecordingFixtures());
    // A fixture whose recording no engine can read.
    const QString broken = path(QStringLiteral("fixtures/en/broken_1"));
    // The metadata is complete, so discovery accepts the fixture and the failure comes later, from
    // the audio. Its category and language match those of the recordings, which lets the common
    // checks in the loop below hold for its lines too.
    ASSERT_TRUE(QDir().mkpath(broken));
    ASSERT_TRUE(writeFileBytes(broken + QStringLiteral("/audio.wav"), "RIFF, but nothing else"));
    ASSERT_TRUE(writeFileBytes(broken + QStringLiteral("/metadata.json"),
                               R"({"id": "broken_1", "category": "reading", "language": "en", "durationSeconds": 1.5,
                                   "referenceText": "nothing"})"));

    // The user's settings, as a person may have left them: any rewrite
    // would change these bytes.
    const QString settings = UserDefaults::standardFilePath();
    const QByteArray userSettings =
        "{\n    \"selectedTranscriptionEngine\" : \"whisperkit\",\n    \"transcriptionContext\": \"Murmela\"\n}\n";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(settings).absolutePath()));
    ASSERT_TRUE(writeFileBytes(settings, userSettings));
    // A mode that differs from the usual ones for new files: if the file were replaced by a fresh
    // copy with the same bytes, the permission check at the end would be likely to show it.
    ASSERT_EQ(chmod(QFile::encodeName(settings).constData(), 0640), 0);
    // Taken after the write above, as the time to compare with. The change of mode does not touch
    // the modification time.
    const QDateTime modified = QFileInfo(settings).lastModified();
    // Hidden entries are listed too, so a lock or temporary file left beside the settings would
    // show up as a difference.
    const QStringList configFolder =
        QDir(QFileInfo(settings).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const QString output = path(QStringLiteral("results.jsonl"));
    // A successful run must replace this text. If it were kept, readResults would meet a line that
    // is not a result and the count of 48 would be off.
    ASSERT_TRUE(writeFileBytes(output, "an older result\n"));
    const QString config = writeConfig(QStringLiteral("bench.json"), QStringLiteral(R"({
        "fixturesDir": "%1", "engines": ["apple", "nope", "qwen3", "parakeet", "whisper"], "languages": ["en", "en"], "whisperModelVariant": "base",
        "postProcessing": {"proofread": [false], "vocabularyCorrection": [false], "fillerStrip": [true],
                           "postfix": [false, true]}})")
                                                                         .arg(path(QStringLiteral("fixtures")))
                                                                         .toUtf8());

    // Here "--output" comes before "--bench", the other way round from the runs below, so the
    // order of the two must not matter.
    const Outcome run = runBench({QStringLiteral("--output"), output, QStringLiteral("--bench"), config});
    // Status 0 despite the unknown engine and 38 lines with errors: failures of single runs are
    // reported in the results and don't fail the benchmark.
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << "standard output is not the benchmark's: " << run.out.toStdString();
    // The totals: 6 fixtures times 2 combinations times 4 known engines make 48 lines, and "nope"
    // adds none. Three engines lack their model, which gives 3 * 12 = 36 errors, and the broken
    // recording adds 2 under "apple", together 38. The second "en" is dropped and doubles nothing.
    for (const char* line :
         {"[Bench] === Talvo BenchHarness ===",
          "[Bench] loaded config: engines=[\"apple\", \"nope\", \"qwen3\", \"parakeet\", \"whisper\"] "
          "languages=[\"en\", \"en\"]",
          "[Bench] WARN: language \"en\" is listed more than once; it runs once", "[Bench] discovered 6 fixtures",
          "[Bench] --- engine=apple lang=en (6 fixtures) ---", "[Bench] UNKNOWN engine: nope \u2014 skipping",
          "[Bench] total runs: 48, errors: 38", "[Bench] === Bench completed ==="})
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(line))) << line << "\n" << run.err.toStdString();
    // The progress counts fixtures per engine and not result lines: 6 fixtures times 4 engines are
    // 24, and the first engine ends at 6.
    EXPECT_TRUE(run.err.contains(QStringLiteral("[Bench] fixture 6/24 engine=apple lang=en id=")))
        << run.err.toStdString();

    const std::vector<BenchResult> results = readResults(output);
    ASSERT_EQ(results.size(), 48u) << "6 fixtures, 2 combinations, 4 engines";
    std::map<QString, QString> rawOf;
    int edits = 0;
    int referenceWords = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const BenchResult& r = results[i];
        SCOPED_TRACE(QStringLiteral("%1 %2 postfix=%3").arg(r.engine, r.fixtureId).arg(r.postfix).toStdString());
        EXPECT_EQ(r.language, QStringLiteral("en"));
        EXPECT_EQ(r.category, QStringLiteral("reading"));
        EXPECT_TRUE(r.fillerStrip);
        EXPECT_EQ(r.postfix, i % 2 == 1) << "postfix is the innermost switch";
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                        .match(r.timestamp)
                        .hasMatch());
        // An engine that is unavailable still gets a line for each fixture and combination, with
        // zero times and no text. The messages go on with a folder, so just their beginnings are
        // compared.
        if (r.engine != QLatin1String("apple")) {
            EXPECT_FALSE(r.outputRaw || r.outputFinal || r.wordErrorRate);
            EXPECT_EQ(r.modelLoadTimeMs, 0.0);
            EXPECT_EQ(r.processingTimeMs, 0.0);
            // Engines without their model on this machine fetch none.
            if (r.engine == QLatin1String("qwen3"))
                EXPECT_TRUE(r.error && r.error->startsWith(QStringLiteral(
                                           "engine_unavailable: model_not_downloaded: no complete Qwen3 model in ")))
                    << r.error.value_or(QString()).toStdString();
            else if (r.engine == QLatin1String("whisper"))
                EXPECT_TRUE(r.error &&
                            r.error->startsWith(QStringLiteral(
                                "engine_unavailable: model_not_downloaded: no complete Whisper model \"base\" in ")))
                    << r.error.value_or(QString()).toStdString();
            else
                EXPECT_TRUE(r.error && r.error->startsWith(QStringLiteral(
                                           "engine_unavailable: model_not_downloaded: no complete Parakeet model in ")))
                    << r.error.value_or(QString()).toStdString();
            continue;
        }
        EXPECT_GT(r.modelLoadTimeMs, 0.0);
        EXPECT_EQ(r.modelLoadTimeMs, results[0].modelLoadTimeMs) << "one set-up per group";
        if (r.fixtureId == QLatin1String("broken_1")) {
            EXPECT_FALSE(r.outputRaw || r.outputFinal || r.wordErrorRate);
            // The audio can't be read, so the expected duration is the one in the metadata, 1.5
            // seconds or 1500 ms. With no transcription time to divide by, the factor stays 0.
            EXPECT_EQ(r.audioDurationMs, 1500.0);
            EXPECT_EQ(r.realTimeFactor, 0.0);
            EXPECT_TRUE(r.error && !r.error->isEmpty());
            continue;
        }
        // The values are dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(r.outputRaw && r.outputFinal && r.wordErrorRate);
        EXPECT_FALSE(r.error);
        // One transcription per fixture: its combinations share it.
        if (rawOf.count(r.fixtureId)) {
            EXPECT_EQ(*r.outputRaw, rawOf[r.fixtureId]);
        }
        rawOf[r.fixtureId] = *r.outputRaw;
        // Comparing the two truth values checks both directions: the full stop and space are there
        // with postfix on and not there with it off.
        EXPECT_EQ(r.outputFinal->endsWith(QStringLiteral(". ")), r.postfix) << r.outputFinal->toStdString();
        EXPECT_GT(r.processingTimeMs, 0.0);
        // Audio time divided by processing time, so higher is faster: 3000 ms of speech handled in
        // 1500 ms gives 2.0.
        EXPECT_NEAR(r.realTimeFactor, r.audioDurationMs / r.processingTimeMs, 1e-9);
        EXPECT_GE(*r.wordErrorRate, 0.0);
    }
    // The broken fixture left the loop before its text could be recorded, so five of the six ids
    // are here.
    EXPECT_EQ(rawOf.size(), 5u);

    // The per-engine total, over the reference words of every line.
    const QString total = stderrLine(run.err, QStringLiteral("[Bench] word error rate engine=apple: "));
    // The 10 lines are five readable recordings in two combinations, and the 2 lines without a
    // transcript are those of the broken one.
    const QRegularExpressionMatch figures =
        QRegularExpression(
            QStringLiteral("engine=apple: ([0-9.]+) \\((\\d+) edits over (\\d+) reference words in 10 lines\\); "
                           "2 lines without a transcript$"))
            .match(total);
    ASSERT_TRUE(figures.hasMatch()) << total.toStdString();
    edits = figures.captured(2).toInt();
    referenceWords = figures.captured(3).toInt();
    // Reference words are counted again for each combination, so the 71 words appear twice, as
    // 142.
    EXPECT_EQ(referenceWords, 2 * 71) << "the five sentences hold 71 words";
    const double rate = double(edits) / double(referenceWords);
    std::printf("PocketSphinx word error rate over the test recordings: %d/%d = %.1f %%\n", edits, referenceWords,
                100.0 * rate);
    // Measured 28.2 % (20 of 71 words) with Debian's en-us model; the
    // decoder is deterministic, the margin is for a model package update.
    EXPECT_LT(rate, 0.35);
    // Six fixtures in two combinations give 12 lines, none with a transcript. The summary must
    // then say that nothing was measured, and not show a rate of 0, which would read as perfect.
    EXPECT_TRUE(stderrLine(run.err, QStringLiteral("[Bench] word error rate engine=qwen3: "))
                    .endsWith(QStringLiteral("none measured; 12 lines without a transcript")));

    // The user's settings: not a byte, bit or second changed, nothing beside them.
    EXPECT_EQ(readFileBytes(settings), userSettings);
    EXPECT_EQ(permissionBits(settings), 0640);
    EXPECT_EQ(QFileInfo(settings).lastModified(), modified);
    EXPECT_EQ(
        QDir(QFileInfo(settings).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        configFolder);
    // Nothing of the run stays in the temporary folder either.
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({QStringLiteral("murmela-bench-*")}, QDir::AllEntries).isEmpty());
}

// The generated export as the hub lists the Parakeet repository.
void serveParakeetExport(hubtest::HubServer& hub) {
    // Pairs the name a file has on the hub with the name it has in the generated export, since the
    // two model files are called differently there. The flag is passed on to the hub with the
    // file.
    struct HubFile {
        const char* name;
        const char* generated;
        bool lfs;
    };
    for (const HubFile& file :
         {HubFile{"encoder-model.int8.onnx", "encoder-model.onnx", true},
          HubFile{"decoder_joint-model.int8.onnx", "decoder_joint-model.onnx", true},
          HubFile{"vocab.txt", "vocab.txt", false}, HubFile{"config.json", "config.json", false}}) {
        const QByteArray body =
            readFileBytes(QDir(fixture::exportFolder()).filePath(QString::fromLatin1(file.generated)));
        // An empty body would mean that the export lacks the file. Stopping here names the
        // culprit, where the download would fail less clearly later.
        ASSERT_FALSE(body.isEmpty()) << file.generated;
        hub.addFile(QString::fromLatin1(file.name), body, file.lfs);
    }
}

// Turns the outcome of the download into a value: nullopt for success, otherwise the text of the
// exception. The test can then use an ordinary ASSERT and print the reason.
QCoro::Task<std::optional<QString>> download(ModelDownloadManager& manager) {
    try {
        QCoro::Task<QString> work = manager.downloadModel({});
        co_await work;
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return std::nullopt;
}

TEST_F(BenchRun, TheGeneratedParakeetModelFromTheTestHubRunsThroughTheSameBench) {
    // The hub lives in this process and answers from its event loop, so whatever waits for a
    // download has to keep that loop turning, as QCoro::waitFor does.
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    ASSERT_NO_FATAL_FAILURE(serveParakeetExport(hub));
    // Has to be set before the download starts, so that the requests go to the test's hub.
    defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
    // The free space is reported as 2^40 bytes, so the result does not depend on the real disk.
    // The cast comes before the shift because an int can't hold that value.
    ModelDownloadManager manager(MurmelaCacheManager::shared().parakeetModelsDirectory(), [] {
        return ModelDownloadManager::FreeSpace{qint64(1) << 40, {}};
    });
    const std::optional<QString> failure = QCoro::waitFor(download(manager));
    ASSERT_FALSE(failure) << failure->toStdString();
    // The folder is asked of a manager built with its defaults, which shows that the download
    // landed where such a manager looks for the model.
    ASSERT_TRUE(ModelDownloadManager::isModelComplete(ModelDownloadManager().modelDirectory()));

    // The reference text has a capital, a comma and an exclamation mark, yet the rate expected
    // below is 0 over 2 words, so casing and punctuation must not count as errors. The metadata
    // gives no duration, so that has to come from the audio.
    const QString folder = path(QStringLiteral("fixtures/en/tones_hello"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QString error;
    ASSERT_TRUE(fixture::writeHelloWorldWav(folder + QStringLiteral("/audio.wav"), &error)) << error.toStdString();
    ASSERT_TRUE(writeFileBytes(
        folder + QStringLiteral("/metadata.json"),
        R"({"id": "tones_hello", "category": "tones", "language": "en", "referenceText": "Hello, world!"})"));
    const QString output = path(QStringLiteral("parakeet.jsonl"));
    const QString config = writeConfig(QStringLiteral("bench.json"), QStringLiteral(R"({
        "fixturesDir": "%1", "engines": ["parakeet"], "languages": ["en"],
        "postProcessing": {"proofread": [false], "vocabularyCorrection": [true], "fillerStrip": [false], "postfix": [true]}})")
                                                                         .arg(path(QStringLiteral("fixtures")))
                                                                         .toUtf8());
    const Outcome run = runBench({QStringLiteral("--bench"), config, QStringLiteral("--output"), output});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    const std::vector<BenchResult> results = readResults(output);
    ASSERT_EQ(results.size(), 1u) << run.err.toStdString();
    const BenchResult& r = results[0];
    EXPECT_EQ(r.engine, QStringLiteral("parakeet"));
    EXPECT_EQ(r.outputRaw, fixture::kHelloWorldText);
    // A transcript that starts in lower case reads as a continuation: no capital.
    EXPECT_EQ(r.outputFinal, QStringLiteral("hello world. "));
    // An empty optional is unequal to any value, so this also proves that a rate was measured.
    EXPECT_EQ(r.wordErrorRate, 0.0);
    EXPECT_FALSE(r.error) << r.error.value_or(QString()).toStdString();
    EXPECT_GT(r.modelLoadTimeMs, 0.0);
    EXPECT_GT(r.processingTimeMs, 0.0);
    // The number of frames times the seconds per frame, in milliseconds. One millisecond of
    // tolerance allows for rounding to whole samples.
    EXPECT_NEAR(r.audioDurationMs, 1000.0 * fixture::recordingFrames(4) * fixture::kFrameSeconds, 1.0);
    EXPECT_GT(r.realTimeFactor, 1.0);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("[Bench] word error rate engine=parakeet: 0.0000 (0 edits over 2 reference words in 1 lines)")))
        << run.err.toStdString();
}

// Walks through refusals at different stages: reading the configuration, validating it, listing
// the fixtures and opening the output. Whatever the stage, the status is 1, the message is fatal
// and the older result file keeps its bytes.
TEST_F(BenchRun, RefusalsEndWithStatusOneAndLeaveAnOlderResultFileAsItWas) {
    const QString fixtures = path(QStringLiteral("fixtures"));
    // The "en" folder exists but is empty, so the case with the missing result folder can't fail
    // on its fixtures first.
    ASSERT_TRUE(QDir().mkpath(fixtures + QStringLiteral("/en")));
    const QString matrix = QStringLiteral(
        R"("postProcessing": {"proofread": [false], "vocabularyCorrection": [false], "fillerStrip": [false], "postfix": [true]})");
    const QString output = path(QStringLiteral("results.jsonl"));
    // One refusal. `fatal` is a part of standard error and not the whole of it, which leaves the
    // system's own wording after "cannot be read: " open.
    struct Case {
        const char* name;
        QByteArray config;  // empty: no configuration file at all
        QString outputPath;
        QString fatal;
    };
    const QString configPath = path(QStringLiteral("bench.json"));
    const std::vector<Case> cases = {
        {"no configuration file",
         {},
         output,
         QStringLiteral("[Bench] FATAL: The configuration %1 cannot be read: ").arg(configPath)},
        {"a configuration that is not JSON", "{\"fixturesDir\":", output,
         QStringLiteral("[Bench] FATAL: The configuration %1 is not valid: not valid JSON").arg(configPath)},
        {"a zero cap",
         QStringLiteral(R"({"fixturesDir": "%1", "engines": [], "languages": ["en"], "maxFixturesPerLang": 0, %2})")
             .arg(fixtures, matrix)
             .toUtf8(),
         output,
         QStringLiteral(
             "[Bench] FATAL: The configuration %1 is not valid: \"maxFixturesPerLang\" must be 1 or more (it is 0)")
             .arg(configPath)},
        {"a negative cap",
         QStringLiteral(
             R"({"fixturesDir": "%1", "engines": [], "languages": ["en"], "maxFixturesPerCategory": -1, %2})")
             .arg(fixtures, matrix)
             .toUtf8(),
         output,
         QStringLiteral("[Bench] FATAL: The configuration %1 is not valid: \"maxFixturesPerCategory\" must be 1 or "
                        "more (it is -1)")
             .arg(configPath)},
        {"a language folder that is a file",
         QStringLiteral(R"({"fixturesDir": "%1", "engines": ["apple"], "languages": ["fr"], %2})")
             .arg(fixtures, matrix)
             .toUtf8(),
         output,
         QStringLiteral("[Bench] FATAL: The fixtures of lang=fr at %1/fr cannot be listed: it is not a folder")
             .arg(fixtures)},
        {"a result folder that does not exist",
         QStringLiteral(R"({"fixturesDir": "%1", "engines": ["apple"], "languages": ["en"], %2})")
             .arg(fixtures, matrix)
             .toUtf8(),
         path(QStringLiteral("missing/results.jsonl")),
         QStringLiteral("[Bench] FATAL: cannotOpenOutput(\"%1\")").arg(path(QStringLiteral("missing/results.jsonl")))},
    };
    // Makes the language folder "fr" a plain file. It must be there before the loop, as the case
    // for lang=fr relies on it.
    ASSERT_TRUE(writeFileBytes(fixtures + QStringLiteral("/fr"), "not a folder"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the configuration of the round before, so a case without one really runs without
        // a file.
        QFile::remove(configPath);
        if (!c.config.isEmpty()) {
            ASSERT_TRUE(writeFileBytes(configPath, c.config));
        }
        // Written anew in each round, so a file damaged by one case can't make the next one fail
        // too.
        ASSERT_TRUE(writeFileBytes(output, "an older result\n"));
        const Outcome run = runBench({QStringLiteral("--bench"), configPath, QStringLiteral("--output"), c.outputPath});
        EXPECT_EQ(run.status, 1) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(c.fatal)) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("=== Bench completed ===")));
        EXPECT_EQ(readFileBytes(output), QByteArray("an older result\n"));
    }
    // Only plain files directly in the folder are listed, sorted by name, so the fixtures folder
    // does not appear. A partial result file left by a refused run would.
    EXPECT_EQ(QDir(work.path()).entryList(QDir::Files),
              (QStringList{QStringLiteral("bench.json"), QStringLiteral("results.jsonl")}));

    // A run with nothing to run finishes and replaces the older file.
    ASSERT_TRUE(
        writeFileBytes(configPath, QStringLiteral(R"({"fixturesDir": "%1", "engines": ["apple"], "languages": [], %2})")
                                       .arg(fixtures, matrix)
                                       .toUtf8()));
    // With no languages there are 0 runs, which still counts as success: the older text gives way
    // to an empty file.
    const Outcome empty = runBench({QStringLiteral("--bench"), configPath, QStringLiteral("--output"), output});
    EXPECT_EQ(empty.status, 0) << empty.err.toStdString();
    EXPECT_TRUE(empty.err.contains(QStringLiteral("[Bench] total runs: 0, errors: 0")));
    EXPECT_EQ(readFileBytes(output), QByteArray());
}

TEST_F(BenchRun, AResultFileThatCannotBeWrittenEndsWithStatusOneAndNoPartialFile) {
    if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
        GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
    const QString folder = path(QStringLiteral("fixtures/en/tones_hello"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QString error;
    ASSERT_TRUE(fixture::writeHelloWorldWav(folder + QStringLiteral("/audio.wav"), &error));
    // The reference text is left out, which a fixture may do. The run gets as far as writing its
    // results, which is where this test wants it to fail.
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/metadata.json"),
                               R"({"id": "tones_hello", "category": "tones", "language": "en"})"));
    const QString results = path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(results));
    const QString output = results + QStringLiteral("/results.jsonl");
    ASSERT_TRUE(writeFileBytes(output, "an older result\n"));
    // Three combinations of lines larger than the file-size limit the shell
    // sets; the signal it would send is ignored, so the write fails instead.
    const QString config = writeConfig(QStringLiteral("bench.json"), QStringLiteral(R"({
        "fixturesDir": "%1", "engines": ["apple"], "languages": ["en"],
        "postProcessing": {"proofread": [false], "vocabularyCorrection": [false], "fillerStrip": [false, true, false], "postfix": [true]}})")
                                                                         .arg(path(QStringLiteral("fixtures")))
                                                                         .toUtf8());
    // Under POSIX, "ulimit -f 1" allows files of one 512-byte block. A write beyond that normally
    // ends the process with SIGXFSZ. With the signal ignored the write returns the error EFBIG
    // instead, whose text is the "File too large" expected below.
    const Outcome run = runBench({QStringLiteral("--bench"), config, QStringLiteral("--output"), output},
                                 QStringLiteral("trap '' XFSZ; ulimit -f 1;"));
    EXPECT_EQ(run.status, 1) << run.err.toStdString();
    EXPECT_TRUE(
        run.err.contains(QStringLiteral("[Bench] FATAL: cannotWriteOutput(\"%1\", \"File too large\")").arg(output)))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("=== Bench completed ===")));
    EXPECT_EQ(readFileBytes(output), QByteArray("an older result\n"));
    EXPECT_EQ(QDir(results).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("results.jsonl")})
        << "no partial file left beside it";
}

// Reads the command line without starting the program. The first element is the program's name.
// When a switch is repeated its first value counts, so "a.json" wins over "b.json", and an
// "--output" with nothing after it falls back to the default path.
TEST(BenchArguments, RequestConfigurationAndOutput) {
    struct Case {
        QStringList arguments;
        std::optional<QString> configuration;
        QString output;
    };
    const QString fallback = QStringLiteral("/tmp/talvo-bench-results.jsonl");
    const std::vector<Case> cases = {
        {{"murmela"}, std::nullopt, fallback},
        {{"murmela", "--bench"}, std::nullopt, fallback},
        {{"murmela", "--bench", "c.json"}, QStringLiteral("c.json"), fallback},
        {{"murmela", "--output", "o.jsonl", "--bench", "c.json"}, QStringLiteral("c.json"), QStringLiteral("o.jsonl")},
        {{"murmela", "--bench", "c.json", "--output"}, QStringLiteral("c.json"), fallback},
        {{"murmela", "--bench", "a.json", "--bench", "b.json", "--output", "1", "--output", "2"},
         QStringLiteral("a.json"),
         QStringLiteral("1")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BenchHarness::configurationPath(c.arguments), c.configuration) << c.arguments.join(' ').toStdString();
        // The benchmark is requested only when "--bench" has a value: a bare "--bench" at the end
        // gives no configuration and so no request.
        EXPECT_EQ(BenchHarness::isRequested(c.arguments), c.configuration.has_value());
        EXPECT_EQ(BenchHarness::outputPath(c.arguments), c.output) << c.arguments.join(' ').toStdString();
    }
}

}  // namespace
