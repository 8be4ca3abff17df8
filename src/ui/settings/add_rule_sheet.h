#pragma once

#include "ui/settings/edit_tone_sheet.h"
#include <QMessageBox>

#include "ui/settings/profile_form.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class AppRulesEngine;
class EngineSettingsManager;
class LocalModelEngine;
class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QWidget;
class TonesRegistry;
namespace settings_ui {
class FormSection;
class SymbolButton;
}

// What the profile editor works with: the shared rules engine, tones
// registry, engine settings and local model, how running applications and
// installed names are found, and how a saved profile's models are prepared.
struct ProfileEditorServices {
    AppRulesEngine* engine = nullptr;
    TonesRegistry* registry = nullptr;
    EngineSettingsManager* engineSettings = nullptr;
    LocalModelEngine* localModel = nullptr;
    std::function<QList<std::pair<QString, QString>>()> runningApps;
    ProfileForm::InstalledName installedName;
    ProfileForm::ModelPreparation preparation;
    // The program's shared objects.
    static ProfileEditorServices system();
};

// The sheet in which the user adds a profile or edits one: the application
// (picked among the running ones, or typed; read-only for an existing
// profile), the profile's name and, for a browser, its sites; the action
// with its tone or language; the rewrite engine for proofreading and
// rewriting; the transcription engine and Whisper model. Tones can be made,
// edited and deleted from it. 560 points wide, its height following what
// the form shows. Cancel (Escape) closes it unchanged; the confirm button
// (Return), enabled only when the form can be saved, saves and closes.
class AddRuleSheet : public QDialog {
    Q_OBJECT
public:
    // A new profile (editingRule none) or an existing one.
    AddRuleSheet(ProfileEditorServices services, std::optional<AppRewriteRule> editingRule, QWidget* parent = nullptr);

    const ProfileForm& form() const { return form_; }
    // Runs every time the sheet comes on screen.
    void loadRunningApps();
    // The confirm button.
    void save();
    void deleteSelectedTone();

    // Form edits as the controls make them.
    void chooseApplication(const QString& tag);
    void setCustomBundleID(const QString& text);
    void setLabel(const QString& text);
    void setUrlPattern(const QString& text);
    void setActionKind(ProfileForm::ActionKind kind);
    // Selecting "__new_tone__" opens the tone editor and goes back to the
    // previous tone.
    void selectTone(const QString& toneId);
    void selectLanguage(const QString& code);
    void setEngineKind(ProfileForm::EngineOverrideKind kind);
    void setTranscriptionEngineKey(const QString& key);
    void setWhisperVariantKey(const QString& key);

    // The controls, for tests and screenshots.
    QLabel* titleLabel() const { return title_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }
    settings_ui::FormSection* applicationSection() const { return appSection_; }
    settings_ui::FormSection* actionSection() const { return actionSection_; }
    settings_ui::FormSection* engineSection() const { return engineSection_; }
    settings_ui::FormSection* transcriptionSection() const { return transcriptionSection_; }
    QComboBox* applicationPicker() const { return appPicker_; }
    QLineEdit* customBundleField() const { return customField_; }
    QLineEdit* urlPatternField() const { return urlField_; }
    QWidget* automationNotice() const { return automationNotice_; }
    QWidget* readOnlyApplication() const { return readOnlyApp_; }
    QComboBox* actionPicker() const { return actionPicker_; }
    QWidget* toneRow() const { return toneRow_; }
    QComboBox* tonePicker() const { return tonePicker_; }
    settings_ui::SymbolButton* editToneButton() const { return editTone_; }
    settings_ui::SymbolButton* deleteToneButton() const { return deleteTone_; }
    QLabel* toneSummary() const { return toneSummary_; }
    QComboBox* languagePicker() const { return languagePicker_; }
    QComboBox* enginePicker() const { return enginePicker_; }
    QComboBox* transcriptionPicker() const { return transcriptionPicker_; }
    QComboBox* whisperPicker() const { return whisperPicker_; }
    // The tone editor or the deletion confirmation while one is open.
    EditToneSheet* toneEditor() const { return toneEditor_; }
    QMessageBox* deleteToneConfirmation() const { return deleteConfirmation_; }
    bool showingNewToneSheet() const { return showingNewTone_; }
    bool showingEditToneSheet() const { return showingEditTone_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    settings_ui::FormSection* buildApplicationSection();
    QWidget* buildReadOnlyApplication();
    QWidget* buildSitePatternRow();
    settings_ui::FormSection* buildActionSection();
    QWidget* buildToneRow();
    settings_ui::FormSection* buildRewriteEngineSection();
    settings_ui::FormSection* buildTranscriptionSection();
    QLayout* buildButtonBar();
    void refresh();
    // 560 wide and as tall as the form asks for at the default font; as
    // much taller as a larger font's lines are, and wider where a row's
    // label and control need it side by side.
    QSize preferredSize() const;
    void fillApplicationPicker();
    void fillTonePicker();
    void openToneEditor(bool create);
    void askDeleteTone();

    ProfileEditorServices services_;
    ProfileForm form_;
    bool refreshing_ = false;
    bool showingNewTone_ = false;
    bool showingEditTone_ = false;
    QPointer<EditToneSheet> toneEditor_;
    QPointer<QMessageBox> deleteConfirmation_;

    QLabel* title_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_ = nullptr;
    settings_ui::FormSection* appSection_ = nullptr;
    settings_ui::FormSection* actionSection_ = nullptr;
    settings_ui::FormSection* engineSection_ = nullptr;
    settings_ui::FormSection* transcriptionSection_ = nullptr;
    QComboBox* appPicker_ = nullptr;
    QWidget* customRow_ = nullptr;
    QLineEdit* customField_ = nullptr;
    QLineEdit* labelField_ = nullptr;
    QWidget* urlRow_ = nullptr;
    QLineEdit* urlField_ = nullptr;
    QWidget* automationNotice_ = nullptr;
    QWidget* readOnlyApp_ = nullptr;
    QComboBox* actionPicker_ = nullptr;
    QWidget* toneRow_ = nullptr;
    QComboBox* tonePicker_ = nullptr;
    settings_ui::SymbolButton* editTone_ = nullptr;
    settings_ui::SymbolButton* deleteTone_ = nullptr;
    QLabel* toneSummary_ = nullptr;
    QWidget* languageRow_ = nullptr;
    QComboBox* languagePicker_ = nullptr;
    QComboBox* enginePicker_ = nullptr;
    QComboBox* transcriptionPicker_ = nullptr;
    QWidget* whisperRow_ = nullptr;
    QComboBox* whisperPicker_ = nullptr;
};
