#pragma once

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class AppViewModel;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class TranslationModifier;

// The transcription preview: the dictated text in an editor, the actions on
// it (Proofread, Translate with its language menu, Undo), and Insert (paste
// the edited text) and Cancel (drop the dictation).
//
// The editor keeps its own copy of the text: the controller's text is copied
// in when the view is made and whenever the controller changes it (a
// proofread, a translation, an undo); edits go back only as the argument of
// Insert, Proofread and Translate. While a proofread started here runs, the
// editor and every action but Cancel wait; once Insert is pressed they stay
// so. The translations run in the view's TranslationModifier, whose download
// prompt, progress and failures show in a row under the actions.
class PreviewWindow : public QWidget {
    Q_OBJECT
public:
    explicit PreviewWindow(AppViewModel* viewModel, QWidget* parent = nullptr);
    ~PreviewWindow() override;

    AppViewModel* viewModel() const;
    QString editedText() const;
    void setEditedText(const QString& text);
    bool isProcessing() const { return isProcessing_; }
    bool isInjecting() const { return isInjecting_; }
    TranslationModifier* translation() const { return translation_; }

    // The label texts as shown ("Proofread ✓", "Undo (2)").
    QString proofreadTitle() const;
    QString undoTitle() const;

signals:
    void insertRequested(const QString& text);
    void cancelRequested();

private:
    void closeHost();
    QCoro::Task<> proofread();
    void undo();
    void chooseLanguage(const QString& code);
    // Shows, enables and labels every control for the current state.
    void refresh();
    void refreshLanguageMenu();
    void refreshTranslationRow();

    QPointer<AppViewModel> viewModel_;
    TranslationModifier* translation_ = nullptr;
    bool isProcessing_ = false;
    bool isInjecting_ = false;
    QPlainTextEdit* editor_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QPushButton* proofreadButton_ = nullptr;
    QPushButton* translateButton_ = nullptr;
    QToolButton* languageButton_ = nullptr;
    QPushButton* undoButton_ = nullptr;
    QWidget* translationRow_ = nullptr;
    QLabel* translationText_ = nullptr;
    QProgressBar* translationProgress_ = nullptr;
    QPushButton* downloadButton_ = nullptr;
    QPushButton* declineButton_ = nullptr;
    QPushButton* cancelDownloadButton_ = nullptr;
    QPushButton* dismissButton_ = nullptr;
    QPushButton* insertButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};
