#include "ui/about/crash_report_alert.h"

#include "core/l10n.h"

#include <QPushButton>

CrashReportAlert::CrashReportAlert(int reportCount, QWidget* parent) : QMessageBox(parent) {
    setObjectName(QStringLiteral("crashReportAlert"));
    setIcon(QMessageBox::Warning);
    setWindowTitle(QStringLiteral("Murmela"));
    setText(L10n::string(QStringLiteral("crash_report.title")));
    setInformativeText(L10n::string(QStringLiteral("crash_report.message %lld"), {reportCount}));
    setTextFormat(Qt::PlainText);
    send_ = addButton(L10n::string(QStringLiteral("crash_report.send")), QMessageBox::AcceptRole);
    send_->setObjectName(QStringLiteral("crashReportSend"));
    dismiss_ = addButton(L10n::string(QStringLiteral("crash_report.dismiss")), QMessageBox::RejectRole);
    dismiss_->setObjectName(QStringLiteral("crashReportDismiss"));
    setDefaultButton(send_);
    setEscapeButton(dismiss_);
    // A tray program has no main window to be modal to: the box stays above
    // the program's other windows until it is answered.
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);
}

CrashReportFailureBox::CrashReportFailureBox(const QString& message, QWidget* parent) : QMessageBox(parent) {
    setObjectName(QStringLiteral("crashReportFailure"));
    setIcon(QMessageBox::Warning);
    setWindowTitle(QStringLiteral("Murmela"));
    setText(L10n::string(QStringLiteral("crash_report.open_failed_title")));
    setInformativeText(message);
    setTextFormat(Qt::PlainText);
    // The address and the paths are there to be copied: selected with the
    // mouse, or the whole text with Ctrl+C.
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setStandardButtons(QMessageBox::Ok);
    setDefaultButton(QMessageBox::Ok);
    setEscapeButton(QMessageBox::Ok);
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);
}
