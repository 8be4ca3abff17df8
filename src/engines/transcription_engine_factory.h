#pragma once

#include "base/engine_types.h"
#include "engines/engine_runtime_availability.h"
#include "engines/transcription_engine.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class FluidAudioEngine;
class ParakeetModels;
class UserDefaults;

// Makes transcription engines and tells which engine kinds this system can
// run. It keeps no state of its own beyond where it asks: the runtime
// availability and the user defaults (for the platform speech locale and the
// Whisper variant), so every call is independent and may come from any
// thread.
class TranscriptionEngineFactory {
public:
    // Asks this system's runtimes and the standard user defaults.
    TranscriptionEngineFactory();
    // `defaults` null means the standard user defaults, looked up at each call.
    TranscriptionEngineFactory(std::shared_ptr<const EngineRuntimeAvailability> runtimes, UserDefaults* defaults);

    const std::shared_ptr<const EngineRuntimeAvailability>& runtimes() const { return runtimes_; }

    // A new engine of the kind, never loaded. `whisperVariant` overrides the
    // stored "selectedWhisperModel" for Whisper. Throws
    // TranscriptionErrorException with engineNotAvailable when the kind's
    // runtime is missing on this system.
    std::shared_ptr<TranscriptionEngine> createEngine(EngineType type,
                                                      const std::optional<QString>& whisperVariant = std::nullopt) const;
    // A new Parakeet engine (model version 3) over this system's speech
    // layer, using `preloadedModels` when given (models a download already
    // loaded) and else the model of the model cache, downloaded when
    // missing. None when the speech layer is absent.
    std::shared_ptr<FluidAudioEngine> createParakeetEngine(std::shared_ptr<ParakeetModels> preloadedModels) const;

    // The engine kinds usable now, in this order: the platform speech engine
    // (when its recogniser is present and has at least one installed
    // model), then Qwen3, Whisper and Parakeet, each when its runtime is
    // present. Whether an engine serves the chosen language is another
    // question (servesPreferredLanguage): an engine that has no model for it
    // still dictates the languages it has. Never fails.
    QCoro::Task<QList<EngineType>> detectAvailableEngines() const;
    // Whether one kind is usable now, by the same tests.
    QCoro::Task<bool> isEngineAvailable(EngineType type) const;
    // Why a kind is not usable now, in plain words; none when it is.
    QCoro::Task<std::optional<QString>> unavailabilityReason(EngineType type) const;
    // Whether the platform speech engine has an installed model for its
    // preferred locale (appleSpeechLocale()); false without a recogniser.
    QCoro::Task<bool> servesPreferredLanguage() const;

    // The locale of the platform speech engine (see
    // AppleSpeechEngine::preferredLocaleIdentifier).
    QString appleSpeechLocale() const;

    // The reasons of the engineNotAvailable errors this factory throws.
    static QString platformSpeechMissingReason();
    static QString qwen3RuntimeMissingReason();
    static QString whisperRuntimeMissingReason();
    static QString parakeetRuntimeMissingReason();

private:
    UserDefaults& defaults() const;
    // Whether the platform recogniser is present and offers any locale.
    static QCoro::Task<bool> platformSpeechUsable(std::shared_ptr<const EngineRuntimeAvailability> runtimes);

    std::shared_ptr<const EngineRuntimeAvailability> runtimes_;
    UserDefaults* defaults_ = nullptr;
};
