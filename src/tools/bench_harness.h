#pragma once

#include "base/engine_types.h"
#include "text/voice_command.h"
#include "tools/bench_types.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class TranscriptionEngine;
class TranscriptionEngineFactory;

// The benchmark: "murmela --bench <config.json> [--output <results.jsonl>]"
// runs the program's own engines and text post-processing over a folder of
// audio fixtures and writes one JSON line per fixture, engine, language and
// post-processing combination.
//
// It runs headless, in a process of its own that makes no window, tray
// item, hotkey or sound and needs neither an X server nor a sound server,
// and in a settings scope of its own (BenchSettingsScope): it reads the
// user's settings, and the settings it writes for each engine and language
// go to a private copy that is thrown away when it ends.
//
// Standard output stays empty; progress and warnings go to standard error as
// "[Bench] " lines. Exit status 0 when the run finished (single runs that
// failed are recorded in their lines), 1 when it could not run or its
// result file could not be written.
//
// Threads: everything runs on the main thread's event loop, one engine call
// at a time; the engines do their blocking work on their own queues.
class BenchHarness {
public:
    // The language-model proofreading the chain may ask for.
    struct Proofreader {
        // Why proofreading on the engine `engineOverride` names (none: the
        // service's own choice) cannot run now; none when it can.
        std::function<std::optional<QString>(std::optional<RewriteEngineChoice> engineOverride)> unavailableReason;
        // Proofreads `text` in `language` with the engine `engineOverride`
        // names (none: the service's own choice). May throw.
        std::function<QCoro::Task<QString>(QString text, QString language, std::optional<RewriteEngineChoice>)>
            proofread;

        // The program's text service (TextProcessingService::shared()), in
        // the settings the benchmark runs with: the local Gemma model when
        // "mlxGemma4" is named and the selected model is loaded or on disk
        // (never downloaded for a run), else the foundation model, which
        // this system does not have (its unavailability is the reason).
        static Proofreader textProcessing();
    };

    struct Services {
        // Proofreading; none given: Proofreader::textProcessing().
        std::optional<Proofreader> proofreader;
        // The voice commands in force; none given: the registry's active ones.
        std::function<QList<ActiveVoiceCommand>()> voiceCommands;
    };

    // One post-processing combination. The last two are set only where the
    // matrix lists those steps.
    struct PostProcessingCombo {
        bool proofread = false;
        bool vocab = false;
        bool filler = false;
        bool postfix = false;
        std::optional<bool> voiceCommands = std::nullopt;
        std::optional<bool> normalizeNumbers = std::nullopt;

        bool operator==(const PostProcessingCombo&) const = default;
    };

    // What the chain made of one transcript.
    struct ChainOutcome {
        QString text;
        std::optional<QString> error;
    };

    // A discovered fixture and its recording.
    struct DiscoveredFixture {
        FixtureMeta fixture;
        QString audioURL;  // the fixture folder's "audio.wav", absolute

        bool operator==(const DiscoveredFixture&) const = default;
    };

    // A made and loaded engine, or why there is none.
    struct PreparedEngine {
        std::shared_ptr<TranscriptionEngine> engine;
        double setupTimeMs = 0.0;
        std::optional<QString> setupError;
    };

    BenchHarness();
    explicit BenchHarness(Services services);

    // ---- Process ----------------------------------------------------------
    // Whether the arguments ask for a benchmark: "--bench" followed by
    // something (the configuration path).
    static bool isRequested(const QStringList& arguments);
    static bool isRequested(int argc, char** argv);
    // The configuration path: the argument after the first "--bench".
    static std::optional<QString> configurationPath(const QStringList& arguments);
    // The argument after the first "--output", else "/tmp/talvo-bench-results.jsonl".
    static QString outputPath(const QStringList& arguments);
    // The whole benchmark process: a core application without any display,
    // the settings scope, the run, the exit status.
    static int runHeadless(int argc, char** argv);
    // Logs the banner and queues the run on the running event loop, which
    // it ends with the run's exit status. Returns at once; does nothing
    // without a request.
    static void runIfRequested();

    // ---- The run ----------------------------------------------------------
    // The whole benchmark. Throws BenchFailure when it cannot run (an
    // unreadable configuration or fixture, a result file that cannot be
    // opened or written); failures of single runs are written into their lines.
    QCoro::Task<> run(QString configPath, QString outputPath);

    // "[Bench] " + message + line feed on standard error, in one write.
    static void log(const QString& message);
    // Diverts log() (tests); an empty sink restores standard error.
    using LogSink = std::function<void(const QString& line)>;
    static LogSink setLogSink(LogSink sink);

    // ---- Engines and their settings ---------------------------------------
    // "fluidAudio"/"parakeet", "whisperKit"/"whisper", "qwen3"/"qwen",
    // "appleSpeech"/"apple"; none for any other name.
    static std::optional<EngineType> engineType(const QString& name);
    // "fr" → "fr-FR", "en" → "en-US", "es" → "es-ES", "de" → "de-DE",
    // "it" → "it-IT"; anything else unchanged.
    static QString appleSpeechLocale(const QString& language);
    // Writes the group's settings into the standard user defaults.
    static void applyEngineSettings(EngineType engine, const QString& language, const BenchConfig& config);
    // Makes and loads the engine. An engine kind this system cannot run, or
    // whose model is not on this machine, gives no engine and the reason;
    // nothing is downloaded. Never throws.
    static QCoro::Task<PreparedEngine> prepareEngine(EngineType type);

    // ---- Fixtures ---------------------------------------------------------
    // The fixtures to run, one block per configured language, each thinned
    // by the caps. Warnings go to log(). Throws BenchFailure when a language
    // folder cannot be listed or a "metadata.json" cannot be read.
    static QList<DiscoveredFixture> discoverFixtures(const BenchConfig& config);
    // The part of the id before its first underscore (empty runs skipped);
    // the id itself when nothing is left.
    static QString fixtureGroupKey(const QString& id);
    // 64-bit FNV-1a of the UTF-8 bytes.
    static std::uint64_t stableHash(const QString& text);

    // ---- Post-processing --------------------------------------------------
    // The combinations of a fixture of `category`, proofread outermost.
    static QList<PostProcessingCombo> postProcessingCombos(const BenchConfig& config, const QString& category);
    // The dictation's delivery chain (DeliveryChain, all its stages) for one
    // combination, from the raw transcript: "filler" switches the clean-up,
    // "vocab" the vocabulary table of the language, "proofread" the
    // correction at the paste (and casing off), "postfix" the sentence end.
    // Never throws: a step that fails gives the raw transcript and the
    // step's error.
    QCoro::Task<ChainOutcome> applyPostProcessing(QString raw, PostProcessingCombo combo, QString language,
                                                  BenchConfig config);

private:
    Services services_;
    // Why proofreading was skipped is said once per run.
    bool proofreadSkipLogged_ = false;
};
