/*
 * Runs a recording from its start to its finished file, and sweeps up stale recording files.
 * Starts and stops are jobs on one serial queue: beginCapture has the capture write a WAV file and
 * notes its path; performStop ends the capture, turns down a file too small to hold audio and
 * sends the path through preprocessAudio and padAudio, each returning the path to go on with. The
 * open path and isRecording_ change together in setCurrentRecording. The destructor and
 * endForTermination wait on the same queue, so neither cuts into a start or stop. The clean-up
 * uses no recorder state, judging files by name, owner and age.
 */
#include "audio/audio_recorder.h"
#include "core/murmela_error.h"

#include "base/debug_logger.h"
#include "audio/wav_file.h"
#include "core/async.h"
#include "core/l10n.h"
#include "core/serial_queue.h"
#include "platform/paths.h"
#include "platform/permissions.h"
#include "platform/system_log.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Nanoseconds are cut, not rounded, to milliseconds: 5 s and 1999999 ns give 5001 ms.
QDateTime fromTimestamp(const struct statx_timestamp& time) {
    return QDateTime::fromMSecsSinceEpoch(qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000, Qt::UTC);
}

// The visible entries of a folder, sorted by name; errno is set on failure.
std::optional<QStringList> listVisibleEntries(const QString& folder, int& error) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr) {
        error = errno;
        return std::nullopt;
    }
    QStringList names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before the loop.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;  // hidden entries, "." and ".."
        names << QFile::decodeName(entry->d_name);
    }
    // Taken before closedir, which may change errno.
    error = errno;
    ::closedir(dir);
    // A listing that broke off halfway is dropped whole and reported as a failure.
    if (error != 0) return std::nullopt;
    names.sort();
    return names;
}

}  // namespace

std::optional<QDateTime> AudioRecorder::recordingCreationDate(const QString& path) {
    return recordingCreationDate(path, STATX_BTIME | STATX_MTIME);
}

std::optional<QDateTime> AudioRecorder::recordingCreationDate(const QString& path, unsigned int requestMask) {
    struct statx info {};
    const QByteArray raw = QFile::encodeName(path);
    // A link is dated by itself, not by its target, which matches the clean-up: unlink removes the
    // link too.
    if (::statx(AT_FDCWD, raw.constData(), AT_SYMLINK_NOFOLLOW, requestMask, &info) == 0) {
        // The kernel may fill in fewer fields than asked, or more. On a file system without birth
        // times the birth bit is missing here and the modification time is used instead.
        const unsigned int known = info.stx_mask & requestMask;
        if (known & STATX_BTIME) return fromTimestamp(info.stx_btime);
        if (known & STATX_MTIME) return fromTimestamp(info.stx_mtime);
        return std::nullopt;
    }
    // Other errors, such as a file that has vanished, mean no date; only a missing system call is
    // worth a second try.
    if (errno != ENOSYS) return std::nullopt;
    // A kernel without statx: the modification time is all there is.
    struct stat st {};
    // lstat has no birth time, so a caller that did not ask for the modification time gets
    // nothing.
    if (::lstat(raw.constData(), &st) != 0 || !(requestMask & STATX_MTIME)) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                          Qt::UTC);
}

// The prefixes are taken off in one fixed order, outermost first: "padded_preproc_recording_X.wav"
// passes, "preproc_padded_recording_X.wav" does not. The comparison is case-sensitive, and the
// part between "recording_" and ".wav" is not checked.
bool AudioRecorder::isRecordingFileName(const QString& name) {
    QStringView rest(name);
    // The steps of one stop prefix the recording's name: "preproc_", then "padded_".
    if (rest.startsWith(QLatin1String("padded_"))) rest = rest.mid(7);
    if (rest.startsWith(QLatin1String("preproc_"))) rest = rest.mid(8);
    return rest.startsWith(QLatin1String("recording_")) && rest.endsWith(QLatin1String(".wav"));
}

void AudioRecorder::cleanupOldRecordings() { cleanupOldRecordings(SystemPaths::temporaryDirectory()); }

void AudioRecorder::cleanupOldRecordings(const QString& folder, const CreationDateFunction& creationDate) {
    const SystemLogger logger(QStringLiteral("AudioRecorder"));
    int listError = 0;
    const std::optional<QStringList> names = listVisibleEntries(folder, listError);
    if (!names) {
        logger.error(QStringLiteral("Failed to cleanup old recordings: %1")
                         .arg(QStringLiteral("The folder \"%1\" could not be read: %2").arg(folder, describeErrno(listError))));
        return;
    }

    // With an age of 1800 s, a clean-up at 12:00 has its cutoff at 11:30; a file made at exactly
    // 11:30 is kept, one made earlier goes.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-kStaleRecordingAge);
    const uid_t user = ::geteuid();
    long removed = 0;
    for (const QString& name : *names) {
        // Only the recorder's own files: recordings and the conditioned and
        // padded files made from them; other spellings of the extension stay.
        if (!isRecordingFileName(name)) continue;
        const QString path = folder + QLatin1Char('/') + name;
        // Only this user's: a file someone else put there is not ours to delete.
        struct stat owner {};
        if (::lstat(QFile::encodeName(path).constData(), &owner) != 0 || owner.st_uid != user) continue;
        const std::optional<QDateTime> created = creationDate ? creationDate(path) : recordingCreationDate(path);
        // A file whose age cannot be told is kept.
        if (!created) continue;
        if (*created >= cutoff) continue;
        // unlink, not a recursive removal: something else that happens to
        // carry a recording's name (a folder) is not the recorder's to delete.
        if (::unlink(QFile::encodeName(path).constData()) != 0) {
            // Saved first, because building the message and logging may change errno.
            const int code = errno;
            logger.error(QStringLiteral("Failed to cleanup old recordings: %1")
                             .arg(QStringLiteral("\"%1\" could not be removed: %2").arg(name, describeErrno(code))));
            continue;  // one stuck file does not keep the others
        }
        ++removed;
        logger.debug(QStringLiteral("Cleaned up old audio file: %1").arg(name));
    }
    if (removed > 0) logger.info(QStringLiteral("Cleaned up %1 old audio file(s)").arg(removed));
}

// ---- Recording -------------------------------------------------------------------

AudioRecorder::RecorderError::RecorderError(Kind kind, QString detail)
    : kind_(kind), detail_(std::move(detail)) {
    setWhat(errorDescription());
}

// The "%@" is part of the key itself and marks where errorDescription puts the detail; the other
// keys take no argument.
QString AudioRecorder::RecorderError::descriptionKey() const {
    switch (kind_) {
    case Kind::recorderCreationFailed: return QStringLiteral("recorder.error.creation_failed %@");
    case Kind::alreadyRecording: return QStringLiteral("recorder.error.already_recording");
    case Kind::notRecording: return QStringLiteral("recorder.error.not_recording");
    case Kind::noAudioFile: return QStringLiteral("recorder.error.no_audio_file");
    case Kind::noAudioData: return QStringLiteral("recorder.error.no_audio_data");
    case Kind::noInputDevice: return QStringLiteral("audio.error.no_input_device");
    case Kind::permissionDenied: return QStringLiteral("recorder.error.permission_denied");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so the compiler
    // can warn when a new kind is left out.
    return {};
}

// The constructor calls this for the what() text, so it may use only kind_ and detail_, which are
// set by then.
QString AudioRecorder::RecorderError::errorDescription() const {
    if (kind_ == Kind::recorderCreationFailed) return L10n::string(descriptionKey(), {detail_});
    return L10n::string(descriptionKey());
}

AudioRecorder::AudioRecorder() : AudioRecorder(AudioHardware::shared()) {}

// An empty folder or a missing authorisation function is replaced here, so microphoneAuthorized_
// can be called without a check. The folder may still end up empty; startRecording tests for that.
AudioRecorder::AudioRecorder(AudioHardware& hardware, AuthorizationFunction microphoneAuthorized,
                             QString temporaryDirectory)
    : capture_(std::make_unique<HALInputCapture>(hardware)),
      tempDirectory_(temporaryDirectory.isEmpty() ? SystemPaths::temporaryDirectory() : std::move(temporaryDirectory)),
      microphoneAuthorized_(microphoneAuthorized ? std::move(microphoneAuthorized)
                                                 : AuthorizationFunction(&Permissions::microphoneAuthorized)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.audio-recorder"))) {}

AudioRecorder::~AudioRecorder() {
    // A recording nobody stopped is nobody's: its audio does not stay on disk.
    queue_->sync([this] {
        if (!isRecording_) return;
        // Copied before setCurrentRecording clears it; the capture is stopped before the file is
        // removed.
        const std::optional<QString> open = currentRecordingURL();
        capture_->stop();
        if (open) ::unlink(QFile::encodeName(*open).constData());
        setCurrentRecording(std::nullopt);
    });
    // Queued jobs use this object's members, so the queue ends while they still exist.
    queue_.reset();
}

// Hands out a copy made under the lock, so it stays valid when the queue changes the path a moment
// later.
std::optional<QString> AudioRecorder::currentRecordingURL() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return currentRecordingURL_;
}

void AudioRecorder::setCurrentRecording(std::optional<QString> url) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        currentRecordingURL_ = url;
    }
    // The flag follows from the path, so the two cannot disagree once this returns. It is set
    // outside the lock: another thread may briefly see the new path with the old flag.
    isRecording_ = url.has_value();
}

QCoro::Task<> AudioRecorder::requestMicrophonePermission() {
    return async::onQueue(*queue_, [this] {
        // Changes no state. beginCapture asks again at each start, since the permission can be
        // withdrawn in between.
        if (!microphoneAuthorized_()) throw RecorderError::permissionDenied();
    });
}

QCoro::Task<HALInputCapture::StartInfo> AudioRecorder::startRecording(std::optional<QString> preferredDeviceUID) {
    return async::onQueue(*queue_, [this, preferredDeviceUID = std::move(preferredDeviceUID)] {
        // Without this check the path would become "/recording_....wav", in the root folder.
        if (tempDirectory_.isEmpty()) {
            throw RecorderError::recorderCreationFailed(QStringLiteral("no private folder for recordings"));
        }
        // isRecordingFileName must recognise this name, or the clean-up would pass over files left
        // behind; change the two together.
        const QString name = QStringLiteral("recording_") +
                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav");
        return beginCapture(tempDirectory_ + QLatin1Char('/') + name, preferredDeviceUID);
    });
}

HALInputCapture::StartInfo AudioRecorder::beginCapture(const QString& url,
                                                       const std::optional<QString>& preferredDeviceUID) {
    // Checked before anything else, so a second start leaves the running recording untouched.
    if (isRecording_) throw RecorderError::alreadyRecording();
    if (!microphoneAuthorized_()) {
        logger_.error(QStringLiteral("Microphone permission not granted: %1").arg(kMicrophoneDenied));
        throw RecorderError::permissionDenied();
    }
    logger_.info(QStringLiteral("Creating engine capture for: %1").arg(url));
    HALInputCapture::StartInfo info;
    try {
        info = capture_->start(url, preferredDeviceUID);
    } catch (const HALInputCapture::CaptureError& error) {
        // Kept apart from the other capture failures, so that the user reads the text on a missing
        // device instead of the general one with a detail.
        if (error.kind() == HALInputCapture::CaptureError::Kind::noInputDevice) throw RecorderError::noInputDevice();
        logger_.error(QStringLiteral("Failed to start engine capture: %1").arg(error.errorDescription()));
        throw RecorderError::recorderCreationFailed(error.errorDescription());
    } catch (const std::exception& error) {
        const QString description = describeFailure(error);
        logger_.error(QStringLiteral("Failed to start engine capture: %1").arg(description));
        throw RecorderError::recorderCreationFailed(description);
    }
    // Set only after the capture has started: a start that threw leaves the recorder idle and
    // ready for another try.
    setCurrentRecording(url);
    logger_.info(QStringLiteral("Recording started successfully (fallback: %1)")
                     .arg(info.didFallback ? QStringLiteral("true") : QStringLiteral("false")));
    return info;
}

std::optional<QString> AudioRecorder::endForTermination() {
    std::optional<QString> kept;
    // The job may write to the local variable by reference because sync returns only after it has
    // run.
    queue_->sync([this, &kept] {
        if (isRecording_) {
            const std::optional<QString> open = currentRecordingURL();
            // Finishing the capture completes the file's header.
            capture_->stop();
            setCurrentRecording(std::nullopt);
            // The file is handed over as captured, without conditioning or padding. At 99 bytes or
            // when missing (size 0) nothing is returned; at 100 bytes the path is.
            if (open && QFileInfo(*open).size() >= kMinimumRecordingBytes) kept = open;
            logger_.info(QStringLiteral("Recording ended with the program: %1").arg(kept.value_or(QStringLiteral("nothing recorded"))));
            return;
        }
        if (lastStopped_ && QFileInfo::exists(*lastStopped_)) kept = lastStopped_;
        // Cleared so that a further call does not hand out the same file again.
        lastStopped_.reset();
    });
    return kept;
}

QCoro::Task<QString> AudioRecorder::stopRecording() {
    return async::onQueue(*queue_, [this] { return performStop(); });
}

QString AudioRecorder::performStop() {
    if (!isRecording_) throw RecorderError::notRecording();
    const std::optional<QString> current = currentRecordingURL();
    if (!current) throw RecorderError::noAudioFile();
    const QString url = *current;

    capture_->stop();  // the returned path is the one we hold
    // Cleared before the checks below, which can throw: after noAudioData the recorder can start
    // again at once.
    setCurrentRecording(std::nullopt);

    const QFileInfo info(url);
    // A missing file and one that is too small end in the same error; the log gives a missing one
    // as size 0.
    const std::optional<qint64> size = info.exists() ? std::optional<qint64>(info.size()) : std::nullopt;
    if (!size || *size < kMinimumRecordingBytes) {
        logger_.error(QStringLiteral("No audio data was recorded (file size: %1)").arg(size.value_or(0)));
        ::unlink(QFile::encodeName(url).constData());
        throw RecorderError::noAudioData();
    }

    // Opened only for the log; a file that cannot be read here does not fail the stop. The rate
    // test avoids a division by zero.
    if (std::unique_ptr<WavFileReader> file = WavFileReader::open(url)) {
        const double rate = file->sampleRate();
        const QString message = QStringLiteral("Recording stopped. File duration: %1s, size: %2 bytes, sampleRate: "
                                               "%3Hz, frames: %4")
                                    .arg(QString::asprintf("%.2f", rate > 0 ? double(file->length()) / rate : 0.0))
                                    .arg(*size)
                                    .arg(QString::number(rate, 'f', 1))
                                    .arg(file->length());
        logger_.info(message);
        DebugLogger::shared().log(QStringLiteral("[AUDIO] ") + message);
    }

    // Neither step throws its failure on purpose but returns its input path, so padding works on
    // the unconditioned file when conditioning failed. If both fail, the result is the captured
    // file itself.
    const QString conditioned = preprocessAudio(url);
    const QString padded = padAudio(conditioned);
    if (padded != url) {
        if (std::unique_ptr<WavFileReader> file = WavFileReader::open(padded)) {
            const double rate = file->sampleRate();
            DebugLogger::shared().log(
                QStringLiteral("[AUDIO] After padding: %1s, frames: %2")
                    .arg(QString::asprintf("%.2f", rate > 0 ? double(file->length()) / rate : 0.0))
                    .arg(file->length()));
        }
    }
    // Remembered for endForTermination, which offers this file when the program ends with no
    // recording under way.
    lastStopped_ = padded;
    return padded;
}
