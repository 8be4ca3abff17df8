#pragma once

#include "audio/hal_input_capture.h"
#include "platform/workspace.h"
#include "system/injection/caret_context.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <qcoro/qcorotask.h>

class AppViewModel;
class AudioRecorder;
class QObject;
class QScreen;
class TextInjector;

// The services a dictation calls outside the controller, each behind a small
// interface so that the controller runs the same code over the real desktop
// and over test doubles. The defaults (made by `system()` of each) use the
// real recorder, paster, desktop and caret reader.

// The microphone recorder as a dictation uses it.
class DictationRecorder {
public:
    virtual ~DictationRecorder();
    // Fails with AudioRecorder::RecorderError::permissionDenied when access is refused.
    virtual QCoro::Task<> requestMicrophonePermission() = 0;
    virtual QCoro::Task<HALInputCapture::StartInfo> startRecording(std::optional<QString> preferredDeviceUID) = 0;
    // The finished 16 kHz mono WAV file.
    virtual QCoro::Task<QString> stopRecording() = 0;
    virtual bool isRecording() const = 0;
    // The capture's RMS level in dBFS (-120 when nothing runs).
    virtual float currentLevelDb() const = 0;
    // The recorder's silence rule for a finished file.
    virtual bool isSilent(const QString& path) const;
    // Tells `handler`, on the recorder's own threads, when a recording ends
    // before its stop (see HALInputCapture::Interruption); the next stop
    // still returns what was recorded. None: nobody. By default nothing is
    // ever told.
    virtual void setInterruptionHandler(HALInputCapture::InterruptionHandler handler);
    // The program is ending: closes the recording under way, or finds the
    // file the last stop gave back, and hands it over (see
    // AudioRecorder::endForTermination()). By default none.
    virtual std::optional<QString> endForTermination();

    // Over a new AudioRecorder of this system.
    static std::shared_ptr<DictationRecorder> system();
};

// The paster.
class DictationInjector {
public:
    virtual ~DictationInjector();
    // Pastes into the frontmost application; fails with
    // TextInjector::InjectionError (or TextInjector::Cancelled).
    virtual QCoro::Task<> inject(QString text, std::stop_token cancel) = 0;

    // Over a new TextInjector.
    static std::shared_ptr<DictationInjector> system();
};

// The running applications of the desktop.
class DesktopApplications {
public:
    virtual ~DesktopApplications();
    // The last answer, at once (the system's is
    // Workspace::frontmostApplication(), see there).
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    // The answer as of now, asked without holding up the caller's thread
    // (the system's asks on the workspace's worker); by default the last
    // answer. The controller asks so at each start and at the paste's focus
    // checks.
    virtual QCoro::Task<std::optional<RunningApplication>> askFrontmostApplication();
    virtual QString ownBundleIdentifier() const = 0;
    // Asks the window manager to bring the application's window to the front.
    virtual bool activate(const RunningApplication& application) = 0;
    // Brings one of this program's own windows to the front.
    virtual void activateSelf() = 0;
    // Calls `handler` on the receiver's thread (the main thread for the
    // system's) each time the answer changes, until the receiver is
    // destroyed.
    virtual void observeFrontmostChanges(QObject* receiver, std::function<void()> handler) = 0;

    // Over the X11 workspace.
    static std::shared_ptr<DesktopApplications> system();
};

// What the controller shows: the preview, the indicators and the follow-up
// panels. The views implement it; without views nothing is shown and the
// preview counts as hidden.
class DictationPresenter {
public:
    virtual ~DictationPresenter();
    virtual void showPreview(AppViewModel* viewModel, QScreen* screen);
    virtual void hidePreview();
    virtual bool isPreviewVisible() const;
    // Closes the preview at once and activates `target` (or the application
    // that was active before the preview opened), giving it time to come to
    // the front; true when one was asked to come and could be (false: none
    // to activate, or its window is gone).
    virtual QCoro::Task<bool> dismissPreviewAndRestoreFocus(std::optional<RunningApplication> target);
    virtual void showRecordingIndicator(AppViewModel* viewModel);
    virtual void hideRecordingIndicator();
    virtual void showPermissionsNeeded(AppViewModel* viewModel);
    // Shows the controller's dictationNotice() where the user looks.
    virtual void showDictationNotice(AppViewModel* viewModel);
    virtual void showWhatsNew();
    virtual void showReviewPrompt();
};

// The caret context of the focused text field, read on the worker pool with
// an overall deadline: a target that hangs yields none after `deadlineMs`.
QCoro::Task<std::optional<CaretContext>> captureCaretContext(int deadlineMs);
