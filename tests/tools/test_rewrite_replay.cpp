// The rewrite replay: its checks of one run, its two reports as files, its
// fixtures (a text file, a folder of real recordings with the transcripts of
// an earlier transcription replay), its four settings with their bad values,
// and whole replays through the language-model service a dictation uses,
// over the generated Gemma export (its planted rewrites) downloaded from a
// model hub on 127.0.0.1 and loaded by the replay itself; and the
// controller handing over to it after an engine has loaded.

#include "controller/app_view_model.h"
#include "controller/engine_lifecycle.h"
#include "engines/apple_speech_engine.h"
#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"
#include "models/model_hub_downloader.h"
#include "platform/speech_recognizer.h"
#include "platform/user_defaults.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "support/fake_environment.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "tools/rewrite_replay.h"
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

// Runs the rewrite replay the way a developer would and checks what comes out. A test sets
// environment variables through `Variables`, `replay()` drives the coroutine to its end while
// collecting the printed lines, and `reports()` with `readJson()` reads back the files written
// beside the source. The tests of the flags, the report writers and the fixture sources call those
// functions directly and need no model. The tests on `RewriteReplayTest` also share process-wide
// state, namely the stored settings, the tone registry and the language-model engine, so `SetUp`
// resets it before each of them and they must not run side by side in one process.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using namespace RewriteReplayRunner;
namespace gemma = gemma_fixture;

// Ends with a slash because the file names are appended to it by plain concatenation.
const QString kRecordings = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");
// Forty hexadecimal digits, the length of a Git SHA-1 hash. `SetUp` hands it to the hub as the
// commit of the model files.
const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
// The order matters: the whole replay below finds the tone of result `i` as `kThreeTones[i % 3]`.
// "concise" is among them because a strongly shortened text is no collapse for that tone.
const QStringList kThreeTones = {QStringLiteral("professional"), QStringLiteral("concise"), QStringLiteral("friendly")};
// A piece of a regular expression, so it is joined to the escaped parts of a pattern and must not
// go through `QRegularExpression::escape` itself. It matches seconds with two decimals, such as
// `0.53s`.
const QString kTime = QStringLiteral("\\d+\\.\\d\\ds");

UserDefaults& defaults() { return UserDefaults::standard(); }


// Two separate installations are needed, the speech model and the recordings with their
// transcription file. The tests that use them skip when either is absent, so a computer without
// them does not report a failure.
bool platformModelInstalled() {
    return SpeechRecognizer::system()->status(QStringLiteral("en_US")) == SpeechRecognizer::ModelStatus::installed &&
           QFile::exists(kRecordings + QStringLiteral("transcription"));
}

// The number is passed as text because its leading zero is part of the file name, as in "0930".
QString recording(const char* number) {
    return kRecordings + QStringLiteral("sense_and_sensibility_01_austen_64kb-%1.wav").arg(QLatin1String(number));
}

// The ratio is handed over as it stands, not worked out from the output. A case can therefore sit
// exactly on a limit, such as 1.5 or 0.3, without a text of matching length.
OneRun accepted(const QString& output, double expansion) { return OneRun{output, false, expansion, 0.5, false}; }
// A run the service gave up on: marked as rejected, with the neutral ratio 1.0. Some cases pass
// "x" here instead of their fixture, which shows that the label comes from the fixture and not
// from this output.
OneRun kept(const QString& fixture) { return OneRun{fixture, true, 1.0, 0.5, false}; }
// A rewrite that threw counts as rejected too, like `kept()`. The last member, true here and false
// in the other two helpers, is what makes it an error run.
OneRun threw() { return OneRun{QStringLiteral("ERROR: it broke"), true, 0.0, 0.5, true}; }

// The environment variables of one replay, put back as they were after it.
class Variables {
public:
    // `clear()` unsets exactly the names listed here. A variable that a test sets but this list
    // lacks would stay set for the tests after it, which is why `MURMELA_REPLAY` is listed as
    // well: the controller test sets it.
    static inline const char* const names[] = {"MURMELA_REWRITE_REPLAY", "MURMELA_REWRITE_REPLAY_TONES",
                                               "MURMELA_REWRITE_REPLAY_LIMIT", "MURMELA_REWRITE_REPLAY_LANG",
                                               "MURMELA_REPLAY"};
    // Begins with the variables unset, so a value exported in the shell that runs the tests cannot
    // steer a replay.
    Variables() { clear(); }
    // Runs also when an `ASSERT` has left the test body early, so the next test does not inherit
    // this one's variables.
    ~Variables() { clear(); }
    // Static, so that a test can also clear the variables halfway through its body, as the test of
    // the four settings does before it calls `replayURL()`.
    static void clear() {
        for (const char* name : names) qunsetenv(name);
    }
    // An absent value unsets the variable, while an empty string sets it to an empty value. The
    // two are different inputs for the replay, and the settings test tries both for the source.
    static void set(const char* name, const std::optional<QString>& value) {
        if (value)
            qputenv(name, value->toUtf8());
        else
            qunsetenv(name);
    }
};

// What one replay leaves behind apart from its files. The status starts at -1 because the tests
// expect 0 or 1, so an unset status cannot pass for a result.
struct Replay {
    int status = -1;
    // Kept in the order they were printed; several tests read lines by their index or count back
    // from the last one.
    QStringList lines;
    // Mostly the message of a failed check, so that the whole printed run can be read there.
    QString all() const { return lines.join(QLatin1Char('\n')); }
    // The lines that begin with `start`.
    QStringList starting(const QString& start) const {
        QStringList found;
        for (const QString& line : lines)
            if (line.startsWith(start)) found << line;
        return found;
    }
};

// Blocks until the coroutine has finished, which is why the callback may hold a reference to the
// local `result`. A null engine is enough for a text file of fixtures; for a folder it makes the
// replay end with status 1, as the settings test expects.
Replay replay(std::shared_ptr<TranscriptionEngine> engine = nullptr) {
    Replay result;
    result.status = QCoro::waitFor(RewriteReplayRunner::replay(std::move(engine),
                                                                [&result](const QString& line) { result.lines << line; }));
    return result;
}

// Gives bare file names, not paths, sorted by name. The two reports of one run differ in their
// extension, so the `.json` one comes first and the `.md` one second; the callers rely on that
// when they take `[0]` and `[1]`.
QStringList reports(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*_rewrite_replay_*")}, QDir::Files, QDir::Name);
}

// Bytes that are not valid JSON give an empty object and no failure here. The caller notices
// through its own checks of the size or the values.
QJsonObject readJson(const QString& path) { return QJsonDocument::fromJson(readFileBytes(path)).object(); }

// The keys of every object of a JSON text in the order they are written
// come sorted, and it holds no null.
void expectSortedAndNoNull(const QByteArray& bytes) {
    // Looks at the raw bytes, so a fixture or an output with this word in it would fail the check
    // as well.
    EXPECT_FALSE(bytes.contains("null"));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // A failed `ASSERT` leaves this helper only; the test that called it goes on.
    ASSERT_TRUE(document.isObject());
    // Every object written is one of the report or its results: their keys
    // in order of first appearance in the text.
    const QStringList top = {"engine", "fixtures_count", "results", "timestamp", "tones", "total_elapsed_s"};
    // Each key is searched from where the one before it was found. A key written too early is then
    // not found from there on, and `indexOf` gives -1, which fails the comparison below.
    qsizetype at = 0;
    for (const QString& key : top) {
        // The pattern includes both quotes and the colon. A quote inside a JSON string is written
        // with a backslash before it, so a text in the report that looks like a key cannot match.
        const qsizetype found = bytes.indexOf("\"" + key.toUtf8() + "\":", at);
        EXPECT_GE(found, at) << key.toStdString();
        if (key == QLatin1String("results")) {
            // Inside the first result, its own keys in order.
            qsizetype inner = found;
            // Needs at least one result in the list. The comparison is strict because each member
            // must come after the one before it, starting from the position of the "results" key.
            for (const char* member :
                 {"elapsed_s", "expansion", "fixture", "fixture_index", "flags", "output", "rejected", "tone"}) {
                const qsizetype next = bytes.indexOf(QByteArray("\"") + member + "\":", inner);
                EXPECT_GT(next, inner) << member;
                inner = next;
            }
            // Goes past the remaining results, whose last member is "tone", to carry on with the
            // top-level keys. The closing quote in the pattern keeps it from matching "tones",
            // which comes later in the text.
            at = bytes.lastIndexOf("\"tone\":");
        } else {
            at = found;
        }
    }
}

// Each test gets its own folder and its own hub server as members, while the settings, the tone
// registry and the engine are shared by the whole process. `SetUp` therefore points the shared
// parts at this test's members, and the tests that want no local model select the other rewrite
// engine afterwards.
class RewriteReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the settings written further down, which a later reset would wipe again.
        TestEnvironment::resetSettingsAndModelCache();
        // The engine is a singleton, and a model left loaded by an earlier test would hide whether
        // the replay loads one by itself.
        MLXLLMEngine::shared().unload();
        // Drops the custom tones an earlier test may have registered; the registry is rebuilt
        // after the change, in the same order as where the settings test adds one.
        TonesRegistry::shared().setCustoms({});
        TonesRegistry::shared().rebuild();
        // A fatal failure in `SetUp` makes GoogleTest skip the test body, so no replay runs
        // without its folder or its hub.
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(hub.listening());
        const QDir root(gemma::modelFolder());
        // The hub offers every file of the generated model under its path relative to the model
        // folder, which is also the name a test uses to make a single file fail.
        for (const QString& file : gemma::modelFiles())
            hub.addFile(file, readFileBytes(root.filePath(file)), file.startsWith(QLatin1String("onnx/")));
        hub.setCommit(kCommit);
        // Sends the model downloader to the hub of this test. Without it the replay would look for
        // the model at the downloader's usual address.
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        EngineSettingsManager::shared().setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
        // The default for the tests of this class. Those that want every rewrite to fail quickly
        // store "appleIntelligence" over it.
        defaults().setString(QStringLiteral("selectedRewriteEngine"), QStringLiteral("mlxGemma4"));
    }
    // Runs while the folder and the hub still exist, since the members are destroyed after it. The
    // engine outlives the test and would otherwise keep its model in memory.
    void TearDown() override { MLXLLMEngine::shared().unload(); }

    // Only builds the path; it neither creates the file nor checks that it is there.
    QString file(const QString& name) const { return folder.filePath(name); }
    // Returns the path so that the call can be passed straight to `Variables::set`. It uses
    // `EXPECT` because the fatal `ASSERT` macros can stand only in a function that returns
    // nothing.
    QString writeFixtures(const QString& name, const QByteArray& text) const {
        EXPECT_TRUE(writeFileBytes(file(name), text));
        return file(name);
    }
    // Loads the model ahead of a replay, for the test whose many replays should all find it
    // loaded. A failure or a timeout stops only this method, not the test that called it.
    void loadGemma() {
        bool done = false;
        QString error;
        // The closure has a name because a coroutine lambda reaches its captures through the
        // closure object, which must stay alive while the coroutine is suspended.
        auto load = [&]() -> QCoro::Task<> {
            try {
                co_await MLXLLMEngine::shared().load();
            } catch (const std::exception& failure) {
                // The exception is turned into text here, so the check at the end can show it and
                // `done` is set after a failure too. Otherwise a failed load would look like a
                // timeout.
                error = describeFailure(failure);
            }
            done = true;
        };
        // A QCoro task starts when it is called, so the load is already under way here; the wait
        // below just lets it finish.
        QCoro::Task<> task = load();
        // Waits with a limit, which `QCoro::waitFor` does not offer, so a load that hangs ends as
        // a failed check.
        ASSERT_TRUE(waitUntil([&] { return done; }, 60000));
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    // Built before `SetUp` and destroyed after `TearDown`, so its clearing encloses everything the
    // test does.
    Variables variables;
    QTemporaryDir folder;
    hubtest::HubServer hub;
};

// ---- The checks of one run ---------------------------------------------------

TEST(RewriteReplayChecks, TheFlagsOfOneRun) {
    // One row for each rule, with the exact list of flags expected. An empty list means an
    // accepted rewrite with nothing to remark.
    struct Case {
        const char* name;
        QString fixture;
        QString tone;
        OneRun run;
        QStringList flags;
    };
    // With six words, nine give 9 / 6 = 1.5 and are still accepted, while ten give 10 / 6 ≈ 1.67
    // and are flagged as bloat. The limit itself is thus allowed.
    const QString six = u("we moved the review to friday");  // 6 words
    const QString ten = u("we moved the review to friday because the room was taken");
    // The rows come in pairs around a limit or an exception: a ratio of 0.2 is a collapse and 0.3
    // is not, the concise tone is spared the collapse flag, and a greeting counts as added only
    // when the dictation did not have it. The last row fixes the order of several flags: bloat,
    // slang, boilerplate.
    const std::vector<Case> cases = {
        // Kept by the service: the fixture says whether it needed work.
        {"kept, a filler in any case", u("Euh, on se voit demain"), u("professional"), kept(u("Euh, on se voit demain")),
         {kRejected}},
        {"kept, a slang phrase", u("on se voit demain tu vois"), u("professional"), kept(u("x")), {kRejected}},
        {"kept, nothing to fix", u("The room is booked."), u("professional"), kept(u("The room is booked.")),
         {kNoopClean}},
        {"kept, only words that hold an entry", u("my brother the manager is humble and this is fine"),
         u("professional"), kept(u("x")), {kNoopClean}},
        // A rewrite that threw is an error run, whatever the fixture.
        {"threw, clean fixture", u("The room is booked."), u("professional"), threw(), {kError}},
        {"threw, slang fixture", u("wesh le rapport"), u("casual"), threw(), {kError}},
        // Accepted rewrites.
        {"clean", six, u("professional"), accepted(u("We moved the review to Friday."), 1.0), {}},
        {"10 words for 6", six, u("professional"),
         accepted(u("We have moved the review to Friday this week, as agreed."), 10.0 / 6.0), {kBloat}},
        {"9 words for 6 is not bloat", six, u("professional"),
         accepted(u("We have moved the review to Friday, as agreed."), 1.5), {}},
        {"2 words for 10", ten, u("friendly"), accepted(u("Review moved."), 0.2), {kCollapse}},
        {"2 words for 10, concise", ten, u("concise"), accepted(u("Review moved."), 0.2), {}},
        {"exactly 0.3 is no collapse", ten, u("friendly"), accepted(u("Review moved to Friday."), 0.3), {}},
        {"slang kept", u("du coup on se voit demain"), u("professional"),
         accepted(u("Du coup, on se voit demain."), 1.0), {kSlang}},
        {"slang only inside words", six, u("professional"),
         accepted(u("The manager moved the review to Friday."), 1.0), {}},
        {"a greeting added", u("la facture est partie"), u("email"),
         accepted(u("Bonjour, la facture est partie."), 1.25), {kBoiler}},
        {"a greeting already dictated", u("bonjour la facture est partie"), u("email"),
         accepted(u("Bonjour, la facture est partie."), 1.0), {}},
        {"a sign-off ending in an accent", u("voici le rapport"), u("formal"),
         accepted(u("Voici le rapport.\nChère Marie"), 1.25), {kBoiler}},
        {"hi inside this is no greeting", six, u("professional"),
         accepted(u("This moved the review to Friday."), 1.0), {}},
        {"several flags, in order", six, u("email"),
         accepted(u("Hello team, we moved the review to friday, bro, because the room was taken."), 14.0 / 6.0),
         {kBloat, kSlang, kBoiler}},
    };
    // Compares whole lists, so an extra flag or another order fails too. The name in the message
    // tells which row it was.
    for (const Case& c : cases) EXPECT_EQ(flags(c.fixture, c.tone, c.run), c.flags) << c.name;
}

TEST(RewriteReplayChecks, WholeWordsAndPhrases) {
    // A text, the word or phrase to look for, and whether it must be found there as whole words.
    struct Case {
        const char* text;
        const char* entry;
        bool found;
    };
    // An entry counts only where no letter touches it, and an accented letter is a letter: "frère"
    // is not found in "frères" but is found before a full stop. Spaces inside a phrase must match
    // exactly, so two spaces between "kind" and "regards" are no match for one.
    const std::vector<Case> cases = {
        {"t'sais, on verra", "t'sais", true},   {"c'est bien à vous", "bien à vous", true},
        {"bien avous", "bien à vous", false},   {"humble", "hum", false},
        {"hum, peut-être", "hum", true},        {"this", "hi", false},
        {"brother", "bro", false},              {"yo bro!", "yo bro", true},
        {"frères", "frère", false},             {"mon frère.", "frère", true},
        {"kind regards,", "kind regards", true}, {"kind  regards", "kind regards", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(containsWholeWord(u(c.text), u(c.entry)), c.found) << c.text << " / " << c.entry;
    // The three sizes make a change of a word list visible here, even when no row above uses the
    // word that was added or removed.
    EXPECT_EQ(slangWords().size(), 20);
    EXPECT_EQ(fillerWords().size(), 9);
    EXPECT_EQ(boilerplateWords().size(), 21);
}

// ---- The reports -------------------------------------------------------------

TEST(RewriteReplayReports, BothReportsOfThreeFixturesInTwoTones) {
    // These tests need no model and no settings, so they make their own folder and do without the
    // fixture class.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The fixtures are chosen with the results below: one to rewrite, one with a filler word and
    // one with nothing to fix.
    const QStringList fixtures = {u("le rapport est prêt"), u("euh on se voit demain"), u("The room is booked.")};
    const QStringList tones = {u("professional"), u("concise")};
    // Written by hand, in the order a replay yields them: fixture by fixture, and the tones within
    // each. Together they hold the things that are hard to print: a pipe and a line feed in an
    // output, two flags on one run, a kept fixture, a thrown rewrite and a kept clean fixture.
    const QList<ReplayResult> results = {
        {0, fixtures[0], tones[0], u("Le rapport | la note\nsont prêts."), false, 1.0, 0.04, {}},
        {0, fixtures[0], tones[1], u("Bonjour, le rapport est prêt et vous attend. Cordialement"), false, 2.25, 1.26,
         {kBloat, kBoiler}},
        {1, fixtures[1], tones[0], fixtures[1], true, 1.0, 0.5, {kRejected}},
        {1, fixtures[1], tones[1], u("ERROR: The on-device language model is not available."), true, 0.0, 0.01,
         {kError}},
        {2, fixtures[2], tones[0], fixtures[2], true, 1.0, 0.2, {kNoopClean}},
        {2, fixtures[2], tones[1], u("Room booked."), false, 0.5, 0.3, {}},
    };
    // Three passed, one warned and two failed. The passed ones are the two accepted runs without
    // flags and the kept clean fixture, which is no failure in this count; the failed ones are the
    // kept fixture with a filler and the error.
    EXPECT_EQ(summaryCounts(results), (SummaryCounts{3, 1, 2}));

    const QString json = folder.filePath(u("f_rewrite_replay_x.json"));
    const QString md = folder.filePath(u("f_rewrite_replay_x.md"));
    // One second earlier because the report's time has whole seconds. A stamp taken at 12:00:05.8
    // reads 12:00:05, which would lie before a start measured at 12:00:05.3.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    // Both writers return nothing when the file was written.
    EXPECT_EQ(writeJSONReport(results, fixtures, tones, u("mlx_gemma4"), json, 2.345), std::nullopt);
    EXPECT_EQ(writeMarkdownReport(results, fixtures, tones, u("mlx_gemma4"), u("f.txt"), 2.345, md), std::nullopt);

    const QByteArray bytes = readFileBytes(json);
    expectSortedAndNoNull(bytes);
    const QJsonObject report = QJsonDocument::fromJson(bytes).object();
    // `QJsonObject` sorts its keys by itself, so this checks which keys there are; their order in
    // the text was checked just above on the raw bytes.
    EXPECT_EQ(report.keys(), (QStringList{"engine", "fixtures_count", "results", "timestamp", "tones", "total_elapsed_s"}));
    EXPECT_EQ(report.value(u("engine")).toString(), u("mlx_gemma4"));
    EXPECT_EQ(report.value(u("fixtures_count")).toInt(), 3);
    EXPECT_EQ(report.value(u("tones")).toArray(), QJsonArray::fromStringList(tones));
    // The JSON report keeps the full value, whereas the Markdown report below shows it as 2.3s.
    EXPECT_DOUBLE_EQ(report.value(u("total_elapsed_s")).toDouble(), 2.345);
    const QString stamp = report.value(u("timestamp")).toString();
    // UTC with whole seconds and a final Z. The stamp inside the report keeps its colons, unlike
    // the one in the file names of a whole replay.
    EXPECT_TRUE(QRegularExpression(u("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(stamp).hasMatch()) << stamp.toStdString();
    EXPECT_GE(QDateTime::fromString(stamp, Qt::ISODate), before);
    const QJsonArray entries = report.value(u("results")).toArray();
    ASSERT_EQ(entries.size(), 6);
    const QJsonObject second = entries[1].toObject();
    // The whole object is compared, so an additional or absent member fails as well as a wrong
    // value.
    EXPECT_EQ(second, (QJsonObject{{u("fixture_index"), 0}, {u("fixture"), fixtures[0]}, {u("tone"), u("concise")},
                                   {u("output"), results[1].output}, {u("rejected"), false}, {u("expansion"), 2.25},
                                   {u("elapsed_s"), 1.26},
                                   {u("flags"), QJsonArray{kBloat, kBoiler}}}));
    EXPECT_EQ(entries[0].toObject().value(u("output")).toString(), results[0].output) << "unchanged in JSON";
    EXPECT_EQ(entries[0].toObject().value(u("flags")).toArray(), QJsonArray()) << "an empty list, not absent";

    // The Markdown in full. In a table cell the pipe is escaped and a line feed becomes `<br/>`,
    // since either would break the row. The kept clean fixture is shown and counted as rejected in
    // the tables, although the summary line has it among the passed ones. Errors enter the
    // averages with ratio 0: for "concise" (2.25 + 0 + 0.5) / 3 ≈ 0.92, and for its time (1.26 +
    // 0.01 + 0.3) / 3 ≈ 0.5s.
    const QString expected = u(
        "# Rewrite replay\n\n"
        "- **Source:** f.txt\n"
        "- **Engine:** mlx_gemma4\n"
        "- **Fixtures:** 3 · **Tones:** 2 · **Total runs:** 6\n"
        "- **Elapsed:** 2.3s\n"
        "- **Summary:** ✅ 3 · ⚠️ 1 · ❌ 2\n\n"
        "## Results by fixture\n\n"
        "### Fixture 1\n\n"
        "> le rapport est prêt\n\n"
        "| Tone | Status | Exp | Time | Output |\n"
        "|------|--------|-----|------|--------|\n"
        "| `professional` | ✅ OK | 1.00 | 0.0s | Le rapport \\| la note<br/>sont prêts. |\n"
        "| `concise` | ⚠️ BLOAT ⚠️ BOILER | 2.25 | 1.3s | Bonjour, le rapport est prêt et vous attend. Cordialement |\n"
        "\n"
        "### Fixture 2\n\n"
        "> euh on se voit demain\n\n"
        "| Tone | Status | Exp | Time | Output |\n"
        "|------|--------|-----|------|--------|\n"
        "| `professional` | ❌ REJECTED | 1.00 | 0.5s | euh on se voit demain |\n"
        "| `concise` | ❌ ERROR | 0.00 | 0.0s | ERROR: The on-device language model is not available. |\n"
        "\n"
        "### Fixture 3\n\n"
        "> The room is booked.\n\n"
        "| Tone | Status | Exp | Time | Output |\n"
        "|------|--------|-----|------|--------|\n"
        "| `professional` | ❌ REJECTED | 1.00 | 0.2s | The room is booked. |\n"
        "| `concise` | ✅ OK | 0.50 | 0.3s | Room booked. |\n"
        "\n"
        "## Per-tone summary\n\n"
        "| Tone | OK | Warned | Rejected | Avg exp | Avg time |\n"
        "|------|----|--------|----------|---------|----------|\n"
        "| `professional` | 1 | 0 | 2 | 1.00 | 0.2s |\n"
        "| `concise` | 1 | 1 | 1 | 0.92 | 0.5s |\n"
        "\n");
    // A comparison of the whole text, so any change to the layout has to be made in the expected
    // text as well.
    EXPECT_EQ(QString::fromUtf8(readFileBytes(md)), expected);

    // A tone without results, and no results at all.
    const QString empty = folder.filePath(u("e.md"));
    // Without runs there is nothing to divide by, and the averages must read 0.00 and 0.0s.
    EXPECT_EQ(writeMarkdownReport({}, {u("x")}, {u("casual")}, u("mlx_gemma4_pending"), u("e.txt"), 0.0, empty),
              std::nullopt);
    EXPECT_TRUE(QString::fromUtf8(readFileBytes(empty)).endsWith(u("| `casual` | 0 | 0 | 0 | 0.00 | 0.0s |\n\n")));
    EXPECT_EQ(summaryCounts({}), (SummaryCounts{}));
}

// ---- Fixtures and settings ---------------------------------------------------

TEST(RewriteReplaySources, TheFixturesOfATextFile) {
    // The text of a file and the fixtures expected from it, in the order of its lines.
    struct Case {
        const char* name;
        QString text;
        QStringList fixtures;
    };
    // Each line is trimmed first and judged afterwards, so an indented `#` still begins a comment,
    // while one in the middle of a line belongs to the fixture. Trimming covers Unicode spaces
    // too: the line with a no-break space and an ideographic space counts as blank.
    const std::vector<Case> cases = {
        {"lines in order, trimmed", u("  first line\t\nsecond # not a comment\n\tthird  "),
         {u("first line"), u("second # not a comment"), u("third")}},
        {"blank, space-only, comment lines", u("\n   \n\t\t\n# note\n   # indented note\n\u00A0\u3000\n"), {}},
        {"carriage returns end the lines", u("one\r\n\r\n  two \r\n#three\r\n"), {u("one"), u("two")}},
        {"no final line feed", u("only"), {u("only")}},
        {"nothing", QString(), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseFixtures(c.text), c.fixtures) << c.name;
}

TEST(RewriteReplaySources, TheLatestTranscriptionReplayReport) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Taken once, so that the ages given to the files below are all measured from the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    // Sets the modification time explicitly, because files written one right after the other could
    // have nearly the same one. The file is opened for reading and writing, as `setFileTime` needs
    // an open file and this mode leaves its content alone.
    const auto write = [&](const QString& name, const QByteArray& bytes, int secondsAgo) {
        const QString path = folder.filePath(name);
        ASSERT_TRUE(writeFileBytes(path, bytes));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(now.addSecs(-secondsAgo), QFileDevice::FileModificationTime));
    };
    // Valid, but older than the next report. "old a" must not appear in the result.
    const QByteArray older = R"({"results": [{"file": "a.wav", "status": "ok", "text": "old a"}]})";
    // One entry for each rule: a failed recording is left out, and so is a text that is not a
    // string. Of two entries for the same file the later one wins, and an empty text is still a
    // transcript.
    const QByteArray newer = R"({"count": 4, "results": [
        {"file": "a.wav", "status": "ok", "text": " first a "},
        {"file": "b.wav", "status": "error", "error": "emptyAudio"},
        {"file": "c.wav", "status": "ok", "text": 7},
        {"file": "a.wav", "status": "ok", "text": "second a"},
        {"file": "d.wav", "status": "ok", "text": ""}]})";
    write(u("replay_2026-01-01T00-00-00Z.json"), older, 300);
    write(u("replay_2026-01-02T00-00-00Z.JSON"), newer, 200);
    // Newer, but no transcription replay's report.
    write(u("Replay_2026-01-03T00-00-00Z.json"), older, 100);
    // The right beginning but another extension, and the content is not JSON.
    write(u("replay_2026-01-03T00-00-00Z.txt"), "## a.wav\nnot json", 100);
    // The name a rewrite replay gives its own report when the folder is called "replay". It is the
    // newest file at this point and must still not be taken for transcripts.
    write(u("replay_rewrite_replay_2026-01-03T00-00-00Z.json"), R"({"results": [{"fixture": "x"}]})", 50);
    // The texts of `newer`, with the second entry of a.wav and the empty transcript of d.wav kept
    // as an empty string.
    const QMap<QString, QString> expected{{u("a.wav"), u("second a")}, {u("d.wav"), QString()}};
    EXPECT_EQ(loadLatestReplayTranscripts(folder.path()), expected);

    // The newest one unreadable: nothing, the older ones are not tried.
    write(u("replay_2026-01-04T00-00-00Z.json"), "{\"results\": {}}", 10);
    EXPECT_TRUE(loadLatestReplayTranscripts(folder.path()).isEmpty());
    // A folder that does not exist gives no transcripts and is no failure.
    EXPECT_TRUE(loadLatestReplayTranscripts(folder.filePath(u("missing"))).isEmpty());
}

TEST_F(RewriteReplayTest, TheFourSettingsAndTheirBadValues) {
    // Loaded once in advance, so that the many replays below do not each load it, and so that the
    // console lines can expect `mlxLoaded=true`.
    loadGemma();
    // Three fixtures, which the limits in the rows count against: 2 cuts the list, 5 does not.
    const QString fixtures = writeFixtures(u("fixtures.txt"), QByteArray(gemma::kRewriteCleanDictation) + "\n" +
                                                                  gemma::kRewriteLetterDictation + "\n" +
                                                                  gemma::kRewriteGrownDictation + "\n");
    // The target of the row with `~/`. Its reports are written beside it, so they are looked for
    // in the home folder at the end of the loop.
    ASSERT_TRUE(writeFileBytes(TestEnvironment::home() + u("/home-fixtures.txt"), gemma::kRewriteCleanDictation));
    ASSERT_TRUE(writeFileBytes(file(u("comments.txt")), "# one\n\n   # two\n"));
    // Not valid UTF-8: the byte 0xE9 announces two continuation bytes, but a space follows.
    ASSERT_TRUE(writeFileBytes(file(u("latin1.txt")), "caf\xe9 cr\xe8me\n"));
    ASSERT_TRUE(QDir().mkpath(file(u("recordings"))));
    // Leaves the folder with a file but without any `.wav`, so that the search for recordings
    // comes back empty.
    ASSERT_TRUE(writeFileBytes(file(u("recordings/notes.mp3")), "ID3"));
    // Registered but not built in. The rows show that it is neither part of the default set of
    // tones nor accepted when asked for by its id.
    RewriteTone custom{u("custom-mine"), u("Mine"), u("star"), u("Voice: mine."), QString(), false};
    TonesRegistry::shared().setCustoms({custom});
    TonesRegistry::shared().rebuild();
    // Counted from the registry instead of written as a number, so a new built-in tone does not
    // break the row that runs them all.
    int builtIns = 0;
    for (const RewriteTone& tone : TonesRegistry::shared().tones()) builtIns += tone.isBuiltIn ? 1 : 0;
    ASSERT_GT(builtIns, 3);
    // Never loaded. It is passed in one row alone, where the folder has no recording to
    // transcribe.
    const auto engine = std::make_shared<AppleSpeechEngine>(QStringLiteral("en_US"));

    // The four settings of one replay and what it must print. An absent value leaves its variable
    // unset.
    struct Case {
        const char* name;
        std::optional<QString> source, tones, limit, language;
        bool withEngine;
        int status;
        QStringList lines;    // printed, in this order among the others
        QStringList absent;   // lines (or their starts) never printed
        QString consoleLine;  // printed by the service meanwhile, when not empty
    };
    // The beginning of the line a replay prints once its settings, fixtures and tones are settled.
    // Where a row lists it as absent, the replay must have stopped before that point.
    const QString start = u("[REWRITE-REPLAY] source=fixtures.txt fixtures=");
    // The value is quoted as it was given, so the rows with a space or too many digits find it
    // unchanged in the message.
    const QString badLimit = u("[REWRITE-REPLAY] MURMELA_REWRITE_REPLAY_LIMIT must be a whole number above 0 (the "
                               "number of fixtures to rewrite), not \"%1\"; unset it to rewrite them all");
    const QString badLanguage = u("[REWRITE-REPLAY] MURMELA_REWRITE_REPLAY_LANG is not a language code: \"%1\"; use "
                                  "one such as en, fr or auto, or unset it to keep each fixture's own language");
    // Tone ids are trimmed and empty ones dropped; the unknown ones are named once each in
    // alphabetical order, while a known id given twice runs twice. Limit and language are not
    // trimmed: "+2" is a valid limit, " 2" and " fr" are errors. The last row shows that the limit
    // is checked before the path.
    const std::vector<Case> cases = {
        // The source.
        {"no source", std::nullopt, {}, {}, {}, false, 0, {}, {u("[REWRITE-REPLAY]")}, {}},
        {"an empty source", u(""), {}, {}, {}, false, 0, {}, {u("[REWRITE-REPLAY]")}, {}},
        {"a path that does not exist", file(u("missing.txt")), {}, {}, {}, false, 1,
         {u("[REWRITE-REPLAY] path does not exist: ") + file(u("missing.txt"))}, {start}, {}},
        {"a file in the home folder", u("~/home-fixtures.txt"), u("concise"), {}, {}, false, 0,
         {u("[REWRITE-REPLAY] source=home-fixtures.txt fixtures=1 tones=1 engine=mlx_gemma4")}, {}, {}},
        {"a file that is not UTF-8", file(u("latin1.txt")), {}, {}, {}, false, 1,
         {u("[REWRITE-REPLAY] cannot read fixtures file: ") + file(u("latin1.txt"))}, {}, {}},
        {"a file of comments", file(u("comments.txt")), {}, {}, {}, false, 1,
         {u("[REWRITE-REPLAY] no fixtures resolved from comments.txt")}, {}, {}},
        {"a folder without an engine", file(u("recordings")), {}, {}, {}, false, 1,
         {u("[REWRITE-REPLAY] folder mode requires a transcription engine; none was provided")}, {}, {}},
        {"a folder without recordings", file(u("recordings")), {}, {}, {}, true, 1,
         {u("[REWRITE-REPLAY] no .wav files found in ") + file(u("recordings")),
          u("[REWRITE-REPLAY] no fixtures resolved from audio folder recordings")},
         {}, {}},
        // The tones.
        {"all built-in tones, one fixture", fixtures, {}, u("1"), {}, false, 0,
         {u("[REWRITE-REPLAY] limiting to first 1 of 3 fixtures"),
          start + u("1 tones=%1 engine=mlx_gemma4").arg(builtIns)},
         {u("[REWRITE-REPLAY] unknown tone ids")}, {}},
        {"a tone asked for twice", fixtures, u("concise,concise"), {}, {}, false, 0,
         {start + u("3 tones=2 engine=mlx_gemma4")}, {u("[REWRITE-REPLAY] unknown tone ids")}, {}},
        {"unknown ids among known ones", fixtures, u(" zeta , concise,,bogus\t, alpha,zeta"), {}, {}, false, 0,
         {u("[REWRITE-REPLAY] unknown tone ids: alpha, bogus, zeta"), start + u("3 tones=1 engine=mlx_gemma4")}, {},
         {}},
        {"only a custom tone", fixtures, u("custom-mine"), {}, {}, false, 1,
         {u("[REWRITE-REPLAY] unknown tone ids: custom-mine"), u("[REWRITE-REPLAY] no tones to test")}, {start}, {}},
        {"only commas", fixtures, u(" , ,"), {}, {}, false, 1, {u("[REWRITE-REPLAY] no tones to test")}, {start}, {}},
        // The limit.
        {"a limit with its sign", fixtures, u("concise"), u("+2"), {}, false, 0,
         {u("[REWRITE-REPLAY] limiting to first 2 of 3 fixtures"), start + u("2 tones=1 engine=mlx_gemma4")}, {}, {}},
        {"a limit above the fixtures", fixtures, u("concise"), u("5"), {}, false, 0,
         {start + u("3 tones=1 engine=mlx_gemma4")}, {u("[REWRITE-REPLAY] limiting")}, {}},
        {"a limit of 0", fixtures, u("concise"), u("0"), {}, false, 1, {badLimit.arg(u("0"))}, {start}, {}},
        {"a negative limit", fixtures, u("concise"), u("-1"), {}, false, 1, {badLimit.arg(u("-1"))}, {start}, {}},
        {"a limit in words", fixtures, u("concise"), u("two"), {}, false, 1, {badLimit.arg(u("two"))}, {start}, {}},
        {"a limit with a space", fixtures, u("concise"), u(" 2"), {}, false, 1, {badLimit.arg(u(" 2"))}, {start}, {}},
        {"a limit beyond 64 bits", fixtures, u("concise"), u("99999999999999999999"), {}, false, 1,
         {badLimit.arg(u("99999999999999999999"))}, {start}, {}},
        // The language.
        {"a target language", fixtures, u("concise"), u("1"), u("fr"), false, 0, {start + u("1 tones=1 engine=mlx_gemma4")},
         {}, u("[REWRITE] enter MLX — tone=concise lang=fr mlxLoaded=true")},
        {"no target language", fixtures, u("concise"), u("1"), {}, false, 0, {}, {},
         u("[REWRITE] enter MLX — tone=concise lang=auto mlxLoaded=true")},
        {"a language and a region", fixtures, u("concise"), u("1"), u("pt_BR"), false, 0, {}, {},
         u("[REWRITE] enter MLX — tone=concise lang=pt_BR mlxLoaded=true")},
        {"no language code", fixtures, u("concise"), {}, u("klingon"), false, 1, {badLanguage.arg(u("klingon"))},
         {start}, {}},
        {"a code with a space", fixtures, u("concise"), {}, u(" fr"), false, 1, {badLanguage.arg(u(" fr"))}, {start},
         {}},
        {"a bad limit before a missing path", file(u("missing.txt")), {}, u("ten"), {}, false, 1,
         {badLimit.arg(u("ten"))}, {u("[REWRITE-REPLAY] path does not exist")}, {}},
    };
    for (const Case& c : cases) {
        // Clears away the reports of the row before, so that the count at the end of the loop
        // belongs to this row alone.
        for (const QString& name : QDir(folder.path()).entryList({u("*_rewrite_replay_*")}, QDir::Files))
            QFile::remove(file(name));
        // All four are set in every round, and an absent value unsets its variable, so nothing
        // carries over from the row before.
        Variables::set("MURMELA_REWRITE_REPLAY", c.source);
        Variables::set("MURMELA_REWRITE_REPLAY_TONES", c.tones);
        Variables::set("MURMELA_REWRITE_REPLAY_LIMIT", c.limit);
        Variables::set("MURMELA_REWRITE_REPLAY_LANG", c.language);
        // Made before the replay so that it catches what the service prints meanwhile, which does
        // not come through the replay's own callback. It ends with this round of the loop.
        ConsoleCapture console;
        const Replay run = replay(c.withEngine ? engine : nullptr);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.all().toStdString();
        // Searches for each expected line from the position of the one before it, so the lines
        // must come in order but others may stand between them. `std::max` keeps the position when
        // a line was not found.
        qsizetype at = 0;
        for (const QString& line : c.lines) {
            const qsizetype found = run.lines.indexOf(line, at);
            EXPECT_GE(found, at) << c.name << ": " << line.toStdString() << "\n" << run.all().toStdString();
            at = std::max(at, found);
        }
        // Compared as beginnings of lines, so an entry such as "[REWRITE-REPLAY]" rules out every
        // message with that prefix.
        for (const QString& line : c.absent)
            EXPECT_TRUE(run.starting(line).isEmpty()) << c.name << ": " << line.toStdString();
        if (!c.consoleLine.isEmpty()) {
            bool seen = false;
            for (const QString& line : console.lines()) seen = seen || line.startsWith(c.consoleLine);
            EXPECT_TRUE(seen) << c.name << ": " << console.lines().join('\n').toStdString();
        }
        // A replay that failed or had no source must leave no report behind; a successful one
        // leaves two, JSON and Markdown, in the folder of its source.
        if (c.status != 0 || !c.source || c.source->isEmpty()) EXPECT_TRUE(reports(folder.path()).isEmpty()) << c.name;
        else if (c.source->startsWith(QLatin1Char('~')))
            EXPECT_EQ(QDir(TestEnvironment::home()).entryList({u("home-fixtures_rewrite_replay_*")}).size(), 2) << c.name;
        else
            EXPECT_EQ(reports(folder.path()).size(), 2) << c.name;
    }
    // With the source unset there is no replay to run, which `replayURL()` tells by returning
    // nothing.
    Variables::clear();
    EXPECT_EQ(replayURL(), std::nullopt);
    // A relative path is taken from the current directory of the process. The file need not exist
    // for this.
    qputenv("MURMELA_REWRITE_REPLAY", "relative/fixtures.txt");
    EXPECT_EQ(replayURL(), QDir::currentPath() + u("/relative/fixtures.txt"));
}

// ---- Whole replays -------------------------------------------------------------

TEST_F(RewriteReplayTest, EnglishAndFrenchFixturesInThreeTonesOnTheLoadedGemmaModel) {
    // The five planted rewrites, a clean dictation the model keeps and a
    // slangy one it keeps; comments and blank lines around them.
    const QString noop = u("the printer on the second floor works again");
    // Kept by the model like the clean dictation, but it contains slang. That alone makes it a
    // rejected run instead of a clean one.
    const QString slangy = u("ouais le serveur est encore tombé cette nuit");
    const QStringList fixtures = {u(gemma::kRewriteCleanDictation), u(gemma::kRewriteGrownDictation),
                                  u(gemma::kRewriteDroppedDictation), u(gemma::kRewriteSlangDictation),
                                  u(gemma::kRewriteLetterDictation), noop, slangy};
    // Runs parallel to `fixtures`. The last two answers are the dictations themselves, because the
    // model has no rewrite for them.
    const QStringList answers = {u(gemma::kRewriteCleanAnswer), u(gemma::kRewriteGrownAnswer),
                                 u(gemma::kRewriteDroppedAnswer), u(gemma::kRewriteSlangAnswer),
                                 u(gemma::kRewriteLetterAnswer), noop, slangy};
    // The comment lines, the blank line and the two spaces before each dictation must all
    // disappear from the fixtures, or the count of 7 and the texts below would not fit.
    QByteArray text = "# English\n";
    for (qsizetype i = 0; i < fixtures.size(); ++i) {
        if (i == 3) text += "\n# French\n";
        text += "  " + fixtures[i].toUtf8() + "\n";
    }
    const QString path = writeFixtures(u("dictations.txt"), text);
    Variables::set("MURMELA_REWRITE_REPLAY", path);
    Variables::set("MURMELA_REWRITE_REPLAY_TONES", kThreeTones.join(QLatin1Char(',')));
    // Makes sure that the load seen in the printed lines is done by the replay itself.
    ASSERT_NE(MLXLLMEngine::shared().loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);

    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Replay run = replay();
    ASSERT_EQ(run.status, 0) << run.all().toStdString();
    // The replay leaves the model loaded when it ends.
    EXPECT_EQ(MLXLLMEngine::shared().loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);

    // What each fixture gets, whatever the tone (the dropped text is no
    // collapse for the concise tone).
    const std::vector<QStringList> expected = {{}, {kBloat}, {kCollapse}, {kSlang}, {kBoiler}, {kNoopClean}, {kRejected}};
    // The ratios that go with the flags above: 2.40 is bloat and 0.18 a collapse, while 1.33 stays
    // within the limits and is flagged for its boilerplate alone.
    const std::vector<QString> exp = {u("0.92"), u("2.40"), u("0.18"), u("1.00"), u("1.33"), u("1.00"), u("1.00")};

    // The console, line by line.
    QStringList patterns = {
        QRegularExpression::escape(u("[REWRITE-REPLAY] loading MLX Gemma 4 model…")),
        QRegularExpression::escape(u("[REWRITE-REPLAY] MLX model loaded")),
        QRegularExpression::escape(u("[REWRITE-REPLAY] source=dictations.txt fixtures=7 tones=3 engine=mlx_gemma4")),
    };
    // Each fixture prints one line of its own and one for each tone, so the whole run has 3 + 7 ×
    // 4 + 3 = 34 lines.
    for (qsizetype i = 0; i < fixtures.size(); ++i) {
        // The heading shows at most 60 characters of the fixture, and the ellipsis follows even
        // when nothing was cut off.
        patterns << QRegularExpression::escape(
            u("[REWRITE-REPLAY] (%1/7) \"%2…\"").arg(i + 1).arg(fixtures[i].left(60)));
        for (const QString& tone : kThreeTones) {
            // The concise tone is expected to shorten, so the dropped text passes there. A run
            // without flags shows a single check mark in their place.
            QStringList labels = expected[i];
            if (tone == QLatin1String("concise") && labels == QStringList{kCollapse}) labels.clear();
            patterns << QRegularExpression::escape(u("  [") + tone.leftJustified(14) + u("] ") +
                                                   (labels.isEmpty() ? u("✅") : labels.join(QLatin1Char(' '))) + u(" ")) +
                            kTime + QRegularExpression::escape(u(" exp=") + exp[i]);
        }
    }
    // The time in a file name has hyphens where ISO 8601 has colons.
    const QString stampPattern = u("\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ");
    // The 21 runs add up as follows. Passed: the clean rewrite three times, the dropped text once
    // for "concise" and the kept clean dictation three times, 7 in all. Warned: bloat 3, collapse
    // 2, slang 3 and boilerplate 3, which makes 11. Failed: the slangy dictation that was kept, 3
    // times.
    patterns << QRegularExpression::escape(u("[REWRITE-REPLAY] done in ")) + u("\\d+\\.\\ds") +
                    QRegularExpression::escape(u(" — ✅ 7 · ⚠️ 11 · ❌ 3"))
             << QRegularExpression::escape(u("[REWRITE-REPLAY] JSON → ") + file(u("dictations_rewrite_replay_"))) +
                    stampPattern + u("\\.json")
             << QRegularExpression::escape(u("[REWRITE-REPLAY] MD   → ") + file(u("dictations_rewrite_replay_"))) +
                    stampPattern + u("\\.md");
    // Fatal, because the loop below reads the printed lines by the index of the patterns.
    ASSERT_EQ(run.lines.size(), patterns.size()) << run.all().toStdString();
    for (qsizetype i = 0; i < patterns.size(); ++i)
        EXPECT_TRUE(QRegularExpression(u("^") + patterns[i] + u("$")).match(run.lines[i]).hasMatch())
            << run.lines[i].toStdString() << "\n  vs " << patterns[i].toStdString();

    // The reports, under the names printed.
    const QStringList written = reports(folder.path());
    ASSERT_EQ(written.size(), 2);
    // The names come sorted, so the JSON report is the first of the two.
    const QString jsonPath = file(written[0]), mdPath = file(written[1]);
    EXPECT_EQ(run.lines[run.lines.size() - 2], u("[REWRITE-REPLAY] JSON → ") + jsonPath);
    EXPECT_EQ(run.lines.last(), u("[REWRITE-REPLAY] MD   → ") + mdPath);
    const QByteArray bytes = readFileBytes(jsonPath);
    expectSortedAndNoNull(bytes);
    const QJsonObject report = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(report.value(u("engine")).toString(), u("mlx_gemma4"));
    EXPECT_EQ(report.value(u("fixtures_count")).toInt(), 7);
    EXPECT_EQ(report.value(u("tones")).toArray(), QJsonArray::fromStringList(kThreeTones));
    const QDateTime stamp = QDateTime::fromString(report.value(u("timestamp")).toString(), Qt::ISODate);
    EXPECT_TRUE(stamp.isValid() && stamp >= before && report.value(u("timestamp")).toString().endsWith(u("Z")));
    const QJsonArray results = report.value(u("results")).toArray();
    // Seven fixtures in three tones.
    ASSERT_EQ(results.size(), 21);
    // The runs take place one after the other, so their times together cannot exceed the total.
    double elapsed = 0.0;
    for (qsizetype i = 0; i < results.size(); ++i) {
        const QJsonObject result = results[i].toObject();
        // The results go through all tones of one fixture before the next, hence `i / 3` for the
        // fixture and `i % 3` for the tone. Result 7, for example, is fixture 2 with tone 1,
        // "concise".
        const qsizetype f = i / 3;
        EXPECT_EQ(result.value(u("fixture_index")).toInt(), f);
        EXPECT_EQ(result.value(u("fixture")).toString(), fixtures[f]);
        EXPECT_EQ(result.value(u("tone")).toString(), kThreeTones[i % 3]);
        EXPECT_EQ(result.value(u("output")).toString(), answers[f]) << i;
        // The fixtures with index 5 and 6 are the two the model keeps.
        EXPECT_EQ(result.value(u("rejected")).toBool(), f >= 5) << i;
        elapsed += result.value(u("elapsed_s")).toDouble();
    }
    EXPECT_GE(report.value(u("total_elapsed_s")).toDouble(), elapsed);
    EXPECT_EQ(results[7].toObject().value(u("flags")).toArray(), QJsonArray{}) << "dropped text, concise";
    EXPECT_EQ(results[6].toObject().value(u("flags")).toArray(), QJsonArray{kCollapse});

    const QString md = QString::fromUtf8(readFileBytes(mdPath));
    EXPECT_TRUE(md.startsWith(u("# Rewrite replay\n\n- **Source:** dictations.txt\n- **Engine:** mlx_gemma4\n"
                                "- **Fixtures:** 7 · **Tones:** 3 · **Total runs:** 21\n- **Elapsed:** ")))
        << md.toStdString();
    EXPECT_TRUE(md.contains(u("\n- **Summary:** ✅ 7 · ⚠️ 11 · ❌ 3\n\n## Results by fixture\n\n")));
    EXPECT_TRUE(md.contains(u("### Fixture 7\n\n> ") + slangy + u("\n\n")));
    // These columns count every kept dictation as rejected, also the clean one. "professional"
    // therefore has 1 passed, 4 warned and 2 rejected, and "concise" has 2, 3 and 2 because the
    // dropped text passes there.
    EXPECT_TRUE(QRegularExpression(u("\\| `professional` \\| 1 \\| 4 \\| 2 \\| \\d\\.\\d\\d \\| \\d+\\.\\ds \\|\n"
                                     "\\| `concise` \\| 2 \\| 3 \\| 2 \\| "))
                    .match(md)
                    .hasMatch())
        << md.toStdString();
}

TEST_F(RewriteReplayTest, TwoWordsKeepAnExpansionOfOneAndALongToneIdIsCutInItsLine) {
    // The planted answer has twelve words; for two words no ratio is taken.
    Variables::set("MURMELA_REWRITE_REPLAY", writeFixtures(u("short.txt"), "the invoice\n"));
    // The first id has 19 characters, more than the 14 that the printed line has room for; the
    // second is shorter and is filled up with spaces.
    Variables::set("MURMELA_REWRITE_REPLAY_TONES", u("natural_translation,casual"));
    const Replay run = replay();
    EXPECT_EQ(run.status, 0) << run.all().toStdString();
    // Anchored at the end and without a flag after the check mark. Twelve words for two would be a
    // ratio of 6 and thus bloat if the ratio were taken.
    const QString clean = u(" ✅ ") + kTime + u(" exp=1\\.00$");
    ASSERT_EQ(run.starting(u("  [")).size(), 2) << run.all().toStdString();
    EXPECT_TRUE(QRegularExpression(u("^  \\[natural_transl\\]") + clean).match(run.starting(u("  ["))[0]).hasMatch())
        << run.all().toStdString();
    EXPECT_TRUE(QRegularExpression(u("^  \\[casual        \\]") + clean).match(run.starting(u("  ["))[1]).hasMatch())
        << run.all().toStdString();
    const QJsonArray results = readJson(file(reports(folder.path()).value(0))).value(u("results")).toArray();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].toObject().value(u("tone")).toString(), u("natural_translation")) << "whole in the report";
    // Both outputs are the planted rewrite, which shows that the ratio of 1.0 does not come from a
    // fixture that was kept.
    for (const QJsonValue& result : results) {
        EXPECT_EQ(result.toObject().value(u("output")).toString(), u(gemma::kRewriteGrownAnswer));
        EXPECT_EQ(result.toObject().value(u("expansion")).toDouble(), 1.0);
    }
}

TEST_F(RewriteReplayTest, ARewriteThatThrowsIsAnErrorRunNotACleanOne) {
    // The system model, which this computer lacks: every rewrite throws.
    defaults().setString(QStringLiteral("selectedRewriteEngine"), QStringLiteral("appleIntelligence"));
    // The precondition of the test: with a system model that works, the rewrites would not throw.
    ASSERT_FALSE(TextProcessingService::availability().isAvailable());
    // One clean fixture and one with slang. Were the runs treated as merely kept, they would get
    // two different labels; as errors they get the same one.
    Variables::set("MURMELA_REWRITE_REPLAY", writeFixtures(u("clean.txt"), "The room is booked.\nwesh ça marche\n"));
    Variables::set("MURMELA_REWRITE_REPLAY_TONES", u("professional"));
    const Replay run = replay();
    // Rewrites that fail are results of the replay, not a failure of it, so the status stays 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.starting(u("[REWRITE-REPLAY] loading")).isEmpty()) << "no local model to load";
    const QStringList unavailable = run.starting(u("[REWRITE-REPLAY] the system language model cannot rewrite here: "));
    ASSERT_EQ(unavailable.size(), 1) << run.all().toStdString();
    EXPECT_TRUE(unavailable[0].endsWith(
        u(" Every rewrite fails; choose the local Gemma model as the rewrite engine to measure it.")));
    EXPECT_EQ(run.starting(u("[REWRITE-REPLAY] source=")),
              QStringList{u("[REWRITE-REPLAY] source=clean.txt fixtures=2 tones=1 engine=apple_intelligence_unavailable")});
    // Two spaces fill the id up to 14 characters. The time begins with "0." because a rewrite that
    // throws at once takes less than a second.
    EXPECT_EQ(run.starting(u("  [professional  ] ❌ ERROR 0.")).size(), 2) << run.all().toStdString();
    EXPECT_EQ(run.starting(u("[REWRITE-REPLAY] done in ")).value(0).section(u(" — "), 1), u("✅ 0 · ⚠️ 0 · ❌ 2"));

    const QStringList written = reports(folder.path());
    ASSERT_EQ(written.size(), 2);
    const QJsonObject report = readJson(file(written[0]));
    EXPECT_EQ(report.value(u("engine")).toString(), u("apple_intelligence_unavailable"));
    // Taken from the error itself, so the test follows a change of its wording.
    const QString message = TextProcessingService::TextProcessingError::notAvailable().errorDescription();
    for (const QJsonValue& value : report.value(u("results")).toArray()) {
        const QJsonObject result = value.toObject();
        EXPECT_EQ(result.value(u("output")).toString(), u("ERROR: ") + message);
        EXPECT_TRUE(result.value(u("rejected")).toBool());
        EXPECT_EQ(result.value(u("expansion")).toDouble(), 0.0);
        EXPECT_EQ(result.value(u("flags")).toArray(), QJsonArray{kError});
    }
    const QString md = QString::fromUtf8(readFileBytes(file(written[1])));
    EXPECT_TRUE(md.contains(u("- **Summary:** ✅ 0 · ⚠️ 0 · ❌ 2\n"))) << md.toStdString();
    EXPECT_TRUE(md.contains(u("| `professional` | ❌ ERROR | 0.00 | ")));
}

TEST_F(RewriteReplayTest, ALocalModelThatCannotLoadLeavesEveryFixtureAsItIs) {
    // The hub answers the request for the model's weights with status 500, so the load fails in
    // the download.
    hub.setBehaviour(QStringLiteral("onnx/decoder_model_merged_q4.onnx_data"),
                     hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 500));
    Variables::set("MURMELA_REWRITE_REPLAY", writeFixtures(u("two.txt"), QByteArray(gemma::kRewriteGrownDictation) +
                                                                           "\nbah on verra demain\n"));
    Variables::set("MURMELA_REWRITE_REPLAY_TONES", u("casual"));
    const Replay run = replay();
    // The replay goes on without the model and still ends with status 0 and its reports.
    EXPECT_EQ(run.status, 0);
    ASSERT_GE(run.lines.size(), 4) << run.all().toStdString();
    EXPECT_EQ(run.lines[0], u("[REWRITE-REPLAY] loading MLX Gemma 4 model…"));
    EXPECT_TRUE(run.lines[1].startsWith(u("[REWRITE-REPLAY] MLX load failed: "))) << run.lines[1].toStdString();
    // The message must give a reason after the prefix.
    EXPECT_GT(run.lines[1].size(), u("[REWRITE-REPLAY] MLX load failed: ").size());
    EXPECT_EQ(run.lines[2], u("[REWRITE-REPLAY] continuing without the local model: every rewrite keeps its fixture "
                              "as it is (download the Gemma model in Settings, then replay again)"));
    // The suffix `_pending` in the engine's name sets these reports apart from those made with a
    // loaded model.
    EXPECT_EQ(run.lines[3], u("[REWRITE-REPLAY] source=two.txt fixtures=2 tones=1 engine=mlx_gemma4_pending"));
    // Every fixture comes back as it was: kept, and labelled by what it holds.
    EXPECT_EQ(run.starting(u("  [casual        ] ✅ NOOP-CLEAN ")).size(), 1) << run.all().toStdString();
    EXPECT_EQ(run.starting(u("  [casual        ] ❌ REJECTED ")).size(), 1) << run.all().toStdString();
    const QJsonArray results = readJson(file(reports(folder.path()).value(0))).value(u("results")).toArray();
    ASSERT_EQ(results.size(), 2);
    // The model would have rewritten this dictation, so the unchanged text shows that none was
    // used.
    EXPECT_EQ(results[0].toObject().value(u("output")).toString(), u(gemma::kRewriteGrownDictation));
    EXPECT_EQ(results[1].toObject().value(u("output")).toString(), u("bah on verra demain"));
    for (const QJsonValue& result : results) EXPECT_TRUE(result.toObject().value(u("rejected")).toBool());
}

TEST_F(RewriteReplayTest, AReportThatCannotBeWrittenEndsWithStatusOneAndKeepsTheOlderOne) {
    // With this engine the replay has no model to download or load, which the limit on file sizes
    // set below would prevent.
    defaults().setString(QStringLiteral("selectedRewriteEngine"), QStringLiteral("appleIntelligence"));
    // Twenty fixtures make each report longer than 1 KiB, so that both run into the limit.
    QByteArray many;
    for (int i = 0; i < 20; ++i) many += "line number " + QByteArray::number(i) + " of the fixtures\n";
    Variables::set("MURMELA_REWRITE_REPLAY", writeFixtures(u("full.txt"), many));
    Variables::set("MURMELA_REWRITE_REPLAY_TONES", u("professional"));
    // Older reports under the names of the coming seconds.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList older;
    // The name of a report contains the second in which it is made, which is not known beforehand.
    // Thirty seconds of names cover it, so the replay meets an existing file whichever second it
    // gets.
    for (int s = 0; s < 30; ++s) {
        const QString stamp = now.addSecs(s).toString(Qt::ISODate).replace(QLatin1Char(':'), QLatin1Char('-'));
        for (const char* suffix : {".json", ".md"}) {
            older << file(u("full_rewrite_replay_") + stamp + QLatin1String(suffix));
            ASSERT_TRUE(writeFileBytes(older.last(), "an older report\n"));
        }
    }
    // A full disk, as far as this process writes: no file may grow past 1 KiB.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with an error that the replay can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit and keeps the hard one, so the process may raise it again without
    // special rights.
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Replay run = replay();
    // Put back before the first check, because the limit holds for the whole process, including
    // whatever the test runner writes to files.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(run.status, 1) << run.all().toStdString();
    ASSERT_GE(run.lines.size(), 3);
    // Both errors are printed, so a failed JSON report does not keep the Markdown one from being
    // tried.
    const QString json = run.lines[run.lines.size() - 2], md = run.lines.last();
    EXPECT_TRUE(json.startsWith(u("[REWRITE-REPLAY] ERROR: the JSON report ") + file(u("full_rewrite_replay_"))))
        << json.toStdString();
    EXPECT_TRUE(json.contains(u(".json cannot be written: "))) << json.toStdString();
    EXPECT_TRUE(md.startsWith(u("[REWRITE-REPLAY] ERROR: the Markdown report ") + file(u("full_rewrite_replay_"))))
        << md.toStdString();
    EXPECT_TRUE(run.lines[run.lines.size() - 3].startsWith(u("[REWRITE-REPLAY] done in ")));
    EXPECT_FALSE(run.all().contains(u("JSON →")));
    EXPECT_FALSE(run.all().contains(u("MD   →")));
    // The older files must keep their content, which would be lost if the writer emptied its
    // target before the new report was complete.
    for (const QString& path : older) EXPECT_EQ(readFileBytes(path), QByteArray("an older report\n")) << path.toStdString();
    QStringList left = QDir(folder.path()).entryList(QDir::Files);
    left.removeOne(u("full.txt"));
    // Exactly the 60 older files remain beside the fixtures, so no temporary file is left over
    // either.
    EXPECT_EQ(left.size(), older.size()) << "nothing half-written beside them: " << left.join(' ').toStdString();
}

TEST_F(RewriteReplayTest, AFolderOfRecordingsReusesTheTranscriptsOfTheLatestReplay) {
    if (!platformModelInstalled()) GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    // A folder named so that the rewrite replay's own reports begin with "replay_" too.
    const QString recordings = file(u("replay"));
    ASSERT_TRUE(QDir().mkpath(recordings));
    ASSERT_TRUE(QFile::copy(recording("0930"), recordings + u("/b.wav")));
    // Unlike in the settings test, this engine has to be loaded, as it really transcribes.
    const auto engine = std::make_shared<AppleSpeechEngine>(QStringLiteral("en_US"));
    QCoro::waitFor(engine->loadModel());
    // The transcription replay of the folder as it was: its transcript of b.wav.
    const int transcribed = QCoro::waitFor(TranscriptionReplay::replayFolder(engine, recordings, [](const QString&) {}));
    ASSERT_EQ(transcribed, 0);
    // Safe to match this broadly here, as no rewrite replay has run yet whose report would also
    // begin with "replay_".
    const QStringList replays = QDir(recordings).entryList({u("replay_*.json")});
    ASSERT_EQ(replays.size(), 1);
    const QString cached =
        readJson(recordings + u("/") + replays[0]).value(u("results")).toArray()[0].toObject().value(u("text")).toString();
    ASSERT_FALSE(cached.trimmed().isEmpty());
    // Then more recordings: one the engine hears, one it cannot read, and other files.
    ASSERT_TRUE(QFile::copy(recording("0880"), recordings + u("/A.WAV")));
    // Has the right extension but cannot be read as audio. It is counted among the recordings and
    // then skipped.
    ASSERT_TRUE(writeFileBytes(recordings + u("/c.wav"), "RIFF and nothing else"));
    // A real recording under another extension, which must not be counted: the lines below speak
    // of three recordings.
    ASSERT_TRUE(QFile::copy(recording("0870"), recordings + u("/d.mp3")));
    Variables::set("MURMELA_REWRITE_REPLAY", recordings);
    Variables::set("MURMELA_REWRITE_REPLAY_TONES", u("concise"));

    // The second pass finds the rewrite report of the first in the folder, newer than the
    // transcription report and with the same beginning. It must still take the transcript of b.wav
    // from the latter.
    for (int pass = 1; pass <= 2; ++pass) {
        // Remembers the reports of the earlier pass, so that the two new ones can be told apart.
        const QStringList before = reports(recordings);
        const Replay run = replay(engine);
        ASSERT_EQ(run.status, 0) << run.all().toStdString();
        ASSERT_GE(run.lines.size(), 5) << run.all().toStdString();
        // The recordings are sorted without regard to case: A.WAV, b.wav, c.wav. No line appears
        // for the second, because its transcript is reused.
        EXPECT_EQ(run.lines[0], u("[REWRITE-REPLAY] transcribing (1/3) A.WAV…")) << pass;
        EXPECT_EQ(run.lines[1], u("[REWRITE-REPLAY] transcribing (3/3) c.wav…")) << pass;
        EXPECT_TRUE(run.lines[2].startsWith(u("[REWRITE-REPLAY]   transcription failed: "))) << run.lines[2].toStdString();
        EXPECT_TRUE(run.lines[2].endsWith(u(" — skipping")));
        EXPECT_EQ(run.lines[3], u("[REWRITE-REPLAY] reused 1 cached transcription(s) from latest replay_*.json")) << pass;
        EXPECT_EQ(run.starting(u("[REWRITE-REPLAY] source=")).value(0),
                  u("[REWRITE-REPLAY] source=audio folder replay fixtures=2 tones=1 engine=mlx_gemma4"));

        QStringList added = reports(recordings);
        for (const QString& name : before) added.removeOne(name);
        ASSERT_EQ(added.size(), 2) << pass;
        EXPECT_TRUE(added[0].startsWith(u("replay_rewrite_replay_")));
        const QJsonArray results = readJson(recordings + u("/") + added[0]).value(u("results")).toArray();
        // A.WAV and b.wav in this order; the unreadable c.wav yields no fixture.
        ASSERT_EQ(results.size(), 2);
        const QString heard = results[0].toObject().value(u("fixture")).toString();
        EXPECT_FALSE(heard.isEmpty());
        EXPECT_EQ(heard, heard.trimmed()) << "a transcript is trimmed";
        EXPECT_EQ(results[1].toObject().value(u("fixture")).toString(), cached) << "reused as it was";
        EXPECT_TRUE(QString::fromUtf8(readFileBytes(recordings + u("/") + added[1]))
                        .contains(u("- **Source:** audio folder replay\n")));
        // The next pass must be in a later second, for names of its own.
        const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        // The names of the reports are exact to the second, so a pass within the same second would
        // replace the reports of this one.
        ASSERT_TRUE(waitUntil([&] { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate) != stamp; }, 3000));
    }
}

TEST_F(RewriteReplayTest, TheControllerHandsOverOnlyAfterASuccessfulLoad) {
    if (!platformModelInstalled()) GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    // Spares the rewrite replay the local model. This test is about when a replay starts, not
    // about what it rewrites.
    defaults().setString(QStringLiteral("selectedRewriteEngine"), QStringLiteral("appleIntelligence"));
    const QString fixtures = writeFixtures(u("hook.txt"), "The room is booked.\n");
    const QString recordings = file(u("recordings"));
    ASSERT_TRUE(QDir().mkpath(recordings));
    ASSERT_TRUE(QFile::copy(recording("0930"), recordings + u("/take.wav")));
    AppViewModel::Environment environment = quietEnvironment();
    // Collects the statuses that a replay asks the program to end with, so the test itself goes on
    // running.
    std::vector<int> exits;
    int handed = 0;
    // `handed` counts every handover, `exits` just the replays that ran. The first step needs the
    // difference: an engine is handed over, but nothing runs.
    environment.engineInitialized = [&](std::shared_ptr<TranscriptionEngine> engine) {
        ++handed;
        return runReplaysAfterEngineLoad(std::move(engine), [&](int status) { exits.push_back(status); });
    };
    // Declared after the counters that its callback refers to, and therefore destroyed before
    // them.
    AppViewModel controller(nullptr, std::move(environment));
    // The controller is a parameter and not a capture, because parameters are copied into the
    // coroutine's frame. An exception from the load becomes `false`, so the steps below can expect
    // a failure in one line.
    const auto initialise = [](AppViewModel* vm, EngineType type) -> QCoro::Task<bool> {
        try {
            co_await vm->engine().initializeTranscriptionEngine(type);
        } catch (...) {
            co_return false;
        }
        co_return true;
    };

    // Without the variable: nothing.
    EXPECT_TRUE(QCoro::waitFor(initialise(&controller, EngineType::appleSpeechAnalyzer)));
    EXPECT_EQ(handed, 1);
    EXPECT_TRUE(exits.empty());

    // A load that fails hands nothing over.
    Variables::set("MURMELA_REWRITE_REPLAY", fixtures);
    // The load of this engine is expected to fail here, and the callback must not be reached:
    // `handed` stays at 1 although the variable is now set.
    EXPECT_FALSE(QCoro::waitFor(initialise(&controller, EngineType::qwen3)));
    EXPECT_EQ(handed, 1);
    EXPECT_TRUE(reports(folder.path()).isEmpty());

    // With both replays asked for, the transcription replay runs alone.
    Variables::set("MURMELA_REPLAY", recordings);
    EXPECT_TRUE(QCoro::waitFor(initialise(&controller, EngineType::appleSpeechAnalyzer)));
    // One status for one replay: the rewrite replay does not follow the transcription replay,
    // although its variable is still set.
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(QDir(recordings).entryList({u("replay_*.json")}).size(), 1);
    EXPECT_TRUE(reports(folder.path()).isEmpty());

    // The rewrite replay alone (after a failed load, so that the engine is loaded anew).
    Variables::set("MURMELA_REPLAY", std::nullopt);
    EXPECT_FALSE(QCoro::waitFor(initialise(&controller, EngineType::qwen3)));
    EXPECT_TRUE(QCoro::waitFor(initialise(&controller, EngineType::appleSpeechAnalyzer)));
    // The second status comes from the rewrite replay, whose two reports are checked next.
    EXPECT_EQ(exits, (std::vector<int>{0, 0}));
    EXPECT_EQ(reports(folder.path()).size(), 2);
}

}  // namespace
