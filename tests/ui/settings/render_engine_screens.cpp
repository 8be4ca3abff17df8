// Renders the settings window's engine page offscreen into PNG files, for
// review (docs/screens/ holds what it made):
//
//   render_engine_screens <output folder> [--scale 2] [--font-scale 1.5]
//
// --scale renders at that device pixel ratio (QT_SCALE_FACTOR), --font-scale
// with the application font that many times larger; the file names then
// carry both ("engine-page-parakeet@2x-font1.5.png").
//
// Every state is reached the way a user reaches it, through the page's own
// operations over the program's shared stores: the models come from a model
// hub on 127.0.0.1 serving the generated Parakeet export and the generated
// Whisper folder (as the base variant), a download in progress is one whose
// file the hub holds back half-way, a failed download one whose file the hub
// refuses. It runs under a temporary home, so nothing of the user's settings
// or models is read or written.

#include "ui/screen_run.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "engines/engine_download_state.h"
#include "engines/whisper_model_manager.h"
#include "history/transcription_record.h"
#include "models/model_hub_downloader.h"
#include "platform/model_container.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/fake_environment.h"
#include "support/hub_server.h"
#include "ui/settings/engine_picker_view.h"
#include "ui/settings/rewrite_engine_picker_view.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Lets layouts and animations finish.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The generated Parakeet export as the hub lists its repository.
void serveParakeet(hubtest::HubServer& hub) {
    const QString folder = QStringLiteral(MURMELA_FIXTURE_DIR "/parakeet_tdt/");
    const struct {
        const char* name;
        const char* generated;
        bool lfs;
    } files[] = {
        {"encoder-model.int8.onnx", "encoder-model.onnx", true},
        {"decoder_joint-model.int8.onnx", "decoder_joint-model.onnx", true},
        {"vocab.txt", "vocab.txt", false},
        {"config.json", "config.json", false},
    };
    for (const auto& file : files)
        hub.addFile(QString::fromLatin1(file.name), readBytes(folder + QString::fromLatin1(file.generated)), file.lfs);
}

// The generated Whisper folder as the base variant's export.
void serveWhisper(hubtest::HubServer& hub) {
    hub.setCommit(hubtest::kCommit);
    const QString folder = QStringLiteral(MURMELA_FIXTURE_DIR "/whisper_tiny");
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString name = QDir(folder).relativeFilePath(path);
        hub.addFile(name, readBytes(path), name.startsWith(QLatin1String("onnx/")));
    }
}

// The generated Gemma export, as the local language model's repository.
void serveGemma(hubtest::HubServer& hub) {
    hub.setCommit(hubtest::kCommit);
    const QString folder = QStringLiteral(MURMELA_FIXTURE_DIR "/gemma_model");
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString name = QDir(folder).relativeFilePath(path);
        hub.addFile(name, readBytes(path), name.startsWith(QLatin1String("onnx/")));
    }
}

class Renderer {
public:
    Renderer(AppViewModel& model, QString folder, QString suffix, double fontScale)
        : model_(model), folder_(std::move(folder)), suffix_(std::move(suffix)), fontScale_(fontScale) {}

    // A settings window at the engine page.
    void open() {
        settings_ = std::make_unique<SettingsView>(&model_);
        // (The offscreen screen is small: the window, fitted to it when it
        // shows, is given its own size again as on a desktop's screen.)
        settings_->show();
        settings_->resize(QSize(920, std::max(620, int(520 * fontScale_))).expandedTo(settings_->sizeHint()));
        settings_->setSelectedSection(SettingsSection::engine);
        screenWaitUntil([&] { return picker() && !EngineSettingsManager::shared().availableEngines().isEmpty(); });
        screenSettle(200);
    }
    void close() { settings_.reset(); }

    RewriteEnginePickerView* rewritePicker() const {
        QWidget* page = settings_ ? settings_->page(SettingsSection::engine) : nullptr;
        return page ? page->findChild<RewriteEnginePickerView*>(QStringLiteral("RewriteEnginePickerView")) : nullptr;
    }

    EnginePickerView* picker() const {
        QWidget* page = settings_ ? settings_->page(SettingsSection::engine) : nullptr;
        return page ? page->findChild<EnginePickerView*>(QStringLiteral("EnginePickerView")) : nullptr;
    }

    // The window grown to show the whole page, as a tall screen shows it.
    bool save(const char* name) {
        screenSettle(250);
        if (auto* scroll = settings_->page(SettingsSection::engine)->findChild<QScrollArea*>(); scroll && scroll->widget()) {
            const int hidden = scroll->widget()->sizeHint().height() - scroll->viewport()->height();
            if (hidden > 0) settings_->resize(settings_->width(), settings_->height() + hidden + 4);
        }
        screenSettle(150);
        QImage shot = settings_->grab().toImage();
        // A confirmation shows as a sheet over the window: drawn where the
        // window puts it, in the middle below the top edge.
        if (QMessageBox* box = picker()->confirmation(); box && box->isVisible()) {
            const QImage sheet = box->grab().toImage();
            QPainter painter(&shot);
            painter.fillRect(QRect(QPoint(0, 0), shot.size() / shot.devicePixelRatio()), QColor(0, 0, 0, 60));
            const QSize size = sheet.size() / sheet.devicePixelRatio();
            const QPoint at((shot.width() / shot.devicePixelRatio() - size.width()) / 2, 60);
            painter.drawImage(QRect(at, size), sheet);
        }
        const QString path = folder_ + QLatin1Char('/') + QLatin1String(name) + suffix_ + QStringLiteral(".png");
        const bool ok = shot.save(path);
        std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
        return ok;
    }

private:
    AppViewModel& model_;
    QString folder_;
    QString suffix_;
    double fontScale_;
    std::unique_ptr<SettingsView> settings_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_engine_screens");
    if (!run) return 2;
    const QString out = run->folder;
    const double fontScale = run->fontScale;
    const QString suffix = run->suffix();
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);

    QString error;
    auto container = ModelContainer::open(TranscriptionRecord::schema(), home.filePath(QStringLiteral("history.store")), &error);
    if (!container) {
        std::fprintf(stderr, "history store: %s\n", qPrintable(error));
        return 2;
    }
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    defaults.setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("apple_speech_analyzer"));
    AppViewModel model(container.get(), quietEnvironment());
    // One hub per repository: a hub lists the same files for every one.
    hubtest::HubServer hub;
    hubtest::HubServer whisperHub;
    hubtest::HubServer gemmaHub;
    if (!hub.listening() || !whisperHub.listening() || !gemmaHub.listening()) return 2;
    serveParakeet(hub);
    serveWhisper(whisperHub);
    serveGemma(gemmaHub);
    defaults.setString(ModelHubDownloader::baseURLKey, hub.base());

    bool ok = true;
    Renderer page(model, out, suffix, fontScale);
    const auto confirm = [&](EnginePickerView* picker) {
        if (!screenWaitUntil([&] { return picker->confirmation() && picker->confirmation()->isVisible(); }, 5000)) return false;
        picker->answerConfirmation(true);
        return true;
    };

    // The platform engine in use, nothing downloaded.
    page.open();
    ok &= page.save("engine-page-pocketsphinx");

    // A download the hub refuses: the card says why.
    EngineDownloadState& downloads = EngineDownloadState::shared();
    hub.setBehaviour(QStringLiteral("encoder-model.int8.onnx"), hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 503));
    page.picker()->selectEngine(EngineType::fluidAudio, true);
    ok &= confirm(page.picker());
    ok &= screenWaitUntil([&] { return !page.picker()->failureText(EngineType::fluidAudio).isEmpty(); });
    ok &= page.save("engine-page-download-failed");

    // A download under way: the hub sends half the encoder and holds the rest.
    const qint64 encoderSize = readBytes(QStringLiteral(MURMELA_FIXTURE_DIR "/parakeet_tdt/encoder-model.onnx")).size();
    hub.setBehaviour(QStringLiteral("encoder-model.int8.onnx"),
                     hubtest::Behaviour(hubtest::Behaviour::Mode::stall, encoderSize / 2));
    page.picker()->selectEngine(EngineType::fluidAudio, true);
    ok &= confirm(page.picker());
    ok &= screenWaitUntil([&] { return downloads.progress(EngineType::fluidAudio) > 0.2; });
    ok &= page.save("engine-page-downloading");
    page.picker()->cancelDownload(EngineType::fluidAudio);
    ok &= screenWaitUntil([&] { return !downloads.downloadingEngines().contains(EngineType::fluidAudio); });

    // The local language model downloading, with its cancel button: the hub
    // holds back the rest of its largest file.
    {
        const QString large = QStringLiteral("onnx/decoder_model_merged_q4.onnx_data");
        const qint64 size = readBytes(QStringLiteral(MURMELA_FIXTURE_DIR "/gemma_model/") + large).size();
        gemmaHub.setBehaviour(large, hubtest::Behaviour(hubtest::Behaviour::Mode::stall, size / 2));
        defaults.setString(ModelHubDownloader::baseURLKey, gemmaHub.base());
        RewriteEnginePickerView* rewrite = page.rewritePicker();
        ok &= rewrite != nullptr;
        if (rewrite) {
            rewrite->select(RewriteRow::gemma);
            ok &= screenWaitUntil([&] { return rewrite->showingDownloadAlert(); }, 5000);
            rewrite->answerDownloadAlert(true);
            ok &= screenWaitUntil([&] { return rewrite->downloadProgress() > 0.2; });
            ok &= page.save("engine-page-rewrite-downloading");
            rewrite->cancelDownload(RewriteRow::gemma);
            ok &= screenWaitUntil([&] { return !rewrite->isDownloading(RewriteRow::gemma); });
        }
        defaults.setString(ModelHubDownloader::baseURLKey, hub.base());
    }

    // Parakeet downloaded and chosen.
    hub.setBehaviour(QStringLiteral("encoder-model.int8.onnx"), hubtest::Behaviour());
    page.picker()->selectEngine(EngineType::fluidAudio, true);
    ok &= confirm(page.picker());
    ok &= screenWaitUntil([&] { return page.picker()->isOnDisk(EngineType::fluidAudio) && page.picker()->isInUse(EngineType::fluidAudio); });
    ok &= page.save("engine-page-parakeet");

    // Its trash button asks first.
    page.picker()->askToDelete(EngineType::fluidAudio);
    ok &= screenWaitUntil([&] { return page.picker()->confirmation() && page.picker()->confirmation()->isVisible(); }, 5000);
    ok &= page.save("engine-page-delete-confirmation");
    page.picker()->answerConfirmation(false);

    // Whisper base downloaded and chosen, its list open.
    defaults.setString(ModelHubDownloader::baseURLKey, whisperHub.base());
    page.picker()->selectWhisperVariant(WhisperModelVariant::base);
    ok &= confirm(page.picker());
    ok &= screenWaitUntil([&] { return page.picker()->isOnDisk(WhisperModelVariant::base); });
    page.close();
    page.open();
    ok &= screenWaitUntil([&] { return page.picker()->isWhisperExpanded(); }, 5000);
    ok &= page.save("engine-page-whisper");
    return ok ? 0 : 1;
}
