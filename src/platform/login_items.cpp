/*
 * Starts the program at login by means of a desktop entry in the autostart directory. The file is
 * the only state: setEnabled() writes or removes it, and isEnabled() reads it back, so changes
 * made to it by other tools are respected. Both get the location from autostartFilePath().
 */
#include "platform/login_items.h"

#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace LoginItems {
namespace {

// Quotes an argument of an Exec key, as desktop entry files want it.
QString quoteExecArgument(const QString& argument) {
    // Any of these characters forces quotes around the whole argument. The four that get a
    // backslash below are among them, so an escaped argument is also a quoted one.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (QChar c : argument)
        if (reserved.contains(c)) needsQuotes = true;
    QString escaped;
    for (QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        // A single percent sign would start a field code such as %f, so it is doubled; this needs
        // no quotes.
        if (c == QLatin1Char('%')) escaped += QLatin1Char('%');
        escaped += c;
    }
    // A backslash inside a desktop-entry string value is itself escaped.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    // For example, /a b$c first becomes /a b\$c, then /a b\\$c, and is returned in double quotes.
    return needsQuotes ? QLatin1Char('"') + escaped + QLatin1Char('"') : escaped;
}

}  // namespace

QString autostartFilePath() {
    return SystemPaths::autostartDirectory() + QLatin1Char('/') + QLatin1String(SystemPaths::kBundleIdentifier) +
           QStringLiteral(".desktop");
}

// Without an application object the path is unknown, and the bare command name is left to be found
// through PATH.
QString executablePath() {
    const QString path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return path.isEmpty() ? QStringLiteral("murmela") : path;
}

// Enabled means that the file can be read, has a [Desktop Entry] group and is not switched off
// inside it. The Exec line is not checked.
bool isEnabled() {
    QFile file(autostartFilePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    bool inEntry = false;
    bool sawEntry = false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Keys in other groups, such as desktop actions, must not count.
            inEntry = line == QLatin1String("[Desktop Entry]");
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry) continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed().toLower();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true")) return false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")) return false;
    }
    return sawEntry;
}

bool setEnabled(bool enabled, QString* error) {
    const QString path = autostartFilePath();
    if (!enabled) {
        // exists() follows symbolic links and reports a dangling one as missing, hence the second
        // test. Nothing to remove counts as success.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return true;
        if (QFile::remove(path)) return true;
        if (error) *error = QStringLiteral("Could not remove %1").arg(path);
        return false;
    }
    if (!QDir().mkpath(SystemPaths::autostartDirectory())) {
        if (error) *error = QStringLiteral("Could not create %1").arg(SystemPaths::autostartDirectory());
        return false;
    }
    // The text goes to a temporary file that replaces the old entry on commit(), so a failed write
    // leaves the old one intact. An existing entry is rewritten in full, which also updates its
    // executable path.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error) *error = file.errorString();
        return false;
    }
    QTextStream out(&file);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Murmela\n"
        << "Comment=On-device dictation\n"
        << "Exec=" << quoteExecArgument(executablePath()) << "\n"
        << "Icon=audio-input-microphone\n"
        << "Terminal=false\n"
        << "Categories=Utility;Accessibility;\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // The stream buffers text of its own, which has to reach the file before commit().
    out.flush();
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace LoginItems
