#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The on-device speech recogniser: installed speech models by locale, and
// decoding of 16 kHz mono 16-bit audio into text with one loaded model.
//
// On Linux this is PocketSphinx with the models Debian ships below
// /usr/share/pocketsphinx/model: a folder per model, named after its locale
// ("en-us" serves "en_US"), holding the acoustic model folder of the same name,
// the language model "<name>.lm.bin" and the pronunciation dictionary. A model
// counts as installed when all three are there.
//
// A recogniser object keeps no decoder state and may be asked from any thread.
// A SpeechModel is used from one thread at a time (the engine's own queue).
class SpeechModel {
public:
    virtual ~SpeechModel();

    struct Decoding {
        QString text;                     // the words recognised, separated by single spaces
        std::optional<float> confidence;  // posterior probability of the hypothesis, 0 ... 1, when known
        bool stopped = false;             // the watcher stopped the decoding; the text is what came before
    };

    // Fills `buffer` with up to `capacity` of the next samples and gives how
    // many it wrote, 0 at the end of the audio; none, with a description in
    // `error`, when the audio cannot be read.
    using SampleFeed = std::function<std::optional<std::size_t>(std::int16_t* buffer, std::size_t capacity, QString* error)>;
    // Hears, after each block, how many samples have been decoded so far;
    // false stops the decoding there.
    using DecodeWatch = std::function<bool(std::size_t decoded)>;

    // The samples the decoder takes at a time (0.1 s).
    static constexpr std::size_t kBlockSamples = 1600;

    // The locale the model serves ("en_US").
    virtual QString locale() const = 0;
    // Decodes 16 kHz mono signed 16-bit samples read from `feed` block by
    // block. A recording of at most 30 s is decoded as one utterance, all at
    // once (the watch hears it before and after). A longer one is decoded
    // block by block, holding no more than its first 30 s at a time, as a
    // run of utterances, each ending where the decoder hears
    // speech stop (or, in speech that goes on, at a quiet block past 30 s,
    // at the latest after 60 s), so that what the decoder keeps stays that of
    // one utterance whatever the length of the recording. None, with a
    // description in `error`, when the decoder fails or the feed does.
    virtual std::optional<Decoding> decode(const SampleFeed& feed, const DecodeWatch& watch, QString* error) = 0;
    // The same over samples in memory.
    std::optional<Decoding> decode(const std::int16_t* samples, std::size_t count, QString* error);
};

class SpeechRecognizer {
public:
    // How a locale stands on this system.
    enum class ModelStatus {
        unsupported,  // no model for the locale exists for this recogniser
        supported,    // a model exists (a Debian package) but is not installed
        installed,    // the model is on disk, ready to load
    };

    virtual ~SpeechRecognizer();

    // Whether the recogniser itself is part of this system.
    virtual bool isPresent() const = 0;
    // Whether its text carries sentence casing. PocketSphinx's models write
    // every word in lower case.
    virtual bool writesCasing() const { return false; }
    // The locales of the installed models ("en_US"), sorted by identifier.
    virtual QStringList installedLocales() const = 0;
    virtual ModelStatus status(const QString& locale) const = 0;
    // The Debian package that provides the locale's model ("pocketsphinx-en-us"),
    // none when there is no such package.
    virtual std::optional<QString> modelPackage(const QString& locale) const = 0;
    // Loads the installed model of the locale. None, with a description in
    // `error`, when the model is missing or cannot be loaded. Unloading is
    // dropping the returned object.
    virtual std::unique_ptr<SpeechModel> loadModel(const QString& locale, QString* error) const = 0;

    // PocketSphinx over the models below `modelRoot` (one folder per model).
    static std::shared_ptr<const SpeechRecognizer> pocketSphinx(const QString& modelRoot);
    // Debian's model folder, /usr/share/pocketsphinx/model.
    static QString defaultModelRoot();
    // The recogniser of this system, over the default model folder.
    static std::shared_ptr<const SpeechRecognizer> system();
};
