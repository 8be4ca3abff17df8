// The entry points of the session's clipboard, paste keys and workspace
// (murmela_linux_session): each asks which session this is and hands over to
// the Wayland or the X11 implementation, so that neither of those facilities
// needs the other. XWayland's clipboard reaches Wayland programs only while
// one of its own windows has the focus, XTest keys reach only XWayland's
// windows and XWayland knows only its own windows: in a Wayland session the
// compositor's are used.

#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "platform/key_synthesizer.h"
#include "platform/linux/wayland_platform.h"
#include "platform/linux/x11_platform.h"
#include "platform/workspace.h"

namespace {

bool wayland() { return DesktopSession::current().isWayland(); }

}  // namespace

std::unique_ptr<Clipboard> Clipboard::create(Selection selection, QString* whyNot) {
    return wayland() ? WaylandPlatform::createClipboard(selection, whyNot)
                     : X11Platform::createClipboard(selection, whyNot);
}

std::unique_ptr<KeySynthesizer> KeySynthesizer::create(QString* whyNot) {
    return wayland() ? WaylandPlatform::createKeySynthesizer(whyNot) : X11Platform::createKeySynthesizer(whyNot);
}

namespace Workspace {

std::optional<RunningApplication> frontmostApplication() {
    return wayland() ? WaylandPlatform::frontmostApplication() : X11Platform::frontmostApplication();
}

std::vector<RunningApplication> runningApplications() {
    return wayland() ? WaylandPlatform::runningApplications() : X11Platform::runningApplications();
}

bool activate(const RunningApplication& application) {
    return wayland() ? WaylandPlatform::activate(application) : X11Platform::activate(application);
}

}  // namespace Workspace
