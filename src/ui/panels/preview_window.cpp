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

    connect(insertButton_, &QPushButton::clicked, this, [this] {
        emit insertRequested(editedText());
        closeHost();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        emit cancelRequested();
        closeHost();
    });
}

QString PreviewWindow::editedText() const { return editor_->toPlainText(); }

void PreviewWindow::setEditedText(const QString& text) { editor_->setPlainText(text); }

void PreviewWindow::closeHost() {
    if (QWidget* host = window()) host->close();
}

AppViewModel* PreviewWindow::viewModel() const { return viewModel_; }
