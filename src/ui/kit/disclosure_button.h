#pragma once

// The control that opens and closes what follows it (see kit.h).

#include "ui/kit/widgets.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>

class QVariantAnimation;

namespace kit {

// A disclosure control: a chevron that points right while closed and turns
// a quarter down while open, an optional symbol and the title, and
// optionally a small widget after the title (a count). Checked means open.
// A click anywhere on it, Space or Return flip it; it takes the keyboard
// focus with Tab and shows it with the focus ring. Its accessible name is
// its title and it reports itself expandable, expanded or collapsed.
//
// Two looks:
// - `heading`: a section's heading in the window's text colour, the chevron
//   before the title, as wide as its room; the title wraps when `wraps`.
// - `inlineToggle`: a small toggle among other texts, in the secondary
//   colour and the accent while open, the chevron after the title.
//
// Its colours come from the palette; its size from the font it is given
// (the application font in `style` by default). Main thread.
class DisclosureButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { heading, inlineToggle };

    explicit DisclosureButton(const QString& title, Look look = Look::heading,
                              settings_ui::TextStyle style = settings_ui::TextStyle::headline, QWidget* parent = nullptr);

    Look look() const { return look_; }
    // The symbol before the title ("heart.fill"); empty: none.
    void setSymbol(const QString& name);
    QString symbol() const { return symbol_; }
    // Whether the title wraps when the room is narrower than it.
    void setWraps(bool wraps);
    // A widget drawn after the title (it takes no clicks of its own).
    void setTrailingWidget(QWidget* widget);
    QWidget* trailingWidget() const { return trailing_; }

    bool isExpanded() const { return isChecked(); }
    // Opens or closes it; `animated` turns the chevron over a short time.
    void setExpanded(bool expanded, bool animated = false);
    // The chevron's rotation in degrees (0 closed, 90 open).
    double chevronAngle() const { return angle_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    int padding() const;
    int chevronSide() const;
    int symbolSide() const;
    // Where the title begins and the room after it.
    int titleStart() const;
    int trailingRoom() const;
    int titleAdvance() const;
    int titleWidth(int width) const;
    int firstLineHeight() const;
    void turnChevron(bool animated);
    void placeTrailing();
    void announce();

    Look look_;
    QString symbol_;
    bool wraps_ = false;
    QPointer<QWidget> trailing_;
    double angle_ = 0.0;
    QVariantAnimation* animation_ = nullptr;
};

}  // namespace kit
