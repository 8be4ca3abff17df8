#pragma once

#include "history/history_context.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <optional>

class HistoryAudioStore;
class ModelContainer;

// The start-up upkeep of the history: the retention purge and the set of
// audio names the orphan sweep keeps. Main thread (they use the context).

// `now` moved back by `days` calendar days in local time (so a day across a
// daylight-saving change is not 86400 s). None when that date cannot be
// formed (a count beyond the calendar's range, an invalid `now`).
std::optional<QDateTime> historyRetentionCutoff(qint64 days, const QDateTime& now);

struct HistoryPurgeResult {
    // Records deleted (0 when none was old enough, or nothing was done).
    int deletedCount = 0;
    // Set when the fetch or the save failed; the description of the failure.
    std::optional<QString> error;
};

// Deletes every record whose timestamp is strictly earlier than the cut-off
// for `retentionDays`, each with its audio file (removal failures ignored),
// then saves the context when at least one was found. Does nothing when
// `retentionDays` is 0 or less, and deletes nothing when the cut-off cannot
// be formed.
HistoryPurgeResult purgeExpiredHistory(HistoryContext& context, qint64 retentionDays, const QDateTime& now,
                                       const HistoryAudioStore& audioStore);

// When the store was started afresh (it was absent or empty, or a damaged one
// was moved aside), the recordings already in the audio folder may be named
// by records this store never had: their names are noted in the store, and
// the sweep keeps them for good (a repaired or restored store finds its audio
// still there). Does nothing for a store that was opened as it was. False,
// with a description in `error`, when the names could not be noted: then no
// sweep must run.
bool keepAudioOfEarlierHistory(ModelContainer& container, const HistoryAudioStore& audioStore,
                               QString* error = nullptr);

// The audio file names that records hold, with those kept from an earlier
// history; none, with a description in `error`, when the records or the kept
// names cannot be read (then no sweep must run: an empty set would remove
// every file).
std::optional<QSet<QString>> referencedHistoryAudioFileNames(HistoryContext& context, QString* error = nullptr);
