// What the controller does while the settings download the selected
// engine's model: the settings' engine picker fetches a Whisper variant
// through a real Whisper model manager, or the Parakeet model through the
// real manager of the engines' download record, from a model hub on
// 127.0.0.1. The controller shows that download as its own (never the
// download window over the settings), decides again when it ends, cancels
// it, and follows the models that come and go on disk: the engine of a
// model that is gone is let go, another selected size is loaded.

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/dictation_fakes.h"
#include "controller/engine_lifecycle.h"
#include "core/l10n.h"
#include "engines/engine_download_state.h"
#include "engines/model_download_manager.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace dictationtest;
using hubtest::Behaviour;
using hubtest::HubServer;

namespace {

std::string described(const AppState& state) { return state.description().toStdString(); }

const QString kWhisperEncoder = QStringLiteral("onnx/encoder_model.onnx");

struct Outcome {
    bool done = false;
    std::optional<QString> error;
};

QCoro::Task<void> run(QCoro::Task<> task, std::shared_ptr<Outcome> out) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        out->error = describeFailure(error);
    }
    out->done = true;
}

// The Parakeet download as the engine picker runs it: through the record's
// own manager, its progress and its end written into the record.
QCoro::Task<> pickerParakeetDownload(EngineDownloadState* engines) {
    engines->beginDownload(EngineType::fluidAudio);
    std::exception_ptr failure;
    try {
        const ModelDownloadManager::ProgressHandler progress = [engines](double value) {
            engines->setProgress(value, EngineType::fluidAudio);
        };
        QCoro::Task<QString> download = engines->parakeetModelManager().downloadModel(progress);
        co_await download;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        QSet<EngineType> downloaded = engines->downloadedEngines();
        downloaded.insert(EngineType::fluidAudio);
        engines->setDownloadedEngines(downloaded);
    }
    QSet<EngineType> downloading = engines->downloadingEngines();
    downloading.remove(EngineType::fluidAudio);
    engines->setDownloadingEngines(downloading);
    QHash<EngineType, double> progress = engines->downloadProgress();
    progress.remove(EngineType::fluidAudio);
    engines->setDownloadProgress(progress);
    if (failure) std::rethrow_exception(failure);
}

class SettingsDownloadTest : public ::testing::Test {
public:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        ASSERT_TRUE(hub.listening());
        // A Whisper export and the Parakeet export side by side; each
        // download takes its own files from the one listing.
        int seed = 0;
        for (const QString& file : WhisperModelManager::supportFiles()) hub.addFile(file, hubtest::pattern(300, ++seed), false);
        hub.addFile(kWhisperEncoder, hubtest::pattern(400000, ++seed), true);
        hub.addFile(QStringLiteral("onnx/decoder_model_merged.onnx"), hubtest::pattern(400000, ++seed), true);
        hub.addFile(QStringLiteral("encoder-model.int8.onnx"), hubtest::pattern(400000, ++seed), true);
        hub.addFile(QStringLiteral("decoder_joint-model.int8.onnx"), hubtest::pattern(20000, ++seed), true);
        hub.addFile(QStringLiteral("vocab.txt"), QByteArray("<unk> 0\n<blk> 1\n"), false);
        hub.setCommit(hubtest::kCommit);
        // Slow enough that the downloads are seen under way.
        hub.setStreaming(8192, 10);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        // The shared settings manager outlives a case run in the same
        // process: its choices are written anew into this case's settings.
        EngineSettingsManager::shared().setSelectedWhisperModel(WhisperModelVariant::tiny);
        EngineSettingsManager::shared().setSelectedWhisperModel(WhisperModelVariant::small);
        EngineSettingsManager::shared().setSelectedEngine(std::nullopt);
        EngineSettingsManager::shared().setSelectedEngine(EngineType::appleSpeechAnalyzer);

        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = std::make_shared<FakeRecorder>();
        env.injector = std::make_shared<FakeInjector>();
        env.desktop = std::make_shared<FakeDesktop>();
        env.whisperModels = &whisper;
        env.engineDownloads = &engines;
        env.localModel = &local;
        env.createEngine = [this](EngineType type, std::optional<QString> variant) -> std::shared_ptr<TranscriptionEngine> {
            // As the factory does: without a size asked for, the selected one.
            if (type == EngineType::whisperKit && !variant)
                variant = rawValue(EngineSettingsManager::shared().selectedWhisperModel());
            auto engine = std::make_shared<FakeEngine>(script, type, type == EngineType::whisperKit ? variant : std::nullopt);
            made.push_back(engine);
            return engine;
        };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        QObject::connect(vm.get(), &AppViewModel::stateChanged, vm.get(), [this](const AppState& s) { states << s; });
        QObject::connect(vm.get(), &AppViewModel::activeDownloadChanged, vm.get(), [this] {
            if (vm->downloads().activeDownload()) downloadNames << vm->downloads().activeDownload()->modelName;
        });
        spinEventLoop(20);
        vm->setState(AppState::idle);
        spinEventLoop(20);
        states.clear();
    }
    void TearDown() override {
        vm.reset();
        L10n::setLanguage(QString());
    }

    std::shared_ptr<Outcome> start(QCoro::Task<> task) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(std::move(task), out)));
        return out;
    }
    // The engine picker's Whisper download: the variant is selected first,
    // then its files are fetched.
    std::shared_ptr<Outcome> pickWhisper(WhisperModelVariant variant) {
        EngineSettingsManager::shared().setSelectedWhisperModel(variant);
        EngineSettingsManager::shared().setSelectedEngine(EngineType::whisperKit);
        return start(whisper.downloadModel(variant));
    }
    bool reaches(AppState::Kind kind, int timeoutMs = 30000) {
        return waitUntil([&] { return vm->state().kind() == kind; }, timeoutMs);
    }
    bool sawState(AppState::Kind kind) const {
        for (const AppState& s : states)
            if (s.kind() == kind) return true;
        return false;
    }
    // The progress the state showed while downloading, in order.
    QList<double> shownProgress() const {
        QList<double> values;
        for (const AppState& s : states)
            if (s.kind() == AppState::Kind::downloadingModel) values << s.progress();
        return values;
    }
    std::shared_ptr<FakeEngine> loadedEngine() const {
        return std::dynamic_pointer_cast<FakeEngine>(vm->engine().transcriptionEngine());
    }

    HubServer hub;
    WhisperModelManager whisper;
    EngineDownloadState engines;
    MLXLLMEngine local;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::vector<std::shared_ptr<FakeEngine>> made;
    std::unique_ptr<AppViewModel> vm;
    QList<AppState> states;
    QStringList downloadNames;
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

// Whisper picked in the settings before its files are here: the controller
// shows their download with its rising progress instead of asking for it,
// and once it has ended well it is ready with that model loaded.
TEST_F(SettingsDownloadTest, AWhisperModelFetchedInTheSettingsShowsAsTheDownloadAndThenLoads) {
    const auto download = pickWhisper(WhisperModelVariant::base);
    ASSERT_TRUE(reaches(AppState::Kind::downloadingModel)) << described(vm->state());
    ASSERT_TRUE(reaches(AppState::Kind::idle, 60000)) << described(vm->state());
    ASSERT_TRUE(waitUntil([&] { return download->done; }));
    EXPECT_FALSE(download->error) << download->error->toStdString();

    EXPECT_FALSE(sawState(AppState::Kind::needsModelDownload)) << "the download window was asked for";
    const QList<double> progress = shownProgress();
    ASSERT_GE(progress.size(), 3) << "the progress was not followed";
    for (int i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]) << "at " << i;
    EXPECT_GT(progress.last(), 0.5);
    EXPECT_TRUE(downloadNames.contains(QStringLiteral("Whisper Base")));
    EXPECT_FALSE(vm->downloads().downloadError());
    EXPECT_FALSE(vm->error());
    // Ready: the fetched model is loaded ahead of the first dictation.
    ASSERT_TRUE(waitUntil([&] { return loadedEngine() && loadedEngine()->isModelLoaded(); }));
    EXPECT_EQ(loadedEngine()->engineType(), EngineType::whisperKit);
    EXPECT_EQ(loadedEngine()->modelVariant(), QStringLiteral("base"));
}

// A download of the settings that fails ends as the controller's own failed
// downloads end: the model is asked for, with the failure in words and the
// way out. One cancelled there is no failure: the model is asked for again,
// with no error, as cancelled.
TEST_F(SettingsDownloadTest, AFailedSettingsDownloadAsksForTheModelWithItsErrorACancelledOneWithNone) {
    struct Case {
        const char* name;
        bool cancelInTheSettings;
        const char* message;
        const char* recovery;
    };
    const Case cases[] = {
        {"the hub closes the connection mid-file", false,
         "Download failed: The connection to the model hub broke off. Check the network and try again; the download "
         "goes on where it stopped.",
         "checkNetwork"},
        {"cancelled in the settings", true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSettingsManager::shared().setSelectedEngine(EngineType::appleSpeechAnalyzer);
        ASSERT_TRUE(reaches(AppState::Kind::idle)) << described(vm->state());
        states.clear();
        hub.setBehaviour(kWhisperEncoder, c.cancelInTheSettings ? Behaviour() : Behaviour(Behaviour::Mode::truncate, 50000));
        const auto download = pickWhisper(WhisperModelVariant::base);
        ASSERT_TRUE(reaches(AppState::Kind::downloadingModel)) << described(vm->state());
        if (c.cancelInTheSettings) {
            // Once its files are being fetched.
            ASSERT_TRUE(waitUntil([&] { return whisper.progress(WhisperModelVariant::base) > 0.0; }));
            whisper.downloader().cancel(WhisperModelManager::modelFolderPath(QStringLiteral("base")));
        }
        ASSERT_TRUE(waitUntil([&] { return download->done; }));
        ASSERT_TRUE(reaches(AppState::Kind::needsModelDownload)) << described(vm->state());
        if (c.message) {
            EXPECT_EQ(vm->downloads().downloadError(), QString::fromUtf8(c.message));
            EXPECT_EQ(vm->downloads().downloadErrorRecovery(), QString::fromLatin1(c.recovery));
            EXPECT_EQ(vm->error(), TalvoError(TalvoError::modelDownloadFailed));
            EXPECT_FALSE(vm->downloads().downloadCancelled());
        } else {
            EXPECT_EQ(vm->downloads().downloadError(), std::nullopt) << "a cancel shown as a failure";
            EXPECT_TRUE(vm->downloads().downloadCancelled());
        }
        EXPECT_FALSE(vm->engine().transcriptionEngine() && vm->engine().transcriptionEngine()->engineType() == EngineType::whisperKit);
    }
}

// The download window's Cancel (AppViewModel::downloads().cancelDownload()) stops the
// settings' download that the state shows, and the model is asked for at
// once, with no error for a cancellation the user asked for.
TEST_F(SettingsDownloadTest, CancellingStopsTheSettingsDownload) {
    const auto download = pickWhisper(WhisperModelVariant::base);
    ASSERT_TRUE(reaches(AppState::Kind::downloadingModel)) << described(vm->state());
    ASSERT_TRUE(waitUntil([&] { return whisper.progress(WhisperModelVariant::base) > 0.0; }));
    vm->downloads().cancelDownload();
    EXPECT_EQ(vm->state(), AppState::needsModelDownload);
    ASSERT_TRUE(waitUntil([&] { return download->done; }));
    EXPECT_TRUE(download->error) << "the download went on";
    EXPECT_TRUE(whisper.downloadingModels().isEmpty());
    spinEventLoop(100);  // nothing late turns the cancellation into a failure
    EXPECT_EQ(vm->state(), AppState::needsModelDownload);
    EXPECT_FALSE(vm->downloads().downloadError());
    EXPECT_FALSE(whisper.downloadedModels().contains(WhisperModelVariant::base));
}

// Parakeet chosen and its model missing (the download window offers it);
// the user fetches it from the engine picker instead: its download becomes
// the state and the reported download, and its end makes the controller
// ready with the Parakeet engine loaded.
TEST_F(SettingsDownloadTest, TheParakeetDownloadOfTheEnginePickerIsFollowed) {
    EngineSettingsManager::shared().setSelectedEngine(EngineType::fluidAudio);
    ASSERT_TRUE(reaches(AppState::Kind::needsModelDownload)) << described(vm->state());
    states.clear();

    const auto download = start(pickerParakeetDownload(&engines));
    ASSERT_TRUE(reaches(AppState::Kind::downloadingModel)) << described(vm->state());
    ASSERT_TRUE(waitUntil([&] { return vm->downloads().activeDownload().has_value(); }));
    EXPECT_EQ(vm->downloads().activeDownload()->modelName, QStringLiteral("Transcription model"));
    EXPECT_EQ(vm->downloads().activeDownload()->kind, ActiveDownload::Kind::transcription);
    ASSERT_TRUE(reaches(AppState::Kind::idle, 60000)) << described(vm->state());
    ASSERT_TRUE(waitUntil([&] { return download->done; }));
    EXPECT_FALSE(download->error) << download->error->toStdString();
    EXPECT_GE(shownProgress().size(), 2);
    EXPECT_FALSE(sawState(AppState::Kind::needsModelDownload));
    ASSERT_TRUE(waitUntil([&] { return loadedEngine() && loadedEngine()->isModelLoaded(); }));
    EXPECT_EQ(loadedEngine()->engineType(), EngineType::fluidAudio);
    EXPECT_TRUE(waitUntil([&] { return !vm->downloads().activeDownload(); }));
}

// A Parakeet download in the settings while another engine is chosen is
// reported, and leaves the state alone.
TEST_F(SettingsDownloadTest, AParakeetDownloadForAnotherChoiceIsOnlyReported) {
    ASSERT_EQ(vm->state(), AppState::idle);
    const auto download = start(pickerParakeetDownload(&engines));
    ASSERT_TRUE(waitUntil([&] { return vm->downloads().activeDownload().has_value(); }));
    EXPECT_EQ(vm->downloads().activeDownload()->modelName, QStringLiteral("Transcription model"));
    ASSERT_TRUE(waitUntil([&] { return download->done; }, 60000));
    EXPECT_TRUE(waitUntil([&] { return !vm->downloads().activeDownload(); }));
    EXPECT_TRUE(states.isEmpty()) << described(states.first());
}

// Another Whisper size chosen, or the chosen one deleted in the settings and
// the selection moved to one that is here: the engine of the old size is let
// go and the new one is loaded, so the next dictation uses it. The chosen
// size deleted with nothing else chosen: its engine is let go and the model
// is asked for.
TEST_F(SettingsDownloadTest, AnotherOrADeletedWhisperSizeReplacesOrReleasesItsEngine) {
    struct Case {
        const char* name;
        bool deleteBase;
        std::optional<WhisperModelVariant> choose;
        AppState::Kind state;
        std::optional<QString> loaded;
    };
    const Case cases[] = {
        {"another size chosen", false, WhisperModelVariant::small, AppState::Kind::idle, QStringLiteral("small")},
        {"the chosen size deleted, the selection moved", true, WhisperModelVariant::small, AppState::Kind::idle,
         QStringLiteral("small")},
        {"the chosen size deleted", true, std::nullopt, AppState::Kind::needsModelDownload, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"openai_whisper-base", "openai_whisper-small"})
            ASSERT_TRUE(whispertest::makeModelFolder(whispertest::repositoryDirectory() + QLatin1Char('/') +
                                                     QString::fromLatin1(folder)));
        QCoro::waitFor(whisper.refreshDownloadedModels());
        EngineSettingsManager::shared().setSelectedWhisperModel(WhisperModelVariant::base);
        EngineSettingsManager::shared().setSelectedEngine(EngineType::whisperKit);
        ASSERT_TRUE(waitUntil([&] {
            return vm->state() == AppState::idle && loadedEngine() && loadedEngine()->isModelLoaded() &&
                   loadedEngine()->modelVariant() == QStringLiteral("base");
        })) << described(vm->state());
        const std::shared_ptr<FakeEngine> base = loadedEngine();

        if (c.deleteBase) QCoro::waitFor(whisper.deleteModel(WhisperModelVariant::base));
        if (c.choose) EngineSettingsManager::shared().setSelectedWhisperModel(*c.choose);
        ASSERT_TRUE(reaches(c.state)) << described(vm->state());
        if (c.loaded) {
            ASSERT_TRUE(waitUntil([&] { return loadedEngine() && loadedEngine()->isModelLoaded() &&
                                               loadedEngine()->modelVariant() == c.loaded; }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return !vm->engine().transcriptionEngine(); }));
        }
        EXPECT_FALSE(base->isModelLoaded()) << "the old size stayed loaded";

        // The next case starts from Apple's engine and no Whisper model.
        EngineSettingsManager::shared().setSelectedEngine(EngineType::appleSpeechAnalyzer);
        ASSERT_TRUE(reaches(AppState::Kind::idle)) << described(vm->state());
        for (WhisperModelVariant v : {WhisperModelVariant::base, WhisperModelVariant::small})
            if (whisper.downloadedModels().contains(v)) QCoro::waitFor(whisper.deleteModel(v));
    }
}

}  // namespace
