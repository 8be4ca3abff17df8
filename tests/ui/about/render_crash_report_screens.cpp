// Renders the crash-report alert and the box shown when no mail program
// took the mail offscreen into PNG files, for review (docs/screens/):
//
//   render_crash_report_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "crash-report-prompt" and "crash-report-prompt-no-mail" in English, with
// "-fr" in French.

#include "core/l10n.h"
#include "ui/about/crash_report_alert.h"
#include "ui/about/crash_reporter.h"
#include "ui/screen_run.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>

namespace {

bool save(const QString& language, const ScreenRun& run, const QString& suffix) {
    L10n::setLanguage(language);
    bool ok = true;
    {
        CrashReportAlert alert(2);
        alert.setAttribute(Qt::WA_DeleteOnClose, false);
        alert.show();
        ok &= saveScreen(alert, run.file((QStringLiteral("crash-report-prompt") + suffix).toUtf8().constData()));
    }
    {
        const QDateTime when = QDateTime::currentDateTimeUtc();
        const QList<CrashReporter::Entry> reports = {
            {QStringLiteral("/home/ada/.local/state/Murmela/crash-reports/Murmela-2026-12-18-064807-4242.crash"), when,
             QString()},
            {QStringLiteral("/var/crash/_usr_bin_murmela.1000.crash"), when, QString()},
        };
        CrashReportFailureBox box(CrashReporter::failureMessage(), CrashReporter::reportFiles(reports));
        box.setAttribute(Qt::WA_DeleteOnClose, false);
        box.show();
        ok &= saveScreen(box, run.file((QStringLiteral("crash-report-prompt-no-mail") + suffix).toUtf8().constData()));
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_crash_report_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    // A screen as large as the tests' desktop (1280 x 800 pixels): message
    // boxes keep to the screen they are on.
    const QString screens = home.filePath(QStringLiteral("screens.json"));
    QFile config(screens);
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1280, "height": 800,
                                      "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})") < 0)
        return 2;
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens));
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = save(QStringLiteral("en"), *run, QString());
    ok &= save(QStringLiteral("fr"), *run, QStringLiteral("-fr"));
    return ok ? 0 : 1;
}
