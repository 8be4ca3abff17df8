/*
 * Follows the desktop's light or dark preference through the settings portal and reports changes
 * as a Qt signal. A Watch with its own bus connection first subscribes to the portal's change
 * signal and then asks for the current value without blocking. Both answers pass through the same
 * unwrapping and mapping and end in DesktopAppearance::apply(), which emits only when the scheme
 * differs from the last one. Without a bus or a usable answer, the scheme simply stays as it was.
 */
#include "platform/desktop_appearance.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QUuid>

#include <functional>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The number inside an answer: ReadOne gives the value in a variant, the
// older Read a variant in a variant.
std::optional<quint32> schemeNumber(QVariant value) {
    // Peels off one variant per round, three at most, and stops at the first plain value. Read's
    // doubly wrapped 1 and ReadOne's singly wrapped 1 both end as 1.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const quint32 number = value.toUInt(&ok);
    // Not a number: the callers then leave the current scheme alone.
    if (!ok) return std::nullopt;
    return number;
}

}  // namespace

DesktopColorScheme desktopColorSchemeFromPortal(quint32 value) {
    // 0 and any number not known here count as no preference.
    switch (value) {
    case 1: return DesktopColorScheme::dark;
    case 2: return DesktopColorScheme::light;
    default: return DesktopColorScheme::noPreference;
    }
}

namespace portal_appearance {

// The bus connection and the receiver of the portal's signal.
class Watch : public QObject {
    Q_OBJECT
public:
    Watch(std::function<void(DesktopColorScheme)> apply, const std::optional<QString>& address)
        : apply_(std::move(apply)),
          name_(QStringLiteral("murmela-appearance-") + QUuid::createUuid().toString(QUuid::Id128)),
          bus_(address ? QDBusConnection::connectToBus(*address, name_)
                       : QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)) {}
    // The name is unique to this object, so this closes no connection used elsewhere.
    ~Watch() override { QDBusConnection::disconnectFromBus(name_); }

    void start() {
        if (!bus_.isConnected()) return;
        // The slot's argument type must be known by name before the first
        // connection of the process looks the slot up.
        qRegisterMetaType<QDBusVariant>();
        // Subscribed before the first read, so that a change made in between is not missed.
        bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                     SLOT(settingChanged(QString, QString, QDBusVariant)));
        read(QStringLiteral("ReadOne"));
    }

public slots:
    void settingChanged(const QString& space, const QString& key, const QDBusVariant& value) {
        // The signal covers all settings of the portal; only the colour scheme matters here.
        if (space != kNamespace || key != kKey) return;
        if (const std::optional<quint32> number = schemeNumber(value.variant()))
            apply_(desktopColorSchemeFromPortal(*number));
    }

private:
    void read(const QString& method) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        call << kNamespace << kKey;
        // Owned by this object, which is also the context of the connection below, so an answer
        // that comes after its destruction runs nothing.
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 2000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, method] {
            // Deleted later because its own signal is still being delivered.
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            if (reply.type() == QDBusMessage::ErrorMessage) {
                // Portals before ReadOne know only Read.
                if (method == QLatin1String("ReadOne") &&
                    reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                    read(QStringLiteral("Read"));
                // Other errors end here, and so does a failure of Read itself: there is one retry
                // at most.
                return;
            }
            if (const std::optional<quint32> number = schemeNumber(reply.arguments().value(0)))
                apply_(desktopColorSchemeFromPortal(*number));
        });
    }

    std::function<void(DesktopColorScheme)> apply_;
    // Must stay declared before bus_, whose initializer uses it.
    QString name_;
    QDBusConnection bus_;
};

}  // namespace portal_appearance

struct DesktopAppearance::Connection {
    std::unique_ptr<portal_appearance::Watch> watch;
};

DesktopAppearance::DesktopAppearance(Options options, QObject* parent)
    : QObject(parent), connection_(std::make_unique<Connection>()) {
    connection_->watch = std::make_unique<portal_appearance::Watch>(
        [this](DesktopColorScheme scheme) { apply(scheme); }, options.busAddress);
    connection_->watch->start();
}

DesktopAppearance::~DesktopAppearance() = default;

DesktopAppearance& DesktopAppearance::shared() {
    // Made on the first call and owned by the application object, which should therefore exist by
    // then.
    static DesktopAppearance* appearance = new DesktopAppearance({}, QCoreApplication::instance());
    return *appearance;
}

void DesktopAppearance::apply(DesktopColorScheme scheme) {
    // The first answer and a signal may report the same scheme; listeners hear of it once.
    if (scheme == scheme_) return;
    scheme_ = scheme;
    emit colorSchemeChanged();
}

#include "portal_desktop_appearance.moc"
