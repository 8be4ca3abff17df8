/*
 * Builds the engine settings page, a scrolling form of three sections (engine picker,
 * transcription language, rewrite engine), and tracks whether a dictation is under way. The
 * widgets are made once; after that, signals from the engine manager and from DictationActivity
 * lead to redraw(), which reads the current state again and sets visibility, texts and enabled
 * flags from it. User input goes the other way: a control's handler writes to the manager, and the
 * page follows through the manager's signals. For that reason redraw() silences the language
 * picker and the switch while it sets them.
 */
#include "ui/settings/engine_settings_view.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "engines/engine_download_state.h"
#include "engines/whisper_model_manager.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/engine_picker_view.h"
#include "ui/settings/mlx_rewrite_model_engine.h"
#include "ui/settings/rewrite_engine_picker_view.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace settings_ui;

// ---------------------------------------------------------------------------
// DictationActivity

DictationActivity::DictationActivity(QObject* parent) : QObject(parent) {}

// Takes the state of the moment first, so that a page opened in the middle of a dictation starts
// out busy, and then follows the later changes.
DictationActivity::DictationActivity(AppViewModel& viewModel, QObject* parent) : QObject(parent) {
    setState(viewModel.state());
    viewModel.observeState(this, [this](const AppState& state) { setState(state); });
}

// The whole run from recording to injecting counts as one dictation, previewing included; a state
// of another kind counts as idle.
bool DictationActivity::isDictating(const AppState& state) {
    switch (state.kind()) {
    case AppState::Kind::recording:
    case AppState::Kind::transcribing:
    case AppState::Kind::previewing:
    case AppState::Kind::injecting: return true;
    default: return false;
    }
}

// Reduces the states to one flag and signals only when the flag flips: going from recording to
// transcribing emits nothing, going from injecting to a kind outside the four emits
// busyChanged(false). The flag is stored before the signal, because the page's slot reads it back
// through isBusy().
void DictationActivity::setState(const AppState& state) {
    const bool busy = isDictating(state);
    if (busy == busy_) return;
    busy_ = busy;
    emit busyChanged(busy);
}

// ---------------------------------------------------------------------------
// The page

EngineSettingsView::EngineSettingsView(AppViewModel* viewModel, QWidget* parent)
    : QWidget(parent),
      engineManager_(&EngineSettingsManager::shared()),
      whisperModelManager_(&WhisperModelManager::shared()),
      engineDownloads_(&EngineDownloadState::shared()) {
    // Without a view model the page still gets an activity, which nothing here feeds, so the rest
    // of the code needs no special case. The page is its parent and deletes it.
    ownActivity_ = viewModel ? new DictationActivity(*viewModel, this) : new DictationActivity(this);
    // Has to be set before build(), which hands the activity to the picker's busy test and
    // connects to its signal.
    activity_ = ownActivity_;
    build(nullptr);
}

// Works on the caller's activity and stores, which the page refers to without taking ownership. A
// null rewriteEngine selects the shared one in buildRewriteSection().
EngineSettingsView::EngineSettingsView(DictationActivity& activity, EngineSettingsManager& engineManager,
                                       WhisperModelManager& whisperModelManager, EngineDownloadState& engineDownloads,
                                       RewriteModelEngine* rewriteEngine, QWidget* parent)
    : QWidget(parent),
      activity_(&activity),
      engineManager_(&engineManager),
      whisperModelManager_(&whisperModelManager),
      engineDownloads_(&engineDownloads) {
    build(rewriteEngine);
}

EngineSettingsView::~EngineSettingsView() = default;

// The order matters: the sections create the widgets that redraw() uses without null checks, so
// the connections and the first redraw() come after all three.
void EngineSettingsView::build(RewriteModelEngine* rewriteEngine) {
    setObjectName(QStringLiteral("EngineSettingsView"));
    const settings_ui::ScrollingForm body = settings_ui::makeScrollingForm(
        this, QStringLiteral("engineSettingsScroll"), QStringLiteral("engineSettingsContent"));
    QWidget* content = body.content;
    QVBoxLayout* form = body.form;
    form->addWidget(buildEngineSection(content));
    form->addWidget(buildLanguageSection(content));
    form->addWidget(buildRewriteSection(content, rewriteEngine));
    form->addStretch(1);

    const auto follow = [this] { redraw(); };
    // The braced list deduces one type for its elements, so a signal with a different parameter
    // list can't be added here and needs a connect of its own. Several of these may fire for one
    // change; redraw() can run repeatedly because it sets everything from the current state.
    for (auto signal : {&EngineSettingsManager::availableEnginesChanged, &EngineSettingsManager::appleSpeechAvailabilityChanged,
                        &EngineSettingsManager::selectedEngineChanged, &EngineSettingsManager::selectedWhisperModelChanged,
                        &EngineSettingsManager::selectedTranscriptionLanguageChanged,
                        &EngineSettingsManager::whisperFallbackEnabledChanged})
        connect(engineManager_.data(), signal, this, follow);
    if (activity_) connect(activity_.data(), &DictationActivity::busyChanged, this, follow);
    // Fills in what the builders left open, such as the language note's text, the picker's current
    // language and which warnings are visible.
    redraw();
}

// The engine picker, with the note shown while a dictation is under way.
FormSection* EngineSettingsView::buildEngineSection(QWidget* content) {
    engineSection_ = new FormSection(L10n::string(QStringLiteral("settings.engine.section_title")),
                                     L10n::string(QStringLiteral("settings.engine.section_footer")), content);
    engineSection_->setObjectName(QStringLiteral("engineSection"));
    picker_ = new EnginePickerView(*engineManager_, *whisperModelManager_, *engineDownloads_, engineSection_->box());
    QPointer<DictationActivity> activity = activity_;
    // Captures a guarded pointer to the activity instead of the page, so the test answers false
    // once the activity has been destroyed.
    picker_->setBusyTest([activity] { return activity && activity->isBusy(); });
    engineSection_->contentLayout()->addWidget(picker_);
    // Sits below the picker in the same section; redraw() shows it just while a dictation runs, to
    // explain why the picker is greyed out.
    busyRow_ = new QWidget(engineSection_->box());
    busyRow_->setObjectName(QStringLiteral("engineBusyRow"));
    auto* busy = new QHBoxLayout(busyRow_);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(6);
    busy->addWidget(makeSymbolLabel(QStringLiteral("info.circle"), kit::warning(), 12, busyRow_), 0, Qt::AlignTop);
    busyNote_ = makeLabel(L10n::string(QStringLiteral("settings.engine.disabled_during_workflow")), TextStyle::caption,
                          Shade::primary, true, busyRow_);
    busyNote_->setObjectName(QStringLiteral("engineBusyNote"));
    setTextColour(busyNote_, kit::warning());
    busy->addWidget(busyNote_, 1);
    engineSection_->contentLayout()->addWidget(busyRow_);

    return engineSection_;
}

// The transcription language, the engines' warnings about it and the
// multilingual helper's switch.
FormSection* EngineSettingsView::buildLanguageSection(QWidget* content) {
    languageSection_ = new FormSection(L10n::string(QStringLiteral("settings.transcription_language.section")),
                                       QString(), content);
    languageSection_->setObjectName(QStringLiteral("languageSection"));
    languageSection_->contentLayout()->addLayout(buildLanguagePickerRow());
    // The numbers tie each text to its condition in showsWarning(): 1 is the Parakeet case, 2
    // Qwen3, 3 the distilled Whisper model. Changing a number here means changing the case there.
    // redraw() expects all three rows to exist.
    addLanguageWarning(1, QStringLiteral("settings.transcription_language.parakeet_unsupported"), QString());
    addLanguageWarning(2, QStringLiteral("settings.transcription_language.qwen3_unsupported"), QString());
    addLanguageWarning(3, QStringLiteral("settings.transcription_language.distil_warning"),
                       QStringLiteral("settings.transcription_language.distil_suggestion"));
    languageSection_->contentLayout()->addWidget(buildMultilingualRow());
    return languageSection_;
}

// The language's title and note, and its picker.
QLayout* EngineSettingsView::buildLanguagePickerRow() {
    auto* pickerRow = new QHBoxLayout;
    pickerRow->setSpacing(12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = makeLabel(L10n::string(QStringLiteral("settings.transcription_language")), TextStyle::body,
                            Shade::primary, true, languageSection_->box());
    title->setObjectName(QStringLiteral("transcriptionLanguageTitle"));
    titles->addWidget(title);
    // Created empty because its text and colour depend on the engine in effect; redraw() sets
    // both.
    languageNote_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, languageSection_->box());
    languageNote_->setObjectName(QStringLiteral("transcriptionLanguageNote"));
    titles->addWidget(languageNote_);
    pickerRow->addLayout(titles, 1);
    languagePicker_ = new QComboBox(languageSection_->box());
    languagePicker_->setObjectName(QStringLiteral("transcriptionLanguagePicker"));
    languagePicker_->setAccessibleName(title->text());
    languagePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Each entry carries the language's raw value as its data. The handler below turns it back
    // into a language, and redraw() finds the entry by it, so neither relies on the order of the
    // list.
    for (TranscriptionLanguage language : allTranscriptionLanguages())
        languagePicker_->addItem(displayName(language), rawValue(language));
    title->setBuddy(languagePicker_);
    pickerRow->addWidget(languagePicker_, 0, Qt::AlignVCenter);
    // Connected after the list is filled: adding the first entry to an empty combo box moves its
    // index from -1 to 0, which would otherwise store the first language as if the user had chosen
    // it.
    connect(languagePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!engineManager_ || index < 0) return;
        const auto language = transcriptionLanguageFromRawValue(languagePicker_->itemData(index).toString());
        // Choosing the language already stored ends here, without another write or an engine
        // refresh.
        if (!language || *language == engineManager_->selectedTranscriptionLanguage()) return;
        engineManager_->setSelectedTranscriptionLanguage(*language);
        // Whether the platform recogniser has a model for the language is
        // known only after a refresh; until then its card and the automatic
        // choice would still describe the language before.
        engineManager_->refreshAvailableEngines();
    });
    return pickerRow;
}

// Warning `number` (1 to 3) under the language: its text and, when there
// is one, a suggestion below it.
void EngineSettingsView::addLanguageWarning(int number, const QString& key, const QString& suggestionKey) {
    // The row is kept in warnings_ at number - 1, so warning 3 lands at index 2. The number isn't
    // checked here and must be 1 to 3. An empty suggestionKey leaves out the second label.
    auto* row = new QWidget(languageSection_->box());
    row->setObjectName(QStringLiteral("languageWarning%1").arg(number));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(8);
    line->addWidget(makeSymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), kit::warning(), 14, row), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel* text = makeLabel(L10n::string(key), TextStyle::body, Shade::primary, true, row);
    text->setObjectName(QStringLiteral("languageWarningText%1").arg(number));
    texts->addWidget(text);
    if (!suggestionKey.isEmpty()) {
        QLabel* suggestion = makeLabel(L10n::string(suggestionKey), TextStyle::caption, Shade::secondary, true, row);
        suggestion->setObjectName(QStringLiteral("languageWarningSuggestion%1").arg(number));
        texts->addWidget(suggestion);
    }
    line->addLayout(texts, 1);
    languageSection_->contentLayout()->addWidget(row);
    warnings_[number - 1] = row;
}

// The switch of the multilingual helper, with its explanation.
QWidget* EngineSettingsView::buildMultilingualRow() {
    multilingualRow_ = new QWidget(languageSection_->box());
    multilingualRow_->setObjectName(QStringLiteral("multilingualRow"));
    auto* switchLine = new QHBoxLayout(multilingualRow_);
    switchLine->setContentsMargins(0, 0, 0, 0);
    switchLine->setSpacing(12);
    auto* switchTexts = new QVBoxLayout;
    switchTexts->setSpacing(2);
    auto* switchTitle = makeLabel(L10n::string(QStringLiteral("settings.engine.multilingual_helper_toggle")),
                                  TextStyle::body, Shade::primary, true, multilingualRow_);
    switchTitle->setObjectName(QStringLiteral("multilingualTitle"));
    switchTexts->addWidget(switchTitle);
    auto* switchBody = makeLabel(L10n::string(QStringLiteral("settings.engine.parakeet_helper_body")), TextStyle::caption,
                                 Shade::secondary, true, multilingualRow_);
    switchBody->setObjectName(QStringLiteral("multilingualBody"));
    switchTexts->addWidget(switchBody);
    switchLine->addLayout(switchTexts, 1);
    // The switch has no text of its own; the label beside it serves as the title, so the
    // accessible name is copied from there.
    multilingualSwitch_ = new SwitchButton(QString(), multilingualRow_);
    multilingualSwitch_->setObjectName(QStringLiteral("multilingualSwitch"));
    multilingualSwitch_->setAccessibleName(switchTitle->text());
    multilingualSwitch_->setFocusPolicy(Qt::StrongFocus);
    switchTitle->setBuddy(multilingualSwitch_);
    switchLine->addWidget(multilingualSwitch_, 0, Qt::AlignVCenter);
    // toggled also fires when code changes the switch, not just on a click, which is why redraw()
    // blocks the signals around setChecked().
    connect(multilingualSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        if (engineManager_) engineManager_->setWhisperFallbackEnabled(on);
    });
    return multilingualRow_;
}

// The rewrite engine picker.
FormSection* EngineSettingsView::buildRewriteSection(QWidget* content, RewriteModelEngine* rewriteEngine) {
    rewriteSection_ = new FormSection(
        L10n::string(QStringLiteral("Rewrite Engine")),
        L10n::string(QStringLiteral("Cleans up dictations and applies tone rewrites after transcription, fully on-device. "
                                    "Gemma is the fast, recommended balance; Gemma (larger) trades speed for higher "
                                    "quality on long or demanding dictations.")),
        content);
    rewriteSection_->setObjectName(QStringLiteral("rewriteSection"));
    // The rewrite picker works on the same engine manager as the rest of the page; just the
    // rewrite engine can be replaced by the caller.
    rewritePicker_ = new RewriteEnginePickerView(rewriteEngine ? *rewriteEngine : MLXRewriteModelEngine::shared(),
                                                 *engineManager_, rewriteSection_->box());
    rewriteSection_->contentLayout()->addWidget(rewritePicker_);
    return rewriteSection_;
}

bool EngineSettingsView::isBusy() const { return activity_ && activity_->isBusy(); }

// Goes by the engine in effect, as do the footer, the warnings and the multilingual switch, so
// these parts of the page agree with one another.
bool EngineSettingsView::showsParakeetNote() const {
    return engineManager_ && engineManager_->effectiveEngine() == EngineType::fluidAudio;
}

// Not simply the opposite of showsParakeetNote(): once the manager is gone, both are false.
bool EngineSettingsView::showsLanguageFooter() const {
    return engineManager_ && engineManager_->effectiveEngine() != EngineType::fluidAudio;
}

// Each case requires a different engine, so at most one warning shows at a time. Automatic
// language never warns, since no particular language has been asked for. An unknown number gives
// false.
bool EngineSettingsView::showsWarning(int number) const {
    if (!engineManager_) return false;
    const EngineType engine = engineManager_->effectiveEngine();
    const TranscriptionLanguage language = engineManager_->selectedTranscriptionLanguage();
    const bool automatic = language == TranscriptionLanguage::auto_;
    switch (number) {
    case 1: return engine == EngineType::fluidAudio && !automatic && !parakeetSupported().contains(language);
    case 2: return engine == EngineType::qwen3 && !automatic && !qwen3Supported().contains(language);
    case 3:
        // Needs all of it at once: Whisper in effect, the distilLargeV3 variant selected and a
        // fixed language other than English. With English or automatic, or with another variant,
        // the warning stays hidden.
        return engine == EngineType::whisperKit &&
               engineManager_->selectedWhisperModel() == WhisperModelVariant::distilLargeV3 && !automatic &&
               language != TranscriptionLanguage::english;
    default: return false;
    }
}

// Automatic counts as not English here, so with Parakeet in effect the switch shows for it too.
bool EngineSettingsView::showsMultilingualSwitch() const {
    return engineManager_ && engineManager_->effectiveEngine() == EngineType::fluidAudio &&
           engineManager_->selectedTranscriptionLanguage() != TranscriptionLanguage::english;
}

// Null for a number outside 1 to 3.
QWidget* EngineSettingsView::warning(int number) const {
    return number >= 1 && number <= 3 ? warnings_[number - 1] : nullptr;
}

// Brings every changing part of the page in line with the manager and the activity. It keeps no
// memory of the previous state, so it may be called at any time after build().
void EngineSettingsView::redraw() {
    if (!engineManager_) return;
    const bool busy = isBusy();
    // The engine can't change under a dictation; the language can.
    picker_->setEnabled(!busy);
    // setGraphicsEffect() takes ownership and deletes the effect set before, so repeated redraws
    // during one dictation don't pile up effects; passing null removes the fading.
    if (busy) {
        auto* faded = new QGraphicsOpacityEffect(picker_);
        faded->setOpacity(0.5);
        picker_->setGraphicsEffect(faded);
    } else {
        picker_->setGraphicsEffect(nullptr);
    }
    busyRow_->setVisible(busy);

    const bool parakeet = showsParakeetNote();
    languageNote_->setText(L10n::string(parakeet ? QStringLiteral("settings.transcription_language.parakeet_note")
                                                 : QStringLiteral("settings.transcription_language.hint")));
    setTextColour(languageNote_, parakeet ? kit::warning() : shade(this, Shade::secondary));
    languageSection_->setFooter(showsLanguageFooter() ? L10n::string(QStringLiteral("settings.transcription_language.footer"))
                                                      : QString());
    {
        // Without the blocker, setting the index would run the handler meant for the user's
        // choice. If the stored language isn't in the list, findData() gives -1 and the picker
        // shows no selection.
        const QSignalBlocker blocker(languagePicker_);
        languagePicker_->setCurrentIndex(
            languagePicker_->findData(rawValue(engineManager_->selectedTranscriptionLanguage())));
    }
    for (int number = 1; number <= 3; ++number) warnings_[number - 1]->setVisible(showsWarning(number));
    multilingualRow_->setVisible(showsMultilingualSwitch());
    {
        // Unblocked, a changed value would be written straight back to the manager it was just
        // read from.
        const QSignalBlocker blocker(multilingualSwitch_);
        multilingualSwitch_->setChecked(engineManager_->whisperFallbackEnabled());
    }
    // The helper's switch is locked during a dictation like the engine picker, while the language
    // picker stays usable.
    multilingualSwitch_->setEnabled(!busy);
}

// Refreshes the engines each time the program shows the page. Spontaneous show events come from
// the window system, for instance when a minimised window is restored, and are passed over.
void EngineSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous() || !engineManager_) return;
    // Counts the refreshes started by showing the page; the one that follows a language change
    // isn't included.
    ++refreshes_;
    // Not kept: the manager outlives the page, and what the refresh finds
    // reaches the page through the manager's signals.
    engineManager_->refreshAvailableEngines();
}
