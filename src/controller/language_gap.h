#pragma once

#include "base/engine_types.h"

#include <QString>

#include <optional>

// No engine here can serve the chosen language yet: the engine that
// would dictate (the platform engine) has no model for it, and no
// engine whose model is here serves it. The language, an engine that
// serves it once its model is downloaded, and a language the installed
// engine has.
struct LanguageGap {
    QString languageCode;  // "fr"
    std::optional<EngineType> downloadEngine;
    std::optional<TranscriptionLanguage> installedLanguage;
    // The language's name, the notice and its ways out, in the user's
    // language at the time of the call.
    QString languageName() const;
    QString text() const;
    QString recovery() const;
    // The labels of the two ways out; empty when that way is not there.
    QString downloadLabel() const;
    QString installedLanguageLabel() const;
    bool operator==(const LanguageGap& other) const = default;
};
