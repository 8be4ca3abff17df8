// Desktop entries of the installed applications: the ".desktop" files of the
// "applications" folders of the XDG data directories, in freedesktop.org's
// desktop entry format (the [Desktop Entry] group only).

#include "platform/desktop_entries.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

#include <vector>

namespace {

// The "applications" folders, most important first.
QStringList applicationFolders() {
    // The order is the precedence rescan() relies on: the user's own folder, then the system ones
    // as listed. A variable that is set but empty counts as unset.
    QStringList folders;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
    folders << home + QStringLiteral("/applications");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty()) dirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // Cleaning the path drops a trailing slash, so "/usr/share/" and "/usr/share" give one
        // folder, which keeps its earlier place.
        const QString folder = QDir::cleanPath(dir) + QStringLiteral("/applications");
        if (!folders.contains(folder)) folders << folder;
    }
    return folders;
}

// The value with its escapes (\s \n \t \r \\) resolved.
QString unescaped(const QString& value) {
    QString result;
    result.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash at the very end has nothing to escape and is kept.
        if (c != QLatin1Char('\\') || i + 1 >= value.size()) {
            result.append(c);
            continue;
        }
        // Consumes the escaped character as well, so two backslashes followed by "s" give one
        // backslash and an "s", not a blank.
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': result.append(QLatin1Char(' ')); break;
        case 'n': result.append(QLatin1Char('\n')); break;
        case 't': result.append(QLatin1Char('\t')); break;
        case 'r': result.append(QLatin1Char('\r')); break;
        // Covers the escaped backslash; any other unknown escape just loses its backslash.
        default: result.append(next); break;
        }
    }
    return result;
}

// The entry of one file; none for hidden entries and non-applications.
std::optional<DesktopEntry> parse(const QString& path, const QString& id) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::Utf8);
    DesktopEntry entry;
    entry.path = path;
    entry.id = id;
    bool inMainGroup = false;
    QString type;
    bool hidden = false;
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Set anew at each group header, so keys of later groups, such as an action's own
            // Name, cannot overwrite the application's.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Skips lines without "=" and lines with nothing before it.
        if (equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        // Trimmed before unescaping, so a leading or trailing blank written as \s survives.
        const QString value = unescaped(line.mid(equals + 1).trimmed());
        // A repeated key overwrites the earlier value. For "Name[fr]", 8 characters long, mid(5,
        // 2) cuts out "fr" as the key of the localized name.
        if (key == QLatin1String("Type")) type = value;
        else if (key == QLatin1String("Name")) entry.name = value;
        else if (key.startsWith(QLatin1String("Name[")) && key.endsWith(QLatin1Char(']')))
            entry.localizedNames.insert(key.mid(5, key.size() - 6), value);
        else if (key == QLatin1String("Icon")) entry.iconName = value;
        else if (key == QLatin1String("StartupWMClass")) entry.startupWMClass = value;
        else if (key == QLatin1String("Hidden")) hidden = value == QLatin1String("true");
    }
    // Decided after the whole file is read, since the keys may come in any order. A file with only
    // localized names, or without a Type, is dropped too.
    if (hidden || type != QLatin1String("Application") || entry.name.isEmpty()) return std::nullopt;
    return entry;
}

// The mutex guards all other fields. `stamps` runs parallel to `folders`, and `entries` keeps the
// folders' order of precedence, so the first match in a lookup is the most important one.
struct Cache {
    QMutex mutex;
    QStringList folders;
    std::vector<QDateTime> stamps;  // each folder's modification time (invalid when missing)
    std::vector<DesktopEntry> entries;
};

Cache& cache() {
    static Cache c;
    return c;
}

// A folder's time moves when a file in it is added, removed or renamed. A missing folder gets an
// invalid time, so its later appearance also counts as a change.
std::vector<QDateTime> folderStamps(const QStringList& folders) {
    std::vector<QDateTime> stamps;
    for (const QString& folder : folders) {
        const QFileInfo info(folder);
        stamps.push_back(info.exists() ? info.lastModified() : QDateTime());
    }
    return stamps;
}

// The caller must hold the cache's mutex.
void rescan(Cache& c, const QStringList& folders) {
    c.folders = folders;
    // Taken before the folders are read, so a change during the scan leaves an older stamp behind
    // and the next lookup scans again.
    c.stamps = folderStamps(folders);
    c.entries.clear();
    QStringList seenIds;
    for (const QString& folder : folders) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable,
                        QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext()) {
            const QString path = it.next();
            // The desktop-file id: the path below the folder, '/' as '-'.
            QString id = QDir(folder).relativeFilePath(path);
            // "kde/konsole.desktop" loses its suffix and becomes the id "kde-konsole".
            id.chop(int(qstrlen(".desktop")));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // An id already seen in a more important folder hides this one.
            if (seenIds.contains(id)) continue;
            // Recorded before parsing, so a file that yields no entry still blocks its id: a
            // user's copy with Hidden=true removes the system-wide application of the same id.
            seenIds << id;
            if (std::optional<DesktopEntry> entry = parse(path, id)) c.entries.push_back(std::move(*entry));
        }
    }
}

}  // namespace

// Tries the exact language, then a regional form of it, then the plain name. "fr" finds "fr_CA"
// when "fr" is missing or empty, but "fr_CA" does not fall back to "fr". The added underscore
// keeps "as" from matching "ast".
QString DesktopEntry::localizedName(const QString& language) const {
    if (!language.isEmpty()) {
        if (const auto it = localizedNames.constFind(language); it != localizedNames.constEnd() && !it->isEmpty())
            return *it;
        for (auto it = localizedNames.constBegin(); it != localizedNames.constEnd(); ++it)
            if (it.key().startsWith(language + QLatin1Char('_')) && !it->isEmpty()) return *it;
    }
    return name;
}

namespace DesktopEntries {

std::optional<DesktopEntry> forApplication(const QString& bundleIdentifier) {
    if (bundleIdentifier.isEmpty()) return std::nullopt;
    Cache& c = cache();
    // Held for the whole lookup, since another thread could rescan meanwhile; the entry is
    // returned as a copy for the same reason.
    QMutexLocker lock(&c.mutex);
    const QStringList folders = applicationFolders();
    // The first lookup always scans, because the cached folder list is still empty while the
    // current one has at least the user's folder.
    if (folders != c.folders || folderStamps(folders) != c.stamps) rescan(c, folders);
    // A full pass of its own, so an exact, case-sensitive window class in any folder beats a match
    // by id in a more important one.
    for (const DesktopEntry& entry : c.entries)
        if (entry.startupWMClass == bundleIdentifier) return entry;
    for (const DesktopEntry& entry : c.entries) {
        // For the id "org.gnome.Nautilus" this is "Nautilus", which matches "nautilus". An id
        // without a dot is compared whole both times.
        const QString last = entry.id.section(QLatin1Char('.'), -1);
        if (entry.id.compare(bundleIdentifier, Qt::CaseInsensitive) == 0 ||
            last.compare(bundleIdentifier, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return std::nullopt;
}

}  // namespace DesktopEntries
