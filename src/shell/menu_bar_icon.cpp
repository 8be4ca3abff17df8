/*
 * Turns the program's state, the chosen symbol, the update flag and the desktop's colour scheme
 * into a tray image, and turns notifications into window actions. Nothing drawn is cached: the
 * constructor ties each source of change to changed(), and icon() and image() read all of them
 * anew when called. image() picks a symbol name and a colour, lets badgedIcon() or plainIcon()
 * paint them on a transparent canvas, and adds a halo where the panel's colour is unknown. The
 * drawing helpers are static and take their inputs as arguments. Routing is separate: subscribe()
 * registers the observers, which call the WindowActions or toggleHistory().
 */
#include "shell/menu_bar_icon.h"
#include "platform/settings_keys.h"

#include "base/info_settings.h"
#include "shell/app_delegate.h"
#include "shell/application_activation.h"
#include "shell/scene_host.h"
#include "controller/app_view_model.h"
#include "core/console.h"
#include "core/notification_center.h"
#include "platform/user_defaults.h"
#include "ui/about/updater_manager.h"
#include "ui/kit/settings_section.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace {

const QString kSelectedAppIcon = QStringLiteral("selectedAppIcon");
// Both sizes are in points; multiplied by the scale they give pixels, so at scale 2 the canvas is
// 44 pixels wide and the symbol 36.
constexpr int kCanvas = 22;
constexpr int kSymbol = 18;

QImage transparentCanvas(qreal scale) {
    const int side = qRound(kCanvas * scale);
    QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it must be cleared before anything is blended
    // onto it.
    canvas.fill(Qt::transparent);
    // From here on painters on the canvas work in points: the same coordinates serve at every
    // scale.
    canvas.setDevicePixelRatio(scale);
    return canvas;
}

QColor labelColour() { return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText); }

}  // namespace

MenuBarIcon::MenuBarIcon(AppViewModel* viewModel, WindowActions& actions, QObject* parent)
    : QObject(parent), viewModel_(viewModel), actions_(actions) {
    if (viewModel) connect(viewModel, &AppViewModel::stateChanged, this, &MenuBarIcon::changed);
    connect(&UpdaterManager::shared(), &UpdaterManager::updateAvailableChanged, this, &MenuBarIcon::changed);
    // Only the symbol setting affects the drawing, so changes to other keys cause no redraw.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kSelectedAppIcon) emit changed();
    });
    connect(&DesktopAppearance::shared(), &DesktopAppearance::colorSchemeChanged, this, &MenuBarIcon::changed);
    subscribe();
}

MenuBarIcon::~MenuBarIcon() = default;

const QStringList& MenuBarIcon::windowIds() {
    static const QStringList ids = {QStringLiteral("intel-arch-warning"), QStringLiteral("model-download"),
                                    QStringLiteral("preview")};
    return ids;
}

// Only idle and recording follow the user's choice; other states bring their own symbol. The
// waveform has no filled variant, so with it idle and recording differ by tint alone.
QString MenuBarIcon::iconName(const AppState& state, const QString& selectedAppIcon) {
    enum class Choice { mic, waveform, mouth };
    Choice choice = Choice::mic;
    if (selectedAppIcon == QLatin1String("waveform")) choice = Choice::waveform;
    if (selectedAppIcon == QLatin1String("mouth")) choice = Choice::mouth;

    if (state == AppState::idle) {
        switch (choice) {
        case Choice::mic: return QStringLiteral("mic");
        case Choice::waveform: return QStringLiteral("waveform");
        case Choice::mouth: return QStringLiteral("mouth");
        }
    }
    if (state == AppState::recording) {
        switch (choice) {
        case Choice::mic: return QStringLiteral("mic.fill");
        case Choice::waveform: return QStringLiteral("waveform");
        case Choice::mouth: return QStringLiteral("mouth.fill");
        }
    }
    return state.iconName();
}

MenuBarIcon::LabelColours MenuBarIcon::labelColours(DesktopColorScheme scheme, const QPalette& palette) {
    const auto withSecondary = [](const QColor& primary) {
        // The secondary is the same colour made translucent, so plainIcon() has to honour the
        // alpha for the two to look different.
        QColor secondary = primary;
        secondary.setAlphaF(0.55f);
        return LabelColours{primary, secondary};
    };
    switch (scheme) {
    case DesktopColorScheme::dark: return withSecondary(QColor(0xF5, 0xF5, 0xF7));
    case DesktopColorScheme::light: return withSecondary(QColor(0x1D, 0x1D, 0x1F));
    case DesktopColorScheme::noPreference: break;
    }
    const QColor secondary = palette.color(QPalette::Active, QPalette::PlaceholderText);
    // A placeholder colour that is invalid or fully transparent would make the symbol vanish,
    // hence the grey.
    return LabelColours{palette.color(QPalette::Active, QPalette::WindowText),
                        secondary.isValid() && secondary.alpha() > 0 ? secondary : QColor(128, 128, 128)};
}

QColor MenuBarIcon::statusTint(const AppState& state, bool developmentEndpoint, const QPalette& palette) {
    return statusTint(state, developmentEndpoint, labelColours(DesktopColorScheme::noPreference, palette));
}

// The order of the tests sets the priority: recording is full red even on a development endpoint,
// while every other state there gets the 70 % red, hiding its orange, blue or label colour.
QColor MenuBarIcon::statusTint(const AppState& state, bool developmentEndpoint, const LabelColours& label) {
    if (state == AppState::recording) return systemRed();
    if (developmentEndpoint) {
        QColor reddish = systemRed();
        reddish.setAlphaF(0.7f);
        return reddish;
    }
    switch (state.kind()) {
    case AppState::Kind::idle: return label.primary;
    case AppState::Kind::needsPermissions:
    case AppState::Kind::needsModelDownload:
    case AppState::Kind::needsLanguage: return systemOrange();
    case AppState::Kind::downloadingModel: return systemBlue();
    default: return label.secondary;
    }
}

QImage MenuBarIcon::tintedSymbol(const QString& symbolName, const QSize& size, const QColor& colour) {
    QImageReader reader(QStringLiteral(":/icons/%1.svg").arg(symbolName));
    // The size is set before reading so that the SVG is rendered at the final pixel size instead
    // of being enlarged afterwards.
    reader.setScaledSize(size);
    QImage symbol = reader.read();
    if (symbol.isNull()) return {};
    symbol = symbol.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Only the symbol's own shape takes the colour.
    QPainter painter(&symbol);
    // SourceAtop keeps the alpha already in the image, so smooth edges stay smooth and empty
    // pixels stay empty.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    // A translucent fill would let the SVG's own colours show through. The alpha is dropped here,
    // and a caller that wants it applies it when drawing the result, as plainIcon() does.
    QColor opaque = colour;
    opaque.setAlpha(255);
    painter.fillRect(symbol.rect(), opaque);
    return symbol;
}

QImage MenuBarIcon::badgedIcon(const QString& symbolName) { return badgedIcon(symbolName, 1.0); }

QImage MenuBarIcon::badgedIcon(const QString& symbolName, qreal scale) {
    return badgedIcon(symbolName, scale, labelColour());
}

QImage MenuBarIcon::badgedIcon(const QString& symbolName, qreal scale, const QColor& label) {
    QImage canvas = transparentCanvas(scale);
    const int side = qRound(kSymbol * scale);
    const QImage symbol = tintedSymbol(symbolName, QSize(side, side), label);
    if (symbol.isNull()) return canvas;
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    // Symbol at the bottom left, dot at the top right (top-left origin here).
    painter.drawImage(QRectF(0, kCanvas - kSymbol, kSymbol, kSymbol), symbol);
    painter.setPen(Qt::NoPen);
    painter.setBrush(systemOrange());
    // The dot covers x 15 to 21 and y 1 to 7, the symbol x 0 to 18 and y 4 to 22. They overlap in
    // a corner, so the dot is drawn last to stay on top.
    painter.drawEllipse(QRectF(15, 1, 6, 6));
    return canvas;
}

// The grey value decides: the dark label (29, 29, 31) has grey 29, below 128, and gets the light
// halo; (245, 245, 247) gets the dark one.
QColor MenuBarIcon::haloColour(const QColor& label) {
    // The other end of the scale from the label, nearly opaque.
    const bool darkLabel = qGray(label.rgb()) < 128;
    QColor halo = darkLabel ? QColor(0xF5, 0xF5, 0xF7) : QColor(0x1D, 0x1D, 0x1F);
    halo.setAlphaF(0.9f);
    return halo;
}

QImage MenuBarIcon::withHalo(const QImage& icon, const QColor& halo) {
    if (icon.isNull()) return icon;
    const qreal scale = icon.devicePixelRatio();
    // The icon's shape, in the halo's colour, under the icon and one point
    // around it on every side.
    QImage shape = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // With a ratio of 2 left on it, the shape would be drawn at half size onto the ring, whose
    // ratio is 1.
    shape.setDevicePixelRatio(1.0);  // spread in device pixels
    {
        QPainter tint(&shape);
        // SourceIn replaces the colours and keeps the alpha, so a badge's orange dot becomes part
        // of the silhouette too. The inner scope ends this painter before the shape is read.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QColor opaque = halo;
        opaque.setAlpha(255);
        tint.fillRect(shape.rect(), opaque);
    }
    QImage result(icon.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    result.setDevicePixelRatio(scale);
    QPainter painter(&result);
    // The halo's opacity is applied once, to the finished ring. Translucent copies would add up
    // where they overlap and make the ring uneven.
    painter.setOpacity(halo.alphaF());
    const int reach = std::max(1, qRound(scale));
    QImage ring(icon.size(), QImage::Format_ARGB32_Premultiplied);
    ring.fill(Qt::transparent);
    {
        QPainter spread(&ring);
        // Stamps the shape at each offset within a rounded reach. At reach 1 the limit is 2, so
        // all nine offsets count; at reach 2 it is 6, so (2, 1) with 5 is in and the corner (2, 2)
        // with 8 is out.
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx)
                if (dx * dx + dy * dy <= reach * reach + reach) spread.drawImage(QPoint(dx, dy), shape);
    }
    // Back to points, so that the ring covers the same area as the icon.
    ring.setDevicePixelRatio(scale);
    painter.drawImage(QPointF(0, 0), ring);
    // Without this reset the icon itself would be faded like its halo.
    painter.setOpacity(1.0);
    painter.drawImage(QPointF(0, 0), icon);
    painter.end();
    return result;
}

QImage MenuBarIcon::plainIcon(const QString& symbolName, const QColor& tint, qreal scale) {
    QImage canvas = transparentCanvas(scale);
    const int side = qRound(kSymbol * scale);
    const QImage symbol = tintedSymbol(symbolName, QSize(side, side), tint);
    if (symbol.isNull()) return canvas;
    QPainter painter(&canvas);
    // Restores the tint's alpha that tintedSymbol() dropped: a secondary label colour is drawn at
    // 55 %.
    painter.setOpacity(tint.alphaF());
    // (22 - 18) / 2 leaves 2 points on every side, enough for the one-point ring of withHalo().
    const int offset = (kCanvas - kSymbol) / 2;
    painter.drawImage(QRectF(offset, offset, kSymbol, kSymbol), symbol);
    return canvas;
}

// The view model is held by a QPointer, so a default state stands in when none was given or it has
// been destroyed.
AppState MenuBarIcon::state() const { return viewModel_ ? viewModel_->state() : AppState(); }

QString MenuBarIcon::selectedAppIcon() {
    return UserDefaults::standard().stringForKey(kSelectedAppIcon).value_or(QStringLiteral("mic"));
}

bool MenuBarIcon::updateAvailable() const { return UpdaterManager::shared().updateAvailable(); }

QImage MenuBarIcon::image(qreal scale) const {
    const AppState current = state();
    const QString name = iconName(current, selectedAppIcon());
    const DesktopColorScheme scheme = DesktopAppearance::shared().colorScheme();
    const LabelColours label = labelColours(scheme, QGuiApplication::palette());
    // The panel's colour is known only through the desktop's colour scheme.
    // Without one the symbol in the label colour could sit on a panel of the
    // same colour (a black symbol on a dark bar): it is ringed with the
    // opposite colour, so that it shows on a dark and on a light panel alike.
    const bool panelUnknown = scheme == DesktopColorScheme::noPreference;
    // A waiting update takes precedence over the state's tint: during a recording the symbol's
    // name still follows the state, but its colour is the label's.
    if (updateAvailable()) {
        const QImage badged = badgedIcon(name, scale, label.primary);
        return panelUnknown ? withHalo(badged, haloColour(label.primary)) : badged;
    }
    const QColor tint = statusTint(current, isDevelopmentAPIBaseURL(), label);
    const QImage plain = plainIcon(name, tint, scale);
    // Red, orange and blue get no ring. The exact comparison works because statusTint() hands back
    // the label colours unchanged.
    const bool labelTint = tint == label.primary || tint == label.secondary;
    return panelUnknown && labelTint ? withHalo(plain, haloColour(label.primary)) : plain;
}

QIcon MenuBarIcon::icon() const {
    QIcon result;
    // Gives the icon a 22 and a 44 pixel entry.
    for (qreal scale : {1.0, 2.0}) {
        QImage img = image(scale);
        img.setDevicePixelRatio(1.0);  // each size is its own entry
        result.addPixmap(QPixmap::fromImage(img));
    }
    return result;
}

void MenuBarIcon::toggleHistory() {
    QWidget* settings = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName().contains(QLatin1String("Settings"))) {
            settings = window;
            break;
        }
    }
    const auto shown =
        settingsSectionFromRawValue(UserDefaults::standard().integerForKey(SettingsKeys::lastSettingsSection));
    // A hidden settings window, or one on another page, is not closed; the call goes on to open
    // the history page.
    if (settings && settings->isVisible() && shown == SettingsSection::history) {
        settings->close();
        return;
    }
    // Must come before the settings window opens, since that window takes the focus and would
    // itself be the frontmost one.
    if (AppDelegate* delegate = AppDelegate::shared()) delegate->captureFrontmostAppBeforeHistory();
    openSettingsWindow(SettingsSection::history);
}

void MenuBarIcon::subscribe() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Each id gets an open and a dismiss observer, so a new window needs its id in windowIds() to
    // be reachable by notification.
    for (const QString& id : windowIds()) {
        center.addObserver(QStringLiteral("openWindow_") + id, this, [this, id](const QVariantMap&) {
            if (id == QLatin1String("preview"))
                Console::printLine(QStringLiteral(
                    "[DEBUG] MenuBarIcon: Received notification openWindow_preview, calling openWindow(id: preview)"));
            actions_.openWindow(id);
        });
        center.addObserver(QStringLiteral("dismissWindow_") + id, this,
                           [this, id](const QVariantMap&) { actions_.dismissWindow(id); });
    }
    center.addObserver(QStringLiteral("toggleWindow_history"), this, [this](const QVariantMap&) { toggleHistory(); });
    // The settings view reads "tab" itself.
    center.addObserver(QStringLiteral("openSettings"), this, [this](const QVariantMap&) {
        actions_.openSettings();
        // Runs later from the event loop, and not at all if this object is destroyed first.
        QTimer::singleShot(100, this, &MenuBarIcon::bringSettingsForward);
    });
}

void MenuBarIcon::bringSettingsForward() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->objectName().contains(QLatin1String("Settings"))) {
            window->raise();
            window->activateWindow();
            return;
        }
    }
    // Reached when no visible settings window was found; the program as a whole is activated
    // instead.
    ApplicationActivation::activate();
}
