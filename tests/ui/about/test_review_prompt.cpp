// The review prompt: when the service finds it due (dictations since its
// first use, recorded seconds, the answers, wrong stored types), and the
// card's three answers from the mouse and the keyboard.

#include "controller/review_prompt_service.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/kit/app_info.h"
#include "ui/panels/review_prompt_panel.h"
#include "ui/indicators/animation_clock.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }
using Service = ReviewPromptService;

class ReviewPromptServiceTest : public ::testing::Test {
protected:
    qint64 sessions = 0;
    Service service{100, 3600.0, nullptr, [this] { return sessions; }};
    // A completed dictation as the controller counts it.
    void dictate(double seconds = 5.0) {
        ++sessions;
        service.recordDictation(seconds);
    }
};

TEST_F(ReviewPromptServiceTest, DueAfterAHundredDictationsFromTheFirstUseOrAnHourOfRecording) {
    dictate();
    EXPECT_EQ(defaults().integerForKey(Service::baselineKey), 1) << "the first dictation is in the baseline";
    EXPECT_EQ(service.sessionsSinceBaseline(), 0);
    for (int i = 0; i < 99; ++i) dictate();
    EXPECT_FALSE(service.shouldShowPrompt()) << "99 since the baseline";
    dictate();
    EXPECT_TRUE(service.shouldShowPrompt()) << "100 since the baseline";

    service.reset();
    sessions = 500;  // a user who dictated long before the service's first use
    dictate(3590.0);
    EXPECT_EQ(defaults().integerForKey(Service::baselineKey), 501);
    EXPECT_FALSE(service.shouldShowPrompt());
    dictate(10.0);
    EXPECT_TRUE(service.shouldShowPrompt()) << "an hour of recording, the first dictation's included";
}

TEST_F(ReviewPromptServiceTest, LaterMovesBothThresholdsAndTheAnswersEndIt) {
    const struct {
        const char* label;
        int dictations;
        double seconds;  // of each dictation
        qint64 countThreshold;
        double timeThreshold;
    } cases[] = {
        {"due by count", 101, 1.0, 150, 101.0 + 1800.0},
        {"due by time", 41, 3600.0 / 41, 90, 3600.0 + 1800.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        service.reset();
        sessions = 0;
        for (int i = 0; i < c.dictations; ++i) dictate(c.seconds);
        ASSERT_TRUE(service.shouldShowPrompt());
        service.postpone();
        EXPECT_EQ(defaults().integerForKey(Service::nextTranscriptionThresholdKey), c.countThreshold);
        EXPECT_NEAR(defaults().doubleForKey(Service::nextDurationThresholdKey), c.timeThreshold, 1e-6);
        EXPECT_FALSE(service.shouldShowPrompt());
    }
    service.reset();
    for (int i = 0; i < 101; ++i) dictate();
    service.markReviewed();
    EXPECT_FALSE(service.shouldShowPrompt());
    service.reset();
    EXPECT_FALSE(defaults().hasStoredValue(Service::reviewedKey));
    for (int i = 0; i < 101; ++i) dictate();
    service.markOptedOut();
    EXPECT_FALSE(service.shouldShowPrompt());
    service.reset();
    dictate();
    EXPECT_EQ(service.sessionsSinceBaseline(), 0) << "counted afresh after a reset";
}

TEST_F(ReviewPromptServiceTest, StoredValuesOfTheWrongTypeCountAsAbsent) {
    // A threshold that is no number gives the built-in one.
    defaults().setString(Service::nextTranscriptionThresholdKey, QStringLiteral("soon"));
    defaults().setString(Service::nextDurationThresholdKey, QStringLiteral("later"));
    for (int i = 0; i < 101; ++i) dictate(0.0);
    EXPECT_TRUE(service.shouldShowPrompt());
    // Negative and not-a-number durations add nothing; a total that is no
    // number reads as 0.
    const double before = defaults().doubleForKey(Service::totalSecondsKey);
    service.recordDictation(-30.0);
    service.recordDictation(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(defaults().doubleForKey(Service::totalSecondsKey), before);
    defaults().setString(Service::totalSecondsKey, QStringLiteral("a lot"));
    service.recordDictation(12.0);
    EXPECT_DOUBLE_EQ(defaults().doubleForKey(Service::totalSecondsKey), 12.0);
    // A baseline that is no integer counts nothing and is never replaced.
    defaults().setString(Service::baselineKey, QStringLiteral("x"));
    sessions = 1000;
    EXPECT_EQ(service.sessionsSinceBaseline(), 0);
    service.ensureBaseline();
    EXPECT_EQ(defaults().stringForKey(Service::baselineKey), std::optional<QString>(QStringLiteral("x")));
    // A counter below the baseline is no negative count.
    defaults().setInteger(Service::baselineKey, 2000);
    EXPECT_EQ(service.sessionsSinceBaseline(), 0);
}

TEST_F(ReviewPromptServiceTest, ABaselineTakenByAnEarlierVersionIsKept) {
    defaults().setInteger(QStringLiteral("reviewPrompt_sessionBaseline"), 7);
    sessions = 40;
    service.ensureBaseline();
    EXPECT_EQ(defaults().integerForKey(Service::baselineKey), 7);
    EXPECT_EQ(service.sessionsSinceBaseline(), 33);
}

// A reset after an earlier version's baseline counts afresh: that key goes
// too, so a user past a hundred dictations is not due again at once.
TEST_F(ReviewPromptServiceTest, AResetClearsTheEarlierVersionsBaselineToo) {
    defaults().setInteger(QStringLiteral("reviewPrompt_sessionBaseline"), 7);
    sessions = 200;
    dictate();
    ASSERT_TRUE(service.shouldShowPrompt());
    service.reset();
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("reviewPrompt_sessionBaseline")));
    dictate();
    EXPECT_EQ(service.sessionsSinceBaseline(), 0);
    EXPECT_FALSE(service.shouldShowPrompt()) << "due again at once after a reset";
}

class ReviewPromptPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        ReviewPromptService::shared().reset();
        panel.openPage = [this](const QUrl& page) { opened << page; };
    }
    void TearDown() override { L10n::setLanguage(QString()); }
    bool waitClosed() {
        clock.advance(0.2);
        return waitUntil([&] { return !panel.panel(); }, 3000);
    }

    ManualAnimationClock clock;
    ReviewPromptPanel panel{clock};
    QList<QUrl> opened;
};

TEST_F(ReviewPromptPanelTest, EachAnswerRecordsItselfAndClosesTheCard) {
    const struct {
        const char* label;
        std::function<void(ReviewPromptView*)> answer;
        bool reviewed, optedOut, postponed, opens;
    } cases[] = {
        {"review", [](ReviewPromptView* v) { v->reviewButton()->click(); }, true, false, false, true},
        {"later", [](ReviewPromptView* v) { v->laterButton()->click(); }, false, false, true, false},
        {"never", [](ReviewPromptView* v) { v->neverButton()->click(); }, false, true, false, false},
        {"Return", [](ReviewPromptView* v) { QTest::keyClick(v, Qt::Key_Return); }, true, false, false, true},
        {"Escape", [](ReviewPromptView* v) { QTest::keyClick(v, Qt::Key_Escape); }, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReviewPromptService::shared().reset();
        opened.clear();
        panel.show();
        ASSERT_TRUE(panel.isVisible());
        c.answer(panel.view());
        ASSERT_TRUE(waitClosed());
        EXPECT_EQ(defaults().boolForKey(Service::reviewedKey), c.reviewed);
        EXPECT_EQ(defaults().boolForKey(Service::optedOutKey), c.optedOut);
        EXPECT_EQ(defaults().hasStoredValue(Service::nextTranscriptionThresholdKey), c.postponed);
        EXPECT_EQ(opened, c.opens ? QList<QUrl>{AppInfo::reviewURL()} : QList<QUrl>{});
    }
}

TEST_F(ReviewPromptPanelTest, ItShowsWithoutTakingTheKeyboardAndOnlyOnce) {
    QWidget front;
    front.setWindowTitle(QStringLiteral("the application in front"));
    front.show();
    front.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&front));
    panel.show();
    ASSERT_TRUE(panel.isVisible());
    FloatingPanelWindow* first = panel.panel();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &front) << "the prompt took the keyboard";
    panel.show();
    EXPECT_EQ(panel.panel(), first) << "a second show builds no second card";
    EXPECT_GE(first->width(), 400);
    EXPECT_GE(first->height(), 300);
    panel.view()->laterButton()->click();
    ASSERT_TRUE(waitClosed());
}

TEST_F(ReviewPromptPanelTest, ItsTextsShowWholeWithALargerFontInBothLanguages) {
    const QFont original = QApplication::font();
    QFont larger(QStringLiteral("DejaVu Sans"));
    larger.setPointSizeF(10 * 1.5);
    QApplication::setFont(larger);
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        panel.show();
        ASSERT_TRUE(panel.isVisible());
        QCoreApplication::processEvents();
        const QStringList cut = textfit::cutTexts(panel.panel());
        EXPECT_TRUE(cut.isEmpty()) << language << ": " << cut.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(textfit::overlaps(panel.panel()).isEmpty()) << language;
        panel.view()->laterButton()->click();
        ASSERT_TRUE(waitClosed());
    }
    QApplication::setFont(original);
}

}  // namespace
