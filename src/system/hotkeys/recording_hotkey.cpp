/*
 * Maps each choice of dictation key to its stored text, X keysym, modifier class and localised
 * label by switching over the enum. Reading a stored value runs back through rawValue(), so each
 * text is spelled in one place only.
 */
#include "system/hotkeys/recording_hotkey.h"

#include "core/l10n.h"


// Tries the cases in turn and compares whole strings, case included: "rightOption" is found,
// "RightOption" gives none.
std::optional<RecordingHotkey> RecordingHotkey::fromRawValue(const QString& raw) {
    for (Value value : allCases())
        if (RecordingHotkey(value).rawValue() == raw) return RecordingHotkey(value);
    return std::nullopt;
}

QString RecordingHotkey::rawValue() const {
    switch (value_) {
    case rightCommand: return QStringLiteral("rightCommand");
    case leftCommand: return QStringLiteral("leftCommand");
    case rightOption: return QStringLiteral("rightOption");
    case leftOption: return QStringLiteral("leftOption");
    case fn: return QStringLiteral("fn");
    }
    return {};
}

quint32 RecordingHotkey::keyCode() const {
    switch (value_) {
    case rightCommand: return KeySyms::superR;
    case leftCommand: return KeySyms::superL;
    case rightOption: return KeySyms::altR;
    case leftOption: return KeySyms::altL;
    case fn: return 0;
    }
    return 0;
}

ModifierFlags RecordingHotkey::modifierFlag() const {
    switch (value_) {
    case rightCommand:
    case leftCommand: return ModifierFlag::command;
    case rightOption:
    case leftOption: return ModifierFlag::option;
    case fn: return ModifierFlag::function;
    }
    return 0;
}

namespace {

// These suffixes belong to the translation keys and are separate from the stored raw values, so
// renaming one does not touch saved settings.
QString keySuffix(RecordingHotkey::Value value) {
    switch (value) {
    case RecordingHotkey::rightCommand: return QStringLiteral("right_command");
    case RecordingHotkey::leftCommand: return QStringLiteral("left_command");
    case RecordingHotkey::rightOption: return QStringLiteral("right_option");
    case RecordingHotkey::leftOption: return QStringLiteral("left_option");
    case RecordingHotkey::fn: return QStringLiteral("fn");
    }
    return {};
}

}  // namespace

QString RecordingHotkey::localizedName() const { return L10n::string(QStringLiteral("hotkey.") + keySuffix(value_)); }

// The fn label is the same in every language; the others are looked up, e.g. rightOption under
// "hotkey.symbol.right_option".
QString RecordingHotkey::symbol() const {
    if (value_ == fn) return QStringLiteral("fn");
    return L10n::string(QStringLiteral("hotkey.symbol.") + keySuffix(value_));
}
