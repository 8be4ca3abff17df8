/*
 * Runs the engine settings manager over a settings file in a temporary directory and checks how it
 * loads stored choices, writes changes back and settles on the engine in effect. A test usually
 * plants strings in the file, makes a manager with scripted runtimes, awaits a refresh, and
 * compares the getters, the file, the log and the printed lines. The constructor loads the
 * choices, while the list of available engines stays empty until a refresh has finished, so the
 * order of these steps matters. The store is borrowed by the manager and must outlive it. The last
 * test leaves the scripted setup and uses the shared instance with the standard defaults.
 */
#include "settings/engine_settings_manager.h"
#include "engines/scripted_whisper_runtime.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QFile>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorofuture.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The keys are spelled out here instead of being taken from the manager, so renaming one there
// fails these tests, where users would lose their stored choice.
const QString engineKey = QStringLiteral("selectedTranscriptionEngine");
const QString rewriteKey = QStringLiteral("selectedRewriteEngine");
const QString mlxKey = QStringLiteral("selectedMLXModel");
const QString whisperKey = QStringLiteral("selectedWhisperModel");
const QString languageKey = QStringLiteral("selectedTranscriptionLanguage");
const QString fallbackKey = QStringLiteral("whisperFallbackEnabled");

// A system with the runtimes a test says it has. With a gate set, listing the
// platform recogniser's locales waits until the test opens it.
class ScriptedRuntimes : public EngineRuntimeAvailability {
public:
    bool platformSpeech = false;
    // Can be empty while platformSpeech is true: a recogniser without any model, which the manager
    // reports differently from no recogniser at all.
    QStringList speechLocales;
    bool qwen3 = false;
    // Empty means the listing finishes without suspending, so a refresh needs a gate only when a
    // test wants to act in the middle of it.
    std::optional<QFuture<void>> gate;

    bool platformSpeechPresent() const override { return platformSpeech; }
    QCoro::Task<QStringList> platformSpeechLocales() const override {
        // The locales are read from this object after the wait, so the object has to stay alive
        // while the gate is closed; the manager's shared pointer sees to that.
        if (gate) co_await *gate;
        co_return speechLocales;
    }
    bool qwen3RuntimePresent() const override { return qwen3; }
    // The Whisper and Parakeet runtimes are there.
    std::shared_ptr<WhisperRuntime> whisperRuntime() const override { return whisper; }
    bool parakeetRuntimePresent() const override { return true; }

    // Made once per object, so repeated calls hand out the same runtime.
    std::shared_ptr<WhisperRuntime> whisper = std::make_shared<whispertest::ScriptedWhisperRuntime>();
};

// Like the systems the engine kinds were first offered on: Qwen3 only, or
// everything with a recogniser for the given locales (Whisper and Parakeet
// runtimes in both).
std::shared_ptr<ScriptedRuntimes> qwen3Only() {
    // platformSpeech stays false, which the manager reports as osTooOld. This is also what make()
    // uses when a test names no runtimes.
    auto r = std::make_shared<ScriptedRuntimes>();
    r->qwen3 = true;
    return r;
}
// Turns on Qwen3 as well; a test that needs it absent has to switch it off afterwards.
std::shared_ptr<ScriptedRuntimes> withSpeech(QStringList locales) {
    auto r = std::make_shared<ScriptedRuntimes>();
    r->platformSpeech = true;
    r->qwen3 = true;
    r->speechLocales = std::move(locales);
    return r;
}

// Gives the raw values as one string, so a single comparison covers both the engines and their
// order.
QString names(const QList<EngineType>& engines) {
    QStringList out;
    for (EngineType e : engines) out << rawValue(e);
    return out.join(QLatin1Char(','));
}

// Members are destroyed in reverse order: the store goes before the temporary directory its file
// lives in. Managers are locals of the tests and so are gone before either, which the raw pointer
// they hold requires.
class EngineSettingsManagerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<UserDefaults> defaults;
    SystemLogCapture log;
    ConsoleCapture console;

    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works with a path in a
        // directory that could not be made.
        ASSERT_TRUE(dir.isValid());
        // Must come before a manager prints anything, since the expected lines contain display
        // names, some of them translated.
        L10n::setLanguage(QStringLiteral("en"));
        path = dir.filePath(QStringLiteral("settings.json"));
        defaults = std::make_unique<UserDefaults>(path);
    }

    // Loading happens in the constructor, so whatever a test wants found at launch must be in the
    // store before this call. The manager gets a plain pointer to the store, which must not be
    // replaced while that manager lives.
    std::unique_ptr<EngineSettingsManager> make(std::shared_ptr<const EngineRuntimeAvailability> runtimes = nullptr) {
        return std::make_unique<EngineSettingsManager>(runtimes ? runtimes : qwen3Only(), defaults.get());
    }

    // The settings file as another process would read it.
    QJsonObject stored() {
        // Writes may not have reached the disk yet. Without this the file could lag behind what
        // the getters of the store report.
        defaults->synchronize();
        return QJsonDocument::fromJson(readFileBytes(path)).object();
    }

    // Limited to the manager's own category, so lines logged by other parts cannot upset the exact
    // comparisons.
    QStringList logLines() const { return log.messages(QStringLiteral("EngineSettings")); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TEST_F(EngineSettingsManagerTest, FirstLaunchWritesOnlyTheFallbackSwitch) {
    auto manager = make(qwen3Only());
    // No selection means automatic mode. The engine in effect, checked below, is still a real one:
    // Parakeet serves as the last resort even while the list of available engines is empty.
    EXPECT_EQ(manager->selectedEngine(), std::nullopt);
    EXPECT_EQ(manager->selectedRewriteEngine(), RewriteEngineChoice::mlxGemma4);
    EXPECT_EQ(manager->selectedMLXModel(), MLXModelChoice::gemma4_e2b);
    EXPECT_EQ(manager->selectedWhisperModel(), WhisperModelVariant::distilLargeV3);
    EXPECT_EQ(manager->selectedTranscriptionLanguage(), TranscriptionLanguage::auto_);
    EXPECT_TRUE(manager->whisperFallbackEnabled());
    EXPECT_TRUE(manager->availableEngines().isEmpty());
    // The same value before and after the refresh, for two reasons: at first nothing has been
    // checked, later the recogniser is known to be absent.
    EXPECT_EQ(manager->appleSpeechAvailability(), AppleSpeechAvailability::osTooOld);
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->effectiveEngine(), EngineType::fluidAudio);

    const QJsonObject file = stored();
    // Initial values of the other settings are not written, so only a choice that was really made
    // ends up in the file. The fallback switch is the exception.
    EXPECT_EQ(file.keys(), QStringList{fallbackKey});
    EXPECT_EQ(file.value(fallbackKey), QJsonValue(true));
    EXPECT_EQ(logLines(), QStringList{QStringLiteral("Loaded whisper fallback: true")});
    EXPECT_TRUE(console.lines().isEmpty());

    // The engines come in a fixed order, and the platform recogniser is left out because it is
    // absent here.
    QCoro::waitFor(manager->refreshAvailableEngines());
    EXPECT_EQ(names(manager->availableEngines()), QStringLiteral("qwen3,whisperkit,fluidaudio"));
    EXPECT_EQ(manager->appleSpeechAvailability(), AppleSpeechAvailability::osTooOld);
    EXPECT_EQ(manager->effectiveEngine(), EngineType::fluidAudio);
    EXPECT_TRUE(log.contains(QStringLiteral("Available engines: [\"qwen3\", \"whisperkit\", \"fluidaudio\"]")));
    // Finding out what is available writes nothing, so looking at engines cannot turn automatic
    // mode into a stored choice.
    EXPECT_EQ(stored().keys(), QStringList{fallbackKey});
}

TEST_F(EngineSettingsManagerTest, StoredEngineIsLoadedAndWrittenBack) {
    defaults->setString(engineKey, QStringLiteral("whisperkit"));
    auto manager = make();
    EXPECT_EQ(manager->selectedEngine(), EngineType::whisperKit);
    // Loading goes through the same change handling as a user's choice: the value is written again
    // and the printed line speaks of a user's change, although nobody made one.
    EXPECT_EQ(stored().value(engineKey), QJsonValue(QStringLiteral("whisperkit")));
    const QStringList lines = logLines();
    // indexOf() gives -1 for a line that is not there. The check that saved is at least 0 is
    // needed, because any found loaded line would also be greater than -1.
    const qsizetype saved = lines.indexOf(QStringLiteral("Saved engine selection: whisperkit"));
    const qsizetype loaded = lines.indexOf(QStringLiteral("Loaded engine selection: whisperkit"));
    ASSERT_GE(saved, 0);
    EXPECT_GT(loaded, saved);
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("[DEBUG] EngineSettings: User changed engine to Whisper")});
}

TEST_F(EngineSettingsManagerTest, StoredChoicesAtLaunch) {
    // What a stored string does at launch: parsed exactly, written back with
    // its lines when it differs from the initial value, ignored when unknown.
    struct Case {
        const char* name;
        QString key;
        QVariant value;
        // A predicate instead of an expected value, because the settings have different types.
        std::function<bool(const EngineSettingsManager&)> holds;
        QStringList logs;     // this case's lines, in order, among the manager's
        QStringList printed;  // every printed line
    };
    // Three outcomes are told apart. "small" differs from the initial variant, so it is saved,
    // printed and then logged as loaded. "distil-large-v3" equals it, so only the loaded line
    // appears. "distilLargeV3" is not a known raw value and leaves no line at all. The fallback
    // switch is logged but never printed.
    const std::vector<Case> cases = {
        {"whisper variant", whisperKey, QStringLiteral("small"),
         [](const auto& m) { return m.selectedWhisperModel() == WhisperModelVariant::small; },
         {QStringLiteral("Saved WhisperKit model: small"), QStringLiteral("Loaded WhisperKit model: small")},
         {QStringLiteral("[DEBUG] EngineSettings: WhisperKit model changed to Small")}},
        {"whisper variant equal to the initial one", whisperKey, QStringLiteral("distil-large-v3"),
         [](const auto& m) { return m.selectedWhisperModel() == WhisperModelVariant::distilLargeV3; },
         {QStringLiteral("Loaded WhisperKit model: distil-large-v3")}, {}},
        {"unknown whisper variant", whisperKey, QStringLiteral("distilLargeV3"),
         [](const auto& m) { return m.selectedWhisperModel() == WhisperModelVariant::distilLargeV3; }, {}, {}},
        {"language", languageKey, QStringLiteral("fr"),
         [](const auto& m) { return m.selectedTranscriptionLanguage() == TranscriptionLanguage::french; },
         {QStringLiteral("Saved transcription language: fr"), QStringLiteral("Loaded transcription language: fr")},
         {QStringLiteral("[DEBUG] EngineSettings: Transcription language changed to Français")}},
        {"language auto", languageKey, QStringLiteral("auto"),
         [](const auto& m) { return m.selectedTranscriptionLanguage() == TranscriptionLanguage::auto_; },
         {QStringLiteral("Loaded transcription language: auto")}, {}},
        {"upper-case language code", languageKey, QStringLiteral("FR"),
         [](const auto& m) { return m.selectedTranscriptionLanguage() == TranscriptionLanguage::auto_; }, {}, {}},
        {"fallback off", fallbackKey, false, [](const auto& m) { return !m.whisperFallbackEnabled(); },
         {QStringLiteral("Whisper fallback toggle: false"), QStringLiteral("Loaded whisper fallback: false")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file goes first, so that the new store starts empty. The manager of the previous
        // round is already destroyed by then and does not see its store replaced.
        QFile::remove(path);
        defaults = std::make_unique<UserDefaults>(path);
        defaults->setValue(c.key, c.value);
        // Cleared after planting the value and before making the manager, so the captures hold
        // only what the launch itself reports.
        log.clear();
        console.clear();

        auto manager = make();
        EXPECT_TRUE(c.holds(*manager));
        // Whatever was stored stays stored as it was.
        EXPECT_EQ(stored().value(c.key).toVariant(), c.value);
        // The fallback switch is loaded at every launch, with a line of its own. It is dropped
        // unless the case is about that switch: for "small" the manager logs three lines and two
        // are compared.
        QStringList ours;
        for (const QString& line : logLines())
            if (!line.startsWith(QLatin1String("Loaded whisper fallback")) || c.key == fallbackKey) ours << line;
        EXPECT_EQ(ours, c.logs);
        EXPECT_EQ(console.lines(), c.printed);
    }
}

TEST_F(EngineSettingsManagerTest, StrayEngineStringIsLeftAlone) {
    // Differs from the valid "whisperkit" only in case, which is enough to make it unknown.
    defaults->setString(engineKey, QStringLiteral("WhisperKit"));
    auto manager = make();
    EXPECT_EQ(manager->selectedEngine(), std::nullopt);
    // The manager holds no selection and reads none, so nothing changes and the string survives.
    // Over a real selection the same kind of string is removed, as a later test shows.
    QCoro::waitFor(manager->refreshAvailableEngines());
    EXPECT_EQ(manager->selectedEngine(), std::nullopt);
    EXPECT_EQ(defaults->stringForKey(engineKey), QStringLiteral("WhisperKit"));
    EXPECT_FALSE(log.contains(QStringLiteral("No saved engine selection, using auto")));
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST_F(EngineSettingsManagerTest, RewriteEngineStartsAsGemmaAtEveryLaunch) {
    // A valid value, yet it does not survive the launch: the choice is put back to Gemma both in
    // the manager and in the store.
    defaults->setString(rewriteKey, QStringLiteral("appleIntelligence"));
    {
        auto manager = make();
        EXPECT_EQ(manager->selectedRewriteEngine(), RewriteEngineChoice::mlxGemma4);
        EXPECT_EQ(defaults->stringForKey(rewriteKey), QStringLiteral("mlxGemma4"));
        // Putting the choice back happens silently; only the setter call that follows prints a
        // line.
        EXPECT_TRUE(console.lines().isEmpty());

        // The choice holds for the running manager and is stored, but the next launch undoes it
        // again.
        manager->setSelectedRewriteEngine(RewriteEngineChoice::appleIntelligence);
        EXPECT_EQ(defaults->stringForKey(rewriteKey), QStringLiteral("appleIntelligence"));
        EXPECT_EQ(console.lines(),
                  QStringList{QStringLiteral("[DEBUG] EngineSettings: Rewrite engine changed to On-device language model")});
    }
    auto relaunched = make();
    EXPECT_EQ(relaunched->selectedRewriteEngine(), RewriteEngineChoice::mlxGemma4);
    EXPECT_EQ(defaults->stringForKey(rewriteKey), QStringLiteral("mlxGemma4"));

    // Anything else stored is not touched.
    defaults->setString(rewriteKey, QStringLiteral("AppleIntelligence"));
    // The temporary manager is destroyed at once; only what its constructor does to the store
    // matters here.
    make();
    EXPECT_EQ(defaults->stringForKey(rewriteKey), QStringLiteral("AppleIntelligence"));
}

TEST_F(EngineSettingsManagerTest, OnlyTheExactLargerModelValueSelectsIt) {
    struct Case {
        // Empty stands for a key that is not stored, which is different from a stored string that
        // matches nothing.
        std::optional<QString> stored;
        MLXModelChoice expected;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("gemma4_e4b"), MLXModelChoice::gemma4_e4b},
        {QStringLiteral("GEMMA4_E4B"), MLXModelChoice::gemma4_e2b},
        {QStringLiteral("Gemma4_e4b"), MLXModelChoice::gemma4_e2b},
        {QStringLiteral("gemma4_e2b"), MLXModelChoice::gemma4_e2b},
        {std::nullopt, MLXModelChoice::gemma4_e2b},
    };
    for (const auto& c : cases) {
        const QString label = c.stored.value_or(QStringLiteral("(none)"));
        if (c.stored)
            defaults->setString(mlxKey, *c.stored);
        else
            defaults->removeObject(mlxKey);
        auto manager = make();
        // Both upper-case spellings end up with the smaller model, just like no value at all.
        EXPECT_EQ(manager->selectedMLXModel(), c.expected) << qPrintable(label);
        // Launching does not tidy up: an unknown string stays, and a key that was absent is still
        // absent.
        EXPECT_EQ(defaults->stringForKey(mlxKey), c.stored) << qPrintable(label);
    }
}

TEST_F(EngineSettingsManagerTest, FallbackSwitchKeepsFalseAndComesBackTrue) {
    defaults->setBool(fallbackKey, false);
    EXPECT_FALSE(make()->whisperFallbackEnabled());
    // Comparing the optional with false also fails when the key is absent, so this tells a stored
    // false from no value.
    EXPECT_EQ(defaults->booleanIfPresent(fallbackKey), false);

    // An absent switch counts as on, and the launch writes that true, so after the first launch
    // the key is there.
    defaults->removeObject(fallbackKey);
    EXPECT_TRUE(make()->whisperFallbackEnabled());
    EXPECT_EQ(defaults->booleanIfPresent(fallbackKey), true);
}

// ---------------------------------------------------------------------------
// Change handling

TEST_F(EngineSettingsManagerTest, EveryChangeIsWrittenAndReported) {
    struct Case {
        const char* name;
        std::function<void(EngineSettingsManager&)> change;
        QString key;
        // The type of the variant matters too: the fallback switch must be stored as a JSON
        // boolean, not as text.
        QVariant written;  // invalid: the key is removed
        QString printed;   // empty: nothing printed
        QString logged;    // empty: nothing logged
    };
    // The cases run in order on one manager and build on each other: going back to automatic is a
    // change only because the case before chose Qwen3, and the same holds for the rewrite engine.
    // Without a refresh, automatic mode is named after Parakeet. The rewrite engine and the local
    // model print but do not log; the fallback switch logs but does not print.
    const std::vector<Case> cases = {
        {"engine", [](auto& m) { m.setSelectedEngine(EngineType::qwen3); }, engineKey, QStringLiteral("qwen3"),
         QStringLiteral("[DEBUG] EngineSettings: User changed engine to Qwen3"),
         QStringLiteral("Saved engine selection: qwen3")},
        {"engine back to automatic", [](auto& m) { m.setSelectedEngine(std::nullopt); }, engineKey, QVariant(),
         QStringLiteral("[DEBUG] EngineSettings: User changed engine to Auto (Parakeet)"),
         QStringLiteral("Cleared engine selection (auto mode)")},
        {"rewrite engine", [](auto& m) { m.setSelectedRewriteEngine(RewriteEngineChoice::appleIntelligence); },
         rewriteKey, QStringLiteral("appleIntelligence"),
         QStringLiteral("[DEBUG] EngineSettings: Rewrite engine changed to On-device language model"), QString()},
        {"rewrite engine back", [](auto& m) { m.setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4); }, rewriteKey,
         QStringLiteral("mlxGemma4"), QStringLiteral("[DEBUG] EngineSettings: Rewrite engine changed to Gemma 4 E2B (MLX)"),
         QString()},
        {"local model", [](auto& m) { m.setSelectedMLXModel(MLXModelChoice::gemma4_e4b); }, mlxKey,
         QStringLiteral("gemma4_e4b"),
         QStringLiteral("[DEBUG] EngineSettings: MLX model changed to ") + displayName(MLXModelChoice::gemma4_e4b),
         QString()},
        {"whisper variant", [](auto& m) { m.setSelectedWhisperModel(WhisperModelVariant::largeV3); }, whisperKey,
         QStringLiteral("large-v3"), QStringLiteral("[DEBUG] EngineSettings: WhisperKit model changed to Large v3"),
         QStringLiteral("Saved WhisperKit model: large-v3")},
        {"language", [](auto& m) { m.setSelectedTranscriptionLanguage(TranscriptionLanguage::german); }, languageKey,
         QStringLiteral("de"), QStringLiteral("[DEBUG] EngineSettings: Transcription language changed to Deutsch"),
         QStringLiteral("Saved transcription language: de")},
        {"fallback", [](auto& m) { m.setWhisperFallbackEnabled(false); }, fallbackKey, false, QString(),
         QStringLiteral("Whisper fallback toggle: false")},
    };
    auto manager = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the launch or the previous case reported, so that the exact comparisons below
        // see one change only.
        log.clear();
        console.clear();
        c.change(*manager);
        // An invalid variant means the key must be gone, since automatic mode is stored as the
        // absence of a choice, not as an empty string or null.
        if (c.written.isValid())
            EXPECT_EQ(stored().value(c.key).toVariant(), c.written);
        else
            EXPECT_FALSE(stored().contains(c.key));
        EXPECT_EQ(console.lines(), c.printed.isEmpty() ? QStringList() : QStringList{c.printed});
        EXPECT_EQ(logLines(), c.logged.isEmpty() ? QStringList() : QStringList{c.logged});
    }
}

TEST_F(EngineSettingsManagerTest, AssigningTheCurrentValueDoesNothing) {
    // Two settings are loaded with values other than the initial ones, so the assignments below
    // prove that setters compare with the current value and not with the initial one.
    defaults->setString(engineKey, QStringLiteral("whisperkit"));
    defaults->setString(languageKey, QStringLiteral("de"));
    auto manager = make();
    // Loading the two stored values has reported them already; those lines must go before silence
    // can be checked.
    log.clear();
    console.clear();
    int writes = 0;
    int notifications = 0;
    // Counts writes at the store itself, which also catches one that puts the same value back and
    // would not show in the file.
    QObject::connect(defaults.get(), &UserDefaults::changed, [&] { ++writes; });
    QObject::connect(manager.get(), &EngineSettingsManager::willChange, [&] { ++notifications; });

    manager->setSelectedEngine(EngineType::whisperKit);
    manager->setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
    manager->setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
    manager->setSelectedWhisperModel(WhisperModelVariant::distilLargeV3);
    manager->setSelectedTranscriptionLanguage(TranscriptionLanguage::german);
    manager->setWhisperFallbackEnabled(true);

    EXPECT_EQ(writes, 0);
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST_F(EngineSettingsManagerTest, ObserversHearBeforeAndAfterTheChange) {
    auto manager = make();
    QStringList events;
    QObject::connect(manager.get(), &EngineSettingsManager::willChange, [&] {
        // The getter still gives the old value at this point: the first event reads "will:auto"
        // although Parakeet is about to be selected.
        events << QStringLiteral("will:") + (manager->selectedEngine() ? rawValue(*manager->selectedEngine())
                                                                        : QStringLiteral("auto"));
    });
    QObject::connect(manager.get(), &EngineSettingsManager::selectedEngineChanged, [&] {
        // By now the value is stored and written.
        events << QStringLiteral("changed:") + rawValue(manager->selectedEngine().value()) + QLatin1Char('/') +
                      defaults->stringForKey(engineKey).value_or(QString());
    });
    // Connected to show that changing one setting does not announce another: "whisper" must not
    // turn up among the events.
    QObject::connect(manager.get(), &EngineSettingsManager::selectedWhisperModelChanged,
                     [&] { events << QStringLiteral("whisper"); });

    manager->setSelectedEngine(EngineType::fluidAudio);
    // The second event holds the getter's value before the slash and the stored one after it. If
    // the signal came before the write, the part after the slash would be empty.
    EXPECT_EQ(events, (QStringList{QStringLiteral("will:auto"), QStringLiteral("changed:fluidaudio/fluidaudio")}));
}

// ---------------------------------------------------------------------------
// Refresh and the engine in effect

TEST_F(EngineSettingsManagerTest, PlatformSpeechAvailability) {
    struct Case {
        const char* name;
        std::shared_ptr<ScriptedRuntimes> runtimes;
        // Empty means no stored language, so the manager stays on automatic detection and has to
        // resolve a real language before comparing it with the locales.
        std::optional<TranscriptionLanguage> language;
        AppleSpeechAvailability availability;
        EngineType automatic;
    };
    const QStringList enDe = {QStringLiteral("en_US"), QStringLiteral("de_DE")};
    // Being available needs a locale for the language: German with en_US and de_DE is served, with
    // en_US and fr_FR it is not. An empty list gives intelligenceDisabled and no recogniser gives
    // osTooOld. The automatic choice takes the platform engine only in the available cases and
    // Parakeet in the others.
    const std::vector<Case> cases = {
        {"serves the language", withSpeech(enDe), TranscriptionLanguage::german, AppleSpeechAvailability::available,
         EngineType::appleSpeechAnalyzer},
        {"other locales only", withSpeech({QStringLiteral("en_US"), QStringLiteral("fr_FR")}),
         TranscriptionLanguage::german, AppleSpeechAvailability::localeUnsupported(QStringLiteral("Deutsch")),
         EngineType::fluidAudio},
        // The tests' system locale ("C") names no language: "auto" is English.
        {"automatic language, English offered", withSpeech(enDe), std::nullopt, AppleSpeechAvailability::available,
         EngineType::appleSpeechAnalyzer},
        {"automatic language, system locale not offered", withSpeech({QStringLiteral("de_DE")}), std::nullopt,
         // The language named is the system's, not "Automatic detection".
         AppleSpeechAvailability::localeUnsupported(displayName(TranscriptionLanguage::english)), EngineType::fluidAudio},
        {"no locales at all", withSpeech({}), TranscriptionLanguage::english,
         AppleSpeechAvailability::intelligenceDisabled, EngineType::fluidAudio},
        {"no recogniser", qwen3Only(), TranscriptionLanguage::english, AppleSpeechAvailability::osTooOld,
         EngineType::fluidAudio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is shared by all cases, so the language of the case before has to be removed,
        // or an automatic case would run with it.
        if (c.language)
            defaults->setString(languageKey, rawValue(*c.language));
        else
            defaults->removeObject(languageKey);
        auto manager = make(c.runtimes);
        // Until this has finished, the manager would report the state from before any check,
        // whatever the scripted runtimes say.
        QCoro::waitFor(manager->refreshAvailableEngines());
        EXPECT_EQ(manager->appleSpeechAvailability(), c.availability) << qPrintable(
            manager->appleSpeechAvailability().description());
        EXPECT_EQ(manager->autoSelectedEngine(), c.automatic);
        EXPECT_EQ(manager->effectiveEngine(), c.automatic);  // nothing selected
    }
    // A display name equal to its key would mean that the text has no translation loaded.
    EXPECT_NE(displayName(TranscriptionLanguage::auto_), QStringLiteral("transcription.language.auto"));
}

TEST_F(EngineSettingsManagerTest, EffectiveEngineIsTheSelectionWhenAvailable) {
    defaults->setString(engineKey, QStringLiteral("whisperkit"));
    // A bare "en" without a region is enough to serve English.
    auto manager = make(withSpeech({QStringLiteral("en")}));
    // Until the first refresh nothing counts as available.
    EXPECT_EQ(manager->effectiveEngine(), EngineType::fluidAudio);
    // Written behind the manager's back after it was made; the refresh reads it again before
    // judging the platform engine.
    defaults->setString(languageKey, QStringLiteral("en"));
    QCoro::waitFor(manager->refreshAvailableEngines());
    // The user's selection wins although the platform engine could serve the language; clearing it
    // below lets the automatic choice take over.
    EXPECT_EQ(manager->effectiveEngine(), EngineType::whisperKit);
    manager->setSelectedEngine(std::nullopt);
    EXPECT_EQ(manager->effectiveEngine(), EngineType::appleSpeechAnalyzer);
    // The name in brackets is the engine automatic mode leads to at that moment, here the platform
    // one, where a manager without a refresh names Parakeet.
    EXPECT_EQ(console.lines().last(),
              QStringLiteral("[DEBUG] EngineSettings: User changed engine to Auto (On-device speech (PocketSphinx))"));
}

// The stored choice is the user's: an engine that cannot run here is used
// again as soon as it can, and the next launch still has it.
TEST_F(EngineSettingsManagerTest, RefreshKeepsTheStoredChoiceOfAnEngineThatCannotRun) {
    defaults->setString(engineKey, QStringLiteral("apple_speech_analyzer"));
    auto manager = make(qwen3Only());
    EXPECT_EQ(manager->selectedEngine(), EngineType::appleSpeechAnalyzer);
    // Loading the choice has printed that the engine was changed; that line must not be mistaken
    // for something the refresh did.
    log.clear();
    console.clear();

    QCoro::waitFor(manager->refreshAvailableEngines());
    EXPECT_EQ(manager->selectedEngine(), EngineType::appleSpeechAnalyzer);
    EXPECT_EQ(stored().value(engineKey).toString(), QStringLiteral("apple_speech_analyzer"));
    EXPECT_EQ(manager->effectiveEngine(), EngineType::fluidAudio) << "dictation falls back meanwhile";
    // Takes the full entries and not just their messages, because level, category and subsystem
    // are checked too.
    const auto lines = log.lines();
    const auto error = std::find_if(lines.begin(), lines.end(), [](const SystemLogger::Line& l) {
        return l.message ==
               QLatin1String("Selected engine apple_speech_analyzer not available on this system, dictating with "
                             "fluidaudio while it is not");
    });
    // Must stop the test here: the lines below dereference the iterator, which is not allowed for
    // end().
    ASSERT_NE(error, lines.end());
    EXPECT_EQ(error->level, SystemLogger::Level::Error);
    EXPECT_EQ(error->category, QStringLiteral("EngineSettings"));
    EXPECT_EQ(error->subsystem, QStringLiteral("com.talvo.app"));
    // Neither this line nor a printed one may appear, since the refresh falls back without
    // touching the selection.
    EXPECT_FALSE(log.contains(QStringLiteral("Cleared engine selection (auto mode)")));
    EXPECT_TRUE(console.lines().isEmpty()) << qPrintable(console.lines().join(QLatin1Char('\n')));

    // The next launch, on a system with the recogniser: the choice is used.
    defaults->setString(languageKey, QStringLiteral("en"));
    // Reads the same store through a second manager, so the choice it finds is the one the first
    // manager left in place.
    auto next = make(withSpeech({QStringLiteral("en_US")}));
    EXPECT_EQ(next->selectedEngine(), EngineType::appleSpeechAnalyzer);
    QCoro::waitFor(next->refreshAvailableEngines());
    EXPECT_EQ(next->effectiveEngine(), EngineType::appleSpeechAnalyzer);
}

// A French desktop with the US English model only: the recogniser runs, it
// has no model for French. The engine stays available and chosen (it still
// dictates English); the language is what it cannot serve.
TEST_F(EngineSettingsManagerTest, ALanguageWithoutAModelKeepsThePlatformEngineAvailableAndChosen) {
    defaults->setString(engineKey, QStringLiteral("apple_speech_analyzer"));
    defaults->setString(languageKey, QStringLiteral("fr"));
    auto manager = make(withSpeech({QStringLiteral("en_US")}));
    QCoro::waitFor(manager->refreshAvailableEngines());
    // Being in the list depends on the recogniser having some model, while
    // appleSpeechAvailability() below is about the chosen language. The two may disagree, as they
    // do here.
    EXPECT_TRUE(manager->availableEngines().contains(EngineType::appleSpeechAnalyzer));
    EXPECT_EQ(manager->selectedEngine(), EngineType::appleSpeechAnalyzer);
    EXPECT_EQ(stored().value(engineKey).toString(), QStringLiteral("apple_speech_analyzer"));
    // The language is named in its own tongue, which is why the text is decoded from UTF-8.
    EXPECT_EQ(manager->appleSpeechAvailability(), AppleSpeechAvailability::localeUnsupported(QString::fromUtf8("Français")));
    EXPECT_EQ(manager->effectiveEngine(), EngineType::appleSpeechAnalyzer);
    // The automatic choice takes the engine that serves the language.
    manager->setSelectedEngine(std::nullopt);
    // The same state gives a different engine once nothing is selected: an explicit choice only
    // needs to be in the list, the automatic one must also serve the language.
    EXPECT_EQ(manager->effectiveEngine(), EngineType::fluidAudio);

    // The language written elsewhere (as onboarding does) is read again.
    defaults->setString(languageKey, QStringLiteral("en"));
    QCoro::waitFor(manager->refreshAvailableEngines());
    EXPECT_EQ(manager->selectedTranscriptionLanguage(), TranscriptionLanguage::english);
    EXPECT_EQ(manager->appleSpeechAvailability(), AppleSpeechAvailability::available);
    // Nothing is selected at this point, so this is the automatic choice moving back to the
    // platform engine now that its model fits the language.
    EXPECT_EQ(manager->effectiveEngine(), EngineType::appleSpeechAnalyzer);
}

TEST_F(EngineSettingsManagerTest, RefreshPicksUpSelectionsWrittenElsewhere) {
    auto manager = make(qwen3Only());
    defaults->setString(engineKey, QStringLiteral("qwen3"));  // as onboarding does
    // The manager does not follow the store by itself in these tests; the refresh is the moment a
    // value written elsewhere is taken over.
    QCoro::waitFor(manager->refreshAvailableEngines());
    EXPECT_EQ(manager->selectedEngine(), EngineType::qwen3);
    EXPECT_EQ(manager->effectiveEngine(), EngineType::qwen3);
    EXPECT_TRUE(log.contains(QStringLiteral("Loaded engine selection: qwen3")));

    // An unreadable string over a real selection means automatic, and goes.
    defaults->setString(engineKey, QStringLiteral("Qwen3"));
    // The manager holds Qwen3 and finds no readable value, so the selection changes to none, and
    // handling that change removes the key. With no selection held there would be no change, and
    // the string would stay.
    QCoro::waitFor(manager->refreshAvailableEngines());
    EXPECT_EQ(manager->selectedEngine(), std::nullopt);
    EXPECT_FALSE(defaults->hasStoredValue(engineKey));
    EXPECT_TRUE(log.contains(QStringLiteral("No saved engine selection, using auto")));
}

TEST_F(EngineSettingsManagerTest, RefreshJudgesTheSelectionHeldWhenTheChecksReturn) {
    auto runtimes = withSpeech({QStringLiteral("en")});
    // Switched off so that the engine chosen during the checks turns out to be unavailable.
    runtimes->qwen3 = false;
    QPromise<void> gate;
    gate.start();
    // Has to be set before the refresh starts, as the listing looks for a gate just once, when it
    // begins.
    runtimes->gate = gate.future();
    defaults->setString(languageKey, QStringLiteral("en"));
    auto manager = make(runtimes);

    std::vector<bool> loading;
    // Records each change of the loading state, so a flicker between start and end would show as
    // extra entries.
    QObject::connect(manager.get(), &EngineSettingsManager::isLoadingChanged,
                     [&] { loading.push_back(manager->isLoading()); });
    // The task runs up to the closed gate and is kept in a variable so that its end can be polled;
    // waiting for it here would block, since the gate is opened further down.
    const QCoro::Task<> refresh = manager->refreshAvailableEngines();
    spinEventLoop(20);
    // Makes sure the refresh is really parked. Had it finished already, the choice below would
    // come too late to test anything.
    ASSERT_FALSE(refresh.isReady());
    EXPECT_TRUE(manager->isLoading());

    // Chosen while the checks are under way: Qwen3 turns out not to be there.
    manager->setSelectedEngine(EngineType::qwen3);
    // The listing resumes through the event loop and not necessarily inside this call, hence the
    // wait on the next line.
    gate.finish();
    ASSERT_TRUE(waitUntil([&] { return refresh.isReady(); }));

    EXPECT_EQ(names(manager->availableEngines()), QStringLiteral("apple_speech_analyzer,whisperkit,fluidaudio"));
    // The choice made during the checks is kept and judged: a refresh working with the selection
    // from its start would have found none and logged no complaint.
    EXPECT_EQ(manager->selectedEngine(), EngineType::qwen3);
    EXPECT_EQ(stored().value(engineKey).toString(), QStringLiteral("qwen3"));
    EXPECT_EQ(manager->effectiveEngine(), EngineType::appleSpeechAnalyzer);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Selected engine qwen3 not available on this system, dictating with apple_speech_analyzer while it is not")));
    EXPECT_FALSE(manager->isLoading());
    // Loading is announced once on and once off, with the end reached even though the selection
    // changed in between.
    EXPECT_EQ(loading, (std::vector<bool>{true, false}));
}

TEST_F(EngineSettingsManagerTest, SharedInstanceReadsTheStandardDefaults) {
    // Stored before shared() is called, so that an instance created by that call finds the engine
    // while loading.
    UserDefaults::standard().setString(engineKey, QStringLiteral("fluidaudio"));
    EngineSettingsManager& shared = EngineSettingsManager::shared();
    EXPECT_EQ(&shared, &EngineSettingsManager::shared());
    EXPECT_EQ(shared.selectedEngine(), EngineType::fluidAudio);
    // Here the real checks run instead of scripted ones, so the result depends on what the build
    // and the machine offer.
    QCoro::waitFor(shared.refreshAvailableEngines());
    // This system has the platform recogniser (PocketSphinx, US English only)
    // and the Qwen3, Whisper and Parakeet layers; the tests' automatic
    // language ("C") is English.
    EXPECT_EQ(names(shared.availableEngines()), QStringLiteral("apple_speech_analyzer,qwen3,whisperkit,fluidaudio"));
    // Only the kind is compared, as this value carries no language name to check.
    EXPECT_EQ(shared.appleSpeechAvailability().kind(), AppleSpeechAvailability::Kind::available);
}
