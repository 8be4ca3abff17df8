#pragma once

// The X11 implementations behind the platform interfaces (murmela_linux_x11):
// the clipboard, the XTest paste chord and the EWMH workspace. They know
// nothing of Wayland; in a Wayland session the session's entry points
// (linux/session_platform.cpp, murmela_linux_session) hand over to
// WaylandPlatform instead. Tests call these directly.

#include "platform/clipboard.h"
#include "platform/key_synthesizer.h"
#include "platform/workspace.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace X11Platform {

// The selection on a connection and a thread of its own; nullptr, with the
// reason in `whyNot`, without an X display.
std::unique_ptr<Clipboard> createClipboard(Clipboard::Selection selection, QString* whyNot = nullptr);
// The paste chord through XTest; nullptr, with the reason, without an X
// display or without the XTest extension.
std::unique_ptr<KeySynthesizer> createKeySynthesizer(QString* whyNot = nullptr);
// Workspace's functions on the X display (EWMH).
std::optional<RunningApplication> frontmostApplication();
std::vector<RunningApplication> runningApplications();
bool activate(const RunningApplication& application);

}  // namespace X11Platform
