/*
 * Builds the drop-down of a microphone row and stores what is picked in it. entries() turns the
 * store's notice, its devices and the effective device into a flat list, and rebuildMenu() turns
 * that list into actions. Picking one runs choose(), which writes the UID to the user defaults,
 * where preferredUID() finds it at the next build. The store is optional and held through a
 * QPointer, so it may also be destroyed before the row.
 */
#include "ui/kit/input_device_menu.h"
#include "platform/settings_keys.h"

#include "audio/audio_input_device_store.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/kit/symbols.h"

#include <QMenu>

namespace {

const QString kPreferred = SettingsKeys::preferredInputDeviceUID;

}  // namespace

InputDeviceMenu::InputDeviceMenu(AudioInputDeviceStore* store, QWidget* parent)
    : MenuButtonContent(QStringLiteral("mic"), L10n::string(QStringLiteral("menu.input_device")), QString(),
                        MenuButtonStyle::plain(), parent),
      store_(store) {
    setObjectName(QStringLiteral("inputDeviceMenu"));
    setIconColumnWidth(18);
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("inputDeviceMenuItems"));
    setMenu(menu_);
    connect(menu_, &QMenu::aboutToShow, this, &InputDeviceMenu::rebuildMenu);
    if (store_) {
        // Built again while it is open; built afresh at the next opening anyway.
        for (auto signal : {&AudioInputDeviceStore::devicesChanged, &AudioInputDeviceStore::runningDeviceUIDChanged,
                            &AudioInputDeviceStore::fallbackNoticeChanged})
            connect(store_, signal, this, [this] {
                if (menu_->isVisible()) rebuildMenu();
            });
    }
    // Fills the menu at once, so that menu() already holds its entries before the first
    // aboutToShow.
    rebuildMenu();
}

QString InputDeviceMenu::preferredUID() { return UserDefaults::standard().stringForKey(kPreferred).value_or(QString()); }

std::vector<InputDeviceMenu::Entry> InputDeviceMenu::entries(const AudioInputDeviceStore* store,
                                                              const QString& preferredUID) {
    using Kind = Entry::Kind;
    std::vector<Entry> list;
    if (store && store->fallbackNotice()) {
        list.push_back({Kind::notice, *store->fallbackNotice(), {}, false});
        list.push_back({Kind::separator, {}, {}, false});
    }
    // The checkmark follows the device in effect, not the raw choice, as the store may answer with
    // another UID. Without a store the choice stands for itself: "abc" then leaves the system
    // default unchecked above the "none" line, and no entry has a checkmark.
    const QString effective = store ? store->effectiveDeviceUID(preferredUID) : preferredUID;
    list.push_back({Kind::systemDefault, L10n::string(QStringLiteral("settings.input_device.system_default")),
                    QString(), effective.isEmpty()});
    if (store && !store->devices().empty()) {
        list.push_back({Kind::separator, {}, {}, false});
        for (const AudioInputDevice& device : store->devices())
            list.push_back({Kind::device, device.name, device.uid, !effective.isEmpty() && effective == device.uid});
    } else {
        list.push_back({Kind::none, L10n::string(QStringLiteral("settings.input_device.none")), {}, false});
    }
    return list;
}

void InputDeviceMenu::rebuildMenu() {
    menu_->clear();
    const QIcon check = Symbols::icon(QStringLiteral("checkmark"), palette().color(QPalette::WindowText));
    for (const Entry& entry : entries(store_, preferredUID())) {
        switch (entry.kind) {
        case Entry::Kind::separator: menu_->addSeparator(); break;
        case Entry::Kind::notice:
        case Entry::Kind::none: {
            QAction* text = menu_->addAction(entry.title);
            // Notices and the "none" line are text only: disabled, they can't be triggered and so
            // never reach choose().
            text->setEnabled(false);
            break;
        }
        case Entry::Kind::systemDefault:
        case Entry::Kind::device: {
            QAction* action = entry.checked ? menu_->addAction(check, entry.title) : menu_->addAction(entry.title);
            action->setData(entry.uid);
            action->setProperty("checkmark", entry.checked);
            // Copied for the lambda, because the list that `entry` refers to is gone once the loop
            // ends.
            const QString uid = entry.uid;
            connect(action, &QAction::triggered, this, [this, uid] { choose(uid); });
            break;
        }
        }
    }
}

void InputDeviceMenu::choose(const QString& uid) {
    // Written before the notice is cleared, so that a rebuild set off by the clearing already
    // reads the new choice.
    UserDefaults::standard().setString(kPreferred, uid);
    if (store_) store_->clearFallbackNotice();
}
