/*
 * Loads one local language model at a time and generates text with it. load() joins the running
 * LoadJob or starts one; runLoad() drives it through loadContainer(), which downloads the files
 * and opens them on the worker pool, and then publishes container_ and the load state. generate()
 * needs that loaded state and runs on a serial queue with its own hold on the container, so an
 * unload cannot free a model in use. Load numbers decide whether an ending load may still change
 * the engine's state and whether a cancelled model's files may be deleted.
 */
#include "llm/mlx_llm_engine.h"
#include "platform/settings_keys.h"

#include "base/murmela_cache_manager.h"
#include "core/async.h"
#include "core/console.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"
#include "llm/hf_hub_adapters.h"
#include "platform/user_defaults.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

// Results of co_await are kept in named locals throughout (g++ 12).

namespace {

const QString kSelectedModelKey = SettingsKeys::selectedMLXModel;

// Hidden and system entries count too, so a folder holding nothing but a dot file is not empty. A
// folder that does not exist gives an empty list and so false.
bool hasEntries(const QString& folder) {
    return !QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
}

void writeMarker(const QString& folder) {
    // The marker is an empty file; its existence alone is what isDownloaded() tests.
    QFile marker(folder + QLatin1Char('/') + MLXLLMEngine::completionMarkerName);
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) marker.close();  // a failed write is ignored
}

// Milliseconds since 1 January 2001, truncated: the seed of a generation.
std::uint64_t generationSeed() {
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    const qint64 ms = reference.msecsTo(QDateTime::currentDateTimeUtc());
    // A clock set before 2001 gives a negative count, which would wrap to a huge unsigned number;
    // it becomes 0 instead.
    return std::uint64_t(std::max<qint64>(0, ms));
}

}  // namespace

// The loaded model with its tokenizer.
struct MLXLLMEngine::Container {
    std::shared_ptr<HFTokenizerAdapter> tokenizer;
    std::shared_ptr<LanguageModel> model;
    std::vector<int> extraStops;  // the configuration's extra end-of-sequence tokens
};

// One load task: the model it loads, whether it was cancelled, how it ended.
struct MLXLLMEngine::LoadJob {
    ModelChoice model = ModelChoice::gemma4_e2b;
    // The value of loadGeneration_ when this load began. runLoad() compares the two at the end to
    // learn whether a newer load has started.
    qint64 generation = 0;
    // Set from outside, by cancelDownload() or the engine's destructor. The load does not stop on
    // the spot but looks at the flag after its waits.
    bool cancelled = false;
    bool finished = false;
    // Null after a success. Every caller that waited for this job rethrows it, so they all see the
    // same outcome.
    std::exception_ptr error;
    std::shared_ptr<async::Event> done = std::make_shared<async::Event>();
    // Null until loadContainer() is about to download and again after the load has ended, which is
    // why those who cancel test it first.
    std::unique_ptr<HFHubDownloader> downloader;
};

MLXLLMEngine& MLXLLMEngine::shared() {
    // Never deleted, so its destructor does not run at program exit, when other static objects may
    // already be gone.
    static MLXLLMEngine* instance = new MLXLLMEngine();
    return *instance;
}

MLXLLMEngine::MLXLLMEngine(QObject* parent)
    : QObject(parent), queue_(std::make_shared<SerialQueue>(QStringLiteral("com.talvo.app.mlx-llm-engine"))) {
    backfillCompletionMarkers();
}

MLXLLMEngine::~MLXLLMEngine() {
    // Cancels without waiting. The queued generation holds the container and the load's coroutines
    // hold the job, so both stay valid after the engine is gone.
    cancelGenerations();
    if (loadTask_) {
        loadTask_->cancelled = true;
        if (loadTask_->downloader) loadTask_->downloader->cancel();
    }
}

// MARK: - Catalogue and files

MLXLLMEngine::ModelConfiguration MLXLLMEngine::modelConfiguration(ModelChoice model) {
    ModelConfiguration configuration;
    const std::optional<CatalogueModel> entry = ModelCatalogue::find(ModelFamily::languageModel, rawValue(model));
    if (entry) configuration.identifier = entry->repository;
    // The exports' commits cannot be known in advance: the catalogue names
    // none, and the first download resolves "main" once and keeps the
    // commit (HFHubDownloader).
    if (entry && !entry->revision.isEmpty()) configuration.revision = entry->revision;
    // loadContainer() looks this token up in the tokenizer and fails the load when it is absent.
    configuration.extraEOSTokens = {QStringLiteral("<turn|>")};
    return configuration;
}

QString MLXLLMEngine::modelDirectory(ModelChoice model) {
    return HFHubDownloader::repositoryFolder(modelConfiguration(model).identifier);
}

const QStringList& MLXLLMEngine::downloadPatterns() { return ModelCatalogue::languageModelFilePatterns(); }

// Files without the marker do not count, because a folder may hold only part of a model.
bool MLXLLMEngine::isDownloaded(ModelChoice model) const {
    const QString folder = modelDirectory(model);
    if (!QFileInfo::exists(folder) || !hasEntries(folder)) return false;
    return QFileInfo::exists(folder + QLatin1Char('/') + completionMarkerName);
}

void MLXLLMEngine::backfillCompletionMarkers() {
    UserDefaults& defaults = UserDefaults::standard();
    // Runs once per settings store. Afterwards only a successful load writes markers.
    if (defaults.boolForKey(markersBackfilledKey)) return;
    for (ModelChoice model : allMLXModelChoices()) {
        const QString folder = modelDirectory(model);
        if (!QFileInfo(folder).isDir() || !hasEntries(folder)) continue;
        // Only a download the downloader finished counts: a folder with
        // some files but no verified completion is left unmarked.
        if (!ModelHubDownloader::isComplete(folder, modelConfiguration(model).identifier)) continue;
        writeMarker(folder);
    }
    // Set after the loop, so a run that was interrupted starts over at the next launch.
    defaults.setBool(markersBackfilledKey, true);
}

MLXLLMEngine::ModelChoice MLXLLMEngine::selectedModel() {
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(kSelectedModelKey);
    if (stored) {
        // A stored value that names no known model falls through to the default below.
        if (const std::optional<ModelChoice> model = mlxModelChoiceFromRawValue(*stored)) return *model;
    }
    return ModelChoice::gemma4_e2b;
}

// MARK: - State

void MLXLLMEngine::setLoadState(LoadState state) {
    // An unchanged state sends no signal. The new one is stored before the signal goes out, so a
    // listener that asks the engine sees it.
    if (loadState_ == state) return;
    loadState_ = std::move(state);
    emit loadStateChanged();
}

void MLXLLMEngine::setCurrentModel(std::optional<ModelChoice> model) {
    if (currentModel_ == model) return;
    currentModel_ = model;
    emit currentModelChanged();
}

void MLXLLMEngine::applyProgress(const std::weak_ptr<LoadJob>& weak, double fraction) {
    // Only the running load's own progress moves its loading state; what
    // arrives after it has ended (or for a replaced load) is dropped.
    const std::shared_ptr<LoadJob> job = weak.lock();
    // Reports are queued, so one may arrive after cancelDownload() has emptied loadTask_; without
    // this test it would move the state of a load that no longer counts.
    if (!job || job->finished || job->cancelled || job != loadTask_ || loadState_.kind != LoadState::Kind::loading) return;
    setLoadState(LoadState::loading(std::clamp(fraction, 0.0, 1.0)));
}

// MARK: - Loading

QCoro::Task<> MLXLLMEngine::waitFor(std::shared_ptr<LoadJob> job) {
    if (job->finished) co_return;
    // The raw pointer stays valid across the wait because the coroutine's frame holds the job,
    // which holds the event.
    async::Event* event = job->done.get();
    QCoro::Task<bool> waiting = async::anyOf({event}, std::chrono::milliseconds(-1));
    co_await waiting;
}

// Returns once the model is loaded and throws the load's error otherwise. Callers asking for the
// model already being loaded share that one load; callers asking for another wait for it to end
// and then start their own.
QCoro::Task<> MLXLLMEngine::load(std::optional<ModelChoice> requested) {
    const ModelChoice model = requested.value_or(selectedModel());
    if (loadState_.kind == LoadState::Kind::loaded && currentModel_ == model) co_return;

    QPointer<MLXLLMEngine> self(this);
    // A loop, because several callers may wake from the same wait: the first to resume may start a
    // new load, and the others must then look again before starting theirs.
    while (loadTask_) {
        const std::shared_ptr<LoadJob> running = loadTask_;
        QCoro::Task<> waiting = waitFor(running);
        co_await waiting;
        if (!self) co_return;
        // Also holds for a cancelled load, whose waiters get MLXLoadCancelledError from here.
        if (running->model == model) {
            if (running->error) std::rethrow_exception(running->error);
            co_return;
        }
        // Another model's load has ended; its outcome is not ours.
        if (loadState_.kind == LoadState::Kind::loaded && currentModel_ == model) co_return;
    }

    const qint64 generation = ++loadGeneration_;
    auto job = std::make_shared<LoadJob>();
    job->model = model;
    job->generation = generation;
    // In place before runLoad() starts, since applyProgress() and the end of runLoad() both
    // compare their job with it.
    loadTask_ = job;
    // Kept per model, so that cancelDownload() can tell a later load of the same model from a
    // later load of another.
    latestLoadOf_[int(model)] = generation;
    runLoad(job);  // runs on its own; every caller waits for `job`
    QCoro::Task<> waiting = waitFor(job);
    co_await waiting;
    if (!self) co_return;
    // runLoad() has normally cleared this already. The comparison protects a newer load that was
    // started before this caller resumed.
    if (loadGeneration_ == generation && loadTask_ == job) loadTask_.reset();
    if (job->error) std::rethrow_exception(job->error);
}

// Waits for cancelled loads of the same model, downloads, then opens tokenizer and model on the
// worker pool. Each stage is followed by a look at the cancelled flag, and a cancelled load ends
// in an exception instead of a container.
QCoro::Task<std::shared_ptr<MLXLLMEngine::Container>> MLXLLMEngine::loadContainer(std::shared_ptr<LoadJob> job) {
    const ModelConfiguration configuration = modelConfiguration(job->model);
    QPointer<MLXLLMEngine> self(this);
    const std::weak_ptr<LoadJob> weak = job;
    // A cancelled load of the same model may still be ending (its download
    // unwinding, its model opening): this one starts on the files once that
    // load has let go of them.
    while (true) {
        // Searched afresh after each wait, since the list can change while this coroutine is
        // suspended and an iterator into it would not survive that.
        const auto ending = std::find_if(endingLoads_.begin(), endingLoads_.end(), [&](const std::shared_ptr<LoadJob>& other) {
            return other != job && other->model == job->model && !other->finished;
        });
        if (ending == endingLoads_.end()) break;
        const std::shared_ptr<LoadJob> other = *ending;
        QCoro::Task<> waiting = waitFor(other);
        co_await waiting;
        if (!self) throw MLXLoadCancelledError();
        if (job->cancelled) throw MLXLoadCancelledError();
    }
    // A cancellation before this point found no downloader to stop and could only set the flag,
    // which the loop above tests after its waits.
    job->downloader = std::make_unique<HFHubDownloader>();
    // The line is printed when the whole percentage changes; the state follows every report.
    auto printed = std::make_shared<qint64>(-1);
    HFHubDownloader::Progress progress = [self, weak, printed](const HubProgress& report) {
        // Truncated, so 0.129 gives 12. The last printed value starts at -1, which lets 0% be
        // printed too.
        const qint64 percent = qint64(report.fractionCompleted * 100.0);
        if (percent != *printed) {
            *printed = percent;
            Console::printLine(QStringLiteral("[MLX_SPIKE] download %1% (%2/%3)")
                                   .arg(percent)
                                   .arg(report.completedUnitCount)
                                   .arg(report.totalUnitCount));
        }
        const double fraction = report.fractionCompleted;
        // Posted to the application object's thread, where the state is changed. By the time it
        // runs the engine may be gone or the load over, hence the test here and those in
        // applyProgress().
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, weak, fraction] {
                if (self) self->applyProgress(weak, fraction);
            },
            Qt::QueuedConnection);
    };
    // Taken on every load, also when the model is already on disk; the returned folder is where
    // the files are opened from.
    QCoro::Task<QString> fetching =
        job->downloader->download(configuration.identifier, configuration.revision, downloadPatterns(), false, progress);
    const QString folder = co_await fetching;
    // The download may have completed just before the cancellation reached it, so its normal
    // return does not prove the load is still wanted.
    if (job->cancelled) throw MLXLoadCancelledError();

    QStringList extra = QStringList(configuration.extraEOSTokens.begin(), configuration.extraEOSTokens.end());
    // The closure takes copies and touches no engine member, because it runs on another thread and
    // may outlast the engine.
    QCoro::Task<std::shared_ptr<Container>> opening = async::onWorkerPool([folder, extra] {
        auto container = std::make_shared<Container>();
        container->tokenizer = HFTokenizerLoader::load(folder);
        // The model is opened with the tokenizer, so the tokenizer has to come first.
        container->model = LanguageModel::load(folder, container->tokenizer->upstream());
        for (const QString& token : extra) {
            const std::optional<int> id = container->tokenizer->convertTokenToId(token);
            // Failing here is better than a model that loads but cannot recognise this end of its
            // answer.
            if (!id)
                throw LanguageModelError(LanguageModelError::Kind::invalidModel,
                                         QStringLiteral("the tokenizer of %1 has no end-of-sequence token \"%2\"").arg(folder, token));
            container->extraStops.push_back(*id);
        }
        return container;
    });
    std::shared_ptr<Container> container = co_await opening;
    // Opening the model cannot be interrupted. A cancellation during it takes effect here, and the
    // opened container is released.
    if (job->cancelled) throw MLXLoadCancelledError();
    co_return container;
}

// Carries one job from start to end and reports through the job, not by throwing: whatever happens
// in loadContainer() is caught, sorted into success, cancellation or failure, and stored for the
// waiting callers.
QCoro::Task<> MLXLLMEngine::runLoad(std::shared_ptr<LoadJob> job) {
    QPointer<MLXLLMEngine> self(this);
    const ModelChoice model = job->model;
    if (currentModel_ && *currentModel_ != model) {
        Console::printLine(QStringLiteral("[MLX_SPIKE] unloading previous model: ") + displayName(*currentModel_));
        // Before the new load, so that the engine does not hold two models in memory. It also
        // resets state and current model, so both are set after it.
        unload();
    }
    setLoadState(LoadState::loading(0.0));
    setCurrentModel(model);
    QElapsedTimer timer;
    timer.start();
    const ModelConfiguration configuration = modelConfiguration(model);
    Console::printLine(QStringLiteral("[MLX_SPIKE] starting load: ") + displayName(model));
    Console::printLine(QStringLiteral("[MLX_SPIKE] HF model id: ") + configuration.name());

    std::shared_ptr<Container> container;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::shared_ptr<Container>> loading = loadContainer(job);
        std::shared_ptr<Container> loaded = co_await loading;
        container = std::move(loaded);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // A load that a newer one has replaced leaves the engine's state to it.
    const bool latest = loadGeneration_ == job->generation;
    bool cancelled = job->cancelled;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const MLXLoadCancelledError&) {
            cancelled = true;
        } catch (const ModelHubDownloadError& error) {
            // A cancelled download surfaces as a downloader error; without this case the user
            // would be shown a failure for their own cancellation.
            cancelled = cancelled || error.failure() == DownloadFailure::cancelled;
        } catch (...) {
        }
    }
    if (!failure && !cancelled) {
        if (latest) {
            container_ = container;
            // The marker first: whoever hears of the loaded state finds the
            // model downloaded.
            const QString folder = modelDirectory(model);
            if (QFileInfo(folder).isDir()) writeMarker(folder);
            setLoadState(LoadState::loaded());
            const double seconds = double(timer.elapsed()) / 1000.0;
            Console::printLine(QStringLiteral("[MLX_SPIKE] LOADED %1 in %2s").arg(displayName(model)).arg(seconds, 0, 'f', 2));
            logger_.info(QStringLiteral("Loaded %1 in %2s").arg(displayName(model)).arg(seconds, 0, 'f', 2));
        }
    } else if (cancelled) {
        Console::printLine(QStringLiteral("[MLX_SPIKE] load cancelled"));
        // The state may already be idle, as cancelDownload() sets it without waiting for this
        // point.
        if (latest && loadState_.kind == LoadState::Kind::loading) setLoadState(LoadState::idle());
        // Replaces whatever exception the unwinding produced, so waiters see one type for every
        // cancellation.
        failure = std::make_exception_ptr(MLXLoadCancelledError());
    } else {
        QString description;
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            description = describeFailure(error);
            text = QString::fromUtf8(error.what());
        } catch (...) {
            description = text = QStringLiteral("unknown error");
        }
        Console::printLine(QStringLiteral("[MLX_SPIKE] LOAD FAILED: ") + text);
        MurmelaCacheManager::shared().logCacheHealth(QStringLiteral("mlx load/download failed (") + displayName(model) +
                                                     QLatin1Char(')'));
        if (latest) setLoadState(LoadState::failed(description));
    }
    job->error = failure;
    // Outcome and flag are in place before the event below is set: a waiter reads the error as
    // soon as it resumes, and one that comes later returns at once on the flag.
    job->finished = true;
    // The downloader must outlive its download, which has ended by now.
    job->downloader.reset();
    // A finished load is no longer the one in flight, even before its
    // callers have resumed: a load asked for meanwhile starts its own
    // instead of waiting on this one again and again.
    if (loadTask_ == job) loadTask_.reset();
    endingLoads_.removeAll(job);
    // Last, because waiters may act on everything above once they resume, including the cleared
    // loadTask_ and the list of ending loads.
    job->done->set();
}

void MLXLLMEngine::unload() {
    // Gives up only the engine's own hold. A generation in progress has its copy, and the memory
    // is freed when that ends.
    container_.reset();
    setLoadState(LoadState::idle());
    setCurrentModel(std::nullopt);
    logger_.info(QStringLiteral("Unloaded MLX model and cleared cache"));
}

// Cancels the running load, whichever model it is for. With a model given, that model's files are
// deleted as well, later and only if no new load wants them; without one the files stay.
void MLXLLMEngine::cancelDownload(std::optional<ModelChoice> model) {
    // Taken out at once, so that a load requested right after this starts its own job instead of
    // joining the cancelled one.
    const std::shared_ptr<LoadJob> cancelled = std::exchange(loadTask_, nullptr);
    if (cancelled) {
        cancelled->cancelled = true;
        if (cancelled->downloader) cancelled->downloader->cancel();
        // Lets a new load of the same model find this one and wait until it has let go of the
        // files.
        if (!cancelled->finished) endingLoads_ << cancelled;
    }
    if (loadState_.kind == LoadState::Kind::loading) setLoadState(LoadState::idle());
    if (!model) return;
    QPointer<MLXLLMEngine> self(this);
    const ModelChoice target = *model;
    // The loads started up to now; a later load of the model wants its files.
    const qint64 cancelledUpTo = loadGeneration_;
    // Deletes once the cancelled task has ended, so that nothing it still
    // writes lands in a folder that has gone. The deletion belongs to this
    // cancellation: when a load of the same model has started meanwhile
    // (profiles switched off and on again), its files stay.
    [](QPointer<MLXLLMEngine> self, std::shared_ptr<LoadJob> job, ModelChoice target, qint64 cancelledUpTo) -> QCoro::Task<> {
        // The lambda captures nothing on purpose: its closure is gone once the statement ends,
        // while parameters live on in the coroutine's frame.
        if (job && self) {
            QCoro::Task<> waiting = self->waitFor(job);
            co_await waiting;
        }
        if (!self) co_return;
        // If the cancellation came at load 4 and the same model was loaded again as 5, then 5 > 4
        // and the files stay. A load 5 of another model leaves this model's entry at 4 or lower,
        // and a model never loaded has 0, so the deletion goes ahead.
        if (self->latestLoadOf_.value(int(target), 0) > cancelledUpTo) {
            self->logger_.info(QStringLiteral("Kept %1: a new load of it started after the cancelled one").arg(displayName(target)));
            co_return;
        }
        self->deleteModel(target);
    }(self, cancelled, target, cancelledUpTo);
}

void MLXLLMEngine::deleteModel(ModelChoice model) {
    const QString folder = modelDirectory(model);
    // Cleaned paths resolve "..", and the slash added to the root in the test keeps out a sibling
    // such as "models-old" as well as the root itself, which an empty identifier would name.
    const QString root = QDir::cleanPath(HFHubDownloader::downloadBase() + QStringLiteral("/models"));
    // Only ever a folder inside the engine's share of the cache.
    if (QDir::cleanPath(folder).startsWith(root + QLatin1Char('/')) && !QFileInfo(folder).isSymLink()) {
        QDir(folder).removeRecursively();  // a failure, such as a missing folder, is ignored
        // The staging folder of an unfinished download is separate from the finished folder and
        // would otherwise remain.
        ModelHubDownloader::removePartialDownload(folder);
    }
    // Also applies while the model is still loading, since it is the current model from the start
    // of its load.
    if (currentModel_ == model) unload();
}

// MARK: - Generation

void MLXLLMEngine::cancelGenerations() {
    // Flags are held weakly, so those of generations that have ended and been released are simply
    // skipped. Setting a flag asks for the end; nothing here waits for it.
    for (const std::weak_ptr<std::atomic<bool>>& weak : runningGenerations_) {
        if (const std::shared_ptr<std::atomic<bool>> flag = weak.lock()) flag->store(true);
    }
}

// Does not load anything: without a loaded model it throws. The work is done on the serial queue,
// one generation after another, with everything it needs copied or shared beforehand so that it
// does not touch the engine.
QCoro::Task<MLXLLMEngine::GenerationResult> MLXLLMEngine::generate(QString system, QString user, int maxTokens,
                                                                   float temperature, GenerationOptions options) {
    if (!container_ || loadState_.kind != LoadState::Kind::loaded)
        throw MLXLLMEngineError(QStringLiteral("MLXLLMEngine"), -3, QStringLiteral("Model not loaded — call load() first"));
    // This copy keeps model and tokenizer alive if unload() runs before the generation has ended.
    const std::shared_ptr<Container> container = container_;
    const QList<ChatMessage> messages{{ChatMessage::Role::system, system}, {ChatMessage::Role::user, user}};

    GenerationParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.temperature = temperature;
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.prefillStep = 512;
    parameters.seed = generationSeed();
    parameters.extraStopTokens = container->extraStops;

    GenerationControl control;
    control.clock = generationClock_;
    // A caller without a flag gets a fresh one, so that cancelGenerations() can reach this
    // generation too.
    control.cancelled = options.cancelled ? options.cancelled : std::make_shared<std::atomic<bool>>(false);
    // Clears out ended generations before adding this one, which keeps the list from growing with
    // every call.
    runningGenerations_.removeIf([](const std::weak_ptr<std::atomic<bool>>& weak) { return weak.expired(); });
    runningGenerations_ << control.cancelled;
    if (options.onChunk) {
        QPointer<MLXLLMEngine> self(this);
        const std::function<void(const QString&)> onChunk = options.onChunk;
        // Pieces are posted to the application object's thread and arrive there in the order they
        // were sent. Those still queued when the engine is destroyed are dropped.
        control.onChunk = [self, onChunk](const QString& piece) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, onChunk, piece] {
                    if (self) onChunk(piece);
                },
                Qt::QueuedConnection);
        };
    }
    const GenerationLimitPolicy policy = generationLimits_;
    // Shared with the closure, which fills in limits and prompt length on the queue, so that the
    // error handling below can report them.
    auto limits = std::make_shared<GenerationLimits>();
    auto promptTokens = std::make_shared<int>(0);
    QCoro::Task<GenerationOutcome> running =
        async::onQueue(*queue_, [container, messages, parameters, control, policy, limits, promptTokens, user]() mutable {
            const std::vector<int> prompt = container->tokenizer->applyChatTemplate(messages);
            // The user message is counted alone, without special tokens, since the length of the
            // expected answer is derived from it and not from the whole prompt.
            const int textTokens = int(container->tokenizer->encode(user, false).size());
            *promptTokens = int(prompt.size());
            *limits = control.limits = policy.limitsFor(int(prompt.size()), textTokens, parameters.maxTokens);
            return generateTokens(*container->model, container->tokenizer->upstream(), prompt, parameters, control);
        });
    GenerationOutcome outcome;
    try {
        GenerationOutcome finished = co_await running;
        outcome = std::move(finished);
    } catch (const LanguageModelError& error) {
        // What ended it, in plain words, with the limits it had.
        const auto secondsText = [](const std::optional<std::chrono::milliseconds>& limit) {
            // For example 1500 milliseconds read "1.5 s".
            return limit ? QString::number(double(limit->count()) / 1000.0) + QStringLiteral(" s") : QStringLiteral("none");
        };
        // If the failure came before the prompt was built, the prompt length still shows 0.
        const QString bounds = QStringLiteral("limits: first token %1, between tokens %2, total %3; prompt %4 tokens")
                                   .arg(secondsText(limits->firstToken), secondsText(limits->betweenTokens),
                                        secondsText(limits->total))
                                   .arg(*promptTokens);
        QString ended;
        // Tested before the limits, so a cancellation is reported as such.
        if (error.kind() == LanguageModelError::Kind::cancelled) {
            ended = QStringLiteral("cancelled");
        } else if (error.limit()) {
            switch (*error.limit()) {
            case LanguageModelError::Limit::firstToken: ended = QStringLiteral("first-token limit"); break;
            case LanguageModelError::Limit::betweenTokens: ended = QStringLiteral("stall limit"); break;
            case LanguageModelError::Limit::total: ended = QStringLiteral("total limit"); break;
            }
        } else {
            ended = QStringLiteral("runtime failure");
        }
        logger_.info(QStringLiteral("Generation ended (%1): %2 (%3)").arg(ended, error.message(), bounds));
        // Passes on the original exception; the handler only adds the log line.
        throw;
    }
    // Reaching the token bound is no error: the text so far is returned like a complete answer.
    if (outcome.end == GenerationOutcome::End::maxTokens)
        logger_.info(QStringLiteral("Generation ended (token limit): %1 tokens in %2 s")
                         .arg(outcome.tokens.size())
                         .arg(outcome.timeToFirstToken + outcome.totalTime, 0, 'f', 1));
    GenerationResult result;
    result.text = outcome.text;
    result.promptTokens = outcome.promptTokens;
    result.outputTokens = outcome.chunks;
    result.timeToFirstToken = outcome.timeToFirstToken;
    result.totalTime = outcome.totalTime;
    co_return result;
}

// Scales the time limits to the work. With, say, a base of 10 s, 5 ms per prompt token and 2000
// prompt tokens the first token may take 20 s. With an answer base of 200, 2 per text token, 300
// text tokens and a maximum of 1200, the answer counts as 800 tokens; at 100 ms each that adds 80
// s, for a total of 100 s.
GenerationLimits MLXLLMEngine::GenerationLimitPolicy::limitsFor(int promptTokens, int textTokens, int maxTokens) const {
    using std::chrono::milliseconds;
    // Zero or a negative duration in the policy means no limit, not one that expires at once.
    const auto positive = [](milliseconds value) -> std::optional<milliseconds> {
        if (value.count() <= 0) return std::nullopt;
        return value;
    };
    GenerationLimits limits;
    // The product is converted, not the single rate, so a rate of half a millisecond still gives
    // 500 ms for 1000 tokens.
    const milliseconds firstToken =
        firstTokenBase + std::chrono::duration_cast<milliseconds>(perPromptToken * std::max(0, promptTokens));
    limits.firstToken = positive(firstToken);
    limits.betweenTokens = positive(betweenTokens);
    if (perAnswerToken.count() > 0) {
        // The sum is taken in 64 bits, so a long text cannot overflow it before the minimum is
        // applied.
        const qint64 answer =
            std::min<qint64>(std::max(0, maxTokens), qint64(answerBase) + qint64(answerPerTextToken) * std::max(0, textTokens));
        limits.total = std::max(milliseconds(0), firstToken) + perAnswerToken * answer;
    }
    return limits;
}

// Needs a loaded model, as generate() does, and passes on what that throws.
QCoro::Task<MLXLLMEngine::StructuredRewriteResult> MLXLLMEngine::rewriteStructured(QString text, QString tonePrompt,
                                                                                   QString language, int maxTokens,
                                                                                   float temperature) {
    QCoro::Task<GenerationResult> generating =
        generate(rewriteSystemPrompt(), rewriteUserPrompt(text, tonePrompt, language), maxTokens, temperature);
    const GenerationResult generated = co_await generating;
    co_return structuredRewriteResult(generated);
}

// Tries three readings in turn: the JSON answer, the looser paragraph fallback, and last a split
// at blank lines. Only the first sets parsedAsJSON, and the raw text is kept in each case.
MLXLLMEngine::StructuredRewriteResult MLXLLMEngine::structuredRewriteResult(const GenerationResult& generated) {
    const QString candidate = extractJSONCandidate(stripThinkBlocks(generated.text));
    StructuredRewriteResult result;
    result.rawOutput = generated.text;
    result.metrics = generated;
    if (std::optional<QStringList> parsed = parseParagraphsJSON(candidate)) {
        result.paragraphs = *parsed;
        result.parsedAsJSON = true;
    } else if (std::optional<QStringList> fallback = parseParagraphsFallback(candidate)) {
        result.paragraphs = *fallback;
    } else {
        // "One", two blank-line breaks and " Two " give the pieces "One", an empty one and " Two
        // ", of which "One" and "Two" remain.
        for (const QString& piece : candidate.split(QStringLiteral("\n\n"))) {
            const QString trimmed = piece.trimmed();
            if (!trimmed.isEmpty()) result.paragraphs << trimmed;
        }
        // Keeps this branch from returning an empty list, even when the candidate is only white
        // space.
        if (result.paragraphs.isEmpty()) result.paragraphs << candidate;
    }
    return result;
}

QCoro::Task<QString> MLXLLMEngine::generateTonePrompt(QString description, std::optional<QString> languageCode) {
    // The answer is bounded to 350 tokens, and the model's text is returned only after
    // cleanTonePrompt() has gone over it.
    QCoro::Task<GenerationResult> generating =
        generate(tonePromptSystemPrompt(languageCode), tonePromptUserMessage(description), 350, 0.3f);
    const GenerationResult generated = co_await generating;
    co_return cleanTonePrompt(generated.text);
}
