/*
 * Runs transcription engines over recorded fixtures from the command line and writes one JSON line
 * per fixture, engine and post-processing combination. Control goes from runHeadless to a
 * coroutine queued on the event loop, which reads the configuration, finds the fixtures and takes
 * one engine and language at a time: settings applied, model loaded, fixtures transcribed, model
 * unloaded. A ledger measures each line against its reference text, writes it and keeps the totals
 * for the closing report. The engines take their options from the shared user defaults, so groups
 * run strictly one after another, inside a settings scope that stays open until the event loop
 * ends.
 */
#include "tools/bench_harness.h"
#include "core/murmela_error.h"
#include "platform/settings_keys.h"

#include "base/debug_logger.h"
#include "controller/app_view_model.h"
#include "core/console.h"
#include "engines/model_download_manager.h"
#include "engines/qwen3_onnx_runtime.h"
#include "engines/qwen3_runtime.h"
#include "engines/transcription_engine.h"
#include "engines/transcription_engine_factory.h"
#include "engines/whisper_kit_engine.h"
#include "engines/whisper_model_manager.h"
#include "platform/user_defaults.h"
#include "tools/bench_settings_scope.h"
#include "tools/failure_text.h"
#include "tools/word_error_rate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace {

const QString kDefaultOutput = QStringLiteral("/tmp/talvo-bench-results.jsonl");

// Built on first use, so that logging also works while other static objects are still being
// constructed. Guards the sink below.
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and replaced only under sinkMutex. An empty sink means that lines go to standard error.
BenchHarness::LogSink& logSink() {
    static BenchHarness::LogSink sink;
    return sink;
}

// All of `bytes` on a file descriptor, in as few writes as it takes (one,
// unless the descriptor is a pipe that takes less at a time).
void writeAll(int fd, const QByteArray& bytes) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + offset, size_t(bytes.size() - offset));
        if (written < 0) {
            // A signal can interrupt a write before any byte is taken, and the same bytes are then
            // tried again. On another error the rest is dropped, since there is nowhere left to
            // report it.
            if (errno == EINTR) continue;
            return;
        }
        offset += written;
    }
}

// "[a, b]" with each item in double quotes.
QString listText(const QStringList& items) {
    QStringList quoted;
    for (const QString& item : items) {
        QString escaped = item;
        // Backslashes must be doubled before the quotes are escaped, or the backslash put before a
        // quote would be doubled too. The item a"b comes out as "a\"b".
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
        quoted << QLatin1Char('"') + escaped + QLatin1Char('"');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString timestampNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

// Taken from nanoseconds to keep the fraction: 1,500,000 ns is 1.5 ms, where elapsed() would give
// whole milliseconds.
double millisecondsSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// The languages in order, each once.
QStringList distinctLanguages(const QStringList& languages) {
    // A repeat would multiply work, not just double it: discovery would list the fixtures twice
    // and the run would go through that doubled list twice, so each fixture would be transcribed
    // four times per engine.
    QStringList distinct;
    for (const QString& language : languages) {
        if (distinct.contains(language)) {
            BenchHarness::log(
                QStringLiteral("WARN: language \"%1\" is listed more than once; it runs once").arg(language));
            continue;
        }
        distinct << language;
    }
    return distinct;
}

// The result file: written under a temporary name beside the final one,
// each line as it is made, and renamed to the final name only when the run
// has finished, so that a run that fails halfway never leaves a partial
// file under the final name (an older file there stays as it was).
class ResultFile {
public:
    explicit ResultFile(QString path) : path_(std::move(path)), file_(path_) {}

    bool open() { return file_.open(QIODevice::WriteOnly); }

    void writeLine(const QByteArray& json) {
        // The flush brings a full disk to light at the line that hit it, rather than at the
        // commit, and keeps finished lines out of the process's own buffer during a long run.
        if (file_.write(json) != json.size() || file_.write("\n", 1) != 1 || !file_.flush()) fail();
    }

    void commit() {
        if (!file_.commit()) fail();
    }

private:
    [[noreturn]] void fail() {
        // The system's own reason ("File too large", "No space left on
        // device") where the file's error is not more specific.
        const int code = errno;
        QString reason = file_.errorString();
        if (code != 0 && (reason.isEmpty() || reason == QLatin1String("Unknown error")))
            reason = describeErrno(code);
        // After this the temporary file can no longer be renamed to the final name. The reason has
        // been taken already, so cancelling cannot change what is reported.
        file_.cancelWriting();
        throw BenchErrorException(BenchError::cannotWriteOutput(path_, reason));
    }

    // Must stay declared before file_, whose initialiser reads it: members are built in the order
    // of declaration, not in that of the initialiser list.
    QString path_;
    QSaveFile file_;
};

// Word error rates summed per engine name, for the report.
struct ErrorTally {
    // Edits and reference words are summed apart and divided only in the report, so that a long
    // fixture weighs more than a short one.
    qint64 edits = 0;
    qint64 referenceWords = 0;
    qint64 lines = 0;
    // Lines whose fixture has a reference but which produced no final text. They add nothing to
    // the two sums above, so failures do not move the rate and are reported beside it.
    qint64 linesWithoutTranscript = 0;
};

// The top of the run: an exception from it ends here as a FATAL line and exit status 1. The paths
// are taken by value because the coroutine outlives the timer callback that starts it, and
// references would dangle after the first suspension.
QCoro::Task<> benchTask(QString configPath, QString outputPath) {
    int status = 0;
    std::exception_ptr failure;
    try {
        BenchHarness harness;
        QCoro::Task<> run = harness.run(configPath, outputPath);
        co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        BenchHarness::log(QStringLiteral("FATAL: ") + FailureText::of(failure));
        status = 1;
    } else {
        BenchHarness::log(QStringLiteral("=== Bench completed ==="));
    }
    QCoreApplication::exit(status);
}

}  // namespace

BenchHarness::BenchHarness() = default;

BenchHarness::BenchHarness(Services services) : services_(std::move(services)) {}

// MARK: - Process

std::optional<QString> BenchHarness::configurationPath(const QStringList& arguments) {
    // A "--bench" with nothing after it counts as not given, which also makes isRequested false.
    const qsizetype index = arguments.indexOf(QStringLiteral("--bench"));
    if (index < 0 || index + 1 >= arguments.size()) return std::nullopt;
    return arguments.at(index + 1);
}

bool BenchHarness::isRequested(const QStringList& arguments) { return configurationPath(arguments).has_value(); }

// Works on the raw arguments, so it can be asked before a QCoreApplication exists.
bool BenchHarness::isRequested(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return isRequested(arguments);
}

QString BenchHarness::outputPath(const QStringList& arguments) {
    const qsizetype index = arguments.indexOf(QStringLiteral("--output"));
    // The default applies both when the option is absent and when it is the last argument, without
    // a value.
    if (index < 0 || index + 1 >= arguments.size()) return kDefaultOutput;
    return arguments.at(index + 1);
}

// Expects that isRequested was true for these arguments: otherwise runIfRequested queues nothing,
// and nothing here ends the event loop. The exit status is the one benchTask passes to exit().
int BenchHarness::runHeadless(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Murmela"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("corvane.be"));
    // Standard output stays the benchmark's: nothing is written there. The
    // program's own printed lines go to standard error with the progress.
    Console::setSink([](const QString& line) { writeAll(STDERR_FILENO, (line + QLatin1Char('\n')).toUtf8()); });

    QString error;
    // Has to live until exec() returns, because the queued run writes its engine settings during
    // that time. As a local declared after the application, it is also destroyed before it.
    const std::unique_ptr<BenchSettingsScope> scope =
        BenchSettingsScope::enter(UserDefaults::standardFilePath(), &error);
    if (!scope) {
        log(QStringLiteral("FATAL: ") + error);
        return 1;
    }
    Console::setDebugSwitch(&DebugLogger::isEnabled);
    // The same defaults a dictation reads when the user never set a value.
    AppViewModel::registerDefaultSettings(UserDefaults::standard());

    // This only queues the run; the work starts once exec() is processing events.
    runIfRequested();
    return QCoreApplication::exec();
}

void BenchHarness::runIfRequested() {
    const QStringList arguments = QCoreApplication::arguments();
    const std::optional<QString> configuration = configurationPath(arguments);
    if (!configuration) return;
    const QString output = outputPath(arguments);
    log(QStringLiteral("=== Talvo BenchHarness ==="));
    log(QStringLiteral("config: ") + *configuration);
    log(QStringLiteral("output: ") + output);
    // exit() has no effect before the event loop runs, so a run that failed at once, for instance
    // on an unreadable configuration, would leave the process waiting for ever if it were started
    // directly. The lambda holds its own copies of both paths.
    QTimer::singleShot(0, qApp, [configuration = *configuration, output] {
        // Dropping the Task object at the end of the callback does not stop the coroutine: QCoro
        // keeps its frame alive until it finishes.
        QCoro::Task<> task = benchTask(configuration, output);
        Q_UNUSED(task);
    });
}

void BenchHarness::log(const QString& message) {
    const QString line = QStringLiteral("[Bench] ") + message;
    LogSink sink;
    {
        // The sink is copied under the lock and called outside it, so a sink that itself logs or
        // installs another sink does not deadlock on this non-recursive mutex.
        std::lock_guard lock(sinkMutex());
        sink = logSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    writeAll(STDERR_FILENO, (line + QLatin1Char('\n')).toUtf8());
}

// The previous sink is handed back so that the caller can put it in place again afterwards. An
// empty argument restores output to standard error.
BenchHarness::LogSink BenchHarness::setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink previous = std::move(logSink());
    logSink() = std::move(sink);
    return previous;
}

// MARK: - Engines

std::optional<EngineType> BenchHarness::engineType(const QString& name) {
    // Two spellings for each engine, compared with case. The result lines keep the spelling of the
    // configuration, so "whisper" and "whisperKit" in one list are two runs with separate tallies.
    if (name == QLatin1String("fluidAudio") || name == QLatin1String("parakeet")) return EngineType::fluidAudio;
    if (name == QLatin1String("whisperKit") || name == QLatin1String("whisper")) return EngineType::whisperKit;
    if (name == QLatin1String("qwen3") || name == QLatin1String("qwen")) return EngineType::qwen3;
    if (name == QLatin1String("appleSpeech") || name == QLatin1String("apple")) return EngineType::appleSpeechAnalyzer;
    return std::nullopt;
}

QString BenchHarness::appleSpeechLocale(const QString& language) {
    static const std::map<QString, QString> locales = {
        {QStringLiteral("fr"), QStringLiteral("fr-FR")}, {QStringLiteral("en"), QStringLiteral("en-US")},
        {QStringLiteral("es"), QStringLiteral("es-ES")}, {QStringLiteral("de"), QStringLiteral("de-DE")},
        {QStringLiteral("it"), QStringLiteral("it-IT")},
    };
    const auto it = locales.find(language);
    // A language without an entry passes through unchanged: "fr" becomes "fr-FR", while "pt" stays
    // "pt".
    return it == locales.end() ? language : it->second;
}

// Must run before the engine is prepared, so that the values are in place when it is created and
// loaded. It writes to the shared defaults, which is why two groups cannot overlap.
void BenchHarness::applyEngineSettings(EngineType engine, const QString& language, const BenchConfig& config) {
    UserDefaults& defaults = UserDefaults::standard();
    const bool platformSpeech = engine == EngineType::appleSpeechAnalyzer;
    const QString localeLanguage = platformSpeech ? appleSpeechLocale(language) : language;
    defaults.setString(SettingsKeys::selectedTranscriptionEngine, rawValue(engine));
    // The override reaches the transcription language but not the correction language below. For
    // appleSpeech with "fr" and an override of "en", the first is "en" and the second "fr-FR".
    defaults.setString(SettingsKeys::selectedTranscriptionLanguage,
                       config.languageOverride.value_or(localeLanguage));
    defaults.setString(SettingsKeys::preferredCorrectionLanguage, localeLanguage);

    QString context;
    // A context given in the configuration wins even when it is empty or biasing is disabled.
    // Otherwise the language's vocabulary supplies it, unless biasing is disabled.
    if (config.transcriptionContextRaw) {
        context = *config.transcriptionContextRaw;
    } else if (!config.disablePromptBiasing.value_or(false) && config.vocabulary) {
        const auto entry = config.vocabulary->find(language);
        if (entry != config.vocabulary->end()) {
            QStringList terms;
            // Only the first element of each pair goes into the context, one per line; the second
            // is left out.
            for (const auto& [heard, written] : entry->second) terms << heard;
            context = terms.join(QLatin1Char('\n'));
        }
    }
    // Written even when empty, or the terms of the previous group's language would stay in force.
    defaults.setString(SettingsKeys::transcriptionContext, context);
    defaults.setBool(SettingsKeys::vocabularyFuzzyMatchingEnabled, true);
    defaults.setBool(SettingsKeys::ctcVocabularyBoostingEnabled, config.ctcVocabularyBoosting.value_or(false));
    if (config.whisperModelVariant && !config.whisperModelVariant->isEmpty())
        defaults.setString(SettingsKeys::selectedWhisperModel, *config.whisperModelVariant);
}

// An engine that is unavailable, or that cannot be made or loaded, comes back as a null engine
// with the reason in setupError rather than as an exception, so the run can record it and go on to
// the next group.
QCoro::Task<BenchHarness::PreparedEngine> BenchHarness::prepareEngine(EngineType type) {
    const TranscriptionEngineFactory factory;
    const bool available = co_await factory.isEngineAvailable(type);
    if (!available) {
        const std::optional<QString> reason = co_await factory.unavailabilityReason(type);
        log(QStringLiteral("engine %1 is not available on this system: %2")
                .arg(rawValue(type), reason.value_or(QStringLiteral("no reason given"))));
        co_return PreparedEngine{nullptr, 0.0, QStringLiteral("not_available_on_system")};
    }

    // Started after the availability check, so the setup time covers making the engine, looking
    // for its model and loading it. Failed setups report 0 instead.
    QElapsedTimer setup;
    setup.start();
    std::shared_ptr<TranscriptionEngine> engine;
    std::exception_ptr failure;
    try {
        engine = factory.createEngine(type, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return PreparedEngine{nullptr, 0.0, FailureText::of(failure)};

    // A benchmark measures what is on this machine: it fetches no model.
    if (type == EngineType::fluidAudio) {
        const QString folder = ModelDownloadManager().modelDirectory();
        if (!ModelDownloadManager::isModelComplete(folder))
            co_return PreparedEngine{
                nullptr, 0.0, QStringLiteral("model_not_downloaded: no complete Parakeet model in %1").arg(folder)};
    } else if (type == EngineType::qwen3) {
        const std::shared_ptr<Qwen3Runtime> runtime = Qwen3Runtime::system();
        // Without a runtime there is nothing to ask, so the decision is left to loadModel, whose
        // failure is caught below.
        if (runtime && !runtime->modelsPresent())
            co_return PreparedEngine{nullptr, 0.0,
                                     QStringLiteral("model_not_downloaded: no complete Qwen3 model in %1")
                                         .arg(Qwen3ModelSource::system().folder)};
    } else if (type == EngineType::whisperKit) {
        // The cast gives null when the factory returned some other class for this type; the check
        // for a local model is then skipped.
        const auto whisper = std::dynamic_pointer_cast<WhisperKitEngine>(engine);
        if (whisper && !whisper->localModelPath())
            co_return PreparedEngine{nullptr, 0.0,
                                     QStringLiteral("model_not_downloaded: no complete Whisper model \"%1\" in %2")
                                         .arg(whisper->modelVariant().value_or(QString()), WhisperModelManager::whisperDirectory())};
    }

    try {
        QCoro::Task<> load = engine->loadModel();
        co_await load;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return PreparedEngine{nullptr, 0.0, FailureText::of(failure)};
    co_return PreparedEngine{engine, millisecondsSince(setup), std::nullopt};
}

// MARK: - The run

namespace {

using DiscoveredFixture = BenchHarness::DiscoveredFixture;
using PostProcessingCombo = BenchHarness::PostProcessingCombo;
using PreparedEngine = BenchHarness::PreparedEngine;

BenchConfig readConfiguration(const QString& configPath) {
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        throw BenchFailure(QStringLiteral("The configuration %1 cannot be read: %2").arg(configPath, file.errorString()));
    const QByteArray bytes = file.readAll();
    try {
        // The parser knows nothing of the file, so its failure is thrown again with the path
        // added.
        return BenchConfig::fromJson(bytes);
    } catch (const BenchFailure& failure) {
        throw BenchFailure(QStringLiteral("The configuration %1 is not valid: %2").arg(configPath, failure.rendering()));
    }
}

// The fixtures of one language, in their order.
QList<DiscoveredFixture> fixturesOf(const QList<DiscoveredFixture>& fixtures, const QString& language) {
    QList<DiscoveredFixture> group;
    // Compares the language in the fixture's metadata, not the folder it was found in. A fixture
    // in the "fr" folder marked "en" runs with the "en" group, and in no group when "en" is not
    // configured.
    for (const DiscoveredFixture& pair : fixtures)
        if (pair.fixture.language == language) group.append(pair);
    return group;
}

// A line's fields that name what ran: the fixture, the language, the
// engine and the post-processing combination.
BenchResult baseResult(const DiscoveredFixture& pair, const QString& language, const QString& engineName,
                       const PostProcessingCombo& combo) {
    BenchResult result;
    result.fixtureId = pair.fixture.id;
    result.language = language;
    result.category = pair.fixture.category;
    result.engine = engineName;
    result.proofread = combo.proofread;
    result.vocabularyCorrection = combo.vocab;
    result.fillerStrip = combo.filler;
    result.postfix = combo.postfix;
    result.voiceCommands = combo.voiceCommands;
    result.normalizeNumbers = combo.normalizeNumbers;
    return result;
}

// The run's lines as they are written, and what its closing report says:
// the count of lines and failed ones, and the word error rate per engine
// name over the fixtures that have a reference text.
class RunLedger {
public:
    explicit RunLedger(ResultFile& output) : output_(output) {}

    // Stamps the line, measures it against the fixture's reference and writes it.
    void write(BenchResult result, const DiscoveredFixture& pair) {
        // Entries appear on first use, so an engine has a tally even when none of its fixtures has
        // a reference. logSummary leaves such engines out.
        ErrorTally& tally = tallies_[result.engine];
        // The map iterates by name; this list keeps the order in which the engines first wrote a
        // line, which is the order of the report.
        if (!talliedEngines_.contains(result.engine)) talliedEngines_ << result.engine;
        if (pair.fixture.referenceText) {
            // A line can have both a final text and an error from post-processing. It is then
            // measured here and still counted among the errors below.
            if (result.outputFinal) {
                const QStringList reference = WordErrorRate::words(*pair.fixture.referenceText);
                const int edits = WordErrorRate::wordDistance(reference, WordErrorRate::words(*result.outputFinal));
                result.wordErrorRate = WordErrorRate::wordErrorRate(reference, WordErrorRate::words(*result.outputFinal));
                tally.edits += edits;
                tally.referenceWords += reference.size();
                ++tally.lines;
            } else {
                ++tally.linesWithoutTranscript;
            }
        }
        result.timestamp = timestampNow();
        // Throws when the line cannot be written, which ends the run, so the counters after it
        // cover written lines only.
        output_.writeLine(result.encoded());
        ++totalRuns_;
        if (result.error) ++errors_;
    }

    void logSummary() {
        BenchHarness::log(QStringLiteral("total runs: %1, errors: %2").arg(totalRuns_).arg(errors_));
        for (const QString& engineName : talliedEngines_) {
            const ErrorTally& tally = tallies_[engineName];
            if (tally.lines == 0 && tally.linesWithoutTranscript == 0) continue;
            QString line = QStringLiteral("word error rate engine=%1: ").arg(engineName);
            // Guards the division when nothing was measured. The rate pools the words: 1 edit in 4
            // words and 3 edits in 16 give 4 / 20 = 0.2000, not the mean of 0.25 and 0.1875. A
            // fixture counts once for each of its combinations.
            if (tally.referenceWords > 0)
                line += QStringLiteral("%1 (%2 edits over %3 reference words in %4 lines)")
                            .arg(QString::number(double(tally.edits) / double(tally.referenceWords), 'f', 4))
                            .arg(tally.edits)
                            .arg(tally.referenceWords)
                            .arg(tally.lines);
            else
                line += QStringLiteral("none measured");
            if (tally.linesWithoutTranscript > 0)
                line += QStringLiteral("; %1 lines without a transcript").arg(tally.linesWithoutTranscript);
            BenchHarness::log(line);
        }
    }

private:
    ResultFile& output_;
    qint64 totalRuns_ = 0;
    qint64 errors_ = 0;
    QStringList talliedEngines_;
    std::map<QString, ErrorTally> tallies_;
};

// One engine over the fixtures of one language, and what the run needs
// for its progress lines. Lives in the run's frame while its group is awaited.
struct GroupRun {
    BenchHarness& harness;
    const BenchConfig& config;
    RunLedger& ledger;
    QString engineName;
    QString language;
    // A reference to the counter of the whole run, so that numbering continues from group to
    // group. It can be advanced even through a const GroupRun.
    qint64& fixturesDone;
    qint64 plannedFixtures = 0;
    const QElapsedTimer& runClock;
};

// Every combination of every fixture of a group whose engine could not be
// made or loaded: a line with the reason.
void recordUnavailableEngine(const GroupRun& run, const QList<DiscoveredFixture>& group, const PreparedEngine& prepared) {
    const QString error = QStringLiteral("engine_unavailable: ") + prepared.setupError.value_or(QStringLiteral("unknown"));
    BenchHarness::log(QStringLiteral("engine=%1 lang=%2: %3").arg(run.engineName, run.language, error));
    for (const DiscoveredFixture& pair : group) {
        // These fixtures were counted in the plan, so they have to advance the progress too, or
        // later groups would show numbers that are too low.
        ++run.fixturesDone;
        for (const PostProcessingCombo& combo : BenchHarness::postProcessingCombos(run.config, pair.fixture.category)) {
            BenchResult result = baseResult(pair, run.language, run.engineName, combo);
            result.processingTimeMs = 0.0;
            result.modelLoadTimeMs = prepared.setupTimeMs;
            result.postProcessingMs = 0.0;
            // No engine has measured the audio, so the length comes from the metadata, in
            // milliseconds: 2.5 seconds gives 2500, and a missing duration 0. The output texts
            // stay unset, which makes the ledger count the line as one without a transcript.
            result.audioDurationMs = 1000.0 * pair.fixture.durationSeconds.value_or(0.0);
            result.realTimeFactor = 0.0;
            result.error = error;
            run.ledger.write(std::move(result), pair);
        }
    }
}

// One fixture: transcribed once, then a line for each post-processing
// combination of its category (the transcription's failure in each when
// it threw).
QCoro::Task<> runFixture(const GroupRun& run, const DiscoveredFixture& pair, const PreparedEngine& prepared) {
    // The three arguments are references and must outlive each suspension; runGroup ensures this
    // by awaiting the coroutine while its own frame holds them.
    ++run.fixturesDone;
    BenchHarness::log(QStringLiteral("fixture %1/%2 engine=%3 lang=%4 id=%5 (%6 s elapsed)")
                          .arg(QString::number(run.fixturesDone), QString::number(run.plannedFixtures), run.engineName,
                               run.language, pair.fixture.id,
                               QString::number(double(run.runClock.elapsed()) / 1000.0, 'f', 1)));
    QElapsedTimer call;
    call.start();
    std::optional<TranscriptionResult> transcript;
    std::exception_ptr failure;
    try {
        // Transcribed outside the loop over the combinations, so that all of them start from the
        // same raw text and differ only by their post-processing.
        QCoro::Task<TranscriptionResult> work = prepared.engine->transcribe(pair.audioURL);
        TranscriptionResult done = co_await work;
        transcript = std::move(done);
    } catch (...) {
        failure = std::current_exception();
    }
    // Read before any post-processing starts. It serves failed transcriptions only, since a
    // successful one reports its own processing time.
    const double failedAfterMs = millisecondsSince(call);

    for (const PostProcessingCombo& combo : BenchHarness::postProcessingCombos(run.config, pair.fixture.category)) {
        BenchResult result = baseResult(pair, run.language, run.engineName, combo);
        result.modelLoadTimeMs = prepared.setupTimeMs;
        if (transcript) {
            QElapsedTimer chain;
            chain.start();
            QCoro::Task<BenchHarness::ChainOutcome> processing =
                run.harness.applyPostProcessing(transcript->text, combo, run.language, run.config);
            const BenchHarness::ChainOutcome outcome = co_await processing;
            // Measured for each combination separately and kept out of processingTimeMs, which
            // holds the engine's time alone.
            result.postProcessingMs = millisecondsSince(chain);
            result.outputRaw = transcript->text;
            result.outputFinal = outcome.text;
            result.processingTimeMs = 1000.0 * transcript->processingTime;
            result.audioDurationMs = 1000.0 * transcript->audioDuration;
            // Audio length over processing time, so higher is faster: 10 s of audio in 2 s gives
            // 5.0. It is 0 when either time is not positive, which also avoids a division by zero.
            result.realTimeFactor = transcript->audioDuration > 0.0 && transcript->processingTime > 0.0
                                        ? transcript->audioDuration / transcript->processingTime
                                        : 0.0;
            // Set beside the texts: when the chain reports an error, the line still carries the
            // raw transcript and whatever text the chain returned.
            result.error = outcome.error;
        } else {
            QElapsedTimer chain;
            chain.start();
            result.postProcessingMs = millisecondsSince(chain);
            result.processingTimeMs = failedAfterMs;
            result.audioDurationMs = 1000.0 * pair.fixture.durationSeconds.value_or(0.0);
            result.realTimeFactor = 0.0;
            result.error = FailureText::of(failure);
        }
        run.ledger.write(std::move(result), pair);
    }
}

// One group: the engine's settings for the language, the engine made and
// loaded, every fixture, the engine unloaded.
QCoro::Task<> runGroup(const GroupRun& run, EngineType type, const QList<DiscoveredFixture>& group) {
    BenchHarness::applyEngineSettings(type, run.language, run.config);
    BenchHarness::log(QStringLiteral("--- engine=%1 lang=%2 (%3 fixtures) ---")
                          .arg(run.engineName, run.language, QString::number(group.size())));
    QCoro::Task<PreparedEngine> preparing = BenchHarness::prepareEngine(type);
    const PreparedEngine prepared = co_await preparing;
    // No engine means that nothing was loaded, so this path writes its lines and leaves without
    // the unload below.
    if (!prepared.engine) {
        recordUnavailableEngine(run, group, prepared);
        co_return;
    }
    for (const DiscoveredFixture& pair : group) {
        QCoro::Task<> fixture = runFixture(run, pair, prepared);
        // Awaited one by one, so that no transcription competes with another while it is being
        // timed.
        co_await fixture;
    }
    // Awaited before the group ends, so the next group does not load its model while this one is
    // still unloading. An engine is therefore loaded afresh for each language.
    QCoro::Task<> unload = prepared.engine->unloadModel();
    co_await unload;
}

}  // namespace

QCoro::Task<> BenchHarness::run(QString configPath, QString outputPath) {
    proofreadSkipLogged_ = false;
    BenchConfig config = readConfiguration(configPath);
    log(QStringLiteral("loaded config: engines=%1 languages=%2")
            .arg(listText(config.engines), listText(config.languages)));
    // Has to come before discovery and before the loops below, which both walk this list.
    config.languages = distinctLanguages(config.languages);

    const QList<DiscoveredFixture> fixtures = discoverFixtures(config);
    log(QStringLiteral("discovered %1 fixtures").arg(fixtures.size()));

    ResultFile output(outputPath);
    // Opened before any engine is prepared, so that an output path that cannot be written fails at
    // once and not after the transcriptions.
    if (!output.open()) throw BenchErrorException(BenchError::cannotOpenOutput(outputPath));

    // The groups: for each recognised engine name, each language with fixtures.
    qint64 plannedFixtures = 0;
    // Uses the same conditions as the main loop, so the progress ends at its total: 5 fixtures
    // with two known engines and one unknown make 10. Combinations are not counted, as each
    // fixture is transcribed once per engine.
    for (const QString& name : config.engines) {
        if (!engineType(name)) continue;
        for (const QString& language : config.languages) plannedFixtures += fixturesOf(fixtures, language).size();
    }

    RunLedger ledger(output);
    qint64 fixturesDone = 0;
    QElapsedTimer runClock;
    runClock.start();
    for (const QString& engineName : config.engines) {
        const std::optional<EngineType> type = engineType(engineName);
        // A misspelt engine costs only its own lines: the others still run, and the run still
        // counts as completed.
        if (!type) {
            log(QStringLiteral("UNKNOWN engine: ") + engineName + QStringLiteral(" \u2014 skipping"));
            continue;
        }
        for (const QString& language : config.languages) {
            const QList<DiscoveredFixture> group = fixturesOf(fixtures, language);
            // Skipping here avoids loading a model with nothing to transcribe.
            if (group.isEmpty()) continue;
            const GroupRun groupRun{*this, config, ledger, engineName, language, fixturesDone, plannedFixtures, runClock};
            QCoro::Task<> running = runGroup(groupRun, *type, group);
            co_await running;
        }
    }
    ledger.logSummary();
    // Must stay last: when an exception leaves earlier, the QSaveFile is destroyed without a
    // commit and discards its temporary file.
    output.commit();
}
