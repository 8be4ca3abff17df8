// The Qwen3 engine on the whole road, on a real desktop (X server, session
// and accessibility buses, PulseAudio with a virtual microphone): its model
// downloaded from a model hub on 127.0.0.1 that serves the generated
// Qwen3-ASR export (engines/qwen3_fixture.h: it hears tones) by the
// controller's download with Qwen3 chosen, verified, and loaded; then a
// held-key dictation of the hello tone is pasted into a text field of
// another program.

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/desktop_dictation.h"
#include "controller/engine_lifecycle.h"
#include "core/async.h"
#include "engines/engine_runtime_availability.h"
#include "engines/qwen3_engine.h"
#include "engines/qwen3_fixture.h"
#include "engines/qwen3_onnx_runtime.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

using namespace desktoptest;
namespace fixture = qwen3_fixture;

namespace {

// This system, with the Qwen3 runtime fetching the generated export.
class Qwen3Machine final : public EngineRuntimeAvailability {
public:
    explicit Qwen3Machine(std::shared_ptr<Qwen3Runtime> qwen3) : qwen3_(std::move(qwen3)) {}
    bool platformSpeechPresent() const override { return system_->platformSpeechPresent(); }
    QCoro::Task<QStringList> platformSpeechLocales() const override {
        QCoro::Task<QStringList> locales = system_->platformSpeechLocales();
        QStringList found = co_await locales;
        co_return found;
    }
    std::shared_ptr<Qwen3Runtime> qwen3Runtime() const override { return qwen3_; }
    std::shared_ptr<WhisperRuntime> whisperRuntime() const override { return system_->whisperRuntime(); }
    std::shared_ptr<ParakeetRuntime> parakeetRuntime() const override { return system_->parakeetRuntime(); }

private:
    std::shared_ptr<const EngineRuntimeAvailability> system_ = EngineRuntimeAvailability::system();
    std::shared_ptr<Qwen3Runtime> qwen3_;
};

class Qwen3DictationEndToEnd : public DesktopDictation {
protected:
    void SetUp() override {
        DesktopDictation::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(hub.listening());
        fixture::serve(hub);
        defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
        runtime = std::make_shared<OnnxQwen3Runtime>(fixture::source(Qwen3ModelSource::system().folder));
        const std::optional<QString> tone = whisperHelloTone(folder.path());
        ASSERT_TRUE(tone) << "the recording could not be written";
        helloTone = *tone;
    }

    // The controller as the program makes it, on this system with its Qwen3 runtime.
    void launchWithQwen3() {
        hotkeys.reset();
        viewModel.reset();
        AppViewModel::Environment environment = AppViewModel::Environment::system();
        environment.engineRuntimes = std::make_shared<Qwen3Machine>(runtime);
        viewModel = std::make_unique<AppViewModel>(container.get(), std::move(environment));
        endings.clear();
        states.clear();
        QObject::connect(viewModel.get(), &AppViewModel::dictationEnded, &watching,
                         [this](quint64, bool success) { endings.push_back(success); });
        QObject::connect(viewModel.get(), &AppViewModel::stateChanged, &watching,
                         [this](const AppState& state) { states << state.description(); });
    }

    hubtest::HubServer hub;
    std::shared_ptr<OnnxQwen3Runtime> runtime;
    QString helloTone;
};

}  // namespace

TEST_F(Qwen3DictationEndToEnd, TheDownloadedModelDictatesHelloWorldIntoTheFocusedField) {
    defaults().setString(QStringLiteral("selectedTranscriptionEngine"), QStringLiteral("qwen3"));
    useSettings(QStringLiteral("en"), true);
    ASSERT_NO_FATAL_FAILURE(openHistoryStore());
    TextField field;
    ASSERT_TRUE(field.start()) << "the text field did not get the focus";

    // The first launch of a user who chose Qwen3: its model is not on disk,
    // so the controller asks for it, and the download window's download
    // fetches the six files from the pinned commit, each verified, into the
    // speech package's models folder, and makes the controller ready.
    ASSERT_NO_FATAL_FAILURE(launchWithQwen3());
    viewModel->applyOnboardingDefaults();
    ASSERT_TRUE(waitUntil([&] { return viewModel->state() == AppState::needsModelDownload; }, 20000))
        << qPrintable(viewModel->state().description());
    EXPECT_EQ(viewModel->requiredModel().engine, EngineType::qwen3);
    EXPECT_EQ(viewModel->requiredModel().name, QStringLiteral("Qwen3"));
    EXPECT_TRUE(viewModel->requiredModel().size.contains(QStringLiteral("987 MB"))) << viewModel->requiredModel().size.toStdString();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedTranscriptionEngine")), QStringLiteral("qwen3"));
    useSettings(QStringLiteral("en"), true);
    QCoro::waitFor(viewModel->downloads().downloadModel());
    ASSERT_EQ(viewModel->state(), AppState::idle) << qPrintable(viewModel->downloads().downloadError().value_or(QString()));
    EXPECT_FALSE(viewModel->downloads().downloadError());
    EXPECT_TRUE(states.contains(AppState::downloading(0.0).description())) << statesSeen();
    EXPECT_TRUE(runtime->modelsPresent());
    for (const QString& path : Qwen3SpeechModel::files()) {
        EXPECT_EQ(readFileBytes(runtime->source().folder + QLatin1Char('/') + path), fixture::bytes(path))
            << path.toStdString();
        EXPECT_EQ(hub.countRequests(fixture::filePath(path)), 1) << path.toStdString();
    }

    connectHotkeys();
    ASSERT_NO_FATAL_FAILURE(holdHotkeyWhilePlaying(helloTone, 1000));
    ASSERT_TRUE(waitForTheEnd()) << "the dictation did not end; states: " << statesSeen();
    ASSERT_EQ(endings, std::vector<bool>{true}) << qPrintable(viewModel->error() ? viewModel->error()->errorDescription() : QString());
    EXPECT_EQ(viewModel->state(), AppState::idle);

    // The engine that made it: Qwen3 over the downloaded export.
    const auto engine = std::dynamic_pointer_cast<Qwen3Engine>(viewModel->engine().transcriptionEngine());
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->isModelLoaded());

    const QString expected = QStringLiteral("Hello world. ");
    ASSERT_TRUE(waitUntil([&] { return !field.text().isEmpty(); }, 10000)) << "nothing was pasted";
    EXPECT_EQ(field.text(), expected);
    EXPECT_EQ(field.history(), QStringList{expected}) << "the text arrived in pieces or twice";

    HistoryContext* history = viewModel->historyContext();
    ASSERT_TRUE(history);
    const std::vector<TranscriptionRecordPtr> records = history->fetch().value_or(std::vector<TranscriptionRecordPtr>{});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front()->originalText(), QStringLiteral("Hello world."));

    const QStringList log = flowLogMessages();
    const QStringList missing = missingOrOutOfOrder(log, {
                                                             QStringLiteral("[3/7] Starting transcription with Qwen3 (qwen3)"),
                                                             QStringLiteral("[3/7] Raw text: \"Hello world.\""),
                                                             QStringLiteral("[INJECT] Final text to inject: ") + expected,
                                                             QStringLiteral("[INJECT] Injection successful"),
                                                             QStringLiteral("========== SESSION S001 END (SUCCESS) =========="),
                                                         });
    EXPECT_TRUE(missing.isEmpty()) << "missing or out of order:\n  " << missing.join(QStringLiteral("\n  ")).toStdString()
                                   << "\nflow log:\n" << log.join(QLatin1Char('\n')).toStdString();
}
