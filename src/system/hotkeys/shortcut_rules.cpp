/*
 * Decides whether a recorded combination may be used and words the refusal. The constructor that
 * takes a name copies the program's other shortcuts once, while the menu and the grabs of other
 * clients are queried anew on each issue() call. Rules must therefore be rebuilt after a shortcut
 * has changed. issue() stops at the first failed test, and Issue::message() turns that verdict
 * into localised text. The menu provider is shared by the whole process and may be installed
 * before or after the rules are built.
 */
#include "system/hotkeys/shortcut_rules.h"
#include "platform/settings_keys.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "system/hotkeys/dictation_overrides.h"

namespace {

// Created on first use, so a provider can be installed whatever the order in which the statics of
// different source files are initialised.
ShortcutRules::MainMenuProvider& mainMenuProvider() {
    static ShortcutRules::MainMenuProvider provider;
    return provider;
}

}  // namespace

void ShortcutRules::setMainMenuProvider(MainMenuProvider provider) { mainMenuProvider() = std::move(provider); }

QString ShortcutRules::Issue::message() const {
    switch (kind_) {
    case Kind::needsModifier: return L10n::string(QStringLiteral("shortcut.issue.needs_modifier"));
    case Kind::usedByAppShortcut: return L10n::string(QStringLiteral("shortcut.issue.used_by_murmela"), {title_});
    case Kind::conflictsWithDictationKey:
        return L10n::string(QStringLiteral("settings.advanced_shortcuts.conflict.dictation_key"));
    case Kind::usedByMenu: return L10n::string(QStringLiteral("shortcut.issue.used_by_menu"), {title_});
    case Kind::usedBySystem: return L10n::string(QStringLiteral("shortcut.issue.used_by_system"));
    }
    return {};
}

// Both lookups are stubs that find nothing, and with no shortcut list and no refused modifier only
// the first test in issue() can fail.
ShortcutRules::ShortcutRules()
    : menuItemTitle_([](const KeyCombination&) { return std::optional<QString>(); }),
      isSystemShortcut_([](const KeyCombination&) { return false; }) {}

ShortcutRules::ShortcutRules(const QString& editing, std::optional<ModifierFlags> refusedModifier)
    : refusedModifier_(refusedModifier) {
    const bool customShortcut = UserDefaults::standard().value(SettingsKeys::useCustomShortcut);
    QStringList names{QStringLiteral("toggleHistory"), QStringLiteral("toggleQuickSettings"),
                      QStringLiteral("repasteLastTranscription")};
    // Without the custom shortcut setting, "toggleRecording" is not in force and its combination
    // may be given to another shortcut.
    if (customShortcut) names << QStringLiteral("toggleRecording");
    names << QStringLiteral("dictateWithTranslation") << QStringLiteral("dictateWithCorrection")
          << QStringLiteral("dictateWithReview");
    // The edited shortcut must not count against itself, or recording its present combination
    // again would be refused as a duplicate.
    names.removeAll(editing);
    for (const QString& name : names)
        if (const std::optional<KeyCombination> combination = KeyboardShortcuts::shared().shortcut(name))
            murmelaShortcuts_.push_back({displayName(name), *combination});

    // The menu as it is when asked.
    menuItemTitle_ = [](const KeyCombination& candidate) -> std::optional<QString> {
        const MainMenuProvider& provider = mainMenuProvider();
        // No provider, or a provider that reports no menu, means no conflict; the candidate passes
        // this test.
        if (!provider) return std::nullopt;
        const std::optional<std::vector<MenuItem>> menu = provider();
        if (!menu) return std::nullopt;
        return menuItemTitle(*menu, candidate);
    };
    isSystemShortcut_ = [](const KeyCombination& candidate) {
        return GlobalKeys::shared().isGrabbedByAnotherClient(candidate);
    };
}

std::optional<ShortcutRules::Issue> ShortcutRules::issue(const KeyCombination& candidate) const {
    const ModifierFlags modifiers = candidate.modifiers & ModifierFlag::combinationMask;
    // Shift alone does not count as a modifier, since Shift with a letter is ordinary typing: K
    // and Shift+K are refused, while Ctrl+K, F5 and Shift+F5 pass.
    if ((modifiers == 0 || modifiers == ModifierFlag::shift) && !FunctionKeys::isFunctionKey(candidate.keySym))
        return Issue::needsModifier();
    for (const NamedShortcut& entry : murmelaShortcuts_)
        if (entry.shortcut == candidate) return Issue::usedByAppShortcut(entry.title);
    // Every refused flag must be held. With `command` refused, Super+Alt+H conflicts and
    // Ctrl+Alt+S does not. The set must not be 0, because every candidate would match it.
    if (refusedModifier_ && (modifiers & *refusedModifier_) == *refusedModifier_) return Issue::conflictsWithDictationKey();
    if (menuItemTitle_) {
        if (const std::optional<QString> title = menuItemTitle_(candidate)) return Issue::usedByMenu(*title);
    }
    // F12 without modifiers skips the system test and is accepted even if another client holds it;
    // Ctrl+F12 is tested.
    const bool bareF12 = candidate.keySym == FunctionKeys::f12 && modifiers == 0;
    if (!bareF12 && isSystemShortcut_ && isSystemShortcut_(candidate)) return Issue::usedBySystem();
    return std::nullopt;
}

QString ShortcutRules::displayName(const QString& shortcutName) {
    // A new advanced shortcut gets its title here without a change, but the list of names in the
    // constructor must be extended by hand.
    for (AdvancedShortcut::Value value : AdvancedShortcut::allCases()) {
        const AdvancedShortcut shortcut(value);
        if (shortcut.shortcutName() == shortcutName) return shortcut.title();
    }
    if (shortcutName == QLatin1String("toggleRecording")) return L10n::string(QStringLiteral("shortcut.name.dictation"));
    if (shortcutName == QLatin1String("toggleHistory")) return L10n::string(QStringLiteral("shortcut.name.history"));
    if (shortcutName == QLatin1String("toggleQuickSettings"))
        return L10n::string(QStringLiteral("shortcut.name.quick_settings"));
    if (shortcutName == QLatin1String("repasteLastTranscription"))
        return L10n::string(QStringLiteral("shortcut.name.repaste_last"));
    return shortcutName;
}

QString ShortcutRules::modifierSymbols(ModifierFlags flags) { return KeyCombination::modifierNames(flags); }

QString ShortcutRules::keyEquivalentString(quint32 keySym) {
    char32_t code = 0;
    // Keysyms in the two Latin-1 ranges equal their character codes. Other Unicode keysyms are the
    // code plus 0x01000000, so 0x010020ac becomes 0x20ac. Anything else, such as F1 (0xffbe), has
    // no character.
    if ((keySym >= 0x20 && keySym <= 0x7e) || (keySym >= 0xa0 && keySym <= 0xff)) code = char32_t(keySym);
    else if (keySym >= 0x01000100 && keySym <= 0x0110ffff) code = char32_t(keySym - 0x01000000);
    if (!code) return {};
    return QString::fromUcs4(&code, 1).toLower();
}

std::optional<QString> ShortcutRules::menuItemTitle(const std::vector<MenuItem>& menu, const KeyCombination& candidate) {
    const ModifierFlags m = candidate.modifiers & ModifierFlag::combinationMask;
    const QString key = keyEquivalentString(candidate.keySym);
    for (const MenuItem& item : menu) {
        QString e = item.keyEquivalent;
        ModifierFlags g = item.keyEquivalentModifiers & ModifierFlag::combinationMask;
        // An item "Q" with `command` becomes "q" with `command` and `shift` when the candidate
        // holds Shift, so Super+Shift+Q matches it. For Super+Q it stays "Q" and does not match
        // the lower-case key.
        if ((m & ModifierFlag::shift) && e != e.toLower()) {
            e = e.toLower();
            g |= ModifierFlag::shift;
        }
        // Without the tests for empty text, a key that has no character would match an item that
        // has no key equivalent.
        if (!e.isEmpty() && !key.isEmpty() && key == e && m == g) return item.title;
        if (!item.submenu.empty()) {
            // A submenu without a match does not end the search; the items after it are still
            // tried.
            if (std::optional<QString> found = menuItemTitle(item.submenu, candidate)) return found;
        }
    }
    return std::nullopt;
}
