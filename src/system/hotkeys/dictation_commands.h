#pragma once

#include "base/app_state.h"
#include "system/hotkeys/dictation_overrides.h"

#include <QMetaObject>
#include <QObject>

#include <functional>

#include <qcoro/qcorotask.h>

// What the global hotkeys ask of the dictation controller. The controller
// implements it; the hotkey manager holds it weakly through object() and does
// nothing once that object is gone. Every call is made on the main thread.
class DictationCommands {
public:
    virtual ~DictationCommands() = default;

    // The object whose lifetime is the controller's (the controller itself).
    virtual QObject* object() = 0;

    virtual AppState state() const = 0;
    // Calls `handler` after every change of state() while `context` lives.
    virtual QMetaObject::Connection observeState(QObject* context, std::function<void(const AppState&)> handler) = 0;

    // Starts a dictation from idle; refuses in any other state.
    virtual QCoro::Task<> startRecording(DictationOverrides overrides) = 0;
    // Acts only while recording: stops and transcribes.
    virtual void stopRecordingAndTranscribe() = 0;
    // recording → stop and transcribe; idle → start; otherwise ignored.
    virtual QCoro::Task<> toggleRecording(DictationOverrides overrides) = 0;
    // Acts only while recording: drops the recording.
    virtual QCoro::Task<> cancelRecording() = 0;
    // Acts only while transcribing or injecting: abandons the processing.
    virtual void cancelProcessing() = 0;
    // Pastes the last injected text again when idle.
    virtual QCoro::Task<> repasteLastTranscription() = 0;
};
