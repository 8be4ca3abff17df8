/*
 * Gathers three settings' fallback values in one map, which AppViewModel::registerDefaultSettings
 * registers.
 */
#include "base/registered_defaults.h"
#include "platform/settings_keys.h"

QVariantMap registeredDefaults() {
    return {
        {SettingsKeys::idleUnloadEnabled, false},
        {SettingsKeys::memoryPressureUnloadEnabled, true},
        {SettingsKeys::nonBlockingStopEnabled, true},
    };
}
