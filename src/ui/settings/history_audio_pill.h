#pragma once

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class HistoryAudioPlayer;
class QLabel;
class QToolButton;
class QVariantAnimation;

// The mini waveform of a kept recording: one rounded bar per value, all of
// them dim, and the part already played drawn again in the tint colour. A
// click anywhere reports its position as a fraction of the width.
class HistoryWaveformView : public QWidget {
    Q_OBJECT
public:
    using TapHandler = std::function<void(double fraction)>;

    HistoryWaveformView(std::vector<float> buckets, std::optional<double> progress, TapHandler onTap,
                        qreal barSpacing, qreal minBarHeight, QWidget* parent = nullptr);

    const std::vector<float>& buckets() const { return buckets_; }
    void setBuckets(std::vector<float> buckets);
    // The played fraction; none while the clip is not the player's current one.
    std::optional<double> progress() const { return progress_; }
    // Changes of the fraction are animated linearly over 0.12 s.
    void setProgress(std::optional<double> progress);
    // The fraction drawn at this moment (the animation's value).
    double shownProgress() const { return shownProgress_; }
    // The width of the played overlay: width × progress clamped to 0 ... 1
    // (0 without progress).
    qreal overlayWidth() const;

    // The bars for `buckets` in a view of `size`: bar width b = max(1,
    // (w − (n − 1) × spacing) / n), bar i at x = i × (b + spacing), as tall as
    // max(minBarHeight, v × h) and centred vertically. None without values.
    static std::vector<QRectF> barRects(const std::vector<float>& buckets, const QSizeF& size, qreal barSpacing,
                                        qreal minBarHeight);
    // The fraction a click at `x` reports in a view `width` wide (clamped to
    // 0 ... 1); none when the width is 0 or less.
    static std::optional<double> tapFraction(qreal x, qreal width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void drawBars(QPainter& painter, const QColor& colour) const;

    std::vector<float> buckets_;
    std::optional<double> progress_;
    TapHandler onTap_;
    qreal barSpacing_;
    qreal minBarHeight_;
    double shownProgress_ = 0.0;
    QVariantAnimation* animation_ = nullptr;
};

// The small player under a history entry whose recording was kept: a play or
// pause button, the waveform (filling as it plays, seeking when clicked) and
// a time read-out. Everything that changes is the shared player's state, so
// every pill follows it: only the pill of the loaded clip shows the pause
// symbol, the tint colour, the played overlay and "position / length".
class HistoryAudioPill : public QWidget {
    Q_OBJECT
public:
    HistoryAudioPill(QString fileName, QString audioURL, std::vector<float> buckets, double recordDuration,
                     HistoryAudioPlayer& audioPlayer, QWidget* parent = nullptr);

    const QString& fileName() const { return fileName_; }
    // The player's loaded clip is this one (playing or paused).
    bool isCurrent() const;
    bool isPlaying() const;
    // The length the read-out shows: the recording file's own (the loaded
    // clip's while current); the record's stored duration only when the file
    // cannot be read.
    double shownLength() const;
    // "0:42", or "0:07 / 0:42" while current.
    QString timeText() const;
    // The symbol the button shows ("play.circle.fill" or "pause.circle.fill").
    QString buttonSymbol() const;
    // The button's help text key ("history.audio.play" or "history.audio.stop").
    QString buttonHelpKey() const;

    QToolButton* playButton() const { return button_; }
    HistoryWaveformView* waveform() const { return waveform_; }
    QLabel* timeLabel() const { return time_; }

    // Rounds the seconds to the nearest whole number (halves away from zero),
    // negative as 0, "%d:%02d" with whole minutes (not folded into hours).
    static QString clockText(double seconds);
    // The length of a WAV file from its header; none when it cannot be read.
    static std::optional<double> wavFileDuration(const QString& path);

signals:
    // A start or seek found the recording gone: the row shows it as missing.
    void audioMissing();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    // After asking the player to play: when nothing plays because the file
    // is gone, says so.
    void checkStarted();

    QString fileName_;
    QString audioURL_;
    double recordDuration_;
    std::optional<double> fileDuration_;
    HistoryAudioPlayer& audioPlayer_;
    QToolButton* button_ = nullptr;
    HistoryWaveformView* waveform_ = nullptr;
    QLabel* time_ = nullptr;
    // The button's symbol and colour as last drawn.
    QString shownLook_;
};
