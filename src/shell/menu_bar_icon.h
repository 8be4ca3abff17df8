#pragma once

#include "base/app_state.h"
#include "platform/desktop_appearance.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QStringList>

class AppViewModel;
class WindowActions;

// The menu-bar icon: the program's state drawn as one symbol, tinted by state
// (reddish throughout when the service endpoint is a development server), or
// badged with an orange dot while an update waits. Its plain symbol is light
// or dark as the desktop's colour scheme makes the tray (redrawn when the
// scheme changes); where the desktop names no scheme (sway, most wlroots
// desktops) the panel's colour is unknown, and the symbol in the label colour
// is ringed with the opposite colour, visible on a dark and a light panel.
//
// Because it lives as long as the program, it is also where the window
// routing arrives: code that is not a view posts "openWindow_<id>",
// "dismissWindow_<id>", "toggleWindow_history" or "openSettings" on the
// default notification centre, and the icon turns them into window actions.
class MenuBarIcon : public QObject {
    Q_OBJECT
public:
    // Subscribes to the routing notifications and to what the drawing
    // depends on. Creates the updater manager when it does not exist yet.
    MenuBarIcon(AppViewModel* viewModel, WindowActions& actions, QObject* parent = nullptr);
    ~MenuBarIcon() override;

    // The ids of the program's windows, whose open and dismiss requests are handled here.
    static const QStringList& windowIds();

    // The symbol for a state and the "selectedAppIcon" setting ("mic",
    // "waveform", "mouth"; anything else counts as "mic").
    static QString iconName(const AppState& state, const QString& selectedAppIcon);
    // The symbol's label colours on the tray. The tray sits on the desktop's
    // panel, whose colour follows the desktop's colour scheme, not this
    // application's palette: on a dark scheme a light symbol, on a light one
    // a dark symbol, each with its secondary at 55 % opacity. With no
    // preference known the palette's WindowText and PlaceholderText (a mid
    // grey when that has no colour).
    struct LabelColours {
        QColor primary;
        QColor secondary;
    };
    static LabelColours labelColours(DesktopColorScheme scheme, const QPalette& palette);
    // The colour of the plain symbol for a state, in those label colours.
    static QColor statusTint(const AppState& state, bool developmentEndpoint, const LabelColours& label);
    // The same in the palette's colours (no desktop preference).
    static QColor statusTint(const AppState& state, bool developmentEndpoint, const QPalette& palette);
    // The image shown while an update is available: a 22 x 22 canvas with the
    // symbol in the label colour at the bottom left (18 x 18) and an orange
    // dot at the top right. A symbol that cannot be drawn gives an empty
    // (transparent) 22 x 22 image.
    static QImage badgedIcon(const QString& symbolName);
    // The same rendered for a high-density screen (`scale` pixels per point),
    // in the palette's label colour or in `label`.
    static QImage badgedIcon(const QString& symbolName, qreal scale);
    static QImage badgedIcon(const QString& symbolName, qreal scale, const QColor& label);
    // The plain image: the symbol tinted with `tint` (its opacity included),
    // centred in a 22 x 22 canvas; `scale` renders it for high-density screens.
    static QImage plainIcon(const QString& symbolName, const QColor& tint, qreal scale = 1.0);
    // `icon` over a ring of `halo` one point wide that follows its shape
    // (the ring's opacity is the halo's): what keeps a symbol in the label
    // colour visible on a panel of that same colour.
    static QImage withHalo(const QImage& icon, const QColor& halo);
    // The ring's colour for a label colour: light around a dark label, dark
    // around a light one.
    static QColor haloColour(const QColor& label);
    // The symbol ":/icons/<name>.svg" at a size, filled with an opaque colour; null when it cannot be made.
    static QImage tintedSymbol(const QString& symbolName, const QSize& size, const QColor& colour);

    static QColor systemRed() { return QColor(255, 59, 48); }
    static QColor systemOrange() { return QColor(255, 149, 0); }
    static QColor systemBlue() { return QColor(0, 122, 255); }

    AppState state() const;
    // "selectedAppIcon", default "mic".
    static QString selectedAppIcon();
    bool updateAvailable() const;

    // The icon for the current state, setting and update state, in the label
    // colours of the desktop's colour scheme (DesktopAppearance::shared()).
    QIcon icon() const;
    // The same at a scale (1 = 22 x 22 pixels).
    QImage image(qreal scale = 1.0) const;

    // The history shortcut: closes the settings window when it shows the
    // history page, otherwise opens it there (remembering the application
    // the user was in).
    void toggleHistory();

signals:
    // Something the drawing depends on changed: the icon must be drawn again.
    void changed();

private:
    void subscribe();
    static void bringSettingsForward();

    QPointer<AppViewModel> viewModel_;
    WindowActions& actions_;
};
