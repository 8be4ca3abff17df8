#include "history/transcription_record.h"

PersistentEntity TranscriptionRecord::entity() {
    return PersistentEntity{QStringLiteral("TranscriptionRecord"),
                            {
                                {QStringLiteral("id"), QStringLiteral("TEXT"), false, true},
                                {QStringLiteral("text"), QStringLiteral("TEXT")},
                                {QStringLiteral("originalText"), QStringLiteral("TEXT"), true},
                                {QStringLiteral("timestamp"), QStringLiteral("REAL")},
                                {QStringLiteral("language"), QStringLiteral("TEXT"), true},
                                {QStringLiteral("duration"), QStringLiteral("REAL")},
                                {QStringLiteral("audioFileName"), QStringLiteral("TEXT"), true},
                                {QStringLiteral("audioWaveform"), QStringLiteral("BLOB"), true},
                            }};
}

PersistentSchema TranscriptionRecord::schema() { return PersistentSchema{QStringLiteral("1.0.0"), {entity()}}; }
