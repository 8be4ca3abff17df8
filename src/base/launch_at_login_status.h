#pragma once

#include <QString>

#include <functional>
#include <optional>

// Whether the program starts at login, with the system's answer cached until
// the next change request.
//
// Used through its fields: `read()` returns `cached` when it holds an answer,
// otherwise asks `provider` and keeps its answer; `write()` forgets the
// cached answer first and then asks `registrar` for the change, so the next
// read asks the system again whether or not the change worked. Main thread
// only; no locking.
class LaunchAtLoginStatus {
public:
    // Asks the system whether the program is registered to start at login.
    using Provider = std::function<bool()>;
    // Registers (true) or unregisters (false) the program. Returns false on
    // failure and sets `*error` (when not null) to the system's reason,
    // unchanged.
    using Registrar = std::function<bool(bool enabled, QString* error)>;

    Provider provider;
    Registrar registrar;
    std::optional<bool> cached;

    LaunchAtLoginStatus(Provider provider, Registrar registrar);

    // Over the XDG autostart entry of the desktop session.
    static LaunchAtLoginStatus system();

    bool read();
    // Returns false with `*error` set when the registrar fails.
    bool write(bool enabled, QString* error = nullptr);
    // Forces a fresh answer on the next read.
    void invalidate() { cached.reset(); }
};
