#pragma once

#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class AppViewModel;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QVariantAnimation;
class TranslationModifier;

namespace settings_ui {
class SymbolButton;
}

// The transcription preview: a card of 480 points with the dictated text in
// an editor under its title, the actions on it (Proofread, Translate with
// its language menu, Undo), a word and character counter, and Cancel and
// Insert. While the last paste failed, a banner above says so (why, when the
// desktop refused the paste keys, with the way to the Permissions page).
//
// The editor keeps its own copy of the text: the controller's text is copied
// in when the view comes on screen and whenever the controller changes it (a
// proofread, a translation, an undo); edits go back only as the argument of
// Insert, Proofread and Translate. While a proofread started here runs, the
// editor and every action but Cancel wait; while an Insert runs they wait
// too, until the controller's paste returns. The translations run in the
// view's TranslationModifier, whose download prompt, progress and failures
// show in a row under the actions.
//
// Keys: Return inserts (while Insert can be pressed) from the editor and from
// the Insert button, and presses any other focused button; Shift+Return puts
// a line break into the text; Escape cancels; Tab and Shift+Tab go from the
// editor to the buttons and back (the editor never takes a Tab).
//
// The card: the translucent window material (VisualEffectBackground) with
// corners of 12. PulsePreviewWindow is the same view on a dark grey card
// with a faint light border and corners of 16.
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
    // The view's opacity: 0 until it comes on screen, then faded to 1.
    double opacity() const { return opacity_; }

    // The label texts as shown ("Proofread ✓", "Undo (2)").
    QString proofreadTitle() const;
    QString undoTitle() const;
    // "Words: 2 · Characters: 13".
    QString counterText() const;
    struct Counts {
        int words = 0;
        int characters = 0;
    };
    // Words: the pieces between white space and line breaks of the trimmed
    // text; characters: the user-perceived characters of the whole text.
    static Counts count(const QString& text);

    // What the view does when it comes on screen: the controller's text into
    // the editor, the keyboard focus there, and the fade-in of the view
    // (0.2 s, ease-out, where the desktop shows fades; at once elsewhere).
    // Called once by its host; a view shown in a window of its own calls it
    // itself from its first show.
    void appear();
    // The keyboard focus into the editor (its window shown again).
    void focusEditor();

    // The card's rows at its width; a smaller height scrolls them.
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

signals:
    void insertRequested(const QString& text);
    void cancelRequested();

protected:
    enum class Frame { standard, pulse };
    PreviewWindow(AppViewModel* viewModel, Frame frame, QWidget* parent);

    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The card top to bottom: the scroll area of its rows, the banner of a
    // failed paste, the title and the editor, the actions, the translation's
    // row, the counter with Cancel and Insert; then the controller's and the
    // controls' connections.
    void build();
    QVBoxLayout* buildScroll();
    void buildBanner();
    void buildEditor();
    QHBoxLayout* buildActions();
    void buildTranslationRow();
    QHBoxLayout* buildFooter();
    void connectController();
    void connectControls();
    void closeHost();
    QCoro::Task<> proofread();
    QCoro::Task<> insert();
    void cancel();
    void undo();
    void chooseLanguage(const QString& code);
    // Shows, enables and labels every control for the current state.
    void refresh();
    void refreshBanner();
    void refreshLanguageMenu();
    void refreshTranslationRow();
    // The colours that follow the palette (a dark one on the pulse card).
    void applyColours();
    void setOpacity(double opacity);

    Frame frame_ = Frame::standard;
    QPointer<AppViewModel> viewModel_;
    TranslationModifier* translation_ = nullptr;
    bool isProcessing_ = false;
    bool isInjecting_ = false;
    bool appeared_ = false;
    double opacity_ = 0.0;
    QVariantAnimation* fade_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerSymbol_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QLabel* bannerHelp_ = nullptr;
    QPushButton* bannerSettings_ = nullptr;
    settings_ui::SymbolButton* bannerClose_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* editorFrame_ = nullptr;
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
    QLabel* counter_ = nullptr;
    QPushButton* insertButton_ = nullptr;
    QLabel* insertTitle_ = nullptr;
    QLabel* insertKey_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

// The preview on the dark card of the pulse badge. Its window gets
// darkPalette() from its host, as the pulse badge's own dark look.
class PulsePreviewWindow : public PreviewWindow {
    Q_OBJECT
public:
    explicit PulsePreviewWindow(AppViewModel* viewModel, QWidget* parent = nullptr);

    // The dark colours of the pulse preview's window, whatever the desktop's.
    static QPalette darkPalette();
    // The card's fill (white level 0.12) and its inner border (white at 0.18).
    static QColor cardFill();
    static QColor cardBorder();
};
