/*
 * Turns 16-bit audio samples into text with PocketSphinx, using models found as folders under a
 * root directory. A recognizer looks up a locale's folder, checks that its files are present and
 * loads them into a model object, which then owns the decoder and its configuration. Decoding
 * pulls samples from a feed callback: a recording that ends early is decoded in one piece, a
 * longer one block by block and split into utterances whose texts are joined. A watch callback can
 * stop the work, and the text recognised so far is still returned. Failures come back as an empty
 * optional or a null pointer, with the reason in the error string.
 */
#include "platform/speech_recognizer.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <mutex>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>

SpeechModel::~SpeechModel() = default;

// Serves a buffer already in memory through the feed interface. The feed hands out at most the
// capacity asked for and returns 0 once the offset reaches the end, which the decoder takes as the
// end of the audio. With 1000 samples and a capacity of 400 it returns 400, 400, 200 and then 0.
// The offset is captured by reference, so the feed must not outlive this call.
std::optional<SpeechModel::Decoding> SpeechModel::decode(const std::int16_t* samples, std::size_t count, QString* error) {
    std::size_t offset = 0;
    const SampleFeed feed = [samples, count, &offset](std::int16_t* buffer, std::size_t capacity,
                                                      QString*) -> std::optional<std::size_t> {
        const std::size_t n = std::min(capacity, count - offset);
        if (n > 0) std::copy(samples + offset, samples + offset + n, buffer);
        offset += n;
        return n;
    };
    return decode(feed, {}, error);
}
SpeechRecognizer::~SpeechRecognizer() = default;

namespace {

// The models Debian packages, by locale: model folder name and package.
struct KnownModel {
    const char* locale;
    const char* folder;
    const char* package;
};
// A locale listed here is reported as supported even when its model is not installed, and its
// package name can then be offered to the user.
constexpr KnownModel knownModels[] = {
    {"en_US", "en-us", "pocketsphinx-en-us"},
};

// "en-US", "en_us" and "EN_US" name the same locale.
QString normalised(const QString& locale) { return QString(locale).replace(QLatin1Char('-'), QLatin1Char('_')).toLower(); }

// A model folder name ("en-us") as a locale identifier ("en_US").
QString localeOfFolder(const QString& folder) {
    // "en-us" splits into "en" and "us" and gives "en_US"; a name without a hyphen gives just the
    // lower-case language.
    const QStringList parts = folder.split(QLatin1Char('-'));
    QString locale = parts.value(0).toLower();
    for (int i = 1; i < parts.size(); ++i) locale += QLatin1Char('_') + parts[i].toUpper();
    return locale;
}

// Full paths of one model's parts. The acoustic model is a directory, the other two are files.
struct ModelFiles {
    QString acoustic;
    QString languageModel;
    QString dictionary;
};

// The three parts of the model in `folder`, none when one is missing.
std::optional<ModelFiles> modelFiles(const QDir& folder) {
    const QString name = folder.dirName();
    ModelFiles files;
    // The acoustic model sits in a subfolder that repeats the model's name, as in
    // en-us/en-us/mdef.
    files.acoustic = folder.filePath(name);
    files.languageModel = folder.filePath(name + QStringLiteral(".lm.bin"));
    const QString preferredDictionary = folder.filePath(QStringLiteral("cmudict-") + name + QStringLiteral(".dict"));
    if (QFileInfo::exists(preferredDictionary)) {
        files.dictionary = preferredDictionary;
    } else {
        // Sorting by name makes the fallback choice the same on each run when several dictionaries
        // are present.
        const QStringList dictionaries = folder.entryList({QStringLiteral("*.dict")}, QDir::Files, QDir::Name);
        if (!dictionaries.isEmpty()) files.dictionary = folder.filePath(dictionaries.first());
    }
    // The acoustic model needs at least its model definition and parameters.
    const QDir acoustic(files.acoustic);
    if (!acoustic.exists() || !QFileInfo::exists(acoustic.filePath(QStringLiteral("mdef"))) ||
        !QFileInfo::exists(acoustic.filePath(QStringLiteral("means"))))
        return std::nullopt;
    if (!QFileInfo(files.languageModel).isFile() || files.dictionary.isEmpty()) return std::nullopt;
    return files;
}

// The log setting belongs to the library and not to one decoder, so setting it once is enough
// however many models are loaded.
void silenceLibraryLog() {
    // PocketSphinx writes its progress to stderr unless told otherwise; the
    // program reports through its own logger instead.
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

class PocketSphinxModel final : public SpeechModel {
public:
    // Takes ownership of both handles; the caller must not free them afterwards.
    PocketSphinxModel(QString locale, ps_decoder_t* decoder, cmd_ln_t* config)
        : locale_(std::move(locale)), decoder_(decoder), config_(config) {}
    ~PocketSphinxModel() override {
        ps_free(decoder_);
        cmd_ln_free_r(config_);
    }

    QString locale() const override { return locale_; }

    // The decoder holds the state of the current utterance, so calls on one model must not
    // overlap. Paths that give up midway close the open utterance first, since the decoder refuses
    // to start another while one is open.
    std::optional<Decoding> decode(const SampleFeed& feed, const DecodeWatch& watch, QString* error) override {
        const auto fail = [error](const QString& what) -> std::optional<Decoding> {
            if (error) *error = what;
            return std::nullopt;
        };
        // Past this an utterance ends at its next quiet block; at the
        // longest it ends wherever it is.
        constexpr std::size_t kLongUtterance = 30 * 16000;
        constexpr std::size_t kLongestUtterance = 60 * 16000;
        constexpr std::size_t kWholeRecording = 30 * 16000;
        std::vector<std::int16_t> block(kBlockSamples);
        QStringList texts;
        double probabilities = 0.0;
        int probabilityCount = 0;
        bool open = false;
        std::size_t inUtterance = 0;
        // Sum of the blocks' mean energies, so a short block weighs as much as a full one in the
        // average.
        double utteranceEnergy = 0.0;
        std::size_t utteranceBlocks = 0;
        bool wasInSpeech = false;
        // Ends the utterance before asking for the hypothesis, so that the text is the final one.
        // An utterance without words succeeds too but adds neither text nor probability.
        const auto finishUtterance = [&]() -> bool {
            open = false;
            if (ps_end_utt(decoder_) < 0) return false;
            int32 score = 0;
            const char* hypothesis = ps_get_hyp(decoder_, &score);
            const QString text = hypothesis ? QString::fromUtf8(hypothesis).simplified() : QString();
            if (!text.isEmpty()) {
                texts << text;
                // The decoder reports the probability as a logarithm in its own base, so its own
                // log table must convert it back. Values outside (0, 1] are left out of the mean:
                // 0.5 and 0.7 give a confidence of 0.6.
                const double probability = logmath_exp(ps_get_logmath(decoder_), ps_get_prob(decoder_));
                if (probability > 0.0 && probability <= 1.0) {
                    probabilities += probability;
                    ++probabilityCount;
                }
            }
            return true;
        };
        const auto result = [&](bool stopped) {
            Decoding decoding;
            decoding.text = texts.join(QLatin1Char(' '));
            if (probabilityCount > 0) decoding.confidence = float(probabilities / probabilityCount);
            decoding.stopped = stopped;
            return decoding;
        };
        // A recording of at most kWholeRecording samples is decoded as one
        // utterance at once, its feature normalisation taken over the whole
        // of it (more accurate than the running one of a stream); what is
        // read ahead to find out is then decoded block by block.
        std::vector<std::int16_t> ahead;
        bool ended = false;
        // Only a read of 0 proves that the recording has ended. If 480000 samples are gathered
        // before that, the block-by-block path below takes over, starting with what was read here.
        while (!ended && ahead.size() < kWholeRecording) {
            const std::optional<std::size_t> read = feed(block.data(), block.size(), error);
            if (!read) return std::nullopt;
            if (*read == 0) {
                ended = true;
                break;
            }
            // The clamp keeps the copy inside the block even if a feed reports more than it was
            // offered.
            ahead.insert(ahead.end(), block.begin(), block.begin() + std::ptrdiff_t(std::min(*read, block.size())));
        }
        if (ended) {
            // The one chance to stop a short recording, as it is then decoded in a single call.
            // The later watch call only reports completion, so its answer is ignored.
            if (watch && !watch(0)) return result(true);
            if (ps_start_utt(decoder_) < 0) return fail(QStringLiteral("the decoder could not start an utterance"));
            open = true;
            // The last two flags ask for the search to run now and declare the data to be the
            // complete utterance.
            if (!ahead.empty() && ps_process_raw(decoder_, ahead.data(), ahead.size(), FALSE, TRUE) < 0) {
                ps_end_utt(decoder_);
                return fail(QStringLiteral("the decoder rejected the audio"));
            }
            if (!finishUtterance()) return fail(QStringLiteral("the decoder could not finish the utterance"));
            if (watch) watch(ahead.size());
            return result(false);
        }
        std::size_t aheadTaken = 0;
        std::size_t decoded = 0;
        for (;;) {
            std::size_t count = 0;
            if (aheadTaken < ahead.size()) {
                count = std::min(block.size(), ahead.size() - aheadTaken);
                std::copy_n(ahead.begin() + std::ptrdiff_t(aheadTaken), count, block.begin());
                aheadTaken += count;
                // Swapping with an empty vector gives the memory back, which clear() would not.
                // The size is then 0, so later rounds read from the feed.
                if (aheadTaken == ahead.size()) std::vector<std::int16_t>().swap(ahead);
            } else {
                const std::optional<std::size_t> read = feed(block.data(), block.size(), error);
                if (!read) {
                    // The feed was given the error string and reports its own reason; only the
                    // utterance is closed here.
                    if (open) ps_end_utt(decoder_);
                    return std::nullopt;
                }
                // Leaving on 0 also guarantees a non-zero count for the division below.
                if (*read == 0) break;
                count = std::min(*read, block.size());
            }
            // An utterance is opened only when a block is there to go into it, so audio that stops
            // right after a finished utterance leaves nothing open.
            if (!open) {
                if (ps_start_utt(decoder_) < 0) return fail(QStringLiteral("the decoder could not start an utterance"));
                open = true;
                inUtterance = 0;
                utteranceEnergy = 0.0;
                utteranceBlocks = 0;
                wasInSpeech = false;
            }
            if (ps_process_raw(decoder_, block.data(), count, FALSE, FALSE) < 0) {
                ps_end_utt(decoder_);
                return fail(QStringLiteral("the decoder rejected the audio"));
            }
            decoded += count;
            inUtterance += count;
            double energy = 0.0;
            for (std::size_t i = 0; i < count; ++i) energy += double(block[i]) * double(block[i]);
            energy /= double(count);
            utteranceEnergy += energy;
            ++utteranceBlocks;
            const bool inSpeech = ps_get_in_speech(decoder_) != 0;
            // Quiet means below a tenth of the utterance's average, this block included. Block
            // energies of 1000, 1000 and 40 average 680, so the limit is 68 and the third block is
            // quiet. Pure digital silence is not, because 0 is not below 0.
            const bool quiet = energy < 0.1 * (utteranceEnergy / double(utteranceBlocks));
            // Silence before the first word does not end an utterance; only the change from speech
            // to silence does. Lengths are checked after a whole block, so an utterance can pass
            // its limit by part of a block.
            const bool end = (wasInSpeech && !inSpeech) || inUtterance >= kLongestUtterance ||
                             (inUtterance >= kLongUtterance && quiet);
            wasInSpeech = inSpeech;
            if (end && !finishUtterance()) return fail(QStringLiteral("the decoder could not finish the utterance"));
            // The count covers all utterances so far, unlike inUtterance. On a stop the open
            // utterance is finished first, so its words are kept.
            if (watch && !watch(decoded)) {
                if (open && !finishUtterance())
                    return fail(QStringLiteral("the decoder could not finish the utterance"));
                return result(true);
            }
        }
        if (!open) {
            // Nothing after the last utterance (or no audio at all): an
            // empty one keeps the decoder's old behaviour for no samples.
            if (decoded > 0) return result(false);
            if (ps_start_utt(decoder_) < 0) return fail(QStringLiteral("the decoder could not start an utterance"));
            open = true;
        }
        if (!finishUtterance()) return fail(QStringLiteral("the decoder could not finish the utterance"));
        return result(false);
    }

private:
    QString locale_;
    ps_decoder_t* decoder_;
    cmd_ln_t* config_;
};

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(QString modelRoot) : modelRoot_(std::move(modelRoot)) {}

    bool isPresent() const override { return true; }  // linked into the program

    QStringList installedLocales() const override {
        QStringList locales;
        const QDir root(modelRoot_);
        for (const QString& folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (modelFiles(QDir(root.filePath(folder)))) locales.append(localeOfFolder(folder));
        }
        // Sorted again because the folders were ordered by their hyphenated names, not by the
        // locale.
        locales.sort();
        return locales;
    }

    // The disk is asked before the table, so a complete model for a locale outside the table still
    // counts as installed.
    ModelStatus status(const QString& locale) const override {
        if (installedFolder(locale)) return ModelStatus::installed;
        return known(locale) ? ModelStatus::supported : ModelStatus::unsupported;
    }

    std::optional<QString> modelPackage(const QString& locale) const override {
        if (const KnownModel* model = known(locale)) return QString::fromLatin1(model->package);
        return std::nullopt;
    }

    std::unique_ptr<SpeechModel> loadModel(const QString& locale, QString* error) const override {
        const std::optional<QString> folder = installedFolder(locale);
        if (!folder) {
            if (error) *error = QStringLiteral("no speech model for %1 is installed in %2").arg(locale, modelRoot_);
            return nullptr;
        }
        // The files are looked up again because the folder search returns only the path, and they
        // may have changed since.
        const std::optional<ModelFiles> files = modelFiles(QDir(*folder));
        if (!files) {
            if (error) *error = QStringLiteral("the speech model in %1 is incomplete").arg(*folder);
            return nullptr;
        }
        silenceLibraryLog();
        // These byte arrays need names: the argument list below holds pointers into them.
        const QByteArray acoustic = QFile::encodeName(files->acoustic);
        const QByteArray languageModel = QFile::encodeName(files->languageModel);
        const QByteArray dictionary = QFile::encodeName(files->dictionary);
        // The null pointer ends the variable argument list, and TRUE makes unknown options an
        // error.
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.constData(), "-lm",
                                       languageModel.constData(), "-dict", dictionary.constData(), "-logfn",
                                       "/dev/null", nullptr);
        if (!config) {
            if (error) *error = QStringLiteral("the decoder configuration for %1 was refused").arg(*folder);
            return nullptr;
        }
        ps_decoder_t* decoder = ps_init(config);
        if (!decoder) {
            // No model object exists yet to own the configuration, so it is released here.
            cmd_ln_free_r(config);
            if (error) *error = QStringLiteral("the speech model in %1 could not be loaded").arg(*folder);
            return nullptr;
        }
        // The locale comes from the folder, so a request for "en-us" yields a model that reports
        // "en_US".
        return std::make_unique<PocketSphinxModel>(localeOfFolder(QDir(*folder).dirName()), decoder, config);
    }

private:
    // The pointer refers to the constant table and stays valid for the whole run.
    static const KnownModel* known(const QString& locale) {
        for (const KnownModel& model : knownModels) {
            if (normalised(QString::fromLatin1(model.locale)) == normalised(locale)) return &model;
        }
        return nullptr;
    }

    // The folder of the locale's installed model, none when it is absent or incomplete.
    std::optional<QString> installedFolder(const QString& locale) const {
        const QDir root(modelRoot_);
        for (const QString& folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            // Both sides are normalised, so "en-US" and the folder "en-us" meet as "en_us". An
            // incomplete match is passed over and the search goes on.
            if (normalised(localeOfFolder(folder)) != normalised(locale)) continue;
            const QString path = root.filePath(folder);
            if (modelFiles(QDir(path))) return path;
        }
        return std::nullopt;
    }

    QString modelRoot_;
};

}  // namespace

// Makes a new recognizer on each call; models are looked up on disk when asked for, not here.
std::shared_ptr<const SpeechRecognizer> SpeechRecognizer::pocketSphinx(const QString& modelRoot) {
    return std::make_shared<const PocketSphinxRecognizer>(modelRoot);
}

QString SpeechRecognizer::defaultModelRoot() { return QStringLiteral("/usr/share/pocketsphinx/model"); }

std::shared_ptr<const SpeechRecognizer> SpeechRecognizer::system() {
    // Created on the first call, which the language makes safe across threads, and then shared by
    // later callers.
    static const std::shared_ptr<const SpeechRecognizer> instance = pocketSphinx(defaultModelRoot());
    return instance;
}
