/*
 * Turns a language gap's fields into the sentences and labels shown to the user. Each text is
 * looked up through L10n at the call and nothing is stored, so a change of display language shows
 * at the next call. Language names come from ICU through one helper, engine names from
 * displayName().
 */
#include "controller/language_gap.h"

#include "core/l10n.h"

#include <unicode/uloc.h>

#include <array>

namespace {

// The name of a language (by its code) in the user's language: "French",
// "français"; the code itself when it names none.
QString languageNameForUser(const QString& code) {
    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, 128> name{};
    const QByteArray language = code.toUtf8();
    const QByteArray display = L10n::currentLanguage().toUtf8();
    const int32_t length = uloc_getDisplayLanguage(language.constData(), display.constData(), name.data(),
                                                   int32_t(name.size()), &status);
    // A name longer than the 128 units counts as a failure in ICU, so it gives the code rather
    // than a cut name.
    if (U_FAILURE(status) || length <= 0) return code;
    const QString result = QString::fromUtf16(reinterpret_cast<const char16_t*>(name.data()), length);
    // ICU echoes a code it has no name for, possibly in another case; the caller's spelling is
    // kept then.
    return result.compare(code, Qt::CaseInsensitive) == 0 ? code : result;
}

}  // namespace

QString LanguageGap::languageName() const { return languageNameForUser(languageCode); }

QString LanguageGap::text() const {
    return L10n::string(QStringLiteral("engine.language_gap.notice %@"), {languageName()});
}

QString LanguageGap::downloadLabel() const {
    if (!downloadEngine) return QString();
    return L10n::string(QStringLiteral("engine.language_gap.download %@"), {displayName(*downloadEngine)});
}

QString LanguageGap::installedLanguageLabel() const {
    if (!installedLanguage) return QString();
    return L10n::string(QStringLiteral("engine.language_gap.use_language %@"),
                        {languageNameForUser(rawValue(*installedLanguage))});
}

QString LanguageGap::recovery() const {
    const QString installed = installedLanguage ? languageNameForUser(rawValue(*installedLanguage)) : QString();
    // Tested first: with both ways present, the single tests below would match too and drop one of
    // them.
    if (downloadEngine && installedLanguage)
        return L10n::string(QStringLiteral("engine.language_gap.recovery_both %@ %@"),
                            {displayName(*downloadEngine), installed});
    if (downloadEngine)
        return L10n::string(QStringLiteral("engine.language_gap.recovery_download %@"), {displayName(*downloadEngine)});
    if (installedLanguage)
        return L10n::string(QStringLiteral("engine.language_gap.recovery_language %@"), {installed});
    return L10n::string(QStringLiteral("engine.language_gap.recovery_none"));
}

