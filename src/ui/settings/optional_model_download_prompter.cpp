/*
 * Turns a model's wish to be downloaded into a question box, and gives settings pages a row that
 * asks the same question and follows the download. makeQuestion builds the box for both and starts
 * the download itself when it is accepted, so the prompter and the row only decide when to show
 * it. The prompter keeps a pending flag per watched download, and presentNext works through these
 * flags one box at a time, holding back while a dictation is under way. The row keeps no state of
 * the download: refresh redraws it from the model's current phase.
 */
#include "ui/settings/optional_model_download_prompter.h"

#include "controller/app_view_model.h"
#include "core/console.h"
#include "core/l10n.h"
#include "engines/ctc_model_download_manager.h"
#include "llm/semantic_similarity_service.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/palette.h"
#include "ui/kit/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace optional_download_ui {

// The box deletes itself on closing, so callers hold it in a QPointer, and they show it
// themselves.
QMessageBox* makeQuestion(QWidget* parent, OptionalModelDownload& download, const QString& purpose) {
    QStringList lines{purpose, QString()};
    // With a size label the message has five lines: purpose, blank, size, source, storage. An
    // empty label drops the size line instead of showing it without a value.
    if (!download.sizeLabel().isEmpty())
        lines << L10n::string(QStringLiteral("download.info.size_label %@"), {download.sizeLabel()});
    lines << L10n::string(QStringLiteral("download.info.source")) << L10n::string(QStringLiteral("download.info.storage"));
    kit::Confirmation confirmation;
    confirmation.title = L10n::string(QStringLiteral("download.optional.title %@"), {download.modelName()});
    confirmation.message = lines.join(QLatin1Char('\n'));
    confirmation.confirmLabel = L10n::string(QStringLiteral("preview.translation.download"));
    QMessageBox* box = kit::makeConfirmation(parent, confirmation);
    box->setObjectName(QStringLiteral("optionalModelDownloadQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Without a parent window there is nothing for the box to be modal to, so it blocks the whole
    // application's windows instead.
    if (!parent) box->setWindowModality(Qt::ApplicationModal);
    // The download may be destroyed while the question is open; the weak pointer then turns the
    // answer into a no-op.
    QPointer<OptionalModelDownload> model(&download);
    // The box is the context object, so the connection ends with it and the captured raw pointer
    // cannot outlive it.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, model](QAbstractButton* button) {
        if (!model) return;
        if (button == kit::confirmButton(box)) {
            model->start();
        } else {
            Console::printLine(QStringLiteral("[DOWNLOAD] The %1 download was declined").arg(model->modelName()));
        }
    });
    return box;
}

}  // namespace optional_download_ui

// ---- The prompter ---------------------------------------------------------------

OptionalModelDownloadPrompter::OptionalModelDownloadPrompter(AppViewModel* dictations, QObject* parent)
    : QObject(parent), dictations_(dictations) {
    // A question held back while a dictation went on comes once it has ended.
    if (dictations_)
        connect(dictations_, &AppViewModel::stateChanged, this, [this](const AppState& state) {
            // Pending flags set during the dictation are still there, so going idle only has to
            // resume the search.
            if (state == AppState::idle) presentNext();
        });
}

// The prompter's box is created without a parent, so no other object would delete it when the
// prompter goes while it is open.
OptionalModelDownloadPrompter::~OptionalModelDownloadPrompter() {
    if (question_) delete question_.data();
}

// Register a download once: a second entry for it would be marked by the same signal and could ask
// the same question again.
void OptionalModelDownloadPrompter::watch(OptionalModelDownload& download, QString purpose) {
    watched_ << Watched{&download, std::move(purpose), false};
    // The handler keeps an index, not a reference, because appending may move the list's elements.
    // Entries are never removed, so the index stays right.
    const qsizetype index = watched_.size() - 1;
    connect(&download, &OptionalModelDownload::downloadWanted, this, [this, index] {
        // A flag, not a counter: several requests before the question is shown lead to one
        // question. A request that comes while a box is open waits until that box is gone.
        watched_[index].pending = true;
        // After the caller has returned, never inside it.
        QTimer::singleShot(0, this, [this] { presentNext(); });
    });
}

void OptionalModelDownloadPrompter::watchProgramsDownloads() {
    watch(CtcModelDownloadManager::shared().userDownload(),
          L10n::string(QStringLiteral("download.optional.vocabulary.purpose")));
    watch(SemanticSimilarityService::userDownload(),
          L10n::string(QStringLiteral("download.optional.meaning_check.purpose")));
}

// Without a controller, or once it has been destroyed, no dictation counts as under way and
// questions are not held back.
bool OptionalModelDownloadPrompter::dictationUnderWay() const {
    return dictations_ && !(dictations_->state() == AppState::idle);
}

// Shows at most one question, in the order of registration rather than of request: if the
// vocabulary and meaning check models are both pending, the vocabulary one, registered first, is
// asked about first. Returning early leaves the flags set for the next call, which comes from the
// idle state or from the open box's destruction.
void OptionalModelDownloadPrompter::presentNext() {
    if (question_ || dictationUnderWay()) return;
    for (Watched& watched : watched_) {
        if (!watched.pending) continue;
        // Cleared before the checks, so an entry that is skipped or declined stays quiet until its
        // download is wanted again.
        watched.pending = false;
        OptionalModelDownload* download = watched.download.data();
        // Downloaded or started meanwhile: nothing to ask.
        if (!download || download->isOnDisk() || download->isDownloading()) continue;
        Console::printLine(QStringLiteral("[DOWNLOAD] Asking about the %1 download").arg(download->modelName()));
        QMessageBox* box = optional_download_ui::makeQuestion(nullptr, *download, watched.purpose);
        question_ = box;
        // However the box goes away, the next pending question follows. The zero timer puts that
        // off until the box's destruction has finished.
        connect(box, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, [this] { presentNext(); }); });
        box->show();
        box->raise();
        box->activateWindow();
        return;
    }
}

// ---- The row --------------------------------------------------------------------

OptionalModelDownloadRow::OptionalModelDownloadRow(OptionalModelDownload& download, QString purpose,
                                                   QString missingText, QWidget* parent)
    : QWidget(parent), model_(&download), purpose_(std::move(purpose)), missingText_(std::move(missingText)) {
    using namespace settings_ui;
    setObjectName(QStringLiteral("optionalModelDownloadRow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(6);
    text_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, this);
    text_->setObjectName(QStringLiteral("optionalModelDownloadText"));
    layout->addWidget(text_);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("optionalModelDownloadProgress"));
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(8);
    // The bar takes the spare width while it is visible.
    line->addWidget(progress_, 1);
    download_ = new QPushButton(this);
    download_->setObjectName(QStringLiteral("optionalModelDownloadButton"));
    line->addWidget(download_);
    cancel_ = new QPushButton(L10n::string(QStringLiteral("menu.cancel")), this);
    cancel_->setObjectName(QStringLiteral("optionalModelDownloadCancel"));
    line->addWidget(cancel_);
    line->addStretch(0);
    layout->addLayout(line);
    connect(download_, &QPushButton::clicked, this, &OptionalModelDownloadRow::askToDownload);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (model_) model_->cancel();
    });
    connect(&download, &OptionalModelDownload::changed, this, &OptionalModelDownloadRow::refresh);
    connect(&download, &OptionalModelDownload::progressChanged, this, &OptionalModelDownloadRow::refresh);
    // The first call fills in the texts and hides the controls that don't fit the current phase.
    refresh();
}

// A running download counts even if the model is already on disk, so its progress and cancel
// button stay reachable.
bool OptionalModelDownloadRow::isNeeded() const { return model_ && (model_->isDownloading() || !model_->isOnDisk()); }

// The open question also blocks a second one, so repeated calls cannot stack boxes. open() returns
// at once; the answer is handled inside makeQuestion.
void OptionalModelDownloadRow::askToDownload() {
    if (!model_ || model_->isDownloading() || model_->isOnDisk() || question_) return;
    QMessageBox* box = optional_download_ui::makeQuestion(window(), *model_, purpose_);
    question_ = box;
    box->open();
}

void OptionalModelDownloadRow::refresh() {
    using namespace settings_ui;
    if (!model_) return;
    using Phase = OptionalModelDownload::Phase;
    const Phase phase = model_->phase();
    const bool downloading = phase == Phase::downloading;
    progress_->setVisible(downloading);
    cancel_->setVisible(downloading);
    download_->setVisible(!downloading);
    // The colour starts from the normal shade on each call, so the red of a failure goes away as
    // soon as the phase changes.
    QColor colour = shade(this, Shade::secondary);
    switch (phase) {
    case Phase::downloading: {
        const int percent = wholePercent(model_->progress());
        progress_->setValue(percent);
        text_->setText(L10n::string(QStringLiteral("download.optional.downloading %@ %lld"),
                                    {model_->modelName(), qlonglong(percent)}));
        break;
    }
    case Phase::cancelled:
        // The user's own choice: said plainly, the download offered again.
        text_->setText(L10n::string(QStringLiteral("download.cancelled.note")));
        download_->setText(L10n::string(QStringLiteral("preview.translation.download")));
        break;
    case Phase::failed:
        text_->setText(model_->failure());
        colour = kit::danger(this);
        download_->setText(L10n::string(QStringLiteral("download.optional.try_again")));
        break;
    case Phase::idle: {
        // With no known size the row shows only the missing text, without a trailing space.
        const QString size = model_->sizeLabel();
        text_->setText(size.isEmpty() ? missingText_
                                      : missingText_ + QLatin1Char(' ') +
                                            L10n::string(QStringLiteral("download.info.size_label %@"), {size}));
        download_->setText(L10n::string(QStringLiteral("preview.translation.download")));
        break;
    }
    }
    setTextColour(text_, colour);
}
