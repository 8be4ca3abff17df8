#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QString>
#include <QVariant>

#include "ui/kit/widgets.h"

#include <functional>

// Controls bound to one user-defaults key: each change is written at once,
// and each change of the key (made here or anywhere else) shows at once.
// Main thread.

// The stored value, else the registered default, else `fallback`.
bool storedBool(const QString& key, bool fallback);
qint64 storedInteger(const QString& key, qint64 fallback);
QString storedString(const QString& key, const QString& fallback);

// A switch for a Boolean setting. `onChange` (optional) runs after the user's
// change was written.
class SettingSwitch : public QCheckBox {
    Q_OBJECT
public:
    SettingSwitch(QString key, bool fallback, const QString& title, QWidget* parent = nullptr);
    const QString& key() const { return key_; }
    // Replaces what a click does: `write` gets the new value and stores it
    // itself (the switch shows what the key then holds).
    void setWriter(std::function<void(bool)> write) { write_ = std::move(write); }
    void setOnChange(std::function<void(bool)> onChange) { onChange_ = std::move(onChange); }
    void reload();

private:
    template <class Toggle>
    friend void bindToStoredBool(Toggle* toggle);
    QString key_;
    bool fallback_;
    std::function<void(bool)> write_;
    std::function<void(bool)> onChange_;
};

// The same, drawn as the settings pages' switch (a track with a knob) and
// named by its row's title (`accessibleName`).
class StoredSwitch : public settings_ui::SwitchButton {
    Q_OBJECT
public:
    StoredSwitch(QString key, bool fallback, const QString& accessibleName, QWidget* parent = nullptr);
    const QString& key() const { return key_; }
    void setWriter(std::function<void(bool)> write) { write_ = std::move(write); }
    void setOnChange(std::function<void(bool)> onChange) { onChange_ = std::move(onChange); }
    void reload();

private:
    template <class Toggle>
    friend void bindToStoredBool(Toggle* toggle);
    QString key_;
    bool fallback_;
    std::function<void(bool)> write_;
    std::function<void(bool)> onChange_;
};

// A menu of values for a setting; each entry shows a text and stands for a
// stored value. A stored value that no entry stands for selects none.
class SettingMenu : public QComboBox {
    Q_OBJECT
public:
    SettingMenu(QString key, QVariant fallback, QWidget* parent = nullptr);
    const QString& key() const { return key_; }
    void addEntry(const QString& text, const QVariant& value);
    // The stored value (or the fallback) as the menu reads it.
    QVariant storedValue() const;
    void reload();

private:
    QString key_;
    QVariant fallback_;
};
