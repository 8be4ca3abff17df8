/*
 * Runs translation requests as coroutines that can be overtaken at each wait. setConfiguration()
 * numbers each request and starts runTask(), which identifies the source language, makes sure the
 * models are installed and translates. For missing models it waits on a Prompt, answered by the
 * accept and decline methods, and then on a Download, driven by runDownload(). Both are shared
 * objects with an event, so they stay valid for whoever waits. After each wait runTask() compares
 * its number with taskGeneration_ and leaves without touching the modifier when it is out of date.
 */
#include "ui/panels/preview_translation.h"

#include "controller/controller_types.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"
#include "models/optional_model_download.h"
#include "llm/translation_settings_manager.h"
#include "platform/language_identifier.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <chrono>

namespace {

void printFailure(const QString& detail, bool privateDetail) {
    const QString line = QStringLiteral("[ERROR] Translation failed: ") + detail;
    // A model's own message may quote the dictated text.
    if (privateDetail) Console::printPrivateLine(line);
    else Console::printLine(line);
}

QString languageName(const QString& code) { return TranslationSettingsManager::displayName(code); }

QString repositories(const QList<TranslationModel>& models) {
    QStringList names;
    for (const TranslationModel& model : models) names << model.repository;
    return names.join(QStringLiteral(" and "));
}

}  // namespace

// The user's answer to the download prompt of one request.
struct TranslationModifier::Prompt {
    // Stays none until answer() is called; the request treats any value but accepted as a refusal.
    Decision decision = Decision::none;
    async::Event answered;

    void answer(Decision d) {
        // The first answer stands. The decision is written before the event is set, because the
        // waiting request reads it on waking.
        if (answered.isSet()) return;
        decision = d;
        answered.set();
    }
};

// One download of a pair's models, which every request that needs them
// awaits; it outlives the request that asked for it.
struct TranslationModifier::Download {
    QList<TranslationModel> models;
    async::Event done;
    // How it ended when not with the models: cancelled by the user, or
    // failed for this reason (plain words).
    bool cancelled = false;
    // This text goes into the message for the user, failureLog into the printed line.
    std::optional<QString> failure;
    QString failureLog;
    // The folder being fetched into right now, for a cancel.
    QString folder;
    // The download as the tray shows it, with its progress and its cancel.
    std::unique_ptr<OptionalModelDownload> shown;

    // True as soon as one needed model belongs to this download, not just when all do: a job for A
    // and B covers a need for B and C. It tells a request whether the job's cancellation or
    // failure concerns it.
    bool covers(const QList<TranslationModel>& needed) const {
        for (const TranslationModel& model : needed)
            if (models.contains(model)) return true;
        return false;
    }
};

// Empty services make service(), models() and the identifier fall back to the shared ones.
TranslationModifier::TranslationModifier(std::optional<Configuration> initial, Completion onComplete, QObject* parent)
    : TranslationModifier(std::move(initial), std::move(onComplete), Services(), parent) {}

// Keeping the initial configuration makes setConfiguration() see it as already known when it is
// published again. No session exists yet, so the first different request creates one.
TranslationModifier::TranslationModifier(std::optional<Configuration> initial, Completion onComplete, Services services,
                                         QObject* parent)
    : QObject(parent), onComplete_(std::move(onComplete)), services_(std::move(services)),
      configuration_(std::move(initial)) {}

TranslationModifier::~TranslationModifier() {
    // A QPointer is cleared as late as QObject's own destructor, so a request resumed from here
    // would still find the modifier; the raised number is what makes it stop.
    ++taskGeneration_;
    abandonPrompt();
    // Nothing shows a download once the preview is gone: it stops, and what
    // it fetched waits for a resume.
    if (download_ && !download_->done.isSet() && download_->shown) download_->shown->cancel();
}

TranslationService& TranslationModifier::service() const {
    return services_.service ? *services_.service : TranslationService::shared();
}

TranslationModels& TranslationModifier::models() const {
    return services_.models ? *services_.models : TranslationModels::shared();
}

void TranslationModifier::setPhase(Phase phase) {
    // Listeners hear of real changes only. Code that alters other shown data while the phase may
    // stay the same emits phaseChanged() itself.
    if (phase_ == phase) return;
    phase_ = phase;
    emit phaseChanged();
}

void TranslationModifier::abandonPrompt() {
    if (!prompt_) return;
    // Cleared before the answer is given, so whoever the answer wakes finds no prompt open.
    const std::shared_ptr<Prompt> prompt = std::exchange(prompt_, nullptr);
    prompt->answer(Decision::abandoned);
}

void TranslationModifier::setConfiguration(std::optional<Configuration> configuration) {
    if (!configuration) {
        // No request any more: the session and what runs in it go; a
        // download the user accepted goes on while the preview shows it.
        if (!configuration_ && !sessionConfig_) return;
        configuration_.reset();
        sessionConfig_.reset();
        // Raised before the prompt is abandoned, so that the request it wakes leaves at once
        // instead of handling the answer as a refusal.
        ++taskGeneration_;
        abandonPrompt();
        failure_.reset();
        // A running download keeps its phase and its model list; runDownload() resets both when it
        // ends.
        if (phase_ != Phase::downloading) {
            modelsToDownload_.clear();
            setPhase(Phase::idle);
        }
        // setPhase() is silent when the phase was already idle or is still downloading, yet the
        // failure or the models may have changed.
        emit phaseChanged();
        return;
    }
    if (configuration_ && *configuration_ == *configuration) return;
    configuration_ = configuration;
    if (!sessionConfig_) {
        // The session's number grows across requests: a first one into "fr" gets 0, a second into
        // "fr" 1, a third into "de" 2.
        sessionConfig_ = SessionConfiguration{configuration->targetLanguage, 0};
        Console::printLine(QStringLiteral("[TRANSLATION] sessionConfig created — target=") + configuration->targetLanguage);
    } else if (sessionConfig_->target == configuration->targetLanguage) {
        ++sessionConfig_->generation;
        Console::printLine(QStringLiteral("[TRANSLATION] sessionConfig invalidated (same lang, new text)"));
    } else {
        sessionConfig_ = SessionConfiguration{configuration->targetLanguage, sessionConfig_->generation + 1};
        Console::printLine(QStringLiteral("[TRANSLATION] sessionConfig recreated (lang change) — target=") +
                           configuration->targetLanguage);
    }
    // The session runs the translation again, for this request alone.
    abandonPrompt();
    // Raising the number makes the running request out of date, and the new one carries the new
    // value. The returned task can be dropped, since a QCoro task starts at once and goes on
    // without its handle.
    runTask(++taskGeneration_);
}

void TranslationModifier::acceptDownload() {
    if (!prompt_) return;
    // The download starts at once; the request awaits it.
    if (!download_) {
        auto job = std::make_shared<Download>();
        job->models = modelsToDownload_;
        // Set before runDownload() starts, because the progress handler and the clean-up there
        // ignore a job that is not the current one.
        download_ = job;
        downloadProgress_ = 0.0;
        setPhase(Phase::downloading);
        emit downloadProgressChanged(0.0);
        runDownload(job);
    }
    // Answered last: the woken request looks at download_ next, and without it would find the
    // models missing and ask again.
    std::exchange(prompt_, nullptr)->answer(Decision::accepted);
}

void TranslationModifier::declineDownload() {
    // The waiting request does the rest: it clears the offered models and returns to idle.
    if (prompt_) std::exchange(prompt_, nullptr)->answer(Decision::declined);
}

void TranslationModifier::cancelDownload() {
    // Its partial files go once the transfer has ended.
    if (download_ && !download_->done.isSet() && download_->shown) download_->shown->cancel();
}

QString TranslationModifier::downloadSizeLabel(const QList<TranslationModel>& models) {
    int megabytes = 0;
    const QList<CatalogueModel> catalogue = ModelCatalogue::models(ModelFamily::translation);
    for (const TranslationModel& model : models) {
        // A model the catalogue does not list counts with the size of the first entry, or 0 when
        // the catalogue is empty.
        int size = catalogue.isEmpty() ? 0 : catalogue.first().approximateMegabytes;
        for (const CatalogueModel& known : catalogue)
            if (known.repository == model.repository) size = known.approximateMegabytes;
        megabytes += size;
    }
    // A temporary entry, made to have the total worded like the size of a single model.
    CatalogueModel total;
    total.approximateMegabytes = megabytes;
    return total.sizeLabel();
}

void TranslationModifier::dismissFailure() {
    // In any other phase a request or download may be under way and must not be reset.
    if (phase_ != Phase::failed) return;
    failure_.reset();
    setPhase(Phase::idle);
}

void TranslationModifier::fail(const QString& printed, const QString& shown, bool privateDetail) {
    printFailure(printed, privateDetail);
    modelsToDownload_.clear();
    // Set before the phase, so that a listener told of the failure finds its reason.
    failure_ = shown;
    setPhase(Phase::failed);
    emit phaseChanged();
}

QCoro::Task<> TranslationModifier::runDownload(std::shared_ptr<Download> job) {
    // The modifier can be destroyed while this waits, so members are reached through this pointer
    // after the wait.
    QPointer<TranslationModifier> self(this);
    // Fetched up front because the functions below run without the modifier. A library passed in
    // through the services must therefore outlive the download.
    TranslationModels* library = &models();
    const QList<TranslationModel> wanted = job->models;
    QStringList pairs;
    for (const TranslationModel& model : wanted) pairs << model.source + QLatin1Char('-') + model.target;
    OptionalModelDownload::Description description;
    description.modelName = QStringLiteral("OPUS-MT ") + pairs.join(QStringLiteral(", "));
    description.sizeLabel = downloadSizeLabel(wanted);
    description.isOnDisk = [library, wanted] {
        for (const TranslationModel& model : wanted)
            if (!library->isInstalled(model)) return false;
        return true;
    };
    // The models one after the other, the progress over all of them.
    std::weak_ptr<Download> weak = job;
    // The job owns the shown download, which takes over these functions; a strong pointer to the
    // job in them would close a cycle and keep both alive.
    description.fetch = [library, wanted, weak](std::function<void(double)> progress) -> QCoro::Task<QString> {
        const int count = int(wanted.size());
        for (int i = 0; i < count; ++i) {
            const TranslationModel model = wanted[i];
            if (library->isInstalled(model)) continue;
            if (const std::shared_ptr<Download> job = weak.lock()) job->folder = TranslationModels::modelFolder(model);
            // Each model takes an equal share of the bar, whatever its size: the second of two at
            // half gives (1 + 0.5) / 2 = 0.75. One skipped as installed counts as finished.
            QCoro::Task<QString> fetching =
                library->downloadModel(model, [progress, i, count](double fraction) { progress((i + fraction) / count); });
            co_await fetching;
        }
        co_return QString();
    };
    description.stop = [library, weak] {
        // Cancels the folder being fetched at the moment. An empty folder, before the first fetch
        // or after the end, leaves nothing to cancel.
        const std::shared_ptr<Download> job = weak.lock();
        if (job && !job->folder.isEmpty()) library->downloader().cancel(job->folder);
    };
    description.destinations = [wanted] {
        QStringList folders;
        for (const TranslationModel& model : wanted) folders << TranslationModels::modelFolder(model);
        return folders;
    };
    job->shown = std::make_unique<OptionalModelDownload>(std::move(description));
    OptionalModelDownload* shown = job->shown.get();
    QObject::connect(shown, &OptionalModelDownload::progressChanged, this, [self, job](double fraction) {
        // Progress of a job that is no longer the current one must not move the bar.
        if (!self || self->download_ != job) return;
        self->downloadProgress_ = fraction;
        emit self->downloadProgressChanged(fraction);
    });
    // Each change wakes the loop, which looks at the state again, so progress in between does not
    // end the wait.
    shown->start();
    while (shown->isDownloading()) co_await qCoro(shown, &OptionalModelDownload::changed);
    job->folder.clear();
    // Deleted later: this may run inside the download's own signal.
    job->shown.release()->deleteLater();
    // The object can still be read, since deleteLater() leaves the deletion to the event loop. The
    // job's own pointer is already null, which is why the cancelling code tests it.
    if (shown->phase() == OptionalModelDownload::Phase::cancelled) {
        job->cancelled = true;
    } else if (shown->phase() == OptionalModelDownload::Phase::failed) {
        job->failure = shown->failureReason();
        job->failureLog = shown->failureDetail();
    }
    if (self && self->download_ == job) {
        // Cleared before the event is set, or the woken request would find the finished job and
        // wait on it again.
        self->download_.reset();
        self->modelsToDownload_.clear();
        if (self->phase_ == Phase::downloading) self->setPhase(Phase::idle);
    }
    // Last, because the waiters read the job's outcome on waking. It is set even when the modifier
    // is gone.
    job->done.set();
}

QCoro::Task<> TranslationModifier::runTask(quint64 generation) {
    Console::printLine(QStringLiteral("[TRANSLATION] task fired — config=") +
                       (configuration_ ? QStringLiteral("set") : QStringLiteral("nil")));
    if (!configuration_) co_return;
    // A copy, since a newer request can replace the member during a wait, and the result is
    // reported with the request it answers.
    const Configuration request = *configuration_;
    QPointer<TranslationModifier> self(this);
    // The pointer is tested first, as the comparison reads a member.
    const auto current = [&self, generation] { return self && self->isCurrent(generation); };
    TranslationService& translator = service();
    TranslationModels& library = models();
    failure_.reset();
    // During a download the list still describes what is being fetched for an earlier request.
    if (phase_ != Phase::downloading) modelsToDownload_.clear();
    setPhase(Phase::translating);
    emit phaseChanged();

    // The session: the request's target, and the source told from its text.
    const std::optional<QString> into = TranslationModels::translationLanguage(request.targetLanguage);
    if (!into) {
        fail(QStringLiteral("\"%1\" is no language to translate into").arg(request.targetLanguage),
             L10n::string(QStringLiteral("preview.translation.error.no_target")));
        co_return;
    }
    const std::shared_ptr<const LanguageIdentifier> identifier =
        services_.identifier ? services_.identifier : LanguageIdentifier::shared();
    LanguageIdentification identified = identifier->identify(request.text, 1);
    // A second, more lenient attempt, made just when the first names no language.
    if (!identified.dominantLanguage)
        identified = identifier->identify(request.text, 1, LanguageIdentifier::ShortText::bestEffort);
    const std::optional<QString> from =
        identified.dominantLanguage ? TranslationModels::translationLanguage(*identified.dominantLanguage) : std::nullopt;
    // Empty in two cases: no language was recognised, or the one recognised has no counterpart
    // among the translation languages.
    if (!from) {
        fail(QStringLiteral("the language of the text to translate into %1 could not be identified").arg(*into),
             L10n::string(QStringLiteral("preview.translation.error.source_unknown")));
        co_return;
    }
    // Stored before any prompt, so that the pair can be read while the prompt is open.
    sourceLanguage_ = *from;
    targetLanguage_ = *into;

    // With equal languages no models are looked up, but the text still goes through translate().
    if (*from != *into) {
        const QList<TranslationModel> needed = library.modelsFor(*from, *into);
        if (needed.isEmpty()) {
            fail(QStringLiteral("no translation model is known from %1 into %2").arg(*from, *into),
                 L10n::string(QStringLiteral("preview.translation.error.unsupported %@ %@"),
                              {languageName(*from), languageName(*into)}));
            co_return;
        }
        // The models the session still lacks: asked for, downloaded, or
        // awaited where a download of them runs already.
        for (;;) {
            // Worked out anew on each pass, because a download that has just ended may have
            // brought all, some or none of the models.
            QList<TranslationModel> missing;
            for (const TranslationModel& model : needed)
                if (!library.isInstalled(model)) missing << model;
            if (missing.isEmpty()) break;
            if (download_) {
                // Keeps the job alive to read its outcome, as download_ is cleared before the
                // event is set.
                const std::shared_ptr<Download> job = download_;
                setPhase(Phase::downloading);
                QCoro::Task<bool> finishing = async::anyOf({&job->done}, std::chrono::milliseconds(-1));
                co_await finishing;
                if (!current()) co_return;
                // The awaited job may belong to another pair. If it shares no missing model, its
                // end is no answer to this request, and the loop just looks again.
                if (job->cancelled && job->covers(missing)) {
                    // Not a failure: the question comes again, saying so.
                    printFailure(QStringLiteral("the download of %1 was cancelled").arg(repositories(job->models)), false);
                    cancelledNote_ = true;
                    // The job is no longer current, so the next pass reaches the prompt, with the
                    // note set for it.
                    continue;
                }
                if (job->failure && job->covers(missing)) {
                    fail(QStringLiteral("downloading %1: ").arg(repositories(job->models)) + job->failureLog,
                         L10n::string(QStringLiteral("preview.translation.error.download %@"), {*job->failure}));
                    co_return;
                }
                continue;
            }
            // Held locally as well, because the answering methods clear prompt_ before they
            // answer.
            const std::shared_ptr<Prompt> prompt = std::make_shared<Prompt>();
            prompt_ = prompt;
            // Filled before the phase changes, so that listeners can read the models and their
            // size at once.
            modelsToDownload_ = missing;
            setPhase(Phase::needsDownload);
            emit phaseChanged();
            QCoro::Task<bool> answering = async::anyOf({&prompt->answered}, std::chrono::milliseconds(-1));
            co_await answering;
            if (!current()) co_return;
            // The note belongs to the prompt just answered and must not show on a later one.
            cancelledNote_ = false;
            if (prompt->decision != Decision::accepted) {
                printFailure(QStringLiteral("the download of %1 was declined").arg(repositories(missing)), false);
                modelsToDownload_.clear();
                // A refusal ends in idle, not in failed, and leaves no reason to show.
                setPhase(Phase::idle);
                emit phaseChanged();
                co_return;
            }
            // Accepted: the download runs; the loop awaits it.
        }
        modelsToDownload_.clear();
        setPhase(Phase::translating);
    }

    // One line as a whole; several lines one after the other, each trimmed
    // of spaces and tabs, a blank line kept empty.
    QString result;
    // Carried out of the handler, so that a failure passes the same check for a newer request as a
    // result does.
    std::optional<TranslationError> error;
    try {
        const QStringList lines = request.text.split(QLatin1Char('\n'));
        // A text without a newline splits into one piece and is sent untrimmed. "a\n \nb" gives
        // three pieces, and the middle one, blank once trimmed, stays as an empty line.
        if (lines.size() < 2) {
            QCoro::Task<QString> whole = translator.translate(request.text, *from, *into);
            result = co_await whole;
        } else {
            QStringList translated;
            for (const QString& line : lines) {
                const QString trimmed = trimmedSpacesAndTabs(line);
                if (trimmed.isEmpty()) {
                    translated << QString();
                    continue;
                }
                QCoro::Task<QString> one = translator.translate(trimmed, *from, *into);
                const QString done = co_await one;
                // A newer request has its own session: this one stops here.
                if (!current()) co_return;
                translated << done;
            }
            result = translated.join(QLatin1Char('\n'));
        }
    } catch (const TranslationError& e) {
        error = e;
    }
    // Needed for the one-line text and for a failure on either path; neither has been checked
    // since its wait.
    if (!current()) co_return;
    if (error) {
        fail(error->message(), L10n::string(QStringLiteral("preview.translation.error.failed %@"), {error->message()}),
             error->kind() == TranslationError::Kind::translationFailed);
        co_return;
    }
    setPhase(Phase::idle);
    // Copied into the coroutine, so the function stays valid while it runs even if it destroys the
    // modifier. Nothing of the modifier is used after it.
    const Completion complete = onComplete_;
    if (complete) complete(result, request);
}
