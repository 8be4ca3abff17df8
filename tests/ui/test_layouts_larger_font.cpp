// The quick-settings panel, the Personalization page, the model download
// window, the history page, the profile and tone sheets on a real X server at a scale of 2 with a
// desktop font half as large again as the default: every label, button and
// menu shows its whole text (the windows grow to their texts instead of
// cutting them, a page too tall for its window scrolls).

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/user_defaults.h"
#include "engines/engine_download_state.h"
#include "engines/whisper_model_manager.h"
#include "settings/engine_settings_manager.h"
#include "support/fake_environment.h"
#include "support/test_support.h"
#include "support/text_fit.h"
#include "ui/download/model_download_view.h"
#include "ui/menubar/engine_hint_row.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/about/updater_manager.h"
#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"
#include "ui/settings/history_options_view.h"
#include "ui/settings/engine_picker_view.h"
#include "ui/settings/engine_settings_view.h"
#include "ui/settings/add_rule_sheet.h"
#include "ui/settings/edit_tone_sheet.h"
#include "ui/settings/scripted_local_model.h"
#include "ui/settings/sheet_services.h"
#include "profiles/app_rules_engine.h"
#include "profiles/tones_registry.h"
#include "ui/settings/history_view.h"
#include "ui/settings/personalization_settings_view.h"
#include "ui/settings/quick_settings_panel.h"
#include "ui/settings/quick_settings_view.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window_fit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Every case runs at a scale of 2, as on a 2x desktop: set before the test
// main makes the QApplication.
const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

// The application's font, DejaVu Sans of 10 points by default, at 1.5 times
// that size for the test's duration, as a larger desktop font gives it.
class LargerFontTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        original_ = QApplication::font();
        QFont larger(QStringLiteral("DejaVu Sans"));
        larger.setPointSizeF(10 * 1.5);
        QApplication::setFont(larger);
    }
    void TearDown() override { QApplication::setFont(original_); }

    // `content` in a window that takes its size from it, as the program's
    // windows do.
    static std::unique_ptr<QWidget> hosted(QWidget* content) {
        auto window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(content);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    static void selectLongest(QComboBox* menu) {
        int longest = 0;
        for (int i = 1; i < menu->count(); ++i)
            if (menu->fontMetrics().horizontalAdvance(menu->itemText(i)) >
                menu->fontMetrics().horizontalAdvance(menu->itemText(longest)))
                longest = i;
        menu->setCurrentIndex(longest);
    }

    QFont original_;
};

QString joined(const QStringList& list) { return list.join(QStringLiteral("\n")); }

// Every text under `root` shows whole; else the ones cut, one a line.
::testing::AssertionResult showsWhole(const QWidget* root) {
    const QStringList cut = textfit::cutTexts(root);
    if (cut.isEmpty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << qPrintable(joined(cut));
}

}  // namespace

TEST_F(LargerFontTest, TheQuickSettingsPanelShowsEveryRowWhole) {
    AppViewModel model(nullptr, quietEnvironment());
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    engines.refreshAvailableEngines();
    ASSERT_TRUE(waitUntil([&] { return !engines.isLoading() && !engines.availableEngines().isEmpty(); }, 10000));
    // Every row there is: the text-processing group offered, profiles on.
    QuickSettingsSources sources = QuickSettingsSources::system();
    sources.textProcessing = [] { return TextProcessingGate{TextProcessingGate::Outcome::available, std::nullopt}; };
    UserDefaults::standard().setBool(QStringLiteral("appRulesEngineEnabled"), true);
    UserDefaults::standard().setBool(QStringLiteral("autoTranslateEnabled"), true);
    QuickSettingsPanel& panel = QuickSettingsPanel::shared();
    panel.setSources(sources);
    panel.show(&model);
    ASSERT_TRUE(waitUntil([&] { return panel.panel() && panel.panel()->isVisible(); }));
    QuickSettingsView* view = panel.view();
    // The engine with the longest name ("On-device speech (PocketSphinx)")
    // and the automatic language ("Automatic detection") selected.
    selectLongest(view->engineMenu());
    view->languageMenu()->setCurrentIndex(view->languageMenu()->findData(QStringLiteral("auto")));
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return textfit::cutTexts(panel.panel()).isEmpty();
    }, 2000)) << qPrintable(joined(textfit::cutTexts(panel.panel())));
    const int largerWidth = view->width();
    panel.hide();
    ASSERT_TRUE(waitUntil([&] { return !panel.isVisible(); }));

    // The local model not downloaded: the reason, with its size, and the
    // Download link are shown whole as well.
    panel.setSources(QuickSettingsSources::system());
    panel.show(&model);
    ASSERT_TRUE(waitUntil([&] { return panel.panel() && panel.panel()->isVisible(); }));
    ASSERT_TRUE(panel.view()->unavailableBanner()->isVisible());
    ASSERT_TRUE(panel.view()->downloadModelButton()->isVisible());
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return textfit::cutTexts(panel.panel()).isEmpty();
    }, 2000)) << qPrintable(joined(textfit::cutTexts(panel.panel())));
    panel.hide();
    ASSERT_TRUE(waitUntil([&] { return !panel.isVisible(); }));
    panel.setSources(sources);

    // At the default font it is narrower again, never below its 260 px.
    QApplication::setFont(original_);
    panel.show(&model);
    ASSERT_TRUE(waitUntil([&] { return panel.panel() && panel.panel()->isVisible(); }));
    EXPECT_GE(panel.view()->width(), 260);
    EXPECT_LT(panel.view()->width(), largerWidth);
    EXPECT_TRUE(showsWhole(panel.panel()));
    panel.hide();
}

TEST_F(LargerFontTest, ThePersonalizationPageShowsItsPickersAndTileTitlesWhole) {
    ManualAnimationClock clock;
    auto* page = new PersonalizationSettingsView(clock);
    auto window = hosted(page);
    for (QComboBox* picker : {page->stylePicker(), page->positionPicker()}) {
        selectLongest(picker);
        QCoreApplication::processEvents();
        EXPECT_TRUE(showsWhole(window.get())) << qPrintable(picker->currentText());
    }
    // The tiles draw their titles themselves, in a caption font.
    for (AppIconOption option : allAppIconOptions()) {
        QAbstractButton* tile = page->iconTile(option);
        ASSERT_NE(tile, nullptr);
        QFont caption = tile->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        EXPECT_LE(QFontMetrics(caption).horizontalAdvance(title(option)), tile->width()) << qPrintable(title(option));
        EXPECT_GE(tile->height(), 36 + QFontMetrics(caption).height()) << qPrintable(title(option));
    }
}

TEST_F(LargerFontTest, ThePersonalizationPageScrollsInASmallSettingsWindowInsteadOfSqueezing) {
    ManualAnimationClock clock;
    // The page's room in a settings window at its smallest (720 x 480, less
    // the sidebar).
    QWidget host;
    host.setFixedSize(500, 480);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new PersonalizationSettingsView(clock, &host);
    layout->addWidget(page);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QCoreApplication::processEvents();
    const QStringList drawnOver = textfit::overlaps(&host);
    EXPECT_TRUE(drawnOver.isEmpty()) << qPrintable(joined(drawnOver));
    EXPECT_TRUE(showsWhole(&host));
}

TEST_F(LargerFontTest, TheEngineHintCardShowsItsTextsAndButtonsWhole) {
    // As wide as the tray panel; as tall as its wrapped texts need.
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new EngineHintRow([] {}, [] {}));
    const int width = std::max(300, host.minimumSizeHint().width());
    host.resize(width, 200);
    host.show();
    QCoreApplication::processEvents();
    host.setFixedSize(width, layout->totalHeightForWidth(width));
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QCoreApplication::processEvents();
    EXPECT_TRUE(showsWhole(&host));
    EXPECT_TRUE(textfit::overlaps(&host).isEmpty()) << qPrintable(joined(textfit::overlaps(&host)));
}

// The tray panel as the tray item sizes it, in each state that brings rows
// of its own, with the engine suggestion and the update row, in both languages.
TEST_F(LargerFontTest, TheTrayPanelShowsEveryRowWholeInEachState) {
    UserDefaults::standard().setInteger(QStringLiteral("analytics_total_sessions"), 5);
    UpdaterManager::shared().setUpdateAvailable(true);
    UpdaterManager::shared().setAvailableVersion(QStringLiteral("1.4.0"));
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        AppViewModel model(nullptr, quietEnvironment());
        for (const AppState& state : {AppState(AppState::idle), AppState(AppState::recording),
                                      AppState(AppState::transcribing), AppState::downloading(0.426),
                                      AppState(AppState::needsPermissions), AppState(AppState::needsModelDownload)}) {
            SCOPED_TRACE(std::string(language) + " " + state.description().toStdString());
            model.setState(state);
            QWidget window;
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(4, 4, 4, 4);
            auto* view = new MenuBarView(&model, MenuBarView::Actions{});
            layout->addWidget(view);
            window.setFixedSize(view->sizeHint().grownBy(layout->contentsMargins()));
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            QCoreApplication::processEvents();
            EXPECT_GE(window.width(), 280);
            EXPECT_TRUE(showsWhole(&window));
            EXPECT_TRUE(textfit::overlaps(&window).isEmpty()) << qPrintable(joined(textfit::overlaps(&window)));
        }
    }
    UpdaterManager::shared().setUpdateAvailable(false);
}

TEST_F(LargerFontTest, TheModelDownloadWindowShowsItsTitleAndButtonsWhole) {
    // Up to twice the default font.
    QFont larger(QStringLiteral("DejaVu Sans"));
    larger.setPointSizeF(10 * 2);
    QApplication::setFont(larger);
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        AppViewModel model(nullptr, quietEnvironment());
        model.setState(AppState::needsModelDownload);
        auto* view = new ModelDownloadView(&model, [] {});
        auto window = hosted(view);
        EXPECT_TRUE(showsWhole(window.get())) << language;
        model.setState(AppState::downloading(0.426));
        QCoreApplication::processEvents();
        EXPECT_TRUE(showsWhole(window.get())) << language;
    }
}

TEST_F(LargerFontTest, TheHistoryPageAndItsOptionsShowTheirTextsWhole) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString error;
    auto container =
        ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")), &error);
    ASSERT_TRUE(container) << error.toStdString();
    AppViewModel model(container.get(), quietEnvironment());
    for (int i = 0; i < 4; ++i) {
        auto record = std::make_shared<TranscriptionRecord>(
            QStringLiteral("Please review the budget before the meeting, number %1.").arg(i), std::nullopt,
            QStringLiteral("auto"), 4.0 + i, std::nullopt);
        record->setTimestamp(QDateTime::currentDateTime().addSecs(-60 * (i + 1)));
        model.historyContext()->insert(record);
    }
    ASSERT_TRUE(model.historyContext()->save());
    HistoryView page(&model, model.historyContext());
    page.resize(page.sizeHint().expandedTo(QSize(700, 600)));
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.setSearchText(QStringLiteral("budget"));
    ASSERT_TRUE(waitUntil([&] { return page.isSettled() && !page.builtRows().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(showsWhole(&page));
    // Every section of the options shown, in both languages.
    UserDefaults::standard().setBool(QStringLiteral("outputToFile"), true);
    page.setShowingOptions(true);
    ASSERT_TRUE(page.showingOptions());
    QCoreApplication::processEvents();
    EXPECT_TRUE(showsWhole(page.optionsPopover()));
    page.setShowingOptions(false);
    // A window of their own, and a window holding them, in French.
    model.setOutputFileURL(QUrl::fromLocalFile(folder.filePath(QStringLiteral("dictations/murmela-transcripts-2025.jsonl"))));
    {
        HistoryOptionsView options(&model);
        options.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&options));
        EXPECT_TRUE(showsWhole(&options));
        const QStringList drawnOver = textfit::overlaps(&options);
        EXPECT_TRUE(drawnOver.isEmpty()) << qPrintable(joined(drawnOver));
    }
    L10n::setLanguage(QStringLiteral("fr"));
    auto window = hosted(new HistoryOptionsView(&model));
    EXPECT_TRUE(showsWhole(window.get()));
    const QStringList drawnOver = textfit::overlaps(window.get());
    EXPECT_TRUE(drawnOver.isEmpty()) << qPrintable(joined(drawnOver));
}

// The engine page in a settings window at its smallest (720 points wide, less
// the sidebar's 210 and the splitter's handle), with every line it
// can show: the Whisper list open, a failure under a variant, a language
// warning, the multilingual switch and the note of a dictation under way;
// then the information popover of an engine. In English and French.
TEST_F(LargerFontTest, TheEnginePageShowsItsCardsNotesAndWarningsWhole) {
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    engines.setSelectedEngine(EngineType::fluidAudio);
    engines.setSelectedTranscriptionLanguage(TranscriptionLanguage::japanese);
    for (const char* language : {"en", "fr"}) {
        SCOPED_TRACE(language);
        L10n::setLanguage(QString::fromLatin1(language));
        DictationActivity activity;
        QWidget host;
        host.setFixedSize(505, 480);
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* page = new EngineSettingsView(activity, engines, WhisperModelManager::shared(), EngineDownloadState::shared(),
                                            nullptr, &host);
        layout->addWidget(page);
        int refreshed = 0;
        QObject::connect(page->enginePicker(), &EnginePickerView::modelStatesRefreshed, &host, [&] { ++refreshed; });
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        ASSERT_TRUE(waitUntil([&] { return refreshed > 0 && !engines.isLoading(); }, 10000));
        EnginePickerView* picker = page->enginePicker();
        if (!picker->isWhisperExpanded()) picker->toggleWhisperList();
        picker->setWhisperFreeSpaceReader([] { return ModelDownloadManager::FreeSpace{qint64(1000000), QString()}; });
        picker->selectWhisperVariant(WhisperModelVariant::largeV3);
        picker->answerConfirmation(true);
        ASSERT_FALSE(picker->failureText(WhisperModelVariant::largeV3).isEmpty());
        activity.setState(AppState::recording);
        ASSERT_TRUE(page->busyNote()->isVisibleTo(&host));
        ASSERT_TRUE(page->warning(1)->isVisibleTo(&host));
        ASSERT_TRUE(page->multilingualSwitch()->isVisibleTo(&host));
        QCoreApplication::processEvents();
        EXPECT_TRUE(showsWhole(&host));
        const QStringList drawnOver = textfit::overlaps(&host);
        EXPECT_TRUE(drawnOver.isEmpty()) << qPrintable(joined(drawnOver));

        activity.setState(AppState::idle);
        picker->showInfo(EngineType::fluidAudio);
        ASSERT_TRUE(picker->infoPopover());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker->infoPopover()));
        QCoreApplication::processEvents();
        EXPECT_TRUE(showsWhole(picker->infoPopover()));
        picker->infoPopover()->close();
    }
}

// The profile editor and the tone editor, sheets of a fixed size whose
// forms scroll: at the larger font they are larger in the same measure,
// and wide enough for every row's texts, in English and French.
TEST_F(LargerFontTest, TheProfileAndToneSheetsGrowWithTheFontAndShowTheirRowsWhole) {
    profilestest::ScriptedLocalModel model;
    AppRulesEngine engine;
    ProfileEditorServices services = profilestest::sheetServices(engine, model);
    EngineSettingsManager::shared().setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);

    // Each sheet as the user fills it, every row it can show on screen.
    const auto profileSheet = [&] {
        auto sheet = std::make_unique<AddRuleSheet>(services, std::nullopt);
        sheet->chooseApplication(QStringLiteral("firefox"));
        sheet->setUrlPattern(QStringLiteral("*.mail.example.com"));
        sheet->selectTone(QStringLiteral("email"));
        sheet->setTranscriptionEngineKey(QStringLiteral("whisperkit"));
        return std::unique_ptr<QDialog>(std::move(sheet));
    };
    const auto toneSheet = [&] {
        auto sheet = std::make_unique<EditToneSheet>(EditToneSheet::Mode::create(), EditToneSheet::OnSave{},
                                                     TonesRegistry::shared(), EngineSettingsManager::shared(), model);
        sheet->setAssistantExpanded(true);
        return std::unique_ptr<QDialog>(std::move(sheet));
    };
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
    };
    const Case cases[] = {{"profile editor", profileSheet}, {"tone editor", toneSheet}};
    const QFont larger = QApplication::font();
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + language);
            QApplication::setFont(original_);
            const QSize normal = c.make()->size();
            QApplication::setFont(larger);
            std::unique_ptr<QDialog> sheet = c.make();
            sheet->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
            QCoreApplication::processEvents();
            // Taller by as much as the screen holds.
            const int room = sheet->screen()->availableGeometry().height() - kit::windowFrameSize(sheet.get()).height();
            EXPECT_GE(sheet->height(), std::min(int(normal.height() * 1.3), room)) << "it keeps its height at a larger font";
            auto* form = sheet->findChild<QScrollArea*>();
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(form->horizontalScrollBar()->maximum(), 0) << "the rows are wider than the sheet: "
                                                                 << form->widget()->width() - form->viewport()->width()
                                                                 << " px cut";
            EXPECT_TRUE(showsWhole(sheet.get()));
        }
    }
}
