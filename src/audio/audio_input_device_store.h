#pragma once

#include "audio/hal_input_source.h"
#include "core/serial_queue.h"
#include "platform/audio_hardware.h"
#include "platform/system_log.h"

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>
#include <vector>

// The model behind every input-device picker: the current list of input
// devices, kept current while devices come and go; the device the last
// recording start actually bound to; and the notice shown when that start fell
// back to the default input instead of the chosen microphone.
//
// The user's choice is not kept here: it is the user-defaults string
// "preferredInputDeviceUID" (empty: follow the system default), which the
// pickers write and the controller passes to the recorder.
//
// The store lives on the main thread, and its properties change only there;
// each change is announced by its signal. The device list is read on the
// store's own serial queue "com.talvo.app.audio-devices-listener" (reading it
// asks the sound server, which the main thread never waits on), where the
// audio system's device notices arrive too; each listing is published on the
// main thread, in order.
class AudioInputDeviceStore : public QObject {
    Q_OBJECT
public:
    // On the main thread: starts loading the device list and listening.
    explicit AudioInputDeviceStore(AudioHardware& hardware = AudioHardware::shared(), QObject* parent = nullptr);
    // Stops listening; no refresh is scheduled after this.
    ~AudioInputDeviceStore() override;

    // The input devices in the audio system's order.
    const std::vector<AudioInputDevice>& devices() const { return devices_; }
    // UID of the device the last recording start bound to.
    const std::optional<QString>& runningDeviceUID() const { return runningDeviceUID_; }
    // Localised text on the last start's fallback; none when it did not fall back.
    const std::optional<QString>& fallbackNotice() const { return fallbackNotice_; }

    // Reloads the device list off the main thread; announces it only when it
    // differs (order counts). Returns at once.
    void refresh();
    // Whether a listing has come back since the store was made.
    bool hasListed() const { return hasListed_; }
    // Registers the device-list listener (done once by the constructor).
    void registerListener();
    // Called by the controller after every successful recording start.
    void updateFallbackNotice(const HALInputCaptureStartInfo& info);
    // Called by the controller once its recording has stopped or was
    // cancelled: no device runs for it any more. The notice stays.
    void clearRunningDevice();
    // Called by the pickers when the user picks a device (or the system
    // default): the notice of an earlier fallback goes.
    void clearFallbackNotice();
    // The UID the pickers show as selected, given "preferredInputDeviceUID".
    QString effectiveDeviceUID(const QString& preferred) const;

signals:
    void devicesChanged();
    void runningDeviceUIDChanged();
    void fallbackNoticeChanged();

private:
    void setRunningDeviceUID(const std::optional<QString>& uid);
    void setFallbackNotice(const std::optional<QString>& notice);
    QCoro::Task<> reload();
    void publish(std::vector<AudioInputDevice> devices);

    AudioHardware& hardware_;
    std::vector<AudioInputDevice> devices_;
    bool hasListed_ = false;
    std::optional<QString> runningDeviceUID_;
    std::optional<QString> fallbackNotice_;
    SystemLogger logger_{QStringLiteral("AudioInputDeviceStore")};
    SerialQueue listenerQueue_{QStringLiteral("com.talvo.app.audio-devices-listener")};
    // The listener as made (kept even when its registration failed) and its
    // registration, so that exactly it is unregistered.
    std::function<void()> listenerBlock_;
    std::optional<AudioHardware::ListenerID> listenerID_;
};
