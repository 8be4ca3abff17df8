#pragma once

#include "base/engine_types.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

// The action a profile selects for the dictations into its application.
class RuleAction {
public:
    enum class Kind { rewrite, translate, skip, proofread };

    static RuleAction rewrite(const QString& toneId) { return RuleAction(Kind::rewrite, toneId); }
    static RuleAction translate(const QString& language) { return RuleAction(Kind::translate, language); }
    static RuleAction skip() { return RuleAction(Kind::skip); }
    static RuleAction proofread() { return RuleAction(Kind::proofread); }
    // Parses the stored form; never fails: "skip", "proofread",
    // "rewrite:<tone id>", "translate:<language>"; anything else (also
    // "rewrite:" or "translate:" with nothing after) is proofread.
    static RuleAction fromStorageKey(const QString& key);

    Kind kind() const { return kind_; }
    // The tone id of rewrite, the language code of translate; empty otherwise.
    const QString& argument() const { return argument_; }
    // "rewrite:" + tone id, "translate:" + language, "skip" or "proofread".
    QString storageKey() const;

    bool operator==(const RuleAction&) const = default;

private:
    explicit RuleAction(Kind kind, QString argument = {}) : kind_(kind), argument_(std::move(argument)) {}
    Kind kind_;
    QString argument_;
};

// One per-application profile.
struct AppRewriteRule {
    QUuid id;
    QString bundleID;
    QString displayName;
    // The name the user gave the profile; none or blank: `displayName`.
    std::optional<QString> label;
    std::optional<QString> urlPattern;
    bool enabled = true;
    RuleAction action = RuleAction::proofread();
    std::optional<RewriteEngineChoice> engineOverride;
    std::optional<QString> mlxModelOverride;
    std::optional<EngineType> transcriptionEngineOverride;
    std::optional<QString> transcriptionModelOverride;

    // The label when it is set and not blank, else the application's name.
    QString displayTitle() const;

    bool operator==(const AppRewriteRule&) const = default;
};

// The profiles and the choice among them. The master switch is the user
// default "appRulesEngineEnabled" (off when absent); the default action is
// "appRulesDefaultActionKey" ("proofread" when absent), read at each use.
// Main thread.
class AppRulesEngine : public QObject {
    Q_OBJECT
public:
    struct Resolution {
        RuleAction action;
        std::optional<AppRewriteRule> matchingRule;
    };

    static AppRulesEngine& shared();

    bool isEnabled() const;
    void setEnabled(bool enabled);
    const QList<AppRewriteRule>& rules() const { return rules_; }
    void setRules(QList<AppRewriteRule> rules);

    RuleAction defaultAction() const;
    // None when the engine is switched off. Without a bundle identifier the
    // default action; otherwise, among the enabled rules of that application
    // in list order, the first whose non-empty address pattern matches the
    // address's host, then the first without a pattern; else the default.
    std::optional<Resolution> resolve(const std::optional<QString>& bundleID,
                                      const std::optional<QUrl>& url = std::nullopt) const;

    // Whether a host matches a pattern: the same host, a subdomain of it, or
    // a "*." wildcard; compared without letter case.
    static bool hostMatches(const QString& host, const QString& pattern);

signals:
    void rulesChanged();
    void enabledChanged(bool enabled);

private:
    QList<AppRewriteRule> rules_;
};
