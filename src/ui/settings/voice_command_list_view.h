#pragma once

#include "text/voice_command.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class EditVoiceCommandSheet;
class QAction;
class QLabel;
class QMenu;
class QMessageBox;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class VoiceCommandRegistry;

// One voice command in the list: the category's symbol, the phrases (cut at
// the end when too long, struck through when disabled), the replacement in a
// fixed-width font and a badge (modified, built in, disabled). A click
// selects it, a double click opens it for editing, a right click (or the
// menu key) asks for its context menu.
class CommandRow : public QWidget {
    Q_OBJECT
public:
    CommandRow(VoiceCommand command, bool isBuiltIn, bool isOverride, bool disabled, int position,
               QWidget* parent = nullptr);

    const VoiceCommand& command() const { return command_; }
    bool isBuiltIn() const { return isBuiltIn_; }
    bool isOverride() const { return isOverride_; }
    bool isDisabled() const { return disabled_; }
    int position() const { return position_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // The badge's symbol; empty without one.
    QString badgeSymbol() const;
    QString phrasesText() const;
    QString replacementText() const;

signals:
    void clicked();
    void doubleClicked();
    void contextMenuRequested(const QPoint& globalPosition);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    VoiceCommand command_;
    bool isBuiltIn_;
    bool isOverride_;
    bool disabled_;
    int position_;
    bool selected_ = false;
    QString badge_;
};

// The list editor of voice commands on the post-processing page: the
// built-in commands and the user's own, as the voice-command registry holds
// them, with selection, adding, editing (a built-in is edited into a user
// command that overrides it), disabling and re-enabling built-ins, deleting
// and restoring, reloading and opening the user file, and resetting every
// change. It keeps no copy of the commands: it draws the registry's lists
// again whenever they change, and every change goes through the registry,
// which writes the user file at once. When the user file cannot be read or
// written it says so above the list, with what to do.
//
// Keyboard: Tab reaches the list, Up and Down select, Return edits, Delete
// removes, the menu key (or Shift+F10) opens the row's context menu.
// Main thread.
class VoiceCommandsEditorView : public QWidget {
    Q_OBJECT
public:
    explicit VoiceCommandsEditorView(QWidget* parent = nullptr);
    explicit VoiceCommandsEditorView(VoiceCommandRegistry& registry, QWidget* parent = nullptr);
    ~VoiceCommandsEditorView() override;

    VoiceCommandRegistry& registry() const { return registry_; }

    // The view state.
    const std::optional<QString>& selection() const { return selection_; }
    void select(const std::optional<QString>& id);
    bool canRemoveSelection() const;
    void removeSelected();

    // The actions of the rows, the bottom bar and its menu.
    void openAddSheet();
    void editUserCommand(const VoiceCommand& command);
    void editBuiltInCommand(const VoiceCommand& command);
    void disableBuiltIn(const VoiceCommand& command);
    void enableBuiltIn(const VoiceCommand& command);
    void deleteUserCommand(const VoiceCommand& command);
    void reload();
    void openUserFile();
    void askToReset();
    // A double click on a row (Return on the selected one).
    void activate(const CommandRow* row);
    // The context menu of a row, as it is shown (owned by the caller).
    QMenu* makeContextMenu(const CommandRow* row, QWidget* parent = nullptr);

    // How the user file is opened in the desktop's application for it;
    // false when none could be started. Replaced by tests.
    using FileOpener = std::function<bool(const QString& path)>;
    void setFileOpener(FileOpener opener) { fileOpener_ = std::move(opener); }

    // The parts, for tests and screenshots.
    std::vector<CommandRow*> rows() const;
    CommandRow* row(const QString& id) const;
    QLabel* builtInHeading() const { return builtInHeading_; }
    QLabel* customHeading() const { return customHeading_; }
    QLabel* noCustomLabel() const { return noCustom_; }
    QLabel* noticeLabel() const { return notice_; }
    QWidget* listBox() const { return listBox_; }
    QToolButton* addButton() const { return add_; }
    QToolButton* removeButton() const { return remove_; }
    QToolButton* moreButton() const { return more_; }
    QAction* reloadAction() const { return reloadAction_; }
    QAction* openFileAction() const { return openFileAction_; }
    QAction* resetAction() const { return resetAction_; }
    // The open edit sheet or reset question; none while closed.
    EditVoiceCommandSheet* sheet() const;
    QMessageBox* resetConfirmation() const;
    // The command open in the sheet for editing (a user command or a built-in).
    const std::optional<VoiceCommand>& editingCommand() const { return editingCommand_; }
    const std::optional<VoiceCommand>& editingBuiltIn() const { return editingBuiltIn_; }
    bool showingAddSheet() const { return showingAddSheet_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void rebuild();
    void refreshSelection();
    void refreshBar();
    void refreshNotice();
    void showContextMenu(CommandRow* row, const QPoint& globalPosition);
    void presentSheet(EditVoiceCommandSheet* sheet);
    void moveSelection(int step);
    void setTransientNotice(const QString& text);

    VoiceCommandRegistry& registry_;
    std::optional<QString> selection_;
    bool showingAddSheet_ = false;
    std::optional<VoiceCommand> editingCommand_;
    std::optional<VoiceCommand> editingBuiltIn_;
    QPointer<EditVoiceCommandSheet> sheet_;
    QPointer<QMessageBox> resetConfirmation_;
    FileOpener fileOpener_;
    QString transientNotice_;

    QLabel* notice_ = nullptr;
    QWidget* listBox_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QLabel* builtInHeading_ = nullptr;
    QLabel* customHeading_ = nullptr;
    QLabel* noCustom_ = nullptr;
    std::vector<CommandRow*> rows_;
    QToolButton* add_ = nullptr;
    QToolButton* remove_ = nullptr;
    QToolButton* more_ = nullptr;
    QMenu* moreMenu_ = nullptr;
    QAction* reloadAction_ = nullptr;
    QAction* openFileAction_ = nullptr;
    QAction* resetAction_ = nullptr;
};
