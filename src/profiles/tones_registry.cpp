/*
 * Puts together the list of rewrite tones from the shipped ones, the stored edits of them and the
 * user's own, and writes the user's part back to the defaults. Loading fills the containers,
 * rebuild() derives the list from them, and an edit changes its container first, then saves, then
 * rebuilds if the list is affected. Whatever a load cannot decode travels in the unreadable
 * members to the next save, which writes it back in place or moves it to a backup key.
 */
#include "profiles/tones_registry.h"

#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QJsonDocument>
#include <QVariant>

const QString TonesRegistry::builtInOverridesKey = QStringLiteral("tonesBuiltInOverrides");
const QString TonesRegistry::customsKey = QStringLiteral("tonesCustom");
const QString TonesRegistry::hiddenInBarKey = QStringLiteral("tonesHiddenInBar");

namespace {

const SystemLogger& logger() {
    static const SystemLogger log(QStringLiteral("TonesRegistry"));
    return log;
}

// A value as JSON text: objects and arrays as documents, scalars as they
// would stand inside one.
QString jsonText(const QJsonValue& value) {
    if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // QJsonDocument takes only an object or an array as its root, so a scalar is wrapped in an
    // array and the two brackets are cut off again: ["abc"] has 7 characters, and the 5 from index
    // 1 are the quoted "abc".
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// The text of a stored data value: the settings file keeps it as a string
// (bytes from elsewhere are taken as they are). None for any other type.
std::optional<QByteArray> storedBytes(const QVariant& value) {
    // The exact type is compared because QVariant would also convert numbers and other scalars to
    // a string, and those must count as unreadable here.
    if (value.typeId() == QMetaType::QString) return value.toString().toUtf8();
    if (value.typeId() == QMetaType::QByteArray) return value.toByteArray();
    return std::nullopt;
}

// What a stored value looked like, for keeping it aside.
QString rawText(const QVariant& value) {
    // Text is passed on without being parsed, so broken JSON survives as it was. Another type
    // becomes JSON text, a list of 1 and 2 for instance "[1,2]".
    if (const auto bytes = storedBytes(value)) return QString::fromUtf8(*bytes);
    return jsonText(QJsonValue::fromVariant(value));
}

void storeJson(const QString& key, const QJsonDocument& document) {
    UserDefaults::standard().setString(key, QString::fromUtf8(document.toJson(QJsonDocument::Compact)));
}

}  // namespace

TonesRegistry& TonesRegistry::shared() {
    static TonesRegistry* registry = new TonesRegistry;  // lives as long as the process
    return *registry;
}

// The signals that load() emits here reach nobody, as no one can have connected yet; whoever
// creates a registry reads its state directly.
TonesRegistry::TonesRegistry(QObject* parent) : QObject(parent) { load(); }

TonesRegistry::~TonesRegistry() = default;

// ---- Queries ------------------------------------------------------------------

std::optional<RewriteTone> TonesRegistry::tone(const QString& id) const {
    // rebuild() puts the built-in section ahead of the user's tones, so if a user tone shares a
    // shipped id, the first match is the one from the built-in section.
    for (const RewriteTone& t : tones_) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

RewriteTone TonesRegistry::defaultTone() const {
    // Goes by the flag and not by position: an edit read from storage brings its own flag along.
    for (const RewriteTone& t : tones_) {
        if (t.isBuiltIn) return t;
    }
    return RewriteTone::builtIns(QLocale()).first();
}

QList<RewriteTone> TonesRegistry::barTones() const {
    QList<RewriteTone> offered;
    // Filtered at each call from the current set, in the order of tones_. A hidden id that belongs
    // to no tone has no effect.
    for (const RewriteTone& t : tones_) {
        if (!hiddenBarToneIds_.contains(t.id)) offered.append(t);
    }
    return offered;
}

// ---- Edits --------------------------------------------------------------------

void TonesRegistry::saveOverride(const RewriteTone& tone) {
    if (!tone.isBuiltIn) return;
    // The flag alone is not enough: rebuild() looks edits up by shipped id, so an edit under any
    // other id would be stored but not applied.
    if (!RewriteTone::builtIn(tone.id, QLocale())) return;
    // The container comes first because save() and rebuild() both work from it. With rebuild()
    // last, a slot on tonesChanged finds the edit already handed to the defaults.
    builtInOverrides_.insert(tone.id, tone);
    save();
    rebuild();
}

void TonesRegistry::resetOverride(const QString& id) {
    if (!RewriteTone::builtIn(id, QLocale())) return;
    builtInOverrides_.remove(id);
    save();
    rebuild();
}

void TonesRegistry::updateCustom(const RewriteTone& tone) {
    if (tone.isBuiltIn) return;
    for (RewriteTone& custom : customs_) {
        if (custom.id == tone.id) {
            // Assigned through the reference, so the tone keeps its place in the list. Only the
            // first tone with this id is replaced.
            custom = tone;
            save();
            rebuild();
            return;
        }
    }
}

void TonesRegistry::deleteCustom(const QString& id) {
    if (id.startsWith(QLatin1String("__"))) return;
    // Takes out every tone with this id, duplicates included. When none matched, the method ends
    // without a write or a signal.
    const qsizetype removed = customs_.removeIf([&id](const RewriteTone& t) { return t.id == id; });
    if (removed == 0) return;
    QSet<QString> hidden = hiddenBarToneIds_;
    hidden.remove(id);
    // This signal goes out even if the id was not hidden, and before the rebuild: a slot on it
    // still finds the deleted tone in tones(). The tonesChanged that follows brings the shorter
    // list.
    setHiddenIds(std::move(hidden));
    save();
    rebuild();
}

void TonesRegistry::setHidden(bool hidden, const QString& id) {
    QSet<QString> ids = hiddenBarToneIds_;
    if (hidden) {
        ids.insert(id);
    } else {
        ids.remove(id);
    }
    // No rebuild is needed, since tones_ does not depend on the hidden set and barTones() filters
    // when asked. The signal and the save also happen when the id was already in the wanted state.
    setHiddenIds(std::move(ids));
    save();
}

// Writes nothing and emits nothing. Until the caller runs save() and rebuild(), the defaults and
// tones() still show the former list.
void TonesRegistry::setCustoms(QList<RewriteTone> customs) { customs_ = std::move(customs); }

void TonesRegistry::setHiddenIds(QSet<QString> ids) {
    // The one place that assigns the set, which is how each change gets its signal. The assignment
    // comes first so that slots read the new set.
    hiddenBarToneIds_ = std::move(ids);
    emit hiddenBarToneIdsChanged();
}

// ---- Loading ------------------------------------------------------------------

void TonesRegistry::load() {
    // Each loader gives up on its own key alone, so one bad value does not stop the others. The
    // rebuild comes last because it needs both the edits and the user's tones.
    loadOverrides();
    loadCustoms();
    loadHidden();
    rebuild();
}

void TonesRegistry::loadOverrides() {
    const QVariant stored = UserDefaults::standard().object(builtInOverridesKey);
    // An absent key changes nothing: a repeated load() keeps the edits held in memory rather than
    // clearing them.
    if (!stored.isValid()) return;
    const std::optional<QByteArray> bytes = storedBytes(stored);
    // A value of another type and text that does not parse both give a null document, so they end
    // in the same branch below as JSON of the wrong shape.
    const QJsonDocument document = bytes ? QJsonDocument::fromJson(*bytes) : QJsonDocument();
    if (!document.isObject()) {
        // Keyed by the defaults key, so several loads before a save hold on to one raw value, the
        // latest.
        unreadableValues_.insert(builtInOverridesKey, rawText(stored));
        logger().error(QStringLiteral("\"%1\" is not a JSON object of tones; the edits of built-in tones stay as they "
                                      "were, and the stored value is kept aside at the next save")
                           .arg(builtInOverridesKey));
        return;
    }
    // A value that reads well cancels an earlier finding; otherwise the next save would set aside
    // text that is no longer stored.
    unreadableValues_.remove(builtInOverridesKey);
    QMap<QString, RewriteTone> overrides;
    QJsonObject unreadable;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (const std::optional<RewriteTone> tone = RewriteTone::fromJson(it.value())) {
            // Filed under the member name, not under the id inside the tone; the member name is
            // what rebuild() and isOverridden() look for.
            overrides.insert(it.key(), *tone);
        } else {
            unreadable.insert(it.key(), it.value());
            logger().error(QStringLiteral("the edit of the built-in tone \"%1\" in \"%2\" cannot be read; it is kept "
                                          "as it is stored")
                               .arg(it.key(), builtInOverridesKey));
        }
    }
    builtInOverrides_ = std::move(overrides);
    unreadableOverrides_ = std::move(unreadable);
}

void TonesRegistry::loadCustoms() {
    const QVariant stored = UserDefaults::standard().object(customsKey);
    if (!stored.isValid()) return;
    const std::optional<QByteArray> bytes = storedBytes(stored);
    const QJsonDocument document = bytes ? QJsonDocument::fromJson(*bytes) : QJsonDocument();
    if (!document.isArray()) {
        unreadableValues_.insert(customsKey, rawText(stored));
        logger().error(QStringLiteral("\"%1\" is not a JSON array of tones; your own tones stay as they were, and the "
                                      "stored value is kept aside at the next save")
                           .arg(customsKey));
        return;
    }
    unreadableValues_.remove(customsKey);
    QList<RewriteTone> customs;
    QJsonArray unreadable;
    const QJsonArray array = document.array();
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (const std::optional<RewriteTone> tone = RewriteTone::fromJson(array.at(i))) {
            customs.append(*tone);
        } else {
            unreadable.append(array.at(i));
            logger().error(
                QStringLiteral("tone %1 of \"%2\" cannot be read; it is kept as it is stored").arg(i).arg(customsKey));
        }
    }
    customs_ = std::move(customs);
    unreadableCustoms_ = std::move(unreadable);
}

void TonesRegistry::loadHidden() {
    const QVariant stored = UserDefaults::standard().object(hiddenInBarKey);
    if (!stored.isValid()) return;
    // Strings and byte arrays are excluded by type, whatever conversions QVariant offers, so plain
    // text under this key counts as unreadable.
    bool readable = stored.canConvert<QVariantList>() && stored.typeId() != QMetaType::QString &&
                    stored.typeId() != QMetaType::QByteArray;
    QSet<QString> ids;
    if (readable) {
        for (const QVariant& element : stored.toList()) {
            // Stricter than the other two loaders: a single element that is not a string rejects
            // the whole list. With "a" followed by the number 3, the "a" already collected is
            // dropped and the current set stays.
            if (element.typeId() != QMetaType::QString) {
                readable = false;
                break;
            }
            ids.insert(element.toString());
        }
    }
    if (!readable) {
        unreadableValues_.insert(hiddenInBarKey, rawText(stored));
        logger().error(QStringLiteral("\"%1\" is not a list of tone ids; the hidden tones stay as they were, and the "
                                      "stored value is kept aside at the next save")
                           .arg(hiddenInBarKey));
        return;
    }
    unreadableValues_.remove(hiddenInBarKey);
    setHiddenIds(std::move(ids));
}

// ---- Saving -------------------------------------------------------------------

void TonesRegistry::keepUnreadable(const QString& key, const QString& raw) const {
    UserDefaults& defaults = UserDefaults::standard();
    const QString backupKey = key + QStringLiteral(".unreadable");
    const QVariant existing = defaults.object(backupKey);
    QVariantList kept;
    // QVariant can hold a list of strings as either type, so both are recognised as an earlier
    // backup to append to. Any other value found there becomes the first element instead of being
    // overwritten.
    if (existing.typeId() == QMetaType::QVariantList || existing.typeId() == QMetaType::QStringList) {
        kept = existing.toList();
    } else if (existing.isValid()) {
        kept.append(rawText(existing));
    }
    kept.append(raw);
    defaults.setValue(backupKey, kept);
    logger().info(QStringLiteral("unreadable tone data of \"%1\" kept under \"%2\"").arg(key, backupKey));
}

void TonesRegistry::save() {
    // Whole values the last load could not read go aside before their key is
    // written anew.
    for (auto it = unreadableValues_.cbegin(); it != unreadableValues_.cend(); ++it) keepUnreadable(it.key(), it.value());
    // Without this, every later save would append the same values to the backups again.
    unreadableValues_.clear();

    QJsonObject overrides;
    QJsonObject stillUnreadable;
    // An unreadable entry goes back under its own name as long as no edit for that id exists. If
    // "email" has been edited since, the old entry is set aside as an object with the single
    // member "email".
    for (auto it = unreadableOverrides_.begin(); it != unreadableOverrides_.end(); ++it) {
        if (builtInOverrides_.contains(it.key())) {
            // A new edit of that tone takes its place; the old bytes go aside.
            keepUnreadable(builtInOverridesKey, QStringLiteral("{\"%1\":%2}").arg(it.key(), jsonText(it.value())));
        } else {
            overrides.insert(it.key(), it.value());
            stillUnreadable.insert(it.key(), it.value());
        }
    }
    // Keeps just the entries that were written back, so one set aside now is not set aside a
    // second time by the next save.
    unreadableOverrides_ = stillUnreadable;
    for (auto it = builtInOverrides_.cbegin(); it != builtInOverrides_.cend(); ++it)
        overrides.insert(it.key(), it.value().toJson());
    // Written even when there are no edits, as "{}". A later load reads that as an empty set,
    // whereas a missing key would leave its containers untouched.
    storeJson(builtInOverridesKey, QJsonDocument(overrides));

    QJsonArray customs;
    for (const RewriteTone& tone : customs_) customs.append(tone.toJson());
    // Unreadable entries follow the readable ones, so their position can change: a stored list of
    // A, an unreadable entry and B comes back as A, B and that entry.
    for (const QJsonValue& entry : unreadableCustoms_) customs.append(entry);
    storeJson(customsKey, QJsonDocument(customs));

    QStringList hidden(hiddenBarToneIds_.cbegin(), hiddenBarToneIds_.cend());
    // A QSet has no defined order; sorting makes equal sets give equal stored lists.
    hidden.sort();
    UserDefaults::standard().setValue(hiddenInBarKey, hidden);
}

void TonesRegistry::rebuild() {
    QList<RewriteTone> tones;
    for (const RewriteTone& shipped : RewriteTone::builtIns(QLocale())) {
        // Walking the shipped tones fixes the order and the set of ids: an edit whose id this
        // locale's table lacks is not shown, yet stays in builtInOverrides_ and is saved again.
        const auto it = builtInOverrides_.constFind(shipped.id);
        if (it == builtInOverrides_.cend()) {
            tones.append(shipped);
            continue;
        }
        RewriteTone edited = it.value();
        // An edit without a summary borrows the shipped one of the current locale. Only this copy
        // is filled in, so the stored edit keeps its empty summary and follows a later change of
        // language.
        if (edited.summary.isEmpty()) edited.summary = shipped.summary;
        tones.append(edited);
    }
    tones.append(customs_);
    // Replaced in one step once complete, so a slot on tonesChanged does not meet a half-built
    // list.
    tones_ = std::move(tones);
    emit tonesChanged();
}
