// Renders the post-processing page offscreen into PNG files, for review
// (docs/screens/):
//
//   render_post_processing_screens <folder> [--scale 2] [--font-scale 1.5]
//
// The page as this computer shows it before the local language model is
// downloaded (translation, auto-correction switched off with what is
// missing, voice commands with the
// list open over the program's built-in commands and one of the user's,
// vocabulary), with Parakeet chosen and boosting on (and its model's question
// and download, from a model hub on 127.0.0.1), with a system language
// model planted so that auto-correction and its timing show (and once
// unavailable, with its notices), the proofread question, and the
// voice-command sheet refusing a phrase of commas. It runs under a temporary
// home with settings of its own, so nothing of the user's is read or written.

#include "ui/screen_run.h"
#include "support/hub_server.h"
#include "core/l10n.h"
#include "engines/ctc_model_download_manager.h"
#include "models/model_hub_downloader.h"
#include "models/optional_model_download.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "text/voice_command_registry.h"
#include "ui/kit/confirmation.h"
#include "ui/settings/optional_model_download_prompter.h"
#include "ui/kit/widgets.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/settings/voice_command_list_view.h"
#include "ui/settings/voice_commands_settings_view.h"

#include <QApplication>
#include <QEventLoop>
#include <QLayout>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The whole page, as tall as its content at the settings window's page width.
bool savePage(VoiceCommandsSettingsView& page, int width, const QString& path) {
    fitScrollingPage(page, *page.scrollArea(), width);
    return saveScreen(page, path);
}

bool saveWindow(QWidget& window, const QString& path) {
    fitToContent(window);
    return saveScreen(window, path);
}

PostProcessingSources planted(AppleIntelligenceAvailability::Kind correction) {
    PostProcessingSources sources = PostProcessingSources::system();
    sources.correction = [correction] { return textProcessingGate(AppleIntelligenceAvailability::make(correction)); };
    return sources;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_post_processing_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    const int width = int(640 * std::max(1.0, run->fontScale));
    bool ok = true;

    VoiceCommandRegistry& registry = VoiceCommandRegistry::shared();
    registry.addUserCommand({QString(), VoiceCommandCategory::word, {QStringLiteral("sign off"), QStringLiteral("my signature")},
                             QStringLiteral("Kind regards, Ann Example"), false, std::nullopt});
    defaults().setBool(QStringLiteral("autoTranslateEnabled"), true);
    defaults().setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));
    defaults().setBool(QStringLiteral("voiceCommandsEnabled"), true);
    defaults().setBool(QStringLiteral("voiceCommandsListExpanded"), true);
    defaults().setString(QStringLiteral("transcriptionContext"), QStringLiteral("Murmela, Corvane, Kubernetes, Ann Example"));

    // As this computer shows it before the local model is downloaded:
    // auto-correction switched off, with what is missing.
    {
        VoiceCommandsSettingsView page(nullptr);
        ok &= savePage(page, width, run->file("post-processing-page"));
    }
    // Parakeet chosen: boosting instead of fuzzy matching.
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("fluidaudio"));
    defaults().setBool(QStringLiteral("ctcVocabularyBoostingEnabled"), true);
    defaults().setBool(QStringLiteral("voiceCommandsListExpanded"), false);
    {
        VoiceCommandsSettingsView page(nullptr);
        ok &= savePage(page, width, run->file("post-processing-page-parakeet"));

        // Boosting's model downloading from a model hub on 127.0.0.1 that
        // stops part-way, with its cancel; the question before it.
        hubtest::HubServer hub;
        hub.addFile(QStringLiteral("model.int8.onnx"), hubtest::pattern(400000, 1), true);
        hub.addFile(QStringLiteral("vocab.txt"), QByteArray("a 0\nb 1\n"), false);
        hub.setBehaviour(QStringLiteral("model.int8.onnx"), hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 200000));
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        page.boostingModelRow()->askToDownload();
        if (QMessageBox* question = page.boostingModelRow()->question()) {
            ok &= saveWindow(*question, run->file("post-processing-boosting-model-question"));
            kit::confirmButton(question)->click();
        } else {
            std::printf("the boosting model's question did not open\n");
            ok = false;
        }
        OptionalModelDownload& download = CtcModelDownloadManager::shared().userDownload();
        QEventLoop wait;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
            if (download.progress() > 0.3 || !download.isDownloading()) wait.quit();
        });
        poll.start(20);
        QTimer::singleShot(20000, &wait, &QEventLoop::quit);
        wait.exec();
        ok &= savePage(page, width, run->file("post-processing-page-boosting-downloading"));
        download.cancel();
        QTimer::singleShot(20000, &wait, &QEventLoop::quit);
        QObject::connect(&download, &OptionalModelDownload::changed, &wait, [&] {
            if (!download.isDownloading()) wait.quit();
        });
        if (download.isDownloading()) wait.exec();
    }
    defaults().removeObject(QStringLiteral("selectedTranscriptionEngine"));

    // With a system language model: auto-correction and, with previews shown, its timing.
    defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
    defaults().setBool(QStringLiteral("voiceCommandsEnabled"), false);
    {
        VoiceCommandsSettingsView page(nullptr, planted(AppleIntelligenceAvailability::Kind::available));
        ok &= savePage(page, width, run->file("post-processing-page-correction"));

        // The proofread question, on turning auto-correction on while the profiles proofread.
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        AppRulesEngine::shared().setEnabled(true);
        AppRulesEngine::shared().setDefaultActionKey(QStringLiteral("proofread"));
        page.autoCorrectSwitch()->click();
        if (QMessageBox* alert = page.proofreadConflictAlert()) {
            ok &= saveWindow(*alert, run->file("post-processing-proofread-question"));
            alert->reject();
        } else {
            std::printf("the proofread question did not open\n");
            ok = false;
        }
        AppRulesEngine::shared().setEnabled(false);
    }
    // A model that is there but not switched on: the reason under both sections.
    {
        VoiceCommandsSettingsView page(nullptr, planted(AppleIntelligenceAvailability::Kind::notEnabled));
        ok &= savePage(page, width, run->file("post-processing-page-unavailable"));
    }

    // The voice-command sheet refusing a phrase of commas.
    {
        EditVoiceCommandSheet sheet(EditVoiceCommandSheet::Mode::add(), {});
        sheet.setPhrase(QStringLiteral(", ,"));
        sheet.setReplacement(QStringLiteral("Ann"));
        sheet.show();
        ok &= saveWindow(sheet, run->file("voice-command-sheet-no-phrase"));
    }
    return ok ? 0 : 1;
}
