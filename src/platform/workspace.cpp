#include "platform/workspace.h"

#include "platform/paths.h"

// Here rather than with one facility: the X11 and the Wayland workspaces both
// name this program's own windows with it.
QString Workspace::ownBundleIdentifier() { return QString::fromLatin1(SystemPaths::kBundleIdentifier); }
