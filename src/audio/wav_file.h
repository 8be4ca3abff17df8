#pragma once

#include <QString>

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

// RIFF/WAVE files: the recording format (16 kHz mono signed 16-bit little-endian
// PCM) and the readers of it.
//
// WavFileReader accepts any standard WAV file: integer PCM of 8, 16, 24 or 32
// bits, 32- or 64-bit IEEE float, plain or WAVE_FORMAT_EXTENSIBLE, any number of
// channels. Samples come back as 32-bit floats in -1.0 ... 1.0 (16-bit values are
// divided by 32768), channel 0 only: nothing in the program looks at the others.
// A data chunk that claims more bytes than the file holds (a recording cut off
// before its header was finished) is read as far as it goes.
//
// A data chunk that says 0 bytes while bytes follow it (the header of a
// recording whose writer ended before it was ever brought up to date) holds
// everything to the end of the file.
//
// WavFileWriter writes mono 16-bit PCM at a given rate (16000 for recordings).
// The header is written at creation with an empty data chunk, and its sizes
// are brought up to date after every append and at close(), so the file is a
// valid WAV that counts all it holds at every moment: a process killed in the
// middle of a recording leaves a readable file. The file is created 0600
// with open(2): a recording holds the user's voice.
//
// Neither class is thread-safe; each instance is used from one thread at a time.

struct WavFormat {
    enum class Encoding { integerPCM, floatingPoint };

    Encoding encoding = Encoding::integerPCM;
    std::uint32_t sampleRate = 0;
    int channelCount = 0;
    int bitsPerSample = 0;  // container size of one sample
};

class WavFileReader {
public:
    // Opens and parses `path`; none, with a description in `error`, when the
    // file cannot be opened or is not a WAV file this reader understands.
    static std::unique_ptr<WavFileReader> open(const QString& path, QString* error = nullptr);
    ~WavFileReader();

    WavFileReader(const WavFileReader&) = delete;
    WavFileReader& operator=(const WavFileReader&) = delete;

    const QString& path() const { return path_; }
    const WavFormat& format() const { return format_; }
    double sampleRate() const { return format_.sampleRate; }
    int channelCount() const { return format_.channelCount; }
    // Length in frames.
    std::uint64_t length() const { return frameCount_; }

    // Reads frames [startFrame, startFrame + frameCount) of channel 0 into
    // `out` (replacing its contents); a range past the end is cut short. False,
    // with a description in `error`, when the file cannot be read.
    bool read(std::uint64_t startFrame, std::uint64_t frameCount, std::vector<float>& out,
              QString* error = nullptr) const;
    // The whole of channel 0.
    bool readAll(std::vector<float>& out, QString* error = nullptr) const { return read(0, frameCount_, out, error); }

private:
    WavFileReader() = default;

    QString path_;
    int fd_ = -1;
    WavFormat format_;
    std::int64_t dataOffset_ = 0;
    std::uint64_t frameCount_ = 0;
    int blockAlign_ = 0;
};

class WavFileWriter {
public:
    static constexpr int kHeaderSize = 44;

    // Creates (or truncates) `path` as an empty mono 16-bit file at
    // `sampleRate`; check isOpen() and errorString().
    WavFileWriter(const QString& path, std::uint32_t sampleRate);
    // Closes the file when close() was not called.
    virtual ~WavFileWriter();

    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    const QString& errorString() const { return error_; }
    // The system's error number of the last failure (ENOSPC for a full disk,
    // EFBIG past a file-size limit or the WAV size limit ...); 0 before any.
    int errorCode() const { return errorCode_; }
    const QString& path() const { return path_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    // Frames the file holds.
    std::uint64_t framesWritten() const { return frames_; }

    // Appends `frameCount` samples. All or nothing: when the write fails (disk
    // full, file-size limit, ...) the file is cut back to its previous length,
    // so it never holds a partial chunk, and false is returned.
    virtual bool append(const std::int16_t* samples, std::size_t frameCount);
    // Appends float samples, converted to 16 bits (x * 32768, rounded and
    // limited to the 16-bit range; NaN becomes 0). All or nothing as above.
    bool appendFloat(const float* samples, std::size_t frameCount);
    // Appends `frameCount` frames of silence.
    bool appendSilence(std::size_t frameCount);

    // Writes the final sizes into the header and closes the file. False when
    // the header could not be completed or the file not closed. Later calls
    // return true and do nothing.
    bool close();

protected:
    void setError(const QString& message, int code = EIO) {
        error_ = message;
        errorCode_ = code;
    }

private:
    bool appendBytes(const char* bytes, std::size_t size, std::uint64_t frameCount);
    // Writes the RIFF and data sizes of what the file holds into the header.
    bool writeSizes();

    QString path_;
    std::uint32_t sampleRate_ = 0;
    int fd_ = -1;
    std::uint64_t frames_ = 0;
    QString error_;
    int errorCode_ = 0;
};
