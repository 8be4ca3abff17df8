#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// The web browsers whose front page address a profile can depend on, the
// reading of that address, and the host-pattern test of site profiles.
//
// Browsers are known by the class of their windows' WM_CLASS, compared
// exactly: Firefox ("firefox", "Firefox", "firefox-esr"), Google Chrome
// ("Google-chrome"), Chromium ("Chromium", "chromium"), Brave
// ("Brave-browser"), Microsoft Edge ("Microsoft-edge"), Vivaldi
// ("Vivaldi-stable") and Opera ("Opera"). No other application is asked.
namespace BrowserURLDetector {

struct Browser {
    QString bundleID;  // the window class
    QString name;      // the browser's name
};

// The table, in a fixed order; built once, read-only, any thread.
const QList<Browser>& browsers();
bool isBrowser(const QString& bundleID);

// The address of the browser's front page, read through the accessibility
// bus (BrowserAddress); none for an application that is not in the table,
// when nothing could be read, or when what was read is not a valid URL. A
// failure to read prints "[BrowserURLDetector] Address lookup failed for
// <id>: <reason>". Blocks while the browser answers (each query, and the
// whole search, at most `timeout`): call it off the main thread.
std::optional<QUrl> currentURL(const QString& bundleID,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// Whether a site pattern covers a host. The pattern is lower-cased and
// trimmed of spaces and tabs; an empty one covers every host (also none).
// Otherwise no host, or an empty one, is not covered; "*.<domain>" covers the
// domain and every name below it; any other pattern covers exactly the equal
// host (lower-cased). No other wildcard, scheme, port or path is understood.
bool hostMatches(const std::optional<QString>& host, const QString& pattern);

}  // namespace BrowserURLDetector
