/*
 * Builds and paints the two widgets of the engine choice: a selectable card and a notice for a
 * failed download. Each takes its whole state as one Fields value through setFields(), stores it,
 * and derives its texts, icons and visibility from it. The card routes that through redraw(),
 * which its constructor also calls and which runs again when the palette or font changes, while
 * paintEvent() reads the stored fields directly. The notice does the same work inside setFields()
 * and passes its button's click on as a signal.
 */
#include "ui/onboarding/onboarding_engine_cards.h"

#include "core/l10n.h"
#include "controller/engine_model_service.h"
#include "ui/kit/palette.h"
#include "ui/kit/download_progress_row.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace {

// markSymbol() picks one of these three, and redraw() compares against them to choose the colour,
// so a further symbol needs its colour there too.
const QString kSelected = QStringLiteral("checkmark.circle.fill");
const QString kUnavailable = QStringLiteral("xmark.circle");
const QString kUnselected = QStringLiteral("circle");

QColor faded(QColor colour, double opacity) {
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}


// Lets presses fall through the label to the card beneath, which is the actual button. Returns its
// argument so that creation can be wrapped in the call.
QLabel* passive(QLabel* label) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// A wrapping label that asks for the width of its one line: on one line
// where the card has the room, wrapped only where it has not (a larger
// font). A plain wrapping label asks for a narrower width of its own.
class OneLineFirst : public QLabel {
public:
    explicit OneLineFirst(QWidget* parent) : QLabel(parent) {
        setWordWrap(true);
        // Plain text by default; the card's title switches to rich text later, which is why
        // plain() has to handle both.
        setTextFormat(Qt::PlainText);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // The text without its markup, in the label's font (the larger of the two).
    QString plain() const { return textFormat() == Qt::RichText ? QTextDocumentFragment::fromHtml(text()).toPlainText() : text(); }
    // Measures the text without its tags, so markup does not widen the card. A text of 120 pixels
    // with no margins asks for 121, and the height is the one that belongs to that width.
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        const int width = fontMetrics().horizontalAdvance(plain()) + m.left() + m.right() + 2 * margin() + 1;
        return {width, heightForWidth(width)};
    }
    // Never narrower than its longest word: the line breaks between words.
    QSize minimumSizeHint() const override {
        // Stays 0 for an empty text, leaving just the margins and the one spare pixel.
        int widest = 0;
        for (const QString& word : plain().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            widest = std::max(widest, fontMetrics().horizontalAdvance(word));
        const QMargins m = contentsMargins();
        const int width = widest + m.left() + m.right() + 2 * margin() + 1;
        return {width, heightForWidth(width)};
    }
};

QLabel* oneLineFirst(TextStyle style, Shade level, QWidget* parent) {
    auto* label = new OneLineFirst(parent);
    setTextStyle(label, style);
    // Primary text keeps the colour the label already has; other levels get theirs from the
    // parent's palette.
    if (level != Shade::primary) setTextColour(label, shade(parent, level));
    return label;
}

}  // namespace

// ---------------------------------------------------------------------------
// EngineDisclosureCard

EngineDisclosureCard::EngineDisclosureCard(QWidget* parent) : LayoutButton(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);

    mark_ = passive(new QLabel(this));
    mark_->setObjectName(QStringLiteral("cardMark"));
    // The mark is a square as high as a line of body text. redraw() reads this width back as the
    // icon size, so it must be set before the first redraw.
    const int markSize = QFontMetrics(settings_ui::font(TextStyle::body, QWidget::font())).height();
    mark_->setFixedSize(markSize, markSize);
    row->addWidget(mark_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    row->addLayout(column, 1);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = oneLineFirst(TextStyle::subheadline, Shade::primary, this);
    title_->setObjectName(QStringLiteral("cardTitle"));
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    size_ = new Badge(QString(), TextStyle::caption2, this);
    size_->setObjectName(QStringLiteral("cardSize"));
    size_->setInsets(6, 2);
    size_->setCapsule(true);
    // Set here directly because passive() hands back a plain QLabel pointer, while size_ keeps the
    // Badge type.
    size_->setAttribute(Qt::WA_TransparentForMouseEvents);
    size_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The title and, after a middle dot, the technical name in a smaller
    // tertiary text: one label, so that the two wrap together.
    title_->setTextFormat(Qt::RichText);
    titleRow->addWidget(title_, 0);
    // The stretch takes the spare width, which holds the badge at the right edge; the fixed
    // spacing keeps a gap when no spare width is left.
    titleRow->addStretch(1);
    titleRow->addSpacing(6);
    titleRow->addWidget(size_, 0, Qt::AlignVCenter);
    column->addLayout(titleRow);

    // The bar and the percent label come from this row. redraw() writes to them separately but
    // shows or hides the row as a whole.
    auto* progress = new kit::DownloadProgressRow(0, this);
    progressRow_ = progress;
    progress_ = progress->bar();
    progress_->setObjectName(QStringLiteral("cardProgress"));
    percent_ = progress->percent();
    percent_->setObjectName(QStringLiteral("cardPercent"));
    column->addWidget(progressRow_);

    bullets_ = passive(makeLabel(QString(), TextStyle::caption2, Shade::secondary, true, this));
    bullets_->setObjectName(QStringLiteral("cardBullets"));
    column->addWidget(bullets_);
    // Has to come last: redraw() uses every child made above without checking for null.
    redraw();
}

void EngineDisclosureCard::setFields(const Fields& fields) {
    fields_ = fields;
    redraw();
}

// Selection wins over availability: a card that is both selected and unavailable shows the
// checkmark.
QString EngineDisclosureCard::markSymbol() const {
    if (fields_.isSelected) return kSelected;
    if (!fields_.isAvailable) return kUnavailable;
    return kUnselected;
}

// Progress needs both the flag and a fraction. A download whose fraction is unknown falls back to
// the bullets, and a fraction without the flag is ignored.
EngineDisclosureCard::Detail EngineDisclosureCard::detail() const {
    if (fields_.isDownloading && fields_.downloadProgress) return Detail::progress;
    if (!fields_.bullets.isEmpty()) return Detail::bullets;
    return Detail::none;
}

QString EngineDisclosureCard::percentText(double fraction) { return EngineModelService::percentText(fraction); }

void EngineDisclosureCard::redraw() {
    const QColor accent = palette().color(QPalette::Highlight);
    const QString symbol = markSymbol();
    const QColor markColour = symbol == kSelected    ? accent
                              : symbol == kUnavailable ? faded(shade(this, Shade::secondary), 0.4)
                                                       : shade(this, Shade::secondary);
    const int markSize = mark_->width();
    mark_->setPixmap(symbolIcon(symbol, markColour, markSize).pixmap(markSize, markSize));
    // A pixmap cannot tell which symbol it was drawn from, so the name is kept beside it as a
    // property.
    mark_->setProperty("symbol", symbol);

    // The label reads rich text, so both names are escaped; a "<" in a title then appears as
    // written.
    QString titleText = fields_.title.toHtmlEscaped();
    if (!fields_.techSubtitle.isEmpty()) {
        const QFont caption = settings_ui::font(TextStyle::caption, QWidget::font());
        // The non-breaking space ties the dot to the technical name, so a wrap falls before the
        // dot. The name is filled in by the last arg(), so a "%1" inside it is not taken for a
        // placeholder.
        titleText += QStringLiteral(" <span style=\"font-weight:normal; font-size:%1pt; color:%2\">·&nbsp;%3</span>")
                         .arg(caption.pointSizeF())
                         .arg(shade(this, Shade::tertiary).name(QColor::HexArgb))
                         .arg(fields_.techSubtitle.toHtmlEscaped());
    }
    title_->setText(titleText);
    setTextColour(title_, shade(this, fields_.isAvailable ? Shade::primary : Shade::secondary));
    size_->setText(fields_.sizeLabel);
    size_->setFill(faded(shade(this, Shade::secondary), 0.15));
    size_->setVisible(!fields_.sizeLabel.isEmpty());

    const Detail shown = detail();
    progressRow_->setVisible(shown == Detail::progress);
    if (shown == Detail::progress) {
        // The dereference relies on detail() returning progress only when a fraction is present.
        // Out-of-range values are clamped: 1.3 becomes 1.0 and sets the bar to 1000, while 0.25
        // sets it to 250.
        const double fraction = std::clamp(*fields_.downloadProgress, 0.0, 1.0);
        progress_->setValue(int(fraction * 1000.0));
        percent_->setText(percentText(fraction));
    }
    bullets_->setVisible(shown == Detail::bullets);
    bullets_->setText(fields_.bullets.join(QStringLiteral(" · ")));

    setEnabled(fields_.isAvailable);
    // One spoken name for the whole card, with empty parts removed so that no stray commas remain:
    // a title, no subtitle and a size give "title, size".
    QStringList spoken{fields_.title, fields_.techSubtitle, fields_.sizeLabel};
    if (shown == Detail::progress) spoken << percent_->text();
    else if (shown == Detail::bullets) spoken << bullets_->text();
    spoken.removeAll(QString());
    setAccessibleName(spoken.join(QStringLiteral(", ")));
    // Must precede setChecked(), which a button that is not checkable ignores. The drawing follows
    // fields_.isSelected, not the button's checked state.
    setCheckable(true);
    setChecked(fields_.isSelected);
    // The detail line may have appeared or gone, so the parent layout has to ask for the height
    // again.
    updateGeometry();
    QWidget::update();
}

// Takes the height from the layout, margins included, so the card grows when its labels wrap at a
// narrow width.
int EngineDisclosureCard::heightForWidth(int width) const {
    return layout() ? layout()->totalHeightForWidth(width) : LayoutButton::heightForWidth(width);
}

// Colours and the subtitle's point size are written into the labels and the mark's pixmap, so they
// must be made again when the palette or font changes.
void EngineDisclosureCard::changeEvent(QEvent* event) {
    LayoutButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) redraw();
}

void EngineDisclosureCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    // The inset is half the 1.5 pixel pen, which keeps the outline of a selected card wholly
    // inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QPainterPath path;
    path.addRoundedRect(frame, 8, 8);
    QColor fill = fields_.isSelected ? faded(accent, 0.1) : faded(shade(this, Shade::secondary), 0.06);
    // A press overrides both the selected and the plain fill.
    if (isDown()) fill = faded(accent, 0.18);
    painter.fillPath(path, fill);
    if (fields_.isSelected) painter.strokePath(path, QPen(faded(accent, 0.6), 1.5));
    if (hasFocus()) {
        // The keyboard's place: a ring just inside the card.
        QPainterPath ring;
        ring.addRoundedRect(frame.adjusted(1.5, 1.5, -1.5, -1.5), 7, 7);
        painter.strokePath(ring, QPen(accent, 2.0));
    }
}

// ---------------------------------------------------------------------------
// TryItDownloadFailureBanner

TryItDownloadFailureBanner::TryItDownloadFailureBanner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("onboardingDownloadBanner"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 0, 12, 0);
    box_ = new RoundedBox(8.0, this);
    box_->setFill(faded(kit::warning(), 0.1));
    outer->addWidget(box_);
    auto* stack = new QVBoxLayout(box_);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(8);

    auto* messageRow = new QHBoxLayout;
    messageRow->setSpacing(6);
    const int symbolSize = QFontMetrics(settings_ui::font(TextStyle::caption, QWidget::font())).height();
    QLabel* symbol = makeSymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), kit::warning(), symbolSize, box_);
    messageRow->addWidget(symbol, 0, Qt::AlignTop);
    message_ = makeLabel(QString(), TextStyle::caption, Shade::primary, true, box_);
    message_->setObjectName(QStringLiteral("onboardingDownloadBannerMessage"));
    // Failure messages are shown literally, even if they contain something that looks like markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColour(message_, kit::warning().darker(130));
    messageRow->addWidget(message_, 1);
    stack->addLayout(messageRow);

    note_ = makeLabel(L10n::string(QStringLiteral(
                          "Switched to the built-in engine so you can try Murmela right now. You can download another "
                          "model later in Settings.")),
                      TextStyle::caption2, Shade::secondary, true, box_);
    note_->setObjectName(QStringLiteral("onboardingDownloadBannerNote"));
    stack->addWidget(note_);

    button_ = new QPushButton(box_);
    button_->setObjectName(QStringLiteral("onboardingDownloadBannerButton"));
    button_->setAutoDefault(false);
    setTextStyle(button_, TextStyle::caption);
    connect(button_, &QPushButton::clicked, this, &TryItDownloadFailureBanner::pickLighterModel);
    stack->addWidget(button_, 0, Qt::AlignLeft);
    // Starts with no message, hence hidden, and gives the button its first text and icon. All
    // children must exist by now.
    setFields({});
}

// The note and the button exclude each other through didAutoFallback. Visibility of the whole
// depends on the message being present, not on its length: an empty string still shows the banner.
void TryItDownloadFailureBanner::setFields(const Fields& fields) {
    fields_ = fields;
    setVisible(fields_.message.has_value());
    message_->setText(fields_.message.value_or(QString()));
    note_->setVisible(fields_.didAutoFallback);
    button_->setVisible(!fields_.didAutoFallback);
    const QColor secondary = shade(this, Shade::primary);
    const int iconSize = QFontMetrics(button_->font()).height();
    // Changes only the wording and the icon. A click emits pickLighterModel() in both cases, so
    // the receiver has to tell a retry from a switch itself.
    if (fields_.isRetryOfSameModel) {
        button_->setText(L10n::string(QStringLiteral("Try again")));
        button_->setIcon(symbolIcon(QStringLiteral("arrow.clockwise"), secondary, iconSize));
        button_->setProperty("symbol", QStringLiteral("arrow.clockwise"));
    } else {
        button_->setText(L10n::string(QStringLiteral("Try Whisper Small (%@) instead"), {fields_.lighterModelSize}));
        button_->setIcon(symbolIcon(QStringLiteral("arrow.down.circle"), secondary, iconSize));
        button_->setProperty("symbol", QStringLiteral("arrow.down.circle"));
    }
    button_->setIconSize(QSize(iconSize, iconSize));
}
