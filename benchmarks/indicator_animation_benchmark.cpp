// What an animating recording indicator costs. An indicator repaints at its
// frame rate (IndicatorView::kFramesPerSecond, the level monitor's rate of
// about 30 a second) while something moves, and not at all while nothing
// does. Target: less than 2 % of one core for an indicator animating at that
// rate. All CPU times are the process's, so that work Qt hands to its own
// threads counts too.
//
// BM_RecordingFrame/<style> and BM_ProcessingFrame/<style>: the paint of one
// frame into a 360 x 160 panel-sized surface (cleared first, as the panel's
// translucent backing store is) on a clock moved by one frame per frame, the
// recording views fed a speech-like level that changes every frame, once
// every prepared layer is made. core_share_pct: the CPU time of one frame
// times the frame rate, as a share of one core.
//
// BM_RecordingStart/<style>: the first two seconds of a dictation, frame by
// frame as above, from an empty cache of prepared layers (making them
// included); slowest_frame_us: the worst frame.
//
// BM_LiveIndicator/<style>: a real shown indicator with the program's steady
// clock and its own frame timer, fed a new level 30 times a second, for four
// seconds of wall time after one of warm-up; core_share_pct: the process's
// CPU time over that wall time, with the event loop, the timers and the
// platform's backing store; frames_per_second: the paints seen.
// BM_LivePipeline: the same for a bare widget that fills a badge-sized
// rectangle at the same rate: what the platform's paint pipeline costs
// whatever is drawn.
//
// Offscreen by default; QT_QPA_PLATFORM=xcb with a DISPLAY measures the live
// cases on an X server.

#include "ui/indicators/animation_clock.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/indicators/indicator_factory.h"
#include "ui/indicators/indicator_style.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>

namespace {

constexpr double kRate = IndicatorView::kFramesPerSecond;
constexpr double kFrame = 1.0 / kRate;
const QSize kPanel(360, 160);

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A speech-like level as the panel hands it over: the monitor's steps of
// 0.05, three quarters of them.
double speechLevel(int update) {
    const double envelope = 0.5 + 0.5 * std::sin(update * 0.21) * std::sin(update * 0.053 + 1.0);
    const double step = std::round(std::clamp(envelope, 0.0, 1.0) / 0.05) * 0.05;
    return step * 0.75;
}

RecordingIndicatorStyle styleAt(int index) { return allRecordingIndicatorStyles()[index]; }

void setLabel(benchmark::State& state, RecordingIndicatorStyle style) { state.SetLabel(rawValue(style).toStdString()); }

double paintFrame(IndicatorView& view, QImage& surface) {
    const double begin = cpuSeconds();
    surface.fill(Qt::transparent);
    {
        QPainter painter(&surface);
        view.paintIndicator(painter, QRectF(QPointF(0, 0), QSizeF(kPanel)));
    }
    benchmark::DoNotOptimize(surface.constBits());
    return cpuSeconds() - begin;
}

void BM_RecordingFrame(benchmark::State& state) {
    const RecordingIndicatorStyle style = styleAt(int(state.range(0)));
    ManualAnimationClock clock;
    std::unique_ptr<RecordingIndicatorView> view = makeRecordingIndicator(style, 0.0, 83, {}, clock);
    view->resize(kPanel);
    view->show();
    QImage surface(kPanel, QImage::Format_ARGB32_Premultiplied);
    int frame = 0;
    // Two minutes of frames first: every layer the level makes is prepared.
    for (; frame < int(120 * kRate); ++frame) {
        clock.advance(kFrame);
        view->setAudioLevel(speechLevel(frame));
        paintFrame(*view, surface);
    }
    double cpu = 0;
    for (auto _ : state) {
        const double begin = cpuSeconds();
        clock.advance(kFrame);
        view->setAudioLevel(speechLevel(frame++));
        cpu += cpuSeconds() - begin + paintFrame(*view, surface);
    }
    state.counters["core_share_pct"] = cpu / double(state.iterations()) * kRate * 100.0;
    setLabel(state, style);
}
BENCHMARK(BM_RecordingFrame)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

void BM_RecordingStart(benchmark::State& state) {
    const RecordingIndicatorStyle style = styleAt(int(state.range(0)));
    QImage surface(kPanel, QImage::Format_ARGB32_Premultiplied);
    double cpu = 0;
    double slowest = 0;
    int frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        indicator_drawing::clearLayerCache();
        ManualAnimationClock clock;
        std::unique_ptr<RecordingIndicatorView> view = makeRecordingIndicator(style, 0.0, 0, {}, clock);
        view->resize(kPanel);
        view->show();
        state.ResumeTiming();
        for (int frame = 0; frame < int(2 * kRate); ++frame) {
            const double begin = cpuSeconds();
            clock.advance(kFrame);
            view->setAudioLevel(speechLevel(frame));
            const double spent = cpuSeconds() - begin + paintFrame(*view, surface);
            cpu += spent;
            slowest = std::max(slowest, spent);
            ++frames;
        }
    }
    state.counters["core_share_pct"] = cpu / frames * kRate * 100.0;
    state.counters["slowest_frame_us"] = slowest * 1e6;
    setLabel(state, style);
}
BENCHMARK(BM_RecordingStart)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

void BM_ProcessingFrame(benchmark::State& state) {
    const RecordingIndicatorStyle style = styleAt(int(state.range(0)));
    ManualAnimationClock clock;
    std::unique_ptr<ProcessingIndicatorView> view = makeProcessingIndicator(style, std::nullopt, clock);
    view->resize(kPanel);
    view->show();
    QImage surface(kPanel, QImage::Format_ARGB32_Premultiplied);
    for (int frame = 0; frame < int(10 * kRate); ++frame) {
        clock.advance(kFrame);
        paintFrame(*view, surface);
    }
    double cpu = 0;
    for (auto _ : state) {
        const double begin = cpuSeconds();
        clock.advance(kFrame);
        cpu += cpuSeconds() - begin + paintFrame(*view, surface);
    }
    state.counters["core_share_pct"] = cpu / double(state.iterations()) * kRate * 100.0;
    setLabel(state, style);
}
BENCHMARK(BM_ProcessingFrame)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Runs the event loop for a second of warm-up and four measured seconds,
// with `tick` called 30 times a second; reports the process's share of a
// core and the paints `widget` received.
void measureLive(benchmark::State& state, QWidget& widget, const std::function<void()>& tick) {
    PaintCounter counter;
    widget.installEventFilter(&counter);
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, tick);
    ticks.start(33);
    QEventLoop warmUp;
    QTimer::singleShot(1000, &warmUp, &QEventLoop::quit);
    warmUp.exec();
    counter.paints = 0;
    QEventLoop loop;
    QTimer::singleShot(4000, &loop, &QEventLoop::quit);
    QElapsedTimer wall;
    const double begin = cpuSeconds();
    wall.start();
    loop.exec();
    const double cpu = cpuSeconds() - begin;
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    ticks.stop();
    widget.removeEventFilter(&counter);
    state.SetIterationTime(seconds);
    state.counters["core_share_pct"] = cpu / seconds * 100.0;
    state.counters["frames_per_second"] = counter.paints / seconds;
}

void BM_LiveIndicator(benchmark::State& state) {
    const RecordingIndicatorStyle style = styleAt(int(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<RecordingIndicatorView> view = makeRecordingIndicator(style, 0.0, 83, {});
        view->setAttribute(Qt::WA_TranslucentBackground);
        view->resize(kPanel);
        view->show();
        int update = 0;
        measureLive(state, *view, [&] { view->setAudioLevel(speechLevel(update++)); });
        view->hide();
    }
    setLabel(state, style);
}
BENCHMARK(BM_LiveIndicator)->DenseRange(0, 9)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A bare widget repainting a badge-sized rectangle at the indicators' rate.
class BareWidget : public QWidget {
public:
    QRect area{120, 60, 120, 40};
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(area, QColor(26, 26, 26));
    }
};

void BM_LivePipeline(benchmark::State& state) {
    for (auto _ : state) {
        BareWidget widget;
        widget.setAttribute(Qt::WA_TranslucentBackground);
        widget.resize(kPanel);
        widget.show();
        QTimer frames;
        frames.setTimerType(Qt::PreciseTimer);
        QObject::connect(&frames, &QTimer::timeout, [&] { widget.update(widget.area); });
        frames.start(int(std::lround(1000.0 / kRate)));
        measureLive(state, widget, [] {});
        frames.stop();
    }
}
BENCHMARK(BM_LivePipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
