#pragma once

#include "core/murmela_error.h"
#include "core/serial_queue.h"
#include "platform/system_log.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class LanguageIdentifier;
class TranslationModels;

// Why a translation failed. The message is plain English.
class TranslationError : public MurmelaError {
public:
    enum class Kind {
        // No language to translate into, or "auto".
        invalidTargetLanguage,
        // No source language was given and none could be told from the text.
        sourceLanguageUnknown,
        // No installed model translates between the two languages, directly
        // or through English; the message names the models that would.
        unsupportedLanguagePair,
        // A model failed to load or to translate (its message follows).
        translationFailed,
    };

    TranslationError(Kind kind, QString message) : MurmelaError(message), kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    const QString& message() const { return message_; }
    QString errorDescription() const override { return message_; }
    void raise() const override { throw *this; }
    TranslationError* clone() const override { return new TranslationError(*this); }

private:
    Kind kind_;
    QString message_;
};

// On-device translation of dictated text with the installed Marian models
// (TranslationModels): from the given source language, or from the one the
// language identifier finds in the text; into the target through the pair's
// own model or, where only the two through English are installed, through
// English. A text in the target language already, an empty or a blank text
// comes back as it is.
//
// `isTranslating` is true while any translation runs (overlapping calls are
// counted); `lastError` keeps the error of the most recent failed
// translation, which a later success does not clear. Every failure is
// stored there, logged and thrown; the caller keeps the untranslated text.
//
// Threads: members are used on the main thread; the models load and run on
// the service's serial queue "com.talvo.app.translation", which keeps the
// models of the last translations loaded.
class TranslationService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isTranslating READ isTranslating NOTIFY isTranslatingChanged)
public:
    // A request of the preview window to translate its text; equal when the ids are.
    struct TranslationConfiguration {
        QUuid id;
        QString text;
        QString targetLanguage;

        // A request with a new id.
        static TranslationConfiguration make(QString text, QString targetLanguage) {
            return {QUuid::createUuid(), std::move(text), std::move(targetLanguage)};
        }
        bool operator==(const TranslationConfiguration& other) const { return id == other.id; }
    };

    static TranslationService& shared();
    TranslationService(TranslationModels& models, std::shared_ptr<const LanguageIdentifier> identifier,
                       QObject* parent = nullptr);
    ~TranslationService() override;

    bool isTranslating() const { return running_ > 0; }
    const std::optional<TranslationError>& lastError() const { return lastError_; }
    // The translation layer is part of this program on every system it
    // runs on; whether a pair can be translated depends on its models.
    bool isAvailable() const { return true; }

    // Translates `text` from `source` (a language code; none, or no code
    // such as "" or "auto": identified from the text) into `target`. Throws
    // TranslationError.
    QCoro::Task<QString> translate(QString text, std::optional<QString> source, QString target);

    // How many translation models stay loaded between translations.
    static constexpr int kLoadedModels = 2;

signals:
    void isTranslatingChanged();
    void lastErrorChanged();

private:
    struct Loaded;
    QCoro::Task<QString> run(QString text, std::optional<QString> source, QString target);
    void fail(const TranslationError& error);

    TranslationModels& models_;
    std::shared_ptr<const LanguageIdentifier> identifier_;
    std::shared_ptr<Loaded> loaded_;  // touched only on queue_
    int running_ = 0;
    std::optional<TranslationError> lastError_;
    SystemLogger logger_{QStringLiteral("TranslationService")};
    SerialQueue queue_{QStringLiteral("com.talvo.app.translation")};
};
