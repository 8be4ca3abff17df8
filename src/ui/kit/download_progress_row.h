#pragma once

// The row a download shows its progress in (see kit.h): a thin bar from 0 to
// 1000 with no text of its own, and beside it the whole percent in figures
// of one width, so that the text does not shift as it grows. The row lets
// the mouse through to the control it sits in (a picker's row). Main thread.

#include <QWidget>

class QLabel;
class QProgressBar;

namespace kit {

class DownloadProgressRow : public QWidget {
    Q_OBJECT
public:
    // `barWidth` 0: the bar takes the row's width; otherwise it is that wide.
    explicit DownloadProgressRow(int barWidth, QWidget* parent = nullptr);
    QProgressBar* bar() const { return bar_; }
    QLabel* percent() const { return percent_; }
    // Shows `fraction` (0 to 1) on the bar and `percentText` beside it.
    void setProgress(double fraction, const QString& percentText);

private:
    QProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
};

}  // namespace kit
