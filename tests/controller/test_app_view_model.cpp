/*
 * Checks what the controller decides around a launch: its first state, the trouble it tells, the
 * onboarding defaults it stores, launch at login, and which speech engine and fallback it holds.
 * Each test builds an AppViewModel over an Environment answered by a local Answers struct, so a
 * permission can appear between two calls. Settings pass through the one standard UserDefaults
 * store, written before the step under test and read back after it. Because much of the work is
 * asynchronous, tests wait on a task, spin the event loop or poll for a state. The last tests run
 * real FluidAudioEngine objects over a scripted runtime.
 */
#include "controller/app_view_model.h"
#include "base/launch_at_login_status.h"
#include "controller/engine_lifecycle.h"
#include "engines/fluid_audio_engine.h"
#include "engines/scripted_parakeet_runtime.h"
#include "platform/login_items.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The answers are read anew at each question, so a test changes the controller's surroundings by
// assigning a field. The field order matters: several tests fill the first three by position, as
// in {false, true, true} for a missing microphone.
struct Answers {
    bool microphone = true;
    bool accessibility = true;
    bool modelPresent = true;
    bool platformSpeech = false;
    // Counts how often the controller asked for the model, which lets a test prove that no state
    // was decided at all.
    int modelChecks = 0;
};

// The lambdas hold a reference to the caller's struct, so the Answers object has to be declared
// before the controller and outlive it.
AppViewModel::Environment environmentFor(Answers& answers) {
    AppViewModel::Environment env;
    env.microphoneAuthorized = [&answers] { return answers.microphone; };
    env.accessibilityTrusted = [&answers] { return answers.accessibility; };
    // A coroutine, as the controller awaits this answer. The count rises when the question is
    // asked, before the answer is given.
    env.selectedModelPresent = [&answers]() -> QCoro::Task<bool> {
        ++answers.modelChecks;
        co_return answers.modelPresent;
    };
    env.platformSpeechAvailable = [&answers] { return answers.platformSpeech; };
    env.ensureUpdaterManager = [] {};
    // With no grace period a missing microphone is told at once, so short event loop spins are
    // enough. The test of the grace period itself sets 300 instead.
    env.microphoneGraceMs = 0;
    return env;
}

UserDefaults& defaults() { return UserDefaults::standard(); }

}  // namespace

// Needs a store in which none of the listed keys has been written, since it tells a registered
// default from a stored value.
TEST(AppViewModel, ConstructionRegistersDefaultsAndStartsLaunching) {
    Answers answers;
    AppViewModel model(nullptr, environmentFor(answers));
    EXPECT_EQ(model.state(), AppState::launching);
    for (const char* key : {"vadOnlyChunkingEnabled", "vadAwareChunkingEnabled", "whisperFallbackEnabled",
                            "adaptiveEnergyCutEnabled", "stripChunkSeamPunctuationEnabled", "rawCasingFixEnabled",
                            "fragmentBoundaryEnabled", "singlePassFlipGuardEnabled", "caretContextBoundaryEnabled",
                            "contentLossGuardEnabled", "memoryPressureUnloadEnabled", "nonBlockingStopEnabled"}) {
        // The pair of checks is the point: the key reads true although nothing is stored under it.
        // Storing the value at construction would pass the first check and fail the second, and
        // would make a default look like a user's choice.
        EXPECT_TRUE(defaults().boolForKey(QString::fromLatin1(key))) << key;
        EXPECT_FALSE(defaults().hasStoredValue(QString::fromLatin1(key))) << key;
    }
    // The opposite default: this key reads false, so it cannot simply join the list above.
    EXPECT_FALSE(defaults().boolForKey(QStringLiteral("idleUnloadEnabled")));
    EXPECT_TRUE(model.soundFeedbackEnabled());
}

// Walks a table of launches. Missing onboarding or missing accessibility leads to needsPermissions
// whatever the model says; only after both does the presence of the model choose between idle and
// needsModelDownload.
TEST(AppViewModel, FirstStateFollowsOnboardingPermissionsAndTheModel) {
    struct Case {
        bool onboarded, microphone, accessibility, modelPresent;
        AppState::Kind expected;
        std::optional<TalvoError::Kind> told;
    };
    // A user who finished onboarding and has no microphone yet (the sound
    // server is late, or has none) is not sent back to onboarding: the
    // trouble is told and the state is what the model says.
    const std::vector<Case> cases = {
        {false, true, true, true, AppState::needsPermissions, std::nullopt},
        {false, false, true, true, AppState::needsPermissions, std::nullopt},
        {true, false, true, true, AppState::idle, TalvoError::Kind::microphoneAccessDenied},
        {true, false, true, false, AppState::needsModelDownload, TalvoError::Kind::microphoneAccessDenied},
        {true, true, false, true, AppState::needsPermissions, std::nullopt},
        {true, true, true, true, AppState::idle, std::nullopt},
        {true, true, true, false, AppState::needsModelDownload, std::nullopt},
    };
    for (const auto& c : cases) {
        defaults().setBool(QStringLiteral("hasCompletedOnboarding"), c.onboarded);
        // Positional initialisation covers the first three fields; platform speech stays off and
        // the count starts at zero.
        Answers answers{c.microphone, c.accessibility, c.modelPresent};
        AppViewModel model(nullptr, environmentFor(answers));
        QCoro::waitFor(model.checkInitialState());
        // The task is done by now, but the trouble about the microphone may still be on its way
        // through the event loop, so it gets a moment to arrive.
        spinEventLoop(20);
        EXPECT_EQ(model.state().kind(), c.expected)
            << c.onboarded << c.microphone << c.accessibility << c.modelPresent;
        // Turns the controller's error into an optional kind, so that one comparison covers both
        // the expected trouble and the expected silence.
        EXPECT_EQ(model.error() ? std::optional<TalvoError::Kind>(model.error()->kind()) : std::nullopt, c.told)
            << c.onboarded << c.microphone << c.accessibility << c.modelPresent;
    }
}

TEST(AppViewModel, TheLaunchAsksForOneSilentUpdateCheckHoweverOftenTheStateIsDecided) {
    // Before and after onboarding alike, and again when the state is decided
    // anew (a microphone that comes back): one check per launch.
    for (const bool onboarded : {false, true}) {
        defaults().setBool(QStringLiteral("hasCompletedOnboarding"), onboarded);
        Answers answers;
        AppViewModel::Environment env = environmentFor(answers);
        int checks = 0;
        // Replaced before the environment is moved into the controller; a later change to the
        // local copy would not reach it.
        env.checkForUpdatesInBackground = [&checks] { ++checks; };
        AppViewModel model(nullptr, std::move(env));
        // Construction alone must not check for updates; the request belongs to deciding the first
        // state.
        EXPECT_EQ(checks, 0);
        QCoro::waitFor(model.checkInitialState());
        EXPECT_EQ(checks, 1) << onboarded;
        // Decides the state a second time on the same controller. The count has to stay at 1,
        // while the next pass of the loop builds a new controller and starts again from zero.
        QCoro::waitFor(model.checkInitialState());
        spinEventLoop(20);
        EXPECT_EQ(checks, 1) << onboarded;
    }
}

// Runs the defaults twice over the same store: first filling gaps, then overwriting. The values
// stored up front differ from the defaults on purpose, for instance rightOption against
// rightCommand, so a wrongly overwritten key shows.
TEST(AppViewModel, OnboardingDefaultsFillOnlyWhatIsNotStoredUnlessOverwriting) {
    Answers answers;
    AppViewModel model(nullptr, environmentFor(answers));
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightOption"));
    defaults().setBool(QStringLiteral("analyticsConsentGiven"), true);
    defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);

    model.applyOnboardingDefaults(false);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QStringLiteral("rightOption"));
    // booleanIfPresent yields an optional, so this passes only for a stored false; an absent key
    // would fail, where boolForKey could not tell the two apart.
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("skipPreviewEnabled")), false);
    // The engine is whisperkit because the Answers struct leaves platform speech off; a Whisper
    // model is then stored along with it.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), QStringLiteral("whisperkit"));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedWhisperModel")), QStringLiteral("small"));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionLanguage")), QStringLiteral("auto"));
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("recordingModeHold")), true);
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("useCustomShortcut")), false);
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("autoTranslateEnabled")), false);
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("autoCorrectEnabled")), true);
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("SUEnableAutomaticChecks")), true);
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("ctcVocabularyBoostingEnabled")), false);
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("onboarding.version")), 2);
    // applyOnboardingDefaults also completes onboarding, unlike writeOnboardingDefaults, which a
    // later test calls alone.
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("hasCompletedOnboarding")), true);

    // Overwriting resets the choices but keeps the three keys seeded only when absent.
    defaults().setBool(QStringLiteral("ctcVocabularyBoostingEnabled"), true);
    // The first pass stored false for vocabulary boosting and the line above turned it to true, so
    // a surviving true proves that overwriting left it alone.
    model.applyOnboardingDefaults(true);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QStringLiteral("rightCommand"));
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("skipPreviewEnabled")), true);
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("analyticsConsentGiven")), true);
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("ctcVocabularyBoostingEnabled")), true);
}

TEST(AppViewModel, WritingTheOnboardingDefaultsAloneLeavesOnboardingIncomplete) {
    // What the first-run flow's "Use defaults" does before its presenter's
    // completion completes onboarding: only the writes.
    Answers answers;
    // Starts from stored choices that differ from the defaults, so the overwrite is visible, and
    // from needsPermissions, so a decided state would be visible too.
    AppViewModel model(nullptr, environmentFor(answers));
    model.setState(AppState::needsPermissions);
    defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("leftOption"));
    defaults().setBool(QStringLiteral("recordingModeHold"), false);
    model.writeOnboardingDefaults(true);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QStringLiteral("rightCommand"));
    EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("recordingModeHold")), true);
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("onboarding.version")), 2);
    // Gives any wrongly started completion time to run; without the wait the checks below could
    // pass before it had acted.
    spinEventLoop(50);
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("hasCompletedOnboarding")));
    EXPECT_EQ(model.state(), AppState::needsPermissions);
    EXPECT_EQ(answers.modelChecks, 0) << "the state was not decided";
}

// With platform speech available the engine choice changes, and no Whisper model is stored, since
// that key goes with the whisperkit choice only.
TEST(AppViewModel, OnboardingPicksThePlatformSpeechEngineWhenItCanServe) {
    Answers answers;
    answers.platformSpeech = true;
    AppViewModel model(nullptr, environmentFor(answers));
    model.applyOnboardingDefaults(false);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")),
              QStringLiteral("apple_speech_analyzer"));
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("selectedWhisperModel")));
}

TEST(AppViewModel, CompletingOnboardingSwitchesLaunchAtLoginOnAndDecidesTheState) {
    for (const bool present : {true, false}) {
        // Each case is a user's first completion.
        defaults().removeObject(QStringLiteral("hasCompletedOnboarding"));
        // Removes the autostart entry left by the previous pass, so that the entry found below was
        // made by this completion.
        QFile::remove(LoginItems::autostartFilePath());
        Answers answers;
        answers.modelPresent = present;
        AppViewModel model(nullptr, environmentFor(answers));
        model.setState(AppState::needsPermissions);
        model.applyOnboardingDefaults(false);
        // The completion goes on after applyOnboardingDefaults returns. Neither expected result is
        // needsPermissions, so leaving that state marks the decision in both passes.
        ASSERT_TRUE(waitUntil([&] { return model.state() != AppState::needsPermissions; }));
        EXPECT_EQ(model.state().kind(), present ? AppState::idle : AppState::needsModelDownload);
        EXPECT_TRUE(LoginItems::isEnabled());
        EXPECT_TRUE(model.launchAtLoginEnabled());
    }
}

// Follows one user through a first completion, a deliberate switch-off and three further
// completions, the last on a second controller over the same store. The stored onboarding flag is
// what survives between the controllers.
TEST(AppViewModel, OnlyTheFirstCompletionOfOnboardingSwitchesLaunchAtLoginOn) {
    QFile::remove(LoginItems::autostartFilePath());
    Answers answers;
    AppViewModel model(nullptr, environmentFor(answers));
    model.setState(AppState::needsPermissions);
    model.applyOnboardingDefaults(false);
    ASSERT_TRUE(waitUntil([&] { return model.state() == AppState::idle; }));
    EXPECT_TRUE(LoginItems::isEnabled()) << "the first completion switches it on";

    // The user switches it off on the General page.
    model.setLaunchAtLoginEnabled(false);
    // Fatal on purpose: if the switch-off itself had not worked, the checks that it stays off
    // would say nothing.
    ASSERT_FALSE(LoginItems::isEnabled());

    // The setup assistant, run again from the General page, completes
    // onboarding again (through its defaults, or directly): it stays off.
    model.completeOnboarding();
    spinEventLoop(50);
    EXPECT_FALSE(LoginItems::isEnabled());
    model.applyOnboardingDefaults(false);
    spinEventLoop(50);
    EXPECT_FALSE(LoginItems::isEnabled());
    // Invalidates the status before asking, so the controller's answer is checked against the
    // system and does not rest on an earlier reading.
    model.launchAtLoginStatus().invalidate();
    EXPECT_FALSE(model.launchAtLoginEnabled());
    EXPECT_EQ(model.state(), AppState::idle);

    // A controller of a later launch, onboarded long ago, leaves it off too.
    AppViewModel later(nullptr, environmentFor(answers));
    later.completeOnboarding();
    spinEventLoop(50);
    EXPECT_FALSE(LoginItems::isEnabled());
}

// A completion that arrives while recording must neither store the flag nor ask for the model;
// deciding the state then would take the running dictation out of its recording state.
TEST(AppViewModel, CompletingOnboardingDuringADictationChangesNothing) {
    Answers answers;
    AppViewModel model(nullptr, environmentFor(answers));
    model.setState(AppState::recording);
    model.completeOnboarding();
    spinEventLoop(50);
    EXPECT_EQ(model.state(), AppState::recording);
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("hasCompletedOnboarding")));
    EXPECT_EQ(answers.modelChecks, 0);
}

TEST(AppViewModel, AFailedLaunchAtLoginChangeIsPrintedAndAskedAgainLater) {
    Answers answers;
    AppViewModel model(nullptr, environmentFor(answers));
    // A file where the autostart folder should be makes the change fail.
    writeFileBytes(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart"), "not a folder");
    // Capturing starts only now, so the single line counted below comes from the failed change.
    ConsoleCapture console;
    QSignalSpy spy(&model, &AppViewModel::launchAtLoginEnabledChanged);
    model.setLaunchAtLoginEnabled(true);
    // The signal comes although the change failed. A switch bound to the property then reads it
    // again and returns to off, as the last check of this test expects.
    EXPECT_EQ(spy.count(), 1);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines().first().startsWith(QStringLiteral("[ERROR] Failed to enable launch at login: ")));
    EXPECT_FALSE(model.launchAtLoginEnabled());
}

// Runs the same events for an onboarded user and a new one. The first sees idle with a trouble
// that changes and then ends; the second stays in needsPermissions throughout.
TEST(AppViewModel, AMicrophoneThatAppearsAfterTheStartEndsTheToldTroubleAndOnboardingStaysForThoseWhoNeedIt) {
    for (const bool onboarded : {true, false}) {
        SCOPED_TRACE(onboarded ? "onboarded" : "onboarding still to do");
        defaults().setBool(QStringLiteral("hasCompletedOnboarding"), onboarded);
        Answers answers{false, true, true};
        bool serverUp = false;
        AppViewModel::Environment env = environmentFor(answers);
        env.soundServerReachable = [&serverUp] { return serverUp; };
        // Receives the handler the controller registers, so the test can play the microphone
        // observer by calling it.
        std::function<void(bool)> tell;
        env.observeMicrophone = [&tell](QObject*, std::function<void(bool)> handler) { tell = std::move(handler); };
        AppViewModel model(nullptr, env);
        // The handler must have been registered by the constructor; calling an empty std::function
        // below would throw.
        ASSERT_TRUE(tell);
        // The sound server had not answered yet when the state was decided.
        QCoro::waitFor(model.checkInitialState());
        spinEventLoop(20);
        // Reads the current error afresh at each call, with nullopt for none.
        const auto told = [&] { return model.error() ? std::optional<TalvoError::Kind>(model.error()->kind()) : std::nullopt; };
        if (onboarded) {
            EXPECT_EQ(model.state(), AppState::idle);
            // The cause is the unreachable server here, because serverUp is still false; the
            // missing microphone is named only once the server answers.
            EXPECT_EQ(told(), TalvoError::Kind::soundServerUnavailable);
        } else {
            EXPECT_EQ(model.state(), AppState::needsPermissions);
        }

        // The server answers without a microphone: for an onboarded user the
        // words follow the cause.
        serverUp = true;
        // Reports that there is still no microphone, now with a reachable server. The flag is set
        // first because the controller asks for reachability while it handles the news.
        tell(false);
        spinEventLoop(20);
        if (onboarded) EXPECT_EQ(told(), TalvoError::Kind::microphoneAccessDenied);
        else EXPECT_EQ(model.state(), AppState::needsPermissions);

        // The answer changes before the handler is called, so a controller that asks again sees
        // the same thing it was told.
        answers.microphone = true;
        tell(true);
        spinEventLoop(50);
        EXPECT_EQ(told(), std::nullopt);
        // Both branches are spelt as AppState so that the comparison is between states. A
        // returning microphone does not finish onboarding for the new user.
        EXPECT_EQ(model.state(), onboarded ? AppState(AppState::idle) : AppState(AppState::needsPermissions));
    }
}

// The sound-server connection is still being made right after the start:
// a microphone that answers within a moment was never missing.
TEST(AppViewModel, AMicrophoneThatComesWithinAMomentOfTheStartIsNeverToldMissing) {
    defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    Answers answers{false, true, true};
    AppViewModel::Environment env = environmentFor(answers);
    // The microphone comes after about 100 ms, inside the 300 ms, and the 400 ms wait afterwards
    // runs past the end of the period, when a pending notice would have shown.
    env.microphoneGraceMs = 300;
    std::function<void(bool)> tell;
    env.observeMicrophone = [&tell](QObject*, std::function<void(bool)> handler) { tell = std::move(handler); };
    AppViewModel model(nullptr, env);
    // Connected before the state is decided, so even an error that was set and cleared again would
    // be counted.
    QSignalSpy errors(&model, &AppViewModel::errorChanged);
    QCoro::waitFor(model.checkInitialState());
    spinEventLoop(100);
    answers.microphone = true;
    tell(true);
    spinEventLoop(400);
    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(model.state(), AppState::idle);
}

// MARK: - The Parakeet engine and the resident fallback

namespace {

// A Parakeet engine over a scripted speech layer, built as the factory
// builds it.
std::shared_ptr<FluidAudioEngine> scriptedParakeet(std::shared_ptr<parakeettest::ScriptedParakeetRuntime> runtime,
                                                   std::shared_ptr<ParakeetModels> preloaded) {
    // The services replace what touches the machine: the speech runtime, the model folder and the
    // memory size. A null preloaded argument gives an engine that has to load its models itself.
    FluidAudioEngine::Services services;
    services.runtime = std::move(runtime);
    services.modelFolder = []() -> QCoro::Task<QString> { co_return QStringLiteral("/models/parakeet"); };
    // 16ULL << 30 is 17179869184 bytes, that is 16 GiB, so the engine's view of memory does not
    // depend on the test machine.
    services.physicalMemory = [] { return 16ULL << 30; };
    return std::make_shared<FluidAudioEngine>(std::move(preloaded), FluidAudioEngine::kModelVersion, services);
}

}  // namespace

// Models already in memory after a download must reach the engine as they are. Two separate
// factories make the path visible: the ordinary one may not be called, and the preloaded one
// records what it was given.
TEST(AppViewModel, AParakeetEngineIsBuiltOverTheModelsADownloadLoaded) {
    TestEnvironment::resetSettingsAndModelCache();
    Answers answers;
    AppViewModel::Environment env = environmentFor(answers);
    const auto runtime = std::make_shared<parakeettest::ScriptedParakeetRuntime>();
    int factoryEngines = 0;
    std::shared_ptr<ParakeetModels> handedIn;
    env.createEngine = [&](EngineType, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
        ++factoryEngines;
        return scriptedParakeet(runtime, nullptr);
    };
    env.createPreloadedParakeetEngine = [&](std::shared_ptr<ParakeetModels> models) -> std::shared_ptr<TranscriptionEngine> {
        handedIn = models;
        return scriptedParakeet(runtime, models);
    };
    const auto resident = std::make_shared<parakeettest::CountingFallback>();
    env.makeResidentFallback = [&] { return resident; };
    AppViewModel model(nullptr, env);
    const auto models = std::make_shared<parakeettest::ScriptedModels>(QStringLiteral("/downloaded/parakeet"));
    // Set before the engine is created, since createAndLoadEngine picks the factory by whether
    // loaded models are at hand.
    model.engine().setAsrModels(models);
    ConsoleCapture console;

    QCoro::waitFor(model.engine().createAndLoadEngine(EngineType::fluidAudio, std::nullopt));
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] TranscriptionEngine: Creating FluidAudioEngine with preloaded models")));
    EXPECT_EQ(factoryEngines, 0);
    // Compares the shared pointers, so an equal but separately loaded set of models would fail.
    EXPECT_EQ(handedIn, models);
    const auto engine = std::dynamic_pointer_cast<FluidAudioEngine>(model.engine().transcriptionEngine());
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->isModelLoaded());
    EXPECT_EQ(engine->preloadedModels(), models);
    EXPECT_EQ(runtime->script->loadCount(), 0);  // nothing read from disk
    // The controller's own fallback, lent to the engine.
    EXPECT_EQ(model.engine().residentFallback(), resident);
    EXPECT_EQ(engine->chunkFallback(), resident);
    // A lent fallback stays the controller's to unload; an engine that believed it owned it could
    // unload it under the controller.
    EXPECT_FALSE(engine->ownsFallback());
}

// The fallback is lent when whisperFallback or nonBlockingStop is on, so only the case with both
// off lets it go.
TEST(AppViewModel, TheResidentFallbackIsLentWhileEitherSwitchIsOnAndLetGoOtherwise) {
    struct Case {
        bool whisperFallback;
        bool nonBlockingStop;
        bool lent;
    };
    for (const Case c : {Case{true, true, true}, Case{false, true, true}, Case{true, false, true}, Case{false, false, false}}) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.whisperFallback).arg(c.nonBlockingStop).toStdString());
        TestEnvironment::resetSettingsAndModelCache();
        Answers answers;
        AppViewModel::Environment env = environmentFor(answers);
        const auto runtime = std::make_shared<parakeettest::ScriptedParakeetRuntime>();
        env.createEngine = [&](EngineType, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            return scriptedParakeet(runtime, nullptr);
        };
        // Keeps each fallback that was made, so its unload count can be read even after the
        // controller has dropped it.
        std::vector<std::shared_ptr<parakeettest::CountingFallback>> made;
        env.makeResidentFallback = [&] {
            made.push_back(std::make_shared<parakeettest::CountingFallback>());
            return made.back();
        };
        AppViewModel model(nullptr, env);
        // A fallback from an earlier Parakeet engine.
        QCoro::waitFor(model.engine().createAndLoadEngine(EngineType::fluidAudio, std::nullopt));
        // After the reset both switches read on by default, so the first engine causes exactly one
        // fallback to be made.
        ASSERT_EQ(made.size(), 1u);

        // Changed only after the first engine exists: the second creation must react to the
        // switches as they stand then.
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), c.whisperFallback);
        defaults().setBool(QStringLiteral("nonBlockingStopEnabled"), c.nonBlockingStop);
        ConsoleCapture console;
        QCoro::waitFor(model.engine().createAndLoadEngine(EngineType::fluidAudio, std::nullopt));
        EXPECT_TRUE(console.contains(
            QStringLiteral("[DEBUG] TranscriptionEngine: Creating engine of type fluidaudio (whisperVariant=global)")));
        const auto engine = std::dynamic_pointer_cast<FluidAudioEngine>(model.engine().transcriptionEngine());
        ASSERT_TRUE(engine);
        EXPECT_EQ(made.size(), 1u);  // reused, never made twice
        if (c.lent) {
            EXPECT_EQ(model.engine().residentFallback(), made[0]);
            EXPECT_EQ(engine->chunkFallback(), made[0]);
            EXPECT_FALSE(engine->ownsFallback());
            // The engine's unload leaves the controller's fallback alone.
            QCoro::waitFor(engine->unloadModel());
            EXPECT_EQ(made[0]->unloads, 0);
        } else {
            EXPECT_FALSE(model.engine().residentFallback());
            // Letting go means one unload by the controller, and the engine falls back on one of
            // its own.
            EXPECT_EQ(made[0]->unloads, 1);
            EXPECT_TRUE(engine->ownsFallback());
            EXPECT_NE(engine->chunkFallback(), made[0]);
        }
    }
}
