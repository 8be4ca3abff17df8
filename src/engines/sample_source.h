#pragma once

#include "engines/sample_view.h"

#include <cstddef>
#include <memory>
#include <optional>

class WavFileReader;

// Where a long recording's samples come from while it is transcribed: 16 kHz
// mono in -1 ... 1, the loudest at magnitude 1 (see
// FluidAudioEngine::openRecording()). A recording made at 16 kHz is read
// again from its WAV file for each stretch asked for (a block of the
// voice-activity detection, a segment, a stretch the energy split looks at),
// so that what is held at any time is a few segments' worth, whatever the
// length of the recording; only a recording that had to be converted from
// another rate is held whole, as the buffer it was converted into.
//
// A source is immutable and may be read from several threads at once.
class SampleSource {
public:
    virtual ~SampleSource() = default;

    // The number of samples.
    virtual std::size_t size() const = 0;
    // `count` samples from `offset` on: a view of a buffer of their own (a
    // file) or of the buffer held (memory). Throws std::out_of_range when
    // they do not lie inside the recording, TranscriptionErrorException
    // (audioConversionFailed) when the file can no longer be read.
    virtual SampleView read(std::size_t offset, std::size_t count) const = 0;
    // The bytes of samples held for the whole recording: 0 for a source that
    // reads its file per stretch.
    virtual std::size_t residentBytes() const = 0;

    // All of a buffer (a view of it; nothing is copied).
    static std::shared_ptr<const SampleSource> inMemory(SampleView samples);
    // Channel 0 of a WAV file recorded at 16 kHz, each sample multiplied by
    // `gain` when there is one (as FluidAudioEngine::readAudioFile() scales
    // a whole buffer: the same values, sample for sample).
    static std::shared_ptr<const SampleSource> wavFile(std::shared_ptr<const WavFileReader> reader,
                                                       std::optional<float> gain);
};
