/*
 * Builds window-modal message boxes that ask a question and hands them back unshown. Both builders
 * start from makeBox for the icon, texts and title width, then add their buttons and settle which
 * one Return and Escape press. Each button is also stored on the box as a dynamic property, which
 * the three lookup functions at the end read back.
 */
#include "ui/kit/confirmation.h"

#include "core/l10n.h"
#include "ui/kit/wrapping_label.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace kit {

namespace {

constexpr const char* kConfirm = "kitConfirmButton";
constexpr const char* kCancel = "kitCancelButton";
constexpr const char* kAlternative = "kitAlternativeButton";

// Stores the pointer as a plain QObject*, the type that remembered() asks the property for; the
// two must stay in step.
void remember(QMessageBox* box, const char* role, QPushButton* button) {
    box->setProperty(role, QVariant::fromValue(static_cast<QObject*>(button)));
}

QPushButton* remembered(QMessageBox* box, const char* role) {
    if (!box) return nullptr;
    // A box without this property yields an invalid QVariant, hence a null QObject*, which
    // qobject_cast passes on as null.
    return qobject_cast<QPushButton*>(box->property(role).value<QObject*>());
}

// The parent owns the box; with a null parent, deleting it falls to the caller.
QMessageBox* makeBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& message) {
    auto* box = new QMessageBox(parent);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(title);
    if (!message.isEmpty()) box->setInformativeText(breakAnywhere(message));
    box->setWindowModality(Qt::WindowModal);
    // Wide enough for its title on one line (up to about 30 em), so that
    // neither the title nor the window's title bar is cut.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        const QFontMetrics metrics(label->font());
        const int em = metrics.horizontalAdvance(QLatin1Char('M'));
        // With a 200 px title and a 14 px em the minimum is 214 px; the cap is then 420 px.
        label->setMinimumWidth(std::min(metrics.horizontalAdvance(title) + em, em * 30));
    }
    return box;
}

}  // namespace

QMessageBox* makeConfirmation(QWidget* parent, const Confirmation& confirmation) {
    QMessageBox* box = makeBox(parent, confirmation.destructive ? QMessageBox::Warning : QMessageBox::Question,
                               confirmation.title, confirmation.message);
    QPushButton* cancel = box->addButton(L10n::string(QStringLiteral("menu.cancel")), QMessageBox::RejectRole);
    if (!confirmation.alternativeLabel.isEmpty()) {
        QPushButton* alternative = box->addButton(confirmation.alternativeLabel, QMessageBox::AcceptRole);
        alternative->setObjectName(QStringLiteral("alternative"));
        remember(box, kAlternative, alternative);
    }
    QPushButton* confirm = box->addButton(confirmation.confirmLabel, confirmation.destructive
                                                                         ? QMessageBox::DestructiveRole
                                                                         : QMessageBox::AcceptRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    confirm->setObjectName(QStringLiteral("confirm"));
    remember(box, kCancel, cancel);
    remember(box, kConfirm, confirm);
    // Return never deletes: a destructive question defaults to the safe answer.
    box->setDefaultButton(confirmation.destructive ? cancel : confirm);
    // Closing the window from its title bar counts as Escape, so it also answers Cancel.
    box->setEscapeButton(cancel);
    return box;
}

QMessageBox* makeChoice(QWidget* parent, const Choice& choice) {
    QMessageBox* box = makeBox(parent, QMessageBox::Question, choice.title, choice.message);
    // One role for both keeps them in this order on every desktop.
    QPushButton* first = box->addButton(choice.first, QMessageBox::ActionRole);
    QPushButton* second = box->addButton(choice.second, QMessageBox::ActionRole);
    // From here on the buttons go by default and other, not by position: with secondIsDefault set,
    // confirmButton() returns the second answer and cancelButton() the first.
    QPushButton* given = choice.secondIsDefault ? second : first;
    QPushButton* other = choice.secondIsDefault ? first : second;
    given->setObjectName(QStringLiteral("confirm"));
    other->setObjectName(QStringLiteral("cancel"));
    remember(box, kConfirm, given);
    remember(box, kCancel, other);
    box->setDefaultButton(given);
    // Neither answer has a reject role, so Qt could not work out the escape button from the roles.
    box->setEscapeButton(other);
    // Two long answers side by side may not fit a small screen at a large
    // font: they are stacked, in the same order, rather than cut.
    if (auto* buttons = box->findChild<QDialogButtonBox*>()) {
        int needed = 0;
        // The 12 px added for each button allow for the spacing around it.
        for (QAbstractButton* button : buttons->buttons()) needed += button->sizeHint().width() + 12;
        const QWidget* anchor = parent ? parent : box;
        const QScreen* screen = anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
        // Three fifths of the screen is the limit: on a 1000 px screen the room is 600, so buttons
        // of 320 and 300 px need 644 and are stacked. With no screen known, room equals needed and
        // they stay side by side.
        const int room = screen ? screen->availableGeometry().width() * 3 / 5 : needed;
        buttons->setOrientation(needed > room ? Qt::Vertical : Qt::Horizontal);
    }
    return box;
}

QPushButton* confirmButton(QMessageBox* box) { return remembered(box, kConfirm); }

QPushButton* cancelButton(QMessageBox* box) { return remembered(box, kCancel); }

QPushButton* alternativeButton(QMessageBox* box) { return remembered(box, kAlternative); }

}  // namespace kit
