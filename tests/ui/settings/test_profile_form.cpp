// The profile editor's form without its view: what it opens with, when it
// can be saved, how high its sheet is, the profile it builds and stores,
// and the models a saved profile prepares. Over the real rules engine and
// tones registry on the test's own settings; the local model is scripted.

#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "ui/settings/scripted_local_model.h"
#include "profiles/tones_registry.h"
#include "ui/settings/profile_form.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using profilestest::ScriptedLocalModel;
using Action = ProfileForm::ActionKind;
using Engine = ProfileForm::EngineOverrideKind;

namespace {

// The profile is disabled on purpose: a form for a new profile builds an enabled one, so a rule
// that comes out disabled after an edit shows that the stored flag was kept. Each call makes a
// fresh random id, so two stored rules in one test are distinct profiles even when their other
// values agree.
AppRewriteRule storedRule(RuleAction action = RuleAction::proofread()) {
    AppRewriteRule rule;
    rule.id = QUuid::createUuid();
    rule.bundleID = QStringLiteral("org.kde.kate");
    rule.displayName = QStringLiteral("Kate");
    rule.action = std::move(action);
    rule.enabled = false;
    return rule;
}

// The lookup ignores the identifier it is asked about and gives the same answer each time; nullopt
// stands for an application that is not installed. The name is captured by value because the
// lookup outlives this call.
ProfileForm::InstalledName installed(std::optional<QString> name) {
    return [name](const QString&) { return name; };
}

// Starts from the new-profile defaults, so whatever a test does not set keeps its opening value.
// The action here defaults to proofread, not to the form's own rewrite, which keeps the tone out
// of cases that are not about it.
ProfileForm newForm(const QString& bundle, Action action = Action::proofread) {
    ProfileForm form = ProfileForm::forNewProfile();
    form.selectedBundleID = bundle;
    form.actionKind = action;
    return form;
}

}  // namespace

TEST(ProfileForm, OpensWithTheProfilesValuesOrTheNewProfileDefaults) {
    const ProfileForm fresh = ProfileForm::forNewProfile();
    EXPECT_FALSE(fresh.isEditing());
    EXPECT_EQ(fresh.actionKind, Action::rewrite);
    EXPECT_EQ(fresh.selectedToneId, QStringLiteral("professional"));
    EXPECT_EQ(fresh.selectedLang, QStringLiteral("en"));
    EXPECT_EQ(fresh.engineKind, Engine::global);
    EXPECT_TRUE(fresh.selectedBundleID.isEmpty());

    // Pairs the two stored overrides with the one engine choice the form shows for them. The form
    // has fewer choices than a rule can hold, so several stored pairs open as the same entry.
    struct Case {
        const char* what;
        std::optional<RewriteEngineChoice> engine;
        std::optional<QString> model;
        Engine expected;
    };
    // The larger Gemma needs both the Gemma engine and exactly "gemma4_e4b"; a missing or unknown
    // model under that engine opens as the smaller one. In the last row the model string alone
    // counts for nothing: without an engine override the form shows global.
    const std::vector<Case> cases{
        {"Gemma, larger model", RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma4_e4b"), Engine::gemmaLarge},
        {"Gemma, smaller model", RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma4_e2b"), Engine::gemma},
        {"Gemma, no model", RewriteEngineChoice::mlxGemma4, std::nullopt, Engine::gemma},
        {"Gemma, unknown model", RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma9"), Engine::gemma},
        {"Apple's model", RewriteEngineChoice::appleIntelligence, std::nullopt, Engine::global},
        {"no override", std::nullopt, QStringLiteral("gemma4_e4b"), Engine::global},
    };
    for (const Case& c : cases) {
        // A translate action carries a language but no tone. The form must therefore take "de"
        // from the rule while its tone stays at the new-profile default, "professional", ready in
        // case the user switches to rewrite.
        AppRewriteRule rule = storedRule(RuleAction::translate(QStringLiteral("de")));
        rule.engineOverride = c.engine;
        rule.mlxModelOverride = c.model;
        rule.label = QStringLiteral("Work");
        rule.transcriptionEngineOverride = EngineType::whisperKit;
        rule.transcriptionModelOverride = QStringLiteral("small");
        const ProfileForm form = ProfileForm::forEditing(rule);
        EXPECT_EQ(form.engineKind, c.expected) << c.what;
        EXPECT_EQ(form.actionKind, Action::translate);
        EXPECT_EQ(form.selectedLang, QStringLiteral("de"));
        EXPECT_EQ(form.selectedToneId, QStringLiteral("professional"));
        EXPECT_EQ(form.selectedBundleID, QStringLiteral("org.kde.kate"));
        // The identifier fills the typed field as well as the selection, so both hold the
        // application of the profile being edited.
        EXPECT_EQ(form.customBundleID, QStringLiteral("org.kde.kate"));
        EXPECT_EQ(form.label, QStringLiteral("Work"));
        EXPECT_EQ(form.transcriptionEngineKey, QStringLiteral("whisperkit"));
        EXPECT_EQ(form.whisperVariantKey, QStringLiteral("small"));
    }
}

TEST(ProfileForm, CanBeSavedWithAnApplicationAndForARewriteAnExistingTone) {
    TonesRegistry& registry = TonesRegistry::shared();
    struct Case {
        const char* what;
        ProfileForm form;
        bool canSave;
    };
    // The next two forms use the entry for a typed identifier, where the typed text decides and
    // not the selection. Blanks around it are trimmed first, so " \t " counts as no application,
    // while "  org.gnome.gedit " becomes a usable one.
    ProfileForm typedSpaces = newForm(ProfileForm::customBundleTag);
    typedSpaces.customBundleID = QStringLiteral(" \t ");
    ProfileForm typed = newForm(ProfileForm::customBundleTag);
    typed.customBundleID = QStringLiteral("  org.gnome.gedit ");
    ProfileForm missingTone = newForm(QStringLiteral("org.kde.kate"), Action::rewrite);
    missingTone.selectedToneId = QStringLiteral("custom-gone");
    // The tag is a menu entry and not the id of a tone, so a rewrite that still has it selected
    // cannot be saved.
    ProfileForm newToneTag = newForm(QStringLiteral("org.kde.kate"), Action::rewrite);
    newToneTag.selectedToneId = ProfileForm::newToneTag;
    // The tone matters for a rewrite alone. The same missing id that blocks the rewrite above must
    // not block a skip.
    ProfileForm skipWithGoneTone = newForm(QStringLiteral("org.kde.kate"), Action::skip);
    skipWithGoneTone.selectedToneId = QStringLiteral("custom-gone");
    // Opening a profile keeps its tone id even when the registry no longer has it, and the check
    // is the same as for a new profile: saving waits until another tone or action is picked.
    ProfileForm editingGoneTone = ProfileForm::forEditing(storedRule(RuleAction::rewrite(QStringLiteral("custom-gone"))));
    const std::vector<Case> cases{
        {"nothing chosen", newForm(QString()), false},
        {"typed only blanks", typedSpaces, false},
        {"typed an identifier", typed, true},
        {"a running application", newForm(QStringLiteral("org.kde.kate"), Action::rewrite), true},
        {"a rewrite whose tone is gone", missingTone, false},
        {"the new-tone entry", newToneTag, false},
        {"skip, whatever the tone", skipWithGoneTone, true},
        {"an existing profile whose tone is gone", editingGoneTone, false},
        {"an existing profile", ProfileForm::forEditing(storedRule()), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.form.canSave(registry), c.canSave) << c.what;
    // Saving must use the trimmed identifier, since the blanks would otherwise become part of the
    // application's id.
    EXPECT_EQ(typed.effectiveBundleID(), QStringLiteral("org.gnome.gedit"));
}

TEST(ProfileForm, TheSheetsHeightFollowsWhatTheFormShows) {
    struct Case {
        const char* what;
        QString selected;
        QString typed;
        Action action;
        int height;
    };
    // The heights add up from 320 for a skip: proofread adds 100, translate 40 and rewrite 140, a
    // browser adds 40 for its site and a typed identifier adds 40 for its field. The typed browser
    // with a rewrite is 320 + 40 + 40 + 140 = 540. The last row gets 360, the typed field without
    // the site part, because "CHROMIUM" does not match the browser's name in that case.
    const std::vector<Case> cases{
        {"an application, skip", QStringLiteral("org.kde.kate"), {}, Action::skip, 320},
        {"an application, proofread", QStringLiteral("org.kde.kate"), {}, Action::proofread, 420},
        {"an application, translate", QStringLiteral("org.kde.kate"), {}, Action::translate, 360},
        {"a browser, rewrite", QStringLiteral("firefox"), {}, Action::rewrite, 500},
        {"a browser, skip", QStringLiteral("Google-chrome"), {}, Action::skip, 360},
        {"a typed application, skip", ProfileForm::customBundleTag, QStringLiteral("org.gnome.gedit"), Action::skip, 360},
        {"a typed browser with blanks, rewrite", ProfileForm::customBundleTag, QStringLiteral("  Chromium\t"), Action::rewrite, 540},
        {"a typed browser of another case", ProfileForm::customBundleTag, QStringLiteral("CHROMIUM"), Action::skip, 360},
    };
    for (const Case& c : cases) {
        ProfileForm form = newForm(c.selected, c.action);
        // Set in each case, but it has an effect just where the custom tag is selected; the other
        // rows leave it empty.
        form.customBundleID = c.typed;
        EXPECT_EQ(form.sheetHeight(), c.height) << c.what;
    }
}

TEST(ProfileForm, BuildsTheProfileTheFormDescribes) {
    struct Case {
        const char* what;
        ProfileForm form;
        // Where the form asks for the display name of an application. It differs per case because
        // the name has several sources: this lookup, the running applications, and the identifier
        // itself as the last resort.
        ProfileForm::InstalledName installedName;
        AppRewriteRule expected;  // id and enabled are not compared for new profiles
    };
    std::vector<Case> cases;
    {
        // The stored identifier is trimmed, and the name comes from the lookup.
        ProfileForm form = newForm(ProfileForm::customBundleTag, Action::skip);
        form.customBundleID = QStringLiteral(" org.gnome.gedit ");
        AppRewriteRule r;
        r.bundleID = QStringLiteral("org.gnome.gedit");
        r.displayName = QStringLiteral("Text Editor");
        r.action = RuleAction::skip();
        cases.push_back({"a typed, installed application", form, installed(QStringLiteral("Text Editor")), r});
    }
    {
        ProfileForm form = newForm(ProfileForm::customBundleTag, Action::skip);
        form.customBundleID = QStringLiteral("org.nowhere.App");
        AppRewriteRule r;
        r.bundleID = QStringLiteral("org.nowhere.App");
        // With no installed name and no running application to ask, the identifier serves as the
        // name, so the profile still has something to show.
        r.displayName = QStringLiteral("org.nowhere.App");
        r.action = RuleAction::skip();
        cases.push_back({"a typed application that is not installed", form, installed(std::nullopt), r});
    }
    {
        ProfileForm form = newForm(QStringLiteral("firefox"), Action::translate);
        // The lookup finds nothing in this case, so the display name has to come from the running
        // application with the same identifier.
        form.runningApps = {{QStringLiteral("firefox"), QStringLiteral("Firefox Web Browser")}};
        form.selectedLang = QStringLiteral("ja");
        // A label of blanks is stored as no label, which is why the expected rule leaves it unset.
        // The site pattern below is trimmed too but keeps its letter case: "  *.Example.COM "
        // becomes "*.Example.COM".
        form.label = QStringLiteral("  \t ");
        form.urlPattern = QStringLiteral("  *.Example.COM ");
        form.engineKind = Engine::gemmaLarge;  // no engine section for translate
        AppRewriteRule r;
        r.bundleID = QStringLiteral("firefox");
        r.displayName = QStringLiteral("Firefox Web Browser");
        r.urlPattern = QStringLiteral("*.Example.COM");
        r.action = RuleAction::translate(QStringLiteral("ja"));
        cases.push_back({"a browser's site, translated", form, installed(std::nullopt), r});
    }
    {
        // A pattern typed for a browser and left when another application
        // was chosen is not stored.
        ProfileForm form = newForm(QStringLiteral("org.kde.kate"), Action::rewrite);
        form.urlPattern = QStringLiteral("mail.example.com");
        form.selectedToneId = QStringLiteral("email");
        form.label = QStringLiteral(" Notes ");
        // One form choice becomes two stored values, the Gemma engine and its model: "gemma4_e2b"
        // here, "gemma4_e4b" for the larger choice in the next case.
        form.engineKind = Engine::gemma;
        form.transcriptionEngineKey = QStringLiteral("whisperkit");
        form.whisperVariantKey = QStringLiteral("base");
        AppRewriteRule r;
        r.bundleID = QStringLiteral("org.kde.kate");
        r.displayName = QStringLiteral("org.kde.kate");
        r.label = QStringLiteral("Notes");
        r.action = RuleAction::rewrite(QStringLiteral("email"));
        r.engineOverride = RewriteEngineChoice::mlxGemma4;
        r.mlxModelOverride = QStringLiteral("gemma4_e2b");
        r.transcriptionEngineOverride = EngineType::whisperKit;
        r.transcriptionModelOverride = QStringLiteral("base");
        cases.push_back({"a rewrite with engines, no site for another application", form, installed(std::nullopt), r});
    }
    {
        ProfileForm form = newForm(QStringLiteral("org.kde.kate"), Action::proofread);
        form.transcriptionEngineKey = QStringLiteral("fluidaudio");
        form.whisperVariantKey = QStringLiteral("small");  // left from an earlier Whisper choice
        form.engineKind = Engine::gemmaLarge;
        AppRewriteRule r;
        r.bundleID = QStringLiteral("org.kde.kate");
        r.displayName = QStringLiteral("org.kde.kate");
        r.action = RuleAction::proofread();
        r.engineOverride = RewriteEngineChoice::mlxGemma4;
        r.mlxModelOverride = QStringLiteral("gemma4_e4b");
        // No transcription model is expected next to this engine: the variant belongs to Whisper
        // and would mean nothing to another one.
        r.transcriptionEngineOverride = EngineType::fluidAudio;
        cases.push_back({"another engine drops the Whisper model", form, installed(std::nullopt), r});
    }
    {
        ProfileForm form = newForm(QStringLiteral("org.kde.kate"), Action::skip);
        form.transcriptionEngineKey = QStringLiteral("whisperkit");
        // With no variant picked, the engine override is still stored and the rule builds the same
        // JSON as one without a model override.
        form.whisperVariantKey = QString();
        AppRewriteRule r;
        r.bundleID = QStringLiteral("org.kde.kate");
        r.displayName = QStringLiteral("org.kde.kate");
        r.action = RuleAction::skip();
        r.transcriptionEngineOverride = EngineType::whisperKit;
        cases.push_back({"Whisper without a model", form, installed(std::nullopt), r});
    }
    for (const Case& c : cases) {
        // A new profile must get a real id and start enabled; these are checked by themselves
        // because the comparison below cannot judge them.
        AppRewriteRule built = c.form.buildRule(c.installedName);
        EXPECT_FALSE(built.id.isNull()) << c.what;
        EXPECT_TRUE(built.enabled) << c.what;
        AppRewriteRule expected = c.expected;
        // The id is random, so it is copied over before comparing. Comparing the JSON then covers
        // the remaining stored fields in one check, including overrides that must be absent, and
        // prints both sides when it fails.
        expected.id = built.id;
        expected.enabled = built.enabled;
        EXPECT_EQ(built.toJson(), expected.toJson()) << c.what;
    }
}

// Opening and saving a profile must not lose values the form cannot show. The engine is rewritten
// when the user changed it or when the action has no engine section, and otherwise goes back as it
// was stored.
TEST(ProfileForm, AnEditedProfileKeepsWhatTheFormDoesNotChange) {
    struct Case {
        const char* what;
        std::optional<RewriteEngineChoice> engine;
        std::optional<QString> model;
        Action action;
        std::optional<Engine> chosen;  // none: the engine left as it opened
        std::optional<RewriteEngineChoice> storedEngine;
        std::optional<QString> storedModel;
    };
    // The first two rows are the delicate ones. Apple's model opens as global and "gemma9" opens
    // as the smaller Gemma; building from the shown choice alone would erase the first and turn
    // the second into "gemma4_e2b". Changing to global clears both values, and so does switching
    // to skip.
    const std::vector<Case> cases{
        {"Apple's model left alone", RewriteEngineChoice::appleIntelligence, std::nullopt, Action::proofread, std::nullopt,
         RewriteEngineChoice::appleIntelligence, std::nullopt},
        {"an unknown Gemma model left alone", RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma9"), Action::rewrite,
         std::nullopt, RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma9")},
        {"Apple's model changed to the larger Gemma", RewriteEngineChoice::appleIntelligence, std::nullopt, Action::proofread,
         Engine::gemmaLarge, RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma4_e4b")},
        {"Gemma changed to global", RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma4_e2b"), Action::proofread,
         Engine::global, std::nullopt, std::nullopt},
        {"Gemma dropped with the action", RewriteEngineChoice::mlxGemma4, QStringLiteral("gemma4_e4b"), Action::skip,
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        AppRewriteRule rule = storedRule();
        rule.engineOverride = c.engine;
        rule.mlxModelOverride = c.model;
        rule.urlPattern = QStringLiteral("old.example.com");  // not a browser: not kept
        ProfileForm form = ProfileForm::forEditing(rule);
        form.actionKind = c.action;
        if (c.chosen) form.engineKind = *c.chosen;
        // The lookup offers a different name on purpose: an edited profile keeps the display name
        // it was stored with, so the answer must not replace "Kate".
        const AppRewriteRule built = form.buildRule(installed(QStringLiteral("Something else")));
        EXPECT_EQ(built.engineOverride, c.storedEngine) << c.what;
        EXPECT_EQ(built.mlxModelOverride, c.storedModel) << c.what;
        EXPECT_EQ(built.id, rule.id);
        EXPECT_EQ(built.bundleID, rule.bundleID);
        EXPECT_EQ(built.displayName, rule.displayName);
        // The stored rule was disabled, and editing must not switch it on as building a new
        // profile does.
        EXPECT_FALSE(built.enabled);
        EXPECT_FALSE(built.urlPattern);
    }
}

TEST(ProfileForm, SavingAddsOrUpdatesThroughTheRulesEngine) {
    UserDefaults::standard().setBool(AppRulesEngine::enabledKey, true);
    AppRulesEngine engine;
    AppRewriteRule old = storedRule();
    // The names decide the positions checked below, since the engine keeps its rules sorted by
    // display name. "Zed" differs from the "Kate" that the new profile gets, so the old rule
    // cannot be mistaken for its replacement.
    old.displayName = QStringLiteral("Zed");
    AppRewriteRule site = storedRule();
    site.bundleID = QStringLiteral("firefox");
    site.displayName = QStringLiteral("Firefox");
    site.urlPattern = QStringLiteral("example.com");
    engine.add(old);
    engine.add(site);
    // The profiles saved in this test have no model overrides, so there is nothing to prepare and
    // the default value is enough.
    const ProfileForm::ModelPreparation nothing;

    // A new profile for the same application without pattern replaces the
    // old one with a new id, enabled; the site profile of another application stays.
    ProfileForm form = newForm(QStringLiteral("org.kde.kate"), Action::skip);
    form.runningApps = {{QStringLiteral("org.kde.kate"), QStringLiteral("Kate")}};
    const AppRewriteRule added = form.save(engine, installed(std::nullopt), nothing);
    // Still two rules after a third save: Kate's was replaced and Firefox's stayed. "Firefox"
    // sorts before "Kate", so the new profile is at index 1.
    ASSERT_EQ(engine.rules().size(), 2);
    EXPECT_EQ(engine.rules().at(1), added);
    EXPECT_NE(added.id, old.id);
    EXPECT_TRUE(added.enabled);

    // Editing keeps the identity and re-sorts by name.
    AppRewriteRule renamed = added;
    // "Alpha" sorts before "Firefox", so the update moves the profile to the front, where the edit
    // below picks it up. It is still in front after that save because the edit keeps the stored
    // name.
    renamed.displayName = QStringLiteral("Alpha");
    engine.update(renamed);
    ProfileForm edit = ProfileForm::forEditing(engine.rules().front());
    edit.actionKind = Action::translate;
    edit.selectedLang = QStringLiteral("fr");
    const AppRewriteRule updated = edit.save(engine, installed(std::nullopt), nothing);
    EXPECT_EQ(updated.id, added.id);
    EXPECT_EQ(engine.rules().front(), updated);
    EXPECT_EQ(updated.action, RuleAction::translate(QStringLiteral("fr")));
}

TEST(ProfileForm, ASavedProfilePreparesTheModelsItNames) {
    // One row is a saved rule's overrides, what is already on the computer or in memory, and the
    // requests that must follow: Whisper downloads by raw name and Gemma loads by choice. Empty
    // lists mean that nothing may be asked for.
    struct Case {
        const char* what;
        std::optional<EngineType> transcription;
        std::optional<QString> variant;
        std::optional<QString> gemma;  // the Gemma model override (engine Gemma)
        std::optional<MLXModelChoice> loaded;
        QStringList whisperDownloads;
        std::vector<MLXModelChoice> loads;
    };
    // A request needs three things: the matching engine, a string that names a known model, and a
    // model that is not there yet. "small" is downloaded for Whisper but ignored under another
    // engine; "huge" and "gemma9" name nothing and are passed over. For Gemma, having the other
    // model loaded does not count, so "gemma4_e2b" is loaded even while "gemma4_e4b" is in memory.
    const std::vector<Case> cases{
        {"a Whisper model not on disk", EngineType::whisperKit, QStringLiteral("small"), std::nullopt, std::nullopt,
         {QStringLiteral("small")}, {}},
        {"a Whisper model on disk", EngineType::whisperKit, QStringLiteral("base"), std::nullopt, std::nullopt, {}, {}},
        {"a Whisper model that names nothing", EngineType::whisperKit, QStringLiteral("huge"), std::nullopt, std::nullopt, {}, {}},
        {"a model without the Whisper engine", EngineType::fluidAudio, QStringLiteral("small"), std::nullopt, std::nullopt, {}, {}},
        {"the Gemma model already loaded", std::nullopt, std::nullopt, QStringLiteral("gemma4_e2b"), MLXModelChoice::gemma4_e2b,
         {}, {}},
        {"the other Gemma model loaded", std::nullopt, std::nullopt, QStringLiteral("gemma4_e2b"), MLXModelChoice::gemma4_e4b,
         {}, {MLXModelChoice::gemma4_e2b}},
        {"no Gemma model loaded", std::nullopt, std::nullopt, QStringLiteral("gemma4_e4b"), std::nullopt, {},
         {MLXModelChoice::gemma4_e4b}},
        {"a Gemma string that names nothing", std::nullopt, std::nullopt, QStringLiteral("gemma9"), std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        ScriptedLocalModel model;
        // Both the state and the choice are set, because a loaded model spares the request only if
        // it is the one the profile names.
        if (c.loaded) model.setState(LocalModelLoadState::loaded(), c.loaded);
        QStringList downloads;
        ProfileForm::ModelPreparation preparation;
        // Just the base variant is on disk, which makes "small" the one to download and "base" the
        // one to leave alone.
        preparation.downloadedWhisperModels = [] { return QSet<WhisperModelVariant>{WhisperModelVariant::base}; };
        // Records the request instead of downloading. The list is captured by reference and the
        // model below is passed by address, so both are declared before the preparation and
        // outlive it in each pass.
        preparation.downloadWhisperModel = [&downloads](WhisperModelVariant v) { downloads << rawValue(v); };
        preparation.localModel = &model;
        AppRewriteRule rule = storedRule();
        rule.transcriptionEngineOverride = c.transcription;
        rule.transcriptionModelOverride = c.variant;
        // The engine is set together with the model; rows without a Gemma string leave both unset,
        // so they test the Whisper side alone.
        if (c.gemma) {
            rule.engineOverride = RewriteEngineChoice::mlxGemma4;
            rule.mlxModelOverride = c.gemma;
        }
        // Called directly with a rule rather than through a save, so the requests depend on the
        // stored values and not on what a form would make of them.
        ProfileForm::prepareModels(rule, preparation);
        EXPECT_EQ(downloads, c.whisperDownloads) << c.what;
        EXPECT_EQ(model.loadsAsked, c.loads) << c.what;
    }
}

// The order ignores letter case, which makes "beta" and "Beta" equal, and equal names stay as they
// came: b1 before b2. A case-sensitive sort would put "Beta" first and give a, b2, b1, z; an
// unstable one could swap the two from one opening to the next.
TEST(ProfileForm, RunningApplicationsAreSortedByNameAndKeepTheirOrderOnTies) {
    ProfileForm form;
    form.loadRunningApps({{QStringLiteral("b1"), QStringLiteral("beta")},
                          {QStringLiteral("a"), QStringLiteral("Alpha")},
                          {QStringLiteral("b2"), QStringLiteral("Beta")},
                          {QStringLiteral("z"), QStringLiteral("zulu")}});
    QStringList ids;
    for (const auto& [id, name] : form.runningApps) ids << id;
    EXPECT_EQ(ids, (QStringList{QStringLiteral("a"), QStringLiteral("b1"), QStringLiteral("b2"), QStringLiteral("z")}));
}
