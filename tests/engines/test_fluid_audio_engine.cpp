// The Parakeet engine over a scripted speech layer (no Parakeet weights can
// run here): its model lifecycle (memory check, single-flight loading,
// unloads that overtake a load, preloaded models, the resident fallback it
// owns or borrows, the auxiliary warm-up), the routing between one pass and
// the chunked road, the language hint, the decoder state of a pass, the
// diagnostics record, how failures reach the caller, and reading real WAV
// files (scaling, channels, rates, the level report).

#include "engines/scripted_parakeet_runtime.h"

#include "base/debug_logger.h"
#include "core/l10n.h"
#include "engines/fluid_audio_engine.h"
#include "engines/model_download_manager.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parakeettest;

namespace {

// Settings live in one store reached through standard(), so a value set by one test would be seen
// by the next unless SetUp cleared it.
UserDefaults& defaults() { return UserDefaults::standard(); }

const QString languageKey = QStringLiteral("selectedTranscriptionLanguage");

// Tests arrange the members first and call engine() afterwards. The runtime, boosting and chunking
// pointers are copied into the services at that moment, so replacing one later does not reach an
// engine already made. The flags, the memory size, the folder and the fallback are read through
// `this` when the engine asks, so the fixture must outlive its engines.
class FluidAudioEngineTest : public ::testing::Test {
public:
    // Debug logging is switched on because many tests read the engine's log text. The fallback is
    // switched off so that a plain load makes no fallback; tests that want one turn the setting on
    // before loading.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setBool(QStringLiteral("debugLoggingEnabled"), true);
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), false);
    }

    // Builds an engine from the fixture's current state. Without an argument the engine has to ask
    // for the model folder; with preloaded models it must not, which folderRequests lets a test
    // prove.
    std::shared_ptr<FluidAudioEngine> engine(std::shared_ptr<ParakeetModels> preloaded = nullptr) {
        FluidAudioEngine::Services services;
        services.runtime = runtime;
        // The co_return makes this lambda a coroutine, so its exceptions are kept in the task and
        // surface where the engine awaits it, as those of a real download would. The host check
        // comes before the general one and wins if both flags are set.
        services.modelFolder = [this]() -> QCoro::Task<QString> {
            // Counted before the failure checks, so a request that ends in an error is counted
            // too.
            ++folderRequests;
            if (hostNotFound)
                throw ModelDownloadManager::DownloadError::downloadFailed(
                    QStringLiteral("The network transfer failed: Host hub.example not found"),
                    ModelHubDownloadError(DownloadFailure::networkError, QStringLiteral("Host hub.example not found"),
                                          ConnectionTrouble::hostNotFound));
            if (folderError) throw ModelDownloadManager::DownloadError::networkUnavailable();
            co_return QString(modelFolder);  // a copy: g++ 12 would move the member out
        };
        // Null unless a test assigns it, which is how the tests get an engine without vocabulary
        // boosting.
        services.vocabularyBoosting = boosting;
        // Read at each query instead of being copied, so the engine sees the value the fixture
        // holds when it checks.
        services.physicalMemory = [this] { return memory; };
        // Hands out the fixture's own fallback instead of a new one, so a test can inspect its
        // counters after the engine has let go of it. factoryCalls tells whether the engine asked
        // at all.
        services.fallbackFactory = [this]() -> std::shared_ptr<ChunkFallbackTranscriber> {
            ++factoryCalls;
            return fallback;
        };
        services.chunking = chunking;
        return std::make_shared<FluidAudioEngine>(std::move(preloaded), FluidAudioEngine::kModelVersion, services);
    }

    // Looks the script up through the current runtime, so after a test replaces `runtime` this
    // refers to the new script. It must not be called while `runtime` is null.
    Script& script() { return *runtime->script; }

    std::shared_ptr<ScriptedParakeetRuntime> runtime = std::make_shared<ScriptedParakeetRuntime>();
    std::shared_ptr<FakeBoosting> boosting;
    std::shared_ptr<CountingFallback> fallback = std::make_shared<CountingFallback>();
    std::shared_ptr<FluidAudioChunking> chunking;
    QString modelFolder = QStringLiteral("/models/parakeet-tdt-0.6b-v3");
    bool folderError = false;
    bool hostNotFound = false;
    int folderRequests = 0;
    int factoryCalls = 0;
    // 16 GiB, well above the 4 GiB that loading must exceed, so only tests that lower it meet the
    // memory check.
    quint64 memory = 16ULL << 30;
    SystemLogCapture log;
};

// MARK: - Model lifecycle

TEST_F(FluidAudioEngineTest, MoreThanFourGibibytesOfMemoryAreNeeded) {
    // The limit itself is refused: 4 * 2^30 = 4294967296 bytes does not load, and one byte more
    // does. A reported size of zero is refused as well.
    struct Case {
        quint64 memory;
        bool loads;
    };
    for (const Case c : {Case{4294967296ULL, false}, Case{4294967297ULL, true}, Case{0, false}}) {
        SCOPED_TRACE(c.memory);
        log.clear();
        // A new runtime for each case keeps the load count from carrying over. It has to be in
        // place before engine() copies the pointer.
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        memory = c.memory;
        auto e = engine();
        const std::optional<TranscriptionError> error = errorOf(e->loadModel());
        EXPECT_EQ(e->isModelLoaded(), c.loads);
        if (c.loads) {
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error);
        // The error carries both the required and the available size, because its text shows the
        // two.
        EXPECT_EQ(*error, TranscriptionError::insufficientRAM(4294967296ULL, c.memory));
        // Refused before anything is logged or loaded.
        EXPECT_FALSE(log.contains(QStringLiteral("FluidAudioEngine: Creating ASRManager (language hint applied per transcribe)")));
        EXPECT_EQ(script().loadCount(), 0);
    }
    // 4294967296 / 2^30 = 4.0, so at the exact limit the message shows the same number twice.
    EXPECT_EQ(TranscriptionError::insufficientRAM(4294967296ULL, 4294967296ULL).errorDescription(),
              QStringLiteral("Insufficient RAM: 4.0GB required, 4.0GB available"));
}

TEST_F(FluidAudioEngineTest, LoadsTheModelFolderOnceAndASecondLoadReturnsAtOnce) {
    auto e = engine();
    EXPECT_EQ(e->displayName(), QStringLiteral("Parakeet"));
    EXPECT_EQ(e->engineType(), EngineType::fluidAudio);
    EXPECT_EQ(e->modelVersion(), 3);
    EXPECT_FALSE(e->isModelLoaded());
    EXPECT_FALSE(errorOf(e->loadModel()));
    EXPECT_TRUE(e->isModelLoaded());
    EXPECT_TRUE(e->recognizer());
    EXPECT_FALSE(errorOf(e->loadModel()));
    // The second loadModel has to return before it reaches the folder lookup, otherwise this would
    // be 2.
    EXPECT_EQ(folderRequests, 1);
    const QStringList expected = {modelFolder};
    EXPECT_EQ(script().loadedFolders, expected) << qPrintable(modelFolder) << " " << expected.size();
    EXPECT_EQ(script().recognizersMade, 1);
    EXPECT_EQ(log.count(QStringLiteral("FluidAudioEngine: Creating ASRManager (language hint applied per transcribe)")), 1);
    EXPECT_EQ(log.count(QStringLiteral("FluidAudioEngine: Model loaded successfully")), 1);
}

// Holds the first load at a gate and starts a second one meanwhile. Both callers must get the
// outcome of the one load, whether it succeeds or fails.
TEST_F(FluidAudioEngineTest, ConcurrentLoadsShareOneLoadAndItsOutcome) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        if (failing) script().loadError = QStringLiteral("encoder-model.int8.onnx is truncated");
        auto e = engine();
        // Closed before either task is created, because a QCoro task starts running as soon as it
        // is called and the first load could otherwise finish before the second begins.
        script().loadGate.close();
        // caught() turns a thrown error into a value, so both outcomes can be held side by side
        // and compared.
        QCoro::Task<std::optional<TranscriptionError>> first = caught(e->loadModel());
        QCoro::Task<std::optional<TranscriptionError>> second = caught(e->loadModel());
        ASSERT_TRUE(waitUntil([&] { return script().loadGate.waiting() == 1; }));
        script().loadGate.open();
        const std::optional<TranscriptionError> a = QCoro::waitFor(std::move(first));
        const std::optional<TranscriptionError> b = QCoro::waitFor(std::move(second));
        // Checked after both callers have finished. This is what rules out a second load that
        // merely queued behind the first, which the single waiter at the gate could not show.
        EXPECT_EQ(script().loadCount(), 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(e->isModelLoaded(), !failing);
        if (failing) {
            ASSERT_TRUE(a);
            EXPECT_EQ(*a, TranscriptionError::modelLoadFailed(QStringLiteral("encoder-model.int8.onnx is truncated")));
        } else {
            EXPECT_EQ(script().recognizersMade, 1);
        }
    }
}

// Every case must end with the same error kind, modelLoadFailed, whose reason is the cause's own
// text, and with an engine that holds no recognizer.
TEST_F(FluidAudioEngineTest, AFailedLoadNamesItsCauseChangesNothingAndIsTriedAgain) {
    struct Case {
        const char* name;
        // Takes the fixture as an argument because the table is built once, while the members it
        // changes are reset before each case.
        std::function<void(FluidAudioEngineTest&)> arrange;
        QString reason;
    };
    const std::vector<Case> cases = {
        {"corrupt model", [](FluidAudioEngineTest& t) { t.script().loadError = QStringLiteral("vocab.txt has no blank"); },
         QStringLiteral("vocab.txt has no blank")},
        {"download failed", [](FluidAudioEngineTest& t) { t.folderError = true; },
         ModelDownloadManager::DownloadError::networkUnavailable().errorDescription()},
        {"no speech layer", [](FluidAudioEngineTest& t) { t.runtime.reset(); },
         QStringLiteral("Requires the Parakeet speech runtime, which is not part of this build")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the runtime that the case without a speech layer takes away. That case leaves
        // the pointer null, so nothing after arrange() in this loop may call script().
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        folderError = false;
        hostNotFound = false;
        log.clear();
        c.arrange(*this);
        auto e = engine();
        const std::optional<TranscriptionError> error = errorOf(e->loadModel());
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, TranscriptionError::modelLoadFailed(c.reason));
        EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: Failed to load model: ") + c.reason));
        EXPECT_FALSE(e->isModelLoaded());
        EXPECT_FALSE(e->recognizer());
    }
    // A download the network stopped: the user reads the download's plain
    // words with the way out, in their language; the host and the network
    // layer's English stay in the log.
    for (const char* language : {"en", "fr"}) {
        // The same failure is read in two languages to show that the user's text is looked up by
        // language, while the technical detail is carried separately for the log.
        SCOPED_TRACE(language);
        L10n::setLanguage(QString::fromLatin1(language));
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        hostNotFound = true;
        log.clear();
        auto e = engine();
        const std::optional<TranscriptionError> error = errorOf(e->loadModel());
        ASSERT_TRUE(error);
        const QString shown = error->errorDescription();
        // The expected text is nested twice: the plain phrase goes into the download message, and
        // that into the load message. Each layer is looked up in the language set above.
        const QString plain = L10n::string(QStringLiteral("download.failure.host_not_found"));
        EXPECT_EQ(shown, L10n::string(QStringLiteral("Failed to load model: %@"),
                                      {L10n::string(QStringLiteral("download.error.failed %@"), {plain})}));
        EXPECT_FALSE(shown.contains(QStringLiteral("hub.example"))) << qPrintable(shown);
        EXPECT_FALSE(shown.contains(QStringLiteral("network transfer"))) << qPrintable(shown);
        // The comparison above uses the same lookup on both sides, so it could hold even if a
        // translation were absent. The literal French opening proves that a translated text is
        // really shown.
        if (QLatin1String(language) == QLatin1String("fr"))
            EXPECT_TRUE(shown.startsWith(QStringLiteral("Le modèle n'a pas pu être chargé : "))) << qPrintable(shown);
        EXPECT_TRUE(error->logDescription().contains(QStringLiteral("Host hub.example not found")));
    }
    // The language is set outside the fixture's members, so it is put back here before the code
    // that follows runs.
    L10n::setLanguage(QString());
    hostNotFound = false;
    // The cause gone, the same engine loads.
    runtime = std::make_shared<ScriptedParakeetRuntime>();
    // Set on the script that the engine shares through the runtime. Clearing it further down
    // therefore changes what this same engine meets on its next attempt.
    script().loadError = QStringLiteral("later fixed");
    auto e = engine();
    EXPECT_TRUE(errorOf(e->loadModel()));
    script().loadError.reset();
    // Succeeds only if the engine forgot the failed attempt. An outcome kept for sharing with
    // concurrent callers must not be handed to a later one.
    EXPECT_FALSE(errorOf(e->loadModel()));
    EXPECT_TRUE(e->isModelLoaded());
}

// The transcription starts the load itself, since the engine is not loaded yet. The unload
// completes while that load is still held, so the finished load must be thrown away and the
// transcription must end with an error instead of reviving the model.
TEST_F(FluidAudioEngineTest, AnUnloadThatOvertakesALoadKeepsNothingAndTheTranscriptionFailsCleanly) {
    const QString audio = writeWav(QStringLiteral("short.wav"), tone(1.0), 16000);
    auto e = engine();
    script().loadGate.close();
    QCoro::Task<std::optional<TranscriptionError>> transcription = caught(e->transcribe(audio));
    ASSERT_TRUE(waitUntil([&] { return script().loadGate.waiting() == 1; }));
    // Must complete while the load is still held at the gate. If unloading waited for the load,
    // this line would hang, because the gate opens only on the next one.
    QCoro::waitFor(e->unloadModel());
    script().loadGate.open();
    const std::optional<TranscriptionError> error = QCoro::waitFor(std::move(transcription));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TranscriptionError::modelNotLoaded());
    EXPECT_FALSE(e->isModelLoaded());
    EXPECT_FALSE(e->recognizer());
    // No pass was made: the transcription stopped for lack of a recognizer before any samples were
    // handed over.
    EXPECT_TRUE(script().recordedCalls().empty());
    EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: Model load overtaken by an unload, not kept")));
    EXPECT_TRUE(engineLogText().contains(QStringLiteral("ERROR: asrManager is nil")));
    // A later load is not hindered.
    EXPECT_FALSE(errorOf(e->loadModel()));
    // The mark left by the overtaken load applied to that load only; a new one is kept.
    EXPECT_TRUE(e->isModelLoaded());
}

TEST_F(FluidAudioEngineTest, UnloadClearsTheFlagFirstAndAPassUnderWayFinishesOnItsOwnRecognizer) {
    const QString audio = writeWav(QStringLiteral("short.wav"), tone(1.0), 16000);
    // Slows the fallback's unload so that the engine's own unload is still suspended when the test
    // looks at the state in between.
    fallback->unloadMilliseconds = 200;
    boosting = std::make_shared<FakeBoosting>();
    auto e = engine();
    QCoro::waitFor(e->loadModel());
    // Makes the engine own a fallback even though the setting is off and loading made none.
    // Without it the unload would have nothing slow to wait for.
    e->obtainChunkFallback();
    QCoro::waitFor(e->prewarmAuxiliaryModels());

    // Closed only after the load, so the pass is the thing that stops here. The wait below makes
    // sure it already holds its recognizer before the unload begins.
    script().recognizeGate.close();
    QCoro::Task<TranscriptionResult> transcription = e->transcribe(audio);
    ASSERT_TRUE(waitUntil([&] { return script().recognizeGate.waiting() == 1; }));
    // Runs at once up to its first suspension, so the checks that follow see what unloading does
    // before it waits.
    QCoro::Task<> unload = e->unloadModel();
    // The unload waits for the fallback; the flag and the recogniser are gone already.
    EXPECT_FALSE(e->isModelLoaded());
    EXPECT_FALSE(e->recognizer());
    // The vocabulary models are released before the wait for the fallback, too.
    EXPECT_EQ(boosting->unloads, 1);
    script().recognizeGate.open();
    const TranscriptionResult result = QCoro::waitFor(std::move(transcription));
    // The pass keeps its own reference to the recognizer, so dropping the engine's reference
    // neither breaks nor cancels it.
    EXPECT_EQ(result.text, QStringLiteral("hello world"));
    QCoro::waitFor(std::move(unload));
    EXPECT_FALSE(e->isModelLoaded());
    EXPECT_FALSE(e->chunkFallback());
    EXPECT_EQ(fallback->unloads, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: Model unloaded (ownsFallback=true)")));
}

// Preloaded models belong to the engine for its whole life. An unload drops only the recognizer
// made from them, so the next load makes a new one without asking for the folder.
TEST_F(FluidAudioEngineTest, PreloadedModelsAreUsedWithoutTheDiskAndStayAcrossUnloads) {
    const auto models = std::make_shared<ScriptedModels>(QStringLiteral("/downloaded/parakeet"));
    auto e = engine(models);
    QCoro::waitFor(e->loadModel());
    QCoro::waitFor(e->unloadModel());
    QCoro::waitFor(e->loadModel());
    EXPECT_TRUE(e->isModelLoaded());
    EXPECT_EQ(e->preloadedModels(), models);
    EXPECT_EQ(folderRequests, 0);
    EXPECT_EQ(script().loadCount(), 0);
    // One recognizer for each of the two loads. A count of 1 would mean that the unload had kept
    // the first.
    EXPECT_EQ(script().recognizersMade, 2);
}

// MARK: - The resident fallback

TEST_F(FluidAudioEngineTest, AnOwnedFallbackIsMadeWarmedAndReleasedWithTheModel) {
    defaults().setBool(QStringLiteral("whisperFallbackEnabled"), true);
    auto e = engine();
    QCoro::waitFor(e->loadModel());
    EXPECT_EQ(factoryCalls, 1);
    EXPECT_EQ(e->chunkFallback(), fallback);
    EXPECT_TRUE(e->ownsFallback());
    // A finished loadModel does not promise a finished warm-up, so the test waits for the log line
    // before checking the fallback's state.
    ASSERT_TRUE(waitUntil([&] { return log.messages().filter(QStringLiteral("Whisper fallback prewarm completed in")).size() == 1; }));
    // Anchored at both ends, so that the prefix, the two decimals and the absence of anything
    // after the unit are checked.
    EXPECT_TRUE(log.messages().filter(QRegularExpression(
                                          QStringLiteral("^FluidAudioEngine: Whisper fallback prewarm completed in \\d+\\.\\d\\ds$")))
                    .size() == 1);
    EXPECT_TRUE(fallback->loaded);

    QCoro::waitFor(e->unloadModel());
    EXPECT_EQ(fallback->unloads, 1);
    EXPECT_FALSE(e->chunkFallback());
    EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: Model unloaded (ownsFallback=true)")));

    // Without a fallback, unloading it still says so.
    QCoro::waitFor(e->unloadChunkFallback());
    EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: Whisper fallback unloaded")));
}

// Ownership decides who may unload. An attached fallback may be shared with other users, so
// neither the model's unload nor an explicit fallback unload may touch it.
TEST_F(FluidAudioEngineTest, AnAttachedFallbackIsWarmedButNeverUnloadedByTheEngine) {
    defaults().setBool(QStringLiteral("whisperFallbackEnabled"), true);
    const auto resident = std::make_shared<CountingFallback>();
    auto e = engine();
    e->attachChunkFallback(resident);
    EXPECT_FALSE(e->ownsFallback());
    QCoro::waitFor(e->loadModel());
    // The attached object fills the place of an own one, so the factory is not asked even though
    // the setting is on.
    EXPECT_EQ(factoryCalls, 0);
    ASSERT_TRUE(waitUntil([&] { return resident->ensureLoadedCalls == 1; }));

    QCoro::waitFor(e->unloadModel());
    QCoro::waitFor(e->unloadChunkFallback());
    EXPECT_EQ(resident->unloads, 0);
    EXPECT_TRUE(resident->loaded);
    // Still attached after both unloads, so a later load can use it again.
    EXPECT_EQ(e->chunkFallback(), resident);
    EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: Model unloaded (ownsFallback=false)")));
    EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: skip fallback unload (externally owned)")));

    // Attaching none gives the ownership back.
    e->attachChunkFallback(nullptr);
    // With null attached the engine counts as the owner again, although it holds nothing yet; a
    // fallback it makes afterwards is its own to release.
    EXPECT_TRUE(e->ownsFallback());
    EXPECT_FALSE(e->chunkFallback());
}

TEST_F(FluidAudioEngineTest, WithTheFallbackSwitchedOffNothingIsMadeOrWarmed) {
    const auto resident = std::make_shared<CountingFallback>();
    auto e = engine();
    e->attachChunkFallback(resident);
    QCoro::waitFor(e->loadModel());
    // A warm-up could start after loadModel has returned. Running the event loop for a while gives
    // it the chance, otherwise the zeros below would prove little.
    spinEventLoop(50);
    EXPECT_EQ(factoryCalls, 0);
    EXPECT_EQ(resident->ensureLoadedCalls, 0);
    // The setting stops the warm-up only; the attached fallback is not detached.
    EXPECT_EQ(e->chunkFallback(), resident);
}

// The fallback is an extra, so its failure must neither make loadModel fail nor undo the loaded
// model. It shows only in the log.
TEST_F(FluidAudioEngineTest, AFallbackThatCannotLoadIsReportedAndTheEngineStaysLoaded) {
    defaults().setBool(QStringLiteral("whisperFallbackEnabled"), true);
    fallback->failsToLoad = true;
    auto e = engine();
    EXPECT_FALSE(errorOf(e->loadModel()));
    ASSERT_TRUE(waitUntil([&] {
        return log.contains(QStringLiteral("FluidAudioEngine: Whisper fallback prewarm failed: no Whisper model"));
    }));
    EXPECT_TRUE(e->isModelLoaded());
    // A failed warm-up must not write the completion line as well.
    EXPECT_TRUE(log.messages().filter(QStringLiteral("prewarm completed")).isEmpty());
}

// MARK: - Auxiliary warm-up

TEST_F(FluidAudioEngineTest, AuxiliaryWarmUpBringsVocabularyAndVoiceActivityUpAsTheSettingsSay) {
    struct Case {
        const char* name;
        bool loaded;
        const char* vadFlag;  // the one voice-activity setting on, or none
        int syncMilliseconds;
        // One entry for each sync the engine asked for, holding the flag it passed. True is
        // expected from the warm-up, while a transcription passes false; an empty list means that
        // no sync was made.
        std::vector<bool> syncs;
        bool detector;
        // The vocabulary line depends on how long the sync took: none is expected for 0 ms, one
        // for 80 ms.
        bool vocabularyLine;
    };
    const std::vector<Case> cases = {
        {"unloaded, shadow evaluation", false, "vadShadowEvalEnabled", 0, {}, true, false},
        {"unloaded, nothing asked", false, nullptr, 0, {}, false, false},
        {"loaded, VAD-aware, quick sync", true, "vadAwareChunkingEnabled", 0, {true}, true, false},
        {"loaded, VAD-only, slow sync", true, "vadOnlyChunkingEnabled", 80, {true}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the voice-activity flag of the case before, which would otherwise still
        // switch the detector on.
        TestEnvironment::resetSettingsAndModelCache();
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        boosting = std::make_shared<FakeBoosting>();
        boosting->syncMilliseconds = c.syncMilliseconds;
        log.clear();
        if (c.vadFlag) defaults().setBool(QString::fromLatin1(c.vadFlag), true);
        auto e = engine();
        if (c.loaded) QCoro::waitFor(e->loadModel());
        QCoro::waitFor(e->prewarmAuxiliaryModels());
        // Compared before the second warm-up further down, which could add another entry.
        EXPECT_EQ(boosting->syncs, c.syncs);
        EXPECT_EQ(bool(e->voiceActivityDetector()), c.detector);
        EXPECT_EQ(script().detectorsMade, c.detector ? 1 : 0);
        EXPECT_EQ(log.messages().filter(QRegularExpression(QStringLiteral(
                                            "^FluidAudioEngine: VAD prewarm completed in \\d+ms$")))
                      .size(),
                  c.detector ? 1 : 0);
        EXPECT_EQ(log.messages().filter(QRegularExpression(QStringLiteral(
                                            "^FluidAudioEngine: CTC vocab prewarm completed in \\d+ms$")))
                      .size(),
                  c.vocabularyLine ? 1 : 0);
        // A second warm-up keeps the detector it has.
        QCoro::waitFor(e->prewarmAuxiliaryModels());
        EXPECT_EQ(script().detectorsMade, c.detector ? 1 : 0);
    }
}

TEST_F(FluidAudioEngineTest, AFailingVoiceActivityWarmUpIsLoggedAndLeavesNoDetector) {
    defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), true);
    script().vadError = QStringLiteral("silero_vad_v5.onnx not found");
    auto e = engine();
    // The failure has to be handled inside the warm-up: if the task passed it on, waitFor would
    // rethrow it and end the test here.
    QCoro::waitFor(e->prewarmAuxiliaryModels());
    EXPECT_FALSE(e->voiceActivityDetector());
    EXPECT_TRUE(log.contains(
        QStringLiteral("FluidAudioEngine: VAD prewarm failed: silero_vad_v5.onnx not found — lazy path will retry")));
}

TEST_F(FluidAudioEngineTest, UnloadingDropsTheDetectorAndTheVocabularyModels) {
    defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), true);
    boosting = std::make_shared<FakeBoosting>();
    auto e = engine();
    QCoro::waitFor(e->loadModel());
    QCoro::waitFor(e->prewarmAuxiliaryModels());
    // Without this check the test could pass with a detector that was never made.
    ASSERT_TRUE(e->voiceActivityDetector());
    QCoro::waitFor(e->unloadModel());
    EXPECT_FALSE(e->voiceActivityDetector());
    EXPECT_EQ(boosting->unloads, 1);
}

// MARK: - Routing

TEST(FluidAudioRouting, TheSinglePassLimitFollowsTheOverride) {
    struct Case {
        double override;
        std::int64_t limit;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    for (const Case c : {Case{0.0, 238400}, Case{-3.0, 238400}, Case{nan, 238400}, Case{20.0, 320000},
                         Case{14.9, 238400}, Case{0.5, 8000}, Case{1e30, most}, Case{infinity, most}}) {
        EXPECT_EQ(FluidAudioEngine::singlePassSampleLimit(c.override), c.limit) << c.override;
    }
}

// Pairs lengths around the limit: exactly at it a recording still goes through in one pass, and
// one sample more sends it to the chunked road. Stored overrides of 0.0 and -1.0 must act like no
// override.
TEST_F(FluidAudioEngineTest, LongerThanTheLimitGoesTheChunkedRoad) {
    struct Case {
        std::optional<double> override;
        std::size_t samples;
        bool chunked;
        const char* segmentText;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 238400, false, nullptr}, {std::nullopt, 238401, true, "~14.9"},
        {20.0, 320000, false, nullptr},         {20.0, 320001, true, "~20.0"},
        {0.0, 238401, true, "~14.9"},           {-1.0, 238401, true, "~14.9"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        // A removed key and a stored 0.0 are different states of the settings, so both are tried,
        // though they lead to the same limit.
        if (c.override)
            defaults().setValue(QStringLiteral("maxSegmentSecondsOverride"), *c.override);
        else
            defaults().removeObject(QStringLiteral("maxSegmentSecondsOverride"));
        // The local pointer keeps the concrete type, so the recorded calls can be read later,
        // while the fixture's pointer is what engine() copies.
        const auto scripted = std::make_shared<ScriptedChunking>();
        chunking = scripted;
        auto e = engine();
        std::vector<float> samples(c.samples, 0.25f);
        samples[0] = 0.5f;
        const QString audio = writeWav(QStringLiteral("route%1.wav").arg(index++), samples, 16000);
        const TranscriptionResult result = QCoro::waitFor(e->transcribe(audio));
        const QString logText = engineLogText();
        if (c.chunked) {
            ASSERT_EQ(scripted->calls.size(), 1u);
            EXPECT_EQ(scripted->calls[0].sampleCount, c.samples);
            // The chunked road reads its segment length itself.
            EXPECT_FALSE(scripted->calls[0].maxSegmentSecondsOverride);
            EXPECT_EQ(result.text, QStringLiteral("chunked text"));
            // Both numbers are rounded to one decimal. With 320001 samples, 320001 / 16000 =
            // 20.00006 is written as 20.0, so the line shows the same length for audio and segment
            // although the limit was exceeded.
            EXPECT_TRUE(logText.contains(QStringLiteral("[E3] Pre-chunking: %1s audio into %2s segments with 2.0s overlap")
                                             .arg(QString::asprintf("%.1f", double(c.samples) / 16000.0),
                                                  QString::fromLatin1(c.segmentText))))
                << qPrintable(logText.right(2000));
            EXPECT_TRUE(logText.contains(QStringLiteral("[E3] Pre-chunked transcription completed [elapsed: ")));
            // The scripted chunking answers by itself, so a recorded call here would mean that the
            // engine had also made a single pass.
            EXPECT_TRUE(script().recordedCalls().empty());
        } else {
            EXPECT_TRUE(scripted->calls.empty());
            EXPECT_EQ(result.text, QStringLiteral("hello world"));
            ASSERT_EQ(script().recordedCalls().size(), 1u);
            EXPECT_EQ(script().recordedCalls()[0].samples.size(), c.samples);
        }
        // Gives the next case an empty call record; the check for exactly one call relies on it.
        // The first case uses the runtime the fixture was created with.
        runtime = std::make_shared<ScriptedParakeetRuntime>();
    }
}

// MARK: - Transcription

TEST_F(FluidAudioEngineTest, ASinglePassReturnsTheRecognizersTextWithTheCallsTimes) {
    const QString audio = writeWav(QStringLiteral("two.wav"), tone(2.0), 16000);
    // The spaces around the text are deliberate: the result and the log lines must carry it
    // untrimmed.
    script().answer = [](const std::vector<float>&, int) { return recognition(QStringLiteral("  hello world "), 0.6f); };
    auto e = engine();
    const TranscriptionResult first = QCoro::waitFor(e->transcribe(audio));
    EXPECT_EQ(first.text, QStringLiteral("  hello world "));
    EXPECT_EQ(first.confidence, 0.6f);
    EXPECT_DOUBLE_EQ(first.audioDuration, 2.0);
    // The call had to load the model itself, so that time is reported. The second call finds it
    // loaded and must report exactly zero.
    EXPECT_GT(first.modelLoadTime, 0.0);
    EXPECT_GT(first.processingTime, 0.0);
    EXPECT_EQ(first.engineType, EngineType::fluidAudio);
    EXPECT_FALSE(first.language);
    const TranscriptionResult second = QCoro::waitFor(e->transcribe(audio));
    EXPECT_EQ(second.modelLoadTime, 0.0);

    const QString logText = engineLogText();
    // The lines come from both calls, and only their presence is checked, not their order. The
    // text has 2 + 11 + 1 = 14 characters with its spaces, and 14 / 2.0 s gives the 7.0 characters
    // per second.
    for (const char* line :
         {">>> FluidAudioEngine.transcribe ENTER", "[E1] Model not loaded, loading...", "[E1] Model loaded [elapsed: ",
          "[E1] Model already loaded, skipping", "[E2] Loading audio samples from: two.wav",
          "[E2] Audio samples loaded (32000 samples, 2.00s audio) [elapsed: ", "[E3] Single-pass transcription (32000 samples, 2.0s)",
          "[E3] Single-pass completed [elapsed: ", "[E3] Output: 14 chars, 7.0 chars/s, confidence: 0.60",
          "[E3] First 80 chars:   hello world ", "[E3] Last 80 chars:   hello world ",
          "<<< FluidAudioEngine.transcribe COMPLETE (text:   hello world ...) [elapsed: "})
        EXPECT_TRUE(logText.contains(QString::fromUtf8(line))) << line << "\n" << qPrintable(logText);
    // One completion line for each of the two calls, with the duration written to six decimals and
    // the spaces kept inside the quotes.
    EXPECT_EQ(log.messages().filter(QRegularExpression(QStringLiteral(
                                        "^FluidAudioEngine: Completed in \\d+\\.\\d{6}s: '  hello world \\.\\.\\.'$")))
                  .size(),
              2);
}

// Two answers come from one setting. The result reports any stored value except "auto" exactly as
// written, while the recognizer gets only a code it accepts: "fr" passes, but "FR", "fr-CA" and
// "ja" arrive as no hint.
TEST_F(FluidAudioEngineTest, TheSelectedLanguageIsTheHintAndTheReportedLanguage) {
    struct Case {
        std::optional<QString> stored;
        std::optional<QString> recognizerHint;
        std::optional<QString> reported;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("auto"), std::nullopt, std::nullopt},
        {QStringLiteral("fr"), QStringLiteral("fr"), QStringLiteral("fr")},
        {QStringLiteral("pt"), QStringLiteral("pt"), QStringLiteral("pt")},
        {QStringLiteral("FR"), std::nullopt, QStringLiteral("FR")},
        {QStringLiteral("fr-CA"), std::nullopt, QStringLiteral("fr-CA")},
        {QStringLiteral("ja"), std::nullopt, QStringLiteral("ja")},
        {QString(), std::nullopt, QString()},
    };
    const QString audio = writeWav(QStringLiteral("one.wav"), tone(1.0), 16000);
    // One engine serves all the cases, which shows that the setting is read for each call and not
    // kept from the first.
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("<none>")).toStdString());
        if (c.stored)
            defaults().setString(languageKey, *c.stored);
        else
            defaults().removeObject(languageKey);
        log.clear();
        const TranscriptionResult result = QCoro::waitFor(e->transcribe(audio));
        // The calls pile up on the shared script, so the latest one belongs to this case.
        EXPECT_EQ(script().recordedCalls().back().language, c.recognizerHint);
        EXPECT_EQ(result.language, c.reported);
        const QStringList hintLines = log.messages().filter(QStringLiteral("Language hint"));
        // The log line follows the reported language and not the recognizer's hint, so it is also
        // written for "ja" and for an empty stored value. Only a missing setting and "auto" leave
        // it out.
        if (c.reported) {
            EXPECT_EQ(hintLines, QStringList{QStringLiteral("FluidAudioEngine: Language hint '%1' set (SDK doesn't "
                                                            "support forcing yet)")
                                                 .arg(*c.reported)});
        } else {
            EXPECT_TRUE(hintLines.isEmpty());
        }
    }
}

// The optional is both input and output. Empty means that the pass starts fresh and returns
// nothing through it; filled means that the pass starts from it and writes the advanced state
// back.
TEST_F(FluidAudioEngineTest, APassCarriesTheCallersDecoderStateOnlyWhenGivenOne) {
    auto e = engine();
    QCoro::waitFor(e->loadModel());
    const std::shared_ptr<ParakeetRecognizer> recognizer = e->recognizer();
    const std::vector<float> samples(1600, 0.1f);

    // Passed twice on purpose: had the first pass filled it, the second would have continued from
    // the first one's last token.
    std::optional<TdtDecoderState> none;
    QCoro::waitFor(e->transcribeSamples(samples, recognizer, none));
    QCoro::waitFor(e->transcribeSamples(samples, recognizer, none));
    EXPECT_FALSE(none);

    std::optional<TdtDecoderState> carried = recognizer->freshDecoderState();
    QCoro::waitFor(e->transcribeSamples(samples, recognizer, carried));
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->lastToken, 3);  // advanced by the third call
    // Each pass without a state started from a fresh one (its last token the blank).
    const std::vector<RecognizerCall> calls = script().recordedCalls();
    EXPECT_EQ(calls[0].lastTokenIn, 99);
    EXPECT_EQ(calls[1].lastTokenIn, 99);
    // The carried state was itself fresh when the third pass began, so this pass also starts from
    // the blank.
    EXPECT_EQ(calls[2].lastTokenIn, 99);

    // A failed pass leaves the state as it was.
    script().answer = [](const std::vector<float>&, int) -> ParakeetRecognition {
        throw ParakeetRuntimeError(QStringLiteral("joint failed"));
    };
    // A copy, because the pass receives `carried` itself and could change it before it fails.
    const TdtDecoderState before = *carried;
    QCoro::Task<ParakeetPassResult> failing = e->transcribeSamples(samples, recognizer, carried);
    EXPECT_EQ(failureOf(std::move(failing)), QStringLiteral("joint failed"));
    EXPECT_EQ(*carried, before);
}

// Contrasts an engine without boosting, which returns the misspelt text as recognized, with one
// whose boosting corrects the same answer.
TEST_F(FluidAudioEngineTest, VocabularyBoostingIsSyncedWithoutLoadingAndRescoresEachPass) {
    const QString audio = writeWav(QStringLiteral("one.wav"), tone(1.0), 16000);
    script().answer = [](const std::vector<float>&, int) { return recognition(QStringLiteral("hello wrold")); };
    {
        auto plain = engine();
        EXPECT_EQ(QCoro::waitFor(plain->transcribe(audio)).text, QStringLiteral("hello wrold"));
        QCoro::waitFor(plain->loadModel());
        std::optional<TdtDecoderState> none;
        // The temporary vector lives until the whole statement ends, which includes waitFor, so
        // the samples outlast the pass that reads them.
        const ParakeetPassResult pass = QCoro::waitFor(plain->transcribeSamples(std::vector<float>{0.1f}, plain->recognizer(), none));
        EXPECT_TRUE(pass.replacements.empty());
    }
    boosting = std::make_shared<FakeBoosting>();
    auto e = engine();
    const TranscriptionResult result = QCoro::waitFor(e->transcribe(audio));
    EXPECT_EQ(result.text, QStringLiteral("hello world"));
    // The flag is false here and true in the auxiliary warm-up: a transcription may use vocabulary
    // models that are ready but must not stop to load them.
    EXPECT_EQ(boosting->syncs, std::vector<bool>{false});
    EXPECT_EQ(boosting->rescorings, 1);
    // The order counts as well: the replacements are logged before the boosting summary, both
    // under the single-pass scope.
    EXPECT_EQ(boosting->loggedScopes, (QStringList{QStringLiteral("replacements:single-pass/raw"),
                                                   QStringLiteral("boosting:single-pass/raw")}));
}

// MARK: - Diagnostics

TEST_F(FluidAudioEngineTest, ASinglePassRecordHasExactlyFiveKeysAndIsTakenOnce) {
    const QString audio = writeWav(QStringLiteral("one.wav"), tone(1.5), 16000);
    script().answer = [](const std::vector<float>&, int) { return recognition(QStringLiteral("hello world"), 0.85f); };
    auto e = engine();
    // Before any transcription there is no record at all, as opposed to an empty one.
    EXPECT_FALSE(QCoro::waitFor(e->takeDiagnostics()));
    QCoro::waitFor(e->transcribe(audio));
    const std::optional<QVariantMap> record = QCoro::waitFor(e->takeDiagnostics());
    ASSERT_TRUE(record);
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical. Comparing the whole
    // list also catches a key too many.
    EXPECT_EQ(record->keys(), (QStringList{QStringLiteral("audioDurationSeconds"), QStringLiteral("chunkingMethod"),
                                          QStringLiteral("finalConfidence"), QStringLiteral("finalText"),
                                          QStringLiteral("processingTimeSeconds")}));
    EXPECT_EQ(record->value(QStringLiteral("audioDurationSeconds")).toDouble(), 1.5);
    EXPECT_EQ(record->value(QStringLiteral("finalText")).toString(), QStringLiteral("hello world"));
    // The float is widened, not rounded: double(0.85f) is about 0.85000002, so comparing with a
    // plain 0.85 would fail.
    EXPECT_EQ(record->value(QStringLiteral("finalConfidence")).toDouble(), double(0.85f));
    EXPECT_EQ(record->value(QStringLiteral("finalConfidence")).typeId(), QMetaType::Double);
    EXPECT_EQ(record->value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("singlePass"));
    EXPECT_GT(record->value(QStringLiteral("processingTimeSeconds")).toDouble(), 0.0);
    // Taking the record removes it, so a caller cannot read the same one twice.
    EXPECT_FALSE(QCoro::waitFor(e->takeDiagnostics()));

    // A failed call publishes nothing, even after an earlier record went untaken.
    QCoro::waitFor(e->transcribe(audio));
    // The record of the successful call before it was left untaken on purpose. It must be gone
    // after the failure, or a caller would mistake it for the failed call's.
    EXPECT_TRUE(errorOf(e->transcribe(QStringLiteral("/nowhere/missing.wav"))));
    EXPECT_FALSE(QCoro::waitFor(e->takeDiagnostics()));
}

// The value comes first and the key second. A repeated key overwrites, and nullopt erases the
// entry instead of storing an empty value.
TEST_F(FluidAudioEngineTest, SettingADiagnosticToNothingRemovesIt) {
    auto e = engine();
    e->setDiagnostic(QVariant(1), QStringLiteral("a"));
    e->setDiagnostic(QVariant(2), QStringLiteral("a"));
    EXPECT_EQ(e->diagnosticsScratch().value(QStringLiteral("a")).toInt(), 2);
    e->setDiagnostic(std::nullopt, QStringLiteral("a"));
    EXPECT_FALSE(e->diagnosticsScratch().contains(QStringLiteral("a")));
}

TEST_F(FluidAudioEngineTest, AChunkedCallKeepsTheChunkedRoadsKeys) {
    const auto scripted = std::make_shared<ScriptedChunking>();
    chunking = scripted;
    // 16.0 s is 256000 samples, above the 238400 allowed for one pass, so this goes the chunked
    // road without an override.
    const QString audio = writeWav(QStringLiteral("long.wav"), tone(16.0), 16000);
    auto e = engine();
    QCoro::waitFor(e->transcribe(audio));
    const std::optional<QVariantMap> record = QCoro::waitFor(e->takeDiagnostics());
    ASSERT_TRUE(record);
    // The engine must not put its single-pass method name over the one recorded for the chunked
    // road.
    EXPECT_EQ(record->value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
    EXPECT_TRUE(record->contains(QStringLiteral("overlapSeconds")));
    EXPECT_TRUE(record->contains(QStringLiteral("chunks")));
    EXPECT_EQ(record->value(QStringLiteral("finalText")).toString(), QStringLiteral("chunked text"));
}

// MARK: - Failures

TEST_F(FluidAudioEngineTest, FailuresReachTheCallerAsTheirTranscriptionErrors) {
    const QString audio = writeWav(QStringLiteral("one.wav"), tone(1.0), 16000);
    const QString longAudio = writeWav(QStringLiteral("long.wav"), tone(16.0), 16000);
    // A file with no samples can be opened, so it must give a different error from a missing one.
    const QString empty = writeWav(QStringLiteral("empty.wav"), {}, 16000);
    const QString missing = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("missing.wav"));
    struct Case {
        const char* name;
        std::function<void(FluidAudioEngineTest&)> arrange;
        QString file;
        TranscriptionError error;
        // An empty line means that the log is not checked for that case, not that nothing was
        // logged.
        QString engineLine;
        QString systemLine;
    };
    const std::vector<Case> cases = {
        {"the pass throws",
         [](FluidAudioEngineTest& t) {
             t.script().answer = [](const std::vector<float>&, int) -> ParakeetRecognition {
                 throw ParakeetRuntimeError(QStringLiteral("decoder broke"));
             };
         },
         audio, TranscriptionError::transcriptionFailed(QStringLiteral("decoder broke")),
         QStringLiteral("<<< FluidAudioEngine.transcribe ERROR: decoder broke"),
         QStringLiteral("FluidAudioEngine: Transcription failed: decoder broke")},
        {"the chunked road throws",
         [](FluidAudioEngineTest& t) {
             // Put into the fixture before engine() copies the pointer, so the engine made for
             // this case gets the failing one.
             auto scripted = std::make_shared<ScriptedChunking>();
             scripted->error = QStringLiteral("segment 2 failed");
             t.chunking = scripted;
         },
         longAudio, TranscriptionError::transcriptionFailed(QStringLiteral("segment 2 failed")),
         QStringLiteral("<<< FluidAudioEngine.transcribe ERROR: segment 2 failed"),
         QStringLiteral("FluidAudioEngine: Transcription failed: segment 2 failed")},
        {"the load throws", [](FluidAudioEngineTest& t) { t.memory = 1ULL << 30; }, audio,
         TranscriptionError::insufficientRAM(4294967296ULL, 1ULL << 30), QString(), QString()},
        {"a missing file", [](FluidAudioEngineTest&) {}, missing, TranscriptionError::audioConversionFailed(), QString(),
         QStringLiteral("FluidAudioEngine: Failed to open audio file: ") + missing},
        {"a file without frames", [](FluidAudioEngineTest&) {}, empty, TranscriptionError::emptyAudio(), QString(),
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before arranged: its script, its chunking and its lowered memory.
        // Without this a failure would leak into the following cases.
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        chunking.reset();
        memory = 16ULL << 30;
        log.clear();
        c.arrange(*this);
        auto e = engine();
        const std::optional<TranscriptionError> error = errorOf(e->transcribe(c.file));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.error);
        if (!c.engineLine.isEmpty()) {
            EXPECT_TRUE(engineLogText().contains(c.engineLine));
        }
        if (!c.systemLine.isEmpty()) {
            EXPECT_TRUE(log.contains(c.systemLine));
        }
        // Holds for every failure in the table: a failed call leaves no record to take.
        EXPECT_FALSE(QCoro::waitFor(e->takeDiagnostics()));
    }
    EXPECT_EQ(TranscriptionError::transcriptionFailed(QStringLiteral("decoder broke")).errorDescription(),
              QStringLiteral("Transcription failed: decoder broke"));
}

// MARK: - Reading audio files

TEST_F(FluidAudioEngineTest, ABufferLouderThanTheThresholdIsScaledToAPeakOfOne) {
    struct Case {
        float peak;
        bool scaled;
    };
    const SystemLogger logger(QStringLiteral("FluidAudioEngine"));
    for (const Case c : {Case{0.0001f, false}, Case{0.00005f, false}, Case{0.00011f, true}, Case{0.5f, true}}) {
        SCOPED_TRACE(c.peak);
        // The largest value is negative, so the peak has to be taken from magnitudes. With 0.5 the
        // samples are 0, 0.25, -0.5, 0.125 and become 0, 0.5, -1, 0.25.
        std::vector<float> samples = {0.0f, c.peak / 2, -c.peak, c.peak / 4};
        const QString path = writeWav(QStringLiteral("peak.wav"), samples, 16000, 1, true);
        const FluidAudioEngine::AudioSamples audio = FluidAudioEngine::readAudioFile(path, logger);
        ASSERT_EQ(audio.samples.size(), 4u);
        if (c.scaled) {
            EXPECT_FLOAT_EQ(audio.samples[2], -1.0f);
            EXPECT_FLOAT_EQ(audio.samples[1], 0.5f);
        } else {
            // Compared exactly, so the file has to carry the values unrounded. The smallest,
            // 0.00005 / 4 = 0.0000125, is below a 16-bit step of about 0.00003 and would be lost
            // in such a file.
            EXPECT_EQ(audio.samples, samples);
        }
    }
}

TEST_F(FluidAudioEngineTest, AStereoFileGivesItsFirstChannel) {
    // The channels differ in both pitch and level, so a mix, the wrong channel or samples left
    // interleaved would all show.
    const std::vector<float> left = tone(0.5, 0.5f, 440.0);
    const std::vector<float> right = tone(0.5, 0.9f, 1000.0);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    const QString path = writeWav(QStringLiteral("stereo.wav"), interleaved, 16000, 2, true);
    const FluidAudioEngine::AudioSamples audio =
        FluidAudioEngine::readAudioFile(path, SystemLogger(QStringLiteral("FluidAudioEngine")));
    // One sample per frame. Interleaved data taken as one channel would give twice as many.
    ASSERT_EQ(audio.samples.size(), left.size());
    EXPECT_DOUBLE_EQ(audio.duration, 0.5);
    // Scaling must use the peak of the first channel alone. Measured over both, the 0.9 on the
    // right would leave the left at about 0.5 / 0.9 = 0.56 instead of one.
    float peak = 0.0f;
    for (const float x : left) peak = std::max(peak, std::fabs(x));
    for (std::size_t i = 0; i < left.size(); i += 97) EXPECT_NEAR(audio.samples[i], left[i] / peak, 1e-6) << i;
}

// The number of sign changes per second: twice the frequency of a pure tone.
double crossingsPerSecond(const std::vector<float>& samples, int rate) {
    int crossings = 0;
    // Zero counts as not negative, so a wave that touches zero on its way through is counted once.
    // The result is meaningful only for a non-empty buffer, since the count is divided by its
    // size.
    for (std::size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
    return double(crossings) * rate / double(samples.size());
}

// Covers rates above and below 16 kHz. Samples at 44100 Hz passed on unconverted would number
// 88200 instead of 32000, and the tone would show about 880 * 16000 / 44100 = 319 crossings per
// second instead of 880.
TEST_F(FluidAudioEngineTest, OtherSampleRatesAreConvertedTo16kHzAndNeverTakenAsIs) {
    for (const int rate : {44100, 48000, 8000, 22050}) {
        SCOPED_TRACE(rate);
        const QString path =
            writeWav(QStringLiteral("rate%1.wav").arg(rate), tone(2.0, 0.5f, 440.0, rate), rate, 1);
        const FluidAudioEngine::AudioSamples audio =
            FluidAudioEngine::readAudioFile(path, SystemLogger(QStringLiteral("FluidAudioEngine")));
        // The duration must match exactly, while the converted sample count is allowed to be off
        // by up to two.
        EXPECT_DOUBLE_EQ(audio.duration, 2.0);
        EXPECT_NEAR(double(audio.samples.size()), 32000.0, 2.0);
        // Still a 440 Hz tone once heard at 16 kHz.
        EXPECT_NEAR(crossingsPerSecond(audio.samples, 16000), 880.0, 4.0);
    }
    // Through the engine: the recogniser gets 16 kHz samples.
    const QString path = writeWav(QStringLiteral("cd.wav"), tone(1.0, 0.5f, 440.0, 44100), 44100, 1);
    // The checks above call the reader directly; this part shows that transcribe() sends its input
    // through the same conversion.
    auto e = engine();
    const TranscriptionResult result = QCoro::waitFor(e->transcribe(path));
    EXPECT_DOUBLE_EQ(result.audioDuration, 1.0);
    EXPECT_NEAR(double(script().recordedCalls().back().samples.size()), 16000.0, 2.0);
    // Only the source count is fixed in the text. The converted count is left out because it may
    // vary by a sample or two.
    EXPECT_TRUE(engineLogText().contains(QStringLiteral("[E2] Converted 44100 Hz audio to 16000 Hz (44100 -> ")));
}

// The report needs more than 15 s; exactly 15.0 writes nothing. Windows are 5 s long and the last
// may be shorter: 17 s gives 0-5, 5-10, 10-15 and 15-17, so four. Boundaries are listed every 15 s
// from zero.
TEST_F(FluidAudioEngineTest, RecordingsLongerThan15SecondsGetALevelReport) {
    struct Case {
        double seconds;
        QString header;
        int windows;
        QString lastWindow;
    };
    const std::vector<Case> cases = {
        {15.0, QString(), 0, QString()},
        {17.0, QStringLiteral("[AUDIO-LEVELS] 17.0s audio, chunk boundaries at: 0.0s, 15.0s"), 4,
         QStringLiteral("[AUDIO-LEVELS]  15.0- 17.0s: ")},
        {40.0, QStringLiteral("[AUDIO-LEVELS] 40.0s audio, chunk boundaries at: 0.0s, 15.0s, 30.0s"), 8,
         QStringLiteral("[AUDIO-LEVELS]  35.0- 40.0s: ")},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        std::vector<float> samples = tone(c.seconds, 0.5f);
        // The second window is digital silence.
        std::fill(samples.begin() + 80000, samples.begin() + 160000, 0.0f);
        const QString path = writeWav(QStringLiteral("levels%1.wav").arg(index++), samples, 16000);
        // The log text grows over the cases, so its length before the read is used to cut out what
        // this read added.
        const QString before = engineLogText();
        FluidAudioEngine::readAudioFile(path, SystemLogger(QStringLiteral("FluidAudioEngine")));
        const QString written = engineLogText().mid(before.size());
        const QStringList lines = written.split(QLatin1Char('\n')).filter(QStringLiteral("[AUDIO-LEVELS]"));
        if (c.windows == 0) {
            EXPECT_TRUE(lines.isEmpty()) << qPrintable(written);
            continue;
        }
        // One header and one line for each window.
        ASSERT_EQ(lines.size(), c.windows + 1) << qPrintable(written);
        EXPECT_TRUE(lines[0].endsWith(c.header)) << qPrintable(lines[0]);
        // The levels are measured before scaling: a sine of amplitude 0.5 has a peak of 20 *
        // log10(0.5) = -6.0 dB and an RMS of 0.354, or -9.0 dB. After scaling to one they would
        // read 0.0 and -3.0.
        EXPECT_TRUE(lines[1].contains(QStringLiteral("[AUDIO-LEVELS]   0.0-  5.0s: RMS=  -9.0dB peak=  -6.0dB")))
            << qPrintable(lines[1]);
        EXPECT_FALSE(lines[1].contains(QStringLiteral("SILENT")));
        // The logarithm of zero has no finite value, so digital silence is reported at a floor of
        // -100.0 dB.
        EXPECT_TRUE(lines[2].endsWith(
            QStringLiteral("[AUDIO-LEVELS]   5.0- 10.0s: RMS=-100.0dB peak=-100.0dB \u26A0\uFE0F SILENT")))
            << qPrintable(lines[2]);
        EXPECT_TRUE(lines.last().contains(c.lastWindow)) << qPrintable(lines.last());
    }
}

TEST_F(FluidAudioEngineTest, MissingAndEmptyFilesAreRefused) {
    const SystemLogger logger(QStringLiteral("FluidAudioEngine"));
    const QString missing = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("gone.wav"));
    const QString notAudio = QDir(TestEnvironment::tempRoot()).filePath(QStringLiteral("text.wav"));
    // The name ends in .wav but the content is plain text, so the refusal has to come from reading
    // the content.
    ASSERT_TRUE(writeFileBytes(notAudio, "just some text"));
    struct Case {
        QString path;
        TranscriptionError error;
    };
    for (const Case& c : {Case{missing, TranscriptionError::audioConversionFailed()},
                          Case{notAudio, TranscriptionError::audioConversionFailed()},
                          Case{writeWav(QStringLiteral("empty.wav"), {}, 16000), TranscriptionError::emptyAudio()}}) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            FluidAudioEngine::readAudioFile(c.path, logger);
            // Reached only if the read returned, which must not happen for these files; without it
            // a missing exception would pass unnoticed.
            ADD_FAILURE() << "read";
        } catch (const TranscriptionErrorException& e) {
            EXPECT_EQ(e.error(), c.error);
        }
    }
    EXPECT_TRUE(log.contains(QStringLiteral("FluidAudioEngine: Failed to open audio file: ") + missing));
}

// MARK: - Replay folders

TEST(FluidAudioReplay, WavFilesAreListedByNameInStringOrder) {
    QTemporaryDir folder;
    for (const char* name : {"b.wav", "A.WAV", "notes.txt", "c.wave", "a.Wav", ".wav"})
        ASSERT_TRUE(writeFileBytes(folder.filePath(QString::fromLatin1(name)), "RIFF"));
    // The file inside the subfolder must not appear, since only the folder itself is searched.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(writeFileBytes(folder.filePath(QStringLiteral("sub/z.wav")), "RIFF"));
    EXPECT_EQ(FluidAudioEngine::wavFiles(folder.path()),
              (QStringList{folder.filePath(QStringLiteral("A.WAV")), folder.filePath(QStringLiteral("a.Wav")),
                           folder.filePath(QStringLiteral("b.wav"))}));
    QTemporaryDir emptyFolder;
    // An empty folder and a missing one both give an empty list, so a caller needs no separate
    // handling for a path that does not exist.
    EXPECT_TRUE(FluidAudioEngine::wavFiles(emptyFolder.path()).isEmpty());
    EXPECT_TRUE(FluidAudioEngine::wavFiles(folder.filePath(QStringLiteral("missing"))).isEmpty());
}

}  // namespace
