#include "profiles/app_rules_engine.h"

#include "platform/user_defaults.h"

namespace {

const QString kEnabledKey = QStringLiteral("appRulesEngineEnabled");
const QString kDefaultActionKey = QStringLiteral("appRulesDefaultActionKey");

}  // namespace

RuleAction RuleAction::fromStorageKey(const QString& key) {
    if (key == QLatin1String("skip")) return skip();
    if (key == QLatin1String("proofread")) return proofread();
    if (key.startsWith(QLatin1String("rewrite:")) && key.size() > 8) return rewrite(key.mid(8));
    if (key.startsWith(QLatin1String("translate:")) && key.size() > 10) return translate(key.mid(10));
    return proofread();
}

QString RuleAction::storageKey() const {
    switch (kind_) {
    case Kind::rewrite: return QStringLiteral("rewrite:") + argument_;
    case Kind::translate: return QStringLiteral("translate:") + argument_;
    case Kind::skip: return QStringLiteral("skip");
    case Kind::proofread: return QStringLiteral("proofread");
    }
    return QStringLiteral("proofread");
}

QString AppRewriteRule::displayTitle() const {
    if (label && !label->trimmed().isEmpty()) return *label;
    return displayName;
}

AppRulesEngine& AppRulesEngine::shared() {
    static AppRulesEngine* engine = new AppRulesEngine;
    return *engine;
}

bool AppRulesEngine::isEnabled() const { return UserDefaults::standard().boolForKey(kEnabledKey); }

void AppRulesEngine::setEnabled(bool enabled) {
    if (isEnabled() == enabled) return;
    UserDefaults::standard().setBool(kEnabledKey, enabled);
    emit enabledChanged(enabled);
}

void AppRulesEngine::setRules(QList<AppRewriteRule> rules) {
    rules_ = std::move(rules);
    emit rulesChanged();
}

RuleAction AppRulesEngine::defaultAction() const {
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(kDefaultActionKey);
    return RuleAction::fromStorageKey(stored.value_or(QStringLiteral("proofread")));
}

bool AppRulesEngine::hostMatches(const QString& host, const QString& pattern) {
    QString p = pattern.trimmed().toLower();
    const QString h = host.toLower();
    if (p.startsWith(QLatin1String("*."))) p = p.mid(2);
    if (p.isEmpty() || h.isEmpty()) return false;
    return h == p || h.endsWith(QLatin1Char('.') + p);
}

std::optional<AppRulesEngine::Resolution> AppRulesEngine::resolve(const std::optional<QString>& bundleID,
                                                                  const std::optional<QUrl>& url) const {
    if (!isEnabled()) return std::nullopt;
    if (!bundleID) return Resolution{defaultAction(), std::nullopt};
    if (url) {
        const QString host = url->host();
        for (const AppRewriteRule& rule : rules_) {
            if (!rule.enabled || rule.bundleID != *bundleID) continue;
            if (rule.urlPattern && !rule.urlPattern->isEmpty() && hostMatches(host, *rule.urlPattern))
                return Resolution{rule.action, rule};
        }
    }
    for (const AppRewriteRule& rule : rules_) {
        if (!rule.enabled || rule.bundleID != *bundleID) continue;
        if (!rule.urlPattern || rule.urlPattern->isEmpty()) return Resolution{rule.action, rule};
    }
    return Resolution{defaultAction(), std::nullopt};
}
