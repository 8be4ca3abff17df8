// A browser's page address through AT-SPI2, on the process's one AT-SPI
// session (linux/atspi_session_p.h).
//
// The browser is found on the bus by the process of its window
// (_NET_WM_PID). In its active window (else its first), a depth-first search
// looks for the document being shown, whose "DocURL" (Gecko) or "URI"/"URL"
// document attribute is the address, and for the first editable entry inside
// a toolbar, the address bar; the document's address wins. The search does
// not descend into documents, visits a bounded number of elements and stops
// at the deadline.

#include "platform/browser_address.h"

#include "platform/linux/atspi_session_p.h"
#include "platform/workspace.h"

#include <QElapsedTimer>

#include <algorithm>

namespace {

using namespace atspi_session;

// State of one search, shared by the whole recursion of visit() and carried over from one frame of
// the window to the next, so time and element budget are spent once for all frames. The clock must
// be started before exhausted() is asked.
struct Search {
    QElapsedTimer clock;
    qint64 deadlineMs = 0;
    int budget = 5000;
    std::optional<QString> documentAddress;
    std::optional<QString> addressBarText;

    // The budget may reach 0 and still be good: with 5000, the 5000th element brings it to 0 and
    // is examined, the 5001st brings it to -1 and ends the search.
    bool exhausted() const { return budget < 0 || clock.elapsed() > deadlineMs; }
};

// Tries the names in order and takes the first value that is not blank. A name that fails or is
// missing only leads to the next one.
std::optional<QString> documentAttribute(AtspiAccessible* accessible) {
    AtspiDocument* document = atspi_accessible_get_document_iface(accessible);
    if (!document) return std::nullopt;
    std::optional<QString> result;
    for (const char* name : {"DocURL", "URI", "URL"}) {
        // Fresh for each name, because GLib expects a null GError on entry to a call.
        GError* error = nullptr;
        gchar* value = atspi_document_get_document_attribute_value(document, const_cast<gchar*>(name), &error);
        if (error) g_error_free(error);
        if (value) {
            const QString text = QString::fromUtf8(value).trimmed();
            g_free(value);
            if (!text.isEmpty()) {
                result = text;
                break;
            }
        }
    }
    g_object_unref(document);
    return result;
}

// None when the element has no text interface, cannot be read, is empty, or holds 65536 characters
// or more. A text of blanks alone comes back as an empty string, which visit() has to filter out.
std::optional<QString> entryText(AtspiAccessible* accessible) {
    AtspiText* text = atspi_accessible_get_text_iface(accessible);
    if (!text) return std::nullopt;
    std::optional<QString> result;
    GError* error = nullptr;
    const int count = atspi_text_get_character_count(text, &error);
    if (error) {
        g_error_free(error);
        error = nullptr;
    } else if (count > 0 && count < 65536) {
        gchar* value = atspi_text_get_text(text, 0, count, &error);
        if (error) g_error_free(error);
        if (value) {
            result = QString::fromUtf8(value).trimmed();
            g_free(value);
        }
    }
    g_object_unref(text);
    return result;
}

// Depth-first step that leaves its finds in `search`. `inToolbar` is true when some ancestor is a
// toolbar; `depth` is 0 for a frame.
void visit(AtspiAccessible* accessible, Search& search, bool inToolbar, int depth) {
    // The decrement comes first, so each call costs one element even if it returns at once. An
    // address-bar text alone does not stop the search, since a document found later in the same
    // frame takes precedence.
    if (--search.budget < 0 || depth > 60 || search.documentAddress || search.exhausted()) return;
    const AtspiRole r = role(accessible);
    if (r == ATSPI_ROLE_DOCUMENT_WEB || r == ATSPI_ROLE_DOCUMENT_FRAME) {
        // Hidden tabs keep their documents; only the one shown counts.
        if (hasState(accessible, ATSPI_STATE_SHOWING)) search.documentAddress = documentAttribute(accessible);
        // Taken for hidden documents too. A shown document without an address leaves
        // documentAddress empty, and the search goes on with the next sibling.
        return;
    }
    if (inToolbar && !search.addressBarText && (r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_TEXT) &&
        hasState(accessible, ATSPI_STATE_EDITABLE)) {
        // A blank entry does not claim the place, so a later entry of a toolbar can still supply
        // the text.
        if (std::optional<QString> text = entryText(accessible); text && !text->isEmpty()) search.addressBarText = text;
    }
    // An element that manages its own descendants, such as a large list or table, is not expanded.
    // The frame itself, at depth 0, is exempt, or nothing below it would be searched.
    if (depth > 0 && hasState(accessible, ATSPI_STATE_MANAGES_DESCENDANTS)) return;
    auto kids = children(accessible);
    // Inherited downwards, so an entry nested several levels inside a toolbar still counts.
    const bool toolbar = inToolbar || r == ATSPI_ROLE_TOOL_BAR;
    for (AtspiAccessible* child : kids) {
        visit(child, search, toolbar, depth + 1);
        // Leaves the loop instead of returning, because the references in `kids` are still to be
        // released.
        if (search.documentAddress || search.exhausted()) break;
    }
    unrefAll(kids);
}

// An address-bar text as a full address: browsers hide "https://" and show
// "example.org/path". Search terms (with blanks, or without a dot) are none.
std::optional<QString> addressFromBarText(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    // Tested before the blanks, so a text that already has a scheme is returned unchanged even if
    // it contains some.
    if (text.contains(QStringLiteral("://"))) return text;
    for (QChar c : text)
        if (c.isSpace()) return std::nullopt;
    const QString host = text.section(QLatin1Char('/'), 0, 0);
    if (!host.contains(QLatin1Char('.')) && host != QLatin1String("localhost") && !host.startsWith(QLatin1String("localhost:")))
        return std::nullopt;
    return QStringLiteral("https://") + text;
}

// The front application is preferred, because several running ones can share the class and the
// process of the one returned decides which browser is read.
std::optional<RunningApplication> browserWindow(const QString& windowClass) {
    std::optional<RunningApplication> front = Workspace::frontmostApplicationNow();
    if (front && front->bundleIdentifier == windowClass) return front;
    for (RunningApplication& app : Workspace::runningApplications())
        if (app.bundleIdentifier == windowClass) return app;
    return std::nullopt;
}

}  // namespace

namespace BrowserAddress {

Result frontPageAddress(const QString& windowClass, std::chrono::milliseconds timeout) {
    // A zero or negative timeout becomes 1 ms.
    const int timeoutMs = int(std::max<qint64>(1, timeout.count()));
    const std::optional<RunningApplication> window = browserWindow(windowClass);
    if (!window) return {std::nullopt, QStringLiteral("no window of %1 is open").arg(windowClass)};
    // processId() answers 0 when it fails, so a window without a process must be turned away here;
    // otherwise it would match the first application that did not answer.
    if (window->processIdentifier <= 0)
        return {std::nullopt, QStringLiteral("the window of %1 names no process").arg(windowClass)};
    const qint64 pid = window->processIdentifier;
    Result result;
    // The block writes to `result` by reference, and `result` is returned right after, so this
    // relies on sync() waiting for the block to finish.
    atspiQueue().sync([&] {
        if (!begin(timeoutMs)) {
            result.failure = QStringLiteral("the accessibility bus is off");
            return;
        }
        auto apps = applications();
        AtspiAccessible* app = nullptr;
        for (AtspiAccessible* candidate : apps) {
            if (processId(candidate) == pid) {
                // Takes a reference of its own, since unrefAll() below releases that of every
                // candidate.
                app = static_cast<AtspiAccessible*>(g_object_ref(candidate));
                break;
            }
        }
        unrefAll(apps);
        if (!app) {
            result.failure = QStringLiteral("%1 (process %2) is not on the accessibility bus").arg(windowClass).arg(pid);
            return;
        }
        auto frames = children(app);
        g_object_unref(app);
        // Brings active frames to the front and keeps the bus order among the rest, so without an
        // active frame the first one is still searched first.
        std::stable_partition(frames.begin(), frames.end(),
                              [](AtspiAccessible* frame) { return hasState(frame, ATSPI_STATE_ACTIVE); });
        Search search;
        // The deadline covers the search alone; connecting and finding the application come before
        // it.
        search.clock.start();
        search.deadlineMs = timeoutMs;
        for (AtspiAccessible* frame : frames) {
            visit(frame, search, false, 0);
            // Between frames an address-bar text is enough to stop, so a background window cannot
            // override the bar of a window searched earlier.
            if (search.documentAddress || search.addressBarText || search.exhausted()) break;
        }
        unrefAll(frames);
        if (search.documentAddress) {
            result.address = search.documentAddress;
        } else if (std::optional<QString> address =
                       search.addressBarText ? addressFromBarText(*search.addressBarText) : std::nullopt) {
            result.address = address;
        } else if (search.exhausted()) {
            // Reached only when nothing usable was found: an address obtained before time or
            // budget ran out is still returned. A spent element budget is reported this way as
            // well.
            result.failure = QStringLiteral("%1 did not answer in time").arg(windowClass);
        } else {
            result.failure = QStringLiteral("%1 shows no page address").arg(windowClass);
        }
    });
    return result;
}

}  // namespace BrowserAddress
