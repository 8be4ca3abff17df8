#pragma once

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Removes spoken hesitations ("umm", "euh", "ähm") from a transcript and
// reports which ones went. Stateless; the patterns are built once.
namespace FillerStripper {

struct Result {
    QString text;
    QStringList removed;  // as they stood in the text, universal ones first
};

const QStringList& universalFillers();
const QSet<QString>& hesitationLanguages();
const QStringList& sharedHesitations();
const QHash<QString, QStringList>& languageFillers();
const QRegularExpression& universalRegex();
// Language code (lower case) to its pattern: "en", "es", "it", "fr".
const QHash<QString, QRegularExpression>& languageRegexes();

// "\b(words, longest first)\b[,;]?\s*", case-insensitive.
QRegularExpression makeRegex(const QStringList& words);
Result strip(const QString& text, const std::optional<QString>& languageCode);
QString tidy(const QString& text);

}  // namespace FillerStripper
