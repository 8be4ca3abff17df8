// The speech models' downloads are one record for the three places that start
// them: the engine page of the settings, the first run's try-it page and the
// controller (its download window and the tray row). A download started in
// any of them shows in the other two, and any of them stops it, with no
// failure anywhere. Parakeet and Whisper come from a model hub on 127.0.0.1
// that stalls their files; Qwen3 from a runtime that holds its fetch until
// it is cancelled.

#include "controller/downloads_in_progress.h"
#include "controller/engine_model_service.h"
#include "support/fake_environment.h"
#include "ui/download/model_download_view.h"
#include "ui/onboarding/try_it_fixture.h"

#include <QProgressBar>

#include <atomic>
#include <chrono>
#include <thread>

namespace tryittest {
namespace {

// A Qwen3 runtime whose model fetch runs until it is cancelled, then fails
// as a cancelled download does.
class HeldQwen3Runtime : public qwen3test::ScriptedQwen3Runtime {
public:
    QString downloadModels(ProgressReport progress) override {
        started = true;
        if (progress) progress(0.25);
        while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancelled = false;
        throw ModelHubDownloadError(DownloadFailure::cancelled);
    }
    void cancelDownload() override { cancelled = true; }

    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
};

enum class Place { enginePage, tryItPage, controller };

const char* name(Place place) {
    switch (place) {
    case Place::enginePage: return "the engine page";
    case Place::tryItPage: return "the try-it page";
    case Place::controller: return "the controller";
    }
    return "";
}

// Parakeet, Qwen3 or Whisper Small.
struct Model {
    const char* name;
    EngineType engine;
    std::optional<WhisperModelVariant> variant;
};

class SharedEngineDownloads : public TryItFixture {
protected:
    // Stores, the controller over them, the try-it page and the engine page,
    // with `model` chosen and its files stalling on the hub.
    void arrange(const Model& model) {
        window.reset();
        picker.reset();
        if (qwen3) qwen3->cancelDownload();
        freshCase();
        server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 1000));
        server.setBehaviour(u("onnx/encoder_model.onnx"), hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 1000));
        qwen3 = std::make_shared<HeldQwen3Runtime>();
        qwen3->present = false;
        qwen3->modelFolder = qwen3Folder();
        runtimes->qwen3 = qwen3;
        makeStores();
        settings->setSelectedEngine(model.engine);
        if (model.variant) settings->setSelectedWhisperModel(*model.variant);
        AppViewModel::Environment env = quietEnvironment(false);
        env.engineDownloads = downloads.get();
        env.whisperModels = whisper.get();
        env.engineModels = &EngineModelService::over(*settings, *whisper, *downloads);
        viewModel = std::make_unique<AppViewModel>(nullptr, env);
        viewModel->setState(AppState::needsModelDownload);
        ASSERT_NO_FATAL_FAILURE(makePage());
        makePicker();
        ASSERT_NO_FATAL_FAILURE(showAndRefresh());
        window = std::make_unique<ModelDownloadView>(viewModel.get(), [] {});
    }

    void start(const Model& model, Place place) {
        switch (place) {
        case Place::enginePage:
            if (model.variant) picker->selectWhisperVariant(*model.variant);
            else picker->cardWidgets(model.engine).button->click();
            pressOnConfirmation(Qt::Key_Return);
            break;
        case Place::tryItPage:
            if (model.variant) setup()->selectWhisperVariant(*model.variant);
            else setup()->selectEngine(model.engine);
            break;
        case Place::controller: window->primaryButton()->click(); break;
        }
    }

    void cancel(const Model& model, Place place) {
        switch (place) {
        case Place::enginePage:
            (model.variant ? picker->variantWidgets(*model.variant) : picker->cardWidgets(model.engine)).cancel->click();
            break;
        case Place::tryItPage: setup()->cancelButton()->click(); break;
        // The tray row's Cancel.
        case Place::controller: viewModel->downloads().cancelActiveDownload(); break;
        }
    }

    bool downloading(const Model& model) const {
        return model.variant ? whisper->downloadingModels().contains(*model.variant)
                             : downloads->downloadingEngines().contains(model.engine);
    }
    // Its transfer has begun (a request reached the hub, the runtime fetches).
    bool transferring(const Model& model) const {
        if (model.engine == EngineType::qwen3) return qwen3->started;
        const QString repository = model.variant ? u("/test/whisper-") + rawValue(*model.variant) : u("/") + ModelDownloadManager::kRepository;
        return server.countRequests(repository + u("/resolve/")) > 0;
    }

    // What each place shows of the download.
    bool pageShows(const Model& model) const {
        const auto& w = model.variant ? picker->variantWidgets(*model.variant) : picker->cardWidgets(model.engine);
        return (model.variant ? picker->isDownloading(*model.variant) : picker->isDownloading(model.engine)) &&
               w.cancel && w.cancel->isVisibleTo(picker.get());
    }
    bool tryItShows(const Model& model) const {
        const EngineDisclosureCard* shown = model.variant ? setup()->variantCard(*model.variant) : card(model.engine);
        return shown->fields().isDownloading && setup()->cancelButton()->isVisibleTo(page.get());
    }
    bool trayShows() const { return viewModel->downloads().activeDownload().has_value(); }

    void TearDown() override {
        window.reset();
        if (qwen3) qwen3->cancelDownload();
        TryItFixture::TearDown();
    }

    std::shared_ptr<HeldQwen3Runtime> qwen3;
    std::unique_ptr<ModelDownloadView> window;
};

// Each model, started in each place and cancelled from each place.
TEST_F(SharedEngineDownloads, ADownloadStartedInAnyPlaceShowsInTheOtherTwoAndAnyOfThemCancelsIt) {
    const QList<Model> models{{"Parakeet", EngineType::fluidAudio, std::nullopt},
                              {"Qwen3", EngineType::qwen3, std::nullopt},
                              {"Whisper Small", EngineType::whisperKit, WhisperModelVariant::small}};
    const QList<Place> places{Place::enginePage, Place::tryItPage, Place::controller};
    for (const Model& model : models) {
        for (Place origin : places) {
            for (Place canceller : places) {
                SCOPED_TRACE(std::string(model.name) + " started in " + name(origin) + ", cancelled from " + name(canceller));
                ASSERT_NO_FATAL_FAILURE(arrange(model));
                start(model, origin);
                ASSERT_TRUE(waitUntil([&] { return transferring(model); }, 10000)) << "no transfer began";
                EXPECT_TRUE(waitUntil([&] { return pageShows(model); })) << "the engine page does not show it";
                EXPECT_TRUE(waitUntil([&] { return tryItShows(model); })) << "the try-it page does not show it";
                EXPECT_TRUE(waitUntil([&] { return trayShows(); })) << "the tray does not show it";
                EXPECT_EQ(setup()->isEngineDownloading(model.engine), true);

                cancel(model, canceller);
                ASSERT_TRUE(waitUntil([&] { return !downloading(model); }, 10000)) << "the download goes on";
                EXPECT_TRUE(waitUntil([&] { return !pageShows(model) && !tryItShows(model) && !trayShows(); }))
                    << "a place still shows it";
                // A cancel is not a failure, wherever it is shown.
                EXPECT_EQ(model.variant ? picker->failureText(*model.variant) : picker->failureText(model.engine), QString());
                EXPECT_EQ(setup()->downloadErrorMessage(), std::nullopt);
                EXPECT_EQ(viewModel->downloads().downloadError(), std::nullopt);
                EngineModelService& service = *picker->models();
                EXPECT_TRUE(model.variant ? service.wasCancelled(*model.variant) : service.wasCancelled(model.engine));
                EXPECT_FALSE(model.variant ? service.isOnDisk(*model.variant) : service.isOnDisk(model.engine));
                window.reset();
            }
        }
    }
}

// The download window asked for a model already on its way elsewhere: the
// controller shows that download as its own (no second transfer, no
// "already downloading" failure), and its cancellation there is plain.
TEST_F(SharedEngineDownloads, AModelAskedForWhileItDownloadsElsewhereIsFollowedNotFailed) {
    const QList<Model> models{{"Parakeet", EngineType::fluidAudio, std::nullopt},
                              {"Qwen3", EngineType::qwen3, std::nullopt},
                              {"Whisper Small", EngineType::whisperKit, WhisperModelVariant::small}};
    for (const Model& model : models) {
        SCOPED_TRACE(model.name);
        ASSERT_NO_FATAL_FAILURE(arrange(model));
        start(model, Place::enginePage);
        ASSERT_TRUE(waitUntil([&] { return transferring(model); }, 10000)) << "no transfer began";
        QCoro::waitFor(viewModel->downloads().downloadModel());
        EXPECT_EQ(viewModel->state().kind(), AppState::Kind::downloadingModel);
        EXPECT_EQ(viewModel->downloads().downloadError(), std::nullopt);
        EXPECT_TRUE(downloading(model));
        if (model.engine == EngineType::qwen3) EXPECT_EQ(qwen3->record().fetches, 0);

        cancel(model, Place::enginePage);
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::needsModelDownload; }, 10000));
        EXPECT_TRUE(waitUntil([&] { return viewModel->downloads().downloadCancelled(); }));
        EXPECT_EQ(viewModel->downloads().downloadError(), std::nullopt);
        EXPECT_EQ(model.variant ? picker->failureText(*model.variant) : picker->failureText(model.engine), QString());
        window.reset();
    }
}

}  // namespace
}  // namespace tryittest
