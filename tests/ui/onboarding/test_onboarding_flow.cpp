// The first-run flow over a real controller and a real settings file in the
// test's own home (offscreen): the header and navigation of each step, the
// gates of the try-it, accessibility and verification pages, the
// apply-defaults dialog (its buttons, its summary, what each choice does to
// the stored settings and how often onboarding is completed), the end
// through the last page, the keyboard, and the welcome and all-set pages.
// The middle pages are small stand-ins that set the flags the real pages
// report.

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/test_support.h"
#include "ui/onboarding/accessibility_step.h"
#include "ui/onboarding/all_set_step.h"
#include "ui/onboarding/hotkey_step.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/onboarding_v2_view.h"
#include "ui/onboarding/try_it_step.h"
#include "ui/onboarding/verify_step.h"
#include "ui/onboarding/welcome_step.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <QStyle>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace {

using Step = OnboardingV2View::Step;

// Drives the onboarding view with clicks, keys and flags and checks the step, the dialog, the
// stored settings and the number of completions. Machine holds the system's answers, which the
// lambdas of environmentFor read by reference at the moment of asking; Flow joins it with a
// controller, a page factory and the view. The gates of the middle steps read OnboardingFlowState,
// so a case opens or shuts them by setting its flags. Settings and language are process-wide:
// loops that store settings reset the store before each row, and the fixture sets the language
// around each case. Work that the view puts off is awaited with waitUntil.
UserDefaults& defaults() { return UserDefaults::standard(); }

// What the system answers, changeable while a case runs.
struct Machine {
    // The answers start as refusals, so a case grants just what it is about.
    bool microphone = false;
    bool accessibility = false;
    bool platformSpeech = false;
    int completions = 0;  // completeOnboarding() calls (each starts the updater)
};

// Starts from the quiet environment and replaces four of its answers. The lambdas hold a reference
// to the machine, so it must outlive the controller, and a field changed halfway through a case
// counts from the next time it is asked.
AppViewModel::Environment environmentFor(Machine& machine) {
    AppViewModel::Environment env = quietEnvironment(true);
    env.microphoneAuthorized = [&machine] { return machine.microphone; };
    env.accessibilityTrusted = [&machine] { return machine.accessibility; };
    env.platformSpeechAvailable = [&machine] { return machine.platformSpeech; };
    env.ensureUpdaterManager = [&machine] { ++machine.completions; };
    return env;
}

// The program's welcome and all-set pages; for the middle steps a blank
// page named after its step, counted each time one is made.
struct TestPages {
    // Counts the pages made for each step; a step that has not been visited reads as 0. A second
    // visit gives 2, which shows that the view builds a page anew instead of keeping the old one.
    std::map<Step, int> made;
    // The returned function holds this object by pointer, so the object must stay where it is and
    // outlive the view that calls the factory.
    OnboardingPageFactory factory() {
        return [this](Step step, AppViewModel* model, OnboardingFlowState* state) -> QWidget* {
            ++made[step];
            if (step == Step::welcome || step == Step::allSet) return programOnboardingPages()(step, model, state);
            auto* page = new QWidget;
            page->setObjectName(QStringLiteral("testPage%1").arg(int(step)));
            if (step == Step::tryIt) {
                // A control of the page's own, for the keyboard's order.
                auto* control = new QPushButton(QStringLiteral("Record"), page);
                // The keyboard case finds this name between the close button and the navigation
                // bar when it follows the Tab key.
                control->setObjectName(QStringLiteral("testControl"));
            }
            return page;
        };
    }
};

// Searches the whole tree below root, so it serves the view as well as a dialog. It gives null
// when the name is missing or belongs to something other than a QPushButton, which is why the
// close button has a lookup of its own.
QPushButton* button(QWidget* root, const char* name) {
    return root->findChild<QPushButton*>(QString::fromLatin1(name));
}

// The member order matters: the view is destroyed first, then the pages, the controller and the
// machine, each of which something declared after it still points to. The lambdas capture this, so
// a Flow must not be copied or moved.
struct Flow {
    Machine machine;
    std::unique_ptr<AppViewModel> model;
    TestPages pages;
    int completed = 0;
    std::unique_ptr<OnboardingV2View> view;

    // By default the completion is only counted and writes nothing, so a case can tell what the
    // view itself stores. With delegateCompletion it also calls applyOnboardingDefaults(false) on
    // the controller.
    explicit Flow(bool delegateCompletion = false) {
        model = std::make_unique<AppViewModel>(nullptr, environmentFor(machine));
        AppViewModel* m = model.get();
        // The application delegate's completion: fill in what is missing and
        // complete onboarding.
        auto complete = [this, m, delegateCompletion] {
            ++completed;
            if (delegateCompletion) m->applyOnboardingDefaults(false);
        };
        view = std::make_unique<OnboardingV2View>(m, complete, pages.factory());
        view->show();
    }
    // The state belongs to the view; a flag set through it is the one the view's gates read.
    OnboardingFlowState* state() const { return view->state(); }
    QPushButton* next() const { return button(view.get(), "onboardingNext"); }
    QPushButton* previous() const { return button(view.get(), "onboardingPrevious"); }
    QAbstractButton* close() const { return view->findChild<QAbstractButton*>(QStringLiteral("onboardingClose")); }
    QString stepText() const { return view->findChild<QLabel*>(QStringLiteral("onboardingStepLabel"))->text(); }
    QProgressBar* progress() const { return view->findChild<QProgressBar*>(QStringLiteral("onboardingProgress")); }
    // Goes on to `step` the way a user does: each gate satisfied by its flag.
    void advanceTo(Step step) {
        // Goes forwards only. A flag is set just when its own step is left, so on arrival the gate
        // of the target step is untouched: advanceTo(verify) reports a transcript and the
        // accessibility page, but not verify.
        while (view->currentStep() != step) {
            if (view->currentStep() == Step::tryIt) state()->setHasTranscribed(true);
            if (view->currentStep() == Step::accessibility) state()->setCanContinueAccessibility(true);
            if (view->currentStep() == Step::verify) state()->setCanContinueVerify(true);
            const Step before = view->currentStep();
            next()->click();
            // A click that does not move would make the loop endless; the ASSERT returns from this
            // helper instead. It does not end the case that called it, whose own checks go on.
            ASSERT_NE(view->currentStep(), before) << "stuck at step " << int(before);
        }
    }
    // Goes through the close button, as a user does. The result is null when no dialog is open, so
    // callers check it first, and after a choice the view's pointer becomes null again.
    QMessageBox* openDialog() {
        close()->click();
        return view->applyDefaultsDialog();
    }
};

// Sorted, so that a comparison does not depend on the order in which the box lists its buttons.
// The expected lists must therefore be in alphabetical order too.
QStringList buttonTexts(QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* b : box->buttons()) texts << b->text();
    texts.sort();
    return texts;
}

class OnboardingFlowTest : public ::testing::Test {
protected:
    // The language is global and some cases switch to French without switching back. Setting it
    // before and resetting it after each case keeps that from reaching the next one.
    void SetUp() override { L10n::setLanguage(QStringLiteral("en")); }
    void TearDown() override { L10n::setLanguage(QString()); }
};

}  // namespace

// Raw values count from 0 and labels from 1: raw 0 reads "Step 1 of 6" and raw 5 reads "Step 6 of
// 6". The 6 is written out, so a change of kStepCount fails here until the label is looked at too.
TEST_F(OnboardingFlowTest, StepsCountFromOneToSixAndMapTheirRawValues) {
    for (int raw = 0; raw < OnboardingV2View::kStepCount; ++raw) {
        const std::optional<Step> step = OnboardingV2View::stepFromRawValue(raw);
        ASSERT_TRUE(step);
        EXPECT_EQ(int(*step), raw);
        EXPECT_EQ(OnboardingV2View::stepLabel(*step), QStringLiteral("Step %1 of 6").arg(raw + 1));
    }
    // 6 is the first value past the last step, -1 the one before the first; both must give no step
    // instead of an invalid enum value.
    for (int raw : {-1, 6, 42}) EXPECT_FALSE(OnboardingV2View::stepFromRawValue(raw)) << raw;
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(OnboardingV2View::stepLabel(Step::tryIt), QStringLiteral("Étape 2 sur 6"));
}

// "Étape" keeps its accent: the step label is as tall as its text's ink,
// so no row of the accent falls outside it, with the font as it is and
// 1.5 times larger.
TEST_F(OnboardingFlowTest, TheStepLabelIsTallEnoughForTheAccentOfItsFirstLetter) {
    L10n::setLanguage(QStringLiteral("fr"));
    const QFont original = QApplication::font();
    for (double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        QFont font = original;
        // Scaled from the original size, not from the font of the previous round, so that the
        // factors do not multiply up.
        font.setPointSizeF(original.pointSizeF() * scale);
        QApplication::setFont(font);
        Flow flow;
        // The label has its final height only once the window has been laid out and exposed;
        // measured earlier, the geometry would mean nothing.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(flow.view.get()));
        auto* label = flow.view->findChild<QLabel*>(QStringLiteral("onboardingStepLabel"));
        ASSERT_TRUE(label);
        ASSERT_TRUE(label->text().startsWith(QString::fromUtf8("Étape"))) << qPrintable(label->text());
        const QFontMetrics metrics(label->font());
        // Where the text's ink lies inside the label, with the label's own
        // alignment (centred, on the font's line).
        const QRect line = QStyle::alignedRect(label->layoutDirection(), label->alignment(),
                                               QSize(metrics.horizontalAdvance(label->text()), metrics.height()),
                                               label->contentsRect());
        // tightBoundingRect counts from the baseline, so the top of the ink is negative. Adding
        // the line's top and the ascent turns it into the label's coordinates: with an ascent of
        // 15, a line at 0 and ink from -14, the ink starts in row 1.
        const QRect ink = metrics.tightBoundingRect(label->text()).translated(line.x(), line.y() + metrics.ascent());
        EXPECT_GE(ink.top(), 0) << "the accent's top is cut: label " << label->height() << " px, ink from "
                                << ink.top();
        // QRect::bottom() is the last row inside the rectangle, so a label 20 pixels high allows
        // ink down to row 19.
        EXPECT_LE(ink.bottom(), label->height() - 1);
        EXPECT_GE(label->height(), metrics.height());
    }
    // The font belongs to the whole application and would change the measurements of the cases
    // that follow.
    QApplication::setFont(original);
}

TEST_F(OnboardingFlowTest, HeaderAndNavigationFollowEachStep) {
    Flow flow;
    // One row for each step: the page expected on screen, which of the three buttons are visible
    // and what the one on the right says. The label is null where that button is hidden, as its
    // text does not matter there.
    struct Expect {
        Step step;
        const char* page;  // object name of the page on screen
        bool previous, close, right;
        const char* label;
    };
    // The rows follow the order of the steps, because one flow walks through them and advanceTo
    // cannot go back.
    const Expect steps[] = {
        {Step::welcome, "welcomeStep", false, true, true, "Next"},
        {Step::tryIt, "testPage1", true, true, true, "Continue"},
        {Step::accessibility, "testPage2", true, true, true, "Continue"},
        {Step::verify, "testPage3", true, true, true, "Continue"},
        {Step::hotkey, "testPage4", true, true, true, "Next"},
        {Step::allSet, "allSetStep", true, false, false, nullptr},
    };
    for (const Expect& e : steps) {
        SCOPED_TRACE(int(e.step));
        flow.advanceTo(e.step);
        EXPECT_EQ(flow.stepText(), QStringLiteral("Step %1 of 6").arg(int(e.step) + 1));
        // The bar shows the same number as the label, from 1 to 6, so it is already one step along
        // on the welcome page and full on the last.
        EXPECT_EQ(flow.progress()->value(), int(e.step) + 1);
        EXPECT_EQ(flow.progress()->maximum(), 6);
        ASSERT_TRUE(flow.view->currentPage());
        EXPECT_EQ(flow.view->currentPage()->objectName(), QLatin1String(e.page));
        // isVisible() is true only when the parents are shown as well; this works because Flow
        // shows the view when it is built.
        EXPECT_EQ(flow.previous()->isVisible(), e.previous);
        EXPECT_EQ(flow.close()->isVisible(), e.close);
        EXPECT_EQ(flow.next()->isVisible(), e.right);
        if (e.label) {
            EXPECT_EQ(flow.next()->text(), QLatin1String(e.label));
        }
    }
    EXPECT_EQ(flow.close()->toolTip(), QStringLiteral("Apply defaults and finish later"));
    // No close on the last page: the dialog does not open from it either.
    flow.view->showApplyDefaultsConfirm();
    EXPECT_EQ(flow.view->applyDefaultsDialog(), nullptr);
    // Asking for the dialog on the last page must not pass for a choice in it either.
    EXPECT_EQ(flow.completed, 0);
}

TEST_F(OnboardingFlowTest, GoingBackMakesThePageAfreshAndKeepsTheFlags) {
    Flow flow;
    flow.advanceTo(Step::accessibility);
    // Set by advanceTo when it left the try-it page; the checks after going back depend on it.
    EXPECT_TRUE(flow.state()->hasTranscribed());
    QWidget* accessibility = flow.view->currentPage();

    flow.previous()->click();
    EXPECT_EQ(flow.view->currentStep(), Step::tryIt);
    EXPECT_TRUE(flow.view->isGoingBack()) << "the transition runs backwards";
    EXPECT_TRUE(waitUntil([&] { return !flow.view->isGoingBack(); })) << "back to forwards on the next turn";
    // Once on the way forwards and once on the way back.
    EXPECT_EQ(flow.pages.made[Step::tryIt], 2);
    EXPECT_TRUE(flow.state()->hasTranscribed()) << "the flags outlive the pages";
    EXPECT_TRUE(waitUntil([&] { return accessibility == nullptr || !accessibility->isVisible(); }));

    // Back to the welcome page: it is the same page again, and going back
    // stops there.
    flow.previous()->click();
    EXPECT_EQ(flow.view->currentStep(), Step::welcome);
    EXPECT_EQ(flow.view->currentPage()->objectName(), QStringLiteral("welcomeStep"));
    EXPECT_EQ(flow.pages.made[Step::welcome], 2);
    flow.view->goBack();
    EXPECT_EQ(flow.view->currentStep(), Step::welcome);

    // With the flag kept, the try-it page lets the user on at once.
    flow.next()->click();
    // The first press leaves the welcome page, the second the try-it page. The second one moves
    // only because hasTranscribed is still set; without it the press would nudge and stay.
    flow.next()->click();
    EXPECT_EQ(flow.view->currentStep(), Step::accessibility);
    // advanceTo made the first one; this visit makes the second, so going forwards again does not
    // bring back the old page either.
    EXPECT_EQ(flow.pages.made[Step::accessibility], 2);
}

// Continue is prominent only once a dictation can work (the microphone and
// an engine that can transcribe, or a transcript); where no engine can
// dictate it is a plain "Skip for now" that says what is missing.
TEST_F(OnboardingFlowTest, TryItPageGoesOnOnlyWhenReadyAndNudgesOtherwise) {
    // The three flags and engineReady are what goes in, ready is what isTryItReady() must say.
    // laterMicrophone has a meaning only for a row that starts out not ready.
    struct Case {
        const char* name;
        bool transcribed, microphone, demoUnavailable;
        bool engineReady;
        bool ready;
        bool laterMicrophone;  // not ready: what makes it ready later
    };
    // The rows follow one rule: ready with a transcript, or with the microphone and a ready engine
    // together. The fifth row has the microphone but no engine, so it stays unready until
    // setEngineReady(true).
    const Case cases[] = {
        {"nothing yet, then a transcript", false, false, false, true, false, false},
        {"nothing yet, then the microphone", false, false, false, true, false, true},
        {"a transcript", true, false, false, true, true, false},
        {"microphone already granted", false, true, false, true, true, false},
        {"microphone granted, the engine not ready yet", false, true, false, false, false, false},
        {"no demo possible here", false, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flow flow;
        // Set before the page is reached, so the view finds the microphone's answer when it comes
        // to this step. advanceTo stops on arrival and reports no transcript of its own.
        flow.machine.microphone = c.microphone;
        flow.advanceTo(Step::tryIt);
        flow.state()->setHasTranscribed(c.transcribed);
        flow.state()->setDemoUnavailable(c.demoUnavailable);
        // The blank page reports nothing by itself, so the case sets what the real page would tell
        // the view.
        flow.state()->setEngineReady(c.engineReady);
        EXPECT_EQ(flow.view->isTryItReady(), c.ready);
        EXPECT_TRUE(flow.next()->isEnabled()) << "always pressable";
        // The spy starts after the flags are set, so what it counts comes from the presses below.
        QSignalSpy nudges(flow.state(), &OnboardingFlowState::recordAttentionNudgeChanged);
        if (c.demoUnavailable) {
            // Nothing can dictate here: a plain skip that says why, which goes on.
            EXPECT_FALSE(flow.next()->property("prominent").toBool());
            EXPECT_EQ(flow.next()->text(), QStringLiteral("Skip for now"));
            EXPECT_FALSE(flow.next()->toolTip().isEmpty());
            flow.next()->click();
            EXPECT_EQ(flow.view->currentStep(), Step::accessibility);
            // A skip is a way on and not a failed attempt, so it must not draw attention to the
            // record button.
            EXPECT_EQ(nudges.count(), 0);
            continue;
        }
        if (c.ready) {
            EXPECT_TRUE(flow.next()->property("prominent").toBool());
            flow.next()->click();
            EXPECT_EQ(flow.view->currentStep(), Step::accessibility);
            // A press that goes on leaves the counter where it was.
            EXPECT_EQ(flow.state()->recordAttentionNudge(), 0);
            continue;
        }
        EXPECT_FALSE(flow.next()->property("prominent").toBool()) << "bordered until ready";
        // The counter goes up by one with each press, 1, 2, 3, and the step stays the same. A flag
        // that was merely set to true would change on the first press and leave the later ones
        // without a signal.
        for (int press = 1; press <= 3; ++press) {
            flow.next()->click();
            EXPECT_EQ(flow.state()->recordAttentionNudge(), press);
            EXPECT_EQ(flow.view->currentStep(), Step::tryIt);
        }
        EXPECT_EQ(nudges.count(), 3);
        // The transcript or the microphone arrives: the same button moves
        // on, without a nudge.
        if (c.laterMicrophone) {
            // The microphone's answer changes outside the flow state, which sends no signal for
            // it. The view has to notice by itself, hence the wait; the two other branches set a
            // flag, and the button must have followed when the setter returns.
            flow.machine.microphone = true;
            EXPECT_TRUE(waitUntil([&] { return flow.next()->property("prominent").toBool(); }));
        } else if (!c.engineReady) {
            flow.state()->setEngineReady(true);
            EXPECT_TRUE(flow.next()->property("prominent").toBool());
        } else {
            flow.state()->setHasTranscribed(true);
            EXPECT_TRUE(flow.next()->property("prominent").toBool());
        }
        flow.next()->click();
        EXPECT_EQ(flow.view->currentStep(), Step::accessibility);
        // Still the three presses from before: the one that moved on added nothing.
        EXPECT_EQ(flow.state()->recordAttentionNudge(), 3);
    }
}

TEST_F(OnboardingFlowTest, AccessibilityAndVerifyContinueOnlyWithTheirPagesReport) {
    // The two steps have the same kind of gate, so the setter is held as a pointer to a member
    // function and both rows run through the same checks.
    struct Case {
        Step step;
        void (OnboardingFlowState::*report)(bool);
    };
    const Case cases[] = {{Step::accessibility, &OnboardingFlowState::setCanContinueAccessibility},
                          {Step::verify, &OnboardingFlowState::setCanContinueVerify}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.step));
        Flow flow;
        // Said outright, though advanceTo has not set the flag of the step it stops at, so the
        // check does not rest on the flag's starting value.
        flow.advanceTo(c.step);
        (flow.state()->*c.report)(false);
        EXPECT_FALSE(flow.next()->isEnabled());
        // Called directly because a disabled button ignores click(). This checks that the view
        // refuses as well, for a way in that does not pass through the button, such as the
        // keyboard.
        flow.view->pressRightHandButton();
        EXPECT_EQ(flow.view->currentStep(), c.step) << "a disabled Continue does not move";
        (flow.state()->*c.report)(true);
        EXPECT_TRUE(flow.next()->isEnabled());
        (flow.state()->*c.report)(false);
        EXPECT_FALSE(flow.next()->isEnabled()) << "the report can be withdrawn";
        (flow.state()->*c.report)(true);
        flow.next()->click();
        // Exactly one step further, so the press did not run through the next gate.
        EXPECT_EQ(int(flow.view->currentStep()), int(c.step) + 1);
    }
}

TEST_F(OnboardingFlowTest, DefaultsDialogOffersKeepingOnlyWhenSomethingIsStored) {
    // None stored: Cancel and Apply defaults.
    {
        Flow flow;
        // Confirms the starting point: with a setting left in the store the dialog would offer
        // three buttons and the checks below would be about something else.
        EXPECT_FALSE(OnboardingV2View::hasExistingConfiguration(defaults()));
        QMessageBox* box = flow.openDialog();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->objectName(), QStringLiteral("onboardingDefaultsDialog"));
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), QStringLiteral("Use default settings?"));
        // The dialog must show the very text of defaultsSummary(), which a case of its own checks
        // word by word.
        EXPECT_EQ(box->informativeText(), flow.view->defaultsSummary());
        EXPECT_EQ(buttonTexts(box), (QStringList{QStringLiteral("Apply defaults"), QStringLiteral("Cancel")}));
        // Return takes the default button and Escape the escape button, so with nothing stored
        // Return applies the defaults.
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Apply defaults"));
        EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("Cancel"));
        // A second press while it is open does not stack another.
        flow.close()->click();
        EXPECT_EQ(flow.view->applyDefaultsDialog(), box);
        box->escapeButton()->click();
    }
    // Any one of the eight settings stored, whatever its type: Cancel, Keep
    // current and Use defaults.
    const std::pair<const char*, QVariant> stored[] = {
        {"selectedTranscriptionEngine", QStringLiteral("fluidaudio")},
        {"recordingHotkey", QStringLiteral("rightOption")},
        {"useCustomShortcut", false},
        {"recordingModeHold", QStringLiteral("not a Boolean")},
        {"soundFeedbackEnabled", true},
        {"skipPreviewEnabled", 0},
        {"autoTranslateEnabled", false},
        {"autoCorrectEnabled", true},
    };
    // What counts is that a value is present, not what it says: false, the number 0 and a text
    // where a Boolean belongs lead to the same three buttons.
    for (const auto& [key, value] : stored) {
        SCOPED_TRACE(key);
        // Leaves exactly one of the keys stored in each row; otherwise the first row's value would
        // make the later ones pass by itself.
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setValue(QString::fromLatin1(key), value);
        EXPECT_TRUE(OnboardingV2View::hasExistingConfiguration(defaults()));
        Flow flow;
        QMessageBox* box = flow.openDialog();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(buttonTexts(box), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Keep current"),
                                                 QStringLiteral("Use defaults")}));
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Keep current")) << "Return keeps what is stored";
        box->escapeButton()->click();
    }
    // Other settings do not count.
    TestEnvironment::resetSettingsAndModelCache();
    // Stored alone, after a reset. A check for any stored value at all would wrongly find a
    // configuration here.
    defaults().setBool(QStringLiteral("voiceCommandsEnabled"), true);
    EXPECT_FALSE(OnboardingV2View::hasExistingConfiguration(defaults()));
}

TEST_F(OnboardingFlowTest, EachDefaultsChoiceCompletesOnceAndKeepsOrOverwritesAsItSays) {
    // storeFirst puts three settings in place that differ from the defaults, so that keeping and
    // overwriting have different results. The last three fields are what the store must hold
    // afterwards, whatever the choice was.
    struct Case {
        const char* name;
        bool storeFirst;
        const char* button;
        bool finishes;
        const char* hotkey;  // "recordingHotkey" afterwards
        const char* engine;
        bool hold;
    };
    // "whisperkit" is the default engine in these rows because the machine reports no platform
    // speech. Keep and cancel leave the same settings behind; they differ in whether onboarding
    // finishes.
    const Case cases[] = {
        {"fresh: apply defaults", false, "onboardingDefaultsApply", true, "rightCommand", "whisperkit", true},
        {"keep current", true, "onboardingDefaultsKeep", true, "rightOption", "fluidaudio", false},
        {"use defaults", true, "onboardingDefaultsUse", true, "rightCommand", "whisperkit", true},
        {"cancel", true, "onboardingDefaultsCancel", false, "rightOption", "fluidaudio", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettingsAndModelCache();
        if (c.storeFirst) {
            defaults().setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightOption"));
            defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
            defaults().setBool(QStringLiteral("recordingModeHold"), false);
        }
        // The completion writes too in this case, as in the program, so the final settings show
        // what the dialog's choice and the completion leave together.
        Flow flow(/*delegateCompletion=*/true);
        // Far enough in for the accessibility flag to be set, which the cancel row needs to show
        // that the flags are kept.
        flow.advanceTo(Step::verify);
        QSignalSpy closing(flow.view.get(), &OnboardingV2View::closeRequested);
        QMessageBox* box = flow.openDialog();
        ASSERT_NE(box, nullptr);
        QElapsedTimer chosen;
        // Started before the click, so the time measured cannot come out shorter than the real
        // delay.
        chosen.start();
        button(box, c.button)->click();
        ASSERT_TRUE(waitUntil([&] { return flow.view->applyDefaultsDialog() == nullptr; }));
        if (c.finishes) {
            // The completion has been called by the time the dialog is gone; only the closing of
            // the panel comes later.
            EXPECT_EQ(flow.completed, 1);
            EXPECT_EQ(closing.count(), 0) << "the panel closes a moment later, not at once";
            ASSERT_TRUE(waitUntil([&] { return closing.count() == 1; }));
            // A lower limit only: it shows that there was a delay, while a slow machine may take
            // longer without failing.
            EXPECT_GE(chosen.elapsed(), 90);
            EXPECT_TRUE(waitUntil([&] { return defaults().boolForKey(QStringLiteral("hasCompletedOnboarding")); }));
            EXPECT_EQ(flow.machine.completions, 1) << "onboarding completed exactly once";
        } else {
            // Nothing is expected to happen, so there is no condition to wait for. The case lets
            // the event loop run well past the delay of the other rows, where a late completion or
            // closing would show.
            spinEventLoop(250);
            EXPECT_EQ(flow.completed, 0);
            EXPECT_EQ(closing.count(), 0);
            EXPECT_EQ(flow.machine.completions, 0);
            EXPECT_EQ(flow.view->currentStep(), Step::verify) << "back on the same page";
            EXPECT_TRUE(flow.state()->canContinueAccessibility()) << "the flags kept";
            EXPECT_FALSE(defaults().boolForKey(QStringLiteral("hasCompletedOnboarding")));
        }
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), QString::fromLatin1(c.hotkey));
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), QString::fromLatin1(c.engine));
        // An absent value counts as hold, so the fresh row passes whether the mode was written as
        // true or not written at all.
        EXPECT_EQ(defaults().booleanIfPresent(QStringLiteral("recordingModeHold")).value_or(true), c.hold);
    }
}

TEST_F(OnboardingFlowTest, SummaryNamesWhatWillBeUsed) {
    // The summary is put together from these pieces, so the rows spell out just what differs.
    // plainRest is how the lines after the engine read when nothing else is stored.
    const QString tail = QStringLiteral("\n\nYou can change everything in Settings.");
    const QString plainRest = QStringLiteral(
        "\n• Right Super, hold to record\n• Direct paste, sound on\n• Auto-translate off / auto-correct on");
    const QString platform = QStringLiteral("On-device speech (PocketSphinx)");
    // stored goes into the settings as it is, types included; facts are the system's answers,
    // handed over directly, so no view or controller is needed.
    struct Case {
        const char* name;
        QVariantMap stored;
        OnboardingV2View::SummaryFacts facts;
        QString expected;
    };
    // The facts are in the order microphone, accessibility, platform speech. A false in one of the
    // first two puts the warning above the list; the third decides the engine when no known one is
    // stored.
    const OnboardingV2View::SummaryFacts granted{true, true, true};
    const OnboardingV2View::SummaryFacts noPlatformSpeech{true, true, false};
    // Values that cannot be used fall back to the default: "middleFinger" reads Right Super, and
    // "dragon" reads like no engine at all. An unknown model is still shown, tidied word by word:
    // "cUSTOM large TURBO" becomes "Custom Large Turbo". A number does not count as a Boolean, so
    // 1 for autoTranslateEnabled leaves it off.
    const Case cases[] = {
        {"nothing stored", {}, granted, QStringLiteral("Murmela will use:\n• ") + platform + plainRest + tail},
        {"nothing stored, no platform speech", {}, noPlatformSpeech,
         QStringLiteral("Murmela will use:\n• Whisper Small (auto-download)") + plainRest + tail},
        {"an unknown hotkey in toggle mode",
         {{"recordingHotkey", QStringLiteral("middleFinger")}, {"recordingModeHold", false}},
         granted,
         QStringLiteral("Murmela will use:\n• ") + platform +
             QStringLiteral("\n• Right Super, tap to toggle\n• Direct paste, sound on\n• Auto-translate off / "
                            "auto-correct on") +
             tail},
        {"Whisper Distil Large v3",
         {{"selectedTranscriptionEngine", QStringLiteral("whisperkit")},
          {"selectedWhisperModel", QStringLiteral("distil-large-v3")}},
         granted, QStringLiteral("Murmela will use:\n• Whisper Distil Large v3") + plainRest + tail},
        {"Whisper without a model", {{"selectedTranscriptionEngine", QStringLiteral("whisperkit")}}, granted,
         QStringLiteral("Murmela will use:\n• Whisper Small") + plainRest + tail},
        {"Whisper with an unknown model",
         {{"selectedTranscriptionEngine", QStringLiteral("whisperkit")},
          {"selectedWhisperModel", QStringLiteral("cUSTOM large TURBO")}},
         granted, QStringLiteral("Murmela will use:\n• Whisper Custom Large Turbo") + plainRest + tail},
        {"Parakeet", {{"selectedTranscriptionEngine", QStringLiteral("fluidaudio")}}, noPlatformSpeech,
         QStringLiteral("Murmela will use:\n• Parakeet") + plainRest + tail},
        {"Qwen3", {{"selectedTranscriptionEngine", QStringLiteral("qwen3")}}, granted,
         QStringLiteral("Murmela will use:\n• Qwen3") + plainRest + tail},
        {"the platform engine chosen", {{"selectedTranscriptionEngine", QStringLiteral("apple_speech_analyzer")}},
         noPlatformSpeech, QStringLiteral("Murmela will use:\n• ") + platform + plainRest + tail},
        {"an unknown engine", {{"selectedTranscriptionEngine", QStringLiteral("dragon")}}, noPlatformSpeech,
         QStringLiteral("Murmela will use:\n• Whisper Small (auto-download)") + plainRest + tail},
        {"everything switched the other way",
         {{"recordingHotkey", QStringLiteral("leftOption")},
          {"skipPreviewEnabled", false},
          {"soundFeedbackEnabled", false},
          {"autoTranslateEnabled", true},
          {"autoCorrectEnabled", false},
          {"selectedTranscriptionEngine", QStringLiteral("fluidaudio")}},
         granted,
         QStringLiteral("Murmela will use:\n• Parakeet\n• Left Alt, hold to record\n• Preview window, sound off\n"
                        "• Auto-translate on / auto-correct off") +
             tail},
        {"values that are no Booleans count as absent",
         {{"recordingModeHold", QStringLiteral("false")},
          {"skipPreviewEnabled", 0},
          {"soundFeedbackEnabled", QStringLiteral("off")},
          {"autoTranslateEnabled", 1},
          {"autoCorrectEnabled", 0}},
         granted, QStringLiteral("Murmela will use:\n• ") + platform + plainRest + tail},
        {"the microphone missing only", {}, {false, true, true},
         QStringLiteral("⚠️ Permissions still missing: Microphone. Dictation will not work until you grant them.\n\n"
                        "Murmela will use:\n• ") +
             platform + plainRest + tail},
        {"both missing", {}, {false, false, true},
         QStringLiteral("⚠️ Permissions still missing: Microphone and Accessibility. Dictation will not work until "
                        "you grant them.\n\nMurmela will use:\n• ") +
             platform + plainRest + tail},
    };
    // With settings stored, the dialog offers "Keep current" (the list) and
    // "Use defaults": what that stores follows the list.
    const auto withDefaults = [&](const QString& expected, bool platformSpeech) {
        // Takes the closing sentence off, adds the second list and puts the sentence back at the
        // end. The Parakeet row without platform speech thus lists Parakeet first and then
        // "Whisper Small (auto-download)". The second list ends in plainRest even when the row
        // switched everything the other way, since it names the defaults.
        return expected.chopped(tail.size()) + QStringLiteral("\n\n“Use defaults” stores instead:\n• ") +
               (platformSpeech ? platform : QStringLiteral("Whisper Small (auto-download)")) + plainRest + tail;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettingsAndModelCache();
        // setValue keeps the type of the QVariant, which the rows with numbers and texts in place
        // of Booleans rely on.
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it) defaults().setValue(it.key(), it.value());
        // With nothing stored there is nothing to keep, so the row's own text is the whole
        // summary; otherwise the second list is expected as well.
        const QString expected = c.stored.isEmpty() ? c.expected : withDefaults(c.expected, c.facts.platformSpeechAvailable);
        EXPECT_EQ(OnboardingV2View::defaultsSummary(defaults(), c.facts), expected);
    }
    // Parakeet chosen on the try-it page with the built-in engine here: the
    // dialog no longer names Parakeet alone while "Use defaults" stores the
    // built-in engine.
    TestEnvironment::resetSettingsAndModelCache();
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
    // Compared in part, so this check still holds if the wording of the first list changes.
    EXPECT_TRUE(OnboardingV2View::defaultsSummary(defaults(), granted)
                    .contains(QStringLiteral("“Use defaults” stores instead:\n• ") + platform));

    // In French, the names and their joining.
    TestEnvironment::resetSettingsAndModelCache();
    L10n::setLanguage(QStringLiteral("fr"));
    // Both permissions are missing here, which brings in the French "et" between the two names as
    // well as the names themselves.
    const QString french = OnboardingV2View::defaultsSummary(defaults(), {false, false, false});
    EXPECT_TRUE(french.startsWith(QStringLiteral("⚠️ Autorisations encore manquantes : Microphone et Accessibilité.")))
        << french.toStdString();
    EXPECT_TRUE(french.contains(QStringLiteral("Murmela utilisera :"))) << french.toStdString();
    EXPECT_TRUE(french.endsWith(QStringLiteral("Vous pouvez tout modifier dans les Réglages."))) << french.toStdString();
}

TEST_F(OnboardingFlowTest, DialogSummaryReadsTheControllersPermissionsAndEngine) {
    Flow flow;
    // Changed after the flow has been built, so the dialog can pass only if it asks the controller
    // when it opens.
    flow.machine.microphone = true;
    flow.machine.accessibility = false;
    flow.machine.platformSpeech = false;
    QMessageBox* box = flow.openDialog();
    ASSERT_NE(box, nullptr);
    // With the microphone granted, just the missing permission is named, without the "and" that
    // joins two.
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("⚠️ Permissions still missing: Accessibility.")))
        << box->informativeText().toStdString();
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("• Whisper Small (auto-download)")));
    // Closed with Cancel, so that the next press can open a dialog with a summary of its own.
    box->escapeButton()->click();

    // "Apply defaults" then writes the engine the summary named.
    flow.machine.accessibility = true;
    flow.machine.platformSpeech = true;
    box = flow.openDialog();
    ASSERT_NE(box, nullptr);
    // The text starts with the list itself: once both permissions are there, no warning stands
    // before it. The engine has changed with the machine's answer too, so the summary is not kept
    // from the first opening.
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("Murmela will use:\n• On-device speech (PocketSphinx)")));
}

TEST_F(OnboardingFlowTest, StartButtonEndsTheFlowOnceAMomentLater) {
    Flow flow;
    flow.advanceTo(Step::allSet);
    // Listens from before the press, so that a close request sent at once would be counted too.
    QSignalSpy closing(flow.view.get(), &OnboardingV2View::closeRequested);
    QPushButton* start = button(flow.view.get(), "onboardingStart");
    ASSERT_NE(start, nullptr);
    QElapsedTimer pressed;
    pressed.start();
    start->click();
    // Comes while the first press is still waiting out its delay, the moment when a second
    // completion could be set going.
    start->click();
    // The flag is set at once and the completion follows, so the page can already show that the
    // flow is ending.
    EXPECT_TRUE(flow.state()->didFinishAllSet());
    EXPECT_EQ(flow.completed, 0) << "the completion waits 0.3 s";
    ASSERT_TRUE(waitUntil([&] { return flow.completed > 0; }));
    // A little under the 0.3 s, as a timer may fire slightly early.
    EXPECT_GE(pressed.elapsed(), 280);
    // The window is asked to close too: when the completion leaves the state
    // where it was (the assistant run again), nobody else would close it.
    ASSERT_TRUE(waitUntil([&] { return closing.count() == 1; }));
    // Longer than the 0.3 s delay: if the second press had started a delay of its own, it would
    // have run out by now and be counted below.
    spinEventLoop(400);
    EXPECT_EQ(flow.completed, 1) << "two presses end the flow once";
    EXPECT_EQ(closing.count(), 1);
}

TEST_F(OnboardingFlowTest, KeyboardMovesOnGoesRoundAndOpensTheDialog) {
    Flow flow;
    // The keys go to whichever widget has the focus, so the window must be in front before the
    // first one is sent; without that QApplication::focusWidget() may be null.
    ASSERT_TRUE(bringToFront(flow.view.get(), flow.next()));
    EXPECT_TRUE(flow.next()->hasFocus()) << "the way on has the focus";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(flow.view->currentStep(), Step::tryIt);

    // Tab goes round the close button, the page's controls and the
    // navigation bar, in that order.
    flow.close()->setFocus();
    QStringList order;
    // Four presses make the full round: three stops and then the close button where it started. A
    // further stop, or a missing one, would shift the names.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("testControl"), QStringLiteral("onboardingPrevious"),
                                  QStringLiteral("onboardingNext"), QStringLiteral("onboardingClose")}));

    // Return on a focused Previous presses Previous, not the way on, and the
    // focus stays on it for the next step back.
    flow.state()->setDemoUnavailable(true);
    flow.next()->click();
    ASSERT_EQ(flow.view->currentStep(), Step::accessibility);
    flow.previous()->setFocus();
    // The focused button must take the key itself. If the view handled Return first, it would
    // press the way on, which is disabled on this page, and the step would not change.
    QTest::keyClick(flow.previous(), Qt::Key_Return);
    EXPECT_EQ(flow.view->currentStep(), Step::tryIt);
    EXPECT_TRUE(flow.previous()->hasFocus());
    // Sent to whatever has the focus now, not to a named button, so a focus lost in the change of
    // pages would show here.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(flow.view->currentStep(), Step::welcome);

    // Escape does what the close button does; Escape in the dialog cancels
    // it, Return takes its default.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QMessageBox* box = flow.view->applyDefaultsDialog();
    ASSERT_NE(box, nullptr);
    // A key sent before the box is on screen might not reach it.
    ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
    QTest::keyClick(box, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return flow.view->applyDefaultsDialog() == nullptr; }));
    // Escape in the dialog counts as Cancel: nothing is completed, and the step below is the one
    // from before.
    EXPECT_EQ(flow.completed, 0);
    EXPECT_EQ(flow.view->currentStep(), Step::welcome);
    // The view itself gets the focus and not one of its buttons, so this Escape tests the view's
    // own handling.
    flow.view->setFocus();
    QTest::keyClick(flow.view.get(), Qt::Key_Escape);
    box = flow.view->applyDefaultsDialog();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return flow.completed == 1; }));
    // This flow's completion only counts, so anything stored would have come from the view. With
    // no earlier settings the view leaves the filling in to the completion and writes no hotkey.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("recordingHotkey")), std::nullopt)
        << "Apply defaults keeps to the completion's own writes";
}

TEST_F(OnboardingFlowTest, ReturnOnTheLastPagePressesStartAndEscapeDoesNothing) {
    Flow flow;
    flow.advanceTo(Step::allSet);
    QPushButton* start = button(flow.view.get(), "onboardingStart");
    ASSERT_TRUE(bringToFront(flow.view.get(), start));
    // The last page has no close button, so Escape has no action to stand in for.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(flow.view->applyDefaultsDialog(), nullptr);
    // Moved off the start button, which would react to Return by itself; so it is the view that
    // has to pass the key on.
    flow.view->setFocus();
    QTest::keyClick(flow.view.get(), Qt::Key_Return);
    EXPECT_TRUE(flow.state()->didFinishAllSet());
    // The completion comes after the delay, so it has to be awaited, while the flag above is set
    // at once.
    EXPECT_TRUE(waitUntil([&] { return flow.completed == 1; }));
}

TEST_F(OnboardingFlowTest, ProgramPagesAreTheProgramsOwnStepByStep) {
    Machine machine;
    // With the microphone granted the try-it gate depends on the engine alone, which is what the
    // wait below is for.
    machine.microphone = true;
    AppViewModel model(nullptr, environmentFor(machine));
    int completed = 0;
    // Declared after the machine, the controller and the counter, so it is destroyed before the
    // things it points to.
    OnboardingV2View view(&model, [&] { ++completed; }, programOnboardingPages());
    view.show();
    EXPECT_NE(qobject_cast<WelcomeStep*>(view.currentPage()), nullptr);
    auto* next = button(&view, "onboardingNext");
    next->click();
    EXPECT_NE(qobject_cast<TryItStep*>(view.currentPage()), nullptr);
    // The engine's readiness is told once its model has been looked for.
    ASSERT_TRUE(waitUntil([&] { return view.state()->engineReady(); }));
    next->click();
    EXPECT_NE(qobject_cast<AccessibilityStep*>(view.currentPage()), nullptr);
    // The machine does not grant accessibility, so the case sets the report itself and moves on at
    // once. The verify step below is passed in the same way.
    view.state()->setCanContinueAccessibility(true);
    next->click();
    EXPECT_NE(qobject_cast<VerifyStep*>(view.currentPage()), nullptr);
    view.state()->setCanContinueVerify(true);
    next->click();
    // No flag is set for this step; the way on is open as soon as the page is there.
    EXPECT_NE(qobject_cast<HotkeyStep*>(view.currentPage()), nullptr);
    next->click();
    EXPECT_NE(qobject_cast<AllSetStep*>(view.currentPage()), nullptr);
    button(&view, "onboardingStart")->click();
    EXPECT_TRUE(waitUntil([&] { return completed == 1; }));
}

TEST_F(OnboardingFlowTest, TabOnTheTryItPageGoesFromTheTopOfTheWindowToItsFootWithNoHiddenStop) {
    Machine machine;
    machine.microphone = true;
    AppViewModel model(nullptr, environmentFor(machine));
    OnboardingV2View view(&model, [] {}, programOnboardingPages());
    auto* next = button(&view, "onboardingNext");
    ASSERT_TRUE(bringToFront(&view, next));
    next->click();
    ASSERT_NE(qobject_cast<TryItStep*>(view.currentPage()), nullptr);
    // The engine's state can change what the page shows and enables, so the order of the stops is
    // taken only after it is known.
    ASSERT_TRUE(waitUntil([&] { return view.state()->engineReady(); }));
    QWidget* record = view.findChild<QWidget*>(QStringLiteral("tryItRecordButton"));
    ASSERT_NE(record, nullptr);
    // Tab passes over a disabled button, so without this wait the record button could be missing
    // from the list.
    ASSERT_TRUE(waitUntil([&] { return record->isEnabled(); }));
    // Without a sound server the page offers its settings under the button.
    QWidget* settings = view.findChild<QWidget*>(QStringLiteral("tryItOpenSettings"));
    // Whether the settings button is there depends on the computer the case runs on, so the
    // expected stops are read from the page and not fixed.
    const QString page = settings && settings->isVisible()
                             ? QStringLiteral("tryItEngineHeader tryItRecordButton tryItOpenSettings")
                             : QStringLiteral("tryItEngineHeader tryItRecordButton");
    QWidget* close = view.findChild<QWidget*>(QStringLiteral("onboardingClose"));
    ASSERT_NE(close, nullptr);
    close->setFocus(Qt::TabFocusReason);
    // The close button at the top, the speech model's header, the record
    // button below it, then the navigation; each stop a control in view.
    QStringList forward;
    QWidget* reached = close;
    // The round starts at the close button, so the first pass is let through by i == 0 and the
    // loop ends on coming back there. The limit of 8 is above the longest round expected, three
    // stops on the page and three outside it, and ends a walk that never returns.
    for (int i = 0; i < 8 && (i == 0 || reached != close); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = QApplication::focusWidget();
        ASSERT_NE(reached, nullptr);
        forward << reached->objectName();
        // A hidden widget, or one outside this window, must not take the focus: the user would
        // press Tab and see nothing move.
        EXPECT_TRUE(reached->isVisible()) << qPrintable(reached->objectName());
        EXPECT_TRUE(view.isAncestorOf(reached)) << qPrintable(reached->metaObject()->className());
    }
    EXPECT_EQ(forward.join(QLatin1Char(' ')).toStdString(),
              (page + QStringLiteral(" onboardingPrevious onboardingNext onboardingClose")).toStdString());
    // Shift+Tab goes the same way back.
    QStringList backward;
    // The forward walk has to end on the close button, so this one starts from the same place and
    // can use the same condition.
    for (int i = 0; i < 8 && (i == 0 || reached != close); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        reached = QApplication::focusWidget();
        ASSERT_NE(reached, nullptr);
        backward << reached->objectName();
    }
    // The page's stops in reverse, for the walk back: the navigation bar comes first, then the
    // page from its foot to its top, then the close button.
    QStringList pageBackward = page.split(QLatin1Char(' '));
    std::reverse(pageBackward.begin(), pageBackward.end());
    EXPECT_EQ(backward.join(QLatin1Char(' ')).toStdString(),
              (QStringLiteral("onboardingNext onboardingPrevious ") + pageBackward.join(QLatin1Char(' ')) +
               QStringLiteral(" onboardingClose"))
                  .toStdString());
}

TEST_F(OnboardingFlowTest, AllSetHintNamesTheStoredKeyAndMode) {
    // stored is put into the settings as it is, types included, and expected is the whole
    // sentence, since the mode changes its wording and the key only a name in it.
    struct Case {
        const char* name;
        QVariantMap stored;
        const char* expected;
    };
    // An absent or unknown key reads as Right Super, and a mode that is no Boolean counts as hold:
    // the text "false" does not switch to tapping. The custom shortcut flag does not change the
    // sentence, which still names the stored key.
    const Case cases[] = {
        {"nothing stored", {}, "Press Right Super, hold to record, release to paste."},
        {"toggle mode and an unknown key",
         {{"recordingModeHold", false}, {"recordingHotkey", QStringLiteral("thumb")}},
         "Tap Right Super to start recording, tap again to paste."},
        {"left Alt held", {{"recordingModeHold", true}, {"recordingHotkey", QStringLiteral("leftOption")}},
         "Press Left Alt, hold to record, release to paste."},
        {"a mode that is no Boolean", {{"recordingModeHold", QStringLiteral("false")}},
         "Press Right Super, hold to record, release to paste."},
        {"a custom shortcut in use",
         {{"useCustomShortcut", true}, {"recordingHotkey", QStringLiteral("rightOption")}, {"recordingModeHold", false}},
         "Tap Right Alt to start recording, tap again to paste."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, a mode stored by one row would still be there for a later row that
        // leaves it out.
        TestEnvironment::resetSettingsAndModelCache();
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it) defaults().setValue(it.key(), it.value());
        EXPECT_EQ(AllSetStep::hotkeyHint(defaults()), QString::fromUtf8(c.expected));
        // The page shows it as it is when the page comes on screen.
        OnboardingFlowState state;
        // Made after the row's settings are stored, so the label can be compared with the same
        // sentence as the function above.
        AllSetStep page(&state);
        page.show();
        EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("allSetHotkeyHint"))->text(), QString::fromUtf8(c.expected));
    }
}

TEST_F(OnboardingFlowTest, WelcomeAndAllSetPagesSayTheirTexts) {
    WelcomeStep welcome;
    QStringList texts;
    // Labels without text, such as ones that hold only a picture, are left out. The others are
    // compared in the order findChildren gives them, so a text moved to another place on the page
    // fails as well as a changed one.
    for (QLabel* label : welcome.findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
    EXPECT_EQ(texts, (QStringList{
                         QStringLiteral("Type at the speed of speech."),
                         QStringLiteral("Murmela turns your voice into text in any app on your computer. Fully "
                                        "offline. Private by design."),
                         QStringLiteral("Speak instead of type, anywhere on your computer."),
                         QStringLiteral("Works offline, even on a plane."),
                         QStringLiteral("Your voice never leaves your machine."),
                         QStringLiteral("Setup takes about 90 seconds."),
                     }));
    EXPECT_TRUE(welcome.findChildren<QAbstractButton*>().isEmpty()) << "no controls of its own";

    OnboardingFlowState state;
    AllSetStep allSet(&state);
    QStringList tips;
    // The three tips share one object name, so they are found as a list; only their number is
    // checked, not their words.
    for (QLabel* label : allSet.findChildren<QLabel*>(QStringLiteral("allSetTip"))) tips << label->text();
    EXPECT_EQ(tips.size(), 3);
    // Finishing turns the start at login on: the page says so, naming the
    // switch that turns it off, in English and in French.
    const QLabel* login = allSet.findChild<QLabel*>(QStringLiteral("allSetLaunchAtLogin"));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->text(), QString::fromUtf8("Murmela will start each time you log in. To change that, turn off "
                                               "\u201cStart Murmela when you log in\u201d in Settings, under General."));
    L10n::setLanguage(QStringLiteral("fr"));
    {
        // A second page, made after the switch, so that its texts are built in French; the first
        // page was built in English.
        AllSetStep french(&state);
        const QLabel* frenchLogin = french.findChild<QLabel*>(QStringLiteral("allSetLaunchAtLogin"));
        ASSERT_TRUE(frenchLogin);
        EXPECT_EQ(frenchLogin->text(),
                  QString::fromUtf8("Murmela démarrera à chaque ouverture de session. Pour changer cela, désactivez "
                                    "« Lancer Murmela à l’ouverture de session » dans les Réglages, sous Général."));
    }
    L10n::setLanguage(QString());
    EXPECT_EQ(allSet.findChild<QLabel*>(QStringLiteral("allSetTitle"))->text(), QStringLiteral("You're all set."));
    EXPECT_EQ(allSet.findChild<QPushButton*>(QStringLiteral("onboardingStart"))->text(),
              QStringLiteral("Start using Murmela"));
    // The texts speak of this desktop.
    for (QWidget* page : {static_cast<QWidget*>(&welcome), static_cast<QWidget*>(&allSet)})
        for (QLabel* label : page->findChildren<QLabel*>())
            for (const char* word : {"Mac", "menu bar", "System Settings", "Command", "Option"})
                EXPECT_FALSE(label->text().contains(QLatin1String(word))) << label->text().toStdString();
}
