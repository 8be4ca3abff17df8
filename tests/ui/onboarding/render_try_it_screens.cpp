// Renders the first run's try-it page offscreen into PNG files, for review
// (docs/screens/):
//
//   render_try_it_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "onboarding-try-it-engines": the engine choice open with its cards and the
// Whisper sizes; "onboarding-try-it-download": Parakeet's download under way;
// "onboarding-try-it-failure": its download failed on a machine without the
// platform recogniser, the banner offering Whisper Small; "onboarding-try-it-
// ready": ready to record; "onboarding-try-it-transcript": a transcript
// shown. The page is 500 wide, as in the first-run panel, and as tall as its
// content (in the panel it scrolls). The machine, the microphone and the
// demo's engine are made up; it runs under a temporary home.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "controller/onboarding_demo.h"
#include "engines/engine_download_state.h"
#include "engines/engine_runtime_availability.h"
#include "engines/model_download_manager.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_model_manager.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/try_it_engine_setup.h"
#include "ui/onboarding/try_it_step.h"
#include "ui/screen_run.h"

#include <QApplication>
#include <QScrollArea>

#include <qcoro/qcorotask.h>

namespace {

// Builds the try-it page over made-up parts, brings it into five states and saves a picture of
// each. A Scene owns the machine, the managers, the controller and the page; main drives it
// through the page's own calls or by setting a manager's state, and then save() fits the page to
// its content and writes the file. The scenes share the process-wide UserDefaults, so the Scene
// constructor resets the keys it depends on. main puts the temporary home in place before the
// first Scene exists, because the settings, the recordings and the model folder go there.
class MadeUpMachine : public EngineRuntimeAvailability {
public:
    // Presence and the locale list are both derived from this flag, so they cannot contradict each
    // other. It is read at each call and must therefore be set before a manager first asks.
    bool recogniser = true;
    bool platformSpeechPresent() const override { return recogniser; }
    QCoro::Task<QStringList> platformSpeechLocales() const override {
        const QStringList locales = recogniser ? QStringList{QStringLiteral("en_US")} : QStringList();
        co_return locales;
    }
    bool qwen3RuntimePresent() const override { return false; }
    std::shared_ptr<Qwen3Runtime> qwen3Runtime() const override { return nullptr; }
    std::shared_ptr<WhisperRuntime> whisperRuntime() const override { return whisper; }
    bool parakeetRuntimePresent() const override { return true; }
    // One runtime for the machine's whole life: whisperRuntime() hands out this same object each
    // time.
    std::shared_ptr<WhisperRuntime> whisper = std::make_shared<whispertest::ScriptedWhisperRuntime>();
};

// The order of the members is also the order of ownership. They are destroyed from the last to the
// first, so the page goes before the flow state, the controller and the managers it was given by
// pointer or reference.
struct Scene {
    std::shared_ptr<MadeUpMachine> machine = std::make_shared<MadeUpMachine>();
    std::unique_ptr<EngineSettingsManager> settings;
    std::unique_ptr<WhisperModelManager> whisper;
    std::unique_ptr<EngineDownloadState> downloads;
    std::shared_ptr<dictationtest::FakeRecorder> recorder = std::make_shared<dictationtest::FakeRecorder>();
    std::shared_ptr<dictationtest::EngineScript> script = std::make_shared<dictationtest::EngineScript>();
    std::unique_ptr<AppViewModel> viewModel;
    OnboardingFlowState flow;
    std::unique_ptr<TryItStep> page;

    explicit Scene(bool recogniser, const QString& folder) {
        machine->recogniser = recogniser;
        // An engine chosen in an earlier scene would still be stored here, as the scenes of one
        // run share the settings. Without the removal the ready page could open with Parakeet
        // selected.
        UserDefaults::standard().removeObject(QStringLiteral("selectedTranscriptionEngine"));
        UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        settings = std::make_unique<EngineSettingsManager>(machine, nullptr);
        whisper = std::make_unique<WhisperModelManager>();
        // The free space is made up as well: 100 shifted left by 30 bits is 107,374,182,400 bytes
        // (100 GiB), whatever the real disk has. The cast to qint64 comes first because the result
        // does not fit a 32-bit int.
        downloads = std::make_unique<EngineDownloadState>(new ModelDownloadManager(folder + QStringLiteral("/parakeet"), [] { return ModelDownloadManager::FreeSpace{qint64(100) << 30, QString()}; }));
        recorder->folder = folder;
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        env.injector = std::make_shared<dictationtest::FakeInjector>();
        env.desktop = std::make_shared<dictationtest::FakeDesktop>();
        // The factory below captures this copy of the shared pointer and not the scene. Engines
        // made later use the same script object, so texts set on it after construction still reach
        // them.
        std::shared_ptr<dictationtest::EngineScript> engineScript = script;
        env.createEngine = [engineScript](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            return std::make_shared<dictationtest::FakeEngine>(engineScript, type);
        };
        viewModel = std::make_unique<AppViewModel>(nullptr, env);
        viewModel->setState(AppState::idle);
        TryItStep::MicrophoneSources microphone;
        microphone.authorized = [] { return true; };
        microphone.soundServerReachable = [] { return true; };
        // Never calls back, so the page keeps the answer that authorized gave.
        microphone.observe = [](QObject*, std::function<void(bool)>) {};
        microphone.openSettings = [] { return true; };
        page = std::make_unique<TryItStep>(viewModel.get(), &flow, *settings, *whisper, *downloads, microphone);
        bool prepared = false;
        QObject::connect(page->engineSetup(), &TryItEngineSetup::prepared, page.get(), [&prepared] { prepared = true; });
        page->resize(500, 620);
        // Shown after the connection is made, since a signal sent while nobody listens is lost.
        page->show();
        screenWaitUntil([&] { return prepared; });
    }

    bool save(const ScreenRun& run, const char* name) {
        screenSettle(100);
        // As tall as the content, so that the screenshot shows all of it.
        QWidget* content = page->scrollArea()->widget();
        // Brings the layout up to date before its height is asked for; otherwise the height could
        // belong to an earlier state of the page.
        content->layout()->activate();
        // The height for a width of 500 matters because wrapped text grows taller as it gets
        // narrower. Content of 700 gives a page of 748; content of 500 gives 548, which the lower
        // limit raises to 620.
        const int height = std::max(620, content->layout()->totalHeightForWidth(500) + 48);
        page->resize(500, height);
        screenSettle(100);
        return saveScreen(*page, run.file(name));
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The exit code tells the failures apart: 2 for arguments that could not be read, 1 for a home
    // that could not be set up or a picture that was not saved.
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_try_it_screens");
    if (!run) return 2;
    // Declared before the application and the scenes, so the folder is removed only after they are
    // gone.
    QTemporaryDir home;
    if (!useScreenHome(*run, home)) return 1;
    QApplication app(argc, argv);
    useScreenLook(*run);
    // No hub answers here: a download fails at once with the words the user reads.
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, QStringLiteral("http://127.0.0.1:9"));
    // Gathered with &=, which does not short-circuit: after one picture fails the others are still
    // made, and the exit code reports the failure.
    bool ok = true;
    {
        Scene scene(true, home.path());
        scene.page->engineSetup()->setExpanded(true);
        scene.page->engineSetup()->toggleWhisperList();
        ok &= scene.save(*run, "onboarding-try-it-engines");
    }
    {
        Scene scene(true, home.path());
        scene.settings->setSelectedEngine(EngineType::fluidAudio);
        scene.downloads->beginDownload(EngineType::fluidAudio);
        // The progress is a fraction set by hand, 0.457 being a little under half, so the picture
        // is the same on each run.
        scene.downloads->setProgress(0.457, EngineType::fluidAudio);
        ok &= scene.save(*run, "onboarding-try-it-download");
    }
    {
        Scene scene(false, home.path());
        // Chosen through the page's engine setup and not through the settings, so that the page
        // itself starts the download and receives its error. The picture must wait for that
        // message, which arrives later.
        scene.page->engineSetup()->selectEngine(EngineType::fluidAudio);
        screenWaitUntil([&] { return scene.page->engineSetup()->downloadErrorMessage().has_value(); });
        ok &= scene.save(*run, "onboarding-try-it-failure");
    }
    {
        Scene scene(true, home.path());
        ok &= scene.save(*run, "onboarding-try-it-ready");
    }
    {
        Scene scene(true, home.path());
        // The text has to be in the script before the recording ends, as the engine answers from
        // it.
        scene.script->texts = {QStringLiteral("This is my first dictation with Murmela, and it worked on the first try.")};
        scene.page->pressChanged();
        // The release must not come before the recording has started, or there would be nothing to
        // end. The second wait, after the release, is for the flag that the page sets in the flow
        // state once a transcript is there.
        screenWaitUntil([&] { return scene.viewModel->demo().recording(); });
        scene.page->pressEnded();
        screenWaitUntil([&] { return scene.flow.hasTranscribed(); });
        ok &= scene.save(*run, "onboarding-try-it-transcript");
    }
    return ok ? 0 : 1;
}
