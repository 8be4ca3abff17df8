/*
 * Turns an advanced shortcut's stored choice into flags for one dictation, and applies such flags
 * to the action the profiles resolved. The raw value is the root both for parsing and for the
 * localisation keys, while shortcut names and settings keys are spelt out on their own. The stored
 * choice is read afresh at each call.
 */
#include "system/hotkeys/dictation_overrides.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"

RuleAction DictationOverrides::adjustedAction(const RuleAction& action) const {
    // An unset flag equals neither false nor true, so only an explicit "off" matches.
    if (correction == false) return RuleAction::skip();
    // Tests presence, not value: a translate action with translation false and correction true
    // returns skip here and never reaches the proofread rule.
    if (action.kind() == RuleAction::Kind::translate && translation) return RuleAction::skip();
    if (action.kind() == RuleAction::Kind::skip && correction == true) return RuleAction::proofread();
    return action;
}

std::optional<AdvancedShortcut> AdvancedShortcut::fromRawValue(const QString& raw) {
    for (Value value : allCases())
        if (AdvancedShortcut(value).rawValue() == raw) return AdvancedShortcut(value);
    return std::nullopt;
}

QString AdvancedShortcut::rawValue() const {
    switch (value_) {
    case translation: return QStringLiteral("translation");
    case correction: return QStringLiteral("correction");
    case review: return QStringLiteral("review");
    }
    return {};
}

QString AdvancedShortcut::shortcutName() const {
    switch (value_) {
    case translation: return QStringLiteral("dictateWithTranslation");
    case correction: return QStringLiteral("dictateWithCorrection");
    case review: return QStringLiteral("dictateWithReview");
    }
    return {};
}

QString AdvancedShortcut::withSettingKey() const {
    switch (value_) {
    case translation: return QStringLiteral("advancedShortcutTranslationWith");
    case correction: return QStringLiteral("advancedShortcutCorrectionWith");
    case review: return QStringLiteral("advancedShortcutReviewWith");
    }
    return {};
}

bool AdvancedShortcut::currentWithSetting() const {
    // The fallback covers only a missing Boolean; a stored false stays false.
    return UserDefaults::standard().booleanIfPresent(withSettingKey()).value_or(true);
}

// False is still a set flag: correction with false makes adjustedAction() skip, where unset would
// keep the profile's action.
DictationOverrides AdvancedShortcut::overrides(bool with) const {
    DictationOverrides result;
    switch (value_) {
    case translation: result.translation = with; break;
    case correction: result.correction = with; break;
    case review: result.review = with; break;
    }
    return result;
}

QString AdvancedShortcut::label(bool with) const {
    return L10n::string(QStringLiteral("settings.advanced_shortcuts.") + rawValue() +
                        (with ? QStringLiteral(".with") : QStringLiteral(".without")));
}

// Renaming a raw value moves these keys too: correction without its step looks up
// "settings.advanced_shortcuts.correction.without.hint".
QString AdvancedShortcut::hint(bool with) const {
    return L10n::string(QStringLiteral("settings.advanced_shortcuts.") + rawValue() +
                        (with ? QStringLiteral(".with.hint") : QStringLiteral(".without.hint")));
}

QString AdvancedShortcut::title() const {
    return L10n::string(QStringLiteral("settings.advanced_shortcuts.dictate")) + QLatin1Char(' ') +
           label(currentWithSetting());
}
