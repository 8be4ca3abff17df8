#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>

class AppViewModel;
class QPushButton;
class SavePanel;
class SettingMenu;
class SettingSwitch;

// A label that shows its text on one line, shortened in the middle when it
// does not fit.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString fullText_;
};

// The options of the history page: whether dictations are kept, for how
// long and with their audio, and the JSON Lines transcript file (on or off,
// where it goes, and whether dictations go only there). Every control writes
// its setting at once; the controller reads them as it works.
//
// The transcript file is kept as a path ("outputFilePath"): choosing a file
// stores its path, removes any bookmark stored earlier under
// "outputFileBookmark" (there are no bookmarks here, and a stale one must
// not name another file) and makes it the controller's output file at once.
//
// Main thread.
class HistoryOptionsView : public QWidget {
    Q_OBJECT
public:
    explicit HistoryOptionsView(AppViewModel* viewModel, std::shared_ptr<SavePanel> savePanel = nullptr,
                                QWidget* parent = nullptr);

    // 420 x 440, or as large as the sections need to show their texts whole.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Lets the user pick the transcript file and records it; cancelling
    // changes nothing.
    void chooseOutputFile();

    // The retention entries in order: days and label key (0 keeps for ever).
    static const QList<QPair<int, QString>>& retentionChoices();

    SettingSwitch* historySwitch() const { return history_; }
    SettingMenu* retentionMenu() const { return retention_; }
    SettingSwitch* keepAudioSwitch() const { return keepAudio_; }
    SettingSwitch* outputSwitch() const { return output_; }
    SettingSwitch* fileOnlySwitch() const { return fileOnly_; }
    MiddleElidedLabel* fileLabel() const { return fileName_; }
    QPushButton* chooseButton() const { return choose_; }
    // The sections shown only while the history, or the file output, is on.
    QWidget* historySections() const { return historySections_; }
    QWidget* outputDetails() const { return outputDetails_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    static constexpr QSize kPreferredSize{420, 440};

    void refresh();
    void fitToContent();

    QPointer<AppViewModel> viewModel_;
    std::shared_ptr<SavePanel> savePanel_;
    SettingSwitch* history_ = nullptr;
    QWidget* historySections_ = nullptr;
    SettingMenu* retention_ = nullptr;
    SettingSwitch* keepAudio_ = nullptr;
    SettingSwitch* output_ = nullptr;
    QWidget* outputDetails_ = nullptr;
    MiddleElidedLabel* fileName_ = nullptr;
    QPushButton* choose_ = nullptr;
    SettingSwitch* fileOnly_ = nullptr;
};
