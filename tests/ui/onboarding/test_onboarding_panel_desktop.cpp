// The onboarding panel on a real X server with the openbox window manager,
// at a scale of 2 with a desktop font half as large again: every page and
// the apply-defaults dialog show their texts whole (the panel grows, a page
// too tall for the screen scrolls), the window manager's close request is
// taken as the flow's own close (the defaults dialog), and the flow keeps its
// active look behind another window.

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/onboarding_v2_view.h"
#include "ui/onboarding/onboarding_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace {

const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

using Step = OnboardingV2View::Step;

// The program's pages; the middle steps, built elsewhere, as a paragraph of
// text each.
OnboardingPageFactory pagesWithStandIns() {
    return [](Step step, AppViewModel* model, OnboardingFlowState* state) -> QWidget* {
        if (QWidget* page = programOnboardingPages()(step, model, state)) return page;
        auto* page = new QLabel(QStringLiteral("A page in the middle of the flow."));
        page->setWordWrap(true);
        return page;
    };
}

class OnboardingPanelDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        original_ = QApplication::font();
        QFont larger(QStringLiteral("DejaVu Sans"));
        larger.setPointSizeF(10 * 1.5);
        QApplication::setFont(larger);
        OnboardingPanel::shared().setPageFactoryForTesting(pagesWithStandIns());
    }
    void TearDown() override {
        OnboardingPanel::shared().close();
        OnboardingPanel::shared().setPageFactoryForTesting(std::nullopt);
        QApplication::setFont(original_);
        L10n::setLanguage(QString());
    }
    QFont original_;
};

::testing::AssertionResult showsWhole(const QWidget* root) {
    QStringList problems = textfit::cutTexts(root);
    problems += textfit::overlaps(root);
    if (problems.isEmpty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << qPrintable(problems.join(QLatin1Char('\n')));
}

}  // namespace

TEST_F(OnboardingPanelDesktop, EveryPageAndTheDialogShowWholeAtALargerFont) {
    for (const char* language : {"en", "fr"}) {
        SCOPED_TRACE(language);
        L10n::setLanguage(QString::fromLatin1(language));
        OnboardingPanel& onboarding = OnboardingPanel::shared();
        onboarding.show(nullptr, [] {});
        QWidget* panel = onboarding.panel();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        OnboardingV2View* flow = onboarding.flow();
        flow->state()->setDemoUnavailable(true);
        flow->state()->setCanContinueAccessibility(true);
        flow->state()->setCanContinueVerify(true);
        const QRect area = panel->screen()->availableGeometry();
        for (int raw = 0; raw < OnboardingV2View::kStepCount; ++raw) {
            SCOPED_TRACE(raw);
            ASSERT_EQ(int(flow->currentStep()), raw);
            // Nothing cut (a page taller than the screen scrolls: what it
            // holds counts as shown), nothing of a page drawn over another
            // part of it, and the page area clear of the navigation bar.
            const auto problems = [&] {
                QStringList found = textfit::cutTexts(panel);
                if (flow->currentPage()) found += textfit::overlaps(flow->currentPage());
                const auto* area = flow->findChild<QWidget*>(QStringLiteral("onboardingPageArea"));
                for (const char* name : {"onboardingPrevious", "onboardingNext", "onboardingClose"}) {
                    const auto* b = flow->findChild<QWidget*>(QString::fromLatin1(name));
                    if (b->isVisible() && area->geometry().intersects(QRect(b->mapTo(flow, QPoint()), b->size())))
                        found << QStringLiteral("the page area over ") + QString::fromLatin1(name);
                }
                return found;
            };
            ASSERT_TRUE(waitUntil([&] {
                QCoreApplication::processEvents();
                return problems().isEmpty();
            }, 3000)) << qPrintable(problems().join(QLatin1Char('\n')));
            EXPECT_GE(panel->width(), std::min(OnboardingPanel::kWidth, area.width()));
            EXPECT_LE(panel->height(), area.height()) << "never taller than the screen";
            const auto rectText = [](const QRect& r) {
                return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
            };
            EXPECT_TRUE(area.contains(panel->geometry()))
                << "on the screen: " << rectText(panel->geometry()) << " in " << rectText(area);
            if (raw == 0) {
                // The dialog, over the welcome page.
                flow->showApplyDefaultsConfirm();
                QMessageBox* dialog = flow->applyDefaultsDialog();
                ASSERT_NE(dialog, nullptr);
                ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
                EXPECT_TRUE(showsWhole(dialog));
                dialog->escapeButton()->click();
                ASSERT_TRUE(waitUntil([&] { return flow->applyDefaultsDialog() == nullptr; }));
            }
            if (raw + 1 < OnboardingV2View::kStepCount) flow->goNext();
        }
        // The last page's button is at full width, whole.
        auto* start = panel->findChild<QAbstractButton*>(QStringLiteral("onboardingStart"));
        ASSERT_NE(start, nullptr);
        EXPECT_GE(start->width(), start->sizeHint().width());
        onboarding.close();
        ASSERT_TRUE(waitUntil([&] { return onboarding.panel() == nullptr; }));
    }
}

TEST_F(OnboardingPanelDesktop, TheWindowManagersCloseAsksAboutTheDefaultsAsTheFlowsCloseDoesAndTheLookStaysActive) {
    OnboardingPanel& onboarding = OnboardingPanel::shared();
    onboarding.show(nullptr, [] {});
    QPointer<QWidget> panel(onboarding.panel());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));

    // What the window manager sends for Alt+F4 or its own close: the
    // WM_DELETE_WINDOW protocol message.
    struct CloseSeen : QObject {
        bool seen = false;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Close) seen = true;
            return false;
        }
    } closeSeen;
    panel->installEventFilter(&closeSeen);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(panel->winId());
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, Window(panel->winId()), False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    ASSERT_TRUE(waitUntil([&] { return closeSeen.seen; }));
    QCoreApplication::processEvents();
    ASSERT_FALSE(panel.isNull());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(onboarding.isVisible());
    // It does what the flow's own close button does: the defaults dialog.
    ASSERT_TRUE(onboarding.flow());
    ASSERT_TRUE(waitUntil([&] { return onboarding.flow()->applyDefaultsDialog() &&
                                       onboarding.flow()->applyDefaultsDialog()->isVisible(); }))
        << "the title bar's close did nothing";
    onboarding.flow()->applyDefaultsDialog()->hide();

    // Another window in front: the panel is not the active window, and
    // draws as if it were.
    QWidget other;
    other.resize(200, 120);
    ASSERT_TRUE(bringToFront(&other));
    EXPECT_FALSE(panel->isActiveWindow());
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::ButtonText,
                                     QPalette::Highlight, QPalette::HighlightedText})
        EXPECT_EQ(panel->palette().color(QPalette::Inactive, role), panel->palette().color(QPalette::Active, role));
    auto* next = panel->findChild<QAbstractButton*>(QStringLiteral("onboardingNext"));
    EXPECT_EQ(next->palette().color(QPalette::Inactive, QPalette::Highlight),
              next->palette().color(QPalette::Active, QPalette::Highlight));
}
