/*
 * Carries one dictation from the stop of the recorder to the paste or the preview, as a chain of
 * coroutines over a shared Dictation. run drives it: stop, silence check, engine choice,
 * transcription, language check, then finish, which cleans, composes, archives and delivers the
 * text. The controller can go away or the dictation go stale during any wait, so waits are guarded
 * by a QPointer and staleness is checked again before shared state is published. Each ending
 * closes the session through endDictation, and a recording is either kept for the user or disposed
 * of, never both. Failures travel as exceptions to run, which hands them to endWithError.
 */
#include "controller/dictation_pipeline.h"
#include "platform/settings_keys.h"

#include "audio/audio_input_device_store.h"
#include "audio/audio_recorder.h"
#include "controller/app_view_model.h"
#include "controller/published_state.h"
#include "controller/app_view_model_p.h"
#include "controller/dictation_guard.h"
#include "controller/engine_lifecycle.h"
#include "controller/follow_up_prompts.h"
#include "controller/recording_level_monitor.h"
#include "core/console.h"
#include "core/l10n.h"
#include "engines/apple_speech_engine.h"
#include "engines/chunk_fallback_transcriber.h"
#include "platform/language_identifier.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "profiles/rule_action.h"
#include "settings/engine_settings_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <vector>

using namespace controller_detail;

namespace {

// Keeps whole transcripts out of the flow log: a line carries at most the first 100 characters, in
// quotes.
QString quoted100(const QString& text) { return QLatin1Char('"') + prefixCharacters(text, 100) + QLatin1Char('"'); }

}  // namespace

// The logger is dereferenced here, so the controller's environment must hold one before the
// pipeline is built. The correction part gets the same controller and environment, so both work on
// the same state.
DictationPipeline::DictationPipeline(AppViewModel& controller, PublishedState& published)
    : vm_(controller),
      published_(published),
      logger_(*controller.environment_.logger),
      correction_(controller, controller.environment_) {}

DebugLogger& DictationPipeline::logger() const { return logger_; }

// The source is the caller's and is passed on unchanged; taken in here, it would point at this
// helper for every line.
void DictationPipeline::flowLog(const QString& message, const LogSource& source) const {
    logger().log(message, source);
}

void DictationPipeline::flowLogTimed(const QString& message, const QDateTime& since, const LogSource& source) const {
    logger().logTimed(message, since, source);
}

// Read anew at each call and not fixed in open, so a change of the setting during a dictation
// reaches the steps that have not run yet. The value "auto" stands for no fixed language.
QString DictationPipeline::selectedLanguage() const {
    return rawValue(vm_.engineSettingsManager().selectedTranscriptionLanguage());
}

// ---- The road ---------------------------------------------------------------

QCoro::Task<> DictationPipeline::run(std::shared_ptr<Dictation> d) {
    // Watches the controller across the waits. Each step makes its own, since a coroutine that
    // resumes after the controller is gone must not touch vm_.
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    open(*d);
    // Stays empty when the recorder's stop already failed. Once set, it lets the error ending
    // speak of the engine this dictation really used, even if the active profile has changed
    // since.
    std::optional<EngineChoice> chosen;
    // A co_await is not allowed inside a catch handler, and endWithError is a coroutine. The
    // exception is therefore stored here and dealt with after the try block.
    std::exception_ptr failure;
    try {
        const QString audio = co_await guarded(alive, stopRecorder(d));
        bool silent = false;
        try {
            silent = vm_.environment_.recorder->isSilent(audio);
        } catch (...) {
            // A recording whose level cannot be checked is treated as speech. Treating it as
            // silent would dispose of what the user said without trying to transcribe it.
            silent = false;
        }
        if (silent) {
            endSilent(d);
            co_return;
        }

        const EngineChoice choice = chooseEngine();
        chosen = choice;
        std::optional<TranscriptionResult> result =
            co_await guarded(alive, transcribeWithResidentFallback(d, choice, audio));
        // Empty both when the fallback did not apply and when it failed or gave no text. The
        // regular engine then starts from the same audio file, so nothing of the recording is lost
        // by the attempt.
        if (!result) {
            const std::shared_ptr<TranscriptionEngine> engine = co_await guarded(alive, readyEngine(d, choice));
            result = co_await guarded(alive, transcribe(d, engine, audio));
        }

        // Transcription can take long, and a cancel may have come meanwhile. Leaving here avoids a
        // second pass for the language and any change to the texts.
        if (vm_.isStale(d)) {
            abort(d, QStringLiteral("[ABORT] Pipeline cancelled after transcription, skipping post-processing"), false,
                  LogSource::current());
            co_return;
        }
        // Logs what the engine reported; an engine that names no language shows as "unknown", and
        // checkLanguage then relies on the text itself.
        flowLog(QStringLiteral("[4/7] Validating language (detected: %1)...")
                    .arg(result->language.value_or(QStringLiteral("unknown"))));
        const QDateTime languageStart = QDateTime::currentDateTime();
        const TranscriptionResult validated = co_await guarded(alive, checkLanguage(*result, audio));
        flowLogTimed(QStringLiteral("[4/7] Language validation done"), languageStart);
        // Inside the try block, so a failure while composing or delivering also reaches
        // endWithError, not only one from the engine.
        co_await finish(d, validated);
    } catch (const DictationAbandoned&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // `alive` is tested first because endWithError works on vm_ from its start. On the normal road
    // `failure` is null and nothing happens here.
    if (failure && alive) co_await endWithError(d, failure, chosen.value_or(chooseEngine()));
}

void DictationPipeline::open(Dictation& d) {
    // The start for the total time in the session summary and in the exit lines, so it is taken
    // before any other work.
    d.pipelineStart = QDateTime::currentDateTime();
    flowLog(QStringLiteral(">>> stopRecordingAndTranscribe ENTER (state: %1)").arg(published_.state().description()));
    logger().logProcessingStep(ProcessingStep::transcribing);
    flowLog(QStringLiteral("State -> .transcribing"));

    vm_.levelMonitor().stop();
    vm_.cancelRecordingTimeout();
    // The undo stack holds this dictation's steps only: what an earlier one
    // left when it was cancelled or aborted is neither undone into this
    // text nor listed in its transcript line.
    vm_.setTransformationStack({});
    // Measured before the recorder is told to stop, so the time the stop takes is not counted. A
    // dictation without a start time gets 0.
    d.recordingDuration = d.recordingStartTime ? secondsSince(*d.recordingStartTime) : 0.0;
    // What this dictation wants, fixed now.
    const DictationOverrides& overrides = d.overrides();
    // The dictation's own override wins over the stored setting, also when it says no: an override
    // of false with autoTranslateEnabled on gives false. Later steps read the field, so a setting
    // changed halfway has no effect on it.
    d.translationWanted = overrides.translation.value_or(boolSetting(QStringLiteral("autoTranslateEnabled"), false));
    const bool skipPreview = boolSetting(QStringLiteral("skipPreviewEnabled"), true);
    // The override speaks of reviewing while the setting speaks of skipping, hence the negation.
    // With neither set, skipPreview is true and the text is pasted directly.
    d.previewWanted = overrides.review ? *overrides.review : !skipPreview;

    if (boolSetting(SettingsKeys::debugLoggingEnabled, false)) {
        // Names the engine that is loaded when there is one, else the one the settings would give.
        // A pinned engine is chosen only later and is not reflected here.
        const QString engine = vm_.engine().transcriptionEngine() ? vm_.engine().transcriptionEngine()->displayName()
                                                        : engineName(vm_.engineSettingsManager().effectiveEngine());
        logger().logSessionConfig(
            engine, d.translationWanted,
            overrides.correction.value_or(boolSetting(SettingsKeys::autoCorrectEnabled, true)),
            AppViewModel::correctsBeforeInjection(overrides) ? QStringLiteral("beforeInjection")
                                                             : QStringLiteral("beforePreview"),
            vm_.targetLanguage(), !d.previewWanted, std::nullopt, vm_.soundFeedbackEnabled());
    }
}

// [1/7] The recorder stops; the media this dictation paused plays again.
QCoro::Task<QString> DictationPipeline::stopRecorder(std::shared_ptr<Dictation> d) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    flowLog(QStringLiteral("[1/7] Stopping audio recorder..."));
    const QDateTime stopStart = QDateTime::currentDateTime();
    // A shared pointer of its own keeps the recorder alive in the coroutine frame while the stop
    // is awaited, even if the environment lets go of it.
    const std::shared_ptr<DictationRecorder> recorder = vm_.environment_.recorder;
    const QString audio = co_await guarded(alive, recorder->stopRecording());
    // Set at once, because every later ending finds the file through it, to dispose of it or to
    // keep it. If the stop throws, the path is not set here.
    d->recordingPath = audio;
    vm_.setLastRecordingURL(audio);
    // No device runs for this dictation any more (unless a newer one has
    // started its own meanwhile).
    if (vm_.audioInputDeviceStore() && !vm_.isSuperseded(d)) vm_.audioInputDeviceStore()->clearRunningDevice();
    flowLogTimed(QStringLiteral("[1/7] Audio recorder stopped"), stopStart);
    // The sound is for the dictation the user is still following; a stale one stops quietly. The
    // release below is not tied to this test, so paused media is let go in both cases.
    if (!vm_.isStale(d)) vm_.play(QStringLiteral("Pop"));
    d->media.release();
    co_return audio;
}

// [2/7] The engine the profile pins, when its model is ready; else the
// global one.
DictationPipeline::EngineChoice DictationPipeline::chooseEngine() const {
    // `pinned` and `variant` are set together or not at all, and `type` always has a value.
    // Callers can therefore use `pinned` to tell a profile's engine from the global one.
    EngineChoice choice;
    const std::optional<AppRewriteRule>& profile = vm_.activeProfile();
    if (profile && profile->transcriptionEngineOverride) {
        // Readiness is asked for the engine together with its model variant. A pin that is not
        // ready is logged and ignored, since waiting for its download would hold up this
        // dictation.
        if (vm_.isPinnedModelReady(profile->transcriptionEngineOverride, profile->transcriptionModelOverride)) {
            choice.pinned = profile->transcriptionEngineOverride;
            choice.variant = profile->transcriptionModelOverride;
        } else {
            flowLog(QString::fromUtf8(
                "[2/7] Profile-pinned engine not ready — falling back to global engine for this dictation"));
        }
    }
    // With a ready pin, `type` equals `pinned`; without one it is the effective engine at this
    // moment.
    choice.type = choice.pinned.value_or(vm_.engineSettingsManager().effectiveEngine());
    return choice;
}

// [2/7] and [3/7] by the resident Whisper fallback while a cold Parakeet
// engine reloads; none when the fallback does not apply or gave nothing.
QCoro::Task<std::optional<TranscriptionResult>> DictationPipeline::transcribeWithResidentFallback(
    std::shared_ptr<Dictation> d, EngineChoice choice, QString audio) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    // An engine object can exist while its model is unloaded, for instance during an idle reload,
    // so both have to be checked.
    const bool loaded = vm_.engine().transcriptionEngine() && vm_.engine().transcriptionEngine()->isModelLoaded();
    // The first four conditions must all hold: no pin, a resident fallback, Parakeet chosen, and
    // nothing loaded. Then non-blocking stop is enough by itself; with it off, the Whisper
    // fallback setting counts, but only while the pending swap is an idle reload. With both
    // settings off the regular engine is awaited.
    const bool useResident =
        !choice.pinned && vm_.engine().residentFallback() && choice.type == EngineType::fluidAudio && !loaded &&
        (boolSetting(SettingsKeys::nonBlockingStopEnabled, true) ||
         (boolSetting(SettingsKeys::whisperFallbackEnabled, true) && vm_.engine().pendingSwapIsIdleReload()));
    if (!useResident) co_return std::nullopt;

    // "auto" and an empty setting both become no language; any other value is passed to the
    // fallback as it is.
    const QString selected = selectedLanguage();
    const std::optional<QString> language =
        selected == QLatin1String("auto") || selected.isEmpty() ? std::nullopt : std::optional<QString>(selected);
    flowLog(QString::fromUtf8("[2/7] Parakeet cold (idle reload in flight) — transcribing with resident "
                              "fallback (lang=%1)")
                .arg(language.value_or(QStringLiteral("auto"))));
    const QDateTime fallbackStart = QDateTime::currentDateTime();
    std::optional<QString> text;
    try {
        // Held in a local so that the transcriber outlives the wait even if the lifecycle drops it
        // meanwhile.
        const std::shared_ptr<ChunkFallbackTranscriber> fallback = vm_.engine().residentFallback();
        text = co_await fallback->transcribeFile(audio, language);
    } catch (...) {
        // A failure of the fallback is not a failure of the dictation: it ends like an empty text,
        // and the regular engine gets its turn.
        text.reset();
    }
    // The wait above has no guard of its own, so the controller is checked by hand before anything
    // else is used.
    if (!alive) co_return std::nullopt;
    if (!text || text->trimmed().isEmpty()) {
        flowLog(QString::fromUtf8("[2/7] Resident fallback empty — falling back to Parakeet (will await reload)"));
        co_return std::nullopt;
    }
    // Written only once there is text. On the other road transcribe sets it, so the summary counts
    // the pass that gave the result.
    d->transcriptionDuration = secondsSince(fallbackStart);
    flowLog(QStringLiteral("[3/7] Resident fallback transcription done in %1s: %2")
                .arg(QString::asprintf("%.2f", d->transcriptionDuration), quoted100(*text)));
    TranscriptionResult result;
    result.text = *text;
    // The language asked for, not one detected. With a fixed language, checkLanguage finds it
    // equal to the selected one and makes no second pass.
    result.language = language;
    result.audioDuration = d->recordingDuration;
    result.processingTime = d->transcriptionDuration;
    result.modelLoadTime = 0.0;
    // Tells later steps that Whisper wrote this text although Parakeet is the chosen engine;
    // cleanUp compares it with the current engine to judge the casing.
    result.engineType = EngineType::whisperKit;
    co_return result;
}

// [2/7] A pending swap or reload is awaited (for at most the swap limit),
// then the engine is initialised, whatever state it is in.
QCoro::Task<std::shared_ptr<TranscriptionEngine>> DictationPipeline::readyEngine(std::shared_ptr<Dictation> d,
                                                                                 EngineChoice choice) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    const bool loaded = vm_.engine().transcriptionEngine() && vm_.engine().transcriptionEngine()->isModelLoaded();
    // Any one of the three means a wait for the user, so the step is shown as warming up. A loaded
    // engine with no swap pending goes straight to the initialisation below.
    if (!vm_.engine().transcriptionEngine() || vm_.engine().pendingEngineSwap() || !loaded) {
        // Only the current dictation may change the published step; the log line after it is
        // written for a stale one too.
        if (!vm_.isStale(d)) published_.setProcessingStep(ProcessingStep::warmingUp);
        logger().logProcessingStep(ProcessingStep::warmingUp);
        if (vm_.engine().pendingEngineSwap()) {
            const double limit = vm_.environment_.engineSwapTimeout;
            flowLog(QStringLiteral("[2/7] Awaiting engine swap/reload (timeout %1s)...")
                        .arg(QString::number(limit, 'g', 6)));
            // Held locally because the pending swap may be replaced during the wait. The cancel
            // and the forgetting below must concern the task that was awaited, not a newer one.
            const std::shared_ptr<PendingTask> swap = vm_.engine().pendingEngineSwap();
            // A cancel of this dictation ends the wait as a time-out would.
            const bool ended = co_await guarded(alive, AppViewModel::awaitWithTimeout(swap, limit, &d->cancellation()));
            if (!ended) {
                // Reached after the time limit and also after a cancel of the dictation, since
                // both end the wait the same way.
                flowLog(QString::fromUtf8("[2/7] Reload await timed out — cancelling wedged swap, "
                                          "continuing with a fresh load"));
                swap->cancel();
                // Past the limit the load is wedged: the fresh load goes
                // without it. A cancelled dictation leaves it to finish.
                if (!d->isCancelled()) vm_.engine().abandonRunningEngineInitialisation();
                published_.setModelWarmingUp(false);
            }
            // Done whether the swap finished or not, so that a later dictation does not wait for
            // this same task again.
            vm_.engine().forgetEngineSwap(swap);
        }
    }
    flowLog(QStringLiteral("[2/7] Initializing transcription engine..."));
    const QDateTime initStart = QDateTime::currentDateTime();
    // Receives the pin and variant from chooseEngine; both are empty for the global engine. It
    // runs even after a swap that ended well, so the choice of this dictation is what gets
    // initialised.
    co_await guarded(alive, vm_.engine().initializeTranscriptionEngine(choice.pinned, choice.variant));
    flowLogTimed(QStringLiteral("[2/7] Engine initialized"), initStart);
    // Initialisation may return without an engine. Thrown as modelNotLoaded, this makes
    // endWithError ask whether the model is on the machine, and so choose between a download and a
    // load message.
    if (!vm_.engine().transcriptionEngine()) throw TranscriptionErrorException(TranscriptionError::modelNotLoaded());
    // Takes back the warming-up step; the progress reports in transcribe are dropped unless the
    // step is transcribing.
    if (!vm_.isStale(d)) published_.setProcessingStep(ProcessingStep::transcribing);
    logger().logProcessingStep(ProcessingStep::transcribing);
    // A copy: QCoro moves from a non-const lvalue given to co_return.
    const std::shared_ptr<TranscriptionEngine> engine = vm_.engine().transcriptionEngine();
    co_return engine;
}

// [3/7]
QCoro::Task<TranscriptionResult> DictationPipeline::transcribe(std::shared_ptr<Dictation> d,
                                                               std::shared_ptr<TranscriptionEngine> engine,
                                                               QString audio) {
    // `engine` is a shared pointer by value, so a swap of the current engine during the
    // transcription does not destroy the one at work.
    const QString name = engine->displayName();
    const EngineType type = engine->engineType();
    flowLog(QStringLiteral("[3/7] Starting transcription with %1 (%2)").arg(name, rawValue(type)));
    const QDateTime transcribeStart = QDateTime::currentDateTime();
    Console::printLine(QStringLiteral("[DEBUG] Transcription: Using engine %1 (%2)").arg(name, rawValue(type)));
    // How far a long transcription has come, published while this
    // dictation is the current one and still transcribing.
    if (!vm_.isStale(d)) published_.setTranscriptionProgress(std::nullopt);
    TranscriptionOptions options;
    // The dictation's own token goes to the engine, so a cancel can reach a transcription that is
    // already running.
    options.cancellation = d->transcriptionCancellation();
    // The report may outlive both the dictation and the controller. It therefore holds the
    // dictation weakly, so as not to prolong it, and reaches the raw host pointer only after
    // `alive` was tested.
    options.progress = ProgressReport([alive = QPointer<QObject>(static_cast<QObject*>(&vm_)), host = &vm_,
                                       weak = std::weak_ptr<Dictation>(d)](double fraction) {
        // The tests stop at the first that fails, which keeps `host` untouched when `alive` is
        // null. The state and step tests drop late reports: one that arrives during translation
        // would otherwise move the progress again.
        const std::shared_ptr<Dictation> dictation = weak.lock();
        if (!alive || !dictation || host->isStale(dictation) || host->state() != AppState::transcribing ||
            host->processingStep() != ProcessingStep::transcribing)
            return;
        host->setTranscriptionProgress(fraction);
    });
    const TranscriptionResult result = co_await engine->transcribe(audio, std::move(options));
    // Wall time as the user waited for it, measured here; result.processingTime is the engine's
    // own figure and can differ.
    d->transcriptionDuration = secondsSince(transcribeStart);
    flowLogTimed(QStringLiteral("[3/7] Transcription complete"), transcribeStart);
    flowLog(QStringLiteral("[3/7] Raw text: ") + quoted100(result.text));
    Console::printLine(QStringLiteral("[DEBUG] Transcription: Completed by %1 in %2s")
                           .arg(engineName(result.engineType), QString::asprintf("%.2f", result.processingTime)));
    co_return result;
}

// [4/7] A Whisper transcript in another language than the selected one is
// made once more with the selected language forced for that call (the
// user's setting is never written). A failed retry keeps the first text.
QCoro::Task<TranscriptionResult> DictationPipeline::checkLanguage(TranscriptionResult result, QString audio) {
    const QString expected = selectedLanguage();
    // Read for the log line only; the check itself uses `expected`.
    const std::optional<QString> stored = defaults().stringForKey(SettingsKeys::selectedTranscriptionLanguage);
    Console::printLine(QStringLiteral("[DEBUG] Language validation: selectedLanguage=%1, UserDefaults=%2")
                           .arg(expected, stored.value_or(QStringLiteral("nil"))));
    // With "auto" there is nothing to compare. Texts below 10 UTF-16 units are left alone, as so
    // little text is a weak basis for judging a language: "Bonjour" has 7 and passes unchanged.
    if (expected == QLatin1String("auto") || result.text.size() < 10) co_return result;
    // An identifier set in the environment takes precedence over the built-in one. No dominant
    // language means no judgement, and the result goes through as it came.
    const std::optional<QString> dominant = vm_.environment_.dominantLanguage
                                                ? vm_.environment_.dominantLanguage(result.text)
                                                : vm_.environment_.languageIdentifier->identify(result.text).dominantLanguage;
    if (!dominant) co_return result;
    // The engine's own language goes before the one read from the text. If the engine says "fr",
    // the text looks like "en" and "fr" is selected, the two match and no second pass is made.
    const QString detected = result.language.value_or(*dominant);
    if (detected == expected) {
        result.language = detected;
        co_return result;
    }
    Console::printLine(QStringLiteral("[DEBUG] Language mismatch: expected %1, detected %2").arg(expected, detected));
    // Only a Whisper result is tried again. Others keep their text and just carry the detected
    // language on, so the later steps work with what was really spoken.
    if (result.engineType != EngineType::whisperKit || !vm_.engine().transcriptionEngine()) {
        result.language = detected;
        co_return result;
    }
    TranscriptionOptions forced;
    // Applies to this one call through its options; the stored language setting stays as the user
    // left it.
    forced.forcedLanguage = expected;
    // The first pass's progress says nothing of the second.
    published_.setTranscriptionProgress(std::nullopt);
    try {
        const std::shared_ptr<TranscriptionEngine> engine = vm_.engine().transcriptionEngine();
        const TranscriptionResult second = co_await engine->transcribe(audio, forced);
        Console::printPrivateLine(QStringLiteral("[DEBUG] Language retry completed (forced %1): %2...")
                                      .arg(expected, prefixCharacters(second.text, 30)));
        // Text, confidence and audio length come from the second pass, the load time from the
        // first. Processing times are added, as the user waited for both: 1.5 s and 1.0 s give 2.5
        // s.
        TranscriptionResult merged;
        merged.text = second.text;
        merged.confidence = second.confidence;
        merged.language = expected;
        merged.audioDuration = second.audioDuration;
        merged.processingTime = result.processingTime + second.processingTime;
        merged.modelLoadTime = result.modelLoadTime;
        merged.engineType = second.engineType;
        co_return merged;
    } catch (...) {
        // Any exception of the second pass ends here and is logged. It must not reach run, which
        // would turn a usable first transcript into a failed dictation.
        Console::printLine(QStringLiteral("[ERROR] Language retry failed: ") +
                           describeFailure(std::current_exception(), kUnknownFailure));
    }
    // Reached only after a failed second pass: the first text stays, labelled with the language it
    // was found to be in.
    result.language = detected;
    co_return result;
}

// [4.5/7] to [7/7]: from the validated transcript to the hand-off.
QCoro::Task<> DictationPipeline::finish(std::shared_ptr<Dictation> d, TranscriptionResult result) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    // Text made only of white space counts as no words. Such a result comes from an engine that
    // returned normally; one that throws emptyAudio ends in endWithError with the same notice.
    if (result.text.trimmed().isEmpty()) {
        // The recording was not silent, yet the engine found no words in it:
        // what was said is kept as after a failed transcription, and the
        // user is told where.
        const bool stale = vm_.isStale(d);
        // A stale dictation keeps nothing, since its user has already moved on or cancelled.
        const std::optional<QString> kept = stale ? std::nullopt : keepRecording(d->recordingPath);
        flowLog(QStringLiteral("[ABORT] No words in audio that is not silent (%1)")
                    .arg(kept ? QStringLiteral("recording kept") : QStringLiteral("recording not kept")));
        vm_.endDictation(d, false);
        // The order and the condition matter: keepRecording may return the original path when the
        // file could not be moved, and disposing of it then would delete what the notice points
        // to.
        if (!kept) disposeOfRecording(d->recordingPath);
        if (stale) co_return;
        endUntranscribed(d, wordlessNotice(*d, result.engineType, kept));
        co_return;
    }
    // Runs before the caret is read because it needs only the transcript. It also stores on the
    // dictation what the paste will need later.
    const CleanText clean = cleanUp(*d, result);
    co_await guarded(alive, readCaretContext(d));
    if (vm_.isStale(d)) {
        // Cancelled before anything of this dictation was kept.
        abort(d, QStringLiteral("[ABORT] Pipeline cancelled before injection/preview, bailing out"), false,
              LogSource::current());
        co_return;
    }
    // Placed after the staleness check, since it changes the shown text and may import the audio
    // into the history.
    keepForHistory(*d, clean.text);

    // Starts here, so clean-up and the caret reading are not part of the processing time;
    // translation, correction and casing are.
    const QDateTime processingStart = QDateTime::currentDateTime();
    QCoro::Task<std::optional<Draft>> composing = compose(d, clean);
    const std::optional<Draft> composed = co_await guarded(alive, std::move(composing));
    if (!composed) co_return;
    const QString finalText = composed->text;
    d->processingDuration = secondsSince(processingStart);

    // Publication.
    std::optional<QVariantMap> diagnostics;
    // Taken before the staleness check because it is a wait too. Composing and this call may both
    // have let a cancel in since the last check.
    if (vm_.engine().transcriptionEngine()) {
        const std::shared_ptr<TranscriptionEngine> engine = vm_.engine().transcriptionEngine();
        diagnostics = co_await guarded(alive, engine->takeDiagnostics());
    }
    if (vm_.isStale(d)) {
        abort(d, QStringLiteral("[ABORT] Pipeline cancelled before injection/preview, bailing out"), false,
              LogSource::current());
        co_return;
    }
    // Replaces the cleaned text that keepForHistory showed in the meantime.
    vm_.setTranscription(finalText);
    // Raw and final text are archived together, before delivery, so the record exists whichever
    // way the text is then handed over.
    archiveRecording(d->recordingPath, clean.raw, finalText, rawValue(result.engineType), result.language,
                     result.audioDuration, diagnostics);
    // Set before deliver, which leads into the paste or the preview; set after it, the raw text
    // would come too late for them.
    d->pendingHistoryOriginalText = clean.raw;
    co_await deliver(d, finalText);
}

// The language of the text, fillers and stutters, and what the paste will
// need of the raw text.
DictationPipeline::CleanText DictationPipeline::cleanUp(Dictation& d, const TranscriptionResult& result) const {
    // `raw` is kept untouched beside the cleaned text: the fragment test, the archive and the
    // history all want the words as the engine gave them.
    CleanText clean;
    clean.raw = result.text;
    const QString selected = selectedLanguage();
    const TextCleanup::DominantLanguage& dominant = vm_.environment_.dominantLanguage;
    // Two questions with the same inputs: the language for the text steps and the one for writing
    // numbers. They are worked out separately and need not agree.
    clean.language = TextCleanup::textLanguage(result.language, selected, clean.raw, dominant);
    d.pendingITNLanguageCode = TextCleanup::numberLanguage(result.language, selected, clean.raw, dominant);
    DeliveryChain::Settings settings;
    settings.language = clean.language;
    DeliveryChain::Observer observer;
    observer.report = [this](DeliveryChain::Step, const QString& line) { flowLog(line); };
    // Captures the dictation by reference, which holds because apply returns its outcome before
    // this function ends. The counts are handed to the correction later.
    observer.finished = [&d](const DeliveryChain::Outcome& outcome) {
        d.pendingFillersStripped = int(outcome.removedFillers.size());
        d.pendingDupsStripped = int(outcome.removedDuplicates.size());
    };
    // The same stage is given as first and last, so only the clean-up runs here; compose runs the
    // stage before the preview in the same manner.
    clean.text = DeliveryChain::apply({clean.raw, std::nullopt}, settings, DeliveryChain::Stage::cleanUp,
                                      DeliveryChain::Stage::cleanUp, observer)
                     .text;
    // A transcript of the current engine carries casing only when that
    // engine writes it; the resident fallback (Whisper) always does.
    const std::shared_ptr<TranscriptionEngine>& engine = vm_.engine().transcriptionEngine();
    // False only when the current engine made this text and writes no casing. A Whisper fallback
    // text while Parakeet is current differs in type and gives true, and so does having no engine
    // at all.
    clean.engineWritesCasing = !(engine && result.engineType == engine->engineType() && !engine->writesCasing());
    d.pendingRawLooksLikeFragment = TextCleanup::looksLikeFragment(clean.raw, clean.engineWritesCasing);
    return clean;
}

QCoro::Task<> DictationPipeline::readCaretContext(std::shared_ptr<Dictation> d) {
    // With the setting off, nothing is read and the dictation's caret context is left as it was.
    if (!boolSetting(QStringLiteral("caretContextBoundaryEnabled"), true)) co_return;
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    // A copy in the coroutine frame: if the function is a coroutine lambda with captures, its
    // closure has to stay alive until the awaited task is done.
    const std::function<QCoro::Task<std::optional<CaretContext>>()> read = vm_.environment_.readCaretContext;
    const std::optional<CaretContext> caret = co_await guarded(alive, read());
    // Stored even when empty; compose then passes no caret signal, and the start of the text is
    // judged from the raw transcript.
    d->pendingCaretContext = caret;
    if (!caret) {
        flowLog(QString::fromUtf8("[CARET] unreadable — falling back to the model signal"));
    } else {
        flowLog(QStringLiteral("[CARET] startsSentence=%1 textAfter=%2")
                    .arg(boolText(caret->startsSentence), boolText(caret->hasTextAfterCaret)));
    }
}

// The cleaned text goes to the preview's text; the recording's copy into
// the history folder is made now, whichever road step 7 takes.
void DictationPipeline::keepForHistory(Dictation& d, const QString& cleaned) {
    vm_.setTranscription(cleaned);
    d.pendingHistoryDuration = d.recordingStartTime ? secondsSince(*d.recordingStartTime) : 0.0;
    d.recordingStartTime.reset();
    // Both settings are needed, and both are on by default. The import has to happen before the
    // end of the session, where the original recording is normally disposed of; otherwise the name
    // is cleared so that no old file is attached.
    if (boolSetting(QStringLiteral("historyEnabled"), true) && boolSetting(QStringLiteral("historyKeepAudioEnabled"), true))
        d.pendingHistoryAudioFileName = importHistoryRecording(d.recordingPath);
    else
        d.pendingHistoryAudioFileName.reset();
}

// [4.5/7] to the casing: the chain's stage before the preview (voice
// commands, translation, correction, vocabulary, casing and French spacing),
// its language-model steps through the controller. None when the
// controller went away meanwhile.
QCoro::Task<std::optional<DictationPipeline::Draft>> DictationPipeline::compose(std::shared_ptr<Dictation> d,
                                                                               CleanText clean) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    // The settings are read once here and passed into the chain, so one change in the preferences
    // cannot split a dictation between old and new values within this stage.
    DeliveryChain::Settings settings;
    settings.language = clean.language;
    settings.voiceCommands = boolSetting(SettingsKeys::voiceCommandsEnabled, false);
    settings.vocabulary = defaults().value(SettingsKeys::transcriptionContext);
    settings.casing = boolSetting(SettingsKeys::rawCasingFixEnabled, true);
    // The start as the caret or the raw text says.
    const std::optional<bool> caretStartsSentence =
        d->pendingCaretContext ? std::optional<bool>(d->pendingCaretContext->startsSentence) : std::nullopt;
    // Weighs the caret, when known, against the raw text. clean.raw is used and not the cleaned
    // text, because removing a filler at the start could hide how the engine began the sentence.
    settings.capitalizeStart = TextCleanup::capitalizeStart(
        caretStartsSentence, boolSetting(SettingsKeys::fragmentBoundaryEnabled, true), clean.engineWritesCasing,
        clean.raw);

    DeliveryChain::Hooks hooks;
    // The hook holds the dictation by shared pointer and the controller by weak watch, since it
    // runs at a later point of the chain. If the controller is gone, the guard stops the road
    // before the draft is used.
    hooks.translate = [this, d, alive](Draft draft) -> QCoro::Task<std::optional<Draft>> {
        co_return co_await guarded(alive, translate(d, std::move(draft)));
    };
    hooks.correct = [this, d, alive](Draft draft) -> QCoro::Task<std::optional<Draft>> {
        co_return co_await guarded(alive, correctBeforePreview(d, std::move(draft)));
    };
    // capitalizeStart is copied into the capture, because the log line needs the decision and the
    // outcome does not carry it.
    hooks.observer.finished = [this, capitalizeStart = settings.capitalizeStart](const DeliveryChain::Outcome& outcome) {
        logStep(outcome, capitalizeStart);
    };
    // The hooks are moved in, so their captures live with the running chain. Only the
    // beforePreview stage runs, starting from the cleaned text without segments; voice commands
    // may create them.
    QCoro::Task<std::optional<Draft>> composing =
        DeliveryChain::run({clean.text, std::nullopt}, settings, std::move(hooks), DeliveryChain::Stage::beforePreview,
                           DeliveryChain::Stage::beforePreview);
    std::optional<Draft> composed = co_await composing;
    co_return composed;
}

// [5/7] Segment by segment, one after the other.
QCoro::Task<DictationPipeline::Draft> DictationPipeline::translate(std::shared_ptr<Dictation> d, Draft draft) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    // Decides only what is shown and logged as the current step. autoTranslateIfNeeded is called
    // in any case and gets the dictation to judge by.
    if (d->translationWanted) {
        if (!vm_.isStale(d)) published_.setProcessingStep(ProcessingStep::translating);
        logger().logProcessingStep(ProcessingStep::translating);
    }
    const QDateTime stepStart = QDateTime::currentDateTime();
    // The text before the step, kept for the log and as the fallback when no translation comes
    // back.
    const QString input = draft.text;
    if (draft.segments) {
        // Empty segments stay as they are.
        QStringList pieces;
        // Remembers where each piece came from. Segments "Hello", "" and "World" give two pieces
        // and the indices 0 and 2, so the second translation goes back to segment 2.
        QList<int> indices;
        for (int i = 0; i < draft.segments->size(); ++i) {
            if (draft.segments->at(i).text.isEmpty()) continue;
            pieces << draft.segments->at(i).text;
            indices << i;
        }
        QCoro::Task<QStringList> translating = correction_.autoTranslateIfNeeded(d, input, pieces);
        const QStringList translated = co_await guarded(alive, std::move(translating));
        // Relies on one result per piece, in the same order as the pieces were given.
        for (int k = 0; k < indices.size(); ++k) (*draft.segments)[indices[k]].text = translated[k];
        // The joined text is rebuilt from the segments, so that both forms of the draft say the
        // same for the steps that follow.
        draft.text = VoiceCommandService::join(*draft.segments);
    } else {
        QCoro::Task<QStringList> translating = correction_.autoTranslateIfNeeded(d, input, {input});
        const QStringList translated = co_await guarded(alive, std::move(translating));
        // An empty answer leaves the text as it was.
        draft.text = translated.value(0, input);
    }
    logger().logPipelineStep(QStringLiteral("[5/7] Auto-translate"), d->translationWanted,
                                          d->translationWanted && draft.text == input,
                                          QStringLiteral("same language or not needed"), input, draft.text,
                                          secondsSince(stepStart));
    co_return draft;
}

// [6/7] Segments are corrected side by side and put back in order.
QCoro::Task<DictationPipeline::Draft> DictationPipeline::correctBeforePreview(std::shared_ptr<Dictation> d, Draft draft) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    const DictationOverrides& overrides = d->overrides();
    const bool beforeInjection = AppViewModel::correctsBeforeInjection(overrides);
    // A correction set for just before the injection is not shown as a step here, since it takes
    // place later.
    if (AppViewModel::isCorrectionEnabledForDictation(overrides) && !beforeInjection) {
        if (!vm_.isStale(d)) published_.setProcessingStep(ProcessingStep::correcting);
        logger().logProcessingStep(ProcessingStep::correcting);
    }
    const QDateTime stepStart = QDateTime::currentDateTime();
    const QString input = draft.text;
    if (draft.segments) {
        // The long segments, side by side, with one action for all of them.
        QStringList pieces;
        QList<int> indices;
        for (int i = 0; i < draft.segments->size(); ++i) {
            const QString& text = draft.segments->at(i).text;
            // Counted without the spaces and tabs around it, but passed on with them. A segment of
            // 19 characters stays as dictated; one of 20 is corrected.
            if (!text.isEmpty() && characterCount(trimmedSpacesAndTabs(text)) >= 20) {
                pieces << text;
                indices << i;
            }
        }
        QCoro::Task<QStringList> correcting = correction_.applyAutoCorrectIfNeeded(
            d, input, pieces, AutoCorrectTiming::beforePreview, d->pendingFillersStripped, d->pendingDupsStripped);
        const QStringList corrected = co_await guarded(alive, std::move(correcting));
        // Short and empty segments have no entry in `indices` and keep their text; the others are
        // replaced by position, so the order is that of the dictation.
        for (int k = 0; k < indices.size(); ++k) (*draft.segments)[indices[k]].text = corrected[k];
        draft.text = VoiceCommandService::join(*draft.segments);
    } else if (!isPunctuationOnly(draft.text)) {
        // An undivided text has no minimum length here; only one made of nothing but punctuation
        // is left out. The whole text is passed both as context and as the single piece.
        QCoro::Task<QStringList> correcting = correction_.applyAutoCorrectIfNeeded(
            d, input, {input}, AutoCorrectTiming::beforePreview, d->pendingFillersStripped, d->pendingDupsStripped);
        const QStringList corrected = co_await guarded(alive, std::move(correcting));
        draft.text = corrected.value(0, input);
    }
    // Written even when nothing was corrected, with the reason when the timing is beforeInjection,
    // so the log shows why the text did not change.
    logger().logPipelineStep(
        QStringLiteral("[6/7] Auto-correct (beforePreview)"),
        overrides.correction.value_or(boolSetting(SettingsKeys::autoCorrectEnabled, true)), beforeInjection,
        beforeInjection ? std::optional<QString>(QStringLiteral("timing is beforeInjection")) : std::nullopt, input,
        draft.text, secondsSince(stepStart));
    co_return draft;
}

void DictationPipeline::logStep(const DeliveryChain::Outcome& outcome, bool capitalizeStart) const {
    // A step that changed nothing leaves no line, which keeps the log to the steps that had an
    // effect.
    if (outcome.output == outcome.input) return;
    // Translation and correction log themselves with their durations, so they fall to the default
    // branch; a line here would report them twice.
    switch (outcome.step) {
        case DeliveryChain::Step::voiceCommands:  // [4.5/7]
            logger().logPipelineStep(QStringLiteral("[4.5/7] Voice commands (%1 segments, breaks: %2)")
                                                      .arg(outcome.segmentCount)
                                                      .arg(boolText(outcome.segmented)),
                                                  true, false, std::nullopt, outcome.input, outcome.output, 0.0);
            break;
        case DeliveryChain::Step::vocabulary:  // [6.5/7]
            logger().logPipelineStep(QStringLiteral("[6.5/7] Vocabulary correction (post-autocorrect)"),
                                                  true, false, std::nullopt, outcome.input, outcome.output, 0.0);
            break;
        case DeliveryChain::Step::casing:  // the start as the caret or the raw text says, French spacing
            // Logs the lengths only, not the text. Different counts hint at inserted spaces; equal
            // ones with a changed text point to casing.
            flowLog(QString::fromUtf8("[TYPO-DETERM] casing/spacing applied — capitalizeStart=%1 in=%2 out=%3")
                        .arg(boolText(capitalizeStart))
                        .arg(characterCount(outcome.input))
                        .arg(characterCount(outcome.output)));
            break;
        default:
            break;
    }
}

// [7/7] Paste now, or show the preview; then the session ends.
QCoro::Task<> DictationPipeline::deliver(std::shared_ptr<Dictation> d, QString finalText) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    // Needs both settings: asking for file only means nothing unless output to a file is on. It
    // then overrides a wanted preview, as there is no paste to review.
    const bool fileOnly =
        boolSetting(SettingsKeys::outputToFile, false) && boolSetting(QStringLiteral("outputFileOnly"), false);
    // Hidden before either road, so the indicator covers neither the target of the paste nor the
    // preview.
    vm_.presenter().hideRecordingIndicator();
    if (!d->previewWanted || fileOnly) {
        published_.setProcessingStep(ProcessingStep::injecting);
        logger().logProcessingStep(ProcessingStep::injecting);
        flowLog(QStringLiteral("[7/7] Injecting text directly (skipPreview=true)..."));
        const QDateTime injectionStart = QDateTime::currentDateTime();
        // False means the text was not handed over; endSession then ends the dictation as
        // incomplete and does not count it.
        const bool pasted = co_await guarded(alive, inject(d, finalText, true));
        flowLogTimed(QStringLiteral("[7/7] Text injected"), injectionStart);
        endSession(d, finalText, pasted, secondsSince(injectionStart));
    } else {
        // The preview shows what a direct paste would have given.
        vm_.setTranscription(deliveredText(*d, finalText, true));
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: Setting state to .previewing"));
        // The state changes before the window is shown, so the preview opens on a controller that
        // is already previewing.
        published_.setState(AppState::previewing);
        vm_.presenter().showPreview(&vm_, d->recordingScreen);
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: PreviewWindowController.show() called"));
        flowLog(QStringLiteral("[7/7] Preview shown (state: .previewing)"));
        // Passed as pasted, with no injection time: for the session counter and the follow-up
        // prompts, showing the preview completes the dictation.
        endSession(d, finalText, true, 0.0);
    }
}

// ---- The ends of a dictation -----------------------------------------------

void DictationPipeline::abort(const std::shared_ptr<Dictation>& d, const QString& line, bool announced,
                              const LogSource& source) {
    // The log line, the end of the session and the disposal happen for every abort. Sound, state
    // and signal follow only for an announced one that is still current.
    logger().log(line, source);
    vm_.endDictation(d, false);
    disposeOfRecording(d->recordingPath);
    // A cancelled dictation leaves the state to whoever cancelled it.
    if (announced && !vm_.isStale(d)) {
        vm_.play(QStringLiteral("Basso"));
        vm_.presenter().hideRecordingIndicator();
        vm_.forgetDictation(d);
        // Idle is set before the signal goes out, so a directly connected listener finds the
        // controller ready for the next dictation. The other endings keep this order.
        published_.setState(AppState::idle);
        emit vm_.dictationEnded(d->number(), false);
    }
}

QCoro::Task<> DictationPipeline::endWithError(std::shared_ptr<Dictation> d, std::exception_ptr failure,
                                             EngineChoice choice) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    bool noAudio = false;
    std::optional<TranscriptionError> transcriptionError;
    std::optional<TalvoError> told;
    try {
        // Rethrown only to sort the failure by type. At most one of the three facts above is set;
        // an unknown exception sets none and is later told as a failed recording.
        std::rethrow_exception(failure);
    } catch (const AudioRecorder::RecorderError& e) {
        // Other recorder errors leave this false and take the general road at the end of this
        // method.
        noAudio = e.kind() == AudioRecorder::RecorderError::Kind::noAudioData;
    } catch (const TranscriptionErrorException& e) {
        transcriptionError = e.error();
    } catch (const TalvoErrorException& e) {
        // A failure already in the user's words (a full disk, a lost sound server).
        told = e.error();
    } catch (...) {
    }
    // Whether the engine's model is on this machine decides between "download
    // it" and "it could not be loaded"; asked only when the model is in question.
    bool modelPresent = true;
    if (transcriptionError && !vm_.isStale(d)) {
        using Kind = TranscriptionError::Kind;
        const Kind kind = transcriptionError->kind();
        if (kind == Kind::modelLoadFailed || kind == Kind::modelNotLoaded || kind == Kind::modelNotDownloaded) {
            // A pinned engine is asked about its own model and variant; the selected model could
            // be present while the pinned one is missing, and the advice would then be wrong.
            if (choice.pinned) {
                modelPresent = vm_.isPinnedModelReady(choice.pinned, choice.variant);
            } else if (vm_.environment_.selectedModelPresent) {
                QCoro::Task<bool> asking = vm_.environment_.selectedModelPresent();
                modelPresent = co_await asking;
            } else {
                QCoro::Task<bool> asking = vm_.isSelectedModelAvailable();
                modelPresent = co_await asking;
            }
            // The two questions above are awaited without a guard, so the controller may be gone
            // by now.
            if (!alive) co_return;
        }
    }
    // No engine serves the language the dictation was to be in: the user is
    // told which one and how to choose another.
    const std::optional<QString> unserved = transcriptionError ? unservedLanguage(*transcriptionError) : std::nullopt;
    // What the user said is not lost when the engine gave no text for it
    // (it could not load, or the transcription failed) or a failure the
    // user is told about stopped it: the recording is kept in the private
    // folder the notice names, to be transcribed once the engine works. A
    // cancelled dictation's recording goes as any other. An engine that
    // found no words in a recording that was not silent (a tone, a hum,
    // noise) is told and kept as an empty transcript is.
    const bool noWords = transcriptionError && transcriptionError->kind() == TranscriptionError::Kind::emptyAudio;
    // A missing audio stream and an unknown exception are not included, so their recordings are
    // disposed of below.
    const bool untranscribed =
        told || (transcriptionError && transcriptionError->kind() != TranscriptionError::Kind::cancelled);
    std::optional<QString> kept;
    if (untranscribed && !vm_.isStale(d)) kept = keepRecording(d->recordingPath);
    if (noAudio) {
        flowLogTimed(QStringLiteral("<<< stopRecordingAndTranscribe EXIT (no audio)"), d->pipelineStart);
    } else if (transcriptionError) {
        const QString message = transcriptionError->errorDescription();
        flowLog(QStringLiteral("<<< stopRecordingAndTranscribe ERROR: ") +
                (message.isEmpty() ? QStringLiteral("unknown") : message));
    } else if (told) {
        flowLog(QStringLiteral("<<< stopRecordingAndTranscribe ERROR: ") + told->errorDescription());
    } else {
        flowLog(QStringLiteral("<<< stopRecordingAndTranscribe ERROR: ") + describeFailure(failure, kUnknownFailure));
    }
    // Comes before the staleness return, so that a stale dictation is also closed and its file
    // removed; only sound, notice and state are withheld from it.
    vm_.endDictation(d, false);
    if (!kept) disposeOfRecording(d->recordingPath);
    if (vm_.isStale(d)) co_return;
    // Ends without a notice: there is a sound, the indicator goes, and the controller is idle
    // again.
    if (noAudio) {
        vm_.presenter().hideRecordingIndicator();
        vm_.play(QStringLiteral("Basso"));
        vm_.forgetDictation(d);
        published_.setState(AppState::idle);
        emit vm_.dictationEnded(d->number(), false);
        co_return;
    }
    // Has to come before the general branch, because emptyAudio is a transcription error too and
    // would otherwise be told as a failed transcription.
    if (noWords) {
        // Without a pin the engine that is really present is named, which may differ from the
        // chosen type; with a pin, or with no engine, the choice is used.
        const EngineType engine =
            vm_.engine().transcriptionEngine() && !choice.pinned ? vm_.engine().transcriptionEngine()->engineType() : choice.type;
        endUntranscribed(d, wordlessNotice(*d, engine, kept));
        co_return;
    }
    if (transcriptionError) {
        DictationNotice::TranscriptionFailure facts;
        facts.error = *transcriptionError;
        facts.engine = vm_.engine().transcriptionEngine() && !choice.pinned ? vm_.engine().transcriptionEngine()->engineType() : choice.type;
        facts.modelPresent = modelPresent;
        facts.unservedLanguage = unserved;
        endUntranscribed(d, DictationNotice::fromTranscriptionFailure(facts, kept));
        co_return;
    }
    // A failure of unknown type gets the words of audioRecordingFailed. The detail is then
    // replaced by the real cause, so the log does not repeat the general text.
    DictationNotice notice =
        DictationNotice::fromError(told.value_or(TalvoError(TalvoError::audioRecordingFailed)), kept);
    if (!told) notice.detail = describeFailure(failure, kUnknownFailure);
    notice.dictation = d->number();
    // Notice and error are published together, unlike in endSilent, which passes no error.
    published_.publishNotice(std::move(notice), told.value_or(TalvoError(TalvoError::audioRecordingFailed)));
    vm_.play(QStringLiteral("Basso"));
    vm_.forgetDictation(d);
    published_.setState(AppState::idle);
    emit vm_.dictationEnded(d->number(), false);
}

// The engine found no words. When the level never moved the recording
// indicator, the microphone, not the engine, is what to look at.
DictationNotice DictationPipeline::wordlessNotice(const Dictation& d, EngineType engine,
                                                  std::optional<QString> kept) const {
    // Without a measured level the engine is taken as the cause. -39 dBFS gives 5 percent and so
    // an empty transcript; -40 or less gives 0 and points to the microphone.
    if (d.loudestLevelDb && DictationNotice::indicatorPercent(*d.loudestLevelDb) == 0)
        return DictationNotice::nothingHeard(d.microphoneName, d.loudestLevelDb, std::move(kept));
    return DictationNotice::emptyTranscript(engine, std::move(kept));
}

// A silent recording is not transcribed. The user is told that nothing was
// heard, from which microphone and how loud it got; no error is published,
// and nothing is kept, since nothing was said.
void DictationPipeline::endSilent(const std::shared_ptr<Dictation>& d) {
    flowLog(QStringLiteral("[ABORT] Silence detected, skipping transcription"));
    // Closing and disposal apply to a stale dictation too; the return below only withholds notice,
    // sound and state.
    vm_.endDictation(d, false);
    disposeOfRecording(d->recordingPath);
    if (vm_.isStale(d)) return;
    DictationNotice notice = DictationNotice::nothingHeard(d->microphoneName, d->loudestLevelDb, std::nullopt);
    notice.dictation = d->number();
    published_.publishNotice(std::move(notice), std::nullopt);
    vm_.play(QStringLiteral("Basso"));
    vm_.forgetDictation(d);
    published_.setState(AppState::idle);
    vm_.dictationEnded(d->number(), false);
}

void DictationPipeline::endUntranscribed(const std::shared_ptr<Dictation>& d, DictationNotice notice) {
    // Expects the caller to have closed the session and to have kept or disposed of the recording
    // already: neither is done here. The number ties the notice to its dictation.
    notice.dictation = d->number();
    // The notice takes the indicator's place: the user sees why, at once.
    vm_.publishDictationNotice(std::move(notice));
    vm_.play(QStringLiteral("Basso"));
    vm_.forgetDictation(d);
    published_.setState(AppState::idle);
    emit vm_.dictationEnded(d->number(), false);
}

std::optional<QString> DictationPipeline::unservedLanguage(const TranscriptionError& error) const {
    // The platform engine refused the locale, or no engine at all is offered
    // while the platform engine runs but not for this language.
    const EngineSettingsManager& engines = vm_.engineSettingsManager();
    const bool refused = error.isLocaleNotSupported();
    // Independent of the error's kind: with no engine on offer for this locale, any transcription
    // error is explained by the language.
    const bool noneOffered = engines.availableEngines().isEmpty() &&
                             engines.appleSpeechAvailability().kind() == AppleSpeechAvailability::Kind::localeUnsupported;
    if (!refused && !noneOffered) return std::nullopt;
    const QString locale = AppleSpeechEngine::preferredLocaleIdentifier(defaults());
    // The language's name in the user's language ("anglais (en)" in French).
    const QLocale named(locale);
    // QLocale falls back to the C locale for an identifier it does not know. No name is looked up
    // then, and the bare identifier is shown.
    const std::optional<QString> name =
        named.language() == QLocale::C ? std::nullopt : languageDisplayName(QLocale::languageToCode(named.language()));
    return name ? QStringLiteral("%1 (%2)").arg(*name, locale) : locale;
}

std::optional<QString> DictationPipeline::keepRecording(const QString& path) const {
    // Nothing to keep also covers a recorder that failed before it gave a path. The caller reads
    // the empty result as "not kept".
    if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
    const QString folder = SystemPaths::applicationSupportDirectory() + QStringLiteral("/untranscribed");
    // Without the folder the recording stays where it is. A path is still returned, which stops
    // the caller from disposing of the file.
    if (!QDir().mkpath(folder)) return path;
    // Limited to the owner before the recording is moved in, as it holds what the user said.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Keeps the file's own name. QFile's rename and copy do not overwrite, so a file already there
    // is left alone and the original path is returned.
    const QString target = folder + QLatin1Char('/') + QFileInfo(path).fileName();
    // The recordings folder may be on another file system: copy, then remove.
    if (QFile::rename(path, target) || (QFile::copy(path, target) && QFile::remove(path))) {
        // A moved or copied file may bring wider permissions with it, so it is narrowed to the
        // owner by itself, not only through the folder.
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        flowLog(QStringLiteral("[ABORT] Recording kept for the user: ") + target);
        return target;
    }
    // Not moved: it stays where it is, and that is where the user is sent.
    return path;
}

void DictationPipeline::endSession(const std::shared_ptr<Dictation>& d, const QString& finalText, bool pasted,
                                   double injectionDuration) {
    // Written before the paste result is looked at, so incomplete sessions have a summary too.
    logger().logSessionSummary(secondsSince(d->pipelineStart), d->recordingDuration,
                                            d->transcriptionDuration, d->processingDuration, injectionDuration,
                                            characterCount(finalText));
    // With debug logging on, the recording is left in place on purpose and nothing here removes it
    // later.
    if (boolSetting(SettingsKeys::debugLoggingEnabled, false)) {
        flowLog(QStringLiteral("[DEBUG] Audio file preserved for analysis: ") + QFileInfo(d->recordingPath).fileName());
    } else {
        disposeOfRecording(d->recordingPath);
    }
    // The model was used whether or not the text was pasted, so the time is noted before the
    // incomplete road returns.
    vm_.engine().setLastModelActivity(QDateTime::currentDateTime());
    if (!pasted) {
        // The text was not delivered (it waits in the preview, or it was
        // empty): this session did not complete.
        flowLogTimed(QStringLiteral("<<< stopRecordingAndTranscribe INCOMPLETE (text not pasted)"), d->pipelineStart);
        vm_.endDictation(d, false);
        emit vm_.dictationEnded(d->number(), false);
        return;
    }
    // Takes the time stored just above instead of a new one, so both fields agree exactly.
    vm_.setLastDictationTime(vm_.engine().lastModelActivity());
    flowLogTimed(QStringLiteral("<<< stopRecordingAndTranscribe COMPLETE"), d->pipelineStart);
    vm_.endDictation(d, true);
    const QString counterKey = QStringLiteral("analytics_total_sessions");
    // Only completed sessions get here. A key that was never written reads as 0, which makes the
    // first one number 1.
    const qint64 sessions = defaults().integerForKey(counterKey) + 1;
    defaults().setInteger(counterKey, sessions);
    FollowUpPrompts::recordDictation(d->recordingDuration);
    const bool onboarded = defaults().value(SettingsKeys::hasCompletedOnboarding);
    // From the tenth completed session on: a stored 9 gives 10. It is marked as seen before it is
    // shown, and the else keeps the review prompt away from the same dictation.
    if (onboarded && FollowUpPrompts::whatsNewShouldShow() && sessions > 9) {
        FollowUpPrompts::markWhatsNewSeen();
        vm_.presenter().showWhatsNew();
    } else if (onboarded && FollowUpPrompts::reviewPromptDue()) {
        // The timer dies with the controller, and the host with it.
        QTimer::singleShot(3000, static_cast<QObject*>(&vm_), [host = &vm_] {
            // Asked again after the three seconds, because the user may have begun another
            // dictation that a prompt would disturb.
            if (host->state() == AppState::idle) host->presenter().showReviewPrompt();
        });
    }
    // Last, after the counters and prompts, so a listener sees them up to date. The published
    // state is not touched here, as a preview may still be open.
    emit vm_.dictationEnded(d->number(), true);
}
