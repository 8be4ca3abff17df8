#pragma once

#include "ui/kit/disclosure_button.h"
#include "ui/settings/edit_tone_sheet.h"
#include <QMessageBox>

#include "profiles/rewrite_tone.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class EngineSettingsManager;
class LocalModelEngine;
class QAbstractButton;
class QLabel;
class QVBoxLayout;
class TonesRegistry;
namespace settings_ui {
class Badge;
class SymbolButton;
}

// One tone of the library: its icon, name, badges ("Built in", "Edited")
// and summary, with the buttons to show or hide it in the recording bar's
// tone selector, edit, duplicate, reset an edited built-in tone (after a
// confirmation) and delete an own tone (after a confirmation).
class ToneRow : public QWidget {
    Q_OBJECT
public:
    ToneRow(const RewriteTone& tone, TonesRegistry& registry, std::function<void()> onEdit,
            std::function<void()> onDuplicate, QWidget* parent = nullptr);

    const RewriteTone& tone() const { return tone_; }
    settings_ui::SymbolButton* visibilityButton() const { return visibility_; }
    settings_ui::SymbolButton* editButton() const { return edit_; }
    settings_ui::SymbolButton* duplicateButton() const { return duplicate_; }
    // None when the row has no such button.
    settings_ui::SymbolButton* resetButton() const { return reset_; }
    settings_ui::SymbolButton* deleteButton() const { return delete_; }
    settings_ui::Badge* builtInBadge() const { return builtInBadge_; }
    settings_ui::Badge* editedBadge() const { return editedBadge_; }
    QLabel* summaryLabel() const { return summary_; }
    // The open confirmation, while one is shown.
    QMessageBox* confirmation() const { return confirmation_; }

    void toggleHidden();
    void askReset();
    void askDelete();

private:
    void updateVisibilityButton();

    RewriteTone tone_;
    TonesRegistry& registry_;
    settings_ui::SymbolButton* visibility_ = nullptr;
    settings_ui::SymbolButton* edit_ = nullptr;
    settings_ui::SymbolButton* duplicate_ = nullptr;
    settings_ui::SymbolButton* reset_ = nullptr;
    settings_ui::SymbolButton* delete_ = nullptr;
    settings_ui::Badge* builtInBadge_ = nullptr;
    settings_ui::Badge* editedBadge_ = nullptr;
    QLabel* summary_ = nullptr;
    QPointer<QMessageBox> confirmation_;
};

// The tone library of the profiles page: every tone in two collapsible
// groups, the built-in ones (collapsed at first) and the user's own
// (expanded), each with a count, and the button that creates a tone. It
// follows the registry: an edit, a reset, a deletion or a new tone shows at
// once. The tone editor opens in edit, duplicate or create mode.
class TonesManagementSection : public QWidget {
    Q_OBJECT
public:
    TonesManagementSection(TonesRegistry& registry, EngineSettingsManager& engineSettings, LocalModelEngine& localModel,
                           QWidget* parent = nullptr);

    bool builtInsExpanded() const { return builtInsExpanded_; }
    bool customsExpanded() const { return customsExpanded_; }
    void setBuiltInsExpanded(bool expanded);
    void setCustomsExpanded(bool expanded);

    // The rows of a group, in registry order.
    QList<ToneRow*> builtInRows() const;
    QList<ToneRow*> customRows() const;
    ToneRow* row(const QString& toneId) const;
    settings_ui::Badge* builtInCount() const { return builtInCount_; }
    settings_ui::Badge* customCount() const { return customCount_; }
    QLabel* customsEmptyLabel() const { return customsEmpty_; }
    QAbstractButton* newToneButton() const { return newTone_; }
    QAbstractButton* builtInsHeader() const { return builtInsHeader_; }
    QAbstractButton* customsHeader() const { return customsHeader_; }

    // The tone editor while one is open, and the tone that opened it.
    EditToneSheet* editor() const { return editor_; }
    const std::optional<RewriteTone>& editingTone() const { return editingTone_; }
    const std::optional<RewriteTone>& duplicatingFrom() const { return duplicatingFrom_; }
    bool showingCreate() const { return showingCreate_; }

    void openCreate();
    void openEdit(const RewriteTone& tone);
    void openDuplicate(const RewriteTone& tone);

private:
    void rebuild();
    void openEditor(const RewriteTone* tone, int kind);

    TonesRegistry& registry_;
    EngineSettingsManager& engineSettings_;
    LocalModelEngine& localModel_;
    bool builtInsExpanded_ = false;
    bool customsExpanded_ = true;
    std::optional<RewriteTone> editingTone_;
    std::optional<RewriteTone> duplicatingFrom_;
    bool showingCreate_ = false;
    QPointer<EditToneSheet> editor_;

    QAbstractButton* newTone_ = nullptr;
    kit::DisclosureButton* builtInsHeader_ = nullptr;
    kit::DisclosureButton* customsHeader_ = nullptr;
    settings_ui::Badge* builtInCount_ = nullptr;
    settings_ui::Badge* customCount_ = nullptr;
    QWidget* builtInsContent_ = nullptr;
    QWidget* customsContent_ = nullptr;
    QVBoxLayout* builtInsList_ = nullptr;
    QVBoxLayout* customsList_ = nullptr;
    QLabel* customsEmpty_ = nullptr;
};
