#pragma once

#include "core/murmela_error.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Why the local language model could not be loaded or could not generate.
class LanguageModelError : public MurmelaError {
public:
    enum class Kind {
        invalidModel,  // the folder's files are missing, unreadable or do not fit together
        runtime,       // the runtime failed while running the model
        cancelled,     // the caller cancelled the generation
        timedOut,      // the generation ran past one of its time limits
    };

    // Which bound of a generation ended it (timedOut).
    enum class Limit {
        firstToken,     // no first token in the time the prompt's length allows
        betweenTokens,  // no next token in time: the model stalled
        total,          // the whole answer took longer than the text's length allows
    };

    LanguageModelError(Kind kind, QString message, std::optional<Limit> limit = std::nullopt)
        : MurmelaError(message), kind_(kind), message_(std::move(message)), limit_(limit) {}

    Kind kind() const { return kind_; }
    // The bound that ended a timed-out generation.
    const std::optional<Limit>& limit() const { return limit_; }
    const QString& message() const { return message_; }
    QString errorDescription() const override { return message_; }
    void raise() const override { throw *this; }
    LanguageModelError* clone() const override { return new LanguageModelError(*this); }

private:
    Kind kind_;
    QString message_;
    std::optional<Limit> limit_;
};
