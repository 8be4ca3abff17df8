#pragma once

#include "ui/kit/busy_indicator.h"
#include "llm/local_model_load_state.h"
#include "llm/mlx_model_choice.h"

#include <QMap>
#include <QMessageBox>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>


class EngineSettingsManager;
class QHBoxLayout;
class QLabel;
class QLayout;
class QProgressBar;
class QPushButton;
class QToolButton;

// The local Gemma engine as the rewrite-engine picker follows it: its
// published load state and current model (signalled on the main thread),
// the download test of a model, loading (which downloads first when the
// model is missing) and deletion, and the benefits and limitations of each
// model that the information popover lists.
class RewriteModelEngine : public QObject {
    Q_OBJECT
public:
    using LoadState = LocalModelLoadState;

    using QObject::QObject;

    virtual LoadState loadState() const = 0;
    virtual std::optional<MLXModelChoice> currentModel() const = 0;
    // Whether the model's files are on disk, complete.
    virtual bool isDownloaded(MLXModelChoice model) const = 0;
    // Makes the model resident, downloading it first when needed (none: the
    // model chosen in the settings); throws the load's error.
    virtual QCoro::Task<void> load(std::optional<MLXModelChoice> model) = 0;
    // Removes the model's folder (a failure is ignored) and unloads it when current.
    virtual void deleteModel(MLXModelChoice model) = 0;
    // Stops the model's download under way (the state goes idle) and removes
    // its partial files once the stopped load has ended.
    virtual void cancelDownload(MLXModelChoice model) = 0;
    virtual QStringList highlights(MLXModelChoice model) const = 0;
    virtual QStringList caveats(MLXModelChoice model) const = 0;

signals:
    void loadStateChanged();
    void currentModelChanged();
};

// The rows of the picker, in order.
enum class RewriteRow { gemma, gemmaLarge };

QString rawValue(RewriteRow row);  // "gemma", "gemmaLarge"
const QList<RewriteRow>& allRewriteRows();
MLXModelChoice modelOf(RewriteRow row);
QString nameOf(RewriteRow row);         // "Gemma", "Gemma (larger)"
QString sizeOf(RewriteRow row);         // "~3.4 GB", "~5.0 GB"
QString descriptionOf(RewriteRow row);  // localised, the English sentence as key
QString logNameOf(RewriteRow row);      // "Gemma 4 E2B", "Gemma 4 E4B"
RewriteRow rowOf(MLXModelChoice model);

// The control of the engine settings page with which the user picks the
// Gemma model that rewrites and proofreads, and downloads or deletes the two
// models: a row per model with its state symbol, name, badges, description
// (or the download's progress, with a button that cancels it), size, a
// delete button and an information popover. A download of the local model
// started elsewhere shows on its row too. Choosing a row makes the local Gemma engine the rewrite engine
// with that row's model; a model that is not on disk is downloaded after a
// confirmation. Main thread only; the loads it starts run as tasks that
// outlive neither the engine nor their effect on a picker that is gone.
class RewriteEnginePickerView : public QWidget {
    Q_OBJECT
public:
    RewriteEnginePickerView(RewriteModelEngine& engine, EngineSettingsManager& settings, QWidget* parent = nullptr);
    // Over the program's local Gemma engine (MLXRewriteModelEngine::shared())
    // and EngineSettingsManager::shared(), as the settings page shows it.
    explicit RewriteEnginePickerView(QWidget* parent = nullptr);
    ~RewriteEnginePickerView() override;

    bool isSelected(RewriteRow row) const;
    // The snapshot's answer, else the engine's, asked now.
    bool isDownloaded(RewriteRow row) const;
    bool isDownloading(RewriteRow row) const;

    // A tap on a row's select button.
    void select(RewriteRow row);
    // The download confirmation's "download.button".
    void startDownload(MLXModelChoice model);
    // A downloading row's cancel button: the download stops, its files go.
    void cancelDownload(RewriteRow row);
    // Follows the engine's load state.
    void handleLoadState(const RewriteModelEngine::LoadState& state);
    void refreshDownloadedSnapshot();
    // The delete confirmation's "common.delete".
    void deleteModel(MLXModelChoice model);

    // The view state.
    std::optional<MLXModelChoice> modelToDownload() const { return modelToDownload_; }
    bool showingDownloadAlert() const { return showingDownloadAlert_; }
    std::optional<MLXModelChoice> modelToDelete() const { return modelToDelete_; }
    bool showingDeleteAlert() const { return showingDeleteAlert_; }
    std::optional<RewriteRow> showingInfoPopover() const { return showingInfoPopover_; }
    const QMap<MLXModelChoice, bool>& downloadedSnapshot() const { return downloadedSnapshot_; }
    double downloadProgress() const { return downloadProgress_; }
    std::optional<MLXModelChoice> downloadingModel() const { return downloadingModel_; }

    // A row's trash button and information button.
    void askToDelete(RewriteRow row);
    void showInfo(RewriteRow row);
    // The confirmations' buttons: true the confirming one, false "menu.cancel".
    void answerDownloadAlert(bool confirmed);
    void answerDeleteAlert(bool confirmed);

    // "Download Gemma?", "Download model?" without a model; the same for "Delete".
    static QString downloadAlertTitle(std::optional<MLXModelChoice> model);
    static std::optional<QString> downloadAlertMessage(std::optional<MLXModelChoice> model);
    static QString deleteAlertTitle(std::optional<MLXModelChoice> model);
    static std::optional<QString> deleteAlertMessage(std::optional<MLXModelChoice> model);
    // The whole percent of a progress: 0.426 gives "42%".
    static QString percentText(double progress);

    // The widgets of a row, for tests and accessibility.
    struct RowWidgets {
        QPushButton* select = nullptr;
        QLabel* symbol = nullptr;
        QLabel* name = nullptr;
        QLabel* recommendedBadge = nullptr;
        QLabel* downloadedBadge = nullptr;
        QLabel* description = nullptr;
        QWidget* progressRow = nullptr;
        QProgressBar* progressBar = nullptr;
        QLabel* percent = nullptr;
        QLabel* size = nullptr;
        kit::BusyIndicator* spinner = nullptr;
        QPushButton* cancel = nullptr;  // while the row downloads
        QPushButton* cloud = nullptr;  // the download button of a model not on disk
        QPushButton* trash = nullptr;
        QToolButton* info = nullptr;
    };
    const RowWidgets& rowWidgets(RewriteRow row) const { return rows_.at(int(row)); }
    QWidget* infoPopover() const { return popover_; }
    QMessageBox* downloadAlert() const { return downloadAlert_; }
    QMessageBox* deleteAlert() const { return deleteAlert_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<> loadIgnoringFailure(QPointer<RewriteModelEngine> engine, MLXModelChoice model);
    static QCoro::Task<> runDownload(QPointer<RewriteModelEngine> engine, QPointer<RewriteEnginePickerView> picker,
                                     MLXModelChoice model);
    void buildRow(RewriteRow row);
    QWidget* buildSelectButton(RewriteRow row, RowWidgets& w, QWidget* line);
    QLayout* buildRowTitle(RewriteRow row, RowWidgets& w);
    void addRowActions(RewriteRow row, RowWidgets& w, QWidget* line, QHBoxLayout* lineLayout);
    void updateRows();
    void presentDownloadAlert();
    void presentDeleteAlert();
    void closeInfo();

    QPointer<RewriteModelEngine> engine_;
    EngineSettingsManager& settings_;
    std::optional<RewriteRow> showingInfoPopover_;
    std::optional<MLXModelChoice> modelToDownload_;
    bool showingDownloadAlert_ = false;
    std::optional<MLXModelChoice> modelToDelete_;
    bool showingDeleteAlert_ = false;
    QMap<MLXModelChoice, bool> downloadedSnapshot_;
    double downloadProgress_ = 0;
    std::optional<MLXModelChoice> downloadingModel_;

    QList<RowWidgets> rows_;
    QPointer<QWidget> popover_;
    QPointer<QMessageBox> downloadAlert_;
    QPointer<QMessageBox> deleteAlert_;
};
