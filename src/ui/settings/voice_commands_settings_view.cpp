/*
 * Builds the post-processing settings page and keeps it in step with the stored settings. A user's
 * click writes a value to UserDefaults, the changed signal names the key, and the refresh methods
 * read the stored values back into the widgets, so a change made in another view arrives by the
 * same path. Two functions in the sources report whether translation and correction can run, which
 * shows, disables or hides their sections. The names-and-terms editor also needs the
 * writingContext_ flag, which stops writing and refreshing from calling each other. build() must
 * run before the first refresh, since the refreshes use the widgets it makes.
 */
#include "ui/settings/voice_commands_settings_view.h"
#include "platform/settings_keys.h"

#include "controller/app_view_model.h"
#include "controller/controller_types.h"
#include "core/graphemes.h"
#include "core/l10n.h"
#include "engines/ctc_model_download_manager.h"
#include "llm/text_processing_service.h"
#include "llm/translation_service.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "profiles/rule_action.h"
#include "text/voice_command_registry.h"
#include "ui/settings/optional_model_download_prompter.h"
#include "ui/settings/profiles_settings_view.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/widgets.h"
#include "ui/settings/voice_command_list_view.h"
#include "ui/kit/palette.h"
#include "ui/settings/proofread_conflict.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionFocusRect>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace {

// These texts are the names the values are stored under. Changing one makes the page read the
// default in place of what the user had stored.
const QString kAutoTranslate = QStringLiteral("autoTranslateEnabled");
const QString kTargetLanguage = SettingsKeys::targetLanguage;
const QString kAutoCorrect = SettingsKeys::autoCorrectEnabled;
const QString kTiming = SettingsKeys::autoCorrectTiming;
const QString kSkipPreview = QStringLiteral("skipPreviewEnabled");
const QString kVoiceCommands = SettingsKeys::voiceCommandsEnabled;
const QString kContext = SettingsKeys::transcriptionContext;
// This key is read here but not written: the chosen engine decides which vocabulary rows are
// shown.
const QString kSelectedEngine = SettingsKeys::selectedTranscriptionEngine;
const QString kFuzzy = SettingsKeys::vocabularyFuzzyMatchingEnabled;
const QString kBoosting = SettingsKeys::ctcVocabularyBoostingEnabled;
const QString kListExpanded = QStringLiteral("voiceCommandsListExpanded");


// A row's switch that shows where the keyboard is.
class PageSwitch : public SwitchButton {
public:
    explicit PageSwitch(const QString& objectName, QWidget* parent = nullptr) : SwitchButton(QString(), parent) {
        setObjectName(objectName);
        // Strong focus lets both Tab and a click give the switch the keyboard focus, which
        // paintEvent then makes visible.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        // The switch paints itself first, so that the focus frame lies on top of it.
        SwitchButton::paintEvent(event);
        if (!hasFocus()) return;
        QPainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        // One pixel less in width and height keeps the right and bottom lines of the frame inside
        // the widget: a 40 by 20 switch gets a 39 by 19 frame.
        option.rect = rect().adjusted(0, 0, -1, -1);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
};

// A switch row: the title with its explanation below in caption size, the
// switch at the trailing edge.
QWidget* switchRow(SwitchButton* toggle, const QString& titleKey, const QString& descriptionKey, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel* title = makeLabel(L10n::string(titleKey), TextStyle::body, Shade::primary, true, row);
    title->setBuddy(toggle);
    texts->addWidget(title);
    // An empty key means a row without an explanation, as the fuzzy matching row has.
    if (!descriptionKey.isEmpty())
        texts->addWidget(makeLabel(L10n::string(descriptionKey), TextStyle::caption, Shade::secondary, true, row));
    // The stretch of 1 gives the texts all the spare width, which pushes the switch to the
    // trailing edge.
    line->addLayout(texts, 1);
    // The switches are created without a parent. From here the row owns the switch and deletes it
    // with itself.
    toggle->setParent(row);
    // The switch has no text of its own, so a screen reader would have no name to read without
    // this.
    toggle->setAccessibleName(title->text());
    line->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// A picker row: the title (with a hint below when there is one), the menu at
// the trailing edge.
QWidget* pickerRow(QComboBox* picker, const QString& titleKey, const QString& hintKey, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = makeLabel(L10n::string(titleKey), TextStyle::body, Shade::primary, true, row);
    title->setBuddy(picker);
    texts->addWidget(title);
    if (!hintKey.isEmpty())
        texts->addWidget(makeLabel(L10n::string(hintKey), TextStyle::caption, Shade::secondary, true, row));
    line->addLayout(texts, 1);
    // As with the switches, the picker comes without a parent and belongs to the row from here on.
    picker->setParent(row);
    picker->setAccessibleName(title->text());
    // The menu's width follows its entries, also those added or changed after it was first shown.
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    line->addWidget(picker, 0, Qt::AlignVCenter);
    return row;
}

// The unavailable-model notice below a section, hidden until there is a reason.
AppleIntelligenceUnavailableBanner* addBanner(FormSection* section) {
    auto* banner = new AppleIntelligenceUnavailableBanner(QString(), section);
    banner->setContentsMargins(8, 0, 8, 0);
    banner->hide();
    // The banner goes into the section's own layout and not into contentLayout(), where the rows
    // are.
    section->layout()->addWidget(banner);
    return banner;
}

// Applies a gate to a section. Hidden takes the whole section away. Available shows it with its
// usual footer. Any other outcome keeps the section on screen, with the banner if the gate carries
// a message, and otherwise with the usual footer. Enabling the controls is left to the caller.
void showGate(const TextProcessingGate& gate, FormSection* section, AppleIntelligenceUnavailableBanner* banner,
              const QString& availableFooter) {
    const bool available = gate.outcome == TextProcessingGate::Outcome::available;
    section->setVisible(gate.outcome != TextProcessingGate::Outcome::hidden);
    const bool showsBanner = !available && gate.message.has_value();
    // The text is set even when the banner stays hidden, so that no earlier reason is left in it.
    banner->detailLabel()->setText(gate.message.value_or(QString()));
    banner->setVisible(showsBanner);
    // The banner takes the footer's place, so the reason and the usual hint are not shown
    // together.
    section->setFooter(showsBanner ? QString() : availableFooter);
}

// Shows a stored value without telling anyone. The handlers that write settings listen to clicked,
// which setChecked does not emit, and the blocker holds back toggled as well, so a refresh cannot
// start another write.
void setChecked(QAbstractButton* button, bool on) {
    const QSignalBlocker blocker(button);
    button->setChecked(on);
}

}  // namespace

// ---- Sources ----------------------------------------------------------------------

PostProcessingSources PostProcessingSources::system() {
    // The registry is not set here; the view's constructor then takes the shared one.
    PostProcessingSources sources;
    sources.translation = [] {
        // Translation is either available or hidden. It gives no message, so its banner does not
        // appear with these sources.
        return TranslationService::shared().isAvailable() ? TextProcessingGate{TextProcessingGate::Outcome::available, {}}
                                                          : TextProcessingGate{TextProcessingGate::Outcome::hidden, {}};
    };
    // The availability is asked for at each call and not once here, so a later refresh sees a
    // change.
    sources.correction = [] { return textProcessingGate(TextProcessingService::availability()); };
    return sources;
}

// ---- VoiceCommandsSettingsView ----------------------------------------------------

VoiceCommandsSettingsView::VoiceCommandsSettingsView(AppViewModel* viewModel, QWidget* parent)
    : VoiceCommandsSettingsView(viewModel, PostProcessingSources::system(), parent) {}

VoiceCommandsSettingsView::VoiceCommandsSettingsView(AppViewModel* viewModel, PostProcessingSources sources,
                                                     QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), sources_(std::move(sources)) {
    // Must be set before the first refresh: if the list is stored as expanded,
    // refreshVoiceCommands() hands the registry to the editor at once. The registry is held by
    // pointer and has to outlive this view.
    registry_ = sources_.registry ? sources_.registry : &VoiceCommandRegistry::shared();
    build();
    // With this view as the context object, Qt drops the connection when the view is destroyed.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        // A change of the text touches the editor and its counter alone. It comes with each edit,
        // so the other sections are not read again for it.
        if (key == kContext) {
            refreshContext();
            return;
        }
        // Keys outside this list leave the page alone. A new setting shown here has to be added,
        // or changes made elsewhere would not appear until the page is next shown.
        static const QStringList watched{kAutoTranslate, kTargetLanguage, kAutoCorrect,   kTiming,
                                         kSkipPreview,   kVoiceCommands,  kSelectedEngine, kFuzzy,
                                         kBoosting,      kListExpanded};
        if (watched.contains(key)) refresh();
    });
    // The widgets have no stored values until this call; build() only creates and connects them.
    refresh();
}

VoiceCommandsSettingsView::~VoiceCommandsSettingsView() = default;

// A spontaneous show comes from the window system, for example when a minimised window is
// restored, and does not cause a refresh.
void VoiceCommandsSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // What this computer can run is read again each time the page comes on screen.
    if (!event->spontaneous()) refresh();
}

void VoiceCommandsSettingsView::build() {
    setObjectName(QStringLiteral("VoiceCommandsSettingsView"));
    const settings_ui::ScrollingForm body = settings_ui::makeScrollingForm(
        this, QStringLiteral("postProcessingScroll"), QStringLiteral("postProcessingContent"));
    scroll_ = body.scroll;
    QWidget* content = body.content;
    QVBoxLayout* form = body.form;
    form->addWidget(buildTranslationSection(content));
    form->addWidget(buildAutoCorrectSection(content));
    form->addWidget(buildVoiceCommandsSection(content));
    form->addWidget(buildCommandListSection(content));
    form->addWidget(buildVocabularySection(content));
    // The stretch takes the spare height, so the sections stay together at the top of a tall
    // window.
    form->addStretch(1);
}

// Translation: the switch and, while it is on, the target language.
FormSection* VoiceCommandsSettingsView::buildTranslationSection(QWidget* content) {
    translation_ = new FormSection(L10n::string(QStringLiteral("settings.section.translation")), QString(), content);
    translation_->setObjectName(QStringLiteral("postTranslationSection"));
    autoTranslateSwitch_ = new PageSwitch(QStringLiteral("autoTranslateSwitch"));
    translation_->contentLayout()->addWidget(switchRow(autoTranslateSwitch_, QStringLiteral("settings.auto_translate"),
                                                       QStringLiteral("settings.auto_translate.description"),
                                                       translation_->box()));
    targetLanguagePicker_ = new QComboBox;
    targetLanguagePicker_->setObjectName(QStringLiteral("targetLanguagePicker"));
    // The option's code travels as item data. It is what gets stored, and what
    // refreshTranslation() looks up to find the entry again.
    for (const TargetLanguageOption& option : targetLanguageOptions())
        targetLanguagePicker_->addItem(option.name, option.code);
    targetLanguageRow_ = pickerRow(targetLanguagePicker_, QStringLiteral("settings.target_language"),
                                   QStringLiteral("settings.target_language.hint"), translation_->box());
    translation_->contentLayout()->addWidget(targetLanguageRow_);
    translationBanner_ = addBanner(translation_);
    // The handler only stores the value. The language row appears or disappears when the changed
    // signal leads to refresh().
    connect(autoTranslateSwitch_, &QAbstractButton::clicked, this,
            [](bool on) { UserDefaults::standard().setBool(kAutoTranslate, on); });
    // The activated signal comes from a choice by the user and not from setCurrentIndex(), so a
    // refresh does not store anything.
    connect(targetLanguagePicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) UserDefaults::standard().setString(kTargetLanguage, targetLanguagePicker_->itemData(index).toString());
    });

    return translation_;
}

// Auto-correction: the switch and when it runs.
FormSection* VoiceCommandsSettingsView::buildAutoCorrectSection(QWidget* content) {
    autoCorrect_ = new FormSection(L10n::string(QStringLiteral("settings.section.auto_correct")), QString(), content);
    autoCorrect_->setObjectName(QStringLiteral("postAutoCorrectSection"));
    autoCorrectSwitch_ = new PageSwitch(QStringLiteral("autoCorrectSwitch"));
    autoCorrect_->contentLayout()->addWidget(switchRow(autoCorrectSwitch_, QStringLiteral("settings.auto_correct"),
                                                       QStringLiteral("settings.auto_correct.description"),
                                                       autoCorrect_->box()));
    timingPicker_ = new QComboBox;
    timingPicker_->setObjectName(QStringLiteral("autoCorrectTimingPicker"));
    // The item data is the raw value that is stored. refreshAutoCorrect() finds the entry by the
    // same value, so both have to use rawValue().
    for (AutoCorrectTiming timing : allAutoCorrectTimings()) timingPicker_->addItem(displayName(timing), rawValue(timing));
    timingRow_ = pickerRow(timingPicker_, QStringLiteral("settings.auto_correct.timing"), QString(), autoCorrect_->box());
    autoCorrect_->contentLayout()->addWidget(timingRow_);
    autoCorrectBanner_ = addBanner(autoCorrect_);
    // This switch does not write the setting directly, because switching it on may also have to
    // raise the question about proofreading profiles.
    connect(autoCorrectSwitch_, &QAbstractButton::clicked, this, [this](bool on) { setAutoCorrectEnabled(on); });
    // Only a choice of the user's is stored: an unknown stored text stays
    // until then (it reads as before the preview).
    connect(timingPicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) UserDefaults::standard().setString(kTiming, timingPicker_->itemData(index).toString());
    });

    return autoCorrect_;
}

// Voice commands: their switch.
FormSection* VoiceCommandsSettingsView::buildVoiceCommandsSection(QWidget* content) {
    voiceCommands_ = new FormSection(L10n::string(QStringLiteral("Voice Commands")),
                                     L10n::string(QStringLiteral("settings.voice_commands.hint")), content);
    voiceCommands_->setObjectName(QStringLiteral("postVoiceCommandsSection"));
    voiceCommandsSwitch_ = new PageSwitch(QStringLiteral("voiceCommandsSwitch"));
    voiceCommands_->contentLayout()->addWidget(switchRow(voiceCommandsSwitch_, QStringLiteral("settings.voice_commands"),
                                                         QStringLiteral("settings.voice_commands.description"),
                                                         voiceCommands_->box()));
    connect(voiceCommandsSwitch_, &QAbstractButton::clicked, this,
            [](bool on) { UserDefaults::standard().setBool(kVoiceCommands, on); });

    return voiceCommands_;
}

// The command list, while voice commands are on, opened by its heading.
FormSection* VoiceCommandsSettingsView::buildCommandListSection(QWidget* content) {
    // The section has no title, since the disclosure button inside it serves as the heading.
    commandList_ = new FormSection(QString(), QString(), content);
    commandList_->setObjectName(QStringLiteral("postCommandListSection"));
    disclosure_ = new kit::DisclosureButton(L10n::string("settings.section.voice_commands.commands"),
                                            kit::DisclosureButton::Look::heading, TextStyle::headline, commandList_->box());
    disclosure_->setObjectName(QStringLiteral("voiceCommandsListDisclosure"));
    commandList_->contentLayout()->addWidget(disclosure_);
    // Opening is stored like any other setting. The list itself is created or deleted in
    // refreshVoiceCommands().
    connect(disclosure_, &QAbstractButton::clicked, this,
            [](bool open) { UserDefaults::standard().setBool(kListExpanded, open); });

    return commandList_;
}

// Vocabulary: fuzzy correction or boosting, boosting's model, and the
// names-and-terms text.
FormSection* VoiceCommandsSettingsView::buildVocabularySection(QWidget* content) {
    vocabulary_ = new FormSection(L10n::string(QStringLiteral("settings.section.vocabulary")), QString(), content);
    vocabulary_->setObjectName(QStringLiteral("postVocabularySection"));
    // Both the fuzzy and the boosting row are built, whatever the engine. refreshVocabulary()
    // shows one of the two, so a change of engine needs no rebuilding.
    fuzzySwitch_ = new PageSwitch(QStringLiteral("fuzzyMatchingSwitch"));
    fuzzyRow_ = switchRow(fuzzySwitch_, QStringLiteral("settings.vocabulary.fuzzy_matching.title"), QString(),
                          vocabulary_->box());
    vocabulary_->contentLayout()->addWidget(fuzzyRow_);
    boostingSwitch_ = new PageSwitch(QStringLiteral("boostingSwitch"));
    boostingRow_ = switchRow(boostingSwitch_, QStringLiteral("settings.vocabulary.boosting.title"),
                             QStringLiteral("settings.vocabulary.boosting.description"), vocabulary_->box());
    vocabulary_->contentLayout()->addWidget(boostingRow_);
    // Boosting's own model: asked for when it is switched on, its download
    // shown and cancelled here.
    OptionalModelDownload& ctcModel = CtcModelDownloadManager::shared().userDownload();
    ctcRow_ = new OptionalModelDownloadRow(ctcModel, L10n::string(QStringLiteral("download.optional.vocabulary.purpose")),
                                           L10n::string(QStringLiteral("settings.vocabulary.boosting.model_missing")),
                                           vocabulary_->box());
    vocabulary_->contentLayout()->addWidget(ctcRow_);
    // The download's state decides whether its row is needed, so the section is laid out again
    // whenever it changes.
    connect(&ctcModel, &OptionalModelDownload::changed, this, [this] { refreshVocabulary(); });
    connect(fuzzySwitch_, &QAbstractButton::clicked, this, [](bool on) { UserDefaults::standard().setBool(kFuzzy, on); });
    connect(boostingSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        // The setting is stored before the download is asked for, so it does not wait for the
        // answer or for the model.
        UserDefaults::standard().setBool(kBoosting, on);
        if (on) ctcRow_->askToDownload();
    });

    // buildContextBlock() puts its widgets into the vocabulary section's box, so vocabulary_ must
    // already exist.
    vocabulary_->contentLayout()->addWidget(buildContextBlock());

    return vocabulary_;
}

// The names-and-terms text with its counter and hints.
QWidget* VoiceCommandsSettingsView::buildContextBlock() {
    contextBlock_ = new QWidget(vocabulary_->box());
    contextBlock_->setObjectName(QStringLiteral("transcriptionContextBlock"));
    auto* block = new QVBoxLayout(contextBlock_);
    block->setContentsMargins(0, 4, 0, 0);
    block->setSpacing(8);
    auto* labelLine = new QHBoxLayout;
    QLabel* label = makeLabel(L10n::string(QStringLiteral("settings.vocabulary.context.label")), TextStyle::body,
                              Shade::primary, true, contextBlock_);
    labelLine->addWidget(label, 1);
    contextCounter_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, false, contextBlock_);
    contextCounter_->setObjectName(QStringLiteral("transcriptionContextCounter"));
    labelLine->addWidget(contextCounter_, 0, Qt::AlignRight | Qt::AlignVCenter);
    block->addLayout(labelLine);
    auto* editorBox = new RoundedBox(8.0, contextBlock_);
    // The fill is worked out once, at half the opacity of the quaternary shade: an alpha of 0.1
    // would become 0.05.
    QColor fill = shade(this, Shade::quaternary);
    fill.setAlphaF(fill.alphaF() * 0.5);
    editorBox->setFill(fill);
    auto* editorLayout = new QVBoxLayout(editorBox);
    editorLayout->setContentsMargins(6, 6, 6, 6);
    contextEditor_ = new QPlainTextEdit(editorBox);
    contextEditor_->setObjectName(QStringLiteral("transcriptionContextEditor"));
    contextEditor_->setFrameShape(QFrame::NoFrame);
    // Tab moves on to the next control. Otherwise it would insert a tab character and hold
    // keyboard users in the editor.
    contextEditor_->setTabChangesFocus(true);
    // The viewport and the style sheet below both leave out the background, so that the rounded
    // box's fill shows through.
    contextEditor_->viewport()->setAutoFillBackground(false);
    contextEditor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    contextEditor_->setAccessibleName(label->text());
    label->setBuddy(contextEditor_);
    // 80 high, more when three lines of a larger font need it.
    contextEditor_->setFixedHeight(std::max(80, contextEditor_->fontMetrics().lineSpacing() * 3 + 12));
    editorLayout->addWidget(contextEditor_);
    block->addWidget(editorBox);
    contextHint_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, contextBlock_);
    contextHint_->setObjectName(QStringLiteral("transcriptionContextHint"));
    block->addWidget(contextHint_);
    block->addWidget(makeLabel(L10n::string(QStringLiteral("settings.vocabulary.context.examples_hint")),
                               TextStyle::caption, Shade::secondary, true, contextBlock_));
    // textChanged also comes when the program sets the text, not just when the user types.
    // writeContext() tells the two apart by writingContext_.
    connect(contextEditor_, &QPlainTextEdit::textChanged, this, [this] { writeContext(); });
    return contextBlock_;
}

void VoiceCommandsSettingsView::refresh() {
    refreshTranslation();
    refreshAutoCorrect();
    refreshVoiceCommands();
    refreshVocabulary();
    refreshContext();
}

void VoiceCommandsSettingsView::refreshTranslation() {
    const TextProcessingGate gate = sources_.translation ? sources_.translation() : TextProcessingGate{};
    const bool available = gate.outcome == TextProcessingGate::Outcome::available;
    showGate(gate, translation_, translationBanner_, QString());
    const bool on = storedBool(kAutoTranslate, false);
    // The stored value is shown even while translation cannot run; the switch is then merely
    // disabled and the user's choice is kept.
    setChecked(autoTranslateSwitch_, on);
    autoTranslateSwitch_->setEnabled(available);
    targetLanguageRow_->setVisible(available && on);
    const QSignalBlocker blocker(targetLanguagePicker_);
    // findData() gives -1 for a stored code that is not among the options. The picker then shows
    // no entry, and the stored code stays until the user picks another.
    targetLanguagePicker_->setCurrentIndex(
        targetLanguagePicker_->findData(storedString(kTargetLanguage, defaultTargetLanguageCode())));
}

void VoiceCommandsSettingsView::refreshAutoCorrect() {
    const TextProcessingGate gate = sources_.correction ? sources_.correction() : TextProcessingGate{};
    const bool available = gate.outcome == TextProcessingGate::Outcome::available;
    showGate(gate, autoCorrect_, autoCorrectBanner_, L10n::string(QStringLiteral("settings.section.auto_correct.hint")));
    // Auto-correction counts as on when nothing is stored, unlike translation and voice commands,
    // which count as off.
    const bool on = storedBool(kAutoCorrect, true);
    setChecked(autoCorrectSwitch_, on);
    autoCorrectSwitch_->setEnabled(available);
    // The timing matters only with a preview. Skipping the preview counts as on when nothing is
    // stored, so with no settings at all this row is hidden.
    timingRow_->setVisible(available && on && !storedBool(kSkipPreview, true));
    // Only the exact text "beforeInjection" selects that timing. Empty or unknown text reads as
    // before the preview and is not rewritten.
    const AutoCorrectTiming timing =
        storedString(kTiming, QString()) == QLatin1String("beforeInjection") ? AutoCorrectTiming::beforeInjection
                                                                            : AutoCorrectTiming::beforePreview;
    const QSignalBlocker blocker(timingPicker_);
    timingPicker_->setCurrentIndex(timingPicker_->findData(rawValue(timing)));
}

void VoiceCommandsSettingsView::refreshVoiceCommands() {
    const bool on = storedBool(kVoiceCommands, false);
    setChecked(voiceCommandsSwitch_, on);
    commandList_->setVisible(on);
    // The list needs both settings: voice commands on and the heading opened.
    const bool open = on && storedBool(kListExpanded, false);
    // The heading keeps the stored state even while voice commands are off, so the list comes back
    // open when they are switched on again.
    setChecked(disclosure_, storedBool(kListExpanded, false));
    // An editor that is already there is left alone, so a refresh for some other setting does not
    // lose its selection.
    if (open && !editor_) {
        // A list of its own each time it appears, with nothing selected.
        editor_ = new VoiceCommandsEditorView(*registry_, commandList_->box());
        editor_->setObjectName(QStringLiteral("voiceCommandsEditor"));
        commandList_->contentLayout()->addWidget(editor_);
        // The layout would show a widget added to a visible page only later, from the event loop;
        // this shows it at once.
        editor_->show();
    } else if (!open && editor_) {
        // The guarded pointer becomes null by itself on deletion, so the next opening finds no
        // editor and builds a new one.
        delete editor_.data();
    }
}

void VoiceCommandsSettingsView::refreshVocabulary() {
    const QString engine = storedString(kSelectedEngine, QString());
    const bool parakeet = engine == QLatin1String("fluidaudio");
    const bool whisper = engine == QLatin1String("whisperkit");
    const bool fuzzy = storedBool(kFuzzy, true);
    const bool boosting = storedBool(kBoosting, false);
    setChecked(fuzzySwitch_, fuzzy);
    setChecked(boostingSwitch_, boosting);
    // The engine chooses the switch, and that switch decides about the text block. With
    // "fluidaudio" and boosting off, the boosting row and its disabled footer show and the text
    // block is hidden. With "whisperkit" and fuzzy matching on, the fuzzy row and the text block
    // show, without a footer. An empty or unknown engine behaves like "whisperkit" apart from the
    // hint.
    fuzzyRow_->setVisible(!parakeet);
    boostingRow_->setVisible(parakeet);
    ctcRow_->setVisible(parakeet && boosting && ctcRow_->isNeeded());
    contextBlock_->setVisible(parakeet ? boosting : fuzzy);
    QString footer;
    // The two conditions exclude each other through the engine, so the second cannot overwrite a
    // footer set by the first.
    if (!parakeet && !fuzzy) footer = L10n::string(QStringLiteral("settings.vocabulary.fuzzy_matching.footer_disabled"));
    if (parakeet && !boosting) footer = L10n::string(QStringLiteral("settings.vocabulary.boosting.footer_disabled"));
    vocabulary_->setFooter(footer);
    contextHint_->setText(L10n::string(whisper    ? QStringLiteral("settings.vocabulary.context.hint.whisperkit")
                                       : parakeet ? QStringLiteral("settings.vocabulary.context.hint.fluidaudio")
                                                  : QStringLiteral("settings.vocabulary.context.hint.default")));
}

void VoiceCommandsSettingsView::refreshContext() {
    // While the editor or the store is being written, a change signal would lead back here.
    // writeContext() calls this method itself once it is done.
    if (writingContext_) return;
    const QString stored = storedString(kContext, QString());
    // Setting the text resets the cursor and the undo history, so it is done only when the stored
    // text really differs, as after a change made elsewhere.
    if (contextEditor_->toPlainText() != stored) {
        // setPlainText() emits textChanged at once. The flag makes writeContext() ignore it, so a
        // stored text is not written back, or cut, merely by being shown.
        writingContext_ = true;
        contextEditor_->setPlainText(stored);
        writingContext_ = false;
    }
    const int count = Graphemes::count(stored);
    // The 200 is fixed in this text, while the colour and the cut use kContextLimit. The two have
    // to be changed together.
    contextCounter_->setText(L10n::string(QStringLiteral("%lld/200"), {qlonglong(count)}));
    // The warning colour starts at the limit itself and not past it, because an edit cannot leave
    // more than the limit.
    setTextColour(contextCounter_, count >= kContextLimit ? kit::warning() : shade(this, Shade::secondary));
}

void VoiceCommandsSettingsView::writeContext() {
    if (writingContext_) return;
    QString text = contextEditor_->toPlainText();
    // Set before the cut, since removing text emits textChanged again and would enter this method
    // a second time. It stays set through the store's write, so that a change signal arriving then
    // does not touch the editor.
    writingContext_ = true;
    if (Graphemes::count(text) > kContextLimit) {
        // What goes past the limit is dropped, as one more step of the
        // edit (Undo brings back what was there before it).
        text = Graphemes::prefix(text, kContextLimit);
        QTextCursor cut(contextEditor_->document());
        cut.joinPreviousEditBlock();
        // The limit counts graphemes, but a cursor position counts UTF-16 units, which is what
        // size() gives for the shortened text. What goes is the end of the text, even when the new
        // text was put in further up: 30 graphemes too many cost the last 30.
        cut.setPosition(int(text.size()));
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        cut.endEditBlock();
    }
    UserDefaults::standard().setString(kContext, text);
    writingContext_ = false;
    // Any refresh during the write was turned away, so the counter is updated here. The editor
    // already holds the stored text, so its cursor and undo history stay as they are.
    refreshContext();
}

// Stores the choice first and asks afterwards: auto-correction is already on while the question is
// open, and one of the answers switches it off again.
void VoiceCommandsSettingsView::setAutoCorrectEnabled(bool on) {
    UserDefaults::standard().setBool(kAutoCorrect, on);
    if (!on) return;
    AppRulesEngine& rules = AppRulesEngine::shared();
    // With the app rules switched off, their default action raises no question.
    if (!rules.isEnabled()) return;
    // An absent or unreadable default action reads as proofread too.
    if (RuleAction::fromStorageKey(rules.defaultActionKey()).storageKey() == QLatin1String("proofread"))
        showProofreadConflictAlert();
}

bool VoiceCommandsSettingsView::showingProofreadConflictAlert() const { return conflict_ && conflict_->isVisible(); }

void VoiceCommandsSettingsView::showProofreadConflictAlert() {
    // The box and its connection are made together and used again while the box exists. Connecting
    // at each showing would run the handler several times for one click.
    if (!conflict_) {
        // Auto-correction has just been switched on.
        const ProofreadConflict conflict = makeProofreadConflict(this, ProofreadSwitchedOn::autoCorrection);
        conflict_ = conflict.box;
        conflict_->setObjectName(QStringLiteral("proofreadConflictAlert"));
        QPushButton* keepSettings = conflict.keepInSettings;
        // The answer is handled here and not after open(). Any button other than keepSettings
        // counts as keeping the profiles' proofreading.
        connect(conflict_, &QMessageBox::buttonClicked, this, [keepSettings](QAbstractButton* clicked) {
            if (clicked == keepSettings) {
                // Auto-correction stays on; the profiles no longer proofread by default.
                AppRulesEngine::shared().setDefaultActionKey(QStringLiteral("skip"));
            } else {
                // The profiles keep proofreading; auto-correction goes off
                // here and in every other view of it.
                UserDefaults::standard().setBool(kAutoCorrect, false);
            }
        });
    }
    // open() returns at once and leaves the box modal to its window, so the caller goes on before
    // there is an answer.
    conflict_->open();
}
