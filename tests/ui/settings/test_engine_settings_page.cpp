// The engine settings page: the note under the language, the footer, the
// three language warnings and the multilingual switch for each engine and
// language; the lock on the engine choice while a dictation is under way; the
// controls writing through the engine settings manager; the refresh when the
// page opens; and the settings window showing the page. Offscreen.

#include "ui/settings/engine_picker_fixture.h"

#include "ui/settings/engine_settings_view.h"
#include "ui/settings/rewrite_engine_picker_view.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"
#include "ui/kit/widgets.h"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>

using namespace pickertest;

namespace {

// A local Gemma engine with nothing on disk, doing nothing.
class IdleRewriteEngine : public RewriteModelEngine {
public:
    LoadState loadState() const override { return LoadState::idle(); }
    std::optional<MLXModelChoice> currentModel() const override { return std::nullopt; }
    bool isDownloaded(MLXModelChoice) const override { return false; }
    // The empty body still needs co_return: it makes this a coroutine that hands back an already
    // completed task, so awaiting it changes nothing and loadState() stays idle.
    QCoro::Task<void> load(std::optional<MLXModelChoice>) override { co_return; }
    void deleteModel(MLXModelChoice) override {}
    void cancelDownload(MLXModelChoice) override {}
    QStringList highlights(MLXModelChoice) const override { return {}; }
    QStringList caveats(MLXModelChoice) const override { return {}; }
};

// Each test calls makePage() itself instead of relying on SetUp(), so that it can first put
// runtimes or stored defaults in place for the stores and the page to start from.
class EngineSettingsPage : public EnginePickerFixture {
protected:
    void makePage() {
        // The page holds references to the objects behind settings, whisper and downloads, so an
        // earlier page has to go before makeStores() sets them up again.
        page.reset();
        makeStores();
        page = std::make_unique<EngineSettingsView>(activity, *settings, *whisper, *downloads, &rewriteEngine);
        int refreshed = 0;
        QObject::connect(page->enginePicker(), &EnginePickerView::modelStatesRefreshed, page.get(),
                         [&refreshed] { ++refreshed; });
        page->resize(700, 900);
        page->show();
        // Both conditions matter: the picker has finished reading the model states and the manager
        // has finished loading. Without the wait, a late refresh could change the effective engine
        // or the cards in the middle of a test. ASSERT_TRUE is also why this helper returns void.
        ASSERT_TRUE(waitUntil([&] { return refreshed > 0 && !settings->isLoading(); }, 10000));
    }
    // The page goes first, while the objects it refers to still exist; the base fixture's own
    // teardown follows.
    void TearDown() override {
        page.reset();
        EnginePickerFixture::TearDown();
    }
    // isVisibleTo() answers relative to the page: a widget counts as hidden when it, or a parent
    // between it and the page, is hidden, whatever the state of the page's own window. A null
    // widget counts as not visible.
    bool visible(const QWidget* widget) const { return widget && widget->isVisibleTo(page.get()); }

    // Members are destroyed in reverse order, so page stays last: it uses both activity and
    // rewriteEngine.
    DictationActivity activity;
    IdleRewriteEngine rewriteEngine;
    std::unique_ptr<EngineSettingsView> page;
};

}  // namespace

// All rows run on one page, so each also proves that the previous row's state is cleared. Going
// from parakeetJapanese to qwen3Hebrew, for instance, warning 1 must vanish as warning 2 appears,
// and the footer must come back.
TEST_F(EngineSettingsPage, NotesWarningsFooterAndSwitchFollowTheEngineAndLanguage) {
    using L = TranscriptionLanguage;
    using V = WhisperModelVariant;
    struct Case {
        const char* name;
        EngineType engine;
        V model;
        L language;
        bool parakeetNote;
        bool footer;
        int warning;  // 0: none
        bool multilingualSwitch;
    };
    // The fluidAudio rows swap the footer for the Parakeet note and offer the switch unless the
    // language is English. Warning 3 needs whisperKit, the distilled model and a language other
    // than English or automatic: distilFrench has it, smallFrench does not. recogniserFrench keeps
    // the distilled model selected and expects no warning, so the engine in use decides and not
    // the stored model alone.
    const QList<Case> cases{
        {"parakeetAutomatic", EngineType::fluidAudio, V::distilLargeV3, L::auto_, true, false, 0, true},
        {"parakeetEnglish", EngineType::fluidAudio, V::distilLargeV3, L::english, true, false, 0, false},
        {"parakeetJapanese", EngineType::fluidAudio, V::distilLargeV3, L::japanese, true, false, 1, true},
        {"qwen3Hebrew", EngineType::qwen3, V::distilLargeV3, L::hebrew, false, true, 2, false},
        {"qwen3Japanese", EngineType::qwen3, V::distilLargeV3, L::japanese, false, true, 0, false},
        {"distilEnglish", EngineType::whisperKit, V::distilLargeV3, L::english, false, true, 0, false},
        {"distilAutomatic", EngineType::whisperKit, V::distilLargeV3, L::auto_, false, true, 0, false},
        {"distilFrench", EngineType::whisperKit, V::distilLargeV3, L::french, false, true, 3, false},
        {"smallFrench", EngineType::whisperKit, V::small, L::french, false, true, 0, false},
        {"recogniserFrench", EngineType::appleSpeechAnalyzer, V::distilLargeV3, L::french, false, true, 0, false},
        {"recogniserJapanese", EngineType::appleSpeechAnalyzer, V::distilLargeV3, L::japanese, false, true, 0, false},
    };
    // Set before makePage() makes the stores; the two qwen3 rows require qwen3 to become the
    // effective engine.
    runtimes->qwen3 = std::make_shared<ScriptedQwen3Runtime>();
    makePage();
    const QString parakeetNote =
        u("Parakeet detects the language itself; this choice guides the checks after transcription.");
    const QString hint = u("The language you usually dictate in");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->setSelectedEngine(c.engine);
        settings->setSelectedWhisperModel(c.model);
        settings->setSelectedTranscriptionLanguage(c.language);
        // The effective engine can differ from the selected one. If it did here, the expectations
        // below would be measured against the wrong engine, so the test stops.
        ASSERT_EQ(settings->effectiveEngine(), c.engine);
        EXPECT_EQ(page->languageNote()->text(), c.parakeetNote ? parakeetNote : hint);
        EXPECT_EQ(visible(page->languageSection()->footer()), c.footer);
        if (c.footer) {
            EXPECT_EQ(page->languageSection()->footer()->text(),
                      u("Choosing your language instead of automatic detection makes recognition faster and more reliable."));
        }
        for (int number = 1; number <= 3; ++number) {
            // The widget on screen and the page's own answer must agree. With c.warning at 2, only
            // number 2 may be true; with 0, no number matches and all three must be hidden.
            EXPECT_EQ(visible(page->warning(number)), c.warning == number) << "warning " << number;
            EXPECT_EQ(page->showsWarning(number), c.warning == number) << "warning " << number;
        }
        EXPECT_EQ(visible(page->multilingualSwitch()), c.multilingualSwitch);
        EXPECT_EQ(page->languagePicker()->currentData().toString(), rawValue(c.language));
    }
    // Warning 3 carries its suggestion beneath it.
    EXPECT_TRUE(page->warning(3)->findChild<QLabel*>(u("languageWarningSuggestion3")));
}

// The change starts in the picker here, not in the manager. Nothing waits between the choice and
// the expectations, so the page has to update before selectWhisperVariant() returns.
TEST_F(EngineSettingsPage, ChoosingAnEngineInThePickerChangesTheNoteAtOnce) {
    makePage();
    downloadParakeet();
    settings->setSelectedEngine(EngineType::fluidAudio);
    settings->setSelectedTranscriptionLanguage(TranscriptionLanguage::japanese);
    EXPECT_TRUE(visible(page->warning(1)));
    // Whisper's small model, downloaded and chosen in the picker.
    downloadWhisper(WhisperModelVariant::small);
    page->enginePicker()->selectWhisperVariant(WhisperModelVariant::small);
    EXPECT_EQ(page->languageNote()->text(), u("The language you usually dictate in"));
    EXPECT_FALSE(visible(page->warning(1)));
    EXPECT_TRUE(visible(page->languageSection()->footer()));
    // The language is still Japanese, which shows the switch with fluidAudio; the change of engine
    // alone hides it.
    EXPECT_FALSE(visible(page->multilingualSwitch()));
}

TEST_F(EngineSettingsPage, TheControlsWriteThroughTheManager) {
    makePage();
    QComboBox* languages = page->languagePicker();
    EXPECT_EQ(languages->objectName(), u("transcriptionLanguagePicker"));
    // Automatic detection at index 0 plus 30 languages. The loop below then holds the rows to the
    // order of allTranscriptionLanguages().
    ASSERT_EQ(languages->count(), 31);
    EXPECT_EQ(languages->itemData(0).toString(), u("auto"));
    EXPECT_EQ(languages->itemText(0), displayName(TranscriptionLanguage::auto_));
    for (int i = 0; i < languages->count(); ++i)
        EXPECT_EQ(languages->itemData(i).toString(), rawValue(allTranscriptionLanguages().at(i)));
    // The row is found by its stored raw value, not by its position or displayed name. A missing
    // value would give -1, which selects nothing, and the next expectation would fail.
    languages->setCurrentIndex(languages->findData(u("de")));
    EXPECT_EQ(settings->selectedTranscriptionLanguage(), TranscriptionLanguage::german);
    EXPECT_EQ(UserDefaults::standard().stringForKey(u("selectedTranscriptionLanguage")), u("de"));

    settings->setSelectedEngine(EngineType::fluidAudio);
    auto* fallback = page->multilingualSwitch();
    EXPECT_EQ(fallback->objectName(), u("multilingualSwitch"));
    // German was chosen above, so fluidAudio shows the switch; with English it would be hidden.
    ASSERT_TRUE(visible(fallback));
    EXPECT_EQ(fallback->isChecked(), settings->whisperFallbackEnabled());
    // Reading the value first keeps the test independent of the default. If it is true, the click
    // must leave false in both the manager and the stored defaults, and setting true through the
    // manager must then check the switch again.
    const bool before = settings->whisperFallbackEnabled();
    fallback->click();
    EXPECT_EQ(settings->whisperFallbackEnabled(), !before);
    EXPECT_EQ(UserDefaults::standard().boolForKey(u("whisperFallbackEnabled")), !before);
    settings->setWhisperFallbackEnabled(before);
    EXPECT_EQ(fallback->isChecked(), before);

    // The sections, and the rewrite picker in the third one.
    EXPECT_EQ(page->objectName(), u("EngineSettingsView"));
    EXPECT_EQ(page->enginePicker()->objectName(), u("EnginePickerView"));
    EXPECT_EQ(page->engineSection()->header()->text(), u("Transcription Engine"));
    EXPECT_EQ(page->languageSection()->header()->text(), u("Transcription Language"));
    EXPECT_EQ(page->rewriteSection()->header()->text(), u("Rewrite Engine"));
    EXPECT_TRUE(page->rewriteSection()->footer()->text().startsWith(u("Cleans up dictations")));
    ASSERT_TRUE(page->rewritePicker());
    // The picker must sit inside the section, not merely exist on the page.
    EXPECT_TRUE(page->rewriteSection()->isAncestorOf(page->rewritePicker()));
}

TEST_F(EngineSettingsPage, ADictationLocksTheEngineButNotTheLanguage) {
    makePage();
    settings->setSelectedEngine(EngineType::fluidAudio);
    settings->setSelectedTranscriptionLanguage(TranscriptionLanguage::auto_);
    struct Case {
        AppState state;
        bool busy;
    };
    // The four busy states come first and idle follows them, so the release of the lock is tested
    // as well as the lock. Downloading, loading or lacking a model does not count as a dictation.
    for (const Case& c : {Case{AppState::recording, true}, Case{AppState::transcribing, true},
                          Case{AppState::previewing, true}, Case{AppState::injecting, true}, Case{AppState::idle, false},
                          Case{AppState::downloading(0.3), false}, Case{AppState::loadingModel, false},
                          Case{AppState::needsModelDownload, false}}) {
        SCOPED_TRACE(c.state.description().toStdString());
        activity.setState(c.state);
        EXPECT_EQ(page->isBusy(), c.busy);
        EXPECT_EQ(page->enginePicker()->isEnabled(), !c.busy);
        // The dimming effect exists only while busy: afterwards it must be gone altogether, not
        // just set to full opacity.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page->enginePicker()->graphicsEffect());
        EXPECT_EQ(effect != nullptr, c.busy);
        if (effect) {
            EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
        }
        EXPECT_EQ(visible(page->busyNote()), c.busy);
        EXPECT_EQ(page->multilingualSwitch()->isEnabled(), !c.busy);
        EXPECT_TRUE(page->languagePicker()->isEnabled());
    }
    // The loop ended in a state that is not busy, so the lock is put back for the remaining
    // checks.
    activity.setState(AppState::recording);
    EXPECT_EQ(page->busyNote()->text(), u("The engine can't be changed while a dictation is under way."));
    page->languagePicker()->setCurrentIndex(page->languagePicker()->findData(u("fr")));
    EXPECT_EQ(settings->selectedTranscriptionLanguage(), TranscriptionLanguage::french);
    // The picker's deletions ask the same question.
    downloadParakeet();
    // These calls go straight to the picker, past its disabled widgets, so the deletion itself has
    // to refuse. Even after a confirmed answer, the card shows the busy text and the model folder
    // is still complete.
    page->enginePicker()->askToDelete(EngineType::fluidAudio);
    page->enginePicker()->answerConfirmation(true);
    EXPECT_EQ(page->enginePicker()->failureText(EngineType::fluidAudio), EnginePickerView::busyDeletionText());
    EXPECT_TRUE(ModelDownloadManager::isModelComplete(parakeetFolder()));
}

// The count stays at 1 through a change of engine, of language and of dictation state: those
// update the page without another refresh.
TEST_F(EngineSettingsPage, OpeningThePageRefreshesTheEnginesOnce) {
    makePage();
    EXPECT_EQ(page->refreshCount(), 1);
    EXPECT_FALSE(settings->availableEngines().isEmpty());
    settings->setSelectedEngine(EngineType::fluidAudio);
    settings->setSelectedTranscriptionLanguage(TranscriptionLanguage::german);
    activity.setState(AppState::recording);
    EXPECT_EQ(page->refreshCount(), 1);
}

// The recogniser has a US English model only: choosing French on the page
// takes it out of the automatic choice at once, with the reason on its card.
TEST_F(EngineSettingsPage, ALanguageChosenOnThePageIsCheckedAgainstTheRecognisersModels) {
    // Stored before makePage() so that the manager starts out in English. No engine is selected in
    // this test, which leaves the automatic choice in charge.
    UserDefaults::standard().setString(u("selectedTranscriptionLanguage"), u("en"));
    makePage();
    ASSERT_EQ(settings->effectiveEngine(), EngineType::appleSpeechAnalyzer);
    EnginePickerView* picker = page->enginePicker();
    EXPECT_TRUE(picker->cardWidgets(EngineType::appleSpeechAnalyzer).button->isEnabled());
    page->languagePicker()->setCurrentIndex(page->languagePicker()->findData(u("fr")));
    // This change is waited for, unlike the language changes in the tests above, whose results are
    // expected as soon as the call returns.
    ASSERT_TRUE(waitUntil([&] { return settings->effectiveEngine() == EngineType::fluidAudio; }));
    EXPECT_FALSE(picker->cardWidgets(EngineType::appleSpeechAnalyzer).button->isEnabled());
    EXPECT_TRUE(picker->cardWidgets(EngineType::appleSpeechAnalyzer).description->text().contains(u("Français")));
    EXPECT_EQ(page->languageNote()->text(),
              u("Parakeet detects the language itself; this choice guides the checks after transcription."));
    EXPECT_TRUE(visible(page->multilingualSwitch()));
}

// There is no fixture here, so the settings and the model cache are reset by hand before the
// window is built.
TEST(EngineSettingsWindow, TheEngineSectionShowsTheEnginePage) {
    TestEnvironment::resetSettingsAndModelCache();
    SettingsView window(nullptr);
    window.setSelectedSection(SettingsSection::engine);
    QWidget* page = window.page(SettingsSection::engine);
    ASSERT_TRUE(page);
    EXPECT_TRUE(qobject_cast<EngineSettingsView*>(page));
    // findChild() searches the whole tree below the page, so both pickers are found even though
    // they are nested inside sections.
    EXPECT_TRUE(page->findChild<EnginePickerView*>(u("EnginePickerView")));
    EXPECT_TRUE(page->findChild<RewriteEnginePickerView*>());
}
