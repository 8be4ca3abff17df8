#pragma once

// Private helpers of the controller's source files.

#include "base/debug_logger.h"
#include "base/engine_types.h"
#include "controller/app_view_model.h"
#include "platform/user_defaults.h"

#include <QDateTime>
#include <QString>
#include <QTextBoundaryFinder>

#include <memory>
#include <optional>
#include <stop_token>

class ModelDownloadManager;

// One dictation from its stop to its end: what the pipeline fixed when it
// began and whether it was cancelled.
struct AppViewModel::Run {
    quint64 dictation = 0;
    bool cancelled = false;
    std::stop_source stop;  // handed to the paster
    QDateTime pipelineStart;
    double recordingDuration = 0.0;
    double transcriptionDuration = 0.0;
    double processingDuration = 0.0;
    std::optional<bool> translationOverride;
    bool autoTranslate = false;
    std::optional<bool> reviewOverride;
    bool skipPreview = true;
    QString audioURL;
};

namespace controller_detail {

UserDefaults& defaults();
// The stored Boolean, or `fallback` when nothing (not even a registered
// default) is there.
bool boolSetting(const QString& key, bool fallback);
// Nanoseconds on the clock that keeps counting while the machine sleeps.
qint64 boottimeNanoseconds();
// Seconds since `since`.
double secondsSince(const QDateTime& since);
// "true" / "false".
QString boolText(bool value);
// The first `count` user-perceived characters.
QString prefixCharacters(const QString& text, int count);
// The number of user-perceived characters.
int characterCount(const QString& text);
// The name of an engine kind in log lines.
QString engineName(EngineType type);
// A localised application name, or `fallback`.
QString applicationName(const std::optional<RunningApplication>& application, const QString& fallback);
// Whether two applications are this program by identifier (two missing
// identifiers count as equal).
bool sameBundle(const std::optional<QString>& a, const QString& b);
// The text of any failure.
QString describe(std::exception_ptr failure);

// Fills what the caller left empty with this system's services.
void completeEnvironment(AppViewModel::Environment& environment);
std::shared_ptr<ModelDownloadManager> makeModelDownloadManager();
// The engines' model management, as the controller uses it.
// Whether the Whisper model manager lists the variant as downloaded.
bool whisperVariantDownloaded(WhisperModelVariant variant);
QCoro::Task<> refreshWhisperModels();
// Purges a Whisper variant whose files failed to load and are unusable
// (nothing while it downloads).
QCoro::Task<> repairWhisperVariant(WhisperModelVariant variant, std::exception_ptr loadError);
QCoro::Task<bool> parakeetModelDownloadedOnDisk(std::shared_ptr<ModelDownloadManager> manager);
bool qwen3ModelPresent();
// Drops the model of a resident fallback that is let go.
void releaseResidentFallback(std::shared_ptr<ChunkFallbackTranscriber> fallback);

// ---- Text clean-up, as the pipeline uses it ----
struct CleanedText {
    QString text;
    int fillersRemoved = 0;
    int repetitionsRemoved = 0;
};
struct VoiceSegment {
    enum class Break { none, newline, paragraph };
    QString text;
    Break breakAfter = Break::none;
};
std::optional<QString> detectDominantLanguage(const AppViewModel::Environment& environment, const QString& text,
                                              int minimumWords, double minimumConfidence);
std::optional<QString> resolveLanguageCode(const std::optional<QString>& detected, const QString& selected);
std::optional<QString> resolveLanguageCode(const AppViewModel::Environment& environment,
                                           const std::optional<QString>& detected, const QString& selected,
                                           const QString& text);
CleanedText cleanTextDeterministic(const QString& text, const std::optional<QString>& languageCode);
bool startsWithLowercaseLetter(const QString& text);
QList<VoiceSegment> processVoiceCommands(const QString& text);
QString joinSegments(const QList<VoiceSegment>& segments);
QString correctVocabulary(const QString& text, const QString& vocabulary);
QString applyCasing(const QString& text, const std::optional<QString>& languageCode, bool capitalizeStart);
QString applyFrenchSpacing(const QString& text, const std::optional<QString>& languageCode);
QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode);

// ---- History and transcript output, as the controller uses them ----
std::optional<QString> importHistoryRecording(const QString& audioPath);
void archiveRecording(const QString& audioPath, const QString& rawText, const QString& processedText,
                      const QString& engine, const std::optional<QString>& language, double duration,
                      const std::optional<QVariantMap>& diagnostics);

}  // namespace controller_detail
