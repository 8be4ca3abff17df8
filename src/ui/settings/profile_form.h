#pragma once

#include "base/engine_types.h"
#include "llm/mlx_model_choice.h"
#include "profiles/app_rewrite_rule.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class AppRulesEngine;
class LocalModelEngine;
class TonesRegistry;

// What the profile editor holds while it is open, the values derived from
// it, when it can be confirmed and what confirming does: the profile built
// from the form is added to the rules engine (or replaces the edited one),
// then the models it names are prepared. A value; the sheet binds its
// controls to it. Main thread.
class ProfileForm {
public:
    // The action chosen, in picker order.
    enum class ActionKind { skip, proofread, rewrite, translate };
    static QString rawValue(ActionKind kind);
    static std::optional<ActionKind> actionKindFromRawValue(const QString& raw);
    // "profiles.rules.action.<raw>", localised.
    static QString labelFor(ActionKind kind);
    static const QList<ActionKind>& allActionKinds();

    // The rewrite-engine override chosen, in picker order.
    enum class EngineOverrideKind { global, gemma, gemmaLarge };
    static QString rawValue(EngineOverrideKind kind);
    static std::optional<EngineOverrideKind> engineOverrideKindFromRawValue(const QString& raw);
    // The English sentence as its own key, localised.
    static QString labelFor(EngineOverrideKind kind);
    static const QList<EngineOverrideKind>& allEngineOverrideKinds();

    static const QString customBundleTag;  // "__custom__"
    static const QString newToneTag;       // "__new_tone__"

    // The fixed lists of the sheet: (label, tag).
    static QList<std::pair<QString, QString>> transcriptionEngines();
    static const QList<std::pair<QString, QString>>& translationTargets();
    // Whisper models: the row text ("Tiny · ~150 MB", localised format) and the tag.
    static QList<std::pair<QString, QString>> whisperModels();

    // A form for a new profile, or for editing `rule`.
    static ProfileForm forNewProfile();
    static ProfileForm forEditing(const AppRewriteRule& rule);

    // ---- The fields ----------------------------------------------------------
    std::optional<AppRewriteRule> editingRule;
    QString selectedBundleID;  // a running application's id, "" (nothing chosen) or "__custom__"
    QString customBundleID;
    QString label;
    QString urlPattern;
    QList<std::pair<QString, QString>> runningApps;  // (bundle id, display name)
    ActionKind actionKind = ActionKind::rewrite;
    QString selectedToneId = QStringLiteral("professional");
    QString selectedLang = QStringLiteral("en");
    EngineOverrideKind engineKind = EngineOverrideKind::global;
    QString transcriptionEngineKey;  // "" (global) or an engine's stored value
    QString whisperVariantKey;       // "" (global) or a Whisper variant's stored value

    // ---- Derived, at each read -------------------------------------------------
    bool isEditing() const { return editingRule.has_value(); }
    // The custom identifier trimmed of spaces and tabs, or the picked one.
    QString effectiveBundleID() const;
    bool showsEngineSection() const { return actionKind == ActionKind::proofread || actionKind == ActionKind::rewrite; }
    bool isBrowser() const;
    // No application for a new profile, or a rewrite without an existing tone: false.
    bool canSave(const TonesRegistry& registry) const;
    // 360 for a browser, else 320; +40 for a typed identifier, +40 for rewrite,
    // +40 for translate, +100 with the engine section; at most 720.
    int sheetHeight() const;

    // The running applications, sorted by display name (localised, without
    // regard to case; equal names keep their order).
    void loadRunningApps(QList<std::pair<QString, QString>> apps);

    // ---- Confirming -------------------------------------------------------------
    // Where the display name of a typed identifier comes from: the installed
    // application's name (its desktop entry), none when it is not installed.
    using InstalledName = std::function<std::optional<QString>(const QString& bundleID)>;
    static InstalledName installedApplicationName();

    // The profile the form describes. An unchanged rewrite-engine choice of an
    // edited profile keeps the override it had; a site pattern is kept only
    // for a browser.
    AppRewriteRule buildRule(const InstalledName& installedName) const;

    // What preparing a profile's models calls (none: nothing is prepared of that kind).
    struct ModelPreparation {
        std::function<QSet<WhisperModelVariant>()> downloadedWhisperModels;
        // Starts the download; the outcome is the model manager's to show.
        std::function<void(WhisperModelVariant)> downloadWhisperModel;
        LocalModelEngine* localModel = nullptr;
        // The Whisper model manager and the local model of this program.
        static ModelPreparation system();
    };
    // Adds or updates the profile in the engine, then prepares its models:
    // a Whisper model it names that is not on disk is downloaded; a Gemma
    // model it names that is not loaded is loaded (neither is awaited).
    // Returns the stored profile.
    AppRewriteRule save(AppRulesEngine& engine, const InstalledName& installedName,
                        const ModelPreparation& preparation) const;
    static void prepareModels(const AppRewriteRule& rule, const ModelPreparation& preparation);

private:
    // The engine choice the form opened with (an edited profile's).
    EngineOverrideKind initialEngineKind_ = EngineOverrideKind::global;
};
