/*
 * Shows the history page: it loads the records and the untranscribed recordings on worker threads
 * and fills a list with the rows that match the search. reload() leads to recordsFetched(), which
 * starts a search; searchFinished() puts the matches in shown_, and applyFilter() keeps the rows
 * it can and has placeRows() make the others in short time slices. Fetches, searches and folder
 * listings each carry a generation number, and a result whose number is not the latest is dropped.
 * built_ counts the rows placed from the top of shown_, wanted_ is the count aimed for, and
 * entries_ and rows_ find a record's widgets by its address.
 */
#include "ui/settings/history_view.h"

#include "controller/app_view_model.h"
#include "core/async.h"
#include "core/l10n.h"
#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "history/transcription_record.h"
#include "platform/process_memory.h"
#include "ui/settings/history_options_view.h"
#include "ui/settings/history_row_view.h"
#include "ui/kit/symbols.h"
#include "ui/settings/untranscribed_row_view.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "ui/kit/popover.h"
#include "ui/kit/confirmation.h"
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStringMatcher>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include <qcoro/qcorotask.h>

namespace {

// Rows added at a time as the list scrolls towards its end.
constexpr std::size_t kRowBatch = 8;

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QToolButton* borderlessButton(const QString& objectName, const QString& symbol, const QColor& colour, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    // A click on the button leaves the keyboard focus where it was, for instance in the search
    // field.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(Symbols::icon(symbol, colour, 16));
    return button;
}

}  // namespace

// The page's work off the main thread; each hands its result back only to a
// page that is still there.
struct HistoryViewWork {
    // The pointers are taken by value: the coroutine's frame keeps its parameters across the
    // co_await, when reload() has long returned.
    static QCoro::Task<> fetch(QPointer<HistoryView> view, QPointer<HistoryContext> context, quint64 generation) {
        HistoryFetchDescriptor descriptor;
        descriptor.order = HistoryFetchDescriptor::Order::timestampDescending;
        QCoro::Task<std::optional<std::vector<TranscriptionRecordPtr>>> fetching =
            HistoryContext::fetchInBackground(context, descriptor);
        std::optional<std::vector<TranscriptionRecordPtr>> fetched = co_await std::move(fetching);
        // A fetch that gives no value arrives as an empty list, so the page still leaves its
        // fetching state.
        if (view) view->recordsFetched(generation, fetched ? std::move(*fetched) : std::vector<TranscriptionRecordPtr>());
    }

    // The shared lists stay alive in the frame while the worker runs, even when the page drops its
    // own for newer ones. The indices that come back count into this very `records`, which is why
    // it is handed on with them.
    static QCoro::Task<> search(QPointer<HistoryView> view, quint64 generation, QString term,
                                std::shared_ptr<const std::vector<TranscriptionRecordPtr>> records,
                                std::shared_ptr<const std::vector<QString>> texts) {
        // The worker sees the copies of the texts (never changed), not the records.
        const auto match = [texts, term] { return HistoryView::matchingIndices(*texts, term); };
        QCoro::Task<std::vector<std::size_t>> matching = async::onWorkerPool(match);
        const std::vector<std::size_t> matches = co_await std::move(matching);
        if (view) view->searchFinished(generation, term, *records, matches);
    }
};

HistoryView::HistoryView(AppViewModel* viewModel, HistoryContext* context, QWidget* parent)
    : HistoryView(viewModel, context, HistoryAudioStore::shared(), HistoryAudioPlayer::shared(), nullptr, parent) {}

// The widgets are made first, the signals are connected next and the loads start last, because
// applyFilter() and the result handlers use the header, the stack and the footer. The view model
// and the context may be null; their signals are then left unconnected.
HistoryView::HistoryView(AppViewModel* viewModel, HistoryContext* context, HistoryAudioStore& audioStore,
                         HistoryAudioPlayer& audioPlayer, std::shared_ptr<SavePanel> savePanel, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      context_(context),
      audioStore_(audioStore),
      audioPlayer_(audioPlayer),
      savePanel_(std::move(savePanel)) {
    setObjectName(QStringLiteral("HistoryView"));
    setMinimumSize(400, 300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header: search, options, delete all.
    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    const int standard = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    headerLayout->setContentsMargins(standard, standard, standard, 8);
    headerLayout->setSpacing(8);
    auto* searchBox = new QFrame(header);
    searchBox->setObjectName(QStringLiteral("historySearchBox"));
    // The text colour at a tenth of its full opacity, so the box stands out a little from a light
    // background as well as from a dark one.
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.1);
    // The id selector keeps the fill to the box itself; a style without a selector would reach the
    // widgets inside it too.
    searchBox->setStyleSheet(QStringLiteral("#historySearchBox { background: rgba(%1, %2, %3, %4); border-radius: 8px; }")
                                 .arg(fill.red())
                                 .arg(fill.green())
                                 .arg(fill.blue())
                                 .arg(fill.alphaF()));
    auto* searchLayout = new QHBoxLayout(searchBox);
    searchLayout->setContentsMargins(8, 8, 8, 8);
    searchLayout->setSpacing(6);
    auto* glass = new QLabel(searchBox);
    glass->setPixmap(Symbols::pixmap(QStringLiteral("magnifyingglass"), QSize(14, 14), Symbols::secondary(this),
                                     devicePixelRatioF()));
    search_ = new QLineEdit(searchBox);
    search_->setObjectName(QStringLiteral("historySearch"));
    search_->setFrame(false);
    search_->setPlaceholderText(L10n::string(QStringLiteral("history.search")));
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    clear_ = borderlessButton(QStringLiteral("historySearchClear"), QStringLiteral("xmark.circle.fill"),
                              Symbols::secondary(this), searchBox);
    // The button's room is kept while it is hidden: the field keeps its size
    // as the first letter is typed.
    QSizePolicy clearPolicy = clear_->sizePolicy();
    clearPolicy.setRetainSizeWhenHidden(true);
    clear_->setSizePolicy(clearPolicy);
    clear_->setVisible(false);
    searchLayout->addWidget(glass);
    searchLayout->addWidget(search_, 1);
    searchLayout->addWidget(clear_);
    options_ = borderlessButton(QStringLiteral("historyOptions"), QStringLiteral("gearshape"),
                                palette().color(QPalette::WindowText), header);
    deleteAll_ = borderlessButton(QStringLiteral("historyDeleteAll"), QStringLiteral("trash"), Symbols::destructive(),
                                  header);
    headerLayout->addWidget(searchBox, 1);
    headerLayout->addWidget(options_);
    headerLayout->addWidget(deleteAll_);
    layout->addWidget(header);
    layout->addWidget(divider(this));

    // Content: the empty state or the list.
    content_ = new QStackedWidget(this);
    empty_ = new QWidget(content_);
    empty_->setObjectName(QStringLiteral("historyEmpty"));
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->addStretch(1);
    emptyIcon_ = new QLabel(empty_);
    emptyIcon_->setAlignment(Qt::AlignCenter);
    emptyTitle_ = new QLabel(empty_);
    emptyTitle_->setObjectName(QStringLiteral("historyEmptyTitle"));
    emptyTitle_->setAlignment(Qt::AlignCenter);
    QFont titleFont = emptyTitle_->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    emptyTitle_->setFont(titleFont);
    emptyDescription_ = new QLabel(empty_);
    emptyDescription_->setObjectName(QStringLiteral("historyEmptyDescription"));
    emptyDescription_->setAlignment(Qt::AlignCenter);
    emptyDescription_->setWordWrap(true);
    QPalette secondary = emptyDescription_->palette();
    secondary.setColor(QPalette::WindowText, Symbols::secondary(this));
    emptyDescription_->setPalette(secondary);
    emptyLayout->addWidget(emptyIcon_);
    emptyLayout->addWidget(emptyTitle_);
    emptyLayout->addWidget(emptyDescription_);
    emptyLayout->addStretch(1);

    scroll_ = new QScrollArea(content_);
    scroll_->setObjectName(QStringLiteral("historyList"));
    // The list takes the width of the viewport, so long texts wrap instead of reaching past its
    // edge, where no horizontal bar would lead to them.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is there from the start keeps the viewport's width steady as rows come in, so
    // their texts need not be broken into lines again.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_ = new QWidget(scroll_);
    auto* outer = new QVBoxLayout(list_);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The untranscribed recordings first, then the entries.
    keptSection_ = new QWidget(list_);
    keptSection_->setObjectName(QStringLiteral("historyUntranscribed"));
    keptLayout_ = new QVBoxLayout(keptSection_);
    keptLayout_->setContentsMargins(0, 0, 0, 0);
    keptLayout_->setSpacing(0);
    keptSection_->setVisible(false);
    outer->addWidget(keptSection_);
    // The entries have a layout of their own: a row's index in shown_ is then also its index in
    // listLayout_, whatever the section above holds.
    auto* entries = new QWidget(list_);
    listLayout_ = new QVBoxLayout(entries);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    // Takes up the room left below a short list. Rows are inserted by index ahead of it, so it
    // stays last.
    listLayout_->addStretch(1);
    outer->addWidget(entries, 1);
    scroll_->setWidget(list_);
    content_->addWidget(empty_);
    content_->addWidget(scroll_);
    layout->addWidget(content_, 1);

    // Footer: the number of stored entries.
    footer_ = new QWidget(this);
    auto* footerLayout = new QVBoxLayout(footer_);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(0);
    footerLayout->addWidget(divider(footer_));
    auto* countRow = new QHBoxLayout;
    countRow->setContentsMargins(standard, 8, standard, 8);
    count_ = new QLabel(footer_);
    count_->setObjectName(QStringLiteral("historyCount"));
    QFont caption = count_->font();
    // A 9 point font becomes 7.65 points; an 8 point one would become 6.8 and is held at 7.
    caption.setPointSizeF(std::max(7.0, caption.pointSizeF() * 0.85));
    count_->setFont(caption);
    count_->setPalette(secondary);
    countRow->addWidget(count_);
    countRow->addStretch(1);
    footerLayout->addLayout(countRow);
    layout->addWidget(footer_);

    searchTimer_ = new QTimer(this);
    searchTimer_->setSingleShot(true);
    searchTimer_->setInterval(defaultSearchDelay);
    connect(searchTimer_, &QTimer::timeout, this, &HistoryView::startSearch);
    // textChanged also comes for text set by the program, which is how setSearchText() reaches the
    // same path as typing.
    connect(search_, &QLineEdit::textChanged, this, &HistoryView::searchFieldEdited);
    // Return searches without waiting for the delay.
    connect(search_, &QLineEdit::returnPressed, this, [this] {
        // With no delay running, the term in the field has been searched for already, and Return
        // does nothing.
        if (searchTimer_->isActive()) startSearch();
    });
    connect(clear_, &QToolButton::clicked, this, [this] { setSearchText(QString()); });
    connect(options_, &QToolButton::clicked, this, [this] { setShowingOptions(true); });
    connect(deleteAll_, &QToolButton::clicked, this, [this] { setShowingDeleteAlert(true); });
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Two signals are needed: the value changes as the user scrolls, the range as rows come or go
    // or the window is resized, which may leave the value as it was.
    connect(bar, &QScrollBar::valueChanged, this, &HistoryView::loadMoreIfNeeded);
    connect(bar, &QScrollBar::rangeChanged, this, &HistoryView::loadMoreIfNeeded);
    if (context_) {
        // Goes through scheduleReload() rather than reload(), so that a burst of changes costs one
        // fetch.
        connect(context_, &HistoryContext::membershipChanged, this, &HistoryView::scheduleReload);
        // A text changed: the next search reads the texts again.
        connect(context_, &HistoryContext::recordsChanged, this, [this] { searchedTexts_.reset(); });
    }

    if (viewModel_) {
        connect(viewModel_, &AppViewModel::keptRecordingsChanged, this, &HistoryView::reloadUntranscribed);
        // A dictation the engine gave no text for is told by its notice.
        connect(viewModel_, &AppViewModel::dictationNoticeChanged, this, &HistoryView::reloadUntranscribed);
    }

    // A first pass with nothing loaded: it sets the texts of the empty state and hides the count
    // and the delete button until there is something to count or delete.
    applyFilter({});
    reload();
    reloadUntranscribed();
}

HistoryView::~HistoryView() {
    // The records, their texts and the rows go with the page; the heap
    // would keep the pages they took (the worker arenas' above all, where
    // the fetch built them). A whole store's records take tens of
    // milliseconds to go: they go a slice at a time, a turn of the event
    // loop each, after this destructor and its members. Then the context
    // forgets them, and their entries and the heap's free pages go back to
    // the system off the main thread.
    auto leaving = std::make_shared<std::vector<TranscriptionRecordPtr>>(std::move(records_));
    // The context may be gone before the last slice is through. The index is then an empty one,
    // and only the heap's free pages are left to give back.
    QPointer<HistoryContext> context(context_);
    releaseInSlices(std::move(leaving), rowSlice_, [context] {
        auto released = std::make_shared<HistoryRecordIndex>(context ? context->forgetReleasedRecords()
                                                                     : HistoryRecordIndex());
        async::WorkerPool::shared().start([released] {
            released->clear();
            process_memory::releaseFreeHeapMemory();
        });
    });
}

void HistoryView::releaseInSlices(std::shared_ptr<std::vector<TranscriptionRecordPtr>> records,
                                  std::chrono::microseconds slice, std::function<void()> then) {
    // The application is the timer's receiver because the page that asked is being destroyed; with
    // the page as receiver the timer would go with it. The timer also makes sure that `then` runs
    // in a later turn, even for an empty list.
    QTimer::singleShot(0, QCoreApplication::instance(), [records, slice, then] {
        QElapsedTimer clock;
        clock.start();
        const qint64 limit = std::chrono::nanoseconds(slice).count();
        while (!records->empty()) {
            records->pop_back();
            // Reading the clock for each record would cost more than it tells, so it is read when
            // the number left is a multiple of 64. From 1000 records the first look comes after
            // 40, with 960 left, the next after 64 more. Every turn removes at least one record,
            // so even a slice of zero comes to an end.
            if (records->size() % 64 == 0 && clock.nsecsElapsed() >= limit) break;
        }
        // Each turn either runs `then` or queues the next turn, never both, so `then` runs once,
        // in the turn that empties the list.
        if (records->empty())
            then();
        else
            releaseInSlices(records, slice, then);
    });
}

// Gives indices in ascending order, so the matches keep the order of the texts. For the texts
// "Call back", "Lunch" and "Recall it" the term "call" gives 0 and 2: it may stand anywhere in a
// text, also inside a word.
std::vector<std::size_t> HistoryView::matchingIndices(const std::vector<QString>& texts, const QString& searchText) {
    std::vector<std::size_t> matches;
    if (searchText.isEmpty()) {
        // An empty term matches every text: three texts give 0, 1 and 2.
        matches.resize(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) matches[i] = i;
        return matches;
    }
    // Nothing is trimmed: a blank is a search too. Letter case is ignored,
    // accents are not; the term and the texts are compared in one Unicode
    // form (NFC), so an "é" typed as one character finds one stored as "e"
    // and a combining accent, and the other way round. The texts come in
    // that form already (the records' searchText()).
    const QStringMatcher term(searchText.normalized(QString::NormalizationForm_C), Qt::CaseInsensitive);
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (term.indexIn(texts[i]) >= 0) matches.push_back(i);
    return matches;
}

// The same matching as the page's search, but done within the call: the texts are read and
// searched on the calling thread.
std::vector<TranscriptionRecordPtr> HistoryView::filterRecords(const std::vector<TranscriptionRecordPtr>& records,
                                                               const QString& searchText) {
    if (searchText.isEmpty()) return records;
    std::vector<QString> texts;
    texts.reserve(records.size());
    for (const TranscriptionRecordPtr& record : records) texts.push_back(record->searchText());
    std::vector<TranscriptionRecordPtr> matches;
    for (std::size_t i : matchingIndices(texts, searchText)) matches.push_back(records[i]);
    return matches;
}

// setText() runs searchFieldEdited() before it returns, so searchText_ holds the new term when it
// is compared below. An emptied field has been dealt with by then, the two terms are equal and no
// second search starts. Asking again for a term whose search still runs starts a new one, and the
// older result is dropped.
void HistoryView::setSearchText(const QString& text) {
    if (search_->text() != text) search_->setText(text);  // comes back through textChanged
    // At once, whatever the delay.
    if (searchTimer_->isActive() || shownSearch_ != searchText_) startSearch();
}

// On a running timer Qt starts the wait anew with the new interval.
void HistoryView::setSearchDelay(std::chrono::milliseconds delay) { searchTimer_->setInterval(delay); }

// The slice bounds two things: how long placeRows() makes new rows in one turn, and how long the
// destructor's release of the records takes in one turn.
void HistoryView::setRowSlice(std::chrono::microseconds slice) { rowSlice_ = slice; }

// searchText_ is what the field holds, shownSearch_ the term the list was last filtered by. They
// differ while a search waits or runs, so code about the rows on screen has to read shownSearch_.
// Each edit starts the delay again: "cat" typed without a pause leads to one search for "cat", not
// to three.
void HistoryView::searchFieldEdited(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    clear_->setVisible(!searchText_.isEmpty());
    // An emptied field shows everything at once; typing waits for a pause.
    if (searchText_.isEmpty()) startSearch();
    else searchTimer_->start();
}

// The work counted here calls reportIfSettled() when it ends, so settled() comes once the last of
// it is through. A new kind of background work needs both: a condition here and a report at its
// end.
bool HistoryView::isSettled() const {
    return !fetching_ && !searching_ && !fetchingKept_ && !searchTimer_->isActive() && !placingRows();
}

void HistoryView::reloadUntranscribed() {
    // Listings may come back in another order than they were started; the number lets
    // untranscribedFetched() take the latest alone.
    const quint64 generation = ++keptGeneration_;
    fetchingKept_ = true;
    QPointer<HistoryView> self(this);
    // The folder object is fetched here and moved into the lambda, so the worker lists the files
    // without touching the view model. Without a view model a default one is used.
    const auto list = [folder = viewModel_ ? viewModel_->untranscribedRecordings() : UntranscribedRecordings()] {
        return folder.entries();
    };
    // The coroutine lambda captures nothing and gets all it needs as parameters. Captures would
    // live in the lambda object, which is destroyed at the end of this statement, while parameters
    // are copied into the coroutine's frame and are still there after the co_await.
    [](QPointer<HistoryView> view, quint64 generation, auto list) -> QCoro::Task<> {
        QCoro::Task<std::vector<UntranscribedRecordings::Entry>> listing = async::onWorkerPool(list);
        std::vector<UntranscribedRecordings::Entry> entries = co_await std::move(listing);
        if (view) view->untranscribedFetched(generation, std::move(entries));
    }(self, generation, list);
}

void HistoryView::untranscribedFetched(quint64 generation, std::vector<UntranscribedRecordings::Entry> entries) {
    // fetchingKept_ stays set here, since a newer listing is still under way and will clear it.
    if (generation != keptGeneration_) return;
    fetchingKept_ = false;
    kept_ = std::move(entries);
    rebuildUntranscribed();
    // The records shown are the same before and after, so the rows in view stay. The pass is for
    // what depends on kept_: the section, the choice between list and empty state, and the delete
    // button.
    applyFilter(shown_);
    reportIfSettled();
}

// Matches old rows to the new entries by file name, makes rows for the names that are new and
// deletes those left over.
void HistoryView::rebuildUntranscribed() {
    // A row whose recording is still there stays (with the failure it shows);
    // each row lives in an entry of its own (row and divider).
    std::vector<UntranscribedRowView*> old = std::move(keptRows_);
    keptRows_.clear();
    for (const UntranscribedRecordings::Entry& entry : kept_) {
        UntranscribedRowView* row = nullptr;
        for (UntranscribedRowView*& candidate : old) {
            if (candidate && candidate->entry().fileName == entry.fileName) {
                row = candidate;
                // A row taken over is struck from the old list: it can't be given to a second
                // entry, and the deletion below passes it by.
                candidate = nullptr;
                break;
            }
        }
        if (!row) {
            auto* holder = new QWidget(keptSection_);
            auto* layout = new QVBoxLayout(holder);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            auto* padded = new QVBoxLayout;
            padded->setContentsMargins(12, 8, 12, 8);
            row = new UntranscribedRowView(entry, viewModel_, holder);
            padded->addWidget(row);
            layout->addLayout(padded);
            auto* line = new QHBoxLayout;
            line->setContentsMargins(12, 0, 12, 0);
            line->addWidget(divider(holder));
            layout->addLayout(line);
        }
        keptRows_.push_back(row);
    }
    // Deletes the holder, which takes the row and its divider with it as its children.
    for (UntranscribedRowView* gone : old)
        if (gone) delete gone->parentWidget();
    // All holders leave the layout and come back one by one, so that its order becomes that of
    // kept_. With rows a and c kept and b new between them, appending b alone would give a, c, b.
    for (UntranscribedRowView* row : keptRows_) keptLayout_->removeWidget(row->parentWidget());
    for (UntranscribedRowView* row : keptRows_) keptLayout_->addWidget(row->parentWidget());
}

// Empty during a search, because applyFilter() hides the section then; the rows live on in
// keptRows_ and show again when the search ends.
std::vector<UntranscribedRowView*> HistoryView::untranscribedRows() const {
    return shownSearch_.isEmpty() ? keptRows_ : std::vector<UntranscribedRowView*>();
}

// The signal may come twice for one load: with an empty field, searchFinished() reports from
// within recordsFetched(), which then reports as well. Receivers have to bear that.
void HistoryView::reportIfSettled() {
    if (isSettled()) emit settled();
}

// Raises the generation before anything else is decided, so a search still running is overtaken
// even when this call goes on to return early.
void HistoryView::startSearch() {
    // Return and setSearchText() come here while the delay may still run; left running, it would
    // search for the same term again.
    searchTimer_->stop();
    const quint64 generation = ++searchGeneration_;
    ++searchesStarted_;
    // Before the first fetch there is nothing to search: the fetch searches.
    if (fetching_ && !fetchedOnce_) return;
    // An empty term needs no worker: the result is shown before this call returns.
    // searchFinished() takes all the records then and doesn't look at the matches, hence the empty
    // list.
    if (searchText_.isEmpty()) {
        searchFinished(generation, searchText_, records_, {});
        return;
    }
    searching_ = true;
    // The records and their texts as of now, copied once for every search
    // until they change.
    if (!searchedRecords_ || !searchedTexts_) {
        // recordsFetched() drops both copies, a changed text only the second. Both are made again
        // in either case, so index i means the same record in the two lists.
        auto texts = std::make_shared<std::vector<QString>>();
        texts->reserve(records_.size());
        for (const TranscriptionRecordPtr& record : records_) texts->push_back(record->searchText());
        searchedRecords_ = std::make_shared<const std::vector<TranscriptionRecordPtr>>(records_);
        searchedTexts_ = std::move(texts);
    }
    // The returned task is let go: a QCoro task starts at once and runs to its end without its
    // handle.
    HistoryViewWork::search(QPointer<HistoryView>(this), generation, searchText_, searchedRecords_, searchedTexts_);
}

void HistoryView::searchFinished(quint64 generation, QString term, const std::vector<TranscriptionRecordPtr>& records,
                                 const std::vector<std::size_t>& matches) {
    // A search that a newer one overtook shows nothing.
    if (generation != searchGeneration_) return;
    searching_ = false;
    // Has to be set before applyFilter(), which reads it for the marks in the rows, the section
    // above them, the empty state and the count.
    shownSearch_ = std::move(term);
    // applyFilter() needs the old order to tell which rows reached into the view.
    const std::vector<TranscriptionRecordPtr> previous = std::move(shown_);
    shown_ = {};
    if (shownSearch_.isEmpty()) {
        shown_ = records;
    } else {
        shown_.clear();
        shown_.reserve(matches.size());
        for (std::size_t i : matches) shown_.push_back(records[i]);
    }
    applyFilter(previous);
    reportIfSettled();
}

// Fifty changes in one turn of the event loop lead to one reload() in the next.
void HistoryView::scheduleReload() {
    if (reloadScheduled_) return;
    reloadScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the reload, so a change that comes during it schedules another one.
        reloadScheduled_ = false;
        reload();
    });
}

// Without a context the page gets an empty list within this call, and with it the ordinary path
// through recordsFetched().
void HistoryView::reload() {
    const quint64 generation = ++fetchGeneration_;
    if (!context_) {
        recordsFetched(generation, {});
        return;
    }
    // Set before the fetch, because the coroutine begins to run within the call below;
    // recordsFetched() clears it.
    fetching_ = true;
    HistoryViewWork::fetch(QPointer<HistoryView>(this), context_, generation);
}

void HistoryView::recordsFetched(quint64 generation, std::vector<TranscriptionRecordPtr> records) {
    // An overtaken fetch leaves fetching_ set, since the newer one is still on its way.
    if (generation != fetchGeneration_) return;
    fetching_ = false;
    fetchedOnce_ = true;
    records_ = std::move(records);
    // These copies belong to the old records. A search that still uses them holds its own shared
    // pointers, so dropping them here does it no harm.
    searchedRecords_.reset();
    searchedTexts_.reset();
    // The records as they are now, for the search in the field.
    startSearch();
    reportIfSettled();
}

// Brings the rows in line with shown_, which the caller has set already; `previous` is the list
// the present rows were placed from.
void HistoryView::applyFilter(const std::vector<TranscriptionRecordPtr>& previous) {
    const bool listWasShown = content_->currentWidget() == scroll_ && built_ > 0;

    // Entries of records still shown keep their rows, as far down as the
    // bottom of the view (those further down are built again as they come
    // into view); the others go.
    const int bottom = scroll_->verticalScrollBar()->value() + scroll_->viewport()->height();
    std::size_t reached = 0;
    // Counts the old rows whose top lies above the bottom of the view. With the bar at 300 and a
    // viewport 500 high the bottom is 800: rows that start at 0, 250, 520 and 790 count, one at
    // 810 ends the loop with 4.
    for (const TranscriptionRecordPtr& record : previous) {
        const QWidget* entry = entries_.value(record.get());
        if (!entry || entry->y() >= bottom) break;
        ++reached;
    }
    // At least one batch, at most what there is to show: 4 rows reached with 100 matches give 8,
    // 12 reached with 5 matches give 5.
    const std::size_t keep = std::min(shown_.size(), std::max(reached, kRowBatch));
    QHash<const TranscriptionRecord*, QWidget*> kept;
    for (std::size_t i = 0; i < keep; ++i) {
        // Taking an entry out of entries_ marks it as kept: whatever is still in there after this
        // loop is deleted.
        const TranscriptionRecord* key = shown_[i].get();
        if (QWidget* entry = entries_.take(key)) kept.insert(key, entry);
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The row is deleted with its entry, so its pointer has to leave rows_ too, or later
        // lookups would find a dead widget.
        rows_.remove(it.key());
        delete it.value();
    }
    entries_.clear();
    // Lay the list out again in the new order.
    for (QWidget* entry : kept) listLayout_->removeWidget(entry);
    // With the kept entries out of the layout, placing starts again at index 0. The counters are
    // set before placeRows(), which goes by them alone.
    built_ = 0;
    entries_ = std::move(kept);
    wanted_ = keep;
    placeRows();

    // Until the records are in, the list shows nothing rather than the empty
    // state. A search goes through texts: the untranscribed ones have none.
    const bool keptShown = !kept_.empty() && shownSearch_.isEmpty();
    keptSection_->setVisible(keptShown);
    const bool listShown = !shown_.empty() || !fetchedOnce_ || keptShown;
    content_->setCurrentWidget(listShown ? static_cast<QWidget*>(scroll_) : empty_);
    updateChrome();
    // The list coming on screen starts at the newest match; a list that stayed
    // keeps its position.
    if (listShown && !listWasShown) scrollToNewest();
    // The bar's range follows the layout, which has yet to take in the rows just placed, so the
    // check waits for the next turn.
    QTimer::singleShot(0, this, &HistoryView::loadMoreIfNeeded);
}

QWidget* HistoryView::makeEntry(const TranscriptionRecordPtr& record) {
    auto* entry = new QWidget(list_);
    auto* layout = new QVBoxLayout(entry);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The callback keeps neither the page nor the record alive, and does nothing once either is
    // gone.
    QPointer<HistoryView> self(this);
    std::weak_ptr<TranscriptionRecord> weak = record;
    auto* row = new HistoryRowView(
        record, shownSearch_,
        [self, weak] {
            if (TranscriptionRecordPtr target = weak.lock(); self && target) self->deleteRecord(target);
        },
        viewModel_, audioStore_, audioPlayer_, entry);
    auto* padded = new QVBoxLayout;
    padded->setContentsMargins(12, 8, 12, 8);
    padded->addWidget(row);
    layout->addLayout(padded);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(12, 0, 12, 0);
    line->addWidget(divider(entry));
    layout->addLayout(line);
    // The address is a sound key for as long as the entry lives: the row holds a shared pointer to
    // the record, so no other record can come to stand at that address.
    rows_.insert(record.get(), row);
    return entry;
}

// With 8 rows built and 20 to show, a batch of 8 raises the goal to 16, and the next one to 20
// rather than 24.
void HistoryView::appendRows(std::size_t count) {
    wanted_ = std::min(shown_.size(), built_ + count);
    placeRows();
}

// Goes on from built_ towards wanted_ and returns whether it got there. If the slice runs out
// first, it queues itself for the next turn, so the window can answer input and repaint in
// between.
bool HistoryView::placeRows() {
    QElapsedTimer clock;
    clock.start();
    bool made = false;
    const std::size_t end = std::min(wanted_, shown_.size());
    for (; built_ < end; ++built_) {
        const TranscriptionRecordPtr& record = shown_[built_];
        QWidget* entry = entries_.value(record.get());
        if (!entry) {
            // The clock counts only once a row has been made in this call: each turn makes
            // progress even when a single row takes longer than the slice. Entries that exist
            // already are placed without this check, being cheap.
            if (made && clock.nsecsElapsed() >= std::chrono::nanoseconds(rowSlice_).count()) break;
            entry = makeEntry(record);
            entries_.insert(record.get(), entry);
            made = true;
        } else if (entry->isHidden()) {
            // An entry hidden in an earlier turn, while it waited for the rows above it.
            entry->show();
        }
        listLayout_->insertWidget(int(built_), entry);
        // A kept row still marks the term of the search before.
        if (HistoryRowView* row = rows_.value(record.get())) row->setSearchTerm(shownSearch_);
    }
    if (built_ >= end) return true;
    // The entries kept for rows further down wait out of sight for their place.
    for (std::size_t i = built_; i < end; ++i)
        if (QWidget* entry = entries_.value(shown_[i].get())) entry->hide();
    // applyFilter() may call this while a turn is already queued. One is enough, because it reads
    // the counters as they are when it runs.
    if (!placingScheduled_) {
        placingScheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            placingScheduled_ = false;
            // A list placed over several turns is finished here and not in the call that began it,
            // so the report and the check for more rows are made here.
            if (placeRows()) {
                reportIfSettled();
                loadMoreIfNeeded();
            }
        });
    }
    return false;
}

// Worked out from the counters rather than kept as a flag, so it can't disagree with them.
bool HistoryView::placingRows() const { return built_ < std::min(wanted_, shown_.size()); }

// While rows are being placed nothing more is asked for; the turn that places the last of them
// calls this again.
void HistoryView::loadMoreIfNeeded() {
    if (built_ >= shown_.size() || placingRows() || content_->currentWidget() != scroll_) return;
    const QScrollBar* bar = scroll_->verticalScrollBar();
    // With a viewport 600 high and a bar that ends at 1000, the next batch comes from position 700
    // on. A list shorter than the view has a maximum of 0 and passes the test as well.
    const int viewport = scroll_->viewport()->height();
    // Within half a screen of the end: the next rows are about to come into view.
    if (bar->maximum() - bar->value() <= viewport / 2) appendRows(kRowBatch);
}

// The fetch sorts by time, latest first, so the newest entry is at the top.
void HistoryView::scrollToNewest() {
    if (shown_.empty()) return;
    scroll_->verticalScrollBar()->setValue(0);
}

void HistoryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A hidden page may not have had its real size yet, so the need for rows is checked again
    // after it is shown. Spontaneous events come from the window system, as when a minimised
    // window returns, and need no check.
    if (!event->spontaneous()) QTimer::singleShot(0, this, &HistoryView::loadMoreIfNeeded);
}

void HistoryView::updateChrome() {
    const bool searching = !shownSearch_.isEmpty();
    // The clear button goes by the text in the field, the rest of this method by the search whose
    // results are on screen.
    clear_->setVisible(!searchText_.isEmpty());
    emptyTitleKey_ = searching ? QStringLiteral("history.no_results") : QStringLiteral("history.empty");
    emptySymbol_ = searching ? QStringLiteral("magnifyingglass") : QStringLiteral("clock");
    emptyTitle_->setText(L10n::string(emptyTitleKey_));
    emptyDescription_->setText(emptyDescription());
    emptyIcon_->setPixmap(Symbols::pixmap(emptySymbol_, QSize(44, 44), Symbols::secondary(this), devicePixelRatioF()));
    const bool hasRecords = !records_.empty();
    // Deleting everything includes the untranscribed recordings, so the button is there for them
    // alone too; the footer counts only stored entries and is not.
    deleteAll_->setVisible(hasRecords || !kept_.empty());
    footer_->setVisible(hasRecords);
    // The rows a search shows out of all the stored ones.
    count_->setText(searching ? L10n::string(QStringLiteral("history.count_matching %lld %lld"),
                                             {qint64(shown_.size()), qint64(records_.size())})
                              : L10n::string(QStringLiteral("history.count %lld"), {qint64(records_.size())}));
}

QString HistoryView::emptyDescription() const {
    return shownSearch_.isEmpty() ? L10n::string(QStringLiteral("history.empty.description")) : QString();
}

bool HistoryView::showsEmptyState() const { return content_->currentWidget() == empty_; }

// Rows in the order shown, as far as they are placed: entries that wait hidden for their place
// further down are left out.
std::vector<HistoryRowView*> HistoryView::builtRows() const {
    std::vector<HistoryRowView*> rows;
    for (std::size_t i = 0; i < built_ && i < shown_.size(); ++i)
        if (HistoryRowView* row = rows_.value(shown_[i].get())) rows.push_back(row);
    return rows;
}

// Neither records_ nor the rows are touched here; they change with the next reload().
void HistoryView::deleteRecord(const TranscriptionRecordPtr& record) {
    if (!record) return;
    // A missing or unremovable file never stops the deletion.
    audioStore_.deleteAudio(record->audioFileName());
    if (context_) context_->deleteRecord(record);  // saved by the context's automatic saving
}

// Both loops run over copies: a deletion may lead back to this page through the signals it listens
// to, and the list being walked must not change under the loop.
void HistoryView::deleteAllRecords() {
    // The untranscribed ones too.
    for (const UntranscribedRecordings::Entry& entry : std::vector<UntranscribedRecordings::Entry>(kept_)) {
        if (viewModel_) viewModel_->deleteKeptRecording(entry.fileName);
        else UntranscribedRecordings().remove(entry.fileName);
    }
    // Without a view model no signal tells the page that recordings are gone, so it lists them
    // again itself.
    if (!viewModel_) reloadUntranscribed();
    // Every stored entry, whatever the search shows.
    const std::vector<TranscriptionRecordPtr> all = records_;
    for (const TranscriptionRecordPtr& record : all) {
        if (record->audioFileName() && !record->audioFileName()->isEmpty())
            audioStore_.deleteAudio(record->audioFileName());
        if (context_) context_->deleteRecord(record);
    }
}

QPoint HistoryView::popoverPosition(const QRect& button, const QSize& size, const QRect& window, const QRect& screen) {
    return kit::popoverPosition(button, size, window, screen);
}

QWidget* HistoryView::optionsPopover() const { return popover_; }

bool HistoryView::showingOptions() const { return popover_ && popover_->isVisible(); }

// The popover is made at its first use and hidden afterwards rather than destroyed, so the options
// view inside it stays as it was.
void HistoryView::setShowingOptions(bool showing) {
    if (!showing) {
        if (popover_) popover_->hide();
        return;
    }
    if (!popover_) {
        // Its own frame is all it has: no window decoration moves it.
        popover_ = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
        popover_->setObjectName(QStringLiteral("historyOptionsPopover"));
        popover_->setFrameShape(QFrame::StyledPanel);
        auto* layout = new QVBoxLayout(popover_);
        layout->setContentsMargins(1, 1, 1, 1);
        optionsView_ = new HistoryOptionsView(viewModel_, savePanel_, popover_);
        layout->addWidget(optionsView_);
        popover_->adjustSize();
    }
    // Its size as it will show (polished: in the fonts and style it will have).
    popover_->ensurePolished();
    popover_->adjustSize();
    // The popover is a window of its own and is placed in screen coordinates, so the button's
    // rectangle is moved there first: a 28 by 28 button whose corner maps to (700, 90) becomes
    // (700, 90, 28, 28).
    popover_->move(popoverPosition(options_->rect().translated(options_->mapToGlobal(QPoint(0, 0))),
                                   popover_->size(), window()->geometry(),
                                   screen() ? screen()->availableGeometry() : QRect()));
    popover_->show();
}

bool HistoryView::showingDeleteAlert() const { return deleteAlert_ && deleteAlert_->isVisible(); }

void HistoryView::setShowingDeleteAlert(bool showing) {
    if (!showing) {
        if (deleteAlert_) deleteAlert_->close();
        return;
    }
    // Made once and used again, so the connection below is made once too; connecting at each
    // opening would run the deletion several times for one click.
    if (!deleteAlert_) {
        deleteAlert_ = kit::makeConfirmation(this, {L10n::string(QStringLiteral("history.delete_all.title")),
                                                    L10n::string(QStringLiteral("history.delete_all.message")),
                                                    L10n::string(QStringLiteral("common.delete")), true});
        deleteAlert_->setObjectName(QStringLiteral("historyDeleteAllAlert"));
        kit::cancelButton(deleteAlert_)->setObjectName(QStringLiteral("historyDeleteAllCancel"));
        QPushButton* confirm = kit::confirmButton(deleteAlert_);
        confirm->setObjectName(QStringLiteral("historyDeleteAllConfirm"));
        // Only the confirming button deletes; a click on any other one, or closing the alert,
        // leaves the entries alone.
        connect(deleteAlert_, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
            if (clicked == confirm) deleteAllRecords();
        });
    }
    // open() returns at once, with the alert modal to this window, so the answer comes later
    // through buttonClicked.
    deleteAlert_->open();
}
