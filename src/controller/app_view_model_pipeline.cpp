// The transcription pipeline: from the recorder's stop to the hand-off of the
// final text, and the end of each dictation session.

#include "settings/engine_settings_manager.h"
#include "audio/audio_recorder.h"
#include "controller/app_view_model_p.h"
#include "controller/follow_up_prompts.h"
#include "controller/recording_level_monitor.h"
#include "core/console.h"
#include "core/l10n.h"
#include "engines/chunk_fallback_transcriber.h"
#include "platform/language_identifier.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

using namespace controller_detail;

namespace {

// The default argument is evaluated anew at each call, so a caller that passes no source gets
// LogSource::current() for its own call. abortDictation does not use this wrapper but logs with
// the source handed to it.
void flowLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().log(message, source);
}

void flowLogTimed(const QString& message, const QDateTime& since, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().logTimed(message, since, source);
}

// The cut is made on user-perceived characters, so an accent or emoji is not split. Nothing marks
// the cut: a text of exactly 100 characters and a longer one with the same start look alike in the
// log.
QString quoted100(const QString& text) { return QLatin1Char('"') + prefixCharacters(text, 100) + QLatin1Char('"'); }

// An empty list gives false. finishPipeline keeps its segment list only when this is true, because
// without breaks the joined text carries the same information.
bool hasBreaks(const QList<VoiceSegment>& segments) {
    for (const VoiceSegment& s : segments)
        if (s.breakAfter != VoiceSegment::Break::none) return true;
    return false;
}

}  // namespace

// A run is stale when it is null, was cancelled, or belongs to a dictation that is no longer the
// current one. A stale run may still finish its log session and dispose of its recording, but must
// not change the state, play sounds or report an end, since those now belong to a newer dictation
// or to whoever cancelled.
bool AppViewModel::isStale(const std::shared_ptr<Run>& run) const {
    return !run || run->cancelled || run->dictation != currentDictation_;
}

// Runs as a coroutine from the recorder's stop to finishPipeline. The run is taken by value so
// that the coroutine keeps it alive while suspended. The view model has no such hold, so `self` is
// tested after the awaits below before a member is touched again.
QCoro::Task<> AppViewModel::performTranscriptionPipeline(std::shared_ptr<Run> run) {
    QPointer<AppViewModel> self(this);
    run->pipelineStart = QDateTime::currentDateTime();
    flowLog(QStringLiteral(">>> stopRecordingAndTranscribe ENTER (state: %1)").arg(state_.description()));
    DebugLogger::shared().logProcessingStep(ProcessingStep::transcribing);
    flowLog(QStringLiteral("State -> .transcribing"));

    // These values describe the previous dictation. They are cleared before the first await,
    // because a silent or failed recording ends before finishPipeline would overwrite them.
    pendingFillersStripped = 0;
    pendingDupsStripped = 0;
    pendingITNLanguageCode.reset();
    pendingRawLooksLikeFragment = false;
    pendingCaretContext.reset();
    clearPendingHistory();
    levelMonitor_->stop();
    cancelRecordingTimeout();
    // Measured before the recorder is awaited, so the time it takes to stop is not counted.
    // Without a start time the duration is 0.0. The start time itself stays set, since
    // finishPipeline reads it once more.
    run->recordingDuration = recordingStartTime ? secondsSince(*recordingStartTime) : 0.0;
    // The translation and review choices are copied into the run here, so a setting changed while
    // the engine works does not alter a dictation already under way.
    run->translationOverride = dictationOverrides.translation;
    run->autoTranslate = boolSetting(QStringLiteral("autoTranslateEnabled"), false);
    run->reviewOverride = dictationOverrides.review;
    run->skipPreview = boolSetting(QStringLiteral("skipPreviewEnabled"), true);

    if (boolSetting(QStringLiteral("debugLoggingEnabled"), false)) {
        // Before an engine has been created there is no display name to ask for, so the log names
        // the kind that would be used.
        const QString engine = transcriptionEngine_ ? transcriptionEngine_->displayName()
                                                    : engineName(engineSettingsManager().effectiveEngine());
        // The log wants "skip preview" while the override says "review", hence the negation: an
        // override of true is logged as false. Without an override the stored setting is logged as
        // it is.
        DebugLogger::shared().logSessionConfig(
            engine, run->translationOverride.value_or(run->autoTranslate),
            dictationOverrides.correction.value_or(boolSetting(QStringLiteral("autoCorrectEnabled"), true)),
            correctsBeforeInjection() ? QStringLiteral("beforeInjection") : QStringLiteral("beforePreview"),
            targetLanguage(), run->reviewOverride ? !*run->reviewOverride : run->skipPreview, std::nullopt,
            soundFeedbackEnabled());
    }

    // Failures of any later step, finishPipeline included, reach the one handler at the end, so
    // the log session and the recording are closed in one place.
    try {
        // Step 1: the recorder.
        flowLog(QStringLiteral("[1/7] Stopping audio recorder..."));
        const QDateTime stopStart = QDateTime::currentDateTime();
        const QString audioURL = co_await environment_.recorder->stopRecording();
        if (!self) co_return;
        // Stored as soon as it is known, because abortDictation and endPipelineWithError find the
        // recording to remove through the run.
        run->audioURL = audioURL;
        lastRecordingURL = audioURL;
        flowLogTimed(QStringLiteral("[1/7] Audio recorder stopped"), stopStart);
        // The stop sound belongs to the current dictation alone, whereas the media resumes even
        // for a cancelled run.
        if (!isStale(run)) play(QStringLiteral("Pop"));
        resumeMediaInBackground();

        bool silent = false;
        // A failed silence check counts as "not silent": transcribing a silent file costs some
        // time, while dropping a spoken one would lose the user's words.
        try {
            silent = environment_.recorder->isSilent(audioURL);
        } catch (...) {
            silent = false;
        }
        if (silent) {
            abortDictation(run, QStringLiteral("[ABORT] Silence detected, skipping transcription"), true);
            co_return;
        }

        // Step 2: an engine.
        std::optional<EngineType> pinned;
        std::optional<QString> variantOverride;
        // A profile's pinned engine and variant are taken together or not at all. If the model is
        // not ready, both stay empty and this dictation uses the global engine; the profile itself
        // is left as it is.
        if (activeProfile_ && activeProfile_->transcriptionEngineOverride) {
            if (isPinnedModelReady(activeProfile_->transcriptionEngineOverride,
                                   activeProfile_->transcriptionModelOverride)) {
                pinned = activeProfile_->transcriptionEngineOverride;
                variantOverride = activeProfile_->transcriptionModelOverride;
            } else {
                flowLog(QString::fromUtf8(
                    "[2/7] Profile-pinned engine not ready — falling back to global engine for this dictation"));
            }
        }
        const EngineType typeToUse = pinned.value_or(engineSettingsManager().effectiveEngine());
        bool loaded = transcriptionEngine_ && transcriptionEngine_->isModelLoaded();

        std::optional<TranscriptionResult> result;
        // The resident fallback steps in only for an unpinned Parakeet whose model is not loaded.
        // With nonBlockingStopEnabled on, that is enough. With it off, whisperFallbackEnabled must
        // be on and the pending swap must be an idle reload; during another kind of swap the
        // result is false and the code below waits for the swap instead.
        const bool useResident =
            !pinned && residentFallback_ && typeToUse == EngineType::fluidAudio && !loaded &&
            (boolSetting(QStringLiteral("nonBlockingStopEnabled"), true) ||
             (boolSetting(QStringLiteral("whisperFallbackEnabled"), true) && pendingSwapIsIdleReload));
        if (useResident) {
            const QString selected = rawValue(engineSettingsManager().selectedTranscriptionLanguage());
            // Both "auto" and an empty selection become "no language"; a selection such as "de" is
            // handed on as it is.
            const std::optional<QString> language =
                selected == QLatin1String("auto") || selected.isEmpty() ? std::nullopt : std::optional<QString>(selected);
            flowLog(QString::fromUtf8("[2/7] Parakeet cold (idle reload in flight) — transcribing with resident "
                                      "fallback (lang=%1)")
                        .arg(language.value_or(QStringLiteral("auto"))));
            const QDateTime fallbackStart = QDateTime::currentDateTime();
            std::optional<QString> text;
            try {
                // The local pointer keeps the fallback alive during the await, even if
                // residentFallback_ is released or replaced meanwhile.
                const std::shared_ptr<ChunkFallbackTranscriber> fallback = residentFallback_;
                text = co_await fallback->transcribeFile(audioURL, language);
            } catch (...) {
                // An exception is treated like an empty text: neither ends the dictation, both
                // lead to the main engine below.
                text.reset();
            }
            if (!self) co_return;
            if (text && !text->trimmed().isEmpty()) {
                run->transcriptionDuration = secondsSince(fallbackStart);
                flowLog(QStringLiteral("[3/7] Resident fallback transcription done in %1s: %2")
                            .arg(QString::asprintf("%.2f", run->transcriptionDuration), quoted100(*text)));
                // The fallback returns bare text, so the result is put together by hand. The
                // language is the one asked for, not a detected one. With "de" selected,
                // retryWithForcedLanguage compares "de" with "de" and starts no second pass.
                TranscriptionResult r;
                r.text = *text;
                r.language = language;
                r.audioDuration = run->recordingDuration;
                r.processingTime = run->transcriptionDuration;
                r.modelLoadTime = 0.0;
                r.engineType = EngineType::whisperKit;
                result = r;
            } else {
                flowLog(QString::fromUtf8(
                    "[2/7] Resident fallback empty — falling back to Parakeet (will await reload)"));
            }
        }

        if (!result) {
            // Read again because the reload may have finished while the fallback was being
            // awaited.
            loaded = transcriptionEngine_ && transcriptionEngine_->isModelLoaded();
            if (!transcriptionEngine_ || pendingEngineSwap || !loaded) {
                if (!isStale(run)) setProcessingStep(ProcessingStep::warmingUp);
                DebugLogger::shared().logProcessingStep(ProcessingStep::warmingUp);
                if (pendingEngineSwap) {
                    const double limit = environment_.engineSwapTimeout;
                    flowLog(QStringLiteral("[2/7] Awaiting engine swap/reload (timeout %1s)...")
                                .arg(QString::number(limit, 'g', 6)));
                    // A copy is kept for two reasons: the task stays alive while it is awaited,
                    // and it can be compared afterwards with pendingEngineSwap, which another swap
                    // may have replaced.
                    const std::shared_ptr<PendingTask> swap = pendingEngineSwap;
                    // Named, not a temporary of the co_await: g++ 12 destroys
                    // such temporaries twice.
                    const std::function<bool()> abandon = [self, run] { return !self || run->cancelled; };
                    // The wait has a time limit, so a swap that hangs cannot hold up the dictation
                    // for good. The predicate also lets it be given up once the run is cancelled
                    // or the view model is gone.
                    const bool ended = co_await awaitWithTimeout(swap, limit, abandon);
                    if (!self) co_return;
                    if (!ended) {
                        flowLog(QString::fromUtf8("[2/7] Reload await timed out — cancelling wedged swap, "
                                                  "continuing with a fresh load"));
                        swap->cancel();
                        setModelWarmingUp(false);
                    }
                    // Only the swap that was awaited is cleared. One that started in the meantime
                    // keeps its entry and its idle-reload flag.
                    if (pendingEngineSwap == swap) {
                        pendingEngineSwap.reset();
                        pendingSwapIsIdleReload = false;
                    }
                }
            }
            flowLog(QStringLiteral("[2/7] Initializing transcription engine..."));
            const QDateTime initStart = QDateTime::currentDateTime();
            // Called even when the model is already loaded, as the pinned engine and variant may
            // differ from the present ones. Both are empty when nothing is pinned.
            co_await initializeTranscriptionEngine(pinned, variantOverride);
            if (!self) co_return;
            flowLogTimed(QStringLiteral("[2/7] Engine initialized"), initStart);
            // Thrown as a transcription error, so endPipelineWithError shows its own description
            // and not the general recording failure.
            if (!transcriptionEngine_) throw TranscriptionErrorException(TranscriptionError::modelNotLoaded());
            if (!isStale(run)) setProcessingStep(ProcessingStep::transcribing);
            DebugLogger::shared().logProcessingStep(ProcessingStep::transcribing);

            // Step 3: the transcription.
            const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
            const QString name = engine->displayName();
            const EngineType type = engine->engineType();
            flowLog(QStringLiteral("[3/7] Starting transcription with %1 (%2)").arg(name, rawValue(type)));
            const QDateTime transcribeStart = QDateTime::currentDateTime();
            Console::printLine(QStringLiteral("[DEBUG] Transcription: Using engine %1 (%2)").arg(name, rawValue(type)));
            // The local `engine` pointer holds the engine through the await, so replacing
            // transcriptionEngine_ in the meantime does not destroy it in mid-work.
            const TranscriptionResult r = co_await engine->transcribe(audioURL);
            if (!self) co_return;
            run->transcriptionDuration = secondsSince(transcribeStart);
            flowLogTimed(QStringLiteral("[3/7] Transcription complete"), transcribeStart);
            flowLog(QStringLiteral("[3/7] Raw text: ") + quoted100(r.text));
            Console::printLine(QStringLiteral("[DEBUG] Transcription: Completed by %1 in %2s")
                                   .arg(engineName(r.engineType), QString::asprintf("%.2f", r.processingTime)));
            result = r;
        }

        // A cancellation does not interrupt the transcription itself; it is noticed here, before
        // the language check can start a second pass. Whoever cancelled has already dealt with the
        // state, so the abort is not announced.
        if (isStale(run)) {
            abortDictation(run, QStringLiteral("[ABORT] Pipeline cancelled after transcription, skipping post-processing"),
                           false);
            co_return;
        }
        flowLog(QStringLiteral("[4/7] Validating language (detected: %1)...")
                    .arg(result->language.value_or(QStringLiteral("unknown"))));
        const QDateTime languageStart = QDateTime::currentDateTime();
        TranscriptionResult validated = co_await retryWithForcedLanguage(*result, audioURL);
        if (!self) co_return;
        flowLogTimed(QStringLiteral("[4/7] Language validation done"), languageStart);
        co_await finishPipeline(run, std::move(validated), audioURL);
    } catch (...) {
        // C++ allows no co_await inside a handler, so the ending is a plain function. If the view
        // model is gone there is no state left to end and the failure is dropped.
        if (self) endPipelineWithError(run, std::current_exception());
    }
}

// Checks the result's language against the selected one and transcribes a second time only when a
// Whisper result disagrees. With "de" selected and "en" detected, a Whisper result is redone,
// while one from another engine is merely labelled "en". A failed second pass is no failure of the
// dictation: the first result is returned.
QCoro::Task<TranscriptionResult> AppViewModel::retryWithForcedLanguage(TranscriptionResult result, QString audioURL) {
    QPointer<AppViewModel> self(this);
    const QString expected = rawValue(engineSettingsManager().selectedTranscriptionLanguage());
    const QString key = QStringLiteral("selectedTranscriptionLanguage");
    const std::optional<QString> stored = defaults().stringForKey(key);
    Console::printLine(QStringLiteral("[DEBUG] Language validation: selectedLanguage=%1, UserDefaults=%2")
                           .arg(expected, stored.value_or(QStringLiteral("nil"))));
    // The size counts UTF-16 units. "Hello you" has 9 and is returned untouched, because so short
    // a text says little about its language.
    if (expected == QLatin1String("auto") || result.text.size() < 10) co_return result;
    const std::optional<QString> dominant = environment_.dominantLanguage
                                                ? environment_.dominantLanguage(result.text)
                                                : LanguageIdentifier::shared()->identify(result.text).dominantLanguage;
    // Without a dominant language the result is returned unchanged, even if the engine named a
    // language that differs from the selection.
    if (!dominant) co_return result;
    // The engine's own language takes precedence; the one found in the text stands in only when
    // the engine gave none.
    const QString detected = result.language.value_or(*dominant);
    if (detected == expected) {
        result.language = detected;
        co_return result;
    }
    Console::printLine(QStringLiteral("[DEBUG] Language mismatch: expected %1, detected %2").arg(expected, detected));
    if (result.engineType != EngineType::whisperKit || !transcriptionEngine_) {
        result.language = detected;
        co_return result;
    }
    // The stored value is noted before the selection is written for the second pass. The lambda
    // below puts it back, or removes the key if nothing was noted. It must run on success and on
    // failure alike, and it captures plain values, so it needs no view model after the await.
    const std::optional<QString> noted = defaults().stringForKey(key);
    defaults().setString(key, expected);
    const auto restore = [key, noted] {
        if (noted) defaults().setString(key, *noted);
        else defaults().removeObject(key);
    };
    try {
        const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
        const TranscriptionResult second = co_await engine->transcribe(audioURL);
        Console::printLine(QStringLiteral("[DEBUG] Language retry completed (forced %1): %2...")
                               .arg(expected, prefixCharacters(second.text, 30)));
        restore();
        // Text and confidence come from the second pass, but the processing time covers both: 2.0
        // s and 1.5 s give 3.5 s. The load time is that of the first pass, and the language is set
        // to the selected one whatever the second pass reports.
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
        Console::printLine(QStringLiteral("[ERROR] Language retry failed: ") + describe(std::current_exception()));
        restore();
    }
    result.language = detected;
    co_return result;
}

// Cleans the raw text, then passes it through voice commands, translation, correction, vocabulary
// and casing before it is archived and pasted or previewed. It tests for cancellation twice:
// before anything is kept, and again before the final text is published.
QCoro::Task<> AppViewModel::finishPipeline(std::shared_ptr<Run> run, TranscriptionResult result, QString audioURL) {
    QPointer<AppViewModel> self(this);
    const QString raw = result.text;

    // Nothing was said.
    if (raw.trimmed().isEmpty()) {
        // Text of nothing but white space counts as empty. The abort is announced, so the user
        // hears that nothing will arrive.
        abortDictation(run, QStringLiteral("[ABORT] No speech detected, cancelling"), true);
        co_return;
    }

    const QString selected = rawValue(engineSettingsManager().selectedTranscriptionLanguage());
    // The engine's language and the selection are tried first; detection from the raw text is a
    // last resort. The result may still be empty, and cleaning, casing and spacing must then do
    // without a language.
    std::optional<QString> textLanguage = resolveLanguageCode(result.language, selected);
    if (!textLanguage) textLanguage = detectDominantLanguage(environment_, raw, 5, 0.9);
    pendingITNLanguageCode = resolveLanguageCode(environment_, result.language, selected, raw);
    const CleanedText cleaned = cleanTextDeterministic(raw, textLanguage);
    pendingFillersStripped = cleaned.fillersRemoved;
    pendingDupsStripped = cleaned.repetitionsRemoved;
    // A lower-case start marks a fragment only where the engine writes casing.
    const bool casingKnown = !(transcriptionEngine_ && result.engineType == transcriptionEngine_->engineType() &&
                               !transcriptionEngine_->writesCasing());
    // With an engine that writes casing, "and then we left" is taken for a fragment. If the
    // current engine writes none, the small letter means nothing and the flag stays false. A
    // result of another engine kind, such as the resident fallback's, counts as having casing.
    pendingRawLooksLikeFragment = casingKnown && startsWithLowercaseLetter(raw);

    if (boolSetting(QStringLiteral("caretContextBoundaryEnabled"), true)) {
        // An unreadable caret is no error: pendingCaretContext stays empty and the capitalisation
        // below falls back to how the raw text starts.
        const std::optional<CaretContext> caret = co_await environment_.readCaretContext();
        if (!self) co_return;
        pendingCaretContext = caret;
        if (!caret) {
            flowLog(QString::fromUtf8("[CARET] unreadable — falling back to the model signal"));
        } else {
            flowLog(QStringLiteral("[CARET] startsSentence=%1 textAfter=%2")
                        .arg(boolText(caret->startsSentence), boolText(caret->hasTextAfterCaret)));
        }
    }

    if (isStale(run)) {
        // Cancelled before anything of this dictation was kept.
        abortDictation(run, QStringLiteral("[ABORT] Pipeline cancelled before injection/preview, bailing out"), false);
        co_return;
    }
    setTranscription(cleaned.text);
    const double historyDuration = recordingStartTime ? secondsSince(*recordingStartTime) : 0.0;
    // Cleared only past the stale test, since a stale run would otherwise wipe the start time of a
    // newer dictation.
    recordingStartTime.reset();
    // The recording is copied now because endSessionSuccessfully may remove the original. Both
    // settings must be on; otherwise a file name left from before is cleared.
    if (boolSetting(QStringLiteral("historyEnabled"), true) && boolSetting(QStringLiteral("historyKeepAudioEnabled"), true))
        pendingHistoryAudioFileName = importHistoryRecording(audioURL);
    else
        pendingHistoryAudioFileName.reset();

    const QDateTime processingStart = QDateTime::currentDateTime();
    // `current` is the text that the steps hand on. `segments` is filled only when voice commands
    // produced breaks; from then on translation, correction and vocabulary work on the segments
    // and rebuild `current` from them, so the two must be kept in step.
    QString current = cleaned.text;
    std::optional<QList<VoiceSegment>> segments;

    // Step 4.5: voice commands.
    if (boolSetting(QStringLiteral("voiceCommandsEnabled"), false)) {
        const QList<VoiceSegment> processed = processVoiceCommands(cleaned.text);
        const QString joined = joinSegments(processed);
        if (joined != cleaned.text) {
            current = joined;
            // Commands that change words but add no break leave `segments` empty, and the joined
            // text goes on as a single piece.
            if (hasBreaks(processed)) segments = processed;
            DebugLogger::shared().logPipelineStep(
                QStringLiteral("[4.5/7] Voice commands (%1 segments, breaks: %2)")
                    .arg(processed.size())
                    .arg(boolText(hasBreaks(processed))),
                true, false, std::nullopt, cleaned.text, joined, 0.0);
        }
    }

    // Step 5: auto-translation.
    const bool translationWanted = run->translationOverride.value_or(run->autoTranslate);
    // This decides only what is shown and logged as the current step; the translation call below
    // is made either way.
    if (translationWanted) {
        if (!isStale(run)) setProcessingStep(ProcessingStep::translating);
        DebugLogger::shared().logProcessingStep(ProcessingStep::translating);
    }
    {
        const QDateTime stepStart = QDateTime::currentDateTime();
        const QString input = current;
        if (segments) {
            // Segments go through one by one so that their breaks survive. One with no text, which
            // may carry just a break, is passed over.
            for (VoiceSegment& segment : *segments) {
                if (segment.text.isEmpty()) continue;
                segment.text = co_await autoTranslateIfNeeded(segment.text);
                if (!self) co_return;
            }
            current = joinSegments(*segments);
        } else {
            current = co_await autoTranslateIfNeeded(current);
            if (!self) co_return;
        }
        DebugLogger::shared().logPipelineStep(QStringLiteral("[5/7] Auto-translate"), translationWanted,
                                              translationWanted && current == input,
                                              QStringLiteral("same language or not needed"), input, current,
                                              secondsSince(stepStart));
    }

    // Step 6: auto-correction before the preview.
    {
        if (isCorrectionEnabledForDictation() && !correctsBeforeInjection()) {
            if (!isStale(run)) setProcessingStep(ProcessingStep::correcting);
            DebugLogger::shared().logProcessingStep(ProcessingStep::correcting);
        }
        const QDateTime stepStart = QDateTime::currentDateTime();
        const QString input = current;
        if (segments) {
            // The segments are corrected side by side and put back in order.
            std::vector<QCoro::Task<QString>> corrections;
            // Maps a task back to its segment. With segments of 30, 5 and 40 characters the short
            // one is left out, so `corrected` holds 0 and 2, and the second task's text goes into
            // segment 2.
            QList<int> corrected;
            for (int i = 0; i < segments->size(); ++i) {
                const QString& text = segments->at(i).text;
                if (!text.isEmpty() && characterCount(trimmedSpacesAndTabs(text)) >= 20) {
                    // The task receives its own copy of the text, so writing a finished segment
                    // back does not disturb tasks still pending.
                    corrections.push_back(applyAutoCorrectIfNeeded(text, AutoCorrectTiming::beforePreview,
                                                                   pendingFillersStripped, pendingDupsStripped));
                    corrected.append(i);
                }
            }
            // Awaiting in list order settles where the texts go, not which task finishes first.
            for (int k = 0; k < int(corrections.size()); ++k) {
                const QString out = co_await std::move(corrections[k]);
                if (!self) co_return;
                (*segments)[corrected[k]].text = out;
            }
            current = joinSegments(*segments);
        } else if (!isPunctuationOnly(current)) {
            current = co_await applyAutoCorrectIfNeeded(current, AutoCorrectTiming::beforePreview,
                                                        pendingFillersStripped, pendingDupsStripped);
            if (!self) co_return;
        }
        const bool skipped = correctsBeforeInjection();
        DebugLogger::shared().logPipelineStep(
            QStringLiteral("[6/7] Auto-correct (beforePreview)"),
            dictationOverrides.correction.value_or(boolSetting(QStringLiteral("autoCorrectEnabled"), true)), skipped,
            skipped ? std::optional<QString>(QStringLiteral("timing is beforeInjection")) : std::nullopt, input,
            current, secondsSince(stepStart));
    }

    // Step 6.5: the user's vocabulary.
    const QString vocabulary = defaults().stringForKey(QStringLiteral("transcriptionContext")).value_or(QString());
    // Runs after the correction so that the user's own spellings have the last word over it. With
    // segments, each is matched by itself, so a term split by a break is not found.
    if (!vocabulary.isEmpty()) {
        QString correctedText;
        if (segments) {
            for (VoiceSegment& segment : *segments) segment.text = correctVocabulary(segment.text, vocabulary);
            correctedText = joinSegments(*segments);
        } else {
            correctedText = correctVocabulary(current, vocabulary);
        }
        if (correctedText != current) {
            DebugLogger::shared().logPipelineStep(QStringLiteral("[6.5/7] Vocabulary correction (post-autocorrect)"),
                                                  true, false, std::nullopt, current, correctedText, 0.0);
            current = correctedText;
        }
    }

    // Casing and French spacing.
    if (boolSetting(QStringLiteral("rawCasingFixEnabled"), true)) {
        // The caret decides when it could be read: in mid-sentence the text starts small, even if
        // the engine wrote "Hello". Without a caret, a raw text starting in lower case keeps its
        // small start, provided the fragment setting is on and the engine writes casing. In the
        // remaining cases the start is capitalised.
        bool capitalizeStart = true;
        if (pendingCaretContext) capitalizeStart = pendingCaretContext->startsSentence;
        else if (boolSetting(QStringLiteral("fragmentBoundaryEnabled"), true) && casingKnown)
            capitalizeStart = !startsWithLowercaseLetter(raw);
        const QString output = applyFrenchSpacing(applyCasing(current, textLanguage, capitalizeStart), textLanguage);
        if (output != current) {
            flowLog(QString::fromUtf8("[TYPO-DETERM] casing/spacing applied — capitalizeStart=%1 in=%2 out=%3")
                        .arg(boolText(capitalizeStart))
                        .arg(characterCount(current))
                        .arg(characterCount(output)));
            current = output;
        }
    }

    // Publication.
    const QString finalText = current;
    // Taken before the diagnostics are awaited, so that wait does not count as processing.
    const double processingDuration = secondsSince(processingStart);
    std::optional<QVariantMap> diagnostics;
    if (transcriptionEngine_) {
        const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
        diagnostics = co_await engine->takeDiagnostics();
        if (!self) co_return;
    }

    // Translation, correction and diagnostics may have suspended, so the run is tested again.
    // Between here and the paste or preview there is no further await; a new one would need its
    // own test.
    if (isStale(run)) {
        abortDictation(run, QStringLiteral("[ABORT] Pipeline cancelled before injection/preview, bailing out"), false);
        co_return;
    }
    setTranscription(finalText);
    archiveRecording(audioURL, raw, finalText, rawValue(result.engineType), result.language, result.audioDuration,
                     diagnostics);
    pendingHistoryOriginalText = raw;
    pendingHistoryDuration = historyDuration;

    // Step 7: paste now, or show the preview.
    const bool previewWanted = run->reviewOverride ? *run->reviewOverride : !run->skipPreview;
    // File-only output needs both settings and overrules the preview: even with a review override
    // of true, the text goes straight to injectText.
    const bool fileOnly =
        boolSetting(QStringLiteral("outputToFile"), false) && boolSetting(QStringLiteral("outputFileOnly"), false);
    Q_UNUSED(processingDuration);
    presenter().hideRecordingIndicator();
    if (!previewWanted || fileOnly) {
        setProcessingStep(ProcessingStep::injecting);
        DebugLogger::shared().logProcessingStep(ProcessingStep::injecting);
        flowLog(QStringLiteral("[7/7] Injecting text directly (skipPreview=true)..."));
        const QDateTime injectionStart = QDateTime::currentDateTime();
        currentRun_ = run;
        const bool pasted = co_await injectText(finalText, true);
        if (!self) co_return;
        // Another run may have taken the place during the paste, so the member is cleared only if
        // it still holds this one.
        if (currentRun_ == run) currentRun_.reset();
        flowLogTimed(QStringLiteral("[7/7] Text injected"), injectionStart);
        run->processingDuration = processingDuration;
        endSessionSuccessfully(run, finalText, pasted, secondsSince(injectionStart));
    } else {
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: Setting state to .previewing"));
        setState(AppState::previewing);
        presenter().showPreview(this, recordingScreen);
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: PreviewWindowController.show() called"));
        flowLog(QStringLiteral("[7/7] Preview shown (state: .previewing)"));
        run->processingDuration = processingDuration;
        // Showing the preview counts as delivered here: with true passed, the session is logged as
        // complete and counted, with an injection time of 0.0.
        endSessionSuccessfully(run, finalText, true, 0.0);
    }
}

// Ends a dictation that yields no text. Silence and empty text come in announced and, for a
// current run, give the sound, the idle state and the end signal. Cancellations come in
// unannounced and only close the log session, dispose of the recording and resume the media.
void AppViewModel::abortDictation(const std::shared_ptr<Run>& run, const QString& line, bool announced,
                                  const LogSource& source) {
    DebugLogger::shared().log(line, source);
    DebugLogger::shared().endSession(false);
    disposeOfRecording(run->audioURL);
    // A cancelled dictation leaves the state to whoever cancelled it.
    if (announced && !isStale(run)) {
        play(QStringLiteral("Basso"));
        presenter().hideRecordingIndicator();
        setState(AppState::idle);
        emit dictationEnded(run->dictation, false);
    }
    resumeMediaInBackground();
}

// Closes the session for delivered and undelivered text alike; `pasted` tells them apart. It sets
// no application state, and the end signal carries the run's own dictation, so a receiver can tell
// which one ended.
void AppViewModel::endSessionSuccessfully(const std::shared_ptr<Run>& run, const QString& finalText, bool pasted,
                                          double injectionDuration) {
    DebugLogger::shared().logSessionSummary(secondsSince(run->pipelineStart), run->recordingDuration,
                                            run->transcriptionDuration, run->processingDuration, injectionDuration,
                                            characterCount(finalText));
    if (boolSetting(QStringLiteral("debugLoggingEnabled"), false)) {
        flowLog(QStringLiteral("[DEBUG] Audio file preserved for analysis: ") + QFileInfo(run->audioURL).fileName());
    } else {
        disposeOfRecording(run->audioURL);
    }
    // The engine was used whether or not the text arrived, so this is set on both paths. The time
    // of the last dictation follows only after a delivery, with the same moment.
    lastModelActivity = QDateTime::currentDateTime();
    if (!pasted) {
        // The text was not delivered (it waits in the preview, or it was
        // empty): this session did not complete.
        flowLogTimed(QStringLiteral("<<< stopRecordingAndTranscribe INCOMPLETE (text not pasted)"), run->pipelineStart);
        DebugLogger::shared().endSession(false);
        emit dictationEnded(run->dictation, false);
        resumeMediaInBackground();
        return;
    }
    lastDictationTime = lastModelActivity;
    flowLogTimed(QStringLiteral("<<< stopRecordingAndTranscribe COMPLETE"), run->pipelineStart);
    DebugLogger::shared().endSession(true);
    const QString counterKey = QStringLiteral("analytics_total_sessions");
    // Counts delivered dictations, this one included, so the test below for more than 9 is first
    // met by the tenth.
    const qint64 sessions = defaults().integerForKey(counterKey) + 1;
    defaults().setInteger(counterKey, sessions);
    FollowUpPrompts::recordDictation(run->recordingDuration);
    const bool onboarded = defaults().boolForKey(QStringLiteral("hasCompletedOnboarding"));
    // At most one prompt follows a dictation, and the news goes before the review request. It is
    // marked as seen before it is shown.
    if (onboarded && FollowUpPrompts::whatsNewShouldShow() && sessions > 9) {
        FollowUpPrompts::markWhatsNewSeen();
        presenter().showWhatsNew();
    } else if (onboarded && FollowUpPrompts::reviewPromptDue()) {
        QPointer<AppViewModel> self(this);
        // Three seconds later the prompt appears only if the application is idle, so a dictation
        // begun meanwhile suppresses it. With `this` as the context object, the timer does not
        // fire once the view model is destroyed.
        QTimer::singleShot(3000, this, [self] {
            if (self && self->state_ == AppState::idle) self->presenter().showReviewPrompt();
        });
    }
    emit dictationEnded(run->dictation, true);
    resumeMediaInBackground();
}

// Sorts the failure into three outcomes. Missing audio gives a sound but no error, a transcription
// error shows its own description, and anything else is shown as a failed recording. The log
// session, the recording and the media are dealt with even for a stale run; the visible part is
// for the current one.
void AppViewModel::endPipelineWithError(const std::shared_ptr<Run>& run, std::exception_ptr failure) {
    bool noAudio = false;
    std::optional<TranscriptionError> transcriptionError;
    try {
        // An exception_ptr does not reveal its type, so it is thrown again to let the handlers
        // pick it out. A recorder error of another kind leaves both variables unset and takes the
        // general path.
        std::rethrow_exception(failure);
    } catch (const AudioRecorder::RecorderError& e) {
        noAudio = e.kind() == AudioRecorder::RecorderError::Kind::noAudioData;
    } catch (const TranscriptionErrorException& e) {
        transcriptionError = e.error();
    } catch (...) {
    }
    QString message;
    if (noAudio) {
        flowLogTimed(QStringLiteral("<<< stopRecordingAndTranscribe EXIT (no audio)"), run->pipelineStart);
    } else if (transcriptionError) {
        message = transcriptionError->errorDescription();
        flowLog(QStringLiteral("<<< stopRecordingAndTranscribe ERROR: ") +
                (message.isEmpty() ? QStringLiteral("unknown") : message));
    } else {
        flowLog(QStringLiteral("<<< stopRecordingAndTranscribe ERROR: ") + describe(failure));
    }
    DebugLogger::shared().endSession(false);
    disposeOfRecording(run->audioURL);
    if (!isStale(run)) {
        presenter().hideRecordingIndicator();
        clearPendingHistory();
        if (noAudio) {
            play(QStringLiteral("Basso"));
        } else if (transcriptionError) {
            // An error without a description still needs words for the user, so the localised
            // unknown-error text fills in; the log says "unknown".
            setError(TalvoError::transcriptionFailed(message.isEmpty() ? L10n::string(QStringLiteral("error.unknown"))
                                                                       : message));
        } else {
            setError(TalvoError(TalvoError::audioRecordingFailed));
        }
        setState(AppState::idle);
        emit dictationEnded(run->dictation, false);
    }
    resumeMediaInBackground();
}

QCoro::Task<QString> AppViewModel::applyAutoCorrectIfNeeded(QString text, AutoCorrectTiming timing, int fillersStripped,
                                                            int dupsStripped) {
    // The language-model correction joins here; until then the text passes
    // through unchanged.
    Q_UNUSED(timing);
    Q_UNUSED(fillersStripped);
    Q_UNUSED(dupsStripped);
    co_return text;
}

QCoro::Task<QString> AppViewModel::autoTranslateIfNeeded(QString text) {
    // On-device translation joins here; until then the text passes through.
    co_return text;
}
