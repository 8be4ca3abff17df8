/*
 * Builds the hint card once in the constructor and afterwards only adapts it to its width. Each
 * resize chooses whether the two buttons stand side by side or stacked, and minimumSizeHint
 * reports the width the stacked form needs, so the panel can ask for it. The card keeps no state
 * about the answer: a click just runs the callback it was given.
 */
#include "ui/menubar/engine_hint_row.h"

#include "core/l10n.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace {



}  // namespace

EngineHintRow::EngineHintRow(std::function<void()> onOpenSettings, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("engineHintRow"));
    auto* outer = new QVBoxLayout(this);
    // The first 8 is the gap between the widget's edge and the painted card (see paintEvent), the
    // 12 is the padding inside the card. Change the 8 in both places together.
    outer->setContentsMargins(8 + 12, 8, 8 + 12, 8);
    outer->setSpacing(6);

    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    title->addWidget(settings_ui::makeSymbolLabel(QStringLiteral("wand.and.stars"), kit::accent(this), 16, this));
    auto* heading = settings_ui::makeLabel(L10n::string("menu.engine_hint.title"), settings_ui::TextStyle::subheadline,
                                           settings_ui::Shade::primary, true, this);
    heading->setObjectName(QStringLiteral("engineHintTitle"));
    QFont semibold = heading->font();
    semibold.setWeight(QFont::DemiBold);
    heading->setFont(semibold);
    title->addWidget(heading, 1);
    outer->addLayout(title);

    auto* body = settings_ui::makeLabel(L10n::string("menu.engine_hint.body"), settings_ui::TextStyle::caption,
                                        settings_ui::Shade::secondary, true, this);
    body->setObjectName(QStringLiteral("engineHintBody"));
    outer->addWidget(body);

    // A plain QBoxLayout, since arrangeButtons turns its direction later.
    buttons_ = new QBoxLayout(QBoxLayout::LeftToRight);
    QBoxLayout* buttons = buttons_;
    buttons->setSpacing(8);
    open_ = new QPushButton(L10n::string("menu.engine_hint.open"), this);
    open_->setObjectName(QStringLiteral("engineHintOpen"));
    // With autoDefault a focused push button answers Return as well as Space.
    open_->setAutoDefault(true);
    settings_ui::setAccentProminentStyle(open_, palette().color(QPalette::Highlight));
    later_ = new QPushButton(L10n::string("menu.engine_hint.later"), this);
    later_->setObjectName(QStringLiteral("engineHintLater"));
    later_->setAutoDefault(true);
    later_->setFlat(true);
    settings_ui::setTextStyle(later_, settings_ui::TextStyle::caption);
    settings_ui::setTextColour(later_, settings_ui::shade(this, settings_ui::Shade::secondary));
    buttons->addWidget(open_, 0, Qt::AlignLeft);
    buttons->addWidget(later_, 0, Qt::AlignLeft);
    // Takes up the space left over, so the buttons stay together at the start of the row or
    // column.
    buttons->addStretch(1);
    outer->addLayout(buttons);

    // The callback is copied into the connection and may be empty, in which case the click does
    // nothing.
    connect(open_, &QPushButton::clicked, this, [onOpenSettings] {
        if (onOpenSettings) onOpenSettings();
    });
    connect(later_, &QPushButton::clicked, this, [onDismiss] {
        if (onDismiss) onDismiss();
    });
}

// Compares the width inside the margins with both buttons plus the spacing. At 280 pixels and
// margins of 20 each, 240 remain: buttons of 150 and 70 need 228 and stay side by side, 160 and 80
// need 248 and are stacked.
void EngineHintRow::arrangeButtons(int width) {
    const QMargins margins = layout()->contentsMargins();
    const int sideBySide = open_->sizeHint().width() + buttons_->spacing() + later_->sizeHint().width();
    const auto direction =
        width - margins.left() - margins.right() >= sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Set only on a change, as setDirection invalidates the layout and this runs during a resize.
    if (buttons_->direction() != direction) buttons_->setDirection(direction);
}

QSize EngineHintRow::minimumSizeHint() const {
    // No narrower than the wider button, one below the other.
    const_cast<EngineHintRow*>(this)->ensurePolished();
    const QMargins margins = layout()->contentsMargins();
    const int buttons = std::max(open_->sizeHint().width(), later_->sizeHint().width());
    QSize size = QWidget::minimumSizeHint();
    // Button widths leave out the margins, so these are added before comparing with the layout's
    // own minimum.
    size.setWidth(std::max(size.width(), buttons + margins.left() + margins.right()));
    return size;
}

void EngineHintRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrangeButtons(width());
}

void EngineHintRow::paintEvent(QPaintEvent*) {
    // The card, 8 px in from the panel's sides, a faint blue on rounded corners.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kit::accent(this);
    fill.setAlphaF(0.07);
    QPainterPath card;
    // In a widget 280 pixels wide the card runs from x = 8 to x = 272, over the full height.
    card.addRoundedRect(QRectF(rect()).adjusted(8, 0, -8, 0), 8, 8);
    painter.fillPath(card, fill);
}
