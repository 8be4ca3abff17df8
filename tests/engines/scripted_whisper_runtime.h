#pragma once

// A Whisper runtime for tests: it records every configuration it is given,
// every decode it is asked for (with the options and, for a file, whether
// the file existed then and what it held) and every prompt it encodes, and
// answers with scripted results or errors. No model runs.

#include "base/murmela_cache_manager.h"
#include "audio/wav_file.h"
#include "models/model_hub_downloader.h"
#include "engines/whisper_model_manager.h"
#include "engines/whisper_runtime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace whispertest {

struct DecodeCall {
    QString path;  // empty for a sample buffer
    WhisperDecodingOptions options;
    bool fileExisted = false;
    QByteArray fileBytes;
    std::vector<float> samples;
};

// One scripted answer to a decode: results, or an error to throw.
using DecodeAnswer = std::variant<QList<WhisperResult>, WhisperRuntimeError>;

inline WhisperResult result(const QString& text, const QString& language = QStringLiteral("en"),
                            QList<float> segmentLogProbabilities = {-0.1f}, double lastEnd = 1.0) {
    WhisperResult r;
    r.text = text;
    r.language = language;
    for (int i = 0; i < segmentLogProbabilities.size(); ++i) {
        WhisperSegment segment;
        segment.averageLogProbability = segmentLogProbabilities[i];
        segment.start = i;
        segment.end = i + 1 == segmentLogProbabilities.size() ? lastEnd : i + 1;
        r.segments.append(segment);
    }
    return r;
}

class ScriptedWhisperRuntime : public WhisperRuntime {
public:
    struct State {
        QMutex mutex;
        std::deque<WhisperRuntimeError> createErrors;  // the next creations fail with these
        bool hasTokenizer = true;
        std::deque<DecodeAnswer> answers;  // consumed in order; none left: no results
        QList<WhisperConfiguration> configurations;
        QList<DecodeCall> decodes;
        QStringList encoded;
        int unloads = 0;
        // Reported to each decode's progress, in order, as its windows would.
        std::vector<double> windowProgress;
    };

    ScriptedWhisperRuntime() : state_(std::make_shared<State>()) {}

    // Script.
    void failNextCreate(const WhisperRuntimeError& error) {
        QMutexLocker lock(&state_->mutex);
        state_->createErrors.push_back(error);
    }
    void setHasTokenizer(bool has) {
        QMutexLocker lock(&state_->mutex);
        state_->hasTokenizer = has;
    }
    void answer(DecodeAnswer next) {
        QMutexLocker lock(&state_->mutex);
        state_->answers.push_back(std::move(next));
    }
    void reportWindows(std::vector<double> fractions) {
        QMutexLocker lock(&state_->mutex);
        state_->windowProgress = std::move(fractions);
    }

    // Records.
    QList<WhisperConfiguration> configurations() const {
        QMutexLocker lock(&state_->mutex);
        return state_->configurations;
    }
    QList<DecodeCall> decodes() const {
        QMutexLocker lock(&state_->mutex);
        return state_->decodes;
    }
    QStringList encoded() const {
        QMutexLocker lock(&state_->mutex);
        return state_->encoded;
    }
    int unloads() const {
        QMutexLocker lock(&state_->mutex);
        return state_->unloads;
    }

    std::shared_ptr<WhisperRecognizer> createRecognizer(const WhisperConfiguration& configuration) override {
        QMutexLocker lock(&state_->mutex);
        state_->configurations.append(configuration);
        if (!state_->createErrors.empty()) {
            const WhisperRuntimeError error = state_->createErrors.front();
            state_->createErrors.pop_front();
            throw error;
        }
        return std::make_shared<Recognizer>(state_, state_->hasTokenizer);
    }

private:
    // Encodes each character as its code point.
    class Tokenizer : public WhisperTokenizer {
    public:
        explicit Tokenizer(std::shared_ptr<State> state) : state_(std::move(state)) {}
        QList<int> encode(const QString& text) const override {
            QMutexLocker lock(&state_->mutex);
            state_->encoded.append(text);
            QList<int> tokens;
            for (const QChar c : text) tokens.append(c.unicode());
            return tokens;
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Recognizer : public WhisperRecognizer {
    public:
        Recognizer(std::shared_ptr<State> state, bool hasTokenizer)
            : state_(state), tokenizer_(hasTokenizer ? std::make_unique<Tokenizer>(state) : nullptr) {}

        const WhisperTokenizer* tokenizer() const override { return tokenizer_.get(); }

        QList<WhisperResult> transcribe(const QString& audioPath, const WhisperDecodingOptions& options) override {
            DecodeCall call;
            call.path = audioPath;
            call.options = options;
            call.fileExisted = QFileInfo::exists(audioPath);
            QFile file(audioPath);
            if (file.open(QIODevice::ReadOnly)) call.fileBytes = file.readAll();
            return record(std::move(call));
        }

        QList<WhisperResult> transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options) override {
            DecodeCall call;
            call.options = options;
            call.samples = samples;
            return record(std::move(call));
        }

        void unload() override {
            QMutexLocker lock(&state_->mutex);
            ++state_->unloads;
        }

    private:
        QList<WhisperResult> record(DecodeCall call) {
            QMutexLocker lock(&state_->mutex);
            for (const double fraction : state_->windowProgress) call.options.progress(fraction);
            state_->decodes.append(std::move(call));
            if (state_->answers.empty()) return {};
            DecodeAnswer next = state_->answers.front();
            state_->answers.pop_front();
            if (const auto* error = std::get_if<WhisperRuntimeError>(&next)) throw *error;
            return std::get<QList<WhisperResult>>(next);
        }

        std::shared_ptr<State> state_;
        std::unique_ptr<Tokenizer> tokenizer_;
    };

    std::shared_ptr<State> state_;
};

// MARK: - Expected decoding options

// What a first pass over a whole recording is expected to ask for: the fixed
// decoding values, the language given (detected when none), timestamps and
// the usual guards, chunked at pauses when `chunked`.
inline WhisperDecodingOptions expectedFirstPassOptions(const std::optional<QString>& language, bool chunked) {
    WhisperDecodingOptions expected;
    expected.task = WhisperDecodingOptions::Task::transcribe;
    expected.language = language;
    expected.detectLanguage = !language.has_value();
    expected.temperature = 0.0f;
    expected.temperatureIncrementOnFallback = 0.2f;
    expected.temperatureFallbackCount = 5;
    expected.sampleLength = 224;
    expected.topK = 5;
    expected.usePrefillPrompt = true;
    expected.usePrefillCache = true;
    expected.skipSpecialTokens = true;
    expected.withoutTimestamps = false;
    expected.wordTimestamps = false;
    expected.windowClipTime = 1.0f;
    expected.suppressBlank = false;
    expected.compressionRatioThreshold = 2.8f;
    expected.logProbThreshold = -1.5f;
    expected.firstTokenLogProbThreshold = -1.5f;
    expected.noSpeechThreshold = 0.4f;
    expected.chunkingStrategy =
        chunked ? WhisperDecodingOptions::ChunkingStrategy::voiceActivity : WhisperDecodingOptions::ChunkingStrategy::none;
    expected.verbose = false;
    return expected;
}

// A second pass: the first pass's options with only the three guards relaxed.
inline WhisperDecodingOptions expectedRelaxedOptions(WhisperDecodingOptions firstPass) {
    firstPass.compressionRatioThreshold = 5.0f;
    firstPass.logProbThreshold = -2.5f;
    firstPass.noSpeechThreshold = 0.95f;
    return firstPass;
}

// MARK: - Cache fixtures

// The Whisper folder in this test's home.
inline QString whisperFolder() { return MurmelaCacheManager::shared().whisperDirectory(); }

// The repository folder in this test's home.
inline QString repositoryDirectory() { return WhisperModelManager::repositoryDirectory(); }

// What a model folder holds.
enum class Folder {
    complete,           // the support files, the model pair and a verified marker, as a download leaves it
    withoutMarker,      // the files, but no download finished them
    emptyDecoder,       // marker written, then the decoder truncated to 0 bytes
    withoutWeights,     // a marker only
    withoutVocabulary,  // a finished download that lacks "vocab.json"
    otherRepository,    // complete, but downloaded from another repository
};

// The variant a test folder is made for: the longest stored value its name
// holds ("distil-large-v3" before "large-v3"), else base.
inline WhisperModelVariant variantOfFolder(const QString& name) {
    WhisperModelVariant found = WhisperModelVariant::base;
    int length = 0;
    for (WhisperModelVariant variant : allWhisperModelVariants()) {
        const QString value = rawValue(variant);
        if (name.contains(value) && value.size() > length) {
            found = variant;
            length = int(value.size());
        }
    }
    return found;
}

// Makes a model folder at `path` for the published export of its variant
// (variantOfFolder of the folder's name unless given), with the model pair
// of the export's precision.
inline bool makeModelFolder(const QString& path, Folder kind = Folder::complete,
                            std::optional<WhisperModelVariant> variant = std::nullopt) {
    const WhisperModelExport model =
        *WhisperModelManager::publishedExport(rawValue(variant.value_or(variantOfFolder(QFileInfo(path).fileName()))));
    if (!QDir().mkpath(path)) return false;
    QJsonArray files;
    if (kind != Folder::withoutWeights) {
        QStringList names = WhisperModelManager::supportFiles();
        if (kind == Folder::withoutVocabulary) names.removeAll(QStringLiteral("vocab.json"));
        names << model.encoderFile() << model.decoderFile();
        for (const QString& relative : names) {
            const QString file = path + QLatin1Char('/') + relative;
            QDir().mkpath(QFileInfo(file).path());
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly) || out.write("weights") != 7) return false;
            files.append(QJsonObject{{QStringLiteral("path"), relative}, {QStringLiteral("size"), 7}});
        }
    }
    if (kind != Folder::withoutMarker) {
        const QString repository =
            kind == Folder::otherRepository ? QStringLiteral("someone/whisper-elsewhere") : model.repository;
        const QJsonObject marker{{QStringLiteral("repository"), repository},
                                 {QStringLiteral("revision"), model.revision},
                                 {QStringLiteral("subfolder"), QString()},
                                 {QStringLiteral("files"), files}};
        QFile out(path + QLatin1Char('/') + ModelHubDownloader::completionMarkerName);
        if (!out.open(QIODevice::WriteOnly)) return false;
        out.write(QJsonDocument(marker).toJson());
    }
    if (kind == Folder::emptyDecoder) {
        QFile decoder(path + QLatin1Char('/') + model.decoderFile());
        if (!decoder.resize(0)) return false;
    }
    return true;
}

// A 16 kHz mono WAV file of `seconds` of a quiet tone.
inline QString writeWav(const QString& path, double seconds) {
    WavFileWriter writer(path, 16000);
    std::vector<float> samples(std::size_t(std::llround(seconds * 16000)));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * float(std::sin(double(i) * 0.05));
    writer.appendFloat(samples.data(), samples.size());
    writer.close();
    return path;
}

}  // namespace whispertest
