#pragma once

#include "text/voice_command.h"

#include <QDialog>
#include <QString>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

// How a voice command is shown in the list and the sheet: the category's
// symbol, and the replacement's display form (two line feeds "¶", one line
// feed "↵", any other text as it is).
namespace VoiceCommandDisplay {
QString categorySymbol(VoiceCommandCategory category);
QString replacementDisplay(const QString& replacement);
// Trimmed of spaces and tabs (not line breaks) at both ends.
QString trimmedBlanks(const QString& text);
}  // namespace VoiceCommandDisplay

// The small form in which the user creates or edits a voice command: the
// category, the spoken phrases (one line, separated by commas) and the
// replacement (fixed "¶" or "↵" for the two breaks). It never touches the
// registry: Save builds one command from the fields and hands it to
// `onSave`, which the list maps to the registry's add, update or override;
// then the sheet closes. Cancel and Escape close it without saving.
// Main thread.
class EditVoiceCommandSheet : public QDialog {
    Q_OBJECT
public:
    struct Mode {
        enum class Kind { edit, add };
        Kind kind = Kind::add;
        VoiceCommand command;  // the command being edited
        static Mode edit(const VoiceCommand& command) { return {Kind::edit, command}; }
        static Mode add() { return {}; }
    };
    using OnSave = std::function<void(const VoiceCommand&)>;

    EditVoiceCommandSheet(Mode mode, OnSave onSave, QWidget* parent = nullptr);

    const Mode& mode() const { return mode_; }

    // The view state.
    VoiceCommandCategory category() const { return category_; }
    QString phrase() const;
    QString replacement() const;
    void setCategory(VoiceCommandCategory category);
    void setPhrase(const QString& text);
    void setReplacement(const QString& text);

    // Whether Save is enabled: at least one phrase (commas and blanks alone
    // make none), and for emoji and word commands a replacement other than
    // blanks.
    bool isValid() const;
    // The command Save hands over.
    VoiceCommand command() const;
    // Builds the command, hands it over and closes.
    void save();

    // The controls, for tests and screenshots.
    QComboBox* categoryPicker() const { return picker_; }
    QLineEdit* phraseField() const { return phraseField_; }
    // Why the typed phrase is refused (only commas or blanks); hidden otherwise.
    QLabel* phraseProblem() const { return phraseProblem_; }
    QLineEdit* replacementField() const { return replacementField_; }
    QLabel* fixedReplacement() const { return fixedReplacement_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void populate();
    void refresh();
    // The phrases of the phrase field, in order.
    QStringList phrases() const;

    Mode mode_;
    OnSave onSave_;
    VoiceCommandCategory category_ = VoiceCommandCategory::word;

    QComboBox* picker_ = nullptr;
    QLineEdit* phraseField_ = nullptr;
    QLabel* phraseProblem_ = nullptr;
    QStackedWidget* replacementStack_ = nullptr;
    QLineEdit* replacementField_ = nullptr;
    QLabel* fixedReplacement_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};
