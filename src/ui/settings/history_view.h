#pragma once

#include "history/history_context.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

class AppViewModel;
class HistoryAudioPlayer;
class HistoryAudioStore;
class HistoryOptionsView;
class HistoryRowView;
class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class SavePanel;

// The history page of the settings window: every stored dictation, newest
// first, with a search over the texts, the history and output options, and
// deletion of one entry or of all of them.
//
// The page follows the history context: entries inserted or deleted anywhere
// (a dictation that has just finished, a row's delete) show at once, and the
// footer count and the delete-all button follow. The search filters in
// memory over the texts (not the raw transcripts), ignoring letter case but
// not accents. Rows are built as they scroll into view, never all at once;
// a row keeps its state (open raw transcript, computed waveform) while its
// entry stays in the list.
//
// The view's own state starts afresh each time the page is built: an empty
// search, the options and the delete-all confirmation closed.
//
// Main thread only: the page, its fetches, the context it deletes from and
// the removal of audio files.
class HistoryView : public QWidget {
    Q_OBJECT
public:
    // `context`: the history context (none shows an empty history).
    // `savePanel`: the options' save panel (none: the system's).
    HistoryView(AppViewModel* viewModel, HistoryContext* context, HistoryAudioStore& audioStore,
                HistoryAudioPlayer& audioPlayer, std::shared_ptr<SavePanel> savePanel = nullptr,
                QWidget* parent = nullptr);
    // Over the shared audio folder and player.
    HistoryView(AppViewModel* viewModel, HistoryContext* context, QWidget* parent = nullptr);
    ~HistoryView() override;

    // Every stored record, newest first.
    const std::vector<TranscriptionRecordPtr>& records() const { return records_; }
    // The records shown for the search text.
    std::vector<TranscriptionRecordPtr> filteredRecords() const;
    static std::vector<TranscriptionRecordPtr> filterRecords(const std::vector<TranscriptionRecordPtr>& records,
                                                             const QString& searchText);

    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);

    void deleteRecord(const TranscriptionRecordPtr& record);
    void deleteAllRecords();
    // Brings the first shown entry to the top.
    void scrollToNewest();
    // Fetches the records again now (the page does it by itself after each
    // insertion or deletion, on the next turn of the event loop).
    void reload();

    // What the page shows (tests look inside).
    bool showsEmptyState() const;
    QString emptyTitleKey() const { return emptyTitleKey_; }
    QString emptySymbol() const { return emptySymbol_; }
    QString emptyDescription() const;
    QLineEdit* searchField() const { return search_; }
    QToolButton* clearSearchButton() const { return clear_; }
    QToolButton* optionsButton() const { return options_; }
    QToolButton* deleteAllButton() const { return deleteAll_; }
    QLabel* countLabel() const { return count_; }
    QWidget* footer() const { return footer_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The rows built so far, in list order.
    std::vector<HistoryRowView*> builtRows() const;
    // The options popover and the delete-all confirmation while shown.
    QWidget* optionsPopover() const;
    HistoryOptionsView* optionsView() const { return optionsView_; }
    bool showingOptions() const;
    // Where the options popover of `size` goes for the options button at
    // `button` (global coordinates): below it and centred on it, kept inside
    // `window` sideways when it fits there, and always inside `screen` (when
    // valid), above the button when there is no room below.
    static QPoint popoverPosition(const QRect& button, const QSize& size, const QRect& window, const QRect& screen);
    void setShowingOptions(bool showing);
    QMessageBox* deleteAllAlert() const { return deleteAlert_; }
    bool showingDeleteAlert() const;
    void setShowingDeleteAlert(bool showing);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleReload();
    void applyFilter();
    void loadMoreIfNeeded();
    void appendRows(std::size_t count);
    QWidget* makeEntry(const TranscriptionRecordPtr& record);
    void updateChrome();

    QPointer<AppViewModel> viewModel_;
    QPointer<HistoryContext> context_;
    HistoryAudioStore& audioStore_;
    HistoryAudioPlayer& audioPlayer_;
    std::shared_ptr<SavePanel> savePanel_;

    std::vector<TranscriptionRecordPtr> records_;
    std::vector<TranscriptionRecordPtr> shown_;
    QString searchText_;
    bool reloadScheduled_ = false;

    QLineEdit* search_ = nullptr;
    QToolButton* clear_ = nullptr;
    QToolButton* options_ = nullptr;
    QToolButton* deleteAll_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyIcon_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDescription_ = nullptr;
    QString emptyTitleKey_;
    QString emptySymbol_;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QWidget* footer_ = nullptr;
    QLabel* count_ = nullptr;
    QFrame* popover_ = nullptr;
    HistoryOptionsView* optionsView_ = nullptr;
    QMessageBox* deleteAlert_ = nullptr;

    // The entry widget (row and divider) of each record that has one.
    QHash<const TranscriptionRecord*, QWidget*> entries_;
    QHash<const TranscriptionRecord*, HistoryRowView*> rows_;
    // How many of shown_ have entries in the list, from the top.
    std::size_t built_ = 0;
};
