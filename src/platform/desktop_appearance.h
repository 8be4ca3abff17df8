#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The colour scheme the desktop asks its applications for: the setting
// "color-scheme" of "org.freedesktop.appearance", read through the settings
// portal (org.freedesktop.portal.Settings on the session bus) and followed
// through its SettingChanged signal. It is the desktop's own choice, apart
// from the palette a Qt style or theme gives this application, and it is
// what the desktop's panels and their tray follow.
enum class DesktopColorScheme { noPreference, dark, light };

// The portal's number for a scheme (0 no preference, 1 dark, 2 light); any
// other number is no preference.
DesktopColorScheme desktopColorSchemeFromPortal(quint32 value);

// Lives on the thread that creates it (the main thread). The first reading
// is asked for without waiting: until it is answered, and without a portal,
// the scheme is noPreference. `colorSchemeChanged` is emitted there whenever
// the scheme known changes.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The bus to find the portal on: none means the session bus.
        std::optional<QString> busAddress;
    };

    explicit DesktopAppearance(Options options = {}, QObject* parent = nullptr);
    ~DesktopAppearance() override;

    // The program's one reader, on the session bus, made on first use.
    static DesktopAppearance& shared();

    DesktopColorScheme colorScheme() const { return scheme_; }

signals:
    void colorSchemeChanged();

private:
    void apply(DesktopColorScheme scheme);

    struct Connection;
    std::unique_ptr<Connection> connection_;
    DesktopColorScheme scheme_ = DesktopColorScheme::noPreference;
};
