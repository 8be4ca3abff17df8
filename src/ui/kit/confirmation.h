#pragma once

// A question before an action (see kit.h).

#include <QString>

class QMessageBox;
class QPushButton;
class QWidget;

namespace kit {

struct Confirmation {
    QString title;
    QString message;        // empty: none
    QString confirmLabel;   // "Delete", "Download", ...
    bool destructive = false;  // deletes or resets something: a warning sign
    QString cancelLabel;    // empty: the localised "Cancel"
};

// A window-modal box, not yet shown: its buttons are named "cancel" and
// "confirm". Escape answers Cancel; Return answers Cancel too when the
// action is destructive, the action otherwise.
QMessageBox* makeConfirmation(QWidget* parent, const Confirmation& confirmation);

QPushButton* confirmButton(QMessageBox* box);
QPushButton* cancelButton(QMessageBox* box);

}  // namespace kit
