// The language-model steps of a dictation. Auto-correction: which step its
// profile (or, without profiles, the settings) asks for, and that step, run
// once for the whole dictation with one resolved action, whether the text
// comes as one piece or as segments. Auto-translation into the target
// language, unless the text is in it already. Every refusal and error keeps
// the text and says why; every completed step leaves one entry on the
// preview's undo stack holding the whole text from before it.

#include "controller/dictation_correction.h"

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/preview_session.h"
#include "core/console.h"
#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"
#include "llm/translation_service.h"
#include "platform/language_identifier.h"
#include "profiles/browser_url_detector.h"
#include "profiles/dictation_selection.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "platform/settings_keys.h"

#include <QLocale>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <vector>

using namespace controller_detail;

// What a correction step resolved for its dictation, before any model work.
struct DictationCorrection::CorrectionPlan {
    // Stands when no profile resolves and the settings ask for correction; a resolution or a
    // manually chosen tone replaces it.
    RuleAction action = RuleAction::proofread();
    // A profile, or the rules engine's default action, chose the action
    // (rather than the settings' fallback without profiles).
    bool resolved = false;
    // None as well when the rules engine's default action was resolved, so `resolved` without a
    // rule is a valid state and readers must test the rule before they use it.
    std::optional<AppRewriteRule> rule;
    // The transcription language, none for "auto": the target of proofread
    // and rewrite, the known source of a translation.
    std::optional<QString> languageCode;
    // "transcriptionContext", none when empty.
    std::optional<QString> context;
};

namespace {

void flowLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().log(message, source);
}

void stepLine(const QString& label) { DebugLogger::shared().logProcessingStep(label); }

// An engine of none is logged as "global". It reaches the log for a proofread without profiles and
// for a rewrite whose rule names no engine.
QString engineText(const std::optional<RewriteEngineChoice>& engine) {
    return engine ? rawValue(*engine) : QStringLiteral("global");
}

// For log lines only: the model steps are given the optional itself, so that "auto" is not passed
// on as if it were a language code.
QString languageText(const std::optional<QString>& code) { return code.value_or(QStringLiteral("auto")); }

// The first 120 characters on one line, "…" when there was more.
QString excerpt(const QString& text) {
    // The cut comes before the newlines are replaced, one space for each, so the length stays as
    // cut. A text of exactly 120 characters gets no mark; one of 121 becomes 120 characters and
    // the "…".
    QString head = prefixCharacters(text, 120);
    head.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (characterCount(text) > 120) head += QString::fromUtf8("…");
    return head;
}

// The profile's local model, when it names one of the catalogue.
std::optional<MLXModelChoice> modelOverride(const std::optional<AppRewriteRule>& rule) {
    // None leaves the resident model in place. Callers also check that the step runs on the local
    // engine before they load what this returns.
    if (!rule || !rule->mlxModelOverride) return std::nullopt;
    return mlxModelChoiceFromRawValue(*rule->mlxModelOverride);
}

// Makes `model` the resident local model unless it is already; the reason
// when the load failed.
QCoro::Task<std::optional<QString>> loadLocalModel(QPointer<MLXLLMEngine> engine, MLXModelChoice model) {
    // The pointer is empty once the engine has been destroyed, which then counts as a failed load.
    // The engine is not touched again after the wait below.
    if (!engine) co_return QStringLiteral("no local model engine");
    // Both conditions are needed: the right model may be chosen and not be loaded yet, and a
    // loaded one may be another profile's.
    if (engine->loadState().kind == MLXLLMEngine::LoadState::Kind::loaded && engine->currentModel() == model)
        co_return std::nullopt;
    std::optional<QString> failure;
    try {
        QCoro::Task<> load = engine->load(model);
        co_await load;
    } catch (...) {
        // The exception ends here and becomes a text, so a failed load cannot break off the
        // dictation's step.
        failure = describeFailure(std::current_exception());
    }
    co_return failure;
}

// The profile's own model made resident before its step; a failed load is
// told on the console under `warning` and the step goes on with the
// resident model.
QCoro::Task<> loadProfileModel(QPointer<MLXLLMEngine> engine, MLXModelChoice model, QString warning) {
    // Nothing tells the caller whether the load worked. The wait can be long, so the caller has to
    // check afterwards that its dictation is still the current one.
    QCoro::Task<std::optional<QString>> loading = loadLocalModel(engine, model);
    const std::optional<QString> failure = co_await loading;
    if (failure)
        Console::printLine(warning + QString::fromUtf8(": %1 — falling back to current engine").arg(*failure));
}

// One proofread; none when it failed (the reason is logged).
QCoro::Task<std::optional<QString>> proofreadPiece(TextProcessingService& service, QString text,
                                                   std::optional<QString> language, std::optional<QString> context,
                                                   int fillersStripped, int dupsStripped, bool bypassGate,
                                                   std::optional<RewriteEngineChoice> engine) {
    // After the try block exactly one of the two is set, and the code below relies on it: no
    // failure means there is an output.
    std::optional<QString> output;
    std::optional<QString> failure;
    try {
        QCoro::Task<TextProcessingService::ProcessingResult> proofreading =
            service.proofread(text, language, context, fillersStripped, dupsStripped, bypassGate, engine);
        const TextProcessingService::ProcessingResult result = co_await proofreading;
        output = result.processedText;
    } catch (...) {
        failure = describeFailure(std::current_exception(), kUnknownFailure);
    }
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Auto-correct (proofread) failed: ") + *failure);
        flowLog(QString::fromUtf8("[DISPATCH] proofread failed — %1 — returning raw text").arg(*failure));
        // None makes the collecting loop keep the original piece at this position, while the other
        // pieces can still take their results.
        co_return std::nullopt;
    }
    Console::printLine(QStringLiteral("[DEBUG] Auto-correct: completed"));
    co_return output;
}

// One rewrite in the tone; none when it failed.
QCoro::Task<std::optional<QString>> rewritePiece(TextProcessingService& service, QString text, RewriteTone tone,
                                                 std::optional<QString> language, std::optional<QString> context,
                                                 std::optional<RewriteEngineChoice> engine) {
    std::optional<QString> output;
    std::optional<QString> failure;
    try {
        // The tone is this piece's own copy, taken by value, so moving it out leaves the tones of
        // the other pieces intact.
        QCoro::Task<TextProcessingService::ProcessingResult> rewriting =
            service.rewrite(text, std::move(tone), language, context, engine);
        const TextProcessingService::ProcessingResult result = co_await rewriting;
        output = result.processedText;
    } catch (...) {
        failure = describeFailure(std::current_exception(), kUnknownFailure);
    }
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Auto-correct (rewrite) failed: ") + *failure);
        co_return std::nullopt;
    }
    // The failure case has returned already, so the output is set here. An output equal to the
    // input is only reported: it is still returned as a result and so counts as a completed step
    // with its undo entry.
    const bool changed = *output != text;
    Console::printLine(QStringLiteral("[DEBUG] Auto-correct (rewrite): completed changed=%1 inLen=%2 outLen=%3")
                           .arg(boolText(changed))
                           .arg(characterCount(text))
                           .arg(characterCount(*output)));
    if (!changed) {
        Console::printLine(QString::fromUtf8("[DEBUG] Auto-correct (rewrite): OUTPUT IDENTICAL TO INPUT — engine likely "
                                             "rejected, fell through, or skipped (see [REWRITE]/[REWRITE-MLX] above)"));
    } else {
        // The dictated text goes through the private variant of the print; the ordinary line above
        // carries only the lengths and whether anything changed.
        Console::printPrivateLine(QStringLiteral("[DEBUG] Auto-correct (rewrite): IN  \"") + excerpt(text) +
                                  QLatin1Char('"'));
        Console::printPrivateLine(QStringLiteral("[DEBUG] Auto-correct (rewrite): OUT \"") + excerpt(*output) +
                                  QLatin1Char('"'));
    }
    co_return output;
}

using Translator = std::function<QCoro::Task<QString>(QString, std::optional<QString>, QString)>;

// A profile's translation of one piece into `target`; none when there was
// nothing to do (the text is in the target language) or it failed.
QCoro::Task<std::optional<QString>> translatePieceForProfile(Translator translate,
                                                             std::shared_ptr<const LanguageIdentifier> identifier,
                                                             QString text, std::optional<QString> languageCode,
                                                             QString target) {
    // The plan's language counts as known. Only with "auto" is the language identified, for each
    // piece on its own, so the pieces of one dictation can have different sources. If that finds
    // nothing either, the translation still runs with a source of none.
    std::optional<QString> source = languageCode;
    if (!source)
        source = identifier->identify(text, 1, LanguageIdentifier::ShortText::bestEffort).dominantLanguage;
    stepLine(QStringLiteral("translating (%1 -> %2)").arg(languageText(source), target));
    flowLog(QStringLiteral("[DISPATCH] translate from=%1 to=%2").arg(languageText(source), target));
    // The whole codes are compared without regard to case: "EN" matches "en", but "en-US" does
    // not. A match returns none, so the piece stays as it is and adds nothing to the undo stack.
    if (source && source->compare(target, Qt::CaseInsensitive) == 0) {
        flowLog(QStringLiteral("[DISPATCH] translate skipped: source == target (%1)").arg(target));
        co_return std::nullopt;
    }
    std::optional<QString> translated;
    std::optional<QString> failure;
    try {
        // The translator is a parameter held by value, so the callable lives as long as this
        // coroutine, even when the caller's own copy is gone.
        QCoro::Task<QString> translating = translate(text, source, target);
        QString result = co_await translating;
        translated = std::move(result);
    } catch (...) {
        failure = describeFailure(std::current_exception(), kUnknownFailure);
    }
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Auto-correct (translate) failed: ") + *failure);
        co_return std::nullopt;
    }
    Console::printLine(QStringLiteral("[DEBUG] Auto-correct (translate): completed"));
    co_return translated;
}

}  // namespace

DictationCorrection::DictationCorrection(AppViewModel& controller, const ControllerEnvironment& environment)
    : vm_(controller), environment_(environment) {}

// Reads the controller, so after a wait the coroutines test their guarded pointer to it first and
// call this only when it is still there.
bool DictationCorrection::isStale(const std::shared_ptr<Dictation>& dictation) const {
    return isStaleDictation(dictation, vm_.currentDictation());
}

// An instance set in the environment wins over the shared one; the local model below is chosen the
// same way.
TextProcessingService& DictationCorrection::textProcessing() const {
    return environment().textProcessing ? *environment().textProcessing : TextProcessingService::shared();
}

MLXLLMEngine& DictationCorrection::localModel() const {
    return environment().localModel ? *environment().localModel : MLXLLMEngine::shared();
}

QCoro::Task<QString> DictationCorrection::translateText(QString text, std::optional<QString> source,
                                                        QString target) const {
    // The way to the translator for both the profile's translation and the auto-translation, so a
    // replaced `translate` in the environment takes effect in both.
    return environment().translate(std::move(text), std::move(source), std::move(target));
}

// ---- Which step, once per dictation -------------------------------------------

QCoro::Task<std::optional<DictationCorrection::CorrectionPlan>> DictationCorrection::planAutoCorrection(
    std::shared_ptr<Dictation> d, AutoCorrectTiming timing) {
    // Becomes null if the controller is destroyed while this coroutine waits. After each wait it
    // is tested before anything else, because the staleness check itself goes through the
    // controller.
    QPointer<AppViewModel> self(&vm_);
    const DictationOverrides overrides = d->overrides();

    // Only the call of the dictation's own timing acts; a review shortcut
    // always corrects before the preview.
    const AutoCorrectTiming effective =
        AppViewModel::correctsBeforeInjection(overrides) ? AutoCorrectTiming::beforeInjection : AutoCorrectTiming::beforePreview;
    // A call at the other timing leaves before the done flag is set and before the indicator's
    // choices are read. For a dictation that corrects before the injection, the call before the
    // preview therefore uses nothing up, and the later one still finds its work to do.
    if (effective != timing) {
        Console::printLine(QStringLiteral("[DEBUG] Auto-correct: skipping (timing=%1, requested=%2)")
                               .arg(rawValue(effective), rawValue(timing)));
        co_return std::nullopt;
    }
    if (d->autoCorrectionDone) {
        Console::printLine(QString::fromUtf8("[DEBUG] Auto-correct: this dictation was corrected already — keeping "
                                             "its text"));
        co_return std::nullopt;
    }
    // Set before the first wait, so a second call that arrives while this one is suspended already
    // finds it. It stays set when the step is then skipped, switched off or fails: the dictation
    // gets one attempt.
    d->autoCorrectionDone = true;

    CorrectionPlan plan;
    const QString language = rawValue(vm_.engineSettingsManager().selectedTranscriptionLanguage());
    // "auto" is turned into none here, so that the steps see either a real code or no language at
    // all.
    if (language != QLatin1String("auto")) plan.languageCode = language;
    const QString context = defaults().value(SettingsKeys::transcriptionContext);
    if (!context.isEmpty()) plan.context = context;

    // The indicator's choices for this dictation are read once, here.
    AppRulesEngine& rules = AppRulesEngine::shared();
    DictationProfileSelection& profileSelection = DictationProfileSelection::shared();
    // Both switches must be on: the rules engine's own and the indicator's for this dictation. If
    // either is off, no profile is looked up, no manual tone is read and no page address is waited
    // for.
    const bool profilesOn = profileSelection.profilesEnabledForCurrentDictation();
    const bool profilesApply = rules.isEnabled() && profilesOn;
    if (!profilesOn) {
        flowLog(QString::fromUtf8("[RULES] per-recording profiles toggle OFF — skipping rules engine for this "
                                  "dictation"));
        // The choice holds for one dictation, so it is put back to on as soon as it has been read.
        // Without this the next dictation would run without profiles too. It happens before any
        // wait, when no other dictation can have started in between.
        profileSelection.setProfilesEnabledForCurrentDictation(true);
    }
    // When profiles do not apply, the chosen tone is neither used nor cleared and stays selected
    // for a later dictation.
    const std::optional<QString> manualToneId =
        profilesApply ? DictationToneSelection::shared().selectedToneId() : std::nullopt;

    // The recorded application, and the browser's page when a site profile may depend on it.
    const std::optional<RunningApplication> target = d->appBeforeRecording;
    // None when no application was recorded. The rules are still asked then and can answer with
    // their default action.
    const std::optional<QString> bundleID = target ? target->bundleIdentifier : std::nullopt;
    std::optional<QUrl> url;
    if (profilesApply && bundleID && BrowserURLDetector::isBrowser(*bundleID)) {
        const QString id = *bundleID;
        // The address costs a wait, so it is obtained only if an enabled rule for this very
        // browser has a site pattern. Otherwise the rules are resolved by application alone, with
        // no address.
        const bool siteProfile =
            std::any_of(rules.rules().begin(), rules.rules().end(), [&id](const AppRewriteRule& rule) {
                return rule.enabled && rule.bundleID == id && rule.hasSitePattern();
            });
        if (siteProfile && d->pageAddressRequested) {
            // The address the recording start asked for: its answer, once
            // the read (which has a deadline of its own) has ended.
            if (!d->pageAddressRead.isSet()) {
                // The extra 500 ms let the read reach its own deadline first, so that this limit
                // is only a backstop: with a deadline of 1000 ms the wait ends after 1500 ms at
                // the latest. The cancellation event is waited for as well, so a cancelled
                // dictation does not sit out the time.
                const std::chrono::milliseconds limit(environment().browserAddressDeadlineMs + 500);
                QCoro::Task<bool> waiting = async::anyOf({&d->pageAddressRead, &d->cancellation()}, limit);
                co_await waiting;
                if (!self || isStale(d)) co_return std::nullopt;
            }
            // The outcome of the wait is not looked at. If the limit ran out or the read found
            // nothing, this is none and the rules are resolved without an address.
            url = d->pageAddress;
        } else if (siteProfile) {
            // Nothing was asked for at the start, so the address is read now. The callable is
            // copied first, which keeps it alive while its coroutine is suspended.
            const auto read = environment().readBrowserAddress;
            QCoro::Task<std::optional<QUrl>> reading = read(id);
            url = co_await reading;
            if (!self || isStale(d)) co_return std::nullopt;
        }
    }
    // Only the host goes into the log, not the path or the query of the page. The rules below are
    // given the full address.
    const QString host = url && !url->host().isEmpty() ? url->host() : QStringLiteral("nil");
    flowLog(QStringLiteral("[RULES] app=%1 bundle=%2 url=%3 rulesEnabled=%4 ruleCount=%5")
                .arg(applicationName(target, QStringLiteral("unknown")), bundleID.value_or(QStringLiteral("nil")), host,
                     boolText(rules.isEnabled()), QString::number(rules.rules().size())));

    const std::optional<AppRulesEngine::Resolution> resolution =
        profilesApply ? rules.resolve(bundleID, url) : std::nullopt;
    if (resolution) {
        // The shortcut's flags can change the action a profile chose, but the profile's rule is
        // kept, so its engine and model still apply to the changed action.
        const RuleAction adjusted = overrides.adjustedAction(resolution->action);
        if (adjusted != resolution->action)
            flowLog(QString::fromUtf8("[SHORTCUT] advanced shortcut → action=%1 (profile said %2)")
                        .arg(adjusted.storageKey(), resolution->action.storageKey()));
        const std::optional<AppRewriteRule>& rule = resolution->matchingRule;
        flowLog(QStringLiteral("[RULES] resolved action=%1 engine=%2 mlxModel=%3 rule=%4 (%5)")
                    .arg(adjusted.storageKey(), engineText(rule ? rule->engineOverride : std::nullopt),
                         rule && rule->mlxModelOverride ? *rule->mlxModelOverride : QStringLiteral("default"),
                         rule ? rule->id.toString(QUuid::WithoutBraces).toUpper().left(8)
                              : QStringLiteral("default-action"),
                         rule ? rule->displayName : QStringLiteral("no rule matched, using rules-engine default")));
        plan.action = adjusted;
        // Also true when no rule matched and the default action was taken. A proofread then runs
        // on the local model, not on the foundation model of the settings' fallback.
        plan.resolved = true;
        plan.rule = rule;
    } else {
        // The shortcut's flag decides if it has one; otherwise the setting does, which counts as
        // on when it was never stored.
        const bool corrects = overrides.correction.value_or(boolSetting(SettingsKeys::autoCorrectEnabled, true));
        if (!corrects) {
            flowLog(QString::fromUtf8("[RULES] no resolution: rules engine off, correction off for this dictation → "
                                      "LLM bypassed"));
            co_return std::nullopt;
        }
        flowLog(QString::fromUtf8("[RULES] no resolution — falling back to legacy autoCorrect=proofread"));
    }

    // A tone chosen in the indicator wins over whatever was found; it is
    // used up by this dictation. An id that names no tone stays selected.
    if (manualToneId && TonesRegistry::shared().tone(*manualToneId)) {
        flowLog(QString::fromUtf8("[RULES] manual tone override → rewrite:%1 (was %2)")
                    .arg(*manualToneId, plan.action.storageKey()));
        DictationToneSelection::shared().setSelectedToneId(std::nullopt);
        // Only the action is replaced. The rule and the resolved mark stay, so the rewrite uses
        // the matched profile's engine and model. Even a profile that says skip is overruled by
        // the tone.
        plan.action = RuleAction::rewrite(*manualToneId);
    }
    co_return plan;
}

// ---- The step ------------------------------------------------------------------

QCoro::Task<QStringList> DictationCorrection::applyAutoCorrectIfNeeded(std::shared_ptr<Dictation> d,
                                                                       QString wholeText, QStringList pieces, AutoCorrectTiming timing,
                                                                       int fillersStripped, int dupsStripped) {
    // With nothing to correct the function returns before the planning, so the dictation's one
    // attempt is not used up.
    if (pieces.isEmpty()) co_return pieces;
    QPointer<AppViewModel> self(&vm_);
    QCoro::Task<std::optional<CorrectionPlan>> planning = planAutoCorrection(d, timing);
    const std::optional<CorrectionPlan> plan = co_await planning;
    // No plan means the wrong timing, a dictation already corrected, correction switched off, or a
    // dictation that ended during the planning. In each case the caller gets its pieces back
    // unchanged.
    if (!self || !plan || isStale(d)) co_return pieces;

    TextProcessingService& service = textProcessing();
    const QString language = languageText(plan->languageCode);
    const std::optional<AppRewriteRule>& rule = plan->rule;
    // Holds one task for each piece in the order of the pieces, so that an index here is the same
    // index in the result. Each branch that does not return early must keep to this.
    std::vector<QCoro::Task<std::optional<QString>>> work;
    TextTransformation::Operation operation = TextTransformation::Operation::proofread;

    switch (plan->action.kind()) {
    case RuleAction::Kind::skip:
        stepLine(QStringLiteral("llm-skipped (per-app rule)"));
        flowLog(QString::fromUtf8("[RULES] action=skip — LLM bypassed for this app per profile"));
        // Leaves no undo entry, since the text did not change, but the dictation still counts as
        // corrected.
        co_return pieces;

    case RuleAction::Kind::translate: {
        operation = TextTransformation::Operation::translate;
        // Called as each piece starts, before any of them suspends.
        const Translator translate = [this](QString text, std::optional<QString> source, QString target) {
            return translateText(std::move(text), std::move(source), std::move(target));
        };
        // QCoro tasks start running when they are created, so this loop sets all translations
        // going before the first one is awaited.
        for (const QString& piece : pieces)
            work.push_back(translatePieceForProfile(translate, environment().languageIdentifier, piece, plan->languageCode,
                                                    plan->action.toLang()));
        break;
    }

    case RuleAction::Kind::proofread: {
        // Without profiles the settings' proofread runs on the foundation
        // model; a profile's runs on the local model unless it names the
        // foundation model.
        std::optional<RewriteEngineChoice> engine;
        // Holds for the settings' fallback, where the engine stays none. Once a plan is resolved,
        // only a rule that names the foundation model needs it; a rule with another engine or
        // none, or no rule at all, gives the local model.
        bool needsFoundationModel = true;
        if (plan->resolved) {
            const bool foundation = rule && rule->engineOverride == RewriteEngineChoice::appleIntelligence;
            engine = foundation ? RewriteEngineChoice::appleIntelligence : RewriteEngineChoice::mlxGemma4;
            needsFoundationModel = foundation;
        }
        // Asked only when the step would run on the foundation model, so a profile's proofread on
        // the local model works where the foundation model is missing.
        if (needsFoundationModel && !environment().foundationModelAvailable()) {
            Console::printLine(QString::fromUtf8(
                "[WARN] Auto-correct (proofread): TextProcessingService not available — returning raw text"));
            // A model that is only missing from disk is offered for download.
            service.noteSystemModelNeeded();
            co_return pieces;
        }
        // True exactly when a profile or the default action asked for the proofread. The settings'
        // fallback passes false and leaves the gate in force.
        const bool bypassGate = plan->resolved;
        stepLine(QStringLiteral("proofreading (target=%1 engine=%2)").arg(language, engineText(engine)));
        flowLog(QStringLiteral("[DISPATCH] proofread target=%1 engine=%2 bypassCleanlinessGate=%3")
                    .arg(language, engineText(engine), boolText(bypassGate)));
        // The model is loaded before any piece starts, so that the pieces do not begin on the
        // previous model. A rule's model is ignored when the step runs on the foundation model. If
        // the load fails, the pieces go on with whatever model is resident.
        if (const std::optional<MLXModelChoice> model = modelOverride(rule);
            model && engine == RewriteEngineChoice::mlxGemma4) {
            QCoro::Task<> loading = loadProfileModel(QPointer<MLXLLMEngine>(&localModel()), *model,
                                                     QStringLiteral("[WARN] Proofread profile model override load failed"));
            co_await loading;
            // Loading can outlast the dictation. Leaving here starts no model work for a text that
            // nobody will take.
            if (!self || isStale(d)) co_return pieces;
        }
        for (const QString& piece : pieces)
            work.push_back(proofreadPiece(service, piece, plan->languageCode, plan->context, fillersStripped,
                                          dupsStripped, bypassGate, engine));
        break;
    }

    case RuleAction::Kind::rewrite: {
        operation = TextTransformation::Operation::rewrite;
        const QString requested = plan->action.toneId();
        const std::optional<RewriteTone> found = TonesRegistry::shared().tone(requested);
        // A tone id that no longer exists does not stop the rewrite: the default tone steps in,
        // and the label in the log names the missing id. A tone chosen in the indicator was
        // checked during the planning, so this mostly concerns ids stored in profiles.
        const RewriteTone tone = found ? *found : TonesRegistry::shared().defaultTone();
        QString label = tone.name;
        if (tone.id != requested)
            label += QString::fromUtf8(" [fallback — requested toneId %1 missing]").arg(requested);
        // Unlike the proofread, the rewrite sets no engine of its own: if the rule names none,
        // none is passed to the service. The model below is therefore loaded only when the rule
        // itself names the local engine.
        const std::optional<RewriteEngineChoice> engine = rule ? rule->engineOverride : std::nullopt;
        stepLine(QStringLiteral("rewriting (tone=%1 target=%2 engine=%3)").arg(label, language, engineText(engine)));
        flowLog(QStringLiteral("[DISPATCH] rewrite tone=%1 toneId=%2 target=%3 engine=%4")
                    .arg(label, tone.id, language, engineText(engine)));
        if (const std::optional<MLXModelChoice> model = modelOverride(rule);
            model && engine == RewriteEngineChoice::mlxGemma4) {
            QCoro::Task<> loading = loadProfileModel(QPointer<MLXLLMEngine>(&localModel()), *model,
                                                     QStringLiteral("[WARN] Profile model override load failed"));
            co_await loading;
            if (!self || isStale(d)) co_return pieces;
        }
        for (const QString& piece : pieces)
            work.push_back(rewritePiece(service, piece, tone, plan->languageCode, plan->context, engine));
        break;
    }
    }

    // The pieces run side by side; their results go back by position.
    QStringList output = pieces;
    // The output starts as a copy of the input, so a position whose task failed or had nothing to
    // do keeps its original text. With three pieces of which the second fails, the result is new,
    // old, new, and the step still counts as completed.
    bool completed = false;
    // Awaiting in order costs no extra time, as the tasks are already running: the loop lasts
    // about as long as the slowest piece. A cancelled dictation does not leave the loop early;
    // that is checked once after it.
    for (std::size_t i = 0; i < work.size(); ++i) {
        const std::optional<QString> result = co_await std::move(work[i]);
        if (!self) co_return pieces;
        if (result) {
            output[qsizetype(i)] = *result;
            completed = true;
        }
    }
    // A dictation that ended meanwhile keeps nothing of the step.
    if (isStale(d)) co_return pieces;
    // One entry for the whole step, however many pieces changed, so a single undo brings back the
    // full text. If no piece gave a result, nothing is pushed.
    if (completed) vm_.preview().pushTransformation(operation, wholeText);
    co_return output;
}

// ---- Auto-translation ------------------------------------------------------------

namespace {

// A probability as the log lines write it: the shortest form that reads
// back the same, always with a decimal part ("1.0", "0.85").
QString probabilityText(double value) {
    // The shortest form drops the decimals of whole numbers: 0 comes out as "0" and is completed
    // to "0.0". A form with an exponent, such as "1e-05", is left alone, since an added ".0" would
    // spoil it.
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1String("inf")) &&
        !text.contains(QLatin1String("nan")))
        text += QStringLiteral(".0");
    return text;
}

}  // namespace

// Unlike the correction, this handles the pieces one after another and judges each by its own
// language, so some may be translated while others stay. The staleness check follows each
// translation, and a dictation that ended gets its original pieces back, including those already
// translated.
QCoro::Task<QStringList> DictationCorrection::autoTranslateIfNeeded(std::shared_ptr<Dictation> d, QString wholeText,
                                                                    QStringList pieces) {
    if (pieces.isEmpty()) co_return pieces;
    QPointer<AppViewModel> self(&vm_);
    // The shortcut's flag wins over the setting, which counts as off when it was never stored.
    const bool wanted =
        d->overrides().translation.value_or(boolSetting(QStringLiteral("autoTranslateEnabled"), false));
    if (!wanted) {
        Console::printLine(QStringLiteral("[DEBUG] Auto-translate: disabled"));
        co_return pieces;
    }
    // Read once before the first wait, so all pieces get the same target even if the setting
    // changes meanwhile.
    const QString target = vm_.targetLanguage();
    const std::shared_ptr<const LanguageIdentifier> identifier = environment().languageIdentifier;

    QStringList output = pieces;
    bool completed = false;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString text = pieces[i];
        const LanguageIdentification found = identifier->identify(text, 5, LanguageIdentifier::ShortText::bestEffort);
        // Without a detected language there is no source to translate from. The piece stays as it
        // is and the next one is still tried.
        if (!found.dominantLanguage) {
            Console::printLine(QStringLiteral("[DEBUG] Auto-translate: could not detect language"));
            continue;
        }
        const QString detected = *found.dominantLanguage;
        // The probability of the target language, which need not be the detected one.
        const double targetConfidence = found.probability(target);
        std::optional<QString> otherLanguage;
        double otherConfidence = 0;
        // Finds the most probable language other than the target. With target "en" and hypotheses
        // en 0.85, de 0.12 and nl 0.03, this gives de with 0.12.
        for (const LanguageHypothesis& hypothesis : found.hypotheses) {
            if (hypothesis.code == target) continue;
            if (!otherLanguage || hypothesis.probability > otherConfidence) {
                otherLanguage = hypothesis.code;
                otherConfidence = hypothesis.probability;
            }
        }
        // The limit is strict, so exactly 0.1 does not count. A text wholly in a foreign language
        // is "mixed" too: with target "en" and fr at 0.95, the other language is fr itself, and it
        // becomes the source.
        const bool mixed = otherConfidence > 0.1;
        Console::printLine(QStringLiteral("[DEBUG] Auto-translate: detected=%1, target=%2, targetConfidence=%3, "
                                          "otherLang=%4, otherLangConfidence=%5, isMixed=%6")
                               .arg(detected, target, probabilityText(targetConfidence),
                                    otherLanguage.value_or(QStringLiteral("none")), probabilityText(otherConfidence),
                                    boolText(mixed)));
        // All three conditions are needed to leave a piece alone. With target "en", en 0.92 and de
        // 0.05 is skipped, but en 0.85 and de 0.12 is translated from de, although en was
        // detected.
        if (detected == target && targetConfidence > 0.8 && !mixed) {
            Console::printLine(QStringLiteral("[DEBUG] Auto-translate: high confidence match (%1), no mixed language, "
                                              "skipping")
                                   .arg(probabilityText(targetConfidence)));
            continue;
        }
        Console::printLine(QStringLiteral("[DEBUG] Auto-translate: mixed language or mismatch (confidence=%1), "
                                          "translating...")
                               .arg(probabilityText(targetConfidence)));

        // A mixed text is translated from its other language.
        const QString source = mixed && otherLanguage ? *otherLanguage : detected;
        std::optional<QString> translated;
        std::optional<QString> failure;
        try {
            QCoro::Task<QString> translating = translateText(text, source, target);
            QString result = co_await translating;
            translated = std::move(result);
        } catch (...) {
            failure = describeFailure(std::current_exception(), kUnknownFailure);
        }
        // The translation belongs to its dictation: one that ended meanwhile
        // takes nothing from it.
        if (!self || isStale(d)) co_return pieces;
        // Checked after the staleness test, so a dictation that ended reports no error. A failure
        // concerns this piece only: it keeps its text and the loop goes on.
        if (failure) {
            Console::printLine(QStringLiteral("[ERROR] Auto-translate failed: ") + *failure);
            continue;
        }
        // Without a failure the translation is set, and writing it at the same index keeps the
        // pieces in order.
        output[i] = *translated;
        completed = true;
        Console::printLine(QStringLiteral("[DEBUG] Auto-translate: completed (source=%1)").arg(source));
    }
    // A result that comes back for a dictation that has ended belongs to no
    // preview: the next dictation's undo must not restore it.
    if (completed && !isStale(d)) vm_.preview().pushTransformation(TextTransformation::Operation::translate, wholeText);
    co_return output;
}
