#pragma once

#include "profiles/rewrite_tone.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

// The one place that knows which rewrite tones exist: the shipped tones of
// the user's language (the locale read at each rebuild) with the user's edits
// of them applied, then the tones the user made, and the ids hidden from the
// recording indicator's tone menu. Everything the user changed lives in the
// user defaults:
//   "tonesBuiltInOverrides"  JSON object (as text): built-in id -> tone
//   "tonesCustom"            JSON array (as text) of the user's tones
//   "tonesHiddenInBar"       array of ids
// Overrides are keyed by id alone, so an edit made under one language
// replaces the shipped tone of that id in the other as well.
//
// Stored data that cannot be read never costs the user anything else: one
// entry that does not decode leaves the others loaded, and is written back
// as it was at the next save; a stored value that cannot be read at all (not
// JSON, not the expected shape) keeps its bytes, which the next save moves to
// "<key>.unreadable" (a list, appended to) before it writes the key anew.
// Each such finding is logged once per load.
//
// Main thread only; `tonesChanged` follows every rebuild (also when nothing
// changed), `hiddenBarToneIdsChanged` every change of the hidden set.
class TonesRegistry : public QObject {
    Q_OBJECT
public:
    static const QString builtInOverridesKey;  // "tonesBuiltInOverrides"
    static const QString customsKey;           // "tonesCustom"
    static const QString hiddenInBarKey;       // "tonesHiddenInBar"

    // The program's one registry, loaded on first use.
    static TonesRegistry& shared();
    // A registry over the standard user defaults, loaded at once.
    explicit TonesRegistry(QObject* parent = nullptr);
    ~TonesRegistry() override;

    // ---- Queries ------------------------------------------------------------
    const QList<RewriteTone>& tones() const { return tones_; }
    const QSet<QString>& hiddenBarToneIds() const { return hiddenBarToneIds_; }
    // The first tone of `tones` with that id (hidden ones too), else none.
    std::optional<RewriteTone> tone(const QString& id) const;
    // The first built-in of `tones` (normally "professional", maybe edited);
    // without one, the first shipped tone of the current locale.
    RewriteTone defaultTone() const;
    // The tones the indicator's menu offers: `tones` without the hidden ids.
    QList<RewriteTone> barTones() const;
    bool isOverridden(const QString& id) const { return builtInOverrides_.contains(id); }
    const QMap<QString, RewriteTone>& builtInOverrides() const { return builtInOverrides_; }
    const QList<RewriteTone>& customs() const { return customs_; }

    // ---- Edits --------------------------------------------------------------
    // Stores a built-in tone's edited version (a tone flagged built-in whose
    // id is a shipped id), then saves and rebuilds; anything else is ignored.
    void saveOverride(const RewriteTone& tone);
    // Drops the edit of a shipped id (saving and rebuilding even when there
    // was none); ignored for an id that is not shipped.
    void resetOverride(const QString& id);
    // Replaces the user's tone of the same id in place, then saves and
    // rebuilds; ignored for a built-in tone or an unknown id.
    void updateCustom(const RewriteTone& tone);
    // Removes the user's tones of that id and the id from the hidden set,
    // then saves and rebuilds; ignored for placeholder ids ("__...") and for
    // ids no user tone has.
    void deleteCustom(const QString& id);
    // Hides the id from the indicator's menu (or shows it again) and saves;
    // `tones` is left as it is.
    void setHidden(bool hidden, const QString& id);
    // The user's tones as the tone editor leaves them (a new one appended);
    // the editor then saves and rebuilds.
    void setCustoms(QList<RewriteTone> customs);

    // ---- Housekeeping ---------------------------------------------------------
    // Reads the three keys (a key that cannot be read leaves its value as it
    // was), then rebuilds.
    void load();
    // Writes the three keys.
    void save();
    // Recomputes `tones` from the current locale's shipped tones, the
    // overrides and the user's tones.
    void rebuild();

signals:
    void tonesChanged();
    void hiddenBarToneIdsChanged();

private:
    void loadOverrides();
    void loadCustoms();
    void loadHidden();
    // Appends `raw` to "<key>.unreadable" in the user defaults.
    void keepUnreadable(const QString& key, const QString& raw) const;
    void setHiddenIds(QSet<QString> ids);

    QList<RewriteTone> tones_;
    QSet<QString> hiddenBarToneIds_;
    QMap<QString, RewriteTone> builtInOverrides_;
    QList<RewriteTone> customs_;

    // What the last load could not read, kept until it is written back or
    // moved aside: whole stored values (by key) and single entries.
    QMap<QString, QString> unreadableValues_;
    QJsonObject unreadableOverrides_;
    QJsonArray unreadableCustoms_;
};
