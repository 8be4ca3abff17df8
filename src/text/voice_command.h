#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The kind of a voice command, stored in the command files by its string value.
enum class VoiceCommandCategory { paragraphBreak, lineBreak, emoji, punctuation, word };

namespace VoiceCommandCategories {

// Every case, in declaration order.
const QList<VoiceCommandCategory>& allCases();
// Categories in the order the active list emits them: word, paragraph break,
// line break, punctuation, emoji.
const QList<VoiceCommandCategory>& matchingOrder();
QString storedValue(VoiceCommandCategory category);
std::optional<VoiceCommandCategory> fromStoredValue(const QString& value);
// The label the settings page shows: localised, except "Word" in every language.
QString displayName(VoiceCommandCategory category);
// The localisation key of the label, empty for `word`.
QString displayNameKey(VoiceCommandCategory category);

}  // namespace VoiceCommandCategories

// One voice command: the spoken phrases and what replaces them.
struct VoiceCommand {
    QString id;  // derived from the content, never written to a file
    VoiceCommandCategory category = VoiceCommandCategory::word;
    QStringList phrases;
    QString replacement;
    bool isBuiltIn = false;
    std::optional<QString> overridesBuiltInId;

    bool operator==(const VoiceCommand&) const = default;

    // The base of a command's id: the category's stored value, "_" and the
    // first phrase as written. A command without phrases takes a digest of its
    // replacement instead, so its id is the same at every load.
    static QString baseId(VoiceCommandCategory category, const QStringList& phrases, const QString& replacement);
};

// One (phrase, replacement, category) triple of the active list.
struct ActiveVoiceCommand {
    QString phrase;
    QString replacement;
    VoiceCommandCategory category = VoiceCommandCategory::word;

    bool operator==(const ActiveVoiceCommand&) const = default;
};
