#include "history/history_maintenance.h"

#include "history/history_audio_store.h"

std::optional<QDateTime> historyRetentionCutoff(qint64 days, const QDateTime& now) {
    if (!now.isValid()) return std::nullopt;
    const QDateTime local = now.toLocalTime();
    const QDate date = local.date().addDays(-days);
    if (!date.isValid()) return std::nullopt;
    QDateTime cutoff(date, local.time(), Qt::LocalTime);
    if (!cutoff.isValid()) return std::nullopt;
    return cutoff;
}

HistoryPurgeResult purgeExpiredHistory(HistoryContext& context, qint64 retentionDays, const QDateTime& now,
                                       const HistoryAudioStore& audioStore) {
    HistoryPurgeResult result;
    if (retentionDays <= 0) return result;
    const std::optional<QDateTime> cutoff = historyRetentionCutoff(retentionDays, now);
    if (!cutoff) return result;
    HistoryContext::FetchDescriptor descriptor;
    descriptor.timestampBefore = *cutoff;
    QString error;
    const auto expired = context.fetch(descriptor, &error);
    if (!expired) {
        result.error = error;
        return result;
    }
    if (expired->empty()) return result;
    for (const TranscriptionRecordPtr& record : *expired) {
        const std::optional<QString>& name = record->audioFileName();
        if (name && !name->isEmpty()) audioStore.deleteAudio(name);
        context.deleteRecord(record);
    }
    if (!context.save(&error)) {
        result.error = error;
        return result;
    }
    result.deletedCount = int(expired->size());
    return result;
}

std::optional<QSet<QString>> referencedHistoryAudioFileNames(HistoryContext& context, QString* error) {
    const auto records = context.fetch({}, error);
    if (!records) return std::nullopt;
    QSet<QString> names;
    for (const TranscriptionRecordPtr& record : *records)
        if (record->audioFileName()) names.insert(*record->audioFileName());
    return names;
}
