#pragma once

#include "profiles/rule_action.h"

#include <QString>

#include <array>
#include <optional>

// What one dictation forces on or off regardless of the application's profile:
// translation, correction and review. An unset flag leaves the profile's
// choice in force; plain dictations leave all three unset.
struct DictationOverrides {
    std::optional<bool> translation;
    std::optional<bool> correction;
    std::optional<bool> review;

    bool isEmpty() const { return !translation && !correction && !review; }

    // The action to carry out for the action the profiles resolved; the
    // first rule that applies decides: correction off gives skip; a translate
    // action with the translation flag set (either way) gives skip; skip with
    // correction on gives proofread; otherwise the action as it is (payloads
    // unchanged). The review flag plays no part.
    RuleAction adjustedAction(const RuleAction& action) const;
    bool operator==(const DictationOverrides& other) const = default;
};

// The three "advanced" shortcuts: each dictates with one post-processing step
// forced on (or, by the user's choice, off).
class AdvancedShortcut {
public:
    enum Value { translation, correction, review };

    constexpr AdvancedShortcut(Value value) : value_(value) {}  // NOLINT: cases read naturally
    static constexpr std::array<Value, 3> allCases() { return {translation, correction, review}; }
    // Exact, case-sensitive match of "translation", "correction", "review".
    static std::optional<AdvancedShortcut> fromRawValue(const QString& raw);

    Value value() const { return value_; }
    QString rawValue() const;
    // The named shortcut: "dictateWithTranslation", "dictateWithCorrection", "dictateWithReview".
    QString shortcutName() const;
    // The user-defaults key of its with/without choice.
    QString withSettingKey() const;
    // Whether the shortcut dictates with its step: the stored Boolean, true
    // when nothing or something other than a Boolean is stored.
    bool currentWithSetting() const;
    // The overrides it passes: its own flag set to `with`, the other two unset.
    DictationOverrides overrides(bool with) const;

    // "settings.advanced_shortcuts.<raw value>.with" (or ".without"), localised.
    QString label(bool with) const;
    // "settings.advanced_shortcuts.<raw value>.with.hint" (or ".without.hint"), localised.
    QString hint(bool with) const;
    // "settings.advanced_shortcuts.dictate", a space and label(currentWithSetting()),
    // as the setting stands when it is read.
    QString title() const;

    bool operator==(const AdvancedShortcut& other) const = default;

private:
    Value value_;
};
