#pragma once

// Test doubles for the services a dictation calls: a recorder that hands out
// real WAV files, a paster that records what it was given, a desktop with
// scripted windows, and an engine with scripted transcripts.

#include "audio/audio_recorder.h"
#include "audio/wav_file.h"
#include "controller/app_view_model.h"
#include "controller/dictation_services.h"
#include "core/async.h"
#include "engines/transcription_engine.h"
#include "platform/user_defaults.h"
#include "system/injection/text_injector.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace dictationtest {

inline QCoro::Task<> pause(int ms) {
    if (ms > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

// A 16 kHz mono file: a 440 Hz tone at half scale, or silence.
inline QString writeRecording(const QString& folder, double seconds, bool silent) {
    const QString path = folder + QStringLiteral("/recording_") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                         QStringLiteral(".wav");
    WavFileWriter writer(path, 16000);
    std::vector<std::int16_t> samples(std::size_t(seconds * 16000));
    if (!silent)
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::int16_t(16000 * std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
    writer.append(samples.data(), samples.size());
    writer.close();
    return path;
}

class FakeRecorder final : public DictationRecorder {
public:
    QString folder;
    bool silent = false;
    double seconds = 1.5;
    int startDelayMs = 0;
    // The recording's file comes this long after the stop (the capture ends at once).
    int stopDelayMs = 0;
    HALInputCapture::StartInfo startInfo;
    std::optional<AudioRecorder::RecorderError> permissionError;
    std::optional<AudioRecorder::RecorderError> startError;
    std::optional<AudioRecorder::RecorderError> stopError;
    int starts = 0;
    int stops = 0;
    bool recording = false;
    QStringList files;

    QCoro::Task<> requestMicrophonePermission() override {
        if (permissionError) throw *permissionError;
        co_return;
    }
    QCoro::Task<HALInputCapture::StartInfo> startRecording(std::optional<QString>) override {
        ++starts;
        co_await pause(startDelayMs);
        if (startError) throw *startError;
        recording = true;
        // A copy: QCoro moves from a non-const lvalue given to co_return.
        const HALInputCapture::StartInfo info = startInfo;
        co_return info;
    }
    QCoro::Task<QString> stopRecording() override {
        ++stops;
        if (!recording) throw AudioRecorder::RecorderError::notRecording();
        recording = false;
        if (stopError) throw *stopError;
        const QString folderNow = folder;
        const double secondsNow = seconds;
        const bool silentNow = silent;
        co_await pause(stopDelayMs);
        const QString path = writeRecording(folderNow, secondsNow, silentNow);
        files << path;
        co_return path;
    }
    bool isRecording() const override { return recording; }
    // The capture's level while it records.
    float levelDb = -20.0f;
    // How often the level was read while recording.
    mutable int levelReads = 0;
    float currentLevelDb() const override {
        if (recording) ++levelReads;
        return recording ? levelDb : -120.0f;
    }
};

class FakeInjector final : public DictationInjector {
public:
    QStringList pasted;
    int delayMs = 0;
    std::optional<TextInjector::InjectionError::Kind> failure;
    int calls = 0;

    QCoro::Task<> inject(QString text, std::stop_token cancel) override {
        ++calls;
        co_await pause(delayMs);
        if (cancel.stop_requested()) throw TextInjector::Cancelled();
        if (failure) throw TextInjector::InjectionError(*failure);
        pasted << text;
    }
};

class FakeDesktop final : public DesktopApplications {
public:
    std::optional<RunningApplication> frontmost;
    bool activationWorks = true;
    // What an activation brings to the front instead of the application
    // asked for (another window of a program whose window is gone).
    std::optional<RunningApplication> comesToFront;
    int activations = 0;
    int selfActivations = 0;

    static RunningApplication app(const QString& id, qint64 pid) {
        RunningApplication a;
        a.bundleIdentifier = id;
        a.localizedName = id;
        a.processIdentifier = pid;
        a.window = static_cast<unsigned long>(pid);
        return a;
    }

    std::optional<RunningApplication> frontmostApplication() const override { return frontmost; }
    QString ownBundleIdentifier() const override { return QStringLiteral("be.corvane.murmela"); }
    bool activate(const RunningApplication& application) override {
        ++activations;
        if (comesToFront) bringToFront(comesToFront);
        else if (activationWorks) bringToFront(application);
        return true;
    }
    void activateSelf() override { ++selfActivations; }
    void observeFrontmostChanges(QObject* receiver, std::function<void()> handler) override {
        watchers.push_back({receiver, std::move(handler)});
    }
    // Another window comes to the front, as the desktop would tell it.
    void bringToFront(std::optional<RunningApplication> application) {
        frontmost = std::move(application);
        for (const Watcher& watcher : watchers)
            if (watcher.receiver) watcher.handler();
    }
    struct Watcher {
        QPointer<QObject> receiver;
        std::function<void()> handler;
    };
    std::vector<Watcher> watchers;
};

class FakePresenter final : public DictationPresenter {
public:
    int previews = 0;
    int permissionCards = 0;
    bool visible = false;
    void showPermissionsNeeded(AppViewModel*) override { ++permissionCards; }
    // The notices the controller had shown, in order.
    QList<DictationNotice> notices;
    void showDictationNotice(AppViewModel* viewModel) override {
        if (viewModel->dictationNotice()) notices << *viewModel->dictationNotice();
    }
    void showPreview(AppViewModel*, QScreen*) override {
        ++previews;
        visible = true;
    }
    void hidePreview() override { visible = false; }
    bool isPreviewVisible() const override { return visible; }
    // The applications the preview's dismissals were asked to activate.
    QList<std::optional<RunningApplication>> dismissals;
    QCoro::Task<bool> dismissPreviewAndRestoreFocus(std::optional<RunningApplication> target) override {
        visible = false;
        dismissals << target;
        co_return target.has_value();
    }
};

// What the scripted engines answer, shared by every engine the factory makes.
struct EngineScript {
    std::deque<QString> texts{QStringLiteral("Hello world")};  // consumed; the last one repeats
    std::optional<QString> language;
    std::optional<EngineType> type;  // none: the kind asked for
    bool writesCasing = true;
    int loadDelayMs = 0;
    // The first this many loads never end, as a hung model load: they wait
    // until `unwedge` is set, then finish.
    int wedgedLoads = 0;
    std::shared_ptr<async::Event> unwedge = std::make_shared<async::Event>();
    int transcribeDelayMs = 0;
    // Reported to each transcription's progress, one after another, each
    // after a turn of the event loop and `stepDelayMs`: the steps of a long
    // transcription, which a cancel stops at the next one.
    std::vector<double> progress;
    int stepDelayMs = 0;
    int stepsDone = 0;
    int cancelledTranscriptions = 0;
    std::optional<TranscriptionError> loadError;
    // Only engines of this kind fail to load (none: all of them).
    std::optional<EngineType> loadErrorFor;
    std::optional<TranscriptionError> transcribeError;
    // Only this transcription (1-based) fails, with this error.
    int failingCall = 0;
    TranscriptionError failingError = TranscriptionError::timeout();
    int created = 0;
    int loads = 0;
    // Loads under way at once, and the most there ever were.
    int concurrentLoads = 0;
    int maxConcurrentLoads = 0;
    int transcribes = 0;
    bool transcribing = false;
    // The language forced in each call's options ("<none>" without one).
    QStringList forcedLanguages;
    // The settings file as it was on disk when each transcription began and
    // when it ended.
    QList<QByteArray> settingsSeen;
    QList<QByteArray> settingsAfter;
    // The length in seconds of the audio file each transcription was given
    // (-1 when it could not be read).
    std::vector<double> audioSeconds;
};

// The media layer as the controller calls it: every pause and resume, with
// the dictation it was made for.
struct MediaCalls {
    struct Call {
        bool pause;
        quint64 dictation;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    void pause(quint64 dictation) { calls.push_back({true, dictation}); }
    void resume(quint64 dictation) { calls.push_back({false, dictation}); }
};

class FakeEngine final : public TranscriptionEngine {
public:
    FakeEngine(std::shared_ptr<EngineScript> script, EngineType type, std::optional<QString> variant = std::nullopt)
        : script_(std::move(script)), type_(type), variant_(std::move(variant)) {}

    QString displayName() const override { return QStringLiteral("Fake"); }
    EngineType engineType() const override { return type_; }
    bool isModelLoaded() const override { return loaded_; }
    bool writesCasing() const override { return script_->writesCasing; }
    std::optional<QString> modelVariant() const override { return variant_; }
    QCoro::Task<> loadModel() override {
        if (loaded_) co_return;
        ++script_->loads;
        const std::shared_ptr<EngineScript> script = script_;
        script->maxConcurrentLoads = std::max(script->maxConcurrentLoads, ++script->concurrentLoads);
        if (script->wedgedLoads > 0) {
            --script->wedgedLoads;
            const std::shared_ptr<async::Event> unwedge = script->unwedge;
            QCoro::Task<bool> hung = async::anyOf({unwedge.get()}, std::chrono::milliseconds(-1));
            co_await hung;
        }
        co_await pause(script->loadDelayMs);
        --script->concurrentLoads;
        if (script_->loadError && (!script_->loadErrorFor || *script_->loadErrorFor == type_))
            throw TranscriptionErrorException(*script_->loadError);
        loaded_ = true;
    }
    QCoro::Task<> unloadModel() override {
        loaded_ = false;
        co_return;
    }
    QCoro::Task<TranscriptionResult> transcribe(QString audio, TranscriptionOptions options) override {
        const std::shared_ptr<EngineScript> script = script_;
        co_await loadModel();
        ++script->transcribes;
        const std::unique_ptr<WavFileReader> file = WavFileReader::open(audio);
        script->audioSeconds.push_back(file && file->sampleRate() > 0 ? double(file->length()) / file->sampleRate()
                                                                      : -1.0);
        script->forcedLanguages << options.forcedLanguage.value_or(QStringLiteral("<none>"));
        script->settingsSeen << settingsOnDisk();
        script->transcribing = true;
        co_await pause(script->transcribeDelayMs);
        for (const double fraction : script->progress) {
            co_await pause(script->stepDelayMs);
            // A long transcription stops at its next step once cancelled.
            if (options.cancellation.isCancelled()) {
                script->transcribing = false;
                ++script->cancelledTranscriptions;
                throw TranscriptionErrorException(TranscriptionError::cancelled());
            }
            ++script->stepsDone;
            options.progress(fraction);
        }
        script->transcribing = false;
        script->settingsAfter << settingsOnDisk();
        if (script->transcribeError) throw TranscriptionErrorException(*script->transcribeError);
        if (script->failingCall == script->transcribes) throw TranscriptionErrorException(script->failingError);
        TranscriptionResult result;
        result.text = script->texts.front();
        if (script->texts.size() > 1) script->texts.pop_front();
        result.language = script->language;
        result.audioDuration = 1.5;
        result.processingTime = 0.25;
        result.engineType = type_;
        co_return result;
    }

private:
    static QByteArray settingsOnDisk() {
        UserDefaults::standard().synchronize();
        QFile settings(UserDefaults::standard().filePath());
        return settings.open(QIODevice::ReadOnly) ? settings.readAll() : QByteArray();
    }

    std::shared_ptr<EngineScript> script_;
    EngineType type_;
    std::optional<QString> variant_;
    bool loaded_ = false;
};

// A controller over the fakes above: both permissions granted, the selected
// model present, platform speech available, no caret context, media left
// alone, every engine a FakeEngine of `script` (of its type when it names
// one). Tests add what they need on top.
inline AppViewModel::Environment scriptedEnvironment(std::shared_ptr<FakeRecorder> recorder,
                                                     std::shared_ptr<FakeInjector> injector,
                                                     std::shared_ptr<FakeDesktop> desktop,
                                                     std::shared_ptr<EngineScript> script) {
    AppViewModel::Environment env;
    env.microphoneAuthorized = [] { return true; };
    env.accessibilityTrusted = [] { return true; };
    env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
    env.platformSpeechAvailable = [] { return true; };
    env.ensureUpdaterManager = [] {};
    env.recorder = std::move(recorder);
    env.injector = std::move(injector);
    env.desktop = std::move(desktop);
    env.readCaretContext = []() -> QCoro::Task<std::optional<CaretContext>> { co_return std::nullopt; };
    env.pauseMedia = [](quint64) {};
    env.resumeMedia = [](quint64) {};
    env.createEngine = [script](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
        return std::make_shared<FakeEngine>(script, script->type.value_or(type));
    };
    return env;
}

}  // namespace dictationtest
