/*
 * Hosts a card built by the caller in a floating window and answers its keyboard. show() has the
 * card built, measures it, wraps it in a scroll area where the screen is too short, brings it up
 * fully transparent and queues the fade-in; dismiss() fades it out and deletes the window when the
 * fade ends. The two share panel_ and dismissing_, which tell a live card from one on its way out.
 * Their deferred steps hold the window weakly, so they do nothing once it has been deleted.
 */
#include "ui/panels/prompt_card_panel.h"

#include "ui/kit/window_fit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

void PromptCard::setAnswers(QPushButton* main, QPushButton* escape) {
    main_ = main;
    escape_ = escape;
    // The card hands its focus to the main answer, so show() can call setFocus() on the card
    // without knowing its buttons.
    setFocusProxy(main);
}

void PromptCard::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && escape_) {
        escape_->click();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && main_) {
        // The cast gives null when the focus sits on something other than a push button; main_ is
        // pressed then.
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        (focused && isAncestorOf(focused) ? focused : main_)->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PromptCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(card, palette().color(QPalette::Window));
}

PromptCardPanel::PromptCardPanel(QSize size, Activation activation, AnimationClock& clock, QObject* parent)
    : QObject(parent), size_(size), activation_(activation), clock_(clock) {}

// The window goes at once, without a fade. This also drops a fade-in still queued, whose lambda
// uses `this`.
PromptCardPanel::~PromptCardPanel() {
    if (panel_) delete panel_.data();
}

QWidget* PromptCardPanel::content() const { return panel_ ? card_.data() : nullptr; }

bool PromptCardPanel::isVisible() const { return panel_ && panel_->isVisible(); }

bool PromptCardPanel::show(const std::function<QWidget*()>& makeContent, const QString& title) {
    // A card that is fading out does not count as shown: it is deleted below and a new one is
    // built.
    if (isVisible() && !dismissing_) {
        if (activation_ == Activation::activate) panel_->makeKeyAndOrderFront();
        else panel_->orderFront();
        return false;
    }
    if (panel_) delete panel_.data();
    dismissing_ = false;
    QWidget* content = makeContent();
    // Style and font must be applied before the size hints below are read.
    content->ensurePolished();
    // The card's size, or as large as a larger font needs, its wrapped texts
    // at their full height.
    const int width = std::max(size_.width(), content->minimumSizeHint().width());
    const int height =
        content->layout() ? std::max(size_.height(), content->layout()->totalHeightForWidth(width)) : size_.height();
    QSize size(width, height);
    // Where the screen is shorter than the card, the panel takes the
    // screen's height and the card scrolls in it (Tab brings the focused
    // answer into sight).
    QWidget* hosted = content;
    QScreen* primary = QGuiApplication::primaryScreen();
    const QRect available = primary ? primary->availableGeometry() : QRect();
    if (available.isValid() && height > available.height()) {
        auto* scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("promptCardScroll"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scroll->setWidgetResizable(true);
        scroll->setAutoFillBackground(false);
        scroll->viewport()->setAutoFillBackground(false);
        // A resizable scroll area would squeeze the card into the viewport; the minimum height
        // keeps it whole, so there is something to scroll.
        content->setMinimumHeight(height);
        scroll->setWidget(content);
        // The bar is always shown, so its width is added to the card's: with a bar of 14, a card
        // 440 wide asks for 454.
        const int bar = scroll->verticalScrollBar()->sizeHint().width();
        size = kit::fittedWindowSize(QSize(width + bar, height), QSize(0, 0), QSize(0, 0), available);
        hosted = scroll;
        // The focused answer shows, however it got the focus.
        connect(qApp, &QApplication::focusChanged, scroll, [scroll, content](QWidget*, QWidget* now) {
            if (now && content->isAncestorOf(now)) scroll->ensureWidgetVisible(now, 0, 8);
        });
    }
    card_ = content;
    auto* panel = new FloatingPanelWindow(size, clock_, FloatingPanelWindow::Focus::takesFocus);
    panel->setWindowTitle(title);
    panel->setContent(hosted);
    panel_ = panel;
    if (QScreen* screen = primary) {
        QRect frame(QPoint(), size);
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    panel->setAlpha(0.0);
    if (activation_ == Activation::activate) {
        panel->makeKeyAndOrderFront();
        content->setFocus(Qt::ActiveWindowFocusReason);
    } else {
        panel->orderFront();
    }
    // Faded in on the next turn, unless it was answered in the meantime.
    QPointer<FloatingPanelWindow> shown(panel);
    QMetaObject::invokeMethod(
        panel,
        [this, shown] {
            if (shown && shown == panel_ && !dismissing_) shown->fadeTo(1.0, 0.2);
        },
        Qt::QueuedConnection);
    return true;
}

void PromptCardPanel::dismiss() {
    if (!panel_ || dismissing_) return;
    dismissing_ = true;
    QPointer<FloatingPanelWindow> fading(panel_);
    fading->fadeTo(0.0, 0.15, [this, fading] {
        if (!fading) return;
        fading->close();
        if (panel_ == fading) {
            panel_ = nullptr;
            dismissing_ = false;
        }
        // This runs in the window's own fade callback, so the deletion waits for the event loop.
        fading->deleteLater();
    });
}
