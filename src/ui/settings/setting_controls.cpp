/*
 * Ties switches and menus to keys of the user defaults, with the store as the single source of
 * truth. A user's change is written first and the control then reads the key again, while the
 * store's changed signal makes controls on the same key reload. Reloading blocks the control's own
 * signals, which keeps the two directions from feeding each other.
 */
#include "ui/settings/setting_controls.h"

#include "platform/user_defaults.h"

#include <QSignalBlocker>

bool storedBool(const QString& key, bool fallback) { return UserDefaults::standard().boolForKey(key, fallback); }

// A stored text such as "12" converts to 12; "abc" fails the conversion and gives the fallback.
qint64 storedInteger(const QString& key, qint64 fallback) {
    const QVariant value = UserDefaults::standard().object(key);
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return value.isValid() && ok ? number : fallback;
}

// No conversion here: a stored number 5 gives the fallback, not "5".
QString storedString(const QString& key, const QString& fallback) {
    const QVariant value = UserDefaults::standard().object(key);
    return value.isValid() && value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

// Shows the key's value, writes each change of the user's (or hands it to the
// toggle's writer) and follows changes made anywhere else.
template <class Toggle>
void bindToStoredBool(Toggle* toggle) {
    toggle->setObjectName(toggle->key_);
    toggle->setFocusPolicy(Qt::NoFocus);
    toggle->reload();
    QObject::connect(toggle, &QAbstractButton::toggled, toggle, [toggle](bool on) {
        // The writer and the change callback are looked up at each toggle, so they can be set
        // after construction.
        if (toggle->write_) {
            toggle->write_(on);
        } else {
            UserDefaults::standard().setBool(toggle->key_, on);
        }
        // Shows what the key really holds. If a writer declines the change, the switch flips back
        // and the callback gets the held value.
        toggle->reload();
        if (toggle->onChange_) toggle->onChange_(toggle->isChecked());
    });
    QObject::connect(&UserDefaults::standard(), &UserDefaults::changed, toggle, [toggle](const QString& changed) {
        if (changed == toggle->key_) toggle->reload();
    });
}

SettingSwitch::SettingSwitch(QString key, bool fallback, const QString& title, QWidget* parent)
    : QCheckBox(title, parent), key_(std::move(key)), fallback_(fallback) {
    bindToStoredBool(this);
}

void SettingSwitch::reload() {
    // Without the blocker, setChecked() would emit toggled, writing the value back and running the
    // change callback for changes the user didn't make.
    const QSignalBlocker blocker(this);
    setChecked(storedBool(key_, fallback_));
}

StoredSwitch::StoredSwitch(QString key, bool fallback, const QString& accessibleName, QWidget* parent)
    : settings_ui::SwitchButton(QString(), parent), key_(std::move(key)), fallback_(fallback) {
    setSmall(true);
    setAccessibleName(accessibleName);
    bindToStoredBool(this);
}

void StoredSwitch::reload() {
    const QSignalBlocker blocker(this);
    setChecked(storedBool(key_, fallback_));
}

SettingMenu::SettingMenu(QString key, QVariant fallback, QWidget* parent)
    : QComboBox(parent), key_(std::move(key)), fallback_(std::move(fallback)) {
    setObjectName(key_);
    setFocusPolicy(Qt::NoFocus);
    // activated comes only from the user's choice, not from setCurrentIndex(), so reload() never
    // writes to the store.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        UserDefaults::standard().setValue(key_, itemData(index));
    });
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& changed) {
        if (changed == key_) reload();
    });
}

void SettingMenu::addEntry(const QString& text, const QVariant& value) {
    addItem(text, value);
    // Repeated per entry because a combo box selects the first item added to it by itself, and
    // because the stored value may match only the entry just added.
    reload();
}

QVariant SettingMenu::storedValue() const {
    const QVariant value = UserDefaults::standard().object(key_);
    return value.isValid() ? value : fallback_;
}

void SettingMenu::reload() {
    const QSignalBlocker blocker(this);
    const QVariant value = storedValue();
    int found = -1;
    for (int i = 0; i < count(); ++i) {
        const QVariant entry = itemData(i);
        const bool numeric = entry.typeId() != QMetaType::QString;
        // A numeric entry 2 matches a stored number 2 but not the text "2"; a text entry "2"
        // matches both. The first match wins, and without one the index stays -1, which selects
        // nothing.
        if (numeric ? (value.toLongLong() == entry.toLongLong() && value.typeId() != QMetaType::QString)
                    : value.toString() == entry.toString()) {
            found = i;
            break;
        }
    }
    setCurrentIndex(found);
}
