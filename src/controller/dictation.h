#pragma once

#include "core/async.h"
#include "engines/transcription_engine.h"
#include "platform/workspace.h"
#include "system/hotkeys/dictation_overrides.h"
#include "system/injection/caret_context.h"

#include <QDateTime>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stop_token>

// One dictation, from the accepted start to its end: everything it fixed
// and found on its way, so that the pipeline hands its values to the paste
// through this object and nothing of one dictation can reach the next.
//
// The controller holds the current one (none between dictations); the
// pipeline and the paste are given theirs and ask the controller whether it
// is still the current one and not cancelled before they act. Main thread.
class Dictation {
public:
    // A pause of the media players that this dictation started; resumed
    // once, by whichever end of the dictation comes first.
    class MediaPause {
    public:
        using Call = std::function<void(quint64 dictation)>;

        // Pauses (once) and remembers how to resume.
        void pause(quint64 dictation, const Call& pause, Call resume);
        // Resumes what the pause paused; later calls do nothing.
        void release();
        bool isHeld() const { return static_cast<bool>(resume_); }

    private:
        quint64 dictation_ = 0;
        Call resume_;
    };

    // A dictation of the given number (0: a paste outside a recorded
    // dictation, as from the history) with the advanced shortcut's flags.
    explicit Dictation(quint64 number = 0, DictationOverrides overrides = {});
    Dictation(const Dictation&) = delete;
    Dictation& operator=(const Dictation&) = delete;

    quint64 number() const { return number_; }
    const DictationOverrides& overrides() const { return overrides_; }

    // ---- The start --------------------------------------------------------
    // True until the recorder has answered the start.
    bool starting = false;
    // The key went up while the recorder was still starting.
    bool stopRequestedDuringStart = false;
    // The application that receives the text, and the screen of the start.
    std::optional<RunningApplication> appBeforeRecording;
    QPointer<QScreen> recordingScreen;
    std::optional<QDateTime> recordingStartTime;
    // The microphone the recorder bound to (its name as the system gives it)
    // and the loudest level the level monitor read while recording, in dBFS
    // (none: never read).
    std::optional<QString> microphoneName;
    std::optional<double> loudestLevelDb;
    // The flow-log session this dictation opened (0: none).
    int logSession = 0;
    MediaPause media;
    // The front page's address, read beside the recording for a browser with
    // a site profile: asked for, what the read found (none: nothing), and
    // set once the read has ended. The correction step resolves with it.
    bool pageAddressRequested = false;
    std::optional<QUrl> pageAddress;
    async::Event pageAddressRead;

    // ---- What the pipeline fixed when it began ----------------------------
    QDateTime pipelineStart;
    bool translationWanted = false;
    bool previewWanted = false;
    // The recording's WAV file, once the recorder stopped.
    QString recordingPath;
    double recordingDuration = 0.0;
    double transcriptionDuration = 0.0;
    double processingDuration = 0.0;

    // ---- What the pipeline found, for the paste and the history -----------
    int pendingFillersStripped = 0;
    int pendingDupsStripped = 0;
    std::optional<QString> pendingITNLanguageCode;
    bool pendingRawLooksLikeFragment = false;
    std::optional<CaretContext> pendingCaretContext;
    std::optional<QString> pendingHistoryOriginalText;
    double pendingHistoryDuration = 0.0;
    std::optional<QString> pendingHistoryAudioFileName;

    // ---- Auto-correction --------------------------------------------------
    // The correction step has resolved this dictation's action (once, for
    // all its pieces) and run; a later paste of the same dictation, from the
    // preview after a failed paste, keeps the text as it is.
    bool autoCorrectionDone = false;

    // ---- Cancellation -------------------------------------------------------
    bool isCancelled() const { return cancelled_; }
    // Marks the dictation cancelled, stops its paste and wakes what waits on it.
    void cancel();
    std::stop_token stopToken() const { return stop_.get_token(); }
    // Set when the dictation is cancelled.
    async::Event& cancellation() { return cancellation_; }
    // Handed to the engine with the dictation's recording: the cancel stops
    // the transcription under way at its next step.
    const TranscriptionCancellation& transcriptionCancellation() const { return transcriptionCancellation_; }

private:
    quint64 number_;
    DictationOverrides overrides_;
    bool cancelled_ = false;
    std::stop_source stop_;
    async::Event cancellation_;
    TranscriptionCancellation transcriptionCancellation_;
};

// Whether `dictation` may no longer act (change the state, the text, the undo
// stack): it is none, cancelled, or no longer the `current` one.
inline bool isStaleDictation(const std::shared_ptr<Dictation>& dictation, const std::shared_ptr<Dictation>& current) {
    return !dictation || dictation->isCancelled() || dictation != current;
}
