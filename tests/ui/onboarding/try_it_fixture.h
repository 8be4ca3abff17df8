#pragma once

// The try-it page over stores of its own (the engine picker's fixture: a
// system whose runtimes the test chooses and a model hub on 127.0.0.1), the
// controller over the dictation's doubles (a recorder that writes real
// files, an engine that answers what the test scripts), a microphone the
// test switches, and a clock for the attention nudges that moves only when
// the test says so.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "controller/manual_clock.h"
#include "controller/onboarding_demo.h"
#include "ui/onboarding/onboarding_engine_cards.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/try_it_engine_setup.h"
#include "ui/onboarding/try_it_step.h"
#include "ui/settings/engine_picker_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

namespace tryittest {

using namespace pickertest;

// The microphone as the sound server would answer it.
struct Microphone {
    bool authorized = true;
    bool serverReachable = true;
    bool settingsInstalled = true;
    int settingsOpened = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>> observers;

    // The server's answer changes: the page hears it as observeMicrophone says.
    void set(bool nowAuthorized, bool nowReachable) {
        authorized = nowAuthorized;
        serverReachable = nowReachable;
        for (auto& [receiver, handler] : observers)
            if (receiver) handler(authorized);
    }

    TryItStep::MicrophoneSources sources() {
        TryItStep::MicrophoneSources s;
        s.authorized = [this] { return authorized; };
        s.soundServerReachable = [this] { return serverReachable; };
        s.observe = [this](QObject* receiver, std::function<void(bool)> handler) {
            observers.emplace_back(receiver, std::move(handler));
        };
        s.openSettings = [this] {
            ++settingsOpened;
            return settingsInstalled;
        };
        return s;
    }
};

class TryItFixture : public EnginePickerFixture {
public:
    // The cases' tables arrange the stores through a reference to the fixture.
    using EnginePickerFixture::downloads;
    using EnginePickerFixture::runtimes;
    using EnginePickerFixture::settings;
    using EnginePickerFixture::whisper;

    void SetUp() override {
        EnginePickerFixture::SetUp();
        ASSERT_TRUE(recordings.isValid());
        recorder->folder = recordings.path();
        makeViewModel();
    }

    // The controller over the doubles, with the settings its demo needs.
    void makeViewModel() {
        UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        AppViewModel::Environment env;
        env.microphoneAuthorized = [this] { return microphone.authorized; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        env.injector = std::make_shared<dictationtest::FakeInjector>();
        env.desktop = std::make_shared<dictationtest::FakeDesktop>();
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            ++script->created;
            return std::make_shared<dictationtest::FakeEngine>(script, type);
        };
        viewModel = std::make_unique<AppViewModel>(nullptr, env);
        viewModel->setState(AppState::idle);
        flow = std::make_unique<OnboardingFlowState>();
    }

    // The next case of a table: no page, fresh settings, stores, model
    // folders, controller, microphone and flow; the hub keeps its files.
    void freshCase() {
        page.reset();
        viewModel.reset();
        if (whisper) whisper->downloader().cancelAll();
        if (downloads) downloads->parakeetModelManager().cancelDownload();
        settings.reset();
        whisper.reset();
        downloads.reset();
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        QDir(parakeetModels).removeRecursively();
        QDir(qwen3Folder()).removeRecursively();
        runtimes = std::make_shared<Runtimes>();
        microphone = Microphone();
        recorder = std::make_shared<dictationtest::FakeRecorder>();
        recorder->folder = recordings.path();
        script = std::make_shared<dictationtest::EngineScript>();
        makeViewModel();
    }

    void TearDown() override {
        page.reset();
        viewModel.reset();
        EnginePickerFixture::TearDown();
    }

    // The page over fresh stores of the system of `runtimes`, shown, its
    // engine setup prepared.
    void makePage() {
        page.reset();
        if (!settings) makeStores();
        page = std::make_unique<TryItStep>(viewModel.get(), flow.get(), *settings, *whisper, *downloads,
                                           microphone.sources());
        page->setSleepForTesting([this](std::chrono::milliseconds length) { return clock.sleep(length); });
        page->resize(500, 560);
        bool prepared = false;
        QObject::connect(setup(), &TryItEngineSetup::prepared, page.get(), [&prepared] { prepared = true; });
        page->show();
        ASSERT_TRUE(waitUntil([&] { return prepared; }, 10000)) << "the engine setup was not prepared";
    }

    TryItEngineSetup* setup() const { return page->engineSetup(); }
    EngineDisclosureCard* card(EngineType engine) const { return setup()->card(engine); }

    // A whole demo through the page: held, then released, each awaited.
    void holdAndRelease() {
        page->pressChanged();
        ASSERT_TRUE(waitUntil([&] { return viewModel->demo().recording(); }, 5000));
        page->pressEnded();
        ASSERT_TRUE(waitUntil([&] { return !viewModel->demo().recording() &&
                                           (viewModel->demo().transcript() || viewModel->demo().error()); },
                              5000));
    }

    bool shown(const QWidget* widget) const { return widget->isVisibleTo(page.get()); }

public:
    QTemporaryDir recordings;
    std::shared_ptr<dictationtest::FakeRecorder> recorder = std::make_shared<dictationtest::FakeRecorder>();
    std::shared_ptr<dictationtest::EngineScript> script = std::make_shared<dictationtest::EngineScript>();
    std::unique_ptr<AppViewModel> viewModel;
    std::unique_ptr<OnboardingFlowState> flow;
    Microphone microphone;
    dictationtest::ManualClock clock;
    std::unique_ptr<TryItStep> page;
};

}  // namespace tryittest
