/*
 * Turns symbol names into coloured pixmaps, icons, labels and a flat button. `drawn` tries four
 * sources in turn: the indicator symbol table, an SVG in the resources, the desktop's icon theme,
 * and last a letter in a box, so a name always yields some picture. `symbolIcon` wraps that
 * result, and both the label and the button go through it. The colour is painted into the pixels,
 * so a new colour needs a new icon.
 */
#include "ui/kit/symbol_icons.h"

#include "ui/kit/focus_ring.h"
#include "ui/kit/indicator_symbols.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace settings_ui {

// ---- Symbols ----------------------------------------------------------------------

namespace {

// The icon theme's names for the symbols the pages use (most fitting first).
const QHash<QString, QStringList>& themeNames() {
    // Built once, on the first call. Only names listed here can come from the icon theme, and
    // several may share an icon, as "book" and "books.vertical" do. The symbolic variant stands
    // first where there is one, because `tinted` flattens an icon to a single colour and a
    // symbolic one is drawn for that.
    static const QHash<QString, QStringList> names{
        {QStringLiteral("sparkles"), {QStringLiteral("starred-symbolic"), QStringLiteral("starred")}},
        {QStringLiteral("plus"), {QStringLiteral("list-add-symbolic"), QStringLiteral("list-add")}},
        {QStringLiteral("pencil"), {QStringLiteral("document-edit-symbolic"), QStringLiteral("document-edit")}},
        {QStringLiteral("pencil.and.outline"), {QStringLiteral("document-edit-symbolic"), QStringLiteral("document-edit")}},
        {QStringLiteral("trash"), {QStringLiteral("user-trash-symbolic"), QStringLiteral("edit-delete")}},
        {QStringLiteral("eye"), {QStringLiteral("view-reveal-symbolic"), QStringLiteral("view-visible")}},
        {QStringLiteral("eye.slash"), {QStringLiteral("view-conceal-symbolic"), QStringLiteral("view-hidden")}},
        {QStringLiteral("doc.on.doc"), {QStringLiteral("edit-copy-symbolic"), QStringLiteral("edit-copy")}},
        {QStringLiteral("arrow.uturn.backward"), {QStringLiteral("edit-undo-symbolic"), QStringLiteral("edit-undo")}},
        {QStringLiteral("info.circle"), {QStringLiteral("dialog-information-symbolic"), QStringLiteral("dialog-information")}},
        {QStringLiteral("exclamationmark.triangle.fill"),
         {QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}},
        {QStringLiteral("checkmark.circle.fill"), {QStringLiteral("emblem-ok-symbolic"), QStringLiteral("emblem-default")}},
        {QStringLiteral("checkmark.circle"), {QStringLiteral("object-select-symbolic"), QStringLiteral("emblem-default")}},
        {QStringLiteral("arrow.right.circle"), {QStringLiteral("go-next-symbolic"), QStringLiteral("go-next")}},
        {QStringLiteral("arrow.down.circle"), {QStringLiteral("folder-download-symbolic"), QStringLiteral("go-down")}},
        // The engine picker's.
        {QStringLiteral("xmark.circle"), {QStringLiteral("window-close-symbolic"), QStringLiteral("dialog-error")}},
        {QStringLiteral("icloud.and.arrow.down"), {QStringLiteral("folder-download-symbolic"), QStringLiteral("go-down")}},
        {QStringLiteral("chevron.right"), {QStringLiteral("go-next-symbolic"), QStringLiteral("go-next")}},
        {QStringLiteral("arrow.up.right.square"), {QStringLiteral("send-to-symbolic"), QStringLiteral("go-jump")}},
        {QStringLiteral("app.dashed"),
         {QStringLiteral("application-x-executable-symbolic"), QStringLiteral("application-x-executable")}},
        {QStringLiteral("cpu"), {QStringLiteral("computer-symbolic"), QStringLiteral("computer")}},
        {QStringLiteral("apple.logo"), {QStringLiteral("emblem-system-symbolic"), QStringLiteral("emblem-system")}},
        // The tones' icons.
        {QStringLiteral("briefcase"), {QStringLiteral("x-office-document-symbolic"), QStringLiteral("x-office-document")}},
        {QStringLiteral("envelope"), {QStringLiteral("mail-unread-symbolic"), QStringLiteral("mail-unread")}},
        {QStringLiteral("arrow.down.right.and.arrow.up.left"),
         {QStringLiteral("view-restore-symbolic"), QStringLiteral("view-restore")}},
        {QStringLiteral("face.smiling"), {QStringLiteral("face-smile-symbolic"), QStringLiteral("face-smile")}},
        {QStringLiteral("building.columns"), {QStringLiteral("emblem-documents-symbolic"), QStringLiteral("emblem-documents")}},
        {QStringLiteral("cup.and.saucer"), {QStringLiteral("face-cool-symbolic"), QStringLiteral("face-cool")}},
        {QStringLiteral("globe"), {QStringLiteral("web-browser-symbolic"), QStringLiteral("applications-internet")}},
        {QStringLiteral("megaphone"), {QStringLiteral("audio-volume-high-symbolic"), QStringLiteral("audio-volume-high")}},
        {QStringLiteral("books.vertical"),
         {QStringLiteral("accessories-dictionary-symbolic"), QStringLiteral("accessories-dictionary")}},
        {QStringLiteral("book"), {QStringLiteral("accessories-dictionary-symbolic"), QStringLiteral("accessories-dictionary")}},
        {QStringLiteral("doc.plaintext"), {QStringLiteral("text-x-generic-symbolic"), QStringLiteral("text-x-generic")}},
        {QStringLiteral("doc.text"), {QStringLiteral("x-office-document-symbolic"), QStringLiteral("text-x-generic")}},
        {QStringLiteral("arrow.triangle.branch"), {QStringLiteral("media-playlist-shuffle-symbolic"), QStringLiteral("go-jump")}},
        {QStringLiteral("checklist"), {QStringLiteral("view-list-bullet-symbolic"), QStringLiteral("view-list")}},
        {QStringLiteral("brain"), {QStringLiteral("dialog-question-symbolic"), QStringLiteral("help-about")}},
        {QStringLiteral("list.bullet"), {QStringLiteral("view-list-symbolic"), QStringLiteral("view-list")}},
        {QStringLiteral("wand.and.stars"), {QStringLiteral("tools-check-spelling-symbolic"), QStringLiteral("tools-check-spelling")}},
        {QStringLiteral("text.alignleft"), {QStringLiteral("format-justify-left-symbolic"), QStringLiteral("format-justify-left")}},
        {QStringLiteral("bubble.left"), {QStringLiteral("user-available-symbolic"), QStringLiteral("internet-chat")}},
        {QStringLiteral("paperplane"), {QStringLiteral("mail-send-symbolic"), QStringLiteral("mail-send")}},
        {QStringLiteral("highlighter"), {QStringLiteral("format-text-underline-symbolic"), QStringLiteral("format-text-underline")}},
        {QStringLiteral("scribble"), {QStringLiteral("format-text-italic-symbolic"), QStringLiteral("format-text-italic")}},
        {QStringLiteral("graduationcap"), {QStringLiteral("emblem-important-symbolic"), QStringLiteral("emblem-important")}},
        {QStringLiteral("newspaper"), {QStringLiteral("x-office-presentation-symbolic"), QStringLiteral("x-office-presentation")}},
    };
    return names;
}

// Empty both for a name that is not in the table and for one whose candidates the current theme
// lacks; callers treat the two alike. Keep the fallback theme call ahead of the lookups.
std::optional<QIcon> themeIcon(const QString& name) {
    ensureFallbackIconTheme();
    const auto found = themeNames().constFind(name);
    if (found == themeNames().constEnd()) return std::nullopt;
    for (const QString& candidate : *found)
        if (QIcon::hasThemeIcon(candidate)) return QIcon::fromTheme(candidate);
    return std::nullopt;
}

// Recolours a (symbolic, one-colour) icon to `colour`.
QPixmap tinted(const QIcon& icon, const QColor& colour, int size, qreal ratio) {
    // The pixmap has `ratio` times as many pixels as `size`, so the icon stays sharp on a dense
    // screen.
    QPixmap pixmap = icon.pixmap(QSize(size, size), ratio);
    // A painter cannot be opened on a null pixmap, so an icon that gives no picture is handed back
    // as it is.
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    // SourceIn keeps the icon's transparency and replaces its colours: opaque pixels take
    // `colour`, soft edges take it in part, and empty ones stay empty. An icon of several colours
    // ends up as a plain silhouette.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The rectangle is in device pixels while the painter counts in logical ones, so at ratio 2 it
    // is twice as large as needed; the excess is clipped.
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

// The order of the sources is repeated in `hasSymbol`; a source added or moved here has to change
// there as well.
QPixmap drawn(const QString& name, const QColor& colour, int size, qreal ratio) {
    // Size 15 at ratio 2 makes 30 by 30 pixels. The ratio must be set before the painter opens, so
    // that all drawing below can use coordinates from 0 to `size`.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, so it is cleared before anything is drawn over it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (drawIndicatorSymbol(painter, name, QRectF(0, 0, size, size), colour)) return pixmap;
    QFile resource(QStringLiteral(":/icons/%1.svg").arg(name));
    if (resource.exists()) {
        // The pixmap begun above is given up here; `tinted` makes its own from the icon.
        painter.end();
        return tinted(QIcon(resource.fileName()), colour, size, ratio);
    }
    if (const std::optional<QIcon> theme = themeIcon(name)) {
        painter.end();
        return tinted(*theme, colour, size, ratio);
    }
    // A placeholder: the symbol's initial in a rounded outline.
    painter.setPen(QPen(colour, std::max(1.0, size / 14.0)));
    // Inset by 1.5 so that the outline is not cut off at the pixmap's edge.
    painter.drawRoundedRect(QRectF(1.5, 1.5, size - 3, size - 3), size / 5.0, size / 5.0);
    QFont f = painter.font();
    // Size 15 gives 8.25, cut to 8 pixels; very small symbols stay at 6.
    f.setPixelSize(std::max(6, int(size * 0.55)));
    f.setBold(true);
    painter.setFont(f);
    // An empty name leaves the box without a letter.
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, name.left(1).toUpper());
    return pixmap;
}

}  // namespace

// Tells whether `drawn` would find a real picture rather than fall back to the letter box. It asks
// the same three sources without drawing anything.
bool hasSymbol(const QString& name) {
    if (hasIndicatorSymbol(name)) return true;
    if (QFile::exists(QStringLiteral(":/icons/%1.svg").arg(name))) return true;
    return themeIcon(name).has_value();
}

QIcon symbolIcon(const QString& name, const QColor& colour, int size) {
    // The application's ratio is the highest among its screens, so the one pixmap made here has
    // enough pixels for each of them. Without an application object, 1 is used.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QIcon icon;
    icon.addPixmap(drawn(name, colour, size, ratio));
    return icon;
}

// The picture is fixed when the label is made and does not follow later palette changes. Without a
// parent, the caller owns the label.
QLabel* makeSymbolLabel(const QString& name, const QColor& colour, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolIcon(name, colour, size).pixmap(size, size));
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    // Keeps the name readable on the label, since the pixmap no longer tells which symbol it
    // shows.
    label->setProperty("symbol", name);
    return label;
}

// ---- SymbolButton -----------------------------------------------------------------

SymbolButton::SymbolButton(const QString& symbol, const QColor& colour, const QString& tooltip, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), colour_(colour) {
    setToolTip(tooltip);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button, but a click does not take the focus away from the field being
    // edited.
    setFocusPolicy(Qt::TabFocus);
    // Layouts neither stretch nor squeeze the button; it stays at its size hint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Only stores the values and asks for a repaint; paintEvent makes the picture from them. The
// layout need not be told, as the size hint does not depend on the symbol.
void SymbolButton::setSymbol(const QString& symbol, const QColor& colour) {
    symbol_ = symbol;
    colour_ = colour;
    update();
}

// Leaves 3.5 pixels on each side of the 15 pixel symbol, room for the hover fill and the focus
// ring.
QSize SymbolButton::sizeHint() const { return QSize(22, 22); }

// Paints from back to front: the fill while hovered or pressed, the symbol, then the focus ring,
// so the ring is never covered. Fill and ring share a corner radius of 5; change them together.
void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown() || underMouse()) {
        QPainterPath hover;
        hover.addRoundedRect(QRectF(rect()), 5, 5);
        painter.fillPath(hover, shade(this, Shade::quaternary));
    }
    const int size = 15;
    // The symbol is rendered anew at each paint, so a changed symbol, colour or enabled state
    // shows without any cache to clear. A disabled button ignores its own colour and takes the
    // tertiary shade.
    const QPixmap pixmap = symbolIcon(symbol_, isEnabled() ? colour_ : shade(this, Shade::tertiary), size).pixmap(size, size);
    // Dividing by 2.0 keeps the half pixel: (22 - 15) / 2.0 is 3.5, where whole numbers would give
    // 3 and put the symbol off centre.
    painter.drawPixmap(QPointF((width() - size) / 2.0, (height() - size) / 2.0), pixmap);
    // The keyboard's place.
    if (hasFocus()) kit::paintFocusRing(painter, this, QRectF(rect()), 5);
}

}  // namespace settings_ui
