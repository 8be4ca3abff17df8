// The application whose window is active, as the accessibility bus reports
// it: the front application on a Wayland compositor that lists no toplevels
// (GNOME, KDE Plasma), for the GTK and Qt programs that are on the bus.

#include "platform/linux/atspi_session_p.h"
#include "platform/linux/wayland_platform.h"

#include <QFileInfo>

namespace {

bool hasActiveWindow(AtspiAccessible* application) {
    auto windows = atspi_session::children(application);
    bool active = false;
    for (AtspiAccessible* window : windows)
        if (atspi_session::hasState(window, ATSPI_STATE_ACTIVE)) active = true;
    atspi_session::unrefAll(windows);
    return active;
}

QString text(gchar* value) {
    const QString result = QString::fromUtf8(value ? value : "");
    g_free(value);
    return result;
}

std::optional<RunningApplication> findActive() {
    std::optional<RunningApplication> found;
    auto applications = atspi_session::applications();
    for (AtspiAccessible* application : applications) {
        if (!hasActiveWindow(application)) continue;
        RunningApplication app;
        app.processIdentifier = atspi_session::processId(application);
        // The executable's name is what the desktop file and the rules know
        // the program by; the name on the bus is often a human one.
        const QString name = text(atspi_accessible_get_name(application, nullptr));
        const QString executable =
            app.processIdentifier > 0
                ? QFileInfo(QFileInfo(QStringLiteral("/proc/%1/exe").arg(app.processIdentifier)).symLinkTarget())
                      .fileName()
                : QString();
        const QString identifier = executable.isEmpty() ? name : executable;
        if (!identifier.isEmpty()) app.bundleIdentifier = identifier;
        if (!name.isEmpty()) app.localizedName = name;
        found = app;
        break;
    }
    atspi_session::unrefAll(applications);
    return found;
}

}  // namespace

std::optional<RunningApplication> atspi_session::activeApplication() {
    constexpr int kTimeoutMs = 500;
    std::optional<RunningApplication> found;
    const auto ask = [&] {
        if (atspi_session::begin(kTimeoutMs)) found = findActive();
    };
    if (atspiQueue().isCurrent())
        ask();
    else
        atspiQueue().sync(ask);
    return found;
}
