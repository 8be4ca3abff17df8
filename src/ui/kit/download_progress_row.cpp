#include "ui/kit/download_progress_row.h"

#include "ui/kit/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace kit {

DownloadProgressRow::DownloadProgressRow(int barWidth, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    percent_ = settings_ui::makeLabel(QString(), settings_ui::TextStyle::caption2, settings_ui::Shade::secondary, false, this);
    percent_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont digits = percent_->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    percent_->setFont(digits);
    if (barWidth > 0) {
        bar_->setFixedWidth(barWidth);
        layout->addWidget(bar_);
        layout->addWidget(percent_);
        layout->addStretch(1);
    } else {
        bar_->setMaximumHeight(6);
        layout->addWidget(bar_, 1, Qt::AlignVCenter);
        layout->addWidget(percent_, 0, Qt::AlignVCenter);
    }
}

void DownloadProgressRow::setProgress(double fraction, const QString& percentText) {
    bar_->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
    percent_->setText(percentText);
}

}  // namespace kit
