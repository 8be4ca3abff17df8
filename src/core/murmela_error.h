#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

#include <exception>

// The base of every failure the program throws. Each says in plain words
// what went wrong (errorDescription: the text users see, and the log too
// unless the error keeps a technical detail for it), and what() gives a text
// in UTF-8, fixed when the error was made, to code that knows only
// std::exception. Being a QException, an error crosses QFuture boundaries
// as itself.
class MurmelaError : public QException {
public:
    // The failure in plain words; an error whose words are looked up in the
    // string tables looks them up at the time of the call.
    virtual QString errorDescription() const = 0;
    // The failure as the log lines and the engines' load reasons give it:
    // its description, unless the error keeps a technical detail apart from
    // the words the user reads.
    virtual QString logDescription() const { return errorDescription(); }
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
// The same for a log line: a MurmelaError's logDescription().
QString describeFailureForLog(std::exception_ptr failure, const QString& fallback = QStringLiteral("unknown error"));
QString describeFailureForLog(const std::exception& error);

// The system's text of an errno value (strerror's words, in the C library's
// message language), safe to call from any thread; "error <n>" for a value
// the C library has no words for.
QString describeErrno(int code);
