/*
 * Builds and runs the panel where a first-time user picks a speech engine, downloads its model and
 * sees why something failed. The widgets are made once; from then on redraw() derives what they
 * show from the settings, the model service and a few local flags, and syncParentBindings() passes
 * readiness, the busy text and demo availability to the host and the flow state. The first show
 * starts an asynchronous preparation that settles the initial engine. Clicks then go through
 * selectEngine() or selectWhisperVariant(), which clear the last failure and either preload a
 * model on disk or start a download that can outlast the panel.
 */
#include "ui/onboarding/try_it_engine_setup.h"

#include "controller/app_view_model.h"
#include "controller/engine_lifecycle.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "controller/engine_model_service.h"
#include "engines/engine_download_state.h"
#include "engines/whisper_model_manager.h"
#include "settings/engine_settings_manager.h"
#include "ui/onboarding/onboarding_engine_cards.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cmath>

using namespace settings_ui;

namespace {


// Scales the alpha the colour already has instead of replacing it: at opacity 0.08 an opaque
// colour ends at 0.08, one at 0.5 ends at 0.04. The colour is taken by value, so the caller's copy
// keeps its alpha.
QColor faded(QColor colour, double opacity) {
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

QString parakeetSize() { return EngineModelService::sizeLabel(EngineType::fluidAudio); }
QString qwen3Size() { return EngineModelService::sizeLabel(EngineType::qwen3); }

// The height of a line of text in `style` over the widget font `base`:
// the size of the symbols beside such text.
int lineHeight(TextStyle style, const QFont& base) { return QFontMetrics(settings_ui::font(style, base)).height(); }

// The whole percent of a fraction, cut toward zero.
qlonglong percent(double fraction) { return qlonglong(settings_ui::wholePercent(fraction)); }

// Five glyphs for a rating from 0 to 5: a rating of 3 gives three filled and two hollow stars. The
// hollow part is 5 minus the rating, so a rating above 5 would make the row longer than five.
QString stars(WhisperModelVariant variant) {
    const int filled = EngineModelService::rating(variant);
    return QString(filled, QChar(0x2605)) + QString(5 - filled, QChar(0x2606));
}

}  // namespace

// The sizes offered here, in the order of their cards. buildCards() makes the cards from this list
// and redrawWhisperSizes() looks them up by it, so both must keep walking the same list; a size
// without a card would give a null pointer there. The list is built once, so the returned
// reference stays valid.
const QList<WhisperModelVariant>& TryItEngineSetup::whisperOnboardingVariants() {
    static const QList<WhisperModelVariant> variants{WhisperModelVariant::small, WhisperModelVariant::medium,
                                                     WhisperModelVariant::largeV3};
    return variants;
}

// Delegates with the shared instances, so that both constructors go through one setup path and
// another caller can hand in its own settings and managers.
TryItEngineSetup::TryItEngineSetup(AppViewModel* viewModel, OnboardingFlowState* state, QWidget* parent)
    : TryItEngineSetup(viewModel, state, EngineSettingsManager::shared(), WhisperModelManager::shared(),
                       EngineDownloadState::shared(), parent) {}

// The settings, the managers and the service are kept as pointers to objects that belong to
// others; the panel does not delete them.
TryItEngineSetup::TryItEngineSetup(AppViewModel* viewModel, OnboardingFlowState* state,
                                   EngineSettingsManager& engineSettings, WhisperModelManager& whisperModels,
                                   EngineDownloadState& engineDownloads, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      state_(state),
      settings_(&engineSettings),
      whisper_(&whisperModels),
      models_(&EngineModelService::over(engineSettings, whisperModels, engineDownloads)) {
    setObjectName(QStringLiteral("tryItEngineSetup"));
    // Must come before the first redraw(), which uses the header, cards, prompt, cancel button and
    // banner without checking them for null.
    build();
    // Redraw first, then tell the host: listeners to the readiness and busy signals find the panel
    // already showing the state they are told about.
    const auto follow = [this] {
        redraw();
        syncParentBindings();
    };
    // The choice, the models and their downloads are the service's.
    connect(models_, &EngineModelService::changed, this, follow);
    // Brings the fresh widgets in line with the stored state. The host bindings are not synced
    // here; that happens when preparation starts or the service reports a change.
    redraw();
}

TryItEngineSetup::~TryItEngineSetup() = default;

// ---------------------------------------------------------------------------
// Building

void TryItEngineSetup::build() {
    // Top to bottom: the box with header and cards, the Parakeet prompt, the cancel button, the
    // failure banner. The last three are hidden and shown by redraw(), so they sit outside the box
    // and can appear while it is closed.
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
    boxLayout->addWidget(buildHeader(box));
    boxLayout->addWidget(buildCards(box));

    outer->addWidget(buildParakeetPrompt());
    outer->addWidget(buildCancelButton(), 0, Qt::AlignHCenter);
    banner_ = new TryItDownloadFailureBanner(this);
    connect(banner_, &TryItDownloadFailureBanner::pickLighterModel, this, &TryItEngineSetup::bannerAction);
    outer->addWidget(banner_);
}

QWidget* TryItEngineSetup::buildHeader(QWidget* box) {
    // The header, a button that opens and closes the cards: a chevron, the
    // chip's symbol, "Speech model" and the state in a second line.
    header_ = new LayoutButton(box);
    header_->setObjectName(QStringLiteral("tryItEngineHeader"));
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(2, 2, 2, 2);
    headerRow->setSpacing(10);
    chevron_ = makeSymbolLabel(QStringLiteral("chevron.right"), shade(this, Shade::secondary),
                               lineHeight(TextStyle::caption, QWidget::font()), header_);
    // The symbols and labels lie on top of the header button. Letting the mouse through means a
    // click on them reaches the button, so the whole row opens and closes the cards.
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    headerRow->addWidget(chevron_, 0, Qt::AlignVCenter);
    QLabel* cpu = makeSymbolLabel(QStringLiteral("cpu"), kit::accent(header_),
                                  lineHeight(TextStyle::subheadline, QWidget::font()), header_);
    cpu->setAttribute(Qt::WA_TransparentForMouseEvents);
    headerRow->addWidget(cpu, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    QLabel* title = makeLabel(L10n::string("Speech model"), TextStyle::subheadline, Shade::primary, true, header_);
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
    return header_;
}

QWidget* TryItEngineSetup::buildCards(QWidget* box) {
    // One card per engine, Whisper's opening the list of its sizes.
    cardsArea_ = new QWidget(box);
    cardsArea_->setObjectName(QStringLiteral("tryItEngineCards"));
    auto* cards = new QVBoxLayout(cardsArea_);
    cards->setContentsMargins(0, 10, 0, 0);
    cards->setSpacing(8);
    // These three engines have one model each, so a click on the card is a choice of engine.
    // Whisper's card is made separately below because its click opens a list instead.
    for (EngineType engine : {EngineType::appleSpeechAnalyzer, EngineType::fluidAudio, EngineType::qwen3}) {
        auto* card = new EngineDisclosureCard(cardsArea_);
        card->setObjectName(QStringLiteral("onboardingEngineCard.") + rawValue(engine));
        // The engine is captured by value: the loop variable is gone by the time the card is
        // clicked.
        connect(card, &QPushButton::clicked, this, [this, engine] { selectEngine(engine); });
        cards_.insert(engine, card);
        cards->addWidget(card);
    }
    auto* whisperCard = new EngineDisclosureCard(cardsArea_);
    whisperCard->setObjectName(QStringLiteral("onboardingEngineCard.") + rawValue(EngineType::whisperKit));
    connect(whisperCard, &QPushButton::clicked, this, &TryItEngineSetup::toggleWhisperList);
    cards_.insert(EngineType::whisperKit, whisperCard);
    cards->addWidget(whisperCard);
    // Added after Whisper's card and indented by 16, so the sizes unfold directly beneath the card
    // they belong to.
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
    return cardsArea_;
}

QWidget* TryItEngineSetup::buildParakeetPrompt() {
    // Below the closed box: the download of the chosen Parakeet model.
    parakeetPrompt_ = new QWidget(this);
    parakeetPrompt_->setObjectName(QStringLiteral("tryItParakeetPrompt"));
    auto* prompt = new QVBoxLayout(parakeetPrompt_);
    prompt->setContentsMargins(12, 0, 12, 0);
    prompt->setSpacing(6);
    // The size is put into the text once, here; redraw() changes the button's visibility but not
    // its label.
    parakeetButton_ = new QPushButton(L10n::string(QStringLiteral("Download Parakeet (%@)"), {parakeetSize()}),
                                      parakeetPrompt_);
    parakeetButton_->setObjectName(QStringLiteral("tryItDownloadParakeet"));
    const int symbolSize = lineHeight(TextStyle::subheadline, QWidget::font());
    parakeetButton_->setIcon(symbolIcon(QStringLiteral("arrow.down.circle.fill"), Qt::white, symbolSize));
    setAccentProminentStyle(parakeetButton_, palette().color(QPalette::Highlight));
    // Takes the same path as a click on the Parakeet card. As the prompt is shown only while the
    // model is neither on disk nor downloading, this normally selects Parakeet and starts the
    // download.
    connect(parakeetButton_, &QPushButton::clicked, this, [this] { selectEngine(EngineType::fluidAudio); });
    prompt->addWidget(parakeetButton_);
    QLabel* promptNote =
        makeLabel(L10n::string("Required for transcription. Or pick a different engine above."), TextStyle::caption, Shade::secondary,
                  true, parakeetPrompt_);
    promptNote->setAlignment(Qt::AlignHCenter);
    prompt->addWidget(promptNote);
    return parakeetPrompt_;
}

QWidget* TryItEngineSetup::buildCancelButton() {
    cancelButton_ = new QPushButton(L10n::string("Cancel download"), this);
    cancelButton_->setObjectName(QStringLiteral("onboardingDownloadCancel"));
    // Inside a dialog an auto-default button can be triggered by Return; turning that off keeps
    // the key from stopping a download by accident.
    cancelButton_->setAutoDefault(false);
    cancelButton_->setIcon(symbolIcon(QStringLiteral("xmark"), shade(this, Shade::secondary),
                                      lineHeight(TextStyle::caption, QWidget::font())));
    setTextStyle(cancelButton_, TextStyle::caption);
    connect(cancelButton_, &QPushButton::clicked, this, &TryItEngineSetup::cancelDownload);
    return cancelButton_;
}

// ---------------------------------------------------------------------------
// Derived state

std::optional<EngineType> TryItEngineSetup::selectedEngine() const {
    // Empty both when nothing has been chosen and when there are no settings. A value therefore
    // implies settings_ is set, which headerSubtitle() and cancelDownload() rely on when they read
    // the Whisper size.
    return settings_ ? settings_->selectedEngine() : std::nullopt;
}

// Decides whether a card is shown, while isEngineAvailable() decides whether the engine can run.
// The two differ on purpose: the platform recogniser without a model for the language is offered
// but not available, so its card stays visible and gives the reason.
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

// Two conditions for the platform recogniser, one for the others: being listed by the settings is
// enough except where a language model is needed as well.
bool TryItEngineSetup::isEngineAvailable(EngineType engine) const {
    if (!settings_ || !settings_->availableEngines().contains(engine)) return false;
    // The platform recogniser can transcribe only a language it has a model for.
    if (engine == EngineType::appleSpeechAnalyzer)
        return settings_->appleSpeechAvailability() == AppleSpeechAvailability::available;
    return true;
}

// A size needs both the engine itself to run here and no reason of its own against it.
bool TryItEngineSetup::isVariantAvailable(WhisperModelVariant variant) const {
    return isEngineAvailable(EngineType::whisperKit) && whisper_ && !whisper_->unavailableReason(variant);
}

// For Whisper this looks at the selected size alone. With Small selected while Medium downloads
// the answer is false, although the Whisper card shows progress, because that card asks
// firstDownloadingVariant().
bool TryItEngineSetup::isEngineDownloading(EngineType engine) const {
    switch (engine) {
    case EngineType::fluidAudio:
    case EngineType::qwen3: return models_ && models_->isDownloading(engine);
    case EngineType::whisperKit:
        return models_ && settings_ && models_->isDownloading(settings_->selectedWhisperModel());
    case EngineType::appleSpeechAnalyzer: return false;
    }
    return false;
}

// Ready means the model is on disk and the engine can run; a model left on disk does not count
// where its engine is unavailable. For Whisper the selected size is the one that has to be there.
bool TryItEngineSetup::isEngineReady(EngineType engine) const {
    switch (engine) {
    case EngineType::fluidAudio:
    case EngineType::qwen3: return models_ && models_->isOnDisk(engine) && isEngineAvailable(engine);
    case EngineType::whisperKit:
        return models_ && settings_ && models_->isOnDisk(settings_->selectedWhisperModel()) &&
               isEngineAvailable(engine);
    // No download: ready wherever its model for the language is installed.
    case EngineType::appleSpeechAnalyzer: return isEngineAvailable(engine);
    }
    return false;
}

// A running download of the selected model rules out readiness even if isEngineReady() would say
// yes, so the host never gets "ready" together with a download text.
bool TryItEngineSetup::computedModelReady() const {
    if (isPreparingEngine_) return false;
    const std::optional<EngineType> selected = selectedEngine();
    if (!selected || isEngineDownloading(*selected)) return false;
    return isEngineReady(*selected);
}

// A download of the selected engine takes precedence over the loading text; with neither there is
// no value, and the host has nothing to report. Progress of 0.42 reads as "42%", the doubled
// percent sign in the format standing for one.
std::optional<QString> TryItEngineSetup::computedBusyDescription() const {
    const std::optional<EngineType> selected = selectedEngine();
    if (selected && isEngineDownloading(*selected)) {
        switch (*selected) {
        case EngineType::fluidAudio:
            return L10n::string(QStringLiteral("Downloading Parakeet (%@)… %lld%%"),
                                {parakeetSize(), percent(models_->progress(EngineType::fluidAudio))});
        case EngineType::whisperKit: {
            const WhisperModelVariant variant = settings_->selectedWhisperModel();
            return L10n::string(QStringLiteral("Downloading Whisper %@ (%@)… %lld%%"),
                                {displayName(variant), EngineModelService::sizeLabel(variant), percent(models_->progress(variant))});
        }
        // Names the size without a percentage, in step with the Qwen3 card, which is marked as
        // downloading but is given no progress value.
        case EngineType::qwen3: return L10n::string(QStringLiteral("Downloading Qwen3 (%@)…"), {qwen3Size()});
        // isEngineDownloading() is false for the platform recogniser, so this case only completes
        // the switch.
        case EngineType::appleSpeechAnalyzer: break;
        }
    }
    if (isPreparingEngine_) return L10n::string("Loading speech model…");
    return std::nullopt;
}

bool TryItEngineSetup::computedDemoUnavailable() const {
    // While the engine is still being prepared an empty or unusable choice is not final, so the
    // demo is not written off yet.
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

// Follows the stored choice whether or not its model has been downloaded, so the closed box names
// the engine that is being fetched as well.
QString TryItEngineSetup::headerSubtitle() const {
    const std::optional<EngineType> selected = selectedEngine();
    if (!selected) return L10n::string("Not selected");
    switch (*selected) {
    case EngineType::appleSpeechAnalyzer: return L10n::string("Built-in · No download · More accurate models here");
    case EngineType::fluidAudio: return QStringLiteral("Parakeet · ") + parakeetSize();
    case EngineType::qwen3: return QStringLiteral("Qwen3 · ") + qwen3Size();
    case EngineType::whisperKit: {
        const WhisperModelVariant variant = settings_->selectedWhisperModel();
        return QStringLiteral("Whisper ") + displayName(variant) + QStringLiteral(" · ") + sizeLabel(variant);
    }
    }
    return QString();
}

// Walks the full list of variants instead of the sizes offered here, so a running download counts
// even if its size has no card in this panel. If several run, the first in list order is reported.
std::optional<WhisperModelVariant> TryItEngineSetup::firstDownloadingVariant() const {
    if (!whisper_) return std::nullopt;
    for (WhisperModelVariant variant : allWhisperModelVariants())
        if (models_->isDownloading(variant)) return variant;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Drawing

void TryItEngineSetup::redraw() {
    // Everything shown is derived afresh from the current state, so it can be called at any time
    // and as often as needed. Without the settings or the models nothing is drawn and changed() is
    // not emitted.
    if (!settings_ || !whisper_ || !models_) return;
    const std::optional<EngineType> selected = selectedEngine();
    redrawHeader();
    cardsArea_->setVisible(isExpanded_);
    redrawEngineCards(selected);
    redrawWhisperSizes(selected);
    // Shown only when Parakeet is chosen, can run, and still has to be fetched. With the box open
    // its card offers the same download, so the prompt would be a duplicate.
    parakeetPrompt_->setVisible(!isExpanded_ && selected == EngineType::fluidAudio &&
                                isEngineAvailable(EngineType::fluidAudio) &&
                                !models_->isOnDisk(EngineType::fluidAudio) &&
                                !models_->isDownloading(EngineType::fluidAudio));
    // Only the downloads that can be stopped: Parakeet's and the Whisper sizes'.
    cancelButton_->setVisible(selected && isEngineDownloading(*selected));
    redrawBanner();
    // Last, when the visibility of each part is settled, so a listener that measures the panel
    // gets its new state.
    emit changed();
}

void TryItEngineSetup::redrawHeader() {
    subtitle_->setText(headerSubtitle());
    // Reuses the height the label got when it was built, so the symbol keeps its size through each
    // redraw; 12 stands in while the label has no width.
    const int chevronSize = chevron_->width() > 0 ? chevron_->height() : 12;
    chevron_->setPixmap(symbolIcon(isExpanded_ ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                                   shade(this, Shade::secondary), chevronSize)
                            .pixmap(chevronSize, chevronSize));
    // The visible words are separate labels, not the button's own text. Without this name a screen
    // reader would not get the title and the current choice from the button.
    header_->setAccessibleName(L10n::string("Speech model") + QStringLiteral(", ") + subtitle_->text());
}

// Each block starts from a fresh Fields, so a value left unset, such as the progress of an engine
// that is not downloading, falls back to its default and does not carry over from another card or
// an earlier redraw.
void TryItEngineSetup::redrawEngineCards(std::optional<EngineType> selected) {
    const QString noOnnx = L10n::string(QStringLiteral("engine.onnx_runtime_missing"));
    {
        EngineDisclosureCard::Fields f;
        f.title = L10n::string("Instant & lightweight");
        f.techSubtitle = L10n::string("Built-in");
        f.sizeLabel = L10n::string("No download");
        f.isAvailable = isEngineAvailable(EngineType::appleSpeechAnalyzer);
        // The bullets double as the explanation: when the engine cannot run, its selling points
        // give way to a single line naming the language that has no model.
        f.bullets = f.isAvailable ? QStringList{L10n::string("Works offline"), L10n::string("Lowest battery use"), L10n::string("Smallest footprint")}
                                  : QStringList{L10n::string(QStringLiteral("engine.apple.locale_unsupported"),
                                                             {settings_->appleSpeechAvailability().language()})};
        f.isSelected = selected == EngineType::appleSpeechAnalyzer;
        cards_[EngineType::appleSpeechAnalyzer]->setFields(f);
        cards_[EngineType::appleSpeechAnalyzer]->setVisible(isEngineOffered(EngineType::appleSpeechAnalyzer));
    }
    {
        EngineDisclosureCard::Fields f;
        f.title = L10n::string("Multilingual & better accuracy");
        f.techSubtitle = QStringLiteral("Parakeet");
        f.sizeLabel = parakeetSize();
        f.isAvailable = isEngineAvailable(EngineType::fluidAudio);
        f.bullets = f.isAvailable ? QStringList{L10n::string("State-of-the-art transcription accuracy"),
                                                L10n::string("Near-instant transcription (~80 ms)"), L10n::string("25 supported languages")}
                                  : QStringList{noOnnx};
        f.isSelected = selected == EngineType::fluidAudio;
        f.isDownloading = models_->isDownloading(EngineType::fluidAudio);
        if (f.isDownloading) f.downloadProgress = models_->progress(EngineType::fluidAudio);
        cards_[EngineType::fluidAudio]->setFields(f);
    }
    {
        EngineDisclosureCard::Fields f;
        f.title = L10n::string("Best for long-form Asian languages");
        f.techSubtitle = QStringLiteral("Qwen3");
        f.sizeLabel = qwen3Size();
        f.bullets = QStringList{L10n::string("Excels on Chinese, Japanese & Korean"), L10n::string("Strong on long recordings"),
                                L10n::string("30 languages")};
        f.isSelected = selected == EngineType::qwen3;
        f.isDownloading = models_->isDownloading(EngineType::qwen3);
        cards_[EngineType::qwen3]->setFields(f);
        // Offered and available are the same test for Qwen3, so the card disappears where the
        // engine cannot run and needs no bullet explaining why, unlike Parakeet's and Whisper's.
        cards_[EngineType::qwen3]->setVisible(isEngineOffered(EngineType::qwen3));
    }
    {
        EngineDisclosureCard::Fields f;
        f.title = L10n::string("Versatile multilingual");
        f.techSubtitle = QStringLiteral("Whisper");
        f.sizeLabel = L10n::string("varies");
        f.isAvailable = isEngineAvailable(EngineType::whisperKit);
        f.bullets = f.isAvailable ? QStringList{L10n::string("OpenAI's reference model"), L10n::string("99 languages"), L10n::string("Pick your size below")}
                                  : QStringList{noOnnx};
        f.isSelected = selected == EngineType::whisperKit;
        // Any size under way marks the Whisper card, selected or not, so progress is visible even
        // with the list of sizes closed.
        if (const std::optional<WhisperModelVariant> downloading = firstDownloadingVariant()) {
            f.isDownloading = true;
            f.downloadProgress = models_->progress(*downloading);
        }
        cards_[EngineType::whisperKit]->setFields(f);
    }
}

void TryItEngineSetup::redrawWhisperSizes(std::optional<EngineType> selected) {
    // The flag remembers that the user opened the list, but the list stays hidden while Whisper
    // cannot run.
    variantList_->setVisible(isWhisperSubExpanded_ && isEngineAvailable(EngineType::whisperKit));
    for (WhisperModelVariant variant : whisperOnboardingVariants()) {
        EngineDisclosureCard::Fields f;
        f.title = QStringLiteral("Whisper ") + displayName(variant);
        f.techSubtitle = stars(variant);
        f.sizeLabel = EngineModelService::sizeLabel(variant);
        f.isAvailable = isVariantAvailable(variant);
        // A size without a published export says why it cannot be had.
        if (const std::optional<QString> reason = whisper_->unavailableReason(variant)) f.bullets = {*reason};
        // Both halves are needed: the settings keep a Whisper size even while another engine is
        // chosen, and the size alone would then mark a second card as selected.
        f.isSelected = selected == EngineType::whisperKit && settings_->selectedWhisperModel() == variant;
        f.isDownloading = models_->isDownloading(variant);
        if (f.isDownloading) f.downloadProgress = models_->progress(variant);
        variantCards_[variant]->setFields(f);
    }
}

void TryItEngineSetup::redrawBanner() {
    TryItDownloadFailureBanner::Fields banner;
    banner.message = downloadErrorMessage_;
    banner.didAutoFallback = didAutoFallback_;
    // Chooses between trying the failed Whisper size again and offering a lighter model; after a
    // failure of Parakeet or Qwen3 it is false and Whisper Small is what is offered.
    banner.isRetryOfSameModel = lastFailedEngine_ == EngineType::whisperKit;
    banner.lighterModelSize = sizeLabel(WhisperModelVariant::small);
    banner_->setFields(banner);
    // Opening the box hides the banner but keeps the message, so closing the box without a choice
    // brings it back. A new choice clears it through resetForEngineChange().
    banner_->setVisible(!isExpanded_ && downloadErrorMessage_.has_value());
    // The size the button downloads is offered only where it can run.
    const WhisperModelVariant offered =
        banner.isRetryOfSameModel && lastFailedWhisperVariant_ ? *lastFailedWhisperVariant_ : WhisperModelVariant::small;
    // Applied after setFields() so that it has the last word on the button. The offered size must
    // be worked out by the same rule as in bannerAction(), or the button would be judged by a
    // different size from the one it downloads. After a fallback to the built-in engine the button
    // is left as the banner set it.
    if (!didAutoFallback_ && !isVariantAvailable(offered)) banner_->button()->setVisible(false);
}

// Signals go out on a change only. Moving from 41% to 42% changes the busy text and emits once; a
// step within the same percent gives the same text and emits nothing. Each stored value is updated
// before its signal, so a slot that causes another sync does not emit the same change twice.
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
    // The flow state is set on each call, changed or not, because resetForEngineChange() writes to
    // it directly and the comparison above would not notice.
    if (state_) {
        state_->setDemoUnavailable(computedDemoUnavailable());
        state_->setEngineReady(isModelReady_);
    }
}

void TryItEngineSetup::setExpanded(bool expanded) {
    // resetForEngineChange() closes the box whether or not it was open; this keeps that from
    // emitting expandedChanged() for nothing.
    if (expanded == isExpanded_) return;
    isExpanded_ = expanded;
    redraw();
    emit expandedChanged(expanded);
}

// ---------------------------------------------------------------------------
// Preparation

void TryItEngineSetup::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored, and are no reason to prepare. The flag covers the panel being hidden and shown
    // again.
    if (event->spontaneous() || preparationStarted_) return;
    preparationStarted_ = true;
    runPreparation();
}

QCoro::Task<> TryItEngineSetup::runPreparation() {
    // The page may be destroyed while the coroutine is suspended. After the await no member may be
    // touched before this pointer has been checked; the same pattern recurs in prepareEngine().
    QPointer<TryItEngineSetup> self(this);
    // Publishes the state before the wait, so the host can show that the engine is being prepared
    // instead of its previous state.
    syncParentBindings();
    QCoro::Task<> prepare = prepareEngine();
    co_await prepare;
    if (!self) co_return;
    syncParentBindings();
}

// The order of the tests matters. A download under way wins over the rest, so the choice is not
// changed underneath it. Otherwise a stored engine that can run is kept, and a missing or unusable
// one is replaced: Qwen3 stored with only Parakeet available gives automatic.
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
    // Set here too, so that calling this directly before the panel is shown does not lead to a
    // second run from showEvent().
    preparationStarted_ = true;
    if (models_) {
        // The decision below depends on what is on disk and what is downloading, so the service is
        // refreshed first.
        QCoro::Task<> refresh = models_->refresh();
        co_await refresh;
    }
    if (!self || !models_ || !settings_ || !whisper_) co_return;
    // Any Whisper size counts here, not just the selected one, in contrast to
    // isEngineDownloading().
    const bool inFlight = models_->isDownloading(EngineType::fluidAudio) || !whisper_->downloadingModels().isEmpty() ||
                          models_->isDownloading(EngineType::qwen3);
    // The platform recogniser counts as available only with a model for the language.
    QList<EngineType> available = settings_->availableEngines();
    // Without this a stored platform recogniser with no model for the language would be in the
    // list and be kept. Removed from the local copy, it leads to the automatic choice.
    if (!isEngineAvailable(EngineType::appleSpeechAnalyzer)) available.removeAll(EngineType::appleSpeechAnalyzer);
    const Decision decision = initialEngineDecision(selectedEngine(), available, inFlight);
    // Cleared before the redraw and sync below: as long as it is set, computedModelReady() and
    // computedDemoUnavailable() both answer false.
    isPreparingEngine_ = false;
    switch (decision) {
    case Decision::wait: break;
    case Decision::automatic:
        applyAutomaticChoice();
        // The automatic choice can be an engine whose model is still to be fetched. Nothing is
        // loaded or downloaded then; with Parakeet the prompt under the closed box leaves that
        // step to the user.
        if (selectedEngine() && isEngineReady(*selectedEngine())) startPreload();
        break;
    case Decision::keep:
        // Reading the value without a test is fine here: initialEngineDecision() returns keep only
        // for a selection that exists.
        if (isEngineReady(*selectedEngine())) startPreload();
        break;
    }
    // Starts with the sizes unfolded when Whisper is chosen or one of its models is on its way, so
    // the relevant card is in view once the box is opened.
    isWhisperSubExpanded_ = selectedEngine() == EngineType::whisperKit || !whisper_->downloadingModels().isEmpty();
    redraw();
    syncParentBindings();
    emit prepared();
}

// Starts the load and returns at once. The coroutine gets the view model as a parameter, which is
// copied into its frame; a capture would live in the temporary lambda and be gone after the first
// suspension.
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
    // Forgets the last failure before a new choice is acted on. Otherwise the old banner would
    // stay, and computedDemoUnavailable() would go on reporting the demo as impossible while the
    // newly chosen engine is not ready.
    downloadErrorMessage_.reset();
    didAutoFallback_ = false;
    lastFailedEngine_.reset();
    lastFailedWhisperVariant_.reset();
    if (state_) state_->setDemoUnavailable(false);
    // Redraws only if the box was open, and then still with the old selection. The callers
    // therefore redraw and sync themselves once the settings are written.
    setExpanded(false);
}

void TryItEngineSetup::selectEngine(EngineType engine) {
    if (!settings_ || !models_) return;
    switch (engine) {
    case EngineType::appleSpeechAnalyzer:
        // Tested before the reset, so a click on a card that cannot run leaves the box open and
        // the last failure message in place.
        if (!isEngineAvailable(engine)) return;
        resetForEngineChange();
        settings_->setSelectedEngine(engine);
        startPreload();
        break;
    case EngineType::fluidAudio:
    case EngineType::qwen3:
        if (!isEngineAvailable(engine)) return;
        resetForEngineChange();
        if (models_->isOnDisk(engine)) {
            settings_->setSelectedEngine(engine);
            startPreload();
        } else if (models_->isDownloading(engine)) {
            // Already on its way: nothing more, the selection stays.
        } else {
            // Selected before the download starts, because the busy text and the cancel button
            // look at the selected engine. It also means the choice stays on this engine if the
            // download fails and there is no fallback.
            settings_->setSelectedEngine(engine);
            download(this, models_, viewModel_, engine, std::nullopt);
        }
        break;
    // Whisper has no single model to choose, so its engine becomes selected through a size and not
    // here. The failure state is left alone.
    case EngineType::whisperKit: toggleWhisperList(); break;
    }
    redraw();
    syncParentBindings();
}

// A size already on disk is selected at once. For one that must be fetched, this method leaves the
// settings alone and download() writes engine and size when the file has arrived. If that size is
// downloading already, only the failure state is cleared and the box closed.
void TryItEngineSetup::selectWhisperVariant(WhisperModelVariant variant) {
    if (!settings_ || !models_ || !isVariantAvailable(variant)) return;
    resetForEngineChange();
    if (models_->isOnDisk(variant)) {
        settings_->setSelectedEngine(EngineType::whisperKit);
        settings_->setSelectedWhisperModel(variant);
        startPreload();
    } else if (!models_->isDownloading(variant)) {
        download(this, models_, viewModel_, EngineType::whisperKit, variant);
    }
    redraw();
    syncParentBindings();
}

// Changes what is visible and nothing else: neither the selection nor a running download is
// affected.
void TryItEngineSetup::toggleWhisperList() {
    isWhisperSubExpanded_ = !isWhisperSubExpanded_;
    redraw();
}

void TryItEngineSetup::cancelDownload() {
    const std::optional<EngineType> selected = selectedEngine();
    if (!selected || !models_ || !isEngineDownloading(*selected)) return;
    // Whisper downloads are addressed by size, so the selected size is the one stopped; another
    // size under way continues. For a download this panel started, the end comes back through
    // download() as cancelled, which refreshes the panel.
    if (*selected == EngineType::whisperKit) models_->cancel(settings_->selectedWhisperModel());
    else models_->cancel(*selected);
}

// ---------------------------------------------------------------------------
// Downloads: the service runs them; they outlive the panel.

QCoro::Task<> TryItEngineSetup::download(QPointer<TryItEngineSetup> self, QPointer<EngineModelService> models,
                                         QPointer<AppViewModel> viewModel, EngineType engine,
                                         std::optional<WhisperModelVariant> variant) {
    // Works through its parameters and not through members, since the panel, the service or the
    // view model may vanish during the wait. Each is a guarded pointer and is tested again before
    // use after an await.
    if (!models) co_return;
    EngineModelService::DownloadOptions options;
    options.choose = true;
    EngineModelService::Result result;
    if (variant) {
        QCoro::Task<EngineModelService::Result> fetch = models->download(*variant, options);
        result = co_await fetch;
    } else {
        QCoro::Task<EngineModelService::Result> fetch = models->download(engine, options);
        result = co_await fetch;
    }
    switch (result.outcome) {
    // Whoever started the running download sees it through, so this call must not select or
    // preload anything as well.
    case EngineModelService::Outcome::alreadyDownloading: co_return;
    // Stopping is the user's wish and not a failure: no banner, no fallback, just a refresh if the
    // panel still exists.
    case EngineModelService::Outcome::cancelled:
        if (self) {
            self->redraw();
            self->syncParentBindings();
        }
        co_return;
    case EngineModelService::Outcome::failed:
        if (self) self->handleDownloadFailure(engine, result.description, variant);
        co_return;
    case EngineModelService::Outcome::downloaded: break;
    }
    // Does not depend on the panel: if the user has moved on to another page, the finished Whisper
    // size still becomes the selection and is preloaded below.
    if (variant && models && models->settings()) {
        models->settings()->setSelectedEngine(EngineType::whisperKit);
        models->settings()->setSelectedWhisperModel(*variant);
    }
    // Loads in the background; a failure is the controller's to log and to
    // report at the demo.
    if (!viewModel) co_return;
    QCoro::Task<> preload = viewModel->engine().preloadTranscriptionEngine();
    co_await preload;
}

void TryItEngineSetup::bannerAction() {
    // "Try again" after a failed Whisper size is that size again; after
    // another engine's failure the button offers Whisper Small.
    const WhisperModelVariant variant = lastFailedEngine_ == EngineType::whisperKit && lastFailedWhisperVariant_
                                            ? *lastFailedWhisperVariant_
                                            : WhisperModelVariant::small;
    // The size was copied into a local first because selectWhisperVariant() resets
    // lastFailedWhisperVariant_ on its way.
    selectWhisperVariant(variant);
}

// Records the failure, then takes one of two ways. If Whisper Medium fails and the built-in engine
// can run, that engine becomes the selection and the demo stays possible. If Parakeet fails
// without it, Parakeet stays selected, is neither ready nor downloading, and
// computedDemoUnavailable() turns true.
void TryItEngineSetup::handleDownloadFailure(EngineType engine, const QString& description,
                                             std::optional<WhisperModelVariant> variant) {
    lastFailedEngine_ = engine;
    // Kept for Whisper only, so a later "Try again" cannot pick up a size that belongs to a
    // different failure.
    lastFailedWhisperVariant_ = engine == EngineType::whisperKit ? variant : std::nullopt;
    downloadErrorMessage_ = EngineModelService::downloadFailedText(description);
    Console::printLine(QStringLiteral("[ERROR] ") + rawValue(engine) + QStringLiteral(" download failed: ") + description);
    if (isEngineAvailable(EngineType::appleSpeechAnalyzer)) {
        // Set before the selection changes, so a redraw caused by that change already treats the
        // failure as taken over by the built-in engine.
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
