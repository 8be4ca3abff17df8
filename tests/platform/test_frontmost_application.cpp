// The front application as the main thread reads it: one answer the
// workspace asks on a worker of its own. In a Wayland session without a
// compositor's toplevel list the question goes to the accessibility bus,
// whose address the session bus's org.a11y.Bus gives; here a fake of it on a
// private session bus holds every question until the case lets it answer,
// as a bus that is slow to answer would.

#include "platform/workspace.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

const QString kService = QStringLiteral("org.a11y.Bus");
const QString kPath = QStringLiteral("/org/a11y/bus");

// Its messages are handled on the main thread, which the cases keep running.
class HeldAccessibilityBus : public QDBusVirtualObject {
public:
    explicit HeldAccessibilityBus(const QString& address)
        : bus_(QDBusConnection::connectToBus(address, QStringLiteral("held-a11y-bus"))) {
        registered_ = bus_.isConnected() && bus_.registerVirtualObject(kPath, this) && bus_.registerService(kService);
    }
    ~HeldAccessibilityBus() override {
        answerAll();
        bus_.unregisterService(kService);
        bus_.unregisterObject(kPath);
        QDBusConnection::disconnectFromBus(QStringLiteral("held-a11y-bus"));
    }
    bool registered() const { return registered_; }
    int asked() const { return asked_; }
    // Whether whoever asked the latest question held is still on the bus,
    // waiting for its answer (an asker that gave up has closed its
    // connection).
    bool askerWaits() const {
        if (held_.empty()) return false;
        return bus_.interface()->isServiceRegistered(held_.back().service()).value();
    }

    // Every question held so far gets an address where no bus listens.
    void answerAll() {
        for (const QDBusMessage& question : held_)
            bus_.send(question.createReply(QStringLiteral("unix:path=/nonexistent/murmela-a11y-bus")));
        held_.clear();
    }

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"org.a11y.Bus\"><method name=\"GetAddress\">"
                              "<arg name=\"address\" type=\"s\" direction=\"out\"/></method></interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        QMetaObject::invokeMethod(
            this,
            [this, message] {
                if (message.member() != QStringLiteral("GetAddress")) {
                    bus_.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
                    return;
                }
                ++asked_;
                message.setDelayedReply(true);
                held_.push_back(message);
            },
            Qt::QueuedConnection);
        return true;
    }

private:
    QDBusConnection bus_;
    bool registered_ = false;
    int asked_ = 0;
    std::vector<QDBusMessage> held_;
};

// A Wayland session whose compositor is not there: no toplevel list, so the
// accessibility bus is asked.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        previous_ = qgetenv(name);
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
    ~ScopedVariable() {
        if (had_) qputenv(name_, previous_);
        else qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray previous_;
};

QCoro::Task<> keep(QCoro::Task<std::optional<RunningApplication>> task, std::shared_ptr<bool> finished,
                   std::shared_ptr<std::optional<RunningApplication>> answer) {
    *answer = co_await task;
    *finished = true;
}

}  // namespace

TEST(FrontmostApplication, TheMainThreadGoesOnWhileTheAccessibilityBusHoldsTheQuestion) {
    DBusSessionFixture session;
    ASSERT_TRUE(session.ok()) << session.error().toStdString();
    const ScopedVariable type("XDG_SESSION_TYPE", "wayland");
    const ScopedVariable display("WAYLAND_DISPLAY", "murmela-test-no-compositor");
    const ScopedVariable direct("AT_SPI_BUS_ADDRESS", QByteArray());
    HeldAccessibilityBus accessibility(session.address());
    ASSERT_TRUE(accessibility.registered());

    QObject receiver;
    int heard = 0;
    Workspace::observeFrontmostApplication(&receiver, [&heard] { ++heard; });

    // The read gives the answer there is (none yet) at once: when it is
    // back, the question it started is still waiting at the bus (a read that
    // waited for the answer would come back only once its asker gave up).
    EXPECT_FALSE(Workspace::frontmostApplication());
    ASSERT_TRUE(waitUntil([&] { return accessibility.asked() >= 1; }, 10000));
    EXPECT_TRUE(accessibility.askerWaits());
    for (int read = 0; read < 3; ++read) EXPECT_FALSE(Workspace::frontmostApplication());
    EXPECT_TRUE(accessibility.askerWaits());
    EXPECT_EQ(heard, 0) << "the answer came before the bus gave one";

    // An ask as of now is pending while the bus holds it too, and the main
    // thread serves the bus meanwhile.
    auto finished = std::make_shared<bool>(false);
    auto answer = std::make_shared<std::optional<RunningApplication>>();
    QCoro::Task<> asking = keep(Workspace::askFrontmostApplication(), finished, answer);
    accessibility.answerAll();
    ASSERT_TRUE(waitUntil([&] { return accessibility.asked() >= 2; }, 10000));
    EXPECT_FALSE(*finished);

    // Once the bus answers (where no bus listens), the ask ends with none and
    // the observer hears of the first answer.
    ASSERT_TRUE(waitUntil(
        [&] {
            accessibility.answerAll();
            return *finished;
        },
        10000));
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(waitUntil([&] { return heard >= 1; }, 10000));
}
