#pragma once

#include <QPointer>
#include <QWidget>

class AppViewModel;
class QPlainTextEdit;
class QPushButton;

// The transcription preview: the dictated text in an editor, with Insert
// (paste the edited text) and Cancel (drop the dictation).
class PreviewWindow : public QWidget {
    Q_OBJECT
public:
    explicit PreviewWindow(AppViewModel* viewModel, QWidget* parent = nullptr);

    AppViewModel* viewModel() const;
    QString editedText() const;
    void setEditedText(const QString& text);

signals:
    void insertRequested(const QString& text);
    void cancelRequested();

private:
    void closeHost();

    QPointer<AppViewModel> viewModel_;
    QPlainTextEdit* editor_ = nullptr;
    QPushButton* insertButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};
