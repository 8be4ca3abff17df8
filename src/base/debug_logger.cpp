#include "base/debug_logger.h"
#include "platform/settings_keys.h"

#include "core/graphemes.h"
#include "core/serial_queue.h"
#include "core/zip_writer.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kEnabledKey = SettingsKeys::debugLoggingEnabled;
constexpr int kPreviewLength = 50;

QString lastPathComponent(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

QString lastPathComponent(const char* path) { return lastPathComponent(QString::fromUtf8(path)); }

// Entries the logger writes itself carry its own file and line and the name
// of the operation with its argument labels.
LogSource ownSource(const char* function, const std::source_location& where = std::source_location::current()) {
    return LogSource{lastPathComponent(where.file_name()), int(where.line()), QString::fromLatin1(function)};
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The first 50 user-perceived characters with line feeds turned into blanks,
// followed by "..." when the text is longer. Counting grapheme clusters keeps
// an emoji or an accented letter from being cut in half.
QString shortened(const QString& text) {
    QString head = Graphemes::prefix(text, kPreviewLength);
    const bool truncated = head.size() < text.size();
    head.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QLatin1Char('"') + head + (truncated ? QStringLiteral("...") : QString()) + QLatin1Char('"');
}

bool pathExists(const QString& path) {
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Creates the log folder (and its parents) and keeps it private to the user:
// a folder made earlier with wider permissions is narrowed to 0700.
void preparePrivateFolder(const QString& path) {
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    const QByteArray encoded = QFile::encodeName(path);
    if (mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) return;
    struct stat st {};
    if (stat(encoded.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & 0777) != 0700) chmod(encoded.constData(), 0700);
}

// Whether `path` is still a folder that only this user can enter.
bool isPrivateFolder(const QString& path) {
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

// Index of the '(' matching the ')' at `close`, or -1.
qsizetype matchingOpen(const QString& text, qsizetype close) {
    int depth = 0;
    for (qsizetype i = close; i >= 0; --i) {
        if (text[i] == QLatin1Char(')')) ++depth;
        else if (text[i] == QLatin1Char('(') && --depth == 0) return i;
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// LogSource

QString LogSource::bareFunctionName(const char* prettyName) {
    QString text = QString::fromUtf8(prettyName).trimmed();
    if (text.isEmpty()) return QStringLiteral("unknown()");
    const QString original = text;

    // GCC spells template arguments after the signature: "void f(T) [with T = int]".
    if (text.endsWith(QLatin1Char(']'))) {
        const qsizetype with = text.indexOf(QStringLiteral(" [with "));
        if (with > 0) text.truncate(with);
    }
    // Anonymous namespaces would otherwise look like parameter lists.
    text.replace(QStringLiteral("(anonymous namespace)"), QStringLiteral("anonymous"));
    text.replace(QStringLiteral("{anonymous}"), QStringLiteral("anonymous"));
    // Inside a lambda, name the function that holds it: GCC writes
    // "Outer::run(int)::<lambda()>", Clang "Outer::run(int)::(anonymous class)::operator()()"
    // or "Outer::run(int)::(lambda at file:line)::operator()".
    for (const QString& marker : {QStringLiteral("::<lambda"), QStringLiteral("::("), QStringLiteral("::<unnamed")}) {
        const qsizetype at = text.indexOf(marker);
        if (at > 0) text.truncate(at);
    }

    // Drop the trailing qualifiers (" const", " noexcept", " &&", ...) and the
    // parameter list.
    const qsizetype close = text.lastIndexOf(QLatin1Char(')'));
    if (close < 0) return original;
    const qsizetype open = matchingOpen(text, close);
    if (open <= 0) return original;
    QString qualified = text.left(open).trimmed();

    // Operators keep their whole spelling: "operator==", "operator bool", "operator()".
    const qsizetype op = qualified.lastIndexOf(QStringLiteral("operator"));
    if (op >= 0 && (op == 0 || qualified[op - 1] == QLatin1Char(':') || qualified[op - 1] == QLatin1Char(' ')) &&
        !qualified.mid(op).contains(QStringLiteral("::"))) {
        return qualified.mid(op) + QStringLiteral("()");
    }

    // The last component of the qualified name, past the return type and the
    // enclosing scopes; template arguments are skipped over.
    int angle = 0;
    int paren = 0;
    qsizetype start = 0;
    for (qsizetype i = qualified.size() - 1; i >= 0; --i) {
        const QChar c = qualified[i];
        if (c == QLatin1Char('>')) ++angle;
        else if (c == QLatin1Char('<') && angle > 0) --angle;
        else if (c == QLatin1Char(')')) ++paren;
        else if (c == QLatin1Char('(') && paren > 0) --paren;
        if (angle > 0 || paren > 0) continue;
        if (c == QLatin1Char(':') || c == QLatin1Char(' ') || c == QLatin1Char('*') || c == QLatin1Char('&')) {
            start = i + 1;
            break;
        }
    }
    QString name = qualified.mid(start);
    // A name that is a template instance, "convert<int>", is written bare.
    const qsizetype lt = name.indexOf(QLatin1Char('<'));
    if (lt > 0) name.truncate(lt);
    if (name.isEmpty()) return original;
    return name + QStringLiteral("()");
}

LogSource LogSource::current(const std::source_location& where) {
    return LogSource{lastPathComponent(where.file_name()), int(where.line()), bareFunctionName(where.function_name())};
}

// ---------------------------------------------------------------------------
// DebugLogger

// Any thread logs (the capture's, the engines' queues): the switch is read
// through a share of the settings, never a reference a replacement of them
// could leave dangling.
bool DebugLogger::isEnabled() { return UserDefaults::sharedStandard()->boolForKey(kEnabledKey); }

DebugLogger& DebugLogger::shared() {
    static DebugLogger instance([] {
        const QString folder = defaultLogDirectory();
        return folder.isEmpty() ? std::optional<QString>() : std::optional<QString>(folder);
    }());
    return instance;
}

DebugLogger::DebugLogger(std::optional<QString> logDirectory)
    : logDirectory_(std::move(logDirectory)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.murmela.debuglogger"))) {
    if (logDirectory_) preparePrivateFolder(*logDirectory_);
    if (isEnabled()) {
        // The rotation is queued first, so the launch's entries start fresh files.
        rotateLogs();
        writeBoth(QStringLiteral("=== Debug logging initialized (app launch) ==="), ownSource("init()"));
    }
}

// The queue's destructor runs what is still pending, so no entry made before
// the logger goes away is lost.
DebugLogger::~DebugLogger() = default;

QString DebugLogger::fileName(LogType type) {
    return type == LogType::flow ? QStringLiteral("murmela_flow.log") : QStringLiteral("murmela_engine.log");
}

QString DebugLogger::previousFileName(LogType type) {
    return type == LogType::flow ? QStringLiteral("murmela_flow.prev.log") : QStringLiteral("murmela_engine.prev.log");
}

QString DebugLogger::defaultLogDirectory() {
    const std::optional<QString> root = SystemPaths::logsRoot();
    if (!root || root->isEmpty()) return QString();
    return *root + QStringLiteral("/Murmela");
}

QString DebugLogger::currentSessionID() const {
    QMutexLocker lock(&sessionMutex_);
    return currentSessionID_;
}

int DebugLogger::sessionCounter() const {
    QMutexLocker lock(&sessionMutex_);
    return sessionCounter_;
}

QString DebugLogger::formatEntry(const QString& message, const LogSource& source) const {
    // Callers may hand over a whole path (__FILE__); only its last component is written.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return QLatin1Char('[') + stamp + QStringLiteral("] [") + currentSessionID() + QStringLiteral("] [") + lastPathComponent(source.file) +
           QLatin1Char(':') + QString::number(source.line) + QStringLiteral("] ") + source.function +
           QStringLiteral(" - ") + message + QLatin1Char('\n');
}

void DebugLogger::write(LogType type, const QString& message, const LogSource& source) {
    if (!isEnabled()) return;
    if (!logDirectory_) return;
    const QByteArray entry = formatEntry(message, source).toUtf8();
    const QString directory = *logDirectory_;
    queue_->async([directory, type, entry] { appendLine(directory, type, entry); });
}

void DebugLogger::writeBoth(const QString& message, const LogSource& source) {
    if (!isEnabled()) return;
    if (!logDirectory_) return;
    const QByteArray entry = formatEntry(message, source).toUtf8();
    const QString directory = *logDirectory_;
    queue_->async([directory, entry] {
        appendLine(directory, LogType::flow, entry);
        appendLine(directory, LogType::engine, entry);
    });
}

// Runs on the queue. The file is only ever appended to: when it cannot be
// opened (the folder was removed, the name is taken by something else) this
// one entry is lost and whatever is at the path stays as it was.
void DebugLogger::appendLine(const QString& directory, LogType type, const QByteArray& entry) {
    const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + fileName(type));
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A file left by an older build may be readable by others; the logs hold
    // dictated text, so narrow it.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) fchmod(fd, st.st_mode & 0600);
    const char* data = entry.constData();
    qsizetype left = entry.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += written;
        left -= written;
    }
    ::close(fd);
}

void DebugLogger::log(const QString& message, const LogSource& source) { write(LogType::flow, message, source); }

void DebugLogger::logEngine(const QString& message, const LogSource& source) {
    write(LogType::engine, message, source);
}

void DebugLogger::logTimed(const QString& message, const QDateTime& since, const LogSource& source) {
    if (!isEnabled()) return;
    const double elapsed = double(since.msecsTo(QDateTime::currentDateTime())) / 1000.0;
    write(LogType::flow, message + QStringLiteral(" [elapsed: ") + QString::asprintf("%.3f", elapsed) + QStringLiteral("s]"),
          source);
}

int DebugLogger::startSession() {
    QString id;
    int number = 0;
    {
        QMutexLocker lock(&sessionMutex_);
        number = ++sessionCounter_;
        openSession_ = number;
        currentSessionID_ = QString::asprintf("S%03d", sessionCounter_);
        id = currentSessionID_;
    }
    writeBoth(QStringLiteral("========== SESSION ") + id + QStringLiteral(" START =========="), ownSource("startSession()"));
    return number;
}

void DebugLogger::endSession(bool success) {
    QString id;
    {
        QMutexLocker lock(&sessionMutex_);
        openSession_ = 0;
        id = currentSessionID_;
    }
    writeSessionEnd(id, success);
}

bool DebugLogger::endSession(bool success, int session) {
    QString id;
    {
        QMutexLocker lock(&sessionMutex_);
        if (session == 0 || session != openSession_) return false;
        openSession_ = 0;
        id = currentSessionID_;
    }
    writeSessionEnd(id, success);
    return true;
}

void DebugLogger::writeSessionEnd(const QString& id, bool success) {
    writeBoth(QStringLiteral("========== SESSION ") + id + QStringLiteral(" END (") +
                  (success ? QStringLiteral("SUCCESS") : QStringLiteral("FAILED")) + QStringLiteral(") =========="),
              ownSource("endSession(success:)"));
}

int DebugLogger::openSession() const {
    QMutexLocker lock(&sessionMutex_);
    return openSession_;
}

void DebugLogger::logProcessingStep(const ProcessingStep& step) { logProcessingStep(step.rawValue()); }

void DebugLogger::logProcessingStep(const QString& label) {
    write(LogType::flow, QStringLiteral("[STEP] Processing step changed to: ") + label,
          ownSource("logProcessingStep(_:)"));
}

void DebugLogger::logPipelineStep(const QString& step, bool enabled, bool skipped,
                                  const std::optional<QString>& skipReason, const std::optional<QString>& inputText,
                                  const std::optional<QString>& outputText, std::optional<double> duration) {
    const LogSource source = ownSource("logPipelineStep(step:enabled:skipped:skipReason:inputText:outputText:duration:)");
    if (!isEnabled()) return;
    const QString tag = QStringLiteral("[PIPELINE] ") + step;
    if (!enabled) {
        write(LogType::flow, tag + QStringLiteral(": DISABLED"), source);
        return;
    }
    if (skipped) {
        write(LogType::flow, tag + QStringLiteral(": SKIPPED (") + skipReason.value_or(QStringLiteral("unknown")) +
                                 QLatin1Char(')'),
              source);
        return;
    }
    QStringList lines;
    lines << tag + QStringLiteral(": RAN in ") +
                 (duration ? QString::asprintf("%.3fs", *duration) : QStringLiteral("?"));
    if (inputText) lines << QStringLiteral("[PIPELINE]   IN:  ") + shortened(*inputText);
    if (outputText) lines << QStringLiteral("[PIPELINE]   OUT: ") + shortened(*outputText);
    if (inputText && outputText) lines << QStringLiteral("[PIPELINE]   CHANGED: ") + boolText(*inputText != *outputText);
    write(LogType::flow, lines.join(QLatin1Char('\n')), source);
}

void DebugLogger::logSessionConfig(const QString& engine, bool autoTranslate, bool autoCorrect,
                                   const QString& autoCorrectTiming, const QString& targetLanguage, bool skipPreview,
                                   const std::optional<QString>& appContext, bool soundFeedback) {
    const LogSource source = ownSource(
        "logSessionConfig(engine:autoTranslate:autoCorrect:autoCorrectTiming:targetLanguage:skipPreview:appContext:"
        "soundFeedback:)");
    if (!isEnabled()) return;
    const QStringList lines{
        QStringLiteral("[CONFIG] Engine: ") + engine,
        QStringLiteral("[CONFIG] Auto-translate: ") + boolText(autoTranslate) + QStringLiteral(" -> ") + targetLanguage,
        QStringLiteral("[CONFIG] Auto-correct: ") + boolText(autoCorrect) + QStringLiteral(" (timing: ") +
            autoCorrectTiming + QLatin1Char(')'),
        QStringLiteral("[CONFIG] Skip preview: ") + boolText(skipPreview),
        QStringLiteral("[CONFIG] Sound feedback: ") + boolText(soundFeedback),
        QStringLiteral("[CONFIG] App context: ") + appContext.value_or(QStringLiteral("none")),
    };
    write(LogType::flow, lines.join(QLatin1Char('\n')), source);
}

void DebugLogger::logSessionSummary(double totalDuration, double recordingDuration, double transcriptionDuration,
                                    double processingDuration, double injectionDuration, int finalTextLength) {
    const LogSource source = ownSource(
        "logSessionSummary(totalDuration:recordingDuration:transcriptionDuration:processingDuration:"
        "injectionDuration:finalTextLength:)");
    if (!isEnabled()) return;
    const QStringList lines{
        QStringLiteral("[SUMMARY] Total: ") + QString::asprintf("%.2fs", totalDuration),
        QStringLiteral("[SUMMARY]   Recording: ") + QString::asprintf("%.2fs", recordingDuration),
        QStringLiteral("[SUMMARY]   Transcription: ") + QString::asprintf("%.3fs", transcriptionDuration),
        QStringLiteral("[SUMMARY]   Processing: ") + QString::asprintf("%.3fs", processingDuration),
        QStringLiteral("[SUMMARY]   Injection: ") + QString::asprintf("%.3fs", injectionDuration),
        QStringLiteral("[SUMMARY] Final text: ") + QString::number(finalTextLength) + QStringLiteral(" chars"),
    };
    write(LogType::flow, lines.join(QLatin1Char('\n')), source);
}

void DebugLogger::logPowerSource(bool isOnAC, bool hasBattery) {
    const QString kind = hasBattery ? (isOnAC ? QStringLiteral("AC Power") : QStringLiteral("Battery"))
                                    : QStringLiteral("Desktop (no battery)");
    write(LogType::flow,
          QStringLiteral("[POWER] Source: ") + kind + QStringLiteral(", hasBattery: ") + boolText(hasBattery) +
              QStringLiteral(", isOnAC: ") + boolText(isOnAC),
          ownSource("logPowerSource(isOnAC:hasBattery:)"));
}

void DebugLogger::logKeepalive(const QString& action) {
    write(LogType::flow, QStringLiteral("[KEEPALIVE] ") + action, ownSource("logKeepalive(action:)"));
}

void DebugLogger::logWarmupStart(const QString& reason, bool isOnAC) {
    write(LogType::flow,
          QStringLiteral("[WARMUP] Starting the prewarm of the on-device language model (reason: ") + reason +
              QStringLiteral(", power: ") + (isOnAC ? QStringLiteral("AC") : QStringLiteral("Battery")) +
              QLatin1Char(')'),
          ownSource("logWarmupStart(reason:isOnAC:)"));
}

void DebugLogger::logWarmupComplete(double duration, bool success, const std::optional<QString>& error) {
    const QString message =
        success ? QStringLiteral("[WARMUP] Prewarm completed in ") + QString::asprintf("%.3fs", duration)
                : QStringLiteral("[WARMUP] Prewarm FAILED after ") + QString::asprintf("%.3fs", duration) +
                      QStringLiteral(" - error: ") + error.value_or(QStringLiteral("unknown"));
    write(LogType::flow, message, ownSource("logWarmupComplete(duration:success:error:)"));
}

void DebugLogger::rotateLogs() {
    if (!logDirectory_) return;
    const QString directory = *logDirectory_;
    queue_->async([directory] {
        for (const LogType type : {LogType::flow, LogType::engine}) {
            const QString current = directory + QLatin1Char('/') + fileName(type);
            if (!pathExists(current)) continue;
            const QString previous = directory + QLatin1Char('/') + previousFileName(type);
            // rename(2) replaces the older copy in one step.
            ::rename(QFile::encodeName(current).constData(), QFile::encodeName(previous).constData());
        }
    });
}

void DebugLogger::clearLogs() { clearLogs({}); }

void DebugLogger::clearLogs(std::function<void(const QStringList& notRemoved)> done) {
    if (!logDirectory_) {
        if (done) done({});
        return;
    }
    const QString directory = *logDirectory_;
    queue_->async([directory, done = std::move(done)] {
        QStringList notRemoved;
        for (const LogType type : {LogType::flow, LogType::engine}) {
            for (const QString& name : {fileName(type), previousFileName(type)}) {
                QFile file(directory + QLatin1Char('/') + name);
                const QFileInfo info(file.fileName());
                if (!info.exists() && !info.isSymLink()) continue;
                if (!file.remove()) notRemoved << name + QStringLiteral(": ") + file.errorString();
            }
        }
        if (done) done(notRemoved);
    });
}

std::optional<QString> DebugLogger::exportLogs() {
    if (!logDirectory_ || !QFileInfo::exists(*logDirectory_)) return std::nullopt;
    // Every entry queued before the export is on disk before the folder is read.
    queue_->drain();

    QMutexLocker lock(&exportMutex_);
    // The archive holds dictated text, so it goes to a folder of our own rather
    // than under a name anyone could guess (and plant) in the shared temporary
    // folder. The folder is made once and made again if it has gone.
    if (exportDirectory_.isEmpty() || !isPrivateFolder(exportDirectory_)) {
        QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/murmela-logs-XXXXXX"));
        if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        exportDirectory_ = QFile::decodeName(pattern);
    }
    const QString target = exportDirectory_ + QStringLiteral("/Murmela-logs.zip");
    QFile::remove(target);
    if (!ZipWriter::zipDirectory(*logDirectory_, target)) return std::nullopt;
    return target;
}

void DebugLogger::flush() { queue_->drain(); }
