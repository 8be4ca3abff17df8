#include "ui/about/crash_reporter.h"

#include "core/graphemes.h"
#include "core/l10n.h"
#include "platform/crash_handler.h"
#include "platform/paths.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"
#include "ui/about/crash_report_alert.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QPushButton>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <numeric>
#include <optional>

namespace {

const QString kTruncationLine = QStringLiteral("\n\n--- Truncated at 50KB ---");
// The most of one file read: far more than the characters a report keeps.
constexpr qint64 kMostBytesRead = 4 * 1024 * 1024;
// The most of a collector's report read while looking for what it is about
// and for its text fields (its core dump may be hundreds of megabytes).
constexpr qint64 kMostCollectorBytesRead = 16 * 1024 * 1024;

SystemLogger logger() { return SystemLogger(QStringLiteral("CrashReporter")); }

QString normalisedBreaks(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// At most kMaxReportCharacters characters, else that many and the
// truncation line; `more` says the file held more than was read.
QString capped(const QString& text, bool more) {
    const int limit = CrashReporter::kMaxReportCharacters;
    if (!more && Graphemes::count(text) <= limit) return text;
    return Graphemes::prefix(text, limit) + kTruncationLine;
}

// UTF-8 bytes as text; none when they are not UTF-8. `cut` says the bytes
// stop where the file did not, so an incomplete last character is no error.
std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The program's own report: the whole file as UTF-8 text.
std::optional<QString> readOwnReport(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.read(kMostBytesRead);
    const bool more = !file.atEnd();
    QByteArray whole = bytes;
    if (more) {
        // Whatever was cut of the last character is dropped, not an error.
        qsizetype end = whole.size();
        while (end > 0 && (uchar(whole[end - 1]) & 0xC0) == 0x80) --end;
        if (end > 0 && uchar(whole[end - 1]) >= 0xC0) whole.truncate(end - 1);
    }
    const std::optional<QString> text = decodeUtf8(whole);
    if (!text) return std::nullopt;
    return capped(normalisedBreaks(*text), more);
}

// A crash collector's report (apport: "Key: value" lines, continued on
// lines that begin with a blank), when it is about `executableName`: its
// text fields, the binary ones (a value of "base64": the core dump and the
// like) named but left out.
std::optional<QString> readCollectorReport(const QString& path, const QString& executableName) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QString text;
    bool ours = false;
    bool skipping = false;
    bool more = false;
    const qsizetype enough = qsizetype(CrashReporter::kMaxReportCharacters) * 2;
    while (!file.atEnd()) {
        if (file.pos() > kMostCollectorBytesRead || (ours && text.size() > enough)) {
            more = true;
            break;
        }
        QByteArray raw = file.readLine(64 * 1024);
        const std::optional<QString> decoded = decodeUtf8(raw);
        if (!decoded) return std::nullopt;
        const QString line = normalisedBreaks(*decoded);
        if (line.startsWith(QLatin1Char(' '))) {
            if (!skipping) text += line;
            continue;
        }
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QString key = colon > 0 ? line.left(colon) : QString();
        const QString value = colon > 0 ? line.mid(colon + 1).trimmed() : QString();
        skipping = value == QLatin1String("base64");
        if (skipping) {
            text += key + QStringLiteral(": (binary, left out)\n");
            continue;
        }
        if (key == QLatin1String("ExecutablePath")) ours = QFileInfo(value).fileName() == executableName;
        text += line;
        if (!line.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
    }
    if (!ours) return std::nullopt;
    while (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return capped(text, more);
}

// The files directly in `folder` (no subfolders, no hidden files).
QFileInfoList filesIn(const QString& folder) {
    if (folder.isEmpty()) return {};
    const QDir dir(folder);
    if (!dir.exists()) return {};
    return dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
}

// Whether `date` is strictly later than `since` (none: every date is).
bool isNewer(const QDateTime& date, const std::optional<QDateTime>& since) {
    return !since || date.toMSecsSinceEpoch() > since->toMSecsSinceEpoch();
}

// The report files by folder: each folder on a line of its own, its files
// below it, indented (so that no line is longer than a folder's or a file's
// name, which a narrow screen has room for).
QString filesByFolder(const QList<CrashReporter::Entry>& reports) {
    QStringList folders;
    QHash<QString, QStringList> names;
    for (const CrashReporter::Entry& entry : reports) {
        const QFileInfo info(entry.path);
        if (!folders.contains(info.path())) folders << info.path();
        names[info.path()] << info.fileName();
    }
    QStringList lines;
    for (const QString& folder : folders) {
        lines << folder;
        for (const QString& name : names.value(folder)) lines << QStringLiteral("    ") + name;
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

CrashReporter::Sources CrashReporter::systemSources() {
    Sources sources;
    sources.reportsFolder = CrashHandler::defaultFolder();
    sources.systemFolders = {QStringLiteral("/var/crash")};
    const QString running = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    sources.executableName = running.isEmpty() ? QStringLiteral("murmela") : running;
    return sources;
}

CrashReporter& CrashReporter::shared() {
    static CrashReporter* reporter = [] {
        auto* made = new CrashReporter(systemSources());
        // It lives as long as the program, on the main thread.
        if (QCoreApplication* application = QCoreApplication::instance()) made->moveToThread(application->thread());
        return made;
    }();
    return *reporter;
}

CrashReporter::CrashReporter(Sources sources, UserDefaults* defaults, QObject* parent)
    : QObject(parent), sources_(std::move(sources)), defaults_(defaults) {}

CrashReporter::~CrashReporter() {
    if (alert_) alert_->deleteLater();
    if (failure_) failure_->deleteLater();
}

QMessageBox* CrashReporter::alert() const { return alert_; }
CrashReportFailureBox* CrashReporter::failureBox() const { return failure_; }

int CrashReporter::checkForCrashReports() {
    const QList<Entry> reports = findNewCrashReports();
    logger().info(QStringLiteral("Crash report check: %1 new report(s)").arg(reports.size()));
    if (reports.isEmpty()) return 0;
    QMetaObject::invokeMethod(
        this, [this, reports] { showCrashAlert(reports); }, Qt::QueuedConnection);
    return int(reports.size());
}

QList<CrashReporter::Entry> CrashReporter::findNewCrashReports() {
    UserDefaults& defaults = defaults_ ? *defaults_ : UserDefaults::standard();
    // The previous check's date, then now in its place before anything is
    // read: whatever this check finds or the user answers, the next one
    // looks only at what came later.
    std::optional<QDateTime> since;
    const QVariant stored = defaults.object(lastCheckKey);
    if (stored.metaType().id() == QMetaType::QDateTime && stored.toDateTime().isValid()) {
        since = stored.toDateTime();
    } else if (stored.metaType().id() == QMetaType::QString) {
        const QDateTime parsed = QDateTime::fromString(stored.toString(), Qt::ISODateWithMs);
        if (parsed.isValid()) since = parsed;
    }
    defaults.setString(lastCheckKey, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));

    QList<Entry> found;
    const QString bundleIdentifier = QString::fromLatin1(SystemPaths::kBundleIdentifier);
    for (const QFileInfo& info : filesIn(sources_.reportsFolder)) {
        const QString name = info.fileName();
        if (!name.contains(QLatin1String("Murmela")) && !name.contains(bundleIdentifier)) continue;
        if (!name.endsWith(QLatin1String(".ips")) && !name.endsWith(QLatin1String(".crash"))) continue;
        const QDateTime modified = info.lastModified().toUTC();
        if (!modified.isValid() || !isNewer(modified, since)) continue;
        const std::optional<QString> text = readOwnReport(info.filePath());
        if (!text) continue;
        found.append({info.filePath(), modified, *text});
    }
    for (const QString& folder : sources_.systemFolders) {
        for (const QFileInfo& info : filesIn(folder)) {
            if (!info.fileName().endsWith(QLatin1String(".crash"))) continue;
            const QDateTime modified = info.lastModified().toUTC();
            if (!modified.isValid() || !isNewer(modified, since)) continue;
            const std::optional<QString> text = readCollectorReport(info.filePath(), sources_.executableName);
            if (!text) continue;
            found.append({info.filePath(), modified, *text});
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    return found;
}

void CrashReporter::showCrashAlert(const QList<Entry>& reports) {
    if (reports.isEmpty()) return;
    if (alert_) alert_->close();
    auto* box = new CrashReportAlert(int(reports.size()));
    alert_ = box;
    connect(box->sendButton(), &QPushButton::clicked, this, [this, reports] { sendCrashReports(reports); });
    box->show();
    box->raise();
    box->activateWindow();
}

void CrashReporter::sendCrashReports(const QList<Entry>& reports) {
    if (reports.isEmpty()) return;
    const QUrl url = AppInfo::mailURL(crashReportMail(reports, AppInfo::currentSystemFacts()));
    AppInfo::openWithDesktop(url, this, [this, reports](bool opened) {
        if (opened) {
            logger().info(QStringLiteral("Crash reports: %1 handed to the mail program").arg(reports.size()));
        } else {
            logger().error(QStringLiteral("Crash reports: no mail program opened the mail"));
            showFailure(reports);
        }
        emit mailHandedOver(opened);
    });
}

void CrashReporter::showFailure(const QList<Entry>& reports) {
    if (failure_) failure_->close();
    auto* box = new CrashReportFailureBox(failureMessage(), reportFiles(reports));
    failure_ = box;
    box->show();
    box->raise();
    box->activateWindow();
}

QString CrashReporter::formatReport(const Entry& entry) {
    const QLocale locale(L10n::currentLanguage());
    const QDateTime local = entry.modified.toLocalTime();
    const QString date = locale.toString(local.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ") +
                         locale.toString(local.time(), QLocale::ShortFormat);
    return QStringLiteral("=== ") + QFileInfo(entry.path).fileName() + QStringLiteral(" (") + date +
           QStringLiteral(") ===\n") + entry.text;
}

QString CrashReporter::failureMessage() {
    return L10n::string(QStringLiteral("crash_report.open_failed %@"), {AppInfo::supportEmailAddress()});
}

QString CrashReporter::reportFiles(const QList<Entry>& reports) { return filesByFolder(reports); }

AppInfo::Mail CrashReporter::crashReportMail(const QList<Entry>& reports, const AppInfo::SystemFacts& facts,
                                             int maxLength) {
    AppInfo::Mail mail;
    mail.recipient = AppInfo::supportEmailAddress();
    mail.subject = L10n::string(QStringLiteral("crash_report.email_subject %@"), {facts.version});
    const QString head = L10n::string(QStringLiteral("crash_report.email_intro")) + QStringLiteral("\n\n---\n\n") +
                         L10n::string(QStringLiteral("bug_report.system_info")) + QStringLiteral("\n- App: Murmela v") +
                         facts.version + QStringLiteral(" (") + facts.build + QLatin1Char(')') +
                         QStringLiteral("\n- System: ") + facts.operatingSystem + QStringLiteral("\n- Machine: ") +
                         facts.machine + QStringLiteral("\n\n---\n\n");
    const QString separator = QStringLiteral("\n\n");

    QStringList formatted;
    for (const Entry& entry : reports) formatted << normalisedBreaks(formatReport(entry));
    mail.body = normalisedBreaks(head) + formatted.join(separator);
    // The room the reports have in the link: what the recipient, the
    // subject and the head leave of it.
    AppInfo::Mail bare = mail;
    bare.body.clear();
    const qsizetype budget = maxLength - AppInfo::mailURL(bare, maxLength).toEncoded().size() -
                             AppInfo::encodedMailLength(normalisedBreaks(head));
    if (AppInfo::encodedMailLength(mail.body) - AppInfo::encodedMailLength(normalisedBreaks(head)) <= budget)
        return mail;

    // Too long for one link: every report keeps its heading and, cut, a
    // note that names its file; the room left is shared out among them, a
    // report needing less than its share leaving the rest to the others.
    const qsizetype separatorCost = AppInfo::encodedMailLength(separator);

    struct Piece {
        QString note;
        qsizetype whole;    // the report whole, with its separator
        qsizetype minimum;  // its heading and note, with its separator
        qsizetype granted = 0;
    };
    QList<Piece> pieces;
    for (qsizetype i = 0; i < formatted.size(); ++i) {
        Piece piece;
        piece.note = separator + L10n::string(QStringLiteral("crash_report.cut_note %@"), {reports[i].path});
        const QString heading = formatted[i].left(formatted[i].indexOf(QLatin1Char('\n')));
        const qsizetype separatorPart = i > 0 ? separatorCost : 0;
        piece.whole = AppInfo::encodedMailLength(formatted[i]) + separatorPart;
        piece.minimum = std::min(piece.whole, AppInfo::encodedMailLength(heading + piece.note) + separatorPart);
        pieces.append(piece);
    }
    // The newest reports first; those that find no room even for their
    // heading are named by the folders they are in.
    const auto leftOutNote = [&](qsizetype kept) {
        if (kept >= reports.size()) return QString();
        QStringList folders;
        for (qsizetype i = kept; i < reports.size(); ++i) {
            const QString folder = QFileInfo(reports[i].path).path();
            if (!folders.contains(folder)) folders << folder;
        }
        return separator + L10n::string(QStringLiteral("crash_report.left_out %lld %@"),
                                        {qint64(reports.size() - kept), folders.join(QStringLiteral(", "))});
    };
    qsizetype kept = pieces.size();
    const auto needed = [&](qsizetype count) {
        qsizetype sum = AppInfo::encodedMailLength(leftOutNote(count));
        for (qsizetype i = 0; i < count; ++i) sum += pieces[i].minimum;
        return sum;
    };
    while (kept > 0 && needed(kept) > budget) --kept;
    qsizetype room = std::max<qsizetype>(0, budget - needed(kept));
    QList<qsizetype> order(kept);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        return pieces[a].whole - pieces[a].minimum < pieces[b].whole - pieces[b].minimum;
    });
    for (qsizetype at = 0; at < order.size(); ++at) {
        Piece& piece = pieces[order[at]];
        const qsizetype share = room / (order.size() - at);
        piece.granted = std::min(piece.whole - piece.minimum, share);
        room -= piece.granted;
    }

    QString body = normalisedBreaks(head);
    for (qsizetype i = 0; i < kept; ++i) {
        const Piece& piece = pieces[i];
        if (i > 0) body += separator;
        if (piece.minimum + piece.granted >= piece.whole) {
            body += formatted[i];
        } else {
            const qsizetype separatorPart = i > 0 ? separatorCost : 0;
            body += AppInfo::fitMailText(formatted[i], piece.minimum + piece.granted - separatorPart, piece.note);
        }
    }
    const QString leftOut = leftOutNote(kept);
    body += kept > 0 ? leftOut : leftOut.mid(separator.size());
    mail.body = body;
    return mail;
}
