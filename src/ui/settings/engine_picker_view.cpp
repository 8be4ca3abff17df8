#include "ui/settings/engine_picker_view.h"

#include "ui/kit/busy_indicator.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/popover.h"

#include "base/murmela_cache_manager.h"
#include "core/async.h"
#include "core/console.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "engines/engine_download_state.h"
#include "engines/qwen3_runtime.h"
#include "engines/whisper_model_manager.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"
#include "settings/engine_settings_manager.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"
#include "ui/kit/download_progress_row.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStorageInfo>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace settings_ui;

namespace {

const QString kChecked = QStringLiteral("checkmark.circle.fill");
const QString kNotOnDisk = QStringLiteral("arrow.down.circle");
const QString kAvailable = QStringLiteral("circle");
const QString kUnavailable = QStringLiteral("xmark.circle");
const QString kCloud = QStringLiteral("icloud.and.arrow.down");
const int kStatusSize = 18;

QColor accent(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }
QColor faded(QColor colour, double opacity) {
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

void showSymbol(QLabel* label, const QString& name, const QColor& colour) {
    const int size = label->width() > 0 ? label->width() : kStatusSize;
    label->setPixmap(symbolIcon(name, colour, size).pixmap(size, size));
    label->setProperty("symbol", name);
}

QLabel* passive(QLabel* label) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// A card's title: on one line where the card has the room, so that its
// badges follow it closely; wrapped onto more lines only where it has not
// (a narrow window, a larger desktop font). A wrapping label asks for a
// width of its own choosing, often narrower than its one line.
class CardTitle : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override {
        const QMargins margins = contentsMargins();
        const int width = fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2 * margin() + 1;
        return {width, heightForWidth(width)};
    }
};

QLabel* makeTitle(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new CardTitle(text, parent);
    setTextStyle(label, style);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The controls after a card's or row's button that act on its model: the
// spinner of a download under way, its cancel button (where `cancel` is
// set), the mark of a model not on disk and the delete button. `prefix`
// and `raw` name them ("engineDelete.fluidaudio", "whisperCancel.base").
void addModelControls(EnginePickerView::CardWidgets& w, QHBoxLayout* line, const QString& prefix, const QString& raw,
                      QWidget* owner, const std::function<void()>& cancel, const std::function<void()>& remove) {
    const QColor secondary = shade(owner, Shade::secondary);
    w.spinner = new kit::BusyIndicator(w.line, std::max(14, owner->fontMetrics().height()));
    w.spinner->setObjectName(prefix + QStringLiteral("Spinner.") + raw);
    line->addWidget(w.spinner);
    if (cancel) {
        w.cancel = new SymbolButton(QStringLiteral("xmark"), secondary, L10n::string(QStringLiteral("Cancel download")), w.line);
        w.cancel->setObjectName(prefix + QStringLiteral("Cancel.") + raw);
        w.cancel->setAccessibleName(L10n::string(QStringLiteral("Cancel download")));
        QObject::connect(w.cancel, &QAbstractButton::clicked, owner, cancel);
        line->addWidget(w.cancel);
    }
    w.cloud = makeSymbolLabel(kCloud, faded(secondary, 0.6), 14, w.line);
    w.cloud->setObjectName(prefix + QStringLiteral("NotDownloaded.") + raw);
    line->addWidget(w.cloud);
    w.trash = new SymbolButton(QStringLiteral("trash"), faded(kit::danger(), 0.8),
                               L10n::string(QStringLiteral("engine.model.delete_hint")), w.line);
    w.trash->setObjectName(prefix + QStringLiteral("Delete.") + raw);
    w.trash->setAccessibleName(L10n::string(QStringLiteral("engine.model.delete_hint")));
    QObject::connect(w.trash, &QAbstractButton::clicked, owner, remove);
    line->addWidget(w.trash);
}

Badge* recommendedBadge(QWidget* parent) {
    auto* badge = new Badge(L10n::string(QStringLiteral("settings.engine.recommended")), TextStyle::caption2, parent);
    badge->setInsets(6, 2);
    badge->setCapsule(true);
    badge->setFill(faded(accent(parent), 0.2));
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    return badge;
}

Badge* downloadedBadge(QWidget* parent) {
    auto* badge = new Badge(L10n::string(QStringLiteral("engine.model.downloaded")), TextStyle::caption2, parent);
    badge->setInsets(4, 1);
    badge->setCapsule(true);
    badge->setFill(faded(kit::success(), 0.15));
    setTextColour(badge, kit::success());
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    return badge;
}

QString engineTitle(EngineType engine) { return displayName(engine); }

QString popoverSymbol(EngineType engine) {
    switch (engine) {
    case EngineType::appleSpeechAnalyzer: return QStringLiteral("apple.logo");
    case EngineType::fluidAudio: return QStringLiteral("cpu");
    case EngineType::qwen3: return QStringLiteral("globe");
    case EngineType::whisperKit: return QStringLiteral("waveform");
    }
    return QStringLiteral("info.circle");
}

// "Download failed: " and the failure, unless its description already says
// so itself (the Parakeet manager's failed transfers do).
QString downloadFailed(const QString& description) {
    const QString prefix = L10n::string(QStringLiteral("Download failed: "));
    return description.startsWith(prefix) ? description : prefix + description;
}

QString deletionFailed(const QString& description) {
    return L10n::string(QStringLiteral("engine.model.delete_failed %@"), {description});
}

bool wasCancelled(const std::exception& error) {
    if (const auto* hub = dynamic_cast<const ModelHubDownloadError*>(&error))
        return hub->failure() == DownloadFailure::cancelled;
    if (const auto* parakeet = dynamic_cast<const ModelDownloadManager::DownloadError*>(&error))
        return parakeet->kind() == ModelDownloadManager::DownloadError::Kind::cancelled;
    return false;
}

const QList<EngineType>& cardEngines() {
    static const QList<EngineType> engines{EngineType::appleSpeechAnalyzer, EngineType::fluidAudio, EngineType::qwen3};
    return engines;
}

}  // namespace

// What a download or deletion task works with: the stores, checked before
// each step (a test's stores may go before the task ends), the picker that
// started it, only for its failure texts, and what the picker was given.
struct EnginePickerView::TaskContext {
    QPointer<EngineSettingsManager> engineManager;
    QPointer<WhisperModelManager> whisper;
    QPointer<EngineDownloadState> downloads;
    QPointer<EnginePickerView> picker;
    std::function<void(EngineType)> onEngineReady;
    FreeSpaceReader whisperFreeSpace;
    QString qwen3Folder;
    std::shared_ptr<Qwen3Runtime> qwen3;

    bool alive() const { return engineManager && whisper && downloads; }
};

// ---------------------------------------------------------------------------
// Fixed content

QString EnginePickerView::sizeLabel(EngineType engine) {
    switch (engine) {
    case EngineType::fluidAudio: return ModelCatalogue::parakeetSpeech().sizeLabel();
    case EngineType::qwen3: return ModelCatalogue::qwen3Speech().sizeLabel();
    default: return QString();
    }
}

QString EnginePickerView::sizeLabel(WhisperModelVariant variant) { return ::sizeLabel(variant); }

int EnginePickerView::rating(WhisperModelVariant variant) {
    const int position = int(allWhisperModelVariants().indexOf(variant));
    return position < 4 ? position + 1 : 5;
}

qint64 EnginePickerView::requiredWhisperSpace(WhisperModelVariant variant) {
    // The files are staged beside the model folder before they are moved
    // into place: the download itself, a quarter more, and 200 MB for the
    // file system and the cache's other writes.
    const qint64 download = qint64(ModelCatalogue::whisper(variant).approximateMegabytes) * 1000000;
    return download + download / 4 + qint64(200) * 1000000;
}

QString EnginePickerView::percentText(double fraction) {
    return QString::number(settings_ui::wholePercent(fraction)) + QLatin1Char('%');
}

QString EnginePickerView::downloadFailedText(const QString& description) { return downloadFailed(description); }

bool EnginePickerView::wasCancelled(const std::exception& error) { return ::wasCancelled(error); }

QString EnginePickerView::busyDeletionText() {
    return L10n::string(QStringLiteral("engine.model.delete_while_dictating"));
}

QString EnginePickerView::qwen3ModelFolder() const {
    if (!qwen3ModelFolder_.isEmpty()) return qwen3ModelFolder_;
    return MurmelaCacheManager::shared().speechPackageModelsDirectory() + QLatin1Char('/') +
           QString::fromLatin1(Qwen3Runtime::kModelFolderName);
}

// ---------------------------------------------------------------------------
// Construction

EnginePickerView::EnginePickerView(QWidget* parent)
    : EnginePickerView(EngineSettingsManager::shared(), WhisperModelManager::shared(), EngineDownloadState::shared(),
                       parent) {}

EnginePickerView::EnginePickerView(EngineSettingsManager& engineManager, WhisperModelManager& whisperModelManager,
                                   EngineDownloadState& engineDownloads, QWidget* parent)
    : QWidget(parent),
      engineManager_(&engineManager),
      whisperModelManager_(&whisperModelManager),
      engineDownloads_(&engineDownloads) {
    setObjectName(QStringLiteral("EnginePickerView"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (EngineType engine : cardEngines()) buildCard(engine);
    buildWhisperSection();

    const auto follow = [this] { redraw(); };
    for (auto signal : {&EngineSettingsManager::availableEnginesChanged, &EngineSettingsManager::appleSpeechAvailabilityChanged,
                        &EngineSettingsManager::selectedEngineChanged, &EngineSettingsManager::selectedWhisperModelChanged,
                        &EngineSettingsManager::selectedTranscriptionLanguageChanged})
        connect(&engineManager, signal, this, follow);
    for (auto signal : {&WhisperModelManager::downloadProgressChanged, &WhisperModelManager::downloadingModelsChanged,
                        &WhisperModelManager::downloadedModelsChanged})
        connect(&whisperModelManager, signal, this, follow);
    for (auto signal : {&EngineDownloadState::downloadingEnginesChanged, &EngineDownloadState::downloadProgressChanged,
                        &EngineDownloadState::downloadedEnginesChanged})
        connect(&engineDownloads, signal, this, follow);
    redraw();
}

EnginePickerView::~EnginePickerView() = default;

void EnginePickerView::buildCard(EngineType engine) {
    CardWidgets w;
    const QString raw = rawValue(engine);
    const bool hasModel = engine == EngineType::fluidAudio || engine == EngineType::qwen3;

    w.line = new QWidget(this);
    w.line->setObjectName(QStringLiteral("engineLine.") + raw);
    auto* line = new QHBoxLayout(w.line);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(6);

    w.button = new LayoutButton(w.line);
    w.button->setObjectName(QStringLiteral("engineCard.") + raw);
    w.button->setAccessibleName(engineTitle(engine));
    auto* label = new QHBoxLayout(w.button);
    label->setContentsMargins(2, 2, 2, 2);
    label->setSpacing(8);
    w.status = passive(makeSymbolLabel(kAvailable, shade(this, Shade::secondary), kStatusSize, w.button));
    label->addWidget(w.status, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    // Titles wrap rather than widen the page (a larger desktop font, a narrow window).
    w.title = passive(makeTitle(engineTitle(engine), TextStyle::headline, w.button));
    title->addWidget(w.title);
    if (engine == EngineType::fluidAudio) {
        w.recommendedBadge = recommendedBadge(w.button);
        title->addWidget(w.recommendedBadge);
    }
    if (hasModel) {
        w.downloadedBadge = downloadedBadge(w.button);
        title->addWidget(w.downloadedBadge);
    }
    title->addStretch(1);
    texts->addLayout(title);

    w.description = passive(makeLabel(QString(), TextStyle::caption, Shade::secondary, true, w.button));
    w.description->setObjectName(QStringLiteral("engineDescription.") + raw);
    texts->addWidget(w.description);

    if (engine == EngineType::fluidAudio) {
        auto* progress = new kit::DownloadProgressRow(80, w.button);
        w.progressRow = progress;
        w.progressBar = progress->bar();
        w.progressBar->setObjectName(QStringLiteral("engineProgress.") + raw);
        w.percent = progress->percent();
        texts->addWidget(w.progressRow);
    }

    w.error = passive(makeLabel(QString(), TextStyle::caption, Shade::primary, true, w.button));
    w.error->setObjectName(QStringLiteral("engineError.") + raw);
    setTextColour(w.error, kit::warning());
    texts->addWidget(w.error);
    label->addLayout(texts, 1);

    if (hasModel) {
        w.size = new Badge(sizeLabel(engine), TextStyle::caption, w.button);
        w.size->setObjectName(QStringLiteral("engineSize.") + raw);
        w.size->setInsets(8, 3);
        w.size->setCapsule(true);
        w.size->setFill(faded(shade(this, Shade::secondary), 0.15));
        w.size->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(w.size, 0, Qt::AlignVCenter);
    }
    line->addWidget(w.button, 1);
    connect(w.button, &QPushButton::clicked, this, [this, engine] { selectEngine(engine, isAvailable(engine)); });

    if (hasModel) {
        std::function<void()> cancel;
        if (engine == EngineType::fluidAudio || engine == EngineType::qwen3)
            cancel = [this, engine] { cancelDownload(engine); };
        addModelControls(w, line, QStringLiteral("engine"), raw, this, cancel, [this, engine] { askToDelete(engine); });
    }
    w.info = new SymbolButton(QStringLiteral("info.circle"), shade(this, Shade::secondary),
                              L10n::string(QStringLiteral("engine.benefits")), w.line);
    w.info->setObjectName(QStringLiteral("engineInfo.") + raw);
    w.info->setAccessibleName(engineTitle(engine) + QStringLiteral(": ") + L10n::string(QStringLiteral("engine.benefits")));
    connect(w.info, &QAbstractButton::clicked, this, [this, engine] { showInfo(engine); });
    line->addWidget(w.info);

    layout()->addWidget(w.line);
    cards_.insert(engine, w);
}

void EnginePickerView::buildWhisperSection() {
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("whisperSection"));
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* headerLine = new QWidget(section);
    auto* line = new QHBoxLayout(headerLine);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(6);
    whisperHeader_ = new LayoutButton(headerLine);
    whisperHeader_->setObjectName(QStringLiteral("whisperHeader"));
    whisperHeader_->setAccessibleName(displayName(EngineType::whisperKit));
    auto* label = new QHBoxLayout(whisperHeader_);
    label->setContentsMargins(2, 2, 2, 2);
    label->setSpacing(8);
    whisperChevron_ = passive(makeSymbolLabel(QStringLiteral("chevron.right"), shade(this, Shade::secondary), 14, whisperHeader_));
    whisperChevron_->setMinimumWidth(20);
    label->addWidget(whisperChevron_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    whisperTitle_ = passive(makeLabel(displayName(EngineType::whisperKit), TextStyle::headline, Shade::primary, false,
                                      whisperHeader_));
    whisperSelectedName_ = passive(makeLabel(QString(), TextStyle::caption, Shade::secondary, false, whisperHeader_));
    whisperSelectedName_->setObjectName(QStringLiteral("whisperSelectedName"));
    title->addWidget(whisperTitle_);
    title->addWidget(whisperSelectedName_);
    title->addStretch(1);
    texts->addLayout(title);
    auto* subtitle = passive(makeLabel(L10n::string(QStringLiteral("engine.whisper.subtitle")), TextStyle::caption,
                                       Shade::secondary, true, whisperHeader_));
    subtitle->setObjectName(QStringLiteral("whisperSubtitle"));
    texts->addWidget(subtitle);
    label->addLayout(texts, 1);
    line->addWidget(whisperHeader_, 1);
    connect(whisperHeader_, &QPushButton::clicked, this, &EnginePickerView::toggleWhisperList);
    whisperInfo_ = new SymbolButton(QStringLiteral("info.circle"), shade(this, Shade::secondary),
                                    L10n::string(QStringLiteral("engine.benefits")), headerLine);
    whisperInfo_->setObjectName(QStringLiteral("engineInfo.whisperkit"));
    whisperInfo_->setAccessibleName(displayName(EngineType::whisperKit) + QStringLiteral(": ") +
                                    L10n::string(QStringLiteral("engine.benefits")));
    connect(whisperInfo_, &QAbstractButton::clicked, this, [this] { showInfo(EngineType::whisperKit); });
    line->addWidget(whisperInfo_);
    stack->addWidget(headerLine);

    whisperList_ = new QWidget(section);
    whisperList_->setObjectName(QStringLiteral("whisperList"));
    auto* list = new QVBoxLayout(whisperList_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    auto* divider = new QWidget(whisperList_);
    auto* dividerLine = new QHBoxLayout(divider);
    dividerLine->setContentsMargins(32, 0, 0, 0);
    dividerLine->addWidget(makeDivider(divider));
    list->addWidget(divider);
    stack->addWidget(whisperList_);
    layout()->addWidget(section);
    for (WhisperModelVariant variant : allWhisperModelVariants()) buildVariantRow(variant);
}

void EnginePickerView::buildVariantRow(WhisperModelVariant variant) {
    CardWidgets w;
    const QString raw = rawValue(variant);
    w.line = new QWidget(whisperList_);
    w.line->setObjectName(QStringLiteral("whisperLine.") + raw);
    auto* line = new QHBoxLayout(w.line);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);

    w.button = new LayoutButton(w.line);
    w.button->setObjectName(QStringLiteral("whisperVariant.") + raw);
    w.button->setAccessibleName(displayName(EngineType::whisperKit) + QLatin1Char(' ') + displayName(variant));
    auto* label = new QHBoxLayout(w.button);
    label->setContentsMargins(8, 4, 2, 4);
    label->setSpacing(8);
    auto* statusBox = new QHBoxLayout;
    statusBox->setSpacing(8);
    statusBox->addSpacing(20);
    w.status = passive(makeSymbolLabel(kAvailable, shade(this, Shade::secondary), 16, w.button));
    statusBox->addWidget(w.status, 0, Qt::AlignVCenter);
    label->addLayout(statusBox);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    w.title = passive(makeTitle(displayName(variant), TextStyle::body, w.button));
    QFont medium = w.title->font();
    medium.setWeight(QFont::Medium);
    w.title->setFont(medium);
    title->addWidget(w.title);
    if (variant == WhisperModelVariant::medium) {
        w.recommendedBadge = recommendedBadge(w.button);
        title->addWidget(w.recommendedBadge);
    }
    w.downloadedBadge = downloadedBadge(w.button);
    title->addWidget(w.downloadedBadge);
    title->addStretch(1);
    texts->addLayout(title);

    auto* progress = new kit::DownloadProgressRow(80, w.button);
    w.progressRow = progress;
    w.progressBar = progress->bar();
    w.progressBar->setObjectName(QStringLiteral("whisperProgress.") + raw);
    w.percent = progress->percent();
    texts->addWidget(w.progressRow);

    auto* details = new QWidget(w.button);
    details->setObjectName(QStringLiteral("whisperDetails.") + raw);
    details->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* detailLine = new QHBoxLayout(details);
    detailLine->setContentsMargins(0, 0, 0, 0);
    detailLine->setSpacing(4);
    w.rating = passive(new QLabel(details));
    w.rating->setObjectName(QStringLiteral("whisperRating.") + raw);
    w.rating->setTextFormat(Qt::RichText);
    const int stars = rating(variant);
    QString starText;
    for (int i = 0; i < 5; ++i)
        starText += i < stars ? QStringLiteral("<span style=\"color:%1\">\u2605</span>").arg(kit::warning(this).name())
                              : QStringLiteral("<span style=\"color:%1\">\u2605</span>").arg(kit::styleSheetColour(faded(shade(this, Shade::primary), 0.15)));
    w.rating->setText(starText);
    w.rating->setProperty("rating", stars);
    QFont starFont = w.rating->font();
    starFont.setPointSizeF(std::max(6.0, settings_ui::font(TextStyle::caption2, QApplication::font()).pointSizeF()));
    w.rating->setFont(starFont);
    detailLine->addWidget(w.rating);
    detailLine->addWidget(passive(makeLabel(L10n::string(QStringLiteral("\u2022")), TextStyle::caption2, Shade::tertiary,
                                            false, details)));
    w.sizeText = passive(makeLabel(sizeLabel(variant), TextStyle::caption, Shade::secondary, false, details));
    w.sizeText->setObjectName(QStringLiteral("whisperSize.") + raw);
    detailLine->addWidget(w.sizeText);
    detailLine->addStretch(1);
    texts->addWidget(details);
    w.description = nullptr;
    // The details line stands where the progress goes while downloading.
    w.progressRow->setProperty("details", QVariant::fromValue<QObject*>(details));

    w.error = passive(makeLabel(QString(), TextStyle::caption, Shade::primary, true, w.button));
    w.error->setObjectName(QStringLiteral("whisperError.") + raw);
    setTextColour(w.error, kit::warning());
    texts->addWidget(w.error);
    label->addLayout(texts, 1);
    line->addWidget(w.button, 1);
    connect(w.button, &QPushButton::clicked, this, [this, variant] { selectWhisperVariant(variant); });

    addModelControls(w, line, QStringLiteral("whisper"), raw, this, [this, variant] { cancelDownload(variant); },
                     [this, variant] { askToDelete(variant); });
    w.info = new SymbolButton(QStringLiteral("info.circle"), shade(this, Shade::secondary),
                              L10n::string(QStringLiteral("engine.benefits")), w.line);
    w.info->setObjectName(QStringLiteral("whisperInfo.") + raw);
    w.info->setAccessibleName(displayName(variant) + QStringLiteral(": ") + L10n::string(QStringLiteral("engine.benefits")));
    connect(w.info, &QAbstractButton::clicked, this, [this, variant] { showInfo(variant); });
    line->addWidget(w.info);

    whisperList_->layout()->addWidget(w.line);
    variants_.insert(variant, w);
}

QList<QWidget*> EnginePickerView::cardOrder() const {
    QList<QWidget*> order;
    for (int i = 0; i < layout()->count(); ++i)
        if (QWidget* widget = layout()->itemAt(i)->widget()) order << widget;
    return order;
}

// ---------------------------------------------------------------------------
// What is drawn

bool EnginePickerView::isAvailable(EngineType engine) const {
    if (!engineManager_ || !engineManager_->availableEngines().contains(engine)) return false;
    // The platform recogniser is listed once it has a model for any
    // language; it can serve a dictation only in a language it has one for.
    if (engine == EngineType::appleSpeechAnalyzer)
        return engineManager_->appleSpeechAvailability() == AppleSpeechAvailability::available;
    return true;
}

bool EnginePickerView::isInUse(EngineType engine) const {
    return engineManager_ && engineManager_->effectiveEngine() == engine;
}

bool EnginePickerView::isOnDisk(EngineType engine) const {
    return engineDownloads_ && engineDownloads_->downloadedEngines().contains(engine);
}

bool EnginePickerView::isDownloading(EngineType engine) const {
    return engineDownloads_ && engineDownloads_->downloadingEngines().contains(engine);
}

bool EnginePickerView::isInUse(WhisperModelVariant variant) const {
    return isInUse(EngineType::whisperKit) && engineManager_->selectedWhisperModel() == variant;
}

bool EnginePickerView::isOnDisk(WhisperModelVariant variant) const {
    return whisperModelManager_ && whisperModelManager_->downloadedModels().contains(variant);
}

bool EnginePickerView::isDownloading(WhisperModelVariant variant) const {
    return whisperModelManager_ && whisperModelManager_->downloadingModels().contains(variant);
}

QString EnginePickerView::statusSymbol(EngineType engine) const {
    const bool hasModel = engine == EngineType::fluidAudio || engine == EngineType::qwen3;
    if (isInUse(engine)) return kChecked;
    if (hasModel && !isOnDisk(engine)) return kNotOnDisk;
    if (isAvailable(engine)) return kAvailable;
    return kUnavailable;
}

QString EnginePickerView::statusSymbol(WhisperModelVariant variant) const {
    if (isInUse(variant)) return kChecked;
    if (isOnDisk(variant)) return kAvailable;
    return kNotOnDisk;
}

QString EnginePickerView::unavailableNote(EngineType engine) const {
    if (isAvailable(engine) || !engineManager_) return QString();
    switch (engine) {
    case EngineType::qwen3: return L10n::string(QStringLiteral("engine.qwen3.no_runtime"));
    case EngineType::fluidAudio:
    case EngineType::whisperKit: return L10n::string(QStringLiteral("engine.onnx_runtime_missing"));
    case EngineType::appleSpeechAnalyzer: {
        const AppleSpeechAvailability availability = engineManager_->appleSpeechAvailability();
        switch (availability.kind()) {
        case AppleSpeechAvailability::Kind::intelligenceDisabled:
            return L10n::string(QStringLiteral("engine.apple.requires_apple_intelligence"));
        case AppleSpeechAvailability::Kind::localeUnsupported:
            return L10n::string(QStringLiteral("engine.apple.locale_unsupported"), {availability.language()});
        case AppleSpeechAvailability::Kind::osTooOld:
        case AppleSpeechAvailability::Kind::available:
            return L10n::string(QStringLiteral("engine.apple.requires_macos26"));
        }
    }
    }
    return QString();
}

void EnginePickerView::redraw() {
    for (EngineType engine : cardEngines()) updateCard(engine);
    updateWhisper();
    emit changed();
}

void EnginePickerView::updateCard(EngineType engine) {
    const CardWidgets& w = cards_[engine];
    const bool hasModel = engine == EngineType::fluidAudio || engine == EngineType::qwen3;
    const bool available = isAvailable(engine);
    const bool inUse = isInUse(engine);
    const bool onDisk = hasModel && isOnDisk(engine);
    const bool downloading = hasModel && isDownloading(engine);

    w.button->setEnabled(available && !downloading);
    const QString symbol = statusSymbol(engine);
    QColor colour = shade(this, Shade::secondary);
    if (symbol == kChecked) colour = accent(this);
    else if (symbol == kNotOnDisk) colour = faded(colour, 0.6);
    else if (symbol == kUnavailable) colour = shade(this, Shade::tertiary);
    showSymbol(w.status, symbol, colour);
    setTextColour(w.title, shade(this, available ? Shade::primary : Shade::secondary));
    if (w.downloadedBadge) w.downloadedBadge->setVisible(onDisk && !inUse);

    const bool showProgress = engine == EngineType::fluidAudio && downloading;
    if (w.progressRow) {
        w.progressRow->setVisible(showProgress);
        const double fraction = engineDownloads_ ? engineDownloads_->progress(engine) : 0.0;
        w.progressBar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
        w.percent->setText(percentText(fraction));
    }
    if (available) {
        w.description->setText(localizedDescription(engine));
        setTextColour(w.description, shade(this, Shade::secondary));
    } else {
        w.description->setText(unavailableNote(engine));
        setTextColour(w.description, kit::warning());
    }
    w.description->setVisible(!showProgress && !w.description->text().isEmpty());
    const QString failure = engineFailures_.value(engine);
    w.error->setText(failure);
    w.error->setVisible(!failure.isEmpty());

    if (hasModel) {
        w.spinner->setVisible(downloading);
        if (w.cancel) w.cancel->setVisible(downloading);
        // The download mark only where a download could run.
        w.cloud->setVisible(available && !downloading && !onDisk);
        w.trash->setVisible(!downloading && onDisk);
    }
}

void EnginePickerView::updateWhisper() {
    const bool available = isAvailable(EngineType::whisperKit);
    whisperHeader_->setEnabled(available);
    setTextColour(whisperTitle_, shade(this, available ? Shade::primary : Shade::secondary));
    showSymbol(whisperChevron_, isWhisperExpanded_ ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
               shade(this, Shade::secondary));
    const bool inUse = isInUse(EngineType::whisperKit);
    whisperSelectedName_->setText(inUse ? displayName(engineManager_->selectedWhisperModel()) : QString());
    whisperSelectedName_->setVisible(inUse);
    if (auto* subtitle = whisperHeader_->findChild<QLabel*>(QStringLiteral("whisperSubtitle"))) {
        // Before the first refresh nothing is known yet: no reason to give.
        const bool explain = !available && engineManager_ && !engineManager_->availableEngines().isEmpty();
        subtitle->setText(explain ? unavailableNote(EngineType::whisperKit)
                                  : L10n::string(QStringLiteral("engine.whisper.subtitle")));
        setTextColour(subtitle, explain ? kit::warning() : shade(this, Shade::secondary));
    }
    whisperList_->setVisible(available && isWhisperExpanded_);

    for (WhisperModelVariant variant : allWhisperModelVariants()) {
        const CardWidgets& w = variants_[variant];
        const bool variantInUse = isInUse(variant);
        const bool onDisk = isOnDisk(variant);
        const bool downloading = isDownloading(variant);
        w.button->setEnabled(!downloading);
        w.info->setEnabled(!downloading);
        const QString symbol = statusSymbol(variant);
        QColor colour = shade(this, Shade::secondary);
        if (symbol == kChecked) colour = accent(this);
        else if (symbol == kNotOnDisk) colour = faded(colour, 0.6);
        showSymbol(w.status, symbol, colour);
        w.downloadedBadge->setVisible(onDisk && !variantInUse);
        w.progressRow->setVisible(downloading);
        if (auto* details = qobject_cast<QWidget*>(w.progressRow->property("details").value<QObject*>()))
            details->setVisible(!downloading);
        const double fraction = whisperModelManager_ ? whisperModelManager_->progress(variant) : 0.0;
        w.progressBar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
        w.percent->setText(percentText(fraction));
        const QString failure = whisperFailures_.value(variant);
        w.error->setText(failure);
        w.error->setVisible(!failure.isEmpty());
        w.spinner->setVisible(downloading);
        w.cancel->setVisible(downloading);
        w.cloud->setVisible(!downloading && !onDisk);
        w.trash->setVisible(!downloading && onDisk);
    }
}

void EnginePickerView::setFailure(EngineType engine, const QString& text) {
    if (text.isEmpty()) engineFailures_.remove(engine);
    else engineFailures_.insert(engine, text);
    redraw();
}

void EnginePickerView::setFailure(WhisperModelVariant variant, const QString& text) {
    if (text.isEmpty()) whisperFailures_.remove(variant);
    else whisperFailures_.insert(variant, text);
    redraw();
}

// ---------------------------------------------------------------------------
// Appearing

void EnginePickerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    refreshModelStates();
}

QCoro::Task<> EnginePickerView::refreshModelStates() {
    QPointer<EnginePickerView> self(this);
    if (engineManager_) {
        QCoro::Task<> refresh = engineManager_->refreshAvailableEngines();
        co_await refresh;
    }
    if (!self) co_return;
    if (whisperModelManager_) {
        QCoro::Task<> refresh = whisperModelManager_->refreshDownloadedModels();
        co_await refresh;
    }
    if (!self || !engineDownloads_) co_return;
    QCoro::Task<bool> parakeet = engineDownloads_->parakeetModelManager().isModelDownloaded();
    const bool parakeetOnDisk = co_await parakeet;
    if (!self || !engineDownloads_) co_return;
    engineDownloads_->setDownloaded(EngineType::fluidAudio, parakeetOnDisk);
    if (engineManager_) {
        if (const std::shared_ptr<Qwen3Runtime> runtime = engineManager_->factory().runtimes()->qwen3Runtime()) {
            QCoro::Task<bool> present = async::onWorkerPool([runtime] { return runtime->modelsPresent(); });
            const bool qwen3OnDisk = co_await present;
            if (!self || !engineDownloads_) co_return;
            engineDownloads_->setDownloaded(EngineType::qwen3, qwen3OnDisk);
        }
    }
    if (engineManager_ && engineManager_->effectiveEngine() == EngineType::whisperKit) isWhisperExpanded_ = true;
    redraw();
    emit modelStatesRefreshed();
}

// ---------------------------------------------------------------------------
// Taps

void EnginePickerView::selectEngine(EngineType engine, bool isAvailable) {
    if (!engineManager_) return;
    const auto choose = [this](EngineType chosen) {
        engineManager_->setSelectedEngine(chosen);
        if (onEngineReady_) onEngineReady_(chosen);
    };
    switch (engine) {
    case EngineType::fluidAudio:
        if (isOnDisk(EngineType::fluidAudio)) {
            choose(engine);
        } else if (isDownloading(EngineType::fluidAudio)) {
            // Already on its way (started here, in the download window or in
            // the first run): its row shows it; nothing is asked again.
        } else {
            showingParakeetDownloadAlert_ = true;
            present(Confirmation::parakeetDownload);
        }
        break;
    case EngineType::qwen3:
        if (isOnDisk(EngineType::qwen3)) {
            choose(engine);
        } else {
            showingQwen3DownloadAlert_ = true;
            present(Confirmation::qwen3Download);
        }
        break;
    case EngineType::appleSpeechAnalyzer:
        if (isAvailable) choose(engine);
        break;
    case EngineType::whisperKit: break;
    }
}

void EnginePickerView::selectWhisperVariant(WhisperModelVariant variant) {
    if (!engineManager_) return;
    if (!isOnDisk(variant)) {
        modelToDownload_ = variant;
        showingDownloadAlert_ = true;
        present(Confirmation::whisperDownload);
        return;
    }
    engineManager_->setSelectedEngine(EngineType::whisperKit);
    engineManager_->setSelectedWhisperModel(variant);
    if (onEngineReady_) onEngineReady_(EngineType::whisperKit);
}

void EnginePickerView::toggleWhisperList() {
    if (!isAvailable(EngineType::whisperKit)) return;
    isWhisperExpanded_ = !isWhisperExpanded_;
    redraw();
}

void EnginePickerView::askToDelete(EngineType engine) {
    if (engine == EngineType::fluidAudio) {
        showingParakeetDeleteAlert_ = true;
        present(Confirmation::parakeetDelete);
    } else if (engine == EngineType::qwen3) {
        showingQwen3DeleteAlert_ = true;
        present(Confirmation::qwen3Delete);
    }
}

void EnginePickerView::askToDelete(WhisperModelVariant variant) {
    modelToDelete_ = variant;
    showingDeleteAlert_ = true;
    present(Confirmation::whisperDelete);
}

void EnginePickerView::cancelDownload(EngineType engine) {
    if (!engineDownloads_ || !isDownloading(engine)) return;
    if (engine == EngineType::qwen3) {
        Console::printLine(QStringLiteral("[DEBUG] Cancelling the Qwen3 model download"));
        if (engineManager_)
            if (const std::shared_ptr<Qwen3Runtime> runtime = engineManager_->factory().runtimes()->qwen3Runtime())
                runtime->cancelDownload();
        return;
    }
    if (engine != EngineType::fluidAudio) return;
    Console::printLine(QStringLiteral("[DEBUG] Cancelling the Parakeet model download"));
    engineDownloads_->parakeetModelManager().cancelDownload();
}

void EnginePickerView::cancelDownload(WhisperModelVariant variant) {
    if (!whisperModelManager_ || !isDownloading(variant)) return;
    Console::printLine(QStringLiteral("[DEBUG] Cancelling the download of model ") + rawValue(variant));
    whisperModelManager_->cancelDownload(variant);
}

// ---------------------------------------------------------------------------
// Confirmations

EnginePickerView::ConfirmationText EnginePickerView::confirmationText(Confirmation which) const {
    const auto downloadMessage = [](const QString& name, const QString& size) {
        return L10n::string(QStringLiteral("engine.model.download_message %@ %@"), {name, size});
    };
    const auto deleteMessage = [](const QString& name, const QString& size) {
        return L10n::string(QStringLiteral("engine.model.delete_message %@ %@"), {name, size});
    };
    const QString downloadTitle = L10n::string(QStringLiteral("engine.model.download_title"));
    const QString deleteTitle = L10n::string(QStringLiteral("engine.model.delete_title"));
    const QString download = L10n::string(QStringLiteral("download.button"));
    const QString remove = L10n::string(QStringLiteral("common.delete"));
    switch (which) {
    case Confirmation::whisperDownload:
        return {downloadTitle,
                modelToDownload_ ? std::optional<QString>(downloadMessage(displayName(*modelToDownload_),
                                                                          sizeLabel(*modelToDownload_)))
                                 : std::nullopt,
                download, false};
    case Confirmation::whisperDelete:
        return {deleteTitle,
                modelToDelete_ ? std::optional<QString>(deleteMessage(displayName(*modelToDelete_), sizeLabel(*modelToDelete_)))
                               : std::nullopt,
                remove, true};
    case Confirmation::parakeetDelete:
        return {deleteTitle, deleteMessage(displayName(EngineType::fluidAudio), sizeLabel(EngineType::fluidAudio)), remove,
                true};
    case Confirmation::parakeetDownload:
        return {downloadTitle, downloadMessage(displayName(EngineType::fluidAudio), sizeLabel(EngineType::fluidAudio)),
                download, false};
    case Confirmation::qwen3Delete:
        return {deleteTitle, deleteMessage(displayName(EngineType::qwen3), sizeLabel(EngineType::qwen3)), remove, true};
    case Confirmation::qwen3Download:
        return {downloadTitle, downloadMessage(displayName(EngineType::qwen3), sizeLabel(EngineType::qwen3)), download,
                false};
    }
    return {};
}

void EnginePickerView::present(Confirmation which) {
    if (confirmation_) {
        confirmation_->hide();
        confirmation_->deleteLater();
    }
    const ConfirmationText text = confirmationText(which);
    // Escape cancels; Return confirms a download and cancels a deletion.
    QMessageBox* box = kit::makeConfirmation(
        this, {text.title, text.message.value_or(QString()), text.confirmLabel, text.destructive, {}});
    box->setObjectName(QStringLiteral("engineModelConfirmation"));
    QPushButton* confirm = kit::confirmButton(box);
    QPointer<QMessageBox> shown(box);
    connect(box, &QMessageBox::buttonClicked, this, [this, shown, confirm](QAbstractButton* button) {
        if (shown != confirmation_) return;
        answerConfirmation(button == confirm);
    });
    // Closed by its window's close button: as cancel.
    connect(box, &QDialog::rejected, this, [this, shown] {
        if (shown == confirmation_ && shownConfirmation_) answerConfirmation(false);
    });
    confirmation_ = box;
    shownConfirmation_ = which;
    box->open();
    emit changed();
}

void EnginePickerView::answerConfirmation(bool confirmed) {
    if (!shownConfirmation_) return;
    const Confirmation which = *shownConfirmation_;
    shownConfirmation_.reset();
    if (confirmation_) {
        QMessageBox* box = confirmation_;
        confirmation_.clear();
        box->hide();
        box->deleteLater();
    }
    switch (which) {
    case Confirmation::whisperDownload:
        showingDownloadAlert_ = false;
        if (confirmed && modelToDownload_) confirmWhisperDownload(*modelToDownload_);
        break;
    case Confirmation::whisperDelete:
        showingDeleteAlert_ = false;
        if (confirmed) confirmWhisperDeletion();
        break;
    case Confirmation::parakeetDelete:
        showingParakeetDeleteAlert_ = false;
        if (confirmed) confirmParakeetDeletion();
        break;
    case Confirmation::parakeetDownload:
        showingParakeetDownloadAlert_ = false;
        if (confirmed) confirmParakeetDownload();
        break;
    case Confirmation::qwen3Delete:
        showingQwen3DeleteAlert_ = false;
        if (confirmed) confirmQwen3Deletion();
        break;
    case Confirmation::qwen3Download:
        showingQwen3DownloadAlert_ = false;
        if (confirmed) confirmQwen3Download();
        break;
    }
    redraw();
}

EnginePickerView::TaskContext EnginePickerView::context() const {
    TaskContext c;
    c.engineManager = engineManager_;
    c.whisper = whisperModelManager_;
    c.downloads = engineDownloads_;
    c.picker = const_cast<EnginePickerView*>(this);
    c.onEngineReady = onEngineReady_;
    c.whisperFreeSpace = whisperFreeSpace_;
    c.qwen3Folder = qwen3ModelFolder();
    if (engineManager_) c.qwen3 = engineManager_->factory().runtimes()->qwen3Runtime();
    return c;
}

// ---------------------------------------------------------------------------
// Whisper

void EnginePickerView::confirmWhisperDownload(WhisperModelVariant variant) {
    if (!engineManager_ || !whisperModelManager_) return;
    // A second tap while it downloads changes nothing.
    if (isDownloading(variant)) return;
    setFailure(variant, QString());
    // Nothing is selected or fetched when the volume cannot hold the model.
    ModelDownloadManager::FreeSpace space;
    if (whisperFreeSpace_) {
        space = whisperFreeSpace_();
    } else {
        const QStorageInfo volume(WhisperModelManager::whisperDirectory());
        if (volume.isValid() && volume.isReady()) space.bytes = volume.bytesAvailable();
    }
    const qint64 required = requiredWhisperSpace(variant);
    if (space.bytes && *space.bytes >= 0 && *space.bytes < required) {
        const QString description =
            ModelDownloadManager::DownloadError::insufficientDiskSpace(required, *space.bytes).errorDescription();
        Console::printLine(QStringLiteral("[ERROR] Failed to download model ") + rawValue(variant) + QStringLiteral(": ") +
                           description);
        setFailure(variant, downloadFailed(description));
        return;
    }
    const Choice previous{engineManager_->selectedEngine(), engineManager_->selectedWhisperModel()};
    engineManager_->setSelectedEngine(EngineType::whisperKit);
    engineManager_->setSelectedWhisperModel(variant);
    downloadWhisperModel(context(), variant, previous);
}

QCoro::Task<> EnginePickerView::downloadWhisperModel(TaskContext context, WhisperModelVariant variant, Choice previous) {
    if (!context.whisper) co_return;
    const QString raw = rawValue(variant);
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        QCoro::Task<> download = context.whisper->downloadModel(variant);
        co_await download;
    } catch (const std::exception& error) {
        cancelled = wasCancelled(error);
        failure = describeFailure(error);
    }
    if (cancelled) {
        Console::printLine(QStringLiteral("[DEBUG] Download of model ") + raw + QStringLiteral(" cancelled"));
        // The engine that dictated before the choice is used again, unless
        // another choice was made meanwhile.
        if (context.alive() && context.engineManager->selectedEngine() == EngineType::whisperKit &&
            context.engineManager->selectedWhisperModel() == variant &&
            !context.whisper->downloadedModels().contains(variant) &&
            !(previous.engine == EngineType::whisperKit && previous.whisperVariant == variant)) {
            context.engineManager->setSelectedWhisperModel(previous.whisperVariant);
            context.engineManager->setSelectedEngine(previous.engine);
            Console::printLine(QStringLiteral("[DEBUG] The choice before Whisper ") + raw + QStringLiteral(" is back"));
        }
        co_return;
    }
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Failed to download model ") + raw + QStringLiteral(": ") + *failure);
        if (context.picker) context.picker->setFailure(variant, downloadFailed(*failure));
        co_return;
    }
    // A variant that was already downloading returns at once: that download
    // reports its own end.
    if (!context.whisper || !context.whisper->downloadedModels().contains(variant)) co_return;
    Console::printLine(QStringLiteral("[DEBUG] Model ") + raw + QStringLiteral(" downloaded successfully"));
    if (context.onEngineReady) context.onEngineReady(EngineType::whisperKit);
}

void EnginePickerView::confirmWhisperDeletion() {
    if (!modelToDelete_) return;
    const WhisperModelVariant variant = *modelToDelete_;
    if (busy()) {
        Console::printLine(QStringLiteral("[ERROR] Failed to delete model ") + rawValue(variant) + QStringLiteral(": ") +
                           busyDeletionText());
        setFailure(variant, busyDeletionText());
        return;
    }
    setFailure(variant, QString());
    deleteWhisperModel(context(), variant);
}

void EnginePickerView::selectFirstDownloadedWhisperOr(TaskContext& context, const std::function<void()>& otherwise) {
    for (WhisperModelVariant candidate : allWhisperModelVariants()) {
        if (!context.whisper->downloadedModels().contains(candidate)) continue;
        context.engineManager->setSelectedEngine(EngineType::whisperKit);
        context.engineManager->setSelectedWhisperModel(candidate);
        return;
    }
    otherwise();
}

QCoro::Task<> EnginePickerView::deleteWhisperModel(TaskContext context, WhisperModelVariant variant) {
    if (!context.alive()) co_return;
    const QString raw = rawValue(variant);
    std::optional<QString> failure;
    try {
        QCoro::Task<> removal = context.whisper->deleteModel(variant);
        co_await removal;
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Failed to delete model ") + raw + QStringLiteral(": ") + *failure);
        if (context.picker) context.picker->setFailure(variant, deletionFailed(*failure));
        if (!context.alive()) co_return;
        // A removal that stopped part-way took some files: the mark follows
        // what is on disk now.
        QCoro::Task<> refresh = context.whisper->refreshDownloadedModels();
        co_await refresh;
        if (!context.alive() || context.whisper->downloadedModels().contains(variant)) co_return;
    } else {
        if (!context.alive()) co_return;
        Console::printLine(QStringLiteral("[DEBUG] Model ") + raw + QStringLiteral(" deleted successfully"));
    }
    EngineSettingsManager& settings = *context.engineManager;
    if (settings.selectedWhisperModel() != variant || settings.effectiveEngine() != EngineType::whisperKit) co_return;
    for (WhisperModelVariant candidate : allWhisperModelVariants()) {
        if (!context.whisper->downloadedModels().contains(candidate)) continue;
        settings.setSelectedWhisperModel(candidate);
        co_return;
    }
    chooseRunnableEngine(context);
}

void EnginePickerView::chooseRunnableEngine(TaskContext& context) {
    EngineSettingsManager& settings = *context.engineManager;
    const QSet<EngineType> downloaded = context.downloads ? context.downloads->downloadedEngines() : QSet<EngineType>();
    // A downloaded model first, else the built-in engine, which needs none;
    // Parakeet (whose download the program then offers) only where nothing
    // here can dictate.
    for (EngineType candidate : {EngineType::fluidAudio, EngineType::qwen3}) {
        if (downloaded.contains(candidate) && settings.availableEngines().contains(candidate)) {
            settings.setSelectedEngine(candidate);
            return;
        }
    }
    for (WhisperModelVariant candidate : allWhisperModelVariants()) {
        if (!context.whisper || !context.whisper->downloadedModels().contains(candidate)) continue;
        settings.setSelectedEngine(EngineType::whisperKit);
        settings.setSelectedWhisperModel(candidate);
        return;
    }
    if (settings.availableEngines().contains(EngineType::appleSpeechAnalyzer)) {
        settings.setSelectedEngine(EngineType::appleSpeechAnalyzer);
        return;
    }
    settings.setSelectedEngine(EngineType::fluidAudio);
}

// ---------------------------------------------------------------------------
// Parakeet

void EnginePickerView::confirmParakeetDownload() {
    if (!engineDownloads_) return;
    // The test and the mark in one turn: a second confirmation starts nothing.
    if (isDownloading(EngineType::fluidAudio)) return;
    setFailure(EngineType::fluidAudio, QString());
    engineDownloads_->beginDownload(EngineType::fluidAudio);
    downloadParakeetModel(context());
}

void EnginePickerView::reportParakeetProgress(QPointer<EngineDownloadState> downloads, double fraction) {
    // Stored only while the download runs: a late report is dropped.
    if (downloads) downloads->setProgress(fraction, EngineType::fluidAudio);
}

QCoro::Task<> EnginePickerView::downloadParakeetModel(TaskContext context) {
    if (!context.downloads) co_return;
    QPointer<EngineDownloadState> downloads = context.downloads;
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        QCoro::Task<QString> download = downloads->parakeetModelManager().downloadModel(
            [downloads](double fraction) { reportParakeetProgress(downloads, fraction); });
        co_await download;
    } catch (const std::exception& error) {
        cancelled = wasCancelled(error);
        failure = describeFailure(error);
    }
    if (!context.alive()) co_return;
    EngineDownloadState& state = *context.downloads;
    const auto finish = [&state] {
        QSet<EngineType> downloading = state.downloadingEngines();
        downloading.remove(EngineType::fluidAudio);
        state.setDownloadingEngines(downloading);
        QHash<EngineType, double> progress = state.downloadProgress();
        progress.remove(EngineType::fluidAudio);
        state.setDownloadProgress(progress);
    };
    if (failure) {
        finish();
        if (cancelled) {
            Console::printLine(QStringLiteral("[DEBUG] Parakeet model download cancelled"));
            co_return;
        }
        Console::printLine(QStringLiteral("[ERROR] Failed to download Parakeet model: ") + *failure);
        if (context.picker) context.picker->setFailure(EngineType::fluidAudio, downloadFailed(*failure));
        co_return;
    }
    QSet<EngineType> downloaded = state.downloadedEngines();
    downloaded.insert(EngineType::fluidAudio);
    state.setDownloadedEngines(downloaded);
    finish();
    context.engineManager->setSelectedEngine(EngineType::fluidAudio);
    Console::printLine(QStringLiteral("[DEBUG] Parakeet model downloaded successfully"));
    if (context.onEngineReady) context.onEngineReady(EngineType::fluidAudio);
}

void EnginePickerView::confirmParakeetDeletion() {
    if (busy()) {
        Console::printLine(QStringLiteral("[ERROR] Failed to delete Parakeet model: ") + busyDeletionText());
        setFailure(EngineType::fluidAudio, busyDeletionText());
        return;
    }
    setFailure(EngineType::fluidAudio, QString());
    deleteParakeetModel(context());
}

QCoro::Task<> EnginePickerView::deleteParakeetModel(TaskContext context) {
    if (!context.alive()) co_return;
    std::optional<QString> failure;
    try {
        context.downloads->parakeetModelManager().deleteModel();
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    if (failure) {
        Console::printLine(QStringLiteral("[ERROR] Failed to delete Parakeet model: ") + *failure);
        if (context.picker) context.picker->setFailure(EngineType::fluidAudio, deletionFailed(*failure));
        // A removal that stopped part-way took some files: the mark follows
        // what is on disk now, and the choice moves on as after a deletion.
        if (!context.alive() || context.downloads->parakeetModelManager().isModelComplete()) co_return;
    }
    QSet<EngineType> downloaded = context.downloads->downloadedEngines();
    downloaded.remove(EngineType::fluidAudio);
    context.downloads->setDownloadedEngines(downloaded);
    if (!failure) Console::printLine(QStringLiteral("[DEBUG] Parakeet model deleted successfully"));
    EngineSettingsManager& settings = *context.engineManager;
    if (settings.effectiveEngine() != EngineType::fluidAudio) co_return;
    selectFirstDownloadedWhisperOr(context, [&settings] {
        if (settings.availableEngines().contains(EngineType::appleSpeechAnalyzer))
            settings.setSelectedEngine(EngineType::appleSpeechAnalyzer);
    });
}

// ---------------------------------------------------------------------------
// Qwen3

void EnginePickerView::confirmQwen3Download() {
    if (!engineDownloads_) return;
    if (isDownloading(EngineType::qwen3)) return;
    setFailure(EngineType::qwen3, QString());
    engineDownloads_->beginDownload(EngineType::qwen3);
    downloadQwen3Model(context());
}

QCoro::Task<> EnginePickerView::downloadQwen3Model(TaskContext context) {
    if (!context.alive()) co_return;
    const auto finish = [&context] {
        EngineDownloadState& state = *context.downloads;
        QSet<EngineType> downloading = state.downloadingEngines();
        downloading.remove(EngineType::qwen3);
        state.setDownloadingEngines(downloading);
        QHash<EngineType, double> progress = state.downloadProgress();
        progress.remove(EngineType::qwen3);
        state.setDownloadProgress(progress);
    };
    // Without the runtime there is nothing to fetch the model with.
    if (!context.qwen3) {
        finish();
        co_return;
    }
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        std::shared_ptr<Qwen3Runtime> runtime = context.qwen3;
        QPointer<EngineDownloadState> downloads = context.downloads;
        // Reported on the main thread, where the download runs.
        const ProgressReport progress([downloads](double fraction) {
            if (downloads) downloads->setProgress(fraction, EngineType::qwen3);
        });
        QCoro::Task<QString> fetch = async::onWorkerPool([runtime, progress] { return runtime->downloadModels(progress); });
        co_await fetch;
    } catch (const std::exception& error) {
        cancelled = wasCancelled(error);
        failure = describeFailure(error);
    }
    if (!context.alive()) co_return;
    if (failure) {
        finish();
        if (cancelled) {
            Console::printLine(QStringLiteral("[DEBUG] Qwen3 model download cancelled"));
            co_return;
        }
        Console::printLine(QStringLiteral("[ERROR] Failed to download Qwen3 model: ") + *failure);
        if (context.picker) context.picker->setFailure(EngineType::qwen3, downloadFailed(*failure));
        co_return;
    }
    QSet<EngineType> downloaded = context.downloads->downloadedEngines();
    downloaded.insert(EngineType::qwen3);
    context.downloads->setDownloadedEngines(downloaded);
    finish();
    context.engineManager->setSelectedEngine(EngineType::qwen3);
    if (context.onEngineReady) context.onEngineReady(EngineType::qwen3);
}

void EnginePickerView::confirmQwen3Deletion() {
    if (busy()) {
        Console::printLine(QStringLiteral("[ERROR] Failed to delete Qwen3 model: ") + busyDeletionText());
        setFailure(EngineType::qwen3, busyDeletionText());
        return;
    }
    setFailure(EngineType::qwen3, QString());
    deleteQwen3Model(context());
}

QCoro::Task<> EnginePickerView::deleteQwen3Model(TaskContext context) {
    // Without the runtime there is no model of its own to remove.
    if (!context.alive() || !context.qwen3) co_return;
    const QString folder = context.qwen3Folder;
    const QFileInfo info(folder);
    if (info.exists() || info.isSymLink()) {
        bool removed = false;
        if (info.isSymLink() || !info.isDir()) removed = QFile::remove(folder);
        else removed = QDir(folder).removeRecursively();
        if (!removed) {
            const QString description = L10n::string(QStringLiteral("engine.model.folder_not_removed %@"), {folder});
            Console::printLine(QStringLiteral("[ERROR] Failed to delete Qwen3 model: ") + description);
            if (context.picker) context.picker->setFailure(EngineType::qwen3, deletionFailed(description));
            co_return;
        }
    }
    QSet<EngineType> downloaded = context.downloads->downloadedEngines();
    downloaded.remove(EngineType::qwen3);
    context.downloads->setDownloadedEngines(downloaded);
    if (context.engineManager->effectiveEngine() == EngineType::qwen3)
        context.engineManager->setSelectedEngine(EngineType::fluidAudio);
}

// ---------------------------------------------------------------------------
// Information popovers

QWidget* EnginePickerView::makePopover(QWidget* anchor) {
    closeInfo();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("engineInfoPopover"));
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popover);
    layout->setSpacing(12);
    popover_ = popover;
    return popover;
}

namespace {

void addLines(QWidget* popover, QVBoxLayout* box, const QStringList& lines, const QString& symbol, const QColor& colour) {
    for (const QString& line : lines) {
        auto* entry = new QHBoxLayout;
        entry->setSpacing(8);
        entry->addWidget(makeSymbolLabel(symbol, colour, 12, popover), 0, Qt::AlignTop);
        auto* text = makeLabel(line, TextStyle::body, Shade::primary, true, popover);
        text->setObjectName(QStringLiteral("entry"));
        entry->addWidget(text, 1);
        box->addLayout(entry);
    }
}

// At least the given width, wider for a larger font up to about 30 em, and
// as tall as its wrapped lines need at that width.
void fitWidth(QWidget* popover, int minimum) {
    const int em = popover->fontMetrics().horizontalAdvance(QLatin1Char('M'));
    QLayout* layout = popover->layout();
    layout->activate();
    const int width = std::clamp(layout->sizeHint().width(), std::max(minimum, em * 18), std::max(minimum, em * 30));
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->sizeHint().height();
    popover->setFixedSize(width, std::max(height, layout->minimumSize().height()));
}

}  // namespace

void EnginePickerView::showInfo(EngineType engine) {
    QWidget* anchor = engine == EngineType::whisperKit ? static_cast<QWidget*>(whisperInfo_) : cards_[engine].info;
    QWidget* popover = makePopover(anchor);
    auto* layout = static_cast<QVBoxLayout*>(popover->layout());
    showingInfoPopover_ = engine;
    auto* heading = new QHBoxLayout;
    heading->addWidget(makeSymbolLabel(popoverSymbol(engine), shade(this, Shade::primary), 20, popover));
    heading->addWidget(makeLabel(engineTitle(engine), TextStyle::headline, Shade::primary, true, popover), 1);
    layout->addLayout(heading);
    layout->addWidget(makeDivider(popover));
    auto* benefitBox = new QVBoxLayout;
    benefitBox->setSpacing(8);
    auto* benefitsTitle = makeLabel(L10n::string(QStringLiteral("engine.benefits")), TextStyle::subheadline,
                                    Shade::secondary, true, popover);
    benefitsTitle->setObjectName(QStringLiteral("engine.benefits"));
    benefitBox->addWidget(benefitsTitle);
    addLines(popover, benefitBox, benefits(engine), kChecked, kit::success());
    layout->addLayout(benefitBox);
    const QStringList caveats = limitations(engine);
    if (!caveats.isEmpty()) {
        auto* limitBox = new QVBoxLayout;
        limitBox->setSpacing(8);
        auto* limitsTitle = makeLabel(L10n::string(QStringLiteral("engine.limitations")), TextStyle::subheadline,
                                      Shade::secondary, true, popover);
        limitsTitle->setObjectName(QStringLiteral("engine.limitations"));
        limitBox->addWidget(limitsTitle);
        addLines(popover, limitBox, caveats, QStringLiteral("exclamationmark.triangle.fill"), kit::warning());
        layout->addLayout(limitBox);
    }
    connect(popover, &QObject::destroyed, this, [this, popover] {
        if (!popover_ || popover_.data() == popover) showingInfoPopover_.reset();
    });
    fitWidth(popover, 280);
    kit::showPopover(popover, anchor);
}

void EnginePickerView::showInfo(WhisperModelVariant variant) {
    QWidget* popover = makePopover(variants_[variant].info);
    auto* layout = static_cast<QVBoxLayout*>(popover->layout());
    showingModelInfoPopover_ = variant;
    auto* heading = new QHBoxLayout;
    heading->addWidget(makeLabel(displayName(variant), TextStyle::headline, Shade::primary, false, popover));
    heading->addWidget(makeLabel(sizeLabel(variant), TextStyle::caption, Shade::secondary, false, popover));
    heading->addStretch(1);
    layout->addLayout(heading);
    layout->addWidget(makeDivider(popover));
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    addLines(popover, box, benefits(variant), kChecked, kit::success());
    layout->addLayout(box);
    connect(popover, &QObject::destroyed, this, [this, popover] {
        if (!popover_ || popover_.data() == popover) showingModelInfoPopover_.reset();
    });
    fitWidth(popover, 250);
    kit::showPopover(popover, variants_[variant].info);
}

void EnginePickerView::closeInfo() {
    if (popover_) popover_->close();
    showingInfoPopover_.reset();
    showingModelInfoPopover_.reset();
}
