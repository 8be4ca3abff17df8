#pragma once

#include "base/engine_types.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

class AppViewModel;
class EngineDisclosureCard;
class EngineDownloadState;
class EngineModelService;
class EngineSettingsManager;
class OnboardingFlowState;
class QLabel;
class QPushButton;
class TryItDownloadFailureBanner;
class WhisperModelManager;

// The collapsible "Speech model" panel of the first-run try-it page: which
// engine the demo will use, the engines this machine can run as cards (the
// platform recogniser, Parakeet, Qwen3 where its runtime is, and the
// Whisper sizes onboarding offers), the download of the chosen model with
// its progress and a cancel button, and the banner after a failed download.
// It tells the page three things: whether the demo can record
// (isModelReady), a one-line busy text (busyDescription), and whether the
// demo cannot run at all (written into the flow's demoUnavailable).
//
// The choice, the models and their downloads are the engine-model
// service's, so a download started here shows on the settings' engine page
// and in the tray, any of them stops it, and it goes on when the panel goes. After a choice or a finished download the controller
// loads the engine in the background (AppViewModel::preloadTranscriptionEngine).
//
// Main thread only.
class TryItEngineSetup : public QWidget {
    Q_OBJECT
public:
    // Over the program's shared stores.
    TryItEngineSetup(AppViewModel* viewModel, OnboardingFlowState* state, QWidget* parent = nullptr);
    // Over given stores, which must outlive the panel's tasks.
    TryItEngineSetup(AppViewModel* viewModel, OnboardingFlowState* state, EngineSettingsManager& engineSettings,
                     WhisperModelManager& whisperModels, EngineDownloadState& engineDownloads, QWidget* parent = nullptr);
    ~TryItEngineSetup() override;

    // The Whisper sizes offered, in order: small, medium, large-v3.
    static const QList<WhisperModelVariant>& whisperOnboardingVariants();

    // ---- What the page reads ----
    bool isModelReady() const { return isModelReady_; }
    const std::optional<QString>& busyDescription() const { return busyDescription_; }
    bool isExpanded() const { return isExpanded_; }
    void setExpanded(bool expanded);

    // ---- State, as drawn ----
    bool isPreparingEngine() const { return isPreparingEngine_; }
    const std::optional<QString>& downloadErrorMessage() const { return downloadErrorMessage_; }
    bool didAutoFallback() const { return didAutoFallback_; }
    std::optional<EngineType> lastFailedEngine() const { return lastFailedEngine_; }
    bool isWhisperSubExpanded() const { return isWhisperSubExpanded_; }

    // The engine the setup works with: the stored choice.
    std::optional<EngineType> selectedEngine() const;
    bool isEngineOffered(EngineType engine) const;    // its card is shown
    bool isEngineAvailable(EngineType engine) const;  // this machine can run it
    bool isVariantAvailable(WhisperModelVariant variant) const;
    bool isEngineDownloading(EngineType engine) const;
    bool isEngineReady(EngineType engine) const;
    bool computedModelReady() const;
    std::optional<QString> computedBusyDescription() const;
    bool computedDemoUnavailable() const;
    // The header's second line.
    QString headerSubtitle() const;

    // ---- Operations ----
    enum class Decision { wait, automatic, keep };
    static Decision initialEngineDecision(std::optional<EngineType> selected, const QList<EngineType>& available,
                                          bool downloadInFlight);
    // Refreshes what runs here and what is on disk, then applies the
    // initial decision. Started when the panel is first shown.
    QCoro::Task<> prepareEngine();
    void selectEngine(EngineType engine);
    void selectWhisperVariant(WhisperModelVariant variant);
    void toggleWhisperList();
    // Stops the download of the selected engine or size.
    void cancelDownload();

    // ---- Widgets, for tests and the keyboard ----
    QPushButton* header() const { return header_; }
    EngineDisclosureCard* card(EngineType engine) const { return cards_.value(engine); }
    EngineDisclosureCard* variantCard(WhisperModelVariant variant) const { return variantCards_.value(variant); }
    QWidget* variantList() const { return variantList_; }
    QWidget* cardsArea() const { return cardsArea_; }
    QPushButton* parakeetPromptButton() const { return parakeetButton_; }
    QWidget* parakeetPrompt() const { return parakeetPrompt_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    TryItDownloadFailureBanner* banner() const { return banner_; }
    QLabel* subtitleLabel() const { return subtitle_; }

signals:
    void modelReadyChanged(bool ready);
    void busyDescriptionChanged(const std::optional<QString>& description);
    void expandedChanged(bool expanded);
    // The preparation has been applied.
    void prepared();
    // Anything shown changed (after the redraw).
    void changed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Stores;
    // The panel, top to bottom: the box with its header and its cards (the
    // engines, and the Whisper sizes under Whisper's), then the Parakeet
    // prompt, the cancel button and the failure banner.
    void build();
    QWidget* buildHeader(QWidget* box);
    QWidget* buildCards(QWidget* box);
    QWidget* buildParakeetPrompt();
    QWidget* buildCancelButton();
    // Draws the state into the widgets, section by section.
    void redraw();
    void redrawHeader();
    void redrawEngineCards(std::optional<EngineType> selected);
    void redrawWhisperSizes(std::optional<EngineType> selected);
    void redrawBanner();
    void syncParentBindings();
    void resetForEngineChange();
    void startPreload();
    // `variant`: the Whisper size that failed, which "Try again" downloads again.
    void handleDownloadFailure(EngineType engine, const QString& description,
                               std::optional<WhisperModelVariant> variant = std::nullopt);
    // The banner's button: the failed Whisper size again, else Whisper Small.
    void bannerAction();
    void applyAutomaticChoice();
    QCoro::Task<> runPreparation();
    // A download through the service: on its end the model is chosen and
    // loaded, or the failure shows on the panel if it is still there.
    static QCoro::Task<> download(QPointer<TryItEngineSetup> self, QPointer<EngineModelService> models,
                                  QPointer<AppViewModel> viewModel, EngineType engine,
                                  std::optional<WhisperModelVariant> variant);
    std::optional<WhisperModelVariant> firstDownloadingVariant() const;

    QPointer<AppViewModel> viewModel_;
    QPointer<OnboardingFlowState> state_;
    QPointer<EngineSettingsManager> settings_;
    QPointer<WhisperModelManager> whisper_;
    QPointer<EngineModelService> models_;

    bool isPreparingEngine_ = true;
    bool preparationStarted_ = false;
    std::optional<QString> downloadErrorMessage_;
    bool didAutoFallback_ = false;
    std::optional<EngineType> lastFailedEngine_;
    std::optional<WhisperModelVariant> lastFailedWhisperVariant_;
    bool isWhisperSubExpanded_ = false;
    bool isExpanded_ = false;
    bool isModelReady_ = false;
    std::optional<QString> busyDescription_;

    QPushButton* header_ = nullptr;
    QLabel* chevron_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* cardsArea_ = nullptr;
    QHash<EngineType, EngineDisclosureCard*> cards_;
    QHash<WhisperModelVariant, EngineDisclosureCard*> variantCards_;
    QWidget* variantList_ = nullptr;
    QWidget* parakeetPrompt_ = nullptr;
    QPushButton* parakeetButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    TryItDownloadFailureBanner* banner_ = nullptr;
};
