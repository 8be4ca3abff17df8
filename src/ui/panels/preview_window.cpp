#include "ui/panels/preview_window.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "llm/text_processing_service.h"
#include "llm/translation_settings_manager.h"
#include "platform/user_defaults.h"
#include "ui/panels/preview_translation.h"
#include "ui/settings/symbols.h"

#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QPushButton* button(const QString& text, const char* name) {
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

void setTextColour(QWidget* widget, const std::optional<QColor>& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::ButtonText, colour.value_or(QApplication::palette(widget).color(QPalette::ButtonText)));
    widget->setPalette(palette);
}

}  // namespace

PreviewWindow::PreviewWindow(AppViewModel* viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("PreviewWindow"));
    setFixedWidth(480);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(L10n::string(QStringLiteral("Transcription")));
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    editor_ = new QPlainTextEdit;
    editor_->setObjectName(QStringLiteral("previewEditor"));
    editor_->setFixedHeight(160);
    busy_ = new QProgressBar;
    busy_->setObjectName(QStringLiteral("previewBusy"));
    busy_->setRange(0, 0);  // no measure of a proofread's progress
    busy_->setTextVisible(false);
    busy_->setFixedHeight(6);

    // Proofread, Translate with its language, and Undo.
    proofreadButton_ = button(QString(), "previewProofread");
    proofreadButton_->setIcon(Symbols::icon(QStringLiteral("checkmark.circle"), Symbols::tint(this)));
    translateButton_ = button(QString(), "previewTranslate");
    translateButton_->setIcon(Symbols::icon(QStringLiteral("translate"), Symbols::tint(this)));
    languageButton_ = new QToolButton;
    languageButton_->setObjectName(QStringLiteral("previewLanguage"));
    languageButton_->setPopupMode(QToolButton::InstantPopup);
    languageButton_->setAutoRaise(true);
    auto* languages = new QMenu(languageButton_);
    languages->setObjectName(QStringLiteral("previewLanguageMenu"));
    auto* group = new QActionGroup(languages);
    for (const auto& [code, name] : TranslationSettingsManager::languages()) {
        QAction* item = languages->addAction(name);
        item->setData(code);
        item->setCheckable(true);
        group->addAction(item);
        connect(item, &QAction::triggered, this, [this, code] { chooseLanguage(code); });
    }
    languageButton_->setMenu(languages);
    undoButton_ = button(QString(), "previewUndo");
    undoButton_->setFlat(true);
    setTextColour(undoButton_, QColor(255, 149, 0));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addWidget(proofreadButton_);
    auto* translation = new QHBoxLayout;
    translation->setSpacing(4);
    translation->addWidget(translateButton_);
    translation->addWidget(languageButton_);
    actions->addLayout(translation);
    actions->addStretch(1);
    actions->addWidget(undoButton_);

    // The translation's prompt, progress and failure.
    translationRow_ = new QWidget;
    translationRow_->setObjectName(QStringLiteral("previewTranslationRow"));
    auto* row = new QVBoxLayout(translationRow_);
    row->setContentsMargins(0, 0, 0, 0);
    translationText_ = new QLabel;
    translationText_->setObjectName(QStringLiteral("previewTranslationText"));
    translationText_->setWordWrap(true);
    translationProgress_ = new QProgressBar;
    translationProgress_->setObjectName(QStringLiteral("previewTranslationProgress"));
    translationProgress_->setTextVisible(false);
    translationProgress_->setFixedHeight(6);
    downloadButton_ = button(L10n::string(QStringLiteral("preview.translation.download")), "previewTranslationDownload");
    declineButton_ = button(L10n::string(QStringLiteral("preview.translation.decline")), "previewTranslationDecline");
    cancelDownloadButton_ =
        button(L10n::string(QStringLiteral("preview.translation.cancel_download")), "previewTranslationCancelDownload");
    dismissButton_ = button(L10n::string(QStringLiteral("preview.translation.dismiss")), "previewTranslationDismiss");
    auto* answers = new QHBoxLayout;
    answers->addStretch(1);
    answers->addWidget(declineButton_);
    answers->addWidget(downloadButton_);
    answers->addWidget(cancelDownloadButton_);
    answers->addWidget(dismissButton_);
    row->addWidget(translationText_);
    row->addWidget(translationProgress_);
    row->addLayout(answers);

    cancelButton_ = button(L10n::string(QStringLiteral("preview.cancel")), "previewCancel");
    insertButton_ = button(L10n::string(QStringLiteral("preview.insert")), "previewInsert");
    insertButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(insertButton_);
    layout->addWidget(title);
    layout->addWidget(editor_);
    layout->addWidget(busy_);
    layout->addLayout(actions);
    layout->addWidget(translationRow_);
    layout->addLayout(buttons);

    // The editor shows the controller's text as it changes; Insert hands the
    // edited text back (the controller closes the preview when it pastes),
    // Cancel drops the dictation.
    if (viewModel_) {
        setEditedText(viewModel_->transcription().value_or(QString()));
        connect(viewModel_, &AppViewModel::transcriptionChanged, this, [this] {
            if (viewModel_) setEditedText(viewModel_->transcription().value_or(QString()));
        });
        connect(viewModel_, &AppViewModel::transformationStackChanged, this, &PreviewWindow::refresh);
        // A request already published belongs to an earlier preview: only
        // the requests made from now on are translated here.
        QPointer<AppViewModel> model = viewModel_;
        translation_ = new TranslationModifier(
            viewModel_->translationConfiguration(),
            [model](const QString& translated, const TranslationService::TranslationConfiguration& request) {
                if (model) model->applyTranslationResult(translated, request.id);
            },
            this);
        connect(viewModel_, &AppViewModel::translationConfigurationChanged, translation_, [this] {
            if (viewModel_) translation_->setConfiguration(viewModel_->translationConfiguration());
        });
        connect(translation_, &TranslationModifier::phaseChanged, this, &PreviewWindow::refreshTranslationRow);
        connect(translation_, &TranslationModifier::downloadProgressChanged, this, &PreviewWindow::refreshTranslationRow);
    }
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == QLatin1String("targetLanguage")) refreshLanguageMenu();
    });
    connect(editor_, &QPlainTextEdit::textChanged, this, &PreviewWindow::refresh);
    connect(proofreadButton_, &QPushButton::clicked, this, [this] { proofread(); });
    connect(translateButton_, &QPushButton::clicked, this, [this] {
        if (viewModel_) viewModel_->requestTranslation(editedText(), viewModel_->targetLanguage());
    });
    connect(undoButton_, &QPushButton::clicked, this, &PreviewWindow::undo);
    connect(downloadButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->acceptDownload();
    });
    connect(declineButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->declineDownload();
    });
    connect(cancelDownloadButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->cancelDownload();
    });
    connect(dismissButton_, &QPushButton::clicked, this, [this] {
        if (translation_) translation_->dismissFailure();
    });
    connect(insertButton_, &QPushButton::clicked, this, [this] {
        if (isInjecting_) return;
        const QString text = editedText();
        emit insertRequested(text);
        if (!viewModel_) {
            closeHost();
            return;
        }
        isInjecting_ = true;
        refresh();
        viewModel_->injectText(text, true);
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        QPointer<PreviewWindow> self(this);
        emit cancelRequested();
        if (viewModel_) viewModel_->cancelPreview();
        if (self) closeHost();
    });
    refresh();
    refreshLanguageMenu();
    refreshTranslationRow();
}

PreviewWindow::~PreviewWindow() = default;

QString PreviewWindow::editedText() const { return editor_->toPlainText(); }

void PreviewWindow::setEditedText(const QString& text) {
    if (editor_->toPlainText() != text) editor_->setPlainText(text);
}

void PreviewWindow::closeHost() {
    if (QWidget* host = window()) host->close();
}

AppViewModel* PreviewWindow::viewModel() const { return viewModel_; }

QString PreviewWindow::proofreadTitle() const {
    QString title = L10n::string(QStringLiteral("preview.proofread"));
    if (viewModel_ && viewModel_->hasBeenProofread()) title += QStringLiteral(" ✓");
    return title;
}

QString PreviewWindow::undoTitle() const {
    QString title = L10n::string(QStringLiteral("Undo"));
    const int steps = viewModel_ ? int(viewModel_->transformationStack().size()) : 0;
    if (steps >= 2) title += QLatin1Char(' ') + L10n::string(QStringLiteral("(%lld)"), {steps});
    return title;
}

QCoro::Task<> PreviewWindow::proofread() {
    QPointer<PreviewWindow> self(this);
    QPointer<AppViewModel> model = viewModel_;
    if (!model) co_return;
    isProcessing_ = true;
    refresh();
    QCoro::Task<> running = model->proofreadFromPreview(editedText());
    co_await running;
    if (!self) co_return;
    // The controller's text, whatever became of the proofread.
    if (viewModel_ && viewModel_->transcription()) setEditedText(*viewModel_->transcription());
    isProcessing_ = false;
    refresh();
}

void PreviewWindow::undo() {
    if (!viewModel_) return;
    viewModel_->undoLastTransformation();
    setEditedText(viewModel_->transcription().value_or(QString()));
}

void PreviewWindow::chooseLanguage(const QString& code) {
    UserDefaults::standard().setString(QStringLiteral("targetLanguage"), code);
    refreshLanguageMenu();
}

void PreviewWindow::refresh() {
    const bool busy = isProcessing_ || isInjecting_;
    const QString text = editedText();
    const bool proofread = viewModel_ && viewModel_->hasBeenProofread();
    const bool translated = viewModel_ && viewModel_->hasBeenTranslated();
    editor_->setReadOnly(busy);
    editor_->setEnabled(!busy);
    busy_->setVisible(isProcessing_);

    // The foundation model proofreads; without it there is no Proofread.
    proofreadButton_->setVisible(TextProcessingService::availability().isAvailable());
    proofreadButton_->setEnabled(!busy && !text.isEmpty());
    proofreadButton_->setText(proofreadTitle());
    setTextColour(proofreadButton_, proofread ? std::optional<QColor>(QColor(52, 199, 89)) : std::nullopt);

    translateButton_->setEnabled(!busy && !text.isEmpty());
    translateButton_->setText(L10n::string(QStringLiteral("preview.translate")) +
                              (translated ? QStringLiteral(" ✓") : QString()));
    setTextColour(translateButton_, translated ? std::optional<QColor>(QColor(0, 122, 255)) : std::nullopt);

    const int steps = viewModel_ ? int(viewModel_->transformationStack().size()) : 0;
    undoButton_->setVisible(steps > 0);
    undoButton_->setEnabled(!busy);
    undoButton_->setText(undoTitle());

    insertButton_->setEnabled(!busy && !text.trimmed().isEmpty());
}

void PreviewWindow::refreshLanguageMenu() {
    const QString code = viewModel_ ? viewModel_->targetLanguage() : QString();
    languageButton_->setText(TranslationSettingsManager::displayName(code));
    for (QAction* item : languageButton_->menu()->actions()) item->setChecked(item->data().toString() == code);
}

void PreviewWindow::refreshTranslationRow() {
    using Phase = TranslationModifier::Phase;
    const Phase phase = translation_ ? translation_->phase() : Phase::idle;
    translationRow_->setVisible(phase != Phase::idle);
    downloadButton_->setVisible(phase == Phase::needsDownload);
    declineButton_->setVisible(phase == Phase::needsDownload);
    cancelDownloadButton_->setVisible(phase == Phase::downloading);
    dismissButton_->setVisible(phase == Phase::failed);
    translationProgress_->setVisible(phase == Phase::translating || phase == Phase::downloading);
    switch (phase) {
    case Phase::idle:
        translationText_->clear();
        break;
    case Phase::translating:
        translationProgress_->setRange(0, 0);
        translationText_->setText(L10n::string(QStringLiteral("preview.translation.translating")));
        break;
    case Phase::needsDownload:
        translationText_->setText(L10n::string(
            QStringLiteral("preview.translation.download_prompt %@ %@"),
            {TranslationSettingsManager::displayName(translation_->sourceLanguage()),
             TranslationSettingsManager::displayName(translation_->targetLanguage())}));
        break;
    case Phase::downloading: {
        const int percent = int(translation_->downloadProgress() * 100.0);
        translationProgress_->setRange(0, 100);
        translationProgress_->setValue(percent);
        translationText_->setText(L10n::string(QStringLiteral("preview.translation.downloading %lld"), {percent}));
        break;
    }
    case Phase::failed:
        translationText_->setText(translation_->failure().value_or(QString()));
        break;
    }
    if (QWidget* host = window(); host && host != this && host->isVisible()) host->adjustSize();
}
