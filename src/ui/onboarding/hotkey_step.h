#pragma once

#include <QMap>
#include <QPointer>
#include <QWidget>

class AppViewModel;
class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class ShortcutButton;

namespace settings_ui {
class SwitchButton;
}

// The first run's page on which the user chooses how dictation starts: one
// modifier key held or tapped (right or left Super, right or left Alt, the
// keys the hotkey layer sees on X11; the fn key, which X11 never sees, is
// not offered and a caption says so), or a key combination of the user's own
// for "toggleRecording", and the recording mode, hold or toggle. Each control
// writes its setting at once ("recordingHotkey", "useCustomShortcut",
// "recordingModeHold"); the hotkey manager follows the stored settings.
// Switching between the modifier key and the combination leaves the other's
// stored value as it was. Main thread.
class HotkeyStep : public QWidget {
    Q_OBJECT
public:
    explicit HotkeyStep(AppViewModel* viewModel, QWidget* parent = nullptr);
    ~HotkeyStep() override;

private:
    // The page, top to bottom: the heading, the note for a desktop without
    // keys, the card of options (the mode, the switch, then the combination
    // or the modifier key) and where the other shortcuts are.
    void build();
    void buildHeading(QVBoxLayout* column);
    void buildNoKeysNote(QVBoxLayout* column);
    QWidget* buildOptionsCard();
    // `room`: the width inside the card.
    QHBoxLayout* buildModeRow(QWidget* card, int room);
    QWidget* buildCustomSwitchRow(QWidget* card);
    QWidget* buildShortcutRow(QWidget* card);
    QWidget* buildModifierRow(QWidget* card, int room);
    void buildMoreShortcutsNote(QVBoxLayout* column);
    void refresh();

    QPointer<AppViewModel> viewModel_;
    QAbstractButton* hold_ = nullptr;
    QAbstractButton* toggle_ = nullptr;
    settings_ui::SwitchButton* custom_ = nullptr;
    QWidget* shortcutRow_ = nullptr;
    QWidget* subtitle_ = nullptr;
    QWidget* noKeys_ = nullptr;
    QWidget* keysDivider_ = nullptr;
    QWidget* customRow_ = nullptr;
    QWidget* moreShortcuts_ = nullptr;
    ShortcutButton* shortcut_ = nullptr;
    QWidget* modifierRow_ = nullptr;
    QMap<QString, QAbstractButton*> choices_;  // by raw value
};
