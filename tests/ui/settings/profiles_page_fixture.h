#pragma once

// What the profile page tests share: the page's services over a rules engine
// of the test's own, the shared tones registry and engine settings on the
// test's settings file, and the scripted local model; and small helpers to
// find what a sheet shows.

#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "ui/settings/scripted_local_model.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "support/test_support.h"
#include "ui/settings/add_rule_sheet.h"

#include <QApplication>
#include <QWidget>

#include <memory>

namespace pagestest {

inline AppRewriteRule profile(const QString& bundleID, const QString& name, RuleAction action,
                              std::optional<QString> pattern = std::nullopt) {
    AppRewriteRule r;
    r.id = QUuid::createUuid();
    r.bundleID = bundleID;
    r.displayName = name;
    r.action = std::move(action);
    r.urlPattern = std::move(pattern);
    return r;
}

// Whether the widget is shown inside its window (visible in its parents).
inline bool shown(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

struct PageServices {
    PageServices() {
        UserDefaults::standard().setBool(AppRulesEngine::enabledKey, false);
        engine = std::make_unique<AppRulesEngine>();
        services.engine = engine.get();
        services.registry = &TonesRegistry::shared();
        services.engineSettings = &EngineSettingsManager::shared();
        services.localModel = &model;
        services.runningApps = [this] { return running; };
        services.installedName = [](const QString&) { return std::optional<QString>(); };
        services.preparation.localModel = &model;
        services.preparation.downloadedWhisperModels = [] { return QSet<WhisperModelVariant>(); };
        services.preparation.downloadWhisperModel = [this](WhisperModelVariant v) { whisperDownloads << rawValue(v); };
    }
    profilestest::ScriptedLocalModel model;
    std::unique_ptr<AppRulesEngine> engine;
    QList<std::pair<QString, QString>> running{{QStringLiteral("org.kde.kate"), QStringLiteral("Kate")},
                                               {QStringLiteral("firefox"), QStringLiteral("Firefox")}};
    QStringList whisperDownloads;
    ProfileEditorServices services;
};

}  // namespace pagestest
