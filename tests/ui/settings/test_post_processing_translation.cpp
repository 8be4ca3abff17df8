// Automatic translation switched on on the post-processing page is what the
// next dictation does: the page's own switch and language menu, clicked
// like a user would, over the controller's real pipeline with doubles for
// the recorder, the paster and the engine, the program's own language
// identifier, and a translator that marks what it translated (the
// translation models themselves are downloads). Offscreen.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "settings/engine_settings_manager.h"
#include "support/test_support.h"
#include "ui/kit/widgets.h"
#include "ui/settings/voice_commands_settings_view.h"

#include <QComboBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace dictationtest;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const QString kDictated = QStringLiteral("We will meet at the station tomorrow morning and walk to the office together");

class PostProcessingTranslation : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        ASSERT_TRUE(folder.isValid());
        recorder->folder = folder.path();
        desktop->frontmost = FakeDesktop::app(QStringLiteral("org.example.Editor"), 4242);
        script->texts = {kDictated};
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        // Correction would need the system language model, which this computer does not have.
        defaults().setBool(QStringLiteral("autoCorrectEnabled"), false);
        defaults().setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));
        EngineSettingsManager::shared().setSelectedTranscriptionLanguage(TranscriptionLanguage::english);
        AppRulesEngine::shared().setEnabled(false);

        AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
        env.translate = [this](QString text, std::optional<QString> source, QString target) -> QCoro::Task<QString> {
            calls << QStringLiteral("%1->%2").arg(source.value_or(QStringLiteral("auto")), target);
            co_return text + QStringLiteral(" [") + target + QLatin1Char(']');
        };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);

        page = std::make_unique<VoiceCommandsSettingsView>(vm.get());
        page->resize(720, 900);
        page->show();
    }
    void TearDown() override {
        page.reset();
        vm.reset();
        L10n::setLanguage(QString());
    }

    // One dictation, pasted at once (previews are skipped by default); what was pasted.
    QString dictate() {
        injector->pasted.clear();
        QCoro::waitFor(vm->startRecording({}));
        if (vm->state() != AppState::recording) return QStringLiteral("<not recording>");
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        return injector->pasted.isEmpty() ? QStringLiteral("<nothing pasted>") : injector->pasted.last();
    }
    void chooseTarget(const QString& code) {
        QComboBox* picker = page->targetLanguagePicker();
        const int index = picker->findData(code);
        ASSERT_GE(index, 0);
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }

    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    FakePresenter presenter;
    QStringList calls;
    std::unique_ptr<AppViewModel> vm;
    std::unique_ptr<VoiceCommandsSettingsView> page;
};

TEST_F(PostProcessingTranslation, TheNextDictationDoesWhatThePageSwitchSays) {
    ASSERT_TRUE(page->translationSection()->isVisibleTo(page.get())) << "translation runs on this computer";
    ASSERT_TRUE(page->autoTranslateSwitch()->isEnabled());
    EXPECT_FALSE(page->autoTranslateSwitch()->isChecked());

    // Off (as it starts): the text is pasted as spoken.
    QString pasted = dictate();
    EXPECT_FALSE(pasted.contains(QLatin1String(" [")));
    EXPECT_TRUE(pasted.startsWith(QStringLiteral("We will meet at the station"))) << qPrintable(pasted);
    EXPECT_TRUE(calls.isEmpty());

    // On through the page: translated into the language the page shows.
    page->autoTranslateSwitch()->click();
    ASSERT_TRUE(page->targetLanguageRow()->isVisibleTo(page.get()));
    EXPECT_EQ(page->targetLanguagePicker()->currentData().toString(), QStringLiteral("fr"));
    pasted = dictate();
    EXPECT_EQ(calls, QStringList{QStringLiteral("en->fr")});
    EXPECT_TRUE(pasted.contains(QLatin1String("[fr]"))) << qPrintable(pasted);

    // Another language chosen on the page: the next dictation goes there.
    calls.clear();
    chooseTarget(QStringLiteral("de"));
    pasted = dictate();
    EXPECT_EQ(calls, QStringList{QStringLiteral("en->de")});
    EXPECT_TRUE(pasted.contains(QLatin1String("[de]"))) << qPrintable(pasted);

    // Off again through the page: no translation.
    calls.clear();
    page->autoTranslateSwitch()->click();
    EXPECT_FALSE(page->targetLanguageRow()->isVisibleTo(page.get()));
    pasted = dictate();
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_FALSE(pasted.contains(QLatin1String(" [")));
}

}  // namespace
