// Murmela: on-device dictation for the Linux desktop.

#include "shell/app_delegate.h"
#include "shell/command_line.h"
#include "shell/talvo_app.h"
#include "shell/termination_signals.h"
#include "platform/desktop_session.h"
#include "platform/global_keys.h"
#include "platform/key_synthesizer.h"
#include "platform/crash_handler.h"
#include "platform/process_memory.h"
#include "platform/single_instance.h"
#include "platform/system_log.h"
#include "tools/bench_harness.h"
#include "ui/kit/app_info.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // When a key binding ran this launch: the running instance orders a
    // start and a stop that reach it out of order by this.
    const qint64 issuedAtNs = processStartMonotonicNanoseconds().value_or(monotonicNanoseconds());
    // Before any thread runs: a long dictation's buffers never stay in the heap.
    process_memory::keepLargeBuffersOutOfTheHeap();
    // The benchmark is a batch tool without any window: it needs no display.
    if (BenchHarness::isRequested(argc, argv)) return BenchHarness::runHeadless(argc, argv);
    // The dictation commands and --help reach the running instance, or print,
    // without a window: a key binding of the desktop runs them.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    if (CommandLine::Request request = CommandLine::parse(arguments);
        request.kind != CommandLine::Request::Kind::start) {
        QCoreApplication tool(argc, argv);
        request.issuedAtNs = issuedAtNs;
        return CommandLine::run(request);
    }
    // Without a display Qt's platform plugin would abort (and leave a crash
    // report): said in words instead.
    if (!CommandLine::hasDisplay(arguments)) {
        QCoreApplication tool(argc, argv);
        const QByteArray text = (CommandLine::displayMissingText() + QLatin1Char('\n')).toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        return EXIT_FAILURE;
    }
    // From here on a fatal signal leaves a report that the next launch offers to send.
    const QString crashReports = CrashHandler::defaultFolder();
    if (!CrashHandler::install({crashReports, QStringLiteral("Murmela"), AppInfo::version(), AppInfo::build()}))
        SystemLogger(QStringLiteral("CrashHandler"))
            .error(QStringLiteral("No crash reports: the folder %1 could not be made private").arg(crashReports));

    // The windows run through XWayland where it runs beside the compositor.
    DesktopSession::chooseWindowPlatform();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murmela"));
    QApplication::setOrganizationDomain(QStringLiteral("corvane.be"));
    QApplication::setDesktopFileName(QStringLiteral("be.corvane.murmela"));
    // A menu-bar program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second launch hands over to the running one, which opens its settings.
    SingleInstance instance;
    if (!instance.becomePrimary()) return EXIT_SUCCESS;

    // On a Wayland desktop the keys come through the desktop's portal; on X11
    // from the X server, as they always did.
    // The paste keys there come from the compositor's virtual keyboard, else
    // from the portal's remote desktop.
    if (DesktopSession::current().isWayland()) {
        KeyboardShortcuts::shared().useDesktopShortcuts(DesktopShortcuts::portal());
        KeySynthesizer::typeThroughDesktopPortalWithoutVirtualKeyboard();
    }

    // A logout's SIGTERM (or SIGHUP, or Ctrl+C) ends the program as Quit
    // does: what is under way is kept (TalvoApp's destructor).
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &application, [](int) { QCoreApplication::quit(); });

    std::unique_ptr<TalvoApp> app = TalvoApp::create();
    if (!app) return EXIT_FAILURE;
    AppDelegate* delegate = app->appDelegate();
    QObject::connect(&instance, &SingleInstance::reopenRequested, delegate,
                     [delegate] { delegate->applicationShouldHandleReopen(false); });
    instance.setCommandHandler([raw = app.get()](InstanceCommand command) { return raw->runCommand(command); });
    QTimer::singleShot(0, delegate, [delegate] { delegate->applicationDidFinishLaunching(); });
    return application.exec();
}
