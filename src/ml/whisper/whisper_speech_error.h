#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

#include <utility>

// A failure of the Whisper speech layer: a missing, corrupt or mismatched
// model file, a tokenizer or configuration that cannot be used, a decoding
// option the layer does not offer, or a model that failed while running. The
// description is plain English and names the file where one is at fault.
class WhisperSpeechError : public QException {
public:
    explicit WhisperSpeechError(QString description)
        : description_(std::move(description)), what_(description_.toUtf8()) {}
    const QString& description() const { return description_; }
    const char* what() const noexcept override { return what_.constData(); }
    void raise() const override { throw *this; }
    WhisperSpeechError* clone() const override { return new WhisperSpeechError(*this); }

private:
    QString description_;
    QByteArray what_;
};
