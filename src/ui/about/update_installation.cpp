#include "ui/about/update_installation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace software_update {

namespace {

QString parentOf(const QString& folder) { return QFileInfo(folder).absolutePath(); }

bool writable(const QString& path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; }

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

QString InstallLocation::stagingFolder() const {
    return QDir(parentOf(folder)).filePath(QStringLiteral(".%1.update").arg(QFileInfo(folder).fileName()));
}

QString InstallLocation::stagedInstallFolder() const {
    return QDir(stagingFolder()).filePath(QStringLiteral("install"));
}

QString InstallLocation::downloadFile() const { return QDir(stagingFolder()).filePath(QStringLiteral("download")); }

InstallLocation locateInstall(const QString& executablePath) {
    InstallLocation location;
    const QFileInfo executable(executablePath);
    location.executablePath = executable.canonicalFilePath();
    if (location.executablePath.isEmpty()) location.executablePath = executable.absoluteFilePath();
    location.folder = QFileInfo(location.executablePath).absolutePath();
    const QString folder = location.folder + QLatin1Char('/');
    if (folder.startsWith(QLatin1String("/usr/"))) {
        location.reason = QStringLiteral("installed under /usr by the package manager");
    } else if (!QFileInfo::exists(QDir(location.folder).filePath(QString::fromLatin1(kSelfContainedMarker)))) {
        location.reason =
            QStringLiteral("not a self-contained install (no %1)").arg(QString::fromLatin1(kSelfContainedMarker));
    } else if (!writable(location.folder) || !writable(parentOf(location.folder))) {
        location.reason = QStringLiteral("the install folder is not writable");
    } else if (location.folder == QStringLiteral("/")) {
        location.reason = QStringLiteral("installed at the root folder");
    } else {
        location.selfContained = true;
    }
    return location;
}

void discardStaging(const InstallLocation& location) {
    if (!location.selfContained) return;
    QDir(location.stagingFolder()).removeRecursively();
}

bool prepareStaging(const InstallLocation& location, QString* error) {
    discardStaging(location);
    if (!QDir().mkpath(location.stagingFolder())) {
        if (error) *error = QStringLiteral("cannot create %1").arg(location.stagingFolder());
        return false;
    }
    return true;
}

bool unpackStagedUpdate(const InstallLocation& location, QString* error) {
    const QString target = location.stagedInstallFolder();
    QDir(target).removeRecursively();
    if (!QDir().mkpath(target)) {
        if (error) *error = QStringLiteral("cannot create %1").arg(target);
        return false;
    }
    QProcess tar;
    tar.setProcessChannelMode(QProcess::MergedChannels);
    // Owners and modes are not taken from the archive: the files belong to
    // this user, with the user's umask.
    tar.start(QStringLiteral("tar"),
              {QStringLiteral("--extract"), QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions"),
               QStringLiteral("--file"), location.downloadFile(), QStringLiteral("--directory"), target});
    const bool finished = tar.waitForStarted(10000) && tar.waitForFinished(10 * 60 * 1000);
    if (!finished || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        if (error) {
            const QString output = QString::fromLocal8Bit(tar.readAll()).trimmed();
            *error = QStringLiteral("the archive could not be unpacked%1")
                         .arg(output.isEmpty() ? QString() : QStringLiteral(": ") + output);
        }
        QDir(target).removeRecursively();
        return false;
    }
    const QFileInfo executable(QDir(target).filePath(QFileInfo(location.executablePath).fileName()));
    const bool marked = QFileInfo::exists(QDir(target).filePath(QString::fromLatin1(kSelfContainedMarker)));
    if (!marked || !executable.isFile() || executable.isSymLink() || !executable.isExecutable()) {
        if (error)
            *error = QStringLiteral("the archive does not hold a self-contained install with the program \"%1\"")
                         .arg(executable.fileName());
        QDir(target).removeRecursively();
        return false;
    }
    return true;
}

bool replaceInstall(const InstallLocation& location, QString* error) {
    const QByteArray staged = QFile::encodeName(location.stagedInstallFolder());
    const QByteArray installed = QFile::encodeName(location.folder);
    if (::renameat2(AT_FDCWD, staged.constData(), AT_FDCWD, installed.constData(), RENAME_EXCHANGE) == 0) {
        // The staged folder now holds the old files.
        QDir(location.stagingFolder()).removeRecursively();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        if (error) *error = QStringLiteral("cannot replace %1: %2").arg(location.folder, systemError());
        return false;
    }
    // A file system without exchange: the old folder aside, the new one in.
    const QByteArray aside = QFile::encodeName(QDir(location.stagingFolder()).filePath(QStringLiteral("previous")));
    if (::rename(installed.constData(), aside.constData()) != 0) {
        if (error) *error = QStringLiteral("cannot move %1 aside: %2").arg(location.folder, systemError());
        return false;
    }
    if (::rename(staged.constData(), installed.constData()) != 0) {
        const QString why = systemError();
        ::rename(aside.constData(), installed.constData());
        if (error) *error = QStringLiteral("cannot move the update into %1: %2").arg(location.folder, why);
        return false;
    }
    QDir(location.stagingFolder()).removeRecursively();
    return true;
}

bool relaunch(const InstallLocation& location, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProgram(location.executablePath);
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir::currentPath());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        if (error) *error = QStringLiteral("cannot start %1: %2").arg(location.executablePath, process.errorString());
        return false;
    }
    return true;
}

}  // namespace software_update
