// The application information: the machine facts read from fixture folders
// laid out like the system's (DMI, device tree, os-release, meminfo), the
// settings summary over the real settings file, the bug-report mail link
// (its encoding, its cap) and its opening through made-up xdg-open programs
// first on PATH.

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_programs.h"
#include "support/test_support.h"
#include "ui/kit/app_info.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSet>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The process-wide settings store that the settings summary reads, so a value written by one test
// stays there for the next until something resets it.
UserDefaults& defaults() { return UserDefaults::standard(); }

// A system root in a temporary folder: each entry is a path below the root
// and the bytes of its file.
class SystemRoot {
public:
    // Builds the tree on disk, creating each file's parent folders first because writing a file
    // does not create them. The checks are EXPECT rather than ASSERT, since a constructor cannot
    // hold the return that ASSERT makes. The folder goes away with this object, so it has to
    // outlive the AppInfo call that reads from path().
    explicit SystemRoot(const std::map<std::string, QByteArray>& files) {
        EXPECT_TRUE(dir_.isValid());
        for (const auto& [relative, bytes] : files) {
            const QString path = dir_.filePath(QString::fromStdString(relative));
            QDir().mkpath(QFileInfo(path).path());
            EXPECT_TRUE(writeFileBytes(path, bytes)) << relative;
        }
    }
    QString path() const { return dir_.path(); }
    void makeFolder(const QString& relative) { QDir().mkpath(dir_.filePath(relative)); }

private:
    QTemporaryDir dir_;
};

// These paths have no leading slash because they are joined below the temporary root, and
// QTemporaryDir::filePath accepts only relative names.
const char* const kVendor = "sys/class/dmi/id/sys_vendor";
const char* const kName = "sys/class/dmi/id/product_name";
const char* const kRevision = "sys/class/dmi/id/product_version";

// Each case is a small firmware tree and the one line expected from it. Vendor and product are
// joined, but a product that already starts with its vendor is not prefixed again: "QEMU" with
// "QEMU Standard PC ..." stays as it is. For Lenovo the version is the readable model and the
// product name moves into parentheses, while HP's "SBKPF" is dropped.
TEST(MachineFacts, ModelComesFromTheFirmwareWithoutItsPlaceholders) {
    struct Case {
        const char* what;
        std::map<std::string, QByteArray> files;
        const char* expected;
    };
    // The device-tree strings end in a NUL byte, which the expected names lack. Their length is
    // given explicitly because a QByteArray made from a bare C string would stop before that byte:
    // 30 characters of "Raspberry Pi 4 Model B Rev 1.4" plus the NUL make 31.
    const std::vector<Case> cases = {
        {"vendor and product",
         {{kVendor, "Dell Inc.\n"}, {kName, "XPS 13 9310\n"}, {kRevision, "\n"}},
         "Dell Inc. XPS 13 9310"},
        {"a product that names its vendor",
         {{kVendor, "QEMU\n"}, {kName, "QEMU Standard PC (Q35 + ICH9, 2009)\n"}},
         "QEMU Standard PC (Q35 + ICH9, 2009)"},
        {"Lenovo's model in the version, the type number in the name",
         {{kVendor, "LENOVO\n"}, {kName, "20XW0026GE\n"}, {kRevision, "ThinkPad X1 Carbon Gen 9\n"}},
         "LENOVO ThinkPad X1 Carbon Gen 9 (20XW0026GE)"},
        {"another vendor's revision is left out",
         {{kVendor, "HP\n"}, {kName, "HP EliteBook 840 G8 Notebook PC\n"}, {kRevision, "SBKPF\n"}},
         "HP EliteBook 840 G8 Notebook PC"},
        {"placeholders everywhere",
         {{kVendor, "To Be Filled By O.E.M.\n"}, {kName, "To Be Filled By O.E.M.\n"}, {kRevision, "1.0\n"}},
         "Unknown"},
        {"a placeholder product keeps the vendor",
         {{kVendor, "ASUS\n"}, {kName, "System Product Name\n"}, {kRevision, "System Version\n"}},
         "ASUS"},
        {"a board without firmware tables names itself in the device tree",
         {{"proc/device-tree/model", QByteArray("Raspberry Pi 4 Model B Rev 1.4\0", 31)}},
         "Raspberry Pi 4 Model B Rev 1.4"},
        {"the device tree under /sys",
         {{"sys/firmware/devicetree/base/model", QByteArray("Pine64 PinePhone\0", 17)}},
         "Pine64 PinePhone"},
        {"DMI wins over the device tree",
         {{kVendor, "Framework\n"}, {kName, "Laptop (12th Gen Intel Core)\n"}, {"proc/device-tree/model", "board"}},
         "Framework Laptop (12th Gen Intel Core)"},
        {"nothing to read", {}, "Unknown"},
    };
    for (const Case& c : cases) {
        SystemRoot root(c.files);
        EXPECT_EQ(AppInfo::hardwareModel(root.path()), QString::fromUtf8(c.expected)) << c.what;
    }
}

TEST(MachineFacts, AnUnreadableFirmwareFileCountsAsMissing) {
    // Only the vendor gets a real file, so the expected model is the vendor alone, the same result
    // as for a product that holds a placeholder.
    SystemRoot root(std::map<std::string, QByteArray>{{kVendor, "Dell Inc.\n"}});
    // A folder where the product's file should be: it cannot be read as one.
    root.makeFolder(QString::fromLatin1(kName));
    EXPECT_EQ(AppInfo::hardwareModel(root.path()), QStringLiteral("Dell Inc."));
}

TEST(MachineFacts, SystemNameComesFromOsReleaseAndTheKernel) {
    const char* const kKernel = "proc/sys/kernel/osrelease";
    struct Case {
        const char* what;
        std::map<std::string, QByteArray> files;
        const char* expected;
    };
    // The cases run down the fallbacks: PRETTY_NAME, then NAME with VERSION, then NAME with
    // VERSION_ID, then plain "Linux". The kernel is appended only where its file exists, with or
    // without a closing line feed. In the escape case the file holds \"hi\" and \$HOME; the
    // backslashes go away and $HOME stays as literal text, not expanded.
    const std::vector<Case> cases = {
        {"the pretty name, quoted, and the kernel",
         {{"etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"},
          {kKernel, "6.1.0-18-amd64\n"}},
         "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"},
        {"name and version without a pretty name",
         {{"etc/os-release", "NAME=Fedora\nVERSION=\"40 (Workstation Edition)\"\n"}},
         "Fedora 40 (Workstation Edition)"},
        {"name and version number",
         {{"etc/os-release", "NAME='Arch Linux'\nVERSION_ID=rolling\n"}},
         "Arch Linux rolling"},
        {"escapes inside double quotes, comments and blank lines",
         {{"etc/os-release", "# the system\n\nPRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n"}},
         "Say \"hi\" $HOME"},
        {"the vendor's copy when /etc has none",
         {{"usr/lib/os-release", "PRETTY_NAME=\"openSUSE Tumbleweed\"\n"}, {kKernel, "6.9.1-1-default"}},
         "openSUSE Tumbleweed, kernel 6.9.1-1-default"},
        {"/etc wins over the vendor's copy",
         {{"etc/os-release", "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\n"}, {"usr/lib/os-release", "PRETTY_NAME=Other\n"}},
         "Ubuntu 24.04 LTS"},
        {"no os-release", {{kKernel, "6.1.0\n"}}, "Linux, kernel 6.1.0"},
        {"nothing at all", {}, "Linux"},
    };
    for (const Case& c : cases) {
        SystemRoot root(c.files);
        EXPECT_EQ(AppInfo::operatingSystemName(root.path()), QString::fromUtf8(c.expected)) << c.what;
    }
}

TEST(MachineFacts, MemoryIsReadFromMeminfoInWholeGigabytes) {
    struct Case {
        const char* what;
        std::map<std::string, QByteArray> files;
        // An empty optional means that the size could not be read. It is kept apart from a small
        // but known size, which shows as "0 GB" and not as "Unknown".
        std::optional<quint64> bytes;
        const char* shown;
    };
    // The kB of meminfo count 1024 bytes each: 16777216 kB * 1024 = 17179869184 bytes, which is 16
    // * 1073741824. 8912896 kB is 8.5 times 1048576 kB and shows as 8 GB, so the division rounds
    // down, and 524288 kB is half a GiB and shows as 0. The second case also puts MemTotal on a
    // later line, so the line has to be found by its name.
    const std::vector<Case> cases = {
        {"16 GiB",
         {{"proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1234 kB\n"}},
         16ull * 1073741824ull,
         "16 GB"},
        {"8.5 GiB drops the fraction",
         {{"proc/meminfo", "MemFree: 1 kB\nMemTotal: 8912896 kB\n"}},
         8912896ull * 1024ull,
         "8 GB"},
        {"less than one GiB", {{"proc/meminfo", "MemTotal: 524288 kB\n"}}, 524288ull * 1024ull, "0 GB"},
        {"no MemTotal line", {{"proc/meminfo", "MemFree: 1 kB\n"}}, std::nullopt, "Unknown"},
        {"a MemTotal that is not a number", {{"proc/meminfo", "MemTotal: lots kB\n"}}, std::nullopt, "Unknown"},
        {"no meminfo", {}, std::nullopt, "Unknown"},
    };
    for (const Case& c : cases) {
        SystemRoot root(c.files);
        const std::optional<quint64> bytes = AppInfo::physicalMemoryBytes(root.path());
        // The byte count and its display are checked separately, so a failure tells a parsing
        // error from a formatting one.
        EXPECT_EQ(bytes, c.bytes) << c.what;
        EXPECT_EQ(AppInfo::memoryDisplay(bytes), QString::fromUtf8(c.shown)) << c.what;
    }
}

TEST(MachineFacts, TheRunningSystemAnswersEveryFact) {
    // This machine's own files: whatever they hold, each fact is there.
    const std::optional<quint64> memory = AppInfo::physicalMemoryBytes();
    // This has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(*memory, 0u);
    // On a machine without readable firmware tables the model falls back to "Unknown", so this
    // check holds there too.
    EXPECT_FALSE(AppInfo::hardwareModel().isEmpty());
    EXPECT_TRUE(AppInfo::operatingSystemName().contains(QStringLiteral(", kernel ")));
    EXPECT_NE(AppInfo::architectureName(), QStringLiteral("Unknown"));
}

TEST(MachineFacts, ArchitectureNamesAndAForeignBuild) {
    struct Case {
        const char* current;
        const char* build;
        const char* expected;
    };
    // When processor and build agree, one name is shown; when they differ, the build is named in
    // parentheses, so "x86_64" running "i386" gives "x86-64 (running the x86 build)". A name
    // without a display form, such as "mips64", passes through unchanged, and just the empty name
    // becomes "Unknown".
    const std::vector<Case> cases = {
        {"x86_64", "x86_64", "x86-64"},
        {"arm64", "arm64", "ARM64"},
        {"riscv64", "riscv64", "RISC-V 64"},
        {"x86_64", "i386", "x86-64 (running the x86 build)"},
        {"arm64", "x86_64", "ARM64 (running the x86-64 build)"},
        {"mips64", "mips64", "mips64"},
        {"", "", "Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppInfo::architectureName(QString::fromLatin1(c.current), QString::fromLatin1(c.build)),
                  QString::fromLatin1(c.expected))
            << c.current << " / " << c.build;
}

TEST(ProgramFacts, VersionLineAndEnvironmentLabel) {
    struct Case {
        const char* what;
        // No value stands for a missing information file, which is a different input from a map
        // that lacks the base-URL key. Neither gives a label.
        std::optional<QVariantMap> info;
        std::optional<QString> label;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a local server in capitals",
         QVariantMap{{QStringLiteral("MurmelaAPIBaseURL"), QStringLiteral("http://LOCALHOST:8080")}},
         QStringLiteral("dev"), "Version 1.4 (Build 212 · dev)"},
        {"a tunnel", QVariantMap{{QStringLiteral("MurmelaAPIBaseURL"), QStringLiteral("https://abc.ngrok.io")}},
         QStringLiteral("dev"), "Version 1.4 (Build 212 · dev)"},
        {"the production service",
         QVariantMap{{QStringLiteral("MurmelaAPIBaseURL"), QStringLiteral("https://api.murmela.app")}}, std::nullopt,
         "Version 1.4 (Build 212)"},
        {"no base-URL key", QVariantMap{{QStringLiteral("SUFeedURL"), QString()}}, std::nullopt,
         "Version 1.4 (Build 212)"},
        {"no information file", std::nullopt, std::nullopt, "Version 1.4 (Build 212)"},
    };
    for (const Case& c : cases) {
        // The label computed here is fed into the version line below, so each case covers the
        // whole path from base URL to displayed text. The capitals in LOCALHOST make sure that the
        // host is compared without regard to case.
        const std::optional<QString> label = AppInfo::environmentLabel(c.info);
        EXPECT_EQ(label, c.label) << c.what;
        EXPECT_EQ(AppInfo::versionDisplay(QStringLiteral("1.4"), QStringLiteral("212"), label),
                  QString::fromUtf8(c.line))
            << c.what;
    }
    // A build without a number shows the version alone, never "Build Unknown".
    EXPECT_EQ(AppInfo::versionDisplay(QStringLiteral("0.1.0"), QStringLiteral("Unknown"), std::nullopt),
              QStringLiteral("Version 0.1.0"));
    // An empty build counts like "Unknown". The label then has the parentheses to itself, with
    // neither the word "Build" nor the middle dot.
    EXPECT_EQ(AppInfo::versionDisplay(QStringLiteral("0.1.0"), QString(), QStringLiteral("dev")),
              QStringLiteral("Version 0.1.0 (dev)"));
    // The build's own line is made of its own version and build.
    EXPECT_EQ(AppInfo::versionDisplay(),
              AppInfo::versionDisplay(AppInfo::version(), AppInfo::build(), AppInfo::environmentLabel()));
    EXPECT_FALSE(AppInfo::version().isEmpty());
    EXPECT_FALSE(AppInfo::build().isEmpty());
}

TEST(ProgramFacts, SettingsSummaryFollowsTheStoredSettings) {
    struct Case {
        const char* what;
        QVariantMap stored;
        // Registered values are defaults that apply where nothing is stored. The "registered
        // default" case stores nothing, so its ON can come from nowhere else.
        QVariantMap registered;
        QStringList lines;  // lines the summary must hold
    };
    // An unknown engine is shown by its stored name, while an unknown rewrite model shows as Gemma
    // 4 E2B. The stored Whisper model counts only while Whisper is the engine: "small" appears
    // with "whisperkit", but with "fluidaudio" the line reads "n/a". Empty strings for the engine
    // and the context behave as if nothing were stored.
    const std::vector<Case> cases = {
        {"nothing stored",
         {},
         {},
         {"- Engine: auto (default)", "- ASR model: n/a", "- Rewrite model: Gemma 4 E2B", "- Dictation language: auto",
          "- Auto-correct: OFF", "- Auto-translate: OFF", "- Auto-rewrite: OFF", "- Voice commands: OFF",
          "- Custom context: no", "- Debug logging: OFF"}},
        {"Whisper without a model",
         {{"selectedTranscriptionEngine", "whisperkit"}},
         {},
         {"- Engine: Whisper", "- ASR model: default"}},
        {"Whisper with its model",
         {{"selectedTranscriptionEngine", "whisperkit"}, {"selectedWhisperModel", "small"}},
         {},
         {"- Engine: Whisper", "- ASR model: small"}},
        {"Parakeet with a Whisper model stored",
         {{"selectedTranscriptionEngine", "fluidaudio"}, {"selectedWhisperModel", "small"}},
         {},
         {"- Engine: Parakeet", "- ASR model: n/a"}},
        {"the on-device engine by this system's name",
         {{"selectedTranscriptionEngine", "apple_speech_analyzer"}},
         {},
         {"- Engine: On-device speech (PocketSphinx)"}},
        {"an engine this build does not know", {{"selectedTranscriptionEngine", "mystery"}}, {}, {"- Engine: mystery"}},
        {"an empty engine", {{"selectedTranscriptionEngine", ""}}, {}, {"- Engine: auto (default)"}},
        {"the larger Gemma", {{"selectedMLXModel", "gemma4_e4b"}}, {}, {"- Rewrite model: Gemma 4 E4B"}},
        {"another rewrite model", {{"selectedMLXModel", "other"}}, {}, {"- Rewrite model: Gemma 4 E2B"}},
        {"a dictation language", {{"selectedTranscriptionLanguage", "fr"}}, {}, {"- Dictation language: fr"}},
        {"switches on",
         {{"autoCorrectEnabled", true},
          {"autoTranslateEnabled", true},
          {"autoRewriteEnabled", true},
          {"voiceCommandsEnabled", true},
          {"debugLoggingEnabled", true}},
         {},
         {"- Auto-correct: ON", "- Auto-translate: ON", "- Auto-rewrite: ON", "- Voice commands: ON",
          "- Debug logging: ON"}},
        {"a registered default counts", {}, {{"voiceCommandsEnabled", true}}, {"- Voice commands: ON"}},
        {"an empty context", {{"transcriptionContext", ""}}, {}, {"- Custom context: no"}},
        {"a context", {{"transcriptionContext", "Kubernetes, Dr. Ngozi Okafor"}}, {}, {"- Custom context: yes"}},
    };
    for (const Case& c : cases) {
        // The cases share one settings store, so it has to be emptied first. Otherwise the engine
        // stored by one case would still be there for a later case that expects "auto (default)".
        TestEnvironment::resetSettingsAndModelCache();
        for (auto it = c.stored.constBegin(); it != c.stored.constEnd(); ++it)
            defaults().setValue(it.key(), it.value());
        defaults().registerDefaults(c.registered);
        const QString summary = AppInfo::settingsSummary();
        const QStringList lines = summary.split(QLatin1Char('\n'));
        // Most cases list just the lines they change, so the count is what catches a dropped or
        // added line in them. The first case spells out the full ten.
        EXPECT_EQ(lines.size(), 10) << c.what;
        EXPECT_FALSE(summary.endsWith(QLatin1Char('\n'))) << c.what;
        // A whole line has to match, not a part of one: "- Engine: Whisper" would not be satisfied
        // by a line that goes on after that word.
        for (const QString& line : c.lines) EXPECT_TRUE(lines.contains(line)) << c.what << ": " << line.toStdString();
        // The context's words never leave the settings.
        EXPECT_FALSE(summary.contains(QStringLiteral("Okafor"))) << c.what;
    }
}

TEST(ProgramFacts, CreditsAndReviewPageAreBuiltOnce) {
    const QList<AppInfo::OpenSourceLicense>& list = AppInfo::openSourceLicenses();
    // Comparing addresses, not contents, shows that both calls return the same object. A list
    // rebuilt on each call could have equal rows and would still fail here.
    EXPECT_EQ(&list, &AppInfo::openSourceLicenses());
    ASSERT_FALSE(list.isEmpty());
    QSet<QUuid> ids;
    QSet<QString> names;
    for (const AppInfo::OpenSourceLicense& row : list) {
        EXPECT_FALSE(row.id.isNull());
        ids.insert(row.id);
        names.insert(row.name);
        EXPECT_FALSE(row.license.isEmpty()) << row.name.toStdString();
        EXPECT_FALSE(row.copyright.isEmpty()) << row.name.toStdString();
        EXPECT_FALSE(row.url.has_value()) << row.name.toStdString();
    }
    // A set drops duplicates, so equal sizes mean that no two rows share an id.
    EXPECT_EQ(ids.size(), list.size());
    // The ids stay those of the first build.
    EXPECT_EQ(AppInfo::openSourceLicenses().front().id, list.front().id);
    // The models and runtimes the program runs on are credited.
    for (const char* name :
         {"Whisper", "Parakeet-TDT", "Gemma 4", "Silero VAD", "ONNX Runtime", "Qt 6", "SentencePiece"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name;

    const QUrl& review = AppInfo::reviewURL();
    EXPECT_EQ(&review, &AppInfo::reviewURL());
    EXPECT_TRUE(review.isValid());
    EXPECT_EQ(review.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(review.host().isEmpty());
}

// ---------------------------------------------------------------------------
// The mail.

AppInfo::SystemFacts sampleFacts() {
    // Fixed facts replace those of the running machine, so the expected mail can be written out
    // word for word. The memory is exactly 16 GiB, which the mail shows as "16 GB".
    AppInfo::SystemFacts facts;
    facts.version = QStringLiteral("1.4");
    facts.build = QStringLiteral("212");
    facts.environmentLabel = QStringLiteral("dev");
    facts.operatingSystem = QStringLiteral("Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64");
    facts.machine = QStringLiteral("LENOVO ThinkPad X1 Carbon Gen 9 (20XW0026GE)");
    facts.architecture = QStringLiteral("x86-64");
    facts.memoryBytes = 16ull * 1073741824ull;
    facts.locale = QStringLiteral("fr_BE");
    facts.settingsSummary = QStringLiteral("- Engine: Parakeet\n- ASR model: n/a");
    return facts;
}

QString queryValue(const QUrl& url, const QString& key) {
    // Full decoding turns escapes such as %26 and %25 back into their characters, so the result
    // can be compared with the text that went into the mail. QUrlQuery leaves a plus sign as a
    // plus and does not read it as a blank.
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

// The body as the link carries it, its CRLF line breaks read back as line feeds.
QString decodedBody(const QUrl& url) {
    QString body = queryValue(url, QStringLiteral("body"));
    return body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

// Every line break of the encoded link is a CRLF pair.
bool onlyCrlfBreaks(const QByteArray& encoded) {
    // Looks for each escaped line feed and requires an escaped carriage return in the three bytes
    // before it. In "a%0D%0Ab" the line feed is found at 4 and bytes 1 to 3 are "%0D", so it
    // passes; in "a%0Ab" it is found at 1, where no room is left for one, so it fails. Stepping by
    // 3 moves past the escape just checked. Raw line breaks are refused at the end.
    for (qsizetype at = encoded.indexOf("%0A"); at >= 0; at = encoded.indexOf("%0A", at + 3))
        if (at < 3 || encoded.mid(at - 3, 3) != "%0D") return false;
    return !encoded.contains('\n') && !encoded.contains('\r');
}

TEST(BugReportMail, LinkHoldsRecipientSubjectAndEveryFactInEachLanguage) {
    struct Case {
        const char* language;
        const char* subjectWord;
    };
    for (const Case& c : std::vector<Case>{{"en", "bug report"}, {"fr", "bogue"}}) {
        // The language has to be set before the mail is built and before the expected texts are
        // looked up, since both take their wording from the current language.
        L10n::setLanguage(QString::fromLatin1(c.language));
        const AppInfo::Mail mail = AppInfo::bugReportMail(sampleFacts());
        const QUrl url = AppInfo::mailURL(mail);
        ASSERT_TRUE(url.isValid()) << c.language;
        EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
        EXPECT_EQ(url.path(), AppInfo::supportEmailAddress());
        EXPECT_EQ(mail.recipient, AppInfo::supportEmailAddress());
        const QString subject = queryValue(url, QStringLiteral("subject"));
        EXPECT_EQ(subject, L10n::string(QStringLiteral("bug_report.subject %@"), {QStringLiteral("1.4")}));
        EXPECT_TRUE(subject.contains(QStringLiteral("1.4"))) << c.language;
        // The comparison with L10n above would also pass if both sides fell back to the same wrong
        // text. A word written out here shows that the subject really is in this language.
        EXPECT_TRUE(subject.contains(QString::fromUtf8(c.subjectWord))) << subject.toStdString();

        const QString body = decodedBody(url);
        EXPECT_EQ(body, mail.body) << c.language;
        // Only the introduction and the two headings come from the translations. The labels of the
        // facts, such as "- Machine:", are spelt out here because they stay English in the French
        // mail too.
        const QString expected = L10n::string(QStringLiteral("bug_report.describe_problem")) +
                                 QStringLiteral("\n\n---\n\n") +
                                 L10n::string(QStringLiteral("bug_report.system_info")) +
                                 QStringLiteral(
                                     "\n- App: Murmela v1.4 (212 · dev)"
                                     "\n- System: Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"
                                     "\n- Machine: LENOVO ThinkPad X1 Carbon Gen 9 (20XW0026GE)"
                                     "\n- Architecture: x86-64"
                                     "\n- Memory: 16 GB"
                                     "\n- Locale: fr_BE\n\n") +
                                 L10n::string(QStringLiteral("bug_report.settings_header")) +
                                 QStringLiteral("\n- Engine: Parakeet\n- ASR model: n/a");
        EXPECT_EQ(body, expected) << c.language;
        // The localised texts are this language's own, not their keys.
        EXPECT_FALSE(body.contains(QStringLiteral("bug_report."))) << c.language;

        // Blanks, line breaks and the middle dot travel as escapes.
        const QByteArray encoded = url.toEncoded();
        EXPECT_FALSE(encoded.contains(' '));
        // The middle dot is U+00B7, the two UTF-8 bytes C2 B7, so " · dev" travels as
        // "%20%C2%B7%20dev".
        EXPECT_TRUE(encoded.contains("%20%C2%B7%20dev"));
        EXPECT_TRUE(onlyCrlfBreaks(encoded));
    }
    // The loop ends in French. The language outlives the test, so it is set back here for the
    // tests that follow.
    L10n::setLanguage(QString());
}

TEST(BugReportMail, ReservedCharactersAndLineBreaksRoundTripExactly) {
    // Each text holds something that means more than itself in a link: field separators, a
    // fragment mark, percent signs, plus signs or line breaks. The literal "%0A" has to arrive as
    // those three characters, so its percent sign is escaped to give "%250A", which the search for
    // escaped line feeds does not mistake for a break.
    const std::vector<QString> texts = {
        QStringLiteral("a&body=b&c"),      QStringLiteral("x=1+1 y"),
        QStringLiteral("#fragment?query"), QStringLiteral("100% %0A %20"),
        QStringLiteral("two\nlines"),      QStringLiteral("old\r\nbreak and \rlone"),
        QStringLiteral("tab\there;semi"),  QStringLiteral("é ü · 日本 🎙"),
        QStringLiteral("+subject=&"),
    };
    for (const QString& text : texts) {
        AppInfo::SystemFacts facts = sampleFacts();
        // The version appears in both subject and body, so one text is tried in both fields of the
        // link. The machine and the settings put it in two more places of the body.
        facts.version = text;
        facts.machine = text;
        facts.settingsSummary = QStringLiteral("- Dictation language: ") + text;
        const AppInfo::Mail mail = AppInfo::bugReportMail(facts);
        const QUrl url = AppInfo::mailURL(mail);
        ASSERT_TRUE(url.isValid()) << text.toStdString();
        QString expectedBody = mail.body;
        // CRLF pairs are replaced before lone carriage returns; the other way round, one "\r\n"
        // would turn into two line feeds. "old\r\nbreak and \rlone" becomes "old\nbreak and
        // \nlone".
        expectedBody.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        EXPECT_EQ(decodedBody(url), expectedBody) << text.toStdString();
        // The subject is one header line: its breaks are blanks.
        QString expectedSubject = mail.subject;
        // Here too the pair goes first, so that "\r\n" becomes one blank and not two. "two\nlines"
        // is expected as "two lines".
        expectedSubject.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(QLatin1Char('\r'), QLatin1Char(' '));
        expectedSubject.replace(QLatin1Char('\n'), QLatin1Char(' '));
        EXPECT_EQ(queryValue(url, QStringLiteral("subject")), expectedSubject) << text.toStdString();
        // The text's own delimiters never split the link into more fields.
        EXPECT_EQ(QUrlQuery(url).queryItems().size(), 2) << text.toStdString();
        // A null fragment means that the link has no "#" delimiter at all, so the "#" of
        // "#fragment?query" stayed inside its value as an escape.
        EXPECT_TRUE(url.fragment().isNull()) << text.toStdString();
        const QByteArray encoded = url.toEncoded();
        // Form-style decoders read a plus sign as a blank, so "1+1" has to travel as "1%2B1" to
        // reach such a reader intact.
        EXPECT_FALSE(encoded.contains('+')) << encoded.constData();
        EXPECT_TRUE(onlyCrlfBreaks(encoded)) << encoded.constData();
    }
}

TEST(BugReportMail, AnOverLongBodyIsCutWithTheNoteAndTheLinkStaysUnderTheCap) {
    const QString note = L10n::string(QStringLiteral("bug_report.cut_note"));
    QString manyLines;
    // The accent, the ampersand and the percent sign make each line longer once escaped: "é" is
    // one character here but six bytes, "%C3%A9", in the link. The percent sign before the line
    // break is not followed by a digit, so arg() leaves it alone.
    for (int i = 0; i < 2000; ++i) manyLines += QStringLiteral("- Line %1: café & co = 100%\n").arg(i);
    manyLines.chop(1);
    struct Case {
        const char* what;
        QString summary;
        bool cutAtALineEnd;
    };
    const std::vector<Case> cases = {
        {"many short lines", manyLines, true},
        {"one enormous line", QStringLiteral("- Dictation language: ") + QString(20000, QLatin1Char('x')), false},
        {"one enormous line of multi-byte characters",
         QStringLiteral("- Dictation language: ") + QString(3000, QChar(0x00E9)) +
             QStringLiteral("🎙🎙🎙🎙🎙🎙🎙🎙🎙🎙"),
         false},
        {"emoji only", QString::fromUtf8("🎙").repeated(4000), false},
    };
    for (const Case& c : cases) {
        AppInfo::SystemFacts facts = sampleFacts();
        // The settings are the last part of the body, so the excess sits at its end and the facts
        // before it can be kept whole.
        facts.settingsSummary = c.summary;
        const AppInfo::Mail mail = AppInfo::bugReportMail(facts);
        const QUrl url = AppInfo::mailURL(mail);
        ASSERT_TRUE(url.isValid()) << c.what;
        // The cap applies to the encoded link, not to the number of characters in the body. One
        // microphone emoji is two UTF-16 units but twelve bytes once escaped, "%F0%9F%8E%99".
        EXPECT_LE(url.toEncoded().size(), AppInfo::kMaxMailURLLength) << c.what;
        // Not far under the cap either: the body is cut, not dropped.
        EXPECT_GT(url.toEncoded().size(), AppInfo::kMaxMailURLLength - 400) << c.what;
        const QString body = decodedBody(url);
        ASSERT_TRUE(body.endsWith(QStringLiteral("\n\n") + note)) << c.what;
        // Takes off the note and the two line feeds in front of it. With a body of 1000 characters
        // and a note of 60, the first 938 are what was kept of the mail.
        const QString kept = body.left(body.size() - note.size() - 2);
        EXPECT_TRUE(mail.body.startsWith(kept)) << c.what;
        // Everything before the settings is whole.
        EXPECT_TRUE(kept.contains(QStringLiteral("- Locale: fr_BE"))) << c.what;
        // U+FFFD is what decoding puts in place of incomplete UTF-8, so finding it would mean that
        // the cut fell between the bytes of one character.
        EXPECT_FALSE(kept.contains(QChar(0xFFFD))) << c.what;
        // An emoji outside the basic plane is a high and a low surrogate, and ending on the high
        // one would mean half a character was kept.
        EXPECT_FALSE(kept.back().isHighSurrogate()) << c.what;
        if (c.cutAtALineEnd) {
            // The first character left out is the line break itself, so the last line kept is
            // complete. The index is in range because the kept text is a shorter prefix of the
            // mail's body.
            EXPECT_EQ(mail.body.at(kept.size()), QLatin1Char('\n')) << c.what;
        }
    }
    // A body that fits is left whole, with no note.
    const QUrl whole = AppInfo::mailURL(AppInfo::bugReportMail(sampleFacts()));
    EXPECT_FALSE(decodedBody(whole).contains(note));
}

TEST(BugReportMail, ARecipientThatIsNoAddressMakesNoLink) {
    for (const char* recipient : {"", "   ", "support", "@murmela.app", "support@"}) {
        // The rest of the mail is the sample that gives a valid link elsewhere, so the recipient
        // alone decides here. The cases are empty, blank, without an "@", with nothing before it
        // and with nothing after it.
        AppInfo::Mail mail = AppInfo::bugReportMail(sampleFacts());
        mail.recipient = QString::fromLatin1(recipient);
        EXPECT_FALSE(AppInfo::mailURL(mail).isValid()) << "'" << recipient << "'";
    }
}

// ---------------------------------------------------------------------------
// Opening.

// A folder of made-up xdg-open programs, first on PATH while the fixture
// lives, with the system's folders after it for the shell's tools, or alone.
class DesktopOpener {
public:
    // Without the system folders PATH holds just the temporary folder, so an xdg-open installed on
    // the machine cannot be found and answer in place of the made-up one.
    explicit DesktopOpener(bool systemFolders = true)
        : path_("PATH", (dir_.path() + (systemFolders ? QStringLiteral(":/usr/bin:/bin") : QString())).toUtf8()) {}
    // An xdg-open that appends its arguments to the record and exits with `status`.
    void install(int status) {
        // "$*" joins the arguments into one line and ">>" appends, so the record gains one line
        // per call and its line count is the number of openings. The exit status comes last, after
        // the call has been recorded, so a failing opener leaves its line as well.
        const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + record().toUtf8() + "\"\nexit " +
                                  QByteArray::number(status) + "\n";
        write(script);
    }
    // An xdg-open that exists but cannot be run.
    void installBroken() { write("#!/nonexistent/interpreter\n"); }
    QString record() const { return dir_.filePath(QStringLiteral("opened")); }
    QStringList opened() const {
        return QString::fromUtf8(readFileBytes(record())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    void write(const QByteArray& script) {
        const QString file = dir_.filePath(QStringLiteral("xdg-open"));
        // ASSERT returns from this helper, not from the test that called it, and it compiles here
        // because the function returns void.
        ASSERT_TRUE(writeFileBytes(file, script));
        // A newly written file is not executable, and without the execute bit the search along
        // PATH would pass it over.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The folder has to be declared before the guard, because members are initialised in this
    // order and the guard's value is built from the folder's path. Destruction runs the other way,
    // so the guard goes before the folder is deleted.
    QTemporaryDir dir_;
    EnvironmentGuard path_;
};

// Counters rather than flags, so that a callback made twice, or both callbacks made for one
// opening, would show up in the checks.
struct Outcome {
    int failures = 0;
    int opened = 0;
    QString message;
};

// Both callbacks hold a reference to the outcome, so it has to live until the opening has ended or
// its context is gone. Passing no context leaves the callbacks tied to no object.
bool compose(Outcome& outcome, QObject* context = nullptr) {
    return AppInfo::composeBugReport(
        context,
        [&outcome](const QString& message) {
            ++outcome.failures;
            outcome.message = message;
        },
        [&outcome] { ++outcome.opened; });
}

TEST(BugReportOpening, OneMailLinkReachesXdgOpenAndDecodesToTheMail) {
    DesktopOpener opener;
    opener.install(0);
    // The value is full of link delimiters, so this checks the escaping along the whole way: from
    // the stored setting through the body and the command line to the program that receives the
    // link.
    defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("fr&de=1+1#x"));
    Outcome outcome;
    EXPECT_TRUE(compose(outcome));
    // The result arrives later through one of the callbacks. Waiting for either of them lets a
    // failure end the wait at once and be reported by the counts below, rather than as a timeout.
    ASSERT_TRUE(waitUntil([&] { return outcome.opened + outcome.failures > 0; }));
    EXPECT_EQ(outcome.opened, 1);
    EXPECT_EQ(outcome.failures, 0);

    const QStringList opened = opener.opened();
    ASSERT_EQ(opened.size(), 1);
    // Strict parsing refuses a malformed link where the tolerant mode would repair it, so an
    // escaping mistake cannot slip through unnoticed.
    const QUrl url = QUrl::fromEncoded(opened.front().toUtf8(), QUrl::StrictMode);
    ASSERT_TRUE(url.isValid()) << opened.front().toStdString();
    // The mail is built a second time from the machine and the stored settings. It matches the one
    // that was sent because the settings have not changed in between.
    const AppInfo::Mail mail = AppInfo::bugReportMail();
    EXPECT_EQ(url.path(), mail.recipient);
    EXPECT_EQ(queryValue(url, QStringLiteral("subject")), mail.subject);
    EXPECT_EQ(decodedBody(url), mail.body);
    EXPECT_TRUE(mail.body.contains(QStringLiteral("- Dictation language: fr&de=1+1#x")));
    EXPECT_TRUE(mail.body.contains(QStringLiteral("- Machine: ") + AppInfo::hardwareModel()));
    EXPECT_TRUE(mail.body.contains(QStringLiteral("- System: ") + AppInfo::operatingSystemName()));
    EXPECT_TRUE(
        mail.body.contains(QStringLiteral("- Memory: ") + AppInfo::memoryDisplay(AppInfo::physicalMemoryBytes())));
}

TEST(BugReportOpening, AFailedOpeningIsToldWithTheAddressToWriteTo) {
    struct Case {
        const char* what;
        bool systemFolders;
        std::function<void(DesktopOpener&)> prepare;
    };
    const std::vector<Case> cases = {
        {"xdg-open finds no mail program", true, [](DesktopOpener& opener) { opener.install(3); }},
        {"xdg-open cannot be run", true, [](DesktopOpener& opener) { opener.installBroken(); }},
        // PATH holds no xdg-open, and the desktop's own handler (none
        // offscreen) takes nothing.
        {"no xdg-open at all", false, [](DesktopOpener&) {}},
    };
    for (const Case& c : cases) {
        DesktopOpener opener(c.systemFolders);
        c.prepare(opener);
        Outcome outcome;
        // The return value is not looked at here. What counts in each of the three cases is that
        // the failure callback runs exactly once.
        compose(outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome.opened + outcome.failures > 0; })) << c.what;
        EXPECT_EQ(outcome.failures, 1) << c.what;
        EXPECT_EQ(outcome.opened, 0) << c.what;
        EXPECT_EQ(outcome.message, AppInfo::bugReportFailureMessage()) << c.what;
        EXPECT_TRUE(outcome.message.contains(AppInfo::supportEmailAddress())) << c.what;
    }
}

TEST(BugReportOpening, NothingIsToldToACallerThatWentAway) {
    DesktopOpener opener;
    // Status 4 makes both openings fail, so each would have a failure to tell if its context were
    // alive.
    opener.install(4);
    Outcome gone;
    auto context = std::make_unique<QObject>();
    EXPECT_TRUE(compose(gone, context.get()));
    // The context is destroyed after the opening has started but before the first wait, so the
    // result comes in when there is no one left to receive it.
    context.reset();
    // The first opening ends before the second starts; the second's failure
    // arrives, the first's is not told.
    ASSERT_TRUE(waitUntil([&] { return opener.opened().size() == 1; }));
    Outcome later;
    // Declared after the outcome and so destroyed before it, which means that a callback tied to
    // this object cannot reach the outcome once that is gone.
    QObject alive;
    compose(later, &alive);
    ASSERT_TRUE(waitUntil([&] { return later.failures > 0; }));
    // Neither counter may have moved, so success is withheld from a vanished caller just like
    // failure. The two lines in the record below show that this silence is not due to an opening
    // that was skipped.
    EXPECT_EQ(gone.failures + gone.opened, 0);
    EXPECT_EQ(opener.opened().size(), 2);
}

}  // namespace
