/*
 * Shows the registry's tones as rows in two folding groups and turns clicks on a row into registry
 * calls or an opened editor. The section's rebuild empties both lists and makes every row anew
 * from the registry, and it runs again on tonesChanged, so a row is a snapshot that is replaced,
 * not updated. Hiding is the exception: a row follows hiddenBarToneIdsChanged and redraws its own
 * eye button. Reset and delete go from a row to the registry once confirmed, while edit and
 * duplicate go back through callbacks to the section, which holds the one editor.
 */
#include "ui/settings/tones_management_section.h"

#include "core/l10n.h"
#include "ui/settings/local_model_engine.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/edit_tone_sheet.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>

#include "ui/kit/confirmation.h"
#include "ui/kit/disclosure_button.h"
#include "ui/kit/palette.h"
#include <QPushButton>
#include <QVBoxLayout>

using namespace settings_ui;

namespace {


// A group's title row: the disclosure chevron, the title and a count; the
// whole row toggles the group.
kit::DisclosureButton* makeGroupHeader(const QString& title, Badge*& count, QWidget* parent) {
    // The count badge is handed back through the reference parameter, because rebuild writes the
    // number into it later; the "0" is only its text until then.
    auto* header = new kit::DisclosureButton(title, kit::DisclosureButton::Look::heading, TextStyle::subheadline, parent);
    count = new Badge(QStringLiteral("0"), TextStyle::caption2);
    count->setObjectName(QStringLiteral("countBadge"));
    QColor fill = shade(parent, Shade::quaternary);
    // Scales the shade's own transparency instead of replacing it: an alpha of 0.5 would become
    // 0.3.
    fill.setAlphaF(fill.alphaF() * 0.6);
    count->setFill(fill);
    count->setCapsule(true);
    setTextColour(count, shade(parent, Shade::secondary));
    header->setTrailingWidget(count);
    return header;
}

// The rows of a group on a rounded background, dividers between rows.
RoundedBox* makeGroupList(QVBoxLayout*& list, QWidget* owner) {
    // Made without a parent; the layout the caller adds it to gives it one. The list layout
    // belongs to the box, which lets rebuild find the box again through the layout's
    // parentWidget().
    auto* box = new RoundedBox(6.0);
    QColor background = owner->palette().color(QPalette::Base);
    background.setAlphaF(0.5);
    box->setFill(background);
    list = new QVBoxLayout(box);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    return box;
}

// Empties the layout for the next fill. takeAt hands over the layout item, and deleting that item
// leaves its widget alive, so the widget has to be disposed of separately. deleteLater waits for
// the event loop, so a row whose own click handler led to this rebuild still exists when that
// handler returns.
void clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
}

}  // namespace

// ---- ToneRow -------------------------------------------------------------------------------

ToneRow::ToneRow(const RewriteTone& tone, TonesRegistry& registry, std::function<void()> onEdit,
                 std::function<void()> onDuplicate, QWidget* parent)
    : QWidget(parent), tone_(tone), registry_(registry) {
    // Badges, summary and the choice of buttons are settled here from the tone and its override
    // state and stay as they are for the row's life. An unedited built-in tone gets three buttons
    // (visibility, edit, duplicate), an edited one gets reset as a fourth, and an own tone gets
    // delete as a fourth.
    setObjectName(QStringLiteral("toneRow"));
    setProperty("toneId", tone.id);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 6, 10, 6);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* icon = makeSymbolLabel(tone.iconName, shade(this, Shade::secondary), 16);
    icon->setFixedSize(22, 22);
    row->addWidget(icon);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    auto* name = makeLabel(tone.name, TextStyle::body);
    name->setObjectName(QStringLiteral("toneName"));
    nameRow->addWidget(name);
    if (tone.isBuiltIn) {
        builtInBadge_ = new Badge(L10n::string(QStringLiteral("tones.row.builtin_badge")), TextStyle::caption2);
        builtInBadge_->setObjectName(QStringLiteral("builtInBadge"));
        builtInBadge_->setInsets(5, 1);
        builtInBadge_->setCapsule(true);
        QColor fill = shade(this, Shade::quaternary);
        fill.setAlphaF(fill.alphaF() * 0.6);
        builtInBadge_->setFill(fill);
        nameRow->addWidget(builtInBadge_);
        // Asked only for built-in tones, so the edited badge can appear only beside the built-in
        // one.
        if (registry.isOverridden(tone.id)) {
            editedBadge_ = new Badge(L10n::string(QStringLiteral("tones.row.edited_badge")), TextStyle::caption2);
            editedBadge_->setObjectName(QStringLiteral("editedBadge"));
            editedBadge_->setInsets(5, 1);
            editedBadge_->setCapsule(true);
            // The same warning colour serves twice: at 15% opacity as the fill and in full as the
            // text.
            QColor fill15 = kit::warning();
            fill15.setAlphaF(0.15);
            editedBadge_->setFill(fill15);
            setTextColour(editedBadge_, kit::warning());
            nameRow->addWidget(editedBadge_);
        }
    }
    row->addLayout(nameRow);
    row->addStretch(1);

    const QColor secondary = shade(this, Shade::secondary);
    // The symbol and the empty tooltip are placeholders; updateVisibilityButton, called at the end
    // of the constructor, sets both from the registry.
    visibility_ = new SymbolButton(QStringLiteral("eye"), secondary, QString());
    visibility_->setObjectName(QStringLiteral("visibilityButton"));
    connect(visibility_, &QAbstractButton::clicked, this, [this] { toggleHidden(); });
    row->addWidget(visibility_);
    edit_ = new SymbolButton(QStringLiteral("pencil"), secondary, L10n::string(QStringLiteral("tones.row.edit_help")));
    edit_->setObjectName(QStringLiteral("editButton"));
    // The callback is copied into the connection. An empty std::function throws when called, hence
    // the test before the call.
    connect(edit_, &QAbstractButton::clicked, this, [onEdit] {
        if (onEdit) onEdit();
    });
    row->addWidget(edit_);
    duplicate_ =
        new SymbolButton(QStringLiteral("doc.on.doc"), secondary, L10n::string(QStringLiteral("tones.row.duplicate_help")));
    duplicate_->setObjectName(QStringLiteral("duplicateButton"));
    connect(duplicate_, &QAbstractButton::clicked, this, [onDuplicate] {
        if (onDuplicate) onDuplicate();
    });
    row->addWidget(duplicate_);
    // The pointer stays null when the condition fails, which is how resetButton() reports that the
    // row has no such button; delete_ below works the same way.
    if (tone.isBuiltIn && registry.isOverridden(tone.id)) {
        reset_ = new SymbolButton(QStringLiteral("arrow.uturn.backward"), secondary,
                                  L10n::string(QStringLiteral("tones.row.reset_help")));
        reset_->setObjectName(QStringLiteral("resetButton"));
        connect(reset_, &QAbstractButton::clicked, this, [this] { askReset(); });
        row->addWidget(reset_);
    }
    if (!tone.isBuiltIn) {
        delete_ = new SymbolButton(QStringLiteral("trash"), secondary, L10n::string(QStringLiteral("tones.row.delete_help")));
        delete_->setObjectName(QStringLiteral("deleteButton"));
        connect(delete_, &QAbstractButton::clicked, this, [this] { askDelete(); });
        row->addWidget(delete_);
    }
    column->addLayout(row);
    if (!tone.summary.isEmpty()) {
        summary_ = makeLabel(tone.summary, TextStyle::caption, Shade::secondary, true);
        summary_->setObjectName(QStringLiteral("toneSummary"));
        // Lines the summary up with the name above it: 22 for the icon's width plus 10 for the
        // row's spacing make 32.
        summary_->setContentsMargins(32, 0, 0, 0);
        column->addWidget(summary_);
    }
    // Has to come after visibility_ is created, since it writes to that button.
    updateVisibilityButton();
    // The signal reaches every row, and each looks up its own id again. With the row as context
    // object, the connection ends when the row is destroyed.
    connect(&registry_, &TonesRegistry::hiddenBarToneIdsChanged, this, [this] { updateVisibilityButton(); });
}

// The symbol tells the present state and the tooltip what a click would do: a hidden tone has the
// struck-out eye and the text for showing it.
void ToneRow::updateVisibilityButton() {
    const bool hidden = registry_.hiddenBarToneIds().contains(tone_.id);
    visibility_->setSymbol(hidden ? QStringLiteral("eye.slash") : QStringLiteral("eye"),
                           hidden ? kit::warning() : shade(this, Shade::secondary));
    visibility_->setToolTip(hidden ? L10n::string(QStringLiteral("tones.row.show_in_bar_help"))
                                   : L10n::string(QStringLiteral("tones.row.hide_from_bar_help")));
}

// Works from the registry's present list, not from a flag in the row. A tone in the list gives
// contains() true, so setHidden receives false and the tone is shown again. The button itself is
// redrawn by the change signal, not here.
void ToneRow::toggleHidden() { registry_.setHidden(!registry_.hiddenBarToneIds().contains(tone_.id), tone_.id); }

// Returns as soon as the box is open; the reset happens later, and only if the confirming button
// is clicked.
void ToneRow::askReset() {
    QMessageBox* box = kit::makeConfirmation(
        this, {L10n::string(QStringLiteral("tones.row.reset_confirm.title"), {tone_.name}),
               L10n::string(QStringLiteral("tones.row.reset_confirm.message")),
               L10n::string(QStringLiteral("tones.row.reset_confirm.reset_button")), true});
    box->setObjectName(QStringLiteral("resetConfirmation"));
    // A new box is made for each question, so the old one is destroyed on closing. confirmation_
    // is a QPointer and becomes null with it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* reset = kit::confirmButton(box);
    reset->setObjectName(QStringLiteral("confirmReset"));
    kit::cancelButton(box)->setObjectName(QStringLiteral("cancelReset"));
    // The slot works with a copied id and the registry as its context, and touches nothing of the
    // row. That matters because a change in the registry can make the section rebuild and discard
    // this row.
    const QString id = tone_.id;
    TonesRegistry* registry = &registry_;
    connect(reset, &QPushButton::clicked, registry, [registry, id] { registry->resetOverride(id); });
    confirmation_ = box;
    box->open();
}

// Asks in the same way as askReset. The row does not remove itself after a deletion; it disappears
// when the section rebuilds on tonesChanged.
void ToneRow::askDelete() {
    QMessageBox* box = kit::makeConfirmation(
        this, {L10n::string(QStringLiteral("tones.row.delete_confirm.title"), {tone_.name}),
               L10n::string(QStringLiteral("tones.row.delete_confirm.message")),
               L10n::string(QStringLiteral("common.delete")), true});
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = kit::confirmButton(box);
    remove->setObjectName(QStringLiteral("confirmDelete"));
    kit::cancelButton(box)->setObjectName(QStringLiteral("cancelDelete"));
    // Copied for the same reason as in askReset: the row may be on its way out once the registry
    // has changed.
    const QString id = tone_.id;
    TonesRegistry* registry = &registry_;
    connect(remove, &QPushButton::clicked, registry, [registry, id] { registry->deleteCustom(id); });
    confirmation_ = box;
    box->open();
}

// ---- TonesManagementSection ------------------------------------------------------------------

TonesManagementSection::TonesManagementSection(TonesRegistry& registry, EngineSettingsManager& engineSettings,
                                               LocalModelEngine& localModel, QWidget* parent)
    : QWidget(parent), registry_(registry), engineSettings_(engineSettings), localModel_(localModel) {
    // Both groups' headers, lists and counts must exist before the rebuild at the end, which
    // writes to all of them without null checks.
    setObjectName(QStringLiteral("TonesManagementSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);

    // The section's header above the card names the tones already; the
    // card's own row holds only the button that adds one.
    auto* header = new QHBoxLayout;
    header->addStretch(1);
    auto* create = new QPushButton(symbolIcon(QStringLiteral("plus"), palette().color(QPalette::Highlight)),
                                   L10n::string(QStringLiteral("tones.new_button")));
    create->setObjectName(QStringLiteral("newToneButton"));
    create->setFlat(true);
    connect(create, &QPushButton::clicked, this, [this] { openCreate(); });
    newTone_ = create;
    header->addWidget(create);
    column->addLayout(header);
    column->addWidget(makeLabel(L10n::string(QStringLiteral("tones.library.description")), TextStyle::caption,
                                Shade::secondary, true));

    kit::DisclosureButton* builtInHeader = makeGroupHeader(L10n::string("tones.group.built_in"), builtInCount_, this);
    builtInHeader->setObjectName(QStringLiteral("builtInGroupHeader"));
    // The section's own flag decides the new state, and the setter then passes it to the header
    // and the content.
    connect(builtInHeader, &QAbstractButton::clicked, this, [this] { setBuiltInsExpanded(!builtInsExpanded_); });
    builtInsHeader_ = builtInHeader;
    column->addWidget(builtInHeader);
    // Here the rounded box is itself the content that folds. The custom group needs a wrapper
    // around its box, because it shows either the list or the text for an empty group.
    builtInsContent_ = makeGroupList(builtInsList_, this);
    builtInsContent_->setObjectName(QStringLiteral("builtInGroup"));
    builtInsContent_->setContentsMargins(0, 4, 0, 0);
    column->addWidget(builtInsContent_);

    kit::DisclosureButton* customHeader = makeGroupHeader(L10n::string("tones.group.custom"), customCount_, this);
    customHeader->setObjectName(QStringLiteral("customGroupHeader"));
    connect(customHeader, &QAbstractButton::clicked, this, [this] { setCustomsExpanded(!customsExpanded_); });
    customsHeader_ = customHeader;
    column->addWidget(customHeader);
    // Holds the list box and the empty text together, so folding the group hides whichever of them
    // is in use.
    customsContent_ = new QWidget;
    customsContent_->setObjectName(QStringLiteral("customGroup"));
    auto* customsColumn = new QVBoxLayout(customsContent_);
    customsColumn->setContentsMargins(0, 4, 0, 0);
    customsColumn->setSpacing(0);
    RoundedBox* customsBox = makeGroupList(customsList_, this);
    customsBox->setObjectName(QStringLiteral("customList"));
    customsColumn->addWidget(customsBox);
    customsEmpty_ = makeLabel(L10n::string(QStringLiteral("tones.group.custom.empty")), TextStyle::caption, Shade::secondary,
                              true);
    customsEmpty_->setObjectName(QStringLiteral("customsEmpty"));
    customsEmpty_->setContentsMargins(0, 6, 0, 6);
    customsColumn->addWidget(customsEmpty_);
    column->addWidget(customsContent_);

    connect(&registry_, &TonesRegistry::tonesChanged, this, [this] { rebuild(); });
    rebuild();
}

// Keeps flag, header and content in step. Calling it with the present value is allowed, and
// rebuild relies on that to apply the stored state again.
void TonesManagementSection::setBuiltInsExpanded(bool expanded) {
    builtInsExpanded_ = expanded;
    builtInsHeader_->setExpanded(expanded);
    builtInsContent_->setVisible(expanded);
}

void TonesManagementSection::setCustomsExpanded(bool expanded) {
    customsExpanded_ = expanded;
    customsHeader_->setExpanded(expanded);
    customsContent_->setVisible(expanded);
}

// The folding state lives in the section, not in the rows, so it outlasts the rebuild. Pointers to
// rows obtained earlier do not: those rows are already marked for deletion.
void TonesManagementSection::rebuild() {
    clear(builtInsList_);
    clear(customsList_);
    QList<RewriteTone> builtIns, customs;
    // One pass splits the tones, and appending keeps the registry's order within each group.
    for (const RewriteTone& tone : registry_.tones()) (tone.isBuiltIn ? builtIns : customs).append(tone);
    const auto fill = [this](QVBoxLayout* list, const QList<RewriteTone>& tones) {
        for (int i = 0; i < tones.size(); ++i) {
            // A copy of its own, which both lambdas capture by value, since the lists are gone by
            // the time a button is clicked.
            const RewriteTone tone = tones.at(i);
            list->addWidget(new ToneRow(tone, registry_, [this, tone] { openEdit(tone); }, [this, tone] { openDuplicate(tone); }));
            // Dividers go between rows only: three tones give two dividers and five layout items.
            if (i + 1 < tones.size()) list->addWidget(makeDivider());
        }
    };
    fill(builtInsList_, builtIns);
    fill(customsList_, customs);
    builtInCount_->setText(QString::number(builtIns.size()));
    customCount_->setText(QString::number(customs.size()));
    // The list's parent widget is the rounded box. It is hidden when there are no own tones, so
    // that no empty background shows beside the text.
    customsList_->parentWidget()->setVisible(!customs.isEmpty());
    customsEmpty_->setVisible(customs.isEmpty());
    // Applies the stored folding state; in the constructor's first rebuild this is what collapses
    // the built-in group.
    setBuiltInsExpanded(builtInsExpanded_);
    setCustomsExpanded(customsExpanded_);
}

// Reads the rows back from the layout. The cast gives null for the dividers, which leaves them
// out.
QList<ToneRow*> TonesManagementSection::builtInRows() const {
    QList<ToneRow*> rows;
    for (int i = 0; i < builtInsList_->count(); ++i)
        if (auto* row = qobject_cast<ToneRow*>(builtInsList_->itemAt(i)->widget())) rows.append(row);
    return rows;
}

QList<ToneRow*> TonesManagementSection::customRows() const {
    QList<ToneRow*> rows;
    for (int i = 0; i < customsList_->count(); ++i)
        if (auto* row = qobject_cast<ToneRow*>(customsList_->itemAt(i)->widget())) rows.append(row);
    return rows;
}

// Searches the built-in rows first, then the own ones, and returns null for an unknown id. The
// result is good only until the next rebuild.
ToneRow* TonesManagementSection::row(const QString& toneId) const {
    for (ToneRow* r : builtInRows() + customRows())
        if (r->tone().id == toneId) return r;
    return nullptr;
}

void TonesManagementSection::openCreate() {
    showingCreate_ = true;
    openEditor(nullptr, int(EditToneSheet::Mode::Kind::create));
}

void TonesManagementSection::openEdit(const RewriteTone& tone) {
    // Kept as a copy, so editingTone() still has the tone after a rebuild has replaced the row
    // that asked for the edit.
    editingTone_ = tone;
    openEditor(&tone, int(EditToneSheet::Mode::Kind::edit));
}

void TonesManagementSection::openDuplicate(const RewriteTone& tone) {
    duplicatingFrom_ = tone;
    openEditor(&tone, int(EditToneSheet::Mode::Kind::duplicate));
}

// The common end of create, edit and duplicate. A null tone, as create passes, leaves the mode's
// tone as the default made it.
void TonesManagementSection::openEditor(const RewriteTone* tone, int kind) {
    // Only one editor at a time; editor_ becomes null by itself when the closed sheet is
    // destroyed, which allows the next one.
    if (editor_) return;
    EditToneSheet::Mode mode;
    mode.kind = EditToneSheet::Mode::Kind(kind);
    if (tone) mode.tone = *tone;
    // The window is the parent, not a row, so a rebuild behind the open sheet does not destroy it.
    auto* sheet = new EditToneSheet(mode, {}, registry_, engineSettings_, localModel_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // However the sheet goes, the state that opened it is cleared.
    connect(sheet, &QDialog::finished, this, [this] {
        // finished is emitted for accepting and rejecting alike, so one handler covers both.
        editingTone_.reset();
        duplicatingFrom_.reset();
        showingCreate_ = false;
    });
    editor_ = sheet;
    sheet->open();
}
