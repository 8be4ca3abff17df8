// Residency of the models between dictations: the foundation model's
// keep-alive, the optional idle unload and the memory-pressure eviction,
// which share unloadResidentModels(). After an unload the next recording
// reloads the speech engine.

#include "controller/app_view_model_p.h"
#include "core/console.h"
#include "engines/chunk_fallback_transcriber.h"
#include "engines/fluid_audio_engine.h"
#include "system/media/power_source_monitor.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

using namespace controller_detail;

namespace {

constexpr std::chrono::seconds kKeepalivePeriod(300);
constexpr double kRecentDictationSeconds = 600.0;
constexpr int kKeepaliveFailureLimit = 5;
constexpr std::chrono::seconds kIdleCheckPeriod(60);
constexpr double kIdleThresholdSeconds = 1800.0;

void keepaliveLog(const QString& action) { DebugLogger::shared().logKeepalive(action); }

// Whole minutes between two times, truncated.
qint64 wholeMinutes(const QDateTime& since, const QDateTime& now) { return since.secsTo(now) / 60; }

}  // namespace

QDateTime AppViewModel::now() const {
    return environment_.now ? environment_.now() : QDateTime::currentDateTime();
}

QCoro::Task<> AppViewModel::residencySleep(std::chrono::milliseconds length) {
    // The wait must not reach into the controller: it may be gone when the
    // wait ends.
    const auto sleep = environment_.sleep;
    if (sleep) {
        QCoro::Task<> wait = sleep(length);
        co_await wait;
    } else {
        co_await QCoro::sleepFor(length);
    }
}

bool AppViewModel::hasResidentModels() const {
    const bool localModel = environment_.localModelLoaded && environment_.localModelLoaded();
    return transcriptionEngine_ || asrModels_ || localModel;
}

// ---- Keep-alive -------------------------------------------------------------

void AppViewModel::startWarmupKeepalive() {
    if (!environment_.foundationModelAvailable || !environment_.foundationModelAvailable()) return;
    const PowerSourceReading power =
        environment_.powerSource ? environment_.powerSource()
                                 : PowerSourceReading{PowerSourceMonitor::shared().isOnACPower(),
                                                      PowerSourceMonitor::shared().hasBattery()};
    DebugLogger::shared().logPowerSource(power.isOnACPower, power.hasBattery);
    if (keepaliveLoop_) keepaliveLoop_->cancelled = true;
    keepaliveLoop_ = std::make_shared<ResidencyLoop>();
    runKeepalive(keepaliveLoop_);
}

QCoro::Task<> AppViewModel::runKeepalive(std::shared_ptr<ResidencyLoop> loop) {
    QPointer<AppViewModel> self(this);
    int failures = 0;
    while (true) {
        if (loop->cancelled) co_return;
        QCoro::Task<> wait = residencySleep(kKeepalivePeriod);
        co_await wait;
        if (loop->cancelled || !self) co_return;

        const bool onAC = self->environment_.powerSource ? self->environment_.powerSource().isOnACPower
                                                         : PowerSourceMonitor::shared().isOnACPower();
        const bool autoCorrect = boolSetting(QStringLiteral("autoCorrectEnabled"), true);
        const bool idle = self->state_ == AppState::idle;
        const QDateTime current = self->now();
        const std::optional<QDateTime> last = self->lastDictationTime_;
        const bool recent = last && double(last->msecsTo(current)) / 1000.0 < kRecentDictationSeconds;

        if (onAC && autoCorrect && idle && recent) {
            keepaliveLog(QStringLiteral("Starting periodic warmup (AC, idle, last dictation %1min ago)")
                             .arg(wholeMinutes(*last, current)));
            WarmupOutcome outcome = WarmupOutcome::failed;
            if (self->environment_.prewarmFoundationModel) {
                QCoro::Task<WarmupOutcome> warm = self->environment_.prewarmFoundationModel(
                    QStringLiteral("keepalive"), false, self->effectiveTranscriptionContext(), self->targetLanguage());
                outcome = co_await warm;
            }
            if (loop->cancelled || !self) co_return;
            switch (outcome) {
            case WarmupOutcome::warmed: failures = 0; break;
            case WarmupOutcome::skipped:
                // The text service saw no need (a warm-up ran moments ago):
                // nothing failed, so the breaker does not move.
                keepaliveLog(QStringLiteral("Warmup skipped by the text service"));
                break;
            case WarmupOutcome::failed:
                ++failures;
                keepaliveLog(QStringLiteral("Warmup failed (%1/%2 failures)").arg(failures).arg(kKeepaliveFailureLimit));
                break;
            }
        } else {
            QStringList reasons;
            if (!onAC) reasons << QStringLiteral("on battery");
            if (!autoCorrect) reasons << QStringLiteral("auto-correct disabled");
            if (!idle) reasons << QStringLiteral("not idle");
            if (!recent) reasons << QStringLiteral("no recent dictation");
            keepaliveLog(QStringLiteral("Skipped (") + reasons.join(QStringLiteral(", ")) + QStringLiteral(")"));
        }

        if (loop->cancelled) co_return;
        if (failures >= kKeepaliveFailureLimit) {
            keepaliveLog(QStringLiteral("Circuit breaker tripped - stopping keepalive after %1 consecutive failures")
                             .arg(failures));
            if (self->keepaliveLoop_ == loop) self->keepaliveLoop_.reset();
            co_return;
        }
    }
}

// ---- Idle unload ------------------------------------------------------------

void AppViewModel::scheduleIdleUnload() {
    if (!defaults().boolForKey(QStringLiteral("idleUnloadEnabled"))) {
        Console::printLine(QStringLiteral(
            "[IDLE-UNLOAD] disabled (idleUnloadEnabled=false) — models stay resident until memory pressure"));
        return;
    }
    if (idleUnloadLoop_) idleUnloadLoop_->cancelled = true;
    idleUnloadLoop_ = std::make_shared<ResidencyLoop>();
    runIdleUnload(idleUnloadLoop_);
}

QCoro::Task<> AppViewModel::runIdleUnload(std::shared_ptr<ResidencyLoop> loop) {
    QPointer<AppViewModel> self(this);
    while (true) {
        if (loop->cancelled) co_return;
        QCoro::Task<> wait = residencySleep(kIdleCheckPeriod);
        co_await wait;
        if (loop->cancelled || !self) co_return;
        if (self->state_ != AppState::idle || !self->lastModelActivity_) continue;
        const double idleSeconds = double(self->lastModelActivity_->msecsTo(self->now())) / 1000.0;
        if (idleSeconds < kIdleThresholdSeconds) continue;
        if (!self->hasResidentModels()) continue;
        QCoro::Task<> unload = self->unloadResidentModels();
        co_await unload;
    }
}

// ---- Memory pressure ----------------------------------------------------------

void AppViewModel::installMemoryPressureHandler() {
    if (!defaults().boolForKey(QStringLiteral("memoryPressureUnloadEnabled"))) {
        Console::printLine(QStringLiteral(
            "[MEM-PRESSURE] eviction disabled (memoryPressureUnloadEnabled=false) — models stay resident"));
        return;
    }
    QString why;
    memoryPressureSource_ = environment_.makeMemoryPressureSource ? environment_.makeMemoryPressureSource()
                                                                  : MemoryPressureSource::system(&why);
    if (!memoryPressureSource_) {
        // Said once, so that a missing eviction is not a silent one.
        Console::printLine(QStringLiteral("[MEM-PRESSURE] no memory-pressure information, models stay resident: ") +
                           (why.isEmpty() ? QStringLiteral("no source") : why));
        return;
    }
    connect(memoryPressureSource_.get(), &MemoryPressureSource::pressure, this,
            [this](MemoryPressureSource::Level level) { relieveMemoryPressure(level); });
}

QCoro::Task<> AppViewModel::relieveMemoryPressure(MemoryPressureSource::Level level) {
    // Pressure during a dictation is ignored, not deferred.
    if (state_ != AppState::idle || !hasResidentModels()) co_return;
    Console::printLine(QStringLiteral("[MEM-PRESSURE] ") +
                       (level == MemoryPressureSource::Level::critical ? QStringLiteral("critical")
                                                                       : QStringLiteral("warning")) +
                       QStringLiteral(" → freeing resident models"));
    QCoro::Task<> unload = unloadResidentModels();
    co_await unload;
}

// ---- Unloading ------------------------------------------------------------------

QCoro::Task<> AppViewModel::unloadResidentModels() {
    QPointer<AppViewModel> self(this);
    const qint64 idleMinutes = lastModelActivity_ ? wholeMinutes(*lastModelActivity_, now()) : 0;
    QStringList freed;

    if (environment_.localModelLoaded && environment_.localModelLoaded()) {
        if (environment_.unloadLocalModel) {
            QCoro::Task<> unload = environment_.unloadLocalModel();
            co_await unload;
            if (!self) co_return;
        }
        freed << QStringLiteral("MLX");
    }

    if (transcriptionEngine_) {
        const std::shared_ptr<TranscriptionEngine> engine = transcriptionEngine_;
        if (const auto parakeet = std::dynamic_pointer_cast<FluidAudioEngine>(engine)) {
            QCoro::Task<> fallback = parakeet->unloadChunkFallback();
            co_await fallback;
            if (!self) co_return;
        }
        if (const std::shared_ptr<TranscriptionEngine> still = transcriptionEngine_) {
            QCoro::Task<> unload = still->unloadModel();
            co_await unload;
            if (!self) co_return;
        }
        transcriptionEngine_.reset();
        freed << QStringLiteral("Transcription");
    }

    // The controller's own Whisper fallback, lent to Parakeet engines (which
    // never unload what they borrow): its model goes too, or a memory-pressure
    // eviction would leave the fallback's model resident. The fallback stays
    // and loads its model again when next asked.
    if (const std::shared_ptr<ChunkFallbackTranscriber> fallback = residentFallback_; fallback && fallback->isLoaded()) {
        QCoro::Task<> unload = fallback->unload();
        co_await unload;
        if (!self) co_return;
        freed << QStringLiteral("WhisperFallback");
    }

    if (asrModels_) {
        asrModels_.reset();
        if (!freed.contains(QStringLiteral("Transcription"))) freed << QStringLiteral("ASRModels");
    }

    if (!freed.isEmpty())
        Console::printLine(QStringLiteral("[IDLE-UNLOAD] freed %1 after %2min idle")
                               .arg(freed.join(QStringLiteral(", ")))
                               .arg(idleMinutes));
}
