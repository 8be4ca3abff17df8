// The model downloads the controller reports: the Parakeet download of its
// own state, the Whisper downloads of a real model manager and the local
// model's download by a real Gemma engine, both fetched from a model hub on
// 127.0.0.1 that serves the generated Gemma model and a Whisper export side
// by side; which one is shown, and the correction step that shows the local
// model's download while a dictation waits for it.

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/dictation_fakes.h"
#include "models/model_hub_downloader.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"
#include "platform/user_defaults.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>

#include <gtest/gtest.h>

#include <ostream>

using namespace dictationtest;
using hubtest::Behaviour;
using hubtest::HubServer;
using LoadKind = MLXLLMEngine::LoadState::Kind;

void PrintTo(const ActiveDownload& download, std::ostream* os) {
    *os << (download.kind == ActiveDownload::Kind::rewrite ? "rewrite " : "transcription ")
        << download.modelName.toStdString() << " at " << download.progress;
}

void PrintTo(const ProcessingStep& step, std::ostream* os) { *os << step.rawValue().toStdString(); }

namespace {

const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kGemmaDecoderData = QStringLiteral("onnx/decoder_model_merged_q4.onnx_data");

ActiveDownload transcription(const QString& name, double progress) {
    return ActiveDownload{ActiveDownload::Kind::transcription, name, progress};
}

struct Outcome {
    bool done = false;
    QString error;
};

QCoro::Task<void> run(QCoro::Task<> task, std::shared_ptr<Outcome> out) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        out->error = QString::fromUtf8(error.what());
        if (out->error.isEmpty()) out->error = QStringLiteral("failed");
    }
    out->done = true;
}

class DownloadObservationTest : public ::testing::Test {
public:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        ASSERT_TRUE(hub.listening());
        // The generated Gemma export, and the files a Whisper export adds to
        // it: each download takes only its own from the one listing (the two
        // configuration files they share are the Gemma model's).
        const QDir gemma(gemma_fixture::modelFolder());
        for (const QString& file : gemma_fixture::modelFiles())
            hub.addFile(file, readFileBytes(gemma.filePath(file)), file.startsWith(QLatin1String("onnx/")));
        int seed = 0;
        for (const QString& file : WhisperModelManager::supportFiles())
            if (!gemma.exists(file)) hub.addFile(file, hubtest::pattern(300, ++seed), false);
        hub.addFile(QStringLiteral("onnx/encoder_model.onnx"), hubtest::pattern(600000, ++seed), true);
        hub.addFile(QStringLiteral("onnx/decoder_model_merged.onnx"), hubtest::pattern(600000, ++seed), true);
        hub.setCommit(kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    }
    void TearDown() override { vm.reset(); }

    // A controller over a new local model engine (it outlives the controller).
    MLXLLMEngine& make() {
        vm.reset();
        local = std::make_unique<MLXLLMEngine>();
        MLXLLMEngine& engine = *local;
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.platformSpeechAvailable = [] { return false; };
        env.ensureUpdaterManager = [] {};
        env.recorder = std::make_shared<FakeRecorder>();
        env.injector = std::make_shared<FakeInjector>();
        env.desktop = std::make_shared<FakeDesktop>();
        env.whisperModels = &whisper;
        env.localModel = &engine;
        vm = std::make_unique<AppViewModel>(nullptr, env);
        QObject::connect(vm.get(), &AppViewModel::activeDownloadChanged, vm.get(),
                         [this] { downloads.push_back(vm->downloads().activeDownload()); });
        QObject::connect(vm.get(), &AppViewModel::processingStepChanged, vm.get(),
                         [this](const ProcessingStep& step) { steps.push_back(step); });
        spinEventLoop(20);
        vm->setState(AppState::idle);
        spinEventLoop(20);
        return engine;
    }

    std::shared_ptr<Outcome> start(QCoro::Task<> task) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(run(std::move(task), out)));
        return out;
    }

    bool shows(const std::optional<ActiveDownload>& expected, int timeoutMs = 20000) {
        return waitUntil([&] { return vm->downloads().activeDownload() == expected; }, timeoutMs);
    }
    bool showsModel(const QString& name, int timeoutMs = 20000) {
        return waitUntil([&] { return vm->downloads().activeDownload() && vm->downloads().activeDownload()->modelName == name; }, timeoutMs);
    }

    HubServer hub;
    WhisperModelManager whisper;
    std::unique_ptr<MLXLLMEngine> local;
    std::unique_ptr<AppViewModel> vm;
    std::vector<std::optional<ActiveDownload>> downloads;
    std::vector<ProcessingStep> steps;
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

// The Parakeet download (the controller's own state) is shown before a
// Whisper download, and both before the local model's; each one that ends
// hands the report to the next one still running.
TEST_F(DownloadObservationTest, ParakeetBeatsWhisperBeatsTheLocalModel) {
    MLXLLMEngine& engine = make();
    // The local model's download stays under way until it is cancelled.
    hub.setBehaviour(kGemmaDecoderData, Behaviour(Behaviour::Mode::stall, 1000));
    const auto gemma = start(engine.load(MLXModelChoice::gemma4_e2b));
    ASSERT_TRUE(showsModel(QStringLiteral("Gemma 4 E2B")));
    EXPECT_EQ(vm->downloads().activeDownload()->kind, ActiveDownload::Kind::rewrite);

    // A Whisper download slow enough to be caught under way.
    hub.setStreaming(4096, 10);
    const auto tiny = start(whisper.downloadModel(WhisperModelVariant::tiny));
    ASSERT_TRUE(waitUntil([&] { return whisper.progress(WhisperModelVariant::tiny) > 0.0; }));
    ASSERT_TRUE(showsModel(QStringLiteral("Whisper Tiny")));
    EXPECT_EQ(vm->downloads().activeDownload()->kind, ActiveDownload::Kind::transcription);

    vm->setState(AppState::downloading(0.4));
    ASSERT_TRUE(shows(transcription(QStringLiteral("Transcription model"), 0.4)));
    ASSERT_FALSE(tiny->done) << "the Whisper download ended before the test could look at it";
    vm->setState(AppState::downloading(0.5));
    ASSERT_TRUE(shows(transcription(QStringLiteral("Transcription model"), 0.5)));

    // The Parakeet download ends: the Whisper one, at the progress it has
    // reached meanwhile, is shown again.
    vm->setState(AppState::needsModelDownload);
    ASSERT_TRUE(showsModel(QStringLiteral("Whisper Tiny")));
    EXPECT_GT(vm->downloads().activeDownload()->progress, 0.0);
    EXPECT_LE(vm->downloads().activeDownload()->progress, whisper.progress(WhisperModelVariant::tiny));

    // The Whisper download ends: the local model's is shown again.
    ASSERT_TRUE(waitUntil([&] { return tiny->done; }, 60000));
    EXPECT_TRUE(tiny->error.isEmpty()) << tiny->error.toStdString();
    ASSERT_TRUE(showsModel(QStringLiteral("Gemma 4 E2B")));
    EXPECT_EQ(vm->downloads().activeDownload()->kind, ActiveDownload::Kind::rewrite);

    // Nothing downloads any more: nothing is shown.
    engine.cancelDownload(MLXModelChoice::gemma4_e2b);
    ASSERT_TRUE(shows(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return gemma->done; }));
}

// The report follows the state one turn of the event loop later; states
// that map to the same report give one change, however often they come.
TEST_F(DownloadObservationTest, EqualStatesCollapseIntoOneReport) {
    struct Published {
        AppState state;
        bool again = false;  // published even though it is the state already
    };
    struct Case {
        const char* name;
        std::vector<Published> states;
        int changes;
        std::optional<ActiveDownload> last;
    };
    const std::vector<Case> cases = {
        {"the same progress published twice", {{AppState::downloading(0.4)}, {AppState::downloading(0.4), true}}, 1,
         transcription(QStringLiteral("Transcription model"), 0.4)},
        {"states without a download", {{AppState::needsModelDownload}, {AppState::loadingModel}, {AppState::idle}}, 0,
         std::nullopt},
        {"a download that moves and ends",
         {{AppState::downloading(0.1)}, {AppState::downloading(0.5)}, {AppState::downloading(1.0)}, {AppState::idle}},
         4, std::nullopt},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm->setState(AppState::idle);
        spinEventLoop(20);
        downloads.clear();
        for (const Published& published : c.states) {
            vm->setState(published.state, published.again);
            spinEventLoop(10);
        }
        EXPECT_EQ(int(downloads.size()), c.changes);
        EXPECT_EQ(vm->downloads().activeDownload(), c.last);
    }

    // Never inside the setter: the state is published first.
    vm->setState(AppState::downloading(0.3));
    EXPECT_EQ(vm->downloads().activeDownload(), std::nullopt);
    ASSERT_TRUE(shows(transcription(QStringLiteral("Transcription model"), 0.3), 2000));
}

// While a dictation waits in its correction step, a download of the local
// model it waits for is shown as the step; the correction comes back when the
// load has ended, whether it succeeded or failed. Other steps never change.
TEST_F(DownloadObservationTest, TheLocalModelsDownloadShowsAsTheCorrectionStep) {
    struct Case {
        const char* name;
        ProcessingStep step;
        bool corrupt;
        std::vector<ProcessingStep> expectedSteps;
        LoadKind end;
    };
    const std::vector<Case> cases = {
        {"a correction waits for a download that loads", ProcessingStep::correcting, false,
         {ProcessingStep::downloadingModel, ProcessingStep::correcting}, LoadKind::loaded},
        {"a correction waits for a download that fails", ProcessingStep::correcting, true,
         {ProcessingStep::downloadingModel, ProcessingStep::correcting}, LoadKind::failed},
        {"while transcribing", ProcessingStep::transcribing, false, {}, LoadKind::loaded},
        {"while pasting", ProcessingStep::injecting, false, {}, LoadKind::loaded},
        {"while translating", ProcessingStep::translating, false, {}, LoadKind::loaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case downloads the model anew.
        QDir(TestEnvironment::home() + QStringLiteral("/.cache/murmela/mlx")).removeRecursively();
        hub.setBehaviour(kGemmaDecoderData, c.corrupt ? Behaviour(Behaviour::Mode::corrupt) : Behaviour());
        // Slow enough that the download is seen under way.
        hub.setStreaming(512, 20);
        MLXLLMEngine& engine = make();
        vm->setProcessingStep(c.step);
        spinEventLoop(20);
        downloads.clear();
        steps.clear();

        const auto load = start(engine.load(MLXModelChoice::gemma4_e2b));
        ASSERT_TRUE(waitUntil([&] { return load->done; }, 60000));
        EXPECT_EQ(engine.loadState().kind, c.end);
        EXPECT_EQ(c.corrupt, !load->error.isEmpty()) << load->error.toStdString();
        // Time for late progress reports of the download that has ended.
        spinEventLoop(300);

        EXPECT_EQ(steps, c.expectedSteps);
        EXPECT_EQ(vm->processingStep(), c.step);
        // The download was shown with its rising progress, and after it
        // ended nothing was shown again.
        ASSERT_GE(downloads.size(), 2u);
        EXPECT_EQ(downloads.back(), std::nullopt);
        double last = 0.0;
        for (std::size_t i = 0; i + 1 < downloads.size(); ++i) {
            ASSERT_TRUE(downloads[i].has_value()) << "at " << i;
            EXPECT_EQ(downloads[i]->kind, ActiveDownload::Kind::rewrite);
            EXPECT_EQ(downloads[i]->modelName, QStringLiteral("Gemma 4 E2B"));
            EXPECT_GE(downloads[i]->progress, last);
            last = downloads[i]->progress;
        }
        vm.reset();
    }
}

// Loading a model whose files are already here downloads nothing: nothing
// is reported and the correction stays the step.
TEST_F(DownloadObservationTest, AModelAlreadyHereShowsNoDownload) {
    {
        MLXLLMEngine first;
        const auto fetched = start(first.load(MLXModelChoice::gemma4_e2b));
        ASSERT_TRUE(waitUntil([&] { return fetched->done; }, 60000));
        ASSERT_TRUE(fetched->error.isEmpty()) << fetched->error.toStdString();
    }
    MLXLLMEngine& engine = make();
    ASSERT_TRUE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
    vm->setProcessingStep(ProcessingStep::correcting);
    spinEventLoop(20);
    downloads.clear();
    steps.clear();
    std::vector<LoadKind> seen;
    QObject::connect(&engine, &MLXLLMEngine::loadStateChanged, &engine, [&] { seen.push_back(engine.loadState().kind); });

    const auto load = start(engine.load(MLXModelChoice::gemma4_e2b));
    ASSERT_TRUE(waitUntil([&] { return load->done; }, 60000));
    ASSERT_TRUE(load->error.isEmpty()) << load->error.toStdString();
    spinEventLoop(100);
    EXPECT_EQ(seen.front(), LoadKind::loading);
    EXPECT_EQ(seen.back(), LoadKind::loaded);
    EXPECT_TRUE(downloads.empty());
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(vm->processingStep(), ProcessingStep::correcting);
}

// At launch the controller has the Whisper manager read which variants are
// on disk.
TEST_F(DownloadObservationTest, TheLaunchRereadsTheDownloadedWhisperModels) {
    ASSERT_TRUE(whispertest::makeModelFolder(whispertest::repositoryDirectory() + QStringLiteral("/openai_whisper-base")));
    EXPECT_TRUE(whisper.downloadedModels().isEmpty());
    make();
    EXPECT_TRUE(waitUntil([&] { return whisper.downloadedModels().contains(WhisperModelVariant::base); }));
}

}  // namespace
