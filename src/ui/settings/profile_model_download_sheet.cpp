/*
 * Builds a window-modal dialog of three stacked panels (download, ready, failure) and switches
 * between them by the state of a LocalModelEngine. Showing the dialog starts the load once, but
 * the outcome is not taken from that call: on loadStateChanged, handleLoadState() reads the engine
 * afresh and picks the panel. The dialog closes through turnOff() with Rejected, or through a
 * short timer with Accepted once its own model is loaded. Both set closing_ before done(), because
 * reject() and closeEvent() refuse to act while it is false.
 */
#include "ui/settings/profile_model_download_sheet.h"

#include "core/l10n.h"
#include "ui/settings/local_model_engine.h"
#include "ui/kit/download_progress_row.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window_fit.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

using namespace settings_ui;

namespace {

// The text under a key, or its English default when the tables have none.
QString text(const char* key, const char* english) {
    // The key is read as Latin-1 and the default as UTF-8, so only the default may hold characters
    // outside Latin-1.
    const QString k = QString::fromLatin1(key);
    return L10n::hasKey(k) ? L10n::string(k) : QString::fromUtf8(english);
}

// Runs detached: startDownload() drops the returned task and the coroutine carries on. It is given
// the engine and the model rather than the sheet, so it touches no sheet member if the sheet
// closes before the load ends.
QCoro::Task<> loadIgnoringFailure(LocalModelEngine* engine, MLXModelChoice model) {
    // The call to load() and the wait both sit inside the try, since nobody awaits this task and
    // an exception leaving it would reach no handler.
    try {
        QCoro::Task<> loading = engine->load(model);
        co_await loading;
    } catch (...) {
        // The engine's load state says what went wrong; the sheet shows it.
    }
}

// The symbols of all three panels share one object name, so a lookup by name has to start from the
// panel wanted.
QLabel* bigSymbol(const QString& name, const QColor& colour, int size) {
    auto* label = makeSymbolLabel(name, colour, size);
    label->setObjectName(QStringLiteral("panelSymbol"));
    return label;
}

// Called once for the download panel and once for the failure panel, as a widget can sit in only
// one of them. Both buttons carry the same object name; turnOffButton() picks the one that belongs
// to the current panel.
QPushButton* makeTurnOffButton(QWidget* owner, ProfileModelDownloadSheet::Purpose purpose) {
    auto* button = new QPushButton(purpose == ProfileModelDownloadSheet::Purpose::proofread
                                       ? text("profiles.model_download.proofread.cancel", "Cancel download")
                                       : text("profiles.model_download.turn_off", "Turn off Profiles"),
                                   owner);
    button->setObjectName(QStringLiteral("turnOffButton"));
    // Push buttons in a QDialog are auto-default unless told otherwise; with this off, Return does
    // not press the button.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// The engine is held by reference and must outlive the sheet. An empty onCancel is allowed;
// turnOff() checks for it.
ProfileModelDownloadSheet::ProfileModelDownloadSheet(MLXModelChoice model, std::function<void()> onCancel,
                                                     LocalModelEngine& engine, QWidget* parent, Purpose purpose)
    : QDialog(parent), model_(model), onCancel_(std::move(onCancel)), engine_(engine) {
    setObjectName(QStringLiteral("ProfileModelDownloadSheet"));
    setWindowModality(Qt::WindowModal);
    // This only takes the button away. A close request can still come from the window system,
    // which is why closeEvent() is overridden too.
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    // Wider as a larger desktop font makes its texts.
    setFixedWidth(qRound(380 * kit::fontRatio()));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(16);
    panels_ = new QStackedWidget;
    root->addWidget(panels_);

    // The download panel.
    downloadPanel_ = new QWidget;
    downloadPanel_->setObjectName(QStringLiteral("downloadPanel"));
    auto* download = new QVBoxLayout(downloadPanel_);
    download->setContentsMargins(0, 0, 0, 0);
    download->setSpacing(14);
    download->addWidget(bigSymbol(QStringLiteral("arrow.down.circle"), palette().color(QPalette::Highlight), 40), 0,
                        Qt::AlignHCenter);
    auto* title = makeLabel(text("profiles.model_download.title", "Downloading correction model"), TextStyle::headline,
                            Shade::primary, true);
    title->setAlignment(Qt::AlignCenter);
    download->addWidget(title);
    // Only gemma4_e4b gets the localised name of the larger model; another choice reads "Gemma".
    modelLabel_ = makeLabel(model == MLXModelChoice::gemma4_e4b ? L10n::string(QStringLiteral("Gemma (larger)")) : QStringLiteral("Gemma"),
                            TextStyle::caption);
    modelLabel_->setObjectName(QStringLiteral("modelLabel"));
    QFont medium = modelLabel_->font();
    medium.setWeight(QFont::Medium);
    modelLabel_->setFont(medium);
    modelLabel_->setAlignment(Qt::AlignCenter);
    download->addWidget(modelLabel_);
    auto* subtitle = makeLabel(
        purpose == Purpose::proofread
            ? text("profiles.model_download.proofread.subtitle",
                   "Proofreading uses an on-device model. It downloads once, then everything runs locally.")
            : text("profiles.model_download.subtitle",
                   "Profiles use an on-device model. It downloads once, then everything runs locally."),
        TextStyle::caption, Shade::secondary, true);
    subtitle->setAlignment(Qt::AlignCenter);
    download->addWidget(subtitle);
    // The bar, the spinner and the preparing label share this row; handleLoadState() shows either
    // the bar or the other two.
    auto* progressRow = new QHBoxLayout;
    progressRow->setSpacing(8);
    progress_ = new kit::DownloadProgressRow(0);
    progress_->bar()->setObjectName(QStringLiteral("downloadProgress"));
    progress_->percent()->setObjectName(QStringLiteral("downloadPercent"));
    progressRow->addWidget(progress_, 1);
    spinner_ = new QProgressBar;
    spinner_->setObjectName(QStringLiteral("preparingSpinner"));
    // A range of 0 to 0 turns the bar into Qt's busy indicator, for the time when no fraction is
    // known.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(48, 8);
    progressRow->addWidget(spinner_);
    preparing_ = makeLabel(text("profiles.model_download.preparing", "Preparing..."), TextStyle::caption, Shade::secondary);
    preparing_->setObjectName(QStringLiteral("preparingLabel"));
    progressRow->addWidget(preparing_);
    download->addLayout(progressRow);
    downloadTurnOff_ = makeTurnOffButton(downloadPanel_, purpose);
    downloadTurnOff_->setFlat(true);
    downloadTurnOff_->setFont(settings_ui::font(TextStyle::caption, QApplication::font()));
    connect(downloadTurnOff_, &QPushButton::clicked, this, [this] { turnOff(); });
    download->addSpacing(4);
    download->addWidget(downloadTurnOff_, 0, Qt::AlignHCenter);
    panels_->addWidget(downloadPanel_);

    // The ready panel.
    readyPanel_ = new QWidget;
    readyPanel_->setObjectName(QStringLiteral("readyPanel"));
    auto* ready = new QVBoxLayout(readyPanel_);
    ready->setContentsMargins(0, 0, 0, 0);
    ready->setSpacing(12);
    ready->addWidget(bigSymbol(QStringLiteral("checkmark.circle.fill"), kit::success(this), 40), 0, Qt::AlignHCenter);
    auto* readyText = makeLabel(text("profiles.model_download.ready", "Model ready"), TextStyle::headline);
    readyText->setAlignment(Qt::AlignCenter);
    ready->addWidget(readyText);
    panels_->addWidget(readyPanel_);

    // The failure panel.
    failurePanel_ = new QWidget;
    failurePanel_->setObjectName(QStringLiteral("failurePanel"));
    auto* failure = new QVBoxLayout(failurePanel_);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(14);
    failure->addWidget(bigSymbol(QStringLiteral("exclamationmark.triangle.fill"), kit::warning(this), 36), 0,
                       Qt::AlignHCenter);
    auto* failedTitle = makeLabel(text("profiles.model_download.failed.title", "Download failed"), TextStyle::headline,
                                  Shade::primary, true);
    failedTitle->setAlignment(Qt::AlignCenter);
    failure->addWidget(failedTitle);
    // Empty until handleLoadState() puts the engine's failure message in.
    failureMessage_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true);
    failureMessage_->setObjectName(QStringLiteral("failureMessage"));
    failureMessage_->setAlignment(Qt::AlignCenter);
    // At most three lines.
    failureMessage_->setMaximumHeight(QFontMetrics(failureMessage_->font()).lineSpacing() * 3 + 2);
    failure->addWidget(failureMessage_);
    auto* failureRow = new QHBoxLayout;
    failureTurnOff_ = makeTurnOffButton(failurePanel_, purpose);
    connect(failureTurnOff_, &QPushButton::clicked, this, [this] { turnOff(); });
    failureRow->addWidget(failureTurnOff_);
    failureRow->addStretch(1);
    retry_ = new QPushButton(text("profiles.model_download.failed.retry", "Retry"));
    retry_->setObjectName(QStringLiteral("retryButton"));
    retry_->setDefault(true);
    connect(retry_, &QPushButton::clicked, this, [this] { retry(); });
    failureRow->addWidget(retry_);
    failure->addLayout(failureRow);
    panels_->addWidget(failurePanel_);

    // The signal only says that something changed; the handler reads the state itself. With the
    // sheet as context, the connection ends when the sheet is destroyed.
    connect(&engine_, &LocalModelEngine::loadStateChanged, this, [this] { handleLoadState(); });
    // The signal reports later changes only, so the present state is read once here. If the model
    // is already loaded, the sheet opens on the ready panel with its closing timer running.
    handleLoadState();
}

QProgressBar* ProfileModelDownloadSheet::progressBar() const { return progress_->bar(); }
QLabel* ProfileModelDownloadSheet::percentLabel() const { return progress_->percent(); }

QPushButton* ProfileModelDownloadSheet::turnOffButton() const {
    // The ready panel has no such button, so there this returns the hidden one of the download
    // panel.
    return panel_ == Panel::failed ? failureTurnOff_ : downloadTurnOff_;
}

void ProfileModelDownloadSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored, and do not start a load.
    if (!event->spontaneous()) startDownload();
}

void ProfileModelDownloadSheet::startDownload() {
    if (started_) return;
    // Set before the call because the coroutine begins running inside it. The flag stays true
    // after a failure, so showing the sheet again does not retry by itself.
    started_ = true;
    loadIgnoringFailure(&engine_, model_);
}

void ProfileModelDownloadSheet::retry() {
    // Without this reset startDownload() would return at once. The failure panel stays until the
    // engine reports a new state.
    started_ = false;
    startDownload();
}

void ProfileModelDownloadSheet::turnOff() {
    // The presenter's action runs while the sheet is still open. Nothing here stops the load
    // itself; that is left to this callback.
    if (onCancel_) onCancel_();
    closing_ = true;
    done(QDialog::Rejected);
}

// Neither Escape nor the window's close button closes the sheet.
void ProfileModelDownloadSheet::reject() {
    // QDialog sends Escape here, so doing nothing keeps the sheet open until turnOff() or the
    // timer has set closing_.
    if (closing_) QDialog::reject();
}

void ProfileModelDownloadSheet::closeEvent(QCloseEvent* event) {
    if (closing_) QDialog::closeEvent(event);
    else event->ignore();
}

void ProfileModelDownloadSheet::handleLoadState() {
    const LocalModelLoadState state = engine_.loadState();
    // Another model loaded is not this sheet's success: it shows as preparing.
    const bool ownModelLoaded = state.kind == LocalModelLoadState::Kind::loaded && engine_.currentModel() == model_;
    // Example: the sheet wants gemma4_e4b and the engine has a different model loaded. The state
    // is then treated as idle, so the preparing row shows rather than the ready panel.
    const LocalModelLoadState::Kind kind =
        state.kind == LocalModelLoadState::Kind::loaded && !ownModelLoaded ? LocalModelLoadState::Kind::idle : state.kind;
    switch (kind) {
    case LocalModelLoadState::Kind::failed:
        panel_ = Panel::failed;
        failureMessage_->setText(state.message);
        panels_->setCurrentWidget(failurePanel_);
        break;
    case LocalModelLoadState::Kind::loaded:
        panel_ = Panel::ready;
        panels_->setCurrentWidget(readyPanel_);
        break;
    case LocalModelLoadState::Kind::loading:
    case LocalModelLoadState::Kind::idle: {
        const double p = kind == LocalModelLoadState::Kind::loading ? state.progress : 0.0;
        // Only a value strictly between 0 and 1 shows the bar: 0.42 does, while 0.0 (not begun, or
        // idle) and 1.0 (fully fetched but not yet loaded) show the spinner.
        const bool fraction = p > 0.0 && p < 1.0;
        panel_ = fraction ? Panel::downloading : Panel::preparing;
        progress_->setVisible(fraction);
        spinner_->setVisible(!fraction);
        preparing_->setVisible(!fraction);
        if (fraction)
            progress_->setProgress(p, L10n::string(QStringLiteral("%lld%%"), {qlonglong(settings_ui::wholePercent(p))}));
        panels_->setCurrentWidget(downloadPanel_);
        break;
    }
    }
    // The width is fixed, so only the height follows the rows just shown or hidden.
    adjustSize();
    // Only the sheet's own model counts: another model's load ending does
    // not close it.
    if (ownModelLoaded && !closeScheduled_) {
        // Further signals may arrive while the model is loaded; the flag keeps them from starting
        // a second timer and calling done() twice. It is not cleared again, so a later state
        // change does not call off the closing.
        closeScheduled_ = true;
        // The delay leaves the ready panel on screen for 600 ms. With the sheet as context, the
        // timer does nothing if the sheet is destroyed first.
        QTimer::singleShot(600, this, [this] {
            closing_ = true;
            done(QDialog::Accepted);
        });
    }
}
