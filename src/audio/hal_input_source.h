#pragma once

#include "core/murmela_error.h"
#include "platform/audio_hardware.h"
#include "platform/system_log.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A block of 32-bit float audio, one array per channel (non-interleaved), in
// the format of the device it came from.
class FloatPCMBuffer {
public:
    FloatPCMBuffer(AudioStreamFormat format, std::uint32_t frameCapacity);

    const AudioStreamFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    void setFrameLength(std::uint32_t frames) { frameLength_ = frames; }

    const float* channelData(std::uint32_t channel) const { return channelPointers_[channel]; }
    float* const* mutableChannels() { return channelPointers_.data(); }

private:
    AudioStreamFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> samples_;
    std::vector<float*> channelPointers_;
};

// The lowest layer of microphone capture: a capture stream of the audio
// hardware layer bound to one input device, delivering the device's input as
// 32-bit float buffers at the device's own rate and channel count, each handed
// on the audio I/O thread to the one callback its owner supplies. It converts
// nothing, measures nothing and writes nothing; the input capture that owns
// the application's one source does that.
//
// start() and stop() are called on one thread at a time (the capture's
// reconfiguration queue). The callback reads the stream, the buffer and the
// consumer without a lock; that is sound because they change only while the
// stream is not delivering: start() stores them before the stream starts and
// stop() stops the stream before clearing them.
class HALInputSource {
public:
    using BufferCallback = std::function<void(const FloatPCMBuffer& buffer)>;

    // Frames per slice and capacity of the render buffer (2^14, not 16000).
    static constexpr std::uint32_t kMaximumFramesPerSlice = 16384;
    // What the callback answers for a missing stream or buffer, and for a
    // slice larger than the buffer.
    static constexpr int kStatusUninitialized = -10867;
    static constexpr int kStatusTooManyFrames = -10874;

    class SourceError : public MurmelaError {
    public:
        enum class Kind {
            instantiationFailed,
            propertyFailed,
            initializeFailed,
            startFailed,
            componentUnavailable,
            formatUnavailable,
        };

        static SourceError instantiationFailed(int status) { return SourceError(Kind::instantiationFailed, {}, status); }
        static SourceError propertyFailed(const QString& label, int status) {
            return SourceError(Kind::propertyFailed, label, status);
        }
        static SourceError initializeFailed(int status) { return SourceError(Kind::initializeFailed, {}, status); }
        static SourceError startFailed(int status) { return SourceError(Kind::startFailed, {}, status); }
        static SourceError componentUnavailable() { return SourceError(Kind::componentUnavailable, {}, 0); }
        static SourceError formatUnavailable() { return SourceError(Kind::formatUnavailable, {}, 0); }

        Kind kind() const { return kind_; }
        const QString& propertyLabel() const { return label_; }
        int status() const { return status_; }
        // The English description.
        QString errorDescription() const override;
        void raise() const override { throw *this; }
        SourceError* clone() const override { return new SourceError(*this); }

    private:
        SourceError(Kind kind, QString label, int status);
        Kind kind_;
        QString label_;
        int status_;
    };

    // An unbound source over the given hardware layer (the system's by default).
    explicit HALInputSource(AudioHardware& hardware = AudioHardware::shared());
    ~HALInputSource();  // stops

    HALInputSource(const HALInputSource&) = delete;
    HALInputSource& operator=(const HALInputSource&) = delete;

    // Binds, configures and starts capture on the device and returns the
    // format of the buffers handed out. Throws SourceError; after a failure
    // the source is unbound again. Must not be called while bound.
    AudioStreamFormat start(std::uint32_t deviceID, BufferCallback onBuffer);
    // Stops and releases the stream; nothing when unbound. No callback runs
    // after it returns.
    void stop();

    bool isRunning() const { return running_; }
    std::optional<AudioStreamFormat> clientFormat() const { return clientFormat_; }

    // The input callback installed on the stream, for a slice of `frameCount`
    // frames (public so that it can be exercised with a given slice).
    int inputCallback(std::uint32_t frameCount);

private:
    void clearAfterFailure();

    AudioHardware& hardware_;
    SystemLogger logger_{QStringLiteral("HALInputSource")};
    std::unique_ptr<AudioInputStream> unit_;
    std::optional<AudioStreamFormat> clientFormat_;
    std::unique_ptr<FloatPCMBuffer> renderBuffer_;
    BufferCallback onBuffer_;
    bool running_ = false;
};

// Device queries shared by the input capture and the input-device store. They
// keep no state, never throw, and answer a failure with the empty result each
// names, so a vanished or half-configured device simply does not appear.

// All capture devices, in the audio system's order; empty on failure.
std::vector<std::uint32_t> allDeviceIDs(AudioHardware& hardware = AudioHardware::shared());
// The devices with input channels and a readable UID, in the audio system's
// order, named by their display name (or UID when it cannot be read).
std::vector<AudioInputDevice> listInputDevices(AudioHardware& hardware = AudioHardware::shared());
// The total number of input channels; 0 on failure.
int inputChannelCount(std::uint32_t deviceID, AudioHardware& hardware = AudioHardware::shared());
// The first device, in the order of allDeviceIDs(), whose UID equals `uid`
// exactly; devices whose UID cannot be read are passed over.
std::optional<std::uint32_t> deviceID(const QString& uid, AudioHardware& hardware = AudioHardware::shared());
std::optional<QString> deviceStringProperty(AudioHardware::StringProperty property, std::uint32_t deviceID,
                                            AudioHardware& hardware = AudioHardware::shared());
// At least one input channel and a readable nominal rate above 0.
bool isUsableInputDevice(std::uint32_t deviceID, AudioHardware& hardware = AudioHardware::shared());
std::optional<std::uint32_t> defaultInputDeviceID(AudioHardware& hardware = AudioHardware::shared());

// What a recording start reports: the bound device's UID and name (none when
// they cannot be read), the UID the caller asked for (none for the system
// default) and whether the capture fell back to the default input. The input
// capture returns it from its start (as HALInputCapture::StartInfo); the
// input-device store consumes it.
struct HALInputCaptureStartInfo {
    std::optional<QString> boundDeviceUID;
    std::optional<QString> boundDeviceName;
    std::optional<QString> requestedDeviceUID;
    bool didFallback = false;

    friend bool operator==(const HALInputCaptureStartInfo&, const HALInputCaptureStartInfo&) = default;
};
