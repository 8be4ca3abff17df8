#pragma once

#include "ui/kit/disclosure_button.h"
#include "ui/settings/quick_settings_view.h"
#include "ui/settings/voice_command_list_view.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class AppViewModel;
class AppleIntelligenceUnavailableBanner;
class OptionalModelDownloadRow;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
namespace settings_ui {
class FormSection;
class SwitchButton;
}  // namespace settings_ui

// Where the post-processing page learns what this computer can do and whose
// voice commands it edits.
struct PostProcessingSources {
    // Whether automatic translation can run: translation runs on the device
    // through the translation service, whatever the system language model.
    std::function<TextProcessingGate()> translation;
    // Whether automatic correction can run: it needs the system language
    // model (without profiles nothing else corrects a dictation), so the
    // section is left out where there is none (Linux always).
    std::function<TextProcessingGate()> correction;
    // The commands the list shows and edits; none: the shared registry.
    VoiceCommandRegistry* registry = nullptr;

    static PostProcessingSources system();
};

// The page of the settings window for what happens to a transcript after
// recognition, a grouped form of five sections:
//
// - translation: the automatic-translation switch and, while it is on, the
//   target language;
// - auto-correction: its switch and, while previews are shown, when it runs;
//   turning it on while the profiles' default action proofreads too asks
//   which of the two should stay;
// - voice commands: their switch, and while they are on the command list
//   (collapsed until opened; "voiceCommandsListExpanded" remembers it);
// - vocabulary: fuzzy correction, or boosting when Parakeet is the chosen
//   engine, and the names-and-terms text (200 characters at most) that feeds
//   either.
//
// A section whose feature this computer cannot run at all is left out; one
// that could run but cannot now shows its switch off and disabled with the
// reason below. Every control writes its setting at once, and every change
// of a setting made elsewhere shows at once. Main thread.
class VoiceCommandsSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit VoiceCommandsSettingsView(AppViewModel* viewModel, QWidget* parent = nullptr);
    VoiceCommandsSettingsView(AppViewModel* viewModel, PostProcessingSources sources, QWidget* parent = nullptr);
    ~VoiceCommandsSettingsView() override;

    // The longest names-and-terms text, in user-perceived characters.
    static constexpr int kContextLimit = 200;

    // Reads the settings and the availabilities again and redraws.
    void refresh();

    // The auto-correct switch's write (the alert follows when it conflicts).
    void setAutoCorrectEnabled(bool on);
    bool showingProofreadConflictAlert() const;

    // The parts, for tests and screenshots.
    QScrollArea* scrollArea() const { return scroll_; }
    settings_ui::FormSection* translationSection() const { return translation_; }
    settings_ui::FormSection* autoCorrectSection() const { return autoCorrect_; }
    settings_ui::FormSection* voiceCommandsSection() const { return voiceCommands_; }
    settings_ui::FormSection* commandListSection() const { return commandList_; }
    settings_ui::FormSection* vocabularySection() const { return vocabulary_; }
    settings_ui::SwitchButton* autoTranslateSwitch() const { return autoTranslateSwitch_; }
    QComboBox* targetLanguagePicker() const { return targetLanguagePicker_; }
    QWidget* targetLanguageRow() const { return targetLanguageRow_; }
    AppleIntelligenceUnavailableBanner* translationBanner() const { return translationBanner_; }
    settings_ui::SwitchButton* autoCorrectSwitch() const { return autoCorrectSwitch_; }
    QComboBox* autoCorrectTimingPicker() const { return timingPicker_; }
    QWidget* autoCorrectTimingRow() const { return timingRow_; }
    AppleIntelligenceUnavailableBanner* autoCorrectBanner() const { return autoCorrectBanner_; }
    settings_ui::SwitchButton* voiceCommandsSwitch() const { return voiceCommandsSwitch_; }
    kit::DisclosureButton* commandListDisclosure() const { return disclosure_; }
    // The list while the section is on screen and open; none otherwise.
    VoiceCommandsEditorView* commandEditor() const { return editor_; }
    QWidget* fuzzyMatchingRow() const { return fuzzyRow_; }
    settings_ui::SwitchButton* fuzzyMatchingSwitch() const { return fuzzySwitch_; }
    QWidget* boostingRow() const { return boostingRow_; }
    settings_ui::SwitchButton* boostingSwitch() const { return boostingSwitch_; }
    // Boosting's model: missing, downloading, cancelled or failed.
    OptionalModelDownloadRow* boostingModelRow() const { return ctcRow_; }
    QWidget* contextEditorBlock() const { return contextBlock_; }
    QPlainTextEdit* transcriptionContextEditor() const { return contextEditor_; }
    QLabel* transcriptionContextCounter() const { return contextCounter_; }
    QLabel* contextEngineHint() const { return contextHint_; }
    QMessageBox* proofreadConflictAlert() const { return conflict_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    settings_ui::FormSection* buildTranslationSection(QWidget* content);
    settings_ui::FormSection* buildAutoCorrectSection(QWidget* content);
    settings_ui::FormSection* buildVoiceCommandsSection(QWidget* content);
    settings_ui::FormSection* buildCommandListSection(QWidget* content);
    settings_ui::FormSection* buildVocabularySection(QWidget* content);
    QWidget* buildContextBlock();
    void refreshTranslation();
    void refreshAutoCorrect();
    void refreshVoiceCommands();
    void refreshVocabulary();
    void refreshContext();
    void writeContext();
    void showProofreadConflictAlert();

    QPointer<AppViewModel> viewModel_;
    PostProcessingSources sources_;
    VoiceCommandRegistry* registry_ = nullptr;
    bool writingContext_ = false;

    QScrollArea* scroll_ = nullptr;
    settings_ui::FormSection* translation_ = nullptr;
    settings_ui::FormSection* autoCorrect_ = nullptr;
    settings_ui::FormSection* voiceCommands_ = nullptr;
    settings_ui::FormSection* commandList_ = nullptr;
    settings_ui::FormSection* vocabulary_ = nullptr;
    settings_ui::SwitchButton* autoTranslateSwitch_ = nullptr;
    QWidget* targetLanguageRow_ = nullptr;
    QComboBox* targetLanguagePicker_ = nullptr;
    AppleIntelligenceUnavailableBanner* translationBanner_ = nullptr;
    settings_ui::SwitchButton* autoCorrectSwitch_ = nullptr;
    QWidget* timingRow_ = nullptr;
    QComboBox* timingPicker_ = nullptr;
    AppleIntelligenceUnavailableBanner* autoCorrectBanner_ = nullptr;
    settings_ui::SwitchButton* voiceCommandsSwitch_ = nullptr;
    kit::DisclosureButton* disclosure_ = nullptr;
    QPointer<VoiceCommandsEditorView> editor_;
    QWidget* fuzzyRow_ = nullptr;
    settings_ui::SwitchButton* fuzzySwitch_ = nullptr;
    QWidget* boostingRow_ = nullptr;
    OptionalModelDownloadRow* ctcRow_ = nullptr;
    settings_ui::SwitchButton* boostingSwitch_ = nullptr;
    QWidget* contextBlock_ = nullptr;
    QLabel* contextCounter_ = nullptr;
    QPlainTextEdit* contextEditor_ = nullptr;
    QLabel* contextHint_ = nullptr;
    QPointer<QMessageBox> conflict_;
};
