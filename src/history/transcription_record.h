#pragma once

#include "platform/model_container.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

// One dictation in the history.
struct TranscriptionRecord {
    QUuid id;
    QString text;
    std::optional<QString> originalText;
    QDateTime timestamp;
    std::optional<QString> language;
    double duration = 0.0;  // seconds of audio
    std::optional<QString> audioFileName;
    QByteArray audioWaveform;  // 8-bit levels

    // The history store's schema: this one entity type, version 1.0.0.
    static PersistentEntity entity();
    static PersistentSchema schema();
};
