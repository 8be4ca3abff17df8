#pragma once

#include "ui/about/software_updater.h"

#include <QMessageBox>
#include <QPointer>

// The framework's window: one non-modal message box per step of an update
// the user asked for (found, up to date, failed, downloading, ready). Its
// class name begins with "SoftwareUpdate", which the update driver looks for
// to keep it in front.
class SoftwareUpdateAlert : public QMessageBox {
    Q_OBJECT
public:
    explicit SoftwareUpdateAlert(QWidget* parent = nullptr);
};

// The standard user interface of the update framework: message boxes on a
// desktop; printed lines where the program runs without windows (a QtCore
// application, or "MURMELA_NO_DIALOGS"). Main thread only.
class StandardUpdateUserDriver : public UpdateUserDriver {
public:
    void showUpdateFound(const software_update::UpdateItem& item, const QString& currentVersion, bool canInstall,
                         const QString& explanation, std::function<void(Choice)> reply) override;
    void showUpToDate(const QString& currentVersion) override;
    void showUpdaterError(const QString& message) override;
    void showDownloadProgress(qint64 received, qint64 total) override;
    void showReadyToInstall(const software_update::UpdateItem& item,
                            std::function<void(bool installNow)> reply) override;
    void dismissUpdateSession() override;

    // The window on show, if any (tests press its buttons).
    SoftwareUpdateAlert* currentAlert() const { return alert_; }

private:
    SoftwareUpdateAlert* present(const QString& text, const QString& informative);
    QPointer<SoftwareUpdateAlert> alert_;
    bool progressShown_ = false;
};
