#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

#include <exception>

// The base of every failure the program throws. Each says in plain words
// what went wrong (errorDescription: the text users and the log see), and
// what() gives that text in UTF-8, fixed when the error was made, to code
// that knows only std::exception. Being a QException, an error crosses
// QFuture boundaries as itself.
class MurmelaError : public QException {
public:
    // The failure in plain words; an error whose words are looked up in the
    // string tables looks them up at the time of the call.
    virtual QString errorDescription() const = 0;
    const char* what() const noexcept override { return what_.constData(); }

protected:
    MurmelaError() = default;
    // what() gives `text`: the error's description, which a subclass that
    // builds it from its own members sets from its constructor's body.
    explicit MurmelaError(const QString& text) : what_(text.toUtf8()) {}
    void setWhat(const QString& text) { what_ = text.toUtf8(); }

private:
    QByteArray what_;
};

// The text of any failure: a MurmelaError's description, another
// std::exception's what() read as UTF-8, and `fallback` for anything else or
// for no failure at all.
QString describeFailure(std::exception_ptr failure, const QString& fallback = QStringLiteral("unknown error"));
QString describeFailure(const std::exception& error);
