// The last stretch of a dictation: correction before the paste, numbers,
// focus, the sentence end, the history, and the paste itself.

#include "controller/app_view_model_p.h"
#include "core/console.h"
#include "system/injection/text_injector.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

using namespace controller_detail;

namespace {

// Carries a finished dictation, or a history entry, through its final steps and pastes it into
// another application. The text passes in order through optional correction, number conversion,
// file output, a focus check, bringing the target to the front, the sentence ending, storage and
// the injector. Failures along the way mostly lead to one shared recovery step, which leaves the
// text in a preview. The steps are coroutines that share the view model's pending history, target
// application and state, and all of these may change while a step is suspended.
void flowLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().log(message, source);
}

// Suspends only the calling coroutine; the event loop keeps running. Other code may therefore
// change or destroy the view model during the pause, which is why callers test their QPointer
// afterwards.
QCoro::Task<> wait(int milliseconds) { co_await QCoro::sleepFor(std::chrono::milliseconds(milliseconds)); }

}  // namespace

// Yields false on each path, so a caller can hand its result straight on as "not pasted". The text
// is taken by value because the coroutine outlives the call expression that started it.
QCoro::Task<bool> AppViewModel::showPreviewForRecovery(QString text) {
    QPointer<AppViewModel> self(this);
    setTranscription(text);
    setError(TalvoError(TalvoError::injectionFailed));
    play(QStringLiteral("Basso"));
    setState(AppState::previewing);
    co_await wait(100);
    if (!self) co_return false;
    presenter().showPreview(this, recordingScreen);
    co_await wait(50);
    if (!self) co_return false;
    // Comes after the preview is shown and a short pause, so the window exists by the time this
    // application asks for focus.
    environment_.desktop->activateSelf();
    co_return false;
}

// Yields true only when the text was pasted, or when file-only output took it. False covers an
// empty text, a cancelled run, a destroyed view model and a text left in the preview.
QCoro::Task<bool> AppViewModel::injectText(QString text, bool normalizeNumbers) {
    // Turns null when the view model is destroyed during a suspension. Each co_await that is
    // followed by member access needs this test first.
    QPointer<AppViewModel> self(this);
    // Holds the run this call began with, so a newer run cannot be mistaken for it later. Without
    // a run, cancelled() stays false throughout.
    const std::shared_ptr<Run> run = currentRun_;
    const auto cancelled = [this, run] { return run && isStale(run); };
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injectText called with: ") + prefixCharacters(text, 50) +
                       QStringLiteral("..."));

    // Correction just before the paste.
    if (isCorrectionEnabledForDictation() && correctsBeforeInjection()) {
        setProcessingStep(ProcessingStep::correcting);
        DebugLogger::shared().logProcessingStep(QStringLiteral("correcting (beforeInjection)"));
        flowLog(QStringLiteral("[INJECT] Auto-correct (beforeInjection) starting..."));
        const QDateTime start = QDateTime::currentDateTime();
        // Both counts are copied before the first suspension, so each line's correction gets the
        // same values even if the members change meanwhile.
        const int fillers = pendingFillersStripped;
        const int dups = pendingDupsStripped;
        const QString input = text;
        QString output;
        // Line breaks spoken as commands must survive correction, so each line is corrected
        // separately and the breaks are put back by the join.
        if (boolSetting(QStringLiteral("voiceCommandsEnabled"), false) && text.contains(QLatin1Char('\n'))) {
            QStringList lines = text.split(QLatin1Char('\n'));
            std::vector<QCoro::Task<QString>> corrections;
            QList<int> indices;
            for (int i = 0; i < lines.size(); ++i) {
                lines[i] = trimmedSpacesAndTabs(lines[i]);
                // Lines under 20 characters are only trimmed, but keep their place. For "Hello",
                // an empty line and "this is a longer second line", only the third is corrected:
                // indices holds 2, and corrections[0] is written back to lines[2].
                if (!lines[i].isEmpty() && characterCount(lines[i]) >= 20) {
                    corrections.push_back(
                        applyAutoCorrectIfNeeded(lines[i], AutoCorrectTiming::beforeInjection, fillers, dups));
                    indices.append(i);
                }
            }
            // QCoro tasks start when they are created, so all the corrections are already under
            // way here. Awaiting them in order does not make them run one after another.
            for (int k = 0; k < int(corrections.size()); ++k) {
                const QString corrected = co_await std::move(corrections[k]);
                if (!self) co_return false;
                lines[indices[k]] = corrected;
            }
            output = lines.join(QLatin1Char('\n'));
        } else if (isPunctuationOnly(text)) {
            output = text;
        } else {
            output = co_await applyAutoCorrectIfNeeded(text, AutoCorrectTiming::beforeInjection, fillers, dups);
            if (!self) co_return false;
        }
        DebugLogger::shared().logPipelineStep(QStringLiteral("Auto-correct (beforeInjection)"), true, false,
                                              std::nullopt, input, output, secondsSince(start));
        setTranscription(output);
        text = output;
    }

    // Spoken numbers as digits.
    if (normalizeNumbers) {
        // The qualifier is required: the bool parameter of the same name hides the function.
        const QString normalized = controller_detail::normalizeNumbers(text, pendingITNLanguageCode);
        if (normalized != text) {
            setTranscription(normalized);
            text = normalized;
        }
    }
    // The text before any sentence ending or trailing space. Recovery previews show this form, so
    // a later paste decides on the ending afresh instead of adding a second one.
    const QString prepared = text;

    // The history entry and the transcript line, once per dictation.
    const auto storePending = [this](const QString& finalText) {
        // Nothing pending means an earlier attempt has stored this dictation, which counts as
        // success. A paste repeated from the preview thus makes no second entry.
        if (!pendingHistoryOriginalText) return true;
        const QString rawText = *pendingHistoryOriginalText;
        const double duration = pendingHistoryDuration;
        saveToHistory(finalText, rawText, duration);
        const bool written = writeToOutputFileChecked(finalText, rawText, duration);
        // Cleared whether or not the file took the line, because the history entry has been made
        // by now.
        pendingHistoryOriginalText.reset();
        pendingHistoryDuration = 0.0;
        return written;
    };

    // File-only mode: nothing is pasted.
    if (boolSetting(QStringLiteral("outputToFile"), false) && boolSetting(QStringLiteral("outputFileOnly"), false)) {
        if (outputFileURL_) {
            // Tested before storing, so a cancelled run leaves neither a history entry nor a
            // transcript line.
            if (cancelled()) co_return false;
            const bool written = storePending(prepared);
            if (!written) {
                // The file refused the line: the text stays with the user.
                flowLog(QStringLiteral("[OUTPUT] Writing the transcript file failed — showing preview"));
                co_return co_await showPreviewForRecovery(prepared);
            }
            play(QStringLiteral("Morse"));
            setState(AppState::idle);
            setTranscription(std::nullopt);
            setTransformationStack({});
            appBeforeRecording.reset();
            co_return true;
        }
        // No file chosen: pasting keeps the dictation.
        flowLog(QStringLiteral("[OUTPUT] File-only output has no file chosen — pasting instead"));
    }

    // Did the user move to another application meanwhile?
    const std::optional<RunningApplication> frontmost = environment_.desktop->frontmostApplication();
    const QString own = environment_.desktop->ownBundleIdentifier();
    // Process identifiers are compared, not names. Recorded in process 100 with 200 now in front
    // leads to the preview, unless 200 is this application itself. A paste from the preview skips
    // the test, since its target is chosen further down.
    if (state_ != AppState::previewing && appBeforeRecording && frontmost &&
        !sameBundle(frontmost->bundleIdentifier, own) &&
        frontmost->processIdentifier != appBeforeRecording->processIdentifier) {
        flowLog(QString::fromUtf8("[INJECT] App changed during recording (was %1, now %2) — showing preview for manual "
                                  "recovery")
                    .arg(applicationName(appBeforeRecording, QStringLiteral("?")),
                         applicationName(frontmost, QStringLiteral("?"))));
        if (cancelled()) co_return false;
        // Stored before the preview opens, so the entry remains even if the user dismisses the
        // text.
        storePending(prepared);
        co_return co_await showPreviewForRecovery(prepared);
    }

    setState(AppState::injecting);
    setProcessingStep(ProcessingStep::injecting);
    DebugLogger::shared().logProcessingStep(QStringLiteral("injecting (text injection)"));
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: state = .injecting"));
    flowLog(QStringLiteral("[FOCUS] Starting injection, appBeforeRecording: ") +
            applicationName(appBeforeRecording, QStringLiteral("nil")));
    flowLog(QStringLiteral("[FOCUS] Current frontmost app: %1 (pid: %2)")
                .arg(applicationName(frontmost, QStringLiteral("nil")))
                .arg(frontmost ? frontmost->processIdentifier : 0));

    // Bring the target back.
    bool targetInFront = true;
    // An open preview hands focus back to the last external application. Otherwise the application
    // noted at recording is activated, and if none was noted, the paste goes to whatever is in
    // front.
    if (presenter().isPreviewVisible()) {
        flowLog(QStringLiteral("[FOCUS] Preview visible, calling dismissAndRestoreFocus (target override: %1)")
                    .arg(applicationName(lastExternalFrontApp, QStringLiteral("nil"))));
        const bool activated = co_await presenter().dismissPreviewAndRestoreFocus(lastExternalFrontApp);
        if (!self) co_return false;
        if (activated) co_await wait(150);
        if (!self) co_return false;
    } else if (!appBeforeRecording) {
        flowLog(QStringLiteral("[FOCUS] No appBeforeRecording saved!"));
    } else {
        // A copy, so the checks below compare against the same process even if the member changes
        // during the waits.
        const RunningApplication target = *appBeforeRecording;
        flowLog(QStringLiteral("[FOCUS] Direct injection mode, activating: %1 (pid: %2)")
                    .arg(target.localizedName.value_or(QStringLiteral("unknown")))
                    .arg(target.processIdentifier));
        environment_.desktop->activate(target);
        targetInFront = false;
        // Activation may take effect late, so the front application is polled up to ten times, 50
        // ms apart: at most about half a second before giving up.
        for (int check = 1; check <= 10; ++check) {
            co_await wait(50);
            if (!self) co_return false;
            const std::optional<RunningApplication> now = environment_.desktop->frontmostApplication();
            if (now && now->processIdentifier == target.processIdentifier) {
                flowLog(QStringLiteral("[FOCUS] App activated after %1 attempts").arg(check));
                targetInFront = true;
                break;
            }
        }
        const std::optional<RunningApplication> after = environment_.desktop->frontmostApplication();
        flowLog(QStringLiteral("[FOCUS] After activation, frontmost: %1 (pid: %2)")
                    .arg(applicationName(after, QStringLiteral("nil")))
                    .arg(after ? after->processIdentifier : 0));
        co_await wait(100);
        if (!self) co_return false;
    }
    // Used up on success and failure alike, so a later paste does not chase an application noted
    // for this one.
    appBeforeRecording.reset();
    if (!targetInFront) {
        // Pasting now would type into whatever window is in front.
        flowLog(QStringLiteral("[FOCUS] Target did not come to the front — showing preview for manual recovery"));
        if (cancelled()) co_return false;
        storePending(prepared);
        co_return co_await showPreviewForRecovery(prepared);
    }

    // The sentence end.
    QString finalText;
    const bool suppressed = (pendingCaretContext && pendingCaretContext->hasTextAfterCaret) ||
                            (boolSetting(QStringLiteral("fragmentBoundaryEnabled"), true) && pendingRawLooksLikeFragment);
    if (suppressed) {
        flowLog(QString::fromUtf8("[POSTFIX] suppressed — raw ASR signalled a fragment (lowercase initial)"));
        // A fragment gets one space in place of a sentence ending: "and then" becomes "and then ",
        // while a text already ending in a space is unchanged.
        finalText = text.endsWith(QLatin1Char(' ')) ? text : text + QLatin1Char(' ');
    } else if (boolSetting(QStringLiteral("voiceCommandsEnabled"), false) && text.contains(QLatin1Char('\n'))) {
        QStringList lines = text.split(QLatin1Char('\n'));
        // Only the last line is terminated. Splitting yields at least one element, so last() is
        // valid.
        lines.last() = sentenceTerminated(lines.last());
        finalText = lines.join(QLatin1Char('\n'));
    } else {
        finalText = sentenceTerminated(text);
    }
    flowLog(QStringLiteral("[INJECT] Final text to inject: ") + prefixCharacters(finalText, 80));

    // Trimming matters here: an empty text in the suppressed branch has become a single space by
    // now.
    if (finalText.trimmed().isEmpty()) {
        // Nothing to paste: nothing is stored or announced either.
        flowLog(QStringLiteral("[INJECT] Nothing to inject (empty text)"));
        clearPendingHistory();
        setState(AppState::idle);
        setTranscription(std::nullopt);
        co_return false;
    }
    if (cancelled()) {
        flowLog(QStringLiteral("[INJECT] Injection interrupted by cancel, no recovery UI (state: %1)")
                    .arg(state_.description()));
        co_return false;
    }
    // Stored before the paste, so the dictation is in the history even when the injector fails.
    storePending(finalText);

    flowLog(QStringLiteral("[INJECT] Calling textInjector.inject()"));
    // C++ forbids co_await inside a catch handler. The exception is kept here so that the recovery
    // preview can be awaited after the try block.
    std::exception_ptr failure;
    std::optional<TextInjector::InjectionError::Kind> injectionKind;
    // Kept in a local: g++ 12 mishandles temporaries of a conditional inside
    // a co_await expression.
    std::stop_token stopToken;
    // Without a run the token stays default-constructed and never signals a stop.
    if (run) stopToken = run->stop.get_token();
    try {
        co_await environment_.injector->inject(finalText, stopToken);
    } catch (const TextInjector::InjectionError& e) {
        injectionKind = e.kind();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return false;
    // Success is handled before the cancel test: text that has already been pasted counts as
    // delivered, even if a cancel arrived meanwhile.
    if (!failure) {
        flowLog(QStringLiteral("[INJECT] Injection successful"));
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection successful"));
        lastInjectedText = finalText;
        lastInjectionDate = QDateTime::currentDateTime();
        play(QStringLiteral("Morse"));
        setLastInjectionFailedAccessibility(false);
        setState(AppState::idle);
        setTranscription(std::nullopt);
        setTransformationStack({});
        setActiveProfile(std::nullopt);
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection complete, state = .idle"));
        co_return true;
    }
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection failed with error: ") + describe(failure));
    // Stopping the injector can itself end in an exception, so a cancelled run must leave here
    // before an error and preview appear.
    if (cancelled()) {
        flowLog(QStringLiteral("[INJECT] Injection interrupted by cancel, no recovery UI (state: %1)")
                    .arg(state_.description()));
        co_return false;
    }
    // An empty kind, left by any other exception, compares unequal and clears the flag.
    setLastInjectionFailedAccessibility(injectionKind == TextInjector::InjectionError::Kind::accessibilityNotGranted);
    co_await showPreviewForRecovery(prepared);
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection failed, showing preview for text recovery"));
    co_return false;
}

// Puts the chosen target in the place of the application noted at recording, so that injectText
// treats the entry like a dictation and brings that target to the front.
QCoro::Task<bool> AppViewModel::injectFromHistory(QString text) {
    dictationOverrides = DictationOverrides();
    std::optional<RunningApplication> target = lastExternalFrontApp ? lastExternalFrontApp : appBeforeHistoryOpen;
    if (target) {
        appBeforeRecording = target;
        appBeforeHistoryOpen.reset();
    }
    // Number conversion is switched off, while correction and the sentence ending still follow the
    // settings.
    const bool pasted = co_await injectText(std::move(text), false);
    co_return pasted;
}

void AppViewModel::cancelPreview() {
    // In other states the pending history and target may belong to a dictation still in progress,
    // so nothing is touched.
    if (state_ != AppState::previewing) return;
    // The dictation ends here: nothing of it may reach a later paste.
    clearPendingHistory();
    setTranscription(std::nullopt);
    setTransformationStack({});
    setError(std::nullopt);
    appBeforeRecording.reset();
    setState(AppState::idle);
}
