/*
 * Transcribes WAV recordings with an on-device speech recogniser, loading its model when first
 * needed. Loading, unloading and transcribing are queued on one serial queue, so the model, the
 * resolved locale and the loaded flag they share need no lock, and an unload waits for the
 * transcription before it. A transcription loads the model if necessary, measures the recording,
 * streams it to the decoder as 16-bit samples and wraps the text in a result. Failures leave as
 * exceptions through fail(). The locale helpers match a requested language against those the
 * recogniser offers.
 */
#include "engines/apple_speech_engine.h"
#include "platform/settings_keys.h"

#include "core/l10n.h"

#include "audio/wav_file.h"
#include "core/async.h"
#include "core/serial_queue.h"
#include "platform/process_memory.h"
#include "platform/speech_recognizer.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <exception>
#include <type_traits>
#include <vector>

namespace {

const QString languageKey = SettingsKeys::selectedTranscriptionLanguage;

// Because it does not return, a switch case or a branch that ends in fail() needs no return or
// break of its own.
[[noreturn]] void fail(const TranscriptionError& error) { throw TranscriptionErrorException(error); }

// Makes spellings comparable: "zh_Hant_US" and "zh-Hant-US" both become "zh-hant-us". The result
// is meant for comparing, while callers keep the original spelling.
QString normalisedIdentifier(const QString& identifier) {
    return QString(identifier).replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
}

// The region subtag of a locale identifier ("CA" of "fr_CA", "US" of
// "zh-Hant-US", "419" of "es_419"), upper-cased; none when it has none.
std::optional<QString> regionCode(const QString& identifier) {
    QString base = identifier;
    // Keywords and encodings go first. Left in place, "en_US.UTF-8" would split into "en",
    // "US.UTF" and "8", and none of the later parts would pass as a region.
    const qsizetype cut = base.indexOf(QRegularExpression(QStringLiteral("[@.]")));
    if (cut >= 0) base.truncate(cut);
    const QStringList parts = base.split(QRegularExpression(QStringLiteral("[-_]")));
    static const QRegularExpression region(QStringLiteral("^(?:[A-Za-z]{2}|[0-9]{3})$"));
    // Starts at 1 because the language itself, such as "fr", would also match the two-letter
    // pattern. A script such as "Hant" has four letters and is passed over.
    for (int i = 1; i < parts.size(); ++i) {
        if (region.match(parts[i]).hasMatch()) return parts[i].toUpper();
    }
    return std::nullopt;
}

QString statusDescription(SpeechRecognizer::ModelStatus status) {
    switch (status) {
    case SpeechRecognizer::ModelStatus::unsupported: return QStringLiteral("unsupported");
    case SpeechRecognizer::ModelStatus::supported: return QStringLiteral("supported");
    case SpeechRecognizer::ModelStatus::installed: return QStringLiteral("installed");
    }
    return QStringLiteral("unknown");
}

}  // namespace

QCoro::Task<AppleSpeechEngine::SystemSupport> AppleSpeechEngine::systemSupport() {
    const SystemSupport support = co_await systemSupport(EngineRuntimeAvailability::system());
    co_return support;
}

QCoro::Task<AppleSpeechEngine::SystemSupport> AppleSpeechEngine::systemSupport(
    std::shared_ptr<const EngineRuntimeAvailability> runtimes) {
    // Presence is settled before locales are asked for, so a missing recogniser is told apart from
    // one that is there but offers no locale.
    if (!runtimes->platformSpeechPresent()) co_return SystemSupport::unsupportedOS;
    const QStringList locales = co_await runtimes->platformSpeechLocales();
    co_return locales.isEmpty() ? SystemSupport::noLocales : SystemSupport::available;
}

QCoro::Task<bool> AppleSpeechEngine::isLocaleSupported(QString localeIdentifier) {
    const bool supported = co_await isLocaleSupported(std::move(localeIdentifier), EngineRuntimeAvailability::system());
    co_return supported;
}

QCoro::Task<bool> AppleSpeechEngine::isLocaleSupported(QString localeIdentifier,
                                                       std::shared_ptr<const EngineRuntimeAvailability> runtimes) {
    if (!runtimes->platformSpeechPresent()) co_return false;
    // Regions do not count here: "fr_CA" gives the key "fr", and a supported "fr_FR" is enough. An
    // identifier with no language code becomes its own key and can then pass by the exact
    // comparison alone, since languageCode() yields nothing but two or three lower-case letters.
    const QString key = languageCode(localeIdentifier).value_or(localeIdentifier);
    const QStringList supported = co_await runtimes->platformSpeechLocales();
    for (const QString& locale : supported) {
        if (locale == localeIdentifier) co_return true;
        if (languageCode(locale) == key) co_return true;
    }
    co_return false;
}

QString AppleSpeechEngine::preferredLocaleIdentifier(const UserDefaults& defaults) {
    const std::optional<QString> stored = defaults.stringForKey(languageKey);
    // No stored choice and the stored word "auto" mean the same: follow the system's locale.
    if (!stored || *stored == QLatin1String("auto")) return automaticLocaleIdentifier(QLocale::system().name());
    return *stored;
}

QString AppleSpeechEngine::automaticLocaleIdentifier(const QString& systemLocale) {
    // The C and POSIX locales (LANG=C.UTF-8 and the like) name no language:
    // the program's own language, English, is meant.
    QString base = systemLocale;
    // The cut copy serves the test alone. "C.UTF-8" is cut to "C" and becomes "en_US", while
    // "de_DE@euro" is handed back whole.
    const qsizetype cut = base.indexOf(QRegularExpression(QStringLiteral("[@.]")));
    if (cut >= 0) base.truncate(cut);
    if (base.isEmpty() || base == QLatin1String("C") || base == QLatin1String("POSIX") ||
        base.compare(QLatin1String("en_US_POSIX"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("en_US");
    return systemLocale;
}

std::optional<QString> AppleSpeechEngine::languageCode(const QString& localeIdentifier) {
    // A locale identifier starts with its language subtag (two or three
    // letters), then optional script, region and variant parts joined by "_"
    // or "-", possibly followed by "@keywords" or an ".encoding".
    static const QRegularExpression leading(QStringLiteral("^([A-Za-z]{2,3})(?:[-_@.]|$)"));
    // The letters must be followed by a separator or the end, so "EN-us" gives "en", while "auto"
    // and "C" give none.
    const QRegularExpressionMatch match = leading.match(localeIdentifier);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toLower();
}

// Picks in falling order of fit: the same identifier, the same language in the region of
// `current`, the same language in its most likely region, and then the first of that language by
// sort order. For "fr_CH" with "fr_CA" and "fr_FR" supported and "de_CH" as current, no candidate
// is in CH, so the likely region FR gives "fr_FR"; with "en_CA" as current it would be "fr_CA".
// Another language is never substituted: the result is then none.
std::optional<QString> AppleSpeechEngine::bestSupportedLocale(const QString& requested, const QStringList& supported,
                                                              const QString& current) {
    const QString wanted = normalisedIdentifier(requested);
    for (const QString& locale : supported) {
        // Returns the spelling of the supported list, not the requested one, so the answer is
        // always a member of that list.
        if (normalisedIdentifier(locale) == wanted) return locale;
    }
    const std::optional<QString> language = languageCode(requested);
    if (!language) return std::nullopt;
    QStringList candidates;
    for (const QString& locale : supported) {
        if (languageCode(locale) == language) candidates.append(locale);
    }
    if (candidates.isEmpty()) return std::nullopt;
    // Sorted so that the choice does not hang on the order in which the locales were listed.
    std::sort(candidates.begin(), candidates.end());
    const auto inRegion = [&candidates](const QString& region) -> std::optional<QString> {
        for (const QString& candidate : candidates) {
            if (regionCode(candidate) == region) return candidate;
        }
        return std::nullopt;
    };
    if (const std::optional<QString> hint = regionCode(current)) {
        if (const std::optional<QString> found = inRegion(*hint)) return found;
    }
    // The language's most likely region ("FR" for French, "US" for English).
    const QLocale likely(*language);
    // QLocale falls back to the C locale for a language it does not know, and that one says
    // nothing about a likely region.
    if (likely.language() != QLocale::C && likely.territory() != QLocale::AnyTerritory) {
        if (const std::optional<QString> region = regionCode(likely.name())) {
            if (const std::optional<QString> found = inRegion(*region)) return found;
        }
    }
    return candidates.first();
}

QString AppleSpeechEngine::engineDisplayName() { return ::displayName(EngineType::appleSpeechAnalyzer); }

// A null recognizer stands for the system's own. An empty releaseFreeMemory is kept as it is and
// makes releaseDecodingMemory() use the process-wide release.
AppleSpeechEngine::AppleSpeechEngine(QString preferredLocale, std::shared_ptr<const SpeechRecognizer> recognizer,
                                     std::function<void()> releaseFreeMemory)
    : logger_(std::make_unique<SystemLogger>(QStringLiteral("AppleSpeechEngine"))),
      recognizer_(recognizer ? std::move(recognizer) : SpeechRecognizer::system()),
      preferredLocale_(std::move(preferredLocale)),
      releaseFreeMemory_(std::move(releaseFreeMemory)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.talvo.app.apple-speech-engine"))) {}

AppleSpeechEngine::~AppleSpeechEngine() {
    // Work still queued runs to its end while the rest of the engine exists.
    queue_.reset();
}

// The queued tasks are named locals: g++ 12 mishandles temporaries that live
// across a co_await when the coroutine then throws.
QCoro::Task<> AppleSpeechEngine::loadModel() {
    QCoro::Task<> work = async::onQueue(*queue_, [this] { loadOnQueue(); });
    co_await work;
}

bool AppleSpeechEngine::writesCasing() const { return recognizer_->writesCasing(); }

QCoro::Task<> AppleSpeechEngine::unloadModel() {
    QCoro::Task<> work = async::onQueue(*queue_, [this] { unloadOnQueue(); });
    co_await work;
}

QCoro::Task<TranscriptionResult> AppleSpeechEngine::transcribe(QString audioFilePath, TranscriptionOptions options) {
    // The decoder's progress reaches the caller on the thread that awaits.
    Watch watch{async::reportOnThisThread(std::move(options.progress)), std::move(options.cancellation)};
    // The path and the watch are captured by value, so the queued work does not depend on this
    // coroutine's own variables.
    QCoro::Task<TranscriptionResult> work = async::onQueue(
        *queue_, [this, audioFilePath, watch = std::move(watch)] { return transcribeOnQueue(audioFilePath, watch); });
    TranscriptionResult result = co_await work;
    co_return result;
}

// Runs on the queue, either for loadModel() or from inside a transcription. A second call with the
// model loaded returns early, but the presence check comes before that, so a recogniser that is
// gone is reported even then.
void AppleSpeechEngine::loadOnQueue() {
    if (!recognizer_->isPresent()) {
        const QString reason = QStringLiteral("Requires the on-device speech recogniser");
        fail(TranscriptionError::modelLoadFailed(L10n::string(reason), reason));
    }
    if (isModelLoaded_) return;
    logger_->info(QStringLiteral("AppleSpeechEngine: Loading model..."));
    // Comes before the model is loaded because it settles the locale, and throws when that locale
    // is unsupported or its model is not installed.
    ensureModelInstalled();
    QString error;
    model_ = recognizer_->loadModel(activeLocaleIdentifier(), &error);
    if (!model_) fail(TranscriptionError::modelLoadFailed(error));
    // Set last: a load that throws leaves the flag false, and the next call starts afresh.
    isModelLoaded_ = true;
}

void AppleSpeechEngine::unloadOnQueue() {
    if (recognizer_->isPresent()) {
        // Noted before the reset, which would make every release look like one with nothing to
        // free.
        const bool released = model_ != nullptr;
        model_.reset();
        logger_->info(QStringLiteral("AppleSpeechEngine: Released locale %1 → %2")
                          .arg(activeLocaleIdentifier(), released ? QStringLiteral("1") : QStringLiteral("0")));
    }
    // Covers the case where the recogniser is absent and the branch above was skipped; after that
    // branch it has no effect.
    model_.reset();
    isModelLoaded_ = false;
    logger_->info(QStringLiteral("AppleSpeechEngine: Model unloaded"));
}

// Settles which locale to use and lets the load go on or throws. The locale is chosen among
// installed ones, so a request for "en_GB" with just "en_US" installed resolves to "en_US" instead
// of failing.
void AppleSpeechEngine::ensureModelInstalled() {
    // 1. Resolve the locale among those with an installed model.
    const QStringList supported = recognizer_->installedLocales();
    if (const std::optional<QString> best = bestSupportedLocale(preferredLocale_, supported, QLocale::system().name())) {
        if (*best != preferredLocale_) {
            logger_->info(QStringLiteral("AppleSpeechEngine: Locale %1 not supported as such, using %2")
                              .arg(preferredLocale_, *best));
        }
        // Without a match this stays as it was, and the status of the active locale below decides
        // how the load ends.
        resolvedLocale_ = *best;
    }
    const QString active = activeLocaleIdentifier();
    // 2. Where the model of the active locale stands. (Models are not
    // reserved here, so there is no reservation to free first.)
    const SpeechRecognizer::ModelStatus status = recognizer_->status(active);
    // Goes into the diagnostic line alone; the switch below decides by the status.
    const bool inSupported = recognizer_->installedLocales().contains(active);
    logger_->info(QStringLiteral("AppleSpeechEngine: locale diagnostic %1")
                      .arg(QStringLiteral("requested=") + preferredLocale_ + QStringLiteral(" resolved=") + active +
                           QStringLiteral(" inSupportedLocales=") +
                           (inSupported ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" status=") +
                           statusDescription(status)));
    switch (status) {
    case SpeechRecognizer::ModelStatus::unsupported:
        logger_->error(QStringLiteral("AppleSpeechEngine: Locale %1 is not supported").arg(active));
        fail(TranscriptionError::localeNotSupported(L10n::string(QStringLiteral("Locale %@ is not supported"), {active}),
                                                    L10n::format(QStringLiteral("Locale %@ is not supported"), {active})));
    case SpeechRecognizer::ModelStatus::supported: {
        // Models come as system packages; the program cannot install them
        // itself, so the request names the package for the user to install.
        logger_->info(QStringLiteral("AppleSpeechEngine: Model not installed, requesting download..."));
        // The fallback name is used when the recogniser cannot name a package for the locale.
        const QString package = recognizer_->modelPackage(active).value_or(QStringLiteral("pocketsphinx-en-us"));
        const QString description =
            QStringLiteral("the speech model for %1 is not installed; install the Debian package \"%2\"")
                .arg(active, package);
        logger_->error(QStringLiteral("AppleSpeechEngine: Failed to download model: %1").arg(description));
        const QString key = QStringLiteral("Failed to download model: the speech model for %@ is not installed; install "
                                           "the Debian package \"%@\"");
        // Both texts are built from the same key and arguments, so they name the same locale and
        // package.
        fail(TranscriptionError::modelLoadFailed(L10n::string(key, {active, package}), L10n::format(key, {active, package})));
    }
    case SpeechRecognizer::ModelStatus::installed:
        logger_->info(QStringLiteral("AppleSpeechEngine: Model already installed for %1").arg(active));
        logger_->info(QStringLiteral("AppleSpeechEngine: Model ready for %1").arg(active));
        return;
    }
    // Reached by a status outside the three above. It is logged as an error but does not throw, so
    // the outcome is left to the model load that follows.
    logger_->error(QStringLiteral("AppleSpeechEngine: Unknown status for locale %1").arg(active));
    logger_->info(QStringLiteral("AppleSpeechEngine: Model ready for %1").arg(active));
}

// Already on the queue, so it calls loadOnQueue() directly rather than queueing a load and waiting
// for it, which would block the single worker on itself.
TranscriptionResult AppleSpeechEngine::transcribeOnQueue(const QString& audioFilePath, const Watch& watch) {
    // A cancel that arrived while the work waited its turn ends it here, before a model is loaded
    // or a file opened.
    if (watch.cancellation.isCancelled()) fail(TranscriptionError::cancelled());
    if (!recognizer_->isPresent())
        fail(TranscriptionError::transcriptionFailed(QStringLiteral("Requires the on-device speech recogniser")));
    double modelLoadTime = 0.0;
    if (!isModelLoaded_) {
        QElapsedTimer load;
        load.start();
        loadOnQueue();
        // Loading is timed apart from the processing clock started below, so a first transcription
        // does not look slower than later ones. 2500000000 ns gives 2.5 s; with the model already
        // loaded the value stays 0.
        modelLoadTime = double(load.nsecsElapsed()) / 1e9;
    }
    QElapsedTimer processing;
    processing.start();
    const double duration = audioDuration(audioFilePath);
    // audioDuration() gives 0 for a file without samples and for a sample rate of 0 or less, and
    // both count as empty audio. A file that cannot be opened throws there instead.
    if (!(duration > 0.0)) fail(TranscriptionError::emptyAudio());
    QString text;
    // The decoder's memory is released on failure and cancellation too, and the bare throw passes
    // the same exception on.
    try {
        text = analyzeFile(audioFilePath, watch);
    } catch (...) {
        releaseDecodingMemory();
        throw;
    }
    releaseDecodingMemory();
    const double processingTime = double(processing.nsecsElapsed()) / 1e9;
    if (text.trimmed().isEmpty()) fail(TranscriptionError::emptyAudio());
    // Reported after the text proved non-empty. The decoder's own reports stop short of the end,
    // so 1.0 comes from here alone.
    watch.progress(1.0);
    logger_->info(QString::asprintf("AppleSpeechEngine: Completed in %fs", processingTime));
    TranscriptionResult result;
    result.text = text;
    result.confidence = std::nullopt;
    // Taken from the preferred locale, not the resolved one, and reduced to its language: "fr_CA"
    // gives "fr".
    result.language = languageCode(preferredLocale_);
    result.audioDuration = duration;
    result.processingTime = processingTime;
    result.modelLoadTime = modelLoadTime;
    result.engineType = EngineType::appleSpeechAnalyzer;
    return result;
}

double AppleSpeechEngine::audioDuration(const QString& audioFilePath) {
    QString error;
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(audioFilePath, &error);
    if (!reader) {
        logger_->error(QStringLiteral("AppleSpeechEngine: Failed to open audio file: %1").arg(error));
        fail(TranscriptionError::transcriptionFailed(QStringLiteral("Failed to open audio file: ") + error));
    }
    if (reader->sampleRate() <= 0) return 0.0;
    // The conversion to double keeps the fraction: 40000 samples at 16000 Hz are 2.5 s, not 2.
    return double(reader->length()) / reader->sampleRate();
}

void AppleSpeechEngine::releaseDecodingMemory() {
    if (releaseFreeMemory_) {
        releaseFreeMemory_();
    } else {
        process_memory::releaseFreeHeapMemory();
    }
}

// Opens the recording again, checks that it can be decoded, and then lets the decoder pull samples
// through `feed` and report through `decodeWatch`. Both lambdas hold references to locals of this
// method, so they are valid just for the decode() call.
QString AppleSpeechEngine::analyzeFile(const QString& audioFilePath, const Watch& watch) {
    QString error;
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(audioFilePath, &error);
    if (!reader) {
        logger_->error(QStringLiteral("AppleSpeechEngine: Failed to open audio file: %1").arg(error));
        fail(TranscriptionError::transcriptionFailed(QStringLiteral("Failed to open audio file: ") + error));
    }
    // Throws whenever it is called, though its signature does not say so. The uses of model_ and
    // `decoding` further down rely on that: they come after a null check that ends in this call.
    const auto analysisFailed = [this](const QString& description) {
        logger_->error(QStringLiteral("AppleSpeechEngine: Analysis failed: %1").arg(description));
        fail(TranscriptionError::transcriptionFailed(QStringLiteral("Analysis failed: ") + description));
    };
    // The decoder's acoustic model is trained on 16 kHz audio, the rate of
    // every recording; other rates would decode to nonsense, so they are refused.
    if (reader->sampleRate() != 16000)
        analysisFailed(QStringLiteral("the recogniser needs 16000 Hz audio, the file has %1 Hz")
                           .arg(reader->sampleRate()));
    if (!model_) analysisFailed(QStringLiteral("no speech model is loaded"));
    // The recording is read block by block as the decoder takes it: a long
    // one is never held whole.
    const std::uint64_t total = reader->length();
    std::uint64_t position = 0;
    std::vector<float> samples;
    const SpeechModel::SampleFeed feed = [&](std::int16_t* buffer, std::size_t capacity,
                                             QString* readError) -> std::optional<std::size_t> {
        // Bounded by both the decoder's buffer and what is left of the recording, so the last
        // block is usually a short one.
        const std::uint64_t count = std::min<std::uint64_t>(capacity, total - position);
        // Zero tells the decoder that the recording is over, while none, below, tells it that
        // reading failed.
        if (count == 0) return std::size_t(0);
        if (!reader->read(position, count, samples, readError)) return std::nullopt;
        // Moves on by what was read rather than by what was asked for, so a short read leaves no
        // gap.
        position += samples.size();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float x = samples[i];
            // Scales -1 ... 1 to 16-bit samples: 0.5 gives 16384, and 1.0 gives 32768, which the
            // clamp lowers to 32767. NaN becomes silence first, because clamping would let it
            // through and converting it to an integer is undefined.
            const float scaled = std::isnan(x) ? 0.0f : std::round(x * 32768.0f);
            buffer[i] = std::int16_t(std::clamp(scaled, -32768.0f, 32767.0f));
        }
        return samples.size();
    };
    // How far the decoder has come, at most once per hundredth of the
    // recording; a cancel stops it at the block it is in.
    std::uint64_t nextReport = 0;
    // One minute at 16 kHz is 960000 samples, so a report is due each 9600 samples, or each block
    // where a block is larger. For short recordings the block size is the floor.
    const std::uint64_t step = std::max<std::uint64_t>(total / 100, SpeechModel::kBlockSamples);
    const SpeechModel::DecodeWatch decodeWatch = [&](std::size_t decoded) {
        if (watch.cancellation.isCancelled()) return false;
        // Starting from 0, the first call before the end already reports. The test against total
        // leaves the end to the caller, and also keeps the division away from a total of 0.
        if (decoded >= nextReport && decoded < total) {
            watch.progress(double(decoded) / double(total));
            nextReport = decoded + step;
        }
        return true;
    };
    const std::optional<SpeechModel::Decoding> decoding = model_->decode(feed, decodeWatch, &error);
    if (!decoding) analysisFailed(error);
    // The watch returns false for a cancel and nothing else, so a stopped decoding is reported as
    // cancelled and its partial text is dropped.
    if (decoding->stopped) {
        logger_->info(QStringLiteral("AppleSpeechEngine: Transcription cancelled"));
        fail(TranscriptionError::cancelled());
    }
    return decoding->text.trimmed();
}
