#include "shell/talvo_app.h"

#include "shell/app_delegate.h"
#include "shell/scene_host.h"
#include "shell/status_item.h"
#include "controller/app_view_model.h"
#include "core/console.h"
#include "core/l10n.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/paths.h"
#include "tools/bench_harness.h"
#include "ui/download/model_download_view.h"
#include "ui/onboarding/intel_arch_warning_view.h"
#include "ui/panels/panel_presenter.h"
#include "ui/panels/preview_window.h"
#include "history/file_output_service.h"
#include "history/recording_archiver.h"
#include "ui/settings/quick_settings_panel.h"
#include "ui/settings/settings_view.h"
#include "system/hotkeys/hotkey_manager.h"

#include <QDir>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>

TalvoApp::TalvoApp() = default;

TalvoApp::~TalvoApp() {
    // The hotkeys call the controller: they go first. Views go before the
    // controller they show, the controller before the store.
    hotkeyManager_.reset();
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
    const QString folder = SystemPaths::applicationSupportDirectory();
    QDir().mkpath(folder);  // a failure is left to the store to report
    return folder + QStringLiteral("/history.store");
}

std::unique_ptr<TalvoApp> TalvoApp::create() {
    std::unique_ptr<TalvoApp> app(new TalvoApp());
    app->appDelegate_ = std::make_unique<AppDelegate>();
    BenchHarness::runIfRequested();

    const PersistentSchema schema = TranscriptionRecord::schema();
    const QString storePath = historyStoreURL();
    Console::printLine(QStringLiteral("[HistoryStore] Using store at: ") + storePath);
    QString error;
    app->modelContainer_ = ModelContainer::open(schema, storePath, &error);
    if (!app->modelContainer_) {
        std::fprintf(stderr, "Failed to create ModelContainer: %s\n", qPrintable(error));
        std::fflush(stderr);
        return nullptr;
    }
    app->viewModel_ = std::make_unique<AppViewModel>(app->modelContainer_.get());
    app->presenter_ = std::make_unique<PanelPresenter>();
    app->viewModel_->setPresenter(app->presenter_.get());
    app->buildScenes();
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

void TalvoApp::installHotkeys() {
    if (hotkeyManager_ || !viewModel_) return;
    AppViewModel* model = viewModel_.get();
    hotkeyManager_ = std::make_unique<HotkeyManager>(model, [model] { QuickSettingsPanel::shared().toggle(model); });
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
}
