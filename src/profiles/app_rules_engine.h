#pragma once

#include "profiles/app_rewrite_rule.h"
#include "profiles/rule_action.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>
#include <utility>

// The owner of the per-application profiles, the switch that turns profiles
// on and the default action for dictations no profile covers.
//
// Stored in the user defaults: "appRulesEngineEnabled" (Bool, off when
// absent), "appRewriteRules" (the profiles as one JSON array, kept as text)
// and "appRulesDefaultActionKey" (the default action's string form,
// "proofread" when absent; read at each use).
//
// Stored profiles are never lost to one that cannot be read: each element
// of the array is read on its own, the readable ones become the list, and
// the others are kept exactly as they were and written back after the list
// at every save. Stored data that is no JSON array at all is moved aside by
// the next save, before the key is written: appended to the list under
// "appRewriteRules.unreadable".
//
// Main thread: every member, the resolution included.
class AppRulesEngine : public QObject {
    Q_OBJECT
public:
    struct Resolution {
        RuleAction action;
        std::optional<AppRewriteRule> matchingRule;  // none: the default action applies
        bool operator==(const Resolution& other) const = default;
    };

    static const QString rulesStorageKey;         // "appRewriteRules"
    static const QString enabledKey;              // "appRulesEngineEnabled"
    static const QString defaultActionStorageKey; // "appRulesDefaultActionKey"

    // The program's one engine over the standard user defaults.
    static AppRulesEngine& shared();
    // An engine that reads the standard user defaults now (tests make their
    // own; the program uses shared()).
    explicit AppRulesEngine(QObject* parent = nullptr);
    ~AppRulesEngine() override;

    bool isEnabled() const { return isEnabled_; }
    // Every assignment is announced (enabledChanged); a real change is
    // stored, and switching off unloads the local language model unless the
    // Gemma engine is the rewrite engine and automatic rewriting
    // ("autoRewriteEnabled") or natural translation ("autoNaturalizeTranslation")
    // still needs it.
    void setEnabled(bool enabled);

    // The stored default action's string form, "proofread" when absent.
    QString defaultActionKey() const;
    void setDefaultActionKey(const QString& key);
    RuleAction defaultAction() const { return RuleAction::fromStorageKey(defaultActionKey()); }

    // All profiles, in resolution order.
    const QList<AppRewriteRule>& rules() const { return rules_; }
    // Replaces the list without saving (bound views); rulesChanged follows.
    void setRules(QList<AppRewriteRule> rules);

    // Replaces the list with the stored one (the constructor calls it).
    void load();
    // Writes the list (and the stored elements that could not be read).
    void save();
    // Removes every profile for the same application and the same pattern
    // (both absent or equal strings; disabled ones too), appends the new one,
    // sorts by display name and saves.
    void add(const AppRewriteRule& rule);
    // Replaces the profile with that id, sorts and saves; nothing (and no
    // save) when none has it.
    void update(const AppRewriteRule& rule);
    // Flips `enabled` of the first profile with that id and saves; nothing
    // when none has it.
    void toggle(const QUuid& id);
    // Removes every profile with that id and saves ("delete").
    void deleteRule(const QUuid& id);

    // None while profiles are off. Without an application, the default
    // action. Otherwise, among the enabled profiles of the application in
    // list order: with an address that has a host, the first whose site
    // pattern covers the host; then the first without a site pattern (a
    // blank pattern counts as none); else the default action.
    std::optional<Resolution> resolve(const std::optional<QString>& bundleID,
                                      const std::optional<QUrl>& url = std::nullopt) const;

    // The applications with windows now, each once, without this program:
    // (identifier, name), the name from the application's desktop entry
    // when it has one, in the window manager's order.
    static QList<std::pair<QString, QString>> runningApps();

    // What frees the local language model when profiles are switched off
    // (the program installs the local engine's unload; none: nothing).
    using LocalModelUnloader = std::function<void()>;
    static void setLocalModelUnloader(LocalModelUnloader unloader);

    // Elements of the stored array that could not be read, as stored.
    const QJsonArray& unreadableStoredRules() const { return unreadableElements_; }

signals:
    void enabledChanged(bool enabled);
    void rulesChanged();

private:
    void sortRules();
    void enabledDidChange(bool previous);

    bool isEnabled_ = false;
    QList<AppRewriteRule> rules_;
    QJsonArray unreadableElements_;
    // What the key held when it could not be read at all; moved aside by the
    // next save.
    std::optional<QString> unreadableStored_;
};
