/*
 * Builds the profile sheet and keeps its controls in step with one ProfileForm value, form_, which
 * holds everything the user has chosen. A control's handler calls a setter that writes to form_;
 * apart from the name and site pattern setters, these end in refresh(), which sets visibility,
 * footers, selections, the confirm button and the sheet's size from form_ again. The constructor
 * must create form_ before build(), and build() must create the controls before the first
 * refresh(). Pickers are filled and selected with their signals blocked, so that updates from code
 * are not taken for user edits. The rules engine receives the profile only in save(), while tone
 * changes go to the registry at once.
 */
#include "ui/settings/add_rule_sheet.h"

#include "core/l10n.h"
#include "profiles/app_rules_engine.h"
#include "ui/settings/local_model_engine.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/edit_tone_sheet.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window_fit.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "ui/kit/confirmation.h"
#include "ui/kit/palette.h"
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

using namespace settings_ui;

namespace {

// Looks the key up in the string table and falls back to the given English text, read as UTF-8,
// when the table has no such key.
QString text(const char* key, const char* english) {
    const QString k = QString::fromLatin1(key);
    return L10n::hasKey(k) ? L10n::string(k) : QString::fromUtf8(english);
}

// A row of a form: its label on the left, the control on the right; the
// label above the control where the row is narrower than the two side by
// side (a larger font on a small screen). The label is never cut.
class LabelledRow : public QWidget {
public:
    // Both widgets become children of the row, which then owns them and places them itself,
    // without a layout. The height-for-width flag has to be set on the size policy as well,
    // because a parent layout consults the policy before it asks heightForWidth().
    LabelledRow(QLabel* caption, QWidget* control) : caption_(caption), control_(control) {
        caption->setParent(this);
        control->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // The preferred size is the side-by-side arrangement, while the minimum width below is that of
    // the wider of the two widgets alone. The gap between them is what lets a layout squeeze the
    // row until it stacks.
    QSize sizeHint() const override { return {sideBySideWidth(), rowHeight(true)}; }
    QSize minimumSizeHint() const override {
        return {std::max(caption_->minimumSizeHint().width(), control_->minimumSizeHint().width()), rowHeight(false)};
    }
    bool hasHeightForWidth() const override { return true; }
    // Uses the same threshold as place(); if the two differed, the row would get the height of one
    // arrangement and be laid out in the other. With a 90 pixel caption and a control at least 200
    // wide the threshold is 150 + 10 + 200 = 360: a width of 400 goes side by side, 350 is
    // stacked.
    int heightForWidth(int width) const override { return rowHeight(width >= sideBySideWidth()); }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void showEvent(QShowEvent*) override { place(); }

private:
    static constexpr int kGap = 10;
    // The floor of 150 lines up the controls of neighbouring rows: every caption up to that width
    // puts its control at x = 160. A longer caption pushes only its own control further right.
    int captionWidth() const { return std::max(150, caption_->sizeHint().width()); }
    int sideBySideWidth() const { return captionWidth() + kGap + control_->minimumSizeHint().width(); }
    // For a caption 16 high and a control 28 high this gives 28 side by side and 16 + 4 + 28 = 48
    // stacked. The 4 is the same spacing place() puts under the caption.
    int rowHeight(bool sideBySide) const {
        const int caption = caption_->sizeHint().height(), control = control_->sizeHint().height();
        return sideBySide ? std::max(caption, control) : caption + 4 + control;
    }
    void place() {
        const int caption = caption_->sizeHint().height(), control = control_->sizeHint().height();
        // Side by side, the control takes all the width left after the caption column, and both
        // are centred vertically. Stacked, each gets the full width of the row.
        if (width() >= sideBySideWidth()) {
            const int x = captionWidth() + kGap;
            caption_->setGeometry(0, (height() - caption) / 2, captionWidth(), caption);
            control_->setGeometry(x, (height() - control) / 2, width() - x, control);
        } else {
            caption_->setGeometry(0, 0, width(), caption);
            control_->setGeometry(0, caption + 4, width(), control);
        }
    }

    QLabel* caption_;
    QWidget* control_;
};

QWidget* labelledRow(const QString& label, QWidget* control, const QString& name) {
    auto* row = new LabelledRow(makeLabel(label, TextStyle::body), control);
    row->setObjectName(name);
    return row;
}

// Selects the entry whose data equals the tag. The signal is blocked so that the selection does
// not run the picker's handler and write back to the form. A tag with no entry makes findData()
// return -1, which leaves the picker with nothing selected.
void selectData(QComboBox* picker, const QString& tag) {
    const QSignalBlocker blocker(picker);
    picker->setCurrentIndex(picker->findData(tag));
}

// The key is built from the action's raw value, so each action kind needs a footer string under
// the matching key, and renaming a raw value means renaming its string too.
QString footerKey(ProfileForm::ActionKind kind) {
    return QStringLiteral("profiles.add.action.footer.") + ProfileForm::rawValue(kind);
}

}  // namespace

// The pointers refer to shared objects that the struct does not own. Other objects can be put in
// their place by filling the struct by hand, but the sheet dereferences the registry, and the
// engine on saving, without a null check.
ProfileEditorServices ProfileEditorServices::system() {
    ProfileEditorServices services;
    services.engine = &AppRulesEngine::shared();
    services.registry = &TonesRegistry::shared();
    services.engineSettings = &EngineSettingsManager::shared();
    services.localModel = &LocalModelEngine::shared();
    services.runningApps = [] { return AppRulesEngine::runningApps(); };
    services.installedName = ProfileForm::installedApplicationName();
    services.preparation = ProfileForm::ModelPreparation::system();
    return services;
}

// services_ is declared before form_ and so is initialised first. form_ is ready before the body
// runs, which build() relies on, since it asks form_.isEditing() to choose titles and controls.
AddRuleSheet::AddRuleSheet(ProfileEditorServices services, std::optional<AppRewriteRule> editingRule, QWidget* parent)
    : QDialog(parent),
      services_(std::move(services)),
      form_(editingRule ? ProfileForm::forEditing(*editingRule) : ProfileForm::forNewProfile()) {
    setObjectName(QStringLiteral("AddRuleSheet"));
    setWindowModality(Qt::WindowModal);
    build();
    setWindowTitle(title_->text());
    // Keeps the list right when the registry changes while the sheet is open. The picker is
    // refilled before refresh(), because refresh() can select only a tone that is already in the
    // list. With the sheet as context object, the connection ends when the sheet is destroyed.
    connect(services_.registry, &TonesRegistry::tonesChanged, this, [this] {
        fillTonePicker();
        refresh();
    });
    // The pickers still stand on their first entries after build(); this call brings them to the
    // form's values and hides the rows that do not apply.
    refresh();
}

void AddRuleSheet::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    title_ = makeLabel(L10n::string(form_.isEditing() ? QStringLiteral("profiles.add.title.edit")
                                                      : QStringLiteral("profiles.add.title.add")),
                       TextStyle::headline);
    title_->setObjectName(QStringLiteral("sheetTitle"));
    title_->setContentsMargins(20, 20, 20, 12);
    root->addWidget(title_);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("profileForm"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(20, 0, 20, 8);
    sections->setSpacing(16);
    sections->addWidget(buildApplicationSection());
    sections->addWidget(buildActionSection());
    sections->addWidget(buildRewriteEngineSection());
    sections->addWidget(buildTranscriptionSection());
    // Takes up the spare height, so that the sections stay together at the top when some of them
    // are hidden.
    sections->addStretch(1);
    scroll_->setWidget(content);
    root->addWidget(scroll_, 1);
    // The title and the buttons are outside the scroll area and stay in view however long the form
    // gets.
    root->addLayout(buildButtonBar());
}

// The application: picked among the running ones or typed for a new
// profile, shown read-only for an existing one; the profile's name and,
// for a browser, its sites.
FormSection* AddRuleSheet::buildApplicationSection() {
    appSection_ = new FormSection(L10n::string(QStringLiteral("profiles.add.section.app")),
                                  L10n::string(QStringLiteral("profiles.add.url.footer")));
    appSection_->setObjectName(QStringLiteral("applicationSection"));
    // For an existing profile the picker, the custom row and its field are not created and stay
    // null. This is why refresh() and fillApplicationPicker() test them before use.
    if (form_.isEditing()) {
        appSection_->contentLayout()->addWidget(buildReadOnlyApplication());
    } else {
        appPicker_ = new QComboBox;
        appPicker_->setObjectName(QStringLiteral("applicationPicker"));
        connect(appPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
            // An index of -1 means that the picker lost its selection, not that the user chose
            // something, so the form keeps its application.
            if (index >= 0) chooseApplication(appPicker_->itemData(index).toString());
        });
        appSection_->contentLayout()->addWidget(
            labelledRow(L10n::string(QStringLiteral("profiles.add.app.label")), appPicker_, QStringLiteral("applicationRow")));
        customField_ = new QLineEdit;
        customField_->setObjectName(QStringLiteral("customBundleField"));
        customField_->setPlaceholderText(QStringLiteral("com.example.myapp"));
        // textEdited is emitted for the user's typing but not for setText(), so refresh() can
        // write to this field without calling the setter again. The name and site fields rely on
        // the same thing.
        connect(customField_, &QLineEdit::textEdited, this, [this](const QString& t) { setCustomBundleID(t); });
        customRow_ = labelledRow(L10n::string(QStringLiteral("profiles.add.app.bundle_id")), customField_,
                                 QStringLiteral("customBundleRow"));
        appSection_->contentLayout()->addWidget(customRow_);
        // The signal is already connected here, which is harmless because fillApplicationPicker()
        // blocks it while it works. The list is filled again when the sheet is shown.
        fillApplicationPicker();
    }
    labelField_ = new QLineEdit(form_.label);
    labelField_->setObjectName(QStringLiteral("profileNameField"));
    labelField_->setPlaceholderText(text("profiles.add.name.prompt", "Optional, e.g. Work or X (Twitter)"));
    connect(labelField_, &QLineEdit::textEdited, this, [this](const QString& t) { setLabel(t); });
    appSection_->contentLayout()->addWidget(
        labelledRow(text("profiles.add.name.label", "Profile name"), labelField_, QStringLiteral("profileNameRow")));
    appSection_->contentLayout()->addWidget(buildSitePatternRow());
    return appSection_;
}

// The application of an existing profile: its icon, name and identifier.
QWidget* AddRuleSheet::buildReadOnlyApplication() {
    readOnlyApp_ = new QWidget;
    readOnlyApp_->setObjectName(QStringLiteral("readOnlyApplication"));
    auto* row = new QHBoxLayout(readOnlyApp_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Reads form_.editingRule without a test, so this method may be called only while
    // form_.isEditing() holds. An application with no icon gets no icon label, and its names start
    // at the left edge.
    if (const std::optional<QIcon> icon = applicationIcon(form_.editingRule->bundleID)) {
        auto* iconLabel = new QLabel;
        iconLabel->setObjectName(QStringLiteral("applicationIcon"));
        iconLabel->setPixmap(icon->pixmap(20, 20));
        iconLabel->setFixedSize(20, 20);
        row->addWidget(iconLabel);
    }
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addWidget(makeLabel(form_.editingRule->displayName, TextStyle::body));
    names->addWidget(makeLabel(form_.editingRule->bundleID, TextStyle::caption2, Shade::secondary));
    row->addLayout(names);
    row->addStretch(1);
    return readOnlyApp_;
}

// A browser's site pattern, with the notice that the page's address is read
// through the accessibility bus.
QWidget* AddRuleSheet::buildSitePatternRow() {
    urlField_ = new QLineEdit(form_.urlPattern);
    urlField_->setObjectName(QStringLiteral("urlPatternField"));
    urlField_->setPlaceholderText(L10n::string(QStringLiteral("profiles.add.url.prompt")));
    // These are hints to the input method, not a validator: the field itself does not reject other
    // characters.
    urlField_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
    connect(urlField_, &QLineEdit::textEdited, this, [this](const QString& t) { setUrlPattern(t); });
    // Groups the field with its notice so that refresh() shows or hides both through this one
    // widget; the notice has no visibility switch of its own.
    urlRow_ = new QWidget;
    auto* urlColumn = new QVBoxLayout(urlRow_);
    urlColumn->setContentsMargins(0, 0, 0, 0);
    urlColumn->setSpacing(6);
    urlColumn->addWidget(labelledRow(L10n::string(QStringLiteral("profiles.add.url.label")), urlField_,
                                     QStringLiteral("urlPatternRow")));
    automationNotice_ = new QWidget;
    automationNotice_->setObjectName(QStringLiteral("automationNotice"));
    auto* notice = new QHBoxLayout(automationNotice_);
    notice->setContentsMargins(0, 0, 0, 0);
    notice->setSpacing(6);
    notice->addWidget(makeSymbolLabel(QStringLiteral("info.circle"), kit::accent(), 12), 0, Qt::AlignTop);
    notice->addWidget(makeLabel(L10n::string(QStringLiteral("profiles.add.url.automation_notice")), TextStyle::caption,
                                Shade::secondary, true),
                      1);
    urlColumn->addWidget(automationNotice_);
    return urlRow_;
}

// The action, with the tone of a rewrite or the language of a translation.
FormSection* AddRuleSheet::buildActionSection() {
    actionSection_ = new FormSection(L10n::string(QStringLiteral("profiles.add.section.action")), QString());
    actionSection_->setObjectName(QStringLiteral("actionSection"));
    actionPicker_ = new QComboBox;
    actionPicker_->setObjectName(QStringLiteral("actionPicker"));
    // The entries are added before the signal is connected. Adding the first one moves the index
    // from -1 to 0, and a connected handler would overwrite the form's action and run refresh()
    // while later controls are still null. Each entry carries its raw value, so the handlers do
    // not depend on the order of entries.
    for (ProfileForm::ActionKind kind : ProfileForm::allActionKinds())
        actionPicker_->addItem(ProfileForm::labelFor(kind), ProfileForm::rawValue(kind));
    connect(actionPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // A tag that names no action kind gives an empty optional and leaves the form as it is.
        if (const auto kind = ProfileForm::actionKindFromRawValue(actionPicker_->itemData(index).toString()))
            setActionKind(*kind);
    });
    actionSection_->contentLayout()->addWidget(
        labelledRow(L10n::string(QStringLiteral("profiles.add.action.label")), actionPicker_, QStringLiteral("actionRow")));
    actionSection_->contentLayout()->addWidget(buildToneRow());
    languagePicker_ = new QComboBox;
    languagePicker_->setObjectName(QStringLiteral("languagePicker"));
    for (const auto& [label, code] : ProfileForm::translationTargets()) languagePicker_->addItem(label, code);
    connect(languagePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) selectLanguage(languagePicker_->itemData(index).toString());
    });
    languageRow_ = labelledRow(L10n::string(QStringLiteral("profiles.add.translate.target")), languagePicker_,
                               QStringLiteral("languageRow"));
    actionSection_->contentLayout()->addWidget(languageRow_);
    // Needs tonePicker_, which buildToneRow() has created above.
    fillTonePicker();
    return actionSection_;
}

// The tone picker with its edit and delete buttons and the tone's summary.
QWidget* AddRuleSheet::buildToneRow() {
    toneRow_ = new QWidget;
    toneRow_->setObjectName(QStringLiteral("toneRow"));
    auto* toneColumn = new QVBoxLayout(toneRow_);
    toneColumn->setContentsMargins(0, 0, 0, 0);
    toneColumn->setSpacing(4);
    auto* toneLine = new QHBoxLayout;
    toneLine->setSpacing(6);
    tonePicker_ = new QComboBox;
    tonePicker_->setObjectName(QStringLiteral("tonePicker"));
    // Connected while the picker is still empty; fillTonePicker() blocks the signal whenever it
    // changes the entries.
    connect(tonePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) selectTone(tonePicker_->itemData(index).toString());
    });
    toneLine->addWidget(labelledRow(L10n::string(QStringLiteral("profiles.add.tone.label")), tonePicker_,
                                    QStringLiteral("tonePickerRow")),
                        1);
    editTone_ = new SymbolButton(QStringLiteral("pencil"), shade(this, Shade::secondary),
                                 L10n::string(QStringLiteral("profiles.add.tone.edit_help")));
    editTone_->setObjectName(QStringLiteral("editToneButton"));
    connect(editTone_, &QAbstractButton::clicked, this, [this] { openToneEditor(false); });
    toneLine->addWidget(editTone_);
    deleteTone_ = new SymbolButton(QStringLiteral("trash"), kit::withOpacity(kit::danger(this), 0.8), L10n::string(QStringLiteral("profiles.add.tone.delete_help")));
    deleteTone_->setObjectName(QStringLiteral("deleteToneButton"));
    connect(deleteTone_, &QAbstractButton::clicked, this, [this] { askDeleteTone(); });
    toneLine->addWidget(deleteTone_);
    toneColumn->addLayout(toneLine);
    // Starts empty; refresh() fills in the summary of the selected tone and hides the label when
    // there is none.
    toneSummary_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true);
    toneSummary_->setObjectName(QStringLiteral("toneSummary"));
    toneColumn->addWidget(toneSummary_);
    return toneRow_;
}

// The rewrite engine for proofreading and rewriting.
FormSection* AddRuleSheet::buildRewriteEngineSection() {
    engineSection_ = new FormSection(L10n::string(QStringLiteral("profiles.add.engine.label")),
                                     L10n::string(QStringLiteral("profiles.add.engine.footer")));
    engineSection_->setObjectName(QStringLiteral("engineSection"));
    enginePicker_ = new QComboBox;
    enginePicker_->setObjectName(QStringLiteral("enginePicker"));
    for (ProfileForm::EngineOverrideKind kind : ProfileForm::allEngineOverrideKinds())
        enginePicker_->addItem(ProfileForm::labelFor(kind), ProfileForm::rawValue(kind));
    connect(enginePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (const auto kind = ProfileForm::engineOverrideKindFromRawValue(enginePicker_->itemData(index).toString()))
            setEngineKind(*kind);
    });
    engineSection_->contentLayout()->addWidget(
        labelledRow(L10n::string(QStringLiteral("profiles.add.engine.label")), enginePicker_, QStringLiteral("engineRow")));
    return engineSection_;
}

// The transcription engine and, for Whisper, its model.
FormSection* AddRuleSheet::buildTranscriptionSection() {
    transcriptionSection_ = new FormSection(L10n::string(QStringLiteral("profiles.add.transcription.label")),
                                            L10n::string(QStringLiteral("profiles.add.transcription.footer")));
    transcriptionSection_->setObjectName(QStringLiteral("transcriptionSection"));
    transcriptionPicker_ = new QComboBox;
    transcriptionPicker_->setObjectName(QStringLiteral("transcriptionPicker"));
    // The entry for the global setting comes first, ahead of the engines, and as with the action
    // picker all entries go in before the signal is connected.
    transcriptionPicker_->addItem(L10n::string(QStringLiteral("profiles.add.transcription.global")), QString());
    for (const auto& [label, tag] : ProfileForm::transcriptionEngines()) transcriptionPicker_->addItem(label, tag);
    connect(transcriptionPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) setTranscriptionEngineKey(transcriptionPicker_->itemData(index).toString());
    });
    transcriptionSection_->contentLayout()->addWidget(labelledRow(L10n::string(QStringLiteral("profiles.add.transcription.label")),
                                                                  transcriptionPicker_, QStringLiteral("transcriptionRow")));
    whisperPicker_ = new QComboBox;
    whisperPicker_->setObjectName(QStringLiteral("whisperPicker"));
    whisperPicker_->addItem(L10n::string(QStringLiteral("profiles.add.whisper.global")), QString());
    for (const auto& [label, tag] : ProfileForm::whisperModels()) whisperPicker_->addItem(label, tag);
    connect(whisperPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) setWhisperVariantKey(whisperPicker_->itemData(index).toString());
    });
    // Kept as a member because refresh() hides the whole row, caption included, for other
    // transcription engines.
    whisperRow_ = labelledRow(L10n::string(QStringLiteral("profiles.add.whisper.label")), whisperPicker_,
                              QStringLiteral("whisperRow"));
    transcriptionSection_->contentLayout()->addWidget(whisperRow_);
    return transcriptionSection_;
}

// Cancel and Add or Save.
QLayout* AddRuleSheet::buildButtonBar() {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 8, 20, 20);
    cancel_ = new QPushButton(L10n::string(QStringLiteral("profiles.add.button.cancel")));
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    // Push buttons in a dialog are auto-default unless told otherwise, and would then take over
    // the Return key when focused. Turning this off here leaves Return to the confirm button.
    cancel_->setAutoDefault(false);
    // Nothing has to be undone in the rules engine, since the edits live in form_ alone. A tone
    // deleted from the sheet stays deleted, because that went straight to the registry.
    connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    bar->addWidget(cancel_);
    bar->addStretch(1);
    confirm_ = new QPushButton(L10n::string(form_.isEditing() ? QStringLiteral("profiles.add.button.save")
                                                              : QStringLiteral("profiles.add.button.add")));
    confirm_->setObjectName(QStringLiteral("confirmButton"));
    confirm_->setDefault(true);
    connect(confirm_, &QPushButton::clicked, this, [this] { save(); });
    bar->addWidget(confirm_);
    return bar;
}

void AddRuleSheet::fillApplicationPicker() {
    if (!appPicker_) return;
    // Without the blocker, clear() and the first addItem() would report index changes, and
    // chooseApplication() would replace the form's selection with the "choose" entry.
    const QSignalBlocker blocker(appPicker_);
    appPicker_->clear();
    appPicker_->addItem(L10n::string(QStringLiteral("profiles.add.app.choose")), QString());
    // The label is formatted with the name and then the identifier, while the entry's data is the
    // identifier alone, which is what chooseApplication() receives.
    for (const auto& [id, name] : form_.runningApps)
        appPicker_->addItem(L10n::string(QStringLiteral("profiles.add.app.entry %@ %@"), {name, id}), id);
    appPicker_->addItem(L10n::string(QStringLiteral("profiles.add.app.custom")), ProfileForm::customBundleTag);
    // An identifier that is not in the list leaves the picker without a selection; this method
    // does not change the form.
    appPicker_->setCurrentIndex(appPicker_->findData(form_.selectedBundleID));
}

void AddRuleSheet::fillTonePicker() {
    // Rebuilding the list must not count as choosing a tone: with signals on, the first entry
    // added would become the form's tone.
    const QSignalBlocker blocker(tonePicker_);
    tonePicker_->clear();
    const QColor secondary = shade(this, Shade::secondary);
    for (const RewriteTone& tone : services_.registry->tones()) {
        QString label = tone.name;
        if (tone.isBuiltIn) label += QStringLiteral("  ") + L10n::string(QStringLiteral("profiles.add.tone.builtin_suffix"));
        tonePicker_->addItem(symbolIcon(tone.iconName, secondary), label, tone.id);
    }
    // A separator takes up an index of its own, so positions in the picker do not match positions
    // in the registry's list. Tones are therefore found by their id.
    tonePicker_->insertSeparator(tonePicker_->count());
    tonePicker_->addItem(L10n::string(QStringLiteral("profiles.add.tone.new")), ProfileForm::newToneTag);
    tonePicker_->setCurrentIndex(tonePicker_->findData(form_.selectedToneId));
}

void AddRuleSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Those do not reload the applications; a show made by the program does.
    if (!event->spontaneous()) loadRunningApps();
}

void AddRuleSheet::loadRunningApps() {
    // A sheet given no runningApps function works with an empty list. The form is updated first,
    // then the picker from the form, and then everything that depends on the selection.
    form_.loadRunningApps(services_.runningApps ? services_.runningApps() : QList<std::pair<QString, QString>>());
    fillApplicationPicker();
    refresh();
}

void AddRuleSheet::refresh() {
    // Stops a nested call if a change made below leads back here. Such a call is dropped, not
    // queued, and the flag is cleared only on the last line, so an early return added in between
    // would stop all later refreshes.
    if (refreshing_) return;
    refreshing_ = true;
    const bool browser = form_.isBrowser();
    if (customRow_) customRow_->setVisible(form_.selectedBundleID == ProfileForm::customBundleTag);
    // Writes only when the text differs. setText() moves the cursor to the end and clears the undo
    // history, which would disturb typing in the middle of the identifier, as each keystroke ends
    // up here.
    if (customField_ && customField_->text() != form_.customBundleID) customField_->setText(form_.customBundleID);
    urlRow_->setVisible(browser);
    appSection_->setFooter(browser ? L10n::string(QStringLiteral("profiles.add.url.footer")) : QString());

    selectData(actionPicker_, ProfileForm::rawValue(form_.actionKind));
    actionSection_->setFooter(L10n::string(footerKey(form_.actionKind)));
    const bool rewrite = form_.actionKind == ProfileForm::ActionKind::rewrite;
    // Hiding a row does not reset its value: a tone or language chosen earlier stays in the form
    // and shows again when the user returns to that action.
    toneRow_->setVisible(rewrite);
    selectData(tonePicker_, form_.selectedToneId);
    // An id the registry does not know gives no tone, and then both buttons and the summary are
    // hidden. A built-in tone can be edited but not deleted.
    const std::optional<RewriteTone> tone = services_.registry->tone(form_.selectedToneId);
    editTone_->setVisible(tone.has_value());
    deleteTone_->setVisible(tone && !tone->isBuiltIn);
    toneSummary_->setText(tone ? tone->summary : QString());
    toneSummary_->setVisible(tone && !tone->summary.isEmpty());
    languageRow_->setVisible(form_.actionKind == ProfileForm::ActionKind::translate);
    selectData(languagePicker_, form_.selectedLang);

    engineSection_->setVisible(form_.showsEngineSection());
    selectData(enginePicker_, ProfileForm::rawValue(form_.engineKind));
    selectData(transcriptionPicker_, form_.transcriptionEngineKey);
    whisperRow_->setVisible(form_.transcriptionEngineKey == QLatin1String("whisperkit"));
    selectData(whisperPicker_, form_.whisperVariantKey);

    // Checked against the registry as well as the form, so the button is also brought up to date
    // when the list of tones changes.
    confirm_->setEnabled(form_.canSave(*services_.registry));
    // Comes after the visibility changes, because hidden rows do not count in the content's size
    // hint, from which preferredSize() takes the width.
    kit::setFixedSizeOnScreen(this, preferredSize());
    refreshing_ = false;
}

// Room for the scroll bar is always included, so that its appearance does not cover or squeeze the
// rows. With a 14 pixel bar, content 530 wide gives 544 and is raised to 560, while content 600
// wide gives 614. A form height of 400 at a font ratio of 1.25 becomes 500; fractions are cut off.
QSize AddRuleSheet::preferredSize() const {
    const int scrollBar = scroll_->verticalScrollBar()->sizeHint().width();
    const int width = std::max(560, scroll_->widget()->sizeHint().width() + scrollBar);
    return {width, int(form_.sheetHeight() * kit::fontRatio())};
}

// ---- Form edits ------------------------------------------------------------------------------

void AddRuleSheet::chooseApplication(const QString& tag) {
    // An identifier typed earlier stays in customBundleID when another application is picked, so
    // it is there again on returning to the custom entry.
    form_.selectedBundleID = tag;
    refresh();
}

void AddRuleSheet::setCustomBundleID(const QString& text) {
    form_.customBundleID = text;
    refresh();
}

void AddRuleSheet::setLabel(const QString& text) {
    // Does not call refresh(), which does not write the name field either, so a call from code has
    // to update the field here. When the user types, the texts already match and the cursor is
    // left alone.
    form_.label = text;
    if (labelField_->text() != text) labelField_->setText(text);
}

void AddRuleSheet::setUrlPattern(const QString& text) {
    // Works like setLabel(): the field is updated here and the rest of the sheet keeps the state
    // of the last refresh().
    form_.urlPattern = text;
    if (urlField_->text() != text) urlField_->setText(text);
}

void AddRuleSheet::setActionKind(ProfileForm::ActionKind kind) {
    form_.actionKind = kind;
    refresh();
}

void AddRuleSheet::selectTone(const QString& toneId) {
    // Choosing the current tone again changes nothing, so the refresh is skipped.
    if (toneId == form_.selectedToneId) return;
    if (toneId == ProfileForm::newToneTag) {
        // The picker never rests on the new-tone entry: the earlier tone comes
        // back once the editor is open.
        const QString previous = form_.selectedToneId;
        // The form never takes the new-tone tag as its tone. The editor opens without blocking,
        // and the zero timer waits until the picker has finished handling its own index change
        // before refresh() sets it back. This happens even if openToneEditor() returns early
        // because an editor is already open. The timer is dropped if the sheet is destroyed first.
        openToneEditor(true);
        QTimer::singleShot(0, this, [this, previous] {
            form_.selectedToneId = previous;
            refresh();
        });
        return;
    }
    form_.selectedToneId = toneId;
    refresh();
}

void AddRuleSheet::selectLanguage(const QString& code) {
    form_.selectedLang = code;
    refresh();
}

void AddRuleSheet::setEngineKind(ProfileForm::EngineOverrideKind kind) {
    form_.engineKind = kind;
    refresh();
}

void AddRuleSheet::setTranscriptionEngineKey(const QString& key) {
    // The Whisper model is left in the form when another engine is chosen; only its row
    // disappears.
    form_.transcriptionEngineKey = key;
    refresh();
}

void AddRuleSheet::setWhisperVariantKey(const QString& key) {
    form_.whisperVariantKey = key;
    refresh();
}

// ---- Tones -----------------------------------------------------------------------------------

void AddRuleSheet::openToneEditor(bool create) {
    // Allows one editor at a time. toneEditor_ is a QPointer and becomes null by itself when the
    // closed editor is destroyed, after which another can be opened.
    if (toneEditor_) return;
    EditToneSheet::Mode mode = EditToneSheet::Mode::create();
    // Stays empty when editing: the tone keeps its id, so the selection need not move, and the
    // list is refilled through the registry's tonesChanged signal.
    EditToneSheet::OnSave onSave;
    if (create) {
        onSave = [this](const QString& id) {
            // The id is set first because fillTonePicker() selects by it. The new tone has to be
            // in the registry by the time this callback runs, or the picker finds no entry for it.
            form_.selectedToneId = id;
            fillTonePicker();
            refresh();
        };
    } else {
        const std::optional<RewriteTone> tone = services_.registry->tone(form_.selectedToneId);
        if (!tone) return;  // no such tone: the sheet has nothing to show
        mode = EditToneSheet::Mode::edit(*tone);
    }
    // The editor receives references, so the registry, engine settings and local model pointers
    // must not be null here. As a child of this sheet it is destroyed with it at the latest.
    auto* sheet = new EditToneSheet(mode, onSave, *services_.registry, *services_.engineSettings, *services_.localModel, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    (create ? showingNewTone_ : showingEditTone_) = true;
    // finished is emitted for saving and cancelling alike. Clearing both flags is correct because
    // only one editor can be open.
    connect(sheet, &QDialog::finished, this, [this] {
        showingNewTone_ = false;
        showingEditTone_ = false;
    });
    toneEditor_ = sheet;
    sheet->open();
}

void AddRuleSheet::askDeleteTone() {
    QMessageBox* box = kit::makeConfirmation(
        this, {L10n::string(QStringLiteral("profiles.add.delete_tone.title")),
               L10n::string(QStringLiteral("profiles.add.delete_tone.message")),
               L10n::string(QStringLiteral("common.delete")), true});
    box->setObjectName(QStringLiteral("deleteToneConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = kit::confirmButton(box);
    remove->setObjectName(QStringLiteral("confirmDeleteTone"));
    kit::cancelButton(box)->setObjectName(QStringLiteral("cancelDeleteTone"));
    // Deletion hangs on this button's click, so closing the box in another way deletes nothing.
    // The tone removed is the one selected at the time of the click.
    connect(remove, &QPushButton::clicked, this, [this] { deleteSelectedTone(); });
    // Becomes null when the box is destroyed after closing, so deleteToneConfirmation() does not
    // return a dangling pointer.
    deleteConfirmation_ = box;
    box->open();
}

void AddRuleSheet::deleteSelectedTone() {
    services_.registry->deleteCustom(form_.selectedToneId);
    // Moves the selection to the first built-in tone in registry order, since the form still holds
    // the id just deleted. This has to happen before the picker is refilled, which selects by that
    // id.
    for (const RewriteTone& tone : services_.registry->tones()) {
        if (tone.isBuiltIn) {
            form_.selectedToneId = tone.id;
            break;
        }
    }
    fillTonePicker();
    refresh();
}

// ---- Saving ----------------------------------------------------------------------------------

void AddRuleSheet::save() {
    // Tested again because save() is public and can be called without the confirm button, whose
    // disabled state would otherwise prevent it. A form that cannot be saved leaves the sheet open
    // and unchanged.
    if (!form_.canSave(*services_.registry)) return;
    // The form writes itself to the rules engine; the sheet supplies the name lookup and model
    // preparation from its services, then closes as accepted.
    form_.save(*services_.engine, services_.installedName, services_.preparation);
    done(QDialog::Accepted);
}
