#pragma once

#include "base/app_state.h"
#include "controller/app_view_model.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>


// The application's delegate: the work that waits until launching has
// finished (start-up log, cache preparation, updater and crash-report check,
// removal of stale recordings, the once-only unsupported-processor warning)
// and the one place where changes of the controller's published state become
// window and panel actions. It never changes the state itself.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Hooks for the launch work, so tests can watch it; the defaults do the real work.
    struct LaunchHooks {
        std::function<void()> cleanupOldRecordings;
        std::function<void()> setupCacheDirectory;  // run off the main thread
        std::function<void()> ensureUpdaterManager;
        std::function<void()> checkForCrashReports;  // run off the main thread
        std::function<bool()> isSupportedArchitecture;
        int intelWarningDelayMs = 800;
        static LaunchHooks system();
    };

    explicit AppDelegate(QObject* parent = nullptr);
    AppDelegate(LaunchHooks hooks, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Set when launching finishes; never cleared while the delegate lives.
    static AppDelegate* shared();

    AppViewModel* viewModel() const { return viewModel_; }
    bool hasHandledInitialState() const { return hasHandledInitialState_; }

    // Called once the event loop runs (the launch callback).
    void applicationDidFinishLaunching();
    // Called once by the entry type's connecting task.
    void setupStateObservation(AppViewModel* viewModel);
    void handleStateChange(const AppState& state);
    void handleStateTransition(const AppState& state);

    static void openWindow(const QString& id);
    static void dismissWindow(const QString& id);
    void captureFrontmostAppBeforeHistory();

    // A second launch of the program: opens the settings window.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

private:
    void showOnboardingPanel();
    void restoreQuickSettingsPanel();

    LaunchHooks hooks_;
    QPointer<AppViewModel> viewModel_;
    QMetaObject::Connection cancellable_;
    bool hasHandledInitialState_ = false;
};
