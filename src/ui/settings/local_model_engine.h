#pragma once

#include "core/murmela_error.h"
#include "llm/local_model_load_state.h"
#include "llm/mlx_model_choice.h"

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

// The local language model as the profile pages use it: they load the model
// a profile needs, follow its download and cancel it; the tone editor loads
// it and drafts tone instructions with it. shared() is the program's local
// Gemma engine (MLXLLMEngine) unless another engine is installed with
// setShared() (the tests install a scripted one).
//
// Everything happens on the main thread; the asynchronous calls suspend
// without blocking it. loadStateChanged() follows every change of
// loadState() and currentModel().
class LocalModelEngine : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LocalModelEngine() override;

    // The installed engine, else the local Gemma engine of the program.
    static LocalModelEngine& shared();
    // Installs an engine (not owned); null puts back the local Gemma engine.
    static void setShared(LocalModelEngine* engine);

    virtual LocalModelLoadState loadState() const = 0;
    // The model that is loaded or being loaded.
    virtual std::optional<MLXModelChoice> currentModel() const = 0;
    // Whether the model's files are complete on disk.
    virtual bool isDownloaded(MLXModelChoice model) const = 0;
    // Makes the model resident, downloading it first when needed; fails with
    // the load's error (the load state says it too).
    virtual QCoro::Task<> load(MLXModelChoice model) = 0;
    virtual void unload() = 0;
    // Cancels the load in flight; with a model, deletes that model's folder
    // once the cancelled load has ended.
    virtual void cancelDownload(std::optional<MLXModelChoice> model) = 0;
    // Drafts a tone instruction from a free description, in the language
    // (a code such as "fr"; none: the model's choice). Fails with the
    // generation's error.
    virtual QCoro::Task<QString> generateTonePrompt(QString description, std::optional<QString> languageCode) = 0;

signals:
    void loadStateChanged();
};

// A failure of the local model with its user-facing message.
class LocalModelError : public MurmelaError {
public:
    explicit LocalModelError(QString message) : MurmelaError(message), message_(std::move(message)) {}
    const QString& message() const { return message_; }
    QString errorDescription() const override { return message_; }
    void raise() const override { throw *this; }
    LocalModelError* clone() const override { return new LocalModelError(*this); }

private:
    QString message_;
};
