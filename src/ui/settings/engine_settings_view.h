#pragma once

#include "base/app_state.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

class AppViewModel;
class EngineDownloadState;
class EnginePickerView;
class EngineSettingsManager;
class QComboBox;
class QLabel;
class QLayout;
class RewriteEnginePickerView;
class RewriteModelEngine;
class WhisperModelManager;

namespace settings_ui {
class FormSection;
class SwitchButton;
}  // namespace settings_ui

// Whether a dictation is under way (recording, transcribing, previewing or
// injecting): while it is, the engine settings page locks the engine choice
// and the engine picker refuses to delete models. Any other state, a model
// download included, is not a dictation. Main thread.
class DictationActivity : public QObject {
    Q_OBJECT
public:
    // Starts at the launching state (not busy); setState() moves it.
    explicit DictationActivity(QObject* parent = nullptr);
    // Follows the controller's published state from now on.
    explicit DictationActivity(AppViewModel& viewModel, QObject* parent = nullptr);

    static bool isDictating(const AppState& state);
    bool isBusy() const { return busy_; }
    void setState(const AppState& state);

signals:
    void busyChanged(bool busy);

private:
    bool busy_ = false;
};

// The settings window's engine page: one grouped form with the engine
// section (the engine picker, locked while a dictation is under way, with a
// note saying so), the transcription language section (the language picker
// with a note on what the engine in use does with the language, the warnings
// of a language that engine or model handles badly, and the switch that lets
// the Whisper fallback help the Parakeet engine with other languages) and the
// rewrite engine section (the rewrite engine picker). Every control writes
// through the engine settings manager; the page keeps no state of its own and
// follows the manager and the dictation's state at once. Opening the page
// refreshes the list of available engines once. Main thread.
class EngineSettingsView : public QWidget {
    Q_OBJECT
public:
    // Over the shared stores, following `viewModel`'s state (none: never busy).
    explicit EngineSettingsView(AppViewModel* viewModel, QWidget* parent = nullptr);
    // Over given stores, which must outlive the page; `rewriteEngine` none
    // is the program's local Gemma engine.
    EngineSettingsView(DictationActivity& activity, EngineSettingsManager& engineManager,
                       WhisperModelManager& whisperModelManager, EngineDownloadState& engineDownloads,
                       RewriteModelEngine* rewriteEngine = nullptr, QWidget* parent = nullptr);
    ~EngineSettingsView() override;

    // What the page derives, as drawn.
    bool isBusy() const;
    bool showsParakeetNote() const;
    bool showsLanguageFooter() const;
    // Which of the three language warnings show (1, 2, 3 in table order).
    bool showsWarning(int number) const;
    bool showsMultilingualSwitch() const;

    EnginePickerView* enginePicker() const { return picker_; }
    RewriteEnginePickerView* rewritePicker() const { return rewritePicker_; }
    QComboBox* languagePicker() const { return languagePicker_; }
    settings_ui::SwitchButton* multilingualSwitch() const { return multilingualSwitch_; }
    QLabel* languageNote() const { return languageNote_; }
    QLabel* busyNote() const { return busyNote_; }
    QWidget* busyNoteRow() const { return busyRow_; }
    settings_ui::FormSection* engineSection() const { return engineSection_; }
    settings_ui::FormSection* languageSection() const { return languageSection_; }
    settings_ui::FormSection* rewriteSection() const { return rewriteSection_; }
    QWidget* warning(int number) const;
    // The refreshes of the available engines this page asked for.
    int refreshCount() const { return refreshes_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build(RewriteModelEngine* rewriteEngine);
    settings_ui::FormSection* buildEngineSection(QWidget* content);
    settings_ui::FormSection* buildLanguageSection(QWidget* content);
    QLayout* buildLanguagePickerRow();
    void addLanguageWarning(int number, const QString& key, const QString& suggestionKey);
    QWidget* buildMultilingualRow();
    settings_ui::FormSection* buildRewriteSection(QWidget* content, RewriteModelEngine* rewriteEngine);
    void redraw();

    QPointer<DictationActivity> activity_;
    DictationActivity* ownActivity_ = nullptr;
    QPointer<EngineSettingsManager> engineManager_;
    QPointer<WhisperModelManager> whisperModelManager_;
    QPointer<EngineDownloadState> engineDownloads_;

    settings_ui::FormSection* engineSection_ = nullptr;
    settings_ui::FormSection* languageSection_ = nullptr;
    settings_ui::FormSection* rewriteSection_ = nullptr;
    EnginePickerView* picker_ = nullptr;
    QWidget* busyRow_ = nullptr;
    QLabel* busyNote_ = nullptr;
    QComboBox* languagePicker_ = nullptr;
    QLabel* languageNote_ = nullptr;
    QWidget* warnings_[3] = {nullptr, nullptr, nullptr};
    QWidget* multilingualRow_ = nullptr;
    settings_ui::SwitchButton* multilingualSwitch_ = nullptr;
    RewriteEnginePickerView* rewritePicker_ = nullptr;
    bool refreshedOnce_ = false;
    int refreshes_ = 0;
};
