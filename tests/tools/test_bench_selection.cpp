// What a benchmark runs: the fixtures it finds in real folders and the
// sample the caps keep (by category, group and hash, reproducibly), the
// post-processing combinations of a fixture, and the chain that turns one
// transcript into its final text with the dictation's own clean-up steps.

#include "models/model_hub_downloader.h"
#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "tools/bench_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

// Declared inline so that the same definition may stand in several test sources linked into one
// program. It sits in the global namespace, next to QString, where googletest looks for it.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// Collects the benchmark's log lines while it lives.
class BenchLog {
public:
    BenchLog() {
        // setLogSink hands back the sink it replaces. It is kept so that the destructor can put it
        // back, which lets one log follow another in a test. The sink holds a pointer to this
        // object, so the object must stay where it is while it collects.
        previous_ = BenchHarness::setLogSink([this](const QString& line) { lines_ << line; });
    }
    ~BenchLog() { BenchHarness::setLogSink(previous_); }
    const QStringList& lines() const { return lines_; }

private:
    QStringList lines_;
    BenchHarness::LogSink previous_;
};

// A fixtures folder on disk.
class Fixtures {
public:
    QString root() const { return dir_.path(); }

    // A fixture folder `folder` under `language` holding its two files.
    void add(const QString& language, const QString& folder, const QString& id, const QString& category,
             const QString& metadataLanguage = QString()) {
        // The metadata goes through FixtureMeta and its toJson, so a fixture made here has the
        // form that the benchmark's own type writes. The folder name and the id are separate, and
        // so are the language folder and the language in the metadata, because discovery has to
        // cope when they differ.
        FixtureMeta meta;
        meta.id = id;
        meta.category = category;
        meta.language = metadataLanguage.isEmpty() ? language : metadataLanguage;
        writeRaw(language, folder, QJsonDocument(meta.toJson()).toJson());
    }
    // The usual case, in which the folder is named after the id.
    void add(const QString& language, const QString& id, const QString& category) { add(language, id, id, category); }

    // Takes the metadata as raw bytes, so that a test can also plant broken files. Four bytes are
    // enough for the audio, since discovery is not expected to read it. A failed ASSERT ends this
    // helper but not the test that called it.
    void writeRaw(const QString& language, const QString& folder, const QByteArray& metadata, bool withAudio = true) {
        const QString path = dir_.filePath(language + QLatin1Char('/') + folder);
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_TRUE(writeFileBytes(path + QStringLiteral("/metadata.json"), metadata));
        if (withAudio) {
            ASSERT_TRUE(writeFileBytes(path + QStringLiteral("/audio.wav"), "RIFF"));
        }
    }

    // Leaves the caps and the categories as BenchConfig sets them; the tests fill in what they are
    // about. An explicit empty list means no languages, which is not the same as leaving the
    // argument out.
    BenchConfig config(QStringList languages = {QStringLiteral("en")}) const {
        BenchConfig config;
        config.fixturesDir = root();
        config.languages = std::move(languages);
        return config;
    }

private:
    QTemporaryDir dir_;
};

QStringList idsOf(const QList<BenchHarness::DiscoveredFixture>& found) {
    QStringList ids;
    for (const auto& pair : found) ids << pair.fixture.id;
    return ids;
}

// `ids` in the order of their hashes.
QStringList byHash(QStringList ids) {
    // The expected order is worked out with the benchmark's own hash, so the tests need no
    // hand-sorted lists. That is sound because fixed values pin the hash itself in
    // BenchFixtureKeys.
    std::stable_sort(ids.begin(), ids.end(), [](const QString& a, const QString& b) {
        return BenchHarness::stableHash(a) < BenchHarness::stableHash(b);
    });
    return ids;
}

TEST(BenchFixtureKeys, GroupKeysAndHashes) {
    struct Key {
        const char* id;
        const char* group;
    };
    // The group is the first part of the id between underscores that is not empty: "_x_y" gives
    // "x" and "a__b" gives "a". An id made of nothing but underscores is its own group, as is one
    // without any.
    for (const Key& k : {Key{"email_01", "email"}, Key{"_x_y", "x"}, Key{"plain", "plain"}, Key{"___", "___"},
                         Key{"", ""}, Key{"a__b", "a"}})
        EXPECT_EQ(BenchHarness::fixtureGroupKey(QString::fromUtf8(k.id)), QString::fromUtf8(k.group)) << k.id;

    // Fixed values keep the sample the same on each machine and in each run, which Qt's own qHash,
    // seeded per process, would not. The last entry is the letter é: its two UTF-8 bytes are
    // hashed, not its single UTF-16 unit.
    struct Hash {
        const char* text;
        std::uint64_t value;
    };
    // FNV-1a 64 of the UTF-8 bytes.
    for (const Hash& h : {Hash{"", 14695981039346656037ull}, Hash{"a", 0xaf63dc4c8601ec8cull},
                          Hash{"foobar", 0x85944171f73967e8ull}, Hash{"\xc3\xa9", 0x0ac21707b7181e01ull}})
        EXPECT_EQ(BenchHarness::stableHash(QString::fromUtf8(h.text)), h.value) << h.text;
}

// With 3 per category and 4 per language, "chat" comes first and its one group keeps both
// fixtures. In "email" the 3 places over two groups come to 2 each, so "intro" offers its one and
// "reply" two. After the two of "chat" just 2 places are left in the language, which go to intro_a
// and the first reply by hash.
TEST(BenchFixtureDiscovery, TheWorkedExampleOfBothCaps) {
    Fixtures fixtures;
    for (const char* id : {"greet_1", "greet_2"})
        fixtures.add(QStringLiteral("en"), QString::fromLatin1(id), QStringLiteral("chat"));
    for (const char* id : {"reply_a", "reply_b", "reply_c", "intro_a"})
        fixtures.add(QStringLiteral("en"), QString::fromLatin1(id), QStringLiteral("email"));
    BenchConfig config = fixtures.config();
    config.maxFixturesPerCategory = 3;
    config.maxFixturesPerLang = 4;
    const QList<BenchHarness::DiscoveredFixture> found = BenchHarness::discoverFixtures(config);
    const QStringList expected =
        byHash({QStringLiteral("greet_1"), QStringLiteral("greet_2")}) +
        QStringList{QStringLiteral("intro_a"), byHash({"reply_a", "reply_b", "reply_c"}).first()};
    EXPECT_EQ(idsOf(found), expected);
    ASSERT_EQ(found.size(), 4);
    // The path is built from the folder, which has the same name as the id here.
    EXPECT_EQ(found.first().audioURL,
              fixtures.root() + QStringLiteral("/en/") + found.first().fixture.id + QStringLiteral("/audio.wav"));
}

TEST(BenchFixtureDiscovery, CapsSharesAndOrder) {
    // Three groups in one category, sizes 10, 1 and 10, and a second category.
    Fixtures fixtures;
    // Written in alternation, so an order by group in the result can't come from the order in
    // which the folders were made.
    for (int i = 0; i < 10; ++i) {
        fixtures.add(QStringLiteral("en"), QStringLiteral("alpha_%1").arg(i), QStringLiteral("notes"));
        fixtures.add(QStringLiteral("en"), QStringLiteral("gamma_%1").arg(i), QStringLiteral("notes"));
    }
    fixtures.add(QStringLiteral("en"), QStringLiteral("beta_0"), QStringLiteral("notes"));
    fixtures.add(QStringLiteral("en"), QStringLiteral("zed_0"), QStringLiteral("Zcategory"));

    QStringList alpha, gamma;
    for (int i = 0; i < 10; ++i) {
        alpha << QStringLiteral("alpha_%1").arg(i);
        gamma << QStringLiteral("gamma_%1").arg(i);
    }
    alpha = byHash(alpha);
    gamma = byHash(gamma);

    // One selection. A cap of nullopt means no limit.
    struct Case {
        const char* name;
        std::optional<qint64> perCategory;
        std::optional<qint64> perLanguage;
        QStringList expected;
    };
    // The cap of a category is divided among its groups and rounded up: 5 over three groups is 2
    // each, which gives 2 + 1 + 2 = 5, as "beta" has just one. A cap of 2 becomes 1 each and keeps
    // three fixtures, so rounding up can exceed the cap. The language cap is applied after that,
    // along the sorted list, and is strict.
    const std::vector<Case> cases = {
        // Upper case sorts first: "Zcategory" before "notes".
        {"no caps: category, group, hash", std::nullopt, std::nullopt,
         QStringList{QStringLiteral("zed_0")} + alpha + QStringList{QStringLiteral("beta_0")} + gamma},
        {"share of 5 over three groups is 2 each", 5, std::nullopt,
         QStringList{QStringLiteral("zed_0"), alpha[0], alpha[1], QStringLiteral("beta_0"), gamma[0], gamma[1]}},
        {"share of 2 over three groups is 1 each", 2, std::nullopt,
         QStringList{QStringLiteral("zed_0"), alpha[0], QStringLiteral("beta_0"), gamma[0]}},
        {"the language cap stops in the middle of a group", std::nullopt, 4,
         QStringList{QStringLiteral("zed_0"), alpha[0], alpha[1], alpha[2]}},
        {"a cap of one per language", 1, 1, QStringList{QStringLiteral("zed_0")}},
    };
    for (const Case& c : cases) {
        BenchConfig config = fixtures.config();
        config.maxFixturesPerCategory = c.perCategory;
        config.maxFixturesPerLang = c.perLanguage;
        EXPECT_EQ(idsOf(BenchHarness::discoverFixtures(config)), c.expected) << c.name;
    }

    // The same selection whatever the order the ids were written in.
    BenchConfig config = fixtures.config();
    config.maxFixturesPerCategory = 5;
    EXPECT_EQ(idsOf(BenchHarness::discoverFixtures(config)), idsOf(BenchHarness::discoverFixtures(config)));
}

TEST(BenchFixtureDiscovery, CategoriesLanguagesAndWhatIsSkipped) {
    Fixtures fixtures;
    fixtures.add(QStringLiteral("en"), QStringLiteral("chat_1"), QStringLiteral("chat"));
    fixtures.add(QStringLiteral("en"), QStringLiteral("mail_1"), QStringLiteral("email"));
    // Found under "en", though its metadata says French.
    fixtures.add(QStringLiteral("en"), QStringLiteral("moved"), QStringLiteral("moved_1"), QStringLiteral("chat"),
                 QStringLiteral("fr"));
    // A hidden folder without its files, a folder without audio, a plain file.
    ASSERT_TRUE(QDir().mkpath(fixtures.root() + QStringLiteral("/en/.hidden")));
    // The metadata "{}" would not be valid, but with the audio missing the folder is skipped with
    // a warning before that can matter.
    fixtures.writeRaw(QStringLiteral("en"), QStringLiteral("silent"), "{}", false);
    ASSERT_TRUE(writeFileBytes(fixtures.root() + QStringLiteral("/en/README"), "notes"));
    // An empty language folder.
    ASSERT_TRUE(QDir().mkpath(fixtures.root() + QStringLiteral("/de")));

    {
        // The block ends this log before the cases further down, so their warnings don't get mixed
        // into its counts.
        BenchLog log;
        BenchConfig config =
            fixtures.config({QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("en")});
        const QList<BenchHarness::DiscoveredFixture> found = BenchHarness::discoverFixtures(config);
        const QStringList ids = idsOf(found);
        // Category "chat" (groups chat, moved), then "email"; the language listed twice gives two blocks.
        EXPECT_EQ(ids, (QStringList{QStringLiteral("chat_1"), QStringLiteral("moved_1"), QStringLiteral("mail_1"),
                                    QStringLiteral("chat_1"), QStringLiteral("moved_1"), QStringLiteral("mail_1")}));
        // Stops the test before at(1) could reach past the end of a shorter list.
        ASSERT_EQ(found.size(), 6);
        // The folder decides under which language a fixture is found; the language in the metadata
        // is passed on unchanged and does not filter.
        EXPECT_EQ(found.at(1).fixture.language, QStringLiteral("fr")) << "carried as written";
        // Twice, because "en" is listed twice and discovery goes through its folder each time.
        // Removing the repeated language is therefore not discovery's task.
        EXPECT_EQ(log.lines().count(QStringLiteral("[Bench] WARN: fixture .hidden missing metadata.json or audio.wav")),
                  2);
        EXPECT_EQ(log.lines().count(QStringLiteral("[Bench] WARN: fixture silent missing metadata.json or audio.wav")),
                  2);
        EXPECT_TRUE(log.lines().contains(QStringLiteral("[Bench] WARN: no fixtures for lang=fr at ") + fixtures.root() +
                                         QStringLiteral("/fr")));
        // Neither the plain file nor the empty language folder deserves a warning.
        for (const QString& line : log.lines()) {
            EXPECT_FALSE(line.contains(QStringLiteral("README")));
            EXPECT_FALSE(line.contains(QStringLiteral("lang=de")));
        }
    }
    // An unset list, as in the block above, lets all categories through, while an empty list lets
    // none through. Names are compared with their case, so "Chat" does not find "chat".
    struct Case {
        const char* name;
        std::optional<QStringList> categories;
        QStringList expected;
    };
    for (const Case& c : {Case{"only email", QStringList{QStringLiteral("email")}, {QStringLiteral("mail_1")}},
                          Case{"an empty list keeps nothing", QStringList{}, {}},
                          Case{"categories match exactly", QStringList{QStringLiteral("Chat")}, {}}}) {
        BenchConfig config = fixtures.config();
        config.categories = c.categories;
        EXPECT_EQ(idsOf(BenchHarness::discoverFixtures(config)), c.expected) << c.name;
    }
    // An empty language list finds nothing and says nothing.
    BenchLog log;
    // The braces pass an empty list and so override the default of "en".
    EXPECT_TRUE(BenchHarness::discoverFixtures(fixtures.config({})).isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
}

// Unlike a folder that lacks a file, which is skipped with a warning, unreadable or incomplete
// metadata ends the whole discovery with a BenchFailure. The text is matched in part, since the
// temporary folder's name differs from run to run.
TEST(BenchFixtureDiscovery, FailuresEndTheDiscovery) {
    struct Case {
        const char* name;
        std::function<void(Fixtures&)> make;
        const char* failureNames;
    };
    const std::vector<Case> cases = {
        {"a language folder that is a file",
         [](Fixtures& f) { ASSERT_TRUE(writeFileBytes(f.root() + QStringLiteral("/en"), "x")); },
         "cannot be listed: it is not a folder"},
        {"metadata that is not JSON",
         [](Fixtures& f) {
             // A good fixture stands beside the bad one to show that one bad file is enough:
             // discovery must not return the rest.
             f.add(QStringLiteral("en"), QStringLiteral("good_1"), QStringLiteral("chat"));
             f.writeRaw(QStringLiteral("en"), QStringLiteral("bad_1"), "{ not json");
         },
         "/en/bad_1/metadata.json cannot be read: not valid JSON"},
        {"metadata without its category",
         [](Fixtures& f) {
             f.writeRaw(QStringLiteral("en"), QStringLiteral("bad_2"), R"({"id": "bad_2", "language": "en"})");
         },
         "\"category\" is required"},
        {"a metadata.json that is a folder",
         [](Fixtures& f) {
             // A folder of the right name passes as present next to the audio, so the failure has
             // to come from the attempt to read it.
             ASSERT_TRUE(QDir().mkpath(f.root() + QStringLiteral("/en/odd/metadata.json")));
             ASSERT_TRUE(writeFileBytes(f.root() + QStringLiteral("/en/odd/audio.wav"), "RIFF"));
         },
         "/en/odd/metadata.json cannot be read"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that the bad files of one can't be found by the next.
        Fixtures fixtures;
        c.make(fixtures);
        try {
            BenchHarness::discoverFixtures(fixtures.config());
            // Reached only if nothing was thrown. It records the failure and lets the remaining
            // cases run; an exception of another type would leave the loop and fail the test.
            ADD_FAILURE() << c.name << ": discovery went through";
        } catch (const BenchFailure& failure) {
            EXPECT_TRUE(failure.rendering().contains(QString::fromUtf8(c.failureNames)))
                << c.name << ": " << failure.rendering().toStdString();
        }
    }
}

// MARK: - Combinations

BenchConfig::PostProcessingMatrix matrix(QList<bool> proofread, QList<bool> vocab, QList<bool> filler,
                                         QList<bool> postfix) {
    // Fills the four basic lists, in the order in which a Combo has its first four fields. The
    // lists for voice commands and numbers stay unset until a test gives them values.
    BenchConfig::PostProcessingMatrix m;
    m.proofread = std::move(proofread);
    m.vocabularyCorrection = std::move(vocab);
    m.fillerStrip = std::move(filler);
    m.postfix = std::move(postfix);
    return m;
}

using Combo = BenchHarness::PostProcessingCombo;

TEST(BenchCombinations, ProductInOrderPerCategory) {
    BenchConfig config;
    // Two, one, two and one choices make 2 * 1 * 2 * 1 = 4 combinations, with the later lists
    // changing fastest: filler off and on without proofreading, then the same again with it.
    config.postProcessing = matrix({false, true}, {true}, {false, true}, {true});
    // The entries have the same type as the matrix that holds them, so they are kept behind a
    // pointer.
    auto categories = std::make_shared<std::map<QString, BenchConfig::PostProcessingMatrix>>();
    // A value listed twice gives the same combination twice. Repeats are not folded, so a run can
    // measure one combination several times.
    categories->emplace(QStringLiteral("short"), matrix({true}, {false}, {false}, {false, false}));
    // One empty list makes the product zero, so fixtures of this category are not run at all.
    categories->emplace(QStringLiteral("none"), matrix({true}, {}, {false}, {false}));
    BenchConfig::PostProcessingMatrix withSteps = matrix({false}, {false}, {true}, {true});
    // Two values here and one for numbers double the single basic combination. They fill the fifth
    // and sixth fields of the Combo; for the other categories those fields stay unset.
    withSteps.voiceCommands = QList<bool>{false, true};
    withSteps.normalizeNumbers = QList<bool>{true};
    categories->emplace(QStringLiteral("steps"), withSteps);
    config.postProcessing.perCategory = categories;

    struct Case {
        const char* category;
        QList<Combo> expected;
    };
    const std::vector<Case> cases = {
        {"email",
         {{false, true, false, true}, {false, true, true, true}, {true, true, false, true}, {true, true, true, true}}},
        // The per-category lists replace the top-level ones; repeats stay.
        {"short", {{true, false, false, false}, {true, false, false, false}}},
        {"none", {}},
        {"steps", {{false, false, true, true, false, true}, {false, false, true, true, true, true}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BenchHarness::postProcessingCombos(config, QString::fromLatin1(c.category)), c.expected)
            << c.category;
}

// MARK: - The chain

class BenchChain : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        // These are fallback values, which apply until a test stores its own with setBool, as the
        // casing checks do.
        defaults().registerDefaults(
            {{QStringLiteral("rawCasingFixEnabled"), true}, {QStringLiteral("fragmentBoundaryEnabled"), true}});
        // The chain looks at the selected engine: with the Parakeet one it leaves the vocabulary
        // to the engine. This choice keeps the corrector in play for the tests.
        defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("apple_speech_analyzer"));
        config.postProcessing = matrix({false}, {false}, {false}, {false});
        // Three situations in one table: "en" has an entry, "de" has an empty list, and "fr" is
        // missing altogether.
        config.vocabulary = std::map<QString, std::map<QString, QString>>{
            {QStringLiteral("en"), {{QStringLiteral("mur mela"), QStringLiteral("Murmela")}}},
            {QStringLiteral("de"), {}}};
    }

    // Runs the coroutine to its end while the event loop turns. The fixture's `config` is read at
    // the call, so a test changes it first and then calls this.
    BenchHarness::ChainOutcome chain(BenchHarness& harness, const QString& raw, const Combo& combo,
                                     const QString& language = QStringLiteral("en")) {
        return QCoro::waitFor(harness.applyPostProcessing(raw, combo, language, config));
    }

    BenchConfig config;
};

TEST_F(BenchChain, DeterministicStepsPerCombination) {
    // No proofreader is given, as no combination here asks for one. The voice commands come from a
    // fixed list instead of the user's own, so the results don't depend on a settings file.
    BenchHarness harness(BenchHarness::Services{std::nullopt, [] {
                                                    return QList<ActiveVoiceCommand>{{QStringLiteral("new line"),
                                                                                      QStringLiteral("\n"),
                                                                                      VoiceCommandCategory::lineBreak}};
                                                }});
    struct Case {
        const char* name;
        const char* raw;
        // The fields are proofread, vocabulary, filler, postfix, voice commands and numbers, in
        // that order. Those left out keep their defaults.
        Combo combo;
        const char* language;
        const char* expected;
    };
    // The rows also fix the order of the steps. In "ask mur new line mela" the command becomes a
    // line break first, so the corrector no longer sees "mur mela" in one piece. "twenty five
    // euros" becomes "€25" before the sentence end is added after it. A lower-case start is kept
    // as a possible continuation, while the word after a full stop gets its capital; once a filler
    // has been removed, the start is in upper case as well.
    const std::vector<Case> cases = {
        {"nothing on: casing of a lower-case start keeps it",
         "hello there. how are you",
         {},
         "en",
         "hello there. How are you"},
        {"a capital start stays capital", "Hello there", {false, false, false, true}, "en", "Hello there. "},
        {"a digit start capitalises; blanks stay", " 3 apples. more", {}, "en", " 3 apples. More"},
        {"fillers go", "we meet uh tomorrow", {false, false, true, false}, "en", "We meet tomorrow"},
        {"vocabulary of the language",
         "ask mur mela about it",
         {false, true, false, false},
         "en",
         "ask Murmela about it"},
        {"no vocabulary for the language changes nothing",
         "ask mur mela about it",
         {false, true, false, false},
         "fr",
         "ask mur mela about it"},
        {"an empty vocabulary changes nothing",
         "ask mur mela about it",
         {false, true, false, false},
         "de",
         "ask mur mela about it"},
        {"postfix after an exclamation mark is a space", "Stop!", {false, false, false, true}, "en", "Stop! "},
        {"postfix on blanks leaves them", "   ", {false, false, false, true}, "en", "   "},
        {"French spacing", "Vraiment? oui", {}, "fr", "Vraiment ? Oui"},
        {"voice commands", "first new line second", {false, false, false, false, true}, "en", "first\nSecond"},
        {"voice commands listed off",
         "first new line second",
         {false, false, false, false, false},
         "en",
         "first new line second"},
        // The dictation's own clean-up: stutters and the recognisers' tokens go too.
        {"the filler step is the whole clean-up", "We we meet <unk> tomorrow", {false, false, true, false}, "en",
         "We meet tomorrow"},
        {"the vocabulary stays within a line", "ask mur new line mela", {false, true, false, false, true}, "en",
         "ask mur\nMela"},
        {"numbers normalised before the sentence end",
         "I owe you twenty five euros",
         {false, false, false, true, std::nullopt, true},
         "en",
         "I owe you \u20ac25. "},
    };
    for (const Case& c : cases) {
        const BenchHarness::ChainOutcome outcome =
            chain(harness, QString::fromUtf8(c.raw), c.combo, QString::fromUtf8(c.language));
        EXPECT_EQ(outcome.text, QString::fromUtf8(c.expected)) << c.name;
        EXPECT_FALSE(outcome.error) << c.name;
    }

    // The Parakeet engine boosts its own vocabulary: the corrector stays out.
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
    EXPECT_EQ(chain(harness, QStringLiteral("ask mur mela"), {false, true, false, false}).text,
              QStringLiteral("ask mur mela"));
    EXPECT_EQ(chain(harness, QStringLiteral("ask mur mela"), {false, false, false, false}).text,
              QStringLiteral("ask mur mela"));

    // Casing follows the two flags, never the combination.
    defaults().setBool(QStringLiteral("fragmentBoundaryEnabled"), false);
    // With the fragment rule off, a lower-case start no longer counts as a continuation and gets
    // its capital.
    EXPECT_EQ(chain(harness, QStringLiteral("hello there"), {}).text, QStringLiteral("Hello there"));
    // Both flags are off from here on, so even the word after the full stop stays as it was.
    defaults().setBool(QStringLiteral("rawCasingFixEnabled"), false);
    EXPECT_EQ(chain(harness, QStringLiteral("hello there. you"), {false, false, false, false}).text,
              QStringLiteral("hello there. you"));
}

TEST_F(BenchChain, ProofreadingUnavailableScriptedOrFailing) {
    // The text service: the system model (the local one here) not on disk,
    // and no local model on disk when the configuration names it.
    struct Unavailable {
        // The engine named in the configuration, or nullopt for none, and the reason expected in
        // the log. No name and "appleIntelligence" must give the same reason.
        std::optional<QString> engineSetting;
        QString reason;
    };
    for (const Unavailable& u : {
             Unavailable{std::nullopt, *TextProcessingService::unavailabilityMessage()},
             Unavailable{QStringLiteral("appleIntelligence"), *TextProcessingService::unavailabilityMessage()},
             Unavailable{QStringLiteral("mlxGemma4"),
                         QStringLiteral("the local model Gemma 4 E2B (~3.4 GB) is not on this computer (download it in "
                                        "Settings first)")},
         }) {
        BenchLog log;
        // A new harness for each engine, because the reason is logged once per harness and a
        // shared one would stay silent for the second.
        BenchHarness harness;
        config.proofreadEngine = u.engineSetting;
        // In the first combination the other basic steps are on too. The raw text must still come
        // back with its "um", without correction or postfix: when proofreading can't be done, none
        // of the steps may show in the result. Two runs must also give just one log line.
        for (const Combo& combo : {Combo{true, true, true, true}, Combo{true, false, false, false}}) {
            const BenchHarness::ChainOutcome outcome = chain(harness, QStringLiteral("um ask mur mela"), combo);
            EXPECT_EQ(outcome.text, QStringLiteral("um ask mur mela")) << "the raw transcript";
            EXPECT_EQ(outcome.error, QStringLiteral("proofreadUnavailable"));
        }
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral("[Bench] proofread skipped: ") + u.reason}) << "said once";
    }
    EXPECT_FALSE(QFileInfo::exists(MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b))) << "nothing downloaded";
    config.proofreadEngine.reset();

    // A proofreading service (the on-device model cannot run here: a
    // scripted one stands in for it).
    struct Call {
        QString text;
        QString language;
        std::optional<RewriteEngineChoice> engine;
    };
    std::vector<Call> calls;
    // Captured by reference by the proofreader below, so setting it later makes the same harness
    // fail.
    bool fail = false;
    BenchHarness::Proofreader proofreader;
    std::vector<std::optional<RewriteEngineChoice>> asked;
    // An empty optional means that there is no reason against proofreading, so the service counts
    // as available. The engine asked about is noted, to compare it with the one used.
    proofreader.unavailableReason = [&asked](std::optional<RewriteEngineChoice> engine) {
        asked.push_back(engine);
        return std::optional<QString>();
    };
    // The text, language and engine come by value because a coroutine keeps its own copies of such
    // parameters; references could outlive what they point to once it is suspended. The captured
    // variables belong to the test and live longer than the harness.
    proofreader.proofread = [&](QString text, QString language,
                                std::optional<RewriteEngineChoice> engine) -> QCoro::Task<QString> {
        calls.push_back({text, language, engine});
        // Thrown inside a coroutine, the exception is kept in the task and comes out where the
        // harness awaits it.
        if (fail) throw std::runtime_error("the model stopped");
        co_return QStringLiteral("Ask Murmela");
    };
    BenchHarness harness(BenchHarness::Services{proofreader, {}});
    struct Case {
        const char* name;
        std::optional<QString> engineSetting;
        Combo combo;
        std::optional<RewriteEngineChoice> engine;
        const char* modelInput;
        const char* expected;
    };
    // In the first row "uh" is gone before the model sees the text, and the postfix is added to
    // the model's answer. An engine name has to match exactly: with another letter case it counts
    // as none, so the service gets nullopt.
    const std::vector<Case> cases = {
        // Fillers go before the model sees the text (the stripper tidies the start).
        {"postfix after the proofread, no casing",
         std::nullopt,
         {true, false, true, true},
         std::nullopt,
         "We ask mur mela",
         "Ask Murmela. "},
        {"the Gemma engine by its stored name",
         QStringLiteral("mlxGemma4"),
         {true, false, false, false},
         RewriteEngineChoice::mlxGemma4,
         "we uh ask mur mela",
         "Ask Murmela"},
        {"the on-device model",
         QStringLiteral("appleIntelligence"),
         {true, false, false, false},
         RewriteEngineChoice::appleIntelligence,
         "we uh ask mur mela",
         "Ask Murmela"},
        {"another letter case names no engine",
         QStringLiteral("MLXGemma4"),
         {true, false, false, false},
         std::nullopt,
         "we uh ask mur mela",
         "Ask Murmela"},
    };
    for (const Case& c : cases) {
        // The calls start afresh in each round so that their number can be checked. `asked` keeps
        // growing, which is why its last entry is compared.
        calls.clear();
        config.proofreadEngine = c.engineSetting;
        const BenchHarness::ChainOutcome outcome = chain(harness, QStringLiteral("we uh ask mur mela"), c.combo);
        EXPECT_EQ(outcome.text, QString::fromUtf8(c.expected)) << c.name;
        EXPECT_FALSE(outcome.error) << c.name;
        // Makes sure that calls[0] exists before it is read, and that the model was asked once and
        // not again.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].text, QString::fromUtf8(c.modelInput)) << c.name;
        EXPECT_EQ(calls[0].language, QStringLiteral("en"));
        EXPECT_EQ(calls[0].engine, c.engine) << c.name;
        EXPECT_EQ(asked.back(), c.engine) << c.name;
    }

    // The steps before the model had already changed the text when it failed. The raw transcript
    // must come back all the same, with the exception's text as the error.
    fail = true;
    const BenchHarness::ChainOutcome failed =
        chain(harness, QStringLiteral("we uh ask mur mela"), {true, true, true, true});
    EXPECT_EQ(failed.text, QStringLiteral("we uh ask mur mela"));
    EXPECT_EQ(failed.error, QStringLiteral("the model stopped"));
}

// The default proofreader over the local Gemma model once it is on disk:
// the generated model, downloaded from a hub on 127.0.0.1 beforehand, answers
// its planted proofread.
TEST_F(BenchChain, ProofreadsOnTheLocalModelOnceItIsOnDisk) {
    // Loads the model once through the hub, drops it from memory, and then proofreads through a
    // harness with default services. That run has to find the files on disk.
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    const QDir root(gemma_fixture::modelFolder());
    for (const QString& file : gemma_fixture::modelFiles())
        hub.addFile(file, readFileBytes(root.filePath(file)), file.startsWith(QLatin1String("onnx/")));
    hub.setCommit(QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
    // Set by the coroutine at its end. If loading throws, it stays false and the wait below runs
    // out.
    bool loaded = false;
    // The pointer is a parameter and not a capture: the lambda object is gone at the end of this
    // statement, while the coroutine runs on and keeps a copy of its parameters. The returned task
    // is dropped, which with QCoro does not stop the coroutine.
    [](bool* done) -> QCoro::Task<> {
        QCoro::Task<> loading = MLXLLMEngine::shared().load(MLXModelChoice::gemma4_e2b);
        co_await loading;
        *done = true;
    }(&loaded);
    ASSERT_TRUE(waitUntil([&] { return loaded; }, 60000));
    // Without this the model would still be in memory, and the chain would not have to load it
    // from disk.
    MLXLLMEngine::shared().unload();
    // Counted after the download, so any request made by the benchmark itself shows as a
    // difference at the end.
    const int requests = hub.requests().size();

    BenchLog log;
    BenchHarness harness;
    config.proofreadEngine = QStringLiteral("mlxGemma4");
    const BenchHarness::ChainOutcome outcome =
        chain(harness, QString::fromUtf8(gemma_fixture::kProofreadDictation), {true, false, false, false});
    EXPECT_FALSE(outcome.error) << outcome.error.value_or(QString()).toStdString();
    EXPECT_EQ(outcome.text, QString::fromUtf8(gemma_fixture::kProofreadAnswer));
    // An unavailable proofreader would have logged why it was skipped, so an empty log shows that
    // the model was really used.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(hub.requests().size(), requests) << "loaded from disk";
}

TEST_F(BenchChain, AStepThatThrowsIsAnErrorNotACleanRun) {
    // The source of the voice commands throws when the chain asks for them, which it does because
    // the fifth field of the combination below is on.
    BenchHarness harness(BenchHarness::Services{std::nullopt, []() -> QList<ActiveVoiceCommand> {
                                                    throw std::runtime_error("UserVoiceCommands.json is unreadable");
                                                }});
    const BenchHarness::ChainOutcome outcome =
        chain(harness, QStringLiteral("um first new line"), {false, false, true, true, true});
    // Filler and postfix are on as well, yet the raw text comes back whole: a half-processed
    // transcript must not pass for a result. The error names the step that failed before the
    // exception's own text.
    EXPECT_EQ(outcome.text, QStringLiteral("um first new line"));
    EXPECT_EQ(outcome.error, QStringLiteral("voice commands failed: UserVoiceCommands.json is unreadable"));
}

}  // namespace
