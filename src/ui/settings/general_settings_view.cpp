/*
 * Builds the General page of the settings window and keeps its controls in step with the stored
 * settings. A control's change goes into the shared defaults, and their changed signal brings the
 * key back to the code that redraws what depends on it, so a change made elsewhere takes the same
 * path. Code that sets a switch from a stored value blocks its signals first, so that showing a
 * value does not write it again. Starting at login goes through the view model and not the
 * defaults. The page's constructor builds the sections from top to bottom and refreshes them last,
 * when the widgets the refreshes touch exist.
 */
#include "ui/settings/general_settings_view.h"
#include "platform/settings_keys.h"

#include "audio/audio_input_device_store.h"
#include "base/launch_at_login_status.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "system/hotkeys/recording_hotkey.h"
#include "ui/settings/advanced_shortcuts_section.h"
#include "ui/settings/setting_controls.h"
#include "ui/settings/shortcut_button.h"
#include "ui/kit/symbols.h"
#include "ui/kit/palette.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace {

// These keys serve for reading and writing and are also compared with the key the changed signal
// delivers, so both sides must use the same constant.
const QString kUseCustomShortcut = SettingsKeys::useCustomShortcut;
const QString kRecordingHotkey = SettingsKeys::recordingHotkey;
const QString kRecordingModeHold = SettingsKeys::recordingModeHold;
const QString kPreferredDevice = SettingsKeys::preferredInputDeviceUID;



UserDefaults& defaults() { return UserDefaults::standard(); }

// A row of a section: its title (and a caption below it when given) and its
// control at the end. The title names the control for the keyboard and for
// screen readers.
QWidget* makeRow(const QString& title, QWidget* control, QWidget* parent, QLabel** captionOut = nullptr,
                 const QString& caption = QString()) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* label = makeLabel(title, TextStyle::body, Shade::primary, true, row);
    texts->addWidget(label);
    // The caption label exists only when the caller passes a place for its pointer; a caption text
    // given without one is dropped.
    if (captionOut) {
        *captionOut = makeLabel(caption, TextStyle::caption, Shade::secondary, true, row);
        texts->addWidget(*captionOut);
    }
    // The texts take all the spare width, which pushes the control to the end of the row and lets
    // long titles wrap.
    line->addLayout(texts, 1);
    // The row becomes the control's parent, so callers can pass one made without a parent and need
    // not delete it.
    control->setParent(row);
    line->addWidget(control, 0, Qt::AlignVCenter);
    label->setBuddy(control);
    // Only the widget passed in gets the name. When it is a plain container around the real
    // control, the caller has to name the inner one itself.
    control->setAccessibleName(title);
    return row;
}

// A switch that shows the Boolean stored under `key` (`fallback` when
// absent), follows it, and stores each change the user makes; `written`
// runs after the user's change was stored.
SwitchButton* makeStoredSwitch(const QString& name, const QString& key, bool fallback, QObject* context,
                               std::function<void(bool)> written = {}) {
    auto* control = new SwitchButton;
    control->setObjectName(name);
    control->setFocusPolicy(Qt::StrongFocus);
    // Blocking the signals matters here: otherwise setChecked() would emit toggled, and merely
    // showing the stored value would store it again and run `written`. So with nothing stored and
    // a fallback of true the switch shows on, yet nothing is written until the user toggles it.
    const auto reload = [control, key, fallback] {
        const QSignalBlocker blocker(control);
        control->setChecked(storedBool(key, fallback));
    };
    reload();
    // The handler runs only for toggles that are not blocked. The value is stored before `written`
    // runs, so the callback can rely on finding it in the defaults.
    QObject::connect(control, &QAbstractButton::toggled, context, [key, written](bool on) {
        defaults().setBool(key, on);
        if (written) written(on);
    });
    // The control itself is the context of this connection: it ends when the control is destroyed,
    // so the raw pointer held by `reload` is not used after that.
    QObject::connect(&defaults(), &UserDefaults::changed, control, [key, reload](const QString& changed) {
        if (changed == key) reload();
    });
    return control;
}

bool customShortcutMode() { return storedBool(kUseCustomShortcut, false); }

// The dictation key for the advanced shortcuts: right Super when the stored
// value names no key.
RecordingHotkey mainHotkey() {
    // Two fallbacks work together: an absent setting reads as "rightCommand", and a stored text
    // that fromRawValue() does not know gives an empty optional, which value_or() turns into the
    // same key.
    return RecordingHotkey::fromRawValue(storedString(kRecordingHotkey, QStringLiteral("rightCommand")))
        .value_or(RecordingHotkey::rightCommand);
}

}  // namespace

// ---- The microphone ------------------------------------------------------------------

InputDeviceSettingsSection::InputDeviceSettingsSection(AudioInputDeviceStore* store, QWidget* parent)
    : FormSection(L10n::string("settings.section.input_device"), L10n::string("settings.input_device.hint"), parent), store_(store) {
    setObjectName(QStringLiteral("inputDeviceSection"));
    picker_ = new QComboBox;
    picker_->setObjectName(QStringLiteral("inputDevicePicker"));
    picker_->setFocusPolicy(Qt::StrongFocus);
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    none_ = makeLabel(L10n::string("settings.input_device.none"), TextStyle::body, Shade::secondary, true);
    none_->setObjectName(QStringLiteral("inputDeviceNone"));
    // The picker and the "none" label share one container in the row, so refresh() can swap them
    // while the title stays in place.
    auto* control = new QWidget;
    auto* stack = new QHBoxLayout(control);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(picker_);
    stack->addWidget(none_);
    contentLayout()->addWidget(makeRow(L10n::string("settings.input_device.label"), control, box()));
    // makeRow() named the container, so the picker that takes the keyboard focus needs the name as
    // well.
    picker_->setAccessibleName(L10n::string("settings.input_device.label"));

    notice_ = makeLabel(QString(), TextStyle::caption, Shade::primary, true, box());
    notice_->setObjectName(QStringLiteral("inputDeviceFallbackNotice"));
    setTextColour(notice_, kit::warning());
    contentLayout()->addWidget(notice_);

    // The activated signal comes only from a choice the user makes, not from setCurrentIndex(), so
    // filling the picker in refresh() cannot store anything. The item's data is the UID to store,
    // never its visible name.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        defaults().setString(kPreferredDevice, picker_->itemData(index).toString());
        // The notice tells of an earlier fallback; after a new choice it no longer applies.
        if (store_) store_->clearFallbackNotice();
        // Redraws at once, without relying on the write or the cleared notice to send a signal.
        // This also drops the "unavailable" entry when another device was chosen.
        refresh();
    });
    // Without a store the section still follows the stored choice; it just has no devices to list
    // and no notice to show.
    if (store_) {
        connect(store_, &AudioInputDeviceStore::devicesChanged, this, &InputDeviceSettingsSection::refresh);
        connect(store_, &AudioInputDeviceStore::fallbackNoticeChanged, this, &InputDeviceSettingsSection::refresh);
    }
    connect(&defaults(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kPreferredDevice) refresh();
    });
    refresh();
}

InputDeviceSettingsSection::~InputDeviceSettingsSection() = default;

// No stored choice and the system default both read as the empty string, which is also the data of
// the picker's first entry, so refresh() needs no special case for either.
QString InputDeviceSettingsSection::preferredInputDeviceUID() { return storedString(kPreferredDevice, QString()); }

// Rebuilds the whole section from the store and the setting and keeps no state between calls, so
// each signal can simply call it again.
void InputDeviceSettingsSection::refresh() {
    const std::vector<AudioInputDevice> devices = store_ ? store_->devices() : std::vector<AudioInputDevice>();
    const QString preferred = preferredInputDeviceUID();
    {
        // Clearing and refilling moves the current index several times; the blocker hides these
        // steps from listeners.
        const QSignalBlocker blocker(picker_);
        picker_->clear();
        picker_->addItem(L10n::string("settings.input_device.system_default"), QString());
        for (const AudioInputDevice& device : devices) picker_->addItem(device.name, device.uid);
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const AudioInputDevice& device) { return device.uid == preferred; });
        // The stored choice stays in view while its device is unplugged.
        if (!preferred.isEmpty() && !listed) picker_->addItem(L10n::string("settings.input_device.unavailable"), preferred);
        // The search finds an entry in each case, since an unlisted choice was just added. With
        // devices a and b and a stored c, the entries hold the empty string, a, b and c, and index
        // 3 is selected; with a stored b there is no extra entry and index 2 is selected.
        picker_->setCurrentIndex(picker_->findData(preferred));
    }
    // Exactly one of the two shows. Without devices the picker stays hidden even when a choice is
    // stored.
    picker_->setVisible(!devices.empty());
    none_->setVisible(devices.empty());
    // An empty optional hides the label altogether, so that no blank line is left under the
    // picker.
    const std::optional<QString> notice = store_ ? store_->fallbackNotice() : std::nullopt;
    notice_->setText(notice.value_or(QString()));
    notice_->setVisible(notice.has_value());
}

// ---- The page ------------------------------------------------------------------------

GeneralSettingsView::GeneralSettingsView(AppViewModel* viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("GeneralSettingsView"));
    const settings_ui::ScrollingForm body = settings_ui::makeScrollingForm(
        this, QStringLiteral("generalSettingsScroll"), QStringLiteral("generalSettingsContent"));
    QWidget* content = body.content;
    QVBoxLayout* form = body.form;

    // 1. Shortcuts.
    shortcuts_ = new FormSection(L10n::string("settings.section.shortcuts"), QString(), content);
    shortcuts_->setObjectName(QStringLiteral("generalShortcutsSection"));
    QWidget* box = shortcuts_->box();
    QVBoxLayout* rows = shortcuts_->contentLayout();
    customSwitch_ = makeStoredSwitch(QStringLiteral("generalCustomShortcutSwitch"), kUseCustomShortcut, false, this);
    // Each row and divider that concerns keys goes into `keyRows_`, because refreshShortcuts()
    // hides them together. The order counts here: the next two lines take the first two entries by
    // index.
    keyRows_ << makeRow(L10n::string("settings.shortcut.custom_mode"), customSwitch_, box) << makeDivider(box);
    rows->addWidget(keyRows_[0]);
    rows->addWidget(keyRows_[1]);

    // The fallback matches the one in mainHotkey(); if they differed, the menu and the advanced
    // shortcuts would disagree about the key while nothing is stored.
    keyMenu_ = new SettingMenu(kRecordingHotkey, QStringLiteral("rightCommand"));
    keyMenu_->setObjectName(QStringLiteral("generalDictationKeyMenu"));
    keyMenu_->setFocusPolicy(Qt::StrongFocus);
    keyMenu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The fn key never reaches the desktop, so it is not offered; a stored
    // "fn" selects nothing.
    for (RecordingHotkey::Value value : RecordingHotkey::allCases())
        if (value != RecordingHotkey::fn) keyMenu_->addEntry(RecordingHotkey(value).localizedName(), RecordingHotkey(value).rawValue());
    toggleRecording_ = new ShortcutButton(QStringLiteral("toggleRecording"));
    toggleRecording_->setObjectName(QStringLiteral("generalToggleRecordingShortcut"));
    // The modifier key menu and the combination button share one row under the same title;
    // refreshShortcuts() shows the one that fits the mode.
    auto* keyControl = new QWidget;
    auto* keyStack = new QHBoxLayout(keyControl);
    keyStack->setContentsMargins(0, 0, 0, 0);
    keyStack->addWidget(keyMenu_);
    keyStack->addWidget(toggleRecording_);
    // makeRow() fills in `fnCaption_`, so the label can be used only after this call.
    keyRows_ << makeRow(L10n::string("settings.shortcut.label"), keyControl, box, &fnCaption_,
                        L10n::string("settings.shortcut.fn_unavailable"));
    rows->addWidget(keyRows_.last());
    fnCaption_->setObjectName(QStringLiteral("generalFnCaption"));
    keyMenu_->setAccessibleName(L10n::string("settings.shortcut.label"));
    toggleRecording_->setAccessibleName(L10n::string("settings.shortcut.label"));

    // Adds a divider and a row as a pair. Both are recorded in `keyRows_`, otherwise the dividers
    // would remain as stray lines where the desktop gives no keys.
    const auto addShortcutRow = [&](const char* titleKey, const QString& name, const QString& objectName) {
        keyRows_ << makeDivider(box);
        rows->addWidget(keyRows_.last());
        auto* button = new ShortcutButton(name);
        button->setObjectName(objectName);
        keyRows_ << makeRow(L10n::string(titleKey), button, box);
        rows->addWidget(keyRows_.last());
    };
    addShortcutRow("settings.shortcut.history", QStringLiteral("toggleHistory"), QStringLiteral("generalHistoryShortcut"));
    addShortcutRow("settings.shortcut.quick_settings", QStringLiteral("toggleQuickSettings"),
                   QStringLiteral("generalQuickSettingsShortcut"));
    addShortcutRow("settings.shortcut.repaste_last", QStringLiteral("repasteLastTranscription"),
                   QStringLiteral("generalRepasteShortcut"));
    form->addWidget(shortcuts_);

    // 2. Advanced shortcuts.
    advanced_ = new AdvancedShortcutsSection(customShortcutMode(), mainHotkey(), content);
    form->addWidget(advanced_);

    // 3. Behaviour.
    auto* behaviour = new FormSection(L10n::string("settings.section.behavior"), QString(), content);
    behaviour->setObjectName(QStringLiteral("generalBehaviourSection"));
    box = behaviour->box();
    rows = behaviour->contentLayout();
    rows->addWidget(makeRow(L10n::string("settings.sound_feedback"),
                            makeStoredSwitch(QStringLiteral("generalSoundFeedbackSwitch"),
                                             QStringLiteral("soundFeedbackEnabled"), true, this),
                            box));
    rows->addWidget(makeDivider(box));
    QLabel* mediaCaption = nullptr;
    rows->addWidget(makeRow(L10n::string("settings.media_auto_pause"),
                            makeStoredSwitch(QStringLiteral("generalMediaAutoPauseSwitch"),
                                             QStringLiteral("mediaAutoPauseEnabled"), true, this),
                            box, &mediaCaption, L10n::string("settings.media_auto_pause.hint")));
    rows->addWidget(makeDivider(box));
    // Pasting directly leaves no preview to correct in, so the correction
    // moves before the paste; switching it off leaves the timing alone.
    rows->addWidget(makeRow(L10n::string("settings.direct_injection"),
                            makeStoredSwitch(QStringLiteral("generalDirectInjectionSwitch"),
                                             QStringLiteral("skipPreviewEnabled"), true, this,
                                             [](bool on) {
                                                 // Runs only when the user toggles this switch. A
                                                 // change of the stored setting from elsewhere moves
                                                 // the switch with its signals blocked, so it leaves
                                                 // the correction timing as it is.
                                                 if (on) defaults().setString(SettingsKeys::autoCorrectTiming,
                                                                              QStringLiteral("beforeInjection"));
                                             }),
                            box));
    rows->addWidget(makeDivider(box));
    auto* modePicker = new QWidget;
    modePicker->setObjectName(QStringLiteral("generalRecordingModePicker"));
    auto* segments = new QHBoxLayout(modePicker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // The exclusive group keeps one segment checked at a time and stops a click from unchecking
    // the checked one, so the picker always has an answer once refreshRecordingMode() has run.
    auto* group = new QButtonGroup(modePicker);
    group->setExclusive(true);
    const auto addSegment = [&](const char* titleKey, const QString& name, bool hold) {
        auto* segment = new QPushButton(L10n::string(titleKey), modePicker);
        segment->setObjectName(name);
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::StrongFocus);
        group->addButton(segment);
        segments->addWidget(segment);
        // Listens to clicked and not to toggled: setChecked() in refreshRecordingMode() emits
        // toggled but not clicked, so following the setting never writes it back. `hold` is
        // captured by value because it is a parameter of the helper.
        connect(segment, &QAbstractButton::clicked, this, [hold] { defaults().setBool(kRecordingModeHold, hold); });
        return segment;
    };
    // Both segments write the same Boolean, true for hold and false for toggle, so the setting
    // cannot name both modes.
    holdButton_ = addSegment("settings.recording_mode.hold", QStringLiteral("generalRecordingModeHold"), true);
    toggleButton_ = addSegment("settings.recording_mode.toggle", QStringLiteral("generalRecordingModeToggle"), false);
    segments->addStretch(1);
    // The two segments are wide: they go below their title, the caption below them.
    auto* modeTitle = makeLabel(L10n::string("settings.recording_mode"), TextStyle::body, Shade::primary, true, box);
    // The title can name only one buddy, so its mnemonic would lead to the first segment.
    modeTitle->setBuddy(holdButton_);
    modePicker->setAccessibleName(modeTitle->text());
    rows->addWidget(modeTitle);
    modePicker->setParent(box);
    rows->addWidget(modePicker);
    modeCaption_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, box);
    modeCaption_->setObjectName(QStringLiteral("generalRecordingModeCaption"));
    rows->addWidget(modeCaption_);
    form->addWidget(behaviour);

    // 4. The microphone.
    inputDevice_ = new InputDeviceSettingsSection(viewModel_ ? viewModel_->audioInputDeviceStore() : nullptr, content);
    form->addWidget(inputDevice_);

    // 5. System.
    auto* system = new FormSection(L10n::string("settings.section.system"), QString(), content);
    system->setObjectName(QStringLiteral("generalSystemSection"));
    box = system->box();
    rows = system->contentLayout();
    launchSwitch_ = new SwitchButton;
    launchSwitch_->setObjectName(QStringLiteral("launchAtLoginSwitch"));
    launchSwitch_->setFocusPolicy(Qt::StrongFocus);
    // Without a view model there is nothing to read or write, and writeLaunchAtLogin() would
    // return at once, so the switch is disabled.
    launchSwitch_->setEnabled(viewModel_ != nullptr);
    QLabel* launchCaption = nullptr;
    rows->addWidget(makeRow(L10n::string("settings.launch_at_login"), launchSwitch_, box, &launchCaption,
                            L10n::string("settings.launch_at_login.hint")));
    launchFailure_ = makeLabel(L10n::string("settings.launch_at_login.failed"), TextStyle::caption, Shade::primary, true, box);
    launchFailure_->setObjectName(QStringLiteral("launchAtLoginFailure"));
    setTextColour(launchFailure_, kit::warning());
    // Stays hidden until writeLaunchAtLogin() finds that a request did not take effect.
    launchFailure_->hide();
    rows->addWidget(launchFailure_);
    connect(launchSwitch_, &QAbstractButton::toggled, this, &GeneralSettingsView::writeLaunchAtLogin);
    rows->addWidget(makeDivider(box));
    relaunch_ = new QPushButton(Symbols::icon(QStringLiteral("arrow.counterclockwise"), palette().color(QPalette::ButtonText)),
                                L10n::string("settings.permissions.relaunch_assistant"), box);
    relaunch_->setObjectName(QStringLiteral("relaunchAssistantButton"));
    relaunch_->setEnabled(viewModel_ != nullptr);
    // A push button outside a dialog does not react to Enter by default; with this it does while
    // it has the focus.
    relaunch_->setAutoDefault(true);
    auto* relaunchLine = new QHBoxLayout;
    relaunchLine->setContentsMargins(0, 0, 0, 0);
    relaunchLine->addWidget(relaunch_);
    relaunchLine->addStretch(1);
    rows->addLayout(relaunchLine);
    connect(relaunch_, &QPushButton::clicked, this, &GeneralSettingsView::relaunchAssistant);
    form->addWidget(system);
    form->addStretch(1);

    // Only the parts of the page that combine several controls are refreshed here. The stored
    // switches and the microphone section listen to the defaults themselves.
    connect(&defaults(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kUseCustomShortcut || key == kRecordingHotkey) refreshShortcuts();
        if (key == kRecordingModeHold) refreshRecordingMode();
    });
    // Both refreshes ask desktopGivesNoKeys(): one hides the key rows by it, the other picks the
    // caption of the recording mode.
    connect(&KeyboardShortcuts::shared(), &KeyboardShortcuts::desktopKeysChanged, this, [this] {
        refreshShortcuts();
        refreshRecordingMode();
    });
    // The first refreshes come after everything is built, since they use widgets from several
    // sections without checking most of them for null.
    refreshShortcuts();
    refreshRecordingMode();
    refreshLaunchAtLogin();
}

GeneralSettingsView::~GeneralSettingsView() = default;

void GeneralSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, for example when a minimised window is
    // restored, and is not the page being opened, so it does not ask the system again.
    if (event->spontaneous()) return;
    // The registration may have changed outside the program.
    if (viewModel_) viewModel_->launchAtLoginStatus().invalidate();
    refreshLaunchAtLogin();
}

void GeneralSettingsView::refreshShortcuts() {
    const bool custom = customShortcutMode();
    // These three choose what the key row contains; whether the row shows at all is decided
    // separately below.
    keyMenu_->setVisible(!custom);
    fnCaption_->setVisible(!custom);
    toggleRecording_->setVisible(custom);
    // A desktop that gives no keys: no key row, the way to dictate there.
    const bool noKeys = KeyboardShortcuts::shared().desktopGivesNoKeys();
    // Going through the list as const keeps the loop from detaching a shared QList and copying it.
    for (QWidget* row : std::as_const(keyRows_)) row->setVisible(!noKeys);
    if (advanced_) advanced_->setVisible(!noKeys);
    // A desktop without keys comes before custom mode: when both hold, the footer explains how to
    // dictate there. The section itself stays visible, so this footer remains although its rows
    // are hidden.
    shortcuts_->setFooter(noKeys   ? L10n::string("session.no_keys.how")
                          : custom ? L10n::string("settings.shortcut.custom_hint")
                                   : QString());
    // Passed on even while the section is hidden, so that it is up to date when keys become
    // available.
    advanced_->setMainTrigger(custom, mainHotkey());
}

void GeneralSettingsView::refreshRecordingMode() {
    const bool hold = storedBool(kRecordingModeHold, true);
    // Works in either direction despite the exclusive group, which ignores an attempt to uncheck
    // its checked button. Going from hold to toggle, the first call has no effect and the second
    // checks the toggle segment, which unchecks the other.
    holdButton_->setChecked(hold);
    toggleButton_->setChecked(!hold);
    if (KeyboardShortcuts::shared().desktopGivesNoKeys())
        modeCaption_->setText(L10n::string(hold ? "session.no_keys.hold_hint" : "session.no_keys.toggle_hint"));
    else
        modeCaption_->setText(hold ? L10n::string("settings.shortcut.hint") : L10n::string("settings.recording_mode.toggle_hint"));
}

void GeneralSettingsView::refreshLaunchAtLogin() {
    // Without the blocker setChecked() would emit toggled and lead into writeLaunchAtLogin(), so
    // that showing the state would change the registration.
    const QSignalBlocker blocker(launchSwitch_);
    // A missing view model shows as off.
    launchSwitch_->setChecked(viewModel_ && viewModel_->launchAtLoginEnabled());
}

void GeneralSettingsView::writeLaunchAtLogin(bool enabled) {
    if (!viewModel_) return;
    viewModel_->setLaunchAtLoginEnabled(enabled);
    // The write forgot the cached answer: this is the system's word on it.
    refreshLaunchAtLogin();
    // Compares the request with the answer read afterwards. If the user asked for on and the
    // system still says off, the refresh has already moved the switch back and this line shows
    // why; a later request that succeeds hides the message again.
    launchFailure_->setVisible(viewModel_->launchAtLoginEnabled() != enabled);
}

namespace {
// A static inside a function is built on first use, so the opener can be set before any page
// exists. One opener serves all pages, and the returned reference lets the setter assign to it.
GeneralSettingsView::AssistantOpener& assistantOpener() {
    static GeneralSettingsView::AssistantOpener opener;
    return opener;
}
}  // namespace

void GeneralSettingsView::setAssistantOpener(AssistantOpener opener) { assistantOpener() = std::move(opener); }

void GeneralSettingsView::relaunchAssistant() {
    // Calling an empty std::function would throw, so an unset opener is checked for first. The
    // view model is held by a QPointer and reads as null once it is destroyed.
    if (!viewModel_ || !assistantOpener()) return;
    assistantOpener()(viewModel_);
}
