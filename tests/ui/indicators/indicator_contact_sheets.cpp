// Renders one contact sheet per indicator style into a folder:
//   indicator_contact_sheets <folder>
// Each sheet shows the style's recording view at the levels 0, 0.5 and 1
// (0.45 s after the level was set, so the level's animation has
// settled and a ripple or a reel is under way) and its processing twin at
// three moments of its animation, drawn offscreen at twice the size.

#include "core/l10n.h"
#include "ui/indicators/animation_clock.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/indicators/indicator_factory.h"
#include "ui/indicators/indicator_style.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace indicator_drawing;

constexpr double kScale = 2.0;
constexpr double kLevels[] = {0.0, 0.5, 1.0};
constexpr double kMoments[] = {0.0, 0.4, 0.8};
constexpr double kSettle = 0.45;
constexpr double kLabelColumn = 120.0;
constexpr double kTitleHeight = 44.0;
constexpr double kCaptionHeight = 22.0;
constexpr double kGap = 16.0;

// One cell's drawing: a view shown on its own clock, moved to the moment it
// is drawn at.
QImage renderCell(IndicatorView& view, ManualAnimationClock& clock, double seconds, const QSizeF& cell) {
    clock.advance(seconds);
    QImage image(int(cell.width() * kScale), int(cell.height() * kScale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(kScale, kScale);
    view.paintIndicator(painter, QRectF(QPointF(0, 0), cell));
    return image;
}

QSizeF cellSizeFor(RecordingIndicatorStyle style) {
    QSizeF size(200, 120);
    for (double level : kLevels) {
        ManualAnimationClock clock;
        const std::unique_ptr<RecordingIndicatorView> view = makeRecordingIndicator(style, level, 754, {}, clock);
        size = size.expandedTo(QSizeF(view->sizeHint()));
    }
    ManualAnimationClock clock;
    const std::unique_ptr<ProcessingIndicatorView> twin = makeProcessingIndicator(style, std::nullopt, clock);
    return size.expandedTo(QSizeF(twin->sizeHint())) + QSizeF(kGap, kGap);
}

QImage renderSheet(RecordingIndicatorStyle style) {
    const QSizeF cell = cellSizeFor(style);
    const double width = kLabelColumn + 3 * cell.width() + kGap;
    const double height = kTitleHeight + 2 * (kCaptionHeight + cell.height()) + kGap;
    QImage sheet(int(width * kScale), int(height * kScale), QImage::Format_ARGB32_Premultiplied);
    // A desktop-like backdrop, light enough to show the dark indicators and
    // dark enough to show the white card.
    sheet.fill(QColor(0x5b, 0x63, 0x6e));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(kScale, kScale);
    const QFont titleFont = systemFont(18, QFont::Bold);
    const QFont captionFont = systemFont(11, QFont::Medium);
    drawText(painter, QRectF(kGap, 0, width - 2 * kGap, kTitleHeight),
             QStringLiteral("%1 (%2)").arg(title(style), rawValue(style)), titleFont, white(),
             Qt::AlignLeft | Qt::AlignVCenter);

    for (int row = 0; row < 2; ++row) {
        const double top = kTitleHeight + row * (kCaptionHeight + cell.height());
        drawText(painter, QRectF(kGap, top + kCaptionHeight, kLabelColumn - kGap, cell.height()),
                 row == 0 ? QStringLiteral("recording\n(elapsed 754 s)") : QStringLiteral("processing twin"),
                 captionFont, white(0.85), Qt::AlignLeft | Qt::AlignVCenter);
        for (int column = 0; column < 3; ++column) {
            const QPointF origin(kLabelColumn + column * cell.width(), top);
            const QString caption = row == 0 ? QStringLiteral("level %1").arg(kLevels[column])
                                             : QStringLiteral("%1 s after coming on screen").arg(kMoments[column]);
            drawText(painter, QRectF(origin, QSizeF(cell.width(), kCaptionHeight)), caption, captionFont, white(0.85),
                     Qt::AlignHCenter | Qt::AlignBottom);
            painter.fillRect(QRectF(origin + QPointF(4, kCaptionHeight + 4), cell - QSizeF(8, 8)),
                             QColor(255, 255, 255, 18));
            ManualAnimationClock clock;
            QImage image;
            if (row == 0) {
                // Shown silent, then the level arrives (an onset, for the ring pulse).
                std::unique_ptr<RecordingIndicatorView> view = makeRecordingIndicator(style, 0.0, 754, {}, clock);
                view->resize(view->sizeHint());
                view->show();
                view->setAudioLevel(kLevels[column]);
                image = renderCell(*view, clock, kSettle, cell);
            } else {
                std::unique_ptr<ProcessingIndicatorView> view = makeProcessingIndicator(style, std::nullopt, clock);
                view->resize(view->sizeHint());
                view->show();
                image = renderCell(*view, clock, kMoments[column], cell);
            }
            painter.drawImage(QRectF(origin + QPointF(0, kCaptionHeight), cell), image);
        }
    }
    return sheet;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder for the PNG files>\n", argv[0]);
        return 2;
    }
    L10n::setLanguage(QStringLiteral("en"));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    int failures = 0;
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles()) {
        const QString path = QDir(folder).filePath(rawValue(style) + QStringLiteral(".png"));
        if (!renderSheet(style).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ++failures;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return failures == 0 ? 0 : 1;
}
