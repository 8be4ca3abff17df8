#include "platform/clipboard.h"

// Here rather than with one facility: the X11, Wayland and desktop portal
// clipboards all implement the interface.
Clipboard::~Clipboard() = default;
