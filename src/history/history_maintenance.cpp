/*
 * Deletes history records older than a retention period together with their audio, and works out
 * which audio file names are still spoken for. The purge turns a number of days into a cutoff,
 * fetches the earlier records through the context, then deletes and saves. Separately, names found
 * in the audio folder when the store was newly created are kept as JSON in the store's metadata.
 * The set of referenced names joins those to the names in the current records.
 */
#include "history/history_maintenance.h"

#include "history/history_audio_store.h"
#include "platform/model_container.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The metadata key of the names kept from an earlier history: a JSON array.
const QString kKeptAudioKey = QStringLiteral("audioOfEarlierHistory");

// The kept names; none, with a description, when they cannot be read.
std::optional<QSet<QString>> keptAudioFileNames(const ModelContainer& container, QString* error) {
    // Read into a local string, so that a failed read is told from an absent key even when the
    // caller passes no `error`.
    QString readError;
    const std::optional<QString> stored = container.metadataValue(kKeptAudioKey, &readError);
    if (!readError.isEmpty()) {
        if (error) *error = readError;
        return std::nullopt;
    }
    QSet<QString> names;
    // An absent key means nothing was kept: an empty set, not a failure.
    if (!stored) return names;
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isArray()) {
        if (error) *error = QStringLiteral("The names of the audio kept from an earlier history cannot be read");
        return std::nullopt;
    }
    for (const QJsonValue& name : document.array()) names.insert(name.toString());
    return names;
}

}  // namespace

std::optional<QDateTime> historyRetentionCutoff(qint64 days, const QDateTime& now) {
    if (!now.isValid()) return std::nullopt;
    const QDateTime local = now.toLocalTime();
    // Calendar days, not multiples of 24 hours: 30 days before 31 May 10:00 is 1 May 10:00 local
    // time, even across a clock change.
    const QDate date = local.date().addDays(-days);
    if (!date.isValid()) return std::nullopt;
    QDateTime cutoff(date, local.time(), Qt::LocalTime);
    if (!cutoff.isValid()) return std::nullopt;
    return cutoff;
}

HistoryPurgeResult purgeExpiredHistory(HistoryContext& context, qint64 retentionDays, const QDateTime& now,
                                       const HistoryAudioStore& audioStore) {
    HistoryPurgeResult result;
    // Zero or less keeps everything; a cutoff of zero days would be `now` and match every earlier
    // record.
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
    // This writes the context's other pending changes too. If it fails, the deletions stay pending
    // for a later save.
    if (!context.save(&error)) {
        result.error = error;
        return result;
    }
    result.deletedCount = int(expired->size());
    return result;
}

bool keepAudioOfEarlierHistory(ModelContainer& container, const HistoryAudioStore& audioStore, QString* error) {
    if (!container.wasCreated()) return true;
    const std::optional<QStringList> present = audioStore.entryNames();
    if (!present) {
        if (error) *error = QStringLiteral("The folder %1 cannot be listed").arg(audioStore.directoryURL());
        return false;
    }
    std::optional<QSet<QString>> kept = keptAudioFileNames(container, error);
    if (!kept) return false;
    const qsizetype before = kept->size();
    for (const QString& name : *present) kept->insert(name);
    // Names are only ever added, so an equal size means each was already kept and nothing needs
    // writing.
    if (kept->size() == before) return true;
    QStringList sorted(kept->begin(), kept->end());
    // A QSet has no fixed order; sorting gives the same names the same stored text.
    sorted.sort();
    const QByteArray json = QJsonDocument(QJsonArray::fromStringList(sorted)).toJson(QJsonDocument::Compact);
    return container.setMetadataValue(kKeptAudioKey, QString::fromUtf8(json), error);
}

std::optional<QSet<QString>> referencedHistoryAudioFileNames(HistoryContext& context, QString* error) {
    if (!context.container()) {
        if (error) *error = QStringLiteral("The history store is not open");
        return std::nullopt;
    }
    std::optional<QSet<QString>> kept = keptAudioFileNames(*context.container(), error);
    if (!kept) return std::nullopt;
    // Pending insertions count as references, pending deletions do not. A failure returns none
    // rather than a partial set, which would make used audio look unreferenced.
    const auto records = context.fetch({}, error);
    if (!records) return std::nullopt;
    QSet<QString> names = std::move(*kept);
    for (const TranscriptionRecordPtr& record : *records)
        if (record->audioFileName()) names.insert(*record->audioFileName());
    return names;
}
