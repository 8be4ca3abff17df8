#pragma once

#include "llm/translation_models.h"
#include "llm/translation_service.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class LanguageIdentifier;

namespace async {
class Event;
}

// Runs the preview window's translations on the device. The preview hands it
// every translation configuration the controller publishes
// (AppViewModel::translationConfiguration); each new request (a new id) is
// translated once, with the translation service's Marian models, and its
// result reported through `onComplete` together with the request it answers.
//
// A request first gets a session: the target language of the request and
// the source language told from its text. Where the pair's models are not
// installed the session asks for them: the phase becomes needsDownload and
// the preview shows the prompt with the download's size; accepted, they are
// downloaded (verified, with progress, shown in the tray's download row too)
// and the translation goes on; declined, it ends and the text stays as it
// was. A download cancelled (from the preview or the tray) leaves no partial
// file and brings the prompt back, saying it was cancelled. A pair no model serves, a failed download or a failed
// translation ends in `failed` with the reason for the user; the text is
// never changed then.
//
// A text of several lines is translated line by line, in order: each line
// without its leading and trailing spaces and tabs, blank lines kept empty,
// so the result has as many lines as the text. A one-line text goes whole.
//
// A newer request replaces the one under way: its result, when it comes, is
// dropped, and so is every result once the modifier is gone or the
// configuration went back to none. A configuration already published when
// the modifier is made belongs to an earlier preview and is never run.
//
// The lines "[TRANSLATION] ..." and "[ERROR] Translation failed: ..." go to
// the standard output. Main thread; the models load and run on the
// translation service's own queue.
class TranslationModifier : public QObject {
    Q_OBJECT
public:
    using Configuration = TranslationService::TranslationConfiguration;
    using Completion = std::function<void(const QString& translated, const Configuration& request)>;

    // What the translations run on; none: the program's own.
    struct Services {
        TranslationService* service = nullptr;
        TranslationModels* models = nullptr;
        std::shared_ptr<const LanguageIdentifier> identifier;
    };

    enum class Phase {
        idle,           // nothing under way
        translating,    // the session is made or the text is being translated
        needsDownload,  // the prompt: the pair's models are to be downloaded
        downloading,    // they are
        failed,         // the last request failed (failure() says why)
    };

    // `initial`: the configuration published when the preview comes on
    // screen; it is an earlier preview's and never run. `services`: what the
    // translations run on (the program's own without it).
    TranslationModifier(std::optional<Configuration> initial, Completion onComplete, QObject* parent = nullptr);
    TranslationModifier(std::optional<Configuration> initial, Completion onComplete, Services services,
                        QObject* parent = nullptr);
    ~TranslationModifier() override;

    // The configuration the controller publishes now: a new request starts
    // its translation; none ends whatever runs.
    void setConfiguration(std::optional<Configuration> configuration);
    const std::optional<Configuration>& configuration() const { return configuration_; }

    Phase phase() const { return phase_; }
    // The models the prompt offers, and the languages of the pair.
    const QList<TranslationModel>& modelsToDownload() const { return modelsToDownload_; }
    const QString& sourceLanguage() const { return sourceLanguage_; }
    const QString& targetLanguage() const { return targetLanguage_; }
    // 0 ... 1 over all the models of the download.
    double downloadProgress() const { return downloadProgress_; }
    // Why the last request failed, in the user's language.
    const std::optional<QString>& failure() const { return failure_; }

    // The prompt's answers; nothing when no prompt is shown.
    void acceptDownload();
    void declineDownload();
    // Stops the download under way; what it fetched goes, and the prompt
    // comes again (wasCancelled() true until it is answered).
    void cancelDownload();
    bool wasCancelled() const { return cancelledNote_; }
    // The approximate size of downloading these models ("~150 MB").
    static QString downloadSizeLabel(const QList<TranslationModel>& models);
    // Hides the reason of the last failure.
    void dismissFailure();

signals:
    void phaseChanged();
    void downloadProgressChanged(double progress);

private:
    // The session the translations run in: its target, and its generation,
    // raised when it is made anew or invalidated.
    struct SessionConfiguration {
        QString target;
        quint64 generation = 0;
    };
    enum class Decision { none, accepted, declined, abandoned };
    struct Prompt;
    struct Download;

    QCoro::Task<> runTask(quint64 generation);
    QCoro::Task<> runDownload(std::shared_ptr<Download> job);
    // Still the task the session runs, with the modifier alive.
    bool isCurrent(quint64 generation) const { return generation == taskGeneration_; }
    void setPhase(Phase phase);
    void fail(const QString& printed, const QString& shown, bool privateDetail = false);
    void abandonPrompt();

    TranslationService& service() const;
    TranslationModels& models() const;

    Completion onComplete_;
    Services services_;
    std::optional<Configuration> configuration_;
    std::optional<SessionConfiguration> sessionConfig_;
    quint64 taskGeneration_ = 0;
    Phase phase_ = Phase::idle;
    QList<TranslationModel> modelsToDownload_;
    QString sourceLanguage_;
    QString targetLanguage_;
    double downloadProgress_ = 0.0;
    std::optional<QString> failure_;
    bool cancelledNote_ = false;
    std::shared_ptr<Prompt> prompt_;
    // The download the user accepted, while it runs.
    std::shared_ptr<Download> download_;
};
