/*
 * Records a new key combination for one named shortcut and stores it, restores the default or
 * removes the shortcut. Key events come from ShortcutKeyCapture, started at the first show:
 * handle() offers each one to navigate(), which uses some keys to move the focus or press buttons,
 * and otherwise updates the candidate, the held modifiers or the media key hint. refresh() then
 * redraws the whole sheet from that state, with rules_ judging the candidate. Saving, restoring
 * and removing each stop the capture, write to the shared KeyboardShortcuts and accept the dialog,
 * while cancelling only rejects it.
 */
#include "ui/settings/shortcut_capture_sheet.h"

#include "core/l10n.h"
#include "system/hotkeys/hotkey_manager.h"
#include "ui/kit/widgets.h"
#include "ui/kit/sheet_fit.h"
#include "ui/kit/palette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QGuiApplication>

#include <functional>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace settings_ui;

namespace {

// X keysyms of the keys the sheet moves through itself with.
constexpr quint32 kTab = 0xff09;
constexpr quint32 kLeftTab = 0xfe20;  // ISO_Left_Tab: Shift+Tab on most layouts
constexpr quint32 kSpace = 0x20;

// The capture field: a rounded rectangle with a faint fill and a border in
// the colour of the candidate's verdict. It takes the keyboard focus first,
// so the keys the user presses read as going into it.
class CaptureField : public QFrame {
public:
    explicit CaptureField(QWidget* parent = nullptr) : QFrame(parent) {
        setObjectName(QStringLiteral("captureField"));
        setFocusPolicy(Qt::StrongFocus);
        setMinimumHeight(64);
        setMinimumWidth(400);
    }
    // Called after each resize; the sheet sets it to fitFieldText(), so the type follows the
    // field's width.
    std::function<void()> onResize;
    void setBorderColour(const QColor& colour) {
        border_ = colour;
        update();
    }
    const QColor& borderColour() const { return border_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        if (onResize) onResize();
    }
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The outline is drawn half on each side of the path, so an inset of 1 keeps a pen 2 wide
        // inside the widget.
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath path;
        path.addRoundedRect(r, 10, 10);
        QColor fill = shade(this, Shade::secondary);
        fill.setAlphaF(0.08);
        painter.fillPath(path, fill);
        QPen pen(border_, 2);
        // A thicker outline marks the field while it has the focus.
        if (hasFocus()) pen.setWidthF(3);
        painter.setPen(pen);
        painter.drawPath(path);
        QFrame::paintEvent(event);
    }

private:
    QColor border_;
};

}  // namespace

QColor ShortcutCaptureSheet::warningColour() { return kit::warning(); }
QColor ShortcutCaptureSheet::refusalColour() { return kit::danger(); }

ShortcutCaptureSheet::ShortcutCaptureSheet(QString name, std::optional<ModifierFlags> refusedModifier, QWidget* parent)
    : QDialog(parent), name_(std::move(name)), refusedModifier_(refusedModifier) {
    setObjectName(QStringLiteral("ShortcutCaptureSheet"));
    setWindowModality(Qt::WindowModal);
    // The names and their defaults, for a sheet opened before the hotkeys
    // were set up (the onboarding's): declaring again changes nothing stored.
    HotkeyManager::declareShortcuts();
    capture_ = new ShortcutKeyCapture(this);
    build();
    setWindowTitle(ShortcutRules::displayName(name_));
    // The first show reads current_ and rules_ and refreshes again, so this only gives the sheet
    // its contents for measuring before then.
    refresh();
}

// Covers a sheet deleted without passing through done(), as when ShortcutButton's destructor calls
// deleteLater() on it.
ShortcutCaptureSheet::~ShortcutCaptureSheet() { stopCapture(); }

// Creates the widgets once and connects them. Texts and states that depend on the shortcut, such
// as the Restore label, are left to refresh().
void ShortcutCaptureSheet::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(12);
    // The column is 440 wide (the field sets it, so that the layout still
    // widens the sheet for a larger font rather than cutting text).

    // 1. The title block.
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(4);
    title_ = makeLabel(ShortcutRules::displayName(name_), TextStyle::headline, Shade::primary, true);
    title_->setObjectName(QStringLiteral("sheetTitle"));
    titleBlock->addWidget(title_);
    auto* prompt = makeLabel(L10n::string(QStringLiteral("shortcut.sheet.prompt")), TextStyle::body, Shade::secondary, true);
    prompt->setObjectName(QStringLiteral("sheetPrompt"));
    titleBlock->addWidget(prompt);
    root->addLayout(titleBlock);

    // 2. The capture field.
    auto* field = new CaptureField;
    field_ = field;
    auto* fieldLayout = new QHBoxLayout(field);
    fieldLayout->setContentsMargins(12, 10, 12, 10);
    fieldText_ = new QLabel;
    fieldText_->setObjectName(QStringLiteral("captureText"));
    fieldText_->setAlignment(Qt::AlignCenter);
    fieldText_->setTextFormat(Qt::PlainText);
    // One line, in a type that shrinks to the field's width for a long chord.
    fieldText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fieldLayout->addWidget(fieldText_, 1);
    // The text's room changes with the layout, so a size chosen in refresh() has to be chosen
    // again on each resize.
    field->onResize = [this] { fitFieldText(); };
    root->addWidget(field);

    // 3. The current shortcut.
    currentLabel_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true);
    currentLabel_->setObjectName(QStringLiteral("currentShortcut"));
    root->addWidget(currentLabel_);

    // 4. The message area, of a steady height so that the sheet does not jump.
    auto* message = new QWidget;
    message->setObjectName(QStringLiteral("messageArea"));
    message->setMinimumHeight(36);
    auto* messageRow = new QHBoxLayout(message);
    messageRow->setContentsMargins(0, 0, 0, 0);
    messageRow->setSpacing(6);
    messageSymbol_ = new QLabel;
    messageSymbol_->setObjectName(QStringLiteral("messageSymbol"));
    messageSymbol_->setFixedSize(16, 16);
    messageRow->addWidget(messageSymbol_, 0, Qt::AlignTop);
    messageText_ = makeLabel(QString(), TextStyle::caption, Shade::primary, true);
    messageText_->setObjectName(QStringLiteral("message"));
    messageText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageRow->addWidget(messageText_, 1, Qt::AlignTop);
    root->addWidget(message);

    // 5. The buttons: one row; Remove and Restore go on a row of their own
    // above the others when the row would be wider than the screen.
    auto* buttonRows = new QVBoxLayout;
    buttonRows->setSpacing(8);
    // This row starts with only its stretch and stays empty until arrangeButtons() moves Remove
    // and Restore into it.
    leadingRow_ = new QHBoxLayout;
    leadingRow_->setSpacing(8);
    leadingRow_->addStretch(1);
    buttonRows->addLayout(leadingRow_);
    auto* buttons = new QHBoxLayout;
    buttonRow_ = buttons;
    buttons->setSpacing(8);
    remove_ = new QPushButton(L10n::string(QStringLiteral("shortcut.sheet.remove")));
    remove_->setObjectName(QStringLiteral("removeButton"));
    // Push buttons in a dialog are auto-default and would take over Return when focused; turning
    // that off here and on the next two leaves Save as the default.
    remove_->setAutoDefault(false);
    setTextColour(remove_, refusalColour());
    buttons->addWidget(remove_);
    restore_ = new QPushButton;
    restore_->setObjectName(QStringLiteral("restoreButton"));
    restore_->setAutoDefault(false);
    buttons->addWidget(restore_);
    buttons->addStretch(1);
    cancel_ = new QPushButton(L10n::string(QStringLiteral("shortcut.sheet.cancel")));
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    save_ = new QPushButton(L10n::string(QStringLiteral("shortcut.sheet.save")));
    save_->setObjectName(QStringLiteral("saveButton"));
    save_->setDefault(true);
    buttons->addWidget(save_);
    buttonRows->addLayout(buttons);
    root->addLayout(buttonRows);

    connect(remove_, &QPushButton::clicked, this, [this] { removeShortcut(); });
    connect(restore_, &QPushButton::clicked, this, [this] { restoreDefault(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });

    // navigate() walks this chain for Tab and Shift+Tab. Qt passes over Remove and Restore while
    // they are hidden.
    setTabOrder(field_, remove_);
    setTabOrder(remove_, restore_);
    setTabOrder(restore_, cancel_);
    setTabOrder(cancel_, save_);
    field_->setFocus();
}

// None means either no candidate or one without objections, so callers that need to tell these
// apart test candidate_ themselves.
std::optional<ShortcutRules::Issue> ShortcutCaptureSheet::candidateIssue() const {
    if (!candidate_) return std::nullopt;
    return rules_.issue(*candidate_);
}

// A combination the system uses is only a warning and may still be saved; every other kind of
// issue blocks saving. Without a candidate there is nothing to save.
bool ShortcutCaptureSheet::canSave() const {
    if (!candidate_) return false;
    const std::optional<ShortcutRules::Issue> issue = rules_.issue(*candidate_);
    return !issue || issue->kind() == ShortcutRules::Issue::Kind::usedBySystem;
}

// The default to offer on the Restore button; none when the name has no default, when the current
// shortcut already equals it, or when the rules refuse it. As in canSave(), use by the system does
// not count as a refusal. After a removal current_ is empty, so the default can be offered again.
std::optional<KeyCombination> ShortcutCaptureSheet::restorableDefault() const {
    const std::optional<KeyCombination> fallback = KeyboardShortcuts::shared().defaultShortcut(name_);
    if (!fallback) return std::nullopt;
    if (current_ && *current_ == *fallback) return std::nullopt;
    const std::optional<ShortcutRules::Issue> issue = rules_.issue(*fallback);
    if (issue && issue->kind() != ShortcutRules::Issue::Kind::usedBySystem) return std::nullopt;
    return fallback;
}

// Held modifiers win over the candidate unless they are exactly the candidate's own. With Super+H
// as the candidate, holding Super keeps showing Super+H, while holding Super and Shift shows those
// two followed by "+…"; letting go brings Super+H back. None means that the field shows the
// waiting text.
std::optional<QString> ShortcutCaptureSheet::displayText() const {
    if (heldModifiers_ != 0 && (!candidate_ || candidate_->modifiers != heldModifiers_))
        return ShortcutRules::modifierSymbols(heldModifiers_) + QStringLiteral("+\u2026");
    if (!candidate_) return std::nullopt;
    return candidate_->description();
}

// The highlight colour stands both for a candidate without issues and for no candidate yet.
QColor ShortcutCaptureSheet::borderColor() const {
    const std::optional<ShortcutRules::Issue> issue = candidateIssue();
    if (!issue) return palette().color(QPalette::Highlight);
    if (issue->kind() == ShortcutRules::Issue::Kind::usedBySystem) return warningColour();
    return refusalColour();
}

// Picks the type size for the text already in the field, so it must run after setText(). With a 10
// point base the waiting text starts at 11.5 and a chord at 19.5. Each step takes 8% off while the
// text is too wide and the size is above 10.5: 19.5, 17.9, 16.5 and so on to 10.9, after which one
// last step can land at about 10.0.
void ShortcutCaptureSheet::fitFieldText() {
    const QFont base = QApplication::font();
    // pointSizeF() is -1 for a font set in pixels, so 10 stands in for it.
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    const bool waiting = !displayText().has_value();
    QFont f = base;
    f.setPointSizeF(size * (waiting ? 1.15 : 1.95));
    if (!waiting) f.setWeight(QFont::Medium);
    const int room = fieldText_->contentsRect().width();
    // Down to a little above the body size, a step at a time.
    while (room > 0 && f.pointSizeF() > size * 1.05 &&
           QFontMetrics(f).horizontalAdvance(fieldText_->text()) > room)
        f.setPointSizeF(f.pointSizeF() * 0.92);
    if (fieldText_->font() != f) fieldText_->setFont(f);
}

// Puts Remove and Restore beside the other buttons or on the row above them, by the width all
// shown buttons need. Four buttons of 100 come to 40 for the margins, 400, 24 for the gaps and 40
// spare, 504 in all: one row on a screen 1024 wide (976 available), two rows on one 540 wide (492
// available).
void ShortcutCaptureSheet::arrangeButtons() {
    // The width of everything in one row.
    int row = layout()->contentsMargins().left() + layout()->contentsMargins().right();
    int shown = 0;
    for (QPushButton* button : {remove_, restore_, cancel_, save_}) {
        // isHidden() rather than isVisible(): before the sheet is on screen no button is visible,
        // but only those turned off by refresh() are hidden.
        if (button->isHidden()) continue;
        row += button->sizeHint().width();
        ++shown;
    }
    row += 8 * std::max(0, shown - 1) + 40;  // spacing, and room for the flexible space
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    // Without a screen the limit equals the row itself, which keeps everything in one row.
    const int available = where ? where->availableGeometry().width() - 48 : row;
    const bool twoRows = row > available;
    QHBoxLayout* target = twoRows ? leadingRow_ : buttonRow_;
    // The two buttons always move together, so finding Remove in the right row settles it for
    // both.
    if (target->indexOf(remove_) >= 0) return;
    QHBoxLayout* other = twoRows ? buttonRow_ : leadingRow_;
    other->removeWidget(remove_);
    other->removeWidget(restore_);
    // Places 0 and 1 lie before the stretch in either row, so the two buttons stay at the leading
    // edge.
    target->insertWidget(0, remove_);
    target->insertWidget(1, restore_);
}

// Redraws the sheet from candidate_, heldModifiers_, showsFnHint_ and current_, and must run after
// a change to any of them. The order matters: the text is set before it is fitted, and the buttons
// get their visibility and labels before arrangeButtons() measures them. Growing the window comes
// last, when the contents are final.
void ShortcutCaptureSheet::refresh() {
    if (const std::optional<QString> text = displayText()) {
        setTextColour(fieldText_, shade(this, Shade::primary));
        fieldText_->setText(*text);
    } else {
        setTextColour(fieldText_, shade(this, Shade::secondary));
        fieldText_->setText(L10n::string(QStringLiteral("shortcut.sheet.waiting")));
    }
    fitFieldText();
    // The cast holds because build() stores nothing but a CaptureField in field_.
    static_cast<CaptureField*>(field_)->setBorderColour(borderColor());
    field_->setAccessibleName(ShortcutRules::displayName(name_));
    field_->setAccessibleDescription(fieldText_->text());

    currentLabel_->setText(current_ ? L10n::string(QStringLiteral("shortcut.sheet.current"), {current_->description()})
                                    : L10n::string(QStringLiteral("shortcut.sheet.current_none")));

    const std::optional<ShortcutRules::Issue> issue = candidateIssue();
    // An issue with the candidate takes precedence over the media key hint, which shows only when
    // there is none.
    if (issue) {
        const bool warning = issue->kind() == ShortcutRules::Issue::Kind::usedBySystem;
        const QColor colour = warning ? warningColour() : refusalColour();
        const QString symbol =
            warning ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("xmark.circle.fill");
        messageSymbol_->setPixmap(symbolIcon(symbol, colour, 16).pixmap(16, 16));
        messageSymbol_->setProperty("symbol", symbol);
        messageSymbol_->setVisible(true);
        messageText_->setText(issue->message());
        setTextColour(messageText_, shade(this, Shade::primary));
    } else if (showsFnHint_) {
        const QString symbol = QStringLiteral("info.circle");
        messageSymbol_->setPixmap(symbolIcon(symbol, shade(this, Shade::secondary), 16).pixmap(16, 16));
        messageSymbol_->setProperty("symbol", symbol);
        messageSymbol_->setVisible(true);
        messageText_->setText(L10n::string(QStringLiteral("shortcut.issue.media_key")));
        setTextColour(messageText_, shade(this, Shade::secondary));
    } else {
        messageSymbol_->clear();
        messageSymbol_->setProperty("symbol", QString());
        messageSymbol_->setVisible(false);
        messageText_->clear();
    }

    remove_->setVisible(current_.has_value());
    const std::optional<KeyCombination> fallback = restorableDefault();
    restore_->setVisible(fallback.has_value());
    if (fallback) restore_->setText(L10n::string(QStringLiteral("shortcut.sheet.restore"), {fallback->description()}));
    save_->setEnabled(canSave());
    arrangeButtons();
    if (isVisible()) growToContent(this);
}

// Sets up the capture once per sheet: started_ keeps later shows from starting it again, and
// spontaneous ones, such as a return from being minimised, are skipped. It waits for the show
// because windowHandle() is null until the native window exists.
void ShortcutCaptureSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (started_ || event->spontaneous()) return;
    started_ = true;
    // Both are read before refresh(), which needs the stored shortcut for its label and for
    // Remove, and the rules for the verdict and the default.
    current_ = KeyboardShortcuts::shared().shortcut(name_);
    rules_ = ShortcutRules(name_, refusedModifier_);
    capture_->setGrabWindow(windowHandle());
    capture_->start([this](const ShortcutKeyCapture::Event& e) { handle(e); });
    field_->setFocus();
    refresh();
}

// accept() and reject() both end in done(), so saving, cancelling and closing the window all pass
// through here.
void ShortcutCaptureSheet::done(int result) {
    // However the sheet goes, the global shortcuts come back first.
    stopCapture();
    QDialog::done(result);
}

// Runs more than once for the same sheet: save() calls it, then done() through accept(), then the
// destructor. stop() therefore has to bear repeated calls.
void ShortcutCaptureSheet::stopCapture() {
    if (capture_) capture_->stop();
}

// Acts on keys meant for the sheet itself and returns true when the event is used up, so that
// handle() does not record it. Other events, cancel among them, return false.
bool ShortcutCaptureSheet::navigate(const ShortcutKeyCapture::Event& event) {
    QWidget* focused = focusWidget();
    auto* button = qobject_cast<QAbstractButton*>(focused);
    const bool onOtherButton = button && button != save_;
    // Confirming on Remove, Restore or Cancel presses that button. With the focus on Save or on
    // the field the event goes on to handle(), which saves.
    if (event.kind == ShortcutKeyCapture::Event::confirm && onOtherButton) {
        button->click();
        return true;
    }
    if (event.kind != ShortcutKeyCapture::Event::shortcut) return false;
    const KeyCombination& key = event.combination;
    const bool plain = key.modifiers == 0;
    const bool shiftOnly = key.modifiers == ModifierFlag::shift;
    // Tab and Shift+Tab alone could never be saved (they lack a modifier):
    // they move the focus through the sheet instead.
    if ((key.keySym == kTab && (plain || shiftOnly)) || (key.keySym == kLeftTab && (plain || shiftOnly))) {
        // Only Tab without modifiers goes forward; Shift+Tab and ISO_Left_Tab, with or without
        // Shift reported, go back.
        focusNextPrevChild(key.keySym == kTab && plain);
        return true;
    }
    // Space presses a focused button, Save included. In the capture field it falls through and
    // becomes the candidate like any other key.
    if (key.keySym == kSpace && plain && button) {
        button->click();
        return true;
    }
    return false;
}

// Modifiers, shortcuts and media keys change the state and fall out of the switch to refresh().
// Confirm and cancel return instead, since they may have closed the sheet.
void ShortcutCaptureSheet::handle(const ShortcutKeyCapture::Event& event) {
    if (navigate(event)) return;
    switch (event.kind) {
    case ShortcutKeyCapture::Event::modifiers: heldModifiers_ = event.modifierFlags; break;
    case ShortcutKeyCapture::Event::shortcut:
        candidate_ = event.combination;
        showsFnHint_ = false;
        break;
    // The candidate is kept, and the hint stays until the next combination is captured.
    case ShortcutKeyCapture::Event::mediaKey: showsFnHint_ = true; break;
    case ShortcutKeyCapture::Event::confirm:
        // Without a candidate that can be saved, confirming does nothing and the sheet stays open.
        if (candidate_ && canSave()) save();
        return;
    case ShortcutKeyCapture::Event::cancel: cancel(); return;
    }
    refresh();
}

// Checks again for itself, whichever way it was called. The capture stops before the write, so the
// global shortcuts are back by the time the new combination is stored.
void ShortcutCaptureSheet::save() {
    if (!candidate_ || !canSave()) return;
    const KeyCombination chosen = *candidate_;
    stopCapture();
    KeyboardShortcuts::shared().setShortcut(name_, chosen);
    accept();
}

void ShortcutCaptureSheet::restoreDefault() {
    // Worked out again at the press rather than taken from the button's label, so the rules are
    // applied to what is actually stored.
    const std::optional<KeyCombination> fallback = restorableDefault();
    if (!fallback) return;
    stopCapture();
    KeyboardShortcuts::shared().setShortcut(name_, *fallback);
    accept();
}

// Stores an empty value, which leaves the name without a combination; going back to the default is
// restoreDefault()'s part.
void ShortcutCaptureSheet::removeShortcut() {
    if (!current_) return;
    stopCapture();
    KeyboardShortcuts::shared().setShortcut(name_, std::nullopt);
    accept();
}

// Stores nothing; done() stops the capture on the way out.
void ShortcutCaptureSheet::cancel() { reject(); }
