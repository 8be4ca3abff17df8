#pragma once

#include "core/murmela_error.h"
#include "llm/structured_outputs.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLocale>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <qcoro/qcorotask.h>

// The system's on-device language model: whether it can be used, and
// sessions that answer a prompt with structured content. Linux has no
// foundation model of the system, so the model of this system is the local
// Gemma model the program runs (LocalSystemLanguageModel): available once
// it is on disk, modelNotReady until then; every proofread, rewrite and
// warm-up that would use it while it is not ready behaves as for an
// unavailable model and the dictated text is kept. Tests put a scripted
// model in its place.
//
// Threads: the text-processing service asks for the availability, makes
// sessions and awaits their answers on the main thread.

// How a session samples its answer; unset fields are the model's defaults.
struct GenerationOptions {
    enum class Sampling { greedy };
    std::optional<Sampling> sampling;
    std::optional<double> temperature;
    std::optional<int> maximumResponseTokens;

    bool operator==(const GenerationOptions&) const = default;
};

// A failure of a session's answer.
class LanguageModelGenerationError : public MurmelaError {
public:
    enum class Kind {
        // The model does not serve the language of the prompt or the current locale.
        unsupportedLanguageOrLocale,
        // Any other failure of the generation (context too long, guardrails, ...).
        other,
    };

    LanguageModelGenerationError(Kind kind, QString description)
        : MurmelaError(description), kind_(kind), description_(std::move(description)) {}
    Kind kind() const { return kind_; }
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    LanguageModelGenerationError* clone() const override { return new LanguageModelGenerationError(*this); }

private:
    Kind kind_;
    QString description_;
};

// One conversation with fixed instructions and no tools.
class LanguageModelSession {
public:
    virtual ~LanguageModelSession() = default;

    // Answers `prompt` with content of `schema` (an object of its
    // properties); with `includeSchemaInPrompt` the schema is shown to the
    // model as well. A stop requested through `stop` ends the answer as soon
    // as the model allows (its result is then of no interest). Throws
    // LanguageModelGenerationError, or GeneratedContentDecodingError for an
    // answer that is not of the schema.
    virtual QCoro::Task<QJsonObject> respond(QString prompt, GenerationSchema schema, bool includeSchemaInPrompt,
                                             GenerationOptions options, std::stop_token stop) = 0;

    // Asks the model to load what the session will need; returns at once.
    virtual void prewarm() = 0;
};

class SystemLanguageModel {
public:
    // The model's own answer to "can you be used?".
    struct Availability {
        enum class Kind { available, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };
        Kind kind = Kind::available;
        // For `other`: the system's text for the reason; for modelNotReady,
        // when not empty: what is missing and how to get it, in the user's
        // language.
        QString description;

        bool operator==(const Availability&) const = default;
    };

    virtual ~SystemLanguageModel() = default;

    virtual Availability availability() const = 0;
    // Whether an available model serves the locale.
    virtual bool supportsLocale(const QLocale& locale) const = 0;
    // A session with these instructions; none when the model cannot be used.
    virtual std::shared_ptr<LanguageModelSession> makeSession(const QString& instructions) = 0;
    // Whether the model bounds its own generations, so that a caller's
    // fixed time limit would only cut a long answer short.
    virtual bool limitsItsOwnGenerations() const { return false; }

    // The model of this system (on Linux: the local Gemma model).
    static std::shared_ptr<SystemLanguageModel> defaultModel();
    // Puts another model in place of the system's (tests); none restores it.
    static void setDefaultModel(std::shared_ptr<SystemLanguageModel> model);
};
