#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QLocale>
#include <QString>

#include <optional>

// A named style in which a dictation can be rewritten by the language model:
// its instruction text is what the rewrite prompts insert as the target style.
// Tones are referred to everywhere by `id` ("rewrite:<id>" in profiles, the
// indicator's tone choice); the shipped tones have fixed lower-case ids, the
// user's own "custom-" and a UUID.
//
// A plain value: equality and hashing take all six fields, so two tones of
// one id that differ in any field (the flag included) are different values.
struct RewriteTone {
    QString id;
    QString name;
    QString iconName;    // a symbol name ("briefcase", "envelope", ...)
    QString tonePrompt;  // the instruction handed to the model
    QString summary;     // one line under the name; may be empty
    bool isBuiltIn = false;

    bool operator==(const RewriteTone&) const = default;

    // {"id", "name", "iconName", "tonePrompt", "summary", "isBuiltIn"}: all six
    // keys, "summary" also when it is empty.
    QJsonObject toJson() const;
    // The four texts and the flag are required with their types; "summary"
    // may be absent or null (the empty string). Other keys are ignored. None
    // when anything required is missing or of the wrong type.
    static std::optional<RewriteTone> fromJson(const QJsonValue& value);

    // The fifteen shipped tones of the locale's language, in their fixed
    // order: the French table for French (any region), the English table for
    // every other language and for a locale without one.
    static const QList<RewriteTone>& builtIns(const QLocale& locale);
    // The shipped tone of exactly that id in the locale's table; none else.
    static std::optional<RewriteTone> builtIn(const QString& id, const QLocale& locale);
    static const QList<RewriteTone>& englishBuiltIns();
    static const QList<RewriteTone>& frenchBuiltIns();
};

size_t qHash(const RewriteTone& tone, size_t seed = 0);
