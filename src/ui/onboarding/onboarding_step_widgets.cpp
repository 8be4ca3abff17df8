/*
 * Builds the shared parts of the onboarding pages: a scrolling column, texts, symbol rows and
 * round badges. A page calls makePageColumn first and adds the other pieces to the layout it
 * returns. Sizes are measured from fonts when a piece is made or its symbol set, and the two
 * badges paint themselves from stored values. columnRoom and fitSideBySide work together: the
 * first gives the width to spend, the second tells whether a row of controls stays within it.
 */
#include "ui/onboarding/onboarding_step_widgets.h"

#include "ui/kit/widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace onboarding_ui {

// The alpha replaces the colour's own and is not multiplied with it, so an already translucent
// colour does not get fainter still.
QColor tint(const QColor& colour, double alpha) {
    QColor c = colour;
    c.setAlphaF(alpha);
    return c;
}

namespace {

// Has to follow OnboardingPanel::kWidth, which is also 500; columnRoom counts from this copy.
constexpr int kPanelWidth = 500;
constexpr int kColumnMargin = 28;

}  // namespace

// The scroll bar is taken off whether or not it shows, so the answer does not flip when it
// appears. With a bar of 14 the room is 500 - 56 - 14 = 430.
int columnRoom(const QWidget* widget) {
    const int scrollBar = widget->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, widget);
    return kPanelWidth - 2 * kColumnMargin - scrollBar;
}

// Gaps are counted between widgets only: three of 100 with a spacing of 8 need 316. An empty list
// needs 0 and fits any room that is not negative.
bool fitSideBySide(const QList<QWidget*>& widgets, int spacing, int room) {
    int width = 0;
    for (QWidget* widget : widgets) {
        widget->ensurePolished();  // its style sheet's padding counts
        width += widget->sizeHint().width();
    }
    if (!widgets.isEmpty()) width += spacing * int(widgets.size() - 1);
    return width <= room;
}

QVBoxLayout* makePageColumn(QWidget* page, const QString& objectName) {
    page->setObjectName(objectName);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(objectName + QStringLiteral("Scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width, so texts wrap and only the height can overflow; the
    // horizontal bar can therefore stay off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes from control to control (the area scrolls to each), never to
    // the area itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The column keeps the panel's own background.
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setObjectName(objectName + QStringLiteral("Content"));
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kColumnMargin, 12, kColumnMargin, 12);
    column->setSpacing(12);
    // The content has its layout before it is handed over: a scroll area does not show a widget
    // whose layout is added afterwards.
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return column;
}

QLabel* makeTitle(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont f = font(TextStyle::headline, QApplication::font());
    f.setBold(true);
    // Scaled from the application font, so 10 pt gives 14.5 pt.
    f.setPointSizeF(QApplication::font().pointSizeF() * 1.45);
    label->setFont(f);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* makeText(const QString& text, bool centred, QWidget* parent) {
    QLabel* label = makeLabel(text, TextStyle::body, Shade::secondary, true, parent);
    // Only a text with "**" is read as Markdown; in others, characters such as "#" or "_" show as
    // they are.
    label->setTextFormat(text.contains(QStringLiteral("**")) ? Qt::MarkdownText : Qt::PlainText);
    label->setAlignment(centred ? Qt::AlignHCenter | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// ---- SymbolLabel ------------------------------------------------------------------

SymbolLabel::SymbolLabel(const QString& symbol, const QString& text, const QColor& colour, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    text_ = new QLabel(text, this);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    row->addWidget(text_, 1);
    // Comes last, because setSymbol measures text_ and fills symbol_, which both have to exist.
    setSymbol(symbol, colour);
}

// The side is the height of a text line but at least 16: a line of 20 gives 20, one of 13 gives
// 16. It is measured on each call, so a font changed later counts from the next call.
void SymbolLabel::setSymbol(const QString& symbol, const QColor& colour) {
    symbolName_ = symbol;
    const int side = std::max(16, text_->fontMetrics().height());
    symbol_->setPixmap(symbolIcon(symbol, colour, side).pixmap(QSize(side, side)));
    symbol_->setFixedSize(side, side);
    symbol_->setProperty("symbol", symbol);
}

void SymbolLabel::setText(const QString& text) { text_->setText(text); }

// ---- Numbered steps ---------------------------------------------------------------

namespace {

// The digit in white on a filled circle as tall as a line of text.
class DigitBadge : public QWidget {
public:
    DigitBadge(int number, const QColor& fill, QWidget* parent) : QWidget(parent), number_(number), fill_(fill) {
        QFont f = settings_ui::font(TextStyle::caption, QApplication::font());
        f.setBold(true);
        setFont(f);
        // Measured after setFont, so the caption font counts: a height of 16 gives 20, a height of
        // 12 stays at 18.
        const int side = std::max(18, fontMetrics().height() + 4);
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill_);
        // Half a pixel inside the widget, so the smoothed edge is not cut off.
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

private:
    int number_;
    QColor fill_;
};

}  // namespace

QWidget* makeNumberedStep(int number, const QString& text, const QColor& fill, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("step%1").arg(number));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(new DigitBadge(number, fill, row), 0, Qt::AlignTop);
    QLabel* label = makeText(text, false, row);
    line->addWidget(label, 1);
    return row;
}

// ---- RoundBadge -------------------------------------------------------------------

RoundBadge::RoundBadge(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
}

void RoundBadge::setSymbol(const QString& symbol, const QColor& colour) {
    symbol_ = symbol;
    colour_ = colour;
    setProperty("symbol", symbol);
    update();
}

QSize RoundBadge::sizeHint() const { return QSize(diameter_, diameter_); }

void RoundBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint(colour_, 0.15));
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // The symbol takes half the diameter and is centred: in a badge of 64 it is 32 wide and starts
    // at 16. The pixmap is asked for at the screen's pixel ratio, so that it stays sharp on a
    // scaled display.
    const int side = int(diameter_ * 0.5);
    const QPixmap pixmap = symbolIcon(symbol_, colour_, side).pixmap(QSize(side, side), devicePixelRatioF());
    painter.drawPixmap(QRect((width() - side) / 2, (height() - side) / 2, side, side), pixmap);
}

}  // namespace onboarding_ui
