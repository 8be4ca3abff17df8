// Profiles on a real desktop: a fresh X server with openbox, Qt programs of
// their own as the applications (browser_target, with the WM_CLASS class of
// a browser or another application), desktop entries in the test's own data
// folders, and a private accessibility bus for the browser's address.

#include "core/console.h"
#include "core/l10n.h"
#include "platform/desktop_entries.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "profiles/app_rules_engine.h"
#include "profiles/browser_url_detector.h"
#include "support/browser_target.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// Puts real windows on an X display and checks how the application in front, and for a browser the
// address it shows, lead to a profile. A BrowserTarget opens a window under a chosen class,
// waitForFront polls Workspace until that class is in front, and AppRulesEngine::resolve turns the
// identifier, with an address from BrowserURLDetector where there is one, into a rule that title
// reduces to a comparable word. The fixture turns the profiles switch on before each test and puts
// the data folders back afterwards. Tests that expect an address create both bus fixtures before
// they start the browser.
AppRewriteRule profile(const QString& bundleID, const QString& label, RuleAction action,
                       std::optional<QString> pattern = std::nullopt) {
    AppRewriteRule r;
    // A fresh id per call keeps rules for the same application apart, such as the three firefox
    // rules further down.
    r.id = QUuid::createUuid();
    r.bundleID = bundleID;
    r.displayName = bundleID;
    r.label = label;
    r.action = std::move(action);
    // With no pattern the rule covers the whole application; a pattern narrows it to matching
    // hosts.
    r.urlPattern = std::move(pattern);
    return r;
}

// Keeps the two ways of having no rule apart: "off" means resolve gave nothing at all, "default"
// means it gave a resolution without a matching rule. Otherwise the result is the rule's
// displayTitle, which the tests expect to be the label passed to profile().
QString title(const std::optional<AppRulesEngine::Resolution>& resolution) {
    if (!resolution) return QStringLiteral("off");
    return resolution->matchingRule ? resolution->matchingRule->displayTitle() : QStringLiteral("default");
}

// The application in front, once it is `bundleID`.
std::optional<RunningApplication> waitForFront(const QString& bundleID) {
    // Declared outside the lambda so that the last poll outlives the wait.
    std::optional<RunningApplication> front;
    waitUntil(
        [&] {
            front = Workspace::frontmostApplication();
            return front && front->bundleIdentifier == bundleID;
        },
        8000);
    // The result of waitUntil is not used; this second comparison decides, so a timeout with
    // another application in front gives nullopt rather than the wrong application.
    return front && front->bundleIdentifier == bundleID ? front : std::nullopt;
}

// The result of mkpath is not checked here: a folder that could not be made shows up as a failed
// write.
bool writeEntry(const QString& folder, const QString& file, const QString& text) {
    QDir().mkpath(folder);
    return writeFileBytes(folder + QLatin1Char('/') + file, text.toUtf8());
}

class ProfilesOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override { UserDefaults::standard().setBool(AppRulesEngine::enabledKey, true); }
    void TearDown() override {
        // Does nothing unless useOwnDataDirs ran, since only that method fills the optional.
        if (previousDataDirs) qputenv("XDG_DATA_DIRS", *previousDataDirs);
    }
    // Desktop entries come only from the test's own folders (the servers the
    // test starts keep the system's).
    void useOwnDataDirs() {
        ASSERT_TRUE(dataDirs.isValid());
        // The old value has to be saved before the next line overwrites it.
        previousDataDirs = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_DATA_DIRS", QFile::encodeName(dataDirs.path()));
    }
    // The folder goes away with the fixture object, after TearDown has already pointed
    // XDG_DATA_DIRS elsewhere.
    QTemporaryDir dataDirs;
    std::optional<QByteArray> previousDataDirs;
};

}  // namespace

// Each entry takes a different path: Notepad is found by StartupWMClass although its file is
// called org.example.Notes, writer by its file name, and Ghost is hidden, so its window is listed
// under its bare class.
TEST_F(ProfilesOnTheDesktop, RunningApplicationsAreTheListedWindowsNamedByTheirDesktopEntries) {
    useOwnDataDirs();
    // Read straight from the environment: without XDG_DATA_HOME the path would be /applications at
    // the root, so the test relies on the variable being set.
    const QString home = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    ASSERT_TRUE(writeEntry(home, QStringLiteral("org.example.Notes.desktop"),
                           QStringLiteral("[Desktop Entry]\nType=Application\nName=Notes Deluxe\nName[fr]=Notes de luxe\n"
                                          "Icon=accessories-text-editor\nStartupWMClass=Notepad\nExec=notepad\n")));
    // Matched by its file id, in a folder of XDG_DATA_DIRS.
    ASSERT_TRUE(writeEntry(dataDirs.path() + QStringLiteral("/applications"), QStringLiteral("writer.desktop"),
                           QStringLiteral("[Desktop Entry]\nType=Application\nName=Writer\nExec=writer\n")));
    // A hidden entry names nothing.
    ASSERT_TRUE(writeEntry(home, QStringLiteral("ghost.desktop"),
                           QStringLiteral("[Desktop Entry]\nType=Application\nName=Ghost\nHidden=true\n")));

    BrowserTarget notes, writer, ghost;
    // The list compared below expects the applications in this start order.
    ASSERT_TRUE(notes.start(QStringLiteral("Notepad"), QString()));
    ASSERT_TRUE(writer.start(QStringLiteral("Writer"), QString()));
    ASSERT_TRUE(ghost.start(QStringLiteral("Ghost"), QString()));
    // A window of this program takes no part.
    QWidget own;
    own.resize(200, 100);
    own.show();
    // Waits until Workspace itself lists this program. Before that, its absence from runningApps
    // would prove nothing.
    ASSERT_TRUE(waitUntil([] {
        const auto apps = Workspace::runningApplications();
        return std::any_of(apps.begin(), apps.end(),
                           [](const RunningApplication& a) { return a.bundleIdentifier == Workspace::ownBundleIdentifier(); });
    }));

    L10n::setLanguage(QStringLiteral("en"));
    const QList<std::pair<QString, QString>> running = AppRulesEngine::runningApps();
    // The comparison covers order and length too, so this program's own window would fail it as a
    // fourth pair.
    EXPECT_EQ(running, (QList<std::pair<QString, QString>>{{QStringLiteral("Notepad"), QStringLiteral("Notes Deluxe")},
                                                           {QStringLiteral("Writer"), QStringLiteral("Writer")},
                                                           {QStringLiteral("Ghost"), QStringLiteral("Ghost")}}));
    // The same windows are listed again after the switch, so the name has to follow the current
    // language: Name[fr] now replaces Name for Notepad, the first in the list.
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(AppRulesEngine::runningApps().front().second, QStringLiteral("Notes de luxe"));

    const std::optional<DesktopEntry> entry = DesktopEntries::forApplication(QStringLiteral("Notepad"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->iconName, QStringLiteral("accessories-text-editor"));
    EXPECT_TRUE(entry->path.endsWith(QStringLiteral("org.example.Notes.desktop")));
    // The list above could not show this, because the window class and the hidden entry's Name are
    // both Ghost.
    EXPECT_FALSE(DesktopEntries::forApplication(QStringLiteral("Ghost")));
    EXPECT_TRUE(DesktopEntries::forApplication(QStringLiteral("writer")));
}

// Both rules exist before any window opens, so only the window in front decides the result: first
// Writer, started last, then Notepad once it is raised.
TEST_F(ProfilesOnTheDesktop, TheFrontmostWindowsApplicationResolvesItsProfile) {
    AppRulesEngine engine;
    engine.add(profile(QStringLiteral("Notepad"), QStringLiteral("notes profile"), RuleAction::proofread()));
    engine.add(profile(QStringLiteral("Writer"), QStringLiteral("writer profile"), RuleAction::rewrite(QStringLiteral("email"))));

    BrowserTarget notes, writer;
    ASSERT_TRUE(notes.start(QStringLiteral("Notepad"), QString()));
    ASSERT_TRUE(writer.start(QStringLiteral("Writer"), QString()));
    std::optional<RunningApplication> front = waitForFront(QStringLiteral("Writer"));
    ASSERT_TRUE(front);
    EXPECT_EQ(title(engine.resolve(front->bundleIdentifier)), QStringLiteral("writer profile"));

    notes.raise();
    front = waitForFront(QStringLiteral("Notepad"));
    ASSERT_TRUE(front);
    // Ties the window in front to the very process started here, not just to its class.
    EXPECT_EQ(front->processIdentifier, notes.processId());
    EXPECT_EQ(title(engine.resolve(front->bundleIdentifier)), QStringLiteral("notes profile"));
}

TEST_F(ProfilesOnTheDesktop, ABrowsersAddressRefinesItsProfileByHost) {
    DBusSessionFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    // Declared after the session bus and therefore destroyed before it; the accessibility bus is
    // found through the session bus.
    AtSpiFixture atspi;
    ASSERT_TRUE(atspi.ok()) << atspi.error().toStdString();

    AppRulesEngine engine;
    // The rule without a pattern is the fallback whenever no host pattern of the same application
    // matches.
    engine.add(profile(QStringLiteral("firefox"), QStringLiteral("whole browser"), RuleAction::skip()));
    engine.add(profile(QStringLiteral("firefox"), QStringLiteral("mail"), RuleAction::rewrite(QStringLiteral("email")),
                       QStringLiteral("mail.example.com")));
    // The wildcard is expected to cover the bare domain as well: both docs.example.org and
    // example.org give this rule, while mail.example.com does not.
    engine.add(profile(QStringLiteral("firefox"), QStringLiteral("docs"), RuleAction::proofread(),
                       QStringLiteral("*.example.org")));

    BrowserTarget browser;
    ASSERT_TRUE(browser.start(QStringLiteral("firefox"), QStringLiteral("https://mail.example.com/inbox")));
    ASSERT_TRUE(waitForFront(QStringLiteral("firefox")));
    // The target shows itself on the bus a moment after its window.
    std::optional<QUrl> url;
    // The lambda stores each reading in url before testing it, so the successful one is still
    // there for the checks below.
    ASSERT_TRUE(waitUntil([&] { return (url = BrowserURLDetector::currentURL(QStringLiteral("firefox"))).has_value(); }, 10000));
    EXPECT_EQ(url->host(), QStringLiteral("mail.example.com"));
    // The mail page is still open, but without an address passed in only the application counts.
    EXPECT_EQ(title(engine.resolve(QStringLiteral("firefox"), std::nullopt)), QStringLiteral("whole browser"));
    EXPECT_EQ(title(engine.resolve(QStringLiteral("firefox"), url)), QStringLiteral("mail"));

    struct Case {
        QString bar;
        std::optional<QString> address;  // none: no address read
        QString profile;
    };
    const std::vector<Case> cases{
        // Browsers hide the scheme: the address is completed.
        {QStringLiteral("docs.example.org/guide"), QStringLiteral("https://docs.example.org/guide"), QStringLiteral("docs")},
        {QStringLiteral("http://example.org"), QStringLiteral("http://example.org"), QStringLiteral("docs")},
        {QStringLiteral("https://news.other.net/today"), QStringLiteral("https://news.other.net/today"),
         QStringLiteral("whole browser")},
        // Search words are no address.
        {QStringLiteral("weather tomorrow"), std::nullopt, QStringLiteral("whole browser")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(browser.setAddress(c.bar));
        std::optional<QUrl> read;
        if (c.address) {
            // Polls for the exact text, because the previous case's address may still be read for
            // a moment. A miss is reported without ending the loop, so the remaining cases still
            // run.
            EXPECT_TRUE(waitUntil([&] {
                read = BrowserURLDetector::currentURL(QStringLiteral("firefox"));
                return read && read->toString() == *c.address;
            }, 5000)) << c.bar.toStdString() << " read as " << (read ? read->toString().toStdString() : "none");
        } else {
            // The capture has to exist before the lookup, whose log line gives the reason for the
            // failure.
            ConsoleCapture console;
            read = BrowserURLDetector::currentURL(QStringLiteral("firefox"));
            // The message is built only if the check fails, which is when read holds a value.
            EXPECT_FALSE(read) << read->toString().toStdString();
            EXPECT_TRUE(console.contains(QStringLiteral("[BrowserURLDetector] Address lookup failed for firefox: "
                                                        "firefox shows no page address")))
                << console.lines().join(QLatin1Char('\n')).toStdString();
        }
        // After search words read is empty, so this also checks that a failed lookup resolves like
        // the application alone.
        EXPECT_EQ(title(engine.resolve(QStringLiteral("firefox"), read)), c.profile) << c.bar.toStdString();
    }
}

TEST_F(ProfilesOnTheDesktop, TheShownDocumentsAddressAttributeIsRead) {
    DBusSessionFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    AtSpiFixture atspi;
    ASSERT_TRUE(atspi.ok()) << atspi.error().toStdString();
    BrowserTarget browser;
    // Starts a different target program, named by a build-time string. The fragment in the address
    // is there to show that it survives the reading.
    ASSERT_TRUE(browser.start(QStringLiteral("Firefox"), QStringLiteral("https://wiki.example.org/Main_Page#top"),
                              QStringLiteral(DOCUMENT_BROWSER_TARGET)));
    ASSERT_TRUE(waitForFront(QStringLiteral("Firefox")));
    std::optional<QUrl> url;
    ASSERT_TRUE(waitUntil([&] { return (url = BrowserURLDetector::currentURL(QStringLiteral("Firefox"))).has_value(); }, 10000));
    EXPECT_EQ(url->toString(), QStringLiteral("https://wiki.example.org/Main_Page#top"));
    EXPECT_EQ(url->host(), QStringLiteral("wiki.example.org"));
    // The address of a blank page has no host: read, and no site step.
    ASSERT_TRUE(browser.setAddress(QStringLiteral("about:blank")));
    // Waits for the scheme rather than for just any value, since the wiki address could still be
    // read and would satisfy has_value.
    ASSERT_TRUE(waitUntil([&] {
        url = BrowserURLDetector::currentURL(QStringLiteral("Firefox"));
        return url && url->scheme() == QStringLiteral("about");
    }, 5000));
    EXPECT_TRUE(url->host().isEmpty());
    AppRulesEngine engine;
    engine.add(profile(QStringLiteral("Firefox"), QStringLiteral("whole"), RuleAction::skip()));
    engine.add(profile(QStringLiteral("Firefox"), QStringLiteral("wiki"), RuleAction::proofread(), QStringLiteral("*.example.org")));
    // An address is present here but its host is empty, so *.example.org cannot match and the rule
    // without a pattern applies.
    EXPECT_EQ(title(engine.resolve(QStringLiteral("Firefox"), url)), QStringLiteral("whole"));
}

// The browser's window is opened first, so the first lookup can fail only at the bus and not for
// want of a window.
TEST_F(ProfilesOnTheDesktop, NothingIsReadWhileTheAccessibilityBusIsOff) {
    BrowserTarget browser;
    ASSERT_TRUE(browser.start(QStringLiteral("firefox"), QStringLiteral("https://mail.example.com/inbox")));
    // Changes the environment of this process only; the target already running keeps its own copy.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("AT_SPI_BUS_ADDRESS");
    ConsoleCapture console;
    EXPECT_FALSE(BrowserURLDetector::currentURL(QStringLiteral("firefox")));
    EXPECT_TRUE(console.contains(QStringLiteral("[BrowserURLDetector] Address lookup failed for firefox: "
                                                "the accessibility bus is off")))
        << console.lines().join(QLatin1Char('\n')).toStdString();
    // A browser with no window is not looked for on any bus.
    console.clear();
    // The bus is still off, yet the expected reason is the missing window, which shows that the
    // window is looked for first.
    EXPECT_FALSE(BrowserURLDetector::currentURL(QStringLiteral("Google-chrome")));
    EXPECT_TRUE(console.contains(QStringLiteral("[BrowserURLDetector] Address lookup failed for Google-chrome: "
                                                "no window of Google-chrome is open")));
}
