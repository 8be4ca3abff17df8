// The history page, its rows, audio pills and options over a real SQLite
// history store and real recordings, offscreen.

#include "audio/wav_file.h"
#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "core/async.h"
#include "core/l10n.h"
#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/history_waveform.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/user_defaults.h"
#include "support/fake_environment.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "ui/settings/history_audio_pill.h"
#include "ui/settings/history_options_view.h"
#include "ui/settings/history_row_view.h"
#include "ui/settings/history_view.h"
#include "ui/settings/save_panel.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"
#include "ui/kit/symbols.h"
#include "ui/settings/untranscribed_row_view.h"
#include "history/untranscribed_recordings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

using dictationtest::FakeDesktop;
using dictationtest::FakeInjector;

namespace {

// Looks the key up in whatever language is set at the moment of the call, so an expected text
// built with it belongs to the language in force then. A test that switches the language has to
// call it again afterwards.
QString tr(const QString& key) { return L10n::string(key); }

// Writes `seconds` of a 440 Hz sine at 16000 samples a second, so 5.2 s gives 83200 samples. The
// amplitude climbs in a straight line from 0 towards 9000, which makes a waveform drawn from the
// file rise from left to right. 9000 stays far below the 32767 a 16-bit sample can hold, so the
// cast cannot overflow.
void writeTone(const QString& path, double seconds) {
    WavFileWriter writer(path, 16000);
    std::vector<std::int16_t> samples(std::size_t(std::llround(seconds * 16000)));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(9000 * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0) * (double(i) / samples.size()));
    // A length that rounds to zero samples leaves the vector empty, and data() of an empty vector
    // may be null, so nothing is appended then.
    if (!samples.empty()) writer.append(samples.data(), samples.size());
    // Callers import or reopen the file as soon as this returns, so the writer finishes it here.
    writer.close();
}

// Values (i + 1) / n: ramp(4) is 0.25, 0.5, 0.75, 1. None of them is zero and the last is exactly
// 1, so the last bar is expected at full height. The length matters more than the values in the
// waveform tests, where 120 is the current number of buckets and 60 an outdated one.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = float(i + 1) / float(n);
    return values;
}

// A real history store, its controller (whose context the page uses), and a
// private history audio folder.
class HistoryPageTest : public ::testing::Test {
protected:
    // The language is global state and some tests leave it in French, so every test starts by
    // setting English. A failed ASSERT here makes GoogleTest skip the test body, so the bodies may
    // use `container`, `model` and `audio` without checking them.
    void SetUp() override {
        L10n::setLanguage(QStringLiteral("en"));
        ASSERT_TRUE(folder.isValid());
        QString error;
        container = ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")),
                                         &error);
        ASSERT_TRUE(container) << error.toStdString();
        AppViewModel::Environment env = quietEnvironment();
        // The environment shares these two fakes with the fixture, so a test can set the frontmost
        // application on `desktop` and read what was pasted from `injector` while the controller
        // uses the same objects.
        env.injector = injector;
        env.desktop = desktop;
        // The controller gets a plain pointer to the container and does not own it. The member
        // order below keeps the container alive until the controller is gone.
        model = std::make_unique<AppViewModel>(container.get(), env);
        audio = std::make_unique<HistoryAudioStore>(folder.filePath(QStringLiteral("audio")));
    }
    // Runs also when a test body left early through a failed ASSERT, so a clip that is still
    // playing is stopped before the members are destroyed.
    void TearDown() override { player.stop(); }

    // Asks the current controller on every call. A test that replaces `model` therefore gets the
    // context of the new controller, and a reference kept from before the replacement must not be
    // used.
    HistoryContext& context() { return *model->historyContext(); }

    // Inserts one entry and saves it at once. `secondsAgo` alone decides where the entry stands in
    // a newest-first list, whatever the order of the calls. The failure check is an EXPECT because
    // an ASSERT can only be used in a function that returns void.
    TranscriptionRecordPtr add(const QString& text, qint64 secondsAgo, std::optional<QString> original = std::nullopt,
                               double duration = 0.0, std::optional<QString> audioName = std::nullopt,
                               std::optional<std::vector<float>> waveform = std::nullopt) {
        auto record = std::make_shared<TranscriptionRecord>(text, original, QStringLiteral("auto"), duration, audioName);
        record->setTimestamp(QDateTime::currentDateTime().addSecs(-secondsAgo));
        // Without a waveform the field stays unset, which is a different case from a waveform of
        // the wrong length. The waveform refresh test needs both.
        if (waveform) record->setAudioWaveform(encodeWaveformBuckets(*waveform));
        context().insert(record);
        EXPECT_TRUE(context().save());
        return record;
    }
    // A recording kept in the audio folder; its name.
    QString keep(double seconds) {
        // Every call uses the same source path. It is safe to repeat because the source is removed
        // after each import, and QFile::remove merely returns false if the import has already
        // moved the file away. A failed import comes back as an empty name.
        const QString source = folder.filePath(QStringLiteral("source.wav"));
        writeTone(source, seconds);
        const std::optional<QString> name = audio->importRecording(source);
        QFile::remove(source);
        return name.value_or(QString());
    }
    // Counts what has reached the database file, not what the fixture's context holds in memory,
    // by opening the file through a container of its own. Deletions still waiting to be saved are
    // therefore counted as present, and callers expecting a change wait for the number. A failed
    // query gives -1, which matches no expected count.
    int storedRows() const {
        QString error;
        auto other = ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")),
                                          &error);
        QSqlQuery query(other->database());
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM \"TranscriptionRecord\"")) || !query.next()) return -1;
        return query.value(0).toInt();
    }
    // The page as it comes up, once its records are in.
    std::unique_ptr<HistoryView> page() {
        // The caller owns the page, while the page refers to the fixture's controller, context,
        // audio store and player. Held as a local in the test body, it is destroyed before any of
        // them. It is really shown because isVisible() is false for every child of a window that
        // is not.
        auto view = std::make_unique<HistoryView>(model.get(), &context(), *audio, player);
        view->resize(600, 500);
        view->show();
        EXPECT_TRUE(settle(*view));
        return view;
    }
    // Runs the event loop until the page has neither a read nor a search outstanding. Typing with
    // a search delay makes the page unsettled right away, so calling this straight after a
    // keystroke does wait for the result.
    static bool settle(HistoryView& view) { return waitUntil([&] { return view.isSettled(); }); }
    // Types `text` into the search field and presses Return; the list shows
    // its results.
    static void search(HistoryView& view, const QString& text) {
        // Setting the text starts the delayed search, and Return runs it without waiting for the
        // delay. The check on shownSearchText() uses the text exactly as typed: a single blank is
        // reported as a blank, although it filters nothing out.
        view.searchField()->setText(text);
        QTest::keyClick(view.searchField(), Qt::Key_Return);
        EXPECT_TRUE(settle(view)) << qPrintable(text);
        EXPECT_EQ(view.shownSearchText(), text);
    }
    static QStringList texts(const std::vector<TranscriptionRecordPtr>& records) {
        QStringList list;
        for (const auto& r : records) list << r->text();
        return list;
    }

    // Members are destroyed in reverse order: first the player, then the audio store and the
    // controller, later the container and last the temporary folder. The database is thus closed
    // before its directory is deleted, so new members that use the container belong below it.
    QTemporaryDir folder;
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::unique_ptr<AppViewModel> model;
    std::unique_ptr<HistoryAudioStore> audio;
    HistoryAudioPlayer player;
};

// A save panel that answers in place of the user.
class ScriptedSavePanel : public SavePanel {
public:
    // Empty stands for a cancelled panel, which is how each new instance starts. A test sets a
    // path here before the click that should choose a file.
    std::optional<QString> answer;
    // One request per opened panel, in order, so a test can check both how often the panel was
    // opened and what it was asked for.
    std::vector<Request> requests;
    // Returns at once without an event loop, so the effects of a click on the choose button can be
    // checked on the next line.
    std::optional<QString> runModal(const Request& request, QWidget*) override {
        requests.push_back(request);
        return answer;
    }
};

}  // namespace

// ---- Formatting --------------------------------------------------------------

TEST(HistoryRowFormatting, RelativeTimeFollowsTheThresholds) {
    L10n::setLanguage(QStringLiteral("en"));
    // Taken once and handed to relativeTimeText() together with each timestamp, so the time the
    // test itself needs cannot push a case over its threshold.
    const QDateTime now = QDateTime::currentDateTime();
    struct Case {
        qint64 secondsAgo;
        QString expected;
    };
    // From seven days on the text is a date. It is derived with the same addSecs() as the case
    // itself, so both land on the same calendar day even across a clock change.
    const QString date = QLocale(QStringLiteral("en")).toString(now.addSecs(-604800).date(), QStringLiteral("d MMM yyyy"));
    // Each unit is tested on the last second before it and on its first second, and the count is
    // cut off, not rounded: 3599 s is 59 minutes, 86399 s is 23 hours, 604799 s is 6 days. The
    // negative case is a timestamp 500 s in the future, as after a clock change, and reads like
    // the present.
    const std::vector<Case> cases = {
        {59, tr("time.just_now")},
        {60, L10n::string(QStringLiteral("time.minutes_ago %lld"), {qint64(1)})},
        {3599, L10n::string(QStringLiteral("time.minutes_ago %lld"), {qint64(59)})},
        {3600, L10n::string(QStringLiteral("time.hours_ago %lld"), {qint64(1)})},
        {86399, L10n::string(QStringLiteral("time.hours_ago %lld"), {qint64(23)})},
        {86400, L10n::string(QStringLiteral("time.days_ago %lld"), {qint64(1)})},
        {604799, L10n::string(QStringLiteral("time.days_ago %lld"), {qint64(6)})},
        {604800, date},
        {-500, tr("time.just_now")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryRowView::relativeTimeText(now.addSecs(-c.secondsAgo), now), c.expected) << c.secondsAgo;
    // The cases above build their expected text with the same lookup that the row uses, so they
    // would pass with any wording. This line pins the real English text once.
    EXPECT_EQ(L10n::string(QStringLiteral("time.minutes_ago %lld"), {qint64(5)}), QStringLiteral("5 min ago"));
}

TEST(HistoryRowFormatting, DurationTruncatesAndTheClockRounds) {
    // Below a minute the seconds are rounded, and the choice of format is made on the unrounded
    // value: 59.6 is under 60, so it gives "60s" and not "1:00". From 60 on the fraction is
    // dropped, so 125.9 gives 2:05. There is no hours part: 3725 s is 62 minutes and 5 seconds.
    const std::vector<std::pair<double, QString>> durations = {
        {42.4, QStringLiteral("42s")}, {59.6, QStringLiteral("60s")},  {60.0, QStringLiteral("1:00")},
        {125.9, QStringLiteral("2:05")}, {3725.0, QStringLiteral("62:05")},
    };
    for (const auto& [seconds, text] : durations) EXPECT_EQ(HistoryRowView::durationText(seconds), text) << seconds;
    // The pill's clock rounds to whole seconds first and splits into minutes afterwards, so 59.5
    // becomes 60 and reads 1:00, never 0:60. 61.49 goes down to 61 and 41.6 up to 42. Negative
    // values are shown as zero.
    const std::vector<std::pair<double, QString>> clocks = {
        {0.4, QStringLiteral("0:00")},  {-3.0, QStringLiteral("0:00")},  {59.5, QStringLiteral("1:00")},
        {61.49, QStringLiteral("1:01")}, {3600.0, QStringLiteral("60:00")}, {41.6, QStringLiteral("0:42")},
    };
    for (const auto& [seconds, text] : clocks) EXPECT_EQ(HistoryAudioPill::clockText(seconds), text) << seconds;
}

// Each range is a start and a length counted in QString units of the stored text, not of the
// normalised form used for comparing. A painter can apply them to the original string directly.
TEST(HistoryRowFormatting, HighlightMarksEveryOccurrenceOfTheTrimmedTermWithoutOverlap) {
    using Ranges = QList<QPair<qsizetype, qsizetype>>;
    struct Case {
        QString text;
        QString term;
        Ranges expected;
    };
    // After a match the search goes on behind it, so "aa" in "aaaa" is found at 0 and 2 but not at
    // 1. In the last case the text holds a, accent, e, accent, space, x, space, e, accent: the two
    // accented e start at units 2 and 7 and take two units each, while in composed form they would
    // sit at 1 and 5. The expected ranges therefore prove the mapping back to stored positions.
    const std::vector<Case> cases = {
        {QStringLiteral("hello HELLO Hello"), QStringLiteral("  hello  "), Ranges{{0, 5}, {6, 5}, {12, 5}}},
        {QStringLiteral("hello"), QStringLiteral("   "), Ranges{}},
        {QStringLiteral("aaaa"), QStringLiteral("aa"), Ranges{{0, 2}, {2, 2}}},
        {QString(), QStringLiteral("a"), Ranges{}},
        {QStringLiteral("Café cafe"), QStringLiteral("CAFÉ"), Ranges{{0, 4}}},
        // The term and the text compared in one form; the marks cover the
        // stored characters, the combining accent included.
        {QStringLiteral("Cafe\u0301 cafe\u0301"), QStringLiteral("CAFÉ"), Ranges{{0, 5}, {6, 5}}},
        {QStringLiteral("un café"), QStringLiteral("cafe\u0301"), Ranges{{3, 4}}},
        {QStringLiteral("a\u0301e\u0301 x e\u0301"), QStringLiteral("é"), Ranges{{2, 2}, {7, 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(HistoryRowView::highlightRanges(c.text, c.term), c.expected) << qPrintable(c.text);
    // The marked text keeps the rest as it is, escaped.
    const QString html = HistoryRowView::highlightedText(QStringLiteral("a <b> hello"), QStringLiteral("hello"), Qt::blue);
    // The result is rich text, so an angle bracket in a dictation has to be escaped, or it would
    // be read as a tag and vanish from the row.
    EXPECT_TRUE(html.contains(QStringLiteral("a &lt;b&gt; ")));
    EXPECT_TRUE(html.contains(QStringLiteral("font-weight: bold;\">hello</span>")));
}

TEST(HistoryWaveformGeometry, BarsFillTheWidthAndNeverGetThinnerThanOnePoint) {
    // The two 1.5 arguments act as the gap between bars and the least bar height. 120 bars have
    // 119 gaps, 178.5 points together, which leaves 121.5 points of the 300 for the bars, 1.0125
    // each.
    const std::vector<QRectF> wide = HistoryWaveformView::barRects(ramp(120), QSizeF(300, 24), 1.5, 1.5);
    ASSERT_EQ(wide.size(), 120u);
    EXPECT_NEAR(wide[0].width(), (300 - 119 * 1.5) / 120, 1e-9);
    EXPECT_NEAR(wide[0].width(), 1.0125, 1e-9);
    EXPECT_NEAR(wide.back().right(), 300.0, 1e-9) << "n bars and n - 1 gaps fill the width";
    // ramp() ends in 1, and a value of 1 takes the full height of the view.
    EXPECT_NEAR(wide.back().height(), 24.0, 1e-6);

    // In 100 points the gaps alone need 178.5, so the computed width would be negative. It is held
    // at one point, and the row of bars then runs to 120 + 178.5 = 298.5 points, past the right
    // edge.
    const std::vector<QRectF> narrow = HistoryWaveformView::barRects(ramp(120), QSizeF(100, 24), 1.5, 1.5);
    EXPECT_EQ(narrow[0].width(), 1.0);
    EXPECT_GT(narrow.back().right(), 100.0) << "wider than the view";

    // A silent bucket is drawn at the least height, 1.5, and centred: (24 - 1.5) / 2 = 11.25 from
    // the top. The second value, 0.5, gives half of 24.
    const std::vector<QRectF> silent = HistoryWaveformView::barRects({0.0f, 0.5f}, QSizeF(10, 24), 1.5, 1.5);
    EXPECT_EQ(silent[0].height(), 1.5);
    EXPECT_EQ(silent[0].y(), (24 - 1.5) / 2) << "centred";
    EXPECT_EQ(silent[1].height(), 12.0);
    EXPECT_TRUE(HistoryWaveformView::barRects({}, QSizeF(10, 24), 1.5, 1.5).empty());

    // The fraction is x / width held between 0 and 1: 50 of 200 is 0.25, 260 becomes 1 and -4
    // becomes 0, as can happen at the edges of the view.
    const std::vector<std::pair<qreal, std::optional<double>>> taps = {
        {0.0, 0.0}, {50.0, 0.25}, {200.0, 1.0}, {260.0, 1.0}, {-4.0, 0.0}};
    for (const auto& [x, fraction] : taps) EXPECT_EQ(HistoryWaveformView::tapFraction(x, 200.0), fraction) << x;
    // With no width there is nothing to divide by, so the answer is "no position" and not a
    // number.
    EXPECT_EQ(HistoryWaveformView::tapFraction(3.0, 0.0), std::nullopt);
}

TEST(HistoryWaveformView, TheOverlayIsClampedAndClicksReportTheirPosition) {
    // Collects the fractions reported by the view. It is declared before the view because the
    // callback refers to it for as long as the view lives.
    std::vector<double> taps;
    HistoryWaveformView view({}, std::nullopt, [&](double f) { taps.push_back(f); }, 1.5, 1.5);
    view.resize(200, 24);
    view.show();
    EXPECT_EQ(view.overlayWidth(), 0.0) << "no progress, no overlay";
    for (const auto& [progress, width] : std::vector<std::pair<double, qreal>>{{1.7, 200.0}, {-0.5, 0.0}}) {
        // Starting again from no progress makes each case independent of the one before it.
        view.setProgress(std::nullopt);
        view.setProgress(progress);
        EXPECT_EQ(view.overlayWidth(), width) << progress;
    }
    // No values: clicks still report where they were.
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(50, 12));
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(0, 12));
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_NEAR(taps[0], 0.25, 1e-9);
    EXPECT_EQ(taps[1], 0.0);
}

// ---- The page ----------------------------------------------------------------

TEST_F(HistoryPageTest, AnEmptyStoreShowsTheEmptyStateWithoutDeleteAllOrFooter) {
    // page() waits until the store has been read, so the empty state seen here is the outcome of
    // the read and not a placeholder for a page still loading.
    auto view = page();
    EXPECT_TRUE(view->showsEmptyState());
    EXPECT_EQ(view->emptyTitleKey(), QStringLiteral("history.empty"));
    EXPECT_EQ(view->emptySymbol(), QStringLiteral("clock"));
    EXPECT_EQ(view->emptyDescription(), tr("history.empty.description"));
    EXPECT_FALSE(view->deleteAllButton()->isVisible());
    EXPECT_FALSE(view->footer()->isVisible());
    EXPECT_FALSE(view->clearSearchButton()->isVisible());
    EXPECT_GE(view->minimumWidth(), 400);
    EXPECT_GE(view->minimumHeight(), 300);
}

TEST_F(HistoryPageTest, EntriesAreNewestFirstAndFollowTheStore) {
    // The entries are added in an order that is neither newest nor oldest first, so the expected
    // list can only come from sorting by timestamp.
    add(QStringLiteral("older"), 7200);
    add(QStringLiteral("newest"), 10);
    add(QStringLiteral("middle"), 600);
    auto view = page();
    EXPECT_EQ(texts(view->records()), (QStringList{"newest", "middle", "older"}));
    EXPECT_EQ(view->countLabel()->text(), L10n::string(QStringLiteral("history.count %lld"), {qint64(3)}));
    EXPECT_TRUE(view->deleteAllButton()->isVisible());

    // A dictation saved by the controller while the page is open comes in at the top.
    model->saveToHistory(QStringLiteral("just dictated"), QStringLiteral("just dictated"), 2.0);
    // The page picks up the save through the event loop, so the new size is waited for, together
    // with the page being settled, before the rows and the count are read.
    ASSERT_TRUE(waitUntil([&] { return view->records().size() == 4 && view->isSettled(); }));
    EXPECT_EQ(view->records().front()->text(), QStringLiteral("just dictated"));
    ASSERT_FALSE(view->builtRows().empty());
    // The record list and the row widgets are separate things; this checks that the row on top was
    // built as well.
    EXPECT_EQ(view->builtRows().front()->record()->text(), QStringLiteral("just dictated"));
    EXPECT_EQ(view->countLabel()->text(), L10n::string(QStringLiteral("history.count %lld"), {qint64(4)}));
}

TEST_F(HistoryPageTest, SearchIgnoresCaseButNotAccentsAndSearchesTheTextOnly) {
    add(QStringLiteral("the quick brown fox"), 30);
    add(QStringLiteral("un café au lait"), 20);
    // "zebra" occurs only in the raw transcript, the third argument. The search for it below must
    // come back empty, since only the final text is searched.
    add(QStringLiteral("Final text"), 10, QStringLiteral("raw words about a zebra"));
    // Stored with "e" and a combining acute accent (NFD), as some engines
    // and pastes give it.
    const QString decomposed = QStringLiteral("Cre\u0300me bru\u0302le\u0301e");
    add(decomposed, 5);
    auto view = page();
    struct Case {
        QString search;
        QStringList expected;
    };
    // Newest first, by the ages given above: 5, 10, 20 and 30 seconds.
    const QStringList all = {decomposed, "Final text", "un café au lait", "the quick brown fox"};
    // Upper and lower case are treated alike, accents are not: "cafe" does not find "café", and
    // "creme" does not find "crème". A lone blank counts as no search and leaves the whole list.
    const std::vector<Case> cases = {
        {QStringLiteral("QUICK"), {"the quick brown fox"}},
        {QStringLiteral("café"), {"un café au lait"}},
        {QStringLiteral("cafe"), {}},
        {QStringLiteral("zebra"), {}},
        {QStringLiteral(" "), all},
        {QString(), all},
        // One form typed, the other stored: the same letters.
        {QStringLiteral("crème"), {decomposed}},
        {QStringLiteral("BRÛLÉE"), {decomposed}},
        {QStringLiteral("cafe\u0301"), {"un café au lait"}},
        {QStringLiteral("creme"), {}},
    };
    for (const Case& c : cases) {
        search(*view, c.search);
        EXPECT_EQ(texts(view->filteredRecords()), c.expected) << qPrintable(c.search);
        EXPECT_EQ(view->showsEmptyState(), c.expected.isEmpty()) << qPrintable(c.search);
        // The button follows the text in the field, not the effect of the search. With a single
        // blank it is visible although all the entries are listed.
        EXPECT_EQ(view->clearSearchButton()->isVisible(), !c.search.isEmpty()) << qPrintable(c.search);
    }
}

TEST_F(HistoryPageTest, NoMatchShowsNoResultsAndTheFooterCountsNoneOfAll) {
    add(QStringLiteral("alpha"), 20);
    add(QStringLiteral("beta"), 10);
    auto view = page();
    search(*view, QStringLiteral("gamma"));
    EXPECT_TRUE(view->showsEmptyState());
    EXPECT_EQ(view->emptyTitleKey(), QStringLiteral("history.no_results"));
    EXPECT_EQ(view->emptySymbol(), QStringLiteral("magnifyingglass"));
    EXPECT_TRUE(view->emptyDescription().isEmpty());
    EXPECT_TRUE(view->footer()->isVisible());
    // Entries are stored even though none is listed, so the footer stays and gives both numbers.
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("Entries: 0 of 2"));
    EXPECT_TRUE(view->deleteAllButton()->isVisible());

    // The clear button brings the whole list back.
    view->clearSearchButton()->click();
    // Nothing is waited for after the click: an emptied search is applied directly, without the
    // delay or a worker.
    EXPECT_TRUE(view->searchText().isEmpty());
    EXPECT_TRUE(view->searchField()->text().isEmpty());
    EXPECT_FALSE(view->showsEmptyState());
    EXPECT_EQ(view->filteredRecords().size(), 2u);
}

TEST_F(HistoryPageTest, TheFooterCountsTheRowsASearchShowsOutOfAllStored) {
    // Entries 0 to 2 are "budget 0" to "budget 2", and 3 to 14 are "note 3" to "note 14".
    for (int i = 0; i < 15; ++i) add(i < 3 ? QStringLiteral("budget %1").arg(i) : QStringLiteral("note %1").arg(i), 100 - i);
    struct Case {
        QString search;
        const char* en;
        const char* fr;
    };
    // "note 1" matches "note 10" to "note 14", five entries, as there is no plain "note 1": number
    // 1 is a budget entry. When every entry is listed the footer gives one number, otherwise the
    // shown and the stored count. The empty search comes twice to check that the short form
    // returns after a search.
    const std::vector<Case> cases = {
        {QString(), "Entries: 15", "Entrées : 15"},
        {QStringLiteral("budget"), "Entries: 3 of 15", "Entrées : 3 sur 15"},
        {QStringLiteral("note 1"), "Entries: 5 of 15", "Entrées : 5 sur 15"},
        {QStringLiteral("nothing"), "Entries: 0 of 15", "Entrées : 0 sur 15"},
        {QString(), "Entries: 15", "Entrées : 15"},
    };
    // Declared outside the loop because the French page, the last one built, is used again for the
    // deletion below.
    std::unique_ptr<HistoryView> view;
    for (const char* language : {"en", "fr"}) {
        // Set before the page is built, so the page comes up in this language.
        L10n::setLanguage(QString::fromLatin1(language));
        view = page();
        for (const Case& c : cases) {
            search(*view, c.search);
            // The expected texts are plain char literals with accented letters, so they are
            // decoded as UTF-8 for the comparison.
            EXPECT_EQ(view->countLabel()->text(),
                      QString::fromUtf8(QByteArrayView(language) == "en" ? c.en : c.fr))
                << language << " " << qPrintable(c.search);
        }
    }
    // A deletion during a search counts again.
    search(*view, QStringLiteral("budget"));
    // One of the three budget entries goes, so the numbers fall from 3 of 15 to 2 of 14 while the
    // search stays in force.
    view->deleteRecord(view->filteredRecords().front());
    ASSERT_TRUE(waitUntil([&] { return view->records().size() == 14 && view->isSettled(); }));
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("Entrées : 2 sur 14"));
}

TEST_F(HistoryPageTest, TheSearchFieldKeepsItsSizeWhileTheClearButtonComesAndGoes) {
    add(QStringLiteral("alpha"), 10);
    auto view = page();
    // The box around the field holds the clear button too. Comparing both geometries catches a
    // button that takes its room from the field as well as one that makes the whole box grow.
    QWidget* box = view->searchField()->parentWidget();
    // Lets the pending layout run first, so the reference geometry is the final one.
    QCoreApplication::processEvents();
    const QRect box0 = box->geometry();
    const QRect field0 = view->searchField()->geometry();
    // The button appears, stays, goes and appears again over these four texts, so both directions
    // of the change are covered.
    for (const QString& text : {QStringLiteral("a"), QStringLiteral("alpha beta gamma"), QString(), QStringLiteral(" ")}) {
        search(*view, text);
        QCoreApplication::processEvents();
        EXPECT_EQ(view->clearSearchButton()->isVisible(), !text.isEmpty()) << qPrintable(text);
        EXPECT_EQ(box->geometry(), box0) << qPrintable(text);
        EXPECT_EQ(view->searchField()->geometry(), field0) << qPrintable(text);
    }
}

TEST_F(HistoryPageTest, RowsAreBuiltAsTheyScrollIntoViewAndTheListComesBackAtTheNewest) {
    for (int i = 0; i < 150; ++i) add(QStringLiteral("entry %1 with some words").arg(i), 150 - i);
    auto view = page();
    // Gives the page time to build the rows it prepares ahead of the view, so `first` is the
    // number it comes to rest at.
    spinEventLoop(50);
    const std::size_t first = view->builtRows().size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 60u) << "only what can be seen is built";
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    // Jumping to the end brings rows into view that do not exist yet; they are built from the
    // event loop, hence the wait.
    bar->setValue(bar->maximum());
    ASSERT_TRUE(waitUntil([&] { return view->builtRows().size() > first; }));

    // A search with matches keeps the position; one without matches replaces
    // the list, which comes back at the newest entry.
    bar->setValue(bar->maximum() / 2);
    // Read back from the bar instead of being computed again, because the bar's maximum may change
    // as more rows are built.
    const int kept = bar->value();
    search(*view, QStringLiteral("entry"));
    spinEventLoop(20);
    EXPECT_EQ(bar->value(), kept);
    search(*view, QStringLiteral("nothing like this"));
    search(*view, QString());
    // The scroll position is reset from the event loop after the list is back, so it is waited
    // for. Entry 149 was added with the smallest age and is the newest.
    EXPECT_TRUE(waitUntil([&] { return bar->value() == 0; })) << bar->value();
    EXPECT_EQ(view->builtRows().front()->record()->text(), QStringLiteral("entry 149 with some words"));
}

TEST_F(HistoryPageTest, ASearchLaysOutOnlyTheRowsDownToTheBottomOfTheView) {
    for (int i = 0; i < 150; ++i) add(QStringLiteral("entry %1 with some words").arg(i), 150 - i);
    auto view = page();
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    // Scrolled far down and back: many rows were built on the way.
    for (int step = 0; step < 6; ++step) {
        bar->setValue(bar->maximum());
        spinEventLoop(10);
    }
    // Back at the top, so the rows that a fresh layout needs are just the first ones, while the
    // rows built on the way down still exist.
    bar->setValue(0);
    const std::size_t scrolled = view->builtRows().size();
    ASSERT_GT(scrolled, 20u);
    // A search that matches them all again lays out what can be seen from
    // the top, not every row built before.
    search(*view, QStringLiteral("with"));
    spinEventLoop(20);
    // The scroll value plus the viewport's height is the lower edge of the visible part in the
    // coordinates of the scrolled widget. The rows below are mapped to the same widget, so the two
    // can be compared directly.
    const int bottom = bar->value() + view->scrollArea()->viewport()->height();
    // Counts the rows that start at or beyond the lower edge, which are the ones built ahead. A
    // row that is only partly visible is not counted.
    std::size_t below = 0;
    for (HistoryRowView* row : view->builtRows())
        if (row->mapTo(view->scrollArea()->widget(), QPoint(0, 0)).y() >= bottom) ++below;
    EXPECT_LT(view->builtRows().size(), scrolled);
    // The batch built ahead of the view, and on a busy machine one more when
    // the scroll range had not yet followed the first.
    EXPECT_LE(below, 16u) << "at most two batches built ahead of the view";
}

TEST_F(HistoryPageTest, TheSearchWaitsForAPauseInTheTypingAndRunsOnceForABurst) {
    add(QStringLiteral("alpha"), 30);
    add(QStringLiteral("alphabet soup"), 20);
    add(QStringLiteral("beta"), 10);
    auto view = page();
    // A delay that cannot pass during the test: only Return searches.
    view->setSearchDelay(std::chrono::hours(1));
    // Opening the page may already have started searches, so the test compares with the count at
    // this point and not with zero.
    const int before = view->searchesStarted();
    QTest::keyClicks(view->searchField(), QStringLiteral("alpha"));
    spinEventLoop(20);
    EXPECT_EQ(view->searchesStarted(), before) << "no search while typing";
    EXPECT_EQ(view->shownSearchText(), QString());
    EXPECT_EQ(view->filteredRecords().size(), 3u);
    EXPECT_TRUE(view->clearSearchButton()->isVisible()) << "the field itself follows every key";
    QTest::keyClick(view->searchField(), Qt::Key_Return);
    // Read before the event loop runs again: Return starts the search within the key press itself,
    // and only the result arrives later.
    EXPECT_EQ(view->searchesStarted(), before + 1);
    ASSERT_TRUE(settle(*view));
    EXPECT_EQ(texts(view->filteredRecords()), (QStringList{"alphabet soup", "alpha"}));

    // A short delay: a burst of keys makes one search, after the last key.
    view->setSearchDelay(std::chrono::milliseconds(30));
    // The field still holds "alpha" from before, so typing "bet" makes it "alphabet" and the three
    // keys pass through two intermediate texts that must not be searched.
    const int burst = view->searchesStarted();
    QTest::keyClicks(view->searchField(), QStringLiteral("bet"));
    // A search that is waiting for its delay already makes the page unsettled, even though nothing
    // is running yet.
    EXPECT_FALSE(view->isSettled());
    // The spy is set up before the event loop gets a turn. The delay can only end in that loop, so
    // the signal cannot come too early to be seen.
    QSignalSpy settled(view.get(), &HistoryView::settled);
    ASSERT_TRUE(settled.wait(5000));
    EXPECT_EQ(view->searchesStarted(), burst + 1);
    EXPECT_EQ(view->shownSearchText(), QStringLiteral("alphabet"));
    EXPECT_EQ(texts(view->filteredRecords()), (QStringList{"alphabet soup"}));

    // Emptying the field shows everything at once.
    view->setSearchDelay(std::chrono::hours(1));
    // With the delay at an hour, a page that is settled on the next line proves that emptying the
    // field goes round the delay altogether.
    view->searchField()->clear();
    EXPECT_TRUE(view->isSettled());
    EXPECT_EQ(view->filteredRecords().size(), 3u);
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("Entries: 3"));
}

TEST_F(HistoryPageTest, AnOvertakenSearchNeverReplacesTheNewerOne) {
    // Even and odd numbers alternate, 200 of each, so the results of the two searches have no
    // entry in common and a mix-up shows in the count.
    for (int i = 0; i < 400; ++i) add(i % 2 ? QStringLiteral("odd %1").arg(i) : QStringLiteral("even %1").arg(i), 400 - i);
    auto view = page();
    struct Case {
        QString first;
        QString second;
        std::size_t shown;
    };
    // The second search is started before the first one's result is in.
    const std::vector<Case> cases = {
        {QStringLiteral("odd"), QString(), 400},
        {QStringLiteral("odd"), QStringLiteral("even"), 200},
        {QStringLiteral("even 3"), QStringLiteral("odd 3"), 56},
    };
    for (const Case& c : cases) {
        // The two calls follow each other without a turn of the event loop, so the first result
        // cannot have been delivered when the second search begins.
        view->setSearchText(c.first);
        view->setSearchText(c.second);
        ASSERT_TRUE(settle(*view));
        // Every search that was started has handed back its result.
        ASSERT_TRUE(waitUntil([] { return async::WorkerPool::shared().activeThreadCount() == 0; }));
        // An idle pool does not mean that the results were delivered, as they still have to pass
        // through the event loop. The return value is ignored because the check on the next line
        // reports the failure with more detail.
        waitUntil([&] { return view->shownSearchText() == c.second; }, 2000);
        EXPECT_EQ(view->shownSearchText(), c.second) << qPrintable(c.first);
        EXPECT_EQ(view->filteredRecords().size(), c.shown) << qPrintable(c.first);
        // The expected numbers are checked a second time against filterRecords() run directly, so
        // the search in the background and the plain filter cannot drift apart.
        EXPECT_EQ(view->filteredRecords().size(), HistoryView::filterRecords(view->records(), c.second).size());
    }
}

TEST_F(HistoryPageTest, TheRecordsComeInAfterThePageIsUpAndAnOverlappingSaveIsNotLost) {
    for (int i = 0; i < 5; ++i) add(QStringLiteral("stored %1").arg(i), 100 - i);
    // Built by hand, because page() waits for the records and this test looks at the page before
    // they are in.
    auto view = std::make_unique<HistoryView>(model.get(), &context(), *audio, player);
    view->resize(600, 500);
    view->show();
    // Up at once, neither empty nor counting: the records are being read.
    EXPECT_FALSE(view->isSettled());
    EXPECT_FALSE(view->showsEmptyState());
    EXPECT_FALSE(view->footer()->isVisible());
    // A dictation saved while they are read is in the list all the same.
    add(QStringLiteral("saved meanwhile"), 1);
    ASSERT_TRUE(settle(*view));
    // The page may settle first with the five records of its first read, so the sixth is waited
    // for as well.
    ASSERT_TRUE(waitUntil([&] { return view->records().size() == 6 && view->isSettled(); }));
    EXPECT_EQ(view->records().front()->text(), QStringLiteral("saved meanwhile"));
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("Entries: 6"));
    // The same objects the context hands out to everyone else.
    const std::vector<TranscriptionRecordPtr> fetched = context().fetch().value_or(std::vector<TranscriptionRecordPtr>());
    // All pages and callers have to share one object per stored entry. The comparison is therefore
    // made on pointers: equal contents in a different object would fail.
    EXPECT_EQ(fetched.size(), 6u);
    for (const TranscriptionRecordPtr& record : fetched)
        EXPECT_TRUE(std::find(view->records().begin(), view->records().end(), record) != view->records().end());
}

// A closed page's records go once the loop has turned (a few at a time),
// the context forgets them, and a record somebody else holds stays the one
// the context hands out.
TEST_F(HistoryPageTest, AClosedPagesRecordsGoAfterItButOneHeldElsewhereStays) {
    for (int i = 0; i < 300; ++i) add(QStringLiteral("stored %1").arg(i), 1000 - i);
    // Nobody holds the records that add() returned, so the context drops its traces of them and
    // the page starts with objects that belong to nobody else in the test.
    context().forgetReleasedRecords();
    auto view = page();
    view->setRowSlice(std::chrono::microseconds(0));
    ASSERT_EQ(view->records().size(), 300u);
    // Weak pointers let the test see when each record is destroyed without keeping it alive.
    std::vector<std::weak_ptr<TranscriptionRecord>> watched(view->records().begin(), view->records().end());
    // The one strong reference that outlives the page. It accounts for the single record expected
    // to remain below.
    const TranscriptionRecordPtr heldElsewhere = view->records()[7];
    view.reset();
    // Exactly one must be left: more means that something still holds the page's records, none
    // would mean that the held one was lost. The records go over several turns of the loop, so the
    // count is waited for.
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(watched.begin(), watched.end(), [](const auto& w) { return !w.expired(); }) == 1;
    }));
    const std::vector<TranscriptionRecordPtr> fetched = context().fetch().value_or(std::vector<TranscriptionRecordPtr>());
    // Closing a page deletes nothing from the store, so all 300 entries are read again. For the
    // record that stayed alive the context has to return the existing object and not a second
    // copy.
    ASSERT_EQ(fetched.size(), 300u);
    EXPECT_TRUE(std::find(fetched.begin(), fetched.end(), heldElsewhere) != fetched.end());
}

TEST_F(HistoryPageTest, ARowShapesItsTextOnceAndOnlyBreaksItIntoLinesForEachWidth) {
    add(QStringLiteral("Please review the budget before the meeting and send the report to Élodie tomorrow."), 10);
    auto view = page();
    // The text is shaped when the row is first laid out, so the count of shapings only means
    // something from then on.
    ASSERT_TRUE(waitUntil([&] { return !view->builtRows().empty() && view->builtRows().front()->textLabel()->isLaidOut(); }));
    HistoryRowText* text = view->builtRows().front()->textLabel();
    EXPECT_EQ(text->shapings(), 1);
    // 2000 pixels and 120 pixels are asked for directly, without resizing the label. Both answers
    // have to come from the one shaping already done.
    const int wide = text->heightForWidth(2000);
    const int narrow = text->heightForWidth(120);
    EXPECT_GT(narrow, wide) << "a narrower width wraps into more lines";
    // The list asking again, and the page resized: no new shaping.
    for (int width : {640, 480, 900, 600}) {
        view->resize(width, 500);
        spinEventLoop(10);
    }
    EXPECT_EQ(text->heightForWidth(120), narrow);
    EXPECT_EQ(text->shapings(), 1);

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The two changes that do need new shaping: marks set the term in another weight, and a new
    // font changes every glyph. Each must cost exactly one shaping, and the cases build on each
    // other, so the larger font is applied with the search still in force.
    const std::vector<Case> cases = {
        {"a search marks the term", [&] { search(*view, QStringLiteral("the")); }},
        {"a larger font", [&] {
             QFont larger = text->font();
             larger.setPointSizeF(larger.pointSizeF() * 1.5);
             text->setFont(larger);
         }},
    };
    for (const Case& c : cases) {
        const int before = text->shapings();
        // Measured before the change. Bold marks or a larger font can only need the same number of
        // lines or more at 120 pixels, so the height afterwards may not be smaller.
        const int height = text->heightForWidth(120);
        c.change();
        spinEventLoop(10);
        EXPECT_EQ(text->shapings(), before + 1) << c.what;
        EXPECT_GE(text->heightForWidth(120), height) << c.what;
    }
    // Checked after the font change, which shows that shaping again with another font has kept the
    // marks of the search.
    EXPECT_EQ(text->marks(), HistoryRowView::highlightRanges(text->text(), QStringLiteral("the")));
}

TEST_F(HistoryPageTest, ARowsTextIsSelectableAndCopiesTheSelection) {
    add(QStringLiteral("Send the report to Élodie"), 10);
    auto view = page();
    ASSERT_TRUE(waitUntil([&] { return !view->builtRows().empty() && view->builtRows().front()->textLabel()->isLaidOut(); }));
    HistoryRowText* text = view->builtRows().front()->textLabel();
    EXPECT_EQ(text->text(), QStringLiteral("Send the report to Élodie"));
    // A double click selects the word; Ctrl+C copies what is selected.
    const int y = text->height() / 2;
    // x = 2 lies within the first letter, so the word picked is "Send".
    QTest::mouseDClick(text, Qt::LeftButton, Qt::NoModifier, QPoint(2, y));
    EXPECT_EQ(text->selectedText(), QStringLiteral("Send"));
    // The end is exclusive: "report" takes the positions 9 to 14 in "Send the report to Élodie".
    text->select(9, 15);
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("report"));
    // A drag from the start to past the end selects it all.
    QTest::mousePress(text, Qt::LeftButton, Qt::NoModifier, QPoint(0, y));
    // Built by hand so that it states the left button as held down, which is what makes a move a
    // drag. `button` is NoButton because a move does not change any button.
    QMouseEvent drag(QEvent::MouseMove, QPointF(text->width() - 1, y), text->mapToGlobal(QPointF(text->width() - 1, y)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(text, &drag);
    QTest::mouseRelease(text, Qt::LeftButton, Qt::NoModifier, QPoint(text->width() - 1, y));
    EXPECT_EQ(text->selectedText(), text->text());
}

TEST_F(HistoryPageTest, ARowKeepsItsStateWhileItsEntryStaysListed) {
    add(QStringLiteral("edited text"), 10, QStringLiteral("raw text"));
    add(QStringLiteral("other"), 20);
    auto view = page();
    HistoryRowView* row = view->builtRows().front();
    // The opened transcript is state that lives in the row widget alone, so it would be lost if
    // the search rebuilt the row.
    row->toggleOriginal();
    ASSERT_TRUE(row->isOriginalExpanded());
    search(*view, QStringLiteral("edited"));
    ASSERT_EQ(view->builtRows().size(), 1u);
    // The same widget and not an equal one. The entry matches the search, so the row is kept and
    // is only given the new term to mark.
    EXPECT_EQ(view->builtRows().front(), row);
    EXPECT_TRUE(row->isOriginalExpanded());
    EXPECT_EQ(row->searchTerm(), QStringLiteral("edited"));
}

TEST_F(HistoryPageTest, RowsMadeATurnAtATimeComeInListOrderBesideTheRowsThatStayed) {
    // Odd entries and even ones, newest first, each with a raw transcript.
    for (int i = 0; i < 12; ++i)
        add(QStringLiteral("entry %1 %2").arg(i).arg(i % 2 ? QStringLiteral("odd") : QStringLiteral("even")), i + 1,
            QStringLiteral("raw %1").arg(i));
    // Built by hand because the row slice has to be set before the first rows are made, and page()
    // shows the page before it returns it.
    auto view = std::make_unique<HistoryView>(model.get(), &context(), *audio, player);
    // One new row a turn: every row made after the first waits for the next.
    view->setRowSlice(std::chrono::microseconds(0));
    view->resize(600, 500);
    view->show();
    ASSERT_TRUE(settle(*view));
    // Checks that the built rows are the first ones of the filtered list, in the same order, and
    // that each lies below the one before on the screen. A wrong row is reported by its own
    // EXPECT; the returned false only says that there were no rows to compare, or more rows than
    // entries.
    const auto rowsInOrder = [&] {
        const std::vector<HistoryRowView*> rows = view->builtRows();
        if (rows.empty() || rows.size() > view->filteredRecords().size()) return false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]->record(), view->filteredRecords()[i]) << i;
            EXPECT_TRUE(rows[i]->isVisibleTo(view.get())) << i;
            if (i > 0)
                EXPECT_GT(rows[i]->mapTo(view.get(), QPoint()).y(), rows[i - 1]->mapTo(view.get(), QPoint()).y()) << i;
        }
        return true;
    };
    ASSERT_TRUE(rowsInOrder());

    // The odd ones, one of them opened; then all again: the odd rows stay,
    // the even ones between them are made a turn at a time.
    search(*view, QStringLiteral("odd"));
    spinEventLoop(20);
    ASSERT_TRUE(rowsInOrder());
    // Entry 0 is the newest, so the odd entries are listed as 1, 3, 5 and so on, and index 1 is
    // entry 3. In the full list the same entry stands at index 3, which is where the row is looked
    // for below.
    HistoryRowView* opened = view->builtRows().at(1);
    ASSERT_EQ(opened->record()->text(), QStringLiteral("entry 3 odd"));
    opened->toggleOriginal();
    search(*view, QString());
    ASSERT_GE(view->builtRows().size(), 8u) << "settled once the first rows are all there";
    spinEventLoop(20);
    ASSERT_TRUE(rowsInOrder());
    // The kept row has to end up between new neighbours. Appending new rows behind the kept ones
    // would leave it at the front.
    EXPECT_EQ(view->builtRows().at(3), opened);
    EXPECT_TRUE(opened->isOriginalExpanded());
}

TEST_F(HistoryPageTest, DeletingOneEntryRemovesItsAudioAndAMissingFileIsNoObstacle) {
    const QString kept = keep(1.0);
    auto withAudio = add(QStringLiteral("with audio"), 10, std::nullopt, 1.0, kept, ramp(120));
    // No file of this name was ever written to the audio folder. Its entry must be deleted all the
    // same.
    auto gone = add(QStringLiteral("audio already gone"), 20, std::nullopt, 1.0, QStringLiteral("GONE.wav"));
    add(QStringLiteral("stays"), 30);
    auto view = page();
    view->deleteRecord(withAudio);
    view->deleteRecord(gone);
    // Looked up without waiting, since the recording is deleted within deleteRecord(), while the
    // row in the store follows with the next save.
    EXPECT_FALSE(audio->audioURL(kept).has_value()) << "its recording goes with it";
    ASSERT_TRUE(waitUntil([&] { return view->records().size() == 1; }));
    EXPECT_EQ(view->records().front()->text(), QStringLiteral("stays"));
    ASSERT_TRUE(waitUntil([&] { return storedRows() == 1; })) << "saved by the context's automatic saving";
}

TEST_F(HistoryPageTest, DeleteAllAsksFirstAndThenDeletesEveryStoredEntryWhateverTheSearch) {
    const QString a = keep(0.5);
    const QString b = keep(0.5);
    add(QStringLiteral("first"), 10, std::nullopt, 0.5, a, ramp(120));
    add(QStringLiteral("second"), 20, std::nullopt, 0.5, b, ramp(120));
    add(QStringLiteral("third"), 30);
    auto view = page();
    // Narrows the list to one of the three entries, so the deletion below shows that it works on
    // the store and not on what is listed.
    search(*view, QStringLiteral("first"));
    ASSERT_EQ(view->filteredRecords().size(), 1u);

    // Cancel does nothing.
    view->deleteAllButton()->click();
    ASSERT_TRUE(view->showingDeleteAlert());
    QMessageBox* alert = view->deleteAllAlert();
    EXPECT_EQ(alert->windowTitle(), tr("history.delete_all.title"));
    EXPECT_EQ(alert->text(), tr("history.delete_all.title"));
    EXPECT_EQ(alert->informativeText(), tr("history.delete_all.message"));
    const QList<QAbstractButton*> buttons = alert->buttons();
    ASSERT_EQ(buttons.size(), 2);
    // Found by object name because the button texts depend on the language. They are checked
    // separately below.
    auto* cancel = alert->findChild<QPushButton*>(QStringLiteral("historyDeleteAllCancel"));
    auto* confirm = alert->findChild<QPushButton*>(QStringLiteral("historyDeleteAllConfirm"));
    ASSERT_TRUE(cancel && confirm);
    EXPECT_EQ(cancel->text(), tr("menu.cancel"));
    EXPECT_EQ(confirm->text(), tr("common.delete"));
    cancel->click();
    EXPECT_FALSE(view->showingDeleteAlert());
    // Gives a deletion started by mistake the time to reach the file before the rows are counted.
    spinEventLoop(20);
    EXPECT_EQ(storedRows(), 3);

    view->deleteAllButton()->click();
    // The alert is asked for again after the second click; the pointers from the first, cancelled
    // one are not used any more.
    view->deleteAllAlert()->findChild<QPushButton*>(QStringLiteral("historyDeleteAllConfirm"))->click();
    EXPECT_FALSE(view->showingDeleteAlert());
    ASSERT_TRUE(waitUntil([&] { return storedRows() == 0; }));
    EXPECT_FALSE(audio->audioURL(a).has_value());
    EXPECT_FALSE(audio->audioURL(b).has_value());
    ASSERT_TRUE(waitUntil([&] { return view->records().empty() && view->isSettled(); }));
    EXPECT_FALSE(view->deleteAllButton()->isVisible());
    EXPECT_FALSE(view->footer()->isVisible());
}

TEST_F(HistoryPageTest, TheOptionsButtonOpensTheOptionsBelowItInsideTheWindow) {
    auto view = page();
    const QRect screen = view->screen()->availableGeometry();
    // The page's window against the screen's right edge, as tall as the
    // options need below its header.
    view->setGeometry(screen.right() - 600, screen.top() + 20, 600, 520);
    // Lets the new window position take effect before the popover is placed relative to it.
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->showingOptions());
    view->optionsButton()->click();
    ASSERT_TRUE(view->showingOptions());
    ASSERT_NE(view->optionsView(), nullptr);
    EXPECT_EQ(view->optionsView()->size(), QSize(420, 440));
    // The lower left corner of the button in screen coordinates, the same system as the popover's
    // own geometry because the popover is a window of its own.
    const QPoint below = view->optionsButton()->mapToGlobal(QPoint(0, view->optionsButton()->height()));
    EXPECT_GE(view->optionsPopover()->y(), below.y());
    const QRect popover = view->optionsPopover()->geometry();
    EXPECT_GE(popover.left(), view->geometry().left());
    EXPECT_LE(popover.right(), view->geometry().right());
    EXPECT_TRUE(screen.contains(popover)) << popover.x() << "," << popover.y();
    view->setShowingOptions(false);
    EXPECT_FALSE(view->showingOptions());
}

// The pure calculation behind the popover, with fixed rectangles. It needs no window and covers
// screens and positions that the offscreen platform cannot offer.
TEST(HistoryOptionsPlacement, BelowTheButtonInsideTheWindowAndTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(420, 440);
    struct Case {
        const char* label;
        QRect button;
        QRect window;
        QPoint expected;
    };
    // The popover is centred under the button: the middle is at 600, less half of 420 is 390, and
    // two points below the button is 62. Near the right edge x is 500 + 600 - 420 = 680, near the
    // left edge the window's own 500. In a window only 280 wide the screen decides: 1280 - 420 =
    // 860. In the last case 622 + 440 would pass 800, so it goes above: 600 - 2 - 440 = 158.
    const std::vector<Case> cases = {
        {"room on both sides: centred under the button", {590, 40, 20, 20}, {100, 20, 1000, 700}, {390, 62}},
        {"near the window's right edge: moved in", {1040, 40, 20, 20}, {500, 20, 600, 700}, {680, 62}},
        {"near the window's left edge: moved in", {520, 40, 20, 20}, {500, 20, 600, 700}, {500, 62}},
        {"a window narrower than the popover: inside the screen", {1250, 40, 20, 20}, {1000, 20, 280, 700}, {860, 62}},
        {"no room below on the screen: above the button", {590, 600, 20, 20}, {100, 20, 1000, 780}, {390, 158}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryView::popoverPosition(c.button, size, c.window, screen), c.expected) << c.label;
}

// ---- Rows ----------------------------------------------------------------------

TEST_F(HistoryPageTest, RowActionsCopyPasteAgainAndDeleteThroughTheList) {
    auto edited = add(QStringLiteral("Final text."), 10, QStringLiteral("final text"));
    auto plain = add(QStringLiteral("plain"), 20);
    // A raw transcript equal to the text gives no toggle, as opening it would show nothing new,
    // and the plain "copy" label. The separate command for copying the original is still in the
    // menu.
    auto withSameOriginal = add(QStringLiteral("same"), 30, QStringLiteral("same"));
    int deletions = 0;
    struct Case {
        TranscriptionRecordPtr record;
        bool toggle;
        QString copyLabel;
        bool copyOriginal;
    };
    const std::vector<Case> cases = {
        {edited, true, tr("history.copy_processed"), true},
        {plain, false, tr("common.copy"), false},
        {withSameOriginal, false, tr("common.copy"), true},
    };
    for (const Case& c : cases) {
        // The row stands alone, outside a page. Its delete callback only counts here, which shows
        // that the row never touches the store by itself.
        HistoryRowView row(c.record, QString(), [&] { ++deletions; }, model.get(), *audio, player);
        row.show();
        EXPECT_EQ(row.originalToggle()->isVisible(), c.toggle) << qPrintable(c.record->text());
        // The menu belongs to the caller, so it is held in a unique_ptr and goes at the end of
        // each case.
        std::unique_ptr<QMenu> menu(row.buildContextMenu());
        QStringList labels;
        // Separators have no text, so they are written as "-" to keep their place in the
        // comparison.
        for (QAction* action : menu->actions()) labels << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QStringList expected{tr("history.inject"), c.copyLabel};
        if (c.copyOriginal) expected << tr("history.copy_original");
        expected << QStringLiteral("-") << tr("common.delete");
        EXPECT_EQ(labels, expected) << qPrintable(c.record->text());

        // Item 2 copies the text, never the raw transcript.
        menu->actions()[1]->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.record->text());
        if (c.copyOriginal) {
            menu->actions()[2]->trigger();
            EXPECT_EQ(QGuiApplication::clipboard()->text(), *c.record->originalText());
        }
        const int before = deletions;
        menu->actions().back()->trigger();
        EXPECT_EQ(deletions, before + 1) << "the row only asks the list";
        EXPECT_EQ(storedRows(), 3);
    }

    // Paste again: the controller pastes the text into the last other application.
    desktop->frontmost = FakeDesktop::app(QStringLiteral("org.example.editor"), 42);
    // A paste goes to the last application that was in front before this one, so the test has to
    // name one.
    model->setLastExternalFrontApp(desktop->frontmost);
    HistoryRowView row(edited, QString(), [] {}, model.get(), *audio, player);
    row.show();
    row.setHovered(true);
    row.injectButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !injector->pasted.isEmpty(); }, 5000));
    // The controller ends a sentence with a blank for the next one.
    EXPECT_EQ(injector->pasted.constFirst().trimmed(), QStringLiteral("Final text."));
    EXPECT_EQ(storedRows(), 3) << "a paste from the history stores nothing";

    // Without a controller nothing happens.
    HistoryRowView orphan(edited, QString(), [] {}, nullptr, *audio, player);
    // The check is that the call returns without touching the missing controller.
    orphan.injectRecord();
}

TEST_F(HistoryPageTest, TheHeaderButtonsShowOnHoverAndTheOpenSectionOffersItsCopy) {
    auto edited = add(QStringLiteral("Final text."), 10, QStringLiteral("final text"));
    // The row is created with a search term, yet copying below has to give the plain text without
    // any marking.
    HistoryRowView row(edited, QStringLiteral("final"), [] {}, model.get(), *audio, player);
    row.show();
    // Both buttons exist from the start and are only hidden, so a test or shortcut can reach them
    // without hovering.
    EXPECT_FALSE(row.injectButton()->isVisible());
    EXPECT_FALSE(row.copyButton()->isVisible());
    row.setHovered(true);
    EXPECT_TRUE(row.injectButton()->isVisible());
    EXPECT_TRUE(row.copyButton()->isVisible());
    row.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Final text."));
    row.setHovered(false);

    // The section is created when the toggle opens it and is gone when it closes, so a pointer to
    // it or to its copy button is valid only while it is open.
    EXPECT_EQ(row.originalSection(), nullptr);
    EXPECT_EQ(row.originalToggle()->toolTip(), tr("history.expand"));
    row.originalToggle()->click();
    ASSERT_NE(row.originalSection(), nullptr);
    EXPECT_EQ(row.originalToggle()->toolTip(), tr("history.collapse"));
    EXPECT_TRUE(row.copyOriginalButton()->isVisible()) << "always visible in the open section";
    row.copyOriginalButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("final text"));
    // The chevron turns in an animation, while the section itself is there at once. Only the final
    // angle is waited for.
    EXPECT_TRUE(waitUntil([&] { return row.originalToggle()->chevronAngle() == 90.0; }));
    row.originalToggle()->click();
    EXPECT_EQ(row.originalSection(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return row.originalToggle()->chevronAngle() == 0.0; }));
}

TEST_F(HistoryPageTest, DurationLabelOrPillFollowTheKeptAudio) {
    const QString kept = keep(2.0);
    struct Case {
        const char* label;
        double duration;
        std::optional<QString> audioName;
        std::optional<std::vector<float>> waveform;
        bool durationShown;
        bool pillShown;
        bool missingShown;
    };
    // The pill needs a waveform and a file that exists. With a waveform but no file the row falls
    // back to the duration and says that the audio is missing. A name that leads out of the audio
    // folder is handled like a missing file. With no audio name at all nothing is reported
    // missing, as there was never a recording.
    const std::vector<Case> cases = {
        {"no duration, no audio", 0.0, std::nullopt, std::nullopt, false, false, false},
        {"duration without audio", 42.4, std::nullopt, std::nullopt, true, false, false},
        {"playable audio: the pill shows the length", 42.4, kept, ramp(120), false, true, false},
        {"waveform but the file is gone", 42.4, QStringLiteral("MISSING.wav"), ramp(120), true, false, true},
        {"a name that is not a file of the folder", 42.4, QStringLiteral("../escape.wav"), ramp(120), true, false, true},
    };
    for (const Case& c : cases) {
        auto record = add(QString::fromLatin1(c.label), 10, std::nullopt, c.duration, c.audioName, c.waveform);
        // Built after the record is stored, because the row decides about pill and label from the
        // files it finds at that time.
        HistoryRowView row(record, QString(), [] {}, model.get(), *audio, player);
        row.show();
        EXPECT_EQ(row.durationLabel()->isVisibleTo(&row), c.durationShown) << c.label;
        if (c.durationShown) EXPECT_EQ(row.durationLabel()->text(), QStringLiteral("42s")) << c.label;
        // The length appears exactly once, either in the label or in the pill, so the two flags
        // are never both set.
        EXPECT_EQ(row.audioPill() != nullptr, c.pillShown) << c.label;
        EXPECT_EQ(row.hasPlayableAudio(), c.pillShown) << c.label;
        EXPECT_EQ(row.missingAudioLabel()->isVisibleTo(&row), c.missingShown) << c.label;
    }
}

TEST_F(HistoryPageTest, PlayingARecordingThatWentMissingShowsItMissing) {
    const QString kept = keep(2.0);
    auto record = add(QStringLiteral("gone soon"), 10, std::nullopt, 2.0, kept, ramp(120));
    HistoryRowView row(record, QString(), [] {}, model.get(), *audio, player);
    row.show();
    ASSERT_NE(row.audioPill(), nullptr);
    EXPECT_FALSE(row.missingAudioLabel()->isVisible());
    audio->deleteAudio(kept);  // removed behind the page's back
    // Both ways to start playing are tried. The first may already make the row drop its pill, so
    // the pill is asked for anew in each round and the loop ends when it is gone.
    for (const bool viaWaveform : {false, true}) {
        if (!row.audioPill()) break;
        if (viaWaveform) QTest::mouseClick(row.audioPill()->waveform(), Qt::LeftButton, {}, QPoint(10, 12));
        else row.audioPill()->playButton()->click();
        EXPECT_EQ(player.playingFileName(), std::nullopt);
    }
    // The pill is removed after the click has been handled and not during it, since the click came
    // from one of the pill's own children. Hence the wait.
    ASSERT_TRUE(waitUntil([&] { return row.audioPill() == nullptr; }));
    EXPECT_TRUE(row.missingAudioLabel()->isVisible());
    EXPECT_EQ(row.missingAudioLabel()->text(), tr("history.audio.missing"));
    EXPECT_TRUE(row.durationLabel()->isVisible());
}

TEST_F(HistoryPageTest, AnOutdatedWaveformIsComputedOnceAndStoredWhenTheRowAppears) {
    const QString kept = keep(2.0);
    // 60 values where the current size is 120: the stored waveform is of an older size and counts
    // as outdated.
    auto old = add(QStringLiteral("old waveform"), 10, std::nullopt, 2.0, kept, ramp(60));
    // Shares the recording of the first record but has no waveform at all. Both states must lead
    // to the same refresh.
    auto missing = add(QStringLiteral("no waveform"), 20, std::nullopt, 2.0, kept);
    for (const TranscriptionRecordPtr& record : {old, missing}) {
        HistoryRowView row(record, QString(), [] {}, model.get(), *audio, player);
        EXPECT_TRUE(row.needsWaveformRefresh());
        // Showing the row starts the computation. Before that the row only knows that it needs
        // one, so rows that are never shown cost nothing.
        row.show();
        // The recording is read in the background, so the result arrives through the event loop.
        ASSERT_TRUE(waitUntil([&] { return row.lazyWaveform().has_value(); }, 5000)) << qPrintable(record->text());
        EXPECT_EQ(row.lazyWaveform()->size(), 120u);
        EXPECT_EQ(row.waveformBuckets().size(), 120u);
        EXPECT_FALSE(row.needsWaveformRefresh());
        ASSERT_NE(row.audioPill(), nullptr) << "the pill shows the new waveform at once";
        EXPECT_EQ(row.audioPill()->waveform()->buckets().size(), 120u);
    }
    // Stored: a second look at the file has both waveforms of 120 values.
    QString error;
    auto other = ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")), &error);
    // A second context over a second container has none of the objects in memory, so what it
    // returns was read from the file.
    HistoryContext second(other.get());
    const auto stored = second.fetch();
    ASSERT_TRUE(stored);
    for (const TranscriptionRecordPtr& record : *stored) {
        ASSERT_TRUE(record->audioWaveform()) << qPrintable(record->text());
        EXPECT_EQ(decodeWaveformBuckets(*record->audioWaveform()).size(), 120u);
    }

    // A waveform of the current size with its file gone: no pill, no refresh.
    audio->deleteAudio(kept);
    // The record now has 120 values, so nothing is outdated, but its recording was just deleted.
    HistoryRowView gone(old, QString(), [] {}, model.get(), *audio, player);
    gone.show();
    // Long enough for a refresh started by mistake to deliver its result before the check.
    spinEventLoop(200);
    EXPECT_FALSE(gone.lazyWaveform().has_value());
    EXPECT_EQ(gone.audioPill(), nullptr);
}

TEST_F(HistoryPageTest, APillNotLoadedShowsPlayAndTheRecordingsOwnLength) {
    // A file that is no WAV: its length is unknown.
    const QString unreadable = folder.filePath(QStringLiteral("unreadable.wav"));
    {
        // The enclosing block closes the file at its end, so the bytes are on disk before a pill
        // opens it.
        QFile file(unreadable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a recording");
    }
    struct Case {
        const char* label;
        double fileSeconds;  // 0: the unreadable file
        double stored;
        const char* shown;
    };
    // The length of the file wins over the stored duration, whichever is longer: 5.2 s reads 0:05
    // and not 0:08, and 3.6 s is rounded up to 0:04. The stored 41.6 s, shown as 0:42, is used
    // only where the file gives no length.
    const std::vector<Case> cases = {
        {"the file is shorter than the stored duration", 5.2, 8.0, "0:05"},
        {"the file is longer than the stored duration", 3.6, 1.0, "0:04"},
        {"the file cannot be read: the stored duration", 0.0, 41.6, "0:42"},
    };
    for (const Case& c : cases) {
        const QString kept = c.fileSeconds > 0 ? keep(c.fileSeconds) : QString();
        const QString url = c.fileSeconds > 0 ? *audio->audioURL(kept) : unreadable;
        HistoryAudioPill pill(c.fileSeconds > 0 ? kept : QStringLiteral("unreadable.wav"), url, ramp(120), c.stored,
                              player);
        pill.resize(300, 40);
        pill.show();
        EXPECT_FALSE(pill.isCurrent()) << c.label;
        EXPECT_EQ(pill.buttonSymbol(), QStringLiteral("play.circle.fill")) << c.label;
        EXPECT_EQ(pill.buttonHelpKey(), QStringLiteral("history.audio.play")) << c.label;
        EXPECT_EQ(pill.timeText(), QString::fromLatin1(c.shown)) << c.label;
        EXPECT_EQ(pill.timeLabel()->text(), QString::fromLatin1(c.shown)) << c.label;
        // No progress is different from a progress of zero: a pill whose clip is not loaded draws
        // no overlay at all.
        EXPECT_EQ(pill.waveform()->progress(), std::nullopt) << c.label;
        EXPECT_EQ(pill.waveform()->height(), 24) << c.label;
    }
}

TEST_F(HistoryPageTest, APillShowsOneLengthIdlePlayingAndAfterwards) {
    // Gives the player a sound server to play to, so that playback really advances in the tests
    // that wait for the clock.
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // A 5.2 s recording whose record says 8 s (the take before it was trimmed).
    const QString kept = keep(5.2);
    auto record = add(QStringLiteral("trimmed take"), 10, std::nullopt, 8.0, kept, ramp(120));
    HistoryRowView row(record, QString(), [] {}, model.get(), *audio, player);
    row.show();
    HistoryAudioPill* pill = row.audioPill();
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->timeText(), QStringLiteral("0:05"));
    pill->playButton()->click();
    ASSERT_TRUE(pill->isPlaying());
    // While playing, the read-out is the elapsed time, a slash and the total. The total has to
    // stay at the 5 seconds shown before the click and not jump to the 8 of the record.
    EXPECT_TRUE(pill->timeText().endsWith(QStringLiteral(" / 0:05"))) << qPrintable(pill->timeText());
    // Real time has to pass here. The clock rounds, so 0:01 appears about half a second into the
    // clip.
    ASSERT_TRUE(waitUntil([&] { return pill->timeText().startsWith(QStringLiteral("0:01")); }, 5000));
    EXPECT_TRUE(pill->timeText().endsWith(QStringLiteral(" / 0:05"))) << qPrintable(pill->timeText());
    player.stop();
    EXPECT_EQ(pill->timeText(), QStringLiteral("0:05"));
}

// ---- Options -------------------------------------------------------------------

TEST_F(HistoryPageTest, OptionsShowTheirSectionsOnlyWhileTheirSwitchIsOn) {
    // The panel is a fake even though this test never opens it, so no real dialog can block the
    // run.
    HistoryOptionsView options(model.get(), std::make_shared<ScriptedSavePanel>());
    options.show();
    EXPECT_EQ(options.size(), QSize(420, 440));
    EXPECT_TRUE(options.historySwitch()->isChecked()) << "history on by default";
    EXPECT_TRUE(options.historySections()->isVisible());
    EXPECT_FALSE(options.outputDetails()->isVisible()) << "file output off by default";

    options.historySwitch()->click();
    EXPECT_FALSE(UserDefaults::standard().boolForKey(QStringLiteral("historyEnabled")));
    EXPECT_FALSE(options.historySections()->isVisible());
    // File output does not depend on the history, so its switch stays while the history sections
    // are hidden.
    EXPECT_TRUE(options.outputSwitch()->isVisible());
    options.historySwitch()->click();
    EXPECT_TRUE(options.historySections()->isVisible());

    // The retention menu, in its order; "unlimited" stores 0.
    QComboBox* retention = options.retentionMenu();
    ASSERT_EQ(retention->count(), 5);
    EXPECT_EQ(retention->currentText(), tr("settings.history.retention.30days"));
    const QList<int> days{7, 14, 30, 90, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(retention->itemData(i).toInt(), days[i]);
    retention->setCurrentIndex(4);
    // QComboBox emits activated() only for a choice made by the user and not for
    // setCurrentIndex(), so the signal is sent by hand as a click in the menu would.
    emit retention->activated(4);
    EXPECT_EQ(UserDefaults::standard().integerForKey(QStringLiteral("historyRetentionDays")), 0);
    // Unlimited is stored as a real 0. The entry must exist, because a missing one stands for the
    // default of 30 days selected above.
    EXPECT_TRUE(UserDefaults::standard().hasStoredValue(QStringLiteral("historyRetentionDays")));

    options.outputSwitch()->click();
    EXPECT_TRUE(UserDefaults::standard().boolForKey(QStringLiteral("outputToFile")));
    EXPECT_TRUE(options.outputDetails()->isVisible());
    EXPECT_EQ(options.fileLabel()->fullText(), tr("settings.output.no_file"));
    options.fileOnlySwitch()->click();
    EXPECT_TRUE(UserDefaults::standard().boolForKey(QStringLiteral("outputFileOnly")));
    options.outputSwitch()->click();
    EXPECT_FALSE(options.outputDetails()->isVisible());
    // Hiding the details changes only what is visible. The choice comes back unchanged when the
    // output is switched on again.
    EXPECT_TRUE(UserDefaults::standard().boolForKey(QStringLiteral("outputFileOnly"))) << "kept while hidden";
}

TEST_F(HistoryPageTest, ChoosingTheOutputFileStoresAPathAndDropsAnOldBookmark) {
    // Shared with the options view, so the test can change the answer between two clicks and read
    // the requests afterwards.
    auto panel = std::make_shared<ScriptedSavePanel>();
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool(QStringLiteral("outputToFile"), true);
    defaults.setValue(QStringLiteral("outputFileBookmark"), QByteArray("stale bookmark of another file"));
    HistoryOptionsView options(model.get(), panel);
    options.show();

    // Cancelled: nothing changes.
    options.chooseButton()->click();
    // An ASSERT, because the lines below index the first request.
    ASSERT_EQ(panel->requests.size(), 1u);
    EXPECT_EQ(panel->requests[0].allowedExtension, QStringLiteral("jsonl"));
    EXPECT_EQ(panel->requests[0].proposedFileName, QStringLiteral("murmela.jsonl"));
    EXPECT_TRUE(panel->requests[0].canCreateDirectories);
    EXPECT_TRUE(defaults.hasStoredValue(QStringLiteral("outputFileBookmark")));
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("outputFilePath")));
    EXPECT_EQ(options.fileLabel()->fullText(), tr("settings.output.no_file"));

    const QString chosen = folder.filePath(QStringLiteral("a folder/a rather long transcript file name for today.jsonl"));
    panel->answer = chosen;
    options.chooseButton()->click();
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("outputFilePath")), chosen);
    // The path replaces the bookmark. If both stayed, the two values could name different files.
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("outputFileBookmark")));
    ASSERT_TRUE(model->outputFileURL());
    EXPECT_EQ(model->outputFileURL()->toLocalFile(), chosen);
    EXPECT_EQ(options.fileLabel()->fullText(), QStringLiteral("a rather long transcript file name for today.jsonl"));
    EXPECT_FALSE(options.fileLabel()->fullText().contains(QStringLiteral("a folder"))) << "never the folder";
    // Too long for the row: one line, shortened in the middle.
    options.fileLabel()->resize(120, options.fileLabel()->height());
    // text() is what the label shows at its present width and fullText() the whole name. Cutting
    // in the middle keeps the start and the extension, the two parts by which a file is
    // recognised.
    const QString shown = options.fileLabel()->text();
    EXPECT_LT(shown.size(), options.fileLabel()->fullText().size());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("a "))) << qPrintable(shown);
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".jsonl"))) << qPrintable(shown);
    EXPECT_FALSE(shown.contains(QLatin1Char('\n')));

    // The file is not created here: the first write does it.
    EXPECT_FALSE(QFile::exists(chosen));
}

TEST_F(HistoryPageTest, TurningTheOutputOnBringsBackTheFileChosenEarlier) {
    // Output was off when the program started: the controller had no file.
    UserDefaults::standard().setString(QStringLiteral("outputFilePath"), folder.filePath(QStringLiteral("earlier.jsonl")));
    // The controller was created in SetUp(), before this path was stored and with the output off,
    // so it cannot know the file yet.
    ASSERT_FALSE(model->outputFileURL());
    HistoryOptionsView options(model.get(), std::make_shared<ScriptedSavePanel>());
    options.show();
    // Switching on makes the controller read the stored path, without the panel being opened.
    options.outputSwitch()->click();
    ASSERT_TRUE(model->outputFileURL());
    EXPECT_EQ(options.fileLabel()->fullText(), QStringLiteral("earlier.jsonl"));
}

TEST(SavePanel, TheSystemPanelReturnsTheChosenPathWithItsExtension) {
    QTemporaryDir folder;
    std::optional<QString> result;
    // Scheduled before the panel opens because runModal() does not return until the dialog is
    // closed. The timer fires inside the dialog's own event loop and plays the user there.
    QTimer::singleShot(100, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("jsonl"));
        // The user goes to the folder and types a name without the extension.
        dialog->setDirectory(folder.path());
        // "fileNameEdit" is the object name of the field in Qt's own file dialog. A native dialog
        // of the platform has no such child.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), QStringLiteral("murmela.jsonl")) << "the proposed name";
        name->setText(QStringLiteral("transcripts"));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    SavePanel::Request request{QStringLiteral("jsonl"), QStringLiteral("JSON Lines"), QStringLiteral("murmela.jsonl"), true};
    result = SavePanel::system()->runModal(request, nullptr);
    ASSERT_TRUE(result);
    // The typed name had no extension; the default suffix of the dialog supplied it.
    EXPECT_EQ(*result, folder.filePath(QStringLiteral("transcripts.jsonl")));

    // The second dialog is dismissed, and a dismissed panel returns no path at all instead of an
    // empty string.
    QTimer::singleShot(100, [] {
        if (QWidget* dialog = QApplication::activeModalWidget()) qobject_cast<QDialog*>(dialog)->reject();
    });
    EXPECT_EQ(SavePanel::system()->runModal(request, nullptr), std::nullopt);
}

TEST_F(HistoryPageTest, PillsFollowTheOneSharedPlayer) {
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    const QString a = keep(4.0);
    const QString b = keep(4.0);
    HistoryAudioPill first(a, *audio->audioURL(a), ramp(120), 4.0, player);
    HistoryAudioPill second(b, *audio->audioURL(b), ramp(120), 4.0, player);
    // The pills need a real size, because the click position below is a share of the waveform's
    // width.
    for (HistoryAudioPill* pill : {&first, &second}) {
        pill->resize(300, 40);
        pill->show();
    }

    // A click a quarter of the way along the waveform starts the clip there.
    QTest::mouseClick(first.waveform(), Qt::LeftButton, {}, QPoint(first.waveform()->width() / 4, 12));
    ASSERT_TRUE(first.isPlaying());
    // The expected value uses the same integer division as the click, as width / 4 may drop a
    // fraction. The tolerance of 0.02 is 0.08 s of a 4 s clip and leaves room for the playback
    // that is already running.
    EXPECT_NEAR(player.progress(), double(first.waveform()->width() / 4) / first.waveform()->width(), 0.02);
    EXPECT_EQ(first.buttonSymbol(), QStringLiteral("pause.circle.fill"));
    EXPECT_EQ(first.buttonHelpKey(), QStringLiteral("history.audio.stop"));
    ASSERT_TRUE(first.waveform()->progress().has_value());
    EXPECT_TRUE(first.timeText().endsWith(QStringLiteral(" / 0:04"))) << qPrintable(first.timeText());
    EXPECT_FALSE(second.isCurrent());
    EXPECT_EQ(second.timeText(), QStringLiteral("0:04"));

    // Paused: still the current clip (tint), play symbol, frozen read-out.
    first.playButton()->click();
    // Current and playing are two things: a paused clip is still loaded in the player, so its pill
    // keeps its position while its button offers to play.
    EXPECT_TRUE(first.isCurrent());
    EXPECT_FALSE(first.isPlaying());
    EXPECT_EQ(first.buttonSymbol(), QStringLiteral("play.circle.fill"));
    const QString frozen = first.timeText();
    // Long enough for a clock that kept running to be noticed.
    spinEventLoop(400);
    EXPECT_EQ(first.timeText(), frozen);

    // The other pill's button stops the first clip and plays its own.
    second.playButton()->click();
    EXPECT_TRUE(second.isPlaying());
    // There is one player for all pills, so loading the second clip unloads the first, whose pill
    // returns to its idle look: no overlay, and the length alone.
    EXPECT_FALSE(first.isCurrent());
    EXPECT_EQ(first.buttonSymbol(), QStringLiteral("play.circle.fill"));
    EXPECT_EQ(first.waveform()->progress(), std::nullopt);
    EXPECT_EQ(first.timeText(), QStringLiteral("0:04"));
    ASSERT_TRUE(waitUntil([&] { return second.timeText().startsWith(QStringLiteral("0:01")); }, 5000));
}

// ---- The settings window's sections ---------------------------------------------

TEST(SettingsSidebar, ListsEveryPageButTranslationWithItsTitleAndSymbol) {
    struct Case {
        SettingsSection section;
        QString titleKey;
        QString symbol;
    };
    // In the order of the sidebar. Translation is left out here and is checked on its own further
    // down.
    const std::vector<Case> cases = {
        {SettingsSection::general, "settings.section.general", "gearshape"},
        {SettingsSection::engine, "settings.section.engine", "cpu"},
        {SettingsSection::history, "settings.section.history", "clock"},
        {SettingsSection::personalization, "settings.section.personalization", "paintbrush"},
        {SettingsSection::postProcessing, "Post-processing", "waveform.and.mic"},
        {SettingsSection::profiles, "Profiles", "person.crop.rectangle.stack"},
        {SettingsSection::permissions, "settings.section.permissions", "lock.shield"},
        {SettingsSection::about, "settings.section.about", "info.circle"},
    };
    // An ASSERT, because the loop uses the same index for both lists.
    ASSERT_EQ(sidebarSettingsSections().size(), qsizetype(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sidebarSettingsSections()[qsizetype(i)], cases[i].section);
        EXPECT_EQ(titleKey(cases[i].section), cases[i].titleKey);
        EXPECT_EQ(symbolName(cases[i].section), cases[i].symbol);
        // An unknown name would give a null pixmap, so this shows that a picture exists for every
        // symbol and not only that the names agree.
        EXPECT_FALSE(Symbols::pixmap(cases[i].symbol, QSize(16, 16), Qt::black).isNull()) << qPrintable(cases[i].symbol);
    }
    EXPECT_EQ(symbolName(SettingsSection::translation), QStringLiteral("translate"));
    // The eight sections of the sidebar and translation.
    EXPECT_EQ(allSettingsSections().size(), 9);
    L10n::setLanguage(QStringLiteral("en"));
    EXPECT_EQ(localizedTitle(SettingsSection::postProcessing), QStringLiteral("Post-processing"));
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(localizedTitle(SettingsSection::profiles), QStringLiteral("Profils"));
}

TEST(SettingsSidebar, TheSidebarKeepsItsWidthAndGrowsOnlyForALargerFont) {
    // The window works without a controller, which is all that the layout of the sidebar needs.
    SettingsView view(nullptr);
    view.resize(920, 620);
    view.show();
    EXPECT_EQ(view.findChild<QSplitter*>(), nullptr) << "nothing to drag";
    auto* list = view.findChild<QListWidget*>(QStringLiteral("settingsSectionList"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(view.sidebarWidth(), SettingsView::kSidebarWidth);
    // Equal limits fix the list's width, so no layout can stretch or squeeze it when the window
    // changes.
    EXPECT_EQ(list->minimumWidth(), list->maximumWidth());
    view.resize(1400, 620);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.sidebarWidth(), SettingsView::kSidebarWidth) << "a wider window widens the page only";

    QFont large = view.font();
    // Scaled from the current size, so the font is clearly larger whatever the default of the
    // machine is.
    large.setPointSizeF(large.pointSizeF() * 2.5);
    view.setFont(large);
    QCoreApplication::processEvents();
    EXPECT_GT(view.sidebarWidth(), SettingsView::kSidebarWidth);
    // Uses the list's own font after the change. The title and the icon together have to fit into
    // the viewport, or the title would be cut off.
    const QFontMetrics metrics(list->font());
    for (int row = 0; row < list->count(); ++row)
        EXPECT_LE(metrics.horizontalAdvance(list->item(row)->text()) + list->iconSize().width(),
                  list->viewport()->width())
            << qPrintable(list->item(row)->text()) << " is cut";
}

// A settings window whose sidebar is a splitter (the repair looks for the
// first one inside the window).
TEST(SettingsSidebar, ASidebarOutsideItsRangeIsPutBackAt210) {
    QWidget view;
    view.setObjectName(QStringLiteral("SettingsWindow"));
    auto* layout = new QHBoxLayout(&view);
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(new QWidget);
    splitter->addWidget(new QWidget);
    layout->addWidget(splitter);
    view.resize(920, 620);
    view.show();
    struct Case {
        int width;
        int expected;
    };
    // Both limits belong to the accepted range: 150 and 400 are kept, while 149 and 401, one point
    // outside, are set to 210.
    for (const Case c : {Case{150, 150}, Case{400, 400}, Case{149, 210}, Case{401, 210}, Case{100, 210}, Case{600, 210}}) {
        // The two sizes and the handle add up to the splitter's full width. QSplitter spreads any
        // difference over its widgets, so other sums would not give the first one exactly
        // `c.width`.
        splitter->setSizes({c.width, splitter->width() - c.width - splitter->handleWidth()});
        QCoreApplication::processEvents();
        // Makes sure that the starting width was really reached, or the result of the repair would
        // say nothing.
        ASSERT_EQ(splitter->widget(0)->width(), c.width);
        fixSettingsSidebarWidth();
        EXPECT_EQ(splitter->widget(0)->width(), c.width) << "the repair waits for the next turn";
        // A width to repair: wait for it; one to keep: give the repair its turn.
        if (c.expected != c.width) waitUntil([&] { return splitter->widget(0)->width() == c.expected; }, 2000);
        else spinEventLoop(20);
        EXPECT_EQ(splitter->widget(0)->width(), c.expected) << c.width;
    }
}

TEST(SettingsSidebar, TheHistorySectionShowsTheHistoryPageBuiltAnew) {
    QTemporaryDir folder;
    QString error;
    auto container = ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")), &error);
    ASSERT_TRUE(container);
    // Declared after the container and before the view, so the view goes first, then the
    // controller, then the container.
    AppViewModel model(container.get(), quietEnvironment());
    SettingsView view(&model);
    view.show();
    EXPECT_EQ(view.sizeHint(), QSize(920, 620));
    // Takes no view as an argument and still has to act on the one that is open.
    openSettingsWindow(SettingsSection::history);
    auto* page = qobject_cast<HistoryView*>(view.page(SettingsSection::history));
    ASSERT_NE(page, nullptr);
    page->searchField()->setText(QStringLiteral("left over"));
    view.setSelectedSection(SettingsSection::general);
    // Leaving a section destroys its page, so `page` must not be used after this point.
    EXPECT_EQ(view.page(SettingsSection::history), nullptr);
    view.setSelectedSection(SettingsSection::history);
    auto* fresh = qobject_cast<HistoryView*>(view.page(SettingsSection::history));
    ASSERT_NE(fresh, nullptr);
    // The search text is compared and not the address, because a new page may be given the memory
    // of the old one.
    EXPECT_TRUE(fresh->searchText().isEmpty()) << "coming back clears the search";
}

// ---- Dictations kept without a transcript --------------------------------------

namespace {

// The page over a controller whose untranscribed folder holds recordings
// written by the test.
class UntranscribedHistoryTest : public HistoryPageTest {
protected:
    void SetUp() override {
        HistoryPageTest::SetUp();
        // A recording left from before would add a row and upset the counts, so the folder is
        // emptied first. The base SetUp() has to run before, as kept() needs the controller.
        for (const UntranscribedRecordings::Entry& entry : kept().entries()) kept().remove(entry.fileName);
    }
    // Cleans up while the controller still exists, then lets the base class stop the player.
    void TearDown() override {
        for (const UntranscribedRecordings::Entry& entry : kept().entries()) kept().remove(entry.fileName);
        HistoryPageTest::TearDown();
    }
    // Taken from the present controller on every call, so it stays right in the tests that replace
    // `model`.
    UntranscribedRecordings kept() const { return model->untranscribedRecordings(); }
    // A recording of `seconds` kept without a transcript, ended `secondsAgo`.
    QString keepUntranscribed(double seconds, qint64 secondsAgo) {
        // A new identifier for each recording, so several of them can be in the folder at once.
        const QString name = QStringLiteral("recording_%1.wav").arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        const QString source = folder.filePath(name);
        writeTone(source, seconds);
        EXPECT_TRUE(kept().keep(source));
        const QString path = kept().directory() + QLatin1Char('/') + name;
        const QDateTime when = QDateTime::currentDateTime().addSecs(-secondsAgo);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        // The age of a kept recording is taken from the file's modification time, so this is what
        // places the row in the list. It is set as the last step, since a later write would change
        // it, and QFile needs the file to be open for it.
        EXPECT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
        return name;
    }
    static QStringList names(const std::vector<UntranscribedRowView*>& rows) {
        QStringList list;
        for (const UntranscribedRowView* row : rows) list << row->entry().fileName;
        return list;
    }
};

}  // namespace

TEST_F(UntranscribedHistoryTest, UntranscribedDictationsHeadTheListMarkedAsSuchAndASearchLeavesThemOut) {
    add(QStringLiteral("An ordinary entry"), 30);
    const QString older = keepUntranscribed(3.0, 7200);
    const QString newer = keepUntranscribed(42.4, 90);
    auto view = page();
    ASSERT_TRUE(waitUntil([&] { return view->untranscribedRows().size() == 2; }));
    // The 90-second one was kept last, but it stands first because of its age and not because of
    // the order of the calls.
    EXPECT_EQ(names(view->untranscribedRows()), (QStringList{newer, older}));
    const UntranscribedRowView* row = view->untranscribedRows().front();
    EXPECT_EQ(row->markLabel()->text(), tr("history.untranscribed"));
    EXPECT_EQ(row->markLabel()->toolTip(), tr("history.untranscribed.help"));
    // 90 s is cut down to one minute, and the length of 42.4 s reads "42s". The text has the same
    // form as in an ordinary row.
    EXPECT_EQ(row->timeLabel()->text(), L10n::string(QStringLiteral("time.minutes_ago %lld"), {qint64(1)}) +
                                            QStringLiteral(" · ") + HistoryRowView::durationText(42.4));
    EXPECT_EQ(row->transcribeButton()->text(), tr("history.untranscribed.transcribe"));
    EXPECT_TRUE(row->transcribeButton()->isEnabled());
    EXPECT_FALSE(row->statusLabel()->isVisible());
    // Above the entries, which keep their count.
    ASSERT_EQ(view->builtRows().size(), 1u);
    EXPECT_LT(row->mapTo(view.get(), QPoint()).y(), view->builtRows().front()->mapTo(view.get(), QPoint()).y());
    // The number covers transcribed entries only, so it is 1 although three rows are on the page.
    EXPECT_EQ(view->countLabel()->text(), L10n::string(QStringLiteral("history.count %lld"), {qint64(1)}));

    search(*view, QStringLiteral("ordinary"));
    // These recordings have no text that could match, so any search hides them, and they are back
    // when the search is emptied.
    EXPECT_TRUE(view->untranscribedRows().empty());
    EXPECT_EQ(texts(view->filteredRecords()), QStringList{QStringLiteral("An ordinary entry")});
    search(*view, QString());
    EXPECT_EQ(view->untranscribedRows().size(), 2u);
}

TEST_F(UntranscribedHistoryTest, AHistoryWithOnlyAnUntranscribedDictationShowsItRatherThanTheEmptyState) {
    const QString name = keepUntranscribed(2.0, 10);
    auto view = page();
    ASSERT_TRUE(waitUntil([&] { return view->untranscribedRows().size() == 1; }));
    EXPECT_FALSE(view->showsEmptyState());
    EXPECT_TRUE(view->deleteAllButton()->isVisible());
    // The footer counts transcribed entries, of which there are none, while deleting everything
    // still has something to do.
    EXPECT_FALSE(view->footer()->isVisible());

    // Delete-all takes it too.
    view->deleteAllRecords();
    ASSERT_TRUE(waitUntil([&] { return view->isSettled() && view->untranscribedRows().empty(); }));
    EXPECT_FALSE(kept().entry(name));
    EXPECT_TRUE(view->showsEmptyState());
}

TEST_F(UntranscribedHistoryTest, TheRowsButtonsAreReachedWithTabAndPressedWithReturn) {
    keepUntranscribed(2.0, 10);
    // The older of the two, so its row is the last one and its delete button the end of the Tab
    // order checked here.
    const QString second = keepUntranscribed(2.0, 5000);
    auto view = page();
    // A widget takes the keyboard focus only in the active window.
    view->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return view->untranscribedRows().size() == 2; }));
    UntranscribedRowView* row = view->untranscribedRows().front();
    row->transcribeButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return row->transcribeButton()->hasFocus(); }));
    // Each Tab goes to the widget that has the focus at that moment, so the test walks the real
    // focus chain: transcribe and delete of the first row, then the same two of the second.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(row->deleteButton()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(view->untranscribedRows().back()->transcribeButton()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    UntranscribedRowView* last = view->untranscribedRows().back();
    ASSERT_TRUE(last->deleteButton()->hasFocus());
    // Return deletes the older one's recording.
    QTest::keyClick(last->deleteButton(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return view->isSettled() && view->untranscribedRows().size() == 1; }));
    EXPECT_FALSE(kept().entry(second));
    // The remaining row is the same widget as before the deletion. Refreshing the list must not
    // rebuild it, or its state would be lost.
    EXPECT_EQ(view->untranscribedRows().front(), row);
}

TEST_F(UntranscribedHistoryTest, ATranscriptionThatFailsIsShownInTheRowAndTheRecordingStays) {
    auto script = std::make_shared<dictationtest::EngineScript>();
    // Set before the controller is created, so every transcription asked of this engine fails with
    // this error.
    script->transcribeError = TranscriptionError::transcriptionFailed(QStringLiteral("the model gave up"));
    AppViewModel::Environment env = dictationtest::scriptedEnvironment(nullptr, injector, desktop, script);
    // Replaces the controller from SetUp(). From here on context() and kept() refer to the new
    // one, so nothing taken from the old one may be used.
    model = std::make_unique<AppViewModel>(container.get(), env);
    model->setState(AppState::idle);
    const QString name = keepUntranscribed(2.0, 10);
    auto view = page();
    ASSERT_TRUE(waitUntil([&] { return view->untranscribedRows().size() == 1; }));
    UntranscribedRowView* row = view->untranscribedRows().front();
    QTest::keyClick(row->transcribeButton(), Qt::Key_Return);
    // Both are needed: the row may still be without its message when the controller has finished.
    ASSERT_TRUE(waitUntil([&] { return !model->keptRecordingInTranscription() && row->statusLabel()->isVisible(); }, 10000));
    // Formatting the message with an empty argument leaves the fixed part in front of the reason,
    // so the test does not depend on how the reason is worded.
    EXPECT_TRUE(row->statusLabel()->text().startsWith(
        L10n::string(QStringLiteral("history.untranscribed.failed %@"), {QString()})))
        << qPrintable(row->statusLabel()->text());
    EXPECT_TRUE(row->transcribeButton()->isEnabled());
    EXPECT_TRUE(kept().entry(name));
    EXPECT_TRUE(view->records().empty());
    // One press makes one attempt; the failure is not retried on its own.
    EXPECT_EQ(script->transcribes, 1);
}


// The transcription may end before the row's click returns (an engine that
// answers at once), and whoever lists the folder may take the row away with
// its recording right then, as the page does when its listing comes back at
// once: the row's click touches nothing of it afterwards.
TEST_F(UntranscribedHistoryTest, ARowTakenAwayByItsOwnTranscriptionIsNotTouchedAfterwards) {
    auto script = std::make_shared<dictationtest::EngineScript>();
    AppViewModel::Environment env = dictationtest::scriptedEnvironment(nullptr, injector, desktop, script);
    model = std::make_unique<AppViewModel>(container.get(), env);
    model->setState(AppState::idle);
    const QString name = keepUntranscribed(2.0, 10);
    const std::optional<UntranscribedRecordings::Entry> entry = kept().entry(name);
    ASSERT_TRUE(entry);
    // A QPointer turns null when the row is destroyed, by whomever, so the test can ask about the
    // row afterwards without touching it.
    QPointer<UntranscribedRowView> row = new UntranscribedRowView(*entry, model.get());
    row->show();
    bool takenAway = false;
    // The row is the context object of the connection, so the connection ends with the row and the
    // handler cannot run for it a second time.
    QObject::connect(model.get(), &AppViewModel::keptRecordingsChanged, row, [&] {
        // The signal also comes while the recording is still in the folder. Only the change that
        // removes it may take the row away.
        if (kept().entry(name)) return;
        takenAway = true;
        delete row.data();
    });
    row->transcribeButton()->click();
    EXPECT_TRUE(takenAway) << "the transcription was expected to end within the click";
    EXPECT_TRUE(row.isNull());
    // The entry is saved after the click has returned, so the test waits until the controller is
    // done and the context has nothing left to save.
    ASSERT_TRUE(waitUntil([&] { return !model->keptRecordingInTranscription() && !context().hasChanges(); }, 10000));
    const std::optional<std::vector<TranscriptionRecordPtr>> stored = context().fetch();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front()->text(), QStringLiteral("Hello world"));
    EXPECT_FALSE(kept().entry(name));
}
TEST_F(UntranscribedHistoryTest, TheRowSpeaksFrench) {
    // Set before the page is built, because the row takes its texts when it is created. The
    // expected texts are written out in French, so a missing translation fails here.
    L10n::setLanguage(QStringLiteral("fr"));
    keepUntranscribed(2.0, 10);
    auto view = page();
    ASSERT_TRUE(waitUntil([&] { return view->untranscribedRows().size() == 1; }));
    const UntranscribedRowView* row = view->untranscribedRows().front();
    EXPECT_EQ(row->markLabel()->text(), QStringLiteral("Non transcrite"));
    EXPECT_EQ(row->transcribeButton()->text(), QStringLiteral("Transcrire"));
    EXPECT_EQ(row->deleteButton()->toolTip(), QStringLiteral("Supprimer l'enregistrement"));
    // Puts the global language back for tests that do not set it themselves.
    L10n::setLanguage(QStringLiteral("en"));
}
