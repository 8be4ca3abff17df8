/*
 * Shows a dictated text in an editable card before it is pasted, with proofreading, translation,
 * undo, a counter and a banner for a failed paste. The view model holds the text and its history:
 * its signals fill the editor and start the refresh methods, while buttons and keys hand the
 * editor's current text back to it. Construction first creates the widgets, then connects them,
 * then brings them up to date, because the refresh methods read widgets from several build steps.
 * The flags for a running proofread and a running paste lock the controls through refresh(). The
 * coroutines watch the card through a QPointer, since it can be destroyed while they wait.
 */
#include "ui/panels/preview_window.h"
#include "platform/settings_keys.h"

#include "controller/app_view_model.h"
#include "controller/preview_session.h"
#include "core/graphemes.h"
#include "core/l10n.h"
#include "llm/text_processing_service.h"
#include "llm/translation_settings_manager.h"
#include "platform/desktop_session.h"
#include "platform/user_defaults.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/preview_translation.h"
#include "ui/panels/visual_effect_background.h"
#include "ui/kit/settings_section.h"
#include "ui/kit/widgets.h"
#include "ui/kit/symbols.h"
#include "ui/kit/palette.h"

#include <QActionGroup>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

#include <algorithm>
#include <cmath>

using settings_ui::Shade;
using settings_ui::TextStyle;

namespace {

// The card's fixed width. sizeHint() asks for the height at this width, and the busy indicator's
// length is derived from it.
constexpr int kWidth = 480;
// The padding seen around the rows. buildScroll() splits it between the outer layout and the
// scrolled content, so the two parts have to add up to this value.
constexpr int kPadding = 20;
// Both limits also bound the std::clamp() in PreviewEditor::sizeHint(), which requires that the
// minimum is not above the maximum.
constexpr int kEditorMinimumHeight = 120;
constexpr int kEditorMaximumHeight = 200;

// The tones as the window's dark appearance shows them.
QColor darkTone(kit::Tone tone) { return kit::colour(tone, kit::darkPalette()); }

// The button has no parent yet; it gets one when its row joins a layout that is installed on a
// widget. The name is read as Latin-1, so it has to stay within that set.
QPushButton* button(const QString& text, const char* name) {
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(name));
    // Return presses a focused button, as Space does.
    b->setAutoDefault(true);
    return b;
}

// Without a colour the text goes back to the parent's button text, or the application's for a
// widget with no parent. The widget's own palette cannot serve as the fallback, because it may
// still hold the colour of an earlier call.
void setButtonTextColour(QWidget* widget, const std::optional<QColor>& colour) {
    QPalette palette = widget->palette();
    const QPalette inherited = widget->parentWidget() ? widget->parentWidget()->palette() : QApplication::palette();
    palette.setColor(QPalette::ButtonText, colour.value_or(inherited.color(QPalette::ButtonText)));
    widget->setPalette(palette);
}

// Qt reports the main key as Key_Return and the keypad's as Key_Enter, so both have to be tested.
bool isReturn(const QKeyEvent* key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// Return alone (the keypad's Enter counts as Return).
bool isPlainReturn(const QKeyEvent* key) {
    // The keypad's Enter carries KeypadModifier, which is masked out before the comparison. Enter
    // on the keypad therefore passes, while Shift+Return and Ctrl+Return do not.
    return isReturn(key) && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// The editor: as tall as its text between 120 and 200 points; it scrolls
// beyond that.
class PreviewEditor : public QPlainTextEdit {
public:
    PreviewEditor() {
        setObjectName(QStringLiteral("previewEditor"));
        setFrameShape(QFrame::NoFrame);
        // Tab goes to the next control, never into the text.
        setTabChangesFocus(true);
        // The same limits as in sizeHint(), set on the widget too, so that a layout with spare or
        // scarce room cannot push the editor beyond them.
        setMinimumHeight(kEditorMinimumHeight);
        setMaximumHeight(kEditorMaximumHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The viewport stays unpainted so that the rounded box drawn by EditorFrame shows behind
        // the text.
        viewport()->setAutoFillBackground(false);
        // The size hint depends on the text, and a layout asks for it again only after
        // updateGeometry(). Without this the editor would keep its old height while lines are
        // added or removed.
        connect(document(), &QTextDocument::contentsChanged, this, [this] { updateGeometry(); });
    }
    // Adds up the laid-out heights of the text blocks and stops once the sum reaches the maximum,
    // so a long text is not measured to its end. With margins of 8 in all, blocks of 150 give a
    // height of 158, blocks of 30 are raised to 120, and blocks of 300 are cut to 200.
    QSize sizeHint() const override {
        qreal text = 0;
        for (QTextBlock block = document()->begin(); block.isValid() && text < kEditorMaximumHeight;
             block = block.next())
            text += blockBoundingRect(block).height();
        const int margins = int(2 * document()->documentMargin()) + contentsMargins().top() + contentsMargins().bottom();
        // Fractional line heights are rounded up, as rounding down could leave the last line short
        // of room and make the editor scroll.
        const int height = std::clamp(int(std::ceil(text)) + margins, kEditorMinimumHeight, kEditorMaximumHeight);
        return QSize(QPlainTextEdit::sizeHint().width(), height);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        updateGeometry();  // the lines wrap anew at another width
    }
};

// The rounded box of the editor: the text background with a 1-point
// separator outline, corners of 8.
class EditorFrame : public QWidget {
public:
    EditorFrame() { setObjectName(QStringLiteral("previewEditorFrame")); }
    // The frame does not follow the palette by itself: applyColours() hands it new colours after a
    // palette change, and update() schedules the repaint.
    void setColours(const QColor& fill, const QColor& outline) {
        fill_ = fill;
        outline_ = outline;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen of width 1 is centred on its path, so the path runs half a point inside the edge.
        // In a box 100 wide it goes from 0.5 to 99.5 and the stroke covers 0 to 100; on the edge
        // itself the outer half would be cut off.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(r, 8, 8);
        painter.fillPath(path, fill_);
        painter.setPen(QPen(outline_, 1));
        painter.drawPath(path);
    }

private:
    QColor fill_;
    QColor outline_;
};

// The banner's box: orange at 0.1 behind it, corners of 6.
class BannerBox : public QWidget {
public:
    BannerBox() { setObjectName(QStringLiteral("previewBanner")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        // The tone comes from the dark palette whatever palette the card has. The value is a copy,
        // so thinning it here leaves the tone at full strength for the symbol and for Undo.
        QColor fill = darkTone(kit::Tone::warning);
        fill.setAlphaF(0.1f);
        painter.fillPath(path, fill);
    }
};

// Undo: the symbol, "Undo" in medium weight and, from two steps on, the
// count in bold, orange, with no bezel. Its text() is the whole title.
class UndoButton : public QPushButton {
public:
    UndoButton() {
        setObjectName(QStringLiteral("previewUndo"));
        setAutoDefault(true);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
    }
    // The parts are kept apart because they are painted in two weights, and joined for text():
    // "Undo" and "(3)" give "Undo (3)". The width depends on them, hence updateGeometry() as well
    // as update().
    void setParts(const QString& title, const QString& count) {
        title_ = title;
        count_ = count;
        setText(count.isEmpty() ? title : title + QLatin1Char(' ') + count);
        updateGeometry();
        update();
    }
    // Has to mirror the steps of paintEvent(): 4 at the left, the symbol, a gap of 4, the title,
    // then a space in the title's font and the count, and 4 at the right. A symbol of 10, a title
    // of 30, a space of 3 and a count of 15 give 10 + 4 + 30 + 3 + 15 + 8 = 70.
    QSize sizeHint() const override {
        const QFontMetrics title(titleFont()), count(countFont());
        int width = iconSide() + 4 + title.horizontalAdvance(title_);
        if (!count_.isEmpty()) width += title.horizontalAdvance(QLatin1Char(' ')) + count.horizontalAdvance(count_);
        return QSize(width + 8, std::max(title.height(), iconSide()) + 8);
    }
    // Equal to the size hint, so that a tight row does not squeeze the button; the hand-drawn text
    // is not shortened and would be cut off.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // The base class is not called, so the disabled, pressed and focused looks have to be drawn
    // here. A disabled button is shown faded even if it is also held down.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor colour = darkTone(kit::Tone::warning);
        if (!isEnabled()) colour.setAlphaF(0.4f);
        else if (isDown()) colour = colour.darker(130);
        const int side = iconSide();
        int x = 4;
        const QPixmap symbol = Symbols::pixmap(QStringLiteral("arrow.uturn.backward"), QSize(side, side), colour,
                                               devicePixelRatioF());
        painter.drawPixmap(QPoint(x, (height() - side) / 2), symbol);
        x += side + 4;
        painter.setPen(colour);
        const QFontMetrics title(titleFont());
        painter.setFont(titleFont());
        // Centres the span from ascent to descent on the button's height. With a height of 24, an
        // ascent of 11 and a descent of 3 the baseline is at 16, so the text reaches from 5 to 19
        // and leaves 5 above and below.
        const int baseline = (height() + title.ascent() - title.descent()) / 2;
        painter.drawText(QPoint(x, baseline), title_);
        x += title.horizontalAdvance(title_);
        if (!count_.isEmpty()) {
            x += title.horizontalAdvance(QLatin1Char(' '));
            painter.setFont(countFont());
            painter.drawText(QPoint(x, baseline), count_);
        }
        // The ring lies inside the widget's rectangle, because painting outside it would be
        // clipped.
        if (hasFocus()) {
            QColor ring = Symbols::tint(this);
            painter.setPen(QPen(ring, 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }

private:
    // Built from the widget's current font at each call, so a changed font takes effect in
    // measuring and painting alike without a stored copy to renew.
    QFont titleFont() const {
        QFont f = settings_ui::font(TextStyle::caption, font());
        f.setWeight(QFont::Medium);
        return f;
    }
    QFont countFont() const {
        QFont f = settings_ui::font(TextStyle::caption, font());
        f.setWeight(QFont::Bold);
        return f;
    }
    // The symbol is as tall as the title's ascent, so it grows with the font.
    int iconSide() const { return QFontMetrics(titleFont()).ascent(); }

    QString title_;
    QString count_;
};

// A button whose label is a row of labels (Insert's title and its key).
class LabelRowButton : public settings_ui::LayoutButton {
public:
    // The fixed vertical policy keeps spare height in the footer from stretching the button.
    LabelRowButton() {
        setFlat(false);
        setAutoDefault(true);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
};

}  // namespace

// ---- Building ------------------------------------------------------------------------

PreviewWindow::PreviewWindow(AppViewModel* viewModel, QWidget* parent)
    : PreviewWindow(viewModel, Frame::standard, parent) {}

// The view model may be null. The card then starts with an empty editor and reports through
// insertRequested and cancelRequested alone. The frame chooses the object name here and the look
// in paintEvent().
PreviewWindow::PreviewWindow(AppViewModel* viewModel, Frame frame, QWidget* parent)
    : QWidget(parent), frame_(frame), viewModel_(viewModel) {
    setObjectName(frame == Frame::pulse ? QStringLiteral("PulsePreviewWindow") : QStringLiteral("PreviewWindow"));
    build();
}

// The helpers create the widgets and partial rows, and the order on screen is decided here. Adding
// the rows to the content's layout also gives the widgets their parent.
void PreviewWindow::build() {
    setFixedWidth(kWidth);
    QVBoxLayout* layout = buildScroll();
    buildBanner();
    buildEditor();
    QHBoxLayout* actions = buildActions();
    buildTranslationRow();
    QHBoxLayout* buttons = buildFooter();

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(title_);
    titleRow->addStretch(1);
    auto* counterRow = new QHBoxLayout;
    counterRow->addWidget(counter_);
    counterRow->addStretch(1);
    layout->addWidget(banner_);
    layout->addLayout(titleRow);
    layout->addWidget(editorFrame_);
    layout->addLayout(actions);
    layout->addWidget(translationRow_);
    layout->addLayout(counterRow);
    layout->addLayout(buttons);

    // Tab goes through the controls in the order they are shown.
    QWidget* order[] = {bannerSettings_, bannerClose_, editor_, proofreadButton_, translateButton_, languageButton_,
                        undoButton_, declineButton_, downloadButton_, cancelDownloadButton_, dismissButton_,
                        cancelButton_, insertButton_};
    // Links each control to the one before it, so the 13 entries take 12 calls. It has to follow
    // the layout calls above, as setTabOrder() accepts only widgets of the same window. A hidden
    // control keeps its place in the chain and is skipped by Tab.
    for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    // The controller's text enters the editor before textChanged is connected in the next call, so
    // this first fill starts no refresh. The calls after that set the state once all connections
    // are in place.
    connectController();
    connectControls();
    applyColours();
    refresh();
    refreshBanner();
    refreshLanguageMenu();
    refreshTranslationRow();
}

QVBoxLayout* PreviewWindow::buildScroll() {
    // The card's rows in a scroll area of their own: a screen too small for
    // them (a large font at 2x on a small screen) scrolls them instead of
    // pushing the panel past its edge.
    // Part of the card's padding lies outside the scroll area, so that a
    // scroll bar stays clear of the rounded corners.
    constexpr int kScrollInset = 6;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, kScrollInset, kScrollInset, kScrollInset);
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("previewScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // The card has a fixed width and the rows are resized to it, so only the vertical direction
    // can need scrolling.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps Tab and clicks from moving the focus to the scroll area itself, away from the card's
    // controls.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("previewContent"));
    // The scroll area takes ownership of the content and switches its background filling on in
    // this call, so the filling has to be switched off afterwards, not before.
    scroll_->setWidget(content_);
    // The card shows through (a scroll area fills its widget's background).
    content_->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    outer->addWidget(scroll_);
    auto* layout = new QVBoxLayout(content_);
    // Together with the outer margins each side comes to 20: at the left 0 + 20, at the other
    // three sides 6 + 14. Changing one part alone would make the padding uneven.
    layout->setContentsMargins(kPadding, kPadding - kScrollInset, kPadding - kScrollInset, kPadding - kScrollInset);
    layout->setSpacing(16);
    return layout;
}

void PreviewWindow::buildBanner() {
    // The banner of a failed paste.
    banner_ = new BannerBox;
    auto* bannerLayout = new QVBoxLayout(banner_);
    bannerLayout->setContentsMargins(10, 6, 10, 6);
    bannerLayout->setSpacing(4);
    auto* bannerRow = new QHBoxLayout;
    bannerRow->setSpacing(6);
    // Left empty here: refreshBanner() draws the symbol, because its picture depends on the kind
    // of failure and its size on the text's font.
    bannerSymbol_ = new QLabel;
    bannerSymbol_->setObjectName(QStringLiteral("previewBannerSymbol"));
    bannerSymbol_->setAlignment(Qt::AlignTop);
    bannerText_ = settings_ui::makeLabel(QString(), TextStyle::caption, Shade::secondary, true);
    bannerText_->setObjectName(QStringLiteral("previewBannerText"));
    bannerSettings_ = new QPushButton(L10n::string(QStringLiteral("preview.injection_failed.open_settings")));
    bannerSettings_->setObjectName(QStringLiteral("previewBannerSettings"));
    bannerSettings_->setFlat(true);
    bannerSettings_->setAutoDefault(true);
    bannerSettings_->setCursor(Qt::PointingHandCursor);
    settings_ui::setTextStyle(bannerSettings_, TextStyle::caption);
    // The invalid colour stands in until applyColours() sets the real one from the palette.
    bannerClose_ = new settings_ui::SymbolButton(QStringLiteral("xmark"), QColor(), L10n::string(QStringLiteral("quick_settings.close")));
    bannerClose_->setObjectName(QStringLiteral("previewBannerClose"));
    // The symbol and both buttons are aligned to the top so that they stay beside the first line
    // when the text runs to several. The text has the stretch and takes the width they leave.
    bannerRow->addWidget(bannerSymbol_, 0, Qt::AlignTop);
    bannerRow->addWidget(bannerText_, 1);
    bannerRow->addWidget(bannerSettings_, 0, Qt::AlignTop);
    bannerRow->addWidget(bannerClose_, 0, Qt::AlignTop);
    bannerHelp_ = settings_ui::makeLabel(L10n::string(QStringLiteral("preview.injection_failed.accessibility.help")),
                                         TextStyle::caption2, Shade::tertiary, true);
    bannerHelp_->setObjectName(QStringLiteral("previewBannerHelp"));
    bannerLayout->addLayout(bannerRow);
    bannerLayout->addWidget(bannerHelp_);
}

void PreviewWindow::buildEditor() {
    // The title.
    title_ = settings_ui::makeLabel(L10n::string(QStringLiteral("preview.title")), TextStyle::headline);
    title_->setObjectName(QStringLiteral("previewTitle"));

    // The editor, and over it while a proofread runs, the busy indicator.
    editorFrame_ = new EditorFrame;
    auto* frameLayout = new QGridLayout(editorFrame_);
    frameLayout->setContentsMargins(4, 4, 4, 4);
    editor_ = new PreviewEditor;
    // The filter sees key presses before the editor does. Without it the editor would use Return
    // for a line break and Insert would get no key while the text has the focus.
    editor_->installEventFilter(this);
    busy_ = new QProgressBar;
    busy_->setObjectName(QStringLiteral("previewBusy"));
    busy_->setRange(0, 0);  // no measure of a proofread's progress
    busy_->setTextVisible(false);
    // A fifth of the card's width: 480 * 0.8 / 4 = 96.
    busy_->setFixedSize(qRound(kWidth * 0.8 / 4), 6);
    frameLayout->addWidget(editor_, 0, 0);
    // The same cell as the editor, so the indicator lies over the middle of the text and adds no
    // height to the frame. refresh() raises it above the editor when it shows it.
    frameLayout->addWidget(busy_, 0, 0, Qt::AlignCenter);
}

QHBoxLayout* PreviewWindow::buildActions() {
    // Proofread, Translate with its language, and Undo.
    proofreadButton_ = button(QString(), "previewProofread");
    translateButton_ = button(QString(), "previewTranslate");
    for (QPushButton* b : {proofreadButton_, translateButton_}) settings_ui::setTextStyle(b, TextStyle::caption);
    languageButton_ = new QToolButton;
    languageButton_->setObjectName(QStringLiteral("previewLanguage"));
    // The button has no action of its own; a press opens the menu at once.
    languageButton_->setPopupMode(QToolButton::InstantPopup);
    languageButton_->setAutoRaise(true);
    // A tool button takes the focus by Tab alone by default; this adds the click, as with the
    // other buttons.
    languageButton_->setFocusPolicy(Qt::StrongFocus);
    settings_ui::setTextStyle(languageButton_, TextStyle::caption);
    auto* languages = new QMenu(languageButton_);
    languages->setObjectName(QStringLiteral("previewLanguageMenu"));
    // The group is exclusive by default, so choosing a language unchecks the one chosen before.
    auto* group = new QActionGroup(languages);
    for (const auto& [code, name] : TranslationSettingsManager::languages()) {
        QAction* item = languages->addAction(name);
        // refreshLanguageMenu() finds the current language by this code, not by the translated
        // name.
        item->setData(code);
        item->setCheckable(true);
        group->addAction(item);
        // The code is captured by value, since the lambda runs long after the loop's reference has
        // gone. The signal is triggered, not toggled, so that checking an item from
        // refreshLanguageMenu() does not write the setting.
        connect(item, &QAction::triggered, this, [this, code] { chooseLanguage(code); });
    }
    languageButton_->setMenu(languages);
    auto* undo = new UndoButton;
    undoButton_ = undo;
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addWidget(proofreadButton_);
    auto* translation = new QHBoxLayout;
    translation->setSpacing(4);
    // Translate and its language sit in a row of their own with a gap of 4, half the gap between
    // the other actions, so they read as one control.
    translation->addWidget(translateButton_);
    translation->addWidget(languageButton_);
    actions->addLayout(translation);
    actions->addStretch(1);
    actions->addWidget(undoButton_);
    return actions;
}

void PreviewWindow::buildTranslationRow() {
    // The translation's prompt, progress and failure.
    translationRow_ = new QWidget;
    translationRow_->setObjectName(QStringLiteral("previewTranslationRow"));
    auto* row = new QVBoxLayout(translationRow_);
    row->setContentsMargins(0, 0, 0, 0);
    translationText_ = new QLabel;
    translationText_->setObjectName(QStringLiteral("previewTranslationText"));
    translationText_->setWordWrap(true);
    translationProgress_ = new QProgressBar;
    translationProgress_->setObjectName(QStringLiteral("previewTranslationProgress"));
    translationProgress_->setTextVisible(false);
    translationProgress_->setFixedHeight(6);
    downloadButton_ = button(L10n::string(QStringLiteral("preview.translation.download")), "previewTranslationDownload");
    declineButton_ = button(L10n::string(QStringLiteral("preview.translation.decline")), "previewTranslationDecline");
    cancelDownloadButton_ =
        button(L10n::string(QStringLiteral("preview.translation.cancel_download")), "previewTranslationCancelDownload");
    dismissButton_ = button(L10n::string(QStringLiteral("preview.translation.dismiss")), "previewTranslationDismiss");
    // The four buttons belong to different phases and share this row; hidden ones take no room,
    // and the stretch keeps the visible ones at the right.
    auto* answers = new QHBoxLayout;
    answers->addStretch(1);
    answers->addWidget(declineButton_);
    answers->addWidget(downloadButton_);
    answers->addWidget(cancelDownloadButton_);
    answers->addWidget(dismissButton_);
    row->addWidget(translationText_);
    row->addWidget(translationProgress_);
    row->addLayout(answers);
}

QHBoxLayout* PreviewWindow::buildFooter() {
    // The counter.
    counter_ = settings_ui::makeLabel(QString(), TextStyle::caption, Shade::secondary);
    counter_->setObjectName(QStringLiteral("previewCounter"));

    // Cancel, and Insert with its key.
    cancelButton_ = button(L10n::string(QStringLiteral("menu.cancel")), "previewCancel");
    auto* insert = new LabelRowButton;
    insert->setObjectName(QStringLiteral("previewInsert"));
    insertButton_ = insert;
    // Installing the layout on the button makes the two labels its children, so they move, hide
    // and are disabled along with it.
    auto* insertRow = new QHBoxLayout(insert);
    insertRow->setContentsMargins(16, 8, 16, 8);
    insertRow->setSpacing(4);
    insertTitle_ = new QLabel(L10n::string(QStringLiteral("preview.inject")));
    insertTitle_->setObjectName(QStringLiteral("previewInsertTitle"));
    QFont titleFont = QApplication::font();
    titleFont.setWeight(QFont::DemiBold);
    insertTitle_->setFont(titleFont);
    insertKey_ = new QLabel(QStringLiteral("\u21B5"));
    insertKey_->setObjectName(QStringLiteral("previewInsertKey"));
    settings_ui::setTextStyle(insertKey_, TextStyle::caption);
    // The labels cover much of the button. Letting the mouse through them means a click on the
    // text presses the button beneath.
    for (QLabel* label : {insertTitle_, insertKey_}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    insertRow->addWidget(insertTitle_);
    insertRow->addWidget(insertKey_);
    // The title is a label inside the button and not the button's own text, so a screen reader
    // needs the name set separately.
    insert->setAccessibleName(insertTitle_->text());
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(cancelButton_);
    buttons->addStretch(1);
    buttons->addWidget(insertButton_);
    return buttons;
}

void PreviewWindow::connectController() {
    // The editor shows the controller's text as it changes; Insert hands the
    // edited text back (the controller closes the preview when it pastes),
    // Cancel drops the dictation.
    if (viewModel_) {
        // A missing transcription is shown as an empty text.
        setEditedText(viewModel_->transcription().value_or(QString()));
        // A new text from the controller replaces what has been typed. If it equals the editor's
        // text, setEditedText() leaves the field alone.
        connect(viewModel_, &AppViewModel::transcriptionChanged, this, [this] {
            if (viewModel_) setEditedText(viewModel_->transcription().value_or(QString()));
        });
        // The stack decides the undo count, and the ticks are read again at the same time. The
        // text itself arrives by its own signal.
        connect(viewModel_, &AppViewModel::transformationStackChanged, this, &PreviewWindow::refresh);
        connect(viewModel_, &AppViewModel::errorChanged, this, &PreviewWindow::refreshBanner);
        connect(viewModel_, &AppViewModel::lastInjectionFailedAccessibilityChanged, this, &PreviewWindow::refreshBanner);
        // A request already published belongs to an earlier preview: only
        // the requests made from now on are translated here.
        QPointer<AppViewModel> model = viewModel_;
        // Exists only with a view model, so other methods test translation_ before they use it. As
        // a child of the card it is destroyed with it.
        translation_ = new TranslationModifier(
            viewModel_->preview().translationConfiguration(),
            [model](const QString& translated, const TranslationService::TranslationConfiguration& request) {
                // The model is held by a guarded pointer because a translation can finish after
                // the model has gone. The request's id goes back with the text, so the result
                // stays tied to the request it answers.
                if (model) model->preview().applyTranslationResult(translated, request.id);
            },
            this);
        // The connection's context is translation_ itself, so the connection ends with the object
        // that the lambda uses.
        connect(viewModel_, &AppViewModel::translationConfigurationChanged, translation_, [this] {
            if (viewModel_) translation_->setConfiguration(viewModel_->preview().translationConfiguration());
        });
        connect(translation_, &TranslationModifier::phaseChanged, this, &PreviewWindow::refreshTranslationRow);
        connect(translation_, &TranslationModifier::downloadProgressChanged, this, &PreviewWindow::refreshTranslationRow);
    }
}

void PreviewWindow::connectControls() {
    // The target language can also be written by other code through the same store. Other keys are
    // ignored, and the connection ends with the card.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == SettingsKeys::targetLanguage) refreshLanguageMenu();
    });
    // The counter and the enabled buttons depend on the text, so each edit has to pass through
    // refresh().
    connect(editor_, &QPlainTextEdit::textChanged, this, &PreviewWindow::refresh);
    // The returned task is dropped on purpose of the call's form: a slot has no one to await it,
    // and a QCoro coroutine runs on after its task object is gone. proofread() therefore guards
    // its own lifetime.
    connect(proofreadButton_, &QPushButton::clicked, this, [this] { proofread(); });
    connect(translateButton_, &QPushButton::clicked, this, [this] {
        // Sends the text as edited now, not the stored transcription, so changes made by hand are
        // translated too.
        if (viewModel_) viewModel_->preview().requestTranslation(editedText(), viewModel_->targetLanguage());
    });
    connect(undoButton_, &QPushButton::clicked, this, &PreviewWindow::undo);
    // The four answers only pass the choice on. The row changes when the modifier reports its new
    // phase, so no widget is touched here.
    connect(downloadButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->acceptDownload();
    });
    connect(declineButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->declineDownload();
    });
    connect(cancelDownloadButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->cancelDownload();
    });
    connect(dismissButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->dismissFailure();
    });
    connect(bannerSettings_, &QPushButton::clicked, this, [] { openSettingsWindow(SettingsSection::permissions); });
    connect(bannerClose_, &QAbstractButton::clicked, this, [this] {
        // The banner's visibility is derived from this error, so closing it means clearing the
        // error. If the widget were merely hidden, the next refresh would bring it back.
        if (viewModel_) viewModel_->setError(std::nullopt);
        refreshBanner();
    });
    connect(insertButton_, &QPushButton::clicked, this, [this] { this->insert(); });
    connect(cancelButton_, &QPushButton::clicked, this, &PreviewWindow::cancel);
}

PreviewWindow::~PreviewWindow() = default;

QSize PreviewWindow::sizeHint() const {
    // The rows' own height at the card's width, not the scroll area's guess.
    return QSize(kWidth, heightForWidth(kWidth));
}

bool PreviewWindow::hasHeightForWidth() const { return true; }

// Gives the height of the scrolled rows plus the outer margins. For a width of 480 with margins of
// 0 and 6 the rows get 474; if they need 400 there, the result is 400 + 6 + 6 = 412. The content
// layout's own margins are already part of its total height.
int PreviewWindow::heightForWidth(int width) const {
    QLayout* rows = content_ ? content_->layout() : nullptr;
    // A layout can ask before the content exists; the base class answers until then.
    if (!rows) return QWidget::heightForWidth(width);
    // The rows' width is the card's less the inset at the side of the scroll bar.
    const QMargins outside = layout() ? layout()->contentsMargins() : QMargins();
    const int inner = width - outside.left() - outside.right();
    const int height = rows->hasHeightForWidth() ? rows->totalHeightForWidth(inner) : rows->totalSizeHint().height();
    // Wrapped text can report less than the rows need at least, so the layout's minimum height is
    // the lower bound.
    return std::max(height, rows->totalMinimumSize().height()) + outside.top() + outside.bottom();
}

// ---- The pulse card --------------------------------------------------------------------

PulsePreviewWindow::PulsePreviewWindow(AppViewModel* viewModel, QWidget* parent)
    : PreviewWindow(viewModel, Frame::pulse, parent) {}

QPalette PulsePreviewWindow::darkPalette() { return kit::darkPalette(); }

// Taken from the same palette that darkPalette() returns, so the card's ground matches the text
// colours drawn on it.
QColor PulsePreviewWindow::cardFill() { return kit::darkPalette().color(QPalette::Window); }

QColor PulsePreviewWindow::cardBorder() { return kit::withOpacity(Qt::white, 0.18); }

// ---- The card and its colours ---------------------------------------------------------------

void PreviewWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The two pulse colours are static members, so they can be used here without knowing whether
    // the object is a PulsePreviewWindow; the frame value alone decides.
    if (frame_ == Frame::pulse) {
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()), 16, 16);
        painter.fillPath(card, PulsePreviewWindow::cardFill());
        // The border inside the card's edge: half its width in from it.
        QPainterPath border;
        // The radius shrinks with the inset, 16 - 0.5 = 15.5, so that the border's curve stays
        // parallel to the card's corner.
        border.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
        painter.setPen(QPen(PulsePreviewWindow::cardBorder(), 1));
        painter.drawPath(border);
        return;
    }
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 12, 12);
    VisualEffectBackground::paint(painter, card, palette());
}

void PreviewWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // applyColours() sets palettes on child widgets and not on the card, so it does not bring this
    // event about again.
    if (event->type() == QEvent::PaletteChange) applyColours();
}

void PreviewWindow::applyColours() {
    // A palette change can arrive during construction. The Insert button is made in the last build
    // step, so while it is null the widgets coloured below may not exist.
    if (!insertButton_) return;
    // Each colour from the palette the view has now: the pulse card's dark
    // one comes from its window.
    const QColor text = palette().color(QPalette::WindowText);
    // Weaker tones are the text colour with less opacity, which works on a light and on a dark
    // ground without a second set of colours.
    const auto shaded = [&](double alpha) {
        QColor c = text;
        c.setAlphaF(float(alpha));
        return c;
    };
    settings_ui::setTextColour(title_, text);
    settings_ui::setTextColour(counter_, shaded(0.62));
    settings_ui::setTextColour(bannerText_, shaded(0.62));
    settings_ui::setTextColour(bannerHelp_, shaded(0.38));
    settings_ui::setTextColour(bannerSettings_, Symbols::tint(this));
    bannerClose_->setSymbol(QStringLiteral("xmark"), shaded(0.38));
    static_cast<EditorFrame*>(editorFrame_)->setColours(palette().color(QPalette::Base), shaded(0.18));
    // The frame draws the fill, so the editor's own base becomes transparent; an opaque one would
    // cover the rounded box. The rest of the editor's palette is kept.
    QPalette editorPalette = editor_->palette();
    editorPalette.setColor(QPalette::Base, Qt::transparent);
    editorPalette.setColor(QPalette::Text, palette().color(QPalette::Text));
    editor_->setPalette(editorPalette);
    settings_ui::setAccentProminentStyle(insertButton_, Symbols::tint(this), Qt::white);
    settings_ui::setTextColour(insertTitle_, Qt::white);
    settings_ui::setTextColour(insertKey_, kit::withOpacity(Qt::white, 0.62));
    // Symbols are pictures already drawn in a colour and some texts have colours of their own, so
    // both refreshes must run to render them in the new palette.
    refreshBanner();
    refresh();
}

// ---- Coming on screen ------------------------------------------------------------------

void PreviewWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // In a window of its own (not the controller's panel, which calls
    // appear()), the first show is its coming on screen.
    if (!appeared_ && !qobject_cast<FloatingPanelWindow*>(window())) appear();
}

// Takes effect once in the card's life. The flag is set before the work, so a second call, from
// the panel or from a later show event, returns at once. The text is read again because it may
// have changed since construction.
void PreviewWindow::appear() {
    if (appeared_) return;
    appeared_ = true;
    if (viewModel_) setEditedText(viewModel_->transcription().value_or(QString()));
    focusEditor();
    auto* host = qobject_cast<FloatingPanelWindow*>(window());
    // The fade needs a panel with a compositor behind it. In other windows the card is fully
    // opaque from the start.
    if (!host || !host->isCompositing()) {
        setOpacity(1.0);
        return;
    }
    fade_ = new QVariantAnimation(this);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->setDuration(200);
    fade_->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { setOpacity(value.toDouble()); });
    // Ends the fade at exactly 1.0, which makes setOpacity() remove the effect even if the last
    // animated value fell short of it.
    connect(fade_, &QVariantAnimation::finished, this, [this] { setOpacity(1.0); });
    // Set before the animation starts, so that the card is not painted at full strength for a
    // moment first.
    setOpacity(0.0);
    fade_->start();
}

// At full opacity the effect is removed, not set to 1, because an effect draws the whole card
// through an intermediate picture at each repaint. Passing null also deletes the installed effect.
void PreviewWindow::setOpacity(double opacity) {
    opacity_ = opacity;
    if (opacity >= 1.0) {
        setGraphicsEffect(nullptr);
        return;
    }
    // One effect is kept and adjusted for all steps of the fade; replacing it at each step would
    // delete and create an object every frame.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

void PreviewWindow::focusEditor() {
    // A disabled widget cannot take the focus, and the editor is disabled while a proofread or a
    // paste runs.
    if (editor_->isEnabled()) editor_->setFocus(Qt::OtherFocusReason);
    // A window that is not visible yet is left alone, since activation has an effect only on a
    // visible one.
    if (QWidget* host = window(); host && host->isVisible()) host->activateWindow();
}

// ---- Keys and the pointer ---------------------------------------------------------------

bool PreviewWindow::eventFilter(QObject* watched, QEvent* event) {
    // Returning true keeps the key from the editor. Other keys, and Return with modifiers such as
    // Ctrl, go on to it unchanged.
    if (watched == editor_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (isPlainReturn(key)) {
            // Return is Insert; the text's line breaks come with Shift+Return.
            if (insertButton_->isEnabled()) insert();
            // Swallowed even when Insert is disabled, so Return adds no line break to an empty or
            // locked text.
            return true;
        }
        if (isReturn(key) && key->modifiers() == Qt::ShiftModifier) {
            // The cursor replaces any selection and turns the newline into a new text block. The
            // editor's own Shift+Return would put a line separator inside the current block
            // instead.
            editor_->textCursor().insertText(QStringLiteral("\n"));
            editor_->ensureCursorVisible();
            return true;
        }
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            cancel();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PreviewWindow::keyPressEvent(QKeyEvent* event) {
    // What the focused control left: Return for Insert, Escape for Cancel.
    if (isPlainReturn(event)) {
        // A disabled Insert leaves the key without effect, but it still counts as handled and does
        // not travel on to the parent.
        if (insertButton_->isEnabled()) insert();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        // The receivers of the cancel may delete the card, so nothing of it is touched after this
        // call.
        cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PreviewWindow::mousePressEvent(QMouseEvent* event) {
    // The card's background moves its window.
    if (event->button() == Qt::LeftButton && !isWindow()) {
        // The window has no handle before it is created natively, and startSystemMove() returns
        // false where the platform cannot move a window this way. In both cases the press goes to
        // the base class.
        if (QWindow* handle = window()->windowHandle(); handle && handle->startSystemMove()) {
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

// ---- The text and the actions -------------------------------------------------------------

QString PreviewWindow::editedText() const { return editor_->toPlainText(); }

// setPlainText() moves the cursor to the start, clears the editor's undo history and emits
// textChanged. An equal text is therefore skipped, so a repeated signal from the controller does
// not disturb someone who is typing.
void PreviewWindow::setEditedText(const QString& text) {
    if (editor_->toPlainText() != text) editor_->setPlainText(text);
}

void PreviewWindow::closeHost() {
    // The controller's panel goes by the controller's hand (with its fade);
    // another window hosting the view closes here.
    QWidget* host = window();
    // A card without a parent is its own window() and stays open here; whoever shows it learns of
    // the end through the card's signals.
    if (!host || host == this || qobject_cast<FloatingPanelWindow*>(host)) return;
    host->close();
}

AppViewModel* PreviewWindow::viewModel() const { return viewModel_; }

QString PreviewWindow::proofreadTitle() const {
    QString title = L10n::string(QStringLiteral("preview.proofread"));
    if (viewModel_ && viewModel_->hasBeenProofread()) title += QStringLiteral(" ✓");
    return title;
}

// Builds the same words that refresh() hands to the Undo button in two parts, so the two have to
// change together. One step gives the plain title; from two on the count follows it, as in "Undo
// (3)".
QString PreviewWindow::undoTitle() const {
    QString title = L10n::string(QStringLiteral("Undo"));
    const int steps = viewModel_ ? int(viewModel_->transformationStack().size()) : 0;
    if (steps >= 2) title += QLatin1Char(' ') + L10n::string(QStringLiteral("(%lld)"), {steps});
    return title;
}

// Characters are counted as graphemes, words by the changes from blank to non-blank. In "a  b" the
// first letter makes one word, the two spaces only end it, and the second letter makes two. The
// halves of a surrogate pair are not blank, so an emoji is part of a word and does not split it.
PreviewWindow::Counts PreviewWindow::count(const QString& text) {
    Counts counts;
    counts.characters = Graphemes::count(text);
    // A word begins after white space or a line break of any script (a
    // no-break space, a line separator); runs of them make no empty words.
    bool inWord = false;
    for (const QChar c : text) {
        const bool blank = c.isSpace();
        if (!blank && !inWord) ++counts.words;
        inWord = !blank;
    }
    return counts;
}

QString PreviewWindow::counterText() const {
    const Counts counts = count(editedText());
    // The arguments fill the two places of the text in this order: words first, then characters.
    return L10n::string(QStringLiteral("preview.counter %lld %lld"), {counts.words, counts.characters});
}

QCoro::Task<> PreviewWindow::proofread() {
    // The card can be closed and deleted during the wait, so after co_await no member may be
    // touched before this pointer has been tested.
    QPointer<PreviewWindow> self(this);
    QPointer<AppViewModel> model = viewModel_;
    if (!model) co_return;
    // Set before the refresh, which locks the editor and the buttons. Nothing can then be typed
    // that the result would overwrite.
    isProcessing_ = true;
    refresh();
    // Kept to tell a result from a refusal. If the stored text was "helo" and is now "hello", the
    // new text goes into the field; if it is still "helo", a hand-edited "helo there" stays. The
    // signal may have brought the new text already, and then setEditedText() does nothing.
    const std::optional<QString> before = model->transcription();
    QCoro::Task<> running = model->preview().proofreadFromPreview(editedText());
    co_await running;
    if (!self) co_return;
    // A proofread that changed the controller's text brings it here; one
    // that failed or was refused leaves the field, edits and all, as it is.
    if (viewModel_ && viewModel_->transcription() && viewModel_->transcription() != before)
        setEditedText(*viewModel_->transcription());
    // The lock is lifted after the text is in place, and refresh() then enables the buttons for
    // the new content.
    isProcessing_ = false;
    refresh();
}

QCoro::Task<> PreviewWindow::insert() {
    // Stops a second insert while a paste is under way, for instance from a repeated Return, so
    // the text is not pasted twice.
    if (isInjecting_) co_return;
    QPointer<PreviewWindow> self(this);
    // Read once, so that the receivers of the signal and the paste get the same text even if a
    // receiver changes the editor.
    const QString text = editedText();
    emit insertRequested(text);
    // The signal runs its direct receivers at once, and one of them may delete the card.
    if (!self) co_return;
    // Without a view model the signal above has delivered the text, and closing the host is all
    // that is left to do.
    if (!viewModel_) {
        closeHost();
        co_return;
    }
    isInjecting_ = true;
    refresh();
    // The result is awaited but not read. A failed paste shows itself through the view model's
    // error, which refreshBanner() turns into the banner.
    QCoro::Task<bool> pasting = viewModel_->injectText(text, true);
    co_await pasting;
    // The controller closed this preview when it pasted; one still here (the
    // paste returned without closing it) can be used again.
    if (!self) co_return;
    isInjecting_ = false;
    refresh();
}

// The receivers and cancelPreview() may delete the card, so closeHost() runs only if it is still
// there.
void PreviewWindow::cancel() {
    QPointer<PreviewWindow> self(this);
    emit cancelRequested();
    if (viewModel_) viewModel_->preview().cancelPreview();
    if (self) closeHost();
}

// The field takes the controller's text after the step back, and edits typed since the last
// transformation are replaced by it.
void PreviewWindow::undo() {
    if (!viewModel_) return;
    viewModel_->preview().undoLastTransformation();
    setEditedText(viewModel_->transcription().value_or(QString()));
}

void PreviewWindow::chooseLanguage(const QString& code) {
    UserDefaults::standard().setString(SettingsKeys::targetLanguage, code);
    // The menu is read back from the view model and not set to the code directly, so it shows the
    // language that Translate will pass on.
    refreshLanguageMenu();
}

// ---- The state of the controls ---------------------------------------------------------

void PreviewWindow::refresh() {
    if (!insertButton_) return;
    const bool busy = isProcessing_ || isInjecting_;
    const QString text = editedText();
    const bool proofread = viewModel_ && viewModel_->hasBeenProofread();
    const bool translated = viewModel_ && viewModel_->hasBeenTranslated();
    editor_->setReadOnly(busy);
    editor_->setEnabled(!busy);
    // The installed effect itself marks whether the frame is dimmed. It is created when the card
    // becomes busy and removed when that ends, so repeated refreshes in between do not replace it.
    auto* editorOpacity = qobject_cast<QGraphicsOpacityEffect*>(editorFrame_->graphicsEffect());
    if (busy && !editorOpacity) {
        editorOpacity = new QGraphicsOpacityEffect(editorFrame_);
        editorOpacity->setOpacity(0.5);
        editorFrame_->setGraphicsEffect(editorOpacity);
    } else if (!busy && editorOpacity) {
        editorFrame_->setGraphicsEffect(nullptr);
    }
    // Shown for a proofread only; during a paste the editor is dimmed without it.
    busy_->setVisible(isProcessing_);
    // The editor shares the indicator's cell and could lie on top of it, so the order is set each
    // time.
    if (isProcessing_) busy_->raise();

    // The system model proofreads; without it there is no Proofread, but a
    // model that is only not downloaded yet keeps the button, which says so
    // and offers the download.
    const AppleIntelligenceAvailability model = TextProcessingService::availability();
    proofreadButton_->setVisible(model.isAvailable() ||
                                 model.kind == AppleIntelligenceAvailability::Kind::modelNotReady);
    proofreadButton_->setEnabled(!busy && !text.isEmpty());
    proofreadButton_->setText(proofreadTitle());
    // Text and icon are coloured separately, because the icon is drawn in a fixed colour and does
    // not follow the button's palette.
    setButtonTextColour(proofreadButton_, proofread ? std::optional<QColor>(darkTone(kit::Tone::success)) : Symbols::tint(this));
    proofreadButton_->setIcon(Symbols::icon(proofread ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("checkmark.circle"),
                                            proofread ? darkTone(kit::Tone::success) : Symbols::tint(this)));

    translateButton_->setEnabled(!busy && !text.isEmpty());
    translateButton_->setText(L10n::string(QStringLiteral("preview.translate")) +
                              (translated ? QStringLiteral(" ✓") : QString()));
    setButtonTextColour(translateButton_, translated ? std::optional<QColor>(darkTone(kit::Tone::accent)) : Symbols::tint(this));
    translateButton_->setIcon(Symbols::icon(QStringLiteral("translate"), translated ? darkTone(kit::Tone::accent) : Symbols::tint(this)));
    setButtonTextColour(languageButton_, settings_ui::shade(this, Shade::secondary));

    const int steps = viewModel_ ? int(viewModel_->transformationStack().size()) : 0;
    // With nothing to take back the button disappears. While the card is busy it stays in place
    // but disabled, so the row does not shift.
    undoButton_->setVisible(steps > 0);
    undoButton_->setEnabled(!busy);
    // The cast relies on buildActions(), which puts an UndoButton into this member. The count is
    // left empty for a single step.
    static_cast<UndoButton*>(undoButton_)
        ->setParts(L10n::string(QStringLiteral("Undo")),
                   steps >= 2 ? L10n::string(QStringLiteral("(%lld)"), {steps}) : QString());

    counter_->setText(counterText());
    // Insert asks for more than white space: a text of two spaces leaves it disabled, although
    // Proofread and Translate, which test for an empty text, are enabled.
    insertButton_->setEnabled(!busy && !text.trimmed().isEmpty());
}

void PreviewWindow::refreshBanner() {
    if (!banner_) return;
    // Other kinds of error do not show the banner. The error is optional and is tested before its
    // kind is read.
    const bool failed = viewModel_ && viewModel_->error() && viewModel_->error()->kind() == TalvoError::injectionFailed;
    // This flag selects the symbol, the message and the settings button. Without it the general
    // message is used and the settings button is hidden.
    const bool accessibility = viewModel_ && viewModel_->lastInjectionFailedAccessibility();
    banner_->setVisible(failed);
    const QString symbol = accessibility ? QStringLiteral("lock.shield.fill") : QStringLiteral("info.circle.fill");
    // The symbol is as tall as one line of the message, so it follows the font's size.
    const int side = QFontMetrics(bannerText_->font()).height();
    bannerSymbol_->setPixmap(Symbols::pixmap(symbol, QSize(side, side), darkTone(kit::Tone::warning), devicePixelRatioF()));
    // The label holds just a picture, so the symbol's name is kept as a property from which it can
    // be read back.
    bannerSymbol_->setProperty("symbol", symbol);
    bannerText_->setText(L10n::string(accessibility ? QStringLiteral("preview.injection_failed.accessibility")
                                                    : QStringLiteral("preview.injection_failed.message")));
    bannerSettings_->setVisible(accessibility);
    // Below it, why: what this session needs to paste, or the reason the
    // paste gave (the application did not read the text, the desktop gives
    // no clipboard).
    const std::optional<QString> reason =
        failed && !accessibility ? viewModel_->error()->recoverySuggestion() : std::optional<QString>();
    if (accessibility)
        bannerHelp_->setText(L10n::string(DesktopSession::current().isWayland()
                                              ? QStringLiteral("preview.injection_failed.accessibility.help.wayland")
                                              : QStringLiteral("preview.injection_failed.accessibility.help")));
    else
        bannerHelp_->setText(reason.value_or(QString()));
    // An absent or empty reason hides the label, so the banner does not keep a blank line below
    // the message.
    bannerHelp_->setVisible(accessibility || (reason && !reason->isEmpty()));
}

void PreviewWindow::refreshLanguageMenu() {
    const QString code = viewModel_ ? viewModel_->targetLanguage() : QString();
    languageButton_->setText(TranslationSettingsManager::displayName(code));
    // The code decides for each item, so an unknown code leaves none checked. setChecked() does
    // not emit triggered, which keeps this from calling chooseLanguage() in a circle.
    for (QAction* item : languageButton_->menu()->actions()) item->setChecked(item->data().toString() == code);
}

void PreviewWindow::refreshTranslationRow() {
    using Phase = TranslationModifier::Phase;
    // Without a translation object the phase is idle. The other cases below can therefore use
    // translation_ without testing it again.
    const Phase phase = translation_ ? translation_->phase() : Phase::idle;
    translationRow_->setVisible(phase != Phase::idle);
    downloadButton_->setVisible(phase == Phase::needsDownload);
    declineButton_->setVisible(phase == Phase::needsDownload);
    cancelDownloadButton_->setVisible(phase == Phase::downloading);
    dismissButton_->setVisible(phase == Phase::failed);
    // One bar serves two phases: as a moving indicator while translating and as a percentage while
    // downloading. Each case sets the range again, since the other may have left its own.
    translationProgress_->setVisible(phase == Phase::translating || phase == Phase::downloading);
    switch (phase) {
    case Phase::idle:
        translationText_->clear();
        break;
    case Phase::translating:
        // An equal minimum and maximum of 0 make the bar show activity without a measure.
        translationProgress_->setRange(0, 0);
        translationText_->setText(L10n::string(QStringLiteral("preview.translation.translating")));
        break;
    case Phase::needsDownload: {
        QStringList parts;
        // After a cancelled download the prompt appears again, with a note of the cancellation in
        // front of the question.
        if (translation_->wasCancelled()) parts << L10n::string(QStringLiteral("preview.translation.download_cancelled"));
        parts << L10n::string(QStringLiteral("preview.translation.download_prompt %@ %@"),
                              {TranslationSettingsManager::displayName(translation_->sourceLanguage()),
                               TranslationSettingsManager::displayName(translation_->targetLanguage())});
        // The size is left out when the label is empty, so the prompt does not end in a sentence
        // without a figure.
        const QString size = TranslationModifier::downloadSizeLabel(translation_->modelsToDownload());
        if (!size.isEmpty()) parts << L10n::string(QStringLiteral("preview.translation.download_size %@"), {size});
        translationText_->setText(parts.join(QLatin1Char(' ')));
        break;
    }
    case Phase::downloading: {
        const int percent = settings_ui::wholePercent(translation_->downloadProgress());
        // Ends the indeterminate state that the translating phase may have left; the value has a
        // meaning only within this range.
        translationProgress_->setRange(0, 100);
        translationProgress_->setValue(percent);
        translationText_->setText(L10n::string(QStringLiteral("preview.translation.downloading %lld"), {percent}));
        break;
    }
    case Phase::failed:
        // A failure without a message leaves the text empty, while the Dismiss button still lets
        // the row be closed.
        translationText_->setText(translation_->failure().value_or(QString()));
        break;
    }
}
