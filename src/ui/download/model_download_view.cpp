#include "ui/download/model_download_view.h"

#include "app/core/engine_types.h"
#include "app/settings/engine_settings_manager.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ModelDownloadView::ModelDownloadView(AppViewModel* viewModel, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("ModelDownloadView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    auto* title = new QLabel(L10n::string(QStringLiteral("Telechargement du modele")));
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    title->setFont(font);
    message_ = new QLabel;
    message_->setObjectName(QStringLiteral("modelDownloadMessage"));
    message_->setWordWrap(true);
    message_->setFixedWidth(380);
    state_ = new QLabel;
    state_->setObjectName(QStringLiteral("modelDownloadState"));
    auto* close = new QPushButton(L10n::string(QStringLiteral("model_download.close")));
    close->setObjectName(QStringLiteral("modelDownloadClose"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addWidget(title);
    layout->addWidget(message_);
    layout->addWidget(state_);
    layout->addSpacing(8);
    layout->addLayout(buttons);

    connect(close, &QPushButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
    });
    if (viewModel) connect(viewModel, &AppViewModel::stateChanged, this, &ModelDownloadView::refresh);
    EngineSettingsManager& engines = EngineSettingsManager::shared();
    connect(&engines, &EngineSettingsManager::selectedEngineChanged, this, &ModelDownloadView::refresh);
    connect(&engines, &EngineSettingsManager::availableEnginesChanged, this, &ModelDownloadView::refresh);
    connect(&engines, &EngineSettingsManager::selectedWhisperModelChanged, this, &ModelDownloadView::refresh);
    refresh();
}

QString ModelDownloadView::requiredModelName() {
    const EngineSettingsManager& engines = EngineSettingsManager::shared();
    const EngineType engine = engines.effectiveEngine();
    if (engine == EngineType::whisperKit)
        return displayName(engine) + QLatin1Char(' ') + displayName(engines.selectedWhisperModel());
    return displayName(engine);
}

QString ModelDownloadView::messageText() const { return message_->text(); }
QString ModelDownloadView::stateText() const { return state_->text(); }

void ModelDownloadView::refresh() {
    message_->setText(L10n::string(QStringLiteral("model_download.required %@"), {requiredModelName()}));
    state_->setText(viewModel_ ? viewModel_->state().localizedTitle() : QString());
}
