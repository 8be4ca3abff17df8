// Renders the indicator panel's own views into a folder, for reviewers:
//   indicator_panel_sheets <folder>
// "panel-bar.png": the integrated bar of the five bar styles at the levels 0,
// 0.5 and 1 (profiles on, a profile detected, the stop tip shown) and while
// processing; "panel-controls.png": the bar with its tone tip, with a tone
// chosen and with profiles switched off, and the permissions card with one
// and with both permissions missing; "panel-symbols.png": every symbol of
// the one symbol table. Drawn offscreen at twice the size.

#include "controller/app_view_model.h"
#include "controller/recording_level_monitor.h"
#include "core/l10n.h"
#include "profiles/dictation_selection.h"
#include "support/fake_environment.h"
#include "ui/indicators/animation_clock.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/indicators/indicator_style.h"
#include "ui/kit/indicator_symbols.h"
#include "ui/panels/integrated_indicator_bar.h"
#include "ui/panels/permissions_needed_indicator.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace indicator_drawing;

// Layout is worked out in logical units; only image allocation multiplies by this. A 360 by 160
// panel becomes 720 by 320 pixels.
constexpr double kScale = 2.0;
constexpr QSize kPanel(360, 160);
// Height of the caption strip under each panel, so one sheet row takes 160 + 22 = 182 units.
constexpr double kCaption = 22.0;

// Runs the event loop instead of sleeping, because the level monitor's coroutines need it to make
// progress while we wait.
void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Drives the controller's level monitor until it publishes `level` (and
// keeps it there until the next call).
void publishLevel(RecordingLevelMonitor& monitor, double level) {
    // The previous source is stopped before another is started; for a level of 0 or below,
    // stopping is all that happens.
    monitor.stop();
    if (level <= 0.0) return;
    // The source reports a third of the wanted level, and the loop below waits for the full one:
    // for 0.5 it supplies about 0.167. The level is captured by value because the monitor keeps
    // the source after this function has returned.
    monitor.start([level]() -> QCoro::Task<double> { co_return level / 3.0; }, [] { return true; });
    // The wait ends once the level is within 0.001 of the target, or after about three seconds
    // whatever the level is then.
    QElapsedTimer timer;
    timer.start();
    while (std::abs(monitor.level() - level) > 0.001 && timer.elapsed() < 3000) spin(20);
}

// The view drawn straight into an image, as its paint event draws it.
template <typename Paint>
QImage render(ManualAnimationClock& clock, Paint&& paint) {
    // Callers set up state and tips first; this step then carries the transitions they started
    // forward before anything is painted.
    clock.advance(1.0);  // transitions settle
    QImage image((QSizeF(kPanel) * kScale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kScale);
    // A new QImage holds uninitialised pixels. Clearing to transparent also lets the sheet's plate
    // show through around the view.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter);
    painter.end();
    return image;
}
QImage render(IntegratedIndicatorBar& bar, ManualAnimationClock& clock) {
    return render(clock, [&](QPainter& painter) { bar.paintBar(painter); });
}
QImage render(PermissionsNeededIndicator& card, ManualAnimationClock& clock) {
    return render(clock, [&](QPainter& painter) { card.paintCard(painter); });
}

// One captioned picture of a sheet; the image is expected to have the proportions of kPanel, since
// it is drawn into a rectangle of that size.
struct Cell {
    QString caption;
    QImage image;
};

// Lays the cells out as a grid under a 40 unit title and returns whether the file was saved. Rows
// may differ in length: the longest sets the width, and shorter ones leave background at their
// right.
bool writeSheet(const QString& path, const QString& title, const std::vector<std::vector<Cell>>& rows) {
    const double cellWidth = kPanel.width(), cellHeight = kPanel.height() + kCaption;
    int columns = 0;
    for (const auto& row : rows) columns = std::max(columns, int(row.size()));
    // Five rows of four cells give 1440 by 40 + 5 * 182 = 950 units, saved as 2880 by 1900 pixels.
    const QSizeF size(columns * cellWidth, 40 + rows.size() * cellHeight);
    QImage sheet((size * kScale).toSize(), QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(kScale);
    sheet.fill(QColor(58, 62, 70));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    drawText(painter, QRectF(12, 0, size.width(), 40), title, systemFont(16, QFont::DemiBold), white(),
             Qt::AlignLeft | Qt::AlignVCenter);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const QPointF origin(c * cellWidth, 40 + r * cellHeight);
            // The plate is inset by 4 on each side, which leaves a gap of 8 between neighbours,
            // while the image still covers the whole panel area.
            painter.fillRect(QRectF(origin, QSizeF(kPanel)).adjusted(4, 4, -4, -4), QColor(96, 104, 116));
            painter.drawImage(QRectF(origin, QSizeF(kPanel)), rows[r][c].image);
            drawText(painter, QRectF(origin + QPointF(0, kPanel.height()), QSizeF(cellWidth, kCaption)),
                     rows[r][c].caption, systemFont(11, QFont::Medium), white(0.8));
        }
    }
    painter.end();
    return sheet.save(path);
}

}  // namespace

// Returns 0 when all three sheets were written, 1 when one could not be saved and 2 when the
// folder argument is missing.
int main(int argc, char** argv) {
    // Must come before QApplication is constructed, which is when Qt chooses its platform plugin;
    // no display is needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: indicator_panel_sheets <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    L10n::setLanguage(QStringLiteral("en"));

    AppViewModel viewModel(nullptr, quietEnvironment());
    viewModel.setState(AppState::recording);
    ManualAnimationClock clock;
    DictationProfileSelection& profiles = DictationProfileSelection::shared();
    // Each cell gets a bar of its own, so a tip entered for one cell cannot carry over into the
    // next. The bar is never shown, so its size has to be set by hand.
    const auto makeBar = [&](RecordingIndicatorStyle style, bool toneSelector) {
        auto bar = std::make_unique<IntegratedIndicatorBar>(style, &viewModel, &viewModel.levelMonitor(), profiles,
                                                            &MLXLLMEngine::shared(), 65, toneSelector, [] {}, 1.15,
                                                            clock);
        bar->resize(kPanel);
        return bar;
    };

    std::vector<std::vector<Cell>> barRows;
    const RecordingIndicatorStyle styles[] = {RecordingIndicatorStyle::pulseBadge, RecordingIndicatorStyle::microBars,
                                              RecordingIndicatorStyle::soundRing, RecordingIndicatorStyle::glowPill,
                                              RecordingIndicatorStyle::volumeArc};
    for (RecordingIndicatorStyle style : styles) {
        std::vector<Cell> row;
        for (double level : {0.0, 0.5, 1.0}) {
            // Needed on each pass, because the previous style's last cell left the controller
            // transcribing.
            viewModel.setState(AppState::recording);
            publishLevel(viewModel.levelMonitor(), level);
            // Only the full-level cell has the tone selector and the stop tip.
            auto bar = makeBar(style, level == 1.0);
            if (level == 1.0) bar->controlEntered(IntegratedIndicatorBar::BarTip::stop);
            row.push_back({QStringLiteral("%1, level %2").arg(rawValue(style)).arg(level), render(*bar, clock)});
        }
        publishLevel(viewModel.levelMonitor(), 0.0);
        viewModel.setState(AppState::transcribing);
        auto bar = makeBar(style, false);
        row.push_back({QStringLiteral("%1, transcribing").arg(rawValue(style)), render(*bar, clock)});
        barRows.push_back(std::move(row));
    }
    publishLevel(viewModel.levelMonitor(), 0.0);

    std::vector<std::vector<Cell>> controlRows(2);
    // The loop above ended in the transcribing state, and the control cells show a recording bar.
    viewModel.setState(AppState::recording);
    {
        auto bar = makeBar(RecordingIndicatorStyle::pulseBadge, true);
        bar->controlEntered(IntegratedIndicatorBar::BarTip::tone);
        controlRows[0].push_back({QStringLiteral("tone selector, automatic, tip"), render(*bar, clock)});
    }
    // The tone selection is shared by the whole process, so it is set before the bar is built and
    // cleared after its cell is drawn.
    DictationToneSelection::shared().setSelectedToneId(QStringLiteral("email"));
    {
        auto bar = makeBar(RecordingIndicatorStyle::microBars, true);
        controlRows[0].push_back({QStringLiteral("tone chosen: Email"), render(*bar, clock)});
    }
    DictationToneSelection::shared().setSelectedToneId(std::nullopt);
    profiles.setProfilesEnabledForCurrentDictation(false);
    {
        auto bar = makeBar(RecordingIndicatorStyle::glowPill, true);
        bar->controlEntered(IntegratedIndicatorBar::BarTip::toggle);
        controlRows[0].push_back({QStringLiteral("profiles off for this dictation, tip"), render(*bar, clock)});
    }
    profiles.setProfilesEnabledForCurrentDictation(true);
    using Permission = PermissionsNeededIndicator::Permission;
    for (const QList<Permission>& missing :
         {QList<Permission>{Permission::microphone}, QList<Permission>{Permission::microphone, Permission::accessibility}}) {
        PermissionsNeededModel model(missing);
        // The card gets a pointer to the model, so the model is declared first and outlives it.
        // Both callbacks do nothing.
        PermissionsNeededIndicator card(&model, [] {}, [] {});
        card.resize(kPanel);
        controlRows[1].push_back({QStringLiteral("permissions card, %1 missing").arg(missing.size()), render(card, clock)});
    }

    // If the first sheet cannot be saved the second is not attempted, but the symbol sheet below
    // still is.
    const bool ok = writeSheet(folder + QStringLiteral("/panel-bar.png"), QStringLiteral("Integrated indicator bar"),
                               barRows) &&
                    writeSheet(folder + QStringLiteral("/panel-controls.png"),
                               QStringLiteral("Tone selector, profiles toggle and permissions card"), controlRows);
    // Every symbol, eight to a row, white on the bar's grey.
    const QStringList names = indicatorSymbolNames();
    const double cell = 90;
    const int perRow = 8;
    // Rounds up, so 16 names fill 2 rows and 17 need 3.
    const int rowsOfSymbols = int((names.size() + perRow - 1) / perRow);
    QImage symbols((QSizeF(perRow * cell, rowsOfSymbols * cell) * kScale).toSize(), QImage::Format_ARGB32_Premultiplied);
    symbols.setDevicePixelRatio(kScale);
    symbols.fill(grey(0.1));
    {
        QPainter painter(&symbols);
        // Symbol 10 lands in column 2 of row 1, at (180, 90). The 32 unit symbol is centred by
        // margins of 29, and its name starts 8 units below it.
        for (int i = 0; i < names.size(); ++i) {
            const QPointF origin((i % perRow) * cell, (i / perRow) * cell);
            drawIndicatorSymbol(painter, names[i], QRectF(origin + QPointF(29, 12), QSizeF(32, 32)), white());
            drawText(painter, QRectF(origin + QPointF(2, 52), QSizeF(cell - 4, 34)), names[i],
                     systemFont(9, QFont::Normal), white(0.75), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWrapAnywhere);
        }
    }
    // The painter's block has closed by now, so painting is finished before the image is saved.
    const bool symbolsWritten = symbols.save(folder + QStringLiteral("/panel-symbols.png"));
    if (!ok || !symbolsWritten) {
        std::fprintf(stderr, "could not write the sheets into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
