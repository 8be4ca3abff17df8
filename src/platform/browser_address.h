#pragma once

#include <QString>

#include <chrono>
#include <optional>

// The address of the page a web browser shows, read through the desktop's
// accessibility interface (AT-SPI on this system): the URL attribute of the
// browser's front document where the browser gives one (its "DocURL", else
// "URI" or "URL" attribute; Firefox), otherwise
// the text of the address bar in its toolbar (Firefox and Chromium-based
// browsers), completed to a full address when the browser hides the scheme.
// Nothing is read while the accessibility bus is off.
namespace BrowserAddress {

struct Result {
    std::optional<QString> address;  // the page's address as the browser gave it
    // Why nothing could be read (no window of the browser, the bus is off,
    // the browser is not on it, no document or address bar found). None
    // when an address was read.
    std::optional<QString> failure;
};

// The address shown in the front page of the browser whose windows have the
// WM_CLASS class `windowClass`: its frontmost window when that is in front,
// else its first window in the window manager's list. Every query to the
// browser gives up after `timeout`, and so does the whole search. Blocks the
// calling thread; call it off the main thread.
Result frontPageAddress(const QString& windowClass, std::chrono::milliseconds timeout);

}  // namespace BrowserAddress
