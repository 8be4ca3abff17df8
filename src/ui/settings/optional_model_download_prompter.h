#pragma once

#include "models/optional_model_download.h"

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class AppViewModel;
class QLabel;
class QProgressBar;
class QPushButton;

namespace optional_download_ui {

// The question before an optional model is downloaded: what needs it
// (`purpose`), which model and the size of its download, where it comes
// from. "Download" (Return) accepts, "Not now" (Escape) declines. A
// window-modal box on `parent` (none: a window of its own), not yet shown;
// accepting starts the download.
QMessageBox* makeQuestion(QWidget* parent, OptionalModelDownload& download, const QString& purpose);

}  // namespace optional_download_ui

// Asks before an optional model is downloaded where no page asks: a feature
// found the model missing (the vocabulary-boosting warm-up, the rewrite's
// meaning check) and called askForDownload(). The question comes once the
// controller's dictation has ended (a window that took the keyboard before
// the paste would take the dictation's text), one at a time; accepting
// starts the download, which the tray's download row shows and cancels.
// Main thread.
class OptionalModelDownloadPrompter : public QObject {
    Q_OBJECT
public:
    // `dictations`: the controller whose dictation must have ended first
    // (none: at once).
    explicit OptionalModelDownloadPrompter(AppViewModel* dictations = nullptr, QObject* parent = nullptr);
    ~OptionalModelDownloadPrompter() override;

    // Asks for `download` whenever it is wanted, saying `purpose`.
    void watch(OptionalModelDownload& download, QString purpose);

    // The program's downloads: the vocabulary model and the meaning check's.
    void watchProgramsDownloads();

    QMessageBox* question() const { return question_; }

private:
    struct Watched {
        QPointer<OptionalModelDownload> download;
        QString purpose;
        bool pending = false;
    };
    void presentNext();
    bool dictationUnderWay() const;

    QPointer<AppViewModel> dictations_;
    QList<Watched> watched_;
    QPointer<QMessageBox> question_;
};

// A row of a settings page for an optional model that its feature needs
// (the page shows it while isNeeded()): a line that says it is
// missing with "Download" (which asks first, with the size), its progress
// with "Cancel" while it downloads, a neutral note after a cancel with the
// download offered again, and the failure's plain words with "Try again".
class OptionalModelDownloadRow : public QWidget {
    Q_OBJECT
public:
    OptionalModelDownloadRow(OptionalModelDownload& download, QString purpose, QString missingText,
                             QWidget* parent = nullptr);

    // Asks whether to download (nothing while it downloads or once on disk).
    void askToDownload();
    // Whether the row has something to say (the model missing or its download).
    bool isNeeded() const;
    void refresh();

    QLabel* textLabel() const { return text_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* downloadButton() const { return download_; }
    QPushButton* cancelButton() const { return cancel_; }
    QMessageBox* question() const { return question_; }

private:
    QPointer<OptionalModelDownload> model_;
    QString purpose_;
    QString missingText_;
    QLabel* text_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* download_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPointer<QMessageBox> question_;
};
