#pragma once

#include "history/transcription_record.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

class ModelContainer;
class QSqlDatabase;
class QThread;

using TranscriptionRecordPtr = std::shared_ptr<TranscriptionRecord>;

// What a fetch of the history context selects, and in which order.
struct HistoryFetchDescriptor {
    enum class Order { unspecified, timestampAscending, timestampDescending };
    // Only records whose timestamp is strictly earlier than this.
    std::optional<QDateTime> timestampBefore;
    Order order = Order::unspecified;
};

// Records in memory by their row id, as a context keeps them.
using HistoryRecordIndex = std::unordered_map<qint64, std::weak_ptr<TranscriptionRecord>>;

// The stored columns of the rows a fetch selects, read from the store
// without making records (on any thread, over a connection of its own).
struct HistoryStoredRows {
    struct Row {
        qint64 rowId = 0;
        std::vector<QVariant> values;  // in the order of TranscriptionRecord::schemaMetadata()
    };
    std::vector<Row> rows;
    // The records of those rows, made where they were read and handed to
    // the context's thread (none: the context makes them).
    std::vector<TranscriptionRecordPtr> records;
    // Made with the records, for the context's thread to take over as they
    // are: the records by row id, and whether each matches the fetch by its
    // stored values.
    HistoryRecordIndex index;
    std::vector<bool> matching;
    // The rows are in this order already, by their stored timestamps.
    HistoryFetchDescriptor::Order sortedBy = HistoryFetchDescriptor::Order::unspecified;
    std::optional<QString> error;
};

// The history context: the one working set of TranscriptionRecord entries of
// the history store, shared by the controller and the history views.
//
// Insertions, deletions and field changes are pending until save(), which
// writes them to the store in one transaction (all or nothing; after a failed
// save everything stays pending). With automatic saving on, a save is
// scheduled on the event loop after each change, so views may delete records
// without saving themselves.
//
// The context hands out one object per stored row: fetching a row that is
// already in memory returns that object (with its unsaved changes). A fetch
// sees the pending state: pending insertions that match are included, pending
// deletions are not.
//
// Every query binds its values; nothing read from outside becomes SQL text.
// Main thread only, but for readStoredRows(), which any thread may call, and
// fetchInBackground(), whose read of the store runs on the worker pool.
class HistoryContext : public QObject {
    Q_OBJECT
public:
    // `container` must outlive the context.
    explicit HistoryContext(ModelContainer* container, QObject* parent = nullptr);
    ~HistoryContext() override;

    using FetchDescriptor = HistoryFetchDescriptor;

    void insert(const TranscriptionRecordPtr& record);
    // Marks the record for deletion (a record never saved is simply dropped).
    void deleteRecord(const TranscriptionRecordPtr& record);
    bool hasChanges() const;
    // The records inserted since the last save that went through.
    const std::vector<TranscriptionRecordPtr>& pendingInsertions() const { return inserted_; }
    // Writes the pending changes. False, with a description in `error`, when
    // the store refused them; they then stay pending.
    bool save(QString* error = nullptr);

    // None, with a description in `error`, when the store cannot be read.
    std::optional<std::vector<TranscriptionRecordPtr>> fetch(const FetchDescriptor& descriptor = {},
                                                             QString* error = nullptr);

    // What fetch() returns, with the store read on the worker pool over a
    // connection of its own, where the records are made, indexed and
    // filtered too: the main thread only merges them with those in memory. A save that reached the store while it was read makes it read
    // again. None, with a description in `error`, when the store cannot be
    // read or the context went away meanwhile.
    static QCoro::Task<std::optional<std::vector<TranscriptionRecordPtr>>> fetchInBackground(
        QPointer<HistoryContext> context, FetchDescriptor descriptor, std::shared_ptr<QString> error = nullptr);
    // The rows of the store file at `path` a fetch selects, with their
    // records made for the thread `owner` and the context `context` (only
    // kept in them, not used here); any thread.
    static HistoryStoredRows readStoredRows(const QString& path, const FetchDescriptor& descriptor, QThread* owner,
                                            HistoryContext* context = nullptr);
    // Forgets the records nobody holds any more (a fetch and a save do it
    // too): what the context keeps of them goes, so that their memory can.
    // When they were most of a large table (a whole store's, once the
    // history page has closed), their entries come back to the caller, to
    // be freed off this thread (taking them apart one by one here would
    // block it for milliseconds); otherwise what comes back is empty.
    HistoryRecordIndex forgetReleasedRecords();
    // How many saves reached the store so far.
    quint64 saveCount() const { return saveCount_; }

    // The store the context reads and writes.
    ModelContainer* container() const { return container_; }

    bool autosaveEnabled() const { return autosaveEnabled_; }
    void setAutosaveEnabled(bool enabled);

signals:
    // Records were inserted, deleted or changed (also before they are saved).
    void recordsChanged();
    // Records were inserted or deleted (before they are saved): what a fetch
    // returns may differ. Emitted before recordsChanged().
    void membershipChanged();
    // A save reached the store.
    void didSave();

private:
    friend class TranscriptionRecord;
    void recordDidChange(TranscriptionRecord* record);
    void scheduleAutosave();
    static bool matches(const TranscriptionRecord& record, const FetchDescriptor& descriptor);
    static QString selectSql(const FetchDescriptor& descriptor);
    static HistoryStoredRows readStoredRows(QSqlDatabase& db, const FetchDescriptor& descriptor);
    // The records of rows read from the store, merged with what is in memory.
    std::optional<std::vector<TranscriptionRecordPtr>> adopt(HistoryStoredRows stored,
                                                             const FetchDescriptor& descriptor, QString* error);
    // Takes the index of records made for this context where their rows
    // were read; the entries of objects already registered stay.
    void adoptIndex(HistoryRecordIndex index);

    ModelContainer* container_;
    bool autosaveEnabled_ = false;
    bool autosaveScheduled_ = false;
    quint64 saveCount_ = 0;
    std::vector<TranscriptionRecordPtr> inserted_;
    std::vector<TranscriptionRecordPtr> deleted_;
    std::vector<TranscriptionRecordPtr> updated_;
    // Rows in memory, by row id.
    HistoryRecordIndex registered_;
};
