#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

// The program's one published state, and the finer phase shown while a
// dictation is processed.
class AppState {
public:
    enum class Kind {
        launching,
        needsPermissions,
        needsModelDownload,
        // The engine that would dictate has no model for the chosen
        // language, and no other engine with its model here serves it.
        needsLanguage,
        downloadingModel,
        loadingModel,
        idle,
        recording,
        transcribing,
        previewing,
        injecting,
    };

    AppState() = default;  // launching
    constexpr AppState(Kind kind) : kind_(kind) {}  // NOLINT: states read naturally as AppState::idle
    static AppState downloading(double progress) { return AppState(Kind::downloadingModel, progress); }

    static constexpr Kind launching = Kind::launching;
    static constexpr Kind needsPermissions = Kind::needsPermissions;
    static constexpr Kind needsModelDownload = Kind::needsModelDownload;
    static constexpr Kind needsLanguage = Kind::needsLanguage;
    static constexpr Kind loadingModel = Kind::loadingModel;
    static constexpr Kind idle = Kind::idle;
    static constexpr Kind recording = Kind::recording;
    static constexpr Kind transcribing = Kind::transcribing;
    static constexpr Kind previewing = Kind::previewing;
    static constexpr Kind injecting = Kind::injecting;

    Kind kind() const { return kind_; }
    // The download fraction (0.0 to 1.0) of downloadingModel, 0 otherwise.
    double progress() const { return progress_; }

    // Localised title, looked up now with the current language.
    QString localizedTitle() const;
    // The state's symbol name ("mic", "hourglass", ...).
    QString iconName() const;
    // The plain case form used in log lines: "idle", "downloadingModel(0.5)".
    QString description() const;

    bool operator==(const AppState& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::downloadingModel || progress_ == other.progress_);
    }
    bool operator!=(const AppState& other) const { return !(*this == other); }
    bool operator==(Kind kind) const { return kind_ == kind && kind != Kind::downloadingModel; }
    bool operator!=(Kind kind) const { return !(*this == kind); }

private:
    AppState(Kind kind, double progress);
    Kind kind_ = Kind::launching;
    double progress_ = 0.0;
};
Q_DECLARE_METATYPE(AppState)

class ProcessingStep {
public:
    enum Value { warmingUp, transcribing, translating, downloadingModel, correcting, injecting };

    constexpr ProcessingStep(Value value = transcribing) : value_(value) {}  // NOLINT
    static std::optional<ProcessingStep> fromRawValue(const QString& raw);

    Value value() const { return value_; }
    QString rawValue() const;
    QString titleKey() const;
    QString localizedTitle() const;
    // The title with how far the step has come, for a transcription whose
    // engine tells ("Transcribing… 40%", the whole percent below the
    // fraction); the plain title for the other steps and without a fraction.
    QString localizedTitle(std::optional<double> fraction) const;

    // While a rewrite waits for the local model, the shown phase follows the
    // download: downloadingModel while it is active and shown, correcting
    // otherwise. Every other phase is returned unchanged.
    ProcessingStep reconciled(bool downloadActive, bool downloadShown) const;

    bool operator==(const ProcessingStep& other) const { return value_ == other.value_; }
    bool operator!=(const ProcessingStep& other) const { return value_ != other.value_; }

private:
    Value value_;
};
Q_DECLARE_METATYPE(ProcessingStep)
