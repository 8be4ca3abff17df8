#pragma once

#include "engines/engine_runtime_availability.h"

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class UserDefaults;

// The platform speech engine (engine kind appleSpeechAnalyzer): dictation
// through the system's on-device speech recogniser.
//
// This build carries only the type's static checks, which tell the engine
// factory and the engine settings whether the engine can be offered at all;
// the engine instance (asset handling, transcription) is not part of it yet.
//
// Locales are passed by their identifiers ("fr", "en_US", "zh-Hans-CN"), kept
// as the user or the recogniser wrote them.
class AppleSpeechEngine {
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
    // "selectedTranscriptionLanguage": the system's current locale when the
    // key is absent or holds "auto", otherwise the stored identifier unchanged.
    static QString preferredLocaleIdentifier(const UserDefaults& defaults);

    // The language code of a locale identifier ("fr" for "fr_CA", "zh" for
    // "zh-Hans-CN"), lower-cased; none when the identifier does not begin
    // with one (the empty string, "C").
    static std::optional<QString> languageCode(const QString& localeIdentifier);
};
