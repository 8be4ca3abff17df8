// Whether a dictation can succeed, decided at start and after every change of
// the engine or the language: on this system's PocketSphinx with its US
// English model, the settings file of the test's home folder, and a model
// hub on 127.0.0.1 serving the generated Whisper model folder.
//
// A language the installed engine has no model for keeps the user's engine
// choice, is not "ready", and is told in the tray with its two ways out; the
// download window and its download are those of the chosen engine; choosing
// an engine whose model is missing offers its download at once.

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "controller/engine_lifecycle.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "engines/apple_speech_engine.h"
#include "engines/whisper_model_manager.h"
#include "platform/speech_recognizer.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "shell/scene_host.h"
#include "shell/status_item.h"
#include "support/fake_environment.h"
#include "support/hub_server.h"
#include "support/test_support.h"
#include "support/whisper_fixture.h"
#include "ui/download/model_download_view.h"

#include <QAction>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kEngineKey = QStringLiteral("selectedTranscriptionEngine");
const QString kLanguageKey = QStringLiteral("selectedTranscriptionLanguage");

// The settings file as another process (or the next launch) reads it.
QJsonObject storedSettings() {
    defaults().synchronize();
    return QJsonDocument::fromJson(readFileBytes(UserDefaults::standardFilePath())).object();
}

class EngineReadiness : public ::testing::Test {
protected:
    void SetUp() override {
        if (SpeechRecognizer::system()->status(QStringLiteral("en_US")) != SpeechRecognizer::ModelStatus::installed)
            GTEST_SKIP() << "the package pocketsphinx-en-us is not installed";
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        defaults().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    }
    void TearDown() override {
        item.reset();
        model.reset();
        L10n::setLanguage(QString());
    }

    // A user who finished onboarding with `engine` and `language` chosen,
    // at launch: the controller over this system's engines (the Parakeet
    // model is not here), and its tray item.
    void launch(const QString& engine, const QString& language) {
        defaults().setString(kEngineKey, engine);
        defaults().setString(kLanguageKey, language);
        // The machine's own memory pressure must not unload the engines these
        // cases watch (a loaded machine reports it now and then).
        defaults().setBool(QStringLiteral("memoryPressureUnloadEnabled"), false);
        AppViewModel::Environment env = quietEnvironment();
        env.selectedModelPresent = nullptr;  // the controller's own check
        env.platformSpeechAvailable = [] { return true; };
        env.parakeetModelDownloaded = []() -> QCoro::Task<bool> { co_return false; };
        model = std::make_unique<AppViewModel>(nullptr, std::move(env));
        QObject::connect(model.get(), &AppViewModel::stateChanged, &watching,
                         [this](const AppState& state) { states << state.description(); });
        QObject::connect(model.get(), &AppViewModel::startRefused, &watching,
                         [this](const QString& reason, const QString&) { refusals << reason; });
        item = std::make_unique<StatusItem>(model.get(), host);
        QCoro::waitFor(model->checkInitialState());
    }

    // The visible lines of the tray menu, in order.
    QStringList menuLines() const {
        QStringList lines;
        for (QAction* action : item->trayIcon()->contextMenu()->actions())
            if (action->isVisible() && !action->isSeparator()) lines << action->text();
        return lines;
    }

    bool waitForState(AppState::Kind kind) {
        return waitUntil([&] { return model->state().kind() == kind; }, 5000);
    }

    SceneHost host;
    QObject watching;
    std::unique_ptr<AppViewModel> model;
    std::unique_ptr<StatusItem> item;
    QStringList states;
    QStringList refusals;
};

}  // namespace

// French chosen, PocketSphinx with its English model only: the engine is
// there, the language is not.
TEST_F(EngineReadiness, ALanguageTheInstalledEngineLacksIsToldAtStartWithBothWaysOut) {
    launch(QStringLiteral("apple_speech_analyzer"), QStringLiteral("fr"));

    // Not ready, and the user's choice is still theirs.
    EXPECT_EQ(model->state(), AppState::needsLanguage) << qPrintable(model->state().description());
    EXPECT_FALSE(states.contains(QStringLiteral("idle"))) << qPrintable(states.join(QLatin1Char(',')));
    EXPECT_EQ(storedSettings().value(kEngineKey).toString(), QStringLiteral("apple_speech_analyzer"));
    EXPECT_EQ(EngineSettingsManager::shared().selectedEngine(), EngineType::appleSpeechAnalyzer);
    EXPECT_TRUE(EngineSettingsManager::shared().availableEngines().contains(EngineType::appleSpeechAnalyzer));
    ASSERT_TRUE(model->downloads().languageGap());
    const AppViewModel::LanguageGap gap = *model->downloads().languageGap();
    EXPECT_EQ(gap.languageCode, QStringLiteral("fr"));
    EXPECT_EQ(gap.downloadEngine, EngineType::fluidAudio);
    EXPECT_EQ(gap.installedLanguage, TranscriptionLanguage::english);

    // In words, in both languages of the interface, with the ways out.
    const struct {
        const char* language;
        const char* text;
        const char* recovery;
        const char* download;
        const char* choice;
        const char* state;
    } told[] = {
        {"en", "No installed engine can dictate in French yet.",
         "Download Parakeet to dictate in this language, or dictate in English with the installed engine.",
         "Download Parakeet", "Dictate in English", "No engine for this language"},
        {"fr", "Aucun moteur installé ne peut encore dicter en français.",
         "Téléchargez Parakeet pour dicter dans cette langue, ou dictez en anglais avec le moteur installé.",
         "Télécharger Parakeet", "Dicter en anglais", "Aucun moteur pour cette langue"},
    };
    for (const auto& t : told) {
        SCOPED_TRACE(t.language);
        L10n::setLanguage(QString::fromLatin1(t.language));
        // The controller's gap is worded when it is shown.
        item = std::make_unique<StatusItem>(model.get(), host);
        ASSERT_TRUE(item->notice());
        EXPECT_EQ(item->notice()->text, QString::fromUtf8(t.text));
        EXPECT_EQ(item->notice()->recovery, QString::fromUtf8(t.recovery));
        EXPECT_EQ(menuLines().mid(0, 4), (QStringList{QString::fromUtf8(t.text), QString::fromUtf8(t.recovery),
                                                       QString::fromUtf8(t.download), QString::fromUtf8(t.choice)}));
        EXPECT_EQ(model->state().localizedTitle(), QString::fromUtf8(t.state));
        EXPECT_TRUE(item->trayIcon()->toolTip().contains(QString::fromUtf8(t.text)));
    }
    L10n::setLanguage(QStringLiteral("en"));
    item = std::make_unique<StatusItem>(model.get(), host);

    // A dictation started now would be lost: it is refused with the words.
    QCoro::waitFor(model->startRecording({}));
    EXPECT_EQ(refusals, QStringList{gap.text()});
    // The indicator's notice says the same, with the way to another engine.
    ASSERT_TRUE(model->dictationNotice().has_value());
    EXPECT_EQ(model->dictationNotice()->kind, DictationNotice::Kind::refused);
    EXPECT_EQ(model->dictationNotice()->message, gap.text());
    EXPECT_EQ(model->dictationNotice()->actions, QList<DictationNotice::Action>{DictationNotice::Action::chooseEngine});
    EXPECT_EQ(model->state(), AppState::needsLanguage);
    EXPECT_FALSE(model->currentDictation());

    // The second way out: English, which the installed engine has.
    item->languageChoiceAction()->trigger();
    ASSERT_TRUE(waitForState(AppState::Kind::idle)) << qPrintable(model->state().description());
    EXPECT_FALSE(model->downloads().languageGap());
    EXPECT_FALSE(item->notice());
    EXPECT_FALSE(item->languageDownloadAction()->isVisible());
    EXPECT_FALSE(item->languageChoiceAction()->isVisible());
    EXPECT_EQ(storedSettings().value(kLanguageKey).toString(), QStringLiteral("en"));
    EXPECT_EQ(storedSettings().value(kEngineKey).toString(), QStringLiteral("apple_speech_analyzer"));

    // French again, from the settings: the gap is back at once.
    EngineSettingsManager::shared().setSelectedTranscriptionLanguage(TranscriptionLanguage::french);
    ASSERT_TRUE(waitForState(AppState::Kind::needsLanguage)) << qPrintable(model->state().description());
    ASSERT_TRUE(item->notice());
    EXPECT_EQ(item->notice()->text, gap.text());

    // The first way out: the engine that serves French, whose download is
    // then offered.
    item->languageDownloadAction()->trigger();
    ASSERT_TRUE(waitForState(AppState::Kind::needsModelDownload)) << qPrintable(model->state().description());
    EXPECT_EQ(storedSettings().value(kEngineKey).toString(), QStringLiteral("fluidaudio"));
    EXPECT_EQ(model->requiredModel().engine, EngineType::fluidAudio);
    EXPECT_FALSE(model->downloads().languageGap());
}

// The first run of a French desktop: the try-it page preloaded the platform
// engine for French, which its English model does not serve, and the user
// then chose to dictate in English from the tray. The engine made for French
// is not kept: the next dictation's initialisation, and the language change
// itself, load it again for English, and it transcribes.
TEST_F(EngineReadiness, AnEngineMadeForTheLanguageGivenUpIsLoadedAgainForTheOneChosen) {
    launch(QStringLiteral("apple_speech_analyzer"), QStringLiteral("fr"));
    ASSERT_EQ(model->state(), AppState::needsLanguage) << qPrintable(model->state().description());
    QCoro::waitFor(model->engine().preloadTranscriptionEngine());
    const auto platformEngine = [&]() -> const AppleSpeechEngine* {
        return dynamic_cast<const AppleSpeechEngine*>(model->engine().transcriptionEngine().get());
    };
    const auto servesEnglish = [&] {
        const AppleSpeechEngine* engine = platformEngine();
        return engine && engine->preferredLocale() == QLatin1String("en") && engine->isModelLoaded();
    };

    // Dictate in English: the dictation's own initialisation, before the
    // change's preload comes, makes the engine English.
    item->languageChoiceAction()->trigger();
    ASSERT_TRUE(waitForState(AppState::Kind::idle)) << qPrintable(model->state().description());
    QCoro::waitFor(model->engine().initializeTranscriptionEngine());
    ASSERT_TRUE(platformEngine());
    ASSERT_TRUE(servesEnglish()) << qPrintable(platformEngine()->preferredLocale());
    const QString speech = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/"
                                          "sense_and_sensibility_01_austen_64kb-0930.wav");
    if (QFileInfo::exists(speech)) {
        const TranscriptionResult heard = QCoro::waitFor(model->engine().transcriptionEngine()->transcribe(speech));
        EXPECT_FALSE(heard.text.trimmed().isEmpty());
    }

    // French again (the engine follows it, and fails), then English from the
    // tray once more: the change alone loads the engine for English.
    EngineSettingsManager::shared().setSelectedTranscriptionLanguage(TranscriptionLanguage::french);
    ASSERT_TRUE(waitForState(AppState::Kind::needsLanguage)) << qPrintable(model->state().description());
    ASSERT_TRUE(waitUntil([&] { return platformEngine() && platformEngine()->preferredLocale() == QLatin1String("fr"); },
                          10000));
    item->languageChoiceAction()->trigger();
    ASSERT_TRUE(waitForState(AppState::Kind::idle)) << qPrintable(model->state().description());
    EXPECT_TRUE(waitUntil(servesEnglish, 20000));
}

// The next launch of the same user finds the choice as it was left.
TEST_F(EngineReadiness, TheAvailabilityCheckNeverErasesTheStoredChoice) {
    for (int launchCount = 0; launchCount < 2; ++launchCount) {
        launch(QStringLiteral("apple_speech_analyzer"), QStringLiteral("fr"));
        QCoro::waitFor(EngineSettingsManager::shared().refreshAvailableEngines());
        EXPECT_EQ(storedSettings().value(kEngineKey).toString(), QStringLiteral("apple_speech_analyzer"));
        EXPECT_EQ(model->state(), AppState::needsLanguage);
    }
}

// Choosing an engine in quick settings (as its menu does) whose model is
// not here: its own download is offered at once, with its name and size;
// choosing the installed engine again withdraws the offer.
TEST_F(EngineReadiness, ChoosingAnEngineWhoseModelIsMissingOffersItsOwnDownloadAtOnce) {
    launch(QStringLiteral("apple_speech_analyzer"), QStringLiteral("en"));
    ASSERT_EQ(model->state(), AppState::idle) << qPrintable(model->state().description());
    int dismissed = 0;
    ModelDownloadView view(model.get(), [&] { ++dismissed; });

    const struct {
        const char* name;
        EngineType engine;
        WhisperModelVariant variant;
        const char* model;
        const char* detail;
        const char* size;
    } choices[] = {
        {"Parakeet", EngineType::fluidAudio, WhisperModelVariant::base, "Parakeet TDT 0.6B v3 (NVIDIA)",
         "Murmela needs the Parakeet speech model to transcribe on this computer. It is downloaded once and stays on "
         "this machine.",
         "Size: about 0.7 GB"},
        {"Whisper Small", EngineType::whisperKit, WhisperModelVariant::small, "Whisper Small",
         "Murmela needs the Whisper Small speech model to transcribe on this computer. It is downloaded once and stays "
         "on this machine.",
         "Size: ~245 MB"},
        {"Whisper Base", EngineType::whisperKit, WhisperModelVariant::base, "Whisper Base",
         "Murmela needs the Whisper Base speech model to transcribe on this computer. It is downloaded once and stays "
         "on this machine.",
         "Size: ~290 MB"},
    };
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    for (const auto& c : choices) {
        SCOPED_TRACE(c.name);
        engines.setSelectedWhisperModel(c.variant);
        engines.setSelectedEngine(c.engine);
        ASSERT_TRUE(waitForState(AppState::Kind::needsModelDownload)) << qPrintable(model->state().description());
        EXPECT_EQ(view.mode(), ModelDownloadView::Mode::required);
        EXPECT_EQ(view.modelText(), QString::fromLatin1(c.model));
        EXPECT_EQ(view.detailText(), QString::fromLatin1(c.detail));
        EXPECT_EQ(view.sizeText(), QString::fromLatin1(c.size));
    }
    EXPECT_EQ(dismissed, 0);

    engines.setSelectedEngine(EngineType::appleSpeechAnalyzer);
    ASSERT_TRUE(waitForState(AppState::Kind::idle)) << qPrintable(model->state().description());
    EXPECT_EQ(dismissed, 1);
}

// Whisper chosen and its model missing: the window asks for Whisper, and
// its Download fetches that Whisper model, not Parakeet's.
TEST_F(EngineReadiness, TheDownloadWindowFetchesTheChosenWhisperModel) {
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    hub.setCommit(hubtest::kCommit);
    for (const QString& name : whisper_fixture::modelFiles()) {
        const QByteArray body = readFileBytes(whisper_fixture::modelFolder() + QLatin1Char('/') + name);
        ASSERT_FALSE(body.isEmpty()) << name.toStdString();
        hub.addFile(name, body, name.startsWith(QLatin1String("onnx/")));
    }
    defaults().setString(ModelHubDownloader::baseURLKey, hub.base());
    defaults().setString(QStringLiteral("selectedWhisperModel"), QStringLiteral("base"));
    launch(QStringLiteral("whisperkit"), QStringLiteral("en"));
    ASSERT_EQ(model->state(), AppState::needsModelDownload) << qPrintable(model->state().description());

    int dismissed = 0;
    ModelDownloadView view(model.get(), [&] { ++dismissed; });
    EXPECT_EQ(view.modelText(), QStringLiteral("Whisper Base"));
    EXPECT_FALSE(view.detailText().contains(QStringLiteral("Parakeet"))) << qPrintable(view.detailText());
    view.primaryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return model->state() == AppState::idle; }, 60000))
        << qPrintable(model->state().description()) << " " << qPrintable(model->downloads().downloadError().value_or(QString()));
    EXPECT_TRUE(states.contains(AppState::downloading(0.0).description())) << qPrintable(states.join(QLatin1Char(',')));
    EXPECT_FALSE(model->downloads().downloadError());
    EXPECT_EQ(dismissed, 1);

    EXPECT_GE(hub.countRequests(QStringLiteral("/api/models/onnx-community/whisper-base")), 1);
    EXPECT_EQ(hub.countRequests(QStringLiteral("/api/models/istupakov/parakeet-tdt-0.6b-v3-onnx")), 0);
    EXPECT_TRUE(WhisperModelManager::shared().downloadedModels().contains(WhisperModelVariant::base));
    const QString folder = WhisperModelManager::modelFolderPath(QStringLiteral("base"));
    EXPECT_TRUE(WhisperModelManager::isModelComplete(folder, QStringLiteral("base")));

    // Ready: the downloaded model is loaded ahead of the first dictation.
    ASSERT_TRUE(waitUntil([&] { return model->engine().transcriptionEngine() && model->engine().transcriptionEngine()->isModelLoaded(); },
                          60000));
    EXPECT_EQ(model->engine().transcriptionEngine()->engineType(), EngineType::whisperKit);
    EXPECT_EQ(model->engine().transcriptionEngine()->modelVariant(), QStringLiteral("base"));
}
