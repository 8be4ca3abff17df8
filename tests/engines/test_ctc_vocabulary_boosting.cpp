// Custom-vocabulary boosting over a scripted speech layer: the set-up from
// the two settings (terms, the fixed values passed, what is remembered and
// what is tried again, the non-blocking path), the rescoring with its two
// gates, word similarity, and the exact engine-log and system-log lines. The
// CTC model, spotter, rescorer and spell checker are scripted (their real
// implementations are tested with the speech layer); the debug logger, the
// user defaults, the worker pool and the system log are the real ones.

#include "base/debug_logger.h"
#include "core/async.h"
#include "engines/ctc_vocabulary_boosting.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

// Readable failure messages.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < list.size(); ++i) *os << (i ? ", " : "") << '"' << list[i].toStdString() << '"';
    *os << ']';
}

namespace {

const QString kEnabledKey = QStringLiteral("ctcVocabularyBoostingEnabled");
const QString kContextKey = QStringLiteral("transcriptionContext");
const QString kLanguageKey = QStringLiteral("selectedTranscriptionLanguage");
const QString kCtcFolder = QStringLiteral("/models/parakeet-ctc-110m-coreml");
constexpr int kVocabularySize = 1024;

// MARK: - The scripted speech layer

class FakeCtcModels : public CtcModels {
public:
    explicit FakeCtcModels(QString folder) : folder_(std::move(folder)) {}
    QString folder() const override { return folder_; }
    int vocabularySize() const override { return kVocabularySize; }
    QString variant() const override { return QStringLiteral("parakeet-ctc-110m"); }

private:
    QString folder_;
};

// One id per UTF-16 unit; the listed texts cannot be written.
class ScriptedTokenizer : public CtcTokenizer {
public:
    QSet<QString> unencodable;
    std::vector<int> encode(const QString& text) const override {
        if (unencodable.contains(text)) return {};
        std::vector<int> ids;
        for (const QChar c : text) ids.push_back(int(c.unicode()) % kVocabularySize);
        return ids;
    }
};

class ScriptedSpotter : public KeywordSpotter {
public:
    int frames = 40;
    std::optional<QString> failure;

    std::atomic<int> calls = 0;
    std::size_t lastSampleCount = 0;
    VocabularyContext lastContext;
    std::thread::id lastThread;

    CtcLogProbabilities logProbabilities(std::span<const float> samples, const VocabularyContext& context) override {
        ++calls;
        lastSampleCount = samples.size();
        lastContext = context;
        lastThread = std::this_thread::get_id();
        if (failure) throw ParakeetRuntimeError(*failure);
        CtcLogProbabilities out;
        out.frames.assign(std::size_t(frames), std::vector<float>(kVocabularySize + 1, -7.0f));
        out.frameDuration = 0.08;
        return out;
    }
};

class ScriptedRescorer : public VocabularyRescorer {
public:
    RescoreOutput output;

    std::atomic<int> calls = 0;
    QString lastText;
    std::vector<ParakeetTokenTiming> lastTimings;
    std::size_t lastFrames = 0;
    float lastWeight = 0;
    double lastMargin = 0;
    float lastMinSimilarity = 0;
    std::thread::id lastThread;

    RescoreOutput rescore(const QString& text, const std::vector<ParakeetTokenTiming>& tokenTimings,
                          const CtcLogProbabilities& logProbabilities, float biasingWeight, double margin,
                          float minSimilarity) override {
        ++calls;
        lastText = text;
        lastTimings = tokenTimings;
        lastFrames = logProbabilities.frames.size();
        lastWeight = biasingWeight;
        lastMargin = margin;
        lastMinSimilarity = minSimilarity;
        lastThread = std::this_thread::get_id();
        return output;
    }
};

class ScriptedRuntime : public ParakeetRuntime {
public:
    std::shared_ptr<ScriptedTokenizer> tokenizer = std::make_shared<ScriptedTokenizer>();
    std::shared_ptr<ScriptedSpotter> spotter = std::make_shared<ScriptedSpotter>();
    std::shared_ptr<ScriptedRescorer> rescorer = std::make_shared<ScriptedRescorer>();
    int modelLoadFailures = 0;
    int tokenizerLoadFailures = 0;
    int rescorerFailures = 0;

    std::atomic<int> modelLoads = 0;
    std::atomic<int> tokenizerLoads = 0;
    std::atomic<int> spottersMade = 0;
    std::atomic<int> rescorersMade = 0;
    QString lastModelFolder;
    QString lastTokenizerFolder;
    int lastBlankId = -1;
    VocabularyContext lastContext;
    RescorerConfiguration lastConfiguration;
    QString lastRescorerFolder;
    std::vector<std::thread::id> threads;  // of every call

    std::shared_ptr<ParakeetModels> loadModels(const QString&) override { throw ParakeetRuntimeError("unused"); }
    std::shared_ptr<ParakeetRecognizer> makeRecognizer(std::shared_ptr<ParakeetModels>) override {
        throw ParakeetRuntimeError("unused");
    }
    std::shared_ptr<VoiceActivityDetector> makeVoiceActivityDetector() override {
        throw ParakeetRuntimeError("unused");
    }

    std::shared_ptr<CtcModels> loadCtcModels(const QString& folder) override {
        note();
        ++modelLoads;
        lastModelFolder = folder;
        if (modelLoadFailures > 0) {
            --modelLoadFailures;
            throw ParakeetRuntimeError(QStringLiteral("Cannot open model.int8.onnx: resource busy"));
        }
        return std::make_shared<FakeCtcModels>(folder);
    }
    std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString& folder) override {
        note();
        ++tokenizerLoads;
        lastTokenizerFolder = folder;
        if (tokenizerLoadFailures > 0) {
            --tokenizerLoadFailures;
            throw ParakeetRuntimeError(QStringLiteral("Cannot read vocab.txt: resource busy"));
        }
        return tokenizer;
    }
    std::shared_ptr<KeywordSpotter> makeKeywordSpotter(std::shared_ptr<CtcModels>, int blankId) override {
        note();
        ++spottersMade;
        lastBlankId = blankId;
        return spotter;
    }
    std::shared_ptr<VocabularyRescorer> makeRescorer(std::shared_ptr<KeywordSpotter>, const VocabularyContext& context,
                                                     const RescorerConfiguration& configuration,
                                                     const QString& modelsFolder) override {
        note();
        ++rescorersMade;
        lastContext = context;
        lastConfiguration = configuration;
        lastRescorerFolder = modelsFolder;
        if (rescorerFailures > 0) {
            --rescorerFailures;
            throw ParakeetRuntimeError(QStringLiteral("No term fits the CTC vocabulary"));
        }
        return rescorer;
    }

private:
    void note() {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.push_back(std::this_thread::get_id());
    }
    std::mutex mutex_;
};

// Words it knows per language; a language without a dictionary gives none.
class ScriptedSpellChecker : public SpellChecker {
public:
    QHash<QString, QSet<QString>> dictionaries;
    std::vector<std::pair<QString, QString>> calls;  // (word, language)

    std::optional<bool> isCorrectlySpelled(const QString& word, const QString& language) override {
        calls.emplace_back(word, language);
        if (!dictionaries.contains(language)) return std::nullopt;
        return dictionaries.value(language).contains(word);
    }
};

// MARK: - Fixture

class BoostingTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
        const QString root = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("boosting"));
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        logFolder = root + QStringLiteral("/logs");
        debugLogger = std::make_unique<DebugLogger>(logFolder);
        defaults = std::make_unique<UserDefaults>(root + QStringLiteral("/settings.json"));
        runtime = std::make_shared<ScriptedRuntime>();
        spellChecker = std::make_shared<ScriptedSpellChecker>();
        makeBoosting();
        takeEngineLines();  // the logger's launch banner
        mainThread = std::this_thread::get_id();
    }

    void makeBoosting() {
        boosting = std::make_unique<CtcVocabularyBoosting>(
            runtime, spellChecker, [this]() -> QCoro::Task<QString> { return fetchFolder(); }, defaults.get(),
            debugLogger.get());
    }

    // The folder provider: waits for the gate when there is one, fails while
    // failures are scripted.
    QCoro::Task<QString> fetchFolder() {
        ++downloads;
        if (downloadGate) {
            QCoro::Task<bool> opened = async::anyOf({downloadGate.get()}, std::chrono::milliseconds(10000));
            const bool ok = co_await opened;
            EXPECT_TRUE(ok);
        }
        if (downloadFailures > 0) {
            --downloadFailures;
            throw ModelHubDownloadError(DownloadFailure::networkError, QStringLiteral("connection refused"));
        }
        co_return kCtcFolder;
    }

    void enable(const QString& context) {
        defaults->setBool(kEnabledKey, true);
        defaults->setString(kContextKey, context);
    }
    void sync(bool loadIfMissing) { QCoro::waitFor(boosting->syncIfNeeded(loadIfMissing)); }

    // A configured set-up for "Maximilian, Evangeline".
    void configure() {
        enable(QStringLiteral("Maximilian, Evangeline"));
        sync(true);
        ASSERT_TRUE(boosting->ctcSpotter());
        takeEngineLines();
        systemLog.clear();
    }

    // The messages of the engine-log lines written since the last call.
    QStringList takeEngineLines() {
        debugLogger->flush();
        const QString text = QString::fromUtf8(readFileBytes(logFolder + QStringLiteral("/murmela_engine.log")));
        QStringList messages;
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (qsizetype i = linesSeen; i < lines.size(); ++i) {
            // "[time] [session] [file:line] function - message"
            const QString& line = lines[i];
            qsizetype at = 0;
            for (int n = 0; n < 3 && at >= 0; ++n) at = line.indexOf(QStringLiteral("] "), at) + 2;
            const qsizetype dash = line.indexOf(QStringLiteral(" - "), at);
            messages << (dash < 0 ? line : line.mid(dash + 3));
        }
        linesSeen = lines.size();
        return messages;
    }
    QStringList systemLines() const { return systemLog.messages(QStringLiteral("FluidAudioEngine")); }

    bool offMainThread(const std::vector<std::thread::id>& threads) const {
        for (const std::thread::id id : threads)
            if (id == mainThread) return false;
        return !threads.empty();
    }

    ParakeetPassResult rescore(const ParakeetRecognition& raw) {
        return QCoro::waitFor(boosting->applyVocabularyRescoring(raw, std::vector<float>(16000, 0.1f)));
    }

    QString logFolder;
    std::unique_ptr<DebugLogger> debugLogger;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<ScriptedRuntime> runtime;
    std::shared_ptr<ScriptedSpellChecker> spellChecker;
    std::unique_ptr<CtcVocabularyBoosting> boosting;
    SystemLogCapture systemLog;
    std::thread::id mainThread;
    qsizetype linesSeen = 0;
    int downloads = 0;
    int downloadFailures = 0;
    std::unique_ptr<async::Event> downloadGate;
};

// The last line, or nothing (a failing case goes on without crashing).
QString lastOf(const QStringList& lines) { return lines.isEmpty() ? QString() : lines.last(); }

ParakeetRecognition rawRecognition(const QString& text) {
    ParakeetRecognition raw;
    raw.text = text;
    raw.confidence = 0.83f;
    raw.duration = 1.0;
    raw.processingTime = 0.05;
    raw.tokenTimings = std::vector<ParakeetTokenTiming>{{QStringLiteral(" ") + text, 17, 0.0, 0.9, 0.8f}};
    raw.performanceMetrics = QVariantMap{{QStringLiteral("rtfx"), 42.0}};
    return raw;
}

ReplacementEntry entry(const QString& original, std::optional<QString> replacement, bool applied,
                       QString reason = QStringLiteral("ctc")) {
    ReplacementEntry e;
    e.originalWord = original;
    e.originalScore = -3.456f;
    e.replacementWord = std::move(replacement);
    if (e.replacementWord) e.replacementScore = -1.234f;
    e.shouldReplace = applied;
    e.reason = std::move(reason);
    return e;
}

QStringList texts(const std::vector<VocabularyTerm>& terms) {
    QStringList out;
    for (const VocabularyTerm& t : terms) out << t.text;
    return out;
}

// MARK: - Set-up

TEST_F(BoostingTest, ToggleOffWithNothingAppliedChangesNothingAndLogsNothing) {
    defaults->setString(kContextKey, QStringLiteral("Maximilian"));
    sync(true);
    sync(false);
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(runtime->modelLoads, 0);
    EXPECT_FALSE(boosting->appliedContextHash());
    EXPECT_TRUE(takeEngineLines().isEmpty());
    EXPECT_TRUE(systemLines().isEmpty());
}

TEST_F(BoostingTest, FirstWarmUpFetchesLoadsAndConfiguresWithTheFixedValuesOffTheCallingThread) {
    // Ten, four and ten letters between commas, nine on the next line.
    enable(QStringLiteral("Maximilian, Nora, Evangeline\nGwendolyn"));
    sync(true);

    EXPECT_EQ(takeEngineLines(),
              (QStringList{
                  QStringLiteral("[CTC] Downloading/loading CTC spotter models (first time, ~97 MB)…"),
                  QStringLiteral("[CTC] CTC spotter models loaded"),
                  QStringLiteral("[CTC] Loading CTC tokenizer from parakeet-ctc-110m-coreml"),
                  QStringLiteral("[CTC] CTC tokenizer loaded"),
                  QStringLiteral("[CTC] excluded short terms (< 6 chars): [\"Nora\"]"),
                  QStringLiteral("[CTC] Vocabulary boosting configured with 3 term(s) minCtcScore=-25.0 "
                                 "minSimilarity=0.7: [\"Maximilian\", \"Evangeline\", \"Gwendolyn\"]"),
              }));
    EXPECT_EQ(systemLines(),
              (QStringList{
                  QStringLiteral("FluidAudioEngine: Downloading/loading CTC spotter models (first time, ~97 MB)…"),
                  QStringLiteral("FluidAudioEngine: Vocabulary boosting configured with 3 term(s) "
                                 "minCtcScore=-25.000000 minSimilarity=0.700000"),
              }));

    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(runtime->lastModelFolder, kCtcFolder);
    EXPECT_EQ(runtime->lastTokenizerFolder, kCtcFolder);
    EXPECT_EQ(runtime->lastBlankId, kVocabularySize);
    EXPECT_EQ(runtime->lastRescorerFolder, kCtcFolder);
    EXPECT_EQ(runtime->lastConfiguration, RescorerConfiguration{});
    const VocabularyContext& context = runtime->lastContext;
    EXPECT_EQ(texts(context.terms), (QStringList{"Maximilian", "Evangeline", "Gwendolyn"}));
    EXPECT_FLOAT_EQ(context.alpha, 0.5f);
    EXPECT_FLOAT_EQ(context.minCtcScore, -25.0f);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.7f);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
    EXPECT_TRUE(offMainThread(runtime->threads)) << "loading blocked the calling thread";

    EXPECT_TRUE(boosting->ctcModels());
    EXPECT_TRUE(boosting->ctcTokenizer());
    EXPECT_EQ(boosting->ctcSpotter(), runtime->spotter);
    EXPECT_EQ(boosting->vocabularyRescorer(), runtime->rescorer);
    ASSERT_TRUE(boosting->customVocabulary());
    EXPECT_EQ(*boosting->customVocabulary(), context);
    EXPECT_EQ(boosting->appliedContextHash(),
              CtcVocabularyBoosting::contextHash(QStringLiteral("Maximilian, Nora, Evangeline\nGwendolyn")));
}

TEST_F(BoostingTest, UnchangedContextReturnsAtOnceAndAChangedOneIsAppliedWithTheModelsKept) {
    configure();
    QCoro::Task<> again = boosting->syncIfNeeded(false);
    EXPECT_TRUE(again.isReady());
    QCoro::waitFor(std::move(again));
    EXPECT_TRUE(takeEngineLines().isEmpty());
    EXPECT_EQ(runtime->rescorersMade, 1);

    defaults->setString(kContextKey, QStringLiteral("Gwendolyn"));
    sync(false);
    EXPECT_EQ(takeEngineLines(), QStringList{QStringLiteral("[CTC] Vocabulary boosting configured with 1 term(s) "
                                                            "minCtcScore=-25.0 minSimilarity=0.7: [\"Gwendolyn\"]")});
    EXPECT_EQ(runtime->modelLoads, 1);
    EXPECT_EQ(runtime->tokenizerLoads, 1);
    EXPECT_EQ(runtime->rescorersMade, 2);
    EXPECT_EQ(downloads, 1);
}

TEST_F(BoostingTest, ToggleOffAfterAConfigurationEmptiesTheActiveStateAndKeepsTheModels) {
    configure();
    defaults->setBool(kEnabledKey, false);
    sync(false);
    EXPECT_EQ(takeEngineLines(), QStringList{QStringLiteral("[CTC] Vocabulary boosting disabled (feature toggle off)")});
    EXPECT_FALSE(boosting->ctcSpotter());
    EXPECT_FALSE(boosting->vocabularyRescorer());
    EXPECT_FALSE(boosting->customVocabulary());
    EXPECT_FALSE(boosting->appliedContextHash());
    EXPECT_TRUE(boosting->ctcModels());
    EXPECT_TRUE(boosting->ctcTokenizer());

    sync(false);  // nothing left to undo
    EXPECT_TRUE(takeEngineLines().isEmpty());

    // On again: the same context is applied anew by a dictation, from the resident models.
    defaults->setBool(kEnabledKey, true);
    sync(false);
    EXPECT_TRUE(boosting->ctcSpotter());
    EXPECT_EQ(runtime->modelLoads, 1);
    EXPECT_EQ(runtime->tokenizerLoads, 1);
}

TEST_F(BoostingTest, AContextWithoutTextIsRememberedAsDisabled) {
    struct Case {
        const char* name;
        std::optional<QString> context;  // none: not stored
    };
    const Case cases[] = {{"only spaces", QStringLiteral("    ")},
                          {"spaces and line breaks", QStringLiteral(" \n\t\r\n ")},
                          {"absent", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeBoosting();
        defaults->setBool(kEnabledKey, true);
        if (c.context)
            defaults->setString(kContextKey, *c.context);
        else
            defaults->removeObject(kContextKey);
        systemLog.clear();
        sync(true);
        EXPECT_EQ(takeEngineLines(), QStringList{QStringLiteral("[CTC] Vocabulary boosting disabled (empty context)")});
        EXPECT_EQ(systemLines(), QStringList{QStringLiteral("FluidAudioEngine: Vocabulary boosting disabled (empty context)")});
        EXPECT_EQ(boosting->appliedContextHash(), CtcVocabularyBoosting::contextHash(c.context.value_or(QString())));
        EXPECT_FALSE(boosting->ctcSpotter());

        sync(true);  // same text: nothing more
        EXPECT_TRUE(takeEngineLines().isEmpty());
        EXPECT_EQ(downloads, 0);
    }
}

TEST_F(BoostingTest, AContextWithoutAUsableTermIsRememberedAsDisabled) {
    enable(QStringLiteral("ab; cd"));
    sync(true);
    const QStringList lines = takeEngineLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[CTC] excluded short terms (< 6 chars): [\"ab\", \"cd\"]"),
                           QStringLiteral("[CTC] Vocabulary boosting disabled (all terms failed to tokenize or too short)")}));
    EXPECT_EQ(boosting->appliedContextHash(), CtcVocabularyBoosting::contextHash(QStringLiteral("ab; cd")));
    EXPECT_FALSE(boosting->ctcSpotter());
    EXPECT_FALSE(boosting->customVocabulary());
    EXPECT_EQ(runtime->spottersMade, 0);

    sync(false);
    EXPECT_TRUE(takeEngineLines().isEmpty());
}

TEST_F(BoostingTest, ElevenTermsListTheFirstTenAndAnEllipsis) {
    QStringList names;
    for (int i = 0; i < 11; ++i) names << QStringLiteral("Vocabulary%1").arg(QChar(u'A' + i));
    enable(names.join(QStringLiteral(", ")));
    sync(true);
    QStringList firstTen;
    for (int i = 0; i < 10; ++i) firstTen << QLatin1Char('"') + names[i] + QLatin1Char('"');
    EXPECT_EQ(lastOf(takeEngineLines()), QStringLiteral("[CTC] Vocabulary boosting configured with 11 term(s) "
                                                       "minCtcScore=-25.0 minSimilarity=0.7: [") +
                                            firstTen.join(QStringLiteral(", ")) + QStringLiteral("] …"));
    EXPECT_EQ(boosting->customVocabulary()->terms.size(), 11u);
}

TEST_F(BoostingTest, ADictationNeverFetchesTheModelsAndTriesAgainNextTime) {
    enable(QStringLiteral("Maximilian"));
    const QString skipped =
        QStringLiteral("[CTC] spotter not resident yet — skipping vocab boosting for this dictation (non-blocking)");
    sync(false);
    EXPECT_EQ(takeEngineLines(), QStringList{skipped});
    sync(false);
    EXPECT_EQ(takeEngineLines(), QStringList{skipped});
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(runtime->modelLoads, 0);
    EXPECT_FALSE(boosting->appliedContextHash());

    // A dictation while the warm-up is still fetching skips as well; the
    // warm-up then finishes the set-up.
    downloadGate = std::make_unique<async::Event>();
    QCoro::Task<> warmUp = boosting->syncIfNeeded(true);
    EXPECT_FALSE(warmUp.isReady());
    sync(false);
    EXPECT_EQ(lastOf(takeEngineLines()), skipped);
    downloadGate->set();
    QCoro::waitFor(std::move(warmUp));
    EXPECT_TRUE(boosting->ctcSpotter());
    EXPECT_EQ(downloads, 1);
}

// A set-up that fails on fetching or loading is not remembered: the next
// call tries again; a dictation retries what it may (the tokenizer) and the
// next warm-up the models.
TEST_F(BoostingTest, ASetUpThatFailedOnATransientErrorIsTriedAgain) {
    struct Case {
        const char* name;
        int downloadFailures, modelFailures, tokenizerFailures;
        QString description;
        bool modelsKept;         // loaded before the failure, kept after it
        bool dictationRetries;   // a dictation (no fetching) gets boosting back
    };
    const Case cases[] = {
        {"fetch", 1, 0, 0, ModelHubDownloadError(DownloadFailure::networkError, "connection refused").message(), false,
         false},
        {"model load", 0, 1, 0, QStringLiteral("Cannot open model.int8.onnx: resource busy"), false, false},
        {"tokenizer load", 0, 0, 1, QStringLiteral("Cannot read vocab.txt: resource busy"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<ScriptedRuntime>();
        makeBoosting();
        downloads = 0;
        downloadFailures = c.downloadFailures;
        runtime->modelLoadFailures = c.modelFailures;
        runtime->tokenizerLoadFailures = c.tokenizerFailures;
        enable(QStringLiteral("Maximilian"));
        takeEngineLines();
        systemLog.clear();

        sync(true);
        EXPECT_EQ(lastOf(takeEngineLines()),
                  QStringLiteral("[CTC] Setup failed: ") + c.description +
                      QStringLiteral(" — transcription continues without boosting"));
        EXPECT_EQ(lastOf(systemLines()), QStringLiteral("FluidAudioEngine: Vocab boosting setup failed (") +
                                            c.description + QStringLiteral(") — continuing without boosting"));
        ASSERT_FALSE(systemLog.lines().empty());
        EXPECT_EQ(systemLog.lines().back().level, SystemLogger::Level::Error);
        EXPECT_FALSE(boosting->appliedContextHash());
        EXPECT_FALSE(boosting->ctcSpotter());
        EXPECT_FALSE(boosting->vocabularyRescorer());
        EXPECT_FALSE(boosting->customVocabulary());
        EXPECT_EQ(bool(boosting->ctcModels()), c.modelsKept);

        sync(false);  // the next dictation, same context
        EXPECT_EQ(bool(boosting->ctcSpotter()), c.dictationRetries);
        if (!c.dictationRetries) {
            sync(true);  // the next warm-up
            EXPECT_TRUE(boosting->ctcSpotter());
        }
        EXPECT_EQ(boosting->appliedContextHash(), CtcVocabularyBoosting::contextHash(QStringLiteral("Maximilian")));
        EXPECT_EQ(lastOf(takeEngineLines()), QStringLiteral("[CTC] Vocabulary boosting configured with 1 term(s) "
                                                           "minCtcScore=-25.0 minSimilarity=0.7: [\"Maximilian\"]"));
    }
}

TEST_F(BoostingTest, ARescorerThatCannotBeBuiltForTheTermsIsRememberedUntilTheContextChanges) {
    runtime->rescorerFailures = 1;
    enable(QStringLiteral("Maximilian"));
    sync(true);
    EXPECT_EQ(lastOf(takeEngineLines()), QStringLiteral("[CTC] Setup failed: No term fits the CTC vocabulary — "
                                                       "transcription continues without boosting"));
    EXPECT_EQ(boosting->appliedContextHash(), CtcVocabularyBoosting::contextHash(QStringLiteral("Maximilian")));
    EXPECT_FALSE(boosting->ctcSpotter());
    EXPECT_TRUE(boosting->ctcModels());
    EXPECT_TRUE(boosting->ctcTokenizer());

    sync(false);
    EXPECT_EQ(runtime->rescorersMade, 1);
    EXPECT_TRUE(takeEngineLines().isEmpty());

    defaults->setString(kContextKey, QStringLiteral("Maximilian, Evangeline"));
    sync(false);
    EXPECT_EQ(runtime->rescorersMade, 2);
    EXPECT_TRUE(boosting->ctcSpotter());
}

TEST_F(BoostingTest, UnloadEmptiesAllSixFieldsAndDropsWhatASetUpUnderWayFinishesWith) {
    configure();
    boosting->unload();
    EXPECT_FALSE(boosting->ctcModels());
    EXPECT_FALSE(boosting->ctcTokenizer());
    EXPECT_FALSE(boosting->ctcSpotter());
    EXPECT_FALSE(boosting->vocabularyRescorer());
    EXPECT_FALSE(boosting->customVocabulary());
    EXPECT_FALSE(boosting->appliedContextHash());

    // An unload while the warm-up fetches: nothing is loaded or kept afterwards.
    downloadGate = std::make_unique<async::Event>();
    QCoro::Task<> warmUp = boosting->syncIfNeeded(true);
    boosting->unload();
    downloadGate->set();
    QCoro::waitFor(std::move(warmUp));
    EXPECT_EQ(runtime->modelLoads, 1);  // the first configuration's only
    EXPECT_FALSE(boosting->ctcModels());
    EXPECT_FALSE(boosting->ctcSpotter());
    EXPECT_FALSE(boosting->appliedContextHash());

    // The next warm-up sets everything up again.
    downloadGate.reset();
    sync(true);
    EXPECT_EQ(runtime->modelLoads, 2);
    EXPECT_TRUE(boosting->ctcSpotter());
}

TEST_F(BoostingTest, TheObjectMayGoWhileASetUpWaits) {
    enable(QStringLiteral("Maximilian"));
    downloadGate = std::make_unique<async::Event>();
    QCoro::Task<> warmUp = boosting->syncIfNeeded(true);
    boosting.reset();
    downloadGate->set();
    QCoro::waitFor(std::move(warmUp));
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(runtime->modelLoads, 0);  // stopped at its next step
}

// MARK: - Terms

struct TermCase {
    const char* name;
    QString context;
    QStringList terms;
    QStringList lines;
};

void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class ContextTermsTest : public BoostingTest, public ::testing::WithParamInterface<TermCase> {};

TEST_P(ContextTermsTest, SplitsTrimsAndDropsWithTheirLines) {
    ScriptedTokenizer tokenizer;
    tokenizer.unencodable = {QStringLiteral("Ærøskøbing")};
    const std::vector<VocabularyTerm> terms =
        CtcVocabularyBoosting::parseContextTerms(GetParam().context, tokenizer, debugLogger.get());
    EXPECT_EQ(texts(terms), GetParam().terms);
    EXPECT_EQ(takeEngineLines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, ContextTermsTest,
    ::testing::Values(
        TermCase{"tenFourTenAndNineOnTheNextLine",
                 QStringLiteral("Maximilian, Nora, Evangeline\nGwendolyn"),
                 {"Maximilian", "Evangeline", "Gwendolyn"},
                 {QStringLiteral("[CTC] excluded short terms (< 6 chars): [\"Nora\"]")}},
        TermCase{"twoShortWords", QStringLiteral("ab; cd"), {},
                 {QStringLiteral("[CTC] excluded short terms (< 6 chars): [\"ab\", \"cd\"]")}},
        TermCase{"spacesDoNotSeparate", QStringLiteral("  Jean Claude Van Damme  "), {"Jean Claude Van Damme"}, {}},
        TermCase{"everySeparatorAndEmptyPieces",
                 QStringLiteral("Kubernetes.Terraform;;  ,\r\nPostgreSQL\n\n"),
                 {"Kubernetes", "Terraform", "PostgreSQL"},
                 {}},
        // Five user-perceived characters although six UTF-16 units.
        TermCase{"charactersAreGraphemes", QStringLiteral("Rene\u0301e, Ren\u00e9e-Lou"), {"Renée-Lou"},
                 {QStringLiteral("[CTC] excluded short terms (< 6 chars): [\"Rene\u0301e\"]")}},
        TermCase{"unencodableSkipped", QStringLiteral("Ærøskøbing, Copenhagen"), {"Copenhagen"},
                 {QStringLiteral("[CTC] skipping term 'Ærøskøbing' — tokenizer returned empty tokens")}},
        TermCase{"duplicatesAndCaseStay", QStringLiteral("Maximilian, maximilian, Maximilian"),
                 {"Maximilian", "maximilian", "Maximilian"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContextTerms, EachTermCarriesItsTokenIdsAndTheFixedValues) {
    ScriptedTokenizer tokenizer;
    const std::vector<VocabularyTerm> terms =
        CtcVocabularyBoosting::parseContextTerms(QStringLiteral("Gwendolyn"), tokenizer);
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0].ctcTokenIds, tokenizer.encode(QStringLiteral("Gwendolyn")));
    EXPECT_FLOAT_EQ(terms[0].weight, 10.0f);
    EXPECT_FLOAT_EQ(terms[0].minSimilarity, 0.7f);
    EXPECT_TRUE(terms[0].aliases.isEmpty());
}

// MARK: - Rescoring

TEST_F(BoostingTest, WithoutBoostingOrTokenTimingsThePassIsTheRecognitionItself) {
    const ParakeetRecognition raw = rawRecognition(QStringLiteral("hello maximum"));
    ParakeetPassResult unconfigured = rescore(raw);
    EXPECT_EQ(unconfigured.result, raw);
    EXPECT_TRUE(unconfigured.replacements.empty());
    boosting->logCtcReplacements(unconfigured.replacements, QStringLiteral("single"));
    EXPECT_TRUE(takeEngineLines().isEmpty());

    configure();
    runtime->rescorer->output = {QStringLiteral("hello Maximilian"), {entry("maximum", "Maximilian", true)}, true};
    ParakeetRecognition noTimings = raw;
    noTimings.tokenTimings.reset();
    ParakeetRecognition emptyTimings = raw;
    emptyTimings.tokenTimings.emplace();
    for (const ParakeetRecognition& r : {noTimings, emptyTimings}) {
        const ParakeetPassResult pass = rescore(r);
        EXPECT_EQ(pass.result, r);
        EXPECT_TRUE(pass.replacements.empty());
    }
    EXPECT_EQ(runtime->spotter->calls, 0);
    EXPECT_TRUE(takeEngineLines().isEmpty());
}

TEST_F(BoostingTest, SpottingAndRescoringGetThePassOffTheCallingThread) {
    configure();
    runtime->rescorer->output = {QStringLiteral("hello Maximilian"), {entry("maximum", "Maximilian", true)}, true};
    const ParakeetRecognition raw = rawRecognition(QStringLiteral("hello maximum"));
    const ParakeetPassResult pass = rescore(raw);

    EXPECT_EQ(runtime->spotter->lastSampleCount, 16000u);
    EXPECT_EQ(runtime->spotter->lastContext, *boosting->customVocabulary());
    EXPECT_EQ(runtime->rescorer->lastText, raw.text);
    EXPECT_EQ(runtime->rescorer->lastTimings, *raw.tokenTimings);
    EXPECT_EQ(runtime->rescorer->lastFrames, 40u);
    EXPECT_FLOAT_EQ(runtime->rescorer->lastWeight, 4.5f);
    EXPECT_DOUBLE_EQ(runtime->rescorer->lastMargin, 0.5);
    EXPECT_FLOAT_EQ(runtime->rescorer->lastMinSimilarity, 0.7f);
    EXPECT_NE(runtime->spotter->lastThread, mainThread);
    EXPECT_NE(runtime->rescorer->lastThread, mainThread);
    EXPECT_EQ(pass.result.text, QStringLiteral("hello Maximilian"));
}

TEST_F(BoostingTest, ASpottingFailureOrNoFramesKeepsTheRawTranscriptWithoutCandidates) {
    configure();
    runtime->rescorer->output = {QStringLiteral("hello Maximilian"), {entry("maximum", "Maximilian", true)}, true};
    const ParakeetRecognition raw = rawRecognition(QStringLiteral("hello maximum"));

    runtime->spotter->failure = QStringLiteral("CTC session failed: out of memory");
    ParakeetPassResult failed = rescore(raw);
    EXPECT_EQ(failed.result, raw);
    EXPECT_TRUE(failed.replacements.empty());
    EXPECT_EQ(takeEngineLines(), QStringList{QStringLiteral("[CTC] Post-hoc rescoring failed: CTC session failed: "
                                                            "out of memory, keeping raw transcript")});

    runtime->spotter->failure.reset();
    runtime->spotter->frames = 0;
    ParakeetPassResult silent = rescore(raw);
    EXPECT_EQ(silent.result, raw);
    EXPECT_TRUE(silent.replacements.empty());
    EXPECT_EQ(runtime->rescorer->calls, 0);
    EXPECT_TRUE(takeEngineLines().isEmpty());
}

TEST_F(BoostingTest, AnUnmodifiedRescoringKeepsTheRawTextWithTheCandidates) {
    configure();
    const std::vector<ReplacementEntry> candidates = {entry("maximum", "Maximilian", false)};
    runtime->rescorer->output = {QStringLiteral("hello maximum"), candidates, false};
    const ParakeetRecognition raw = rawRecognition(QStringLiteral("hello maximum"));
    const ParakeetPassResult pass = rescore(raw);
    EXPECT_EQ(pass.result, raw);
    EXPECT_EQ(pass.replacements, candidates);
}

TEST_F(BoostingTest, AcceptedTextListsEveryCandidateAsDetectedAndOnlyTheAppliedOnes) {
    configure();
    const std::vector<ReplacementEntry> candidates = {
        entry("maximum", "Maximilian", true),
        entry("evan", "Evangeline", false),
        entry("lion", std::nullopt, true),
        entry("gwendolin", "Gwendolyn", true),
    };
    runtime->rescorer->output = {QStringLiteral("Maximilian and evan met Gwendolyn"), candidates, true};
    const ParakeetRecognition raw = rawRecognition(QStringLiteral("maximum and evan met gwendolin"));
    const ParakeetPassResult pass = rescore(raw);

    ParakeetRecognition expected = raw;
    expected.text = QStringLiteral("Maximilian and evan met Gwendolyn");
    expected.ctcDetectedTerms = QStringList{"maximum", "evan", "lion", "gwendolin"};
    expected.ctcAppliedTerms = QStringList{"Maximilian", "Gwendolyn"};
    EXPECT_EQ(pass.result, expected);  // confidence, durations, timings and metrics unchanged
    EXPECT_EQ(pass.replacements, candidates);
    EXPECT_TRUE(takeEngineLines().isEmpty());
}

struct PresentCase {
    const char* name;
    QString raw;
    QString replacement;
    bool rejected;
};

void PrintTo(const PresentCase& c, std::ostream* os) { *os << c.name; }

class AlreadyPresentGateTest : public BoostingTest, public ::testing::WithParamInterface<PresentCase> {};

TEST_P(AlreadyPresentGateTest, RejectsATermTheRawTextHoldsAsAWord) {
    configure();
    const PresentCase& c = GetParam();
    const std::vector<ReplacementEntry> candidates = {entry("x", std::nullopt, true), entry("x", "", true),
                                                      entry("word", c.replacement, true)};
    runtime->rescorer->output = {QStringLiteral("rescored"), candidates, true};
    const ParakeetRecognition raw = rawRecognition(c.raw);
    const ParakeetPassResult pass = rescore(raw);
    EXPECT_EQ(pass.replacements, candidates);
    if (c.rejected) {
        EXPECT_EQ(pass.result, raw);
        EXPECT_EQ(takeEngineLines(), QStringList{QStringLiteral("[CTC] rescore REJECTED (already-present gate): '") +
                                                 c.replacement +
                                                 QStringLiteral("' already in raw transcript, spurious re-detection")});
    } else {
        EXPECT_EQ(pass.result.text, QStringLiteral("rescored"));
        EXPECT_TRUE(takeEngineLines().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, AlreadyPresentGateTest,
    ::testing::Values(PresentCase{"sameCase", "I met Maximilian today", "Maximilian", true},
                      PresentCase{"otherCase", "i met MAXIMILIAN today", "Maximilian", true},
                      PresentCase{"otherCaseNonAscii", "salut ÉLODIE", "élodie", true},
                      PresentCase{"atPunctuation", "Maximilian, hi", "Maximilian", true},
                      PresentCase{"insideALongerWord", "the Maximilians are here", "Maximilian", false},
                      PresentCase{"insideALongerWordNonAscii", "bonjour Zoélie", "Zoé", false},
                      PresentCase{"metacharactersEscaped", "we use c++ builder daily", "C++ Builder", true},
                      PresentCase{"metacharactersNotAPattern", "we use cc builder daily", "C+ Builder", false},
                      PresentCase{"absent", "hello maximum", "Maximilian", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct NativeCase {
    const char* name;
    std::optional<QString> language;  // none: not stored
    QString original;
    QString replacement;
    QStringList knownWords;  // correctly spelled words of the checked language
    std::vector<std::pair<QString, QString>> checks;
    bool rejected;
};

void PrintTo(const NativeCase& c, std::ostream* os) { *os << c.name; }

class NativeDictionaryGateTest : public BoostingTest, public ::testing::WithParamInterface<NativeCase> {};

TEST_P(NativeDictionaryGateTest, ADissimilarValidWordOfTheDictationLanguageIsKept) {
    configure();
    const NativeCase& c = GetParam();
    if (c.language) defaults->setString(kLanguageKey, *c.language);
    for (const QString& language : {QStringLiteral("fr"), QStringLiteral("pt_PT")})
        spellChecker->dictionaries[language] = QSet<QString>(c.knownWords.begin(), c.knownWords.end());
    const std::vector<ReplacementEntry> candidates = {entry(c.original, c.replacement, true)};
    runtime->rescorer->output = {QStringLiteral("rescored"), candidates, true};
    const ParakeetRecognition raw = rawRecognition(QStringLiteral("avant ") + c.original);
    const ParakeetPassResult pass = rescore(raw);

    EXPECT_EQ(spellChecker->calls, c.checks);
    EXPECT_EQ(pass.replacements, candidates);
    if (c.rejected) {
        EXPECT_EQ(pass.result, raw);
        EXPECT_EQ(takeEngineLines(), QStringList{QStringLiteral("[CTC] rescore REJECTED (native dict gate): '") +
                                                 c.original + QStringLiteral("' -> '") + c.replacement +
                                                 QStringLiteral("' is a valid native word with low similarity")});
    } else {
        EXPECT_EQ(pass.result.text, QStringLiteral("rescored"));
        EXPECT_TRUE(takeEngineLines().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, NativeDictionaryGateTest,
    ::testing::Values(
        NativeCase{"frenchValidWord", QStringLiteral("fr"), "maison", "Maximilian", {"maison"},
                   {{"maison", "fr"}}, true},
        NativeCase{"frenchMisspelledWord", QStringLiteral("fr"), "maksimo", "Maximilian", {"maison"},
                   {{"maksimo", "fr"}}, false},
        NativeCase{"portugueseUsesItsTableName", QStringLiteral("pt"), "casa", "Maximilian", {"casa"},
                   {{"casa", "pt_PT"}}, true},
        NativeCase{"auto", QStringLiteral("auto"), "maison", "Maximilian", {"maison"}, {}, false},
        NativeCase{"absentIsAuto", std::nullopt, "maison", "Maximilian", {"maison"}, {}, false},
        NativeCase{"outsideTheTable", QStringLiteral("ja"), "maison", "Maximilian", {"maison"}, {}, false},
        NativeCase{"emptyCode", QStringLiteral(""), "maison", "Maximilian", {"maison"}, {}, false},
        NativeCase{"upperCaseCode", QStringLiteral("FR"), "maison", "Maximilian", {"maison"}, {}, false},
        // 1 - 1/11: similar enough, the checker is not asked.
        NativeCase{"similarWordNotChecked", QStringLiteral("fr"), "Maximillian", "Maximilian", {"Maximillian"}, {},
                   false},
        // Three edits over ten characters: exactly 0.7.
        NativeCase{"similarityOfExactlySevenTenths", QStringLiteral("fr"), "abcdefgxyz", "abcdefghij",
                   {"abcdefgxyz"}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoostingTest, TheNativeGateTakesTheFirstValidCandidateAndSkipsWithoutADictionary) {
    configure();
    defaults->setString(kLanguageKey, QStringLiteral("fr"));
    spellChecker->dictionaries[QStringLiteral("fr")] = {QStringLiteral("chaise"), QStringLiteral("table")};
    const std::vector<ReplacementEntry> applied = {entry("tabel", "Evangeline", true),
                                                   entry("none", std::nullopt, true),
                                                   entry("chaise", "Maximilian", true),
                                                   entry("table", "Gwendolyn", true)};
    EXPECT_EQ(boosting->nativeDictionaryRejection(applied),
              std::make_pair(QStringLiteral("chaise"), QStringLiteral("Maximilian")));
    EXPECT_EQ(spellChecker->calls.size(), 2u);  // "tabel", then "chaise"

    defaults->setString(kLanguageKey, QStringLiteral("de"));  // no German dictionary here
    spellChecker->calls.clear();
    takeEngineLines();
    EXPECT_EQ(boosting->nativeDictionaryRejection(applied), std::nullopt);
    EXPECT_EQ(spellChecker->calls.size(), 1u);
    EXPECT_EQ(takeEngineLines(),
              QStringList{QStringLiteral("[CTC] native dict gate skipped: no spell-checker dictionary for 'de'")});
}

TEST(SpellCheckerLanguages, EighteenCodesWithPortugueseAsPortugal) {
    const auto& table = CtcVocabularyBoosting::spellCheckerLanguages();
    EXPECT_EQ(table.size(), 18);
    for (const char* code : {"fr", "en", "de", "es", "it", "nl", "pl", "ru", "sv", "da", "nb", "fi", "tr", "cs", "hu",
                             "el", "uk"})
        EXPECT_EQ(table.value(QString::fromLatin1(code)), QString::fromLatin1(code)) << code;
    EXPECT_EQ(table.value(QStringLiteral("pt")), QStringLiteral("pt_PT"));
}

// MARK: - Similarity

TEST(WordSimilarity, OneMinusTheEditDistanceOfCharactersOverTheLongerLength) {
    struct Case {
        QString a, b;
        float similarity;
    };
    const Case cases[] = {
        {"", "", 0.0f},
        {"", "abc", 0.0f},
        {"abc", "", 0.0f},
        {"Maximilian", "maximilian", 1.0f},
        {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
        {"abcdefgxyz", "abcdefghij", 0.7f},
        {"naïve", "naive", 0.8f},
        {"ÉLODIE", "élodie", 1.0f},
        // A combining accent is part of its character, and canonically equal spellings match.
        {QStringLiteral("Rene\u0301e"), QStringLiteral("Ren\u00e9e"), 1.0f},
        {QStringLiteral("Rene\u0301e"), QStringLiteral("Renee"), 0.8f},
        // One flag of two code points, and a thumb with its skin tone: one character each.
        {QStringLiteral("a\U0001F1EB\U0001F1F7"), QStringLiteral("ab"), 0.5f},
        {QStringLiteral("\U0001F44D\U0001F3FD"), QStringLiteral("\U0001F44D"), 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(CtcVocabularyBoosting::wordSimilarity(c.a, c.b), c.similarity)
            << c.a.toStdString() << " / " << c.b.toStdString();
}

// MARK: - Log lines

TEST_F(BoostingTest, ReplacementLinesGiveEveryCandidateWithItsFigures) {
    ReplacementEntry withoutReplacement = entry("lion", std::nullopt, false, QStringLiteral("no term close enough"));
    withoutReplacement.originalScore = -12.0f;
    boosting->logCtcReplacements({entry("maximum", "Maximilian", true, QStringLiteral("term matched by ctc")),
                                  withoutReplacement},
                                 QStringLiteral("single"));
    EXPECT_EQ(takeEngineLines(),
              (QStringList{
                  QStringLiteral("[CTC single] repl[0] 'maximum' → 'Maximilian' applied=true sim≈0.50 "
                                 "scoreOrig=-3.46 scoreRepl=-1.23 reason=\"term matched by ctc\""),
                  QStringLiteral("[CTC single] repl[1] 'lion' → '' applied=false sim≈nil scoreOrig=-12.00 "
                                 "scoreRepl=nil reason=\"no term close enough\""),
              }));
}

TEST_F(BoostingTest, TheBoostingLineWritesBothListsOrNil) {
    boosting->logCtcBoosting(std::nullopt, std::nullopt, QStringLiteral("seg 2"));
    boosting->logCtcBoosting(QStringList{"maximum", "evan"}, QStringList{}, QStringLiteral("single"));
    EXPECT_EQ(takeEngineLines(), (QStringList{QStringLiteral("[CTC seg 2] detected=nil applied=nil"),
                                              QStringLiteral("[CTC single] detected=[\"maximum\", \"evan\"] applied=[]")}));
}

}  // namespace
