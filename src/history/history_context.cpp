#include "history/history_context.h"

#include "platform/model_container.h"
#include "platform/system_log.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTimer>

#include <algorithm>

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
    for (auto it = registered_.begin(); it != registered_.end();) it = it->second.expired() ? registered_.erase(it) : ++it;
    emit didSave();
    return true;
}

bool HistoryContext::matches(const TranscriptionRecord& record, const FetchDescriptor& descriptor) {
    if (descriptor.timestampBefore && !(record.timestamp() < *descriptor.timestampBefore)) return false;
    return true;
}

std::optional<std::vector<TranscriptionRecordPtr>> HistoryContext::fetch(const FetchDescriptor& descriptor,
                                                                         QString* error) {
    auto fail = [error](const QString& message) -> std::optional<std::vector<TranscriptionRecordPtr>> {
        if (error) *error = message;
        return std::nullopt;
    };
    if (!container_) return fail(QStringLiteral("The history store is not open"));
    QSqlDatabase db = container_->database();
    if (!db.isOpen()) return fail(QStringLiteral("The history store is not open"));

    const auto& properties = TranscriptionRecord::schemaMetadata();
    QStringList columns{QStringLiteral("rowid")};
    for (const auto& property : properties) columns << quoted(property.name);
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(columns.join(QStringLiteral(", ")), quoted(tableName()));
    if (descriptor.timestampBefore) sql += QStringLiteral(" WHERE \"timestamp\" < ?");

    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) return fail(query.lastError().text());
    if (descriptor.timestampBefore)
        query.addBindValue(double(descriptor.timestampBefore->toMSecsSinceEpoch()) / 1000.0);
    if (!query.exec()) return fail(query.lastError().text());

    std::vector<TranscriptionRecordPtr> result;
    while (query.next()) {
        const qint64 rowId = query.value(0).toLongLong();
        TranscriptionRecordPtr record;
        // A row already in memory is that object, with its unsaved changes:
        // its stored columns need no reading.
        if (const auto found = registered_.find(rowId); found != registered_.end()) record = found->second.lock();
        if (!record) {
            // The stored values over the defaults, read into the one new object.
            TranscriptionRecord::StoredValues blank;
            blank.timestamp = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
            record = std::make_shared<TranscriptionRecord>(blank);
            for (std::size_t i = 0; i < properties.size(); ++i) properties[i].write(*record, query.value(int(i) + 1));
            record->context_ = this;
            record->rowId_ = rowId;
            registered_[rowId] = record;
        }
        if (containsRecord(deleted_, record.get())) continue;
        // A row in memory may carry unsaved changes: judge it by those.
        if (!matches(*record, descriptor)) continue;
        result.push_back(record);
    }
    if (query.lastError().isValid()) return fail(query.lastError().text());
    // Rows changed in memory to match now, although the stored row did not.
    for (const TranscriptionRecordPtr& record : updated_)
        if (!containsRecord(result, record.get()) && matches(*record, descriptor)) result.push_back(record);
    for (const TranscriptionRecordPtr& record : inserted_)
        if (matches(*record, descriptor)) result.push_back(record);

    using Order = FetchDescriptor::Order;
    if (descriptor.order != Order::unspecified) {
        const bool ascending = descriptor.order == Order::timestampAscending;
        std::stable_sort(result.begin(), result.end(), [ascending](const auto& a, const auto& b) {
            return ascending ? a->timestamp() < b->timestamp() : b->timestamp() < a->timestamp();
        });
    }
    return result;
}
