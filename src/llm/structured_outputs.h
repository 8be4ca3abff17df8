#pragma once

#include "core/murmela_error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The two answers the system language model is asked to fill in when it
// rewrites or proofreads a dictation: never free text, always one object
// with a single property "paragraphs", a list of at most twelve strings.
// The generation schema tells the model what each paragraph must be; the
// generated content is that object as JSON. Plain values, owned by one
// request at a time; any thread.

// What a model is asked to generate: a JSON schema of an object.
struct GenerationSchema {
    QJsonObject json;

    // The name of the object's only property and its guide.
    static constexpr int maximumParagraphs = 12;
    static QString paragraphsProperty() { return QStringLiteral("paragraphs"); }
    // An object schema with the one property "paragraphs": an array of
    // strings described by `description`, at most twelve of them. The
    // object itself carries no description.
    static GenerationSchema paragraphs(const QString& description);

    // The property's description and its maximum count, as the schema states them.
    QString paragraphsDescription() const;
    std::optional<int> paragraphsMaximumCount() const;
};

// Generated content that does not hold the record: "paragraphs" missing or
// not a list of strings. The request that got it fails with it.
class GeneratedContentDecodingError : public MurmelaError {
public:
    explicit GeneratedContentDecodingError(QString description)
        : MurmelaError(description), description_(std::move(description)) {}
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    GeneratedContentDecodingError* clone() const override { return new GeneratedContentDecodingError(*this); }

private:
    QString description_;
};

// A tone rewrite's answer.
struct StructuredRewriteOutput {
    QStringList paragraphs;

    static const GenerationSchema& generationSchema();
    // Reads "paragraphs"; throws GeneratedContentDecodingError when it is
    // missing or not a list of strings. Every paragraph is kept, also past
    // the schema's twelve: the guide bounds what the model writes, and
    // dropping what it wrote anyway would drop dictated text.
    static StructuredRewriteOutput fromGeneratedContent(const QJsonObject& content);
    QJsonObject generatedContent() const;

    // Each paragraph trimmed of white space and line breaks, the empty ones
    // dropped, the rest joined with one empty line ("\n\n").
    QString joinedText() const;

    // The form a streamed answer takes while it is generated.
    struct PartiallyGenerated {
        QString generationID;
        std::optional<QStringList> paragraphs;
    };

    bool operator==(const StructuredRewriteOutput&) const = default;
};

// A proofread's answer.
struct StructuredProofreadOutput {
    QStringList paragraphs;

    static const GenerationSchema& generationSchema();
    // As StructuredRewriteOutput::fromGeneratedContent.
    static StructuredProofreadOutput fromGeneratedContent(const QJsonObject& content);
    QJsonObject generatedContent() const;

    // The paragraphs through TextProcessingService::sanitizeParagraphs
    // (leaked format notes and repeated paragraphs dropped, each trimmed),
    // joined with one empty line ("\n\n").
    QString joinedText() const;

    struct PartiallyGenerated {
        QString generationID;
        std::optional<QStringList> paragraphs;
    };

    bool operator==(const StructuredProofreadOutput&) const = default;
};
