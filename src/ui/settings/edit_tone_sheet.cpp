/*
 * Edits one tone in a modal dialog and writes the result to the tones registry. The constructor
 * builds the blocks, populate fills the fields when the sheet is shown, and from then on a change
 * sets a field or member and calls refresh, which derives counters, buttons, icons and the
 * assistant's state from them. The assistant drafts an instruction with the local model in a
 * coroutine that outlasts the click that began it. The shared event closed_ marks the sheet's end,
 * and the coroutine waits on it beside the model's answer so that it stops in time. Saving,
 * resetting, deleting and cancelling all leave through finish.
 */
#include "ui/settings/edit_tone_sheet.h"

#include "core/async.h"
#include "core/graphemes.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "ui/settings/local_model_engine.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "ui/kit/disclosure_button.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window_fit.h"
#include "ui/kit/palette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QUuid>
#include <QVBoxLayout>

using namespace settings_ui;

namespace {

// Trimmed of white space other than line breaks: space separators and tabs.
QString trimmedBlanks(const QString& text) {
    // Line breaks are control characters and not space separators, so trimming stops at them: "
    // Ab\n " becomes "Ab\n". No-break spaces do count as blank.
    const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0, end = text.size();
    while (begin < end && blank(text.at(begin))) ++begin;
    while (end > begin && blank(text.at(end - 1))) --end;
    // Text of nothing but blanks has moved begin up to end, so the length is 0 and the result is
    // empty.
    return text.mid(begin, end - begin);
}

// The current locale's language code; none for a locale without one.
std::optional<QString> localeLanguageCode() {
    const QLocale locale;
    // The C locale names no human language. copySuffix then falls back to English, and the draft
    // is asked for without a language.
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return std::nullopt;
    return QLocale::languageToCode(locale.language());
}

// One icon of the grid: the symbol, white on the accent colour when chosen.
class IconChoice : public QAbstractButton {
public:
    IconChoice(const QString& symbol, QWidget* parent) : QAbstractButton(parent), symbol_(symbol) {
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
        setToolTip(symbol);
        // refreshIcons finds the cells by this object name and reads the symbol property to tell
        // which one is chosen, so both must stay in step with it.
        setObjectName(QStringLiteral("iconChoice"));
        setProperty("symbol", symbol);
    }
    void setChosen(bool chosen) {
        chosen_ = chosen;
        setProperty("chosen", chosen);
        update();
    }
    bool chosen() const { return chosen_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // In the 28-pixel button the box runs from 2 to 26 and its centre is at 14, so the
        // 16-pixel symbol is drawn from 6 to 22.
        const QRectF box((width() - 24) / 2.0, (height() - 24) / 2.0, 24, 24);
        QColor colour = palette().color(QPalette::WindowText);
        if (chosen_) {
            QPainterPath path;
            path.addRoundedRect(box, 4, 4);
            painter.fillPath(path, palette().color(QPalette::Highlight));
            colour = Qt::white;
        }
        const QPixmap pixmap = symbolIcon(symbol_, colour, 16).pixmap(16, 16);
        painter.drawPixmap(QPointF(box.center().x() - 8, box.center().y() - 8), pixmap);
    }

private:
    QString symbol_;
    bool chosen_ = false;
};

// A result delivered by a task of its own, awaited beside the sheet's end.
template <typename T>
struct Outcome {
    // Set last, after value or error, so a waiter woken by it finds the result complete. Task and
    // waiter both hold the outcome by shared pointer, so a task that ends after the sheet has gone
    // still has somewhere to write.
    std::shared_ptr<async::Event> done = std::make_shared<async::Event>();
    std::optional<T> value;
    std::optional<QString> error;
};

// The caller does not await this task, so an exception would not reach it; it is turned into words
// in the outcome instead. The engine must outlive the task.
QCoro::Task<> runLoad(LocalModelEngine* engine, MLXModelChoice model, std::shared_ptr<Outcome<bool>> outcome) {
    try {
        QCoro::Task<> loading = engine->load(model);
        co_await loading;
        outcome->value = true;
    } catch (...) {
        outcome->error = describeFailure(std::current_exception());
    }
    // Stands after the try block so that it runs on success and on failure alike. Otherwise a
    // failed load would leave the waiter without its signal.
    outcome->done->set();
}

// Works as runLoad does. The description and the language are taken by value, so the coroutine's
// frame holds them and nothing refers back to the sheet.
QCoro::Task<> runDraft(LocalModelEngine* engine, QString description, std::optional<QString> language,
                       std::shared_ptr<Outcome<QString>> outcome) {
    try {
        QCoro::Task<QString> drafting = engine->generateTonePrompt(std::move(description), std::move(language));
        QString text = co_await drafting;
        outcome->value = std::move(text);
    } catch (...) {
        outcome->error = describeFailure(std::current_exception());
    }
    outcome->done->set();
}

}  // namespace

// ---- CharacterCounter -------------------------------------------------------------------

CharacterCounter::CharacterCounter(int limit, QWidget* parent) : QLabel(parent), limit_(limit) {
    QFont f = settings_ui::font(TextStyle::caption2, QApplication::font());
    f.setStyleHint(QFont::Monospace);
    f.setFamily(QStringLiteral("monospace"));
    setFont(f);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setObjectName(QStringLiteral("characterCounter"));
    // Gives the label its text and colour before anything has been typed.
    setCount(0);
}

// With a limit of 100, a count of 89 is normal, 90 to 99 is near the limit and 100 or more is at
// it. The limit is tested first because such a count passes the nine-tenths test as well.
CharacterCounter::Level CharacterCounter::level() const {
    if (count_ >= limit_) return Level::atLimit;
    if (double(count_) >= 0.9 * double(limit_)) return Level::nearLimit;
    return Level::normal;
}

void CharacterCounter::setCount(int count) {
    count_ = count;
    setText(L10n::string(QStringLiteral("%lld / %lld"), {qlonglong(count_), qlonglong(limit_)}));
    // The colour is set at each count, so deleting text brings the quieter shade back.
    switch (level()) {
    case Level::atLimit: setTextColour(this, kit::danger(this)); break;
    case Level::nearLimit: setTextColour(this, kit::warning(this)); break;
    case Level::normal: setTextColour(this, shade(this, Shade::secondary)); break;
    }
}

// ---- EditToneSheet ----------------------------------------------------------------------

const QStringList& EditToneSheet::iconOptions() {
    // The order here is the order in the grid, and the twenty names fill two rows of ten. The icon
    // that populate gives a new tone has to be among them to show as chosen. A tone whose icon is
    // not listed keeps it, with no cell marked.
    static const QStringList options{
        QStringLiteral("briefcase"),      QStringLiteral("envelope"),   QStringLiteral("arrow.down.right.and.arrow.up.left"),
        QStringLiteral("face.smiling"),   QStringLiteral("building.columns"), QStringLiteral("cup.and.saucer"),
        QStringLiteral("globe"),          QStringLiteral("wand.and.stars"),   QStringLiteral("text.alignleft"),
        QStringLiteral("bubble.left"),    QStringLiteral("paperplane"), QStringLiteral("doc.text"),
        QStringLiteral("pencil"),         QStringLiteral("highlighter"), QStringLiteral("scribble"),
        QStringLiteral("sparkles"),       QStringLiteral("graduationcap"), QStringLiteral("newspaper"),
        QStringLiteral("megaphone"),      QStringLiteral("book"),
    };
    return options;
}

QString EditToneSheet::templateInstruction() {
    // Read as UTF-8 because the dash and the arrow lie outside ASCII.
    return QString::fromUtf8("Use a [describe the voice/tone here] tone. Example — Input: \"...\" → Output: \"...\"");
}

QString EditToneSheet::copySuffix() {
    // The space belongs to the suffix: "Formal" becomes "Formal copy", or "Formal copie" in
    // French.
    return localeLanguageCode().value_or(QStringLiteral("en")) == QLatin1String("fr") ? QStringLiteral(" copie")
                                                                                      : QStringLiteral(" copy");
}

// The registry, the engine settings and the local model are kept as references and must outlive
// the sheet.
EditToneSheet::EditToneSheet(Mode mode, OnSave onSave, TonesRegistry& registry, EngineSettingsManager& engineSettings,
                             LocalModelEngine& localModel, QWidget* parent)
    : QDialog(parent),
      mode_(std::move(mode)),
      onSave_(std::move(onSave)),
      registry_(registry),
      engineSettings_(engineSettings),
      localModel_(localModel),
      closed_(std::make_shared<async::Event>()) {
    setObjectName(QStringLiteral("EditToneSheet"));
    setWindowModality(Qt::WindowModal);
    // Comes before the sizing and the first refresh, which both read the widgets made here.
    build();
    kit::setFixedSizeOnScreen(this, preferredSize());
    setWindowTitle(title());
    // QDialog also emits this when the sheet is dismissed with Escape or its close button, so a
    // waiting draft is released then too.
    connect(this, &QDialog::finished, this, [this] { closed_->set(); });
    // A change of rewrite engine while the sheet is open shows or hides the assistant at once.
    connect(&engineSettings_, &EngineSettingsManager::selectedRewriteEngineChanged, this, [this] { refresh(); });
    refresh();
}

// Covers a sheet that is destroyed without having finished. The waiting coroutine holds its own
// reference to the event, so it can still read it afterwards.
EditToneSheet::~EditToneSheet() { closed_->set(); }

void EditToneSheet::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(14);

    titleLabel_ = makeLabel(title(), TextStyle::headline);
    titleLabel_->setObjectName(QStringLiteral("sheetTitle"));
    root->addWidget(titleLabel_);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("toneEditorScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The bar is always there, so its width is taken at all times and preferredSize can count it
    // in.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 8, 4);
    column->setSpacing(14);
    column->addLayout(buildNameBlock());
    column->addLayout(buildSummaryBlock());
    column->addLayout(buildIconBlock());
    column->addWidget(buildAssistantBlock());
    column->addLayout(buildInstructionBlock());
    column->addStretch(1);
    scroll_->setWidget(content);
    root->addWidget(scroll_, 1);
    root->addLayout(buildButtonRow());

    // Connected after all blocks exist, because refresh touches widgets from each of them.
    connect(nameField_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(summaryField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Longer than the limit: cut at once.
        if (Graphemes::count(text) > summaryLimit) {
            // Without the blocker setText would emit textChanged and run this handler inside
            // itself. The cut goes by graphemes, so it does not split a composed character. The
            // name and the instruction are not cut while typing; for them canSave turns the
            // confirm button off.
            const QSignalBlocker blocker(summaryField_);
            summaryField_->setText(Graphemes::prefix(text, summaryLimit));
        }
        refresh();
    });
    connect(promptEditor_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
    connect(descriptionEditor_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
}

// The name, with the icon's preview and the name's counter.
QLayout* EditToneSheet::buildNameBlock() {
    auto* nameBlock = new QVBoxLayout;
    nameBlock->setSpacing(4);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(10);
    auto* previewBox = new RoundedBox(6.0);
    previewBox->setFill(shade(this, Shade::quaternary));
    previewBox->setFixedSize(26, 26);
    auto* previewLayout = new QHBoxLayout(previewBox);
    // Margins of 5 on each side of the 26-pixel box leave 16, the size of the pixmap that refresh
    // puts in.
    previewLayout->setContentsMargins(5, 5, 5, 5);
    iconPreview_ = new QLabel;
    iconPreview_->setObjectName(QStringLiteral("iconPreview"));
    previewLayout->addWidget(iconPreview_);
    nameRow->addWidget(previewBox);
    nameField_ = new QLineEdit;
    nameField_->setObjectName(QStringLiteral("nameField"));
    nameField_->setPlaceholderText(L10n::string(QStringLiteral("Name")));
    nameRow->addWidget(nameField_, 1);
    nameBlock->addLayout(nameRow);
    nameCounter_ = new CharacterCounter(nameLimit);
    nameBlock->addWidget(nameCounter_);
    return nameBlock;
}

// The summary and its counter.
QLayout* EditToneSheet::buildSummaryBlock() {
    auto* summaryBlock = new QVBoxLayout;
    summaryBlock->setSpacing(4);
    summaryBlock->addWidget(makeLabel(L10n::string(QStringLiteral("tones.editor.summary.label")), TextStyle::subheadline));
    summaryField_ = new QLineEdit;
    summaryField_->setObjectName(QStringLiteral("summaryField"));
    summaryField_->setPlaceholderText(L10n::string(QStringLiteral("tones.editor.summary.placeholder")));
    summaryBlock->addWidget(summaryField_);
    summaryCounter_ = new CharacterCounter(summaryLimit);
    summaryBlock->addWidget(summaryCounter_);
    return summaryBlock;
}

// The grid of icons to choose from.
QLayout* EditToneSheet::buildIconBlock() {
    auto* iconBlock = new QVBoxLayout;
    iconBlock->setSpacing(4);
    iconBlock->addWidget(makeLabel(L10n::string(QStringLiteral("Icon")), TextStyle::subheadline));
    iconGrid_ = new QWidget;
    iconGrid_->setObjectName(QStringLiteral("iconGrid"));
    auto* grid = new QGridLayout(iconGrid_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    const QStringList& options = iconOptions();
    for (int i = 0; i < options.size(); ++i) {
        auto* choice = new IconChoice(options.at(i), iconGrid_);
        connect(choice, &QAbstractButton::clicked, this, [this, icon = options.at(i)] { setIconName(icon); });
        // Ten to a row: index 13 lands in row 1, column 3, counted from 0.
        grid->addWidget(choice, i / 10, i % 10);
    }
    auto* gridRow = new QHBoxLayout;
    gridRow->addStretch(1);
    gridRow->addWidget(iconGrid_);
    gridRow->addStretch(1);
    iconBlock->addLayout(gridRow);
    return iconBlock;
}

// The assistant that drafts the instruction from a description: its
// heading opens and closes it.
QWidget* EditToneSheet::buildAssistantBlock() {
    assistantBlock_ = new QWidget;
    assistantBlock_->setObjectName(QStringLiteral("assistantBlock"));
    auto* assistant = new QVBoxLayout(assistantBlock_);
    assistant->setContentsMargins(0, 0, 0, 0);
    assistant->setSpacing(0);
    assistantHeader_ = new kit::DisclosureButton(L10n::string("tones.editor.assistant.title"),
                                                 kit::DisclosureButton::Look::heading, TextStyle::subheadline);
    assistantHeader_->setObjectName(QStringLiteral("assistantHeader"));
    assistantHeader_->setSymbol(QStringLiteral("sparkles"));
    // Only the flag is flipped here; refresh turns the heading's arrow and shows or hides the
    // content from it.
    connect(assistantHeader_, &QAbstractButton::clicked, this, [this] { setAssistantExpanded(!assistantExpanded_); });
    assistant->addWidget(assistantHeader_);
    assistant->addWidget(buildAssistantContent());
    return assistantBlock_;
}

// The assistant's hint, description, Undo, progress, Generate and error.
QWidget* EditToneSheet::buildAssistantContent() {
    assistantContent_ = new QWidget;
    assistantContent_->setObjectName(QStringLiteral("assistantContent"));
    auto* assistantColumn = new QVBoxLayout(assistantContent_);
    assistantColumn->setContentsMargins(0, 6, 0, 0);
    assistantColumn->setSpacing(8);
    assistantColumn->addWidget(
        makeLabel(L10n::string(QStringLiteral("tones.editor.assistant.hint")), TextStyle::caption, Shade::secondary, true));
    descriptionEditor_ = new QPlainTextEdit;
    descriptionEditor_->setObjectName(QStringLiteral("assistantDescription"));
    descriptionEditor_->setMinimumHeight(60);
    descriptionEditor_->setMaximumHeight(90);
    assistantColumn->addWidget(descriptionEditor_);
    auto* assistantRow = new QHBoxLayout;
    assistantRow->setSpacing(8);
    undo_ = new QPushButton(L10n::string(QStringLiteral("tones.editor.assistant.undo")));
    undo_->setObjectName(QStringLiteral("assistantUndo"));
    undo_->setToolTip(L10n::string(QStringLiteral("tones.editor.assistant.undo.hint")));
    // A push button in a dialog is auto-default unless told otherwise and would take the Enter key
    // while focused. It is turned off on the other buttons of the sheet as well, which leaves
    // Enter to the confirm button.
    undo_->setAutoDefault(false);
    connect(undo_, &QPushButton::clicked, this, [this] { undoGeneratedInstruction(); });
    assistantRow->addWidget(undo_);
    assistantRow->addStretch(1);
    busy_ = new QProgressBar;
    busy_->setObjectName(QStringLiteral("assistantProgress"));
    // A range from 0 to 0 makes the bar show activity without an amount, as the draft reports no
    // progress.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedSize(60, 8);
    assistantRow->addWidget(busy_);
    generate_ = new QPushButton(symbolIcon(QStringLiteral("sparkles"), Qt::white),
                                L10n::string(QStringLiteral("tones.editor.assistant.generate")));
    generate_->setObjectName(QStringLiteral("assistantGenerate"));
    generate_->setAutoDefault(false);
    // The prominent style: white on the accent colour.
    generate_->setStyleSheet(QStringLiteral("QPushButton { background: palette(highlight); color: white; border: none; "
                                            "border-radius: 5px; padding: 3px 10px; }"
                                            "QPushButton:disabled { background: palette(mid); }"));
    // The returned task is dropped and the coroutine runs on without it, which is why it checks
    // for the sheet's end itself.
    connect(generate_, &QPushButton::clicked, this, [this] { generateInstruction(); });
    assistantRow->addWidget(generate_);
    assistantColumn->addLayout(assistantRow);
    error_ = makeLabel(QString(), TextStyle::caption, Shade::primary, true);
    error_->setObjectName(QStringLiteral("assistantError"));
    setTextColour(error_, kit::danger(this));
    assistantColumn->addWidget(error_);
    return assistantContent_;
}

// The tone's instruction, monospaced, and its counter.
QLayout* EditToneSheet::buildInstructionBlock() {
    auto* promptBlock = new QVBoxLayout;
    promptBlock->setSpacing(4);
    promptBlock->addWidget(makeLabel(L10n::string(QStringLiteral("Tone instruction")), TextStyle::subheadline));
    promptBlock->addWidget(makeLabel(
        L10n::string(QStringLiteral("This is appended to the cleanup instructions (grammar, fillers, sentence "
                                    "restructuring). Describe only the tone/voice/format.")),
        TextStyle::caption, Shade::secondary, true));
    promptEditor_ = new QPlainTextEdit;
    promptEditor_->setObjectName(QStringLiteral("promptEditor"));
    QFont mono = QApplication::font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    promptEditor_->setFont(mono);
    promptEditor_->setMinimumHeight(140);
    promptEditor_->setMaximumHeight(200);
    promptBlock->addWidget(promptEditor_);
    promptCounter_ = new CharacterCounter(promptLimit);
    promptBlock->addWidget(promptCounter_);
    return promptBlock;
}

// Reset or Delete, Cancel and Save or Create.
QLayout* EditToneSheet::buildButtonRow() {
    auto* buttons = new QHBoxLayout;
    // Made without a text: refresh gives it one and decides whether it is shown.
    leading_ = new QPushButton;
    leading_->setObjectName(QStringLiteral("leadingButton"));
    leading_->setAutoDefault(false);
    connect(leading_, &QPushButton::clicked, this, [this] {
        // The same test by which refresh picks the button's text, so the two must change together.
        if (mode_.tone.isBuiltIn) resetToDefault();
        else deleteTone();
    });
    buttons->addWidget(leading_);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(L10n::string(QStringLiteral("Cancel")));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    buttons->addWidget(cancel);
    confirm_ = new QPushButton(mode_.kind == Mode::Kind::edit ? QStringLiteral("Save") : QStringLiteral("Create"));
    confirm_->setObjectName(QStringLiteral("confirmButton"));
    confirm_->setDefault(true);
    connect(confirm_, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(confirm_);
    return buttons;
}

QString EditToneSheet::title() const {
    switch (mode_.kind) {
    case Mode::Kind::create: return L10n::string(QStringLiteral("tones.editor.new_title"));
    case Mode::Kind::edit:
        if (mode_.tone.isBuiltIn) return L10n::string(QStringLiteral("tones.editor.edit_title_named"), {mode_.tone.name});
        return L10n::string(QStringLiteral("tones.editor.edit_title"));
    case Mode::Kind::duplicate: return L10n::string(QStringLiteral("tones.editor.duplicate_title"), {mode_.tone.name});
    }
    return {};
}

void EditToneSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window
    // returns. Filling the fields again then would throw away what has been typed.
    if (!event->spontaneous()) populate();
}

void EditToneSheet::populate() {
    // Each setter below makes a field report a change and so calls refresh. The flag holds those
    // calls off while the fields are half filled, and one refresh follows at the end.
    populating_ = true;
    switch (mode_.kind) {
    case Mode::Kind::edit:
        setName(mode_.tone.name);
        iconName_ = mode_.tone.iconName;
        setTonePrompt(mode_.tone.tonePrompt);
        setSummary(mode_.tone.summary);
        break;
    case Mode::Kind::duplicate:
        // The suffix can push a long name past the limit. The confirm button then stays off until
        // the name is shortened.
        setName(mode_.tone.name + copySuffix());
        iconName_ = mode_.tone.iconName;
        setTonePrompt(mode_.tone.tonePrompt);
        setSummary(mode_.tone.summary);
        break;
    case Mode::Kind::create:
        setName(QStringLiteral("My tone"));
        iconName_ = QStringLiteral("wand.and.stars");
        setTonePrompt(templateInstruction());
        break;
    }
    populating_ = false;
    refresh();
}

QString EditToneSheet::name() const { return nameField_->text(); }
QString EditToneSheet::summary() const { return summaryField_->text(); }
QString EditToneSheet::tonePrompt() const { return promptEditor_->toPlainText(); }
QString EditToneSheet::assistantDescription() const { return descriptionEditor_->toPlainText(); }

void EditToneSheet::setName(const QString& text) { nameField_->setText(text); }
void EditToneSheet::setSummary(const QString& text) { summaryField_->setText(text); }
// setPlainText also clears the editor's undo history, so an instruction replaced by a draft can
// come back only through promptBeforeAppend_.
void EditToneSheet::setTonePrompt(const QString& text) { promptEditor_->setPlainText(text); }
void EditToneSheet::setAssistantDescription(const QString& text) { descriptionEditor_->setPlainText(text); }

void EditToneSheet::setIconName(const QString& icon) {
    // The chosen icon lives in this member alone; refresh carries it to the preview and the grid.
    iconName_ = icon;
    refresh();
}

void EditToneSheet::setAssistantExpanded(bool expanded) {
    assistantExpanded_ = expanded;
    refresh();
}

bool EditToneSheet::isAssistantOffered() const {
    // Drafting runs on the local model, so it is offered only while that engine is the one chosen
    // for rewriting.
    return engineSettings_.selectedRewriteEngine() == RewriteEngineChoice::mlxGemma4;
}

// Lengths are measured after trimming, while the counters show the text as typed. A name at the
// limit with a trailing space can therefore be saved although its counter is one past the limit.
// The summary is not tested, as it may be empty and is cut while typing.
bool EditToneSheet::canSave() const {
    const QString n = trimmedBlanks(name());
    const QString p = trimmedBlanks(tonePrompt());
    return !n.isEmpty() && !p.isEmpty() && Graphemes::count(n) <= nameLimit && Graphemes::count(p) <= promptLimit;
}

// Reads the layout and the scroll area, so it may be called only after build.
QSize EditToneSheet::preferredSize() const {
    const QMargins margins = layout()->contentsMargins();
    const int scrollBar = scroll_->verticalScrollBar()->sizeHint().width();
    // The content must fit beside the scroll bar and inside the margins. A content of 500 with a
    // bar of 14 and margins of 20 and 20 needs 554, which wins over the minimum of 540.
    const int content = scroll_->widget()->minimumSizeHint().width() + scrollBar + margins.left() + margins.right();
    const int width = std::max({540, content, layout()->minimumSize().width()});
    // The height grows with the font: at a ratio of 1.25 it is 675.
    return {width, int(540 * kit::fontRatio())};
}

// Derives what is shown from the fields and members and changes none of them, so it can be called
// after any change and as often as needed.
void EditToneSheet::refresh() {
    if (populating_) return;
    nameCounter_->setCount(Graphemes::count(name()));
    summaryCounter_->setCount(Graphemes::count(summary()));
    promptCounter_->setCount(Graphemes::count(tonePrompt()));
    confirm_->setEnabled(canSave());
    iconPreview_->setPixmap(symbolIcon(iconName_, palette().color(QPalette::Highlight), 16).pixmap(16, 16));
    refreshIcons();

    // Set before the size is worked out, since a hidden block does not count towards the width.
    assistantBlock_->setVisible(isAssistantOffered());
    assistantHeader_->setExpanded(assistantExpanded_);
    kit::setFixedSizeOnScreen(this, preferredSize());
    assistantContent_->setVisible(assistantExpanded_);
    // Undo is there just as long as a replaced instruction is being kept.
    undo_->setVisible(promptBeforeAppend_.has_value());
    busy_->setVisible(assistantBusy_);
    // Off while a draft is running, so the button cannot start a second one over it, and off for a
    // description of white space alone.
    generate_->setEnabled(!assistantBusy_ && !assistantDescription().trimmed().isEmpty());
    error_->setText(assistantError_.value_or(QString()));
    error_->setVisible(assistantError_.has_value());

    // A built-in tone can be reset, but only when the registry holds an override for it. A custom
    // tone can be deleted. A new tone or a copy is not in the registry yet, so it gets neither.
    if (mode_.kind == Mode::Kind::edit) {
        if (mode_.tone.isBuiltIn) {
            leading_->setText(L10n::string(QStringLiteral("Reset to default")));
            leading_->setVisible(registry_.isOverridden(mode_.tone.id));
        } else {
            leading_->setText(L10n::string(QStringLiteral("Delete tone")));
            setTextColour(leading_, kit::danger(this));
            leading_->setVisible(true);
        }
    } else {
        leading_->setVisible(false);
    }
}

void EditToneSheet::refreshIcons() {
    for (IconChoice* choice : iconGrid_->findChildren<IconChoice*>(QStringLiteral("iconChoice")))
        choice->setChosen(choice->property("symbol").toString() == iconName_);
}

// Shared by Save, Cancel, Reset and Delete, so the dialog's result code is the same for all four.
// A caller learns of a save from onSave_ or the saved signal. The event is set first, so that a
// waiting draft is released before done tells others of the end.
void EditToneSheet::finish() {
    closed_->set();
    done(QDialog::Accepted);
}

void EditToneSheet::save() {
    // Holds also for a call that does not come from the button, which refresh keeps disabled in
    // this case.
    if (!canSave()) return;
    // canSave has just found the trimmed name and instruction within their limits, so the cut
    // leaves both whole. It keeps the limits true for what is stored even if that check changes.
    const QString cutName = Graphemes::prefix(trimmedBlanks(name()), nameLimit);
    const QString cutPrompt = Graphemes::prefix(trimmedBlanks(tonePrompt()), promptLimit);
    const QString cutSummary = Graphemes::prefix(trimmedBlanks(summary()), summaryLimit);
    QString id;
    if (mode_.kind == Mode::Kind::edit) {
        // Keeps the tone's id and its built-in flag. A built-in tone is stored as an override,
        // which resetOverride can take away again; a custom one is updated under its own id.
        RewriteTone tone{mode_.tone.id, cutName, iconName_, cutPrompt, cutSummary, mode_.tone.isBuiltIn};
        if (tone.isBuiltIn) registry_.saveOverride(tone);
        else registry_.updateCustom(tone);
        id = tone.id;
    } else {
        // A new tone and a copy both get an id of their own, "custom-" and the 36 characters of a
        // UUID in capitals, so the tone copied from stays as it was. The copy of a built-in tone
        // is a custom one.
        id = QStringLiteral("custom-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        QList<RewriteTone> customs = registry_.customs();
        customs.append(RewriteTone{id, cutName, iconName_, cutPrompt, cutSummary, false});
        // The whole list goes back with the new tone at its end, and is saved and rebuilt before
        // onSave_ gets the id.
        registry_.setCustoms(std::move(customs));
        registry_.save();
        registry_.rebuild();
    }
    // Both are told while the sheet is still open; finish comes after them.
    if (onSave_) onSave_(id);
    emit saved(id);
    finish();
}

// Removes the override and closes. What has been typed in the sheet is dropped, not saved.
void EditToneSheet::resetToDefault() {
    if (mode_.kind != Mode::Kind::edit) return;
    registry_.resetOverride(mode_.tone.id);
    finish();
}

void EditToneSheet::deleteTone() {
    // Only an edited tone is in the registry under this id as the sheet's own. In duplicate mode
    // the id is that of the tone copied from, which must not be deleted.
    if (mode_.kind != Mode::Kind::edit) return;
    registry_.deleteCustom(mode_.tone.id);
    finish();
}

// Runs in up to two waits, one for loading the model and one for the draft. After each wait the
// sheet may have ended, so members are touched only once that has been ruled out. The returns that
// leave the sheet open clear assistantBusy_ first, or Generate would stay disabled.
QCoro::Task<> EditToneSheet::generateInstruction() {
    assistantError_.reset();
    assistantBusy_ = true;
    refresh();
    const QString description = assistantDescription().trimmed();
    if (description.isEmpty()) {
        assistantBusy_ = false;
        refresh();
        co_return;
    }
    const std::optional<QString> language = localeLanguageCode();
    const MLXModelChoice model = engineSettings_.selectedMLXModel();
    // Pointer, event and engine go into locals before the first wait, so that what follows need
    // not reach through a sheet that may be gone.
    QPointer<EditToneSheet> self(this);
    const std::shared_ptr<async::Event> closed = closed_;
    LocalModelEngine* engine = &localModel_;

    // Loading is skipped only when a model is loaded and it is the selected one; another model in
    // memory does not do.
    if (!(engine->loadState().kind == LocalModelLoadState::Kind::loaded && engine->currentModel() == model)) {
        auto loaded = std::make_shared<Outcome<bool>>();
        runLoad(engine, model, loaded);
        // Wakes on whichever comes first, the end of the load or the end of the sheet. Closing the
        // sheet does not stop the load itself, which goes on and leaves its result in the shared
        // outcome.
        QCoro::Task<bool> waiting = async::anyOf({loaded->done.get(), closed.get()}, std::chrono::milliseconds(-1));
        co_await waiting;
        // The sheet went meanwhile: the draft goes with it.
        if (!self || closed->isSet()) co_return;
        if (loaded->error) {
            assistantError_ = loaded->error;
            assistantBusy_ = false;
            refresh();
            co_return;
        }
    }

    auto draft = std::make_shared<Outcome<QString>>();
    runDraft(engine, description, language, draft);
    QCoro::Task<bool> waiting = async::anyOf({draft->done.get(), closed.get()}, std::chrono::milliseconds(-1));
    co_await waiting;
    // Both tests are needed: a finished sheet may still exist as an object, and a destroyed one
    // leaves the pointer null.
    if (!self || closed->isSet()) co_return;
    if (draft->error) {
        assistantError_ = draft->error;
        assistantBusy_ = false;
        refresh();
        co_return;
    }
    const QString text = draft->value.value_or(QString());
    const QString lower = text.toLower();
    bool structured = false;
    // A draft is taken only when it holds one of these labels, in any letter case and at any
    // place. "Voice: calm, short sentences" passes, while "Here is a calm tone" does not. The
    // French labels are listed with and without the space before the colon.
    for (const char* marker : {"voice:", "voix :", "voix:", "register:", "registre :", "registre:", "format:"})
        if (lower.contains(QLatin1String(marker))) {
            structured = true;
            break;
        }
    if (structured) {
        // Kept before the editor is overwritten. A further draft replaces it, so Undo goes back
        // one step, to the text that stood before the latest draft.
        promptBeforeAppend_ = tonePrompt();
        // A draft that is too long is cut, so its length cannot keep the tone from being saved.
        setTonePrompt(Graphemes::count(text) > promptLimit ? Graphemes::prefix(text, promptLimit) : text);
        // The emptied description also leaves Generate disabled until a new one is typed.
        setAssistantDescription(QString());
    } else {
        // The instruction and the description stay as they were, so the user can reword the
        // request and try again.
        assistantError_ = L10n::string(QStringLiteral("tones.editor.assistant.error.unstructured"));
    }
    assistantBusy_ = false;
    refresh();
}

void EditToneSheet::undoGeneratedInstruction() {
    if (!promptBeforeAppend_) return;
    // Copied out first, since reset destroys the kept text. The reset comes before setTonePrompt
    // because that call sets off refresh, which then already finds nothing to undo. Edits made to
    // the draft since it arrived are replaced as well.
    const QString previous = *promptBeforeAppend_;
    promptBeforeAppend_.reset();
    setTonePrompt(previous);
    refresh();
}
