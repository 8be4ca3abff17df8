/*
 * Holds the state and rules of the profile form apart from its widgets: it fills the form from a
 * rule, tells what can be saved, and turns the fields back into a rule. The path is
 * forNewProfile() or forEditing(), changes to the fields, canSave(), then save(), which builds the
 * rule, hands it to the rules engine and starts fetching the models it names. Choices travel as
 * raw strings paired with display names, and an empty text in the form stands for an absent value
 * in the rule. What the form cannot express is carried over from the edited rule.
 */
#include "ui/settings/profile_form.h"

#include "core/l10n.h"
#include "engines/whisper_model_manager.h"
#include "models/model_catalogue.h"
#include "platform/desktop_entries.h"
#include "profiles/app_rules_engine.h"
#include "profiles/browser_url_detector.h"
#include "ui/settings/local_model_engine.h"
#include "profiles/tones_registry.h"

#include <QCollator>

#include <algorithm>

// A marker held in selectedBundleID when the id is typed by hand. It is not an id itself, so code
// that needs the real one must go through effectiveBundleID().
const QString ProfileForm::customBundleTag = QStringLiteral("__custom__");
const QString ProfileForm::newToneTag = QStringLiteral("__new_tone__");

namespace {

// Loads the model in a task of its own; the engine's load state shows a failure.
QCoro::Task<> loadInBackground(LocalModelEngine* engine, MLXModelChoice model) {
    // Nobody awaits this task, so an exception has no caller to reach and is caught here. The
    // engine is held by pointer across the suspension and must outlive the load.
    try {
        QCoro::Task<> loading = engine->load(model);
        co_await loading;
    } catch (...) {
    }
}

}  // namespace

// ---- The kinds -----------------------------------------------------------------------

QString ProfileForm::rawValue(ActionKind kind) {
    switch (kind) {
    case ActionKind::skip: return QStringLiteral("skip");
    case ActionKind::proofread: return QStringLiteral("proofread");
    case ActionKind::rewrite: return QStringLiteral("rewrite");
    case ActionKind::translate: return QStringLiteral("translate");
    }
    return {};
}

std::optional<ProfileForm::ActionKind> ProfileForm::actionKindFromRawValue(const QString& raw) {
    // Exact comparison against rawValue(), so a new kind is recognised once it is in
    // allActionKinds() and has a string.
    for (ActionKind kind : allActionKinds())
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

// The raw value is also the end of the translation key, as in "profiles.rules.action.skip";
// renaming one needs the other renamed too.
QString ProfileForm::labelFor(ActionKind kind) { return L10n::string(QStringLiteral("profiles.rules.action.") + rawValue(kind)); }

const QList<ProfileForm::ActionKind>& ProfileForm::allActionKinds() {
    static const QList<ActionKind> kinds{ActionKind::skip, ActionKind::proofread, ActionKind::rewrite, ActionKind::translate};
    return kinds;
}

QString ProfileForm::rawValue(EngineOverrideKind kind) {
    // These strings name the form's choice, not what a rule stores: "gemmaLarge" becomes the
    // engine mlxGemma4 plus the model "gemma4_e4b" in buildRule().
    switch (kind) {
    case EngineOverrideKind::global: return QStringLiteral("global");
    case EngineOverrideKind::gemma: return QStringLiteral("gemma");
    case EngineOverrideKind::gemmaLarge: return QStringLiteral("gemmaLarge");
    }
    return {};
}

std::optional<ProfileForm::EngineOverrideKind> ProfileForm::engineOverrideKindFromRawValue(const QString& raw) {
    for (EngineOverrideKind kind : allEngineOverrideKinds())
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

QString ProfileForm::labelFor(EngineOverrideKind kind) {
    switch (kind) {
    case EngineOverrideKind::global: return L10n::string(QStringLiteral("Global (use Engine settings default)"));
    case EngineOverrideKind::gemma: return L10n::string(QStringLiteral("Gemma (fast, on-device)"));
    case EngineOverrideKind::gemmaLarge: return L10n::string(QStringLiteral("Gemma larger (higher quality, on-device)"));
    }
    return {};
}

const QList<ProfileForm::EngineOverrideKind>& ProfileForm::allEngineOverrideKinds() {
    static const QList<EngineOverrideKind> kinds{EngineOverrideKind::global, EngineOverrideKind::gemma,
                                                 EngineOverrideKind::gemmaLarge};
    return kinds;
}

QList<std::pair<QString, QString>> ProfileForm::transcriptionEngines() {
    // The engines' names as the engine page shows them, in the current language.
    return {
        {displayName(EngineType::fluidAudio), QStringLiteral("fluidaudio")},
        {displayName(EngineType::whisperKit), QStringLiteral("whisperkit")},
        {displayName(EngineType::qwen3), QStringLiteral("qwen3")},
        {displayName(EngineType::appleSpeechAnalyzer), QStringLiteral("apple_speech_analyzer")},
    };
}

QList<std::pair<QString, QString>> ProfileForm::whisperModels() {
    // Every variant with the catalogue's download size.
    QList<std::pair<QString, QString>> rows;
    for (WhisperModelVariant variant : allWhisperModelVariants()) {
        // The leading :: on rawValue is needed because the class's own rawValue() overloads hide
        // the global one.
        rows.append({L10n::string(QStringLiteral("profiles.add.whisper.entry %@ %@"), {displayName(variant), sizeLabel(variant)}),
                     ::rawValue(variant)});
    }
    return rows;
}

const QList<std::pair<QString, QString>>& ProfileForm::translationTargets() {
    // Each language is named in itself, so the list does not depend on the interface language and
    // can be built once. The second string is the code given to RuleAction::translate().
    static const QList<std::pair<QString, QString>> targets{
        {QStringLiteral("English"), QStringLiteral("en")},   {QString::fromUtf8("Français"), QStringLiteral("fr")},
        {QString::fromUtf8("Español"), QStringLiteral("es")}, {QStringLiteral("Deutsch"), QStringLiteral("de")},
        {QStringLiteral("Italiano"), QStringLiteral("it")},  {QString::fromUtf8("Português"), QStringLiteral("pt")},
        {QStringLiteral("Nederlands"), QStringLiteral("nl")}, {QStringLiteral("Polski"), QStringLiteral("pl")},
        {QString::fromUtf8("日本語"), QStringLiteral("ja")},   {QString::fromUtf8("中文"), QStringLiteral("zh")},
        {QString::fromUtf8("한국어"), QStringLiteral("ko")},   {QString::fromUtf8("Русский"), QStringLiteral("ru")},
    };
    return targets;
}

// ---- Opening -------------------------------------------------------------------------

ProfileForm ProfileForm::forNewProfile() { return ProfileForm(); }

ProfileForm ProfileForm::forEditing(const AppRewriteRule& rule) {
    ProfileForm form;
    // Kept whole, as its presence marks the form as editing and buildRule() later starts from this
    // copy.
    form.editingRule = rule;
    form.selectedBundleID = rule.bundleID;
    form.customBundleID = rule.bundleID;
    // Absent becomes empty here, and buildRule() turns empty back into absent, so an untouched
    // field survives the round trip.
    form.label = rule.label.value_or(QString());
    form.urlPattern = rule.urlPattern.value_or(QString());
    switch (rule.action.kind()) {
    case RuleAction::Kind::skip: form.actionKind = ActionKind::skip; break;
    case RuleAction::Kind::proofread: form.actionKind = ActionKind::proofread; break;
    case RuleAction::Kind::rewrite: form.actionKind = ActionKind::rewrite; break;
    case RuleAction::Kind::translate: form.actionKind = ActionKind::translate; break;
    }
    // Tone and language are read only from the action that carries them; otherwise the form's
    // defaults stay, ready if the user switches the action.
    if (rule.action.kind() == RuleAction::Kind::rewrite) form.selectedToneId = rule.action.toneId();
    if (rule.action.kind() == RuleAction::Kind::translate) form.selectedLang = rule.action.toLang();
    // Only the exact string "gemma4_e4b" counts as the larger model; a different or missing one
    // shows as gemma. Any other engine leaves the kind at its default.
    if (rule.engineOverride == RewriteEngineChoice::mlxGemma4)
        form.engineKind = rule.mlxModelOverride == QStringLiteral("gemma4_e4b") ? EngineOverrideKind::gemmaLarge
                                                                                : EngineOverrideKind::gemma;
    // Remembers how the engine choice opened, so that buildRule() can tell an untouched choice
    // from a new one. It must be taken after the mapping above.
    form.initialEngineKind_ = form.engineKind;
    form.transcriptionEngineKey = rule.transcriptionEngineOverride ? ::rawValue(*rule.transcriptionEngineOverride) : QString();
    form.whisperVariantKey = rule.transcriptionModelOverride.value_or(QString());
    return form;
}

// ---- Derived ---------------------------------------------------------------------------

QString ProfileForm::effectiveBundleID() const {
    // Only typed text is trimmed, so " org.example.App " counts as "org.example.App" and blanks
    // alone count as empty.
    if (selectedBundleID == customBundleTag) return profiles::trimmedSpacesAndTabs(customBundleID);
    return selectedBundleID;
}

// Follows a typed id as well, so the answer can change while the user is typing.
bool ProfileForm::isBrowser() const { return BrowserURLDetector::isBrowser(effectiveBundleID()); }

bool ProfileForm::canSave(const TonesRegistry& registry) const {
    // An edited profile passes without this check because its id comes from the stored rule, not
    // from the fields.
    if (!isEditing() && effectiveBundleID().isEmpty()) return false;
    if (actionKind != ActionKind::rewrite) return true;
    // The tone must still exist in the registry; a rewrite profile whose tone is gone cannot be
    // saved until another is picked.
    return registry.tone(selectedToneId).has_value();
}

int ProfileForm::sheetHeight() const {
    // Each optional row adds its share: a browser with a typed id, the rewrite action and the
    // engine section needs 360 + 40 + 40 + 100 = 540.
    int height = isBrowser() ? 360 : 320;
    if (selectedBundleID == customBundleTag) height += 40;
    if (actionKind == ActionKind::rewrite) height += 40;
    if (actionKind == ActionKind::translate) height += 40;
    if (showsEngineSection()) height += 100;
    return std::min(height, 720);
}

void ProfileForm::loadRunningApps(QList<std::pair<QString, QString>> apps) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Sorts by the shown name in the locale's order, so "alpha" comes before "Beta". The stable
    // sort leaves equal names in the order they came in.
    std::stable_sort(apps.begin(), apps.end(), [&collator](const auto& a, const auto& b) {
        return collator.compare(a.second, b.second) < 0;
    });
    runningApps = std::move(apps);
}

// ---- Confirming ------------------------------------------------------------------------

ProfileForm::InstalledName ProfileForm::installedApplicationName() {
    // Gives no name both for a missing desktop entry and for an empty name, so the caller has one
    // case to handle and falls back to the id.
    return [](const QString& bundleID) -> std::optional<QString> {
        const std::optional<DesktopEntry> entry = DesktopEntries::forApplication(bundleID);
        if (!entry) return std::nullopt;
        const QString name = entry->localizedName(L10n::currentLanguage());
        if (name.isEmpty()) return std::nullopt;
        return name;
    };
}

AppRewriteRule ProfileForm::buildRule(const InstalledName& installedName) const {
    // 1. The application.
    QString bundleID;
    QString displayName;
    // Editing never moves a profile to another application: the id and name come from the stored
    // rule, whatever the selection fields hold.
    if (editingRule) {
        bundleID = editingRule->bundleID;
        displayName = editingRule->displayName;
    } else if (selectedBundleID == customBundleTag) {
        bundleID = effectiveBundleID();
        // An empty function is allowed and counts as no name found; the typed id is then shown as
        // the name.
        displayName = (installedName ? installedName(bundleID) : std::nullopt).value_or(bundleID);
    } else {
        bundleID = selectedBundleID;
        // The id stands in when the chosen application is not in the list. With a repeated id the
        // first entry wins.
        displayName = bundleID;
        for (const auto& [id, name] : runningApps) {
            if (id == bundleID) {
                displayName = name;
                break;
            }
        }
    }

    // 2. The action.
    RuleAction action = RuleAction::proofread();
    switch (actionKind) {
    case ActionKind::skip: action = RuleAction::skip(); break;
    case ActionKind::proofread: action = RuleAction::proofread(); break;
    case ActionKind::rewrite: action = RuleAction::rewrite(selectedToneId); break;
    case ActionKind::translate: action = RuleAction::translate(selectedLang); break;
    }

    // 3. The rewrite engine, only where the form offers it. A choice left as
    // it opened keeps what the profile had (the Apple engine shows as
    // "global", an unknown Gemma model string as "gemma").
    std::optional<RewriteEngineChoice> engineOverride;
    std::optional<QString> mlxModelOverride;
    // When the section is not offered both overrides stay empty, which also clears what an edited
    // profile had.
    if (showsEngineSection()) {
        // Decided by value, so switching away and back counts as untouched. Choosing global after
        // opening as gemma matches none of the branches and leaves both overrides empty, which is
        // how global is stored.
        if (editingRule && engineKind == initialEngineKind_) {
            engineOverride = editingRule->engineOverride;
            mlxModelOverride = editingRule->mlxModelOverride;
        } else if (engineKind == EngineOverrideKind::gemma) {
            engineOverride = RewriteEngineChoice::mlxGemma4;
            mlxModelOverride = QStringLiteral("gemma4_e2b");
        } else if (engineKind == EngineOverrideKind::gemmaLarge) {
            engineOverride = RewriteEngineChoice::mlxGemma4;
            mlxModelOverride = QStringLiteral("gemma4_e4b");
        }
    }

    // 4.-5. The transcription engine and its Whisper model.
    const std::optional<EngineType> transcription = engineTypeFromRawValue(transcriptionEngineKey);
    std::optional<QString> transcriptionModel;
    // The model is kept for WhisperKit only. A variant left in the form after switching to another
    // engine is dropped instead of being stored with it.
    if (transcription == EngineType::whisperKit && !whisperVariantKey.isEmpty()) transcriptionModel = whisperVariantKey;

    // 6. The texts; a site pattern only for a browser.
    const QString trimmedLabel = profiles::trimmedSpacesAndTabs(label);
    const QString trimmedPattern = profiles::trimmedSpacesAndTabs(urlPattern);

    AppRewriteRule rule;
    if (editingRule) {
        // Starting from the copy keeps the id, the enabled flag and whatever else the assignments
        // below do not set. The id is what a new profile gets fresh.
        rule = *editingRule;
    } else {
        rule.id = QUuid::createUuid();
        rule.enabled = true;
    }
    rule.bundleID = bundleID;
    rule.displayName = displayName;
    // Text of blanks only is stored as absent, not as an empty label.
    rule.label = trimmedLabel.isEmpty() ? std::nullopt : std::optional<QString>(trimmedLabel);
    // A pattern typed while a browser was selected is discarded if the final application is not
    // one.
    rule.urlPattern = trimmedPattern.isEmpty() || !isBrowser() ? std::nullopt : std::optional<QString>(trimmedPattern);
    rule.action = action;
    rule.engineOverride = engineOverride;
    rule.mlxModelOverride = mlxModelOverride;
    rule.transcriptionEngineOverride = transcription;
    rule.transcriptionModelOverride = transcriptionModel;
    return rule;
}

AppRewriteRule ProfileForm::save(AppRulesEngine& engine, const InstalledName& installedName,
                                 const ModelPreparation& preparation) const {
    // The rule is built once, and that same value is stored, used for the models and returned, so
    // a new profile's random id is identical in all three.
    const AppRewriteRule rule = buildRule(installedName);
    if (editingRule) engine.update(rule);
    else engine.add(rule);
    prepareModels(rule, preparation);
    return rule;
}

void ProfileForm::prepareModels(const AppRewriteRule& rule, const ModelPreparation& preparation) {
    if (rule.transcriptionEngineOverride == EngineType::whisperKit && rule.transcriptionModelOverride) {
        const std::optional<WhisperModelVariant> variant = whisperModelVariantFromRawValue(*rule.transcriptionModelOverride);
        // The functions are tested before they are called, as calling an empty std::function
        // throws. A string that names no known variant starts no download, and neither does a
        // variant already on disk.
        if (variant && preparation.downloadedWhisperModels && preparation.downloadWhisperModel &&
            !preparation.downloadedWhisperModels().contains(*variant))
            preparation.downloadWhisperModel(*variant);
    }
    if (rule.engineOverride == RewriteEngineChoice::mlxGemma4 && rule.mlxModelOverride && preparation.localModel) {
        const std::optional<MLXModelChoice> model = mlxModelChoiceFromRawValue(*rule.mlxModelOverride);
        if (!model) return;
        LocalModelEngine& engine = *preparation.localModel;
        // Both tests matter: the right model may not be loaded yet, and a loaded one may be a
        // different model.
        if (engine.loadState().kind == LocalModelLoadState::Kind::loaded && engine.currentModel() == *model) return;
        // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
        // its handle, so saving does not wait for the model.
        loadInBackground(&engine, *model);
    }
}

namespace {

QCoro::Task<> downloadInBackground(WhisperModelVariant variant) {
    // Caught for the same reason as in loadInBackground(): the download runs detached from the
    // save that began it.
    try {
        QCoro::Task<> download = WhisperModelManager::shared().downloadModel(variant);
        co_await download;
    } catch (...) {
        // The model manager publishes its own error.
    }
}

}  // namespace

ProfileForm::ModelPreparation ProfileForm::ModelPreparation::system() {
    ModelPreparation preparation;
    // The list of downloaded models is asked for at the time of the check, not when this object is
    // made, so it reflects downloads finished in between.
    preparation.downloadedWhisperModels = [] { return WhisperModelManager::shared().downloadedModels(); };
    preparation.downloadWhisperModel = [](WhisperModelVariant variant) { downloadInBackground(variant); };
    preparation.localModel = &LocalModelEngine::shared();
    return preparation;
}
