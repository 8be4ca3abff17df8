// The language models a dictation's correction will use, made ready by the
// controller: which engine the step uses for a profile and the dictation's
// overrides, the local Gemma model loaded at the recording start (a real
// engine over the generated model served by a hub on 127.0.0.1) with its
// lines, the foundation model warmed at the recording start and by the
// keep-alive through the real text service (over a scripted foundation
// model), and the local model freed with the other resident models.

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/dictation_fakes.h"
#include "controller/engine_lifecycle.h"
#include "controller/manual_clock.h"
#include "core/murmela_error.h"
#include "models/model_hub_downloader.h"
#include "engines/whisper_model_manager.h"
#include "llm/flow_log.h"
#include "llm/mlx_llm_engine.h"
#include "llm/scripted_language_model.h"
#include "llm/text_processing_service.h"
#include "platform/memory_pressure.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "settings/engine_settings_manager.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ostream>

using namespace dictationtest;
using hubtest::Behaviour;
using hubtest::HubServer;
using LoadKind = MLXLLMEngine::LoadState::Kind;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kMail = QStringLiteral("org.example.Mail");

std::optional<bool> unset() { return std::nullopt; }

AppRewriteRule profile(RuleAction action, std::optional<RewriteEngineChoice> engine = std::nullopt,
                       std::optional<QString> model = std::nullopt) {
    AppRewriteRule rule;
    rule.id = QUuid::createUuid();
    rule.bundleID = kMail;
    rule.displayName = QStringLiteral("Mail");
    rule.action = std::move(action);
    rule.engineOverride = engine;
    rule.mlxModelOverride = std::move(model);
    return rule;
}

// Profiles on with these profiles, or off.
void useProfiles(bool on, QList<AppRewriteRule> rules = {}) {
    AppRulesEngine::shared().setRules(std::move(rules));
    AppRulesEngine::shared().setEnabled(on);
}

struct Outcome {
    bool done = false;
    QString error;
};

QCoro::Task<void> run(QCoro::Task<> task, std::shared_ptr<Outcome> out) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        out->error = describeFailure(error);
    }
    out->done = true;
}

class ScriptedPressure : public MemoryPressureSource {
public:
    void fire(Level level) { emit pressure(level); }
};

class RewritePreloadTest : public ::testing::Test {
public:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
        ASSERT_TRUE(hub.listening());
        // Any Gemma repository the engine asks for gets the generated model.
        const QDir root(gemma_fixture::modelFolder());
        for (const QString& file : gemma_fixture::modelFiles())
            hub.addFile(file, readFileBytes(root.filePath(file)), file.startsWith(QLatin1String("onnx/")));
        hub.setCommit(kCommit);
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        EngineSettingsManager::shared().setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
        useProfiles(false);
        desktop->frontmost = FakeDesktop::app(kMail, 4242);
    }
    void TearDown() override {
        vm.reset();
        useProfiles(false);
        SystemLanguageModel::setDefaultModel(nullptr);
    }

    // The controller with the hooks of this system left to their defaults:
    // the text service, and the local model engine given here.
    void make() {
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.platformSpeechAvailable = [] { return false; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        env.injector = std::make_shared<FakeInjector>();
        env.desktop = desktop;
        env.createEngine = [this](EngineType type, std::optional<QString> variant) -> std::shared_ptr<TranscriptionEngine> {
            return std::make_shared<FakeEngine>(script, type, variant);
        };
        env.whisperModels = &whisper;
        env.localModel = &engine;
        env.now = [this] { return clock.current; };
        env.sleep = [this](std::chrono::milliseconds length) { return clock.sleep(length); };
        env.powerSource = [] { return PowerSourceReading{true, true}; };
        env.makeMemoryPressureSource = [this]() -> std::unique_ptr<MemoryPressureSource> {
            auto source = std::make_unique<ScriptedPressure>();
            pressure = source.get();
            return source;
        };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setState(AppState::idle);
    }

    // A scripted system model in place of the local one.
    std::shared_ptr<scripted::Model> foundationModel() {
        auto model = std::make_shared<scripted::Model>();
        SystemLanguageModel::setDefaultModel(model);
        return model;
    }

    std::shared_ptr<Outcome> start(QCoro::Task<> task) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(std::move(task), out)));
        return out;
    }
    void load(MLXModelChoice model) {
        const auto out = start(engine.load(model));
        ASSERT_TRUE(waitUntil([&] { return out->done; }, 60000));
        ASSERT_TRUE(out->error.isEmpty()) << out->error.toStdString();
    }

    QStringList preloadLines() const {
        QStringList lines;
        for (const QString& line : console.lines())
            if (line.startsWith(QLatin1String("[PRELOAD-REWRITE]"))) lines << line;
        return lines;
    }

    HubServer hub;
    WhisperModelManager whisper;
    MLXLLMEngine engine;
    ManualClock clock;
    ScriptedPressure* pressure = nullptr;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::unique_ptr<AppViewModel> vm;
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
    ConsoleCapture console;
};

// ---- Which engine the correction uses ----------------------------------------

TEST_F(RewritePreloadTest, TheStepsEngineFollowsTheProfileAndTheOverrides) {
    struct Case {
        const char* name;
        bool profilesOn;
        bool autoCorrect;
        std::optional<AppRewriteRule> rule;  // the Mail profile
        QString defaultAction;
        DictationOverrides overrides;
        std::optional<RewriteEngineChoice> expected;
    };
    using Engine = RewriteEngineChoice;
    const std::vector<Case> cases = {
        {"profiles off, auto-correction on", false, true, std::nullopt, {}, {}, Engine::appleIntelligence},
        {"profiles off, auto-correction off", false, false, std::nullopt, {}, {}, std::nullopt},
        {"profiles off, auto-correction off, correction forced", false, false, std::nullopt, {}, {unset(), true, unset()},
         Engine::appleIntelligence},
        {"profiles off, correction refused", false, true, std::nullopt, {}, {unset(), false, unset()}, std::nullopt},
        {"a proofreading profile", true, true, profile(RuleAction::proofread()), {}, {}, Engine::mlxGemma4},
        {"a proofreading profile on the foundation model", true, true,
         profile(RuleAction::proofread(), Engine::appleIntelligence), {}, {}, Engine::appleIntelligence},
        {"a translating profile", true, true, profile(RuleAction::translate(QStringLiteral("de"))), {}, {},
         Engine::mlxGemma4},
        {"a translating profile, translation forced off", true, true,
         profile(RuleAction::translate(QStringLiteral("de"))), {}, {false, unset(), unset()}, std::nullopt},
        {"a translating profile, translation forced on", true, true,
         profile(RuleAction::translate(QStringLiteral("de"))), {}, {true, unset(), unset()}, std::nullopt},
        {"a skipping profile", true, true, profile(RuleAction::skip(), Engine::appleIntelligence), {}, {}, std::nullopt},
        {"a skipping profile, correction forced, with its engine", true, true,
         profile(RuleAction::skip(), Engine::appleIntelligence), {}, {unset(), true, unset()},
         Engine::appleIntelligence},
        {"a skipping profile, correction forced, without an engine", true, true, profile(RuleAction::skip()), {},
         {unset(), true, unset()}, Engine::mlxGemma4},
        {"a rewriting profile, correction refused", true, true, profile(RuleAction::rewrite(QStringLiteral("friendly"))),
         {}, {unset(), false, unset()}, std::nullopt},
        {"no profile for the application, the default action", true, false, std::nullopt, QStringLiteral("proofread"),
         {}, Engine::mlxGemma4},
        {"no profile for the application, the default skips", true, true, std::nullopt, QStringLiteral("skip"), {},
         std::nullopt},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), c.autoCorrect);
        if (c.defaultAction.isEmpty()) defaults().removeObject(QStringLiteral("appRulesDefaultActionKey"));
        else defaults().setString(QStringLiteral("appRulesDefaultActionKey"), c.defaultAction);
        useProfiles(c.profilesOn, c.rule ? QList<AppRewriteRule>{*c.rule} : QList<AppRewriteRule>{});
        EXPECT_EQ(AppViewModel::resolveRewriteEngine(kMail, c.overrides), c.expected);
    }
}

// The local model a profile names is used only when it names one exactly.
TEST_F(RewritePreloadTest, AProfilesModelMustBeNamedExactly) {
    struct Case {
        const char* name;
        std::optional<QString> override;
        MLXModelChoice selected;
        MLXModelChoice expected;
    };
    const std::vector<Case> cases = {
        {"the larger model", QStringLiteral("gemma4_e4b"), MLXModelChoice::gemma4_e2b, MLXModelChoice::gemma4_e4b},
        {"the smaller model over a larger selection", QStringLiteral("gemma4_e2b"), MLXModelChoice::gemma4_e4b,
         MLXModelChoice::gemma4_e2b},
        {"another spelling", QStringLiteral("Gemma4_E4B"), MLXModelChoice::gemma4_e2b, MLXModelChoice::gemma4_e2b},
        {"an unknown model", QStringLiteral("gemma3"), MLXModelChoice::gemma4_e4b, MLXModelChoice::gemma4_e4b},
        {"empty", QString(), MLXModelChoice::gemma4_e4b, MLXModelChoice::gemma4_e4b},
        {"none", std::nullopt, MLXModelChoice::gemma4_e2b, MLXModelChoice::gemma4_e2b},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSettingsManager::shared().setSelectedMLXModel(c.selected);
        useProfiles(true, {profile(RuleAction::proofread(), std::nullopt, c.override)});
        EXPECT_EQ(vm->rewriteModel(kMail), c.expected);
    }
    // Without a profile for the application: the selected model.
    useProfiles(true);
    EngineSettingsManager::shared().setSelectedMLXModel(MLXModelChoice::gemma4_e4b);
    EXPECT_EQ(vm->rewriteModel(kMail), MLXModelChoice::gemma4_e4b);
}

// ---- The local model loaded ahead ---------------------------------------------

// A preload that does not load says why, and starts nothing.
TEST_F(RewritePreloadTest, APreloadThatDoesNotLoadSaysWhy) {
    make();
    useProfiles(false);
    vm->engine().preloadRewriteModelIfNeeded(kMail);
    EXPECT_EQ(preloadLines(), QStringList{QString::fromUtf8("[PRELOAD-REWRITE] skipped — post-transcription step won't use MLX")});
    EXPECT_EQ(engine.loadState().kind, LoadKind::idle);

    // The model the profile needs is already loaded.
    load(MLXModelChoice::gemma4_e4b);
    useProfiles(true, {profile(RuleAction::proofread(), std::nullopt, QStringLiteral("gemma4_e4b"))});
    console.clear();
    vm->engine().preloadRewriteModelIfNeeded(kMail);
    EXPECT_EQ(preloadLines(), QStringList{QString::fromUtf8("[PRELOAD-REWRITE] skipped — Gemma 4 E4B already loaded")});

    // Another load is under way, even one of another model.
    hub.setBehaviour(QStringLiteral("onnx/decoder_model_merged_q4.onnx_data"), Behaviour(Behaviour::Mode::stall, 1000));
    const auto other = start(engine.load(MLXModelChoice::gemma4_e2b));
    ASSERT_TRUE(waitUntil([&] { return engine.loadState().kind == LoadKind::loading; }));
    console.clear();
    vm->engine().preloadRewriteModelIfNeeded(kMail);
    EXPECT_EQ(preloadLines(), QStringList{QString::fromUtf8("[PRELOAD-REWRITE] skipped — another load already in flight")});
    EXPECT_EQ(engine.currentModel(), MLXModelChoice::gemma4_e2b);
    engine.cancelDownload(MLXModelChoice::gemma4_e2b);
    ASSERT_TRUE(waitUntil([&] { return other->done; }));
}

// A recording into an application whose profile corrects on the local model
// starts loading that model at once, beside the recording: the other model
// that was loaded is replaced, the download is reported, the line tells the
// load's end. A load that fails says the correction will fall back.
TEST_F(RewritePreloadTest, ARecordingWhoseProfileNeedsTheLocalModelLoadsItBesideTheRecording) {
    const auto model = foundationModel();
    make();
    load(MLXModelChoice::gemma4_e2b);
    useProfiles(true, {profile(RuleAction::proofread(), std::nullopt, QStringLiteral("gemma4_e4b"))});
    hub.setStreaming(512, 20);
    console.clear();
    QCoro::waitFor(vm->startRecording({}));
    ASSERT_EQ(vm->state(), AppState::recording);
    EXPECT_EQ(preloadLines(), QStringList{QStringLiteral("[PRELOAD-REWRITE] starting background load: Gemma 4 E4B")});
    EXPECT_EQ(engine.loadState().kind, LoadKind::loading);
    ASSERT_TRUE(waitUntil([&] { return vm->downloads().activeDownload() && vm->downloads().activeDownload()->modelName == QStringLiteral("Gemma 4 E4B"); }));
    ASSERT_TRUE(waitUntil([&] { return preloadLines().size() == 2; }, 60000));
    static const QRegularExpression done(QString::fromUtf8("^\\[PRELOAD-REWRITE\\] done in \\d+\\.\\d\\ds — Gemma 4 E4B$"));
    EXPECT_TRUE(done.match(preloadLines().last()).hasMatch()) << preloadLines().last().toStdString();
    EXPECT_EQ(engine.loadState().kind, LoadKind::loaded);
    EXPECT_EQ(engine.currentModel(), MLXModelChoice::gemma4_e4b);
    EXPECT_EQ(vm->downloads().activeDownload(), std::nullopt);
    // The correction will not run on the foundation model: it is not warmed.
    EXPECT_EQ(model->prewarms, 0);
    QCoro::waitFor(vm->cancelRecording());

    // A download the hub spoils.
    engine.unload();
    QDir(TestEnvironment::home() + QStringLiteral("/.cache/murmela/mlx")).removeRecursively();
    hub.setBehaviour(QStringLiteral("onnx/decoder_model_merged_q4.onnx_data"), Behaviour(Behaviour::Mode::corrupt));
    console.clear();
    QCoro::waitFor(vm->startRecording({}));
    ASSERT_EQ(vm->state(), AppState::recording);
    ASSERT_TRUE(waitUntil([&] { return preloadLines().size() == 2; }, 60000));
    ASSERT_EQ(engine.loadState().kind, LoadKind::failed);
    EXPECT_EQ(preloadLines().last(), QStringLiteral("[PRELOAD-REWRITE] failed: ") + engine.loadState().message +
                                         QString::fromUtf8(" — rewrite step will fall back"));
    // The recording goes on.
    EXPECT_EQ(vm->state(), AppState::recording);
    QCoro::waitFor(vm->cancelRecording());
}

// ---- The foundation model warmed ----------------------------------------------

// A recording whose correction will run on the foundation model warms it
// through the text service, forced, for that dictation; no other recording
// does.
TEST_F(RewritePreloadTest, ARecordingWarmsTheFoundationModelItsCorrectionWillUse) {
    struct Case {
        const char* name;
        bool profilesOn;
        std::optional<AppRewriteRule> rule;
        bool autoCorrect;
        bool modelReady;
        int warmups;
    };
    const std::vector<Case> cases = {
        {"profiles off, auto-correction on", false, std::nullopt, true, true, 1},
        {"profiles off, auto-correction off", false, std::nullopt, false, true, 0},
        {"the foundation model is not ready", false, std::nullopt, true, false, 0},
        {"a profile on the foundation model", true, profile(RuleAction::proofread(), RewriteEngineChoice::appleIntelligence),
         true, true, 1},
        {"a profile that skips", true, profile(RuleAction::skip()), true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = foundationModel();
        if (!c.modelReady) model->answerAvailability = {SystemLanguageModel::Availability::Kind::modelNotReady, QString()};
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), c.autoCorrect);
        useProfiles(c.profilesOn, c.rule ? QList<AppRewriteRule>{*c.rule} : QList<AppRewriteRule>{});
        make();
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        EXPECT_TRUE(waitUntil([&] { return model->prewarms == c.warmups; }, 2000));
        spinEventLoop(50);
        EXPECT_EQ(model->prewarms, c.warmups);
        if (c.warmups > 0)
            EXPECT_FALSE(FlowLog::messagesStartingWith(
                             QStringLiteral("[WARMUP] Starting the prewarm of the on-device language model (reason: recording_start, power: "))
                             .isEmpty())
                << FlowLog::messages().join(QLatin1Char('\n')).toStdString();
        QCoro::waitFor(vm->cancelRecording());
        // Forced: the next start warms again, however soon it comes.
        QCoro::waitFor(vm->startRecording({}));
        EXPECT_TRUE(waitUntil([&] { return model->prewarms == 2 * c.warmups; }, 2000));
        QCoro::waitFor(vm->cancelRecording());
        vm.reset();
    }
}

// The keep-alive over the text service: a warm-up the service does not
// dispatch (one ran moments ago, or the model is not ready) is a skip, so
// however many there are, the keep-alive goes on.
TEST_F(RewritePreloadTest, TheKeepaliveCountsTheServicesSkipsAsSkips) {
    {
        // Without a foundation model there is no keep-alive at all.
        make();
        EXPECT_FALSE(vm->engine().isKeepaliveRunning());
        vm.reset();
    }
    // The program's one text service keeps its cool-down for the life of the
    // process: after an earlier test of this process warmed it, that
    // cool-down passes first.
    if (const auto last = TextProcessingService::shared().lastWarmupTime())
        ASSERT_TRUE(waitUntil([&] { return TextProcessingService::Clock::now() - *last >= std::chrono::seconds(5); }, 6000));
    const auto model = foundationModel();
    make();
    ASSERT_TRUE(vm->engine().isKeepaliveRunning());
    const auto cycle = [&] {
        vm->setLastDictationTime(clock.current);
        clock.advance(300);
    };
    cycle();
    EXPECT_EQ(model->prewarms, 1);
    // The next cycles come moments later for the service: its cool-down.
    cycle();
    cycle();
    // Then the model is not ready any more.
    model->answerAvailability = {SystemLanguageModel::Availability::Kind::modelNotReady, QString()};
    for (int i = 0; i < 4; ++i) cycle();

    const QStringList keepalive = FlowLog::messagesStartingWith(QStringLiteral("[KEEPALIVE]"));
    EXPECT_EQ(keepalive.count(QStringLiteral("[KEEPALIVE] Warmup skipped by the text service")), 6)
        << keepalive.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : keepalive) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("[KEEPALIVE] Warmup failed"))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("[KEEPALIVE] Circuit breaker"))) << line.toStdString();
    }
    EXPECT_EQ(FlowLog::messagesStartingWith(QStringLiteral("[WARMUP] Skipped - cooldown active (last: ")).size(), 2);
    EXPECT_TRUE(vm->engine().isKeepaliveRunning());
    EXPECT_EQ(model->prewarms, 1);
}

// ---- The local model freed ------------------------------------------------------

// Memory pressure while idle frees the loaded local model with the rest.
TEST_F(RewritePreloadTest, MemoryPressureFreesTheLocalModel) {
    make();
    load(MLXModelChoice::gemma4_e2b);
    ASSERT_TRUE(vm->engine().hasResidentModels());
    ASSERT_NE(pressure, nullptr);
    pressure->fire(MemoryPressureSource::Level::warning);
    ASSERT_TRUE(waitUntil([&] { return console.contains(QStringLiteral("[IDLE-UNLOAD] freed MLX after 0min idle")); }));
    EXPECT_EQ(engine.loadState().kind, LoadKind::idle);
    EXPECT_EQ(engine.currentModel(), std::nullopt);
    EXPECT_FALSE(vm->engine().hasResidentModels());
}

}  // namespace
