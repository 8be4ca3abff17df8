// The rewrite-engine picker over the program's own local Gemma engine: the
// generated model of tests/platform/fixtures/make_gemma_model.py served by a
// model hub on 127.0.0.1 is downloaded, verified and loaded for real when a
// row is confirmed, a corrupt download is refused and said under its row,
// a download cancelled from its row or the tray leaves no file, and deleting
// a row's model removes its folder.

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "llm/mlx_llm_engine.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/fake_environment.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "text/printers.h"
#include "ui/menubar/menu_bar_view.h"
#include "ui/settings/mlx_rewrite_model_engine.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using hubtest::Behaviour;
using hubtest::HubServer;
using LoadState = RewriteModelEngine::LoadState;

namespace {

const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

class PickerOverTheLocalModel : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        ASSERT_TRUE(hub.listening());
        const QDir root(gemma_fixture::modelFolder());
        for (const QString& file : gemma_fixture::modelFiles())
            hub.addFile(file, readFileBytes(root.filePath(file)), file.startsWith(QLatin1String("onnx/")));
        hub.setCommit(kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        settings().setSelectedRewriteEngine(RewriteEngineChoice::appleIntelligence);
        settings().setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
    }
    static EngineSettingsManager& settings() { return EngineSettingsManager::shared(); }

    HubServer hub;
    ConsoleCapture console;
};

}  // namespace

TEST_F(PickerOverTheLocalModel, DownloadsLoadsReportsAndDeletesTheRealModels) {
    MLXLLMEngine gemma;
    MLXRewriteModelEngine engine(gemma);
    QList<LoadState> states;
    QObject::connect(&engine, &RewriteModelEngine::loadStateChanged, [&] { states << engine.loadState(); });
    RewriteEnginePickerView picker(engine, settings());
    picker.show();
    const auto& small = picker.rowWidgets(RewriteRow::gemma);
    const auto& large = picker.rowWidgets(RewriteRow::gemmaLarge);
    EXPECT_FALSE(picker.isDownloaded(RewriteRow::gemma));
    EXPECT_FALSE(picker.isDownloaded(RewriteRow::gemmaLarge));
    EXPECT_EQ(engine.highlights(MLXModelChoice::gemma4_e4b), highlights(MLXModelChoice::gemma4_e4b));
    EXPECT_EQ(engine.caveats(MLXModelChoice::gemma4_e2b), caveats(MLXModelChoice::gemma4_e2b));

    // The smaller model: chosen, confirmed, downloaded and loaded.
    picker.select(RewriteRow::gemma);
    ASSERT_TRUE(picker.showingDownloadAlert());
    picker.answerDownloadAlert(true);
    EXPECT_TRUE(console.contains(u("[REWRITE_PICKER] startDownload: Gemma 4 E2B")));
    ASSERT_TRUE(waitUntil([&] { return !picker.downloadingModel(); }, 60000));
    EXPECT_EQ(engine.loadState(), LoadState::loaded());
    EXPECT_EQ(engine.currentModel(), MLXModelChoice::gemma4_e2b);
    EXPECT_EQ(gemma.loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first().kind, LoadState::Kind::loading);
    EXPECT_TRUE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
    EXPECT_TRUE(picker.downloadedSnapshot().value(MLXModelChoice::gemma4_e2b));
    EXPECT_DOUBLE_EQ(picker.downloadProgress(), 1.0);
    EXPECT_EQ(small.symbol->property("symbol").toString(), u("checkmark.circle.fill"));
    EXPECT_FALSE(small.trash->isHidden());
    EXPECT_TRUE(picker.isSelected(RewriteRow::gemma));

    // The larger one arrives damaged: refused, said under its row, not on disk.
    hub.setBehaviour(QStringLiteral("onnx/decoder_model_merged_q4.onnx_data"), Behaviour(Behaviour::Mode::corrupt));
    picker.select(RewriteRow::gemmaLarge);
    ASSERT_TRUE(picker.showingDownloadAlert());
    picker.answerDownloadAlert(true);
    ASSERT_TRUE(waitUntil([&] { return console.contains(u("[REWRITE_PICKER] download error: A downloaded file does not "
                                                          "match its checksum: onnx/decoder_model_merged_q4.onnx_data")); },
                          60000))
        << console.lines().join(u("\n")).toStdString();
    EXPECT_EQ(engine.loadState().kind, LoadState::Kind::failed);
    EXPECT_EQ(engine.currentModel(), MLXModelChoice::gemma4_e4b);
    EXPECT_FALSE(picker.downloadingModel());
    EXPECT_EQ(large.description->text(), u("Download failed: ") + engine.loadState().message);
    EXPECT_EQ(large.symbol->property("symbol").toString(), u("arrow.down.circle"));
    EXPECT_FALSE(engine.isDownloaded(MLXModelChoice::gemma4_e4b));
    // Loading the larger one let the smaller one go, but it stays on disk.
    EXPECT_TRUE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));

    // Deleting the smaller model removes its folder.
    const QString folder = MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b);
    ASSERT_TRUE(QFileInfo::exists(folder));
    picker.askToDelete(RewriteRow::gemma);
    picker.answerDeleteAlert(true);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
    EXPECT_FALSE(picker.downloadedSnapshot().value(MLXModelChoice::gemma4_e2b));
    EXPECT_EQ(small.symbol->property("symbol").toString(), u("arrow.down.circle"));
}

// The settings page's picker is over the program's own engine.
TEST_F(PickerOverTheLocalModel, ThePagesPickerFollowsTheProgramsEngine) {
    RewriteEnginePickerView picker;
    picker.show();
    EXPECT_EQ(MLXRewriteModelEngine::shared().loadState(), LoadState::idle());
    picker.select(RewriteRow::gemma);
    picker.answerDownloadAlert(true);
    ASSERT_TRUE(waitUntil([&] { return !picker.downloadingModel(); }, 60000));
    EXPECT_EQ(MLXLLMEngine::shared().loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);
    EXPECT_EQ(MLXLLMEngine::shared().currentModel(), MLXModelChoice::gemma4_e2b);
    EXPECT_EQ(MLXRewriteModelEngine::shared().loadState(), LoadState::loaded());
    EXPECT_TRUE(picker.downloadedSnapshot().value(MLXModelChoice::gemma4_e2b));
    EXPECT_EQ(settings().selectedRewriteEngine(), RewriteEngineChoice::mlxGemma4);
}

namespace {

// No file of the model is left: neither its folder nor its staged parts.
bool leavesNothingOnDisk(MLXModelChoice model) {
    const QFileInfo folder(MLXLLMEngine::modelDirectory(model));
    const QString staged =
        folder.path() + QLatin1Char('/') + ModelHubDownloader::stagingFolderName + QLatin1Char('/') + folder.fileName();
    return !folder.exists() && !QFileInfo::exists(staged);
}

}  // namespace

// A Gemma download stopped from its row on the engine page and from the
// tray panel's download row: the transfer ends, its partial files go, and
// the row offers the download again (asking first).
TEST_F(PickerOverTheLocalModel, ADownloadIsCancelledFromItsRowAndFromTheTrayAndItsFilesGo) {
    // The large file stalls part-way, so that the download is caught under way.
    hub.setBehaviour(QStringLiteral("onnx/decoder_model_merged_q4.onnx_data"), Behaviour(Behaviour::Mode::stall, 4096));
    MLXLLMEngine gemma;
    MLXRewriteModelEngine engine(gemma);
    AppViewModel::Environment env = quietEnvironment();
    env.localModel = &gemma;
    AppViewModel model(nullptr, env);
    model.setState(AppState::idle);
    MenuBarView tray(&model);
    RewriteEnginePickerView picker(engine, settings());
    picker.show();
    const auto& row = picker.rowWidgets(RewriteRow::gemma);
    const QString staging = QFileInfo(MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b)).path() +
                            QLatin1Char('/') + ModelHubDownloader::stagingFolderName;

    for (const bool fromTray : {false, true}) {
        SCOPED_TRACE(fromTray ? "from the tray" : "from the row");
        picker.select(RewriteRow::gemma);
        ASSERT_TRUE(picker.showingDownloadAlert()) << "the download is asked for first";
        picker.answerDownloadAlert(true);
        ASSERT_TRUE(picker.isDownloading(RewriteRow::gemma));
        EXPECT_TRUE(row.cancel->isVisibleTo(&picker)) << "the row offers to cancel its download";
        ASSERT_TRUE(waitUntil([&] { return tray.showsDownload(); }, 20000));
        EXPECT_EQ(tray.downloadText(), L10n::string(QStringLiteral("menu.downloading_named %@"), {u("Gemma 4 E2B")}));
        ASSERT_TRUE(tray.downloadCancelButton()->isVisibleTo(&tray));
        // Files have begun to arrive.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(staging) || QFileInfo::exists(
                                                MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b)); },
                              20000));

        if (fromTray) tray.downloadCancelButton()->click();
        else row.cancel->click();

        ASSERT_TRUE(waitUntil([&] { return !picker.isDownloading(RewriteRow::gemma); }, 20000));
        ASSERT_TRUE(waitUntil([&] { return leavesNothingOnDisk(MLXModelChoice::gemma4_e2b); }, 20000))
            << "the partial files stayed";
        ASSERT_TRUE(waitUntil([&] { return !tray.showsDownload(); }, 20000));
        EXPECT_EQ(gemma.loadState().kind, MLXLLMEngine::LoadState::Kind::idle);
        EXPECT_FALSE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
        // Offered again, not as a failure.
        EXPECT_FALSE(row.cancel->isVisibleTo(&picker));
        EXPECT_EQ(row.symbol->property("symbol").toString(), u("arrow.down.circle"));
        EXPECT_TRUE(row.cloud->isVisibleTo(&picker));
        EXPECT_EQ(row.description->text(), descriptionOf(RewriteRow::gemma));
        EXPECT_TRUE(row.select->isEnabled());
    }
}
