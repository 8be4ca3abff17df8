/*
 * Turns the user's context text into a keyword spotter and a rescorer, then uses the pair to
 * correct finished transcripts. The two halves meet only in State: the set-up coroutine publishes
 * spotter, rescorer and vocabulary there, and the rescoring coroutine copies those three before it
 * suspends. The remembered context hash decides whether a set-up has anything to do, and the
 * generation counter tells a resumed set-up that unload() or the destructor ran meanwhile. A
 * set-up has to finish before rescoring changes any text; until then a pass returns its transcript
 * as it came. Failures in either half are logged and end without boosting instead of reaching the
 * caller.
 */
#include "engines/ctc_vocabulary_boosting.h"
#include "platform/settings_keys.h"

#include "ml/parakeet/ctc_rescorer.h"

#include "base/debug_logger.h"
#include "core/async.h"
#include "core/graphemes.h"
#include "core/murmela_error.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"
#include "engines/transcription_engine.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>

namespace {

const QString kEnabledKey = SettingsKeys::ctcVocabularyBoostingEnabled;
const QString kContextKey = SettingsKeys::transcriptionContext;
const QString kLanguageKey = SettingsKeys::selectedTranscriptionLanguage;

// What the speech layer handed back, or a failure saying what was missing.
template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> value, const char* what) {
    // Turning a null result into an exception sends it down the same catch path as a load that
    // throws, so the code after a load can use the pointer without a check.
    if (!value) throw ParakeetRuntimeError(QStringLiteral("The speech layer returned no %1").arg(QLatin1String(what)));
    return value;
}

// ["a", "b"]: each item in double quotes, separated by a comma and a space.
QString quotedList(const QStringList& items) {
    QStringList quoted;
    quoted.reserve(items.size());
    for (const QString& item : items) quoted << QLatin1Char('"') + item + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Keeps a list that was never made ("nil") apart from one that is there but empty ("[]").
QString optionalList(const std::optional<QStringList>& items) {
    return items ? quotedList(*items) : QStringLiteral("nil");
}

QString twoDecimals(double value) { return QString::asprintf("%.2f", value); }

// The shortest text that reads back as the same float, with at least one
// decimal: -25 is "-25.0", 0.7f is "0.7".
QString shortestFloat(float value) {
    // The shortest form of a float needs far fewer than 32 characters, so the QString::number()
    // branch is only a fallback.
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = error == std::errc() ? QString::fromLatin1(buffer, end - buffer) : QString::number(double(value));
    // std::to_chars writes -25.0f as "-25", which gets ".0" here. Text with an exponent, such as
    // "1e+10", stays as it is, and so do infinities and NaN, where ".0" would make no sense.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

// The last path component of a folder ("a/b/" gives "b").
QString lastPathComponent(const QString& folder) { return QDir::cleanPath(folder).section(QLatin1Char('/'), -1); }

// The floor of the rescoring's minimum similarity by the number of terms.
float similarityFloor(std::size_t termCount) {
    // The limits are inclusive: 10 terms give 0.5, 11 and 100 give 0.55, and 101 give 0.6. A
    // longer list offers more chances of an accidental match, so it demands a closer one.
    if (termCount <= 10) return 0.5f;
    if (termCount <= 100) return 0.55f;
    return 0.6f;
}

}  // namespace

// Shared by the object and its suspended tasks, and changed only on the calling thread. Jobs on
// the worker pool capture the single pointers and values they need, never the State itself, so its
// fields need no lock of their own.
struct CtcVocabularyBoosting::State {
    std::shared_ptr<ParakeetRuntime> runtime;
    std::shared_ptr<SpellChecker> spellChecker;
    ModelFolderProvider modelFolder;
    // Neither pointer is owned. A suspended task may still use both after the boosting object has
    // gone, so what they point to must outlive the tasks as well.
    UserDefaults* defaults = nullptr;
    DebugLogger* debugLogger = nullptr;
    SystemLogger logger{QStringLiteral("com.talvo.app"), QStringLiteral("FluidAudioEngine")};
    // The speech layer's spotter and rescorer serve one caller at a time.
    std::shared_ptr<std::mutex> passLock = std::make_shared<std::mutex>();
    // Moves on at each unload(): a set-up that resumes into another
    // generation drops what it made.
    std::uint64_t generation = 0;

    // Models and tokenizer do not depend on the context text. They survive a new context, a failed
    // set-up and the feature toggle, and only unload() drops them.
    std::shared_ptr<CtcModels> ctcModels;
    std::shared_ptr<CtcTokenizer> ctcTokenizer;
    // These three are set together and cleared together; rescoring does nothing unless all of them
    // are there.
    std::shared_ptr<KeywordSpotter> ctcSpotter;
    std::shared_ptr<VocabularyRescorer> vocabularyRescorer;
    std::optional<VocabularyContext> customVocabulary;
    // Empty means no context has been dealt with, so the next sync tries. A value does not prove
    // that boosting is active: a context that is blank, has no usable term or failed to build is
    // remembered too.
    std::optional<std::size_t> appliedContextHash;

    UserDefaults& userDefaults() const { return defaults ? *defaults : UserDefaults::standard(); }
    DebugLogger& log() const { return debugLogger ? *debugLogger : DebugLogger::shared(); }

    // Leaves the loaded models and the hash alone. Each caller has to set or reset
    // appliedContextHash itself, or the next sync would take a cleared context for one that is
    // still applied.
    void clearActive() {
        ctcSpotter.reset();
        vocabularyRescorer.reset();
        customVocabulary.reset();
    }
};

// Only stores what it is given; nothing is fetched or loaded before the first syncIfNeeded().
CtcVocabularyBoosting::CtcVocabularyBoosting(std::shared_ptr<ParakeetRuntime> runtime,
                                             std::shared_ptr<SpellChecker> spellChecker,
                                             ModelFolderProvider ctcModelFolder, UserDefaults* defaults,
                                             DebugLogger* debugLogger)
    : state_(std::make_shared<State>()) {
    state_->runtime = std::move(runtime);
    state_->spellChecker = std::move(spellChecker);
    state_->modelFolder = std::move(ctcModelFolder);
    state_->defaults = defaults;
    state_->debugLogger = debugLogger;
}

// A set-up still under way stops at its next step; a pass under way
// finishes on the state it holds.
CtcVocabularyBoosting::~CtcVocabularyBoosting() { ++state_->generation; }

// The getters share ownership and may return null or none: before a set-up, after unload(), or
// while boosting is off. A pointer obtained here stays valid after unload().
std::shared_ptr<CtcModels> CtcVocabularyBoosting::ctcModels() const { return state_->ctcModels; }
std::shared_ptr<CtcTokenizer> CtcVocabularyBoosting::ctcTokenizer() const { return state_->ctcTokenizer; }
std::shared_ptr<KeywordSpotter> CtcVocabularyBoosting::ctcSpotter() const { return state_->ctcSpotter; }
std::shared_ptr<VocabularyRescorer> CtcVocabularyBoosting::vocabularyRescorer() const {
    return state_->vocabularyRescorer;
}
std::optional<VocabularyContext> CtcVocabularyBoosting::customVocabulary() const { return state_->customVocabulary; }
std::optional<std::size_t> CtcVocabularyBoosting::appliedContextHash() const { return state_->appliedContextHash; }

// Hashes the text untrimmed, so even an added space counts as a new context and runs the set-up
// again. The value is kept in memory only and need not be stable between runs of the program.
std::size_t CtcVocabularyBoosting::contextHash(const QString& context) { return qHash(context); }

void CtcVocabularyBoosting::unload() {
    // Without this step a set-up waiting on a load would store its models again after they were
    // dropped here. Resetting the hash below makes the next sync set up even an unchanged context.
    ++state_->generation;
    state_->ctcModels.reset();
    state_->ctcTokenizer.reset();
    state_->clearActive();
    state_->appliedContextHash.reset();
}

// MARK: - Set-up

QCoro::Task<> CtcVocabularyBoosting::syncIfNeeded(bool loadIfMissing) {
    // The static coroutine takes its own share of the state and has no `this`, which is what lets
    // the object be destroyed while the task is suspended.
    return syncVocabularyBoostingIfNeeded(state_, loadIfMissing);
}

QCoro::Task<> CtcVocabularyBoosting::syncVocabularyBoostingIfNeeded(std::shared_ptr<State> state,
                                                                   bool loadIfMissing) {
    // Both references are used again after suspensions; the state held by the coroutine keeps the
    // pointers, not the objects behind them.
    UserDefaults& defaults = state->userDefaults();
    DebugLogger& log = state->log();

    if (!defaults.boolForKey(kEnabledKey)) {
        // An empty hash implies that no spotter or rescorer is active, so there is nothing to
        // clear. It also keeps the log line below to one per switch-off instead of one per call.
        if (!state->appliedContextHash) co_return;
        state->clearActive();
        state->appliedContextHash.reset();
        log.logEngine(QStringLiteral("[CTC] Vocabulary boosting disabled (feature toggle off)"));
        co_return;
    }

    const QString context = defaults.stringForKey(kContextKey).value_or(QString());
    const std::size_t hash = contextHash(context);
    // An empty optional equals no hash, so the first call always goes on.
    if (state->appliedContextHash == hash) co_return;

    // Catches blank text before any model is fetched. A text of separators alone, such as ",;",
    // passes this check and ends further down, where no term is left.
    if (context.trimmed().isEmpty()) {
        state->clearActive();
        state->appliedContextHash = hash;
        log.logEngine(QStringLiteral("[CTC] Vocabulary boosting disabled (empty context)"));
        state->logger.info(QStringLiteral("FluidAudioEngine: Vocabulary boosting disabled (empty context)"));
        co_return;
    }

    // Which failures count as transient: fetching the model folder (the
    // network, the disk) and loading the models or the tokenizer from it (a
    // file still being written or busy, too little memory for the moment).
    // None of them depends on the context text, so remembering the text
    // would keep boosting off until the user edits it although the next try
    // may well succeed: the set-up ends without boosting and leaves the
    // context unapplied, and the next call tries again (a dictation retries
    // the tokenizer; the models themselves are fetched and loaded by the
    // next warm-up, since a dictation never waits for them). Building the
    // spotter and the rescorer from models already loaded depends on the
    // terms, so its failure is this context's outcome and is remembered like
    // an empty context or one without a usable term.
    const std::uint64_t generation = state->generation;
    const auto setupFailed = [&state, &log](const QString& description, std::optional<std::size_t> remembered) {
        state->clearActive();
        // With none remembered, the hash of the context applied before goes as well. If A was
        // applied and B fails to load, going back to A builds its spotter again, as it must after
        // clearActive().
        state->appliedContextHash = remembered;
        log.logEngine(QStringLiteral("[CTC] Setup failed: ") + description +
                      QStringLiteral(" — transcription continues without boosting"));
        state->logger.error(QStringLiteral("FluidAudioEngine: Vocab boosting setup failed (") + description +
                            QStringLiteral(") — continuing without boosting"));
    };

    // Local shares keep the models and the tokenizer alive through the later steps, even when
    // unload() resets the fields during a suspension.
    std::shared_ptr<CtcModels> models = state->ctcModels;
    std::shared_ptr<CtcTokenizer> tokenizer = state->ctcTokenizer;
    std::optional<QString> transientFailure;
    try {
        if (!models) {
            // The flag governs the models only: once they are loaded, a missing tokenizer is
            // loaded whatever the flag says. Returning without touching the hash leaves this
            // context open for a later call that may load.
            if (!loadIfMissing) {
                log.logEngine(QStringLiteral(
                    "[CTC] spotter not resident yet — skipping vocab boosting for this dictation (non-blocking)"));
                co_return;
            }
            const QString size = ModelCatalogue::parakeetVocabulary().sizeLabel();
            log.logEngine(QStringLiteral("[CTC] Downloading/loading CTC spotter models (first time, %1)…").arg(size));
            state->logger.info(
                QStringLiteral("FluidAudioEngine: Downloading/loading CTC spotter models (first time, %1)…").arg(size));
            QCoro::Task<QString> fetch = state->modelFolder();
            const QString folder = co_await fetch;
            // The fetch can take long, and an unload() or destruction in that time makes the
            // result useless, so the costly model load is not even started.
            if (state->generation != generation) co_return;
            QCoro::Task<std::shared_ptr<CtcModels>> loading =
                async::onWorkerPool([runtime = state->runtime, folder] {
                    return required(runtime->loadCtcModels(folder), "CTC models");
                });
            std::shared_ptr<CtcModels> loaded = co_await loading;
            if (state->generation != generation) co_return;
            models = loaded;
            // Stored before the tokenizer is tried, so a tokenizer failure does not cost a second
            // model load: the next sync goes straight to the tokenizer.
            state->ctcModels = loaded;
            log.logEngine(QStringLiteral("[CTC] CTC spotter models loaded"));
        }
        if (!tokenizer) {
            // Taking the folder from the models keeps the tokenizer paired with them and avoids
            // asking the provider, which might download.
            const QString folder = models->folder();
            log.logEngine(QStringLiteral("[CTC] Loading CTC tokenizer from ") + lastPathComponent(folder));
            QCoro::Task<std::shared_ptr<CtcTokenizer>> loading =
                async::onWorkerPool([runtime = state->runtime, folder] {
                    return required(runtime->loadCtcTokenizer(folder), "CTC tokenizer");
                });
            std::shared_ptr<CtcTokenizer> loaded = co_await loading;
            if (state->generation != generation) co_return;
            tokenizer = loaded;
            state->ctcTokenizer = loaded;
            log.logEngine(QStringLiteral("[CTC] CTC tokenizer loaded"));
        }
    } catch (...) {
        transientFailure = describeFailureForLog(std::current_exception());
    }
    if (transientFailure) {
        setupFailed(*transientFailure, std::nullopt);
        co_return;
    }

    // Splitting has to wait until here because a term counts only if the tokenizer can encode it.
    std::vector<VocabularyTerm> terms = parseContextTerms(context, *tokenizer, &log);
    if (terms.empty()) {
        state->clearActive();
        state->appliedContextHash = hash;
        log.logEngine(QStringLiteral("[CTC] Vocabulary boosting disabled (all terms failed to tokenize or too short)"));
        co_return;
    }

    // One copy goes to the rescorer and an equal one into the state, so the thresholds a pass
    // reads are those the rescorer was built with.
    VocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    vocabulary.alpha = 0.5f;
    vocabulary.minCtcScore = -25.0f;
    vocabulary.minSimilarity = 0.7f;
    vocabulary.minCombinedConfidence = 0.54f;
    vocabulary.minTermLength = 3;

    using Built = std::pair<std::shared_ptr<KeywordSpotter>, std::shared_ptr<VocabularyRescorer>>;
    std::optional<Built> built;
    QString buildFailure;
    try {
        // The order is fixed, since the rescorer is made from the spotter. The job captures its
        // inputs by value and never reaches into the state.
        QCoro::Task<Built> building = async::onWorkerPool([runtime = state->runtime, models, vocabulary] {
            std::shared_ptr<KeywordSpotter> spotter =
                required(runtime->makeKeywordSpotter(models, models->vocabularySize()), "keyword spotter");
            std::shared_ptr<VocabularyRescorer> rescorer = required(
                runtime->makeRescorer(spotter, vocabulary, RescorerConfiguration{}, models->folder()), "rescorer");
            return Built(std::move(spotter), std::move(rescorer));
        });
        Built made = co_await building;
        built = std::move(made);
    } catch (...) {
        buildFailure = describeFailureForLog(std::current_exception());
    }
    // Checked before success and failure alike. Remembering a hash after unload() would make the
    // next sync skip the set-up although no spotter is there.
    if (state->generation != generation) co_return;
    if (!built) {
        setupFailed(buildFailure, hash);
        co_return;
    }

    // No suspension lies between these assignments, so a pass on the same thread cannot pick up
    // the spotter of one context with the vocabulary of another.
    state->ctcSpotter = built->first;
    state->vocabularyRescorer = built->second;
    state->customVocabulary = vocabulary;
    // This is the hash of the text read at the start. If the user edited the context during the
    // set-up, the next call finds a different hash and sets up again.
    state->appliedContextHash = hash;

    // Only the list is cut, not the count: with 12 terms the line says 12, names the first ten and
    // ends in " …".
    QStringList listed;
    for (std::size_t i = 0; i < vocabulary.terms.size() && i < std::size_t(kTermsListedInLog); ++i)
        listed << vocabulary.terms[i].text;
    const std::size_t count = vocabulary.terms.size();
    log.logEngine(QStringLiteral("[CTC] Vocabulary boosting configured with ") + QString::number(count) +
                  QStringLiteral(" term(s) minCtcScore=") + shortestFloat(vocabulary.minCtcScore) +
                  QStringLiteral(" minSimilarity=") + shortestFloat(vocabulary.minSimilarity) + QStringLiteral(": ") +
                  quotedList(listed) + (count > std::size_t(kTermsListedInLog) ? QStringLiteral(" …") : QString()));
    // Here %f prints six decimals, "-25.000000" and "0.700000", while the engine log above has
    // "-25.0" and "0.7".
    state->logger.info(
        QString::asprintf("FluidAudioEngine: Vocabulary boosting configured with %ld term(s) minCtcScore=%f minSimilarity=%f",
                          long(count), double(vocabulary.minCtcScore), double(vocabulary.minSimilarity)));
}

// For "tachycardia, ECG;bradycardia\nstent" the pieces are "tachycardia", " ECG", "bradycardia"
// and "stent". The first and third become terms, while "ECG" (3) and "stent" (5) fall below six
// characters. Repeated pieces are not merged; each becomes a term of its own.
std::vector<VocabularyTerm> CtcVocabularyBoosting::parseContextTerms(const QString& text, const CtcTokenizer& tokenizer,
                                                                     DebugLogger* debugLogger) {
    DebugLogger& log = debugLogger ? *debugLogger : DebugLogger::shared();

    QStringList pieces;
    QString current;
    // Goes through UTF-16 units, which is enough: all separators are single units, so a surrogate
    // pair is never split.
    for (const QChar c : text) {
        if (c == QLatin1Char(',') || c == QLatin1Char('.') || c == QLatin1Char(';') || c == QLatin1Char('\n')) {
            pieces << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last piece has no separator after it and would be lost without this line. When the text
    // ends in a separator, the piece is empty and is skipped below.
    pieces << current;

    QStringList kept;
    QStringList excluded;
    for (const QString& piece : pieces) {
        const QString trimmed = piece.trimmed();
        // Empty pieces, as from ",," or a trailing comma, are dropped silently and do not show up
        // among the excluded terms in the log.
        if (trimmed.isEmpty()) continue;
        // Counts graphemes, not UTF-16 units, so an "e" followed by a combining accent is one
        // character. Exactly six characters are enough.
        if (Graphemes::split(trimmed).size() < kMinTermCharacters)
            excluded << trimmed;
        else
            kept << trimmed;
    }
    if (!excluded.isEmpty())
        log.logEngine(QStringLiteral("[CTC] excluded short terms (< ") + QString::number(kMinTermCharacters) +
                      QStringLiteral(" chars): ") + quotedList(excluded));

    std::vector<VocabularyTerm> terms;
    for (const QString& piece : kept) {
        std::vector<int> ids = tokenizer.encode(piece);
        if (ids.empty()) {
            log.logEngine(QStringLiteral("[CTC] skipping term '") + piece +
                          QStringLiteral("' — tokenizer returned empty tokens"));
            continue;
        }
        VocabularyTerm term;
        term.text = piece;
        term.weight = kTermWeight;
        term.ctcTokenIds = std::move(ids);
        term.minSimilarity = kTermMinSimilarity;
        terms.push_back(std::move(term));
    }
    return terms;
}

// MARK: - Rescoring

QCoro::Task<ParakeetPassResult> CtcVocabularyBoosting::applyVocabularyRescoring(ParakeetRecognition raw,
                                                                                SampleView samples) {
    return applyVocabularyRescoring(state_, std::move(raw), std::move(samples));
}

// The result takes three forms. The raw transcript with no entries means there was nothing to work
// with or the work failed; the raw transcript with entries means nothing was changed or a gate
// refused; the rescored text with entries means it was accepted.
QCoro::Task<ParakeetPassResult> CtcVocabularyBoosting::applyVocabularyRescoring(std::shared_ptr<State> state,
                                                                                ParakeetRecognition raw,
                                                                                SampleView samples) {
    // Read once: a re-configuration while this pass waits does not touch it.
    const std::shared_ptr<KeywordSpotter> spotter = state->ctcSpotter;
    const std::shared_ptr<VocabularyRescorer> rescorer = state->vocabularyRescorer;
    const std::optional<VocabularyContext> vocabulary = state->customVocabulary;
    // This is also the ordinary way out while boosting is off or not yet set up, at no worker-pool
    // cost. The rescorer works on token timings, so a transcript without them cannot be rescored.
    if (!spotter || !rescorer || !vocabulary || !raw.tokenTimings || raw.tokenTimings->empty())
        co_return ParakeetPassResult{std::move(raw), {}};

    // The stricter value wins. With 20 terms, the set-up's 0.7 beats the floor of 0.55; the floor
    // matters only for a vocabulary whose own minimum is lower.
    const float minSimilarity = std::max(vocabulary->minSimilarity, similarityFloor(vocabulary->terms.size()));

    // The spotting (a second model pass over the buffer) and the rescoring
    // run on the worker pool, which holds its own view of the samples; none
    // means the spotting gave no frames.
    std::optional<RescoreOutput> output;
    try {
        // Text and timings are copied, not moved, because `raw` must still be whole when the job
        // fails, finds nothing or is refused by a gate.
        QCoro::Task<std::optional<RescoreOutput>> work = async::onWorkerPool(
            [spotter, rescorer, context = *vocabulary, samples = std::move(samples), text = raw.text,
             timings = *raw.tokenTimings, minSimilarity, lock = state->passLock]() mutable -> std::optional<RescoreOutput> {
                // Moving the view out of the closure ties it to this body, so it ends with the
                // job's work and not with the closure.
                const SampleView held = std::move(samples);
                // Held over the spotting and the rescoring together, so overlapping passes run one
                // after the other. The waiting is done by a pool thread, not by the calling
                // thread.
                std::lock_guard<std::mutex> guard(*lock);
                const CtcLogProbabilities probabilities = spotter->logProbabilities(held.span(), context);
                if (probabilities.frames.empty()) return std::nullopt;
                return rescorer->rescore(text, timings, probabilities, kBiasingWeight, kMargin, minSimilarity);
            });
        std::optional<RescoreOutput> produced = co_await work;
        output = std::move(produced);
    } catch (...) {
        state->log().logEngine(QStringLiteral("[CTC] Post-hoc rescoring failed: ") +
                               describeFailure(std::current_exception()) + QStringLiteral(", keeping raw transcript"));
        co_return ParakeetPassResult{std::move(raw), {}};
    }
    if (!output) co_return ParakeetPassResult{std::move(raw), {}};
    if (!output->wasModified) co_return ParakeetPassResult{std::move(raw), std::move(output->replacements)};

    // The gates judge only replacements that were carried out; an entry the rescorer turned down
    // itself cannot cause a refusal.
    std::vector<ReplacementEntry> applied;
    for (const ReplacementEntry& entry : output->replacements)
        if (entry.shouldReplace) applied.push_back(entry);

    // Already-present gate: a proposed term the raw text already holds as a
    // word is a spurious re-detection.
    for (const ReplacementEntry& entry : applied) {
        // An empty word would give the pattern "\b\b", which matches at any word boundary and
        // would refuse nearly every transcript.
        if (!entry.replacementWord || entry.replacementWord->isEmpty()) continue;
        const QString& word = *entry.replacementWord;
        // Escaping keeps a full stop or bracket in a term literal. The word boundaries stop
        // "cardia" from being found inside "tachycardia", and the Unicode option makes accented
        // letters count as word characters for them.
        const QRegularExpression pattern(QStringLiteral("\\b") + QRegularExpression::escape(word) +
                                             QStringLiteral("\\b"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::UseUnicodePropertiesOption);
        // One hit drops the whole rescoring, not just this entry, because output->text holds all
        // replacements at once and cannot be undone piece by piece.
        if (pattern.match(raw.text).hasMatch()) {
            state->log().logEngine(QStringLiteral("[CTC] rescore REJECTED (already-present gate): '") + word +
                                   QStringLiteral("' already in raw transcript, spurious re-detection"));
            co_return ParakeetPassResult{std::move(raw), std::move(output->replacements)};
        }
    }

    // Native dictionary gate.
    const std::optional<std::pair<QString, QString>> rejected = nativeDictionaryRejection(*state, applied);
    if (rejected) {
        state->log().logEngine(QStringLiteral("[CTC] rescore REJECTED (native dict gate): '") + rejected->first +
                               QStringLiteral("' -> '") + rejected->second +
                               QStringLiteral("' is a valid native word with low similarity"));
        co_return ParakeetPassResult{std::move(raw), std::move(output->replacements)};
    }

    // Only the text and the two term lists change. The token timings stay those of the raw
    // transcript and may not line up with the new words.
    ParakeetRecognition accepted = std::move(raw);
    accepted.text = output->text;
    QStringList detected;
    // The detected list holds the transcribed words of all entries, replaced or not, while the
    // applied list holds the replacement words of those carried out. If "planet" became "planar"
    // and "stent" was left alone, detected is "planet", "stent" and applied is "planar".
    for (const ReplacementEntry& entry : output->replacements) detected << entry.originalWord;
    QStringList appliedTerms;
    for (const ReplacementEntry& entry : applied)
        if (entry.replacementWord) appliedTerms << *entry.replacementWord;
    accepted.ctcDetectedTerms = detected;
    accepted.ctcAppliedTerms = appliedTerms;
    co_return ParakeetPassResult{std::move(accepted), std::move(output->replacements)};
}

std::optional<std::pair<QString, QString>> CtcVocabularyBoosting::nativeDictionaryRejection(
    const std::vector<ReplacementEntry>& applied) const {
    return nativeDictionaryRejection(*state_, applied);
}

std::optional<std::pair<QString, QString>> CtcVocabularyBoosting::nativeDictionaryRejection(
    const State& state, const std::vector<ReplacementEntry>& applied) {
    // A missing setting counts as "auto". With no fixed language there is no dictionary to choose,
    // so the gate lets everything through.
    const QString code = state.userDefaults().stringForKey(kLanguageKey).value_or(QStringLiteral("auto"));
    if (code == QLatin1String("auto")) return std::nullopt;
    const auto language = spellCheckerLanguages().constFind(code);
    if (language == spellCheckerLanguages().constEnd()) return std::nullopt;

    for (const ReplacementEntry& entry : applied) {
        if (!entry.replacementWord) continue;
        // The cheap comparison comes first and spares most close matches a spell check. "planer"
        // to "planar" differs in one of six characters, 0.83, and passes; "planet" to "planar"
        // differs in two, 0.67, and goes to the spell checker. Exactly 0.7 passes.
        if (wordSimilarity(entry.originalWord, *entry.replacementWord) >= kNativeGateSimilarity) continue;
        const std::optional<bool> correct =
            state.spellChecker ? state.spellChecker->isCorrectlySpelled(entry.originalWord, *language) : std::nullopt;
        if (!correct) {
            // Without a dictionary nothing can be told about any word.
            state.log().logEngine(QStringLiteral("[CTC] native dict gate skipped: no spell-checker dictionary for '") +
                                  *language + QStringLiteral("'"));
            return std::nullopt;
        }
        // The first offending pair is enough, since the caller then discards the whole rescoring.
        // A misspelt original word is no obstacle: replacing it is what boosting is for.
        if (*correct) return std::make_pair(entry.originalWord, *entry.replacementWord);
    }
    return std::nullopt;
}

const QHash<QString, QString>& CtcVocabularyBoosting::spellCheckerLanguages() {
    // Built once, on the first call, and returned by reference. The lookup above depends on that:
    // constFind() and constEnd() must refer to the same table for their iterators to be
    // comparable.
    static const QHash<QString, QString> table = {
        {QStringLiteral("fr"), QStringLiteral("fr")}, {QStringLiteral("en"), QStringLiteral("en")},
        {QStringLiteral("de"), QStringLiteral("de")}, {QStringLiteral("es"), QStringLiteral("es")},
        {QStringLiteral("it"), QStringLiteral("it")}, {QStringLiteral("pt"), QStringLiteral("pt_PT")},
        {QStringLiteral("nl"), QStringLiteral("nl")}, {QStringLiteral("pl"), QStringLiteral("pl")},
        {QStringLiteral("ru"), QStringLiteral("ru")}, {QStringLiteral("sv"), QStringLiteral("sv")},
        {QStringLiteral("da"), QStringLiteral("da")}, {QStringLiteral("nb"), QStringLiteral("nb")},
        {QStringLiteral("fi"), QStringLiteral("fi")}, {QStringLiteral("tr"), QStringLiteral("tr")},
        {QStringLiteral("cs"), QStringLiteral("cs")}, {QStringLiteral("hu"), QStringLiteral("hu")},
        {QStringLiteral("el"), QStringLiteral("el")}, {QStringLiteral("uk"), QStringLiteral("uk")},
    };
    return table;
}

float CtcVocabularyBoosting::wordSimilarity(const QString& a, const QString& b) {
    // The rescorer's own measure: candidates and gates agree on it.
    return vocabularySimilarity(a, b);
}

// MARK: - Engine-log lines

void CtcVocabularyBoosting::logCtcReplacements(const std::vector<ReplacementEntry>& replacements,
                                               const QString& scope) {
    DebugLogger& log = state_->log();
    for (std::size_t i = 0; i < replacements.size(); ++i) {
        const ReplacementEntry& entry = replacements[i];
        // The entry carries no similarity that is read here, so it is computed again with the
        // measure the native gate uses; the logged figure can be held against that gate's 0.7,
        // apart from rounding.
        const QString similarity = entry.replacementWord
                                       ? twoDecimals(wordSimilarity(entry.originalWord, *entry.replacementWord))
                                       : QStringLiteral("nil");
        const QString replacementScore =
            entry.replacementScore ? twoDecimals(*entry.replacementScore) : QStringLiteral("nil");
        // A line reads, for scope "final": [CTC final] repl[0] 'planet' → 'planar' applied=true
        // sim≈0.67 and so on. The index counts from 0 over all entries, and an entry without a
        // replacement word shows '' with sim≈nil.
        log.logEngine(QStringLiteral("[CTC ") + scope + QStringLiteral("] repl[") + QString::number(i) +
                      QStringLiteral("] '") + entry.originalWord + QStringLiteral("' → '") +
                      entry.replacementWord.value_or(QString()) + QStringLiteral("' applied=") +
                      (entry.shouldReplace ? QStringLiteral("true") : QStringLiteral("false")) +
                      QStringLiteral(" sim≈") + similarity + QStringLiteral(" scoreOrig=") +
                      twoDecimals(entry.originalScore) + QStringLiteral(" scoreRepl=") + replacementScore +
                      QStringLiteral(" reason=\"") + entry.reason + QLatin1Char('"'));
    }
}

void CtcVocabularyBoosting::logCtcBoosting(const std::optional<QStringList>& detected,
                                           const std::optional<QStringList>& applied, const QString& scope) {
    // A missing applied list after one detected word gives detected=["planet"] applied=nil,
    // whereas applied=[] means the list was made and nothing went into it.
    state_->log().logEngine(QStringLiteral("[CTC ") + scope + QStringLiteral("] detected=") + optionalList(detected) +
                            QStringLiteral(" applied=") + optionalList(applied));
}
