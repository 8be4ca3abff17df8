// The shared record of per-engine model downloads: what its operations keep,
// and that every change of a published collection is signalled (and nothing
// else is).

#include "base/murmela_cache_manager.h"
#include "engines/engine_download_state.h"
#include "engines/model_download_manager.h"
#include "support/test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using Progress = QHash<EngineType, double>;
using Engines = QSet<EngineType>;

// Signals counted per collection.
struct Signals {
    // Each spy counts from its construction onwards, so a test that wants every change must build
    // this before its first call on the state.
    explicit Signals(EngineDownloadState& state)
        : downloading(&state, &EngineDownloadState::downloadingEnginesChanged),
          progress(&state, &EngineDownloadState::downloadProgressChanged),
          downloaded(&state, &EngineDownloadState::downloadedEnginesChanged) {}
    QSignalSpy downloading;
    QSignalSpy progress;
    QSignalSpy downloaded;
};

// One row of the table: the steps run on a new state, then the three collections are compared as
// wholes. An engine left over in a collection therefore fails a case just as a missing one does.
struct StateCase {
    const char* name;
    std::function<void(EngineDownloadState&)> steps;
    Engines downloading;
    Progress progress;
    Engines downloaded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// StateCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class EngineDownloadStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(EngineDownloadStateTest, KeepsItsCollectionsAsTheScreensFeedThem) {
    const StateCase& c = GetParam();
    EngineDownloadState state;
    c.steps(state);
    EXPECT_EQ(state.downloadingEngines(), c.downloading);
    EXPECT_EQ(state.downloadProgress(), c.progress);
    EXPECT_EQ(state.downloadedEngines(), c.downloaded);
}

// The enum value behind this name is fluidAudio, so look for that one when following these cases
// into other code.
constexpr EngineType parakeet = EngineType::fluidAudio;
constexpr EngineType qwen3 = EngineType::qwen3;

// The last argument turns each row's name into part of the test name. GoogleTest accepts only
// unique names made of letters, digits and underscores there, so a new row can't use spaces or
// hyphens.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDownloadStateTest,
    ::testing::Values(
        StateCase{"fresh", [](EngineDownloadState&) {}, {}, {}, {}},
        StateCase{"progressBeforeTheDownloadIsIgnored", [](EngineDownloadState& s) { s.setProgress(0.5, parakeet); }, {}, {}, {}},
        StateCase{"beginStartsAtZero", [](EngineDownloadState& s) { s.beginDownload(qwen3); }, {qwen3}, {{qwen3, 0.0}}, {}},
        StateCase{"beginResetsEarlierProgress",
                  [](EngineDownloadState& s) {
                      s.beginDownload(parakeet);
                      s.setProgress(0.7, parakeet);
                      // Progress can't fall within a download, but a new begin starts over: 0.7
                      // goes back to 0.0 and the engine stays listed once.
                      s.beginDownload(parakeet);
                  },
                  {parakeet}, {{parakeet, 0.0}}, {}},
        StateCase{"progressOfEachEngineApart",
                  [](EngineDownloadState& s) {
                      s.beginDownload(parakeet);
                      s.beginDownload(qwen3);
                      s.setProgress(0.25, parakeet);
                      s.setProgress(0.5, qwen3);
                  },
                  {parakeet, qwen3}, {{parakeet, 0.25}, {qwen3, 0.5}}, {}},
        StateCase{"progressNeverGoesBack",
                  [](EngineDownloadState& s) {
                      s.beginDownload(parakeet);
                      s.setProgress(0.6, parakeet);
                      s.setProgress(0.4, parakeet);  // a stale report
                  },
                  {parakeet}, {{parakeet, 0.6}}, {}},
        StateCase{"progressAfterTheEndIsIgnored",
                  [](EngineDownloadState& s) {
                      s.beginDownload(parakeet);
                      s.setProgress(0.9, parakeet);
                      // The picker's end of a successful download.
                      s.setDownloadedEngines({parakeet});
                      // This alone makes later reports for the engine be ignored. It doesn't touch
                      // the progress values, which is why they are cleared separately on the next
                      // line.
                      s.setDownloadingEngines({});
                      s.setDownloadProgress({});
                      // With the progress already cleared, 0.95 would count as a rise from zero,
                      // so only the engine's absence from the downloading set can keep it out.
                      s.setProgress(0.95, parakeet);  // a late report
                  },
                  {}, {}, {parakeet}},
        StateCase{"notDownloadedWhileDownloadingKeepsTheEngine",
                  [](EngineDownloadState& s) {
                      s.setDownloaded(parakeet, true);
                      s.beginDownload(parakeet);
                      // A "not downloaded" answer has no effect while the engine is downloading,
                      // so the true set before the download began survives.
                      s.setDownloaded(parakeet, false);
                  },
                  {parakeet}, {{parakeet, 0.0}}, {parakeet}},
        StateCase{"notDownloadedOnceTheDownloadIsGoneRemovesIt",
                  [](EngineDownloadState& s) {
                      s.setDownloaded(parakeet, true);
                      s.beginDownload(parakeet);
                      // Same steps as the case before, except that the downloading set is emptied
                      // first, which lets the removal through. The 0.0 from the begin remains in
                      // the expected progress because nothing clears it.
                      s.setDownloadingEngines({});
                      s.setDownloaded(parakeet, false);
                  },
                  {}, {{parakeet, 0.0}}, {}},
        StateCase{"beginLeavesDownloadedAlone",
                  [](EngineDownloadState& s) {
                      s.setDownloaded(qwen3, true);
                      s.beginDownload(qwen3);
                  },
                  {qwen3}, {{qwen3, 0.0}}, {qwen3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineDownloadStateProgress, AnEngineWithoutProgressReadsZero) {
    EngineDownloadState state;
    // Zero is returned both for an engine with no entry and for one that has just begun. Code that
    // must tell them apart has to look in downloadProgress() or downloadingEngines().
    EXPECT_EQ(state.progress(EngineType::whisperKit), 0.0);
    state.beginDownload(EngineType::whisperKit);
    state.setProgress(0.3, EngineType::whisperKit);
    EXPECT_EQ(state.progress(EngineType::whisperKit), 0.3);
    EXPECT_EQ(state.progress(EngineType::qwen3), 0.0);
}

TEST(EngineDownloadStateSignals, EachChangeIsSignalledOnceAndNoChangeIsNotSignalled) {
    EngineDownloadState state;
    Signals spy(state);

    state.setDownloaded(parakeet, true);
    state.setDownloaded(parakeet, true);  // already there: nothing changes
    EXPECT_EQ(spy.downloaded.count(), 1);

    state.beginDownload(qwen3);
    EXPECT_EQ(spy.downloading.count(), 1);
    EXPECT_EQ(spy.progress.count(), 1);
    state.beginDownload(qwen3);  // already at 0 and listed
    EXPECT_EQ(spy.downloading.count(), 1);
    EXPECT_EQ(spy.progress.count(), 1);

    state.setProgress(0.5, qwen3);
    state.setProgress(0.5, qwen3);
    state.setProgress(0.2, qwen3);
    state.setProgress(0.5, parakeet);  // not downloading
    // One signal came from the begin and one from the rise to 0.5. The repeated 0.5, the lower 0.2
    // and the report for an engine that isn't downloading add none.
    EXPECT_EQ(spy.progress.count(), 2);

    state.setDownloaded(qwen3, false);  // downloading: stays as it was (absent)
    state.setDownloaded(parakeet, false);
    // The two signals are parakeet's insertion and its removal; the refused call for qwen3 adds
    // none.
    EXPECT_EQ(spy.downloaded.count(), 2);
    EXPECT_TRUE(state.downloadedEngines().isEmpty());

    state.setDownloadingEngines({qwen3});  // unchanged
    state.setDownloadingEngines({});
    EXPECT_EQ(spy.downloading.count(), 2);
    // There is still qwen3's 0.5 to clear here, as emptying the downloading set left it in place.
    // That makes the third progress signal, after the begin and the rise to 0.5.
    state.setDownloadProgress({});
    EXPECT_EQ(spy.progress.count(), 3);
}

TEST(EngineDownloadStateShared, OneInstanceOnTheMainThreadWithItsOwnParakeetManager) {
    EngineDownloadState& first = EngineDownloadState::shared();
    EXPECT_EQ(&first, &EngineDownloadState::shared());
    // This needs a QCoreApplication to exist before the test runs, since instance() is null
    // without one. An object's thread matters because queued signals and events are delivered
    // there.
    EXPECT_EQ(first.thread(), QCoreApplication::instance()->thread());
    ModelDownloadManager& manager = first.parakeetModelManager();
    EXPECT_EQ(manager.modelDirectory(),
              MurmelaCacheManager::shared().parakeetModelsDirectory() + QStringLiteral("/parakeet-tdt-0.6b-v3"));
    EXPECT_FALSE(manager.isDownloading());
    // A separately built state gets a manager of its own, so the shared manager belongs to the
    // shared record and isn't global to all states. Both are alive here, so differing addresses do
    // mean two objects.
    EngineDownloadState another;
    EXPECT_NE(&another.parakeetModelManager(), &manager);
}

}  // namespace
