#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The desktop's media players as the media pauser sees them: which of them are
// playing right now, and how to pause and resume one. A player is named by an
// identifier that stays the same while it runs (on Linux its MPRIS bus name,
// "org.mpris.MediaPlayer2.<name>").
//
// Every operation blocks its caller until the players have answered or the
// call's time limit has passed, and never fails: a player that does not answer
// counts as not playing, and a pause or play it ignores is simply lost. Call
// these from a worker, never from the main thread.
class MediaPlayerControlling {
public:
    virtual ~MediaPlayerControlling() = default;

    // The players that run and are playing, in the order of the player list.
    virtual QStringList playingPlayers() = 0;
    // Pauses / resumes that player if it still runs.
    virtual void pause(const QString& bundleID) = 0;
    virtual void play(const QString& bundleID) = 0;
};

// Media players over MPRIS on the D-Bus session bus. The supported players are
// every name "org.mpris.MediaPlayer2.*" on the bus, in sorted order; a player is
// playing when its PlaybackStatus reads "Playing". Pause and Play are sent only
// to names that have an owner at that moment, and never start a player that
// D-Bus could activate.
//
// The object may be used from any one thread at a time; it owns a private
// connection to the bus.
class MprisMediaController : public MediaPlayerControlling {
public:
    static constexpr int kDefaultCallTimeoutMs = 1000;

    // `busAddress`: the bus to talk to (none: the session bus). `callTimeoutMs`:
    // the limit of each single D-Bus call.
    explicit MprisMediaController(std::optional<QString> busAddress = std::nullopt,
                                  int callTimeoutMs = kDefaultCallTimeoutMs);
    ~MprisMediaController() override;
    MprisMediaController(const MprisMediaController&) = delete;
    MprisMediaController& operator=(const MprisMediaController&) = delete;

    // The MPRIS bus names present now, sorted.
    QStringList supportedPlayers() const;
    // Whether the bus name has an owner (the player runs).
    bool isRunning(const QString& bundleID) const;

    QStringList playingPlayers() override;
    void pause(const QString& bundleID) override;
    void play(const QString& bundleID) override;

private:
    void sendPlayerCommand(const QString& bundleID, const QString& method);

    QString connectionName_;
    int callTimeoutMs_;
};
