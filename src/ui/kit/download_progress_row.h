#pragma once

// The row a download shows its progress in (see kit.h): a bar from 0 to
// 1000 with no text of its own, at the nearest per mille, and the whole
// percent in figures of one width, so that the text does not shift as it
// grows. The percent's words come from the caller ("42%", or "42 %" where
// its tables say so). Two forms:
//
//   beside  the percent beside a thin bar: a picker's row, an engine card,
//           a sheet's one bar. The row lets the mouse through to the control
//           it sits in (a picker's row).
//   under   the bar across the row, with a Cancel button at its end where
//           asked; under it a caption ("Downloading model…") and, at the
//           bar's end, the percent, as wide as "100%" so that the caption
//           stays put: a window's or a panel's download.
//
// Main thread.

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kit {

class DownloadProgressRow : public QWidget {
    Q_OBJECT
public:
    // The form under the bar; `cancel`: a Cancel button at the bar's end.
    struct Under {
        bool cancel = false;
    };

    // The form beside the bar. `barWidth` 0: the bar takes the row's width;
    // otherwise it is that wide.
    explicit DownloadProgressRow(int barWidth, QWidget* parent = nullptr);
    explicit DownloadProgressRow(Under form, QWidget* parent = nullptr);

    QProgressBar* bar() const { return bar_; }
    QLabel* percent() const { return percent_; }
    // The caption under the bar; none in the form beside it.
    QLabel* caption() const { return caption_; }
    // The Cancel button (its accessible name says what it stops); none
    // unless asked for. A click emits cancelRequested().
    QPushButton* cancelButton() const { return cancel_; }

    // Shows `fraction` (0 to 1) on the bar and `percentText` beside it.
    void setProgress(double fraction, const QString& percentText);
    void setCaption(const QString& text);

signals:
    void cancelRequested();

private:
    QProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* caption_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace kit
