// The benchmark's files: the configuration, a fixture's metadata and a
// result line, read by the documents' one rule (required fields present and
// typed, null and missing optionals absent, unknown keys ignored, caps of 1
// or more) and written with sorted keys, never null, one physical line; the
// benchmark's errors and the plain text of engine errors.

#include "engines/transcription_engine.h"
#include "tools/bench_types.h"
#include "tools/failure_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>

// Lets GoogleTest print a QString as readable text. The test library finds it through the
// argument's own namespace, which is the global one, so it must stay outside the unnamed namespace
// below. The quotes make spaces at either end visible.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// One member of a JSON object, without the braces around it, so that it can be placed inside
// several documents.
const char* kMatrix =
    R"("postProcessing": {"proofread": [false], "vocabularyCorrection": [true], "fillerStrip": [false, true], "postfix": [true]})";

// `extra` holds further members without a comma in front. The comma is added only when there is
// something to add, since a trailing one would make the document invalid JSON.
QByteArray configWith(const QString& extra) {
    // Passing both values in one arg call fills %1 and %2 in a single pass, so a percent sign
    // inside `extra` would not be taken for a place marker.
    return QStringLiteral(R"({"fixturesDir": "fx", "engines": ["apple"], "languages": ["en"], %1%2})")
        .arg(QString::fromLatin1(kMatrix), extra.isEmpty() ? QString() : QStringLiteral(", ") + extra)
        .toUtf8();
}

// The failure text of reading `bytes`, none when it reads.
template <typename Reader>
std::optional<QString> failureOf(Reader read, const QByteArray& bytes) {
    // Only BenchFailure counts as a refused document. Any other exception passes through and fails
    // the test, so a crash of another kind is not mistaken for a proper refusal.
    try {
        read(bytes);
    } catch (const BenchFailure& failure) {
        return failure.rendering();
    }
    return std::nullopt;
}

TEST(BenchConfigReading, RequiredOptionalNullAndUnknownFields) {
    // Each row takes one of two paths: with failureNames set, the document must be refused and
    // check is never called; with nullptr, it must read and check must hold a function, because
    // calling an empty std::function throws.
    struct Case {
        const char* name;
        QByteArray json;
        const char* failureNames;  // none: the document reads
        std::function<void(const BenchConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"the four required fields only", configWith({}), nullptr,
         [](const BenchConfig& c) {
             EXPECT_EQ(c.fixturesDir, QStringLiteral("fx"));
             EXPECT_EQ(c.engines, QStringList{QStringLiteral("apple")});
             EXPECT_EQ(c.postProcessing.fillerStrip, (QList<bool>{false, true}));
             // An optional converts to true when it holds anything, even false or an empty string.
             // The chain therefore asks whether a field is present, not what its value is.
             EXPECT_FALSE(c.vocabulary || c.maxFixturesPerLang || c.maxFixturesPerCategory || c.categories ||
                          c.whisperModelVariant || c.disablePromptBiasing || c.ctcVocabularyBoosting ||
                          c.transcriptionContextRaw || c.languageOverride || c.proofreadEngine);
             EXPECT_FALSE(c.postProcessing.perCategory || c.postProcessing.voiceCommands ||
                          c.postProcessing.normalizeNumbers);
         }},
        {"every optional field",
         configWith(QStringLiteral(
             R"("vocabulary": {"en": {"mur mela": "Murmela"}}, "maxFixturesPerLang": 4, "maxFixturesPerCategory": 9223372036854775807,
                "categories": ["chat"], "whisperModelVariant": "base", "disablePromptBiasing": true, "ctcVocabularyBoosting": false,
                "transcriptionContextRaw": "", "languageOverride": "fr", "proofreadEngine": "mlxGemma4")")),
         nullptr,
         [](const BenchConfig& c) {
             // Must stop here when the vocabulary is absent, because the next statement
             // dereferences it. ASSERT leaves only this lambda, so the loop's remaining steps for
             // the row still run.
             ASSERT_TRUE(c.vocabulary);
             EXPECT_EQ(c.vocabulary->at(QStringLiteral("en")).at(QStringLiteral("mur mela")),
                       QStringLiteral("Murmela"));
             EXPECT_EQ(c.maxFixturesPerLang, 4);
             // The largest qint64, 2^63 - 1, has no exact double; it would round to 2^63. The cap
             // therefore has to be read as an integer to come back unchanged.
             EXPECT_EQ(c.maxFixturesPerCategory, std::numeric_limits<qint64>::max());
             EXPECT_EQ(c.categories, QStringList{QStringLiteral("chat")});
             EXPECT_EQ(c.whisperModelVariant, QStringLiteral("base"));
             EXPECT_EQ(c.disablePromptBiasing, true);
             // An absent optional is not equal to false, so this passes only when the document's
             // explicit false was kept.
             EXPECT_EQ(c.ctcVocabularyBoosting, false);
             // Present but empty: an absent field would not equal an empty string, so "" must not
             // be treated like null.
             EXPECT_EQ(c.transcriptionContextRaw, QString());
             EXPECT_EQ(c.languageOverride, QStringLiteral("fr"));
             EXPECT_EQ(c.proofreadEngine, QStringLiteral("mlxGemma4"));
         }},
        {"optional fields written as null are absent",
         configWith(QStringLiteral(R"("maxFixturesPerLang": null, "vocabulary": null, "languageOverride": null)")),
         nullptr,
         [](const BenchConfig& c) { EXPECT_FALSE(c.maxFixturesPerLang || c.vocabulary || c.languageOverride); }},
        {"an unknown key is ignored", configWith(QStringLiteral(R"("comment": {"any": ["thing"]})")), nullptr,
         [](const BenchConfig&) {}},
        {"the two further steps of the matrix",
         QByteArrayLiteral(
             R"({"fixturesDir": "fx", "engines": [], "languages": [], "postProcessing": {"proofread": [], "vocabularyCorrection": [],
              "fillerStrip": [], "postfix": [], "voiceCommands": [true, false], "normalizeNumbers": [true]}})"),
         nullptr,
         [](const BenchConfig& c) {
             // Both lists are optional in the matrix, unlike the four others, and the order in
             // which the values are written is kept.
             EXPECT_EQ(c.postProcessing.voiceCommands, (QList<bool>{true, false}));
             EXPECT_EQ(c.postProcessing.normalizeNumbers, QList<bool>{true});
         }},
        {"a required field written as null",
         QByteArrayLiteral(R"({"fixturesDir": null, "engines": [], "languages": [], )") + QByteArray(kMatrix) + "}",
         "\"fixturesDir\" is required", nullptr},
        {"a matrix without postfix, though every category has its own",
         QByteArrayLiteral(
             R"({"fixturesDir": "fx", "engines": [], "languages": [], "postProcessing": {"proofread": [false],
              "vocabularyCorrection": [false], "fillerStrip": [false],
              "perCategory": {"chat": {"proofread": [], "vocabularyCorrection": [], "fillerStrip": [], "postfix": []}}}})"),
         "\"postProcessing.postfix\" is required", nullptr},
        {"a per-category matrix without a list",
         QByteArrayLiteral(
             R"({"fixturesDir": "fx", "engines": [], "languages": [], "postProcessing": {"proofread": [false],
              "vocabularyCorrection": [false], "fillerStrip": [false], "postfix": [false],
              "perCategory": {"chat": {"proofread": [], "vocabularyCorrection": [], "postfix": []}}}})"),
         "\"postProcessing.perCategory.chat.fillerStrip\" is required", nullptr},
        {"a cap written as 2.5", configWith(QStringLiteral(R"("maxFixturesPerLang": 2.5)")),
         "\"maxFixturesPerLang\" must be a whole number", nullptr},
        {"a cap written as a string", configWith(QStringLiteral(R"("maxFixturesPerLang": "3")")),
         "\"maxFixturesPerLang\" must be a whole number", nullptr},
        {"a zero cap", configWith(QStringLiteral(R"("maxFixturesPerCategory": 0)")),
         "\"maxFixturesPerCategory\" must be 1 or more (it is 0)", nullptr},
        {"a negative cap", configWith(QStringLiteral(R"("maxFixturesPerLang": -2)")),
         "\"maxFixturesPerLang\" must be 1 or more (it is -2)", nullptr},
        {"a Boolean list holding a string",
         QByteArrayLiteral(
             R"({"fixturesDir": "fx", "engines": [], "languages": [], "postProcessing": {"proofread": ["no"],
              "vocabularyCorrection": [], "fillerStrip": [], "postfix": []}})"),
         "\"postProcessing.proofread\" must hold true or false only", nullptr},
        {"a vocabulary entry that is not a string", configWith(QStringLiteral(R"("vocabulary": {"en": {"a b": 3}})")),
         "\"vocabulary.en.a b\" must be a string", nullptr},
        {"an engine name that is not a string",
         QByteArrayLiteral(R"({"fixturesDir": "fx", "engines": [1], "languages": [], )") + QByteArray(kMatrix) + "}",
         "\"engines\" must hold strings only", nullptr},
        {"not JSON", QByteArrayLiteral("{\"fixturesDir\": "), "not valid JSON", nullptr},
        {"an array, not an object", QByteArrayLiteral("[]"), "not a JSON object", nullptr},
    };
    for (const Case& c : cases) {
        // Adds the row's name to each failure reported inside the loop, including those raised in
        // the check lambdas, which do not know their row.
        SCOPED_TRACE(c.name);
        if (c.failureNames) {
            const std::optional<QString> failure = failureOf(&BenchConfig::fromJson, c.json);
            ASSERT_TRUE(failure) << "the document read";
            // Looks for a part of the text only, so the wording around the named field may change
            // without breaking the row. The field is named by its full path, such as
            // postProcessing.perCategory.chat.fillerStrip.
            EXPECT_TRUE(failure->contains(QString::fromUtf8(c.failureNames))) << failure->toStdString();
            // A refused document has no configuration, so the checks and the write-and-read step
            // below do not apply to it.
            continue;
        }
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own, where a variable declared inside would end.
        BenchConfig config;
        ASSERT_NO_THROW(config = BenchConfig::fromJson(c.json));
        c.check(config);
        // What is written reads back the same.
        const BenchConfig again = BenchConfig::fromJson(QJsonDocument(config.toJson()).toJson());
        // Compares the written documents rather than the structs. QJsonObject keeps its keys
        // sorted, so equal contents give equal bytes.
        EXPECT_EQ(QJsonDocument(again.toJson()).toJson(), QJsonDocument(config.toJson()).toJson());
    }
}

TEST(BenchConfigReading, APerCategoryMatrixReplacesTheWholeTopLevelOne) {
    // The "chat" matrix differs from the top-level one in each list, and it holds a further
    // perCategory with false for "chat", which must have no effect.
    const BenchConfig config = BenchConfig::fromJson(QByteArrayLiteral(
        R"({"fixturesDir": "fx", "engines": [], "languages": [], "postProcessing": {"proofread": [false, true],
           "vocabularyCorrection": [true], "fillerStrip": [true], "postfix": [true],
           "perCategory": {"chat": {"proofread": [true], "vocabularyCorrection": [], "fillerStrip": [false], "postfix": [false],
                                    "perCategory": {"chat": {"proofread": [false], "vocabularyCorrection": [false], "fillerStrip": [false], "postfix": [false]}}}}}})"));
    EXPECT_EQ(config.matrixFor(QStringLiteral("chat")).proofread, QList<bool>{true});
    // An empty list in the category's matrix stays empty. Filling it from the top level would give
    // [true], so the two matrices are not merged list by list.
    EXPECT_TRUE(config.matrixFor(QStringLiteral("chat")).vocabularyCorrection.isEmpty());
    // A category without a matrix of its own gets the top-level one.
    EXPECT_EQ(config.matrixFor(QStringLiteral("email")).proofread, (QList<bool>{false, true}));
    EXPECT_EQ(config.matrixFor(QStringLiteral("Chat")).proofread, (QList<bool>{false, true}))
        << "categories match exactly";
}

// Reads a full fixture, then one with the three required fields only, then documents that must be
// refused.
TEST(FixtureMetaReading, FieldsAndFailures) {
    const FixtureMeta meta = FixtureMeta::fromJson(QByteArrayLiteral(
        R"({"id": "email_01", "category": "email", "language": "en", "expectedKeywords": ["Murmela"],
            "durationSeconds": 2.5, "referenceText": "hello world", "notes": "ignored"})"));
    EXPECT_EQ(meta.id, QStringLiteral("email_01"));
    EXPECT_EQ(meta.expectedKeywords, QStringList{QStringLiteral("Murmela")});
    EXPECT_FALSE(meta.expectedReplacements);
    EXPECT_EQ(meta.durationSeconds, 2.5);
    EXPECT_EQ(meta.referenceText, QStringLiteral("hello world"));
    // The unknown "notes" key is not part of the struct, so it is lost in writing and the two
    // values still compare equal.
    EXPECT_EQ(FixtureMeta::fromJson(QJsonDocument(meta.toJson()).toJson()), meta);

    const FixtureMeta bare =
        FixtureMeta::fromJson(QByteArrayLiteral(R"({"id": "a", "category": "c", "language": "fr"})"));
    EXPECT_FALSE(bare.durationSeconds || bare.referenceText || bare.expectedKeywords);

    struct Failure {
        const char* json;
        const char* names;
    };
    // Values are not converted between types: the string "2" is no number for durationSeconds, and
    // the number 7 is no string for id.
    for (const Failure& f : {Failure{R"({"id": "a", "language": "en"})", "\"category\" is required"},
                             Failure{R"({"id": "a", "category": "c", "language": "en", "durationSeconds": "2"})",
                                     "\"durationSeconds\" must be a number"},
                             Failure{R"({"id": 7, "category": "c", "language": "en"})", "\"id\" must be a string"}}) {
        const std::optional<QString> failure = failureOf(&FixtureMeta::fromJson, QByteArray(f.json));
        // The failure is dereferenced on the next line, so a document that reads by mistake has to
        // end the test here.
        ASSERT_TRUE(failure) << f.json;
        EXPECT_TRUE(failure->contains(QString::fromUtf8(f.names))) << failure->toStdString();
    }
}

// Leaves the outputs, the error, the error rate and the two further steps unset, so that each test
// adds just the optional fields it is about. proofread and fillerStrip keep the struct's own
// defaults.
BenchResult sampleResult() {
    BenchResult result;
    result.fixtureId = QStringLiteral("email_01");
    result.language = QStringLiteral("en");
    result.category = QStringLiteral("email");
    result.engine = QStringLiteral("parakeet");
    result.vocabularyCorrection = true;
    result.postfix = true;
    // Seventeen significant digits, so a writer that rounds to fewer shows up; six digits would
    // leave only 1234.57.
    result.processingTimeMs = 1234.5678901234567;
    result.modelLoadTimeMs = 10;
    result.postProcessingMs = 0.125;
    result.audioDurationMs = 7100;
    result.realTimeFactor = 5.75;
    result.timestamp = QStringLiteral("2026-12-14T18:42:20Z");
    return result;
}

TEST(BenchResultWriting, SortedKeysOnOneLineWithoutNullsAndAtFullPrecision) {
    BenchResult full = sampleResult();
    // The line feed and the quotes have to be escaped in the encoded line. The final output below
    // also ends in a space, which must survive the way back.
    full.outputRaw = QStringLiteral("first line\nsecond \"quoted\" line");
    full.outputFinal = QStringLiteral("First line\nsecond \"quoted\" line. ");
    full.error = QStringLiteral("proofreadUnavailable");
    full.wordErrorRate = 0.25;
    const QByteArray line = full.encoded();
    // Looks for a real line feed byte. The one inside the outputs is written as a backslash and an
    // n, so each result stays on one physical line.
    EXPECT_FALSE(line.contains('\n')) << line.toStdString();
    // A plain search of the whole line works because none of the sample's texts contains the word
    // null.
    EXPECT_FALSE(line.contains("null"));
    // Checks the digits as written, which a comparison of parsed numbers would not show.
    EXPECT_TRUE(line.contains("\"processingTimeMs\":1234.5678901234567")) << line.toStdString();

    // The keys in the order the file is read by.
    QStringList keys;
    // A key must follow a brace or a comma directly. The quotes inside the output texts come after
    // a backslash, so "quoted" is not picked up as a key.
    const QRegularExpression key(QStringLiteral("[{,]\"([A-Za-z]+)\":"));
    // Collects the keys from the text itself. Parsing into a QJsonObject first would sort them and
    // hide the order in which they were written.
    for (auto it = key.globalMatch(QString::fromUtf8(line)); it.hasNext();) keys << it.next().captured(1);
    // Sorting goes by character code, so capitals come before small letters: postProcessingMs
    // stands ahead of postfix because P is lower than f. proofread and fillerStrip are written
    // although the sample never sets them; the unset voiceCommands and normalizeNumbers are not.
    EXPECT_EQ(keys, (QStringList{"audioDurationMs", "category", "engine", "error", "fillerStrip", "fixtureId",
                                 "language", "modelLoadTimeMs", "outputFinal", "outputRaw", "postProcessingMs",
                                 "postfix", "processingTimeMs", "proofread", "realTimeFactor", "timestamp",
                                 "vocabularyCorrection", "wordErrorRate"}));
    EXPECT_EQ(BenchResult::fromJson(line), full);

    // A run without a transcript has neither output nor a rate, and a
    // successful one no error key.
    const BenchResult bare = sampleResult();
    const QJsonObject object = QJsonDocument::fromJson(bare.encoded()).object();
    for (const char* absent :
         {"outputRaw", "outputFinal", "error", "wordErrorRate", "voiceCommands", "normalizeNumbers"})
        EXPECT_FALSE(object.contains(QLatin1String(absent))) << absent;
    // Reads the value as a double, so it does not matter whether the line says 7100 or 7100.0.
    EXPECT_EQ(object.value(QStringLiteral("audioDurationMs")).toDouble(), 7100.0);
    EXPECT_EQ(BenchResult::fromJson(bare.encoded()), bare);

    // A step that was switched off is not the same as one that was not part of the run: false must
    // be written as false, and only an unset value leaves the key out.
    BenchResult steps = sampleResult();
    steps.voiceCommands = true;
    steps.normalizeNumbers = false;
    const QJsonObject withSteps = QJsonDocument::fromJson(steps.encoded()).object();
    EXPECT_EQ(withSteps.value(QStringLiteral("voiceCommands")), QJsonValue(true));
    EXPECT_EQ(withSteps.value(QStringLiteral("normalizeNumbers")), QJsonValue(false));

    // A number JSON cannot hold is refused, not written as null.
    BenchResult broken = sampleResult();
    broken.realTimeFactor = std::numeric_limits<double>::infinity();
    EXPECT_THROW(broken.encoded(), BenchFailure);
}

// Each error has two texts: a compact form with the case name and its quoted values, and a
// sentence for people. A case without values is its bare name, with no brackets, which is also the
// form the sample result above stores in its error field.
TEST(BenchErrors, PlainFormsAndDescriptions) {
    struct Case {
        BenchError error;
        const char* rendering;
        const char* description;
    };
    for (const Case& c :
         {Case{BenchError::cannotOpenOutput(QStringLiteral("/tmp/out.jsonl")), R"(cannotOpenOutput("/tmp/out.jsonl"))",
               "Cannot open output: /tmp/out.jsonl"},
          Case{BenchError::proofreadUnavailable(), "proofreadUnavailable",
               "Proofread requires an on-device language model"},
          Case{BenchError::cannotWriteOutput(QStringLiteral("/tmp/o"), QStringLiteral("No space left")),
               R"(cannotWriteOutput("/tmp/o", "No space left"))", "Cannot write output: /tmp/o (No space left)"}}) {
        EXPECT_EQ(c.error.rendering(), QString::fromUtf8(c.rendering));
        EXPECT_EQ(c.error.localizedDescription(), QString::fromUtf8(c.description));
    }
}

TEST(FailureTextOfEngineErrors, CaseNamesWithLabelledValues) {
    struct Case {
        TranscriptionError error;
        const char* text;
    };
    // Values appear as quoted literals, so a quote or line feed inside a reason is escaped and the
    // text stays on one line. Some values carry a label, such as reason or required, while
    // invalidAudioFormat shows its value without one. Numbers and engine names stand without
    // quotes.
    for (const Case& c :
         {Case{TranscriptionError::modelLoadFailed(QStringLiteral("no \"vocab.txt\"\nin folder")),
               R"(modelLoadFailed(reason: "no \"vocab.txt\"\nin folder"))"},
          Case{TranscriptionError::emptyAudio(), "emptyAudio"},
          Case{TranscriptionError::invalidAudioFormat(QStringLiteral("not RIFF")), R"(invalidAudioFormat("not RIFF"))"},
          Case{TranscriptionError::engineNotAvailable(EngineType::qwen3, QStringLiteral("no runtime")),
               R"(engineNotAvailable(engine: qwen3, reason: "no runtime"))"},
          Case{TranscriptionError::insufficientRAM(8, 4), "insufficientRAM(required: 8, available: 4)"}}) {
        EXPECT_EQ(FailureText::of(c.error), QString::fromUtf8(c.text));
        // The same error must give the same text when it arrives as a caught exception, so callers
        // may pass on either form.
        EXPECT_EQ(FailureText::of(std::make_exception_ptr(TranscriptionErrorException(c.error))),
                  QString::fromUtf8(c.text));
    }
    // A standard exception that is no engine error falls back to its own message.
    EXPECT_EQ(FailureText::of(std::make_exception_ptr(std::runtime_error("disk gone"))), QStringLiteral("disk gone"));
    // A thrown int has no message to read, so a fixed text takes its place and the function still
    // returns normally.
    EXPECT_EQ(FailureText::of(std::make_exception_ptr(42)), QStringLiteral("unknown error"));
}

}  // namespace
