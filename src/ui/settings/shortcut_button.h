#pragma once

#include "platform/global_keys.h"

#include <QPointer>
#include <QPushButton>
#include <QString>

#include <optional>

class ShortcutCaptureSheet;

// The one control that shows and edits the stored combination of a named
// shortcut: it reads "Super+Alt+H" (or "shortcut.button.empty") and, when
// pressed, opens the capture sheet for the name over its window. The label is
// read again each time the button comes on screen, after its sheet closes
// (whichever way) and whenever the stored combination changes. The General
// page, the advanced shortcuts and the onboarding's hotkey step place it.
// Main thread.
class ShortcutButton : public QPushButton {
    Q_OBJECT
public:
    // `refusedModifier`: combinations holding all these flags are refused
    // (the dictation key's modifier, for the advanced shortcuts while
    // dictation is on a modifier key); none for every other shortcut.
    explicit ShortcutButton(QString name, std::optional<ModifierFlags> refusedModifier = std::nullopt,
                            QWidget* parent = nullptr);
    ~ShortcutButton() override;

    const QString& name() const { return name_; }
    const std::optional<ModifierFlags>& refusedModifier() const { return refusedModifier_; }
    // Takes effect the next time the sheet opens.
    void setRefusedModifier(std::optional<ModifierFlags> flags) { refusedModifier_ = flags; }

    // The stored combination as last read.
    const std::optional<KeyCombination>& shortcut() const { return shortcut_; }
    bool isEditing() const { return !sheet_.isNull(); }
    // The open sheet; none while closed.
    ShortcutCaptureSheet* sheet() const;

    // Opens the capture sheet (what a press does).
    void openSheet();
    // Reads the stored combination again.
    void reload();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // After the sheet closed, however it closed.
    void sheetClosed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString name_;
    std::optional<ModifierFlags> refusedModifier_;
    std::optional<KeyCombination> shortcut_;
    QPointer<ShortcutCaptureSheet> sheet_;
};
