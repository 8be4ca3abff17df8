// The crash-report alert and the box that says no mail program took the
// mail, on a real X server with a window manager, at a scale of 2 with a
// desktop font half as large again, in English and French: every text shows
// whole, and the alert is answered from the keyboard (Tab between its
// buttons, Return on the focused one, Escape), the mail link reaching a
// made-up xdg-open only when "send" was chosen.

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_programs.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/about/crash_report_alert.h"
#include "ui/about/crash_reporter.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Initialised before main runs, so the variable already stands in the environment when a
// QApplication made there reads the scale. Set in SetUp, it would come too late for that
// application.
const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

// Two reports of this program, one of them in a crash collector's folder.
struct Reports {
    // The initialisers below call dir.filePath, and members are built in the order they are
    // declared, so dir has to stay first.
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("settings.json"))};
    QString folder = dir.filePath(QStringLiteral("Murmela/crash-reports"));
    QString collector = dir.filePath(QStringLiteral("crash"));
    Reports() {
        QDir().mkpath(folder);
        QDir().mkpath(collector);
        EXPECT_TRUE(writeFileBytes(folder + QStringLiteral("/Murmela-2026-12-18-064807-4242.crash"),
                                   "Murmela crash report\nSignal: 11 (SIGSEGV, segmentation fault)\n"));
        // ExecutablePath ends in the name that sources() hands over as the program's. With another
        // program there the count of 2 in the tests below would not be reached.
        EXPECT_TRUE(writeFileBytes(collector + QStringLiteral("/_usr_bin_murmela.1000.crash"),
                                   "ProblemType: Crash\nExecutablePath: /usr/bin/murmela\nSignal: 6\n"));
    }
    CrashReporter::Sources sources() const { return {folder, {collector}, QStringLiteral("murmela")}; }
};

class CrashReportPrompt : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        L10n::setLanguage(QString::fromLatin1(GetParam()));
        // Made here and released in TearDown, so the larger font covers one test's run and not the
        // fixture's whole life.
        font_ = std::make_unique<LargerDesktopFont>();
    }
    void TearDown() override {
        font_.reset();
        L10n::setLanguage(QString());
    }
    std::unique_ptr<LargerDesktopFont> font_;
};

// Asked anew at each key press, because Tab moves the focus between two presses. It is null while
// no widget of this application has the focus, so a test brings its window to the front first.
QWidget* focused() { return QApplication::focusWidget(); }

TEST_P(CrashReportPrompt, TheAlertShowsWholeAndIsAnsweredFromTheKeyboard) {
    FakePrograms programs;
    programs.add(QStringLiteral("xdg-open"));
    // The folder of made-up programs comes first, so a real xdg-open in /usr/bin is not the one
    // found.
    EnvironmentGuard path("PATH", (programs.path() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    struct Case {
        const char* keys;
        std::function<void()> press;
        bool sends;
    };
    // Gives back a function instead of pressing at once: the table is built before an alert
    // exists, and focused() must be asked when the key is pressed.
    const auto key = [](Qt::Key k) { return [k] { QTest::keyClick(focused(), k); }; };
    // The focus starts on "send". One Tab puts it on the other button, where Return sends nothing;
    // a second Tab comes back round to "send", and Space presses it.
    const std::vector<Case> cases = {
        {"Return", key(Qt::Key_Return), true},
        {"Escape", key(Qt::Key_Escape), false},
        {"Tab, Return",
         [] {
             QTest::keyClick(focused(), Qt::Key_Tab);
             QTest::keyClick(focused(), Qt::Key_Return);
         },
         false},
        {"Tab, Tab, Space",
         [] {
             QTest::keyClick(focused(), Qt::Key_Tab);
             QTest::keyClick(focused(), Qt::Key_Tab);
             QTest::keyClick(focused(), Qt::Key_Space);
         },
         true},
    };
    // The log of calls lives across the cases, so this is a running total: 1, 1, 1 and 2 after the
    // four cases.
    int mails = 0;
    for (const Case& c : cases) {
        // New files and new settings for each case, since a check stores its date and would not
        // offer the same reports a second time.
        Reports reports;
        CrashReporter reporter(reports.sources(), &reports.defaults);
        bool handedOver = false;
        QObject::connect(&reporter, &CrashReporter::mailHandedOver, [&](bool) { handedOver = true; });
        ASSERT_EQ(reporter.checkForCrashReports(), 2) << c.keys;
        ASSERT_TRUE(waitUntil([&] { return reporter.alert() && reporter.alert()->isVisible(); })) << c.keys;
        auto* alert = qobject_cast<CrashReportAlert*>(reporter.alert());
        ASSERT_NE(alert, nullptr);
        ASSERT_TRUE(bringToFront(alert, alert->sendButton())) << c.keys;
        EXPECT_TRUE(textfit::settlesWhole(alert)) << c.keys;
        EXPECT_TRUE(alert->informativeText().contains(QLatin1Char('2'))) << alert->informativeText().toStdString();

        c.press();
        ASSERT_TRUE(waitUntil([&] { return !reporter.alert(); })) << c.keys;
        if (c.sends) {
            ++mails;
            // The link is handed over some time after the alert has gone, so the log is counted
            // after the signal and not before.
            ASSERT_TRUE(waitUntil([&] { return handedOver; })) << c.keys;
        }
        EXPECT_EQ(programs.calls().count(QStringLiteral("xdg-open mailto:")), mails) << c.keys;
    }
}

TEST_P(CrashReportPrompt, TheFailureBoxShowsTheAddressAndTheFilesWhole) {
    FakePrograms programs;
    programs.addBroken(QStringLiteral("xdg-open"));
    // No system folders this time: a working xdg-open found there could take the mail, and the box
    // would not appear.
    EnvironmentGuard path("PATH", programs.path().toUtf8());
    Reports reports;
    CrashReporter reporter(reports.sources(), &reports.defaults);
    // Finding and sending are called directly, which leaves out the alert that
    // checkForCrashReports would show in between.
    const QList<CrashReporter::Entry> found = reporter.findNewCrashReports();
    ASSERT_EQ(found.size(), 2);
    reporter.sendCrashReports(found);
    ASSERT_TRUE(waitUntil([&] { return reporter.failureBox() && reporter.failureBox()->isVisible(); }));
    CrashReportFailureBox* box = reporter.failureBox();
    // Return goes to the box's own button, which the box gives the focus.
    auto* buttons = box->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    ASSERT_TRUE(bringToFront(box, ok));
    EXPECT_TRUE(textfit::settlesWhole(box));
    // One report lies in each of the two folders, so both paths have to appear in the list.
    EXPECT_TRUE(box->files().contains(reports.collector));
    EXPECT_TRUE(box->files().contains(reports.folder));
    ASSERT_TRUE(waitUntil([&] { return ok->hasFocus(); }));
    QTest::keyClick(ok, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !reporter.failureBox(); }));
}

INSTANTIATE_TEST_SUITE_P(Languages, CrashReportPrompt, ::testing::Values("en", "fr"));

}  // namespace
