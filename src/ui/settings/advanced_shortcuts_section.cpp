/*
 * Builds the settings for the advanced shortcuts: a switch and, while it is on, one block of
 * controls per shortcut. The stored user defaults are the shared state. The switch and the pickers
 * write their value there, and refresh() reads it back into the widgets, both after a choice made
 * here and when a watched key changes elsewhere. The section's refresh() also creates and removes
 * the blocks. The main trigger is not read from the defaults: the owner hands it to the section,
 * which keeps it for blocks made later and passes it to those that exist.
 */
#include "ui/settings/advanced_shortcuts_section.h"
#include "platform/settings_keys.h"

#include "controller/controller_types.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/kit/widgets.h"
#include "ui/settings/shortcut_button.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace {

const QString kEnabledKey = SettingsKeys::advancedShortcutsEnabled;
const QString kTargetLanguageKey = SettingsKeys::targetLanguage;

// The leading symbol of a row, 20 wide.
QLabel* rowIcon(const QString& symbol, QWidget* parent) {
    // As tall as a line of the title, so that it grows with the font.
    const int size = std::max(16, QFontMetrics(font(TextStyle::body)).height());
    // With a line height of 19 the symbol is 19 and the label at least 23 wide; the floor of 16
    // gives the width of 20.
    QLabel* icon = makeSymbolLabel(symbol, shade(parent, Shade::secondary), size, parent);
    icon->setMinimumWidth(size + 4);
    icon->setAlignment(Qt::AlignCenter);
    return icon;
}

// A row: the symbol, the title (with a caption below it when given) and the
// control at the end.
QWidget* makeRow(const QString& symbol, QLabel* title, QLabel* caption, QWidget* control, QWidget* parent) {
    // The title, caption and control may arrive without a parent: the row adopts them and deletes
    // them with itself. The accessible name is copied from the title once, so the title needs its
    // final text before it comes here.
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(rowIcon(symbol, row), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The text column belongs to no widget until addLayout below, so adding the title to it would
    // not give the title a parent yet.
    title->setParent(row);
    texts->addWidget(title);
    if (caption) {
        caption->setParent(row);
        texts->addWidget(caption);
    }
    line->addLayout(texts, 1);
    control->setParent(row);
    line->addWidget(control, 0, Qt::AlignVCenter);
    title->setBuddy(control);
    control->setAccessibleName(title->text());
    return row;
}

QComboBox* makePicker(const QString& name) {
    auto* picker = new QComboBox;
    picker->setObjectName(name);
    // Reached by Tab and by click, but turning the wheel over the picker does not move the focus
    // to it.
    picker->setFocusPolicy(Qt::StrongFocus);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return picker;
}

// An absent setting falls back to the default language. A stored code is returned as it is, even
// when the picker does not offer it; refresh() copes with that.
QString storedTargetLanguage() {
    return UserDefaults::standard().stringForKey(kTargetLanguageKey).value_or(defaultTargetLanguageCode());
}

}  // namespace

// ---- One shortcut ------------------------------------------------------------------

AdvancedShortcutBlock::AdvancedShortcutBlock(AdvancedShortcut shortcut, bool customMainShortcut,
                                             RecordingHotkey mainHotkey, QWidget* parent)
    : QWidget(parent), shortcut_(shortcut) {
    setObjectName(QStringLiteral("advancedShortcutBlock.") + shortcut.rawValue());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    section_ = new FormSection(QString(), QString(), this);
    outer->addWidget(section_);
    QVBoxLayout* rows = section_->contentLayout();
    QWidget* box = section_->box();
    const QString raw = shortcut.rawValue();

    // 1. With or without the step.
    withPicker_ = makePicker(QStringLiteral("advancedShortcutWith.") + raw);
    // The order matters: refresh() selects index 0 for "with" and 1 for "without". The item's
    // data, not its index, is what gets stored.
    withPicker_->addItem(shortcut.label(true), true);
    withPicker_->addItem(shortcut.label(false), false);
    QLabel* title = makeLabel(L10n::string(QStringLiteral("settings.advanced_shortcuts.dictate")), TextStyle::body,
                              Shade::primary, true);
    // Empty for now: the refresh() at the end of the constructor fills in the hint and selects the
    // entries of the pickers.
    hint_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true);
    hint_->setObjectName(QStringLiteral("advancedShortcutHint.") + raw);
    rows->addWidget(makeRow(iconName(shortcut), title, hint_, withPicker_, box));
    // activated comes only from a choice of the user, so the setCurrentIndex in refresh() never
    // writes back to the defaults.
    connect(withPicker_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        UserDefaults::standard().setBool(shortcut_.withSettingKey(), withPicker_->itemData(index).toBool());
        refresh();
    });

    // 2. The language translation dictates into.
    if (shortcut.value() == AdvancedShortcut::translation) {
        // Only the translation block gets this row. In the others languageRow_ and languagePicker_
        // stay null, which focusOrder() and refresh() test for.
        rows->addWidget(makeDivider(box));
        languagePicker_ = makePicker(QStringLiteral("advancedShortcutTargetLanguage"));
        for (const TargetLanguageOption& option : targetLanguageOptions()) languagePicker_->addItem(option.name, option.code);
        QLabel* languageTitle = makeLabel(L10n::string(QStringLiteral("settings.target_language")), TextStyle::body,
                                          Shade::primary, true);
        languageRow_ = makeRow(QStringLiteral("character.bubble"), languageTitle, nullptr, languagePicker_, box);
        languageRow_->setObjectName(QStringLiteral("advancedShortcutTargetLanguageRow"));
        rows->addWidget(languageRow_);
        connect(languagePicker_, &QComboBox::activated, this, [this](int index) {
            if (index >= 0) UserDefaults::standard().setString(kTargetLanguageKey, languagePicker_->itemData(index).toString());
        });
    }

    // 3. The shortcut.
    rows->addWidget(makeDivider(box));
    // Made without a parent; makeRow puts it into its row. The refused modifier is that of the
    // trigger at this moment, and setMainTrigger renews it later.
    button_ = new ShortcutButton(shortcut.shortcutName(), refusedModifier(customMainShortcut, mainHotkey));
    button_->setObjectName(QStringLiteral("advancedShortcutButton.") + raw);
    QLabel* keyTitle = makeLabel(L10n::string(QStringLiteral("settings.advanced_shortcuts.key")), TextStyle::body,
                                 Shade::primary, true);
    rows->addWidget(makeRow(QStringLiteral("keyboard"), keyTitle, nullptr, button_, box));

    // Catches choices made elsewhere, and the language stored by the picker above. With this as
    // the context the connection ends with the block, which goes each time the section is switched
    // off while the defaults live on.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == shortcut_.withSettingKey() || key == kTargetLanguageKey) refresh();
    });
    refresh();
}

AdvancedShortcutBlock::~AdvancedShortcutBlock() = default;

// A custom main shortcut takes precedence: mainHotkey is then ignored, whatever key it holds.
std::optional<ModifierFlags> AdvancedShortcutBlock::refusedModifier(bool customMainShortcut, RecordingHotkey mainHotkey) {
    if (customMainShortcut) return std::nullopt;
    return mainHotkey.modifierFlag();
}

// Only the button depends on the main trigger, so the block need not be rebuilt or refreshed.
void AdvancedShortcutBlock::setMainTrigger(bool customMainShortcut, RecordingHotkey mainHotkey) {
    button_->setRefusedModifier(refusedModifier(customMainShortcut, mainHotkey));
}

// The language picker is listed even while its row is hidden. Tab skips hidden widgets, and the
// picker is already in its place when refresh() shows the row again.
QList<QWidget*> AdvancedShortcutBlock::focusOrder() const {
    QList<QWidget*> order{withPicker_};
    if (languagePicker_) order << languagePicker_;
    order << button_;
    return order;
}

bool AdvancedShortcutBlock::withSetting() const { return shortcut_.currentWithSetting(); }

QString AdvancedShortcutBlock::iconName(AdvancedShortcut shortcut) {
    switch (shortcut.value()) {
    case AdvancedShortcut::translation: return QStringLiteral("globe");
    case AdvancedShortcut::correction: return QStringLiteral("checkmark.circle");
    case AdvancedShortcut::review: return QStringLiteral("arrow.right.doc.on.clipboard");
    }
    // Reached only by a value outside the three cases.
    return QStringLiteral("globe");
}

// Takes everything from the stored settings and nothing from the widgets, so it can run at any
// time and any number of times. The blockers keep the selections made here from being announced as
// changes.
void AdvancedShortcutBlock::refresh() {
    const bool with = withSetting();
    {
        const QSignalBlocker blocker(withPicker_);
        withPicker_->setCurrentIndex(with ? 0 : 1);
    }
    hint_->setText(shortcut_.hint(with));
    if (languageRow_) {
        // Hiding the row leaves the stored language alone, so it is selected again when the step
        // comes back.
        languageRow_->setVisible(with);
        const QSignalBlocker blocker(languagePicker_);
        // A stored code that no option stands for selects none.
        languagePicker_->setCurrentIndex(languagePicker_->findData(storedTargetLanguage()));
    }
}

// ---- The section -------------------------------------------------------------------

AdvancedShortcutsSection::AdvancedShortcutsSection(bool customMainShortcut, RecordingHotkey mainHotkey, QWidget* parent)
    : QWidget(parent), customMainShortcut_(customMainShortcut), mainHotkey_(mainHotkey) {
    setObjectName(QStringLiteral("advancedShortcutsSection"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);

    auto* section = new FormSection(QString(), QString(), this);
    auto* row = new QWidget(section->box());
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = makeLabel(L10n::string(QStringLiteral("settings.advanced_shortcuts.toggle")), TextStyle::body,
                              Shade::primary, true, row);
    QLabel* caption = makeLabel(L10n::string(QStringLiteral("settings.advanced_shortcuts.hint")), TextStyle::caption,
                                Shade::secondary, true, row);
    texts->addWidget(title);
    texts->addWidget(caption);
    line->addLayout(texts, 1);
    switch_ = new SwitchButton(QString(), row);
    switch_->setObjectName(QStringLiteral("advancedShortcutsSwitch"));
    switch_->setFocusPolicy(Qt::StrongFocus);
    // The switch is made with an empty text of its own, so a screen reader gets its name from the
    // title beside it.
    switch_->setAccessibleName(title->text());
    title->setBuddy(switch_);
    line->addWidget(switch_, 0, Qt::AlignVCenter);
    section->contentLayout()->addWidget(row);
    outer->addWidget(section);

    // Stays empty until refresh() puts the blocks in, below the switch.
    blocksLayout_ = new QVBoxLayout;
    blocksLayout_->setContentsMargins(0, 0, 0, 0);
    blocksLayout_->setSpacing(12);
    outer->addLayout(blocksLayout_);

    // toggled also fires for a setChecked from code, which is why refresh() blocks the switch's
    // signals while it sets it. Should the change of the key have run refresh() already, the
    // second run finds the blocks matching and returns early.
    connect(switch_, &QAbstractButton::toggled, this, [this](bool on) {
        UserDefaults::standard().setBool(kEnabledKey, on);
        refresh();
    });
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kEnabledKey) refresh();
    });
    refresh();
}

AdvancedShortcutsSection::~AdvancedShortcutsSection() = default;

// The order here is both the order of the blocks on the page and the order in which Tab visits
// them.
QList<AdvancedShortcut> AdvancedShortcutsSection::availableShortcuts() {
    return {AdvancedShortcut::translation, AdvancedShortcut::correction, AdvancedShortcut::review};
}

bool AdvancedShortcutsSection::shortcutsEnabled() const { return UserDefaults::standard().boolForKey(kEnabledKey); }

// Kept even while there are no blocks, because refresh() builds the next ones from these two
// values.
void AdvancedShortcutsSection::setMainTrigger(bool customMainShortcut, RecordingHotkey mainHotkey) {
    customMainShortcut_ = customMainShortcut;
    mainHotkey_ = mainHotkey;
    for (AdvancedShortcutBlock* block : blocks()) block->setMainTrigger(customMainShortcut, mainHotkey);
}

// The list holds guarded pointers, so a block that was deleted in the meantime is left out.
QList<AdvancedShortcutBlock*> AdvancedShortcutsSection::blocks() const {
    QList<AdvancedShortcutBlock*> shown;
    for (const QPointer<AdvancedShortcutBlock>& block : blocks_)
        if (block) shown << block.data();
    return shown;
}

// Null while the section is off, since there are no blocks then.
AdvancedShortcutBlock* AdvancedShortcutsSection::block(AdvancedShortcut shortcut) const {
    for (AdvancedShortcutBlock* block : blocks())
        if (block->shortcut() == shortcut) return block;
    return nullptr;
}

void AdvancedShortcutsSection::refresh() {
    const bool on = shortcutsEnabled();
    {
        const QSignalBlocker blocker(switch_);
        switch_->setChecked(on);
    }
    // Switched on with blocks present, or off with none: nothing to do. Existing blocks are
    // therefore kept, not rebuilt, when refresh() runs again.
    if (on == !blocks().isEmpty()) return;
    if (!on) {
        // Gone at once, so that nothing finds a block of a switched-off section.
        for (AdvancedShortcutBlock* block : blocks()) {
            blocksLayout_->removeWidget(block);
            block->hide();
            block->setParent(nullptr);
            // Deleted from the event loop and not here, so that a signal handler still running in
            // the block can finish. Without a parent the block is no longer deleted by the
            // section, so this call has to do it.
            block->deleteLater();
        }
        // The guarded pointers stay set until the deferred deletion runs. Left in the list, they
        // would make blocks() return the old blocks, and switching on again before then would stop
        // at the early return above and show none.
        blocks_.clear();
        return;
    }
    // Tab goes from the switch through the blocks, then on down the page:
    // blocks made after the page would otherwise come last.
    QWidget* previous = switch_;
    for (AdvancedShortcut shortcut : availableShortcuts()) {
        auto* block = new AdvancedShortcutBlock(shortcut, customMainShortcut_, mainHotkey_, this);
        blocksLayout_->addWidget(block);
        block->show();
        blocks_ << block;
        for (QWidget* control : block->focusOrder()) {
            // Links each control to the one before it: switch, translation's with-picker, language
            // picker, shortcut button, then correction's with-picker and so on. Both widgets must
            // be in the same window, so the block is given its parent and layout first.
            QWidget::setTabOrder(previous, control);
            previous = control;
        }
    }
}
