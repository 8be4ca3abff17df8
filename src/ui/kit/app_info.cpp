/*
 * Reads facts about the machine, the build and the user's settings, turns them into display text,
 * and composes a bug-report mail that goes to the desktop as a link. The machine readers build
 * their paths below a given root and fall back from one source to the next until one answers; the
 * overloads without arguments pass the running system's values. For a report, the facts are
 * collected into a plain struct, formatted into a mail, encoded and cut to a length limit, and
 * handed to xdg-open. The encoding and cutting helpers also serve callers that have to fit their
 * own text into such a link. The outcome of opening comes back through a callback, which may run
 * before the opening call returns or later from the event loop.
 */
#include "ui/kit/app_info.h"
#include "platform/settings_keys.h"

#include "base/engine_types.h"
#include "base/info_settings.h"
#include "core/l10n.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"
#include "ui/kit/app_build_settings.h"

#include <QDesktopServices>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringView>
#include <QSysInfo>

#include <unistd.h>

namespace AppInfo {

namespace {

// Both a text to show and a marker: versionDisplay compares the build with it to leave an unknown
// build out, so the two uses have to stay the same string.
const QString kUnknown = QStringLiteral("Unknown");

QString orUnknown(const char* value) {
    const QString text = QString::fromUtf8(value).trimmed();
    return text.isEmpty() ? kUnknown : text;
}

// An empty root counts as "/", and the slash is added only where it is lacking: "/tmp/fix" and
// "proc/meminfo" give "/tmp/fix/proc/meminfo". The relative part is given without a leading slash.
QString joinPath(const QString& root, const char* relative) {
    QString path = root.isEmpty() ? QStringLiteral("/") : root;
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    return path + QLatin1String(relative);
}

// A small file of the kernel or the firmware as text: NULs (device-tree
// strings end with one) and surrounding blanks removed. None when unreadable.
std::optional<QString> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Reads up to a fixed bound instead of asking for the size, because files under /proc commonly
    // report a size of 0. An empty file gives an empty string, not none, so callers that need a
    // text test for both.
    QByteArray bytes = file.read(64 * 1024);
    bytes.replace('\0', ' ');
    return QString::fromUtf8(bytes).trimmed();
}

// The placeholders firmware vendors leave in the DMI strings of boards they
// did not fill in.
bool isPlaceholder(const QString& value) {
    // The entries are lower case because the value is lowered before the comparison. The whole
    // value has to match, so a real name that merely contains "none" or "oem" is kept.
    static const QStringList placeholders = {
        QStringLiteral("to be filled by o.e.m."),
        QStringLiteral("to be filled by oem"),
        QStringLiteral("system product name"),
        QStringLiteral("system manufacturer"),
        QStringLiteral("system version"),
        QStringLiteral("default string"),
        QStringLiteral("not applicable"),
        QStringLiteral("not specified"),
        QStringLiteral("none"),
        QStringLiteral("o.e.m."),
        QStringLiteral("oem"),
        QStringLiteral("type1productconfigid"),
        QStringLiteral("undefined"),
        QStringLiteral("unknown"),
        QStringLiteral("product name"),
        QStringLiteral("product version"),
        QStringLiteral("invalid"),
        QStringLiteral("x.x"),
    };
    const QString lowered = value.trimmed().toLower();
    if (lowered.isEmpty()) return true;
    if (placeholders.contains(lowered)) return true;
    // Bare revision numbers ("0", "1.0") say nothing about the model.
    for (const QChar c : lowered)
        if (!c.isDigit() && c != QLatin1Char('.')) return false;
    // Reached when every character was a digit or a dot: "1.0" is rejected here, while "V1.0" has
    // already left the loop as a real value at its "V".
    return true;
}

// An unreadable field and a placeholder both come back as none, so hardwareModel has a single case
// to test. Runs of blanks inside a kept value shrink to one.
std::optional<QString> dmiField(const QString& root, const char* field) {
    const QString path = joinPath(root, "sys/class/dmi/id/") + QLatin1String(field);
    const std::optional<QString> value = readSmallFile(path);
    if (!value || isPlaceholder(*value)) return std::nullopt;
    return value->simplified();
}

// The value of one line "KEY=value" of os-release, with the shell quoting the
// format allows ("...", '...', backslash escapes inside double quotes).
QString unquoteShellValue(QStringView raw) {
    raw = raw.trimmed();
    if (raw.isEmpty()) return {};
    const QChar quote = raw.front();
    // The size test matters for a value that is one lone quote character: it is its own first and
    // last character and is returned as it stands. A value whose quotes do not match also keeps
    // them.
    if ((quote == QLatin1Char('"') || quote == QLatin1Char('\'')) && raw.size() >= 2 && raw.back() == quote) {
        const QStringView inner = raw.mid(1, raw.size() - 2);
        if (quote == QLatin1Char('\'')) return inner.toString();
        QString value;
        for (qsizetype i = 0; i < inner.size(); ++i) {
            // Steps over the backslash so that the character after it is taken literally: a\"b
            // becomes a"b. A backslash at the very end has nothing to escape and is kept.
            if (inner[i] == QLatin1Char('\\') && i + 1 < inner.size()) ++i;
            value += inner[i];
        }
        return value;
    }
    return raw.toString();
}

std::optional<QVariantMap> readOsRelease(const QString& root) {
    // The first file that opens decides, even if it holds no usable line; the two are not merged.
    for (const char* relative : {"etc/os-release", "usr/lib/os-release"}) {
        QFile file(joinPath(root, relative));
        if (!file.open(QIODevice::ReadOnly)) continue;
        QVariantMap fields;
        const QString text = QString::fromUtf8(file.read(64 * 1024));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) continue;
            const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
            // Skips lines without "=" and lines that start with it, as they have no key.
            if (equals <= 0) continue;
            // Splits at the first "=", so the value may contain more of them. A key that occurs
            // twice keeps its last value.
            fields.insert(trimmed.left(equals).trimmed(), unquoteShellValue(QStringView(trimmed).mid(equals + 1)));
        }
        return fields;
    }
    return std::nullopt;
}

QString onOff(const UserDefaults& defaults, const char* key) {
    return defaults.boolForKey(QLatin1String(key)) ? QStringLiteral("ON") : QStringLiteral("OFF");
}

// A mail field percent-encoded for a "mailto:" link: every line break as
// CRLF, everything but the unreserved characters escaped ("&", "=", "+",
// "#", "?", "%" and blanks included), UTF-8 for the rest.
QByteArray encodeMailField(QString text) {
    // The order of the three replacements matters. CRLF has to shrink to one line feed first, or
    // its carriage return would become a second line break in the next step. "a\r\nb", "a\rb" and
    // "a\nb" all end as "a%0D%0Ab".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return QUrl::toPercentEncoding(text);
}

// The longest part of a line a cut drops to end after a whole line.
constexpr qsizetype kLongestLineDropped = 200;

// `text` cut to encode into at most `budget` characters, with `note` (see
// fitMailText). The cut falls after the last whole line that fits, or,
// within a line that would lose more than kLongestLineDropped characters, at
// the last whole character.
QString cutToFit(const QString& text, qsizetype budget, const QString& note) {
    // The note is left out of this test: a text that fits by itself is returned untouched, even
    // when there would be no room for the note as well.
    if (encodeMailField(text).size() <= budget) return text;
    // Measures the encoded length, not the character count: a line feed takes 6 characters
    // ("%0D%0A") and an accented Latin letter such as "é" also 6 ("%C3%A9").
    const auto fits = [&](qsizetype length) { return encodeMailField(text.left(length) + note).size() <= budget; };
    if (!fits(0)) return {};
    // The longest prefix (in UTF-16 units) that fits with the note: the
    // encoded length grows with the prefix, so a binary search finds it.
    qsizetype low = 0, high = text.size();
    // Throughout the loop a prefix of length low fits and none longer than high does; fits(0)
    // above makes this true at the start. The middle is rounded up so that low moves on each
    // success: with low 3 and high 4, rounding down would test 3 again without end.
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (fits(middle))
            low = middle;
        else
            high = middle - 1;
    }
    qsizetype cut = low;
    // Never between the two halves of a surrogate pair.
    if (cut > 0 && cut < text.size() && text[cut - 1].isHighSurrogate()) --cut;
    // After the last whole line, unless the line cut is a long one of its own.
    if (cut > 0) {
        // With the cut at 500 and the last line feed at 420, 80 units are given up and the text
        // ends after the whole line. With the line feed at 250, giving up 250 would exceed
        // kLongestLineDropped, so the cut stays at 500 inside the line. A line feed at index 0 is
        // ignored, since cutting there would leave nothing.
        const qsizetype lineEnd = text.lastIndexOf(QLatin1Char('\n'), cut - 1);
        if (lineEnd > 0 && cut - lineEnd <= kLongestLineDropped) cut = lineEnd;
    }
    // Trailing line breaks go because the note brings its own separator. Every step after the
    // search only shortens the prefix, so the result still fits the budget.
    QString kept = text.left(cut);
    while (kept.endsWith(QLatin1Char('\n')) || kept.endsWith(QLatin1Char('\r'))) kept.chop(1);
    return kept + note;
}

// `text` encoded into at most `budget` characters: whole when it fits, else
// cut and followed by `note`. Empty when not even the note fits.
QByteArray encodeWithin(const QString& text, qsizetype budget, const QString& note) {
    return encodeMailField(cutToFit(text, budget, note));
}

}  // namespace

QString version() { return orUnknown(MURMELA_BUILD_VERSION); }

QString build() { return orUnknown(MURMELA_BUILD_NUMBER); }

// Unlike version and build, a blank setting stays empty here instead of becoming "Unknown";
// mailURL then finds no "@" and gives an invalid link.
QString supportEmailAddress() { return QString::fromUtf8(MURMELA_SUPPORT_EMAIL).trimmed(); }

const QUrl& reviewURL() {
    static const QUrl url = [] {
        const QUrl made(QString::fromUtf8(MURMELA_REVIEW_URL).trimmed(), QUrl::StrictMode);
        const bool web = made.scheme() == QLatin1String("https") || made.scheme() == QLatin1String("http");
        // Anything but an http or https address with a host collapses to an empty QUrl, so callers
        // can tell from isEmpty() or isValid() that there is no review page.
        return made.isValid() && web && !made.host().isEmpty() ? made : QUrl();
    }();
    return url;
}

QString hardwareModel(const QString& systemRoot) {
    const std::optional<QString> vendor = dmiField(systemRoot, "sys_vendor");
    const std::optional<QString> name = dmiField(systemRoot, "product_name");
    const std::optional<QString> revision = dmiField(systemRoot, "product_version");
    std::optional<QString> model;
    if (name) {
        // Lenovo puts the type number in product_name and the model's name
        // in product_version.
        const bool lenovo = vendor && vendor->contains(QLatin1String("lenovo"), Qt::CaseInsensitive);
        // Both fields are needed for the combined form. If the revision was missing or a
        // placeholder, the product name stands alone for this maker too.
        model = lenovo && revision ? *revision + QStringLiteral(" (") + *name + QLatin1Char(')') : *name;
    } else if (revision) {
        model = revision;
    }
    if (model) {
        // Avoids naming the maker twice: "Acme" with "Book 3" gives "Acme Book 3", and "Acme" with
        // "ACME Book 3" stays "ACME Book 3".
        if (vendor && !model->startsWith(*vendor, Qt::CaseInsensitive)) return *vendor + QLatin1Char(' ') + *model;
        return *model;
    }
    // Boards without DMI (ARM single-board computers) name themselves in the
    // device tree.
    for (const char* relative : {"proc/device-tree/model", "sys/firmware/devicetree/base/model"}) {
        const std::optional<QString> treeModel = readSmallFile(joinPath(systemRoot, relative));
        if (treeModel && !treeModel->isEmpty()) return treeModel->simplified();
    }
    // The maker alone comes after the device tree, because a full model name from there says more.
    if (vendor) return *vendor;
    return kUnknown;
}

QString hardwareModel() { return hardwareModel(QStringLiteral("/")); }

QString operatingSystemName(const QString& systemRoot) {
    QString name;
    if (const std::optional<QVariantMap> fields = readOsRelease(systemRoot)) {
        name = fields->value(QStringLiteral("PRETTY_NAME")).toString().trimmed();
        if (name.isEmpty()) {
            const QString plain = fields->value(QStringLiteral("NAME")).toString().trimmed();
            QString release = fields->value(QStringLiteral("VERSION")).toString().trimmed();
            if (release.isEmpty()) release = fields->value(QStringLiteral("VERSION_ID")).toString().trimmed();
            // The outer trim removes the joining blank when either part is missing. If both are,
            // the name stays empty and becomes "Linux" below.
            name = (plain + QLatin1Char(' ') + release).trimmed();
        }
    }
    if (name.isEmpty()) name = QStringLiteral("Linux");
    const std::optional<QString> kernel = readSmallFile(joinPath(systemRoot, "proc/sys/kernel/osrelease"));
    // The kernel is added to the fallback name as well, as in "Linux, kernel 6.1.0".
    if (kernel && !kernel->isEmpty()) name += QStringLiteral(", kernel ") + *kernel;
    return name;
}

QString operatingSystemName() { return operatingSystemName(QStringLiteral("/")); }

std::optional<quint64> physicalMemoryBytes(const QString& systemRoot) {
    QFile file(joinPath(systemRoot, "proc/meminfo"));
    if (file.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromLatin1(file.read(64 * 1024));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1String("MemTotal:"))) continue;
            // 9 is the length of "MemTotal:". A line "MemTotal:   16318480 kB" leaves the parts
            // "16318480" and "kB", and so 16318480 * 1024 = 16710123520 bytes.
            const QStringList parts = line.mid(9).simplified().split(QLatin1Char(' '));
            bool ok = false;
            const quint64 amount = parts.value(0).toULongLong(&ok);
            // An unreadable number, like an unknown unit below, ends the search without a result,
            // so the sysconf fallback still gets its turn.
            if (!ok) break;
            const QString unit = parts.value(1).toLower();
            // The kernel writes kB, meaning KiB.
            if (unit == QLatin1String("kb")) return amount * 1024;
            if (unit.isEmpty()) return amount;
            break;
        }
    }
    // sysconf answers for the running machine whatever the root is, so a root of fixture files has
    // to end with none rather than with this machine's memory.
    if (systemRoot == QLatin1String("/")) {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        // sysconf returns -1 on failure, which the comparison filters out. Both factors are
        // widened before multiplying, because the product can exceed a 32-bit long.
        if (pages > 0 && pageSize > 0) return quint64(pages) * quint64(pageSize);
    }
    return std::nullopt;
}

std::optional<quint64> physicalMemoryBytes() { return physicalMemoryBytes(QStringLiteral("/")); }

QString memoryDisplay(std::optional<quint64> bytes) {
    if (!bytes) return kUnknown;
    // Integer division drops the fraction: 16710123520 bytes are about 15.56 times 2^30 and show
    // as "15 GB".
    return QString::number(*bytes / 1073741824ull) + QStringLiteral(" GB");
}

QString architectureName(const QString& currentCpu, const QString& buildCpu) {
    const auto named = [](const QString& cpu) {
        if (cpu == QLatin1String("x86_64")) return QStringLiteral("x86-64");
        if (cpu == QLatin1String("i386")) return QStringLiteral("x86");
        if (cpu == QLatin1String("arm64")) return QStringLiteral("ARM64");
        if (cpu == QLatin1String("arm")) return QStringLiteral("ARM");
        if (cpu == QLatin1String("riscv64")) return QStringLiteral("RISC-V 64");
        if (cpu == QLatin1String("power64")) return QStringLiteral("POWER (big-endian)");
        if (cpu == QLatin1String("power64le") || cpu == QLatin1String("ppc64le")) return QStringLiteral("POWER");
        // Only an empty name becomes the localised "unknown" text; a name missing from this table
        // is shown as it came.
        if (cpu.isEmpty()) return L10n::string(QStringLiteral("about.architecture.unknown"));
        return cpu;
    };
    const QString running = named(currentCpu);
    // Compares the raw names, not the display names. An empty build name counts as no information
    // and adds nothing.
    if (!buildCpu.isEmpty() && buildCpu != currentCpu)
        return L10n::string(QStringLiteral("about.architecture.other_build %@ %@"), {running, named(buildCpu)});
    return running;
}

QString architectureName() {
    return architectureName(QSysInfo::currentCpuArchitecture(), QSysInfo::buildCpuArchitecture());
}

std::optional<QString> environmentLabel(const std::optional<QVariantMap>& info) {
    if (isDevelopmentAPIBaseURL(info)) return QStringLiteral("dev");
    return std::nullopt;
}

std::optional<QString> environmentLabel() { return environmentLabel(mainInfoDictionary()); }

QString versionDisplay(const QString& version, const QString& build, const std::optional<QString>& label) {
    // The build shows when it is known, nothing otherwise.
    QStringList details;
    if (!build.isEmpty() && build != kUnknown) details << L10n::string(QStringLiteral("about.build %@"), {build});
    if (label) details << *label;
    QString line = L10n::string(QStringLiteral("about.version %@"), {version});
    // The parentheses appear only when there is something to put in them: an unknown build with
    // the label "dev" leaves "(dev)", and with no label either the line ends after the version.
    if (!details.isEmpty()) line += QStringLiteral(" (") + details.join(QStringLiteral(" · ")) + QLatin1Char(')');
    return line;
}

QString versionDisplay() { return versionDisplay(version(), build(), environmentLabel()); }

QString settingsSummary() {
    const UserDefaults& defaults = UserDefaults::standard();
    // The labels and fixed values of this summary are plain English and do not go through L10n,
    // unlike the headings that bugReportMail puts around it.
    QString summary = QStringLiteral("- Engine: ");
    const std::optional<QString> engine = defaults.stringForKey(SettingsKeys::selectedTranscriptionEngine);
    // Unset and empty both mean the automatic choice. A stored value that engineTypeFromRawValue
    // does not know is printed as stored, so it remains visible in the report.
    if (!engine || engine->isEmpty())
        summary += QStringLiteral("auto (default)");
    else if (const std::optional<EngineType> type = engineTypeFromRawValue(*engine))
        summary += displayName(*type);
    else
        summary += *engine;

    summary += QStringLiteral("\n- ASR model: ");
    const std::optional<QString> whisperModel = defaults.stringForKey(SettingsKeys::selectedWhisperModel);
    // The stored model is reported only while this engine is explicitly selected. Under any other
    // choice, the automatic one included, the line says "n/a" even if a model is stored.
    if (engine && *engine == rawValue(EngineType::whisperKit))
        summary += whisperModel.value_or(QStringLiteral("default"));
    else
        summary += QStringLiteral("n/a");

    summary += QStringLiteral("\n- Rewrite model: ");
    const QString rewriteModel =
        defaults.value(SettingsKeys::selectedMLXModel);
    // Any value other than "gemma4_e4b" is reported as the E2B model.
    summary +=
        rewriteModel == QLatin1String("gemma4_e4b") ? QStringLiteral("Gemma 4 E4B") : QStringLiteral("Gemma 4 E2B");

    summary += QStringLiteral("\n- Dictation language: ") +
               defaults.stringForKey(SettingsKeys::selectedTranscriptionLanguage).value_or(QStringLiteral("auto"));
    summary += QStringLiteral("\n- Auto-correct: ") + onOff(defaults, SettingsKeys::autoCorrectEnabled.name);
    // This key is written out here, while its neighbours come from SettingsKeys, so a renamed key
    // has to be changed on this line too.
    summary += QStringLiteral("\n- Auto-translate: ") + onOff(defaults, "autoTranslateEnabled");
    summary += QStringLiteral("\n- Auto-rewrite: ") + onOff(defaults, SettingsKeys::autoRewriteEnabled.name);
    summary += QStringLiteral("\n- Voice commands: ") + onOff(defaults, SettingsKeys::voiceCommandsEnabled.name);
    const std::optional<QString> context = defaults.stringForKey(SettingsKeys::transcriptionContext);
    summary += QStringLiteral("\n- Custom context: ") +
               (context && !context->isEmpty() ? QStringLiteral("yes") : QStringLiteral("no"));
    summary += QStringLiteral("\n- Debug logging: ") + onOff(defaults, SettingsKeys::debugLoggingEnabled.name);
    return summary;
}

const QList<OpenSourceLicense>& openSourceLicenses() {
    static const QList<OpenSourceLicense> list = [] {
        const auto row = [](const char* name, const char* license, const char* copyright) {
            // The id is new in each run, so nothing that is stored may refer to a row by it. The
            // texts are decoded as UTF-8 because some names carry accented letters.
            return OpenSourceLicense{QUuid::createUuid(), QString::fromUtf8(name), QString::fromUtf8(license),
                                     QString::fromUtf8(copyright), std::nullopt};
        };
        return QList<OpenSourceLicense>{
            // The models the program downloads or ships.
            row("Whisper", "MIT", "OpenAI"),
            row("Distil-Whisper", "MIT", "Hugging Face"),
            row("Parakeet-TDT", "CC-BY-4.0", "NVIDIA Corporation"),
            row("Parakeet-CTC", "CC-BY-4.0", "NVIDIA Corporation"),
            row("Gemma 4", "Apache 2.0", "Google DeepMind"),
            row("OPUS-MT translation models", "Apache 2.0", "Helsinki-NLP, University of Helsinki"),
            row("paraphrase-multilingual-MiniLM-L12-v2", "Apache 2.0", "Sentence Transformers, UKP Lab"),
            row("Silero VAD", "MIT", "Silero Team"),
            row("vad-web (the Silero VAD model file)", "ISC", "The vad-web project"),
            row("PocketSphinx and its US English model", "BSD-2-Clause",
                "Carnegie Mellon University, Alpha Cephei Inc."),
            // The libraries the program links.
            row("Qt 6", "LGPL-3.0", "The Qt Company Ltd."),
            row("QCoro", "MIT", "Daniel Vrátil"),
            row("ONNX Runtime", "MIT", "Microsoft Corporation"),
            row("SentencePiece", "Apache 2.0", "Taku Kudo, Google"),
            row("FFTW", "GPL-2.0-or-later", "Matteo Frigo, Massachusetts Institute of Technology"),
            row("libsoxr", "LGPL-2.1-or-later", "Rob Sykes"),
            row("PulseAudio client library", "LGPL-2.1-or-later", "The PulseAudio developers"),
            row("Xlib, XTest, XInput and Xext", "MIT", "The X.Org Foundation"),
            row("AT-SPI", "LGPL-2.1-or-later", "Novell, Inc., Codethink Ltd. and the GNOME developers"),
            row("ICU", "Unicode-DFS-2016", "Unicode, Inc."),
            row("CLD2", "Apache 2.0", "Google Inc."),
            row("Hunspell", "MPL-1.1 / GPL-2.0 / LGPL-2.1", "László Németh and the Hunspell developers"),
            row("SQLite", "Public domain", "D. Richard Hipp"),
            row("zlib", "Zlib", "Jean-loup Gailly and Mark Adler"),
        };
    }();
    return list;
}

// ---------------------------------------------------------------------------
// The bug report.

SystemFacts currentSystemFacts() {
    SystemFacts facts;
    facts.version = version();
    facts.build = build();
    facts.environmentLabel = environmentLabel();
    facts.operatingSystem = operatingSystemName();
    facts.machine = hardwareModel();
    facts.architecture = architectureName();
    facts.memoryBytes = physicalMemoryBytes();
    facts.locale = QLocale().name();
    facts.settingsSummary = settingsSummary();
    return facts;
}

// Works from the given facts and reads nothing from the machine or the user defaults itself; apart
// from them it uses the support address and the translations.
Mail bugReportMail(const SystemFacts& facts) {
    Mail mail;
    mail.recipient = supportEmailAddress();
    mail.subject = L10n::string(QStringLiteral("bug_report.subject %@"), {facts.version});
    // The order of the body decides what survives a cut. mailURL shortens from the end, so the
    // settings are lost first and the problem description and program version last.
    QString body = L10n::string(QStringLiteral("bug_report.describe_problem")) + QStringLiteral("\n\n---\n\n");
    body += L10n::string(QStringLiteral("bug_report.system_info"));
    // The build is printed even when it is "Unknown", whereas versionDisplay leaves it out.
    body += QStringLiteral("\n- App: Murmela v") + facts.version + QStringLiteral(" (") + facts.build;
    if (facts.environmentLabel) body += QStringLiteral(" · ") + *facts.environmentLabel;
    body += QLatin1Char(')');
    body += QStringLiteral("\n- System: ") + facts.operatingSystem;
    body += QStringLiteral("\n- Machine: ") + facts.machine;
    body += QStringLiteral("\n- Architecture: ") + facts.architecture;
    body += QStringLiteral("\n- Memory: ") + memoryDisplay(facts.memoryBytes);
    body += QStringLiteral("\n- Locale: ") + facts.locale + QStringLiteral("\n\n");
    body += L10n::string(QStringLiteral("bug_report.settings_header")) + QLatin1Char('\n') + facts.settingsSummary;
    mail.body = body;
    return mail;
}

Mail bugReportMail() { return bugReportMail(currentSystemFacts()); }

QUrl mailURL(const Mail& mail, int maxLength) {
    const QString note = QStringLiteral("\n\n") + L10n::string(QStringLiteral("bug_report.cut_note"));
    // "@" is exempted from the encoding so that the address stays readable as an address in the
    // link.
    QByteArray text = "mailto:" + QUrl::toPercentEncoding(mail.recipient.trimmed(), "@") + "?subject=";
    // A subject is one header line: its line breaks become blanks.
    QString subject = mail.subject;
    subject.replace(QRegularExpression(QStringLiteral("[\r\n]+")), QStringLiteral(" "));
    // The subject is encoded first with a fixed share, 2000 characters at the default limit of
    // 8000, so that a very long one cannot use up the room for the body.
    text += encodeWithin(subject, maxLength / 4, QStringLiteral(" …"));
    text += "&body=";
    // The body gets whatever the address, the subject and the field names have left: after 300
    // characters, 7700 of 8000 remain. The lower bound of 0 keeps the budget from going negative
    // when those parts alone exceed the limit.
    text += encodeWithin(mail.body, qMax<qsizetype>(0, maxLength - text.size()), note);
    const QString recipient = mail.recipient.trimmed();
    // Asks for an "@" with something on both sides of it. The invalid link returned otherwise
    // makes openWithDesktop report a failure before it starts a program.
    if (!recipient.contains(QLatin1Char('@')) || recipient.startsWith(QLatin1Char('@')) ||
        recipient.endsWith(QLatin1Char('@')))
        return QUrl();
    // The text is already percent-encoded and is parsed as such, so that its escapes are not
    // encoded a second time.
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

qsizetype encodedMailLength(const QString& text) { return encodeMailField(text).size(); }

QString fitMailText(const QString& text, qsizetype budget, const QString& note) {
    return cutToFit(text, budget, note);
}

QString bugReportFailureMessage() {
    return L10n::string(QStringLiteral("bug_report.open_failed %@"), {supportEmailAddress()});
}

bool openWithDesktop(const QUrl& url, QObject* context, std::function<void(bool opened)> done) {
    const SystemLogger logger(QStringLiteral("AppInfo"));
    // Remembered separately because a null guard alone is ambiguous: it means either that no
    // context was given, in which case the callback still runs, or that the context has since been
    // destroyed, in which case it must not.
    const bool hasContext = context != nullptr;
    const QPointer<QObject> guard(context);
    // Captures by value, since the copies held by the process handlers are used after this
    // function has returned.
    const auto tell = [done, hasContext, guard](bool opened) {
        if (done && (!hasContext || guard)) done(opened);
    };
    if (!url.isValid()) {
        logger.error(QStringLiteral("Not opened: the link is not valid"));
        tell(false);
        return false;
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // No xdg-open: the desktop's own handler (a portal, the desktop's
        // opener), which can only say whether it started.
        if (QDesktopServices::openUrl(url)) {
            tell(true);
            return true;
        }
        logger.error(QStringLiteral("Not opened: xdg-open is not installed and the desktop has no handler for ") +
                     url.scheme() + QStringLiteral(" links"));
        tell(false);
        return false;
    }
    // xdg-open itself, so that its exit status tells whether a program took
    // the link. It has no parent: a mail program that xdg-open keeps in the
    // foreground must outlive this program's exit rather than be killed with
    // the process object.
    auto* process = new QProcess();
    process->setProgram(opener);
    // The fully encoded form keeps escapes such as "%26" and "%0D%0A" intact; decoded, an "&" in
    // the body would start a new field. The link travels as one argument, with no shell to split
    // or interpret it.
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    // Output of the opener goes straight to this program's own output and error streams, so none
    // of it collects in the process object.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    QObject::connect(process, &QProcess::finished, process,
                     [process, tell, logger](int exitCode, QProcess::ExitStatus status) {
                         // A crash counts as a failure whatever the exit code says, hence the test
                         // of both values.
                         const bool opened = status == QProcess::NormalExit && exitCode == 0;
                         if (!opened)
                             logger.error(QStringLiteral("Not opened: xdg-open ended with status %1").arg(exitCode));
                         tell(opened);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, tell, logger](QProcess::ProcessError error) {
        // Other errors, such as a crash, are still followed by finished, which reports the result
        // and frees the object; handling them here would call the callback twice. A failed start
        // has no finished signal, so it is settled here.
        if (error != QProcess::FailedToStart) return;
        logger.error(QStringLiteral("Not opened: xdg-open could not be started: ") + process->errorString());
        tell(false);
        // Deferred deletion is required: the object is still emitting this signal, and its error()
        // may be read again after start() returns.
        process->deleteLater();
    });
    process->start();
    // A start that failed has reported itself through errorOccurred already.
    return process->error() != QProcess::FailedToStart;
}

bool composeBugReport(QObject* context, FailureHandler onFailure, std::function<void()> onOpened) {
    const QUrl url = mailURL(bugReportMail());
    // One callback feeds both handlers, so a report leads to at most one of them. Either may be
    // empty and is then skipped.
    return openWithDesktop(url, context, [onFailure, onOpened](bool opened) {
        if (opened && onOpened) onOpened();
        if (!opened && onFailure) onFailure(bugReportFailureMessage());
    });
}

}  // namespace AppInfo
