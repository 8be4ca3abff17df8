/*
 * Builds a modal question about the local language model and leaves the answer to QDialog's own
 * result. The constructor does nearly all the work: whether loadFailure holds a value chooses
 * between offering a download and offering another try, and the purpose then chooses the message.
 * The labels stay in members, so the text getters read back what is on display instead of keeping
 * a second copy. sizeHint() ties the height to the wrapped texts at the width the dialog will
 * really have.
 */
#include "ui/settings/language_model_download_prompt.h"

#include "core/l10n.h"
#include "llm/mlx_local_model_side.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

LanguageModelDownloadPrompt::LanguageModelDownloadPrompt(MLXModelChoice model, Purpose purpose,
                                                         std::optional<QString> loadFailure, QWidget* parent)
    : QDialog(parent), model_(model), purpose_(purpose) {
    setObjectName(QStringLiteral("LanguageModelDownloadPrompt"));
    setWindowTitle(L10n::string(QStringLiteral("language_model.prompt.window_title")));
    // Window modality acts through the parent, so a prompt without one has to block the whole
    // application instead.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // Wide enough to read; the labels wrap and the window grows with its font.
    setMinimumWidth(420);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(14);

    // The presence of a value decides, not its text: an empty failure string still means the model
    // is on disk.
    const bool onDisk = loadFailure.has_value();
    auto* symbol = makeSymbolLabel(onDisk ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("arrow.down.circle"),
                                   onDisk ? kit::warning(this) : kit::accent(this), 40);
    symbol->setObjectName(QStringLiteral("promptSymbol"));
    root->addWidget(symbol, 0, Qt::AlignHCenter);

    title_ = makeLabel(L10n::string(onDisk ? QStringLiteral("language_model.prompt.load_failed.title")
                                           : QStringLiteral("language_model.prompt.title")),
                       TextStyle::headline, Shade::primary, true);
    title_->setObjectName(QStringLiteral("promptTitle"));
    title_->setAlignment(Qt::AlignCenter);
    root->addWidget(title_);

    QString message;
    // The failure cases come first, so loadFailure is dereferenced only where it holds a value.
    // Proofreading has its own failure text; profiles and rewrite share the other one.
    if (onDisk && purpose == Purpose::proofread)
        message = L10n::string(QStringLiteral("language_model.prompt.proofread.load_failed %@"), {*loadFailure});
    else if (onDisk)
        message = L10n::string(QStringLiteral("language_model.prompt.load_failed %@"), {*loadFailure});
    else if (purpose == Purpose::proofread)
        message = L10n::string(QStringLiteral("language_model.prompt.proofread"));
    else if (purpose == Purpose::profiles)
        message = L10n::string(QStringLiteral("language_model.prompt.profiles"));
    else
        message = L10n::string(QStringLiteral("language_model.prompt.rewrite"));
    message_ = makeLabel(message, TextStyle::body, Shade::secondary, true);
    message_->setObjectName(QStringLiteral("promptMessage"));
    message_->setAlignment(Qt::AlignCenter);
    root->addWidget(message_);

    // The model and its download, as the speech-model download lists them.
    auto* information = new QVBoxLayout;
    information->setSpacing(6);
    modelRow_ = makeLabel(L10n::string(QStringLiteral("language_model.prompt.model %@"),
                                       {MLXLocalModelSide::modelLabel(model)}),
                          TextStyle::caption, Shade::secondary, true);
    modelRow_->setObjectName(QStringLiteral("promptModel"));
    information->addWidget(modelRow_);
    // The label is made in both cases, with no text when the model is on disk, because sizeText()
    // uses the pointer without a null check.
    sizeRow_ = makeLabel(onDisk ? QString() : L10n::string(QStringLiteral("download.info.size %@"), {downloadSizeGB(model)}),
                         TextStyle::caption, Shade::secondary, true);
    sizeRow_->setObjectName(QStringLiteral("promptSize"));
    information->addWidget(sizeRow_);
    // An explicit hide outlasts the later show of the dialog, and a hidden row takes no space in
    // the layout.
    if (onDisk) sizeRow_->hide();
    if (!onDisk) {
        for (const char* key : {"download.info.source", "download.info.storage", "download.info.required"})
            information->addWidget(makeLabel(L10n::string(key), TextStyle::caption, Shade::secondary, true));
    }
    root->addLayout(information);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    decline_ = new QPushButton(L10n::string(QStringLiteral("language_model.prompt.not_now")));
    decline_->setObjectName(QStringLiteral("promptNotNow"));
    // Buttons in a dialog are auto-default unless told otherwise, and this one would then take
    // Return from the accept button while it has the focus.
    decline_->setAutoDefault(false);
    accept_ = new QPushButton(L10n::string(onDisk ? QStringLiteral("common.retry") : QStringLiteral("download.button")));
    // The object name stays the same when the button reads as a retry, so a lookup by name finds
    // it in both cases.
    accept_->setObjectName(QStringLiteral("promptDownload"));
    accept_->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(decline_);
    buttons->addWidget(accept_);
    root->addLayout(buttons);
    // Both buttons end in QDialog::finished with the matching result. Escape goes through reject()
    // too, so it counts as declining.
    connect(decline_, &QPushButton::clicked, this, &QDialog::reject);
    connect(accept_, &QPushButton::clicked, this, &QDialog::accept);
    accept_->setFocus();
}

QSize LanguageModelDownloadPrompt::sizeHint() const {
    const QSize hint = QDialog::sizeHint();
    const int width = std::max(hint.width(), minimumWidth());
    // Wrapped labels need fewer lines in a wider window, so the height is asked again for the
    // final width. A base hint 300 wide becomes 420, and the height is then the one the layout
    // needs at 420, not at 300.
    if (layout() && layout()->hasHeightForWidth()) return {width, layout()->totalHeightForWidth(width)};
    return {width, hint.height()};
}

QString LanguageModelDownloadPrompt::titleText() const { return title_->text(); }
QString LanguageModelDownloadPrompt::messageText() const { return message_->text(); }
QString LanguageModelDownloadPrompt::modelText() const { return modelRow_->text(); }
// Tests isHidden() and not isVisible(), since before the dialog is shown no row is visible, though
// its text already counts.
QString LanguageModelDownloadPrompt::sizeText() const { return sizeRow_->isHidden() ? QString() : sizeRow_->text(); }
