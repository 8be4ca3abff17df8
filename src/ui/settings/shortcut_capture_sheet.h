#pragma once

#include "platform/global_keys.h"
#include "system/hotkeys/shortcut_key_capture.h"
#include "system/hotkeys/shortcut_rules.h"

#include <QColor>
#include <QDialog>
#include <QString>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

// The sheet in which the user records a new key combination for one of the
// program's named shortcuts ("toggleHistory", "dictateWithReview" ...). It
// records through a ShortcutKeyCapture, which silences every global shortcut
// of the program and takes the keyboard while the sheet is open, judges the
// candidate live by the ShortcutRules of the name, and writes the stored
// shortcut only on Save (or Return), Restore default or Remove; Cancel,
// Escape and closing the sheet leave it as it was.
//
// While it records, every key goes to the capture: Return saves, Escape
// cancels, Tab and Shift+Tab move between the sheet's buttons, Space (and
// Return) press the button that has the focus. Main thread.
class ShortcutCaptureSheet : public QDialog {
    Q_OBJECT
public:
    ShortcutCaptureSheet(QString name, std::optional<ModifierFlags> refusedModifier, QWidget* parent = nullptr);
    ~ShortcutCaptureSheet() override;

    const QString& name() const { return name_; }
    const std::optional<ModifierFlags>& refusedModifier() const { return refusedModifier_; }

    // The view state.
    const std::optional<KeyCombination>& current() const { return current_; }
    const std::optional<KeyCombination>& candidate() const { return candidate_; }
    ModifierFlags heldModifiers() const { return heldModifiers_; }
    bool showsFnHint() const { return showsFnHint_; }
    const ShortcutRules& rules() const { return rules_; }
    bool isRecording() const { return capture_->isRunning(); }
    ShortcutKeyCapture& capture() const { return *capture_; }

    // The derived values.
    std::optional<ShortcutRules::Issue> candidateIssue() const;
    bool canSave() const;
    // The name's default, when it differs from the current shortcut and
    // breaks no rule but the system warning.
    std::optional<KeyCombination> restorableDefault() const;
    // What the capture field shows; none when it waits.
    std::optional<QString> displayText() const;
    QColor borderColor() const;

    // One event of the capture, as the capture hands it over.
    void handle(const ShortcutKeyCapture::Event& event);

    // The actions; each closes the sheet.
    void save();
    void restoreDefault();
    void removeShortcut();
    void cancel();

    // The controls, for tests and screenshots.
    QWidget* captureField() const { return field_; }
    QLabel* fieldText() const { return fieldText_; }
    QLabel* currentLabel() const { return currentLabel_; }
    QLabel* messageLabel() const { return messageText_; }
    QLabel* messageSymbol() const { return messageSymbol_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

    // The orange of the system warning and the red of a refusal.
    static QColor warningColour();
    static QColor refusalColour();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void build();
    void refresh();
    void stopCapture();
    // The field's type, as large as the field's width lets it be.
    void fitFieldText();
    // Remove and Restore beside the other buttons, or above them when one
    // row would not fit on the screen.
    void arrangeButtons();
    // Tab, Space and Return as the keyboard's way through the sheet; true
    // when the event was taken for that.
    bool navigate(const ShortcutKeyCapture::Event& event);

    QString name_;
    std::optional<ModifierFlags> refusedModifier_;
    ShortcutKeyCapture* capture_ = nullptr;
    ShortcutRules rules_;
    std::optional<KeyCombination> current_;
    std::optional<KeyCombination> candidate_;
    ModifierFlags heldModifiers_ = 0;
    bool showsFnHint_ = false;
    bool started_ = false;

    QLabel* title_ = nullptr;
    QWidget* field_ = nullptr;
    QLabel* fieldText_ = nullptr;
    QLabel* currentLabel_ = nullptr;
    QLabel* messageSymbol_ = nullptr;
    QLabel* messageText_ = nullptr;
    QHBoxLayout* leadingRow_ = nullptr;
    QHBoxLayout* buttonRow_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* restore_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};
