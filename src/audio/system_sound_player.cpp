/*
 * Plays named alert clips through an output function, keeping each decoded clip in a cache so that
 * a repeated name skips loading and decoding.
 */
#include "audio/system_sound_player.h"

#include <QDir>

SystemSoundPlayer& SystemSoundPlayer::shared() {
    static SystemSoundPlayer player;
    return player;
}

SystemSoundPlayer::SystemSoundPlayer(QString soundFolder, Output output)
    : soundFolder_(std::move(soundFolder)), output_(std::move(output)) {
    if (!output_) output_ = [](std::shared_ptr<const SoundClip> clip) { SoundOutput::play(std::move(clip)); };
}

void SystemSoundPlayer::play(const QString& name) {
    std::shared_ptr<const SoundClip> clip = soundIDs_.value(name);
    if (!clip) {
        const QString path = QDir(soundFolder_).filePath(name + QStringLiteral(".wav"));
        std::optional<SoundClip> loaded = SoundClip::load(path);
        // A missing or unreadable file: no sound, no message, nothing cached.
        if (!loaded) return;
        clip = std::make_shared<const SoundClip>(std::move(*loaded));
        soundIDs_.insert(name, clip);
    }
    // The cache and the output share one clip through the pointer, so handing it over copies no
    // samples.
    output_(clip);
}
