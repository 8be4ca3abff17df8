#include "ui/settings/quick_settings_panel.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/floating_window.h"
#include "platform/user_defaults.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kVisible = QStringLiteral("quickSettingsPanelVisible");
const QString kX = QStringLiteral("quickSettingsPanelX");
const QString kY = QStringLiteral("quickSettingsPanelY");
constexpr int kFadeMs = 150;
constexpr int kCornerRadius = 12;
// How long after a showing a move the user did not make counts as the window
// manager's own placement.
constexpr qint64 kPlacementGraceMs = 1000;

// The panel's content: as large as it asks to be, and no taller than the
// screen it is on (less the panel's margins to the screen's edges), where it
// scrolls instead (a larger font on a small screen).
class FittingScroll : public QScrollArea {
public:
    explicit FittingScroll(QWidget* parent) : QScrollArea(parent) {
        setObjectName(QStringLiteral("quickSettingsScroll"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override {
        const QWidget* content = widget();
        if (!content) return QScrollArea::sizeHint();
        QSize size = content->sizeHint();
        const QScreen* screen = window()->screen() ? window()->screen() : QGuiApplication::primaryScreen();
        const int room = screen ? screen->availableGeometry().height() - 2 * kScreenMargin : size.height();
        if (size.height() > room) {
            size.setHeight(std::max(room, kLeastHeight));
            size.rwidth() += verticalScrollBar()->sizeHint().width();
        }
        return size;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override {
        // The content grew or shrank (a row shown or hidden): the panel follows.
        if (event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::event(event);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }

public:
    static constexpr int kScreenMargin = 10;
    static constexpr int kLeastHeight = 120;
};

// The panel has no title bar: it is dragged by its background, and every
// move the user makes is remembered.
class QuickSettingsFrame : public QWidget {
public:
    explicit QuickSettingsFrame(QuickSettingsPanel* owner)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus),
          owner_(owner) {
        setObjectName(QStringLiteral("QuickSettingsPanel"));
        // Where the compositor focuses every window it manages (XWayland),
        // the panel is not managed: it leaves the focus where it is.
        if (QGuiApplication::platformName() == QLatin1String("xcb") && FloatingWindow::unmanagedWhereFocusIsForced())
            setWindowFlag(Qt::BypassWindowManagerHint);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(L10n::string(QStringLiteral("quick_settings.title")));
    }

    // Moves of the window count from here on (the first placement does not).
    void startTrackingMoves() {
        tracking_ = true;
        placed_ = pos();
        shown_.start();
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            dragOffset_ = event->globalPosition().toPoint() - pos();
            userMoved_ = true;
        }
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (dragOffset_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *dragOffset_);
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) dragOffset_.reset();
        QWidget::mouseReleaseEvent(event);
    }
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (!tracking_ || pos() == placed_) return;
        if (!userMoved_ && shown_.isValid() && shown_.elapsed() < kPlacementGraceMs) {
            // A window manager that places new windows itself (openbox does
            // for tool windows of an inactive program) moved it as it mapped
            // it: the panel belongs near the pointer, or where it was left.
            const QPoint intended = placed_;
            QTimer::singleShot(0, this, [this, intended] {
                if (!userMoved_) move(intended);
            });
            return;
        }
        placed_ = pos();
        owner_->rememberPosition();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Rounded corners without a compositor: the window's own shape.
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
        painter.fillPath(path, palette().color(QPalette::Window));
        QColor edge = palette().color(QPalette::WindowText);
        edge.setAlphaF(0.15);
        painter.setPen(edge);
        painter.drawPath(path);
    }

private:
    QuickSettingsPanel* owner_;
    std::optional<QPoint> dragOffset_;
    bool tracking_ = false;
    bool userMoved_ = false;
    QPoint placed_;
    QElapsedTimer shown_;
};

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
    if (panel_) {
        // A hidden leftover is never reused.
        QWidget* leftover = panel_;
        panel_ = nullptr;
        leftover->close();
    }
    fadingOut_ = false;

    auto* frame = new QuickSettingsFrame(this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QPointer<QuickSettingsPanel> self(this);
    auto* scroll = new FittingScroll(frame);
    auto* view = new QuickSettingsView(
        viewModel,
        [self] {
            if (self) self->hide();
        },
        sources_.value_or(QuickSettingsSources::system()), scroll);
    scroll->setWidget(view);
    view->installEventFilter(scroll);
    layout->addWidget(scroll);
    panel_ = frame;
    view_ = view;
    frame->adjustSize();
    place(frame);
    frame->startTrackingMoves();

    frame->setWindowOpacity(0.0);
    frame->show();
    auto* fadeIn = new QPropertyAnimation(frame, "windowOpacity", frame);
    fadeIn->setDuration(kFadeMs);
    fadeIn->setEasingCurve(QEasingCurve::OutCubic);
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(1.0);
    fade_ = fadeIn;
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
}

QPoint QuickSettingsPanel::positionNearPointer(const QPoint& pointer, const QSize& size, const QRect& area) {
    // Left edge 20 px right of the pointer, top edge 20 px below it, kept
    // 10 px inside the area; the left and bottom margins win, and a panel
    // taller than the area less its margins starts at the area's top.
    int x = std::min(pointer.x() + 20, area.x() + area.width() - size.width() - 10);
    x = std::max(x, area.x() + 10);
    int y = std::max(pointer.y() + 20, area.y() + 10);
    y = std::min(y, area.y() + area.height() - size.height() - 10);
    y = std::max(y, area.y());
    return QPoint(x, y);
}

bool QuickSettingsPanel::mostlyOnScreen(const QRect& rect, const QList<QRect>& areas) {
    for (const QRect& area : areas) {
        const QRect visible = rect.intersected(area);
        if (visible.isEmpty()) continue;
        if (visible.width() * 2 >= rect.width() && visible.height() * 2 >= rect.height()) return true;
    }
    return false;
}

void QuickSettingsPanel::place(QWidget* panel) const {
    const QSize size = panel->size();
    QList<QRect> areas;
    for (QScreen* screen : QGuiApplication::screens()) areas.append(screen->availableGeometry());
    if (const auto saved = savedPosition(); saved && mostlyOnScreen(QRect(*saved, size), areas)) {
        // Where the user left it, moved in as far as needed to stand wholly
        // on the screen it mostly stands on (a taller panel, a smaller screen).
        const QRect wanted(*saved, size);
        QRect area;
        for (const QRect& candidate : areas) {
            const QRect overlap = wanted.intersected(candidate);
            if (overlap.width() * overlap.height() > area.intersected(wanted).width() * area.intersected(wanted).height())
                area = candidate;
        }
        QPoint position = *saved;
        position.setX(std::clamp(position.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        position.setY(std::clamp(position.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
        panel->move(position);
        return;
    }
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;  // no screen at all: where it is
    panel->move(positionNearPointer(pointer, size, screen->availableGeometry()));
}

void QuickSettingsPanel::hide() {
    if (!panel_) return;
    rememberPosition();
    UserDefaults::standard().setBool(kVisible, false);
    fadingOut_ = true;
    if (fade_) fade_->stop();
    auto* fadeOut = new QPropertyAnimation(panel_, "windowOpacity", panel_);
    fadeOut->setDuration(kFadeMs);
    fadeOut->setEasingCurve(QEasingCurve::InCubic);
    fadeOut->setStartValue(panel_->windowOpacity());
    fadeOut->setEndValue(0.0);
    QPointer<QuickSettingsPanel> self(this);
    connect(fadeOut, &QPropertyAnimation::finished, this, [self] {
        if (self) self->finishHiding();
    });
    fade_ = fadeOut;
    fadeOut->start(QAbstractAnimation::DeleteWhenStopped);
}

void QuickSettingsPanel::finishHiding() {
    // The panel held now, if any (a later fade finds none).
    fadingOut_ = false;
    if (!panel_) return;
    QWidget* panel = panel_;
    panel_ = nullptr;
    view_ = nullptr;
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

void QuickSettingsPanel::restoreIfNeeded(AppViewModel* viewModel) {
    if (isVisible()) {
        orderFront();
        return;
    }
    if (savedVisible()) show(viewModel);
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
