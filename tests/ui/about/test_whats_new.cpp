// The what's-new panel: when it is due (versions ordered by their numbers),
// what showing it records, its two answers from the mouse and the keyboard,
// and its texts whole at a larger font.

#include "controller/follow_up_prompts.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "core/version_number.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/panels/whats_new_panel.h"
#include "ui/indicators/animation_clock.h"
#include "ui/kit/settings_section.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// These tests run against the process-wide standard defaults, so the seen-version key outlives a
// single test and has to be set or removed before anything relies on it. The rule tests pass
// version strings straight to the comparison and to the due check. The panel tests drive a real
// panel by its buttons and keys, step its animation by hand, and read the outcome from the stored
// key and the notifications received.
UserDefaults& defaults() { return UserDefaults::standard(); }
const QString kSeen = QStringLiteral("lastSeenWhatsNewVersion");

// Plain text order would put "1.10" before "1.9", while by numbers 10 beats 9. Missing parts count
// as zero and surrounding spaces are ignored, so " 2.0 " equals "2".
TEST(VersionOrder, ComparesTheNumbersOfEachPart) {
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.10", "1.9", 1},          {"1.9", "1.10", -1},         {"1.2", "1.2.0", 0},
        {"0.10.0", "0.9.182", 1},    {"0.9.181", "0.9.182", -1},  {"1.0", "0.9.182", 1},
        {"0.9.182", "0.9.182", 0},   {" 2.0 ", "2", 0},           {"2.0.1", "2.0", 1},
    };
    for (const auto& c : cases) {
        const std::optional<int> order = compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        ASSERT_TRUE(order) << c.a << " vs " << c.b;
        // Only the sign of the result matters: a result of 3 becomes 1 - 0 = 1, and -3 becomes 0 -
        // 1 = -1.
        EXPECT_EQ((*order > 0) - (*order < 0), c.order) << c.a << " vs " << c.b;
    }
    // A word where a number belongs makes no version.
    EXPECT_FALSE(compareVersions(QStringLiteral("1.2.beta"), QStringLiteral("1.2.0")));
}

TEST(WhatsNewRule, DueOnceForTheAnnouncedVersionAndNotForAnOlderBuild) {
    // The table below is built around this version, so its rows have to be reworked whenever the
    // announced version changes.
    EXPECT_EQ(WhatsNewPanel::announcedVersion(), QStringLiteral("0.9.182"));
    // Due means the running version has reached the announced one and the seen version is still
    // below it. Running 1.0 with 0.9.100 seen is due, since 0.9.100 < 0.9.182 <= 1.0; with 0.9.182
    // seen it is not. A seen value that is no version, such as "last year", counts as nothing
    // seen, while an unreadable running version is never due.
    const struct {
        const char* running;
        const char* seen;  // nullptr: nothing stored
        bool due;
    } cases[] = {
        {"0.9.182", nullptr, true},  {"0.9.181", nullptr, false}, {"0.10.0", nullptr, true},
        {"1.0", "0.9.100", true},    {"1.0", "0.9.182", false},   {"1.0", "1.0", false},
        {"0.9.182", "", true},       {"", nullptr, false},        {"0.9.182", "last year", true},
        {"1.2.beta", nullptr, false},
    };
    for (const auto& c : cases) {
        // Each row stores or clears the key itself, so no row inherits the value of the one
        // before.
        if (c.seen) defaults().setString(kSeen, QString::fromLatin1(c.seen));
        else defaults().removeObject(kSeen);
        EXPECT_EQ(FollowUpPrompts::whatsNewShouldShow(QString::fromLatin1(c.running)), c.due)
            << "running " << c.running << ", seen " << (c.seen ? c.seen : "nothing");
    }
    EXPECT_FALSE(FollowUpPrompts::runningVersion().isEmpty());
}

class WhatsNewPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        defaults().removeObject(kSeen);
        NotificationCenter::defaultCenter().addObserver(QStringLiteral("openSettings"), &watching,
                                                        [this](const QVariantMap& info) { posts.push_back(info); });
    }
    void TearDown() override { L10n::setLanguage(QString()); }

    // The window pointer turns null once the panel has closed, which may come after the click
    // returns, hence the wait.
    bool waitClosed() { return waitUntil([&] { return !panel.panel(); }, 3000); }

    // Declared before the panel, which holds on to it by reference: members are destroyed in
    // reverse order, so the clock outlives the panel.
    ManualAnimationClock clock;
    WhatsNewPanel panel{clock};
    QObject watching;
    std::vector<QVariantMap> posts;
};

TEST_F(WhatsNewPanelTest, ShowingRecordsTheVersionAndConfigureOpensThePostProcessingPage) {
    panel.show();
    ASSERT_TRUE(panel.isVisible());
    EXPECT_EQ(defaults().stringForKey(kSeen), std::optional<QString>(WhatsNewPanel::announcedVersion()))
        << "seen from the moment it shows";
    // Centred on the screen, at least its designed size.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = panel.panel()->geometry();
    // Whole-pixel centres round, so one pixel of difference is allowed.
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
    EXPECT_GE(frame.width(), 420);
    EXPECT_GE(frame.height(), 460);

    // A second show only brings it to the front: nothing is written.
    defaults().removeObject(kSeen);
    // With the key removed first, a write by the second show would become visible; the same
    // pointer shows the window was reused.
    FloatingPanelWindow* first = panel.panel();
    panel.show();
    EXPECT_EQ(panel.panel(), first);
    EXPECT_FALSE(defaults().hasStoredValue(kSeen));

    panel.view()->configureButton()->click();
    // The manual clock moves only when told to, so the closing animation needs this step before
    // the wait.
    clock.advance(0.2);
    ASSERT_TRUE(waitClosed());
    // Asserted rather than expected, because the next line indexes the first post.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].value(QStringLiteral("tab")).toInt(), rawValue(SettingsSection::postProcessing));
    EXPECT_FALSE(defaults().hasStoredValue(kSeen)) << "answering writes nothing";
}

TEST_F(WhatsNewPanelTest, LaterOnlyClosesAndTheKeyboardAnswersToo) {
    const struct {
        const char* label;
        Qt::Key key;  // Qt::Key_unknown: the later button's click
        bool opensSettings;
    } cases[] = {
        {"later clicked", Qt::Key_unknown, false},
        {"Escape", Qt::Key_Escape, false},
        {"Return", Qt::Key_Return, true},
    };
    // One panel serves all rows, so each has to end closed: showing an open panel would only raise
    // it. Clearing the posts makes the count belong to this row alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        posts.clear();
        panel.show();
        ASSERT_TRUE(panel.isVisible());
        if (c.key == Qt::Key_unknown) panel.view()->laterButton()->click();
        else QTest::keyClick(panel.view(), c.key);
        clock.advance(0.2);
        ASSERT_TRUE(waitClosed());
        EXPECT_EQ(posts.size(), c.opensSettings ? 1u : 0u);
    }
}

TEST_F(WhatsNewPanelTest, ItsTextsShowWholeWithALargerFontInBothLanguages) {
    const QFont original = QApplication::font();
    QFont larger(QStringLiteral("DejaVu Sans"));
    // Half as large again as 10 points, so 15.
    larger.setPointSizeF(10 * 1.5);
    QApplication::setFont(larger);
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        panel.show();
        ASSERT_TRUE(panel.isVisible());
        // Lets pending layout and resize events run, so the measurements below see the final
        // geometry.
        QCoreApplication::processEvents();
        const QStringList cut = textfit::cutTexts(panel.panel());
        EXPECT_TRUE(cut.isEmpty()) << language << ": " << cut.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(textfit::overlaps(panel.panel()).isEmpty()) << language;
        // Closing here makes the next language open a fresh window instead of raising the one
        // already laid out.
        panel.view()->laterButton()->click();
        clock.advance(0.2);
        ASSERT_TRUE(waitClosed());
    }
    QApplication::setFont(original);
}

}  // namespace
