// Every window and popover of the program, shown as the user opens them,
// stays inside the screen: the settings window, its popovers and a
// confirmation, the tray panel in each state (its rows' titles whole), the
// quick settings, the first run's window on each page with its defaults
// dialog, the download window, the preview and recording indicator panels,
// the what's-new and review prompts, the crash-report boxes and the
// settings' sheets (profile, tone, model download, shortcut, voice command). On a 1024 x 600 screen, at 2x on
// 1920 x 1080, with a 1.5x larger font on 1280 x 800 and with both on
// 1920 x 1080, in English and French. Each screen is a process of its own (the offscreen platform reads
// its screen from a file), started by the case "OnEveryScreen" below; the
// cases of "OnThisScreen" do the walking there. The settings window also
// closes with Escape and Ctrl+W and keeps one size from page to page.

#include "controller/app_view_model.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "system/hotkeys/hotkey_manager.h"
#include "text/voice_command_registry.h"
#include "ui/about/crash_report_alert.h"
#include "ui/panels/preview_scenes.h"
#include "ui/panels/recording_indicator_panel.h"
#include "ui/panels/review_prompt_panel.h"
#include "ui/panels/whats_new_panel.h"
#include "ui/settings/add_rule_sheet.h"
#include "ui/settings/edit_tone_sheet.h"
#include "ui/settings/profile_model_download_sheet.h"
#include "ui/settings/scripted_local_model.h"
#include "ui/settings/sheet_services.h"
#include "ui/settings/shortcut_button.h"
#include "ui/settings/shortcut_capture_sheet.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/settings/voice_command_list_view.h"
#include "core/l10n.h"
#include "shell/scene_host.h"
#include "shell/status_item.h"
#include "support/fake_environment.h"
#include "ui/download/model_download_view.h"
#include "ui/kit/menu_button_style.h"
#include "ui/onboarding/onboarding_v2_view.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/settings/quick_settings_panel.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/popover.h"
#include "ui/kit/window_fit.h"
#include "ui/settings/engine_picker_view.h"
#include "ui/settings/engine_settings_view.h"
#include "ui/settings/history_view.h"
#include "ui/settings/rewrite_engine_picker_view.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"

#include "support/test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// The same executable plays both roles: without this variable it starts the screens, with it it
// walks the windows. Only the variable's presence counts; its value is the screen's name, for the
// reader.
bool inChild() { return qEnvironmentVariableIsSet("MURMELA_SCREEN_CASE"); }

// Measured in Qt's scaled units, the same ones frameGeometry() uses. With QT_SCALE_FACTOR at 2, a
// screen of 1920 x 1080 is therefore 960 x 540 here.
QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// "where: x,y wxh outside x,y wxh" when `window` (a frame) leaves the screen.
QString outside(const QString& where, const QRect& window) {
    // A window that fits gives a null string, so callers can append the result unconditionally and
    // drop the empty entries at the end. On a 1024 x 600 screen a frame of 1100 x 500 at the
    // origin gives "where: 0,0 1100x500 outside 0,0 1024x600".
    if (available().contains(window)) return {};
    const auto text = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    return where + QStringLiteral(": ") + text(window) + QStringLiteral(" outside ") + text(available());
}

// Lets shows, layouts and closes take effect before anything is measured. Handling one event can
// post another, hence several rounds; the short waits, 25 ms or more in total, let timers fire and
// deferred deletions happen.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(5);
    }
}

// The settings window as the program hosts it: a plain window whose layout
// takes its content's size.
struct SettingsWindow {
    // The view is built with the texts of the language set at that moment, so a case has to call
    // L10n::setLanguage before it creates this object.
    SettingsWindow() {
        window = new QWidget(nullptr, Qt::Window);
        // Closing the window also deletes it, as the Escape and Ctrl+W case makes happen. That is
        // why the member is a QPointer, which turns null by itself.
        window->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        view = new SettingsView(nullptr);
        layout->addWidget(view);
        window->adjustSize();
        window->show();
        settle();
    }
    // If the window was closed and has already gone, the pointer is null and the delete does
    // nothing; otherwise the window and its children go here.
    ~SettingsWindow() { delete window.data(); }
    QPointer<QWidget> window;
    // Owned by the window through its layout. It is a plain pointer and does not turn null, so it
    // must not be used once the window has closed.
    SettingsView* view = nullptr;
};

}  // namespace

// Problems are gathered in one list and checked at the end of each language, so a single run names
// every page and popover that leaves the screen instead of stopping at the first.
TEST(OnThisScreen, EverySettingsPageAndItsPopoversAndConfirmationsStayInsideTheScreen) {
    // A skip counts as a success in the process started by hand, but OnEveryScreen looks for skips
    // in its children's output and fails on them.
    if (!inChild()) GTEST_SKIP() << "runs in the processes OnEveryScreen starts";
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        SCOPED_TRACE(language);
        SettingsWindow settings;
        ASSERT_TRUE(settings.window->isVisible());
        // The size on the page shown first is the reference; every later page has to leave the
        // window exactly this large.
        const QSize first = settings.window->size();
        QStringList faults;
        // Resizable: no fixed size.
        EXPECT_NE(settings.window->minimumSize(), settings.window->maximumSize());
        for (SettingsSection section : sidebarSettingsSections()) {
            settings.view->setSelectedSection(section);
            settle();
            const QString page = QStringLiteral("page %1").arg(rawValue(section));
            faults << outside(page, settings.window->frameGeometry());
            if (settings.window->size() != first) faults << page + QStringLiteral(": the window changed its size");
            // The page's view is looked up by its type, so this block runs whenever the window
            // holds one and is passed over otherwise, with no list of sections to keep in step
            // here.
            if (auto* engines = settings.window->findChild<EngineSettingsView*>()) {
                if (EnginePickerView* picker = engines->enginePicker()) {
                    for (EngineType engine : {EngineType::appleSpeechAnalyzer, EngineType::fluidAudio,
                                              EngineType::qwen3, EngineType::whisperKit}) {
                        // A card without an information button has nothing to open and is passed
                        // over. WhisperKit is exempt from that test, so its information is
                        // requested in any case.
                        if (engine != EngineType::whisperKit && !picker->cardWidgets(engine).info) continue;
                        picker->showInfo(engine);
                        settle();
                        // Only a popover that is really on screen is measured; one that did not
                        // open adds no fault here.
                        if (QWidget* popover = picker->infoPopover(); popover && popover->isVisible())
                            faults << outside(QStringLiteral("engine information ") + rawValue(engine),
                                              popover->frameGeometry());
                        // Closed before the next engine's turn, whether or not it was visible, so
                        // that each popover is measured on its own.
                        if (QWidget* popover = picker->infoPopover()) popover->close();
                    }
                }
                if (RewriteEnginePickerView* rewrite = engines->rewritePicker()) {
                    for (RewriteRow row : allRewriteRows()) {
                        // Rows without an information button are skipped, so no popover is
                        // requested for them.
                        if (!rewrite->rowWidgets(row).info) continue;
                        rewrite->showInfo(row);
                        settle();
                        if (QWidget* popover = rewrite->infoPopover(); popover && popover->isVisible())
                            faults << outside(QStringLiteral("rewrite information ") + rawValue(row),
                                              popover->frameGeometry());
                        if (QWidget* popover = rewrite->infoPopover()) popover->close();
                    }
                }
            }
            if (auto* history = settings.window->findChild<HistoryView*>()) {
                // Opened through the view's own state rather than by a click, and switched back
                // below so that the popover does not stay open over the following pages.
                history->setShowingOptions(true);
                settle();
                if (QWidget* popover = history->optionsPopover(); popover && popover->isVisible())
                    faults << outside(QStringLiteral("history options"), popover->frameGeometry());
                history->setShowingOptions(false);
            }
        }
        // A confirmation quoting a long path, over the window.
        QMessageBox* box = kit::makeConfirmation(
            settings.window, {L10n::string(QStringLiteral("history.delete_all.title")),
                              QStringLiteral("/home/someone/.local/share/murmela/") + QString(300, QLatin1Char('x')),
                              L10n::string(QStringLiteral("common.delete")), true, {}});
        // open() returns at once, where exec() would block in its own event loop until somebody
        // answered and the frame could never be measured.
        box->open();
        settle();
        faults << outside(QStringLiteral("confirmation"), box->frameGeometry());
        box->reject();
        delete box;
        // A null string equals an empty one in Qt, so this removes the entries of all windows that
        // fitted and leaves only real faults.
        faults.removeAll(QString());
        EXPECT_TRUE(faults.isEmpty()) << qPrintable(faults.join(QLatin1Char('\n')));
    }
}

// One view model serves all the blocks below, so those that change its state put it back to idle
// before the next one starts.
TEST(OnThisScreen, TheTrayPanelQuickSettingsFirstRunAndDownloadWindowsStayInsideTheScreen) {
    if (!inChild()) GTEST_SKIP() << "runs in the processes OnEveryScreen starts";
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        SCOPED_TRACE(language);
        QStringList faults;
        // Declared outside the blocks because each of them hands out its address. The shared quick
        // settings and first-run panels outlive it, which is why both are closed before the
        // language's turn ends.
        AppViewModel model(nullptr, quietEnvironment());

        // The tray panel in each state, its rows' titles whole: opened in that
        // state, and open while the states follow each other.
        {
            // The host comes first because the tray is given a reference to it: locals are
            // destroyed in reverse order, so the tray goes while the host still exists.
            SceneHost host;
            StatusItem tray(&model, host);
            // Idle stands at both ends so that the second pass, with the panel left open, also
            // covers the way back from the permissions state.
            const QList<AppState> states{AppState(AppState::idle),         AppState(AppState::recording),
                                         AppState(AppState::transcribing), AppState::downloading(0.42),
                                         AppState(AppState::previewing),   AppState(AppState::needsPermissions),
                                         AppState(AppState::idle)};
            // A panel that is missing or hidden is itself a fault; otherwise a tray that never
            // opened would pass for one that fits.
            const auto check = [&](const QString& where) {
                QWidget* popup = tray.popup();
                if (!popup || !popup->isVisible()) {
                    faults << where + QStringLiteral(": not shown");
                    return;
                }
                faults << outside(where, popup->frameGeometry());
                // A panel can stay inside the screen by cutting its titles short, so the text each
                // visible row shows is compared with its full title as well.
                for (MenuButtonContent* row : popup->findChildren<MenuButtonContent*>())
                    if (row->isVisible() && row->shownTitle() != row->title())
                        faults << where + QStringLiteral(": \"") + row->shownTitle() + QStringLiteral("\" for \"") +
                                      row->title() + QStringLiteral("\"");
            };
            // The state is set before the panel opens, so this pass measures the size and position
            // chosen on opening.
            for (const AppState& state : states) {
                model.setState(state);
                tray.showPopup();
                settle();
                check(QStringLiteral("tray panel opened ") + state.localizedTitle());
                tray.hidePopup();
                settle();
            }
            // Here the panel opens once and stays open while its contents change, which catches a
            // panel that is placed well at first and then grows over the screen's edge.
            tray.showPopup();
            for (const AppState& state : states) {
                model.setState(state);
                settle();
                check(QStringLiteral("tray panel open, then ") + state.localizedTitle());
            }
            tray.hidePopup();
            model.setState(AppState::idle);
            settle();
        }

        // The quick settings.
        {
            // This object is shared by the whole process and stays for the next language, so it
            // must be hidden again before the model it was shown with is destroyed.
            QuickSettingsPanel& quick = QuickSettingsPanel::shared();
            quick.show(&model);
            settle();
            if (QWidget* panel = quick.panel())
                faults << outside(QStringLiteral("quick settings"), panel->frameGeometry());
            else
                faults << QStringLiteral("quick settings: not shown");
            quick.hide();
            settle();
        }

        // The first run's window on each page, and its defaults dialog.
        {
            OnboardingPanel& onboarding = OnboardingPanel::shared();
            // The callback for the end of the first run does nothing, as the test only looks at
            // the window and closes it itself.
            onboarding.show(&model, [] {});
            settle();
            OnboardingV2View* flow = onboarding.flow();
            if (!flow || !onboarding.panel()) {
                faults << QStringLiteral("first run: not shown");
            } else {
                // Six turns are the upper limit. The loop ends earlier at the last step, after
                // measuring it, or when goNext() leaves the step unchanged; the steps behind such
                // a page are then not visited.
                for (int page = 0; page < 6; ++page) {
                    // Steps are counted from 0 in the code and from 1 in the message, so a fault
                    // on the step with value 2 is reported as "step 3".
                    const QString where = QStringLiteral("first run, step %1").arg(int(flow->currentStep()) + 1);
                    faults << outside(where, onboarding.panel()->frameGeometry());
                    if (flow->currentStep() == OnboardingV2View::Step::allSet) break;
                    const OnboardingV2View::Step before = flow->currentStep();
                    flow->goNext();
                    settle();
                    if (flow->currentStep() == before) break;  // a page that waits for the user
                }
                // Asked for directly, so the dialog is tried from whichever step the loop stopped
                // at.
                flow->showApplyDefaultsConfirm();
                settle();
                if (QMessageBox* dialog = flow->applyDefaultsDialog(); dialog && dialog->isVisible()) {
                    faults << outside(QStringLiteral("first run's defaults dialog"), dialog->frameGeometry());
                    // Rejected, so the defaults offered are not accepted, and the dialog is gone
                    // before the panel beneath it closes.
                    dialog->reject();
                }
            }
            onboarding.close();
            settle();
        }

        // The download window, asking for the model and then downloading it.
        {
            SceneHost host;
            // The lambdas keep references to the model and the host, so both must outlive the
            // registered window; the view's callback dismisses it under the same name it is
            // registered with.
            host.registerWindow(QStringLiteral("model-download"), QStringLiteral("download"), [&model, &host]() -> QWidget* {
                return new ModelDownloadView(&model, [&host] { host.dismissWindow(QStringLiteral("model-download")); });
            });
            // Set before the window opens, so that it first appears with the question and its two
            // buttons.
            model.setState(AppState::needsModelDownload);
            host.openWindow(QStringLiteral("model-download"));
            settle();
            if (QWidget* window = host.window(QStringLiteral("model-download"))) {
                faults << outside(QStringLiteral("download window"), window->frameGeometry());
                // Its buttons can be reached: the focused one shows, the
                // content scrolled where the window is shorter than it.
                auto* view = qobject_cast<ModelDownloadView*>(host.content(QStringLiteral("model-download")));
                for (QPushButton* button : {view->laterButton(), view->primaryButton()}) {
                    button->setFocus(Qt::TabFocusReason);
                    settle();
                    // Both rectangles are in global coordinates, and geometry() leaves out the
                    // title bar and borders. With a window area from y 30 to 560, a button 32 high
                    // at y 540 would end at 572 and count as out of sight.
                    if (!window->geometry().contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())))
                        faults << QStringLiteral("download window: \"") + button->text() + QStringLiteral("\" out of sight");
                }
                // The state changes while the window is open, so the same window is measured again
                // with the progress and its Cancel button in place of the question.
                model.setState(AppState::downloading(0.42));
                settle();
                faults << outside(QStringLiteral("download window, downloading"), window->frameGeometry());
                view->cancelButton()->setFocus(Qt::TabFocusReason);
                settle();
                if (!window->geometry().contains(
                        QRect(view->cancelButton()->mapToGlobal(QPoint(0, 0)), view->cancelButton()->size())))
                    faults << QStringLiteral("download window, downloading: Cancel out of sight");
            } else {
                faults << QStringLiteral("download window: not shown");
            }
            // Dismissed while the model and the host that the view refers to are still alive, and
            // before the state goes back to idle.
            host.dismissWindow(QStringLiteral("model-download"));
            model.setState(AppState::idle);
            settle();
        }
        faults.removeAll(QString());
        EXPECT_TRUE(faults.isEmpty()) << qPrintable(faults.join(QLatin1Char('\n')));
    }
}

TEST(OnThisScreen, ThePanelsPromptsCrashAlertsAndTheSettingsSheetsStayInsideTheScreen) {
    if (!inChild()) GTEST_SKIP() << "runs in the processes OnEveryScreen starts";
    // Recording states are entered below, and the test should run without playing the feedback
    // sounds.
    UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
    // Done before the first ShortcutButton is made further down, which names its shortcut by the
    // identifier "toggleHistory".
    HotkeyManager::declareShortcuts();
    for (const char* language : {"en", "fr"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        SCOPED_TRACE(language);
        QStringList faults;
        // Stricter than the checks of the settings' popovers: a window that is null or hidden is
        // reported, since everything passed here is expected to have opened.
        const auto check = [&](const QString& where, QWidget* window) {
            if (!window || !window->isVisible())
                faults << where + QStringLiteral(": not shown");
            else
                faults << outside(where, window->frameGeometry());
        };
        // A sentence long enough to wrap over several lines, ending in 40 letters without a break,
        // so one text tries both the height and the width of a window.
        const QString spoken = QStringLiteral("so the meeting starts at nine in the morning tomorrow and we bring the "
                                              "minutes of the last one with us, ") +
                               QString(40, QLatin1Char('x'));

        // The preview panel of a finished dictation, both kinds, and with
        // the banner of a failed paste.
        for (const char* style : {"microBars", "pulseBadge"}) {
            for (previewscene::Banner banner : {previewscene::Banner::none, previewscene::Banner::pasteFailed}) {
                // The label names the combination, for instance "preview pulseBadge, paste
                // failed"; without the banner the second part is empty.
                const QString where = QStringLiteral("preview %1%2")
                                          .arg(QString::fromLatin1(style),
                                               banner == previewscene::Banner::none ? QString()
                                                                                    : QStringLiteral(", paste failed"));
                // Declared before the scene so that it is destroyed after it: the folder must
                // exist for as long as the scene works in it.
                QTemporaryDir folder;
                previewscene::Scene scene;
                // Without a finished dictation there is no panel to measure, so the failure is
                // recorded under its own message and the next combination is tried.
                if (!scene.open(folder.path(), QString::fromLatin1(style), spoken, banner)) {
                    faults << where + QStringLiteral(": the dictation did not reach the preview");
                    continue;
                }
                // The panel belongs to the shared controller, not to the scene, but it has to be
                // measured here, before the scene ends with this turn of the loop.
                check(where, PreviewWindowController::shared().panel());
            }
        }

        // The recording indicator while recording, its permissions card and
        // a failure's notice card with every way out.
        {
            // A model of its own, declared before the indicator, which is shown with its address
            // and is therefore destroyed first.
            AppViewModel model(nullptr, quietEnvironment());
            RecordingIndicatorPanel indicator;
            // The handler does nothing, so no action of the notice card can start a download or
            // open another window during the test.
            indicator.setNoticeActionHandler([](DictationNotice::Action, const DictationNotice&) {});
            model.setState(AppState::recording);
            indicator.show(&model);
            settle();
            check(QStringLiteral("recording indicator"), indicator.panel());
            model.setState(AppState::idle);
            indicator.showPermissionsNeeded(&model);
            settle();
            // Measured only if the indicator really switched to the permissions card; if it shows
            // something else, the card is left out without a fault.
            if (indicator.content() == RecordingIndicatorPanel::Content::permissions)
                check(QStringLiteral("permissions card"), indicator.panel());
            DictationNotice notice;
            notice.kind = DictationNotice::Kind::failed;
            notice.title = L10n::string(QStringLiteral("history.delete_all.title"));
            notice.message = spoken;
            notice.recovery = spoken;
            // The path ends in 120 letters without a break, which the card has to cut or wrap to
            // keep its width.
            notice.keptRecording = QStringLiteral("/home/someone/.local/share/murmela/") + QString(120, QLatin1Char('x'));
            // Four actions at once, together with the long message, recovery text and path, make
            // the card about as full as it can get.
            notice.actions = {DictationNotice::Action::downloadModel, DictationNotice::Action::chooseEngine,
                              DictationNotice::Action::openSettings, DictationNotice::Action::showRecording};
            // showNotice() is given only the model, so the notice has to be published there first
            // for the card to find it.
            model.publishDictationNotice(notice);
            indicator.showNotice(&model);
            settle();
            check(QStringLiteral("notice card"), indicator.panel());
            indicator.dismissNotice();
            indicator.hide();
            settle();
        }

        // The what's-new panel and the review prompt.
        {
            WhatsNewPanel whatsNew;
            whatsNew.show();
            settle();
            check(QStringLiteral("what's new"), whatsNew.panel());
            // Its answers can be reached: the focused one shows, the card
            // scrolled where the screen is shorter than it.
            const auto reachable = [&](const QString& where, QWidget* panel, QWidget* card) {
                // A missing panel has already been reported by check(), so there is nothing to add
                // here.
                if (!panel || !card) return;
                for (QPushButton* button : card->findChildren<QPushButton*>()) {
                    // Asks whether the button is hidden within the card itself. One that is merely
                    // scrolled out of view still counts as visible and has to be brought into
                    // sight by the focus.
                    if (!button->isVisibleTo(card)) continue;
                    button->setFocus(Qt::TabFocusReason);
                    settle();
                    if (!panel->geometry().contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())))
                        faults << where + QStringLiteral(": \"") + button->text() + QStringLiteral("\" out of sight");
                }
            };
            reachable(QStringLiteral("what's new"), whatsNew.panel(), whatsNew.view());
            whatsNew.dismiss();
            ReviewPromptPanel review;
            // Replaced before the prompt is shown, so that none of its answers can open a web page
            // from the test.
            review.openPage = [](const QUrl&) {};
            review.show();
            settle();
            check(QStringLiteral("review prompt"), review.panel());
            reachable(QStringLiteral("review prompt"), review.panel(), review.view());
            review.dismiss();
            settle();
        }

        // The crash-report question and the box that lists the reports
        // where the mail could not be opened.
        {
            // Both close themselves (and go) when answered.
            QPointer<CrashReportAlert> alert = new CrashReportAlert(3);
            alert->open();
            settle();
            check(QStringLiteral("crash report alert"), alert);
            alert->reject();
            settle();
            delete alert.data();
            const QString folderPath =
                QStringLiteral("/home/someone/.local/state/murmela/crash-reports/") + QString(200, QLatin1Char('x'));
            // Two long paths on separate lines, each with 200 letters in a row, under a long
            // message: the box has to cope with too much width and height together.
            QPointer<CrashReportFailureBox> failure = new CrashReportFailureBox(
                spoken, folderPath + QStringLiteral("/one.crash\n") + folderPath + QStringLiteral("/two.crash"));
            failure->open();
            settle();
            check(QStringLiteral("crash report failure box"), failure);
            failure->reject();
            settle();
            delete failure.data();
        }

        // The settings' sheets, over the settings window as the pages open
        // them.
        {
            // Declared first, so destroyed last. The sheets below are children of this window but
            // use the model, engine and services declared after it, so each one is deleted by
            // hand; left to the window, it would outlive what it refers to.
            SettingsWindow settings;
            profilestest::ScriptedLocalModel localModel;
            localModel.nextLoad = profilestest::ScriptedLocalModel::LoadOutcome::waits;
            AppRulesEngine engine;
            // Built from references to the engine and the local model, which therefore have to be
            // declared before it and stay alive while any sheet is open.
            ProfileEditorServices services = profilestest::sheetServices(engine, localModel);
            // Each kind of action gets a new sheet, so the size measured is not influenced by what
            // an earlier kind left behind.
            for (ProfileForm::ActionKind kind : ProfileForm::allActionKinds()) {
                auto* sheet = new AddRuleSheet(services, std::nullopt, settings.window);
                sheet->open();
                // An application is chosen first so that the sheet is measured filled in, as a
                // user would see it while picking the action.
                sheet->chooseApplication(QStringLiteral("firefox"));
                sheet->setActionKind(kind);
                settle();
                check(QStringLiteral("profile sheet, ") + ProfileForm::rawValue(kind), sheet);
                sheet->reject();
                delete sheet;
            }
            {
                auto* sheet = new EditToneSheet(EditToneSheet::Mode::create(), {}, TonesRegistry::shared(),
                                                EngineSettingsManager::shared(), localModel, settings.window);
                sheet->open();
                settle();
                check(QStringLiteral("tone sheet"), sheet);
                sheet->reject();
                delete sheet;
            }
            for (auto purpose : {ProfileModelDownloadSheet::Purpose::profiles, ProfileModelDownloadSheet::Purpose::proofread}) {
                auto* sheet = new ProfileModelDownloadSheet(MLXModelChoice::gemma4_e2b, [] {}, localModel,
                                                            settings.window, purpose);
                sheet->open();
                settle();
                check(QStringLiteral("model download sheet"), sheet);
                sheet->hide();
                delete sheet;
            }
            {
                auto* button = new ShortcutButton(QStringLiteral("toggleHistory"), std::nullopt, settings.window);
                button->openSheet();
                settle();
                check(QStringLiteral("shortcut capture sheet"), button->sheet());
                if (ShortcutCaptureSheet* sheet = button->sheet()) {
                    // The key combination is handed straight to the sheet, with no real key press,
                    // so no keyboard focus is needed. The sheet is measured a second time because
                    // the refusal can change its contents.
                    sheet->handle({ShortcutKeyCapture::Event::shortcut, 0, {'q', ModifierFlag::command | ModifierFlag::option}});
                    settle();
                    check(QStringLiteral("shortcut capture sheet, refused"), sheet);
                    sheet->cancel();
                }
                settle();
                // Deleted only after the sheet has closed and its events have been handled, since
                // the sheet was opened by this button.
                delete button;
            }
            {
                QTemporaryDir dir;
                // Both files lie in the temporary folder, so the user's own voice commands are
                // neither read nor changed. The folder is declared first and outlasts the
                // registry.
                VoiceCommandRegistry registry(dir.filePath(QStringLiteral("VoiceCommands.json")),
                                              dir.filePath(QStringLiteral("Murmela/UserVoiceCommands.json")));
                auto* list = new VoiceCommandsEditorView(registry);
                // With the flag Qt::Widget the list becomes a part of the settings window, not a
                // window of its own, so its sheet opens over that window. The list itself is not
                // measured.
                list->setParent(settings.window, Qt::Widget);
                list->openAddSheet();
                settle();
                check(QStringLiteral("voice command sheet"), list->sheet());
                if (EditVoiceCommandSheet* sheet = list->sheet()) {
                    // Changing the category can change the fields the sheet shows, so it is
                    // measured again afterwards.
                    sheet->setCategory(VoiceCommandCategory::paragraphBreak);
                    settle();
                    check(QStringLiteral("voice command sheet, paragraph"), sheet);
                    sheet->reject();
                }
                settle();
                // The list refers to the registry, which ends with this block, while the settings
                // window lives on; without this delete the window would later destroy a list whose
                // registry is gone.
                delete list;
            }
        }
        faults.removeAll(QString());
        EXPECT_TRUE(faults.isEmpty()) << qPrintable(faults.join(QLatin1Char('\n')));
    }
}

TEST(OnThisScreen, EscapeAndControlWCloseTheSettingsWindow) {
    if (!inChild()) GTEST_SKIP() << "runs in the processes OnEveryScreen starts";
    // Each shortcut gets a fresh window, because the one before is closed, and deleted, by its own
    // key.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SettingsWindow settings;
        // Watches the window from outside: closing deletes it, and this pointer then turns null
        // instead of dangling.
        QPointer<QWidget> window = settings.window;
        // Activated by hand because focusWidget() only gives a widget of the active window, and no
        // user clicks on this one.
        QApplication::setActiveWindow(window);
        settings.view->setSelectedSection(SettingsSection::history);
        settle();
        // The keys go to whatever has the focus, as they would for a user, so a field that
        // swallowed Escape would be noticed. Without any focus the settings view receives them.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : settings.view;
        QTest::keySequence(target, keys);
        settle();
        // Either outcome counts as closed: the window already deleted, or still there but hidden.
        EXPECT_TRUE(!window || !window->isVisible()) << qPrintable(keys.toString());
    }
}

// Starts this same executable once per screen, one after the other, and judges each run by its
// exit code and printed results. A process of its own is needed because the platform, the scale
// factor and the screen are read once, when the application starts.
TEST(OnEveryScreen, EveryWindowAndPopoverStaysInsideTheScreenAndTheSettingsWindowClosesWithItsKeys) {
    // Keeps a child from starting children of its own, in addition to the filter it is given.
    if (inChild()) GTEST_SKIP() << "this process is one of the screens";
    struct Screen {
        const char* name;
        int width;
        int height;
        const char* scale;
        const char* fontScale;
    };
    // In scaled units the screens are 1024 x 600, 960 x 540, 1280 x 800 and 960 x 540 again. Scale
    // and font size are separate, so the last one combines the small area with the larger text.
    for (const Screen& screen : {Screen{"1024x600", 1024, 600, "1", "1"}, Screen{"2x on 1920x1080", 1920, 1080, "2", "1"},
                                 Screen{"larger font on 1280x800", 1280, 800, "1", "1.5"},
                                 Screen{"2x with the larger font on 1920x1080", 1920, 1080, "2", "1.5"}}) {
        SCOPED_TRACE(screen.name);
        // Removed at the end of each turn, by which time the child that reads the file has
        // finished.
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString config = folder.filePath(QStringLiteral("screen.json"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The pixel ratio and the DPI are left neutral, so the doubling comes from QT_SCALE_FACTOR
        // alone and is not applied twice.
        file.write(QStringLiteral("{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": %1, \"height\": %2, "
                                  "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                       .arg(screen.width)
                       .arg(screen.height)
                       .toUtf8());
        // Closing writes out what is still buffered; the child must find the whole file when it
        // starts.
        file.close();
        QProcess child;
        // Starts from a copy of this process's environment, because setting only the three
        // variables would take paths and library settings away from the child.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MURMELA_SCREEN_CASE"), QString::fromLatin1(screen.name));
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(screen.scale));
        environment.insert(QStringLiteral("MURMELA_FONT_SCALE"), QString::fromLatin1(screen.fontScale));
        child.setProcessEnvironment(environment);
        // Warnings and test results arrive in one stream, in order, so a failure message below
        // shows all the child printed.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("-platform"), QStringLiteral("offscreen:configfile=") + config,
                     QStringLiteral("--gtest_filter=OnThisScreen.*")});
        // Allows 100 seconds per screen. A child that did not start fails here too, and the
        // assertion ends the case without trying the remaining screens.
        ASSERT_TRUE(child.waitForFinished(100000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        // The exit code alone is not enough: GoogleTest also returns 0 when cases are skipped. Had
        // the variable not reached the child, all its cases would be skipped with exit code 0, and
        // the search for "SKIPPED" would reveal it.
        EXPECT_EQ(child.exitCode(), 0) << qPrintable(output);
        // Every case ran there and passed: none was left out.
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ]"))) << qPrintable(output);
        EXPECT_FALSE(output.contains(QStringLiteral("[  SKIPPED ]"))) << qPrintable(output);
        EXPECT_FALSE(output.contains(QStringLiteral("[  FAILED  ]"))) << qPrintable(output);
    }
}

// The font the child process runs with.
namespace {
// Does its work in the constructor: it enlarges the application's font, which widgets created
// later start from.
struct FontScale {
    FontScale() {
        // An unset or unreadable variable gives 0, which the test below treats like 1: the font
        // stays as it is. With 1.5, a font of 10 points becomes 15.
        const double scale = qEnvironmentVariable("MURMELA_FONT_SCALE").toDouble();
        if (scale > 0 && scale != 1.0 && QCoreApplication::instance()) {
            QFont font = QApplication::font();
            font.setPointSizeF(font.pointSizeF() * scale);
            QApplication::setFont(font);
        }
    }
};
}  // namespace

// Delays the font change until GoogleTest sets up its environments, just before the first case.
// During static initialisation there would be no application yet, and so no font to change.
class FontScaleEnvironment : public ::testing::Environment {
public:
    // A static local is constructed only once, so repeated runs of the cases in one process do not
    // multiply the font again: at 1.5 a second time would give 2.25.
    void SetUp() override { static FontScale scale; }
};
// The variable exists only so that the registration runs before main(). GoogleTest takes ownership
// of the environment and deletes it, so nothing here may.
[[maybe_unused]] const auto* const kFontScale = ::testing::AddGlobalTestEnvironment(new FontScaleEnvironment);

// Checks the size calculation by itself, with fixed numbers and no window, so it runs in the
// ordinary process and needs no particular screen.
TEST(FittedWindowSize, PreferredWhereTheScreenHoldsItAndShrunkToTheScreenWhereNot) {
    const QSize preferred(920, 620);
    const QSize minimum(600, 400);
    // The space the window's decoration takes: nothing in width, 30 in height. It is taken off the
    // screen before the content's size is fitted.
    const QSize frame(0, 30);
    struct Case {
        const char* label;
        QRect screen;
        QSize expected;
    };
    // Each side is the smaller of the preferred size and the screen less the frame. For 1024 x 572
    // the height is 572 - 30 = 542 while the width stays 920; for 800 x 600 both shrink, to 800 x
    // 570. In the last case the screen wins over the minimum of 600 x 400 and gives 500 x 270.
    for (const Case& c : {Case{"a large screen", {0, 0, 1920, 1050}, {920, 620}},
                          Case{"1024 x 600 less a panel", {0, 0, 1024, 572}, {920, 542}},
                          Case{"2x on 1920 x 1080", {0, 0, 960, 520}, {920, 490}},
                          Case{"narrower than the window", {0, 0, 800, 600}, {800, 570}},
                          Case{"smaller than the minimum", {0, 0, 500, 300}, {500, 270}}})
        EXPECT_EQ(kit::fittedWindowSize(preferred, minimum, frame, c.screen), c.expected) << c.label;
}
