#include "shell/status_item.h"

#include "shell/menu_bar_icon.h"
#include "shell/scene_host.h"
#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "core/console.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "ui/menubar/menu_bar_view.h"
#include "shell/app_delegate.h"
#include "ui/panels/recording_indicator_panel.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QWidgetAction>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <utility>

namespace {

// The popup reports its own closing (a click outside closes a Qt popup).
class MenuBarPopup : public QWidget {
public:
    explicit MenuBarPopup(std::function<void()> onHide)
        : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), onHide_(std::move(onHide)) {
        setObjectName(QStringLiteral("MenuBarPopup"));
        setAttribute(Qt::WA_DeleteOnClose);
    }

protected:
    // Escape closes it whatever modifier is held (the key of a held-key
    // dictation is), also when no row has the focus.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (onHide_) onHide_();
    }

private:
    std::function<void()> onHide_;
};

constexpr qint64 kReopenGuardMs = 250;
// A notice line's width, in average characters of the menu's font.
constexpr int kNoticeLineCharacters = 44;

// A line of the notice in the menu: its text wrapped within a width that
// follows the font and never passes the screen's edge.
QWidgetAction* addNoticeLine(QMenu* menu, const QString& name, bool secondary) {
    auto* action = new QWidgetAction(menu);
    action->setObjectName(name);
    auto* label = new QLabel;
    label->setObjectName(name + QStringLiteral("Label"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(12, secondary ? 0 : 4, 12, secondary ? 4 : 0);
    action->setDefaultWidget(label);
    menu->addAction(action);
    return action;
}

void setNoticeLineText(QAction* action, const QString& text) {
    action->setText(text);
    auto* label = qobject_cast<QLabel*>(static_cast<QWidgetAction*>(action)->defaultWidget());
    if (!label) return;
    label->setText(text);
    // No notice: the line is hidden, and it is measured when one comes (at
    // the start that keeps the font set-up out of the way of the tray icon).
    if (text.isEmpty()) return;
    const QFontMetrics metrics(label->font());
    int width = metrics.averageCharWidth() * kNoticeLineCharacters;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width() / 2);
    // Short lines keep their own width; long ones wrap within the limit.
    const QMargins margins = label->contentsMargins();
    const int natural = metrics.horizontalAdvance(text) + margins.left() + margins.right() + 2;
    const int shown = std::max(1, std::min(natural, width));
    label->setFixedSize(shown, label->heightForWidth(shown));
}

}  // namespace

StatusItem::StatusItem(AppViewModel* viewModel, WindowActions& actions, QObject* parent)
    : QObject(parent), viewModel_(viewModel), actions_(actions), icon_(std::make_unique<MenuBarIcon>(viewModel, actions)) {
    menu_ = std::make_unique<QMenu>();
    // The notice lines: text only, shown while there is a notice.
    noticeAction_ = addNoticeLine(menu_.get(), QStringLiteral("noticeLine"), false);
    recoveryAction_ = addNoticeLine(menu_.get(), QStringLiteral("noticeRecoveryLine"), true);
    languageDownloadAction_ = menu_->addAction(QString());
    languageDownloadAction_->setObjectName(QStringLiteral("languageDownloadAction"));
    languageDownloadAction_->setVisible(false);
    connect(languageDownloadAction_, &QAction::triggered, this, [this] {
        if (viewModel_) viewModel_->chooseEngineServingLanguage();
    });
    languageChoiceAction_ = menu_->addAction(QString());
    languageChoiceAction_->setObjectName(QStringLiteral("languageChoiceAction"));
    languageChoiceAction_->setVisible(false);
    connect(languageChoiceAction_, &QAction::triggered, this, [this] {
        if (viewModel_) viewModel_->dictateInInstalledLanguage();
    });
    noticeSeparator_ = menu_->addSeparator();
    QAction* settings = menu_->addAction(L10n::string(QStringLiteral("menubar.settings")));
    connect(settings, &QAction::triggered, this,
            [] { NotificationCenter::defaultCenter().post(QStringLiteral("openSettings")); });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(L10n::string(QStringLiteral("menubar.quit")));
    connect(quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopup();
    });
    connect(icon_.get(), &MenuBarIcon::changed, this, &StatusItem::refreshIcon);
    if (viewModel_) {
        connect(viewModel_, &AppViewModel::errorChanged, this, &StatusItem::controllerErrorChanged);
        connect(viewModel_, &AppViewModel::transcriptionProgressChanged, this, &StatusItem::refreshIcon);
        connect(viewModel_, &AppViewModel::languageGapChanged, this, &StatusItem::languageGapChanged);
        // A dictation's notice in the same plain words as the indicator's
        // card; a refused start arrives this way too.
        connect(viewModel_, &AppViewModel::dictationNoticeChanged, this, [this] {
            if (!viewModel_ || !viewModel_->dictationNotice()) return;
            const DictationNotice& notice = *viewModel_->dictationNotice();
            QString text = notice.message;
            if (notice.keptRecording) text += QLatin1Char(' ') + DictationNotice::keptRecordingSentence();
            showNotice(Notice{text, notice.recovery});
            // Its ways out, as menu items too: reachable from the keyboard.
            QAction* before = noticeSeparator_;
            for (const DictationNotice::Action way : notice.actions) {
                auto* item = new QAction(DictationNotice::actionTitle(way), menu_.get());
                item->setObjectName(QStringLiteral("noticeWay"));
                connect(item, &QAction::triggered, this,
                        [way, notice] { RecordingIndicatorPanel::performNoticeAction(way, notice); });
                menu_->insertAction(before, item);
                noticeWays_ << item;
            }
        });
        connect(viewModel_, &AppViewModel::dictationEnded, this, [this](quint64 dictation, bool success) {
            if (success && notice_ && dictation > noticeDictation_) showNotice(std::nullopt);
        });
    }
    showNotice(std::nullopt);
    controllerErrorChanged();
    tray_->show();
    languageGapChanged();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Console::printLine(QStringLiteral("[DEBUG] StatusItem: no system tray on this desktop; running without the menu-bar icon"));
}

StatusItem::~StatusItem() {
    if (popup_) delete popup_.data();
}

bool StatusItem::isPopupVisible() const { return popup_ && popup_->isVisible(); }

void StatusItem::refreshIcon() {
    tray_->setIcon(icon_->icon());
    // A long transcription says how far it has come.
    const std::optional<double> progress = viewModel_ ? viewModel_->transcriptionProgress() : std::nullopt;
    const QString title = icon_->state() == AppState::transcribing && progress
                              ? ProcessingStep(ProcessingStep::transcribing).localizedTitle(progress)
                              : icon_->state().localizedTitle();
    QString tip = L10n::string(QStringLiteral("menubar.tooltip %@"), {title});
    if (notice_) {
        tip += QLatin1Char('\n') + notice_->text;
        if (!notice_->recovery.isEmpty()) tip += QLatin1Char('\n') + notice_->recovery;
    }
    tray_->setToolTip(tip);
}

void StatusItem::controllerErrorChanged() {
    if (!viewModel_) return;
    const std::optional<TalvoError>& error = viewModel_->error();
    if (!error) {
        // What still stands in the way of every dictation stays told.
        if (const auto& gap = viewModel_->downloads().languageGap()) showNotice(Notice{gap->text(), gap->recovery()});
        else showNotice(std::nullopt);
        return;
    }
    showNotice(Notice{error->errorDescription(), error->recoverySuggestion().value_or(QString())});
}

void StatusItem::languageGapChanged() {
    const std::optional<AppViewModel::LanguageGap> gap =
        viewModel_ ? viewModel_->downloads().languageGap() : std::optional<AppViewModel::LanguageGap>();
    const QString download = gap ? gap->downloadLabel() : QString();
    const QString choice = gap ? gap->installedLanguageLabel() : QString();
    languageDownloadAction_->setText(download);
    languageDownloadAction_->setVisible(!download.isEmpty());
    languageChoiceAction_->setText(choice);
    languageChoiceAction_->setVisible(!choice.isEmpty());
    if (!gap) {
        // The gap's own notice goes with it; any other notice stays.
        if (notice_ && notice_->text == languageNotice_) showNotice(std::nullopt);
        languageNotice_.clear();
        return;
    }
    if (languageNotice_ == gap->text()) return;
    languageNotice_ = gap->text();
    showNotice(Notice{gap->text(), gap->recovery()});
    // Said once, where the desktop shows notifications.
    if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages())
        tray_->showMessage(gap->text(), gap->recovery(), QSystemTrayIcon::Warning);
}

void StatusItem::showNotice(std::optional<Notice> notice) {
    notice_ = std::move(notice);
    for (QAction* way : std::exchange(noticeWays_, {})) {
        menu_->removeAction(way);
        way->deleteLater();
    }
    const std::shared_ptr<Dictation> current = viewModel_ ? viewModel_->currentDictation() : nullptr;
    noticeDictation_ = current ? current->number() : 0;
    setNoticeLineText(noticeAction_, notice_ ? notice_->text : QString());
    noticeAction_->setVisible(notice_.has_value());
    setNoticeLineText(recoveryAction_, notice_ ? notice_->recovery : QString());
    recoveryAction_->setVisible(notice_ && !notice_->recovery.isEmpty());
    noticeSeparator_->setVisible(notice_.has_value());
    if (notice_)
        Console::printLine(QStringLiteral("[STATUS] ") + notice_->text +
                           (notice_->recovery.isEmpty() ? QString() : QStringLiteral(" ") + notice_->recovery));
    refreshIcon();
}

void StatusItem::togglePopup() {
    if (isPopupVisible()) {
        hidePopup();
        return;
    }
    if (popupClosed_.isValid() && popupClosed_.elapsed() < kReopenGuardMs) return;
    showPopup();
}

void StatusItem::showPopup() {
    if (isPopupVisible()) return;
    auto* popup = new MenuBarPopup([this] { popupClosed_.start(); });
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* view = new MenuBarView(viewModel_, popupActions());
    layout->addWidget(view);
    connect(view, &MenuBarView::dismissRequested, this, &StatusItem::hidePopup);
    // Rows come and go with the state: the window takes the new size and
    // stays under the icon.
    connect(view, &MenuBarView::contentResized, popup, [this, popup, view] {
        QTimer::singleShot(0, popup, [this, popup, view] {
            const QSize size = view->sizeHint().grownBy(popup->layout()->contentsMargins());
            if (popup->size() == size) return;
            popup->setFixedSize(size);
            placePopup(popup);
        });
    });
    popup_ = popup;
    popup->setFixedSize(view->sizeHint().grownBy(layout->contentsMargins()));
    placePopup(popup);
    popup->show();
    // The keyboard starts on the first row: Tab walks the rows, Return or
    // Space chooses, Escape closes.
    view->focusFirstRow();
}

MenuBarView::Actions StatusItem::popupActions() {
    MenuBarView::Actions actions = MenuBarView::defaultActions();
    WindowActions* windows = &actions_;
    actions.openWindow = [windows](const QString& id) { windows->openWindow(id); };
    actions.openSettings = [windows] { windows->openSettings(); };
    // Asked again, the settings window comes in front of the others.
    actions.activateApplication = [windows] { windows->openSettings(); };
    actions.captureFrontmostAppBeforeHistory = [] {
        if (AppDelegate* delegate = AppDelegate::shared()) delegate->captureFrontmostAppBeforeHistory();
    };
    return actions;
}

void StatusItem::hidePopup() {
    if (!popup_) return;
    QWidget* popup = popup_;
    popup_ = nullptr;
    popup->close();
}

void StatusItem::placePopup(QWidget* popup) const {
    // Under the icon when the tray tells where it is, else under the pointer.
    const QRect iconRect = tray_ ? tray_->geometry() : QRect();
    const QPoint anchor = iconRect.isValid() ? QPoint(iconRect.center().x(), iconRect.bottom() + 1) : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size = popup->size();
    int x = anchor.x() - size.width() / 2;
    int y = anchor.y() + 4;
    // A panel at the bottom of the screen: open above the icon instead.
    if (y + size.height() > area.bottom()) y = (iconRect.isValid() ? iconRect.top() : anchor.y()) - size.height() - 4;
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    popup->move(x, y);
}
