#pragma once

// A question before an action, and a choice between two answers (see kit.h).

#include <QString>

class QMessageBox;
class QPushButton;
class QWidget;

namespace kit {

struct Confirmation {
    QString title;
    QString message;           // empty: none
    QString confirmLabel;      // "Delete", "Download", ...
    bool destructive = false;  // deletes or resets something: a warning sign
    // A second way to go on ("Keep current" beside "Use defaults"); empty:
    // none. It is never the default.
    QString alternativeLabel;
};

// A window-modal box, not yet shown, with the localised "Cancel" and the
// action. Escape answers Cancel; Return answers Cancel too when the action
// is destructive, the action otherwise.
QMessageBox* makeConfirmation(QWidget* parent, const Confirmation& confirmation);

// A window-modal question whose two answers both go on (no Cancel), in this
// order on every desktop: Return gives the default one, Escape the other (the
// first unless `secondIsDefault`). On a screen too narrow for the two side by
// side they stack, in the same order.
struct Choice {
    QString title;
    QString message;
    QString first;
    QString second;
    bool secondIsDefault = false;
};
QMessageBox* makeChoice(QWidget* parent, const Choice& choice);

// The buttons of a box made here (null for another box): the action (or a
// choice's default answer), Cancel (or the other answer), the alternative.
// They stay found when the caller renames them.
QPushButton* confirmButton(QMessageBox* box);
QPushButton* cancelButton(QMessageBox* box);
QPushButton* alternativeButton(QMessageBox* box);

}  // namespace kit
