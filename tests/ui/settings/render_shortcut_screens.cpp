// Renders the shortcut capture sheet and the voice-command list with its edit
// sheet offscreen into PNG files, for review (docs/screens/):
//
//   render_shortcut_screens <folder> [--scale 2] [--font-scale 1.5]
//
// --scale renders at that device pixel ratio (QT_SCALE_FACTOR), --font-scale
// with the application font that many times larger; the file names then
// carry both ("shortcut-sheet-refusing@2x-font1.5.png").
//
// It runs under a temporary home with settings of its own and a made-up user
// command file, so nothing of the user's is read or written.

#include "ui/screen_run.h"
#include "core/l10n.h"
#include "platform/global_keys.h"
#include "system/hotkeys/hotkey_manager.h"
#include "text/voice_command_registry.h"
#include "ui/settings/shortcut_button.h"
#include "ui/settings/shortcut_capture_sheet.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/settings/voice_command_list_view.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

bool save(QWidget& widget, const QString& path) {
    fitToContent(widget);
    return saveScreen(widget, path);
}

// X keysyms of the keys the screens press.
constexpr quint32 kK = 'k', kQ = 'q', kJ = 'j';

ShortcutKeyCapture::Event combination(quint32 key, ModifierFlags flags) {
    return {ShortcutKeyCapture::Event::shortcut, 0, {key, flags}};
}

const QByteArray kBuiltIn = R"({
  "version": 1,
  "commands": [
    {"category": "paragraphBreak", "phrases": ["new paragraph", "next paragraph"], "replacement": "\n\n"},
    {"category": "lineBreak", "phrases": ["new line", "next line"], "replacement": "\n"},
    {"category": "punctuation", "phrases": ["comma"], "replacement": ", "},
    {"category": "punctuation", "phrases": ["full stop", "period"], "replacement": ". "},
    {"category": "punctuation", "phrases": ["question mark"], "replacement": "? "},
    {"category": "emoji", "phrases": ["thumbs up"], "replacement": "\ud83d\udc4d"},
    {"category": "emoji", "phrases": ["smiley face", "smiling face"], "replacement": "\ud83d\ude42"}
  ]
})";

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_shortcut_screens");
    if (!run) return 2;
    const QString out = run->folder;
    const double fontScale = run->fontScale;
    const QString suffix = run->suffix();
    const auto file = [&](const char* name) { return run->file(name); };
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = true;

    HotkeyManager::declareShortcuts();
    namespace M = ModifierFlag;
    // The history shortcut moved off its default, so the sheet offers it back.
    KeyboardShortcuts::shared().setShortcut(QStringLiteral("toggleHistory"), KeyCombination{kJ, M::control | M::option});

    QWidget host;
    auto* hostLayout = new QHBoxLayout(&host);
    hostLayout->addWidget(new QLabel(QStringLiteral("Open history")));
    auto* button = new ShortcutButton(QStringLiteral("toggleHistory"));
    hostLayout->addWidget(button);
    host.show();
    ok &= save(host, file("shortcut-button"));

    // Recording: Super+Alt+K captured, acceptable.
    {
        ShortcutCaptureSheet sheet(QStringLiteral("toggleHistory"), std::nullopt, &host);
        sheet.show();
        sheet.handle(combination(kK, M::command | M::option));
        ok &= save(sheet, file("shortcut-sheet-recording"));
        // Holding modifiers before the key.
        sheet.handle({ShortcutKeyCapture::Event::modifiers, M::command | M::shift, {}});
        ok &= save(sheet, file("shortcut-sheet-holding"));
        sheet.reject();
    }
    // Refusing: Super+Alt+Q is the quick settings' shortcut.
    {
        ShortcutCaptureSheet sheet(QStringLiteral("toggleHistory"), std::nullopt, &host);
        sheet.show();
        sheet.handle(combination(kQ, M::command | M::option));
        ok &= save(sheet, file("shortcut-sheet-refusing"));
        sheet.reject();
    }
    // Waiting, for a shortcut that has none yet.
    {
        ShortcutCaptureSheet sheet(QStringLiteral("dictateWithReview"), M::command, &host);
        sheet.show();
        ok &= save(sheet, file("shortcut-sheet-waiting"));
        sheet.reject();
    }

    // The voice-command list: one command of the user's, one override and one disabled built-in.
    const QString builtInPath = home.filePath(QStringLiteral("VoiceCommands.json"));
    {
        QFile builtIn(builtInPath);
        if (!builtIn.open(QIODevice::WriteOnly) || builtIn.write(kBuiltIn) != kBuiltIn.size()) return 2;
    }
    VoiceCommandRegistry registry(builtInPath, home.filePath(QStringLiteral("Murmela/UserVoiceCommands.json")));
    registry.addUserCommand({QString(), VoiceCommandCategory::word, {QStringLiteral("sign off"), QStringLiteral("my signature")},
                             QStringLiteral("Kind regards, Ann Example"), false, std::nullopt});
    registry.overrideBuiltInCommand(registry.builtInCommands().at(2),
                                    {QString(), VoiceCommandCategory::punctuation, {QStringLiteral("comma"), QStringLiteral("koma")},
                                     QStringLiteral(", "), false, std::nullopt});
    registry.disableBuiltInCommand(registry.builtInCommands().at(4));
    {
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* list = new VoiceCommandsEditorView(registry);
        layout->addWidget(list);
        page.setMinimumWidth(int(480 * std::max(1.0, fontScale)));
        page.show();
        list->select(registry.builtInCommands().at(1).id);
        ok &= save(page, file("voice-commands-list"));

        EditVoiceCommandSheet edit(EditVoiceCommandSheet::Mode::edit(registry.userCommands().first()), {}, &page);
        edit.show();
        ok &= save(edit, file("voice-command-edit-sheet"));
        EditVoiceCommandSheet add(EditVoiceCommandSheet::Mode::add(), {}, &page);
        add.setCategory(VoiceCommandCategory::paragraphBreak);
        add.setPhrase(QStringLiteral("new section"));
        add.show();
        ok &= save(add, file("voice-command-add-sheet"));
    }
    return ok ? 0 : 1;
}
