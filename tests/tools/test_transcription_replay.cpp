// The offline transcription replay: a folder of recordings through real
// engines (the platform engine over PocketSphinx and the test recordings,
// the Parakeet engine over the generated export), its console lines, its
// JSON and text reports as files, its refusals, and the controller starting
// it with the engine it has just loaded when "MURMELA_REPLAY" names a folder.

#include "controller/app_view_model.h"
#include "controller/engine_lifecycle.h"
#include "engines/apple_speech_engine.h"
#include "engines/engine_runtime_availability.h"
#include "engines/fluid_audio_engine.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "platform/speech_recognizer.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/parakeet_fixture.h"
#include "support/test_support.h"
#include "tools/transcription_replay.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <ostream>

// Replays folders of recordings through real engines and checks three results against each other:
// the exit status, the printed lines and the report files. The fixture puts the settings into a
// known state and gives each test a temporary folder, which is both the input and the place where
// the reports appear. replay() runs the coroutine to its end and gathers the lines, and reports()
// then finds the files it left. Tests on the platform engine skip when its model or recordings are
// absent, while the others build a Parakeet engine over copied model files. MURMELA_REPLAY is
// shared by the whole process, so the fixture clears it after each test.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

namespace fixture = parakeet_fixture;

// The trailing slash matters, because file names are appended to this directly.
const QString kRecordings = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");

UserDefaults& defaults() { return UserDefaults::standard(); }

// Both halves are needed: the en_US model for recognising, and the recordings, whose presence is
// judged by the "transcription" file in their folder. Tests skip when this is false, so a machine
// without the data reports no failure.
bool platformModelInstalled() {
    return SpeechRecognizer::system()->status(QStringLiteral("en_US")) == SpeechRecognizer::ModelStatus::installed &&
           QFile::exists(kRecordings + QStringLiteral("transcription"));
}

// The argument is the number at the end of the file name: "0880" gives
// sense_and_sensibility_01_austen_64kb-0880.wav.
QString recording(const char* number) {
    return kRecordings + QStringLiteral("sense_and_sensibility_01_austen_64kb-%1.wav").arg(QLatin1String(number));
}

// Runs the replay and keeps what it printed.
struct Replay {
    // Starts at a value that no test expects, so a status that was never set cannot pass for 0 or
    // 1.
    int status = -1;
    QStringList lines;
};
Replay replay(std::shared_ptr<TranscriptionEngine> engine, const QString& folder) {
    Replay result;
    // waitFor blocks until the coroutine has finished, which is why the callback may hold a
    // reference to the local result.
    result.status = QCoro::waitFor(TranscriptionReplay::replayFolder(
        std::move(engine), folder, [&result](const QString& line) { result.lines << line; }));
    return result;
}

// Matches plain files whose names start with "replay_", so folders with such names are not
// counted. An empty suffix leaves the pattern "replay_*", which also catches leftovers with an
// unexpected ending.
QStringList reports(const QString& folder, const QString& suffix) {
    return QDir(folder).entryList({QStringLiteral("replay_*") + suffix}, QDir::Files, QDir::Name);
}

// The Parakeet engine of this system's speech layer over a copy of the generated export.
class ParakeetEngine {
public:
    // A gtest ASSERT cannot be used in a constructor, so each setup step is folded into ok_ and
    // the test must assert ok() before it uses the engine.
    ParakeetEngine() {
        // Paired by index with the list from exportFiles(): the generated file at position i is
        // copied under the name at position i. A change in the order or length of either list must
        // be made in both.
        const QStringList downloaded = {QStringLiteral("encoder-model.int8.onnx"),
                                        QStringLiteral("decoder_joint-model.int8.onnx"), QStringLiteral("vocab.txt"),
                                        QStringLiteral("config.json")};
        const QStringList generated = fixture::exportFiles();
        // Once one copy has failed, the && stops further copies and ok_ stays false.
        for (qsizetype i = 0; i < generated.size(); ++i)
            ok_ = ok_ &&
                  QFile::copy(QDir(fixture::exportFolder()).filePath(generated[i]), models_.filePath(downloaded[i]));
        FluidAudioEngine::Services services;
        services.runtime = EngineRuntimeAvailability::system()->parakeetRuntime();
        ok_ = ok_ && services.runtime;
        const QString folder = models_.path();
        // The folder is captured by value because the local variable is gone once the constructor
        // returns, while the engine keeps this function and can call it later.
        services.modelFolder = [folder]() -> QCoro::Task<QString> { co_return QString(folder); };
        engine_ = std::make_shared<FluidAudioEngine>(FluidAudioEngine::kModelVersion, std::move(services));
    }
    bool ok() const { return ok_; }
    std::shared_ptr<FluidAudioEngine> engine() const { return engine_; }

private:
    QTemporaryDir models_;
    bool ok_ = true;
    // Declared after models_, so this reference to the engine is released before the temporary
    // folder is deleted.
    std::shared_ptr<FluidAudioEngine> engine_;
};

class TranscriptionReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first, so that the two settings written below are the ones the test
        // starts with.
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        // A fatal failure here keeps gtest from running the test body, so the tests can rely on
        // the folder.
        ASSERT_TRUE(folder.isValid());
    }
    // Runs after a failed assertion too, so a folder named by one test cannot leak into the next.
    void TearDown() override { qunsetenv("MURMELA_REPLAY"); }

    QString file(const QString& name) const { return folder.filePath(name); }

    QTemporaryDir folder;
};

TEST_F(TranscriptionReplayTest, AFolderThroughThePlatformEngineGivesBothReports) {
    if (!platformModelInstalled()) GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    // Copied before A.WAV, so the order expected in the report cannot come from the order of
    // creation. The capitals in A.WAV also check that the extension is matched without regard to
    // case.
    ASSERT_TRUE(QFile::copy(recording("0880"), file(QStringLiteral("b.wav"))));
    ASSERT_TRUE(QFile::copy(recording("0870"), file(QStringLiteral("A.WAV"))));  // says more than 80 characters
    // The extension gets this file counted, but its content cannot be read as audio. It must give
    // an error entry while the run as a whole still ends with status 0.
    ASSERT_TRUE(writeFileBytes(file(QStringLiteral("broken.wav")), "RIFF and nothing else"));
    // A real recording under another extension: it must be left out because of its name. That
    // leaves three files to count: A.WAV, b.wav and broken.wav.
    ASSERT_TRUE(QFile::copy(recording("0930"), file(QStringLiteral("c.mp3"))));
    ASSERT_TRUE(writeFileBytes(file(QStringLiteral("notes.txt")), "notes"));
    const auto engine = std::make_shared<AppleSpeechEngine>(QStringLiteral("en_US"));
    QCoro::waitFor(engine->loadModel());

    // The report's timestamp has whole seconds. A run begun at 10:20:30.700 may be stamped
    // 10:20:30, which is earlier than its own start, so the bound is moved back by one second.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Replay run = replay(engine, folder.path());
    EXPECT_EQ(run.status, 0);

    const QStringList json = reports(folder.path(), QStringLiteral(".json"));
    const QStringList text = reports(folder.path(), QStringLiteral(".txt"));
    ASSERT_EQ(json.size(), 1);
    ASSERT_EQ(text.size(), 1);
    // The time in the file name has hyphens where the timestamp inside the report has colons. The
    // captured stamp must also name the text report, which ties the two files together as a pair.
    const QRegularExpression name(QStringLiteral("^replay_(\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ)\\.json$"));
    const QRegularExpressionMatch stamp = name.match(json.first());
    ASSERT_TRUE(stamp.hasMatch()) << json.first().toStdString();
    EXPECT_EQ(text.first(), QStringLiteral("replay_%1.txt").arg(stamp.captured(1)));

    // The JSON report, keys sorted at every level.
    const QByteArray bytes = readFileBytes(file(json.first()));
    const QJsonObject report = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(report.keys(), (QStringList{"count", "folder", "results", "timestamp", "total_elapsed_s"}));
    // QJsonObject returns its keys sorted whatever the order in the file, so the check of keys()
    // proves nothing about the written order. The positions in the raw bytes do.
    EXPECT_LT(bytes.indexOf("\"count\""), bytes.indexOf("\"folder\""));
    EXPECT_LT(bytes.indexOf("\"results\""), bytes.indexOf("\"total_elapsed_s\""));
    EXPECT_EQ(report.value(QStringLiteral("count")).toInt(), 3);
    EXPECT_EQ(report.value(QStringLiteral("folder")).toString(), folder.path());
    const QDateTime written = QDateTime::fromString(report.value(QStringLiteral("timestamp")).toString(), Qt::ISODate);
    EXPECT_TRUE(written.isValid() && written >= before);
    EXPECT_TRUE(report.value(QStringLiteral("timestamp")).toString().endsWith(QLatin1Char('Z')));
    const QJsonArray results = report.value(QStringLiteral("results")).toArray();
    ASSERT_EQ(results.size(), 3);
    QStringList files;
    for (const QJsonValue& entry : results) files << entry.toObject().value(QStringLiteral("file")).toString();
    EXPECT_EQ(files, (QStringList{"A.WAV", "b.wav", "broken.wav"})) << "by name, upper case first";
    // Sums the two successful entries. The failed one has no elapsed_s, so the total may be larger
    // than this sum but not smaller.
    double elapsed = 0.0;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject entry = results[i].toObject();
        EXPECT_EQ(entry.keys(), (QStringList{"elapsed_s", "file", "status", "text"}))
            << "no diagnostics from this engine";
        EXPECT_EQ(entry.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
        EXPECT_GT(entry.value(QStringLiteral("elapsed_s")).toDouble(), 0.0);
        elapsed += entry.value(QStringLiteral("elapsed_s")).toDouble();
    }
    EXPECT_GE(report.value(QStringLiteral("total_elapsed_s")).toDouble(), elapsed);
    const QString longText = results[0].toObject().value(QStringLiteral("text")).toString();
    const QString shortText = results[1].toObject().value(QStringLiteral("text")).toString();
    // These bounds keep the console checks meaningful: one transcript has to be over the limit of
    // 80 characters and the other under it, or the cut and uncut forms would not both be tested.
    ASSERT_GT(longText.size(), 80);
    ASSERT_LT(shortText.size(), 80);
    ASSERT_FALSE(shortText.isEmpty());
    const QJsonObject failed = results[2].toObject();
    EXPECT_EQ(failed.keys(), (QStringList{"error", "file", "status"}));
    EXPECT_EQ(failed.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    const QString error = failed.value(QStringLiteral("error")).toString();
    EXPECT_FALSE(error.isEmpty());

    // The console, in order; the long transcript cut to 80 characters.
    ASSERT_EQ(run.lines.size(), 10) << run.lines.join('\n').toStdString();
    // Ten lines in all: one with the count, two for each of the three files, two naming the
    // reports and one at the end.
    EXPECT_EQ(run.lines[0], QStringLiteral("[REPLAY] 3 .wav file(s) found in ") + folder.path());
    EXPECT_EQ(run.lines[1], QStringLiteral("[REPLAY] (1/3) A.WAV"));
    // The transcript is escaped because its punctuation could otherwise act as pattern syntax. The
    // closing quote follows the 80th character directly, so no ellipsis is expected, and the time
    // has two decimals.
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^  \u2192 \"%1\" \\(\\d+\\.\\d\\ds\\)$").arg(QRegularExpression::escape(longText.left(80))))
            .match(run.lines[2])
            .hasMatch())
        << run.lines[2].toStdString();
    EXPECT_EQ(run.lines[3], QStringLiteral("[REPLAY] (2/3) b.wav"));
    EXPECT_TRUE(run.lines[4].startsWith(QStringLiteral("  \u2192 \"%1\" (").arg(shortText)))
        << run.lines[4].toStdString();
    EXPECT_EQ(run.lines[5], QStringLiteral("[REPLAY] (3/3) broken.wav"));
    EXPECT_EQ(run.lines[6], QStringLiteral("  \u2192 ERROR: ") + error);
    EXPECT_EQ(run.lines[7], QStringLiteral("[REPLAY] JSON \u2192 ") + file(json.first()));
    EXPECT_EQ(run.lines[8], QStringLiteral("[REPLAY] TXT  \u2192 ") + file(text.first()));
    // Formatted from the JSON value with one decimal, then used for both the last console line and
    // the text report, so all three must agree.
    const QString total = QString::asprintf("%.1fs", report.value(QStringLiteral("total_elapsed_s")).toDouble());
    EXPECT_EQ(run.lines[9], QStringLiteral("[REPLAY] Done in %1. Exiting.").arg(total));

    // The text report, whole.
    const QString txt = QString::fromUtf8(readFileBytes(file(text.first())));
    const QString header = txt.section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^# Murmela replay \u2014 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
            .match(header)
            .hasMatch())
        << header.toStdString();
    // The + 1 skips the line break after the header. Passing all the values to one arg() call
    // fills them in a single pass, so a "%" followed by a digit in a transcript or path is not
    // taken for another placeholder. Here the long transcript appears uncut.
    EXPECT_EQ(
        txt.mid(header.size() + 1),
        QStringLiteral(
            "Folder: %1\nFiles: 3\nTotal elapsed: %2\n\n## A.WAV\n%3\n\n## b.wav\n%4\n\n## broken.wav\nERROR: %5\n\n")
            .arg(folder.path(), total, longText, shortText, error));
}

TEST_F(TranscriptionReplayTest, TheParakeetEngineAddsItsDiagnosticsAndALaterReplayAddsReports) {
    ParakeetEngine parakeet;
    ASSERT_TRUE(parakeet.ok());
    QString error;
    ASSERT_TRUE(fixture::writeHelloWorldWav(file(QStringLiteral("hello.wav")), &error)) << error.toStdString();
    const Replay first = replay(parakeet.engine(), folder.path());
    ASSERT_EQ(first.status, 0) << first.lines.join('\n').toStdString();
    const QStringList json = reports(folder.path(), QStringLiteral(".json"));
    ASSERT_EQ(json.size(), 1);
    const QJsonObject entry = QJsonDocument::fromJson(readFileBytes(file(json.first())))
                                  .object()
                                  .value(QStringLiteral("results"))
                                  .toArray()
                                  .first()
                                  .toObject();
    // Compared with the platform engine's entries, engineDiagnostics is the one added key.
    EXPECT_EQ(entry.keys(), (QStringList{"elapsed_s", "engineDiagnostics", "file", "status", "text"}));
    EXPECT_EQ(entry.value(QStringLiteral("text")).toString(), fixture::kHelloWorldText);
    const QJsonObject diagnostics = entry.value(QStringLiteral("engineDiagnostics")).toObject();
    EXPECT_EQ(diagnostics.value(QStringLiteral("finalText")).toString(), fixture::kHelloWorldText);
    EXPECT_GT(diagnostics.value(QStringLiteral("audioDurationSeconds")).toDouble(), 0.0);
    // The time and the confidence can differ between runs, so these two checks ask just for a
    // number, not for a value.
    EXPECT_TRUE(diagnostics.value(QStringLiteral("processingTimeSeconds")).isDouble());
    EXPECT_TRUE(diagnostics.value(QStringLiteral("finalConfidence")).isDouble());
    EXPECT_TRUE(first.lines.at(2).startsWith(QStringLiteral("  \u2192 \"hello world\" (")))
        << first.lines.at(2).toStdString();

    // A second replay in a later second: a second pair beside the first,
    // and the reports themselves are no recordings.
    const QString firstStamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // Report names are exact to the second, so a second run within the same second would aim at
    // the same names. The stamp is taken after the first run has returned, so once the clock
    // leaves that second the names must differ.
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate) != firstStamp; }, 3000));
    const Replay second = replay(parakeet.engine(), folder.path());
    EXPECT_EQ(second.status, 0);
    // Still one recording, although the folder now holds two reports as well.
    EXPECT_EQ(second.lines.first(), QStringLiteral("[REPLAY] 1 .wav file(s) found in ") + folder.path());
    EXPECT_EQ(reports(folder.path(), QStringLiteral(".json")).size(), 2);
    EXPECT_EQ(reports(folder.path(), QStringLiteral(".txt")).size(), 2);
}

TEST_F(TranscriptionReplayTest, FoldersWithNothingToReplay) {
    ParakeetEngine parakeet;
    ASSERT_TRUE(parakeet.ok());
    // Gives the folder some content, so the last case tests files that do not qualify and not just
    // an empty folder.
    ASSERT_TRUE(writeFileBytes(file(QStringLiteral("notes.mp3")), "ID3"));
    ASSERT_TRUE(writeFileBytes(file(QStringLiteral("plain")), "a file"));
    struct Case {
        const char* name;
        QString path;
        int status;
        QStringList lines;
    };
    const QString missing = file(QStringLiteral("missing"));
    // A missing path and a path to a plain file are refused alike, with status 1 and the same
    // message. An existing folder without recordings is no error and ends with 0.
    const std::vector<Case> cases = {
        {"a folder that does not exist",
         missing,
         1,
         {QStringLiteral("[REPLAY] MURMELA_REPLAY folder does not exist: ") + missing}},
        {"a plain file",
         file(QStringLiteral("plain")),
         1,
         {QStringLiteral("[REPLAY] MURMELA_REPLAY folder does not exist: ") + file(QStringLiteral("plain"))}},
        {"no recordings",
         folder.path(),
         0,
         {QStringLiteral("[REPLAY] 0 .wav file(s) found in ") + folder.path(),
          QStringLiteral("[REPLAY] Nothing to do, exiting.")}},
    };
    for (const Case& c : cases) {
        const Replay run = replay(parakeet.engine(), c.path);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.lines, c.lines) << c.name;
    }
    // The empty suffix matches a report of either kind.
    EXPECT_TRUE(reports(folder.path(), QString()).isEmpty()) << "no report";
}

TEST_F(TranscriptionReplayTest, AReportThatCannotBeWrittenEndsWithStatusOne) {
    ParakeetEngine parakeet;
    ASSERT_TRUE(parakeet.ok());
    QString error;
    ASSERT_TRUE(fixture::writeHelloWorldWav(file(QStringLiteral("hello.wav")), &error));
    // Folders where the JSON reports of the coming seconds would go.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The second in which the replay will name its report is not known beforehand, so twenty names
    // are blocked, from now to now plus 19 seconds. A folder under that name prevents a file from
    // being written there.
    for (int s = 0; s < 20; ++s) {
        // Builds the stamp the way the report names have it: T10:20:30Z becomes T10-20-30Z.
        const QString stamp = now.addSecs(s).toString(Qt::ISODate).replace(QLatin1Char(':'), QLatin1Char('-'));
        ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("replay_%1.json").arg(stamp))));
    }
    const Replay run = replay(parakeet.engine(), folder.path());
    EXPECT_EQ(run.status, 1);
    // One recording gives a count line, a name line and a result line, so the messages about the
    // reports are at positions 3 and 4.
    ASSERT_GE(run.lines.size(), 5);
    EXPECT_TRUE(run.lines[3].startsWith(QStringLiteral("[REPLAY] ERROR: the JSON report ") + folder.path() +
                                        QStringLiteral("/replay_")))
        << run.lines[3].toStdString();
    EXPECT_TRUE(run.lines[4].startsWith(QStringLiteral("[REPLAY] TXT  \u2192 "))) << run.lines[4].toStdString();
    // The blocking folders do not disturb such counts, because reports() lists files and not
    // folders.
    EXPECT_EQ(reports(folder.path(), QStringLiteral(".txt")).size(), 1) << "the other report is still written";
    EXPECT_FALSE(run.lines.join('\n').contains(QStringLiteral("JSON \u2192")));
    // Nothing half-written beside the reports.
    for (const QString& name : QDir(folder.path()).entryList(QDir::Files))
        EXPECT_TRUE(name == QLatin1String("hello.wav") || name.endsWith(QLatin1String(".txt"))) << name.toStdString();
}

TEST_F(TranscriptionReplayTest, AFullDiskLeavesNoCutReportAndTheOlderOneAsItWas) {
    ParakeetEngine parakeet;
    ASSERT_TRUE(parakeet.ok());
    QString error;
    ASSERT_TRUE(fixture::writeHelloWorldWav(file(QStringLiteral("hello.wav")), &error));
    // Older JSON reports under the names of the coming seconds.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList older;
    // Covers twenty seconds, so that the replay's own JSON name falls on a file that already
    // exists, provided it gets there in that time.
    for (int s = 0; s < 20; ++s) {
        const QString stamp = now.addSecs(s).toString(Qt::ISODate).replace(QLatin1Char(':'), QLatin1Char('-'));
        older << file(QStringLiteral("replay_%1.json").arg(stamp));
        ASSERT_TRUE(writeFileBytes(older.last(), "an older report\n"));
    }
    // As far as this process writes, the disk takes no file past 400 bytes:
    // the text report fits, the JSON report with its diagnostics does not.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write goes past the limit. Ignored, it lets the
    // write fail with an error, which the replay can then report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again afterwards.
    small.rlim_cur = 400;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Replay run = replay(parakeet.engine(), folder.path());
    // Restored before any result is checked: a failing ASSERT returns at once and would leave the
    // limit in force for the rest of the process.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(run.status, 1) << run.lines.join('\n').toStdString();
    ASSERT_GE(run.lines.size(), 5);
    EXPECT_TRUE(run.lines[3].startsWith(QStringLiteral("[REPLAY] ERROR: the JSON report ") + folder.path()))
        << run.lines[3].toStdString();
    EXPECT_TRUE(run.lines[4].startsWith(QStringLiteral("[REPLAY] TXT  \u2192 "))) << run.lines[4].toStdString();
    // The name the replay chose is not known here, so all twenty files are compared, and the one
    // it tried to replace must still have its old content.
    for (const QString& path : older) EXPECT_EQ(readFileBytes(path), QByteArray("an older report\n")) << path.toStdString();
    const QStringList text = reports(folder.path(), QStringLiteral(".txt"));
    ASSERT_EQ(text.size(), 1);
    EXPECT_TRUE(readFileBytes(file(text.first())).endsWith("## hello.wav\nhello world\n\n")) << "whole";
    // Twenty older JSON files and the new text report make 21. A temporary file whose name starts
    // with "replay_" would raise the count.
    EXPECT_EQ(reports(folder.path(), QString()).size(), older.size() + 1) << "nothing half-written beside them";
}

TEST_F(TranscriptionReplayTest, TheFolderTheEnvironmentNames) {
    struct Case {
        const char* value;  // none: unset
        std::optional<QString> folder;
    };
    const QString cwd = QDir::currentPath();
    // An empty value counts as unset, but blanks are not trimmed: two spaces are a relative folder
    // name. Relative paths start from the current folder, "~" from the home folder, and "." parts
    // and a trailing slash are removed. The folders need not exist for this.
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"~/recordings", QDir::homePath() + QStringLiteral("/recordings")},
        {"~", QDir::homePath()},
        {"/abs/./folder/", QStringLiteral("/abs/folder")},
        {"relative/folder", cwd + QStringLiteral("/relative/folder")},
        {"  ", cwd + QStringLiteral("/  ")},
    };
    for (const Case& c : cases) {
        // Unset and empty are different states of the environment, so the null pointer takes a
        // branch of its own.
        if (c.value)
            qputenv("MURMELA_REPLAY", c.value);
        else
            qunsetenv("MURMELA_REPLAY");
        EXPECT_EQ(TranscriptionReplay::replayFolderFromEnvironment(), c.folder) << (c.value ? c.value : "unset");
    }
}

TEST_F(TranscriptionReplayTest, TheControllerReplaysWithTheEngineItHasJustLoaded) {
    if (!platformModelInstalled()) GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    ASSERT_TRUE(QFile::copy(recording("0930"), file(QStringLiteral("take.wav"))));
    AppViewModel::Environment environment = quietEnvironment();
    // Both vectors are declared before the controller because the hook refers to them: they are
    // destroyed after it, so the hook cannot outlive them inside the controller.
    std::vector<int> exits;
    std::vector<std::shared_ptr<TranscriptionEngine>> handed;
    // Stands where the program would start a replay. It notes the engine it was given and passes a
    // callback that records the status, so the test process keeps running.
    environment.engineInitialized = [&](std::shared_ptr<TranscriptionEngine> engine) {
        handed.push_back(engine);
        return TranscriptionReplay::runTranscriptionReplay(std::move(engine),
                                                           [&](int status) { exits.push_back(status); });
    };
    AppViewModel controller(nullptr, std::move(environment));
    struct Outcome {
        bool failed = false;
    };
    // The controller and the type are parameters, not captures, because a coroutine copies its
    // parameters into its own frame while captures stay in the lambda object. A failed load
    // throws, and the catch turns that into a flag the test can check.
    const auto initialise = [](AppViewModel* vm, EngineType type) -> QCoro::Task<Outcome> {
        Outcome outcome;
        try {
            co_await vm->engine().initializeTranscriptionEngine(type);
        } catch (...) {
            outcome.failed = true;
        }
        co_return outcome;
    };

    // Without the variable the hook does nothing.
    EXPECT_FALSE(QCoro::waitFor(initialise(&controller, EngineType::appleSpeechAnalyzer)).failed);
    // The hook did run, so the empty exits and the missing reports come from the unset variable
    // and not from a hook that was never called.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(reports(folder.path(), QString()).isEmpty());

    // A load that fails runs no hook (and the engine before it is gone).
    qputenv("MURMELA_REPLAY", QFile::encodeName(folder.path()));
    EXPECT_TRUE(QCoro::waitFor(initialise(&controller, EngineType::qwen3)).failed);
    // Still the one engine from the first load, so the failed load did not reach the hook even
    // though the variable was set.
    EXPECT_EQ(handed.size(), 1u);

    // With it, the engine just loaded replays the folder, and the process would end.
    EXPECT_FALSE(QCoro::waitFor(initialise(&controller, EngineType::appleSpeechAnalyzer)).failed);
    ASSERT_EQ(handed.size(), 2u);
    // The same object, not just the same type: the replay works on the engine the controller
    // itself holds.
    EXPECT_EQ(handed.back(), controller.engine().transcriptionEngine());
    EXPECT_EQ(handed.back()->engineType(), EngineType::appleSpeechAnalyzer);
    // One exit in all three loads, with status 0, so neither of the earlier two reported one late.
    EXPECT_EQ(exits, std::vector<int>{0});
    const QStringList json = reports(folder.path(), QStringLiteral(".json"));
    ASSERT_EQ(json.size(), 1);
    const QJsonArray results =
        QJsonDocument::fromJson(readFileBytes(file(json.first()))).object().value(QStringLiteral("results")).toArray();
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].toObject().value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    EXPECT_FALSE(results[0].toObject().value(QStringLiteral("text")).toString().isEmpty());
    EXPECT_EQ(reports(folder.path(), QStringLiteral(".txt")).size(), 1);
}

}  // namespace
