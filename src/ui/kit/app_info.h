#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include <functional>
#include <optional>

// The read-only facts about the running program and the machine that the
// About page, the crash-report mails and the bug report show, and the
// composer of the bug-report mail. Every fact is read afresh each time it is
// asked for (from the build, the kernel's files, the process and the user
// defaults), except the open-source list and the review address, which are
// built once.
//
// The machine facts come from the usual Linux places, below a system root
// ("/" for the running system; a folder of fixture files in tests):
//   model         sys/class/dmi/id/{sys_vendor,product_name,product_version},
//                 else the device tree's model (boards without DMI)
//   system        etc/os-release (else usr/lib/os-release) and
//                 proc/sys/kernel/osrelease
//   memory        proc/meminfo's MemTotal (else sysconf for the running system)
// Serial numbers and other identifying DMI fields are never read.
//
// The version, the build number, the support address and the review page are
// build settings (src/ui/CMakeLists.txt: the project version,
// MURMELA_BUILD_NUMBER, MURMELA_SUPPORT_EMAIL, MURMELA_REVIEW_URL).
namespace AppInfo {

// One credited model or package of the open-source list.
struct OpenSourceLicense {
    QUuid id;  // random, made when the list is built
    QString name;
    QString license;
    QString copyright;
    std::optional<QString> url;  // none in every row of the list
};

// The project version ("0.1.0"); "Unknown" when the build names none.
QString version();
// The build number given to the build; "Unknown" when it names none.
QString build();
// The computer's maker and model, e.g. "LENOVO ThinkPad X1 Carbon Gen 9
// (20XW0026GE)"; "Unknown" when the firmware names none.
QString hardwareModel();
// "dev" when the information file's API base URL is a development server.
std::optional<QString> environmentLabel();
// The processor architecture the program runs on ("x86-64", "ARM64", ...).
QString architectureName();
// "Version 0.1.0 (Build 212)", or "Version 0.1.0 (Build 212 · dev)".
QString versionDisplay();
// The distribution and kernel, e.g. "Debian GNU/Linux 12 (bookworm), kernel
// 6.1.0-18-amd64".
QString operatingSystemName();
// The memory the kernel manages, in bytes; none when it cannot be read.
std::optional<quint64> physicalMemoryBytes();
// Ten lines describing the current settings, one per line, no line feed at
// the end. Never includes a text the user typed (the custom context is only
// "yes" or "no").
QString settingsSummary();
// The credited models and packages, built once.
const QList<OpenSourceLicense>& openSourceLicenses();
// The public review page; built once; opened in the default browser by its
// callers (QDesktopServices::openUrl).
const QUrl& reviewURL();
// Where bug and crash reports are addressed.
QString supportEmailAddress();

// The same facts with their sources given.
QString hardwareModel(const QString& systemRoot);
QString operatingSystemName(const QString& systemRoot);
std::optional<quint64> physicalMemoryBytes(const QString& systemRoot);
// `currentCpu` and `buildCpu` as QSysInfo names them ("x86_64", "arm64",
// "i386"...). When the program was built for another architecture than the
// one it runs on, the name says so: "x86-64 (running the x86 build)".
QString architectureName(const QString& currentCpu, const QString& buildCpu);
std::optional<QString> environmentLabel(const std::optional<QVariantMap>& info);
QString versionDisplay(const QString& version, const QString& build, const std::optional<QString>& label);
// Whole gigabytes (2^30 bytes), the fraction dropped: "16 GB"; "Unknown".
QString memoryDisplay(std::optional<quint64> bytes);

// ---------------------------------------------------------------------------
// The bug report.

// What the bug-report body tells about the program and the machine.
struct SystemFacts {
    QString version;
    QString build;
    std::optional<QString> environmentLabel;
    QString operatingSystem;
    QString machine;
    QString architecture;
    std::optional<quint64> memoryBytes;
    QString locale;  // e.g. "en_US"
    QString settingsSummary;
};
// The facts of the running program, read now.
SystemFacts currentSystemFacts();

struct Mail {
    QString recipient;
    QString subject;
    QString body;  // line feeds between lines
};
// The localised bug-report mail (current language) over `facts`.
Mail bugReportMail(const SystemFacts& facts);
// The same over the facts of the running program.
Mail bugReportMail();

// The longest mail link handed to the desktop: mail programs and the
// programs between them and us cut or refuse longer ones.
inline constexpr int kMaxMailURLLength = 8000;

// The "mailto:" link of `mail`: the subject and body percent-encoded
// (everything but letters, digits and "-._~"), the body's line breaks as
// CRLF ("%0D%0A"), the subject's as blanks (it is one header line). A body
// that would make the link longer than `maxLength` is cut after its last
// whole line that fits (within the line when that would drop more than 200
// characters of it) and ends with a note that it was cut; the subject
// likewise past a quarter of `maxLength`. A recipient that makes no address
// gives an invalid link.
QUrl mailURL(const Mail& mail, int maxLength = kMaxMailURLLength);

// How many characters `text` takes in a mail link's body (its encoding as
// mailURL makes it). For texts without carriage returns lengths add up: two
// texts one after the other take the sum of theirs.
qsizetype encodedMailLength(const QString& text);
// `text` whole when its encoding takes at most `budget` characters, else cut
// as mailURL cuts a body and followed by `note` (with its own separating line
// breaks), so that the whole takes at most `budget`; empty when not even the
// note fits.
QString fitMailText(const QString& text, qsizetype budget, const QString& note);

// What the user reads when no mail program opened the report, with the way
// out: the address to write to.
QString bugReportFailureMessage();

// Called with bugReportFailureMessage() when the report could not be opened.
using FailureHandler = std::function<void(const QString& message)>;

// Composes the bug-report mail and hands its link to the desktop's mail
// program (xdg-open; the desktop's URL handler when xdg-open is not
// installed). Call on the main thread; returns at once. Nothing is sent
// without the user.
//
// Returns false when nothing could be opened at once (an invalid link, no
// opener, an opener that would not start); `onFailure` has then been called.
// Returns true when the opener runs; should it end in failure (xdg-open finds
// no mail program: a non-zero exit), `onFailure` is called later, on the main
// thread. `onOpened` is called once the desktop took the link. Neither is
// called once `context` (when given) is gone.
bool composeBugReport(QObject* context = nullptr, FailureHandler onFailure = {}, std::function<void()> onOpened = {});

// The opening step alone, for any link handed to the desktop's handler: the
// same returns; `done` is called once (unless `context` is gone), with true
// when the desktop took the link, false when it did not.
bool openWithDesktop(const QUrl& url, QObject* context, std::function<void(bool opened)> done);

}  // namespace AppInfo
