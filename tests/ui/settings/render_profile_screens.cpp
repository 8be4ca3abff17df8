// Renders the profiles page, its sheets and the language-model download question offscreen into PNG files, for
// review (docs/screens/ holds what it made):
//
//   render_profile_screens <output folder> [--scale N] [--font-scale F]
//
// It runs under a temporary home with settings of its own, the scripted
// local model and a few made-up profiles, so nothing of the user's is read
// or written.

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "ui/settings/scripted_local_model.h"
#include "ui/settings/sheet_services.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/add_rule_sheet.h"
#include "ui/settings/app_rules_settings_view.h"
#include "ui/settings/edit_tone_sheet.h"
#include "ui/settings/language_model_download_prompt.h"
#include "ui/settings/profile_model_download_sheet.h"
#include "ui/settings/profiles_settings_view.h"
#include "ui/settings/tones_management_section.h"
#include "ui/screen_run.h"
#include "ui/kit/window_fit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// Hands control to Qt so that pending paint, layout and posted events take effect. Each of the
// five passes returns once nothing is pending or after about 20 ms, so the whole takes at most
// about 100 ms and does not wait for a timer that is due later.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Empty until main() fills it from the run's options, before the first picture. save() puts it
// between the name and ".png".
QString gSuffix;

// Grabs the widget as it stands after settle(); without that, changes made just before the call
// could be absent from the picture. A picture that cannot be written gives false and a FAILED line
// but does not stop the run. The folder must exist, as QPixmap::save() makes none.
bool save(QWidget* widget, const QString& folder, const QString& name) {
    settle();
    const QString path = folder + QLatin1Char('/') + name + gSuffix + QStringLiteral(".png");
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Makes a rule with a fresh id and leaves the remaining fields at their defaults, so the caller
// sets overrides, label or enabled state on the result.
AppRewriteRule profile(const QString& bundleID, const QString& name, RuleAction action) {
    AppRewriteRule r;
    r.id = QUuid::createUuid();
    r.bundleID = bundleID;
    r.displayName = name;
    r.action = std::move(action);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_profile_screens");
    // Exit code 2 means the run could not be set up; 1, at the end, means that at least one
    // picture was not written.
    if (!run) return 2;
    // Removed with its contents when main() returns. It is declared before the application and the
    // model, so it is destroyed after them and the settings files stay in place while they are in
    // use.
    QTemporaryDir home;
    if (!useScreenHome(*run, home)) return 2;
    // A screen large enough for a sheet at a larger font and scale: the
    // offscreen platform's own is 800 x 600.
    QFile screens(home.filePath(QStringLiteral("screens.json")));
    // write() returns -1 on failure, hence the comparison with zero. Without this file the
    // platform plugin could not be given the larger screen, so the run ends here.
    if (!screens.open(QIODevice::WriteOnly) ||
        screens.write(R"({"screens": [{"name": "big", "x": 0, "y": 0, "width": 2560, "height": 2000,
                                       "logicalDpi": 96, "logicalBaseDpi": 96}]})") < 0)
        return 2;
    // Closing flushes the buffered text to disk; the plugin reads the file while QApplication is
    // constructed.
    screens.close();
    // Must come before QApplication, whose constructor picks the platform plugin and passes it
    // what follows the colon.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    QApplication app(argc, argv);
    useScreenLook(*run);
    // Fixes the locale that QLocale objects made without arguments use, so numbers do not follow
    // the machine's settings. The language of the texts is set separately, through
    // L10n::setLanguage().
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QString folder = run->folder;
    gSuffix = run->suffix();

    // Registers itself as the shared model engine for as long as it lives, so it is declared ahead
    // of the pages and sheets and outlives them.
    profilestest::ScriptedLocalModel model;
    // A load started by a sheet then stays suspended instead of finishing at once, which would
    // replace the states set by hand for the pictures.
    model.nextLoad = profilestest::ScriptedLocalModel::LoadOutcome::waits;
    AppRulesEngine engine;
    // Holds pointers to the engine and the model, so both must live longer than it. The pairs are
    // an application's identifier and the name shown for it.
    ProfileEditorServices services = profilestest::sheetServices(
        engine, model,
        {{QStringLiteral("firefox"), QStringLiteral("Firefox")},
         {QStringLiteral("org.kde.kate"), QStringLiteral("Kate")},
         {QStringLiteral("Slack"), QStringLiteral("Slack")}});
    bool ok = true;

    // The page with profiles off.
    {
        // Has to come before setEnabled(true) below: it relies on the temporary home's untouched
        // settings and on an engine without rules.
        ProfilesSettingsView page(services);
        page.resize(720, 900);
        page.show();
        // With &= the call to save() is made whatever ok holds, so one failed picture does not
        // suppress the later ones; && would skip them.
        ok &= save(&page, folder, QStringLiteral("profiles-page-off"));
    }

    // The page with profiles on, some profiles and an edited tone.
    UserDefaults::standard().setBool(QStringLiteral("autoCorrectEnabled"), false);
    // Just the smaller model counts as on disk. The mail profile below asks for gemma4_e4b, which
    // is not in this list.
    model.downloaded = {MLXModelChoice::gemma4_e2b};
    model.setState(LocalModelLoadState::loaded(), MLXModelChoice::gemma4_e2b);
    engine.setEnabled(true);
    engine.setDefaultActionKey(QStringLiteral("proofread"));
    // The four rules differ in what a row has to show: a rewrite with label, address pattern and
    // both model overrides, a translation with another transcription engine, a tone that is
    // missing, and a skip that is switched off.
    AppRewriteRule mail = profile(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::rewrite(QStringLiteral("email")));
    mail.label = QStringLiteral("Work mail");
    mail.urlPattern = QStringLiteral("*.mail.example.com");
    mail.engineOverride = RewriteEngineChoice::mlxGemma4;
    mail.mlxModelOverride = QStringLiteral("gemma4_e4b");
    AppRewriteRule chat = profile(QStringLiteral("Slack"), QStringLiteral("Slack"), RuleAction::translate(QStringLiteral("fr")));
    chat.transcriptionEngineOverride = EngineType::whisperKit;
    // No tone of this id is added below, so the rule points at one that the registry was not
    // given.
    AppRewriteRule gone = profile(QStringLiteral("org.kde.kate"), QStringLiteral("Kate"), RuleAction::rewrite(QStringLiteral("custom-gone")));
    AppRewriteRule terminal = profile(QStringLiteral("Alacritty"), QStringLiteral("Alacritty"), RuleAction::skip());
    terminal.enabled = false;
    engine.add(mail);
    engine.add(chat);
    engine.add(gone);
    engine.add(terminal);
    // A copy, changed here and handed back through saveOverride(). The dereference needs the
    // registry to know "email"; the tone editor further down asks for the same id after this
    // override.
    RewriteTone edited = *TonesRegistry::shared().tone(QStringLiteral("email"));
    edited.summary = QStringLiteral("Short, warm e-mails to colleagues.");
    TonesRegistry::shared().saveOverride(edited);
    QList<RewriteTone> customs{RewriteTone{QStringLiteral("custom-7C1F0A5E-0000-4000-8000-000000000001"), QStringLiteral("Pirate"),
                                           QStringLiteral("sparkles"), QStringLiteral("Voice: a pirate."),
                                           QStringLiteral("Arr, every sentence."), false}};
    TonesRegistry::shared().setCustoms(customs);
    TonesRegistry::shared().save();
    TonesRegistry::shared().rebuild();
    TonesRegistry::shared().setHidden(true, QStringLiteral("legal"));
    {
        ProfilesSettingsView page(services);
        // A grab holds no more than fits the widget, so this page is 1900 high against 900 above,
        // to give the profiles and the expanded tone list room. The screen set up at the start is
        // 2000 high.
        page.resize(720, 1900);
        page.show();
        page.toneLibrary()->setBuiltInsExpanded(true);
        ok &= save(&page, folder, QStringLiteral("profiles-page-on"));
    }

    // The profile editor.
    {
        // Without a rule the sheet makes a new profile; given one, as in the next block, it edits
        // that. "firefox" is among the running applications in the services.
        AddRuleSheet sheet(services, std::nullopt);
        sheet.show();
        sheet.chooseApplication(QStringLiteral("firefox"));
        sheet.setUrlPattern(QStringLiteral("*.mail.example.com"));
        sheet.setLabel(QStringLiteral("Work mail"));
        sheet.selectTone(QStringLiteral("email"));
        sheet.setTranscriptionEngineKey(QStringLiteral("whisperkit"));
        sheet.setWhisperVariantKey(QStringLiteral("small"));
        ok &= save(&sheet, folder, QStringLiteral("profile-editor-new-browser"));
    }
    {
        // Nothing is set by hand here, so the picture shows what the sheet reads from the rule
        // itself: the translation into "fr" and the overridden transcription engine.
        AddRuleSheet sheet(services, chat);
        sheet.show();
        ok &= save(&sheet, folder, QStringLiteral("profile-editor-edit-translate"));
    }
    {
        AddRuleSheet sheet(services, std::nullopt);
        sheet.show();
        // The action is the one thing chosen, so the picture shows the sheet with no application
        // picked.
        sheet.setActionKind(ProfileForm::ActionKind::skip);
        ok &= save(&sheet, folder, QStringLiteral("profile-editor-new-empty"));
    }

    // The tone editor.
    {
        EditToneSheet sheet(EditToneSheet::Mode::create(), {}, TonesRegistry::shared(), EngineSettingsManager::shared(), model);
        sheet.show();
        sheet.setAssistantExpanded(true);
        // The model's list of drafts is empty, so a draft asked for here would fail rather than
        // fill in the form.
        sheet.setAssistantDescription(QStringLiteral("Like a pirate, but polite."));
        ok &= save(&sheet, folder, QStringLiteral("tone-editor-create"));
    }
    {
        EditToneSheet sheet(EditToneSheet::Mode::edit(*TonesRegistry::shared().tone(QStringLiteral("email"))), {},
                            TonesRegistry::shared(), EngineSettingsManager::shared(), model);
        sheet.show();
        // 78 letters without a space leave no place to wrap, so the picture shows what the sheet
        // does with a very long name.
        sheet.setName(QString(78, QLatin1Char('E')));
        ok &= save(&sheet, folder, QStringLiteral("tone-editor-edit-builtin"));
    }

    // The model download sheet.
    model.setState(LocalModelLoadState::idle(), std::nullopt);
    {
        ProfileModelDownloadSheet sheet(MLXModelChoice::gemma4_e4b, [] {}, model);
        sheet.show();
        // 0.427 is not a whole percentage, so the picture also shows how the sheet rounds it.
        model.setState(LocalModelLoadState::loading(0.427), MLXModelChoice::gemma4_e4b);
        ok &= save(&sheet, folder, QStringLiteral("model-download-progress"));
        // The same state that load() sets when it begins, before there is any progress.
        model.setState(LocalModelLoadState::loading(0.0), MLXModelChoice::gemma4_e4b);
        ok &= save(&sheet, folder, QStringLiteral("model-download-preparing"));
        model.setState(LocalModelLoadState::failed(QStringLiteral("The model hub did not answer: host unreachable.")),
                       MLXModelChoice::gemma4_e4b);
        ok &= save(&sheet, folder, QStringLiteral("model-download-failed"));
        // Releases the suspended load as a failure. When it resumes it sets the state to failed
        // once more, so the next block calls settle() first; otherwise that could land on the
        // French pictures.
        model.finishLoad(false);
    }
    {
        // In French ("42 %"), once the load above has ended.
        settle();
        // Set before the sheet is made, so that texts read during its construction are French too.
        L10n::setLanguage(QStringLiteral("fr"));
        const auto outcome = model.nextLoad;
        model.nextLoad = profilestest::ScriptedLocalModel::LoadOutcome::waits;
        // The load that just ended left a failed state behind; the new sheet has to start from
        // idle.
        model.setState(LocalModelLoadState::idle(), std::nullopt);
        ProfileModelDownloadSheet sheet(MLXModelChoice::gemma4_e4b, [] {}, model);
        sheet.show();
        model.setState(LocalModelLoadState::loading(0.427), MLXModelChoice::gemma4_e4b);
        ok &= save(&sheet, folder, QStringLiteral("model-download-progress-fr"));
        model.finishLoad(false);
        model.nextLoad = outcome;
        L10n::setLanguage(QStringLiteral("en"));
    }
    // The question before the model is downloaded: for the profiles switch,
    // for a rewrite kept as said (also in French and at a larger font), and
    // for a model on disk that would not open.
    {
        struct Prompt {
            const char* name;
            const char* language;
            LanguageModelDownloadPrompt::Purpose purpose;
            // The reason a model on disk did not open; without a value the dialog is asked its
            // plain question.
            std::optional<QString> failure;
            double fontScale;
        };
        const Prompt prompts[] = {
            {"language-model-prompt-profiles", "en", LanguageModelDownloadPrompt::Purpose::profiles, std::nullopt, 1.0},
            {"language-model-prompt-rewrite", "en", LanguageModelDownloadPrompt::Purpose::rewrite, std::nullopt, 1.0},
            {"language-model-prompt-rewrite-fr", "fr", LanguageModelDownloadPrompt::Purpose::rewrite, std::nullopt, 1.0},
            {"language-model-prompt-profiles-large-font", "en", LanguageModelDownloadPrompt::Purpose::profiles,
             std::nullopt, 1.5},
            {"language-model-prompt-load-failed", "en", LanguageModelDownloadPrompt::Purpose::rewrite,
             QStringLiteral("the model file is damaged"), 1.0},
        };
        // Each size is worked out from this font and not from the one set last, so factors do not
        // multiply up: from 10 points, 1.5 gives 15, and the prompt after it is back at 10.
        const QFont normal = QApplication::font();
        for (const Prompt& prompt : prompts) {
            // A run at a larger font already shows the prompts larger.
            if (prompt.fontScale != 1.0 && run->fontScale != 1.0) continue;
            L10n::setLanguage(QString::fromLatin1(prompt.language));
            QFont font = normal;
            font.setPointSizeF(normal.pointSizeF() * prompt.fontScale);
            // Font and language are in place before the dialog is constructed, since it builds its
            // texts then.
            QApplication::setFont(font);
            LanguageModelDownloadPrompt dialog(MLXModelChoice::gemma4_e2b, prompt.purpose, prompt.failure);
            dialog.show();
            settle();
            // Asked for after settle(), when the show and layout events have been handled and the
            // size hint reflects the font in use.
            dialog.adjustSize();
            ok &= save(&dialog, folder, QString::fromLatin1(prompt.name));
        }
        // The banner below is drawn in the same process, so the font and language of the last
        // prompt must not carry over to it.
        QApplication::setFont(normal);
        L10n::setLanguage(QStringLiteral("en"));
    }
    {
        AppleIntelligenceUnavailableBanner banner(
            QStringLiteral("The on-device foundation model does not exist on this system; rewriting uses the local Gemma "
                           "model instead."));
        // 420 wide, wider with a larger font, and as tall as its wrapped text.
        const int width = qRound(420 * kit::fontRatio());
        // The height of wrapped text depends on the width, so it is asked for at exactly this
        // width; a ratio of 1.5 makes that 630. A layout without height-for-width, or no layout,
        // falls back to the size hint.
        if (QLayout* layout = banner.layout()) {
            layout->activate();
            banner.resize(width, layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : banner.sizeHint().height());
        } else {
            banner.resize(width, banner.sizeHint().height());
        }
        banner.show();
        ok &= save(&banner, folder, QStringLiteral("unavailable-banner"));
    }
    // Lets queued work run while the model, the engine and the application still exist.
    settle();
    return ok ? 0 : 1;
}
