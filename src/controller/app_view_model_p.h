#pragma once

// Private helpers of the controller's source files.

#include "base/debug_logger.h"
#include "base/engine_types.h"
#include "base/talvo_error.h"
#include "controller/controller_environment.h"
#include "llm/mlx_model_choice.h"
#include "platform/workspace.h"
#include "core/murmela_error.h"
#include "platform/user_defaults.h"

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>

class ChunkFallbackTranscriber;
class EngineRuntimeAvailability;
class ModelDownloadManager;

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
// The local model's name in the download indicator and the preload lines:
// "Gemma 4 E2B", "Gemma 4 E4B".
QString localModelName(MLXModelChoice model);
// A localised application name, or `fallback`.
QString applicationName(const std::optional<RunningApplication>& application, const QString& fallback);
// Whether two applications are this program by identifier (two missing
// identifiers count as equal).
bool sameBundle(const std::optional<QString>& a, const QString& b);
// Removes a dictation's recording, unless the debug log keeps recordings.
void disposeOfRecording(const QString& path);
// What the controller's lines say of a failure without a text of its own
// (describeFailure's fallback).
inline const QString kUnknownFailure = QStringLiteral("unknown");

// The words the user gave the engines to expect (the transcription
// context); none when empty or when the effective engine is Parakeet, which
// takes none.
std::optional<QString> effectiveTranscriptionContext();

// Fills what the caller left empty with this system's services.
void completeEnvironment(ControllerEnvironment& environment);
// The same for the language models: the text service's availability and
// warm-up of the foundation model, the local model engine's state and unload.
void completeLanguageModelEnvironment(ControllerEnvironment& environment);
std::shared_ptr<ModelDownloadManager> makeModelDownloadManager();
// The engines' model management, as the controller uses it.
// Whether the Whisper model manager lists the variant as downloaded.
bool whisperVariantDownloaded(WhisperModelVariant variant);
QCoro::Task<> refreshWhisperModels();
// Purges a Whisper variant whose files failed to load and are unusable
// (nothing while it downloads).
QCoro::Task<> repairWhisperVariant(WhisperModelVariant variant, std::exception_ptr loadError);
bool qwen3ModelPresent(const std::shared_ptr<const EngineRuntimeAvailability>& runtimes);
// Drops the model of a resident fallback that is let go.
void releaseResidentFallback(std::shared_ptr<ChunkFallbackTranscriber> fallback);
// A new resident Whisper fallback of the variant "base" (no model loaded
// yet) over the system's Whisper runtime; none without one.
std::shared_ptr<ChunkFallbackTranscriber> systemResidentFallback(
    const std::shared_ptr<const EngineRuntimeAvailability>& runtimes);

// ---- History and transcript output, as the controller uses them ----
// Copies the recording into the history's audio folder; a failure is kept
// for the history save to tell (lastHistoryImportFailure()).
std::optional<QString> importHistoryRecording(const QString& audioPath);
// The error number of the last import that failed, cleared by one that
// went through (0: none). Main thread.
int lastHistoryImportFailure();
// Why writing at `path` (a file or a folder of the history) fails, from the
// system's error number (0: unknown) and the file system it is on.
TalvoError::StorageCause historyStorageCause(const QString& path, int errorCode = 0);
void archiveRecording(const QString& audioPath, const QString& rawText, const QString& processedText,
                      const QString& engine, const std::optional<QString>& language, double duration,
                      const std::optional<QVariantMap>& diagnostics);

}  // namespace controller_detail
