/*
 * Loads the program's information file from its JSON resource and answers setting lookups from it.
 * The dictionary is read on first use, completed with the build's version values and kept for the
 * process. Lookups by key go through one function that replaces unusable values with the caller's
 * default, and the URL helpers build on it.
 */
#include "base/info_settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>

namespace {

const QString infoFilePath = QStringLiteral(":/data/Info.json");

std::optional<QVariantMap> loadInfoDictionary() {
    QFile file(infoFilePath);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Malformed JSON yields a null document, so this check covers parse errors as well as a
    // top-level array.
    if (!document.isObject()) return std::nullopt;
    QVariantMap info = document.object().toVariantMap();
    // The version and the build number come from the build, as a bundle's
    // expanded variables would; the file's own entries win.
    const QString version = QStringLiteral(MURMELA_INFO_VERSION);
    const QString build = QStringLiteral(MURMELA_INFO_BUILD);
    // Only the key's presence counts: an entry that is empty or of another type still keeps the
    // build's version out.
    if (!version.isEmpty() && !info.contains(QStringLiteral("CFBundleShortVersionString")))
        info.insert(QStringLiteral("CFBundleShortVersionString"), version);
    if (!build.isEmpty() && !info.contains(QStringLiteral("CFBundleVersion")))
        info.insert(QStringLiteral("CFBundleVersion"), build);
    return info;
}

}  // namespace

QString productionAPIBaseURL() { return QStringLiteral("https://api.murmela.app/api/murmela"); }

QString productionLanguageModelHelpURL() { return QStringLiteral("https://murmela.app/help/on-device-language-models"); }

const std::optional<QVariantMap>& mainInfoDictionary() {
    static const std::optional<QVariantMap> info = loadInfoDictionary();
    return info;
}

std::optional<QString> infoPlistString(const std::optional<QVariantMap>& info, const QString& key,
                                       const std::optional<QString>& defaultValue) {
    if (!info || info->isEmpty()) return defaultValue;
    const auto it = info->constFind(key);
    if (it == info->constEnd()) return defaultValue;
    // No conversion is attempted, so a JSON number such as 12 yields the default, not "12".
    if (it->typeId() != QMetaType::QString) return defaultValue;
    const QString value = it->toString();
    // An empty value or a build variable nobody expanded is as good as none.
    if (value.isEmpty() || value.startsWith(QLatin1String("$("))) return defaultValue;
    return value;
}

std::optional<QString> infoPlistString(const QString& key, const std::optional<QString>& defaultValue) {
    return infoPlistString(mainInfoDictionary(), key, defaultValue);
}

QString languageModelHelpURL() {
    // The lookup already falls back to the default; value_or only unwraps the optional.
    return infoPlistString(QStringLiteral("MurmelaLanguageModelHelpURL"), productionLanguageModelHelpURL())
        .value_or(productionLanguageModelHelpURL());
}

bool isDevelopmentAPIBaseURL(const std::optional<QVariantMap>& info) {
    const QString lowered = infoPlistString(info, QStringLiteral("MurmelaAPIBaseURL"), productionAPIBaseURL())
                                .value_or(productionAPIBaseURL())
                                .toLower();
    return lowered.contains(QLatin1String("ngrok")) || lowered.contains(QLatin1String("localhost")) ||
           lowered.contains(QLatin1String("192.168."));
}

bool isDevelopmentAPIBaseURL() { return isDevelopmentAPIBaseURL(mainInfoDictionary()); }
