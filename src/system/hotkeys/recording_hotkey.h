#pragma once

#include "platform/global_keys.h"

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

// The modifier keys that can serve as the dictation key, in the order the
// settings list them. Stored under "recordingHotkey" by their raw values.
//
// keyCode() is the key's X keysym (right Command is the right Super key, right
// Option the right Alt key); modifierFlag() is the key's modifier class, shared
// by its left and right keys. The fn key has no keysym: laptops handle it in
// the keyboard itself and X11 never sees it, so as a dictation key it never
// fires here.
class RecordingHotkey {
public:
    enum Value { rightCommand, leftCommand, rightOption, leftOption, fn };

    constexpr RecordingHotkey(Value value) : value_(value) {}  // NOLINT: cases read naturally
    static constexpr std::array<Value, 5> allCases() {
        return {rightCommand, leftCommand, rightOption, leftOption, fn};
    }
    // Exactly the five raw values ("rightCommand" ...); anything else is none.
    static std::optional<RecordingHotkey> fromRawValue(const QString& raw);

    Value value() const { return value_; }
    // The identity of the case (the same as its raw value).
    QString id() const { return rawValue(); }
    QString rawValue() const;
    quint32 keyCode() const;
    ModifierFlags modifierFlag() const;
    // Localised with the current language.
    QString localizedName() const;
    QString symbol() const;

    bool operator==(const RecordingHotkey& other) const = default;

private:
    Value value_;
};

inline size_t qHash(const RecordingHotkey& hotkey, size_t seed = 0) { return ::qHash(int(hotkey.value()), seed); }
