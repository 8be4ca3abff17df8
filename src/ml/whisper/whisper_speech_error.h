#pragma once

#include "core/murmela_error.h"

#include <QByteArray>
#include <QString>

#include <utility>

// A failure of the Whisper speech layer: a missing, corrupt or mismatched
// model file, a tokenizer or configuration that cannot be used, a decoding
// option the layer does not offer, or a model that failed while running. The
// description is plain English and names the file where one is at fault.
class WhisperSpeechError : public MurmelaError {
public:
    explicit WhisperSpeechError(QString description)
        : MurmelaError(description), description_(std::move(description)) {}
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    WhisperSpeechError* clone() const override { return new WhisperSpeechError(*this); }

private:
    QString description_;
};
