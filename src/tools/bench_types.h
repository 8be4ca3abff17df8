#pragma once

#include "core/murmela_error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

// The benchmark's three JSON documents and its error.
//
// Reading follows one rule for all of them: a document is one JSON object; a
// required field must be present, not null and of its type; an optional
// field that is missing or null is absent; unknown keys are ignored; nothing
// is filled in. A document that breaks the rule fails as a whole with a
// BenchFailure naming the field. Writing leaves absent fields out (never
// null) and sorts the keys.

// A failure that ends a benchmark run. Its text is what the "FATAL: " line
// shows.
class BenchFailure : public MurmelaError {
public:
    explicit BenchFailure(QString rendering);

    const QString& rendering() const { return rendering_; }

    QString errorDescription() const override { return rendering_; }
    void raise() const override { throw *this; }
    BenchFailure* clone() const override { return new BenchFailure(*this); }

private:
    QString rendering_;
};

// The benchmark's own errors.
struct BenchError {
    enum class Kind {
        cannotOpenOutput,      // the result path
        proofreadUnavailable,  // no on-device language model to proofread with
        cannotWriteOutput,     // the result path and why
    };

    static BenchError cannotOpenOutput(const QString& path) { return {Kind::cannotOpenOutput, path, {}}; }
    static BenchError proofreadUnavailable() { return {Kind::proofreadUnavailable, {}, {}}; }
    static BenchError cannotWriteOutput(const QString& path, const QString& reason) {
        return {Kind::cannotWriteOutput, path, reason};
    }

    // The plain textual form written into result lines and "FATAL: " lines:
    // the case name, with its payload in parentheses and double quotes
    // (`cannotOpenOutput("/tmp/x.jsonl")`, `proofreadUnavailable`).
    QString rendering() const;
    // The sentence for people: "Cannot open output: /tmp/x.jsonl".
    QString localizedDescription() const;

    Kind kind;
    QString path;
    QString reason;
};

// A BenchError thrown.
class BenchErrorException : public BenchFailure {
public:
    explicit BenchErrorException(BenchError error) : BenchFailure(error.rendering()), error_(std::move(error)) {}
    const BenchError& error() const { return error_; }
    void raise() const override { throw *this; }
    BenchErrorException* clone() const override { return new BenchErrorException(*this); }

private:
    BenchError error_;
};

// The configuration file named after "--bench".
struct BenchConfig {
    // Which post-processing combinations a fixture gets: each list holds the
    // values tried for its step; the combinations are their product.
    struct PostProcessingMatrix {
        QList<bool> proofread;
        QList<bool> vocabularyCorrection;
        QList<bool> fillerStrip;
        QList<bool> postfix;
        // Two more steps of the dictation's own chain, tried only where the
        // matrix lists them: the voice commands and the number normalisation
        // done before the paste. Absent: the step does not run and the
        // result lines carry no key for it.
        std::optional<QList<bool>> voiceCommands;
        std::optional<QList<bool>> normalizeNumbers;
        // A matrix that replaces this one as a whole for a category.
        std::shared_ptr<const std::map<QString, PostProcessingMatrix>> perCategory;

        QJsonObject toJson() const;
        static PostProcessingMatrix fromJson(const QJsonObject& object, const QString& where);
    };

    QString fixturesDir;
    QStringList engines;
    QStringList languages;
    PostProcessingMatrix postProcessing;
    // Language code to its vocabulary: heard form to written form.
    std::optional<std::map<QString, std::map<QString, QString>>> vocabulary;
    // Caps of the fixture selection, each 1 or more (a smaller cap selects
    // nothing sensible and is refused when the file is read).
    std::optional<qint64> maxFixturesPerLang;
    std::optional<qint64> maxFixturesPerCategory;
    std::optional<QStringList> categories;
    std::optional<QString> whisperModelVariant;
    std::optional<bool> disablePromptBiasing;
    std::optional<bool> ctcVocabularyBoosting;
    std::optional<QString> transcriptionContextRaw;
    std::optional<QString> languageOverride;
    std::optional<QString> proofreadEngine;

    // The matrix of a fixture category: its perCategory entry, else the top-level one.
    const PostProcessingMatrix& matrixFor(const QString& category) const;

    QJsonObject toJson() const;
    // Throws BenchFailure.
    static BenchConfig fromJson(const QByteArray& bytes);
};

// A fixture folder's "metadata.json".
struct FixtureMeta {
    QString id;
    QString category;
    QString language;
    std::optional<QStringList> expectedKeywords;
    std::optional<QStringList> expectedReplacements;
    std::optional<double> durationSeconds;
    // What is said in the recording; when present, every result line of the
    // fixture carries its word error rate.
    std::optional<QString> referenceText;

    bool operator==(const FixtureMeta&) const = default;

    QJsonObject toJson() const;
    // Throws BenchFailure.
    static FixtureMeta fromJson(const QByteArray& bytes);
};

// One line of the result file: one fixture under one engine, language and
// combination.
struct BenchResult {
    QString fixtureId;
    QString language;
    QString category;
    QString engine;
    bool proofread = false;
    bool vocabularyCorrection = false;
    bool fillerStrip = false;
    bool postfix = false;
    std::optional<bool> voiceCommands;
    std::optional<bool> normalizeNumbers;
    std::optional<QString> outputRaw;
    std::optional<QString> outputFinal;
    double processingTimeMs = 0.0;
    double modelLoadTimeMs = 0.0;
    double postProcessingMs = 0.0;
    double audioDurationMs = 0.0;
    double realTimeFactor = 0.0;
    // Of outputFinal against the fixture's reference text, when it has one.
    std::optional<double> wordErrorRate;
    std::optional<QString> error;
    QString timestamp;

    bool operator==(const BenchResult&) const = default;

    QJsonObject toJson() const;
    // The compact JSON object, keys sorted, without the line feed.
    QByteArray encoded() const;
    // Throws BenchFailure.
    static BenchResult fromJson(const QByteArray& bytes);
};
