// The profiles page and the tone editor over the program's own local Gemma
// engine: the generated model of tests/platform/fixtures/make_gemma_model.py
// served by a model hub on 127.0.0.1, downloaded, verified and loaded for
// real. Switching profiles on asks first, then downloads the model through
// the download sheet, which closes itself once it is loaded; turning profiles off during
// the download deletes that incomplete download; the tone editor's
// assistant drafts through the model.

#include "models/model_hub_downloader.h"
#include "llm/mlx_llm_engine.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "ui/settings/app_rules_settings_view.h"
#include "ui/settings/edit_tone_sheet.h"
#include "ui/settings/language_model_download_prompt.h"
#include "ui/settings/local_model_engine.h"
#include "ui/settings/profile_model_download_sheet.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>

#include <gtest/gtest.h>

using hubtest::HubServer;

namespace {

// Drives the profiles page and the tone editor end to end. The fixture fills a hub with the model
// files, stores the hub's address for the downloader and builds one services bundle that joins its
// own rules engine to the process-wide local model. The two page tests flip that engine's enabled
// flag, accept the prompt the view shows, then follow the download through the shared model's load
// state, the sheet's lifetime and the disk. The editor test skips the page and waits for a draft
// directly.
const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

class ProfilesOverTheLocalModel : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // hub.
        ASSERT_TRUE(hub.listening());
        const QDir root(gemma_fixture::modelFolder());
        // Each listed name is both the path below the fixture folder and the path on the hub, so
        // names under onnx/ keep their folder.
        for (const QString& file : gemma_fixture::modelFiles())
            hub.addFile(file, readFileBytes(root.filePath(file)), file.startsWith(QLatin1String("onnx/")));
        hub.setCommit(kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        UserDefaults::standard().setString(AppRulesEngine::defaultActionStorageKey, QStringLiteral("proofread"));
        EngineSettingsManager::shared().setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
        EngineSettingsManager::shared().setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
        services = ProfileEditorServices::system();
        // The view must watch the engine the tests switch, so the system one is replaced. The
        // pointer stays valid because the fixture outlives the test body.
        services.engine = &engine;
        services.localModel = &LocalModelEngine::shared();
    }

    HubServer hub;
    AppRulesEngine engine;
    ProfileEditorServices services;
};

}  // namespace

TEST_F(ProfilesOverTheLocalModel, SwitchingOnDownloadsTheModelAndTheSheetClosesOnceItIsLoaded) {
    LocalModelEngine& model = LocalModelEngine::shared();
    ASSERT_FALSE(model.isDownloaded(MLXModelChoice::gemma4_e2b));
    QWidget host;
    // The host owns the view and deletes it when the test ends.
    auto* view = new AppRulesSettingsView(services, &host);
    host.show();
    engine.setEnabled(true);
    ASSERT_TRUE(view->showingModelDownloadPrompt());
    view->downloadPrompt()->acceptButton()->click();
    ASSERT_TRUE(view->showingModelDownload());
    // A QPointer turns null when its object is destroyed, so the wait below proves the sheet is
    // gone and not merely hidden.
    QPointer<ProfileModelDownloadSheet> sheet = view->downloadSheet();
    ASSERT_TRUE(waitUntil([&] { return !sheet; }, 60000)) << "the sheet is still open";
    EXPECT_EQ(model.loadState(), LocalModelLoadState::loaded());
    EXPECT_EQ(model.currentModel(), MLXModelChoice::gemma4_e2b);
    EXPECT_TRUE(model.isDownloaded(MLXModelChoice::gemma4_e2b));
    EXPECT_TRUE(engine.isEnabled());

    // On disk and loaded: switching off and on again opens nothing and loads nothing.
    AppRulesEngine::setLocalModelUnloader({});
    engine.setEnabled(false);
    engine.setEnabled(true);
    EXPECT_FALSE(view->showingModelDownload());
    EXPECT_EQ(model.loadState(), LocalModelLoadState::loaded());
}

TEST_F(ProfilesOverTheLocalModel, TurningProfilesOffDuringTheDownloadDeletesThatIncompleteDownload) {
    hub.setStreaming(512, 40);  // slow enough to be caught downloading
    LocalModelEngine& model = LocalModelEngine::shared();
    QWidget host;
    auto* view = new AppRulesSettingsView(services, &host);
    host.show();
    engine.setEnabled(true);
    ASSERT_TRUE(view->showingModelDownloadPrompt());
    view->downloadPrompt()->acceptButton()->click();
    ASSERT_TRUE(view->showingModelDownload());
    QPointer<ProfileModelDownloadSheet> sheet = view->downloadSheet();
    const QString folder = MLXLLMEngine::modelDirectory(MLXModelChoice::gemma4_e2b);
    // The transfer must be under way before it is abandoned, otherwise there would be no
    // incomplete download to delete.
    ASSERT_TRUE(waitUntil([&] { return model.loadState().kind == LocalModelLoadState::Kind::loading; }, 10000));
    sheet->turnOff();
    EXPECT_FALSE(engine.isEnabled());
    // The switch is off at once, but the sheet gets up to 2 seconds to go and the folder up to 20,
    // so both are polled.
    EXPECT_TRUE(waitUntil([&] { return !sheet; }, 2000));
    EXPECT_EQ(model.loadState(), LocalModelLoadState::idle());
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(folder); }, 20000)) << folder.toStdString();
    EXPECT_FALSE(model.isDownloaded(MLXModelChoice::gemma4_e2b));
}

TEST_F(ProfilesOverTheLocalModel, TheToneAssistantDraftsThroughTheModel) {
    EditToneSheet sheet(EditToneSheet::Mode::create(), {}, TonesRegistry::shared(), EngineSettingsManager::shared(),
                        LocalModelEngine::shared());
    sheet.show();
    sheet.setAssistantExpanded(true);
    sheet.setAssistantDescription(QStringLiteral("Write a draft for calm notes"));
    // Runs the event loop until the coroutine finishes, so the checks below see its final result.
    QCoro::waitFor(sheet.generateInstruction());
    EXPECT_FALSE(sheet.assistantError()) << sheet.assistantError().value_or(QString()).toStdString();
    EXPECT_TRUE(sheet.tonePrompt().contains(QStringLiteral("Voice: a calm writer"))) << sheet.tonePrompt().toStdString();
    // The text kept from before the draft is the template a new tone starts with.
    EXPECT_EQ(sheet.promptBeforeAppend(), std::optional<QString>(EditToneSheet::templateInstruction()));
    EXPECT_EQ(LocalModelEngine::shared().loadState(), LocalModelLoadState::loaded());
}
