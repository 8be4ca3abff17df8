/*
 * Holds the choices of engine, models and language, keeps them in step with the user defaults, and
 * works out which engine dictation uses. Every setter goes through publish(), which drops equal
 * values and puts the saving step between the signal before the change and the one after it. A
 * refresh rereads the engine and the language, then detects engines and the platform recogniser's
 * state across several suspensions. effectiveEngine() weighs the selection against those results
 * without altering it.
 */
#include "settings/engine_settings_manager.h"
#include "platform/settings_keys.h"

#include "core/console.h"
#include "engines/apple_speech_engine.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <utility>

namespace {

const QString engineKey = SettingsKeys::selectedTranscriptionEngine;
const QString rewriteEngineKey = SettingsKeys::selectedRewriteEngine;
const QString mlxModelKey = SettingsKeys::selectedMLXModel;
const QString whisperModelKey = SettingsKeys::selectedWhisperModel;
const QString languageKey = SettingsKeys::selectedTranscriptionLanguage;
const QString whisperFallbackKey = SettingsKeys::whisperFallbackEnabled;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// ["qwen3", "whisperkit", "fluidaudio"]
QString quotedList(const QList<EngineType>& engines) {
    // An empty list gives "[]".
    QStringList quoted;
    quoted.reserve(engines.size());
    for (EngineType engine : engines) quoted.append(QLatin1Char('"') + rawValue(engine) + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

EngineSettingsManager& EngineSettingsManager::shared() {
    // Kept for the life of the process and never destroyed, so nothing at
    // exit depends on the order in which statics go away.
    static EngineSettingsManager* const instance = [] {
        // A QObject belongs to the thread that creates it, so whoever calls first decides where
        // this one lives. Before the application object exists there is no main thread to compare
        // with, and the check lets the call pass.
        Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
        return new EngineSettingsManager(EngineRuntimeAvailability::system(), nullptr);
    }();
    return *instance;
}

EngineSettingsManager::EngineSettingsManager(std::shared_ptr<const EngineRuntimeAvailability> runtimes,
                                             UserDefaults* defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      logger_(QStringLiteral("com.talvo.app"), QStringLiteral("EngineSettings")),
      factory_(std::move(runtimes), defaults) {
    // The initial values are the members' initialisers; none of them went
    // through change handling.

    // The rewrite engine starts as the local Gemma model at every launch. A
    // stored choice of the platform model is turned back into it, so that
    // choice lasts only until the process ends; anything else stored is left
    // as it is.
    const std::optional<QString> storedRewrite = this->defaults().stringForKey(rewriteEngineKey);
    // Written straight to the defaults and not through the setter, so no signal or console line
    // results and the field keeps its initial value. An absent key stays absent.
    if (storedRewrite && *storedRewrite == rawValue(RewriteEngineChoice::appleIntelligence))
        this->defaults().setString(rewriteEngineKey, rawValue(RewriteEngineChoice::mlxGemma4));

    // Only the exact stored value of the larger model selects it.
    const std::optional<QString> storedModel = this->defaults().stringForKey(mlxModelKey);
    if (storedModel && *storedModel == rawValue(MLXModelChoice::gemma4_e4b))
        selectedMLXModel_ = MLXModelChoice::gemma4_e4b;

    // Unlike the two choices above, these four go through the setters. A stored value that differs
    // from the initial one is therefore saved again and printed as a change, and the console line
    // says "User changed engine" for a loaded selection too. No one is connected yet, so the
    // signals go unheard.
    loadEngineSelection();
    loadWhisperModel();
    loadTranscriptionLanguage();
    loadWhisperFallback();
}

EngineSettingsManager::~EngineSettingsManager() = default;

// A null pointer stands for the standard store, which is looked up at each call rather than bound
// at construction.
UserDefaults& EngineSettingsManager::defaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

// The order is what callers rely on. At willChange the getters still return the old value; then
// the field is assigned; then `handling` runs, which reads the field and so must not come earlier;
// the specific signal is last, so its slots find the new value both in the field and handed to the
// defaults. An equal value has no effect at all, not even a write.
template <typename T, typename Handling>
void EngineSettingsManager::publish(T& field, const T& value, void (EngineSettingsManager::*changed)(),
                                    Handling handling) {
    if (field == value) return;
    emit willChange();
    field = value;
    handling();
    emit(this->*changed)();
}

// ---------------------------------------------------------------------------
// The six choices and their change handling.

void EngineSettingsManager::setSelectedEngine(std::optional<EngineType> engine) {
    publish(selectedEngine_, engine, &EngineSettingsManager::selectedEngineChanged, [this] {
        saveEngineSelection();
        // The automatic choice is printed with the engine it stands for at this moment, which
        // depends on what the last refresh found.
        const QString name = selectedEngine_ ? displayName(*selectedEngine_)
                                             : QStringLiteral("Auto (") + displayName(autoSelectedEngine()) +
                                                   QLatin1Char(')');
        Console::printLine(QStringLiteral("[DEBUG] EngineSettings: User changed engine to ") + name);
    });
}

void EngineSettingsManager::setSelectedRewriteEngine(RewriteEngineChoice choice) {
    publish(selectedRewriteEngine_, choice, &EngineSettingsManager::selectedRewriteEngineChanged, [this] {
        // Stored for the running process and for other readers of the key. The constructor does
        // not load it back into the field, so the next launch starts from the initial value again.
        defaults().setString(rewriteEngineKey, rawValue(selectedRewriteEngine_));
        Console::printLine(QStringLiteral("[DEBUG] EngineSettings: Rewrite engine changed to ") +
                           displayName(selectedRewriteEngine_));
    });
}

void EngineSettingsManager::setSelectedMLXModel(MLXModelChoice model) {
    publish(selectedMLXModel_, model, &EngineSettingsManager::selectedMLXModelChanged, [this] {
        defaults().setString(mlxModelKey, rawValue(selectedMLXModel_));
        Console::printLine(QStringLiteral("[DEBUG] EngineSettings: MLX model changed to ") +
                           displayName(selectedMLXModel_));
    });
}

void EngineSettingsManager::setSelectedWhisperModel(WhisperModelVariant variant) {
    publish(selectedWhisperModel_, variant, &EngineSettingsManager::selectedWhisperModelChanged, [this] {
        // Takes no argument: publish() has already assigned the field, and the save reads it from
        // there. The engine and language savers work the same way.
        saveWhisperModel();
        Console::printLine(QStringLiteral("[DEBUG] EngineSettings: WhisperKit model changed to ") +
                           displayName(selectedWhisperModel_));
    });
}

void EngineSettingsManager::setSelectedTranscriptionLanguage(TranscriptionLanguage language) {
    publish(selectedTranscriptionLanguage_, language, &EngineSettingsManager::selectedTranscriptionLanguageChanged,
            [this] {
                saveTranscriptionLanguage();
                Console::printLine(QStringLiteral("[DEBUG] EngineSettings: Transcription language changed to ") +
                                   displayName(selectedTranscriptionLanguage_));
            });
}

void EngineSettingsManager::setWhisperFallbackEnabled(bool enabled) {
    publish(whisperFallbackEnabled_, enabled, &EngineSettingsManager::whisperFallbackEnabledChanged, [this] {
        defaults().setBool(whisperFallbackKey, whisperFallbackEnabled_);
        logger_.info(QStringLiteral("Whisper fallback toggle: ") + boolText(whisperFallbackEnabled_));
    });
}

// The refresh's own properties: published, without change handling.

void EngineSettingsManager::setAvailableEngines(const QList<EngineType>& engines) {
    publish(availableEngines_, engines, &EngineSettingsManager::availableEnginesChanged, [] {});
}

void EngineSettingsManager::setAppleSpeechAvailability(const AppleSpeechAvailability& availability) {
    publish(appleSpeechAvailability_, availability, &EngineSettingsManager::appleSpeechAvailabilityChanged, [] {});
}

void EngineSettingsManager::setIsLoading(bool loading) {
    publish(isLoading_, loading, &EngineSettingsManager::isLoadingChanged, [] {});
}

// ---------------------------------------------------------------------------
// Loading and saving.

void EngineSettingsManager::loadEngineSelection() {
    const std::optional<QString> stored = defaults().stringForKey(engineKey);
    // A missing key and a string that names no engine both end as no engine, which is the
    // automatic choice.
    const std::optional<EngineType> engine = stored ? engineTypeFromRawValue(*stored) : std::nullopt;
    if (engine) {
        // The setter would ignore an equal value anyway; leaving here also spares the log line, as
        // every refresh comes through this method.
        if (selectedEngine_ == engine) return;
        setSelectedEngine(engine);
        logger_.info(QStringLiteral("Loaded engine selection: ") + *stored);
        return;
    }
    // Nothing usable stored. A stray string is left in the defaults as long
    // as the choice is automatic anyway.
    if (!selectedEngine_) return;
    // Reached when an engine was selected and its key has since been removed or filled with an
    // unknown string. The setter's saving step removes the key, so here a stray string does
    // disappear.
    setSelectedEngine(std::nullopt);
    logger_.info(QStringLiteral("No saved engine selection, using auto"));
}

void EngineSettingsManager::saveEngineSelection() {
    if (selectedEngine_) {
        const QString stored = rawValue(*selectedEngine_);
        defaults().setString(engineKey, stored);
        logger_.info(QStringLiteral("Saved engine selection: ") + stored);
    } else {
        // Automatic is stored as the absence of the key, not as a value of its own;
        // loadEngineSelection() relies on that.
        defaults().removeObject(engineKey);
        logger_.info(QStringLiteral("Cleared engine selection (auto mode)"));
    }
}

void EngineSettingsManager::loadWhisperModel() {
    const std::optional<QString> stored = defaults().stringForKey(whisperModelKey);
    const std::optional<WhisperModelVariant> variant = stored ? whisperModelVariantFromRawValue(*stored) : std::nullopt;
    // With nothing usable stored, the current model stays and the stored text is left alone. This
    // differs from the engine, where the same case means going back to automatic.
    if (!variant) return;
    setSelectedWhisperModel(*variant);
    logger_.info(QStringLiteral("Loaded WhisperKit model: ") + *stored);
}

void EngineSettingsManager::saveWhisperModel() {
    const QString stored = rawValue(selectedWhisperModel_);
    defaults().setString(whisperModelKey, stored);
    logger_.info(QStringLiteral("Saved WhisperKit model: ") + stored);
}

void EngineSettingsManager::loadTranscriptionLanguage() {
    const std::optional<QString> stored = defaults().stringForKey(languageKey);
    const std::optional<TranscriptionLanguage> language =
        stored ? transcriptionLanguageFromRawValue(*stored) : std::nullopt;
    // An unknown or missing code keeps the language in use. This matters beyond start-up, because
    // each refresh reads the key again.
    if (!language) return;
    setSelectedTranscriptionLanguage(*language);
    logger_.info(QStringLiteral("Loaded transcription language: ") + *stored);
}

void EngineSettingsManager::saveTranscriptionLanguage() {
    const QString code = rawValue(selectedTranscriptionLanguage_);
    defaults().setString(languageKey, code);
    logger_.info(QStringLiteral("Saved transcription language: ") + code);
}

void EngineSettingsManager::loadWhisperFallback() {
    // boolForKey() returns a plain bool and cannot report a missing key, so presence is tested
    // first. This is what separates a stored false from a setting never made, which counts as on.
    if (defaults().object(whisperFallbackKey).isValid()) {
        setWhisperFallbackEnabled(defaults().boolForKey(whisperFallbackKey));
    } else {
        setWhisperFallbackEnabled(true);
        // Needed besides the setter, which writes only when the value changes: if the field is
        // already true, the line above stores nothing.
        defaults().setBool(whisperFallbackKey, true);
    }
    logger_.info(QStringLiteral("Loaded whisper fallback: ") + boolText(whisperFallbackEnabled_));
}

// ---------------------------------------------------------------------------
// Engine choice.

EngineType EngineSettingsManager::autoSelectedEngine() const {
    // The platform engine only where it has a model for the chosen language.
    if (factory_.runtimes()->platformSpeechPresent() && availableEngines_.contains(EngineType::appleSpeechAnalyzer) &&
        appleSpeechAvailability_ == AppleSpeechAvailability::available)
        return EngineType::appleSpeechAnalyzer;
    // Returned without consulting availableEngines_, so there is an answer even while that list is
    // empty. A platform engine that is present but lacks a model for the language also ends here.
    return EngineType::fluidAudio;
}

EngineType EngineSettingsManager::effectiveEngine() const {
    // A selected engine missing from the detected list is passed over, not cleared: once a later
    // refresh lists it again, it takes effect without the user choosing it anew.
    if (selectedEngine_ && availableEngines_.contains(*selectedEngine_)) return *selectedEngine_;
    return autoSelectedEngine();
}

QCoro::Task<> EngineSettingsManager::refreshAvailableEngines() {
    Q_ASSERT(QThread::currentThread() == thread());
    // Made before the first suspension and kept in the coroutine's own frame, so it can still be
    // asked after the manager is gone. Each co_await may outlast the object; no member may be
    // touched after one until this pointer has been tested.
    const QPointer<EngineSettingsManager> self(this);

    setIsLoading(true);
    // Onboarding and other code write the selection and the language
    // straight into the defaults.
    loadEngineSelection();
    loadTranscriptionLanguage();

    const QList<EngineType> engines = co_await factory_.detectAvailableEngines();
    if (!self) co_return;
    // Has to come before the availability check, which looks for the platform engine in
    // availableEngines_ and would otherwise judge by the previous list.
    setAvailableEngines(engines);

    const AppleSpeechAvailability availability = co_await checkAppleSpeechAvailability();
    if (!self) co_return;
    setAppleSpeechAvailability(availability);

    logger_.info(QStringLiteral("Available engines: ") + quotedList(availableEngines_));

    // The selection is judged as it stands now: other main-thread code may
    // have changed it while the checks above were suspended. It is the
    // user's and stays stored: dictation uses the automatic choice only
    // while the selected engine cannot run here.
    if (selectedEngine_ && !availableEngines_.contains(*selectedEngine_)) {
        logger_.error(QStringLiteral("Selected engine ") + rawValue(*selectedEngine_) +
                      QStringLiteral(" not available on this system, dictating with ") +
                      rawValue(autoSelectedEngine()) + QStringLiteral(" while it is not"));
    }

    // Cleared last, so a slot on isLoadingChanged finds the engine list and the availability
    // already updated. The early exits above skip it, as no object is left to hold the flag.
    setIsLoading(false);
}

QCoro::Task<AppleSpeechAvailability> EngineSettingsManager::checkAppleSpeechAvailability() {
    // This coroutine suspends by itself and needs its own guard. The placeholder value returned
    // when the manager is gone is not used: the refresh tests its own pointer before it stores the
    // result.
    const QPointer<EngineSettingsManager> self(this);
    const AppleSpeechEngine::SystemSupport support = co_await AppleSpeechEngine::systemSupport(factory_.runtimes());
    if (!self) co_return AppleSpeechAvailability();
    // The answers are ordered from the general to the particular: system version, any locales at
    // all, engine detected, language served. The first obstacle decides, and the language is asked
    // about only once the rest holds.
    switch (support) {
    case AppleSpeechEngine::SystemSupport::unsupportedOS: co_return AppleSpeechAvailability::osTooOld;
    case AppleSpeechEngine::SystemSupport::noLocales: co_return AppleSpeechAvailability::intelligenceDisabled;
    case AppleSpeechEngine::SystemSupport::available: break;
    }
    // System support alone is not enough: an engine absent from the detected list is reported in
    // the same way as a system without locales.
    if (!availableEngines_.contains(EngineType::appleSpeechAnalyzer))
        co_return AppleSpeechAvailability::intelligenceDisabled;
    const bool served = co_await factory_.servesPreferredLanguage();
    if (!self) co_return AppleSpeechAvailability();
    if (served) co_return AppleSpeechAvailability::available;
    // The name is worked out after the last suspension, so it follows the language selected at
    // that moment.
    co_return AppleSpeechAvailability::localeUnsupported(unservedLanguageName());
}

QString EngineSettingsManager::unservedLanguageName() const {
    // A language chosen by the user is named directly; the steps below serve automatic detection
    // only. They try the program's own language list, then Qt's native name, and last the bare
    // locale identifier.
    if (selectedTranscriptionLanguage_ != TranscriptionLanguage::auto_) return displayName(selectedTranscriptionLanguage_);
    // Automatic detection asks the recogniser for the system's language: that
    // language is the one without a model ("Français", not "Automatic detection").
    const QString locale = factory_.appleSpeechLocale();
    const std::optional<QString> code = AppleSpeechEngine::languageCode(locale);
    if (code) {
        // The automatic entry is excluded because it is a member of the same enumeration, and its
        // display name would say nothing about which language lacks a model.
        if (const std::optional<TranscriptionLanguage> language = transcriptionLanguageFromRawValue(*code);
            language && *language != TranscriptionLanguage::auto_)
            return displayName(*language);
    }
    const QString native = QLocale(locale).nativeLanguageName();
    // Qt gives many native names in lower case; "italiano" becomes "Italiano", in line with the
    // capitalised names above. Only the first character is changed.
    if (!native.isEmpty()) return native.left(1).toUpper() + native.mid(1);
    return locale;
}
