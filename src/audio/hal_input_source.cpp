/*
 * Captures microphone audio from one device and answers questions about the input devices present.
 * Starting binds a new stream to the device, settles the sample rate and channel count, allocates
 * one render buffer, and only then lets the stream run. From then on the audio thread drives the
 * work: each slice is rendered into that buffer and passed to the owner's callback. Stopping
 * undoes this in reverse, so the stream is gone before the buffer and callback it uses. The free
 * functions at the end hold no state and ask the hardware layer afresh on each call.
 */
#include "audio/hal_input_source.h"

#include <algorithm>
#include <new>

// ---- FloatPCMBuffer -----------------------------------------------------------

FloatPCMBuffer::FloatPCMBuffer(AudioStreamFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // A format with 0 channels still gets one, so channel 0 can be read. Channels lie one after
    // another: with 2 channels and a capacity of 16384 there are 32768 samples, and channel 1
    // begins at index 16384.
    const std::uint32_t channels = std::max<std::uint32_t>(format.channelsPerFrame, 1);
    samples_.assign(std::size_t(channels) * frameCapacity, 0.0f);
    channelPointers_.resize(channels);
    // These pointers lead into samples_, so that vector must not be resized after this.
    for (std::uint32_t c = 0; c < channels; ++c) channelPointers_[c] = samples_.data() + std::size_t(c) * frameCapacity;
}

// ---- SourceError ----------------------------------------------------------------

HALInputSource::SourceError::SourceError(Kind kind, QString label, int status)
    : kind_(kind), label_(std::move(label)), status_(status) {
    // Runs in the body because the description is built from the three fields initialised above.
    setWhat(errorDescription());
}

// Only the kinds that stem from a failed call show a status; the last two are created with status
// 0 and leave it out.
QString HALInputSource::SourceError::errorDescription() const {
    const QString status = QString::number(status_);
    switch (kind_) {
    case Kind::instantiationFailed:
        return QStringLiteral("AudioComponentInstanceNew failed (") + status + QStringLiteral(")");
    case Kind::propertyFailed:
        return QStringLiteral("AudioUnitSetProperty ") + label_ + QStringLiteral(" failed (") + status +
               QStringLiteral(")");
    case Kind::initializeFailed:
        return QStringLiteral("AudioUnitInitialize failed (") + status + QStringLiteral(")");
    case Kind::startFailed:
        return QStringLiteral("AudioOutputUnitStart failed (") + status + QStringLiteral(")");
    case Kind::componentUnavailable:
        return QStringLiteral("HAL output audio unit component not found");
    case Kind::formatUnavailable:
        return QStringLiteral("device input stream format unavailable");
    }
    return QString();
}

// ---- HALInputSource -------------------------------------------------------------

HALInputSource::HALInputSource(AudioHardware& hardware) : hardware_(hardware) {}

HALInputSource::~HALInputSource() { stop(); }

AudioStreamFormat HALInputSource::start(std::uint32_t deviceID, BufferCallback onBuffer) {
    // The hardware layer is there only when a sound server answers.
    if (!hardware_.isAvailable()) throw SourceError::componentUnavailable();

    int status = 0;
    std::unique_ptr<AudioInputStream> unit = hardware_.newInputStream(&status);
    if (!unit) throw SourceError::instantiationFailed(status);

    // From here on every failure leaves the source as it was before the call;
    // `unit` is disposed of when it goes out of scope.
    auto fail = [this](const SourceError& error) {
        // Cleanup happens while the throw expression is evaluated, before the exception leaves
        // start(). Until the stream is moved into unit_, the members are still empty and this
        // changes nothing.
        clearAfterFailure();
        return error;
    };

    // A capture stream of this hardware layer has input only, so there is no
    // input to enable and no output to disable: binding the device comes first.
    if ((status = unit->setCurrentDevice(deviceID)) != 0)
        throw fail(SourceError::propertyFailed(QStringLiteral("CurrentDevice"), status));

    // Rate and channel count fall back separately. With no readable stream format, a nominal rate
    // of 48000 and two input streams of 2 channels each, the result is 48000 Hz with 4 channels; a
    // channel count of 0 becomes 1.
    const std::optional<AudioStreamFormat> deviceFormat = unit->deviceStreamFormat();
    double sampleRate = 0;
    if (deviceFormat && deviceFormat->sampleRate > 0) sampleRate = deviceFormat->sampleRate;
    else sampleRate = hardware_.nominalSampleRate(deviceID).value_or(0);
    std::uint32_t channels = 0;
    if (deviceFormat && deviceFormat->channelsPerFrame != 0) channels = deviceFormat->channelsPerFrame;
    else channels = std::uint32_t(std::max(1, inputChannelCount(deviceID, hardware_)));
    // Written as a negation so that NaN is refused along with 0 and negative rates.
    if (!(sampleRate > 0)) throw fail(SourceError::formatUnavailable());
    const AudioStreamFormat format{sampleRate, channels};

    if ((status = unit->setClientFormat(format)) != 0)
        throw fail(SourceError::propertyFailed(QStringLiteral("StreamFormat(client)"), status));
    // The same constant sizes the render buffer below, so the slice limit and the buffer capacity
    // must change together.
    if ((status = unit->setMaximumFramesPerSlice(kMaximumFramesPerSlice)) != 0)
        throw fail(SourceError::propertyFailed(QStringLiteral("MaximumFramesPerSlice"), status));

    // Allocated here once, so the audio thread needs no new buffer per slice. Running out of
    // memory is reported as formatUnavailable.
    std::unique_ptr<FloatPCMBuffer> buffer;
    try {
        buffer = std::make_unique<FloatPCMBuffer>(format, kMaximumFramesPerSlice);
    } catch (const std::bad_alloc&) {
        throw fail(SourceError::formatUnavailable());
    }

    // Everything the callback reads is in place before the stream can deliver.
    unit_ = std::move(unit);
    clientFormat_ = format;
    renderBuffer_ = std::move(buffer);
    onBuffer_ = std::move(onBuffer);

    // The lambda captures this, so the source has to outlive the stream; it owns the stream and
    // cannot be copied.
    if ((status = unit_->setInputCallback([this](std::uint32_t frames) { return inputCallback(frames); })) != 0)
        throw fail(SourceError::propertyFailed(QStringLiteral("SetInputCallback"), status));
    if ((status = unit_->initialize()) != 0) throw fail(SourceError::initializeFailed(status));
    if ((status = unit_->start()) != 0) {
        // Undoes the initialize() that succeeded just before; the stream itself is released by the
        // cleanup in fail.
        unit_->uninitialize();
        throw fail(SourceError::startFailed(status));
    }

    // Slices may already arrive before this is set. That does no harm, since inputCallback() looks
    // at the stream and buffer, not at this flag.
    running_ = true;
    logger_.info(QStringLiteral("HAL input started on device %1: %2Hz %3ch Float32")
                     .arg(deviceID)
                     .arg(qint64(sampleRate))
                     .arg(channels));
    return format;
}

void HALInputSource::clearAfterFailure() {
    // The stream is disposed of with its owner; the callback cannot run, the
    // stream never started.
    unit_.reset();
    clientFormat_.reset();
    renderBuffer_.reset();
    onBuffer_ = nullptr;
    running_ = false;
}

// The order matters: the stream is halted and released first, and only then are the callback and
// buffer it reads cleared. A second call finds no stream and returns at once, so the destructor
// can follow an explicit stop.
void HALInputSource::stop() {
    if (!unit_) return;
    if (running_) {
        unit_->stop();
        running_ = false;
    }
    unit_->uninitialize();
    unit_.reset();
    onBuffer_ = nullptr;
    renderBuffer_.reset();
    clientFormat_.reset();
}

// Runs once per slice. The size check must precede render(), which fills arrays of fixed capacity:
// 16384 frames pass, 16385 are refused. When a slice is refused or rendering fails, the consumer
// is not called and the status goes back to the stream.
int HALInputSource::inputCallback(std::uint32_t frameCount) {
    if (!unit_ || !renderBuffer_) return kStatusUninitialized;
    if (frameCount > renderBuffer_->frameCapacity()) return kStatusTooManyFrames;
    renderBuffer_->setFrameLength(frameCount);
    const int status = unit_->render(frameCount, renderBuffer_->mutableChannels());
    if (status != 0) return status;
    // The same buffer goes out for every slice; the consumer is done with it
    // when it returns.
    if (onBuffer_) onBuffer_(*renderBuffer_);
    return 0;
}

// ---- Device queries ---------------------------------------------------------------

std::vector<std::uint32_t> allDeviceIDs(AudioHardware& hardware) { return hardware.allDeviceIDs(); }

// Adds up the channels of all input streams, so streams of 1 and 2 channels give 3. The sum is
// kept in 64 bits to avoid wrapping, and limited to 1048576 so that it fits an int.
int inputChannelCount(std::uint32_t deviceID, AudioHardware& hardware) {
    const std::optional<std::vector<std::uint32_t>> streams = hardware.inputStreamChannels(deviceID);
    if (!streams) return 0;
    long long total = 0;
    for (std::uint32_t channels : *streams) total += channels;
    return int(std::min<long long>(total, 1 << 20));
}

std::vector<AudioInputDevice> listInputDevices(AudioHardware& hardware) {
    std::vector<AudioInputDevice> devices;
    for (std::uint32_t id : hardware.allDeviceIDs()) {
        if (inputChannelCount(id, hardware) <= 0) continue;
        // A device without a UID is left out because deviceID() could not find it again; a missing
        // name is replaced by the UID.
        const std::optional<QString> uid = hardware.stringProperty(id, AudioHardware::StringProperty::uid);
        if (!uid) continue;
        const std::optional<QString> name = hardware.stringProperty(id, AudioHardware::StringProperty::name);
        devices.push_back(AudioInputDevice{id, *uid, name.value_or(*uid)});
    }
    return devices;
}

// Asks each device for its UID in turn and stops at the first match; none is returned when no
// device matches.
std::optional<std::uint32_t> deviceID(const QString& uid, AudioHardware& hardware) {
    for (std::uint32_t id : hardware.allDeviceIDs()) {
        const std::optional<QString> candidate = hardware.stringProperty(id, AudioHardware::StringProperty::uid);
        if (candidate && *candidate == uid) return id;
    }
    return std::nullopt;
}

std::optional<QString> deviceStringProperty(AudioHardware::StringProperty property, std::uint32_t deviceID,
                                            AudioHardware& hardware) {
    return hardware.stringProperty(deviceID, property);
}

// Checks the two values start() falls back on when the stream gives no format. A missing, zero or
// NaN rate makes the device unusable.
bool isUsableInputDevice(std::uint32_t deviceID, AudioHardware& hardware) {
    if (inputChannelCount(deviceID, hardware) < 1) return false;
    const std::optional<double> rate = hardware.nominalSampleRate(deviceID);
    return rate && *rate > 0;
}

std::optional<std::uint32_t> defaultInputDeviceID(AudioHardware& hardware) { return hardware.defaultInputDeviceID(); }
