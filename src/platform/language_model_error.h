#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// Why the local language model could not be loaded or could not generate.
class LanguageModelError : public QException {
public:
    enum class Kind {
        invalidModel,  // the folder's files are missing, unreadable or do not fit together
        runtime,       // the runtime failed while running the model
        cancelled,     // the caller cancelled the generation
        timedOut,      // the generation ran past its deadline
    };

    LanguageModelError(Kind kind, QString message) : kind_(kind), message_(std::move(message)), what_(message_.toUtf8()) {}

    Kind kind() const { return kind_; }
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return what_.constData(); }
    void raise() const override { throw *this; }
    LanguageModelError* clone() const override { return new LanguageModelError(*this); }

private:
    Kind kind_;
    QString message_;
    QByteArray what_;
};
