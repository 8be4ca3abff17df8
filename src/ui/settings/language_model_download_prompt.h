#pragma once

#include "llm/mlx_model_choice.h"

#include <QDialog>

#include <optional>

class QLabel;
class QPushButton;

// The question asked before the local language model is downloaded, as the
// speech-model download asks: what needs the model and why, which model,
// the size of its download, where it comes from and where it is kept.
// "Download" (the default button: Return) accepts; "Not now" (Escape, or
// the window's close button) declines. The prompt itself downloads
// nothing: its presenter starts the download once it is accepted.
//
// When the model is on disk but could not be opened (`loadFailure`), it
// says so with the engine's message instead, and its button tries again.
class LanguageModelDownloadPrompt : public QDialog {
    Q_OBJECT
public:
    enum class Purpose {
        profiles,  // profiles were switched on; declining leaves them off
        rewrite,   // a rewrite kept the dictation as said for want of the model
        proofread, // a proofread or the automatic correction (the system model) wanted it
    };

    LanguageModelDownloadPrompt(MLXModelChoice model, Purpose purpose, std::optional<QString> loadFailure = std::nullopt,
                                QWidget* parent = nullptr);

    MLXModelChoice model() const { return model_; }
    Purpose purpose() const { return purpose_; }

    // What is shown, for tests and accessibility.
    QString titleText() const;
    QString messageText() const;
    QString modelText() const;
    // "Size: about 3.4 GB"; empty when the model is on disk already.
    QString sizeText() const;
    QPushButton* acceptButton() const { return accept_; }
    QPushButton* declineButton() const { return decline_; }

    // At least the minimum width, as tall as the wrapped texts need there.
    QSize sizeHint() const override;

private:
    MLXModelChoice model_;
    Purpose purpose_;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* modelRow_ = nullptr;
    QLabel* sizeRow_ = nullptr;
    QPushButton* accept_ = nullptr;
    QPushButton* decline_ = nullptr;
};
