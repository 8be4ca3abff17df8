#include "system/hotkeys/hotkey_manager.h"
#include "platform/settings_keys.h"

#include "core/console.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "system/hotkeys/shortcut_key_capture.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {

const QString kToggleRecording = QStringLiteral("toggleRecording");
const QString kToggleHistory = QStringLiteral("toggleHistory");
const QString kToggleQuickSettings = QStringLiteral("toggleQuickSettings");
const QString kRepaste = QStringLiteral("repasteLastTranscription");
// Where the desktop holds the keys, the dictation key is its shortcut of this name.
const QString kDictationKey = QStringLiteral("dictationKey");

QString text(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

bool escapeWanted(const AppState& state) {
    return state == AppState::recording || state == AppState::transcribing || state == AppState::injecting;
}

}  // namespace

HotkeyManager::HotkeyManager(DictationCommands* viewModel, QuickSettingsToggle toggleQuickSettings, QObject* parent)
    : QObject(parent),
      viewModel_(viewModel),
      viewModelObject_(viewModel ? viewModel->object() : nullptr),
      toggleQuickSettings_(std::move(toggleQuickSettings)) {
    if (DesktopShortcuts* desktop = KeyboardShortcuts::shared().desktopShortcuts()) {
        // Said once, with the way out; the program goes on without the keys.
        QPointer<HotkeyManager> self(this);
        desktop->setUnavailableHandler([self](const QString& reason) {
            const QString message = L10n::string(QStringLiteral("portal.unavailable.message %@"), {reason});
            Console::printLine(QStringLiteral("[HotkeyManager] ") + message);
            if (self)
                emit self->desktopShortcutsUnavailable(L10n::string(QStringLiteral("portal.unavailable.title")),
                                                       message);
        });
    }
    declareShortcuts();
    setupHotkeys();
    // Changes made on another thread arrive queued, on the main thread.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString&) { settingsDidChange(); });
}

HotkeyManager::~HotkeyManager() {
    removeModifierMonitor();
    removeFnKeyTap();
    if (escapeMonitor_) GlobalKeys::shared().ungrabKey(escapeMonitor_);
    escapeMonitor_ = 0;
    // Every name this manager handled lets go of its key and its handlers, so
    // that nothing of a released manager stays active.
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    shortcuts.disable({kToggleRecording, kToggleQuickSettings, kRepaste});
    for (const QString& name : {kToggleRecording, kToggleHistory, kToggleQuickSettings, kRepaste, kDictationKey})
        shortcuts.removeAllHandlers(name);
    if (DesktopShortcuts* desktop = shortcuts.desktopShortcuts()) desktop->setUnavailableHandler({});
    for (AdvancedShortcut::Value value : AdvancedShortcut::allCases())
        shortcuts.removeAllHandlers(AdvancedShortcut(value).shortcutName());
}

RecordingHotkey HotkeyManager::currentHotkey() {
    const auto raw = UserDefaults::standard().stringForKey(SettingsKeys::recordingHotkey);
    if (!raw) return RecordingHotkey::rightCommand;
    return RecordingHotkey::fromRawValue(*raw).value_or(RecordingHotkey::rightCommand);
}

bool HotkeyManager::isHoldMode() {
    return UserDefaults::standard().value(SettingsKeys::recordingModeHold);
}

QString HotkeyManager::currentHotkeyConfig() {
    return text(UserDefaults::standard().value(SettingsKeys::useCustomShortcut)) + QLatin1Char('|') +
           currentHotkey().rawValue() + QLatin1Char('|') + text(isHoldMode());
}

QString HotkeyManager::currentAdvancedConfig() {
    return text(UserDefaults::standard().value(SettingsKeys::advancedShortcutsEnabled)) + QLatin1Char('|') +
           text(isHoldMode());
}

void HotkeyManager::declareShortcuts() {
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    // Control-Option-S is Ctrl+Alt+S (grabbed only when the user turns the
    // custom shortcut on). The Option-letter defaults become Super+Alt+letter:
    // Alt+letter alone is the menu mnemonic of GTK and Qt applications (Alt+H
    // Help, Alt+V View ...) and must reach them. A combination the user stored
    // is kept as stored.
    const ModifierFlags superAlt = ModifierFlag::command | ModifierFlag::option;
    shortcuts.declare(kToggleRecording, KeyCombination{'s', ModifierFlag::control | ModifierFlag::option});
    shortcuts.declare(kToggleHistory, KeyCombination{'h', superAlt});
    shortcuts.declare(kToggleQuickSettings, KeyCombination{'q', superAlt});
    shortcuts.declare(kRepaste, KeyCombination{'v', superAlt});
    for (AdvancedShortcut::Value value : AdvancedShortcut::allCases())
        shortcuts.declare(AdvancedShortcut(value).shortcutName());
    if (!shortcuts.desktopShortcuts()) return;
    // The desktop binds them all under these names, the dictation key
    // proposed as the key alone.
    shortcuts.describe(kDictationKey, L10n::string(QStringLiteral("settings.shortcut.label")),
                       KeyCombination{currentHotkey().keyCode(), 0}.portalTrigger());
    shortcuts.describe(kToggleRecording, L10n::string(QStringLiteral("portal.shortcut.toggle_recording")));
    shortcuts.describe(kToggleHistory, L10n::string(QStringLiteral("settings.shortcut.history")));
    shortcuts.describe(kToggleQuickSettings, L10n::string(QStringLiteral("settings.shortcut.quick_settings")));
    shortcuts.describe(kRepaste, L10n::string(QStringLiteral("settings.shortcut.repaste_last")));
    for (AdvancedShortcut::Value value : AdvancedShortcut::allCases())
        shortcuts.describe(AdvancedShortcut(value).shortcutName(), AdvancedShortcut(value).title());
}

void HotkeyManager::post(std::function<void(DictationCommands&)> command) {
    DictationCommands* viewModel = controller();
    if (!viewModel) return;
    QTimer::singleShot(0, viewModelObject_.data(), [viewModel, command = std::move(command)] { command(*viewModel); });
}

// ---------------------------------------------------------------------------
// Set-up

void HotkeyManager::setupHotkeys() {
    lastHotkeyConfig_ = currentHotkeyConfig();
    if (UserDefaults::standard().value(SettingsKeys::useCustomShortcut)) setupCustomShortcut();
    else setupModifierMonitors();
    setupAdvancedShortcuts();

    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    QPointer<HotkeyManager> self(this);
    shortcuts.onKeyDown(kToggleHistory, [self] {
        if (!self) return;
        QTimer::singleShot(0, self.data(),
                           [] { NotificationCenter::defaultCenter().post(QStringLiteral("toggleWindow_history")); });
    });
    shortcuts.onKeyDown(kToggleQuickSettings, [self] {
        if (!self) return;
        QTimer::singleShot(0, self.data(), [self] {
            if (self && self->controller() && self->toggleQuickSettings_) self->toggleQuickSettings_();
        });
    });
    shortcuts.onKeyDown(kRepaste, [self] {
        if (self) self->post([](DictationCommands& vm) { vm.repasteLastTranscription(); });
    });

    // Escape is taken from other applications only while there is a recording
    // or its processing to cancel, so that it keeps working everywhere else
    // (the preview window included); and never while a window of this
    // program has the keyboard, where Escape closes that window.
    if (DictationCommands* viewModel = controller()) {
        viewModel->observeState(this, [this](const AppState&) { updateEscapeMonitor(); });
        connect(viewModelObject_.data(), &QObject::destroyed, this, [this] { updateEscapeMonitor(); });
    }
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::focusWindowChanged, this, &HotkeyManager::followFocusWindow);
        followFocusWindow(QGuiApplication::focusWindow());
    }
    updateEscapeMonitor();
}

void HotkeyManager::followFocusWindow(QWindow* window) {
    // A focused window that is hidden or destroyed stops being the focused
    // one without a change of focus being reported: its own signals tell.
    for (const QMetaObject::Connection& connection : focusWindowWatch_) disconnect(connection);
    focusWindowWatch_.clear();
    if (window) {
        const auto update = [this] { updateEscapeMonitor(); };
        focusWindowWatch_.push_back(connect(window, &QWindow::visibleChanged, this, update, Qt::QueuedConnection));
        focusWindowWatch_.push_back(connect(window, &QObject::destroyed, this, update, Qt::QueuedConnection));
    }
    updateEscapeMonitor();
}

namespace {

// The open popup of this program (a menu, the tray's panel), the last one
// opened when there are several.
QWindow* openPopup() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    QWindow* found = nullptr;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->type() == Qt::Popup) found = window;
    return found;
}

}  // namespace

bool HotkeyManager::programHasKeyboard() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    // A popup counts as focused while it is open, but the keyboard is its own
    // only through its grab, which takes Escape ahead of this one; should
    // that grab not have taken, Escape comes here and closes it.
    const QWindow* focused = QGuiApplication::focusWindow();
    return focused && focused->type() != Qt::Popup;
}

void HotkeyManager::updateEscapeMonitor() {
    DictationCommands* viewModel = controller();
    const bool wanted = viewModel && escapeWanted(viewModel->state()) && !programHasKeyboard();
    if (wanted && !escapeMonitor_) {
        QPointer<HotkeyManager> self(this);
        escapeMonitor_ = GlobalKeys::shared().grabKey(KeySyms::escape, escapeModifierSets(), [self](bool isPress) {
            if (self && isPress) self->handleEscapeKey();
        });
    } else if (!wanted && escapeMonitor_) {
        GlobalKeys::shared().ungrabKey(escapeMonitor_);
        escapeMonitor_ = 0;
    }
}

std::vector<ModifierFlags> HotkeyManager::escapeModifierSets() {
    // Escape alone, and with whatever the user may still hold of the key that
    // started the dictation: the dictation key's modifier (both Super keys
    // share the Super modifier), or the modifiers of a shortcut held down in
    // hold mode. A grab takes only its exact modifiers, so each needs its own.
    std::vector<ModifierFlags> sets{0};
    const auto add = [&sets](ModifierFlags modifiers) {
        if (std::find(sets.begin(), sets.end(), modifiers) == sets.end()) sets.push_back(modifiers);
    };
    UserDefaults& defaults = UserDefaults::standard();
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    const bool holdMode = isHoldMode();
    if (!defaults.value(SettingsKeys::useCustomShortcut)) {
        const RecordingHotkey hotkey = currentHotkey();
        if (hotkey != RecordingHotkey::fn) add(hotkey.modifierFlag());
    } else if (holdMode) {
        if (const auto combination = shortcuts.shortcut(kToggleRecording)) add(combination->modifiers);
    }
    if (holdMode && defaults.value(SettingsKeys::advancedShortcutsEnabled)) {
        for (AdvancedShortcut::Value value : AdvancedShortcut::allCases())
            if (const auto combination = shortcuts.shortcut(AdvancedShortcut(value).shortcutName()))
                add(combination->modifiers);
    }
    return sets;
}

void HotkeyManager::setupModifierMonitors() {
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    if (shortcuts.desktopShortcuts()) {
        // The desktop's shortcut stands for the key: its press and release.
        shortcuts.onKeyDown(kDictationKey, [this] { handleModifierChange(true); });
        shortcuts.onKeyUp(kDictationKey, [this] { handleModifierChange(false); });
        return;
    }
    const RecordingHotkey hotkey = currentHotkey();
    if (hotkey == RecordingHotkey::fn) {
        setupFnKeyTap();
        return;
    }
    modifierMonitor_ = GlobalKeys::shared().addModifierMonitor([this, hotkey](const ModifierKeyEvent& event) {
        // Only this key's own changes count; its modifier class decides
        // whether it is down, so with both Super keys held, letting go of one
        // does not end the press.
        if (event.keySym == hotkey.keyCode()) handleModifierChange((event.flags & hotkey.modifierFlag()) != 0);
    });
}

void HotkeyManager::setupFnKeyTap() {
    // The fn key of PC keyboards is handled inside the keyboard and never
    // reaches X11; there is nothing to tap. The monitor is still installed for
    // keyboards that report it, so the setting behaves like any other key.
    Console::printLine(
        QStringLiteral("[HotkeyManager] The fn key is not visible to X11 — choose another dictation key"));
    const RecordingHotkey hotkey = RecordingHotkey::fn;
    modifierMonitor_ = GlobalKeys::shared().addModifierMonitor([this, hotkey](const ModifierKeyEvent& event) {
        if (hotkey.keyCode() != 0 && event.keySym == hotkey.keyCode())
            handleModifierChange((event.flags & ModifierFlag::function) != 0);
    });
}

void HotkeyManager::removeFnKeyTap() {
    // No event tap exists on X11; the fn key's monitor is the modifier monitor.
}

void HotkeyManager::removeModifierMonitor() {
    if (KeyboardShortcuts::shared().desktopShortcuts()) KeyboardShortcuts::shared().removeAllHandlers(kDictationKey);
    if (modifierMonitor_) GlobalKeys::shared().removeModifierMonitor(modifierMonitor_);
    modifierMonitor_ = 0;
}

void HotkeyManager::setupCustomShortcut() {
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    if (!shortcuts.hasShortcut(kToggleRecording)) {
        Console::printLine(
            QStringLiteral("[DEBUG] HotkeyManager: No custom shortcut set for toggleRecording, skipping setup"));
        return;
    }
    QPointer<HotkeyManager> self(this);
    if (isHoldMode()) {
        shortcuts.onKeyDown(kToggleRecording, [self] {
            if (self) self->post([](DictationCommands& vm) { vm.startRecording({}); });
        });
        shortcuts.onKeyUp(kToggleRecording, [self] {
            if (self) self->post([](DictationCommands& vm) { vm.stopRecordingAndTranscribe(); });
        });
    } else {
        shortcuts.onKeyDown(kToggleRecording, [self] {
            if (self) self->post([](DictationCommands& vm) { vm.toggleRecording({}); });
        });
    }
}

void HotkeyManager::setupAdvancedShortcuts() {
    lastAdvancedConfig_ = currentAdvancedConfig();
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    for (AdvancedShortcut::Value value : AdvancedShortcut::allCases())
        shortcuts.removeAllHandlers(AdvancedShortcut(value).shortcutName());
    if (!UserDefaults::standard().value(SettingsKeys::advancedShortcutsEnabled)) return;

    const bool holdMode = isHoldMode();
    QPointer<HotkeyManager> self(this);
    for (AdvancedShortcut::Value value : AdvancedShortcut::allCases()) {
        const AdvancedShortcut shortcut(value);
        shortcuts.onKeyDown(shortcut.shortcutName(), [self, shortcut, holdMode] {
            if (!self) return;
            // The with/without choice of the moment the key goes down.
            const DictationOverrides overrides = shortcut.overrides(shortcut.currentWithSetting());
            if (!holdMode) {
                self->post([overrides](DictationCommands& vm) { vm.toggleRecording(overrides); });
                return;
            }
            self->post([self, shortcut, overrides](DictationCommands& vm) {
                if (!self || vm.state() != AppState::idle) return;
                self->heldAdvancedShortcut_ = shortcut;
                vm.startRecording(overrides);
            });
        });
        if (holdMode) {
            shortcuts.onKeyUp(shortcut.shortcutName(), [self, shortcut] {
                if (!self) return;
                self->post([self, shortcut](DictationCommands& vm) {
                    if (!self || self->heldAdvancedShortcut_ != shortcut || vm.state() != AppState::recording) return;
                    self->heldAdvancedShortcut_.reset();
                    vm.stopRecordingAndTranscribe();
                });
            });
        }
    }
}

// ---------------------------------------------------------------------------
// Events

void HotkeyManager::handleModifierChange(bool isDown) {
    // A shortcut is being recorded in the settings: the key is the user's input there.
    if (ShortcutKeyCapture::isCapturing()) return;
    if (isHoldMode()) {
        if (isDown && !isModifierHeld_) {
            isModifierHeld_ = true;
            post([](DictationCommands& vm) { vm.startRecording({}); });
        } else if (!isDown && isModifierHeld_) {
            isModifierHeld_ = false;
            post([](DictationCommands& vm) { vm.stopRecordingAndTranscribe(); });
        }
        return;
    }
    if (!isDown) {
        isModifierHeld_ = false;
        return;
    }
    if (isModifierHeld_) return;
    isModifierHeld_ = true;
    // No debounce: the controller's state decides (a start outside idle is refused).
    post([](DictationCommands& vm) {
        if (vm.state() == AppState::recording) vm.stopRecordingAndTranscribe();
        else vm.startRecording({});
    });
}

void HotkeyManager::handleEscapeKey() {
    QPointer<HotkeyManager> self(this);
    post([self](DictationCommands& vm) {
        if (!self) return;
        // A popup of this program is open but the key came here (its own
        // keyboard grab did not take): Escape closes the popup, as it would
        // have, and the dictation goes on.
        if (QWindow* popup = openPopup()) {
            popup->close();
            return;
        }
        // A window of this program took the keyboard just before the press
        // (its focus arrived after the key): the Escape was meant for it.
        if (programHasKeyboard()) {
            self->updateEscapeMonitor();
            return;
        }
        const AppState state = vm.state();
        if (state == AppState::recording) vm.cancelRecording();
        else if (state == AppState::transcribing || state == AppState::injecting) vm.cancelProcessing();
    });
}

void HotkeyManager::handleInstanceCommand(InstanceCommand command) {
    if (command == InstanceCommand::reopen) return;
    const bool holdMode = isHoldMode();
    post([command, holdMode](DictationCommands& vm) {
        const AppState state = vm.state();
        switch (command) {
            case InstanceCommand::reopen: break;
            case InstanceCommand::toggleRecording: vm.toggleRecording({}); break;
            case InstanceCommand::startRecording:
                if (!holdMode && state == AppState::recording) vm.stopRecordingAndTranscribe();
                else vm.startRecording({});
                break;
            case InstanceCommand::stopRecording:
                if (holdMode) vm.stopRecordingAndTranscribe();
                break;
            case InstanceCommand::cancelRecording:
                if (state == AppState::recording) vm.cancelRecording();
                else if (state == AppState::transcribing || state == AppState::injecting) vm.cancelProcessing();
                break;
        }
    });
}

// ---------------------------------------------------------------------------
// Reconfiguration

void HotkeyManager::settingsDidChange() {
    if (isReconfiguring_) return;
    const QString hotkeyConfig = currentHotkeyConfig();
    if (hotkeyConfig != lastHotkeyConfig_) {
        lastHotkeyConfig_ = hotkeyConfig;
        reconfigureRecordingHotkey();
    }
    if (currentAdvancedConfig() != lastAdvancedConfig_) setupAdvancedShortcuts();
}

void HotkeyManager::reconfigureRecordingHotkey() {
    isReconfiguring_ = true;
    removeModifierMonitor();
    removeFnKeyTap();
    isModifierHeld_ = false;
    // The previous configuration's handlers never stay active beside the new ones.
    KeyboardShortcuts::shared().removeAllHandlers(kToggleRecording);
    if (UserDefaults::standard().value(SettingsKeys::useCustomShortcut)) setupCustomShortcut();
    else setupModifierMonitors();
    isReconfiguring_ = false;
}
