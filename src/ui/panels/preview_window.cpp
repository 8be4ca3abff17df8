#include "ui/panels/preview_window.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

PreviewWindow::PreviewWindow(AppViewModel* viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("PreviewWindow"));
    setFixedWidth(480);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(L10n::string(QStringLiteral("Transcription")));
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    editor_ = new QPlainTextEdit;
    editor_->setObjectName(QStringLiteral("previewEditor"));
    editor_->setFixedHeight(160);
    cancelButton_ = new QPushButton(L10n::string(QStringLiteral("preview.cancel")));
    cancelButton_->setObjectName(QStringLiteral("previewCancel"));
    insertButton_ = new QPushButton(L10n::string(QStringLiteral("preview.insert")));
    insertButton_->setObjectName(QStringLiteral("previewInsert"));
    insertButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(insertButton_);
    layout->addWidget(title);
    layout->addWidget(editor_);
    layout->addLayout(buttons);

    // The editor shows the controller's text as it changes; Insert hands the
    // edited text back (the controller closes the preview when it pastes),
    // Cancel drops the dictation.
    if (viewModel_) {
        setEditedText(viewModel_->transcription().value_or(QString()));
        connect(viewModel_, &AppViewModel::transcriptionChanged, this, [this] {
            if (viewModel_ && viewModel_->transcription()) setEditedText(*viewModel_->transcription());
        });
    }
    connect(insertButton_, &QPushButton::clicked, this, [this] {
        const QString text = editedText();
        emit insertRequested(text);
        if (viewModel_) viewModel_->injectText(text, true);
        else closeHost();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        emit cancelRequested();
        if (viewModel_) viewModel_->cancelPreview();
        closeHost();
    });
}

QString PreviewWindow::editedText() const { return editor_->toPlainText(); }

void PreviewWindow::setEditedText(const QString& text) { editor_->setPlainText(text); }

void PreviewWindow::closeHost() {
    if (QWidget* host = window()) host->close();
}

AppViewModel* PreviewWindow::viewModel() const { return viewModel_; }
