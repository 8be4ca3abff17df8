// The integrated indicator bar drawing frames as its animations ask for them
// (30 a second): while recording (the seconds ticking; a steady level asks
// for no frames at all, so this is the cost of a redraw) and while processing (the spinner, and for the volume arc the sweep
// travelling round the capsule). Each frame is painted into an image the
// size of the panel, as the panel's backing store would be. The counter
// "core_percent" is the share of one core the bar costs at its frame rate
// (frame time × 30 frames a second); target: well under 2 %.

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "profiles/dictation_selection.h"
#include "ui/indicators/animation_clock.h"
#include "ui/panels/integrated_indicator_bar.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr double kFramesPerSecond = 30.0;

AppViewModel::Environment quiet() {
    AppViewModel::Environment env;
    env.microphoneAuthorized = [] { return true; };
    env.accessibilityTrusted = [] { return true; };
    env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
    env.platformSpeechAvailable = [] { return false; };
    env.ensureUpdaterManager = [] {};
    return env;
}

struct Stage {
    QTemporaryDir home;
    std::unique_ptr<AppViewModel> viewModel;
    ManualAnimationClock clock;
    QImage frame{QSize(360, 160), QImage::Format_ARGB32_Premultiplied};

    Stage() {
        UserDefaults::setStandard(std::make_shared<UserDefaults>(home.filePath(QStringLiteral("settings.json"))));
        L10n::setLanguage(QStringLiteral("en"));
        viewModel = std::make_unique<AppViewModel>(nullptr, quiet());
    }
    std::unique_ptr<IntegratedIndicatorBar> bar(RecordingIndicatorStyle style, bool recording) {
        viewModel->setState(recording ? AppState::recording : AppState::transcribing);
        auto bar = std::make_unique<IntegratedIndicatorBar>(style, viewModel.get(), &viewModel->levelMonitor(),
                                                            DictationProfileSelection::shared(), &MLXLLMEngine::shared(),
                                                            65, true, [] {}, 1.15, clock);
        bar->resize(frame.size());
        return bar;
    }
    void paint(QWidget& widget) {
        frame.fill(Qt::transparent);
        widget.render(&frame, QPoint(), QRegion(), QWidget::DrawChildren);
    }
};

Stage& stage() {
    static Stage s;
    return s;
}

void reportShare(benchmark::State& state) {
    state.counters["core_percent"] = benchmark::Counter(
        1.0 / (kFramesPerSecond * 100.0), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BarProcessingFrame(benchmark::State& state) {
    const auto style = static_cast<RecordingIndicatorStyle>(state.range(0));
    std::unique_ptr<IntegratedIndicatorBar> bar = stage().bar(style, false);
    for (auto _ : state) {
        stage().clock.advance(1.0 / kFramesPerSecond);
        stage().paint(*bar);
    }
    reportShare(state);
    state.SetLabel(rawValue(style).toStdString());
}

void BM_BarRecordingFrame(benchmark::State& state) {
    const auto style = static_cast<RecordingIndicatorStyle>(state.range(0));
    std::unique_ptr<IntegratedIndicatorBar> bar = stage().bar(style, true);
    int elapsed = 0;
    for (auto _ : state) {
        // A second's tick every thirty frames.
        stage().clock.advance(1.0 / kFramesPerSecond);
        if (++elapsed % 30 == 0) bar->setElapsedSeconds(elapsed / 30);
        stage().paint(*bar);
    }
    reportShare(state);
    state.SetLabel(rawValue(style).toStdString());
}

}  // namespace

BENCHMARK(BM_BarProcessingFrame)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarRecordingFrame)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
