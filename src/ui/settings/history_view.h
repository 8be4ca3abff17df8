#pragma once

#include "history/history_context.h"
#include "history/untranscribed_recordings.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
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
class QTimer;
class QToolButton;
class QVBoxLayout;
class SavePanel;
class UntranscribedRowView;

// The history page of the settings window: every stored dictation, newest
// first, with a search over the texts, the history and output options, and
// deletion of one entry or of all of them.
//
// Dictations that were recorded but never transcribed (the controller's
// untranscribed recordings) head the list, marked as such, each with its
// "Transcribe" button (UntranscribedRowView); a search, which goes through
// texts, leaves them out. Delete-all removes them too.
//
// The page follows the history context: entries inserted or deleted anywhere
// (a dictation that has just finished, a row's delete) show at once, and the
// footer count and the delete-all button follow. The search filters in
// memory over the texts (not the raw transcripts), ignoring letter case but
// not accents. Rows are built as they scroll into view, never all at once,
// and a few milliseconds' worth per turn of the event loop; a row keeps its
// state (open raw transcript, computed waveform) while its entry stays in
// the list.
//
// Nothing long runs on the main thread: the store is read on the worker pool
// (the page comes up at once and fills when the records are there), and the
// search runs there too, a short while after the last keystroke (at once for
// Return or an emptied field). Only the latest fetch and the latest search
// are ever shown: a result that was overtaken is dropped.
//
// The view's own state starts afresh each time the page is built: an empty
// search, the options and the delete-all confirmation closed.
//
// Main thread only: the page, the context it deletes from and the removal of
// audio files (the worker threads see copies of the texts alone).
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

    // Every stored record, newest first (none until the first fetch is in).
    const std::vector<TranscriptionRecordPtr>& records() const { return records_; }
    // The records the list shows (for the search of shownSearchText()).
    const std::vector<TranscriptionRecordPtr>& filteredRecords() const { return shown_; }
    static std::vector<TranscriptionRecordPtr> filterRecords(const std::vector<TranscriptionRecordPtr>& records,
                                                             const QString& searchText);
    // The positions in `texts` (in NFC, as TranscriptionRecord::searchText())
    // of those the search finds, in order (any thread).
    static std::vector<std::size_t> matchingIndices(const std::vector<QString>& texts, const QString& searchText);

    // The text in the search field.
    const QString& searchText() const { return searchText_; }
    // The search whose results the list shows.
    const QString& shownSearchText() const { return shownSearch_; }
    // Puts `text` in the search field and searches for it at once.
    void setSearchText(const QString& text);
    // How long after the last keystroke the search runs (tests shorten or
    // lengthen it).
    static constexpr std::chrono::milliseconds defaultSearchDelay{180};
    void setSearchDelay(std::chrono::milliseconds delay);
    // How long one turn of the event loop goes on making rows before the
    // rest wait for the next turn (one row is always made): the page stays
    // responsive and paints while a long list comes in (tests shorten it).
    // The records of a closed page go in slices as long.
    static constexpr std::chrono::microseconds defaultRowSlice{2000};
    void setRowSlice(std::chrono::microseconds slice);
    // Searches started so far (each runs on the worker pool but the empty one).
    int searchesStarted() const { return searchesStarted_; }
    // No fetch or search under way or waiting, the rows that come first
    // built: what the page shows is current.
    bool isSettled() const;

    void deleteRecord(const TranscriptionRecordPtr& record);
    void deleteAllRecords();
    // Brings the first shown entry to the top.
    void scrollToNewest();
    // Fetches the records again, on the worker pool (the page does it by
    // itself after each insertion or deletion, on the next turn of the event
    // loop).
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
    // The untranscribed recordings shown, newest first, and their rows.
    const std::vector<UntranscribedRecordings::Entry>& untranscribedEntries() const { return kept_; }
    std::vector<UntranscribedRowView*> untranscribedRows() const;
    // Reads the untranscribed recordings again, on the worker pool (the page
    // does it by itself when the controller keeps, transcribes or deletes one).
    void reloadUntranscribed();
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

signals:
    // The page has become settled (isSettled()): the latest fetch and search
    // are shown.
    void settled();

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend struct HistoryViewWork;
    void scheduleReload();
    void searchFieldEdited(const QString& text);
    void startSearch();
    void recordsFetched(quint64 generation, std::vector<TranscriptionRecordPtr> records);
    void searchFinished(quint64 generation, QString term, const std::vector<TranscriptionRecordPtr>& records,
                        const std::vector<std::size_t>& matches);
    // Shows shown_ (the list showed `previous` until now).
    void applyFilter(const std::vector<TranscriptionRecordPtr>& previous);
    void reportIfSettled();
    void loadMoreIfNeeded();
    void appendRows(std::size_t count);
    // Builds and lays out the entries of shown_ down to wanted_, for a slice
    // of this turn of the event loop; the rest on the next turns. Whether
    // they are all in place.
    bool placeRows();
    bool placingRows() const;
    QWidget* makeEntry(const TranscriptionRecordPtr& record);
    // Lets `records` go `slice`'s worth at a time (at least 64), a turn of
    // the event loop each, then runs `then` (on this thread).
    static void releaseInSlices(std::shared_ptr<std::vector<TranscriptionRecordPtr>> records,
                                std::chrono::microseconds slice, std::function<void()> then);
    void updateChrome();
    void untranscribedFetched(quint64 generation, std::vector<UntranscribedRecordings::Entry> entries);
    void rebuildUntranscribed();

    QPointer<AppViewModel> viewModel_;
    QPointer<HistoryContext> context_;
    HistoryAudioStore& audioStore_;
    HistoryAudioPlayer& audioPlayer_;
    std::shared_ptr<SavePanel> savePanel_;

    std::vector<TranscriptionRecordPtr> records_;
    std::vector<TranscriptionRecordPtr> shown_;
    QString searchText_;
    QString shownSearch_;
    bool reloadScheduled_ = false;
    // The latest fetch and search: results of earlier ones are dropped.
    quint64 fetchGeneration_ = 0;
    quint64 searchGeneration_ = 0;
    bool fetching_ = false;
    bool searching_ = false;
    bool fetchedOnce_ = false;
    int searchesStarted_ = 0;
    // What searches go through, shared with the worker; made again when the
    // records or a text change.
    std::shared_ptr<const std::vector<TranscriptionRecordPtr>> searchedRecords_;
    std::shared_ptr<const std::vector<QString>> searchedTexts_;
    QTimer* searchTimer_ = nullptr;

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
    // How many of shown_ have entries in the list, from the top, and how
    // many should (the rest are being made, a few each turn).
    std::size_t built_ = 0;
    std::size_t wanted_ = 0;
    bool placingScheduled_ = false;
    std::chrono::microseconds rowSlice_ = defaultRowSlice;

    std::vector<UntranscribedRecordings::Entry> kept_;
    quint64 keptGeneration_ = 0;
    bool fetchingKept_ = false;
    QWidget* keptSection_ = nullptr;
    QVBoxLayout* keptLayout_ = nullptr;
    std::vector<UntranscribedRowView*> keptRows_;
};
