/*
 * Gives test cases a known starting state, records what the program logs or prints, and keeps Qt's
 * event loop running while a case waits. The two capture classes install a callback on
 * construction and take it out on destruction; callback and readers share a list under a mutex,
 * and readers get copies of it. waitUntil alternates between testing its condition and processing
 * events, and bringToFront repeats its window requests around it. The file helpers report failure
 * through their return values.
 */
#include "support/test_support.h"

#include "core/console.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#ifndef MURMELA_TEST_CORE_APPLICATION
#include <QWidget>
#endif
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>

QString TestEnvironment::home() { return QDir::homePath(); }
QString TestEnvironment::tempRoot() { return QDir::tempPath(); }

void TestEnvironment::resetSettingsAndModelCache() {
    // The old instance goes first: its settings are written back as it goes.
    UserDefaults::setStandard(nullptr);
    QFile::remove(UserDefaults::standardFilePath());
    QDir(home() + QStringLiteral("/.cache/murmela")).removeRecursively();
    // The desktop entries a case wrote to start at login (or a file a case
    // put in the folder's place).
    const QString config = qEnvironmentVariableIsSet("XDG_CONFIG_HOME") ? qEnvironmentVariable("XDG_CONFIG_HOME")
                                                                         : home() + QStringLiteral("/.config");
    const QString autostart = config + QStringLiteral("/autostart");
    if (QFileInfo(autostart).isDir()) QDir(autostart).removeRecursively();
    else QFile::remove(autostart);
}

SystemLogCapture::SystemLogCapture() {
    // The callback holds this object's address, so the hook must be gone before the members are.
    // It does not pass lines on to previous_: while captures are nested, the inner one keeps its
    // lines from the outer one, and they have to end in reverse order for the right hook to come
    // back.
    previous_ = SystemLogger::setHook([this](const SystemLogger::Line& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}
SystemLogCapture::~SystemLogCapture() { SystemLogger::setHook(previous_); }

std::vector<SystemLogger::Line> SystemLogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

QStringList SystemLogCapture::messages(const QString& category) const {
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList out;
    for (const auto& l : lines_)
        if (category.isEmpty() || l.category == category) out << l.message;
    return out;
}

bool SystemLogCapture::contains(const QString& message) const { return count(message) > 0; }

int SystemLogCapture::count(const QString& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole messages are compared, case included; a message that merely contains the text does not
    // count.
    int n = 0;
    for (const auto& l : lines_)
        if (l.message == message) ++n;
    return n;
}

void SystemLogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

ConsoleCapture::ConsoleCapture() {
    Console::setSink([this](const QString& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ << line;
    });
}
// Clears the sink instead of putting an earlier one back, so two of these captures must not
// overlap.
ConsoleCapture::~ConsoleCapture() { Console::setSink({}); }

QStringList ConsoleCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}
bool ConsoleCapture::contains(const QString& line) const { return count(line) > 0; }
int ConsoleCapture::count(const QString& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(lines_.count(line));
}
void ConsoleCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        // One last test after the deadline: the condition may have become true since the loop
        // tested it, for instance when the thread was held up in between.
        if (deadline.hasExpired()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending, so without this pause the loop
        // would keep a processor busy.
        QThread::msleep(2);
    }
    return true;
}

void spinEventLoop(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

QByteArray readFileBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool copyFolder(const QString& from, const QString& to) {
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Keeps the path below the source folder: with from "/a" and to "/b", "/a/onnx/m.onnx"
        // goes to "/b/onnx/m.onnx".
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(file);
        // QFile::copy does not overwrite, so a target that already exists ends the copy with
        // false; files copied before it stay.
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target)) return false;
    }
    return true;
}

bool writeFileBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

int permissionBits(const QString& path) {
    struct stat st {};
    // lstat looks at a symbolic link itself, not at the file it points to.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 0777);
}

#ifndef MURMELA_TEST_CORE_APPLICATION
bool bringToFront(QWidget* window, QWidget* focus, int timeoutMs) {
    if (!focus) focus = window;
    window->show();
    QElapsedTimer elapsed;
    elapsed.start();
    // The time is checked between rounds, and a round waits up to 1000 ms, so with 15000 ms a
    // round begun at 14900 can end near 15900.
    while (elapsed.elapsed() < timeoutMs) {
        window->raise();
        window->activateWindow();
        focus->setFocus();
        if (waitUntil([&] { return window->isActiveWindow() && focus->hasFocus(); }, 1000)) return true;
    }
    return false;
}
#endif

bool facilitiesRequired() { return qEnvironmentVariable("CI").compare(QLatin1String("true"), Qt::CaseInsensitive) == 0; }
