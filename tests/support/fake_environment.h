#pragma once

#include "controller/app_view_model.h"

// A controller environment that asks nothing of the system: both permissions
// granted, the selected model present or not as asked, no platform speech.
inline AppViewModel::Environment quietEnvironment(bool modelPresent = true) {
    AppViewModel::Environment env;
    env.microphoneAuthorized = [] { return true; };
    env.accessibilityTrusted = [] { return true; };
    env.selectedModelPresent = [modelPresent]() -> QCoro::Task<bool> { co_return modelPresent; };
    env.platformSpeechAvailable = [] { return false; };
    env.ensureUpdaterManager = [] {};
    return env;
}
