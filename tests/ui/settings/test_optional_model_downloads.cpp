// The models a feature needs beside the speech engines', over a model hub on
// 127.0.0.1: vocabulary boosting's CTC model is asked for with its size when
// boosting is switched on, downloads only once the user agrees, shows on the
// post-processing page and in the tray's download row, and a cancel from
// either leaves no partial file and offers the download again, plainly; its
// engine's warm-up fetches nothing unasked. The meaning check's model is
// asked for by its first rewrite, not fetched, and once agreed to shows in
// the tray, whose cancel leaves nothing behind. Offscreen.

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "engines/ctc_model_download_manager.h"
#include "llm/semantic_similarity_service.h"
#include "models/model_hub_downloader.h"
#include "models/optional_model_download.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "ui/kit/confirmation.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/settings/optional_model_download_prompter.h"
#include "ui/settings/quick_settings_view.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/widgets.h"
#include "ui/settings/voice_commands_settings_view.h"

#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using hubtest::Behaviour;
using hubtest::HubServer;
using hubtest::pattern;

namespace {


// No file of a download into `folder` is left: neither the folder nor its staged parts.
bool leavesNothingOnDisk(const QString& folder) {
    const QFileInfo info(folder);
    const QString staged =
        info.path() + QLatin1Char('/') + ModelHubDownloader::stagingFolderName + QLatin1Char('/') + info.fileName();
    return !info.exists() && !QFileInfo::exists(staged);
}

bool partFetched(const QString& folder) {
    const QFileInfo info(folder);
    return info.exists() || QFileInfo::exists(info.path() + QLatin1Char('/') + ModelHubDownloader::stagingFolderName);
}

class OptionalModelDownloads_ : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        ASSERT_TRUE(hub.listening());
        hub.setCommit(hubtest::kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    }
    void TearDown() override { L10n::setLanguage(QString()); }

    HubServer hub;
};

class VocabularyModelDownload : public OptionalModelDownloads_ {
protected:
    void SetUp() override {
        OptionalModelDownloads_::SetUp();
        hub.addFile(QStringLiteral("model.int8.onnx"), pattern(400000, 1), true);
        hub.addFile(QStringLiteral("vocab.txt"), QByteArray("a 0\nb 1\n"), false);
        UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
        UserDefaults::standard().setString(QStringLiteral("transcriptionContext"), QStringLiteral("Kubernetes"));
    }
    static CtcModelDownloadManager& manager() { return CtcModelDownloadManager::shared(); }
};

}  // namespace

// Switching boosting on asks first, with the size; a cancel from the page's
// row and one from the tray each stop the download, remove what it fetched
// and offer it again without a failure; agreed to once more, it completes.
TEST_F(VocabularyModelDownload, BoostingAsksFirstItsDownloadShowsOnThePageAndInTheTrayAndEachCancelLeavesNothing) {
    // The model stalls part-way, so that the download is caught under way.
    hub.setBehaviour(QStringLiteral("model.int8.onnx"), Behaviour(Behaviour::Mode::stall, 4096));
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::idle);
    MenuBarView tray(&model);
    PostProcessingSources sources = PostProcessingSources::system();
    VoiceCommandsSettingsView page(nullptr, sources);
    page.resize(720, 900);
    page.show();
    OptionalModelDownloadRow* row = page.boostingModelRow();
    ASSERT_TRUE(row);
    const QString folder = manager().modelDirectory();

    page.boostingSwitch()->click();
    ASSERT_TRUE(row->question()) << "switching boosting on asks for its model first";
    EXPECT_TRUE(row->question()->informativeText().contains(u("Size: ~97 MB"))) << row->question()->informativeText().toStdString();
    EXPECT_EQ(row->question()->text(), u("Download Parakeet CTC 0.6B?"));
    spinEventLoop(100);
    EXPECT_EQ(hub.requests().size(), 0) << "nothing is fetched before the user agrees";
    EXPECT_TRUE(row->isVisibleTo(&page));
    EXPECT_EQ(row->downloadButton()->text(), u("Download"));

    for (const bool fromTray : {false, true}) {
        SCOPED_TRACE(fromTray ? "from the tray" : "from the row");
        if (!row->question()) row->downloadButton()->click();
        ASSERT_TRUE(row->question());
        kit::confirmButton(row->question())->click();
        ASSERT_TRUE(manager().userDownload().isDownloading());
        EXPECT_TRUE(row->cancelButton()->isVisibleTo(&page)) << "the row offers to cancel its download";
        EXPECT_TRUE(row->progressBar()->isVisibleTo(&page));
        ASSERT_TRUE(waitUntil([&] { return tray.showsDownload(); }, 20000));
        EXPECT_EQ(tray.downloadText(), L10n::string(u("menu.downloading_named %@"), {u("Parakeet CTC 0.6B")}));
        ASSERT_TRUE(tray.downloadCancelButton()->isVisibleTo(&tray));
        ASSERT_TRUE(waitUntil([&] { return partFetched(folder); }, 20000));

        if (fromTray) tray.downloadCancelButton()->click();
        else row->cancelButton()->click();

        ASSERT_TRUE(waitUntil([&] { return !manager().userDownload().isDownloading(); }, 20000));
        ASSERT_TRUE(waitUntil([&] { return leavesNothingOnDisk(folder); }, 20000)) << "the partial files stayed";
        ASSERT_TRUE(waitUntil([&] { return !tray.showsDownload(); }, 20000));
        EXPECT_FALSE(manager().isModelComplete());
        // Said plainly, offered again; not a failure.
        EXPECT_EQ(manager().userDownload().phase(), OptionalModelDownload::Phase::cancelled);
        EXPECT_EQ(row->textLabel()->text(), L10n::string(u("download.cancelled.note")));
        EXPECT_FALSE(row->cancelButton()->isVisibleTo(&page));
        EXPECT_TRUE(row->downloadButton()->isVisibleTo(&page));
        EXPECT_EQ(row->downloadButton()->text(), u("Download"));
    }

    // Agreed to again with the hub whole: downloaded, and the row goes.
    hub.setBehaviour(QStringLiteral("model.int8.onnx"), Behaviour());
    row->downloadButton()->click();
    ASSERT_TRUE(row->question());
    kit::confirmButton(row->question())->click();
    ASSERT_TRUE(waitUntil([&] { return !manager().userDownload().isDownloading(); }, 30000));
    EXPECT_TRUE(manager().isModelComplete());
    EXPECT_FALSE(row->isVisibleTo(&page));
}

// Declined, nothing is fetched and boosting's row still offers the model;
// the engine's warm-up asks for it rather than fetching it.
TEST_F(VocabularyModelDownload, TheWarmUpAsksForTheModelAndFetchesNothingUnasked) {
    int asked = 0;
    QObject::connect(&manager().userDownload(), &OptionalModelDownload::downloadWanted, [&] { ++asked; });
    bool failed = false;
    auto warm = [&]() -> QCoro::Task<void> {
        try {
            QCoro::Task<QString> folder = manager().installedModelFolder();
            co_await folder;
        } catch (const std::exception&) {
            failed = true;
        }
    };
    QCoro::waitFor(warm());
    EXPECT_TRUE(failed);
    EXPECT_EQ(asked, 1);
    spinEventLoop(100);
    EXPECT_EQ(hub.requests().size(), 0);
    EXPECT_FALSE(manager().isDownloading());

    // The prompter puts the question; declining fetches nothing.
    OptionalModelDownloadPrompter prompter;
    prompter.watch(manager().userDownload(), u("Boosting needs it."));
    manager().userDownload().askForDownload(true);
    ASSERT_TRUE(waitUntil([&] { return prompter.question() != nullptr; }, 5000));
    EXPECT_TRUE(prompter.question()->informativeText().startsWith(u("Boosting needs it.\n\nSize: ~97 MB")));
    kit::cancelButton(prompter.question())->click();
    spinEventLoop(100);
    EXPECT_EQ(hub.requests().size(), 0);
    EXPECT_FALSE(manager().userDownload().isDownloading());
}

// Boosting switched on from the quick settings asks the same question
// (through the prompter, once the panel's click has returned), and fetches
// nothing before the answer.
TEST_F(VocabularyModelDownload, BoostingSwitchedOnInTheQuickSettingsAsksForItsModel) {
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::idle);
    OptionalModelDownloadPrompter prompter(&model);
    prompter.watchProgramsDownloads();
    QuickSettingsView view(&model, [] {}, QuickSettingsSources::system());
    view.show();
    ASSERT_EQ(view.vocabularySwitch()->key(), u("ctcVocabularyBoostingEnabled"));
    view.vocabularySwitch()->click();
    EXPECT_TRUE(UserDefaults::standard().boolForKey(QStringLiteral("ctcVocabularyBoostingEnabled")));
    ASSERT_TRUE(waitUntil([&] { return prompter.question() != nullptr; }, 5000));
    EXPECT_EQ(prompter.question()->text(), u("Download Parakeet CTC 0.6B?"));
    EXPECT_TRUE(prompter.question()->informativeText().contains(u("Size: ~97 MB")));
    EXPECT_EQ(hub.requests().size(), 0);
    kit::confirmButton(prompter.question())->click();
    ASSERT_TRUE(waitUntil([&] { return !manager().userDownload().isDownloading(); }, 30000));
    EXPECT_TRUE(manager().isModelComplete());
}

namespace {

class MeaningCheckModelDownload : public OptionalModelDownloads_ {
protected:
    void SetUp() override {
        OptionalModelDownloads_::SetUp();
        const HubModelExport model = SemanticSimilarityService::embeddingExport();
        hub.addFile(QStringLiteral("config.json"), QByteArray("{}"), false);
        hub.addFile(QStringLiteral("tokenizer.json"), QByteArray("{}"), false);
        hub.addFile(QStringLiteral("onnx/model_quantized.onnx"), pattern(400000, 2), true);
        // The model stalls part-way, so that the download is caught under way.
        hub.setBehaviour(QStringLiteral("onnx/model_quantized.onnx"), Behaviour(Behaviour::Mode::stall, 4096));
    }
};

}  // namespace

// The first check that needs the model asks for it and fetches nothing; the
// user's yes starts its download, which the tray shows and cancels, leaving
// nothing behind.
TEST_F(MeaningCheckModelDownload, TheFirstCheckAsksForTheModelAndTheTraysCancelLeavesNothing) {
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::idle);
    MenuBarView tray(&model);
    OptionalModelDownloadPrompter prompter(&model);
    prompter.watchProgramsDownloads();
    SemanticSimilarityService service(&SemanticSimilarityService::installedEmbeddingModelFolder,
                                      SemanticSimilarityService::userConsentedFetch());
    const QString folder = SemanticSimilarityService::embeddingModelFolder();

    const std::optional<double> score =
        QCoro::waitFor(service.similarity(u("The cat sleeps on the sofa."), u("A cat is sleeping on the couch.")));
    EXPECT_EQ(score, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return prompter.question() != nullptr; }, 5000)) << "the model is asked for";
    EXPECT_EQ(prompter.question()->text(), u("Download MiniLM?"));
    EXPECT_TRUE(prompter.question()->informativeText().contains(u("Size: ~135 MB")));
    ASSERT_TRUE(waitUntil([&] { return service.modelState() == SemanticSimilarityService::ModelState::missing; }, 5000));
    EXPECT_EQ(service.unavailableReason(),
              u("the sentence-embedding model is not installed; its download is offered and waits for the user"));
    EXPECT_EQ(hub.requests().size(), 0) << "nothing is fetched before the user agrees";

    kit::confirmButton(prompter.question())->click();
    ASSERT_TRUE(SemanticSimilarityService::userDownload().isDownloading());
    ASSERT_TRUE(waitUntil([&] { return tray.showsDownload(); }, 20000));
    EXPECT_EQ(tray.downloadText(), L10n::string(u("menu.downloading_named %@"), {u("MiniLM")}));
    ASSERT_TRUE(waitUntil([&] { return partFetched(folder); }, 20000));
    // A check meanwhile waits for no answer and starts nothing more.
    EXPECT_EQ(QCoro::waitFor(service.similarity(u("One text."), u("Another text."))), std::nullopt);

    tray.downloadCancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !SemanticSimilarityService::userDownload().isDownloading(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return leavesNothingOnDisk(folder); }, 20000)) << "the partial files stayed";
    ASSERT_TRUE(waitUntil([&] { return !tray.showsDownload(); }, 20000));
    EXPECT_EQ(SemanticSimilarityService::userDownload().phase(), OptionalModelDownload::Phase::cancelled);
    EXPECT_EQ(SemanticSimilarityService::installedEmbeddingModelFolder(), std::nullopt);
}
