/*
 * Drives a media pauser against fake MPRIS players that sit on the fixture's bus and answer real
 * D-Bus calls. Each player appends what it receives to one log shared through the fixture, so a
 * test can check the order of calls across players as well as their final status. The pause and
 * resume calls return coroutine tasks, while the players answer from the same main thread. A test
 * therefore has to turn the event loop, through finish() or waitUntil(), before it looks at
 * results.
 */
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "system/media/media_playback_pauser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <vector>

// Readable failure messages for Qt strings.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
// These overloads stay outside the unnamed namespace below because GoogleTest finds PrintTo by
// argument-dependent lookup, which searches the global namespace for Qt's types. Moved inside,
// they would not be found and failures would fall back to generic printing.
void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '{' << list.join(QStringLiteral(", ")).toStdString() << '}';
}

namespace {

// All fakes export this same path. That works because each has its own connection, so the bus name
// tells them apart.
const QString kPlayerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
// Reading a property and announcing its change both go through this standard interface, not
// through the player's own one.
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// What every fake player saw, in the order it happened, across players:
// "<name> Get PlaybackStatus", "<name> Pause", "<name> Pause answered", ...
using EventLog = std::vector<QString>;

// A small MPRIS player on a connection of its own to the test's bus, so that
// the pauser's calls really travel through the bus daemon. Messages are handled
// on the main thread; tests keep the event loop running while they wait.
class FakeMprisPlayer : public QDBusVirtualObject {
public:
    // neverAnswers drops status queries and commands alike; ignoresCommands reports its status but
    // swallows Pause, Play and PlayPause. Dropped calls are still logged, and no error is sent, so
    // the caller has to run into its own timeout.
    enum class Answering { always, neverAnswers, ignoresCommands };

    // Names must differ between living players: Qt hands back the existing connection when
    // connectToBus() is given a name already in use, and two fakes would then share one.
    FakeMprisPlayer(const QString& busAddress, QString name, QString status, EventLog* log,
                    Answering answering = Answering::always)
        : name_(std::move(name)),
          status_(std::move(status)),
          log_(log),
          answering_(answering),
          connectionName_(QStringLiteral("fake-player-") + name_),
          bus_(QDBusConnection::connectToBus(busAddress, connectionName_)) {
        // The object is exported before the bus name is claimed, so whoever sees the name can
        // already call the player. The chain stops at the first failure and leaves the flag false,
        // which addPlayer() reports.
        registered_ = bus_.isConnected() && bus_.registerVirtualObject(kPlayerPath, this) &&
                      bus_.registerService(busName());
    }
    // Giving up the name first makes the player vanish from the bus before its object does. Qt
    // keeps named connections in a process-wide table, so without the disconnect a later player of
    // the same name would be given this old connection.
    ~FakeMprisPlayer() override {
        bus_.unregisterService(busName());
        bus_.unregisterObject(kPlayerPath);
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    bool registered() const { return registered_; }
    QString busName() const { return QStringLiteral("org.mpris.MediaPlayer2.") + name_; }
    QString status() const { return status_; }
    // Pause / Play / PlayPause answer only after this delay.
    void setCommandReplyDelay(int ms) { commandReplyDelayMs_ = ms; }

    // Qt asks for this text when a client introspects the object. It does not steer dispatch: a
    // command added here also needs a branch in handle().
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.mpris.MediaPlayer2\"><method name=\"Raise\"/><method name=\"Quit\"/></interface>"
            "<interface name=\"org.mpris.MediaPlayer2.Player\"><method name=\"Pause\"/><method name=\"Play\"/>"
            "<method name=\"PlayPause\"/><property name=\"PlaybackStatus\" type=\"s\" access=\"read\"/></interface>");
    }

    // The message is captured by value because the reference need not outlive this call. With the
    // player as context object, Qt discards the queued call if the player is destroyed first.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        // Handled as an event of the main thread, whichever thread delivers it.
        QMetaObject::invokeMethod(this, [this, message] { handle(message); }, Qt::QueuedConnection);
        // True tells Qt the message is taken, so it sends no error of its own; any reply comes
        // later from handle().
        return true;
    }

private:
    // Each branch logs before it decides whether to answer, so even a silent player leaves a trace
    // such as "a-silent Get PlaybackStatus".
    void handle(const QDBusMessage& message) {
        const QString member = message.member();
        if (message.interface() == kPropertiesInterface && member == QStringLiteral("Get")) {
            // Get carries the interface name at index 0 and the property name at index 1. With too
            // few arguments value(1) is an invalid variant, the name becomes empty and the call
            // ends in the error reply below.
            const QString property = message.arguments().value(1).toString();
            log_->push_back(name_ + QStringLiteral(" Get ") + property);
            if (answering_ == Answering::neverAnswers) return;
            if (property != QStringLiteral("PlaybackStatus")) {
                bus_.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such property")));
                return;
            }
            // The D-Bus standard has Get return a variant, hence the QDBusVariant wrapper; a bare
            // string would go out with a different signature.
            bus_.send(message.createReply(QVariant::fromValue(QDBusVariant(status_))));
            return;
        }
        if (message.interface() == kPlayerInterface &&
            (member == QStringLiteral("Pause") || member == QStringLiteral("Play") ||
             member == QStringLiteral("PlayPause"))) {
            // Written on arrival, while the "answered" entry follows after the delay. The pair
            // shows whether another call slipped in between.
            log_->push_back(name_ + QLatin1Char(' ') + member);
            if (answering_ != Answering::always) return;
            // Even a delay of 0 goes through the event loop, so the status never changes inside
            // handle() itself. The context object cancels the timer's work if the player is
            // destroyed while it waits.
            QTimer::singleShot(commandReplyDelayMs_, this, [this, message, member] {
                // PlayPause toggles: "Playing" becomes "Paused", and any other status, "Stopped"
                // included, becomes "Playing".
                if (member == QStringLiteral("Pause")) setStatus(QStringLiteral("Paused"));
                else if (member == QStringLiteral("Play")) setStatus(QStringLiteral("Playing"));
                else setStatus(status_ == QStringLiteral("Playing") ? QStringLiteral("Paused")
                                                                    : QStringLiteral("Playing"));
                // Logged before the reply is sent, so this entry precedes whatever the caller does
                // in response.
                log_->push_back(name_ + QLatin1Char(' ') + member + QStringLiteral(" answered"));
                bus_.send(message.createReply());
            });
            return;
        }
        // Tests compare the whole log, so a call nobody planned for shows up as a failure. The
        // error reply spares the caller a wait for its timeout.
        log_->push_back(name_ + QStringLiteral(" unexpected ") + message.interface() + QLatin1Char('.') + member);
        bus_.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }

    // The signal's arguments follow the standard layout: interface, changed values, then names of
    // invalidated properties, here none. For a command it leaves before the reply on the same
    // connection.
    void setStatus(const QString& status) {
        status_ = status;
        QDBusMessage signal = QDBusMessage::createSignal(kPlayerPath, kPropertiesInterface,
                                                         QStringLiteral("PropertiesChanged"));
        signal << kPlayerInterface << QVariantMap{{QStringLiteral("PlaybackStatus"), status_}} << QStringList{};
        bus_.send(signal);
    }

    QString name_;
    QString status_;
    // Not owned. The log has to outlive the player, which the fixture ensures by its member order.
    EventLog* log_;
    Answering answering_;
    int commandReplyDelayMs_ = 0;
    // Must stay between name_ and bus_: members are initialised in declaration order, this one is
    // built from name_, and bus_ is opened with it.
    QString connectionName_;
    QDBusConnection bus_;
    bool registered_ = false;
};

class MediaPauserTest : public ::testing::Test {
protected:
    // A fatal failure here keeps GoogleTest from running the test body without a bus.
    void SetUp() override { ASSERT_TRUE(session_.ok()) << session_.error().toStdString(); }

    // The returned reference survives later calls, because the vector holds pointers and the
    // players themselves do not move. A failed registration is reported with EXPECT, since ASSERT
    // cannot be used in a function that returns a value.
    FakeMprisPlayer& addPlayer(const QString& name, const QString& status,
                               FakeMprisPlayer::Answering answering = FakeMprisPlayer::Answering::always) {
        players_.push_back(std::make_unique<FakeMprisPlayer>(session_.address(), name, status, &log_, answering));
        EXPECT_TRUE(players_.back()->registered()) << name.toStdString();
        return *players_.back();
    }

    // A pauser over the test's bus; by default it reads the real setting.
    std::unique_ptr<MediaPlaybackPauser> makePauser(int callTimeoutMs = MprisMediaController::kDefaultCallTimeoutMs,
                                                    MediaPlaybackPauser::EnabledFunction isEnabled =
                                                        &MediaPlaybackPauser::autoPauseSettingEnabled) {
        // Tests with silent players pass a short timeout, so that unanswered calls end well before
        // finish() gives up after 10000 ms.
        return std::make_unique<MediaPlaybackPauser>(
            std::make_shared<MprisMediaController>(session_.address(), callTimeoutMs), std::move(isEnabled));
    }

    // Keeps the event loop (and so the fake players) running until it is done.
    static void finish(const QCoro::Task<>& task) {
        // A timeout marks the test as failed but returns from this helper alone, so the caller's
        // next checks still run. A task passed as a temporary lives until the wait is over.
        ASSERT_TRUE(waitUntil([&] { return task.isReady(); }, 10000));
    }

    QStringList events() const { return QStringList(log_.begin(), log_.end()); }

    // Destruction runs in reverse order: the players go first, while the log they write to and the
    // bus they unregister from still exist.
    DBusSessionFixture session_;
    EventLog log_;
    std::vector<std::unique_ptr<FakeMprisPlayer>> players_;
};

// The players are added as vlc, rhythmbox, spotify, yet calls are expected in name order, so the
// result must not depend on who joined the bus first.
TEST_F(MediaPauserTest, PausesThePlayingPlayersInOrderAndResumesExactlyThose) {
    FakeMprisPlayer& vlc = addPlayer(QStringLiteral("vlc"), QStringLiteral("Playing"));
    FakeMprisPlayer& rhythmbox = addPlayer(QStringLiteral("rhythmbox"), QStringLiteral("Paused"));
    FakeMprisPlayer& spotify = addPlayer(QStringLiteral("spotify"), QStringLiteral("Playing"));
    auto pauser = makePauser();

    finish(pauser->pauseActivePlayers());
    EXPECT_EQ(pauser->pausedByUs(), QStringList({spotify.busName(), vlc.busName()}));
    EXPECT_EQ(vlc.status(), QStringLiteral("Paused"));
    EXPECT_EQ(spotify.status(), QStringLiteral("Paused"));

    finish(pauser->resumePausedPlayers());
    EXPECT_TRUE(pauser->pausedByUs().isEmpty());
    EXPECT_EQ(vlc.status(), QStringLiteral("Playing"));
    EXPECT_EQ(spotify.status(), QStringLiteral("Playing"));
    EXPECT_EQ(rhythmbox.status(), QStringLiteral("Paused"));  // it was not ours to start
    // The exact list pins three things: all statuses are read before the first Pause, each command
    // is answered before the next one goes out, and resuming sends Play without asking for the
    // status again.
    EXPECT_EQ(events(), QStringList({
                            "rhythmbox Get PlaybackStatus", "spotify Get PlaybackStatus", "vlc Get PlaybackStatus",
                            "spotify Pause", "spotify Pause answered", "vlc Pause", "vlc Pause answered",
                            "spotify Play", "spotify Play answered", "vlc Play", "vlc Play answered",
                        }));
}

// The final status alone would not reveal a needless Pause, which leaves a paused player paused.
// The exact event list does.
TEST_F(MediaPauserTest, APausedPlayerIsSentNothingNowOrAtResume) {
    FakeMprisPlayer& player = addPlayer(QStringLiteral("rhythmbox"), QStringLiteral("Paused"));
    auto pauser = makePauser();
    finish(pauser->pauseActivePlayers());
    finish(pauser->resumePausedPlayers());
    EXPECT_EQ(events(), QStringList({"rhythmbox Get PlaybackStatus"}));
    EXPECT_EQ(player.status(), QStringLiteral("Paused"));
}

struct SettingCase {
    const char* label;
    // An empty optional leaves the key untouched, so that case exercises the default, which is to
    // pause.
    std::optional<bool> stored;  // none: the key has no value
    bool pauses;
};

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.label; }

// Takes the parameter through WithParamInterface because MediaPauserTest already derives from
// Test; TestWithParam would bring in a second Test base.
class MediaPauserSettingTest : public MediaPauserTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(MediaPauserSettingTest, FollowsMediaAutoPauseEnabled) {
    const SettingCase& c = GetParam();
    // Stored before the pause is requested. The "absent" case writes nothing and so relies on the
    // key having no value when the test starts.
    if (c.stored) UserDefaults::standard().setBool(QStringLiteral("mediaAutoPauseEnabled"), *c.stored);
    FakeMprisPlayer& player = addPlayer(QStringLiteral("spotify"), QStringLiteral("Playing"));
    auto pauser = makePauser();
    finish(pauser->pauseActivePlayers());
    if (c.pauses) {
        EXPECT_EQ(player.status(), QStringLiteral("Paused"));
        EXPECT_EQ(pauser->pausedByUs(), QStringList({player.busName()}));
    } else {
        // An empty log is stricter than an unchanged status: with the setting off, players must
        // not even be asked what they are doing.
        EXPECT_TRUE(log_.empty()) << events().join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(player.status(), QStringLiteral("Playing"));
    }
}

// The lambda makes the label the test's name suffix, so labels must be unique and free of spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Setting, MediaPauserSettingTest,
                         ::testing::Values(SettingCase{"absent", std::nullopt, true}, SettingCase{"on", true, true},
                                           SettingCase{"off", false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(MediaPauserTest, ResumesWhatWasPausedEvenWhenTheSettingWasTurnedOffMeanwhile) {
    FakeMprisPlayer& player = addPlayer(QStringLiteral("spotify"), QStringLiteral("Playing"));
    auto pauser = makePauser();
    finish(pauser->pauseActivePlayers());
    // makePauser() hands over the real setting reader, so a resume that consulted it would now see
    // false and leave the player paused.
    UserDefaults::standard().setBool(QStringLiteral("mediaAutoPauseEnabled"), false);
    finish(pauser->resumePausedPlayers());
    EXPECT_EQ(player.status(), QStringLiteral("Playing"));
}

TEST_F(MediaPauserTest, ASecondPauseKeepsWhatTheFirstPaused) {
    FakeMprisPlayer& spotify = addPlayer(QStringLiteral("spotify"), QStringLiteral("Playing"));
    auto pauser = makePauser();
    finish(pauser->pauseActivePlayers());
    // Another player starts; a second recording without a resume in between
    // must neither pause it nor forget the first one.
    FakeMprisPlayer& vlc = addPlayer(QStringLiteral("vlc"), QStringLiteral("Playing"));
    // Drops the events of the first pause, so the next check covers the second one alone.
    log_.clear();
    finish(pauser->pauseActivePlayers());
    EXPECT_TRUE(log_.empty()) << events().join(QStringLiteral(", ")).toStdString();
    finish(pauser->resumePausedPlayers());
    EXPECT_EQ(events(), QStringList({"spotify Play", "spotify Play answered"}));
    EXPECT_EQ(spotify.status(), QStringLiteral("Playing"));
    // vlc would read "Playing" even after a needless Play; the event list above is what shows it
    // received none.
    EXPECT_EQ(vlc.status(), QStringLiteral("Playing"));
}

TEST_F(MediaPauserTest, AResumeRequestedRightAfterThePauseWaitsForIt) {
    // A short dictation: the stop comes while the player is still taking its
    // time to answer the pause. The resume must not run first and find
    // nothing to resume.
    FakeMprisPlayer& player = addPlayer(QStringLiteral("spotify"), QStringLiteral("Playing"));
    player.setCommandReplyDelay(300);
    auto pauser = makePauser();
    // There is no wait between the two calls, so the resume is requested while the pause is still
    // in progress.
    const QCoro::Task<> paused = pauser->pauseActivePlayers();
    const QCoro::Task<> resumed = pauser->resumePausedPlayers();
    // Waiting for the resume alone is deliberate: the next line then shows that the pause had
    // finished by that time.
    finish(resumed);
    EXPECT_TRUE(paused.isReady());
    EXPECT_EQ(events(), QStringList({"spotify Get PlaybackStatus", "spotify Pause", "spotify Pause answered",
                                     "spotify Play", "spotify Play answered"}));
    EXPECT_EQ(player.status(), QStringLiteral("Playing"));
    EXPECT_TRUE(pauser->pausedByUs().isEmpty());
}

// The prefixes a-, b- and c- fix the order of the calls, putting both troublesome players ahead of
// the good one, which must still get its turn.
TEST_F(MediaPauserTest, PlayersThatNeverAnswerDoNotHangThePauser) {
    addPlayer(QStringLiteral("a-silent"), QStringLiteral("Playing"), FakeMprisPlayer::Answering::neverAnswers);
    FakeMprisPlayer& deaf = addPlayer(QStringLiteral("b-deaf"), QStringLiteral("Playing"),
                                      FakeMprisPlayer::Answering::ignoresCommands);
    FakeMprisPlayer& good = addPlayer(QStringLiteral("c-good"), QStringLiteral("Playing"));
    // Three calls go unanswered: one Get, one Pause and one Play. At 300 ms each, even one after
    // another, they add up to about 900 ms.
    auto pauser = makePauser(300);

    finish(pauser->pauseActivePlayers());
    // The silent one counts as not playing; the one that ignores commands was
    // playing, so it is remembered and asked to play again later.
    EXPECT_EQ(pauser->pausedByUs(), QStringList({deaf.busName(), good.busName()}));
    EXPECT_EQ(good.status(), QStringLiteral("Paused"));

    finish(pauser->resumePausedPlayers());
    EXPECT_EQ(good.status(), QStringLiteral("Playing"));
    // The silent player gets no command at all, and the deaf one has entries without "answered".
    // That c-good follows each time shows that a timeout does not end the round.
    EXPECT_EQ(events(), QStringList({"a-silent Get PlaybackStatus", "b-deaf Get PlaybackStatus",
                                     "c-good Get PlaybackStatus", "b-deaf Pause", "c-good Pause",
                                     "c-good Pause answered", "b-deaf Play", "c-good Play", "c-good Play answered"}));
}

TEST_F(MediaPauserTest, APlayerThatQuitBeforeTheResumeIsSkipped) {
    addPlayer(QStringLiteral("spotify"), QStringLiteral("Playing"));
    FakeMprisPlayer& vlc = addPlayer(QStringLiteral("vlc"), QStringLiteral("Playing"));
    auto pauser = makePauser();
    finish(pauser->pauseActivePlayers());
    // Destroying the fake gives up its bus name. The vector keeps a null entry in front, so the
    // vlc reference stays valid.
    players_.front().reset();  // spotify quits
    log_.clear();
    finish(pauser->resumePausedPlayers());
    // spotify comes before vlc in name order, so the missing player is met first and must not stop
    // the rest.
    EXPECT_EQ(events(), QStringList({"vlc Play", "vlc Play answered"}));
    EXPECT_EQ(vlc.status(), QStringLiteral("Playing"));
}

TEST(MediaPauserWithoutBus, NothingHangsWhenNoBusAnswers) {
    // The socket path does not exist, so connecting fails. The lambda replaces the stored setting,
    // so a value of false cannot turn the pause into a no-op and hide the failure path.
    MediaPlaybackPauser pauser(std::make_shared<MprisMediaController>(QStringLiteral("unix:path=/nonexistent/bus")),
                               [] { return true; });
    const QCoro::Task<> paused = pauser.pauseActivePlayers();
    const QCoro::Task<> resumed = pauser.resumePausedPlayers();
    ASSERT_TRUE(waitUntil([&] { return resumed.isReady(); }, 10000));
    // The resume must not overtake the pause when the bus is unreachable either.
    EXPECT_TRUE(paused.isReady());
    EXPECT_TRUE(pauser.pausedByUs().isEmpty());
}

}  // namespace
