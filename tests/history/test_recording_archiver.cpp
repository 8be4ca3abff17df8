/*
 * Runs RecordingArchiver against a temporary folder and checks what ends up on disk and in the
 * system log. The fixture writes a small recording and points the shared user defaults at an
 * archive root that does not exist yet. A test may then change those settings, builds an archiver
 * with a fixed clock, waits for one or more runs, and reads back the folder, the texts,
 * metadata.json and the captured log lines. Since the clock never moves, folders in one test
 * differ by engine or language alone, so repeated runs must vary one of them to avoid a collision.
 * The last two tests call static functions and need no fixture.
 */
#include "history/recording_archiver.h"

#include "base/info_settings.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Folder names keep the milliseconds, as in "14-05-09-123", while the metadata timestamp stops at
// whole seconds. UTC keeps the expected day and hour independent of the machine's time zone.
const QDateTime kMoment(QDate(2025, 3, 1), QTime(14, 5, 9, 123), QTimeZone::utc());

// An archiver with a fixed clock, a recording to archive and a root inside a
// temporary folder.
class RecordingArchiverTest : public ::testing::Test {
public:
    // Written so that it can be called again within a test: it puts back the recording, the root
    // path and both settings. It does not delete an archive left by an earlier run. The root
    // itself is left uncreated, but its parent, the temporary folder, exists.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        recording_ = folder_.filePath(QStringLiteral("recording.wav"));
        // The explicit length keeps the NUL bytes in the header; read as a plain C string, the
        // data would end after five bytes.
        ASSERT_TRUE(writeFileBytes(recording_, QByteArray("RIFF\x24\0\0\0WAVEsome audio bytes", 24)));
        root_ = folder_.filePath(QStringLiteral("archive"));
        defaults().setBool(QStringLiteral("recordingArchiveEnabled"), true);
        defaults().setString(QStringLiteral("recordingArchiveRoot"), root_);
    }

    // These defaults are shared by the whole process, so a value changed by one test stays until
    // SetUp writes it again.
    static UserDefaults& defaults() { return UserDefaults::standard(); }

    // The default argument stands for a normal information file. Passing std::nullopt means there
    // is none, which differs from passing an empty map.
    std::unique_ptr<RecordingArchiver> archiver(std::optional<QVariantMap> info = QVariantMap{
                                                    {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.2")},
                                                    {QStringLiteral("CFBundleVersion"), QStringLiteral("57")}}) {
        return std::make_unique<RecordingArchiver>(RecordingArchiver::Environment{[] { return kMoment; }, info});
    }

    // Blocks until the coroutine has finished, so files and log lines can be checked as soon as it
    // returns. The recording path is taken from the member at the time of the call, so a test can
    // delete or replace the file beforehand.
    void run(RecordingArchiver& a, const QString& raw, const QString& processed, const QString& engine,
             const std::optional<QString>& language, const std::optional<QVariantMap>& diagnostics = std::nullopt,
             double duration = 3.25) {
        QCoro::waitFor(a.archive(recording_, raw, processed, engine, language, duration, diagnostics));
    }

    // Text that does not parse as JSON gives an empty object instead of an error. A check that a
    // key is absent therefore proves little alone and needs a check of a present value beside it.
    QJsonObject metadata(const QString& folder) const {
        return QJsonDocument::fromJson(readFileBytes(folder + QStringLiteral("/metadata.json"))).object();
    }

    // These members are public because the case lambdas reach them through a RecordingArchiverTest
    // reference. Protected access from the class that TEST_F derives would not allow that. The
    // folder is deleted with the fixture, archive included.
    QTemporaryDir folder_;
    QString recording_;
    QString root_;
};

TEST_F(RecordingArchiverTest, ADictationLandsInItsDayAndRecordingFolder) {
    SystemLogCapture log;
    auto a = archiver();
    const QVariantMap diagnostics{{QStringLiteral("segments"), QVariantList{1, 2}},
                                  {QStringLiteral("route"), QVariantMap{{QStringLiteral("pass"), QStringLiteral("single")}}}};
    run(*a, QStringLiteral("bonjour a tous"), QStringLiteral("Bonjour à tous."), QStringLiteral("fluidaudio"),
        QStringLiteral("fr"), diagnostics);

    const QString folder = root_ + QStringLiteral("/2025-03-01/14-05-09-123_fluidaudio_fr");
    ASSERT_TRUE(QFileInfo(folder).isDir());
    // Hidden files are listed too, so a leftover temporary file with a leading dot would also fail
    // the comparison. entryList sorts by name, which gives the expected order.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("audio.wav"), QStringLiteral("metadata.json"), QStringLiteral("processed.txt"),
                           QStringLiteral("raw.txt")}));
    EXPECT_EQ(readFileBytes(folder + QStringLiteral("/audio.wav")), readFileBytes(recording_));
    EXPECT_EQ(readFileBytes(folder + QStringLiteral("/raw.txt")), QByteArray("bonjour a tous"));
    EXPECT_EQ(readFileBytes(folder + QStringLiteral("/processed.txt")), QStringLiteral("Bonjour à tous.").toUtf8());

    const QByteArray written = readFileBytes(folder + QStringLiteral("/metadata.json"));
    // Checks the raw text because parsing would lose the layout: indentation by four spaces, with
    // the keys in sorted order.
    EXPECT_TRUE(written.startsWith("{\n    \"appVersion\": \"1.4.2\",\n")) << written.constData();
    const QJsonObject meta = metadata(folder);
    // The full key list is compared, so adding or renaming a metadata field means changing this
    // test.
    EXPECT_EQ(meta.keys(), (QStringList{QStringLiteral("appVersion"), QStringLiteral("audioDurationSeconds"),
                                        QStringLiteral("build"), QStringLiteral("engine"),
                                        QStringLiteral("engineDiagnostics"), QStringLiteral("language"),
                                        QStringLiteral("modified"), QStringLiteral("processedTextChars"),
                                        QStringLiteral("rawTextChars"), QStringLiteral("timestamp")}));
    EXPECT_EQ(meta.value(QStringLiteral("timestamp")).toString(), QStringLiteral("2025-03-01T14:05:09Z"));
    EXPECT_EQ(meta.value(QStringLiteral("engine")).toString(), QStringLiteral("fluidaudio"));
    EXPECT_EQ(meta.value(QStringLiteral("language")).toString(), QStringLiteral("fr"));
    EXPECT_DOUBLE_EQ(meta.value(QStringLiteral("audioDurationSeconds")).toDouble(), 3.25);
    EXPECT_EQ(meta.value(QStringLiteral("rawTextChars")).toInt(), 14);
    // "Bonjour à tous." counts as 15 characters, although "à" takes more than one byte in UTF-8. A
    // byte count would give a larger number.
    EXPECT_EQ(meta.value(QStringLiteral("processedTextChars")).toInt(), 15);
    EXPECT_TRUE(meta.value(QStringLiteral("modified")).toBool());
    EXPECT_EQ(meta.value(QStringLiteral("appVersion")).toString(), QStringLiteral("1.4.2"));
    EXPECT_EQ(meta.value(QStringLiteral("build")).toString(), QStringLiteral("57"));
    // The integers need not come back from JSON as int. The maps still compare equal because
    // QVariant compares numbers by value.
    EXPECT_EQ(meta.value(QStringLiteral("engineDiagnostics")).toObject().toVariantMap(), diagnostics);
    EXPECT_TRUE(log.contains(QStringLiteral("Archived: 14-05-09-123_fluidaudio_fr")));

    // The archive is as private as the recording it copies.
    for (const QString& dir : {root_, root_ + QStringLiteral("/2025-03-01"), folder})
        EXPECT_EQ(permissionBits(dir), 0700) << dir.toStdString();
    // Files get owner read and write. The folders above also need the execute bit, hence 0700, or
    // their owner could not enter them.
    for (const char* file : {"audio.wav", "raw.txt", "processed.txt", "metadata.json"})
        EXPECT_EQ(permissionBits(folder + QLatin1Char('/') + QLatin1String(file)), 0600) << file;
}

TEST_F(RecordingArchiverTest, WithoutLanguageOrDiagnosticsTheFolderSaysAutoAndTheKeysAreLeftOut) {
    auto a = archiver();
    // A missing map and an empty one must give the same result: no engineDiagnostics key at all.
    const std::vector<std::optional<QVariantMap>> noDiagnostics = {std::nullopt, QVariantMap{}};
    // One engine per pass gives each run a folder of its own, as time and language are the same.
    const QStringList engines{QStringLiteral("whisperkit"), QStringLiteral("qwen3")};
    for (std::size_t i = 0; i < noDiagnostics.size(); ++i) {
        run(*a, QStringLiteral("same"), QStringLiteral("same"), engines.at(qsizetype(i)), std::nullopt, noDiagnostics[i]);
        const QString folder = root_ + QStringLiteral("/2025-03-01/14-05-09-123_") + engines.at(qsizetype(i)) +
                               QStringLiteral("_auto");
        ASSERT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
        const QJsonObject meta = metadata(folder);
        EXPECT_FALSE(meta.contains(QStringLiteral("language")));
        EXPECT_FALSE(meta.contains(QStringLiteral("engineDiagnostics")));
        // The fallback of true makes a missing "modified" key fail here, where the usual fallback
        // of false would let it pass.
        EXPECT_FALSE(meta.value(QStringLiteral("modified")).toBool(true));
        EXPECT_EQ(meta.value(QStringLiteral("rawTextChars")).toInt(), 4);
        EXPECT_EQ(meta.value(QStringLiteral("processedTextChars")).toInt(), 4);
    }
}

TEST_F(RecordingArchiverTest, CharactersAreCountedAsTheUserSeesThem) {
    auto a = archiver();
    // A family emoji (five code points), a flag (two) and a letter with a combining accent.
    const QString raw = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1EB\U0001F1F7 e\u0301");
    run(*a, raw, raw + QStringLiteral("!"), QStringLiteral("fluidaudio"), QStringLiteral("en"));
    const QJsonObject meta = metadata(root_ + QStringLiteral("/2025-03-01/14-05-09-123_fluidaudio_en"));
    EXPECT_EQ(meta.value(QStringLiteral("rawTextChars")).toInt(), 5);
    EXPECT_EQ(meta.value(QStringLiteral("processedTextChars")).toInt(), 6);
}

TEST_F(RecordingArchiverTest, RunsThatCannotOrMustNotHappenWriteNothing) {
    // One reason for a run to stop early. The prepare step changes the settings or files after
    // SetUp, and the log line may hold a %1 for a path. The level is compared only when a log line
    // is expected.
    struct Case {
        const char* name;
        std::function<void(RecordingArchiverTest&)> prepare;
        QString logLine;  // empty: nothing logged
        SystemLogger::Level level;
    };
    const std::vector<Case> cases = {
        {"switched off (absent)",
         [](RecordingArchiverTest&) { defaults().removeObject(QStringLiteral("recordingArchiveEnabled")); }, QString(),
         SystemLogger::Level::Debug},
        {"switched off",
         [](RecordingArchiverTest&) { defaults().setBool(QStringLiteral("recordingArchiveEnabled"), false); }, QString(),
         SystemLogger::Level::Debug},
        {"root's parent missing",
         [](RecordingArchiverTest& t) {
             // Here even the parent "no/such" is absent, unlike the usual root, whose parent is
             // the temporary folder. The member and the setting change together, because the
             // checks below look at the member.
             t.root_ = t.folder_.filePath(QStringLiteral("no/such/archive"));
             defaults().setString(QStringLiteral("recordingArchiveRoot"), t.root_);
         },
         QStringLiteral("Archive root unreachable: %1 — skipping"), SystemLogger::Level::Debug},
        {"recording deleted before the run",
         [](RecordingArchiverTest& t) { QFile::remove(t.recording_); }, QStringLiteral("Audio source missing: %1"),
         SystemLogger::Level::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case changed, such as the removed switch, the other root or the
        // deleted recording. Without it, a later case could stop for an earlier case's reason.
        SetUp();
        c.prepare(*this);
        // Opened anew for each case and after the preparation, so the lines counted below belong
        // to this run.
        SystemLogCapture log;
        auto a = archiver();
        run(*a, QStringLiteral("raw"), QStringLiteral("final"), QStringLiteral("fluidaudio"), QStringLiteral("fr"));
        // Holds for the missing recording too: although the root could be created there, the run
        // must not leave an empty one behind.
        EXPECT_FALSE(QFileInfo::exists(root_));
        const auto lines = log.lines();
        if (c.logLine.isEmpty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The placeholder takes the path the message is about: the recording for the line
            // starting with "Audio", otherwise the root.
            const QString expected = c.logLine.arg(c.logLine.startsWith(QLatin1String("Audio")) ? recording_ : root_);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines.front().message, expected);
            EXPECT_EQ(lines.front().level, c.level);
            EXPECT_EQ(lines.front().category, QStringLiteral("RecordingArchiver"));
        }
    }
}

// Just the last level of the root may be missing; compare the case above where the parent is
// absent as well. The engine name also shows that underscores in it reach the folder name
// unchanged.
TEST_F(RecordingArchiverTest, AMissingRootUnderAnExistingParentIsCreated) {
    root_ = folder_.filePath(QStringLiteral("fresh"));
    defaults().setString(QStringLiteral("recordingArchiveRoot"), root_);
    auto a = archiver();
    run(*a, QStringLiteral("r"), QStringLiteral("p"), QStringLiteral("apple_speech_analyzer"), QStringLiteral("en"));
    EXPECT_TRUE(QFileInfo(root_ + QStringLiteral("/2025-03-01/14-05-09-123_apple_speech_analyzer_en/metadata.json")).isFile());
}

TEST_F(RecordingArchiverTest, FailuresPartWayAreLoggedAndKeepWhatWasWritten) {
    SystemLogCapture log;
    auto a = archiver();
    run(*a, QStringLiteral("r"), QStringLiteral("p"), QStringLiteral("fluidaudio"), QStringLiteral("fr"));
    // Drops the lines of the first, successful run, so the single message counted below comes from
    // the second.
    log.clear();
    // The same millisecond, engine and language: "audio.wav" is already there.
    run(*a, QStringLiteral("other"), QStringLiteral("other"), QStringLiteral("fluidaudio"), QStringLiteral("fr"));
    const QString folder = root_ + QStringLiteral("/2025-03-01/14-05-09-123_fluidaudio_fr");
    QStringList messages = log.messages(QStringLiteral("RecordingArchiver"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.front().startsWith(QStringLiteral("Archive failed: "))) << messages.front().toStdString();
    // The text is still "r" and not "other": the second run ended at the audio file, before it
    // could overwrite the texts of the first.
    EXPECT_EQ(readFileBytes(folder + QStringLiteral("/raw.txt")), QByteArray("r"));

    // Diagnostics JSON cannot hold end the run with the same line, after the texts.
    const std::vector<QVariantMap> unwritable = {
        {{QStringLiteral("score"), std::numeric_limits<double>::quiet_NaN()}},
        {{QStringLiteral("where"), QPoint(1, 2)}},
        {{QStringLiteral("nested"), QVariantMap{{QStringLiteral("inf"), std::numeric_limits<double>::infinity()}}}},
    };
    // A fresh language for each pass gives a fresh folder. Reusing "fr" would fail on the existing
    // audio file with the same message prefix, and the diagnostics would never be put to the test.
    const QStringList languages{QStringLiteral("de"), QStringLiteral("it"), QStringLiteral("es")};
    for (std::size_t i = 0; i < unwritable.size(); ++i) {
        log.clear();
        run(*a, QStringLiteral("r"), QStringLiteral("p"), QStringLiteral("fluidaudio"), languages.at(qsizetype(i)),
            unwritable[i]);
        messages = log.messages(QStringLiteral("RecordingArchiver"));
        ASSERT_EQ(messages.size(), 1) << i;
        EXPECT_TRUE(messages.front().startsWith(QStringLiteral("Archive failed: "))) << i;
        const QString f = root_ + QStringLiteral("/2025-03-01/14-05-09-123_fluidaudio_") + languages.at(qsizetype(i));
        // The texts are there and the metadata is not, so a folder without metadata.json marks a
        // run that ended part way.
        EXPECT_TRUE(QFileInfo(f + QStringLiteral("/processed.txt")).isFile()) << i;
        EXPECT_FALSE(QFileInfo::exists(f + QStringLiteral("/metadata.json"))) << i;
    }
}

TEST_F(RecordingArchiverTest, VersionsComeFromTheInformationFileOrReadAsAQuestionMark) {
    struct Case {
        const char* name;
        std::optional<QVariantMap> info;
        QString version;
        QString build;
    };
    // Values of another type count as missing: the number 2 must read as "?" and not be converted
    // to "2", nor true to "true".
    const std::vector<Case> cases = {
        {"no information file", std::nullopt, QStringLiteral("?"), QStringLiteral("?")},
        {"keys missing", QVariantMap{}, QStringLiteral("?"), QStringLiteral("?")},
        {"not strings",
         QVariantMap{{QStringLiteral("CFBundleShortVersionString"), 2}, {QStringLiteral("CFBundleVersion"), true}},
         QStringLiteral("?"), QStringLiteral("?")},
        {"strings",
         QVariantMap{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.1.0")},
                     {QStringLiteral("CFBundleVersion"), QStringLiteral("12")}},
         QStringLiteral("0.1.0"), QStringLiteral("12")},
    };
    // Must hold at least as many names as there are cases, since both lists are walked with one
    // index.
    const QStringList engines{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The information is handed over when the archiver is built, so each case needs its own
        // archiver.
        auto a = archiver(cases[i].info);
        run(*a, QStringLiteral("r"), QStringLiteral("p"), engines.at(qsizetype(i)), std::nullopt);
        const QJsonObject meta =
            metadata(root_ + QStringLiteral("/2025-03-01/14-05-09-123_") + engines.at(qsizetype(i)) + QStringLiteral("_auto"));
        EXPECT_EQ(meta.value(QStringLiteral("appVersion")).toString(), cases[i].version) << cases[i].name;
        EXPECT_EQ(meta.value(QStringLiteral("build")).toString(), cases[i].build) << cases[i].name;
    }
}

// The program's own archiver reads the program's information file, which
// carries the build's version: an archive never says "?" for it.
TEST_F(RecordingArchiverTest, TheProgramsArchiveCarriesTheBuildsVersion) {
    // Built by hand to pass the real information dictionary, but with the same fixed clock, so
    // that the folder name stays predictable.
    RecordingArchiver a(RecordingArchiver::Environment{[] { return kMoment; }, mainInfoDictionary()});
    run(a, QStringLiteral("r"), QStringLiteral("p"), QStringLiteral("own"), std::nullopt);
    const QJsonObject meta = metadata(root_ + QStringLiteral("/2025-03-01/14-05-09-123_own_auto"));
    // EXPECTED_VERSION has to expand to a string literal, as QStringLiteral accepts nothing else.
    EXPECT_EQ(meta.value(QStringLiteral("appVersion")).toString(), QStringLiteral(EXPECTED_VERSION));
}

TEST_F(RecordingArchiverTest, ALanguageWithSlashesStaysInsideItsDayFolder) {
    auto a = archiver();
    run(*a, QStringLiteral("r"), QStringLiteral("p"), QStringLiteral("fluidaudio"), QStringLiteral("../../../escaped"));
    EXPECT_FALSE(QFileInfo::exists(folder_.filePath(QStringLiteral("escaped"))));
    const QStringList inDay = QDir(root_ + QStringLiteral("/2025-03-01")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(inDay.size(), 1);
    // Each slash becomes an underscore, so "../../../escaped" turns into ".._.._.._escaped", a
    // single folder name. The dots can stay, because a path climbs only where a whole component is
    // "..".
    EXPECT_EQ(inDay.front(), QStringLiteral("14-05-09-123_fluidaudio_.._.._.._escaped"));
    // The replacement is for the folder name alone; the metadata keeps the language exactly as it
    // was given.
    EXPECT_EQ(metadata(root_ + QStringLiteral("/2025-03-01/") + inDay.front()).value(QStringLiteral("language")).toString(),
              QStringLiteral("../../../escaped"));
}

// Both an invalid QVariant and one holding nullptr count as null and lose their key. A null
// QString and a zero are values and stay, and so does a map whose own entry is null, because
// nested maps are passed through untouched.
TEST(RecordingArchiverJson, JsonSafeDropsOnlyTopLevelNulls) {
    const QVariantMap nested{{QStringLiteral("inner"), QVariant()}};
    const QVariantMap metadata{{QStringLiteral("language"), QVariant()},
                               {QStringLiteral("nothing"), QVariant::fromValue(nullptr)},
                               {QStringLiteral("empty"), QString()},
                               {QStringLiteral("zero"), 0},
                               {QStringLiteral("diagnostics"), nested}};
    const QVariantMap safe = RecordingArchiver::jsonSafe(metadata);
    // QVariantMap sorts its keys, so the expected list is alphabetical and not in the order of
    // insertion.
    EXPECT_EQ(safe.keys(), (QStringList{QStringLiteral("diagnostics"), QStringLiteral("empty"), QStringLiteral("zero")}));
    EXPECT_EQ(safe.value(QStringLiteral("diagnostics")).toMap(), nested);
}

// Needs XDG_DATA_HOME to be set for the test process, because the expected path is built from that
// variable with no fallback. The fixture tests always set a root of their own and never reach this
// default.
TEST(RecordingArchiverDefaults, TheDefaultRootIsInTheApplicationSupportFolder) {
    EXPECT_EQ(RecordingArchiver::defaultRoot(),
              qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/be.corvane.murmela/recording-archive"));
}

}  // namespace
