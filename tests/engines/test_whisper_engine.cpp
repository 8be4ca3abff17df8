// The Whisper engine over a scripted runtime: which model folder it loads,
// the decoding options it passes, the relaxed second pass, the confidence,
// and how failures become TranscriptionError values. Then the engine over
// the real runtime with a missing model: it downloads the variant from a
// model hub on 127.0.0.1 serving a generated model folder and loads it.

#include "engines/whisper_kit_engine.h"

#include "base/debug_logger.h"
#include "base/murmela_cache_manager.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_speech_runtime.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "support/whisper_fixture.h"
#include "support/transcription_failures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include <qcoro/qcorotask.h>

using namespace whispertest;

namespace {

// Runs the task to its end with QCoro::waitFor and gives the error that caught() took from it, or
// nullopt if it succeeded. The task's own result is dropped, so tests that need the
// TranscriptionResult wait on the call directly instead.
template <typename Task>
std::optional<TranscriptionError> errorOf(Task task) {
    return QCoro::waitFor(caught(std::move(task)));
}

// The engine and the test hold the same scripted runtime. The test queues answers or failures on
// it before a call and afterwards reads from it what the engine asked for: the configurations, the
// decodes, the encoded prompts and the unloads.
class WhisperEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come first: it clears the settings and the model cache, so it would
        // undo the hub address and the model folder that are put in place below.
        TestEnvironment::resetSettingsAndModelCache();
        runtime = std::make_shared<ScriptedWhisperRuntime>();
        // Only a path at this point. Each test writes a recording of the length it needs there,
        // because the length decides between refusal, retry and chunking.
        audio = TestEnvironment::tempRoot() + QStringLiteral("/recording.wav");
        // Downloads go to a hub on 127.0.0.1 that has nothing.
        ASSERT_TRUE(hub.listening());
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        // The default variant is on disk, so the scripted runtime loads it.
        ASSERT_TRUE(makeModelFolder(repositoryDirectory() + QStringLiteral("/openai_whisper-base"), Folder::complete));
    }

    // Gives a new engine with no model loaded, over the runtime shared by the whole test. The
    // runtime's counts therefore add up across the engines of one test and do not start again with
    // each of them.
    std::unique_ptr<WhisperKitEngine> engine(const QString& variant = QStringLiteral("base")) {
        return std::make_unique<WhisperKitEngine>(variant, runtime);
    }

    hubtest::HubServer hub;
    std::shared_ptr<ScriptedWhisperRuntime> runtime;
    QString audio;
    SystemLogCapture log;
};

// MARK: - Model folder

struct LookupCase {
    // Also becomes the suffix of the generated test's name, so it may hold only characters that
    // GoogleTest accepts there, and must be unique in its list.
    const char* name;
    // Given to the engine, and also used as the key under which the recorded path is stored.
    const char* variant;
    // Folders to make below the repository folder (or, with a leading "/",
    // below the Whisper folder itself), each with what it holds.
    std::vector<std::pair<const char*, Folder>> folders;
    const char* recorded;  // a path below the Whisper folder recorded for the variant, or null
    const char* expected;  // the folder loaded, below the Whisper folder; null: downloaded instead
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures in
// place of the raw bytes of the struct. It must stay in the same namespace as the type.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class WhisperEngineLookupTest : public WhisperEngineTest, public ::testing::WithParamInterface<LookupCase> {};

// Each case builds the folders on disk, records a path if it has one, and loads the variant. The
// test then takes one of two ways: without an expected folder the load must fail in the download
// and never reach the runtime, otherwise the runtime must receive exactly one configuration naming
// that folder.
TEST_P(WhisperEngineLookupTest, LoadsTheVariantsOwnCompleteFolderOrDownloadsIt) {
    const LookupCase& c = GetParam();
    // SetUp left a complete openai_whisper-base here. If it stayed, the cases that expect "base"
    // to be missing, such as nothingOnDisk, would find it and load it.
    ASSERT_TRUE(QDir(repositoryDirectory()).removeRecursively());
    const QString repository = QStringLiteral("models/onnx/");
    for (const auto& [folder, kind] : c.folders) {
        const QString name = QString::fromLatin1(folder);
        // For example "openai_whisper-small" becomes models/onnx/openai_whisper-small below the
        // Whisper folder, while "/elsewhere/openai_whisper-medium" keeps its slash and lands in
        // elsewhere/ directly below it.
        const QString path = name.startsWith(QLatin1Char('/')) ? whisperFolder() + name
                                                               : whisperFolder() + QLatin1Char('/') + repository + name;
        ASSERT_TRUE(makeModelFolder(path, kind));
    }
    // The record maps the variant to an absolute path. The path need not exist: one case records
    // gone/openai_whisper-medium without making it, to see the lookup fall back to the folders
    // really there.
    if (c.recorded) {
        UserDefaults::standard().setValue(
            WhisperModelManager::modelPathsKey,
            QVariantMap{{QString::fromLatin1(c.variant), whisperFolder() + QLatin1Char('/') + QLatin1String(c.recorded)}});
    }

    auto e = engine(QString::fromLatin1(c.variant));
    if (!c.expected) {
        // No usable folder: the variant is downloaded, and the hub has
        // nothing, so the load fails with the download's reason.
        const std::optional<TranscriptionError> error = errorOf(e->loadModel());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), TranscriptionError::Kind::modelLoadFailed);
        EXPECT_FALSE(error->reason().isEmpty());
        EXPECT_FALSE(e->isModelLoaded());
        // The failure came before the runtime was asked for anything, so an incomplete or foreign
        // folder was not handed to it by mistake.
        EXPECT_TRUE(runtime->configurations().isEmpty());
        EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: No local model found, downloading to ") + whisperFolder()));
        EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: ") + error->logDescription()));
        // Only a known variant has a published export to look up, so the dereference below stays
        // inside this branch. The hub must have been asked for that repository at least once; how
        // many times is left open.
        const std::optional<WhisperModelVariant> variant = whisperModelVariantFromRawValue(QString::fromLatin1(c.variant));
        if (variant) {
            EXPECT_GE(hub.countRequests(QStringLiteral("/api/models/") +
                                        WhisperModelManager::publishedExport(QString::fromLatin1(c.variant))->repository),
                      1);
        } else {
            // A name that is no known variant fails with this fixed reason, which names the
            // variant and not the hub.
            EXPECT_EQ(error->reason(), QStringLiteral("\"%1\" is no Whisper model that can be downloaded").arg(c.variant));
        }
        return;
    }
    QCoro::waitFor(e->loadModel());
    ASSERT_TRUE(e->isModelLoaded());

    const QList<WhisperConfiguration> configurations = runtime->configurations();
    ASSERT_EQ(configurations.size(), 1);
    // The whole configuration is compared, so a field the engine sets beyond those listed here
    // fails the test too. The model name stays at its default, because the folder alone says what
    // to load.
    WhisperConfiguration expected;
    expected.modelFolder = whisperFolder() + QLatin1Char('/') + QLatin1String(c.expected);
    // The folder is already on disk at this point, so the runtime must not be told to fetch
    // anything itself.
    expected.download = false;
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Loading from local cache: ") + *expected.modelFolder));
    expected.verbose = true;
    expected.logLevel = WhisperConfiguration::LogLevel::debug;
    expected.prewarm = true;
    expected.load = true;
    expected.useBackgroundDownloadSession = false;
    EXPECT_EQ(configurations[0], expected)
        << "folder " << configurations[0].modelFolder.value_or(QStringLiteral("-")).toStdString() << " model "
        << configurations[0].model.value_or(QStringLiteral("-")).toStdString();
}

// The cases fix how a folder name matches a variant. A size label after the name is accepted, so
// "large-v3" loads openai_whisper-large-v3_947MB, but the ".en" and "distil-" folders count as
// other models. A folder lacking its marker or vocabulary, with an empty decoder, or from another
// repository is passed over, and a recorded folder that is complete goes before the listing.
INSTANTIATE_TEST_SUITE_P(
    Folders, WhisperEngineLookupTest,
    ::testing::Values(
        LookupCase{"nothingOnDisk", "base", {}, nullptr, nullptr},
        LookupCase{"exactFolder", "small", {{"openai_whisper-small", Folder::complete}}, nullptr,
                   "models/onnx/openai_whisper-small"},
        LookupCase{"distilledFolderIsNotLargeV3", "large-v3", {{"distil-whisper_distil-large-v3", Folder::complete}},
                   nullptr, nullptr},
        LookupCase{"englishOnlyFolderIsNotBase", "base", {{"openai_whisper-base.en", Folder::complete}}, nullptr, nullptr},
        LookupCase{"exactFolderBesideTheEnglishOne", "base",
                   {{"openai_whisper-base.en", Folder::complete}, {"openai_whisper-base", Folder::complete}}, nullptr,
                   "models/onnx/openai_whisper-base"},
        LookupCase{"sizeLabelledBuild", "large-v3", {{"openai_whisper-large-v3_947MB", Folder::complete}}, nullptr,
                   "models/onnx/openai_whisper-large-v3_947MB"},
        LookupCase{"distilledVariant", "distil-large-v3",
                   {{"openai_whisper-large-v3", Folder::complete}, {"distil-whisper_distil-large-v3", Folder::complete}},
                   nullptr, "models/onnx/distil-whisper_distil-large-v3"},
        LookupCase{"unfinishedDownloadIsSkipped", "tiny", {{"openai_whisper-tiny", Folder::withoutMarker}}, nullptr, nullptr},
        LookupCase{"emptyWeightsAreSkipped", "tiny", {{"openai_whisper-tiny", Folder::emptyDecoder}}, nullptr, nullptr},
        LookupCase{"folderWithoutVocabularyIsSkipped", "tiny", {{"openai_whisper-tiny", Folder::withoutVocabulary}}, nullptr,
                   nullptr},
        LookupCase{"downloadOfAnotherRepositoryIsSkipped", "small", {{"openai_whisper-small", Folder::otherRepository}},
                   nullptr, nullptr},
        LookupCase{"unknownVariantFindsNothing", "large-v3-turbo", {{"openai_whisper-large-v3-turbo", Folder::complete}},
                   nullptr, nullptr},
        LookupCase{"recordedFolderWins", "medium",
                   {{"openai_whisper-medium", Folder::complete}, {"/elsewhere/openai_whisper-medium", Folder::complete}},
                   "elsewhere/openai_whisper-medium", "elsewhere/openai_whisper-medium"},
        LookupCase{"deletedRecordedFolderFallsBackToTheListing", "medium", {{"openai_whisper-medium", Folder::complete}},
                   "gone/openai_whisper-medium", "models/onnx/openai_whisper-medium"},
        LookupCase{"folderInTheWhisperFolderItself", "small", {{"/openai_whisper-small", Folder::complete}}, nullptr,
                   "openai_whisper-small"}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - Load and unload

TEST_F(WhisperEngineTest, LoadsOnceKeepsItsNameAndUnloads) {
    // The display name and the engine type do not depend on the variant. These engines never load,
    // so they add nothing to the configuration count checked below.
    for (const char* variant : {"tiny", "large-v3", "distil-large-v3"}) {
        WhisperKitEngine e(QString::fromLatin1(variant), runtime);
        EXPECT_EQ(e.displayName(), QStringLiteral("Whisper (Distil)"));
        EXPECT_EQ(e.engineType(), EngineType::whisperKit);
    }
    auto e = engine();
    EXPECT_FALSE(e->isModelLoaded());
    QCoro::waitFor(e->loadModel());
    // The second load must return early. Were it to reach the runtime, two configurations would be
    // recorded instead of one.
    QCoro::waitFor(e->loadModel());
    EXPECT_TRUE(e->isModelLoaded());
    EXPECT_EQ(runtime->configurations().size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Model already loaded")));
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Model loaded successfully")));

    QCoro::waitFor(e->unloadModel());
    EXPECT_FALSE(e->isModelLoaded());
    EXPECT_EQ(runtime->unloads(), 1);
    // Unloading gives the model up, so this load has to create it again, which brings the count to
    // 2.
    QCoro::waitFor(e->loadModel());
    EXPECT_EQ(runtime->configurations().size(), 2);

    EXPECT_EQ(QCoro::waitFor(e->takeDiagnostics()), std::nullopt);

    // A fresh engine unloads harmlessly.
    log.clear();
    // The log was cleared just before, so the "Model unloaded" line found below can only come from
    // this engine and not from the earlier unload.
    auto fresh = engine();
    QCoro::waitFor(fresh->unloadModel());
    EXPECT_FALSE(fresh->isModelLoaded());
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Model unloaded")));
    // Still 1 from the first engine: an engine that holds no model logs the unload but has nothing
    // to pass on to the runtime.
    EXPECT_EQ(runtime->unloads(), 1);
}

TEST_F(WhisperEngineTest, LoadFailuresBecomeModelLoadFailedAndTheNextCallTriesAgain) {
    // The scripted failure is used up by one create, so each failing load in this test needs its
    // own. The runtime's message must arrive as the reason, word for word.
    runtime->failNextCreate(WhisperRuntimeError(QStringLiteral("Could not open onnx/encoder_model.onnx")));
    auto e = engine();
    EXPECT_EQ(errorOf(e->loadModel()),
              TranscriptionError::modelLoadFailed(QStringLiteral("Could not open onnx/encoder_model.onnx")));
    EXPECT_FALSE(e->isModelLoaded());
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Failed to load model: Could not open onnx/encoder_model.onnx")));

    // The failed load passes through transcribe() unchanged, then a later call loads.
    runtime->failNextCreate(WhisperRuntimeError(QStringLiteral("no such variant")));
    writeWav(audio, 2.0);
    // transcribe() loads the model when none is there. A failure of that load keeps its kind
    // modelLoadFailed and is not wrapped again as transcriptionFailed.
    EXPECT_EQ(errorOf(e->transcribe(audio)), TranscriptionError::modelLoadFailed(QStringLiteral("no such variant")));
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("hello"))});
    const TranscriptionResult done = QCoro::waitFor(e->transcribe(audio));
    EXPECT_EQ(done.text, QStringLiteral("hello"));
    // Failed attempts count as well: the direct load, the load inside the first transcribe() and
    // the one that worked make 3.
    EXPECT_EQ(runtime->configurations().size(), 3);
}

TEST_F(WhisperEngineTest, WithoutARuntimeTheEngineIsNotAvailable) {
    // The base model is on disk from SetUp, so the null runtime is the only cause left for the
    // failure. Loading and transcribing must both report it with the same error.
    WhisperKitEngine e(QStringLiteral("base"), nullptr);
    const TranscriptionError expected =
        TranscriptionError::engineNotAvailable(EngineType::whisperKit, WhisperRuntime::missingReason());
    EXPECT_EQ(errorOf(e.loadModel()), expected);
    writeWav(audio, 2.0);
    EXPECT_EQ(errorOf(e.transcribe(audio)), expected);
    EXPECT_FALSE(e.isModelLoaded());
    // Compared with the literal sentence, since the other expectations would follow along if the
    // reason text changed.
    EXPECT_EQ(expected.errorDescription(),
              QStringLiteral("Whisper not available: Requires a Whisper speech runtime, which is not part of this build"));
}

// MARK: - Decoding options

struct OptionsCase {
    const char* name;
    const char* language;  // stored "selectedTranscriptionLanguage", null: absent
    const char* context;   // stored "transcriptionContext", null: absent
    // Whether the runtime offers a tokenizer. Without one the context cannot be turned into
    // tokens, so it is left out and the transcription still runs.
    bool tokenizer;
    double seconds;
    // None means that no language is passed and the runtime detects it.
    std::optional<QString> expectedLanguage;
    std::optional<QString> expectedPrompt;  // the text encoded as the prompt; none: no prompt tokens
    // Whether the audio is to be cut into pieces, which is expected only above 30 seconds.
    bool chunked;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class WhisperEngineOptionsTest : public WhisperEngineTest, public ::testing::WithParamInterface<OptionsCase> {};

// Stores the settings, transcribes once and compares the options of the single decode as a whole.
// The engine is not loaded beforehand, so transcribe() loads the model on the way.
TEST_P(WhisperEngineOptionsTest, TheSettingsOfTheMomentReachTheRuntime) {
    const OptionsCase& c = GetParam();
    // A null leaves the key absent, which differs from storing an empty string. The
    // emptyContextGivesNoPrompt case needs that difference to show that both end without a prompt.
    if (c.language) UserDefaults::standard().setString(WhisperKitEngine::languageKey, QString::fromUtf8(c.language));
    if (c.context) UserDefaults::standard().setString(WhisperKitEngine::contextKey, QString::fromUtf8(c.context));
    runtime->setHasTokenizer(c.tokenizer);
    writeWav(audio, c.seconds);
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("bonjour"), QStringLiteral("fr"))});

    auto e = engine();
    const TranscriptionResult done = QCoro::waitFor(e->transcribe(audio));
    EXPECT_EQ(done.text, QStringLiteral("bonjour"));
    EXPECT_EQ(done.language, QStringLiteral("fr"));
    // A WAV file holds whole samples, so the measured length may miss the requested one by a
    // fraction of a sample; hence the tolerance.
    EXPECT_NEAR(done.audioDuration, c.seconds, 1e-4);

    const QList<DecodeCall> decodes = runtime->decodes();
    ASSERT_EQ(decodes.size(), 1);
    EXPECT_EQ(decodes[0].path, audio);

    WhisperDecodingOptions expected = expectedFirstPassOptions(c.expectedLanguage, c.chunked);
    // The scripted tokenizer is expected to give one token per UTF-16 unit, so the context "  \n"
    // becomes the tokens 32, 32, 10. Real token numbers play no part here.
    if (c.expectedPrompt) {
        QList<int> tokens;
        for (const QChar ch : *c.expectedPrompt) tokens.append(ch.unicode());
        expected.promptTokens = tokens;
    }
    EXPECT_EQ(decodes[0].options, expected);
    // The context must be encoded exactly once and unchanged. In the cases without a prompt the
    // tokenizer must not be called at all.
    EXPECT_EQ(runtime->encoded(), c.expectedPrompt ? QStringList{*c.expectedPrompt} : QStringList{});
}

// The edges matter most here. "auto" behaves like an absent language, a context of white space is
// not trimmed away while an empty one gives no prompt, and 30.0 seconds is still one piece where
// 30.01 is chunked.
INSTANTIATE_TEST_SUITE_P(
    Settings, WhisperEngineOptionsTest,
    ::testing::Values(
        OptionsCase{"noLanguageDetects", nullptr, nullptr, true, 3.0, std::nullopt, std::nullopt, false},
        OptionsCase{"autoDetects", "auto", nullptr, true, 3.0, std::nullopt, std::nullopt, false},
        OptionsCase{"frenchIsForced", "fr", nullptr, true, 3.0, QStringLiteral("fr"), std::nullopt, false},
        OptionsCase{"contextIsThePrompt", "en", "Murmela, Corvane", true, 3.0, QStringLiteral("en"),
                    QStringLiteral("Murmela, Corvane"), false},
        OptionsCase{"whiteSpaceContextIsStillAPrompt", nullptr, "  \n", true, 3.0, std::nullopt, QStringLiteral("  \n"),
                    false},
        OptionsCase{"emptyContextGivesNoPrompt", nullptr, "", true, 3.0, std::nullopt, std::nullopt, false},
        OptionsCase{"noTokenizerGivesNoPrompt", nullptr, "names", false, 3.0, std::nullopt, std::nullopt, false},
        OptionsCase{"thirtySecondsAreOnePiece", nullptr, nullptr, true, 30.0, std::nullopt, std::nullopt, false},
        OptionsCase{"longerIsChunkedAtPauses", nullptr, nullptr, true, 30.01, std::nullopt, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WhisperEngineTest, SettingsAreReadAtEveryTranscription) {
    writeWav(audio, 2.0);
    auto e = engine();
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("one"))});
    QCoro::waitFor(e->transcribe(audio));
    // The setting changes between two calls on one loaded engine, so an engine that kept the
    // language from its construction or its first call would still detect on the second decode.
    UserDefaults::standard().setString(WhisperKitEngine::languageKey, QStringLiteral("de"));
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("zwei"), QStringLiteral("de"))});
    QCoro::waitFor(e->transcribe(audio));
    const QList<DecodeCall> decodes = runtime->decodes();
    ASSERT_EQ(decodes.size(), 2);
    EXPECT_EQ(decodes[0].options.language, std::nullopt);
    EXPECT_EQ(decodes[1].options.language, QStringLiteral("de"));
    // Naming a language must also switch detection off.
    EXPECT_FALSE(decodes[1].options.detectLanguage);
}

TEST_F(WhisperEngineTest, ALanguageForcedInTheCallWinsOverTheSettingAndLeavesItAlone) {
    struct Case {
        const char* name;
        const char* stored;  // null: absent
        std::optional<QString> forced;
        // The language the decode must carry; none means it is detected.
        std::optional<QString> expected;
    };
    // The order is call, then setting. "auto" in the call counts as a choice too: with "en" stored
    // it still gives no language, whereas an absent forced language lets the stored "de" through.
    const std::vector<Case> cases = {
        {"forced over a stored language", "en", QStringLiteral("fr"), QStringLiteral("fr")},
        {"forced without a stored language", nullptr, QStringLiteral("zh"), QStringLiteral("zh")},
        {"forced auto detects", "en", QStringLiteral("auto"), std::nullopt},
        {"nothing forced: the setting", "de", std::nullopt, QStringLiteral("de")},
    };
    writeWav(audio, 2.0);
    auto e = engine();
    for (const Case& c : cases) {
        // The cases share one engine and one settings store, so each has to set or remove the key
        // itself. Without the removal the second case would still see the "en" of the first.
        if (c.stored) UserDefaults::standard().setString(WhisperKitEngine::languageKey, QString::fromUtf8(c.stored));
        else UserDefaults::standard().removeObject(WhisperKitEngine::languageKey);
        runtime->answer(QList<WhisperResult>{result(QStringLiteral("bonjour"))});
        TranscriptionOptions options;
        options.forcedLanguage = c.forced;
        QCoro::waitFor(e->transcribe(audio, options));
        // Decodes pile up over the loop, so the last one belongs to this case.
        EXPECT_EQ(runtime->decodes().last().options.language, c.expected) << c.name;
        // The forced language holds for one call only: the stored value, or its absence, must be
        // the same afterwards.
        EXPECT_EQ(UserDefaults::standard().stringForKey(WhisperKitEngine::languageKey),
                  c.stored ? std::optional<QString>(QString::fromUtf8(c.stored)) : std::nullopt)
            << c.name;
    }
}

TEST_F(WhisperEngineTest, TheWindowsProgressReachesTheAwaitingThreadInOrderBeforeTheResult) {
    writeWav(audio, 75.0);
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("a long dictation"))});
    runtime->reportWindows({0.4, 0.8, 0.8, 1.0});
    auto e = engine();
    std::vector<double> heard;
    bool onThisThread = true;
    QThread* const here = QThread::currentThread();
    TranscriptionOptions options;
    // The callback writes to locals by reference. That works because waitFor returns only once the
    // transcription is done, while those locals still exist.
    options.progress = ProgressReport([&](double fraction) {
        heard.push_back(fraction);
        onThisThread = onThisThread && QThread::currentThread() == here;
    });
    const TranscriptionResult done = QCoro::waitFor(e->transcribe(audio, options));
    EXPECT_EQ(done.text, QStringLiteral("a long dictation"));
    // The repeated fraction is dropped: a report never stands still or goes back.
    EXPECT_EQ(heard, (std::vector<double>{0.4, 0.8, 1.0}));
    EXPECT_TRUE(onThisThread);
}

// MARK: - Second pass

struct RetryCase {
    const char* name;
    double seconds;
    // Handed to the runtime in this order, one for each expected decode.
    std::vector<DecodeAnswer> answers;
    int expectedDecodes;
    std::optional<QString> expectedText;  // none: fails with "Empty audio"
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class WhisperEngineRetryTest : public WhisperEngineTest, public ::testing::WithParamInterface<RetryCase> {};

// Queues the answers, transcribes, and then checks the number of passes in three ways: by the
// decodes made, by the log line that announces the retry, and by the options of the second decode.
TEST_P(WhisperEngineRetryTest, AnEmptyFirstPassIsRetriedOnlyAboveOneAndAHalfSeconds) {
    const RetryCase& c = GetParam();
    writeWav(audio, c.seconds);
    for (const DecodeAnswer& a : c.answers) runtime->answer(a);
    auto e = engine();
    if (c.expectedText) {
        const TranscriptionResult done = QCoro::waitFor(e->transcribe(audio));
        EXPECT_EQ(done.text, *c.expectedText);
    } else {
        // Speech that yields no text is a transcriptionFailed with the reason "Empty audio". It is
        // a different value from emptyAudio(), which is for files without any length.
        EXPECT_EQ(errorOf(e->transcribe(audio)), TranscriptionError::transcriptionFailed(QStringLiteral("Empty audio")));
        EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Transcription failed: Empty audio")));
        EXPECT_TRUE(e->isModelLoaded());
    }
    const QList<DecodeCall> decodes = runtime->decodes();
    ASSERT_EQ(decodes.size(), c.expectedDecodes);
    // The line must be there when a second pass ran and must be missing when it did not.
    EXPECT_EQ(log.contains(QStringLiteral("WhisperKitEngine: first pass empty after fallback; retrying with disabled guards")),
              c.expectedDecodes == 2);
    if (c.expectedDecodes == 2) {
        // Only the three guards are relaxed.
        EXPECT_EQ(decodes[1].options, expectedRelaxedOptions(decodes[0].options));
        // Checked by its value as well, because the expected options above are derived from the
        // first pass and would accept whatever threshold it had. It is not one of the guards the
        // second pass relaxes.
        EXPECT_EQ(decodes[1].options.firstTokenLogProbThreshold, -1.5f);
    }
}

// The limit itself is not retried: 1.5 seconds gives one decode and 1.6 gives two. A text of
// spaces counts as empty, an empty list of results does too, and " late " comes back trimmed.
INSTANTIATE_TEST_SUITE_P(
    Passes, WhisperEngineRetryTest,
    ::testing::Values(
        RetryCase{"textAtOnce", 3.0, {QList<WhisperResult>{result(QStringLiteral("hi"))}}, 1, QStringLiteral("hi")},
        RetryCase{"shortEmptyIsNotRetried", 1.5, {QList<WhisperResult>{result(QStringLiteral("  "))}}, 1, std::nullopt},
        RetryCase{"longerEmptyIsRetried", 1.6,
                  {QList<WhisperResult>{result(QString())}, QList<WhisperResult>{result(QStringLiteral(" late "))}}, 2,
                  QStringLiteral("late")},
        RetryCase{"noResultsIsEmpty", 1.6, {QList<WhisperResult>{}, QList<WhisperResult>{}}, 2, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WhisperEngineTest, TheResultComesFromThePassThatGaveTheText) {
    writeWav(audio, 4.0);
    // The first pass has no text but does have a language and a segment, so that anything leaking
    // from it into the result would show.
    runtime->answer(QList<WhisperResult>{result(QString(), QStringLiteral("en"), {-0.1f})});
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("salut"), QStringLiteral("fr"), {-1.0f, 0.0f}),
                                         result(QStringLiteral("toi"), QStringLiteral("en"), {})});
    auto e = engine();
    const TranscriptionResult done = QCoro::waitFor(e->transcribe(audio));
    EXPECT_EQ(done.text, QStringLiteral("salut toi"));
    // The language is that of the first result in the pass, "fr", although the second result says
    // "en".
    EXPECT_EQ(done.language, QStringLiteral("fr"));
    ASSERT_TRUE(done.confidence);
    // The mean of -1.0 and 0.0 is -0.5, which gives about 0.607. With the -0.1 of the first pass
    // mixed in, the mean would be about -0.367 and the confidence about 0.693.
    EXPECT_NEAR(*done.confidence, std::exp(-0.5), 1e-6);
    EXPECT_EQ(done.engineType, EngineType::whisperKit);
}

// MARK: - Text, confidence, timing

TEST(WhisperEngineResults, TextsAreJoinedWithOneSpaceAndTrimmed) {
    // Only the ends of the joined text are trimmed. "Hello", the joining space and " world " make
    // "Hello  world ", so the two spaces in the middle stay.
    EXPECT_EQ(WhisperKitEngine::joinedText({result(QStringLiteral("Hello")), result(QStringLiteral(" world "))}),
              QStringLiteral("Hello  world"));
    EXPECT_EQ(WhisperKitEngine::joinedText({result(QStringLiteral(" hi \n"))}), QStringLiteral("hi"));
    EXPECT_EQ(WhisperKitEngine::joinedText({}), QString());
}

TEST(WhisperEngineResults, ConfidenceIsTheExponentOfTheMeanSegmentLogProbability) {
    struct Case {
        QList<WhisperResult> results;
        std::optional<float> expected;
    };
    // In the second case the mean is (-1 - 2 - 3) / 3 = -2; averaging each result first would give
    // -1.75. In the third the mean of 0.3 would give about 1.35, so the confidence is capped at 1.
    // Without segments there is nothing to average, and the answer is none and not zero.
    const std::vector<Case> cases = {
        {{result(QStringLiteral("a"), QStringLiteral("en"), {0.0f, -1.0f})}, float(std::exp(-0.5))},
        // Each segment counts once, across results.
        {{result(QStringLiteral("a"), QStringLiteral("en"), {-1.0f}),
          result(QStringLiteral("b"), QStringLiteral("en"), {-2.0f, -3.0f})},
         float(std::exp(-2.0))},
        {{result(QStringLiteral("a"), QStringLiteral("en"), {0.5f, 0.1f})}, 1.0f},
        {{result(QStringLiteral("a"), QStringLiteral("en"), {})}, std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::optional<float> confidence = WhisperKitEngine::averageConfidence(cases[i].results);
        // Has to stop the test on a mismatch, since the expected value is dereferenced below as
        // soon as a confidence is present.
        ASSERT_EQ(confidence.has_value(), cases[i].expected.has_value()) << "case " << i;
        if (confidence) {
            EXPECT_NEAR(*confidence, *cases[i].expected, 1e-6) << "case " << i;
        }
    }
}

TEST_F(WhisperEngineTest, ModelLoadTimeIsReportedOnlyByTheCallThatLoaded) {
    writeWav(audio, 2.0);
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("one"))});
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("two"))});
    auto e = engine();
    const TranscriptionResult first = QCoro::waitFor(e->transcribe(audio));
    const TranscriptionResult second = QCoro::waitFor(e->transcribe(audio));
    EXPECT_GT(first.modelLoadTime, 0.0);
    // Exactly zero, not just small: the second call finds the model loaded and reports no load
    // time.
    EXPECT_EQ(second.modelLoadTime, 0.0);
    EXPECT_GE(second.processingTime, 0.0);
    EXPECT_EQ(runtime->configurations().size(), 1);
}

TEST_F(WhisperEngineTest, EveryPassIsLoggedToTheFlowLog) {
    // Set before the transcription, so that its lines are written to the file read back below.
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    writeWav(audio, 2.5);
    runtime->answer(QList<WhisperResult>{result(QStringLiteral("a"), QStringLiteral("en"), {-0.1f, -0.2f}, 1.25),
                                         result(QStringLiteral("b"), QStringLiteral("en"), {-0.3f}, 2.345)});
    auto e = engine();
    QCoro::waitFor(e->transcribe(audio));
    // Brings the pending lines to the file before it is read; without it the check could run ahead
    // of the logger.
    DebugLogger::shared().flush();
    const QString flow = QString::fromUtf8(
        readFileBytes(DebugLogger::shared().logDirectoryURL().value_or(QString()) + QStringLiteral("/murmela_flow.log")));
    // The two results hold 2 + 1 = 3 segments. The end time is that of the last result, 2.345
    // printed as 2.35, and not the 1.25 of the first.
    EXPECT_TRUE(flow.contains(
        QStringLiteral("[WHISPER] 2 result(s), 3 segment(s), last segment ends at 2.35s, audio: 2.50s")))
        << flow.toStdString();
}

// MARK: - Failures

TEST_F(WhisperEngineTest, FailuresMapToTranscriptionErrors) {
    auto e = engine();
    // Audio with no length is refused before any decode, unwrapped.
    writeWav(audio, 0.0);
    // A file of zero length, one that is not a WAV file and one that does not exist all give the
    // same emptyAudio() error.
    EXPECT_EQ(errorOf(e->transcribe(audio)), TranscriptionError::emptyAudio());
    const QString garbage = TestEnvironment::tempRoot() + QStringLiteral("/not-audio.wav");
    ASSERT_TRUE(writeFileBytes(garbage, "this is not a wave file"));
    EXPECT_EQ(errorOf(e->transcribe(garbage)), TranscriptionError::emptyAudio());
    EXPECT_EQ(errorOf(e->transcribe(TestEnvironment::tempRoot() + QStringLiteral("/missing.wav"))),
              TranscriptionError::emptyAudio());
    EXPECT_TRUE(runtime->decodes().isEmpty());
    // These refusals keep clear of the "Transcription failed" log line, which marks failures of
    // the decoding itself.
    EXPECT_FALSE(log.contains(QStringLiteral("WhisperKitEngine: Transcription failed: Empty audio")));

    // A runtime failure in either pass becomes transcriptionFailed with its description.
    writeWav(audio, 2.0);
    runtime->answer(WhisperRuntimeError(QStringLiteral("decoder crashed")));
    EXPECT_EQ(errorOf(e->transcribe(audio)), TranscriptionError::transcriptionFailed(QStringLiteral("decoder crashed")));
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Transcription failed: decoder crashed")));
    // At 2.0 seconds the recording is above the retry limit, so this empty answer leads to a
    // second pass, and that pass meets the failure queued next.
    runtime->answer(QList<WhisperResult>{});
    runtime->answer(WhisperRuntimeError(QStringLiteral("second pass crashed")));
    EXPECT_EQ(errorOf(e->transcribe(audio)),
              TranscriptionError::transcriptionFailed(QStringLiteral("second pass crashed")));

    // The model stays loaded through failures.
    EXPECT_TRUE(e->isModelLoaded());
    // The one load at the start served every call, so a failed decode did not cause the model to
    // be loaded again.
    EXPECT_EQ(runtime->configurations().size(), 1);
}

}  // namespace

// MARK: - Download of a missing model

// The real runtime with nothing on disk: the engine downloads "base" from
// the hub (serving the generated model folder as the base export), the
// download is verified file by file, and the downloaded folder loads and
// transcribes.
class WhisperEngineDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        ASSERT_TRUE(hub.listening());
        hub.setCommit(hubtest::kCommit);
        // Must follow the reset, which clears the settings, or the engine would look for its model
        // at another address than this hub.
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        // Every file of the generated folder is offered under its own relative name. One that
        // cannot be read ends the setup here and does not show up later as a puzzling download
        // failure.
        for (const QString& name : whisper_fixture::modelFiles()) {
            QFile file(whisper_fixture::modelFolder() + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
            hub.addFile(name, file.readAll(), name.startsWith(QLatin1String("onnx/")));
        }
        audio = TestEnvironment::tempRoot() + QStringLiteral("/hello.wav");
        ASSERT_TRUE(whisper_fixture::writeWav(audio, whisper_fixture::toneRecording(whisper_fixture::hello)));
    }

    // Where the base variant must end up. The folder carries the name openai_whisper-base although
    // the repository it comes from is onnx-community/whisper-base.
    QString destination() const { return repositoryDirectory() + QStringLiteral("/openai_whisper-base"); }

    hubtest::HubServer hub;
    QString audio;
    SystemLogCapture log;
};

TEST_F(WhisperEngineDownloadTest, AMissingModelIsDownloadedVerifiedLoadedAndTranscribes) {
    // Fixes the repository name first, because the request count further down spells it out.
    ASSERT_EQ(WhisperModelManager::publishedExport(QStringLiteral("base"))->repository,
              QStringLiteral("onnx-community/whisper-base"));
    WhisperKitEngine engine(QStringLiteral("base"), WhisperRuntime::system());
    // Makes sure the model really is missing; otherwise the load below would succeed without any
    // download.
    ASSERT_EQ(engine.localModelPath(), std::nullopt);

    const std::optional<TranscriptionError> error = errorOf(engine.loadModel());
    // The streamed message dereferences the error, which is fine because GoogleTest evaluates it
    // only when the assertion fails, and then an error is present.
    ASSERT_EQ(error, std::nullopt) << error->errorDescription().toStdString();
    EXPECT_TRUE(engine.isModelLoaded());
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: No local model found, downloading to ") + whisperFolder()));
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Loading from local cache: ") + destination()));
    EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: Model loaded successfully")));
    // The download is recorded and complete, so the next load finds it.
    EXPECT_EQ(WhisperModelManager::modelPathsRecord().value(QStringLiteral("base")).toString(), destination());
    EXPECT_EQ(engine.localModelPath(), destination());
    EXPECT_GE(hub.countRequests(QStringLiteral("/api/models/onnx-community/whisper-base")), 1);

    const TranscriptionResult done = QCoro::waitFor(engine.transcribe(audio));
    EXPECT_EQ(done.text, whisper_fixture::expectedText(whisper_fixture::hello));
    // The literal guards against an expected text in the fixture that changes together with the
    // recognised one.
    EXPECT_EQ(done.text, QStringLiteral("Hello world."));
    EXPECT_EQ(done.language, QStringLiteral("en"));
    EXPECT_EQ(done.engineType, EngineType::whisperKit);
}

TEST_F(WhisperEngineDownloadTest, ATranscriptionWithoutAModelDownloadsItFirst) {
    WhisperKitEngine engine(QStringLiteral("base"), WhisperRuntime::system());
    // There is no loadModel() call before this one: the transcription itself must find the model
    // missing, download it, load it and then decode.
    const TranscriptionResult done = QCoro::waitFor(engine.transcribe(audio));
    EXPECT_EQ(done.text, QStringLiteral("Hello world."));
    EXPECT_GT(done.modelLoadTime, 0.0);
    EXPECT_TRUE(engine.isModelLoaded());
}

TEST_F(WhisperEngineDownloadTest, AFileWithTheWrongHashIsRefusedAndTheEngineStaysUnloaded) {
    // One file from the onnx folder and one from the top of the repository, so that the hash check
    // is seen to cover both.
    for (const char* name : {"onnx/encoder_model.onnx", "vocab.json"}) {
        SCOPED_TRACE(name);
        // A fresh cache: what the last attempt verified is kept to resume.
        TestEnvironment::resetSettingsAndModelCache();
        // The reset also dropped the hub address, so it has to be set again for each file.
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        ASSERT_TRUE(whisper_fixture::writeWav(audio, whisper_fixture::toneRecording(whisper_fixture::hello)));
        log.clear();
        hub.setBehaviour(QString::fromLatin1(name), hubtest::Behaviour(hubtest::Behaviour::Mode::corrupt));
        WhisperKitEngine engine(QStringLiteral("base"), WhisperRuntime::system());
        const std::optional<TranscriptionError> error = errorOf(engine.loadModel());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), TranscriptionError::Kind::modelLoadFailed);
        // The user reads plain words with the way out; the log names the
        // file that arrived wrong.
        EXPECT_EQ(error->reason(), L10n::string(QStringLiteral("download.error.failed %@"),
                                                {L10n::string(QStringLiteral("download.failure.damaged_file"))}));
        EXPECT_TRUE(error->logDescription().contains(QString::fromLatin1(name))) << error->logDescription().toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: ") + error->logDescription()));
        EXPECT_FALSE(engine.isModelLoaded());
        // Nothing of the failed download may pass for a model: no local path, no folder at the
        // destination and no record. Any of these could make a later load pick up a damaged copy.
        EXPECT_EQ(engine.localModelPath(), std::nullopt);
        EXPECT_FALSE(QFileInfo::exists(destination()));
        EXPECT_TRUE(WhisperModelManager::modelPathsRecord().isEmpty());
        // A transcription fails the same way and loses nothing on disk.
        EXPECT_EQ(errorOf(engine.transcribe(audio)), error);
        EXPECT_TRUE(QFileInfo::exists(audio));
        // Puts the file right again, so that the next round fails only because of its own file.
        hub.setBehaviour(QString::fromLatin1(name), hubtest::Behaviour());
    }
}

// A failed download reads in the user's language, in plain words with the
// way out; the file and the checksum stay in the log.
TEST_F(WhisperEngineDownloadTest, AFailedDownloadIsToldPlainlyInTheUsersLanguageAndItsDetailLogged) {
    // Stays in force for both languages, so each round fails for the same reason and only the
    // wording differs.
    hub.setBehaviour(QStringLiteral("vocab.json"), hubtest::Behaviour(hubtest::Behaviour::Mode::corrupt));
    for (const char* language : {"en", "fr"}) {
        SCOPED_TRACE(language);
        // Set before the load, so that the failure is put into words in this language.
        L10n::setLanguage(QString::fromLatin1(language));
        log.clear();
        WhisperKitEngine engine(QStringLiteral("base"), WhisperRuntime::system());
        const std::optional<TranscriptionError> error = errorOf(engine.loadModel());
        ASSERT_TRUE(error);
        const QString shown = error->errorDescription();
        // Three strings are nested: the load failure wraps the download failure, which wraps the
        // sentence about the damaged file.
        EXPECT_EQ(shown, L10n::string(QStringLiteral("Failed to load model: %@"),
                                      {L10n::string(QStringLiteral("download.error.failed %@"),
                                                    {L10n::string(QStringLiteral("download.failure.damaged_file"))})}));
        EXPECT_FALSE(shown.contains(QStringLiteral("vocab.json"))) << qPrintable(shown);
        EXPECT_FALSE(shown.contains(QStringLiteral("checksum"))) << qPrintable(shown);
        if (QLatin1String(language) == QLatin1String("fr")) {
            // The expected text above goes through L10n as well, so it cannot show that a
            // translation exists. These literal words do.
            EXPECT_TRUE(shown.startsWith(QStringLiteral("Le modèle n'a pas pu être chargé : "))) << qPrintable(shown);
            EXPECT_TRUE(shown.contains(QStringLiteral("Réessayez"))) << qPrintable(shown);
        } else {
            EXPECT_TRUE(shown.contains(QStringLiteral("Try again"))) << qPrintable(shown);
        }
        EXPECT_TRUE(error->logDescription().contains(QStringLiteral("does not match its checksum: vocab.json")))
            << error->logDescription().toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("WhisperKitEngine: ") + error->logDescription()));
    }
    // The language is held by L10n and not by the engine or the fixture, so it is put back for the
    // tests that follow.
    L10n::setLanguage(QString());
}

namespace {

// Starts both loads before it waits for either. A QCoro::Task begins to run when it is called, so
// the first load is under way up to its first suspension when the second one starts. The engines
// are taken by reference and must live until the task is done, which waitFor in the caller
// ensures.
QCoro::Task<std::pair<std::optional<TranscriptionError>, std::optional<TranscriptionError>>> loadBoth(
    WhisperKitEngine& first, WhisperKitEngine& second) {
    QCoro::Task<std::optional<TranscriptionError>> one = caught(first.loadModel());
    QCoro::Task<std::optional<TranscriptionError>> two = caught(second.loadModel());
    // Waiting for one after the other does not put the loads in sequence, as both are already
    // running. It only fixes the order in which the errors are collected.
    std::optional<TranscriptionError> a = co_await one;
    std::optional<TranscriptionError> b = co_await two;
    co_return std::make_pair(a, b);
}

}  // namespace

// Two loads of one missing variant at once (two engines, or an engine and
// the fallback): the second waits for the download the first started and
// loads what it left, and each file is fetched once.
TEST_F(WhisperEngineDownloadTest, TwoLoadsOfOneVariantShareTheDownload) {
    hub.setStreaming(4096, 2);
    WhisperKitEngine first(QStringLiteral("base"), WhisperRuntime::system());
    WhisperKitEngine second(QStringLiteral("base"), WhisperRuntime::system());
    const auto [a, b] = QCoro::waitFor(loadBoth(first, second));
    ASSERT_EQ(a, std::nullopt) << a->errorDescription().toStdString();
    ASSERT_EQ(b, std::nullopt) << b->errorDescription().toStdString();
    EXPECT_TRUE(first.isModelLoaded());
    EXPECT_TRUE(second.isModelLoaded());
    // Exactly 1, where other tests accept one or more: a second download of its own would ask for
    // this file again and make it 2.
    EXPECT_EQ(hub.countRequests(QStringLiteral("/onnx-community/whisper-base/resolve/") + hubtest::kCommit +
                                QStringLiteral("/onnx/encoder_model.onnx")),
              1);
    // Uses the second engine, the one that waited, to show that the folder left by the first
    // engine's download works for it too.
    const TranscriptionResult done = QCoro::waitFor(second.transcribe(audio));
    EXPECT_EQ(done.text, QStringLiteral("Hello world."));

    // When the shared download fails, both loads fail with its reason.
    TestEnvironment::resetSettingsAndModelCache();
    // After the reset the model is missing again, so the next two engines must download. The hub
    // address went with the settings and has to be stored anew.
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    hub.setBehaviour(QStringLiteral("vocab.json"), hubtest::Behaviour(hubtest::Behaviour::Mode::corrupt));
    WhisperKitEngine third(QStringLiteral("base"), WhisperRuntime::system());
    WhisperKitEngine fourth(QStringLiteral("base"), WhisperRuntime::system());
    const auto [c, d] = QCoro::waitFor(loadBoth(third, fourth));
    ASSERT_TRUE(c);
    ASSERT_TRUE(d);
    EXPECT_TRUE(c->logDescription().contains(QStringLiteral("vocab.json"))) << c->logDescription().toStdString();
    // The waiting load must pass on the reason of the download it shared and not report one of its
    // own.
    EXPECT_EQ(d->reason(), c->reason());
    EXPECT_FALSE(third.isModelLoaded());
    EXPECT_FALSE(fourth.isModelLoaded());
}
