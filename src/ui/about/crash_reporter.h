#pragma once

#include "ui/kit/app_info.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class CrashReportFailureBox;
class QMessageBox;
class UserDefaults;

// Offers, once each, the crash reports of this program that appeared since
// the previous look, and on the user's word opens a mail to the support
// address with them (the user sends it; nothing is sent by the program).
//
// Where reports are looked for:
//   - the program's own reports folder (platform/crash_handler.h): files
//     whose name holds "Murmela" or the bundle identifier and ends in
//     ".crash" or ".ips";
//   - the system crash collector's folders ("/var/crash"): apport's ".crash"
//     files whose "ExecutablePath:" names this program's executable, when
//     they are readable; their binary fields (the core dump) are left out.
// Subfolders and hidden files are not visited. A report is new when its
// modification date is later than the date of the previous check, which is
// kept under "crashReporter.lastCheckDate" (ISO 8601, UTC) and moved to now
// before every scan, so each report is offered at most once, whether it is
// sent, dismissed or could not be read.
class CrashReporter : public QObject {
    Q_OBJECT
public:
    // Where to look and what this program's reports are called.
    struct Sources {
        QString reportsFolder;      // the handler's folder
        QStringList systemFolders;  // the crash collector's folders
        QString executableName;     // "murmela": what a collector's report names
    };
    static Sources systemSources();

    // One new report (never stored).
    struct Entry {
        QString path;
        QDateTime modified;
        QString text;  // at most kMaxReportCharacters characters and the truncation line
    };

    // The reporter the application delegate starts at launch.
    static CrashReporter& shared();
    // `defaults`: none is the program's own.
    explicit CrashReporter(Sources sources, UserDefaults* defaults = nullptr, QObject* parent = nullptr);
    ~CrashReporter() override;

    const QString lastCheckKey = QStringLiteral("crashReporter.lastCheckDate");
    static constexpr int kMaxReportCharacters = 50000;

    // The check of one launch, from any thread: finds the new reports and,
    // when there are any, hands the alert to the main thread and returns
    // without waiting for it. Returns the number of reports offered.
    int checkForCrashReports();

    // Moves the last-check date to now and returns the reports newer than
    // the date it held, newest first. Any thread.
    QList<Entry> findNewCrashReports();

    // Main thread: the alert; its send button calls sendCrashReports.
    void showCrashAlert(const QList<Entry>& reports);
    // Main thread: opens the mail; when no mail program takes it, the user
    // is told whom to write to and where the report files are.
    void sendCrashReports(const QList<Entry>& reports);

    // The mail's text of one report: "=== <file name> (<date>) ===\n" and
    // the report.
    static QString formatReport(const Entry& entry);
    // The crash-report mail over `facts`, its body cut to fit a mail link of
    // `maxLength`: each report keeps its heading and a share of its text and,
    // when cut, ends with a note naming its file, so that no report is left
    // out of the mail unnoticed.
    static AppInfo::Mail crashReportMail(const QList<Entry>& reports, const AppInfo::SystemFacts& facts,
                                         int maxLength = AppInfo::kMaxMailURLLength);
    // What the user reads when no mail program opened the mail: whom to
    // write to, and the files to attach (each folder on a line, its files
    // indented below it).
    static QString failureMessage();
    static QString reportFiles(const QList<Entry>& reports);

    // The alert and the failure box while they are on screen.
    QMessageBox* alert() const;
    CrashReportFailureBox* failureBox() const;

signals:
    // Once the desktop took the mail (true) or did not (false).
    void mailHandedOver(bool opened);

private:
    void showFailure(const QList<Entry>& reports);

    Sources sources_;
    UserDefaults* defaults_;
    QPointer<QMessageBox> alert_;
    QPointer<CrashReportFailureBox> failure_;
};
