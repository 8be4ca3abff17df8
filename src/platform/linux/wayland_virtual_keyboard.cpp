// The paste chord through the virtual-keyboard protocol: a keyboard of our
// own on the compositor's seat, with a keymap we upload (a plain US layout
// made with libxkbcommon: the compositor hands it to the focused client with
// our keys, so the chord means the same whatever layout the user types with).

#include "platform/key_synthesizer.h"

#include "core/l10n.h"
#include "platform/linux/wayland_client.h"
#include "platform/linux/wayland_platform.h"
#include "platform/system_log.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The text goes to the compositor once, when the keyboard is made; the masks are used for every
// chord and are valid only for this keymap, since they are derived from its modifier indices.
struct Keymap {
    QByteArray text;
    uint32_t control = 0;  // modifier masks in the keymap
    uint32_t shift = 0;
};

// Either returns a complete keymap or gives the reason in `whyNot`. Both xkbcommon objects are
// released on every path, as the result holds copies only.
std::optional<Keymap> makeKeymap(QString* whyNot) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_keymap_library"));
        return std::nullopt;
    }
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        if (whyNot)
            *whyNot = L10n::string(QStringLiteral("paste.reason.no_keymap"));
        return std::nullopt;
    }
    Keymap result;
    // The string is allocated for the caller, so it is copied and then released with free().
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    result.text = QByteArray(text);
    free(text);
    // The library gives an index, while the modifiers request takes a bit mask: index 2 becomes 1
    // << 2 = 4, index 0 becomes 1.
    result.control = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    result.shift = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return result;
}

// The protocol's timestamps have 32 bits, so the value wraps about every 49.7 days. Only
// differences between events carry meaning, not the absolute time.
uint32_t milliseconds() {
    using namespace std::chrono;
    return uint32_t(duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Holds a keyboard that createVirtualKeyboard has fully set up, with its keymap already accepted.
// Chords are sent on the connection's thread through client_->call, and the caller gets the result
// once the compositor has answered.
class VirtualKeyboardSynthesizer final : public KeySynthesizer {
public:
    VirtualKeyboardSynthesizer(std::unique_ptr<WaylandClient> client, zwp_virtual_keyboard_manager_v1* manager,
                               zwp_virtual_keyboard_v1* keyboard, Keymap keymap)
        : client_(std::move(client)), manager_(manager), keyboard_(keyboard), keymap_(std::move(keymap)) {
        // Started only now: the roundtrips of the setup ran on the creating thread, before the
        // connection had a thread of its own.
        client_->start();
    }

    ~VirtualKeyboardSynthesizer() override {
        // The proxies are destroyed on the thread that uses them, the keyboard before its manager,
        // and the flush sends the requests before the connection closes.
        client_->call<bool>([this] {
            zwp_virtual_keyboard_v1_destroy(keyboard_);
            zwp_virtual_keyboard_manager_v1_destroy(manager_);
            wl_display_flush(client_->display());
            return true;
        });
    }

    // Our keyboard holds no key between chords, so nothing needs releasing
    // first; the keys the user holds on their own keyboard are its state, not
    // ours, and the modifiers event below says exactly which are down for
    // our keys.
    bool postPaste(Chord chord) override {
        struct Key {
            uint32_t code;
            uint32_t modifier;  // the mask the key adds while it is down
        };
        // Pressed in this order and released in reverse, so modifiers come first and the key that
        // triggers the paste last.
        std::vector<Key> keys;
        switch (chord) {
        case Chord::controlV: keys = {{KEY_LEFTCTRL, keymap_.control}, {KEY_V, 0}}; break;
        case Chord::controlShiftV:
            keys = {{KEY_LEFTCTRL, keymap_.control}, {KEY_LEFTSHIFT, keymap_.shift}, {KEY_V, 0}};
            break;
        case Chord::shiftInsert: keys = {{KEY_LEFTSHIFT, keymap_.shift}, {KEY_INSERT, 0}}; break;
        }
        // The whole chord goes out in a single call, so two pastes asked for at once cannot mix
        // their key events. `keys` is captured by value.
        return client_->call<bool>([this, keys] {
            if (client_->broken()) {
                logger_.error(QStringLiteral("the compositor ended the virtual keyboard's connection"));
                return false;
            }
            // The modifiers held so far. With control as 4 and shift as 1, controlShiftV goes 4, 5
            // while pressing, stays at 5 for V, then goes back through 4 to 0.
            uint32_t mods = 0;
            for (const Key& key : keys) {
                zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), key.code, WL_KEYBOARD_KEY_STATE_PRESSED);
                if (key.modifier) {
                    mods |= key.modifier;
                    // Key events alone do not change the modifier state of a virtual keyboard, so
                    // it is sent explicitly. It has to precede the next key, or V would arrive as
                    // a plain letter.
                    zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
                }
            }
            // V goes up while the modifiers are still down, and the last modifiers event sends 0,
            // so nothing stays held after the chord.
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
                zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), it->code, WL_KEYBOARD_KEY_STATE_RELEASED);
                if (it->modifier) {
                    mods &= ~it->modifier;
                    zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
                }
            }
            // Sends the queued events and waits for the compositor to process them. True means
            // that they were accepted, not that the focused program has pasted.
            return client_->roundtrip();
        });
    }

    // The front toplevel's app id stands for the window class (Wayland
    // windows have no WM_CLASS): foot, kitty and the other terminals are
    // recognised by it.
    WindowClass focusedWindowClass() override {
        const std::optional<RunningApplication> front = WaylandPlatform::frontmostApplication();
        // With no front application, or one without an identifier, the class stays empty.
        if (!front || !front->bundleIdentifier) return {};
        return {*front->bundleIdentifier, *front->bundleIdentifier};
    }

private:
    std::unique_ptr<WaylandClient> client_;
    zwp_virtual_keyboard_manager_v1* manager_;
    zwp_virtual_keyboard_v1* keyboard_;
    Keymap keymap_;
    SystemLogger logger_{QStringLiteral("KeySynthesizer")};
};

std::mutex& fallbackMutex() {
    static std::mutex mutex;
    return mutex;
}

// Atomic because it can be set on one thread while another creates a keyboard. It is read at
// creation only, so keyboards that exist already are unaffected.
std::atomic<bool> virtualKeyboardIgnored{false};

WaylandPlatform::KeySynthesizerFactory& fallback() {
    static WaylandPlatform::KeySynthesizerFactory factory;
    return factory;
}

}  // namespace

// Each step that can fail gives its own reason and releases the manager if it was bound. The
// client is declared first, so it outlives the proxies made from it.
std::unique_ptr<KeySynthesizer> WaylandPlatform::createVirtualKeyboard(QString* whyNot) {
    std::unique_ptr<WaylandClient> client = WaylandClient::connect(whyNot);
    if (!client) return nullptr;
    auto* manager = virtualKeyboardIgnored ? nullptr
                                           : static_cast<zwp_virtual_keyboard_manager_v1*>(
                                                 client->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager) {
        if (whyNot)
            *whyNot = L10n::string(QStringLiteral("paste.reason.no_virtual_keyboard"));
        return nullptr;
    }
    wl_seat* seat = client->seat();
    if (!seat) {
        zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.no_seat"));
        return nullptr;
    }
    // makeKeymap has filled in `whyNot` itself when it fails.
    std::optional<Keymap> keymap = makeKeymap(whyNot);
    if (!keymap) {
        zwp_virtual_keyboard_manager_v1_destroy(manager);
        return nullptr;
    }
    // The keymap travels as a sealed-size memory file, with its final NUL.
    const int fd = memfd_create("murmela-keymap", MFD_CLOEXEC);
    // QByteArray's size leaves out the final NUL, but constData() is terminated by one, so reading
    // one byte past the size is valid.
    const qsizetype size = keymap->text.size() + 1;
    // A short write counts as a failure, since a truncated keymap could not be parsed.
    if (fd < 0 || ftruncate(fd, size) != 0 || pwrite(fd, keymap->text.constData(), size_t(size), 0) != size) {
        if (fd >= 0) close(fd);
        zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.keymap_not_sent"));
        return nullptr;
    }
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    // The keymap has to come before the first key or modifiers request; the protocol treats those
    // as an error on a keyboard without one.
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    // Waiting here brings a refusal to light now, while createKeySynthesizer can still turn to the
    // fallback, and not at the first paste.
    const bool accepted = client->roundtrip();
    // Only our own descriptor is closed; the compositor received one of its own.
    close(fd);
    if (!accepted) {
        // A compositor that restricts the protocol ends the connection
        // (unauthorized).
        if (whyNot) *whyNot = L10n::string(QStringLiteral("paste.reason.keyboard_refused"));
        return nullptr;
    }
    return std::make_unique<VirtualKeyboardSynthesizer>(std::move(client), manager, keyboard, std::move(*keymap));
}

void WaylandPlatform::setVirtualKeyboardIgnored(bool ignored) { virtualKeyboardIgnored = ignored; }

void WaylandPlatform::setKeySynthesizerFallback(KeySynthesizerFactory factory) {
    std::lock_guard lock(fallbackMutex());
    fallback() = std::move(factory);
}

// `whyNot` is written only when both ways fail, so a fallback that works leaves no trace of the
// virtual keyboard's reason.
std::unique_ptr<KeySynthesizer> WaylandPlatform::createKeySynthesizer(QString* whyNot) {
    QString keyboardWhyNot;
    if (std::unique_ptr<KeySynthesizer> keys = createVirtualKeyboard(&keyboardWhyNot)) return keys;
    KeySynthesizerFactory factory;
    {
        // Copied under the lock and called after it is released, so a slow factory does not block
        // setKeySynthesizerFallback.
        std::lock_guard lock(fallbackMutex());
        factory = fallback();
    }
    QString fallbackWhyNot;
    if (factory)
        if (std::unique_ptr<KeySynthesizer> keys = factory(&fallbackWhyNot)) return keys;
    if (whyNot) {
        *whyNot = keyboardWhyNot;
        // The keyboard's reason comes first, followed by the fallback's, or by a note that there
        // is no other way if none is set. A fallback that fails without a reason adds nothing.
        if (!fallbackWhyNot.isEmpty()) *whyNot += QLatin1Char(' ') + fallbackWhyNot;
        else if (!factory) *whyNot += QLatin1Char(' ') + L10n::string(QStringLiteral("paste.reason.no_other_way"));
    }
    return nullptr;
}
