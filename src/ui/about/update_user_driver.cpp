/*
 * Tells the user how an update is going through one message window at a time, or through a console
 * line when windows cannot be shown. Each step goes through present(), which closes the window of
 * the step before and hands back a new one, not yet shown; the step then adds its buttons and
 * shows it. Answers come back through the reply callbacks, after the call has returned if a window
 * is up. Finding an update also resets the flag that limits the progress window to one per
 * download.
 */
#include "ui/about/update_user_driver.h"

#include "core/console.h"
#include "core/l10n.h"

#include <QApplication>
#include <QPushButton>

namespace {


// A folder's path is one long word: a break is allowed after each slash, so
// that it wraps inside the window instead of being cut.
QString wrappable(const QString& text) { return QString(text).replace(QLatin1Char('/'), QStringLiteral("/\u200B")); }

// False without a QApplication, as in a program that runs only a QCoreApplication. The variable is
// read as an integer: "1" suppresses windows, while unset, "0" or a word such as "yes" does not.
bool canShowWindows() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) &&
           qEnvironmentVariableIntValue("MURMELA_NO_DIALOGS") == 0;
}

}  // namespace

SoftwareUpdateAlert::SoftwareUpdateAlert(QWidget* parent) : QMessageBox(parent) {
    // The alerts are created without a parent, so closing is what frees them; showUpdateFound()
    // also relies on this deletion to notice a window closed unanswered.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::NonModal);
    setWindowTitle(L10n::string("updates.window_title"));
    setIcon(QMessageBox::Information);
    setTextFormat(Qt::PlainText);
}

// Null means the text went to the console and there is no window to add buttons to, so callers
// check for it.
SoftwareUpdateAlert* StandardUpdateUserDriver::present(const QString& message, const QString& informative) {
    if (alert_) alert_->close();
    if (!canShowWindows()) {
        Console::printLine(QStringLiteral("[UPDATER] ") + message +
                           (informative.isEmpty() ? QString() : QLatin1Char(' ') + informative));
        return nullptr;
    }
    auto* alert = new SoftwareUpdateAlert;
    alert->setText(message);
    alert->setInformativeText(wrappable(informative));
    alert_ = alert;
    return alert;
}

void StandardUpdateUserDriver::showUpdateFound(const software_update::UpdateItem& item, const QString& currentVersion,
                                               bool canInstall, const QString& explanation,
                                               std::function<void(Choice)> reply) {
    progressShown_ = false;
    SoftwareUpdateAlert* alert =
        present(L10n::string("updates.found %@ %@", {item.displayVersionString(), currentVersion}), explanation);
    if (!alert) {
        // Nobody can be asked, so the answer is given at once, before this function returns.
        reply(Choice::later);
        return;
    }
    // canInstall changes only the label: the "open page" button also answers Choice::install, and
    // the receiver has to tell the two apart.
    QPushButton* install = alert->addButton(L10n::string(canInstall ? "updates.found.install" : "updates.found.open_page"),
                                            QMessageBox::AcceptRole);
    QPushButton* later = alert->addButton(L10n::string("updates.later"), QMessageBox::RejectRole);
    alert->setDefaultButton(install);
    alert->setEscapeButton(later);
    // Shared by both handlers below, so that reply runs once although a clicked window is
    // destroyed afterwards too.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(alert, &QMessageBox::buttonClicked, alert, [install, reply, answered](QAbstractButton* button) {
        if (*answered) return;
        *answered = true;
        reply(button == install ? Choice::install : Choice::later);
    });
    // Closing the window from its title bar or by close() emits no buttonClicked; its destruction
    // then counts as "later".
    QObject::connect(alert, &QObject::destroyed, [reply, answered] {
        if (*answered) return;
        *answered = true;
        reply(Choice::later);
    });
    alert->show();
}

void StandardUpdateUserDriver::showUpToDate(const QString& currentVersion) {
    if (SoftwareUpdateAlert* alert = present(L10n::string("updates.up_to_date %@", {currentVersion}), QString())) {
        alert->addButton(L10n::string("updates.ok"), QMessageBox::AcceptRole);
        alert->show();
    }
}

void StandardUpdateUserDriver::showUpdaterError(const QString& message) {
    if (SoftwareUpdateAlert* alert = present(message, QString())) {
        alert->setIcon(QMessageBox::Warning);
        alert->addButton(L10n::string("updates.ok"), QMessageBox::AcceptRole);
        alert->show();
    }
}

void StandardUpdateUserDriver::showDownloadProgress(qint64 received, qint64 total) {
    // Received 50 of 200 gives 25; 250 of 200 is held at 100. An unknown total (zero or negative)
    // shows 0 and avoids the division.
    const int percent = total > 0 ? int(qBound<qint64>(qint64(0), received * 100 / total, qint64(100))) : 0;
    const QString line = QStringLiteral("%1 %2 %").arg(L10n::string("updates.downloading")).arg(percent);
    if (!canShowWindows()) return;
    // The property marks the progress window, so that the text of another step's alert is not
    // overwritten.
    if (alert_ && alert_->property("downloading").toBool()) {
        alert_->setText(line);
        return;
    }
    // Once per download: a progress window the user closed stays closed.
    if (progressShown_) return;
    progressShown_ = true;
    SoftwareUpdateAlert* alert = present(line, QString());
    alert->setProperty("downloading", true);
    alert->addButton(L10n::string("updates.ok"), QMessageBox::AcceptRole);
    alert->show();
}

// Here reply runs only after a button click: closing the window, or having none, calls nothing.
void StandardUpdateUserDriver::showReadyToInstall(const software_update::UpdateItem& item,
                                                  std::function<void(bool installNow)> reply) {
    SoftwareUpdateAlert* alert = present(L10n::string("updates.ready %@", {item.displayVersionString()}), QString());
    if (!alert) return;
    QPushButton* now = alert->addButton(L10n::string("updates.ready.install_now"), QMessageBox::AcceptRole);
    QPushButton* later = alert->addButton(L10n::string("updates.later"), QMessageBox::RejectRole);
    alert->setDefaultButton(now);
    alert->setEscapeButton(later);
    QObject::connect(alert, &QMessageBox::buttonClicked, alert, [now, reply](QAbstractButton* button) {
        // Handed on: installing quits the program, not inside the click.
        const bool installNow = button == now;
        QMetaObject::invokeMethod(
            qApp, [reply, installNow] { reply(installNow); }, Qt::QueuedConnection);
    });
    alert->show();
}

void StandardUpdateUserDriver::dismissUpdateSession() {
    // A found-update question still open is thereby answered with "later" once its window is
    // deleted.
    if (alert_) alert_->close();
}
