/*
 * Runs the start-up work once the event loop is going and turns published app states into window
 * and panel actions. The launch callback removes stale recordings at once and queues the rest.
 * setupStateObservation() delivers the model's current state first and later changes after it,
 * each through queued calls to handleStateChange(). The first state other than launching is
 * treated as the initial one; later ones go to handleStateTransition(). Panels are called
 * directly, while other windows are asked for by notifications whose names end in the window's id.
 */
#include "shell/app_delegate.h"
#include "platform/settings_keys.h"

#include "base/debug_logger.h"
#include "base/murmela_cache_manager.h"
#include "shell/application_activation.h"
#include "audio/audio_recorder.h"
#include "controller/app_view_model.h"
#include "core/async.h"
#include "core/console.h"
#include "core/notification_center.h"
#include "platform/permissions.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "ui/about/crash_reporter.h"
#include "ui/about/updater_manager.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/settings/general_settings_view.h"
#include "ui/panels/preview_window_controller.h"
#include "ui/settings/quick_settings_panel.h"

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

namespace {

// Returns a reference to the pointer itself, so callers can set and clear it. It is null until the
// first launch task runs.
AppDelegate*& sharedDelegate() {
    static AppDelegate* delegate = nullptr;
    return delegate;
}

// Work the launch hands off to the worker pool and does not wait for: the
// task is dropped, and what the work ends with (or throws) goes nowhere.
void startInBackground(const std::function<void()>& work) {
    // Calling an empty std::function would throw, so a hook left unset is skipped here.
    if (!work) return;
    async::onWorkerPool(work);
}

// A missing name and an empty one both give "nil", so the log line never has a blank field.
QString orNil(const std::optional<QString>& value) {
    return value && !value->isEmpty() ? *value : QStringLiteral("nil");
}

}  // namespace

// The warning delay is not set here and keeps its default of 800 ms.
AppDelegate::LaunchHooks AppDelegate::LaunchHooks::system() {
    LaunchHooks hooks;
    hooks.cleanupOldRecordings = [] { AudioRecorder::cleanupOldRecordings(); };
    hooks.setupCacheDirectory = [] { MurmelaCacheManager::shared().setupCacheDirectory(); };
    hooks.ensureUpdaterManager = [] { UpdaterManager::shared().startOnceOnboarded(); };
    hooks.checkForCrashReports = [] { CrashReporter::shared().checkForCrashReports(); };
    hooks.isSupportedArchitecture = [] { return Hardware::isSupportedArchitecture(); };
    return hooks;
}

AppDelegate::AppDelegate(QObject* parent) : AppDelegate(LaunchHooks::system(), parent) {}

AppDelegate::AppDelegate(LaunchHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

AppDelegate::~AppDelegate() {
    // Clears the pointer only if it names this object; destroying another delegate leaves the
    // registered one in place.
    if (sharedDelegate() == this) sharedDelegate() = nullptr;
}

AppDelegate* AppDelegate::shared() { return sharedDelegate(); }

// Only the removal of recordings happens before this returns. Both queued tasks have the delegate
// as context, so they are dropped if it is destroyed first.
void AppDelegate::applicationDidFinishLaunching() {
    GeneralSettingsView::setAssistantOpener(&OnboardingPanel::relaunch);
    QPointer<AppDelegate> self(this);
    // Task A runs once this callback has returned.
    QTimer::singleShot(0, this, [this] {
        // Registered before the rest of the task, so the hooks started below can already find the
        // delegate through shared().
        sharedDelegate() = this;
        const auto frontmost = Workspace::frontmostApplication();
        DebugLogger::shared().log(QStringLiteral("[STARTUP] App launched, frontmost: %1 (bundle: %2)")
                                      .arg(orNil(frontmost ? frontmost->localizedName : std::nullopt),
                                           orNil(frontmost ? frontmost->bundleIdentifier : std::nullopt)));
        DebugLogger::shared().log(QStringLiteral("[STARTUP] Murmela PID: %1").arg(qint64(getpid())));
        startInBackground(hooks_.setupCacheDirectory);
        // The cache directory is prepared on every launch, but the updater and the crash-report
        // check start here only if onboarding was already completed.
        if (UserDefaults::standard().value(SettingsKeys::hasCompletedOnboarding)) {
            if (hooks_.ensureUpdaterManager) hooks_.ensureUpdaterManager();
            startInBackground(hooks_.checkForCrashReports);
        }
    });

    // Stale recordings go before either task runs.
    if (hooks_.cleanupOldRecordings) hooks_.cleanupOldRecordings();

    // Task B: the once-only warning for an unsupported processor.
    QTimer::singleShot(hooks_.intelWarningDelayMs, this, [this] {
        // Without a hook the processor counts as supported and no warning is posted.
        const bool supported = hooks_.isSupportedArchitecture ? hooks_.isSupportedArchitecture() : true;
        // The flag is read when the delay has passed, not at launch, and is not written here.
        if (!supported && !UserDefaults::standard().value(SettingsKeys::intelArchWarningShown))
            NotificationCenter::defaultCenter().post(QStringLiteral("openWindow_intel-arch-warning"));
    });
}

void AppDelegate::setupStateObservation(AppViewModel* viewModel) {
    Console::printLine(QStringLiteral("[DEBUG] AppDelegate: setupStateObservation called"));
    // Stored before the null check, so passing null also makes viewModel() return null.
    viewModel_ = viewModel;
    if (!viewModel) return;

    // Every published value reaches handleStateChange after two hops on the
    // main thread: the delivery, then a task of its own; order is kept.
    QPointer<AppDelegate> weakSelf(this);
    // The inner call has the application as context and can outlive the delegate, hence the weak
    // pointer. The state is captured by value because the reference is gone by the time the second
    // hop runs.
    auto deliver = [weakSelf](const AppState& state) {
        Console::printTraceLine(QStringLiteral("[DEBUG] AppDelegate: Combine sink received state: ") + state.description());
        QTimer::singleShot(0, qApp, [weakSelf, state] {
            if (weakSelf) weakSelf->handleStateChange(state);
        });
    };
    // The value is taken now and its delivery queued before connecting. A change made right after
    // this call therefore arrives second, never ahead of the state it replaced.
    const AppState current = viewModel->state();
    QTimer::singleShot(0, this, [deliver, current] { deliver(current); });
    // The queued connection makes a change emitted in the middle of other work wait for the event
    // loop. It ends with either object.
    cancellable_ = connect(viewModel, &AppViewModel::stateChanged, this, deliver, Qt::QueuedConnection);

    QPointer<AppViewModel> model(viewModel);
    // Queued behind the first delivery, so states this check publishes are handled after the
    // current one.
    QTimer::singleShot(0, this, [model]() {
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: Triggering checkInitialState()"));
        if (model) model->checkInitialState();
    });
}

// With the sequence launching, idle, previewing: launching leaves the flag false, idle sets it and
// may restore the quick settings panel, and previewing is passed to handleStateTransition().
void AppDelegate::handleStateChange(const AppState& state) {
    Console::printLine(QStringLiteral("[DEBUG] AppDelegate: handleStateChange called with: %1, hasHandledInitialState: %2")
                           .arg(state.description(), hasHandledInitialState_ ? QStringLiteral("true")
                                                                              : QStringLiteral("false")));
    if (hasHandledInitialState_) {
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: Delegating to handleStateTransition"));
        handleStateTransition(state);
        return;
    }
    // Each case except launching sets the flag before acting, so the initial state is handled once
    // even if the model is gone and no panel can be shown.
    switch (state.kind()) {
    case AppState::Kind::launching:
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: State is .launching, waiting..."));
        return;
    case AppState::Kind::needsPermissions:
        hasHandledInitialState_ = true;
        if (!viewModel_) return;
        showOnboardingPanel();
        return;
    case AppState::Kind::needsModelDownload:
        hasHandledInitialState_ = true;
        openWindow(QStringLiteral("model-download"));
        return;
    // Unlike a later change to idle, this closes nothing; it only brings back the quick settings
    // panel.
    case AppState::Kind::idle:
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: Initial state is .idle, marking as handled"));
        hasHandledInitialState_ = true;
        if (!viewModel_) return;
        restoreQuickSettingsPanel();
        return;
    // Other first states, needsLanguage among them, are marked as handled without any window
    // action.
    default:
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: Initial state is %1, marking as handled").arg(state.description()));
        hasHandledInitialState_ = true;
        return;
    }
}

// Reacts to the new state alone, without knowing the previous one. Each case therefore closes
// whatever an earlier state may have left open, and a repeated state must be harmless.
void AppDelegate::handleStateTransition(const AppState& state) {
    Console::printLine(QStringLiteral("[DEBUG] AppDelegate: handleStateTransition called with: ") + state.description());
    switch (state.kind()) {
    case AppState::Kind::needsPermissions:
        if (viewModel_) showOnboardingPanel();
        return;
    case AppState::Kind::needsModelDownload:
        OnboardingPanel::shared().close();
        openWindow(QStringLiteral("model-download"));
        return;
    case AppState::Kind::needsLanguage:
        // The tray tells why and offers the ways out (StatusItem).
        OnboardingPanel::shared().close();
        dismissWindow(QStringLiteral("model-download"));
        return;
    // Idle takes down the onboarding panel, the download window and the preview before the quick
    // settings panel returns.
    case AppState::Kind::idle:
        OnboardingPanel::shared().close();
        dismissWindow(QStringLiteral("model-download"));
        PreviewWindowController::shared().hide();
        if (viewModel_) restoreQuickSettingsPanel();
        return;
    case AppState::Kind::previewing:
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: .previewing detected, showing PreviewWindowController"));
        if (viewModel_) PreviewWindowController::shared().show(viewModel_, nullptr);
        return;
    // Windows already open stay as they are.
    default:
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: No action for state ") + state.description());
        return;
    }
}

void AppDelegate::showOnboardingPanel() {
    OnboardingPanel& onboarding = OnboardingPanel::shared();
    // A panel already on screen is only raised; calling show() again would pass it a second
    // completion callback.
    if (onboarding.panel() && onboarding.isVisible()) {
        onboarding.bringToFront();
        return;
    }
    QPointer<AppDelegate> weakSelf(this);
    // The callback may run long after this method returns, so it checks both the delegate and the
    // model before applying the defaults.
    onboarding.show(viewModel_, [weakSelf] {
        if (!weakSelf || !weakSelf->viewModel_) return;
        weakSelf->viewModel_->applyOnboardingDefaults(false);
    });
}

// A visible panel is only brought forward. A hidden one is shown only if its saved state says it
// was visible, so a panel the user closed stays closed.
void AppDelegate::restoreQuickSettingsPanel() {
    QuickSettingsPanel& quick = QuickSettingsPanel::shared();
    if (quick.panel() && quick.isVisible()) {
        quick.orderFront();
        return;
    }
    if (quick.savedVisible()) quick.show(viewModel_);
}

// The id becomes part of the notification name: "model-download" posts
// "openWindow_model-download". A new id needs an observer for exactly that name.
void AppDelegate::openWindow(const QString& id) {
    Console::printLine(QStringLiteral("[DEBUG] AppDelegate: openWindow posting notification for: ") + id);
    NotificationCenter::defaultCenter().post(QStringLiteral("openWindow_") + id);
    // activate() considers only the active window or visible ones, so the 100 ms give the
    // requested window time to appear.
    QTimer::singleShot(100, qApp, [id] {
        Console::printLine(QStringLiteral("[DEBUG] AppDelegate: Activating NSApp for window: ") + id);
        ApplicationActivation::activate();
    });
}

// Uses the same naming as openWindow(), so the id must match the one the window was opened with.
void AppDelegate::dismissWindow(const QString& id) {
    NotificationCenter::defaultCenter().post(QStringLiteral("dismissWindow_") + id);
}

// Must run while the other application is still in front. If this program is already frontmost, it
// returns early and the application remembered before is kept.
void AppDelegate::captureFrontmostAppBeforeHistory() {
    const auto frontmost = Workspace::frontmostApplication();
    if (!frontmost) return;
    // Two missing identifiers count as equal, one missing as different.
    if (frontmost->bundleIdentifier == std::optional<QString>(Workspace::ownBundleIdentifier())) return;
    // Goes through shared() and not this object, so nothing is stored until the launch task has
    // registered a delegate.
    AppDelegate* delegate = shared();
    if (delegate && delegate->viewModel_) delegate->viewModel_->setAppBeforeHistoryOpen(frontmost);
}

// The argument is ignored: settings open whether or not other windows are visible. Posting is
// queued, so the caller gets its answer first.
bool AppDelegate::applicationShouldHandleReopen(bool) {
    QTimer::singleShot(0, qApp, [] { NotificationCenter::defaultCenter().post(QStringLiteral("openSettings")); });
    return false;
}
