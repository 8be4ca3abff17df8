#pragma once

#include "ui/kit/busy_indicator.h"
#include "base/engine_types.h"
#include "controller/engine_model_service.h"
#include "engines/model_download_manager.h"

#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>


class EngineDownloadState;
class EngineModelService;
class EngineSettingsManager;
class QLabel;
class QProgressBar;
class QPushButton;
class WhisperModelManager;

namespace settings_ui {
class Badge;
class SymbolButton;
}  // namespace settings_ui

// The list of transcription engines the engine settings page shows: a card
// each for the platform recogniser (PocketSphinx), Parakeet and Qwen3, then
// the Whisper section whose header opens one row per Whisper variant. Each
// card and row tells whether its engine or variant is the one dictation
// uses, whether this machine can run it (and why not), how large its model
// is, whether the model is on disk or downloading (with its progress and a
// cancel button), and why its last download or deletion failed. Tapping a
// card or row selects it; a model that is not on disk is downloaded after a
// confirmation, and the trash button deletes a model after another one.
//
// What it shows is the engine-model service's, read at each change (the
// choice, what runs here, the models on disk and downloading, how the last
// download or deletion ended), and the downloads and deletions it asks for
// are the service's: closing the settings window stops none of them, and a
// download started here, in the first run or in the download window shows
// on every picker. The picker only draws and asks.
//
// Main thread only.
class EnginePickerView : public QWidget {
    Q_OBJECT
public:
    // The Whisper volume's free space, as ModelDownloadManager reads a volume's.
    using FreeSpaceReader = ModelDownloadManager::FreeSpaceReader;

    // Over the program's shared stores.
    explicit EnginePickerView(QWidget* parent = nullptr);
    // Over given stores, which must outlive the picker (the tasks it starts
    // check whether they still exist before each step).
    EnginePickerView(EngineSettingsManager& engineManager, WhisperModelManager& whisperModelManager,
                     EngineDownloadState& engineDownloads, QWidget* parent = nullptr);
    ~EnginePickerView() override;

    // Called with the engine after a selection made here and after a
    // finished download; none by default (the settings page gives none).
    void setOnEngineReady(std::function<void(EngineType)> onEngineReady) { onEngineReady_ = std::move(onEngineReady); }
    // Whether a dictation is under way; while it is, deletions are refused.
    void setBusyTest(std::function<bool()> busy) { busy_ = std::move(busy); }
    // Reads the free space of the Whisper models' volume before a Whisper
    // download (default: the volume of WhisperModelManager::whisperDirectory()).
    // A variant is neither selected nor fetched unless the volume holds its
    // catalogue size, a quarter more and 200 MB
    // (EngineModelService::requiredWhisperSpace()). Set on the service.
    void setWhisperFreeSpaceReader(FreeSpaceReader reader);
    // The Qwen3 model folder a deletion removes (default: the speech
    // package's models folder + Qwen3Runtime::kModelFolderName). Set on the service.
    void setQwen3ModelFolder(QString folder);
    QString qwen3ModelFolder() const;
    EngineModelService* models() const { return models_; }

    // "Murmela is dictating with this model; ..." (the refused deletion).
    static QString busyDeletionText();

    // ---- Derived state, as drawn ----
    // In the manager's available engines; the platform recogniser also needs
    // a model for the chosen language.
    bool isAvailable(EngineType engine) const;
    bool isInUse(EngineType engine) const;
    bool isOnDisk(EngineType engine) const;       // Parakeet and Qwen3
    bool isDownloading(EngineType engine) const;  // Parakeet and Qwen3
    bool isInUse(WhisperModelVariant variant) const;
    bool isOnDisk(WhisperModelVariant variant) const;
    bool isDownloading(WhisperModelVariant variant) const;
    // The status symbol's name of a card or row ("checkmark.circle.fill" ...).
    QString statusSymbol(EngineType engine) const;
    QString statusSymbol(WhisperModelVariant variant) const;
    // The note of an engine that cannot run here (empty when it can).
    QString unavailableNote(EngineType engine) const;
    // The failure text on a card or row; empty when there is none.
    QString failureText(EngineType engine) const;
    QString failureText(WhisperModelVariant variant) const;

    // ---- View state ----
    bool isWhisperExpanded() const { return isWhisperExpanded_; }
    bool showingDownloadAlert() const { return showingDownloadAlert_; }
    std::optional<WhisperModelVariant> modelToDownload() const { return modelToDownload_; }
    bool showingDeleteAlert() const { return showingDeleteAlert_; }
    std::optional<WhisperModelVariant> modelToDelete() const { return modelToDelete_; }
    std::optional<EngineType> showingInfoPopover() const { return showingInfoPopover_; }
    std::optional<WhisperModelVariant> showingModelInfoPopover() const { return showingModelInfoPopover_; }
    bool showingParakeetDeleteAlert() const { return showingParakeetDeleteAlert_; }
    bool showingParakeetDownloadAlert() const { return showingParakeetDownloadAlert_; }
    bool showingQwen3DeleteAlert() const { return showingQwen3DeleteAlert_; }
    bool showingQwen3DownloadAlert() const { return showingQwen3DownloadAlert_; }

    // ---- Operations ----
    // Runs each time the picker comes on screen: refreshes the engines and
    // which models are on disk, and opens the Whisper list when Whisper is
    // the engine in use.
    QCoro::Task<> refreshModelStates();
    // An engine card's tap.
    void selectEngine(EngineType engine, bool isAvailable);
    // A variant row's tap.
    void selectWhisperVariant(WhisperModelVariant variant);
    // The Whisper header's tap.
    void toggleWhisperList();
    // The trash buttons.
    void askToDelete(EngineType engine);
    void askToDelete(WhisperModelVariant variant);
    // The cancel buttons of a running download.
    void cancelDownload(EngineType engine);
    void cancelDownload(WhisperModelVariant variant);
    // The information buttons.
    void showInfo(EngineType engine);
    void showInfo(WhisperModelVariant variant);

    // The confirmations' actions.
    void confirmWhisperDownload(WhisperModelVariant variant);
    void confirmWhisperDeletion();
    void confirmParakeetDownload();
    void confirmQwen3Download();
    void confirmParakeetDeletion();
    void confirmQwen3Deletion();

    // The six confirmations, in the order the picker attaches them.
    enum class Confirmation { whisperDownload, whisperDelete, parakeetDelete, parakeetDownload, qwen3Delete, qwen3Download };
    struct ConfirmationText {
        QString title;
        std::optional<QString> message;  // none: the Whisper ones without a variant
        QString confirmLabel;
        bool destructive = false;
    };
    ConfirmationText confirmationText(Confirmation which) const;
    // The one that shows; null when none does.
    QMessageBox* confirmation() const { return confirmation_; }
    std::optional<Confirmation> shownConfirmation() const { return shownConfirmation_; }
    // A button of the confirmation that shows: true the confirming one,
    // false "menu.cancel".
    void answerConfirmation(bool confirmed);

    // The widgets of a card, the Whisper header and a variant row, for
    // tests and accessibility.
    struct CardWidgets {
        QWidget* line = nullptr;
        QPushButton* button = nullptr;
        QLabel* status = nullptr;
        QLabel* title = nullptr;
        settings_ui::Badge* recommendedBadge = nullptr;
        settings_ui::Badge* downloadedBadge = nullptr;
        QLabel* description = nullptr;  // the description or the note of an engine that cannot run
        QWidget* progressRow = nullptr;
        QProgressBar* progressBar = nullptr;
        QLabel* percent = nullptr;
        QLabel* rating = nullptr;  // variant rows
        QLabel* error = nullptr;
        settings_ui::Badge* size = nullptr;  // engine cards; the rows show the size beside the rating
        QLabel* sizeText = nullptr;          // variant rows
        kit::BusyIndicator* spinner = nullptr;
        settings_ui::SymbolButton* cancel = nullptr;
        settings_ui::SymbolButton* cloud = nullptr;  // the download button of a model not on disk
        settings_ui::SymbolButton* trash = nullptr;
        settings_ui::SymbolButton* info = nullptr;
    };
    const CardWidgets& cardWidgets(EngineType engine) const { return cards_[engine]; }
    const CardWidgets& variantWidgets(WhisperModelVariant variant) const { return variants_[variant]; }
    QPushButton* whisperHeader() const { return whisperHeader_; }
    QLabel* whisperSelectedName() const { return whisperSelectedName_; }
    QWidget* whisperList() const { return whisperList_; }
    QWidget* infoPopover() const { return popover_; }
    // The cards in the order they are drawn (the Whisper header last).
    QList<QWidget*> cardOrder() const;

signals:
    // Anything the picker shows changed (after it has been redrawn).
    void changed();
    // The appear task has ended.
    void modelStatesRefreshed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // A download through the service; `onEngineReady` is called when it ends
    // with the model here, even once the picker has gone.
    static QCoro::Task<> download(QPointer<EngineModelService> models, std::optional<EngineType> engine,
                                  std::optional<WhisperModelVariant> variant, std::function<void(EngineType)> onEngineReady);
    // A deletion refused while dictating: logged and recorded by `record`.
    bool refuseWhileBusy(const QString& logName, const std::function<void(const QString&)>& record);

    void buildCard(EngineType engine);
    void buildWhisperSection();
    void buildVariantRow(WhisperModelVariant variant);
    void redraw();
    void updateCard(EngineType engine);
    void updateWhisper();
    void present(Confirmation which);
    void closeInfo();
    QWidget* makePopover();
    bool busy() const { return busy_ && busy_(); }

    QPointer<EngineSettingsManager> engineManager_;
    QPointer<WhisperModelManager> whisperModelManager_;
    QPointer<EngineModelService> models_;
    std::function<void(EngineType)> onEngineReady_;
    std::function<bool()> busy_;

    bool isWhisperExpanded_ = false;
    bool showingDownloadAlert_ = false;
    std::optional<WhisperModelVariant> modelToDownload_;
    bool showingDeleteAlert_ = false;
    std::optional<WhisperModelVariant> modelToDelete_;
    std::optional<EngineType> showingInfoPopover_;
    std::optional<WhisperModelVariant> showingModelInfoPopover_;
    bool showingParakeetDeleteAlert_ = false;
    bool showingParakeetDownloadAlert_ = false;
    bool showingQwen3DeleteAlert_ = false;
    bool showingQwen3DownloadAlert_ = false;

    mutable QHash<EngineType, CardWidgets> cards_;
    mutable QHash<WhisperModelVariant, CardWidgets> variants_;
    QPushButton* whisperHeader_ = nullptr;
    QLabel* whisperChevron_ = nullptr;
    QLabel* whisperTitle_ = nullptr;
    QLabel* whisperSelectedName_ = nullptr;
    settings_ui::SymbolButton* whisperInfo_ = nullptr;
    QWidget* whisperList_ = nullptr;
    QPointer<QWidget> popover_;
    QPointer<QMessageBox> confirmation_;
    std::optional<Confirmation> shownConfirmation_;
};
