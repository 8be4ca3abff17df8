#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

// User-visible text by key. The string tables live in the resources as
// ":/strings/<language>/*.json", one object of key -> text per file; all files
// of a language are merged. Lookups happen at call time with the current
// language; a key missing from the table yields the key itself, formatted with
// the arguments like a real entry would be.
//
// Placeholders in keys and texts follow the catalog convention: "%@" (a
// string), "%lld", "%ld", "%d" (integers), "%%" (a literal percent sign), and
// positional forms such as "%1$@".
namespace L10n {

QString string(const QString& key);
QString string(const QString& key, const QVariantList& arguments);
// The same for a key written in the code ("menu.cancel"), in UTF-8.
QString string(const char* key);
QString string(const char* key, const QVariantList& arguments);

// Fills the placeholders of a format with the arguments, in order.
QString format(const QString& format, const QVariantList& arguments);

// A figure with the current language's decimal mark ("1.6", "1,6").
QString decimal(double value, int decimals);
// A size in the current language's units: "245 MB" and "1.6 GB" in
// English, "245 Mo" and "1,6 Go" in French.
QString megabytes(qint64 megabytes);
QString gigabytes(double gigabytes, int decimals = 1);

// "en" or "fr". Defaults to the system locale's language when it has a table,
// otherwise English.
QString currentLanguage();
void setLanguage(const QString& language);  // empty = back to the system default
QStringList availableLanguages();

// Whether the current language's table holds the key (for tests and tools).
bool hasKey(const QString& key);
QStringList keys(const QString& language);

}  // namespace L10n
