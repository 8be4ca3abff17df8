/*
 * Checks how a text setting is read from an optional information dictionary and how the API
 * address drawn from it is classed as development or production. Most cases pass a small
 * dictionary built in the test, so they do not depend on the program's own settings. One test
 * reads the real information file from the Qt resources instead. The two parts are linked: an
 * address that the string lookup refuses is replaced by the production one before it is classed.
 */
#include "base/info_settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Text that does not parse as a JSON object gives an empty map, not an empty optional. The case
// without a dictionary therefore has to be written as std::nullopt in the table.
std::optional<QVariantMap> dictionary(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object().toVariantMap();
}

}  // namespace

TEST(InfoPlistString, UsableStringsOrTheDefault) {
    struct Case {
        const char* name;
        std::optional<QVariantMap> info;
        std::optional<QString> defaultValue;
        std::optional<QString> expected;
    };
    const QString fallback = QStringLiteral("fallback");
    // The raw strings use the delimiter j because "$(MURMELA_API_BASE_URL)" ends in a parenthesis
    // followed by a quote, which would close a plain raw string early. A value is refused only
    // when it starts with "$(", so "$HOME" and "x$(Y)" are kept. Other types are not converted: 42
    // gives the default, not "42".
    const std::vector<Case> cases = {
        {"stored string", dictionary(R"j({"K": "https://x.test/api"})j"), fallback, QStringLiteral("https://x.test/api")},
        {"kept as stored", dictionary(R"j({"K": "  Mixed Case  "})j"), fallback, QStringLiteral("  Mixed Case  ")},
        {"no dictionary", std::nullopt, fallback, fallback},
        {"empty dictionary", QVariantMap(), fallback, fallback},
        {"missing key", dictionary(R"j({"Other": "v"})j"), fallback, fallback},
        {"missing key, no default", dictionary(R"j({"Other": "v"})j"), std::nullopt, std::nullopt},
        {"empty string", dictionary(R"j({"K": ""})j"), fallback, fallback},
        {"empty string, no default", dictionary(R"j({"K": ""})j"), std::nullopt, std::nullopt},
        {"unexpanded build variable", dictionary(R"j({"K": "$(MURMELA_API_BASE_URL)"})j"), fallback, fallback},
        {"dollar without parenthesis", dictionary(R"j({"K": "$HOME"})j"), fallback, QStringLiteral("$HOME")},
        {"build variable later in the text", dictionary(R"j({"K": "x$(Y)"})j"), fallback, QStringLiteral("x$(Y)")},
        {"number", dictionary(R"j({"K": 42})j"), fallback, fallback},
        {"boolean", dictionary(R"j({"K": true})j"), fallback, fallback},
        {"dictionary", dictionary(R"j({"K": {"nested": "v"}})j"), fallback, fallback},
        {"list", dictionary(R"j({"K": ["v"]})j"), fallback, fallback},
        {"null", dictionary(R"j({"K": null})j"), fallback, fallback},
    };
    // Expected and actual are both optionals, so rows without a default pass only if the result is
    // empty too.
    for (const auto& c : cases)
        EXPECT_EQ(infoPlistString(c.info, QStringLiteral("K"), c.defaultValue), c.expected) << c.name;
}

TEST(InfoPlistString, ReadsTheProgramsInformationFile) {
    // The path starting with ":/" lies in the resources built into the program. If the file is not
    // linked in, the test stops here instead of failing on every lookup below.
    ASSERT_TRUE(QFile::exists(QStringLiteral(":/data/Info.json")));
    ASSERT_TRUE(mainInfoDictionary().has_value());
    // No default is given, so a missing or refused entry would yield an empty optional and could
    // not equal the production address.
    EXPECT_EQ(infoPlistString(QStringLiteral("MurmelaAPIBaseURL")), productionAPIBaseURL());
    EXPECT_EQ(infoPlistString(QStringLiteral("NoSuchKey")), std::nullopt);
    EXPECT_EQ(infoPlistString(QStringLiteral("NoSuchKey"), QStringLiteral("d")), QStringLiteral("d"));
    // The shipped program is not a development build.
    EXPECT_FALSE(isDevelopmentAPIBaseURL());
}

TEST(IsDevelopmentAPIBaseURL, OnlyTunnelsLocalhostAndHomeNetworks) {
    struct Case {
        std::optional<QVariantMap> info;
        bool development;
    };
    const auto url = [](const char* value) { return std::optional<QVariantMap>(QVariantMap{{"MurmelaAPIBaseURL", value}}); };
    const std::vector<Case> cases = {
        {url("https://api.murmela.app/api/murmela"), false},
        {url("http://localhost:8080/api/murmela"), true},
        {url("http://LOCALHOST:8080/api/murmela"), true},
        {url("https://abc123.NGROK-free.app/api/murmela"), true},
        {url("http://192.168.1.20:3000/api/murmela"), true},
        {url("https://example.test/?via=192.168.0.1"), true},
        {url("http://127.0.0.1:8080/api/murmela"), false},
        {url("http://10.0.0.5/api/murmela"), false},
        {url("http://192.169.1.1/api/murmela"), false},
        // Unusable values fall back to the production endpoint.
        {url("$(LOCALHOST_URL)"), false},
        {url(""), false},
        {QVariantMap{{"MurmelaAPIBaseURL", 192}}, false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Serves only the failure message. The check on c.info avoids reading an empty optional,
        // and the number 192 is shown as text although the lookup refuses it.
        const QString shown = c.info ? c.info->value(QStringLiteral("MurmelaAPIBaseURL")).toString() : QStringLiteral("<none>");
        EXPECT_EQ(isDevelopmentAPIBaseURL(c.info), c.development) << shown.toStdString();
    }
    // The fallback rows above expect false, which holds only while the production address itself
    // matches none of the development patterns.
    EXPECT_TRUE(productionAPIBaseURL().startsWith(QStringLiteral("https://")));
    EXPECT_TRUE(productionAPIBaseURL().endsWith(QStringLiteral("/api/murmela")));
}
