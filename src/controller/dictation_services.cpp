/*
 * Connects the dictation interfaces to the running system and supplies the fallbacks used where an
 * implementation does not override a method. completeEnvironment() is the meeting point: it fills
 * the empty entries of a ControllerEnvironment, through the system() factories for recorder,
 * injector and desktop, and leaves entries the caller has set. The adapters keep no logic of their
 * own and pass calls to AudioRecorder, TextInjector and Workspace. Reads that depend on another
 * application, the caret context and the browser address, go to the worker pool under a deadline,
 * and a timeout comes back as an ordinary empty result.
 */
#include "controller/dictation_services.h"

#include "audio/audio_recorder.h"
#include "controller/app_view_model_p.h"
#include "core/async.h"
#include "core/graphemes.h"
#include "llm/translation_service.h"
#include "platform/floating_window.h"
#include "platform/language_identifier.h"
#include "profiles/browser_url_detector.h"
#include "system/injection/text_injector.h"
#include "system/media/media_playback_pauser.h"
#include "text/text_chars.h"
#include "text/voice_command_registry.h"

#include <QGuiApplication>
#include <QWindow>

#include <qcoro/qcorofuture.h>

#include <chrono>
#include <ctime>

// ---- Recorder ---------------------------------------------------------------

DictationRecorder::~DictationRecorder() = default;

bool DictationRecorder::isSilent(const QString& path) const { return AudioRecorder::isSilent(path); }

void DictationRecorder::setInterruptionHandler(HALInputCapture::InterruptionHandler) {}

std::optional<QString> DictationRecorder::endForTermination() { return std::nullopt; }

namespace {

// Returns the recorder's tasks as they are, without a coroutine of its own around them. isSilent()
// is not overridden because the base class already applies AudioRecorder's rule.
class SystemRecorder final : public DictationRecorder {
public:
    // The recorder's own tasks: each queues its work at once.
    QCoro::Task<> requestMicrophonePermission() override { return recorder_.requestMicrophonePermission(); }
    QCoro::Task<HALInputCapture::StartInfo> startRecording(std::optional<QString> preferredDeviceUID) override {
        return recorder_.startRecording(std::move(preferredDeviceUID));
    }
    QCoro::Task<QString> stopRecording() override { return recorder_.stopRecording(); }
    bool isRecording() const override { return recorder_.isRecording(); }
    float currentLevelDb() const override { return recorder_.currentLevelDb(); }
    void setInterruptionHandler(HALInputCapture::InterruptionHandler handler) override {
        recorder_.setInterruptionHandler(std::move(handler));
    }
    std::optional<QString> endForTermination() override { return recorder_.endForTermination(); }

private:
    AudioRecorder recorder_;
};

class SystemInjector final : public DictationInjector {
public:
    QCoro::Task<> inject(QString text, std::stop_token cancel) override {
        co_await injector_.inject(std::move(text), std::move(cancel));
    }

private:
    TextInjector injector_;
};

// Has no members: the state is Workspace's, so separate instances give the same answers.
class SystemDesktop final : public DesktopApplications {
public:
    std::optional<RunningApplication> frontmostApplication() const override { return Workspace::frontmostApplication(); }
    // Without this override the base class would answer with frontmostApplication(), which can be
    // older than the moment of the question.
    QCoro::Task<std::optional<RunningApplication>> askFrontmostApplication() override {
        return Workspace::askFrontmostApplication();
    }
    QString ownBundleIdentifier() const override { return Workspace::ownBundleIdentifier(); }
    bool activate(const RunningApplication& application) override { return Workspace::activate(application); }
    void activateSelf() override {
        // The first shown window that can take the keyboard (the floating
        // indicator never does).
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            // When no window passes this test, the loop ends and nothing is activated.
            if (window->isVisible() && !window->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
                window->requestActivate();
                return;
            }
        }
    }
    void observeFrontmostChanges(QObject* receiver, std::function<void()> handler) override {
        Workspace::observeFrontmostApplication(receiver, std::move(handler));
    }
};

}  // namespace

// Each call makes a separate recorder, so start, stop and endForTermination() must go through the
// same returned pointer to concern the same recording.
std::shared_ptr<DictationRecorder> DictationRecorder::system() { return std::make_shared<SystemRecorder>(); }

// ---- Injector ---------------------------------------------------------------

DictationInjector::~DictationInjector() = default;

std::shared_ptr<DictationInjector> DictationInjector::system() { return std::make_shared<SystemInjector>(); }

// ---- Desktop ------------------------------------------------------------------

DesktopApplications::~DesktopApplications() = default;

// Contains no co_await, so an implementation that only has the synchronous query can serve both
// calls.
QCoro::Task<std::optional<RunningApplication>> DesktopApplications::askFrontmostApplication() {
    co_return frontmostApplication();
}

std::shared_ptr<DesktopApplications> DesktopApplications::system() { return std::make_shared<SystemDesktop>(); }

// ---- Presenter ----------------------------------------------------------------

DictationPresenter::~DictationPresenter() = default;
void DictationPresenter::showPreview(AppViewModel*, QScreen*) {}
void DictationPresenter::hidePreview() {}
// Matches the empty showPreview() above; a presenter that overrides one needs to override the
// other, or an open preview is reported as hidden.
bool DictationPresenter::isPreviewVisible() const { return false; }
QCoro::Task<bool> DictationPresenter::dismissPreviewAndRestoreFocus(std::optional<RunningApplication>) {
    co_return false;
}
void DictationPresenter::showRecordingIndicator(AppViewModel*) {}
void DictationPresenter::hideRecordingIndicator() {}
void DictationPresenter::showPermissionsNeeded(AppViewModel*) {}
void DictationPresenter::showDictationNotice(AppViewModel*) {}
void DictationPresenter::showWhatsNew() {}
void DictationPresenter::showReviewPrompt() {}

// ---- Caret context --------------------------------------------------------------

QCoro::Task<std::optional<CaretContext>> captureCaretContext(int deadlineMs) {
    // The accessibility calls run on the worker pool, so that a target
    // application that does not answer can only cost the deadline.
    const auto read = [] { return CaretContext::capture(); };
    // The lambda captures nothing, so a read still running after the deadline refers to nothing in
    // this coroutine.
    QCoro::Task<std::optional<CaretContext>> reading = async::onWorkerPool(read);
    // The outer optional is empty when the deadline passed, the inner one when the capture
    // finished but found no context.
    QCoro::Task<std::optional<std::optional<CaretContext>>> bounded =
        async::withDeadline(std::move(reading), std::chrono::milliseconds(deadlineMs));
    const std::optional<std::optional<CaretContext>> outcome = co_await std::move(bounded);
    // Both cases end as nullopt, so the caller cannot tell them apart. With deadlineMs 200, a read
    // that takes 350 ms gives the same result as a field without context.
    if (!outcome) co_return std::nullopt;
    co_return *outcome;
}

// ---- Helpers of the controller ---------------------------------------------------

namespace controller_detail {

UserDefaults& defaults() { return UserDefaults::standard(); }

bool boolSetting(const QString& key, bool fallback) { return defaults().boolForKey(key, fallback); }

// CLOCK_BOOTTIME keeps counting while the machine is suspended and ignores changes to the wall
// clock. 12 s and 345 ns give 12'000'000'345.
qint64 boottimeNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Uses the wall clock, so a clock change shifts the result, and a start in the future gives a
// negative one. An invalid start counts as 0; 1500 ms gives 1.5.
double secondsSince(const QDateTime& since) {
    if (!since.isValid()) return 0.0;
    return double(since.msecsTo(QDateTime::currentDateTime())) / 1000.0;
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// QString's own left() counts UTF-16 units and could cut a surrogate pair in half, so lengths and
// prefixes both go through Graphemes.
QString prefixCharacters(const QString& text, int count) { return Graphemes::prefix(text, count); }

int characterCount(const QString& text) { return Graphemes::count(text); }

QString engineName(EngineType type) { return displayName(type); }

QString applicationName(const std::optional<RunningApplication>& application, const QString& fallback) {
    if (application && application->localizedName) return *application->localizedName;
    return fallback;
}

// A missing identifier equals an empty one: nullopt matches "" but no other text.
bool sameBundle(const std::optional<QString>& a, const QString& b) {
    if (!a) return b.isEmpty();
    return *a == b;
}

void completeEnvironment(ControllerEnvironment& environment) {
    if (!environment.recorder) environment.recorder = DictationRecorder::system();
    if (!environment.injector) environment.injector = DictationInjector::system();
    if (!environment.desktop) environment.desktop = DesktopApplications::system();
    if (!environment.readCaretContext) {
        // Copied into the closure, so later changes to the environment's deadline have no effect
        // on it.
        const int deadline = environment.caretReadDeadlineMs;
        environment.readCaretContext = [deadline]() { return captureCaretContext(deadline); };
    }
    // The pauser runs each call on its own queue, in order: a dictation's
    // resume follows its pause.
    if (!environment.pauseMedia)
        environment.pauseMedia = [](quint64) { MediaPlaybackPauser::shared().pauseActivePlayers(); };
    // Checked apart from pauseMedia: an environment that replaces only one of the two still
    // reaches the shared pauser through the other.
    if (!environment.resumeMedia)
        environment.resumeMedia = [](quint64) { MediaPlaybackPauser::shared().resumePausedPlayers(); };
    if (!environment.readBrowserAddress) {
        const int deadline = environment.browserAddressDeadlineMs;
        // The captured deadline lives in the closure, not in the coroutine's frame, so it is read
        // only before the co_await. Code that needs it afterwards must first copy it to a local.
        environment.readBrowserAddress = [deadline](QString bundleID) -> QCoro::Task<std::optional<QUrl>> {
            QCoro::Task<std::optional<QUrl>> lookup = async::onWorkerPool([bundleID, deadline] {
                return BrowserURLDetector::currentURL(bundleID, std::chrono::milliseconds(deadline));
            });
            // The detector gets the deadline itself and this outer limit adds 500 ms, so it can
            // normally finish by its own limit first. With 1000 ms, the wait ends after 1500 ms at
            // the latest.
            QCoro::Task<std::optional<std::optional<QUrl>>> limited =
                async::withDeadline(std::move(lookup), std::chrono::milliseconds(deadline + 500));
            const std::optional<std::optional<QUrl>> url = co_await limited;
            co_return url ? *url : std::nullopt;
        };
    }
    // These three defaults check nothing and report the condition as met; a caller that needs the
    // real state must supply its own function.
    if (!environment.microphoneAuthorized) environment.microphoneAuthorized = [] { return true; };
    if (!environment.soundServerReachable) environment.soundServerReachable = [] { return true; };
    if (!environment.accessibilityTrusted) environment.accessibilityTrusted = [] { return true; };
    // A plain pointer without ownership: a logger set by the caller must outlive its use through
    // the environment.
    if (!environment.logger) environment.logger = &DebugLogger::shared();
    if (!environment.languageIdentifier) environment.languageIdentifier = LanguageIdentifier::shared();
    // Asks the registry at each call instead of keeping a list from setup time.
    if (!environment.activeVoiceCommands)
        environment.activeVoiceCommands = [] { return VoiceCommandRegistry::shared().activeCommands(); };
    if (!environment.translate)
        environment.translate = [](QString text, std::optional<QString> source, QString target) {
            return TranslationService::shared().translate(std::move(text), std::move(source), std::move(target));
        };
    completeLanguageModelEnvironment(environment);
}

}  // namespace controller_detail
