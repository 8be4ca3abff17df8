#pragma once

#include "base/engine_types.h"
#include "core/murmela_error.h"
#include "core/progress_report.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

// What one transcription returns. Plain value; may cross threads freely.
struct TranscriptionResult {
    QString text;
    std::optional<float> confidence;  // where the engine has one
    std::optional<QString> language;  // the language code detected or forced
    double audioDuration = 0.0;       // seconds of audio transcribed
    double processingTime = 0.0;      // wall-clock seconds of the call
    double modelLoadTime = 0.0;       // seconds spent loading the model inside the call
    EngineType engineType = EngineType::fluidAudio;

    // All seven fields compared; a NaN duration is never equal to anything.
    bool operator==(const TranscriptionResult& other) const = default;
};

// How a transcription or an engine load fails. Each case describes itself in
// the user's language for what is shown, and in English for the log; a load
// failure may keep a technical reason for the log apart from the words shown.
class TranscriptionError {
public:
    enum class Kind {
        modelLoadFailed,        // reason
        modelUnavailable,       // engine
        invalidAudioFormat,     // text
        transcriptionFailed,    // reason
        insufficientRAM,        // unsigned byte counts
        insufficientDiskSpace,  // signed byte counts
        engineNotAvailable,     // engine and reason
        modelNotLoaded,
        modelNotDownloaded,
        audioConversionFailed,
        emptyAudio,
        timeout,
        cancelled,
    };

    static TranscriptionError modelLoadFailed(const QString& reason);
    // The same with the reason in plain words for the user (a download's
    // failure as its error describes it) and a technical one for the log.
    static TranscriptionError modelLoadFailed(const QString& reason, const QString& logReason);
    // A modelLoadFailed whose cause is a locale the engine cannot serve
    // (another engine may); the same English message as modelLoadFailed.
    static TranscriptionError localeNotSupported(const QString& reason);
    static TranscriptionError localeNotSupported(const QString& reason, const QString& logReason);
    static TranscriptionError modelUnavailable(EngineType engine);
    static TranscriptionError invalidAudioFormat(const QString& text);
    static TranscriptionError transcriptionFailed(const QString& reason);
    static TranscriptionError insufficientRAM(quint64 required, quint64 available);
    static TranscriptionError insufficientDiskSpace(qint64 required, qint64 available);
    static TranscriptionError engineNotAvailable(EngineType engine, const QString& reason);
    static TranscriptionError modelNotLoaded() { return TranscriptionError(Kind::modelNotLoaded); }
    static TranscriptionError modelNotDownloaded() { return TranscriptionError(Kind::modelNotDownloaded); }
    static TranscriptionError audioConversionFailed() { return TranscriptionError(Kind::audioConversionFailed); }
    static TranscriptionError emptyAudio() { return TranscriptionError(Kind::emptyAudio); }
    static TranscriptionError timeout() { return TranscriptionError(Kind::timeout); }
    static TranscriptionError cancelled() { return TranscriptionError(Kind::cancelled); }

    Kind kind() const { return kind_; }
    // True for the load failure of a locale the engine does not support.
    bool isLocaleNotSupported() const { return localeNotSupported_; }
    // The string payload: the reason, or the text of invalidAudioFormat; empty otherwise.
    const QString& reason() const { return text_; }
    // The engine of modelUnavailable and engineNotAvailable.
    std::optional<EngineType> engine() const { return engine_; }
    // The byte counts of insufficientRAM (unsigned) and insufficientDiskSpace (signed); 0 otherwise.
    quint64 requiredRAM() const { return ramRequired_; }
    quint64 availableRAM() const { return ramAvailable_; }
    qint64 requiredDiskSpace() const { return diskRequired_; }
    qint64 availableDiskSpace() const { return diskAvailable_; }

    // The text of the case in the user's language ("Failed to load model: ...",
    // "Insufficient RAM: 4.0GB required, 2.0GB available", ... in English).
    QString errorDescription() const;
    // The English text, with the technical reason where the case keeps one.
    QString logDescription() const;

    // Same case with equal payloads.
    bool operator==(const TranscriptionError& other) const = default;

private:
    explicit TranscriptionError(Kind kind) : kind_(kind) {}

    QString describe(bool localised) const;

    Kind kind_;
    QString text_;
    QString logText_;  // the technical reason of a load failure; empty: text_ serves both
    bool localeNotSupported_ = false;
    std::optional<EngineType> engine_;
    quint64 ramRequired_ = 0;
    quint64 ramAvailable_ = 0;
    qint64 diskRequired_ = 0;
    qint64 diskAvailable_ = 0;
};

// A TranscriptionError thrown through futures and coroutines.
class TranscriptionErrorException : public MurmelaError {
public:
    explicit TranscriptionErrorException(TranscriptionError error);

    const TranscriptionError& error() const { return error_; }

    QString errorDescription() const override { return error_.errorDescription(); }
    QString logDescription() const override { return error_.logDescription(); }
    void raise() const override { throw *this; }
    TranscriptionErrorException* clone() const override { return new TranscriptionErrorException(*this); }

private:
    TranscriptionError error_;
};

// How one transcription is to be made, beside the settings the engine reads.
// How a caller asks a transcription under way to stop: cancel() from any
// thread; an engine that can stop mid-way (the Parakeet engine's chunked
// road) looks at it between pieces of its work and ends with
// TranscriptionError::cancelled(). Copies share the one request. Not part of
// the options' value.
class TranscriptionCancellation {
public:
    TranscriptionCancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool isCancelled() const { return flag_->load(); }
    // The shared flag, for work on other threads.
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }
    bool operator==(const TranscriptionCancellation&) const { return true; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct TranscriptionOptions {
    // The language to force for this call, over the engine's own setting
    // (engines that cannot force a language ignore it).
    std::optional<QString> forcedLanguage;
    // Where a long transcription reports how far it has come, on the thread
    // that awaits transcribe(), at most once per piece of its work (a
    // segment, a window) and last with 1 when it succeeds; engines that
    // cannot tell report nothing.
    // Not part of the options' value.
    ProgressReport progress;
    // Asks the call to stop (see TranscriptionCancellation).
    TranscriptionCancellation cancellation;

    bool operator==(const TranscriptionOptions&) const = default;
};

// Every speech engine behind one interface. Each engine is a service with its
// own serial executor: its operations run one at a time, off the caller's
// thread, and their tasks resume the caller where it awaited them. An engine
// is made unloaded; transcribing an unloaded engine loads it first.
//
// Failures of loadModel() and transcribe() are thrown as
// TranscriptionErrorException; unloadModel() and takeDiagnostics() never fail.
class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine();

    // The engine's fixed human-readable name ("Apple Speech", "Parakeet", ...).
    virtual QString displayName() const = 0;
    virtual EngineType engineType() const = 0;
    // True while the engine's model is resident; may be read from any thread.
    virtual bool isModelLoaded() const = 0;
    // Whether the engine's transcripts carry sentence casing (a capital at a
    // sentence start). When they do not, a transcript that begins in lower
    // case says nothing about where the dictation stands in a sentence.
    virtual bool writesCasing() const { return true; }
    // The model variant the engine loads, for engines that have several
    // (the Whisper sizes); none for the others.
    virtual std::optional<QString> modelVariant() const { return std::nullopt; }

    // Makes the model resident; does nothing when it already is.
    virtual QCoro::Task<> loadModel() = 0;
    // Drops the model and clears the loaded flag; harmless when nothing is loaded.
    virtual QCoro::Task<> unloadModel() = 0;
    // Transcribes one recorded 16 kHz mono WAV file (its path).
    virtual QCoro::Task<TranscriptionResult> transcribe(QString audioFilePath, TranscriptionOptions options = {}) = 0;
    // Hands over the diagnostics of the last transcription and clears them.
    // Engines without per-call diagnostics keep this default, which has none.
    virtual QCoro::Task<std::optional<QVariantMap>> takeDiagnostics();
};
