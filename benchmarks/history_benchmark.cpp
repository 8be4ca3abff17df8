// The history page over 10,000 and 30,000 stored dictations as the user
// meets it: fetching the records from a real SQLite store, filtering them for
// a search, one keystroke in the search field of an open page, and opening
// the page.
//
// The page's own figures are what the main thread spends: every event it
// handles is timed (its events in the application's notify()), the time it waits for work
// elsewhere is not. A keystroke reports the main thread's whole time for it,
// from the key to the rows of the new search on screen; opening the page
// reports the longest the main thread was blocked at a stretch (a frame is
// 16 ms), with the whole time as a counter.
//
// Runs offscreen in a temporary home of its own.

#include "core/l10n.h"
#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/process_memory.h"
#include "ui/settings/history_view.h"
#include "ui/settings/settings_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>

namespace {

// Every event the main thread handles, timed from outside.
struct MainThreadTime {
    double busy = 0;     // seconds, in all
    double longest = 0;  // seconds, the longest single stretch
    int depth = 0;
    void reset() { busy = longest = 0; }
    void add(double seconds) {
        busy += seconds;
        longest = std::max(longest, seconds);
    }
};
MainThreadTime mainThread;

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        // The events of the worker threads (the records made where they are
        // read) are not the main thread's time.
        if (mainThread.depth > 0 || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        ++mainThread.depth;
        QElapsedTimer clock;
        clock.start();
        const bool result = QApplication::notify(receiver, event);
        mainThread.add(double(clock.nsecsElapsed()) / 1e9);
        --mainThread.depth;
        return result;
    }
};

// A call on the main thread, timed as one stretch.
void timed(const std::function<void()>& work) {
    ++mainThread.depth;
    QElapsedTimer clock;
    clock.start();
    work();
    mainThread.add(double(clock.nsecsElapsed()) / 1e9);
    --mainThread.depth;
}

// Runs the event loop until `done` (idle waiting is not the main thread's time).
bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 30000) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Runs the event loop for `ms` milliseconds, whatever comes.
void runFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

struct Store {
    QTemporaryDir folder;
    std::unique_ptr<ModelContainer> container;
    std::unique_ptr<HistoryContext> context;
    std::unique_ptr<HistoryAudioStore> audio;
    HistoryAudioPlayer player;
};
Store* store = nullptr;
std::map<int, std::unique_ptr<Store>> stores;

// Dictation-like texts of 12 to 60 words, English and French, with accents.
QString dictation(std::mt19937& random) {
    static const QStringList words = {
        QStringLiteral("the"),      QStringLiteral("meeting"),  QStringLiteral("tomorrow"), QStringLiteral("please"),
        QStringLiteral("send"),     QStringLiteral("report"),   QStringLiteral("quick"),    QStringLiteral("brown"),
        QStringLiteral("fox"),      QStringLiteral("café"),     QStringLiteral("réunion"),  QStringLiteral("demain"),
        QStringLiteral("envoyer"),  QStringLiteral("le"),       QStringLiteral("rapport"),  QStringLiteral("Élodie"),
        QStringLiteral("project"),  QStringLiteral("budget"),   QStringLiteral("numbers"),  QStringLiteral("hello"),
        QStringLiteral("schedule"), QStringLiteral("invoice"),  QStringLiteral("à"),        QStringLiteral("très"),
    };
    const int count = std::uniform_int_distribution<int>(12, 60)(random);
    QStringList text;
    for (int i = 0; i < count; ++i) text << words[std::uniform_int_distribution<int>(0, int(words.size()) - 1)(random)];
    return text.join(QLatin1Char(' ')) + QLatin1Char('.');
}

bool fill(Store& s, int records) {
    if (!s.folder.isValid()) return false;
    QString error;
    s.container = ModelContainer::open(TranscriptionRecord::schema(), s.folder.filePath(QStringLiteral("history.store")),
                                       &error);
    if (!s.container) {
        std::fprintf(stderr, "history store: %s\n", qPrintable(error));
        return false;
    }
    s.context = std::make_unique<HistoryContext>(s.container.get());
    s.audio = std::make_unique<HistoryAudioStore>(s.folder.filePath(QStringLiteral("audio")));
    std::mt19937 random(19);
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < records; ++i) {
        auto record = std::make_shared<TranscriptionRecord>(dictation(random), std::nullopt, QStringLiteral("auto"),
                                                            5.0 + i % 40, std::nullopt);
        record->setTimestamp(now.addSecs(-qint64(i) * 97));
        s.context->insert(record);
    }
    return s.context->save(&error);
}

// The store of `records` dictations, filled once.
Store* storeOf(int records) {
    std::unique_ptr<Store>& s = stores[records];
    if (!s) {
        s = std::make_unique<Store>();
        if (!fill(*s, records)) {
            s.reset();
            return nullptr;
        }
    }
    return s.get();
}

std::vector<TranscriptionRecordPtr> allRecords(HistoryContext& context) {
    HistoryFetchDescriptor descriptor;
    descriptor.order = HistoryFetchDescriptor::Order::timestampDescending;
    return context.fetch(descriptor).value_or(std::vector<TranscriptionRecordPtr>());
}

// A fetch by a fresh context: every row becomes a record object.
void BM_FetchAllIntoAFreshContext(benchmark::State& state) {
    const int kRecords = int(state.range(0));
    store = storeOf(kRecords);
    if (!store) return state.SkipWithError("no store");
    for (auto _ : state) {
        HistoryContext context(store->container.get());
        const std::vector<TranscriptionRecordPtr> records = allRecords(context);
        if (records.size() != std::size_t(kRecords)) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_FetchAllIntoAFreshContext)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// A fetch by the context that already holds the records (the page's reload
// after an insertion or deletion).
void BM_FetchAllAgain(benchmark::State& state) {
    store = storeOf(int(state.range(0)));
    if (!store) return state.SkipWithError("no store");
    const std::vector<TranscriptionRecordPtr> held = allRecords(*store->context);
    for (auto _ : state) {
        const std::vector<TranscriptionRecordPtr> records = allRecords(*store->context);
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_FetchAllAgain)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// The search's filter over every record, for terms that match many, few and none.
void BM_FilterForASearch(benchmark::State& state) {
    static const QStringList terms = {QStringLiteral("e"), QStringLiteral("QUICK BROWN"), QStringLiteral("réunion"),
                                      QStringLiteral("nowhere to be found")};
    const QString term = terms[int(state.range(1))];
    store = storeOf(int(state.range(0)));
    if (!store) return state.SkipWithError("no store");
    const std::vector<TranscriptionRecordPtr> records = allRecords(*store->context);
    std::size_t matches = 0;
    for (auto _ : state) {
        const std::vector<TranscriptionRecordPtr> shown = HistoryView::filterRecords(records, term);
        matches = shown.size();
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetLabel(qPrintable(QStringLiteral("\"%1\": %2 matches").arg(term).arg(matches)));
}
BENCHMARK(BM_FilterForASearch)->ArgsProduct({{10000, 30000}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

// What the footer says once the page shows the search for `term`.
QString countFor(const std::vector<TranscriptionRecordPtr>& records, const QString& term) {
    if (term.isEmpty()) return L10n::string(QStringLiteral("history.count %lld"), {qint64(records.size())});
    return L10n::string(QStringLiteral("history.count_matching %lld %lld"),
                        {qint64(HistoryView::filterRecords(records, term).size()), qint64(records.size())});
}

void typeKey(QWidget* field, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(field, &press);
    QCoreApplication::sendEvent(field, &release);
}

// One keystroke in the search field of an open page, then a backspace: the
// main thread's time from the key until the page shows the new search (its
// term, and the footer counting its matches) and the rows that come into
// view are built. "hel" and "l" keeps
// the rows on screen (only their highlight changes); "e" and "p" replaces
// them (nearly every record has an "e", a few a "report").
void BM_SearchKeystrokeOnAnOpenPage(benchmark::State& state) {
    store = storeOf(int(state.range(0)));
    if (!store) return state.SkipWithError("no store");
    const bool replaces = state.range(1) == 1;
    const QString base = replaces ? QStringLiteral("e") : QStringLiteral("hel");
    const QString key = replaces ? QStringLiteral("p") : QStringLiteral("l");
    const std::vector<TranscriptionRecordPtr> records = allRecords(*store->context);
    const QString counts[2] = {countFor(records, base), countFor(records, base + key)};
    HistoryView view(nullptr, store->context.get(), *store->audio, store->player);
    view.resize(640, 560);
    view.show();
    view.searchField()->setText(base);
    if (!waitFor([&] { return view.countLabel()->text() == counts[0] && !view.builtRows().empty(); }))
        return state.SkipWithError("the search never showed");
    QCoreApplication::processEvents();
    bool longer = false;
    double longest = 0;
    for (auto _ : state) {
        longer = !longer;
        mainThread.reset();
        timed([&] {
            typeKey(view.searchField(), longer ? Qt::Key(key.at(0).toUpper().unicode()) : Qt::Key_Backspace,
                    longer ? key : QString());
        });
        // The search itself, not only the count: when both terms find the
        // same records the footer does not change.
        const QString& expected = counts[longer ? 1 : 0];
        const QString term = longer ? base + key : base;
        if (!waitFor([&] {
                return view.shownSearchText() == term && view.countLabel()->text() == expected && view.isSettled();
            }))
            return state.SkipWithError("the search never showed");
        // The rows coming into view, built on the next turns of the loop.
        QCoreApplication::processEvents();
        state.SetIterationTime(mainThread.busy);
        longest = std::max(longest, mainThread.longest);
    }
    state.counters["longest_ms"] = longest * 1000;
    state.SetLabel(qPrintable(QStringLiteral("\"%1\" and \"%2\", %3 rows built")
                                  .arg(base, key)
                                  .arg(view.builtRows().size())));
}
BENCHMARK(BM_SearchKeystrokeOnAnOpenPage)->ArgsProduct({{10000, 30000}, {0, 1}})->Iterations(12)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// After a page has closed: its queued work run, and a moment for the
// worker pool to hand the heap's free pages back.
void settleAfterClosing() {
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(10);
    }
}

// Opening the page: the fetch, the filter and the first rows, until the
// footer counts every record and the page is settled, and what the loop
// does on its own after that (the rows below, the paint). The time is the
// longest the main thread was blocked at a stretch (the mean of 10 opens,
// worst_ms the worst); busy_ms all it spent;
// kept_MB what the resident size stays above its level before the first
// open once a page has closed (the worst of the closes); close_ms the
// longest block of a close, the page's queued work after it included (the
// worst of the closes).
void BM_OpenThePage(benchmark::State& state) {
    store = storeOf(int(state.range(0)));
    if (!store) return state.SkipWithError("no store");
    const QString count = countFor(allRecords(*store->context), QString());
    double busy = 0;
    // The page opens in the settings window, which is on screen before with
    // its first page (the fonts, styles and icons they load are the
    // window's): picking History puts that page away and the history page in
    // its place, as the window does.
    SettingsView settings(nullptr);
    settings.resize(920, 620);
    settings.show();
    runFor(300);
    QWidget* pageHost = settings.findChild<QWidget*>(QStringLiteral("settingsPageHost"));
    if (!pageHost || !pageHost->layout()) return state.SkipWithError("the settings window has no page host");
    for (QWidget* page : pageHost->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) page->hide();
    runFor(100);
    // The level before: nothing of the records above held, the heap's free
    // pages handed back.
    store->context->forgetReleasedRecords();
    process_memory::releaseFreeHeapMemory();
    settleAfterClosing();
    const std::size_t before = process_memory::residentBytes();
    double kept = -std::numeric_limits<double>::infinity();
    double worst = 0;
    double worstClose = 0;
    for (auto _ : state) {
        mainThread.reset();
        std::unique_ptr<HistoryView> view;
        timed([&] {
            view = std::make_unique<HistoryView>(nullptr, store->context.get(), *store->audio, store->player, nullptr,
                                                 pageHost);
            pageHost->layout()->addWidget(view.get());
        });
        if (!waitFor([&] { return view->countLabel()->text() == count && view->isSettled(); }))
            return state.SkipWithError("the page never filled");
        if (view->builtRows().empty()) return state.SkipWithError("the page shows no rows");
        // What follows on its own: the rows further down built, the paint.
        runFor(100);
        state.SetIterationTime(mainThread.longest);
        worst = std::max(worst, mainThread.longest);
        busy += mainThread.busy;
        // Closing: the page put away and deleted, as the window does when
        // another page is picked, and what the loop does for it after.
        mainThread.reset();
        timed([&] {
            view->hide();
            view.reset();
        });
        settleAfterClosing();
        worstClose = std::max(worstClose, mainThread.longest);
        kept = std::max(kept, (double(process_memory::residentBytes()) - double(before)) / (1024.0 * 1024.0));
    }
    state.counters["busy_ms"] = benchmark::Counter(busy * 1000, benchmark::Counter::kAvgIterations);
    state.counters["kept_MB"] = kept;
    state.counters["worst_ms"] = worst * 1000;
    state.counters["close_ms"] = worstClose * 1000;
}
BENCHMARK(BM_OpenThePage)->Arg(10000)->Arg(30000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-bench-XXXXXX"));
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    L10n::setLanguage(QStringLiteral("en"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    store = nullptr;
    stores.clear();
    return 0;
}
