/*
 * Keeps a push button's label in step with one named combination in the shared KeyboardShortcuts.
 * The constructor, a change in the user defaults, a show and the end of the sheet all lead to
 * reload(), which sets the cached combination, the label and the accessible name together.
 * openSheet() holds one sheet at a time and raises it when pressed again.
 */
#include "ui/settings/shortcut_button.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "system/hotkeys/hotkey_manager.h"
#include "system/hotkeys/shortcut_rules.h"
#include "ui/settings/shortcut_capture_sheet.h"

#include <QShowEvent>

namespace {

// The least width of the button, so that short labels ("F5") do not make a
// button too small to hit.
constexpr int kMinimumWidth = 72;

}  // namespace

ShortcutButton::ShortcutButton(QString name, std::optional<ModifierFlags> refusedModifier, QWidget* parent)
    : QPushButton(parent), name_(std::move(name)), refusedModifier_(refusedModifier) {
    setObjectName(QStringLiteral("shortcutButton"));
    setAutoDefault(false);
    setToolTip(L10n::string(QStringLiteral("shortcut.button.help")));
    HotkeyManager::declareShortcuts();
    connect(this, &QPushButton::clicked, this, &ShortcutButton::openSheet);
    // An empty key names no single entry, so it reloads too; changes under other names are
    // ignored.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == name_ || key.isEmpty()) reload();
    });
    reload();
}

// The sheet is a child of the window, not of the button, so it would otherwise stay open after the
// button is gone.
ShortcutButton::~ShortcutButton() {
    if (sheet_) sheet_->deleteLater();
}

ShortcutCaptureSheet* ShortcutButton::sheet() const { return sheet_; }

void ShortcutButton::reload() {
    shortcut_ = KeyboardShortcuts::shared().shortcut(name_);
    setText(shortcut_ ? shortcut_->description() : L10n::string(QStringLiteral("shortcut.button.empty")));
    setAccessibleName(ShortcutRules::displayName(name_) + QStringLiteral(": ") + text());
    updateGeometry();
}

void ShortcutButton::openSheet() {
    if (sheet_) {
        sheet_->raise();
        sheet_->activateWindow();
        return;
    }
    auto* sheet = new ShortcutCaptureSheet(name_, refusedModifier_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    // sheet_ is cleared before the signal, so isEditing() is already false for whoever receives
    // sheetClosed().
    connect(sheet, &QDialog::finished, this, [this] {
        sheet_ = nullptr;
        reload();
        emit sheetClosed();
    });
    sheet->open();
}

QSize ShortcutButton::sizeHint() const {
    QSize size = QPushButton::sizeHint();
    size.setWidth(std::max(size.width(), kMinimumWidth));
    return size;
}

QSize ShortcutButton::minimumSizeHint() const {
    QSize size = QPushButton::minimumSizeHint();
    size.setWidth(std::max(size.width(), kMinimumWidth));
    return size;
}

void ShortcutButton::showEvent(QShowEvent* event) {
    QPushButton::showEvent(event);
    if (!event->spontaneous()) reload();
}
