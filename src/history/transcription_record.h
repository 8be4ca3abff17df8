#pragma once

#include "platform/model_container.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <functional>
#include <optional>
#include <vector>

class HistoryContext;

// One dictation in the history: the text that was pasted, the raw transcript
// when processing changed it, when it happened, how long it lasted, and the
// kept recording (a bare file name in the history audio folder) with its
// 120-value waveform.
//
// A record is a reference object: the history context hands out one instance
// per stored row, so two records are the same entry exactly when they are the
// same object (equal texts and times do not make them equal). Every setter
// that changes a value emits changed(), so a view showing the record can
// redraw, and tells the record's context, which saves it with the next save.
//
// Storage (table "TranscriptionRecord" of "history.store"): `timestamp` is
// held as seconds since 1970-01-01 UTC (a REAL with millisecond precision)
// and read back as a UTC date-time (the same instant; views show it in local
// time), `id` as its text form, the waveform as the bytes of history_waveform.h.
// Absent optional values are NULL; a NULL language reads as "auto".
//
// Main thread only, like the context that owns it.
class TranscriptionRecord : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id WRITE setId NOTIFY changed)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QDateTime timestamp READ timestamp WRITE setTimestamp NOTIFY changed)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY changed)
    Q_PROPERTY(double duration READ duration WRITE setDuration NOTIFY changed)
public:
    // A new entry: a fresh random id, the current time, the given values and
    // no waveform.
    TranscriptionRecord(const QString& text, const std::optional<QString>& originalText, const QString& language,
                        double duration, const std::optional<QString>& audioFileName);

    // The values of one stored row.
    struct StoredValues {
        QUuid id;
        QString text;
        std::optional<QString> originalText;
        QDateTime timestamp;
        QString language = QStringLiteral("auto");
        double duration = 0.0;
        std::optional<QString> audioFileName;
        std::optional<QByteArray> audioWaveform;
    };
    // The store's constructor: the defaults first, then the stored values.
    explicit TranscriptionRecord(const StoredValues& stored);
    ~TranscriptionRecord() override;

    QUuid id() const { return id_; }
    const QString& text() const { return text_; }
    // The text in one Unicode form (NFC), as searches compare it: made once
    // with the text, not again for every search.
    const QString& searchText() const { return searchText_; }
    const std::optional<QString>& originalText() const { return originalText_; }
    const QDateTime& timestamp() const { return timestamp_; }
    const QString& language() const { return language_; }
    double duration() const { return duration_; }
    const std::optional<QString>& audioFileName() const { return audioFileName_; }
    const std::optional<QByteArray>& audioWaveform() const { return audioWaveform_; }

    void setId(const QUuid& value);
    void setText(const QString& value);
    void setOriginalText(const std::optional<QString>& value);
    void setTimestamp(const QDateTime& value);
    void setLanguage(const QString& value);
    void setDuration(double value);
    void setAudioFileName(const std::optional<QString>& value);
    void setAudioWaveform(const std::optional<QByteArray>& value);

    // True when the raw transcript is kept and differs from the final text
    // (canonically equivalent strings count as equal).
    bool wasEdited() const;

    // The context the record belongs to (none before insertion and after its
    // deletion was saved), and its row in the store (0 while unsaved).
    HistoryContext* context() const { return context_; }
    qint64 persistentIdentifier() const { return rowId_; }

    // The type's description of itself for the store: its eight properties in
    // declaration order with their column, default value and accessors.
    struct Property {
        QString name;
        PersistentAttribute column;
        std::function<QVariant()> defaultValue;
        std::function<QVariant(const TranscriptionRecord&)> read;
        std::function<void(TranscriptionRecord&, const QVariant&)> write;
    };
    static const std::vector<Property>& schemaMetadata();

    // The history store's schema: this one entity type, version 1.0.0.
    static PersistentEntity entity();
    static PersistentSchema schema();

signals:
    void changed();

private:
    friend class HistoryContext;
    void didChange();

    QUuid id_;
    QString text_;
    QString searchText_;
    std::optional<QString> originalText_;
    QDateTime timestamp_;
    QString language_ = QStringLiteral("auto");
    double duration_ = 0.0;
    std::optional<QString> audioFileName_;
    std::optional<QByteArray> audioWaveform_;

    HistoryContext* context_ = nullptr;
    qint64 rowId_ = 0;
};
