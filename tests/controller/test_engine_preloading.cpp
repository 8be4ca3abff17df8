// Loading engines ahead of need: the launch and onboarding preload, the
// preload that follows the engine selection, and the rules every engine
// initialisation keeps (one at a time, a replaced engine unloaded, another
// Whisper size is another engine).

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "controller/engine_lifecycle.h"
#include "settings/engine_settings_manager.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// Fixture that runs a real AppViewModel over fake devices and fake engines. The fakes share one
// `script`, which counts creations and sets the load delay, and `made` keeps them in creation
// order, so a test can still ask a replaced engine whether its model is loaded.
class PreloadTest : public ::testing::Test {
public:
    // Settings are reset and chosen before the view model is built, so it starts from a known
    // selection: the platform engine, in English. The launch test also calls this by hand to get a
    // fresh view model.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        EngineSettingsManager::shared().setSelectedEngine(EngineType::appleSpeechAnalyzer);
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = std::make_shared<FakeRecorder>();
        env.injector = std::make_shared<FakeInjector>();
        env.desktop = std::make_shared<FakeDesktop>();
        // Reads the member at each call, so a test can flip `parakeetOnDisk` after SetUp and the
        // next check sees the new value.
        env.parakeetModelDownloaded = [this]() -> QCoro::Task<bool> { co_return parakeetOnDisk; };
        // Every engine the controller asks for comes from here. Only a Whisper engine keeps the
        // requested variant; the other types get none.
        env.createEngine = [this](EngineType type, std::optional<QString> variant) -> std::shared_ptr<TranscriptionEngine> {
            ++script->created;
            auto engine = std::make_shared<FakeEngine>(script, type, type == EngineType::whisperKit ? variant : std::nullopt);
            made.push_back(engine);
            return engine;
        };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setState(AppState::idle);
    }
    // The environment's callbacks capture this fixture, and members declared after `vm` would be
    // destroyed before it, so the view model goes first, while all of them still exist.
    void TearDown() override { vm.reset(); }

    // SetUp does not replace the script, so its counters run on if a test calls SetUp again.
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::vector<std::shared_ptr<FakeEngine>> made;
    std::unique_ptr<AppViewModel> vm;
    bool parakeetOnDisk = true;
    ConsoleCapture console;
};

TEST_F(PreloadTest, ThePreloadLoadsTheSelectedEngineOnceWhenItsModelIsHere) {
    QCoro::waitFor(vm->engine().preloadTranscriptionEngine());
    ASSERT_TRUE(vm->engine().transcriptionEngine());
    EXPECT_TRUE(vm->engine().transcriptionEngine()->isModelLoaded());
    EXPECT_TRUE(console.contains(QStringLiteral("[PRELOAD] Starting background preload of transcription engine...")));
    EXPECT_TRUE(vm->engine().lastModelActivity().has_value());
    bool printed = false;
    // The elapsed time differs from run to run, so only the text before it and the closing "s" are
    // compared.
    for (const QString& line : console.lines())
        printed |= line.startsWith(QStringLiteral("[PRELOAD] Transcription engine preloaded successfully in ")) &&
                   line.endsWith(QLatin1Char('s'));
    EXPECT_TRUE(printed);

    // An engine held: nothing is asked, nothing loaded.
    console.clear();
    QCoro::waitFor(vm->engine().preloadTranscriptionEngine());
    // Comparing the whole list, after the clear, also proves that no other line was printed.
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("[PRELOAD] Transcription engine already loaded, skipping")});
    EXPECT_EQ(script->created, 1);
}

TEST_F(PreloadTest, AModelThatIsNotHereIsNeverPreloaded) {
    parakeetOnDisk = false;
    EngineSettingsManager::shared().setSelectedEngine(EngineType::fluidAudio);
    QCoro::waitFor(vm->engine().preloadTranscriptionEngine());
    EXPECT_FALSE(vm->engine().transcriptionEngine());
    EXPECT_TRUE(console.contains(QStringLiteral("[PRELOAD] Skipped: selected engine model not on disk yet")));
    EXPECT_EQ(script->created, 0);
}

TEST_F(PreloadTest, ABurstOfSelectionsPreloadsTheLastOneOnly) {
    QCoro::waitFor(vm->engine().preloadTranscriptionEngine());
    // Holding the pointer keeps the first engine alive, so a new one cannot reuse its address and
    // the `!=` below is reliable; its model state can also be read after the swap.
    const std::shared_ptr<TranscriptionEngine> first = vm->engine().transcriptionEngine();
    ASSERT_TRUE(first);
    console.clear();
    EngineSettingsManager::shared().setSelectedEngine(EngineType::whisperKit);
    // The event loop runs during this pause, with the Whisper selection still pending. The zero
    // count for Whisper below holds only if a selection is not acted on within these 200 ms.
    QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(200)));
    EngineSettingsManager::shared().setSelectedEngine(EngineType::fluidAudio);
    // Both conditions matter: a moment with no engine at all also differs from `first`, but is not
    // the finished swap.
    ASSERT_TRUE(waitUntil([&] { return vm->engine().transcriptionEngine() && vm->engine().transcriptionEngine() != first; }, 3000));
    EXPECT_EQ(console.count(QStringLiteral("[PRELOAD] Engine changed to Parakeet, triggering preload...")), 1);
    EXPECT_EQ(console.count(QStringLiteral("[PRELOAD] Engine changed to Whisper, triggering preload...")), 0);
    EXPECT_EQ(vm->engine().transcriptionEngine()->engineType(), EngineType::fluidAudio);
    // The engine it replaced let its model go.
    EXPECT_FALSE(first->isModelLoaded());
    EXPECT_TRUE(console.contains(QStringLiteral("[PRELOAD] Invalidated current engine, starting preload of new engine...")));

    // The automatic choice is printed as such.
    console.clear();
    EngineSettingsManager::shared().setSelectedEngine(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return console.contains(QStringLiteral("[PRELOAD] Engine changed to Auto, triggering preload...")); }, 3000));
}

TEST_F(PreloadTest, ASelectionWhoseModelIsMissingKeepsTheCurrentEngine) {
    QCoro::waitFor(vm->engine().preloadTranscriptionEngine());
    const std::shared_ptr<TranscriptionEngine> current = vm->engine().transcriptionEngine();
    ASSERT_TRUE(current);
    console.clear();
    EngineSettingsManager::shared().setSelectedEngine(EngineType::whisperKit);  // no Whisper model here
    // Wait for the skip to be printed before looking at the engine; checked earlier, it would be
    // unchanged simply because the preload had not run yet.
    ASSERT_TRUE(waitUntil([&] { return console.contains(QStringLiteral("[PRELOAD] Skipped: selected engine model not on disk yet")); }, 3000));
    EXPECT_EQ(vm->engine().transcriptionEngine(), current);
    EXPECT_TRUE(current->isModelLoaded());
}

// Initialisations asked for at once (a profile's swap, a preload, the
// dictation's own load) run one after the other: no two loads overlap, and
// the engine each one replaces is unloaded.
TEST_F(PreloadTest, InitialisationsRunOneAtATimeAndUnloadWhatTheyReplace) {
    // Each load must last a while, or overlapping loads could go unnoticed by the concurrency
    // maximum.
    script->loadDelayMs = 80;
    // A QCoro task starts running when it is called, not when it is awaited, so all three requests
    // are under way before the first waitFor.
    QCoro::Task<> one = vm->engine().initializeTranscriptionEngine(EngineType::appleSpeechAnalyzer);
    QCoro::Task<> two = vm->engine().initializeTranscriptionEngine(EngineType::fluidAudio);
    QCoro::Task<> three = vm->engine().initializeTranscriptionEngine(EngineType::appleSpeechAnalyzer);
    QCoro::waitFor(std::move(one));
    QCoro::waitFor(std::move(two));
    QCoro::waitFor(std::move(three));
    EXPECT_EQ(script->maxConcurrentLoads, 1);
    // Three engines, not two: the third request has the first one's type, but by its turn the
    // Parakeet engine has taken that one's place, so a new one is made. The assertion also guards
    // the indexing below.
    ASSERT_EQ(made.size(), 3u);
    EXPECT_FALSE(made[0]->isModelLoaded());
    EXPECT_FALSE(made[1]->isModelLoaded());
    EXPECT_TRUE(made[2]->isModelLoaded());
    EXPECT_EQ(vm->engine().transcriptionEngine(), made[2]);
}

TEST_F(PreloadTest, AnotherWhisperSizeIsAnotherEngine) {
    QCoro::waitFor(vm->engine().initializeTranscriptionEngine(EngineType::whisperKit, QStringLiteral("small")));
    ASSERT_EQ(made.size(), 1u);
    // The same size is already loaded.
    QCoro::waitFor(vm->engine().initializeTranscriptionEngine(EngineType::whisperKit, QStringLiteral("small")));
    // Still one engine: a request matching the loaded type and variant creates nothing.
    EXPECT_EQ(made.size(), 1u);
    // Another size replaces it.
    QCoro::waitFor(vm->engine().initializeTranscriptionEngine(EngineType::whisperKit, QStringLiteral("base")));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(vm->engine().transcriptionEngine()->modelVariant(), QStringLiteral("base"));
    EXPECT_FALSE(made[0]->isModelLoaded());
}

}  // namespace

namespace {

// The launch: a first state of idle, because the model is here, starts the
// preload; a missing model starts none.
TEST_F(PreloadTest, TheLaunchPreloadsWhenTheFirstStateIsIdle) {
    // Each round rebuilds the view model, because a launch can only be observed from a fresh one.
    // With true the state ends at idle and an engine loads; with false it ends at
    // needsModelDownload and none exists.
    for (const bool onDisk : {true, false}) {
        SCOPED_TRACE(onDisk);
        TearDown();
        made.clear();
        SetUp();
        // Set after SetUp, which resets the settings.
        defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
        parakeetOnDisk = onDisk;
        EngineSettingsManager::shared().setSelectedEngine(EngineType::fluidAudio);
        // SetUp leaves the state at idle; going back to launching makes the idle set by
        // checkInitialState() a real change.
        vm->setState(AppState::launching);
        QCoro::waitFor(vm->checkInitialState());
        EXPECT_EQ(vm->state(), onDisk ? AppState::idle : AppState::needsModelDownload);
        if (onDisk) {
            // The preload may still be running when checkInitialState() returns, so the loaded
            // engine is polled for.
            ASSERT_TRUE(waitUntil([&] { return vm->engine().transcriptionEngine() && vm->engine().transcriptionEngine()->isModelLoaded(); }, 3000));
            EXPECT_EQ(vm->engine().transcriptionEngine()->engineType(), EngineType::fluidAudio);
        } else {
            // An absence cannot be waited for, so the event loop gets 50 ms in which a wrongly
            // started preload could show itself.
            QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(50)));
            EXPECT_FALSE(vm->engine().transcriptionEngine());
        }
    }
}

}  // namespace
