/*
 * Turns a key into text in the current language and fills its placeholders. A lookup picks the
 * forced or system language, loads that language's merged table on first use, and passes the found
 * text to format(). The forced language and the cached tables are shared state behind one mutex,
 * which is not recursive, so code that holds it must not call back into functions that lock it,
 * such as currentLanguage().
 */
#include "core/l10n.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

namespace L10n {
namespace {

struct Tables {
    QMutex mutex;
    QHash<QString, QHash<QString, QString>> byLanguage;
    QString forcedLanguage;
};

Tables& tables() {
    static Tables t;
    return t;
}

QHash<QString, QString> loadLanguage(const QString& language) {
    QHash<QString, QString> table;
    QDir dir(QStringLiteral(":/strings/") + language);
    // Files are read in name order, so when two hold the same key the later name wins.
    const auto files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        // A file that isn't a valid JSON object yields an empty object and adds nothing; a value
        // that isn't a string becomes empty text.
        const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        for (auto it = object.begin(); it != object.end(); ++it) table.insert(it.key(), it.value().toString());
    }
    return table;
}

// The caller must hold the mutex for as long as it uses the returned reference, because a later
// insert can move the tables. A language without files is cached as an empty table.
const QHash<QString, QString>& tableLocked(Tables& t, const QString& language) {
    auto it = t.byLanguage.find(language);
    if (it == t.byLanguage.end()) it = t.byLanguage.insert(language, loadLanguage(language));
    return it.value();
}

QString systemLanguage() {
    // Keeps the part before the underscore: "fr_CA" gives "fr", while "de_DE" falls back to "en".
    const QString name = QLocale().name().section(QLatin1Char('_'), 0, 0);
    return name == QLatin1String("fr") ? name : QStringLiteral("en");
}

QString argumentText(const QVariant& value) {
    // Formats with up to six significant digits, so a float 0.1 prints as "0.1" and not with its
    // widening error.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return QString::number(value.toDouble());
    return value.toString();
}

}  // namespace

// Scans once from left to right and never rescans inserted arguments, so a percent sign inside an
// argument stays as it is.
QString format(const QString& format, const QVariantList& arguments) {
    QString out;
    out.reserve(format.size() + 16);
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out.append(c);
            continue;
        }
        qsizetype j = i + 1;
        if (format.at(j) == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            i = j;
            continue;
        }
        // Optional position "N$".
        qsizetype position = -1;
        qsizetype k = j;
        while (k < format.size() && format.at(k).isDigit()) ++k;
        // Digits count as a position only when a "$" follows. For "%2$@" the position becomes 1,
        // counted from zero, and j moves on to the "@".
        if (k > j && k < format.size() && format.at(k) == QLatin1Char('$')) {
            position = format.mid(j, k - j).toLongLong() - 1;
            j = k + 1;
        }
        // Length modifiers and conversion.
        qsizetype m = j;
        while (m < format.size() && (format.at(m) == QLatin1Char('l') || format.at(m) == QLatin1Char('h') ||
                                     format.at(m) == QLatin1Char('q') || format.at(m) == QLatin1Char('z')))
            ++m;
        // The text ended before a conversion letter, as in "%ll": the rest is copied as written.
        if (m >= format.size()) {
            out.append(format.mid(i));
            break;
        }
        const QChar conversion = format.at(m);
        if (conversion != QLatin1Char('@') && conversion != QLatin1Char('d') && conversion != QLatin1Char('i') &&
            conversion != QLatin1Char('u') && conversion != QLatin1Char('s')) {
            // Not a known placeholder: only the percent sign is copied and the scan goes on right
            // after it, so "100% sure" comes out unchanged.
            out.append(c);
            continue;
        }
        // Positional placeholders don't advance the running index: "%2$@ %@" with a and b gives "b
        // a".
        const qsizetype index = position >= 0 ? position : next++;
        // A placeholder without a matching argument is dropped from the output.
        if (index < arguments.size()) {
            const QVariant& value = arguments.at(index);
            if (conversion == QLatin1Char('@') || conversion == QLatin1Char('s'))
                out.append(argumentText(value));
            else
                out.append(QString::number(value.toLongLong()));
        }
        i = m;
    }
    return out;
}

QString decimal(double value, int decimals) {
    QLocale locale(currentLanguage());
    // Without grouping, 1234.5 reads "1234.5" in English, not "1,234.5".
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', decimals);
}

QString megabytes(qint64 megabytes) {
    return string(QStringLiteral("unit.megabytes %@"), {QString::number(megabytes)});
}

QString gigabytes(double gigabytes, int decimals) {
    return string(QStringLiteral("unit.gigabytes %@"), {decimal(gigabytes, decimals)});
}

QString string(const QString& key) { return string(key, {}); }

QString string(const char* key) { return string(QString::fromUtf8(key), {}); }

QString string(const char* key, const QVariantList& arguments) { return string(QString::fromUtf8(key), arguments); }

QString string(const QString& key, const QVariantList& arguments) {
    Tables& t = tables();
    QString text;
    {
        QMutexLocker lock(&t.mutex);
        // The choice is spelled out here because currentLanguage() would lock the same mutex again
        // and deadlock.
        const QString language = t.forcedLanguage.isEmpty() ? systemLanguage() : t.forcedLanguage;
        const auto& table = tableLocked(t, language);
        auto it = table.constFind(key);
        if (it != table.constEnd()) {
            text = it.value();
        } else {
            text = key;
        }
    }
    return format(text, arguments);
}

QString currentLanguage() {
    Tables& t = tables();
    QMutexLocker lock(&t.mutex);
    return t.forcedLanguage.isEmpty() ? systemLanguage() : t.forcedLanguage;
}

void setLanguage(const QString& language) {
    Tables& t = tables();
    QMutexLocker lock(&t.mutex);
    // The code isn't checked: a language without string files gets an empty table, and lookups
    // then show the keys. Tables already loaded stay cached across a switch.
    t.forcedLanguage = language;
}

QStringList availableLanguages() { return {QStringLiteral("en"), QStringLiteral("fr")}; }

bool hasKey(const QString& key) {
    Tables& t = tables();
    QMutexLocker lock(&t.mutex);
    const QString language = t.forcedLanguage.isEmpty() ? systemLanguage() : t.forcedLanguage;
    return tableLocked(t, language).contains(key);
}

QStringList keys(const QString& language) {
    Tables& t = tables();
    QMutexLocker lock(&t.mutex);
    QStringList list = tableLocked(t, language).keys();
    // Hash order is arbitrary, so sorting makes the list stable.
    list.sort();
    return list;
}

}  // namespace L10n
