/*
 * Answers whether the program starts at login and changes that setting, through two replaceable
 * callbacks and a cached answer.
 */
#include "base/launch_at_login_status.h"

#include "platform/login_items.h"

LaunchAtLoginStatus::LaunchAtLoginStatus(Provider provider, Registrar registrar)
    : provider(std::move(provider)), registrar(std::move(registrar)) {}

LaunchAtLoginStatus LaunchAtLoginStatus::system() {
    return LaunchAtLoginStatus([] { return LoginItems::isEnabled(); },
                               [](bool enabled, QString* error) { return LoginItems::setEnabled(enabled, error); });
}

bool LaunchAtLoginStatus::read() {
    if (cached) return *cached;
    // Without a provider the answer is false and is cached too, so a provider assigned later needs
    // invalidate() first.
    const bool answer = provider ? provider() : false;
    cached = answer;
    return answer;
}

bool LaunchAtLoginStatus::write(bool enabled, QString* error) {
    cached.reset();
    if (!registrar) {
        if (error) *error = QStringLiteral("No launch-at-login registrar");
        return false;
    }
    // Collected locally so that the caller's string stays untouched on success.
    QString reason;
    const bool ok = registrar(enabled, &reason);
    if (!ok && error) *error = reason;
    return ok;
}
