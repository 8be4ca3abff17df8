// The accessibility interface through AT-SPI2 (libatspi), on the process's
// one AT-SPI session (linux/atspi_session_p.h: its serial worker, its private
// GLib context, and no libatspi call before the bus answers).

#include "platform/accessibility.h"

#include "platform/linux/atspi_session_p.h"
#include "platform/workspace.h"

#include <algorithm>
#include <vector>

namespace {

using atspi_session::atspiQueue;
using atspi_session::children;
using atspi_session::hasState;
using atspi_session::unrefAll;

// Depth-first search for the focused element below `root`, visiting at most `budget` elements.
AtspiAccessible* findFocused(AtspiAccessible* root, int& budget, int depth = 0) {
    // The budget is shared by reference over the whole walk, so it limits the elements visited in
    // total, while the depth limit bounds the recursion. A null result can therefore also mean
    // that the search gave up.
    if (--budget < 0 || depth > 40) return nullptr;
    // The extra reference keeps the element alive when the callers up the recursion release their
    // lists of children; whoever receives the result must unref it.
    if (hasState(root, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(root));
    // Tables and lists with thousands of rows say they manage their descendants; they hold no focused editor we read.
    if (depth > 0 && hasState(root, ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
    auto kids = children(root);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* child : kids) {
        found = findFocused(child, budget, depth + 1);
        if (found) break;
    }
    unrefAll(kids);
    return found;
}

// Searches the active windows only, each with a fresh budget, so a huge first window cannot use up
// the search of the next. The result carries a reference of its own.
AtspiAccessible* focusedInApplication(AtspiAccessible* application) {
    auto windows = children(application);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* window : windows) {
        if (!hasState(window, ATSPI_STATE_ACTIVE)) continue;
        int budget = 5000;
        found = findFocused(window, budget);
        if (found) break;
    }
    unrefAll(windows);
    return found;
}

AtspiAccessible* findFocusedElement(qint64 frontmostPid) {
    auto applications = atspi_session::applications();
    // The frontmost application first; any application with an active window when it has no accessible tree.
    std::stable_partition(applications.begin(), applications.end(), [frontmostPid](AtspiAccessible* app) {
        // With a pid of 0 nothing matches and the applications stay in the order the bus gave
        // them.
        return frontmostPid > 0 && atspi_session::processId(app) == frontmostPid;
    });
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* app : applications) {
        found = focusedInApplication(app);
        if (found) break;
    }
    unrefAll(applications);
    return found;
}

// Owns one reference to the text object. Each method blocks its caller while the work runs on the
// AT-SPI queue, and a failed call leaves the result empty.
class AtspiTextElement final : public AccessibleText {
public:
    explicit AtspiTextElement(AtspiText* text) : text_(text) {}
    // The last unref finalises a libatspi object, so it too runs on the queue, and sync finishes
    // it before the destructor returns.
    ~AtspiTextElement() override {
        AtspiText* text = text_;
        atspiQueue().sync([text] { g_object_unref(text); });
    }

    std::optional<Range> selectedTextRange() override {
        std::optional<Range> result;
        atspiQueue().sync([&] {
            GError* error = nullptr;
            const int caret = atspi_text_get_caret_offset(text_, &error);
            // The return leaves only the lambda; result is still unset, so the caller gets none.
            if (error) return g_error_free(error);
            const int selections = atspi_text_get_n_selections(text_, &error);
            if (error) return g_error_free(error);
            // Starts as the bare caret: with the caret at 12 and nothing selected the answer is
            // location 12, length 0.
            Range range{caret, 0};
            if (selections > 0) {
                AtspiRange* selection = atspi_text_get_selection(text_, 0, &error);
                if (error) return g_error_free(error);
                // An empty selection leaves the caret in place. The ends may come in either order:
                // a start of 9 and an end of 4 give location 4, length 5.
                if (selection && selection->end_offset != selection->start_offset) {
                    range.location = std::min(selection->start_offset, selection->end_offset);
                    range.length = std::abs(selection->end_offset - selection->start_offset);
                }
                g_free(selection);
            }
            result = range;
        });
        return result;
    }

    std::optional<int> numberOfCharacters() override {
        std::optional<int> result;
        atspiQueue().sync([&] {
            GError* error = nullptr;
            const int count = atspi_text_get_character_count(text_, &error);
            if (error) return g_error_free(error);
            result = count;
        });
        return result;
    }

    std::optional<QString> stringForRange(int location, int length) override {
        std::optional<QString> result;
        atspiQueue().sync([&] {
            GError* error = nullptr;
            // AT-SPI takes an end offset rather than a length, and the end is exclusive: location
            // 10 with length 5 asks for 10 to 15.
            gchar* text = atspi_text_get_text(text_, location, location + length, &error);
            if (error) return g_error_free(error);
            if (!text) return;
            result = QString::fromUtf8(text);
            g_free(text);
        });
        return result;
    }

private:
    AtspiText* text_;
};

}  // namespace

AccessibleText::~AccessibleText() = default;

namespace Accessibility {

std::unique_ptr<AccessibleText> focusedTextElement(std::chrono::milliseconds messagingTimeout) {
    // A timeout of zero or less is raised to 1 ms.
    const int timeoutMs = int(std::max<qint64>(1, messagingTimeout.count()));
    std::optional<RunningApplication> frontmost = Workspace::frontmostApplicationNow();
    // 0 stands for an unknown front application, which leaves the search without a preferred one.
    const qint64 pid = frontmost ? frontmost->processIdentifier : 0;
    AtspiText* text = nullptr;
    atspiQueue().sync([&] {
        if (!atspi_session::begin(timeoutMs)) return;
        AtspiAccessible* focused = findFocusedElement(pid);
        if (!focused) return;
        // This gives a new reference, or null when the element has no text interface, so the
        // reference from the search is dropped either way. The new one passes to AtspiTextElement,
        // which releases it.
        text = atspi_accessible_get_text_iface(focused);
        g_object_unref(focused);
    });
    if (!text) return nullptr;
    return std::make_unique<AtspiTextElement>(text);
}

}  // namespace Accessibility
