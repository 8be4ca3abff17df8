// The controller's side of the Parakeet model download: a real download from
// a model hub on 127.0.0.1 into the model cache of the test's home folder,
// then the load of the verified folder through the Parakeet runtime (a fake
// that stands in for the speech layer): the loaded set is kept for the
// engine, a model the runtime refuses is a published download error, and a
// cancellation while the model loads leaves the published state alone.

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/engine_lifecycle.h"
#include "engines/engine_runtime_availability.h"
#include "engines/model_download_manager.h"
#include "ml/parakeet/parakeet_runtime.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "core/l10n.h"
#include "ui/download/model_download_view.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QPushButton>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>

namespace {

using hubtest::HubServer;
using hubtest::pattern;

class FakeModels : public ParakeetModels {
public:
    explicit FakeModels(QString folder) : folder_(std::move(folder)) {}
    QString folder() const override { return folder_; }
    int decoderLayers() const override { return 2; }

private:
    QString folder_;
};

// The speech layer as far as the download needs it: loadModels() of a
// folder, which succeeds, fails, or waits until the test lets it go on.
class FakeRuntime : public ParakeetRuntime {
public:
    enum class Mode { loads, refuses, waits };
    explicit FakeRuntime(Mode mode) : mode_(mode) {}
    ~FakeRuntime() override { gate_.release(1000); }

    std::shared_ptr<ParakeetModels> loadModels(const QString& folder) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            folders_ << folder;
            onMainThread_ = QThread::currentThread() == mainThread_;
            sawVocabulary_ = QFileInfo(folder + QStringLiteral("/vocab.txt")).size() > 0;
        }
        started_ = true;
        if (mode_ == Mode::waits) gate_.acquire();
        if (mode_ == Mode::refuses)
            throw ParakeetRuntimeError(QStringLiteral("encoder-model.int8.onnx has no input \"audio_signal\""));
        return std::make_shared<FakeModels>(folder);
    }
    std::shared_ptr<ParakeetRecognizer> makeRecognizer(std::shared_ptr<ParakeetModels>) override { throw unused(); }
    std::shared_ptr<VoiceActivityDetector> makeVoiceActivityDetector() override { throw unused(); }
    std::shared_ptr<CtcModels> loadCtcModels(const QString&) override { throw unused(); }
    std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString&) override { throw unused(); }
    std::shared_ptr<KeywordSpotter> makeKeywordSpotter(std::shared_ptr<CtcModels>, int) override { throw unused(); }
    std::shared_ptr<VocabularyRescorer> makeRescorer(std::shared_ptr<KeywordSpotter>, const VocabularyContext&,
                                                     const RescorerConfiguration&, const QString&) override {
        throw unused();
    }

    void letGo() { gate_.release(); }
    bool started() const { return started_; }
    QStringList folders() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return folders_;
    }
    bool loadedOnMainThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return onMainThread_;
    }
    bool sawVocabulary() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sawVocabulary_;
    }

private:
    static ParakeetRuntimeError unused() { return ParakeetRuntimeError(QStringLiteral("not used by the download")); }

    Mode mode_;
    QThread* mainThread_ = QThread::currentThread();
    QSemaphore gate_;
    std::atomic<bool> started_{false};
    mutable std::mutex mutex_;
    QStringList folders_;
    bool onMainThread_ = false;
    bool sawVocabulary_ = false;
};

class FakeAvailability : public EngineRuntimeAvailability {
public:
    explicit FakeAvailability(std::shared_ptr<ParakeetRuntime> runtime) : runtime_(std::move(runtime)) {}
    std::shared_ptr<ParakeetRuntime> parakeetRuntime() const override { return runtime_; }

private:
    std::shared_ptr<ParakeetRuntime> runtime_;
};

class ModelDownloadControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        ASSERT_TRUE(server.listening());
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        server.addFile(QStringLiteral("encoder-model.int8.onnx"), pattern(60000, 1), true);
        server.addFile(QStringLiteral("decoder_joint-model.int8.onnx"), pattern(20000, 2), true);
        server.addFile(QStringLiteral("nemo128.onnx"), pattern(5000, 3), true);
        server.addFile(QStringLiteral("vocab.txt"), QByteArray("▁the 0\n<blk> 1\n"), false);
        server.addFile(QStringLiteral("config.json"), QByteArray("{\"features_size\": 128}"), false);
    }

    std::unique_ptr<AppViewModel> controller(std::shared_ptr<ParakeetRuntime> runtime) {
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.platformSpeechAvailable = [] { return false; };
        env.ensureUpdaterManager = [] {};
        // A system with the given Parakeet layer, or none.
        env.engineRuntimes = std::make_shared<FakeAvailability>(std::move(runtime));
        auto model = std::make_unique<AppViewModel>(nullptr, std::move(env));
        model->setState(AppState::needsModelDownload);
        return model;
    }

    HubServer server;
};

struct HandOffCase {
    const char* name;
    bool runtime;
    FakeRuntime::Mode mode;
    bool succeeds;
};

void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }

class ModelDownloadHandOffTest : public ModelDownloadControlTest, public ::testing::WithParamInterface<HandOffCase> {};

TEST_P(ModelDownloadHandOffTest, TheDownloadedModelIsLoadedOffTheMainThreadAndKeptOrItsRefusalPublished) {
    const HandOffCase c = GetParam();
    auto runtime = c.runtime ? std::make_shared<FakeRuntime>(c.mode) : nullptr;
    auto model = controller(runtime);
    QList<AppState> states;
    QObject::connect(model.get(), &AppViewModel::stateChanged, [&states](const AppState& s) { states << s; });

    QCoro::waitFor(model->downloads().downloadModel());
    const QString folder = model->modelDownloadManager().modelDirectory();
    EXPECT_TRUE(model->modelDownloadManager().isModelComplete());
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first(), AppState::downloading(0.0));

    if (runtime) {
        EXPECT_EQ(runtime->folders(), QStringList{folder});
        EXPECT_FALSE(runtime->loadedOnMainThread());
        EXPECT_TRUE(runtime->sawVocabulary());  // loaded once the files were in place
    }
    if (c.succeeds) {
        EXPECT_EQ(model->state(), AppState::idle);
        EXPECT_FALSE(model->downloads().downloadError());
        EXPECT_FALSE(model->downloads().downloadErrorRecovery());
        EXPECT_FALSE(model->error());
        if (runtime) {
            ASSERT_TRUE(model->engine().asrModels());
            EXPECT_EQ(model->engine().asrModels()->folder(), folder);
        } else {
            EXPECT_FALSE(model->engine().asrModels());
        }
    } else {
        // The files arrived: the user is told that the model does not load
        // and that deleting and downloading it again is the way out.
        EXPECT_EQ(model->state(), AppState::needsModelDownload);
        ASSERT_TRUE(model->downloads().downloadError());
        EXPECT_EQ(model->downloads().downloadError(), L10n::string(QStringLiteral("download.error.invalid_model")));
        EXPECT_EQ(model->downloads().downloadErrorRecovery(), QStringLiteral("clearCache"));
        EXPECT_EQ(model->error(), TalvoError(TalvoError::modelDownloadFailed));
        EXPECT_FALSE(model->engine().asrModels());
        EXPECT_FALSE(states.contains(AppState::idle));
    }
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ModelDownloadHandOffTest,
                         ::testing::Values(HandOffCase{"noRuntime", false, FakeRuntime::Mode::loads, true},
                                           HandOffCase{"loads", true, FakeRuntime::Mode::loads, true},
                                           HandOffCase{"refuses", true, FakeRuntime::Mode::refuses, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelDownloadControlTest, ARetryAfterARefusedModelShowsNoStaleMessageAndLoadsAgain) {
    auto refusing = std::make_shared<FakeRuntime>(FakeRuntime::Mode::refuses);
    auto model = controller(refusing);
    QCoro::waitFor(model->downloads().downloadModel());
    ASSERT_TRUE(model->downloads().downloadError());

    std::optional<QString> errorWhileRetrying = QStringLiteral("unset");
    QObject::connect(model.get(), &AppViewModel::stateChanged, [&](const AppState& s) {
        if (s.kind() == AppState::Kind::downloadingModel && errorWhileRetrying == QStringLiteral("unset"))
            errorWhileRetrying = model->downloads().downloadError();
    });
    const int requests = server.requests().size();
    QCoro::waitFor(model->downloads().retryDownload());
    EXPECT_FALSE(errorWhileRetrying);
    // The files that did not load were deleted and downloaded anew, then
    // loaded again (and refused again).
    EXPECT_GT(server.requests().size(), requests);
    EXPECT_EQ(refusing->folders().size(), 2);
    EXPECT_TRUE(model->modelDownloadManager().isModelComplete());
    EXPECT_EQ(model->state(), AppState::needsModelDownload);
    EXPECT_TRUE(model->downloads().downloadError());
}

// The download window after a model that arrived whole but does not load:
// not "could not be downloaded" and "Try again", but that the model could
// not be loaded, and a button that deletes it and downloads it again; in
// English and in French.
TEST_F(ModelDownloadControlTest, TheWindowSaysAModelThatDoesNotLoadCouldNotBeLoadedAndOffersItsDeletion) {
    struct Case {
        const char* language;
        QString title;
        QString button;
    };
    const std::vector<Case> cases = {
        {"en", QStringLiteral("Parakeet TDT 0.6B v3 (NVIDIA) could not be loaded"), QStringLiteral("Delete and download again")},
        {"fr", QString::fromUtf8("Parakeet TDT 0.6B v3 (NVIDIA) n’a pas pu être chargé"),
         QStringLiteral("Supprimer et télécharger à nouveau")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        L10n::setLanguage(QString::fromLatin1(c.language));
        auto refusing = std::make_shared<FakeRuntime>(FakeRuntime::Mode::refuses);
        auto model = controller(refusing);
        ModelDownloadView view(model.get(), [] {});
        view.primaryButton()->click();
        ASSERT_TRUE(waitUntil([&] { return model->downloads().downloadError().has_value(); }, 30000));
        ASSERT_EQ(view.mode(), ModelDownloadView::Mode::error);
        EXPECT_EQ(view.titleText(), c.title);
        EXPECT_EQ(view.detailText(), L10n::string(QStringLiteral("download.error.invalid_model")));
        EXPECT_EQ(view.primaryButton()->text(), c.button);
        // The button deletes the files that did not load and fetches them anew.
        const int requests = server.requests().size();
        view.primaryButton()->click();
        ASSERT_TRUE(waitUntil([&] { return model->downloads().downloadError().has_value(); }, 30000));
        EXPECT_GT(server.requests().size(), requests);
        EXPECT_EQ(refusing->folders().size(), 2);
    }
    L10n::setLanguage(QString());
}

TEST_F(ModelDownloadControlTest, ACancellationWhileTheModelLoadsEndsTheDownloadWithoutPublishingItsResult) {
    auto waiting = std::make_shared<FakeRuntime>(FakeRuntime::Mode::waits);
    auto model = controller(waiting);
    bool done = false;
    auto run = [](AppViewModel* m, bool* flag) -> QCoro::Task<void> {
        co_await m->downloads().downloadModel();
        *flag = true;
    };
    QCoro::Task<void> task = run(model.get(), &done);
    ASSERT_TRUE(waitUntil([&] { return waiting->started(); }, 30000));

    model->downloads().cancelDownload();
    EXPECT_EQ(model->state(), AppState::needsModelDownload);
    waiting->letGo();
    ASSERT_TRUE(waitUntil([&] { return done; }, 5000));
    spinEventLoop(50);  // nothing late turns the cancellation into a failure
    EXPECT_EQ(model->state(), AppState::needsModelDownload);
    EXPECT_FALSE(model->engine().asrModels());
    EXPECT_FALSE(model->downloads().downloadError());
    EXPECT_FALSE(model->error());
}

}  // namespace
