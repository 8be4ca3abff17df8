#pragma once

#include "ui/kit/menu_button_style.h"

#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

class AudioInputDeviceStore;
class QMenu;

// The microphone picker: a plain row of the tray panel (the "mic" symbol and
// "menu.input_device") that opens a menu of the system default and every current input device,
// with a checkmark on the one in use. A choice is stored under
// "preferredInputDeviceUID" (empty: the system default), which the
// controller reads when the next recording starts (a recording under way
// keeps its device), and takes away the store's fallback notice. While the
// last start fell back to another device, the notice heads the menu.
//
// The menu holds no state of its own: it is built from the store each time
// it opens, and built again while open when the store changes. Main thread.
class InputDeviceMenu : public MenuButtonContent {
    Q_OBJECT
public:
    // `store` may be none: the menu then lists no devices.
    explicit InputDeviceMenu(AudioInputDeviceStore* store, QWidget* parent = nullptr);

    // One entry of the menu, as it is built.
    struct Entry {
        enum class Kind { notice, separator, systemDefault, device, none };
        Kind kind = Kind::separator;
        QString title;
        QString uid;  // systemDefault: ""; device: its UID
        bool checked = false;
    };
    // The entries for the store and the stored choice.
    static std::vector<Entry> entries(const AudioInputDeviceStore* store, const QString& preferredUID);
    // "preferredInputDeviceUID" (empty when unset).
    static QString preferredUID();

    // The menu as it would open now (the row's own menu).
    QMenu* menu() const { return menu_; }
    void rebuildMenu();
    // What choosing an entry does: stores the UID and clears the notice.
    void choose(const QString& uid);

private:
    QPointer<AudioInputDeviceStore> store_;
    QMenu* menu_ = nullptr;
};
