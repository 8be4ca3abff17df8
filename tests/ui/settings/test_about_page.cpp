// The About page and its diagnostics section, offscreen: what the page shows
// from known facts (versions, information files with and without a
// development server, processors the build is and is not made for, the
// credits), the two update switches against the real settings file, the
// update check reaching an update framework installed for the test, the bug
// report and the review page through made-up xdg-open programs, the
// processor warning's sheet, the development panel; the debug-logging
// switch against a real logger, the export into real folders through a
// save panel that answers for the user (the archive's entries read back
// with unzip), refused places, the clearing and its failure; and the filled
// prominent button's pressed look.

#include "base/debug_logger.h"
#include "base/info_settings.h"
#include "controller/review_prompt_service.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_programs.h"
#include "support/test_support.h"
#include "ui/kit/app_info.h"
#include "ui/panels/review_prompt_panel.h"
#include "ui/about/updater_manager.h"
#include "ui/settings/about_view.h"
#include "ui/settings/about_widgets.h"
#include "ui/settings/save_panel.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"
#include "ui/kit/widgets.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The same store that the page's switches write to, so the tests check real stored values.
UserDefaults& defaults() { return UserDefaults::standard(); }

// The key names are spelled out here and not taken from the page, so a switch that moves to
// another key fails the tests; settings already stored under the old key would no longer be found.
const QString kAutoInstall = QStringLiteral("SUAutomaticallyUpdate");
const QString kBeta = QStringLiteral("receiveBetaUpdates");
const QString kDebugLogging = QStringLiteral("debugLoggingEnabled");

// Every key the tests here write, removed before and after each.
void forgetSettings() {
    // A test that stores under a further key must add it here, or its value reaches the tests
    // after it. The review prompt's keys are not listed: the test that sets them has the page
    // remove them.
    for (const QString& key : {kAutoInstall, kBeta, kDebugLogging, QStringLiteral("intelArchWarningShown")})
        defaults().removeObject(key);
}

// Gives each test unset keys and English texts, because many expectations compare whole sentences.
class AboutPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        forgetSettings();
        L10n::setLanguage(QStringLiteral("en"));
    }
    void TearDown() override {
        forgetSettings();
        L10n::setLanguage(QString());
        // The manager is shared by the whole process; without this it would keep the test's
        // framework and send later checks to it.
        UpdaterManager::shared().setFramework(nullptr);
    }
};

// A program information map with one entry, the server address from which both the "dev" label and
// the development flag are worked out.
QVariantMap infoWithBaseURL(const char* url) { return {{QStringLiteral("MurmelaAPIBaseURL"), QString::fromUtf8(url)}}; }

// Makes the texts with the real AppInfo functions, so just their inputs are made up. `supported`
// is taken as given and not derived from the two processor names, so the caller has to keep the
// three consistent.
AboutFacts facts(const QString& version, const QString& build, const std::optional<QVariantMap>& info,
                 const QString& currentCpu, const QString& buildCpu, bool supported) {
    AboutFacts made;
    made.versionDisplay = AppInfo::versionDisplay(version, build, AppInfo::environmentLabel(info));
    made.architectureName = AppInfo::architectureName(currentCpu, buildCpu);
    made.supportedArchitecture = supported;
    made.developmentServer = isDevelopmentAPIBaseURL(info);
    made.licenses = AppInfo::openSourceLicenses();
    made.reviewURL = AppInfo::reviewURL();
    return made;
}

// The sources of a page whose diagnostics write nothing outside the test.
struct PageSources {
    // The callback holds `this` and the sources point at the logger, so the object must stay where
    // it was built and outlive the page that uses it.
    explicit PageSources(AboutFacts known) {
        sources.facts = std::move(known);
        sources.diagnostics.logger = &logger;
        sources.diagnostics.reveal = [this](const QStringList& paths) { revealed << paths; };
    }
    QTemporaryDir root;
    // Member order matters: the logger's path comes from root, which therefore has to be
    // constructed first and destroyed last.
    DebugLogger logger{root.path() + QStringLiteral("/Logs/Murmela")};
    QStringList revealed;
    AboutPageSources sources;
};

// Uses limits instead of one exact colour, so shades of red pass: (255, 59, 48) counts as red,
// while an orange of (255, 149, 0) fails on its green part.
bool isRed(const QWidget* widget) {
    const QColor colour = widget->palette().color(widget->foregroundRole());
    return colour.red() > 180 && colour.green() < 80 && colour.blue() < 80;
}

// ---------------------------------------------------------------------------
// What the page shows

TEST_F(AboutPageTest, ShowsTheFactsItIsGiven) {
    struct Case {
        const char* what;
        const char* language;
        QString version, build;
        std::optional<QVariantMap> info;
        QString currentCpu, buildCpu;
        bool supported;
        QString versionLine, architectureLine;
        bool developmentPanel;
    };
    // Between them the rows fix these rules: an "Unknown" build drops the bracket, a missing
    // information file is not a development server, the host is matched without regard to case, a
    // private network address counts as development, and a build for another processor is named
    // beside the real one.
    const std::vector<Case> cases = {
        {"a release on x86-64", "en", "1.4", "212", infoWithBaseURL("https://api.murmela.app"), "x86_64", "x86_64",
         true, "Version 1.4 (Build 212)", "Architecture: x86-64", false},
        {"no information file, no build number", "en", "0.1.0", "Unknown", std::nullopt, "arm64", "arm64", true,
         "Version 0.1.0", "Architecture: ARM64", false},
        {"a development server in capitals", "en", "1.10", "3", infoWithBaseURL("http://LOCALHOST:8080"), "x86_64",
         "x86_64", true, "Version 1.10 (Build 3 · dev)", "Architecture: x86-64", true},
        {"the x86-64 build under emulation on ARM", "en", "2.0", "9", infoWithBaseURL("https://api.murmela.app"),
         "arm64", "x86_64", false, "Version 2.0 (Build 9)", "Architecture: ARM64 (running the x86-64 build)", false},
        {"in French", "fr", "1.4", "212", infoWithBaseURL("http://192.168.1.20"), "x86_64", "i386", false,
         "Version 1.4 (build 212 · dev)", "Architecture : x86-64 (version x86 du programme)", true},
    };
    for (const Case& c : cases) {
        // The page is made after the switch, since its labels are compared with this language's
        // texts.
        L10n::setLanguage(QString::fromLatin1(c.language));
        PageSources made(facts(c.version, c.build, c.info, c.currentCpu, c.buildCpu, c.supported));
        // Both actions are given in each row, so within this table the panel depends on the server
        // alone. The counters are captured by reference and outlive the page, which is declared
        // after them.
        int shown = 0, reset = 0;
        made.sources.showReviewPrompt = [&] { ++shown; };
        made.sources.resetReviewState = [&] { ++reset; };
        AboutView page(nullptr, made.sources);

        EXPECT_EQ(page.versionLabel()->text(), c.versionLine) << c.what;
        EXPECT_EQ(page.architectureLabel()->text(), c.architectureLine) << c.what;
        EXPECT_EQ(isRed(page.architectureLabel()), !c.supported) << c.what;
        // For a supported processor the note and the button do not exist at all; they are not
        // merely hidden.
        EXPECT_EQ(page.unsupportedNote() != nullptr, !c.supported) << c.what;
        EXPECT_EQ(page.processorWarningButton() != nullptr, !c.supported) << c.what;
        if (!c.supported) {
            EXPECT_EQ(page.unsupportedNote()->text(), L10n::string(QStringLiteral("about.intel_unsupported")));
            EXPECT_TRUE(isRed(page.unsupportedNote())) << c.what;
        }
        // Five dividers; the development panel brings a sixth.
        EXPECT_EQ(page.developmentPanel() != nullptr, c.developmentPanel) << c.what;
        // The sixth divider belongs to the panel, so a panel added or dropped without its divider
        // fails here.
        EXPECT_EQ(page.dividerCount(), c.developmentPanel ? 6 : 5) << c.what;
        if (c.developmentPanel) {
            page.developmentPanel()->findChild<QPushButton*>(QStringLiteral("showReviewPromptButton"))->click();
            page.developmentPanel()->findChild<QPushButton*>(QStringLiteral("resetReviewStateButton"))->click();
            // One press each and a count of one each: neither button may run the other's action as
            // well.
            EXPECT_EQ(shown, 1) << c.what;
            EXPECT_EQ(reset, 1) << c.what;
        }
        // The links and switches in the page's language.
        EXPECT_EQ(page.checkForUpdatesButton()->text(), L10n::string(QStringLiteral("about.check_updates"))) << c.what;
        EXPECT_EQ(page.reportBugButton()->text(), L10n::string(QStringLiteral("menu.report_bug"))) << c.what;
        EXPECT_EQ(page.reviewButton()->text(), L10n::string(QStringLiteral("menu.review_murmela"))) << c.what;
        EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("aboutName"))->text(), QStringLiteral("Murmela"));
    }
}

// The panel needs both a development server and at least one action, and each button needs its own
// action. The blocks take away one condition at a time, then use the actions the program itself
// supplies.
TEST_F(AboutPageTest, TheDevelopmentPanelNeedsADevelopmentServerAndItsActions) {
    // A tunnel address stands for the development server here, beside the local and private
    // addresses of the table above.
    const auto dev = facts("1.0", "1", infoWithBaseURL("https://x.ngrok.io"), "x86_64", "x86_64", true);
    const auto production = facts("1.0", "1", infoWithBaseURL("https://api.murmela.app"), "x86_64", "x86_64", true);
    {
        PageSources made(production);
        made.sources.showReviewPrompt = [] {};
        made.sources.resetReviewState = [] {};
        AboutView page(nullptr, made.sources);
        EXPECT_EQ(page.developmentPanel(), nullptr);
    }
    {
        // Nothing to do there: no panel.
        PageSources made(dev);
        AboutView page(nullptr, made.sources);
        EXPECT_EQ(page.developmentPanel(), nullptr);
        // Five, as on a production page: the divider has to go with the panel.
        EXPECT_EQ(page.dividerCount(), 5);
    }
    {
        // Only the action given has its button.
        PageSources made(dev);
        made.sources.resetReviewState = [] {};
        AboutView page(nullptr, made.sources);
        ASSERT_NE(page.developmentPanel(), nullptr);
        EXPECT_EQ(page.findChild<QPushButton*>(QStringLiteral("showReviewPromptButton")), nullptr);
        EXPECT_NE(page.findChild<QPushButton*>(QStringLiteral("resetReviewStateButton")), nullptr);
    }
    {
        // The program's own actions: the review card shows at once, and the
        // reset removes the review prompt's stored state.
        AboutPageSources program = AboutPageSources::system();
        // Replaces the facts alone, so the page passes as a development one while its actions stay
        // the program's own.
        program.facts = dev;
        UserDefaults& defaults = UserDefaults::standard();
        // Stored first, so that their absence after the reset shows that it removed them.
        defaults.setBool(ReviewPromptService::reviewedKey, true);
        defaults.setInteger(ReviewPromptService::baselineKey, 4);
        AboutView page(nullptr, program);
        ASSERT_NE(page.developmentPanel(), nullptr);
        page.findChild<QPushButton*>(QStringLiteral("resetReviewStateButton"))->click();
        // Checks that there is no value at all; reading a plain boolean would give false for a
        // stored false too.
        EXPECT_FALSE(defaults.object(ReviewPromptService::reviewedKey).isValid());
        EXPECT_FALSE(defaults.object(ReviewPromptService::baselineKey).isValid());
        page.findChild<QPushButton*>(QStringLiteral("showReviewPromptButton"))->click();
        EXPECT_TRUE(ReviewPromptPanel::shared().isVisible());
        // The review card is a shared object that outlives this test, so it is put away by hand.
        ReviewPromptPanel::shared().dismiss();
    }
}

TEST_F(AboutPageTest, TheCreditsOpenFromAnywhereOnTheirHeadingAndFromTheKeyboard) {
    PageSources made(facts("1.0", "1", std::nullopt, "x86_64", "x86_64", true));
    AboutView page(nullptr, made.sources);
    page.resize(640, 900);
    page.show();
    // Mouse clicks, keyboard focus and isVisible() need a window that is really shown; a child of
    // a hidden page reports itself invisible.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QAbstractButton* heading = page.licensesHeading();
    EXPECT_FALSE(page.licensesExpanded());
    EXPECT_FALSE(page.licensesList()->isVisible());

    // Far from the arrow: at the right end of the heading.
    QTest::mouseClick(heading, Qt::LeftButton, {}, QPoint(heading->width() - 3, heading->height() / 2));
    EXPECT_TRUE(page.licensesExpanded());
    EXPECT_TRUE(page.licensesList()->isVisible());
    // Return closes the list and Space opens it again, so each key is seen to cause a change of
    // its own.
    heading->setFocus();
    QTest::keyClick(heading, Qt::Key_Return);
    EXPECT_FALSE(page.licensesList()->isVisible());
    QTest::keyClick(heading, Qt::Key_Space);
    EXPECT_TRUE(page.licensesList()->isVisible());

    // One row per credit, in order: name and licence, then the holder.
    const QList<QWidget*> rows =
        page.licensesList()->findChildren<QWidget*>(QStringLiteral("licenseRow"), Qt::FindDirectChildrenOnly);
    // The rows are matched with this list by index, so the sizes are asserted first; a shorter
    // list would otherwise be read past its end.
    const QList<AppInfo::OpenSourceLicense>& credits = AppInfo::openSourceLicenses();
    ASSERT_EQ(rows.size(), credits.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->findChild<QLabel*>(QStringLiteral("licenseName"))->text(), credits[i].name);
        EXPECT_EQ(rows[i]->findChild<QLabel*>(QStringLiteral("licenseBadge"))->text(), credits[i].license);
        EXPECT_EQ(rows[i]->findChild<QLabel*>(QStringLiteral("licenseCopyright"))->text(),
                  QStringLiteral("© ") + credits[i].copyright);
    }
}

// Uses the real settings window, whose page shows the facts of the running program. The expected
// texts come from the same AppInfo calls, as version and processor differ between machines.
TEST_F(AboutPageTest, TheSettingsWindowShowsItForItsAboutSection) {
    SettingsView window(nullptr);
    window.setSelectedSection(SettingsSection::about);
    // Null if the section holds a page of another class, which is why it is asserted before use.
    auto* page = qobject_cast<AboutView*>(window.page(SettingsSection::about));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->versionLabel()->text(), AppInfo::versionDisplay());
    EXPECT_EQ(page->architectureLabel()->text(),
              L10n::string(QStringLiteral("about.architecture %@"), {AppInfo::architectureName()}));
    EXPECT_NE(page->diagnostics(), nullptr);
}

// ---------------------------------------------------------------------------
// Updates

TEST_F(AboutPageTest, TheUpdateSwitchesWriteTheirKeysAtOnceAndForLater) {
    struct Case {
        const char* what;
        // A function and not a pointer, because the loop makes the page twice and has to find the
        // switch in each.
        std::function<SettingSwitch*(AboutView&)> toggle;
        QString key;
    };
    const std::vector<Case> cases = {
        {"install automatically", [](AboutView& p) { return p.autoInstallUpdatesSwitch(); }, kAutoInstall},
        {"beta updates", [](AboutView& p) { return p.betaUpdatesSwitch(); }, kBeta},
    };
    for (const Case& c : cases) {
        PageSources made(facts("1.0", "1", std::nullopt, "x86_64", "x86_64", true));
        auto page = std::make_unique<AboutView>(nullptr, made.sources);
        SettingSwitch* toggle = c.toggle(*page);
        EXPECT_EQ(toggle->key(), c.key) << c.what;
        EXPECT_FALSE(toggle->isChecked()) << c.what;  // off on a fresh installation
        // Showing the default must not store it; otherwise a later change of the default would not
        // reach this user.
        EXPECT_FALSE(defaults().hasStoredValue(c.key)) << c.what;

        toggle->click();
        EXPECT_TRUE(defaults().boolForKey(c.key)) << c.what;
        // Writes the store out to its file, which the second UserDefaults object below reads on
        // its own.
        defaults().synchronize();
        // Read again from the file, as the next launch does.
        UserDefaults reread(UserDefaults::standardFilePath());
        // The optional tells a stored true from a key that is missing from the file.
        EXPECT_EQ(reread.booleanIfPresent(c.key), std::optional<bool>(true)) << c.what;

        // A page made anew shows the stored value; a change made elsewhere shows at once.
        page = std::make_unique<AboutView>(nullptr, made.sources);
        // The assignment destroyed the earlier page and its switch, so the old pointer must not be
        // used any more.
        toggle = c.toggle(*page);
        EXPECT_TRUE(toggle->isChecked()) << c.what;
        defaults().setBool(c.key, false);
        // Checked without running the event loop: the switch has to follow within the call that
        // stores the value.
        EXPECT_FALSE(toggle->isChecked()) << c.what;
        // The other switch is left alone.
        for (const Case& other : cases)
            if (other.key != c.key) EXPECT_FALSE(defaults().hasStoredValue(other.key)) << c.what;
        // The next row starts by expecting no stored value, and TearDown() comes just once, after
        // the loop.
        forgetSettings();
    }
}

class RecordingFramework : public UpdateFramework {
public:
    void checkForUpdatesByUser() override { ++checks; }
    // Atomic, so the test can read it whichever thread the check is made on.
    std::atomic<int> checks{0};
};

TEST_F(AboutPageTest, CheckForUpdatesAsksTheUpdateFramework) {
    // The test holds a reference of its own, so the count can still be read after the manager has
    // let go of the framework.
    auto framework = std::make_shared<RecordingFramework>();
    UpdaterManager::shared().setFramework(framework);
    PageSources made(facts("1.0", "1", std::nullopt, "x86_64", "x86_64", true));
    AboutView page(nullptr, made.sources);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    page.checkForUpdatesButton()->click();
    // The click need not reach the framework before it returns, so the test waits for the count.
    ASSERT_TRUE(waitUntil([&] { return framework->checks == 1; }));
    // From the keyboard.
    page.checkForUpdatesButton()->setFocus();
    QTest::keyClick(page.checkForUpdatesButton(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return framework->checks == 2; }));
    // Time for a surplus check to arrive: a press that asked twice would bring the count to 3.
    spinEventLoop(50);
    EXPECT_EQ(framework->checks, 2);
    // The page shows nothing of the check's outcome: that is the framework's.
    EXPECT_FALSE(page.linksStatus()->isVisible());

    // Without a framework the check does nothing.
    UpdaterManager::shared().setFramework(nullptr);
    page.checkForUpdatesButton()->click();
    // Nothing happens that could be waited for, so the test gives a stray check a fixed time to
    // appear.
    spinEventLoop(50);
    EXPECT_EQ(framework->checks, 2);
}

// ---------------------------------------------------------------------------
// The bug report and the review page

// A made-up xdg-open first on PATH: it records its argument and exits with
// `status`.
class DesktopOpener {
public:
    // dir_ is declared before path_ because the new PATH is built from its folder. The system
    // folders stay behind it, so other programs are still found.
    explicit DesktopOpener(int status) : path_("PATH", (dir_.path() + QStringLiteral(":/usr/bin:/bin")).toUtf8()) {
        // "$*" puts the arguments of one call on one line, and the line is appended, so the number
        // of lines is the number of calls. With status 3 the script ends in "exit 3", which the
        // page has to take as a failure.
        const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + record().toUtf8() + "\"\nexit " +
                                  QByteArray::number(status) + "\n";
        const QString file = dir_.filePath(QStringLiteral("xdg-open"));
        EXPECT_TRUE(writeFileBytes(file, script));
        // The script can be started as a program only with the execute permission, which a newly
        // written file normally lacks.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString record() const { return dir_.filePath(QStringLiteral("opened")); }
    // One entry per call; SkipEmptyParts drops the empty piece after the last line break.
    QStringList opened() const {
        return QString::fromUtf8(readFileBytes(record())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir dir_;
    EnvironmentGuard path_;
};

TEST_F(AboutPageTest, TheBugReportAndTheReviewPageOpenThroughTheDesktop) {
    struct Case {
        const char* what;
        std::function<QPushButton*(AboutView&)> link;
        int status;
        // Left empty in the failing rows, where just the message matters; the loop tests it before
        // calling, as calling an empty std::function throws.
        std::function<void(const QUrl& opened)> checkOpened;
        QString problem;  // empty: none told
    };
    const QUrl review = AppInfo::reviewURL();
    const std::vector<Case> cases = {
        {"the bug report", [](AboutView& p) { return p.reportBugButton(); }, 0,
         [](const QUrl& url) {
             // In a mailto address the path is the recipient and the subject is percent-encoded in
             // the query, so it is decoded fully before it is compared.
             EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
             EXPECT_EQ(url.path(), AppInfo::supportEmailAddress());
             EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
                       AppInfo::bugReportMail().subject);
         },
         QString()},
        {"the review page", [](AboutView& p) { return p.reviewButton(); }, 0,
         [review](const QUrl& url) { EXPECT_EQ(url, review); }, QString()},
        {"no mail program",
         [](AboutView& p) { return p.reportBugButton(); },
         3,
         {},
         AppInfo::bugReportFailureMessage()},
        {"no browser",
         [](AboutView& p) { return p.reviewButton(); },
         3,
         {},
         L10n::string(QStringLiteral("menu.review_open_failed %@"), {review.toString()})},
    };
    for (const Case& c : cases) {
        // Made before the page and destroyed after it, so the made-up program is first on PATH for
        // each click in this row.
        DesktopOpener opener(c.status);
        PageSources made(facts("1.0", "1", std::nullopt, "x86_64", "x86_64", true));
        AboutView page(nullptr, made.sources);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page)) << c.what;
        c.link(page)->click();
        // The opener runs as a process of its own, so its record appears some time after the
        // click.
        ASSERT_TRUE(waitUntil([&] { return opener.opened().size() == 1; })) << c.what;
        // The opener is handed the encoded form. Strict parsing turns a malformed address into an
        // empty one, which the checks then reject.
        if (c.checkOpened) c.checkOpened(QUrl::fromEncoded(opener.opened().front().toUtf8(), QUrl::StrictMode));
        if (c.problem.isEmpty()) {
            // Leaves time for a problem to be reported late, since success shows no sign that
            // could be waited for.
            spinEventLoop(100);
            EXPECT_FALSE(page.linksStatus()->isVisible()) << c.what;
        } else {
            // The failure is known when the process has ended with its status, so the line appears
            // after the click has returned.
            ASSERT_TRUE(waitUntil([&] { return page.linksStatus()->isVisible(); })) << c.what;
            EXPECT_EQ(page.linksStatus()->text(), c.problem) << c.what;
            EXPECT_TRUE(isRed(page.linksStatus())) << c.what;
            // Trying again hides the earlier problem until it is told again.
            c.link(page)->click();
            // Checked straight after the click, before the event loop has run: the old message
            // must go with the press itself, and the new failure cannot have been handled yet.
            EXPECT_FALSE(page.linksStatus()->isVisible()) << c.what;
            ASSERT_TRUE(waitUntil([&] { return page.linksStatus()->isVisible(); })) << c.what;
        }
    }
}

// ---------------------------------------------------------------------------
// The processor warning

TEST_F(AboutPageTest, TheProcessorWarningIsASheetWhoseAnswerIsKept) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // An x86-64 build on an ARM processor, marked unsupported; without that the page has no
    // warning button to press.
    PageSources made(facts("1.0", "1", std::nullopt, "arm64", "x86_64", false));
    auto* page = new AboutView(nullptr, made.sources);
    layout->addWidget(page);
    window.resize(640, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_NE(page->processorWarningButton(), nullptr);
    EXPECT_GT(page->processorWarningButton()->colour().red(), 180);

    // Escape closes it without an answer.
    page->processorWarningButton()->click();
    // Becomes null when the dialog is deleted, so the waits below check that closing destroys the
    // sheet and does not just hide it.
    QPointer<QDialog> sheet = page->processorWarningSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    // The sheet belongs to the whole window and not to the page inside it, so it blocks that
    // window and no other.
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    // Closing without an answer stores nothing at all, not even false.
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("intelArchWarningShown")));

    // Its button stores the answer and closes it.
    page->processorWarningButton()->click();
    // A new dialog, as the first one was deleted when it closed.
    sheet = page->processorWarningSheet();
    ASSERT_NE(sheet, nullptr);
    // A second press while it shows opens no second sheet.
    page->processorWarningButton()->click();
    EXPECT_EQ(page->processorWarningSheet(), sheet.data());
    // Counts the dialogs under the window, which would also reveal a second sheet that the page
    // does not report.
    EXPECT_EQ(window.findChildren<QDialog*>().size(), 1);
    auto* acknowledge = sheet->findChild<QPushButton*>(QStringLiteral("intelWarningAcknowledge"));
    ASSERT_NE(acknowledge, nullptr);
    acknowledge->click();
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("intelArchWarningShown")));
    // The page must give up its own pointer too, or the next press would meet a deleted sheet.
    EXPECT_EQ(page->processorWarningSheet(), nullptr);
}

// ---------------------------------------------------------------------------
// Diagnostics

// A save panel that answers for the user and notes what it was asked, and
// whether the confirmation line showed at that moment.
class AnsweringSavePanel : public SavePanel {
public:
    // Without a value the panel answers as if the user had cancelled.
    std::optional<QString> answer;
    std::vector<Request> requests;
    // Runs while the panel would be open: after the request is noted and before the answer goes
    // back.
    std::function<void()> onAsked;
    // Returns at once without an event loop of its own, so a test can click Export and check the
    // outcome on the next line.
    std::optional<QString> runModal(const Request& request, QWidget*) override {
        requests.push_back(request);
        if (onAsked) onAsked();
        return answer;
    }
};

class DiagnosticsTest : public AboutPageTest {
protected:
    void SetUp() override {
        // Overriding hides the base version, so it is called explicitly; TearDown() is inherited
        // unchanged.
        AboutPageTest::SetUp();
        ASSERT_TRUE(root_.isValid());
        folder_ = root_.path() + QStringLiteral("/Logs/Murmela");
        logger_ = std::make_unique<DebugLogger>(folder_);
        panel_ = std::make_shared<AnsweringSavePanel>();
    }
    // The result holds the raw logger pointer and the fixture itself, so a section made from it
    // must not outlive the test body.
    DiagnosticsSection::Sources sources() {
        DiagnosticsSection::Sources made;
        made.logger = logger_.get();
        made.savePanel = panel_;
        made.reveal = [this](const QStringList& paths) { revealed_ << paths; };
        return made;
    }
    QString logFile(const char* name) const { return folder_ + QLatin1Char('/') + QLatin1String(name); }
    // Debug logging on, and a line in each of the two logs.
    void writeSomeLogs(const QString& line) {
        // The logger drops lines while this setting is off, so it has to be on before the first
        // line.
        defaults().setBool(kDebugLogging, true);
        logger_->log(line);
        logger_->logEngine(line + QStringLiteral(" (engine)"));
        // Lines are queued; flush() makes sure they are in the files before a test reads or
        // exports them.
        logger_->flush();
    }
    static QStringList zipEntries(const QString& zip) {
        QProcess unzip;
        // "-Z1" lists the entries one name to a line. If unzip is missing, hangs or fails, the
        // marker entry comes back, so an expectation fails with a readable reason instead of an
        // empty list.
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip});
        if (!unzip.waitForFinished(30000) || unzip.exitCode() != 0) return {QStringLiteral("<unzip failed>")};
        return QString::fromUtf8(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    static QString zipMember(const QString& zip, const QString& member) {
        QProcess unzip;
        // "-p" writes the member's bytes to standard output without names or headings, so the
        // result is the file's own text.
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, member});
        if (!unzip.waitForFinished(30000) || unzip.exitCode() != 0) return QStringLiteral("<unzip failed>");
        return QString::fromUtf8(unzip.readAllStandardOutput());
    }
    // The archives DebugLogger left in the temporary folder.
    static QStringList temporaryArchives() {
        // The temporary folder is shared with other loggers and programs, so callers compare the
        // result with a list taken earlier.
        QStringList found;
        const QDir temp(QDir::tempPath());
        for (const QString& folder : temp.entryList({QStringLiteral("murmela-logs-*")}, QDir::Dirs))
            if (QFile::exists(temp.filePath(folder + QStringLiteral("/Murmela-logs.zip"))))
                found << temp.filePath(folder + QStringLiteral("/Murmela-logs.zip"));
        return found;
    }

    // Declared ahead of the logger, so the folder is removed after the logger that writes into it
    // is gone.
    QTemporaryDir root_;
    QString folder_;
    std::unique_ptr<DebugLogger> logger_;
    std::shared_ptr<AnsweringSavePanel> panel_;
    QStringList revealed_;
};

TEST_F(DiagnosticsTest, TheSwitchTurnsTheFileLogsOnAndOffAndShowsTheHintMeanwhile) {
    DiagnosticsSection section(sources());
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    // A fresh installation: off, no hint.
    EXPECT_FALSE(section.debugLoggingSwitch()->isChecked());
    EXPECT_EQ(section.debugLoggingSwitch()->key(), kDebugLogging);
    EXPECT_FALSE(section.hint()->isVisible());
    logger_->log(QStringLiteral("while off"));
    // Without the flush a missing line might just be late; after it, its absence means that it was
    // dropped.
    logger_->flush();
    EXPECT_FALSE(readFileBytes(logFile("murmela_flow.log")).contains("while off"));

    section.debugLoggingSwitch()->click();
    EXPECT_TRUE(defaults().boolForKey(kDebugLogging));
    EXPECT_TRUE(section.hint()->isVisible());
    EXPECT_EQ(section.hint()->text(), L10n::string(QStringLiteral("about.debug_logging_hint")));
    logger_->log(QStringLiteral("the next line"));
    // The same logger object takes up writing, so the switch works without a restart.
    logger_->flush();
    EXPECT_TRUE(readFileBytes(logFile("murmela_flow.log")).contains("the next line"));

    section.debugLoggingSwitch()->click();
    EXPECT_FALSE(defaults().boolForKey(kDebugLogging));
    EXPECT_FALSE(section.hint()->isVisible());
    logger_->log(QStringLiteral("off again"));
    logger_->flush();
    EXPECT_FALSE(readFileBytes(logFile("murmela_flow.log")).contains("off again"));

    // Switched on elsewhere (the tray's settings): the switch and hint follow.
    defaults().setBool(kDebugLogging, true);
    // As with the update switches, the change has to show before the event loop runs.
    EXPECT_TRUE(section.debugLoggingSwitch()->isChecked());
    EXPECT_TRUE(section.hint()->isVisible());
}

TEST_F(DiagnosticsTest, ExportWritesTheArchiveWhereThePanelPointsAndReplacesAFileOfThatName) {
    writeSomeLogs(QStringLiteral("reproduced the problem"));
    ASSERT_TRUE(writeFileBytes(logFile("murmela_flow.prev.log"), "the launch before\n"));
    const QString chosenFolder = root_.path() + QStringLiteral("/Documents");
    ASSERT_TRUE(QDir().mkpath(chosenFolder));
    const QString target = chosenFolder + QStringLiteral("/Murmela-logs.zip");
    // Not an archive, so the entries read back below prove that the file was replaced and not
    // added to.
    ASSERT_TRUE(writeFileBytes(target, "an older export"));
    panel_->answer = target;

    DiagnosticsSection section(sources());
    section.show();
    section.clearButton()->click();  // the confirmation shows ...
    ASSERT_TRUE(waitUntil([&] { return section.clearedConfirmation()->isVisible(); }));
    // The clearing just above takes away the lines written at the start, so the logs are filled
    // again for the export.
    writeSomeLogs(QStringLiteral("reproduced the problem"));
    // Starts as true, so the expectation below also fails if the panel is never asked.
    bool confirmationWhileAsked = true;
    panel_->onAsked = [&] { confirmationWhileAsked = section.clearedConfirmation()->isVisible(); };
    section.exportButton()->click();

    // ... and is hidden before the panel opens.
    ASSERT_EQ(panel_->requests.size(), 1u);
    EXPECT_FALSE(confirmationWhileAsked);
    const SavePanel::Request& asked = panel_->requests.front();
    EXPECT_EQ(asked.proposedFileName, QStringLiteral("Murmela-logs.zip"));
    EXPECT_EQ(asked.allowedExtension, QStringLiteral("zip"));
    EXPECT_TRUE(asked.canCreateDirectories);

    // The older file is replaced by the archive of the log folder.
    const QStringList entries = zipEntries(target);
    // Entry names begin with the name of the log folder, here "Murmela", and not with its whole
    // path.
    EXPECT_TRUE(entries.contains(QStringLiteral("Murmela/murmela_flow.log"))) << entries.join(' ').toStdString();
    EXPECT_TRUE(entries.contains(QStringLiteral("Murmela/murmela_engine.log")));
    EXPECT_TRUE(zipMember(target, QStringLiteral("Murmela/murmela_flow.log")).contains("reproduced the problem"));
    EXPECT_TRUE(zipMember(target, QStringLiteral("Murmela/murmela_engine.log"))
                    .contains(QStringLiteral("reproduced the problem (engine)")));
    // Read and write for the owner and nothing for others.
    EXPECT_EQ(permissionBits(target), 0600);  // it holds dictated text
    // Hidden files are listed too, so a temporary file left beside the archive would show up.
    EXPECT_EQ(QDir(chosenFolder).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Murmela-logs.zip")});

    // Shown in the file manager, and told.
    EXPECT_EQ(revealed_, QStringList{target});
    EXPECT_TRUE(section.status()->isVisible());
    EXPECT_EQ(section.status()->text(),
              L10n::string(QStringLiteral("about.export.saved %@"), {DiagnosticsSection::shownPath(target)}));
}

TEST_F(DiagnosticsTest, AnExportThatCannotBeSavedThereKeepsWhatWasThereAndTellsWhereTheArchiveIs) {
    struct Case {
        const char* what;
        std::function<QString(const QString& base)> prepare;  // makes the place, returns the chosen path
    };
    // Three ways for the save to fail: the target is a folder with something in it, its parent is
    // a file, and its parent does not exist. The last row also shows that an export does not make
    // the missing folder.
    const std::vector<Case> cases = {
        {"a folder of that name",
         [](const QString& base) {
             const QString path = base + QStringLiteral("/Murmela-logs.zip");
             QDir().mkpath(path);
             writeFileBytes(path + QStringLiteral("/keep.txt"), "mine");
             return path;
         }},
        {"a 'folder' that is a file",
         [](const QString& base) {
             writeFileBytes(base + QStringLiteral("/notes"), "a file, not a folder");
             return base + QStringLiteral("/notes/Murmela-logs.zip");
         }},
        {"a folder that does not exist",
         [](const QString& base) { return base + QStringLiteral("/gone/Murmela-logs.zip"); }},
    };
    writeSomeLogs(QStringLiteral("something to send"));
    for (const Case& c : cases) {
        // A new folder for each row, so what one row prepares cannot affect the next.
        QTemporaryDir place;
        panel_->answer = c.prepare(place.path());
        revealed_.clear();
        DiagnosticsSection section(sources());
        section.exportButton()->click();

        ASSERT_EQ(revealed_.size(), 1) << c.what;
        // The archive has been made by the time saving fails, so the user is led to that copy
        // instead of losing the export.
        const QString archive = revealed_.front();
        EXPECT_EQ(QFileInfo(archive).fileName(), QStringLiteral("Murmela-logs.zip")) << c.what;
        EXPECT_NE(archive, *panel_->answer) << c.what;
        EXPECT_TRUE(zipEntries(archive).contains(QStringLiteral("Murmela/murmela_flow.log"))) << c.what;
        const QString told = section.status()->text();
        // This section is never shown, so isVisible() would be false for its parts; isVisibleTo()
        // tells whether the line would show along with the section.
        EXPECT_TRUE(section.status()->isVisibleTo(&section)) << c.what;
        EXPECT_TRUE(told.contains(DiagnosticsSection::shownPath(*panel_->answer)))
            << c.what << " " << told.toStdString();
        EXPECT_TRUE(told.contains(DiagnosticsSection::shownPath(QFileInfo(archive).path()))) << c.what;
        EXPECT_TRUE(isRed(section.status())) << c.what;
        // Nothing of what was there is lost.
        EXPECT_EQ(readFileBytes(place.path() + QStringLiteral("/Murmela-logs.zip/keep.txt")).isEmpty(),
                  QString::fromLatin1(c.what) != QStringLiteral("a folder of that name"))
            << c.what;
        // Lists files and not folders, so the prepared folder of that name does not count, while a
        // partly written archive would.
        EXPECT_EQ(QDir(place.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".zip")),
                  QStringList())
            << c.what;
    }
}

TEST_F(DiagnosticsTest, ACancelledPanelLeavesTheArchiveInTheTemporaryFolder) {
    writeSomeLogs(QStringLiteral("first"));
    panel_->answer = std::nullopt;
    DiagnosticsSection section(sources());
    // Taken before the export, so the archive this test makes is what remains once these are
    // removed from the later list.
    const QStringList before = temporaryArchives();  // other loggers' exports
    section.exportButton()->click();
    EXPECT_EQ(panel_->requests.size(), 1u);
    EXPECT_TRUE(revealed_.isEmpty());
    EXPECT_FALSE(section.status()->isVisibleTo(&section));
    QStringList archives = temporaryArchives();
    for (const QString& earlier : before) archives.removeAll(earlier);
    // Asserted, because front() is used below and needs an entry.
    ASSERT_EQ(archives.size(), 1);
    // The separator and the line break pin the whole message, so the entry must end in exactly
    // "first".
    EXPECT_TRUE(zipMember(archives.front(), QStringLiteral("Murmela/murmela_flow.log")).contains(" - first\n"));

    // The next export replaces it with a fresh archive.
    writeSomeLogs(QStringLiteral("second"));
    section.exportButton()->click();
    // One more than at the start, not two: the second export uses the first one's place, so
    // cancelled exports do not pile up.
    EXPECT_EQ(temporaryArchives().size(), before.size() + 1);
    EXPECT_TRUE(zipMember(archives.front(), QStringLiteral("Murmela/murmela_flow.log")).contains(" - second\n"));
}

TEST_F(DiagnosticsTest, WithoutLogsTheFolderIsShownAndNoPanelOpens) {
    struct Case {
        const char* what;
        bool hasFolder;
        QString expectedRevealed;  // empty: nothing shown
        std::function<QString()> message;
    };
    // When the log folder is gone its parent is shown, as the folder itself cannot be opened. A
    // logger without any folder has nothing to show, so the message is all there is.
    const std::vector<Case> cases = {
        {"the log folder was deleted", true, root_.path() + QStringLiteral("/Logs"),
         [this] {
             return L10n::string(QStringLiteral("about.export.no_logs %@"), {DiagnosticsSection::shownPath(folder_)});
         }},
        {"the logger has no folder", false, QString(),
         [] { return L10n::string(QStringLiteral("about.export.no_log_folder")); }},
    };
    for (const Case& c : cases) {
        revealed_.clear();
        panel_->requests.clear();
        DebugLogger inert(std::nullopt);
        DiagnosticsSection::Sources made = sources();
        if (c.hasFolder) {
            // Empties the queue first, so no late line is written into the folder after it has
            // been removed.
            logger_->flush();
            ASSERT_TRUE(QDir(folder_).removeRecursively());
        } else {
            made.logger = &inert;
        }
        DiagnosticsSection section(made);
        section.exportButton()->click();
        // There is nothing to save, so the user is not asked for a place first.
        EXPECT_TRUE(panel_->requests.empty()) << c.what;
        EXPECT_EQ(revealed_, c.expectedRevealed.isEmpty() ? QStringList() : QStringList{c.expectedRevealed}) << c.what;
        EXPECT_EQ(section.status()->text(), c.message()) << c.what;
        EXPECT_TRUE(section.status()->isVisibleTo(&section)) << c.what;
    }
}

TEST_F(DiagnosticsTest, ClearEmptiesTheLogsAndSaysSo) {
    writeSomeLogs(QStringLiteral("old"));
    // The files kept from the previous launch hold text too, so clearing has to take them as well
    // as the current ones.
    for (const char* previous : {"murmela_flow.prev.log", "murmela_engine.prev.log"})
        ASSERT_TRUE(writeFileBytes(logFile(previous), "the launch before\n"));
    // Clearing goes by the names of the logs and must leave any other file in the folder alone.
    ASSERT_TRUE(writeFileBytes(logFile("notes.txt"), "not a log"));
    DiagnosticsSection section(sources());
    section.show();
    bool finished = false;
    // The confirmation appears before the files are gone, so this signal is what the test waits
    // for before looking at the folder.
    QObject::connect(&section, &DiagnosticsSection::clearFinished, [&] { finished = true; });

    // A line queued just before the press goes too.
    logger_->log(QStringLiteral("queued just before"));
    // The line before this is deliberately not flushed: if clearing overtook it, writing it
    // afterwards would bring murmela_flow.log back and the check below would fail.
    section.clearButton()->click();
    EXPECT_TRUE(section.clearedConfirmation()->isVisible());  // at once
    EXPECT_EQ(section.clearedConfirmation()->text(), L10n::string(QStringLiteral("about.logs_cleared")));
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    for (const char* name :
         {"murmela_flow.log", "murmela_engine.log", "murmela_flow.prev.log", "murmela_engine.prev.log"})
        EXPECT_FALSE(QFile::exists(logFile(name))) << name;
    EXPECT_TRUE(QFile::exists(logFile("notes.txt")));
    EXPECT_TRUE(section.clearedConfirmation()->isVisible());
    EXPECT_FALSE(section.status()->isVisible());
    EXPECT_TRUE(revealed_.isEmpty());

    // The next line makes its file again.
    logger_->log(QStringLiteral("after clearing"));
    // Deleting the file must not leave the logger writing to one that no longer has a name.
    logger_->flush();
    EXPECT_TRUE(readFileBytes(logFile("murmela_flow.log")).contains("after clearing"));

    // Clearing again keeps the line; an export hides it (also when cancelled).
    finished = false;
    // The flag was reset just before, so the wait below is for this clearing and not the first.
    section.clearButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_TRUE(section.clearedConfirmation()->isVisible());
    panel_->answer = std::nullopt;
    section.exportButton()->click();
    EXPECT_FALSE(section.clearedConfirmation()->isVisible());
}

TEST_F(DiagnosticsTest, AClearingThatFailsNamesTheFilesLeftAndShowsTheirFolder) {
    writeSomeLogs(QStringLiteral("old"));
    // A log that cannot be removed as a file: a folder of that name with something in it.
    ASSERT_TRUE(QDir().mkpath(logFile("murmela_engine.prev.log")));
    // The entry inside matters: a folder with something in it cannot be removed by a plain delete,
    // so the failure does not depend on permissions, which would not stop a privileged user.
    ASSERT_TRUE(writeFileBytes(logFile("murmela_engine.prev.log") + QStringLiteral("/inside"), "x"));
    DiagnosticsSection section(sources());
    section.show();
    bool finished = false;
    QObject::connect(&section, &DiagnosticsSection::clearFinished, [&] { finished = true; });
    section.clearButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished; }));

    // One file that cannot be removed does not end the clearing; the others are still taken.
    EXPECT_FALSE(QFile::exists(logFile("murmela_flow.log")));  // the others still go
    EXPECT_FALSE(QFile::exists(logFile("murmela_engine.log")));
    // The confirmation shows as soon as Clear is pressed, so on a failure it has to be taken back.
    EXPECT_FALSE(section.clearedConfirmation()->isVisible());
    ASSERT_TRUE(section.status()->isVisible());
    const QString told = section.status()->text();
    EXPECT_TRUE(told.contains(QStringLiteral("murmela_engine.prev.log"))) << told.toStdString();
    // Just what is left is named; listing a log that did go would send the user after nothing.
    EXPECT_FALSE(told.contains(QStringLiteral("murmela_flow.log"))) << told.toStdString();
    EXPECT_TRUE(told.contains(DiagnosticsSection::shownPath(folder_))) << told.toStdString();
    // The log folder itself this time, since it still exists and holds the file that stayed.
    EXPECT_EQ(revealed_, QStringList{folder_});
}

TEST_F(DiagnosticsTest, TheLinksWorkFromTheKeyboard) {
    writeSomeLogs(QStringLiteral("keys"));
    panel_->answer = std::nullopt;
    DiagnosticsSection section(sources());
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    // Strong focus means reachable both with Tab and by a click; each control is checked, as one
    // left out would break the keyboard path.
    for (QWidget* control :
         std::initializer_list<QWidget*>{section.debugLoggingSwitch(), section.exportButton(), section.clearButton()})
        EXPECT_EQ(control->focusPolicy(), Qt::StrongFocus) << control->objectName().toStdString();
    section.clearButton()->setFocus();
    // Return is tried on one link and Space on the other, so both keys are covered.
    QTest::keyClick(section.clearButton(), Qt::Key_Return);
    EXPECT_TRUE(section.clearedConfirmation()->isVisible());
    section.exportButton()->setFocus();
    QTest::keyClick(section.exportButton(), Qt::Key_Space);
    EXPECT_EQ(panel_->requests.size(), 1u);
}

// ---------------------------------------------------------------------------
// The filled prominent button

TEST(AccentProminentStyle, PressingDimsTheFillButNotTheLabel) {
    // The black background makes the dimming measurable: a partly transparent fill over black is
    // just the fill's colour times its opacity.
    QWidget host;
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, Qt::black);
    host.setPalette(palette);
    auto* button = new QPushButton(QStringLiteral("Continue"), &host);
    const QColor fill(0, 122, 255);
    settings_ui::setAccentProminentStyle(button, fill, Qt::white);
    // Keeps a focus frame from being drawn over the pixels that are measured.
    button->setFocusPolicy(Qt::NoFocus);
    button->adjustSize();
    host.resize(button->size());
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    // Grabs the host and not the button, so the black behind a translucent fill is part of the
    // picture.
    const auto look = [&] { return host.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const QImage normal = look();
    // Shows the pressed look without a mouse and without sending a click.
    button->setDown(true);
    const QImage pressed = look();
    button->setDown(false);

    // The fill, away from the corners and the label: at full strength, then
    // at three quarters over the black behind it.
    const QPoint inFill(button->width() / 2, button->height() - 4);
    // The image is measured in device pixels, so the point is scaled: at a ratio of 2, (40, 20)
    // becomes (80, 40).
    const QColor full = normal.pixelColor(inFill * normal.devicePixelRatio());
    const QColor dimmed = pressed.pixelColor(inFill * pressed.devicePixelRatio());
    EXPECT_NEAR(full.blue(), 255, 3);
    // 255 × 0.75 is 191.25 and 122 × 0.75 is 91.5. The margin of 6 takes blue from 186 to 197 and
    // green from 86 to 97, so an undimmed fill fails on both.
    EXPECT_NEAR(dimmed.blue(), 255 * 0.75, 6);
    EXPECT_NEAR(dimmed.green(), 122 * 0.75, 6);

    // The label's white pixels stay white.
    int white = 0, stillWhite = 0;
    // Counts fully white pixels alone. The smoothed edges of the letters are mixed with the fill,
    // so they darken with it and cannot be expected to stay the same.
    for (int y = 0; y < normal.height(); ++y)
        for (int x = 0; x < normal.width(); ++x)
            if (normal.pixelColor(x, y) == QColor(Qt::white)) {
                ++white;
                if (pressed.pixelColor(x, y) == QColor(Qt::white)) ++stillWhite;
            }
    // Without a drawn label both counts would be zero and the comparison would pass without
    // testing anything.
    ASSERT_GT(white, 10);
    EXPECT_EQ(stillWhite, white);
}

}  // namespace

// "Export Logs…" and the other save panels open in the home folder, or in
// the folder of a path proposed whole, never in the program's working folder.
TEST(SavePanelStart, ABareFileNameOpensInTheHomeFolderAndAWholePathInItsFolder) {
    struct Case {
        const char* what;
        QString proposed;
        QString expected;
    };
    const QString home = QDir::homePath();
    // The folder part counts only in an absolute path: "logs/murmela.txt" opens in the home folder
    // and not in a "logs" folder below it or below the working folder.
    for (const Case& c : {Case{"a bare file name", QStringLiteral("murmela-logs.txt"), home},
                          Case{"no name", QString(), home},
                          Case{"a relative path", QStringLiteral("logs/murmela.txt"), home},
                          Case{"a whole path", QStringLiteral("/var/tmp/murmela.txt"), QStringLiteral("/var/tmp")}}) {
        SavePanel::Request request;
        request.proposedFileName = c.proposed;
        EXPECT_EQ(SavePanel::startFolder(request), c.expected) << c.what;
    }
}
