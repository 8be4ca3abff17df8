// The history page over 10,000 stored dictations, on the main thread as the
// user meets it: fetching the records from a real SQLite store, filtering
// them for a search, one keystroke in the search field of an open page
// (filter and the rows that come into view), and opening the page.
//
// Runs offscreen in a temporary home of its own.

#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "ui/settings/history_view.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>

namespace {

constexpr int kRecords = 10000;

struct Store {
    QTemporaryDir folder;
    std::unique_ptr<ModelContainer> container;
    std::unique_ptr<HistoryContext> context;
    std::unique_ptr<HistoryAudioStore> audio;
    HistoryAudioPlayer player;
};
Store* store = nullptr;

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

bool fill(Store& s) {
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
    for (int i = 0; i < kRecords; ++i) {
        auto record = std::make_shared<TranscriptionRecord>(dictation(random), std::nullopt, QStringLiteral("auto"),
                                                            5.0 + i % 40, std::nullopt);
        record->setTimestamp(now.addSecs(-qint64(i) * 97));
        s.context->insert(record);
    }
    return s.context->save(&error);
}

std::vector<TranscriptionRecordPtr> allRecords(HistoryContext& context) {
    HistoryFetchDescriptor descriptor;
    descriptor.order = HistoryFetchDescriptor::Order::timestampDescending;
    return context.fetch(descriptor).value_or(std::vector<TranscriptionRecordPtr>());
}

// A fetch by a fresh context: every row becomes a record object.
void BM_FetchAllIntoAFreshContext(benchmark::State& state) {
    for (auto _ : state) {
        HistoryContext context(store->container.get());
        const std::vector<TranscriptionRecordPtr> records = allRecords(context);
        if (records.size() != std::size_t(kRecords)) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_FetchAllIntoAFreshContext)->Unit(benchmark::kMillisecond);

// A fetch by the context that already holds the records (the page's reload
// after an insertion or deletion).
void BM_FetchAllAgain(benchmark::State& state) {
    const std::vector<TranscriptionRecordPtr> held = allRecords(*store->context);
    for (auto _ : state) {
        const std::vector<TranscriptionRecordPtr> records = allRecords(*store->context);
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_FetchAllAgain)->Unit(benchmark::kMillisecond);

// The search's filter over every record, for terms that match many, few and none.
void BM_FilterForASearch(benchmark::State& state) {
    static const QStringList terms = {QStringLiteral("e"), QStringLiteral("QUICK BROWN"), QStringLiteral("réunion"),
                                      QStringLiteral("nowhere to be found")};
    const QString term = terms[int(state.range(0))];
    const std::vector<TranscriptionRecordPtr> records = allRecords(*store->context);
    std::size_t matches = 0;
    for (auto _ : state) {
        const std::vector<TranscriptionRecordPtr> shown = HistoryView::filterRecords(records, term);
        matches = shown.size();
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetLabel(qPrintable(QStringLiteral("\"%1\": %2 matches").arg(term).arg(matches)));
}
BENCHMARK(BM_FilterForASearch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// One keystroke in the search field of an open page: the filter, the rows
// that leave and the rows that come into view.
void BM_SearchKeystrokeOnAnOpenPage(benchmark::State& state) {
    HistoryView view(nullptr, store->context.get(), *store->audio, store->player);
    view.resize(640, 560);
    view.show();
    QCoreApplication::processEvents();
    bool longer = false;
    for (auto _ : state) {
        view.setSearchText(longer ? QStringLiteral("hell") : QStringLiteral("hel"));
        QCoreApplication::processEvents();
        longer = !longer;
    }
    state.SetLabel(qPrintable(QStringLiteral("%1 rows built").arg(view.builtRows().size())));
}
BENCHMARK(BM_SearchKeystrokeOnAnOpenPage)->Unit(benchmark::kMillisecond);

// Opening the page: the fetch, the filter and the first rows.
void BM_OpenThePage(benchmark::State& state) {
    for (auto _ : state) {
        HistoryView view(nullptr, store->context.get(), *store->audio, store->player);
        view.resize(640, 560);
        view.show();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(view.builtRows().size());
    }
}
BENCHMARK(BM_OpenThePage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-bench-XXXXXX"));
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int result = 0;
    {
        Store s;
        if (!fill(s)) return 2;
        store = &s;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        store = nullptr;
    }
    return result;
}
