// The front application on a Wayland compositor: the toplevels wlr
// foreign-toplevel management lists (app id, title, the activated one),
// followed on a connection and a thread of their own; where the compositor
// does not list them, the application whose window the accessibility bus
// reports active.

#include "platform/linux/wayland_client.h"
#include "platform/linux/wayland_platform.h"
#include "platform/system_log.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <atomic>
#include <mutex>

namespace {

// Told when the activated toplevel changes; set once for the process.
std::mutex changeHandlerMutex;
std::function<void()> changeHandler;

void activationChanged() {
    std::function<void()> handler;
    {
        std::lock_guard lock(changeHandlerMutex);
        handler = changeHandler;
    }
    if (handler) handler();
}

class ForeignToplevels {
public:
    ForeignToplevels(std::unique_ptr<WaylandClient> client, zwlr_foreign_toplevel_manager_v1* manager)
        : client_(std::move(client)), manager_(manager) {
        zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
        // The toplevels are announced at once, each with its first "done".
        client_->roundtrip();
        client_->start();
    }

    std::vector<RunningApplication> list(bool activatedOnly) {
        return client_->call<std::vector<RunningApplication>>([this, activatedOnly] {
            client_->roundtrip();
            std::vector<RunningApplication> result;
            for (const Toplevel& t : toplevels_) {
                if (activatedOnly && !t.current.activated) continue;
                result.push_back(describe(t));
            }
            return result;
        });
    }

    bool broken() {
        return client_->call<bool>([this] { return client_->broken(); });
    }

    bool activate(unsigned long id) {
        return client_->call<bool>([this, id] {
            client_->roundtrip();
            wl_seat* seat = client_->seat();
            for (const Toplevel& t : toplevels_) {
                if (t.id != id) continue;
                if (!seat) return false;
                zwlr_foreign_toplevel_handle_v1_activate(t.handle, seat);
                return client_->roundtrip();
            }
            return false;
        });
    }

private:
    struct State {
        QString title;
        QString appId;
        bool activated = false;
    };
    struct Toplevel {
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        unsigned long id = 0;  // ours: handles have no number the compositor gives
        State pending;
        State current;
    };

    // The app id is the identifier and the name, as the window class is on
    // X11; the title names a toplevel without one. The compositor gives no
    // process: this program's own windows are known by their app id (its
    // desktop file's name on Wayland, its window class through XWayland).
    static RunningApplication describe(const Toplevel& t) {
        RunningApplication app;
        const QString& id = t.current.appId;
        const QString own = Workspace::ownBundleIdentifier();
        if (!id.isEmpty() && (id == own || id.compare(QCoreApplication::applicationName(), Qt::CaseInsensitive) == 0 ||
                              id == QFileInfo(QCoreApplication::applicationFilePath()).fileName())) {
            app.bundleIdentifier = own;
            app.localizedName = QStringLiteral("Murmela");
            app.processIdentifier = QCoreApplication::applicationPid();
        } else {
            if (!id.isEmpty()) app.bundleIdentifier = id;
            app.localizedName = id.isEmpty() ? std::optional<QString>(t.current.title) : app.bundleIdentifier;
            if (app.localizedName && app.localizedName->isEmpty()) app.localizedName.reset();
        }
        app.window = t.id;
        return app;
    }

    Toplevel* find(zwlr_foreign_toplevel_handle_v1* handle) {
        for (Toplevel& t : toplevels_)
            if (t.handle == handle) return &t;
        return nullptr;
    }

    static void managerToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<ForeignToplevels*>(data);
        Toplevel t;
        t.handle = handle;
        t.id = ++lastId_;
        self->toplevels_.push_back(t);
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, self);
    }
    static void managerFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<ForeignToplevels*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        self->manager_ = nullptr;
    }

    static void handleTitle(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
        if (Toplevel* t = static_cast<ForeignToplevels*>(data)->find(handle)) t->pending.title = QString::fromUtf8(title);
    }
    static void handleAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
        if (Toplevel* t = static_cast<ForeignToplevels*>(data)->find(handle)) t->pending.appId = QString::fromUtf8(appId);
    }
    static void handleOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void handleOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void handleState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
        Toplevel* t = static_cast<ForeignToplevels*>(data)->find(handle);
        if (!t) return;
        t->pending.activated = false;
        const auto* begin = static_cast<const uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
            if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pending.activated = true;
    }
    static void handleDone(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        Toplevel* t = static_cast<ForeignToplevels*>(data)->find(handle);
        if (!t) return;
        const bool front = t->pending.activated || t->current.activated;
        const bool changed = t->pending.activated != t->current.activated || t->pending.appId != t->current.appId ||
                             t->pending.title != t->current.title;
        t->current = t->pending;
        if (front && changed) activationChanged();
    }
    static void handleClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<ForeignToplevels*>(data);
        const Toplevel* t = self->find(handle);
        const bool front = t && t->current.activated;
        std::erase_if(self->toplevels_, [handle](const Toplevel& t) { return t.handle == handle; });
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        if (front) activationChanged();
    }
    static void handleParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {managerToplevel, managerFinished};
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
        handleTitle, handleAppId, handleOutputEnter, handleOutputLeave, handleState, handleDone, handleClosed,
        handleParent};

    std::unique_ptr<WaylandClient> client_;
    zwlr_foreign_toplevel_manager_v1* manager_;
    // Touched only on the connection's thread.
    std::vector<Toplevel> toplevels_;  // in the order the compositor announced them
    // Across connections, so that an id never names two toplevels.
    static inline std::atomic<unsigned long> lastId_ = 0;
};

// The process's one list, made on first use for the compositor of the
// current WAYLAND_DISPLAY; made again when that changes or the compositor
// went away.
ForeignToplevels* toplevels() {
    static std::mutex mutex;
    static std::unique_ptr<ForeignToplevels> current;
    static QByteArray display;
    static bool offered = true;
    std::lock_guard lock(mutex);
    const QByteArray now = qgetenv("WAYLAND_DISPLAY");
    if (now != display || (current && current->broken())) {
        current.reset();
        display = now;
        offered = true;
    }
    if (!current && offered) {
        std::unique_ptr<WaylandClient> client = WaylandClient::connect(nullptr);
        if (!client) return nullptr;
        auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            client->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
        if (!manager) {
            // Asked once per compositor: its globals do not change.
            offered = false;
            return nullptr;
        }
        current = std::make_unique<ForeignToplevels>(std::move(client), manager);
    }
    return current.get();
}

}  // namespace

void WaylandPlatform::setToplevelChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(changeHandlerMutex);
    changeHandler = std::move(handler);
}

std::optional<RunningApplication> WaylandPlatform::frontmostApplication() {
    if (ForeignToplevels* list = toplevels()) {
        std::vector<RunningApplication> front = list->list(true);
        if (front.empty()) return std::nullopt;
        return front.front();
    }
    return atspi_session::activeApplication();
}

std::vector<RunningApplication> WaylandPlatform::runningApplications() {
    if (ForeignToplevels* list = toplevels()) return list->list(false);
    return {};
}

// Without a toplevel list there is no way to ask for a window: the target
// counts as brought back when it is still the one in front (the program's own
// windows do not take the focus), so that a paste never goes to whichever
// window the user moved to.
bool WaylandPlatform::activate(const RunningApplication& application) {
    ForeignToplevels* list = toplevels();
    if (!list) {
        const std::optional<RunningApplication> front = atspi_session::activeApplication();
        return front && front->processIdentifier > 0 && front->processIdentifier == application.processIdentifier;
    }
    if (!application.window) return false;
    return list->activate(application.window);
}
