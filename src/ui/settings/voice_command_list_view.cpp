/*
 * Shows the registry's voice commands as a list with a bar of buttons, and turns clicks, keys and
 * menu choices into calls on the registry. The view keeps no commands of its own beyond copies in
 * the rows and in the state of an open sheet: a change goes to the registry, whose signals make
 * rebuild() create all the rows anew. The selection is therefore held as a command id and not as a
 * row, and code that outlives a rebuild must hold a copy of the command. Adding and editing go
 * through one sheet at a time, whose callback does the registry call.
 */
#include "ui/settings/voice_command_list_view.h"

#include "core/l10n.h"
#include "text/voice_command_registry.h"
#include "ui/kit/widgets.h"
#include "ui/settings/voice_command_edit_sheet.h"
#include "ui/kit/palette.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/window_fit.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QShowEvent>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace {

// The visible height of the list at the default font; it grows with the
// font so that as many rows show.
constexpr int kListHeight = 200;

// A one-line text that is cut at its end, with an ellipsis, when its room
// is too small; the whole text is its tooltip.
class ElidedText : public QWidget {
public:
    // The tooltip is set once from the text, which has no setter: a changed command gets a new row
    // with new texts. Preferred width lets a layout squeeze the text down to its minimum, while
    // the height stays that of one line.
    ElidedText(QString text, QWidget* parent = nullptr) : QWidget(parent), text_(std::move(text)) {
        setToolTip(text_);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    const QString& text() const { return text_; }
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }
    // The two spare pixels put the preferred width just above the advance of the text, so nothing
    // needs cutting at that width.
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height()};
    }
    // Room for one wide letter and the ellipsis, but never more than the text itself needs. If
    // "M…" takes 22 pixels, a text of 100 may shrink to 24, while one of 7 asks for only 9.
    QSize minimumSizeHint() const override {
        return {std::min(sizeHint().width(), fontMetrics().horizontalAdvance(QStringLiteral("M\u2026")) + 2),
                fontMetrics().height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Without a colour set, the text follows the palette at each painting and so adapts to a
        // change of theme.
        painter.setPen(colour_.isValid() ? colour_ : palette().color(QPalette::WindowText));
        painter.setFont(font());
        // Cut afresh from the whole text at every painting, so widening the window brings hidden
        // characters back.
        const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

private:
    QString text_;
    QColor colour_;
};

// The heading of a section, on the bar colour across the list's width.
QLabel* makeHeading(const QString& text, QWidget* parent) {
    auto* heading = new QLabel(text, parent);
    QFont f = settings_ui::font(TextStyle::caption, QApplication::font());
    f.setWeight(QFont::Medium);
    heading->setFont(f);
    heading->setContentsMargins(8, 3, 8, 3);
    heading->setAutoFillBackground(true);
    QPalette palette = heading->palette();
    // The argument is a percentage by which the brightness is divided: 106 turns a value of 240
    // into about 226. The heading stands out slightly from the rows whatever the theme's window
    // colour is.
    palette.setColor(QPalette::Window, palette.color(QPalette::Window).darker(106));
    palette.setColor(QPalette::WindowText, shade(heading, Shade::secondary));
    heading->setPalette(palette);
    return heading;
}

// A short vertical line between the bar's buttons.
QFrame* makeBarSeparator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedWidth(1);
    line->setFixedHeight(14);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, shade(line, Shade::quaternary));
    line->setPalette(palette);
    return line;
}

// The button is created without a parent and gets one when the bar's layout takes it in. Until
// then its own palette may differ from the view's, so the icon colour is taken from
// `colourSource`.
QToolButton* makeBarButton(const QString& symbol, const QString& tooltip, QWidget* colourSource) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol, shade(colourSource, Shade::primary), 14));
    button->setIconSize(QSize(14, 14));
    button->setToolTip(tooltip);
    // The button has no text, so a screen reader needs the tooltip's words as its name.
    button->setAccessibleName(tooltip);
    button->setFocusPolicy(Qt::StrongFocus);
    // A symbol alone: the frame fits the symbol, not a text.
    button->setFixedSize(24, 20);
    // An icon does not reveal which symbol it was drawn from; the property keeps that readable on
    // the button.
    button->setProperty("symbol", symbol);
    return button;
}

QString rowPhrases(const VoiceCommand& command) { return command.phrases.join(QStringLiteral(", ")); }

// The replacement as a row shows it: line breaks inside a longer text show
// as "↵" so that the row stays one line.
QString rowReplacement(const VoiceCommand& command) {
    // The whole-text symbols must be tried first. Replacing line feeds before that would turn a
    // paragraph break into two "↵" instead of one "¶". After it, only longer texts still hold line
    // feeds: "a\nb" becomes "a↵b".
    QString shown = VoiceCommandDisplay::replacementDisplay(command.replacement);
    shown.replace(QLatin1Char('\n'), QChar(0x21B5));
    return shown;
}

}  // namespace

// ---- CommandRow -------------------------------------------------------------------------

CommandRow::CommandRow(VoiceCommand command, bool isBuiltIn, bool isOverride, bool disabled, int position,
                       QWidget* parent)
    : QWidget(parent),
      command_(std::move(command)),
      isBuiltIn_(isBuiltIn),
      isOverride_(isOverride),
      disabled_(disabled),
      position_(position) {
    setObjectName(QStringLiteral("commandRow"));
    // Makes the id readable from outside through Qt's property system; the view itself goes by
    // command().id.
    setProperty("commandId", command_.id);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);

    // A column of fixed width keeps the phrases of all rows starting at the same place, however
    // wide a symbol is drawn.
    auto* symbolColumn = new QWidget;
    symbolColumn->setFixedWidth(16);
    auto* symbolLayout = new QHBoxLayout(symbolColumn);
    symbolLayout->setContentsMargins(0, 0, 0, 0);
    symbolLayout->addWidget(
        makeSymbolLabel(VoiceCommandDisplay::categorySymbol(command_.category), shade(this, Shade::secondary), 14));
    row->addWidget(symbolColumn);

    auto* phrases = new ElidedText(rowPhrases(command_));
    phrases->setObjectName(QStringLiteral("phrases"));
    QFont phraseFont = QApplication::font();
    phraseFont.setStrikeOut(disabled_);
    phrases->setFont(phraseFont);
    // The phrases take all the spare width and push the replacement to the right. Both are elided
    // when the row is too narrow, so neither forces the list to scroll sideways.
    row->addWidget(phrases, 1);

    auto* replacement = new ElidedText(rowReplacement(command_));
    replacement->setObjectName(QStringLiteral("replacement"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(settings_ui::font(TextStyle::caption, QApplication::font()).pointSizeF());
    replacement->setFont(mono);
    replacement->setColour(shade(this, Shade::tertiary));
    row->addWidget(replacement, 0);

    // The badge.
    QColor badgeColour = shade(this, Shade::tertiary);
    // An override is tested first, so it shows the pencil whatever the other flags say. For a
    // built-in command the symbol tells the two states apart: a lock while it is active, a
    // struck-out eye once it is disabled. An ordinary active custom command gets no badge.
    if (isOverride_) {
        badge_ = QStringLiteral("pencil.circle.fill");
        badgeColour = kit::warning(this);
    } else if (isBuiltIn_) {
        badge_ = disabled_ ? QStringLiteral("eye.slash") : QStringLiteral("lock.fill");
    } else if (disabled_) {
        badge_ = QStringLiteral("eye.slash");
    }
    // The column is added even without a badge, so the replacements of all rows end at the same
    // edge.
    auto* badgeColumn = new QWidget;
    badgeColumn->setFixedWidth(14);
    auto* badgeLayout = new QHBoxLayout(badgeColumn);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    if (!badge_.isEmpty()) {
        QLabel* badge = makeSymbolLabel(badge_, badgeColour, 12);
        badge->setObjectName(QStringLiteral("badge"));
        if (isOverride_) badge->setToolTip(L10n::string(QStringLiteral("voice_commands.modified")));
        badgeLayout->addWidget(badge);
    }
    row->addWidget(badgeColumn);

    if (disabled_) {
        // The effect applies to the row with everything in it, badge and symbols included, so no
        // colour has to be dimmed separately. The widget owns the effect once it is set.
        auto* dim = new QGraphicsOpacityEffect(this);
        dim->setOpacity(0.4);
        setGraphicsEffect(dim);
    }
    setAccessibleName(rowPhrases(command_));
}

QString CommandRow::badgeSymbol() const { return badge_; }
QString CommandRow::phrasesText() const { return rowPhrases(command_); }
QString CommandRow::replacementText() const { return rowReplacement(command_); }

// Every change of selection calls this on all rows; the early return leaves only the rows whose
// state really changed to repaint.
void CommandRow::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

// The selection tint replaces the stripe rather than covering it, so a selected row looks the same
// at odd and even positions. Position 0 is plain, 1 is striped, 2 is plain again. The child
// widgets paint themselves on top.
void CommandRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (selected_) {
        QColor accent = palette().color(QPalette::Highlight);
        accent.setAlphaF(0.2);
        painter.fillRect(rect(), accent);
    } else if (position_ % 2 == 1) {
        QColor stripe = palette().color(QPalette::WindowText);
        stripe.setAlphaF(0.03);
        painter.fillRect(rect(), stripe);
    }
}

// A right press counts as a click too, so the row whose menu opens is also the selected one.
// Accepting the event keeps it from travelling on to the widget behind the rows.
void CommandRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) emit clicked();
    event->accept();
}

// Qt delivers an ordinary press before the double click, so the row is already selected when this
// signal goes out.
void CommandRow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit doubleClicked();
    event->accept();
}

void CommandRow::contextMenuEvent(QContextMenuEvent* event) {
    emit contextMenuRequested(event->globalPos());
    event->accept();
}

// ---- VoiceCommandsEditorView ------------------------------------------------------------

VoiceCommandsEditorView::VoiceCommandsEditorView(QWidget* parent)
    : VoiceCommandsEditorView(VoiceCommandRegistry::shared(), parent) {}

// The widgets must exist before the signals are connected, since rebuild() and refreshNotice()
// write to them. The signals only tell of later changes, so both are called once by hand for the
// state the registry has now. `registry` is kept by reference and must outlive the view.
VoiceCommandsEditorView::VoiceCommandsEditorView(VoiceCommandRegistry& registry, QWidget* parent)
    : QWidget(parent), registry_(registry) {
    setObjectName(QStringLiteral("VoiceCommandsEditorView"));
    // The default opener passes the file to the desktop's program for its type and reports whether
    // that worked; openUserFile() shows a notice when it returns false.
    fileOpener_ = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    build();
    connect(&registry_, &VoiceCommandRegistry::builtInCommandsChanged, this, [this] { rebuild(); });
    connect(&registry_, &VoiceCommandRegistry::userCommandsChanged, this, [this] { rebuild(); });
    connect(&registry_, &VoiceCommandRegistry::disabledBuiltInIdsChanged, this, [this] { rebuild(); });
    connect(&registry_, &VoiceCommandRegistry::userFileProblemChanged, this, [this] { refreshNotice(); });
    rebuild();
    refreshNotice();
}

// The sheet and the confirmation have the window as their parent, not this view, so they would
// otherwise stay behind, with callbacks that still refer to the view.
VoiceCommandsEditorView::~VoiceCommandsEditorView() {
    if (sheet_) sheet_->deleteLater();
    if (resetConfirmation_) resetConfirmation_->deleteLater();
}

// Creates everything that lasts as long as the view; only the rows come and go in rebuild(). The
// two headings and the text for an empty custom section are made here as children of `content_`,
// but are put into its layout by rebuild(), which settles their order.
void VoiceCommandsEditorView::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(6);

    notice_ = makeLabel(QString(), TextStyle::caption, Shade::primary, true);
    notice_->setObjectName(QStringLiteral("fileNotice"));
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColour(notice_, kit::danger(this));
    notice_->hide();
    root->addWidget(notice_);

    auto* box = new RoundedBox(6.0);
    box->setObjectName(QStringLiteral("voiceCommandList"));
    box->setBorder(shade(this, Shade::quaternary));
    listBox_ = box;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("voiceCommandScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows take the focus themselves: one Tab stop for the list.
    scroll_->setFocusPolicy(Qt::NoFocus);
    // The height scales with the font: at a ratio of 1.5 the 200 become 300, and about the same
    // number of rows is visible.
    scroll_->setFixedHeight(int(kListHeight * kit::fontRatio()));
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("voiceCommandRows"));
    content_->setFocusPolicy(Qt::StrongFocus);
    content_->setAccessibleName(L10n::string(QStringLiteral("voice_commands.list")));
    // `content_` is a plain widget without key handling of its own, so its keys and focus changes
    // are handled in eventFilter().
    content_->installEventFilter(this);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(0);
    builtInHeading_ = makeHeading(L10n::string(QStringLiteral("voice_commands.section.builtin")), content_);
    builtInHeading_->setObjectName(QStringLiteral("builtInHeading"));
    customHeading_ = makeHeading(L10n::string(QStringLiteral("voice_commands.section.custom")), content_);
    customHeading_->setObjectName(QStringLiteral("customHeading"));
    noCustom_ = new QLabel(L10n::string(QStringLiteral("voice_commands.no_custom")), content_);
    noCustom_->setObjectName(QStringLiteral("noCustom"));
    noCustom_->setAlignment(Qt::AlignCenter);
    noCustom_->setWordWrap(true);
    noCustom_->setContentsMargins(8, 8, 8, 8);
    noCustom_->setFont(settings_ui::font(TextStyle::caption, QApplication::font()));
    setTextColour(noCustom_, shade(this, Shade::tertiary));
    scroll_->setWidget(content_);
    column->addWidget(scroll_);

    column->addWidget(makeDivider());
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("bottomBar"));
    bar->setAutoFillBackground(true);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, barPalette.color(QPalette::Window).darker(104));
    bar->setPalette(barPalette);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 2, 4, 2);
    barRow->setSpacing(0);
    add_ = makeBarButton(QStringLiteral("plus"), L10n::string(QStringLiteral("voice_commands.add")), this);
    add_->setObjectName(QStringLiteral("addButton"));
    barRow->addWidget(add_);
    barRow->addWidget(makeBarSeparator());
    remove_ = makeBarButton(QStringLiteral("minus"), L10n::string(QStringLiteral("voice_commands.remove")), this);
    remove_->setObjectName(QStringLiteral("removeButton"));
    barRow->addWidget(remove_);
    barRow->addWidget(makeBarSeparator());
    barRow->addStretch(1);
    more_ = makeBarButton(QStringLiteral("ellipsis.circle"), L10n::string(QStringLiteral("voice_commands.more")), this);
    more_->setObjectName(QStringLiteral("moreButton"));
    // The button has no action besides its menu, so a press opens it at once. The style sheet
    // below hides the small arrow that Qt would draw over the symbol.
    more_->setPopupMode(QToolButton::InstantPopup);
    more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    moreMenu_ = new QMenu(more_);
    reloadAction_ = moreMenu_->addAction(symbolIcon(QStringLiteral("arrow.clockwise"), shade(this, Shade::primary), 16),
                                         L10n::string(QStringLiteral("voice_commands.reload")));
    openFileAction_ = moreMenu_->addAction(symbolIcon(QStringLiteral("doc.text"), shade(this, Shade::primary), 16),
                                           L10n::string(QStringLiteral("voice_commands.open_json")));
    moreMenu_->addSeparator();
    resetAction_ = moreMenu_->addAction(symbolIcon(QStringLiteral("trash"), kit::danger(this), 16),
                                        L10n::string(QStringLiteral("voice_commands.reset")));
    more_->setMenu(moreMenu_);
    barRow->addWidget(more_);
    column->addWidget(bar);
    root->addWidget(box);

    connect(add_, &QToolButton::clicked, this, [this] { openAddSheet(); });
    connect(remove_, &QToolButton::clicked, this, [this] { removeSelected(); });
    connect(reloadAction_, &QAction::triggered, this, [this] { reload(); });
    connect(openFileAction_, &QAction::triggered, this, [this] { openUserFile(); });
    connect(resetAction_, &QAction::triggered, this, [this] { askToReset(); });

    // The list counts as one stop, followed by the bar's buttons from left to right.
    setTabOrder(content_, add_);
    setTabOrder(add_, remove_);
    setTabOrder(remove_, more_);
}

// Builds the whole list again from the registry and runs on each of its three list signals. One
// action may cause several rounds, so nothing here may depend on the rows of the round before. The
// selection is left alone, because its id can apply to the new rows too.
void VoiceCommandsEditorView::rebuild() {
    // The old rows go once the event that changed the lists is over: one of
    // them may be what the user just clicked.
    for (CommandRow* row : rows_) {
        // Deletion is put off, so the old row has to be hidden now or it would remain visible
        // among the new ones.
        row->hide();
        row->deleteLater();
    }
    // From here on no other method can reach a row that awaits deletion. The loop below frees only
    // the layout's items, spacer included; the headings and the empty text are widgets owned by
    // `content_` and are added again further down.
    rows_.clear();
    while (contentLayout_->count() > 0) delete contentLayout_->takeAt(0);

    // The ids of built-in commands that a user command replaces. Such a built-in gets no row of
    // its own: its replacement appears under the custom heading, so the command is not listed
    // twice.
    QSet<QString> overridden;
    for (const VoiceCommand& command : registry_.userCommands())
        if (command.overridesBuiltInId) overridden.insert(*command.overridesBuiltInId);
    const QSet<QString>& disabled = registry_.disabledBuiltInIds();

    const QList<VoiceCommand>& builtIns = registry_.builtInCommands();
    // Active means neither disabled nor overridden. With three built-ins that are all overridden
    // and none disabled, the result is false and the section disappears. If one of them is
    // disabled instead, the section stays, so that its dimmed row can be found and enabled again.
    const bool anyActiveBuiltIn = std::any_of(builtIns.begin(), builtIns.end(), [&](const VoiceCommand& command) {
        return !disabled.contains(command.id) && !overridden.contains(command.id);
    });
    const bool showBuiltIn = anyActiveBuiltIn || !disabled.isEmpty();
    builtInHeading_->setVisible(showBuiltIn);
    if (showBuiltIn) {
        contentLayout_->addWidget(builtInHeading_);
        for (int i = 0; i < builtIns.size(); ++i) {
            const VoiceCommand& command = builtIns.at(i);
            if (overridden.contains(command.id)) continue;
            auto* row = new CommandRow(command, true, command.overridesBuiltInId.has_value(),
                                       disabled.contains(command.id), i, content_);
            rows_.push_back(row);
            contentLayout_->addWidget(row);
        }
    }
    contentLayout_->addWidget(customHeading_);
    const QList<VoiceCommand>& users = registry_.userCommands();
    // The visibility is set on both paths, because the label survives from the previous round and
    // may have been shown then. The custom heading itself appears even when the section is empty.
    noCustom_->setVisible(users.isEmpty());
    if (users.isEmpty()) contentLayout_->addWidget(noCustom_);
    for (int i = 0; i < users.size(); ++i) {
        const VoiceCommand& command = users.at(i);
        auto* row = new CommandRow(command, false, command.overridesBuiltInId.has_value(), false, i, content_);
        rows_.push_back(row);
        contentLayout_->addWidget(row);
    }
    contentLayout_->addStretch(1);

    // Capturing the row pointer is sound because each connection ends when its sender, the same
    // row, is destroyed. The handlers look up the command when they run.
    for (CommandRow* row : rows_) {
        connect(row, &CommandRow::clicked, this, [this, row] {
            select(row->command().id);
            // Rows do not take the keyboard focus on a click, so it is given to `content_`, where
            // the arrow keys and Delete are handled.
            content_->setFocus(Qt::MouseFocusReason);
        });
        connect(row, &CommandRow::doubleClicked, this, [this, row] { activate(row); });
        connect(row, &CommandRow::contextMenuRequested, this,
                [this, row](const QPoint& position) { showContextMenu(row, position); });
        // Qt asks for an explicit show() of children that are created under a parent already on
        // screen.
        row->show();
    }
    // The new rows start unselected. The one with the remembered id gets its highlight back; if
    // the id is gone, no row is marked.
    refreshSelection();
    refreshBar();
}

std::vector<CommandRow*> VoiceCommandsEditorView::rows() const { return rows_; }

EditVoiceCommandSheet* VoiceCommandsEditorView::sheet() const { return sheet_; }
QMessageBox* VoiceCommandsEditorView::resetConfirmation() const { return resetConfirmation_; }

// Returns null for an id without a row, for instance that of a built-in command which has been
// overridden.
CommandRow* VoiceCommandsEditorView::row(const QString& id) const {
    for (CommandRow* row : rows_)
        if (row->command().id == id) return row;
    return nullptr;
}

// Does not check that the id exists. An unknown one marks no row, and nullopt clears the
// selection.
void VoiceCommandsEditorView::select(const std::optional<QString>& id) {
    selection_ = id;
    refreshSelection();
    refreshBar();
}

void VoiceCommandsEditorView::refreshSelection() {
    for (CommandRow* row : rows_) row->setSelected(selection_ && row->command().id == *selection_);
}

// Must run after any change of the selection or of the registry's lists, since both buttons depend
// on them. Reset is offered only when there is something to undo: a user command or a disabled
// built-in.
void VoiceCommandsEditorView::refreshBar() {
    remove_->setEnabled(canRemoveSelection());
    resetAction_->setEnabled(!registry_.userCommands().isEmpty() || !registry_.disabledBuiltInIds().isEmpty());
}

// Joins two independent messages: the registry's problem with its file, which stays until the
// registry drops it, and the notice about the user's last action. Clearing the second leaves the
// first visible, and the label is hidden only when both are absent.
void VoiceCommandsEditorView::refreshNotice() {
    QStringList lines;
    if (const auto& problem = registry_.userFileProblem()) {
        const QString key = problem->kind == VoiceCommandRegistry::FileProblem::Kind::unreadable
                                ? QStringLiteral("voice_commands.file_problem.unreadable")
                                : QStringLiteral("voice_commands.file_problem.not_saved");
        lines << L10n::string(key, {registry_.userFilePath(), problem->detail});
    }
    if (!transientNotice_.isEmpty()) lines << transientNotice_;
    notice_->setText(lines.join(QLatin1Char('\n')));
    notice_->setVisible(!lines.isEmpty());
}

// The actions call this with an empty text when they start, so a notice does not outlast the
// action it was about.
void VoiceCommandsEditorView::setTransientNotice(const QString& text) {
    transientNotice_ = text;
    refreshNotice();
}

// Goes by the commands in effect and not by the rows. A row can thus be selected, and enabled
// again through its menu, while the minus button stays disabled because its id is not among them.
bool VoiceCommandsEditorView::canRemoveSelection() const {
    if (!selection_) return false;
    const QList<VoiceCommand> effective = registry_.effectiveCommands();
    return std::any_of(effective.begin(), effective.end(),
                       [&](const VoiceCommand& command) { return command.id == *selection_; });
}

// The user commands are searched first, so an id found in both lists means the custom one. A
// custom command is deleted, whereas a built-in one is only disabled and can be enabled again. An
// id found in neither list just clears the selection.
void VoiceCommandsEditorView::removeSelected() {
    if (!selection_) return;
    const QString id = *selection_;
    setTransientNotice(QString());
    for (const VoiceCommand& command : registry_.userCommands()) {
        if (command.id == id) {
            const VoiceCommand found = command;  // the registry changes the list it is in
            // Cleared before the registry is called, because its signal runs rebuild() within that
            // call, and the bar should not be worked out from an id that is on its way out.
            selection_.reset();
            registry_.deleteUserCommand(found);
            select(std::nullopt);
            return;
        }
    }
    for (const VoiceCommand& command : registry_.builtInCommands()) {
        if (command.id == id) {
            const VoiceCommand found = command;
            selection_.reset();
            registry_.disableBuiltInCommand(found);
            break;
        }
    }
    select(std::nullopt);
}

// Common end of the three ways to open a sheet. The caller sets the field that tells which kind is
// open before calling, and the finished handler clears all three for Save, Cancel and Escape
// alike. Returning the focus to the list lets the user go on with the keyboard.
void VoiceCommandsEditorView::presentSheet(EditVoiceCommandSheet* sheet) {
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        showingAddSheet_ = false;
        editingCommand_.reset();
        editingBuiltIn_.reset();
        sheet_ = nullptr;
        content_->setFocus(Qt::OtherFocusReason);
    });
    // open() shows the sheet modal to its window and returns at once, so the callers must not
    // expect a result here; it arrives through the save callback.
    sheet->open();
}

// While a sheet is open, further requests are ignored, so the state fields keep describing the
// sheet on screen.
void VoiceCommandsEditorView::openAddSheet() {
    if (sheet_) return;
    setTransientNotice(QString());
    showingAddSheet_ = true;
    presentSheet(new EditVoiceCommandSheet(
        EditVoiceCommandSheet::Mode::add(), [this](const VoiceCommand& command) { registry_.addUserCommand(command); },
        window()));
}

// `command` is usually a reference into a row. The callback runs much later, when a rebuild may
// have deleted that row, so it captures its own copy. The registry gets both versions and can find
// the old one to replace.
void VoiceCommandsEditorView::editUserCommand(const VoiceCommand& command) {
    if (sheet_) return;
    setTransientNotice(QString());
    editingCommand_ = command;
    presentSheet(new EditVoiceCommandSheet(
        EditVoiceCommandSheet::Mode::edit(command),
        [this, opened = command](const VoiceCommand& edited) { registry_.updateUserCommand(opened, edited); },
        window()));
}

// The built-in command is not changed: the registry receives it together with the edited version
// and records an override. After that the list shows the edited version among the custom commands.
void VoiceCommandsEditorView::editBuiltInCommand(const VoiceCommand& command) {
    if (sheet_) return;
    setTransientNotice(QString());
    editingBuiltIn_ = command;
    presentSheet(new EditVoiceCommandSheet(
        EditVoiceCommandSheet::Mode::edit(command),
        [this, builtIn = command](const VoiceCommand& edited) { registry_.overrideBuiltInCommand(builtIn, edited); },
        window()));
}

void VoiceCommandsEditorView::disableBuiltIn(const VoiceCommand& command) {
    setTransientNotice(QString());
    // The argument may refer to a command inside a row or the registry's list, and the call below
    // can replace both. The copy stays valid throughout.
    const VoiceCommand target = command;
    if (selection_ && *selection_ == target.id) selection_.reset();
    registry_.disableBuiltInCommand(target);
    refreshBar();
}

// Takes a copy of the set, removes the one id and hands the whole set back, then asks the registry
// to save. An id that is not in the set changes nothing in it. The row is brought up to date by
// the registry's signal.
void VoiceCommandsEditorView::enableBuiltIn(const VoiceCommand& command) {
    setTransientNotice(QString());
    QSet<QString> ids = registry_.disabledBuiltInIds();
    ids.remove(command.id);
    registry_.setDisabledBuiltInIds(ids);
    registry_.saveUserCommands();
}

// For a command that overrides a built-in this is also what "restore default" does: once the
// override is gone, rebuild() no longer leaves the built-in out. The selection is dropped only if
// it was on this command.
void VoiceCommandsEditorView::deleteUserCommand(const VoiceCommand& command) {
    setTransientNotice(QString());
    const VoiceCommand target = command;
    if (selection_ && *selection_ == target.id) selection_.reset();
    registry_.deleteUserCommand(target);
    refreshSelection();
    refreshBar();
}

// Only asks the registry to read its file. New rows, or a notice about an unreadable file, come
// through the signals connected in the constructor.
void VoiceCommandsEditorView::reload() {
    setTransientNotice(QString());
    registry_.loadUserCommands();
}

// A missing file gets a message of its own, since that is a different case from a file that no
// program could open. The second message names the path so that the user can open it by other
// means.
void VoiceCommandsEditorView::openUserFile() {
    const QString path = registry_.userFilePath();
    if (!QFileInfo::exists(path)) {
        setTransientNotice(L10n::string(QStringLiteral("voice_commands.open_json.missing")));
        return;
    }
    if (fileOpener_ && fileOpener_(path)) {
        setTransientNotice(QString());
        return;
    }
    setTransientNotice(L10n::string(QStringLiteral("voice_commands.open_json.failed"), {path}));
}

// Opens without blocking; the reset itself happens in the finished handler. A second request while
// the question is on screen is ignored.
void VoiceCommandsEditorView::askToReset() {
    if (resetConfirmation_) return;
    QMessageBox* box = kit::makeConfirmation(window(), {L10n::string(QStringLiteral("voice_commands.reset.confirm_title")),
                                                        L10n::string(QStringLiteral("voice_commands.reset.confirm_message")),
                                                        L10n::string(QStringLiteral("voice_commands.reset.confirm_action")),
                                                        true});
    box->setObjectName(QStringLiteral("resetConfirmation"));
    QPushButton* confirm = kit::confirmButton(box);
    confirm->setObjectName(QStringLiteral("confirmReset"));
    setTextColour(confirm, kit::danger(this));
    kit::cancelButton(box)->setObjectName(QStringLiteral("cancelReset"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    resetConfirmation_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        resetConfirmation_ = nullptr;
        // Compares the button and not a result code, so Cancel, Escape and closing the box all
        // leave the registry as it is.
        if (box->clickedButton() != confirm) return;
        setTransientNotice(QString());
        registry_.resetAll();
        // The selected command may have been a custom one that no longer exists, so the selection
        // is cleared after the reset.
        select(std::nullopt);
    });
    box->open();
}

// The shared action of a double click and Return. A disabled built-in command does nothing here:
// it has to be enabled through its menu before it can be edited.
void VoiceCommandsEditorView::activate(const CommandRow* row) {
    if (!row) return;
    if (!row->isBuiltIn()) editUserCommand(row->command());
    else if (!row->isDisabled()) editBuiltInCommand(row->command());
}

// Builds the menu without showing it. The caller takes care of its lifetime; without a `parent` it
// belongs to this view.
QMenu* VoiceCommandsEditorView::makeContextMenu(const CommandRow* row, QWidget* parent) {
    auto* menu = new QMenu(parent ? parent : this);
    menu->setObjectName(QStringLiteral("commandContextMenu"));
    // The actions capture this copy and not the row, because the list can be rebuilt while the
    // menu is open and the row would then be gone.
    const VoiceCommand command = row->command();
    const QColor primary = shade(this, Shade::primary);
    const QColor red = kit::danger(this);
    // A disabled built-in command offers a single action and returns early, so it can be neither
    // edited nor disabled a second time.
    if (row->isBuiltIn() && row->isDisabled()) {
        QAction* enable =
            menu->addAction(symbolIcon(QStringLiteral("checkmark.circle"), primary, 16), L10n::string(QStringLiteral("voice_commands.enable")));
        connect(enable, &QAction::triggered, this, [this, command] { enableBuiltIn(command); });
        return menu;
    }
    QAction* edit = menu->addAction(symbolIcon(QStringLiteral("pencil"), primary, 16),
                                    L10n::string(QStringLiteral("voice_commands.edit")));
    menu->addSeparator();
    if (row->isBuiltIn()) {
        connect(edit, &QAction::triggered, this, [this, command] { editBuiltInCommand(command); });
        QAction* disable = menu->addAction(symbolIcon(QStringLiteral("eye.slash"), red, 16),
                                           L10n::string(QStringLiteral("voice_commands.disable")));
        connect(disable, &QAction::triggered, this, [this, command] { disableBuiltIn(command); });
    } else {
        connect(edit, &QAction::triggered, this, [this, command] { editUserCommand(command); });
        // Deleting an override brings the built-in command back, so the same action is named and
        // drawn as a restore. Both wordings lead to deleteUserCommand().
        const bool restores = command.overridesBuiltInId.has_value();
        QAction* remove = menu->addAction(
            symbolIcon(restores ? QStringLiteral("arrow.uturn.backward") : QStringLiteral("trash"), red, 16),
            L10n::string(restores ? QStringLiteral("voice_commands.restore_default") : QStringLiteral("voice_commands.delete")));
        connect(remove, &QAction::triggered, this, [this, command] { deleteUserCommand(command); });
    }
    return menu;
}

// popup() returns immediately, so the menu cannot live on the stack; the attribute deletes it when
// it closes.
void VoiceCommandsEditorView::showContextMenu(CommandRow* row, const QPoint& globalPosition) {
    QMenu* menu = makeContextMenu(row);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPosition);
}

// Moves by `step` rows and stops at the ends without wrapping. With five rows and the second one
// selected, index 1, a step of -5 gives -4, which is clamped to 0, and a step of 5 gives 6,
// clamped to 4. Without a selection, Down begins at the first row and Up at the last.
void VoiceCommandsEditorView::moveSelection(int step) {
    if (rows_.empty()) return;
    int index = -1;
    for (int i = 0; i < int(rows_.size()); ++i)
        if (selection_ && rows_[i]->command().id == *selection_) index = i;
    if (index < 0) index = step > 0 ? 0 : int(rows_.size()) - 1;
    else index = std::clamp(index + step, 0, int(rows_.size()) - 1);
    select(rows_[index]->command().id);
    scroll_->ensureWidgetVisible(rows_[index], 0, 0);
}

// Handles the keys and focus changes of `content_`. Returning true consumes a key, so the scroll
// area does not also scroll on it; keys not handled here go on to the base class, which keeps Tab
// working.
bool VoiceCommandsEditorView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_) {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // The cast relies on build() having stored a RoundedBox in `listBox_`. The border is
            // the only sign that the list has the focus, since the rows never hold it themselves.
            static_cast<RoundedBox*>(listBox_)->setBorder(event->type() == QEvent::FocusIn
                                                              ? palette().color(QPalette::Highlight)
                                                              : shade(this, Shade::quaternary));
        } else if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Looked up by id at each key press, because the rows may have been rebuilt since the
            // last one. It is null when nothing is selected or the id has no row.
            CommandRow* selected = selection_ ? row(*selection_) : nullptr;
            switch (key->key()) {
            case Qt::Key_Up: moveSelection(-1); return true;
            case Qt::Key_Down: moveSelection(1); return true;
            case Qt::Key_Home: moveSelection(-int(rows_.size())); return true;
            case Qt::Key_End: moveSelection(int(rows_.size())); return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (selected) activate(selected);
                return true;
            case Qt::Key_Delete:
            case Qt::Key_Backspace:
                // The same condition as for the minus button, so the keys cannot remove what the
                // button would refuse.
                if (canRemoveSelection()) removeSelected();
                return true;
            case Qt::Key_Menu:
                // Opened from the keyboard there is no pointer position, so the menu appears at
                // the lower edge of the row, a third of the way in: 100 pixels from the left for a
                // row 300 wide.
                if (selected) showContextMenu(selected, selected->mapToGlobal(QPoint(selected->width() / 3, selected->height())));
                return true;
            case Qt::Key_F10:
                // Shift+F10 is the usual keyboard shortcut for a context menu. F10 without Shift,
                // or without a selected row, is passed on.
                if (selected && (key->modifiers() & Qt::ShiftModifier)) {
                    showContextMenu(selected, selected->mapToGlobal(QPoint(selected->width() / 3, selected->height())));
                    return true;
                }
                break;
            default: break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Spontaneous show events come from the window system, for example when a minimised window is
// restored. They are skipped, so the file is read when the program shows the page and not each
// time the window returns.
void VoiceCommandsEditorView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The file as it is now: edits made to it by hand show when the page opens.
    if (!event->spontaneous()) registry_.loadUserCommands();
}
