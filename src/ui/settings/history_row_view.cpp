/*
 * Shows one kept dictation as a row: its text with search hits marked, its age and length, an
 * expandable original text and a player for the recording. HistoryRowText lays out, paints and
 * selects text itself, caching heights by width. HistoryRowView::build() creates the fixed parts
 * once, and refresh() then brings everything in line with the record, again on each change of the
 * record or the search term. The first show may start one waveform computation on a worker, whose
 * result goes into the row and the record and ends in another refresh(). The player pill is
 * rebuilt only when its file or bars differ.
 */
#include "ui/settings/history_row_view.h"

#include "controller/app_view_model.h"
#include "core/async.h"
#include "core/graphemes.h"
#include "core/l10n.h"
#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "history/history_waveform.h"
#include "history/transcription_record.h"
#include "ui/settings/history_audio_pill.h"
#include "ui/kit/symbols.h"

#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace {

constexpr int kWaveformBuckets = 120;

// The parent's pixel ratio goes along so that the symbol suits the screen it is on; without a
// parent it counts as 1. The label is fixed to the symbol's size, so the layout cannot stretch it.
QLabel* symbolLabel(const QString& name, const QColor& colour, int side, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(Symbols::pixmap(name, QSize(side, side), colour, parent ? parent->devicePixelRatioF() : 1.0));
    label->setFixedSize(side, side);
    return label;
}

// Takes no focus, so a click on the button leaves the keyboard focus, for instance on a selected
// text, where it is.
QToolButton* actionButton(const QString& objectName, const QString& symbol, const QString& helpKey, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(Symbols::icon(symbol, Symbols::secondary(parent), 16));
    button->setToolTip(L10n::string(helpKey));
    return button;
}

// Labels and HistoryRowText draw with WindowText, buttons with ButtonText; setting both lets one
// helper serve them all.
void setForeground(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

// 85 % of the base size with 7 points as the lower bound: 12 gives 10.2, 8 gives 7 instead of 6.8.
QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(std::max(7.0, base.pointSizeF() * 0.85));
    return font;
}

// The waveform of a kept recording, computed off the main thread and stored
// in the record; the row (when it is still there) shows it at once.
QCoro::Task<> refreshWaveform(QPointer<HistoryRowView> row, std::optional<std::vector<float>>* lazy,
                              TranscriptionRecordPtr record, QString path, std::function<void()> applied) {
    // The path is copied into the closure and the record pointer is the coroutine's own, so
    // neither depends on the row, which may be deleted while the worker computes.
    const auto compute = [path] { return computeWaveformBuckets(path, kWaveformBuckets); };
    QCoro::Task<std::optional<std::vector<float>>> computing = async::onWorkerPool(compute);
    const std::optional<std::vector<float>> values = co_await std::move(computing);
    // Without a result the record stays untouched, so a row built for it later tries again.
    if (!values || values->empty()) co_return;
    // lazy points at a member of the row and may be written only while the row exists, which is
    // checked after the wait. It is filled before the record changes, so a refresh set off by the
    // record already finds the new values.
    if (row) *lazy = *values;
    record->setAudioWaveform(encodeWaveformBuckets(*values));
    // Saved right away; a failure is ignored (the record keeps it in memory).
    if (HistoryContext* context = record->context()) context->save();
    // The record is updated even when the row is gone; only the redraw needs the row.
    if (row) applied();
}

}  // namespace

// ---- HistoryRowText ----------------------------------------------------------------

HistoryRowText::HistoryRowText(QWidget* parent) : QWidget(parent) {
    // Focus comes with a click, which the keys for copying and selecting all need to arrive here.
    // The height-for-width flag makes layouts ask heightForWidth() instead of relying on one fixed
    // height.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void HistoryRowText::setContent(const QString& text, const QList<QPair<qsizetype, qsizetype>>& marks,
                                const QColor& tint) {
    // refresh() calls this for any change of the record, mostly with equal values; returning here
    // saves shaping the text again.
    if (text == text_ && marks == marks_ && tint == tint_) return;
    // Positions in the old text mean nothing in the new one. When only the marks or the tint
    // change, as while a search term is typed, the selection stays.
    if (text != text_) anchor_ = cursor_ = 0;
    text_ = text;
    marks_ = marks;
    tint_ = tint;
    setAccessibleName(text_);
    invalidate();
}

// Drops the shaped text, the line breaks and the cached heights together, as all of them depend on
// text, marks and font. updateGeometry() is needed because the height may differ, and update()
// alone would only repaint.
void HistoryRowText::invalidate() {
    shaped_ = false;
    laidOutWidth_ = -1;
    heights_.clear();
    updateGeometry();
    update();
}

// Works in two stages: shaping, done once until invalidate(), and breaking into lines, done again
// for each new width. Afterwards layout_ stands at the given width, and the result is the height
// in whole pixels. Widths below 1 count as 1.
int HistoryRowText::layOut(int width) const {
    width = std::max(1, width);
    if (!shaped_) {
        // Line breaks of the text stay line breaks; every other character as it is.
        QString shown = text_;
        // One character replaces one character, so marks, selection and click positions, which
        // count in text_, fit the laid-out text as well. QTextLayout breaks the line at a line
        // separator, not at a newline.
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        layout_.clearLayout();
        layout_.setText(shown);
        layout_.setFont(font());
        QTextOption option(Qt::AlignLeft | Qt::AlignTop);
        // Never cut: a word longer than the line is broken.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout_.setTextOption(option);
        QList<QTextLayout::FormatRange> formats;
        QColor fill = tint_;
        fill.setAlphaF(0.3);
        // Bold letters are wider, so a mark can move the line breaks. That is why setContent()
        // treats changed marks like changed text.
        for (const auto& [start, length] : marks_) {
            QTextLayout::FormatRange range;
            range.start = int(start);
            range.length = int(length);
            range.format.setBackground(fill);
            range.format.setFontWeight(QFont::Bold);
            formats.append(range);
        }
        layout_.setFormats(formats);
        shaped_ = true;
        laidOutWidth_ = -1;
        ++shapings_;
    }
    // Each pass below puts its width in front of the list, so the first entry belongs to the width
    // layout_ stands at.
    if (laidOutWidth_ == width) return heights_.isEmpty() ? 0 : heights_.first().second;
    layout_.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout_.endLayout();
    laidOutWidth_ = width;
    // Rounded up, or the last line would lose its lower edge: two lines of 17.3 make 34.6 and need
    // 35 pixels.
    const int height = int(std::ceil(y));
    // An older entry for this width goes first, so each width is listed once. The newest four are
    // kept, enough for a layout that tries a few widths in turn without the list growing while a
    // window is resized.
    heights_.removeIf([width](const QPair<int, int>& entry) { return entry.first == width; });
    heights_.prepend({width, height});
    if (heights_.size() > 4) heights_.removeLast();
    return height;
}

// Answers from the cache where it can, which leaves layout_ at the width it was last broken for.
// Code that needs the lines themselves must call layOut() with the real width first.
int HistoryRowText::heightForWidth(int width) const {
    for (const auto& [w, h] : heights_)
        if (w == width) return h;
    return layOut(width);
}

QSize HistoryRowText::sizeHint() const {
    // As wide as it is (about 40 average characters before it has a size),
    // as high as the text needs at that width: the list gives the row its
    // width, and a layout that goes by the hint still shows every line.
    const int width = testAttribute(Qt::WA_Resized) || testAttribute(Qt::WA_LaidOut)
                          ? this->width()
                          : fontMetrics().averageCharWidth() * 40;
    return {width, heightForWidth(width)};
}

// Lets the row become narrow: four average characters and one line are enough, as the text wraps.
QSize HistoryRowText::minimumSizeHint() const { return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()}; }

// A layout may have asked for the height at another width since the last paint and so moved the
// line breaks; they are set for the real width before drawing.
void HistoryRowText::paintEvent(QPaintEvent*) {
    layOut(width());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    QList<QTextLayout::FormatRange> selections;
    // The anchor stays where the selection began and the cursor follows the pointer, so the cursor
    // can lie before the anchor. Dragging from 9 back to 4 gives start 4 and length 5.
    if (anchor_ != cursor_) {
        QTextLayout::FormatRange selection;
        selection.start = int(std::min(anchor_, cursor_));
        selection.length = int(std::abs(cursor_ - anchor_));
        selection.format.setBackground(palette().brush(QPalette::Highlight));
        selection.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.append(selection);
    }
    layout_.draw(&painter, QPointF(0, 0), selections);
}

void HistoryRowText::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
        invalidate();
        break;
    default:
        break;
    }
}

// Finds the first line whose lower edge is below the point. A point above the text falls on the
// first line and one beneath it on the last, so a drag that leaves the widget still selects.
qsizetype HistoryRowText::positionAt(const QPoint& point) const {
    layOut(width());
    for (int i = 0; i < layout_.lineCount(); ++i) {
        const QTextLine line = layout_.lineAt(i);
        if (point.y() < line.y() + line.height() || i == layout_.lineCount() - 1)
            return line.xToCursor(point.x());
    }
    return 0;
}

// Both ends are held within the text, so a caller may pass any numbers; start may also be the
// larger one.
void HistoryRowText::select(qsizetype start, qsizetype end) {
    anchor_ = std::clamp<qsizetype>(start, 0, text_.size());
    cursor_ = std::clamp<qsizetype>(end, 0, text_.size());
    update();
}

QString HistoryRowText::selectedText() const {
    return text_.mid(std::min(anchor_, cursor_), std::abs(cursor_ - anchor_));
}

void HistoryRowText::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const qsizetype at = positionAt(event->position().toPoint());
    // With Shift the anchor stays and the selection grows or shrinks to the click; otherwise both
    // ends meet there and the old selection is gone.
    if (event->modifiers() & Qt::ShiftModifier) cursor_ = at;
    else anchor_ = cursor_ = at;
    update();
}

void HistoryRowText::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    cursor_ = positionAt(event->position().toPoint());
    update();
}

void HistoryRowText::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    // The word under the pointer.
    const qsizetype at = positionAt(event->position().toPoint());
    // Spreads from the click over letters and digits both ways. In "one two" a click at position 3
    // reaches back to 0 and stops at the blank, which selects "one". Between two signs that are
    // neither, nothing is selected.
    qsizetype start = at;
    qsizetype end = at;
    while (start > 0 && text_.at(start - 1).isLetterOrNumber()) --start;
    while (end < text_.size() && text_.at(end).isLetterOrNumber()) ++end;
    select(start, end);
}

void HistoryRowText::keyPressEvent(QKeyEvent* event) {
    // Copies only when something is selected; otherwise the key goes on to QWidget, which leaves
    // it to the parent. Returning without that call keeps the event accepted here.
    if (event->matches(QKeySequence::Copy) && anchor_ != cursor_) {
        QGuiApplication::clipboard()->setText(selectedText());
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        select(0, text_.size());
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- HistoryRowView ----------------------------------------------------------------

HistoryRowView::HistoryRowView(TranscriptionRecordPtr record, QString searchTerm, std::function<void()> onDelete,
                               AppViewModel* viewModel, HistoryAudioStore& audioStore, HistoryAudioPlayer& audioPlayer,
                               QWidget* parent)
    : QWidget(parent),
      record_(std::move(record)),
      searchTerm_(std::move(searchTerm)),
      onDelete_(std::move(onDelete)),
      viewModel_(viewModel),
      audioStore_(audioStore),
      audioPlayer_(audioPlayer) {
    setObjectName(QStringLiteral("historyRow"));
    setAttribute(Qt::WA_Hover);
    build();
    // Connected after build(), since refresh() writes into the widgets created there. The first
    // refresh() is called directly, as the record has not changed yet.
    connect(record_.get(), &TranscriptionRecord::changed, this, &HistoryRowView::refresh);
    refresh();
}

HistoryRowView::~HistoryRowView() = default;

// Creates what every row has and lays it out; texts and visibility that depend on the record are
// left to refresh(). The header is item 0 of layout_, on which the place of the original section
// relies.
void HistoryRowView::build() {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 4, 0, 4);
    layout_->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->setAlignment(Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);

    text_ = new HistoryRowText(this);
    text_->setObjectName(QStringLiteral("historyRowText"));
    column->addWidget(text_);

    const QColor secondary = Symbols::secondary(this);
    auto* meta = new QHBoxLayout;
    meta->setSpacing(8);
    auto* timeBox = new QHBoxLayout;
    timeBox->setSpacing(3);
    clockIcon_ = symbolLabel(QStringLiteral("clock"), secondary, 11, this);
    time_ = new QLabel(this);
    time_->setObjectName(QStringLiteral("historyRowTime"));
    time_->setFont(captionFont(font()));
    setForeground(time_, secondary);
    timeBox->addWidget(clockIcon_);
    timeBox->addWidget(time_);
    meta->addLayout(timeBox);

    // A widget rather than a bare layout, so that the symbol and the length can be hidden by one
    // call.
    durationBox_ = new QWidget(this);
    auto* durationLayout = new QHBoxLayout(durationBox_);
    durationLayout->setContentsMargins(0, 0, 0, 0);
    durationLayout->setSpacing(3);
    durationLayout->addWidget(symbolLabel(QStringLiteral("waveform"), secondary, 11, durationBox_));
    duration_ = new QLabel(durationBox_);
    duration_->setObjectName(QStringLiteral("historyRowDuration"));
    duration_->setFont(captionFont(font()));
    setForeground(duration_, secondary);
    durationLayout->addWidget(duration_);
    meta->addWidget(durationBox_);

    // A kept recording that is gone says so, rather than leaving the row
    // looking as if none had been kept.
    missing_ = new QLabel(L10n::string(QStringLiteral("history.audio.missing")), this);
    missing_->setObjectName(QStringLiteral("historyRowAudioMissing"));
    missing_->setFont(captionFont(font()));
    missing_->setToolTip(L10n::string(QStringLiteral("history.audio.missing.help")));
    setForeground(missing_, secondary);
    meta->addWidget(missing_);

    // The raw-transcript toggle: the wand, "Original" and a chevron that
    // turns a quarter to the right while the section is open.
    originalToggle_ = new kit::DisclosureButton(L10n::string("history.original"), kit::DisclosureButton::Look::inlineToggle,
                                                settings_ui::TextStyle::caption, this);
    originalToggle_->setObjectName(QStringLiteral("historyOriginalToggle"));
    originalToggle_->setSymbol(QStringLiteral("wand.and.stars"));
    originalToggle_->setFont(captionFont(font()));
    originalToggle_->setToolTip(L10n::string("history.expand"));
    connect(originalToggle_, &QAbstractButton::clicked, this, &HistoryRowView::toggleOriginal);
    meta->addWidget(originalToggle_);
    meta->addStretch(1);
    column->addLayout(meta);

    header->addLayout(column, 1);
    inject_ = actionButton(QStringLiteral("historyRowInject"), QStringLiteral("keyboard.badge.ellipsis"),
                           QStringLiteral("history.inject"), this);
    copy_ = actionButton(QStringLiteral("historyRowCopy"), QStringLiteral("doc.on.doc"), QStringLiteral("common.copy"),
                         this);
    for (QToolButton* button : {inject_, copy_}) {
        // Invisible until the pointer is over the row, in their place all along.
        QSizePolicy policy = button->sizePolicy();
        // A hidden widget normally gives up its room. Keeping it stops the text from wrapping anew
        // each time the pointer enters or leaves the row.
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
        button->setVisible(false);
        header->addWidget(button, 0, Qt::AlignTop);
    }
    connect(inject_, &QToolButton::clicked, this, [this] { injectRecord(); });
    // Reads the text at the click, so an edit made after the row was built is copied too.
    connect(copy_, &QToolButton::clicked, this, [this] { copyToPasteboard(record_->text()); });
    layout_->addLayout(header);
}

void HistoryRowView::setSearchTerm(const QString& term) {
    if (term == searchTerm_) return;
    searchTerm_ = term;
    refresh();
}

void HistoryRowView::setHovered(bool hovered) {
    if (hovered == isHovered_) return;
    isHovered_ = hovered;
    inject_->setVisible(hovered);
    copy_->setVisible(hovered);
}

void HistoryRowView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setHovered(true);
}

void HistoryRowView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setHovered(false);
}

// The flag records the user's wish and may stay true while there is no original text; refresh()
// then opens the section once the record has one.
void HistoryRowView::toggleOriginal() {
    isOriginalExpanded_ = !isOriginalExpanded_;
    originalToggle_->setExpanded(isOriginalExpanded_, true);
    originalToggle_->setToolTip(L10n::string(isOriginalExpanded_ ? "history.collapse" : "history.expand"));
    if (isOriginalExpanded_) showOriginalSection(true);
    else hideOriginalSection(true);
}

// The values computed for this row come first, then those stored in the record. An empty result
// means that there is no waveform to show.
std::vector<float> HistoryRowView::waveformBuckets() const {
    if (lazyWaveform_) return *lazyWaveform_;
    if (record_->audioWaveform()) return decodeWaveformBuckets(*record_->audioWaveform());
    return {};
}

// Needs both the file and some bars. A recording that exists but has no waveform yet gets its pill
// after the computation, through refresh().
bool HistoryRowView::hasPlayableAudio() const {
    return audioStore_.audioURL(record_->audioFileName()).has_value() && record_->audioFileName().has_value() &&
           !waveformBuckets().empty();
}

// Only a record that names a recording can miss it; one that never had any is not reported.
bool HistoryRowView::isAudioMissing() const {
    const std::optional<QString>& name = record_->audioFileName();
    return name && !name->isEmpty() && !audioStore_.audioURL(name).has_value();
}

// A stored waveform with another number of bars than kWaveformBuckets counts as outdated and is
// computed again.
bool HistoryRowView::needsWaveformRefresh() const {
    if (!record_->audioWaveform()) return true;
    return decodeWaveformBuckets(*record_->audioWaveform()).size() != std::size_t(kWaveformBuckets);
}

void HistoryRowView::copyToPasteboard(const QString& text) const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void HistoryRowView::injectRecord() const {
    const QString text = record_->text();
    AppViewModel* viewModel = viewModel_;
    if (!viewModel) return;
    // Not awaited: focus, paste and failure handling are the controller's.
    viewModel->injectFromHistory(text);
}

// Built anew for each opening, because the entries depend on the record: an edited one names its
// copy entry differently, and the entry for the original appears only when there is one.
QMenu* HistoryRowView::buildContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("historyRowMenu"));
    const QColor colour = Symbols::secondary(this);
    QAction* inject = menu->addAction(Symbols::icon(QStringLiteral("keyboard.badge.ellipsis"), colour),
                                      L10n::string(QStringLiteral("history.inject")));
    connect(inject, &QAction::triggered, this, [this] { injectRecord(); });
    const QString copyKey =
        record_->wasEdited() ? QStringLiteral("history.copy_processed") : QStringLiteral("common.copy");
    QAction* copy = menu->addAction(Symbols::icon(QStringLiteral("doc.on.doc"), colour), L10n::string(copyKey));
    connect(copy, &QAction::triggered, this, [this] { copyToPasteboard(record_->text()); });
    if (record_->originalText()) {
        QAction* copyOriginal = menu->addAction(Symbols::icon(QStringLiteral("doc.on.doc.fill"), colour),
                                                L10n::string(QStringLiteral("history.copy_original")));
        connect(copyOriginal, &QAction::triggered, this, [this] {
            // Checked again, since the record can change while the menu is open.
            if (record_->originalText()) copyToPasteboard(*record_->originalText());
        });
    }
    menu->addSeparator();
    QAction* remove = menu->addAction(Symbols::icon(QStringLiteral("trash"), Symbols::destructive()),
                                      L10n::string(QStringLiteral("common.delete")));
    remove->setObjectName(QStringLiteral("historyRowDelete"));
    connect(remove, &QAction::triggered, this, [this] {
        // The list deletes; the row changes nothing itself.
        if (onDelete_) onDelete_();
    });
    return menu;
}

void HistoryRowView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = buildContextMenu();
    // popup() returns at once, so the menu cannot be deleted here; it deletes itself on closing.
    // Otherwise each opening would leave one more menu on the row.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void HistoryRowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Waits until the row is shown, so rows never scrolled into view cost no computation.
    if (!waveformRefreshStarted_) startWaveformRefresh();
}

void HistoryRowView::startWaveformRefresh() {
    // At most once per row: when the waveform is missing or of another size
    // and the recording is there.
    waveformRefreshStarted_ = true;
    if (!needsWaveformRefresh()) return;
    const std::optional<QString> path = audioStore_.audioURL(record_->audioFileName());
    if (!path) return;
    // The callback can run after the row is deleted, so it goes through a guarded pointer instead
    // of this.
    QPointer<HistoryRowView> self(this);
    refreshWaveform(self, &lazyWaveform_, record_, *path, [self] {
        if (self) self->refresh();
    });
}

// Each step counts whole units, cut off: 3599 s are 59 minutes, 5400 s are 1 hour, and from 7 days
// on the date appears. A date ahead of now gives a negative span and so reads as just now.
QString HistoryRowView::relativeTimeText(const QDateTime& date, const QDateTime& now) {
    const double elapsed = double(date.msecsTo(now)) / 1000.0;
    if (elapsed < 60) return L10n::string(QStringLiteral("time.just_now"));
    if (elapsed < 3600) return L10n::string(QStringLiteral("time.minutes_ago %lld"), {qint64(elapsed / 60)});
    if (elapsed < 86400) return L10n::string(QStringLiteral("time.hours_ago %lld"), {qint64(elapsed / 3600)});
    if (elapsed < 604800) return L10n::string(QStringLiteral("time.days_ago %lld"), {qint64(elapsed / 86400)});
    // The date alone, abbreviated, in the user's language.
    const QLocale locale(L10n::currentLanguage());
    return locale.toString(date.toLocalTime().date(), QStringLiteral("d MMM yyyy"));
}

// From a minute on the fraction is dropped and minutes are not folded into hours: 125.9 gives
// "2:05" and 3725 gives "62:05".
QString HistoryRowView::durationText(double seconds) {
    if (seconds < 60) return QString::asprintf("%.0fs", seconds);
    const auto whole = qint64(seconds);  // truncated
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

// Returns start and length in the original text, in rising order. The search goes on after the end
// of each hit, so "aa" is found once in "aaa". A term of blanks only marks nothing.
QList<QPair<qsizetype, qsizetype>> HistoryRowView::highlightRanges(const QString& text, const QString& searchTerm) {
    QList<QPair<qsizetype, qsizetype>> ranges;
    const QString term = searchTerm.trimmed().normalized(QString::NormalizationForm_C);
    if (term.isEmpty() || text.isEmpty()) return ranges;
    // The text in the term's form (NFC), as the page's search compares them,
    // with the span of the original text each of its characters comes from:
    // a stored "e" and combining accent is one "é" to the search and two
    // characters to mark.
    QString composed;
    std::vector<std::pair<qsizetype, qsizetype>> origin;  // [start, end) in `text`
    // Text already in that form needs no map: origin stays empty and the positions found are used
    // as they are.
    if (text.normalized(QString::NormalizationForm_C) == text) {
        composed = text;
    } else {
        // Each cluster is composed by itself, and each resulting character remembers the span of
        // its whole cluster. A hit on part of a cluster therefore marks all of it.
        Graphemes::forEach(text, [&](qsizetype start, qsizetype end) {
            const QString piece = text.mid(start, end - start).normalized(QString::NormalizationForm_C);
            composed += piece;
            for (qsizetype i = 0; i < piece.size(); ++i) origin.emplace_back(start, end);
        });
    }
    qsizetype from = 0;
    while (from < composed.size()) {
        const qsizetype found = composed.indexOf(term, from, Qt::CaseInsensitive);
        if (found < 0) break;
        // The range runs from the start of the first character's span to the end of the last
        // one's. With "Cafe", a combining accent and the term "café", the hit is 0 to 3 in
        // composed, the last span is 3 to 5, and the mark covers 5 characters.
        const qsizetype last = found + term.size() - 1;
        if (origin.empty()) ranges.append({found, term.size()});
        else ranges.append({origin[found].first, origin[last].second - origin[found].first});
        from = found + term.size();
    }
    return ranges;
}

// The text is cut first and each piece escaped afterwards, because the ranges count plain
// characters. In "a & b" the "b" is at 4, but at 8 once the sign is escaped. The pre-wrap style
// keeps blanks and line breaks.
QString HistoryRowView::highlightedText(const QString& text, const QString& searchTerm, const QColor& tint) {
    const QString mark = QStringLiteral("<span style=\"background-color: rgba(%1, %2, %3, 0.3); font-weight: bold;\">")
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue());
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    qsizetype at = 0;
    for (const auto& [start, length] : highlightRanges(text, searchTerm)) {
        html += text.mid(at, start - at).toHtmlEscaped();
        html += mark + text.mid(start, length).toHtmlEscaped() + QStringLiteral("</span>");
        at = start + length;
    }
    html += text.mid(at).toHtmlEscaped();
    html += QStringLiteral("</span>");
    return html;
}

namespace {

// The text with the occurrences of the term marked.
void showText(HistoryRowText* label, const QString& text, const QString& term, const QColor& tint) {
    label->setContent(text, HistoryRowView::highlightRanges(text, term), tint);
}

}  // namespace

// Can be called at any time and as often as needed. It sets each part from the record as it is
// now, and the costly parts, text layout and pill, return early when nothing changed for them.
void HistoryRowView::refresh() {
    const QColor tint = Symbols::tint(this);
    showText(text_, record_->text(), searchTerm_, tint);
    time_->setText(relativeTimeText(record_->timestamp()));
    const bool playable = hasPlayableAudio();
    duration_->setText(durationText(record_->duration()));
    // The pill has a length read-out of its own, so the box is for records without a playable
    // recording.
    durationBox_->setVisible(record_->duration() > 0 && !playable);
    originalToggle_->setVisible(record_->wasEdited());
    missing_->setVisible(isAudioMissing());
    if (originalText_ && record_->originalText()) showText(originalText_, *record_->originalText(), searchTerm_, tint);
    // A section without its text goes at once, without fading. isOriginalExpanded_ is left as it
    // is, so the section returns when the record has an original again.
    if (isOriginalExpanded_ && !record_->originalText()) hideOriginalSection(false);
    else if (isOriginalExpanded_ && !originalSection_) showOriginalSection(false);
    refreshPill();
}

void HistoryRowView::refreshPill() {
    const std::optional<QString> url =
        hasPlayableAudio() ? audioStore_.audioURL(record_->audioFileName()) : std::optional<QString>();
    const std::vector<float> buckets = url ? waveformBuckets() : std::vector<float>();
    // Rebuilding needlessly would replace the widget under the pointer on each change of the
    // record. The last part makes sure that a pill exists exactly when there is a file to play.
    if (url == pillURL_ && buckets == pillBuckets_ && (pill_ != nullptr) == url.has_value()) return;
    delete pill_;
    pill_ = nullptr;
    pillURL_ = url;
    pillBuckets_ = buckets;
    if (!url) return;
    pill_ = new HistoryAudioPill(*record_->audioFileName(), *url, buckets, record_->duration(), audioPlayer_, this);
    // The file went away while the pill was shown: the row shows it missing.
    connect(pill_, &HistoryAudioPill::audioMissing, this, [this] { QTimer::singleShot(0, this, &HistoryRowView::refresh); });
    layout_->addWidget(pill_);
    // A child added to a parent already on screen stays hidden until it is shown.
    pill_->show();
}

// Does nothing when the section is open or the record has no original, so toggleOriginal() and
// refresh() can both call it.
void HistoryRowView::showOriginalSection(bool animated) {
    if (originalSection_ || !record_->originalText()) return;
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("historyRowOriginal"));
    section->setAttribute(Qt::WA_StyledBackground);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.05);
    // The selector names the box, so its background and corners do not pass on to the labels and
    // the button inside.
    section->setStyleSheet(QStringLiteral("#historyRowOriginal { background: rgba(%1, %2, %3, %4); border-radius: 10px; }")
                               .arg(fill.red())
                               .arg(fill.green())
                               .arg(fill.blue())
                               .arg(fill.alphaF()));
    auto* row = new QHBoxLayout(section);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* caption = new QLabel(L10n::string(QStringLiteral("history.original")), section);
    QFont captionBold = captionFont(font());
    captionBold.setWeight(QFont::Medium);
    caption->setFont(captionBold);
    setForeground(caption, Symbols::secondary(this));
    originalText_ = new HistoryRowText(section);
    originalText_->setObjectName(QStringLiteral("historyRowOriginalText"));
    setForeground(originalText_, Symbols::secondary(this));
    showText(originalText_, *record_->originalText(), searchTerm_, Symbols::tint(this));
    column->addWidget(caption);
    column->addWidget(originalText_);
    row->addLayout(column, 1);
    copyOriginal_ = actionButton(QStringLiteral("historyRowCopyOriginal"), QStringLiteral("doc.on.doc"),
                                 QStringLiteral("history.copy_original"), section);
    connect(copyOriginal_, &QToolButton::clicked, this, [this] {
        if (record_->originalText()) copyToPasteboard(*record_->originalText());
    });
    row->addWidget(copyOriginal_, 0, Qt::AlignTop);
    // Right under the header, above the pill.
    layout_->insertWidget(1, section);
    section->show();
    originalSection_ = section;
    if (animated) {
        auto* effect = new QGraphicsOpacityEffect(section);
        effect->setOpacity(0.0);
        section->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", section);
        fade->setDuration(180);
        fade->setEasingCurve(QEasingCurve::OutCubic);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        // The effect is needed for the fade alone; removing it lets the section paint directly
        // again.
        connect(fade, &QPropertyAnimation::finished, section, [section] { section->setGraphicsEffect(nullptr); });
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

void HistoryRowView::hideOriginalSection(bool animated) {
    if (!originalSection_) return;
    QWidget* section = originalSection_;
    // The pointers are cleared before the fade, so the row counts as closed at once. refresh() no
    // longer writes into the leaving section, and a quick second click builds a new one while the
    // old fades out.
    originalSection_ = nullptr;
    originalText_ = nullptr;
    copyOriginal_ = nullptr;
    if (!animated) {
        delete section;
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(section);
    section->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", section);
    fade->setDuration(180);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    // Deleted through the event loop, as the animation that sends this signal is a child of the
    // section.
    connect(fade, &QPropertyAnimation::finished, section, [section] { section->deleteLater(); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}
