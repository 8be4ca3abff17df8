#pragma once

#include "base/engine_types.h"
#include "engines/engine_runtime_availability.h"
#include "engines/transcription_engine_factory.h"
#include "llm/mlx_model_choice.h"
#include "platform/system_log.h"

#include <QList>
#include <QObject>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class UserDefaults;

// The one observable store of the user's engine choices: the transcription
// engine (or the automatic choice), the rewrite engine, the size of the local
// Gemma model, the Whisper variant, the spoken language and whether the
// resident Whisper fallback may be used. Every choice is written to the user
// defaults as soon as it really changes. The manager also keeps the list of
// engines this machine can run and decides which engine dictation uses when
// the choice is automatic or no longer available.
//
// Published properties: willChange() is emitted before every change, then the
// value is stored and its change handling (write, log line, printed line)
// runs, then the property's own changed signal is emitted. Assigning the value
// a property already holds does nothing at all.
//
// Everything here lives on the main thread: construction, every property
// access and the refresh.
class EngineSettingsManager : public QObject {
    Q_OBJECT
public:
    // The process-wide instance over this system's runtimes and the standard
    // user defaults, made on first use (on the main thread) and kept for the
    // life of the process.
    static EngineSettingsManager& shared();

    // A manager over given runtimes and defaults (null `defaults`: the
    // standard user defaults, looked up at each use). Reads the stored
    // choices at once.
    EngineSettingsManager(std::shared_ptr<const EngineRuntimeAvailability> runtimes, UserDefaults* defaults,
                          QObject* parent = nullptr);
    ~EngineSettingsManager() override;

    // None is the automatic choice.
    std::optional<EngineType> selectedEngine() const { return selectedEngine_; }
    void setSelectedEngine(std::optional<EngineType> engine);

    RewriteEngineChoice selectedRewriteEngine() const { return selectedRewriteEngine_; }
    void setSelectedRewriteEngine(RewriteEngineChoice choice);

    MLXModelChoice selectedMLXModel() const { return selectedMLXModel_; }
    void setSelectedMLXModel(MLXModelChoice model);

    WhisperModelVariant selectedWhisperModel() const { return selectedWhisperModel_; }
    void setSelectedWhisperModel(WhisperModelVariant variant);

    TranscriptionLanguage selectedTranscriptionLanguage() const { return selectedTranscriptionLanguage_; }
    void setSelectedTranscriptionLanguage(TranscriptionLanguage language);

    bool whisperFallbackEnabled() const { return whisperFallbackEnabled_; }
    void setWhisperFallbackEnabled(bool enabled);

    // Kept by the refresh; empty until the first one completes.
    const QList<EngineType>& availableEngines() const { return availableEngines_; }
    AppleSpeechAvailability appleSpeechAvailability() const { return appleSpeechAvailability_; }
    // True exactly while a refresh runs.
    bool isLoading() const { return isLoading_; }

    // The engine chosen automatically: the platform speech engine when its
    // recogniser is present, it is among the available engines and it
    // serves the chosen language (appleSpeechAvailability is available),
    // Parakeet otherwise.
    EngineType autoSelectedEngine() const;
    // The engine dictation uses now: the selection when it is available,
    // otherwise the automatic choice.
    EngineType effectiveEngine() const;

    // Re-reads the stored engine selection and language (other code may have
    // written them), asks the factory for the available engines and the
    // platform speech engine for its availability (for the chosen language).
    // A selection that cannot run here is logged and kept: the stored choice
    // is the user's, and effectiveEngine() falls back meanwhile. Runs on the
    // main thread; never fails. Overlapping refreshes are allowed; each one
    // sets isLoading at its start and clears it at its end.
    QCoro::Task<> refreshAvailableEngines();

    const TranscriptionEngineFactory& factory() const { return factory_; }

signals:
    void willChange();
    void selectedEngineChanged();
    void selectedRewriteEngineChanged();
    void selectedMLXModelChanged();
    void selectedWhisperModelChanged();
    void selectedTranscriptionLanguageChanged();
    void whisperFallbackEnabledChanged();
    void availableEnginesChanged();
    void appleSpeechAvailabilityChanged();
    void isLoadingChanged();

private:
    // The language the platform engine has no model for, by its own name:
    // the chosen one, or under automatic detection the system's.
    QString unservedLanguageName() const;
    UserDefaults& defaults() const;

    void loadEngineSelection();
    void saveEngineSelection();
    void loadWhisperModel();
    void saveWhisperModel();
    void loadTranscriptionLanguage();
    void saveTranscriptionLanguage();
    void loadWhisperFallback();
    QCoro::Task<AppleSpeechAvailability> checkAppleSpeechAvailability();

    void setAvailableEngines(const QList<EngineType>& engines);
    void setAppleSpeechAvailability(const AppleSpeechAvailability& availability);
    void setIsLoading(bool loading);

    // Stores a different value between willChange() and the changed signal,
    // running `handling` after storing; an equal value is ignored.
    template <typename T, typename Handling>
    void publish(T& field, const T& value, void (EngineSettingsManager::*changed)(), Handling handling);

    UserDefaults* defaults_ = nullptr;
    SystemLogger logger_;
    TranscriptionEngineFactory factory_;

    std::optional<EngineType> selectedEngine_;
    RewriteEngineChoice selectedRewriteEngine_ = RewriteEngineChoice::mlxGemma4;
    MLXModelChoice selectedMLXModel_ = MLXModelChoice::gemma4_e2b;
    WhisperModelVariant selectedWhisperModel_ = WhisperModelVariant::distilLargeV3;
    TranscriptionLanguage selectedTranscriptionLanguage_ = TranscriptionLanguage::auto_;
    bool whisperFallbackEnabled_ = true;
    QList<EngineType> availableEngines_;
    AppleSpeechAvailability appleSpeechAvailability_ = AppleSpeechAvailability::osTooOld;
    bool isLoading_ = false;
};
