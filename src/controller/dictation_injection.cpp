// The last step of a dictation, the paste: correction before the paste,
// numbers, focus, the sentence end, the history, and the paste itself. It
// reads what the dictation carries (its target, caret context, fragment
// sign and history values) from the Dictation it is given.

#include "controller/app_view_model.h"
#include "controller/published_state.h"
#include "controller/app_view_model_p.h"
#include "controller/dictation_guard.h"
#include "controller/dictation_pipeline.h"
#include "controller/preview_session.h"
#include "core/console.h"
#include "core/l10n.h"
#include "system/injection/text_injector.h"
#include "platform/settings_keys.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <utility>
#include <vector>

using namespace controller_detail;

namespace {

// The number normalisation's line, under the normalisation's name.
void numbersLog(DebugLogger& logger, const QString& line, const LogSource& where = LogSource::current()) {
    LogSource source = where;
    source.function = QStringLiteral("normalizeNumbers(_:languageCode:)");
    logger.log(line, source);
}

QCoro::Task<> wait(int milliseconds) { co_await QCoro::sleepFor(std::chrono::milliseconds(milliseconds)); }

}  // namespace

QCoro::Task<bool> DictationPipeline::inject(std::shared_ptr<Dictation> d, QString text, bool normalizeNumbers) {
    try {
        const bool pasted = co_await paste(std::move(d), std::move(text), normalizeNumbers);
        co_return pasted;
    } catch (const DictationAbandoned&) {
        co_return false;
    }
}

QCoro::Task<bool> DictationPipeline::paste(std::shared_ptr<Dictation> d, QString text, bool normalizeNumbers) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    const auto cancelled = [d] { return d->isCancelled(); };
    Console::printPrivateLine(QStringLiteral("[DEBUG] AppViewModel: injectText called with: ") +
                              prefixCharacters(text, 50) + QStringLiteral("..."));

    // The chain's stage before the paste: correction, then spoken numbers
    // as digits.
    DeliveryChain::Settings settings = pasteSettings(*d);
    settings.numbers = normalizeNumbers;
    DeliveryChain::Hooks hooks;
    hooks.correctBeforePaste = [this, d, alive](Draft draft) -> QCoro::Task<std::optional<Draft>> {
        QString corrected = co_await guarded(alive, correctBeforeInjection(d, draft.text));
        co_return Draft{std::move(corrected), std::nullopt};
    };
    hooks.observer.report = [this](DeliveryChain::Step, const QString& line) { numbersLog(logger(), line); };
    hooks.observer.finished = [this](const DeliveryChain::Outcome& outcome) {
        if (outcome.step == DeliveryChain::Step::numbers && outcome.output != outcome.input)
            vm_.setTranscription(outcome.output);
    };
    QCoro::Task<std::optional<Draft>> preparing =
        DeliveryChain::run({text, std::nullopt}, settings, std::move(hooks), DeliveryChain::Stage::beforePaste,
                           DeliveryChain::Stage::beforePaste);
    const std::optional<Draft> ready = co_await guarded(alive, std::move(preparing));
    if (!ready) co_return false;
    text = ready->text;
    const QString prepared = text;

    // File-only mode: nothing is pasted.
    if (boolSetting(SettingsKeys::outputToFile, false) && boolSetting(QStringLiteral("outputFileOnly"), false)) {
        if (vm_.outputFileURL()) {
            if (cancelled()) co_return false;
            const bool written = co_await guarded(alive, storeInHistory(d, prepared));
            if (!written) {
                // The file refused the line: the text stays with the user.
                flowLog(QStringLiteral("[OUTPUT] Writing the transcript file failed — showing preview"));
                co_return co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false));
            }
            vm_.play(QStringLiteral("Morse"));
            d->appBeforeRecording.reset();
            vm_.forgetDictation(d);
            published_.setState(AppState::idle);
            vm_.setTranscription(std::nullopt);
            vm_.setTransformationStack({});
            vm_.preview().clearTranslationRequest();
            co_return true;
        }
        // No file chosen: pasting keeps the dictation.
        flowLog(QStringLiteral("[OUTPUT] File-only output has no file chosen — pasting instead"));
    }

    // Did the user move to another window meanwhile? The target is the window
    // the recording began in: another window of the same program is in front
    // when that one closed, and it must not receive the text.
    const std::optional<RunningApplication> frontmost =
        co_await guarded(alive, vm_.environment_.desktop->askFrontmostApplication());
    if (cancelled()) co_return false;
    const QString own = vm_.environment_.desktop->ownBundleIdentifier();
    if (published_.state() != AppState::previewing && d->appBeforeRecording && frontmost &&
        !sameBundle(frontmost->bundleIdentifier, own) && !frontmost->sameWindow(*d->appBeforeRecording)) {
        flowLog(QString::fromUtf8("[INJECT] App changed during recording (was %1, now %2) — showing preview for manual "
                                  "recovery")
                    .arg(applicationName(d->appBeforeRecording, QStringLiteral("?")),
                         applicationName(frontmost, QStringLiteral("?"))));
        if (cancelled()) co_return false;
        co_await guarded(alive, storeInHistory(d, prepared));
        co_return co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false),
                                                  L10n::string(QStringLiteral("paste.reason.app_changed")));
    }

    published_.setState(AppState::injecting);
    published_.setProcessingStep(ProcessingStep::injecting);
    logger().logProcessingStep(QStringLiteral("injecting (text injection)"));
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: state = .injecting"));
    flowLog(QStringLiteral("[FOCUS] Starting injection, appBeforeRecording: ") +
            applicationName(d->appBeforeRecording, QStringLiteral("nil")));
    flowLog(QStringLiteral("[FOCUS] Current frontmost app: %1 (pid: %2)")
                .arg(applicationName(frontmost, QStringLiteral("nil")))
                .arg(frontmost ? frontmost->processIdentifier : 0));

    const bool targetInFront = co_await guarded(alive, bringTargetToFront(d));
    if (!targetInFront) {
        // Pasting now would type into whatever window is in front.
        flowLog(QStringLiteral("[FOCUS] Target did not come to the front — showing preview for manual recovery"));
        if (cancelled()) co_return false;
        vm_.setLastInjectionFailedAccessibility(false);
        co_await guarded(alive, storeInHistory(d, prepared));
        co_return co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false),
                                                  L10n::string(QStringLiteral("paste.reason.target_not_in_front")));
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
        published_.setState(AppState::idle);
        vm_.setTranscription(std::nullopt);
        co_return false;
    }
    if (cancelled()) {
        flowLog(QStringLiteral("[INJECT] Injection interrupted by cancel, no recovery UI (state: %1)")
                    .arg(published_.state().description()));
        co_return false;
    }
    co_await guarded(alive, storeInHistory(d, terminated));

    flowLog(QStringLiteral("[INJECT] Calling textInjector.inject()"));
    std::exception_ptr failure;
    std::optional<TextInjector::InjectionError::Kind> injectionKind;
    QString injectionReason;
    const std::shared_ptr<DictationInjector> injector = vm_.environment_.injector;
    const std::stop_token stopToken = d->stopToken();
    try {
        co_await injector->inject(finalText, stopToken);
    } catch (const TextInjector::InjectionError& e) {
        injectionKind = e.kind();
        injectionReason = e.reason();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return false;
    if (!failure) {
        flowLog(QStringLiteral("[INJECT] Injection successful"));
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection successful"));
        vm_.setLastInjectedText(finalText);
        vm_.setLastInjectionDate(QDateTime::currentDateTime());
        vm_.play(QStringLiteral("Morse"));
        vm_.setLastInjectionFailedAccessibility(false);
        vm_.forgetDictation(d);
        published_.setState(AppState::idle);
        vm_.setTranscription(std::nullopt);
        vm_.setTransformationStack({});
        vm_.preview().clearTranslationRequest();
        vm_.setActiveProfile(std::nullopt);
        Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection complete, state = .idle"));
        co_return true;
    }
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection failed with error: ") +
                       describeFailure(failure, kUnknownFailure));
    if (cancelled()) {
        flowLog(QStringLiteral("[INJECT] Injection interrupted by cancel, no recovery UI (state: %1)")
                    .arg(published_.state().description()));
        co_return false;
    }
    vm_.setLastInjectionFailedAccessibility(injectionKind == TextInjector::InjectionError::Kind::accessibilityNotGranted);
    co_await showPreviewForRecovery(d, deliveredText(*d, prepared, false));
    // What the desktop lacks is told with the preview, never left unsaid.
    if (alive && !injectionReason.isEmpty()) {
        flowLog(QStringLiteral("[INJECT] Paste impossible: ") + injectionReason);
        published_.setError(TalvoError::injectionFailedBecause(injectionReason));
    }
    Console::printLine(QStringLiteral("[DEBUG] AppViewModel: injection failed, showing preview for text recovery"));
    co_return false;
}

// Correction just before the paste, when its timing says so; multi-line
// dictations line by line, side by side.
QCoro::Task<QString> DictationPipeline::correctBeforeInjection(std::shared_ptr<Dictation> d, QString text) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    const DictationOverrides& overrides = d->overrides();
    if (!AppViewModel::isCorrectionEnabledForDictation(overrides) || !AppViewModel::correctsBeforeInjection(overrides))
        co_return text;
    published_.setProcessingStep(ProcessingStep::correcting);
    logger().logProcessingStep(QStringLiteral("correcting (beforeInjection)"));
    flowLog(QStringLiteral("[INJECT] Auto-correct (beforeInjection) starting..."));
    const QDateTime start = QDateTime::currentDateTime();
    const int fillers = d->pendingFillersStripped;
    const int dups = d->pendingDupsStripped;
    QString output;
    if (boolSetting(SettingsKeys::voiceCommandsEnabled, false) && text.contains(QLatin1Char('\n'))) {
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
            correction_.applyAutoCorrectIfNeeded(d, text, pieces, AutoCorrectTiming::beforeInjection, fillers, dups);
        const QStringList corrected = co_await guarded(alive, std::move(correcting));
        for (int k = 0; k < indices.size(); ++k) lines[indices[k]] = corrected[k];
        output = lines.join(QLatin1Char('\n'));
    } else if (isPunctuationOnly(text)) {
        output = text;
    } else {
        QCoro::Task<QStringList> correcting =
            correction_.applyAutoCorrectIfNeeded(d, text, {text}, AutoCorrectTiming::beforeInjection, fillers, dups);
        const QStringList corrected = co_await guarded(alive, std::move(correcting));
        output = corrected.value(0, text);
    }
    logger().logPipelineStep(QStringLiteral("Auto-correct (beforeInjection)"), true, false, std::nullopt,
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
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    bool targetInFront = true;
    DesktopApplications& desktop = *vm_.environment_.desktop;
    if (vm_.presenter().isPreviewVisible()) {
        const std::optional<RunningApplication> target = vm_.lastExternalFrontApp();
        flowLog(QStringLiteral("[FOCUS] Preview visible, calling dismissAndRestoreFocus (target override: %1)")
                    .arg(applicationName(target, QStringLiteral("nil"))));
        // The presenter closes the preview, asks for the target and gives it
        // its time to come to the front.
        const bool activated = co_await guarded(alive, vm_.presenter().dismissPreviewAndRestoreFocus(target));
        if (target) {
            // A window that is gone cannot take the text, nor may whatever
            // window took its place.
            targetInFront = false;
            for (int check = 0; activated && check <= 10; ++check) {
                if (check > 0) co_await guarded(alive, wait(50));
                const std::optional<RunningApplication> now = co_await guarded(alive, desktop.askFrontmostApplication());
                if (now && now->sameWindow(*target)) {
                    targetInFront = true;
                    break;
                }
            }
            if (!targetInFront)
                flowLog(QStringLiteral("[FOCUS] The preview's target did not come back to the front: ") +
                        applicationName(target, QStringLiteral("nil")));
        }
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
            co_await guarded(alive, wait(50));
            const std::optional<RunningApplication> now = co_await guarded(alive, desktop.askFrontmostApplication());
            if (now && now->sameWindow(target)) {
                flowLog(QStringLiteral("[FOCUS] App activated after %1 attempts").arg(check));
                targetInFront = true;
                break;
            }
        }
        const std::optional<RunningApplication> after = co_await guarded(alive, desktop.askFrontmostApplication());
        flowLog(QStringLiteral("[FOCUS] After activation, frontmost: %1 (pid: %2)")
                    .arg(applicationName(after, QStringLiteral("nil")))
                    .arg(after ? after->processIdentifier : 0));
        co_await guarded(alive, wait(100));
    }
    d->appBeforeRecording.reset();
    co_return targetInFront;
}

DeliveryChain::Settings DictationPipeline::pasteSettings(const Dictation& d) const {
    DeliveryChain::Settings settings;
    settings.numberLanguage = d.pendingITNLanguageCode;
    settings.continuesSentence =
        (d.pendingCaretContext && d.pendingCaretContext->hasTextAfterCaret) ||
        (boolSetting(SettingsKeys::fragmentBoundaryEnabled, true) && d.pendingRawLooksLikeFragment);
    settings.lineWise = boolSetting(SettingsKeys::voiceCommandsEnabled, false);
    return settings;
}

// The chain's last stage, the sentence end.
QString DictationPipeline::withSentenceEnd(const Dictation& d, const QString& text) const {
    DeliveryChain::Observer observer;
    observer.report = [this](DeliveryChain::Step, const QString& line) { flowLog(line); };
    return DeliveryChain::apply({text, std::nullopt}, pasteSettings(d), DeliveryChain::Stage::ending,
                                DeliveryChain::Stage::ending, observer)
        .text;
}

// The chain's stages from the paste on, without the correction: numbers,
// sentence end.
QString DictationPipeline::deliveredText(const Dictation& d, const QString& text, bool numbersAsDigits) const {
    DeliveryChain::Settings settings = pasteSettings(d);
    settings.numbers = numbersAsDigits;
    DeliveryChain::Observer observer;
    observer.report = [this](DeliveryChain::Step step, const QString& line) {
        if (step == DeliveryChain::Step::numbers)
            numbersLog(logger(), line);
        else
            flowLog(line);
    };
    QString delivered = DeliveryChain::apply({text, std::nullopt}, settings, DeliveryChain::Stage::beforePaste,
                                             DeliveryChain::Stage::ending, observer)
                            .text;
    if (delivered.endsWith(QLatin1Char(' ')) && !delivered.trimmed().isEmpty()) delivered.chop(1);
    return delivered;
}

// The text comes back in the preview, so that it is not lost.
QCoro::Task<bool> DictationPipeline::showPreviewForRecovery(std::shared_ptr<Dictation> d, QString text,
                                                            QString reason) {
    QPointer<QObject> alive(static_cast<QObject*>(&vm_));
    vm_.setTranscription(text);
    // The banner says why, where the reason is known here.
    published_.setError(reason.isEmpty() ? TalvoError(TalvoError::injectionFailed) : TalvoError::injectionFailedBecause(reason));
    vm_.play(QStringLiteral("Basso"));
    published_.setState(AppState::previewing);
    co_await guarded(alive, wait(100));
    vm_.presenter().showPreview(&vm_, d->recordingScreen);
    co_await guarded(alive, wait(50));
    vm_.environment_.desktop->activateSelf();
    co_return false;
}
