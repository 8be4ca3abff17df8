#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class AppViewModel;
class InputDeviceMenu;
class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QToolButton;
class RuleAction;
class StoredSwitch;

// What the text-processing rows of the quick settings show, from the state of
// the system language model: left out (hidden), offered (available), or
// shown switched off with the reason (unavailable).
struct TextProcessingGate {
    enum class Outcome { hidden, available, unavailable };
    Outcome outcome = Outcome::hidden;
    // The reason shown while unavailable; none shows no banner.
    std::optional<QString> message;
    // Unavailable only for want of the model's download, which can be offered.
    bool downloadable = false;
};

struct AppleIntelligenceAvailability;
// The rows the state of the system language model allows: a computer that
// cannot run one or a system too old leaves them out; an available model
// offers them; any other state shows them switched off with the
// text-processing service's explanation (on Linux: the local model is not
// downloaded yet, and its download is offered).
TextProcessingGate textProcessingGate(const AppleIntelligenceAvailability& availability);

// Where the quick settings read what other parts of the program own.
struct QuickSettingsSources {
    // The state of the system language model, read at every rendering.
    std::function<TextProcessingGate()> textProcessing;
    // Whether translation works, read at every rendering: Auto-translate and
    // its target language follow it, not the system language model. None:
    // as the system language model.
    std::function<bool()> translation;
    // Offers the system language model's download (the banner's button).
    std::function<void()> offerModelDownload;
    // The rewrite tones' ids, in the registry's order, read at every rendering.
    std::function<QStringList()> toneIds;
    // A tone's name by id; none for a tone the registry does not know.
    std::function<std::optional<QString>(const QString& id)> toneName;
    // The display text of the shortcut recorded for "toggleQuickSettings";
    // none when the user removed it.
    std::function<std::optional<QString>()> toggleShortcutText;

    // This system's: the text-processing service's availability (on Linux
    // the local model's), the translation service's, the download offered
    // through the service's systemModelNeedsDownload(); the tones of the
    // registry; the shortcut as the global shortcut registry holds it.
    static QuickSettingsSources system();
};

// The content of the quick-settings panel: one narrow column of the settings
// a user changes between dictations: auto-correct, auto-translate and its
// target language, vocabulary matching, voice commands, profiles with their
// default action, direct injection, then the transcription engine, the
// spoken language and the microphone; below them a hint naming the shortcut
// and a link to the full settings window.
//
// Every control writes straight to the store that owns the setting (the
// controller's user-defaults settings, the profiles engine, the engine
// settings manager, "preferredInputDeviceUID"). Switching auto-correct on
// while the profiles' default action proofreads asks which of the two
// should proofread.
//
// Main thread.
class QuickSettingsView : public QWidget {
    Q_OBJECT
public:
    QuickSettingsView(AppViewModel* viewModel, std::function<void()> onClose,
                      QuickSettingsSources sources = QuickSettingsSources::system(), QWidget* parent = nullptr);
    ~QuickSettingsView() override;

    // 260 px wide, or as wide as the widest row needs; as tall as the rows at
    // that width.
    QSize sizeHint() const override;

    // The default-action menu's entries: "skip", "proofread", then
    // "rewrite:<id>" of every tone.
    QStringList defaultActionEntries() const;
    // The menu's selection (view-local, in the stored form of an action).
    const QString& defaultActionKey() const { return defaultActionKey_; }
    // "Super+Alt+Q to toggle": the recorded shortcut's text, else the declared one's.
    QString hotkeyHint() const;
    // Redraws what depends on state read at rendering (the gate, the tones,
    // the hint, the engines).
    void refresh();

    // The text of an action as menus show it.
    static QString actionDisplayName(const RuleAction& action,
                                     const std::function<std::optional<QString>(const QString&)>& toneName);

    // What the view shows (tests look inside).
    QWidget* textProcessingGroup() const { return textGroup_; }
    StoredSwitch* autoCorrectSwitch() const { return autoCorrect_; }
    StoredSwitch* autoTranslateSwitch() const { return autoTranslate_; }
    QWidget* targetLanguageRow() const { return targetRow_; }
    QComboBox* targetLanguageMenu() const { return targetLanguage_; }
    QLabel* unavailableBanner() const { return banner_; }
    QPushButton* downloadModelButton() const { return download_; }
    QLabel* vocabularyLabel() const { return vocabularyTitle_; }
    StoredSwitch* vocabularySwitch() const;
    StoredSwitch* voiceCommandsSwitch() const { return voiceCommands_; }
    StoredSwitch* profilesSwitch() const { return profiles_; }
    QWidget* defaultActionRow() const { return defaultActionRow_; }
    QComboBox* defaultActionMenu() const { return defaultAction_; }
    StoredSwitch* directInjectionSwitch() const { return directInjection_; }
    QComboBox* engineMenu() const { return engine_; }
    QComboBox* languageMenu() const { return language_; }
    InputDeviceMenu* microphoneMenu() const { return microphone_; }
    QLabel* hintLabel() const { return hint_; }
    QPushButton* allSettingsButton() const { return allSettings_; }
    QToolButton* closeButton() const { return close_; }
    QMessageBox* conflictAlert() const { return conflict_; }
    bool showingProofreadConflictAlert() const;

private:
    static constexpr int kPreferredWidth = 260;

    void writeAutoCorrect(bool on);
    void showConflictAlert();
    void syncDefaultAction();
    void rebuildDefaultActionMenu();
    void rebuildEngineMenu();
    void rebuildLanguageMenu();
    void refreshVocabularyRow();

    QPointer<AppViewModel> viewModel_;
    std::function<void()> onClose_;
    QuickSettingsSources sources_;
    QString defaultActionKey_ = QStringLiteral("proofread");

    QWidget* textGroup_ = nullptr;
    StoredSwitch* autoCorrect_ = nullptr;
    StoredSwitch* autoTranslate_ = nullptr;
    QWidget* targetRow_ = nullptr;
    QComboBox* targetLanguage_ = nullptr;
    QLabel* banner_ = nullptr;
    QPushButton* download_ = nullptr;
    QLabel* vocabularyTitle_ = nullptr;
    StoredSwitch* boosting_ = nullptr;
    StoredSwitch* fuzzy_ = nullptr;
    StoredSwitch* voiceCommands_ = nullptr;
    StoredSwitch* profiles_ = nullptr;
    QWidget* defaultActionRow_ = nullptr;
    QComboBox* defaultAction_ = nullptr;
    StoredSwitch* directInjection_ = nullptr;
    QComboBox* engine_ = nullptr;
    QComboBox* language_ = nullptr;
    InputDeviceMenu* microphone_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* allSettings_ = nullptr;
    QToolButton* close_ = nullptr;
    QMessageBox* conflict_ = nullptr;
};
