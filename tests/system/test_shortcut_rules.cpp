// The judgement of a recorded shortcut: the five tests in their order over
// the program's stored shortcuts, a refused dictation modifier, a main menu
// and the desktop's own grabs; and, on a real X server, a combination
// another client holds is the system's while one the program holds is not.

#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "system/hotkeys/dictation_overrides.h"
#include "system/hotkeys/shortcut_rules.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <optional>
#include <ostream>
#include <vector>

void PrintTo(const KeyCombination& combination, std::ostream* os) { *os << combination.description().toStdString(); }

namespace {

using Issue = ShortcutRules::Issue;
using Kind = ShortcutRules::Issue::Kind;
namespace M = ModifierFlag;

KeyCombination key(quint32 sym, ModifierFlags modifiers = 0) { return KeyCombination{sym, modifiers}; }

// Carries "no issue" over as an empty kind, so an accepted combination and a rejected one can be
// compared through the same path.
std::optional<Kind> kindOf(const std::optional<Issue>& issue) {
    return issue ? std::optional<Kind>(issue->kind()) : std::nullopt;
}

// Returns C strings because the table compares with EXPECT_STREQ, which then prints both names on
// failure. An empty kind becomes "none"; the final "?" is reached only by a value outside the
// listed enumerators.
const char* name(const std::optional<Kind>& kind) {
    if (!kind) return "none";
    switch (*kind) {
    case Kind::needsModifier: return "needsModifier";
    case Kind::usedByAppShortcut: return "usedByAppShortcut";
    case Kind::conflictsWithDictationKey: return "conflictsWithDictationKey";
    case Kind::usedByMenu: return "usedByMenu";
    case Kind::usedBySystem: return "usedBySystem";
    }
    return "?";
}

// A main menu with an upper-case key equivalent, a lower-case one and one in a submenu.
std::vector<ShortcutRules::MenuItem> menu() {
    // The outer entries have an empty key equivalent and serve only to hold a submenu, so their
    // items are found only if the lookup descends.
    ShortcutRules::MenuItem file{QStringLiteral("File"), {}, 0, {}};
    file.submenu.push_back({QStringLiteral("Close window"), QStringLiteral("w"), M::command, {}});
    // The capital letter stands for Shift although the modifiers list Command alone:
    // Command+Shift+E matches this item, while Command+E does not.
    file.submenu.push_back({QStringLiteral("Export"), QStringLiteral("E"), M::command, {}});
    ShortcutRules::MenuItem edit{QStringLiteral("Edit"), {}, 0, {}};
    edit.submenu.push_back({QStringLiteral("Find"), QStringLiteral("f"), M::command | M::option, {}});
    return {file, edit, {QStringLiteral("Quit"), QStringLiteral("q"), M::control, {}}};
}

class ShortcutRulesTest : public ::testing::Test {
protected:
    // The store is a shared singleton, so every entry the tests depend on is written again here,
    // including the one that must have no combination.
    void SetUp() override {
        // Expected titles are looked up through L10n as well, so the language has to be settled
        // before a test body runs.
        L10n::setLanguage(QStringLiteral("en"));
        KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
        shortcuts.setShortcut(QStringLiteral("toggleHistory"), key(XK_h, M::command | M::option));
        shortcuts.setShortcut(QStringLiteral("toggleQuickSettings"), key(XK_q, M::command | M::option));
        shortcuts.setShortcut(QStringLiteral("repasteLastTranscription"), std::nullopt);
        // This entry counts as taken only while useCustomShortcut is on; the table tries the same
        // combination with the setting off and on.
        shortcuts.setShortcut(QStringLiteral("toggleRecording"), key(XK_s, M::control | M::option));
        shortcuts.setShortcut(QStringLiteral("dictateWithTranslation"), key(XK_t, M::control | M::shift));
    }

    // Replaces both outside lookups, so the verdict depends on neither a real menu nor what other
    // X clients have grabbed. The refused modifier is optional; without it the dictation key test
    // cannot fire.
    ShortcutRules rules(const QString& editing, std::optional<ModifierFlags> refused = std::nullopt) {
        ShortcutRules r(editing, refused);
        r.setMenuLookup([](const KeyCombination& c) { return ShortcutRules::menuItemTitle(menu(), c); });
        r.setSystemShortcutTest([](const KeyCombination& c) {
            // Two entries are here to be overruled: F12 alone must still be accepted, and
            // Command+Option+H is also the history shortcut's, so it shows up as the system's only
            // when that shortcut is the one being edited.
            return c == key(XK_F12) || c == key(XK_F12, M::control) || c == key(XK_l, M::command) ||
                   c == key(XK_h, M::command | M::option);
        });
        return r;
    }
};

}  // namespace

TEST_F(ShortcutRulesTest, TheFirstTestThatFiresGivesTheVerdict) {
    struct Case {
        const char* what;
        // Written to the useCustomShortcut default before the case is judged.
        bool customShortcut;
        // One shared flag is enough for a conflict: with Command refused, Command+Option+K is
        // rejected while Option+K passes.
        std::optional<ModifierFlags> refused;
        KeyCombination candidate;
        std::optional<Kind> expected;
        QString title;  // for the two cases that carry one
    };
    // Read inside the test body, after SetUp has chosen the language.
    const QString history = L10n::string(QStringLiteral("shortcut.name.history"));
    const std::vector<Case> cases{
        {"F5 alone", false, std::nullopt, key(XK_F5), std::nullopt, {}},
        {"Shift+F5", false, std::nullopt, key(XK_F5, M::shift), std::nullopt, {}},
        {"F20 alone", false, std::nullopt, key(0xffd1), std::nullopt, {}},
        {"A alone", false, std::nullopt, key(XK_a), Kind::needsModifier, {}},
        {"Shift+A", false, std::nullopt, key(XK_a, M::shift), Kind::needsModifier, {}},
        {"Escape alone", false, std::nullopt, key(XK_Escape), Kind::needsModifier, {}},
        {"the history's combination", false, std::nullopt, key(XK_h, M::command | M::option), Kind::usedByAppShortcut, history},
        {"the dictation toggle's, without custom shortcut", false, std::nullopt, key(XK_s, M::control | M::option),
         std::nullopt, {}},
        {"the dictation toggle's, with custom shortcut", true, std::nullopt, key(XK_s, M::control | M::option),
         Kind::usedByAppShortcut, L10n::string(QStringLiteral("shortcut.name.dictation"))},
        {"the translation shortcut's", false, std::nullopt, key(XK_t, M::control | M::shift), Kind::usedByAppShortcut,
         AdvancedShortcut(AdvancedShortcut::translation).title()},
        {"holds the refused Command", false, M::command, key(XK_k, M::command | M::option),
         Kind::conflictsWithDictationKey, {}},
        {"refused Command, Option only", false, M::command, key(XK_k, M::option), std::nullopt, {}},
        // Test 2 comes before test 3.
        {"another shortcut's, with the refused flag", false, M::command, key(XK_h, M::command | M::option),
         Kind::usedByAppShortcut, history},
        // Test 3 comes before the menu: Command+W is the menu's, but Command is refused.
        {"menu item with the refused flag", false, M::command, key(XK_w, M::command), Kind::conflictsWithDictationKey, {}},
        {"menu item in a submenu", false, std::nullopt, key(XK_w, M::command), Kind::usedByMenu, QStringLiteral("Close window")},
        {"upper-case key equivalent with Shift", false, std::nullopt, key(XK_e, M::command | M::shift), Kind::usedByMenu,
         QStringLiteral("Export")},
        {"upper-case key equivalent without Shift", false, std::nullopt, key(XK_e, M::command), std::nullopt, {}},
        {"menu modifiers must be exactly equal", false, std::nullopt, key(XK_f, M::command), std::nullopt, {}},
        {"menu item of the second menu", false, std::nullopt, key(XK_f, M::command | M::option), Kind::usedByMenu,
         QStringLiteral("Find")},
        {"top-level menu item", false, std::nullopt, key(XK_q, M::control), Kind::usedByMenu, QStringLiteral("Quit")},
        {"held by the system", false, std::nullopt, key(XK_l, M::command), Kind::usedBySystem, {}},
        {"F12 alone is never the system's", false, std::nullopt, key(XK_F12), std::nullopt, {}},
        {"F12 with a modifier is judged", false, std::nullopt, key(XK_F12, M::control), Kind::usedBySystem, {}},
        {"free", false, std::nullopt, key(XK_j, M::control | M::option), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // Set for every case, because SetUp leaves this setting alone and the previous case's
        // value would otherwise carry over.
        UserDefaults::standard().setBool(QStringLiteral("useCustomShortcut"), c.customShortcut);
        // The fixture stores no combination for the edited name, so each stored entry counts as
        // another shortcut's.
        const std::optional<Issue> issue = rules(QStringLiteral("dictateWithReview"), c.refused).issue(c.candidate);
        EXPECT_STREQ(name(kindOf(issue)), name(c.expected)) << c.what;
        // An empty title in the table means the title is not compared; the kind alone is checked
        // then.
        if (issue && !c.title.isEmpty()) EXPECT_EQ(issue->title(), c.title) << c.what;
    }
}

TEST_F(ShortcutRulesTest, TheEditedShortcutIsNotAmongTheOthers) {
    // Held twice in this fixture, by the history shortcut and by the system stub, so the verdict
    // reveals which test answered first.
    const KeyCombination own = key(XK_h, M::command | M::option);
    EXPECT_EQ(kindOf(rules(QStringLiteral("dictateWithReview")).issue(own)), Kind::usedByAppShortcut);
    // Recording the history shortcut again with its own combination: only
    // the system test is left, which holds it in this fixture.
    EXPECT_EQ(kindOf(rules(QStringLiteral("toggleHistory")).issue(own)), Kind::usedBySystem);

    QStringList names;
    const ShortcutRules quickSettings = rules(QStringLiteral("toggleQuickSettings"));
    for (const auto& entry : quickSettings.murmelaShortcuts()) names << entry.title;
    // Two of the five entries remain: quick settings is being edited, repaste has no combination,
    // and the recording toggle is left out while the custom shortcut setting is off. The
    // comparison also fixes the order.
    EXPECT_EQ(names, (QStringList{L10n::string(QStringLiteral("shortcut.name.history")),
                                  AdvancedShortcut(AdvancedShortcut::translation).title()}));
}

TEST_F(ShortcutRulesTest, TheEmptyRulesOnlyAskForAModifier) {
    // Default-built rules know no stored shortcuts, menu or system test, so combinations that the
    // fixture's rules reject, such as Command+W, pass here.
    const ShortcutRules empty;
    EXPECT_EQ(kindOf(empty.issue(key(XK_a))), Kind::needsModifier);
    EXPECT_FALSE(empty.issue(key(XK_h, M::command | M::option)));
    EXPECT_FALSE(empty.issue(key(XK_w, M::command)));
}

TEST(ShortcutRulesTexts, TitlesSymbolsAndMessages) {
    L10n::setLanguage(QStringLiteral("en"));
    // This desktop's words, in the order its menus write them.
    EXPECT_EQ(ShortcutRules::modifierSymbols(M::command | M::shift | M::option), QStringLiteral("Super+Alt+Shift"));
    // Caps Lock and Function leave no trace in the text, and Super comes before Ctrl whatever
    // order the flags are combined in.
    EXPECT_EQ(ShortcutRules::modifierSymbols(M::control | M::command | M::capsLock | M::function),
              QStringLiteral("Super+Ctrl"));
    // A Latin letter's keysym equals its character code, so 'q' can be given directly; the
    // description shows it in upper case.
    EXPECT_EQ((KeyCombination{'q', M::command | M::option}.description()), QStringLiteral("Super+Alt+Q"));
    EXPECT_EQ((KeyCombination{'s', M::control | M::option}.description()), QStringLiteral("Ctrl+Alt+S"));
    EXPECT_EQ((KeyCombination{0xffbe, 0}.description()), QStringLiteral("F1"));
    EXPECT_EQ(ShortcutRules::modifierSymbols(0), QString());
    // An unknown name comes back unchanged instead of as an empty title.
    EXPECT_EQ(ShortcutRules::displayName(QStringLiteral("somethingElse")), QStringLiteral("somethingElse"));
    EXPECT_EQ(ShortcutRules::displayName(QStringLiteral("dictateWithCorrection")),
              AdvancedShortcut(AdvancedShortcut::correction).title());
    EXPECT_EQ(ShortcutRules::displayName(QStringLiteral("repasteLastTranscription")),
              L10n::string(QStringLiteral("shortcut.name.repaste_last")));
    // The message comparisons below look up the same keys on both sides and could agree even if a
    // text were absent, so the keys' existence is checked separately.
    for (const char* k : {"shortcut.issue.needs_modifier", "settings.advanced_shortcuts.conflict.dictation_key",
                          "shortcut.issue.used_by_system", "shortcut.issue.used_by_murmela", "shortcut.issue.used_by_menu"})
        EXPECT_TRUE(L10n::hasKey(QString::fromLatin1(k))) << k;
    EXPECT_EQ(Issue::needsModifier().message(), L10n::string(QStringLiteral("shortcut.issue.needs_modifier")));
    EXPECT_EQ(Issue::conflictsWithDictationKey().message(),
              L10n::string(QStringLiteral("settings.advanced_shortcuts.conflict.dictation_key")));
    EXPECT_EQ(Issue::usedBySystem().message(), L10n::string(QStringLiteral("shortcut.issue.used_by_system")));
    // The title is inserted into a longer sentence, so only its presence is checked, not the
    // wording around it.
    EXPECT_TRUE(Issue::usedByAppShortcut(QStringLiteral("History")).message().contains(QStringLiteral("History")));
    EXPECT_TRUE(Issue::usedByMenu(QStringLiteral("Quit")).message().contains(QStringLiteral("Quit")));
    // Letters are reduced to lower case, so the keysym's own case does not matter to a menu match;
    // a function key yields an empty string.
    EXPECT_EQ(ShortcutRules::keyEquivalentString(XK_A), QStringLiteral("a"));
    EXPECT_EQ(ShortcutRules::keyEquivalentString(XK_F1), QString());
}
