#pragma once

#include "platform/global_keys.h"
#include "system/hotkeys/dictation_overrides.h"
#include "system/hotkeys/recording_hotkey.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QVBoxLayout;
class ShortcutButton;

namespace settings_ui {
class FormSection;
class SwitchButton;
}  // namespace settings_ui

// One advanced shortcut on the General page: whether it dictates with or
// without its step (its with-setting, "advancedShortcut<Case>With", true when
// absent) with the hint of the current choice below the title, the target
// language while translation dictates with its step (the application's one
// "targetLanguage"), and the shortcut itself. The shortcut's button refuses
// combinations that hold the modifier of the dictation key (Super for the
// Super keys, Alt for the Alt keys) while dictation is on a modifier key, so
// that the two never collide; none while dictation is on a key combination.
// Every choice is stored at once and follows the stored settings. Main thread.
class AdvancedShortcutBlock : public QWidget {
    Q_OBJECT
public:
    AdvancedShortcutBlock(AdvancedShortcut shortcut, bool customMainShortcut, RecordingHotkey mainHotkey,
                          QWidget* parent = nullptr);
    ~AdvancedShortcutBlock() override;

    AdvancedShortcut shortcut() const { return shortcut_; }
    // The modifier an advanced shortcut may not hold, for the main trigger.
    static std::optional<ModifierFlags> refusedModifier(bool customMainShortcut, RecordingHotkey mainHotkey);
    // The main trigger changed (the custom-shortcut mode or the dictation key).
    void setMainTrigger(bool customMainShortcut, RecordingHotkey mainHotkey);

    // The stored with-setting as the block shows it.
    bool withSetting() const;
    // The symbol of the block's title ("globe", "checkmark.circle", ...).
    static QString iconName(AdvancedShortcut shortcut);

    QComboBox* withPicker() const { return withPicker_; }
    QLabel* hintLabel() const { return hint_; }
    // The target-language row; only in the translation block.
    QWidget* targetLanguageRow() const { return languageRow_; }
    QComboBox* targetLanguagePicker() const { return languagePicker_; }
    ShortcutButton* shortcutButton() const { return button_; }
    // The controls in the order Tab visits them.
    QList<QWidget*> focusOrder() const;

private:
    void refresh();

    AdvancedShortcut shortcut_;
    settings_ui::FormSection* section_ = nullptr;
    QComboBox* withPicker_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* languageRow_ = nullptr;
    QComboBox* languagePicker_ = nullptr;
    ShortcutButton* button_ = nullptr;
};

// The advanced shortcuts of the General page: the switch
// "advancedShortcutsEnabled" (off when absent) with its explanation, and
// while it is on one AdvancedShortcutBlock per available shortcut. Turning it
// off takes the blocks away (the hotkeys stop listening to the shortcuts) but
// keeps their stored shortcuts and choices for the next time it is on.
// Main thread.
class AdvancedShortcutsSection : public QWidget {
    Q_OBJECT
public:
    AdvancedShortcutsSection(bool customMainShortcut, RecordingHotkey mainHotkey, QWidget* parent = nullptr);
    ~AdvancedShortcutsSection() override;

    // Translation, correction and review: translation runs on this device,
    // so all three are offered.
    static QList<AdvancedShortcut> availableShortcuts();

    // The stored switch.
    bool shortcutsEnabled() const;
    // Passed on to the blocks (their buttons' refused modifier).
    void setMainTrigger(bool customMainShortcut, RecordingHotkey mainHotkey);
    bool customMainShortcut() const { return customMainShortcut_; }
    RecordingHotkey mainHotkey() const { return mainHotkey_; }

    settings_ui::SwitchButton* enabledSwitch() const { return switch_; }
    // The blocks on show, in order; none while the switch is off.
    QList<AdvancedShortcutBlock*> blocks() const;
    AdvancedShortcutBlock* block(AdvancedShortcut shortcut) const;

private:
    void refresh();

    bool customMainShortcut_;
    RecordingHotkey mainHotkey_;
    settings_ui::SwitchButton* switch_ = nullptr;
    QVBoxLayout* blocksLayout_ = nullptr;
    QList<QPointer<AdvancedShortcutBlock>> blocks_;
};
