// History entries the store refuses are not lost when the program ends, and
// the user is told why in words that fit the cause: a full disk (a small
// tmpfs filled to the last byte) or a folder that cannot be written (made
// immutable, which even root cannot write through). On Quit the entry goes
// to a private recovery file and the next start saves it. A recording whose
// copy into the history fails is told as the store's failure is. The
// controller runs over its real history code and the test doubles of
// dictation_fakes.h.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/l10n.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/history_recovery.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/user_defaults.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace dictationtest;

namespace {

// A folder nobody can write into while this lives, root included.
class ImmutableFolder {
public:
    // The object holds the flag only while ok_ is true; a folder that cannot be opened, a file
    // system without inode flags or a process without the needed capability leaves it false, and
    // the tests then skip.
    explicit ImmutableFolder(const QString& path) : path_(path) { ok_ = setFlag(true); }
    // A failed assertion leaves the test early; the destructor still takes the flag off, so the
    // folder can be emptied and removed afterwards.
    ~ImmutableFolder() { lift(); }
    bool ok() const { return ok_; }
    // May be called twice: a test lifts the flag midway and the destructor calls again, but ok_ is
    // false by then and nothing is done.
    void lift() {
        if (ok_) setFlag(false);
        ok_ = false;
    }

private:
    // The flag belongs to the folder's inode. While it is set no entry can be created, removed or
    // renamed in the folder, whereas files already inside keep their own flags. A read-only
    // descriptor is enough for both ioctls.
    bool setFlag(bool on) const {
        const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        // The present flags are read first because the set call replaces the whole word; writing
        // the immutable bit alone would clear the others.
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // With flags 0x40 before, switching on gives 0x50 and switching off gives 0x40 again,
            // as FS_IMMUTABLE_FL is 0x10.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    QString path_;
    bool ok_ = false;
};

// Each test plays several runs of the program over one store file: start() opens a run, quit() or
// a plain reset of vm and container ends it, and stored() reads what reached the disk. The test
// doubles stay the same from run to run.
class HistoryRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk = std::make_unique<TmpfsFixture>(1024 * 1024);
        if (!disk->ok()) GTEST_SKIP() << disk->error().toStdString();
        store = disk->path() + QStringLiteral("/history.store");
        recorder->folder = TestEnvironment::tempRoot();
        // The second candidate lies outside the small disk and so outlives it; one left by an
        // earlier test would be restored by this test's first start.
        for (const QString& path : HistoryRecovery::candidatePaths(store)) QFile::remove(path);
        UserDefaults::standard().setBool(QStringLiteral("hasCompletedOnboarding"), true);
    }
    // The view model was given a bare pointer to the container, so it goes first. After a skip in
    // SetUp both are null and the resets do nothing.
    void TearDown() override {
        vm.reset();
        container.reset();
    }

    // The run before must be ended already: assigning container here would destroy the old one
    // under a view model still using it. A failed assertion returns from this method only, hence
    // the ASSERT_NO_FATAL_FAILURE around the calls.
    void start() {
        QString error;
        container = ModelContainer::open(TranscriptionRecord::schema(), store, &error);
        ASSERT_TRUE(container) << qPrintable(error);
        AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
        // A minute is longer than the longest wait here, 10 seconds, so a timed retry does not
        // save the entry before the test gets to Quit.
        env.historySaveRetryMs = 60000;
        vm = std::make_unique<AppViewModel>(container.get(), env);
        vm->setState(AppState::idle);
    }
    // Quit, as TalvoApp's destructor does it.
    void quit() {
        // Refused entries are still pending in the view model's context, so this call must come
        // while both the view model and the container are alive.
        vm->applicationWillTerminate();
        vm.reset();
        container.reset();
    }
    // Opens the store a second time with a context of its own, so changes merely pending in the
    // view model's context do not show up.
    std::vector<TranscriptionRecordPtr> stored() {
        QString error;
        std::unique_ptr<ModelContainer> reader = ModelContainer::open(TranscriptionRecord::schema(), store, &error);
        EXPECT_TRUE(reader) << qPrintable(error);
        if (!reader) return {};
        HistoryContext context(reader.get());
        return context.fetch().value_or(std::vector<TranscriptionRecordPtr>());
    }
    // Asks the error afresh at each call, so the words follow the language set at that moment;
    // without an error or a suggestion the result is empty.
    QString recoverySuggestion() const {
        return vm->error() ? vm->error()->recoverySuggestion().value_or(QString()) : QString();
    }

    // Members are destroyed in reverse order, so the disk, declared first, goes after everything
    // that has files open on it.
    std::unique_ptr<TmpfsFixture> disk;
    QString store;
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::unique_ptr<AppViewModel> vm;
};

TEST_F(HistoryRecoveryTest, AnEntryAFullDiskRefusedIsKeptOnQuitAndSavedAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Filled only after start(), which needs room to create the store.
    ASSERT_TRUE(disk->fill());
    vm->saveToHistory(QStringLiteral("Dictated before the end"), QStringLiteral("dictated before the end"), 3.5);
    ASSERT_TRUE(vm->error().has_value());
    EXPECT_EQ(*vm->error(), TalvoError::historySaveFailedBecause(TalvoError::StorageCause::diskFull));
    EXPECT_EQ(recoverySuggestion(), L10n::string(QStringLiteral("error.recovery.history_save.disk_full")));
    // The refused entry stays in the context as an unsaved change, which is what Quit has to
    // rescue.
    ASSERT_TRUE(vm->historyContext()->hasChanges());

    ASSERT_NO_FATAL_FAILURE(quit());
    // The disk beside the store is full: the recovery file went to the
    // private temporary folder, readable by the user alone.
    const QStringList candidates = HistoryRecovery::candidatePaths(store);
    ASSERT_EQ(candidates.size(), 2);
    EXPECT_FALSE(QFileInfo::exists(candidates[0]));
    ASSERT_TRUE(QFileInfo::exists(candidates[1]));
    EXPECT_EQ(permissionBits(candidates[1]), 0600);
    EXPECT_TRUE(stored().empty());

    // Room is made before the next start, since restoring the entry means saving it to the same
    // store.
    disk->release();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(vm->restoredHistoryEntries(), 1);
    EXPECT_FALSE(vm->error().has_value());
    EXPECT_FALSE(QFileInfo::exists(candidates[1]));
    // Ended without applicationWillTerminate, so an entry found below was saved by the start
    // itself and not by a rescue on the way out.
    vm.reset();
    container.reset();
    const std::vector<TranscriptionRecordPtr> saved = stored();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->text(), QStringLiteral("Dictated before the end"));
    EXPECT_EQ(saved[0]->originalText(), QStringLiteral("dictated before the end"));
    EXPECT_DOUBLE_EQ(saved[0]->duration(), 3.5);
}

TEST_F(HistoryRecoveryTest, AFolderThatCannotBeWrittenIsNamedAsTheCauseAndTheEntrySurvivesTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    ImmutableFolder folder(disk->path());
    if (!folder.ok()) GTEST_SKIP() << "the file system takes no immutable flag";
    vm->saveToHistory(QStringLiteral("Kept through a read-only folder"), QStringLiteral("Kept through a read-only folder"), 2.0);
    ASSERT_TRUE(vm->error().has_value());
    EXPECT_EQ(*vm->error(), TalvoError::historySaveFailedBecause(TalvoError::StorageCause::readOnly));
    const QString told = recoverySuggestion();
    EXPECT_EQ(told, L10n::string(QStringLiteral("error.recovery.history_save.read_only")));
    EXPECT_FALSE(told.contains(QStringLiteral("disk is full"))) << qPrintable(told);
    // The error keeps its cause, not a finished text: the same error now answers in French.
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(recoverySuggestion(), L10n::string(QStringLiteral("error.recovery.history_save.read_only")));
    EXPECT_TRUE(recoverySuggestion().contains(QStringLiteral("lecture seule"))) << qPrintable(recoverySuggestion());
    // The language is shared by the whole process and must be put back for later tests; the checks
    // above are EXPECTs, so this line is reached even if one fails.
    L10n::setLanguage(QStringLiteral("en"));

    ASSERT_NO_FATAL_FAILURE(quit());
    // Nothing can be created beside the store while the folder is immutable, so the second
    // candidate is the one to look for.
    const QString kept = HistoryRecovery::candidatePaths(store)[1];
    ASSERT_TRUE(QFileInfo::exists(kept));
    EXPECT_EQ(permissionBits(kept), 0600);

    folder.lift();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(vm->restoredHistoryEntries(), 1);
    vm.reset();
    container.reset();
    const std::vector<TranscriptionRecordPtr> saved = stored();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->text(), QStringLiteral("Kept through a read-only folder"));
    // Same text: no raw transcript kept.
    EXPECT_FALSE(saved[0]->originalText().has_value());
}

TEST_F(HistoryRecoveryTest, ARecoveryFileOfEntriesTheStoreHasAlreadyAddsNothingTwice) {
    ASSERT_NO_FATAL_FAILURE(start());
    vm->saveToHistory(QStringLiteral("Saved once"), QStringLiteral("Saved once"), 1.0);
    ASSERT_FALSE(vm->historyContext()->hasChanges());
    const std::optional<std::vector<TranscriptionRecordPtr>> now = vm->historyContext()->fetch();
    ASSERT_TRUE(now && now->size() == 1u);
    // A run whose last save went through after its recovery file was written.
    ASSERT_FALSE(HistoryRecovery::write(store, *now).isEmpty());
    vm.reset();
    container.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    // The file's one entry is recognised as already stored: nothing is counted as restored, the
    // store keeps one entry instead of two, and the file is still removed.
    EXPECT_EQ(vm->restoredHistoryEntries(), 0);
    vm.reset();
    container.reset();
    EXPECT_EQ(stored().size(), 1u);
    for (const QString& path : HistoryRecovery::candidatePaths(store)) EXPECT_FALSE(QFileInfo::exists(path)) << qPrintable(path);
}

TEST_F(HistoryRecoveryTest, ARecordingWhoseCopyIntoTheHistoryFailsIsToldWithItsCause) {
    ASSERT_NO_FATAL_FAILURE(start());
    const QString audio = HistoryAudioStore::shared().directoryURL();
    // The folder must exist before it can be flagged. The store's own folder stays writable, so
    // only the copy of the recording fails.
    ASSERT_TRUE(QDir().mkpath(audio));
    ImmutableFolder folder(audio);
    if (!folder.ok()) GTEST_SKIP() << "the file system takes no immutable flag";

    QCoro::waitFor(vm->startRecording({}));
    ASSERT_EQ(vm->state(), AppState::recording);
    vm->stopRecordingAndTranscribe();
    // Both conditions are awaited, the paste and the return to idle, so the checks below look at a
    // finished dictation.
    ASSERT_TRUE(waitUntil([&] { return injector->pasted.size() == 1 && vm->state() == AppState::idle; }, 10000));

    // The entry is saved without its recording, and the user is told.
    ASSERT_TRUE(vm->error().has_value());
    EXPECT_EQ(*vm->error(), TalvoError::historyAudioCopyFailed(TalvoError::StorageCause::readOnly));
    EXPECT_EQ(vm->error()->errorDescription(), L10n::string(QStringLiteral("error.history_audio_copy_failed")));
    EXPECT_EQ(recoverySuggestion(), L10n::string(QStringLiteral("error.recovery.history_audio.read_only")));
    const std::optional<std::vector<TranscriptionRecordPtr>> saved = vm->historyContext()->fetch();
    ASSERT_TRUE(saved && saved->size() == 1u);
    EXPECT_FALSE(saved->front()->audioFileName().has_value());
    EXPECT_FALSE(vm->historyContext()->hasChanges());

    // A later dictation whose recording is kept ends the message.
    folder.lift();
    QCoro::waitFor(vm->startRecording({}));
    vm->stopRecordingAndTranscribe();
    // The injector's list grows over the whole test, so the second dictation is done at two
    // pastes.
    ASSERT_TRUE(waitUntil([&] { return injector->pasted.size() == 2 && vm->state() == AppState::idle; }, 10000));
    EXPECT_FALSE(vm->error().has_value());
}

}  // namespace
