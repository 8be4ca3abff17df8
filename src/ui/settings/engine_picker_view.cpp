#include "ui/settings/engine_picker_view.h"

#include "ui/kit/busy_indicator.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/popover.h"

#include "core/console.h"
#include "core/l10n.h"
#include "controller/engine_model_service.h"
#include "engines/engine_download_state.h"
#include "engines/whisper_model_manager.h"
#include "settings/engine_settings_manager.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"
#include "ui/kit/download_progress_row.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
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
// set), the download button of a model not on disk (it asks as the row
// does) and the delete button. `prefix` and `raw` name them
// ("engineDelete.fluidaudio", "whisperCancel.base"), `title` the model for
// the accessibility bus.
void addModelControls(EnginePickerView::CardWidgets& w, QHBoxLayout* line, const QString& prefix, const QString& raw,
                      const QString& title, QWidget* owner, const std::function<void()>& cancel,
                      const std::function<void()>& download, const std::function<void()>& remove) {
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
    w.cloud = new SymbolButton(kCloud, secondary, L10n::string(QStringLiteral("engine.model.download_hint")), w.line);
    w.cloud->setObjectName(prefix + QStringLiteral("NotDownloaded.") + raw);
    w.cloud->setAccessibleName(title + QStringLiteral(": ") + L10n::string(QStringLiteral("engine.model.download_hint")));
    QObject::connect(w.cloud, &QAbstractButton::clicked, owner, download);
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

const QList<EngineType>& cardEngines() {
    static const QList<EngineType> engines{EngineType::appleSpeechAnalyzer, EngineType::fluidAudio, EngineType::qwen3};
    return engines;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fixed content

QString EnginePickerView::busyDeletionText() {
    return L10n::string(QStringLiteral("engine.model.delete_while_dictating"));
}

void EnginePickerView::setWhisperFreeSpaceReader(FreeSpaceReader reader) {
    if (models_) models_->setWhisperFreeSpaceReader(std::move(reader));
}

void EnginePickerView::setQwen3ModelFolder(QString folder) {
    if (models_) models_->setQwen3ModelFolder(std::move(folder));
}

QString EnginePickerView::qwen3ModelFolder() const { return models_ ? models_->qwen3ModelFolder() : QString(); }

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
      models_(&EngineModelService::over(engineManager, whisperModelManager, engineDownloads)) {
    setObjectName(QStringLiteral("EnginePickerView"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (EngineType engine : cardEngines()) buildCard(engine);
    buildWhisperSection();

    // Everything drawn is the service's (the choice, the models, the outcomes).
    connect(models_, &EngineModelService::changed, this, [this] { redraw(); });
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
        w.size = new Badge(EngineModelService::sizeLabel(engine), TextStyle::caption, w.button);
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
        addModelControls(
            w, line, QStringLiteral("engine"), raw, engineTitle(engine), this, cancel,
            [this, engine] { selectEngine(engine, isAvailable(engine)); }, [this, engine] { askToDelete(engine); });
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
    const int stars = EngineModelService::rating(variant);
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
    w.sizeText = passive(makeLabel(EngineModelService::sizeLabel(variant), TextStyle::caption, Shade::secondary, false, details));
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

    addModelControls(
        w, line, QStringLiteral("whisper"), raw, displayName(variant), this, [this, variant] { cancelDownload(variant); },
        [this, variant] { selectWhisperVariant(variant); }, [this, variant] { askToDelete(variant); });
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

bool EnginePickerView::isAvailable(EngineType engine) const { return models_ && models_->isAvailable(engine); }

bool EnginePickerView::isInUse(EngineType engine) const { return models_ && models_->isChosen(engine); }

bool EnginePickerView::isOnDisk(EngineType engine) const { return models_ && models_->isOnDisk(engine); }

bool EnginePickerView::isDownloading(EngineType engine) const { return models_ && models_->isDownloading(engine); }

bool EnginePickerView::isInUse(WhisperModelVariant variant) const { return models_ && models_->isChosen(variant); }

bool EnginePickerView::isOnDisk(WhisperModelVariant variant) const { return models_ && models_->isOnDisk(variant); }

bool EnginePickerView::isDownloading(WhisperModelVariant variant) const {
    return models_ && models_->isDownloading(variant);
}

QString EnginePickerView::failureText(EngineType engine) const { return models_ ? models_->failure(engine) : QString(); }

QString EnginePickerView::failureText(WhisperModelVariant variant) const {
    return models_ ? models_->failure(variant) : QString();
}

QString EnginePickerView::statusSymbol(EngineType engine) const {
    const bool hasModel = engine == EngineType::fluidAudio || engine == EngineType::qwen3;
    if (isInUse(engine)) return kChecked;
    // A model that cannot run here shows no download mark: none could run.
    if (!isAvailable(engine)) return kUnavailable;
    if (hasModel && !isOnDisk(engine)) return kNotOnDisk;
    return kAvailable;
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
        const double fraction = models_ ? models_->progress(engine) : 0.0;
        w.progressBar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
        w.percent->setText(EngineModelService::percentText(fraction));
    }
    if (available) {
        w.description->setText(localizedDescription(engine));
        setTextColour(w.description, shade(this, Shade::secondary));
    } else {
        w.description->setText(unavailableNote(engine));
        setTextColour(w.description, kit::warning());
    }
    w.description->setVisible(!showProgress && !w.description->text().isEmpty());
    const QString failure = failureText(engine);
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
        const double fraction = models_ ? models_->progress(variant) : 0.0;
        w.progressBar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
        w.percent->setText(EngineModelService::percentText(fraction));
        const QString failure = failureText(variant);
        w.error->setText(failure);
        w.error->setVisible(!failure.isEmpty());
        w.spinner->setVisible(downloading);
        w.cancel->setVisible(downloading);
        w.cloud->setVisible(!downloading && !onDisk);
        w.trash->setVisible(!downloading && onDisk);
    }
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
    QPointer<EngineModelService> models = models_;
    if (models) {
        QCoro::Task<> refresh = models->refresh();
        co_await refresh;
    }
    if (!self) co_return;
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
    if (models_) models_->cancel(engine);
}

void EnginePickerView::cancelDownload(WhisperModelVariant variant) {
    if (models_) models_->cancel(variant);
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
                                                                          EngineModelService::sizeLabel(*modelToDownload_)))
                                 : std::nullopt,
                download, false};
    case Confirmation::whisperDelete:
        return {deleteTitle,
                modelToDelete_ ? std::optional<QString>(deleteMessage(displayName(*modelToDelete_), EngineModelService::sizeLabel(*modelToDelete_)))
                               : std::nullopt,
                remove, true};
    case Confirmation::parakeetDelete:
        return {deleteTitle, deleteMessage(displayName(EngineType::fluidAudio), EngineModelService::sizeLabel(EngineType::fluidAudio)), remove,
                true};
    case Confirmation::parakeetDownload:
        return {downloadTitle, downloadMessage(displayName(EngineType::fluidAudio), EngineModelService::sizeLabel(EngineType::fluidAudio)),
                download, false};
    case Confirmation::qwen3Delete:
        return {deleteTitle, deleteMessage(displayName(EngineType::qwen3), EngineModelService::sizeLabel(EngineType::qwen3)), remove, true};
    case Confirmation::qwen3Download:
        return {downloadTitle, downloadMessage(displayName(EngineType::qwen3), EngineModelService::sizeLabel(EngineType::qwen3)), download,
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

// ---------------------------------------------------------------------------
// Downloads and deletions: the service runs them; they outlive the picker.

QCoro::Task<> EnginePickerView::download(QPointer<EngineModelService> models, std::optional<EngineType> engine,
                                         std::optional<WhisperModelVariant> variant,
                                         std::function<void(EngineType)> onEngineReady) {
    if (!models) co_return;
    EngineModelService::DownloadOptions options;
    options.choose = true;
    EngineModelService::Result result;
    if (variant) {
        QCoro::Task<EngineModelService::Result> fetch = models->download(*variant, options);
        result = co_await fetch;
    } else {
        QCoro::Task<EngineModelService::Result> fetch = models->download(*engine, options);
        result = co_await fetch;
    }
    if (result.outcome == EngineModelService::Outcome::downloaded && onEngineReady)
        onEngineReady(variant ? EngineType::whisperKit : *engine);
}

bool EnginePickerView::refuseWhileBusy(const QString& logName, const std::function<void(const QString&)>& record) {
    if (!busy()) return false;
    Console::printLine(QStringLiteral("[ERROR] Failed to delete ") + logName + QStringLiteral(": ") + busyDeletionText());
    record(busyDeletionText());
    return true;
}

void EnginePickerView::confirmWhisperDownload(WhisperModelVariant variant) {
    if (!models_) return;
    download(models_, std::nullopt, variant, onEngineReady_);
}

void EnginePickerView::confirmWhisperDeletion() {
    if (!modelToDelete_ || !models_) return;
    const WhisperModelVariant variant = *modelToDelete_;
    if (refuseWhileBusy(QStringLiteral("model ") + rawValue(variant),
                        [this, variant](const QString& words) { models_->setFailure(variant, words); }))
        return;
    models_->remove(variant);
}

void EnginePickerView::confirmParakeetDownload() {
    if (models_) download(models_, EngineType::fluidAudio, std::nullopt, onEngineReady_);
}

void EnginePickerView::confirmParakeetDeletion() {
    if (!models_) return;
    if (refuseWhileBusy(QStringLiteral("Parakeet model"),
                        [this](const QString& words) { models_->setFailure(EngineType::fluidAudio, words); }))
        return;
    models_->remove(EngineType::fluidAudio);
}

void EnginePickerView::confirmQwen3Download() {
    if (models_) download(models_, EngineType::qwen3, std::nullopt, onEngineReady_);
}

void EnginePickerView::confirmQwen3Deletion() {
    if (!models_) return;
    if (refuseWhileBusy(QStringLiteral("Qwen3 model"),
                        [this](const QString& words) { models_->setFailure(EngineType::qwen3, words); }))
        return;
    models_->remove(EngineType::qwen3);
}

// ---------------------------------------------------------------------------
// Information popovers

QWidget* EnginePickerView::makePopover() {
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
    QWidget* popover = makePopover();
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
    QWidget* popover = makePopover();
    auto* layout = static_cast<QVBoxLayout*>(popover->layout());
    showingModelInfoPopover_ = variant;
    auto* heading = new QHBoxLayout;
    heading->addWidget(makeLabel(displayName(variant), TextStyle::headline, Shade::primary, false, popover));
    heading->addWidget(makeLabel(EngineModelService::sizeLabel(variant), TextStyle::caption, Shade::secondary, false, popover));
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
