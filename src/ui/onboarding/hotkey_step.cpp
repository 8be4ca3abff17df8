#include "ui/onboarding/hotkey_step.h"
#include "platform/settings_keys.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "system/hotkeys/recording_hotkey.h"
#include "ui/onboarding/onboarding_step_widgets.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/widgets.h"
#include "ui/settings/shortcut_button.h"
#include "ui/kit/palette.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;
using namespace onboarding_ui;

namespace {

const QString kRecordingHotkey = SettingsKeys::recordingHotkey;
const QString kUseCustomShortcut = SettingsKeys::useCustomShortcut;
const QString kRecordingModeHold = SettingsKeys::recordingModeHold;
const QString kDefaultHotkey = QStringLiteral("rightCommand");


UserDefaults& defaults() { return UserDefaults::standard(); }

QLabel* semibold(const QString& text, QWidget* parent) {
    QLabel* label = makeLabel(text, TextStyle::body, Shade::primary, true, parent);
    QFont f = label->font();
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    return label;
}

// A checkable button of a segmented choice: Return and Space choose it.
QPushButton* makeSegment(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCheckable(true);
    button->setAutoDefault(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    button->setProperty("segment", true);
    return button;
}

}  // namespace

HotkeyStep::HotkeyStep(AppViewModel* viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
    build();
    connect(&defaults(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kRecordingHotkey || key == kUseCustomShortcut || key == kRecordingModeHold) refresh();
    });
    connect(&KeyboardShortcuts::shared(), &KeyboardShortcuts::desktopKeysChanged, this, &HotkeyStep::refresh);
    refresh();
}

HotkeyStep::~HotkeyStep() = default;

void HotkeyStep::build() {
    QVBoxLayout* column = makePageColumn(this, QStringLiteral("HotkeyStep"));
    buildHeading(column);
    buildNoKeysNote(column);
    column->addWidget(buildOptionsCard());
    buildMoreShortcutsNote(column);
    column->addStretch(1);
}

void HotkeyStep::buildHeading(QVBoxLayout* column) {
    QLabel* symbol = makeSymbolLabel(QStringLiteral("keyboard"), kit::accent(this), 48, this);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(makeTitle(L10n::string("How will you trigger Murmela?"), this));
    subtitle_ = makeText(L10n::string("Pick a key combo to start and stop recording. You can change it anytime in Settings."), true, this);
    column->addWidget(subtitle_);
}

void HotkeyStep::buildNoKeysNote(QVBoxLayout* column) {
    // Where the desktop gives no keys: how to dictate there instead.
    auto* noKeys = new RoundedBox(8.0, this);
    noKeys_ = noKeys;
    noKeys->setObjectName(QStringLiteral("hotkeyNoDesktopKeys"));
    noKeys->setFill(tint(kit::warning(this), 0.10));
    auto* noKeysLine = new QHBoxLayout(noKeys);
    noKeysLine->setContentsMargins(12, 8, 12, 8);
    auto* noKeysText = new SymbolLabel(QStringLiteral("keyboard"), L10n::string("session.no_keys.how"),
                                       shade(this, Shade::primary), noKeys_);
    noKeysText->textLabel()->setObjectName(QStringLiteral("hotkeyNoDesktopKeysText"));
    noKeysText->textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    noKeysLine->addWidget(noKeysText);
    column->addWidget(noKeys_);
}

QWidget* HotkeyStep::buildOptionsCard() {
    auto* card = new RoundedBox(10.0, this);
    card->setObjectName(QStringLiteral("hotkeyOptions"));
    card->setFill(tint(shade(this, Shade::secondary), 0.08));
    // The chosen segment in the accent colour, the others plain; a ring
    // shows the keyboard focus.
    const QColor accentColour = kit::accent(this);
    card->setStyleSheet(QStringLiteral(
        "QPushButton[segment=\"true\"] { padding: 5px 12px; border: 1px solid %1; border-radius: 5px; background: %2; color: %3; }"
        "QPushButton[segment=\"true\"]:checked { background: %4; color: white; border-color: %4; }"
        "QPushButton[segment=\"true\"]:focus { border: 2px solid %5; }")
        .arg(palette().color(QPalette::Mid).name(), palette().color(QPalette::Button).name(),
             palette().color(QPalette::ButtonText).name(), accentColour.name(), accentColour.darker(140).name()));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 12, 14, 12);
    rows->setSpacing(10);

    // The width inside the card, where its rows decide what fits side by side.
    const int room = columnRoom(this) - 28;
    rows->addLayout(buildModeRow(card, room));
    keysDivider_ = makeDivider(card);
    rows->addWidget(keysDivider_);
    rows->addWidget(buildCustomSwitchRow(card));
    rows->addWidget(buildShortcutRow(card));
    rows->addWidget(buildModifierRow(card, room));
    return card;
}

QHBoxLayout* HotkeyStep::buildModeRow(QWidget* card, int room) {
    // The recording mode: its texts on the leading side, the two segments
    // on the trailing side.
    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(12);
    auto* modeTexts = new QVBoxLayout;
    modeTexts->setSpacing(2);
    QLabel* modeTitle = semibold(L10n::string("Recording mode"), card);
    modeTexts->addWidget(modeTitle);
    QLabel* modeCaption = makeLabel(L10n::string("Hold = press while you speak. Toggle = press once to start, again to stop."),
                                    TextStyle::caption, Shade::secondary, true, card);
    modeTexts->addWidget(modeCaption);
    modeRow->addLayout(modeTexts, 1);
    hold_ = makeSegment(L10n::string("Hold"), QStringLiteral("hotkeyModeHold"), card);
    toggle_ = makeSegment(L10n::string("Toggle"), QStringLiteral("hotkeyModeToggle"), card);
    hold_->setAccessibleName(modeTitle->text() + QStringLiteral(": ") + hold_->text());
    toggle_->setAccessibleName(modeTitle->text() + QStringLiteral(": ") + toggle_->text());
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    segments->addWidget(hold_);
    segments->addWidget(toggle_);
    // The segments beside the texts where they leave the texts room (their
    // longest word, and a third of the card at least), else below them.
    const int textsRoom = std::max({room / 3, modeTitle->minimumSizeHint().width(), modeCaption->minimumSizeHint().width()});
    if (fitSideBySide({hold_, toggle_}, 0, room - textsRoom - modeRow->spacing())) {
        modeRow->addLayout(segments, 0);
        modeRow->setAlignment(segments, Qt::AlignVCenter);
    } else {
        segments->addStretch(1);
        modeTexts->addSpacing(4);
        modeTexts->addLayout(segments);
    }
    // One of each choice is checked, the stored one: every button stays in
    // the Tab order (a button group would keep only the checked one there),
    // and a click on the checked one leaves it checked.
    connect(hold_, &QAbstractButton::clicked, this, [this] {
        defaults().setBool(kRecordingModeHold, true);
        refresh();
    });
    connect(toggle_, &QAbstractButton::clicked, this, [this] {
        defaults().setBool(kRecordingModeHold, false);
        refresh();
    });
    return modeRow;
}

QWidget* HotkeyStep::buildCustomSwitchRow(QWidget* card) {
    // The switch between one modifier key and a combination of the user's own.
    customRow_ = new QWidget(card);
    auto* customRow = new QHBoxLayout(customRow_);
    customRow->setContentsMargins(0, 0, 0, 0);
    customRow->setSpacing(12);
    auto* customTexts = new QVBoxLayout;
    customTexts->setSpacing(2);
    QLabel* customTitle = semibold(L10n::string("Use a custom keyboard shortcut"), card);
    customTexts->addWidget(customTitle);
    customTexts->addWidget(
        makeLabel(L10n::string("Off = a single modifier key like ⌘ or fn. On = a multi-key combo of your choice."),
                  TextStyle::caption, Shade::secondary, true, card));
    customRow->addLayout(customTexts, 1);
    custom_ = new SwitchButton(QString(), card);
    custom_->setObjectName(QStringLiteral("hotkeyUseCustomShortcut"));
    custom_->setAccessibleName(customTitle->text());
    custom_->setFocusPolicy(Qt::StrongFocus);
    customRow->addWidget(custom_, 0, Qt::AlignVCenter);
    connect(custom_, &QAbstractButton::clicked, this, [this](bool on) {
        defaults().setBool(kUseCustomShortcut, on);
        refresh();
    });
    return customRow_;
}

QWidget* HotkeyStep::buildShortcutRow(QWidget* card) {
    // The combination, shown while the switch is on.
    shortcutRow_ = new QWidget(card);
    shortcutRow_->setObjectName(QStringLiteral("hotkeyShortcutRow"));
    auto* shortcutLine = new QHBoxLayout(shortcutRow_);
    shortcutLine->setContentsMargins(0, 0, 0, 0);
    shortcutLine->setSpacing(12);
    QLabel* shortcutTitle = semibold(L10n::string("Shortcut"), shortcutRow_);
    shortcutLine->addWidget(shortcutTitle, 1);
    shortcut_ = new ShortcutButton(QStringLiteral("toggleRecording"), std::nullopt, shortcutRow_);
    shortcut_->setObjectName(QStringLiteral("hotkeyCustomShortcut"));
    shortcut_->setAccessibleName(shortcutTitle->text());
    shortcutLine->addWidget(shortcut_, 0, Qt::AlignVCenter);
    return shortcutRow_;
}

QWidget* HotkeyStep::buildModifierRow(QWidget* card, int room) {
    // One modifier key, shown while the switch is off: the four keys X11
    // sees, two by two.
    modifierRow_ = new QWidget(card);
    modifierRow_->setObjectName(QStringLiteral("hotkeyModifierRow"));
    auto* modifierRows = new QVBoxLayout(modifierRow_);
    modifierRows->setContentsMargins(0, 0, 0, 0);
    modifierRows->setSpacing(6);
    QLabel* modifierTitle = semibold(L10n::string("Modifier key"), modifierRow_);
    modifierRows->addWidget(modifierTitle);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    QList<QWidget*> choiceButtons;
    for (RecordingHotkey::Value value : RecordingHotkey::allCases()) {
        if (value == RecordingHotkey::fn) continue;  // X11 never sees it
        const RecordingHotkey hotkey(value);
        // The key's name alone: its short symbol beside it said the same twice.
        QPushButton* choice = makeSegment(hotkey.localizedName(),
                                          QStringLiteral("hotkeyChoice.") + hotkey.rawValue(), modifierRow_);
        choice->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        choice->setAccessibleName(modifierTitle->text() + QStringLiteral(": ") + hotkey.localizedName());
        const QString raw = hotkey.rawValue();
        connect(choice, &QAbstractButton::clicked, this, [this, raw] {
            defaults().setString(kRecordingHotkey, raw);
            refresh();
        });
        choices_.insert(raw, choice);
        choiceButtons << choice;
    }
    // Two by two where two fit side by side, else one below the other.
    bool twoColumns = true;
    for (int i = 0; i + 1 < choiceButtons.size(); i += 2)
        twoColumns = twoColumns && fitSideBySide({choiceButtons[i], choiceButtons[i + 1]}, grid->horizontalSpacing(), room);
    const int columns = twoColumns ? 2 : 1;
    for (int i = 0; i < choiceButtons.size(); ++i) grid->addWidget(choiceButtons[i], i / columns, i % columns);
    modifierRows->addLayout(grid);
    QLabel* defaultCaption = makeLabel(
        L10n::string("Default: right ⌘. Pick whichever feels natural, fn and Right Option are also good choices."),
        TextStyle::caption, Shade::secondary, true, modifierRow_);
    modifierRows->addWidget(defaultCaption);
    QLabel* fnCaption = makeLabel(L10n::string("onboarding.hotkey.fn_unavailable"), TextStyle::caption, Shade::secondary, true,
                                  modifierRow_);
    fnCaption->setObjectName(QStringLiteral("hotkeyFnCaption"));
    modifierRows->addWidget(fnCaption);
    return modifierRow_;
}

void HotkeyStep::buildMoreShortcutsNote(QVBoxLayout* column) {
    // Where the other shortcuts are.
    auto* info = new RoundedBox(8.0, this);
    moreShortcuts_ = info;
    info->setObjectName(QStringLiteral("hotkeyMoreShortcuts"));
    info->setFill(tint(shade(this, Shade::secondary), 0.06));
    auto* infoLine = new QHBoxLayout(info);
    infoLine->setContentsMargins(12, 8, 12, 8);
    auto* infoText = new SymbolLabel(QStringLiteral("info.circle"),
                                     L10n::string("More shortcuts (history, quick settings) are available in Settings."),
                                     shade(this, Shade::secondary), info);
    setTextColour(infoText->textLabel(), shade(this, Shade::secondary));
    infoLine->addWidget(infoText);
    column->addWidget(info);
}

void HotkeyStep::refresh() {
    const bool hold = storedBool(kRecordingModeHold, true);
    hold_->setChecked(hold);
    toggle_->setChecked(!hold);
    const bool custom = storedBool(kUseCustomShortcut, false);
    custom_->setChecked(custom);
    // A desktop that gives no keys: no key is offered, the way to dictate
    // there is said instead (hold or toggle still decide what the commands do).
    const bool noKeys = KeyboardShortcuts::shared().desktopGivesNoKeys();
    subtitle_->setVisible(!noKeys);
    noKeys_->setVisible(noKeys);
    keysDivider_->setVisible(!noKeys);
    customRow_->setVisible(!noKeys);
    moreShortcuts_->setVisible(!noKeys);
    shortcutRow_->setVisible(!noKeys && custom);
    modifierRow_->setVisible(!noKeys && !custom);
    // A stored key that is none of the four (fn, or a value of no key)
    // checks none of them.
    const QString stored = storedString(kRecordingHotkey, kDefaultHotkey);
    for (auto it = choices_.cbegin(); it != choices_.cend(); ++it) it.value()->setChecked(it.key() == stored);
}
