/*
 * Ties each voice command category to its stored string, its label and its place in two fixed
 * orders, and derives the base of a command's id. Reading a stored string back goes through the
 * same list and strings as writing it, so the two directions cannot drift apart.
 */
#include "text/voice_command.h"

#include "core/l10n.h"

#include <QCryptographicHash>

namespace VoiceCommandCategories {

const QList<VoiceCommandCategory>& allCases() {
    static const QList<VoiceCommandCategory> cases{VoiceCommandCategory::paragraphBreak, VoiceCommandCategory::lineBreak,
                                                   VoiceCommandCategory::emoji, VoiceCommandCategory::punctuation,
                                                   VoiceCommandCategory::word};
    return cases;
}

const QList<VoiceCommandCategory>& matchingOrder() {
    static const QList<VoiceCommandCategory> order{VoiceCommandCategory::word, VoiceCommandCategory::paragraphBreak,
                                                   VoiceCommandCategory::lineBreak, VoiceCommandCategory::punctuation,
                                                   VoiceCommandCategory::emoji};
    return order;
}

// These strings stand in the command files and at the start of ids, so changing one orphans
// existing entries and references.
QString storedValue(VoiceCommandCategory category) {
    switch (category) {
    case VoiceCommandCategory::paragraphBreak:
        return QStringLiteral("paragraphBreak");
    case VoiceCommandCategory::lineBreak:
        return QStringLiteral("lineBreak");
    case VoiceCommandCategory::emoji:
        return QStringLiteral("emoji");
    case VoiceCommandCategory::punctuation:
        return QStringLiteral("punctuation");
    case VoiceCommandCategory::word:
        return QStringLiteral("word");
    }
    return QString();
}

// The comparison is exact, including case. A string that belongs to no category gives none, and
// the caller decides what to do with the entry.
std::optional<VoiceCommandCategory> fromStoredValue(const QString& value) {
    for (VoiceCommandCategory category : allCases())
        if (storedValue(category) == value) return category;
    return std::nullopt;
}

QString displayNameKey(VoiceCommandCategory category) {
    switch (category) {
    case VoiceCommandCategory::paragraphBreak:
        return QStringLiteral("voice_commands.category.paragraph");
    case VoiceCommandCategory::lineBreak:
        return QStringLiteral("voice_commands.category.line_break");
    case VoiceCommandCategory::emoji:
        return QStringLiteral("voice_commands.category.emoji");
    case VoiceCommandCategory::punctuation:
        return QStringLiteral("voice_commands.category.punctuation");
    case VoiceCommandCategory::word:
        return QString();
    }
    return QString();
}

QString displayName(VoiceCommandCategory category) {
    // The word category has no localisation key, so it must be answered before the lookup.
    if (category == VoiceCommandCategory::word) return QStringLiteral("Word");
    return L10n::string(displayNameKey(category));
}

}  // namespace VoiceCommandCategories

// An emoji command whose first phrase is "smiley face" gets "emoji_smiley face". Two commands can
// share a base; telling them apart is left to the registry.
QString VoiceCommand::baseId(VoiceCommandCategory category, const QStringList& phrases, const QString& replacement) {
    const QString prefix = VoiceCommandCategories::storedValue(category) + QLatin1Char('_');
    if (!phrases.isEmpty()) return prefix + phrases.first();
    // The digest depends on the replacement alone, and 12 hex digits keep the id short.
    const QByteArray digest = QCryptographicHash::hash(replacement.toUtf8(), QCryptographicHash::Sha1).toHex();
    return prefix + QStringLiteral("#") + QString::fromLatin1(digest.left(12));
}
