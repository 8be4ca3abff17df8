/*
 * Defines the form of a rewrite's or proofread's answer and turns that answer into text. A schema
 * built here states the form; the returned JSON object is checked and read into a list of
 * paragraphs, which joinedText() then makes into one string. Both outputs share the reading and
 * writing of JSON and differ in their instructions to the model and in how they tidy the
 * paragraphs.
 */
#include "llm/structured_outputs.h"

#include "llm/text_processing_service.h"
#include "text/text_chars.h"

#include <QJsonArray>
#include <QJsonValue>

// The two readers below follow the same path of keys, so a key changed here must be changed there
// too.
GenerationSchema GenerationSchema::paragraphs(const QString& description) {
    const QJsonObject property{
        {QStringLiteral("type"), QStringLiteral("array")},
        {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
        {QStringLiteral("description"), description},
        {QStringLiteral("maxItems"), maximumParagraphs},
    };
    // The last two entries make the property mandatory and forbid others, so a conforming answer
    // has exactly one property.
    return {QJsonObject{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"), QJsonObject{{paragraphsProperty(), property}}},
        {QStringLiteral("required"), QJsonArray{paragraphsProperty()}},
        {QStringLiteral("additionalProperties"), false},
    }};
}

// A missing step on the path yields an empty object and in the end an empty string, so a schema of
// another form causes no error.
QString GenerationSchema::paragraphsDescription() const {
    return json.value(QStringLiteral("properties"))
        .toObject()
        .value(paragraphsProperty())
        .toObject()
        .value(QStringLiteral("description"))
        .toString();
}

std::optional<int> GenerationSchema::paragraphsMaximumCount() const {
    const QJsonValue count =
        json.value(QStringLiteral("properties")).toObject().value(paragraphsProperty()).toObject().value(QStringLiteral("maxItems"));
    // Tells a schema without a limit from one whose limit is 0, which toInt() alone would not.
    if (!count.isDouble()) return std::nullopt;
    return count.toInt();
}

namespace {

// Strict on types: a JSON null is present but no array, so it fails as "not a list", while an
// absent property gets its own message.
QStringList decodeParagraphs(const QJsonObject& content) {
    const QJsonValue value = content.value(GenerationSchema::paragraphsProperty());
    if (value.isUndefined())
        throw GeneratedContentDecodingError(QStringLiteral("the generated content has no property \"paragraphs\""));
    if (!value.isArray())
        throw GeneratedContentDecodingError(QStringLiteral("the property \"paragraphs\" is not a list"));
    QStringList paragraphs;
    // One wrong item fails the whole answer, so no text is lost silently. Order and empty strings
    // are kept; joinedText() deals with blanks.
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString())
            throw GeneratedContentDecodingError(QStringLiteral("the property \"paragraphs\" holds an item that is not a string"));
        paragraphs << item.toString();
    }
    return paragraphs;
}

// The reverse of decodeParagraphs(): what it writes can be read back as the same list.
QJsonObject encodeParagraphs(const QStringList& paragraphs) {
    return {{GenerationSchema::paragraphsProperty(), QJsonArray::fromStringList(paragraphs)}};
}

}  // namespace

const GenerationSchema& StructuredRewriteOutput::generationSchema() {
    // Built on the first call and kept, so the returned reference stays valid for the rest of the
    // run.
    static const GenerationSchema schema = GenerationSchema::paragraphs(QStringLiteral(
        "The rewritten text, split into paragraphs. Each paragraph is a coherent group of 1 to 4 sentences. "
        "Same language as the input. Do NOT add greetings or sign-offs unless they were in the input."));
    return schema;
}

StructuredRewriteOutput StructuredRewriteOutput::fromGeneratedContent(const QJsonObject& content) {
    return {decodeParagraphs(content)};
}

QJsonObject StructuredRewriteOutput::generatedContent() const { return encodeParagraphs(paragraphs); }

// The paragraphs " A ", "\n" and "B" become "A\n\nB"; if all are blank, the result is empty.
// Repeated paragraphs stay, unlike in a proofread.
QString StructuredRewriteOutput::joinedText() const {
    QStringList kept;
    for (const QString& paragraph : paragraphs) {
        const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(paragraph);
        // Checked after trimming, as a paragraph of white space alone would otherwise leave extra
        // empty lines in the joined text.
        if (!trimmed.isEmpty()) kept << trimmed;
    }
    return kept.join(QStringLiteral("\n\n"));
}

const GenerationSchema& StructuredProofreadOutput::generationSchema() {
    static const GenerationSchema schema = GenerationSchema::paragraphs(QStringLiteral(
        "The proofread text, split into paragraphs. Each array element is ONE paragraph (one or more full "
        "sentences). Same language as the input. No preamble, no commentary."));
    return schema;
}

StructuredProofreadOutput StructuredProofreadOutput::fromGeneratedContent(const QJsonObject& content) {
    return {decodeParagraphs(content)};
}

QJsonObject StructuredProofreadOutput::generatedContent() const { return encodeParagraphs(paragraphs); }

// Cleans up only for the joined text; the stored paragraphs and generatedContent() keep what the
// model wrote.
QString StructuredProofreadOutput::joinedText() const {
    return TextProcessingService::sanitizeParagraphs(paragraphs).join(QStringLiteral("\n\n"));
}
