#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The waveform of a kept recording: `bucketCount` loudness values, value i the
// root mean square of window i of the first channel, scaled so the loudest
// window is exactly 1.0 (all zeros for a silent recording).
//
// With N frames and B buckets each window holds L = N / B frames (1 when
// N < B); up to B - 1 trailing frames fall into no window, and windows past
// the end stay 0. Sums and means are taken in single precision.
//
// The file is read a block at a time, so memory stays small whatever the
// length of the recording. None when the count is not positive, the file
// cannot be read as audio or holds no frames. Touches only the given file;
// callable from any thread.
std::optional<std::vector<float>> computeWaveformBuckets(const QString& audioURL, int bucketCount);

// The stored form: the values as consecutive 4-byte little-endian IEEE-754
// floats, nothing else (120 values: 480 bytes).
QByteArray encodeWaveformBuckets(const std::vector<float>& values);
// The values of stored bytes; empty for empty data or a length that is not a
// multiple of 4.
std::vector<float> decodeWaveformBuckets(const QByteArray& data);
