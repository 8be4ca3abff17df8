/*
 * Shows one row per downloadable rewrite model and lets the user select, download, cancel, delete
 * or read about it. The load state and the downloaded files belong to the engine and the selection
 * belongs to the settings; the view keeps only a snapshot of what is downloaded, the model being
 * downloaded and its progress. Engine signals pass through handleLoadState(), settings signals go
 * straight to updateRows(), and both end in a redraw of the rows. Clicks go the other way:
 * select() stores the choice, then either asks before a download or loads a model that is already
 * there. Rows must be built before the first redraw, and the snapshot must be refreshed after a
 * download or a deletion for the rows to show it.
 */
#include "ui/settings/rewrite_engine_picker_view.h"

#include "ui/kit/busy_indicator.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/popover.h"

#include "core/console.h"
#include "core/l10n.h"
#include "core/murmela_error.h"
#include "models/model_catalogue.h"
#include "settings/engine_settings_manager.h"
#include "ui/settings/mlx_rewrite_model_engine.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"
#include "ui/kit/download_progress_row.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

// ---------------------------------------------------------------------------
// Rows

QString rawValue(RewriteRow row) {
    // This key ends the object names of the row's widgets, such as "row.gemma" or
    // "select.gemmaLarge", so changing it breaks whatever finds widgets by name.
    return row == RewriteRow::gemma ? QStringLiteral("gemma") : QStringLiteral("gemmaLarge");
}

// The constructor appends to rows_ in this order, while updateRows() and showInfo() index rows_
// with int(row). The list therefore has to follow the enumerators' numeric order, or a row would
// draw another one's state.
const QList<RewriteRow>& allRewriteRows() {
    static const QList<RewriteRow> rows = {RewriteRow::gemma, RewriteRow::gemmaLarge};
    return rows;
}

// modelOf() and rowOf() are inverses for the two models. Each tests for the small model only and
// treats every other value as the large one, so a third row or model needs its own case here and
// in the text functions below.
MLXModelChoice modelOf(RewriteRow row) {
    return row == RewriteRow::gemma ? MLXModelChoice::gemma4_e2b : MLXModelChoice::gemma4_e4b;
}

RewriteRow rowOf(MLXModelChoice model) {
    return model == MLXModelChoice::gemma4_e2b ? RewriteRow::gemma : RewriteRow::gemmaLarge;
}

QString nameOf(RewriteRow row) {
    return row == RewriteRow::gemma ? QStringLiteral("Gemma") : L10n::string(QStringLiteral("Gemma (larger)"));
}

QString sizeOf(RewriteRow row) {
    // The rawValue() called here takes the model choice, not the row, so the catalogue is searched
    // by the model's own id. A model the catalogue does not list gives an empty size.
    const std::optional<CatalogueModel> model = ModelCatalogue::find(ModelFamily::languageModel, rawValue(modelOf(row)));
    return model ? model->sizeLabel() : QString();
}

QString descriptionOf(RewriteRow row) {
    return L10n::string(row == RewriteRow::gemma ? QStringLiteral("Good speed, good quality")
                                                 : QStringLiteral("Higher quality, larger download"));
}

// Used in console lines only, so it is fixed text and does not go through the translations as
// nameOf() does for the larger model.
QString logNameOf(RewriteRow row) {
    return row == RewriteRow::gemma ? QStringLiteral("Gemma 4 E2B") : QStringLiteral("Gemma 4 E4B");
}

// ---------------------------------------------------------------------------
// Texts

namespace {

// The symbols a row draws (the same drawings as the engine picker beside it).
const QString kCircle = QStringLiteral("circle");                   // a downloaded model, not selected
const QString kCheckmark = QStringLiteral("checkmark.circle.fill");  // the selected, downloaded model
const QString kArrowDown = QStringLiteral("arrow.down.circle");      // a model not downloaded
const QString kCloudDownload = QStringLiteral("icloud.and.arrow.down");
constexpr int kStateSymbolSize = 20;

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(opacity);
    return colour;
}

// Shows a symbol on a label and names it there (property "symbol") for
// tests and the accessibility tree.
void showSymbol(QLabel* label, const QString& name, const QColor& colour, int size) {
    label->setPixmap(settings_ui::symbolIcon(name, colour, size).pixmap(size, size));
    label->setProperty("symbol", name);
}

QLabel* badge(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(style);
    // Without this the badge would catch the mouse itself, and a click on it would not reach the
    // select button it lies on.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = label->font();
    // Badge text is a fifth smaller than the label's own font: 10 points become 8.
    font.setPointSizeF(font.pointSizeF() * 0.8);
    label->setFont(font);
    return label;
}

// Lets clicks fall through a label to the select button beneath it, so the whole surface of the
// row's button reacts. Returns the same label so that it can wrap a construction.
QLabel* passive(QLabel* label) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

// The title and message functions take an optional model because the alerts read theirs from a
// member that may be empty. The title then falls back to a general wording, and the message is
// absent.
QString RewriteEnginePickerView::downloadAlertTitle(std::optional<MLXModelChoice> model) {
    if (!model) return L10n::string(QStringLiteral("rewrite.download.title_any"));
    return L10n::string(QStringLiteral("rewrite.download.title %@"), {nameOf(rowOf(*model))});
}

std::optional<QString> RewriteEnginePickerView::downloadAlertMessage(std::optional<MLXModelChoice> model) {
    if (!model) return std::nullopt;
    const RewriteRow row = rowOf(*model);
    return L10n::string(QStringLiteral("%@ (%@) will be downloaded and cached at ~/.cache/murmela/mlx/. The download "
                                       "runs in the background; you can cancel it on its row here or in the tray menu."),
                        {nameOf(row), sizeOf(row)});
}

QString RewriteEnginePickerView::deleteAlertTitle(std::optional<MLXModelChoice> model) {
    if (!model) return L10n::string(QStringLiteral("rewrite.delete.title_any"));
    return L10n::string(QStringLiteral("rewrite.delete.title %@"), {nameOf(rowOf(*model))});
}

std::optional<QString> RewriteEnginePickerView::deleteAlertMessage(std::optional<MLXModelChoice> model) {
    if (!model) return std::nullopt;
    return L10n::string(QStringLiteral("This will free %@. The model can be re-downloaded later."),
                        {sizeOf(rowOf(*model))});
}

QString RewriteEnginePickerView::percentText(double progress) {
    return QString::number(settings_ui::wholePercent(progress)) + QLatin1Char('%');
}

// ---------------------------------------------------------------------------
// The view

RewriteEnginePickerView::RewriteEnginePickerView(RewriteModelEngine& engine, EngineSettingsManager& settings,
                                                 QWidget* parent)
    : QWidget(parent), engine_(&engine), settings_(settings) {
    setObjectName(QStringLiteral("RewriteEnginePickerView"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // The rows have to exist before the load state is handled, since handling it ends in
    // updateRows(), which reads rows_.
    for (RewriteRow row : allRewriteRows()) buildRow(row);
    // A download under way already when the page opens.
    handleLoadState(engine.loadState());

    // The state is read from the engine when the signal arrives, so the row shows the engine's
    // state at that moment. The engine is held by pointer and checked first, whereas the settings
    // are held by reference and must outlive the view.
    connect(&engine, &RewriteModelEngine::loadStateChanged, this, [this] {
        if (engine_) handleLoadState(engine_->loadState());
    });
    connect(&engine, &RewriteModelEngine::currentModelChanged, this, &RewriteEnginePickerView::updateRows);
    connect(&settings, &EngineSettingsManager::selectedRewriteEngineChanged, this, &RewriteEnginePickerView::updateRows);
    connect(&settings, &EngineSettingsManager::selectedMLXModelChanged, this, &RewriteEnginePickerView::updateRows);
    updateRows();
}

// Uses the program-wide engine and settings; the other constructor takes them as arguments, so a
// different engine can be put behind the same view.
RewriteEnginePickerView::RewriteEnginePickerView(QWidget* parent)
    : RewriteEnginePickerView(MLXRewriteModelEngine::shared(), EngineSettingsManager::shared(), parent) {}

RewriteEnginePickerView::~RewriteEnginePickerView() = default;

void RewriteEnginePickerView::buildRow(RewriteRow row) {
    RowWidgets w;
    const QString key = rawValue(row);
    auto* line = new QWidget(this);
    line->setObjectName(QStringLiteral("row.") + key);
    auto* lineLayout = new QHBoxLayout(line);
    lineLayout->setContentsMargins(0, 4, 0, 4);
    lineLayout->setSpacing(6);
    // The stretch of 1 gives the select button the spare width and keeps the action buttons
    // together at the end of the line.
    lineLayout->addWidget(buildSelectButton(row, w, line), 1);
    addRowActions(row, w, line, lineLayout);
    layout()->addWidget(line);
    // The struct is stored by value, so this comes last: pointers set in w after this line would
    // not reach rows_.
    rows_.append(w);
}

// The row's button that chooses its model: the state symbol, the name with
// its badges, the download's progress, the description and the size.
QWidget* RewriteEnginePickerView::buildSelectButton(RewriteRow row, RowWidgets& w, QWidget* line) {
    const QString key = rawValue(row);
    // Sized by its label's layout: a plain button's own size hint would squeeze the texts.
    w.select = new settings_ui::LayoutButton(line);
    w.select->setObjectName(QStringLiteral("select.") + key);
    w.select->setAccessibleName(nameOf(row));
    auto* label = new QHBoxLayout(w.select);
    label->setContentsMargins(2, 2, 2, 2);
    label->setSpacing(8);
    w.symbol = passive(new QLabel(w.select));
    w.symbol->setFixedSize(kStateSymbolSize, kStateSymbolSize);
    label->addWidget(w.symbol);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // w.select has to be set by now, because buildRowTitle() makes its labels children of that
    // button.
    texts->addLayout(buildRowTitle(row, w));

    // Shares the text column with the description. updateRows() shows one or the other, so the
    // progress takes the description's place while a download runs.
    auto* progress = new kit::DownloadProgressRow(80, w.select);
    w.progressRow = progress;
    w.progressBar = progress->bar();
    w.percent = progress->percent();
    texts->addWidget(w.progressRow);

    w.description = passive(new QLabel(w.select));
    // Wraps rather than widen the settings page.
    w.description->setWordWrap(true);
    QFont caption = w.description->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    w.description->setFont(caption);
    texts->addWidget(w.description);
    label->addLayout(texts, 1);

    w.size = passive(new QLabel(sizeOf(row), w.select));
    w.size->setFont(caption);
    w.size->setStyleSheet(QStringLiteral("padding: 3px 8px; border-radius: 8px; background: %1;").arg(kit::styleSheetColour(withOpacity(settings_ui::shade(this, settings_ui::Shade::primary), 0.075))));
    label->addWidget(w.size);
    connect(w.select, &QPushButton::clicked, this, [this, row] { select(row); });
    return w.select;
}

// The model's name, "Recommended" for Gemma, and "Downloaded".
QLayout* RewriteEnginePickerView::buildRowTitle(RewriteRow row, RowWidgets& w) {
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    w.name = passive(new QLabel(nameOf(row), w.select));
    QFont nameFont = w.name->font();
    nameFont.setWeight(QFont::DemiBold);
    w.name->setFont(nameFont);
    title->addWidget(w.name);
    // Only the Gemma row gets this badge, so recommendedBadge is not set for the other row and
    // needs a check before use.
    if (row == RewriteRow::gemma) {
        w.recommendedBadge = badge(L10n::string(QStringLiteral("settings.engine.recommended")),
                                   QStringLiteral("padding: 2px 6px; border-radius: 7px; background: %1;").arg(kit::styleSheetColour(kit::withOpacity(kit::accent(this), 0.2))),
                                   w.select);
        title->addWidget(w.recommendedBadge);
    }
    w.downloadedBadge = badge(L10n::string(QStringLiteral("engine.model.downloaded")),
                              QStringLiteral("padding: 1px 4px; border-radius: 6px; color: %1; background: %2;")
                                  .arg(kit::success(this).name(), kit::styleSheetColour(kit::withOpacity(kit::success(this), 0.15))),
                              w.select);
    title->addWidget(w.downloadedBadge);
    title->addStretch(1);
    return title;
}

// After the row's button: the spinner, cancel, download, delete and information.
void RewriteEnginePickerView::addRowActions(RewriteRow row, RowWidgets& w, QWidget* line, QHBoxLayout* lineLayout) {
    // The action buttons are children of the line, not of the select button. updateRows() disables
    // the select button during a download, and as its children they would be disabled with it,
    // cancel included.
    const QString key = rawValue(row);
    // The spinner follows the height of the text but never falls below 14: a font height of 17
    // gives 17, and a height of 11 gives 14.
    w.spinner = new kit::BusyIndicator(line, std::max(14, fontMetrics().height()));
    w.spinner->setObjectName(QStringLiteral("spinner.") + key);
    lineLayout->addWidget(w.spinner);
    // Stops the download under way; its partial files go.
    w.cancel = new QPushButton(line);
    w.cancel->setObjectName(QStringLiteral("cancelDownload.") + key);
    w.cancel->setFlat(true);
    w.cancel->setIcon(settings_ui::symbolIcon(QStringLiteral("xmark.circle.fill"),
                                              settings_ui::shade(this, settings_ui::Shade::secondary), 16));
    w.cancel->setToolTip(L10n::string(QStringLiteral("rewrite.download.cancel")));
    w.cancel->setAccessibleName(L10n::string(QStringLiteral("rewrite.download.cancel")));
    connect(w.cancel, &QPushButton::clicked, this, [this, row] { cancelDownload(row); });
    lineLayout->addWidget(w.cancel);
    // Asks before the download, as choosing the row does.
    w.cloud = new QPushButton(line);
    w.cloud->setObjectName(QStringLiteral("notDownloaded.") + key);
    w.cloud->setFlat(true);
    w.cloud->setIcon(settings_ui::symbolIcon(kCloudDownload, settings_ui::shade(this, settings_ui::Shade::secondary), 14));
    w.cloud->setToolTip(L10n::string(QStringLiteral("engine.model.download_hint")));
    w.cloud->setAccessibleName(nameOf(row) + QStringLiteral(": ") + L10n::string(QStringLiteral("engine.model.download_hint")));
    // Goes through select(), so this button also makes the row's model the selected one before the
    // question appears.
    connect(w.cloud, &QPushButton::clicked, this, [this, row] { select(row); });
    lineLayout->addWidget(w.cloud);
    w.trash = new QPushButton(line);
    w.trash->setObjectName(QStringLiteral("delete.") + key);
    w.trash->setFlat(true);
    w.trash->setIcon(settings_ui::symbolIcon(QStringLiteral("trash"), withOpacity(kit::danger(this), 0.8), 14));
    w.trash->setToolTip(L10n::string(QStringLiteral("engine.model.delete_hint")));
    w.trash->setAccessibleName(L10n::string(QStringLiteral("engine.model.delete_hint")));
    connect(w.trash, &QPushButton::clicked, this, [this, row] { askToDelete(row); });
    lineLayout->addWidget(w.trash);

    w.info = new QToolButton(line);
    w.info->setObjectName(QStringLiteral("info.") + key);
    w.info->setIcon(settings_ui::symbolIcon(QStringLiteral("info.circle"), settings_ui::shade(this, settings_ui::Shade::secondary), 16));
    w.info->setToolTip(L10n::string(QStringLiteral("engine.benefits")));
    w.info->setAccessibleName(nameOf(row));
    w.info->setAutoRaise(true);
    connect(w.info, &QToolButton::clicked, this, [this, row] { showInfo(row); });
    lineLayout->addWidget(w.info);
}

bool RewriteEnginePickerView::isSelected(RewriteRow row) const {
    // The engine and the model are separate settings, and both must match: a stored model does not
    // count as selected while another rewrite engine is chosen.
    return settings_.selectedRewriteEngine() == RewriteEngineChoice::mlxGemma4 &&
           settings_.selectedMLXModel() == modelOf(row);
}

bool RewriteEnginePickerView::isDownloaded(RewriteRow row) const {
    // The snapshot answers first, even when the engine would by now say otherwise, which is why
    // changes call for refreshDownloadedSnapshot(). The engine is asked directly only while the
    // snapshot has no entry, as during construction before the first refresh. Without an engine
    // nothing counts as downloaded.
    const auto known = downloadedSnapshot_.constFind(modelOf(row));
    if (known != downloadedSnapshot_.constEnd()) return known.value();
    return engine_ && engine_->isDownloaded(modelOf(row));
}

// With no download under way the optional is empty and equals no model, so this is false for both
// rows.
bool RewriteEnginePickerView::isDownloading(RewriteRow row) const { return downloadingModel_ == modelOf(row); }

// Redraws both rows completely from the settings, the snapshot, the download members and the
// engine's state. It changes none of these, so it can be called at any point once the rows are
// built, and repeated calls do no harm.
void RewriteEnginePickerView::updateRows() {
    const RewriteModelEngine::LoadState state = engine_ ? engine_->loadState() : RewriteModelEngine::LoadState::idle();
    const std::optional<MLXModelChoice> current = engine_ ? engine_->currentModel() : std::nullopt;
    for (RewriteRow row : allRewriteRows()) {
        const RowWidgets& w = rows_.at(int(row));
        const bool downloaded = isDownloaded(row);
        const bool selected = isSelected(row);
        const bool downloading = isDownloading(row);
        // A second click on a row that is already downloading would otherwise run select() again
        // for the same model.
        w.select->setEnabled(!downloading);
        const QColor secondary = settings_ui::shade(this, settings_ui::Shade::secondary);
        // The check mark needs both conditions: a selected model that is not downloaded still
        // shows the arrow, so the selection never looks ready to use before its files are there.
        if (downloaded && selected)
            showSymbol(w.symbol, kCheckmark, palette().color(QPalette::Highlight), kStateSymbolSize);
        else if (downloaded)
            showSymbol(w.symbol, kCircle, secondary, kStateSymbolSize);
        else
            showSymbol(w.symbol, kArrowDown, withOpacity(secondary, 0.6), kStateSymbolSize);
        // For the selected row the check mark already says that the model is downloaded, so the
        // badge is left to the unselected one.
        w.downloadedBadge->setVisible(downloaded && !selected);
        w.progressRow->setVisible(downloading);
        w.description->setVisible(!downloading);
        // The fraction is limited to 0 to 1 and scaled to thousandths: 0.5 sets 500, and 1.2 sets
        // 1000. Both rows receive the value, but only the downloading one shows its bar.
        w.progressBar->setValue(int(std::clamp(downloadProgress_, 0.0, 1.0) * 1000));
        w.percent->setText(percentText(downloadProgress_));
        // The engine has a single load state, so a failure is shown only under the model the
        // engine names as current. The other branch restores both text and colour, which clears an
        // earlier failure message.
        if (current == modelOf(row) && state.kind == RewriteModelEngine::LoadState::Kind::failed) {
            w.description->setText(L10n::string(QStringLiteral("Download failed: ")) + state.message);
            w.description->setStyleSheet(QStringLiteral("color: %1;").arg(kit::warning(this).name()));
        } else {
            w.description->setText(descriptionOf(row));
            w.description->setStyleSheet(QStringLiteral("color: palette(placeholder-text);"));
        }
        w.spinner->setVisible(downloading);
        w.cancel->setVisible(downloading);
        // At most one of the cloud and trash buttons is visible, and neither during a download,
        // when the spinner and the cancel button take their place.
        w.cloud->setVisible(!downloading && !downloaded);
        w.trash->setVisible(!downloading && downloaded);
    }
}

void RewriteEnginePickerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Models may have been downloaded or deleted elsewhere while the page was hidden, so the
    // snapshot is taken again at each showing. The load state is then handled afresh for a
    // download that is still running.
    refreshDownloadedSnapshot();
    if (engine_) handleLoadState(engine_->loadState());
}

void RewriteEnginePickerView::select(RewriteRow row) {
    const MLXModelChoice model = modelOf(row);
    // The choice is stored before looking whether the model is downloaded. It therefore stays
    // selected when the user declines the download that is offered next.
    settings_.setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
    settings_.setSelectedMLXModel(model);
    if (!isDownloaded(row)) {
        // While the engine is loading anything, no download is offered; the click then changes
        // only the selection.
        if (engine_ && engine_->loadState().kind != RewriteModelEngine::LoadState::Kind::loading) {
            modelToDownload_ = model;
            showingDownloadAlert_ = true;
            presentDownloadAlert();
        }
        updateRows();
        return;
    }
    // The engine already has this model as its current one, so only the rows are redrawn and no
    // second load is started.
    if (!engine_ || engine_->currentModel() == model) {
        updateRows();
        return;
    }
    // The returned task is not awaited: a QCoro task starts at once and runs on by itself, so the
    // click returns while the model loads.
    loadIgnoringFailure(engine_, model);
    updateRows();
}

// The engine comes as a QPointer by value, so the coroutine keeps its own copy across the wait
// instead of relying on the view. Exceptions have to end here, since no caller awaits the task to
// receive them.
QCoro::Task<> RewriteEnginePickerView::loadIgnoringFailure(QPointer<RewriteModelEngine> engine, MLXModelChoice model) {
    if (!engine) co_return;
    try {
        QCoro::Task<void> loading = engine->load(model);
        co_await loading;
    } catch (const std::exception&) {
        // The engine's failed state shows under the row.
    }
}

void RewriteEnginePickerView::startDownload(MLXModelChoice model) {
    // Set before the load begins, so the row switches to its progress at once and
    // handleLoadState() finds the download already assigned to a row.
    downloadingModel_ = model;
    downloadProgress_ = 0;
    Console::printLine(QStringLiteral("[REWRITE_PICKER] startDownload: ") + logNameOf(rowOf(model)));
    updateRows();
    runDownload(engine_, QPointer<RewriteEnginePickerView>(this), model);
}

// The download may outlast the settings page, so the picker is passed as a QPointer and checked
// after the wait, and no member is used directly. This function does not end the row's progress
// display: that happens in handleLoadState() when the engine reports loaded, failed or idle.
QCoro::Task<> RewriteEnginePickerView::runDownload(QPointer<RewriteModelEngine> engine,
                                                   QPointer<RewriteEnginePickerView> picker, MLXModelChoice model) {
    if (engine) {
        bool failed = false;
        QString failure;
        try {
            QCoro::Task<void> loading = engine->load(model);
            co_await loading;
        } catch (const std::exception& error) {
            // The text kept here goes to the console only; the message under the row comes from
            // the engine's failed state.
            failed = true;
            failure = describeFailureForLog(error);
        }
        if (failed) Console::printLine(QStringLiteral("[REWRITE_PICKER] download error: ") + failure);
    }
    if (picker) picker->refreshDownloadedSnapshot();
}

void RewriteEnginePickerView::cancelDownload(RewriteRow row) {
    const MLXModelChoice model = modelOf(row);
    // Ignores a cancel for a row that is not the one downloading, for example a click that arrives
    // after the download has ended. Otherwise it would clear the progress of the other row.
    if (downloadingModel_ != model) return;
    Console::printLine(QStringLiteral("[REWRITE_PICKER] cancelDownload: ") + logNameOf(row));
    // The engine stops the transfer and removes the model's partial files
    // once the cancelled load has ended; the row offers the download again.
    if (engine_) engine_->cancelDownload(model);
    // Cleared here rather than waiting for the engine to report idle, so the row leaves its
    // progress display with the click.
    downloadingModel_.reset();
    downloadProgress_ = 0;
    refreshDownloadedSnapshot();
}

// Turns the engine's state into the view's download members. Only the loading state can assign a
// row to a download; the other three release it.
void RewriteEnginePickerView::handleLoadState(const RewriteModelEngine::LoadState& state) {
    switch (state.kind) {
    case RewriteModelEngine::LoadState::Kind::loading:
        downloadProgress_ = state.progress;
        // A download started elsewhere (a profile, a dictation's correction)
        // shows on its row as one started here.
        if (!downloadingModel_ && engine_) {
            // Loading also covers bringing a downloaded model into memory, which must not look
            // like a download. Only a current model whose files are missing is taken over; for one
            // already present downloadingModel_ stays empty and no row shows progress.
            if (const std::optional<MLXModelChoice> current = engine_->currentModel();
                current && !engine_->isDownloaded(*current))
                downloadingModel_ = current;
        }
        break;
    case RewriteModelEngine::LoadState::Kind::failed:
        downloadProgress_ = 0;
        downloadingModel_.reset();
        break;
    case RewriteModelEngine::LoadState::Kind::idle:
        // Cancelled where it ran (the tray menu): the row offers it again.
        if (downloadingModel_) {
            // When cancelDownload() has already cleared the model, an idle state arriving
            // afterwards finds nothing to undo and skips this block.
            downloadingModel_.reset();
            downloadProgress_ = 0;
            refreshDownloadedSnapshot();
        }
        break;
    case RewriteModelEngine::LoadState::Kind::loaded:
        downloadProgress_ = 1.0;
        downloadingModel_.reset();
        refreshDownloadedSnapshot();
        break;
    }
    // The loading and failed cases, and an idle state without a download, do not redraw by
    // themselves, so this call has to run for every state.
    updateRows();
}

// Builds a new map instead of changing the old one, so no outdated entry survives. Without an
// engine the map is empty, and isDownloaded() then answers false. It redraws the rows itself, so
// callers need not.
void RewriteEnginePickerView::refreshDownloadedSnapshot() {
    QMap<MLXModelChoice, bool> snapshot;
    if (engine_)
        for (MLXModelChoice model : allMLXModelChoices()) snapshot.insert(model, engine_->isDownloaded(model));
    downloadedSnapshot_ = snapshot;
    updateRows();
}

void RewriteEnginePickerView::deleteModel(MLXModelChoice model) {
    if (engine_) engine_->deleteModel(model);
    // Deleting the selected model moves the selection to the other one, downloaded or not:
    // deleting E2B selects E4B, and the reverse. Deleting an unselected model, or deleting while
    // another engine is chosen, leaves the settings alone.
    if (settings_.selectedRewriteEngine() == RewriteEngineChoice::mlxGemma4 && settings_.selectedMLXModel() == model)
        settings_.setSelectedMLXModel(model == MLXModelChoice::gemma4_e2b ? MLXModelChoice::gemma4_e4b
                                                                          : MLXModelChoice::gemma4_e2b);
    // Comes after the deletion and the change of selection, because a redraw set off by the
    // settings signal still reads the old snapshot.
    refreshDownloadedSnapshot();
}

void RewriteEnginePickerView::askToDelete(RewriteRow row) {
    modelToDelete_ = modelOf(row);
    showingDeleteAlert_ = true;
    presentDeleteAlert();
}

// ---------------------------------------------------------------------------
// Confirmations and the information popover

void RewriteEnginePickerView::presentDownloadAlert() {
    // An alert still present from an earlier click is replaced. deleteLater() defers its end to
    // the event loop, which matters if one of its own signals is still being delivered.
    if (downloadAlert_) downloadAlert_->deleteLater();
    QMessageBox* alert = kit::makeConfirmation(this, {downloadAlertTitle(modelToDownload_),
                                                      downloadAlertMessage(modelToDownload_).value_or(QString()),
                                                      L10n::string(QStringLiteral("download.button")), false, {}});
    alert->setObjectName(QStringLiteral("downloadAlert"));
    QPushButton* cancel = kit::cancelButton(alert);
    QPushButton* download = kit::confirmButton(alert);
    // The buttons pass only yes or no. Which model is meant is read from modelToDownload_ when the
    // answer comes, so that member must stay unchanged while the alert is open.
    connect(cancel, &QPushButton::clicked, this, [this] { answerDownloadAlert(false); });
    connect(download, &QPushButton::clicked, this, [this] { answerDownloadAlert(true); });
    downloadAlert_ = alert;
    // open() returns at once instead of waiting for the user, so the answer arrives later through
    // the connections above.
    alert->open();
}

void RewriteEnginePickerView::answerDownloadAlert(bool confirmed) {
    // The flag lets one answer through per alert: it is cleared before anything else happens, so a
    // second call returns here and cannot start the download twice.
    if (!showingDownloadAlert_) return;
    showingDownloadAlert_ = false;
    if (downloadAlert_) {
        downloadAlert_->hide();
        downloadAlert_->deleteLater();
    }
    if (confirmed && modelToDownload_) startDownload(*modelToDownload_);
}

// Works like presentDownloadAlert(), but with its own alert, flag and model, so neither question
// can overwrite the other's pending state.
void RewriteEnginePickerView::presentDeleteAlert() {
    if (deleteAlert_) deleteAlert_->deleteLater();
    QMessageBox* alert = kit::makeConfirmation(this, {deleteAlertTitle(modelToDelete_),
                                                      deleteAlertMessage(modelToDelete_).value_or(QString()),
                                                      L10n::string(QStringLiteral("common.delete")), true, {}});
    alert->setObjectName(QStringLiteral("deleteAlert"));
    QPushButton* cancel = kit::cancelButton(alert);
    QPushButton* remove = kit::confirmButton(alert);
    connect(cancel, &QPushButton::clicked, this, [this] { answerDeleteAlert(false); });
    connect(remove, &QPushButton::clicked, this, [this] { answerDeleteAlert(true); });
    deleteAlert_ = alert;
    alert->open();
}

void RewriteEnginePickerView::answerDeleteAlert(bool confirmed) {
    // As with the download, only the first answer counts, and nothing is deleted without a
    // confirmation and a stored model.
    if (!showingDeleteAlert_) return;
    showingDeleteAlert_ = false;
    if (deleteAlert_) {
        deleteAlert_->hide();
        deleteAlert_->deleteLater();
    }
    if (confirmed && modelToDelete_) deleteModel(*modelToDelete_);
}

void RewriteEnginePickerView::showInfo(RewriteRow row) {
    // Must come before the next line, because closeInfo() also resets showingInfoPopover_ and
    // would erase the new row.
    closeInfo();
    showingInfoPopover_ = row;
    const MLXModelChoice model = modelOf(row);
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("infoPopover"));
    // Closing the popover also deletes it, so popover_ needs a check before each use.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(300);
    auto* layout = new QVBoxLayout(popover);
    layout->setSpacing(12);
    auto* heading = new QHBoxLayout;
    auto* chip = new QLabel(popover);
    showSymbol(chip, QStringLiteral("cpu"), settings_ui::shade(this, settings_ui::Shade::primary), 20);
    heading->addWidget(chip);
    auto* name = new QLabel(nameOf(row), popover);
    QFont bold = name->font();
    bold.setWeight(QFont::DemiBold);
    name->setFont(bold);
    heading->addWidget(name, 1);
    layout->addLayout(heading);
    auto* divider = new QFrame(popover);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    // Adds a titled list with one marked line per entry. The title's translation key doubles as
    // the label's object name, and the entries pass through the translations too, so callers hand
    // over keys rather than finished text.
    const auto block = [&](const QString& titleKey, const QString& mark, const QColor& colour, const QStringList& lines) {
        auto* box = new QVBoxLayout;
        box->setSpacing(8);
        auto* title = new QLabel(L10n::string(titleKey), popover);
        title->setObjectName(titleKey);
        title->setStyleSheet(QStringLiteral("color: palette(placeholder-text);"));
        box->addWidget(title);
        for (const QString& line : lines) {
            auto* entry = new QHBoxLayout;
            entry->setSpacing(8);
            auto* symbol = new QLabel(popover);
            showSymbol(symbol, mark, colour, 12);
            symbol->setAlignment(Qt::AlignTop);
            auto* text = new QLabel(L10n::string(line), popover);
            text->setObjectName(QStringLiteral("entry"));
            text->setWordWrap(true);
            entry->addWidget(symbol);
            entry->addWidget(text, 1);
            box->addLayout(entry);
        }
        layout->addLayout(box);
    };
    if (engine_) {
        block(QStringLiteral("engine.benefits"), kCheckmark, kit::success(this), engine_->highlights(model));
        const QStringList caveats = engine_->caveats(model);
        // The limitations block is left out when the engine names none, so no heading stands
        // without entries.
        if (!caveats.isEmpty())
            block(QStringLiteral("engine.limitations"), QStringLiteral("exclamationmark.triangle.fill"), kit::warning(this), caveats);
    }
    // A popover replaced by another one goes later: only the current one's end closes the popover state.
    connect(popover, &QObject::destroyed, this, [this, popover] {
        // Qt clears QPointers before it emits destroyed(), so an empty popover_ here means that
        // the current popover has ended. With the first row's popover replaced by the second's,
        // popover_ holds the second when the first is destroyed, and the state stays.
        if (!popover_ || popover_.data() == popover) showingInfoPopover_.reset();
    });
    popover_ = popover;
    kit::showPopover(popover, rows_.at(int(row)).info);
}

void RewriteEnginePickerView::closeInfo() {
    if (popover_) popover_->close();
    // Reset here as well, because the closed popover is destroyed only later and its handler would
    // clear the state too late for a caller that reads it now.
    showingInfoPopover_.reset();
}
