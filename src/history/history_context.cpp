#include "history/history_context.h"

#include "core/async.h"
#include "platform/model_container.h"
#include "platform/system_log.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace {

const SystemLogger& logger() {
    static const SystemLogger instance(QStringLiteral("HistoryContext"));
    return instance;
}

QString tableName() { return TranscriptionRecord::entity().name; }

QString quoted(const QString& identifier) { return QLatin1Char('"') + identifier + QLatin1Char('"'); }

template <typename List>
bool containsRecord(const List& list, const TranscriptionRecord* record) {
    return std::any_of(list.begin(), list.end(), [record](const TranscriptionRecordPtr& r) { return r.get() == record; });
}

template <typename List>
void removeRecord(List& list, const TranscriptionRecord* record) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [record](const TranscriptionRecordPtr& r) { return r.get() == record; }),
               list.end());
}

}  // namespace

HistoryContext::HistoryContext(ModelContainer* container, QObject* parent) : QObject(parent), container_(container) {}

HistoryContext::~HistoryContext() {
    for (auto& [row, weak] : registered_)
        if (TranscriptionRecordPtr record = weak.lock()) record->context_ = nullptr;
    for (const TranscriptionRecordPtr& record : inserted_) record->context_ = nullptr;
}

void HistoryContext::insert(const TranscriptionRecordPtr& record) {
    if (!record) return;
    if (record->context_ == this) {
        // A record deleted and inserted again before a save stays.
        if (containsRecord(deleted_, record.get())) {
            removeRecord(deleted_, record.get());
            emit membershipChanged();
            emit recordsChanged();
            scheduleAutosave();
        }
        return;
    }
    if (record->context_) return;  // belongs to another context
    record->context_ = this;
    record->rowId_ = 0;
    inserted_.push_back(record);
    emit membershipChanged();
    emit recordsChanged();
    scheduleAutosave();
}

void HistoryContext::deleteRecord(const TranscriptionRecordPtr& record) {
    if (!record || record->context_ != this) return;
    if (containsRecord(inserted_, record.get())) {
        removeRecord(inserted_, record.get());
        record->context_ = nullptr;
    } else if (!containsRecord(deleted_, record.get())) {
        deleted_.push_back(record);
        removeRecord(updated_, record.get());
    } else {
        return;
    }
    emit membershipChanged();
    emit recordsChanged();
    scheduleAutosave();
}

bool HistoryContext::hasChanges() const { return !inserted_.empty() || !deleted_.empty() || !updated_.empty(); }

void HistoryContext::recordDidChange(TranscriptionRecord* record) {
    if (record->rowId_ != 0 && !containsRecord(updated_, record) && !containsRecord(deleted_, record)) {
        const auto found = registered_.find(record->rowId_);
        if (found != registered_.end())
            if (TranscriptionRecordPtr strong = found->second.lock()) updated_.push_back(strong);
    }
    emit recordsChanged();
    scheduleAutosave();
}

void HistoryContext::setAutosaveEnabled(bool enabled) {
    autosaveEnabled_ = enabled;
    if (enabled && hasChanges()) scheduleAutosave();
}

void HistoryContext::scheduleAutosave() {
    if (!autosaveEnabled_ || autosaveScheduled_) return;
    autosaveScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        autosaveScheduled_ = false;
        if (!autosaveEnabled_ || !hasChanges()) return;
        QString error;
        if (!save(&error)) logger().error(QStringLiteral("Automatic save failed: ") + error);
    });
}

bool HistoryContext::save(QString* error) {
    if (!hasChanges()) return true;
    auto fail = [error](const QString& message) {
        if (error) *error = message;
        return false;
    };
    if (!container_) return fail(QStringLiteral("The history store is not open"));
    QSqlDatabase db = container_->database();
    if (!db.isOpen()) return fail(QStringLiteral("The history store is not open"));
    if (!db.transaction()) return fail(db.lastError().text());

    const auto& properties = TranscriptionRecord::schemaMetadata();
    QStringList columns;
    QStringList placeholders;
    QStringList assignments;
    for (const auto& property : properties) {
        columns << quoted(property.name);
        placeholders << QStringLiteral("?");
        assignments << quoted(property.name) + QStringLiteral(" = ?");
    }
    const QString insertSql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                  .arg(quoted(tableName()), columns.join(QStringLiteral(", ")),
                                       placeholders.join(QStringLiteral(", ")));
    const QString updateSql = QStringLiteral("UPDATE %1 SET %2 WHERE rowid = ?")
                                  .arg(quoted(tableName()), assignments.join(QStringLiteral(", ")));
    const QString deleteSql = QStringLiteral("DELETE FROM %1 WHERE rowid = ?").arg(quoted(tableName()));

    auto rollback = [&](const QSqlQuery& query) {
        const QString message = query.lastError().text();
        db.rollback();
        return fail(message.isEmpty() ? QStringLiteral("The history store refused the change") : message);
    };

    std::vector<std::pair<TranscriptionRecord*, qint64>> newRows;
    QSqlQuery query(db);
    for (const TranscriptionRecordPtr& record : deleted_) {
        if (!query.prepare(deleteSql)) return rollback(query);
        query.addBindValue(record->rowId_);
        if (!query.exec()) return rollback(query);
    }
    for (const TranscriptionRecordPtr& record : updated_) {
        if (!query.prepare(updateSql)) return rollback(query);
        for (const auto& property : properties) query.addBindValue(property.read(*record));
        query.addBindValue(record->rowId_);
        if (!query.exec()) return rollback(query);
    }
    for (const TranscriptionRecordPtr& record : inserted_) {
        if (!query.prepare(insertSql)) return rollback(query);
        for (const auto& property : properties) query.addBindValue(property.read(*record));
        if (!query.exec()) return rollback(query);
        newRows.emplace_back(record.get(), query.lastInsertId().toLongLong());
    }
    if (!db.commit()) {
        const QString message = db.lastError().text();
        db.rollback();
        return fail(message);
    }

    for (const TranscriptionRecordPtr& record : deleted_) {
        registered_.erase(record->rowId_);
        record->context_ = nullptr;
        record->rowId_ = 0;
    }
    for (std::size_t i = 0; i < inserted_.size(); ++i) {
        inserted_[i]->rowId_ = newRows[i].second;
        registered_[newRows[i].second] = inserted_[i];
    }
    deleted_.clear();
    updated_.clear();
    inserted_.clear();
    // Forget rows whose objects are gone.
    forgetReleasedRecords();
    ++saveCount_;
    emit didSave();
    return true;
}

bool HistoryContext::matches(const TranscriptionRecord& record, const FetchDescriptor& descriptor) {
    if (descriptor.timestampBefore && !(record.timestamp() < *descriptor.timestampBefore)) return false;
    return true;
}

QString HistoryContext::selectSql(const FetchDescriptor& descriptor) {
    QStringList columns{QStringLiteral("rowid")};
    for (const auto& property : TranscriptionRecord::schemaMetadata()) columns << quoted(property.name);
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(columns.join(QStringLiteral(", ")), quoted(tableName()));
    if (descriptor.timestampBefore) sql += QStringLiteral(" WHERE \"timestamp\" < ?");
    return sql;
}

HistoryStoredRows HistoryContext::readStoredRows(QSqlDatabase& db, const FetchDescriptor& descriptor) {
    HistoryStoredRows stored;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(selectSql(descriptor))) {
        stored.error = query.lastError().text();
        return stored;
    }
    if (descriptor.timestampBefore)
        query.addBindValue(double(descriptor.timestampBefore->toMSecsSinceEpoch()) / 1000.0);
    if (!query.exec()) {
        stored.error = query.lastError().text();
        return stored;
    }
    const std::size_t count = TranscriptionRecord::schemaMetadata().size();
    while (query.next()) {
        HistoryStoredRows::Row row;
        row.rowId = query.value(0).toLongLong();
        row.values.reserve(count);
        for (std::size_t i = 0; i < count; ++i) row.values.push_back(query.value(int(i) + 1));
        stored.rows.push_back(std::move(row));
    }
    if (query.lastError().isValid()) stored.error = query.lastError().text();
    return stored;
}

HistoryStoredRows HistoryContext::readStoredRows(const QString& path, const FetchDescriptor& descriptor,
                                                 QThread* owner, HistoryContext* context) {
    static std::atomic<quint64> serial{0};
    const QString connection = QStringLiteral("history-read-%1").arg(++serial);
    HistoryStoredRows stored;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        // Read only, never creating the file; a save in progress is waited for.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            stored = readStoredRows(db, descriptor);
            db.close();
        } else {
            stored.error = db.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (stored.error) return stored;
    // The objects are made here too: the owner's thread only registers them.
    const auto& properties = TranscriptionRecord::schemaMetadata();
    stored.records.reserve(stored.rows.size());
    for (HistoryStoredRows::Row& row : stored.rows) {
        TranscriptionRecord::StoredValues blank;
        blank.timestamp = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        // Not make_shared: the context's weak reference would keep the
        // object's memory (one block with the count) after the record goes.
        TranscriptionRecordPtr record(new TranscriptionRecord(blank));
        for (std::size_t i = 0; i < properties.size() && i < row.values.size(); ++i)
            properties[i].write(*record, row.values[i]);
        // The values live on in the record; their copies are freed here.
        std::vector<QVariant>().swap(row.values);
        record->moveToThread(owner);
        stored.records.push_back(std::move(record));
    }
    // What the owner's thread would otherwise do record by record, touching
    // each: the context and row id set, the index of the rows, the filter.
    const auto prepare = [context, &descriptor](HistoryStoredRows& made) {
        made.index.reserve(made.records.size());
        made.matching.reserve(made.records.size());
        for (std::size_t i = 0; i < made.records.size(); ++i) {
            TranscriptionRecord& record = *made.records[i];
            record.context_ = context;
            record.rowId_ = made.rows[i].rowId;
            made.index.emplace(record.rowId_, made.records[i]);
            made.matching.push_back(matches(record, descriptor));
        }
    };
    // Sorted here as fetch() sorts (ties in the store's order), so that the
    // owner's thread only merges in what it has in memory.
    using Order = FetchDescriptor::Order;
    if (descriptor.order != Order::unspecified) {
        const bool ascending = descriptor.order == Order::timestampAscending;
        std::vector<std::size_t> order(stored.rows.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::vector<qint64> times(stored.records.size());
        for (std::size_t i = 0; i < times.size(); ++i) times[i] = stored.records[i]->timestamp().toMSecsSinceEpoch();
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return ascending ? times[a] < times[b] : times[b] < times[a];
        });
        HistoryStoredRows sorted;
        sorted.rows.reserve(order.size());
        sorted.records.reserve(order.size());
        for (std::size_t i : order) {
            sorted.rows.push_back(std::move(stored.rows[i]));
            sorted.records.push_back(std::move(stored.records[i]));
        }
        sorted.sortedBy = descriptor.order;
        prepare(sorted);
        return sorted;
    }
    prepare(stored);
    return stored;
}

std::optional<std::vector<TranscriptionRecordPtr>> HistoryContext::fetch(const FetchDescriptor& descriptor,
                                                                         QString* error) {
    if (!container_) {
        if (error) *error = QStringLiteral("The history store is not open");
        return std::nullopt;
    }
    QSqlDatabase db = container_->database();
    if (!db.isOpen()) {
        if (error) *error = QStringLiteral("The history store is not open");
        return std::nullopt;
    }
    return adopt(readStoredRows(db, descriptor), descriptor, error);
}

HistoryRecordIndex HistoryContext::forgetReleasedRecords() {
    constexpr std::size_t kLargeTable = 4096;
    std::size_t alive = 0;
    if (registered_.size() >= kLargeTable)
        for (const auto& entry : registered_) alive += entry.second.expired() ? 0 : 1;
    if (registered_.size() < kLargeTable || alive * 2 > registered_.size()) {
        for (auto it = registered_.begin(); it != registered_.end();)
            it = it->second.expired() ? registered_.erase(it) : ++it;
        return {};
    }
    // The few entries still alive move to a table of their own; the released
    // ones leave with the old table.
    HistoryRecordIndex kept;
    kept.reserve(alive);
    for (auto& [row, weak] : registered_)
        if (!weak.expired()) kept.emplace(row, std::move(weak));
    HistoryRecordIndex released = std::move(registered_);
    registered_ = std::move(kept);
    return released;
}

QCoro::Task<std::optional<std::vector<TranscriptionRecordPtr>>> HistoryContext::fetchInBackground(
    QPointer<HistoryContext> context, FetchDescriptor descriptor, std::shared_ptr<QString> error) {
    // A few reads overtaken by saves, then the read on this thread.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!context || !context->container_) break;
        const QString path = context->container_->path();
        if (path.isEmpty() || path == QLatin1String(":memory:")) break;
        const quint64 saves = context->saveCount_;
        QThread* owner = context->thread();
        HistoryContext* const target = context.data();
        const auto read = [path, descriptor, owner, target] { return readStoredRows(path, descriptor, owner, target); };
        QCoro::Task<HistoryStoredRows> reading = async::onWorkerPool(read);
        HistoryStoredRows stored = co_await std::move(reading);
        if (!context) break;
        // A save while the rows were read may have added or removed rows
        // the read did or did not see: read again.
        if (context->saveCount_ != saves) continue;
        // A store this connection cannot read is tried on the context's own.
        if (stored.error) break;
        co_return context->adopt(std::move(stored), descriptor, error.get());
    }
    if (!context) {
        if (error) *error = QStringLiteral("The history store is not open");
        co_return std::nullopt;
    }
    co_return context->fetch(descriptor, error.get());
}

void HistoryContext::adoptIndex(HistoryRecordIndex index) {
    if (registered_.size() >= index.size()) {
        registered_.merge(index);
        return;
    }
    // The larger table stays as it is (a whole store's index is not rehashed
    // entry by entry on this thread): the fewer entries of the objects in
    // memory go into it, over the new ones for the same rows.
    registered_.swap(index);
    for (auto it = index.begin(); it != index.end();) {
        auto node = index.extract(it++);
        auto placed = registered_.insert(std::move(node));
        if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
    }
}

std::optional<std::vector<TranscriptionRecordPtr>> HistoryContext::adopt(HistoryStoredRows stored,
                                                                         const FetchDescriptor& descriptor,
                                                                         QString* error) {
    if (stored.error) {
        if (error) *error = *stored.error;
        return std::nullopt;
    }
    const auto& properties = TranscriptionRecord::schemaMetadata();
    std::vector<TranscriptionRecordPtr> result;
    result.reserve(stored.rows.size() + inserted_.size());
    forgetReleasedRecords();
    // Records made where the rows were read, for this context, come with
    // their index and filter: only the rows already in memory are looked at
    // here, and the other records' index entries join the context's as they are.
    const bool prepared = stored.records.size() == stored.rows.size() && stored.index.size() == stored.rows.size() &&
                          stored.matching.size() == stored.rows.size() &&
                          (stored.records.empty() || stored.records.front()->context_ == this);
    if (!prepared) registered_.reserve(registered_.size() + stored.rows.size());
    const bool made = stored.records.size() == stored.rows.size();
    const bool anyInMemory = !registered_.empty();
    for (std::size_t n = 0; n < stored.rows.size(); ++n) {
        const HistoryStoredRows::Row& row = stored.rows[n];
        TranscriptionRecordPtr record;
        // A row already in memory is that object, with its unsaved changes:
        // its stored columns need no reading.
        if (anyInMemory) {
            if (const auto found = registered_.find(row.rowId); found != registered_.end()) {
                record = found->second.lock();
                if (!record) registered_.erase(found);  // released since: the new object takes its place
            }
        }
        if (!record && prepared) {
            // Registered with the index below; a new object is in no list of changes.
            if (stored.matching[n]) result.push_back(std::move(stored.records[n]));
            continue;
        }
        if (!record && made) {
            record = std::move(stored.records[n]);
            record->context_ = this;
            record->rowId_ = row.rowId;
            registered_[row.rowId] = record;
        } else if (!record) {
            // The stored values over the defaults, read into the one new object.
            TranscriptionRecord::StoredValues blank;
            blank.timestamp = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
            record = TranscriptionRecordPtr(new TranscriptionRecord(blank));
            for (std::size_t i = 0; i < properties.size() && i < row.values.size(); ++i)
                properties[i].write(*record, row.values[i]);
            record->context_ = this;
            record->rowId_ = row.rowId;
            registered_[row.rowId] = record;
        }
        if (!deleted_.empty() && containsRecord(deleted_, record.get())) continue;
        // A row in memory may carry unsaved changes: judge it by those.
        if (!matches(*record, descriptor)) continue;
        result.push_back(record);
    }
    // The rows in memory keep their objects: their entries stay, and the
    // records made for them go with what was read.
    if (prepared) adoptIndex(std::move(stored.index));
    const std::size_t fromStore = result.size();
    // Rows changed in memory to match now, although the stored row did not.
    for (const TranscriptionRecordPtr& record : updated_)
        if (!containsRecord(result, record.get()) && matches(*record, descriptor)) result.push_back(record);
    for (const TranscriptionRecordPtr& record : inserted_)
        if (matches(*record, descriptor)) result.push_back(record);

    using Order = FetchDescriptor::Order;
    if (descriptor.order != Order::unspecified) {
        const bool ascending = descriptor.order == Order::timestampAscending;
        const auto before = [ascending](const auto& a, const auto& b) {
            return ascending ? a->timestamp() < b->timestamp() : b->timestamp() < a->timestamp();
        };
        // Rows read in order (and none changed in memory since) need only the
        // others merged in after them; the order is the same as sorting all.
        if (stored.sortedBy == descriptor.order && updated_.empty()) {
            std::stable_sort(result.begin() + std::ptrdiff_t(fromStore), result.end(), before);
            std::inplace_merge(result.begin(), result.begin() + std::ptrdiff_t(fromStore), result.end(), before);
        } else {
            std::stable_sort(result.begin(), result.end(), before);
        }
    }
    return result;
}
