#pragma once

#include "profiles/rewrite_tone.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class EngineSettingsManager;
class LocalModelEngine;
class QAbstractButton;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QWidget;
class TonesRegistry;
namespace kit {
class DisclosureButton;
}
namespace async {
class Event;
}

// "12 / 80" in the smallest caption font with digits of equal width: red
// from the limit on, orange from 90 % of it, the secondary colour below.
class CharacterCounter : public QLabel {
    Q_OBJECT
public:
    enum class Level { normal, nearLimit, atLimit };
    explicit CharacterCounter(int limit, QWidget* parent = nullptr);
    void setCount(int count);
    int count() const { return count_; }
    int limit() const { return limit_; }
    Level level() const;

private:
    int count_ = 0;
    int limit_;
};

// The sheet in which the user creates a rewrite tone, edits one (built in
// or their own) or makes their own copy of one: name, icon, summary and
// instruction with their counters, and, with the local Gemma engine as the
// rewrite engine, an assistant that drafts the instruction from a free
// description. Saving goes through the tones registry. The sheet closes by
// finishing the dialog (its presenter's "is presented" flag); a draft still
// under way when it closes is dropped with it. Main thread.
class EditToneSheet : public QDialog {
    Q_OBJECT
public:
    struct Mode {
        enum class Kind { edit, duplicate, create };
        Kind kind = Kind::create;
        RewriteTone tone;  // the edited tone, or the copy's source
        static Mode edit(const RewriteTone& tone) { return {Kind::edit, tone}; }
        static Mode duplicate(const RewriteTone& from) { return {Kind::duplicate, from}; }
        static Mode create() { return {}; }
    };
    using OnSave = std::function<void(const QString& toneId)>;

    static constexpr int nameLimit = 80;
    static constexpr int summaryLimit = 120;
    static constexpr int promptLimit = 4000;
    static const QStringList& iconOptions();
    // The instruction a new tone starts with.
    static QString templateInstruction();
    // " copie" under a French locale, " copy" otherwise.
    static QString copySuffix();

    EditToneSheet(Mode mode, OnSave onSave, TonesRegistry& registry, EngineSettingsManager& engineSettings,
                  LocalModelEngine& localModel, QWidget* parent = nullptr);
    ~EditToneSheet() override;

    const Mode& mode() const { return mode_; }
    QString title() const;
    bool canSave() const;
    // Fills the fields from the mode (also run each time the sheet comes on screen).
    void populate();
    void save();
    void resetToDefault();
    void deleteTone();
    // The assistant: drafts the instruction from the description.
    QCoro::Task<> generateInstruction();
    void undoGeneratedInstruction();

    // The view state.
    QString name() const;
    QString iconName() const { return iconName_; }
    QString summary() const;
    QString tonePrompt() const;
    QString assistantDescription() const;
    bool assistantBusy() const { return assistantBusy_; }
    std::optional<QString> assistantError() const { return assistantError_; }
    std::optional<QString> promptBeforeAppend() const { return promptBeforeAppend_; }
    bool isAssistantOffered() const;
    bool isAssistantExpanded() const { return assistantExpanded_; }

    void setName(const QString& text);
    void setSummary(const QString& text);
    void setTonePrompt(const QString& text);
    void setIconName(const QString& icon);
    void setAssistantDescription(const QString& text);
    void setAssistantExpanded(bool expanded);

    // The controls, for tests and screenshots.
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* leadingButton() const { return leading_; }
    QPushButton* generateButton() const { return generate_; }
    QPushButton* undoButton() const { return undo_; }
    CharacterCounter* nameCounter() const { return nameCounter_; }
    CharacterCounter* summaryCounter() const { return summaryCounter_; }
    CharacterCounter* promptCounter() const { return promptCounter_; }
    QWidget* iconGrid() const { return iconGrid_; }
    QLabel* errorLabel() const { return error_; }

signals:
    // After every save, with the tone's id (also given to OnSave).
    void saved(const QString& toneId);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    QLayout* buildNameBlock();
    QLayout* buildSummaryBlock();
    QLayout* buildIconBlock();
    QWidget* buildAssistantBlock();
    QWidget* buildAssistantContent();
    QLayout* buildInstructionBlock();
    QLayout* buildButtonRow();
    void refresh();
    // 540 by 540 at the default font (the form scrolls); as much larger as
    // a larger font's lines are, and wider where the texts need it.
    QSize preferredSize() const;
    void refreshIcons();
    void finish();

    Mode mode_;
    OnSave onSave_;
    TonesRegistry& registry_;
    EngineSettingsManager& engineSettings_;
    LocalModelEngine& localModel_;

    QString iconName_ = QStringLiteral("text.alignleft");
    bool assistantExpanded_ = false;
    bool assistantBusy_ = false;
    std::optional<QString> assistantError_;
    std::optional<QString> promptBeforeAppend_;
    bool populating_ = false;
    // Set when the sheet goes: a draft under way ends without touching it.
    std::shared_ptr<async::Event> closed_;

    QLabel* titleLabel_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* iconPreview_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLineEdit* summaryField_ = nullptr;
    QPlainTextEdit* promptEditor_ = nullptr;
    QPlainTextEdit* descriptionEditor_ = nullptr;
    CharacterCounter* nameCounter_ = nullptr;
    CharacterCounter* summaryCounter_ = nullptr;
    CharacterCounter* promptCounter_ = nullptr;
    QWidget* iconGrid_ = nullptr;
    QWidget* assistantBlock_ = nullptr;
    QWidget* assistantContent_ = nullptr;
    kit::DisclosureButton* assistantHeader_ = nullptr;
    QPushButton* undo_ = nullptr;
    QPushButton* generate_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* leading_ = nullptr;
    QPushButton* confirm_ = nullptr;
};
