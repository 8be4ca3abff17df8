/*
 * Shows the profiles page: a switch for all profiles, a picker for the default action and a list
 * with one row per rule. The rules engine holds the state. Clicks call the engine, and its signals
 * make the view rebuild the list or refresh the switch. A new default action passes through
 * chooseDefaultAction and defaultActionChanged, which stores it and may ask where proofreading
 * should stay on. Switching profiles on while the page is visible may load the local model, or ask
 * before downloading it; declining switches profiles off again.
 */
#include "ui/settings/app_rules_settings_view.h"
#include "platform/settings_keys.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "ui/settings/local_model_engine.h"
#include "profiles/tones_registry.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/profile_model_download_sheet.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"
#include "ui/settings/proofread_conflict.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace settings_ui;

namespace {


// Started and then left to run: the caller drops the returned task, so an exception has to end
// here because nobody awaits it. The engine is held by plain pointer and must outlive the load.
QCoro::Task<> loadIgnoringFailure(LocalModelEngine* engine, MLXModelChoice model) {
    try {
        QCoro::Task<> loading = engine->load(model);
        co_await loading;
    } catch (...) {
        // The engine's load state records the failure.
    }
}

// A label with its symbol, in the caption font and the secondary colour.
QWidget* engineLabel(const QString& text, const QString& symbol, QWidget* owner) {
    // Made without a parent; the layout it is added to adopts it. The "text" property lets the
    // whole label be read as one, as a plain QWidget has no text. The owner only supplies the
    // colour.
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("engineLabel"));
    widget->setProperty("text", text);
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    row->addWidget(makeSymbolLabel(symbol, shade(owner, Shade::secondary), 11));
    row->addWidget(makeLabel(text, TextStyle::caption, Shade::secondary));
    return widget;
}

}  // namespace

// ---- RuleRow ---------------------------------------------------------------------------------

QString RuleRow::actionSymbol(const RuleAction& action) {
    switch (action.kind()) {
    case RuleAction::Kind::rewrite: return QStringLiteral("pencil.and.outline");
    case RuleAction::Kind::translate: return QStringLiteral("globe");
    case RuleAction::Kind::proofread: return QStringLiteral("checkmark.circle");
    case RuleAction::Kind::skip: return QStringLiteral("arrow.right.circle");
    }
    return {};
}

RuleRow::RuleRow(const AppRewriteRule& rule, ProfileEditorServices services, QWidget* parent)
    : QWidget(parent), rule_(rule), services_(std::move(services)) {
    // The row shows the rule as it was when the row was made and does not update itself; the view
    // replaces all rows when the rules or the tones change. The services parameter has been moved
    // from by now, so the body uses services_.
    setObjectName(QStringLiteral("ruleRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);

    icon_ = new QLabel;
    icon_->setObjectName(QStringLiteral("applicationIcon"));
    icon_->setFixedSize(26, 26);
    // An application without an icon gets a dashed symbol of 22, centred in the same 26 by 26
    // square so that the titles stay aligned. The "symbol" property tells the two cases apart: it
    // is empty for a real icon.
    if (const std::optional<QIcon> icon = applicationIcon(rule.bundleID)) {
        icon_->setPixmap(icon->pixmap(26, 26));
        icon_->setScaledContents(true);
        icon_->setProperty("symbol", QString());
    } else {
        icon_->setPixmap(symbolIcon(QStringLiteral("app.dashed"), shade(this, Shade::secondary), 22).pixmap(22, 22));
        icon_->setAlignment(Qt::AlignCenter);
        icon_->setProperty("symbol", QStringLiteral("app.dashed"));
    }
    row->addWidget(icon_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* title = makeLabel(rule.displayTitle(), TextStyle::body);
    title->setObjectName(QStringLiteral("ruleTitle"));
    titleRow->addWidget(title);
    // An empty pattern counts as none and gets no badge.
    if (rule.urlPattern && !rule.urlPattern->isEmpty()) {
        auto* badge = new Badge(*rule.urlPattern, TextStyle::caption);
        badge->setObjectName(QStringLiteral("patternBadge"));
        badge->setInsets(6, 1);
        QColor fill = shade(this, Shade::quaternary);
        // Scales the opacity the shade already has instead of replacing it: 0.5 would become 0.3.
        fill.setAlphaF(fill.alphaF() * 0.6);
        badge->setFill(fill);
        badge->setRadius(4);
        pattern_ = badge;
        titleRow->addWidget(badge);
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);

    auto* detail = new QHBoxLayout;
    detail->setSpacing(6);
    detail->addWidget(makeSymbolLabel(actionSymbol(rule.action), shade(this, Shade::secondary), 10));
    auto* action = makeLabel(rule.action.displayName(), TextStyle::caption, Shade::secondary);
    action->setObjectName(QStringLiteral("actionName"));
    detail->addWidget(action);
    // Looks at rule_ and services_, which the initializer list has already set.
    if (hasMissingTone()) {
        warning_ = makeSymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), kit::warning(), 12);
        warning_->setObjectName(QStringLiteral("missingToneWarning"));
        warning_->setToolTip(L10n::string(QStringLiteral("profiles.rules.row.missing_tone_help %@"), {rule.action.toneId()}));
        detail->addWidget(warning_);
    }
    // One dot stands before the labels, whether one or both engines are overridden. The rewriting
    // engine comes first, on screen and in engineLabels_, and the transcription engine second.
    if (rule.engineOverride || rule.transcriptionEngineOverride) {
        dot_ = makeLabel(QString::fromUtf8("·"), TextStyle::caption2, Shade::tertiary);
        dot_->setObjectName(QStringLiteral("engineDot"));
        detail->addWidget(dot_);
        if (rule.engineOverride) {
            QString text;
            QString symbol = QStringLiteral("cpu");
            if (*rule.engineOverride == RewriteEngineChoice::mlxGemma4) {
                // Only this one model is named as the larger; with another override, or none, the
                // label is plain "Gemma".
                text = rule.mlxModelOverride == QStringLiteral("gemma4_e4b") ? L10n::string(QStringLiteral("Gemma (larger)"))
                                                                             : QStringLiteral("Gemma");
            } else {
                // Stands for any rewriting engine other than the Gemma one.
                text = L10n::string("profiles.rules.row.system_model");
            }
            engineLabels_ << text;
            detail->addWidget(engineLabel(text, symbol, this));
        }
        if (rule.transcriptionEngineOverride) {
            QString text;
            // There is no default case: an engine type added later needs its own line here, or its
            // label stays empty.
            switch (*rule.transcriptionEngineOverride) {
            case EngineType::fluidAudio: text = QStringLiteral("Parakeet"); break;
            case EngineType::whisperKit: text = QStringLiteral("Whisper"); break;
            case EngineType::qwen3: text = QStringLiteral("Qwen3"); break;
            case EngineType::appleSpeechAnalyzer: text = displayName(EngineType::appleSpeechAnalyzer); break;
            }
            engineLabels_ << text;
            detail->addWidget(engineLabel(text, QStringLiteral("waveform"), this));
        }
    }
    detail->addStretch(1);
    texts->addLayout(detail);
    row->addLayout(texts, 1);

    edit_ = new SymbolButton(QStringLiteral("pencil"), shade(this, Shade::secondary),
                             L10n::string(QStringLiteral("profiles.rules.row.edit_help")));
    edit_->setObjectName(QStringLiteral("editButton"));
    connect(edit_, &QAbstractButton::clicked, this, [this] { openEditSheet(); });
    row->addWidget(edit_);
    switch_ = new SwitchButton;
    switch_->setObjectName(QStringLiteral("enabledSwitch"));
    switch_->setSmall(true);
    switch_->setChecked(rule.enabled);
    // The engine flips what it has stored, whatever the switch says.
    AppRulesEngine* engine = services_.engine;
    // The handlers take the engine and a copy of the id, not the row. A change of the rules makes
    // the view drop this row, and the calls must not depend on it.
    const QUuid id = rule.id;
    connect(switch_, &QAbstractButton::clicked, this, [engine, id] { engine->toggle(id); });
    row->addWidget(switch_);
    delete_ = new SymbolButton(QStringLiteral("trash"), shade(this, Shade::secondary), QString());
    delete_->setObjectName(QStringLiteral("deleteButton"));
    connect(delete_, &QAbstractButton::clicked, engine, [engine, id] { engine->deleteRule(id); });
    row->addWidget(delete_);
}

// Only a rewrite names a tone, so other actions never miss one. The registry is asked when the row
// is built, and the view builds new rows when the tones change, which keeps the warning up to
// date.
bool RuleRow::hasMissingTone() const {
    return rule_.action.kind() == RuleAction::Kind::rewrite && !services_.registry->tone(rule_.action.toneId());
}

QStringList RuleRow::engineLabels() const { return engineLabels_; }

void RuleRow::openEditSheet() {
    // A second click opens nothing while a sheet is up. The sheet belongs to the window and not to
    // the row, so a rebuild of the list does not close it along with the row. open() returns at
    // once.
    if (editSheet_) return;
    auto* sheet = new AddRuleSheet(services_, rule_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    editSheet_ = sheet;
    sheet->open();
}

// ---- AppRulesSettingsView ----------------------------------------------------------------------

AppRulesSettingsView::AppRulesSettingsView(ProfileEditorServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("AppRulesSettingsView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(12);

    auto* switchBlock = new QVBoxLayout;
    switchBlock->setSpacing(4);
    toggle_ = new SwitchButton(L10n::string(QStringLiteral("profiles.rules.toggle")));
    toggle_->setObjectName(QStringLiteral("profilesToggle"));
    toggle_->setChecked(services_.engine->isEnabled());
    // clicked comes from the user only, so the setChecked in refresh() does not call the engine
    // again.
    connect(toggle_, &QAbstractButton::clicked, this, [this](bool checked) { services_.engine->setEnabled(checked); });
    switchBlock->addWidget(toggle_);
    switchBlock->addWidget(makeLabel(L10n::string(QStringLiteral("profiles.rules.description")), TextStyle::caption,
                                     Shade::secondary, true));
    column->addLayout(switchBlock);

    // Holds everything below the switch, so that refresh() can hide or show it with one call.
    enabledContent_ = new QWidget;
    enabledContent_->setObjectName(QStringLiteral("profilesOnContent"));
    auto* content = new QVBoxLayout(enabledContent_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(12);
    content->addWidget(makeDivider());
    auto* defaultBlock = new QVBoxLayout;
    defaultBlock->setSpacing(6);
    defaultBlock->addWidget(makeLabel(L10n::string(QStringLiteral("profiles.rules.default.label")), TextStyle::subheadline));
    picker_ = new QComboBox;
    picker_->setObjectName(QStringLiteral("defaultActionPicker"));
    // Unlike clicked, currentIndexChanged also fires for changes made by code. fillingPicker_
    // marks those, and an index of -1 means that nothing is selected.
    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (fillingPicker_ || index < 0) return;
        chooseDefaultAction(picker_->itemData(index).toString());
    });
    defaultBlock->addWidget(picker_);
    defaultBlock->addWidget(makeLabel(L10n::string(QStringLiteral("profiles.rules.default.helper")), TextStyle::caption,
                                      Shade::secondary, true));
    content->addLayout(defaultBlock);
    content->addWidget(makeDivider());
    auto* listHeader = new QHBoxLayout;
    listHeader->addWidget(makeLabel(L10n::string(QStringLiteral("profiles.rules.list.title")), TextStyle::subheadline));
    listHeader->addStretch(1);
    add_ = new QPushButton(symbolIcon(QStringLiteral("plus"), palette().color(QPalette::Highlight)),
                           L10n::string(QStringLiteral("profiles.rules.add_button")));
    add_->setObjectName(QStringLiteral("addProfileButton"));
    add_->setFlat(true);
    connect(add_, &QPushButton::clicked, this, [this] { openAddSheet(); });
    listHeader->addWidget(add_);
    content->addLayout(listHeader);
    empty_ = makeLabel(L10n::string(QStringLiteral("profiles.rules.empty")), TextStyle::caption, Shade::secondary, true);
    empty_->setObjectName(QStringLiteral("profilesEmpty"));
    empty_->setContentsMargins(0, 6, 0, 6);
    content->addWidget(empty_);
    auto* box = new RoundedBox(6.0);
    box->setObjectName(QStringLiteral("profilesList"));
    QColor background = palette().color(QPalette::Base);
    background.setAlphaF(0.5);
    box->setFill(background);
    list_ = new QVBoxLayout(box);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    listBox_ = box;
    content->addWidget(box);
    column->addWidget(enabledContent_);

    // Set before the connection, so that a page made while profiles are on does not take a
    // repeated "on" for a switch from off to on.
    lastSeenEnabled_ = services_.engine->isEnabled();
    // Only a change from off to on counts as switching on, and only a visible page reacts to it,
    // so a change made while the page is hidden opens no question. Rejecting an open prompt runs
    // its finished handler, which touches the engine only if that is still on.
    connect(services_.engine, &AppRulesEngine::enabledChanged, this, [this](bool enabled) {
        const bool switchedOn = enabled && !lastSeenEnabled_;
        lastSeenEnabled_ = enabled;
        refresh();
        if (switchedOn && isVisible()) profilesSwitchedOn();
        // Switched off from elsewhere while the question is open: nothing to ask any more.
        if (!enabled && downloadPrompt_) downloadPrompt_->reject();
    });
    connect(services_.engine, &AppRulesEngine::rulesChanged, this, [this] { rebuildList(); });
    // The tones appear in both places: as entries of the picker, and in the rows through their
    // names and the warning for a missing one.
    connect(services_.registry, &TonesRegistry::tonesChanged, this, [this] {
        rebuildPicker();
        rebuildList();
    });
    // The stored default action is not read here but in showEvent, each time the page is shown.
    rebuildPicker();
    rebuildList();
    refresh();
}

void AppRulesSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored; the page itself was not opened anew.
    if (event->spontaneous()) return;
    // The stored default as the picker can show it.
    const QString normalized = RuleAction::fromStorageKey(services_.engine->defaultActionKey()).storageKey();
    // Nothing has changed since the page last looked, so showing it again neither rebuilds the
    // picker nor repeats the question about proofreading.
    if (normalized == defaultActionKey_) return;
    const QString previous = defaultActionKey_;
    defaultActionKey_ = normalized;
    rebuildPicker();
    // Treated like a choice in the picker: the normalized key is written back, and a "proofread"
    // that is new to this page can open the conflict question. With profiles off only the picker
    // follows.
    if (services_.engine->isEnabled()) defaultActionChanged(previous, normalized);
}

// Skip and proofread come first, then the tones in the registry's order: with tones a and b the
// tags are "skip", "proofread", "rewrite:a" and "rewrite:b". Translation is not offered as a
// default. The texts come from the parsed action, so they match those in the rule rows.
QList<std::pair<QString, QString>> AppRulesSettingsView::defaultActionEntries() const {
    QList<std::pair<QString, QString>> entries;
    QStringList tags{QStringLiteral("skip"), QStringLiteral("proofread")};
    for (const RewriteTone& tone : services_.registry->tones()) tags << QStringLiteral("rewrite:") + tone.id;
    for (const QString& tag : tags) entries.append({tag, RuleAction::fromStorageKey(tag).displayName()});
    return entries;
}

void AppRulesSettingsView::rebuildPicker() {
    // Clearing the picker and adding the first item both change its index, as a combo box selects
    // the first item it gets. Without the flag each rebuild would choose "skip", the first entry,
    // as the new default.
    fillingPicker_ = true;
    picker_->clear();
    for (const auto& [tag, text] : defaultActionEntries()) picker_->addItem(text, tag);
    // A stored default the picker does not offer leaves it without a selection.
    picker_->setCurrentIndex(picker_->findData(defaultActionKey_));
    fillingPicker_ = false;
}

// Called by the picker and by keepProofreadingInSettings. In the second case the picker still
// shows the old entry and is moved here, under the flag so that it does not call back. The engine
// is written through defaultActionChanged, and only while profiles are on.
void AppRulesSettingsView::chooseDefaultAction(const QString& tag) {
    if (tag == defaultActionKey_) return;
    const QString previous = defaultActionKey_;
    defaultActionKey_ = tag;
    if (picker_->currentData().toString() != tag) {
        fillingPicker_ = true;
        picker_->setCurrentIndex(picker_->findData(tag));
        fillingPicker_ = false;
    }
    if (services_.engine->isEnabled()) defaultActionChanged(previous, tag);
}

void AppRulesSettingsView::defaultActionChanged(const QString& previous, const QString& current) {
    const QString normalized = RuleAction::fromStorageKey(current).storageKey();
    // Set by keepProofreadingInSettings for the one change it makes: the flag is used up here, and
    // the key is stored without asking again.
    if (isRevertingDefaultAction_) {
        isRevertingDefaultAction_ = false;
        services_.engine->setDefaultActionKey(normalized);
        return;
    }
    services_.engine->setDefaultActionKey(normalized);
    // A setting that was never stored counts as on, so the question also comes up for a user who
    // never touched that switch.
    const bool autoCorrect = UserDefaults::standard().booleanIfPresent(SettingsKeys::autoCorrectEnabled).value_or(true);
    if (current == QLatin1String("proofread") && autoCorrect) {
        // Remembered before the question opens, because keepProofreadingInSettings goes back to
        // this key.
        previousDefaultActionKey_ = previous;
        showConflictAlert();
    }
}

void AppRulesSettingsView::showConflictAlert() {
    // One question at a time: if "proofread" is chosen again while it is open, the box already
    // there serves for both.
    if (conflictAlert_) return;
    // The profiles' default action has just become "proofread".
    const ProofreadConflict conflict = makeProofreadConflict(window(), ProofreadSwitchedOn::profiles);
    QMessageBox* box = conflict.box;
    box->setObjectName(QStringLiteral("proofreadConflictAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(conflict.keepInSettings, &QPushButton::clicked, this, [this] { keepProofreadingInSettings(); });
    connect(conflict.keepInProfiles, &QPushButton::clicked, this, [this] { keepProofreadingInProfiles(); });
    conflictAlert_ = box;
    box->open();
}

void AppRulesSettingsView::keepProofreadingInSettings() {
    // Example: the default was "skip" and the user picked "proofread". Then
    // previousDefaultActionKey_ is "skip" and defaultActionKey_ is "proofread";
    // chooseDefaultAction("skip") moves the picker back, and defaultActionChanged sees the flag
    // and stores "skip" without a question.
    isRevertingDefaultAction_ = true;
    const QString restored = previousDefaultActionKey_.value_or(QStringLiteral("skip"));
    previousDefaultActionKey_.reset();
    if (conflictAlert_) conflictAlert_->close();
    if (restored == defaultActionKey_) {
        // chooseDefaultAction returns early for a key that is already current and would not use up
        // the flag. Left set, it would silence the question at the next real choice.
        isRevertingDefaultAction_ = false;
        return;
    }
    chooseDefaultAction(restored);
}

void AppRulesSettingsView::keepProofreadingInProfiles() {
    // The controller reads the switch from the user defaults, whose change
    // is announced to every observer before anything reads it again.
    UserDefaults::standard().setBool(SettingsKeys::autoCorrectEnabled, false);
    // The engine has held "proofread" since before the question opened, so nothing is written to
    // it; only the key to go back to is dropped.
    previousDefaultActionKey_.reset();
    if (conflictAlert_) conflictAlert_->close();
}

void AppRulesSettingsView::profilesSwitchedOn() {
    const RuleAction action = RuleAction::fromStorageKey(services_.engine->defaultActionKey());
    // Only rewriting and proofreading go on to the model, so with translate or skip as the default
    // nothing is loaded or asked.
    if (action.kind() == RuleAction::Kind::translate || action.kind() == RuleAction::Kind::skip) return;
    const MLXModelChoice model = services_.engineSettings->selectedMLXModel();
    LocalModelEngine& engine = *services_.localModel;
    if (engine.isDownloaded(model)) {
        // Already loaded with the same model: no second load. If another model is loaded, or none,
        // the load starts in the background, and the page does not wait for it.
        if (engine.loadState().kind == LocalModelLoadState::Kind::loaded && engine.currentModel() == model) return;
        loadIgnoringFailure(&engine, model);
        return;
    }
    // Neither a second prompt nor a prompt on top of a running download.
    if (downloadSheet_ || downloadPrompt_) return;
    // A download of several gigabytes starts only once the user said so.
    auto* prompt = new LanguageModelDownloadPrompt(model, LanguageModelDownloadPrompt::Purpose::profiles, std::nullopt,
                                                   window());
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    downloadPrompt_ = prompt;
    // The model is captured by value, so an accepted download fetches the one the user was asked
    // about, even if another has been selected since. Accepting does nothing if profiles were
    // switched off in the meantime.
    connect(prompt, &QDialog::finished, this, [this, model](int result) {
        // Cleared first: switching the engine off below reaches the enabledChanged handler, which
        // would otherwise reject this same prompt again.
        downloadPrompt_ = nullptr;
        if (result == QDialog::Accepted) {
            if (services_.engine->isEnabled()) openDownloadSheet(model);
            return;
        }
        // Declined: profiles go back off, and nothing was downloaded.
        if (services_.engine->isEnabled()) services_.engine->setEnabled(false);
    });
    prompt->open();
}

void AppRulesSettingsView::openDownloadSheet(MLXModelChoice model) {
    if (downloadSheet_) return;
    // Kept for turnOffProfiles, which has to cancel the download of this model and not of
    // whichever is selected by then.
    downloadModel_ = model;
    auto* sheet = new ProfileModelDownloadSheet(model, [this] { turnOffProfiles(); }, *services_.localModel, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    downloadSheet_ = sheet;
    sheet->open();
}

void AppRulesSettingsView::turnOffProfiles() {
    // Only what the sheet downloaded of its own model goes: a model already
    // complete on disk is not deleted.
    LocalModelEngine& engine = *services_.localModel;
    // The model the sheet was opened for wins; the selected one is used only when no sheet has set
    // it.
    const MLXModelChoice model = downloadModel_.value_or(services_.engineSettings->selectedMLXModel());
    // With the model complete on disk the engine gets no model to remove; with an incomplete one
    // it gets that model.
    engine.cancelDownload(engine.isDownloaded(model) ? std::nullopt : std::optional<MLXModelChoice>(model));
    services_.engine->setEnabled(false);
}

void AppRulesSettingsView::openAddSheet() {
    if (addSheet_) return;
    // No rule is passed, where the pencil of a RuleRow passes its own to the same sheet.
    auto* sheet = new AddRuleSheet(services_, std::nullopt, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    addSheet_ = sheet;
    sheet->open();
}

void AppRulesSettingsView::refresh() {
    const bool enabled = services_.engine->isEnabled();
    // Touched only when it differs, as after a change from elsewhere or a declined download; the
    // blocker keeps the switch from announcing it.
    if (toggle_->isChecked() != enabled) {
        const QSignalBlocker blocker(toggle_);
        toggle_->setChecked(enabled);
    }
    enabledContent_->setVisible(enabled);
}

void AppRulesSettingsView::rebuildList() {
    // takeAt hands over the layout item, which must be deleted here, but not its widget. The
    // widgets go later, from the event loop, because the rebuild may come from a click on a button
    // in one of these very rows.
    while (QLayoutItem* item = list_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const QList<AppRewriteRule>& rules = services_.engine->rules();
    for (int i = 0; i < rules.size(); ++i) {
        list_->addWidget(new RuleRow(rules.at(i), services_));
        // A divider follows every row but the last, so three rules give five items: row, divider,
        // row, divider, row. The last one is told by its id, which relies on ids being distinct.
        if (rules.at(i).id != rules.last().id) list_->addWidget(makeDivider());
    }
    // Exactly one of the two shows: the hint for an empty list or the box with the rows.
    empty_->setVisible(rules.isEmpty());
    listBox_->setVisible(!rules.isEmpty());
}

// Reads the layout, so rows waiting for their deletion are no longer included. The cast skips the
// dividers: with three rules the rows are items 0, 2 and 4, in the order of the engine's list.
QList<RuleRow*> AppRulesSettingsView::rows() const {
    QList<RuleRow*> result;
    for (int i = 0; i < list_->count(); ++i)
        if (auto* row = qobject_cast<RuleRow*>(list_->itemAt(i)->widget())) result.append(row);
    return result;
}
