#pragma once

// The services a profile or tone sheet is given in a test or a screenshot:
// the caller's rules engine and scripted local model, the shared tones and
// engine settings, the programs in `running` as the application menu lists
// them, and no installed program found by name.

#include "profiles/app_rules_engine.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/add_rule_sheet.h"
#include "ui/settings/scripted_local_model.h"

#include <utility>

namespace profilestest {

inline ProfileEditorServices sheetServices(
    AppRulesEngine& engine, ScriptedLocalModel& model,
    QList<std::pair<QString, QString>> running = {{QStringLiteral("firefox"), QStringLiteral("Firefox")}}) {
    ProfileEditorServices services;
    services.engine = &engine;
    services.registry = &TonesRegistry::shared();
    services.engineSettings = &EngineSettingsManager::shared();
    services.localModel = &model;
    services.runningApps = [running = std::move(running)] { return running; };
    services.installedName = [](const QString&) { return std::optional<QString>(); };
    services.preparation.localModel = &model;
    return services;
}

}  // namespace profilestest
