/*
 * Runs the history records, their context, the retention purge and the audio sweep against real
 * SQLite files and folders in temporary directories. A container opens the store, and a context
 * over it holds the records in memory, where insertions, deletions and edits wait until a save.
 * The tests tell memory from disk by dropping both and opening the file again, by counting rows
 * through a second container, or by comparing object pointers between fetches. The upkeep tests
 * add an audio folder and follow the order of a launch: note the names of an earlier history,
 * gather the names still in use, then remove the other files.
 */
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/history_maintenance.h"
#include "history/history_waveform.h"
#include "platform/model_container.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <limits>

namespace {

// A real history store in a temporary folder, with its context.
class HistoryStoreTest : public ::testing::Test {
protected:
    // The path is kept in a member, so a test can point it at another file and call reopen() to
    // work on that one.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        path_ = folder_.filePath(QStringLiteral("history.store"));
        reopen();
    }

    void reopen() {
        // The context was built on a plain pointer to the container, so it has to go first.
        // Changes not yet saved go with it, which is how a test proves that something reached the
        // file.
        context_.reset();
        container_.reset();
        QString error;
        container_ = ModelContainer::open(TranscriptionRecord::schema(), path_, &error);
        ASSERT_TRUE(container_) << error.toStdString();
        context_ = std::make_unique<HistoryContext>(container_.get());
    }

    // A second, independent look at the file.
    int storedRowCount() const {
        QString error;
        auto other = ModelContainer::open(TranscriptionRecord::schema(), path_, &error);
        EXPECT_TRUE(other) << error.toStdString();
        // A failure gives -1, which no expected count equals, so a store that cannot be read is
        // not mistaken for an empty one.
        if (!other) return -1;
        QSqlQuery query(other->database());
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM \"TranscriptionRecord\"")) || !query.next()) return -1;
        return query.value(0).toInt();
    }

    TranscriptionRecordPtr saved(const QString& text, const QDateTime& timestamp,
                                 const std::optional<QString>& audio = std::nullopt) {
        auto record = std::make_shared<TranscriptionRecord>(text, std::nullopt, QStringLiteral("auto"), 1.0, audio);
        // Set before the insertion, so that the row is written with the wanted time and not the
        // one the record was made with.
        record->setTimestamp(timestamp);
        context_->insert(record);
        QString error;
        // This saves the whole context, so other changes a test left pending are written along
        // with the record.
        EXPECT_TRUE(context_->save(&error)) << error.toStdString();
        return record;
    }

    QTemporaryDir folder_;
    QString path_;
    // Declared before the context, so destroyed after it: the context's pointer stays valid to the
    // end.
    std::unique_ptr<ModelContainer> container_;
    std::unique_ptr<HistoryContext> context_;
};

TEST_F(HistoryStoreTest, RecordsSurviveAReopenWithEveryField) {
    struct Case {
        QString text;
        std::optional<QString> original;
        QString language;
        double duration;
        std::optional<QString> audio;
        std::optional<QByteArray> waveform;
    };
    // The rows cover full, absent and empty values: the last has an empty text but a file name,
    // and the second has neither raw text nor audio.
    const std::vector<Case> cases = {
        {QStringLiteral("Bonjour à tous"), QStringLiteral("bonjour a tous"), QStringLiteral("auto"), 2.5,
         QStringLiteral("0E6B2B1C-9A3E-4E0F-8C1D-2F3A4B5C6D7E.wav"), encodeWaveformBuckets(std::vector<float>(120, 0.5f))},
        {QStringLiteral("no audio kept"), std::nullopt, QStringLiteral("auto"), 0.0, std::nullopt, std::nullopt},
        {QString(), std::nullopt, QStringLiteral("fr"), 7200.25, QStringLiteral("x.wav"), std::nullopt},
    };
    std::vector<QUuid> ids;
    std::vector<QDateTime> times;
    for (const Case& c : cases) {
        auto record = std::make_shared<TranscriptionRecord>(c.text, c.original, c.language, c.duration, c.audio);
        record->setAudioWaveform(c.waveform);
        // The record makes its id and time itself, so both are noted now to be compared with what
        // is read back.
        ids.push_back(record->id());
        times.push_back(record->timestamp());
        context_->insert(record);
    }
    ASSERT_TRUE(context_->save());
    // From here on the records can come from the file alone, as the new context knows none of the
    // objects inserted above.
    reopen();

    auto fetched = context_->fetch({});
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text.toStdString());
        // The fetch asks for no order, so the row is looked up by its id and not by its position.
        auto found = std::find_if(fetched->begin(), fetched->end(), [&](const auto& r) { return r->id() == ids[i]; });
        ASSERT_NE(found, fetched->end());
        const TranscriptionRecord& r = **found;
        EXPECT_EQ(r.text(), cases[i].text);
        EXPECT_EQ(r.originalText(), cases[i].original);
        EXPECT_EQ(r.language(), cases[i].language);
        EXPECT_DOUBLE_EQ(r.duration(), cases[i].duration);
        EXPECT_EQ(r.audioFileName(), cases[i].audio);
        // Optionals are compared whole: a waveform that was absent must come back absent, not as
        // empty bytes.
        EXPECT_EQ(r.audioWaveform(), cases[i].waveform);
        // Exact equality: the stored time must not lose its milliseconds on the way to the file
        // and back.
        EXPECT_EQ(r.timestamp(), times[i]);
    }
}

// A search compares the texts in one Unicode form (NFC); each record keeps
// its text in that form beside the text as stored, made again when the
// text changes, so that a search does not normalise every text again.
TEST_F(HistoryStoreTest, ARecordKeepsItsTextInOneUnicodeFormForSearchesAndFollowsItsEdits) {
    // Here the accents are separate code points after their letters (e, then U+0300); in the
    // composed string each pair is one code point. QString compares code units, so the two are
    // unequal although they look alike.
    const QString decomposed = QStringLiteral("cre\u0300me bru\u0302le\u0301e");
    const QString composed = QStringLiteral("crème brûlée");
    const QDateTime when = QDateTime::currentDateTimeUtc();
    const TranscriptionRecordPtr record = saved(decomposed, when);
    // The text itself is left as it was given; the composed form appears in searchText() alone.
    EXPECT_EQ(record->text(), decomposed);
    EXPECT_EQ(record->searchText(), composed);
    // Checked again after loading, since a record read from the file gets its text by another way
    // than one built by a caller.
    reopen();
    std::optional<std::vector<TranscriptionRecordPtr>> stored = context_->fetch();
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ(stored->front()->text(), decomposed);
    EXPECT_EQ(stored->front()->searchText(), composed);
    stored->front()->setText(QStringLiteral("re\u0301sume\u0301 plain"));
    EXPECT_EQ(stored->front()->searchText(), QStringLiteral("résumé plain"));
    stored->front()->setText(QStringLiteral("plain again"));
    // A second edit shows that the search text follows the latest text and is not made just once.
    EXPECT_EQ(stored->front()->searchText(), QStringLiteral("plain again"));
}

TEST_F(HistoryStoreTest, RowsWithoutOptionalValuesReadAsTheDefaults) {
    // The row is written by plain SQL, past the record's constructor, so the columns left out get
    // no value from the program.
    QSqlQuery query(container_->database());
    ASSERT_TRUE(query.exec(QStringLiteral(
        "INSERT INTO \"TranscriptionRecord\" (\"id\", \"text\", \"timestamp\", \"duration\") "
        "VALUES ('6F9619FF-8B86-D011-B42D-00C04FC964FF', 'typed by hand', 1700000000.5, 3)")));
    auto fetched = context_->fetch({});
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 1u);
    const TranscriptionRecord& r = *fetched->front();
    EXPECT_EQ(r.text(), QStringLiteral("typed by hand"));
    // The one absent column that reads as a value: a missing language becomes "auto", while the
    // other missing ones stay empty.
    EXPECT_EQ(r.language(), QStringLiteral("auto"));
    EXPECT_FALSE(r.originalText());
    EXPECT_FALSE(r.audioFileName());
    EXPECT_FALSE(r.audioWaveform());
    EXPECT_FALSE(r.wasEdited());
    // The column counts seconds since 1970 with a fraction, the clock counts milliseconds:
    // 1700000000.5 becomes 1700000000500.
    EXPECT_EQ(r.timestamp().toMSecsSinceEpoch(), 1700000000500LL);
}

TEST_F(HistoryStoreTest, OneObjectPerEntryAndIdenticalRecordsStayDistinct) {
    auto a = std::make_shared<TranscriptionRecord>(QStringLiteral("same"), std::nullopt, QStringLiteral("auto"), 1.0,
                                                   std::nullopt);
    auto b = std::make_shared<TranscriptionRecord>(QStringLiteral("same"), std::nullopt, QStringLiteral("auto"), 1.0,
                                                   std::nullopt);
    // With equal times as well, the id is what keeps the two apart; matching records by content
    // would merge them into one row.
    b->setTimestamp(a->timestamp());
    EXPECT_NE(a->id(), b->id());
    context_->insert(a);
    context_->insert(b);
    ASSERT_TRUE(context_->save());
    EXPECT_EQ(storedRowCount(), 2);

    auto first = context_->fetch({});
    auto second = context_->fetch({});
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 2u);
    for (const auto& record : *first) {
        // Shared pointers compare by address, so this asks for the very objects inserted and not
        // for equal copies.
        EXPECT_TRUE(record == a || record == b) << "a fetch hands out the objects already in memory";
        EXPECT_NE(std::find(second->begin(), second->end(), record), second->end());
    }
}

// The fetch that reads on the worker pool hands out the objects already in
// memory, judged by their unsaved changes, and registers the ones it made:
// the next fetch hands those out again, whichever way it reads.
TEST_F(HistoryStoreTest, AFetchInTheBackgroundKeepsTheObjectsInMemoryAndRegistersTheOnesItMade) {
    const QDateTime base = QDateTime::currentDateTime();
    saved(QStringLiteral("oldest"), base.addSecs(-300));
    saved(QStringLiteral("middle"), base.addSecs(-200));
    saved(QStringLiteral("newest"), base.addSecs(-100));
    reopen();  // nothing in memory
    const auto background = [this](const HistoryFetchDescriptor& descriptor) {
        // waitFor runs the event loop until the coroutine is done, so the background read can
        // deliver its result to this thread. A failed fetch turns into an empty list, which the
        // comparisons below reject.
        return QCoro::waitFor(HistoryContext::fetchInBackground(QPointer<HistoryContext>(context_.get()), descriptor))
            .value_or(std::vector<TranscriptionRecordPtr>());
    };
    const auto texts = [](const std::vector<TranscriptionRecordPtr>& records) {
        QStringList out;
        for (const TranscriptionRecordPtr& record : records) out << record->text();
        return out;
    };
    HistoryFetchDescriptor newestFirst;
    newestFirst.order = HistoryFetchDescriptor::Order::timestampDescending;
    HistoryFetchDescriptor beforeTheNewest = newestFirst;
    // The cut lies between the middle entry at -200 s and the newest at -100 s.
    beforeTheNewest.timestampBefore = base.addSecs(-150);

    const std::vector<TranscriptionRecordPtr> first = background(newestFirst);
    ASSERT_EQ(texts(first), (QStringList{"newest", "middle", "oldest"}));
    // A record has to know its context for a later edit to count as an unsaved change there.
    for (const TranscriptionRecordPtr& record : first) EXPECT_EQ(record->context(), context_.get());
    EXPECT_EQ(texts(background(beforeTheNewest)), (QStringList{"middle", "oldest"}));

    // Unsaved: the newest moved back before the cut, the oldest deleted.
    first[0]->setText(QStringLiteral("newest, edited"));
    // The stored row still says -100 s, after the cut at -150 s, so a query on the file alone
    // would miss this record. By its time in memory, -250 s, it belongs in the result, behind the
    // middle one at -200 s.
    first[0]->setTimestamp(base.addSecs(-250));
    context_->deleteRecord(first[2]);
    const std::vector<TranscriptionRecordPtr> again = background(beforeTheNewest);
    ASSERT_EQ(texts(again), (QStringList{"middle", "newest, edited"}));
    // The same objects as in the first fetch, though the rows were read again.
    EXPECT_EQ(again[0], first[1]);
    EXPECT_EQ(again[1], first[0]);
    // The fetch on this thread has no cut, yet gives the same two: the deleted entry is left out
    // although its row is still stored.
    const std::optional<std::vector<TranscriptionRecordPtr>> onThisThread = context_->fetch(newestFirst);
    ASSERT_TRUE(onThisThread);
    EXPECT_EQ(*onThisThread, (std::vector<TranscriptionRecordPtr>{first[1], first[0]}));
}

TEST_F(HistoryStoreTest, AFetchInTheBackgroundOfMoreRowsThanAreInMemoryKeepsTheObjectsInMemory) {
    const QDateTime base = QDateTime::currentDateTime();
    // Entry 0 lies 100 s back and entry 5 lies 600 s back, so newest first puts entry i at index
    // i.
    for (int i = 0; i < 6; ++i) saved(QStringLiteral("entry %1").arg(i), base.addSecs(-100 * (i + 1)));
    reopen();  // nothing in memory
    HistoryFetchDescriptor newestFirst;
    newestFirst.order = HistoryFetchDescriptor::Order::timestampDescending;
    const auto background = [&] {
        return QCoro::waitFor(HistoryContext::fetchInBackground(QPointer<HistoryContext>(context_.get()), newestFirst))
            .value_or(std::vector<TranscriptionRecordPtr>());
    };
    // One object stays in memory, with a change not yet saved; the others
    // are let go.
    TranscriptionRecordPtr held;
    {
        // The inner block ends the life of this list, so that the one strong reference left by the
        // test is the held record.
        const std::vector<TranscriptionRecordPtr> first = background();
        ASSERT_EQ(first.size(), 6u);
        held = first[2];
    }
    // The edit is not saved, so a record made afresh from the row would show the old text and give
    // itself away.
    held->setText(QStringLiteral("entry 2, edited"));
    // More rows read than objects in memory: the one in memory is the one
    // handed out, now and by every fetch after.
    const std::vector<TranscriptionRecordPtr> again = background();
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(again[2], held);
    EXPECT_EQ(again[2]->text(), QStringLiteral("entry 2, edited"));
    const std::vector<TranscriptionRecordPtr> third = background();
    ASSERT_EQ(third.size(), 6u);
    // Vectors of shared pointers are equal when the objects are the same, so the records made by
    // the second fetch were registered and found again.
    EXPECT_EQ(third, again);
    const std::optional<std::vector<TranscriptionRecordPtr>> onThisThread = context_->fetch(newestFirst);
    ASSERT_TRUE(onThisThread);
    EXPECT_EQ(*onThisThread, again);
}

// Once a page lets its records go, the context forgets them: entries of a
// whole store's table come back to be freed elsewhere, a few are erased in
// place, and the records still held stay the objects a fetch finds.
TEST_F(HistoryStoreTest, ForgettingReleasedRecordsKeepsTheOnesStillHeld) {
    struct Case {
        int records;
        int held;
        // Whether the context gives back its old index or erases the released entries in place and
        // returns an empty one.
        bool handedBack;
    };
    // By numbers released: 9 of 12 and 10 of 5000 are erased in place, while 4997 of 5000 make the
    // context hand its table back.
    const Case cases[] = {{12, 3, false}, {5000, 3, true}, {5000, 4990, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.records << " records, " << c.held << " held");
        // Each case has a file of its own, named after both numbers, so rows of an earlier case do
        // not enter its counts.
        path_ = folder_.filePath(QStringLiteral("history-%1-%2.store").arg(c.records).arg(c.held));
        reopen();
        const QDateTime base = QDateTime::currentDateTime();
        for (int i = 0; i < c.records; ++i) {
            auto record = std::make_shared<TranscriptionRecord>(QStringLiteral("entry %1").arg(i), std::nullopt,
                                                                QStringLiteral("auto"), 1.0, std::nullopt);
            // One second apart, so that newest first gives back the order of insertion and the
            // held records are the first rows.
            record->setTimestamp(base.addSecs(-i));
            context_->insert(record);
        }
        // One save for the whole batch; the helper saved() would save once per record, 5000 times
        // in the larger cases.
        ASSERT_TRUE(context_->save());
        reopen();  // nothing in memory
        HistoryFetchDescriptor newestFirst;
        newestFirst.order = HistoryFetchDescriptor::Order::timestampDescending;
        std::vector<TranscriptionRecordPtr> all =
            QCoro::waitFor(HistoryContext::fetchInBackground(QPointer<HistoryContext>(context_.get()), newestFirst))
                .value_or(std::vector<TranscriptionRecordPtr>());
        ASSERT_EQ(int(all.size()), c.records);
        const std::vector<TranscriptionRecordPtr> held(all.begin(), all.begin() + c.held);
        // The references in this list have to go before the context is asked to forget, otherwise
        // the records would still count as held.
        all.clear();

        const HistoryRecordIndex released = context_->forgetReleasedRecords();
        // When handed back, the index has as many entries as there were records, the held ones
        // included: 5000, not 4997.
        EXPECT_EQ(released.size(), c.handedBack ? std::size_t(c.records) : 0u);
        // This holds for the entries of the held records too: nothing in the returned table leads
        // to a live record, so it can be freed elsewhere without touching one.
        for (const auto& [row, weak] : released) EXPECT_TRUE(weak.expired());
        const std::optional<std::vector<TranscriptionRecordPtr>> again = context_->fetch(newestFirst);
        ASSERT_TRUE(again);
        ASSERT_EQ(int(again->size()), c.records);
        // Compared by address: had the context forgotten a held record, the fetch would have made
        // a second object for the same row.
        for (int i = 0; i < c.held; ++i) EXPECT_EQ((*again)[i], held[i]) << "row " << i;
    }
}

TEST_F(HistoryStoreTest, FetchSeesPendingChangesAndOrdersByTime) {
    const QDateTime base = QDateTime::currentDateTime();
    auto old = saved(QStringLiteral("old"), base.addSecs(-300));
    auto gone = saved(QStringLiteral("gone"), base.addSecs(-200));
    auto fresh = std::make_shared<TranscriptionRecord>(QStringLiteral("fresh"), std::nullopt, QStringLiteral("auto"),
                                                       1.0, std::nullopt);
    fresh->setTimestamp(base.addSecs(-100));
    context_->insert(fresh);
    // Neither this deletion nor the insertion above is saved, so the file still has "old" and
    // "gone" while the fetch has to answer "fresh" and "old".
    context_->deleteRecord(gone);

    HistoryFetchDescriptor newestFirst;
    newestFirst.order = HistoryFetchDescriptor::Order::timestampDescending;
    auto fetched = context_->fetch(newestFirst);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 2u);
    EXPECT_EQ(fetched->at(0), fresh);
    EXPECT_EQ(fetched->at(1), old);

    HistoryFetchDescriptor before;
    // The cut at -150 s tests both pending changes: "fresh" at -100 s is too new, and "gone" at
    // -200 s would match in the file but is deleted.
    before.timestampBefore = base.addSecs(-150);
    fetched = context_->fetch(before);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ(fetched->front(), old);
}

TEST_F(HistoryStoreTest, InsertionsAndDeletionsAreAnnouncedApartFromFieldChanges) {
    auto kept = saved(QStringLiteral("kept"), QDateTime::currentDateTime().addSecs(-60));
    // The spies are set up after the first save, so that inserting the kept record is not counted.
    QSignalSpy membership(context_.get(), &HistoryContext::membershipChanged);
    QSignalSpy changes(context_.get(), &HistoryContext::recordsChanged);
    kept->setAudioWaveform(QByteArray(480, '\0'));
    EXPECT_EQ(membership.count(), 0) << "a new waveform leaves the list as it is";
    // The edit is announced through the other signal, so a list need not be built again for it.
    EXPECT_EQ(changes.count(), 1);
    auto added = std::make_shared<TranscriptionRecord>(QStringLiteral("added"), std::nullopt, QStringLiteral("auto"),
                                                       1.0, std::nullopt);
    context_->insert(added);
    context_->deleteRecord(kept);
    context_->insert(kept);  // deleted and inserted again before a save
    context_->deleteRecord(added);
    // Two insertions and two deletions, each announced by itself even where one undoes another.
    EXPECT_EQ(membership.count(), 4);
    context_->deleteRecord(added);  // nothing left to delete
    EXPECT_EQ(membership.count(), 4);

    // Rows read by another context come back as the stored instants.
    ASSERT_TRUE(context_->save());
    // A second context over the same container has none of the objects of the first, so it must
    // build its record from the row.
    HistoryContext other(container_.get());
    const auto fetched = other.fetch({});
    ASSERT_TRUE(fetched && fetched->size() == 1u);
    EXPECT_EQ(fetched->front()->timestamp(), kept->timestamp());
    EXPECT_EQ(fetched->front()->timestamp().toLocalTime().time().minute(), kept->timestamp().toLocalTime().time().minute());
}

TEST_F(HistoryStoreTest, AFailedSaveKeepsEverythingPendingUntilTheStoreTakesIt) {
    auto kept = saved(QStringLiteral("kept"), QDateTime::currentDateTime());
    QSqlQuery query(container_->database());
    ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA query_only = ON")));

    auto record = std::make_shared<TranscriptionRecord>(QStringLiteral("new"), QStringLiteral("raw"),
                                                        QStringLiteral("auto"), 1.0, std::nullopt);
    context_->insert(record);
    context_->deleteRecord(kept);
    QString error;
    EXPECT_FALSE(context_->save(&error));
    EXPECT_FALSE(error.isEmpty());
    // The changes have to stay pending, because the second save below is given nothing again and
    // relies on them.
    EXPECT_TRUE(context_->hasChanges());
    // Still the one old row: the failed save wrote neither the insertion nor the deletion.
    EXPECT_EQ(storedRowCount(), 1);
    auto fetched = context_->fetch({});
    ASSERT_TRUE(fetched);
    // Memory is ahead of the file: the new record is seen and the kept one is not, although the
    // file says the opposite.
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ(fetched->front(), record) << "the inserted record stays in the context";

    ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA query_only = OFF")));
    ASSERT_TRUE(context_->save(&error)) << error.toStdString();
    EXPECT_FALSE(context_->hasChanges());
    // Read from the file again, to show that the second save stored the insertion and the deletion
    // together.
    reopen();
    fetched = context_->fetch({});
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ(fetched->front()->text(), QStringLiteral("new"));
}

TEST_F(HistoryStoreTest, AutomaticSavingStoresDeletionsAndLateWaveforms) {
    auto first = saved(QStringLiteral("first"), QDateTime::currentDateTime());
    auto second = saved(QStringLiteral("second"), QDateTime::currentDateTime());
    // Turned on after both records are stored, so the changes that follow are the ones it has to
    // save by itself.
    context_->setAutosaveEnabled(true);
    QSignalSpy changed(first.get(), &TranscriptionRecord::changed);

    const QByteArray waveform = encodeWaveformBuckets(std::vector<float>(120, 0.25f));
    first->setAudioWaveform(waveform);
    EXPECT_EQ(changed.count(), 1);
    context_->deleteRecord(second);
    // The test does not call save() here; the pending changes go away once the event loop lets the
    // automatic save run.
    ASSERT_TRUE(waitUntil([&] { return !context_->hasChanges(); }));
    EXPECT_EQ(storedRowCount(), 1);

    context_->setAutosaveEnabled(false);
    reopen();
    auto fetched = context_->fetch({});
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ(fetched->front()->text(), QStringLiteral("first"));
    // The waveform was set after the record had been stored, so this shows that an existing row is
    // updated as well.
    EXPECT_EQ(fetched->front()->audioWaveform(), waveform);
}

TEST(TranscriptionRecord, WasEditedComparesTextsAsUnicode) {
    struct Case {
        const char* name;
        std::optional<QString> original;
        QString text;
        // The expected answer: a change of letter case or punctuation counts as an edit, a
        // different encoding of the same letters does not, and without a raw transcript nothing
        // can differ.
        bool edited;
    };
    const std::vector<Case> cases = {
        {"no raw transcript", std::nullopt, QStringLiteral("hello"), false},
        {"same text", QStringLiteral("hello"), QStringLiteral("hello"), false},
        {"letter case", QStringLiteral("hello world"), QStringLiteral("Hello world"), true},
        {"punctuation", QStringLiteral("hello world"), QStringLiteral("hello world."), true},
        {"canonically equivalent", QStringLiteral("caf\u00E9"), QStringLiteral("cafe\u0301"), false},
    };
    for (const Case& c : cases) {
        TranscriptionRecord record(c.text, c.original, QStringLiteral("auto"), 0.0, std::nullopt);
        EXPECT_EQ(record.wasEdited(), c.edited) << c.name;
    }
    // A new record has its id from the start, before a context or a store knows it.
    TranscriptionRecord fresh(QStringLiteral("t"), std::nullopt, QStringLiteral("auto"), 0.0, std::nullopt);
    EXPECT_FALSE(fresh.audioWaveform());
    EXPECT_FALSE(fresh.id().isNull());
}

// The retention purge and the sweep's list, on the real store and folder.
class HistoryUpkeepTest : public HistoryStoreTest {
protected:
    void SetUp() override {
        // The store and its context come from the base setup, which also makes the folder the
        // audio directory is placed in.
        HistoryStoreTest::SetUp();
        audio_ = std::make_unique<HistoryAudioStore>(folder_.filePath(QStringLiteral("audio")));
        // Made here because audioFile() writes straight into the folder and not through the
        // store's import.
        ASSERT_TRUE(QDir().mkpath(audio_->directoryURL()));
    }
    QString audioFile(const QString& name) {
        const QString path = audio_->directoryURL() + QLatin1Char('/') + name;
        // Four bytes are enough: these tests ask whether the file exists and do not play it.
        EXPECT_TRUE(writeFileBytes(path, "RIFF"));
        return name;
    }
    std::unique_ptr<HistoryAudioStore> audio_;
};

TEST_F(HistoryUpkeepTest, PurgeDeletesRecordsOlderThanTheCutoffWithTheirAudio) {
    // A fixed noon instead of the current time: 30 days before 15 June 2025 is 16 May, also at
    // 12:00.
    const QDateTime now = QDateTime(QDate(2025, 6, 15), QTime(12, 0), Qt::LocalTime);
    const QDateTime cutoff = *historyRetentionCutoff(30, now);
    saved(QStringLiteral("ancient"), cutoff.addDays(-10), audioFile(QStringLiteral("A.wav")));
    // One millisecond before the cutoff is deleted and the cutoff itself is kept, so the
    // comparison is strictly "older than".
    saved(QStringLiteral("just too old"), cutoff.addMSecs(-1), audioFile(QStringLiteral("B.wav")));
    saved(QStringLiteral("exactly at the cutoff"), cutoff, audioFile(QStringLiteral("C.wav")));
    saved(QStringLiteral("recent"), now.addDays(-1));
    // An optional holding an empty string is not the same as no name: the record has to go without
    // the purge taking the empty name for a file.
    saved(QStringLiteral("old, empty audio name"), cutoff.addDays(-1), QString());

    const HistoryPurgeResult result = purgeExpiredHistory(*context_, 30, now, *audio_);
    EXPECT_FALSE(result.error);
    // The two old ones with audio and the one with an empty name; a record counts whether or not a
    // file goes with it.
    EXPECT_EQ(result.deletedCount, 3);
    // Counted through a second container, so the purge must have saved its deletions itself.
    EXPECT_EQ(storedRowCount(), 2);
    auto left = context_->fetch({});
    ASSERT_TRUE(left);
    QStringList texts;
    for (const auto& r : *left) texts << r->text();
    // The fetch asks for no order, so the texts are sorted before they are compared.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("exactly at the cutoff"), QStringLiteral("recent")}));
    EXPECT_FALSE(QFile::exists(audio_->directoryURL() + QStringLiteral("/A.wav")));
    EXPECT_FALSE(QFile::exists(audio_->directoryURL() + QStringLiteral("/B.wav")));
    EXPECT_TRUE(QFile::exists(audio_->directoryURL() + QStringLiteral("/C.wav")));
}

TEST_F(HistoryUpkeepTest, PurgeDeletesNothingWhenRetentionIsOffOrTheCutoffCannotBeFormed) {
    const QDateTime now = QDateTime::currentDateTime();
    // Fifty years old, so that a cutoff wrongly formed from one of the cases below would be likely
    // to catch it.
    saved(QStringLiteral("very old"), now.addYears(-50), audioFile(QStringLiteral("A.wav")));
    saved(QStringLiteral("a second ago"), now.addSecs(-1), audioFile(QStringLiteral("B.wav")));
    struct Case {
        const char* name;
        qint64 days;
        QDateTime now;
    };
    const std::vector<Case> cases = {
        {"kept for ever", 0, now},
        {"negative", -5, now},
        {"beyond the calendar", std::numeric_limits<qint64>::max(), now},
        {"no current date", 30, QDateTime()},
    };
    // The cases share one store without a reset, since none of them may change it; the count has
    // to be 2 after each.
    for (const Case& c : cases) {
        const HistoryPurgeResult result = purgeExpiredHistory(*context_, c.days, c.now, *audio_);
        EXPECT_EQ(result.deletedCount, 0) << c.name;
        EXPECT_FALSE(result.error) << c.name;
        EXPECT_EQ(storedRowCount(), 2) << c.name;
        // A deletion left pending would not show in the row count but would be carried out by the
        // next save.
        EXPECT_FALSE(context_->hasChanges()) << c.name;
    }
    EXPECT_TRUE(QFile::exists(audio_->directoryURL() + QStringLiteral("/A.wav")));
    // The number of days cannot be taken from a date, so there is no cutoff at all, rather than
    // one at some limit.
    EXPECT_FALSE(historyRetentionCutoff(std::numeric_limits<qint64>::max(), now));
}

TEST_F(HistoryUpkeepTest, PurgeNeverRemovesFilesOutsideTheAudioFolder) {
    // It lies beside the audio folder, so "../precious.wav" seen from that folder leads exactly
    // here.
    const QString outside = folder_.filePath(QStringLiteral("precious.wav"));
    ASSERT_TRUE(writeFileBytes(outside, "keep me"));
    const QDateTime now = QDateTime::currentDateTime();
    saved(QStringLiteral("relative"), now.addYears(-1), QStringLiteral("../precious.wav"));
    saved(QStringLiteral("absolute"), now.addYears(-1), outside);

    const HistoryPurgeResult result = purgeExpiredHistory(*context_, 30, now, *audio_);
    // The records are deleted like others that are too old; the names leading out of the folder
    // cost the file nothing.
    EXPECT_EQ(result.deletedCount, 2);
    EXPECT_EQ(readFileBytes(outside), QByteArray("keep me"));
}

TEST(HistoryRetention, CutoffCountsCalendarDaysAcrossADaylightSavingChange) {
    qputenv("TZ", "Europe/Paris");
    // tzset makes the C library take up the new TZ; both calls come before the first local time of
    // this test is formed.
    tzset();
    // Summer time starts at 02:00 on 30 March 2025: that day has 23 hours.
    const QDateTime now(QDate(2025, 3, 30), QTime(12, 0), Qt::LocalTime);
    // One calendar day back keeps the clock at 12:00 on 29 March. Taking off 24 hours would give
    // 11:00, as the night between is an hour short.
    const auto cutoff = historyRetentionCutoff(1, now);
    ASSERT_TRUE(cutoff);
    EXPECT_EQ(cutoff->toLocalTime().date(), QDate(2025, 3, 29));
    EXPECT_EQ(cutoff->toLocalTime().time(), QTime(12, 0));
    EXPECT_EQ(cutoff->secsTo(now), 23 * 3600);
}

TEST_F(HistoryUpkeepTest, SweepListHoldsTheStoredNamesOrNothingWhenTheStoreCannotBeRead) {
    saved(QStringLiteral("with audio"), QDateTime::currentDateTime(), QStringLiteral("A.wav"));
    saved(QStringLiteral("without"), QDateTime::currentDateTime());
    auto pending = std::make_shared<TranscriptionRecord>(QStringLiteral("pending"), std::nullopt,
                                                         QStringLiteral("auto"), 1.0, QStringLiteral("B.wav"));
    // Not saved: its name must be in the list too, or a sweep would remove the audio of an entry
    // that is about to be stored.
    context_->insert(pending);
    auto names = referencedHistoryAudioFileNames(*context_);
    ASSERT_TRUE(names);
    // The record without audio adds nothing to the set, not even an empty name.
    EXPECT_EQ(*names, (QSet<QString>{QStringLiteral("A.wav"), QStringLiteral("B.wav")}));

    QSqlQuery query(container_->database());
    // Renaming the table makes the reads fail while the database itself stays open.
    ASSERT_TRUE(query.exec(QStringLiteral("ALTER TABLE \"TranscriptionRecord\" RENAME TO \"Elsewhere\"")));
    QString error;
    // No list is something other than an empty list: a sweep given an empty set would take the
    // whole folder for orphans.
    EXPECT_FALSE(referencedHistoryAudioFileNames(*context_, &error));
    EXPECT_FALSE(error.isEmpty());
    // A year ahead with one day of retention, both entries are expired, so the 0 below comes from
    // the failed read and not from their age.
    const HistoryPurgeResult result = purgeExpiredHistory(*context_, 1, QDateTime::currentDateTime().addYears(1), *audio_);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.deletedCount, 0);
}

// The start-up upkeep as the program runs it at each launch: the names kept
// from an earlier history are noted, then everything the store does not name
// is swept.
void sweepAsAtLaunch(ModelContainer& container, const HistoryAudioStore& audio) {
    // A context of its own, as at a launch: the names come from what the store holds and not from
    // records a test has in memory.
    HistoryContext context(&container);
    QString error;
    // Has to come before the list is gathered, because the list takes in the names noted here. In
    // the other order, the recordings of the lost history would be missing from it and be removed.
    ASSERT_TRUE(keepAudioOfEarlierHistory(container, audio, &error)) << error.toStdString();
    const auto keeping = referencedHistoryAudioFileNames(context, &error);
    // Without a list the function returns here, before a file is touched.
    ASSERT_TRUE(keeping) << error.toStdString();
    audio.removeOrphanedFiles(*keeping);
}

TEST(HistoryStartedAfresh, TheRecordingsOfTheLostHistoryAreKeptAtThisLaunchAndEveryLaterOne) {
    struct Case {
        const char* name;
        // Damages the store at `path` between two launches; the store the
        // next launch opens is then a new one.
        std::function<void(const QString& path)> damage;
    };
    const std::vector<Case> cases = {
        {"emptied to 0 bytes", [](const QString& path) { ASSERT_TRUE(QFile::resize(path, 0)); }},
        {"deleted", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }},
        {"cut to 5 KB and moved aside",
         [](const QString& path) {
             // Makes sure the resize really cuts the file; on a smaller one it would add bytes
             // instead.
             ASSERT_GT(QFileInfo(path).size(), 5 * 1024);
             ASSERT_TRUE(QFile::resize(path, 5 * 1024));
             QString error;
             // The cut store must be refused and not quietly replaced. Moving it aside then frees
             // the path, so that the next open creates a new one.
             ASSERT_FALSE(ModelContainer::open(TranscriptionRecord::schema(), path, &error));
             ASSERT_TRUE(ModelContainer::moveAside(path, &error)) << error.toStdString();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("history.store"));
        // The audio folder is apart from the store file, so the damage leaves the recordings as
        // they were.
        const HistoryAudioStore audio(folder.filePath(QStringLiteral("audio")));
        ASSERT_TRUE(QDir().mkpath(audio.directoryURL()));
        const auto file = [&](const QString& name) { return audio.directoryURL() + QLatin1Char('/') + name; };
        const auto keep = [&](ModelContainer& container, const QString& name) {
            ASSERT_TRUE(writeFileBytes(file(name), "RIFF"));
            // A short-lived context for each recording; the save below has to come before it goes,
            // or the entry would be lost.
            HistoryContext context(&container);
            context.insert(std::make_shared<TranscriptionRecord>(QStringLiteral("dictated"), std::nullopt,
                                                                 QStringLiteral("auto"), 1.0, name));
            QString error;
            ASSERT_TRUE(context.save(&error)) << error.toStdString();
        };
        QString error;
        {
            // The block closes this container before the file is damaged, so the damage meets a
            // store no longer in use.
            auto before = ModelContainer::open(TranscriptionRecord::schema(), path, &error);
            ASSERT_TRUE(before) << error.toStdString();
            for (int i = 0; i < 12; ++i) keep(*before, QStringLiteral("OLD-%1.wav").arg(i));
        }
        c.damage(path);
        {
            auto fresh = ModelContainer::open(TranscriptionRecord::schema(), path, &error);
            ASSERT_TRUE(fresh) << error.toStdString();
            // An emptied file counts as a new store just like a missing one; this is what marks
            // the launch as a fresh start.
            EXPECT_TRUE(fresh->wasCreated());
            sweepAsAtLaunch(*fresh, audio);
            // No row of the new store names these files, so they survive through the names noted
            // for the earlier history.
            for (int i = 0; i < 12; ++i) EXPECT_TRUE(QFile::exists(file(QStringLiteral("OLD-%1.wav").arg(i)))) << i;
            // Added after the sweep, so that at the next launch the store has a row of its own
            // besides the noted names.
            keep(*fresh, QStringLiteral("NEW.wav"));
        }
        // Placed after the first launch: had it been in the folder then, it would have been noted
        // with the old recordings and kept.
        ASSERT_TRUE(writeFileBytes(file(QStringLiteral("ORPHAN.wav")), "RIFF"));
        // The next launch opens the new store as it is: it sweeps again, and
        // only what neither history may name goes.
        auto later = ModelContainer::open(TranscriptionRecord::schema(), path, &error);
        ASSERT_TRUE(later) << error.toStdString();
        // The store is no longer new, so the files are not noted a second time; otherwise the
        // orphan would now be kept as well.
        EXPECT_FALSE(later->wasCreated());
        sweepAsAtLaunch(*later, audio);
        // Still there at the second launch, so the noted names were stored and did not live just
        // in the memory of the first.
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(QFile::exists(file(QStringLiteral("OLD-%1.wav").arg(i)))) << i;
        EXPECT_TRUE(QFile::exists(file(QStringLiteral("NEW.wav"))));
        EXPECT_FALSE(QFile::exists(file(QStringLiteral("ORPHAN.wav"))));
    }
}

TEST(HistoryStartedAfresh, ANewUserNotesNothingAndUnreadableKeptNamesStopTheSweep) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("history.store"));
    // The folder is named but not made, as for a user who has not yet kept a recording.
    const HistoryAudioStore audio(folder.filePath(QStringLiteral("audio")));
    QString error;
    auto container = ModelContainer::open(TranscriptionRecord::schema(), path, &error);
    ASSERT_TRUE(container) << error.toStdString();
    // No folder yet: nothing to keep, nothing noted.
    EXPECT_TRUE(keepAudioOfEarlierHistory(*container, audio, &error)) << error.toStdString();
    // The store is new here too, but without files there is no note at all, not even an empty
    // list.
    EXPECT_FALSE(container->metadataValue(QStringLiteral("audioOfEarlierHistory")));

    HistoryContext context(container.get());
    // The value stands where the noted names are kept but cannot be read as a list.
    ASSERT_TRUE(container->setMetadataValue(QStringLiteral("audioOfEarlierHistory"), QStringLiteral("{not a list")));
    // The names cannot be known, so there is no result, though the record table itself reads well.
    // In sweepAsAtLaunch this ends the launch's upkeep before the removal.
    EXPECT_FALSE(referencedHistoryAudioFileNames(context, &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
