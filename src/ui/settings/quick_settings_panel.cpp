#include "ui/settings/quick_settings_panel.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/user_defaults.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kVisible = QStringLiteral("quickSettingsPanelVisible");
const QString kX = QStringLiteral("quickSettingsPanelX");
const QString kY = QStringLiteral("quickSettingsPanelY");

// The panel has no title bar: it is dragged by its background, and where the
// user leaves it is remembered.
class QuickSettingsFrame : public QWidget {
public:
    explicit QuickSettingsFrame(QuickSettingsPanel* owner)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus),
          owner_(owner) {
        setObjectName(QStringLiteral("QuickSettingsPanel"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(L10n::string(QStringLiteral("quick_settings.title")));
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) dragOffset_ = event->globalPosition().toPoint() - pos();
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (dragOffset_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *dragOffset_);
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (dragOffset_ && event->button() == Qt::LeftButton) {
            dragOffset_.reset();
            owner_->rememberPosition();
        }
        QWidget::mouseReleaseEvent(event);
    }

private:
    QuickSettingsPanel* owner_;
    std::optional<QPoint> dragOffset_;
};

// Whether at least half of the rectangle's width and height lie on one screen.
bool mostlyOnScreen(const QRect& rect) {
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect visible = rect.intersected(screen->availableGeometry());
        if (visible.width() * 2 >= rect.width() && visible.height() * 2 >= rect.height()) return true;
    }
    return false;
}

}  // namespace

QuickSettingsPanel& QuickSettingsPanel::shared() {
    static QuickSettingsPanel* instance = new QuickSettingsPanel();  // lives as long as the process
    return *instance;
}

QuickSettingsPanel::~QuickSettingsPanel() = default;

bool QuickSettingsPanel::isVisible() const { return panel_ && panel_->isVisible(); }

bool QuickSettingsPanel::savedVisible() const { return UserDefaults::standard().boolForKey(kVisible); }

std::optional<QPoint> QuickSettingsPanel::savedPosition() const {
    const UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.hasStoredValue(kX) || !defaults.hasStoredValue(kY)) return std::nullopt;
    const double x = defaults.doubleForKey(kX);
    const double y = defaults.doubleForKey(kY);
    if (x < 0 || y < 0) return std::nullopt;
    return QPoint(qRound(x), qRound(y));
}

void QuickSettingsPanel::show(AppViewModel* viewModel) {
    if (isVisible()) {
        orderFront();
        return;
    }
    if (panel_) panel_->deleteLater();  // a hidden leftover is never reused

    auto* frame = new QuickSettingsFrame(this);
    auto* layout = new QVBoxLayout(frame);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* title = new QLabel(L10n::string(QStringLiteral("quick_settings.title")));
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    if (viewModel) {
        auto* state = new QLabel(viewModel->state().localizedTitle());
        state->setObjectName(QStringLiteral("quickSettingsState"));
        connect(viewModel, &AppViewModel::stateChanged, state,
                [state](const AppState& s) { state->setText(s.localizedTitle()); });
        layout->addWidget(state);
    }
    auto* buttons = new QHBoxLayout;
    auto* allSettings = new QPushButton(L10n::string(QStringLiteral("quick_settings.all_settings")));
    allSettings->setObjectName(QStringLiteral("quickSettingsAllSettings"));
    allSettings->setFocusPolicy(Qt::NoFocus);
    auto* close = new QPushButton(L10n::string(QStringLiteral("quick_settings.close")));
    close->setObjectName(QStringLiteral("quickSettingsClose"));
    close->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(allSettings);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    // No page is asked for: the settings window opens where it chooses.
    connect(allSettings, &QPushButton::clicked, this, [this] {
        NotificationCenter::defaultCenter().post(QStringLiteral("openSettings"));
        hide();
    });
    connect(close, &QPushButton::clicked, this, [this] { hide(); });

    panel_ = frame;
    frame->adjustSize();
    place(frame);
    frame->show();
}

void QuickSettingsPanel::place(QWidget* panel) const {
    const QSize size = panel->size();
    if (const auto saved = savedPosition(); saved && mostlyOnScreen(QRect(*saved, size))) {
        panel->move(*saved);
        return;
    }
    // Near the pointer: 20 px right of and below it, kept 10 px inside the screen.
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    int x = std::min(pointer.x() + 20, area.right() + 1 - size.width() - 10);
    x = std::max(x, area.left() + 10);
    int y = std::min(pointer.y() + 20, area.bottom() + 1 - size.height() - 10);
    y = std::max(y, area.top() + 10);
    panel->move(x, y);
}

void QuickSettingsPanel::hide() {
    if (!panel_) return;
    rememberPosition();
    UserDefaults::standard().setBool(kVisible, false);
    QWidget* panel = panel_;
    panel_ = nullptr;
    panel->close();  // deletes itself
}

void QuickSettingsPanel::toggle(AppViewModel* viewModel) {
    if (isVisible()) {
        hide();
        return;
    }
    UserDefaults::standard().setBool(kVisible, true);
    show(viewModel);
}

void QuickSettingsPanel::orderFront() {
    if (panel_) panel_->raise();
}

void QuickSettingsPanel::rememberPosition() {
    if (!panel_) return;
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setValue(kX, double(panel_->x()));
    defaults.setValue(kY, double(panel_->y()));
}
