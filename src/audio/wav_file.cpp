/*
 * Reads and writes WAV files through raw descriptors, with a position given on every read and
 * write, so no shared file offset matters. Opening a reader walks the chunks once to learn the
 * sample layout and where the audio lies; reads then turn frame numbers into byte positions and
 * convert channel 0 block by block. The writer puts down a 44-byte header first, places samples
 * after the frames counted so far, and rewrites the header's two sizes afterwards. That frame
 * count drives it all: it gives the next write position, the sizes, and the length to cut back to
 * after a failure.
 */
#include "audio/wav_file.h"

#include "core/murmela_error.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Format tags of the "fmt " chunk. The writer uses the PCM tag; the extensible tag tells the
// reader to take the real one from the sub-format field.
constexpr std::uint16_t kFormatPCM = 0x0001;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// A WAV data chunk's size is a 32-bit count of bytes.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - (WavFileWriter::kHeaderSize - 8);
// Samples are converted and written in blocks of this many frames.
constexpr std::size_t kBlockFrames = 8192;

QString displayName(const QString& path) { return QFileInfo(path).fileName(); }

// Numbers are put together byte by byte, lowest first, so the result does not depend on the
// machine's byte order: 80 3E gives 0x3E80, or 16000.
std::uint16_t readU16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t readU32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
void putU16(unsigned char* p, std::uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}
void putU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

// Reads exactly `size` bytes at `offset` unless the file ends first; returns
// the number read, or -1 with errno set.
ssize_t preadFully(int fd, void* buffer, std::size_t size, off_t offset) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // One call may deliver fewer bytes than asked, so each round continues where the last one
        // stopped. pread leaves the descriptor's own offset alone, which lets the const read() use
        // it.
        const ssize_t n = ::pread(fd, out + done, size - done, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the short count goes back to the caller, who compares it with the size
        // wanted.
        if (n == 0) break;
        done += std::size_t(n);
    }
    return ssize_t(done);
}

bool pwriteFully(int fd, const void* buffer, std::size_t size, off_t offset) {
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, in + done, size - done, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this a write that makes no progress would loop forever. errno is set here
        // because a return of 0 does not set it, and callers build their message from it.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// Turns one stored sample into a float, with integers scaled by their negative full scale. It
// relies on open() having let through only the bit depths handled here, and it passes NaN on for
// read() to replace.
float decodeSample(const unsigned char* p, const WavFormat& format) {
    if (format.encoding == WavFormat::Encoding::floatingPoint) {
        if (format.bitsPerSample == 32) {
            const std::uint32_t bits = readU32(p);
            return std::bit_cast<float>(bits);
        }
        const std::uint64_t bits = std::uint64_t(readU32(p)) | (std::uint64_t(readU32(p + 4)) << 32);
        return float(std::bit_cast<double>(bits));
    }
    switch (format.bitsPerSample) {
    case 8:
        return (float(p[0]) - 128.0f) / 128.0f;  // 8-bit WAV samples are unsigned
    case 16:
        return float(std::int16_t(readU16(p))) / 32768.0f;
    case 24: {
        std::int32_t v = std::int32_t(p[0] | (p[1] << 8) | (p[2] << 16));
        // Extends the sign of a 24-bit value by hand: FF FF FF reads as 16777215, and taking away
        // 16777216 gives -1.
        if (v & 0x800000) v -= 0x1000000;
        return float(v) / 8388608.0f;
    }
    default:
        return float(double(std::int32_t(readU32(p))) / 2147483648.0);
    }
}

std::int16_t toInt16(float v) {
    if (std::isnan(v)) return 0;
    // The limit comes before the cast because converting an out-of-range float to an integer is
    // undefined. 1.0 scales to 32768 and becomes 32767, while -1.0 fits exactly as -32768.
    const float scaled = std::nearbyint(v * 32768.0f);
    return std::int16_t(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

// MARK: - Reader

WavFileReader::~WavFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<WavFileReader> WavFileReader::open(const QString& path, QString* error) {
    auto fail = [&](const QString& message) -> std::unique_ptr<WavFileReader> {
        if (error) *error = message;
        return nullptr;
    };
    const QString name = displayName(path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied first, since building the message may change it.
        const int code = errno;
        return fail(QStringLiteral("The file \"%1\" couldn't be opened: %2").arg(name, describeErrno(code)));
    }
    // From here the reader owns the descriptor, so every later failure closes it by destroying the
    // reader.
    std::unique_ptr<WavFileReader> reader(new WavFileReader());
    reader->fd_ = fd;
    reader->path_ = path;

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        return fail(QStringLiteral("The file \"%1\" couldn't be opened: %2").arg(name, describeErrno(code)));
    }
    if (!S_ISREG(st.st_mode)) return fail(QStringLiteral("The file \"%1\" is not a regular file.").arg(name));
    const std::int64_t fileSize = st.st_size;
    const QString notWav = QStringLiteral("The file \"%1\" is not a WAV file.").arg(name);

    unsigned char riff[12];
    const ssize_t got = preadFully(fd, riff, sizeof riff, 0);
    if (got < 0) {
        const int code = errno;
        return fail(QStringLiteral("The file \"%1\" couldn't be read: %2").arg(name, describeErrno(code)));
    }
    if (got < 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return fail(notWav);

    bool haveFormat = false;
    bool haveData = false;
    std::int64_t dataSize = 0;
    std::int64_t offset = 12;
    // Visits chunks until both needed ones are found, in either order, and skips unknown ones.
    // With a plain 44-byte header, "fmt " sits at 12 with 16 bytes, so the next chunk starts at 36
    // and its audio at 44.
    while (offset + 8 <= fileSize && !(haveFormat && haveData)) {
        unsigned char chunk[8];
        if (preadFully(fd, chunk, 8, off_t(offset)) != 8) break;
        const std::uint32_t size = readU32(chunk + 4);
        const std::int64_t body = offset + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[40] = {};
            // A longer chunk is read only up to the 40 bytes used here; a shorter one leaves the
            // rest of the buffer zero.
            const std::size_t want = std::min<std::size_t>(size, sizeof fmt);
            if (size < 16 || preadFully(fd, fmt, want, off_t(body)) != ssize_t(want)) return fail(notWav);
            std::uint16_t tag = readU16(fmt);
            const int channels = readU16(fmt + 2);
            const std::uint32_t rate = readU32(fmt + 4);
            const int blockAlign = readU16(fmt + 12);
            const int bits = readU16(fmt + 14);
            if (tag == kFormatExtensible) {
                if (size < 40) return fail(notWav);
                tag = readU16(fmt + 24);  // the first two bytes of the sub-format GUID
            }
            WavFormat format;
            format.sampleRate = rate;
            format.channelCount = channels;
            format.bitsPerSample = bits;
            if (tag == kFormatPCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
                format.encoding = WavFormat::Encoding::integerPCM;
            } else if (tag == kFormatFloat && (bits == 32 || bits == 64)) {
                format.encoding = WavFormat::Encoding::floatingPoint;
            } else {
                return fail(QStringLiteral("The file \"%1\" has an unsupported sample format.").arg(name));
            }
            // A frame must have room for one sample of every channel: 16-bit stereo needs at least
            // 4 bytes. This also keeps the frame size above zero for the division below and keeps
            // decoding inside the block buffer.
            if (channels < 1 || rate == 0 || blockAlign < channels * (bits / 8)) return fail(notWav);
            reader->format_ = format;
            reader->blockAlign_ = blockAlign;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The offset is noted even when the format is still unknown; frames are counted after
            // the loop, once both chunks have been seen.
            reader->dataOffset_ = body;
            // A recording whose writer never brought the header up to date
            // (a process ended in the middle, by an older version) says 0:
            // its audio runs to the end of the file.
            dataSize = size == 0 ? fileSize - body : std::min<std::int64_t>(size, fileSize - body);
            haveData = true;
        }
        // The sum is 64-bit, so a size near 4 GiB cannot wrap, and the offset moves on by at least
        // 8, so the walk ends.
        offset = body + std::int64_t(size) + (size & 1);  // chunks are padded to an even size
    }
    if (!haveFormat || !haveData) return fail(notWav);
    // Whole frames only: 7 bytes of 2-byte frames count as 3, and the last byte is ignored.
    reader->frameCount_ = std::uint64_t(dataSize / reader->blockAlign_);
    return reader;
}

bool WavFileReader::read(std::uint64_t startFrame, std::uint64_t frameCount, std::vector<float>& out,
                         QString* error) const {
    out.clear();
    // A start at or past the end is an empty success, and the early return keeps the subtraction
    // below from wrapping around.
    if (startFrame >= frameCount_) return true;
    const std::uint64_t count = std::min(frameCount, frameCount_ - startFrame);
    out.resize(count);
    const int sampleBytes = format_.bitsPerSample / 8;
    std::vector<unsigned char> block(kBlockFrames * std::size_t(blockAlign_));
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t frames = std::min<std::uint64_t>(kBlockFrames, count - done);
        const std::size_t bytes = std::size_t(frames) * std::size_t(blockAlign_);
        const off_t at = off_t(dataOffset_ + std::int64_t((startFrame + done) * std::uint64_t(blockAlign_)));
        const ssize_t got = preadFully(fd_, block.data(), bytes, at);
        if (got != ssize_t(bytes)) {
            // A short read without an error means the file has shrunk since it was opened; errno
            // says nothing then, so EIO stands in.
            const int code = got < 0 ? errno : EIO;
            if (error) *error = QStringLiteral("The file \"%1\" couldn't be read: %2").arg(displayName(path_), describeErrno(code));
            out.clear();
            return false;
        }
        float* dst = out.data() + done;
        // 16-bit PCM, the recording format, gets its own loop without the per-sample format
        // switch. The other formats step through frames the same way, by the full frame size,
        // which is what skips the other channels.
        if (format_.encoding == WavFormat::Encoding::integerPCM && sampleBytes == 2) {
            for (std::uint64_t i = 0; i < frames; ++i)
                dst[i] = float(std::int16_t(readU16(&block[std::size_t(i) * std::size_t(blockAlign_)]))) / 32768.0f;
        } else {
            for (std::uint64_t i = 0; i < frames; ++i) {
                const float v = decodeSample(&block[std::size_t(i) * std::size_t(blockAlign_)], format_);
                dst[i] = std::isnan(v) ? 0.0f : v;
            }
        }
        done += frames;
    }
    return true;
}

// MARK: - Writer

WavFileWriter::WavFileWriter(const QString& path, std::uint32_t sampleRate) : path_(path), sampleRate_(sampleRate) {
    // The header stores bytes per second, twice the rate, in 32 bits, so a rate above 2147483647
    // would overflow it. Nothing is created on disk in this case.
    if (sampleRate == 0 || sampleRate > std::numeric_limits<std::uint32_t>::max() / 2) {
        error_ = QStringLiteral("The file \"%1\" couldn't be created: invalid sample rate").arg(displayName(path));
        return;
    }
    // O_NOFOLLOW: a link planted under a recording's name is not followed.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int code = errno;
        error_ = QStringLiteral("The file \"%1\" couldn't be created: %2").arg(displayName(path), describeErrno(code));
        return;
    }
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 for a file without audio.
    putU32(header + 4, kHeaderSize - 8);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    putU32(header + 16, 16);
    putU16(header + 20, kFormatPCM);
    putU16(header + 22, 1);               // channels
    putU32(header + 24, sampleRate);      // frames per second
    putU32(header + 28, sampleRate * 2);  // bytes per second
    putU16(header + 32, 2);               // bytes per frame
    putU16(header + 34, 16);              // bits per sample
    std::memcpy(header + 36, "data", 4);
    putU32(header + 40, 0);
    // The umask can only take bits away, and an existing file keeps its old
    // mode through O_TRUNC: set 0600 explicitly.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !pwriteFully(fd, header, sizeof header, 0)) {
        // Saved before close and unlink, which may overwrite errno.
        const int code = errno;
        ::close(fd);
        ::unlink(QFile::encodeName(path).constData());
        error_ = QStringLiteral("The file \"%1\" couldn't be created: %2").arg(displayName(path), describeErrno(code));
        return;
    }
    // Set only once the header is written, so isOpen() means that a complete header is in place.
    fd_ = fd;
}

WavFileWriter::~WavFileWriter() { close(); }

bool WavFileWriter::appendBytes(const char* bytes, std::size_t size, std::uint64_t frameCount) {
    // The position comes from the frame count: after 100 frames it is 44 + 200 = 244. Bytes left
    // by a failed write are not counted, so the next append writes over them.
    const off_t at = off_t(kHeaderSize + frames_ * 2);
    if (!pwriteFully(fd_, bytes, size, at)) {
        const int code = errno;
        error_ = QStringLiteral("The file \"%1\" couldn't be written: %2").arg(displayName(path_), describeErrno(code));
        errorCode_ = code;
        return false;
    }
    frames_ += frameCount;
    return true;
}

bool WavFileWriter::writeSizes() {
    // The cast loses nothing because the append methods check the size limit first. For 16000
    // frames the data size is 32000 and the RIFF size 32036.
    const std::uint32_t dataBytes = std::uint32_t(frames_ * 2);
    unsigned char riffSize[4];
    unsigned char dataSize[4];
    putU32(riffSize, dataBytes + (kHeaderSize - 8));
    putU32(dataSize, dataBytes);
    // The two sizes lie inside the header's first block: rewriting them
    // never needs room on the disk.
    return pwriteFully(fd_, riffSize, 4, 4) && pwriteFully(fd_, dataSize, 4, 40);
}

bool WavFileWriter::append(const std::int16_t* samples, std::size_t frameCount) {
    if (fd_ < 0) {
        error_ = QStringLiteral("The file \"%1\" is not open.").arg(displayName(path_));
        errorCode_ = EBADF;
        return false;
    }
    if (frameCount == 0) return true;
    // The limit leaves room for the 36 header bytes that the RIFF size adds, so that sum still
    // fits in 32 bits. It allows 2147483629 frames.
    if ((frames_ + frameCount) * 2 > kMaxDataBytes) {
        error_ = QStringLiteral("The file \"%1\" couldn't be written: the WAV size limit is reached").arg(displayName(path_));
        errorCode_ = EFBIG;
        return false;
    }
    // Kept because the block loop below may already have advanced frames_ when a later block
    // fails.
    const std::uint64_t before = frames_;
    bool ok = true;
    // Here the samples already have the file's byte order and go out in one piece without a copy.
    if constexpr (std::endian::native == std::endian::little) {
        ok = appendBytes(reinterpret_cast<const char*>(samples), frameCount * 2, frameCount);
    } else {
        std::vector<unsigned char> block;
        for (std::size_t done = 0; ok && done < frameCount; done += kBlockFrames) {
            const std::size_t n = std::min(kBlockFrames, frameCount - done);
            block.resize(n * 2);
            for (std::size_t i = 0; i < n; ++i) putU16(&block[i * 2], std::uint16_t(samples[done + i]));
            ok = appendBytes(reinterpret_cast<const char*>(block.data()), n * 2, n);
        }
    }
    if (!ok) {
        // All or nothing: cut the file back so it holds whole chunks only.
        frames_ = before;
        if (::ftruncate(fd_, off_t(kHeaderSize + frames_ * 2)) != 0) {}  // best effort
        return false;
    }
    // The header follows every chunk: a process killed at any moment leaves
    // a file whose header counts what it holds.
    (void)writeSizes();
    // A failed size update does not fail the append: the samples are stored, and the next append
    // or close() writes both sizes again.
    return true;
}

// Null samples stand for silence. Blocks go straight to appendBytes(), so a subclass that
// overrides append() does not see them.
bool WavFileWriter::appendFloat(const float* samples, std::size_t frameCount) {
    if (fd_ < 0) {
        error_ = QStringLiteral("The file \"%1\" is not open.").arg(displayName(path_));
        errorCode_ = EBADF;
        return false;
    }
    if ((frames_ + frameCount) * 2 > kMaxDataBytes) {
        error_ = QStringLiteral("The file \"%1\" couldn't be written: the WAV size limit is reached").arg(displayName(path_));
        errorCode_ = EFBIG;
        return false;
    }
    const std::uint64_t before = frames_;
    std::vector<std::int16_t> block(std::min(kBlockFrames, frameCount));
    // Works through a bounded buffer: 20000 frames go out as 8192, 8192 and 3616. The header sizes
    // are updated once, after the last block.
    for (std::size_t done = 0; done < frameCount; done += kBlockFrames) {
        const std::size_t n = std::min(kBlockFrames, frameCount - done);
        if (samples) {
            for (std::size_t i = 0; i < n; ++i) block[i] = toInt16(samples[done + i]);
        } else {
            std::fill_n(block.begin(), n, std::int16_t(0));
        }
        if constexpr (std::endian::native != std::endian::little) {
            for (std::size_t i = 0; i < n; ++i) {
                unsigned char le[2];
                putU16(le, std::uint16_t(block[i]));
                std::memcpy(&block[i], le, 2);
            }
        }
        if (!appendBytes(reinterpret_cast<const char*>(block.data()), n * 2, n)) {
            // Undoes the earlier blocks of this call too: starting at 1000 frames and failing in
            // the third block, the count returns from 17384 to 1000.
            frames_ = before;
            if (::ftruncate(fd_, off_t(kHeaderSize + frames_ * 2)) != 0) {}  // best effort
            return false;
        }
    }
    (void)writeSizes();
    return true;
}

bool WavFileWriter::appendSilence(std::size_t frameCount) { return appendFloat(nullptr, frameCount); }

bool WavFileWriter::close() {
    if (fd_ < 0) return true;
    bool ok = writeSizes();
    // Taken before closing, which could replace errno; the first failure is the one reported.
    int code = ok ? 0 : errno;
    if (::close(fd_) != 0 && ok) {
        ok = false;
        code = errno;
    }
    // Cleared even after a failure, so the descriptor is not closed twice and later appends are
    // refused with EBADF.
    fd_ = -1;
    if (!ok) error_ = QStringLiteral("The file \"%1\" couldn't be completed: %2").arg(displayName(path_), describeErrno(code));
    return ok;
}
