// The language-model steps of a dictation, driven through the controller's
// real pipeline with doubles for the recorder, the paster and the engine:
// which step the auto-correction dispatch runs (timing, review, the profile's
// action and engine, the advanced shortcut's overrides, the indicator's tone
// and profiles switch) with its log line, the auto-translation's skip rule
// over scripted language hypotheses, one action and one undo entry per step
// for a dictation in segments, results tied to their dictation, and a
// profile's proofread without a local model. The text service is the real
// one, over a scripted local model side and a scripted foundation model.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/console.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "llm/flow_log.h"
#include "llm/mlx_llm_engine.h"
#include "llm/scripted_language_model.h"
#include "llm/text_processing_service.h"
#include "llm/translation_service.h"
#include "platform/language_identifier.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "profiles/dictation_selection.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <map>

using namespace dictationtest;

namespace {

// The shared store. fresh() resets it before each case, so a setting has to be written after that
// call.
UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kMail = QStringLiteral("org.example.Mail");
// A fixed id, because the log names a rule by the first eight digits in capitals: 1a2b3c4d appears
// as 1A2B3C4D in the expected lines.
const QUuid kRuleId = QUuid::fromString(QStringLiteral("1a2b3c4d-0000-4000-8000-000000000001"));
// Has no full stop at the end, so a test can see the one that the finishing of the text adds. It
// is also long enough to be corrected.
const QString kDictated = QStringLiteral("We will meet at the station tomorrow morning");

// Every profile made here carries the same id and application, so a test with two rules must give
// one of them another id. An engine or model left out stays unset, which the log shows as global
// and default.
AppRewriteRule mailProfile(RuleAction action, std::optional<RewriteEngineChoice> engine = std::nullopt,
                           std::optional<QString> model = std::nullopt) {
    AppRewriteRule rule;
    rule.id = kRuleId;
    rule.bundleID = kMail;
    rule.displayName = QStringLiteral("Mail");
    rule.action = std::move(action);
    rule.engineOverride = engine;
    rule.mlxModelOverride = std::move(model);
    return rule;
}

// Sets the rules and the default action before the switch, so the engine is never enabled with the
// previous case's rules. The engine is shared by the process, and TearDown turns it off again with
// an empty list.
void useProfiles(bool on, QList<AppRewriteRule> rules = {}, const QString& defaultAction = QStringLiteral("proofread")) {
    AppRulesEngine::shared().setRules(std::move(rules));
    AppRulesEngine::shared().setDefaultActionKey(defaultAction);
    AppRulesEngine::shared().setEnabled(on);
}

// An unknown id gives the name of a default-made tone instead of failing here.
QString toneName(const QString& id) { return TonesRegistry::shared().tone(id).value_or(RewriteTone()).name; }

// The local model side of the text service: it is resident and answers with
// a fixed text per operation (or fails), noting every call.
class ScriptedLocalSide final : public TextProcessingService::LocalModelSide {
public:
    // The list is shared with the fixture and its translator, so local calls and translations
    // stand in one sequence and their order can be compared.
    explicit ScriptedLocalSide(std::shared_ptr<QStringList> calls) : calls_(std::move(calls)) {}

    // When set, proofread and rewrite both throw a processing error carrying this text; their
    // calls are noted all the same.
    std::optional<QString> failure;
    // The proofread answers only once this is set (none: at once).
    std::shared_ptr<async::Event> proofreadGate;

    // Claims to be loaded, so the service can use this side without a real model on the machine.
    bool isLoaded() const override { return true; }
    QString currentModelLabel() const override { return QStringLiteral("Gemma 4 E2B"); }
    QCoro::Task<void> loadSelectedModel() override { co_return; }
    // Notes the call before waiting or failing, so a test can see that a proofread has started
    // while it is still held, and a failing one still counts as asked.
    QCoro::Task<TextProcessingService::ProcessingResult> proofread(TextProcessingService&, QString text,
                                                                   std::optional<QString> target,
                                                                   std::optional<QString>, int, int,
                                                                   bool bypassGate) override {
        *calls_ << QStringLiteral("local proofread target=%1 bypass=%2")
                       .arg(target.value_or(QStringLiteral("auto")), bypassGate ? QStringLiteral("1") : QStringLiteral("0"));
        // Keeps its own reference to the event. A test may reset proofreadGate to let later
        // proofreads through, while this one goes on waiting for the event it started with.
        const std::shared_ptr<async::Event> gate = proofreadGate;
        if (gate) {
            QCoro::Task<bool> waiting = async::anyOf({gate.get()}, std::chrono::milliseconds(-1));
            co_await waiting;
        }
        // Checked after the wait, so a failure set while the call is held takes effect too.
        if (failure) throw TextProcessingService::TextProcessingError::processingFailed(*failure);
        // The answer differs from the dictated text, so a pasted "Proofread text." proves that
        // this side's result was used.
        co_return {text, QStringLiteral("Proofread text."), TextProcessingService::ProcessingResult::Operation::proofread()};
    }
    // The tone's id is put into the answer, so the pasted text itself tells which tone ran: email
    // gives "Rewritten in email."
    QCoro::Task<TextProcessingService::ProcessingResult> rewrite(TextProcessingService&, QString text, RewriteTone tone,
                                                                 std::optional<QString>,
                                                                 std::optional<QString>) override {
        *calls_ << QStringLiteral("local rewrite tone=") + tone.id;
        if (failure) throw TextProcessingService::TextProcessingError::processingFailed(*failure);
        co_return {text, QStringLiteral("Rewritten in ") + tone.id + QLatin1Char('.'),
                   TextProcessingService::ProcessingResult::Operation::rewrite(tone)};
    }

private:
    std::shared_ptr<QStringList> calls_;
};

// Language recognition with scripted answers: by text, else the default.
class ScriptedIdentifier final : public LanguageIdentifier {
public:
    // Used for any text that has no entry in byText; a test usually sets only this one.
    LanguageIdentification answer;
    std::map<QString, LanguageIdentification> byText;
    // Mutable because identify is const and still has to count.
    mutable int calls = 0;

    // Ignores the limits and the short-text choice it is given, so a test's hypotheses reach the
    // controller unfiltered.
    LanguageIdentification identify(const QString& text, int, ShortText) const override {
        ++calls;
        const auto found = byText.find(text);
        return found != byText.end() ? found->second : answer;
    }

    // Marks the result as reliable, so the decision under test rests on the language and the
    // confidences alone.
    static LanguageIdentification of(std::optional<QString> dominant, QList<LanguageHypothesis> hypotheses) {
        LanguageIdentification identification;
        identification.dominantLanguage = std::move(dominant);
        identification.hypotheses = std::move(hypotheses);
        identification.reliable = true;
        return identification;
    }
};

// Holds the doubles, the text service and the controller for each case. A test sets its settings,
// then calls make() to build the controller, then dictate(), and compares the calls, the pasted
// text and the log. Environment fields are taken at make(), so replacing one later has no effect,
// while the doubles behind shared pointers can change at any time.
class CorrectionDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // Has to hold before fresh() runs, because fresh() stores the hub's address as the base
        // for model downloads.
        ASSERT_TRUE(hub.listening());
        recorder->folder = folder.path();
        // Mail is in front, so profiles made by mailProfile match unless a test puts another
        // application there.
        desktop->frontmost = FakeDesktop::app(kMail, 4242);
        script->texts = {kDictated};
        // The default system model is global to the process; TearDown takes it away so that it
        // does not leak into other tests.
        SystemLanguageModel::setDefaultModel(foundation);
        fresh();
    }
    void TearDown() override {
        // The controller goes first, while the service, presenter and local engine it points to,
        // and the shared selections it reads, are still as it knew them.
        vm.reset();
        useProfiles(false);
        DictationToneSelection::shared().setSelectedToneId(std::nullopt);
        SystemLanguageModel::setDefaultModel(nullptr);
    }

    // Settings, selections and records as a case starts with them.
    void fresh() {
        // Destroys the previous controller before the settings are reset, so it cannot react to
        // the reset or write into the next case.
        vm.reset();
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        // The log lines are part of what is checked, so the debug output has to be on.
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
        // Target of the automatic translation: with English recognised, the expected call is
        // "translate en->fr".
        defaults().setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));
        // Whatever asks for a local model asks the hub on 127.0.0.1, which has none.
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        // Gives the language part of the expected lines, such as "target=en". The automatic
        // translation does not use it but takes what the identifier reports.
        EngineSettingsManager::shared().setSelectedTranscriptionLanguage(TranscriptionLanguage::english);
        identifier->answer = ScriptedIdentifier::of(QStringLiteral("en"), {{QStringLiteral("en"), 1.0}});
        foundation->answerAvailability.kind = SystemLanguageModel::Availability::Kind::available;
        foundation->requests.clear();
        // The foundation model returns the dictated text unchanged. Whether it ran is therefore
        // seen from its requests and not from the paste, which looks the same as without a
        // correction.
        foundation->replies = {scripted::answer({kDictated})};
        local->failure.reset();
        calls->clear();
        injector->pasted.clear();
        injector->failure.reset();
        console.clear();
        // The flow log is not emptied between cases, so its length is remembered and
        // flowMessages() skips what came before.
        flowMark = FlowLog::messages().size();
        useProfiles(false);
        // The indicator's tone and profiles switch live in shared objects and would otherwise
        // carry over from the previous row.
        DictationToneSelection::shared().setSelectedToneId(std::nullopt);
        DictationProfileSelection::shared().setProfilesEnabledForCurrentDictation(true);
    }

    // `scriptedServices`: the text service over the scripted sides and the
    // scripted translator; otherwise the program's own.
    void make(bool scriptedServices = true) {
        // Fills the environment with the scripted recorder, injector, desktop and engine; the
        // lines below replace single entries.
        AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
        // Reports no language for the dictated text, so the scripted identifier and the chosen
        // transcription language are what the steps go by.
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(); };
        env.localModel = &localEngine;
        // Set only by the test that needs a browser address, and copied here, so it must be
        // assigned before make().
        if (readAddress) env.readBrowserAddress = readAddress;
        if (scriptedServices) {
            env.textProcessing = &service;
            env.languageIdentifier = identifier;
            // Captures the fixture, which outlives the controller because fresh() and TearDown
            // reset vm first.
            env.translate = [this](QString text, std::optional<QString> source, QString target) {
                return translate(std::move(text), std::move(source), std::move(target));
            };
        }
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        // Skips the launch decisions: a recording can start from idle at once, without permissions
        // or onboarding.
        vm->setState(AppState::idle);
    }

    QCoro::Task<QString> translate(QString text, std::optional<QString> source, QString target) {
        *calls << QStringLiteral("translate %1->%2").arg(source.value_or(QStringLiteral("auto")), target);
        const std::shared_ptr<async::Event> gate = translateGate;
        if (gate) {
            QCoro::Task<bool> waiting = async::anyOf({gate.get()}, std::chrono::milliseconds(-1));
            co_await waiting;
        }
        // Throws a copy of the stored error after the call was noted, so a failed translation
        // still shows in the calls.
        if (translateError) throw *translateError;
        // Keeps the source text and adds the target, for example "thanks [fr]", so a result shows
        // both what was translated and into what.
        co_return text + QStringLiteral(" [") + target + QLatin1Char(']');
    }

    // Records, lets `during` act while the key is held, releases.
    void dictate(DictationOverrides overrides = {}, const std::function<void()>& during = {}) {
        QCoro::waitFor(vm->startRecording(overrides));
        // A fatal check in a helper ends only the helper, so tests check the state again after
        // dictate() where the rest depends on it.
        ASSERT_EQ(vm->state(), AppState::recording);
        // Runs between start and stop, which is when the user can choose a tone or switch the
        // profiles off in the indicator.
        if (during) during();
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
    }
    // The preview's insert.
    void insert() {
        ASSERT_EQ(vm->state(), AppState::previewing);
        // Passes the text the preview holds now, as its insert button would, so a correction timed
        // before injection still gets its chance.
        QCoro::waitFor(vm->injectText(vm->transcription().value_or(QString()), true));
    }

    // Every call the language models and the translator saw, in order.
    QStringList allCalls() const {
        // Puts the shared list first and the foundation model's requests after it. The two kinds
        // are told apart by the prompt: a proofread wraps its text in a transcript tag, anything
        // else counts as a rewrite.
        QStringList all = *calls;
        for (const scripted::Request& request : foundation->requests)
            all << (request.prompt.startsWith(QLatin1String("<transcript>")) ? QStringLiteral("foundation proofread")
                                                                             : QStringLiteral("foundation rewrite"));
        return all;
    }
    // The flow-log messages of this case.
    QStringList flowMessages() const { return FlowLog::messages().mid(flowMark); }
    // A flow-log message or a printed line of this case holding `text`.
    bool logged(const QString& text) const {
        // Searches both outputs because decisions such as [RULES] and warnings such as [WARN] do
        // not all go to the same place.
        for (const QString& line : console.lines() + flowMessages())
            if (line.contains(text)) return true;
        return false;
    }

    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    FakePresenter presenter;
    // Declared before the local side, which is built from it, and that in turn before the service;
    // members are initialised in the order they stand here.
    std::shared_ptr<QStringList> calls = std::make_shared<QStringList>();
    std::shared_ptr<ScriptedLocalSide> local = std::make_shared<ScriptedLocalSide>(calls);
    std::shared_ptr<scripted::Model> foundation = std::make_shared<scripted::Model>();
    std::shared_ptr<ScriptedIdentifier> identifier = std::make_shared<ScriptedIdentifier>();
    // When set, the scripted translator throws it instead of answering.
    std::optional<TranslationError> translateError;
    std::shared_ptr<async::Event> translateGate;
    // The real text service with the scripted local side in it, so its own choice between the
    // local and the foundation model is part of what is tested.
    TextProcessingService service{TextProcessingService::Dependencies{local, {}, [] { return true; }, {}, 10.0}};
    std::function<QCoro::Task<std::optional<QUrl>>(QString)> readAddress;
    // A local server that stands in for the model hub, so a case that asks for a model gets a
    // quick refusal instead of a download.
    hubtest::HubServer hub;
    MLXLLMEngine localEngine;
    // Declared after the doubles it uses by pointer, so even without TearDown it would be
    // destroyed before them.
    std::unique_ptr<AppViewModel> vm;
    ConsoleCapture console;
    qsizetype flowMark = 0;
};

// Leaves one of the shortcut's three choices open. Their order is translation, correction, review:
// {unset(), true, unset()} forces the correction on and leaves the other two to the settings.
std::optional<bool> unset() { return std::nullopt; }

// ---------------------------------------------------------------------------
// Which step runs

TEST_F(CorrectionDispatchTest, TheDecisionTableGivesExactlyTheExpectedCallWithItsLine) {
    // The defaults describe the commonest case, so a row names only what differs. Designated
    // initialisers have to follow the order of the fields, so a new field belongs where the rows
    // can name it in order.
    struct Row {
        const char* name;
        QString timing = QStringLiteral("beforePreview");
        DictationOverrides overrides = {};
        bool autoCorrect = true;
        bool profiles = false;
        std::optional<AppRewriteRule> rule = std::nullopt;  // Mail's profile
        QString defaultAction = QStringLiteral("proofread");
        std::optional<QString> tone = std::nullopt;  // chosen in the indicator while recording
        // Applied while recording, after the profiles setting itself was made; it switches the
        // profiles off for one dictation only.
        bool profilesOffInIndicator = false;
        bool foundationAvailable = true;
        bool skipPreview = true;
        std::optional<QString> localFailure = std::nullopt;
        // Compared in each row, so a row without it expects that no model and no translator was
        // called.
        QStringList calls = {};
        // Left empty, neither this nor notLogged is checked.
        QString line = {};      // a line that must be there
        QString paste = {};     // the pasted text
        QString notLogged = {};  // a line that must not be there
    };
    // What the paste looks like when no step changed the words: the dictated text, a full stop and
    // a space.
    const QString pasted = kDictated + QStringLiteral(". ");
    // The corrected text brings its own full stop, so only the space is added.
    const QString proofread = QStringLiteral("Proofread text. ");
    // The short form the log uses for the profile: the first eight digits of its id in capitals,
    // then its display name.
    const QString ruleTag = QStringLiteral("rule=1A2B3C4D (Mail)");
    // Two paths run through the table. Without profiles the settings' proofread uses the
    // foundation model and keeps the cleanliness gate; with profiles the local model is used
    // unless the profile names the foundation model, and the gate is bypassed. A shortcut, a tone
    // from the indicator or the indicator's switch then changes the profile's action. In each
    // failing row the dictated text is still pasted.
    const std::vector<Row> rows = {
        // Without profiles: the settings' proofread on the foundation model, its gate kept.
        {.name = "profiles off, correction on",
         .calls = {QStringLiteral("foundation proofread")},
         .line = QStringLiteral("[DISPATCH] proofread target=en engine=global bypassCleanlinessGate=false"),
         .paste = pasted},
        {.name = "profiles off, no foundation model",
         .foundationAvailable = false,
         .line = QStringLiteral("[WARN] Auto-correct (proofread): TextProcessingService not available"),
         .paste = pasted},
        {.name = "profiles off, correction off",
         .autoCorrect = false,
         .line = QStringLiteral("[RULES] no resolution: rules engine off, correction off for this dictation"),
         .paste = pasted},
        {.name = "profiles off, correction off, correction shortcut",
         .overrides = {unset(), true, unset()},
         .autoCorrect = false,
         .calls = {QStringLiteral("foundation proofread")},
         .line = QStringLiteral("[RULES] no resolution — falling back to legacy autoCorrect=proofread"),
         .paste = pasted},
        // A profile's proofread runs on the local model with the gate bypassed.
        {.name = "profile proofread",
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread()),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("[RULES] resolved action=proofread engine=global mlxModel=default ") + ruleTag,
         .paste = proofread},
        {.name = "no profile: the rules engine's default action",
         .profiles = true,
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("rule=default-action (no rule matched, using rules-engine default)"),
         .paste = proofread},
        {.name = "profile proofread on the foundation model",
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread(), RewriteEngineChoice::appleIntelligence),
         .calls = {QStringLiteral("foundation proofread")},
         .line = QStringLiteral("[DISPATCH] proofread target=en engine=appleIntelligence bypassCleanlinessGate=true"),
         .paste = pasted},
        {.name = "profile proofread on the foundation model, which is missing",
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread(), RewriteEngineChoice::appleIntelligence),
         .foundationAvailable = false,
         .line = QStringLiteral("[WARN] Auto-correct (proofread): TextProcessingService not available"),
         .paste = pasted},
        {.name = "a local proofread that fails, without the foundation model to fall back on, keeps the text",
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread()),
         .foundationAvailable = false,
         .localFailure = QStringLiteral("the model broke"),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("[DISPATCH] proofread failed — "),
         .paste = pasted},
        {.name = "a model override that is not a model is not loaded",
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread(), RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma9")),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("[RULES] resolved action=proofread engine=mlxGemma4 mlxModel=gemma9 ") + ruleTag,
         .paste = proofread,
         .notLogged = QStringLiteral("model override load failed")},
        {.name = "a proofread profile's own model that cannot be had",
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread(), RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma4_e4b")),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("[WARN] Proofread profile model override load failed: "),
         .paste = proofread},
        {.name = "a rewrite profile's own model that cannot be had",
         .profiles = true,
         .rule = mailProfile(RuleAction::rewrite(QStringLiteral("email")), RewriteEngineChoice::mlxGemma4,
                             QStringLiteral("gemma4_e4b")),
         .calls = {QStringLiteral("local rewrite tone=email")},
         .line = QStringLiteral("[WARN] Profile model override load failed: "),
         .paste = QStringLiteral("Rewritten in email. ")},
        {.name = "a rewrite profile's own model without its engine is not loaded",
         .profiles = true,
         .rule = mailProfile(RuleAction::rewrite(QStringLiteral("email")), std::nullopt, QStringLiteral("gemma4_e4b")),
         .calls = {QStringLiteral("local rewrite tone=email")},
         .paste = QStringLiteral("Rewritten in email. "),
         .notLogged = QStringLiteral("model override load failed")},
        // Skip, and what the advanced shortcut makes of the profile's action.
        {.name = "profile skip",
         .profiles = true,
         .rule = mailProfile(RuleAction::skip()),
         .line = QStringLiteral("[RULES] action=skip — LLM bypassed for this app per profile"),
         .paste = pasted},
        {.name = "profile skip, correction shortcut",
         .overrides = {unset(), true, unset()},
         .profiles = true,
         .rule = mailProfile(RuleAction::skip()),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("[SHORTCUT] advanced shortcut → action=proofread (profile said skip)"),
         .paste = proofread},
        {.name = "profile proofread, shortcut without correction",
         .overrides = {unset(), false, unset()},
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread()),
         .line = QStringLiteral("[SHORTCUT] advanced shortcut → action=skip (profile said proofread)"),
         .paste = pasted},
        // Translation.
        {.name = "profile translate",
         .profiles = true,
         .rule = mailProfile(RuleAction::translate(QStringLiteral("de"))),
         .calls = {QStringLiteral("translate en->de")},
         .line = QStringLiteral("[DISPATCH] translate from=en to=de"),
         .paste = kDictated + QStringLiteral(" [de] ")},
        {.name = "profile translate, translation shortcut set",
         .overrides = {false, unset(), unset()},
         .profiles = true,
         .rule = mailProfile(RuleAction::translate(QStringLiteral("de"))),
         .line = QStringLiteral("[SHORTCUT] advanced shortcut → action=skip (profile said translate:de)"),
         .paste = pasted},
        {.name = "profile translate into the dictation's language, in capitals",
         .profiles = true,
         .rule = mailProfile(RuleAction::translate(QStringLiteral("EN"))),
         .line = QStringLiteral("[DISPATCH] translate skipped: source == target (EN)"),
         .paste = pasted},
        // Rewrite.
        {.name = "profile rewrite",
         .profiles = true,
         .rule = mailProfile(RuleAction::rewrite(QStringLiteral("email"))),
         .calls = {QStringLiteral("local rewrite tone=email")},
         .line = QStringLiteral("[DISPATCH] rewrite tone=%1 toneId=email target=en engine=global").arg(toneName("email")),
         .paste = QStringLiteral("Rewritten in email. ")},
        {.name = "profile rewrite with a tone that is gone",
         .profiles = true,
         .rule = mailProfile(RuleAction::rewrite(QStringLiteral("gone"))),
         .calls = {QStringLiteral("local rewrite tone=") + TonesRegistry::shared().defaultTone().id},
         .line = QStringLiteral("[fallback — requested toneId gone missing]"),
         .paste = QStringLiteral("Rewritten in %1. ").arg(TonesRegistry::shared().defaultTone().id)},
        {.name = "profile rewrite on the foundation model",
         .profiles = true,
         .rule = mailProfile(RuleAction::rewrite(QStringLiteral("email")), RewriteEngineChoice::appleIntelligence),
         .calls = {QStringLiteral("foundation rewrite")},
         .line = QStringLiteral("engine=appleIntelligence"),
         .paste = pasted},
        {.name = "a rewrite that fails keeps the text",
         .profiles = true,
         .rule = mailProfile(RuleAction::rewrite(QStringLiteral("email"))),
         .localFailure = QStringLiteral("the model broke"),
         .calls = {QStringLiteral("local rewrite tone=email")},
         .line = QStringLiteral("[ERROR] Auto-correct (rewrite) failed: "),
         .paste = pasted},
        // The indicator's tone and profiles switch.
        {.name = "a tone chosen in the indicator wins over the profile",
         .profiles = true,
         .rule = mailProfile(RuleAction::skip()),
         .tone = QStringLiteral("casual"),
         .calls = {QStringLiteral("local rewrite tone=casual")},
         .line = QStringLiteral("[RULES] manual tone override → rewrite:casual (was skip)"),
         .paste = QStringLiteral("Rewritten in casual. ")},
        {.name = "a tone chosen in the indicator without profiles is ignored",
         .tone = QStringLiteral("casual"),
         .calls = {QStringLiteral("foundation proofread")},
         .paste = pasted,
         .notLogged = QStringLiteral("manual tone override")},
        {.name = "profiles switched off in the indicator",
         .profiles = true,
         .rule = mailProfile(RuleAction::rewrite(QStringLiteral("email"))),
         .tone = QStringLiteral("casual"),
         .profilesOffInIndicator = true,
         .calls = {QStringLiteral("foundation proofread")},
         .line = QStringLiteral("[RULES] per-recording profiles toggle OFF — skipping rules engine for this dictation"),
         .paste = pasted},
        // Timing: only one of the two calls acts.
        {.name = "before injection: the pipeline's call skips, the paste's acts",
         .timing = QStringLiteral("beforeInjection"),
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread()),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("[DEBUG] Auto-correct: skipping (timing=beforeInjection, requested=beforePreview)"),
         .paste = proofread},
        {.name = "before injection with the preview: corrected at the insert",
         .timing = QStringLiteral("beforeInjection"),
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread()),
         .skipPreview = false,
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .line = QStringLiteral("[DEBUG] Auto-correct: skipping (timing=beforeInjection, requested=beforePreview)"),
         .paste = proofread},
        {.name = "before injection with a review shortcut: corrected before the preview",
         .timing = QStringLiteral("beforeInjection"),
         .overrides = {unset(), unset(), true},
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread()),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .paste = proofread,
         .notLogged = QStringLiteral("[DEBUG] Auto-correct: skipping")},
        {.name = "a stored timing that is neither: before the preview",
         .timing = QStringLiteral("later"),
         .profiles = true,
         .rule = mailProfile(RuleAction::proofread()),
         .calls = {QStringLiteral("local proofread target=en bypass=1")},
         .paste = proofread,
         .notLogged = QStringLiteral("[DEBUG] Auto-correct: skipping")},
    };

    // Each row starts with a full reset and gets its own controller, so rows can be reordered,
    // added or removed independently.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        // The settings are written after fresh(), which would erase them, and before make(), so
        // the controller never sees the defaults in between.
        defaults().setString(QStringLiteral("autoCorrectTiming"), row.timing);
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), row.autoCorrect);
        defaults().setBool(QStringLiteral("skipPreviewEnabled"), row.skipPreview);
        // A row with profiles on but no rule leaves the list empty, which leads to the rules
        // engine's default action.
        useProfiles(row.profiles, row.rule ? QList<AppRewriteRule>{*row.rule} : QList<AppRewriteRule>{},
                    row.defaultAction);
        // Makes the foundation model report itself as unusable. The double stays installed, so a
        // request that was sent anyway would still be counted.
        foundation->answerAvailability.kind = row.foundationAvailable
                                                  ? SystemLanguageModel::Availability::Kind::available
                                                  : SystemLanguageModel::Availability::Kind::deviceNotEligible;
        // Affects the local side only; the foundation model needs its own availability switched
        // off, or it could step in for the failed proofread.
        local->failure = row.localFailure;
        make();
        // The tone and the switch are set while the recording runs, as the indicator would do it,
        // and not before the dictation starts.
        dictate(row.overrides, [&] {
            if (row.tone) DictationToneSelection::shared().setSelectedToneId(row.tone);
            if (row.profilesOffInIndicator) DictationProfileSelection::shared().setProfilesEnabledForCurrentDictation(false);
        });
        // Rows with the preview or a review shortcut stop here and need the insert; the others
        // have pasted already. Going by the state lets both kinds share the checks below.
        if (vm->state() == AppState::previewing) insert();

        EXPECT_EQ(allCalls(), row.calls);
        if (!row.line.isEmpty()) {
            EXPECT_TRUE(logged(row.line)) << qPrintable(row.line);
        }
        if (!row.notLogged.isEmpty()) {
            EXPECT_FALSE(logged(row.notLogged)) << qPrintable(row.notLogged);
        }
        // One paste whatever the step did: a failed or skipped step must neither lose the text nor
        // paste it twice.
        ASSERT_EQ(injector->pasted.size(), 1);
        if (!row.paste.isEmpty()) EXPECT_EQ(injector->pasted.first(), row.paste);
        EXPECT_EQ(vm->state(), AppState::idle);
        // A failed correction is only logged. It does not become an error of the controller, since
        // the user still gets the dictated text.
        EXPECT_FALSE(vm->error());
        // The indicator's choices: the profiles switch is on again after the
        // dispatch read it off; a tone is used up only where it applied.
        EXPECT_TRUE(DictationProfileSelection::shared().profilesEnabledForCurrentDictation());
        // A tone counts as applied only when the profiles were on in the settings and in the
        // indicator. With the profiles off, the chosen casual is still selected after the
        // dictation.
        const bool toneApplied = row.tone && row.profiles && !row.profilesOffInIndicator;
        EXPECT_EQ(DictationToneSelection::shared().selectedToneId(), toneApplied ? std::nullopt : row.tone);
    }
}

// Follows the page address from the start of the recording to the correction. The two profiles
// differ in their action, so the call that is made tells which one was picked.
TEST_F(CorrectionDispatchTest, TheStepResolvesWithThePageAddressTheRecordingStartRead) {
    // A browser with a profile for the whole browser and one for a site: the
    // address read beside the recording picks the site's profile, also for
    // the correction, without asking the browser again.
    const QString firefox = QStringLiteral("firefox");
    // Matches the browser without an address pattern, and stands first in the list, so the site's
    // profile has to win by being more specific and not by its position.
    AppRewriteRule whole = mailProfile(RuleAction::proofread());
    whole.bundleID = firefox;
    whole.displayName = QStringLiteral("whole browser");
    AppRewriteRule site = mailProfile(RuleAction::rewrite(QStringLiteral("email")));
    // mailProfile gives both rules the same id; the second needs its own to stay a separate
    // profile.
    site.id = QUuid::createUuid();
    site.bundleID = firefox;
    site.displayName = QStringLiteral("mail site");
    // The leading wildcard has to cover the host mail.example.com of the address below.
    site.urlPattern = QStringLiteral("*.example.com");
    useProfiles(true, {whole, site});
    desktop->frontmost = FakeDesktop::app(firefox, 4242);
    int reads = 0;
    // Counts the reads so that a second question to the browser would show. Assigned before
    // make(), which copies it into the environment.
    readAddress = [&reads](QString) -> QCoro::Task<std::optional<QUrl>> {
        ++reads;
        co_return QUrl(QStringLiteral("https://mail.example.com/inbox"));
    };
    make();
    dictate();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(*calls, QStringList{QStringLiteral("local rewrite tone=email")});
    // Only the host stands in the log line: the /inbox part of the address is left out.
    EXPECT_TRUE(logged(QStringLiteral("[RULES] app=firefox bundle=firefox url=mail.example.com rulesEnabled=true ruleCount=2")));
    EXPECT_EQ(injector->pasted, QStringList{QStringLiteral("Rewritten in email. ")});
}

// ---------------------------------------------------------------------------
// Auto-translation

TEST_F(CorrectionDispatchTest, AutoTranslationSkipsOnlyASureUnmixedMatchOfTheTarget) {
    // A row gives the recognised languages with their confidences and expects either one
    // translator call or none, along with the printed reason.
    struct Row {
        const char* name;
        std::optional<QString> dominant;
        QList<LanguageHypothesis> hypotheses;
        QString calls;  // the translator's call, empty for none
        QString line;   // the printed decision
    };
    // The text is left alone only if the target's confidence is above 0.8 and no other language is
    // above 0.1. Both limits are strict: 0.8 for French is translated, 0.1 for English is not yet
    // mixed. In a mixed text the other language becomes the source, so fr 0.85 with en 0.12 gives
    // en->fr, while fr 0.8 with en 0.05 keeps the dominant language and gives fr->fr.
    const std::vector<Row> rows = {
        {"the target, surely", QStringLiteral("fr"), {{QStringLiteral("fr"), 1.0}}, {},
         QStringLiteral("[DEBUG] Auto-translate: high confidence match (1.0), no mixed language, skipping")},
        {"the target at exactly 0.8", QStringLiteral("fr"), {{QStringLiteral("fr"), 0.8}, {QStringLiteral("en"), 0.05}},
         QStringLiteral("translate fr->fr"),
         QStringLiteral("[DEBUG] Auto-translate: mixed language or mismatch (confidence=0.8), translating...")},
        {"a second language at exactly 0.1 is not mixed", QStringLiteral("fr"),
         {{QStringLiteral("fr"), 0.85}, {QStringLiteral("en"), 0.1}}, {},
         QStringLiteral("[DEBUG] Auto-translate: high confidence match (0.85), no mixed language, skipping")},
        {"a second language above 0.1 is translated from", QStringLiteral("fr"),
         {{QStringLiteral("fr"), 0.85}, {QStringLiteral("en"), 0.12}}, QStringLiteral("translate en->fr"),
         QStringLiteral("[DEBUG] Auto-translate: detected=fr, target=fr, targetConfidence=0.85, otherLang=en, "
                        "otherLangConfidence=0.12, isMixed=true")},
        {"another language", QStringLiteral("en"), {{QStringLiteral("en"), 1.0}}, QStringLiteral("translate en->fr"),
         QStringLiteral("[DEBUG] Auto-translate: detected=en, target=fr, targetConfidence=0.0, otherLang=en, "
                        "otherLangConfidence=1.0, isMixed=true")},
        {"the target spelt with a region is another code", QStringLiteral("fr-CA"), {{QStringLiteral("fr-CA"), 1.0}},
         QStringLiteral("translate fr-CA->fr"), QStringLiteral("otherLang=fr-CA")},
        {"no language", std::nullopt, {}, {}, QStringLiteral("[DEBUG] Auto-translate: could not detect language")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
        // Without the correction the calls can hold nothing but the translation.
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        // Replaces the sure English that fresh() has just set, so it has to come after it.
        identifier->answer = ScriptedIdentifier::of(row.dominant, row.hypotheses);
        make();
        dictate();
        EXPECT_EQ(*calls, row.calls.isEmpty() ? QStringList() : QStringList{row.calls});
        EXPECT_TRUE(logged(row.line)) << qPrintable(row.line);
        ASSERT_EQ(injector->pasted.size(), 1);
        // The scripted translator marks its result, so the mark must be in the paste exactly when
        // a call was expected; a result that was fetched and then dropped would fail.
        EXPECT_EQ(injector->pasted.first().contains(QLatin1String(" [fr]")), !row.calls.isEmpty());
    }
}

// The shortcut's flag has three values: true and false decide for this dictation, and unset leaves
// it to the stored setting.
TEST_F(CorrectionDispatchTest, TheTranslationSwitchIsTheShortcutsFlagElseTheSetting) {
    struct Row {
        const char* name;
        bool setting;
        std::optional<bool> shortcut;
        bool translated;
    };
    const std::vector<Row> rows = {
        {"setting on", true, std::nullopt, true},
        {"setting off", false, std::nullopt, false},
        {"setting off, shortcut with translation", false, true, true},
        {"setting on, shortcut without translation", true, false, false},
    };
    defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
    // One controller serves all the rows, so the setting has to be read anew for each dictation
    // and not once at construction.
    make();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // There is no fresh() in this loop, so what the previous row left in the calls and the
        // console is cleared by hand.
        calls->clear();
        console.clear();
        defaults().setBool(QStringLiteral("autoTranslateEnabled"), row.setting);
        // The first place of the overrides is the translation; correction and review stay with the
        // settings.
        dictate({row.shortcut, unset(), unset()});
        EXPECT_EQ(*calls, row.translated ? QStringList{QStringLiteral("translate en->fr")} : QStringList());
        // The line about the disabled translation has to appear for a setting that is off as well
        // as for a shortcut that turns it off, and for no other row.
        EXPECT_EQ(console.contains(QStringLiteral("[DEBUG] Auto-translate: disabled")), !row.translated);
    }
}

// A translation that cannot be done must leave no trace in the text: the preview opens with the
// dictated words and there is nothing to undo.
TEST_F(CorrectionDispatchTest, AnUntranslatablePairKeepsTheTextAndSaysWhy) {
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
    translateError = TranslationError(TranslationError::Kind::unsupportedLanguagePair,
                                      QStringLiteral("translating en into fr needs Xenova/opus-mt-en-fr"));
    make();
    // The review flag makes the dictation stop in the preview, where the text and the undo stack
    // can be looked at before a paste.
    dictate({unset(), unset(), true});
    ASSERT_EQ(vm->state(), AppState::previewing);
    EXPECT_EQ(vm->transcription(), kDictated + QLatin1Char('.'));  // as the paste would end it
    EXPECT_TRUE(console.contains(
        QStringLiteral("[ERROR] Auto-translate failed: translating en into fr needs Xenova/opus-mt-en-fr")));
    // An undo entry is made only for a step that succeeded; an entry here would offer to undo a
    // change that never happened.
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    EXPECT_FALSE(vm->error());
}

// ---------------------------------------------------------------------------
// One action and one undo entry per step

TEST_F(CorrectionDispatchTest, ADictationInSegmentsGetsOneActionAndOneWholeTextUndoEntryPerStep) {
    // Three segments, the first two long enough to correct; the tone chosen
    // in the indicator is the dictation's, so each of them is rewritten with it.
    script->texts = {QStringLiteral("We will meet at the station tomorrow new paragraph please bring the signed "
                                    "documents new line thanks")};
    // Turns the spoken "new paragraph" and "new line" into breaks, which cut the dictation into
    // its three segments.
    defaults().setBool(QStringLiteral("voiceCommandsEnabled"), true);
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    // The profile asks for a proofread, so the rewrites expected below can only come from the tone
    // chosen while recording.
    useProfiles(true, {mailProfile(RuleAction::proofread())});
    make();
    dictate({unset(), unset(), true}, [] { DictationToneSelection::shared().setSelectedToneId(QStringLiteral("casual")); });
    ASSERT_EQ(vm->state(), AppState::previewing);

    // The translation goes through all three segments before the first rewrite starts. "thanks" is
    // translated but too short to be corrected, hence three calls against two.
    EXPECT_EQ(*calls, (QStringList{QStringLiteral("translate en->fr"), QStringLiteral("translate en->fr"),
                                   QStringLiteral("translate en->fr"), QStringLiteral("local rewrite tone=casual"),
                                   QStringLiteral("local rewrite tone=casual")}));
    // Counts the override's log line: the tone is taken once for the whole dictation. Taken per
    // segment, it would be used up by the first and the second would get the profile's proofread.
    int overrides = 0;
    for (const QString& message : flowMessages())
        if (message.startsWith(QLatin1String("[RULES] manual tone override"))) ++overrides;
    EXPECT_EQ(overrides, 1);
    // One entry per step, each holding the whole text the step started from.
    const QList<TextTransformation>& stack = vm->transformationStack();
    // Two steps make two entries, although five calls were made; undoing one entry takes back a
    // step in all its segments at once.
    ASSERT_EQ(stack.size(), 2);
    EXPECT_EQ(stack[0].operation, TextTransformation::Operation::translate);
    // The text before the translation has the breaks in place of the spoken commands: a blank line
    // for the paragraph, a single break for the line.
    EXPECT_EQ(stack[0].textBefore,
              QStringLiteral("We will meet at the station tomorrow\n\nplease bring the signed documents\nthanks"));
    EXPECT_EQ(stack[1].operation, TextTransformation::Operation::rewrite);
    // The second entry starts from the result of the first, with each segment marked [fr], so
    // undoing the rewrite returns to the translated text.
    EXPECT_EQ(stack[1].textBefore, QStringLiteral("We will meet at the station tomorrow [fr]\n\nplease bring the "
                                                  "signed documents [fr]\nthanks [fr]"));
    // Both rewritten segments keep the breaks between them. Only the beginning is compared, up to
    // the short segment that was not rewritten.
    EXPECT_TRUE(vm->transcription().value_or(QString()).startsWith(
        QStringLiteral("Rewritten in casual.\n\nRewritten in casual.\n")));
}

// ---------------------------------------------------------------------------
// Results belong to their dictation

TEST_F(CorrectionDispatchTest, AResultThatComesBackAfterItsDictationEndedChangesNothing) {
    // The first dictation is translated, then cancelled while its proofread
    // runs; the proofread answers while the second dictation is in the preview.
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    // The proofread goes to the local side, the one that can be held by the gate.
    useProfiles(true, {mailProfile(RuleAction::proofread())});
    const auto gate = std::make_shared<async::Event>();
    local->proofreadGate = gate;
    make();
    QCoro::waitFor(vm->startRecording({}));
    // The task is kept and not waited for, because it cannot finish before the gate opens. QCoro
    // tasks start at once, so the dictation is already under way.
    QCoro::Task<> first = vm->stopRecordingAndTranscribeAsync();
    // The two calls are the translation and the proofread. Since the proofread is noted before it
    // waits, a count of 2 means it is now being held.
    ASSERT_TRUE(waitUntil([&] { return calls->size() == 2; }));
    // The finished translation has left its entry, which gives the next dictation something it
    // must not inherit.
    EXPECT_EQ(vm->transformationStack().size(), 1);
    vm->cancelProcessing();
    ASSERT_EQ(vm->state(), AppState::idle);

    // Lets later proofreads answer at once. The held one keeps its own reference to the event and
    // is not released by this.
    local->proofreadGate.reset();
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), false);
    // Switches the correction off and the review on, so the second dictation makes no call of its
    // own and waits in the preview with the plain text.
    dictate({unset(), false, true});
    ASSERT_EQ(vm->state(), AppState::previewing);
    // What the first dictation left is not on the second's undo stack...
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    // ...nor does its late proofread reach it.
    gate->set();
    // Runs the first dictation to its end before the checks; otherwise they could pass simply
    // because its late result had not arrived yet.
    QCoro::waitFor(std::move(first));
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    EXPECT_EQ(vm->transcription(), kDictated + QLatin1Char('.'));
    EXPECT_EQ(vm->state(), AppState::previewing);
    // Neither dictation may paste: the first was cancelled, and the second is still waiting for
    // its insert.
    EXPECT_TRUE(injector->pasted.isEmpty());
}

// With this timing the correction belongs to the paste, and a second attempt passes the same place
// again. The dictation has to remember that it was corrected.
TEST_F(CorrectionDispatchTest, ADictationIsCorrectedOnceAlsoWhenItsPasteIsTriedAgain) {
    // Corrected before the paste, which fails: the preview holds the
    // corrected text, and inserting it from there pastes it as it is.
    defaults().setString(QStringLiteral("autoCorrectTiming"), QStringLiteral("beforeInjection"));
    // A translation shows a repetition best: a second run would add another [de] to the text and
    // another call to the list.
    useProfiles(true, {mailProfile(RuleAction::translate(QStringLiteral("de")))});
    // The paste fails after the correction has run, which sends the dictation to the preview
    // instead of losing it.
    injector->failure = TextInjector::InjectionError::Kind::injectionFailed;
    make();
    dictate();
    ASSERT_EQ(vm->state(), AppState::previewing);
    // No space at the end yet, as that is added by the paste and not kept in the preview's text.
    const QString corrected = kDictated + QStringLiteral(" [de]");
    EXPECT_EQ(vm->transcription(), corrected);
    ASSERT_EQ(vm->transformationStack().size(), 1);
    // The undo entry holds the words as dictated, so the correction can still be taken back
    // although it happened after the preview was skipped.
    EXPECT_EQ(vm->transformationStack()[0].textBefore, kDictated);

    injector->failure.reset();
    insert();
    // Still the single call from the first attempt, although the insert went through the step that
    // corrects before injection.
    EXPECT_EQ(*calls, QStringList{QStringLiteral("translate en->de")});
    EXPECT_EQ(injector->pasted, QStringList{corrected + QLatin1Char(' ')});
    EXPECT_TRUE(console.contains(QString::fromUtf8("[DEBUG] Auto-correct: this dictation was corrected already — "
                                                   "keeping its text")));
}

// ---------------------------------------------------------------------------
// The program's own text service

TEST_F(CorrectionDispatchTest, AProfileProofreadWithoutALocalModelPastesTheDictatedTextAndSaysWhy) {
    // The shared text service, the local model nowhere to be had (the hub
    // on 127.0.0.1 has none), so no system model either.
    SystemLanguageModel::setDefaultModel(nullptr);
    // Without a named engine the profile's proofread goes to the local model first, which is the
    // one that cannot be had here.
    useProfiles(true, {mailProfile(RuleAction::proofread())});
    // Leaves out the scripted text service, identifier and translator, so the shared ones answer.
    // The local engine, the recorder, the paster and the speech engine remain the fixture's.
    make(false);
    dictate();

    // The dictated text arrives with its usual full stop and space: a missing model costs the
    // correction, not the dictation.
    EXPECT_EQ(injector->pasted, QStringList{kDictated + QStringLiteral(". ")});
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_FALSE(vm->error());
    // Taken from the error itself, so the test follows a change of the wording and checks only
    // that this reason is passed on.
    const QString reason = TextProcessingService::TextProcessingError::notAvailable().errorDescription();
    // Asks for the whole message and not a part of it, unlike logged(); on a failure all messages
    // of the case are printed to compare.
    EXPECT_TRUE(flowMessages().contains(
        QString::fromUtf8("[DISPATCH] proofread failed — %1 — returning raw text").arg(reason)))
        << qPrintable(flowMessages().join(QLatin1Char('\n')));
    // The same reason has to reach the console too, as the controller reports the failed step
    // there on its own.
    EXPECT_TRUE(console.contains(QStringLiteral("[ERROR] Auto-correct (proofread) failed: ") + reason));
}

}  // namespace
