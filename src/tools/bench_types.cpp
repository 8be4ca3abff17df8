/*
 * Turns the benchmark's configuration, fixture descriptions and result lines into JSON and back,
 * and words its errors. Reading goes from the bytes through `parseObject` to a `Fields` view of
 * the object, which checks presence and type and throws `BenchFailure` with the path of the first
 * field that does not fit. Writing leaves out optional fields that are unset, and reading takes a
 * missing or null field as unset, so both directions agree. Names of engines, languages and
 * categories are taken as plain strings and not checked here.
 */
#include "tools/bench_types.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>

// The base class is initialised before the member, so it gets its copy of the text before the
// parameter is moved from.
BenchFailure::BenchFailure(QString rendering) : MurmelaError(rendering), rendering_(std::move(rendering)) {}

// The short, code-like form. `applyPostProcessing` puts it into its outcome as the error, so a
// change of wording here changes the text found in the results.
QString BenchError::rendering() const {
    switch (kind) {
    case Kind::cannotOpenOutput: return QStringLiteral("cannotOpenOutput(\"%1\")").arg(path);
    case Kind::proofreadUnavailable: return QStringLiteral("proofreadUnavailable");
    // Both values go into one `arg` call, which fills the places in a single pass. With two
    // chained calls a path containing "%2" would have the reason put into it.
    case Kind::cannotWriteOutput: return QStringLiteral("cannotWriteOutput(\"%1\", \"%2\")").arg(path, reason);
    }
    return {};
}

QString BenchError::localizedDescription() const {
    switch (kind) {
    case Kind::cannotOpenOutput: return QStringLiteral("Cannot open output: ") + path;
    case Kind::proofreadUnavailable: return QStringLiteral("Proofread requires an on-device language model");
    case Kind::cannotWriteOutput: return QStringLiteral("Cannot write output: %1 (%2)").arg(path, reason);
    }
    return {};
}

namespace {

// Reads the fields of one JSON object by the documents' rule, naming the
// field of a failure by its path ("postProcessing.perCategory.chat.postfix").
class Fields {
public:
    Fields(const QJsonObject& object, QString where) : object_(object), where_(std::move(where)) {}

    // Marked as not returning, so the checks below can go straight on to use the value after a
    // failed test without a branch of their own.
    [[noreturn]] void fail(const QString& key, const QString& problem) const {
        throw BenchFailure(QStringLiteral("\"%1\" %2").arg(path(key), problem));
    }

    // At the top level `where_` is empty and the bare key is used, so no path starts with a dot.
    QString path(const QString& key) const { return where_.isEmpty() ? key : where_ + QLatin1Char('.') + key; }

    // The value of a present, non-null field; none for a missing or null one.
    std::optional<QJsonValue> value(const QString& key) const {
        const auto it = object_.constFind(key);
        if (it == object_.constEnd() || it->isNull()) return std::nullopt;
        return *it;
    }

    // A null field counts as missing and gives the same "is required" message. The dereference is
    // valid because `fail` does not return.
    QJsonValue required(const QString& key) const {
        std::optional<QJsonValue> found = value(key);
        if (!found) fail(key, QStringLiteral("is required"));
        return *found;
    }

    QString string(const QJsonValue& value, const QString& key) const {
        if (!value.isString()) fail(key, QStringLiteral("must be a string"));
        return value.toString();
    }

    bool boolean(const QJsonValue& value, const QString& key) const {
        if (!value.isBool()) fail(key, QStringLiteral("must be true or false"));
        return value.toBool();
    }

    double number(const QJsonValue& value, const QString& key) const {
        if (!value.isDouble()) fail(key, QStringLiteral("must be a number"));
        return value.toDouble();
    }

    qint64 integer(const QJsonValue& value, const QString& key) const {
        if (!value.isDouble()) fail(key, QStringLiteral("must be a whole number"));
        // A whole number written as such is held exactly, the largest one included.
        const QVariant exact = value.toVariant();
        // The largest 64-bit value, 9223372036854775807, has no exact double and would round up to
        // 2^63, which the range check below refuses. Held as an integer it returns here before
        // that can happen.
        if (exact.typeId() == QMetaType::LongLong) return exact.toLongLong();
        // Numbers that are not held as integers are judged by value: 1e3 would pass as 1000, while
        // 2.5 fails because cutting its fraction gives 2. The lower bound, -2^63, is exact as a
        // double and allowed. The checks come before the conversion, so what is converted is known
        // to fit.
        const double number = value.toDouble();
        // Whole numbers only, within 64 bits (2^63 itself is out).
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0)
            fail(key, QStringLiteral("must be a whole number"));
        return value.toInteger();
    }

    QJsonArray array(const QJsonValue& value, const QString& key) const {
        if (!value.isArray()) fail(key, QStringLiteral("must be an array"));
        return value.toArray();
    }

    QJsonObject object(const QJsonValue& value, const QString& key) const {
        if (!value.isObject()) fail(key, QStringLiteral("must be an object"));
        return value.toObject();
    }

    // A wrong element is reported under the name of the list, without its position. An empty array
    // is accepted and gives an empty list.
    QStringList strings(const QJsonValue& value, const QString& key) const {
        QStringList list;
        for (const QJsonValue& item : array(value, key)) {
            if (!item.isString()) fail(key, QStringLiteral("must hold strings only"));
            list << item.toString();
        }
        return list;
    }

    // An empty array passes here too. In a post-processing matrix it later means no combinations,
    // which differs from leaving an optional list out.
    QList<bool> booleans(const QJsonValue& value, const QString& key) const {
        QList<bool> list;
        for (const QJsonValue& item : array(value, key)) {
            if (!item.isBool()) fail(key, QStringLiteral("must hold true or false only"));
            list << item.toBool();
        }
        return list;
    }

    // The required readers test in two stages, so the message tells a missing field ("is
    // required") from one of the wrong type ("must be a string").
    QString requiredString(const QString& key) const { return string(required(key), key); }
    QStringList requiredStrings(const QString& key) const { return strings(required(key), key); }
    QList<bool> requiredBooleans(const QString& key) const { return booleans(required(key), key); }

    // Optional covers absence, not a wrong type: a missing or null field gives none, but a number
    // where a string belongs still throws. The other optional readers follow the same rule.
    std::optional<QString> optionalString(const QString& key) const {
        const std::optional<QJsonValue> found = value(key);
        if (!found) return std::nullopt;
        return string(*found, key);
    }
    std::optional<bool> optionalBool(const QString& key) const {
        const std::optional<QJsonValue> found = value(key);
        if (!found) return std::nullopt;
        return boolean(*found, key);
    }
    std::optional<double> optionalNumber(const QString& key) const {
        const std::optional<QJsonValue> found = value(key);
        if (!found) return std::nullopt;
        return number(*found, key);
    }
    std::optional<qint64> optionalInteger(const QString& key) const {
        const std::optional<QJsonValue> found = value(key);
        if (!found) return std::nullopt;
        return integer(*found, key);
    }
    // An empty array comes back as a set but empty list, so a caller can tell "nothing listed"
    // from "not given".
    std::optional<QStringList> optionalStrings(const QString& key) const {
        const std::optional<QJsonValue> found = value(key);
        if (!found) return std::nullopt;
        return strings(*found, key);
    }
    std::optional<QList<bool>> optionalBooleans(const QString& key) const {
        const std::optional<QJsonValue> found = value(key);
        if (!found) return std::nullopt;
        return booleans(*found, key);
    }

private:
    // A reference, not a copy: the object must outlive this reader. The `fromJson` functions keep
    // it in a local or receive it as a parameter that lasts for the whole call.
    const QJsonObject& object_;
    QString where_;
};

QJsonObject parseObject(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Tested before the shape of the document, so broken text is reported with its offset and not
    // as "not a JSON object".
    if (error.error != QJsonParseError::NoError)
        throw BenchFailure(
            QStringLiteral("not valid JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    // Valid JSON with an array at the top ends here, since every document read in this way is an
    // object.
    if (!document.isObject()) throw BenchFailure(QStringLiteral("not a JSON object"));
    return document.object();
}

QJsonArray toArray(const QList<bool>& values) {
    QJsonArray array;
    for (const bool value : values) array.append(value);
    return array;
}

QJsonArray toArray(const QStringList& values) { return QJsonArray::fromStringList(values); }

// A cap of the selection: 1 or more.
std::optional<qint64> cap(const Fields& fields, const QString& key) {
    // An unset cap passes through as none. Zero and negative numbers are refused and not taken to
    // mean "no cap", so a cap that is set is at least 1 for whoever applies it.
    const std::optional<qint64> value = fields.optionalInteger(key);
    if (value && *value < 1)
        fields.fail(key, QStringLiteral("must be 1 or more (it is %1); leave it out for no cap").arg(*value));
    return value;
}

}  // namespace

// MARK: - BenchConfig

QJsonObject BenchConfig::PostProcessingMatrix::toJson() const {
    // The four plain lists are written even when empty because `fromJson` requires them.
    QJsonObject object{{QStringLiteral("proofread"), toArray(proofread)},
                       {QStringLiteral("vocabularyCorrection"), toArray(vocabularyCorrection)},
                       {QStringLiteral("fillerStrip"), toArray(fillerStrip)},
                       {QStringLiteral("postfix"), toArray(postfix)}};
    // Written when set, even if empty: a missing list makes one combination without a value for
    // the step, an empty one makes no combinations, and reading the JSON back must keep the two
    // apart.
    if (voiceCommands) object.insert(QStringLiteral("voiceCommands"), toArray(*voiceCommands));
    if (normalizeNumbers) object.insert(QStringLiteral("normalizeNumbers"), toArray(*normalizeNumbers));
    if (perCategory) {
        QJsonObject categories;
        // Calls itself for each category, so a category's matrix that has a "perCategory" of its
        // own is written in full as well.
        for (const auto& [name, matrix] : *perCategory) categories.insert(name, matrix.toJson());
        object.insert(QStringLiteral("perCategory"), categories);
    }
    return object;
}

// `where` is the path of this object in the whole document and is used for messages alone. Each
// matrix, nested or not, must hold the four required lists; a category does not inherit those it
// leaves out.
BenchConfig::PostProcessingMatrix BenchConfig::PostProcessingMatrix::fromJson(const QJsonObject& object,
                                                                              const QString& where) {
    const Fields fields(object, where);
    PostProcessingMatrix matrix;
    matrix.proofread = fields.requiredBooleans(QStringLiteral("proofread"));
    matrix.vocabularyCorrection = fields.requiredBooleans(QStringLiteral("vocabularyCorrection"));
    matrix.fillerStrip = fields.requiredBooleans(QStringLiteral("fillerStrip"));
    matrix.postfix = fields.requiredBooleans(QStringLiteral("postfix"));
    matrix.voiceCommands = fields.optionalBooleans(QStringLiteral("voiceCommands"));
    matrix.normalizeNumbers = fields.optionalBooleans(QStringLiteral("normalizeNumbers"));
    if (const std::optional<QJsonValue> value = fields.value(QStringLiteral("perCategory"))) {
        const QString key = QStringLiteral("perCategory");
        const QJsonObject categories = fields.object(*value, key);
        // The map is held through a shared pointer, so copying a matrix, and with it a
        // configuration, shares the category table and does not duplicate it.
        auto map = std::make_shared<std::map<QString, PostProcessingMatrix>>();
        for (auto it = categories.constBegin(); it != categories.constEnd(); ++it) {
            // For the category "chat" this gives "postProcessing.perCategory.chat". Passed on as
            // the prefix of the nested call, it makes a bad list there show up as
            // "postProcessing.perCategory.chat.postfix".
            const QString path = fields.path(key) + QLatin1Char('.') + it.key();
            if (!it->isObject()) throw BenchFailure(QStringLiteral("\"%1\" must be an object").arg(path));
            map->emplace(it.key(), fromJson(it->toObject(), path));
        }
        matrix.perCategory = std::move(map);
    }
    return matrix;
}

// A category's own matrix replaces the general one as a whole; nothing is merged. The name must
// match exactly, and a category without an entry gets the general matrix. The lookup goes one
// level deep, so a "perCategory" inside a category's matrix is not consulted. The result refers
// into this configuration and must not outlive it.
const BenchConfig::PostProcessingMatrix& BenchConfig::matrixFor(const QString& category) const {
    if (postProcessing.perCategory) {
        const auto it = postProcessing.perCategory->find(category);
        if (it != postProcessing.perCategory->end()) return it->second;
    }
    return postProcessing;
}

// The first four fields are the required ones and are written in any case; the rest appear when
// they are set.
QJsonObject BenchConfig::toJson() const {
    QJsonObject object{{QStringLiteral("fixturesDir"), fixturesDir},
                       {QStringLiteral("engines"), toArray(engines)},
                       {QStringLiteral("languages"), toArray(languages)},
                       {QStringLiteral("postProcessing"), postProcessing.toJson()}};
    // Written as language, then heard term, then written term: {"fr": {"heard": "written"}}. A set
    // but empty vocabulary becomes an empty object and reads back as set.
    if (vocabulary) {
        QJsonObject languagesObject;
        for (const auto& [language, terms] : *vocabulary) {
            QJsonObject termsObject;
            for (const auto& [heard, written] : terms) termsObject.insert(heard, written);
            languagesObject.insert(language, termsObject);
        }
        object.insert(QStringLiteral("vocabulary"), languagesObject);
    }
    if (maxFixturesPerLang) object.insert(QStringLiteral("maxFixturesPerLang"), *maxFixturesPerLang);
    if (maxFixturesPerCategory) object.insert(QStringLiteral("maxFixturesPerCategory"), *maxFixturesPerCategory);
    if (categories) object.insert(QStringLiteral("categories"), toArray(*categories));
    if (whisperModelVariant) object.insert(QStringLiteral("whisperModelVariant"), *whisperModelVariant);
    if (disablePromptBiasing) object.insert(QStringLiteral("disablePromptBiasing"), *disablePromptBiasing);
    if (ctcVocabularyBoosting) object.insert(QStringLiteral("ctcVocabularyBoosting"), *ctcVocabularyBoosting);
    if (transcriptionContextRaw) object.insert(QStringLiteral("transcriptionContextRaw"), *transcriptionContextRaw);
    if (languageOverride) object.insert(QStringLiteral("languageOverride"), *languageOverride);
    if (proofreadEngine) object.insert(QStringLiteral("proofreadEngine"), *proofreadEngine);
    return object;
}

// Stops at the first field that does not fit, so one attempt reports one problem. Keys not asked
// for here are ignored without a message, so a misspelt optional key has the same effect as
// leaving it out.
BenchConfig BenchConfig::fromJson(const QByteArray& bytes) {
    const QJsonObject object = parseObject(bytes);
    const Fields fields(object, QString());
    BenchConfig config;
    config.fixturesDir = fields.requiredString(QStringLiteral("fixturesDir"));
    config.engines = fields.requiredStrings(QStringLiteral("engines"));
    config.languages = fields.requiredStrings(QStringLiteral("languages"));
    {
        const QString key = QStringLiteral("postProcessing");
        // The key serves twice: it names the field when it is missing or not an object, and then
        // becomes the path prefix for the matrix's own fields.
        config.postProcessing = PostProcessingMatrix::fromJson(fields.object(fields.required(key), key), key);
    }
    if (const std::optional<QJsonValue> value = fields.value(QStringLiteral("vocabulary"))) {
        const QString key = QStringLiteral("vocabulary");
        std::map<QString, std::map<QString, QString>> vocabulary;
        // Kept in a local because the iterators below point into it; a temporary would be gone
        // before the loop began. The same goes for `termsObject`.
        const QJsonObject languages = fields.object(*value, key);
        for (auto it = languages.constBegin(); it != languages.constEnd(); ++it) {
            const QString path = key + QLatin1Char('.') + it.key();
            // Thrown directly and not through `fields.fail`, because the path already reaches a
            // level below the object that `fields` reads. For a term it goes one further, as in
            // "vocabulary.fr.heard".
            if (!it->isObject()) throw BenchFailure(QStringLiteral("\"%1\" must be an object").arg(path));
            std::map<QString, QString> terms;
            const QJsonObject termsObject = it->toObject();
            for (auto term = termsObject.constBegin(); term != termsObject.constEnd(); ++term) {
                if (!term->isString())
                    throw BenchFailure(QStringLiteral("\"%1.%2\" must be a string").arg(path, term.key()));
                terms.emplace(term.key(), term->toString());
            }
            vocabulary.emplace(it.key(), std::move(terms));
        }
        config.vocabulary = std::move(vocabulary);
    }
    // Both caps go through `cap`, so a 0 ends the reading with a message instead of reaching the
    // fixture selection.
    config.maxFixturesPerLang = cap(fields, QStringLiteral("maxFixturesPerLang"));
    config.maxFixturesPerCategory = cap(fields, QStringLiteral("maxFixturesPerCategory"));
    config.categories = fields.optionalStrings(QStringLiteral("categories"));
    config.whisperModelVariant = fields.optionalString(QStringLiteral("whisperModelVariant"));
    config.disablePromptBiasing = fields.optionalBool(QStringLiteral("disablePromptBiasing"));
    config.ctcVocabularyBoosting = fields.optionalBool(QStringLiteral("ctcVocabularyBoosting"));
    config.transcriptionContextRaw = fields.optionalString(QStringLiteral("transcriptionContextRaw"));
    config.languageOverride = fields.optionalString(QStringLiteral("languageOverride"));
    // Any string is accepted at this point; `applyPostProcessing` turns it into an engine choice
    // when a combination asks for proofreading.
    config.proofreadEngine = fields.optionalString(QStringLiteral("proofreadEngine"));
    return config;
}

// MARK: - FixtureMeta

QJsonObject FixtureMeta::toJson() const {
    // The three fields a fixture must have come first; the others follow when set, which keeps an
    // unknown duration or reference text distinct from a zero or an empty one.
    QJsonObject object{
        {QStringLiteral("id"), id}, {QStringLiteral("category"), category}, {QStringLiteral("language"), language}};
    if (expectedKeywords) object.insert(QStringLiteral("expectedKeywords"), toArray(*expectedKeywords));
    if (expectedReplacements) object.insert(QStringLiteral("expectedReplacements"), toArray(*expectedReplacements));
    if (durationSeconds) object.insert(QStringLiteral("durationSeconds"), *durationSeconds);
    if (referenceText) object.insert(QStringLiteral("referenceText"), *referenceText);
    return object;
}

// Id, category and language are mandatory, since the category picks the matrix in `matrixFor` and
// the id names the fixture in a result. Without the other fields the fixture is still valid.
FixtureMeta FixtureMeta::fromJson(const QByteArray& bytes) {
    const QJsonObject object = parseObject(bytes);
    const Fields fields(object, QString());
    FixtureMeta meta;
    meta.id = fields.requiredString(QStringLiteral("id"));
    meta.category = fields.requiredString(QStringLiteral("category"));
    meta.language = fields.requiredString(QStringLiteral("language"));
    meta.expectedKeywords = fields.optionalStrings(QStringLiteral("expectedKeywords"));
    meta.expectedReplacements = fields.optionalStrings(QStringLiteral("expectedReplacements"));
    meta.durationSeconds = fields.optionalNumber(QStringLiteral("durationSeconds"));
    meta.referenceText = fields.optionalString(QStringLiteral("referenceText"));
    return meta;
}

// MARK: - BenchResult

QJsonObject BenchResult::toJson() const {
    // Everything in this first block is written for failed runs too, because `fromJson` requires
    // it; a run without a measured time still needs a number there.
    QJsonObject object{{QStringLiteral("fixtureId"), fixtureId},
                       {QStringLiteral("language"), language},
                       {QStringLiteral("category"), category},
                       {QStringLiteral("engine"), engine},
                       {QStringLiteral("proofread"), proofread},
                       {QStringLiteral("vocabularyCorrection"), vocabularyCorrection},
                       {QStringLiteral("fillerStrip"), fillerStrip},
                       {QStringLiteral("postfix"), postfix},
                       {QStringLiteral("processingTimeMs"), processingTimeMs},
                       {QStringLiteral("modelLoadTimeMs"), modelLoadTimeMs},
                       {QStringLiteral("postProcessingMs"), postProcessingMs},
                       {QStringLiteral("audioDurationMs"), audioDurationMs},
                       {QStringLiteral("realTimeFactor"), realTimeFactor},
                       {QStringLiteral("timestamp"), timestamp}};
    // Left out when the matrix did not list the step, so a line tells "not part of this run" from
    // "switched off", which is written as false.
    if (voiceCommands) object.insert(QStringLiteral("voiceCommands"), *voiceCommands);
    if (normalizeNumbers) object.insert(QStringLiteral("normalizeNumbers"), *normalizeNumbers);
    if (outputRaw) object.insert(QStringLiteral("outputRaw"), *outputRaw);
    if (outputFinal) object.insert(QStringLiteral("outputFinal"), *outputFinal);
    if (wordErrorRate) object.insert(QStringLiteral("wordErrorRate"), *wordErrorRate);
    if (error) object.insert(QStringLiteral("error"), *error);
    return object;
}

// Gives one line's content without a line feed at its end. An unset word error rate is checked as
// 0.0, which passes, and is then left out by `toJson`.
QByteArray BenchResult::encoded() const {
    // Times are finite by construction; a value JSON cannot hold would be
    // written as null, which no line may contain.
    for (const double value : {processingTimeMs, modelLoadTimeMs, postProcessingMs, audioDurationMs, realTimeFactor,
                               wordErrorRate.value_or(0.0)}) {
        // Refusing here matters for reading back: a null in a required number would make
        // `fromJson` fail with "is required", and a null word error rate would look like one that
        // was never set.
        if (!std::isfinite(value))
            throw BenchFailure(
                QStringLiteral("the result of fixture \"%1\" holds a number JSON cannot represent").arg(fixtureId));
    }
    // QJsonObject keeps its keys sorted; the compact form has no line break.
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

// The counterpart of `toJson`, field by field: what is written unconditionally there is required
// here, and what is written when set is optional. A field added to one must be added to the other
// with the same rule.
BenchResult BenchResult::fromJson(const QByteArray& bytes) {
    const QJsonObject object = parseObject(bytes);
    const Fields fields(object, QString());
    BenchResult result;
    result.fixtureId = fields.requiredString(QStringLiteral("fixtureId"));
    result.language = fields.requiredString(QStringLiteral("language"));
    result.category = fields.requiredString(QStringLiteral("category"));
    result.engine = fields.requiredString(QStringLiteral("engine"));
    // These two combine the presence check with the type check for flags and numbers. A
    // "proofread" of 1 is refused, because a JSON number is not taken as a boolean.
    const auto flag = [&](const QString& key) { return fields.boolean(fields.required(key), key); };
    const auto number = [&](const QString& key) { return fields.number(fields.required(key), key); };
    result.proofread = flag(QStringLiteral("proofread"));
    result.vocabularyCorrection = flag(QStringLiteral("vocabularyCorrection"));
    result.fillerStrip = flag(QStringLiteral("fillerStrip"));
    result.postfix = flag(QStringLiteral("postfix"));
    result.voiceCommands = fields.optionalBool(QStringLiteral("voiceCommands"));
    result.normalizeNumbers = fields.optionalBool(QStringLiteral("normalizeNumbers"));
    result.outputRaw = fields.optionalString(QStringLiteral("outputRaw"));
    result.outputFinal = fields.optionalString(QStringLiteral("outputFinal"));
    result.processingTimeMs = number(QStringLiteral("processingTimeMs"));
    result.modelLoadTimeMs = number(QStringLiteral("modelLoadTimeMs"));
    result.postProcessingMs = number(QStringLiteral("postProcessingMs"));
    result.audioDurationMs = number(QStringLiteral("audioDurationMs"));
    result.realTimeFactor = number(QStringLiteral("realTimeFactor"));
    result.wordErrorRate = fields.optionalNumber(QStringLiteral("wordErrorRate"));
    result.error = fields.optionalString(QStringLiteral("error"));
    // Required but kept as text; its format is not checked.
    result.timestamp = fields.requiredString(QStringLiteral("timestamp"));
    return result;
}
