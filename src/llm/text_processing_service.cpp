/*
 * Holds the state and the helpers around language model calls: availability and its messages, the
 * proofread time limit, language names, and the flags and observers that report progress. A
 * request's language is settled by falling from an explicit target to the stored preference and
 * then to detection on the text. The clock, the power source, the local model and the similarity
 * measure come in through the dependencies, and shared() fills in the real models. State changes
 * go through setters that stay silent when nothing changed, and otherwise call the registered
 * observers.
 */
#include "llm/text_processing_service.h"
#include "platform/settings_keys.h"

#include "base/info_settings.h"
#include "core/async.h"
#include "core/l10n.h"
#include "llm/mlx_local_model_side.h"
#include "llm/semantic_similarity_service.h"
#include "llm/system_language_model.h"
#include "llm/text_processing_log_p.h"
#include "platform/language_identifier.h"
#include "platform/user_defaults.h"
#include "system/media/power_source_monitor.h"
#include "text/delivery_chain.h"

#include <QLocale>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace text_processing {

// Counts the changes from white space into a word, so several blanks in a row count once and
// leading or trailing ones add nothing: " one  two " gives 2. Unlike words(), it keeps "c'est" as
// one word.
int whitespaceWordCount(const QString& text) {
    int count = 0;
    bool inWord = false;
    for (const QString& c : TextChars::graphemes(text)) {
        if (TextChars::isWhiteSpace(c)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

// Cuts by grapheme and not by UTF-16 unit, so an emoji or a letter with a combining accent is
// never split.
QString prefixCharacters(const QString& text, int length) {
    const QStringList chars = TextChars::graphemes(text);
    if (chars.size() <= length) return text;
    return chars.mid(0, length).join(QString());
}

}  // namespace text_processing

// ---------------------------------------------------------------------------
// Errors

TextProcessingService::TextProcessingError::TextProcessingError(Kind kind, QString message)
    : kind_(kind), message_(std::move(message)) {
    // Done in the body because errorDescription() reads kind_ and message_, which must be set
    // first.
    setWhat(errorDescription());
}

QString TextProcessingService::TextProcessingError::errorDescription() const {
    switch (kind_) {
    case Kind::processingFailed: return L10n::string(QStringLiteral("textprocessing.error.failed %@"), {message_});
    case Kind::notAvailable: return L10n::string(QStringLiteral("textprocessing.error.notavailable"));
    case Kind::cancelled: return L10n::string(QStringLiteral("textprocessing.error.cancelled"));
    }
    return QString();
}

// ---------------------------------------------------------------------------
// Availability

AppleIntelligenceAvailability TextProcessingService::availability() {
    using Kind = AppleIntelligenceAvailability::Kind;
    const std::shared_ptr<SystemLanguageModel> model = SystemLanguageModel::defaultModel();
    // No default model at all is reported as a system that is too old, separate from a model that
    // exists but cannot be used.
    if (!model) return AppleIntelligenceAvailability::make(Kind::requiresMacOS26);
    const SystemLanguageModel::Availability answer = model->availability();
    switch (answer.kind) {
    case SystemLanguageModel::Availability::Kind::available: {
        const QLocale locale;
        // A usable model may still lack the user's locale. Its name, such as "sv_SE", travels
        // along as the detail that unavailabilityMessage puts into its text.
        if (model->supportsLocale(locale)) return AppleIntelligenceAvailability::make(Kind::available);
        return AppleIntelligenceAvailability::make(Kind::unsupportedLocale, locale.name());
    }
    case SystemLanguageModel::Availability::Kind::deviceNotEligible:
        return AppleIntelligenceAvailability::make(Kind::deviceNotEligible);
    case SystemLanguageModel::Availability::Kind::appleIntelligenceNotEnabled:
        return AppleIntelligenceAvailability::make(Kind::notEnabled);
    case SystemLanguageModel::Availability::Kind::modelNotReady:
        return AppleIntelligenceAvailability::make(Kind::modelNotReady, answer.description);
    case SystemLanguageModel::Availability::Kind::other:
        return AppleIntelligenceAvailability::make(Kind::other, answer.description);
    }
    return AppleIntelligenceAvailability::make(Kind::other, answer.description);
}

// Gives no value when the model is available, so a caller can tell "nothing to report" from a
// message. The availability is asked for once and that same answer is turned into the text.
std::optional<QString> TextProcessingService::unavailabilityMessage() {
    const AppleIntelligenceAvailability current = availability();
    if (current.isAvailable()) return std::nullopt;
    return unavailabilityMessage(current);
}

QString TextProcessingService::unavailabilityMessage(const AppleIntelligenceAvailability& availability) {
    using Kind = AppleIntelligenceAvailability::Kind;
    switch (availability.kind) {
    case Kind::available: return QString();
    case Kind::notEnabled: return L10n::string(QStringLiteral("textprocessing.unavailable.not_enabled"));
    case Kind::modelNotReady:
        // The model's own words on what is missing, when it gives them.
        if (!availability.detail.isEmpty()) return availability.detail;
        return L10n::string(QStringLiteral("textprocessing.unavailable.downloading"));
    case Kind::deviceNotEligible: return L10n::string(QStringLiteral("textprocessing.unavailable.device"));
    case Kind::requiresMacOS26: return L10n::string(QStringLiteral("textprocessing.unavailable.requires_macos26"));
    case Kind::unsupportedLocale:
        return L10n::string(QStringLiteral("textprocessing.unavailable.locale %@"), {availability.detail});
    case Kind::other: return L10n::string(QStringLiteral("textprocessing.unavailable.other %@"), {availability.detail});
    }
    return QString();
}

QString TextProcessingService::appleIntelligenceHelpURL() { return languageModelHelpURL(); }

// ---------------------------------------------------------------------------
// Number normalisation

QString TextProcessingService::normalizeNumbers(const QString& text, const std::optional<QString>& languageCode) {
    return DeliveryChain::normalizeNumbers(text, languageCode, [](const QString& line) {
        text_processing::flowLog(line, "normalizeNumbers(_:languageCode:)");
    });
}

// ---------------------------------------------------------------------------
// The proofread time limit

QCoro::Task<QString> TextProcessingService::withProofreadTimeout(double seconds, TimedOperation operation) {
    // Rejected before the operation starts. The finiteness test is needed for NaN, which would
    // pass both comparisons, as each of them is false for it. Zero is allowed and gives a deadline
    // of 0 ms. Rounding up below keeps a tiny limit from becoming zero: 0.0004 seconds waits 1 ms.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1.8e10)
        throw std::invalid_argument("a proofread time limit must be a finite number of seconds, zero or more");
    // QTimer counts whole milliseconds in an int: longer limits wait that long.
    const double milliseconds = std::min(std::ceil(seconds * 1000.0), double(std::numeric_limits<int>::max()));
    std::stop_source stop;
    // A QCoro task starts at once, so the operation runs up to its first suspension here, before
    // the deadline begins to count.
    QCoro::Task<QString> work = operation(stop.get_token());
    QCoro::Task<std::optional<QString>> raced =
        async::withDeadline(std::move(work), std::chrono::milliseconds(qint64(milliseconds)));
    std::optional<QString> answer = co_await raced;
    if (!answer) {
        // The stop is requested before the throw so that the operation learns its answer is no
        // longer wanted. This is cooperative: the operation must watch its token to end early. An
        // exception other than the timeout passes through the co_await and requests no stop.
        stop.request_stop();
        throw ProofreadTimeoutError();
    }
    co_return std::move(*answer);
}

// ---------------------------------------------------------------------------
// Language names

namespace {

struct NamedLanguage {
    const char* code;
    const char* name;
};

// In the order they are tested.
constexpr NamedLanguage kLanguageNames[] = {
    {"fr", "French"},  {"en", "English"},    {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"ru", "Russian"},
    {"zh", "Chinese"}, {"ja", "Japanese"},   {"ko", "Korean"}, {"ar", "Arabic"},
};

// Matches the bare code only. "fr" is found, while "fr-FR" is left to localeName, which adds the
// territory.
std::optional<QString> tableName(const QString& code) {
    for (const NamedLanguage& entry : kLanguageNames)
        if (code == QLatin1String(entry.code)) return QString::fromLatin1(entry.name);
    return std::nullopt;
}

// The locale database's name of a BCP 47 code ("fr-FR", "sv", "pt_BR"), or
// none when it does not know the language.
std::optional<QString> localeName(const QString& code) {
    // Both separators are accepted: "pt_BR" becomes "pt-BR", splits into "pt" and "BR", and ends
    // as "Portuguese (Brazil)".
    const QString normalised = QString(code).replace(QLatin1Char('_'), QLatin1Char('-'));
    const QStringList parts = normalised.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return std::nullopt;
    const QLocale::Language language = QLocale::codeToLanguage(parts.first());
    if (language == QLocale::AnyLanguage || language == QLocale::C) return std::nullopt;
    QString name = QLocale::languageToString(language);
    if (parts.size() > 1) {
        // Takes the last part, so a script in the middle is passed over: "zh-Hant-TW" uses "TW". A
        // last part that is no territory, as in "sr-Latn", leaves the language name alone.
        const QLocale::Territory territory = QLocale::codeToTerritory(parts.last());
        if (territory != QLocale::AnyTerritory)
            name += QStringLiteral(" (") + QLocale::territoryToString(territory) + QLatin1Char(')');
    }
    return name;
}

bool namesALanguage(const std::optional<QString>& code) {
    return code && !code->isEmpty() && *code != QLatin1String("auto");
}

}  // namespace

// Falls from the fixed table to the locale database and at last to the code itself, so an unknown
// code still puts something into the prompt. Empty and "auto" mean that no language was chosen.
QString TextProcessingService::languageNameForCode(const QString& code) {
    if (code.isEmpty() || code == QLatin1String("auto")) return sameLanguageAsInput();
    if (std::optional<QString> name = tableName(code)) return *name;
    if (std::optional<QString> name = localeName(code)) return *name;
    return code;
}

QString TextProcessingService::detectedLanguageName(const QString& text) {
    const std::optional<QString> code = LanguageIdentifier::shared()->identify(text, 1).dominantLanguage;
    if (!code) return sameLanguageAsInput();
    // The identifier tells the two Chinese scripts apart, but the table knows only "zh", so both
    // are mapped before the lookup.
    if (*code == QLatin1String("zh-Hans") || *code == QLatin1String("zh-Hant")) return QStringLiteral("Chinese");
    if (std::optional<QString> name = tableName(*code)) return *name;
    if (std::optional<QString> name = localeName(*code)) return *name;
    return *code;
}

// The first real choice wins. With the target "auto" and the preference "de" the result is
// "German", and the text is not analysed at all.
QString TextProcessingService::requestLanguageName(const QString& text, const std::optional<QString>& targetLanguage,
                                                   const QString& preferredLanguageCode) {
    if (namesALanguage(targetLanguage)) return languageNameForCode(*targetLanguage);
    if (namesALanguage(preferredLanguageCode)) return languageNameForCode(preferredLanguageCode);
    return detectedLanguageName(text);
}

// ---------------------------------------------------------------------------
// The instance

TextProcessingService::TextProcessingService() : TextProcessingService(Dependencies()) {}

TextProcessingService::TextProcessingService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

TextProcessingService& TextProcessingService::shared() {
    // Created on first use and never deleted, so no destructor runs at exit while other static
    // objects are being torn down.
    static TextProcessingService* const instance = [] {
        Dependencies dependencies;
        dependencies.localModel = std::make_shared<MLXLocalModelSide>(MLXLLMEngine::shared());
        dependencies.similarity = [](QString first, QString second) {
            return SemanticSimilarityService::shared().similarity(std::move(first), std::move(second));
        };
        dependencies.similarityUnavailableReason = [] { return SemanticSimilarityService::shared().unavailableReason(); };
        return new TextProcessingService(std::move(dependencies));
    }();
    return *instance;
}

QString TextProcessingService::preferredLanguageCode() const {
    // With nothing stored, "auto" is returned, which requestLanguageName skips in favour of
    // detection.
    return UserDefaults::standard()
        .stringForKey(SettingsKeys::preferredCorrectionLanguage)
        .value_or(QStringLiteral("auto"));
}

void TextProcessingService::setPreferredLanguageCode(const QString& code) {
    UserDefaults::standard().setValue(SettingsKeys::preferredCorrectionLanguage, code);
}

// A clock given in the dependencies replaces the real one, so elapsed time can be controlled from
// outside. onACPower works the same way.
TextProcessingService::Clock::time_point TextProcessingService::now() const {
    return dependencies_.now ? dependencies_.now() : Clock::now();
}

bool TextProcessingService::onACPower() const {
    return dependencies_.isOnACPower ? dependencies_.isOnACPower() : PowerSourceMonitor::shared().isOnACPower();
}

// Counts overlapping requests, so observers hear only of the first start and the last end. With
// two at once the count goes 0, 1, 2, 1, 0 and they are told twice in all. Every call needs a
// matching endProcessing, on failure too, or the service stays busy.
void TextProcessingService::beginProcessing() {
    if (processingCount_++ != 0) return;
    if (processingObserver_) processingObserver_(true);
    notifyStateObservers();
}

void TextProcessingService::endProcessing() {
    // A surplus call is ignored. A negative count would make the next beginProcessing look like a
    // nested one and go unannounced.
    if (processingCount_ == 0) return;
    if (--processingCount_ != 0) return;
    if (processingObserver_) processingObserver_(false);
    notifyStateObservers();
}

void TextProcessingService::setRewriteNeedsModelDownload(bool value) {
    if (rewriteNeedsModelDownload_ == value) return;
    rewriteNeedsModelDownload_ = value;
    notifyStateObservers();
}

void TextProcessingService::setSystemModelNeedsDownload(bool value) {
    if (systemModelNeedsDownload_ == value) return;
    systemModelNeedsDownload_ = value;
    notifyStateObservers();
}

// Raises the download flag only when the system model is present but not ready, and returns
// whether it did. It does not lower the flag in the other cases; that takes
// setSystemModelNeedsDownload(false).
bool TextProcessingService::noteSystemModelNeeded() {
    if (availability().kind != AppleIntelligenceAvailability::Kind::modelNotReady) return false;
    setSystemModelNeedsDownload(true);
    return true;
}

QString TextProcessingService::lastErrorDescription() const {
    if (!lastError_) return QString();
    return describeFailure(lastError_);
}

void TextProcessingService::clearLastError() {
    if (!lastError_) return;
    lastError_ = nullptr;
    notifyStateObservers();
}

int TextProcessingService::addStateObserver(std::function<void()> observer) {
    // Handles only count up, so one that was removed is not given to a later observer, and a late
    // removal cannot hit the wrong one.
    const int handle = nextObserver_++;
    stateObservers_.emplace(handle, std::move(observer));
    return handle;
}

void TextProcessingService::removeStateObserver(int handle) { stateObservers_.erase(handle); }

void TextProcessingService::notifyStateObservers() {
    // A copy: an observer may add or remove observers, or change the state.
    const std::map<int, std::function<void()>> observers = stateObservers_;
    // The live map is checked before each call, so an observer removed by an earlier one in the
    // same round is not called any more. One added during the round is not in the copy and waits
    // for the next change.
    for (const auto& [handle, observer] : observers)
        if (stateObservers_.count(handle) && observer) observer();
}
