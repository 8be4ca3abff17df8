#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// Build-time settings from the program's information file, the JSON resource
// ":/data/Info.json" (one object of key -> value).
//
// Keys read here and elsewhere:
//   "MurmelaAPIBaseURL"  the service base URL (default: productionAPIBaseURL())
//   "SUFeedURL"          the update feed's address (no default)
//   "MurmelaLanguageModelHelpURL"  the help page on the on-device language
//                        models (default: productionLanguageModelHelpURL())
//   "CFBundleShortVersionString", "CFBundleVersion"  the version and the
//                        build number, filled in from the build where the
//                        file names none (the build number only when the
//                        build was given one)

// The base URL used when the information file names none.
QString productionAPIBaseURL();
// The program's own help page on its on-device language models (what they
// do, their download, why one cannot be used), used when the information
// file names none.
QString productionLanguageModelHelpURL();
// The help page every "Learn more" about the language models opens: the
// information file's "MurmelaLanguageModelHelpURL", else the default above.
QString languageModelHelpURL();

// The information file's dictionary, read once per process; none when the
// resource is missing or is not a JSON object.
const std::optional<QVariantMap>& mainInfoDictionary();

// The string stored under `key`, or `defaultValue` when there is no
// dictionary, no entry, an entry that is not a string, an empty string or an
// unexpanded build variable (a value beginning with "$("). A usable value is
// returned unchanged.
std::optional<QString> infoPlistString(const std::optional<QVariantMap>& info, const QString& key,
                                       const std::optional<QString>& defaultValue);
// The same against the program's own information file.
std::optional<QString> infoPlistString(const QString& key, const std::optional<QString>& defaultValue = std::nullopt);

// Whether the configured "MurmelaAPIBaseURL" points to a development server:
// it contains "ngrok", "localhost" or "192.168." in any capitals. This only
// changes presentation (icon tint, a badge, an extra About section).
bool isDevelopmentAPIBaseURL();
// The same against a given information dictionary.
bool isDevelopmentAPIBaseURL(const std::optional<QVariantMap>& info);
