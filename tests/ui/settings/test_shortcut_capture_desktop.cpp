// The shortcut button and its capture sheet on a real X server (Xvfb with
// openbox): keys are pressed through XTest on a connection of the test's
// own, as the keyboard of the session would press them; what the sheet
// stores is read back from the user defaults, and the program's global grabs
// are checked from a second client of the server.

#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "system/hotkeys/hotkey_manager.h"
#include "system/hotkeys/shortcut_key_capture.h"
#include "ui/settings/shortcut_button.h"
#include "ui/settings/shortcut_capture_sheet.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef KeyPress
#undef KeyRelease

#include <memory>

void PrintTo(const KeyCombination& combination, std::ostream* os) { *os << combination.description().toStdString(); }
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

namespace M = ModifierFlag;

// Another client of the session: it presses keys through XTest, grabs
// combinations as a desktop does, and tries grabs to see whether someone
// else holds them.
class SessionClient {
public:
    SessionClient() : display_(XOpenDisplay(nullptr)) {}
    ~SessionClient() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void press(KeySym sym) { send(sym, true); }
    void release(KeySym sym) { send(sym, false); }
    void tap(KeySym sym) {
        press(sym);
        release(sym);
    }
    void chord(std::initializer_list<KeySym> modifiers, KeySym key) {
        for (KeySym m : modifiers) press(m);
        tap(key);
        for (KeySym m : modifiers) release(m);
    }
    // Holds the combination for this client, as the desktop holds its own.
    void grab(KeySym sym, unsigned int mask) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        for (unsigned int lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display_, code, mask | lock, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
    }
    // Whether this client could take the combination (false: another client holds it).
    bool canGrab(KeySym sym, unsigned int mask) {
        static bool refused;
        refused = false;
        XSync(display_, False);
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) refused = true;
            return 0;
        });
        const KeyCode code = XKeysymToKeycode(display_, sym);
        XGrabKey(display_, code, mask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XUngrabKey(display_, code, mask, DefaultRootWindow(display_));
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused;
    }

private:
    void send(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XFlush(display_);
        spinEventLoop(30);
    }
    Display* display_;
};

// Super is Mod4 and Alt Mod1 on the server's default map.
constexpr unsigned int kSuperAlt = Mod4Mask | Mod1Mask;

// What the user defaults hold under the name, as JSON text.
QString stored(const QString& name) {
    const QVariant value = UserDefaults::standard().object(name);
    if (!value.isValid()) return QStringLiteral("(nothing)");
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
}

QString storedForm(quint32 keySym, const char* modifiers) {
    return QStringLiteral("{\"keySym\":%1,\"modifiers\":[%2]}").arg(keySym).arg(QString::fromLatin1(modifiers));
}

class CaptureSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyboard.ok()) << "no X display";
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        HotkeyManager::declareShortcuts();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        button = new ShortcutButton(QStringLiteral("toggleHistory"));
        layout->addWidget(button);
        window->resize(320, 120);
        ASSERT_TRUE(bringToFront(window.get(), button));
    }
    void TearDown() override {
        for (const QString& name : {QStringLiteral("toggleHistory"), QStringLiteral("toggleQuickSettings")})
            KeyboardShortcuts::shared().removeAllHandlers(name);
        L10n::setLanguage(QString());
    }
    // Presses the button from the keyboard and waits until the sheet records
    // with the keyboard in its hands.
    ShortcutCaptureSheet* openSheet() {
        keyboard.tap(XK_space);
        if (!waitUntil([&] { return button->sheet() && button->sheet()->isVisible(); })) return nullptr;
        ShortcutCaptureSheet* sheet = button->sheet();
        if (!waitUntil([&] { return sheet->isRecording() && sheet->capture().holdsKeyboard(); }, 10000)) return nullptr;
        return sheet;
    }
    bool closed() {
        return waitUntil([&] { return !button->isEditing(); });
    }

    SessionClient keyboard;
    std::unique_ptr<QWidget> window;
    ShortcutButton* button = nullptr;
};

TEST_F(CaptureSheetTest, RecordsSuperAltKWithTheGrabsReleasedMeanwhile) {
    // The quick-settings and history shortcuts are live: grabbed for the whole session.
    int historyPresses = 0;
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    shortcuts.onKeyDown(QStringLiteral("toggleQuickSettings"), [] {});
    shortcuts.onKeyDown(QStringLiteral("toggleHistory"), [&] { ++historyPresses; });
    ASSERT_TRUE(shortcuts.isActive(QStringLiteral("toggleQuickSettings")));
    ASSERT_FALSE(keyboard.canGrab(XK_q, kSuperAlt));
    EXPECT_EQ(button->text(), QStringLiteral("Super+Alt+H"));

    ShortcutCaptureSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    // While it records, the program holds no grab of its own.
    EXPECT_FALSE(shortcuts.isActive(QStringLiteral("toggleQuickSettings")));
    EXPECT_FALSE(shortcuts.isActive(QStringLiteral("toggleHistory")));
    EXPECT_TRUE(keyboard.canGrab(XK_q, kSuperAlt));
    EXPECT_TRUE(keyboard.canGrab(XK_h, kSuperAlt));
    EXPECT_TRUE(ShortcutKeyCapture::isCapturing());
    EXPECT_EQ(sheet->fieldText()->text(), L10n::string(QStringLiteral("shortcut.sheet.waiting")));
    EXPECT_EQ(sheet->currentLabel()->text(), QStringLiteral("Current shortcut: Super+Alt+H"));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    // Holding the modifiers shows them; the key completes the candidate.
    keyboard.press(XK_Super_L);
    keyboard.press(XK_Alt_L);
    ASSERT_TRUE(waitUntil([&] { return sheet->fieldText()->text() == QStringLiteral("Super+Alt+\u2026"); }));
    keyboard.tap(XK_k);
    keyboard.release(XK_Alt_L);
    keyboard.release(XK_Super_L);
    ASSERT_TRUE(waitUntil([&] { return sheet->candidate() == KeyCombination{XK_k, M::command | M::option}; }));
    ASSERT_TRUE(waitUntil([&] { return sheet->heldModifiers() == 0; }));
    EXPECT_EQ(sheet->fieldText()->text(), QStringLiteral("Super+Alt+K"));
    EXPECT_FALSE(sheet->candidateIssue().has_value());
    EXPECT_EQ(sheet->borderColor(), sheet->palette().color(QPalette::Highlight));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_TRUE(sheet->messageLabel()->text().isEmpty());
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), storedForm(XK_h, R"("command","option")"))
        << "nothing is stored before Save";

    // Return saves.
    keyboard.tap(XK_Return);
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), storedForm(XK_k, R"("command","option")"));
    EXPECT_EQ(button->text(), QStringLiteral("Super+Alt+K"));
    EXPECT_FALSE(ShortcutKeyCapture::isCapturing());

    // The grabs are back, the new combination among them, and it works.
    EXPECT_TRUE(shortcuts.isActive(QStringLiteral("toggleQuickSettings")));
    EXPECT_FALSE(keyboard.canGrab(XK_q, kSuperAlt));
    EXPECT_FALSE(keyboard.canGrab(XK_k, kSuperAlt));
    EXPECT_TRUE(keyboard.canGrab(XK_h, kSuperAlt)) << "the old combination is let go";
    keyboard.chord({XK_Super_L, XK_Alt_L}, XK_k);
    EXPECT_TRUE(waitUntil([&] { return historyPresses == 1; }));
}

TEST_F(CaptureSheetTest, RefusesWhatTheProgramUsesAndKeysWithoutModifier) {
    ShortcutCaptureSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);

    struct Case {
        const char* what;
        std::initializer_list<KeySym> modifiers;
        KeySym key;
        const char* message;
    };
    const Case cases[] = {
        // Super+Alt+Q is the quick settings' default.
        {"another shortcut of the program", {XK_Super_L, XK_Alt_L}, XK_q, "Already used by Murmela for \u201cQuick settings\u201d."},
        {"a letter alone", {}, XK_k, "Add a modifier key (Ctrl, Alt or Super), or use a function key."},
        {"Shift alone", {XK_Shift_L}, XK_k, "Add a modifier key (Ctrl, Alt or Super), or use a function key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keyboard.chord(c.modifiers, c.key);
        ASSERT_TRUE(waitUntil([&] { return sheet->candidate() && sheet->candidate()->keySym == c.key && sheet->heldModifiers() == 0; }));
        EXPECT_EQ(sheet->messageLabel()->text(), QString::fromUtf8(c.message));
        EXPECT_EQ(sheet->messageSymbol()->property("symbol").toString(), QStringLiteral("xmark.circle.fill"));
        EXPECT_EQ(sheet->borderColor(), ShortcutCaptureSheet::refusalColour());
        EXPECT_FALSE(sheet->saveButton()->isEnabled());
        // Return is ignored while the candidate is refused.
        keyboard.tap(XK_Return);
        spinEventLoop(100);
        EXPECT_TRUE(button->isEditing());
    }
    // A function key alone is accepted.
    keyboard.tap(XK_F5);
    ASSERT_TRUE(waitUntil([&] { return sheet->candidate() == KeyCombination{XK_F5, 0}; }));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());

    // Escape closes without storing.
    keyboard.tap(XK_Escape);
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), storedForm(XK_h, R"("command","option")"));
    EXPECT_EQ(button->text(), QStringLiteral("Super+Alt+H"));
    EXPECT_FALSE(ShortcutKeyCapture::isCapturing());
}

TEST_F(CaptureSheetTest, ACombinationTheDesktopHoldsShowsAsTakenAndCanStillBeSaved) {
    // A second client holds Ctrl+Alt+Y, as a desktop's own shortcut.
    SessionClient desktop;
    ASSERT_TRUE(desktop.ok());
    desktop.grab(XK_y, ControlMask | Mod1Mask);
    ShortcutCaptureSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_y);
    ASSERT_TRUE(waitUntil([&] { return sheet->candidate() == KeyCombination{XK_y, M::control | M::option}; }))
        << "the sheet holds the keyboard, so the desktop's combination reaches it";
    ASSERT_TRUE(sheet->candidateIssue().has_value());
    EXPECT_EQ(sheet->candidateIssue()->kind(), ShortcutRules::Issue::Kind::usedBySystem);
    EXPECT_EQ(sheet->messageLabel()->text(),
              QStringLiteral("The desktop or another application already uses this shortcut."));
    EXPECT_EQ(sheet->messageSymbol()->property("symbol").toString(), QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(sheet->borderColor(), ShortcutCaptureSheet::warningColour());
    EXPECT_TRUE(sheet->saveButton()->isEnabled()) << "a warning does not block saving";
    keyboard.tap(XK_Return);
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), storedForm(XK_y, R"("control","option")"));
}

TEST_F(CaptureSheetTest, RestoreAndRemoveFromTheKeyboard) {
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    shortcuts.setShortcut(QStringLiteral("toggleHistory"), KeyCombination{XK_j, M::control | M::option});
    button->reload();
    ShortcutCaptureSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->restoreButton()->isVisible());
    EXPECT_EQ(sheet->restoreButton()->text(), QStringLiteral("Restore default (Super+Alt+H)"));
    ASSERT_TRUE(sheet->removeButton()->isVisible());
    // Tab goes from the field to Remove, then to Restore; Space presses it.
    EXPECT_EQ(QApplication::focusWidget(), sheet->captureField());
    keyboard.tap(XK_Tab);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == sheet->removeButton(); }));
    keyboard.tap(XK_Tab);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == sheet->restoreButton(); }));
    EXPECT_FALSE(sheet->candidate().has_value()) << "Tab moves the focus, it is no candidate";
    keyboard.tap(XK_space);
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), storedForm(XK_h, R"("command","option")"));
    EXPECT_EQ(button->text(), QStringLiteral("Super+Alt+H"));

    // With the default in place nothing is offered to restore; Remove switches the shortcut off.
    sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->restoreButton()->isVisible());
    keyboard.tap(XK_Tab);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == sheet->removeButton(); }));
    keyboard.tap(XK_Return);  // Return presses the button that has the focus
    ASSERT_TRUE(closed());
    EXPECT_TRUE(UserDefaults::standard().hasStoredValue(QStringLiteral("toggleHistory")));
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), QStringLiteral("{}")) << "switched off, not back to the default";
    EXPECT_FALSE(shortcuts.shortcut(QStringLiteral("toggleHistory")).has_value());
    EXPECT_EQ(button->text(), QStringLiteral("Not set"));

    // Next time: nothing current, no Remove, and the default offered again.
    sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->currentLabel()->text(), QStringLiteral("No shortcut is set now."));
    EXPECT_FALSE(sheet->removeButton()->isVisible());
    EXPECT_TRUE(sheet->restoreButton()->isVisible());
    keyboard.tap(XK_Escape);
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), QStringLiteral("{}"));
}

// The sheet's verdicts and field, event by event, as the capture hands them over.
TEST_F(CaptureSheetTest, HeldModifiersHintsAndTheDictationKeysModifier) {
    auto* sheet = new ShortcutCaptureSheet(QStringLiteral("dictateWithTranslation"), M::command, window.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    ASSERT_TRUE(waitUntil([&] { return sheet->isRecording(); }));
    using E = ShortcutKeyCapture::Event;
    const auto combination = [](quint32 key, ModifierFlags flags) { return E{E::shortcut, 0, {key, flags}}; };
    const auto held = [](ModifierFlags flags) { return E{E::modifiers, flags, {}}; };

    sheet->handle(combination(XK_k, M::option | M::control));
    EXPECT_EQ(sheet->displayText(), QStringLiteral("Ctrl+Alt+K"));
    sheet->handle(held(M::option | M::control));
    EXPECT_EQ(sheet->displayText(), QStringLiteral("Ctrl+Alt+K")) << "the candidate's own modifiers show it";
    sheet->handle(held(M::shift));
    EXPECT_EQ(sheet->displayText(), QStringLiteral("Shift+\u2026"));
    sheet->handle(held(0));
    EXPECT_EQ(sheet->displayText(), QStringLiteral("Ctrl+Alt+K"));

    // A media key adds the hint and keeps the candidate; a refusal outranks the hint.
    sheet->handle(E{E::mediaKey, 0, {}});
    EXPECT_TRUE(sheet->showsFnHint());
    EXPECT_EQ(sheet->candidate(), (KeyCombination{XK_k, M::option | M::control}));
    EXPECT_EQ(sheet->messageSymbol()->property("symbol").toString(), QStringLiteral("info.circle"));
    EXPECT_EQ(sheet->messageLabel()->text(), L10n::string(QStringLiteral("shortcut.issue.media_key")));
    sheet->handle(combination(XK_k, 0));
    EXPECT_FALSE(sheet->showsFnHint());
    sheet->handle(E{E::mediaKey, 0, {}});
    EXPECT_EQ(sheet->messageLabel()->text(), L10n::string(QStringLiteral("shortcut.issue.needs_modifier")));

    // Super is the dictation key's modifier here: refused, unless another rule speaks first.
    sheet->handle(combination(XK_t, M::command | M::control));
    ASSERT_TRUE(sheet->candidateIssue().has_value());
    EXPECT_EQ(sheet->candidateIssue()->kind(), ShortcutRules::Issue::Kind::conflictsWithDictationKey);
    EXPECT_FALSE(sheet->canSave());
    sheet->handle(combination(XK_q, M::command | M::option));
    EXPECT_EQ(sheet->candidateIssue()->kind(), ShortcutRules::Issue::Kind::usedByAppShortcut);
    sheet->handle(combination(XK_t, M::control | M::option));
    EXPECT_FALSE(sheet->candidateIssue().has_value());

    // No default: nothing to restore, nothing current to remove; Save stores it.
    EXPECT_FALSE(sheet->restorableDefault().has_value());
    EXPECT_FALSE(sheet->removeButton()->isVisible());
    EXPECT_FALSE(sheet->restoreButton()->isVisible());
    QPointer<ShortcutCaptureSheet> watch(sheet);
    sheet->handle(E{E::confirm, 0, {}});
    ASSERT_TRUE(waitUntil([&] { return watch.isNull(); }));
    EXPECT_EQ(stored(QStringLiteral("dictateWithTranslation")), storedForm(XK_t, R"("control","option")"));
    EXPECT_FALSE(ShortcutKeyCapture::isCapturing());
}

TEST_F(CaptureSheetTest, RestoreIsNotOfferedWhenTheDefaultNowClashes) {
    // The quick settings took the history's default.
    KeyboardShortcuts& shortcuts = KeyboardShortcuts::shared();
    shortcuts.setShortcut(QStringLiteral("toggleQuickSettings"), KeyCombination{XK_h, M::command | M::option});
    shortcuts.setShortcut(QStringLiteral("toggleHistory"), KeyCombination{XK_j, M::control | M::option});
    button->reload();
    ShortcutCaptureSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->restorableDefault().has_value());
    EXPECT_FALSE(sheet->restoreButton()->isVisible());
    sheet->cancel();
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("toggleHistory")), storedForm(XK_j, R"("control","option")"));
}

}  // namespace
