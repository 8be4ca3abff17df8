#pragma once

// The process's one AT-SPI2 client session, shared by the readers of the
// accessibility bus (the focused text element, a browser's address).
//
// libatspi keeps process-wide state and is not thread-safe, and it would
// attach its bus connection to the default GLib context, which Qt's main
// thread dispatches. So every libatspi call runs on one serial worker,
// atspiQueue(), and libatspi is given a private GLib context that only this
// worker iterates.
//
// libatspi ends the process (g_error) when it is used after it failed to reach
// the accessibility bus. It is therefore initialised only once the bus has
// been found reachable with plain D-Bus calls; until then every read is none,
// and a later read tries again.
//
// Everything below except atspiQueue() is called on that queue only.

#include "core/serial_queue.h"

#include <atspi/atspi.h>

#include <vector>

namespace atspi_session {

SerialQueue& atspiQueue();

// Initialises libatspi once the accessibility bus answers; false while it is
// off or unreachable (each query waits at most `timeoutMs`). Then lets
// libatspi handle what arrived since the last call (cache updates) and sets
// its call timeouts to `timeoutMs`.
bool begin(int timeoutMs);

bool hasState(AtspiAccessible* accessible, AtspiStateType state);
AtspiRole role(AtspiAccessible* accessible);
// The children (each referenced; release with unrefAll()); at most 4096.
std::vector<AtspiAccessible*> children(AtspiAccessible* accessible);
void unrefAll(std::vector<AtspiAccessible*>& list);
// The applications on the bus (referenced).
std::vector<AtspiAccessible*> applications();
qint64 processId(AtspiAccessible* application);

}  // namespace atspi_session
