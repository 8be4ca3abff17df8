/*
 * Gathers what the current Wayland session offers and words it for the user. The gathering starts
 * on the caller's thread, asks the compositor and the portal on a detached thread, then hops by
 * queued call to the application object's thread, where the shortcut fields are filled in and the
 * callback runs. The wording reads the finished struct alone and asks nothing itself, so it can be
 * called again at no cost to the session.
 */
#include "ui/settings/wayland_session_report.h"

#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "platform/desktop_shortcuts.h"
#include "platform/global_keys.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <thread>

namespace {


}  // namespace

QStringList WaylandSessionReport::lines() const {
    // With no compositor connection this one line is the whole answer, and the portal and shortcut
    // fields are not looked at.
    if (!compositor.connected) {
        const QString why = compositor.whyNot.isEmpty() ? L10n::string("settings.wayland.no_compositor") : compositor.whyNot;
        return {why};
    }
    QStringList out;
    // The first match wins, so data control is named even when the portal could serve too. The
    // portal's clipboard counts only together with its remote desktop, the same condition
    // canPaste() uses.
    out << (compositor.dataControl                          ? L10n::string("settings.wayland.clipboard.data_control")
            : portal.clipboard && portal.remoteDesktop ? L10n::string("settings.wayland.clipboard.portal")
                                                       : L10n::string("settings.wayland.clipboard.none"));
    out << (compositor.virtualKeyboard ? L10n::string("settings.wayland.keys.virtual_keyboard")
            : portal.remoteDesktop     ? L10n::string("settings.wayland.keys.portal")
                                       : L10n::string("settings.wayland.keys.none"));
    out << (compositor.foreignToplevel ? L10n::string("settings.wayland.front.toplevels")
                                       : L10n::string("settings.wayland.front.accessibility_bus"));
    // With no keys bound, an empty reason and a portal that has global shortcuts, the answer is
    // still pending and the last branch is taken. A stated reason, or a portal without that
    // interface, leads to the command-line advice instead.
    if (shortcutsBound) out << L10n::string("settings.wayland.key.portal");
    else if (!shortcutsWhyNot.isEmpty() || !portal.globalShortcuts) out << L10n::string("settings.wayland.key.command_line");
    else out << L10n::string("settings.wayland.key.asking");
    // Where this desktop cannot paste, the desktops that can.
    if (!canPaste()) out << L10n::string("settings.wayland.way_out");
    return out;
}

void WaylandSessionReport::request(QObject* receiver,
                                   std::function<void(std::optional<WaylandSessionReport>)> done) {
    if (!DesktopSession::current().isWayland()) {
        // Here the callback runs before request() returns, unlike the Wayland path, so a caller
        // must have its state ready beforehand.
        done(std::nullopt);
        return;
    }
    QPointer<QObject> target(receiver);
    std::thread([target, done = std::move(done)]() mutable {
        WaylandSessionReport report;
        report.compositor = WaylandFacilities::current();
        report.portal = DesktopPortalFacilities::current();
        // Handed to the application object, which outlives the receiver;
        // the receiver is looked at only there, on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, done = std::move(done), report]() mutable {
                if (!target) return;
                // With no desktop shortcuts object both fields keep their defaults, false and
                // empty, and lines() then decides by the portal's globalShortcuts flag.
                if (const DesktopShortcuts* shortcuts = KeyboardShortcuts::shared().desktopShortcuts()) {
                    report.shortcutsBound = shortcuts->isBound();
                    report.shortcutsWhyNot = shortcuts->unavailableReason();
                }
                done(report);
            },
            Qt::QueuedConnection);
    }).detach();
}
