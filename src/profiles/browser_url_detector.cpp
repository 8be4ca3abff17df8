/*
 * Recognises browsers by window class, turns the address reported for a browser's front page into
 * a checked QUrl, and tests hosts against site patterns. currentURL() goes through isBrowser(), so
 * a class outside the table returns before the blocking lookup. hostMatches() works from its two
 * arguments alone.
 */
#include "profiles/browser_url_detector.h"

#include "core/console.h"
#include "platform/browser_address.h"
#include "profiles/app_rewrite_rule.h"

namespace BrowserURLDetector {

const QList<Browser>& browsers() {
    // The lookup is case-sensitive, so "firefox" and "Firefox" each need a row.
    static const QList<Browser> table{
        {QStringLiteral("firefox"), QStringLiteral("Firefox")},
        {QStringLiteral("Firefox"), QStringLiteral("Firefox")},
        {QStringLiteral("firefox-esr"), QStringLiteral("Firefox")},
        {QStringLiteral("Google-chrome"), QStringLiteral("Google Chrome")},
        {QStringLiteral("Chromium"), QStringLiteral("Chromium")},
        {QStringLiteral("chromium"), QStringLiteral("Chromium")},
        {QStringLiteral("Brave-browser"), QStringLiteral("Brave Browser")},
        {QStringLiteral("Microsoft-edge"), QStringLiteral("Microsoft Edge")},
        {QStringLiteral("Vivaldi-stable"), QStringLiteral("Vivaldi")},
        {QStringLiteral("Opera"), QStringLiteral("Opera")},
    };
    return table;
}

bool isBrowser(const QString& bundleID) {
    for (const Browser& browser : browsers())
        if (browser.bundleID == bundleID) return true;
    return false;
}

std::optional<QUrl> currentURL(const QString& bundleID, std::chrono::milliseconds timeout) {
    if (!isBrowser(bundleID)) return std::nullopt;
    const BrowserAddress::Result result = BrowserAddress::frontPageAddress(bundleID, timeout);
    if (result.failure) {
        Console::printLine(QStringLiteral("[BrowserURLDetector] Address lookup failed for ") + bundleID +
                           QStringLiteral(": ") + *result.failure);
        return std::nullopt;
    }
    if (!result.address || result.address->isEmpty()) return std::nullopt;
    // Strict parsing refuses an address with a raw space in it instead of repairing it.
    const QUrl url(*result.address, QUrl::StrictMode);
    // Text such as "example.com/page" parses as a valid relative URL, so the scheme is tested as
    // well.
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

bool hostMatches(const std::optional<QString>& host, const QString& pattern) {
    const QString p = profiles::trimmedSpacesAndTabs(pattern.toLower());
    if (p.isEmpty()) return true;
    if (!host) return false;
    const QString h = host->toLower();
    if (h.isEmpty()) return false;
    if (p.startsWith(QLatin1String("*."))) {
        const QString base = p.mid(2);
        // The added dot keeps the match on a label boundary: "*.example.com" covers
        // "mail.example.com" but not "myexample.com".
        return h == base || h.endsWith(QLatin1Char('.') + base);
    }
    return h == p;
}

}  // namespace BrowserURLDetector
