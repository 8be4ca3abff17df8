// The About page on a real X server (Xvfb with openbox) at a scale of 2 with
// a desktop font half as large again as the default, in English and in
// French, in the narrowest room the settings window gives its pages: every
// text shows whole and nothing is drawn over anything else, with the longest
// texts the page can show (the processor note, the development panel, the
// credits opened, the debug-logging hint, an export's refusal and a failed
// bug report told); and Tab walks through every control in reading order.

#include "base/debug_logger.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "ui/kit/app_info.h"
#include "ui/settings/about_view.h"
#include "ui/settings/about_widgets.h"
#include "ui/settings/save_panel.h"
#include "ui/settings/setting_controls.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace {

// The initialiser runs while the program's globals are set up, before main can build a
// QApplication. Qt reads the scale factor when the application starts, so a call from SetUp would
// come too late to have an effect.
const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

// Answers at once with a fixed path and opens no dialog, so a click on the export button runs
// through to its result with nobody there to choose a folder.
class RefusingPanel : public SavePanel {
public:
    std::optional<QString> runModal(const Request&, QWidget*) override {
        // On Linux /proc/version is a plain file, so no folder can exist below it and the write
        // fails whoever runs the test.
        return QStringLiteral("/proc/version/a folder that cannot be/Murmela-logs.zip");
    }
};

struct PageState {
    const char* name;
    bool supported;
    bool development;
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes instead of its name.
void PrintTo(const PageState& s, std::ostream* os) { *os << s.name; }

// Two of the four combinations are enough: the second row has the processor note and the
// development panel together, the fullest page.
const PageState kStates[] = {
    {"Supported", true, false},
    {"UnsupportedWithDevelopmentPanel", false, true},
};

class AboutPageLayouts : public ::testing::TestWithParam<std::tuple<const char*, PageState>> {
protected:
    void SetUp() override {
        L10n::setLanguage(QString::fromLatin1(std::get<0>(GetParam())));
        font_ = std::make_unique<LargerDesktopFont>();
        UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    }
    void TearDown() override {
        UserDefaults::standard().removeObject(QStringLiteral("debugLoggingEnabled"));
        font_.reset();
        L10n::setLanguage(QString());
    }
    // Builds the page's input from fixed facts, so the result does not depend on the machine, and
    // from empty callbacks, so no click opens anything outside the page.
    AboutPageSources sources(const PageState& state) {
        AboutPageSources made;
        made.facts.versionDisplay =
            AppInfo::versionDisplay(QStringLiteral("10.12.3"), QStringLiteral("20461"),
                                    state.development ? std::optional(QStringLiteral("dev")) : std::nullopt);
        made.facts.architectureName = AppInfo::architectureName(QStringLiteral("arm64"), QStringLiteral("x86_64"));
        made.facts.supportedArchitecture = state.supported;
        made.facts.developmentServer = state.development;
        made.facts.licenses = AppInfo::openSourceLicenses();
        made.facts.reviewURL = AppInfo::reviewURL();
        // The page gets a pointer to the fixture's logger. Each test holds its page as a local
        // variable, so the page is gone before the logger.
        made.diagnostics.logger = &logger_;
        made.diagnostics.savePanel = std::make_shared<RefusingPanel>();
        made.diagnostics.reveal = [](const QStringList&) {};
        made.showReviewPrompt = [] {};
        made.resetReviewState = [] {};
        return made;
    }
    std::unique_ptr<LargerDesktopFont> font_;
    QTemporaryDir root_;
    // Must stay below root_: members are built in order of declaration, and this initialiser reads
    // the folder's path. In reverse, the logger is destroyed before the folder is removed.
    DebugLogger logger_{root_.path() + QStringLiteral("/Logs/Murmela")};
};

TEST_P(AboutPageLayouts, EveryTextShowsWhole) {
    const PageState state = std::get<1>(GetParam());
    // The settings window's narrowest page: its minimum width less the sidebar's.
    AboutView page(nullptr, sources(state));
    page.resize(510, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.licensesHeading()->click();
    logger_.log(QStringLiteral("something to export"));
    page.diagnostics()->exportButton()->click();
    // Checked without waiting, so the refusal has to be on show by the time click() returns.
    ASSERT_TRUE(page.diagnostics()->status()->isVisible());
    // The text is put on the label directly, which shows the failure without sending a report.
    page.linksStatus()->setText(AppInfo::bugReportFailureMessage());
    page.linksStatus()->show();
    EXPECT_EQ(page.developmentPanel() != nullptr, state.development);
    EXPECT_EQ(page.unsupportedNote() != nullptr, !state.supported);
    EXPECT_TRUE(textfit::settlesWhole(&page));
}

TEST_P(AboutPageLayouts, TabWalksThroughEveryControlInOrder) {
    const PageState state = std::get<1>(GetParam());
    AboutView page(nullptr, sources(state));
    page.resize(510, 700);
    page.show();
    // Waits for an active window, not just an exposed one, because keyboard focus is given only
    // inside the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    QList<QWidget*> expected = {page.checkForUpdatesButton(),
                                page.autoInstallUpdatesSwitch(),
                                page.betaUpdatesSwitch(),
                                page.reportBugButton(),
                                page.reviewButton(),
                                page.diagnostics()->debugLoggingSwitch(),
                                page.diagnostics()->exportButton(),
                                page.diagnostics()->clearButton()};
    if (!state.supported) expected << page.processorWarningButton();
    expected << page.licensesHeading();
    if (state.development)
        expected << page.findChild<QPushButton*>(QStringLiteral("showReviewPromptButton"))
                 << page.findChild<QPushButton*>(QStringLiteral("resetReviewStateButton"));
    page.checkForUpdatesButton()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return page.checkForUpdatesButton()->hasFocus(); }));
    // Starts at 1 because entry 0 already has the focus. The supported state has 9 controls and so
    // 8 Tab presses; the other has 12 and 11.
    for (qsizetype i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(waitUntil([&] { return expected[i]->hasFocus(); }))
            << "step " << i << ": "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    }
}

// Two languages times two states run each test four times, under names such as en_Supported.
INSTANTIATE_TEST_SUITE_P(LanguagesAndStates, AboutPageLayouts,
                         ::testing::Combine(::testing::Values("en", "fr"), ::testing::ValuesIn(kStates)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, PageState>>& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
