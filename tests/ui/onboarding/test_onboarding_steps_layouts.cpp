// The first run's accessibility, verification and hotkey pages on a real X
// server at a scale of 2 with a desktop font half as large again, in the
// onboarding panel's width, in English and French: every label and button
// shows its whole text and no two controls are drawn over each other, in
// each look a page has (the accessibility page trusted or not, its bus off,
// failed or unreachable with the command; the verification page waiting and
// with each result card; the hotkey page with the modifier keys and with the
// custom shortcut).

#include "core/l10n.h"
#include "controller/onboarding_demo.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/onboarding/accessibility_step.h"
#include "ui/onboarding/hotkey_step.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/verify_fixture.h"
#include "ui/onboarding/verify_step.h"

#include <QAbstractButton>
#include <QApplication>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

namespace {

const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

// The onboarding panel's room for a page: its width, less the header and the
// navigation bar in height.
constexpr int kPanelWidth = 500;
constexpr int kPageHeight = 520;

struct PageLook {
    const char* name;
    // Builds the page in its look and says when it is there.
    std::function<QWidget*(std::function<bool()>* ready)> make;
};

void PrintTo(const PageLook& look, std::ostream* os) { *os << look.name; }

struct Holder {
    OnboardingFlowState state;
    std::unique_ptr<verifytest::VerifyController> controller;
    AccessibilityBus::Status bus{true, false, false};
    AccessibilityBus::SwitchOutcome outcome;
    bool trusted = false;
};
Holder* holder = nullptr;

AccessibilityStepSources madeUp(Holder* h) {
    AccessibilityStepSources s;
    s.trusted = [h] { return h->trusted; };
    s.busStatus = [h](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
        const AccessibilityBus::Status now = h->bus;
        QMetaObject::invokeMethod(receiver, [done, now] { done(now); }, Qt::QueuedConnection);
    };
    s.switchBusOn = [h](QObject* receiver, std::function<void(AccessibilityBus::SwitchOutcome)> done) {
        const AccessibilityBus::SwitchOutcome now = h->outcome;
        QMetaObject::invokeMethod(receiver, [done, now] { done(now); }, Qt::QueuedConnection);
    };
    s.busSwitchOnCommand = [] { return AccessibilityBus::switchOnCommand(); };
    s.canOpenSettings = [] { return true; };
    s.openSettings = [] { return true; };
    return s;
}

QWidget* accessibilityPage(bool trusted, AccessibilityBus::Status bus,
                           std::optional<AccessibilityBus::SwitchOutcome::Kind> switched, std::function<bool()>* ready) {
    holder->trusted = trusted;
    holder->bus = bus;
    auto* page = new AccessibilityStep(&holder->state, madeUp(holder));
    if (switched) {
        holder->outcome.kind = *switched;
        holder->outcome.detail = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied: Rejected send message");
        QMetaObject::invokeMethod(
            page, [page] { page->findChild<QAbstractButton*>(QStringLiteral("accessibilityBusSwitchOn"))->click(); },
            Qt::QueuedConnection);
        *ready = [page] { return page->switchOutcome().has_value(); };
    } else {
        *ready = [page] { return page->busStatus().has_value(); };
    }
    return page;
}

QWidget* verifyPage(std::optional<verifytest::Paste> paste, std::function<bool()>* ready) {
    holder->controller = std::make_unique<verifytest::VerifyController>();
    verifytest::VerifyController* controller = holder->controller.get();
    auto* page = new VerifyStep(controller->vm.get(), &holder->state);
    if (!paste) {
        *ready = [] { return true; };
        return page;
    }
    controller->paste->mode = *paste;
    QMetaObject::invokeMethod(
        page,
        [page, controller] {
            page->pressChanged();
            waitUntil([&] { return controller->vm->demo().recording(); });
            page->pressEnded();
        },
        Qt::QueuedConnection);
    *ready = [page] {
        return page->verdict() != VerifyStep::Verdict::idle && page->verdict() != VerifyStep::Verdict::testing;
    };
    return page;
}

QWidget* hotkeyPage(bool custom, std::function<bool()>* ready) {
    UserDefaults::standard().setBool(QStringLiteral("useCustomShortcut"), custom);
    *ready = [] { return true; };
    return new HotkeyStep(nullptr);
}

const AccessibilityBus::Status kOn{true, true, false};
const AccessibilityBus::Status kOff{true, false, false};
const AccessibilityBus::Status kGone{false, false, false};
using Kind = AccessibilityBus::SwitchOutcome::Kind;

const PageLook kLooks[] = {
    {"AccessibilityMissingBusOff", [](auto* r) { return accessibilityPage(false, kOff, std::nullopt, r); }},
    {"AccessibilityGrantedBusOn", [](auto* r) { return accessibilityPage(true, kOn, std::nullopt, r); }},
    {"AccessibilityMissingBusUnreachable", [](auto* r) { return accessibilityPage(false, kGone, std::nullopt, r); }},
    {"AccessibilityBusRefused", [](auto* r) { return accessibilityPage(false, kOff, Kind::refused, r); }},
    {"AccessibilityBusUnreachableOnSwitch", [](auto* r) { return accessibilityPage(true, kOff, Kind::unreachable, r); }},
    {"VerifyWaiting", [](auto* r) { return verifyPage(std::nullopt, r); }},
    {"VerifySuccess", [](auto* r) { return verifyPage(verifytest::Paste::intoFocus, r); }},
    {"VerifyPermissionOff", [](auto* r) { return verifyPage(verifytest::Paste::refused, r); }},
    {"VerifyStuck", [](auto* r) { return verifyPage(verifytest::Paste::nothingArrives, r); }},
    {"HotkeyModifierKeys", [](auto* r) { return hotkeyPage(false, r); }},
    {"HotkeyCustomShortcut", [](auto* r) { return hotkeyPage(true, r); }},
};

class OnboardingStepLayouts : public ::testing::TestWithParam<std::tuple<const char*, PageLook>> {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QString::fromLatin1(std::get<0>(GetParam())));
        original_ = QApplication::font();
        QFont larger(QStringLiteral("DejaVu Sans"));
        larger.setPointSizeF(10 * 1.5);
        QApplication::setFont(larger);
        holder = &holder_;
    }
    void TearDown() override {
        QApplication::setFont(original_);
        L10n::setLanguage(QString());
        holder = nullptr;
    }
    QFont original_;
    Holder holder_;
};

TEST_P(OnboardingStepLayouts, EveryTextShowsWhole) {
    std::function<bool()> ready;
    std::unique_ptr<QWidget> page(std::get<1>(GetParam()).make(&ready));
    page->resize(kPanelWidth, kPageHeight);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    ASSERT_TRUE(waitUntil(ready, 15000));
    waitUntil([&] { return textfit::cutTexts(page.get()).isEmpty() && textfit::overlaps(page.get()).isEmpty(); }, 3000);
    const QStringList problems = textfit::cutTexts(page.get()) + textfit::overlaps(page.get());
    EXPECT_TRUE(problems.isEmpty()) << qPrintable(problems.join(QLatin1Char('\n')));
    // The column never needs sideways scrolling (which hides what sticks
    // out): it fits the panel's width.
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll && scroll->widget());
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndLooks, OnboardingStepLayouts,
                         ::testing::Combine(::testing::Values("en", "fr"), ::testing::ValuesIn(kLooks)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, PageLook>>& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
