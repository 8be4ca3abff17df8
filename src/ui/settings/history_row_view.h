#pragma once

#include "history/history_context.h"
#include "ui/kit/disclosure_button.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QLabel>
#include <QTextLayout>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class AppViewModel;
class HistoryAudioPill;
class HistoryAudioPlayer;
class HistoryAudioStore;
class QMenu;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;

// The text of a history row (and of its raw transcript), word-wrapped, the
// occurrences of a search term marked, selectable with the mouse (Ctrl+C
// copies the selection). Its text layout is made once per text and kept:
// the list asks a row's height for a width many times as rows come and go,
// and that only breaks the shaped text into lines again, once per width.
// The layout is made again when the text, the marks, the font or the style
// change.
class HistoryRowText : public QWidget {
    Q_OBJECT
public:
    explicit HistoryRowText(QWidget* parent = nullptr);
    // The text with the (position, length) ranges to mark in `tint`.
    void setContent(const QString& text, const QList<QPair<qsizetype, qsizetype>>& marks, const QColor& tint);
    const QString& text() const { return text_; }
    const QList<QPair<qsizetype, qsizetype>>& marks() const { return marks_; }
    QString selectedText() const;
    // Selects [start, end) of the text.
    void select(qsizetype start, qsizetype end);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The height the text needs at its width (shaped once: only the lines
    // are broken again for another width).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // How many times the text was shaped (tests: once per text).
    int shapings() const { return shapings_; }
    // Whether the text has been shaped since it last changed (tests).
    bool isLaidOut() const { return shaped_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void invalidate();
    // Lays the lines out at `width` (shaping first when the text changed);
    // the height.
    int layOut(int width) const;
    qsizetype positionAt(const QPoint& point) const;

    QString text_;
    QList<QPair<qsizetype, qsizetype>> marks_;
    QColor tint_;
    mutable QTextLayout layout_;
    mutable bool shaped_ = false;
    mutable int laidOutWidth_ = -1;
    mutable QList<QPair<int, int>> heights_;  // (width, height), the latest first
    mutable int shapings_ = 0;
    qsizetype anchor_ = 0;
    qsizetype cursor_ = 0;
};

// One entry of the history page: the dictated text with the search term
// highlighted, when it was made and how long it lasted, the raw transcript on
// demand when processing changed the text, and the kept recording as a play
// pill with its waveform. From the row the text or the raw transcript goes to
// the clipboard, the controller pastes the text again into the last other
// application, and the entry can be deleted (through the list's action).
//
// When the record has kept audio but no waveform of 120 values, the row
// computes one on the worker pool when it first appears and stores it in the
// record (and saves the record's context); a computation that has begun
// completes and is stored even when the row goes away.
//
// Main thread only.
class HistoryRowView : public QWidget {
    Q_OBJECT
public:
    HistoryRowView(TranscriptionRecordPtr record, QString searchTerm, std::function<void()> onDelete,
                   AppViewModel* viewModel, HistoryAudioStore& audioStore, HistoryAudioPlayer& audioPlayer,
                   QWidget* parent = nullptr);
    ~HistoryRowView() override;

    const TranscriptionRecordPtr& record() const { return record_; }
    const QString& searchTerm() const { return searchTerm_; }
    void setSearchTerm(const QString& term);

    bool isHovered() const { return isHovered_; }
    void setHovered(bool hovered);
    bool isOriginalExpanded() const { return isOriginalExpanded_; }
    void toggleOriginal();

    // Derived values, read afresh each time.
    std::vector<float> waveformBuckets() const;
    bool hasPlayableAudio() const;
    bool needsWaveformRefresh() const;
    // The record names a kept recording that is no longer in the folder.
    bool isAudioMissing() const;
    const std::optional<std::vector<float>>& lazyWaveform() const { return lazyWaveform_; }

    void copyToPasteboard(const QString& text) const;
    void injectRecord() const;
    // The row's context menu, built afresh (its actions in order, a separator
    // as the fourth entry).
    QMenu* buildContextMenu();

    // What the row shows (tests look inside).
    HistoryRowText* textLabel() const { return text_; }
    QLabel* timeLabel() const { return time_; }
    QLabel* durationLabel() const { return duration_; }
    QLabel* missingAudioLabel() const { return missing_; }
    kit::DisclosureButton* originalToggle() const { return originalToggle_; }
    QToolButton* injectButton() const { return inject_; }
    QToolButton* copyButton() const { return copy_; }
    QWidget* originalSection() const { return originalSection_; }
    QToolButton* copyOriginalButton() const { return copyOriginal_; }
    HistoryAudioPill* audioPill() const { return pill_; }

    // The text of the row's relative time for a date, as of `now`.
    static QString relativeTimeText(const QDateTime& date, const QDateTime& now = QDateTime::currentDateTime());
    static QString durationText(double seconds);
    // The occurrences of the search term (trimmed; case ignored; both in the
    // NFC form, as the page's search compares them) in the text, as
    // (position, length) of the text as it is, not overlapping, in order.
    // None for an empty trimmed term or text.
    static QList<QPair<qsizetype, qsizetype>> highlightRanges(const QString& text, const QString& searchTerm);
    // The text as rich text for a label, the occurrences of the term on a
    // background of the tint colour at opacity 0.3, in bold.
    static QString highlightedText(const QString& text, const QString& searchTerm, const QColor& tint);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void build();
    void refresh();
    void refreshPill();
    void showOriginalSection(bool animated);
    void hideOriginalSection(bool animated);
    void startWaveformRefresh();

    TranscriptionRecordPtr record_;
    QString searchTerm_;
    std::function<void()> onDelete_;
    QPointer<AppViewModel> viewModel_;
    HistoryAudioStore& audioStore_;
    HistoryAudioPlayer& audioPlayer_;

    bool isHovered_ = false;
    bool isOriginalExpanded_ = false;
    std::optional<std::vector<float>> lazyWaveform_;
    bool waveformRefreshStarted_ = false;

    QVBoxLayout* layout_ = nullptr;
    HistoryRowText* text_ = nullptr;
    QWidget* clockIcon_ = nullptr;
    QLabel* time_ = nullptr;
    QWidget* durationBox_ = nullptr;
    QLabel* duration_ = nullptr;
    QLabel* missing_ = nullptr;
    kit::DisclosureButton* originalToggle_ = nullptr;
    QToolButton* inject_ = nullptr;
    QToolButton* copy_ = nullptr;
    QWidget* originalSection_ = nullptr;
    HistoryRowText* originalText_ = nullptr;
    QToolButton* copyOriginal_ = nullptr;
    HistoryAudioPill* pill_ = nullptr;
    // What the pill was made from, to know when it must be made again.
    std::optional<QString> pillURL_;
    std::vector<float> pillBuckets_;
};
