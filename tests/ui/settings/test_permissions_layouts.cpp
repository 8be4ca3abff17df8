// The Permissions page on a real X server at a scale of 2 with a desktop
// font half as large again as the default, in the narrowest room the
// settings window gives its pages: every label and button shows its whole
// text and no two controls are drawn over each other, whatever each row
// shows (granted, the open buttons with the longest explanations, the words
// in place of the buttons, the bus's command).

#include "core/l10n.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/settings/permissions_settings_view.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <tuple>

namespace {

const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

struct PageState {
    const char* name;
    bool granted;             // microphone and synthesised keys
    bool soundServer;
    AccessibilityBus::Status bus;
    bool settingsInstalled;
};

void PrintTo(const PageState& s, std::ostream* os) { *os << s.name; }

const PageState kStates[] = {
    {"AllGranted", true, true, {true, true, false}, true},
    {"NothingGrantedWithSettings", false, true, {true, false, false}, true},
    {"NoServerNoBusNoSettings", false, false, {false, false, false}, false},
};

class PermissionsPageLayouts : public ::testing::TestWithParam<std::tuple<const char*, PageState>> {
protected:
    void SetUp() override {
        L10n::setLanguage(QString::fromLatin1(std::get<0>(GetParam())));
        original_ = QApplication::font();
        QFont larger(QStringLiteral("DejaVu Sans"));
        larger.setPointSizeF(10 * 1.5);
        QApplication::setFont(larger);
    }
    void TearDown() override {
        QApplication::setFont(original_);
        L10n::setLanguage(QString());
    }
    QFont original_;
};

TEST_P(PermissionsPageLayouts, EveryTextShowsWhole) {
    const PageState state = std::get<1>(GetParam());
    PermissionsPageSources sources;
    sources.microphone = [state] { return state.granted; };
    sources.soundServer = [state] { return state.soundServer; };
    sources.accessibility = [state] { return state.granted; };
    sources.accessibilityBus = [state](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
        QMetaObject::invokeMethod(receiver, [done, state] { done(state.bus); }, Qt::QueuedConnection);
    };
    sources.busSwitchOnCommand = [] { return AccessibilityBus::switchOnCommand(); };
    sources.canOpen = [state](PrivacyPane) { return state.settingsInstalled; };
    sources.open = [](PrivacyPane) { return true; };

    // The settings window's narrowest page: its minimum width less the sidebar's.
    PermissionsSettingsView page(sources);
    page.resize(510, 480);
    bool answered = false;
    QObject::connect(&page, &PermissionsSettingsView::refreshed, &page, [&] { answered = true; });
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    waitUntil([&] { return textfit::cutTexts(&page).isEmpty() && textfit::overlaps(&page).isEmpty(); }, 3000);
    const QStringList problems = textfit::cutTexts(&page) + textfit::overlaps(&page);
    EXPECT_TRUE(problems.isEmpty()) << qPrintable(problems.join(QLatin1Char('\n')));
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndStates, PermissionsPageLayouts,
                         ::testing::Combine(::testing::Values("en", "fr"), ::testing::ValuesIn(kStates)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, PageState>>& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
