#include "ui/kit/confirmation.h"

#include "core/l10n.h"
#include "ui/kit/wrapping_label.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

namespace kit {

QMessageBox* makeConfirmation(QWidget* parent, const Confirmation& confirmation) {
    auto* box = new QMessageBox(parent);
    box->setIcon(confirmation.destructive ? QMessageBox::Warning : QMessageBox::Question);
    box->setWindowTitle(confirmation.title);
    box->setText(confirmation.title);
    if (!confirmation.message.isEmpty()) box->setInformativeText(breakAnywhere(confirmation.message));
    const QString cancelText =
        confirmation.cancelLabel.isEmpty() ? L10n::string(QStringLiteral("menu.cancel")) : confirmation.cancelLabel;
    QPushButton* cancel = box->addButton(cancelText, QMessageBox::RejectRole);
    QPushButton* confirm = box->addButton(confirmation.confirmLabel, confirmation.destructive
                                                                         ? QMessageBox::DestructiveRole
                                                                         : QMessageBox::AcceptRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    confirm->setObjectName(QStringLiteral("confirm"));
    // Return never deletes: a destructive question defaults to the safe answer.
    box->setDefaultButton(confirmation.destructive ? cancel : confirm);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    // Wide enough for its title on one line (up to about 30 em), so that
    // neither the title nor the window's title bar is cut.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        const QFontMetrics metrics(label->font());
        const int em = metrics.horizontalAdvance(QLatin1Char('M'));
        label->setMinimumWidth(std::min(metrics.horizontalAdvance(confirmation.title) + em, em * 30));
    }
    return box;
}

QPushButton* confirmButton(QMessageBox* box) {
    return box ? box->findChild<QPushButton*>(QStringLiteral("confirm")) : nullptr;
}

QPushButton* cancelButton(QMessageBox* box) {
    return box ? box->findChild<QPushButton*>(QStringLiteral("cancel")) : nullptr;
}

}  // namespace kit
