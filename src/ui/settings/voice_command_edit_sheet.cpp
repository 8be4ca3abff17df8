/*
 * A dialog that turns a category, a comma-separated line of phrases and a replacement text into
 * one voice command. Every edit of the fields ends in refresh(), which picks the replacement page,
 * enables or disables Save and shows or hides the phrase problem, so the controls follow the
 * fields and the current category. The constructor creates the controls first and only then fills
 * them, because filling already runs refresh(). On Save the command is built anew from the fields
 * and passed to the callback before the dialog closes; the command given for editing is only read.
 */
#include "ui/settings/voice_command_edit_sheet.h"

#include "core/l10n.h"
#include "ui/kit/widgets.h"
#include "ui/kit/sheet_fit.h"
#include "ui/kit/palette.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

using namespace settings_ui;

namespace VoiceCommandDisplay {

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// a category is added. The empty string after it answers a value outside the enum.
QString categorySymbol(VoiceCommandCategory category) {
    switch (category) {
    case VoiceCommandCategory::paragraphBreak: return QStringLiteral("paragraphsign");
    case VoiceCommandCategory::lineBreak: return QStringLiteral("return");
    case VoiceCommandCategory::emoji: return QStringLiteral("face.smiling");
    case VoiceCommandCategory::punctuation: return QStringLiteral("textformat.superscript");
    case VoiceCommandCategory::word: return QStringLiteral("textformat.abc");
    }
    return QString();
}

// Only a replacement that is exactly one or two line feeds gets a symbol. A longer text such as
// "a\n" comes back unchanged, line feed included, so a caller that needs one line must deal with
// that itself.
QString replacementDisplay(const QString& replacement) {
    if (replacement == QLatin1String("\n\n")) return QString(QChar(0x00B6));
    if (replacement == QLatin1String("\n")) return QString(QChar(0x21B5));
    return replacement;
}

// QString::trimmed() would also strip line feeds, which can be meaningful in a replacement. Here a
// blank is a tab or a character of Unicode's space category, which includes the no-break space.
// For "\t go \n" the start moves past the tab and the space while the end stops at the line feed
// at once, giving "go \n". A text of blanks alone moves the start up to the end and gives an empty
// string.
QString trimmedBlanks(const QString& text) {
    const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0, end = text.size();
    while (begin < end && blank(text.at(begin))) ++begin;
    while (end > begin && blank(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

}  // namespace VoiceCommandDisplay

using VoiceCommandDisplay::trimmedBlanks;

// The order matters: build() creates the controls that the later calls write to, setCategory()
// brings the picker from its first entry to the initial category, and populate() then overwrites
// that when a command is edited.
EditVoiceCommandSheet::EditVoiceCommandSheet(Mode mode, OnSave onSave, QWidget* parent)
    : QDialog(parent), mode_(std::move(mode)), onSave_(std::move(onSave)) {
    setObjectName(QStringLiteral("EditVoiceCommandSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(L10n::string(mode_.kind == Mode::Kind::add ? QStringLiteral("voice_commands.add_title")
                                                              : QStringLiteral("voice_commands.edit_title")));
    build();
    // The picker shows the category the sheet starts with (a word).
    setCategory(category_);
    populate();
    refresh();
}

void EditVoiceCommandSheet::build() {
    auto* root = new QVBoxLayout(this);
    // The two side margins of 20 and the section's minimum of 320 below add up to the 360 of the
    // sheet.
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(14);
    auto* section = new FormSection(QString(), QString());
    // 360 wide: set on the content, so that the layout still widens the
    // sheet for a larger font rather than cutting its text.
    section->setMinimumWidth(320);
    auto* form = new QFormLayout;
    form->setContentsMargins(12, 10, 12, 10);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(10);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    picker_ = new QComboBox;
    picker_->setObjectName(QStringLiteral("categoryPicker"));
    // Each entry carries its category as an integer in the item data. setCategory() searches for
    // that number and the picker's handler converts it back, so the order of the entries and their
    // translated names can change freely.
    for (VoiceCommandCategory category : VoiceCommandCategories::allCases())
        picker_->addItem(symbolIcon(VoiceCommandDisplay::categorySymbol(category), shade(this, Shade::primary), 16),
                         VoiceCommandCategories::displayName(category), int(category));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* categoryLabel = new QLabel(L10n::string(QStringLiteral("voice_commands.category")));
    categoryLabel->setBuddy(picker_);
    form->addRow(categoryLabel, picker_);

    phraseField_ = new QLineEdit;
    phraseField_->setObjectName(QStringLiteral("phraseField"));
    phraseField_->setPlaceholderText(L10n::string(QStringLiteral("voice_commands.phrase.placeholder")));
    // Room for a few phrases at any font size.
    phraseField_->setMinimumWidth(phraseField_->fontMetrics().averageCharWidth() * 26);
    auto* phraseLabel = new QLabel(L10n::string(QStringLiteral("voice_commands.phrase")));
    phraseLabel->setBuddy(phraseField_);
    form->addRow(phraseLabel, phraseField_);
    phraseProblem_ = makeLabel(L10n::string(QStringLiteral("voice_commands.phrase.no_phrase")), TextStyle::caption,
                               Shade::primary, true);
    phraseProblem_->setObjectName(QStringLiteral("phraseProblem"));
    setTextColour(phraseProblem_, kit::warning(this));
    phraseProblem_->hide();
    // The empty label puts the message in the field column, right under the phrases it is about.
    form->addRow(QString(), phraseProblem_);

    // Both pages stay in the stack and refresh() chooses between them, so a replacement typed
    // earlier is still there after the user passes through a break category and returns.
    replacementStack_ = new QStackedWidget;
    replacementField_ = new QLineEdit;
    replacementField_->setObjectName(QStringLiteral("replacementField"));
    fixedReplacement_ = makeLabel(QString(), TextStyle::body, Shade::secondary);
    fixedReplacement_->setObjectName(QStringLiteral("fixedReplacement"));
    replacementStack_->addWidget(replacementField_);
    replacementStack_->addWidget(fixedReplacement_);
    auto* replacementLabel = new QLabel(L10n::string(QStringLiteral("voice_commands.replacement")));
    replacementLabel->setBuddy(replacementField_);
    form->addRow(replacementLabel, replacementStack_);
    section->contentLayout()->addLayout(form);
    root->addWidget(section);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(L10n::string(QStringLiteral("voice_commands.cancel")));
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Return would then press
    // Cancel while it has the focus. With this off, Save stays the only default button.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    save_ = new QPushButton(L10n::string(mode_.kind == Mode::Kind::add ? QStringLiteral("voice_commands.add_button")
                                                                       : QStringLiteral("voice_commands.save_button")));
    save_->setObjectName(QStringLiteral("saveButton"));
    save_->setDefault(true);
    buttons->addWidget(save_);
    root->addLayout(buttons);

    // Connected only after the entries are in: adding the first one changes the current index, and
    // the handler would then replace the initial category and run refresh() on controls that did
    // not exist yet.
    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        category_ = VoiceCommandCategory(picker_->itemData(index).toInt());
        refresh();
    });
    connect(phraseField_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(replacementField_, &QLineEdit::textChanged, this, [this] { refresh(); });
    // Escape is the dialog's own reject; Return presses the default button,
    // which stays disabled while the fields are not valid.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });

    setTabOrder(picker_, phraseField_);
    setTabOrder(phraseField_, replacementField_);
    setTabOrder(replacementField_, cancel_);
    setTabOrder(cancel_, save_);
    phraseField_->setFocus();
}

// Joins the phrases with a comma and a space, which phrases() splits and trims again, so phrases
// without commas or outer blanks come through unchanged. In add mode the fields stay empty.
void EditVoiceCommandSheet::populate() {
    if (mode_.kind != Mode::Kind::edit) return;
    const VoiceCommand& command = mode_.command;
    setCategory(command.category);
    phraseField_->setText(command.phrases.join(QStringLiteral(", ")));
    const QString shown = VoiceCommandDisplay::replacementDisplay(command.replacement);
    // A break has its fixed text on the other page. Leaving the field empty means that a switch
    // from a break to a word command starts without a replacement, and Save waits for one.
    const bool isBreakSymbol = shown == QString(QChar(0x00B6)) || shown == QString(QChar(0x21B5));
    replacementField_->setText(isBreakSymbol ? QString() : command.replacement);
}

QString EditVoiceCommandSheet::phrase() const { return phraseField_->text(); }
QString EditVoiceCommandSheet::replacement() const { return replacementField_->text(); }

// Moving the picker runs its handler, which refreshes too. The call at the end covers the case in
// which the picker already stands on the category and sends no signal.
void EditVoiceCommandSheet::setCategory(VoiceCommandCategory category) {
    category_ = category;
    const int index = picker_->findData(int(category));
    if (index >= 0 && picker_->currentIndex() != index) picker_->setCurrentIndex(index);
    refresh();
}

void EditVoiceCommandSheet::setPhrase(const QString& text) { phraseField_->setText(text); }
void EditVoiceCommandSheet::setReplacement(const QString& text) { replacementField_->setText(text); }

// Pieces that are empty after trimming are dropped, while order and duplicates are kept: " new
// line, ,next " gives "new line" and "next".
QStringList EditVoiceCommandSheet::phrases() const {
    QStringList result;
    for (const QString& piece : phrase().split(QLatin1Char(','))) {
        const QString trimmed = trimmedBlanks(piece);
        if (!trimmed.isEmpty()) result.append(trimmed);
    }
    return result;
}

bool EditVoiceCommandSheet::isValid() const {
    // A command without a phrase could never be said.
    if (phrases().isEmpty()) return false;
    // The breaks need no typed text, and a punctuation command is accepted with an empty or blank
    // replacement.
    if (category_ == VoiceCommandCategory::emoji || category_ == VoiceCommandCategory::word)
        return !trimmedBlanks(replacement()).isEmpty();
    return true;
}

// Reads the fields as they are and does not check them; save() asks isValid() first.
VoiceCommand EditVoiceCommandSheet::command() const {
    VoiceCommand result;
    result.category = category_;
    switch (category_) {
    case VoiceCommandCategory::paragraphBreak: result.replacement = QStringLiteral("\n\n"); break;
    case VoiceCommandCategory::lineBreak: result.replacement = QStringLiteral("\n"); break;
    // Punctuation keeps its outer blanks, since a space beside the mark is part of what is
    // inserted: ", " stays two characters, whereas a word typed as " ok " becomes "ok".
    case VoiceCommandCategory::punctuation: result.replacement = replacement(); break;
    case VoiceCommandCategory::emoji:
    case VoiceCommandCategory::word: result.replacement = trimmedBlanks(replacement()); break;
    }
    result.phrases = phrases();
    // The registry's own rule, so the id handed over is the one it stores.
    result.id = VoiceCommand::baseId(result.category, result.phrases, result.replacement);
    // The result is a plain user command even when a built-in one was opened. Linking it to that
    // built-in is left to the receiver of the callback.
    result.isBuiltIn = false;
    result.overridesBuiltInId.reset();
    return result;
}

// Checks again because this method is public and can be called without the button. The callback
// runs before accept(), so its work is done by the time the dialog reports that it finished.
void EditVoiceCommandSheet::save() {
    if (!isValid()) return;
    const VoiceCommand built = command();
    if (onSave_) onSave_(built);
    accept();
}

// Safe to repeat: it derives everything from the category and the two text fields and changes
// neither, so it cannot set off another round of text signals.
void EditVoiceCommandSheet::refresh() {
    const bool isBreak =
        category_ == VoiceCommandCategory::paragraphBreak || category_ == VoiceCommandCategory::lineBreak;
    if (isBreak) {
        fixedReplacement_->setText(VoiceCommandDisplay::replacementDisplay(
            category_ == VoiceCommandCategory::paragraphBreak ? QStringLiteral("\n\n") : QStringLiteral("\n")));
        replacementStack_->setCurrentWidget(fixedReplacement_);
    } else {
        replacementStack_->setCurrentWidget(replacementField_);
    }
    // The hidden field leaves the Tab order while a break is chosen.
    replacementField_->setFocusPolicy(isBreak ? Qt::NoFocus : Qt::StrongFocus);
    save_->setEnabled(isValid());
    // Said as soon as something was typed that holds no phrase.
    phraseProblem_->setVisible(!phrase().isEmpty() && phrases().isEmpty());
    // Before the sheet is on screen there is nothing to adjust; showEvent() does it at the first
    // showing.
    if (isVisible()) growToContent(this);
}

void EditVoiceCommandSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    growToContent(this);
}
