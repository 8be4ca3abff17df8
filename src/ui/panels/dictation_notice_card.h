#pragma once

#include "controller/dictation_notice.h"

#include <QList>
#include <QRectF>
#include <QWidget>

#include <functional>

class QPainter;

// The card the indicator panel shows when a dictation failed or a start was
// refused (the controller's DictationNotice): a symbol and the title, why in
// plain words, where the recording was kept, what to do, and a row of
// buttons, one per way out of the notice and "Close" last. The texts wrap
// in the card's width, which follows the font, and the card grows downwards
// with them; the buttons flow onto further rows when they do not fit.
//
// A click on a button runs its action (`onAction`) or closes (`onClose`); a
// click anywhere else on the card closes it too. The card never takes the
// keyboard (its panel cannot be focused).
class DictationNoticeCard : public QWidget {
    Q_OBJECT
public:
    using Action = DictationNotice::Action;

    DictationNoticeCard(DictationNotice notice, std::function<void(Action)> onAction, std::function<void()> onClose,
                        QWidget* parent = nullptr);
    ~DictationNoticeCard() override;

    const DictationNotice& notice() const { return notice_; }

    // The size of a panel that holds the card for `notice` with its shadow,
    // no wider than `maxWidth`.
    static QSize preferredPanelSize(const DictationNotice& notice, int maxWidth);

    // Where the card and its buttons are, in widget coordinates: the
    // actions in the notice's order, then "Close".
    QRectF cardRect() const;
    QList<QRectF> actionButtonRects() const;
    QRectF closeButtonRect() const;
    // The texts the card shows, in order (title, message, kept sentence,
    // recovery, button labels).
    QStringList shownTexts() const;

    // Draws the card into `painter`, in widget coordinates.
    void paintCard(QPainter& painter) const;

signals:
    void shapeChanged();
    // The pointer came over the card (true) or left it (false).
    void hoverChanged(bool over);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Layout;
    static Layout layoutFor(const DictationNotice& notice, const QRectF& area);
    Layout layout() const;
    // -1 nowhere, 0..n-1 an action, n Close, n+1 the card itself.
    int hit(const QPointF& at) const;

    DictationNotice notice_;
    std::function<void(Action)> onAction_;
    std::function<void()> onClose_;
    int pressed_ = -1;
};
