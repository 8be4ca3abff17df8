#pragma once

#include "base/engine_types.h"
#include "profiles/rule_action.h"

#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <optional>

// One per-application profile: what happens to the text dictated into an
// application (for a browser, optionally only on some sites), with optional
// engines of its own. A plain value; a profile is edited by changing a copy
// and handing it back to the rules engine.
//
// Fields are in stored, comparison and hashing order.
struct AppRewriteRule {
    QUuid id;                 // fixed at creation; identity for lists, update, toggle and delete
    QString bundleID;         // the application's identifier (its WM_CLASS class; its app id on Wayland), matched exactly
    QString displayName;      // the application's name when the profile was made; the list's sort key
    std::optional<QString> label;       // the user's own name for the profile
    std::optional<QString> urlPattern;  // a browser host pattern; absent or blank: the whole application
    RuleAction action = RuleAction::proofread();
    std::optional<RewriteEngineChoice> engineOverride;      // absent: the global rewrite engine
    std::optional<QString> mlxModelOverride;                // "gemma4_e2b" or "gemma4_e4b"; anything else: the global model
    std::optional<EngineType> transcriptionEngineOverride;  // absent: no engine switch
    std::optional<QString> transcriptionModelOverride;      // a Whisper variant, used only with the Whisper engine
    bool enabled = true;

    // The label when it holds something besides spaces and tabs (as stored,
    // untrimmed; a line break counts as content), else displayName.
    QString displayTitle() const;

    // Whether the profile is limited to some sites: a pattern with something
    // besides spaces and tabs. A blank pattern is no pattern.
    bool hasSitePattern() const;

    // One object: "id" (the upper-case 36-character UUID), "bundleID",
    // "displayName", "label" and "urlPattern" when present, "action", the four
    // overrides when present (enumerations by their stored strings),
    // "enabled". Absent optionals are left out, never written as null.
    QJsonValue toJson() const;
    // Requires "id" (a UUID string), "bundleID", "displayName", "action" and
    // "enabled" (a Boolean); the optionals may be missing or null; an
    // enumeration string that names no case fails; unknown keys are ignored.
    // Throws JsonDecodingError.
    static AppRewriteRule fromJson(const QJsonValue& value, const QString& codingPath = QString());

    bool operator==(const AppRewriteRule& other) const = default;
};

size_t qHash(const AppRewriteRule& rule, size_t seed = 0);

namespace profiles {
// Removes leading and trailing spaces and tabs only (line breaks stay).
QString trimmedSpacesAndTabs(const QString& text);
}  // namespace profiles
