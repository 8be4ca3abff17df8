#pragma once

#include <QHashFunctions>
#include <QJsonValue>
#include <QString>

#include <optional>

// What a dictation's text goes through after transcription: left alone,
// proofread, rewritten in a tone (by tone id) or translated (into a language
// code). The action of a profile, of the default action and of a dictation
// after its overrides.
//
// Two forms are stored. The string form ("skip", "proofread",
// "rewrite:<tone id>", "translate:<language>") is kept by the default-action
// setting, pickers and log lines; parsing it never fails. The JSON form, one
// object with exactly one member named after the case
// ({"rewrite":{"toneId":"email"}}), lives inside stored profiles.
//
// A plain value: any thread. displayName() reads the tone registry and the
// string tables, so it belongs on the main thread.
class RuleAction {
public:
    // In declaration order; the position takes part in hashing.
    enum class Kind { skip, proofread, rewrite, translate };

    static RuleAction skip() { return RuleAction(Kind::skip); }
    static RuleAction proofread() { return RuleAction(Kind::proofread); }
    static RuleAction rewrite(const QString& toneId) { return RuleAction(Kind::rewrite, toneId); }
    static RuleAction translate(const QString& language) { return RuleAction(Kind::translate, language); }

    // Parses the string form; never fails. Exactly "skip" and "proofread";
    // "rewrite:" or "translate:" followed by at least one character, the rest
    // taken verbatim (it may hold ':' or spaces); anything else, including the
    // empty string and "rewrite:" alone, is proofread. Case-sensitive; nothing
    // is trimmed.
    static RuleAction fromStorageKey(const QString& key);

    Kind kind() const { return kind_; }
    // The tone id of rewrite; empty for the other cases.
    QString toneId() const { return kind_ == Kind::rewrite ? payload_ : QString(); }
    // The language code of translate; empty for the other cases.
    QString toLang() const { return kind_ == Kind::translate ? payload_ : QString(); }
    // The payload of rewrite and translate, empty otherwise.
    const QString& payload() const { return payload_; }

    // "skip", "proofread", "rewrite:" + tone id, "translate:" + language code.
    QString storageKey() const;

    // The text shown for the action: "rule_action.display.skip" or
    // ".proofread"; for rewrite ".rewrite_prefix", " · " and the tone's name
    // (the tone id when the registry has no such tone); for translate
    // ".translate_prefix", " · " and the language's name in the current
    // language (the code in upper case when it has none). Main thread.
    QString displayName() const;

    // {"skip":{}}, {"proofread":{}}, {"rewrite":{"toneId":t}}, {"translate":{"toLang":l}}.
    QJsonValue toJson() const;
    // Reads that form; throws JsonDecodingError. Keys that name no case are
    // ignored; exactly one case key must remain ("Invalid number of keys
    // found, expected one." otherwise); its value must be an object, holding
    // the string "toneId" or "toLang" for rewrite and translate (other inner
    // keys are ignored; the content of skip's and proofread's is).
    static RuleAction fromJson(const QJsonValue& value, const QString& codingPath = QString());

    bool operator==(const RuleAction& other) const = default;

private:
    explicit RuleAction(Kind kind, QString payload = {}) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    QString payload_;
};

// The case's position, then the payload.
size_t qHash(const RuleAction& action, size_t seed = 0);

// The name of a language code in the program's current language ("French"
// for "fr" in English, "français" in French); none when no name is known.
std::optional<QString> languageDisplayName(const QString& code);
