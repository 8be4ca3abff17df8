#pragma once

#include "platform/clipboard.h"
#include "platform/linux/portal_remote_desktop_keys.h"
#include "platform/system_log.h"

#include <QDBusMessage>
#include <QString>
#include <QVariantList>
#include <QStringList>
#include <QVariantMap>

#include <memory>


// The clipboard through the desktop portal's Clipboard interface, on the
// remote-desktop session shared with the paste keys (PortalRemoteDesktopKeys):
// for the Wayland desktops whose compositor offers no data-control (GNOME,
// KDE Plasma). One consent covers both: the session asks for the clipboard
// (RequestClipboard) before its start. An offer counts as fetched only when
// the desktop asked for a transfer of it and got the bytes.
class PortalClipboard final : public Clipboard {
public:
    // nullptr, with the reason in the user's words, where the portal has no
    // clipboard, the desktop did not grant it, or the session could not start.
    static std::unique_ptr<Clipboard> create(QString* whyNot,
                                             const PortalRemoteDesktopKeys::Options& options = {});
    ~PortalClipboard() override;

    Snapshot snapshot(std::chrono::milliseconds perType, Reading* reading) override;
    quint64 offerText(const QString& text) override;
    quint64 offerItems(const Snapshot& items) override;
    OfferState waitForOffer(quint64 offer, std::chrono::milliseconds timeout) override;
    bool isOwner() override;

private:
    explicit PortalClipboard(std::shared_ptr<PortalRemoteDesktopKeys::Session> session);
    QDBusMessage call(const QString& method, const QVariantList& arguments);
    // From the session's clipboard thread.
    void ownerChanged(const QStringList& types, bool ours);
    void transfer(const QString& mime, uint serial);

    struct Shared;
    std::shared_ptr<PortalRemoteDesktopKeys::Session> session_;
    std::shared_ptr<Shared> shared_;
    SystemLogger logger_{QStringLiteral("PortalClipboard")};
};
