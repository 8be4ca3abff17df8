// The residency of the models between dictations: the foundation model's
// keep-alive, the idle unload and the memory-pressure eviction, driven by a
// clock the test moves and a pressure source it fires, over a real Parakeet
// engine on the scripted speech layer; and the kernel's pressure source.

#include "base/debug_logger.h"
#include "controller/app_view_model.h"
#include "controller/engine_lifecycle.h"
#include "core/async.h"
#include "engines/fluid_audio_engine.h"
#include "engines/scripted_parakeet_runtime.h"
#include "platform/memory_pressure.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "controller/manual_clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>

namespace {

using dictationtest::ManualClock;

UserDefaults& defaults() { return UserDefaults::standard(); }

// A pressure source the test fires.
class ScriptedPressure : public MemoryPressureSource {
public:
    // Emits on the test's own thread. The tests then wait or process events before they look at
    // the outcome, so work that a handler leaves to the event loop has had its turn.
    void fire(Level level) { emit pressure(level); }
};

// The flow log's lines written since the reader was made.
class FlowLog {
public:
    // The reader notes how long the log already is, so it must be made before make() if the lines
    // written while the controller starts are to count. The length is taken from the decoded text,
    // the same units that mid() cuts by, so non-ASCII characters do not shift the start.
    FlowLog() { skip_ = read().size(); }
    QString text() const { return read().mid(skip_); }
    // Counts occurrences of a piece of text, not whole lines, so a prefix such as "[POWER] Source:
    // " can be counted too.
    int count(const QString& line) const { return int(text().count(line)); }

private:
    static QString read() {
        // Flushed before reading, so lines still held by the logger are in the file when it is
        // opened.
        DebugLogger::shared().flush();
        const QString folder = DebugLogger::shared().logDirectoryURL().value_or(QString());
        return QString::fromUtf8(
            readFileBytes(folder + QLatin1Char('/') + DebugLogger::fileName(DebugLogger::LogType::flow)));
    }
    qsizetype skip_ = 0;
};

std::shared_ptr<FluidAudioEngine> scriptedParakeet(std::shared_ptr<parakeettest::ScriptedParakeetRuntime> runtime) {
    FluidAudioEngine::Services services;
    services.runtime = std::move(runtime);
    services.modelFolder = []() -> QCoro::Task<QString> { co_return QStringLiteral("/models/parakeet"); };
    // A fixed 16 GiB (16 * 2^30 = 17179869184 bytes), so the engine's behaviour does not depend on
    // the memory of the machine that runs the test.
    services.physicalMemory = [] { return 16ULL << 30; };
    return std::make_shared<FluidAudioEngine>(nullptr, FluidAudioEngine::kModelVersion, services);
}

class ResidencyTest : public ::testing::Test {
public:
    // Google Test calls this once per test; the table-driven tests call it again for each case. It
    // resets the settings, so a test or case must write its own settings after it and before
    // make().
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    }

    // Builds the controller over the fixture. The lambdas read the fixture's members when they are
    // called, so a test can change onAC or localModelLoaded later, but what the controller looks
    // at while it is being built has to be set beforehand.
    void make() {
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return false; };
        env.ensureUpdaterManager = [] {};
        // Time and sleep come from the same clock, so one advance() both ages the last use and
        // wakes the periodic checks.
        env.now = [this] { return clock.current; };
        env.sleep = [this](std::chrono::milliseconds length) { return clock.sleep(length); };
        // The controller gets ownership and the test keeps a bare pointer to fire through, valid
        // only while that source lives. The pointer stays null if the controller never asks for a
        // source, which TheEvictionCanBeSwitchedOff relies on.
        env.makeMemoryPressureSource = [this]() -> std::unique_ptr<MemoryPressureSource> {
            auto source = std::make_unique<ScriptedPressure>();
            pressure = source.get();
            return source;
        };
        env.powerSource = [this] { return PowerSourceReading{onAC, true}; };
        env.foundationModelAvailable = [this] { return foundationModel; };
        env.prewarmFoundationModel = [this](QString reason, bool force, std::optional<QString>,
                                            QString language) -> QCoro::Task<WarmupOutcome> {
            // Keeps reason, force and language in one string, so comparing with "keepalive " plus
            // the language also proves that the warm-up was not forced.
            prewarms << reason + (force ? QStringLiteral(" forced ") : QStringLiteral(" ")) + language;
            WarmupOutcome outcome = WarmupOutcome::warmed;
            // Takes one scripted outcome per warm-up, from the front; once the queue is empty,
            // warm-ups succeed.
            if (!outcomes.empty()) {
                outcome = outcomes.front();
                outcomes.pop_front();
            }
            co_return outcome;
        };
        env.localModelLoaded = [this] { return localModelLoaded; };
        // Clears the flag as a real unload would, so later checks see no local model and
        // localUnloads stays at one.
        env.unloadLocalModel = [this]() -> QCoro::Task<> {
            ++localUnloads;
            localModelLoaded = false;
            co_return;
        };
        env.createEngine = [this](EngineType, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            return scriptedParakeet(runtime);
        };
        env.makeResidentFallback = [this] { return fallback; };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        // The unload and eviction tests start from here: models are freed in the idle state and
        // kept during a dictation.
        vm->setState(AppState::idle);
    }

    // A loaded Parakeet engine with the controller's Whisper fallback resident.
    void loadParakeet() {
        QCoro::waitFor(vm->engine().createAndLoadEngine(EngineType::fluidAudio, std::nullopt));
        // A fatal assertion leaves this helper, not the test that called it; the test goes on with
        // its next line.
        ASSERT_TRUE(vm->engine().transcriptionEngine());
        fallback->loaded = true;
        // Starts the idle time at the manual clock's present, from which the minutes in the
        // "freed" messages are counted.
        vm->engine().setLastModelActivity(clock.current);
    }

    ManualClock clock;
    ScriptedPressure* pressure = nullptr;
    bool onAC = true;
    bool foundationModel = true;
    bool localModelLoaded = false;
    int localUnloads = 0;
    QStringList prewarms;
    std::deque<WarmupOutcome> outcomes;
    std::shared_ptr<parakeettest::ScriptedParakeetRuntime> runtime =
        std::make_shared<parakeettest::ScriptedParakeetRuntime>();
    std::shared_ptr<parakeettest::CountingFallback> fallback = std::make_shared<parakeettest::CountingFallback>();
    // Declared after the clock, flags and fakes that the environment's lambdas reach through this,
    // so it is destroyed before them.
    std::unique_ptr<AppViewModel> vm;
    ConsoleCapture console;
};

// ---- Keep-alive ---------------------------------------------------------------

TEST_F(ResidencyTest, WithoutAFoundationModelNoKeepaliveRuns) {
    foundationModel = false;
    const FlowLog log;
    make();
    EXPECT_FALSE(vm->engine().isKeepaliveRunning());
    vm->setLastDictationTime(clock.current);
    // 900 s would cover three keep-alive cycles of 300 s, with a dictation recent enough for the
    // first of them.
    clock.advance(900);
    EXPECT_TRUE(prewarms.isEmpty());
    EXPECT_FALSE(log.text().contains(QStringLiteral("[KEEPALIVE]")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("[POWER]")));
}

TEST_F(ResidencyTest, EachCycleWarmsOrSaysWhyNot) {
    struct Case {
        const char* name;
        bool onAC;
        bool autoCorrect;
        bool idle;
        // Without a value no dictation time is set, which has to read as "no recent dictation".
        std::optional<double> dictationAgeAtCheck;  // seconds
        QString line;
    };
    const std::vector<Case> cases = {
        {"on mains, idle, a dictation 10 minutes less a second ago", true, true, true, 599.0,
         QStringLiteral("[KEEPALIVE] Starting periodic warmup (AC, idle, last dictation 9min ago)")},
        {"a dictation exactly 10 minutes ago is not recent", true, true, true, 600.0,
         QStringLiteral("[KEEPALIVE] Skipped (no recent dictation)")},
        {"on battery without auto-correct or dictation", false, false, true, std::nullopt,
         QStringLiteral("[KEEPALIVE] Skipped (on battery, auto-correct disabled, no recent dictation)")},
        {"a dictation under way", true, true, false, 30.0, QStringLiteral("[KEEPALIVE] Skipped (not idle)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The fixture's members outlive a case, so earlier warm-ups would spoil the count. The
        // clock is not reset either; times are therefore set relative to its current value.
        prewarms.clear();
        onAC = c.onAC;
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), c.autoCorrect);
        const FlowLog log;
        make();
        ASSERT_TRUE(vm->engine().isKeepaliveRunning());
        if (!c.idle) vm->setState(AppState::recording);
        // The check comes 300 s from now, so the dictation is placed at now + 300 - age. An age of
        // 599 puts it 299 s in the past, and the check sees 599 s, reported as 9 min; 600 puts it
        // 300 s back, just over the limit; 30 puts it 270 s ahead of the present.
        if (c.dictationAgeAtCheck) vm->setLastDictationTime(clock.current.addMSecs(qint64((300.0 - *c.dictationAgeAtCheck) * 1000)));
        // The first check comes five minutes after the start.
        clock.advance(299);
        // The shared first letter makes this match both "Starting" and "Skipped", so neither may
        // appear a second too early.
        EXPECT_FALSE(log.text().contains(QStringLiteral("[KEEPALIVE] S")));
        clock.advance(1);
        EXPECT_EQ(log.count(c.line), 1) << qPrintable(log.text());
        EXPECT_EQ(prewarms.size(), c.line.contains(QStringLiteral("Starting")) ? 1 : 0);
        if (!prewarms.isEmpty()) EXPECT_EQ(prewarms.front(), QStringLiteral("keepalive ") + vm->targetLanguage());
        EXPECT_EQ(log.count(QStringLiteral("[POWER] Source: ")), 1);
        // Ends this controller before the next case resets the settings; make() alone would
        // destroy the old one only after the new one was built.
        vm.reset();
    }
}

// Traces the failure count cycle by cycle. Four failures and a success bring it back to 0, so five
// more are needed and the breaker trips at cycle 10. Two failures, a skip and three failures count
// 2, 2, 5 and trip it at cycle 6.
TEST_F(ResidencyTest, FiveFailuresInARowTripTheBreakerASkippedWarmupIsNoFailure) {
    using W = WarmupOutcome;
    struct Case {
        const char* name;
        std::vector<W> outcomes;
        int trippedAtCycle;  // 0: never within the cycles run
    };
    const std::vector<Case> cases = {
        {"five failures", {W::failed, W::failed, W::failed, W::failed, W::failed}, 5},
        {"a success resets the count", {W::failed, W::failed, W::failed, W::failed, W::warmed, W::failed,
                                        W::failed, W::failed, W::failed, W::failed}, 10},
        {"a skipped warm-up leaves the count", {W::failed, W::failed, W::skipped, W::failed, W::failed, W::failed}, 6},
        {"skips alone never trip it", {W::skipped, W::skipped, W::skipped, W::skipped, W::skipped, W::skipped}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        const FlowLog log;
        make();
        int tripped = 0;
        for (int cycle = 1; cycle <= int(c.outcomes.size()); ++cycle) {
            // Renewed before each cycle, because a dictation 600 s old no longer counts as recent:
            // from the second cycle on the warm-up would be skipped and its scripted outcome never
            // used.
            vm->setLastDictationTime(clock.current);
            clock.advance(300);
            // Records the first cycle after which the keep-alive has stopped; later cycles must
            // not overwrite it.
            if (!tripped && !vm->engine().isKeepaliveRunning()) tripped = cycle;
        }
        EXPECT_EQ(tripped, c.trippedAtCycle) << qPrintable(log.text());
        if (c.trippedAtCycle) {
            EXPECT_EQ(log.count(QStringLiteral(
                          "[KEEPALIVE] Circuit breaker tripped - stopping keepalive after 5 consecutive failures")),
                      1);
            EXPECT_EQ(log.count(QStringLiteral("[KEEPALIVE] Warmup failed (5/5 failures)")), 1);
            // Never re-armed: no more cycles, no more warm-ups.
            const int made = int(prewarms.size());
            vm->setLastDictationTime(clock.current);
            // Time for three further cycles, with a fresh dictation, so only the tripped breaker
            // can explain the missing warm-ups.
            clock.advance(900);
            EXPECT_EQ(int(prewarms.size()), made);
        }
        vm.reset();
    }
}

// ---- Idle unload ----------------------------------------------------------------

TEST_F(ResidencyTest, TheIdleUnloadIsOffByDefault) {
    make();
    EXPECT_FALSE(vm->engine().isIdleUnloadScheduled());
    EXPECT_TRUE(console.contains(QStringLiteral(
        "[IDLE-UNLOAD] disabled (idleUnloadEnabled=false) — models stay resident until memory pressure")));
    loadParakeet();
    // Two hours, four times the half hour after which the enabled unload would act.
    clock.advance(7200);
    EXPECT_TRUE(vm->engine().transcriptionEngine());
}

TEST_F(ResidencyTest, AfterHalfAnHourIdleTheNextCheckFreesEveryResidentModel) {
    defaults().setBool(QStringLiteral("idleUnloadEnabled"), true);
    make();
    ASSERT_TRUE(vm->engine().isIdleUnloadScheduled());
    loadParakeet();
    localModelLoaded = true;
    // A reference of the test's own, so the engine can still be asked whether its model is loaded
    // after the controller has let go of it.
    const std::shared_ptr<TranscriptionEngine> engine = vm->engine().transcriptionEngine();

    // Checks every minute; the one 1800 s after the last use unloads.
    clock.advance(1799);
    EXPECT_TRUE(vm->engine().transcriptionEngine());
    // Reaches 1860 s in all. The message below must still say 30min, which shows that the check at
    // 1800 s did the work and not one at 1860 s, which would say 31.
    clock.advance(61);
    EXPECT_FALSE(vm->engine().transcriptionEngine());
    EXPECT_FALSE(engine->isModelLoaded());
    EXPECT_EQ(localUnloads, 1);
    EXPECT_FALSE(fallback->loaded);
    EXPECT_TRUE(console.contains(QStringLiteral("[IDLE-UNLOAD] freed MLX, Transcription, WhisperFallback after 30min idle")))
        << qPrintable(console.lines().join(QLatin1Char('\n')));

    // Nothing is left, so the later checks free nothing.
    console.clear();
    clock.advance(600);
    EXPECT_FALSE(console.contains(QStringLiteral("[IDLE-UNLOAD] freed")));

    // The Parakeet models alone.
    vm->engine().setAsrModels(std::make_shared<parakeettest::ScriptedModels>(QStringLiteral("/downloaded/parakeet")));
    // 1799 + 61 + 600 + 60 = 2520 s since the last use, hence 42min: neither the earlier unload
    // nor setAsrModels() restarts the idle time.
    clock.advance(60);
    EXPECT_TRUE(console.contains(QStringLiteral("[IDLE-UNLOAD] freed ASRModels after 42min idle")));
    EXPECT_FALSE(vm->engine().asrModels());
}

TEST_F(ResidencyTest, TheIdleUnloadWaitsWhileADictationRuns) {
    defaults().setBool(QStringLiteral("idleUnloadEnabled"), true);
    make();
    loadParakeet();
    vm->setState(AppState::transcribing);
    clock.advance(3600);
    EXPECT_TRUE(vm->engine().transcriptionEngine());
    vm->setState(AppState::idle);
    // One more minute is enough, so the hour spent transcribing counted as idle time and the
    // return to idle did not restart it.
    clock.advance(60);
    EXPECT_FALSE(vm->engine().transcriptionEngine());
}

// ---- Memory pressure --------------------------------------------------------------

TEST_F(ResidencyTest, PressureWhileIdleFreesTheModelsAndTheWhisperFallback) {
    make();
    ASSERT_TRUE(pressure);
    loadParakeet();
    // 125 s is reported as 2min, rounded down. It is far below the half hour, and the idle unload
    // is off by default: pressure does not wait for either.
    clock.advance(125);
    pressure->fire(MemoryPressureSource::Level::critical);
    ASSERT_TRUE(waitUntil([&] { return !vm->engine().transcriptionEngine(); }, 2000));
    EXPECT_TRUE(console.contains(QStringLiteral("[MEM-PRESSURE] critical → freeing resident models")));
    // The eviction reports through the same "[IDLE-UNLOAD]" line as the timed unload. MLX is not
    // named because localModelLoaded is false here.
    EXPECT_TRUE(console.contains(QStringLiteral("[IDLE-UNLOAD] freed Transcription, WhisperFallback after 2min idle")));
    // The engine borrowed the fallback and left it; the eviction freed it.
    EXPECT_FALSE(fallback->loaded);
    EXPECT_EQ(fallback->unloads, 1);
    // The controller keeps the fallback object; just its model was unloaded.
    EXPECT_EQ(vm->engine().residentFallback(), fallback);

    // Idle with nothing resident: nothing to say.
    console.clear();
    pressure->fire(MemoryPressureSource::Level::warning);
    // Lets a deferred handler run first, so the missing message is not merely one that has yet to
    // come.
    QCoreApplication::processEvents();
    EXPECT_FALSE(console.contains(QStringLiteral("[MEM-PRESSURE] warning → freeing resident models")));
}

TEST_F(ResidencyTest, PressureDuringADictationFreesNothing) {
    make();
    loadParakeet();
    for (const AppState::Kind state : {AppState::recording, AppState::transcribing, AppState::previewing, AppState::injecting}) {
        vm->setState(state);
        pressure->fire(MemoryPressureSource::Level::critical);
        QCoreApplication::processEvents();
        EXPECT_TRUE(vm->engine().transcriptionEngine());
        EXPECT_TRUE(fallback->loaded);
    }
    // Nothing was deferred to the return to idle.
    vm->setState(AppState::idle);
    QCoreApplication::processEvents();
    EXPECT_TRUE(vm->engine().transcriptionEngine());
}

TEST_F(ResidencyTest, TheEvictionCanBeSwitchedOff) {
    defaults().setBool(QStringLiteral("memoryPressureUnloadEnabled"), false);
    make();
    // Both the test's pointer and the controller's are null: the source is never created, rather
    // than created and ignored.
    EXPECT_EQ(pressure, nullptr);
    EXPECT_EQ(vm->engine().memoryPressureSource(), nullptr);
    EXPECT_TRUE(console.contains(QStringLiteral(
        "[MEM-PRESSURE] eviction disabled (memoryPressureUnloadEnabled=false) — models stay resident")));
}

// ---- The kernel's source ----------------------------------------------------------

TEST(MemoryPressureFile, TheOwnGroupsFileElseTheSystems) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString system = QStringLiteral("/proc/pressure/memory");
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/user.slice/app.scope")));
    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement; only its existence matters here.
    QFile(root.path() + QStringLiteral("/user.slice/app.scope/memory.pressure")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/unified/hybrid.scope")));
    QFile(root.path() + QStringLiteral("/unified/hybrid.scope/memory.pressure")).open(QIODevice::WriteOnly);
    struct Case {
        const char* cgroup;
        QString expected;
    };
    // The group is taken from the "0::" line and looked up under the root, then under its
    // "unified" folder. The system's file is expected for the root group, a group without a
    // folder, a path that climbs out with "..", a list with no "0::" line and an empty one.
    const std::vector<Case> cases = {
        {"0::/user.slice/app.scope\n", root.path() + QStringLiteral("/user.slice/app.scope/memory.pressure")},
        {"4:memory:/x\n0::/hybrid.scope\n", root.path() + QStringLiteral("/unified/hybrid.scope/memory.pressure")},
        {"0::/\n", system},
        {"0::/no/such/group\n", system},
        {"0::/../../etc\n", system},
        {"4:memory:/process\n", system},
        {"", system},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MemoryPressureSource::pressureFile(QString::fromLatin1(c.cgroup), root.path(), system), c.expected)
            << c.cgroup;
}

TEST(MemoryPressureFile, TheKernelTakesTheTriggersOrTheReasonIsGiven) {
    QString why;
    const std::unique_ptr<MemoryPressureSource> source = MemoryPressureSource::open(QStringLiteral("/proc/pressure/memory"), &why);
    // Either outcome is valid, depending on the kernel: without the file there must be no source
    // and a reason, with it the source must open.
    if (!QFile::exists(QStringLiteral("/proc/pressure/memory"))) {
        EXPECT_FALSE(source);
        EXPECT_FALSE(why.isEmpty());
    } else {
        EXPECT_TRUE(source) << qPrintable(why);
    }
    QTemporaryDir dir;
    QString missingWhy;
    // A path inside a fresh temporary folder cannot exist, so this failure is tested on every
    // machine, whatever its kernel offers.
    EXPECT_FALSE(MemoryPressureSource::open(dir.path() + QStringLiteral("/none"), &missingWhy));
    EXPECT_TRUE(missingWhy.contains(QStringLiteral("cannot be opened"))) << qPrintable(missingWhy);
}

}  // namespace
