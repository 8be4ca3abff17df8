#pragma once

// The engine picker over stores of its own: an engine settings manager over a
// system whose runtimes the test chooses, a Whisper model manager over one
// export per variant and an engine download state whose Parakeet manager
// reads a free space the test sets, all downloading from a model hub on
// 127.0.0.1 that serves the files of a Whisper export and of the Parakeet
// export.

#include "core/l10n.h"
#include "engines/engine_download_state.h"
#include "engines/engine_runtime_availability.h"
#include "engines/model_download_manager.h"
#include "engines/scripted_qwen3_runtime.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_model_manager.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "ui/settings/engine_picker_view.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace pickertest {

using qwen3test::ScriptedQwen3Runtime;

constexpr qint64 kGiB = 1073741824;

// A system with the runtimes a test says it has: by default the platform
// recogniser with a US English model, ONNX Runtime (Parakeet and Whisper),
// and no Qwen3 runtime.
class Runtimes : public EngineRuntimeAvailability {
public:
    bool platformSpeech = true;
    QStringList locales{QStringLiteral("en_US")};
    bool onnx = true;
    std::shared_ptr<ScriptedQwen3Runtime> qwen3;

    bool platformSpeechPresent() const override { return platformSpeech; }
    QCoro::Task<QStringList> platformSpeechLocales() const override {
        const QStringList answer = platformSpeech ? locales : QStringList();
        co_return answer;
    }
    bool qwen3RuntimePresent() const override { return qwen3 != nullptr; }
    std::shared_ptr<Qwen3Runtime> qwen3Runtime() const override { return qwen3; }
    std::shared_ptr<WhisperRuntime> whisperRuntime() const override { return onnx ? whisper : nullptr; }
    bool parakeetRuntimePresent() const override { return onnx; }

    std::shared_ptr<WhisperRuntime> whisper = std::make_shared<whispertest::ScriptedWhisperRuntime>();
};

// One export per variant, all in the layout the hub serves below.
inline QList<WhisperModelExport> testExports() {
    QList<WhisperModelExport> exports;
    for (WhisperModelVariant variant : allWhisperModelVariants())
        exports << WhisperModelExport{variant, QStringLiteral("test/whisper-") + rawValue(variant), QStringLiteral("main"),
                                      QString(), QString()};
    return exports;
}

// A folder nobody can remove entries from while it lives, root included
// (root: the file system's immutable flag; others: no write permission).
class UnremovableFolder {
public:
    explicit UnremovableFolder(QString path) : path_(std::move(path)) {
        const QByteArray name = QFile::encodeName(path_);
        if (::geteuid() == 0) {
            const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY);
            if (fd < 0) return;
            int flags = 0;
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags |= FS_IMMUTABLE_FL;
                immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            ::close(fd);
            ok_ = immutable_;
        } else {
            ok_ = ::chmod(name.constData(), 0555) == 0;
        }
    }
    ~UnremovableFolder() {
        const QByteArray name = QFile::encodeName(path_);
        if (immutable_) {
            const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY);
            if (fd >= 0) {
                int flags = 0;
                if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                    flags &= ~FS_IMMUTABLE_FL;
                    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
                }
                ::close(fd);
            }
        } else if (ok_) {
            ::chmod(name.constData(), 0755);
        }
    }
    bool ok() const { return ok_; }

private:
    QString path_;
    bool ok_ = false;
    bool immutable_ = false;
};

class EnginePickerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        ASSERT_TRUE(server.listening());
        server.setCommit(hubtest::kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        serveFiles();
        runtimes = std::make_shared<Runtimes>();
        parakeetModels = TestEnvironment::home() + QStringLiteral("/parakeet-models");
        // Cases that share a process start without the models of the one before.
        QDir(parakeetModels).removeRecursively();
        QDir(qwen3Folder()).removeRecursively();
    }
    void TearDown() override {
        picker.reset();
        // Nothing may still download into the next case's cache.
        if (whisper) whisper->downloader().cancelAll();
        if (downloads) downloads->parakeetModelManager().cancelDownload();
    }

    // The Whisper export's and the Parakeet export's files.
    void serveFiles() {
        int seed = 0;
        for (const QString& name : WhisperModelManager::supportFiles()) {
            ++seed;
            server.addFile(name, hubtest::pattern(300 + seed, seed), false);
        }
        server.addFile(QStringLiteral("onnx/encoder_model.onnx"), hubtest::pattern(40000, 90), true);
        server.addFile(QStringLiteral("onnx/decoder_model_merged.onnx"), hubtest::pattern(30000, 91), true);
        // The Parakeet export's own files (its configuration is the Whisper one's name).
        if (!WhisperModelManager::supportFiles().contains(ModelDownloadManager::kConfigurationFileName))
            server.addFile(ModelDownloadManager::kConfigurationFileName, QByteArray("{\"model_type\": \"nemo-conformer-tdt\"}"), false);
        if (!WhisperModelManager::supportFiles().contains(ModelDownloadManager::kVocabularyFileName))
            server.addFile(ModelDownloadManager::kVocabularyFileName, QByteArray("<unk> 0\n<blk> 1\n"), false);
        server.addFile(ModelDownloadManager::kEncoderFileName, hubtest::pattern(60000, 92), true);
        server.addFile(ModelDownloadManager::kDecoderJointFileName, hubtest::pattern(20000, 93), true);
    }

    // The stores over the system of `runtimes`; the picker over them, not shown.
    void makeStores() {
        picker.reset();
        settings = std::make_unique<EngineSettingsManager>(runtimes, nullptr);
        whisper = std::make_unique<WhisperModelManager>(testExports());
        whisper->downloader().setStallTimeout(20000);
        auto* parakeet = new ModelDownloadManager(parakeetModels, [this] { return parakeetSpace; });
        downloads = std::make_unique<EngineDownloadState>(parakeet);
    }
    void makePicker() {
        picker = std::make_unique<EnginePickerView>(*settings, *whisper, *downloads);
        picker->setWhisperFreeSpaceReader([this] { return whisperSpace; });
        picker->setOnEngineReady([this](EngineType engine) { ready << engine; });
        picker->setBusyTest([this] { return busy; });
        picker->setQwen3ModelFolder(qwen3Folder());
    }
    // Stores and picker, shown, with its appear task ended.
    void make() {
        makeStores();
        makePicker();
        showAndRefresh();
    }
    void showAndRefresh() {
        int refreshed = 0;
        QObject::connect(picker.get(), &EnginePickerView::modelStatesRefreshed, picker.get(), [&refreshed] { ++refreshed; });
        picker->show();
        ASSERT_TRUE(waitUntil([&] { return refreshed > 0; }, 10000));
    }

    QString qwen3Folder() const { return TestEnvironment::home() + QStringLiteral("/speech-models/qwen3-asr-0.6b-coreml/f32"); }
    QString parakeetFolder() const { return downloads->parakeetModelManager().modelDirectory(); }

    // A model on disk, downloaded from the hub the way the program does.
    void downloadWhisper(WhisperModelVariant variant) {
        QCoro::waitFor(whisper->downloadModel(variant));
        ASSERT_TRUE(whisper->downloadedModels().contains(variant));
    }
    void downloadParakeet() {
        QCoro::waitFor(downloads->parakeetModelManager().downloadModel([](double) {}));
        downloads->setDownloaded(EngineType::fluidAudio, true);
        ASSERT_TRUE(ModelDownloadManager::isModelComplete(parakeetFolder()));
    }

    // The confirmation that shows, after checking it is the one expected.
    QMessageBox* shownBox(EnginePickerView::Confirmation which) {
        EXPECT_EQ(picker->shownConfirmation(), which);
        QMessageBox* box = picker->confirmation();
        EXPECT_TRUE(box && box->isVisible());
        return box;
    }
    // Answers the confirmation that shows from the keyboard.
    void pressOnConfirmation(Qt::Key key) {
        QMessageBox* box = picker->confirmation();
        ASSERT_TRUE(box);
        QTest::keyClick(box, key);
    }
    // Before a deletion Return answers Cancel: the user clicks the action.
    void clickConfirm() {
        QMessageBox* box = picker->confirmation();
        ASSERT_TRUE(box);
        auto* confirm = box->findChild<QPushButton*>(QStringLiteral("confirm"));
        ASSERT_TRUE(confirm);
        QTest::mouseClick(confirm, Qt::LeftButton);
    }

    hubtest::HubServer server;
    std::shared_ptr<Runtimes> runtimes;
    QString parakeetModels;
    ModelDownloadManager::FreeSpace parakeetSpace{qint64(100) * kGiB, QString()};
    ModelDownloadManager::FreeSpace whisperSpace{qint64(100) * kGiB, QString()};
    bool busy = false;
    QList<EngineType> ready;
    ConsoleCapture console;

    std::unique_ptr<EngineSettingsManager> settings;
    std::unique_ptr<WhisperModelManager> whisper;
    std::unique_ptr<EngineDownloadState> downloads;
    std::unique_ptr<EnginePickerView> picker;
};

}  // namespace pickertest
