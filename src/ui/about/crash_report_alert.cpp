/*
 * Builds the two message windows of the crash report flow: the question whether to send, and the
 * notice with the files to attach by hand. Neither sends anything; the question only exposes its
 * buttons for the caller to connect. Both delete themselves when closed, so a pointer kept to one
 * must be able to notice that.
 */
#include "ui/about/crash_report_alert.h"

#include "core/l10n.h"
#include "ui/kit/sheet_fit.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

CrashReportAlert::CrashReportAlert(int reportCount, QWidget* parent) : QMessageBox(parent) {
    setObjectName(QStringLiteral("crashReportAlert"));
    setIcon(QMessageBox::Warning);
    setWindowTitle(QStringLiteral("Murmela"));
    setText(L10n::string(QStringLiteral("crash_report.title")));
    setInformativeText(L10n::string(QStringLiteral("crash_report.message %lld"), {reportCount}));
    // Keeps the translated text from being read as markup.
    setTextFormat(Qt::PlainText);
    send_ = addButton(L10n::string(QStringLiteral("crash_report.send")), QMessageBox::AcceptRole);
    send_->setObjectName(QStringLiteral("crashReportSend"));
    dismiss_ = addButton(L10n::string(QStringLiteral("crash_report.dismiss")), QMessageBox::RejectRole);
    dismiss_->setObjectName(QStringLiteral("crashReportDismiss"));
    // The default and the escape button have to be buttons of this box already, so both are set
    // after addButton.
    setDefaultButton(send_);
    setEscapeButton(dismiss_);
    // A tray program has no main window to be modal to: the box stays above
    // the program's other windows until it is answered.
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);
}

CrashReportFailureBox::CrashReportFailureBox(const QString& message, const QString& files, QWidget* parent)
    : QDialog(parent) {
    // The icon stands beside the title and the message; the file list and the OK button follow
    // below. Widgets made without a parent get this dialog as theirs through the layouts.
    setObjectName(QStringLiteral("crashReportFailure"));
    setWindowTitle(QStringLiteral("Murmela"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel;
    // Size and picture come from the current style, so the icon matches the one of a standard
    // message box.
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(L10n::string(QStringLiteral("crash_report.open_failed_title")));
    title->setObjectName(QStringLiteral("crashReportFailureTitle"));
    title->setWordWrap(true);
    // A label's font is changed through a copy that is set back.
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    message_ = new QLabel(message);
    message_->setObjectName(QStringLiteral("crashReportFailureMessage"));
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(message_);
    // The stretch of 1 gives spare width to the texts, not to the icon.
    top->addLayout(texts, 1);
    layout->addLayout(top);

    files_ = new QPlainTextEdit(files);
    files_->setObjectName(QStringLiteral("crashReportFailureFiles"));
    files_->setReadOnly(true);
    files_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Tab moves on to the next widget, so the keyboard does not get stuck in this field.
    files_->setTabChangesFocus(true);
    // As tall as its lines and one more (a path wrapped), at most eight; more scroll.
    const int lines = std::min<int>(int(files.count(QLatin1Char('\n'))) + 2, 8);
    // Three lines hold two breaks, which gives a height of four lines; from six breaks on it stays
    // at eight. The frame and the document margin are added for top and bottom, as they take room
    // from the text.
    files_->setFixedHeight(files_->fontMetrics().lineSpacing() * lines +
                           2 * (files_->frameWidth() + int(files_->document()->documentMargin())));
    layout->addWidget(files_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);

    // Wide enough for a sentence per line, never wider than the screen.
    setMinimumWidth(std::min(message_->fontMetrics().averageCharWidth() * 60,
                             screen() ? screen()->availableGeometry().width() * 9 / 10 : 600));
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);
    // The file list can take the focus too, so OK is given it explicitly.
    ok->setFocus();
}

QString CrashReportFailureBox::message() const { return message_->text(); }
// Returns the text with its own line breaks; those made by wrapping are not in it.
QString CrashReportFailureBox::files() const { return files_->toPlainText(); }

void CrashReportFailureBox::showEvent(QShowEvent* event) {
    // The base class handles the event first, then the size is adjusted, on each showing.
    QDialog::showEvent(event);
    // Its wrapped texts at their full height, within the screen.
    settings_ui::growToContent(this);
}
