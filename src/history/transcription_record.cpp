/*
 * Holds one history entry in memory and describes its fields to the store. Each setter compares,
 * assigns and then calls didChange(), which emits changed() and reports to the owning context when
 * there is one. The constructors and the write accessors in schemaMetadata() assign the fields
 * directly, so filling a record from a row announces no change. entity() and schema() are built
 * from the same property table, so a column is described in one place. searchText_ is derived from
 * text_ and has to be rebuilt wherever text_ is assigned.
 */
#include "history/transcription_record.h"

#include "history/history_context.h"

#include <cmath>

namespace {

// A null QString would be bound as SQL NULL; an empty text is still a text.
QString nonNull(const QString& value) { return value.isNull() ? QString(QLatin1String("")) : value; }

// A present value that holds a null QString passes through nonNull() and is stored as "", so it
// stays distinct from an absent value, which becomes an invalid QVariant and is bound as NULL.
QVariant optionalString(const std::optional<QString>& value) {
    return value ? QVariant(nonNull(*value)) : QVariant();
}

// A QVariant can be valid and still null, so both states are tested; toString() alone would turn
// NULL into a present, empty text.
std::optional<QString> toOptionalString(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toString();
}

}  // namespace

// The fields are assigned directly instead of through the setters: context_ is still null and
// nothing can be connected to the new object yet, so a notification would reach nobody.
TranscriptionRecord::TranscriptionRecord(const QString& text, const std::optional<QString>& originalText,
                                         const QString& language, double duration,
                                         const std::optional<QString>& audioFileName)
    : id_(QUuid::createUuid()),
      timestamp_(QDateTime::currentDateTime()),
      duration_(0.0) {
    text_ = text;
    searchText_ = text.normalized(QString::NormalizationForm_C);
    originalText_ = originalText;
    language_ = language;
    duration_ = duration;
    audioFileName_ = audioFileName;
}

// An invalid stored timestamp is replaced by the current time, so timestamp_ is valid after
// construction. The id is taken as given, even a null one.
TranscriptionRecord::TranscriptionRecord(const StoredValues& stored)
    : id_(stored.id), timestamp_(stored.timestamp.isValid() ? stored.timestamp : QDateTime::currentDateTime()) {
    // The stored values replace every default (the id included), so no
    // fresh id is drawn for a stored row.
    text_ = stored.text;
    searchText_ = stored.text.normalized(QString::NormalizationForm_C);
    originalText_ = stored.originalText;
    language_ = stored.language;
    duration_ = stored.duration;
    audioFileName_ = stored.audioFileName;
    audioWaveform_ = stored.audioWaveform;
}

TranscriptionRecord::~TranscriptionRecord() = default;

// Runs after the new value is in place, so slots connected to changed() and the context both read
// the new state. The signal goes out first; a record without a context only emits.
void TranscriptionRecord::didChange() {
    emit changed();
    if (context_) context_->recordDidChange(this);
}

// An equal value returns before the assignment, here and in the other setters. A view that writes
// back the value it has just read therefore causes neither a signal nor a report to the context.
void TranscriptionRecord::setId(const QUuid& value) {
    if (id_ == value) return;
    id_ = value;
    didChange();
}

// The comparison is exact: replacing a precomposed "é" by "e" plus a combining accent is a change
// here, although wasEdited() treats the two as equal. searchText_ is rebuilt before didChange(),
// or a search started from a slot would still see the former text.
void TranscriptionRecord::setText(const QString& value) {
    if (text_ == value) return;
    text_ = value;
    searchText_ = value.normalized(QString::NormalizationForm_C);
    didChange();
}

void TranscriptionRecord::setOriginalText(const std::optional<QString>& value) {
    if (originalText_ == value) return;
    originalText_ = value;
    didChange();
}

// QDateTime compares instants, so the same moment given in another time zone is no change and the
// zone already held stays.
void TranscriptionRecord::setTimestamp(const QDateTime& value) {
    if (timestamp_ == value) return;
    timestamp_ = value;
    didChange();
}

void TranscriptionRecord::setLanguage(const QString& value) {
    if (language_ == value) return;
    language_ = value;
    didChange();
}

// The comparison is exact, without a tolerance. NaN is unequal even to itself, so setting it
// reports a change each time.
void TranscriptionRecord::setDuration(double value) {
    if (duration_ == value) return;
    duration_ = value;
    didChange();
}

void TranscriptionRecord::setAudioFileName(const std::optional<QString>& value) {
    if (audioFileName_ == value) return;
    audioFileName_ = value;
    didChange();
}

// An empty waveform and an absent one compare as different, so going from one to the other is
// reported.
void TranscriptionRecord::setAudioWaveform(const std::optional<QByteArray>& value) {
    if (audioWaveform_ == value) return;
    audioWaveform_ = value;
    didChange();
}

// Without a kept transcript there is nothing to compare with, so the answer is false even after
// setText() has altered the text.
bool TranscriptionRecord::wasEdited() const {
    if (!originalText_) return false;
    // Canonically equivalent strings (a precomposed "é" and "e" + combining
    // acute) are the same text.
    return originalText_->normalized(QString::NormalizationForm_D) != text_.normalized(QString::NormalizationForm_D);
}

// Built once, on the first call, and shared by reference afterwards. `read` gives the value to
// bind and `write` takes a column's value back, NULL included. Because the accessors bypass
// didChange(), code that uses `write` on a record already on display has to announce the change
// itself.
const std::vector<TranscriptionRecord::Property>& TranscriptionRecord::schemaMetadata() {
    using R = TranscriptionRecord;
    static const std::vector<Property> properties = {
        {QStringLiteral("id"),
         {QStringLiteral("id"), QStringLiteral("TEXT"), false, true},
         [] { return QVariant(QUuid::createUuid().toString(QUuid::WithoutBraces)); },
         [](const R& r) { return QVariant(r.id_.toString(QUuid::WithoutBraces)); },
         [](R& r, const QVariant& v) { r.id_ = QUuid::fromString(v.toString()); }},
        {QStringLiteral("text"),
         {QStringLiteral("text"), QStringLiteral("TEXT")},
         [] { return QVariant(QString()); },
         [](const R& r) { return QVariant(nonNull(r.text_)); },
         [](R& r, const QVariant& v) {
             // NULL reads as an empty text. The search form has no column of its own, so it is
             // derived here as the text arrives.
             r.text_ = v.isNull() ? QString() : v.toString();
             r.searchText_ = r.text_.normalized(QString::NormalizationForm_C);
         }},
        {QStringLiteral("originalText"),
         {QStringLiteral("originalText"), QStringLiteral("TEXT"), true},
         [] { return QVariant(); },
         [](const R& r) { return optionalString(r.originalText_); },
         [](R& r, const QVariant& v) { r.originalText_ = toOptionalString(v); }},
        {QStringLiteral("timestamp"),
         {QStringLiteral("timestamp"), QStringLiteral("REAL")},
         [] { return QVariant(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0); },
         [](const R& r) { return QVariant(double(r.timestamp_.toMSecsSinceEpoch()) / 1000.0); },
         [](R& r, const QVariant& v) {
             // NULL, like a value that is no number, leaves the timestamp as it was; taking it as
             // 0 would date the record to 1970.
             if (v.isNull()) return;
             bool ok = false;
             // `read` divides milliseconds by 1000, and the product with 1000 may come out a
             // fraction below the whole number. Rounding restores it, where truncation could lose
             // a millisecond: 1700000000.123 has to become 1700000000123 again.
             const double seconds = v.toDouble(&ok);
             // In UTC: the same instant without a time-zone look-up for every
             // row read (views show it in local time).
             if (ok) r.timestamp_ = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
         }},
        {QStringLiteral("language"),
         {QStringLiteral("language"), QStringLiteral("TEXT"), true},
         [] { return QVariant(QStringLiteral("auto")); },
         [](const R& r) { return QVariant(nonNull(r.language_)); },
         [](R& r, const QVariant& v) { r.language_ = v.isNull() ? QStringLiteral("auto") : v.toString(); }},
        {QStringLiteral("duration"),
         {QStringLiteral("duration"), QStringLiteral("REAL")},
         [] { return QVariant(0.0); },
         [](const R& r) { return QVariant(r.duration_); },
         [](R& r, const QVariant& v) { r.duration_ = v.isNull() ? 0.0 : v.toDouble(); }},
        {QStringLiteral("audioFileName"),
         {QStringLiteral("audioFileName"), QStringLiteral("TEXT"), true},
         [] { return QVariant(); },
         [](const R& r) { return optionalString(r.audioFileName_); },
         [](R& r, const QVariant& v) { r.audioFileName_ = toOptionalString(v); }},
        {QStringLiteral("audioWaveform"),
         {QStringLiteral("audioWaveform"), QStringLiteral("BLOB"), true},
         [] { return QVariant(); },
         [](const R& r) { return r.audioWaveform_ ? QVariant(*r.audioWaveform_) : QVariant(); },
         [](R& r, const QVariant& v) {
             // NULL clears the optional instead of leaving an empty array in it, so the next save
             // writes NULL again.
             if (!v.isValid() || v.isNull())
                 r.audioWaveform_.reset();
             else
                 r.audioWaveform_ = v.toByteArray();
         }},
    };
    return properties;
}

// The columns keep the order of schemaMetadata(), and a property added there reaches the schema
// without a change here.
PersistentEntity TranscriptionRecord::entity() {
    PersistentEntity entity{QStringLiteral("TranscriptionRecord"), {}};
    for (const Property& property : schemaMetadata()) entity.attributes.push_back(property.column);
    return entity;
}

PersistentSchema TranscriptionRecord::schema() { return PersistentSchema{QStringLiteral("1.0.0"), {entity()}}; }
