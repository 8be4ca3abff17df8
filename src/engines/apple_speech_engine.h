#pragma once

#include "engines/engine_runtime_availability.h"
#include "engines/transcription_engine.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class SerialQueue;
class SpeechModel;
class SpeechRecognizer;
class SystemLogger;
class UserDefaults;

// The platform speech engine (engine kind appleSpeechAnalyzer): dictation
// through the system's on-device speech recogniser, PocketSphinx with the
// speech models Debian installs. It is the engine that works without any
// download: a model is "installed" when its package is.
//
// The engine chooses, for the locale the user asked for, a locale of an
// installed model (the same locale written differently, else the same
// language in the user's region, the language's usual region, or the first
// one). Loading makes sure that model is there and loads it into a decoder
// that stays resident until unloadModel(). A model that is known but not
// installed fails the load with the Debian package to install.
//
// Every instance operation runs on the engine's own serial queue, one at a
// time, off the caller's thread; the returned tasks resume the caller on the
// thread that awaited them.
//
// Locales are passed by their identifiers ("fr", "en_US", "zh-Hans-CN"), kept
// as the user or the recogniser wrote them.
class AppleSpeechEngine : public TranscriptionEngine {
public:
    enum class SystemSupport {
        unsupportedOS,  // the system has no on-device speech recogniser
        noLocales,      // the recogniser offers no transcription locale at all
        available,      // it offers at least one
    };

    // What the system's speech recogniser can do, as this system's runtime
    // answers it (EngineRuntimeAvailability::system()).
    static QCoro::Task<SystemSupport> systemSupport();
    static QCoro::Task<SystemSupport> systemSupport(std::shared_ptr<const EngineRuntimeAvailability> runtimes);

    // Whether the recogniser offers the locale: a supported locale whose
    // identifier equals the given one exactly, or whose language code equals
    // the given locale's (its whole identifier when it has no language code).
    // False when the recogniser offers nothing or is absent.
    static QCoro::Task<bool> isLocaleSupported(QString localeIdentifier);
    static QCoro::Task<bool> isLocaleSupported(QString localeIdentifier,
                                               std::shared_ptr<const EngineRuntimeAvailability> runtimes);

    // The locale the engine serves, from the user default
    // "selectedTranscriptionLanguage": the system's current locale (see
    // automaticLocaleIdentifier) when the key is absent or holds "auto",
    // otherwise the stored identifier unchanged.
    static QString preferredLocaleIdentifier(const UserDefaults& defaults);
    // The locale "auto" stands for, given the system's locale name: the name
    // itself, except that a locale naming no language (empty, "C", "POSIX",
    // with or without an encoding) stands for English, "en_US".
    static QString automaticLocaleIdentifier(const QString& systemLocale);

    // The language code of a locale identifier ("fr" for "fr_CA", "zh" for
    // "zh-Hans-CN"), lower-cased; none when the identifier does not begin
    // with one (the empty string, "C").
    static std::optional<QString> languageCode(const QString& localeIdentifier);

    // The supported locale chosen for `requested` among `supported`, with
    // `current` (the system's locale) as the region hint: the same identifier
    // up to "-"/"_" and letter case; else, of the locales of the same
    // language sorted by identifier, the one in the current region, the one
    // in the language's usual region, or the first. None when the language is
    // not offered or `requested` has no language code.
    static std::optional<QString> bestSupportedLocale(const QString& requested, const QStringList& supported,
                                                      const QString& current);

    // The engine's human-readable name.
    static QString engineDisplayName();

    // A new engine, unloaded, serving `preferredLocale` with `recognizer`
    // (the system's when none is given).
    // `releaseFreeMemory` hands the heap's free pages back after each
    // transcription, on the engine's queue (none:
    // process_memory::releaseFreeHeapMemory()).
    explicit AppleSpeechEngine(QString preferredLocale, std::shared_ptr<const SpeechRecognizer> recognizer = nullptr,
                               std::function<void()> releaseFreeMemory = {});
    ~AppleSpeechEngine() override;

    AppleSpeechEngine(const AppleSpeechEngine&) = delete;
    AppleSpeechEngine& operator=(const AppleSpeechEngine&) = delete;

    QString displayName() const override { return engineDisplayName(); }
    EngineType engineType() const override { return EngineType::appleSpeechAnalyzer; }
    bool isModelLoaded() const override { return isModelLoaded_.load(); }
    bool writesCasing() const override;

    QCoro::Task<> loadModel() override;
    QCoro::Task<> unloadModel() override;
    QCoro::Task<TranscriptionResult> transcribe(QString audioFilePath, TranscriptionOptions options = {}) override;

    const QString& preferredLocale() const { return preferredLocale_; }
    // The supported locale the last successful resolution chose; never cleared.
    // Read it between operations, not while one runs.
    std::optional<QString> resolvedLocale() const { return resolvedLocale_; }
    // The resolved locale when there is one, else the preferred one.
    QString activeLocaleIdentifier() const { return resolvedLocale_.value_or(preferredLocale_); }

protected:
    // The steps of the operations above; each runs on the engine's queue and
    // throws TranscriptionErrorException.
    // Resolves the locale and makes sure its model is installed.
    virtual void ensureModelInstalled();
    // What a transcription reports to, and what stops it.
    struct Watch {
        ProgressReport progress;
        TranscriptionCancellation cancellation;
    };
    // The trimmed text of one WAV file, read and decoded block by block:
    // the share decoded goes to the watch's progress report (at most once
    // per hundredth), and a cancel ends the decoding at the block it is in
    // with TranscriptionError::cancelled().
    virtual QString analyzeFile(const QString& audioFilePath, const Watch& watch);
    // The length of a WAV file in seconds.
    virtual double audioDuration(const QString& audioFilePath);

private:
    void loadOnQueue();
    void unloadOnQueue();
    TranscriptionResult transcribeOnQueue(const QString& audioFilePath, const Watch& watch);
    // What the decoding of a recording left free in the heap goes back to the system.
    void releaseDecodingMemory();

    std::unique_ptr<SystemLogger> logger_;
    std::shared_ptr<const SpeechRecognizer> recognizer_;
    std::atomic<bool> isModelLoaded_ = false;
    const QString preferredLocale_;
    std::optional<QString> resolvedLocale_;
    std::unique_ptr<SpeechModel> model_;  // the resident decoder while loaded
    std::function<void()> releaseFreeMemory_;
    std::unique_ptr<SerialQueue> queue_;  // last: stopped first when the engine goes
};
