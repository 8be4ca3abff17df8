/*
 * Shows one kept recording that has no transcript yet, with buttons to transcribe or delete it
 * through the view model. The view model knows which recording is in transcription, while the row
 * keeps only the text of its own last failure. Both view model signals and the end of a failed
 * attempt lead to refresh, which works out the buttons and the status line from these two.
 */
#include "ui/settings/untranscribed_row_view.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "ui/settings/history_row_view.h"
#include "ui/kit/symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

// Takes 85% of the base size but at least 7 points: 10 becomes 8.5, while 8 would give 6.8 and is
// raised to 7. A font set in pixels reports -1 and also ends at 7.
QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(std::max(7.0, base.pointSizeF() * 0.85));
    return font;
}

void setForeground(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QLabel* symbolLabel(const QString& name, const QColor& colour, int side, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The screen's pixel ratio goes along so that the symbol can be drawn sharply on high-density
    // displays.
    label->setPixmap(Symbols::pixmap(name, QSize(side, side), colour, parent->devicePixelRatioF()));
    return label;
}

// The parameters are taken by value because the coroutine outlives the call that started it;
// references could dangle after the wait. Both QPointers turn null if their object is destroyed.
QCoro::Task<> runTranscription(QPointer<UntranscribedRowView> row, QPointer<AppViewModel> viewModel, QString name,
                               std::function<void(QString)> failed) {
    if (!viewModel) co_return;
    const AppViewModel::KeptRecordingOutcome outcome = co_await viewModel->transcribeKeptRecording(name);
    // The row may have gone during the wait, so it is tested again. Success calls nothing here.
    if (row && !outcome.record) failed(outcome.failure);
}

}  // namespace

UntranscribedRowView::UntranscribedRowView(UntranscribedRecordings::Entry entry, AppViewModel* viewModel,
                                           QWidget* parent)
    : QWidget(parent), entry_(std::move(entry)), viewModel_(viewModel) {
    setObjectName(QStringLiteral("historyUntranscribedRow"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);

    const QColor secondary = Symbols::secondary(this);
    auto* markLine = new QHBoxLayout;
    markLine->setSpacing(6);
    markLine->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle"), secondary, 14, this));
    mark_ = new QLabel(L10n::string(QStringLiteral("history.untranscribed")), this);
    mark_->setObjectName(QStringLiteral("historyUntranscribedMark"));
    QFont bold = mark_->font();
    bold.setBold(true);
    mark_->setFont(bold);
    mark_->setToolTip(L10n::string(QStringLiteral("history.untranscribed.help")));
    markLine->addWidget(mark_);
    markLine->addStretch(1);
    column->addLayout(markLine);

    auto* meta = new QHBoxLayout;
    meta->setSpacing(3);
    meta->addWidget(symbolLabel(QStringLiteral("clock"), secondary, 11, this));
    time_ = new QLabel(this);
    time_->setObjectName(QStringLiteral("historyUntranscribedTime"));
    time_->setFont(captionFont(font()));
    setForeground(time_, secondary);
    QString when = HistoryRowView::relativeTimeText(entry_.recordedAt);
    // A duration of zero or less is left out, and the line then shows the time alone.
    if (entry_.duration > 0) when += QStringLiteral(" · ") + HistoryRowView::durationText(entry_.duration);
    time_->setText(when);
    meta->addWidget(time_);
    meta->addStretch(1);
    column->addLayout(meta);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("historyUntranscribedStatus"));
    status_->setWordWrap(true);
    status_->setFont(captionFont(font()));
    status_->setVisible(false);
    column->addWidget(status_);
    layout->addLayout(column, 1);

    transcribe_ = new QPushButton(L10n::string(QStringLiteral("history.untranscribed.transcribe")), this);
    transcribe_->setObjectName(QStringLiteral("historyUntranscribedTranscribe"));
    transcribe_->setIcon(Symbols::icon(QStringLiteral("waveform"), palette().color(QPalette::ButtonText), 14));
    // Return presses the focused button, as Space does.
    transcribe_->setAutoDefault(true);
    layout->addWidget(transcribe_, 0, Qt::AlignVCenter);
    delete_ = new QPushButton(this);
    delete_->setObjectName(QStringLiteral("historyUntranscribedDelete"));
    delete_->setFlat(true);
    delete_->setAutoDefault(true);
    delete_->setIcon(Symbols::icon(QStringLiteral("trash"), Symbols::destructive(), 16));
    delete_->setToolTip(L10n::string(QStringLiteral("history.untranscribed.delete")));
    // The button has only an icon, so screen readers need a name given to it.
    delete_->setAccessibleName(delete_->toolTip());
    layout->addWidget(delete_, 0, Qt::AlignVCenter);

    connect(transcribe_, &QPushButton::clicked, this, &UntranscribedRowView::transcribe);
    connect(delete_, &QPushButton::clicked, this, &UntranscribedRowView::deleteRecording);
    // Without a view model there is nothing to follow, and refresh keeps the transcribe button
    // disabled.
    if (viewModel_) {
        connect(viewModel_, &AppViewModel::keptRecordingsChanged, this, &UntranscribedRowView::refresh);
        connect(viewModel_, &AppViewModel::stateChanged, this, &UntranscribedRowView::refresh);
    }
    refresh();
}

// Does nothing while any recording is in transcription, not just this one.
void UntranscribedRowView::transcribe() {
    if (!viewModel_ || viewModel_->keptRecordingInTranscription()) return;
    // Cleared before the start, so the message of an earlier attempt does not stay beside the new
    // one.
    failure_.clear();
    QPointer<UntranscribedRowView> self(this);
    runTranscription(self, viewModel_, entry_.fileName, [self](QString why) {
        if (!self) return;
        self->failure_ = why;
        self->refresh();
    });
    // An engine that answers at once ends the transcription before this
    // returns, and the page may have taken the row away with its recording.
    if (self) refresh();
}

// Leaves the row in place; taking it away is up to the page that holds it.
void UntranscribedRowView::deleteRecording() {
    if (viewModel_) viewModel_->deleteKeptRecording(entry_.fileName);
}

// Can be called at any time and as often as needed, since it computes everything afresh.
void UntranscribedRowView::refresh() {
    const std::optional<QString> busy = viewModel_ ? viewModel_->keptRecordingInTranscription() : std::nullopt;
    // An empty optional is unequal to any file name, so this is false when nothing is being
    // transcribed.
    const bool thisOne = busy == entry_.fileName;
    // A transcription of any recording blocks this button, but deletion is blocked only for the
    // recording being transcribed.
    transcribe_->setEnabled(viewModel_ && !busy);
    delete_->setEnabled(!thisOne);
    // Progress takes precedence over a failure text. When neither applies, the old text stays in
    // the label, which is hidden below.
    if (thisOne) {
        status_->setText(L10n::string(QStringLiteral("history.untranscribed.transcribing")));
        setForeground(status_, Symbols::secondary(this));
    } else if (!failure_.isEmpty()) {
        status_->setText(failure_);
        setForeground(status_, Symbols::destructive());
    }
    status_->setVisible(thisOne || !failure_.isEmpty());
}
