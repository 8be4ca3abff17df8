#include "ui/onboarding/try_it_engine_setup.h"

#include "controller/app_view_model.h"
#include "controller/engine_lifecycle.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "engines/engine_download_state.h"
#include "engines/model_download_manager.h"
#include "engines/qwen3_runtime.h"
#include "engines/whisper_model_manager.h"
#include "models/model_catalogue.h"
#include "settings/engine_settings_manager.h"
#include "ui/onboarding/onboarding_engine_cards.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/settings/engine_picker_view.h"
#include "ui/settings/settings_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cmath>

using namespace settings_ui;

namespace {

QString tr_(const char* key) { return L10n::string(QString::fromUtf8(key)); }

QColor faded(QColor colour, double opacity) {
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

QString parakeetSize() { return ModelCatalogue::parakeetSpeech().sizeLabel(); }
QString qwen3Size() { return EnginePickerView::sizeLabel(EngineType::qwen3); }

// The whole percent of a fraction, cut toward zero.
qlonglong percent(double fraction) { return qlonglong(settings_ui::wholePercent(fraction)); }

QString stars(WhisperModelVariant variant) {
    const int filled = EnginePickerView::rating(variant);
    return QString(filled, QChar(0x2605)) + QString(5 - filled, QChar(0x2606));
}

}  // namespace

const QList<WhisperModelVariant>& TryItEngineSetup::whisperOnboardingVariants() {
    static const QList<WhisperModelVariant> variants{WhisperModelVariant::small, WhisperModelVariant::medium,
                                                     WhisperModelVariant::largeV3};
    return variants;
}

TryItEngineSetup::TryItEngineSetup(AppViewModel* viewModel, OnboardingFlowState* state, QWidget* parent)
    : TryItEngineSetup(viewModel, state, EngineSettingsManager::shared(), WhisperModelManager::shared(),
                       EngineDownloadState::shared(), parent) {}

TryItEngineSetup::TryItEngineSetup(AppViewModel* viewModel, OnboardingFlowState* state,
                                   EngineSettingsManager& engineSettings, WhisperModelManager& whisperModels,
                                   EngineDownloadState& engineDownloads, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      state_(state),
      settings_(&engineSettings),
      whisper_(&whisperModels),
      downloads_(&engineDownloads) {
    setObjectName(QStringLiteral("tryItEngineSetup"));
    build();
    const auto follow = [this] {
        redraw();
        syncParentBindings();
    };
    connect(settings_, &EngineSettingsManager::selectedEngineChanged, this, follow);
    connect(settings_, &EngineSettingsManager::selectedWhisperModelChanged, this, follow);
    connect(settings_, &EngineSettingsManager::availableEnginesChanged, this, follow);
    connect(settings_, &EngineSettingsManager::appleSpeechAvailabilityChanged, this, follow);
    connect(downloads_, &EngineDownloadState::downloadingEnginesChanged, this, follow);
    connect(downloads_, &EngineDownloadState::downloadProgressChanged, this, follow);
    connect(downloads_, &EngineDownloadState::downloadedEnginesChanged, this, follow);
    connect(whisper_, &WhisperModelManager::downloadingModelsChanged, this, follow);
    connect(whisper_, &WhisperModelManager::downloadProgressChanged, this, follow);
    connect(whisper_, &WhisperModelManager::downloadedModelsChanged, this, follow);
    redraw();
}

TryItEngineSetup::~TryItEngineSetup() = default;

// ---------------------------------------------------------------------------
// Building

void TryItEngineSetup::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);

    auto* box = new RoundedBox(10.0, this);
    box->setObjectName(QStringLiteral("tryItEngineBox"));
    box->setFill(faded(shade(this, Shade::secondary), 0.08));
    outer->addWidget(box);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 8, 12, 8);
    boxLayout->setSpacing(0);

    header_ = new LayoutButton(box);
    header_->setObjectName(QStringLiteral("tryItEngineHeader"));
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(2, 2, 2, 2);
    headerRow->setSpacing(10);
    const int captionSize = QFontMetrics(settings_ui::font(TextStyle::caption, QWidget::font())).height();
    chevron_ = makeSymbolLabel(QStringLiteral("chevron.right"), shade(this, Shade::secondary), captionSize, header_);
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    headerRow->addWidget(chevron_, 0, Qt::AlignVCenter);
    const int subheadSize = QFontMetrics(settings_ui::font(TextStyle::subheadline, QWidget::font())).height();
    QLabel* cpu = makeSymbolLabel(QStringLiteral("cpu"), QColor(0, 122, 255), subheadSize, header_);
    cpu->setAttribute(Qt::WA_TransparentForMouseEvents);
    headerRow->addWidget(cpu, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    QLabel* title = makeLabel(tr_("Speech model"), TextStyle::subheadline, Shade::primary, true, header_);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitle_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, header_);
    subtitle_->setObjectName(QStringLiteral("tryItEngineSubtitle"));
    subtitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    titles->addWidget(title);
    titles->addWidget(subtitle_);
    headerRow->addLayout(titles, 1);
    connect(header_, &QPushButton::clicked, this, [this] { setExpanded(!isExpanded_); });
    boxLayout->addWidget(header_);

    cardsArea_ = new QWidget(box);
    cardsArea_->setObjectName(QStringLiteral("tryItEngineCards"));
    auto* cards = new QVBoxLayout(cardsArea_);
    cards->setContentsMargins(0, 10, 0, 0);
    cards->setSpacing(8);
    for (EngineType engine : {EngineType::appleSpeechAnalyzer, EngineType::fluidAudio, EngineType::qwen3}) {
        auto* card = new EngineDisclosureCard(cardsArea_);
        card->setObjectName(QStringLiteral("onboardingEngineCard.") + rawValue(engine));
        connect(card, &QPushButton::clicked, this, [this, engine] { selectEngine(engine); });
        cards_.insert(engine, card);
        cards->addWidget(card);
    }
    auto* whisperCard = new EngineDisclosureCard(cardsArea_);
    whisperCard->setObjectName(QStringLiteral("onboardingEngineCard.") + rawValue(EngineType::whisperKit));
    connect(whisperCard, &QPushButton::clicked, this, &TryItEngineSetup::toggleWhisperList);
    cards_.insert(EngineType::whisperKit, whisperCard);
    cards->addWidget(whisperCard);
    variantList_ = new QWidget(cardsArea_);
    variantList_->setObjectName(QStringLiteral("tryItWhisperSizes"));
    auto* variants = new QVBoxLayout(variantList_);
    variants->setContentsMargins(16, 0, 0, 0);
    variants->setSpacing(6);
    for (WhisperModelVariant variant : whisperOnboardingVariants()) {
        auto* card = new EngineDisclosureCard(variantList_);
        card->setObjectName(QStringLiteral("onboardingWhisperCard.") + rawValue(variant));
        connect(card, &QPushButton::clicked, this, [this, variant] { selectWhisperVariant(variant); });
        variantCards_.insert(variant, card);
        variants->addWidget(card);
    }
    cards->addWidget(variantList_);
    boxLayout->addWidget(cardsArea_);

    parakeetPrompt_ = new QWidget(this);
    parakeetPrompt_->setObjectName(QStringLiteral("tryItParakeetPrompt"));
    auto* prompt = new QVBoxLayout(parakeetPrompt_);
    prompt->setContentsMargins(12, 0, 12, 0);
    prompt->setSpacing(6);
    parakeetButton_ = new QPushButton(L10n::string(QStringLiteral("Download Parakeet (%@)"), {parakeetSize()}),
                                      parakeetPrompt_);
    parakeetButton_->setObjectName(QStringLiteral("tryItDownloadParakeet"));
    parakeetButton_->setIcon(symbolIcon(QStringLiteral("arrow.down.circle.fill"), Qt::white, subheadSize));
    setAccentProminentStyle(parakeetButton_, palette().color(QPalette::Highlight));
    connect(parakeetButton_, &QPushButton::clicked, this, [this] { selectEngine(EngineType::fluidAudio); });
    prompt->addWidget(parakeetButton_);
    QLabel* promptNote =
        makeLabel(tr_("Required for transcription. Or pick a different engine above."), TextStyle::caption, Shade::secondary,
                  true, parakeetPrompt_);
    promptNote->setAlignment(Qt::AlignHCenter);
    prompt->addWidget(promptNote);
    outer->addWidget(parakeetPrompt_);

    cancelButton_ = new QPushButton(tr_("Cancel download"), this);
    cancelButton_->setObjectName(QStringLiteral("onboardingDownloadCancel"));
    cancelButton_->setAutoDefault(false);
    cancelButton_->setIcon(symbolIcon(QStringLiteral("xmark"), shade(this, Shade::secondary), captionSize));
    setTextStyle(cancelButton_, TextStyle::caption);
    connect(cancelButton_, &QPushButton::clicked, this, &TryItEngineSetup::cancelDownload);
    outer->addWidget(cancelButton_, 0, Qt::AlignHCenter);

    banner_ = new TryItDownloadFailureBanner(this);
    connect(banner_, &TryItDownloadFailureBanner::pickLighterModel, this, &TryItEngineSetup::bannerAction);
    outer->addWidget(banner_);
}

// ---------------------------------------------------------------------------
// Derived state

std::optional<EngineType> TryItEngineSetup::selectedEngine() const {
    return settings_ ? settings_->selectedEngine() : std::nullopt;
}

bool TryItEngineSetup::isEngineOffered(EngineType engine) const {
    if (!settings_) return false;
    switch (engine) {
    // Offered where it is installed at all; it says so when the language
    // has no model of its own.
    case EngineType::appleSpeechAnalyzer: return settings_->availableEngines().contains(engine);
    case EngineType::qwen3: return settings_->availableEngines().contains(engine);
    // Always shown: without ONNX Runtime they say why they cannot run.
    case EngineType::fluidAudio:
    case EngineType::whisperKit: return true;
    }
    return false;
}

bool TryItEngineSetup::isEngineAvailable(EngineType engine) const {
    if (!settings_ || !settings_->availableEngines().contains(engine)) return false;
    // The platform recogniser can transcribe only a language it has a model for.
    if (engine == EngineType::appleSpeechAnalyzer)
        return settings_->appleSpeechAvailability() == AppleSpeechAvailability::available;
    return true;
}

bool TryItEngineSetup::isVariantAvailable(WhisperModelVariant variant) const {
    return isEngineAvailable(EngineType::whisperKit) && whisper_ && !whisper_->unavailableReason(variant);
}

bool TryItEngineSetup::isEngineDownloading(EngineType engine) const {
    switch (engine) {
    case EngineType::fluidAudio:
    case EngineType::qwen3: return downloads_ && downloads_->downloadingEngines().contains(engine);
    case EngineType::whisperKit:
        return whisper_ && settings_ && whisper_->downloadingModels().contains(settings_->selectedWhisperModel());
    case EngineType::appleSpeechAnalyzer: return false;
    }
    return false;
}

bool TryItEngineSetup::isEngineReady(EngineType engine) const {
    switch (engine) {
    case EngineType::fluidAudio:
    case EngineType::qwen3: return downloads_ && downloads_->downloadedEngines().contains(engine) && isEngineAvailable(engine);
    case EngineType::whisperKit:
        return whisper_ && settings_ && whisper_->downloadedModels().contains(settings_->selectedWhisperModel()) &&
               isEngineAvailable(engine);
    // No download: ready wherever its model for the language is installed.
    case EngineType::appleSpeechAnalyzer: return isEngineAvailable(engine);
    }
    return false;
}

bool TryItEngineSetup::computedModelReady() const {
    if (isPreparingEngine_) return false;
    const std::optional<EngineType> selected = selectedEngine();
    if (!selected || isEngineDownloading(*selected)) return false;
    return isEngineReady(*selected);
}

std::optional<QString> TryItEngineSetup::computedBusyDescription() const {
    const std::optional<EngineType> selected = selectedEngine();
    if (selected && isEngineDownloading(*selected)) {
        switch (*selected) {
        case EngineType::fluidAudio:
            return L10n::string(QStringLiteral("Downloading Parakeet (%@)… %lld%%"),
                                {parakeetSize(), percent(downloads_->progress(EngineType::fluidAudio))});
        case EngineType::whisperKit: {
            const WhisperModelVariant variant = settings_->selectedWhisperModel();
            return L10n::string(QStringLiteral("Downloading Whisper %@ (%@)… %lld%%"),
                                {displayName(variant), sizeLabel(variant), percent(whisper_->progress(variant))});
        }
        case EngineType::qwen3: return L10n::string(QStringLiteral("Downloading Qwen3 (%@)…"), {qwen3Size()});
        case EngineType::appleSpeechAnalyzer: break;
        }
    }
    if (isPreparingEngine_) return tr_("Loading speech model…");
    return std::nullopt;
}

bool TryItEngineSetup::computedDemoUnavailable() const {
    if (isPreparingEngine_) return false;
    const std::optional<EngineType> selected = selectedEngine();
    if (!selected) return true;
    // Nothing of what this machine could run is chosen (no runtime for it).
    if (!isEngineAvailable(*selected)) return true;
    // A failed download the built-in engine could not take over stays
    // unavailable until a choice makes an engine ready again; a later
    // redraw must not quietly make the demo look possible.
    if (lastFailedEngine_ && !didAutoFallback_ && !isEngineReady(*selected) && !isEngineDownloading(*selected))
        return true;
    return false;
}

QString TryItEngineSetup::headerSubtitle() const {
    const std::optional<EngineType> selected = selectedEngine();
    if (!selected) return tr_("Not selected");
    switch (*selected) {
    case EngineType::appleSpeechAnalyzer: return tr_("Built-in · No download · More accurate models here");
    case EngineType::fluidAudio: return QStringLiteral("Parakeet · ") + parakeetSize();
    case EngineType::qwen3: return QStringLiteral("Qwen3 · ") + qwen3Size();
    case EngineType::whisperKit: {
        const WhisperModelVariant variant = settings_->selectedWhisperModel();
        return QStringLiteral("Whisper ") + displayName(variant) + QStringLiteral(" · ") + sizeLabel(variant);
    }
    }
    return QString();
}

std::optional<WhisperModelVariant> TryItEngineSetup::firstDownloadingVariant() const {
    if (!whisper_) return std::nullopt;
    for (WhisperModelVariant variant : allWhisperModelVariants())
        if (whisper_->downloadingModels().contains(variant)) return variant;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Drawing

void TryItEngineSetup::redraw() {
    if (!settings_ || !whisper_ || !downloads_) return;
    const std::optional<EngineType> selected = selectedEngine();
    subtitle_->setText(headerSubtitle());
    const int chevronSize = chevron_->width() > 0 ? chevron_->height() : 12;
    chevron_->setPixmap(symbolIcon(isExpanded_ ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                                   shade(this, Shade::secondary), chevronSize)
                            .pixmap(chevronSize, chevronSize));
    header_->setAccessibleName(tr_("Speech model") + QStringLiteral(", ") + subtitle_->text());
    cardsArea_->setVisible(isExpanded_);

    const QString noOnnx = L10n::string(QStringLiteral("engine.onnx_runtime_missing"));
    {
        EngineDisclosureCard::Fields f;
        f.title = tr_("Instant & lightweight");
        f.techSubtitle = tr_("Built-in");
        f.sizeLabel = tr_("No download");
        f.isAvailable = isEngineAvailable(EngineType::appleSpeechAnalyzer);
        f.bullets = f.isAvailable ? QStringList{tr_("Works offline"), tr_("Lowest battery use"), tr_("Smallest footprint")}
                                  : QStringList{L10n::string(QStringLiteral("engine.apple.locale_unsupported"),
                                                             {settings_->appleSpeechAvailability().language()})};
        f.isSelected = selected == EngineType::appleSpeechAnalyzer;
        cards_[EngineType::appleSpeechAnalyzer]->setFields(f);
        cards_[EngineType::appleSpeechAnalyzer]->setVisible(isEngineOffered(EngineType::appleSpeechAnalyzer));
    }
    {
        EngineDisclosureCard::Fields f;
        f.title = tr_("Multilingual & better accuracy");
        f.techSubtitle = QStringLiteral("Parakeet");
        f.sizeLabel = parakeetSize();
        f.isAvailable = isEngineAvailable(EngineType::fluidAudio);
        f.bullets = f.isAvailable ? QStringList{tr_("State-of-the-art transcription accuracy"),
                                                tr_("Near-instant transcription (~80 ms)"), tr_("25 supported languages")}
                                  : QStringList{noOnnx};
        f.isSelected = selected == EngineType::fluidAudio;
        f.isDownloading = downloads_->downloadingEngines().contains(EngineType::fluidAudio);
        if (f.isDownloading) f.downloadProgress = downloads_->progress(EngineType::fluidAudio);
        cards_[EngineType::fluidAudio]->setFields(f);
    }
    {
        EngineDisclosureCard::Fields f;
        f.title = tr_("Best for long-form Asian languages");
        f.techSubtitle = QStringLiteral("Qwen3");
        f.sizeLabel = qwen3Size();
        f.bullets = QStringList{tr_("Excels on Chinese, Japanese & Korean"), tr_("Strong on long recordings"),
                                tr_("30 languages")};
        f.isSelected = selected == EngineType::qwen3;
        f.isDownloading = downloads_->downloadingEngines().contains(EngineType::qwen3);
        cards_[EngineType::qwen3]->setFields(f);
        cards_[EngineType::qwen3]->setVisible(isEngineOffered(EngineType::qwen3));
    }
    {
        EngineDisclosureCard::Fields f;
        f.title = tr_("Versatile multilingual");
        f.techSubtitle = QStringLiteral("Whisper");
        f.sizeLabel = tr_("varies");
        f.isAvailable = isEngineAvailable(EngineType::whisperKit);
        f.bullets = f.isAvailable ? QStringList{tr_("OpenAI's reference model"), tr_("99 languages"), tr_("Pick your size below")}
                                  : QStringList{noOnnx};
        f.isSelected = selected == EngineType::whisperKit;
        if (const std::optional<WhisperModelVariant> downloading = firstDownloadingVariant()) {
            f.isDownloading = true;
            f.downloadProgress = whisper_->progress(*downloading);
        }
        cards_[EngineType::whisperKit]->setFields(f);
    }
    variantList_->setVisible(isWhisperSubExpanded_ && isEngineAvailable(EngineType::whisperKit));
    for (WhisperModelVariant variant : whisperOnboardingVariants()) {
        EngineDisclosureCard::Fields f;
        f.title = QStringLiteral("Whisper ") + displayName(variant);
        f.techSubtitle = stars(variant);
        f.sizeLabel = sizeLabel(variant);
        f.isAvailable = isVariantAvailable(variant);
        // A size without a published export says why it cannot be had.
        if (const std::optional<QString> reason = whisper_->unavailableReason(variant)) f.bullets = {*reason};
        f.isSelected = selected == EngineType::whisperKit && settings_->selectedWhisperModel() == variant;
        f.isDownloading = whisper_->downloadingModels().contains(variant);
        if (f.isDownloading) f.downloadProgress = whisper_->progress(variant);
        variantCards_[variant]->setFields(f);
    }

    parakeetPrompt_->setVisible(!isExpanded_ && selected == EngineType::fluidAudio &&
                                isEngineAvailable(EngineType::fluidAudio) &&
                                !downloads_->downloadedEngines().contains(EngineType::fluidAudio) &&
                                !downloads_->downloadingEngines().contains(EngineType::fluidAudio));
    // Only the downloads that can be stopped: Parakeet's and the Whisper sizes'.
    cancelButton_->setVisible(selected && isEngineDownloading(*selected));

    TryItDownloadFailureBanner::Fields banner;
    banner.message = downloadErrorMessage_;
    banner.didAutoFallback = didAutoFallback_;
    banner.isRetryOfSameModel = lastFailedEngine_ == EngineType::whisperKit;
    banner.lighterModelSize = sizeLabel(WhisperModelVariant::small);
    banner_->setFields(banner);
    banner_->setVisible(!isExpanded_ && downloadErrorMessage_.has_value());
    // The size the button downloads is offered only where it can run.
    const WhisperModelVariant offered =
        banner.isRetryOfSameModel && lastFailedWhisperVariant_ ? *lastFailedWhisperVariant_ : WhisperModelVariant::small;
    if (!didAutoFallback_ && !isVariantAvailable(offered)) banner_->button()->setVisible(false);
    emit changed();
}

void TryItEngineSetup::syncParentBindings() {
    const bool ready = computedModelReady();
    if (ready != isModelReady_) {
        isModelReady_ = ready;
        emit modelReadyChanged(ready);
    }
    const std::optional<QString> busy = computedBusyDescription();
    if (busy != busyDescription_) {
        busyDescription_ = busy;
        emit busyDescriptionChanged(busy);
    }
    if (state_) {
        state_->setDemoUnavailable(computedDemoUnavailable());
        state_->setEngineReady(isModelReady_);
    }
}

void TryItEngineSetup::setExpanded(bool expanded) {
    if (expanded == isExpanded_) return;
    isExpanded_ = expanded;
    redraw();
    emit expandedChanged(expanded);
}

// ---------------------------------------------------------------------------
// Preparation

void TryItEngineSetup::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous() || preparationStarted_) return;
    preparationStarted_ = true;
    runPreparation();
}

QCoro::Task<> TryItEngineSetup::runPreparation() {
    QPointer<TryItEngineSetup> self(this);
    syncParentBindings();
    QCoro::Task<> prepare = prepareEngine();
    co_await prepare;
    if (!self) co_return;
    syncParentBindings();
}

TryItEngineSetup::Decision TryItEngineSetup::initialEngineDecision(std::optional<EngineType> selected,
                                                                   const QList<EngineType>& available,
                                                                   bool downloadInFlight) {
    if (downloadInFlight) return Decision::wait;
    if (!selected) return Decision::automatic;
    if (available.contains(*selected)) return Decision::keep;
    return Decision::automatic;
}

void TryItEngineSetup::applyAutomaticChoice() {
    // The platform recogniser where it has a model for the language, else Parakeet.
    const EngineType automatic = settings_->autoSelectedEngine();
    settings_->setSelectedEngine(automatic);
}

QCoro::Task<> TryItEngineSetup::prepareEngine() {
    QPointer<TryItEngineSetup> self(this);
    preparationStarted_ = true;
    if (settings_) {
        QCoro::Task<> refresh = settings_->refreshAvailableEngines();
        co_await refresh;
    }
    if (!self) co_return;
    if (whisper_) {
        QCoro::Task<> refresh = whisper_->refreshDownloadedModels();
        co_await refresh;
    }
    if (!self || !downloads_ || !settings_) co_return;
    QCoro::Task<bool> parakeet = downloads_->parakeetModelManager().isModelDownloaded();
    const bool parakeetOnDisk = co_await parakeet;
    if (!self || !downloads_ || !settings_) co_return;
    downloads_->setDownloaded(EngineType::fluidAudio, parakeetOnDisk);
    if (const std::shared_ptr<Qwen3Runtime> runtime = settings_->factory().runtimes()->qwen3Runtime()) {
        QCoro::Task<bool> present = async::onWorkerPool([runtime] { return runtime->modelsPresent(); });
        const bool qwen3OnDisk = co_await present;
        if (!self || !downloads_ || !settings_) co_return;
        downloads_->setDownloaded(EngineType::qwen3, qwen3OnDisk);
    }
    const bool inFlight = downloads_->downloadingEngines().contains(EngineType::fluidAudio) ||
                          !whisper_->downloadingModels().isEmpty() ||
                          downloads_->downloadingEngines().contains(EngineType::qwen3);
    // The platform recogniser counts as available only with a model for the language.
    QList<EngineType> available = settings_->availableEngines();
    if (!isEngineAvailable(EngineType::appleSpeechAnalyzer)) available.removeAll(EngineType::appleSpeechAnalyzer);
    const Decision decision = initialEngineDecision(selectedEngine(), available, inFlight);
    isPreparingEngine_ = false;
    switch (decision) {
    case Decision::wait: break;
    case Decision::automatic:
        applyAutomaticChoice();
        if (selectedEngine() && isEngineReady(*selectedEngine())) startPreload();
        break;
    case Decision::keep:
        if (isEngineReady(*selectedEngine())) startPreload();
        break;
    }
    isWhisperSubExpanded_ = selectedEngine() == EngineType::whisperKit || !whisper_->downloadingModels().isEmpty();
    redraw();
    syncParentBindings();
    emit prepared();
}

void TryItEngineSetup::startPreload() {
    if (!viewModel_) return;
    // Loads in the background; a failure is the controller's to log and to
    // report at the demo.
    [](QPointer<AppViewModel> viewModel) -> QCoro::Task<> {
        if (!viewModel) co_return;
        QCoro::Task<> preload = viewModel->engine().preloadTranscriptionEngine();
        co_await preload;
    }(viewModel_);
}

// ---------------------------------------------------------------------------
// Choices

void TryItEngineSetup::resetForEngineChange() {
    downloadErrorMessage_.reset();
    didAutoFallback_ = false;
    lastFailedEngine_.reset();
    lastFailedWhisperVariant_.reset();
    if (state_) state_->setDemoUnavailable(false);
    setExpanded(false);
}

void TryItEngineSetup::selectEngine(EngineType engine) {
    if (!settings_ || !downloads_) return;
    switch (engine) {
    case EngineType::appleSpeechAnalyzer:
        if (!isEngineAvailable(engine)) return;
        resetForEngineChange();
        settings_->setSelectedEngine(engine);
        startPreload();
        break;
    case EngineType::fluidAudio:
    case EngineType::qwen3:
        if (!isEngineAvailable(engine)) return;
        resetForEngineChange();
        if (downloads_->downloadedEngines().contains(engine)) {
            settings_->setSelectedEngine(engine);
            startPreload();
        } else if (downloads_->downloadingEngines().contains(engine)) {
            // Already on its way: nothing more, the selection stays.
        } else {
            settings_->setSelectedEngine(engine);
            downloads_->beginDownload(engine);
            if (engine == EngineType::fluidAudio) downloadParakeet(this, downloads_, settings_, viewModel_);
            else downloadQwen3(this, downloads_, settings_, viewModel_);
        }
        break;
    case EngineType::whisperKit: toggleWhisperList(); break;
    }
    redraw();
    syncParentBindings();
}

void TryItEngineSetup::selectWhisperVariant(WhisperModelVariant variant) {
    if (!settings_ || !whisper_ || !isVariantAvailable(variant)) return;
    resetForEngineChange();
    if (whisper_->downloadedModels().contains(variant)) {
        settings_->setSelectedEngine(EngineType::whisperKit);
        settings_->setSelectedWhisperModel(variant);
        startPreload();
    } else if (!whisper_->downloadingModels().contains(variant)) {
        const std::optional<EngineType> previousEngine = settings_->selectedEngine();
        const WhisperModelVariant previousVariant = settings_->selectedWhisperModel();
        settings_->setSelectedEngine(EngineType::whisperKit);
        settings_->setSelectedWhisperModel(variant);
        downloadWhisper(this, whisper_, settings_, viewModel_, variant, previousEngine, previousVariant);
    }
    redraw();
    syncParentBindings();
}

void TryItEngineSetup::toggleWhisperList() {
    isWhisperSubExpanded_ = !isWhisperSubExpanded_;
    redraw();
}

void TryItEngineSetup::cancelDownload() {
    const std::optional<EngineType> selected = selectedEngine();
    if (!selected || !isEngineDownloading(*selected)) return;
    if (*selected == EngineType::fluidAudio) {
        Console::printLine(QStringLiteral("[DEBUG] Cancelling the Parakeet model download"));
        downloads_->parakeetModelManager().cancelDownload();
    } else if (*selected == EngineType::whisperKit) {
        const WhisperModelVariant variant = settings_->selectedWhisperModel();
        Console::printLine(QStringLiteral("[DEBUG] Cancelling the download of model ") + rawValue(variant));
        whisper_->cancelDownload(variant);
    } else if (*selected == EngineType::qwen3) {
        Console::printLine(QStringLiteral("[DEBUG] Cancelling the Qwen3 model download"));
        if (const std::shared_ptr<Qwen3Runtime> runtime = settings_->factory().runtimes()->qwen3Runtime())
            runtime->cancelDownload();
    }
}

// ---------------------------------------------------------------------------
// Downloads: they outlive the panel; what they find lands in the stores.

namespace {

void endEngineDownload(EngineDownloadState& state, EngineType engine) {
    QSet<EngineType> downloading = state.downloadingEngines();
    downloading.remove(engine);
    state.setDownloadingEngines(downloading);
    QHash<EngineType, double> progress = state.downloadProgress();
    progress.remove(engine);
    state.setDownloadProgress(progress);
}

QCoro::Task<> preloadAfterDownload(QPointer<AppViewModel> viewModel) {
    if (!viewModel) co_return;
    QCoro::Task<> preload = viewModel->engine().preloadTranscriptionEngine();
    co_await preload;
}

}  // namespace

QCoro::Task<> TryItEngineSetup::downloadParakeet(QPointer<TryItEngineSetup> self, QPointer<EngineDownloadState> downloads,
                                                 QPointer<EngineSettingsManager> settings,
                                                 QPointer<AppViewModel> viewModel) {
    if (!downloads) co_return;
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        QCoro::Task<QString> download = downloads->parakeetModelManager().downloadModel([downloads](double fraction) {
            // Called from the download's context: the store is the main thread's.
            QMetaObject::invokeMethod(
                downloads, [downloads, fraction] { if (downloads) downloads->setProgress(fraction, EngineType::fluidAudio); },
                Qt::AutoConnection);
        });
        co_await download;
    } catch (const std::exception& error) {
        cancelled = EnginePickerView::wasCancelled(error);
        failure = describeFailure(error);
    }
    if (!downloads) co_return;
    if (failure) {
        endEngineDownload(*downloads, EngineType::fluidAudio);
        if (cancelled) {
            Console::printLine(QStringLiteral("[DEBUG] Parakeet model download cancelled"));
            co_return;
        }
        if (self) self->handleDownloadFailure(EngineType::fluidAudio, *failure);
        else Console::printLine(QStringLiteral("[ERROR] fluidaudio download failed: ") + *failure);
        co_return;
    }
    QSet<EngineType> downloaded = downloads->downloadedEngines();
    downloaded.insert(EngineType::fluidAudio);
    downloads->setDownloadedEngines(downloaded);
    endEngineDownload(*downloads, EngineType::fluidAudio);
    if (settings) settings->setSelectedEngine(EngineType::fluidAudio);
    co_await preloadAfterDownload(viewModel);
}

QCoro::Task<> TryItEngineSetup::downloadQwen3(QPointer<TryItEngineSetup> self, QPointer<EngineDownloadState> downloads,
                                              QPointer<EngineSettingsManager> settings, QPointer<AppViewModel> viewModel) {
    if (!downloads || !settings) co_return;
    const std::shared_ptr<Qwen3Runtime> runtime = settings->factory().runtimes()->qwen3Runtime();
    if (!runtime) {
        endEngineDownload(*downloads, EngineType::qwen3);
        co_return;
    }
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        const ProgressReport progress([downloads](double fraction) {
            // Reported where the download runs: the store is the main thread's.
            QMetaObject::invokeMethod(
                downloads, [downloads, fraction] { if (downloads) downloads->setProgress(fraction, EngineType::qwen3); },
                Qt::AutoConnection);
        });
        QCoro::Task<QString> fetch = async::onWorkerPool([runtime, progress] { return runtime->downloadModels(progress); });
        co_await fetch;
    } catch (const std::exception& error) {
        cancelled = EnginePickerView::wasCancelled(error);
        failure = describeFailure(error);
    }
    if (!downloads) co_return;
    if (cancelled) {
        Console::printLine(QStringLiteral("[DEBUG] Qwen3 model download cancelled"));
        endEngineDownload(*downloads, EngineType::qwen3);
        co_return;
    }
    if (failure) {
        endEngineDownload(*downloads, EngineType::qwen3);
        if (self) self->handleDownloadFailure(EngineType::qwen3, *failure);
        else Console::printLine(QStringLiteral("[ERROR] qwen3 download failed: ") + *failure);
        co_return;
    }
    QSet<EngineType> downloaded = downloads->downloadedEngines();
    downloaded.insert(EngineType::qwen3);
    downloads->setDownloadedEngines(downloaded);
    endEngineDownload(*downloads, EngineType::qwen3);
    if (settings) settings->setSelectedEngine(EngineType::qwen3);
    co_await preloadAfterDownload(viewModel);
}

QCoro::Task<> TryItEngineSetup::downloadWhisper(QPointer<TryItEngineSetup> self, QPointer<WhisperModelManager> whisper,
                                                QPointer<EngineSettingsManager> settings, QPointer<AppViewModel> viewModel,
                                                WhisperModelVariant variant,
                                                std::optional<EngineType> previousEngine,
                                                WhisperModelVariant previousVariant) {
    if (!whisper) co_return;
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        QCoro::Task<> download = whisper->downloadModel(variant);
        co_await download;
    } catch (const std::exception& error) {
        cancelled = EnginePickerView::wasCancelled(error);
        failure = describeFailure(error);
    }
    if (cancelled) {
        Console::printLine(QStringLiteral("[DEBUG] Download of model ") + rawValue(variant) + QStringLiteral(" cancelled"));
        // The choice before it comes back, unless another was made meanwhile.
        if (settings && whisper && settings->selectedEngine() == EngineType::whisperKit &&
            settings->selectedWhisperModel() == variant && !whisper->downloadedModels().contains(variant) &&
            !(previousEngine == EngineType::whisperKit && previousVariant == variant)) {
            settings->setSelectedWhisperModel(previousVariant);
            settings->setSelectedEngine(previousEngine);
        }
        if (self) {
            self->redraw();
            self->syncParentBindings();
        }
        co_return;
    }
    if (failure) {
        if (self) self->handleDownloadFailure(EngineType::whisperKit, *failure, variant);
        else Console::printLine(QStringLiteral("[ERROR] whisperkit download failed: ") + *failure);
        co_return;
    }
    if (!whisper || !whisper->downloadedModels().contains(variant)) co_return;
    if (settings) {
        settings->setSelectedEngine(EngineType::whisperKit);
        settings->setSelectedWhisperModel(variant);
    }
    co_await preloadAfterDownload(viewModel);
}

void TryItEngineSetup::bannerAction() {
    // "Try again" after a failed Whisper size is that size again; after
    // another engine's failure the button offers Whisper Small.
    const WhisperModelVariant variant = lastFailedEngine_ == EngineType::whisperKit && lastFailedWhisperVariant_
                                            ? *lastFailedWhisperVariant_
                                            : WhisperModelVariant::small;
    selectWhisperVariant(variant);
}

void TryItEngineSetup::handleDownloadFailure(EngineType engine, const QString& description,
                                             std::optional<WhisperModelVariant> variant) {
    lastFailedEngine_ = engine;
    lastFailedWhisperVariant_ = engine == EngineType::whisperKit ? variant : std::nullopt;
    downloadErrorMessage_ = EnginePickerView::downloadFailedText(description);
    Console::printLine(QStringLiteral("[ERROR] ") + rawValue(engine) + QStringLiteral(" download failed: ") + description);
    if (isEngineAvailable(EngineType::appleSpeechAnalyzer)) {
        didAutoFallback_ = true;
        settings_->setSelectedEngine(EngineType::appleSpeechAnalyzer);
        startPreload();
    } else {
        // The selection stays on the failed engine; the banner offers the way on.
        didAutoFallback_ = false;
    }
    redraw();
    syncParentBindings();
}
