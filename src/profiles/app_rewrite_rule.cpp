/*
 * Turns one profile into a JSON object and back, and answers small questions about it that list
 * views, rule matching and hashed containers ask. Reading is strict: the first missing, mistyped
 * or unknown value throws with the path to it, so a caller never gets a half-filled profile. Blank
 * labels and patterns are stored as they are and only treated as absent when asked about, through
 * one shared trimming helper. A field added to the struct has to be added to the writer, the
 * reader and the hash here, while equality follows by itself.
 */
#include "profiles/app_rewrite_rule.h"

#include "profiles/json_decoding.h"

#include <QJsonObject>

// Moves two indexes inwards and copies what lies between. For a space, a tab, "ab" and a space,
// begin stops at 2 and end at 4, which leaves "ab". In an all-blank text begin reaches end, the
// second loop does not run and the result is empty. QString::trimmed() would also take line
// breaks, which count as content here.
QString profiles::trimmedSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin))) ++begin;
    while (end > begin && blank(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

QString AppRewriteRule::displayTitle() const {
    if (label && !profiles::trimmedSpacesAndTabs(*label).isEmpty()) return *label;
    return displayName;
}

bool AppRewriteRule::hasSitePattern() const { return urlPattern && !profiles::trimmedSpacesAndTabs(*urlPattern).isEmpty(); }

QJsonValue AppRewriteRule::toJson() const {
    QJsonObject object;
    // fromJson() accepts exactly this form without braces; with them the text would have 38
    // characters and be refused.
    object.insert(QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper());
    object.insert(QStringLiteral("bundleID"), bundleID);
    object.insert(QStringLiteral("displayName"), displayName);
    // Tests presence, not content: an empty label is written and read back as an empty label, so a
    // round trip keeps the profile equal to itself.
    if (label) object.insert(QStringLiteral("label"), *label);
    if (urlPattern) object.insert(QStringLiteral("urlPattern"), *urlPattern);
    object.insert(QStringLiteral("action"), action.toJson());
    if (engineOverride) object.insert(QStringLiteral("engineOverride"), rawValue(*engineOverride));
    if (mlxModelOverride) object.insert(QStringLiteral("mlxModelOverride"), *mlxModelOverride);
    if (transcriptionEngineOverride)
        object.insert(QStringLiteral("transcriptionEngineOverride"), rawValue(*transcriptionEngineOverride));
    if (transcriptionModelOverride) object.insert(QStringLiteral("transcriptionModelOverride"), *transcriptionModelOverride);
    object.insert(QStringLiteral("enabled"), enabled);
    return object;
}

AppRewriteRule AppRewriteRule::fromJson(const QJsonValue& value, const QString& codingPath) {
    using namespace json_decoding;
    const QJsonObject object = json_decoding::object(value, codingPath, QStringLiteral("AppRewriteRule"));
    AppRewriteRule rule;
    const QString idText = requiredString(object, QStringLiteral("id"), codingPath);
    rule.id = QUuid::fromString(idText);
    // QUuid gives a null value for text it cannot parse, but it also parses the form in braces.
    // The length check leaves the plain 36-character form as the one accepted; upper and lower
    // case both pass.
    if (rule.id.isNull() || idText.size() != 36) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, join(codingPath, QStringLiteral("id")),
                                QStringLiteral("Attempted to decode UUID from invalid UUID string."));
    }
    rule.bundleID = requiredString(object, QStringLiteral("bundleID"), codingPath);
    rule.displayName = requiredString(object, QStringLiteral("displayName"), codingPath);
    rule.label = optionalString(object, QStringLiteral("label"), codingPath);
    rule.urlPattern = optionalString(object, QStringLiteral("urlPattern"), codingPath);
    // Checked here because value() returns an undefined value for a missing key. This way the
    // error says that the key is missing and carries the path of the profile itself; a wrong value
    // under the key is reported by RuleAction with the path of "action".
    if (!object.contains(QStringLiteral("action"))) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, codingPath,
                                QStringLiteral("No value associated with key \"action\"."));
    }
    rule.action = RuleAction::fromJson(object.value(QStringLiteral("action")), join(codingPath, QStringLiteral("action")));

    if (const auto engine = optionalString(object, QStringLiteral("engineOverride"), codingPath)) {
        rule.engineOverride = rewriteEngineChoiceFromRawValue(*engine);
        // The lookup gives none for an unknown name, which in the field would mean "use the global
        // engine". Throwing keeps a misspelt or unknown engine from silently becoming no override.
        if (!rule.engineOverride) {
            throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted,
                                    join(codingPath, QStringLiteral("engineOverride")),
                                    QStringLiteral("Cannot initialize RewriteEngineChoice from invalid String value %1")
                                        .arg(*engine));
        }
    }
    rule.mlxModelOverride = optionalString(object, QStringLiteral("mlxModelOverride"), codingPath);
    if (const auto engine = optionalString(object, QStringLiteral("transcriptionEngineOverride"), codingPath)) {
        rule.transcriptionEngineOverride = engineTypeFromRawValue(*engine);
        // The same distinction as for the rewrite engine: an absent string leaves the field empty,
        // an unknown one fails the whole profile.
        if (!rule.transcriptionEngineOverride) {
            throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted,
                                    join(codingPath, QStringLiteral("transcriptionEngineOverride")),
                                    QStringLiteral("Cannot initialize EngineType from invalid String value %1").arg(*engine));
        }
    }
    rule.transcriptionModelOverride = optionalString(object, QStringLiteral("transcriptionModelOverride"), codingPath);
    rule.enabled = requiredBool(object, QStringLiteral("enabled"), codingPath);
    return rule;
}

namespace {

// Maps an absent enumeration to an empty string, so that both kinds of engine can go into the hash
// as text.
template <typename T, typename Raw>
QString optionalRaw(const std::optional<T>& value, Raw raw) {
    return value ? raw(*value) : QString();
}

}  // namespace

// Hashes the fields that operator== compares, so equal profiles get equal hashes.
size_t qHash(const AppRewriteRule& rule, size_t seed) {
    // The prefix keeps an absent text apart from a present but empty one: they hash as "" and "1",
    // as operator== also tells them apart.
    const auto text = [](const std::optional<QString>& value) { return value ? QStringLiteral("1") + *value : QString(); };
    const auto engine = [](RewriteEngineChoice c) { return rawValue(c); };
    const auto type = [](EngineType t) { return rawValue(t); };
    return qHashMulti(seed, rule.id, rule.bundleID, rule.displayName, text(rule.label), text(rule.urlPattern),
                      rule.action, optionalRaw(rule.engineOverride, engine), text(rule.mlxModelOverride),
                      optionalRaw(rule.transcriptionEngineOverride, type), text(rule.transcriptionModelOverride),
                      rule.enabled);
}
