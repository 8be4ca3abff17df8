/*
 * Keeps the list of input devices in step with the hardware, and remembers which device a capture
 * is really bound to. Listing runs on the listener queue and its result is published on the store;
 * a hardware notice posts a refresh that takes the same path. The start information of a capture
 * sets the running device and, after a fallback, a notice naming both devices. Signals go out only
 * when the stored value has changed.
 */
#include "audio/audio_input_device_store.h"

#include "core/async.h"
#include "core/l10n.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>

AudioInputDeviceStore::AudioInputDeviceStore(AudioHardware& hardware, QObject* parent)
    : QObject(parent), hardware_(hardware) {
    refresh();
    registerListener();
}

AudioInputDeviceStore::~AudioInputDeviceStore() {
    // Removal comes before the drain, so that no new notice using this object can arrive behind
    // it. The ID is empty if registration failed.
    if (listenerID_) hardware_.removeDeviceListener(*listenerID_);
    // Notices already queued only post to this object, and Qt discards what
    // was posted to an object when it is destroyed.
    listenerQueue_.drain();
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// Task object.
void AudioInputDeviceStore::refresh() { reload(); }

QCoro::Task<> AudioInputDeviceStore::reload() {
    // The store may be destroyed while the listing is awaited; the QPointer is then null and the
    // result is discarded. The queued work holds only the hardware pointer, so the hardware has to
    // outlive it.
    QPointer<AudioInputDeviceStore> self(this);
    AudioHardware* hardware = &hardware_;
    QCoro::Task<std::vector<AudioInputDevice>> listing =
        async::onQueue(listenerQueue_, [hardware] { return listInputDevices(*hardware); });
    std::vector<AudioInputDevice> devices = co_await listing;
    if (self) self->publish(std::move(devices));
}

void AudioInputDeviceStore::publish(std::vector<AudioInputDevice> devices) {
    // Set before the comparison, so that a first listing that finds no devices still counts as
    // done, though it emits nothing.
    hasListed_ = true;
    if (devices == devices_) return;
    devices_ = std::move(devices);
    emit devicesChanged();
}

void AudioInputDeviceStore::registerListener() {
    if (listenerID_) return;
    // Runs on the listener queue; the refresh itself happens on the main
    // thread, and not at all once the store is gone.
    listenerBlock_ = [this] { QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection); };
    const std::int64_t result = hardware_.addDeviceListener(listenerQueue_, listenerBlock_);
    // A negative result is an error code, any other the listener's ID. After a failure the ID
    // stays empty and the list changes only through explicit refreshes.
    if (result < 0) {
        logger_.error(QStringLiteral("Failed to register device listener: %1").arg(result));
        return;
    }
    listenerID_ = AudioHardware::ListenerID(result);
}

void AudioInputDeviceStore::updateFallbackNotice(const HALInputCaptureStartInfo& info) {
    setRunningDeviceUID(info.boundDeviceUID);
    if (!info.didFallback) {
        setFallbackNotice(std::nullopt);
        return;
    }
    QString requestedName;
    if (info.requestedDeviceUID) {
        const auto found = std::find_if(devices_.begin(), devices_.end(),
                                        [&](const AudioInputDevice& device) { return device.uid == *info.requestedDeviceUID; });
        if (found != devices_.end()) requestedName = found->name;
    }
    // Null means that no name was found, for instance because the requested device was unplugged
    // and has left the list; a generic phrase stands in.
    if (requestedName.isNull()) requestedName = L10n::string(QStringLiteral("audio.input.your_selected_mic"));
    const QString usedName = info.boundDeviceName ? *info.boundDeviceName
                                                  : L10n::string(QStringLiteral("audio.input.system_default"));
    setFallbackNotice(L10n::string(QStringLiteral("audio.input.fallback_notice"), {requestedName, usedName}));
}

void AudioInputDeviceStore::clearRunningDevice() { setRunningDeviceUID(std::nullopt); }

void AudioInputDeviceStore::clearFallbackNotice() { setFallbackNotice(std::nullopt); }

QString AudioInputDeviceStore::effectiveDeviceUID(const QString& preferred) const {
    if (!runningDeviceUID_) return preferred;
    // Someone who follows the system default keeps seeing that choice.
    if (preferred.isEmpty()) return QString();
    // After a fallback the picker shows the device actually in use.
    const bool listed = std::any_of(devices_.begin(), devices_.end(),
                                    [&](const AudioInputDevice& device) { return device.uid == *runningDeviceUID_; });
    // With "A" preferred and "B" running, the answer is "B" if the list has it and "A" otherwise,
    // since a picker cannot show an unlisted device.
    return listed ? *runningDeviceUID_ : preferred;
}

void AudioInputDeviceStore::setRunningDeviceUID(const std::optional<QString>& uid) {
    if (uid == runningDeviceUID_) return;
    // Stored before the signal, so that a directly connected slot already reads the new value.
    runningDeviceUID_ = uid;
    emit runningDeviceUIDChanged();
}

void AudioInputDeviceStore::setFallbackNotice(const std::optional<QString>& notice) {
    if (notice == fallbackNotice_) return;
    fallbackNotice_ = notice;
    emit fallbackNoticeChanged();
}
