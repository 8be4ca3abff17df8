// The last step of a dictation, the paste: correction before the paste,
// numbers, focus, the sentence end, the history, and the paste itself. It
// reads what the dictation carries (its target, caret context, fragment
// sign and history values) from the Dictation it is given.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/dictation_pipeline.h"
#include "core/console.h"
#include "llm/text_processing_service.h"
#include "system/injection/text_injector.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <utility>
#include <vector>

using namespace controller_detail;

namespace {

void flowLog(const QString& message, const LogSource& source = LogSource::current()) {
    DebugLogger::shared().log(message, source);
}

QCoro::Task<> wait(int milliseconds) { co_await QCoro::sleepFor(std::chrono::milliseconds(milliseconds)); }

}  // namespace

QCoro::Task<bool> DictationPipeline::inject(std::shared_ptr<Dictation> d, QString text, bool normalizeNumbers) {
    QPointer<AppViewModel> alive(&vm_);
    const auto cancelled = [d] { return d->isCancelled(); };
    Console::printPrivateLine(QStringLiteral("[DEBUG] AppViewModel: injectText called with: ") +
                              prefixCharacters(text, 50) + QStringLiteral("..."));

    text = co_await correctBeforeInjection(d, text);
    if (!alive) co_return false;

    // Spoken numbers as digits.
    if (normalizeNumbers) {
        const QString normalized = TextProcessingService::normalizeNumbers(text, d->pendingITNLanguageCode);
        if (normalized != text) {
            vm_.setTranscription(normalized);
            text = normalized;
        }
    }
    const QString prepared = text;

    // File-only mode: nothing is pasted.
    if (boolSetting(QStringLiteral("outputToFile"), false) && boolSetting(QStringLiteral("outputFileOnly"), false)) {
        if (vm_.outputFileURL_) {
            if (cancelled()) co_return false;
            const bool written = co_await storeInHistory(d, prepared);
            if (!alive) co_return false;
            if (!written) {
                // The file refused the line: the text stays with the user.
                flowLog(QStringLiteral("[OUTPUT] Writing the transcript file failed — showing preview"));
                co_return co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false));
            }
            vm_.play(QStringLiteral("Morse"));
            d->appBeforeRecording.reset();
            vm_.forgetDictation(d);
            vm_.setState(AppState::idle);
            vm_.setTranscription(std::nullopt);
            vm_.setTransformationStack({});
            vm_.clearTranslationRequest();
            co_return true;
        }
        // No file chosen: pasting keeps the dictation.
        flowLog(QStringLiteral("[OUTPUT] File-only output has no file chosen — pasting instead"));
    }

    // Did the user move to another window meanwhile? The target is the window
    // the recording began in: another window of the same program is in front
    // when that one closed, and it must not receive the text.
    const std::optional<RunningApplication> frontmost = vm_.environment_.desktop->frontmostApplication();
    const QString own = vm_.environment_.desktop->ownBundleIdentifier();
    if (vm_.state_ != AppState::previewing && d->appBeforeRecording && frontmost &&
        !sameBundle(frontmost->bundleIdentifier, own) && !frontmost->sameWindow(*d->appBeforeRecording)) {
        flowLog(QString::fromUtf8("[INJECT] App changed during recording (was %1, now %2) — showing preview for manual "
                                  "recovery")
                    .arg(applicationName(d->appBeforeRecording, QStringLiteral("?")),
                         applicationName(frontmost, QStringLiteral("?"))));
        if (cancelled()) co_return false;
        co_await storeInHistory(d, prepared);
        if (!alive) co_return false;
        co_return co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false));
    }

    vm_.setState(AppState::injecting);
    vm_.setProcessingStep(ProcessingStep::injecting);
    DebugLogger::shared().logProcessingStep(QStringLiteral("injecting (text injection)"));
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: state = .injecting"));
    flowLog(QStringLiteral("[FOCUS] Starting injection, appBeforeRecording: ") +
            applicationName(d->appBeforeRecording, QStringLiteral("nil")));
    flowLog(QStringLiteral("[FOCUS] Current frontmost app: %1 (pid: %2)")
                .arg(applicationName(frontmost, QStringLiteral("nil")))
                .arg(frontmost ? frontmost->processIdentifier : 0));

    const bool targetInFront = co_await bringTargetToFront(d);
    if (!alive) co_return false;
    if (!targetInFront) {
        // Pasting now would type into whatever window is in front.
        flowLog(QStringLiteral("[FOCUS] Target did not come to the front — showing preview for manual recovery"));
        if (cancelled()) co_return false;
        co_await storeInHistory(d, prepared);
        if (!alive) co_return false;
        co_return co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false));
    }

    // A word right before the caret gets a blank between it and the text;
    // the history keeps the text without it.
    const QString terminated = withSentenceEnd(*d, text);
    const QString finalText = d->pendingCaretContext ? d->pendingCaretContext->spacedBefore(terminated) : terminated;
    flowLog(QStringLiteral("[INJECT] Final text to inject: ") + prefixCharacters(finalText, 80));

    if (finalText.trimmed().isEmpty()) {
        // Nothing to paste: nothing is stored or announced either.
        flowLog(QStringLiteral("[INJECT] Nothing to inject (empty text)"));
        d->pendingHistoryOriginalText.reset();
        d->pendingHistoryDuration = 0.0;
        d->pendingHistoryAudioFileName.reset();
        vm_.forgetDictation(d);
        vm_.setState(AppState::idle);
        vm_.setTranscription(std::nullopt);
        co_return false;
    }
    if (cancelled()) {
        flowLog(QStringLiteral("[INJECT] Injection interrupted by cancel, no recovery UI (state: %1)")
                    .arg(vm_.state_.description()));
        co_return false;
    }
    co_await storeInHistory(d, terminated);
    if (!alive) co_return false;

    flowLog(QStringLiteral("[INJECT] Calling textInjector.inject()"));
    std::exception_ptr failure;
    std::optional<TextInjector::InjectionError::Kind> injectionKind;
    const std::shared_ptr<DictationInjector> injector = vm_.environment_.injector;
    const std::stop_token stopToken = d->stopToken();
    try {
        co_await injector->inject(finalText, stopToken);
    } catch (const TextInjector::InjectionError& e) {
        injectionKind = e.kind();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return false;
    if (!failure) {
        flowLog(QStringLiteral("[INJECT] Injection successful"));
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection successful"));
        vm_.lastInjectedText = finalText;
        vm_.lastInjectionDate = QDateTime::currentDateTime();
        vm_.play(QStringLiteral("Morse"));
        vm_.setLastInjectionFailedAccessibility(false);
        vm_.forgetDictation(d);
        vm_.setState(AppState::idle);
        vm_.setTranscription(std::nullopt);
        vm_.setTransformationStack({});
        vm_.clearTranslationRequest();
        vm_.setActiveProfile(std::nullopt);
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection complete, state = .idle"));
        co_return true;
    }
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection failed with error: ") +
                       describeFailure(failure, kUnknownFailure));
    if (cancelled()) {
        flowLog(QStringLiteral("[INJECT] Injection interrupted by cancel, no recovery UI (state: %1)")
                    .arg(vm_.state_.description()));
        co_return false;
    }
    vm_.setLastInjectionFailedAccessibility(injectionKind == TextInjector::InjectionError::Kind::accessibilityNotGranted);
    co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false));
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection failed, showing preview for text recovery"));
    co_return false;
}

// Correction just before the paste, when its timing says so; multi-line
// dictations line by line, side by side.
QCoro::Task<QString> DictationPipeline::correctBeforeInjection(std::shared_ptr<Dictation> d, QString text) {
    QPointer<AppViewModel> alive(&vm_);
    const DictationOverrides& overrides = d->overrides();
    if (!AppViewModel::isCorrectionEnabledForDictation(overrides) || !AppViewModel::correctsBeforeInjection(overrides))
        co_return text;
    vm_.setProcessingStep(ProcessingStep::correcting);
    DebugLogger::shared().logProcessingStep(QStringLiteral("correcting (beforeInjection)"));
    flowLog(QStringLiteral("[INJECT] Auto-correct (beforeInjection) starting..."));
    const QDateTime start = QDateTime::currentDateTime();
    const int fillers = d->pendingFillersStripped;
    const int dups = d->pendingDupsStripped;
    QString output;
    if (boolSetting(QStringLiteral("voiceCommandsEnabled"), false) && text.contains(QLatin1Char('\n'))) {
        // The long lines, side by side, with one action for all of them.
        QStringList lines = text.split(QLatin1Char('\n'));
        QStringList pieces;
        QList<int> indices;
        for (int i = 0; i < lines.size(); ++i) {
            lines[i] = trimmedSpacesAndTabs(lines[i]);
            if (!lines[i].isEmpty() && characterCount(lines[i]) >= 20) {
                pieces << lines[i];
                indices << i;
            }
        }
        QCoro::Task<QStringList> correcting =
            vm_.applyAutoCorrectIfNeeded(d, text, pieces, AutoCorrectTiming::beforeInjection, fillers, dups);
        const QStringList corrected = co_await correcting;
        if (!alive) co_return text;
        for (int k = 0; k < indices.size(); ++k) lines[indices[k]] = corrected[k];
        output = lines.join(QLatin1Char('\n'));
    } else if (isPunctuationOnly(text)) {
        output = text;
    } else {
        QCoro::Task<QStringList> correcting =
            vm_.applyAutoCorrectIfNeeded(d, text, {text}, AutoCorrectTiming::beforeInjection, fillers, dups);
        const QStringList corrected = co_await correcting;
        if (!alive) co_return text;
        output = corrected.value(0, text);
    }
    DebugLogger::shared().logPipelineStep(QStringLiteral("Auto-correct (beforeInjection)"), true, false, std::nullopt,
                                          text, output, secondsSince(start));
    vm_.setTranscription(output);
    co_return output;
}

// The history entry and the transcript line, once per dictation: the first
// road that stores them consumes the pending raw transcript. False when the
// transcript file refused the line.
QCoro::Task<bool> DictationPipeline::storeInHistory(std::shared_ptr<Dictation> d, QString finalText) {
    if (!d->pendingHistoryOriginalText) co_return true;
    const QString rawText = *std::exchange(d->pendingHistoryOriginalText, std::nullopt);
    const double duration = std::exchange(d->pendingHistoryDuration, 0.0);
    vm_.saveToHistory(finalText, rawText, duration, std::exchange(d->pendingHistoryAudioFileName, std::nullopt));
    const bool written = co_await vm_.writeToOutputFileChecked(finalText, rawText, duration);
    co_return written;
}

// Brings the window the recording began in back to the front; false when it
// was asked to come and did not (or is gone).
QCoro::Task<bool> DictationPipeline::bringTargetToFront(std::shared_ptr<Dictation> d) {
    QPointer<AppViewModel> alive(&vm_);
    bool targetInFront = true;
    DesktopApplications& desktop = *vm_.environment_.desktop;
    if (vm_.presenter().isPreviewVisible()) {
        flowLog(QStringLiteral("[FOCUS] Preview visible, calling dismissAndRestoreFocus (target override: %1)")
                    .arg(applicationName(vm_.lastExternalFrontApp, QStringLiteral("nil"))));
        const bool activated = co_await vm_.presenter().dismissPreviewAndRestoreFocus(vm_.lastExternalFrontApp);
        if (!alive) co_return false;
        if (activated) co_await wait(150);
        if (!alive) co_return false;
    } else if (!d->appBeforeRecording) {
        flowLog(QStringLiteral("[FOCUS] No appBeforeRecording saved!"));
    } else {
        const RunningApplication target = *d->appBeforeRecording;
        flowLog(QStringLiteral("[FOCUS] Direct injection mode, activating: %1 (pid: %2)")
                    .arg(target.localizedName.value_or(QStringLiteral("unknown")))
                    .arg(target.processIdentifier));
        // A window that is gone cannot come back; another window of its
        // program taking its place is not the target.
        const bool asked = desktop.activate(target);
        targetInFront = false;
        for (int check = 1; asked && check <= 10; ++check) {
            co_await wait(50);
            if (!alive) co_return false;
            const std::optional<RunningApplication> now = desktop.frontmostApplication();
            if (now && now->sameWindow(target)) {
                flowLog(QStringLiteral("[FOCUS] App activated after %1 attempts").arg(check));
                targetInFront = true;
                break;
            }
        }
        const std::optional<RunningApplication> after = desktop.frontmostApplication();
        flowLog(QStringLiteral("[FOCUS] After activation, frontmost: %1 (pid: %2)")
                    .arg(applicationName(after, QStringLiteral("nil")))
                    .arg(after ? after->processIdentifier : 0));
        co_await wait(100);
        if (!alive) co_return false;
    }
    d->appBeforeRecording.reset();
    co_return targetInFront;
}

// The sentence end, unless the text continues a sentence: text after the
// caret, or a raw transcript that began as a fragment.
QString DictationPipeline::withSentenceEnd(const Dictation& d, const QString& text) const {
    const bool suppressed = (d.pendingCaretContext && d.pendingCaretContext->hasTextAfterCaret) ||
                            (boolSetting(QStringLiteral("fragmentBoundaryEnabled"), true) && d.pendingRawLooksLikeFragment);
    if (suppressed) {
        flowLog(QString::fromUtf8("[POSTFIX] suppressed — raw ASR signalled a fragment (lowercase initial)"));
        return text.endsWith(QLatin1Char(' ')) ? text : text + QLatin1Char(' ');
    }
    if (boolSetting(QStringLiteral("voiceCommandsEnabled"), false) && text.contains(QLatin1Char('\n'))) {
        QStringList lines = text.split(QLatin1Char('\n'));
        lines.last() = sentenceTerminated(lines.last());
        return lines.join(QLatin1Char('\n'));
    }
    return sentenceTerminated(text);
}

QString DictationPipeline::deliveredText(const Dictation& d, const QString& text, bool numbersAsDigits) const {
    const QString digits = numbersAsDigits ? TextProcessingService::normalizeNumbers(text, d.pendingITNLanguageCode) : text;
    QString delivered = withSentenceEnd(d, digits);
    if (delivered.endsWith(QLatin1Char(' ')) && !delivered.trimmed().isEmpty()) delivered.chop(1);
    return delivered;
}

// The text comes back in the preview, so that it is not lost.
QCoro::Task<bool> DictationPipeline::showPreviewForRecovery(std::shared_ptr<Dictation> d, QString text) {
    QPointer<AppViewModel> alive(&vm_);
    vm_.setTranscription(text);
    vm_.setError(TalvoError(TalvoError::injectionFailed));
    vm_.play(QStringLiteral("Basso"));
    vm_.setState(AppState::previewing);
    co_await wait(100);
    if (!alive) co_return false;
    vm_.presenter().showPreview(&vm_, d->recordingScreen);
    co_await wait(50);
    if (!alive) co_return false;
    vm_.environment_.desktop->activateSelf();
    co_return false;
}
