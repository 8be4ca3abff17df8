// Renders the General settings page offscreen into PNG files, for review
// (docs/screens/):
//
//   render_general_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "general-page": as a new user finds it; "general-page-advanced": the
// advanced shortcuts on (translation on Ctrl+Alt+T, review without the
// preview), toggle mode, an unplugged microphone chosen and the notice of a
// recording that fell back to another one. Each shows the whole page at the
// settings window's page width of 710, as far down as it goes.
//
// It runs under a temporary home with settings of its own and a stand-in
// sound server that lists two microphones, so nothing of the user's is read
// or written.

#include "ui/screen_run.h"
#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "platform/audio_hardware.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/settings_view.h"

#include <QApplication>
#include <QEventLoop>
#include <QLayout>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// Two microphones and nothing to record from: the device list is all the
// page asks of the sound server.
class StageHardware final : public AudioHardware {
public:
    bool isAvailable() override { return true; }
    std::vector<std::uint32_t> allDeviceIDs() override { return {1, 2}; }
    std::optional<std::vector<std::uint32_t>> inputStreamChannels(std::uint32_t) override {
        return std::vector<std::uint32_t>{1};
    }
    std::optional<QString> stringProperty(std::uint32_t id, StringProperty property) override {
        if (property == StringProperty::uid) return id == 1 ? QStringLiteral("builtin") : QStringLiteral("webcam");
        return id == 1 ? QStringLiteral("Built-in Audio Analogue Stereo") : QStringLiteral("HD Webcam C615");
    }
    std::optional<double> nominalSampleRate(std::uint32_t) override { return 48000.0; }
    std::optional<std::uint32_t> defaultInputDeviceID() override { return 1; }
    std::int64_t addDeviceListener(SerialQueue&, std::function<void()>) override { return 1; }
    void removeDeviceListener(ListenerID) override {}
    std::unique_ptr<AudioInputStream> newInputStream(int* status) override {
        if (status) *status = -1;
        return nullptr;
    }
};

// The whole page at 710 wide, as tall as its content.
bool save(GeneralSettingsView& page, const QString& path) {
    auto* area = page.findChild<QScrollArea*>();
    if (!area) return false;
    fitScrollingPage(page, *area, 710);
    return saveScreen(page, path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_general_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = true;

    HotkeyManager::declareShortcuts();
    StageHardware hardware;
    AppViewModel::Environment env = quietEnvironment();
    env.makeInputDeviceStore = [&hardware] { return std::make_unique<AudioInputDeviceStore>(hardware); };
    AppViewModel model(nullptr, env);
    AudioInputDeviceStore* store = model.audioInputDeviceStore();
    for (int i = 0; i < 100 && !store->hasListed(); ++i) screenSettle(20);

    {
        GeneralSettingsView page(&model);
        page.show();
        ok &= save(page, run->file("general-page"));
    }
    {
        // The window as it opens: the sidebar beside the General page.
        // (The offscreen screen is small: the window, fitted to it when it
        // shows, is given its own size again as on a desktop's screen.)
        SettingsView window(&model);
        window.show();
        window.resize(window.sizeHint());
        screenSettle();
        ok &= saveScreen(window, run->file("settings-window"));
    }

    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool(QStringLiteral("advancedShortcutsEnabled"), true);
    defaults.setBool(QStringLiteral("advancedShortcutReviewWith"), false);
    defaults.setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));
    defaults.setBool(QStringLiteral("recordingModeHold"), false);
    defaults.setString(QStringLiteral("recordingHotkey"), QStringLiteral("rightOption"));
    defaults.setString(QStringLiteral("preferredInputDeviceUID"), QStringLiteral("usb-headset"));
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("dictateWithTranslation"),
                                            KeyCombination{'t', ModifierFlag::control | ModifierFlag::option});
    store->updateFallbackNotice({QStringLiteral("builtin"), QStringLiteral("Built-in Audio Analogue Stereo"),
                                 QStringLiteral("usb-headset"), true});
    {
        GeneralSettingsView page(&model);
        page.show();
        ok &= save(page, run->file("general-page-advanced"));
    }
    return ok ? 0 : 1;
}
