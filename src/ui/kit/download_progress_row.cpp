/*
 * Shows download progress as a bar with a percent text, in one of two layouts chosen by the
 * constructor. One puts both on a single line and lets clicks through; the other puts a caption
 * and the percent under the bar, with an optional cancel button that emits cancelRequested.
 * Progress goes through setProgress in either layout.
 */
#include "ui/kit/download_progress_row.h"

#include "core/l10n.h"
#include "ui/kit/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kit {

namespace {

QProgressBar* makeBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // A thousand steps let the bar move by tenths of a percent; setProgress scales to this range.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    return bar;
}

// The percent in figures of one width.
QLabel* makePercent(settings_ui::TextStyle style, QWidget* parent) {
    QLabel* percent = settings_ui::makeLabel(QString(), style, settings_ui::Shade::secondary, false, parent);
    QFont digits = percent->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    percent->setFont(digits);
    return percent;
}

}  // namespace

DownloadProgressRow::DownloadProgressRow(int barWidth, QWidget* parent) : QWidget(parent) {
    // Mouse events pass through the row and its children to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    bar_ = makeBar(this);
    percent_ = makePercent(settings_ui::TextStyle::caption2, this);
    percent_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A positive width fixes the bar and leaves spare room at the end of the row; zero or less
    // lets the bar stretch to fill it.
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

DownloadProgressRow::DownloadProgressRow(Under form, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The bar gives way to the button; the texts keep their line.
    auto* barLine = new QHBoxLayout;
    bar_ = makeBar(this);
    barLine->addWidget(bar_, 1);
    if (form.cancel) {
        cancel_ = new QPushButton(L10n::string("menu.cancel"), this);
        // With the focus on it in a dialog, Return presses this button rather than the dialog's
        // default one.
        cancel_->setAutoDefault(true);
        cancel_->setAccessibleName(L10n::string("download.cancel.accessible"));
        settings_ui::setTextStyle(cancel_, settings_ui::TextStyle::caption);
        connect(cancel_, &QPushButton::clicked, this, &DownloadProgressRow::cancelRequested);
        barLine->addWidget(cancel_);
    }
    caption_ = settings_ui::makeLabel(QString(), settings_ui::TextStyle::caption, settings_ui::Shade::secondary, false, this);
    percent_ = makePercent(settings_ui::TextStyle::caption, this);
    // As wide as the widest figure in either way of writing it, so that
    // the caption beside it stays put.
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    int widest = 0;
    // The localised form may be wider than the plain one, for example with a space before the
    // sign, so both are measured in the label's own font.
    for (const QString& full : {QStringLiteral("100%"), L10n::string(QStringLiteral("%lld%%"), {qlonglong(100)})}) {
        percent_->setText(full);
        widest = std::max(widest, percent_->sizeHint().width());
    }
    // The label served only for measuring and stays empty until setProgress is called.
    percent_->clear();
    // A minimum, not a fixed width, so a longer text can still widen the label.
    percent_->setMinimumWidth(widest);
    auto* textLine = new QHBoxLayout;
    textLine->addWidget(caption_, 1);
    textLine->addWidget(percent_);
    layout->addLayout(barLine);
    layout->addLayout(textLine);
}

void DownloadProgressRow::setProgress(double fraction, const QString& percentText) {
    // Fractions outside 0 to 1 are clamped, and the rest rounded to the nearest step: 0.4567 gives
    // 457. The text is shown as passed and is not derived from the fraction, so the caller keeps
    // the two in agreement.
    bar_->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
    percent_->setText(percentText);
}

void DownloadProgressRow::setCaption(const QString& text) {
    // Only the layout with the texts under the bar creates a caption, hence the test.
    if (caption_) caption_->setText(text);
}

}  // namespace kit
