/*
 * Builds the tray panel once, as a column of development band, header, status area, engine hint
 * and menu; afterwards only the rows of the status area are thrown away and made anew, when the
 * kind of state changes. Signals from the view model, the updater and the settings lead to update
 * functions that read the current values again instead of relying on what the signal carried.
 * Clicks on rows pass through addRow, which asks for the panel to be dismissed before the action
 * runs. A part that appears or disappears ends in relayout, which announces the new size through
 * contentResized.
 */
#include "ui/menubar/menu_bar_view.h"
#include "platform/settings_keys.h"

#include "audio/audio_input_device_store.h"
#include "base/engine_types.h"
#include "base/info_settings.h"
#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/desktop_session.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "ui/kit/app_info.h"
#include "ui/about/updater_manager.h"
#include "ui/menubar/engine_hint_row.h"
#include "ui/kit/input_device_menu.h"
#include "ui/menubar/status_icon.h"
#include "ui/kit/settings_section.h"
#include "ui/kit/widgets.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QApplication>
#include <QMessageBox>

#include "ui/kit/busy_indicator.h"
#include "ui/kit/download_progress_row.h"
#include "ui/kit/palette.h"
#include <QUrl>
#include <QProgressBar>
#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {


// The least width of the panel; sizeHint goes beyond it when the contents need more.
constexpr int kWidth = 280;
// The menu area's icons stand in one column, so their titles line up.
constexpr int kMenuIconColumn = 18;

// Names under which values are stored in the user defaults. With another text here the stored
// answer would no longer be found and the hint could come back.
const QString kEngineHintAnswered = QStringLiteral("engineHintAnswered");
const QString kSessions = QStringLiteral("analytics_total_sessions");

// A divider, with `padding` above and below.
QWidget* divider(int padding) {
    // Created without a parent; the layout it is added to gives it one, and with that an owner.
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, padding, 0, padding);
    layout->addWidget(settings_ui::makeDivider());
    return box;
}

// The spinner of the rows that say what is under way.
class Spinner : public kit::BusyIndicator {
public:
    // Nine tenths of the font's line height, but at least 12 pixels: a line of 15 gives 13.5,
    // rounded to 14, and a line of 12 gives 10.8, which is raised to 12.
    Spinner() : kit::BusyIndicator(nullptr, std::max(12, qRound(QFontMetrics(QApplication::font()).height() * 0.9))) {
        setObjectName(QStringLiteral("menuBarSpinner"));
    }
};

// What could not be done from a row, told in a small window of its own (the
// panel has closed by then); its text can be selected, to copy an address.
void tellProblem(const QString& message) {
    // Has no parent, so it does not go away with the panel, and deletes itself when closed. show()
    // returns at once, so the caller is not held up until the user answers.
    auto* box = new QMessageBox(QMessageBox::Warning, L10n::string("app.name"), message, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setObjectName(QStringLiteral("menuBarProblem"));
    box->show();
}

}  // namespace

// The actions used where the caller supplies none. None of them captures a view, so they can be
// copied and may run after the panel is gone. Windows are not opened here directly: a notification
// is posted and its observers do it.
MenuBarView::Actions MenuBarView::defaultActions() {
    Actions actions;
    actions.openWindow = [](const QString& id) {
        // The id becomes part of the notification's name: "model-download" posts
        // "openWindow_model-download".
        NotificationCenter::defaultCenter().post(QStringLiteral("openWindow_") + id);
    };
    actions.openSettings = [] { NotificationCenter::defaultCenter().post(QStringLiteral("openSettings")); };
    // Asking again brings the open settings window in front.
    actions.activateApplication = actions.openSettings;
    // Does nothing by default, but is set so that the history row can call it without a check.
    actions.captureFrontmostAppBeforeHistory = [] {};
    actions.openReviewPage = [] {
        const QUrl page = AppInfo::reviewURL();
        // The result arrives in a callback, so the address is captured by value for the message.
        // qApp is passed along, not a widget of the panel, which is dismissed by the time this
        // runs.
        AppInfo::openWithDesktop(page, qApp, [page](bool opened) {
            if (!opened)
                tellProblem(L10n::string(QStringLiteral("menu.review_open_failed %@"), {page.toString()}));
        });
    };
    actions.reportBug = [] { AppInfo::composeBugReport(qApp, [](const QString& message) { tellProblem(message); }); };
    actions.quit = [] { QCoreApplication::quit(); };
    actions.isDevelopmentServer = [] { return isDevelopmentAPIBaseURL(); };
    return actions;
}

MenuBarView::MenuBarView(AppViewModel* viewModel, QWidget* parent) : MenuBarView(viewModel, defaultActions(), parent) {}

// Empty actions are filled from the defaults, so the code below may call each of them unchecked. A
// null view model is allowed: the panel then shows a default AppState and connects to no view
// model signals. The widgets are built first, then the signals connected, and last the contents
// filled in.
MenuBarView::MenuBarView(AppViewModel* viewModel, Actions actions, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("MenuBarView"));
    const Actions fallback = defaultActions();
    // Pairs of pointers, so that the assignment reaches the members themselves. The elements of
    // such a list must share one type, so openWindow, which takes an id, and isDevelopmentServer,
    // which returns a bool, are handled separately below.
    for (auto [mine, standard] : {std::pair{&actions_.openSettings, &fallback.openSettings},
                                  std::pair{&actions_.activateApplication, &fallback.activateApplication},
                                  std::pair{&actions_.captureFrontmostAppBeforeHistory,
                                            &fallback.captureFrontmostAppBeforeHistory},
                                  std::pair{&actions_.openReviewPage, &fallback.openReviewPage},
                                  std::pair{&actions_.reportBug, &fallback.reportBug},
                                  std::pair{&actions_.quit, &fallback.quit}})
        if (!*mine) *mine = *standard;
    if (!actions_.openWindow) actions_.openWindow = fallback.openWindow;
    if (!actions_.isDevelopmentServer) actions_.isDevelopmentServer = fallback.isDevelopmentServer;
    // Read before the first updateState at the end, which already decides whether the hint shows.
    engineHintAnswered_ = UserDefaults::standard().boolForKey(kEngineHintAnswered);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(8);

    // The development band spans the whole width, without rounding.
    devBadge_ = new QLabel(QStringLiteral("DEV"));
    devBadge_->setObjectName(QStringLiteral("menuBarDevBadge"));
    devBadge_->setAlignment(Qt::AlignCenter);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(settings_ui::font(settings_ui::TextStyle::caption).pointSizeF());
    mono.setBold(true);
    devBadge_->setFont(mono);
    devBadge_->setContentsMargins(0, 3, 0, 3);
    // Without this a label leaves its background to the parent, and the Window colour set below
    // would not be seen.
    devBadge_->setAutoFillBackground(true);
    QPalette badge = devBadge_->palette();
    badge.setColor(QPalette::Window, kit::danger(this));
    badge.setColor(QPalette::WindowText, Qt::white);
    devBadge_->setPalette(badge);
    // Asked once, here; the band does not follow a later change of the server.
    devBadge_->setVisible(actions_.isDevelopmentServer());
    // The band must stay the first item and the header the second: sizeHint finds the header by
    // its index, 1. A hidden band still counts as an item.
    layout->addWidget(devBadge_);

    // The header: the state's symbol, the name and the state's title.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 4, 12, 4);
    header->setSpacing(12);
    statusIcon_ = new StatusIcon(viewModel ? viewModel->state() : AppState());
    header->addWidget(statusIcon_);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* name = settings_ui::makeLabel(L10n::string("app.name"), settings_ui::TextStyle::headline);
    name->setObjectName(QStringLiteral("menuBarAppName"));
    // Empty for now; updateState at the end of the constructor gives it the title.
    stateLabel_ = settings_ui::makeLabel(QString(), settings_ui::TextStyle::caption, settings_ui::Shade::secondary);
    stateLabel_->setObjectName(QStringLiteral("menuBarStateTitle"));
    titles->addWidget(name);
    titles->addWidget(stateLabel_);
    header->addLayout(titles, 1);
    layout->addLayout(header);
    layout->addWidget(settings_ui::makeDivider());

    // The status area: a download the controller reports, then the state's rows.
    statusArea_ = new QWidget;
    statusArea_->setObjectName(QStringLiteral("menuBarStatusArea"));
    auto* status = new QVBoxLayout(statusArea_);
    status->setContentsMargins(12, 0, 12, 0);
    status->setSpacing(8);
    // Its Cancel stops the download shown, wherever it was started.
    downloadRow_ = new kit::DownloadProgressRow(kit::DownloadProgressRow::Under{.cancel = true});
    downloadRow_->setObjectName(QStringLiteral("menuBarDownload"));
    downloadRow_->setContentsMargins(0, 4, 0, 4);
    downloadRow_->bar()->setObjectName(QStringLiteral("menuBarDownloadBar"));
    downloadRow_->caption()->setObjectName(QStringLiteral("menuBarDownloadText"));
    downloadRow_->percent()->setObjectName(QStringLiteral("menuBarDownloadPercent"));
    downloadRow_->cancelButton()->setObjectName(QStringLiteral("menuBarDownloadCancel"));
    connect(downloadRow_, &kit::DownloadProgressRow::cancelRequested, this, [this] {
        if (viewModel_) viewModel_->downloads().cancelActiveDownload();
    });
    status->addWidget(downloadRow_);
    // The rows have a container of their own beside the download row, so that rebuildStatusArea
    // can clear it completely without touching the download display.
    statusRows_ = new QWidget;
    statusRows_->setObjectName(QStringLiteral("menuBarStatusRows"));
    statusRowsLayout_ = new QVBoxLayout(statusRows_);
    statusRowsLayout_->setContentsMargins(0, 0, 0, 0);
    statusRowsLayout_->setSpacing(8);
    status->addWidget(statusRows_);
    layout->addWidget(statusArea_);

    // Both answers go to the same function, which remembers that the hint was answered; only the
    // first one also opens the settings.
    engineHint_ = new EngineHintRow([this] { answerEngineHint(true); }, [this] { answerEngineHint(false); });
    layout->addWidget(engineHint_);
    layout->addWidget(settings_ui::makeDivider());

    // The application menu.
    menuArea_ = new QWidget;
    menuArea_->setObjectName(QStringLiteral("menuBarMenuArea"));
    auto* menu = new QVBoxLayout(menuArea_);
    menu->setContentsMargins(12, 0, 12, 0);
    menu->setSpacing(2);
    // Symbol, title and hint stay empty here and are set by updateUpdateRow. Whether a click
    // installs or checks is decided at the click, as the update may have become ready since the
    // row was made.
    updateRow_ = addRow(menu, "menuUpdate", QString(), QString(), QString(), MenuButtonStyle::prominent(), [] {
        UpdaterManager& updater = UpdaterManager::shared();
        if (updater.updateReadyToInstall()) updater.installUpdateNow();
        else updater.checkForUpdates();
    });
    updateRow_->setHintColour(kit::withOpacity(Qt::white, 0.8));
    // Belongs to the update row and is shown and hidden together with it, so that no line stands
    // alone at the top of the menu.
    updateDivider_ = divider(4);
    menu->addWidget(updateDivider_);
    // A desktop that gives no keys has no history key either.
    addRow(menu, "menuHistory", QStringLiteral("clock.arrow.circlepath"), L10n::string("menu.history"),
           KeyboardShortcuts::shared().desktopGivesNoKeys() ? QString() : L10n::string("menu.hint.history"),
           MenuButtonStyle::plain(), [this] {
               // Called before anything asks for the settings window, while that request has not
               // yet changed which window is in front.
               actions_.captureFrontmostAppBeforeHistory();
               openSettingsWindow(SettingsSection::history);
               actions_.openSettings();
               // The timer keeps its own copy of the function and has qApp as context, so the call
               // still comes if the panel is deleted within the 100 ms.
               QTimer::singleShot(100, qApp, actions_.activateApplication);
           });
    // Starts empty; updateFallbackNotice sets the text and hides the label while there is no
    // notice.
    fallbackLabel_ = settings_ui::makeLabel(QString(), settings_ui::TextStyle::caption, settings_ui::Shade::secondary, true);
    fallbackLabel_->setObjectName(QStringLiteral("menuBarInputFallbackNotice"));
    fallbackLabel_->setContentsMargins(8, 2, 8, 2);
    menu->addWidget(fallbackLabel_);
    inputDevice_ = new InputDeviceMenu(viewModel ? viewModel->audioInputDeviceStore() : nullptr);
    inputDevice_->setIconColumnWidth(kMenuIconColumn);
    menu->addWidget(inputDevice_);
    addRow(menu, "menuSettings", QStringLiteral("gear"), L10n::string("menu.preferences"), L10n::string("menu.hint.settings"),
           MenuButtonStyle::plain(), [this] {
               actions_.openSettings();
               QTimer::singleShot(100, qApp, actions_.activateApplication);
           });
    menu->addWidget(divider(4));
    addRow(menu, "menuReview", QStringLiteral("star"), L10n::string("menu.review_murmela"), QString(), MenuButtonStyle::plain(),
           [this] { actions_.openReviewPage(); });
    addRow(menu, "menuReportBug", QStringLiteral("envelope"), L10n::string("menu.report_bug"), QString(),
           MenuButtonStyle::plain(), [this] { actions_.reportBug(); });
    menu->addWidget(divider(4));
    addRow(menu, "menuQuit", QStringLiteral("power"), L10n::string("menu.quit"), L10n::string("menu.hint.quit"),
           MenuButtonStyle::plain(), [this] { actions_.quit(); });
    layout->addWidget(menuArea_);
    // Has to follow the last addRow of the menu, as it reaches only the rows that exist by now.
    // Status rows lie outside menuArea_ and keep their own icon column.
    for (auto* row : menuArea_->findChildren<MenuButtonContent*>()) row->setIconColumnWidth(kMenuIconColumn);

    // The hints of Settings and Quit are true while the panel has the keyboard.
    for (auto [sequence, name] : {std::pair{"Ctrl+Q", "menuQuit"}, std::pair{"Ctrl+,", "menuSettings"}}) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(sequence)), this);
        // The keys work only while the panel or one of its children has the focus.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        const QString row = QString::fromLatin1(name);
        // The row is looked up by its object name when the key is pressed, so renaming a row means
        // changing the list above too. click() takes the same way as the mouse, including the
        // dismissal of the panel.
        connect(shortcut, &QShortcut::activated, this, [this, row] {
            if (auto* button = menuArea_->findChild<MenuButtonContent*>(row)) button->click();
        });
    }

    // State, error and progress share one slot. It rebuilds the rows only when the kind of state
    // changes, so frequent progress signals merely refresh texts and the download row.
    if (viewModel) {
        connect(viewModel, &AppViewModel::stateChanged, this, &MenuBarView::updateState);
        connect(viewModel, &AppViewModel::errorChanged, this, &MenuBarView::updateState);
        connect(viewModel, &AppViewModel::transcriptionProgressChanged, this, &MenuBarView::updateState);
        connect(viewModel, &AppViewModel::activeDownloadChanged, this, &MenuBarView::updateDownload);
        // The gap can change while the state stays needsLanguage. updateState would then see the
        // same kind and keep the old rows, so they are rebuilt directly.
        connect(viewModel, &AppViewModel::languageGapChanged, this, [this] {
            if (shownKind_ == AppState::Kind::needsLanguage) rebuildStatusArea();
        });
    }
    if (AudioInputDeviceStore* store = viewModel ? viewModel->audioInputDeviceStore() : nullptr)
        connect(store, &AudioInputDeviceStore::fallbackNoticeChanged, this, &MenuBarView::updateFallbackNotice);
    UpdaterManager& updater = UpdaterManager::shared();
    connect(&updater, &UpdaterManager::updateAvailableChanged, this, &MenuBarView::updateUpdateRow);
    connect(&updater, &UpdaterManager::updateReadyToInstallChanged, this, &MenuBarView::updateUpdateRow);
    connect(&updater, &UpdaterManager::availableVersionChanged, this, &MenuBarView::updateUpdateRow);
    connect(&EngineSettingsManager::shared(), &EngineSettingsManager::selectedEngineChanged, this,
            &MenuBarView::updateEngineHint);
    // The session count can bring the engine hint to its threshold. The recording mode changes the
    // shortcut written on the start and stop rows, and that text is set only when a row is made.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kSessions) updateEngineHint();
        else if (key == SettingsKeys::recordingModeHold) rebuildStatusArea();
    });
    // The first call finds statusBuilt_ false and so builds the status area, which also settles
    // the download row and the engine hint. The fallback notice and the update row are not covered
    // by it and need their own calls.
    updateState();
    updateFallbackNotice();
    updateUpdateRow();
}

// Makes a row, appends it to `layout` and wires its click. The row gets its parent from the widget
// the layout is installed on. `name` becomes the object name, by which the shortcuts and
// focusFirstRow find rows.
MenuButtonContent* MenuBarView::addRow(QVBoxLayout* layout, const char* name, const QString& symbol,
                                       const QString& title, const QString& hint, MenuButtonStyle style,
                                       std::function<void()> action) {
    auto* row = new MenuButtonContent(symbol, title, hint, style);
    row->setObjectName(QString::fromLatin1(name));
    layout->addWidget(row);
    connect(row, &QPushButton::clicked, this, [this, action = std::move(action)] {
        // The panel goes first, as a menu does: the action may open a
        // window or start a dictation whose paste must not meet it.
        emit dismissRequested();
        action();
    });
    return row;
}

// Chooses the text shown beside the start and stop rows. `stopping` matters only in hold mode on a
// desktop that gives no keys: there starting and stopping are two commands, while toggling uses
// one command for both.
QString MenuBarView::shortcutLabel(bool stopping) {
    const bool isHold = UserDefaults::standard().value(SettingsKeys::recordingModeHold);
    // Where the desktop gives no keys, the command the compositor binds.
    if (KeyboardShortcuts::shared().desktopGivesNoKeys()) {
        if (!isHold) return QStringLiteral("murmela --toggle-recording");
        return stopping ? QStringLiteral("murmela --stop-recording") : QStringLiteral("murmela --start-recording");
    }
    return L10n::string(isHold ? "menu.shortcut.right_command_hold" : "menu.shortcut.right_command");
}

// Depends on the session being Wayland, not on desktopGivesNoKeys as the recording shortcut does,
// so the two rows may show a command and a key side by side.
QString MenuBarView::cancelLabel() {
    // Escape is never taken from other programs' windows on Wayland.
    if (DesktopSession::current().isWayland()) return QStringLiteral("murmela --cancel-recording");
    return L10n::string("menu.hint.escape");
}

// Replaces the rows below the download row with those of the current state. Called when the kind
// of state changes, and also when something a row displays changes within one kind, such as the
// language gap or the recording mode.
void MenuBarView::rebuildStatusArea() {
    const AppState state = viewModel_ ? viewModel_->state() : AppState();
    // Noted for updateState, which compares against it to decide whether the rows still match.
    shownKind_ = state.kind();
    statusBuilt_ = true;
    // The label goes away with its row, and progressText() must not reach for it afterwards.
    // States with a progress row set it again below.
    progressLabel_ = nullptr;
    // takeAt hands over the layout item but does not delete its widget, so both are disposed of.
    // The widget goes by deleteLater because the click that led to this rebuild may still be
    // running in that very row.
    while (QLayoutItem* item = statusRowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // The click handlers hold this guarded pointer, which turns null when the model is deleted, so
    // a late click then does nothing.
    QPointer<AppViewModel> model = viewModel_;
    using Kind = AppState::Kind;
    // `busy`: the program works (a turning indicator); otherwise the row
    // waits for the user (the preview), with no busy sign.
    const auto progressRow = [this](const QString& title, bool busy = true) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("menuBarProgressRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        if (busy) line->addWidget(new Spinner);
        // Kept in a member so that progressText() can read it.
        progressLabel_ =
            settings_ui::makeLabel(title, settings_ui::TextStyle::subheadline, settings_ui::Shade::secondary, true);
        progressLabel_->setObjectName(QStringLiteral("menuBarProgressText"));
        line->addWidget(progressLabel_, 1);
        statusRowsLayout_->addWidget(row);
    };
    switch (state.kind()) {
    case Kind::needsPermissions:
        addRow(statusRowsLayout_, "menuConfigurePermissions", QStringLiteral("lock.shield"),
               L10n::string("menu.configure_permissions"), QString(), MenuButtonStyle::prominent(), [model] {
                   // Published again even when it is the state already: the
                   // set-up panel comes (back) to the front.
                   if (model) model->setState(AppState::needsPermissions, true);
               });
        break;
    case Kind::needsModelDownload:
        addRow(statusRowsLayout_, "menuDownloadModel", QStringLiteral("arrow.down.circle"), L10n::string("menu.download_model"),
               QString(), MenuButtonStyle::prominent(),
               [this] { actions_.openWindow(QStringLiteral("model-download")); });
        break;
    case Kind::needsLanguage: {
        // No engine here serves the chosen language: its two ways out.
        const std::optional<AppViewModel::LanguageGap> gap =
            viewModel_ ? viewModel_->downloads().languageGap() : std::optional<AppViewModel::LanguageGap>();
        // Each way out is offered only if it has a label, so this state can show two rows, one or
        // none.
        if (gap && !gap->downloadLabel().isEmpty())
            addRow(statusRowsLayout_, "menuLanguageDownload", QStringLiteral("arrow.down.circle"), gap->downloadLabel(),
                   QString(), MenuButtonStyle::prominent(), [model] {
                       if (model) model->chooseEngineServingLanguage();
                   });
        if (gap && !gap->installedLanguageLabel().isEmpty())
            addRow(statusRowsLayout_, "menuLanguageChoice", QStringLiteral("globe"), gap->installedLanguageLabel(),
                   QString(), MenuButtonStyle::plain(), [model] {
                       if (model) model->dictateInInstalledLanguage();
                   });
        break;
    }
    case Kind::idle:
        addRow(statusRowsLayout_, "menuStartRecording", QStringLiteral("mic.fill"), L10n::string("menu.start_recording"),
               shortcutLabel(), MenuButtonStyle::plain(), [model] {
                   if (model) model->startRecording(DictationOverrides{});
               });
        break;
    case Kind::recording: {
        // Made without a symbol: the indicator dot set below takes the place in front of the
        // title.
        MenuButtonContent* stop =
            addRow(statusRowsLayout_, "menuStopRecording", QString(), L10n::string("menu.stop_recording"), shortcutLabel(true),
                   MenuButtonStyle::destructive(), [model] {
                       if (model) model->stopRecordingAndTranscribe();
                   });
        stop->setLeadingWidget(new RecordingIndicatorDot);
        addRow(statusRowsLayout_, "menuCancelRecording", QStringLiteral("xmark.circle"), L10n::string("menu.cancel"),
               cancelLabel(), MenuButtonStyle::plain(), [model] {
                   if (model) model->cancelRecording();
               });
        break;
    }
    case Kind::transcribing: progressRow(L10n::string("menu.transcription_in_progress")); break;
    case Kind::previewing: progressRow(L10n::string("state.previewing"), false); break;
    case Kind::injecting: progressRow(L10n::string("state.injecting")); break;
    case Kind::downloadingModel:  // the download row shows it
    // These kinds add no row, so the container stays empty and is hidden below.
    case Kind::launching:
    case Kind::loadingModel: break;
    }
    // An empty container would still cost the layout a spacing of 8 pixels, so it is hidden.
    statusRows_->setVisible(statusRowsLayout_->count() > 0);
    // Comes after the rows are in place, since updateDownload counts them to decide whether the
    // whole status area shows.
    updateDownload();
    // The hint stays away during a dictation, so a new state can show or hide it.
    updateEngineHint();
    // Needed even if the two calls above changed nothing: they ask for a new layout only when
    // their own part appears or disappears, while the rows have been exchanged here.
    relayout();
}

// Brings title, icon and rows in line with the view model. The percentage is handed to the title
// only while transcribing; a progress value left over in another state is ignored.
void MenuBarView::updateState() {
    const AppState state = viewModel_ ? viewModel_->state() : AppState();
    // A long transcription says how far it has come.
    const std::optional<double> progress = viewModel_ ? viewModel_->transcriptionProgress() : std::nullopt;
    // Ready, but no microphone to hear: the state says what is missing
    // rather than "Ready" (the published error says how to get it back).
    QString title = state == AppState::transcribing && progress
                        ? ProcessingStep(ProcessingStep::transcribing).localizedTitle(progress)
                        : state.localizedTitle();
    const std::optional<TalvoError> error = viewModel_ ? viewModel_->error() : std::nullopt;
    // Only the idle title is replaced, as other states have something of their own to say. An
    // error that merely cut a recording short keeps the normal title, and so do kinds of error not
    // named below.
    if (state == AppState::idle && error && !error->isRecordingCutShort()) {
        if (error->kind() == TalvoError::Kind::soundServerUnavailable) title = L10n::string("menu.state.no_sound_server");
        else if (error->kind() == TalvoError::Kind::microphoneAccessDenied) title = L10n::string("menu.state.no_microphone");
    }
    stateLabel_->setText(title);
    statusIcon_->setState(state);
    // Compares kinds, not whole states: progress changes within a kind, and a rebuild at each step
    // would destroy the row that has the keyboard focus. The rebuild updates the download row
    // itself, hence the else.
    if (!statusBuilt_ || state.kind() != shownKind_) rebuildStatusArea();
    else updateDownload();
}

// The download row has two sources. A state of downloadingModel comes first and supplies its own
// progress; otherwise a download reported by the controller is shown with its model's name. With
// neither, `progress` stays empty and the row is hidden.
void MenuBarView::updateDownload() {
    const AppState state = viewModel_ ? viewModel_->state() : AppState();
    std::optional<double> progress;
    QString label;
    if (state.kind() == AppState::Kind::downloadingModel) {
        progress = state.progress();
        label = L10n::string("menu.downloading_model");
    } else if (const std::optional<ActiveDownload> download =
                   viewModel_ ? viewModel_->downloads().activeDownload() : std::nullopt) {
        // Another download the controller reports: which model, how far.
        progress = download->progress;
        label = L10n::string(QStringLiteral("menu.downloading_named %@"), {download->modelName});
    }
    // isHidden() tells whether the row itself was hidden. isVisible() would also be false whenever
    // the panel is closed, and each update would then look like a change.
    const bool wasShown = !downloadRow_->isHidden();
    downloadRow_->setVisible(progress.has_value());
    // The area as a whole goes only when it has neither a download nor a row to show.
    statusArea_->setVisible(progress.has_value() || statusRowsLayout_->count() > 0);
    if (progress) {
        // Bar and percentage use the same limited value, so a reported 1.2 is shown as 1.0 in
        // both.
        const double value = std::clamp(*progress, 0.0, 1.0);
        downloadRow_->setProgress(value, L10n::string(QStringLiteral("%lld%%"), {qlonglong(settings_ui::wholePercent(value))}));
        downloadRow_->setCaption(label);
    }
    // The size is announced only when the row appears or disappears, not at each step of the
    // progress.
    if (wasShown != progress.has_value()) relayout();
}

// Decides from stored values and the current state alone and changes nothing, so it can be called
// at any time. All conditions must hold: enough sessions, the built-in engine, no answer yet, and
// no dictation under way.
bool MenuBarView::shouldShowEngineHint() const {
    // Two sessions are not enough; with the third the hint can appear.
    if (UserDefaults::standard().integerForKey(kSessions) <= 2) return false;
    // It tells of the built-in engine's mistakes: only its users see it
    // (chosen, or the automatic choice).
    const EngineSettingsManager& engines = EngineSettingsManager::shared();
    // An explicit choice counts first, the automatic one only where nothing was chosen.
    const EngineType engine = engines.selectedEngine().value_or(engines.autoSelectedEngine());
    if (engine != EngineType::appleSpeechAnalyzer) return false;
    if (engineHintAnswered_) return false;
    using Kind = AppState::Kind;
    // Without a view model the kind counts as launching, which does not hold the hint back.
    const Kind kind = viewModel_ ? viewModel_->state().kind() : Kind::launching;
    return kind != Kind::recording && kind != Kind::transcribing && kind != Kind::previewing && kind != Kind::injecting;
}

void MenuBarView::updateEngineHint() {
    const bool show = shouldShowEngineHint();
    // Nothing to do if the card already is as wanted. This also spares the panel a new layout at
    // each change of state.
    if (show == !engineHint_->isHidden()) return;
    engineHint_->setVisible(show);
    relayout();
}

// The answer is stored for later runs and noted in the member, which updateEngineHint reads to
// hide the card at once. "Later" ends there and leaves the panel open; the other answer dismisses
// the panel before the settings are asked for.
void MenuBarView::answerEngineHint(bool openSettings) {
    UserDefaults::standard().setBool(kEngineHintAnswered, true);
    engineHintAnswered_ = true;
    updateEngineHint();
    if (!openSettings) return;
    emit dismissRequested();
    openSettingsWindow(SettingsSection::engine);
    actions_.openSettings();
}

// Sets the texts even while the row is hidden, so they are right as soon as it appears. An update
// that is ready changes symbol and title, but whether the row shows depends on `available` alone.
void MenuBarView::updateUpdateRow() {
    UpdaterManager& updater = UpdaterManager::shared();
    const bool available = updater.updateAvailable();
    const bool ready = updater.updateReadyToInstall();
    updateRow_->setSymbol(ready ? QStringLiteral("arrow.triangle.2.circlepath.circle.fill")
                                : QStringLiteral("arrow.down.circle.fill"));
    updateRow_->setTitle(L10n::string(ready ? "menu.update_restart" : "menu.update_available"));
    const std::optional<QString> version = updater.availableVersion();
    // Without a known version the hint is emptied, so that no earlier version number remains.
    updateRow_->setHint(version ? L10n::string(QStringLiteral("menu.update_version %@"), {*version}) : QString());
    // True when the row must switch: available but hidden, or shown but no longer available. Has
    // to be worked out before setVisible changes isHidden().
    const bool changed = available == updateRow_->isHidden();
    updateRow_->setVisible(available);
    updateDivider_->setVisible(available);
    if (changed) relayout();
}

// Goes by the label's own hidden flag, so the notice can be read while the panel is closed.
QString MenuBarView::fallbackNotice() const { return fallbackLabel_->isHidden() ? QString() : fallbackLabel_->text(); }

// Without a view model or a device store there is no notice, and the label is emptied and hidden.
void MenuBarView::updateFallbackNotice() {
    AudioInputDeviceStore* store = viewModel_ ? viewModel_->audioInputDeviceStore() : nullptr;
    const std::optional<QString> notice = store ? store->fallbackNotice() : std::nullopt;
    fallbackLabel_->setText(notice.value_or(QString()));
    fallbackLabel_->setVisible(notice.has_value());
    relayout();
}

QString MenuBarView::stateTitle() const { return stateLabel_->text(); }

// Describes the rows below `area`, including nested ones. A row is left out if it or its direct
// parent is hidden; whether the panel itself is on screen plays no part.
std::vector<MenuBarView::Row> MenuBarView::rowsOf(const QWidget* area) {
    std::vector<Row> rows;
    for (MenuButtonContent* row : area->findChildren<MenuButtonContent*>()) {
        if (row->isHidden() || !row->parentWidget() || row->parentWidget()->isHidden()) continue;
        rows.push_back(Row{row->objectName(), row->symbol(), row->title(), row->hint(), row->style()});
    }
    return rows;
}

// Walks the layout and not the children: replaced rows remain children until deleteLater takes
// effect, but have left the layout already. The cast passes over the progress row, which is not a
// button.
std::vector<MenuBarView::Row> MenuBarView::statusRows() const {
    std::vector<Row> rows;
    for (int i = 0; i < statusRowsLayout_->count(); ++i)
        if (auto* row = qobject_cast<MenuButtonContent*>(statusRowsLayout_->itemAt(i)->widget()))
            rows.push_back(Row{row->objectName(), row->symbol(), row->title(), row->hint(), row->style()});
    return rows;
}

std::vector<MenuBarView::Row> MenuBarView::menuRows() const { return rowsOf(menuArea_); }

QString MenuBarView::progressText() const { return progressLabel_ ? progressLabel_->text() : QString(); }
bool MenuBarView::showsDevelopmentBadge() const { return !devBadge_->isHidden(); }
bool MenuBarView::showsEngineHint() const { return !engineHint_->isHidden(); }

bool MenuBarView::showsDownload() const { return !downloadRow_->isHidden(); }
// The caption keeps its last text when the row is hidden, so it is returned only while the row
// shows.
QString MenuBarView::downloadText() const { return showsDownload() ? downloadRow_->caption()->text() : QString(); }
QString MenuBarView::downloadPercent() const { return showsDownload() ? downloadRow_->percent()->text() : QString(); }
int MenuBarView::downloadProgressValue() const { return downloadRow_->bar()->value(); }
QPushButton* MenuBarView::downloadCancelButton() const { return downloadRow_->cancelButton(); }

AppViewModel* MenuBarView::viewModel() const { return viewModel_; }

QSize MenuBarView::sizeHint() const {
    // 280 pixels, or wider where a row, the header or the engine card needs
    // it (a larger font); the wrapping texts take the height that width
    // gives them. Measured with the style and fonts the rows will be drawn
    // with.
    const_cast<MenuBarView*>(this)->ensurePolished();
    int width = kWidth;
    // A row's hint does not include the margins of its area, 12 pixels on each side, hence the 24:
    // a row of 300 pixels makes the panel 324 wide.
    for (const QWidget* area : {static_cast<const QWidget*>(statusArea_), static_cast<const QWidget*>(menuArea_)})
        for (const MenuButtonContent* row : area->findChildren<MenuButtonContent*>())
            if (!row->isHidden()) width = std::max(width, row->sizeHint().width() + 24);
    // The card's hint contains its own margins already, so nothing is added.
    if (!engineHint_->isHidden()) width = std::max(width, engineHint_->minimumSizeHint().width());
    QLayout* own = layout();
    if (!own) return {width, QWidget::sizeHint().height()};
    // Item 1 is the header, after the development band; the constructor's order must keep it
    // there. The header's hint includes its own margins, so only those of the outer layout are
    // added.
    width = std::max(width, own->itemAt(1)->sizeHint().width() + own->contentsMargins().left() +
                                own->contentsMargins().right());
    // The height is asked for only once the width is final, since wrapping texts need fewer lines
    // in a wider panel.
    const int height = own->hasHeightForWidth() ? own->totalHeightForWidth(width) : own->totalSizeHint().height();
    return {width, height};
}

// Gives the focus to the first button of the status area. Where the state has none, as while
// transcribing, when only a progress row stands there, the history row gets it.
void MenuBarView::focusFirstRow() {
    for (int i = 0; i < statusRowsLayout_->count(); ++i)
        if (auto* row = qobject_cast<MenuButtonContent*>(statusRowsLayout_->itemAt(i)->widget())) {
            row->setFocus(Qt::PopupFocusReason);
            return;
        }
    if (auto* history = menuArea_->findChild<MenuButtonContent*>(QStringLiteral("menuHistory")))
        history->setFocus(Qt::PopupFocusReason);
}

// Escape is accepted so that it goes no further to a parent, and asks for the panel to be
// dismissed; other keys take their usual way.
void MenuBarView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        emit dismissRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool MenuBarView::event(QEvent* event) {
    // Qt sends a LayoutRequest when the layout was invalidated, for example by a longer title in a
    // row. Such changes do not pass through relayout(), so the new size is announced here as well.
    if (event->type() == QEvent::LayoutRequest) emit contentResized();
    return QWidget::event(event);
}

// updateGeometry tells a layout around the panel that the size hint is out of date; the signal
// serves an owner that sets the panel's size itself.
void MenuBarView::relayout() {
    updateGeometry();
    emit contentResized();
}
