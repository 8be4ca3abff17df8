#include "engines/apple_speech_engine.h"

#include "platform/user_defaults.h"

#include <QLocale>
#include <QRegularExpression>

namespace {

const QString languageKey = QStringLiteral("selectedTranscriptionLanguage");

}  // namespace

QCoro::Task<AppleSpeechEngine::SystemSupport> AppleSpeechEngine::systemSupport() {
    const SystemSupport support = co_await systemSupport(EngineRuntimeAvailability::system());
    co_return support;
}

QCoro::Task<AppleSpeechEngine::SystemSupport> AppleSpeechEngine::systemSupport(
    std::shared_ptr<const EngineRuntimeAvailability> runtimes) {
    if (!runtimes->platformSpeechPresent()) co_return SystemSupport::unsupportedOS;
    const QStringList locales = co_await runtimes->platformSpeechLocales();
    co_return locales.isEmpty() ? SystemSupport::noLocales : SystemSupport::available;
}

QCoro::Task<bool> AppleSpeechEngine::isLocaleSupported(QString localeIdentifier) {
    const bool supported = co_await isLocaleSupported(std::move(localeIdentifier), EngineRuntimeAvailability::system());
    co_return supported;
}

QCoro::Task<bool> AppleSpeechEngine::isLocaleSupported(QString localeIdentifier,
                                                       std::shared_ptr<const EngineRuntimeAvailability> runtimes) {
    if (!runtimes->platformSpeechPresent()) co_return false;
    const QString key = languageCode(localeIdentifier).value_or(localeIdentifier);
    const QStringList supported = co_await runtimes->platformSpeechLocales();
    for (const QString& locale : supported) {
        if (locale == localeIdentifier) co_return true;
        if (languageCode(locale) == key) co_return true;
    }
    co_return false;
}

QString AppleSpeechEngine::preferredLocaleIdentifier(const UserDefaults& defaults) {
    const std::optional<QString> stored = defaults.stringForKey(languageKey);
    if (!stored || *stored == QLatin1String("auto")) return QLocale::system().name();
    return *stored;
}

std::optional<QString> AppleSpeechEngine::languageCode(const QString& localeIdentifier) {
    // A locale identifier starts with its language subtag (two or three
    // letters), then optional script, region and variant parts joined by "_"
    // or "-", possibly followed by "@keywords" or an ".encoding".
    static const QRegularExpression leading(QStringLiteral("^([A-Za-z]{2,3})(?:[-_@.]|$)"));
    const QRegularExpressionMatch match = leading.match(localeIdentifier);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toLower();
}
