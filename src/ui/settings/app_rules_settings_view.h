#pragma once

#include "ui/settings/language_model_download_prompt.h"
#include "ui/settings/profile_model_download_sheet.h"
#include <QMessageBox>

#include "profiles/app_rewrite_rule.h"
#include "ui/settings/add_rule_sheet.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class AddRuleSheet;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
namespace settings_ui {
class SwitchButton;
class SymbolButton;
}

// One profile of the list: the application's icon, the profile's title and
// site pattern, its action (with a warning when its tone is gone) and its
// engines, and buttons to edit, switch on or off and delete it.
class RuleRow : public QWidget {
    Q_OBJECT
public:
    RuleRow(const AppRewriteRule& rule, ProfileEditorServices services, QWidget* parent = nullptr);

    const AppRewriteRule& rule() const { return rule_; }
    bool hasMissingTone() const;
    // The labels shown after the dot, in order ("Gemma (larger)", "Whisper").
    QStringList engineLabels() const;
    QLabel* iconLabel() const { return icon_; }
    QLabel* patternBadge() const { return pattern_; }
    QLabel* warning() const { return warning_; }
    QLabel* engineDot() const { return dot_; }
    settings_ui::SwitchButton* enabledSwitch() const { return switch_; }
    settings_ui::SymbolButton* editButton() const { return edit_; }
    settings_ui::SymbolButton* deleteButton() const { return delete_; }
    AddRuleSheet* editSheet() const { return editSheet_; }
    bool showingEditSheet() const { return editSheet_ != nullptr; }

    void openEditSheet();

    // The action's symbol ("pencil.and.outline", "globe", ...).
    static QString actionSymbol(const RuleAction& action);

private:
    AppRewriteRule rule_;
    ProfileEditorServices services_;
    QLabel* icon_ = nullptr;
    QLabel* pattern_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* dot_ = nullptr;
    QStringList engineLabels_;
    settings_ui::SwitchButton* switch_ = nullptr;
    settings_ui::SymbolButton* edit_ = nullptr;
    settings_ui::SymbolButton* delete_ = nullptr;
    QPointer<AddRuleSheet> editSheet_;
};

// The profiles section of the profiles page: the switch that turns profiles
// on (switching on prepares the local model the default action needs; when
// it is not on disk it first asks, with the download's size, whether to
// download it: accepting opens the download sheet, declining switches
// profiles off again and downloads nothing), and while profiles are
// on the default action, with the alert that asks who keeps proofreading
// when auto-correction is on too, and the list of profiles with the button
// that adds one.
class AppRulesSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit AppRulesSettingsView(ProfileEditorServices services, QWidget* parent = nullptr);

    // The view state.
    const QString& defaultActionKey() const { return defaultActionKey_; }
    const std::optional<QString>& previousDefaultActionKey() const { return previousDefaultActionKey_; }
    bool showingAddSheet() const { return addSheet_ != nullptr; }
    bool showingProofreadConflictAlert() const { return conflictAlert_ != nullptr; }
    bool showingModelDownload() const { return downloadSheet_ != nullptr; }
    bool showingModelDownloadPrompt() const { return downloadPrompt_ != nullptr; }

    // The picker's entries: (tag, text) in order.
    QList<std::pair<QString, QString>> defaultActionEntries() const;
    // Choosing an entry of the default-action picker.
    void chooseDefaultAction(const QString& tag);
    // The two buttons of the conflict alert.
    void keepProofreadingInSettings();
    void keepProofreadingInProfiles();
    // The download sheet's turn-off action.
    void turnOffProfiles();
    void openAddSheet();

    // The controls.
    settings_ui::SwitchButton* toggle() const { return toggle_; }
    QWidget* enabledContent() const { return enabledContent_; }
    QComboBox* defaultActionPicker() const { return picker_; }
    QPushButton* addButton() const { return add_; }
    QLabel* emptyLabel() const { return empty_; }
    QWidget* listBox() const { return listBox_; }
    QList<RuleRow*> rows() const;
    AddRuleSheet* addSheet() const { return addSheet_; }
    ProfileModelDownloadSheet* downloadSheet() const { return downloadSheet_; }
    LanguageModelDownloadPrompt* downloadPrompt() const { return downloadPrompt_; }
    QMessageBox* conflictAlert() const { return conflictAlert_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildList();
    void rebuildPicker();
    void refresh();
    void profilesSwitchedOn();
    void openDownloadSheet(MLXModelChoice model);
    void defaultActionChanged(const QString& previous, const QString& current);
    void showConflictAlert();

    ProfileEditorServices services_;
    QString defaultActionKey_ = QStringLiteral("proofread");
    std::optional<QString> previousDefaultActionKey_;
    bool isRevertingDefaultAction_ = false;
    bool lastSeenEnabled_ = false;
    bool fillingPicker_ = false;
    QPointer<AddRuleSheet> addSheet_;
    QPointer<ProfileModelDownloadSheet> downloadSheet_;
    QPointer<LanguageModelDownloadPrompt> downloadPrompt_;
    QPointer<QMessageBox> conflictAlert_;
    // The model the download sheet was opened for.
    std::optional<MLXModelChoice> downloadModel_;

    settings_ui::SwitchButton* toggle_ = nullptr;
    QWidget* enabledContent_ = nullptr;
    QComboBox* picker_ = nullptr;
    QPushButton* add_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* listBox_ = nullptr;
    QVBoxLayout* list_ = nullptr;
};
