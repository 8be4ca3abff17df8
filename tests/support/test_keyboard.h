/*
 * The constructor collects the seat and the keyboard manager from the registry's events, then
 * uploadKeymap() creates the keyboard and works out the modifier bits; ok_ and error_ keep the
 * outcome. The key methods queue requests through press() and end with a roundtrip, so they need a
 * fixture whose ok() is true: before that keyboard_ may be null. depressed_ lives across calls,
 * which is why a hold() has to be matched by a release() of the same modifier.
 */
#pragma once

// A keyboard of the test's own on a Wayland compositor's seat (the
// virtual-keyboard protocol, a plain US keymap): it presses and releases
// keys as a user's keyboard would, so the compositor's own key bindings run.
// One connection, used from the test's thread only; each call returns once
// the compositor has handled the keys.
//
// Use: TestKeyboard keys; ASSERT_TRUE(keys.ok()) << keys.error();
//      keys.tap(KEY_LEFTMETA, KEY_D);

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <QByteArray>
#include <QString>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>

#include <chrono>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

class TestKeyboard {
public:
    // Connects to WAYLAND_DISPLAY.
    TestKeyboard() {
        display_ = wl_display_connect(nullptr);
        if (!display_) {
            error_ = QStringLiteral("no compositor answers on WAYLAND_DISPLAY");
            return;
        }
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistryListener, this);
        // The registry's answers arrive as events, and this roundtrip runs global() for them.
        // Without it seat_ and manager_ would still be null at the check below.
        wl_display_roundtrip(display_);
        if (!seat_ || !manager_) {
            error_ = QStringLiteral("the compositor offers no seat or no virtual keyboard");
            return;
        }
        if (!uploadKeymap()) return;
        // A refusal comes back as a protocol error some time after the request. A connection that
        // has failed stays failed, so this also catches an error met by the roundtrip in
        // uploadKeymap().
        ok_ = wl_display_roundtrip(display_) >= 0;
        if (!ok_) error_ = QStringLiteral("the compositor refused the virtual keyboard");
    }

    ~TestKeyboard() {
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) {
            // The destroy requests are only queued so far; this sends them and waits until the
            // compositor has handled them.
            wl_display_roundtrip(display_);
            wl_display_disconnect(display_);
        }
    }

    bool ok() const { return ok_; }
    const QString& error() const { return error_; }

    // The modifier key (an evdev code: KEY_LEFTMETA, KEY_LEFTCTRL ...)
    // goes down, then `key` goes down and up, then the modifier comes up:
    // the quickest tap a hand makes. False when the connection failed.
    bool tap(uint32_t modifier, uint32_t key) {
        press(modifier, true);
        press(key, true);
        press(key, false);
        press(modifier, false);
        return wl_display_roundtrip(display_) >= 0;
    }
    // The chord held down (the modifier first), and let go (the key first).
    bool hold(uint32_t modifier, uint32_t key) {
        press(modifier, true);
        press(key, true);
        return wl_display_roundtrip(display_) >= 0;
    }
    bool release(uint32_t modifier, uint32_t key) {
        press(key, false);
        press(modifier, false);
        return wl_display_roundtrip(display_) >= 0;
    }

private:
    void press(uint32_t code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard_, now(), code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // A modifier's state travels in a request of its own, carrying the whole set of held bits.
        // With logo_ at 64, pressing KEY_LEFTMETA takes depressed_ from 0 to 64 and releasing it
        // back to 0; a letter key has mask 0 and sends no second request.
        if (const uint32_t mask = maskOf(code)) {
            depressed_ = down ? depressed_ | mask : depressed_ & ~mask;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed_, 0, 0, 0);
        }
    }

    uint32_t maskOf(uint32_t code) const {
        switch (code) {
            case KEY_LEFTMETA:
            case KEY_RIGHTMETA: return logo_;
            case KEY_LEFTCTRL:
            case KEY_RIGHTCTRL: return control_;
            case KEY_LEFTSHIFT:
            case KEY_RIGHTSHIFT: return shift_;
            case KEY_LEFTALT: return alt_;
            default: return 0;
        }
    }

    static uint32_t now() {
        using namespace std::chrono;
        // The cast keeps the low 32 bits, so the value wraps after about 49.7 days of clock time.
        return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    bool uploadKeymap() {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
        if (!keymap) {
            if (context) xkb_context_unref(context);
            error_ = QStringLiteral("libxkbcommon made no US keymap");
            return false;
        }
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        const QByteArray bytes(text);
        free(text);
        // Turns a modifier's index in this keymap into its bit: index 6 gives 1 << 6 = 64. A name
        // the keymap lacks gives 0, and press() then sends no modifier state for it. It has to run
        // before the keymap is released.
        const auto mask = [keymap](const char* name) {
            const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
            return index == XKB_MOD_INVALID ? 0u : 1u << index;
        };
        logo_ = mask(XKB_MOD_NAME_LOGO);
        control_ = mask(XKB_MOD_NAME_CTRL);
        shift_ = mask(XKB_MOD_NAME_SHIFT);
        alt_ = mask(XKB_MOD_NAME_ALT);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        const int fd = memfd_create("test-keymap", MFD_CLOEXEC);
        // QByteArray keeps a NUL after its data, so reading one byte past size() is valid.
        const ssize_t size = bytes.size() + 1;  // with its final NUL
        if (fd < 0 || ftruncate(fd, size) != 0 || pwrite(fd, bytes.constData(), size_t(size), 0) != size) {
            if (fd >= 0) close(fd);
            error_ = QStringLiteral("could not write the keymap");
            return false;
        }
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        // The protocol demands a keymap before the first key; a key sent earlier is an error that
        // ends the connection.
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
        wl_display_roundtrip(display_);
        close(fd);
        return true;
    }

    // Runs once for each global announced. The first seat is kept and later ones are passed over.
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* self = static_cast<TestKeyboard*>(data);
        if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    static void globalRemoved(void*, wl_registry*, uint32_t) {}
    // libwayland keeps the pointer to the listener rather than a copy, so it must outlive the
    // registry.
    static constexpr wl_registry_listener kRegistryListener{global, globalRemoved};

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    uint32_t logo_ = 0, control_ = 0, shift_ = 0, alt_ = 0;
    uint32_t depressed_ = 0;
    bool ok_ = false;
    QString error_;
};
