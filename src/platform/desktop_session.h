#pragma once

#include <QProcessEnvironment>
#include <QString>

// Which kind of desktop session the program runs in, from the session's
// environment: a Wayland compositor (WAYLAND_DISPLAY set, or the session
// manager's XDG_SESSION_TYPE "wayland"), with or without XWayland (DISPLAY
// set beside it), or an X11 session. The program's own windows run through
// X11 wherever there is an X server (XWayland included), so that its
// floating panels keep their stay-on-top, no-focus behaviour; what reaches
// other applications (the global keys, the paste, the front application)
// follows the session kind.
class DesktopSession {
public:
    enum class Kind {
        x11,      // an X11 session
        wayland,  // a Wayland session; see hasXWayland()
        none,     // neither (a console, a test without a display)
    };

    static DesktopSession current() { return fromEnvironment(QProcessEnvironment::systemEnvironment()); }
    static DesktopSession fromEnvironment(const QProcessEnvironment& environment) {
        DesktopSession session;
        const QString type = environment.value(QStringLiteral("XDG_SESSION_TYPE")).toLower();
        const bool wayland = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty() || type == QLatin1String("wayland");
        const bool x = !environment.value(QStringLiteral("DISPLAY")).isEmpty();
        session.kind_ = wayland ? Kind::wayland : x ? Kind::x11 : Kind::none;
        session.hasXWayland_ = wayland && x;
        return session;
    }

    // The Qt platform the program's windows use: "xcb" in a Wayland session
    // with XWayland (see above), unless the user chose one in QT_QPA_PLATFORM;
    // empty for Qt's own choice. chooseWindowPlatform() puts it in the
    // environment, before the application object reads it.
    static QString windowPlatform(const QProcessEnvironment& environment) {
        if (!environment.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty()) return {};
        return fromEnvironment(environment).hasXWayland() ? QStringLiteral("xcb") : QString();
    }
    static void chooseWindowPlatform() {
        const QString platform = windowPlatform(QProcessEnvironment::systemEnvironment());
        if (!platform.isEmpty()) qputenv("QT_QPA_PLATFORM", platform.toLatin1());
    }

    Kind kind() const { return kind_; }
    bool isWayland() const { return kind_ == Kind::wayland; }
    // A Wayland session with an X server beside it for X11 programs.
    bool hasXWayland() const { return hasXWayland_; }

private:
    Kind kind_ = Kind::none;
    bool hasXWayland_ = false;
};
