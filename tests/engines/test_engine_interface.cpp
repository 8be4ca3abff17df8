/*
 * Tests what the speech engines share: the error type with its shown and logged texts, result
 * equality, Whisper folder names, locale matching for platform speech, and the factory that
 * detects and creates engines. The factory tests hand TranscriptionEngineFactory a
 * ScriptedRuntimes, which says what is installed, and a settings store in a temporary folder, then
 * compare the detected list, the single-engine checks and the created engines. Coroutines are
 * driven to their result with QCoro::waitFor. The program's language and Qt's default locale
 * outlive a single test, so a test that changes one puts it back before it ends.
 */
#include "core/l10n.h"
#include "engines/apple_speech_engine.h"
#include "engines/engine_runtime_availability.h"
#include "engines/fluid_audio_engine.h"
#include "engines/scripted_parakeet_runtime.h"
#include "engines/transcription_engine.h"
#include "engines/transcription_engine_factory.h"
#include "engines/qwen3_engine.h"
#include "engines/scripted_qwen3_runtime.h"
#include "engines/scripted_whisper_runtime.h"
#include "engines/whisper_kit_engine.h"
#include "engines/whisper_model_manager.h"
#include "platform/user_defaults.h"

#include <QFuture>
#include <QFutureInterface>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// A system with the runtimes a test says it has.
class ScriptedRuntimes : public EngineRuntimeAvailability {
public:
    // While this is false, a filled speechLocales still makes nothing supported: presence is asked
    // for separately from the list.
    bool platformSpeech = false;
    QStringList speechLocales;
    // Null stands for a runtime that is not installed; the same goes for whisper and
    // parakeetLayer.
    std::shared_ptr<Qwen3Runtime> qwen3;
    std::shared_ptr<WhisperRuntime> whisper;
    // Reports a Parakeet layer as present without supplying one, which is enough for detection. A
    // test that creates a Parakeet engine has to set parakeetLayer, because parakeetRuntime()
    // returns null with this flag alone.
    bool parakeet = false;
    std::shared_ptr<ParakeetRuntime> parakeetLayer;
    // Answer only after a trip through the event loop, as a real recogniser does.
    bool suspends = false;

    bool platformSpeechPresent() const override { return platformSpeech; }
    QCoro::Task<QStringList> platformSpeechLocales() const override {
        // Even a sleep of zero suspends the coroutine until a timer fires, so a caller that forgot
        // to await the list would be caught. With suspends off the task finishes without leaving
        // the call.
        if (suspends) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return speechLocales;
    }
    std::shared_ptr<Qwen3Runtime> qwen3Runtime() const override { return qwen3; }
    std::shared_ptr<WhisperRuntime> whisperRuntime() const override { return whisper; }
    // Either source counts as present, so a test that sets only parakeetLayer needs no flag as
    // well.
    bool parakeetRuntimePresent() const override { return parakeet || parakeetLayer; }
    std::shared_ptr<ParakeetRuntime> parakeetRuntime() const override { return parakeetLayer; }
};

// Builds a system from yes-or-no answers. Qwen3 and Whisper get a working scripted runtime, while
// parakeet sets only the presence flag. The object comes back non-const, so a test can still
// change it after a factory has taken a share of it.
std::shared_ptr<ScriptedRuntimes> runtimes(bool platformSpeech, QStringList locales, bool qwen3, bool whisper = false,
                                           bool parakeet = false) {
    auto r = std::make_shared<ScriptedRuntimes>();
    r->platformSpeech = platformSpeech;
    r->speechLocales = std::move(locales);
    if (qwen3) r->qwen3 = std::make_shared<qwen3test::ScriptedQwen3Runtime>();
    if (whisper) r->whisper = std::make_shared<whispertest::ScriptedWhisperRuntime>();
    r->parakeet = parakeet;
    return r;
}

// Keeps the order of the list, so comparing the joined string checks the order of the engines as
// well as which ones are there.
QString names(const QList<EngineType>& engines) {
    QStringList out;
    for (EngineType e : engines) out << rawValue(e);
    return out.join(QLatin1Char(','));
}

// The smallest engine: only what the interface requires of every engine.
class MinimalEngine : public TranscriptionEngine {
public:
    QString displayName() const override { return QStringLiteral("Minimal"); }
    // The interface demands a type, so one of the existing values has to do; the test that uses
    // this class does not look at it.
    EngineType engineType() const override { return EngineType::whisperKit; }
    bool isModelLoaded() const override { return false; }
    QCoro::Task<> loadModel() override { co_return; }
    QCoro::Task<> unloadModel() override { co_return; }
    // takeDiagnostics() is not overridden in this class, so calling it on a MinimalEngine runs the
    // interface's own default.
    QCoro::Task<TranscriptionResult> transcribe(QString, TranscriptionOptions) override { co_return TranscriptionResult{}; }
};

// Gives each test a settings file of its own. GoogleTest builds a new fixture for every test, so a
// language or model stored by one is not seen by the next.
class FactoryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Declared after dir, hence destroyed before it: the store is gone by the time the folder is
    // removed. Factories receive it as a bare pointer, so they must not outlive the fixture.
    std::unique_ptr<UserDefaults> defaults;
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on to
        // use a null defaults.
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("settings.json")));
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Errors

TEST(TranscriptionError, EveryCaseDescribesItselfInEnglish) {
    struct Case {
        TranscriptionError error;
        const char* text;
    };
    // Sizes are bytes divided by 1073741824 and shown with one decimal: 1610612736 gives 1.5 and
    // 4294967296 gives 4.0. RAM counts are unsigned, so the largest quint64 reads as
    // 17179869184.0. Disk counts are signed, so a negative amount keeps its minus sign.
    const std::vector<Case> cases = {
        {TranscriptionError::modelLoadFailed(QStringLiteral("disk full")), "Failed to load model: disk full"},
        {TranscriptionError::modelUnavailable(EngineType::appleSpeechAnalyzer),
         "Model unavailable for On-device speech (PocketSphinx)"},
        {TranscriptionError::modelUnavailable(EngineType::fluidAudio), "Model unavailable for Parakeet"},
        {TranscriptionError::invalidAudioFormat(QStringLiteral("8 kHz stereo")), "Invalid audio format: 8 kHz stereo"},
        {TranscriptionError::transcriptionFailed(QStringLiteral("decoder stopped")),
         "Transcription failed: decoder stopped"},
        {TranscriptionError::insufficientRAM(4294967296ULL, 2147483648ULL),
         "Insufficient RAM: 4.0GB required, 2.0GB available"},
        {TranscriptionError::insufficientRAM(1610612736ULL, 0), "Insufficient RAM: 1.5GB required, 0.0GB available"},
        // Above the signed range: the counts are unsigned.
        {TranscriptionError::insufficientRAM(std::numeric_limits<quint64>::max(), 1073741824ULL),
         "Insufficient RAM: 17179869184.0GB required, 1.0GB available"},
        {TranscriptionError::insufficientDiskSpace(1610612736LL, 536870912LL),
         "Insufficient disk space: 1.5GB required, 0.5GB available"},
        {TranscriptionError::insufficientDiskSpace(1073741824LL, -1073741824LL),
         "Insufficient disk space: 1.0GB required, -1.0GB available"},
        {TranscriptionError::engineNotAvailable(EngineType::qwen3, QStringLiteral("Requires the Qwen3 runtime")),
         "Qwen3 not available: Requires the Qwen3 runtime"},
        {TranscriptionError::engineNotAvailable(EngineType::whisperKit, QString()), "Whisper not available: "},
        {TranscriptionError::modelNotLoaded(), "Model not loaded"},
        {TranscriptionError::modelNotDownloaded(), "Model not downloaded"},
        {TranscriptionError::audioConversionFailed(), "Audio conversion failed"},
        {TranscriptionError::emptyAudio(), "Empty audio"},
        {TranscriptionError::timeout(), "Transcription timeout"},
        {TranscriptionError::cancelled(), "Transcription cancelled"},
    };
    // No language is chosen here, so the English texts depend on the tests that switch language
    // having switched it back.
    for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), QString::fromUtf8(c.text)) << c.text;
}

TEST(TranscriptionError, TheNumbersFollowTheProgramsLanguageNotTheProcessLocale) {
    // A default-constructed QLocale is a copy of the current default, so it has to be taken before
    // setDefault() changes it.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    L10n::setLanguage(QStringLiteral("en"));
    // Built while the process locale is French and the program's language is English. A number
    // formatted by the process locale would come out as \"1,5\" here.
    const QString text = TranscriptionError::insufficientRAM(1610612736ULL, 536870912ULL).errorDescription();
    // Both settings are restored before the check, so its outcome cannot affect the tests that
    // follow.
    L10n::setLanguage(QString());
    QLocale::setDefault(previous);
    EXPECT_EQ(text, QStringLiteral("Insufficient RAM: 1.5GB required, 0.5GB available"));
}

TEST(TranscriptionError, TheShownTextIsInTheUsersLanguageAndTheLogKeepsTheEnglishAndTheDetail) {
    struct Case {
        TranscriptionError error;
        const char* shown;  // in French
        const char* logged;
    };
    // The second argument of modelLoadFailed() is a detail for the log alone: the user reads
    // \"plus de place\" while the log has \"ENOSPC on model.bin\". Without a detail the log falls
    // back on the message, as the row with \"a\" shows. Numbers follow the text they stand in,
    // \"1,5 Go\" when shown and \"1.5GB\" when logged.
    const std::vector<Case> cases = {
        {TranscriptionError::modelLoadFailed(QStringLiteral("plus de place"), QStringLiteral("ENOSPC on model.bin")),
         "Le modèle n'a pas pu être chargé : plus de place", "Failed to load model: ENOSPC on model.bin"},
        {TranscriptionError::modelLoadFailed(QStringLiteral("a")), "Le modèle n'a pas pu être chargé : a",
         "Failed to load model: a"},
        {TranscriptionError::insufficientRAM(1610612736ULL, 536870912ULL),
         "Mémoire vive insuffisante : 1,5 Go nécessaires, 0,5 Go disponibles",
         "Insufficient RAM: 1.5GB required, 0.5GB available"},
        {TranscriptionError::engineNotAvailable(EngineType::qwen3, QStringLiteral("r")), "Qwen3 n'est pas disponible : r",
         "Qwen3 not available: r"},
        {TranscriptionError::emptyAudio(), "L'enregistrement ne contient aucun son", "Empty audio"},
    };
    // Stays in force for the whole loop, so the English in logDescription() is produced while the
    // program runs in French.
    L10n::setLanguage(QStringLiteral("fr"));
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), QString::fromUtf8(c.shown));
        EXPECT_EQ(c.error.logDescription(), QString::fromUtf8(c.logged));
        // Failures reach callers as exceptions, so the two free functions must give the same pair
        // of texts from the wrapped error as the error gives itself.
        const TranscriptionErrorException thrown(c.error);
        EXPECT_EQ(describeFailure(thrown), QString::fromUtf8(c.shown));
        EXPECT_EQ(describeFailureForLog(thrown), QString::fromUtf8(c.logged));
    }
    L10n::setLanguage(QString());
}

TEST(TranscriptionError, EqualityComparesCaseAndPayload) {
    using E = TranscriptionError;
    EXPECT_EQ(E::modelLoadFailed(QStringLiteral("a")), E::modelLoadFailed(QStringLiteral("a")));
    EXPECT_EQ(E::engineNotAvailable(EngineType::qwen3, QStringLiteral("r")),
              E::engineNotAvailable(EngineType::qwen3, QStringLiteral("r")));
    EXPECT_EQ(E::timeout(), E::timeout());

    // Same case, other payload: comparing the kinds alone would call these two equal.
    EXPECT_NE(E::modelLoadFailed(QStringLiteral("a")), E::modelLoadFailed(QStringLiteral("b")));
    // An unsupported locale is a load failure of its own kind, with the
    // same English message; its words alone make no such failure.
    EXPECT_NE(E::modelLoadFailed(QStringLiteral("a")), E::localeNotSupported(QStringLiteral("a")));
    EXPECT_EQ(E::localeNotSupported(QStringLiteral("a")).errorDescription(), QStringLiteral("Failed to load model: a"));
    // kind() does not tell the two load failures apart. Code that treats an unsupported locale
    // differently has to ask isLocaleNotSupported().
    EXPECT_EQ(E::localeNotSupported(QStringLiteral("a")).kind(), E::Kind::modelLoadFailed);
    EXPECT_TRUE(E::localeNotSupported(QStringLiteral("a")).isLocaleNotSupported());
    EXPECT_FALSE(E::modelLoadFailed(QStringLiteral("Locale a is not supported")).isLocaleNotSupported());
    // The same text under another case is another error.
    EXPECT_NE(E::modelLoadFailed(QStringLiteral("a")), E::transcriptionFailed(QStringLiteral("a")));
    EXPECT_NE(E::engineNotAvailable(EngineType::qwen3, QStringLiteral("r")),
              E::engineNotAvailable(EngineType::whisperKit, QStringLiteral("r")));
    EXPECT_NE(E::modelUnavailable(EngineType::qwen3), E::modelUnavailable(EngineType::fluidAudio));
    EXPECT_NE(E::insufficientRAM(1, 2), E::insufficientRAM(1, 3));
    // The numbers are the same on both sides, so only the case can make the difference.
    EXPECT_NE(E::insufficientRAM(1, 2), E::insufficientDiskSpace(1, 2));
    EXPECT_NE(E::timeout(), E::cancelled());
}

TEST(TranscriptionError, ExceptionKeepsTheErrorThroughAFuture) {
    const TranscriptionError error = TranscriptionError::engineNotAvailable(EngineType::qwen3, QStringLiteral("why"));
    const TranscriptionErrorException exception(error);
    // what() carries the description, so a handler that knows only std::exception still gets a
    // readable message.
    EXPECT_STREQ(exception.what(), "Qwen3 not available: why");

    // A future stores a copy made by clone() and rethrows it with raise():
    // both must keep the concrete type, or callers could only catch QException.
    QFutureInterface<int> interface;
    // The order matters: the exception is stored while the future is running, and reportFinished()
    // is what lets waitForFinished() return instead of blocking.
    interface.reportStarted();
    interface.reportException(exception);
    interface.reportFinished();
    QFuture<int> future = interface.future();
    try {
        // Rethrows the stored exception on this thread. The catch below names the concrete type,
        // so an exception reduced to its base class would pass it by and fail the test.
        future.waitForFinished();
        ADD_FAILURE() << "no exception";
    } catch (const TranscriptionErrorException& caught) {
        EXPECT_EQ(caught.error(), error);
        EXPECT_STREQ(caught.what(), "Qwen3 not available: why");
    }
}

// ---------------------------------------------------------------------------
// Results and the interface

TEST(TranscriptionResult, EqualityComparesAllFields) {
    // Times of 2.0, 0.5 and 0.0 are exact in binary, so the equal cases do not depend on rounding.
    const TranscriptionResult base{QStringLiteral("hello"), std::nullopt, std::nullopt, 2.0, 0.5, 0.0,
                                   EngineType::fluidAudio};
    EXPECT_EQ(base, base);
    TranscriptionResult other = base;
    EXPECT_EQ(other, base);  // both optionals absent on either side

    // Starting again from base before each change leaves one field different at a time, so an
    // inequality can be traced to that field.
    other = base;
    other.confidence = 0.9f;
    EXPECT_NE(other, base);
    other = base;
    other.language = QStringLiteral("en");
    EXPECT_NE(other, base);
    other = base;
    other.modelLoadTime = 0.1;
    EXPECT_NE(other, base);
    other = base;
    other.engineType = EngineType::whisperKit;
    EXPECT_NE(other, base);

    TranscriptionResult nan = base;
    // Times compare as plain floating-point numbers, and NaN is unequal to itself. A result with a
    // NaN time therefore does not equal even its own copy.
    nan.processingTime = std::nan("");
    EXPECT_NE(nan, nan);
}

TEST(TranscriptionEngine, DiagnosticsDefaultToNone) {
    MinimalEngine engine;
    EXPECT_FALSE(QCoro::waitFor(engine.takeDiagnostics()).has_value());
}

// ---------------------------------------------------------------------------
// Whisper model folders

TEST(WhisperModelManager, FolderNamesForEveryVariant) {
    struct Case {
        WhisperModelVariant variant;
        const char* folder;
    };
    const std::vector<Case> cases = {
        {WhisperModelVariant::tiny, "openai_whisper-tiny"},
        {WhisperModelVariant::base, "openai_whisper-base"},
        {WhisperModelVariant::small, "openai_whisper-small"},
        {WhisperModelVariant::medium, "openai_whisper-medium"},
        {WhisperModelVariant::distilLargeV3, "distil-whisper_distil-large-v3"},
        {WhisperModelVariant::largeV3, "openai_whisper-large-v3"},
    };
    // Ties the table to the list of variants: when a variant is added, this stops the test until
    // the table has a row for it. The cast is needed because Qt sizes are signed.
    ASSERT_EQ(cases.size(), size_t(allWhisperModelVariants().size()));
    for (const auto& c : cases) EXPECT_EQ(WhisperModelManager::modelFolderName(c.variant), QLatin1String(c.folder));
}

// ---------------------------------------------------------------------------
// Platform speech checks

TEST(AppleSpeechEngine, SystemSupportFollowsTheRecogniser) {
    using S = AppleSpeechEngine::SystemSupport;
    // This system: PocketSphinx with Debian's US English model installed.
    EXPECT_EQ(QCoro::waitFor(AppleSpeechEngine::systemSupport()), S::available);
    // The list offers en_US, yet the answer is unsupportedOS, so a missing recogniser takes
    // precedence over whatever locales are listed.
    EXPECT_EQ(QCoro::waitFor(AppleSpeechEngine::systemSupport(runtimes(false, {QStringLiteral("en_US")}, false))),
              S::unsupportedOS);
    // Present but with nothing to recognise is a state of its own, distinct from an absent
    // recogniser.
    EXPECT_EQ(QCoro::waitFor(AppleSpeechEngine::systemSupport(runtimes(true, {}, false))), S::noLocales);
    EXPECT_EQ(QCoro::waitFor(AppleSpeechEngine::systemSupport(runtimes(true, {QStringLiteral("en_US")}, false))),
              S::available);
}

TEST(AppleSpeechEngine, LocaleSupportMatchesIdentifierOrLanguage) {
    // The three entries cover an identifier with \"_\", one with \"-\" and one without a language
    // code. \"fr_FR\" is matched through \"fr\", the language it shares with \"fr-CA\".
    // \"english\" has no language code, so it is compared whole and matches none of the three.
    const auto offered = runtimes(true, {QStringLiteral("en_US"), QStringLiteral("fr-CA"), QStringLiteral("C")}, false);
    struct Case {
        const char* locale;
        bool supported;
    };
    const std::vector<Case> cases = {
        {"en_US", true},   // same identifier
        {"en", true},      // language only
        {"en_GB", true},   // same language, other region
        {"fr_FR", true},   // the offered French is written with "-"
        {"EN", true},      // language codes are case-insensitive
        {"de", false},
        {"de_DE", false},
        {"C", true},       // no language code: the whole identifier
        {"", false},
        {"english", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QCoro::waitFor(AppleSpeechEngine::isLocaleSupported(QString::fromLatin1(c.locale), offered)),
                  c.supported)
            << c.locale;

    // With no locales offered there is nothing to match, even for a bare language.
    EXPECT_FALSE(QCoro::waitFor(AppleSpeechEngine::isLocaleSupported(QStringLiteral("en"), runtimes(true, {}, false))));
    // An absent recogniser supports nothing, whatever it would list.
    EXPECT_FALSE(QCoro::waitFor(
        AppleSpeechEngine::isLocaleSupported(QStringLiteral("en"), runtimes(false, {QStringLiteral("en")}, false))));
}

// The code is the part before the first separator, whether \"-\", \"_\" or \".\": \"zh-Hans-CN\"
// gives \"zh\" and \"en_US.UTF-8\" gives \"en\". \"C\" and \"english\" give nullopt rather than a
// guess, so callers must handle a locale that has no language.
TEST(AppleSpeechEngine, LanguageCodeOfIdentifiers) {
    EXPECT_EQ(AppleSpeechEngine::languageCode(QStringLiteral("fr")), QStringLiteral("fr"));
    EXPECT_EQ(AppleSpeechEngine::languageCode(QStringLiteral("zh-Hans-CN")), QStringLiteral("zh"));
    EXPECT_EQ(AppleSpeechEngine::languageCode(QStringLiteral("sr_RS@latin")), QStringLiteral("sr"));
    EXPECT_EQ(AppleSpeechEngine::languageCode(QStringLiteral("en_US.UTF-8")), QStringLiteral("en"));
    EXPECT_EQ(AppleSpeechEngine::languageCode(QStringLiteral("C")), std::nullopt);
    EXPECT_EQ(AppleSpeechEngine::languageCode(QString()), std::nullopt);
    EXPECT_EQ(AppleSpeechEngine::languageCode(QStringLiteral("english")), std::nullopt);
}

TEST_F(FactoryTest, PreferredLocaleComesFromTheLanguageSetting) {
    // The system locale, as "auto" reads it (the tests' "C" names no language: English).
    const QString system = AppleSpeechEngine::automaticLocaleIdentifier(QLocale::system().name());
    // Nothing is stored yet, and an absent setting must act like \"auto\".
    EXPECT_EQ(AppleSpeechEngine::preferredLocaleIdentifier(*defaults), system);
    defaults->setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("auto"));
    EXPECT_EQ(AppleSpeechEngine::preferredLocaleIdentifier(*defaults), system);
    defaults->setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("fr"));
    EXPECT_EQ(AppleSpeechEngine::preferredLocaleIdentifier(*defaults), QStringLiteral("fr"));
    // An explicit choice passes through as it was written, hyphen included, and the factory
    // reports the same identifier from the same setting.
    defaults->setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("pt-BR"));
    EXPECT_EQ(TranscriptionEngineFactory(runtimes(true, {}, false), defaults.get()).appleSpeechLocale(),
              QStringLiteral("pt-BR"));
}

// ---------------------------------------------------------------------------
// Factory

TEST_F(FactoryTest, AvailableEnginesFollowTheRuntimes) {
    // One row is one system plus one stored language, with the engines expected in the order the
    // factory lists them.
    struct Case {
        const char* name;
        std::shared_ptr<ScriptedRuntimes> runtimes;  // null: this build's own
        const char* language;  // stored "selectedTranscriptionLanguage"; null = absent
        const char* expected;
    };
    // Two languages, so a row can ask for one that is served (\"fr\") or one that is not (\"de\").
    // The rows differ on purpose in locale count too: an empty list removes the speech engine, a
    // list without the chosen language does not.
    const QStringList enFr = {QStringLiteral("en_US"), QStringLiteral("fr_FR")};
    const std::vector<Case> cases = {
        // This system: PocketSphinx with Debian's US English model
        // (pocketsphinx-en-us), the Whisper and Parakeet layers on ONNX
        // Runtime, and so is the Qwen3 runtime.
        {"this system", nullptr, "en", "apple_speech_analyzer,qwen3,whisperkit,fluidaudio"},
        {"qwen3 runtime only", runtimes(false, enFr, true), "en", "qwen3"},
        {"whisper runtime only", runtimes(false, enFr, false, true), "en", "whisperkit"},
        {"speech serves the language", runtimes(true, enFr, false), "fr", "apple_speech_analyzer"},
        {"everything", runtimes(true, enFr, true, true, true), "en",
         "apple_speech_analyzer,qwen3,whisperkit,fluidaudio"},
        // The recogniser still dictates the languages it has: whether it
        // serves the chosen one is servesPreferredLanguage's question.
        {"speech lacks the language", runtimes(true, enFr, true, true, true), "de",
         "apple_speech_analyzer,qwen3,whisperkit,fluidaudio"},
        {"speech without locales", runtimes(true, {}, false, false, true), "en", "fluidaudio"},
        // Automatic language: the system locale of the tests ("C") names no
        // language and stands for English, which the recogniser offers.
        {"automatic language", runtimes(true, enFr, false), nullptr, "apple_speech_analyzer"},
        {"automatic language, no English", runtimes(true, {QStringLiteral("fr_FR")}, false), nullptr,
         "apple_speech_analyzer"},
    };
    for (const auto& c : cases) {
        // The store is shared by all the rows, so a row without a language has to remove the key,
        // or it would run with the language of the row before.
        if (c.language)
            defaults->setString(QStringLiteral("selectedTranscriptionLanguage"), QString::fromLatin1(c.language));
        else
            defaults->removeObject(QStringLiteral("selectedTranscriptionLanguage"));
        // Runs each system twice, first answering at once and then through the event loop; both
        // must give the same list. The flag has no bearing on the row that uses the real system.
        for (bool suspends : {false, true}) {
            if (c.runtimes) c.runtimes->suspends = suspends;
            // The cast gives both branches of the conditional one type.
            const TranscriptionEngineFactory factory(
                c.runtimes ? std::shared_ptr<const EngineRuntimeAvailability>(c.runtimes)
                           : EngineRuntimeAvailability::system(),
                defaults.get());
            // Taken once per factory, then used as the reference for the two checks on each engine
            // type below.
            const QList<EngineType> engines = QCoro::waitFor(factory.detectAvailableEngines());
            EXPECT_EQ(names(engines), QString::fromLatin1(c.expected)) << c.name << (suspends ? " (suspending)" : "");
            // The single-engine check and the reason agree with the list for every kind.
            for (EngineType type : allEngineTypes()) {
                EXPECT_EQ(QCoro::waitFor(factory.isEngineAvailable(type)), engines.contains(type))
                    << c.name << " " << qPrintable(rawValue(type));
                // A reason exists exactly when the engine is missing from the list, so a caller
                // may use either one to decide.
                EXPECT_EQ(QCoro::waitFor(factory.unavailabilityReason(type)).has_value(), !engines.contains(type))
                    << c.name << " " << qPrintable(rawValue(type));
            }
        }
    }
}

TEST_F(FactoryTest, AutomaticLanguageUsesTheSystemLocale) {
    // Offer exactly the test process's own locale: the automatic language finds it.
    const auto offered = runtimes(true, {AppleSpeechEngine::automaticLocaleIdentifier(QLocale::system().name())}, false);
    // Made once and asked again after the setting changes. The different answers show that it
    // reads the store at each question and keeps no language of its own.
    const TranscriptionEngineFactory factory(offered, defaults.get());
    EXPECT_TRUE(QCoro::waitFor(factory.servesPreferredLanguage()));
    defaults->setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("ja"));
    EXPECT_FALSE(QCoro::waitFor(factory.servesPreferredLanguage()));
    // The engine itself stays available: it still dictates what it has.
    EXPECT_TRUE(QCoro::waitFor(factory.isEngineAvailable(EngineType::appleSpeechAnalyzer)));
    // With no recogniser the answer is false for any language, here the automatic or stored one
    // alike.
    EXPECT_FALSE(QCoro::waitFor(
        TranscriptionEngineFactory(runtimes(false, {}, false), defaults.get()).servesPreferredLanguage()));
}

TEST_F(FactoryTest, CreatingAnEngineSaysWhatIsMissing) {
    struct Case {
        std::shared_ptr<const EngineRuntimeAvailability> runtimes;
        EngineType type;
        const char* description;
    };
    // The two systems differ in speech and Qwen3 only. Neither has Parakeet, so the last row shows
    // that other runtimes being present does not change that engine's message.
    const auto none = runtimes(false, {}, false);
    const auto all = runtimes(true, {QStringLiteral("en_US")}, true);
    const std::vector<Case> cases = {
        {none, EngineType::appleSpeechAnalyzer,
         "On-device speech (PocketSphinx) not available: Requires the on-device speech recogniser, which is not "
         "installed"},
        {none, EngineType::qwen3, "Qwen3 not available: Requires the Qwen3 speech runtime, which is not installed"},
        {none, EngineType::whisperKit,
         "Whisper not available: Requires a Whisper speech runtime, which is not part of this build"},
        {none, EngineType::fluidAudio,
         "Parakeet not available: Requires the Parakeet speech runtime, which is not part of this build"},
        {all, EngineType::fluidAudio,
         "Parakeet not available: Requires the Parakeet speech runtime, which is not part of this build"},
    };
    for (const auto& c : cases) {
        const TranscriptionEngineFactory factory(c.runtimes, defaults.get());
        try {
            // Creation refuses before any model is looked at, so the same \"small\" can be passed
            // for every type.
            factory.createEngine(c.type, QStringLiteral("small"));
            ADD_FAILURE() << "made an engine: " << c.description;
        } catch (const TranscriptionErrorException& e) {
            // Callers can act on the kind and the engine without parsing the message, so both are
            // checked beside the text.
            EXPECT_EQ(e.error().kind(), TranscriptionError::Kind::engineNotAvailable) << c.description;
            EXPECT_EQ(e.error().engine(), c.type) << c.description;
            EXPECT_EQ(e.error().errorDescription(), QString::fromLatin1(c.description));
        }
    }
}

TEST_F(FactoryTest, MakesEnginesOverThePresentRuntimes) {
    const TranscriptionEngineFactory factory(runtimes(false, {}, true, true), defaults.get());
    // Creates a Whisper engine and returns the variant it was given, or an empty string when the
    // engine or variant is absent. An argument wins over the stored \"selectedWhisperModel\",
    // which wins over \"distil-large-v3\".
    const auto variantOf = [&](std::optional<QString> argument) {
        const auto engine = std::dynamic_pointer_cast<WhisperKitEngine>(factory.createEngine(EngineType::whisperKit, argument));
        // These are non-fatal checks because ASSERT_TRUE returns without a value and cannot be
        // used in a lambda that returns a QString. The lines below therefore test the pointer
        // again.
        EXPECT_TRUE(engine);
        EXPECT_FALSE(engine && engine->isModelLoaded());
        return engine ? engine->modelVariant().value_or(QString()) : QString();
    };
    EXPECT_EQ(variantOf(std::nullopt), QStringLiteral("distil-large-v3"));
    // The factory already exists, so the next engine getting \"small\" shows that the setting is
    // read at creation.
    defaults->setString(QStringLiteral("selectedWhisperModel"), QStringLiteral("small"));
    EXPECT_EQ(variantOf(std::nullopt), QStringLiteral("small"));
    EXPECT_EQ(variantOf(QStringLiteral("base")), QStringLiteral("base"));
    // Any string passes; the engine deals with it when it loads.
    EXPECT_EQ(variantOf(QStringLiteral("no-such-model")), QStringLiteral("no-such-model"));

    const auto qwen3 = factory.createEngine(EngineType::qwen3);
    EXPECT_EQ(qwen3->engineType(), EngineType::qwen3);
    // Creating an engine does not load its model; that is left to loadModel().
    EXPECT_FALSE(qwen3->isModelLoaded());
}

TEST_F(FactoryTest, MakesParakeetEnginesOverThePresentSpeechLayer) {
    const auto system = runtimes(false, {}, false);
    // The presence flag stays false; the layer alone makes the engine available and gives the
    // factory something to build on.
    system->parakeetLayer = std::make_shared<parakeettest::ScriptedParakeetRuntime>();
    const TranscriptionEngineFactory factory(system, defaults.get());
    EXPECT_TRUE(QCoro::waitFor(factory.isEngineAvailable(EngineType::fluidAudio)));
    // The cast yields null for any other engine class, and the fatal check after it guards the
    // calls that follow.
    const auto engine = std::dynamic_pointer_cast<FluidAudioEngine>(factory.createEngine(EngineType::fluidAudio));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->modelVersion(), 3);
    EXPECT_FALSE(engine->isModelLoaded());
    // An engine from createEngine() starts without models, unlike the one from
    // createParakeetEngine() below.
    EXPECT_FALSE(engine->preloadedModels());
    const auto models = std::make_shared<parakeettest::ScriptedModels>(QStringLiteral("/downloaded"));
    const auto preloaded = factory.createParakeetEngine(models);
    ASSERT_TRUE(preloaded);
    // Compares pointers: the engine holds the very object it was given and not an equal copy.
    EXPECT_EQ(preloaded->preloadedModels(), models);
    // Without a Parakeet layer this function returns null, whereas createEngine() throws, so its
    // callers have to test the result.
    EXPECT_FALSE(TranscriptionEngineFactory(runtimes(false, {}, false), defaults.get()).createParakeetEngine(models));
}
