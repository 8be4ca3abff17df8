#pragma once

#include <QVariantMap>

// The default values of the engine-residency settings, registered with the
// user defaults when the controller is made. They answer reads of keys the
// user never set and are never written to the stored preferences:
//   "idleUnloadEnabled"           false  unload resident models after a long idle time
//   "memoryPressureUnloadEnabled" true   unload resident models under memory pressure
//   "nonBlockingStopEnabled"      true   keep the resident Whisper fallback beside a new engine
QVariantMap registeredDefaults();
