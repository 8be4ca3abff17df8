#pragma once

#include "platform/global_keys.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Whether a key combination recorded for one of the program's named
// shortcuts is acceptable, judged in a fixed order: it needs a modifier
// unless it is a function key (F1 to F20); it must not equal another of the
// program's shortcuts; it must not hold the modifier key that serves as the
// dictation key; it must not be the key equivalent of an item of the
// program's main menu; and it should not be a combination the desktop or
// another application already holds. The capture sheet builds the rules
// each time it opens and shows the verdict as a message. Main thread.
class ShortcutRules {
public:
    // The verdict on a candidate; none means acceptable.
    class Issue {
    public:
        enum class Kind { needsModifier, usedByAppShortcut, conflictsWithDictationKey, usedByMenu, usedBySystem };

        static Issue needsModifier() { return Issue(Kind::needsModifier); }
        static Issue usedByAppShortcut(const QString& title) { return Issue(Kind::usedByAppShortcut, title); }
        static Issue conflictsWithDictationKey() { return Issue(Kind::conflictsWithDictationKey); }
        static Issue usedByMenu(const QString& title) { return Issue(Kind::usedByMenu, title); }
        static Issue usedBySystem() { return Issue(Kind::usedBySystem); }

        Kind kind() const { return kind_; }
        // The shortcut's or the menu item's title; empty for the other cases.
        const QString& title() const { return title_; }
        // The localised message ("shortcut.issue.needs_modifier",
        // "shortcut.issue.used_by_murmela" with the title, ...).
        QString message() const;

        bool operator==(const Issue& other) const = default;

    private:
        explicit Issue(Kind kind, QString title = {}) : kind_(kind), title_(std::move(title)) {}
        Kind kind_;
        QString title_;
    };

    struct NamedShortcut {
        QString title;
        KeyCombination shortcut;
        bool operator==(const NamedShortcut& other) const = default;
    };

    // One item of a main menu, as far as the rules read it.
    struct MenuItem {
        QString title;
        QString keyEquivalent;         // the character the item shows ("q", "Q"); empty: none
        ModifierFlags keyEquivalentModifiers = 0;
        std::vector<MenuItem> submenu;
    };
    // The program's main menu as it is now; none when it has none.
    using MainMenuProvider = std::function<std::optional<std::vector<MenuItem>>()>;
    // The program has no main menu on this desktop until something installs
    // one here (none: no main menu).
    static void setMainMenuProvider(MainMenuProvider provider);

    // The rules that always pass but for the modifier test.
    ShortcutRules();
    // The rules for recording `editing` (a shortcut name), refusing
    // combinations that hold every flag of `refusedModifier`.
    ShortcutRules(const QString& editing, std::optional<ModifierFlags> refusedModifier);

    // The first issue, in the order of the tests; none for an acceptable combination.
    std::optional<Issue> issue(const KeyCombination& candidate) const;

    // The program's other named shortcuts that have a combination, with their
    // titles: "toggleHistory", "toggleQuickSettings",
    // "repasteLastTranscription", "toggleRecording" (only with
    // "useCustomShortcut"), "dictateWithTranslation", "dictateWithCorrection",
    // "dictateWithReview", without the edited one.
    const std::vector<NamedShortcut>& murmelaShortcuts() const { return murmelaShortcuts_; }
    const std::optional<ModifierFlags>& refusedModifier() const { return refusedModifier_; }

    // The title of a shortcut name: the advanced shortcuts' titles, the
    // localised "shortcut.name.*" of the four others, the name itself otherwise.
    static QString displayName(const QString& shortcutName);
    // The names of the flags in the set as this desktop writes them
    // ("Super+Ctrl+Alt+Shift", in that order); Caps Lock and Fn are left out.
    static QString modifierSymbols(ModifierFlags flags);
    // The title of the first item of `menu` (depth first) whose key
    // equivalent is the candidate: the same character (an upper-case key
    // equivalent counts as that letter with Shift when the candidate holds
    // Shift) and exactly the same modifiers.
    static std::optional<QString> menuItemTitle(const std::vector<MenuItem>& menu, const KeyCombination& candidate);
    // The character a menu shows for the candidate's key; empty for keys
    // without one (function keys, arrows ...).
    static QString keyEquivalentString(quint32 keySym);

    // What the system test asks (injected by tests): whether a combination is
    // held elsewhere. The rules built from a name ask the X server each time
    // (a trial grab, GlobalKeys::isGrabbedByAnotherClient).
    using SystemShortcutTest = std::function<bool(const KeyCombination&)>;
    void setSystemShortcutTest(SystemShortcutTest test) { isSystemShortcut_ = std::move(test); }
    void setMenuLookup(std::function<std::optional<QString>(const KeyCombination&)> lookup) {
        menuItemTitle_ = std::move(lookup);
    }

private:
    std::vector<NamedShortcut> murmelaShortcuts_;
    std::optional<ModifierFlags> refusedModifier_;
    std::function<std::optional<QString>(const KeyCombination&)> menuItemTitle_;
    SystemShortcutTest isSystemShortcut_;
};

// The keysyms of the function keys F1 (0xffbe) to F20 (0xffd1).
namespace FunctionKeys {
constexpr quint32 f1 = 0xffbe;
constexpr quint32 f12 = 0xffc9;
constexpr quint32 f20 = 0xffd1;
inline bool isFunctionKey(quint32 keySym) { return keySym >= f1 && keySym <= f20; }
}  // namespace FunctionKeys
