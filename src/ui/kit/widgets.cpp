/*
 * Implements the shared look of the settings views: text styles and shades feed the labels,
 * dividers and section boxes, and the custom widgets paint themselves from the palette and a few
 * stored fields. Setters store a value and then ask for a repaint or a new layout, so the paint
 * methods only read state. Colours are mostly derived from the widget's palette, and sizes from
 * the application font. The icon lookup for applications first prepares the icon theme, once per
 * process, because a theme search depends on it.
 */
#include "ui/kit/widgets.h"

#include "ui/kit/wrapping_label.h"

#include "core/whole_percent.h"

#include "ui/kit/focus_ring.h"

#include "platform/desktop_entries.h"

#include <QApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QStyleOption>
#include <QClipboard>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace settings_ui {

// Scales the base's point size; a font sized in pixels reports -1 points, so 10 is assumed. From a
// 10 point base, headline gives 10.8, caption 8.6 and caption2 7.8. Body returns the base
// untouched, even one sized in pixels.
QFont font(TextStyle style, const QFont& base) {
    QFont f = base;
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::headline:
        f.setPointSizeF(size * 1.08);
        f.setWeight(QFont::DemiBold);
        break;
    case TextStyle::body: break;
    case TextStyle::subheadline:
        f.setPointSizeF(size * 0.95);
        f.setWeight(QFont::Medium);
        break;
    case TextStyle::caption: f.setPointSizeF(size * 0.86); break;
    case TextStyle::caption2: f.setPointSizeF(size * 0.78); break;
    }
    return f;
}

// Starts from the application font, not the widget's current one, so applying a style twice
// doesn't shrink or grow the text twice.
void setTextStyle(QWidget* widget, TextStyle style) { widget->setFont(font(style, QApplication::font())); }

// The levels replace the alpha of the window text colour, so they follow light and dark palettes
// alike. A null widget falls back to the application's palette.
QColor shade(const QWidget* widget, Shade level) {
    QColor text = widget ? widget->palette().color(QPalette::WindowText) : QApplication::palette().color(QPalette::WindowText);
    switch (level) {
    case Shade::primary: break;
    case Shade::secondary: text.setAlphaF(0.62); break;
    case Shade::tertiary: text.setAlphaF(0.38); break;
    case Shade::quaternary: text.setAlphaF(0.12); break;
    }
    return text;
}

// Different widget classes draw their text with different palette roles, so all three are set.
// Setting a role without a group covers the active, inactive and disabled groups, so the text
// looks the same in each.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

QLabel* makeLabel(const QString& text, TextStyle style, Shade level, bool wraps, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    setTextStyle(label, style);
    // A primary label gets no palette of its own and so keeps following its parent's colours.
    if (level != Shade::primary) setTextColour(label, shade(label, level));
    label->setWordWrap(wraps);
    // Without this, QLabel guesses the format, and text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFrame* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    // A plain frame line is drawn in the WindowText colour, so that role carries the faint shade.
    palette.setColor(QPalette::WindowText, shade(line, Shade::quaternary));
    line->setPalette(palette);
    line->setObjectName(QStringLiteral("divider"));
    return line;
}

// ---- RoundedBox -----------------------------------------------------------------

RoundedBox::RoundedBox(double radius, QWidget* parent) : QFrame(parent), radius_(radius) {}

void RoundedBox::setFill(const QColor& colour) {
    fill_ = colour;
    update();
}
void RoundedBox::setRadius(double radius) {
    radius_ = radius;
    update();
}
void RoundedBox::setCapsule(bool capsule) {
    capsule_ = capsule;
    update();
}
void RoundedBox::setBorder(const QColor& colour) {
    border_ = colour;
    update();
}

// Paints the fill, then the border over its edge, then whatever frame QFrame has. An invalid
// colour means that part is not drawn, which is the state of a new box.
void RoundedBox::paintEvent(QPaintEvent* event) {
    if (fill_.isValid() || border_.isValid()) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Moving the edges in by half a pixel centres the 1 px border on whole pixels, so it stays
        // sharp and isn't cut off. A box 24 high gives a rectangle 23 high and, as a capsule, a
        // radius of 11.5.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const double radius = capsule_ ? r.height() / 2 : radius_;
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        if (fill_.isValid()) painter.fillPath(path, fill_);
        if (border_.isValid()) {
            painter.setPen(QPen(border_, 1));
            painter.drawPath(path);
        }
    }
    QFrame::paintEvent(event);
}

// ---- Badge ------------------------------------------------------------------------

Badge::Badge(const QString& text, TextStyle style, QWidget* parent) : QLabel(text, parent) {
    setTextStyle(this, style);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // Keeps layouts from stretching the badge, so the fill hugs the text and its insets.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setInsets(6, 1);
}

// The insets are contents margins: they enter the label's size hint, and since the fill covers the
// whole widget they show as padding.
void Badge::setInsets(int horizontal, int vertical) { setContentsMargins(horizontal, vertical, horizontal, vertical); }
void Badge::setFill(const QColor& colour) {
    fill_ = colour;
    update();
}
void Badge::setCapsule(bool capsule) {
    capsule_ = capsule;
    update();
}
void Badge::setRadius(double radius) {
    radius_ = radius;
    update();
}

void Badge::paintEvent(QPaintEvent* event) {
    if (fill_.isValid()) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect());
        const double radius = capsule_ ? r.height() / 2 : radius_;
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        painter.fillPath(path, fill_);
    }
    // The text is drawn last, on top of the fill.
    QLabel::paintEvent(event);
}

// ---- FormSection ------------------------------------------------------------------

FormSection::FormSection(const QString& header, const QString& footer, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // With an empty header no label is made, so header() returns null for such a section and
    // callers must check it.
    if (!header.isEmpty()) {
        header_ = makeLabel(header, TextStyle::subheadline, Shade::secondary, true, this);
        header_->setObjectName(QStringLiteral("sectionHeader"));
        header_->setContentsMargins(8, 0, 8, 0);
        layout->addWidget(header_);
    }
    box_ = new RoundedBox(8.0, this);
    box_->setObjectName(QStringLiteral("sectionBox"));
    QColor fill = palette().color(QPalette::Base);
    box_->setFill(fill);
    box_->setBorder(shade(this, Shade::quaternary));
    contentLayout_ = new QVBoxLayout(box_);
    contentLayout_->setContentsMargins(12, 8, 12, 8);
    contentLayout_->setSpacing(8);
    layout->addWidget(box_);
    // A folder named in the footer stays on one line.
    footer_ = makeLabel(kit::keepPathsWhole(footer), TextStyle::caption, Shade::secondary, true, this);
    footer_->setObjectName(QStringLiteral("sectionFooter"));
    footer_->setContentsMargins(8, 0, 8, 0);
    // The footer label exists even when empty, so that setFooter can fill it later; hidden, it
    // takes no room in the layout.
    footer_->setVisible(!footer.isEmpty());
    layout->addWidget(footer_);
}

void FormSection::setFooter(const QString& text) {
    footer_->setText(kit::keepPathsWhole(text));
    footer_->setVisible(!text.isEmpty());
}

// ---- SwitchButton -----------------------------------------------------------------

SwitchButton::SwitchButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void SwitchButton::setSmall(bool small) {
    small_ = small;
    // The track size is part of the size hint, so the layout has to ask for it again.
    updateGeometry();
}

// Must agree with paintEvent, which uses the same track sizes. The 10 is the room between text and
// track, the 2 a pixel on either side. A text 40 px wide at the normal size gives 40 + 10 + 38 + 2
// = 90 px.
QSize SwitchButton::sizeHint() const {
    const int trackW = small_ ? 28 : 38;
    const int trackH = small_ ? 16 : 22;
    const QFontMetrics metrics(font());
    const int textW = text().isEmpty() ? 0 : metrics.horizontalAdvance(text()) + 10;
    return QSize(textW + trackW + 2, std::max(trackH, metrics.height()) + 2);
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int trackW = small_ ? 28 : 38;
    const int trackH = small_ ? 16 : 22;
    // The track sits at the right edge, one pixel in, and is centred vertically. In the 90 px
    // example it starts at 51, which leaves the text 51 - 8 = 43 px for its 40.
    const QRectF track(width() - trackW - 1, (height() - trackH) / 2.0, trackW, trackH);
    const QColor on = palette().color(QPalette::Highlight);
    const QColor off = shade(this, Shade::tertiary);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, trackH / 2.0, trackH / 2.0);
    painter.fillPath(trackPath, isChecked() ? on : off);
    // The knob keeps 2 px from the track on all sides: 18 px in a 22 px track, 12 px in a 16 px
    // one. It travels 16 px between off and on at the normal size, 12 px at the small one.
    const double knob = trackH - 4;
    const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (!text().isEmpty()) {
        // The inactive group is not used, so the text keeps its active colour when the window
        // loses focus.
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        painter.drawText(QRectF(0, 0, track.left() - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

// ---- LayoutButton -----------------------------------------------------------------

LayoutButton::LayoutButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// QPushButton works out its size from its own text and icon and ignores a layout set on it, so the
// layout is asked directly. Before a layout is set, the button's own hint applies.
QSize LayoutButton::sizeHint() const { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }

QSize LayoutButton::minimumSizeHint() const {
    return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
}

// Return and Enter click here and go no further, so a dialog's default button isn't pressed as
// well. Space and other keys, and Return on a disabled button, take the base class's path.
void LayoutButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void LayoutButton::paintEvent(QPaintEvent* event) {
    // The button is painted first so that the ring lies on top of it.
    QPushButton::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    kit::paintFocusRing(painter, this, rect(), 6);
}

// ---- Icon theme ---------------------------------------------------------------------

// Themes to look in when the platform names none (offscreen, bare X servers).
void ensureFallbackIconTheme() {
    // The initialiser of the static runs on the first call only; later calls cost nothing and
    // leave any theme set since then alone.
    static const bool once = [] {
        // Platforms without a desktop theme (offscreen, a bare X server)
        // search no system folder: the XDG data folders' icons are added.
        QStringList paths = QIcon::themeSearchPaths();
        QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        // An unset or empty variable gets the defaults the XDG specification names.
        if (dataDirs.isEmpty()) dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
        for (const QString& dir : dataDirs) {
            // Cleaning the path drops a trailing slash, so "/usr/share/" and "/usr/share" both
            // give "/usr/share/icons" and the folder is added once. Folders already in the list
            // keep their place ahead of the added ones.
            const QString icons = QDir::cleanPath(dir) + QStringLiteral("/icons");
            if (!paths.contains(icons) && QFileInfo(icons).isDir()) paths << icons;
        }
        QIcon::setThemeSearchPaths(paths);
        // hicolor is only the base theme that others fall back to, so it counts as no theme
        // chosen. Adwaita is taken if one of the search folders has its index; otherwise the name
        // stays as it was.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
            for (const QString& path : paths) {
                if (QFile::exists(path + QStringLiteral("/Adwaita/index.theme"))) {
                    QIcon::setThemeName(QStringLiteral("Adwaita"));
                    break;
                }
            }
        }
        if (QIcon::fallbackThemeName().isEmpty()) QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
        return true;
    }();
    (void)once;
}

// ---- Applications -------------------------------------------------------------------

std::optional<QIcon> applicationIcon(const QString& bundleID) {
    const std::optional<DesktopEntry> entry = DesktopEntries::forApplication(bundleID);
    if (!entry || entry->iconName.isEmpty()) return std::nullopt;
    // Has to run before the theme is queried below, or icons in the added folders would not be
    // found.
    ensureFallbackIconTheme();
    // A desktop entry may give its icon as an absolute file path or as a theme name; the two are
    // looked up differently.
    if (QFileInfo(entry->iconName).isAbsolute()) {
        if (!QFile::exists(entry->iconName)) return std::nullopt;
        return QIcon(entry->iconName);
    }
    if (!QIcon::hasThemeIcon(entry->iconName)) return std::nullopt;
    return QIcon::fromTheme(entry->iconName);
}

// Builds a row of a selectable label, which takes the spare width, and a Copy button. The label's
// text is the only copy of the command: setCommand writes it, and the button reads it at the
// moment of the click.
CommandLineBox::CommandLineBox(const Names& names, const QString& accessibleName, const QString& copyTitle,
                               const QString& copiedTitle, QWidget* parent)
    : QWidget(parent) {
    setObjectName(names.row);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    command_ = new QLabel(this);
    command_->setObjectName(names.command);
    command_->setTextFormat(Qt::PlainText);
    command_->setWordWrap(true);
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Gives the label a place in the tab order, so the keyboard can reach the text to select it.
    command_->setFocusPolicy(Qt::StrongFocus);
    command_->setFrameShape(QFrame::StyledPanel);
    command_->setMargin(4);
    command_->setAutoFillBackground(true);
    command_->setBackgroundRole(QPalette::Base);
    command_->setAccessibleName(accessibleName);
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    // If the named family is not installed, the hint steers Qt to another fixed-width font.
    mono.setStyleHint(QFont::Monospace);
    // The qualifier is needed: inside the class, font alone means QWidget::font(). The caption
    // style always sets a point size, so this value is positive even if the application font is
    // sized in pixels.
    mono.setPointSizeF(settings_ui::font(TextStyle::caption, QApplication::font()).pointSizeF());
    command_->setFont(mono);
    line->addWidget(command_, 1);
    copy_ = new QPushButton(copyTitle, this);
    copy_->setObjectName(names.copyButton);
    copy_->setAutoDefault(true);
    // copiedTitle is captured by value because the click comes long after the constructor's
    // arguments are gone.
    connect(copy_, &QPushButton::clicked, this, [this, copiedTitle] {
        QApplication::clipboard()->setText(command_->text());
        copy_->setText(copiedTitle);
    });
    // Aligned to the top, the button stays beside the first line when a long command wraps.
    line->addWidget(copy_, 0, Qt::AlignTop);
}

void CommandLineBox::setCommand(const QString& text) {
    if (command_->text() != text) command_->setText(text);
}

// The page must not have a layout yet, as this installs one. The page owns everything made here;
// the returned struct only holds pointers into it, which are valid as long as those widgets live.
ScrollingForm makeScrollingForm(QWidget* page, const QString& scrollName, const QString& contentName) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    ScrollingForm made;
    made.scroll = new QScrollArea(page);
    made.scroll->setObjectName(scrollName);
    made.scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the viewport, so labels wrap instead of scrolling
    // sideways, and only grow in height.
    made.scroll->setWidgetResizable(true);
    made.content = new QWidget(made.scroll);
    made.content->setObjectName(contentName);
    made.form = new QVBoxLayout(made.content);
    made.form->setContentsMargins(12, 16, 12, 16);
    made.form->setSpacing(18);
    // QScrollArea wants the content to have its layout before it is handed over, so this comes
    // after the form is made.
    made.scroll->setWidget(made.content);
    outer->addWidget(made.scroll);
    return made;
}

// Derives the pressed and disabled looks from the fill by replacing its alpha, and writes them all
// into one style sheet. Calling it again replaces the button's whole sheet, including rules set
// elsewhere.
void setAccentProminentStyle(QPushButton* button, const QColor& fill, const QColor& foreground) {
    QColor pressed = fill;
    pressed.setAlphaF(0.75);
    QColor disabled = fill;
    disabled.setAlphaF(0.4);
    const auto css = [](const QColor& c) {
        return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
    };
    QFont font = button->font();
    font.setWeight(QFont::DemiBold);
    button->setFont(font);
    // The rules weigh the same, so a later one wins where two set the same property: disabled
    // comes last. The focus rule changes only the border, so a focused button still shows the
    // pressed background.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %1;"
                                         " border-radius: 6px; padding: 8px 16px; }"
                                         "QPushButton:pressed { background-color: %3; }"
                                         "QPushButton:focus { border: 2px solid %4; }"
                                         "QPushButton:disabled { background-color: %5; border-color: %5; }")
                              .arg(css(fill), css(foreground), css(pressed), fill.darker(160).name(), css(disabled)));
}

int wholePercent(double fraction) { return wholePercentOf(fraction); }

}  // namespace settings_ui
