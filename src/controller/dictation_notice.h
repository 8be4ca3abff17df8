#pragma once

#include "base/engine_types.h"
#include "base/talvo_error.h"
#include "engines/transcription_engine.h"

#include <QList>
#include <QString>

#include <optional>

// What the user is told where they look (the indicator panel) when a
// dictation fails or a start is refused: a title, why in plain words, what
// to do, where the recording was kept, and the ways out the panel offers as
// buttons. Technical detail (an engine's own message, a host name, a path)
// never goes into the texts: it stays in `detail`, which only the log gets.
struct DictationNotice {
    enum class Kind {
        failed,   // a dictation ended without its text
        refused,  // a start was refused: nothing was recorded
    };
    // The ways out, in the order the card shows them.
    enum class Action {
        downloadModel,  // the model download of the chosen engine
        chooseEngine,   // the engine page of the settings
        openSettings,   // the settings window
        showRecording,  // the kept recording in the file manager
    };

    Kind kind = Kind::failed;
    // The dictation it is about (0: none).
    quint64 dictation = 0;
    QString title;
    QString message;
    QString recovery;
    // The recording kept for the user, when one was kept.
    std::optional<QString> keptRecording;
    QList<Action> actions;
    // For the log only.
    QString detail;

    // The message, the sentence about the kept recording and the recovery,
    // as one text (the tray's tooltip and the published error carry it).
    QString fullText() const;

    // The label of an action's button, in the current language.
    static QString actionTitle(Action action);
    // The sentence that says where a kept recording is, without its path.
    static QString keptRecordingSentence();

    // A TalvoError the controller publishes for a dictation: its own
    // description and recovery, with the ways out its case has.
    static DictationNotice fromError(const TalvoError& error, std::optional<QString> keptRecording = std::nullopt);

    // The facts a transcription failure is told from.
    struct TranscriptionFailure {
        TranscriptionError error = TranscriptionError::timeout();
        EngineType engine = EngineType::fluidAudio;
        // Whether the engine's model is on this machine now.
        bool modelPresent = true;
        // The language no installed engine serves (its name), when that is the cause.
        std::optional<QString> unservedLanguage;
    };
    // A failed transcription in plain words: a missing model (and a
    // download that could not reach the network), an engine this machine
    // cannot run, memory, disk space, a time-out, a language no engine
    // serves, or a transcription that failed.
    static DictationNotice fromTranscriptionFailure(const TranscriptionFailure& failure,
                                                    std::optional<QString> keptRecording);
    // Speech was heard but the engine gave no words for it.
    static DictationNotice emptyTranscript(EngineType engine, std::optional<QString> keptRecording);
    // The recording holds nothing the microphone heard: which microphone
    // (its name, when known), the loudest level it reached as the recording
    // indicator draws it (dBFS; none: never read), and how to check it.
    static DictationNotice nothingHeard(const std::optional<QString>& microphone, std::optional<double> loudestLevelDb,
                                        std::optional<QString> keptRecording);
    // The share of the recording indicator's scale a level in dBFS fills,
    // in whole percent: 0 at -40 dBFS and below, rising three times as fast
    // as the capture's level scale (-40 to 15 dBFS), full from about -22.
    static int indicatorPercent(double levelDb);
    // A start refused while the previous dictation is `stateTitle`
    // ("Transcribing…"); the earlier dictation goes on.
    static DictationNotice refusedWhileBusy(const QString& stateTitle);
    // A start refused because no engine here serves the chosen language
    // (the language gap's words); the ways out lead to the engine choice.
    static DictationNotice refusedForLanguage(const QString& message, const QString& recovery);
    // A start refused because the chosen engine's model (`modelName`) is
    // not here; the ways out are its download and another engine.
    static DictationNotice refusedForMissingModel(const QString& modelName);
    // A start refused for what `error` says (no microphone, no sound
    // server), with its recovery and the ways out its case has.
    static DictationNotice refusedForError(const TalvoError& error);

    bool operator==(const DictationNotice& other) const = default;
};
