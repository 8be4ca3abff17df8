#include "base/registered_defaults.h"

QVariantMap registeredDefaults() {
    return {
        {QStringLiteral("idleUnloadEnabled"), false},
        {QStringLiteral("memoryPressureUnloadEnabled"), true},
        {QStringLiteral("nonBlockingStopEnabled"), true},
    };
}
