/*
 * Turns a tone of meaning into a concrete colour and supplies a fixed dark palette. colour() takes
 * the accent from the palette's highlight where it can; the other tones come from a fixed light
 * and dark pair, chosen by how light the palette's window colour is. A palette from darkPalette()
 * therefore yields the dark shades without any separate switch. Nothing is cached, so a caller
 * sees a theme change when it asks again.
 */
#include "ui/kit/palette.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace kit {

namespace {

struct Shades {
    QColor light, dark;
};

// The tones' two shades: the light appearance's darker ones read on a white
// window, the dark appearance's brighter ones on a dark window.
Shades shades(Tone tone) {
    switch (tone) {
    case Tone::success: return {QColor(40, 167, 69), QColor(48, 209, 88)};
    case Tone::warning: return {QColor(230, 138, 0), QColor(255, 159, 10)};
    case Tone::danger: return {QColor(215, 38, 30), QColor(255, 69, 58)};
    // Leaves the switch for the blue pair below, which colour() reaches only when the palette's
    // highlight is invalid.
    case Tone::accent: break;
    }
    return {QColor(0, 122, 255), QColor(10, 132, 255)};
}

}  // namespace

// Judged by the window colour alone: darkPalette()'s 0x1E grey has a lightness of about 0.12 and
// counts as dark, while exactly 0.5 counts as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QColor colour(Tone tone, const QPalette& palette) {
    if (tone == Tone::accent) {
        // Read from the Active group, so the accent keeps its shade when the window loses
        // activation.
        const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
        if (highlight.isValid()) return highlight;
    }
    const Shades both = shades(tone);
    return isDark(palette) ? both.dark : both.light;
}

QColor colour(Tone tone, const QWidget* widget) {
    if (widget) return colour(tone, widget->palette());
    // Before the application object exists there is no application palette to ask, so a default
    // one stands in.
    return colour(tone, qApp ? QApplication::palette() : QPalette());
}

QColor withOpacity(QColor colour, double opacity) {
    // Multiplies the alpha the colour already has: 0.8 at an opacity of 0.5 becomes 0.4.
    colour.setAlphaF(float(colour.alphaF() * opacity));
    return colour;
}

QString styleSheetColour(const QColor& colour) {
    // The alpha is written as a fraction with up to three significant digits: (10, 132, 255) with
    // alpha 204 becomes "rgba(10, 132, 255, 0.8)".
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(QString::number(colour.alphaF(), 'g', 3));
}

QPalette darkPalette() {
    QPalette p;
    const QColor window(0x1E, 0x1E, 0x1E), base(0x2A, 0x2A, 0x2A), text(0xF2, 0xF2, 0xF2), button(0x3A, 0x3A, 0x3C);
    const QColor accent(0x0A, 0x84, 0xFF);
    // Inactive gets the same colours as Active, so a panel looks the same when another window is
    // activated.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, QColor(0x32, 0x32, 0x32));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Highlight, accent);
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::ToolTipBase, base);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::PlaceholderText, QColor(0x98, 0x98, 0x9D));
        p.setColor(group, QPalette::Link, accent);
        p.setColor(group, QPalette::Light, QColor(0x4A, 0x4A, 0x4C));
        p.setColor(group, QPalette::Midlight, QColor(0x40, 0x40, 0x42));
        p.setColor(group, QPalette::Mid, QColor(0x30, 0x30, 0x32));
        p.setColor(group, QPalette::Dark, QColor(0x14, 0x14, 0x14));
        p.setColor(group, QPalette::Shadow, Qt::black);
    }
    // Surfaces keep their colours when disabled and only the text roles below are dimmed. This
    // copies from Active, so it has to come after the loop that fills it.
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::Highlight,
                                     QPalette::Light, QPalette::Midlight, QPalette::Mid, QPalette::Dark})
        p.setColor(QPalette::Disabled, role, p.color(QPalette::Active, role));
    const QColor dimmed(0x7A, 0x7A, 0x7E);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, dimmed);
    return p;
}

}  // namespace kit
