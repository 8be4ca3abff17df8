/*
 * Shows a recording as a pill with a play button, a waveform that also serves for seeking, and a
 * clock. The pill keeps no playback state: it compares the player's current file name with its own
 * to learn whether it is the one playing. Clicks go to the shared player, whose changed signal
 * leads to refresh(), where the button, waveform and time are brought up to date. The waveform
 * knows nothing of the player; it takes a progress value to draw and reports taps as a fraction of
 * its width.
 */
#include "ui/settings/history_audio_pill.h"

#include "audio/wav_file.h"
#include "core/l10n.h"
#include "history/history_audio_player.h"
#include "platform/audio_player.h"
#include "ui/kit/symbols.h"

#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

// The quaternary fill of the pill and the row's raw-transcript section.
QColor quaternaryFill(const QWidget* widget) {
    // Derived from the text colour, so it suits light and dark palettes; the factors give an
    // opacity of 0.05.
    QColor colour = widget->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.1 * 0.5);
    return colour;
}

}  // namespace

// ---- HistoryWaveformView ------------------------------------------------------

HistoryWaveformView::HistoryWaveformView(std::vector<float> buckets, std::optional<double> progress, TapHandler onTap,
                                         qreal barSpacing, qreal minBarHeight, QWidget* parent)
    : QWidget(parent),
      buckets_(std::move(buckets)),
      progress_(progress),
      onTap_(std::move(onTap)),
      barSpacing_(barSpacing),
      minBarHeight_(minBarHeight),
      shownProgress_(progress.value_or(0.0)) {
    setObjectName(QStringLiteral("historyWaveform"));
    // `progress_` is the value last set and `shownProgress_` the one drawn. The animation moves
    // the second towards the first, so that separate progress updates look like steady motion.
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(120);
    animation_->setEasingCurve(QEasingCurve::Linear);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        shownProgress_ = value.toDouble();
        update();
    });
}

void HistoryWaveformView::setBuckets(std::vector<float> buckets) {
    buckets_ = std::move(buckets);
    update();
}

void HistoryWaveformView::setProgress(std::optional<double> progress) {
    if (progress == progress_) return;
    const bool appearing = progress && !progress_;
    progress_ = progress;
    // A run still under way would otherwise go on overwriting `shownProgress_` after it is set
    // below.
    animation_->stop();
    // Jumps without animation when progress ends, when it first appears and while the widget is
    // hidden. A first value of 0.4 is thus drawn at once and does not sweep in from 0.
    if (!progress || appearing || !isVisible()) {
        shownProgress_ = progress.value_or(0.0);
        update();
        return;
    }
    // Starts from what is drawn and not from the previous target: if a new value of 0.6 arrives
    // while the overlay is at 0.45 on its way to 0.5, it moves on from 0.45 without a jump.
    animation_->setStartValue(shownProgress_);
    animation_->setEndValue(*progress);
    animation_->start();
}

qreal HistoryWaveformView::overlayWidth() const {
    if (!progress_) return 0.0;
    return width() * std::clamp(shownProgress_, 0.0, 1.0);
}

std::vector<QRectF> HistoryWaveformView::barRects(const std::vector<float>& buckets, const QSizeF& size,
                                                  qreal barSpacing, qreal minBarHeight) {
    std::vector<QRectF> rects;
    const std::size_t n = buckets.size();
    // Besides having nothing to draw, zero buckets would make the unsigned n - 1 wrap around and
    // the width divide by zero.
    if (n == 0) return rects;
    const qreal w = size.width();
    const qreal h = size.height();
    // The gaps are taken off first and the rest is shared out: 4 buckets in a width of 100 with
    // gaps of 2 give bars of 23.5, starting at 0, 25.5, 51 and 76.5. A bar is never thinner than
    // 1, so many buckets in a narrow widget run past its right edge.
    const qreal barWidth = std::max<qreal>(1.0, (w - qreal(n - 1) * barSpacing) / qreal(n));
    rects.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Bars are centred vertically, and the minimum keeps silence visible. At a height of 24
        // and a minimum of 1.5, a bucket of 0.5 gives a bar 12 high from y = 6, and a bucket of 0
        // one 1.5 high from y = 11.25.
        const qreal barHeight = std::max<qreal>(minBarHeight, qreal(buckets[i]) * h);
        rects.emplace_back(qreal(i) * (barWidth + barSpacing), (h - barHeight) / 2.0, barWidth, barHeight);
    }
    return rects;
}

std::optional<double> HistoryWaveformView::tapFraction(qreal x, qreal width) {
    // Without a width there is no position to work out, and the caller then leaves the handler
    // alone.
    if (width <= 0) return std::nullopt;
    return std::clamp(double(x / width), 0.0, 1.0);
}

void HistoryWaveformView::drawBars(QPainter& painter, const QColor& colour) const {
    const std::vector<QRectF> rects = barRects(buckets_, QSizeF(size()), barSpacing_, minBarHeight_);
    if (rects.empty()) return;
    // All bars go into one path that is filled once, so a translucent colour stays even; the
    // winding rule keeps overlapping shapes solid. The bars have equal widths, so the first one
    // gives the radius for all.
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    const qreal radius = rects.front().width() / 2.0;
    for (const QRectF& rect : rects) path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, colour);
}

void HistoryWaveformView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor dim = Symbols::secondary(this);
    dim.setAlphaF(0.35);
    drawBars(painter, dim);
    // The same bars are drawn again in the tint colour, clipped to the part played, so the edge
    // can run through the middle of a bar.
    if (progress_) {
        painter.save();
        painter.setClipRect(QRectF(0, 0, overlayWidth(), height()));
        drawBars(painter, Symbols::tint(this));
        painter.restore();
    }
}

void HistoryWaveformView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const std::optional<double> fraction = tapFraction(event->position().x(), width());
    if (fraction && onTap_) onTap_(*fraction);
    // Accepted even when no tap was reported, so that the press does not travel on to the parent
    // widget.
    event->accept();
}

// ---- HistoryAudioPill -----------------------------------------------------------

HistoryAudioPill::HistoryAudioPill(QString fileName, QString audioURL, std::vector<float> buckets,
                                   double recordDuration, HistoryAudioPlayer& audioPlayer, QWidget* parent)
    : QWidget(parent),
      fileName_(std::move(fileName)),
      audioURL_(std::move(audioURL)),
      recordDuration_(recordDuration),
      fileDuration_(wavFileDuration(audioURL_)),
      audioPlayer_(audioPlayer) {
    setObjectName(QStringLiteral("historyAudioPill"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(10);

    button_ = new QToolButton(this);
    button_->setObjectName(QStringLiteral("historyAudioPlay"));
    button_->setAutoRaise(true);
    button_->setIconSize(QSize(22, 22));
    button_->setFocusPolicy(Qt::NoFocus);
    // checkStarted() has to come after the player call, since it judges by whether this clip is
    // now the current one.
    connect(button_, &QToolButton::clicked, this, [this] {
        audioPlayer_.togglePlayback(fileName_, audioURL_);
        checkStarted();
    });

    // The waveform keeps this handler, so it reaches the pill through a guarded pointer and does
    // nothing once the pill is gone.
    QPointer<HistoryAudioPill> self(this);
    waveform_ = new HistoryWaveformView(
        std::move(buckets), std::nullopt,
        [self](double fraction) {
            if (!self) return;
            self->audioPlayer_.play(self->fileName_, self->audioURL_, fraction);
            self->checkStarted();
        },
        1.5, 1.5, this);
    waveform_->setFixedHeight(24);
    waveform_->setMinimumWidth(40);

    time_ = new QLabel(this);
    time_->setObjectName(QStringLiteral("historyAudioTime"));
    QFont caption = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Slightly smaller than the pill's font but at least 7 points: 10 gives 8.5, while 8 would
    // give 6.8 and is raised to 7. A font sized in pixels reports -1 and ends at 7 too.
    caption.setPointSizeF(std::max(7.0, font().pointSizeF() * 0.85));
    time_->setFont(caption);

    layout->addWidget(button_);
    layout->addWidget(waveform_, 1);
    layout->addWidget(time_);

    // The signal is not tied to one clip, so a pill that was playing also returns to its idle look
    // when another clip takes over.
    connect(&audioPlayer_, &HistoryAudioPlayer::changed, this, &HistoryAudioPill::refresh);
    refresh();
}

void HistoryAudioPill::checkStarted() {
    // Reports only a clip that did not become current and whose file does not exist; a failure
    // with the file still in place sends nothing.
    if (isCurrent() || QFileInfo::exists(audioURL_)) return;
    emit audioMissing();
}

bool HistoryAudioPill::isCurrent() const {
    // A paused clip still counts as current, so it keeps its overlay and its running time while
    // the button offers to play.
    return audioPlayer_.playingFileName() && *audioPlayer_.playingFileName() == fileName_;
}

bool HistoryAudioPill::isPlaying() const { return isCurrent() && !audioPlayer_.isPaused(); }

QString HistoryAudioPill::clockText(double seconds) {
    double rounded = std::round(seconds);  // halves away from zero
    // Written as a negation so that it catches NaN as well as negative values before the
    // conversion to an integer. For example 59.5 rounds to 60 and shows as 1:00, 125.4 shows as
    // 2:05, and an hour shows as 60:00.
    if (!(rounded > 0)) rounded = 0;
    const auto whole = qint64(rounded);
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

std::optional<double> HistoryAudioPill::wavFileDuration(const QString& path) {
    const std::unique_ptr<WavFileReader> reader = WavFileReader::open(path);
    // A file that cannot be opened or names no usable sample rate has no duration, which also
    // keeps the division from being by zero. A length of 48000 at a rate of 16000 gives 3 seconds.
    if (!reader || reader->sampleRate() <= 0) return std::nullopt;
    return double(reader->length()) / reader->sampleRate();
}

double HistoryAudioPill::shownLength() const {
    // The loaded clip's length while it plays, the file's own otherwise:
    // the two are the same recording, so idle and playing agree. The stored
    // duration only when the file cannot be read.
    if (isCurrent() && audioPlayer_.player() && audioPlayer_.player()->duration() > 0)
        return audioPlayer_.player()->duration();
    // A file that reads as empty counts as unknown here, and the stored duration is shown in its
    // place.
    if (fileDuration_ && *fileDuration_ > 0) return *fileDuration_;
    return recordDuration_;
}

QString HistoryAudioPill::timeText() const {
    const double length = shownLength();
    // An idle pill shows the length alone, such as 0:12; the current one puts the position before
    // it, as in 0:03 / 0:12.
    if (!isCurrent()) return clockText(length);
    return clockText(audioPlayer_.currentTime()) + QStringLiteral(" / ") + clockText(length);
}

QString HistoryAudioPill::buttonSymbol() const {
    return isPlaying() ? QStringLiteral("pause.circle.fill") : QStringLiteral("play.circle.fill");
}

QString HistoryAudioPill::buttonHelpKey() const {
    return isPlaying() ? QStringLiteral("history.audio.stop") : QStringLiteral("history.audio.play");
}

void HistoryAudioPill::refresh() {
    const QColor colour = isCurrent() ? Symbols::tint(this) : Symbols::secondary(this);
    // The symbol and the colour together identify the icon, so it is rendered again only when one
    // of them differs from the last time.
    const QString look = buttonSymbol() + QLatin1Char(' ') + colour.name(QColor::HexArgb);
    if (look != shownLook_) {  // the progress ticks change nothing here
        shownLook_ = look;
        button_->setIcon(Symbols::icon(buttonSymbol(), colour, 22));
    }
    button_->setToolTip(L10n::string(buttonHelpKey()));
    // Passing no value when another clip is current, or none, removes the overlay; a value of 0
    // would still count as being in progress.
    waveform_->setProgress(isCurrent() ? std::optional<double>(audioPlayer_.progress()) : std::nullopt);
    time_->setText(timeText());
    QPalette palette = time_->palette();
    palette.setColor(QPalette::WindowText, Symbols::secondary(this));
    // The palette is set on the label and not on the pill, so it does not lead back through
    // changeEvent() into refresh().
    time_->setPalette(palette);
}

void HistoryAudioPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(path, quaternaryFill(this));
}

void HistoryAudioPill::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // Forgetting the last look makes refresh() render the icon again under the new palette,
        // even if its symbol and colour name are the same.
        shownLook_.clear();
        refresh();
    }
}
