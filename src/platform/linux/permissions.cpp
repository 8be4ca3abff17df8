#include "platform/permissions.h"

#include "platform/desktop_session.h"
#include "platform/linux/pulse_connection.h"

#include <QByteArray>
#include <QMetaObject>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Permissions {

bool microphoneAuthorized() { return PulseConnection::shared().hasMicrophone(); }

bool soundServerReachable() { return PulseConnection::shared().snapshot().phase == PulseConnection::Phase::ready; }

namespace {

// One observation: the loop thread posts to the receiver while it lives;
// the receiver's destruction clears it first (under the same mutex), and Qt
// drops what was posted to an object that is destroyed.
struct MicrophoneObservation {
    std::mutex mutex;
    QObject* receiver = nullptr;
    std::function<void(bool)> handler;
    bool last = false;
    bool armed = false;
    PulseConnection::ObserverID id = 0;
};

}  // namespace

void observeMicrophone(QObject* receiver, std::function<void(bool)> handler) {
    if (!receiver || !handler) return;
    PulseConnection& connection = PulseConnection::shared();
    auto observation = std::make_shared<MicrophoneObservation>();
    observation->receiver = receiver;
    observation->handler = std::move(handler);
    const std::weak_ptr<MicrophoneObservation> weak = observation;
    const PulseConnection::ObserverID id = connection.addObserver([observation](PulseConnection::Event event) {
        if (event != PulseConnection::Event::snapshotChanged) return;
        const bool now = PulseConnection::shared().hasMicrophone();
        std::lock_guard guard(observation->mutex);
        if (!observation->armed || !observation->receiver || now == observation->last) return;
        observation->last = now;
        std::function<void(bool)> handler = observation->handler;
        QMetaObject::invokeMethod(observation->receiver, [handler, now] { handler(now); }, Qt::QueuedConnection);
    });
    {
        // Read after registering: a change published before this read is in
        // it, one published after it reaches the observer.
        std::lock_guard guard(observation->mutex);
        observation->id = id;
        observation->last = connection.hasMicrophone();
        observation->armed = true;
    }
    QObject::connect(receiver, &QObject::destroyed, receiver, [weak] {
        const std::shared_ptr<MicrophoneObservation> observation = weak.lock();
        if (!observation) return;
        PulseConnection::ObserverID id = 0;
        {
            std::lock_guard guard(observation->mutex);
            observation->receiver = nullptr;
            id = observation->id;
        }
        // Outside the observation's mutex: an observer call in progress holds
        // the connection's observer lock and waits for that mutex.
        PulseConnection::shared().removeObserver(id);
    }, Qt::DirectConnection);
}

bool accessibilityTrusted() {
    // A Wayland compositor grants no such permission: whether the paste keys
    // can be typed is learnt when the keys are made, with the reason.
    if (DesktopSession::current().isWayland()) return true;
    using Clock = std::chrono::steady_clock;
    struct Decision {
        bool trusted = false;
        // Set when no X server answered: then the answer is asked again later.
        std::optional<Clock::time_point> retryAfter;
    };
    static std::mutex mutex;
    static std::map<QByteArray, Decision> decisions;  // by the value of DISPLAY

    const QByteArray display = qgetenv("DISPLAY");
    std::lock_guard guard(mutex);
    const auto known = decisions.find(display);
    if (known != decisions.end() && (!known->second.retryAfter || Clock::now() < *known->second.retryAfter))
        return known->second.trusted;

    Decision decision;
    Display* connection = display.isEmpty() ? nullptr : XOpenDisplay(display.constData());
    if (connection) {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        decision.trusted = XTestQueryExtension(connection, &eventBase, &errorBase, &major, &minor);
        XCloseDisplay(connection);
    } else {
        decision.retryAfter = Clock::now() + std::chrono::seconds(1);
    }
    decisions[display] = decision;
    return decision.trusted;
}

}  // namespace Permissions

namespace Hardware {

bool isSupportedArchitecture() { return true; }

}  // namespace Hardware
