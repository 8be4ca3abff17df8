/*
 * Keeps the profile list in memory, mirrors it to the user defaults and picks the action for a
 * dictation from it. Loading splits the stored data into readable profiles and leftovers; edits
 * change the list, announce it and then save, and saving writes the leftovers back too. List order
 * matters, because resolution takes the first match, so edits that can change a name sort again.
 * The default action has no copy in memory and is read from the defaults at each use, whereas the
 * switch is read once at construction and written through on change.
 */
#include "profiles/app_rules_engine.h"
#include "platform/settings_keys.h"

#include "core/console.h"
#include "core/l10n.h"
#include "platform/desktop_entries.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "profiles/browser_url_detector.h"
#include "profiles/json_decoding.h"

#include <QCollator>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

const QString AppRulesEngine::rulesStorageKey = QStringLiteral("appRewriteRules");
const QString AppRulesEngine::enabledKey = SettingsKeys::appRulesEngineEnabled;
const QString AppRulesEngine::defaultActionStorageKey = SettingsKeys::appRulesDefaultActionKey;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The text of a stored data value: the settings file keeps it as a string
// (bytes from elsewhere are taken as they are). None for any other type.
std::optional<QString> storedText(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) return value.toString();
    if (value.typeId() == QMetaType::QByteArray) return QString::fromUtf8(value.toByteArray());
    return std::nullopt;
}

// What a stored value of another type looked like, for keeping it aside.
QString rawText(const QVariant& value) {
    if (const auto text = storedText(value)) return *text;
    // Lists and maps are written as compact JSON because QVariant::toString() gives an empty
    // string for them; simple values such as numbers go through toString() below.
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isArray()) return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    if (json.isObject()) return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    return value.toString();
}

void printLine(const QString& line) { Console::printLine(line); }

// Holds the one unloader shared by all engines. It is empty until setLocalModelUnloader() is
// called, and the function-local static makes it exist on first use.
AppRulesEngine::LocalModelUnloader& localModelUnloader() {
    static AppRulesEngine::LocalModelUnloader unloader;
    return unloader;
}

}  // namespace

AppRulesEngine& AppRulesEngine::shared() {
    static AppRulesEngine* engine = new AppRulesEngine;  // lives as long as the process
    return *engine;
}

// Sets the field directly instead of calling setEnabled(), so starting up neither writes the
// setting back nor unloads a model.
AppRulesEngine::AppRulesEngine(QObject* parent) : QObject(parent) {
    isEnabled_ = defaults().boolForKey(enabledKey);
    load();
}

AppRulesEngine::~AppRulesEngine() = default;

// ---- The switch and the default action --------------------------------------

void AppRulesEngine::setEnabled(bool enabled) {
    // The old value is taken before the assignment because enabledDidChange() compares it with the
    // new one. The signal comes last, so its handlers already find the change stored.
    const bool previous = isEnabled_;
    isEnabled_ = enabled;
    enabledDidChange(previous);
    emit enabledChanged(enabled);
}

void AppRulesEngine::enabledDidChange(bool previous) {
    if (previous == isEnabled_) return;
    defaults().setBool(enabledKey, isEnabled_);
    if (isEnabled_) return;  // switching on never loads a model
    // The stored choice is the engine settings' current one: the settings
    // store writes every change and starts from the Gemma engine.
    const std::optional<RewriteEngineChoice> choice =
        rewriteEngineChoiceFromRawValue(defaults().value(SettingsKeys::selectedRewriteEngine));
    // A stored name that matches no engine counts as Gemma, which leans towards keeping the model.
    // With Gemma and only natural translation on, the model stays; with another engine it is
    // unloaded even if automatic rewriting is on.
    const bool gemma = choice.value_or(RewriteEngineChoice::mlxGemma4) == RewriteEngineChoice::mlxGemma4;
    const bool stillNeeded = defaults().value(SettingsKeys::autoRewriteEnabled) ||
                             defaults().value(SettingsKeys::autoNaturalizeTranslation);
    if (gemma && stillNeeded) return;
    if (const LocalModelUnloader& unload = localModelUnloader()) unload();
}

void AppRulesEngine::setLocalModelUnloader(LocalModelUnloader unloader) { localModelUnloader() = std::move(unloader); }

QString AppRulesEngine::defaultActionKey() const {
    return defaults().stringForKey(defaultActionStorageKey).value_or(QStringLiteral("proofread"));
}

// No signal is sent and no cached copy needs updating: the next resolve() that falls back to the
// default reads the new key.
void AppRulesEngine::setDefaultActionKey(const QString& key) { defaults().setString(defaultActionStorageKey, key); }

// ---- The list and its storage -----------------------------------------------

void AppRulesEngine::setRules(QList<AppRewriteRule> rules) {
    // The list is replaced before the signal, so handlers see the new one. load() goes through
    // here as well, which is why this must not save.
    rules_ = std::move(rules);
    emit rulesChanged();
}

void AppRulesEngine::load() {
    // Leftovers of an earlier load are dropped first; otherwise a second load would collect the
    // same elements twice and the next save would write them twice.
    unreadableElements_ = QJsonArray();
    unreadableStored_.reset();
    const UserDefaults& store = defaults();
    // A key that was never stored is an empty list and not a failure, so nothing is set aside.
    if (!store.hasStoredValue(rulesStorageKey)) {
        setRules({});
        return;
    }
    const QVariant stored = store.object(rulesStorageKey);
    QJsonArray array;
    QString failure;
    // Three things make the value unreadable as a whole: a type that is not text, text that is not
    // JSON, and JSON that is not an array, such as {"a":1}. A fault inside one array element is
    // handled further down.
    if (const std::optional<QString> text = storedText(stored)) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            failure = QStringLiteral("dataCorrupted at the top level: The given data was not valid JSON (%1 at byte %2).")
                          .arg(error.errorString())
                          .arg(error.offset);
        } else if (!document.isArray()) {
            failure = QStringLiteral("typeMismatch at the top level: Expected to decode an array but found another value instead.");
        } else {
            array = document.array();
        }
    } else {
        failure = QStringLiteral("typeMismatch at the top level: Expected to decode data but found another value instead.");
    }
    if (!failure.isEmpty()) {
        printLine(QStringLiteral("[AppRulesEngine] Failed to decode rules: ") + failure +
                  QStringLiteral(". Resetting; the stored value is kept aside at the next save."));
        // Only remembered here. The stored value stays under its key until save() has copied it
        // elsewhere, so loading alone changes nothing on disk.
        unreadableStored_ = rawText(stored);
        setRules({});
        return;
    }

    QList<AppRewriteRule> rules;
    for (int i = 0; i < array.size(); ++i) {
        // The try block sits inside the loop so that one bad element costs only itself. If the
        // second of three profiles lacks "enabled", the first and third load, the second is kept,
        // and the next save writes them in the order first, third, second.
        try {
            rules.append(AppRewriteRule::fromJson(array.at(i), json_decoding::join(QString(), i)));
        } catch (const JsonDecodingError& error) {
            printLine(QStringLiteral("[AppRulesEngine] Failed to decode rules: ") + error.errorDescription() +
                      QStringLiteral(". Keeping that profile as stored; the others load."));
            unreadableElements_.append(array.at(i));
        }
    }
    setRules(std::move(rules));
}

void AppRulesEngine::save() {
    UserDefaults& store = defaults();
    // Must run before the rules key is written below, since that write replaces the unreadable
    // value.
    if (unreadableStored_) {
        // Appended to what earlier saves kept there, never over it.
        const QString aside = rulesStorageKey + QStringLiteral(".unreadable");
        const QVariant existing = store.object(aside);
        QVariantList kept;
        // A list of strings can come back as either type. A single value found under the key
        // becomes the first entry of a new list, so it is kept as well.
        if (existing.typeId() == QMetaType::QVariantList || existing.typeId() == QMetaType::QStringList)
            kept = existing.toList();
        else if (existing.isValid())
            kept.append(rawText(existing));
        kept.append(*unreadableStored_);
        store.setValue(aside, kept);
        printLine(QStringLiteral("[AppRulesEngine] Unreadable stored rules kept under ") + aside);
        // Cleared once copied, or every later save would append the same text again.
        unreadableStored_.reset();
    }
    QJsonArray array;
    for (const AppRewriteRule& rule : rules_) array.append(rule.toJson());
    // These elements stay in memory after the save, so each later save writes them again. Leaving
    // this loop out would erase them from storage.
    for (const QJsonValue& kept : unreadableElements_) array.append(kept);
    store.setString(rulesStorageKey, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
}

void AppRulesEngine::sortRules() {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Stable, so names that differ only in case, such as "Firefox" and "firefox", keep their
    // relative order. That order decides which of two otherwise equal matches resolve() picks.
    std::stable_sort(rules_.begin(), rules_.end(), [&collator](const AppRewriteRule& a, const AppRewriteRule& b) {
        return collator.compare(a.displayName, b.displayName) < 0;
    });
}

void AppRulesEngine::add(const AppRewriteRule& rule) {
    // The id plays no part here: a copy of a profile with a changed pattern is added beside the
    // original, and both then carry the same id. Use update() to change a profile in place.
    rules_.removeIf([&rule](const AppRewriteRule& existing) {
        return existing.bundleID == rule.bundleID && existing.urlPattern == rule.urlPattern;
    });
    rules_.append(rule);
    sortRules();
    // Directly connected handlers run before save(), so they see the new list while the defaults
    // still hold the old one.
    emit rulesChanged();
    save();
}

// Unlike add(), this does not remove another profile with the same application and pattern. If an
// edit creates such a pair, the earlier enabled one in the sorted list wins.
void AppRulesEngine::update(const AppRewriteRule& rule) {
    const auto it = std::find_if(rules_.begin(), rules_.end(), [&rule](const AppRewriteRule& r) { return r.id == rule.id; });
    if (it == rules_.end()) return;
    *it = rule;
    sortRules();
    emit rulesChanged();
    save();
}

void AppRulesEngine::toggle(const QUuid& id) {
    const auto it = std::find_if(rules_.begin(), rules_.end(), [&id](const AppRewriteRule& r) { return r.id == id; });
    if (it == rules_.end()) return;
    // No sort is needed, as the order depends on the display name alone.
    it->enabled = !it->enabled;
    emit rulesChanged();
    save();
}

void AppRulesEngine::deleteRule(const QUuid& id) {
    // Announces and saves even when no profile had the id, unlike update() and toggle().
    rules_.removeIf([&id](const AppRewriteRule& r) { return r.id == id; });
    emit rulesChanged();
    save();
}

// ---- Resolution ----------------------------------------------------------------

std::optional<AppRulesEngine::Resolution> AppRulesEngine::resolve(const std::optional<QString>& bundleID,
                                                                  const std::optional<QUrl>& url) const {
    // None means that profiles are off. A Resolution without a matching rule means that they are
    // on and the default action applies, so callers have to tell the two apart.
    if (!isEnabled_) return std::nullopt;
    if (!bundleID) return Resolution{defaultAction(), std::nullopt};
    // The pointers refer into rules_, which does not change during this call; the Resolution takes
    // a copy of the chosen profile, so it stays valid after later edits.
    QList<const AppRewriteRule*> candidates;
    for (const AppRewriteRule& rule : rules_)
        if (rule.enabled && rule.bundleID == *bundleID) candidates.append(&rule);
    // Site profiles get a pass of their own before the general ones, so a matching site wins even
    // if a whole-application profile stands earlier in the list. An address without a host, such
    // as about:blank, skips this pass.
    if (url && !url->host().isEmpty()) {
        const QString host = url->host();
        for (const AppRewriteRule* rule : candidates)
            if (rule->hasSitePattern() && BrowserURLDetector::hostMatches(host, *rule->urlPattern))
                return Resolution{rule->action, *rule};
    }
    // A profile limited to sites is passed over here: without a matching host it must not apply to
    // the whole application.
    for (const AppRewriteRule* rule : candidates)
        if (!rule->hasSitePattern()) return Resolution{rule->action, *rule};
    return Resolution{defaultAction(), std::nullopt};
}

QList<std::pair<QString, QString>> AppRulesEngine::runningApps() {
    QList<std::pair<QString, QString>> result;
    QSet<QString> seen;
    const QString own = Workspace::ownBundleIdentifier();
    const QString language = L10n::currentLanguage();
    for (const RunningApplication& app : Workspace::runningApplications()) {
        // Windows without an identifier are left out because a profile could not be matched to
        // them.
        if (!app.bundleIdentifier || app.bundleIdentifier->isEmpty() || *app.bundleIdentifier == own) continue;
        const QString& id = *app.bundleIdentifier;
        // The source has one entry per window. An application with three windows is listed once,
        // at the place of its first.
        if (seen.contains(id)) continue;
        seen.insert(id);
        QString name = id;
        // The identifier is the fallback name. An entry with an empty localized name leaves it in
        // place; the window's own name is tried only when there is no desktop entry at all.
        if (const std::optional<DesktopEntry> entry = DesktopEntries::forApplication(id)) {
            const QString localized = entry->localizedName(language);
            if (!localized.isEmpty()) name = localized;
        } else if (app.localizedName && !app.localizedName->isEmpty()) {
            name = *app.localizedName;
        }
        result.append({id, name});
    }
    return result;
}
