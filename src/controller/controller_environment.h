#pragma once

// What the dictation controller and its parts (the pipeline, the engine's
// life, the preview, the onboarding demo, the downloads) ask of the system,
// in one record that tests fill with what they replace. The parts include
// this header, not the controller's.

#include "base/engine_types.h"
#include "controller/dictation_services.h"
#include "platform/memory_pressure.h"
#include "platform/power_source.h"
#include "system/injection/caret_context.h"
#include "text/voice_command.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AudioInputDeviceStore;
class ChunkFallbackTranscriber;
class DebugLogger;
class EngineDownloadState;
class EngineModelService;
class EngineRuntimeAvailability;
class LanguageIdentifier;
class MLXLLMEngine;
class ParakeetModels;
class TextProcessingService;
class TranscriptionEngine;
class WhisperModelManager;

// How one warm-up of the foundation model went: it ran, the text service
// saw no need for it (a warm-up ran moments ago, or the model cannot be
// used), or it failed.
enum class WarmupOutcome { warmed, skipped, failed };

// What the controller asks of the system. `system()` gives the real
// desktop; tests replace what they need.
struct ControllerEnvironment {
    std::function<bool()> microphoneAuthorized;
    // Whether a sound server answers at all: without one a missing
    // microphone is the server's absence, not a missing device. None:
    // the server is taken to answer.
    std::function<bool()> soundServerReachable;
    // Calls the handler on the receiver's thread with each new answer of
    // microphoneAuthorized() (the sound server or its microphone came or
    // went) while the receiver lives; none: nobody is told.
    std::function<void(QObject* receiver, std::function<void(bool)> handler)> observeMicrophone;
    std::function<bool()> accessibilityTrusted;
    // Whether the selected engine's model is on this machine (none: the
    // controller's own test, isSelectedModelAvailable()).
    std::function<QCoro::Task<bool>()> selectedModelPresent;
    // Whether the on-device platform speech engine can serve dictation
    // (it then is the engine onboarding chooses).
    std::function<bool()> platformSpeechAvailable;
    // Makes sure the updater manager exists.
    std::function<void()> ensureUpdaterManager;
    // Asks the updater for its silent check; the launch asks once.
    std::function<void()> checkForUpdatesInBackground;

    std::shared_ptr<DictationRecorder> recorder;
    std::shared_ptr<DictationInjector> injector;
    std::shared_ptr<DesktopApplications> desktop;
    // The caret context of the focused field; none when unreadable.
    std::function<QCoro::Task<std::optional<CaretContext>>()> readCaretContext;
    // Pauses the playing media players for a dictation (its number), and
    // resumes what that pause paused; each dictation resumes its own
    // pause exactly once. None: the shared media pauser.
    std::function<void(quint64 dictation)> pauseMedia;
    std::function<void(quint64 dictation)> resumeMedia;
    // Makes the input-device store the controller keeps (the device the
    // recording runs on, the fallback notice); none: no store.
    std::function<std::unique_ptr<AudioInputDeviceStore>()> makeInputDeviceStore;
    // Builds an engine; none means the controller's engine factory.
    std::function<std::shared_ptr<TranscriptionEngine>(EngineType, std::optional<QString>)> createEngine;
    // The speech runtimes the controller's engine factory asks (the
    // Parakeet runtime also loads a downloaded model); none: this
    // system's.
    std::shared_ptr<const EngineRuntimeAvailability> engineRuntimes;
    // Builds a Parakeet engine over models a download already loaded;
    // none means the controller's engine factory.
    std::function<std::shared_ptr<TranscriptionEngine>(std::shared_ptr<ParakeetModels>)> createPreloadedParakeetEngine;
    // The resident Whisper fallback for Parakeet engines; none means a
    // Whisper fallback of the variant "base" where this system has a
    // Whisper runtime, and no fallback otherwise.
    std::function<std::shared_ptr<ChunkFallbackTranscriber>()> makeResidentFallback;
    // Whether the Parakeet model is complete on disk.
    std::function<QCoro::Task<bool>()> parakeetModelDownloaded;
    // The dominant language of a text (a language code), none when
    // unsure; none here means the platform's language identifier.
    std::function<std::optional<QString>(const QString&)> dominantLanguage;
    // The time limit of the wait for an engine swap, in seconds.
    double engineSwapTimeout = 30.0;
    // Deadline of the caret read, in milliseconds.
    int caretReadDeadlineMs = 600;
    // Plays a feedback sound by name ("Basso", "Pop", "Morse"); none: the
    // shared system sound player. Called only while sound feedback is on.
    std::function<void(const QString& name)> playSound;
    // The address of a browser's front page (by its identifier), none
    // when it cannot be read; none here: BrowserURLDetector on the worker
    // pool, given up after browserAddressDeadlineMs.
    std::function<QCoro::Task<std::optional<QUrl>>(QString bundleID)> readBrowserAddress;
    int browserAddressDeadlineMs = 2000;
    // How long after a failed history save the controller tries again
    // (and again, as long as it fails), in milliseconds.
    int historySaveRetryMs = 60000;
    // How long a start-up without a microphone waits for the sound
    // server to answer before the trouble is told, in milliseconds (the
    // connection is still being made for a moment after the start).
    int microphoneGraceMs = 2500;

    // Runs at the end of every successful engine initialisation, with the
    // engine just loaded: the development tools' hooks (the replay of a
    // folder of recordings), which may end the process. None: nothing.
    std::function<QCoro::Task<>(std::shared_ptr<TranscriptionEngine>)> engineInitialized;

    // The clock of the residency loops: the time now, and a wait of the
    // given length; none: the wall clock and a timer. Tests drive both.
    std::function<QDateTime()> now;
    std::function<QCoro::Task<>(std::chrono::milliseconds)> sleep;
    // The memory-pressure source; none: the kernel's
    // (MemoryPressureSource::system()), where it has one.
    std::function<std::unique_ptr<MemoryPressureSource>()> makeMemoryPressureSource;
    // The power supply now; none: the shared power-source monitor.
    std::function<PowerSourceReading()> powerSource;
    // Whether the on-device foundation model can be warmed, and one
    // warm-up of it (the reason, forced or not, the transcription
    // context and the target language); none: the text service's
    // availability and warm-up (a warm-up it skips is `skipped`).
    std::function<bool()> foundationModelAvailable;
    std::function<QCoro::Task<WarmupOutcome>(QString reason, bool force, std::optional<QString> context,
                                             QString targetLanguage)>
        prewarmFoundationModel;
    // Whether the local language model is loaded, and its unload; none:
    // the local model engine's (localModel below).
    std::function<bool()> localModelLoaded;
    std::function<QCoro::Task<>()> unloadLocalModel;
    // The Whisper model manager whose downloads the controller follows;
    // none: WhisperModelManager::shared(). Either must outlive the
    // controller.
    WhisperModelManager* whisperModels = nullptr;
    // The record of the engines' model downloads that the settings and
    // the onboarding run (the Parakeet model's, with its manager); none:
    // EngineDownloadState::shared(). Either must outlive the controller.
    EngineDownloadState* engineDownloads = nullptr;
    // Where the speech models are downloaded, cancelled and recorded;
    // none: the service over the engine settings and the two above.
    EngineModelService* engineModels = nullptr;
    // The local Gemma engine: its downloads are followed, a profile that
    // needs it loads it at the recording start, the residency frees it;
    // none: MLXLLMEngine::shared(). Either must outlive the controller.
    MLXLLMEngine* localModel = nullptr;
    // The text service that proofreads and rewrites a dictation's text;
    // none: TextProcessingService::shared(). Either must outlive the
    // controller.
    TextProcessingService* textProcessing = nullptr;
    // One translation of a dictation's text: the text, its language (none:
    // told from the text) and the target; throws TranslationError. None:
    // TranslationService::shared().
    std::function<QCoro::Task<QString>(QString text, std::optional<QString> source, QString target)> translate;
    // The language recognition of auto-translation, of a profile's
    // translation and of the dictation's language check; none: the
    // platform's (LanguageIdentifier::shared()).
    std::shared_ptr<const LanguageIdentifier> languageIdentifier;
    // The flow log of the dictations; none: DebugLogger::shared(). Either
    // must outlive the controller.
    DebugLogger* logger = nullptr;
    // The voice commands a dictation's text obeys, as they are now; none:
    // the shared registry's (VoiceCommandRegistry::shared()).
    std::function<QList<ActiveVoiceCommand>()> activeVoiceCommands;

    static ControllerEnvironment system();
};
