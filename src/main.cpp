// Murmela: on-device dictation for the Linux desktop.

#include "shell/app_delegate.h"
#include "shell/talvo_app.h"
#include "platform/crash_handler.h"
#include "platform/process_memory.h"
#include "platform/single_instance.h"
#include "platform/system_log.h"
#include "tools/bench_harness.h"
#include "ui/about/app_info.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>

int main(int argc, char** argv) {
    // Before any thread runs: a long dictation's buffers never stay in the heap.
    process_memory::keepLargeBuffersOutOfTheHeap();
    // The benchmark is a batch tool without any window: it needs no display.
    if (BenchHarness::isRequested(argc, argv)) return BenchHarness::runHeadless(argc, argv);
    // From here on a fatal signal leaves a report that the next launch offers to send.
    const QString crashReports = CrashHandler::defaultFolder();
    if (!CrashHandler::install({crashReports, QStringLiteral("Murmela"), AppInfo::version(), AppInfo::build()}))
        SystemLogger(QStringLiteral("CrashHandler"))
            .error(QStringLiteral("No crash reports: the folder %1 could not be made private").arg(crashReports));

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murmela"));
    QApplication::setOrganizationDomain(QStringLiteral("corvane.be"));
    QApplication::setDesktopFileName(QStringLiteral("be.corvane.murmela"));
    // A menu-bar program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second launch hands over to the running one, which opens its settings.
    SingleInstance instance;
    if (!instance.becomePrimary()) return EXIT_SUCCESS;

    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    if (!app) return EXIT_FAILURE;
    AppDelegate* delegate = app->appDelegate();
    QObject::connect(&instance, &SingleInstance::reopenRequested, delegate,
                     [delegate] { delegate->applicationShouldHandleReopen(false); });
    QTimer::singleShot(0, delegate, [delegate] { delegate->applicationDidFinishLaunching(); });
    return application.exec();
}
