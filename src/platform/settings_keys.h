#pragma once

// The settings the program reads in more than one place, each under its key
// in the user defaults with its type and the value a read gives when
// nothing is stored or registered (UserDefaults::value()). Where a setting
// also has a registered default (AppViewModel::registerDefaultSettings(),
// registeredDefaults()) or is seeded when the first run ends
// (AppViewModel::writeOnboardingDefaults()), that is said beside it: the
// registered value answers before the fallback does. A few readers ask with a fallback
// of their own; those are named beside the key too, and keep it.

#include <QLatin1String>
#include <QString>

#include <type_traits>

// A setting's key with its type and the value a read gives when nothing is
// stored or registered (for a text, none when `fallback` is null). It
// stands for its name wherever a key is asked for; UserDefaults::value()
// reads it.
template <typename T>
struct SettingKey {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, QString> || std::is_same_v<T, qint64> ||
                  std::is_same_v<T, double>);
    using Fallback = std::conditional_t<std::is_same_v<T, QString>, const char*, T>;

    const char* name;
    Fallback fallback{};

    QLatin1String latin1() const { return QLatin1String(name); }
    operator QString() const { return QString::fromLatin1(name); }
    friend bool operator==(const QString& key, const SettingKey& setting) { return key == setting.latin1(); }
};

namespace SettingsKeys {

// ---- Dictation -------------------------------------------------------------
// The recogniser's language: a code, or "auto" (seeded "auto").
inline constexpr SettingKey<QString> selectedTranscriptionLanguage{"selectedTranscriptionLanguage"};
// The user's vocabulary and context, free text.
inline constexpr SettingKey<QString> transcriptionContext{"transcriptionContext"};
// The engine's raw value ("whisperkit", "parakeet", …; seeded).
inline constexpr SettingKey<QString> selectedTranscriptionEngine{"selectedTranscriptionEngine"};
// The Whisper variant (seeded "small"). The first-run page and the download
// read "small" when none is stored; the engine factory and the controller's
// engine choice read "distil-large-v3": each keeps its own.
inline constexpr SettingKey<QString> selectedWhisperModel{"selectedWhisperModel"};
// The microphone's id; none for the system's default.
inline constexpr SettingKey<QString> preferredInputDeviceUID{"preferredInputDeviceUID"};
inline constexpr SettingKey<bool> hasCompletedOnboarding{"hasCompletedOnboarding"};

// ---- The hotkey ---------------------------------------------------------------
// Hold to talk (true) or press to start and stop (seeded true).
inline constexpr SettingKey<bool> recordingModeHold{"recordingModeHold", true};
// A RecordingHotkey raw value (seeded "rightCommand").
inline constexpr SettingKey<QString> recordingHotkey{"recordingHotkey", "rightCommand"};
inline constexpr SettingKey<bool> useCustomShortcut{"useCustomShortcut"};
inline constexpr SettingKey<bool> advancedShortcutsEnabled{"advancedShortcutsEnabled"};

// ---- The text -------------------------------------------------------------------
// Correction after the dictation (seeded true).
inline constexpr SettingKey<bool> autoCorrectEnabled{"autoCorrectEnabled", true};
// When the correction runs: "beforeInjection" or after (none: the default).
inline constexpr SettingKey<QString> autoCorrectTiming{"autoCorrectTiming"};
inline constexpr SettingKey<bool> voiceCommandsEnabled{"voiceCommandsEnabled"};
// Seeded false; the quick settings' switch shows true while nothing is stored.
inline constexpr SettingKey<bool> vocabularyFuzzyMatchingEnabled{"vocabularyFuzzyMatchingEnabled"};
// Registered true; the cleanup chain's own reader reads false without it.
inline constexpr SettingKey<bool> rawCasingFixEnabled{"rawCasingFixEnabled", true};
// Registered true; the cleanup chain's own reader reads false without it.
inline constexpr SettingKey<bool> fragmentBoundaryEnabled{"fragmentBoundaryEnabled", true};
// The translation's language code; readers fall back to the system's.
inline constexpr SettingKey<QString> targetLanguage{"targetLanguage"};
// The rewrite engine's raw value.
inline constexpr SettingKey<QString> selectedRewriteEngine{"selectedRewriteEngine"};
inline constexpr SettingKey<QString> selectedMLXModel{"selectedMLXModel", "gemma4_e2b"};
inline constexpr SettingKey<QString> preferredCorrectionLanguage{"preferredCorrectionLanguage"};
inline constexpr SettingKey<bool> autoRewriteEnabled{"autoRewriteEnabled"};
inline constexpr SettingKey<bool> autoNaturalizeTranslation{"autoNaturalizeTranslation"};
inline constexpr SettingKey<bool> appRulesEngineEnabled{"appRulesEngineEnabled"};
// A RuleAction's storage key.
inline constexpr SettingKey<QString> appRulesDefaultActionKey{"appRulesDefaultActionKey"};

// ---- Output ---------------------------------------------------------------------
inline constexpr SettingKey<bool> outputToFile{"outputToFile"};
inline constexpr SettingKey<QString> outputFilePath{"outputFilePath"};

// ---- The engines' switches ----------------------------------------------------------
inline constexpr SettingKey<bool> ctcVocabularyBoostingEnabled{"ctcVocabularyBoostingEnabled"};
// Registered true; the engines read false without it.
inline constexpr SettingKey<bool> whisperFallbackEnabled{"whisperFallbackEnabled", true};
// Registered true (both).
inline constexpr SettingKey<bool> vadAwareChunkingEnabled{"vadAwareChunkingEnabled"};
inline constexpr SettingKey<bool> vadOnlyChunkingEnabled{"vadOnlyChunkingEnabled"};
inline constexpr SettingKey<bool> vadShadowEvalEnabled{"vadShadowEvalEnabled"};
// Registered true (both).
inline constexpr SettingKey<bool> adaptiveEnergyCutEnabled{"adaptiveEnergyCutEnabled"};
inline constexpr SettingKey<bool> stripChunkSeamPunctuationEnabled{"stripChunkSeamPunctuationEnabled"};
inline constexpr SettingKey<bool> decoderStateContinuityEnabled{"decoderStateContinuityEnabled"};
// Seconds; 0 or less: the engine's own segment length.
inline constexpr SettingKey<double> maxSegmentSecondsOverride{"maxSegmentSecondsOverride"};
// Registered false, true and true.
inline constexpr SettingKey<bool> idleUnloadEnabled{"idleUnloadEnabled"};
inline constexpr SettingKey<bool> memoryPressureUnloadEnabled{"memoryPressureUnloadEnabled", true};
inline constexpr SettingKey<bool> nonBlockingStopEnabled{"nonBlockingStopEnabled", true};

// ---- The program ------------------------------------------------------------------
inline constexpr SettingKey<bool> debugLoggingEnabled{"debugLoggingEnabled"};
inline constexpr SettingKey<bool> receiveBetaUpdates{"receiveBetaUpdates"};
inline constexpr SettingKey<bool> intelArchWarningShown{"intelArchWarningShown"};
// A SettingsSection raw value.
inline constexpr SettingKey<qint64> lastSettingsSection{"lastSettingsSection"};
inline constexpr SettingKey<qint64> pendingInitialSettingsTab{"pendingInitialSettingsTab"};

}  // namespace SettingsKeys
