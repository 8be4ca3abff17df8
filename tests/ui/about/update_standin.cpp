// A stand-in for the program in the update tests: built twice with different
// versions (UPDATE_STANDIN_VERSION), it runs the real update driver and
// framework from wherever it was copied. With "--version" it prints its
// version and ends. Otherwise it writes "ran <version>" to the report file,
// checks the feed the way the launch does, and installs a staged update at
// once (or, with "--install-on-quit", by quitting), writing "quit <version>"
// as it ends; without an update it ends after the check.
//
//   update_standin --report FILE --feed URL --key BASE64 [--install-on-quit]

#include "platform/user_defaults.h"
#include "ui/about/software_updater.h"
#include "ui/about/update_user_driver.h"
#include "ui/about/updater_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

QString argumentAfter(const QStringList& arguments, const QString& name) {
    const qsizetype at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}

void report(const QString& file, const QString& line) {
    QFile out(file);
    if (out.open(QIODevice::Append)) out.write((line + QLatin1Char('\n')).toUtf8());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QString version = QStringLiteral(UPDATE_STANDIN_VERSION);
    const QStringList arguments = application.arguments();
    if (arguments.contains(QStringLiteral("--version"))) {
        std::printf("%s\n", qPrintable(version));
        return 0;
    }
    const QString reportFile = argumentAfter(arguments, QStringLiteral("--report"));
    const bool installOnQuit = arguments.contains(QStringLiteral("--install-on-quit"));
    report(reportFile, QStringLiteral("ran %1 %2").arg(version).arg(qint64(::getpid())));
    QObject::connect(&application, &QCoreApplication::aboutToQuit,
                     [&] { report(reportFile, QStringLiteral("quit ") + version); });

    UserDefaults& defaults = UserDefaults::standard();
    defaults.setString(QStringLiteral("SUFeedURL"), argumentAfter(arguments, QStringLiteral("--feed")));
    SoftwareUpdater::Configuration configuration = SoftwareUpdater::Configuration::program();
    configuration.currentVersion = version;
    configuration.publicKey = argumentAfter(arguments, QStringLiteral("--key"));
    auto updater = std::make_shared<SoftwareUpdater>(configuration, std::make_shared<StandardUpdateUserDriver>());
    UpdaterManager& manager = UpdaterManager::shared();
    manager.setUp(updater);
    // The user switched automatic installation on (the About page's toggle).
    defaults.setBool(QString::fromLatin1(SoftwareUpdater::kAutomaticUpdateKey), true);

    QObject::connect(&manager, &UpdaterManager::updateReadyToInstallChanged, &application, [&](bool ready) {
        if (!ready) return;
        if (installOnQuit)
            QCoreApplication::quit();
        else
            manager.installUpdateNow();
    });
    QObject::connect(updater.get(), &SoftwareUpdater::sessionFinished, &application, [&] {
        if (!updater->stagedItem() && !updater->sessionInProgress()) QCoreApplication::quit();
    });
    manager.checkForUpdatesInBackground();
    // Never left running should the test go away.
    QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(2); });
    return application.exec();
}
