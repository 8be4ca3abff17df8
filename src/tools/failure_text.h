#pragma once

#include <QString>

#include <exception>

class TranscriptionError;

// The plain textual form of a failure, as the batch tools write it into
// their result lines and reports (not the message shown to users): for an
// error enumeration its case name, with its values in parentheses, labelled
// as declared, strings in double quotes ("modelLoadFailed(reason: \"...\")",
// "emptyAudio"); for any other failure its describeFailure() text (the
// benchmark's own failures describe themselves by their rendering).
namespace FailureText {

QString of(std::exception_ptr failure);
QString of(const TranscriptionError& error);
// `text` in double quotes, with quotes, backslashes and control characters escaped.
QString quoted(const QString& text);

}  // namespace FailureText
