#include "shell/talvo_app.h"

#include "shell/app_delegate.h"
#include "shell/scene_host.h"
#include "shell/status_item.h"
#include "controller/app_view_model.h"
#include "base/debug_logger.h"
#include "core/console.h"
#include "core/l10n.h"
#include "history/history_audio_store.h"
#include "history/transcription_record.h"
#include "llm/mlx_llm_engine.h"
#include "profiles/app_rules_engine.h"
#include "platform/desktop_notifications.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "tools/rewrite_replay.h"
#include "ui/about/updater_manager.h"
#include "ui/download/model_download_view.h"
#include "ui/about/intel_arch_warning_view.h"
#include "ui/panels/panel_presenter.h"
#include "ui/panels/preview_window.h"
#include "history/file_output_service.h"
#include "history/recording_archiver.h"
#include "ui/settings/quick_settings_panel.h"
#include "ui/settings/language_model_download_prompter.h"
#include "ui/settings/optional_model_download_prompter.h"
#include "llm/text_processing_service.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"
#include "system/hotkeys/hotkey_manager.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>

namespace {

TalvoApp::StoreFailurePrompt& storeFailurePrompt() {
    static TalvoApp::StoreFailurePrompt prompt;
    return prompt;
}

}  // namespace

TalvoApp::TalvoApp() = default;

TalvoApp::~TalvoApp() {
    // What is under way is kept before anything goes: the dictation being
    // recorded or transcribed, the history entries not saved yet.
    if (viewModel_) viewModel_->applicationWillTerminate();
    // The hotkeys call the controller: they go first. Views go before the
    // controller they show, the controller before the store.
    hotkeyManager_.reset();
    languageModelPrompter_.reset();
    statusItem_.reset();
    scenes_.reset();
    viewModel_.reset();
    presenter_.reset();
    modelContainer_.reset();
    // Transcript lines and archives still queued are written before the end.
    FileOutputService::shared().drain();
    RecordingArchiver::shared().drain();
}

QString TalvoApp::historyStoreURL() {
    // The folder holds the history and its audio: the user's alone (0700).
    const QString folder = SystemPaths::applicationSupportDirectory();
    SystemPaths::makePrivateDirectory(folder);  // a failure is left to the store to report
    return folder + QStringLiteral("/history.store");
}

std::unique_ptr<TalvoApp> TalvoApp::create() {
    // Printed lines carry dictated text and the chatty trace only while the
    // user has switched the debug log on.
    Console::setDebugSwitch(&DebugLogger::isEnabled);
    std::unique_ptr<TalvoApp> app(new TalvoApp());
    app->appDelegate_ = std::make_unique<AppDelegate>();

    const PersistentSchema schema = TranscriptionRecord::schema();
    const QString storePath = historyStoreURL();
    Console::printLine(QStringLiteral("[HistoryStore] Using store at: ") + storePath);
    QString error;
    const QFileInfo before(storePath);
    const bool storeWasEmptied = before.isFile() && before.size() == 0;
    app->modelContainer_ = ModelContainer::open(schema, storePath, &error);
    while (!app->modelContainer_) {
        std::fprintf(stderr, "Failed to create ModelContainer: %s\n", qPrintable(error));
        std::fflush(stderr);
        const StoreFailurePrompt& prompt = storeFailurePrompt();
        const StoreFailureChoice choice = prompt ? prompt(storePath, error) : askAboutStoreFailure(storePath, error);
        if (choice != StoreFailureChoice::moveAsideAndStartNew) return nullptr;
        // The damaged bytes stay, beside the new store; the recordings stay
        // in their folder (the new store keeps them from its sweep).
        const std::optional<QString> aside = ModelContainer::moveAside(storePath, &error);
        if (!aside) continue;
        Console::printLine(QStringLiteral("[HistoryStore] Damaged store kept as: ") + *aside);
        app->damagedStoreBackup_ = *aside;
        app->modelContainer_ = ModelContainer::open(schema, storePath, &error);
    }
    // A store that lost every byte holds nothing to move aside; the
    // recordings of its records are still there, and the user is told.
    if (storeWasEmptied && app->modelContainer_->wasCreated()) {
        const std::optional<QStringList> recordings = HistoryAudioStore::shared().entryNames();
        if (recordings && !recordings->isEmpty()) app->emptiedHistoryRecordings_ = HistoryAudioStore::shared().directoryURL();
    }
    AppViewModel::Environment environment = AppViewModel::Environment::system();
    environment.checkForUpdatesInBackground = [] { UpdaterManager::shared().checkForUpdatesInBackground(); };
    // The updater starts once onboarding is complete, not before.
    environment.ensureUpdaterManager = [] { UpdaterManager::shared().startOnceOnboarded(); };
    // "MURMELA_REPLAY" / "MURMELA_REWRITE_REPLAY": the first engine that
    // loads replays the folder of recordings, else rewrites the fixtures.
    environment.engineInitialized = [](std::shared_ptr<TranscriptionEngine> engine) {
        return runReplaysAfterEngineLoad(std::move(engine));
    };
    app->viewModel_ = std::make_unique<AppViewModel>(app->modelContainer_.get(), std::move(environment));
    // This is the one instance: a recording in its temporary folder is one
    // a killed or crashed run left, kept before the clean-up could delete it.
    app->viewModel_->keepRecordingsOfAnEndedRun(SystemPaths::temporaryDirectory());
    // Switching profiles off frees the local language model (when nothing else needs it).
    AppRulesEngine::setLocalModelUnloader([] { MLXLLMEngine::shared().unload(); });
    app->presenter_ = std::make_unique<PanelPresenter>();
    app->viewModel_->setPresenter(app->presenter_.get());
    app->buildScenes();
    app->announceKeptFiles();
    // The global hotkeys come 1.5 s later, once the launch has settled.
    QTimer::singleShot(1500, app.get(), [raw = app.get()] { raw->installHotkeys(); });
    connectDelegate(app->viewModel_.get(), [] { return AppDelegate::shared(); });
    return app;
}

QCoro::Task<> TalvoApp::connectDelegate(AppViewModel* viewModel, std::function<AppDelegate*()> lookup,
                                        int intervalMs) {
    QPointer<AppViewModel> model(viewModel);
    for (int attempt = 0;; ++attempt) {
        if (AppDelegate* delegate = lookup()) {
            if (model) delegate->setupStateObservation(model);
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(intervalMs));
        if (attempt == 19) {
            Console::printLine(QStringLiteral("[ERROR] AppDelegate.shared never became available"));
            co_return;
        }
    }
}

bool TalvoApp::canShowMessageWindows() {
    if (qEnvironmentVariableIntValue("MURMELA_NO_DIALOGS") != 0) return false;
    const QString platform = QGuiApplication::platformName();
    return qobject_cast<QApplication*>(QCoreApplication::instance()) && platform != QLatin1String("offscreen") &&
           platform != QLatin1String("minimal");
}

void TalvoApp::setStoreFailurePrompt(StoreFailurePrompt prompt) { storeFailurePrompt() = std::move(prompt); }

TalvoApp::StoreFailureChoice TalvoApp::askAboutStoreFailure(const QString& storePath, const QString& reason) {
    if (!canShowMessageWindows()) return StoreFailureChoice::quit;
    // Before any window or tray icon exists: without this window a desktop
    // user would see the program end without a word.
    QMessageBox box(QMessageBox::Critical, L10n::string(QStringLiteral("storage.history_unreadable.title")),
                    L10n::string(QStringLiteral("storage.history_unreadable.message %@ %@"), {storePath, reason}),
                    QMessageBox::NoButton);
    QPushButton* moveAside = box.addButton(L10n::string(QStringLiteral("storage.history_unreadable.move_aside")),
                                           QMessageBox::AcceptRole);
    QPushButton* quit = box.addButton(L10n::string(QStringLiteral("storage.history_unreadable.quit")),
                                      QMessageBox::RejectRole);
    box.setDefaultButton(moveAside);
    box.setEscapeButton(quit);
    // The reader may copy the path and the reason.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
    return box.clickedButton() == moveAside ? StoreFailureChoice::moveAsideAndStartNew : StoreFailureChoice::quit;
}

void TalvoApp::announceKeptFiles() {
    if (!statusItem_ || !statusItem_->trayIcon()) return;
    QStringList titles;
    QStringList messages;
    if (const std::optional<QString> backup = UserDefaults::standard().unreadableBackupPath()) {
        titles << L10n::string(QStringLiteral("storage.settings_unreadable.title"));
        messages << L10n::string(QStringLiteral("storage.settings_unreadable.message %@"), {*backup});
    }
    if (!emptiedHistoryRecordings_.isEmpty()) {
        titles << L10n::string(QStringLiteral("storage.history_emptied.title"));
        messages << L10n::string(QStringLiteral("storage.history_emptied.message %@"), {emptiedHistoryRecordings_});
    }
    if (!damagedStoreBackup_.isEmpty()) {
        titles << L10n::string(QStringLiteral("storage.history_moved_aside.title"));
        messages << L10n::string(QStringLiteral("storage.history_moved_aside.message %@"), {damagedStoreBackup_});
    }
    if (viewModel_ && !viewModel_->takeRecordingsKeptAtExit().isEmpty()) {
        titles << L10n::string(QStringLiteral("storage.dictation_kept_at_exit.title"));
        messages << L10n::string(QStringLiteral("storage.dictation_kept_at_exit.message"));
        offersKeptDictation_ = true;
    }
    if (viewModel_ && viewModel_->restoredHistoryEntries() > 0) {
        titles << L10n::string(QStringLiteral("storage.history_recovered.title"));
        messages << L10n::string(QStringLiteral("storage.history_recovered.message"));
    }
    if (messages.isEmpty()) return;
    // Once: the next launch finds the files written since. One balloon, so
    // that neither hides the other.
    statusItem_->trayIcon()->showMessage(titles.join(QStringLiteral(" · ")), messages.join(QLatin1Char('\n')),
                                         QSystemTrayIcon::Warning);
    // A click on the message about a kept dictation opens the history,
    // where it waits with its Transcribe button.
    if (offersKeptDictation_)
        connect(statusItem_->trayIcon(), &QSystemTrayIcon::messageClicked, this,
                [] { openSettingsWindow(SettingsSection::history); }, Qt::SingleShotConnection);
}

QString TalvoApp::runCommand(InstanceCommand command) {
    installHotkeys();
    if (!hotkeyManager_) return L10n::string(QStringLiteral("cli.refusal.starting"));
    hotkeyManager_->handleInstanceCommand(command);
    return {};
}

void TalvoApp::installHotkeys() {
    if (hotkeyManager_ || !viewModel_) return;
    AppViewModel* model = viewModel_.get();
    hotkeyManager_ = std::make_unique<HotkeyManager>(model, [model] { QuickSettingsPanel::shared().toggle(model); });
    // A Wayland desktop that gives no keys: said once, with the way out, as a
    // notification where the desktop shows them; elsewhere (a bare
    // compositor has no notification service) in the program's own windows:
    // the tray's notice lines and a small window.
    connect(hotkeyManager_.get(), &HotkeyManager::desktopShortcutsUnavailable, this,
            [this](const QString& title, const QString& message) {
                if (DesktopNotifications::serviceAvailable()) {
                    if (statusItem_ && statusItem_->trayIcon())
                        statusItem_->trayIcon()->showMessage(title, message, QSystemTrayIcon::Warning);
                    return;
                }
                if (statusItem_) statusItem_->showDesktopNotice(title, message);
                if (!canShowMessageWindows()) return;
                auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::Ok);
                box->setObjectName(QStringLiteral("desktopNoticeWindow"));
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setWindowModality(Qt::NonModal);
                box->setTextInteractionFlags(Qt::TextSelectableByMouse);
                box->show();
            });
}

void TalvoApp::buildScenes() {
    scenes_ = std::make_unique<SceneHost>();
    AppViewModel* model = viewModel_.get();
    SceneHost* host = scenes_.get();
    host->registerWindow(QStringLiteral("intel-arch-warning"), L10n::string(QStringLiteral("intel_warning.title")),
                         [host]() -> QWidget* {
                             return new IntelArchWarningView(
                                 [host] { host->dismissWindow(QStringLiteral("intel-arch-warning")); });
                         });
    host->registerWindow(QStringLiteral("model-download"), L10n::string(QStringLiteral("Telechargement du modele")),
                         [host, model]() -> QWidget* {
                             return new ModelDownloadView(
                                 model, [host] { host->dismissWindow(QStringLiteral("model-download")); });
                         });
    host->registerWindow(QStringLiteral("preview"), L10n::string(QStringLiteral("Transcription")),
                         [model]() -> QWidget* { return new PreviewWindow(model); });
    host->registerSettings([model]() -> QWidget* { return new SettingsView(model); });
    statusItem_ = std::make_unique<StatusItem>(model, *host);
    // A rewrite kept for want of the local model, or profiles switched on
    // from the quick settings, ask before it is downloaded (where windows
    // can be shown at all).
    if (canShowMessageWindows()) {
        languageModelPrompter_ =
            std::make_unique<LanguageModelDownloadPrompter>(TextProcessingService::shared(), ProfileEditorServices::system(), model);
        // Boosting's model and the meaning check's are asked for the same way.
        optionalModelPrompter_ = std::make_unique<OptionalModelDownloadPrompter>(model);
        optionalModelPrompter_->watchProgramsDownloads();
    }
}
