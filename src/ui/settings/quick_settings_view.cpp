/*
 * Builds the column of quick switches and menus and keeps it in step with the stored settings. The
 * constructor lays out the rows and connects them; changes go to UserDefaults,
 * EngineSettingsManager or AppRulesEngine, whose signals lead back to refresh() or to one of the
 * rebuild methods. refresh() re-reads the sources and the store and sets what is visible, enabled
 * and selected, except for the language menu, which has its own rebuild. Text services, tones and
 * the shortcut are reached through the functions in QuickSettingsSources, which system() fills in.
 * The default action is held in the store and in defaultActionKey_, and both must change together.
 */
#include "ui/settings/quick_settings_view.h"
#include "platform/settings_keys.h"

#include "profiles/tones_registry.h"

#include "base/engine_types.h"
#include "controller/app_view_model.h"
#include "controller/controller_types.h"
#include "core/l10n.h"
#include "engines/ctc_model_download_manager.h"
#include "core/notification_center.h"
#include "llm/text_processing_service.h"
#include "llm/translation_service.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "settings/engine_settings_manager.h"
#include "ui/kit/input_device_menu.h"
#include "ui/kit/menu_button_style.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/symbols.h"
#include "ui/settings/proofread_conflict.h"

#include <QComboBox>
#include <QLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kDefaultActionKey = SettingsKeys::appRulesDefaultActionKey;
const QString kSelectedEngine = SettingsKeys::selectedTranscriptionEngine;

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The symbol in a column `column` wide.
QLabel* symbolLabel(const QString& name, int column, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The pixmap is drawn once, with the text colour and pixel ratio the parent has at this
    // moment; it does not follow a later change of either.
    label->setPixmap(Symbols::pixmap(name, QSize(14, 14), parent->palette().color(QPalette::WindowText),
                                     parent->devicePixelRatioF()));
    label->setFixedWidth(column);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A row: the symbol in a column `column` wide, the title, space, and the
// control (named by the title). The microphone row is a tray-style menu row:
// the others take its insets and its symbol column, so that every symbol and
// title lines up with its own.
QWidget* makeRow(const QString& symbol, QLabel* title, QWidget* control, QWidget* parent, int column) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(MenuButtonContent::sidePadding(), 0, MenuButtonContent::sidePadding(), 0);
    layout->setSpacing(MenuButtonContent::iconSpacing());
    layout->addWidget(symbolLabel(symbol, column, widget));
    // The row becomes the parent of the title and the control, which callers mostly create without
    // one. refresh() relies on this: it disables a whole row through the parentWidget() of its
    // switch.
    title->setParent(widget);
    layout->addWidget(title);
    layout->addStretch(1);
    control->setParent(widget);
    layout->addWidget(control);
    // A name the control already has is kept. The vocabulary title is still empty when its row is
    // made, so refreshVocabularyRow() names those two switches itself.
    if (control->accessibleName().isEmpty()) control->setAccessibleName(title->text());
    return widget;
}

// A combo box that a click does not give the keyboard focus to, and that grows with its entries,
// as the menus are refilled while the view lives. The font is nine tenths of the normal one but at
// least 7 points: 10 becomes 9, while 7.5 would give 6.75 and becomes 7. A font sized in pixels
// reports -1 points and also ends at 7.
QComboBox* smallMenu(const QString& objectName, QWidget* parent) {
    auto* menu = new QComboBox(parent);
    menu->setObjectName(objectName);
    menu->setFocusPolicy(Qt::NoFocus);
    menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    QFont font = menu->font();
    font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.9));
    menu->setFont(font);
    return menu;
}

// Gives nothing when no shortcut is recorded, so that hotkeyHint() can tell this case apart and
// fall back to the declared keys.
std::optional<QString> recordedToggleShortcut() {
    const std::optional<KeyCombination> combination =
        KeyboardShortcuts::shared().shortcut(QStringLiteral("toggleQuickSettings"));
    if (!combination) return std::nullopt;
    return combination->description();
}

}  // namespace

// Reduces the availability kinds to three outcomes. Two kinds hide the text group altogether; a
// kind not named in the switch, present or added later, falls to the end and counts as
// unavailable, with a message to show.
TextProcessingGate textProcessingGate(const AppleIntelligenceAvailability& availability) {
    using Kind = AppleIntelligenceAvailability::Kind;
    switch (availability.kind) {
    case Kind::deviceNotEligible:
    case Kind::requiresMacOS26: return {TextProcessingGate::Outcome::hidden, std::nullopt};
    case Kind::available: return {TextProcessingGate::Outcome::available, std::nullopt};
    default: break;
    }
    // The last field is true for a model that is not ready, the one case in which refresh() may
    // offer the download button beside the message.
    return {TextProcessingGate::Outcome::unavailable, TextProcessingService::unavailabilityMessage(availability),
            availability.kind == Kind::modelNotReady};
}

// Each function asks its service when it is called, not when the sources are made, so every
// refresh() sees the present state.
QuickSettingsSources QuickSettingsSources::system() {
    QuickSettingsSources sources;
    sources.textProcessing = [] { return textProcessingGate(TextProcessingService::availability()); };
    sources.translation = [] { return TranslationService::shared().isAvailable(); };
    // Only raises a flag on the service; the click handler that calls this closes the panel
    // straight after.
    sources.offerModelDownload = [] { TextProcessingService::shared().setSystemModelNeedsDownload(true); };
    sources.toneIds = [] {
        QStringList ids;
        for (const RewriteTone& tone : TonesRegistry::shared().tones()) ids << tone.id;
        return ids;
    };
    sources.toneName = [](const QString& id) -> std::optional<QString> {
        const std::optional<RewriteTone> tone = TonesRegistry::shared().tone(id);
        if (!tone) return std::nullopt;
        return tone->name;
    };
    sources.toggleShortcutText = recordedToggleShortcut;
    return sources;
}

// Gives the menu text for an action. The caller passes the tone lookup in, which lets the same
// sources serve the entries and their names.
QString QuickSettingsView::actionDisplayName(const RuleAction& action,
                                             const std::function<std::optional<QString>(const QString&)>& toneName) {
    const QString separator = QStringLiteral(" · ");
    switch (action.kind()) {
    case RuleAction::Kind::proofread: return L10n::string(QStringLiteral("rule_action.display.proofread"));
    case RuleAction::Kind::skip: return L10n::string(QStringLiteral("rule_action.display.skip"));
    case RuleAction::Kind::rewrite: {
        // Without a lookup function, or for a tone it does not know, the raw id stands in for the
        // name, so the text after the separator still tells which tone is meant.
        const std::optional<QString> name = toneName ? toneName(action.payload()) : std::nullopt;
        return L10n::string(QStringLiteral("rule_action.display.rewrite_prefix")) + separator +
               name.value_or(action.payload());
    }
    case RuleAction::Kind::translate: {
        // QLocale falls back to the C locale for a code it does not know, which is how such a code
        // is recognised here: "de" shows as "German", an unknown "xx" as "XX". languageToString()
        // gives English names whatever the interface language.
        const QLocale language(action.payload());
        const QString name = language.language() == QLocale::C ? action.payload().toUpper()
                                                               : QLocale::languageToString(language.language());
        return L10n::string(QStringLiteral("rule_action.display.translate_prefix")) + separator + name;
    }
    }
    // Every case above returns; this is left for a kind value outside the enumeration.
    return {};
}

QuickSettingsView::QuickSettingsView(AppViewModel* viewModel, std::function<void()> onClose,
                                     QuickSettingsSources sources, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), onClose_(std::move(onClose)), sources_(std::move(sources)) {
    setObjectName(QStringLiteral("QuickSettingsView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    // Header.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 4);
    auto* title = new QLabel(L10n::string(QStringLiteral("quick_settings.title")), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("quickSettingsClose"));
    close_->setAutoRaise(true);
    close_->setFocusPolicy(Qt::NoFocus);
    close_->setIcon(Symbols::icon(QStringLiteral("xmark.circle.fill"), Symbols::secondary(this), 18));
    close_->setToolTip(L10n::string(QStringLiteral("quick_settings.close")));
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(close_);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    auto* settings = new QVBoxLayout;
    settings->setSpacing(10);
    // Created before the rows although it is added last: its icon column sets the width of the
    // symbol column in every other row. A null view model gives it a null device store.
    microphone_ = new InputDeviceMenu(viewModel_ ? viewModel_->audioInputDeviceStore() : nullptr, this);
    const auto row = [column = microphone_->iconColumn()](const QString& symbol, QLabel* title, QWidget* control,
                                                          QWidget* parent) {
        return makeRow(symbol, title, control, parent, column);
    };

    // 1. Text processing.
    textGroup_ = new QWidget(this);
    auto* textLayout = new QVBoxLayout(textGroup_);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(10);
    autoCorrect_ = new StoredSwitch(SettingsKeys::autoCorrectEnabled, true, QString());
    // The switch writes through writeAutoCorrect(), which stores the value itself and then checks
    // whether the profiles would proofread as well.
    autoCorrect_->setWriter([this](bool on) { writeAutoCorrect(on); });
    autoTranslate_ = new StoredSwitch(QStringLiteral("autoTranslateEnabled"), false, QString());
    // The target language row is shown only while this switch is on, so a change has to lay out
    // the group again.
    autoTranslate_->setOnChange([this](bool) { refresh(); });
    targetLanguage_ = smallMenu(SettingsKeys::targetLanguage, textGroup_);
    for (const TargetLanguageOption& option : targetLanguageOptions()) targetLanguage_->addItem(option.name, option.code);
    // Qt emits activated only for a pick by the user, not for setCurrentIndex(), so filling and
    // selecting in code never writes a setting back. The other menus rely on the same signal.
    connect(targetLanguage_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) UserDefaults::standard().setString(SettingsKeys::targetLanguage, targetLanguage_->itemData(index).toString());
    });
    banner_ = new QLabel(textGroup_);
    banner_->setObjectName(QStringLiteral("quickSettingsUnavailable"));
    banner_->setWordWrap(true);
    QFont caption = banner_->font();
    // Shared by the banner, the download button and the footer: 10 points become 8.5, and 8 would
    // give 6.8 and is held at 7.
    caption.setPointSizeF(std::max(7.0, caption.pointSizeF() * 0.85));
    banner_->setFont(caption);
    // Under the rows, inset as they are.
    banner_->setContentsMargins(MenuButtonContent::sidePadding(), 0, MenuButtonContent::sidePadding(), 0);
    textLayout->addWidget(row(QStringLiteral("checkmark.circle"),
                              new QLabel(L10n::string(QStringLiteral("settings.auto_correct"))), autoCorrect_, textGroup_));
    textLayout->addWidget(row(QStringLiteral("globe"), new QLabel(L10n::string(QStringLiteral("settings.auto_translate"))),
                              autoTranslate_, textGroup_));
    // The row is kept in a member because refresh() hides it whole, with its symbol and title, and
    // not just the menu.
    targetRow_ = row(QStringLiteral("character.bubble"), new QLabel(L10n::string(QStringLiteral("settings.target_language"))),
                     targetLanguage_, textGroup_);
    textLayout->addWidget(targetRow_);
    textLayout->addWidget(banner_);
    download_ = new QPushButton(L10n::string(QStringLiteral("textprocessing.unavailable.download")), textGroup_);
    download_->setObjectName(QStringLiteral("quickSettingsDownloadModel"));
    download_->setFont(caption);
    // As the panel's other buttons: the panel does not take the keyboard.
    download_->setFlat(true);
    download_->setFocusPolicy(Qt::NoFocus);
    download_->setCursor(Qt::PointingHandCursor);
    // onClose_ comes last here and in the other two click handlers: closing leads to the release
    // of the panel that holds this view, so nothing should use the view after it.
    connect(download_, &QPushButton::clicked, this, [this] {
        if (sources_.offerModelDownload) sources_.offerModelDownload();
        if (onClose_) onClose_();
    });
    textLayout->addWidget(download_, 0, Qt::AlignLeft);
    textLayout->addWidget(divider(textGroup_));
    settings->addWidget(textGroup_);

    // 2. Vocabulary: boosting for the Parakeet engine, fuzzy matching otherwise.
    vocabularyTitle_ = new QLabel;
    vocabularyTitle_->setObjectName(QStringLiteral("quickSettingsVocabulary"));
    // Two switches share one row and one title. refreshVocabularyRow() shows exactly one of them,
    // and each keeps its own stored key, so changing the engine does not carry a value from one to
    // the other.
    auto* vocabularySwitches = new QWidget;
    auto* switchesLayout = new QHBoxLayout(vocabularySwitches);
    switchesLayout->setContentsMargins(0, 0, 0, 0);
    boosting_ = new StoredSwitch(SettingsKeys::ctcVocabularyBoostingEnabled, false, QString(), vocabularySwitches);
    fuzzy_ = new StoredSwitch(SettingsKeys::vocabularyFuzzyMatchingEnabled, true, QString(), vocabularySwitches);
    // Boosting's model is asked for (with its size) when it is switched on.
    boosting_->setOnChange([](bool on) {
        if (on) CtcModelDownloadManager::shared().userDownload().askForDownload(true);
    });
    switchesLayout->addWidget(boosting_);
    switchesLayout->addWidget(fuzzy_);
    settings->addWidget(row(QStringLiteral("text.book.closed"), vocabularyTitle_, vocabularySwitches, this));

    // 3. Voice commands.
    voiceCommands_ = new StoredSwitch(SettingsKeys::voiceCommandsEnabled, false, QString());
    settings->addWidget(row(QStringLiteral("waveform.and.mic"),
                            new QLabel(L10n::string(QStringLiteral("settings.voice_commands"))), voiceCommands_, this));
    settings->addWidget(divider(this));

    // 5., 6. Profiles and their default action.
    profiles_ = new StoredSwitch(SettingsKeys::appRulesEngineEnabled, false, QString());
    // Goes through the rules engine and not straight to the store, so the engine's own state,
    // which refresh() and writeAutoCorrect() ask for, is the one that changes.
    profiles_->setWriter([](bool on) { AppRulesEngine::shared().setEnabled(on); });
    profiles_->setOnChange([this](bool) { refresh(); });
    settings->addWidget(row(QStringLiteral("rectangle.3.group"),
                            new QLabel(L10n::string(QStringLiteral("quick_settings.profiles.toggle"))), profiles_, this));
    defaultAction_ = smallMenu(QStringLiteral("quickSettingsDefaultAction"), this);
    connect(defaultAction_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        // The user's pick, stored normalised.
        defaultActionKey_ = RuleAction::fromStorageKey(defaultAction_->itemData(index).toString()).storageKey();
        // The member is set along with the store because rebuildDefaultActionMenu() selects by the
        // member; with the store alone, the next refresh() would bring the previous entry back.
        UserDefaults::standard().setString(kDefaultActionKey, defaultActionKey_);
    });
    defaultActionRow_ =
        row(QStringLiteral("checkmark.circle.badge.questionmark"),
            new QLabel(L10n::string(QStringLiteral("quick_settings.profiles.default"))), defaultAction_, this);
    settings->addWidget(defaultActionRow_);
    settings->addWidget(divider(this));

    // 8. Direct injection.
    directInjection_ = new StoredSwitch(QStringLiteral("skipPreviewEnabled"), true, QString());
    settings->addWidget(row(QStringLiteral("arrow.right.doc.on.clipboard"),
                            new QLabel(L10n::string(QStringLiteral("settings.direct_injection"))), directInjection_, this));
    settings->addWidget(divider(this));

    // The engine, the spoken language and the microphone.
    engine_ = smallMenu(QStringLiteral("quickSettingsEngine"), this);
    // The entry's data is the engine's raw value; the automatic entry carries an empty one, the
    // same that rebuildEngineMenu() looks for when no engine is selected.
    connect(engine_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        const QString raw = engine_->itemData(index).toString();
        EngineSettingsManager::shared().setSelectedEngine(engineTypeFromRawValue(raw));
    });
    settings->addWidget(row(QStringLiteral("cpu"), new QLabel(L10n::string(QStringLiteral("quick_settings.engine"))),
                            engine_, this));
    language_ = smallMenu(QStringLiteral("quickSettingsLanguage"), this);
    connect(language_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        // A value that names no known language is ignored and the earlier choice stays.
        if (const auto language = transcriptionLanguageFromRawValue(language_->itemData(index).toString()))
            EngineSettingsManager::shared().setSelectedTranscriptionLanguage(*language);
    });
    settings->addWidget(row(QStringLiteral("globe"), new QLabel(L10n::string(QStringLiteral("quick_settings.language"))),
                            language_, this));
    settings->addWidget(microphone_);
    layout->addLayout(settings);
    layout->addWidget(divider(this));

    // Footer.
    auto* footer = new QHBoxLayout;
    hint_ = new QLabel(this);
    hint_->setObjectName(QStringLiteral("quickSettingsHint"));
    hint_->setFont(caption);
    QPalette secondary = hint_->palette();
    secondary.setColor(QPalette::WindowText, Symbols::secondary(this));
    hint_->setPalette(secondary);
    // The banner and the download button were built with the text group, before these palettes
    // existed, and get their colours here.
    banner_->setPalette(secondary);
    allSettings_ = new QPushButton(L10n::string(QStringLiteral("quick_settings.all_settings")), this);
    allSettings_->setObjectName(QStringLiteral("quickSettingsAllSettings"));
    allSettings_->setFlat(true);
    allSettings_->setFocusPolicy(Qt::NoFocus);
    allSettings_->setCursor(Qt::PointingHandCursor);
    allSettings_->setFont(caption);
    QPalette link = allSettings_->palette();
    link.setColor(QPalette::ButtonText, Symbols::tint(this));
    allSettings_->setPalette(link);
    download_->setPalette(link);
    footer->addWidget(hint_);
    footer->addStretch(1);
    footer->addWidget(allSettings_);
    layout->addLayout(footer);

    connect(close_, &QToolButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    // The request is posted before the close, while the view is certainly still there.
    connect(allSettings_, &QPushButton::clicked, this, [this] {
        // No page is asked for: the settings window decides.
        NotificationCenter::defaultCenter().post(QStringLiteral("openSettings"));
        if (onClose_) onClose_();
    });

    // The managers are shared and outlive this view, which is built anew for each showing. Passing
    // this as the context makes Qt drop the connections when the view is destroyed.
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    connect(&engines, &EngineSettingsManager::availableEnginesChanged, this, &QuickSettingsView::rebuildEngineMenu);
    connect(&engines, &EngineSettingsManager::selectedEngineChanged, this, &QuickSettingsView::rebuildEngineMenu);
    connect(&engines, &EngineSettingsManager::selectedTranscriptionLanguageChanged, this,
            &QuickSettingsView::rebuildLanguageMenu);
    // Asks for the engine list only when there is none and no request is running. The signals are
    // connected above, so a list that arrives at once still reaches the menu.
    if (engines.availableEngines().isEmpty() && !engines.isLoading()) engines.refreshAvailableEngines();
    connect(&AppRulesEngine::shared(), &AppRulesEngine::enabledChanged, this, [this] { refresh(); });
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        // refreshVocabularyRow() reads the engine from the store, so it has to follow the stored
        // key and not only the manager's signal.
        if (key == kSelectedEngine) refreshVocabularyRow();
        if (key == SettingsKeys::targetLanguage || key == QLatin1String("autoTranslateEnabled")) refresh();
    });

    // The order matters: refresh() fills the default action menu and selects by defaultActionKey_,
    // which must be read first. The language menu needs its own call because refresh() leaves it
    // out.
    syncDefaultAction();
    rebuildLanguageMenu();
    refresh();
}

QuickSettingsView::~QuickSettingsView() = default;

QSize QuickSettingsView::sizeHint() const {
    // The narrow column, wider when a text needs it (a larger font, a long
    // device or tone name): every row shows its title and its menu whole.
    const int width = std::max(kPreferredWidth, layout()->minimumSize().width());
    // The banner wraps its text, so the height depends on the width chosen above. Hidden rows take
    // no space, which means that the hint changes when refresh() shows or hides something.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : layout()->sizeHint().height();
    return {width, height};
}

// isVisibleTo() also answers before the view is on screen, when isVisible() would be false for
// both switches and always lead to the fuzzy one.
StoredSwitch* QuickSettingsView::vocabularySwitch() const { return boosting_->isVisibleTo(this) ? boosting_ : fuzzy_; }

// The strings are storage keys, used as item data and compared with defaultActionKey_. A tone with
// the id "formal" gives "rewrite:formal"; the tones follow the two fixed entries in the order the
// source lists them.
QStringList QuickSettingsView::defaultActionEntries() const {
    QStringList entries{QStringLiteral("skip"), QStringLiteral("proofread")};
    const QStringList tones = sources_.toneIds ? sources_.toneIds() : QStringList();
    for (const QString& id : tones) entries << QStringLiteral("rewrite:") + id;
    return entries;
}

QString QuickSettingsView::hotkeyHint() const {
    const std::optional<QString> shortcut = sources_.toggleShortcutText ? sources_.toggleShortcutText() : std::nullopt;
    // Without a recorded shortcut, the one the program declares for it.
    const QString keys =
        shortcut ? *shortcut : KeyCombination{'q', ModifierFlag::command | ModifierFlag::option}.description();
    return L10n::string(QStringLiteral("quick_settings.toggle_hint %@"), {keys});
}

// Safe to repeat at any time: it reads the current state and sets the widgets from it, without
// writing a setting. The constructor, the switches, the conflict dialog and the change signals all
// end here.
void QuickSettingsView::refresh() {
    const TextProcessingGate gate = sources_.textProcessing ? sources_.textProcessing() : TextProcessingGate{};
    const bool available = gate.outcome == TextProcessingGate::Outcome::available;
    textGroup_->setVisible(gate.outcome != TextProcessingGate::Outcome::hidden);
    // Translation has its own service: Auto-translate follows it.
    const bool translates = sources_.translation ? sources_.translation() : available;
    // The parent is the row made by makeRow(), so the symbol and title are greyed together with
    // the switch.
    autoCorrect_->parentWidget()->setEnabled(available);
    autoTranslate_->parentWidget()->setEnabled(translates);
    targetRow_->setVisible(translates && autoTranslate_->isChecked());
    {
        const QSignalBlocker blocker(targetLanguage_);
        const QString code = storedString(SettingsKeys::targetLanguage, defaultTargetLanguageCode());
        // findData() gives -1 for a code that has no entry; the menu then shows no selection and
        // the stored code stays as it is.
        targetLanguage_->setCurrentIndex(targetLanguage_->findData(code));
    }
    banner_->setVisible(!available && gate.message.has_value());
    banner_->setText(gate.message.value_or(QString()));
    // With a model that is not ready, both the message and this button show; with another reason
    // there is only the message. Without a function to call, the button stays hidden.
    download_->setVisible(!available && gate.downloadable && sources_.offerModelDownload);

    defaultActionRow_->setVisible(AppRulesEngine::shared().isEnabled());
    rebuildDefaultActionMenu();
    refreshVocabularyRow();
    rebuildEngineMenu();
    hint_->setText(hotkeyHint());
}

// Only the exact stored value "fluidaudio" brings up boosting. Another engine, or none stored (the
// automatic choice), gives fuzzy matching.
void QuickSettingsView::refreshVocabularyRow() {
    const bool parakeet = storedString(kSelectedEngine, QString()) == QLatin1String("fluidaudio");
    vocabularyTitle_->setText(L10n::string(parakeet ? QStringLiteral("quick_settings.vocabulary.boosting")
                                                    : QStringLiteral("quick_settings.vocabulary.fuzzy_matching")));
    boosting_->setVisible(parakeet);
    fuzzy_->setVisible(!parakeet);
    for (StoredSwitch* toggle : {boosting_, fuzzy_}) toggle->setAccessibleName(vocabularyTitle_->text());
}

// The value is stored before the check, so auto-correct is already on while the question is open,
// and the answer may switch it off again. Switching off, or having the profiles disabled, can
// cause no conflict and ends early.
void QuickSettingsView::writeAutoCorrect(bool on) {
    UserDefaults::standard().setBool(SettingsKeys::autoCorrectEnabled, on);
    if (!on) return;
    AppRulesEngine& rules = AppRulesEngine::shared();
    if (!rules.isEnabled()) return;
    // A damaged stored key parses as proofread too.
    const QString stored = UserDefaults::standard().stringForKey(kDefaultActionKey).value_or(QStringLiteral("proofread"));
    // Parsing first makes different spellings comparable: with nothing stored the value is
    // "proofread" and the question appears, while "skip" or a rewrite passes without it.
    if (RuleAction::fromStorageKey(stored).storageKey() == QLatin1String("proofread")) showConflictAlert();
}

bool QuickSettingsView::showingProofreadConflictAlert() const { return conflict_ && conflict_->isVisible(); }

void QuickSettingsView::showConflictAlert() {
    // The dialog is built at the first conflict and used again later, so its handler is connected
    // once and each answer is handled once.
    if (!conflict_) {
        // Auto-correction has just been switched on.
        const ProofreadConflict conflict = makeProofreadConflict(this, ProofreadSwitchedOn::autoCorrection);
        conflict_ = conflict.box;
        conflict_->setObjectName(QStringLiteral("quickSettingsProofreadConflict"));
        QPushButton* keepSettings = conflict.keepInSettings;
        // Only the one button is compared; a click on any other counts as the choice to let the
        // profiles proofread. The button pointer is captured by value because the local conflict
        // structure is gone by then.
        connect(conflict_, &QMessageBox::buttonClicked, this, [this, keepSettings](QAbstractButton* clicked) {
            if (clicked == keepSettings) {
                // Auto-correct stays on; the profiles no longer proofread by default.
                UserDefaults::standard().setString(kDefaultActionKey, QStringLiteral("skip"));
                defaultActionKey_ = QStringLiteral("skip");
            } else {
                // The profiles keep proofreading; the switch goes off.
                UserDefaults::standard().setBool(SettingsKeys::autoCorrectEnabled, false);
            }
            refresh();
        });
    }
    // open() returns at once and does not wait, so the answer arrives later through the handler
    // above.
    conflict_->open();
}

// Reads the stored action into the member; nothing stored counts as proofread. The key is
// normalised by parsing and writing it again, so that it can equal the data of a menu entry.
void QuickSettingsView::syncDefaultAction() {
    const QString stored = UserDefaults::standard().stringForKey(kDefaultActionKey).value_or(QStringLiteral("proofread"));
    defaultActionKey_ = RuleAction::fromStorageKey(stored).storageKey();
}

void QuickSettingsView::rebuildDefaultActionMenu() {
    // clear() and the first addItem() move the current index; the blocker keeps these steps from
    // being signalled as changes.
    const QSignalBlocker blocker(defaultAction_);
    defaultAction_->clear();
    for (const QString& entry : defaultActionEntries())
        defaultAction_->addItem(actionDisplayName(RuleAction::fromStorageKey(entry), sources_.toneName), entry);
    // A stored action no entry stands for (a translation, a removed tone)
    // selects none and stays stored.
    defaultAction_->setCurrentIndex(defaultAction_->findData(defaultActionKey_));
}

// Fills the menu again from the engines now available, with the automatic entry first. A selected
// engine missing from the list, for example while it is still loading, matches no entry and leaves
// the menu without a selection; the choice itself is not touched.
void QuickSettingsView::rebuildEngineMenu() {
    const QSignalBlocker blocker(engine_);
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    engine_->clear();
    engine_->addItem(L10n::string(QStringLiteral("quick_settings.engine.automatic")), QString());
    for (EngineType type : engines.availableEngines()) engine_->addItem(displayName(type), rawValue(type));
    const std::optional<EngineType> selected = engines.selectedEngine();
    engine_->setCurrentIndex(engine_->findData(selected ? rawValue(*selected) : QString()));
}

// Runs at construction and whenever the manager reports another language. Entries carry the raw
// value, which the pick handler turns back into a language.
void QuickSettingsView::rebuildLanguageMenu() {
    const QSignalBlocker blocker(language_);
    language_->clear();
    for (TranscriptionLanguage language : allTranscriptionLanguages())
        language_->addItem(displayName(language), rawValue(language));
    language_->setCurrentIndex(
        language_->findData(rawValue(EngineSettingsManager::shared().selectedTranscriptionLanguage())));
}
