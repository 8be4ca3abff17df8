// The entry points of the session's clipboard, paste keys and workspace
// (murmela_linux_session): each asks which session this is and hands over to
// the Wayland or the X11 implementation, so that neither of those facilities
// needs the other. XWayland's clipboard reaches Wayland programs only while
// one of its own windows has the focus, XTest keys reach only XWayland's
// windows and XWayland knows only its own windows: in a Wayland session the
// compositor's are used.
//
// The frontmost application is kept here too (see workspace.h): one answer,
// asked on the tracker's own worker, so that no caller on the main thread
// waits for the X server, the compositor or the accessibility bus.

#include "core/async.h"
#include "core/serial_queue.h"
#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "platform/floating_window.h"
#include "platform/key_synthesizer.h"
#include "platform/linux/wayland_platform.h"
#include "platform/linux/x11_platform.h"
#include "platform/workspace.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <mutex>
#include <utility>
#include <vector>

namespace {

bool wayland() { return DesktopSession::current().isWayland(); }

std::optional<RunningApplication> askDesktop() {
    return wayland() ? WaylandPlatform::frontmostApplication() : X11Platform::frontmostApplication();
}

bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The process's one answer. `mutex_` guards the answer, the flags and the
// observers; the asks run on `queue_`; observers are called on the main
// thread through `hub_`, an object that lives there.
class FrontmostTracker {
public:
    static FrontmostTracker& shared() {
        static FrontmostTracker tracker;
        return tracker;
    }

    std::optional<RunningApplication> read() {
        watchActiveWindow();
        askBehind();
        std::lock_guard lock(mutex_);
        return last_;
    }

    QCoro::Task<std::optional<RunningApplication>> ask() {
        watchActiveWindow();
        return async::onQueue(queue_, [this] {
            if (closing()) return std::optional<RunningApplication>();
            std::optional<RunningApplication> found = askDesktop();
            settle(found);
            return found;
        });
    }

    void observe(QObject* receiver, std::function<void()> handler) {
        if (!receiver) return;
        watchActiveWindow();
        std::lock_guard lock(mutex_);
        observers_.push_back({QPointer<QObject>(receiver), std::move(handler)});
    }

    // A notice that the desktop's active window changed, from any thread.
    void askBehind() {
        {
            std::lock_guard lock(mutex_);
            if (askQueued_) return;
            askQueued_ = true;
        }
        queue_.async([this] {
            {
                std::lock_guard lock(mutex_);
                askQueued_ = false;  // a notice during this ask asks once more
                if (closing_) return;
            }
            settle(askDesktop());
        });
    }

private:
    FrontmostTracker() : queue_(QStringLiteral("be.corvane.murmela.frontmost")) {
        WaylandPlatform::setToplevelChangeHandler([this] { askBehind(); });
    }
    // At exit, after the application (and the hub with it) went.
    ~FrontmostTracker() {
        WaylandPlatform::setToplevelChangeHandler({});
        std::lock_guard lock(mutex_);
        closing_ = true;  // what is still queued asks nothing
    }

    bool closing() {
        std::lock_guard lock(mutex_);
        return closing_;
    }

    struct Observer {
        QPointer<QObject> receiver;  // read on the main thread only
        std::function<void()> handler;
    };

    void settle(const std::optional<RunningApplication>& found) {
        std::lock_guard lock(mutex_);
        const bool changed = !known_ || found != last_;
        last_ = found;
        known_ = true;
        // Posted under the lock, so that the hub is not deleted meanwhile.
        if (changed && !observers_.empty() && hub_ && QCoreApplication::instance())
            QMetaObject::invokeMethod(hub_, [this] { notify(); }, Qt::QueuedConnection);
    }

    // On the main thread.
    void notify() {
        std::vector<Observer> observers;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(observers_, [](const Observer& o) { return o.receiver.isNull(); });
            observers = observers_;
        }
        for (const Observer& o : observers)
            if (o.receiver && o.handler) o.handler();
    }

    // The first call on the main thread makes the hub and, on X11, follows
    // the root window's active window from there.
    void watchActiveWindow() {
        if (!onMainThread()) return;
        {
            std::lock_guard lock(mutex_);
            if (hub_) return;
            // Goes with the application's objects; forgotten as it goes.
            hub_ = new QObject(QCoreApplication::instance());
            QObject::connect(hub_, &QObject::destroyed, [this] {
                std::lock_guard lock(mutex_);
                hub_ = nullptr;
            });
        }
        if (!wayland()) FloatingWindow::observeActiveWindow(hub_, [this] { askBehind(); });
    }

    std::mutex mutex_;
    std::optional<RunningApplication> last_;
    bool known_ = false;
    bool askQueued_ = false;
    bool closing_ = false;
    QObject* hub_ = nullptr;
    std::vector<Observer> observers_;
    SerialQueue queue_;  // last: stopped first
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::create(Selection selection, QString* whyNot) {
    return wayland() ? WaylandPlatform::createClipboard(selection, whyNot)
                     : X11Platform::createClipboard(selection, whyNot);
}

std::unique_ptr<KeySynthesizer> KeySynthesizer::create(QString* whyNot) {
    return wayland() ? WaylandPlatform::createKeySynthesizer(whyNot) : X11Platform::createKeySynthesizer(whyNot);
}

namespace Workspace {

std::optional<RunningApplication> frontmostApplication() { return FrontmostTracker::shared().read(); }

QCoro::Task<std::optional<RunningApplication>> askFrontmostApplication() { return FrontmostTracker::shared().ask(); }

std::optional<RunningApplication> frontmostApplicationNow() { return askDesktop(); }

void observeFrontmostApplication(QObject* receiver, std::function<void()> handler) {
    FrontmostTracker::shared().observe(receiver, std::move(handler));
}

std::vector<RunningApplication> runningApplications() {
    return wayland() ? WaylandPlatform::runningApplications() : X11Platform::runningApplications();
}

bool activate(const RunningApplication& application) {
    return wayland() ? WaylandPlatform::activate(application) : X11Platform::activate(application);
}

}  // namespace Workspace
