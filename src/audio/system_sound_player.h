#pragma once

#include "platform/sound_output.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

// Plays the short alert sounds the program gives as feedback: "Basso" (a
// refusal, an error or a cancellation), "Pop" (a recording has started) and
// "Morse" (the text was pasted). The sounds ship with the program as
// ":/sounds/<name>.wav". Each sound is decoded once, on its first successful
// play, and kept for the life of the player; a sound that cannot be loaded
// plays nothing, reports nothing, and is tried again on the next call. The
// default output queues a sound only when it is not already waiting, and
// only a few at once (see SoundOutput): a burst of calls is not minutes of
// sound.
//
// Main thread only; the cache has no locking. The player does not look at the
// user's sound-feedback setting: callers do.
class SystemSoundPlayer {
public:
    using Output = std::function<void(std::shared_ptr<const SoundClip>)>;

    // The one process-wide player over the bundled sounds and the sound server.
    static SystemSoundPlayer& shared();

    // `soundFolder` holds "<name>.wav" files (a Qt resource folder works);
    // `output` receives every clip to be heard (default: SoundOutput::play).
    explicit SystemSoundPlayer(QString soundFolder = defaultSoundFolder(), Output output = {});

    static QString defaultSoundFolder() { return QStringLiteral(":/sounds/"); }

    // `name` without folder or extension. Never fails visibly.
    void play(const QString& name);

    // The decoded sounds by name: one entry per sound that was played.
    const QHash<QString, std::shared_ptr<const SoundClip>>& soundIDs() const { return soundIDs_; }

private:
    QString soundFolder_;
    Output output_;
    QHash<QString, std::shared_ptr<const SoundClip>> soundIDs_;
};
