#pragma once

// The Wayland implementations behind the platform interfaces. In a Wayland
// session the session's entry points (Clipboard::create,
// KeySynthesizer::create, the Workspace functions, in
// linux/session_platform.cpp) hand over to these; tests call them directly.

#include "platform/clipboard.h"
#include "platform/key_synthesizer.h"
#include "platform/workspace.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace WaylandPlatform {

// The selection through wlr data-control on a connection and a thread of its
// own; nullptr, with the reason in `whyNot`, without a compositor or without
// data-control (or, for the PRIMARY selection, without its version 2).
// Where the compositor has no data-control, the fallback (when one is set)
// gives the clipboard, and its reason when it cannot.
std::unique_ptr<Clipboard> createClipboard(Clipboard::Selection selection, QString* whyNot = nullptr);
using ClipboardFactory = std::function<std::unique_ptr<Clipboard>(Clipboard::Selection selection, QString* whyNot)>;
void setClipboardFallback(ClipboardFactory factory);
// Sets the fallback to the desktop portal's clipboard on the remote-desktop
// session (GNOME, KDE).
void setClipboardThroughDesktopPortal();

// The paste chord through the virtual-keyboard protocol; nullptr, with the
// reason, where the compositor does not offer it.
std::unique_ptr<KeySynthesizer> createVirtualKeyboard(QString* whyNot = nullptr);

// Another way to type the chord where the compositor has no virtual keyboard
// (the desktop portal's remote desktop). None by default.
using KeySynthesizerFactory = std::function<std::unique_ptr<KeySynthesizer>(QString* whyNot)>;
void setKeySynthesizerFallback(KeySynthesizerFactory factory);

// Leaves the compositor's virtual keyboard unused, as on a compositor that
// offers none (KWin offers data-control without it): tests of the fallback
// on a compositor that offers both.
void setVirtualKeyboardIgnored(bool ignored);

// The virtual keyboard, else the fallback; nullptr with every reason in
// `whyNot` when neither gives a way to type.
std::unique_ptr<KeySynthesizer> createKeySynthesizer(QString* whyNot = nullptr);

// The front application and the applications' windows through wlr
// foreign-toplevel where offered (the app id as the identifier, the title as
// the name, an id of the toplevel of our own as the window); otherwise the
// application whose window is active on the accessibility bus. One connection
// for the process, opened on first use.
std::optional<RunningApplication> frontmostApplication();
std::vector<RunningApplication> runningApplications();
// Called on the toplevel list's thread when the activated toplevel changes
// (another one activated, the active one renamed or closed); one handler for
// the process.
void setToplevelChangeHandler(std::function<void()> handler);
// Asks the compositor to activate the toplevel. Without foreign-toplevel
// nothing can be asked: true only while the application is still the one the
// accessibility bus reports active.
bool activate(const RunningApplication& application);

}  // namespace WaylandPlatform

// The application whose window the accessibility bus reports active: its name
// on the bus as the identifier and the name, its process. Implemented with the
// accessibility readers (murmela_linux_atspi).
namespace atspi_session {
std::optional<RunningApplication> activeApplication();
}
