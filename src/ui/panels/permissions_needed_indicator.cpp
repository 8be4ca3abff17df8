/*
 * Draws a centred warning card with two buttons and turns clicks on them into the callbacks given
 * at construction. One layout computation, made afresh from the widget's size, the model's list
 * and the current texts, serves painting, hit testing and the public rectangles, so these agree
 * with each other. A change of the list or of the widget's size emits shapeChanged(), since either
 * can move or resize the card. A click counts when press and release fall on the same button.
 */
#include "ui/panels/permissions_needed_indicator.h"

#include "core/l10n.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/kit/indicator_symbols.h"

#include <QLocale>
#include <QMouseEvent>
#include <QPainter>

using namespace indicator_drawing;

namespace {

// An upper limit: a narrower widget narrows the card with it.
constexpr double kMaxWidth = 320.0;
constexpr double kPaddingH = 20.0;
constexpr double kPaddingV = 14.0;
constexpr double kIconSize = 18.0;
constexpr double kHeaderSpacing = 10.0;
constexpr double kTextSpacing = 3.0;
constexpr double kRowSpacing = 12.0;
constexpr double kButtonSpacing = 8.0;
constexpr double kButtonPaddingH = 14.0;
constexpr double kButtonPaddingV = 6.0;
constexpr double kCornerRadius = 24.0;

QFont titleFont() { return systemFont(14, QFont::DemiBold); }
QFont messageFont() { return systemFont(12, QFont::Normal); }
QFont continueFont() { return systemFont(12, QFont::DemiBold); }
QFont closeFont() { return systemFont(12, QFont::Medium); }

QString continueText() { return L10n::string(QStringLiteral("Continue")); }
QString closeText() { return L10n::string(QStringLiteral("Close")); }
QString titleText() { return L10n::string(QStringLiteral("Onboarding isn't finished")); }

}  // namespace

// Rectangles in widget coordinates, plus the sentence they were measured for, so that the text
// drawn is the text that was wrapped.
struct PermissionsNeededIndicator::Layout {
    QRectF card;
    QRectF icon;
    QRectF title;
    QRectF message;
    QRectF continueButton;
    QRectF closeButton;
    QString messageText;
};

QString PermissionsNeededIndicator::displayNameKey(Permission permission) {
    switch (permission) {
    case Permission::microphone: return QStringLiteral("Microphone");
    case Permission::accessibility: return QStringLiteral("Accessibility");
    }
    // Reached just for a value outside the enumeration; it keeps a return on each path.
    return QStringLiteral("Microphone");
}

QString PermissionsNeededIndicator::message(const QList<Permission>& missing) {
    QStringList names;
    for (Permission permission : missing) names << L10n::string(displayNameKey(permission));
    // The separator and the word before the last name come from the locale, so no "and" is put
    // together here. With nothing missing the joined text is empty.
    const QString joined = QLocale(L10n::currentLanguage()).createSeparatedList(names);
    return L10n::string(QStringLiteral("Finish onboarding to grant %@ access."), {joined});
}

PermissionsNeededIndicator::PermissionsNeededIndicator(PermissionsNeededModel* model, std::function<void()> onSetup,
                                                       std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), model_(model), onSetup_(std::move(onSetup)), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("PermissionsNeededIndicator"));
    setAttribute(Qt::WA_TranslucentBackground);
    if (model_) {
        // A different list can wrap to another number of lines and so change the card's height,
        // which is why a repaint alone is not enough. Having the card as context ends the
        // connection when the card is destroyed.
        connect(model_, &PermissionsNeededModel::missingChanged, this, [this] {
            update();
            emit shapeChanged();
        });
    }
}

PermissionsNeededIndicator::~PermissionsNeededIndicator() = default;

PermissionsNeededIndicator::Layout PermissionsNeededIndicator::layout() const {
    Layout l;
    // The model is held by a QPointer and may be null or already destroyed; the card then measures
    // the sentence for an empty list.
    l.messageText = message(model_ ? model_->missing() : QList<Permission>{});
    const double cardWidth = std::min(kMaxWidth, double(width()));
    const double inner = std::max(0.0, cardWidth - 2 * kPaddingH);
    // Width left for the text beside the icon: a widget of 320 or more gives 320 - 40 = 280 inside
    // the padding and 280 - 18 - 10 = 252 here. The clamps to zero keep a very narrow widget from
    // producing negative widths.
    const double column = std::max(0.0, inner - kIconSize - kHeaderSpacing);
    const QSizeF title = textSize(titleFont(), titleText());
    const QSizeF messageSize = wrappedTextSize(messageFont(), l.messageText, column);
    // The taller of the icon and the text block decides, so the buttons clear both.
    const double header = std::max(kIconSize, title.height() + kTextSpacing + messageSize.height());
    const QSizeF continueLabel = textSize(continueFont(), continueText());
    const QSizeF closeLabel = textSize(closeFont(), closeText());
    // Both buttons take the height of the taller label, though their fonts differ in weight.
    const double buttonHeight = std::max(continueLabel.height(), closeLabel.height()) + 2 * kButtonPaddingV;
    const double cardHeight = kPaddingV + header + kRowSpacing + buttonHeight + kPaddingV;

    // Centred both ways. In a widget lower than the card the top becomes negative: height 100 with
    // a card of 120 gives -10.
    l.card = QRectF((width() - cardWidth) / 2.0, (height() - cardHeight) / 2.0, cardWidth, cardHeight);
    const double left = l.card.left() + kPaddingH;
    const double top = l.card.top() + kPaddingV;
    l.icon = QRectF(left, top, kIconSize, kIconSize);
    const double textLeft = left + kIconSize + kHeaderSpacing;
    l.title = QRectF(textLeft, top, column, title.height());
    l.message = QRectF(textLeft, top + title.height() + kTextSpacing, column, messageSize.height());
    const double buttonsTop = top + header + kRowSpacing;
    // The buttons start under the icon, not under the text, and their widths follow the translated
    // labels.
    l.continueButton = QRectF(left, buttonsTop, continueLabel.width() + 2 * kButtonPaddingH, buttonHeight);
    l.closeButton = QRectF(l.continueButton.right() + kButtonSpacing, buttonsTop,
                           closeLabel.width() + 2 * kButtonPaddingH, buttonHeight);
    return l;
}

// Each of these accessors runs the whole layout again, so a result holds until the size, the list
// or the language changes.
QRectF PermissionsNeededIndicator::cardRect() const { return layout().card; }
QRectF PermissionsNeededIndicator::continueButtonRect() const { return layout().continueButton; }
QRectF PermissionsNeededIndicator::closeButtonRect() const { return layout().closeButton; }
QString PermissionsNeededIndicator::shownMessage() const { return layout().messageText; }

void PermissionsNeededIndicator::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The card is placed from the widget's size, so its rectangles have moved.
    emit shapeChanged();
}

void PermissionsNeededIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCard(painter);
}

void PermissionsNeededIndicator::paintCard(QPainter& painter) const {
    const Layout l = layout();
    painter.setRenderHint(QPainter::Antialiasing);
    // One path serves the shadow, the fill, the clip and the border, painted in that order, so
    // that their edges coincide.
    const QPainterPath card = roundedRect(l.card, kCornerRadius);
    drawShadow(painter, card, black(0.35), 12.0, QPointF(0, 4));
    painter.fillPath(card, grey(0.08));
    painter.save();
    // A stroke is centred on its path, so clipping to the card leaves the inner half of the 1.5
    // wide border, 0.75, and nothing spills over the shadow.
    painter.setClipPath(card);
    QPen border(systemOrange(0.35), 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    border.setMiterLimit(10);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(card);
    // Drops the clip and the border pen before the contents are drawn.
    painter.restore();

    drawIndicatorSymbol(painter, QStringLiteral("exclamationmark.triangle.fill"), l.icon, systemOrange(), QFont::Normal);
    drawText(painter, l.title, titleText(), titleFont(), white(), Qt::AlignLeft | Qt::AlignTop);
    drawText(painter, l.message, l.messageText, messageFont(), white(0.65), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);

    painter.fillPath(capsule(l.continueButton), white());
    drawText(painter, l.continueButton, continueText(), continueFont(), black());
    painter.fillPath(capsule(l.closeButton), white(0.12));
    drawText(painter, l.closeButton, closeText(), closeFont(), white(0.7));
}

void PermissionsNeededIndicator::mousePressEvent(QMouseEvent* event) {
    const Layout l = layout();
    const QPointF at = event->position();
    // Remembers where the press began, 0 being neither button. The mouse button itself is checked
    // on release.
    pressed_ = l.continueButton.contains(at) ? 1 : l.closeButton.contains(at) ? 2 : 0;
    event->accept();
}

void PermissionsNeededIndicator::mouseReleaseEvent(QMouseEvent* event) {
    const Layout l = layout();
    const QPointF at = event->position();
    const int released = l.continueButton.contains(at) ? 1 : l.closeButton.contains(at) ? 2 : 0;
    // Cleared before any return and before the callbacks, so an old press cannot pair with a later
    // release and no member is written after the card may be gone.
    const int pressed = std::exchange(pressed_, 0);
    event->accept();
    // Pressing on "Continue" and releasing on "Close" gives 1 and 2, which differ, so nothing
    // runs; the same goes for a release beside both buttons.
    if (event->button() != Qt::LeftButton || released == 0 || released != pressed) return;
    // The action may take the panel (and this card) down: it runs last.
    if (released == 1 && onSetup_) {
        onSetup_();
    } else if (released == 2 && onClose_) {
        onClose_();
    }
}

PermissionsNeededModel::PermissionsNeededModel(QList<PermissionsNeededIndicator::Permission> missing, QObject* parent)
    : QObject(parent), missing_(std::move(missing)) {}

void PermissionsNeededModel::setMissing(QList<PermissionsNeededIndicator::Permission> missing) {
    // Stored before the signal, because listeners of shapeChanged() may ask for the new rectangles
    // at once. An equal list notifies as well.
    missing_ = std::move(missing);
    emit missingChanged();
}
