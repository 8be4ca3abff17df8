#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SerialQueue;

// One input device as the rest of the program sees it. `id` is the sound
// server's number for the device, valid while the server runs; `uid` is the
// persistent identifier that settings store (on Linux the source's name);
// `name` is the display name (the source's description, or the UID when the
// server gives none). Identifiers are never stored, only UIDs.
struct AudioInputDevice {
    std::uint32_t id = 0;
    QString uid;
    QString name;

    friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

// Hashing combines id, uid and name, in this order.
std::size_t qHash(const AudioInputDevice& device, std::size_t seed = 0) noexcept;

template <>
struct std::hash<AudioInputDevice> {
    std::size_t operator()(const AudioInputDevice& device) const noexcept { return qHash(device); }
};

// The sample layout of a capture device or stream: rate in frames per second
// and channel count. A member that could not be read is 0.
struct AudioStreamFormat {
    double sampleRate = 0;
    std::uint32_t channelsPerFrame = 0;
};

// A capture stream on one device: the audio system's counterpart of an input
// unit. It is configured step by step (device, client format, slice size,
// callback), then initialised (connected to the device, not yet delivering)
// and started. Every step answers with a status: 0 for success, otherwise a
// negative error code of the audio system.
//
// Audio arrives on the audio system's I/O thread: for every slice of at most
// maximumFramesPerSlice frames the input callback is told the slice's frame
// count and, while it runs, may copy the slice with render(). The slice is
// 32-bit float in the client format; render() hands it out non-interleaved.
// stop(), uninitialize() and destruction never return while a callback runs,
// and no callback runs after they return. None of them may be called from
// inside the callback.
class AudioInputStream {
public:
    using InputCallback = std::function<int(std::uint32_t frameCount)>;

    virtual ~AudioInputStream() = default;

    virtual int setCurrentDevice(std::uint32_t deviceID) = 0;
    // The device's own format, as the stream will receive it; none when it
    // cannot be read (set the device first).
    virtual std::optional<AudioStreamFormat> deviceStreamFormat() = 0;
    virtual int setClientFormat(const AudioStreamFormat& format) = 0;
    virtual int setMaximumFramesPerSlice(std::uint32_t frames) = 0;
    virtual int setInputCallback(InputCallback callback) = 0;
    virtual int initialize() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int uninitialize() = 0;
    // Inside the input callback only: copies the first `frameCount` frames of
    // the current slice into `channels` (one array per client channel, each
    // with room for `frameCount` floats). Fails when no slice is current or the
    // slice is shorter.
    virtual int render(std::uint32_t frameCount, float* const* channels) = 0;
};

// The audio hardware layer: the input devices of the sound server, the default
// input, notice of device changes and capture streams. Device queries never
// throw; a failure (no server, a vanished device, a server that does not
// answer in time) gives the empty result each names. No call waits for the
// server without a time limit.
class AudioHardware {
public:
    enum class StringProperty { uid, name };

    using ListenerID = std::uint64_t;

    virtual ~AudioHardware() = default;

    // The process-wide hardware layer over the sound server (PulseAudio, or
    // PipeWire's pulse server). The server is never started on the program's
    // behalf.
    static AudioHardware& shared();

    // Whether a sound server answers. Without one there are no devices and no
    // capture.
    virtual bool isAvailable() = 0;

    // The identifiers of all capture devices, in the server's order; empty on
    // failure. Monitors of output devices are not capture devices.
    virtual std::vector<std::uint32_t> allDeviceIDs() = 0;
    // The channel counts of the device's input streams (one entry per stream);
    // none when the device cannot be read.
    virtual std::optional<std::vector<std::uint32_t>> inputStreamChannels(std::uint32_t deviceID) = 0;
    virtual std::optional<QString> stringProperty(std::uint32_t deviceID, StringProperty property) = 0;
    virtual std::optional<double> nominalSampleRate(std::uint32_t deviceID) = 0;
    // The system default input device; none when it cannot be read or is not
    // a capture device.
    virtual std::optional<std::uint32_t> defaultInputDeviceID() = 0;

    // Registers `listener` to be called on `queue` whenever the set of input
    // devices or their configuration may have changed (a device appeared,
    // vanished or changed, the default input changed, the server went away or
    // came back). Returns the listener's identifier (> 0), or a negative error
    // code when the server cannot be subscribed to; a failed registration
    // keeps nothing. The queue must outlive the registration.
    virtual std::int64_t addDeviceListener(SerialQueue& queue, std::function<void()> listener) = 0;
    // After this returns the listener is not queued again (work already queued
    // on its queue may still run).
    virtual void removeDeviceListener(ListenerID id) = 0;

    // A new, unconfigured capture stream; none with `*status` set (when given)
    // when the audio system cannot make one.
    virtual std::unique_ptr<AudioInputStream> newInputStream(int* status = nullptr) = 0;
};
