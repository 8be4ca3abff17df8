#pragma once

#include <QString>

#include <chrono>
#include <functional>

class QObject;

// Switching the desktop's accessibility bus on (AT-SPI): "IsEnabled" of
// org.a11y.Status set to true on the session bus's org.a11y.Bus, as a
// desktop's accessibility settings do. Applications started afterwards (and
// most running ones, which follow the switch) then expose their text to
// assistive technologies, so that the text around the caret can be read. The
// bus's launcher keeps the switch in the desktop's settings (GNOME's
// "toolkit-accessibility"), so it stays on for later sessions.
// Only ever called on the user's own request. Main thread.
namespace AccessibilityBus {

struct SwitchOutcome {
    enum class Kind {
        switchedOn,   // set, and the bus reports itself on
        stillOff,     // the launcher took the request but the bus still reports itself off
        refused,      // the launcher answered with an error (`detail` holds its words)
        unreachable,  // no session bus, or nothing answers for org.a11y.Bus
        noAnswer,     // no answer within the time allowed
    };
    Kind kind = Kind::unreachable;
    QString detail;  // the D-Bus error's name and message, for refused (and unreachable, when known)
    bool ok() const { return kind == Kind::switchedOn; }
};

// Sets the switch without waiting and reads the bus's state back: `done` is
// called once, on the thread of `receiver`, with the outcome, within about
// twice `timeout`; never after `receiver` is destroyed.
void switchOn(QObject* receiver, std::function<void(SwitchOutcome)> done,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace AccessibilityBus
