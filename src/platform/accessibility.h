#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// One text element of another application, read through the desktop's
// accessibility interface. Offsets and counts are those of the interface: on
// this system (AT-SPI) they count characters (Unicode code points) of the
// element's text. Every read may fail (the application does not answer in
// time, the element went away): failures are none, never exceptions.
class AccessibleText {
public:
    struct Range {
        int location = 0;
        int length = 0;  // 0: a bare caret at `location`
    };

    virtual ~AccessibleText();

    // The selection, or the caret as an empty range.
    virtual std::optional<Range> selectedTextRange() = 0;
    virtual std::optional<int> numberOfCharacters() = 0;
    virtual std::optional<QString> stringForRange(int location, int length) = 0;
};

namespace Accessibility {

// The text element that has the keyboard focus in the active window (of the
// frontmost application when the window manager names one). None when no
// element has the focus, when it is not a text element, or when the
// accessibility bus is switched off or unreachable. Every query gives up
// after `messagingTimeout`. Blocks the calling thread while it asks; call it
// off the main thread in the program.
std::unique_ptr<AccessibleText> focusedTextElement(std::chrono::milliseconds messagingTimeout);

}  // namespace Accessibility
