#pragma once

#include <QPointer>
#include <QWidget>

class AppViewModel;
class QPlainTextEdit;
class QPushButton;

// The transcription preview: the dictated text in an editor, with Insert and
// Cancel. For now both buttons close the window that hosts the view; handing
// the edited text to the controller joins it with the injection work.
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
