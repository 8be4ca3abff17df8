/*
 * Stores one translation flag in the user defaults and turns language codes into names for
 * display. The flag has no copy in the object: reads and writes go straight to the store, and a
 * signal follows a write. Names come from a fixed table first and from ICU for other codes, with
 * the code itself as the last resort, so a caller always has something to show.
 */
#include "llm/translation_settings_manager.h"

#include "platform/user_defaults.h"

#include <QLocale>

#include <unicode/uloc.h>

#include <array>

TranslationSettingsManager& TranslationSettingsManager::shared() {
    static TranslationSettingsManager* instance = new TranslationSettingsManager();
    return *instance;
}

TranslationSettingsManager::TranslationSettingsManager(QObject* parent) : QObject(parent) {}

bool TranslationSettingsManager::autoNaturalizeTranslation() const {
    return UserDefaults::standard().boolForKey(autoNaturalizeTranslationKey);
}

// Setting the same value again is silent, but the first write always goes through. With nothing
// stored, the getter already gives false, yet setting false still stores it and emits the signal,
// which turns a default into an explicit choice.
void TranslationSettingsManager::setAutoNaturalizeTranslation(bool on) {
    if (UserDefaults::standard().hasStoredValue(autoNaturalizeTranslationKey) && autoNaturalizeTranslation() == on) return;
    UserDefaults::standard().setBool(autoNaturalizeTranslationKey, on);
    emit autoNaturalizeTranslationChanged();
}

// The codes are spelled as TranslationModels::translationLanguage() returns them, with "nb" for
// Norwegian and a script for Chinese. A new entry has to keep to that form, or a reduced code will
// miss it in displayName().
const QList<std::pair<QString, QString>>& TranslationSettingsManager::languages() {
    static const QList<std::pair<QString, QString>> table = {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("pt"), QStringLiteral("Português")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("uk"), QStringLiteral("Українська")},
        {QStringLiteral("zh-Hans"), QStringLiteral("简体中文")},
        {QStringLiteral("zh-Hant"), QStringLiteral("繁體中文")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("ar"), QStringLiteral("العربية")},
        {QStringLiteral("th"), QStringLiteral("ไทย")},
        {QStringLiteral("vi"), QStringLiteral("Tiếng Việt")},
        {QStringLiteral("tr"), QStringLiteral("Türkçe")},
        {QStringLiteral("sv"), QStringLiteral("Svenska")},
        {QStringLiteral("da"), QStringLiteral("Dansk")},
        {QStringLiteral("fi"), QStringLiteral("Suomi")},
        {QStringLiteral("nb"), QStringLiteral("Norsk Bokmål")},
        {QStringLiteral("cs"), QStringLiteral("Čeština")},
        {QStringLiteral("sk"), QStringLiteral("Slovenčina")},
        {QStringLiteral("ro"), QStringLiteral("Română")},
        {QStringLiteral("el"), QStringLiteral("Ελληνικά")},
        {QStringLiteral("he"), QStringLiteral("עברית")},
        {QStringLiteral("hi"), QStringLiteral("हिन्दी")},
        {QStringLiteral("ms"), QStringLiteral("Bahasa Melayu")},
        {QStringLiteral("ca"), QStringLiteral("Català")},
        {QStringLiteral("id"), QStringLiteral("Bahasa Indonesia")},
    };
    return table;
}

// The table is matched exactly, so "en" gives "English" from it, while "en-US" misses and goes to
// ICU, which names language and region.
QString TranslationSettingsManager::displayName(const QString& languageCode) {
    for (const auto& [code, name] : languages()) {
        if (code == languageCode) return name;
    }
    if (languageCode.isEmpty()) return languageCode;
    // ICU's name of the language in the current locale's language.
    UErrorCode status = U_ZERO_ERROR;
    std::array<char, 157> locale{};
    // ICU's display functions take a locale identifier, not a language tag: "en-US" becomes
    // "en_US". A tag it can make nothing of leaves the buffer empty, which the next line catches
    // along with errors.
    uloc_forLanguageTag(languageCode.toUtf8().constData(), locale.data(), int32_t(locale.size()), nullptr, &status);
    if (U_FAILURE(status) || locale[0] == '\0') return languageCode;
    const QString current = QLocale().name();
    // The "C" locale names no language, so names are then given in English. Other names, such as
    // "de_DE", already have the form ICU takes.
    const QByteArray display = current == QLatin1String("C") ? QByteArray("en") : current.toUtf8();
    std::array<UChar, 256> name{};
    // Reset so that the check below judges the second call alone; ICU functions do nothing when
    // handed a status that already holds a failure.
    status = U_ZERO_ERROR;
    const int32_t length = uloc_getDisplayName(locale.data(), display.constData(), name.data(), int32_t(name.size()), &status);
    // A name too long for the buffer counts as a failure too, so `length` stays within `name` when
    // the string is built from it.
    if (U_FAILURE(status) || length <= 0) return languageCode;
    const QString result = QString::fromUtf16(reinterpret_cast<const char16_t*>(name.data()), length);
    // Without a name ICU gives the locale's own identifier back.
    if (result.compare(QString::fromLatin1(locale.data()), Qt::CaseInsensitive) == 0) return languageCode;
    return result;
}
