/*
 * Checks the enumerations behind the speech engines, the Whisper models, the transcription
 * languages and the rewrite engines, plus the availability value with its attached language. The
 * table tests write the expected values out by hand, compare the row order with the matching "all"
 * function, then push each row through the functions from value to stored string and back. Texts
 * pass through L10n, whose current language is shared by the whole process, so a check that
 * depends on one language has to call setLanguage before it asks for a text. Other tests cover the
 * rejection of near-miss strings, the JSON form and the hashes.
 */
#include "base/engine_types.h"
#include "core/l10n.h"
#include "models/model_catalogue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every line is a real text in both languages, not a key that fell through.
void expectTranslated(const QStringList& keys, const QStringList& lines, const char* what) {
    // A fatal assertion in a helper leaves only the helper, and the calling test goes on. It has
    // to come before the loop, because lines.at(i) would be out of range if fewer lines than keys
    // came back.
    ASSERT_EQ(lines.size(), keys.size()) << what;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(lines.at(i), L10n::string(keys.at(i))) << what << " " << keys.at(i).toStdString();
        // The comparison above sends both sides through the same lookup, so it could agree even
        // when the key has no entry. Only this check shows that the text exists in the current
        // language.
        EXPECT_TRUE(L10n::hasKey(keys.at(i))) << "no text for " << keys.at(i).toStdString();
    }
}

}  // namespace

// Runs every engine through its stored string, names, keys and texts, once per interface language.
// Keys are compared with the table and texts with what L10n gives for those keys, so a wrong key
// and a wrong text fail separately.
TEST(EngineType, CasesFollowTheTable) {
    struct Case {
        EngineType type;
        const char* raw;
        const char* name;
        const char* descriptionKey;
        QStringList benefitKeys;
        QStringList limitationKeys;
    };
    // The rows stand in the order allEngineTypes() must return, so a new engine needs its row at
    // the matching position. Three engines have no limitations. For them expectTranslated compares
    // 0 with 0 and its loop never runs, which still proves that limitations() returns an empty
    // list.
    const std::vector<Case> cases = {
        {EngineType::fluidAudio, "fluidaudio", "Parakeet", "engine.fluidaudio.description",
         {"engine.fluidaudio.benefit1", "engine.fluidaudio.benefit2", "engine.fluidaudio.benefit3"},
         {"engine.fluidaudio.limitation1", "engine.fluidaudio.limitation2"}},
        {EngineType::whisperKit, "whisperkit", "Whisper", "engine.whisperkit.description",
         {"engine.whisperkit.benefit1", "engine.whisperkit.benefit2", "engine.whisperkit.benefit3"},
         {}},
        {EngineType::qwen3, "qwen3", "Qwen3", "engine.qwen3.description",
         {"engine.qwen3.benefit1", "engine.qwen3.benefit2", "engine.qwen3.benefit3", "engine.qwen3.benefit4"},
         {}},
        {EngineType::appleSpeechAnalyzer, "apple_speech_analyzer", "On-device speech (PocketSphinx)", "engine.apple.description",
         {"engine.apple.benefit1", "engine.apple.benefit2", "engine.apple.benefit3"},
         {}},
    };
    QList<EngineType> order;
    for (const auto& c : cases) order.append(c.type);
    // List equality compares element by element, so a missing, repeated or moved engine fails here
    // even if each single value converts correctly.
    EXPECT_EQ(allEngineTypes(), order);

    // The last pass leaves French set after the test ends. A later test in the same process that
    // expects English texts has to switch back first.
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.raw);
            EXPECT_EQ(rawValue(c.type), QString::fromUtf8(c.raw));
            // The parser returns an optional, and comparing it directly with the enum value makes
            // an empty result a plain failure instead of an access to a missing value.
            EXPECT_EQ(engineTypeFromRawValue(QString::fromUtf8(c.raw)), c.type);
            // The models' own names are the same in every language; the
            // on-device engine's is said in the interface's language.
            const bool described = c.type == EngineType::appleSpeechAnalyzer;
            // Only one combination departs from the table: appleSpeechAnalyzer in French expects
            // the French wording. In English it expects c.name, and qwen3 expects "Qwen3" in both
            // passes.
            EXPECT_EQ(displayName(c.type),
                      described && language == QLatin1String("fr")
                          ? QString::fromUtf8("Reconnaissance sur l'appareil (PocketSphinx)")
                          : QString::fromUtf8(c.name));
            EXPECT_EQ(descriptionKey(c.type), QString::fromUtf8(c.descriptionKey));
            // The single key and the single text are wrapped in one-element lists so that the list
            // helper can check them too.
            expectTranslated({descriptionKey(c.type)}, {localizedDescription(c.type)}, "description");
            EXPECT_EQ(benefitKeys(c.type), c.benefitKeys);
            expectTranslated(c.benefitKeys, benefits(c.type), "benefits");
            EXPECT_EQ(limitationKeys(c.type), c.limitationKeys);
            expectTranslated(c.limitationKeys, limitations(c.type), "limitations");
        }
    }
}

// Guards against texts being kept from the first call. If localizedDescription() or benefits()
// stored its result, the second call would still return the English text and both inequalities
// would fail.
TEST(EngineType, TextsAreLookedUpAtCallTime) {
    L10n::setLanguage(QStringLiteral("en"));
    // The English results must be taken before the switch, since they are the reference for the
    // French ones. For the list, one differing line is enough to make the two unequal.
    const QString english = localizedDescription(EngineType::qwen3);
    const QStringList englishBenefits = benefits(EngineType::fluidAudio);
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_NE(localizedDescription(EngineType::qwen3), english);
    EXPECT_NE(benefits(EngineType::fluidAudio), englishBenefits);
}

// Feeds each string to all four parsers, so a row shows both who accepts it and that the others
// refuse it. Matching is exact: no trimming, no case folding, and neither case names nor display
// names are taken in place of a stored value.
TEST(EnumerationConstruction, AcceptsOnlyExactStoredValues) {
    struct Case {
        const char* raw;
        bool engine;   // a stored EngineType
        bool whisper;  // a stored WhisperModelVariant
        bool language; // a stored TranscriptionLanguage code
        bool rewrite;  // a stored RewriteEngineChoice
    };
    // Many rows sit one step away from a valid value. "fluidaudio " has a trailing space, "FR"
    // differs from "fr" in case, and "fr-FR" adds a region. "distilLargeV3" is the C++ case name
    // while "distil-large-v3" is what gets stored. "appleIntelligence" is accepted because for
    // that choice the two are spelled alike.
    const std::vector<Case> cases = {
        {"apple_speech_analyzer", true, false, false, false},
        {"whisperKit", false, false, false, false},  // a case name, not a stored value
        {"WhisperKit", false, false, false, false},
        {"FLUIDAUDIO", false, false, false, false},
        {"apple", false, false, false, false},
        {"fluidaudio ", false, false, false, false},
        {"distil-large-v3", false, true, false, false},
        {"distilLargeV3", false, false, false, false},
        {"Large-v3", false, false, false, false},
        {"tiny", false, true, false, false},
        {"auto", false, false, true, false},
        {"no", false, false, true, false},
        {"FR", false, false, false, false},
        {"fr-FR", false, false, false, false},
        {"en_US", false, false, false, false},
        {"french", false, false, false, false},
        {"appleIntelligence", false, false, false, true},
        {"AppleIntelligence", false, false, false, false},
        {"mlxgemma4", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        const QString raw = QString::fromUtf8(c.raw);
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(engineTypeFromRawValue(raw).has_value(), c.engine);
        EXPECT_EQ(whisperModelVariantFromRawValue(raw).has_value(), c.whisper);
        EXPECT_EQ(transcriptionLanguageFromRawValue(raw).has_value(), c.language);
        EXPECT_EQ(rewriteEngineChoiceFromRawValue(raw).has_value(), c.rewrite);
    }
    // The flags above only say that some value came back. These lines pin down which one, for
    // strings that differ from their case name, such as "no" for norwegian.
    EXPECT_EQ(engineTypeFromRawValue(QStringLiteral("apple_speech_analyzer")), EngineType::appleSpeechAnalyzer);
    EXPECT_EQ(whisperModelVariantFromRawValue(QStringLiteral("distil-large-v3")), WhisperModelVariant::distilLargeV3);
    EXPECT_EQ(transcriptionLanguageFromRawValue(QStringLiteral("auto")), TranscriptionLanguage::auto_);
    EXPECT_EQ(transcriptionLanguageFromRawValue(QStringLiteral("no")), TranscriptionLanguage::norwegian);
}

// The JSON form is the bare stored string, not a number or an object. Stored data depends on it,
// so changing a raw value also changes what can be read back.
TEST(EngineType, EncodesAsItsStoredString) {
    QJsonObject object;
    object.insert(QStringLiteral("engine"), toJson(EngineType::qwen3));
    EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact), QByteArray(R"({"engine":"qwen3"})"));
    EXPECT_EQ(QJsonDocument(QJsonArray{toJson(EngineType::appleSpeechAnalyzer)}).toJson(QJsonDocument::Compact),
              QByteArray(R"(["apple_speech_analyzer"])"));

    // A round trip alone would also pass if both directions shared the same wrong spelling, so the
    // fixed strings above and below anchor it.
    for (EngineType type : allEngineTypes()) EXPECT_EQ(engineTypeFromJson(toJson(type)), type);
    EXPECT_EQ(engineTypeFromJson(QJsonValue(QStringLiteral("fluidaudio"))), EngineType::fluidAudio);

    // Two kinds of input must give an empty optional: strings that are no stored value, such as
    // the display name "Qwen3", and values of another JSON type. An array or object that merely
    // contains "qwen3" is not unwrapped.
    const std::vector<QJsonValue> undecodable = {
        QJsonValue(QStringLiteral("parakeet")), QJsonValue(QStringLiteral("Qwen3")), QJsonValue(QString()),
        QJsonValue(3), QJsonValue(true), QJsonValue(QJsonValue::Null), QJsonValue(QJsonValue::Undefined),
        QJsonValue(QJsonArray{QStringLiteral("qwen3")}), QJsonValue(QJsonObject{{"rawValue", "qwen3"}}),
    };
    for (const QJsonValue& value : undecodable) {
        // The value is put into an array for the failure message because a QJsonDocument holds an
        // array or an object at its top level, not a bare value.
        EXPECT_FALSE(engineTypeFromJson(value).has_value()) << QJsonDocument(QJsonArray{value}).toJson().toStdString();
        // The same list serves the rewrite decoder, since none of its strings is a stored rewrite
        // choice either.
        EXPECT_FALSE(rewriteEngineChoiceFromJson(value).has_value());
    }
}

TEST(WhisperModelVariant, CasesFollowTheTable) {
    struct Case {
        WhisperModelVariant variant;
        const char* raw;
        const char* name;
        const char* size;
        // The middle part of the benefit keys. It equals the stored string for the four short
        // names but is cut down for the others: "distil-large-v3" gives "distil" and "large-v3"
        // gives "large".
        const char* keyWord;
    };
    // Row order is again the order allWhisperModelVariants() must return. The sizes are written in
    // the English form, and the French form is derived from them in the loop.
    const std::vector<Case> cases = {
        {WhisperModelVariant::tiny, "tiny", "Tiny", "~150 MB", "tiny"},
        {WhisperModelVariant::base, "base", "Base", "~290 MB", "base"},
        {WhisperModelVariant::small, "small", "Small", "~245 MB", "small"},
        {WhisperModelVariant::medium, "medium", "Medium", "~775 MB", "medium"},
        {WhisperModelVariant::distilLargeV3, "distil-large-v3", "Distil Large v3", "~760 MB", "distil"},
        {WhisperModelVariant::largeV3, "large-v3", "Large v3", "~1.6 GB", "large"},
    };
    QList<WhisperModelVariant> order;
    for (const auto& c : cases) order.append(c.variant);
    EXPECT_EQ(allWhisperModelVariants(), order);

    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.raw);
            EXPECT_EQ(rawValue(c.variant), QString::fromUtf8(c.raw));
            EXPECT_EQ(whisperModelVariantFromRawValue(QString::fromUtf8(c.raw)), c.variant);
            EXPECT_EQ(displayName(c.variant), QString::fromUtf8(c.name));
            // Each language writes its own units and decimal mark.
            QString size = QString::fromUtf8(c.size);
            // QString::replace changes the string in place and returns it, so the three calls
            // chain. "~1.6 GB" becomes "~1,6 Go" and "~150 MB" becomes "~150 Mo"; a replacement
            // that finds nothing leaves the text as it is.
            if (language == QLatin1String("fr"))
                size.replace(QStringLiteral(" MB"), QStringLiteral(" Mo")).replace(QStringLiteral(" GB"), QStringLiteral(" Go")).replace(QLatin1Char('.'), QLatin1Char(','));
            EXPECT_EQ(sizeLabel(c.variant), size);
            // For distilLargeV3 the prefix is "whisper.distil.benefit", and the keys end in 1, 2
            // and 3. Every variant must have exactly three benefits, because both the key list and
            // the text list are compared at that length.
            const QString prefix = QStringLiteral("whisper.%1.benefit").arg(QString::fromUtf8(c.keyWord));
            const QStringList keys = {prefix + QLatin1Char('1'), prefix + QLatin1Char('2'), prefix + QLatin1Char('3')};
            EXPECT_EQ(benefitKeys(c.variant), keys);
            expectTranslated(keys, benefits(c.variant), "whisper benefits");
        }
    }
}

// Ties each language to its code, its own name and its support by two recognisers. Unlike the
// engine table this one runs in English only; the test after it covers the change of interface
// language.
TEST(TranscriptionLanguage, CasesFollowTheTable) {
    struct Case {
        TranscriptionLanguage language;
        const char* code;
        const char* name;  // nullptr: the localised name of automatic detection
        bool parakeet;
        bool qwen3;
        // The name expected from qwen3Language(), or nullptr where it must return an empty
        // optional. Automatic detection has none although its qwen3 flag is true.
        const char* qwen3Language;
    };
    using L = TranscriptionLanguage;
    const std::vector<Case> cases = {
        {L::auto_, "auto", nullptr, true, true, nullptr},
        {L::french, "fr", "Français", true, true, "French"},
        {L::english, "en", "English", true, true, "English"},
        {L::german, "de", "Deutsch", true, true, "German"},
        {L::spanish, "es", "Español", true, true, "Spanish"},
        {L::italian, "it", "Italiano", true, true, "Italian"},
        {L::portuguese, "pt", "Português", true, true, "Portuguese"},
        {L::dutch, "nl", "Nederlands", true, true, "Dutch"},
        {L::polish, "pl", "Polski", true, true, "Polish"},
        {L::russian, "ru", "Русский", true, true, "Russian"},
        {L::ukrainian, "uk", "Українська", true, false, nullptr},
        {L::japanese, "ja", "日本語", false, true, "Japanese"},
        {L::korean, "ko", "한국어", false, true, "Korean"},
        {L::chinese, "zh", "中文", false, true, "Chinese"},
        {L::arabic, "ar", "العربية", false, true, "Arabic"},
        {L::hindi, "hi", "हिन्दी", true, true, "Hindi"},
        {L::turkish, "tr", "Türkçe", true, true, "Turkish"},
        {L::vietnamese, "vi", "Tiếng Việt", false, true, "Vietnamese"},
        {L::thai, "th", "ไทย", false, true, "Thai"},
        {L::swedish, "sv", "Svenska", true, true, "Swedish"},
        {L::danish, "da", "Dansk", true, true, "Danish"},
        {L::norwegian, "no", "Norsk", true, false, nullptr},
        {L::finnish, "fi", "Suomi", true, true, "Finnish"},
        {L::czech, "cs", "Čeština", true, true, "Czech"},
        {L::romanian, "ro", "Română", true, true, "Romanian"},
        {L::hungarian, "hu", "Magyar", true, true, "Hungarian"},
        {L::greek, "el", "Ελληνικά", true, true, "Greek"},
        {L::hebrew, "he", "עברית", true, false, nullptr},
        {L::indonesian, "id", "Bahasa Indonesia", true, true, "Indonesian"},
        {L::malay, "ms", "Bahasa Melayu", true, true, "Malay"},
        {L::catalan, "ca", "Català", true, false, nullptr},
    };
    // Stops the test if a row was added or dropped without adjusting the counts further down,
    // which are derived from these 31 rows.
    ASSERT_EQ(cases.size(), 31u);
    QList<TranscriptionLanguage> order;
    for (const auto& c : cases) order.append(c.language);
    EXPECT_EQ(allTranscriptionLanguages(), order);

    L10n::setLanguage(QStringLiteral("en"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(rawValue(c.language), QString::fromUtf8(c.code));
        EXPECT_EQ(transcriptionLanguageFromRawValue(QString::fromUtf8(c.code)), c.language);
        // Automatic detection has no fixed name to compare with, so its row is skipped here and
        // checked in the next test.
        if (c.name) {
            EXPECT_EQ(displayName(c.language), QString::fromUtf8(c.name));
        }
        EXPECT_EQ(parakeetSupported().contains(c.language), c.parakeet);
        EXPECT_EQ(qwen3Supported().contains(c.language), c.qwen3);
        if (c.qwen3Language) {
            EXPECT_EQ(qwen3Language(c.language), QString::fromUtf8(c.qwen3Language));
        } else {
            EXPECT_FALSE(qwen3Language(c.language).has_value());
        }
    }
    // The totals follow from the table: 31 rows less the six marked false for parakeet leave 25,
    // and less the four marked false for qwen3 leave 27.
    EXPECT_EQ(parakeetSupported().size(), 25);
    EXPECT_EQ(qwen3Supported().size(), 27);
    // Every language the recogniser knows is in its set; the set adds only automatic detection.
    for (TranscriptionLanguage language : allTranscriptionLanguages()) {
        // Tests whether a name is present, not what it says. The implication runs one way: 26
        // languages have a name, while the set holds 27 entries.
        if (qwen3Language(language)) {
            EXPECT_TRUE(qwen3Supported().contains(language)) << rawValue(language).toStdString();
        }
    }
    // The sets are built once and handed out as the same object.
    EXPECT_EQ(&parakeetSupported(), &parakeetSupported());
}

// The name of automatic detection is an interface text, so it has to change with the language,
// while the names of real languages stay fixed.
TEST(TranscriptionLanguage, AutomaticDetectionHasALocalisedName) {
    L10n::setLanguage(QStringLiteral("en"));
    const QString english = displayName(TranscriptionLanguage::auto_);
    EXPECT_EQ(english, L10n::string(QStringLiteral("transcription.language.auto")));
    EXPECT_TRUE(L10n::hasKey(QStringLiteral("transcription.language.auto")));
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_NE(displayName(TranscriptionLanguage::auto_), english);
    // A language's own name does not follow the interface language.
    EXPECT_EQ(displayName(TranscriptionLanguage::german), QStringLiteral("Deutsch"));
}

TEST(EnumerationHashing, SetsAndHashesFollowTheStoredValue) {
    // Both calls must hand out the same list object, because a range made of iterators from two
    // different lists is undefined. A set drops duplicates, so a size of 4 means that all four
    // engines are distinct as keys.
    QSet<EngineType> engines(allEngineTypes().begin(), allEngineTypes().end());
    EXPECT_EQ(engines.size(), 4);
    QSet<WhisperModelVariant> variants(allWhisperModelVariants().begin(), allWhisperModelVariants().end());
    EXPECT_EQ(variants.size(), 6);
    // The enum must hash like its stored string under the same seed. Passing the seed explicitly
    // keeps the result independent of the one Qt picks for its containers, and an overload that
    // ignored its seed would be expected to fail here.
    EXPECT_EQ(qHash(EngineType::qwen3, 7), qHash(QStringLiteral("qwen3"), 7));
    EXPECT_EQ(qHash(TranscriptionLanguage::norwegian, 3), qHash(QStringLiteral("no"), 3));
}

// Checks the two choices in their fixed order, then takes each one through its stored string and
// its JSON value and back. The stored strings keep their inner capitals, which is why "mlxgemma4"
// is refused in the parser test.
TEST(RewriteEngineChoice, CasesFollowTheTable) {
    EXPECT_EQ(allRewriteEngineChoices(),
              (QList<RewriteEngineChoice>{RewriteEngineChoice::appleIntelligence, RewriteEngineChoice::mlxGemma4}));
    EXPECT_EQ(rawValue(RewriteEngineChoice::appleIntelligence), QStringLiteral("appleIntelligence"));
    EXPECT_EQ(rawValue(RewriteEngineChoice::mlxGemma4), QStringLiteral("mlxGemma4"));
    EXPECT_EQ(displayName(RewriteEngineChoice::appleIntelligence), QStringLiteral("On-device language model"));
    EXPECT_EQ(displayName(RewriteEngineChoice::mlxGemma4), QStringLiteral("Gemma 4 E2B (MLX)"));
    for (RewriteEngineChoice choice : allRewriteEngineChoices()) {
        EXPECT_EQ(rewriteEngineChoiceFromRawValue(rawValue(choice)), choice);
        EXPECT_EQ(toJson(choice), QJsonValue(rawValue(choice)));
        EXPECT_EQ(rewriteEngineChoiceFromJson(toJson(choice)), choice);
    }
}

// The value is a case plus, for localeUnsupported, a language name. Equality has to look at both:
// two unsupported locales differ when their languages differ.
TEST(AppleSpeechAvailability, EqualityComparesCaseAndLanguage) {
    using A = AppleSpeechAvailability;
    const A deutsch = A::localeUnsupported(QStringLiteral("Deutsch"));
    EXPECT_EQ(deutsch, A::localeUnsupported(QStringLiteral("Deutsch")));
    EXPECT_NE(deutsch, A::localeUnsupported(QStringLiteral("Français")));
    // Wrapping the bare case in A(...) gives both operands the class type, so the class's own
    // comparison is what gets tested.
    EXPECT_NE(deutsch, A(A::available));
    EXPECT_NE(A(A::available), A(A::osTooOld));
    EXPECT_NE(A(A::osTooOld), A(A::intelligenceDisabled));
    EXPECT_EQ(A(A::intelligenceDisabled), A(A::intelligenceDisabled));
    // Before anything was checked the analyser counts as missing from the system.
    EXPECT_EQ(A(), A(A::osTooOld));
    EXPECT_EQ(deutsch.language(), QStringLiteral("Deutsch"));
    // The description appends the language in parentheses for the case that carries one; the plain
    // case below is just its name.
    EXPECT_EQ(deutsch.description(), QStringLiteral("localeUnsupported(Deutsch)"));
    EXPECT_EQ(A(A::available).description(), QStringLiteral("available"));
}
